// The framework's layer over the device HAL's host-device channels: clients,
// servers, sessions and their attributes, whole-message send and receive
// (messages cut into packets of one segment and joined again), and the
// zeroing allocator every framework message uses.
#ifndef VRX_HDC_API_H
#define VRX_HDC_API_H

#include "varnok/hdc.h"

#include <cstddef>
#include <cstdint>

// One packet per channel buffer: {u32 data length, u32 magic, u8 last flag}
// and the payload from offset 9; the header counts as 12 bytes.
constexpr uint32_t kHdcPacketMagic = 0xB0;
constexpr uint32_t kHdcPacketHeadLen = 12;
constexpr uint32_t kHdcPacketDataOffset = 9;
constexpr uint32_t kHdcSegmentMin = 1024;
constexpr uint32_t kHdcSegmentMax = 1024 + 0x7FC00;
// Largest message the receiving side joins.
constexpr uint32_t kHdcMessageMax = 64u << 20;

void *IdeXmalloc(size_t size);
void IdeXfree(void *ptr);
void *IdeXrmalloc(void *ptr, size_t oldSize, size_t newSize);

int HdcClientCreate(HDC_CLIENT *client);
HDC_CLIENT HdcClientInit(int serviceType);
int HdcClientDestroy(HDC_CLIENT client);
HDC_SERVER HdcServerCreate(int devId, int serviceType);
int HdcServerDestroy(HDC_SERVER server);

int HdcSessionConnect(int peerNode, int peerDevId, HDC_CLIENT client, HDC_SESSION *session);
int HdcSessionConnectEx(int peerNode, int peerDevId, int hostPid, HDC_CLIENT client, HDC_SESSION *session);
HDC_SESSION HdcSessionAccept(HDC_SERVER server);
int HdcSessionClose(HDC_SESSION session);
int HdcSessionDestroy(HDC_SESSION session);

int HdcGetSessionDevId(HDC_SESSION session, int *devId);
int HdcGetSessionRunEnv(HDC_SESSION session, int *runEnv);
int HdcGetSessionVfId(HDC_SESSION session, int *vfId);
int HdcGetSessionPid(HDC_SESSION session, int *pid);
int HdcGetSessionAttr(HDC_SESSION session, int attr, int *value);

int HdcCapacity(uint32_t *segment);

// timeoutMs > 0 with the waiting flag: each packet may wait at most that
// long for room (the HAL's send time-out); 0 waits without limit.
int HdcSessionWrite(HDC_SESSION session, const char *buf, int len, int flag, uint32_t timeoutMs = 0);
// HdcSessionWrite of the len bytes at packet + kHdcPacketDataOffset, framed
// in place when they fit one packet: the kHdcPacketDataOffset bytes before
// them take the packet header and the kHdcPacketHeadLen -
// kHdcPacketDataOffset bytes after them are cleared, so nothing is copied.
// A longer message is sent as HdcSessionWrite sends it.
int HdcSessionWritePacket(HDC_SESSION session, char *packet, int len, int flag, uint32_t timeoutMs = 0);
// The result of a file packet whose file ended before its bytes.
constexpr int kVrxWriteFileShort = -3;
// One packet of headLen bytes at packet + kHdcPacketDataOffset (the header
// is written before them) followed by fileLen bytes of fd from offset, which
// go onto the channel from the file's pages; the packet's trailing bytes are
// sent as zeros. The packet must fit one segment. 0, kVrxWriteFileShort when
// the file holds fewer bytes (nothing of the packet went out and the session
// stays usable), -1 otherwise.
int HdcSessionWriteFilePacket(HDC_SESSION session, char *packet, int headLen, int fd, int64_t offset, int fileLen,
                              int flag, uint32_t timeoutMs = 0);
int HdcWrite(HDC_SESSION session, const char *buf, int len);
int HdcWriteNb(HDC_SESSION session, const char *buf, int len);

// Results: 0 a whole message in *buf (free with IdeXfree), 2 nothing
// arrived, 1 the session is closed, 16 passed through, -1 failure.
int HdcSessionRead(HDC_SESSION session, void **buf, int *len, int mode, uint32_t timeout);
int HdcRead(HDC_SESSION session, void **buf, int *len);
int HdcReadNb(HDC_SESSION session, void **buf, int *len);
int HdcReadTimeout(HDC_SESSION session, void **buf, int *len, uint32_t timeout);

// A message being joined from packets; the buffer grows geometrically.
struct IdeRecvBlock {
    char *buf = nullptr;
    uint32_t len = 0;
    uint32_t cap = 0;
};
// Appends one packet (a channel buffer of bufferLen bytes) to the block:
// 0, or -1 for a bad magic, a data length beyond the buffer or a message
// above kHdcMessageMax. *last tells whether it was the message's last packet.
int HdcRecvBufAppend(const char *packet, uint32_t bufferLen, IdeRecvBlock &block, bool *last);
void HdcFreeRecvBlock(IdeRecvBlock &block);

#endif
