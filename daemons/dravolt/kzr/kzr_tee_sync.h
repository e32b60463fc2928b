/*
 * Synchronisation batches of keys held by the trusted application: the
 * master packs the blobs of the selected master keys 30 at a time, the
 * application encrypts them under the batch key and the master sends the
 * encrypted records; with the orsel flag the orsel keys of the key set of
 * tag 4 follow the same way (private-key record and public key, each batch
 * with the set's store key). The agent collects 30 received records at a
 * time and the application decrypts them into blobs under the agent's root
 * key, private keys into records under the agent's own store key. The
 * records on the wire are those of a software batch, so either side may be
 * in software.
 */
#ifndef KZR_TEE_SYNC_H
#define KZR_TEE_SYNC_H

#include <stdint.h>

#include "kzr_ksf.h"
#include "kzr_sync_msg.h"
#include "kzr_tee.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KzrCtx;

#define KZR_TEE_BATCH_KEYS 30u
#define KZR_TEE_PLAIN_HEAD 39u
#define KZR_TEE_DEC_HEAD 103u
#define KZR_TEE_PLAIN_BATCH_LEN 49050u
#define KZR_TEE_ENC_BATCH_LEN 50130u
#define KZR_TEE_DEC_BATCH_LEN 50970u
#define KZR_TEE_RECV_RECORD_LEN 1671u

/* The master's side (CacEnvMasterSyncSendCaMk): md the running digest. */
typedef struct KzrTeeSyncSendArgs {
  void *md;
  const KzrKsfMem *keyStore;
  const KzrDomainList *domains;
  void *param;
  KzrSyncSendFunc send;
  const KzrCaEnvSkRec *sk;
  uint32_t withOrsel; /* 1: the orsel keys of the selection follow the master keys */
} KzrTeeSyncSendArgs;

/* The agent's side (CacEnvAgentSyncRecvCaMk): count records into keyStore,
 * whose shared update number becomes updateNumber. */
typedef struct KzrTeeSyncRecvArgs {
  void *md;
  void *param;
  KzrSyncRecvFunc recv;
  KzrKsfMem *keyStore;
  const KzrCaEnvSkRec *sk;
  uint32_t count;
  uint32_t updateNumber;
} KzrTeeSyncRecvArgs;

uint64_t KzrCaMasterSkEncMkPrepare(struct KzrCtx *ctx, void *args);
uint64_t KzrCaAgentRecvTeeKeyAndProcess(struct KzrCtx *ctx, void *args);

#ifdef __cplusplus
}
#endif

#endif /* KZR_TEE_SYNC_H */
