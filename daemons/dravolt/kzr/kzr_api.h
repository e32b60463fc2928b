/*
 * The public read side of the component and the work-key delivery of data
 * protection. MultiKzr* operations take the context first; each Kzr* runs
 * the same operation on the default context.
 */
#ifndef KZR_API_H
#define KZR_API_H

#include <stdint.h>

#include "kzr_ksm.h"
#include "kzr_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KzrCtx;

/* The caller's PBKDF2 record of a work key: salt buffer (saltLen is its
 * capacity on entry, the salt length on return) and the iteration count. */
typedef struct KzrWkPbkdf2 {
  uint8_t *salt;
  uint32_t saltLen;
  uint32_t iter;
} KzrWkPbkdf2;

/* Work-key parameters given by the caller. */
typedef struct KzrWkDerive {
  uint32_t wkAlg;
  uint32_t kdfAlg;
  uint32_t iter;
  const uint8_t *salt;
  uint32_t saltLen;
} KzrWkDerive;

/* ---- queries ------------------------------------------------------------------------ */

uint64_t MultiKzrGetMkStatus(struct KzrCtx *ctx, uint32_t domainId, uint32_t keyId,
                             uint8_t *status);
int32_t MultiKzrGetMkCount(struct KzrCtx *ctx);
int32_t MultiKzrGetMkCountByDomain(struct KzrCtx *ctx, uint32_t domainId);
uint64_t MultiKzrGetMk(struct KzrCtx *ctx, int32_t index, KzrMkInfo *info);
uint64_t MultiKzrGetMkDetail(struct KzrCtx *ctx, uint32_t domainId, uint32_t keyId,
                             KzrMkInfo *info, uint8_t *key, uint32_t *keyLen);
uint64_t MultiKzrGetMkDetailByHash(struct KzrCtx *ctx, const uint8_t *hash, uint32_t hashLen,
                                   KzrMkInfo *info, uint8_t *key, uint32_t *keyLen);
uint64_t MultiKzrGetMkInfoByContent(struct KzrCtx *ctx, const uint8_t *key, uint32_t keyLen,
                                    KzrMkInfo *info);
uint64_t MultiKzrGetMkHash(struct KzrCtx *ctx, uint32_t domainId, uint32_t keyId, uint8_t *hash,
                           uint32_t *hashLen);
uint64_t MultiKzrGetActiveMk(struct KzrCtx *ctx, uint32_t domainId, KzrMkInfo *info,
                             uint8_t *key, uint32_t *keyLen);
uint64_t MultiKzrGetMaxMkId(struct KzrCtx *ctx, uint32_t domainId, uint32_t *keyId);
uint64_t MultiKzrGetMinMkId(struct KzrCtx *ctx, uint32_t domainId, uint32_t *keyId);
uint64_t MultiKzrGetRootKeyInfo(struct KzrCtx *ctx, uint8_t attributes[24]);

uint64_t KzrGetMkStatus(uint32_t domainId, uint32_t keyId, uint8_t *status);
int32_t KzrGetMkCount(void);
int32_t KzrGetMkCountByDomain(uint32_t domainId);
uint64_t KzrGetMk(int32_t index, KzrMkInfo *info);
uint64_t KzrGetMkDetail(uint32_t domainId, uint32_t keyId, KzrMkInfo *info, uint8_t *key,
                        uint32_t *keyLen);
uint64_t KzrGetMkDetailByHash(const uint8_t *hash, uint32_t hashLen, KzrMkInfo *info,
                              uint8_t *key, uint32_t *keyLen);
uint64_t KzrGetMkInfoByContent(const uint8_t *key, uint32_t keyLen, KzrMkInfo *info);
uint64_t KzrGetMkHash(uint32_t domainId, uint32_t keyId, uint8_t *hash, uint32_t *hashLen);
uint64_t KzrGetActiveMk(uint32_t domainId, KzrMkInfo *info, uint8_t *key, uint32_t *keyLen);
uint64_t KzrGetMaxMkId(uint32_t domainId, uint32_t *keyId);
uint64_t KzrGetMinMkId(uint32_t domainId, uint32_t *keyId);
uint64_t KzrGetRootKeyInfo(uint8_t attributes[24]);

/* ---- work-key delivery ----------------------------------------------------------------- */

/* The domain's active key by preference, a fresh random salt and the
 * configured iteration count (fixedSalt 1: 16 bytes, one iteration). */
uint64_t GetWkByActiveMk(struct KzrCtx *ctx, uint32_t domainId, const KzrTypePref *pref,
                         uint32_t wkAlg, uint32_t fixedSalt, uint8_t *key, uint32_t *keyLen,
                         uint32_t algCfg[6], KzrWkPbkdf2 *pbkdf2);
uint64_t GetWkByMkIDHash(struct KzrCtx *ctx, uint32_t domainId, uint32_t keyId,
                         const uint8_t *hash, uint32_t hashLen, const KzrWkDerive *derive,
                         uint8_t *key, uint32_t *keyLen);
uint64_t GetWkByMkDetail(struct KzrCtx *ctx, uint32_t domainId, uint32_t keyId,
                         const KzrWkDerive *derive, uint8_t *key, uint32_t *keyLen);
/* The salt length is the configured one when saltChoice is 1 and one is
 * configured, else 8; salt must hold saltCap >= that many bytes. */
uint64_t GetWkByActiveMkWithHash(struct KzrCtx *ctx, uint32_t domainId, uint32_t wkAlg,
                                 uint8_t *salt, uint32_t saltCap, uint32_t saltChoice,
                                 uint8_t *key, uint32_t *keyLen, uint32_t *keyId, uint8_t *hash,
                                 uint32_t hashCap, uint32_t algCfg[6], uint32_t *saltLenUsed);

#ifdef __cplusplus
}
#endif

#endif /* KZR_API_H */
