/*
 * Bounds-checked formatted input: the scanf_s family, narrow and wide.
 *
 * The conversions are those of scanf, with these rules:
 *   - every %c, %s and %[ destination (and %lc, %ls, %C, %S, %l[) is followed
 *     by its capacity: the number of elements the destination holds (bytes for
 *     a char destination, wide characters for a wchar_t destination). The
 *     capacity is passed as an unsigned int (helvast_scanf_cap_t); pass
 *     sizeof-based values through HELVAST_SCANF_CAP() so that a size_t is never
 *     read as an unsigned int through the variable argument list;
 *   - a capacity of 0, above 0x7fffffff for a char destination or above
 *     0x1fffffff for a wchar_t destination ends the scan;
 *   - %s and %[ keep one element of the capacity for the terminator; a field
 *     that does not fit writes a terminator at the destination's start and ends
 *     the scan;
 *   - %p reads hexadecimal digits without skipping a "0x" prefix;
 *   - integers that exceed 64 bits are clamped, values that fit 64 bits but not
 *     the destination keep their low bytes;
 *   - floats are sign, digits, optional point and digits, optional exponent:
 *     no hexadecimal floats, no infinity or not-a-number words;
 *   - a width of 0 ends the scan; a width above 214748369 is a format error.
 *
 * Results: the number of fields assigned; -1 when the input ended before any
 * conversion (or a null buffer, stream or format was passed); -2 on a format
 * error or a null destination when the input had not ended. After a negative
 * result the first destination is cleared when it is a %s field (or a %c / %[
 * field and the input was empty).
 *
 * Streams: fscanf_s / fwscanf_s read a seekable stream through a read-ahead
 * buffer and leave it positioned just after the characters consumed (a leading
 * byte-order mark counts as consumed: EF BB BF for the narrow functions, FF FE
 * or FE FF for the wide ones, which read 4-byte wide characters as stored in
 * the file). A stream that cannot report its position, and stdin for scanf_s
 * and wscanf_s, is read character by character.
 */
#ifndef HELVAST_SCANF_H
#define HELVAST_SCANF_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The type of the capacity argument that follows each %c, %s and %[ destination. */
typedef unsigned int helvast_scanf_cap_t;
#define HELVAST_SCANF_CAP(n) ((helvast_scanf_cap_t)(n))

int sscanf_s(const char *buffer, const char *format, ...);
int vsscanf_s(const char *buffer, const char *format, va_list argList);
int fscanf_s(FILE *stream, const char *format, ...);
int vfscanf_s(FILE *stream, const char *format, va_list argList);
int scanf_s(const char *format, ...);
int vscanf_s(const char *format, va_list argList);

int swscanf_s(const wchar_t *buffer, const wchar_t *format, ...);
int vswscanf_s(const wchar_t *buffer, const wchar_t *format, va_list argList);
int fwscanf_s(FILE *stream, const wchar_t *format, ...);
int vfwscanf_s(FILE *stream, const wchar_t *format, va_list argList);
int wscanf_s(const wchar_t *format, ...);
int vwscanf_s(const wchar_t *format, va_list argList);

#ifdef __cplusplus
}
#endif

#endif /* HELVAST_SCANF_H */
