/*
 * Master/agent synchronisation: the messages that pass between a master and
 * an agent, their records and byte order, and the channel layer that carries
 * them over the caller's send and receive callbacks.
 *
 * Every message is a 12-byte header followed by its body; all multi-byte
 * integers on the wire are big-endian. The component owns no transport: the
 * caller's callbacks send or receive exactly the bytes asked for, may block,
 * and own every time-out. Each call is measured against the time limit of
 * operation class 1 and a slow one is logged, never aborted.
 */
#ifndef KZR_SYNC_MSG_H
#define KZR_SYNC_MSG_H

#include <stddef.h>
#include <stdint.h>

#include "kzr_ksf.h"
#include "kzr_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KzrCtx;

/* Transport callbacks: non-zero when all len bytes were sent, or exactly
 * len bytes were received. */
typedef uint32_t (*KzrSyncSendFunc)(void *param, const uint8_t *buf, uint32_t len);
typedef uint32_t (*KzrSyncRecvFunc)(void *param, uint8_t *buf, uint32_t len);

/* ---- message types and records -------------------------------------------------- */

#define KZR_SYNC_MSG_BATCH 0u       /* master -> agent: batch header */
#define KZR_SYNC_MSG_PARAM 1u       /* master -> agent: KzrMkParamHeader */
#define KZR_SYNC_MSG_NEGO_CAP 2u    /* both: negotiation capability */
#define KZR_SYNC_MSG_DH_ALG 3u      /* both: DH algorithm list */
#define KZR_SYNC_MSG_DH_PUB 4u      /* both: KzrSyncDhPub */
#define KZR_SYNC_MSG_DH_SUPPORT 5u  /* both: u32 DH support */
#define KZR_SYNC_MSG_ERROR 6u       /* agent -> master: u32 result code */
#define KZR_SYNC_MSG_CNF_COUNT 10u  /* master -> agent: u16 configuration count */
#define KZR_SYNC_MSG_CNF 11u        /* master -> agent: KzrSyncCnf */
#define KZR_SYNC_MSG_RESPONSE 20u   /* agent -> master: u32 result code */

#define KZR_SYNC_VERSION 1u
#define KZR_SYNC_HEADER_LEN 12u
#define KZR_SYNC_BATCH_FIXED_LEN 32u
#define KZR_SYNC_NEGO_CAP_LEN 8u
#define KZR_SYNC_NEGO_CAP_BIT 0x80u
#define KZR_SYNC_DH_ALG_NUM 16u
#define KZR_SYNC_DH_PUB_MAX 164u
#define KZR_SYNC_DIGEST_LEN 32u
#define KZR_SYNC_CNF_MAX_COUNT 10u
#define KZR_SYNC_UNKNOWN_BODY_MAX 512u
#define KZR_SYNC_SALT_MAX 32u
#define KZR_SYNC_SALT_LEN 16u
#define KZR_SYNC_IV_MAX 32u
#define KZR_SYNC_ENC_DATA_MAX 1084u
#define KZR_SYNC_ENC_MK_MAX 164u
#define KZR_SYNC_ORSEL_SEND_MAX 1596u
#define KZR_SYNC_DOMAIN_MAX 1024u

/* Receive modes of the agent. */
#define KZR_SYNC_RECV_ALL 2056u
#define KZR_SYNC_RECV_ONE 2057u
#define KZR_SYNC_RECV_BATCH 2058u

/* Key classes of a received record and of a domain result. */
#define KZR_SYNC_CLASS_MK 1u
#define KZR_SYNC_CLASS_ORSEL 2u

#pragma pack(push, 1)
typedef struct KzrSyncMkHeader {
  uint16_t type;
  uint16_t version;
  uint32_t length;   /* bytes after the header */
  uint32_t counter;  /* batch header: the master's shared update number; else 0 */
} KzrSyncMkHeader;

typedef struct KzrMkParamHeader {
  uint32_t domainCount;
  uint32_t keyCount;
  uint32_t rmvDomainCount;
  uint8_t salt[KZR_SYNC_SALT_MAX];
  uint32_t saltLen;
  uint32_t iter;
  uint8_t reserved[32];
} KzrMkParamHeader;

typedef struct KzrSyncDhPub {
  uint8_t key[KZR_SYNC_DH_PUB_MAX];
  uint32_t keyLen;
} KzrSyncDhPub;

typedef struct KzrSyncDhAlgList {
  uint32_t alg[KZR_SYNC_DH_ALG_NUM];
} KzrSyncDhAlgList;

typedef struct KzrSyncMk {
  KzrMkInfo info;
  uint32_t keyLen;
  uint8_t key[KZR_MK_KEY_MAX];
} KzrSyncMk;

/* The fixed part of one encrypted key; the encrypted key and, for an orsel
 * key, its plain public key follow it. */
typedef struct KzrSyncEncMk {
  uint8_t iv[KZR_SYNC_IV_MAX];
  uint32_t ivLen;
  KzrOrselMkInfo info;
  uint8_t keyClass;
  uint32_t encLen;
  uint32_t pubLen;
} KzrSyncEncMk;

typedef struct KzrSyncCnf {
  uint32_t hashAlg;
  uint8_t reserved[24];
} KzrSyncCnf;
#pragma pack(pop)

/* The caller's control parameters (88 bytes). */
typedef struct KzrSyncCtrlParam {
  uint32_t dhAlg[KZR_SYNC_DH_ALG_NUM]; /* by preference; 0 ends; empty means 6146 */
  uint32_t asymFlagA;
  uint32_t asymFlagB;
  uint8_t reserved[16];
} KzrSyncCtrlParam;

/* One per-domain result of a reception (24 bytes). */
typedef struct KzrSyncDomainResult {
  uint32_t domainId;
  uint32_t result;   /* 1: the domain got an active key the agent did not hold */
  uint32_t keyClass; /* 1 master keys, 2 orsel keys */
  uint8_t reserved[12];
} KzrSyncDomainResult;

typedef struct KzrSyncInfo {
  uint32_t filled;
  uint32_t capacity;
  uint32_t count;
  KzrSyncDomainResult *entries;
} KzrSyncInfo;

#ifdef __cplusplus
static_assert(sizeof(KzrSyncMkHeader) == 12, "synchronisation header is 12 bytes");
static_assert(sizeof(KzrMkParamHeader) == 84, "parameter header is 84 bytes");
static_assert(sizeof(KzrSyncDhPub) == 168, "public-key message is 168 bytes");
static_assert(sizeof(KzrSyncDhAlgList) == 64, "algorithm list is 64 bytes");
static_assert(sizeof(KzrSyncMk) == 196, "plain key record is 196 bytes");
static_assert(sizeof(KzrSyncEncMk) == 75, "encrypted key record head is 75 bytes");
static_assert(offsetof(KzrSyncEncMk, keyClass) == 66, "key class at 66");
static_assert(sizeof(KzrSyncCnf) == 28, "configuration message is 28 bytes");
static_assert(sizeof(KzrSyncCtrlParam) == 88, "control parameters are 88 bytes");
static_assert(sizeof(KzrSyncDomainResult) == 24, "domain result is 24 bytes");
#endif

/* ---- channel operations ----------------------------------------------------------- */

/* The callback's result (non-zero for success); null callback: 0. */
uint32_t KzrSendData(struct KzrCtx *ctx, void *param, const uint8_t *buf, uint32_t len,
                     KzrSyncSendFunc send, const char *opName);
uint32_t KzrRecvData(struct KzrCtx *ctx, void *param, uint8_t *buf, uint32_t len,
                     KzrSyncRecvFunc recv, const char *opName);

/* 1 when the header (counter 0) was sent, else 0. */
uint32_t SyncSendHeader(struct KzrCtx *ctx, uint16_t type, uint32_t length, void *param,
                        KzrSyncSendFunc send);
/* 0; 302 header not sent; 291 payload not sent. */
uint64_t KzrSendInfoWithHeader(struct KzrCtx *ctx, uint16_t type, const uint8_t *buf,
                               uint32_t len, void *param, KzrSyncSendFunc send);
/* Receives one message of the expected type and length into buf. The header
 * is added to digest (an md context, or null); the payload is not. A type-6
 * message in its place returns the peer's code. */
uint64_t KzrRecvInfoWithHeader(struct KzrCtx *ctx, void *digest, uint16_t type, uint8_t *buf,
                               uint32_t len, void *param, KzrSyncRecvFunc recv);
/* The rest of KzrRecvInfoWithHeader once the header is in (host order). */
uint64_t KzrRecvInfoAfterHeader(struct KzrCtx *ctx, const KzrSyncMkHeader *hdr, uint16_t type,
                                uint8_t *buf, uint32_t len, void *param, KzrSyncRecvFunc recv);
uint64_t KzrMasterSyncTwoWayChannel(struct KzrCtx *ctx, uint16_t type, const uint8_t *sendBuf,
                                    uint32_t sendLen, void *sendParam, KzrSyncSendFunc send,
                                    uint8_t *recvBuf, uint32_t recvLen, void *recvParam,
                                    KzrSyncRecvFunc recv);
uint64_t KzrAgentSyncTwoWayChannel(struct KzrCtx *ctx, uint16_t type, uint8_t *recvBuf,
                                   uint32_t recvLen, void *recvParam, KzrSyncRecvFunc recv,
                                   const uint8_t *sendBuf, uint32_t sendLen, void *sendParam,
                                   KzrSyncSendFunc send);
/* 0 or 291; the bytes go into digest after they were sent or received. */
uint64_t MasterSendSyncData(struct KzrCtx *ctx, void *digest, const uint8_t *buf, uint32_t len,
                            void *param, KzrSyncSendFunc send);
uint64_t AgentRecvSyncData(struct KzrCtx *ctx, void *digest, uint8_t *buf, uint32_t len,
                           void *param, KzrSyncRecvFunc recv);
/* A header (counter as given) through MasterSendSyncData. */
uint64_t SyncSendHeaderWithHash(struct KzrCtx *ctx, void *digest, uint16_t type, uint32_t length,
                                uint32_t counter, void *param, KzrSyncSendFunc send);
/* hdr in host order: 0; 304 type; 305 version; 306 length. */
uint64_t SyncCheckHeader(struct KzrCtx *ctx, const KzrSyncMkHeader *hdr, uint16_t type,
                         uint16_t version, uint32_t length);
/* Receives a header into hdr (host order; into digest when given): 0 or 303. */
uint64_t SyncRecvHeader(struct KzrCtx *ctx, void *digest, KzrSyncMkHeader *hdr, void *param,
                        KzrSyncRecvFunc recv);
/* 0; 302 header; 307 value. */
uint64_t SyncSendAgentResponse(struct KzrCtx *ctx, void *param, KzrSyncSendFunc send,
                               uint32_t value);
/* The agent's answer: 0, 303 header, 307 value, or the non-zero value. */
uint64_t SyncRecvAgentResponse(struct KzrCtx *ctx, void *param, KzrSyncRecvFunc recv);
/* An error message (type 6, length 4, code) to the master; 0, 302 or 291. */
uint64_t SyncSendErrorMsg(struct KzrCtx *ctx, void *param, KzrSyncSendFunc send, uint32_t code);
/* Receives the 32-byte trailer (outside the digest), finishes the digest
 * and compares: 0 or 291. The digest context is released. */
uint64_t AgentRecvAndCheckHash(struct KzrCtx *ctx, void **digest, void *param,
                               KzrSyncRecvFunc recv, uint8_t trailer[KZR_SYNC_DIGEST_LEN]);

/* Checks a received batch header (host order): type 0, version 1, length at
 * least 32; plain: length - 32 a multiple of 196 and count their quotient;
 * encrypted: count = keyCount. At most maxCount keys. 0 or 291. */
uint64_t CheckAgentData(struct KzrCtx *ctx, const KzrSyncMkHeader *hdr, uint32_t *count,
                        uint32_t encrypted, uint32_t keyCount, uint32_t maxCount);

/* ---- orsel records ------------------------------------------------------------------ */

/* The sender's limit on one encrypted orsel record: its encrypted private
 * part and plain public part together at most 1596 bytes; else 152. */
uint64_t SyncCheckOrselSendLen(struct KzrCtx *ctx, uint32_t encLen, uint32_t pubLen);
/* The receiver's check of a record's class against its key type (host
 * order): class 1 carries a symmetric key type, class 2 an asymmetric one.
 * 0; 151 for another class; 292 when the key type is of the other kind. */
uint64_t SyncCheckRecordClass(struct KzrCtx *ctx, const KzrSyncEncMk *head);
/* A received record's class as the isAsym flag of the domain checks. */
uint32_t SyncRecordIsOrsel(const KzrSyncEncMk *head);

/* ---- record conversions ------------------------------------------------------------- */

#define KZR_SYNC_TO_NET 0u
#define KZR_SYNC_TO_HOST 1u
/* min(srcCount, dstCount) values between host and network order. */
void CvtByteOrderForU32Arr(const uint32_t *src, uint32_t srcCount, uint32_t *dst,
                           uint32_t dstCount, uint32_t direction);
void VbrnCvtByteOrderForSyncCnf(KzrSyncCnf *cnf, uint32_t direction);
/* 0, or 52 when a date-time is invalid. */
uint64_t CopyMkInfoSymToAsym(struct KzrCtx *ctx, const KzrMkInfo *in, KzrOrselMkInfo *out);
uint64_t CopyMkInfoAsymToSym(struct KzrCtx *ctx, const KzrOrselMkInfo *in, KzrMkInfo *out);

#ifdef __cplusplus
}
#endif

#endif /* KZR_SYNC_MSG_H */
