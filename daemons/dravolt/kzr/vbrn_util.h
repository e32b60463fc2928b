/*
 * Shared utilities of the key-management component: dates, files, byte
 * order, slow-operation warnings, record byte order, key-store versions,
 * lifetimes and 3-byte numbers. The log formatter VbrnLog is in kzr_ctx.h.
 */
#ifndef VBRN_UTIL_H
#define VBRN_UTIL_H

#include <stdint.h>

#include "kzr_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KzrCtx;

/* Longest line the formatter hands on, in characters. */
#define VBRN_LOG_LINE_MAX 509
#define VBRN_LOG_TAG "VBRN_VLT"

/* The part of a source path after its last backslash or, without one, its
 * last slash. */
const char *VbrnBaseName(const char *path);

/* ---- date and time: 1 for success or true, 0 otherwise -------------------- */
uint32_t VbrnGetUtcDateTime(struct KzrCtx *ctx, VbrnDateTime *out);
uint32_t VbrnIsDateTime(const VbrnDateTime *dt);
uint32_t VbrnDateTimeCopy(const VbrnDateTime *src, VbrnDateTime *dst);
uint32_t VbrnDateTimeAddDay(const VbrnDateTime *src, uint32_t days, VbrnDateTime *dst);
uint32_t VbrnDateTimeDiffDay(const VbrnDateTime *a, const VbrnDateTime *b, int32_t *days);
void VbrnCvtByteOrderForDateTime(VbrnDateTime *dt, uint32_t direction);

/* ---- files ----------------------------------------------------------------- */
#define VBRN_COPY_FILE_MIN_LEN 256
#define VBRN_FILE_CHUNK 4096u
#define VBRN_ENC_FILE_MAX_LEN 2139095040LL   /* 0x7F800000 */
#define VBRN_DEC_FILE_MAX_LEN 2147483647LL   /* 0x7FFFFFFF */
#define VBRN_DELETE_PASSES 7u

uint32_t VbrnCheckStatus(struct KzrCtx *ctx, const char *path);
uint32_t VbrnGetFileLen(struct KzrCtx *ctx, void *fp, int64_t *len);
uint32_t VbrnGetRestFileLen(struct KzrCtx *ctx, void *fp, int64_t *len);
uint64_t VbrnReadWriteFilePrepare(struct KzrCtx *ctx, const char *src, const char *dst,
                                  void **srcFp, void **dstFp, int64_t *srcLen);
uint32_t VbrnCopyFile(struct KzrCtx *ctx, const char *src, const char *dst);
/* Replaces dst by the len bytes at data, through the same crash-safe replace
 * as a copy (written, flushed, committed at close); 1 on success, 0 when
 * anything failed or len is below VBRN_COPY_FILE_MIN_LEN. */
uint32_t VbrnWriteFileFromMem(struct KzrCtx *ctx, const char *dst, const uint8_t *data,
                              uint32_t len);
uint64_t VbrnCheckEncDecFileLen(struct KzrCtx *ctx, int64_t len, uint32_t encrypting);
uint32_t VbrnDeleteFileSafe(struct KzrCtx *ctx, const char *path, int64_t maxLen);

/* ---- byte order ------------------------------------------------------------ */
#define VBRN_HOST_TO_NET 0u
#define VBRN_NET_TO_HOST 1u
uint32_t VbrnIsBigEndianMode(void);
uint32_t VbrnConvertByteOrderLong(uint32_t direction, uint32_t value);
uint16_t VbrnConvertByteOrderShort(uint32_t direction, uint16_t value);
void VbrnCheckCpuEndianMode(void);
/* The first 8 bytes as a big-endian u64; 0 when fewer than 8 are given. */
uint64_t VbrnByteArrToBigInt(const uint8_t *bytes, uint32_t len);

/* ---- slow-operation warnings ----------------------------------------------- */
typedef struct VbrnPerfConfig {
  uint32_t syncLimit;     /* class 1 */
  uint32_t ksfWriteLimit; /* class 0 */
  uint32_t class2Limit;   /* class 2 */
  uint32_t taLimit;       /* class 3 */
} VbrnPerfConfig;
void VbrnGetTimeTickStart(struct KzrCtx *ctx, uint64_t *start);
void VbrnGetTimeTickEnd(struct KzrCtx *ctx, uint64_t start, uint32_t opClass, const char *name);
uint64_t VbrnSetPerConf(const VbrnPerfConfig *conf);
uint32_t VbrnCheckPerConf(const VbrnPerfConfig *conf);

/* ---- key-store versions ---------------------------------------------------- */
uint32_t IsValidKsfVersion(uint16_t v);
uint32_t IsKsfV1(uint16_t v);
uint32_t IsKsfV2(uint16_t v);
uint32_t IsKsfV3(uint16_t v);
uint32_t IsKsfV1AndNotV2(uint16_t v);
uint32_t IsKsfV1OrV2(uint16_t v);
uint32_t IsKsfV1OrV2orV3(uint16_t v);
uint32_t IsKsfV2OrV3(uint16_t v);
uint32_t IsSupportSyncMk(uint16_t v);
uint32_t CalcByNetWorkOrder(uint16_t v);

/* ---- record byte order: the named fields, by offset, in place ------------- */
void CvtByteOrderForMkInfo(void *rec, uint32_t direction);
void CvtByteOrderForKsfMk(void *rec, uint32_t direction, uint16_t version);
void CvtByteOrderForSyncMk(void *rec, uint32_t direction);
void CvtByteOrderForOrselMkInfo(void *rec, uint32_t direction);
void CvtByteOrderForSyncEncMk(void *rec, uint32_t direction);
void VbrnCvtByteOrderForSyncMkHeader(void *rec, uint32_t direction);
void VbrnCvtByteOrderForSyncDhPub(void *rec, uint32_t direction);
void VbrnCvtByteOrderForDhSupport(void *rec, uint32_t direction);
void CvtByteOrderForMkfHdr(void *rec, uint32_t direction);
void CvtByteOrderForMkParamHeader(void *rec, uint32_t direction);
void CvtByteOrderForMkfMk(void *rec, uint32_t direction);

/* ---- lifetimes and 3-byte numbers ------------------------------------------ */
uint64_t SetLifeTime(struct KzrCtx *ctx, uint32_t days, VbrnDateTime *create, VbrnDateTime *expire);
/* Big-endian fields of 1 to 4 bytes (3 in every current use). */
uint64_t TransStrToUint(struct KzrCtx *ctx, const uint8_t *field, uint32_t len, uint32_t *out);
/* A value that does not fit the field is refused (151) rather than cut. */
uint64_t TransUintToStr(struct KzrCtx *ctx, uint32_t value, uint8_t *field, uint32_t len);

#ifdef __cplusplus
}
#endif

#endif /* VBRN_UTIL_H */
