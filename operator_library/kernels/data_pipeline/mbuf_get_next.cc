// GetNext over a device queue: dequeue, item parse, grouped copies and the
// wait for the queue's enqueue event.
#include "mbuf_get_next.h"

#include <algorithm>
#include <string>

#include "aicpu/log.h"
#include "helvast.h"
#include "kernel_util.h"
#include "pollex/sharder.h"

namespace aicpu {

namespace {

constexpr uint32_t kStatusBadParam = 1;
constexpr uint32_t kStatusCopyFailed = 2;
constexpr uint32_t kStatusDeviceFailed = 4;
constexpr uint32_t kStatusEndOfSequence = 201;
constexpr int64_t kCopySlice = 1048576;

// The bounded copy refuses destinations above its own limit; a copy never
// needs more room than its length, which the caller has checked against the
// output's size.
size_t CopyRoom(uint64_t outputSize)
{
    return static_cast<size_t>(std::min<uint64_t>(outputSize, HELVAST_MEM_MAX_LEN));
}

} // namespace

uint32_t MbufGetNext::CheckDequeueParams(const std::string &channelName)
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
    AICPU_LOG_DEBUG("DevId[%u], queueId:[%u], queue[%s].", deviceId_, queueId_, channelName.c_str());
    return 0;
}

int32_t MbufGetNext::GetQueueSize()
{
    QueueInfo info{};
    const int ret = halQueueQueryInfo(deviceId_, queueId_, &info);
    if (ret != 0) {
        AICPU_LOG_ERROR("Failed to executer GetQueueSize, error[%d].", ret);
        return -1;
    }
    return info.size;
}

uint32_t MbufGetNext::DoGetNext(CpuKernelContext &ctx, AsyncCallback cb, const std::string &channelName)
{
    const uint32_t checked = CheckDequeueParams(channelName);
    if (checked != 0) {
        AICPU_LOG_ERROR("Check Dequeue params failed, ret is [%u].", checked);
        cb(checked);
        return checked;
    }
    if (&IsProfOpen != nullptr && IsProfOpen()) {
        queueSize_ = GetQueueSize();
        runStart_ = NowMicros();
        AICPU_LOG_DEBUG("Start to collect profile data...");
    }
    bool empty = false;
    const uint32_t status = Dequeue(ctx, empty);
    if (!empty) {
        if (status == kStatusEndOfSequence) {
            return status;
        }
        cb(0);
        return status;
    }

    AsyncCallback wrapped = cb;
    QueueParamter param;
    param.queue_name = channelName;
    param.device_id = deviceId_;
    const uint32_t timed = StartAsyncOpTimer(param, ctx, cb, wrapped, AicpuGetTaskDefaultTimeout());
    if (timed != 0) {
        AICPU_LOG_ERROR("GetNext Set Timer for op failed, ret is [%u].", timed);
        cb(timed);
        return timed;
    }
    // The handler keeps this strategy alive; the context lives until the
    // completion has been called (the launch holds it). A launch that failed
    // after registering has completed already: its handler, should the
    // registration still fire, must neither take a buffer nor complete again.
    std::shared_ptr<MbufGetNext> self = shared_from_this();
    CpuKernelContext *context = &ctx;
    auto armed = std::make_shared<std::atomic<bool>>(true);
    const std::function<void(void *)> handler = [self, context, wrapped, armed](void *) {
        if (armed->exchange(false)) {
            self->OnEnqueue(*context, wrapped);
        }
    };
    const int32_t regRet = RegisterEventCallback(VARNOK_EVENT_QUEUE_ENQUEUE, queueId_, handler, true);
    if (regRet != 0) {
        AICPU_LOG_ERROR("Callback function has been register, regRet [%u]", static_cast<uint32_t>(regRet));
        wrapped(kStatusBadParam);
        return kStatusBadParam;
    }
    const int subRet = halQueueSubscribe(deviceId_, queueId_, 0, 2);
    if (subRet != 0 && subRet != VARNOK_QUEUE_REPEAT_SUB) {
        AICPU_LOG_ERROR("Call function halQueueSubscribe failed, and queueId_ is [%u], reponse code is [%d].",
                        queueId_, subRet);
        armed->store(false);
        wrapped(kStatusBadParam);
        return kStatusBadParam;
    }
    return 0;
}

void MbufGetNext::OnEnqueue(CpuKernelContext &ctx, const AsyncCallback &done)
{
    bool empty = false;
    uint32_t status = Dequeue(ctx, empty);
    if (empty) {
        status = kStatusDeviceFailed;
        AICPU_LOG_ERROR("Dequeue[%u] still empty.", queueId_);
    }
    const int ret = halQueueUnsubscribe(deviceId_, queueId_);
    if (ret != 0) {
        status = kStatusDeviceFailed;
        AICPU_LOG_ERROR("Failed to execute halQueueUnsubscribe, ret=%d.", ret);
    }
    done(status);
}

uint32_t MbufGetNext::Dequeue(CpuKernelContext &ctx, bool &empty)
{
    void *taken = nullptr;
    const int ret = halQueueDeQueue(deviceId_, queueId_, &taken);
    if (ret == VARNOK_QUEUE_EMPTY) {
        AICPU_LOG_INFO("Queue:[%u] empty, need wait for enqueue event", queueId_);
        empty = true;
        return 0;
    }
    if (ret != 0 || taken == nullptr) {
        AICPU_LOG_ERROR("Failed to halQueueDeQueue, queue_id [%u], ret [%d]", queueId_, ret);
        return kStatusDeviceFailed;
    }
    Mbuf *mbuf = static_cast<Mbuf *>(taken);
    void *data = nullptr;
    uint64_t capacity = 0;
    const int gotPtr = halMbufGetDataPtr(mbuf, &data, &capacity);
    if (gotPtr != 0 || data == nullptr) {
        AICPU_LOG_ERROR("Failed to halMbufGetDataPtr, ret=%d.", gotPtr);
        FreeMbuf(mbuf);
        return kStatusDeviceFailed;
    }
    uint64_t len = 0;
    const int gotLen = halMbufGetDataLen(mbuf, &len);
    if (gotLen != 0) {
        AICPU_LOG_ERROR("Failed to halMbufGetDataLen, ret=%d.", gotLen);
        FreeMbuf(mbuf);
        return kStatusDeviceFailed;
    }
    if (&IsProfOpen != nullptr && IsProfOpen()) {
        const std::string record = "Node:GetNext_dequeue_wait, queue size:" + std::to_string(queueSize_) +
                                   ", Run start:" + std::to_string(runStart_) + ", Run end:" +
                                   std::to_string(NowMicros());
        (void)SendToProfiling(record, "AICPUMI");
        AICPU_LOG_DEBUG("Stop to collect profile data.");
    }

    const uint32_t n = ctx.GetOutputsSize();
    const auto *msg = static_cast<const uint8_t *>(data);
    std::vector<DataItem> items;
    uint64_t offset = 0;
    do {
        DataItem item{};
        if (ReadDataItem(msg, len, offset, item) != 0) {
            FreeMbuf(mbuf);
            return kStatusCopyFailed;
        }
        if (item.head.dataType == kItemEndOfSequence) {
            AICPU_LOG_EVENT("queue:[%u] reach end of sequence.", queueId_);
            FreeMbuf(mbuf);
            return kStatusEndOfSequence;
        }
        if (item.head.dataType != kItemTensor) {
            AICPU_LOG_ERROR("Data type is invalid, dataType[%d].", item.head.dataType);
            FreeMbuf(mbuf);
            return kStatusBadParam;
        }
        if (item.head.cnt != n) {
            FreeMbuf(mbuf);
            AICPU_LOG_ERROR("Data Item num is invalid[cnt:%u, num:%u].", item.head.cnt, n);
            return kStatusBadParam;
        }
        items.push_back(item);
    } while (items.size() < items.front().head.cnt);

    uint32_t status = CheckOutputSizes(ctx, items);
    if (status != 0) {
        FreeMbuf(mbuf);
        return status;
    }
    const bool batch = &halSdmaBatchCopy != nullptr;
    status = CopyItems(ctx, items);
    FreeMbuf(mbuf);
    if (status != 0) {
        if (batch) {
            AICPU_LOG_ERROR("Batch sdma copy failed, ret is [%u].", status);
        } else {
            AICPU_LOG_ERROR("Nomal parallel copy failed, ret is [%u].", status);
        }
    }
    return status;
}

uint32_t MbufGetNext::CheckOutputSizes(CpuKernelContext &ctx, const std::vector<DataItem> &items)
{
    // Refused before any copy: the batch and slice copies take no
    // destination limit, and a partial copy would look complete.
    for (size_t i = 0; i < items.size(); ++i) {
        const uint64_t dataLen = items[i].head.dataLen;
        if (dataLen == 0 || i >= ctx.GetOutputsSize()) {
            continue;
        }
        Tensor *output = ctx.Output(static_cast<uint32_t>(i));
        if (output != nullptr && dataLen > output->GetDataSize()) {
            AICPU_LOG_ERROR("Data item[%zu] dataLen[%llu] is larger than output data size[%llu].", i,
                            static_cast<unsigned long long>(dataLen),
                            static_cast<unsigned long long>(output->GetDataSize()));
            return kStatusCopyFailed;
        }
    }
    return 0;
}

uint32_t MbufGetNext::CopyItems(CpuKernelContext &ctx, const std::vector<DataItem> &items)
{
    std::atomic<bool> failed{false};
    if (&halSdmaBatchCopy == nullptr) {
        AICPU_LOG_WARN("Batch copy is not complete, fall back to the original copy process.");
        NormalParllelCopy(ctx, items, failed);
        return failed.load(std::memory_order_acquire) ? kStatusCopyFailed : 0;
    }
    std::vector<uint32_t> memcpyGroup;
    std::vector<uint32_t> batchGroup;
    SeparateArr(items, memcpyGroup, batchGroup);
    BatchCopy(ctx, items, memcpyGroup, batchGroup, failed);
    if (failed.load(std::memory_order_acquire)) {
        AICPU_LOG_ERROR("[BATCH_SDMA_MEM_COPY] Data copy failed.");
        return kStatusCopyFailed;
    }
    AICPU_LOG_INFO("[BATCH_SDMA_MEM_COPY] Batch data copy success.");
    return 0;
}

void MbufGetNext::SeparateArr(const std::vector<DataItem> &items, std::vector<uint32_t> &memcpyGroup,
                              std::vector<uint32_t> &batchGroup)
{
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].head.dataLen <= kMemcpyMaxLen) {
            memcpyGroup.push_back(static_cast<uint32_t>(i));
        } else {
            batchGroup.push_back(static_cast<uint32_t>(i));
        }
    }
    AICPU_LOG_DEBUG("[BATCH_SDMA_MEM_COPY] SeparateArr end.");
}

void MbufGetNext::BatchCopy(CpuKernelContext &ctx, const std::vector<DataItem> &items,
                            const std::vector<uint32_t> &memcpyGroup, const std::vector<uint32_t> &batchGroup,
                            std::atomic<bool> &failed)
{
    const SharderWork work = [&](int64_t begin, int64_t end) {
        for (int64_t unit = begin; unit < end; ++unit) {
            if (unit == 0 && !memcpyGroup.empty()) {
                ParallelMemCopy(ctx, items, memcpyGroup, failed);
            } else if (unit == 1 && !batchGroup.empty()) {
                ParallelBatchSdmaCopy(ctx, items, batchGroup, failed);
            }
        }
    };
    SharderNonBlock::GetInstance().ParallelFor(2, 1, work);
}

void MbufGetNext::ParallelMemCopy(CpuKernelContext &ctx, const std::vector<DataItem> &items,
                                  const std::vector<uint32_t> &group, std::atomic<bool> &failed)
{
    const SharderWork work = [&](int64_t begin, int64_t end) {
        for (int64_t p = begin; p < end; ++p) {
            const uint32_t i = group[static_cast<size_t>(p)];
            const DataItem &item = items[i];
            bool ok = true;
            Tensor *output = ctx.Output(i);
            if (output == nullptr) {
                AICPU_LOG_ERROR("Output [index:%u, total:%u] is invalid.", i, item.head.cnt);
                ok = false;
            } else if (item.head.dataLen != 0) {
                void *dst = output->GetData();
                if (dst == nullptr || item.data == nullptr) {
                    AICPU_LOG_ERROR("OutputData or dataPoint is nullptr[%d, %d].", dst == nullptr ? 1 : 0,
                                    item.data == nullptr ? 1 : 0);
                    ok = false;
                } else {
                    const errno_t ret = memcpy_s(dst, CopyRoom(output->GetDataSize()), item.data,
                                                 static_cast<size_t>(item.head.dataLen));
                    if (ret != EOK) {
                        AICPU_LOG_ERROR("Memcpy_s failed, ret is [%d].", static_cast<int>(ret));
                        ok = false;
                    }
                }
            }
            if (!ok) {
                AICPU_LOG_ERROR("[BATCH_SDMA_MEM_COPY] CopyDataWithMemCpy failed, inedx: %zu, total cnt: %u",
                                static_cast<size_t>(i), item.head.cnt);
                failed.store(true, std::memory_order_release);
                return;
            }
        }
    };
    SharderNonBlock::GetInstance().ParallelFor(static_cast<int64_t>(group.size()), 1, work);
    AICPU_LOG_INFO("[BATCH_SDMA_MEM_COPY] ParallelMemCopy end.");
}

void MbufGetNext::ParallelBatchSdmaCopy(CpuKernelContext &ctx, const std::vector<DataItem> &items,
                                        const std::vector<uint32_t> &group, std::atomic<bool> &failed)
{
    const SharderWork work = [&](int64_t start, int64_t limit) {
        AICPU_LOG_DEBUG("[BATCH_SDMA_MEM_COPY] start=[%lld] limit=[%lld].", static_cast<long long>(start),
                        static_cast<long long>(limit));
        void *dsts[kBatchMax];
        void *srcs[kBatchMax];
        uint64_t lens[kBatchMax];
        for (int64_t first = start; first < limit; first += kBatchMax) {
            const int64_t last = std::min<int64_t>(limit, first + kBatchMax);
            uint32_t count = 0;
            for (int64_t p = first; p < last; ++p) {
                const uint32_t i = group[static_cast<size_t>(p)];
                Tensor *output = ctx.Output(i);
                void *dst = output == nullptr ? nullptr : output->GetData();
                if (dst == nullptr) {
                    AICPU_LOG_ERROR("[BATCH_SDMA_MEM_COPY] Dst data ptr is nullptr.");
                    failed.store(true, std::memory_order_release);
                    return;
                }
                dsts[count] = dst;
                srcs[count] = const_cast<uint8_t *>(items[i].data);
                lens[count] = items[i].head.dataLen;
                ++count;
            }
            const int ret = halSdmaBatchCopy(dsts, srcs, lens, count);
            if (ret != 0) {
                AICPU_LOG_ERROR("[BATCH_SDMA_MEM_COPY] Call halSdmaBatchCopy failed, drvRet = %d.", ret);
                failed.store(true, std::memory_order_release);
                return;
            }
        }
    };
    SharderNonBlock::GetInstance().ParallelFor(static_cast<int64_t>(group.size()), kBatchMax, work);
    AICPU_LOG_INFO("[BATCH_SDMA_MEM_COPY] ParallelBatchSdmaCopy end.");
}

void MbufGetNext::NormalParllelCopy(CpuKernelContext &ctx, const std::vector<DataItem> &items,
                                    std::atomic<bool> &failed)
{
    const SharderWork work = [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            const DataItem &item = items[static_cast<size_t>(i)];
            if (CopyOutputData(ctx, static_cast<uint32_t>(i), item) != 0) {
                AICPU_LOG_ERROR("CopyOutputData failed, inedx: %lld, total cnt: %u", static_cast<long long>(i),
                                item.head.cnt);
                failed.store(true, std::memory_order_release);
                return;
            }
        }
    };
    SharderNonBlock::GetInstance().ParallelFor(static_cast<int64_t>(items.size()), 1, work);
}

uint32_t MbufGetNext::CopyOutputData(CpuKernelContext &ctx, uint32_t index, const DataItem &item)
{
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
        AICPU_LOG_ERROR("OutputData or dataPoint is nullptr[%d, %d].", dst == nullptr ? 1 : 0, src == nullptr ? 1 : 0);
        return kStatusCopyFailed;
    }
    const uint64_t dstSize = output->GetDataSize();
    if (&halSdmaCopy != nullptr) {
        const int ret = halSdmaCopy(reinterpret_cast<uint64_t>(dst), dstSize, reinterpret_cast<uint64_t>(src),
                                    dataLen);
        if (ret != 0) {
            AICPU_LOG_ERROR("Call halSdmaCopy failed");
            return kStatusCopyFailed;
        }
        return 0;
    }
    AICPU_LOG_DEBUG("Begin memcpy tensor data len [%lu]", static_cast<unsigned long>(dataLen));
    std::atomic<bool> sliceFailed{false};
    const SharderWork slice = [&](int64_t begin, int64_t end) {
        const int64_t len = end - begin;
        if (len < 0 || begin < 0) {
            AICPU_LOG_ERROR("Len is less than zero, len[%lld]", static_cast<long long>(len));
            sliceFailed.store(true, std::memory_order_release);
            return;
        }
        const auto b = static_cast<uint64_t>(begin);
        if (b >= dstSize) {
            sliceFailed.store(true, std::memory_order_release);
            return;
        }
        const errno_t ret = memcpy_s(dst + b, CopyRoom(dstSize - b), src + b, static_cast<size_t>(len));
        if (ret != EOK) {
            AICPU_LOG_ERROR("Failed to memcpy tensor data.");
            sliceFailed.store(true, std::memory_order_release);
        }
    };
    SharderNonBlock::GetInstance().ParallelFor(static_cast<int64_t>(dataLen), kCopySlice, slice);
    return sliceFailed.load(std::memory_order_acquire) ? kStatusCopyFailed : 0;
}

} // namespace aicpu
