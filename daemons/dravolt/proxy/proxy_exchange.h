/*
 * The key exchanges of the proxy: the challenge (first u32 0x29), and
 * client authentication with work-key delivery (first u32 0x16), with the
 * token and key-block derivation they share with the agent.
 */
#ifndef DRAVOLT_PROXY_EXCHANGE_H
#define DRAVOLT_PROXY_EXCHANGE_H

#include <stdint.h>

#include "nortam/tlv.h"
#include "proxy_file.h"
#include "proxy_hdc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PROXY_MSG_AUTH_RESP 0x17u
#define PROXY_MSG_WK_REQ 0u
#define PROXY_MSG_WK_RESP 1u
#define PROXY_MSG_CHALLENGE_RESP 0x2Au

#define PROXY_CHALLENGE_LEN 32u
#define PROXY_CHALLENGE_ANSWER_LEN 36u
#define PROXY_CHALLENGE_BUF 128u
#define PROXY_MAX_GROUP_DEVICES 64
#define PROXY_RAND_LEN 16u
#define PROXY_NEGOT_INFO_LEN 36u
#define PROXY_IV_LEN 16u
#define PROXY_GROUP_KEY_ID 10u

/* A group of one device asked to skip the challenge while the setting does
 * not allow it: refused in the encrypted work-key response. */
#define PROXY_ERR_SINGLE_DEVICE 1005

typedef struct NegotInfo {
  uint32_t deriveKeyIterNum;
  uint32_t deriveHmacAlgId;
  uint32_t encAlgId;
  uint32_t hmacAlgId;
  uint8_t reserved[20];
} NegotInfo;

typedef struct TokenKeyParam {
  ProxyBytes clientRandNum;
  ProxyBytes serverRandNum;
  const NegotInfo *negotInfo;
  const char *psk;
} TokenKeyParam;

/* A copy of the byte item name (the caller frees it): the library's code. */
int GetTlvBytes(const TlvList *list, const char *name, ProxyBytes *out);

/* mk[0] "mkCipherText", mk[1] "mkHmac" (copies; the caller frees them). */
int GetMkCipherFromTlv(const TlvList *list, ProxyBytes mk[2]);

int ChallenProcess(DtSessionCtx *session, const uint8_t *msg, uint32_t len);

int CheckNegotInfo(const NegotInfo *info);
/* The outputs are allocated by the caller with their full lengths; on
 * success their lengths are the bytes produced. */
int GenTokenAndKey(const TokenKeyParam *param, ProxyBytes *clientToken, ProxyBytes *serverToken,
                   ProxyBytes *keyBlock);
/* Allocates the three outputs and fills them (the other end's view). */
int CalcAuthData(const TokenKeyParam *param, ProxyBytes *clientToken, ProxyBytes *serverToken,
                 ProxyBytes *keyBlock);

int CfsMsgProc(DtSessionCtx *session, const uint8_t *msg, uint32_t len);

/* Work-key response layout: a fresh IV of 16 bytes, then the AES-GCM
 * cipher text and its 16-byte tag. */
int EncryptWkResp(uint32_t encAlgId, const ProxyBytes *keyBlock, const ProxyBytes *plain, ProxyBytes *out);

#ifdef __cplusplus
}
#endif

#endif
