/*
 * Changes of the live key store and the files made from it: registering,
 * creating, removing and activating master keys, key status, root-key
 * replacement, renewal of the in-memory mask, check and rewrite of the
 * key-store files, generation of single key-store files, filtered exports
 * and imports from key-store files.
 *
 * Every change works on a clone of the live image: the clone is changed,
 * written to every key-store file (WriteKsfSafety, which also raises its
 * update numbers) and only then installed. On any failure the clone is
 * freed, so the live image, its update numbers and the files stay as they
 * were. The callers (the public operations) hold the lock masks; the
 * installation takes lock 3 unless the caller already holds it (the
 * operations that say so below).
 */
#ifndef KZR_CHANGE_H
#define KZR_CHANGE_H

#include <stdint.h>

#include "kzr_ksf.h"
#include "kzr_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KzrCtx;

/* ---- records ------------------------------------------------------------------------ */

/* One entry of a master-key batch (24 bytes): the key id is written by
 * creation and read by activation; the remaining bytes are not read. */
typedef struct KzrMkBatchEntry {
  uint32_t domainId;
  uint32_t keyId;
  uint8_t unread[16];
} KzrMkBatchEntry;
typedef struct KzrMkBatch {
  int32_t count;
  KzrMkBatchEntry *entries;
} KzrMkBatch;

/* One remove-by-count request (12 bytes); `removed` is the public
 * operations' output and not read here. */
typedef struct KzrRmvByCountReq {
  uint32_t domainId;
  int32_t count;
  uint32_t removed;
} KzrRmvByCountReq;

#pragma pack(push, 4)
/* One remove-by-count result (12 bytes, packed): the information of the
 * removed keys (`count` records, allocated by the removal, freed by the
 * caller with KzrFreeRmvResults) and their number. */
typedef struct KzrRmvByCountResult {
  KzrMkInfo *infos;
  uint32_t count;
} KzrRmvByCountResult;
#pragma pack(pop)

/* Key material of a registration. */
typedef struct KzrKeyDesc {
  const uint8_t *key;
  uint32_t len;
} KzrKeyDesc;

/* Export by one domain (2056 all domains) and domain type (2 any type);
 * withHw 0 writes a version-2 file from a version-3 store. */
typedef struct KzrExportParam {
  uint32_t domainId;
  uint32_t domainType;
  uint32_t withHw;
} KzrExportParam;

/* Export of a list of domains (one id 2056: all domains). */
typedef struct KzrBatchExportParam {
  const KzrDomainList *domains;
  uint32_t withHw;
} KzrBatchExportParam;

/* Export of chosen keys: each by domain and key id, with an optional
 * 8-byte hash that finds the key when it was renumbered. */
typedef struct KzrExportKeyEntry {
  uint32_t domainId;
  uint32_t keyId;
  const uint8_t *hash;
  uint32_t hashLen;
} KzrExportKeyEntry;
typedef struct KzrExportByKeys {
  const KzrExportKeyEntry *entries;
  int32_t count;
  uint32_t withHw;
} KzrExportByKeys;

/* Import from a key-store file (8 bytes). */
#define KZR_IMPORT_REPLACE 1u
#define KZR_IMPORT_INCREMENTAL 2u
typedef struct KzrImportParam {
  uint32_t domainId;   /* 2056 all domains */
  uint16_t version;    /* the file's key-store version */
  uint8_t domainType;  /* 2 any type */
  uint8_t action;      /* KZR_IMPORT_REPLACE or KZR_IMPORT_INCREMENTAL */
} KzrImportParam;

#ifdef __cplusplus
static_assert(sizeof(KzrMkBatchEntry) == 24, "batch entry is 24 bytes");
static_assert(sizeof(KzrRmvByCountReq) == 12, "remove request is 12 bytes");
static_assert(sizeof(KzrRmvByCountResult) == 12, "remove result is 12 bytes");
static_assert(sizeof(KzrImportParam) == 8, "import parameters are 8 bytes");
#endif

/* ---- master keys ---------------------------------------------------------------------- */

/* Adds an application-supplied key (1..232 bytes; the crypto environment
 * takes at most 112 in software) to a domain whose keys are registered.
 * kind and protect are handed to the crypto environment (kind 5: a key
 * wrapped for the trusted application, protect its protection record).
 * The key is not active (status 2) and notified with change kind 3. */
uint64_t MemRegisterMkEx(struct KzrCtx *ctx, uint32_t domainId, uint32_t keyId, uint32_t shared,
                         const VbrnBuff *protect, const KzrKeyDesc *key, uint32_t kind);
/* One generated key per entry, each with the domain's largest key id plus
 * one, written into the entry. */
uint64_t MemBatchCreateMkEx(struct KzrCtx *ctx, KzrMkBatch *batch, uint32_t shared);
/* Removes one key that is not active; its information goes to *removed. */
uint64_t MemRmvMk(struct KzrCtx *ctx, uint32_t domainId, uint32_t keyId, uint32_t shared,
                  KzrMkInfo *removed);
/* The domain holds a key and count is 1 to its key count minus one. */
uint64_t CheckRmvMkCount(struct KzrCtx *ctx, uint32_t domainId, int32_t count);
/* Per request, the oldest keys of status 0 from the smallest key id up,
 * never the domain's newest key; a key of status 1 or 2 ends that domain.
 * results[i] receives the removed keys' information (free with
 * KzrFreeRmvResults, also after a failure). */
uint64_t MemBatchRmvMkByCount(struct KzrCtx *ctx, uint32_t count, const KzrRmvByCountReq *reqs,
                              KzrRmvByCountResult *results, uint32_t shared);
void KzrFreeRmvResults(struct KzrCtx *ctx, KzrRmvByCountResult *results, uint32_t count);
/* Sets status 0..2; *changed becomes 1 and *info the key's new information
 * when the status differed (only then is anything written). */
uint64_t MemSetMkStatus(struct KzrCtx *ctx, uint32_t domainId, uint32_t keyId, uint32_t shared,
                        uint8_t status, uint32_t *changed, KzrMkInfo *info);
/* Activates each entry's key and deactivates the other keys of its domain
 * and key type; notifyArr (KzrMkInfo elements, owning) receives a copy of
 * each deactivated and each activated key, for the caller to notify. */
uint64_t MemBatchActivateMk(struct KzrCtx *ctx, const KzrMkBatch *batch, VbrnArr *notifyArr,
                            uint32_t shared);
/* A new array for MemBatchActivateMk's notifications. */
VbrnArr *KzrNewMkInfoArr(struct KzrCtx *ctx);

/* ---- root key and mask ------------------------------------------------------------------ */

/* A new root key of version for a clone of the live store, written to
 * every copy; the clone is installed after the write (lock3Held: the
 * caller holds lock 3, as under the public operation's mask 6). */
uint64_t MemUpdateRootKey(struct KzrCtx *ctx, const uint8_t *material, uint32_t len,
                          uint16_t version, uint32_t lock3Held);
/* 321 without key-store files; change check; the old root key's expiry
 * notification; MemUpdateRootKey with the store's version. takeLock 1
 * takes locks 0 and 3 around it; with 0 the caller holds lock 0 only. */
uint64_t UpdateRootKey(struct KzrCtx *ctx, const uint8_t *material, uint32_t len,
                       uint32_t takeLock);
/* Outside enclave mode: a new mask, every masked key of a clone of the live
 * store (master keys, root-key materials, asymmetric key sets) and the
 * context's loaded root keys carried over to it, then the clone installed.
 * A failure leaves the live store and the old mask in force. The caller
 * holds lock 3 (mask 6). */
uint64_t MemRefreshMkMaskEx(struct KzrCtx *ctx);

/* ---- key-store files ---------------------------------------------------------------------- */

/* Check (rewrite 0) or repair (rewrite 1) the key-store files from a clone,
 * which is installed after a successful check. */
uint64_t MemCheckKeyStore(struct KzrCtx *ctx, uint32_t rewrite, uint64_t *rewriteResult);
uint64_t MemAddDomainEx(struct KzrCtx *ctx, const KzrDomainCfg *domain);
/* Single files made from the live store, which does not change. */
uint64_t MemGenerateKsfAll(struct KzrCtx *ctx, const char *fileName);
uint64_t MemGenerateKsfByDomain(struct KzrCtx *ctx, uint32_t domainId, const char *fileName);
/* A version-3 store written as version 1 or 2. */
uint64_t MemGenerateV1V2V3Ksf(struct KzrCtx *ctx, uint16_t version, const char *fileName);
/* Rewrites the key-store files from a clone (version 3: its storage root
 * key re-encrypted), installed after the write. */
uint64_t MemReGenerateKsf(struct KzrCtx *ctx);

/* ---- export and import ------------------------------------------------------------------- */

uint64_t MemExportKsf(struct KzrCtx *ctx, const char *fileName, const KzrExportParam *param);
uint64_t MemBatchExportKsf(struct KzrCtx *ctx, const char *fileName,
                           const KzrBatchExportParam *param);
uint64_t MemExportByKeys(struct KzrCtx *ctx, const char *fileName, const KzrExportByKeys *param);
/* Keys of a key-store file, replacing (one domain or all) or added
 * incrementally; nothing is written when they equal the live keys. */
uint64_t MemImportKsf(struct KzrCtx *ctx, const char *fileName, const KzrImportParam *param);

#ifdef __cplusplus
}
#endif

#endif /* KZR_CHANGE_H */
