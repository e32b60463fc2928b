/*
 * GetNext's fetch strategy for a channel with a device queue: one message
 * buffer per launch, its data items copied into the outputs (item k into
 * output k) and the buffer released. Small items are copied by the CPU,
 * large ones by batch SDMA copies, both groups at the same time. On an
 * empty queue the launch arms the operator timer, registers for the
 * queue's enqueue event and subscribes; the event completes it.
 */
#ifndef DATA_PIPELINE_MBUF_GET_NEXT_H
#define DATA_PIPELINE_MBUF_GET_NEXT_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data_item.h"
#include "get_next_base.h"
#include "outside_functions.h"

namespace aicpu {

class MbufGetNext : public GetNextBase, public std::enable_shared_from_this<MbufGetNext> {
public:
    // Items up to this many bytes are copied by the CPU, larger ones by SDMA.
    static constexpr uint64_t kMemcpyMaxLen = 153599;
    static constexpr uint32_t kBatchMax = 512;

    MbufGetNext() = default;
    ~MbufGetNext() = default;
    uint32_t DoGetNext(CpuKernelContext &ctx, AsyncCallback cb, const std::string &channelName) override;

    // Takes one buffer and copies its items: 0, 1 bad type or count, 2
    // malformed message or failed copy, 4 queue or buffer failure, 201 end
    // of sequence. Sets empty (and returns 0) when the queue has nothing.
    uint32_t Dequeue(CpuKernelContext &ctx, bool &empty);

private:
    uint32_t CheckDequeueParams(const std::string &channelName);
    int32_t GetQueueSize();
    uint32_t CheckOutputSizes(CpuKernelContext &ctx, const std::vector<DataItem> &items);
    uint32_t CopyItems(CpuKernelContext &ctx, const std::vector<DataItem> &items);
    void SeparateArr(const std::vector<DataItem> &items, std::vector<uint32_t> &memcpyGroup,
                     std::vector<uint32_t> &batchGroup);
    void BatchCopy(CpuKernelContext &ctx, const std::vector<DataItem> &items, const std::vector<uint32_t> &memcpyGroup,
                   const std::vector<uint32_t> &batchGroup, std::atomic<bool> &failed);
    void ParallelMemCopy(CpuKernelContext &ctx, const std::vector<DataItem> &items,
                         const std::vector<uint32_t> &group, std::atomic<bool> &failed);
    void ParallelBatchSdmaCopy(CpuKernelContext &ctx, const std::vector<DataItem> &items,
                               const std::vector<uint32_t> &group, std::atomic<bool> &failed);
    void NormalParllelCopy(CpuKernelContext &ctx, const std::vector<DataItem> &items, std::atomic<bool> &failed);
    uint32_t CopyOutputData(CpuKernelContext &ctx, uint32_t index, const DataItem &item);
    void OnEnqueue(CpuKernelContext &ctx, const AsyncCallback &done);

    uint32_t queueId_ = 0;
    uint32_t deviceId_ = 0;
    int32_t queueSize_ = 0;
    uint64_t runStart_ = 0;
};

} // namespace aicpu

#endif
