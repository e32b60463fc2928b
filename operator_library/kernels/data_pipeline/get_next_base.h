/*
 * Fetch strategy of the data-fetching kernels: one object per launch,
 * made as its concrete type and held through shared pointers, which delete
 * it as that type.
 */
#ifndef DATA_PIPELINE_GET_NEXT_BASE_H
#define DATA_PIPELINE_GET_NEXT_BASE_H

#include <cstdint>
#include <string>

#include "aicpu/cpu_kernel.h"
#include "aicpu/cpu_kernel_context.h"

namespace aicpu {

class GetNextBase {
public:
    // Fetches the channel's next element into the outputs. Either calls cb
    // before returning, or arranges for it to be called later, or (end of
    // sequence on the launch path) not at all.
    virtual uint32_t DoGetNext(CpuKernelContext &ctx, AsyncCallback cb, const std::string &channelName) = 0;

protected:
    GetNextBase() = default;
    ~GetNextBase() = default;
};

} // namespace aicpu

#endif
