// The mm calls, each one POSIX call behind the layer's result convention.
#include "pendiq/mm.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

extern "C" {

int mmCreateTaskWithThreadAttr(mmThread *thread, const mmUserBlock_t *block, const mmThreadAttr *attr)
{
    if (thread == nullptr || block == nullptr || block->procFunc == nullptr) {
        return EN_INVALID_PARAM;
    }
    pthread_attr_t a;
    if (pthread_attr_init(&a) != 0) {
        return EN_ERROR;
    }
    int ret = EN_OK;
    if (attr != nullptr) {
        if (attr->detachFlag == 1 && pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED) != 0) {
            ret = EN_ERROR;
        }
        if (ret == EN_OK && (attr->priorityFlag == 1 || attr->policyFlag == 1) &&
            pthread_attr_setinheritsched(&a, PTHREAD_EXPLICIT_SCHED) != 0) {
            ret = EN_ERROR;
        }
        if (ret == EN_OK && attr->policyFlag == 1 && pthread_attr_setschedpolicy(&a, attr->policy) != 0) {
            ret = EN_ERROR;
        }
        if (ret == EN_OK && attr->priorityFlag == 1) {
            sched_param sp{};
            sp.sched_priority = attr->priority;
            if (pthread_attr_setschedparam(&a, &sp) != 0) {
                ret = EN_ERROR;
            }
        }
        if (ret == EN_OK && attr->stackFlag == 1 && pthread_attr_setstacksize(&a, attr->stackSize) != 0) {
            ret = EN_ERROR;
        }
    }
    if (ret == EN_OK && pthread_create(thread, &a, block->procFunc, block->pulArg) != 0) {
        ret = EN_ERROR;
    }
    pthread_attr_destroy(&a);
    return ret;
}

int mmJoinTask(mmThread *thread)
{
    if (thread == nullptr) {
        return EN_INVALID_PARAM;
    }
    return pthread_join(*thread, nullptr) == 0 ? EN_OK : EN_ERROR;
}

int mmSetCurrentThreadName(const char *name)
{
    if (name == nullptr) {
        return EN_INVALID_PARAM;
    }
    return prctl(PR_SET_NAME, name) == 0 ? EN_OK : EN_ERROR;
}

int mmGetTid(void)
{
    return static_cast<int>(syscall(SYS_gettid));
}

int mmMutexInit(mmMutex_t *m)
{
    return m == nullptr ? EN_INVALID_PARAM : (pthread_mutex_init(m, nullptr) == 0 ? EN_OK : EN_ERROR);
}
int mmMutexLock(mmMutex_t *m)
{
    return m == nullptr ? EN_INVALID_PARAM : (pthread_mutex_lock(m) == 0 ? EN_OK : EN_ERROR);
}
int mmMutexUnLock(mmMutex_t *m)
{
    return m == nullptr ? EN_INVALID_PARAM : (pthread_mutex_unlock(m) == 0 ? EN_OK : EN_ERROR);
}
int mmMutexDestroy(mmMutex_t *m)
{
    return m == nullptr ? EN_INVALID_PARAM : (pthread_mutex_destroy(m) == 0 ? EN_OK : EN_ERROR);
}

int mmCondInit(mmCond *c)
{
    if (c == nullptr) {
        return EN_INVALID_PARAM;
    }
    pthread_condattr_t a;
    if (pthread_condattr_init(&a) != 0) {
        return EN_ERROR;
    }
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    int r = pthread_cond_init(c, &a);
    pthread_condattr_destroy(&a);
    return r == 0 ? EN_OK : EN_ERROR;
}
int mmCondWait(mmCond *c, mmMutex_t *m)
{
    if (c == nullptr || m == nullptr) {
        return EN_INVALID_PARAM;
    }
    return pthread_cond_wait(c, m) == 0 ? EN_OK : EN_ERROR;
}
int mmCondTimedWait(mmCond *c, mmMutex_t *m, unsigned int ms)
{
    if (c == nullptr || m == nullptr) {
        return EN_INVALID_PARAM;
    }
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    int r = pthread_cond_timedwait(c, m, &ts);
    return (r == 0 || r == ETIMEDOUT) ? EN_OK : EN_ERROR;
}
int mmCondNotify(mmCond *c)
{
    return c == nullptr ? EN_INVALID_PARAM : (pthread_cond_signal(c) == 0 ? EN_OK : EN_ERROR);
}
int mmCondNotifyAll(mmCond *c)
{
    return c == nullptr ? EN_INVALID_PARAM : (pthread_cond_broadcast(c) == 0 ? EN_OK : EN_ERROR);
}
int mmCondDestroy(mmCond *c)
{
    return c == nullptr ? EN_INVALID_PARAM : (pthread_cond_destroy(c) == 0 ? EN_OK : EN_ERROR);
}

int mmOpen2(const char *path, int flags, mode_t mode)
{
    if (path == nullptr || path[0] == '\0') {
        return EN_INVALID_PARAM;
    }
    int fd = open(path, flags | O_CLOEXEC, mode);
    return fd < 0 ? EN_ERROR : fd;
}
ssize_t mmRead(int fd, void *buf, size_t len)
{
    if (fd < 0 || buf == nullptr || len == 0) {
        return EN_INVALID_PARAM;
    }
    ssize_t r = read(fd, buf, len);
    return r < 0 ? EN_ERROR : r;
}
ssize_t mmWrite(int fd, const void *buf, size_t len)
{
    if (fd < 0 || buf == nullptr || len == 0) {
        return EN_INVALID_PARAM;
    }
    ssize_t r = write(fd, buf, len);
    return r < 0 ? EN_ERROR : r;
}
int mmClose(int fd)
{
    if (fd < 0) {
        return EN_INVALID_PARAM;
    }
    return close(fd) == 0 ? EN_OK : EN_ERROR;
}

int mmSleep(unsigned int ms)
{
    if (ms == 0) {
        return EN_INVALID_PARAM;
    }
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
        if (errno != EINTR) {
            return EN_ERROR;
        }
    }
    return EN_OK;
}

int mmGetTimeOfDay(mmTimeval *tv)
{
    if (tv == nullptr) {
        return EN_INVALID_PARAM;
    }
    timeval t;
    if (gettimeofday(&t, nullptr) != 0) {
        return EN_ERROR;
    }
    tv->tv_sec = t.tv_sec;
    tv->tv_usec = t.tv_usec;
    return EN_OK;
}


int mmCreateTaskWithDetach(mmThread *thread, const mmUserBlock_t *block)
{
    if (thread == nullptr || block == nullptr || block->procFunc == nullptr) {
        return EN_INVALID_PARAM;
    }
    mmThreadAttr attr{};
    attr.detachFlag = 1;
    return mmCreateTaskWithThreadAttr(thread, block, &attr);
}

int mmGetPid(void)
{
    return static_cast<int>(getpid());
}

int mmGetErrorCode(void)
{
    return errno;
}

char *mmGetErrorFormatMessage(int errnum, char *buf, size_t size)
{
    if (buf == nullptr || size == 0) {
        return nullptr;
    }
    char tmp[256];
    // The GNU strerror_r may return a static text instead of filling tmp.
    const char *text = strerror_r(errnum, tmp, sizeof(tmp));
    size_t n = std::strlen(text);
    if (n >= size) {
        n = size - 1;
    }
    std::memcpy(buf, text, n);
    buf[n] = '\0';
    return buf;
}

int mmAccess(const char *path)
{
    if (path == nullptr || path[0] == '\0') {
        return EN_INVALID_PARAM;
    }
    return access(path, F_OK) == 0 ? EN_OK : EN_ERROR;
}

int mmRealPath(const char *path, char *realPath, int size)
{
    if (path == nullptr || realPath == nullptr || size < PATH_MAX) {
        return EN_INVALID_PARAM;
    }
    return realpath(path, realPath) != nullptr ? EN_OK : EN_ERROR;
}

int mmMkdir(const char *path, mode_t mode)
{
    if (path == nullptr || path[0] == '\0') {
        return EN_INVALID_PARAM;
    }
    return mkdir(path, mode) == 0 ? EN_OK : EN_ERROR;
}

int mmGetDiskFreeSpace(const char *path, mmDiskSize *diskSize)
{
    if (path == nullptr || diskSize == nullptr) {
        return EN_INVALID_PARAM;
    }
    struct statvfs st;
    if (statvfs(path, &st) != 0) {
        return EN_ERROR;
    }
    diskSize->totalSize = static_cast<unsigned long long>(st.f_blocks) * st.f_frsize;
    diskSize->freeSize = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
    diskSize->availSize = diskSize->freeSize;
    return EN_OK;
}

int mmAccess2(const char *path, int mode)
{
    if (path == nullptr || path[0] == '\0' || (mode & ~(R_OK | W_OK | X_OK)) != 0) {
        return EN_INVALID_PARAM;
    }
    return access(path, mode) == 0 ? EN_OK : EN_ERROR;
}

int mmIsDir(const char *path)
{
    if (path == nullptr || path[0] == '\0') {
        return EN_INVALID_PARAM;
    }
    struct stat st;
    if (lstat(path, &st) != 0) {
        return EN_ERROR;
    }
    return S_ISDIR(st.st_mode) ? EN_OK : EN_ERROR;
}

int mmScandir(const char *path, struct dirent ***list, mmFilter filter, mmSort sort)
{
    if (path == nullptr || path[0] == '\0' || list == nullptr) {
        return EN_INVALID_PARAM;
    }
    int n = scandir(path, list, filter, sort);
    return n < 0 ? EN_ERROR : n;
}

void mmScandirFree(struct dirent **list, int count)
{
    if (list == nullptr) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        free(list[i]);
    }
    free(list);
}

int mmWaitPid(pid_t pid, int *status, int options)
{
    if (pid <= 0 || (options != M_WAIT_NOHANG && options != M_WAIT_BLOCK)) {
        return EN_INVALID_PARAM;
    }
    int st = 0;
    pid_t r;
    do {
        r = waitpid(pid, &st, options == M_WAIT_NOHANG ? WNOHANG : 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        return EN_ERROR;
    }
    if (r == 0) {
        return 0;
    }
    if (status != nullptr) {
        *status = st;
    }
    return 1;
}

int mmChmod(const char *path, mode_t mode)
{
    return path == nullptr ? EN_INVALID_PARAM : (chmod(path, mode) == 0 ? EN_OK : EN_ERROR);
}

int mmChdir(const char *path)
{
    return path == nullptr ? EN_INVALID_PARAM : (chdir(path) == 0 ? EN_OK : EN_ERROR);
}

long long mmLseek(int fd, long long offset, int whence)
{
    if (fd < 0) {
        return EN_INVALID_PARAM;
    }
    off_t r = lseek(fd, static_cast<off_t>(offset), whence);
    return r < 0 ? EN_ERROR : static_cast<long long>(r);
}

int mmStat64Get(const char *path, struct stat *buf)
{
    if (path == nullptr || buf == nullptr) {
        return EN_INVALID_PARAM;
    }
    return stat(path, buf) == 0 ? EN_OK : EN_ERROR;
}

int mmFsync2(int fd)
{
    return fd < 0 ? EN_INVALID_PARAM : (fsync(fd) == 0 ? EN_OK : EN_ERROR);
}

int mmUnlink(const char *path)
{
    return path == nullptr ? EN_INVALID_PARAM : (unlink(path) == 0 ? EN_OK : EN_ERROR);
}

int mmLocalTimeR(const long long *seconds, struct tm *out)
{
    if (seconds == nullptr || out == nullptr) {
        return EN_INVALID_PARAM;
    }
    time_t t = static_cast<time_t>(*seconds);
    return localtime_r(&t, out) != nullptr ? EN_OK : EN_ERROR;
}

namespace {
int RemoveTree(int parent, const char *name)
{
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return unlinkat(parent, name, 0) == 0 ? EN_OK : EN_ERROR;
    }
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return EN_ERROR;
    }
    int ret = EN_OK;
    while (dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) {
            continue;
        }
        if (RemoveTree(dirfd(d), e->d_name) != EN_OK) {
            ret = EN_ERROR;
        }
    }
    closedir(d);
    if (ret == EN_OK && unlinkat(parent, name, AT_REMOVEDIR) != 0) {
        ret = EN_ERROR;
    }
    return ret;
}
} // namespace

int mmRmdir(const char *path)
{
    if (path == nullptr || path[0] == '\0') {
        return EN_INVALID_PARAM;
    }
    return RemoveTree(AT_FDCWD, path);
}

int mmCreateTask(mmThread *thread, const mmUserBlock_t *block)
{
    return mmCreateTaskWithThreadAttr(thread, block, nullptr);
}

} // extern "C"
