/*
 * The mask over every key the component keeps in memory, the storage-root-
 * key ciphers, the loaded hardware and trusted-application root keys, and
 * the trusted application's key blobs and primitive check.
 */
#ifndef KZR_RK_H
#define KZR_RK_H

#include <stdint.h>

#include "kzr_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KzrCtx;
struct KzrCaTeeParam;

/* ---- mask ------------------------------------------------------------------- */

uint64_t InitMaskCode(struct KzrCtx *ctx);
void UninitMaskCode(struct KzrCtx *ctx);
/* outLen: capacity on entry, length on return. Masking is self-inverse. */
uint64_t ProtectData(struct KzrCtx *ctx, const uint8_t *in, uint32_t len, uint8_t *out,
                     uint32_t *outLen);
uint64_t UnprotectData(struct KzrCtx *ctx, const uint8_t *in, uint32_t len, uint8_t *out,
                       uint32_t *outLen);
uint64_t ProtectDataSameBuf(struct KzrCtx *ctx, uint8_t *buf, uint32_t len);
uint64_t UnprotectDataSameBuf(struct KzrCtx *ctx, uint8_t *buf, uint32_t len);
/* Carries len bytes masked under `from` over to the context's current mask
 * in place; the plain bytes never appear. */
uint64_t RemaskDataSameBuf(struct KzrCtx *ctx, const KzrMaskCode *from, uint8_t *buf,
                           uint32_t len);
/* The same for the storage root keys of the loaded root keys. */
uint64_t KzrRemaskDataForMaskedKey(struct KzrCtx *ctx, const KzrMaskCode *from);
uint64_t KzrProtectDataForMaskedKey(struct KzrCtx *ctx);
uint64_t KzrUnprotectDataForMaskedKey(struct KzrCtx *ctx);

/* ---- storage-root-key ciphers ------------------------------------------------ */

#define KZR_SRK_LEN 128u
/* key must hold 128 bytes; *keyLen becomes the cipher's key length. */
uint64_t KzrGetRealKey(struct KzrCtx *ctx, const KsfHardRk *rec, uint32_t alg, uint8_t *key,
                       uint32_t *keyLen);
uint64_t KzrEncBySrk(struct KzrCtx *ctx, const KsfHardRk *rec, uint32_t alg, const uint8_t *plain,
                     uint32_t plainLen, const VbrnBuff *iv, uint8_t *cipher, uint32_t *cipherLen);
uint64_t KzrDecBySrk(struct KzrCtx *ctx, const KsfHardRk *rec, uint32_t alg,
                     const uint8_t *cipher, uint32_t cipherLen, const VbrnBuff *iv, uint8_t *plain,
                     uint32_t *plainLen);

uint64_t KzrEncBySrkWithTag(struct KzrCtx *ctx, const KsfHardRk *rec, uint32_t alg,
                            const VbrnBuff *iv, const uint8_t *plain, uint32_t plainLen,
                            uint8_t *cipher, uint32_t *cipherLen, uint8_t *tag, uint32_t tagLen);
uint64_t KzrDecBySrkWithTag(struct KzrCtx *ctx, const KsfHardRk *rec, uint32_t alg,
                            const VbrnBuff *iv, const uint8_t *tag, uint32_t tagLen,
                            const uint8_t *cipher, uint32_t cipherLen, uint8_t *plain,
                            uint32_t *plainLen);

/* ---- hardware and trusted-application root keys ----------------------------- */

/* One entry of the context's array of loaded root keys (184 bytes). */
typedef struct HardRkMem {
  uint64_t handle;
  KsfHardRk rec;
  uint32_t userCount;
  uint8_t srk[KZR_SRK_LEN]; /* masked; zero in enclave mode */
} HardRkMem;

typedef struct KzrHardRkInitParam {
  const struct KzrCaTeeParam *teeParam; /* enclave mode */
  const void *hwParam;                  /* hardware mode */
  uint32_t hwParamLen;
} KzrHardRkInitParam;

uint64_t KzrHardRkInit(struct KzrCtx *ctx, const KzrHardRkInitParam *param);
uint64_t KzrHardRkUninit(struct KzrCtx *ctx);
/* *primitive: the caller's 952-byte record, or null to have one allocated. */
uint64_t KzrHardRkNew(struct KzrCtx *ctx, KsfHardRk *rec, SrkPrimitive **primitive);
uint64_t KzrHardRkLoad(struct KzrCtx *ctx, const KsfHardRk *rec);
uint64_t KzrHardRkCloneMember(struct KzrCtx *ctx, const KsfHardRk *src, KsfHardRk *dst);
uint64_t KzrHardRkRemove(struct KzrCtx *ctx, const KsfHardRk *rec);
void KzrKsfHardRkRmvFree(struct KzrCtx *ctx, KsfHardRk *rec);
void KzrKsfHardRkUnloadFree(struct KzrCtx *ctx, KsfHardRk *rec);
uint64_t KzrEncByHrk(struct KzrCtx *ctx, const KsfHardRk *rec, const uint8_t *in, uint32_t inLen,
                     uint8_t *out, uint32_t *outLen);
uint64_t KzrDecByHrk(struct KzrCtx *ctx, const KsfHardRk *rec, const uint8_t *in, uint32_t inLen,
                     uint8_t *out, uint32_t *outLen);
uint64_t KzrHardRkReEncSrk(struct KzrCtx *ctx, KsfHardRk *rec);
/* HMAC of buffer[0, dataLen) written at buffer + 64. */
uint64_t KzrHardRkGetKsfHmac(struct KzrCtx *ctx, const KzrKsfImage *image, uint32_t hmacAlg,
                             uint8_t *buffer, uint32_t dataLen, uint32_t *outLen);
void KzrAssignKsfHardRk(KsfHardRk *src, KsfHardRk *dst);
void KzrAssignKsfTeeRk(uint8_t *src, uint32_t srcLen, uint8_t *dst, uint32_t dstLen);
uint64_t FillKsfHardRk(struct KzrCtx *ctx, const KsfHardRk *src, KsfHardRk *dst);
/* Unmasks the entry's storage root key into key (128 bytes). */
uint64_t GetAllKey(struct KzrCtx *ctx, const KsfHardRk *rec, uint8_t *key);
/* The entry that holds rec's buffers, or null; *index receives its place. */
HardRkMem *FindHardRkMem(struct KzrCtx *ctx, const KsfHardRk *rec, int32_t *index);

/* ---- blobs and primitive records --------------------------------------------- */

#define KZR_TEEMK_HEAD 36u
uint64_t CheckRkPrimitive(struct KzrCtx *ctx, const SrkPrimitive *primitive);
/* iv and tag receive new buffers (16 bytes each) that the caller frees. */
uint64_t ParseTeeMk(struct KzrCtx *ctx, const uint8_t *blob, uint32_t blobLen, uint32_t *alg,
                    uint8_t **iv, uint32_t *ivLen, uint8_t **tag, uint32_t *tagLen,
                    uint8_t *cipher, uint32_t *cipherLen);
uint64_t FillTeeMk(struct KzrCtx *ctx, const uint8_t *cipher, uint32_t cipherLen, uint32_t alg,
                   const uint8_t *iv, uint32_t ivLen, const uint8_t *tag, uint32_t tagLen,
                   uint8_t *blob, uint32_t *blobLen);

#ifdef __cplusplus
}
#endif

#endif /* KZR_RK_H */
