/*
 * Reader of sectioned key = value files, the readers of the log settings
 * built on it, and checks of values that reach the program from outside.
 */
#ifndef DRAVOLT_PROXY_CONF_H
#define DRAVOLT_PROXY_CONF_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CONF_LINE_MAX 4096u
#define CONF_OK 0u
#define CONF_NOT_FOUND 1u
#define CONF_TOO_LONG 73u
#define CONF_NO_NEWLINE 1000u
#define CONF_NEXT_SECTION 1001u
#define CONF_MAX_LOG_SIZE 0x1400000u
#define CONF_MAX_LOG_NUM 20u

uint32_t ConfigGetString(const char *section, const char *key, FILE *stream, char *out,
                         uint32_t outLen);
uint32_t ConfigGetInteger(const char *section, const char *key, FILE *stream, uint32_t *out);
uint32_t ConfGetLogSizeInfo(FILE *stream, const char *section, const char *key);
uint32_t ConfGetLogNumInfo(FILE *stream, const char *section, const char *key);
uint32_t GetLogPathFromConfFile(FILE *stream, const char *section, const char *key, char *out,
                                uint32_t outLen);

/* 1 when the whole text is an IPv4 address a.b.c.d, a in 1..223, the others
 * in 0..255. */
int CheckAvailableIpAddr(const char *text);
/* 1 for exactly "127.0.0.1" or a whole address 172.b.c.d. */
int CheckCfsAvailableIpAddr(const char *text);
int CheckReceiveFrequency(int32_t frequency, int32_t maximum);
/* 1 when both paths resolve to the same file; never when either does not
 * resolve. */
int IsTwoFilePathSame(const char *path1, const char *path2);

#ifdef __cplusplus
}
#endif

#endif /* DRAVOLT_PROXY_CONF_H */
