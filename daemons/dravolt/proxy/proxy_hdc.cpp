// Packet framing of the proxy/agent protocol and the client side of the
// transport. The header is four u32 in the devices' native (little-endian)
// order.
#include "proxy_hdc.h"

#include "proxy_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

namespace {

pthread_mutex_t g_clientLock = PTHREAD_MUTEX_INITIALIZER;

constexpr int kClientAttempts = 3;

int GetPacketSegment(uint32_t *maxSegment)
{
    drvHdcCapacity capacity{};
    int ret = drvHdcGetCapacity(&capacity);
    if (ret != 0) {
        LogMsg(PROXY_LOG_ERROR, "Failed to get hdc capacity, ret = %d.", ret);
        return DT_ERR;
    }
    if (capacity.maxSegment <= DT_HEADER_SIZE) {
        LogMsg(PROXY_LOG_ERROR, "The maxSegment is too small.");
        return DT_ERR;
    }
    *maxSegment = capacity.maxSegment;
    return DT_OK;
}

int SendPacket(const DtSessionCtx *ctx, uint8_t *packet, uint32_t packetLen)
{
    drvHdcMsg *msg = nullptr;
    int ret = drvHdcAllocMsg(ctx->session, &msg, 1);
    if (ret != 0) {
        LogMsg(PROXY_LOG_ERROR, "Hdc send msg failed to allocate memory for hdc msg, ret = %d.", ret);
        return DT_ERR;
    }
    ret = drvHdcAddMsgBuffer(msg, reinterpret_cast<char *>(packet), static_cast<int>(packetLen));
    if (ret != 0) {
        LogMsg(PROXY_LOG_ERROR, "Failed to add send buffer into hdc msg, ret = %d.", ret);
        DtHdcFreeMsg(msg);
        return DT_ERR;
    }
    ret = halHdcSend(ctx->session, msg, ctx->blockFlag, ctx->timeout);
    DtHdcFreeMsg(msg);
    if (ret == HDC_ERR_CLOSED) {
        LogMsg(PROXY_LOG_ERROR, "Failed to send hdc msg, session has closed.");
        return DT_ERR_SESSION_CLOSED;
    }
    if (ret != 0) {
        LogMsg(PROXY_LOG_ERROR, "Failed to send hdc msg, ret = %d.", ret);
        return DT_ERR;
    }
    return DT_OK;
}

// Checks one received packet against the header rules and copies its
// payload into place. *buf is allocated at the first packet.
int TakePacket(const uint8_t *packet, int packetLen, bool first, HdcPacketHeader *firstHead, uint8_t **buf,
               uint32_t *received)
{
    if (packetLen <= static_cast<int>(DT_HEADER_SIZE)) {
        LogMsg(PROXY_LOG_ERROR, "Hdc received packetLen = %d is too small.", packetLen);
        return DT_ERR;
    }
    HdcPacketHeader head;
    std::memcpy(&head, packet, sizeof(head));
    if (first) {
        if (head.firstFrame != 1) {
            LogMsg(PROXY_LOG_ERROR, "Hdc didn't receive the 1st frame packet.");
            return DT_ERR;
        }
        uint32_t maxSegment = 0;
        if (GetPacketSegment(&maxSegment) != DT_OK) {
            return DT_ERR;
        }
        if (head.totalDataSize - 1u > DT_MAX_DATA_SIZE - 1u) {
            LogMsg(PROXY_LOG_ERROR, "The totalDataSize %u, it should between 1 and %d.", head.totalDataSize,
                   static_cast<int>(DT_MAX_DATA_SIZE));
            return DT_ERR;
        }
        uint32_t per = maxSegment - DT_HEADER_SIZE;
        uint32_t expect = head.totalDataSize / per + (head.totalDataSize % per != 0 ? 1u : 0u);
        if (head.totalPacketsNum != expect) {
            LogMsg(PROXY_LOG_ERROR,
                   "The dataPacketsNum = %u in the 1st frame is invalid, it should be %u, totalDataSize = %u, "
                   "maxSegment = %u.",
                   head.totalPacketsNum, expect, head.totalDataSize, maxSegment);
            return DT_ERR;
        }
        if (head.dataPacketOffset != 0) {
            LogMsg(PROXY_LOG_ERROR, "The dataPacketOffset = %u in the 1st frame is invalid.", head.dataPacketOffset);
            return DT_ERR;
        }
        *buf = static_cast<uint8_t *>(calloc(head.totalDataSize, 1));
        if (*buf == nullptr) {
            LogMsg(PROXY_LOG_ERROR, "Failed to allocate memory for recv msg buf.");
            return DT_ERR;
        }
        *firstHead = head;
    } else {
        if (head.firstFrame == 1) {
            LogMsg(PROXY_LOG_ERROR, "Hdc received the 1st frame packet before.");
            return DT_ERR;
        }
        if (head.totalDataSize != firstHead->totalDataSize) {
            LogMsg(PROXY_LOG_ERROR,
                   "The totalDataSize of different packet are not the same, current is %u, other is %u.",
                   head.totalDataSize, firstHead->totalDataSize);
            return DT_ERR;
        }
        if (head.totalPacketsNum != firstHead->totalPacketsNum) {
            LogMsg(PROXY_LOG_ERROR,
                   "The totalPacketsNum of different packet are not the same, current is %u, other is %u.",
                   head.totalPacketsNum, firstHead->totalPacketsNum);
            return DT_ERR;
        }
        if (head.dataPacketOffset != *received) {
            LogMsg(PROXY_LOG_ERROR, "The dataOffset %u is not equal to receivedDataLen %u.", head.dataPacketOffset,
                   *received);
            return DT_ERR;
        }
    }
    uint32_t payload = static_cast<uint32_t>(packetLen) - DT_HEADER_SIZE;
    if (payload > firstHead->totalDataSize - head.dataPacketOffset) {
        LogMsg(PROXY_LOG_ERROR, "Failed to copy recv msg packet.");
        return DT_ERR;
    }
    std::memcpy(*buf + head.dataPacketOffset, packet + DT_HEADER_SIZE, payload);
    *received += payload;
    return DT_OK;
}

} // namespace

extern "C" {

void DtHdcFreeMsg(struct drvHdcMsg *msg)
{
    int ret = drvHdcFreeMsg(msg);
    if (ret != 0) {
        LogMsg(PROXY_LOG_WARN, "Failed to free hdc msg, hdc ret = %d.", ret);
    }
}

void CloseHdcSession(HDC_SESSION session)
{
    int ret = drvHdcSessionClose(session);
    if (ret != 0) {
        LogMsg(PROXY_LOG_ERROR, "Failed to close hdc session, hdc ret = %d.", ret);
        return;
    }
    LogMsg(PROXY_LOG_INFO, "The hdc session is successfully closed.");
}

int DtSendData(const DtSessionCtx *ctx, const uint8_t *data, uint32_t len)
{
    if (len - 1u > DT_MAX_DATA_SIZE - 1u) {
        LogMsg(PROXY_LOG_ERROR, "The bufLen %u, should between 1 and %d.", len, static_cast<int>(DT_MAX_DATA_SIZE));
        return DT_ERR;
    }
    if (ctx == nullptr || data == nullptr) {
        LogMsg(PROXY_LOG_ERROR, "Invalid send parameters.");
        return DT_ERR;
    }
    uint32_t maxSegment = 0;
    if (GetPacketSegment(&maxSegment) != DT_OK) {
        LogMsg(PROXY_LOG_ERROR, "Get packet failed.");
        return DT_ERR;
    }
    uint32_t bufLen = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{len} + DT_HEADER_SIZE, maxSegment));
    auto *buf = static_cast<uint8_t *>(calloc(bufLen, 1));
    if (buf == nullptr) {
        LogMsg(PROXY_LOG_ERROR, "Failed to allocate memory for sendBuf.");
        LogMsg(PROXY_LOG_ERROR, "Get packet failed.");
        return DT_ERR;
    }
    uint32_t per = bufLen - DT_HEADER_SIZE;
    uint32_t count = len / per + (len % per != 0 ? 1u : 0u);
    uint32_t offset = 0;
    int ret = DT_OK;
    for (uint32_t i = 1; i <= count; ++i) {
        uint32_t slice = std::min(per, len - offset);
        HdcPacketHeader head{len, i == 1 ? 1u : 0u, count, offset};
        std::memcpy(buf, &head, sizeof(head));
        std::memcpy(buf + DT_HEADER_SIZE, data + offset, slice);
        ret = SendPacket(ctx, buf, slice + DT_HEADER_SIZE);
        if (ret != DT_OK) {
            LogMsg(PROXY_LOG_ERROR, "Failed to send the nth packet, n = %u", i);
            break;
        }
        std::memset(buf, 0, bufLen);
        offset += slice;
    }
    // The packet held part of the message; clear it before it goes back.
    std::memset(buf, 0, bufLen);
    free(buf);
    return ret;
}

int DtReceiveData(const DtSessionCtx *ctx, uint8_t **data, uint32_t *len)
{
    if (ctx == nullptr || data == nullptr || len == nullptr) {
        LogMsg(PROXY_LOG_ERROR, "Invalid receive parameters.");
        return DT_ERR;
    }
    *data = nullptr;
    drvHdcMsg *msg = nullptr;
    int ret = drvHdcAllocMsg(ctx->session, &msg, 1);
    if (ret != 0) {
        LogMsg(PROXY_LOG_ERROR, "Failed to allocate memory for hdc msg while receive data, hdc ret = %d.", ret);
        return DT_ERR;
    }
    HdcPacketHeader firstHead{};
    uint8_t *buf = nullptr;
    uint32_t received = 0;
    int result = DT_ERR;
    for (uint32_t n = 1;; ++n) {
        int count = 0;
        ret = halHdcRecv(ctx->session, msg, DT_RECV_BUF_COUNT, ctx->blockFlag, &count, ctx->timeout);
        if (ret != 0) {
            LogMsg(PROXY_LOG_ERROR, "Failed to recv hdc msg, hdc ret = %d.", ret);
            break;
        }
        char *packet = nullptr;
        int packetLen = 0;
        ret = drvHdcGetMsgBuffer(msg, 0, &packet, &packetLen);
        if (ret != 0 || packet == nullptr) {
            LogMsg(PROXY_LOG_ERROR, "Failed to get recv buffer from hdc msg, ret = %d.", ret);
            break;
        }
        if (TakePacket(reinterpret_cast<const uint8_t *>(packet), packetLen, n == 1, &firstHead, &buf, &received) !=
            DT_OK) {
            break;
        }
        ret = drvHdcReuseMsg(msg);
        if (ret != 0) {
            LogMsg(PROXY_LOG_ERROR, "Failed to free memory for hdc msg, hdc ret = %d.", ret);
            break;
        }
        if (n == firstHead.totalPacketsNum) {
            if (received != firstHead.totalDataSize) {
                LogMsg(PROXY_LOG_ERROR, "Recviced data len %u is not equal to the totalDataSize %u in header.",
                       received, firstHead.totalDataSize);
                break;
            }
            result = DT_OK;
            break;
        }
    }
    DtHdcFreeMsg(msg);
    if (result != DT_OK) {
        if (buf != nullptr) {
            // A partial message may hold secrets of the exchange.
            std::memset(buf, 0, firstHead.totalDataSize);
            free(buf);
        }
        return DT_ERR;
    }
    *data = buf;
    *len = firstHead.totalDataSize;
    return DT_OK;
}

int HdcClientSessionConnect(uint32_t devId, HDC_SESSION *session, HDC_CLIENT *client)
{
    if (session == nullptr || client == nullptr) {
        return DT_ERR;
    }
    bool got = false;
    for (int attempt = 1; attempt <= kClientAttempts && !got; ++attempt) {
        if (attempt > 1) {
            LogMsg(PROXY_LOG_WARN, "Get hdc client failed, try again, times = %d.", attempt);
        }
        int err = pthread_mutex_lock(&g_clientLock);
        if (err != 0) {
            LogMsg(PROXY_LOG_ERROR, "Get lock failed, errno = %d", err);
            LogMsg(PROXY_LOG_WARN, "Get hdc client failed");
            continue;
        }
        if (*client != nullptr) {
            LogMsg(PROXY_LOG_INFO, "Hdc client has been created.");
            got = true;
        } else {
            int ret = drvHdcClientCreate(client, DT_HDC_CLIENT_SESSIONS, DT_HDC_SERVICE_TYPE, 0);
            if (ret == 0) {
                LogMsg(PROXY_LOG_INFO, "The hdc client is successfully created.");
                got = true;
            } else {
                *client = nullptr;
                LogMsg(PROXY_LOG_ERROR, "Create hdc client failed, ret = %d.", ret);
                LogMsg(PROXY_LOG_WARN, "Get hdc client failed");
            }
        }
        pthread_mutex_unlock(&g_clientLock);
    }
    if (!got) {
        LogMsg(PROXY_LOG_ERROR, "Failed to get hdc client after %d times.", kClientAttempts);
        return DT_ERR;
    }
    int err = pthread_mutex_lock(&g_clientLock);
    if (err != 0) {
        LogMsg(PROXY_LOG_ERROR, "Get lock failed, errno = %d", err);
        drvHdcClientDestroy(*client);
        *client = nullptr;
        return DT_ERR_LOCK;
    }
    int ret = drvHdcSessionConnect(0, static_cast<int>(devId), *client, session);
    if (ret != 0) {
        LogMsg(PROXY_LOG_ERROR, "Failed to connect hdc server, ret = %d.", ret);
        drvHdcClientDestroy(*client);
        *client = nullptr;
        pthread_mutex_unlock(&g_clientLock);
        return DT_ERR;
    }
    pthread_mutex_unlock(&g_clientLock);
    ret = drvHdcSetSessionReference(*session);
    if (ret != 0) {
        LogMsg(PROXY_LOG_ERROR, "Failed to set session reference, ret = %d. Then close session.", ret);
        CloseHdcSession(*session);
        *session = nullptr;
        CloseHdcClient(client);
        return DT_ERR;
    }
    return DT_OK;
}

void CloseHdcClient(HDC_CLIENT *client)
{
    int err = pthread_mutex_lock(&g_clientLock);
    if (err != 0) {
        LogMsg(PROXY_LOG_ERROR, "Get lock failed, errno = %d", err);
        return;
    }
    if (client != nullptr && *client != nullptr) {
        int ret = drvHdcClientDestroy(*client);
        if (ret != 0) {
            LogMsg(PROXY_LOG_ERROR, "Failed to close hdc client, ret = %d.", ret);
        }
        *client = nullptr;
    }
    pthread_mutex_unlock(&g_clientLock);
}

int ForwardMsgToDev(const DtSessionCtx *ctx, const DtRequest *request, DtResponse *response)
{
    if (ctx == nullptr || request == nullptr || response == nullptr || request->buffer == nullptr ||
        request->end < request->start) {
        LogMsg(PROXY_LOG_ERROR, "Invalid forward parameters.");
        return DT_ERR;
    }
    uint32_t size = request->end - request->start;
    int ret = DtSendData(ctx, request->buffer + request->start, size);
    if (ret != DT_OK) {
        LogMsg(PROXY_LOG_ERROR, ret == DT_ERR_SESSION_CLOSED ? "Failed to send hdc msg, session has closed."
                                                             : "Failed to send hdc msg.");
        return DT_ERR;
    }
    LogMsg(PROXY_LOG_INFO, "Hdc send to device, size = %u.", size);
    uint8_t *reply = nullptr;
    uint32_t replyLen = 0;
    if (DtReceiveData(ctx, &reply, &replyLen) != DT_OK) {
        LogMsg(PROXY_LOG_ERROR, "Failed to process recv msg.");
        return DT_ERR;
    }
    LogMsg(PROXY_LOG_INFO, "Hdc receive from device, size = %u.", replyLen);
    ret = DT_OK;
    if (response->buffer == nullptr || replyLen > response->capacity) {
        LogMsg(PROXY_LOG_ERROR, "Memcpy failed.");
        ret = DT_ERR_NO_ROOM;
    } else {
        std::memcpy(response->buffer, reply, replyLen);
        response->length = replyLen;
    }
    std::memset(reply, 0, replyLen);
    free(reply);
    return ret;
}

} // extern "C"
