/*
 * Exported entries of the operator library.
 *
 * TOLVANE_EXPORT marks a symbol the scheduler looks up; everything else of
 * the library is hidden. A base-interface operator is reached through an
 * unmangled function named exactly as the operator:
 *
 *     TOLVANE_BASE_KERNEL_ENTRY(Cast, aicpu::CastKernel)
 *
 * defines  extern "C" uint32_t Cast(void *param)  which constructs the kernel
 * with the name "Cast" on its stack, calls Compute and returns its status.
 * No C++ exception leaves an entry: anything thrown is logged and the launch
 * fails with status 1.
 */
#ifndef AICPU_ENTRY_H
#define AICPU_ENTRY_H

#include <cstdint>
#include <exception>
#include <new>

#include "aicpu/log.h"

#define TOLVANE_EXPORT __attribute__((visibility("default")))

namespace aicpu {

constexpr uint32_t kEntryFailed = 1;

// Runs one launch of a base-interface kernel and converts anything thrown
// into a failure status.
template <typename KernelT>
uint32_t RunBaseKernelEntry(const char *kernelName, void *param) noexcept
{
    try {
        KernelT kernel(kernelName);
        return kernel.Compute(param);
    } catch (const std::bad_alloc &) {
        KERNEL_LOG_ERROR("Kernel:%s out of memory.", kernelName);
    } catch (const std::exception &e) {
        KERNEL_LOG_ERROR("Kernel:%s failed with exception: %s.", kernelName, e.what());
    } catch (...) {
        KERNEL_LOG_ERROR("Kernel:%s failed with unknown exception.", kernelName);
    }
    return kEntryFailed;
}

} // namespace aicpu

#define TOLVANE_BASE_KERNEL_ENTRY(entryName, KernelClass)                         \
    extern "C" TOLVANE_EXPORT uint32_t entryName(void *param);                    \
    extern "C" TOLVANE_EXPORT uint32_t entryName(void *param)                     \
    {                                                                             \
        return ::aicpu::RunBaseKernelEntry<KernelClass>(#entryName, param);       \
    }

#endif // AICPU_ENTRY_H
