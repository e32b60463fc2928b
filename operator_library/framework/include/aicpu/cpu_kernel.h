/*
 * Context-interface kernels: created per launch by operator type from the
 * registry, run on a CpuKernelContext. Asynchronous kernels start their work
 * in ComputeAsync and report its end through the completion callback.
 */
#ifndef AICPU_CPU_KERNEL_H
#define AICPU_CPU_KERNEL_H

#include <cstdint>
#include <functional>
#include <memory>

#include "aicpu/cpu_kernel_context.h"

namespace aicpu {

class CpuKernel {
public:
    virtual uint32_t Compute(CpuKernelContext &ctx) = 0;
    virtual ~CpuKernel() = default;
};

using KernelCreator = std::function<std::shared_ptr<CpuKernel>()>;
using AsyncCallback = std::function<void(uint32_t)>;

class AsyncCpuKernel : public CpuKernel {
public:
    // Runs the kernel to its end on the calling thread. When ComputeAsync
    // fails (nonzero) that status is returned at once; otherwise Compute
    // waits for the callback and returns the status given to it.
    uint32_t Compute(CpuKernelContext &ctx) override;
    ~AsyncCpuKernel() override = default;
    // Starts the work; invokes cb once when it ends (from any thread, before
    // or after returning). A kernel that completes later keeps a copy of cb.
    virtual uint32_t ComputeAsync(CpuKernelContext &ctx, AsyncCallback &cb) = 0;
};

} // namespace aicpu

#endif // AICPU_CPU_KERNEL_H
