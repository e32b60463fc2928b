// The "PeekData" kernel: checks the channel, picks the device-queue
// strategy and hands the launch to it.
#include "peek_data.h"

#include <new>

#include "aicpu/cpu_kernel_register.h"
#include "aicpu/log.h"
#include "kernel_util.h"

namespace aicpu {

namespace {
constexpr uint32_t kStatusBadParam = 1;
constexpr uint32_t kStatusInternal = 2;
} // namespace

bool PeekDataAsyncCpuKernel::IsDeviceQueueCreated()
{
    return aicpu::IsDeviceQueueCreated(channel_name_);
}

uint32_t PeekDataAsyncCpuKernel::ComputeAsync(CpuKernelContext &ctx, AsyncCallback &cb)
{
    AttrValue *channel = ctx.GetAttr("channel_name");
    if (channel == nullptr) {
        AICPU_LOG_ERROR("Get channel_name failed.");
        return kStatusBadParam;
    }
    channel_name_ = channel->GetString();
    const bool present = IsDeviceQueueCreated();
    const bool capable = IsHalMbufSupported();
    if (!present || !capable) {
        AICPU_LOG_ERROR("PeekData TdtGetNext flag = %d", present ? 1 : 0);
        return kStatusInternal;
    }
    std::shared_ptr<PeekDataGetNext> strategy(new (std::nothrow) PeekDataGetNext);
    if (strategy == nullptr) {
        AICPU_LOG_ERROR("basePtr is nullptr.");
        return kStatusInternal;
    }
    basePtr = strategy;
    AICPU_LOG_EVENT("PeekData MbufGetNext flag = %d", 1);
    return basePtr->DoGetNext(ctx, cb, channel_name_);
}

REGISTER_CPU_KERNEL("PeekData", PeekDataAsyncCpuKernel);

} // namespace aicpu
