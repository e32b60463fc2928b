/*
 * The formatted-input engine behind the scanf_s family.
 *
 * One engine, built twice: narrow (bytes; SecInputS, SecClearDestBuf) and wide
 * (4-byte wide characters; SecInputSW, SecClearDestBufW). The caller fills a
 * SecInputSource for a string or a stream and passes its argument list by
 * pointer; the engine reads a copy of it, so the caller's list is not advanced.
 * Capacities that follow string destinations are read as helvast_scanf_cap_t.
 */
#ifndef SEC_INPUT_H
#define SEC_INPUT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <wchar.h>

#include "helvast_scanf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Mode bits of SecInputSource. */
#define SEC_INPUT_STRING 0x1u    /* the input is a string in memory */
#define SEC_INPUT_BUFFERED 0x2u  /* a seekable stream read through a read-ahead buffer */
#define SEC_INPUT_CHARWISE 0x4u  /* a stream read character by character */
#define SEC_INPUT_LOADED 0x8u    /* the read-ahead buffer holds data */

/* Read-ahead sizes (narrow and wide builds). */
#define SEC_INPUT_READ_CHUNK 1024u
#define SEC_INPUT_BUFFER_SIZE 1028u
#define SEC_INPUT_BUFFER_SIZE_W 1030u

/* Results besides the assigned count. */
#define SEC_INPUT_END (-1)         /* input ended before any conversion */
#define SEC_INPUT_BAD_FORMAT (-2)  /* format error or null destination */

/* Largest width a directive may give. */
#define SEC_INPUT_WIDTH_STEP_LIMIT 21474836

typedef struct SecInputSource {
    uint32_t mode;
    const char *base;     /* the string, or the read-ahead buffer once allocated */
    const char *cursor;   /* next character */
    size_t count;         /* what remains after the cursor: characters (narrow), bytes (wide) */
    FILE *stream;
    size_t consumed;      /* bytes of the stream consumed so far, a skipped mark included */
    long startPos;        /* stream position at the first read */
} SecInputSource;

int SecInputS(SecInputSource *source, const char *format, va_list *argList);
int SecInputSW(SecInputSource *source, const wchar_t *format, va_list *argList);

void SecClearDestBuf(const char *buffer, const char *format, va_list *argList);
void SecClearDestBufW(const wchar_t *buffer, const wchar_t *format, va_list *argList);

#ifdef __cplusplus
}
#endif

#endif /* SEC_INPUT_H */
