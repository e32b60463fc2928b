// Further system wrappers, directory and time utilities and the log queue
// of the shared log library.
#include "log_common.h"

#include "helvast.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Wraps system calls behind argument checks, resolves and moves log directories, waits on a
// monotonic clock, and keeps a linked queue of log records. Most wrappers answer a bad argument
// with -2 and a failed call with -1; the directory, wait and queue helpers use -1 for both. The
// queue appends at the tail and takes from the head, with count and bytes updated beside the
// links. It takes no lock, so threads that share a queue must serialize their calls.
int LogOsCloseSocket(int fd) { return LogOsClose(fd); }

int LogOsSocket(int domain, int type, int protocol)
{
    // SOCK_CLOEXEC keeps the descriptor from leaking into programs started with exec.
    int fd = socket(domain, type | SOCK_CLOEXEC, protocol);
    return fd < 0 ? -1 : fd;
}

int LogOsBind(int fd, const struct sockaddr *addr, unsigned int len)
{
    if (fd < 0 || addr == nullptr || len == 0) {
        return -2;
    }
    return bind(fd, addr, len) == 0 ? 0 : -1;
}

int LogOsScandir(const char *dir, struct dirent ***list, LogScandirFilter filter, LogScandirCompare compare)
{
    if (dir == nullptr || dir[0] == '\0' || list == nullptr) {
        return -2;
    }
    // scandir allocates the array and its entries; hand both to LogOsScandirFree with the count
    // returned here.
    int n = scandir(dir, list, filter, compare);
    return n < 0 ? -1 : n;
}

void LogOsScandirFree(struct dirent **list, int count)
{
    if (list == nullptr) {
        return;
    }
    // Entries go first, because the array holds the only pointers to them.
    for (int i = 0; i < count; ++i) {
        std::free(list[i]);
    }
    std::free(list);
}

int LogOsGetTimeOfDay(struct timeval *tv)
{
    return tv == nullptr ? -2 : (gettimeofday(tv, nullptr) == 0 ? 0 : -1);
}

int LogOsLocalTime(time_t t, LogLocalTime *out)
{
    if (out == nullptr) {
        return -2;
    }
    // struct tm counts years from 1900 and months from 0, so both are shifted for the caller; the
    // day of the year stays zero-based, 0 for 1 January.
    struct tm tmv;
    if (localtime_r(&t, &tmv) == nullptr) {
        return -1;
    }
    *out = {tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, tmv.tm_yday};
    return 0;
}

int LogOsChown(const char *path, uid_t uid, gid_t gid)
{
    if (path == nullptr || path[0] == '\0') {
        return -2;
    }
    // lchown changes a symbolic link itself, not the file it points to.
    return lchown(path, uid, gid) == 0 ? 0 : -1;
}

int LogGetTime(struct timespec *ts)
{
    if (ts == nullptr) {
        SELF_LOG_ERROR("input timeval is null.\n");
        return -1;
    }
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        SELF_LOG_ERROR("get time of day failed, strerr=%s.\n", strerror(errno));
        return -1;
    }
    ts->tv_sec = tv.tv_sec;
    // Microseconds become nanoseconds: 250000 turns into 250000000. This is wall-clock time, so it
    // must not be mixed with the monotonic deadlines of LogCondTimedWait.
    ts->tv_nsec = tv.tv_usec * 1000L;
    return 0;
}

// Gives the resolved path, or the trimmed input when the path does not exist yet, so that a
// directory can be named before it is created.
int GetLogDirRealPath(const char *path, char *out, size_t size)
{
    if (path == nullptr || out == nullptr || size == 0 || size > PATH_MAX + 1) {
        return -1;
    }
    char trimmed[PATH_MAX + 1];
    if (std::strlen(path) >= sizeof(trimmed)) {
        return -1;
    }
    std::memcpy(trimmed, path, std::strlen(path) + 1);
    TrimPathTail(trimmed, sizeof(trimmed));
    if (LogOsRealPath(trimmed, out, size) == 0) {
        return 0;
    }
    if (errno != ENOENT) {
        SELF_LOG_WARN("can not get realpath, file=%s, strerr=%s.\n", trimmed, strerror(errno));
        return -1;
    }
    // Room for the terminator is needed too: a size of 10 takes at most 9 characters.
    if (std::strlen(trimmed) >= size) {
        return -1;
    }
    std::memcpy(out, trimmed, std::strlen(trimmed) + 1);
    return 0;
}

// Moves entries one by one and goes on after a failure, which only turns the result into -1. An
// entry the filter refuses stays in src, so the closing rmdir fails and the result is -1 as well.
int MoveLogDir(const char *src, const char *dst, bool (*filter)(const char *name))
{
    if (src == nullptr || dst == nullptr) {
        return -1;
    }
    if (CreateLogDirRecursive(dst) != 0) {
        SELF_LOG_ERROR("dir %s is not exist, strerr=%s\n", dst, strerror(errno));
        return -1;
    }
    int sfd = OpenDirNoFollow(src);
    int dfd = OpenDirNoFollow(dst);
    int ret = (sfd >= 0 && dfd >= 0) ? 0 : -1;
    if (ret == 0) {
        // closedir closes the descriptor it was given, so the stream gets a duplicate and sfd
        // stays open for renameat.
        DIR *d = fdopendir(dup(sfd));
        if (d == nullptr) {
            ret = -1;
        } else {
            while (struct dirent *e = readdir(d)) {
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0 ||
                    (filter != nullptr && !filter(e->d_name))) {
                    continue;
                }
                // Limits directory, slash and name together to 274 characters: with a src of 200,
                // a name of 73 is moved and one of 74 is skipped.
                if (std::strlen(src) + std::strlen(e->d_name) + 1 > 274) {
                    SELF_LOG_ERROR("snprintf_s failed, strerr=%s\n", strerror(ENAMETOOLONG));
                    ret = -1;
                    continue;
                }
                if (renameat(sfd, e->d_name, dfd, e->d_name) != 0) {
                    SELF_LOG_ERROR("rename file failed, fileName=%s/%s, strerr=%s\n", src, e->d_name,
                                   strerror(errno));
                    ret = -1;
                }
            }
            closedir(d);
        }
    }
    if (sfd >= 0) {
        close(sfd);
    }
    if (dfd >= 0) {
        close(dfd);
    }
    // rmdir refuses a directory that still has entries, so files that could not be moved survive.
    if (rmdir(src) != 0) {
        SELF_LOG_ERROR("remove dir failed, dir=%s, strerr=%s\n", src, strerror(errno));
        ret = -1;
    }
    return ret;
}

int LogCondInitMonotonic(pthread_cond_t *cond)
{
    if (cond == nullptr) {
        return -1;
    }
    pthread_condattr_t a;
    if (pthread_condattr_init(&a) != 0) {
        return -1;
    }
    // Must be the clock LogCondTimedWait reads, or its deadlines would be measured on a different
    // time line.
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    int r = pthread_cond_init(cond, &a);
    pthread_condattr_destroy(&a);
    return r == 0 ? 0 : -1;
}

// Timeout, signal and spurious wakeup all look the same to the caller, who must hold the mutex and
// test the condition again afterwards. Zero ms returns without waiting.
void LogCondTimedWait(pthread_cond_t *cond, pthread_mutex_t *mutex, unsigned int ms)
{
    if (cond == nullptr || mutex == nullptr || ms == 0) {
        return;
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // tv_nsec must stay below one second or the wait is rejected. With 1500 ms added to 700000000
    // ns, the sum 1200000000 becomes one more second and 200000000 ns.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(cond, mutex, &ts);
}

// ---------------------------------------------------------------- log queue
int LogQueueInit(LogQueue *q, int deviceId)
{
    if (q == nullptr) {
        SELF_LOG_WARN("[input] queue is null.\n");
        return -1;
    }
    *q = {deviceId, 0, 0, nullptr, nullptr};
    return 0;
}

int LogQueueIsEmpty(const LogQueue *q)
{
    return (q == nullptr || q->first == nullptr) ? kLogQueueEmpty : 0;
}

int LogQueuePush(LogQueue *q, LogNode *node)
{
    if (q == nullptr || node == nullptr) {
        SELF_LOG_WARN("[input] log node is null.\n");
        return -1;
    }
    node->next = nullptr;
    if (q->last != nullptr) {
        q->last->next = node;
    } else {
        q->first = node;
    }
    q->last = node;
    q->count++;
    // The size must not change while the node is queued, since LogQueuePop subtracts the same
    // field.
    q->bytes += node->size;
    return 0;
}

int LogQueuePop(LogQueue *q, LogNode **node)
{
    if (q == nullptr || node == nullptr) {
        SELF_LOG_WARN("[input] log node is null.\n");
        return -1;
    }
    if (q->first == nullptr) {
        return kLogQueueEmpty;
    }
    LogNode *n = q->first;
    q->first = n->next;
    // Without this, the next push would link its node behind one that has already left the queue.
    if (q->first == nullptr) {
        q->last = nullptr;
    }
    q->count--;
    q->bytes -= n->size;
    n->next = nullptr;
    *node = n;
    return 0;
}

// Nodes are unlinked before release sees them. A null queue ends the loop at once and still
// returns 0; the queue structure itself is not freed.
int LogQueueFree(LogQueue *q, void (*release)(LogNode *))
{
    if (release == nullptr) {
        SELF_LOG_WARN("[input] node free function is null\n");
        return -1;
    }
    LogNode *n = nullptr;
    while (LogQueuePop(q, &n) == 0) {
        release(n);
    }
    return 0;
}

// Both the node and its data must come from malloc or be a null data pointer; a node still queued
// must be popped first.
void LogNodeFree(LogNode *node)
{
    if (node == nullptr) {
        SELF_LOG_WARN("[input] log node pointer is null.\n");
        return;
    }
    std::free(node->data);
    std::free(node);
}
