// The proxy's log files (see proxy_log.h).
#include "proxy_log.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <pthread.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kzr_ctx.h"
#include "proxy_conf.h"
#include "proxy_paths.h"

namespace {

const char *const kModuleNames[] = {"PLOVENT", "quenmar", "DRAVOLT"};
const char *const kLevelNames[] = {"CRITICAL", "ERROR", "WARN", "INFO", "DEBUG"};
constexpr uint32_t kPathBuf = PROXY_PATH_MAX + 1;
constexpr uint32_t kGatherMax = 21;
constexpr uint32_t kFieldMax = 63;

char g_logPath[3][kPathBuf];
char g_opLogId[PROXY_OP_ID_LEN];
pthread_mutex_t g_logMutex = PTHREAD_MUTEX_INITIALIZER;

void DefaultLog(const char *module, int level, const char *id, const char *format, va_list args) {
  char buf[PROXY_LOG_LINE_MAX];
  int n = snprintf(buf, sizeof(buf), "[%s] [%s] %s[", module, kLevelNames[level], id);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(buf)) return;
  int m = vsnprintf(buf + n, sizeof(buf) - n, format, args);
  if (m < 0 || static_cast<size_t>(m) >= sizeof(buf) - n) return;
  size_t len = static_cast<size_t>(n + m);
  if (len > 0 && buf[len - 1] == '\n') buf[--len] = '\0';
  if (len + 2 > sizeof(buf)) return;
  buf[len++] = ']';
  buf[len] = '\0';
  puts(buf);
}

void DefaultLogMsg(const char *module, int level, const char *format, va_list args) {
  DefaultLog(module, level, "", format, args);
}
void DefaultOpLogMsg(const char *module, int level, const char *format, va_list args) {
  DefaultLog(module, level, GetOpLogId(), format, args);
}

const char *ModuleName() {
  int32_t t = g_logWrapper.logType;
  return t >= 0 && t <= 2 ? kModuleNames[t] : kModuleNames[0];
}

bool CheckLogPathLength(const char *path) {
  if (path == nullptr) {
    printf("Input path is null.\n");
    return false;
  }
  size_t len = strlen(path);
  if (len == 0 || len > PROXY_PATH_MAX) {
    printf("Input path length is invalid.\n");
    return false;
  }
  return true;
}

bool CheckLogPathNotLink(const char *path, uint32_t mode) {
  struct stat st;
  if (lstat(path, &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      printf("\"%s\" is a symbolic link.\n", ProxyBaseName(path).c_str());
      return false;
    }
    return true;
  }
  if (errno == ENOENT && mode == 2) return true;
  printf("Get path link stat failed, errno = %d.\n", errno);
  return false;
}

bool LogDirIsReachable(const char *path) {
  char copy[kPathBuf];
  if (strlen(path) >= sizeof(copy)) {
    printf("Check input path failed, copy path error.\n");
    return false;
  }
  strcpy(copy, path);
  struct stat st;
  if (stat(dirname(copy), &st) != 0 || !S_ISDIR(st.st_mode)) {
    printf("The directory in the path is unreachable.\n");
    return false;
  }
  return true;
}

void FileTypeInvalid(bool notFile) {
  if (notFile) printf("Input path is not a file.\n");
  printf("Input path's type is invalid, pathType should be a file.\n");
}

// A whole-file write lock on the stream's descriptor (blocking).
bool LockLogFile(FILE *fp, short type) {
  struct flock lk = {};
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 0;
  int r;
  while ((r = fcntl(fileno(fp), F_SETLKW, &lk)) != 0 && errno == EINTR) {
  }
  return r == 0;
}

// True when the stream's file is still the one the path names: another
// process may have rotated it while this one waited for the lock.
bool StillNamed(FILE *fp, const char *path) {
  struct stat a, b;
  return fstat(fileno(fp), &a) == 0 && stat(path, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// Opens and locks the file the path names now; null on failure (reported).
FILE *OpenLockedLog(const char *path) {
  for (int attempt = 0; attempt < 64; attempt++) {
    FILE *fp = CreateLogFile(path);
    if (fp == nullptr) return nullptr;
    if (!LockLogFile(fp, F_WRLCK)) {
      printf("Failed to get log file lock.\n");
      fclose(fp);
      return nullptr;
    }
    if (StillNamed(fp, path)) return fp;
    LockLogFile(fp, F_UNLCK);
    fclose(fp);
  }
  printf("Failed to get log file lock.\n");
  return nullptr;
}

bool LocalNow(struct tm *out) {
  time_t now = time(nullptr);
  if (now == static_cast<time_t>(-1)) {
    printf("Failed to get the time.\n");
    return false;
  }
  if (localtime_r(&now, out) == nullptr) {
    printf("Failed to localtime_r.\n");
    return false;
  }
  return true;
}

bool DeleteExpiredLogs(DIR *dir, const char *logPath) {
  std::string base = ProxyBaseName(logPath);
  std::string dirPart = ProxyDirName(logPath);
  if (base.size() < 4) {
    printf("Failed to basename.\n");
    return false;
  }
  std::string stem = base.substr(0, base.size() - 4);
  std::vector<std::string> names;
  struct dirent *e;
  while (names.size() < kGatherMax && (e = readdir(dir)) != nullptr) {
    std::string n = e->d_name;
    if (n == "." || n == ".." || n == base || n.size() < 4 ||
        n.compare(n.size() - 4, 4, ".log") != 0 || n.compare(0, stem.size(), stem) != 0) {
      continue;
    }
    names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  if (names.size() <= g_maxLogFileNum) return true;
  size_t drop = names.size() - g_maxLogFileNum;
  for (size_t i = 0; i < drop; i++) {
    std::string p = dirPart + "/" + names[i];
    if (remove(p.c_str()) != 0) {
      printf("Failed to remove logfile, errno = %d.\n", errno);
      printf("Failed to remove log file.\n");
      return false;
    }
  }
  return true;
}

// Renames the locked file to a time-stamped read-only name and opens and
// locks a fresh file at the path. Two rotations in one second get distinct
// names ("_001" and onward sort after the plain name), so no rotated file
// is replaced.
bool RotateLogFile(FILE **fp, const char *path) {
  struct tm t;
  if (!LocalNow(&t)) return false;
  size_t len = strlen(path);
  if (len < 4) {
    printf("Failed to copy.\n");
    return false;
  }
  char stamp[64];
  snprintf(stamp, sizeof(stamp), ".%04u-%02u-%02u-%02u-%02u-%02u",
           static_cast<unsigned>(t.tm_year + 1900), static_cast<unsigned>(t.tm_mon + 1),
           static_cast<unsigned>(t.tm_mday), static_cast<unsigned>(t.tm_hour),
           static_cast<unsigned>(t.tm_min), static_cast<unsigned>(t.tm_sec));
  std::string stem = std::string(path, len - 4) + stamp;
  bool renamed = false;
  for (unsigned k = 0; k < 1000 && !renamed; k++) {
    char suffix[16] = "";
    if (k > 0) snprintf(suffix, sizeof(suffix), "_%03u", k);
    std::string target = stem + suffix + ".log";
    if (target.size() > PROXY_PATH_MAX) {
      printf("Failed to sprintf.\n");
      return false;
    }
    if (renameat2(AT_FDCWD, path, AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      renamed = true;
    } else if (errno != EEXIST) {
      printf("Failed to rename.\n");
      return false;
    }
  }
  if (!renamed) {
    printf("Failed to rename.\n");
    return false;
  }
  if (fchmod(fileno(*fp), S_IRUSR) != 0) {
    printf("Failed to modify the file permission. errno = %d\n", errno);
  }
  LockLogFile(*fp, F_UNLCK);
  fclose(*fp);
  *fp = OpenLockedLog(path);
  if (*fp == nullptr) {
    printf("Create new log file failed.\n");
    return false;
  }
  return true;
}

void WriteLogWithRotation(FILE **fp, const char *path, const char *line, size_t len) {
  if (fseek(*fp, 0, SEEK_END) != 0) return;
  long size = ftell(*fp);
  if (size < 0) return;
  if (static_cast<uint64_t>(size) + len > g_maxLogSize) {
    if (!RotateLogFile(fp, path)) {
      printf("Failed to change log name.\n");
      return;
    }
    std::string dirPart = ProxyDirName(path);
    char real[kPathBuf];
    DIR *dir = realpath(dirPart.c_str(), real) == nullptr ? nullptr : opendir(real);
    if (dir == nullptr) {
      printf("Failed to opendir.\n");
      printf("Failed to check expired Log.\n");
      return;
    }
    bool ok = DeleteExpiredLogs(dir, path);
    closedir(dir);
    if (!ok) {
      printf("Failed to delete expired log.\n");
      return;
    }
  }
  fwrite(line, 1, len, *fp);
  fflush(*fp);
}

// Formats one line into buf; its length.
size_t FormatLine(char *buf, uint32_t kind, const char *module, int level, const char *format,
                  va_list args) {
  static const char *const tags[] = {"[CRITICAL]", "[ERROR]", "[WARN]", "[INFO]", "[DEBUG]"};
  struct tm t;
  time_t now = time(nullptr);
  if (localtime_r(&now, &t) == nullptr) {
    strcpy(buf, "[LOG] Failed to localtime_r.");
    return strlen(buf);
  }
  char stamp[32];
  if (snprintf(stamp, sizeof(stamp), "%04u-%02u-%02u-%02u:%02u:%02u",
               static_cast<unsigned>(t.tm_year + 1900), static_cast<unsigned>(t.tm_mon + 1),
               static_cast<unsigned>(t.tm_mday), static_cast<unsigned>(t.tm_hour),
               static_cast<unsigned>(t.tm_min), static_cast<unsigned>(t.tm_sec)) >= 20) {
    strcpy(buf, "[LOG] Failed to add time.");
    return strlen(buf);
  }
  int n = snprintf(buf, PROXY_LOG_LINE_MAX, "[%s] %s %s[%s] [", stamp, tags[level],
                   kind == 2 ? GetOpLogId() : "", module);
  if (n < 0 || static_cast<size_t>(n) >= PROXY_LOG_LINE_MAX) {
    strcpy(buf, "[LOG] Failed to sprintf_s.\n");
    return strlen(buf);
  }
  int m = vsnprintf(buf + n, PROXY_LOG_LINE_MAX - n, format, args);
  if (m < 0 || static_cast<size_t>(m) >= PROXY_LOG_LINE_MAX - n) {
    strcpy(buf, "[LOG] Failed to vsprintf_s.\n");
    return strlen(buf);
  }
  size_t len = static_cast<size_t>(n + m);
  while (len > static_cast<size_t>(n) && buf[len - 1] == '\n') len--;
  if (len + 3 > PROXY_LOG_LINE_MAX) {
    strcpy(buf, "[LOG] Failed to add String: ']'.\n");
    return strlen(buf);
  }
  buf[len++] = ']';
  buf[len++] = '\n';
  buf[len] = '\0';
  return len;
}

void PloventWriteFileLog(uint32_t kind, const char *module, int level, const char *format,
                         va_list args) {
  if (pthread_mutex_lock(&g_logMutex) != 0) return;
  const char *path = g_logPath[kind];
  FILE *fp = OpenLockedLog(path);
  if (fp != nullptr) {
    char line[PROXY_LOG_LINE_MAX];
    size_t len = FormatLine(line, kind, module, level, format, args);
    WriteLogWithRotation(&fp, path, line, len);
    if (fp != nullptr) {
      if (!LockLogFile(fp, F_UNLCK)) printf("Failed to put log file lock.\n");
      fclose(fp);
    }
  }
  pthread_mutex_unlock(&g_logMutex);
}

void PloventRunFileLog(const char *module, int level, const char *format, va_list args) {
  PloventWriteFileLog(0, module, level, format, args);
}
void PloventSecFileLog(const char *module, int level, const char *format, va_list args) {
  PloventWriteFileLog(1, module, level, format, args);
}
void PloventOpFileLog(const char *module, int level, const char *format, va_list args) {
  PloventWriteFileLog(2, module, level, format, args);
}

bool PloventPathCheck(const char *path) {
  for (const char *p = path; *p != '\0'; p++) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.' || c == '/';
    if (!ok) return false;
  }
  return true;
}

uint32_t CheckLogFileAccess(const char *path) {
  if (IsLogPathValid(path, 2) == 0) return 401;
  std::string dir = ProxyDirName(path);
  if (access(dir.c_str(), R_OK | W_OK | X_OK) != 0) {
    printf("The permission on the log directory is insufficient. errno = %d\n", errno);
    return 407;
  }
  if (CheckLogLegality(path, PROXY_PATH_MAX) == -1) {
    printf("Check Legality failed.\n");
    return 408;
  }
  return 0;
}

uint32_t PloventGetRealPath(const char *path, char *out) {
  size_t len = strlen(path);
  if (len == 0 || len >= kPathBuf) return 1;
  char real[PATH_MAX];
  std::string dir = ProxyDirName(path), base = ProxyBaseName(path);
  if (realpath(dir.c_str(), real) == nullptr) return 1;
  int n = snprintf(out, kPathBuf, "%s/%s", real, base.c_str());
  if (n < 0 || static_cast<size_t>(n) > PROXY_PATH_MAX) {
    out[0] = '\0';
    return 1;
  }
  return 0;
}

uint32_t PloventInitLog(const char *typeName, const char *const paths[3]) {
  static const char *const names[] = {"Run", "Security", "Operation"};
  if (typeName == nullptr) {
    printf("Log type is null.\n");
    return 111;
  }
  for (uint32_t i = 0; i < 3; i++) {
    if (paths[i] == nullptr) {
      printf("[%s] log file path is invalid.\n", typeName);
      return 401;
    }
  }
  char resolved[3][kPathBuf];
  for (uint32_t i = 0; i < 3; i++) {
    uint32_t r = PloventPathCheck(paths[i]) ? 0u : 1u;
    if (r == 0) r = CheckLogFileAccess(paths[i]);
    if (r == 0) r = PloventGetRealPath(paths[i], resolved[i]);
    if (r != 0) {
      printf("[%s] %s logPath is invalid.\n", typeName, names[i]);
      return r;
    }
  }
  memcpy(g_logPath, resolved, sizeof(g_logPath));
  return 0;
}

uint32_t BuildLogFilePaths(const char *typeName, const char *const dirs[3],
                           const char *const files[3], char out[3][PROXY_PATH_MAX]) {
  static const char *const names[] = {"Run", "Security", "Operation"};
  for (uint32_t i = 0; i < 3; i++) {
    uint32_t r = 0;
    if (strlen(dirs[i]) > PROXY_LOG_DIR_MAX) {
      printf("Init log: failed to init, log path too long.\n");
      r = 111;
    } else {
      int n = snprintf(out[i], PROXY_PATH_MAX, "%s/%s", dirs[i], files[i]);
      if (n < 0 || static_cast<size_t>(n) >= PROXY_PATH_MAX) {
        printf("Init log: sprintf fail.\n");
        r = 74;
      }
    }
    if (r != 0) {
      printf("Init log: [%s] set %s log name fail. ret = %d\n", typeName, names[i],
             static_cast<int>(r));
      return r;
    }
  }
  return 0;
}

void InstallFileLogs() {
  g_logWrapper.run = PloventRunFileLog;
  g_logWrapper.security = PloventSecFileLog;
  g_logWrapper.operation = PloventOpFileLog;
}

uint32_t InitProxyFlavour(const char *path) {
  static const char *const files[] = {"dravolt_run.log", "dravolt_security.log",
                                      "dravolt_operation.log"};
  if (path == nullptr) {
    printf("Init log: [Dravolt] log dir is null.\n");
    return 405;
  }
  const char *dirs[3] = {path, path, path};
  char built[3][PROXY_PATH_MAX];
  uint32_t r = BuildLogFilePaths("DRAVOLT_LOG", dirs, files, built);
  if (r != 0) return r;
  const char *paths[3] = {built[0], built[1], built[2]};
  r = PloventInitLog("DRAVOLT_LOG", paths);
  if (r != 0) {
    printf("Init log: [Dravolt] init log fail, ret = %d\n", static_cast<int>(r));
    return r;
  }
  InstallFileLogs();
  return 0;
}

uint32_t HomeLogDir(char *out) {
  const char *home = secure_getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    printf("Failed to get home path.\n");
    return 409;
  }
  int n = snprintf(out, kPathBuf, "%s/.quenmar_log", home);
  if (n < 0 || static_cast<size_t>(n) >= kPathBuf) {
    printf("Init log: sprintf_s fail.\n");
    return 409;
  }
  if (strlen(out) > PROXY_LOG_DIR_MAX) {
    printf("Init log: failed to init, log path too long.\n");
    return 409;
  }
  if (access(out, R_OK | W_OK) != 0) {
    if (errno == ENOENT) {
      if (mkdir(out, 0700) != 0) {
        printf("Failed to create log dir, errno = %d.\n", errno);
        return 409;
      }
    } else {
      printf("No permission to perform operations on the home directory, errno = %d.\n", errno);
      return 409;
    }
  }
  return 0;
}

uint32_t InitAgentFlavour(const char *confPath) {
  static const char *const keys[] = {"RunLogPath", "SecLogPath", "OpLogPath"};
  static const char *const files[] = {"quenmar_run.log", "quenmar_security.log",
                                      "quenmar_operation.log"};
  std::vector<char> store(3 * kPathBuf, 0);
  char *dirs[3] = {store.data(), store.data() + kPathBuf, store.data() + 2 * kPathBuf};
  if (confPath != nullptr) {
    FILE *fp = LogFopenWrapper(confPath, "r");
    if (fp == nullptr) {
      printf("Failed to open conf file when parse conf params.\n");
    } else {
      struct stat st;
      if (fstat(fileno(fp), &st) != 0) {
        printf("Failed to stat file, errno = %d.\n", errno);
      } else if (st.st_size == 0 || st.st_size > 0x100000) {
        printf("The length of conf file is 0 or exceeds the maximum value.\n");
      } else {
        if (ConfGetLogSizeInfo(fp, "QUENMAR_LOG", "MaxLogSize") != 0) {
          printf("[%s] LogSize will use default parameter.\n", "QUENMAR_LOG");
        }
        if (ConfGetLogNumInfo(fp, "QUENMAR_LOG", "MaxLogFileNum") != 0) {
          printf("[%s] LogNum will use default parameter.\n", "QUENMAR_LOG");
        }
        for (int i = 0; i < 3; i++) {
          if (GetLogPathFromConfFile(fp, "QUENMAR_LOG", keys[i], dirs[i], kPathBuf) != 0) {
            dirs[i][0] = '\0';
          }
        }
      }
      fclose(fp);
    }
  }
  for (int i = 0; i < 3; i++) {
    if (dirs[i][0] == '\0') {
      uint32_t r = HomeLogDir(dirs[i]);
      if (r != 0) return r;
    }
  }
  const char *cdirs[3] = {dirs[0], dirs[1], dirs[2]};
  char built[3][PROXY_PATH_MAX];
  uint32_t r = BuildLogFilePaths("QUENMAR_LOG", cdirs, files, built);
  if (r == 0) {
    const char *paths[3] = {built[0], built[1], built[2]};
    r = PloventInitLog("QUENMAR_LOG", paths);
  }
  if (r != 0) {
    printf("[%s] Init log fail, ret = %d\n", "QUENMAR_LOG", static_cast<int>(r));
    return r;
  }
  InstallFileLogs();
  return 0;
}

void Dispatch(ProxyLogCallback cb, int32_t level, const char *format, va_list args) {
  if (level < PROXY_LOG_CRITICAL || level > PROXY_LOG_DEBUG || level > g_logWrapper.level ||
      cb == nullptr) {
    return;
  }
  cb(ModuleName(), level, format, args);
}

void CopyField(char *out, const char *in) {
  size_t n = strnlen(in, kFieldMax);
  memcpy(out, in, n);
  out[n] = '\0';
}

}  // namespace

LogWrapper g_logWrapper = {3, 0, DefaultLogMsg, DefaultLogMsg, DefaultOpLogMsg};
uint32_t g_maxLogSize = 0xA00000;
uint32_t g_maxLogFileNum = 10;

extern "C" {

uint32_t InitLog(int32_t logType, int32_t logLevel, const char *path) {
  if (logType > 2 || logLevel > 4) return 0xFFFFFFFFu;
  InitOpLogId();
  g_logWrapper.level = logLevel;
  g_logWrapper.logType = logType;
  if (logType == 2) return InitProxyFlavour(path);
  if (logType == 1) return InitAgentFlavour(path);
  printf("Init log failed: unsupported log type.\n");
  return 0xFFFFFFFFu;
}

uint32_t InitProxyLog(void) {
  char dir[kPathBuf];
  if (ProxyFixedPath(PROXY_LOG_DIR, dir, sizeof(dir)) != 0) return 111;
  return InitLog(2, PROXY_LOG_INFO, dir);
}

void LogMsg(int32_t level, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  Dispatch(g_logWrapper.run, level, format, ap);
  va_end(ap);
}

void SecLogMsg(int32_t level, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  Dispatch(g_logWrapper.security, level, format, ap);
  va_end(ap);
}

void OpLogMsg(int32_t level, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  Dispatch(g_logWrapper.operation, level, format, ap);
  va_end(ap);
}

void RecordLogString(uint32_t level, const char *text) {
  if (text == nullptr || level > PROXY_LOG_DEBUG) return;
  LogMsg(static_cast<int32_t>(level), "%s", text);
}

void KzrLogFunc(int level, const char *, const char *, int, const char *text) {
  if (text == nullptr) return;
  if (level == 1) {
    LogMsg(PROXY_LOG_WARN, "%s", text);
  } else if (level == 2) {
    LogMsg(PROXY_LOG_ERROR, "%s", text);
  }
}

void CacAdaptWriteLog(int level, const char *tag, const char *file, int line, const char *text) {
  VbrnWriteLog(GetKzrCtx(), level, tag, file, line, text);
}

const char *GetOpLogId(void) {
  if (g_opLogId[0] == '\0') InitOpLogId();
  return g_opLogId;
}

void InitOpLogId(void) {
  if (g_opLogId[0] != '\0') return;
  char user[kFieldMax + 1] = "UnKnown", host[kFieldMax + 1] = "UnKnown",
       tty[kFieldMax + 1] = "UnKnown";
  int uid = 0;
  struct passwd pw, *found = nullptr;
  std::vector<char> pwbuf(16384);
  if (getpwuid_r(getuid(), &pw, pwbuf.data(), pwbuf.size(), &found) == 0 && found != nullptr) {
    if (found->pw_name != nullptr) {
      CopyField(user, found->pw_name);
    } else {
      printf("Warn: Failed to set user name.\n");
    }
    uid = static_cast<int>(found->pw_uid);
  }
  char term[256];
  if (ttyname_r(STDIN_FILENO, term, sizeof(term)) == 0) {
    CopyField(tty, term);
    const char *line = strlen(term) > 5 ? term + 5 : "";
    setutent();
    struct utmp *u;
    for (int i = 0; i < 1024 && (u = getutent()) != nullptr; i++) {
      if (u->ut_type != USER_PROCESS) continue;
      size_t ll = strnlen(u->ut_line, sizeof(u->ut_line));
      size_t hl = strnlen(u->ut_host, sizeof(u->ut_host));
      if (ll < 1 || ll > 31 || hl < 1 || hl > kFieldMax) continue;
      if (strncmp(u->ut_line, line, ll) != 0) continue;
      snprintf(host, sizeof(host), "%.*s", static_cast<int>(hl), u->ut_host);
      break;
    }
    endutent();
  }
  int n = snprintf(g_opLogId, sizeof(g_opLogId), "[%s(%d)@%s@%s] ", user, uid, host, tty);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(g_opLogId)) {
    printf("Warn: Failed to format operation log id.\n");
    snprintf(g_opLogId, sizeof(g_opLogId), "[UnKnown(UnKnown)@UnKnown@UnKnown] ");
  }
}

int IsLogPathValid(const char *path, uint32_t mode) {
  if (!CheckLogPathLength(path) || !CheckLogPathNotLink(path, mode)) return 0;
  if (path[strlen(path) - 1] == '/') {
    FileTypeInvalid(true);
    return 0;
  }
  struct stat st;
  if (stat(path, &st) == 0) {
    if (S_ISREG(st.st_mode)) return 1;
    FileTypeInvalid(true);
    return 0;
  }
  if (errno == ENOENT && mode == 2) {
    if (LogDirIsReachable(path)) return 1;
    FileTypeInvalid(false);
    return 0;
  }
  printf("Get file stat failed, errno = %d.\n", errno);
  FileTypeInvalid(false);
  return 0;
}

FILE *CreateLogFile(const char *path) {
  if (IsLogPathValid(path, 2) == 0) {
    printf("The path does not exist or the soft link exists.\n");
    return nullptr;
  }
  int fd = open(path, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    printf("Open file failed, errno = %d.\n", errno);
    return nullptr;
  }
  FILE *fp = fdopen(fd, "a+");
  if (fp == nullptr) {
    printf("Fdopen file failed, errno = %d.\n", errno);
    close(fd);
  }
  return fp;
}

FILE *LogFopenWrapper(const char *path, const char *mode) {
  if (!CheckLogPathLength(path)) return nullptr;
  if (mode == nullptr || mode[0] == '\0') {
    printf("Failed to open file by invalid mode.\n");
    return nullptr;
  }
  if (!CheckLogPathNotLink(path, 1)) {
    printf("Failed to open file by invalid file path.\n");
    return nullptr;
  }
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    printf("Failed to open file, errno = %d.\n", errno);
    return nullptr;
  }
  FILE *fp = fdopen(fd, mode);
  if (fp == nullptr) {
    printf("Failed to fdopen file, errno = %d.\n", errno);
    close(fd);
  }
  return fp;
}

void CloseLogFile(FILE **slot) {
  if (slot == nullptr || *slot == nullptr) return;
  fclose(*slot);
  *slot = nullptr;
}

int CheckLogLegality(const char *path, uint32_t length) {
  if (path == nullptr) return -1;
  std::string copy(path, strnlen(path, std::min<uint32_t>(length, PROXY_PATH_MAX)));
  struct stat st;
  if (stat(copy.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    printf("failed to get file information!\n");
    return -1;
  }
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    printf("Please check the folder owner!\n");
    return -1;
  }
  return 1;
}

const char *ProxyLogPath(uint32_t kind) { return kind < 3 ? g_logPath[kind] : ""; }

void ProxyLogReset(void) {
  pthread_mutex_lock(&g_logMutex);
  g_logWrapper = {3, 0, DefaultLogMsg, DefaultLogMsg, DefaultOpLogMsg};
  g_maxLogSize = 0xA00000;
  g_maxLogFileNum = 10;
  memset(g_logPath, 0, sizeof(g_logPath));
  memset(g_opLogId, 0, sizeof(g_opLogId));
  pthread_mutex_unlock(&g_logMutex);
}

}  // extern "C"
