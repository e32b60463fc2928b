/*
 * Master/agent synchronisation: the synchronisation context, the
 * configuration exchange, and the negotiation by which a master and an agent
 * agree on an ephemeral key agreement so that master keys travel encrypted.
 *
 * Plain key transfer (keys in clear on the wire) happens only when the
 * component's plain-synchronisation setting is on; every road that would
 * lead there (a peer without negotiation, missing key-agreement support on
 * either side, the public plain batch operations) is otherwise refused with
 * 559 on both sides and logged at error level.
 */
#ifndef KZR_SYNC_NEGO_H
#define KZR_SYNC_NEGO_H

#include <stdint.h>

#include "cac_asym.h"
#include "kzr_sync_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KzrCtx;

#define KZR_SYNC_CTX_VERSION 1u
#define KZR_SYNC_NOTIFY_VALUE 558u

/* DH ids and the share cipher and key derivation each implies. */
#define KZR_SYNC_SHARE_CIPHER_AES 9u
#define KZR_SYNC_SHARE_CIPHER_SM4 11u
#define KZR_SYNC_SHARE_KDF_SHA256 3076u
#define KZR_SYNC_SHARE_KDF_SM3 3079u

typedef struct KzrSyncCtx {
  uint32_t version;
  uint32_t negoCap; /* 1: take part in the negotiated exchange; 0: behave as an old peer */
  KzrSyncCtrlParam ctrl;
  void *sendParam;
  KzrSyncSendFunc send;
  void *recvParam;
  KzrSyncRecvFunc recv;
  KzrSyncInfo *result; /* the agent's result after a reception */
  DhFuns dhFuns;       /* empty in enclave mode or when the lookup failed */
} KzrSyncCtx;

/* What a negotiation settled: the plain road (setting on), or the agreed
 * algorithm with its share cipher, derivation and the shared secret. */
typedef struct KzrSyncShare {
  uint32_t plain;
  uint32_t dhAlg;
  uint32_t cipherAlg;
  uint32_t kdfAlg;
  uint8_t secret[KZR_SYNC_DH_PUB_MAX];
  uint32_t secretLen;
} KzrSyncShare;
/* Clears the shared secret. */
void KzrSyncShareClear(KzrSyncShare *share);

/* ---- plain-transfer setting -------------------------------------------------------- */

uint64_t MultiKzrSetPlainSyncAllowed(struct KzrCtx *ctx, uint32_t allowed); /* 0 or 1, else 151 */
uint64_t KzrSetPlainSyncAllowed(uint32_t allowed);
uint32_t KzrIsPlainSyncAllowed(struct KzrCtx *ctx);
/* 0 with a warning when plain transfer is allowed; otherwise 559 with an
 * error line naming the road that led there. */
uint64_t KzrSyncCheckPlainAllowed(struct KzrCtx *ctx, const char *side, const char *road);

/* ---- context ------------------------------------------------------------------------ */

uint64_t KzrSyncCreateCtx(struct KzrCtx *ctx, KzrSyncCtx **out, void *sendParam,
                          KzrSyncSendFunc send, void *recvParam, KzrSyncRecvFunc recv);
uint64_t KzrSyncSetNegoCapability(KzrSyncCtx *syncCtx, uint32_t capability);
uint64_t KzrSyncSetCtrlParam(struct KzrCtx *ctx, KzrSyncCtx *syncCtx,
                             const KzrSyncCtrlParam *ctrl);
void KzrSyncFinalCtx(struct KzrCtx *ctx, KzrSyncCtx *syncCtx);
uint64_t KzrCheckSyncCtx(struct KzrCtx *ctx, const KzrSyncCtx *syncCtx);

/* ---- algorithm choice ---------------------------------------------------------------- */

#define KZR_SYNC_DH_TABLE_LEN 8u
/* Local support (1 in enclave mode or with a complete DhFuns table, else 0)
 * and the check of the control list. */
uint64_t KzrCommonPrepareForDh(struct KzrCtx *ctx, const KzrSyncCtx *syncCtx, uint32_t *support,
                               uint8_t *table, uint32_t *tableLen);
uint64_t KzrCheckCtrlParam(struct KzrCtx *ctx, const uint32_t list[KZR_SYNC_DH_ALG_NUM],
                           uint8_t *table, uint32_t *tableLen);
uint64_t KzrCheckDHAlg(struct KzrCtx *ctx, uint32_t *out, uint32_t outCount, const uint32_t *ctrl,
                       uint32_t ctrlCount, const uint8_t *table, uint32_t tableLen);
/* The first id of a that b also holds, and its share cipher and derivation. */
uint64_t KzrAsymGetAlg(struct KzrCtx *ctx, const uint32_t *a, uint32_t countA, const uint32_t *b,
                       uint32_t countB, uint32_t *dhAlg, uint32_t *cipherAlg, uint32_t *kdfAlg);

/* ---- configuration exchange ---------------------------------------------------------- */

uint64_t KzrSyncMasterSendCnf(struct KzrCtx *ctx, void *param, KzrSyncSendFunc send,
                              KzrSyncRecvFunc recv);
/* On success *out holds the received configuration (hash id 0 when the
 * master sent none); release it with KzrSyncAgentRecvCnfFinal. */
uint64_t KzrSyncAgentRecvCnf(struct KzrCtx *ctx, KzrSyncCnf **out, void *param,
                             KzrSyncSendFunc send, KzrSyncRecvFunc recv);
void KzrSyncAgentRecvCnfFinal(struct KzrCtx *ctx, KzrSyncCnf *cnf);

/* ---- negotiation ------------------------------------------------------------------------ */

/* The master's side up to the shared secret. 0 with share->plain = 1 when
 * the plain road was taken (only with the setting on). */
uint64_t KzrMasterNegotiate(struct KzrCtx *ctx, KzrSyncCtx *syncCtx, KzrSyncShare *share);
/* The agent's side; a failure is reported to the master in an error message. */
uint64_t KzrAgentNegotiate(struct KzrCtx *ctx, KzrSyncCtx *syncCtx, KzrSyncShare *share);

/* ---- public operations (context check, role, arguments, lock mask 1) ------------------ */

uint64_t MultiKzrMasterSendCnf(struct KzrCtx *ctx, void *peer, KzrSyncSendFunc send,
                               KzrSyncRecvFunc recv);
uint64_t MultiKzrAgentRecvCnf(struct KzrCtx *ctx, void *peer, KzrSyncCnf **out,
                              KzrSyncSendFunc send, KzrSyncRecvFunc recv);
uint64_t KzrMasterSendCnf(void *peer, KzrSyncSendFunc send, KzrSyncRecvFunc recv);
uint64_t KzrAgentRecvCnf(void *peer, KzrSyncCnf **out, KzrSyncSendFunc send,
                         KzrSyncRecvFunc recv);
void KzrAgentRecvCnfFinal(KzrSyncCnf *cnf);
uint64_t MultiKzrCreateSyncCtx(struct KzrCtx *ctx, KzrSyncCtx **out, void *sendParam,
                               KzrSyncSendFunc send, void *recvParam, KzrSyncRecvFunc recv);
uint64_t KzrCreateSyncCtx(KzrSyncCtx **out, void *sendParam, KzrSyncSendFunc send,
                          void *recvParam, KzrSyncRecvFunc recv);
uint64_t KzrSetNegoCapability(KzrSyncCtx *syncCtx, uint32_t capability);
uint32_t KzrHasNegoCapability(void);
uint64_t MultiKzrSetSyncCtrlParam(struct KzrCtx *ctx, KzrSyncCtx *syncCtx,
                                  const KzrSyncCtrlParam *ctrl);
uint64_t KzrSetSyncCtrlParam(KzrSyncCtx *syncCtx, const KzrSyncCtrlParam *ctrl);
uint64_t KzrFinalSyncCtx(KzrSyncCtx *syncCtx);

#ifdef __cplusplus
}
#endif

#endif /* KZR_SYNC_NEGO_H */
