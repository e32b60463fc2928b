/*
 * One session of the proxy: HostMsgProc receives the first message and
 * chooses the exchange by its first little-endian u32 (0x16 client
 * authentication, 0x29 challenge, anything else the TLS relay). The
 * exchanges are entries of a handler table so that each is served where
 * it is built and a test can watch the choice.
 */
#ifndef DRAVOLT_PROXY_MSG_H
#define DRAVOLT_PROXY_MSG_H

#include <pthread.h>
#include <stdint.h>

#include "proxy_hdc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PROXY_MSG_CFS_REQ 0x16u
#define PROXY_MSG_CHALLENGE 0x29u

/* An exchange: the session and its first message (owned by the caller).
 * Its result is logged when nonzero. */
typedef int (*ProxyExchange)(DtSessionCtx *session, const uint8_t *msg, uint32_t len);

typedef struct ProxyHandlers {
  ProxyExchange cfs;       /* first u32 0x16 */
  ProxyExchange challenge; /* first u32 0x29 */
  ProxyExchange relay;     /* any other first u32 */
} ProxyHandlers;

/* Serialises the key-management work across sessions. */
extern pthread_mutex_t g_mutexLock;

int HostMsgProcInit(void);
void HostMsgProcFinalize(void);
/* Replaces the handler table (NULL restores the built-in one). */
void HostMsgProcSetHandlers(const ProxyHandlers *handlers);
/* Session thread body: one exchange, then the session is closed and its
 * context freed. */
void HostMsgProc(DtSessionCtx *session);

#ifdef __cplusplus
}
#endif

#endif
