/*
 * The "GetNext" operator: delivers the next element of a named data
 * channel as its outputs. Each launch picks its fetch strategy anew: the
 * device queue named after the channel when it exists and the HAL has the
 * message-buffer functions, the host data-transfer road otherwise.
 */
#ifndef DATA_PIPELINE_GET_NEXT_H
#define DATA_PIPELINE_GET_NEXT_H

#include <cstdint>
#include <memory>
#include <string>

#include "aicpu/cpu_kernel.h"
#include "get_next_base.h"

namespace aicpu {

class GetNextAsyncCpuKernel : public AsyncCpuKernel {
public:
    GetNextAsyncCpuKernel() = default;
    ~GetNextAsyncCpuKernel() override = default;
    uint32_t ComputeAsync(CpuKernelContext &ctx, AsyncCallback &cb) override;

    // The strategy of the latest launch (empty before the first).
    const std::shared_ptr<GetNextBase> &Strategy() const { return basePtr; }

private:
    bool IsDeviceQueueCreated();

    std::string channel_name_;
    std::shared_ptr<GetNextBase> basePtr;
};

} // namespace aicpu

#endif
