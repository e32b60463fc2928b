/*
 * The "PeekData" operator: copies the element at the head of a device
 * queue into its outputs and leaves it there. An empty queue makes the
 * launch wait for the queue's enqueue event, on which it completes.
 */
#ifndef DATA_PIPELINE_PEEK_DATA_H
#define DATA_PIPELINE_PEEK_DATA_H

#include <cstdint>
#include <memory>
#include <string>

#include "aicpu/cpu_kernel.h"
#include "data_item.h"
#include "get_next_base.h"
#include "outside_functions.h"

namespace aicpu {

class PeekDataAsyncCpuKernel : public AsyncCpuKernel {
public:
    PeekDataAsyncCpuKernel() = default;
    ~PeekDataAsyncCpuKernel() override = default;
    uint32_t ComputeAsync(CpuKernelContext &ctx, AsyncCallback &cb) override;

private:
    bool IsDeviceQueueCreated();

    std::string channel_name_;
    std::shared_ptr<GetNextBase> basePtr;
};

class PeekDataGetNext : public GetNextBase {
public:
    PeekDataGetNext() = default;
    ~PeekDataGetNext() = default;
    uint32_t DoGetNext(CpuKernelContext &ctx, AsyncCallback cb, const std::string &channelName) override;

    // Peeks the head element, copies its items into the outputs and releases
    // the reference. isEmpty is set when the queue had nothing.
    uint32_t PeekDataMbQueue(CpuKernelContext &ctx, bool &isEmpty);

private:
    uint32_t CheckPeekDataMbQueueParams(const std::string &channelName);
    uint32_t PeekDataFromMbuf(Mbuf *&mbuf, bool &isEmpty);
    uint32_t CopyItems(CpuKernelContext &ctx, const uint8_t *data, uint64_t len);
    uint32_t CopyOutputData(CpuKernelContext &ctx, const DataItem &item);

    uint32_t queueId_ = 0;
    uint32_t deviceId_ = 0;
};

} // namespace aicpu

#endif
