/*
 * Bounds-checked memory and string functions.
 *
 * Every function takes the capacity of its destination (destMax, in bytes for
 * the memory functions and in characters for the string functions) and never
 * writes past it.
 *
 * Result codes of the errno_t functions (0 is success; every failure is a
 * positive code, so "ret != EOK" is the only correct success test):
 *   EOK                 0    success
 *   EINVAL             22    a null destination or source, or destMax is 0 or
 *                            above the family's limit; the destination is left
 *                            alone
 *   EINVAL_AND_RESET  150    a null source with a usable destination; the
 *                            destination was cleared
 *   ERANGE             34    destMax is 0 or above the limit (nothing written)
 *   ERANGE_AND_RESET  162    the result does not fit in destMax; the destination
 *                            was cleared (memory functions: destMax bytes zeroed;
 *                            string functions: dest[0] = '\0')
 *   EOVERLAP_AND_RESET 182   source and destination overlap where the function
 *                            does not allow it; the destination was cleared
 *
 * The formatted-output functions return the number of characters written
 * (without the terminator), or -1 on failure; on failure dest[0] is '\0' when
 * the destination is usable. snprintf_s/vsnprintf_s truncate to count (or to
 * destMax - 1 when count is larger), terminate and return -1 when the output
 * was cut; a count of destMax or more with output that does not fit is a
 * failure with dest[0] = '\0'.
 */
#ifndef HELVAST_H
#define HELVAST_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef HELVAST_ERRNO_T_DEFINED
#define HELVAST_ERRNO_T_DEFINED
typedef int errno_t;
#endif

#define EOK 0
#ifndef EINVAL
#define EINVAL 22
#endif
#ifndef ERANGE
#define ERANGE 34
#endif
#define EINVAL_AND_RESET 150
#define ERANGE_AND_RESET 162
#define EOVERLAP_AND_RESET 182

/* Largest destination the memory functions accept, in bytes. */
#define HELVAST_MEM_MAX_LEN 0x7fffffffUL
/* Largest destination the string and format functions accept, in characters. */
#define HELVAST_STRING_MAX_LEN 0x7fffffffUL

errno_t memcpy_s(void *dest, size_t destMax, const void *src, size_t count);
errno_t memmove_s(void *dest, size_t destMax, const void *src, size_t count);
errno_t memset_s(void *dest, size_t destMax, int c, size_t count);

errno_t strcpy_s(char *strDest, size_t destMax, const char *strSrc);
errno_t strncpy_s(char *strDest, size_t destMax, const char *strSrc, size_t count);
errno_t strcat_s(char *strDest, size_t destMax, const char *strSrc);
errno_t strncat_s(char *strDest, size_t destMax, const char *strSrc, size_t count);

int sprintf_s(char *strDest, size_t destMax, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int vsprintf_s(char *strDest, size_t destMax, const char *format, va_list argList)
    __attribute__((format(printf, 3, 0)));
int snprintf_s(char *strDest, size_t destMax, size_t count, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
int vsnprintf_s(char *strDest, size_t destMax, size_t count, const char *format, va_list argList)
    __attribute__((format(printf, 4, 0)));

#ifdef __cplusplus
}
#endif

/* The formatted-input functions, when built in. */
#if defined(__has_include)
#if __has_include("helvast_scanf.h")
#include "helvast_scanf.h"
#endif
#endif

#endif /* HELVAST_H */
