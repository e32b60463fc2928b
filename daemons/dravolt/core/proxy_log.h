/*
 * The proxy's log files: run, security and operation logs of one program
 * type (2: the proxy, "dravolt_*.log"; 1: the host agent, configured from a
 * key = value file). Until InitLog succeeds lines go to standard output.
 * Every line is written by opening the file, taking a whole-file fcntl write
 * lock, appending and closing; a file that would grow beyond g_maxLogSize is
 * first renamed to a time-stamped, read-only file, and only the newest
 * g_maxLogFileNum rotated files are kept.
 */
#ifndef DRAVOLT_PROXY_LOG_H
#define DRAVOLT_PROXY_LOG_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PROXY_LOG_CRITICAL 0
#define PROXY_LOG_ERROR 1
#define PROXY_LOG_WARN 2
#define PROXY_LOG_INFO 3
#define PROXY_LOG_DEBUG 4

#define PROXY_LOG_LINE_MAX 512u
#define PROXY_LOG_DIR_MAX 3200u
#define PROXY_OP_ID_LEN 128u

typedef void (*ProxyLogCallback)(const char *module, int level, const char *format, va_list args);

typedef struct LogWrapper {
  int32_t level;
  int32_t logType;
  ProxyLogCallback run;
  ProxyLogCallback security;
  ProxyLogCallback operation;
} LogWrapper;

extern LogWrapper g_logWrapper;
extern uint32_t g_maxLogSize;    /* bytes; 0xA00000 by default */
extern uint32_t g_maxLogFileNum; /* rotated files kept per log; 10 by default */

/* 0 on success; 0xFFFFFFFF for a level above 4 or a type above 2. */
uint32_t InitLog(int32_t logType, int32_t logLevel, const char *path);
/* InitLog(2, 3, the fixed log directory below the root). */
uint32_t InitProxyLog(void);

void LogMsg(int32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void SecLogMsg(int32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void OpLogMsg(int32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* Writes text as it stands (not as a format) to the run log. */
void RecordLogString(uint32_t level, const char *text);

/* The log callback of the key-management component: its level 1 (warning)
 * is written as WARN, 2 (error) as ERROR; information and other levels are
 * dropped. */
void KzrLogFunc(int level, const char *tag, const char *file, int line, const char *text);
/* The crypto adapter's log function: forwarded to the component's writer
 * on the default context. */
void CacAdaptWriteLog(int level, const char *tag, const char *file, int line, const char *text);

const char *GetOpLogId(void);
void InitOpLogId(void);

int IsLogPathValid(const char *path, uint32_t mode);
FILE *CreateLogFile(const char *path);
FILE *LogFopenWrapper(const char *path, const char *mode);
void CloseLogFile(FILE **slot);
int CheckLogLegality(const char *path, uint32_t length);

/* The resolved path of log kind 0 run, 1 security, 2 operation ("" before
 * initialisation). */
const char *ProxyLogPath(uint32_t kind);
/* Returns the module to the state before any InitLog (tests). */
void ProxyLogReset(void);

#ifdef __cplusplus
}
#endif

#endif /* DRAVOLT_PROXY_LOG_H */
