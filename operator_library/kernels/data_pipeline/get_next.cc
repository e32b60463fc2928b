// The "GetNext" kernel: reads the channel, picks the fetch strategy of this
// launch and hands the launch to it.
#include "get_next.h"

#include <new>

#include "aicpu/cpu_kernel_register.h"
#include "aicpu/log.h"
#include "kernel_util.h"
#include "mbuf_get_next.h"
#include "tdt_get_next.h"

namespace aicpu {

namespace {
constexpr uint32_t kStatusBadParam = 1;
constexpr uint32_t kStatusInternal = 2;
} // namespace

bool GetNextAsyncCpuKernel::IsDeviceQueueCreated()
{
    return aicpu::IsDeviceQueueCreated(channel_name_);
}

uint32_t GetNextAsyncCpuKernel::ComputeAsync(CpuKernelContext &ctx, AsyncCallback &cb)
{
    AttrValue *channel = ctx.GetAttr("channel_name");
    if (channel == nullptr) {
        AICPU_LOG_ERROR("Get channel_name failed.");
        return kStatusBadParam;
    }
    channel_name_ = channel->GetString();
    const bool exists = IsDeviceQueueCreated();
    const bool capable = IsHalMbufSupported();
    std::shared_ptr<GetNextBase> strategy;
    if (exists && capable) {
        strategy = std::shared_ptr<MbufGetNext>(new (std::nothrow) MbufGetNext);
    } else {
        strategy = std::shared_ptr<TdtGetNext>(new (std::nothrow) TdtGetNext);
    }
    // A fresh strategy per launch: nothing of an earlier launch is reused.
    basePtr = strategy;
    if (basePtr == nullptr) {
        AICPU_LOG_ERROR("basePtr is nullptr.");
        return kStatusInternal;
    }
    return basePtr->DoGetNext(ctx, cb, channel_name_);
}

REGISTER_CPU_KERNEL("GetNext", GetNextAsyncCpuKernel);

} // namespace aicpu
