#include "kzr_test_support.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace kzrtest {

FaultFs *FaultFs::current = nullptr;

namespace {

std::mutex g_fsMutex;

int FsOpen(const char *path, int flags, mode_t mode) {
  FaultFs *fs = FaultFs::current;
  if (fs->Hit(FsOp::kOpen)) {
    errno = EACCES;
    return -1;
  }
  int fd = KzrHostRealSysOps()->open(path, flags, mode);
  if (fd >= 0 && (flags & O_DIRECTORY) == 0) {
    FsStep s;
    s.op = "open";
    s.path = path;
    fs->Record(s);
  }
  return fd;
}

// The unnamed file of a replace of target, recorded as an open of
// "<target>.kzrtmp.(unnamed)" so that it is told apart by target.
int FsOpenUnnamed(const char *target) {
  FaultFs *fs = FaultFs::current;
  if (fs->Hit(FsOp::kOpen)) {
    errno = EACCES;
    return -1;
  }
  if (fs->noUnnamed_) {
    errno = EOPNOTSUPP;
    return -1;
  }
  int fd = KzrHostRealSysOps()->openUnnamed(target);
  if (fd >= 0) {
    FsStep s;
    s.op = "open";
    s.path = std::string(target) + KZR_HOST_TMP_MARK + "(unnamed)";
    fs->Record(s);
  }
  return fd;
}

int FsLink(int fd, const char *newpath) {
  FaultFs *fs = FaultFs::current;
  if (fs->Hit(FsOp::kLink)) {
    errno = EIO;
    return -1;
  }
  FsStep s;
  s.op = "link";
  s.path = newpath;
  fs->Record(s);
  return KzrHostRealSysOps()->link(fd, newpath);
}

size_t FsWrite(const void *buf, size_t n, FILE *fp) {
  FaultFs *fs = FaultFs::current;
  FsStep s;
  s.op = "write";
  s.offset = ftello(fp);
  s.size = n;
  s.first = n > 0 ? static_cast<const uint8_t *>(buf)[0] : 0;
  if (fs->Hit(FsOp::kWrite)) {
    errno = EIO;
    return 0;
  }
  int w;
  {
    std::lock_guard<std::mutex> g(g_fsMutex);
    w = ++fs->writes_;
  }
  fs->Record(s);
  if (w == fs->shortWriteAt_) {
    size_t half = n / 2;
    KzrHostRealSysOps()->write(buf, half, fp);
    errno = ENOSPC;
    return half;
  }
  return KzrHostRealSysOps()->write(buf, n, fp);
}

int FsFlush(FILE *fp) {
  FaultFs *fs = FaultFs::current;
  if (fs->Hit(FsOp::kFlush)) {
    errno = EIO;
    return EOF;
  }
  FsStep s;
  s.op = "flush";
  fs->Record(s);
  return KzrHostRealSysOps()->flush(fp);
}

int FsFsync(int fd) {
  FaultFs *fs = FaultFs::current;
  if (fs->Hit(FsOp::kFsync)) {
    errno = EIO;
    return -1;
  }
  struct stat st;
  FsStep s;
  s.op = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? "dirfsync" : "fsync";
  fs->Record(s);
  return KzrHostRealSysOps()->fsync(fd);
}

int FsRename(const char *from, const char *to) {
  FaultFs *fs = FaultFs::current;
  if (fs->Hit(FsOp::kRename)) {
    errno = EIO;
    return -1;
  }
  FsStep s;
  s.op = "rename";
  s.path = to;
  fs->Record(s);
  return KzrHostRealSysOps()->rename(from, to);
}

int FsClose(FILE *fp) {
  FaultFs *fs = FaultFs::current;
  if (fs->Hit(FsOp::kClose)) {
    KzrHostRealSysOps()->close(fp);  // the stream is gone either way
    errno = EIO;
    return EOF;
  }
  FsStep s;
  s.op = "close";
  fs->Record(s);
  return KzrHostRealSysOps()->close(fp);
}

int FsUnlink(const char *path) {
  FaultFs *fs = FaultFs::current;
  if (fs->Hit(FsOp::kRemove)) {
    errno = EIO;
    return -1;
  }
  FsStep s;
  s.op = "remove";
  s.path = path;
  fs->Record(s);
  return KzrHostRealSysOps()->unlink(path);
}

}  // namespace

FaultFs::FaultFs() {
  ops_ = {FsOpen, FsWrite, FsFlush, FsFsync, FsRename, FsClose, FsUnlink, FsOpenUnnamed, FsLink};
  current = this;
  KzrHostSetSysOps(&ops_);
}

FaultFs::~FaultFs() {
  KzrHostSetSysOps(nullptr);
  current = nullptr;
}

bool FaultFs::Hit(FsOp op) {
  std::lock_guard<std::mutex> g(g_fsMutex);
  int i = static_cast<int>(op);
  return ++calls_[i] == failAt_[i];
}

void FaultFs::Record(FsStep s) {
  std::lock_guard<std::mutex> g(g_fsMutex);
  if (sink_ != nullptr) sink_(s, sinkArg_);
  steps_.push_back(std::move(s));
}

std::vector<FsStep> FaultFs::Steps() const {
  std::lock_guard<std::mutex> g(g_fsMutex);
  return steps_;
}

std::vector<std::string> FaultFs::Durable() const {
  std::vector<std::string> out;
  for (const FsStep &s : Steps()) {
    if (s.op == "write" || s.op == "fsync" || s.op == "link" || s.op == "rename" ||
        s.op == "dirfsync") {
      if (out.empty() || out.back() != s.op || s.op != "write") {
        out.push_back(s.op);
      }
    }
  }
  return out;
}

// ---- key-searching allocator ---------------------------------------------------

namespace {

std::mutex g_scanMutex;
std::vector<std::vector<uint8_t>> g_scanKeys;
size_t g_scanHits = 0;
size_t g_scanLive = 0;
constexpr size_t kHeader = 16;

void *ScanMalloc(size_t size) {
  if (size == 0) return nullptr;
  uint8_t *p = static_cast<uint8_t *>(malloc(size + kHeader));
  if (p == nullptr) return nullptr;
  memcpy(p, &size, sizeof(size));
  std::lock_guard<std::mutex> g(g_scanMutex);
  g_scanLive++;
  return p + kHeader;
}

void ScanFree(void *ptr) {
  if (ptr == nullptr) return;
  uint8_t *base = static_cast<uint8_t *>(ptr) - kHeader;
  size_t size;
  memcpy(&size, base, sizeof(size));
  {
    std::lock_guard<std::mutex> g(g_scanMutex);
    const uint8_t *b = static_cast<uint8_t *>(ptr);
    for (const auto &key : g_scanKeys) {
      if (size >= key.size() && std::search(b, b + size, key.begin(), key.end()) != b + size) {
        g_scanHits++;
      }
    }
    g_scanLive--;
  }
  free(base);
}

int ScanCmp(const void *a, const void *b, size_t len) { return memcmp(a, b, len); }

}  // namespace

void ScanAllocReset() {
  std::lock_guard<std::mutex> g(g_scanMutex);
  g_scanKeys.clear();
  g_scanHits = 0;
}

void ScanAllocRegister(const uint8_t *bytes, size_t len) {
  NoteSecret(bytes, len);
  std::lock_guard<std::mutex> g(g_scanMutex);
  g_scanKeys.emplace_back(bytes, bytes + len);
}

size_t ScanAllocHits() {
  std::lock_guard<std::mutex> g(g_scanMutex);
  return g_scanHits;
}

size_t ScanAllocLive() {
  std::lock_guard<std::mutex> g(g_scanMutex);
  return g_scanLive;
}

VbrnMemCallbacks ScanAllocCallbacks() { return {ScanMalloc, ScanFree, ScanCmp}; }

// ---- context set-up -------------------------------------------------------------

void ResetKzrCtx() {
  KzrCtx *ctx = GetKzrCtx();
  // A store still in place is the test's last chance to show its secrets
  // to the log check.
  NoteStoreSecrets(ctx, ctx->ksfMem);
  VbrnFinalizeLock(ctx);
  CacCryptoUnInit(ctx);
  memset(ctx, 0, sizeof(*ctx));
  VbrnMemCallbacks dflt = {KzrDefaultMalloc, KzrDefaultFree, KzrDefaultMemCmp};
  ctx->cb.mem = dflt;
  KzrCtxSetKsfDefaults(ctx);
  for (uint32_t i = 0; i < KZR_OP_CLASS_NUM; i++) ctx->opTimeLimit[i] = KZR_OP_LIMIT_DEFAULT;
}

void SetUpKzr(bool withRandom) {
  ResetKzrCtx();
  KzrHostOptions opt = {};
  opt.withRandom = withRandom ? 1 : 0;
  opt.seededEntropy = 1;
  opt.entropySeed = 42;
  opt.record = 1;
  KzrHostRegister(&opt);
  KzrHostRecordClear();
  CacAdaptNewCtx(GetKzrCtx());
  VbrnInitializeLock(GetKzrCtx());
}

void TearDownKzr() { ResetKzrCtx(); }

std::vector<std::string> LoggedTexts(const char *tag) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < KzrHostLogCount(); i++) {
    KzrHostLogEntry e;
    KzrHostLogGet(i, &e);
    if (strcmp(e.tag, tag) != 0) continue;
    std::string t = e.text;
    // Lines of the component start with "(UTC) YYYY-MM-DD hh:mm:ss ".
    if (t.rfind("(UTC) ", 0) == 0 && t.size() >= 26) t = t.substr(26);
    out.push_back(t);
  }
  return out;
}

std::vector<uint8_t> FromHex(const char *hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
    char b[3] = {hex[i], hex[i + 1], 0};
    out.push_back(static_cast<uint8_t>(strtoul(b, nullptr, 16)));
  }
  return out;
}

std::string ToHex(const uint8_t *p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

int FixedGmTime(const time_t *, struct tm *out) {
  memset(out, 0, sizeof(*out));
  out->tm_year = 124;
  out->tm_mon = 4;
  out->tm_mday = 6;
  out->tm_hour = 7;
  out->tm_min = 8;
  out->tm_sec = 9;
  out->tm_wday = 1;
  return 1;
}

}  // namespace kzrtest
namespace kzrtest {
size_t ScanAllocSize(const void *ptr) {
  size_t size;
  memcpy(&size, static_cast<const uint8_t *>(ptr) - kHeader, sizeof(size));
  return size;
}
}  // namespace kzrtest

// ---- secret-free log check ------------------------------------------------------

#include <gtest/gtest.h>

#include <set>
#include <unordered_map>

#include "kzr_ksf.h"
#include "kzr_rk.h"

namespace kzrtest {

namespace {

constexpr size_t kSecretMin = 8;   // shorter secrets are not kept
constexpr size_t kRawWindow = 16;  // raw bytes of a secret that make a leak
constexpr size_t kHexWindow = 8;   // bytes of a secret that make a leak as hex

std::mutex g_leakMutex;
std::vector<std::string> g_leakLines;  // "tag: text" of every captured line
std::set<std::vector<uint8_t>> g_secrets;
// Root master keys derived once per root-key record (salt and materials).
std::set<std::vector<uint8_t>> g_rmkDone;

void CaptureLine(int, const char *tag, const char *, int, const char *text) {
  std::string line = std::string(tag != nullptr ? tag : "") + ": " + (text != nullptr ? text : "");
  std::lock_guard<std::mutex> g(g_leakMutex);
  g_leakLines.push_back(std::move(line));
}

// A window that is made of a few values only (zero runs, fill patterns)
// also stands for ordinary text or numbers, so it is not searched for.
bool Distinct(const uint8_t *p, size_t n, size_t want) {
  bool seen[256] = {};
  size_t count = 0;
  for (size_t i = 0; i < n; i++) {
    if (!seen[p[i]]) {
      seen[p[i]] = true;
      count++;
    }
  }
  return count >= want;
}

std::string Describe(size_t index, const char *form) {
  return std::string("secret #") + std::to_string(index) + " " + form;
}

class SecretLogListener : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo &) override { SecretLogReset(); }
  void OnTestEnd(const ::testing::TestInfo &) override {
    ExpectNoSecretLogged();
    KzrHostSetLogForward(nullptr);
  }
};

[[maybe_unused]] const bool g_listenerInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SecretLogListener);
  return true;
}();

}  // namespace

void NoteSecret(const uint8_t *bytes, size_t len) {
  if (bytes == nullptr || len < kSecretMin) return;
  std::lock_guard<std::mutex> g(g_leakMutex);
  g_secrets.emplace(bytes, bytes + len);
}

void NoteStoreSecrets(KzrCtx *ctx, const KzrKsfMem *image) {
  if (ctx == nullptr || image == nullptr) return;
  if (ctx->isEnclave != 1) {
    for (int32_t i = 0; i < VbrnArrGetCount(image->mkArr); i++) {
      const KzrMemMk *m = static_cast<const KzrMemMk *>(VbrnArrGetAt(image->mkArr, i));
      uint8_t plain[KZR_MK_KEY_MAX];
      uint32_t len = sizeof(plain);
      if (m != nullptr && UnprotectData(ctx, m->key, m->keyLen, plain, &len) == 0) {
        NoteSecret(plain, len);
      }
      OPENSSL_cleanse(plain, sizeof(plain));
    }
  }
  KzrKsfRk rk = image->rk;
  if (KzrUnprotectRkMaterials(ctx, &rk) == 0) {
    NoteSecret(rk.material1, sizeof(rk.material1));
    NoteSecret(rk.material2, sizeof(rk.material2));
    std::vector<uint8_t> id(rk.material1, rk.material1 + sizeof(rk.material1));
    id.insert(id.end(), rk.material2, rk.material2 + sizeof(rk.material2));
    id.insert(id.end(), rk.salt, rk.salt + sizeof(rk.salt));
    bool fresh;
    {
      std::lock_guard<std::mutex> g(g_leakMutex);
      fresh = g_rmkDone.insert(id).second;
    }
    if (fresh && (rk.version == 1 || rk.version == 2)) {
      uint8_t rmk[KZR_RMK_LEN];
      VbrnBuff buf = {rmk, sizeof(rmk)};
      if (KzrMakeRmkEx(ctx, &rk, &buf) == 0) NoteSecret(rmk, sizeof(rmk));
      OPENSSL_cleanse(rmk, sizeof(rmk));
    }
    OPENSSL_cleanse(id.data(), id.size());
  }
  OPENSSL_cleanse(&rk, sizeof(rk));
}

std::vector<std::string> SecretLogFindings() {
  std::lock_guard<std::mutex> g(g_leakMutex);
  // Index of the searched windows: raw windows and lower-case hex windows,
  // each naming the secret it comes from.
  std::unordered_map<std::string, size_t> raw, hex;
  std::vector<std::string> whole;
  size_t index = 0;
  for (const std::vector<uint8_t> &s : g_secrets) {
    whole.emplace_back(s.begin(), s.end());
    for (size_t i = 0; i + kRawWindow <= s.size(); i++) {
      if (Distinct(s.data() + i, kRawWindow, 8)) {
        raw.emplace(std::string(s.begin() + i, s.begin() + i + kRawWindow), index);
      }
    }
    for (size_t i = 0; i + kHexWindow <= s.size(); i++) {
      if (Distinct(s.data() + i, kHexWindow, 4)) hex.emplace(ToHex(s.data() + i, kHexWindow), index);
    }
    index++;
  }
  std::vector<std::string> out;
  for (const std::string &line : g_leakLines) {
    std::string found;
    for (size_t k = 0; k < whole.size() && found.empty(); k++) {
      if (line.find(whole[k]) != std::string::npos) found = Describe(k, "raw");
    }
    for (size_t i = 0; found.empty() && i + kRawWindow <= line.size(); i++) {
      auto it = raw.find(line.substr(i, kRawWindow));
      if (it != raw.end()) found = Describe(it->second, "raw in part");
    }
    std::string lower = line;
    for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // Hex windows only where 16 hex digits stand in a row.
    size_t run = 0;
    for (size_t i = 0; found.empty() && i < lower.size(); i++) {
      run = isxdigit(static_cast<unsigned char>(lower[i])) ? run + 1 : 0;
      if (run >= 2 * kHexWindow) {
        auto it = hex.find(lower.substr(i + 1 - 2 * kHexWindow, 2 * kHexWindow));
        if (it != hex.end()) found = Describe(it->second, "as hex");
      }
    }
    if (!found.empty()) out.push_back(found + ": " + line);
  }
  return out;
}

void ExpectNoSecretLogged() {
  for (const std::string &f : SecretLogFindings()) {
    ADD_FAILURE() << "a log line holds a secret (" << f << ")";
  }
}

void SecretLogReset() {
  {
    std::lock_guard<std::mutex> g(g_leakMutex);
    g_leakLines.clear();
    for (const std::vector<uint8_t> &s : g_secrets) {
      OPENSSL_cleanse(const_cast<uint8_t *>(s.data()), s.size());
    }
    g_secrets.clear();
    g_rmkDone.clear();
  }
  uint8_t material[KZR_RK_MATERIAL_LEN];
  if (KzrGetRootKeyMaterial(material) == 1) NoteSecret(material, sizeof(material));
  OPENSSL_cleanse(material, sizeof(material));
  KzrHostSetLogForward(CaptureLine);
}

}  // namespace kzrtest
