/*
 * TLV message coding: a message is a u32 type followed by named items,
 * each an integer or a byte string. Encoding (all integers little-endian):
 *   u32 type
 *   per item: u16 name length, name bytes, u8 kind, u32 value length, value
 * kind 1 is an integer (value length 4, i32), kind 2 a byte string. Parsing
 * is strict: every length lies inside the buffer, names are 1..0xFFFF bytes
 * without a zero byte and unique, an integer has length 4, and nothing
 * trails the last item. Results: 0 or one of the codes below.
 */
#ifndef NORTAM_TLV_H
#define NORTAM_TLV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TLV_OK 0
#define TLV_ERR_PARAM 1   /* a refused argument */
#define TLV_ERR_FORMAT 2  /* a buffer that is no well-formed message */
#define TLV_ERR_NO_MEM 3  /* an allocation failed */
#define TLV_ERR_KIND 4    /* the item exists with the other kind */
#define TLV_ERR_ABSENT 0x39 /* no item of that name */
#define TLV_TAG_INVALID 111u /* GetTagFromBuf of a buffer shorter than 4 bytes */

#define TLV_KIND_INT 1u
#define TLV_KIND_DATA 2u

typedef struct TlvList TlvList;

TlvList *InitTlvBaseList(void);
void FreeList(TlvList *list);
/* Adds an item, or replaces the value of the item of that name. */
int SetInt2Tlv(int32_t value, const char *name, TlvList *list);
int SetData2Tlv(const uint8_t *data, uint32_t len, const char *name, TlvList *list);
/* *out is a new buffer (free()) of *outLen bytes. */
int TlvSerialization(uint8_t **out, uint32_t type, uint32_t *outLen, const TlvList *list);
/* *list is a new list (FreeList) holding copies of the items. */
int TlvDeserialization(const uint8_t *data, uint32_t len, TlvList **list);
int GetIntFromTlv(int32_t *value, const char *name, const TlvList *list);
/* *data is a new copy (free(); NULL for an empty value) of *len bytes. */
int GetDataAndLenFromTlv(uint8_t **data, uint32_t *len, const char *name, const TlvList *list);
/* The message type of a serialized message. */
uint32_t GetTagFromBuf(const uint8_t *data, uint32_t len);

/* Test control: the nth allocation of this library from now fails (1 the
 * next one); 0 switches it off. */
void NortamSimFailAllocation(uint32_t nth);

#ifdef __cplusplus
}
#endif

#endif
