/*
 * Packets of the proxy/agent protocol over an HDC session. A message of 1 to
 * 0x300000 bytes travels as packets of at most one segment, each a 16-byte
 * header (four little-endian u32: totalDataSize, firstFrame,
 * totalPacketsNum, dataPacketOffset) and a slice of the message.
 * DtReceiveData refuses any packet sequence that breaks the header rules.
 * The client side (connecting to a device and forwarding one request) is
 * what a host-side peer of the proxy uses.
 */
#ifndef DRAVOLT_PROXY_HDC_H
#define DRAVOLT_PROXY_HDC_H

#include <stdint.h>

#include "varnok/hdc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DT_HEADER_SIZE 16u
#define DT_MAX_DATA_SIZE 0x300000u
#define DT_RECV_BUF_COUNT 512
#define DT_HDC_SERVICE_TYPE 14
#define DT_HDC_CLIENT_SESSIONS 96

#define DT_OK 0
#define DT_ERR 1
#define DT_ERR_LOCK 403
#define DT_ERR_SESSION_CLOSED 501
#define DT_ERR_NO_ROOM 72

typedef struct HdcPacketHeader {
  uint32_t totalDataSize;
  uint32_t firstFrame;
  uint32_t totalPacketsNum;
  uint32_t dataPacketOffset;
} HdcPacketHeader;

typedef struct DtSessionCtx {
  HDC_SESSION session;
  uint64_t blockFlag; /* wait mode of every send and receive, 0..2 */
  uint32_t timeout;   /* handed with the wait mode */
} DtSessionCtx;

typedef struct DtRequest {
  const uint8_t *buffer;
  uint32_t start;
  uint32_t end;
} DtRequest;

typedef struct DtResponse {
  uint8_t *buffer;
  uint32_t capacity;
  uint32_t length;
} DtResponse;

/* 0, 1 or 501 (the peer closed the session). */
int DtSendData(const DtSessionCtx *ctx, const uint8_t *data, uint32_t len);
/* 0 or 1. On success *data is a new buffer of exactly *len bytes that the
 * caller frees with free(); on failure *data is NULL. */
int DtReceiveData(const DtSessionCtx *ctx, uint8_t **data, uint32_t *len);

void DtHdcFreeMsg(struct drvHdcMsg *msg);
void CloseHdcSession(HDC_SESSION session);

/* Connects a session of service type 14 to devId through the process's
 * shared client (*client, created on first use): 0, 1 or 403. */
int HdcClientSessionConnect(uint32_t devId, HDC_SESSION *session, HDC_CLIENT *client);
void CloseHdcClient(HDC_CLIENT *client);
/* Sends request bytes [start, end) and reads one reply into the response
 * buffer: 0, 1, or 72 when the reply exceeds its capacity. */
int ForwardMsgToDev(const DtSessionCtx *ctx, const DtRequest *request, DtResponse *response);

#ifdef __cplusplus
}
#endif

#endif
