#include "core_fixture.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "proxy_log.h"
#include "proxy_paths.h"

namespace coretest {

CoreRoot::CoreRoot() {
  char tmpl[] = "/tmp/dravolt_core_XXXXXX";
  char *d = mkdtemp(tmpl);
  path_ = d == nullptr ? std::string() : d;
  setenv("TORVEL_ROOT", path_.c_str(), 1);
  std::filesystem::create_directories(path_ + "/var/log/npu/slog/run");
  std::filesystem::create_directories(path_ + "/home/KtoLumUser");
  std::ofstream(path_ + PROXY_KM_TA_PATH) << "key-management trusted application\n";
}

CoreRoot::~CoreRoot() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  unsetenv("TORVEL_ROOT");
}

std::string ReadText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Bytes ReadBytes(const std::string &path) {
  std::string s = ReadText(path);
  return Bytes(s.begin(), s.end());
}

void WriteBytes(const std::string &path, const Bytes &b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string l;
  while (std::getline(ss, l)) out.push_back(l);
  return out;
}

std::vector<std::string> ListDir(const std::string &dir) {
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

mode_t ModeOf(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string Hex(const Bytes &b) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

Bytes Unhex(const std::string &s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return b;
}

namespace {

// Consumes text at *pos when it starts there.
bool Take(const std::string &s, size_t *pos, const std::string &text) {
  if (s.compare(*pos, text.size(), text) != 0) return false;
  *pos += text.size();
  return true;
}
bool Digits(const std::string &s, size_t *pos, size_t n) {
  for (size_t i = 0; i < n; i++, (*pos)++) {
    if (*pos >= s.size() || !isdigit(static_cast<unsigned char>(s[*pos]))) return false;
  }
  return true;
}

}  // namespace

bool IsLogLine(const std::string &line, const std::string &module) {
  // [YYYY-MM-DD-hh:mm:ss] [LEVEL] ([user(id)@host@tty] )?[MODULE] [text]
  size_t p = 0;
  if (!Take(line, &p, "[") || !Digits(line, &p, 4)) return false;
  for (const char *sep : {"-", "-", "-", ":", ":"}) {
    if (!Take(line, &p, sep) || !Digits(line, &p, 2)) return false;
  }
  if (!Take(line, &p, "] [")) return false;
  bool level = false;
  for (const char *l : {"CRITICAL", "ERROR", "WARN", "INFO", "DEBUG"}) {
    if (!level && Take(line, &p, std::string(l) + "] ")) level = true;
  }
  if (!level) return false;
  if (line.compare(p, module.size() + 4, "[" + module + "] [") != 0) {
    // The operation-log identity comes first.
    size_t close = line.find("] ", p);
    if (close == std::string::npos) return false;
    std::string id = line.substr(p + 1, close - p - 1);
    size_t paren = id.find('('), at1 = id.find(")@"), at2 = id.rfind('@');
    if (line[p] != '[' || paren == std::string::npos || at1 == std::string::npos ||
        at2 <= at1 + 1) {
      return false;
    }
    p = close + 2;
  }
  if (!Take(line, &p, "[" + module + "] [")) return false;
  return line.size() > p && line.back() == ']';
}

std::string Python(const std::string &script, const std::vector<std::string> &args) {
  char path[] = "/tmp/dravolt_py_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "ERROR";
  bool ok = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
  close(fd);
  if (!ok) {
    unlink(path);
    return "ERROR";
  }
  std::string cmd = std::string("/usr/bin/python3 ") + path;
  for (const std::string &a : args) cmd += " '" + a + "'";
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  if (p != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int st = pclose(p);
    if (st != 0) out = "ERROR";
  } else {
    out = "ERROR";
  }
  unlink(path);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void CoreTest::SetUp() {
  ProxyLogReset();
  root = new CoreRoot();
  ASSERT_EQ(InitLog(2, 3, root->LogDir().c_str()), 0u);
}

void CoreTest::TearDown() {
  ProxyLogReset();
  delete root;
  root = nullptr;
}

std::vector<std::string> CoreTest::RunLines() {
  std::vector<std::string> lines = Lines(ReadText(root->RunLog()));
  for (const std::string &l : lines) EXPECT_TRUE(IsLogLine(l)) << l;
  return lines;
}

void CoreTest::ExpectNoSecretInLogs(const std::vector<Bytes> &secrets) {
  std::string all;
  for (const std::string &n : ListDir(root->LogDir())) all += ReadText(root->LogDir() + "/" + n);
  for (const Bytes &s : secrets) {
    if (s.size() < 8) continue;
    std::string raw(s.begin(), s.end());
    std::string hex = Hex(s), HEX = hex;
    std::transform(HEX.begin(), HEX.end(), HEX.begin(), ::toupper);
    EXPECT_EQ(all.find(raw.substr(0, 16)), std::string::npos);
    EXPECT_EQ(all.find(hex.substr(0, 16)), std::string::npos);
    EXPECT_EQ(all.find(HEX.substr(0, 16)), std::string::npos);
  }
}

}  // namespace coretest
