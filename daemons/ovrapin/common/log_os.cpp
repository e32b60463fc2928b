// Thin system wrappers with one result convention (-2 refused argument,
// -1 failed call), the log-level message queue and small utilities.
#include "log_common.h"

#include "helvast.h"
#include "pendiq/mm.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/time.h>
#include <unistd.h>

// ---------------------------------------------------------------- root
const char *LogFsRoot()
{
    // The initialiser of a function-local static runs once, even with several threads calling, so
    // a later change of the environment variable has no effect and the returned pointer stays
    // valid.
    static const char *root = [] {
        static char buf[PATH_MAX];
        const char *r = std::getenv("TORVEL_ROOT");
        if (r == nullptr || r[0] == '\0' || std::strlen(r) >= sizeof(buf)) {
            r = "/";
        }
        std::snprintf(buf, sizeof(buf), "%s", r);
        size_t n = std::strlen(buf);
        // Trailing slashes go because fixed paths bring their own leading one: "/srv/x/" is kept
        // as "/srv/x", so LogFsPath builds "/srv/x/var" without a doubled slash.
        while (n > 0 && buf[n - 1] == '/') {
            buf[--n] = '\0';
        }
        return buf;  // "" stands for "/"
    }();
    return root;
}

// A result that does not fit counts as a failure and leaves out empty, so a cut path is never
// handed on. For example, "/srv/x" and "/var" need a size of at least 11, terminator included.
int LogFsPath(const char *fixed, char *out, size_t size)
{
    if (fixed == nullptr || out == nullptr || size == 0) {
        return -1;
    }
    int n = std::snprintf(out, size, "%s%s", LogFsRoot(), fixed);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- wrappers
int LogOsSetThreadName(const char *name)
{
    return name == nullptr ? -2 : (mmSetCurrentThreadName(name) == EN_OK ? 0 : -1);
}
int LogOsMutexInit(pthread_mutex_t *m) { return m == nullptr ? -2 : (mmMutexInit(m) == EN_OK ? 0 : -1); }
int LogOsMutexLock(pthread_mutex_t *m) { return m == nullptr ? -2 : (mmMutexLock(m) == EN_OK ? 0 : -1); }
int LogOsMutexUnlock(pthread_mutex_t *m) { return m == nullptr ? -2 : (mmMutexUnLock(m) == EN_OK ? 0 : -1); }
int LogOsMutexDestroy(pthread_mutex_t *m) { return m == nullptr ? -2 : (mmMutexDestroy(m) == EN_OK ? 0 : -1); }

// Each attribute is checked only when its flag is set: priority 1 to 99, policy 0 to 2, stack at
// least kThreadStack. A value whose flag is 0 is passed on unchecked, along with that flag.
int LogOsCreateThread(pthread_t *tid, const LogThreadAttr *attr, LogThreadFunc fn, void *arg)
{
    if (tid == nullptr || attr == nullptr || fn == nullptr) {
        return -2;
    }
    if ((attr->priorityFlag != 0 && (attr->priority < 1 || attr->priority > 99)) ||
        (attr->policyFlag != 0 && (attr->policy < 0 || attr->policy > 2)) ||
        (attr->stackFlag != 0 && attr->stackSize < kThreadStack)) {
        return -2;
    }
    mmThreadAttr a{};
    // Only a detachState of exactly 1 asks for a detached thread; any other value clears the flag.
    a.detachFlag = attr->detachState == 1 ? 1 : 0;
    a.priorityFlag = attr->priorityFlag;
    a.priority = attr->priority;
    a.policyFlag = attr->policyFlag;
    a.policy = attr->policy;
    a.stackFlag = attr->stackFlag;
    a.stackSize = attr->stackSize;
#ifdef TORVEL_SANITIZE
    // The sanitizers need far more stack per frame than a plain build.
    if (a.stackFlag != 0 && a.stackSize < 1024 * 1024) {
        a.stackSize = 1024 * 1024;
    }
#endif
    mmUserBlock_t block{fn, arg};
    return mmCreateTaskWithThreadAttr(tid, &block, &a) == EN_OK ? 0 : -1;
}

int LogOsJoinThread(pthread_t tid)
{
    return mmJoinTask(&tid) == EN_OK ? 0 : -1;
}

static bool OpenFlagsOk(int flags)
{
    // O_RDONLY is 0, so a plain read shows up as no flags at all. A read combined only with
    // something like O_CLOEXEC is refused, which is why OpenDirNoFollow calls open itself.
    return flags == 0 || (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
}

// The mode must give the owner read or write permission even when no file is created, so callers
// opening an existing file still have to pass a usable one. Returns the descriptor, or -2 and -1
// as in the other wrappers.
int LogOsOpen(const char *path, int flags, mode_t mode)
{
    if (path == nullptr || path[0] == '\0' || !OpenFlagsOk(flags) || (mode & (S_IRUSR | S_IWUSR)) == 0) {
        return -2;
    }
    int fd = mmOpen2(path, flags, mode);
    return fd < 0 ? -1 : fd;
}

int LogOsOpenDefault(const char *path, int flags)
{
    return LogOsOpen(path, flags, 0770);
}

int LogOsClose(int fd) { return fd < 0 ? -2 : (close(fd) == 0 ? 0 : -1); }

// A single write call: the count may be smaller than n, and the caller has to send the rest. A
// length of 0 is refused with -2 rather than reported as 0 bytes.
ssize_t LogOsWrite(int fd, const void *buf, size_t n)
{
    if (fd < 0 || buf == nullptr || n == 0) {
        return -2;
    }
    ssize_t w = write(fd, buf, n);
    return w < 0 ? -1 : w;
}

// Also a single call. 0 means end of file, since an empty request has already been refused.
ssize_t LogOsRead(int fd, void *buf, size_t n)
{
    if (fd < 0 || buf == nullptr || n == 0) {
        return -2;
    }
    ssize_t r = read(fd, buf, n);
    return r < 0 ? -1 : r;
}

int LogOsMkdir(const char *p, mode_t m) { return (p == nullptr || p[0] == '\0') ? -2 : (mkdir(p, m) == 0 ? 0 : -1); }
int LogOsRmdir(const char *p) { return (p == nullptr || p[0] == '\0') ? -2 : (rmdir(p) == 0 ? 0 : -1); }
int LogOsRename(const char *a, const char *b)
{
    return (a == nullptr || b == nullptr || a[0] == '\0' || b[0] == '\0') ? -2 : (rename(a, b) == 0 ? 0 : -1);
}
int LogOsUnlink(const char *p) { return (p == nullptr || p[0] == '\0') ? -2 : (unlink(p) == 0 ? 0 : -1); }
int LogOsAccess(const char *p, int m) { return (p == nullptr || p[0] == '\0') ? -2 : (access(p, m) == 0 ? 0 : -1); }
int LogOsExists(const char *p) { return LogOsAccess(p, F_OK); }

int LogOsRealPath(const char *path, char *out, size_t size)
{
    if (path == nullptr || out == nullptr || size == 0 || size > PATH_MAX + 1) {
        return -2;
    }
    // realpath needs room for PATH_MAX bytes whatever the caller's size is, so it fills a local
    // buffer, and only a result that fits is copied out.
    char buf[PATH_MAX + 1];
    if (realpath(path, buf) == nullptr) {
        return -1;
    }
    if (std::strlen(buf) >= size) {
        // No system call failed here, so errno is set by hand for callers that print strerror
        // after a -1.
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(out, buf, std::strlen(buf) + 1);
    return 0;
}

// Mode changes never follow a link planted at the path.
int LogOsChmod(const char *p, mode_t m)
{
    if (p == nullptr || p[0] == '\0') {
        return -2;
    }
    struct stat st;
    if (lstat(p, &st) != 0) {
        return -1;
    }
    if (S_ISLNK(st.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    return fchmodat(AT_FDCWD, p, m, 0) == 0 ? 0 : -1;
}

// lstat reports on a link itself, not on its target.
int LogOsStat(const char *p, struct stat *st)
{
    return (p == nullptr || st == nullptr) ? -2 : (lstat(p, st) == 0 ? 0 : -1);
}
// Descriptor 0 is refused here and in LogOsFchownToUser, although LogOsClose, LogOsRead and
// LogOsWrite accept it.
int LogOsFsync(int fd) { return fd <= 0 ? -2 : (fsync(fd) == 0 ? 0 : -1); }
int LogOsSleep(unsigned int ms) { return ms == 0 ? -2 : (mmSleep(ms) == EN_OK ? 0 : -1); }
int LogOsGetErrno() { return errno; }

// Reports the effective user, with the primary group from the user database in preference to the
// effective group. If the lookup fails, the effective group stays and the result is still 0.
int LogOsGetUserIds(uid_t *uid, gid_t *gid)
{
    if (uid == nullptr || gid == nullptr) {
        return -2;
    }
    *uid = geteuid();
    *gid = getegid();
    struct passwd pw;
    struct passwd *res = nullptr;
    char buf[1024];
    if (getpwuid_r(*uid, &pw, buf, sizeof(buf), &res) == 0 && res != nullptr) {
        *gid = res->pw_gid;
    }
    return 0;
}

int LogOsChownToUser(const char *path)
{
    if (path == nullptr || path[0] == '\0') {
        return -2;
    }
    uid_t u;
    gid_t g;
    LogOsGetUserIds(&u, &g);
    return lchown(path, u, g) == 0 ? 0 : -1;
}

int LogOsFchownToUser(int fd)
{
    if (fd <= 0) {
        return -2;
    }
    uid_t u;
    gid_t g;
    LogOsGetUserIds(&u, &g);
    return fchown(fd, u, g) == 0 ? 0 : -1;
}

// The memory comes back zeroed, and a size of 0 gives nullptr.
void *LogOsMalloc(size_t size)
{
    return size == 0 ? nullptr : std::calloc(1, size);
}

void LogOsFree(void *p)
{
    if (p != nullptr) {
        std::free(p);
    }
}

// ---------------------------------------------------------------- queue
int LogLevelMsgQueueOpen(int *queue)
{
    if (queue == nullptr) {
        return -3;
    }
    // Without IPC_EXCL this opens a queue that already exists and otherwise creates one that only
    // its owner can use.
    int q = msgget(static_cast<key_t>(kLevelMsgQueueKey), IPC_CREAT | 0600);
    if (q < 0) {
        return -1002;
    }
    *queue = q;
    return 0;
}

int LogLevelMsgQueueRemove()
{
    // Flags of 0 keep msgget from creating a queue just to remove it, so a missing queue ends in
    // the warning and -1.
    int q = msgget(static_cast<key_t>(kLevelMsgQueueKey), 0);
    if (q < 0) {
        SELF_LOG_WARN("can not open msg_queue, maybe not exist.\n");
        return -1;
    }
    if (msgctl(q, IPC_RMID, nullptr) != 0) {
        SELF_LOG_ERROR("remove msg queue failed.\n");
        return -1;
    }
    return 0;
}

// size counts the bytes after the leading message type, as msgsnd expects, so it covers devId as
// well as the text. With noWait set, a full queue gives -1004 at once instead of blocking.
int LogLevelMsgQueueSend(int queue, const LogLevelMsg *msg, size_t size, int noWait)
{
    if (queue < 0) {
        return -1000;
    }
    if (msg == nullptr || size == 0 || size > kLevelMsgTextSize) {
        return -4;
    }
    if (msgsnd(queue, msg, size, noWait != 0 ? IPC_NOWAIT : 0) != 0) {
        return -1004;
    }
    return 0;
}

// size is the largest payload the caller accepts, devId included. type follows msgrcv: 0 takes the
// first message, a positive value the first of that type. kLevelMsgTooLong means that a message
// was taken off the queue but cut.
int LogLevelMsgQueueRecv(int queue, LogLevelMsg *msg, size_t size, int noWait, long type)
{
    if (queue < 0) {
        return -1000;
    }
    if (msg == nullptr || size == 0 || size > kLevelMsgTextSize) {
        return -4;
    }
    // One byte more than allowed is asked for, so an oversized message shows
    // itself by its count; MSG_NOERROR takes it off the queue cut instead of
    // failing with E2BIG and leaving it at the head for ever.
    constexpr size_t kArea = sizeof(msg->devId) + sizeof(msg->text);
    // With size 100 and a kArea larger than that, 101 bytes are requested; a 150-byte message then
    // returns 101, which exceeds 100 and is reported as too long. The cap at kArea limits the
    // request to the room the two fields have.
    size_t want = size + 1 <= kArea ? size + 1 : kArea;
    ssize_t r = msgrcv(queue, msg, want, type, MSG_NOERROR | (noWait != 0 ? IPC_NOWAIT : 0));
    if (r < 0) {
        return -1005;
    }
    // The text is always terminated, whatever the sender put in the buffer.
    size_t got = static_cast<size_t>(r) < size ? static_cast<size_t>(r) : size;
    // The count includes devId, so its size is subtracted to find where the text ends. A message
    // no longer than devId gives an empty text.
    size_t textEnd = got > sizeof(msg->devId) ? got - sizeof(msg->devId) : 0;
    // When the text fills its whole array, its last byte gives way to the terminator.
    if (textEnd >= sizeof(msg->text)) {
        textEnd = sizeof(msg->text) - 1;
    }
    msg->text[textEnd] = '\0';
    return static_cast<size_t>(r) > size ? kLevelMsgTooLong : 0;
}

// ---------------------------------------------------------------- utilities
int LogStrLen(const char *s)
{
    if (s == nullptr) {
        return -1;
    }
    size_t n = std::strlen(s);
    return n > static_cast<size_t>(INT32_MAX) ? -1 : static_cast<int>(n);
}

// strtol's leading blanks and sign are accepted, but nothing may follow the digits: " -5" gives
// -5, "5 " fails. errno is cleared first because strtol sets it on overflow but never resets it.
int LogStrToLong(const char *s, long *out)
{
    if (s == nullptr || out == nullptr || s[0] == '\0') {
        return -1;
    }
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0') {
        return -1;
    }
    *out = v;
    return 0;
}

int LogStrToUint(const char *s, uint32_t *out)
{
    // The first character must be a digit because strtoull also accepts blanks and signs, and
    // would turn "-1" into a huge positive number.
    if (s == nullptr || out == nullptr || s[0] < '0' || s[0] > '9') {
        return -1;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, 10);
    // "4294967295" still passes and "4294967296" is refused. Leading zeros are allowed, so "007"
    // gives 7.
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) {
        return -1;
    }
    *out = static_cast<uint32_t>(v);
    return 0;
}

// Accepts just the canonical spelling of 0 to 2147483647: "0" passes, while "01", "+1" and "1 " do
// not.
bool IsPlainDecimal(const char *s)
{
    if (s == nullptr || s[0] == '\0') {
        return false;
    }
    if (s[0] == '0' && s[1] != '\0') {
        return false;
    }
    long long v = 0;
    for (const char *p = s; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        v = v * 10 + (*p - '0');
        // Testing after each digit keeps v small enough that the next multiplication cannot
        // overflow, however long the string is.
        if (v > INT32_MAX) {
            return false;
        }
    }
    return true;
}

void TrimPathTail(char *path, size_t len)
{
    if (path == nullptr) {
        return;
    }
    size_t n = strnlen(path, len);
    // Stopping at one character keeps the root: "/" stays "/", while "/var/log/ \n" becomes
    // "/var/log".
    while (n > 1 && (path[n - 1] == '\t' || path[n - 1] == '\n' || path[n - 1] == ' ' || path[n - 1] == '/')) {
        path[--n] = '\0';
    }
}

bool StartsWith(const char *s, const char *prefix)
{
    return s != nullptr && prefix != nullptr && std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

bool EndsWith(const char *s, const char *suffix)
{
    if (s == nullptr || suffix == nullptr) {
        return false;
    }
    size_t a = std::strlen(s), b = std::strlen(suffix);
    // The length test comes first because s + a - b would point before the string if the suffix
    // were longer.
    return a >= b && std::strcmp(s + a - b, suffix) == 0;
}

// No separator is inserted, so name has to begin with '/' when one is wanted. On overflow the
// whole buffer is zeroed, so size must not exceed its real capacity.
int JoinPath(const char *dir, const char *name, char *out, size_t size)
{
    if (dir == nullptr || name == nullptr || out == nullptr || size == 0) {
        return -1;
    }
    int n = std::snprintf(out, size, "%s%s", dir, name);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        std::memset(out, 0, size);
        return -1;
    }
    return 0;
}

bool IsLogCompressEnabled() { return false; }

// Writes local time as 17 digits: year, month, day, hour, minute and second take 14, the
// milliseconds 3. tm_year counts from 1900 and tm_mon from 0, hence the additions.
int LogGetTimeText(char *out, size_t size)
{
    if (out == nullptr || size < 32) {
        SELF_LOG_ERROR("get time str failed, input is invalid.\n");
        return -1;
    }
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        SELF_LOG_ERROR("get log time failed.\n");
        return -1;
    }
    struct tm tmv;
    time_t t = tv.tv_sec;
    if (localtime_r(&t, &tmv) == nullptr) {
        SELF_LOG_ERROR("get local time failed, strerr=%s.\n", strerror(errno));
        return -1;
    }
    int r = snprintf_s(out, size, size - 1, "%04d%02d%02d%02d%02d%02d%03ld", tmv.tm_year + 1900, tmv.tm_mon + 1,
                       tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, static_cast<long>(tv.tv_usec / 1000));
    if (r < 0) {
        SELF_LOG_ERROR("snprintf_s time buffer failed, result=%d, strerr=%s.\n", r, strerror(errno));
        return -1;
    }
    return 0;
}

// Creates one level, so the parent must exist. A directory that is already there is accepted with
// its owner and mode untouched. Returns 27 when there is no usable directory and 231 when a new
// one cannot be given its mode or owner; that directory is left in place.
int CreateLogDir(const char *path)
{
    if (path == nullptr) {
        return 1;
    }
    struct stat st;
    if (lstat(path, &st) == 0) {
        // A link in place of a log directory is refused, not followed.
        return S_ISDIR(st.st_mode) ? 0 : 27;
    }
    // EEXIST is tolerated because another process may create the path after the first lstat. The
    // second lstat then confirms that it is a directory.
    if (mkdir(path, 0750) != 0 && errno != EEXIST) {
        return 27;
    }
    if (lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
        return 27;
    }
    // The mode is set again because mkdir applies the umask: with 077, 0750 would end up as 0700.
    if (LogOsChmod(path, 0750) != 0 || LogOsChownToUser(path) != 0) {
        return 231;
    }
    return 0;
}

// Grows the path one component at a time: "/a/b/c" is handled as "/a", "/a/b" and "/a/b/c". It
// stops at the first failure and leaves the levels already made. "/" has no components and gives
// 0.
int CreateLogDirRecursive(const char *path)
{
    if (path == nullptr || path[0] != '/') {
        return 1;
    }
    // strtok_r writes terminators into its input, so it works on a copy that is freed on success
    // and failure alike.
    char *copy = strdup(path);
    if (copy == nullptr) {
        SELF_LOG_ERROR("strdup failed, strerr=%s.\n", strerror(errno));
        return 7;
    }
    char built[256] = {0};
    int ret = 0;
    char *save = nullptr;
    for (char *tok = strtok_r(copy, "/", &save); tok != nullptr; tok = strtok_r(nullptr, "/", &save)) {
        char piece[256];
        if (snprintf_s(piece, sizeof(piece), sizeof(piece) - 1, "/%s", tok) < 0 ||
            strncat_s(built, sizeof(built), piece, std::strlen(piece)) != EOK) {
            SELF_LOG_ERROR("strncat_s failed, strerr=%s.\n", strerror(errno));
            ret = 7;
            break;
        }
        struct stat st;
        if (lstat(built, &st) == 0 && S_ISDIR(st.st_mode)) {
            continue;  // existing components (e.g. "/var") keep their owner and mode
        }
        ret = CreateLogDir(built);
        if (ret != 0) {
            break;
        }
    }
    std::free(copy);
    return ret;
}

int GetHomeDirectory(char *out, size_t size)
{
    if (out == nullptr) {
        SELF_LOG_WARN("[input] home directory path is null.\n");
        return -1;
    }
    if (size == 0 || size > PATH_MAX + 1) {
        SELF_LOG_WARN("[input] path length is invalid, length=%u, max_length=%d.\n", static_cast<unsigned>(size),
                      PATH_MAX + 1);
        return -1;
    }
    out[0] = '\0';
    struct passwd pw;
    struct passwd *res = nullptr;
    char buf[2048];
    // The home comes from the user database entry of the effective user; the HOME variable is not
    // consulted.
    if (getpwuid_r(geteuid(), &pw, buf, sizeof(buf), &res) == 0 && res != nullptr && res->pw_dir != nullptr) {
        int r = strcpy_s(out, size, res->pw_dir);
        if (r != EOK) {
            SELF_LOG_ERROR("strcpy_s home directory failed, result=%d, strerr=%s.\n", r, strerror(errno));
            return -1;
        }
    }
    SELF_LOG_INFO("home_directory=%s.\n", out);
    return 0;
}

// fsync works on the file, not on one descriptor, so opening it anew also flushes data written
// through others. Without O_CREAT a missing file is not created, and the 0640 merely satisfies the
// mode check in LogOsOpen.
int FsyncFile(const char *path)
{
    int fd = LogOsOpen(path, O_WRONLY | O_APPEND | O_NOFOLLOW, 0640);
    if (fd < 0) {
        SELF_LOG_WARN("can not open file, file=%s.\n", path != nullptr ? path : "");
        return -1;
    }
    int r = LogOsFsync(fd);
    if (r != 0) {
        SELF_LOG_WARN("can not fsync, file=%s, ret=%d, strerr=%s.\n", path, r, strerror(errno));
    }
    LogOsClose(fd);
    return r;
}

// The caller owns the descriptor and must close it. O_NOFOLLOW covers the last component alone;
// links earlier in the path are still followed. RotateSelfLog uses the descriptor to open and
// rename by name within one fixed directory.
int OpenDirNoFollow(const char *path)
{
    if (path == nullptr || path[0] == '\0') {
        return -2;
    }
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd < 0 ? -1 : fd;
}
