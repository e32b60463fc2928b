// Buffers, path checks, files and the secure erase (see proxy_file.h).
#include "proxy_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <atomic>
#include <string>
#include <vector>

#include "proxy_crypto.h"
#include "proxy_log.h"
#include "proxy_paths.h"

namespace {

// Bounds the climb through parent directories in IsPathSymlink.
constexpr uint32_t kMaxLevels = 128;
constexpr size_t kBlock = 4096;
constexpr size_t kCopyChunk = 1024;
// Stands between the base name and the rest of a temporary's name. EraseTemporaries matches it
// together with the full base name, so temporaries of other files in the directory are left alone.
const char kTmpMark[] = ".kzrtmp.";

// Holds the caller's pointer and not a copy, so the table must stay alive until it is replaced.
std::atomic<const ProxyEraseOps *> g_eraseOps{nullptr};

ssize_t RealPwrite(int fd, const void *buf, size_t n, off_t off) { return pwrite(fd, buf, n, off); }
int RealFsync(int fd) { return fsync(fd); }
int RealUnlink(const char *path) { return unlink(path); }
const ProxyEraseOps kRealOps = {RealPwrite, RealFsync, RealUnlink};

const ProxyEraseOps &EraseOps() {
  const ProxyEraseOps *o = g_eraseOps.load();
  return o != nullptr ? *o : kRealOps;
}

struct ModeFlags {
  const char *mode;
  int flags;
};
// The complete list of accepted modes, matched by exact text: "ab", for example, is refused. The
// flags follow what fopen does for the same mode, so that the later fdopen fits the descriptor.
const ModeFlags kModes[] = {
    {"r", O_RDONLY},
    {"rb", O_RDONLY},
    {"w", O_WRONLY | O_CREAT | O_TRUNC},
    {"wb", O_WRONLY | O_CREAT | O_TRUNC},
    {"a", O_WRONLY | O_CREAT | O_APPEND},
    {"r+", O_RDWR},
    {"rb+", O_RDWR},
    {"w+", O_RDWR | O_CREAT | O_TRUNC},
    {"wb+", O_RDWR | O_CREAT | O_TRUNC},
    {"a+", O_RDWR | O_CREAT | O_APPEND},
};

bool IsFile(const struct stat &st) { return S_ISREG(st.st_mode); }

// Writes the whole length of fd with block, from offset 0.
int OverwritePass(int fd, const uint8_t *block, uint64_t length) {
  const ProxyEraseOps &ops = EraseOps();
  uint64_t done = 0;
  while (done < length) {
    // The last block is cut to what is left, so the file never grows: 10000 bytes go out as 4096,
    // 4096 and 1808.
    size_t n = length - done < kBlock ? static_cast<size_t>(length - done) : kBlock;
    ssize_t w = ops.pwrite(fd, block, n, static_cast<off_t>(done));
    // A short write counts as a failure and is not continued.
    if (w != static_cast<ssize_t>(n)) return 13;
    done += n;
  }
  // The sync pushes this pass out before the next begins. Without it the passes could merge in the
  // page cache and only the last one be written.
  return ops.fsync(fd) == 0 ? 0 : 13;
}

// Erases every "<base>.kzrtmp.*" beside path: regular files are overwritten
// and removed, anything else (a link) only removed.
int EraseTemporaries(const char *path) {
  std::string dir = ProxyDirName(path), prefix = ProxyBaseName(path) + kTmpMark;
  DIR *d = opendir(dir.c_str());
  // A directory that does not exist holds no temporaries, so that counts as done.
  if (d == nullptr) return errno == ENOENT ? 0 : 11;
  std::vector<std::string> found;
  struct dirent *e;
  // Names are gathered first and removed after closedir, because it is unspecified whether readdir
  // still reports entries that change while the directory is being read.
  while ((e = readdir(d)) != nullptr) {
    if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) found.push_back(e->d_name);
  }
  closedir(d);
  int ret = 0;
  for (const std::string &name : found) {
    std::string p = dir + "/" + name;
    struct stat st;
    // lstat looks at the entry itself, so a link is never followed to its target. An entry that
    // has vanished in the meantime is skipped.
    if (lstat(p.c_str(), &st) != 0) continue;
    int r = IsFile(st) ? SecureEraseFile(p.c_str(), 0) : (unlink(p.c_str()) == 0 ? 0 : 22);
    // The loop goes on after an error, so that one stubborn entry does not keep the others; the
    // last error is the one returned.
    if (r != 0) ret = r;
  }
  return ret;
}

// A dangling link counts as existing, since lstat does not follow it.
bool Exists(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

}  // namespace

extern "C" {

// Returns 1 on success and 0 on failure, the reverse of the functions here that return error
// codes. It does not set record->length; MallocBytes does. The data pointer must be null on entry,
// so records have to be initialised first, and a buffer still in use is never overwritten and
// leaked.
int MemAllocate(ProxyBytes *record, uint32_t size, uint8_t fill) {
  if (record == nullptr || size == 0 || record->data != nullptr) {
    LogMsg(PROXY_LOG_ERROR, "MemAlloc error: invalid param.\n");
    return 0;
  }
  record->data = static_cast<uint8_t *>(malloc(size));
  if (record->data == nullptr) {
    LogMsg(PROXY_LOG_ERROR, "MemAlloc error: failed to allocate memory.\n");
    return 0;
  }
  memset(record->data, fill, size);
  return 1;
}

// Gives a zero-filled buffer and sets the length only once the allocation has worked. A length of
// 0 fails.
int MallocBytes(ProxyBytes *record, uint32_t length) {
  if (record == nullptr) {
    LogMsg(PROXY_LOG_ERROR, "MallocBytes error: invalid param.\n");
    return 0;
  }
  if (!MemAllocate(record, length, 0)) return 0;
  record->length = length;
  return 1;
}

void FreeBytes(ProxyBytes *record) {
  if (record == nullptr) return;
  free(record->data);
  record->data = nullptr;
  record->length = 0;
}

// Clears the bytes before the release, for records with secrets. It clears record->length bytes,
// so lowering the length after the allocation also narrows what is wiped. A second call on the
// same record does nothing.
void SecureFreeBytes(ProxyBytes *record) {
  if (record == nullptr || record->data == nullptr) return;
  OPENSSL_cleanse(record->data, record->length);
  free(record->data);
  record->data = nullptr;
  record->length = 0;
}

void FreePtr(void **pointer) {
  if (pointer == nullptr) return;
  free(*pointer);
  *pointer = nullptr;
}

// Returns 0 for an acceptable path and 1 otherwise. A path of exactly PROXY_PATH_MAX characters
// passes, so a buffer for it needs one more byte for the terminator.
int CheckPathLen(const char *path) {
  if (path == nullptr) {
    LogMsg(PROXY_LOG_ERROR, "Input path is null.");
    return 1;
  }
  size_t len = strlen(path);
  if (len == 0 || len > PROXY_PATH_MAX) {
    LogMsg(PROXY_LOG_ERROR, "Input path length is invalid.");
    return 1;
  }
  return 0;
}

// Examines the path and then each parent, because lstat follows links in all components but the
// last. For "/a/b/c" it looks at "/a/b/c", "/a/b", "/a" and "/". A relative path ends at its first
// component.
int IsPathSymlink(const char *path, uint32_t mode) {
  if (path == nullptr || strlen(path) > PROXY_PATH_MAX) return 1;
  // dirname may change its argument, so the climb works on a private copy.
  std::vector<char> cur(path, path + strlen(path) + 1);
  for (uint32_t level = 0; level < kMaxLevels; level++) {
    struct stat st;
    if (lstat(cur.data(), &st) == 0) {
      // A link is refused in both modes. Only a missing component is treated differently:
      // PROXY_LINK_CREATE passes over it and goes on with the parent.
      if (S_ISLNK(st.st_mode)) {
        LogMsg(PROXY_LOG_ERROR, "\"%s\" is a symbolic link.", ProxyBaseName(cur.data()).c_str());
        return 1;
      }
    } else if (!(mode == PROXY_LINK_CREATE && errno == ENOENT)) {
      return 1;
    }
    if (strcmp(cur.data(), "/") == 0 || strchr(cur.data(), '/') == nullptr) return 0;
    char *parent = dirname(cur.data());
    if (strcmp(parent, ".") == 0) return 0;
    // The result of dirname may point into cur, so it is copied to a second buffer before the two
    // are swapped.
    std::vector<char> next(parent, parent + strlen(parent) + 1);
    cur.swap(next);
  }
  return 0;
}

int IsParentDirValid(const char *path) {
  if (path == nullptr || strlen(path) > PROXY_PATH_MAX) {
    LogMsg(PROXY_LOG_ERROR, "Check input path failed, copy path error.");
    return 0;
  }
  std::string dir = ProxyDirName(path);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    LogMsg(PROXY_LOG_ERROR, "The directory in the path is unreachable.");
    return 0;
  }
  return 1;
}

// Returns 1 when the path may be used: it exists with the wanted type, or it does not exist yet
// but its parent directory does. The second case needs PROXY_LINK_CREATE, as the link check
// refuses missing components under PROXY_LINK_USE.
int IsPathValid(const char *path, uint32_t type, uint32_t linkMode) {
  if (CheckPathLen(path) != 0 || IsPathSymlink(path, linkMode)) return 0;
  struct stat st;
  int r = stat(path, &st);
  if (type == PROXY_PATH_DIR) {
    if (r == 0 && S_ISDIR(st.st_mode)) return 1;
    if (r != 0 && errno == ENOENT && IsParentDirValid(path)) return 1;
    if (r != 0 && errno != ENOENT) {
      LogMsg(PROXY_LOG_ERROR, "Get dir stat failed, errno = %d.", errno);
    } else if (r == 0) {
      LogMsg(PROXY_LOG_ERROR, "Input path is not a dir.");
    }
    LogMsg(PROXY_LOG_ERROR, "Input path's type is invalid, pathType should be a dir.");
    return 0;
  }
  // A trailing slash names a directory, so it is refused even if nothing exists there.
  // CheckPathLen has ruled out the empty string, which keeps the index in range.
  if (path[strlen(path) - 1] == '/' || (r == 0 && !S_ISREG(st.st_mode))) {
    LogMsg(PROXY_LOG_ERROR, "Input path is not a file.");
  } else if (r == 0) {
    return 1;
  } else if (errno == ENOENT) {
    if (IsParentDirValid(path)) return 1;
  } else {
    LogMsg(PROXY_LOG_ERROR, "Get file stat failed, errno = %d.", errno);
  }
  LogMsg(PROXY_LOG_ERROR, "Input path's type is invalid, pathType should be a file.");
  return 0;
}

// Returns 1 and sets *out, or returns 0 and leaves *out alone. The table lookup comes first, so a
// bad mode never touches the file system.
int OpenFileByMode(const char *path, const char *mode, FILE **out) {
  if (path == nullptr || mode == nullptr || out == nullptr) return 0;
  const ModeFlags *m = nullptr;
  for (const ModeFlags &e : kModes) {
    if (strcmp(e.mode, mode) == 0) m = &e;
  }
  if (m == nullptr) {
    // A mode outside the table is refused, never opened with default flags.
    LogMsg(PROXY_LOG_ERROR, "Failed to open file by invalid mode.");
    return 0;
  }
  // All modes with an 'r' need an existing file, so a missing component is an error for them. The
  // "w" and "a" modes may create the file, so it may be missing.
  if (IsPathSymlink(path, strchr(mode, 'r') != nullptr ? PROXY_LINK_USE : PROXY_LINK_CREATE)) {
    LogMsg(PROXY_LOG_ERROR, "Failed to open file by invalid file path.");
    return 0;
  }
  // O_NOFOLLOW makes the kernel refuse a link in the last component at the open itself, whatever
  // changed since the check above. The 0600 permissions apply only to a file created here.
  int fd = open(path, m->flags | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    LogMsg(PROXY_LOG_ERROR, "Failed to open file, errno = %d.", errno);
    return 0;
  }
  FILE *fp = fdopen(fd, mode);
  if (fp == nullptr) {
    LogMsg(PROXY_LOG_ERROR, "Failed to fdopen file, errno = %d.", errno);
    // fdopen takes over the descriptor only when it succeeds, so it is closed by hand here.
    close(fd);
    return 0;
  }
  *out = fp;
  return 1;
}

FILE *FopenWrapper(const char *path, const char *mode) {
  if (CheckPathLen(path) != 0) return nullptr;
  if (mode == nullptr || mode[0] == '\0') {
    LogMsg(PROXY_LOG_ERROR, "Failed to open file by invalid mode.");
    return nullptr;
  }
  FILE *fp = nullptr;
  return OpenFileByMode(path, mode, &fp) ? fp : nullptr;
}

// Like FopenWrapper, but with a status and an output argument. *fp must be null on entry, so an
// open stream is not overwritten and lost. The path is opened as given, without being resolved
// first.
int GetRealPathAndFopen(const char *path, const char *mode, FILE **fp) {
  if (CheckPathLen(path) != 0) return 0;
  if (mode == nullptr || mode[0] == '\0') {
    LogMsg(PROXY_LOG_ERROR, "Failed to open file by invalid mode.");
    return 0;
  }
  if (fp == nullptr || *fp != nullptr) {
    LogMsg(PROXY_LOG_ERROR, "Failed to open file by invalid fp.");
    return 0;
  }
  return OpenFileByMode(path, mode, fp);
}

// Creates or truncates a file for writing. The number put in fdOut belongs to the returned stream:
// fclose closes it, so the caller must not close it as well.
FILE *CreateFile(const char *path, int *fdOut) {
  if (path == nullptr || strlen(path) == 0 || strlen(path) > PROXY_PATH_MAX) {
    LogMsg(PROXY_LOG_ERROR, "File is NULL or length greater than %d", PROXY_PATH_MAX);
    return nullptr;
  }
  std::string dir = ProxyDirName(path);
  // With PROXY_LINK_USE the directory itself has to exist; the allowance of IsPathValid for a
  // missing directory does not take effect here.
  if (!IsPathValid(dir.c_str(), PROXY_PATH_DIR, PROXY_LINK_USE)) {
    LogMsg(PROXY_LOG_ERROR, "The path does not exist or the soft link exists.");
    return nullptr;
  }
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    LogMsg(PROXY_LOG_ERROR, "Open file failed, errno = %d.", errno);
    return nullptr;
  }
  FILE *fp = fdopen(fd, "wb");
  if (fp == nullptr) {
    LogMsg(PROXY_LOG_ERROR, "Fdopen file failed, errno = %d.", errno);
    close(fd);
    return nullptr;
  }
  if (fdOut != nullptr) *fdOut = fd;
  return fp;
}

// The pointer is cleared even if fclose reports an error, because the stream may not be used again
// in either case.
void CloseFile(FILE **fp) {
  if (fp == nullptr || *fp == nullptr) return;
  if (fclose(*fp) != 0) LogMsg(PROXY_LOG_ERROR, "Close file failed, errno = %d.", errno);
  *fp = nullptr;
}

// Works through a descriptor, so that a link at the path is refused and not followed. Returns 11
// if the file cannot be opened, which needs read permission, and 20 if the change fails.
int ChmodFile(const char *path, mode_t mode) {
  if (path == nullptr) return 11;
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 11;
  int r = fchmod(fd, mode) == 0 ? 0 : 20;
  close(fd);
  return r;
}

// Accepts sizes from 1 to max inclusive. Returns 15 if the file cannot be examined and 111 for a
// size out of range.
int CheckFileSize(const char *path, uint64_t max) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) {
    LogMsg(PROXY_LOG_ERROR, "Failed to stat file, errno = %d", errno);
    return 15;
  }
  if (st.st_size == 0 || static_cast<uint64_t>(st.st_size) > max) {
    LogMsg(PROXY_LOG_ERROR, "File size is invalid.");
    return 111;
  }
  return 0;
}

int CopyFile(const char *src, const char *dst, mode_t mode, uint64_t max) {
  struct stat st;
  if (src == nullptr || dst == nullptr || stat(src, &st) != 0) {
    LogMsg(PROXY_LOG_ERROR, "Failed to get file information, error: %d.", errno);
    return 15;
  }
  if (st.st_size == 0 || static_cast<uint64_t>(st.st_size) > max) {
    LogMsg(PROXY_LOG_ERROR, "Src file size is invalid.");
    return 111;
  }
  // An existing target may be read-only, for instance from an earlier copy with such a mode, and
  // then could not be opened for writing. It gets 0600 first.
  if (Exists(dst) && ChmodFile(dst, S_IRUSR | S_IWUSR) != 0) {
    LogMsg(PROXY_LOG_ERROR, "Failed to chmod file which exists.");
    return 20;
  }
  FILE *in = FopenWrapper(src, "rb");
  if (in == nullptr) {
    LogMsg(PROXY_LOG_ERROR, "Src path is empty.");
    return 11;
  }
  int dfd = -1;
  FILE *out = CreateFile(dst, &dfd);
  if (out == nullptr) {
    fclose(in);
    return 11;
  }
  uint8_t buf[kCopyChunk];
  uint64_t total = 0;
  int ret = 0;
  for (;;) {
    size_t n = fread(buf, 1, sizeof(buf), in);
    if (n == 0) {
      if (ferror(in)) {
        LogMsg(PROXY_LOG_ERROR, "Failed to read file, errno = %d", errno);
        ret = 13;
      }
      break;
    }
    total += n;
    // The size taken at the start is the limit. If a 1500-byte source grows to 2048, the second
    // chunk brings the total to 2048 and the copy stops with 13 before writing it.
    if (total > static_cast<uint64_t>(st.st_size)) {
      LogMsg(PROXY_LOG_ERROR, "Expected to copy %zu bytes, but actually read %zu bytes.",
             static_cast<size_t>(st.st_size), static_cast<size_t>(total));
      ret = 13;
      break;
    }
    if (fwrite(buf, 1, n, out) != n) {
      LogMsg(PROXY_LOG_ERROR, "Fwrite to file failed, error = %d.", errno);
      ret = 13;
      break;
    }
  }
  if (ret != 0) {
    LogMsg(PROXY_LOG_ERROR, "Copy file failed");
  } else if (fflush(out) != 0 || fchmod(dfd, mode) != 0) {
    LogMsg(PROXY_LOG_WARN, "Fchmod dstFile file failed, errno = %d", errno);
    ret = 20;
  }
  fclose(in);
  fclose(out);
  return ret;
}

}  // extern "C"

namespace {

// Opens a file to be erased: a regular file, not through a link. 0, or the
// erase's code.
int OpenForErase(const char *path, int *fd, uint64_t *length) {
  if (path == nullptr || CheckPathLen(path) != 0) return 111;
  *fd = open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (*fd < 0) return 11;
  struct stat st;
  // The type and size are read from the open descriptor and not from the path, so they describe
  // the very file that will be overwritten.
  if (fstat(*fd, &st) != 0 || !IsFile(st) || st.st_size < 0) {
    close(*fd);
    *fd = -1;
    return 14;
  }
  *length = static_cast<uint64_t>(st.st_size);
  return 0;
}

// The seven passes over an open file (zeros, ones, then fresh random bytes),
// each synced. The descriptor stays open.
int OverwriteOpenFile(int fd, uint64_t length) {
  uint8_t *block = static_cast<uint8_t *>(malloc(kBlock));
  if (block == nullptr) return 71;
  int ret = 0;
  // Passes 2 to 6 each draw a new random block, which OverwritePass repeats over the whole file.
  // The first failure ends the loop.
  for (uint32_t pass = 0; pass < PROXY_ERASE_PASSES && ret == 0; pass++) {
    if (pass == 0) {
      memset(block, 0, kBlock);
    } else if (pass == 1) {
      memset(block, 0xFF, kBlock);
    } else if (GetRandomNum(block, kBlock) != 0) {
      ret = 93;
      break;
    }
    ret = OverwritePass(fd, block, length);
  }
  OPENSSL_cleanse(block, kBlock);
  free(block);
  return ret;
}

}  // namespace

extern "C" {

int SecureEraseFile(const char *path, uint64_t limit) {
  (void)limit;
  int fd = -1;
  uint64_t length = 0;
  int ret = OpenForErase(path, &fd, &length);
  if (ret != 0) return ret;
  ret = OverwriteOpenFile(fd, length);
  close(fd);
  // The name goes only after all passes have succeeded. After a failed overwrite the file stays in
  // place, so the erase can be called again.
  if (ret == 0 && EraseOps().unlink(path) != 0) ret = 22;
  return ret;
}

// Both copies go as a set: each is opened, then both names are removed,
// then each is overwritten through its descriptor. A process killed part
// way leaves both copies whole, one whole copy, or neither by name — never
// a name over half-overwritten bytes, which the next start could not read
// and would refuse for good.
int SecureEraseKsfFile(const char *mainPath, const char *backupPath) {
  const char *paths[2] = {mainPath, backupPath};
  int fds[2] = {-1, -1};
  uint64_t lens[2] = {0, 0};
  int ret = 0;
  for (int i = 0; i < 2 && ret == 0; i++) {
    // A copy that is null or missing keeps its descriptor at -1 and is skipped later. Both opens
    // come before any change, so a copy that cannot be opened leaves both files untouched.
    if (paths[i] != nullptr && Exists(paths[i])) ret = OpenForErase(paths[i], &fds[i], &lens[i]);
  }
  for (int i = 0; i < 2 && ret == 0; i++) {
    // The open descriptor keeps the data reachable after the name is gone, which is what lets the
    // overwrite follow the removal.
    if (fds[i] >= 0 && EraseOps().unlink(paths[i]) != 0) ret = 22;
  }
  for (int i = 0; i < 2; i++) {
    if (fds[i] < 0) continue;
    // Once an error is recorded nothing more is overwritten, but the remaining descriptor is still
    // closed.
    int r = ret == 0 ? OverwriteOpenFile(fds[i], lens[i]) : 0;
    if (ret == 0) ret = r;
    close(fds[i]);
  }
  for (int i = 0; i < 2 && ret == 0; i++) {
    if (paths[i] != nullptr) ret = EraseTemporaries(paths[i]);
  }
  if (ret != 0) {
    LogMsg(PROXY_LOG_ERROR, "Secure erase main ksf failed, ret = %d.", ret);
    // All causes become 951 for the caller; the detailed code is found only in the log.
    return 951;
  }
  return 0;
}

void ProxySetEraseOps(const ProxyEraseOps *ops) { g_eraseOps.store(ops); }

}  // extern "C"
