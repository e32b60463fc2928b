/*
 * The in-memory key store: the live key-store image of the context, the
 * thread-lock masks and the key-store process lock, the preconditions of
 * the public operations, loading and freeing the store, and the read-only
 * queries over its keys.
 */
#ifndef KZR_KSM_H
#define KZR_KSM_H

#include <stdint.h>

#include "kzr_ksf.h"
#include "kzr_tee.h"
#include "kzr_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KzrCtx;

/* Thread-lock masks: bit value 2 lock 0, 1 lock 1, 4 lock 3. */
#define KZR_LOCK_MASK_0 2u
#define KZR_LOCK_MASK_1 1u
#define KZR_LOCK_MASK_3 4u
#define KZR_LOCK_MASK_ALL 7u

/* Expiry record of notification 4: the key's information and the days
 * since its expiry date. */
typedef struct KzrMkExpireRecord {
  KzrMkInfo info;
  int32_t days;
} KzrMkExpireRecord;

/* Key-type preference list: count and up to seven key types. */
#define KZR_TYPE_PREF_MAX 7u
typedef struct KzrTypePref {
  uint32_t count;
  uint32_t types[KZR_TYPE_PREF_MAX];
} KzrTypePref;

/* ---- live image and locks ------------------------------------------------------------ */

KzrKsfMem *KsmGetKeystore(struct KzrCtx *ctx);
/* Under thread lock 3: frees the old live image and installs image. */
void KsmSetKeystore(struct KzrCtx *ctx, KzrKsfMem *image);
/* The same for a caller that already holds lock 3. */
void KsmSetKeystoreHeld(struct KzrCtx *ctx, KzrKsfMem *image);
/* Take (or release) the locks of mask in the order 0, 1, 3; nothing when
 * take is 0. */
void KzrThreadLock(struct KzrCtx *ctx, uint32_t take, uint32_t mask);
/* Lock 3 shared: for reads of the live image that change nothing; every
 * holder of lock 3 excludes them. */
void KsmReadLock(struct KzrCtx *ctx);
void KsmReadUnlock(struct KzrCtx *ctx);
void KzrThreadUnlock(struct KzrCtx *ctx, uint32_t take, uint32_t mask);
void KzrProcLockKeystore(struct KzrCtx *ctx);
void KzrProcUnlockKeystore(struct KzrCtx *ctx);

/* ---- preconditions -------------------------------------------------------------------- */

uint64_t MemCheckKsfMemAndCfg(struct KzrCtx *ctx);
uint64_t MemCheckKsfMemAndCfgEx(struct KzrCtx *ctx);
/* *shared (optional) becomes 1 for a domain of type 0. */
uint64_t MemCheckCfgDomain(struct KzrCtx *ctx, uint32_t domainId, uint32_t *shared);
uint64_t MemCheckKsfMemAndCfgDomain(struct KzrCtx *ctx, uint32_t domainId, uint32_t *shared);
uint32_t CanManageKzr(struct KzrCtx *ctx);
uint32_t CanUseKzr(struct KzrCtx *ctx);

/* ---- lifecycle ------------------------------------------------------------------------- */

/* Builds the configuration, loads or creates the store (role 1 master, 0
 * agent), takes key sets from the extended copies, converts to version 3
 * where asked and writes the store when that is pending. */
uint64_t MemLoadDataEx(struct KzrCtx *ctx, uint32_t role, const KzrCfgInitParam *cfg);
void MemFreeGlobal(struct KzrCtx *ctx);
void MemFreeGlobalAndRemoveHardRk(struct KzrCtx *ctx);

/* ---- queries on the live image ------------------------------------------------------- */

int32_t MemGetMkCount(struct KzrCtx *ctx);
int32_t MemGetMkCountByDomain(struct KzrCtx *ctx, uint32_t domainId);
uint64_t MemGetMkInfo(struct KzrCtx *ctx, int32_t index, KzrMkInfo *info);
/* Key output: outside enclave mode the plain key; in enclave mode the
 * wrapped form when raw is 1, else the key the trusted application exports. */
uint64_t MemGetMkDetail(struct KzrCtx *ctx, uint32_t domainId, uint32_t keyId, KzrMkInfo *info,
                        uint8_t *key, uint32_t *keyLen, uint32_t raw);
uint64_t MemGetMkDetailByHash(struct KzrCtx *ctx, const uint8_t *hash, uint32_t hashLen,
                              KzrMkInfo *info, uint8_t *key, uint32_t *keyLen, uint32_t raw);
/* The key of the id whose hash matches, else the key of that domain with the
 * hash. */
uint64_t MemGetMkByIDHash(struct KzrCtx *ctx, uint32_t domainId, uint32_t keyId,
                          const uint8_t *hash, uint32_t hashLen, uint8_t *key, uint32_t *keyLen);
/* Refused (706) in enclave mode, where the keys are wrapped. */
uint64_t MemGetMkInfoByContent(struct KzrCtx *ctx, const uint8_t *key, uint32_t keyLen,
                               KzrMkInfo *info);
uint64_t MemGetActiveMk(struct KzrCtx *ctx, uint32_t domainId, const KzrTypePref *pref,
                        KzrMkInfo *info, uint8_t *key, uint32_t *keyLen, uint32_t raw);
uint64_t MemGetActiveMkWithHash(struct KzrCtx *ctx, uint32_t domainId, uint8_t *key,
                                uint32_t *keyLen, uint32_t *keyId, uint8_t *hash,
                                uint32_t hashCap);
uint64_t MemGetMkHash(struct KzrCtx *ctx, uint32_t domainId, uint32_t keyId, uint8_t *hash,
                      uint32_t *hashLen);
uint64_t MemGetMkStatus(struct KzrCtx *ctx, uint32_t domainId, uint32_t keyId, uint8_t *status);
uint64_t MemGetEndMkId(struct KzrCtx *ctx, uint32_t domainId, uint32_t *minId, uint32_t *maxId);
/* kind 1 the smallest, kind 2 the largest key id of the domain. */
uint64_t GetEndMkId(struct KzrCtx *ctx, uint32_t takeLock, uint32_t domainId, uint32_t *id,
                    uint32_t kind);
/* Running check, MemGetMkDetail and the expiry report of the key, without
 * locks (the caller holds lock 3). */
uint64_t MemGetMkDetailReport(struct KzrCtx *ctx, uint32_t domainId, uint32_t keyId,
                              KzrMkInfo *info, uint8_t *key, uint32_t *keyLen, uint32_t raw);
uint64_t GetMkDetail(struct KzrCtx *ctx, uint32_t domainId, uint32_t keyId, KzrMkInfo *info,
                     uint8_t *key, uint32_t *keyLen, uint32_t raw);
/* Notification 4 (with a record) or a warning (without) for a key past the
 * configured grace days. */
void MemCheckIfMkExpired(struct KzrCtx *ctx, const KzrMemMk *mk, KzrMkExpireRecord *record);
uint64_t MemGetRkAttr(struct KzrCtx *ctx, uint8_t out[24]);
uint64_t MemGetKsfUpdateNumFromMem(struct KzrCtx *ctx, uint32_t *out);
uint64_t MemGetSharedMkUpdateNumFromMem(struct KzrCtx *ctx, uint32_t *out);
uint64_t MemGetCfgKsfCnf(struct KzrCtx *ctx, uint32_t out[6]);
/* The key handed to a work-key derivation: in enclave mode the work key the
 * trusted application derives, otherwise the key material itself. */
uint64_t ExportWorkKey(struct KzrCtx *ctx, const uint8_t *mk, uint32_t mkLen,
                       const KzrCaEnvExpRec *wk, uint8_t *out, uint32_t *outLen);
uint32_t GetNotifyStatus(uint8_t status);

#ifdef __cplusplus
}
#endif

#endif /* KZR_KSM_H */
