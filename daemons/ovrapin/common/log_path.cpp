// Log root and workspace paths, the own log shared by the log programs,
// process helpers and the signal word.
#include "log_common.h"

#include "drassil/iam.h"
#include "helvast.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

namespace {

char g_logRoot[kLogRootMax];
char g_workSpace[kSelfLogPathMax];
char g_selfLogDir[kSelfLogPathMax];
char g_selfLog[kSelfLogPathMax];
char g_selfLogOld[kSelfLogPathMax];
char g_selfLogLock[kSelfLogPathMax];
bool g_pathsReady = false;
std::atomic<int> g_signal{0};
// Written once by every stop signal: the receive loop waits on its read end
// beside the log sockets, so a signal delivered to any of the process's
// threads, or one that comes just before the loop's wait, still ends it.
int g_signalPipe[2] = {-1, -1};

void WakeSignalWaiters()
{
    if (g_signalPipe[1] >= 0) {
        int saved = errno;
        char one = 1;
        ssize_t n = write(g_signalPipe[1], &one, 1);
        (void)n;  // a full pipe already wakes its reader
        errno = saved;
    }
}

// Paths of the own log before initialisation: the fixed defaults below the
// file-system root.
const char *DefaultSelfPath(char *slot, const char *name)
{
    char fixed[kSelfLogPathMax];
    std::snprintf(fixed, sizeof(fixed), "%s/ovrapin/%s", kDefaultLogRoot, name);
    LogFsPath(fixed, slot, kSelfLogPathMax);
    return slot;
}

const char *WorkSpace()
{
    if (g_workSpace[0] == '\0') {
        LogFsPath(kWorkSpaceFixed, g_workSpace, sizeof(g_workSpace));
    }
    return g_workSpace;
}

// Rotations tried for one line on one full file (with the lock held, or with
// a lock file that cannot be opened) before the line is dropped.
constexpr int kRotateAttempts = 50;
// How long a line waits for a peer that holds the rotation lock while the
// own log stays the same full file. The holder only renames one file, but a
// loaded machine can deschedule it for a long while in between; a peer that
// keeps the lock longer than this is stopped or hung, and the line is
// dropped rather than block the caller for good.
constexpr long kLockWaitMs = 10000;

enum class RotateResult { kHeld, kBusy, kNoLock };

long MonotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Rotates the own log while holding the lock file; kBusy when another
// program holds it (that program rotates). The lock file stays: removed, a
// program that had just opened it would lock the unlinked inode while the
// next one creates and locks a new file, and both would rotate. The size
// test, the rename and the mode change act on one opened file and names in
// one opened directory, so what is renamed is what was measured.
RotateResult RotateSelfLog(const char *path, const char *old, const char *lock, size_t lineLen)
{
    int lfd = open(lock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (lfd < 0) {
        return RotateResult::kNoLock;
    }
    if (flock(lfd, LOCK_EX | LOCK_NB) != 0) {
        bool busy = errno == EWOULDBLOCK;
        close(lfd);
        return busy ? RotateResult::kBusy : RotateResult::kNoLock;
    }
    const char *base = std::strrchr(path, '/');
    const char *oldBase = std::strrchr(old, '/');
    char dir[kSelfLogPathMax];
    if (base != nullptr && oldBase != nullptr && static_cast<size_t>(base - path) < sizeof(dir) &&
        static_cast<size_t>(base - path) == static_cast<size_t>(oldBase - old) &&
        std::strncmp(path, old, static_cast<size_t>(base - path)) == 0) {
        std::memcpy(dir, path, static_cast<size_t>(base - path));
        dir[base - path] = '\0';
        int dfd = OpenDirNoFollow(dir[0] != '\0' ? dir : "/");
        int fd = dfd >= 0 ? openat(dfd, base + 1, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<long>(st.st_size) + static_cast<long>(lineLen) >= kSelfLogMaxSize &&
            renameat(dfd, base + 1, dfd, oldBase + 1) == 0) {
            // The rename replaces the previous rotated file in one step, so a
            // rotated file is always there.
            fchmod(fd, 0440);
        }
        if (fd >= 0) {
            close(fd);
        }
        if (dfd >= 0) {
            close(dfd);
        }
    }
    flock(lfd, LOCK_UN);
    close(lfd);
    return RotateResult::kHeld;
}

} // namespace

const char *GetLogRootPath()
{
    if (g_logRoot[0] == '\0') {
        LogFsPath(kDefaultLogRoot, g_logRoot, sizeof(g_logRoot));
    }
    return g_logRoot;
}

const char *GetWorkSpacePath() { return WorkSpace(); }

const char *GetSelfLogFilePath()
{
    static char d[kSelfLogPathMax];
    return g_pathsReady ? g_selfLog : DefaultSelfPath(d, "ovrapinlog");
}
const char *GetSelfLogOldFilePath()
{
    static char d[kSelfLogPathMax];
    return g_pathsReady ? g_selfLogOld : DefaultSelfPath(d, "ovrapinlog.old");
}
const char *GetSelfLogLockPath()
{
    static char d[kSelfLogPathMax];
    return g_pathsReady ? g_selfLogLock : DefaultSelfPath(d, "tmp.lock");
}

int InitLogRootPath()
{
    char value[kConfValueMax] = {0};
    if (LogConfigListGetValue("logAgentFileDir", std::strlen("logAgentFileDir"), value, sizeof(value) - 1) != 0) {
        if (LogFsPath(kDefaultLogRoot, g_logRoot, sizeof(g_logRoot)) != 0) {
            SYS_LOG_ERROR("snprintf_s failed, log_path=%s, strerr=%s.\n\n", kDefaultLogRoot, strerror(errno));
            return -1;
        }
    } else {
        TrimPathTail(value, sizeof(value));
        char full[PATH_MAX];
        if (value[0] != '/' || LogFsPath(value, full, sizeof(full)) != 0) {
            SYS_LOG_ERROR("get root realpath from conf failed, val=%s, strerr=%s.\n", value, strerror(EINVAL));
            return -1;
        }
        TrimPathTail(full, sizeof(full));
        struct stat st;
        if (!(lstat(full, &st) == 0 && S_ISDIR(st.st_mode) && access(full, W_OK) == 0) &&
            CreateLogDirRecursive(full) != 0) {
            SELF_LOG_ERROR("path set is not available.\n");
            SYS_LOG_ERROR("get root realpath from conf failed, val=%s, strerr=%s.\n", value, strerror(errno));
            return -1;
        }
        char real[PATH_MAX + 1];
        if (LogOsRealPath(full, real, sizeof(real)) != 0) {
            if (errno != ENOENT) {
                SELF_LOG_WARN("can not get realpath, file=%s, strerr=%s.\n", full, strerror(errno));
            }
            std::snprintf(real, sizeof(real), "%s", full);
        }
        if (std::strlen(real) >= sizeof(g_logRoot)) {
            SYS_LOG_ERROR("get log dir realpath failed, ret=%d, strerr=%s.\n\n", -1, strerror(ENAMETOOLONG));
            return -1;
        }
        std::memcpy(g_logRoot, real, std::strlen(real) + 1);
    }
    struct stat st;
    if (lstat(g_logRoot, &st) != 0) {
        int r = CreateLogDirRecursive(g_logRoot);
        if (r != 0) {
            SYS_LOG_ERROR("create log path failed, ret=%d, strerr=%s.\n\n", r, strerror(errno));
        }
    } else if (access(g_logRoot, R_OK | W_OK | X_OK) != 0) {
        SYS_LOG_ERROR("log path permission denied, strerr=%s.\n\n", strerror(errno));
    }
    return CreateLogDir(g_logRoot);
}

int InitLogPathMgr()
{
    if (InitLogRootPath() != 0) {
        return -1;
    }
    if (JoinPath(g_logRoot, "/ovrapin", g_selfLogDir, 264) != 0) {
        SYS_LOG_ERROR("snprintf_s failed, ovrapin_log_path=%s, strerr=%s.\n\n", g_logRoot, strerror(errno));
        return -1;
    }
    CreateLogDir(g_selfLogDir);
    if (JoinPath(g_selfLogDir, "/ovrapinlog", g_selfLog, sizeof(g_selfLog)) != 0 ||
        JoinPath(g_selfLogDir, "/ovrapinlog.old", g_selfLogOld, sizeof(g_selfLogOld)) != 0 ||
        JoinPath(g_selfLogDir, "/tmp.lock", g_selfLogLock, sizeof(g_selfLogLock)) != 0) {
        FreeSelfLogPaths();
        return -1;
    }
    g_pathsReady = true;
    if (access(WorkSpace(), R_OK | X_OK) != 0) {
        SELF_LOG_WARN("Not access workspace path, g_workSpacePath=%s.\n", WorkSpace());
        return -1;
    }
    SELF_LOG_INFO("logWorkspace = %s.\n", WorkSpace());
    return 0;
}

int CreateSelfLogDirs()
{
    const char *root = GetLogRootPath();
    if (root[0] == '\0') {
        return -1;
    }
    char dir[kSelfLogPathMax];
    if (g_pathsReady) {
        std::snprintf(dir, sizeof(dir), "%s", g_selfLogDir);
    } else if (JoinPath(root, "/ovrapin", dir, sizeof(dir)) != 0) {
        return -1;
    }
    if (CreateLogDirRecursive(root) != 0 || CreateLogDir(dir) != 0) {
        return -1;
    }
    return 0;
}

void FreeSelfLogPaths()
{
    g_pathsReady = false;
    g_selfLogDir[0] = g_selfLog[0] = g_selfLogOld[0] = g_selfLogLock[0] = '\0';
}

void SysLogPrint(int priority, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsyslog(priority, fmt, ap);
    va_end(ap);
}

void SelfLogPrint(const char *fmt, ...)
{
    char line[1024];
    size_t off = 0;
    struct timeval tv;
    struct tm tmv;
    if (gettimeofday(&tv, nullptr) == 0) {
        time_t t = tv.tv_sec;
        if (localtime_r(&t, &tmv) != nullptr) {
            int n = std::snprintf(line, sizeof(line), "%04d-%02d-%02d %02d:%02d:%02d.%03ld", tmv.tm_year + 1900,
                                  tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
                                  static_cast<long>(tv.tv_usec / 1000));
            off = n > 0 ? static_cast<size_t>(n) : 0;
        }
    }
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(line + off, sizeof(line) - off, fmt, ap);
    va_end(ap);
    if (n < 0) {
        return;
    }
    size_t len = off + static_cast<size_t>(n);
    if (len >= sizeof(line)) {
        len = sizeof(line) - 1;
        line[len - 1] = '\n';  // a cut line still ends the line
    }
    const char *path = GetSelfLogFilePath();
    const char *old = GetSelfLogOldFilePath();
    const char *lock = GetSelfLogLockPath();
    bool dirsTried = false;
    // Bounded while nothing changes: when the own log stays the same full
    // file, kRotateAttempts rotations that do not replace it (or a lock file
    // that cannot be opened) drop the line, and so does a peer that keeps
    // the lock for kLockWaitMs. A new full file means the file was rotated
    // and filled again by the peers (which may also hold the lock while
    // descheduled): they make progress, so the count starts again and the
    // line waits for its turn rather than being lost.
    bool seenFull = false;
    ino_t fullIno = 0;
    int attempts = 0;
    long waitUntil = 0;
    for (;;) {
        // O_NOFOLLOW: a link planted at the own-log path is never written through.
        int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (fd < 0) {
            if (errno == ELOOP || dirsTried) {
                return;
            }
            dirsTried = true;
            CreateSelfLogDirs();
            continue;
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            SYS_LOG_ERROR("get file size failed , strerr=%s.\n\n", strerror(errno));
            close(fd);
            return;
        }
        if (static_cast<long>(st.st_size) + static_cast<long>(len) < kSelfLogMaxSize) {
            ssize_t w = write(fd, line, len);
            (void)w;
            close(fd);
            return;
        }
        close(fd);
        if (!seenFull || st.st_ino != fullIno) {
            seenFull = true;
            fullIno = st.st_ino;
            attempts = 0;
            waitUntil = MonotonicMs() + kLockWaitMs;
        }
        RotateResult r = RotateSelfLog(path, old, lock, len);
        if (r == RotateResult::kBusy) {
            if (MonotonicMs() > waitUntil) {
                return;
            }
        } else if (++attempts >= kRotateAttempts) {
            return;
        }
        if (r != RotateResult::kHeld) {
            usleep(1000);
        }
    }
}

// ---------------------------------------------------------------- process
static int RegisterSRNotifyCallback() { return 0; }

int WaitIamResMgrReady()
{
    for (int i = 0; i < 3; ++i) {
        if (IAMResMgrReady() == 0) {
            SELF_LOG_INFO("iam resource manager ready.\n");
            return 0;
        }
    }
    SELF_LOG_ERROR("iam resource manager ready failed, strerr=%s.\n", strerror(errno));
    return -1;
}

int LogPmInit(int processKind, int skip)
{
    (void)processKind;
    if (RegisterSRNotifyCallback() != 0) {
        SELF_LOG_ERROR("RegisterSRNotifyCallback failed\n");
        return -1;
    }
    if (skip == 0) {
        return WaitIamResMgrReady();
    }
    return 0;
}

void LogPmIamService() { IAMRetrieveService(); }

int LogPmDaemonize()
{
    if (daemon(0, 1) != 0) {
        SELF_LOG_ERROR("create daemon failed, strerr=%s.\n", strerror(errno));
        return -1;
    }
    return 0;
}

void LogSignalHandler(int sig)
{
    g_signal.store(sig);
    WakeSignalWaiters();
}
int GetReceivedSignal() { return g_signal.load(); }
void SetReceivedSignal(int sig)
{
    g_signal.store(sig);
    if (sig != 0) {
        WakeSignalWaiters();
    }
}
int SignalWakeFd() { return g_signalPipe[0]; }

int SigActionSet(int sig)
{
    if (g_signalPipe[0] < 0 && pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_signalPipe[0] = g_signalPipe[1] = -1;
        SELF_LOG_ERROR("SigActionSet failed, no wake pipe, strerr=%s.\n", strerror(errno));
        return -1;
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = LogSignalHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    int r = sigaction(sig, &sa, nullptr);
    if (r != 0) {
        SELF_LOG_ERROR("SigActionSet failed, result is %d.\n", r);
        return -1;
    }
    SELF_LOG_INFO("examine and change a signal action, signal_type=%d.\n", sig);
    return 0;
}

int SigIgnore(int sig)
{
    return signal(sig, SIG_IGN) == SIG_ERR ? -1 : 0;
}

int LogStrToU64(const char *text, uint64_t *out)
{
    if (text == nullptr || out == nullptr || text[0] < '0' || text[0] > '9') {
        return -1;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') {
        return -1;
    }
    *out = v;
    return 0;
}
