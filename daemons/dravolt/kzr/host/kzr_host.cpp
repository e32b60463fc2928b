// The host's platform callback set for the key-management component.
#include "kzr_host.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

int RealOpen(const char *path, int flags, mode_t mode) { return open(path, flags, mode); }
size_t RealWrite(const void *buf, size_t n, FILE *fp) { return fwrite(buf, 1, n, fp); }
int RealFlush(FILE *fp) { return fflush(fp); }
int RealFsync(int fd) { return fsync(fd); }
int RealRename(const char *from, const char *to) { return rename(from, to); }
int RealClose(FILE *fp) { return fclose(fp); }
int RealUnlink(const char *path) { return unlink(path); }
// Gives the unnamed file behind fd the name newpath: linkat of the
// descriptor itself where the process may (AT_EMPTY_PATH), else through
// /proc/self/fd, which needs no privilege.
int RealOpenUnnamed(const char *target);
int RealLink(int fd, const char *newpath) {
  if (linkat(fd, "", AT_FDCWD, newpath, AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT && errno != EPERM) return -1;
  char proc[64];
  snprintf(proc, sizeof(proc), "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, proc, AT_FDCWD, newpath, AT_SYMLINK_FOLLOW);
}

const KzrHostSysOps kRealOps = {RealOpen,  RealWrite,  RealFlush,      RealFsync, RealRename,
                                RealClose, RealUnlink, RealOpenUnnamed, RealLink};
std::atomic<const KzrHostSysOps *> g_ops{&kRealOps};

// The caller's table with every member it leaves null taken from the real
// calls: a table written before openUnnamed and link existed has them null.
KzrHostSysOps Ops() {
  KzrHostSysOps o = *g_ops.load();
  if (o.open == nullptr) o.open = kRealOps.open;
  if (o.write == nullptr) o.write = kRealOps.write;
  if (o.flush == nullptr) o.flush = kRealOps.flush;
  if (o.fsync == nullptr) o.fsync = kRealOps.fsync;
  if (o.rename == nullptr) o.rename = kRealOps.rename;
  if (o.close == nullptr) o.close = kRealOps.close;
  if (o.unlink == nullptr) o.unlink = kRealOps.unlink;
  if (o.openUnnamed == nullptr) o.openUnnamed = kRealOps.openUnnamed;
  if (o.link == nullptr) o.link = kRealOps.link;
  return o;
}

struct HostFile {
  FILE *fp = nullptr;
  uint32_t mode = 0;
  std::string target;
  std::string tmp;           // named temporary (fallback), or the name given at commit
  bool unnamed = false;      // written through an unnamed file (O_TMPFILE)
  bool failed = false;       // a write or flush failed
  bool flushedClean = false; // flushed successfully after the last write
  int lastErrno = 0;
};

void MarkFailed(HostFile *f) {
  f->failed = true;
  f->flushedClean = false;
  f->lastErrno = errno != 0 ? errno : EIO;
}

std::string DirOf(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// "<target>.kzrtmp.XXXXXX" with six random characters.
bool TempName(const std::string &target, std::string *name) {
  static const char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  uint8_t r[6];
  if (getrandom(r, sizeof(r), 0) != static_cast<ssize_t>(sizeof(r))) {
    return false;
  }
  *name = target + KZR_HOST_TMP_MARK;
  for (uint8_t b : r) *name += kAlnum[b % (sizeof(kAlnum) - 1)];
  return true;
}

// Opens a new temporary file beside the target, never an existing one.
int OpenTemp(const std::string &target, std::string *tmp) {
  for (int attempt = 0; attempt < 32; attempt++) {
    std::string name;
    if (!TempName(target, &name)) {
      return -1;
    }
    int fd = Ops().open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *tmp = name;
      return fd;
    }
    if (errno != EEXIST) {
      return -1;
    }
  }
  errno = EEXIST;
  return -1;
}

// An unnamed file in the target's directory: nothing of it has a name
// until its content is complete and synced. -1 with errno when the file
// system (or the kernel) has no unnamed files; *unsupported tells so.
int OpenUnnamed(const std::string &target, bool *unsupported) {
  int fd = Ops().openUnnamed(target.c_str());
  *unsupported = fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL);
  return fd;
}

// Names the unnamed file of f beside its target (a fresh temporary name).
bool LinkUnnamed(HostFile *f) {
  for (int attempt = 0; attempt < 32; attempt++) {
    std::string name;
    if (!TempName(f->target, &name)) {
      return false;
    }
    if (Ops().link(fileno(f->fp), name.c_str()) == 0) {
      f->tmp = name;
      return true;
    }
    if (errno != EEXIST) {
      return false;
    }
  }
  return false;
}

bool SyncFile(HostFile *f) {
  if (Ops().flush(f->fp) != 0 || Ops().fsync(fileno(f->fp)) != 0) {
    MarkFailed(f);
    return false;
  }
  return true;
}

int RealOpenUnnamed(const char *target) {
  return open(DirOf(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
}

// fsync of the directory that holds path, so a rename in it is durable.
bool SyncDir(const std::string &path) {
  int dfd = Ops().open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dfd < 0) {
    return false;
  }
  bool ok = Ops().fsync(dfd) == 0;
  close(dfd);
  return ok;
}

// Overwrites the regular file name (in the open directory dfd) with zeros,
// syncs it and removes it. A symbolic link of that name is only removed.
bool OverwriteAndRemove(int dfd, const std::string &dir, const char *name) {
  std::string path = dir + "/" + name;
  struct stat st;
  if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT;  // gone meanwhile
  }
  bool ok = true;
  if (S_ISREG(st.st_mode)) {
    int fd = Ops().open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    ok = fd >= 0 && fstat(fd, &st) == 0;
    static const uint8_t kZero[4096] = {};
    for (off_t done = 0; ok && done < st.st_size;) {
      size_t n = st.st_size - done < static_cast<off_t>(sizeof(kZero))
                     ? static_cast<size_t>(st.st_size - done)
                     : sizeof(kZero);
      ssize_t w = pwrite(fd, kZero, n, done);
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      done += w > 0 ? w : 0;
    }
    ok = ok && Ops().fsync(fd) == 0;
    if (fd >= 0) close(fd);
  }
  return Ops().unlink(path.c_str()) == 0 && ok;
}

// ---- cross-process lock ----------------------------------------------------------------

// The process lock over a lock file: a mutex for the threads of this
// process, then flock on the process's own descriptor of the file.
std::mutex g_procLockPathMutex;
std::string g_procLockPath;

struct FileLock {
  pthread_mutex_t mu;
  int fd;
};

int FileLockCreate(void **lock) {
  if (lock == nullptr) return 0;
  std::string path;
  {
    std::lock_guard<std::mutex> g(g_procLockPathMutex);
    path = g_procLockPath;
  }
  FileLock *l = static_cast<FileLock *>(malloc(sizeof(FileLock)));
  if (l == nullptr) return 0;
  l->fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (l->fd < 0 || pthread_mutex_init(&l->mu, nullptr) != 0) {
    if (l->fd >= 0) close(l->fd);
    free(l);
    return 0;
  }
  *lock = l;
  return 1;
}

void FileLockDestroy(void *lock) {
  FileLock *l = static_cast<FileLock *>(lock);
  if (l != nullptr) {
    close(l->fd);
    pthread_mutex_destroy(&l->mu);
    free(l);
  }
}

int FileLockLock(void *lock) {
  FileLock *l = static_cast<FileLock *>(lock);
  if (l == nullptr || pthread_mutex_lock(&l->mu) != 0) return -1;
  while (flock(l->fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      pthread_mutex_unlock(&l->mu);
      return -1;
    }
  }
  return 0;
}

int FileLockUnlock(void *lock) {
  FileLock *l = static_cast<FileLock *>(lock);
  if (l == nullptr) return -1;
  int r = flock(l->fd, LOCK_UN);
  return pthread_mutex_unlock(&l->mu) == 0 && r == 0 ? 0 : -1;
}

// ---- recorders ---------------------------------------------------------------------

std::atomic<uint32_t> g_record{0};
std::atomic<VbrnWriteLogFunc> g_logForward{nullptr};
std::mutex g_recMutex;
std::vector<KzrHostLogEntry> g_logs;
std::vector<KzrHostNotifyEntry> g_notifies;
uint32_t g_doEvents = 0;

void HostWriteLog(int level, const char *tag, const char *file, int line, const char *text) {
  VbrnWriteLogFunc fwd = g_logForward.load();
  if (fwd != nullptr) {
    fwd(level, tag, file, line, text);
  }
  if (g_record.load() == 0) {
    return;
  }
  KzrHostLogEntry e;
  memset(&e, 0, sizeof(e));
  e.level = level;
  e.line = line;
  snprintf(e.tag, sizeof(e.tag), "%s", tag != nullptr ? tag : "");
  snprintf(e.text, sizeof(e.text), "%s", text != nullptr ? text : "");
  std::lock_guard<std::mutex> g(g_recMutex);
  g_logs.push_back(e);
}

void HostNotify(uint32_t code, const void *data, uint32_t len) {
  if (g_record.load() == 0) {
    return;
  }
  KzrHostNotifyEntry e;
  memset(&e, 0, sizeof(e));
  e.code = code;
  e.len = len;
  if (data != nullptr) {
    memcpy(e.data, data, len < sizeof(e.data) ? len : sizeof(e.data));
  }
  std::lock_guard<std::mutex> g(g_recMutex);
  g_notifies.push_back(e);
}

void HostDoEvents(void) {
  if (g_record.load() == 0) {
    return;
  }
  std::lock_guard<std::mutex> g(g_recMutex);
  g_doEvents++;
}

// ---- seeded entropy ------------------------------------------------------------------

std::mutex g_seedMutex;
bool g_seeded = false;
uint64_t g_seedState = 0;

uint64_t SplitMix(uint64_t *s) {
  uint64_t z = (*s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

bool ReadDevRandom(uint8_t *buf, uint32_t len) {
  int fd = open("/dev/random", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  uint32_t got = 0;
  while (got < len) {
    ssize_t n = read(fd, buf + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<uint32_t>(n);
  }
  close(fd);
  return got == len;
}

}  // namespace

extern "C" {

void KzrHostSetSysOps(const KzrHostSysOps *ops) { g_ops.store(ops != nullptr ? ops : &kRealOps); }

const KzrHostSysOps *KzrHostRealSysOps(void) { return &kRealOps; }

void *KzrHostFopen(const char *path, uint32_t mode) {
  if (path == nullptr || path[0] == '\0' || mode > VBRN_FOPEN_RDWR) {
    return nullptr;
  }
  HostFile *f = new HostFile;
  f->mode = mode;
  f->target = path;
  int fd = -1;
  const char *fmode = "rb";
  if (mode == VBRN_FOPEN_WRITE) {
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
      delete f;
      errno = ELOOP;
      return nullptr;  // a link is never replaced
    }
    bool unsupported = false;
    fd = OpenUnnamed(f->target, &unsupported);
    f->unnamed = fd >= 0;
    if (fd < 0 && unsupported) {
      fd = OpenTemp(f->target, &f->tmp);
    }
    if (fd >= 0 && fchmod(fd, 0600) != 0) {
      close(fd);
      if (!f->tmp.empty()) Ops().unlink(f->tmp.c_str());
      fd = -1;
    }
    fmode = "wb";
  } else {
    int flags = (mode == VBRN_FOPEN_READ ? O_RDONLY : O_RDWR) | O_NOFOLLOW | O_CLOEXEC;
    fd = Ops().open(path, flags, 0);
    fmode = mode == VBRN_FOPEN_READ ? "rb" : "r+b";
  }
  if (fd < 0) {
    delete f;
    return nullptr;
  }
  f->fp = fdopen(fd, fmode);
  if (f->fp == nullptr) {
    close(fd);
    if (!f->tmp.empty()) Ops().unlink(f->tmp.c_str());
    delete f;
    return nullptr;
  }
  return f;
}

int KzrHostFclose(void *fp) {
  HostFile *f = static_cast<HostFile *>(fp);
  if (f == nullptr) {
    return -1;
  }
  int ret = 0;
  if (f->mode == VBRN_FOPEN_READ) {
    ret = Ops().close(f->fp) == 0 ? 0 : -1;
  } else if (f->mode == VBRN_FOPEN_RDWR) {
    bool synced = SyncFile(f);
    bool closed = Ops().close(f->fp) == 0;
    ret = synced && closed ? 0 : -1;
  } else {
    bool commit = !f->failed && f->flushedClean;
    // The unnamed file gets its temporary name only now, complete and
    // synced; a process killed before this leaves nothing behind.
    if (commit && f->unnamed && !LinkUnnamed(f)) {
      commit = false;
    }
    if (Ops().close(f->fp) != 0) {
      commit = false;
    }
    if (commit && Ops().rename(f->tmp.c_str(), f->target.c_str()) != 0) {
      commit = false;
    }
    if (!commit) {
      if (!f->tmp.empty()) Ops().unlink(f->tmp.c_str());
      ret = -1;
    } else if (!SyncDir(f->target)) {
      ret = -1;  // replaced, but not known to be durable
    }
  }
  delete f;
  return ret;
}

int KzrHostFread(void *buf, uint32_t size, void *fp) {
  HostFile *f = static_cast<HostFile *>(fp);
  if (f == nullptr || (buf == nullptr && size != 0)) {
    return 0;
  }
  if (size == 0) {
    return 1;
  }
  return fread(buf, 1, size, f->fp) == size ? 1 : 0;
}

int KzrHostFwrite(const void *buf, uint32_t size, void *fp) {
  HostFile *f = static_cast<HostFile *>(fp);
  if (f == nullptr || f->mode == VBRN_FOPEN_READ || (buf == nullptr && size != 0)) {
    return 0;
  }
  f->flushedClean = false;
  if (size == 0) {
    return 1;
  }
  errno = 0;
  if (Ops().write(buf, size, f->fp) != size) {
    MarkFailed(f);
    return 0;
  }
  return 1;
}

int KzrHostFflush(void *fp) {
  HostFile *f = static_cast<HostFile *>(fp);
  if (f == nullptr) {
    return -1;
  }
  if (f->mode == VBRN_FOPEN_READ) {
    return fflush(f->fp) == 0 ? 0 : -1;
  }
  if (!SyncFile(f)) {
    return -1;
  }
  f->flushedClean = !f->failed;
  return f->failed ? -1 : 0;
}

int KzrHostFremove(const char *path) {
  if (path == nullptr) {
    return -1;
  }
  return Ops().unlink(path) == 0 ? 0 : -1;
}

int64_t KzrHostFtell(void *fp) {
  HostFile *f = static_cast<HostFile *>(fp);
  return f != nullptr ? static_cast<int64_t>(ftello(f->fp)) : -1;
}

int KzrHostFseek(void *fp, int64_t offset, uint32_t origin) {
  HostFile *f = static_cast<HostFile *>(fp);
  if (f == nullptr || origin > VBRN_SEEK_END) {
    return -1;
  }
  static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  return fseeko(f->fp, static_cast<off_t>(offset), kWhence[origin]) == 0 ? 0 : -1;
}

int KzrHostFeof(void *fp, int *isEof) {
  HostFile *f = static_cast<HostFile *>(fp);
  if (f == nullptr || isEof == nullptr) {
    return -1;
  }
  *isEof = feof(f->fp) != 0 ? 1 : 0;
  return 0;
}

int KzrHostFerrno(void *fp) {
  HostFile *f = static_cast<HostFile *>(fp);
  if (f == nullptr) {
    return -1;
  }
  if (ferror(f->fp) == 0 && !f->failed) {
    return 0;
  }
  return f->lastErrno != 0 ? f->lastErrno : EIO;
}

int KzrHostCleanTemp(const char *path) {
  if (path == nullptr || path[0] == '\0') {
    return -1;
  }
  std::string target = path;
  std::string dir = DirOf(target);
  size_t slash = target.rfind('/');
  std::string prefix = (slash == std::string::npos ? target : target.substr(slash + 1)) +
                       KZR_HOST_TMP_MARK;
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    return errno == ENOENT ? 0 : -1;  // no directory, no temporaries
  }
  DIR *d = fdopendir(dfd);
  if (d == nullptr) {
    close(dfd);
    return -1;
  }
  std::vector<std::string> found;
  errno = 0;
  while (struct dirent *e = readdir(d)) {
    if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) found.push_back(e->d_name);
  }
  bool ok = errno == 0;
  for (const std::string &name : found) {
    ok = OverwriteAndRemove(dirfd(d), dir, name.c_str()) && ok;
  }
  if (!found.empty()) {
    ok = Ops().fsync(dirfd(d)) == 0 && ok;
  }
  closedir(d);
  return ok ? 0 : -1;
}

int KzrHostFexist(const char *path) { return path != nullptr && access(path, F_OK) == 0 ? 1 : 0; }

int KzrHostLockCreate(void **lock) {
  if (lock == nullptr) {
    return 0;
  }
  pthread_mutex_t *m = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
  if (m == nullptr) {
    return 0;
  }
  if (pthread_mutex_init(m, nullptr) != 0) {
    free(m);
    return 0;
  }
  *lock = m;
  return 1;
}

void KzrHostLockDestroy(void *lock) {
  if (lock != nullptr) {
    pthread_mutex_destroy(static_cast<pthread_mutex_t *>(lock));
    free(lock);
  }
}

int KzrHostLock(void *lock) {
  return lock != nullptr ? pthread_mutex_lock(static_cast<pthread_mutex_t *>(lock)) : -1;
}

int KzrHostUnlock(void *lock) {
  return lock != nullptr ? pthread_mutex_unlock(static_cast<pthread_mutex_t *>(lock)) : -1;
}

int KzrHostGetEntropy(uint8_t **buf, uint32_t len) {
  if (buf == nullptr || len == 0) {
    return 0;
  }
  uint8_t *b = static_cast<uint8_t *>(malloc(len));
  if (b == nullptr) {
    return 0;
  }
  bool ok;
  {
    std::lock_guard<std::mutex> g(g_seedMutex);
    ok = g_seeded;
    if (g_seeded) {
      for (uint32_t i = 0; i < len; i += 8) {
        uint64_t v = SplitMix(&g_seedState);
        memcpy(b + i, &v, len - i < 8 ? len - i : 8);
      }
    }
  }
  if (!ok) {
    ok = ReadDevRandom(b, len);
  }
  if (!ok) {
    OPENSSL_cleanse(b, len);
    free(b);
    return 0;
  }
  *buf = b;
  return 1;
}

void KzrHostCleanupEntropy(uint8_t *buf, uint32_t len) {
  if (buf != nullptr) {
    OPENSSL_cleanse(buf, len);
    free(buf);
  }
}

namespace {

bool FillRandom(uint8_t *buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = getrandom(buf + got, len - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// The random service draws from a page of its own per thread, refilled by
// one getrandom for many draws: the component calls it under its random
// lock, which is then held for a copy instead of a system call. The page
// is wiped on fork (MADV_WIPEONFORK; the count of bytes left lives in it
// too, so a child finds it empty and refills), and an at-fork handler
// empties the forking thread's page as well, where the kernel cannot wipe
// it; a child never hands out its parent's bytes. Bytes handed out are
// cleared from the page, and the page is left out of core dumps.
constexpr size_t kPoolPage = 4096;
constexpr uint32_t kPoolDrawMax = 256;  // larger draws go to getrandom directly
struct RandomPool {
  uint32_t left;  // bytes not handed out, at the end of bytes
  uint8_t bytes[kPoolPage - sizeof(uint32_t)];
};
static_assert(sizeof(RandomPool) == kPoolPage, "one page");

struct PoolHolder {
  RandomPool *pool = nullptr;
  bool none = false;  // the page could not be had: draws go to getrandom
  ~PoolHolder() {
    if (pool != nullptr) {
      OPENSSL_cleanse(pool, sizeof(*pool));
      munmap(pool, sizeof(*pool));
    }
  }
};
thread_local PoolHolder t_pool;

void EmptyPoolInChild() {
  if (t_pool.pool != nullptr) OPENSSL_cleanse(t_pool.pool, sizeof(*t_pool.pool));
}

RandomPool *ThreadPool() {
  if (t_pool.pool != nullptr || t_pool.none) return t_pool.pool;
  static std::once_flag atFork;
  std::call_once(atFork, [] { (void)pthread_atfork(nullptr, nullptr, EmptyPoolInChild); });
  void *p = mmap(nullptr, sizeof(RandomPool), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                 -1, 0);
  if (p == MAP_FAILED) {
    t_pool.none = true;
    return nullptr;
  }
  (void)madvise(p, sizeof(RandomPool), MADV_DONTDUMP);
  if (madvise(p, sizeof(RandomPool), MADV_WIPEONFORK) != 0) {
    // Without the kernel's wipe only the at-fork handler empties the page;
    // a child made without it (a raw clone) would share the bytes.
    munmap(p, sizeof(RandomPool));
    t_pool.none = true;
    return nullptr;
  }
  t_pool.pool = static_cast<RandomPool *>(p);
  return t_pool.pool;
}

}  // namespace

int KzrHostGetRandom(uint8_t *buf, uint32_t len) {
  if (buf == nullptr) {
    return 0;
  }
  RandomPool *pool = len <= kPoolDrawMax ? ThreadPool() : nullptr;
  if (pool == nullptr) {
    return FillRandom(buf, len) ? 1 : 0;
  }
  if (pool->left < len) {
    if (!FillRandom(pool->bytes, sizeof(pool->bytes))) {
      OPENSSL_cleanse(pool, sizeof(*pool));
      return 0;
    }
    pool->left = sizeof(pool->bytes);
  }
  uint8_t *from = pool->bytes + sizeof(pool->bytes) - pool->left;
  memcpy(buf, from, len);
  OPENSSL_cleanse(from, len);
  pool->left -= len;
  return 1;
}

int KzrHostGmTime(const time_t *t, struct tm *out) {
  return t != nullptr && out != nullptr && gmtime_r(t, out) != nullptr ? 1 : 0;
}

uint64_t KzrHostTimeTick(void) {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    return 0;
  }
  return static_cast<uint64_t>(ts.tv_sec);
}

void KzrHostFillTable(VbrnCallbackTable *t, const KzrHostOptions *opt) {
  if (t == nullptr) {
    return;
  }
  memset(t, 0, sizeof(*t));
  t->file = {KzrHostFopen, KzrHostFclose, KzrHostFread, KzrHostFwrite, KzrHostFflush,
             KzrHostFremove, KzrHostFtell, KzrHostFseek, KzrHostFeof, KzrHostFerrno,
             KzrHostFexist};
  t->threadLock = {KzrHostLockCreate, KzrHostLockDestroy, KzrHostLock, KzrHostUnlock};
  t->procLock = t->threadLock;
  if (opt != nullptr && opt->procLockPath != nullptr && opt->procLockPath[0] != '\0') {
    {
      std::lock_guard<std::mutex> g(g_procLockPathMutex);
      g_procLockPath = opt->procLockPath;
    }
    t->procLock = {FileLockCreate, FileLockDestroy, FileLockLock, FileLockUnlock};
  }
  t->basic = {HostWriteLog, HostNotify, HostDoEvents};
  t->rng = {nullptr, KzrHostGetEntropy, KzrHostCleanupEntropy};
  t->time.gmTime = KzrHostGmTime;
  if (opt != nullptr) {
    if (opt->withRandom != 0) {
      t->rng.getRandomNum = KzrHostGetRandom;
    }
    g_record.store(opt->record != 0 ? 1 : 0);
    std::lock_guard<std::mutex> g(g_seedMutex);
    g_seeded = opt->seededEntropy != 0;
    g_seedState = opt->entropySeed;
  }
}

uint64_t KzrHostRegister(const KzrHostOptions *opt) {
  VbrnCallbackTable t;
  KzrHostFillTable(&t, opt);
  uint64_t ret = VbrnRegFuncEx(&t);
  if (ret != KZR_OK) {
    return ret;
  }
  (void)VbrnRegFuncCleanTemp(KzrHostCleanTemp);
  VbrnAdvanceCallbacks adv;
  memset(&adv, 0, sizeof(adv));
  if (opt != nullptr && opt->withTimeTick != 0) {
    adv.timeTick = KzrHostTimeTick;
  }
  return VbrnRegFuncAdvance(&adv);
}

void KzrHostSetLogForward(VbrnWriteLogFunc forward) { g_logForward.store(forward); }

uint32_t KzrHostLogCount(void) {
  std::lock_guard<std::mutex> g(g_recMutex);
  return static_cast<uint32_t>(g_logs.size());
}

int KzrHostLogGet(uint32_t index, KzrHostLogEntry *out) {
  std::lock_guard<std::mutex> g(g_recMutex);
  if (out == nullptr || index >= g_logs.size()) {
    return -1;
  }
  *out = g_logs[index];
  return 0;
}

void KzrHostLogClear(void) {
  std::lock_guard<std::mutex> g(g_recMutex);
  g_logs.clear();
}

uint32_t KzrHostNotifyCount(void) {
  std::lock_guard<std::mutex> g(g_recMutex);
  return static_cast<uint32_t>(g_notifies.size());
}

int KzrHostNotifyGet(uint32_t index, KzrHostNotifyEntry *out) {
  std::lock_guard<std::mutex> g(g_recMutex);
  if (out == nullptr || index >= g_notifies.size()) {
    return -1;
  }
  *out = g_notifies[index];
  return 0;
}

uint32_t KzrHostDoEventsCount(void) {
  std::lock_guard<std::mutex> g(g_recMutex);
  return g_doEvents;
}

void KzrHostRecordClear(void) {
  std::lock_guard<std::mutex> g(g_recMutex);
  g_logs.clear();
  g_notifies.clear();
  g_doEvents = 0;
}

}  // extern "C"
