/*
 * The proxy's HDC session server: one server of service type 14 on the
 * device, an epoll loop in the server thread that accepts connections, and
 * a thread per session (at most DT_MAX_SESSIONS at once). The loop joins
 * the session threads that ended; DtServerCtxFree waits for the others.
 */
#ifndef DRAVOLT_PROXY_SERVER_H
#define DRAVOLT_PROXY_SERVER_H

#include <stdint.h>

#include "proxy_hdc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DT_EPOLL_SIZE 256
#define DT_EPOLL_DEFAULT_TIMEOUT_MS 1000u
#define DT_MAX_SESSIONS 96
#define DT_BLOCK_FLAG_MAX 2u
#define DT_DEFAULT_BLOCK_FLAG 2u

typedef void (*DtDataCallback)(DtSessionCtx *session);

struct DtServerCtx;

typedef struct DtServerOps {
  int (*create)(struct DtServerCtx *ctx);
  int (*accept)(struct DtServerCtx *ctx);
  int (*epollCtl)(struct DtServerCtx *ctx, int op, uint32_t events);
  int (*loop)(struct DtServerCtx *ctx);
} DtServerOps;

typedef struct DtServerCtx {
  HDC_EPOLL epoll;
  HDC_SERVER server;
  const DtServerOps *ops;
  uint32_t epollTimeout;
  volatile uint32_t running; /* read and written by the server thread only */
  DtDataCallback dataCallback;
  uint64_t blockFlag;
  uint32_t timeout;
} DtServerCtx;

typedef struct DtServerParam {
  uint64_t blockFlag;
  uint32_t timeout;
} DtServerParam;

extern const DtServerOps g_op;

DtServerCtx *DtServerCtxNew(int32_t epollTimeout, const DtServerParam *param, DtDataCallback dataCallback);
/* Runs the event loop until it fails or is broken: 0 when broken, 1 when
 * the loop ended on a failure or an unsupported event. */
int DtServerCtxProc(DtServerCtx *ctx);
void ServerLoopBreak(DtServerCtx *ctx);
/* Waits for every session thread to end and joins it, then closes the
 * server. */
void DtServerCtxFree(DtServerCtx *ctx);
void DtHdcServerClose(HDC_SERVER server);
void DtEpollClose(HDC_EPOLL epoll);
/* Closes a session the server accepted and gives its slot back. */
void CloseHdcServerSession(DtSessionCtx *session);
/* Open sessions (for tests and the log). */
int32_t DtSessionCount(void);

/* Runs the server thread to its end: 0 after a loop that was broken, 1 when
 * the thread could not start or the server failed. */
int StartHdcServer(const DtServerParam *param, DtDataCallback dataCallback);

#ifdef __cplusplus
}
#endif

#endif
