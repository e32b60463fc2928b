// The proxy's log files and the configuration reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "core_fixture.h"
#include "proc_helpers.h"
#include "proxy_callback.h"
#include "proxy_conf.h"
#include "proxy_log.h"

namespace coretest {
namespace {

class LogTest : public CoreTest {};

TEST_F(LogTest, LinesCarryTimeLevelAndModule) {
  LogMsg(PROXY_LOG_ERROR, "first %d", 1);
  LogMsg(PROXY_LOG_WARN, "second");
  LogMsg(PROXY_LOG_INFO, "third");
  LogMsg(PROXY_LOG_DEBUG, "dropped at level 3");
  LogMsg(7, "outside the levels");
  std::vector<std::string> lines = RunLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("] [ERROR] [DRAVOLT] [first 1]"), std::string::npos);
  EXPECT_NE(lines[1].find("] [WARN] [DRAVOLT] [second]"), std::string::npos);
  EXPECT_NE(lines[2].find("] [INFO] [DRAVOLT] [third]"), std::string::npos);
  SecLogMsg(PROXY_LOG_ERROR, "security");
  OpLogMsg(PROXY_LOG_INFO, "operation");
  std::string sec = ReadText(root->LogDir() + "/dravolt_security.log");
  std::string op = ReadText(root->LogDir() + "/dravolt_operation.log");
  EXPECT_TRUE(IsLogLine(Lines(sec).at(0))) << sec;
  EXPECT_TRUE(IsLogLine(Lines(op).at(0))) << op;
  EXPECT_NE(op.find(GetOpLogId()), std::string::npos);
  EXPECT_EQ(ModeOf(root->RunLog()), 0600u);
}

TEST_F(LogTest, TrailingNewlinesOverflowAndRecordedText) {
  LogMsg(PROXY_LOG_ERROR, "ends in newlines\n\n\n");
  LogMsg(PROXY_LOG_ERROR, "%s", std::string(600, 'x').c_str());
  RecordLogString(PROXY_LOG_ERROR, "100% as it stands %s");
  std::string text = ReadText(root->RunLog());
  std::vector<std::string> lines = Lines(text);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("[ends in newlines]"), std::string::npos);
  EXPECT_EQ(lines[1], "[LOG] Failed to vsprintf_s.");
  EXPECT_NE(lines[2].find("[100% as it stands %s]"), std::string::npos);
  EXPECT_TRUE(IsLogLine(lines[0]));
  EXPECT_TRUE(IsLogLine(lines[2]));
}

TEST_F(LogTest, SymlinkedLogIsNeverWritten) {
  std::string target = root->path() + "/elsewhere";
  WriteBytes(target, {'k', 'e', 'e', 'p'});
  ASSERT_EQ(symlink(target.c_str(), root->RunLog().c_str()), 0);
  LogMsg(PROXY_LOG_ERROR, "must not arrive");
  EXPECT_EQ(ReadText(target), "keep");
}

// Before initialisation lines go to standard output; after a failed
// initialisation of type 2 they carry the proxy's module name.
TEST(ConsoleLogTest, BeforeAndAfterAFailedInitialisation) {
  std::string out = std::string("/tmp/dravolt_console_") + std::to_string(getpid());
  pid_t pid = dtest::Child([&] {
    if (freopen(out.c_str(), "w", stdout) == nullptr) return 2;
    ProxyLogReset();
    LogMsg(PROXY_LOG_ERROR, "before init\n");
    OpLogMsg(PROXY_LOG_WARN, "operation before init");
    LogMsg(PROXY_LOG_DEBUG, "dropped");
    if (InitLog(2, 3, "/nonexistent-dir/x") == 0) return 3;
    LogMsg(PROXY_LOG_INFO, "after failure");
    fflush(stdout);
    return 0;
  });
  ASSERT_EQ(dtest::Reap(pid), 0);
  std::string text = ReadText(out);
  unlink(out.c_str());
  EXPECT_NE(text.find("[PLOVENT] [ERROR] [before init]\n"), std::string::npos) << text;
  // The operation writer puts the identity first: "[user(id)@host@tty] ".
  size_t op = text.find("[PLOVENT] [WARN] [");
  ASSERT_NE(op, std::string::npos) << text;
  EXPECT_NE(text.find(")@", op), std::string::npos) << text;
  EXPECT_NE(text.find("] [operation before init]", op), std::string::npos) << text;
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("[DRAVOLT] [INFO] [after failure]"), std::string::npos) << text;
}

TEST_F(LogTest, KzrLevelsAndAdapterForward) {
  KzrLogFunc(0, "VBRN_VLT", "", 0, "information");
  KzrLogFunc(1, "VBRN_VLT", "", 0, "warning");
  KzrLogFunc(2, "VBRN_VLT", "", 0, "error");
  KzrLogFunc(5, "VBRN_VLT", "", 0, "other");
  std::vector<std::string> lines = RunLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[WARN] [DRAVOLT] [warning]"), std::string::npos);
  EXPECT_NE(lines[1].find("[ERROR] [DRAVOLT] [error]"), std::string::npos);
  // The adapter's lines reach the run log through the component's writer.
  ASSERT_EQ(RegFunCallback(), 0u);
  CacAdaptWriteLog(2, "VBRN_VLT_CAC", "cac_cipher.cpp", 10, "adapter error");
  CacAdaptWriteLog(0, "VBRN_VLT_CAC", "cac_cipher.cpp", 11, "adapter information");
  lines = RunLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("[ERROR] [DRAVOLT] [adapter error"), std::string::npos) << lines[2];
}

// Sizes the log so that the next line of `len` bytes exactly fills it.
TEST_F(LogTest, RotationAtOneByteAboveTheLimit) {
  LogMsg(PROXY_LOG_ERROR, "%s", "abcdefgh");
  uint64_t lineLen = std::filesystem::file_size(root->RunLog());
  g_maxLogSize = static_cast<uint32_t>(2 * lineLen);
  LogMsg(PROXY_LOG_ERROR, "%s", "abcdefgh");  // exactly the limit: kept
  EXPECT_EQ(ListDir(root->LogDir()).size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(root->RunLog()), 2 * lineLen);
  LogMsg(PROXY_LOG_ERROR, "%s", "abcdefgh");  // one line over: rotated first
  std::vector<std::string> names = ListDir(root->LogDir());
  ASSERT_EQ(names.size(), 2u);
  std::string rotated = root->LogDir() + "/" + names[0];
  ASSERT_NE(names[0], "dravolt_run.log");
  EXPECT_EQ(ModeOf(rotated), 0400u);
  EXPECT_EQ(ModeOf(root->RunLog()), 0600u);
  EXPECT_EQ(Lines(ReadText(rotated)).size(), 2u);
  EXPECT_EQ(Lines(ReadText(root->RunLog())).size(), 1u);
  // dravolt_run.YYYY-MM-DD-hh-mm-ss.log, D standing for a digit.
  const std::string form = "dravolt_run.DDDD-DD-DD-DD-DD-DD.log";
  ASSERT_EQ(names[0].size(), form.size()) << names[0];
  for (size_t i = 0; i < form.size(); i++) {
    EXPECT_TRUE(form[i] == 'D' ? isdigit(static_cast<unsigned char>(names[0][i])) != 0
                               : names[0][i] == form[i])
        << names[0];
  }
}

TEST_F(LogTest, RetentionKeepsTheNewestTen) {
  for (int i = 0; i < 10; i++) {
    char name[96];
    snprintf(name, sizeof(name), "/dravolt_run.2000-01-01-00-00-%02d.log", i);
    WriteBytes(root->LogDir() + name, {'o', 'l', 'd', '\n'});
  }
  WriteBytes(root->LogDir() + "/dravolt_security.2000-01-01-00-00-00.log", {'s'});
  LogMsg(PROXY_LOG_ERROR, "one");
  g_maxLogSize = static_cast<uint32_t>(std::filesystem::file_size(root->RunLog()));
  LogMsg(PROXY_LOG_ERROR, "two");  // rotation: 11 rotated files, the oldest goes
  std::vector<std::string> names = ListDir(root->LogDir());
  int rotated = 0;
  for (const std::string &n : names) {
    if (n.rfind("dravolt_run.", 0) == 0 && n != "dravolt_run.log") rotated++;
  }
  EXPECT_EQ(rotated, 10);
  EXPECT_FALSE(std::filesystem::exists(root->LogDir() + "/dravolt_run.2000-01-01-00-00-00.log"));
  EXPECT_TRUE(std::filesystem::exists(root->LogDir() + "/dravolt_run.2000-01-01-00-00-01.log"));
  EXPECT_TRUE(std::filesystem::exists(root->LogDir() + "/dravolt_security.2000-01-01-00-00-00.log"));
}

// With more than 21 rotated files, one pass considers only the first 21
// names the listing yields: of 26, 11 go and 15 remain.
TEST_F(LogTest, RetentionLooksAtTwentyOneNamesAPass) {
  for (int i = 0; i < 25; i++) {
    char name[96];
    snprintf(name, sizeof(name), "/dravolt_run.2000-01-01-00-%02d-00.log", i);
    WriteBytes(root->LogDir() + name, {'o', 'l', 'd', '\n'});
  }
  LogMsg(PROXY_LOG_ERROR, "one");
  g_maxLogSize = static_cast<uint32_t>(std::filesystem::file_size(root->RunLog()));
  LogMsg(PROXY_LOG_ERROR, "two");
  size_t rotated = 0;
  for (const std::string &n : ListDir(root->LogDir())) {
    if (n.rfind("dravolt_run.", 0) == 0 && n != "dravolt_run.log") rotated++;
  }
  EXPECT_EQ(rotated, 15u);
}

struct InitCase {
  const char *name;
  std::string (*dir)(const std::string &root);
  uint32_t code;
};

std::string DeepDir(const std::string &root, size_t len) {
  std::string d = root;
  while (d.size() < len) {
    size_t part = std::min<size_t>(200, len - d.size() - 1);
    if (part == 0) part = 1;
    d += "/" + std::string(part, 'd');
  }
  d.resize(len);
  if (d.back() == '/') d.back() = 'e';
  std::filesystem::create_directories(d);
  return d;
}

TEST_F(LogTest, InitialisationChecks) {
  const InitCase cases[] = {
      {"3200 characters", [](const std::string &r) { return DeepDir(r + "/a", 3200); }, 0},
      {"3201 characters", [](const std::string &r) { return DeepDir(r + "/b", 3201); }, 111},
      {"a space", [](const std::string &r) {
         std::filesystem::create_directories(r + "/with space");
         return r + "/with space";
       }, 1},
      {"missing directory", [](const std::string &r) { return r + "/none/there"; }, 401},
  };
  for (const InitCase &c : cases) {
    ProxyLogReset();
    std::string dir = c.dir(root->path());
    EXPECT_EQ(InitLog(2, 3, dir.c_str()), c.code) << c.name;
  }
  ProxyLogReset();
  EXPECT_EQ(InitLog(2, 3, nullptr), 405u);
  EXPECT_EQ(InitLog(3, 3, root->LogDir().c_str()), 0xFFFFFFFFu);
  EXPECT_EQ(InitLog(2, 5, root->LogDir().c_str()), 0xFFFFFFFFu);
  EXPECT_EQ(InitLog(0, 3, root->LogDir().c_str()), 0xFFFFFFFFu);
  // A log file owned by another user.
  ProxyLogReset();
  WriteBytes(root->RunLog(), {'x', '\n'});
  ASSERT_EQ(chown(root->RunLog().c_str(), 4321, 4321), 0);
  EXPECT_EQ(InitLog(2, 3, root->LogDir().c_str()), 408u);
}

TEST_F(LogTest, OperationIdentityWithoutTerminal) {
  pid_t pid = dtest::Child([] {
    int fd = open("/dev/null", O_RDONLY);
    if (fd < 0 || dup2(fd, 0) < 0) return 2;
    ProxyLogReset();
    std::string id = GetOpLogId();
    std::string want = "(" + std::to_string(getuid()) + ")@UnKnown@UnKnown] ";
    return id.size() > want.size() && id.compare(id.size() - want.size(), want.size(), want) == 0 &&
                   id[0] == '[' && id.find("root(") == 1
               ? 0
               : 1;
  });
  EXPECT_EQ(dtest::Reap(pid), 0);
}

// Two processes append to one log across many rotations: every line
// arrives exactly once and whole.
TEST_F(LogTest, TwoProcessesAcrossRotations) {
  g_maxLogSize = 16 * 1024;
  g_maxLogFileNum = 20;
  constexpr int kLines = 1500;
  auto writer = [](int who) {
    return [who] {
      for (int i = 0; i < kLines; i++) LogMsg(PROXY_LOG_ERROR, "writer %d line %d", who, i);
      return 0;
    };
  };
  pid_t a = dtest::Child(writer(1));
  pid_t b = dtest::Child(writer(2));
  EXPECT_EQ(dtest::Reap(a), 0);
  EXPECT_EQ(dtest::Reap(b), 0);
  std::set<std::string> seen;
  size_t files = 0;
  for (const std::string &n : ListDir(root->LogDir())) {
    if (n.rfind("dravolt_run", 0) != 0) continue;
    files++;
    for (const std::string &l : Lines(ReadText(root->LogDir() + "/" + n))) {
      ASSERT_TRUE(IsLogLine(l)) << n << ": " << l;
      size_t at = l.find("[writer ");
      ASSERT_NE(at, std::string::npos) << l;
      EXPECT_TRUE(seen.insert(l.substr(at)).second) << l;
    }
  }
  EXPECT_GT(files, 3u);
  EXPECT_EQ(seen.size(), 2u * kLines);
}

TEST(AgentLogTest, ConfiguredFromAFile) {
  ProxyLogReset();
  CoreRoot root;
  std::string dir = root.path() + "/agentlogs";
  std::filesystem::create_directories(dir);
  std::string conf = root.path() + "/agent.conf";
  std::ofstream(conf) << "[QUENMAR_LOG]\nMaxLogSize = 0x10000\nMaxLogFileNum=0x10\nRunLogPath=" << dir
                      << "\nSecLogPath=" << dir << "\nOpLogPath=" << dir << "\n";
  ASSERT_EQ(InitLog(1, 3, conf.c_str()), 0u);
  EXPECT_EQ(g_maxLogSize, 0x10000u);
  EXPECT_EQ(g_maxLogFileNum, 16u);
  LogMsg(PROXY_LOG_ERROR, "agent line");
  std::vector<std::string> lines = Lines(ReadText(dir + "/quenmar_run.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(IsLogLine(lines[0], "quenmar")) << lines[0];
  ProxyLogReset();
}

// ---- configuration reader --------------------------------------------------

class ConfTest : public ::testing::Test {
 protected:
  FILE *Open(const std::string &text) {
    path_ = std::string("/tmp/dravolt_conf_") + std::to_string(getpid());
    std::ofstream(path_, std::ios::binary) << text;
    fp_ = fopen(path_.c_str(), "r");
    return fp_;
  }
  void TearDown() override {
    if (fp_ != nullptr) fclose(fp_);
    unlink(path_.c_str());
    ProxyLogReset();
  }
  FILE *fp_ = nullptr;
  std::string path_;
};

struct StringCase {
  const char *name;
  const char *text;
  const char *section;
  const char *key;
  uint32_t code;
  const char *value;
};

TEST_F(ConfTest, StringLookups) {
  const StringCase cases[] = {
      {"found", "[S]\nk = v v \n", "S", "k", 0, "v v "},
      {"blanks around =", "[S]\nkey \t=\t  value\n", "S", "key", 0, "value"},
      {"comment and empty lines", "# c\n\n[S]\n#k=x\n\nk=y\n", "S", "k", 0, "y"},
      {"first occurrence wins", "[S]\nk=1\nk=2\n", "S", "k", 0, "1"},
      {"blanks before the key", "[S]\n  k=1\n", "S", "k", 1, ""},
      {"empty value", "[S]\nk=   \n", "S", "k", 1, ""},
      {"wrong section", "[T]\nk=1\n", "S", "k", 1, ""},
      {"key before any section", "k=1\n[S]\n", "S", "k", 1, ""},
      {"next section after the wanted one", "[S]\na=1\n[T]\nk=1\n", "S", "k", 1001, ""},
      {"wanted section second", "[T]\nk=0\n[S]\nk=2\n", "S", "k", 0, "2"},
      {"last line without newline", "[S]\nk=1", "S", "k", 1000, ""},
      {"section name prefix", "[SS]\nk=1\n", "S", "k", 1, ""},
      {"key prefix", "[S]\nkk=1\n", "S", "k", 1, ""},
  };
  for (const StringCase &c : cases) {
    FILE *fp = Open(c.text);
    char out[64] = {};
    EXPECT_EQ(ConfigGetString(c.section, c.key, fp, out, sizeof(out)), c.code) << c.name;
    if (c.code == 0) {
      EXPECT_STREQ(out, c.value) << c.name;
    }
    fclose(fp_);
    fp_ = nullptr;
  }
  FILE *fp = Open("[S]\nk=" + std::string(40, 'v') + "\n");
  char small[16];
  EXPECT_EQ(ConfigGetString("S", "k", fp, small, sizeof(small)), 73u);
  fclose(fp_);
  fp = Open("[S]\nk=" + std::string(5000, 'v') + "\n");
  char big[64];
  EXPECT_EQ(ConfigGetString("S", "k", fp, big, sizeof(big)), 1000u);
}

TEST_F(ConfTest, LogSettings) {
  struct {
    const char *text;
    uint32_t code;
    uint32_t size;
  } sizes[] = {{"[L]\nMaxLogSize=99999999\n", 0, 0x1400000},
               {"[L]\nMaxLogSize=0\n", 1, 0xA00000},
               {"[L]\nMaxLogSize=-5\n", 1, 0xA00000},
               {"[L]\nMaxLogSize=4096\n", 0, 4096}};
  for (const auto &c : sizes) {
    ProxyLogReset();
    FILE *fp = Open(c.text);
    EXPECT_EQ(ConfGetLogSizeInfo(fp, "L", "MaxLogSize"), c.code) << c.text;
    EXPECT_EQ(g_maxLogSize, c.size) << c.text;
    fclose(fp_);
    fp_ = nullptr;
  }
  ProxyLogReset();
  FILE *fp = Open("[L]\nMaxLogFileNum=0x10\nBig=99\n");
  EXPECT_EQ(ConfGetLogNumInfo(fp, "L", "MaxLogFileNum"), 0u);
  EXPECT_EQ(g_maxLogFileNum, 16u);
  EXPECT_EQ(ConfGetLogNumInfo(fp, "L", "Big"), 0u);
  EXPECT_EQ(g_maxLogFileNum, 20u);
  EXPECT_EQ(ConfGetLogNumInfo(fp, "", "Big"), 111u);
  EXPECT_EQ(ConfGetLogNumInfo(nullptr, "L", "Big"), 111u);
  char out[32];
  EXPECT_EQ(GetLogPathFromConfFile(fp, "L", "Big", out, sizeof(out)), 0u);
  EXPECT_STREQ(out, "99");
  EXPECT_EQ(GetLogPathFromConfFile(fp, "L", "None", out, sizeof(out)), 1u);
}

TEST(CheckTest, AddressesFrequencyAndPaths) {
  struct {
    const char *text;
    int general;
    int client;
  } cases[] = {
      {"127.0.0.1", 1, 1},     {"127.0.0.2", 1, 0},       {"172.16.0.1", 1, 1},
      {"0.1.2.3", 0, 0},       {"224.0.0.1", 0, 0},       {"223.255.255.255", 1, 0},
      {"1.2.3.4x", 0, 0},      {"172.1.2.3 ", 0, 0},      {"1.2.3", 0, 0},
      {"1.2.3.256", 0, 0},     {"-1.2.3.4", 0, 0},        {"1.2.3.4.5", 0, 0},
      {"", 0, 0},              {"172.300.1.1", 0, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(CheckAvailableIpAddr(c.text), c.general) << c.text;
    EXPECT_EQ(CheckCfsAvailableIpAddr(c.text), c.client) << c.text;
  }
  EXPECT_EQ(CheckAvailableIpAddr(nullptr), 0);
  EXPECT_EQ(CheckReceiveFrequency(0, 10), 0);
  EXPECT_EQ(CheckReceiveFrequency(10, 10), 1);
  EXPECT_EQ(CheckReceiveFrequency(11, 10), 0);
  EXPECT_EQ(IsTwoFilePathSame("/tmp", "/tmp/../tmp"), 1);
  EXPECT_EQ(IsTwoFilePathSame("/tmp", "/"), 0);
  EXPECT_EQ(IsTwoFilePathSame("/tmp/none-here-x", "/tmp/none-here-x"), 0);
}

}  // namespace
}  // namespace coretest
