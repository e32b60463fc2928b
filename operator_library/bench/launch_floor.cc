/*
 * Makes one virtual Compute call and returns the kernel's status unchanged.
 */
#include "launch_floor.h"

namespace tolvane_bench {

uint32_t CallCompute(aicpu::CpuKernel &kernel, aicpu::CpuKernelContext &ctx)
{
    return kernel.Compute(ctx);
}

} // namespace tolvane_bench
