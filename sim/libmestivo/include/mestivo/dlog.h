/*
 * The log client: every user-space program logs through these calls.
 *
 * Levels: 0 debug, 1 info, 2 warning, 3 error, 4 off; 16 is an event line.
 * A module id may carry flag bits above bit 16 (bit 24: run log / event
 * lines); the level table is indexed by the low 16 bits.
 */
#ifndef MESTIVO_DLOG_H
#define MESTIVO_DLOG_H

#ifdef __cplusplus
extern "C" {
#endif

#define DLOG_DEBUG 0
#define DLOG_INFO 1
#define DLOG_WARN 2
#define DLOG_ERROR 3
#define DLOG_NULL 4
#define DLOG_EVENT 16

/* Number of module ids the level table holds (ids 0 .. DLOG_MODULE_MAX - 1). */
#define DLOG_MODULE_MAX 128
/* Module id flag: the line belongs to the run log (also used for event lines). */
#define DLOG_RUN_LOG_FLAG 0x1000000
/* Module id flag: the line belongs to the debug log. */
#define DLOG_DEBUG_LOG_FLAG 0x10000
/* Longest line the client formats, in bytes, terminator included. */
#define DLOG_MAX_LINE 1024

/* Process attributes of the caller (DlogSetAttr). */
typedef struct {
    int type;             /* 0 application process, 1 system process */
    int pid;              /* process id the lines are attributed to */
    int deviceId;         /* device the process serves */
    char reserved[76];
    int mode;             /* byte 88: 1 for system daemons that write locally */
} LogAttr;

/* 1 when lines of moduleId at level are to be written, 0 otherwise. */
int CheckLogLevel(int moduleId, int level);
/* Formats and writes one line. */
void DlogInner(int moduleId, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void DlogRecord(int moduleId, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
/* Pushes buffered lines to their destination. */
void DlogFlush(void);
/* Sets the caller's process attributes; 0 on success, -1 on a bad record. */
int DlogSetAttr(LogAttr attr);
/* Sets the level of one module (moduleId >= 0) or of every module (-1) and
 * whether event lines are written; 0 on success, -1 on bad arguments. */
int dlog_setlevel(int moduleId, int level, int enableEvent);
/* The level in force for a module, or -1 for an id out of range. */
int dlog_getlevel(int moduleId, int *enableEvent);

#ifdef __cplusplus
}
#endif

#endif /* MESTIVO_DLOG_H */
