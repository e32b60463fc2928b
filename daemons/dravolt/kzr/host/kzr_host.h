/*
 * kzr_host: the platform callback set that a program hosting the
 * key-management component registers (VbrnRegFuncEx).
 *
 * - no memory callbacks (the component's built-in ones stay);
 * - file callbacks over descriptors opened with O_NOFOLLOW (a symbolic link
 *   is refused in every mode) and files created 0600. Mode 0 reads, mode 2
 *   reads and writes in place (its flush and close also fsync). Mode 1 is a
 *   crash-safe replace: writes go to a new temporary file beside the target;
 *   flush is fflush + fsync; close commits (rename over the target, then
 *   fsync of the directory) only when the handle was flushed successfully
 *   after its last write and nothing failed; otherwise the temporary is
 *   removed and the target stays as it was. Where the file system has
 *   unnamed files (O_TMPFILE) the content is written into one and given its
 *   temporary name only at the commit, complete and synced, so a process
 *   killed while writing leaves nothing behind; elsewhere the temporary is
 *   named from the start;
 * - a clean-up of stale temporaries (VbrnRegFuncCleanTemp): the
 *   "<target>.kzrtmp.*" files a process killed between naming and renaming
 *   left, each overwritten with zeros, synced and removed;
 * - pthread mutexes for the thread locks and the process lock, or for the
 *   process lock a lock file (flock) that several processes share;
 * - entropy from "/dev/random", wiped on clean-up (or a seeded source for
 *   tests); gmtime_r as the UTC time callback;
 * - a log sink that can capture (level, tag, line, text) and forward lines;
 *   notify and do-events recorders; optional random and time-tick callbacks.
 */
#ifndef KZR_HOST_H
#define KZR_HOST_H

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "kzr_ctx.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KzrHostOptions {
  uint32_t withRandom;     /* register a random-number callback (getrandom) */
  uint32_t withTimeTick;   /* register a time-tick callback (monotonic seconds) */
  uint32_t seededEntropy;  /* entropy from a deterministic stream of entropySeed */
  uint64_t entropySeed;
  uint32_t record;         /* keep the log lines, notifications and do-events calls */
  const char *procLockPath; /* null: a process-local mutex; else this lock file (flock) */
} KzrHostOptions;

/* Fills a callback table with the host's set. */
void KzrHostFillTable(VbrnCallbackTable *table, const KzrHostOptions *opt);
/* Fills the table and registers it (and the time tick when asked for, and
 * the clean-up of stale temporaries). */
uint64_t KzrHostRegister(const KzrHostOptions *opt);

/* ---- the callbacks themselves (for hosts that wrap single slots) -------- */
void *KzrHostFopen(const char *path, uint32_t mode);
int KzrHostFclose(void *fp);
int KzrHostFread(void *buf, uint32_t size, void *fp);
int KzrHostFwrite(const void *buf, uint32_t size, void *fp);
int KzrHostFflush(void *fp);
int KzrHostFremove(const char *path);
int64_t KzrHostFtell(void *fp);
int KzrHostFseek(void *fp, int64_t offset, uint32_t origin);
int KzrHostFeof(void *fp, int *isEof);
int KzrHostFerrno(void *fp);
int KzrHostFexist(const char *path);
int KzrHostCleanTemp(const char *path);
int KzrHostLockCreate(void **lock);
void KzrHostLockDestroy(void *lock);
int KzrHostLock(void *lock);
int KzrHostUnlock(void *lock);
int KzrHostGetEntropy(uint8_t **buf, uint32_t len);
void KzrHostCleanupEntropy(uint8_t *buf, uint32_t len);
int KzrHostGetRandom(uint8_t *buf, uint32_t len);
int KzrHostGmTime(const time_t *t, struct tm *out);
uint64_t KzrHostTimeTick(void);

/* ---- the system calls behind the file slots (tests inject faults) ------- */
typedef struct KzrHostSysOps {
  int (*open)(const char *path, int flags, mode_t mode);
  size_t (*write)(const void *buf, size_t n, FILE *fp);
  int (*flush)(FILE *fp);
  int (*fsync)(int fd);
  int (*rename)(const char *from, const char *to);
  int (*close)(FILE *fp);
  int (*unlink)(const char *path);
  /* an unnamed (O_TMPFILE) file in the directory of target */
  int (*openUnnamed)(const char *target);
  /* names the unnamed file behind fd */
  int (*link)(int fd, const char *newpath);
} KzrHostSysOps;
/* Null restores the real calls; a null member of the table is the real call. */
void KzrHostSetSysOps(const KzrHostSysOps *ops);
const KzrHostSysOps *KzrHostRealSysOps(void);
/* Suffix of mode-1 temporary files: "<target>.kzrtmp.XXXXXX". */
#define KZR_HOST_TMP_MARK ".kzrtmp."

/* ---- log sink and recorders --------------------------------------------- */
typedef struct KzrHostLogEntry {
  int level;
  char tag[32];
  int line;
  char text[512];
} KzrHostLogEntry;
/* Lines are also handed to this function when set (the proxy's run log). */
void KzrHostSetLogForward(VbrnWriteLogFunc forward);
uint32_t KzrHostLogCount(void);
int KzrHostLogGet(uint32_t index, KzrHostLogEntry *out);
void KzrHostLogClear(void);

#define KZR_HOST_NOTIFY_MAX_DATA 64u
typedef struct KzrHostNotifyEntry {
  uint32_t code;
  uint32_t len;
  uint8_t data[KZR_HOST_NOTIFY_MAX_DATA];
} KzrHostNotifyEntry;
uint32_t KzrHostNotifyCount(void);
int KzrHostNotifyGet(uint32_t index, KzrHostNotifyEntry *out);
uint32_t KzrHostDoEventsCount(void);
void KzrHostRecordClear(void);

#ifdef __cplusplus
}
#endif

#endif /* KZR_HOST_H */
