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
  ops_ = {FsOpen, FsWrite, FsFlush, FsFsync, FsRename, FsClose, FsUnlink};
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
  steps_.push_back(std::move(s));
}

std::vector<FsStep> FaultFs::Steps() const {
  std::lock_guard<std::mutex> g(g_fsMutex);
  return steps_;
}

std::vector<std::string> FaultFs::Durable() const {
  std::vector<std::string> out;
  for (const FsStep &s : Steps()) {
    if (s.op == "write" || s.op == "fsync" || s.op == "rename" || s.op == "dirfsync") {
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
