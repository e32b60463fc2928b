/*
 * The crypto environment: the single switch between software mode, where
 * keys live masked in the component's memory and the software adapter does
 * the cryptography, and enclave mode, where the key-management trusted
 * application holds the keys and the component keeps only their blobs.
 * Callers never test the mode themselves for these operations.
 */
#ifndef CAC_ENV_H
#define CAC_ENV_H

#include <stdint.h>

#include "cac_adapter.h"
#include "cac_asym.h"
#include "kzr_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KzrCtx;
struct KzrCaTeeParam;
struct KzrCaEnvExpRec;

/* ---- parameter records ------------------------------------------------------ */

#define CAC_RK_PARAM_LEN 952u

typedef struct CacRkParam {
  uint8_t *rk;
  uint32_t rkLen;
} CacRkParam;

/* Key and hash lengths: capacity on entry, produced length on return. */
typedef struct CacMkParam {
  uint32_t word;  /* not set by the fill helpers; the HMAC request sends it */
  uint32_t alg;
  uint8_t *key;
  uint32_t keyLen;
  uint8_t *hash;
  uint32_t hashLen;
} CacMkParam;

typedef struct CacWkParam {
  uint32_t kdfAlg;
  uint32_t iter;
  uint8_t *out;
  uint32_t outLen;
  const uint8_t *salt;
  uint32_t saltLen;
} CacWkParam;

typedef struct CacCryptOperParam {
  uint32_t alg;
  uint32_t flag;
  uint32_t dataLen;
  const uint8_t *data;
} CacCryptOperParam;

typedef struct CacEnvHmacParam {
  uint32_t lead;
  CacRkParam rk;
  uint8_t *blob;
  uint32_t blobLen;
  CacMkParam mk;
  CacCryptOperParam op;
} CacEnvHmacParam;

void CacInitRkParam(CacRkParam *param, uint8_t *record);
void CacInitMkParam(CacMkParam *param, uint8_t *key, uint32_t keyLen);
void CacInitAllMkParam(CacMkParam *param, uint32_t alg, uint8_t *key, uint32_t keyLen,
                       uint8_t *hash, uint32_t hashLen);
void CacInitWkParam(CacWkParam *param, uint32_t kdfAlg, uint8_t *out, uint32_t outLen,
                    const uint8_t *salt, uint32_t saltLen, uint32_t iter);
void CacInitCryptOperParam(CacCryptOperParam *param, uint32_t alg, const uint8_t *data,
                           uint32_t dataLen, uint32_t flag);

/* ---- mode ------------------------------------------------------------------- */

uint32_t PriKzrSysGetIsEnclave(struct KzrCtx *ctx);
void PriKzrSysSetEnclave(struct KzrCtx *ctx, uint32_t isEnclave);
/* A hardware key manager beside the trusted application (enclave mode). */
uint32_t PriKzrSysGetHaveHw(struct KzrCtx *ctx);

/* Algorithm configuration getters. */
uint32_t CfgGetSymAlg(struct KzrCtx *ctx);
uint32_t CfgGetKdfAlg(struct KzrCtx *ctx);
uint32_t CfgGetHmacAlg(struct KzrCtx *ctx);
uint32_t CfgGetHashAlg(struct KzrCtx *ctx);
uint32_t CfgGetWorkkeyIter(struct KzrCtx *ctx);
uint32_t CfgGetSaltLen(struct KzrCtx *ctx);

/* Key length of a root master key or storage-root-key cipher. */
uint64_t KzrGetRMKeyByteLen(uint32_t alg, uint32_t *len);

/* ---- dispatch ----------------------------------------------------------------- */

uint64_t CacEnvTeeInit(struct KzrCtx *ctx, const struct KzrCaTeeParam *teeParam);
uint64_t CacEnvTeeUninit(struct KzrCtx *ctx);
uint64_t CacEnvCreateRk(struct KzrCtx *ctx, uint8_t *primitive);
uint64_t CacEnvCreateMk(struct KzrCtx *ctx, uint32_t keyLen, const CacRkParam *rk,
                        CacMkParam *mk);
uint64_t CacEnvRegisterMk(struct KzrCtx *ctx, uint32_t kind, const VbrnBuff *keyPart2,
                          const VbrnBuff *key, const CacRkParam *rk, CacMkParam *mk);
uint64_t CacEnvImpExpMk(struct KzrCtx *ctx, uint32_t alg, uint32_t mode, const VbrnBuff *rk,
                        const VbrnBuff *item7, const VbrnBuff *item3, VbrnBuff *out,
                        VbrnBuff *out2, uint32_t flag);
uint64_t CacEnvUpdateKeyWithRkProtectKey(struct KzrCtx *ctx, uint32_t alg, const VbrnBuff *rk,
                                         const VbrnBuff *item13, const VbrnBuff *item17,
                                         const VbrnBuff *item7, const VbrnBuff *item3,
                                         VbrnBuff *out, VbrnBuff *out2);
uint64_t CacUpdateSrk(struct KzrCtx *ctx, const uint8_t *primitive);
uint64_t CacBatchGetMkHash(struct KzrCtx *ctx, const uint8_t *primitive, const VbrnBuff *batch,
                           uint32_t value, VbrnBuff *out);
uint64_t CacEnvEncryptAsymKey(struct KzrCtx *ctx, uint32_t alg, const VbrnBuff *item2,
                              const VbrnBuff *item13, const VbrnBuff *data, VbrnBuff *out);
uint64_t CacEnvPbkdf2(struct KzrCtx *ctx, const CacMkParam *mk, CacWkParam *wk);
uint64_t CacEnvHmac(struct KzrCtx *ctx, const CacEnvHmacParam *param, const uint8_t *data,
                    uint32_t dataLen, uint8_t *out, uint32_t *outLen);
uint64_t CacEnvUnprotectData(struct KzrCtx *ctx, const uint8_t *in, uint32_t inLen, uint8_t *out,
                             uint32_t *outLen);
void CacEnvCipherReleaseCtx(struct KzrCtx *ctx, CacCtx **cacCtx);
void CacEnvHmacReleaseCtx(struct KzrCtx *ctx, void **macCtx);
/* The work key of a master-key blob under the live key store's root key. */
uint64_t CacEnvExpWk(struct KzrCtx *ctx, const struct KzrCaEnvExpRec *req, const VbrnBuff *mk,
                     VbrnBuff *out);
uint64_t CacEnvGetIvLen(struct KzrCtx *ctx, uint32_t *ivLen);
uint32_t CacEnvGetPlainLen(struct KzrCtx *ctx, uint32_t plainLen, uint32_t cipherLen);
uint64_t CacNotSupportUnderTee(struct KzrCtx *ctx);

uint64_t CacEnvMasterDhGenKeypair(struct KzrCtx *ctx, const DhFuns *dhFns, uint32_t alg,
                                  uint8_t *pri, uint32_t *priLen, uint8_t *pub,
                                  uint32_t *pubLen);
uint64_t CacEnvMasterDhShareKeyDerive(struct KzrCtx *ctx, const DhFuns *dhFns, uint32_t alg,
                                      const uint8_t *pri, uint32_t priLen,
                                      const uint8_t *peerPub, uint32_t peerPubLen, uint8_t *out,
                                      uint32_t *outLen);
uint64_t CacEnvAgentDhShareKeyDerive(struct KzrCtx *ctx, const DhFuns *dhFns, uint32_t alg,
                                     uint8_t *pri, uint32_t *priLen, const uint8_t *peerPub,
                                     uint32_t peerPubLen, uint8_t *pub, uint32_t *pubLen,
                                     uint8_t *out, uint32_t *outLen);
/* 1 when alg is supported, else 0. */
uint32_t CacEnvCheckSupportDHAlg(struct KzrCtx *ctx, uint32_t alg, const uint8_t *table,
                                 uint32_t tableLen);
uint64_t CacEnvGetSupportDHAlg(struct KzrCtx *ctx, uint8_t *table, uint32_t *tableLen);
void CacEnvReleaseDHCtx(struct KzrCtx *ctx);
uint64_t CacEnvDhSymbolSupport(struct KzrCtx *ctx, DhFuns *dhFns);
uint64_t CacEnvCheckSupportDh(struct KzrCtx *ctx, const DhFuns *dhFns);

/* The key-store procedures of the trusted application (migration, root-key
 * re-wrap, synchronisation batches). The component's own are in force by
 * default (null restores them); a procedure left null answers 1 in enclave
 * mode. */
typedef struct KzrTeeStoreOps {
  uint64_t (*updateMk)(struct KzrCtx *ctx, uint32_t mode, void *keyStore, void *newKey);
  uint64_t (*updateRootKey)(struct KzrCtx *ctx, void *keyStore, void *newKey);
  uint64_t (*upGradeToTee)(struct KzrCtx *ctx, void *keyStore);
  uint64_t (*impUpdAsym)(struct KzrCtx *ctx, uint32_t mode, void *keyStore, void *key,
                         void *item7, void *orselKeys);
  uint64_t (*updateOrselKey)(struct KzrCtx *ctx, void *rk, void *newKey, void *keyStore);
  uint64_t (*orselKeyUpGradeTee)(struct KzrCtx *ctx, void *rk, void *keyStore);
  uint64_t (*masterSyncSendCaMk)(struct KzrCtx *ctx, void *args);
  uint64_t (*agentSyncRecvCaMk)(struct KzrCtx *ctx, void *args);
} KzrTeeStoreOps;
void KzrSetTeeStoreOps(const KzrTeeStoreOps *ops);

uint64_t CacEnvUpdateMk(struct KzrCtx *ctx, uint32_t mode, void *keyStore, void *newKey);
uint64_t CacEnvUpdateRootKey(struct KzrCtx *ctx, void *keyStore, void *newKey);
uint64_t CacEnvUpGradeToTee(struct KzrCtx *ctx, void *keyStore);
uint64_t CacEnvImpUpdAsym(struct KzrCtx *ctx, uint32_t mode, void *keyStore, void *key,
                          void *item7, void *orselKeys);
uint64_t CacEnvUpdateOrselKey(struct KzrCtx *ctx, void *rk, void *newKey, void *keyStore);
uint64_t CacEnvOrselKeyUpGradeTee(struct KzrCtx *ctx, void *rk, void *keyStore);
uint64_t CacEnvMasterSyncSendCaMk(struct KzrCtx *ctx, void *args);
uint64_t CacEnvAgentSyncRecvCaMk(struct KzrCtx *ctx, void *args);

#ifdef __cplusplus
}
#endif

#endif /* CAC_ENV_H */
