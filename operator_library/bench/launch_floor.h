// The floor of the launch benchmark: one kernel Compute through the virtual
// call, defined in its own unit and kept out of line so the compiler sees
// neither the kernel nor the call site it could fold away.
#ifndef TOLVANE_BENCH_LAUNCH_FLOOR_H
#define TOLVANE_BENCH_LAUNCH_FLOOR_H

#include <cstdint>

#include "aicpu/cpu_kernel.h"
#include "aicpu/cpu_kernel_context.h"

namespace tolvane_bench {

__attribute__((noinline)) uint32_t CallCompute(aicpu::CpuKernel &kernel, aicpu::CpuKernelContext &ctx);

} // namespace tolvane_bench

#endif // TOLVANE_BENCH_LAUNCH_FLOOR_H
