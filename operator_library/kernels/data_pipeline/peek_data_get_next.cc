// PeekData's fetch strategy: peek (or query and copy the head reference),
// parse the items, copy each into the output its currentCnt names, and on
// an empty queue wait for the queue's enqueue event.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "aicpu/log.h"
#include "helvast.h"
#include "kernel_util.h"
#include "peek_data.h"
#include "pollex/sharder.h"

namespace aicpu {

namespace {

constexpr uint32_t kStatusBadParam = 1;
constexpr uint32_t kStatusCopyFailed = 2;
constexpr uint32_t kStatusDeviceFailed = 4;
constexpr uint32_t kStatusEndOfSequence = 201;
constexpr int64_t kCopyBlock = 1048576;

// Releases the peeked reference whatever the outcome, once.
class MbufHold {
public:
    explicit MbufHold(Mbuf *mbuf) : mbuf_(mbuf) {}
    ~MbufHold() { FreeMbuf(mbuf_); }
    MbufHold(const MbufHold &) = delete;
    MbufHold &operator=(const MbufHold &) = delete;

private:
    Mbuf *mbuf_;
};

} // namespace

uint32_t PeekDataGetNext::CheckPeekDataMbQueueParams(const std::string &channelName)
{
    aicpuContext_t context{};
    const int ret = aicpuGetContext(&context);
    if (ret != 0) {
        AICPU_LOG_ERROR("Get aicpuContext failed, ret is [%d].", ret);
        return static_cast<uint32_t>(ret);
    }
    deviceId_ = context.deviceId;
    const int found = halQueueGetQidbyName(deviceId_, channelName.c_str(), &queueId_);
    if (found != 0) {
        AICPU_LOG_ERROR("Get queue id by name[%s] failed, drvReponse[%d]", channelName.c_str(), found);
        return kStatusDeviceFailed;
    }
    AICPU_LOG_DEBUG("device is [%u], queueId:[%u]", deviceId_, queueId_);
    return 0;
}

uint32_t PeekDataGetNext::PeekDataFromMbuf(Mbuf *&mbuf, bool &isEmpty)
{
    const int withoutPeek = &halQueuePeekData == nullptr ? 1 : 0;
    int ret;
    QueueInfo info{};
    if (withoutPeek == 0) {
        void *head = nullptr;
        ret = halQueuePeekData(deviceId_, queueId_, 0, 0, &head);
        mbuf = static_cast<Mbuf *>(head);
    } else {
        ret = halQueueQueryInfo(deviceId_, queueId_, &info);
        // A query that answers without a head reference found the queue
        // empty, whatever it reports as size.
        if (ret == 0 && info.headMbuf == nullptr) {
            ret = VARNOK_QUEUE_EMPTY;
        }
    }
    if (ret == VARNOK_QUEUE_EMPTY) {
        isEmpty = true;
        AICPU_LOG_EVENT("halQueuePeekData[%d], deviceId:[%u], Queue:[%u] empty.", withoutPeek, deviceId_, queueId_);
        return 0;
    }
    if (ret != 0) {
        AICPU_LOG_ERROR("halQueuePeekData[%d] error[%d], devid[%u], qid[%u].", withoutPeek, ret, deviceId_, queueId_);
        return kStatusDeviceFailed;
    }
    if (withoutPeek != 0) {
        const int copied = halMbufCopyRef(info.headMbuf, &mbuf);
        if (copied != 0) {
            AICPU_LOG_ERROR("halMbufCopyRef error[%d], devid[%u], qid [%u].", copied, deviceId_, queueId_);
            return kStatusDeviceFailed;
        }
    }
    return 0;
}

uint32_t PeekDataGetNext::CopyOutputData(CpuKernelContext &ctx, const DataItem &item)
{
    const uint32_t index = item.head.currentCnt;
    Tensor *output = ctx.Output(index);
    if (output == nullptr) {
        AICPU_LOG_ERROR("Output [index:%u, total:%u] is invalid.", index, item.head.cnt);
        return kStatusCopyFailed;
    }
    const uint64_t dataLen = item.head.dataLen;
    if (dataLen == 0) {
        return 0;
    }
    auto *dst = static_cast<uint8_t *>(output->GetData());
    const uint8_t *src = item.data;
    if (dst == nullptr || src == nullptr) {
        AICPU_LOG_ERROR("OutputData[%d, %d] is invalid.", dst == nullptr ? 1 : 0, src == nullptr ? 1 : 0);
        return kStatusCopyFailed;
    }
    const uint64_t dstSize = output->GetDataSize();
    // An output smaller than the item would take a partial copy that looks
    // complete; refuse it before copying anything.
    if (dataLen > dstSize) {
        AICPU_LOG_ERROR("Output [index:%u] data size[%llu] is less than dataLen[%llu].", index,
                        static_cast<unsigned long long>(dstSize), static_cast<unsigned long long>(dataLen));
        return kStatusCopyFailed;
    }
    if (&halSdmaCopy != nullptr) {
        const int ret = halSdmaCopy(reinterpret_cast<uint64_t>(dst), dstSize, reinterpret_cast<uint64_t>(src),
                                    dataLen);
        if (ret != 0) {
            AICPU_LOG_ERROR("Failed to execute halSdmaCopy, error[%d]", ret);
            return kStatusCopyFailed;
        }
        return 0;
    }
    AICPU_LOG_DEBUG("Begin memcpy tensor data len [%llu]", static_cast<unsigned long long>(dataLen));
    std::atomic<bool> failed{false};
    const SharderWork copyBlock = [&](int64_t begin, int64_t end) {
        const int64_t len = end - begin;
        if (len < 0) {
            AICPU_LOG_ERROR("Len is less than zero, len[%lld]", static_cast<long long>(len));
            failed.store(true);
            return;
        }
        const auto b = static_cast<uint64_t>(begin);
        // Bounded by the room left in the output; never more than the block,
        // so outputs beyond the bounded copy's own limit still copy.
        const uint64_t room = std::min(dstSize - b, static_cast<uint64_t>(len));
        const errno_t ret = memcpy_s(dst + b, static_cast<size_t>(room), src + b, static_cast<size_t>(len));
        if (ret != EOK) {
            AICPU_LOG_ERROR("Failed to memcpy tensor data, error[%d]", static_cast<int>(ret));
            failed.store(true);
        }
    };
    SharderNonBlock::GetInstance().ParallelFor(static_cast<int64_t>(dataLen), kCopyBlock, copyBlock);
    return failed.load() ? kStatusCopyFailed : 0;
}

uint32_t PeekDataGetNext::CopyItems(CpuKernelContext &ctx, const uint8_t *data, uint64_t len)
{
    uint64_t offset = 0;
    uint32_t processed = 0;
    for (;;) {
        DataItem item{};
        const uint32_t ret = ReadDataItem(data, len, offset, item, true);
        if (ret != 0) {
            return ret;
        }
        if (item.head.cnt > kItemMaxCnt) {
            AICPU_LOG_WARN("Data Item num is too big, cnt[%u].", item.head.cnt);
        }
        if (item.head.dataType == kItemEndOfSequence) {
            AICPU_LOG_EVENT("queue:[%u] reach end of sequence.", queueId_);
            return kStatusEndOfSequence;
        }
        if (item.head.dataType != kItemTensor) {
            AICPU_LOG_ERROR("Data type is invalid, dataType[%d].", item.head.dataType);
            return kStatusBadParam;
        }
        if (CopyOutputData(ctx, item) != 0) {
            AICPU_LOG_ERROR("Memcopy data failed, currentCnt[%d].", static_cast<int>(item.head.currentCnt));
            return kStatusCopyFailed;
        }
        ++processed;
        if (processed >= item.head.cnt) {
            return 0;
        }
    }
}

uint32_t PeekDataGetNext::PeekDataMbQueue(CpuKernelContext &ctx, bool &isEmpty)
{
    Mbuf *mbuf = nullptr;
    const uint32_t peeked = PeekDataFromMbuf(mbuf, isEmpty);
    if (peeked != 0 || isEmpty) {
        return peeked;
    }
    MbufHold hold(mbuf);
    void *data = nullptr;
    uint64_t capacity = 0;
    const int gotPtr = halMbufGetDataPtr(mbuf, &data, &capacity);
    if (gotPtr != 0 || data == nullptr) {
        AICPU_LOG_ERROR("halMbufGetDataPtr error [%d]", gotPtr);
        return kStatusDeviceFailed;
    }
    uint64_t len = 0;
    const int gotLen = halMbufGetDataLen(mbuf, &len);
    if (gotLen != 0) {
        AICPU_LOG_ERROR("halMbufGetDataLen error [%d]", gotLen);
        return kStatusDeviceFailed;
    }
    return CopyItems(ctx, static_cast<const uint8_t *>(data), len);
}

uint32_t PeekDataGetNext::DoGetNext(CpuKernelContext &ctx, AsyncCallback cb, const std::string &channelName)
{
    const uint32_t checked = CheckPeekDataMbQueueParams(channelName);
    if (checked != 0) {
        AICPU_LOG_ERROR("Check PeekDataMbQueue params failed, ret is [%u].", checked);
        cb(checked);
        return checked;
    }
    bool isEmpty = false;
    const uint32_t ret = PeekDataMbQueue(ctx, isEmpty);
    if (!isEmpty) {
        if (ret == kStatusEndOfSequence) {
            return ret;
        }
        cb(0);
        return ret;
    }
    // The callback holds the context and this strategy without owning them:
    // the launch keeps both alive until the completion callback has run.
    // A launch refused after registering has completed already: should the
    // registration still fire, its handler touches nothing of it.
    PeekDataGetNext *self = this;
    CpuKernelContext *context = &ctx;
    auto armed = std::make_shared<std::atomic<bool>>(true);
    std::function<void(void *)> onEnqueue = [context, cb, self, armed](void *) {
        if (!armed->exchange(false)) {
            return;
        }
        bool stillEmpty = false;
        uint32_t status = self->PeekDataMbQueue(*context, stillEmpty);
        if (stillEmpty) {
            AICPU_LOG_ERROR("PeekDataMbQueue[%u] still empty.", self->queueId_);
            if (halQueueUnsubscribe(self->deviceId_, self->queueId_) != 0) {
                AICPU_LOG_ERROR("Call function halQueueUnsubscribe  failed.");
            }
            status = kStatusDeviceFailed;
        } else if (halQueueUnsubscribe(self->deviceId_, self->queueId_) != 0) {
            AICPU_LOG_ERROR("Call function halQueueUnsubscribe  failed.");
            status = kStatusDeviceFailed;
        }
        if (status != 0) {
            AICPU_LOG_EVENT("callback err, ret = %u.", status);
        }
        cb(status);
    };
    const int32_t regRet = RegisterEventCallback(VARNOK_EVENT_QUEUE_ENQUEUE, queueId_, onEnqueue, true);
    if (regRet != 0) {
        AICPU_LOG_ERROR("Callback function has been register, regRet [%u]", static_cast<uint32_t>(regRet));
        cb(kStatusBadParam);
        return kStatusBadParam;
    }
    const int subRet = halQueueSubscribe(deviceId_, queueId_, 0, 2);
    if (subRet != 0 && subRet != VARNOK_QUEUE_REPEAT_SUB) {
        AICPU_LOG_ERROR("Call function halQueueSubscribe failed, and queueId_ is [%u], reponse code is [%d].",
                        queueId_, subRet);
        armed->store(false);
        cb(kStatusBadParam);
        return kStatusBadParam;
    }
    return 0;
}

} // namespace aicpu
