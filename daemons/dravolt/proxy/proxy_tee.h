/*
 * The proxy's adapter to the SSL trusted application through the TEE client
 * library, and the TLS relay built on it: the agent's TLS records are
 * carried to the TA and its answers back, up to ten rounds per session,
 * ending with one result (type 19) or register-master-key (type 3) message.
 */
#ifndef DRAVOLT_PROXY_TEE_H
#define DRAVOLT_PROXY_TEE_H

#include <stdint.h>

#include "proxy_file.h"
#include "proxy_hdc.h"
#include "tee_client_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PROXY_SSL_TA_PATH "/var/a1c06018-eeca-4b82-9a63-55cfa390cadb.sec"
#define PROXY_TA_BUF_SIZE 0x2000u
#define PROXY_RELAY_ROUNDS 10
#define PROXY_ERR_TA_PARAM 600

#define PROXY_MSG_RELAY_HANDSHAKE 15u
#define PROXY_MSG_RELAY_RESULT 19u
#define PROXY_MSG_REG_MK 3u
#define PROXY_MSG_REG_MK_RESP 4u

#define PROXY_REG_MSG_BUF 0x800u
#define PROXY_REG_MK_BUF 0x200u

TEEC_Result InitializeTeeContext(TEEC_Context *ctx);
void FinalizeTeeContext(TEEC_Context *ctx);
TEEC_Result OpenSslTeeSession(TEEC_Context *ctx, TEEC_Session *session, const ProxyBytes *first);
int CloseTeeSession(TEEC_Session *session);
/* Reads "cipher_suites" (when cipherSuites is given) and "hand_shake_msg";
 * the copies belong to the caller. */
int ParseHandShakeMsg(const ProxyBytes *msg, ProxyBytes *cipherSuites, ProxyBytes *handshake);
TEEC_Result SendSslHandShakeMsgToTA(const ProxyBytes *handshake, ProxyBytes *reply, TEEC_Session *session);
TEEC_Result GetTlsRespFromTa(uint32_t resultCode, uint32_t innerTag, ProxyBytes *reply, TEEC_Session *session);
/* mk[0] the master-key cipher text, mk[1] its HMAC: capacities in, sizes out. */
TEEC_Result GetRegCipherMkAndPskFromTa(const ProxyBytes *tlsBuf, ProxyBytes *msg, ProxyBytes mk[2],
                                       TEEC_Session *session);
/* The code a type-19 result becomes for the TA. */
uint32_t MapResultCode(int32_t result);

/* One relay message: the reply is allocated here (no reply: length 0 and
 * no data); *endFlag is set when the message ends the relay. */
int CtsMsgProc(const ProxyBytes *msg, ProxyBytes *reply, TEEC_Session *session, uint8_t *endFlag);
/* The register-master-key message (type 3): the type-4 reply. */
int RegisterMkProc(const ProxyBytes *msg, ProxyBytes *reply, TEEC_Session *session);
/* The relay exchange of a session whose first message is neither 0x16 nor
 * 0x29. */
int RelayProc(DtSessionCtx *session, const uint8_t *msg, uint32_t len);

#ifdef __cplusplus
}
#endif

#endif
