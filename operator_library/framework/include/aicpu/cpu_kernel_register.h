/*
 * The registry of context-interface kernels: one creator per operator type,
 * filled while the library loads. A kernel unit registers its class with
 *
 *     REGISTER_CPU_KERNEL("Where", WhereCpuKernel);
 *
 * at namespace scope (the creator allocates without throwing and yields an
 * empty kernel when memory is short).
 */
#ifndef AICPU_CPU_KERNEL_REGISTER_H
#define AICPU_CPU_KERNEL_REGISTER_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "aicpu/cpu_kernel.h"

namespace aicpu {

class CpuKernelRegister {
public:
    static CpuKernelRegister &GetInstance();

    void Register(const std::string &type, const KernelCreator &fun);
    std::shared_ptr<CpuKernel> GetCpuKernel(const std::string &opType);
    std::vector<std::string> GetAllRegisteredOpTypes() const;
    // Creates the kernel for the context's type and runs Compute: 2 when no
    // kernel can be made or the scheduler refuses the context key, otherwise
    // the kernel's status.
    uint32_t RunCpuKernel(CpuKernelContext &ctx);
    // Creates the kernel and starts ComputeAsync; the completion runs
    // followUp (when the kernel succeeded) and notifies the scheduler.
    uint32_t RunCpuKernelAsync(CpuKernelContext &ctx, uint8_t waitType, uint32_t waitId,
                               std::function<uint32_t()> followUp);

private:
    CpuKernelRegister() = default;
    std::map<std::string, KernelCreator> creator_map_;
    mutable std::mutex mutex_;
};

bool RegisterKernelCreator(const std::string &type, const KernelCreator &fun);

class KernelRegistration {
public:
    KernelRegistration(const std::string &type, const KernelCreator &fun)
    {
        (void)RegisterKernelCreator(type, fun);
    }
};

} // namespace aicpu

#define AICPU_REGISTER_CONCAT_(a, b) a##b
#define AICPU_REGISTER_NAME_(line) AICPU_REGISTER_CONCAT_(g_kernelRegistration_, line)
#define REGISTER_CPU_KERNEL(type, clazz)                                                   \
    static ::aicpu::KernelRegistration AICPU_REGISTER_NAME_(__LINE__)(                     \
        type, []() -> std::shared_ptr<::aicpu::CpuKernel> {                                \
            return std::shared_ptr<::aicpu::CpuKernel>(new (std::nothrow) clazz);          \
        })

#endif // AICPU_CPU_KERNEL_REGISTER_H
