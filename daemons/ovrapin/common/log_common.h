/*
 * Shared log library of the log programs (ovrapin, larkvin, halvrin):
 * system wrappers and utilities, configuration list, log paths, own log,
 * process and signal helpers.
 */
#ifndef LOG_COMMON_H
#define LOG_COMMON_H

#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <ctime>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>

// ---------------------------------------------------------------- paths
// Every fixed path of the log programs is resolved below one file-system
// root, read from TORVEL_ROOT (default "/") in LogFsRoot only.
const char *LogFsRoot();
// root + fixed (an absolute path) into out; 0 or -1 when it does not fit.
int LogFsPath(const char *fixed, char *out, size_t size);

constexpr const char *kDefaultLogRoot = "/var/log/npu/slog";
constexpr const char *kWorkSpaceFixed = "/usr/slog";
constexpr const char *kDefaultConfigFixed = "/var/log/npu/conf/slog/slog.conf";
constexpr size_t kLogRootMax = 256;
constexpr size_t kSelfLogPathMax = 280;
constexpr long kSelfLogMaxSize = 0x100000;

// ---------------------------------------------------------------- own log
void SelfLogPrint(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void SysLogPrint(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#define SELF_LOG_INFO(fmt, ...) SelfLogPrint("[INFO] %s:%d: " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(,) __VA_ARGS__)
#define SELF_LOG_WARN(fmt, ...) SelfLogPrint("[WARNING] %s:%d: " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(,) __VA_ARGS__)
#define SELF_LOG_ERROR(fmt, ...) SelfLogPrint("[ERROR] %s:%d: " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(,) __VA_ARGS__)
#define SYS_LOG_ERROR(fmt, ...) SysLogPrint(3, "(%d)%s:%d: " fmt, static_cast<int>(getpid()), __FILE_NAME__, __LINE__ __VA_OPT__(,) __VA_ARGS__)

int InitLogRootPath();
const char *GetLogRootPath();
const char *GetWorkSpacePath();
int InitLogPathMgr();
const char *GetSelfLogFilePath();
const char *GetSelfLogOldFilePath();
const char *GetSelfLogLockPath();
int CreateSelfLogDirs();
void FreeSelfLogPaths();

// ---------------------------------------------------------------- process, signals
int LogPmInit(int processKind, int skip);
int WaitIamResMgrReady();
void LogPmIamService();
int LogPmDaemonize();
void LogSignalHandler(int sig);
int GetReceivedSignal();
void SetReceivedSignal(int sig);
// Read end of the pipe a stop signal writes to (-1 before SigActionSet).
int SignalWakeFd();
int SigActionSet(int sig);
int SigIgnore(int sig);
int LogStrToU64(const char *text, uint64_t *out);

// ---------------------------------------------------------------- wrappers
struct LogThreadAttr {
    int detachState;   // 1 detached
    int priorityFlag;
    int priority;
    int policyFlag;
    int policy;
    int stackFlag;
    unsigned int stackSize;
};
using LogThreadFunc = void *(*)(void *);
constexpr unsigned int kThreadStack = 128 * 1024;

int LogOsSetThreadName(const char *name);
int LogOsMutexInit(pthread_mutex_t *m);
int LogOsMutexLock(pthread_mutex_t *m);
int LogOsMutexUnlock(pthread_mutex_t *m);
int LogOsMutexDestroy(pthread_mutex_t *m);
int LogOsCreateThread(pthread_t *tid, const LogThreadAttr *attr, LogThreadFunc fn, void *arg);
int LogOsJoinThread(pthread_t tid);
int LogOsOpen(const char *path, int flags, mode_t mode);
int LogOsOpenDefault(const char *path, int flags);
int LogOsClose(int fd);
ssize_t LogOsWrite(int fd, const void *buf, size_t n);
ssize_t LogOsRead(int fd, void *buf, size_t n);
int LogOsMkdir(const char *path, mode_t mode);
int LogOsRmdir(const char *path);
int LogOsRename(const char *from, const char *to);
int LogOsUnlink(const char *path);
int LogOsAccess(const char *path, int mode);
int LogOsExists(const char *path);
int LogOsRealPath(const char *path, char *out, size_t size);
int LogOsChmod(const char *path, mode_t mode);
int LogOsStat(const char *path, struct stat *st);
int LogOsFsync(int fd);
int LogOsSleep(unsigned int ms);
int LogOsGetErrno();
int LogOsGetUserIds(uid_t *uid, gid_t *gid);
int LogOsChownToUser(const char *path);
int LogOsFchownToUser(int fd);
void *LogOsMalloc(size_t size);
void LogOsFree(void *p);

int LogOsCloseSocket(int fd);
int LogOsSocket(int domain, int type, int protocol);
int LogOsBind(int fd, const struct sockaddr *addr, unsigned int len);
using LogScandirFilter = int (*)(const struct dirent *);
using LogScandirCompare = int (*)(const struct dirent **, const struct dirent **);
int LogOsScandir(const char *dir, struct dirent ***list, LogScandirFilter filter, LogScandirCompare compare);
void LogOsScandirFree(struct dirent **list, int count);
int LogOsGetTimeOfDay(struct timeval *tv);
struct LogLocalTime {
    int year, month, day, hour, minute, second, yearDay;
};
int LogOsLocalTime(time_t t, LogLocalTime *out);
int LogOsChown(const char *path, uid_t uid, gid_t gid);

// Wall-clock time as seconds and nanoseconds.
int LogGetTime(struct timespec *ts);
// Real path of a log directory into out (size at most 4097); a directory
// that does not exist yet is taken as written.
int GetLogDirRealPath(const char *path, char *out, size_t size);
// Moves the entries of src accepted by filter into dst (created with its
// parents), then removes src; -1 when anything failed.
int MoveLogDir(const char *src, const char *dst, bool (*filter)(const char *name));
// Condition variable on the monotonic clock, and a wait of ms milliseconds.
int LogCondInitMonotonic(pthread_cond_t *cond);
void LogCondTimedWait(pthread_cond_t *cond, pthread_mutex_t *mutex, unsigned int ms);

// ---------------------------------------------------------------- log queue
struct LogNode {
    size_t size;
    char *data;
    LogNode *next;
};
struct LogQueue {
    int deviceId;
    unsigned int count;
    size_t bytes;
    LogNode *first;
    LogNode *last;
};
constexpr int kLogQueueEmpty = 225;
int LogQueueInit(LogQueue *q, int deviceId);
int LogQueueIsEmpty(const LogQueue *q);
int LogQueuePush(LogQueue *q, LogNode *node);
int LogQueuePop(LogQueue *q, LogNode **node);
int LogQueueFree(LogQueue *q, void (*release)(LogNode *));
void LogNodeFree(LogNode *node);

// ---------------------------------------------------------------- message queue
constexpr int kLevelMsgQueueKey = 0x474F4C44;
constexpr int kLevelShmKey = 0x474F4C46;
constexpr size_t kLevelMsgTextSize = 1024;
struct LogLevelMsg {
    long type;       // 1 request, 2 reply
    int32_t devId;
    char text[1028];
};
static_assert(sizeof(LogLevelMsg) == 1040, "level message buffer is 1040 bytes");
// A received message longer than the size asked for: it was taken off the
// queue cut to that size (its text terminated) and must be refused.
constexpr int kLevelMsgTooLong = -1006;
int LogLevelMsgQueueOpen(int *queue);
int LogLevelMsgQueueRemove();
int LogLevelMsgQueueSend(int queue, const LogLevelMsg *msg, size_t size, int noWait);
// 0, kLevelMsgTooLong for a message over size bytes (it is still taken off
// the queue, so one oversized message never blocks the ones behind it), or
// -1005 when receiving fails.
int LogLevelMsgQueueRecv(int queue, LogLevelMsg *msg, size_t size, int noWait, long type);

// ---------------------------------------------------------------- utilities
int LogStrLen(const char *s);
int LogStrToLong(const char *s, long *out);
int LogStrToUint(const char *s, uint32_t *out);
bool IsPlainDecimal(const char *s);
void TrimPathTail(char *path, size_t len);
bool StartsWith(const char *s, const char *prefix);
bool EndsWith(const char *s, const char *suffix);
int JoinPath(const char *dir, const char *name, char *out, size_t size);
bool IsLogCompressEnabled();
int LogGetTimeText(char *out, size_t size);
int CreateLogDir(const char *path);
int CreateLogDirRecursive(const char *path);
int GetHomeDirectory(char *out, size_t size);
int FsyncFile(const char *path);
// Opens a directory without following a link at its last component.
int OpenDirNoFollow(const char *path);

// ---------------------------------------------------------------- configuration
constexpr size_t kConfNameMax = 64;
constexpr size_t kConfValueMax = 1024;
constexpr size_t kConfPathMax = 4112;
int LogConfigInit();
const char *GetConfigPath();
void SetConfigPath(const char *path);
int LogConfigListInit(const char *path);
int LogConfigListReload(const char *path);
void LogConfigListFree();
int LogConfigListGetValue(const char *name, size_t nameLen, char *out, size_t outSize);
uint32_t LogConfigListGetUint(const char *name, uint32_t min, uint32_t max, uint32_t def);
using LogConfigWalkFn = int (*)(const char *name, const char *value, void *ctx);
int LogConfigListWalk(LogConfigWalkFn fn, void *ctx);
bool IsConfigFileNameValid(const char *path);
int ParseConfigLine(const char *line, char *name, size_t nameSize, char *value, size_t valueSize);
// Mode widened by permission_for_all (group bits copied to others).
mode_t ApplyPermissionRule(mode_t mode);
// Re-reads permission_for_all from the list.
void LoadPermissionRule();

#endif
