/*
 * Moving whole key sets through the key-management trusted application:
 * a software key store upgraded into the application's protection, every
 * key re-wrapped when the root key changes, and the private keys of the
 * asymmetric key sets re-protected or wrapped for import.
 *
 * keyStore is a KzrKsfMem, rk and newKey are root-key primitive records
 * (SrkPrimitive), key and item7 are VbrnBuff items (item7 may be null) and
 * orselMemory is one OrselKsfMem. Entries converted before a failure keep
 * their new blobs; the caller discards a partly converted image.
 */
#ifndef KZR_TEE_MIGRATE_H
#define KZR_TEE_MIGRATE_H

#include <stdint.h>

#include "cac_env.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KzrCtx;

/* Mode 0 imports the masked software keys, mode 3 re-wraps the blobs from
 * the primitive newKey to the key store's own. */
uint64_t KzrCaUpdImpMk(struct KzrCtx *ctx, uint32_t mode, void *keyStore, void *newKey);
/* The master keys and then the store keys of every key set, from the old
 * primitive newKey to the key store's current one. */
uint64_t KzrTeeUpdateRootKey(struct KzrCtx *ctx, void *keyStore, void *newKey);
uint64_t KzrCaUpdateOrselKey(struct KzrCtx *ctx, void *rk, void *newKey, void *keyStore);
/* A software key store into the application under its (new) primitive. */
uint64_t KzrUpGradeToTee(struct KzrCtx *ctx, void *keyStore);
uint64_t KzrOrselKeyUpGradeTee(struct KzrCtx *ctx, void *rk, void *keyStore);
/* Mode 7: each private key wrapped locally under the plain key `key` into
 * the import record (u32 algorithm, 16-byte IV, 16-byte tag area, cipher
 * text) and handed to the application; other modes re-protect the blobs. */
uint64_t KzrCaImpUpdAsym(struct KzrCtx *ctx, uint32_t mode, void *keyStore, void *key,
                         void *item7, void *orselMemory);

#define KZR_IMP_RECORD_HEAD 36u

/* The procedures above and the synchronisation batches (kzr_tee_sync.h) as
 * the crypto environment's store operations. */
KzrTeeStoreOps KzrBuiltinTeeStoreOps(void);

#ifdef __cplusplus
}
#endif

#endif /* KZR_TEE_MIGRATE_H */
