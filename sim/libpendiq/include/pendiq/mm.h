/*
 * Operating-system portability layer: tasks, mutexes, condition variables,
 * files and time. Every call returns EN_OK (0) on success, EN_ERROR (-1)
 * when the system call fails and EN_INVALID_PARAM (-2) for a refused
 * argument; read and write return the byte count.
 */
#ifndef PENDIQ_MM_H
#define PENDIQ_MM_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EN_OK 0
#define EN_ERROR (-1)
#define EN_INVALID_PARAM (-2)

typedef pthread_t mmThread;
typedef pthread_mutex_t mmMutex_t;
typedef pthread_cond_t mmCond;
typedef void *(*mmUserBlockFunc)(void *);

typedef struct {
    mmUserBlockFunc procFunc;
    void *pulArg;
} mmUserBlock_t;

typedef struct {
    int detachFlag;     /* 1: detached */
    int priorityFlag;   /* 1: use priority */
    int priority;       /* 1..99 */
    int policyFlag;     /* 1: use policy */
    int policy;         /* SCHED_OTHER, SCHED_FIFO, SCHED_RR */
    int stackFlag;      /* 1: use stackSize */
    unsigned int stackSize;
} mmThreadAttr;

typedef struct {
    long tv_sec;
    long tv_usec;
} mmTimeval;

int mmCreateTaskWithThreadAttr(mmThread *thread, const mmUserBlock_t *block, const mmThreadAttr *attr);
int mmJoinTask(mmThread *thread);
int mmSetCurrentThreadName(const char *name);
int mmGetTid(void);

int mmMutexInit(mmMutex_t *m);
int mmMutexLock(mmMutex_t *m);
int mmMutexUnLock(mmMutex_t *m);
int mmMutexDestroy(mmMutex_t *m);

int mmCondInit(mmCond *c);
int mmCondWait(mmCond *c, mmMutex_t *m);
/* Waits at most ms milliseconds; EN_OK when signalled or timed out. */
int mmCondTimedWait(mmCond *c, mmMutex_t *m, unsigned int ms);
int mmCondNotify(mmCond *c);
int mmCondNotifyAll(mmCond *c);
int mmCondDestroy(mmCond *c);

int mmOpen2(const char *path, int flags, mode_t mode);
ssize_t mmRead(int fd, void *buf, size_t len);
ssize_t mmWrite(int fd, const void *buf, size_t len);
int mmClose(int fd);

int mmSleep(unsigned int ms);
int mmGetTimeOfDay(mmTimeval *tv);

/* Detached thread with default attributes. */
int mmCreateTaskWithDetach(mmThread *thread, const mmUserBlock_t *block);
int mmGetPid(void);
/* The calling thread's last system error (errno). */
int mmGetErrorCode(void);
/* The system's text for an error code, copied into buf (at most size - 1
 * characters); buf, or NULL for a refused argument. */
char *mmGetErrorFormatMessage(int errnum, char *buf, size_t size);
/* access(2) with F_OK. */
int mmAccess(const char *path);
/* Resolves path into realPath, a buffer of size bytes (at least PATH_MAX). */
int mmRealPath(const char *path, char *realPath, int size);
int mmMkdir(const char *path, mode_t mode);
/* access(2) with the given mode (R_OK, W_OK, X_OK bits). */
int mmAccess2(const char *path, int mode);
/* EN_OK when path itself is a directory (a symbolic link is not one). */
int mmIsDir(const char *path);

struct dirent;
typedef int (*mmFilter)(const struct dirent *entry);
typedef int (*mmSort)(const struct dirent **a, const struct dirent **b);
/* scandir(3): the number of entries in *list, or EN_ERROR; free the list
 * with mmScandirFree. */
int mmScandir(const char *path, struct dirent ***list, mmFilter filter, mmSort sort);
void mmScandirFree(struct dirent **list, int count);

/* Options of mmWaitPid. */
#define M_WAIT_NOHANG 1
#define M_WAIT_BLOCK 2
/* Waits for a child: 1 when it ended (its wait status in *status when that
 * is not NULL), 0 when it still runs (M_WAIT_NOHANG), EN_ERROR on failure,
 * EN_INVALID_PARAM for a bad pid or options. Interrupted waits are resumed. */
int mmWaitPid(pid_t pid, int *status, int options);

typedef struct {
    unsigned long long totalSize;
    unsigned long long freeSize;  /* bytes available to unprivileged users */
    unsigned long long availSize;
} mmDiskSize;

int mmGetDiskFreeSpace(const char *path, mmDiskSize *diskSize);

/* Files and time, thin as the calls above. */
int mmChmod(const char *path, mode_t mode);
int mmChdir(const char *path);
/* lseek(2): the resulting offset, or EN_ERROR. */
long long mmLseek(int fd, long long offset, int whence);
struct stat;
/* stat(2) (64-bit sizes on every target). */
int mmStat64Get(const char *path, struct stat *buf);
int mmFsync2(int fd);
int mmUnlink(const char *path);
struct tm;
int mmLocalTimeR(const long long *seconds, struct tm *out);
/* Removes a directory with everything below it (links are removed, never
 * followed). */
int mmRmdir(const char *path);
/* Joinable thread with default attributes. */
int mmCreateTask(mmThread *thread, const mmUserBlock_t *block);

#ifdef __cplusplus
}
#endif

#endif
