/*
 * Master/agent synchronisation: the key batch. The master streams the
 * master keys of the selected shared domains, plain or encrypted under a
 * batch key derived from the negotiated shared secret, and in an encrypted
 * batch when asked the orsel keys of those domains (private half encrypted,
 * public half in plain after it), behind a running SHA-256 digest whose
 * value follows the last record; the agent checks every record and the
 * digest, builds its next key store beside the live one, merges, writes it
 * when something changed and only then makes it live.
 * Then the whole exchanges and their public operations.
 */
#ifndef KZR_SYNC_BATCH_H
#define KZR_SYNC_BATCH_H

#include <stdint.h>

#include "kzr_ksf.h"
#include "kzr_sync_nego.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KzrCtx;

#define KZR_SYNC_MODE_PLAIN 0u
#define KZR_SYNC_MODE_ENCRYPTED 1u
#define KZR_SYNC_HASH_DEFAULT 0x404u /* SHA-256 */

/* Selection check: 1 to the configured domain count, no repeats, each a
 * configured shared domain, or the single id 2056. */
uint64_t SyncCheckSendDomainArray(struct KzrCtx *ctx, const KzrDomainList *domains);
/* Receive-mode check of the caller's result record. */
uint64_t SyncCheckRecvDomainArray(struct KzrCtx *ctx, uint32_t recvMode, const KzrSyncInfo *info);
/* Master keys of the selected shared domains in image and, with withOrsel,
 * the keys of its orsel set (tag 4) in selected shared domains. */
uint64_t MasterSendGetKeyCount(struct KzrCtx *ctx, const KzrKsfMem *image,
                               const KzrDomainList *domains, uint32_t *count, uint32_t withOrsel);

/* The master's batch; share is used in encrypted mode. withOrsel adds the
 * orsel keys of the selected shared domains to an encrypted batch; plain
 * records carry master keys only. */
uint64_t MemMasterSendBatchMk(struct KzrCtx *ctx, const KzrDomainList *domains, void *param,
                              KzrSyncSendFunc send, uint32_t mode, const KzrSyncShare *share,
                              uint32_t withOrsel);
/* The agent's reception in recvMode (2056, 2057, 2058), digest hashAlg. In
 * modes 2057 and 2058 the per-domain results go into info, or (2058 without
 * info) into a new record handed out in *made. */
uint64_t MemAgentRecvMkByDomain(struct KzrCtx *ctx, uint32_t recvMode, uint32_t hashAlg,
                                KzrSyncInfo *info, void *param, KzrSyncRecvFunc recv,
                                uint32_t mode, const KzrSyncShare *share, KzrSyncInfo **made);
void ReleaseRecvSyncInfo(struct KzrCtx *ctx, KzrSyncInfo *info);

/* Shared with the trusted application's batches: whether a master key is
 * sent (selected and of a shared domain), the agent's domain check of a
 * received key (messages with one %u) and the check of an encrypted
 * record's head (host order). */
uint64_t SyncMkIsSent(struct KzrCtx *ctx, const KzrMemMk *mk, const KzrDomainList *domains,
                      uint32_t *sent);
uint64_t SyncCheckRecvDomain(struct KzrCtx *ctx, uint32_t domainId, uint32_t isAsym,
                             const char *missFmt, const char *kindFmt);
uint64_t SyncCheckEncKeyHead(struct KzrCtx *ctx, const KzrSyncEncMk *head);
/* Whether an orsel key is sent: selected and of a shared domain. */
uint64_t SyncOrselIsSent(struct KzrCtx *ctx, const MemOrselKey *key, const KzrDomainList *domains,
                         uint32_t *sent);
/* Before the first orsel key of a reception goes into recvImage: copies of
 * cur's orsel sets without their keys, or a new orsel set; *prepared is set
 * once done and the call does nothing after that. */
uint64_t SyncPrepareRecvOrselSets(struct KzrCtx *ctx, const KzrKsfMem *cur, KzrKsfMem *recvImage,
                                  uint32_t *prepared);

/* ---- whole exchanges -------------------------------------------------------------- */

uint64_t KzrMasterSyncSendKey(struct KzrCtx *ctx, KzrSyncCtx *syncCtx,
                              const KzrDomainList *domains);
uint64_t KzrAgentSyncRecvKey(struct KzrCtx *ctx, KzrSyncCtx *syncCtx);
uint64_t KzrAgentGetRecvResult(struct KzrCtx *ctx, const KzrSyncCtx *syncCtx,
                               KzrSyncInfo *result);

/* ---- public operations -------------------------------------------------------------- */

/* The synchronisation list: a count and entries of 16 bytes whose first
 * u32 is a domain id. */
typedef struct KzrSyncSendEntry {
  uint32_t domainId;
  uint8_t rest[12];
} KzrSyncSendEntry;
typedef struct KzrSyncSendList {
  int32_t count;
  const KzrSyncSendEntry *entries;
} KzrSyncSendList;

uint64_t MultiKzrSyncSendKey(struct KzrCtx *ctx, KzrSyncCtx *syncCtx, const KzrSyncSendList *list);
uint64_t MultiKzrSyncRecvKey(struct KzrCtx *ctx, KzrSyncCtx *syncCtx);
uint64_t MultiKzrGetRecvResult(struct KzrCtx *ctx, KzrSyncCtx *syncCtx, KzrSyncInfo *result);
uint64_t KzrSyncSendKey(KzrSyncCtx *syncCtx, const KzrSyncSendList *list);
uint64_t KzrSyncRecvKey(KzrSyncCtx *syncCtx);
uint64_t KzrGetRecvResult(KzrSyncCtx *syncCtx, KzrSyncInfo *result);

/* Plain batches without negotiation: refused (559) unless the plain
 * setting is on. */
typedef struct KzrBatchDomainList {
  int32_t count;
  const uint32_t *ids;
} KzrBatchDomainList;
uint64_t MultiKzrMasterBatchSendMk(struct KzrCtx *ctx, const KzrBatchDomainList *list,
                                   void *param, KzrSyncSendFunc send);
uint64_t MultiKzrAgentRecvMkEx(struct KzrCtx *ctx, void *param, KzrSyncRecvFunc recv,
                               uint32_t recvMode, KzrSyncInfo *info, uint32_t hashAlg);
uint64_t KzrMasterBatchSendMk(const KzrBatchDomainList *list, void *param, KzrSyncSendFunc send);
uint64_t KzrAgentRecvMkEx(void *param, KzrSyncRecvFunc recv, uint32_t recvMode,
                          KzrSyncInfo *info, uint32_t hashAlg);

#ifdef __cplusplus
}
#endif

#endif /* KZR_SYNC_BATCH_H */
