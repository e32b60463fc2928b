// Sessions over the HAL's host-device channels and the packet framing of
// whole messages.
#include "vrx/hdc_api.h"

#include "helvast.h"
#include "vrx_log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#define VRX_SRC "hdc_api"

namespace {

constexpr int kClientSessions = 96;
constexpr int kClientServiceType = 2;
constexpr int kDestroyBusyTries = 30;

struct PacketHead {
    uint32_t len;
    uint32_t magic;
    uint8_t last;
};

void PutHead(char *packet, uint32_t len, uint8_t last)
{
    uint32_t magic = kHdcPacketMagic;
    std::memcpy(packet, &len, 4);
    std::memcpy(packet + 4, &magic, 4);
    packet[8] = static_cast<char>(last);
}

} // namespace

#undef VRX_SRC
#define VRX_SRC "memory_utils"

void *IdeXmalloc(size_t size)
{
    if (size == 0) {
        return nullptr;
    }
    void *p = std::malloc(size);
    if (p == nullptr) {
        VRX_ERR("ran out of memory while trying to allocate %zu bytes", size);
        return nullptr;
    }
    std::memset(p, 0, size);
    return p;
}

void IdeXfree(void *ptr)
{
    std::free(ptr);
}

void *IdeXrmalloc(void *ptr, size_t oldSize, size_t newSize)
{
    if (newSize == 0) {
        return nullptr;
    }
    if (ptr == nullptr) {
        return IdeXmalloc(newSize);
    }
    void *p = IdeXmalloc(newSize);
    if (p == nullptr) {
        return nullptr;
    }
    std::memcpy(p, ptr, std::min(oldSize, newSize));
    return p;
}

#undef VRX_SRC
#define VRX_SRC "hdc_api"

int HdcClientCreate(HDC_CLIENT *client)
{
    if (client == nullptr) {
        VRX_ERR("client is nullptr");
        return -1;
    }
    int r = drvHdcClientCreate(client, kClientSessions, kClientServiceType, 0);
    if (r != 0 || *client == nullptr) {
        VRX_ERR("Hdc Client Create Failed, error: %d", r);
        return -1;
    }
    return 0;
}

HDC_CLIENT HdcClientInit(int serviceType)
{
    HDC_CLIENT client = nullptr;
    int r = drvHdcClientCreate(&client, kClientSessions, serviceType, 0);
    if (r != 0 || client == nullptr) {
        VRX_WARN("Hdc Client Create Failed, error: %d", r);
        return nullptr;
    }
    return client;
}

int HdcClientDestroy(HDC_CLIENT client)
{
    if (client == nullptr) {
        return 0;
    }
    int r = drvHdcClientDestroy(client);
    if (r != 0) {
        VRX_ERR("Hdc Client Destroy error: %d", r);
        return -1;
    }
    return 0;
}

HDC_SERVER HdcServerCreate(int devId, int serviceType)
{
    HDC_SERVER server = nullptr;
    int r = drvHdcServerCreate(devId, serviceType, &server);
    if (r == HDC_ERR_NOT_UP) {
        VRX_WARN("logDevId %d HDC not ready", devId);
        return nullptr;
    }
    if (r != 0 || server == nullptr) {
        VRX_ERR("logDevId %d create HDC failed, error: %d", devId, r);
        return nullptr;
    }
    VRX_RUN("logDevId %d create HDC server successfully", devId);
    return server;
}

int HdcServerDestroy(HDC_SERVER server)
{
    if (server == nullptr) {
        VRX_ERR("server is nullptr");
        return -1;
    }
    int attempts = 0;
    int r;
    do {
        r = drvHdcServerDestroy(server);
        if (r != 0) {
            VRX_ERR("hdc server destroy error : %d, times %d", r, attempts);
            ++attempts;
            mmSleep(100);
        }
    } while (r == HDC_ERR_BUSY && attempts < kDestroyBusyTries);
    return r == HDC_ERR_BUSY ? -1 : 0;
}

namespace {

int FinishConnect(int r, HDC_SESSION *session)
{
    if (r != 0 || *session == nullptr) {
        VRX_WARN("Hdc session connect exception, ret: %d", r);
        return -1;
    }
    if (drvHdcSetSessionReference(*session) != 0) {
        VRX_ERR("session reference set failed");
        return -1;
    }
    return 0;
}

bool ConnectArgsOk(int peerNode, int peerDevId, HDC_CLIENT client, HDC_SESSION *session)
{
    if (peerNode < 0) {
        VRX_ERR("peer_node is invalid");
        return false;
    }
    if (peerDevId < 0) {
        VRX_ERR("peer_devid is invalid");
        return false;
    }
    if (client == nullptr) {
        VRX_ERR("client is nullptr");
        return false;
    }
    if (session == nullptr) {
        VRX_ERR("session is nullptr");
        return false;
    }
    return true;
}

} // namespace

int HdcSessionConnect(int peerNode, int peerDevId, HDC_CLIENT client, HDC_SESSION *session)
{
    if (!ConnectArgsOk(peerNode, peerDevId, client, session)) {
        return -1;
    }
    if (FinishConnect(drvHdcSessionConnect(peerNode, peerDevId, client, session), session) != 0) {
        return -1;
    }
    VRX_INFO("connect succ, peer_node: %d, peer_devid: %d", peerNode, peerDevId);
    return 0;
}

int HdcSessionConnectEx(int peerNode, int peerDevId, int hostPid, HDC_CLIENT client, HDC_SESSION *session)
{
    if (!ConnectArgsOk(peerNode, peerDevId, client, session)) {
        return -1;
    }
    if (hostPid < 0) {
        VRX_ERR("host_pid is invalid");
        return -1;
    }
    if (FinishConnect(halHdcSessionConnectEx(peerNode, peerDevId, hostPid, client, session), session) != 0) {
        return -1;
    }
    VRX_INFO("connect succ, peer_node: %d, peer_devid: %d, host_pid: %d", peerNode, peerDevId, hostPid);
    return 0;
}

HDC_SESSION HdcSessionAccept(HDC_SERVER server)
{
    HDC_SESSION session = nullptr;
    int r = drvHdcSessionAccept(server, &session);
    if (r != 0 || session == nullptr) {
        VRX_WARN("hdc accept error");
        return nullptr;
    }
    if (drvHdcSetSessionReference(session) != 0) {
        VRX_ERR("set reference error");
        drvHdcSessionClose(session);
        return nullptr;
    }
    return session;
}

int HdcSessionClose(HDC_SESSION session)
{
    if (session == nullptr) {
        VRX_ERR("session is nullptr");
        return -1;
    }
    int r = drvHdcSessionClose(session);
    if (r != 0) {
        VRX_ERR("Hdc Session Close Failed, error: %d", r);
        return -1;
    }
    return 0;
}

int HdcSessionDestroy(HDC_SESSION session)
{
    if (session == nullptr) {
        VRX_ERR("session is nullptr");
        return -1;
    }
    return HdcSessionClose(session);
}

namespace {

int GetAttr(HDC_SESSION session, int attr, int *value, const char *nullText, const char *failText)
{
    if (session == nullptr) {
        VRX_ERR("session is nullptr");
        return -1;
    }
    if (value == nullptr) {
        VRX_ERR("%s", nullText);
        return -1;
    }
    int r = halHdcGetSessionAttr(session, attr, value);
    if (r != 0) {
        VRX_ERR("%s, err: %d", failText, r);
        return -1;
    }
    return 0;
}

} // namespace

int HdcGetSessionDevId(HDC_SESSION session, int *devId)
{
    return GetAttr(session, HDC_ATTR_DEV_ID, devId, "devId is nullptr", "Hdc Get Session DevId Failed");
}

int HdcGetSessionRunEnv(HDC_SESSION session, int *runEnv)
{
    return GetAttr(session, HDC_ATTR_RUN_ENV, runEnv, "runEnv is nullptr", "Hdc Get Session runEnv Failed");
}

int HdcGetSessionVfId(HDC_SESSION session, int *vfId)
{
    return GetAttr(session, HDC_ATTR_VFID, vfId, "vfId is nullptr", "Hdc Get Session VfId Failed");
}

int HdcGetSessionPid(HDC_SESSION session, int *pid)
{
    return GetAttr(session, HDC_ATTR_PEER_PID, pid, "pid is nullptr", "Hdc Get Session Pid Failed");
}

int HdcGetSessionAttr(HDC_SESSION session, int attr, int *value)
{
    return GetAttr(session, attr, value, "value is nullptr", "Hdc get attribute value failed");
}

int HdcCapacity(uint32_t *segment)
{
    if (segment == nullptr) {
        return -1;
    }
    drvHdcCapacity cap{static_cast<uint32_t>(kClientServiceType), 0};
    int r = drvHdcGetCapacity(&cap);
    if (r != 0) {
        VRX_ERR("Get Hdc Capacity Failed,error: %d", r);
        return -1;
    }
    if (cap.maxSegment < kHdcSegmentMin || cap.maxSegment > kHdcSegmentMax) {
        VRX_ERR("Get Hdc Capacity Segment Invalid: %u", cap.maxSegment);
        return -1;
    }
    *segment = cap.maxSegment;
    return 0;
}

// The common start of both writes: the arguments, then the segment size.
static int WriteSegment(HDC_SESSION session, const void *buf, int len, uint32_t *seg)
{
    if (session == nullptr || buf == nullptr || len < 1) {
        VRX_ERR("Invalid Parameter");
        return -1;
    }
    if (HdcCapacity(seg) != 0) {
        VRX_ERR("Hdc Capacity Failed, err: %d", -1);
        return -1;
    }
    return 0;
}

int HdcSessionWrite(HDC_SESSION session, const char *buf, int len, int flag, uint32_t timeoutMs)
{
    uint32_t seg = 0;
    if (WriteSegment(session, buf, len, &seg) != 0) {
        return -1;
    }
    const uint32_t room = seg - kHdcPacketHeadLen;
    drvHdcMsg *msg = nullptr;
    int r = drvHdcAllocMsg(session, &msg, 1);
    if (r != 0 || msg == nullptr) {
        VRX_ERR("Hdc Alloc Msg, error: %d", r);
        return -1;
    }
    // One packet buffer for every packet of the message, no larger than the
    // longest packet. Only the header and the bytes that go along behind the
    // payload are cleared: the payload area is written before each send.
    const size_t packetSize = std::min<size_t>(seg, static_cast<size_t>(len) + kHdcPacketHeadLen);
    char *packet = static_cast<char *>(std::malloc(packetSize));
    if (packet == nullptr) {
        VRX_ERR("IdeXmalloc %zu Size failed", packetSize);
        drvHdcFreeMsg(msg);
        return -1;
    }
    std::memset(packet, 0, kHdcPacketHeadLen);
    uint32_t remaining = static_cast<uint32_t>(len);
    bool ok = true;
    while (remaining > 0) {
        uint32_t n = remaining > room ? room : remaining;
        PutHead(packet, n, remaining > room ? 0 : 1);
        if (memcpy_s(packet + kHdcPacketDataOffset, packetSize - kHdcPacketDataOffset,
                     buf + (static_cast<uint32_t>(len) - remaining), n) != 0) {
            VRX_ERR("memory copy failed");
            ok = false;
            break;
        }
        // The bytes between the payload and the counted header length travel
        // too: never stale memory.
        std::memset(packet + kHdcPacketDataOffset + n, 0, kHdcPacketHeadLen - kHdcPacketDataOffset);
        if ((r = drvHdcAddMsgBuffer(msg, packet, static_cast<int>(n + kHdcPacketHeadLen))) != 0) {
            VRX_ERR("Hdc Add Msg Buffer, error: %d", r);
            ok = false;
            break;
        }
        if ((r = halHdcSend(session, msg, static_cast<uint64_t>(flag), timeoutMs)) != 0) {
            VRX_ERR("Hdc Send, error: %d, session: %zu", r, reinterpret_cast<size_t>(session));
            ok = false;
            break;
        }
        if ((r = drvHdcReuseMsg(msg)) != 0) {
            VRX_ERR("Hdc Reuse Msg, error: %d", r);
            ok = false;
            break;
        }
        remaining -= n;
    }
    std::free(packet);
    if ((r = drvHdcFreeMsg(msg)) != 0) {
        VRX_ERR("Hdc Free Msg, error: %d", r);
        return -1;
    }
    return ok ? 0 : -1;
}

int HdcSessionWritePacket(HDC_SESSION session, char *packet, int len, int flag, uint32_t timeoutMs)
{
    uint32_t seg = 0;
    if (WriteSegment(session, packet, len, &seg) != 0) {
        return -1;
    }
    if (static_cast<uint32_t>(len) > seg - kHdcPacketHeadLen) {
        return HdcSessionWrite(session, packet + kHdcPacketDataOffset, len, flag, timeoutMs);
    }
    drvHdcMsg *msg = nullptr;
    int r = drvHdcAllocMsg(session, &msg, 1);
    if (r != 0 || msg == nullptr) {
        VRX_ERR("Hdc Alloc Msg, error: %d", r);
        return -1;
    }
    PutHead(packet, static_cast<uint32_t>(len), 1);
    std::memset(packet + kHdcPacketDataOffset + len, 0, kHdcPacketHeadLen - kHdcPacketDataOffset);
    bool ok = true;
    if ((r = drvHdcAddMsgBuffer(msg, packet, len + static_cast<int>(kHdcPacketHeadLen))) != 0) {
        VRX_ERR("Hdc Add Msg Buffer, error: %d", r);
        ok = false;
    } else if ((r = halHdcSend(session, msg, static_cast<uint64_t>(flag), timeoutMs)) != 0) {
        VRX_ERR("Hdc Send, error: %d, session: %zu", r, reinterpret_cast<size_t>(session));
        ok = false;
    }
    if ((r = drvHdcFreeMsg(msg)) != 0) {
        VRX_ERR("Hdc Free Msg, error: %d", r);
        return -1;
    }
    return ok ? 0 : -1;
}

int HdcSessionWriteFilePacket(HDC_SESSION session, char *packet, int headLen, int fd, int64_t offset, int fileLen,
                              int flag, uint32_t timeoutMs)
{
    uint32_t seg = 0;
    if (fd < 0 || fileLen < 1 || headLen < 0 || WriteSegment(session, packet, headLen + fileLen, &seg) != 0) {
        return -1;
    }
    const uint32_t len = static_cast<uint32_t>(headLen) + static_cast<uint32_t>(fileLen);
    if (len > seg - kHdcPacketHeadLen) {
        VRX_ERR("file packet of %u bytes above the segment", len);
        return -1;
    }
    drvHdcMsg *msg = nullptr;
    int r = drvHdcAllocMsg(session, &msg, 1);
    if (r != 0 || msg == nullptr) {
        VRX_ERR("Hdc Alloc Msg, error: %d", r);
        return -1;
    }
    PutHead(packet, len, 1);
    static const char kTrailer[kHdcPacketHeadLen - kHdcPacketDataOffset] = {};
    int result = 0;
    if ((r = drvHdcAddMsgFileBuffer(msg, packet, static_cast<int>(kHdcPacketDataOffset) + headLen, fd, offset,
                                    fileLen, kTrailer, static_cast<int>(sizeof(kTrailer)))) != 0) {
        VRX_ERR("Hdc Add Msg Buffer, error: %d", r);
        result = -1;
    } else if ((r = halHdcSend(session, msg, static_cast<uint64_t>(flag), timeoutMs)) != 0) {
        if (r == HDC_ERR_FILE_SHORT) {
            result = kVrxWriteFileShort;
        } else {
            VRX_ERR("Hdc Send, error: %d, session: %zu", r, reinterpret_cast<size_t>(session));
            result = -1;
        }
    }
    if ((r = drvHdcFreeMsg(msg)) != 0) {
        VRX_ERR("Hdc Free Msg, error: %d", r);
        return -1;
    }
    return result;
}

namespace {

bool WriteArgsOk(HDC_SESSION session, const char *buf, int len)
{
    if (session == nullptr) {
        VRX_ERR("session is nullptr");
        return false;
    }
    if (buf == nullptr) {
        VRX_ERR("buf is nullptr");
        return false;
    }
    if (len < 1) {
        VRX_ERR("len is invalid");
        return false;
    }
    return true;
}

} // namespace

int HdcWrite(HDC_SESSION session, const char *buf, int len)
{
    return WriteArgsOk(session, buf, len) ? HdcSessionWrite(session, buf, len, HDC_SEND_WAIT) : -1;
}

int HdcWriteNb(HDC_SESSION session, const char *buf, int len)
{
    return WriteArgsOk(session, buf, len) ? HdcSessionWrite(session, buf, len, HDC_SEND_NOWAIT) : -1;
}

int HdcRecvBufAppend(const char *packet, uint32_t bufferLen, IdeRecvBlock &block, bool *last)
{
    if (packet == nullptr || bufferLen < kHdcPacketDataOffset) {
        return -1;
    }
    PacketHead h{};
    std::memcpy(&h.len, packet, 4);
    std::memcpy(&h.magic, packet + 4, 4);
    h.last = static_cast<uint8_t>(packet[8]);
    if (h.magic != kHdcPacketMagic) {
        return -1;
    }
    if (h.len > bufferLen - kHdcPacketDataOffset) {
        VRX_ERR("packet data length %u exceeds its buffer of %u bytes", h.len, bufferLen);
        return -1;
    }
    if (h.len > kHdcMessageMax - block.len) {
        VRX_ERR("buf_len : %u, packet->len: %u", block.len, h.len);
        return -1;
    }
    uint32_t need = block.len + h.len;
    if (need > block.cap) {
        // Doubling keeps the joining of a long message linear in its size.
        uint64_t cap = std::max<uint64_t>({need, uint64_t{block.cap} * 2, 4096});
        cap = std::min<uint64_t>(cap, kHdcMessageMax);
        char *grown = static_cast<char *>(IdeXrmalloc(block.buf, block.len, static_cast<size_t>(cap)));
        if (grown == nullptr) {
            VRX_ERR("Ide Xrmalloc Failed");
            return -1;
        }
        IdeXfree(block.buf);
        block.buf = grown;
        block.cap = static_cast<uint32_t>(cap);
    }
    if (h.len > 0) {
        std::memcpy(block.buf + block.len, packet + kHdcPacketDataOffset, h.len);
    }
    block.len = need;
    if (last != nullptr) {
        *last = h.last == 1;
    }
    return 0;
}

void HdcFreeRecvBlock(IdeRecvBlock &block)
{
    IdeXfree(block.buf);
    block = IdeRecvBlock{};
    VRX_DBG("iovec list free");
}

int HdcSessionRead(HDC_SESSION session, void **buf, int *len, int mode, uint32_t timeout)
{
    if (session == nullptr) {
        VRX_ERR("session is nullptr");
        return -1;
    }
    if (buf == nullptr) {
        VRX_ERR("recv_buf is nullptr");
        return -1;
    }
    if (len == nullptr) {
        VRX_ERR("recv_len is nullptr");
        return -1;
    }
    drvHdcMsg *msg = nullptr;
    int r = drvHdcAllocMsg(session, &msg, 1);
    if (r != 0 || msg == nullptr) {
        VRX_ERR("Hdc Alloc Msg, error %d", r);
        return -1;
    }
    IdeRecvBlock block;
    bool complete = false;
    while (!complete) {
        int count = 0;
        r = halHdcRecv(session, msg, 0, static_cast<uint64_t>(mode), &count, timeout);
        if (r != 0) {
            int result = -1;
            if (r == HDC_ERR_NO_DATA) {
                result = 2;
            } else if (r == HDC_ERR_CLOSED) {
                VRX_INFO("Session is closed.");
                result = 1;
            } else if (r == HDC_ERR_PASSTHROUGH) {
                result = 16;
            } else {
                VRX_ERR("Hdc Receive, error %d", r);
            }
            drvHdcFreeMsg(msg);
            HdcFreeRecvBlock(block);
            return result;
        }
        bool passOk = true;
        for (int i = 0; i < count && passOk; ++i) {
            char *b = nullptr;
            int bl = 0;
            if ((r = drvHdcGetMsgBuffer(msg, i, &b, &bl)) != 0) {
                VRX_ERR("Hdc Get Msg Buffer, error %d", r);
                passOk = false;
            } else if (b != nullptr && bl > 0) {
                bool last = false;
                if (HdcRecvBufAppend(b, static_cast<uint32_t>(bl), block, &last) != 0) {
                    VRX_ERR("Hdc store package, error");
                    passOk = false;
                }
                complete = complete || last;
            }
        }
        if (!passOk) {
            drvHdcFreeMsg(msg);
            HdcFreeRecvBlock(block);
            VRX_ERR("Hdc receive package error");
            return -1;
        }
        if (!complete && (r = drvHdcReuseMsg(msg)) != 0) {
            drvHdcFreeMsg(msg);
            HdcFreeRecvBlock(block);
            VRX_ERR("Hdc Reuse Msg, error: %d", r);
            return -1;
        }
    }
    if ((r = drvHdcFreeMsg(msg)) != 0) {
        HdcFreeRecvBlock(block);
        VRX_ERR("Hdc Free Msg, error: %d", r);
        return -1;
    }
    if (block.len == 0) {
        HdcFreeRecvBlock(block);
        VRX_ERR("bufLen is nullptr");
        return -1;
    }
    *buf = block.buf;
    *len = static_cast<int>(block.len);
    return 0;
}

int HdcRead(HDC_SESSION session, void **buf, int *len)
{
    return HdcSessionRead(session, buf, len, HDC_RECV_WAIT, 0);
}

int HdcReadNb(HDC_SESSION session, void **buf, int *len)
{
    return HdcSessionRead(session, buf, len, HDC_RECV_NOWAIT, 0);
}

int HdcReadTimeout(HDC_SESSION session, void **buf, int *len, uint32_t timeout)
{
    return HdcSessionRead(session, buf, len, HDC_RECV_TIMEOUT, timeout);
}
