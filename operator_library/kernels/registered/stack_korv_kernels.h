// Registered stack kernels: numbered stacks of tensors kept in a table of
// their own, apart from the base-interface stack entries.
#ifndef TOLVANE_REGISTERED_STACK_KORV_KERNELS_H
#define TOLVANE_REGISTERED_STACK_KORV_KERNELS_H

#include <cstdint>
#include <deque>
#include <vector>

#include "aicpu/cpu_kernel.h"

namespace aicpu {

// One pushed tensor: a heap copy of its bytes, its dims and data type.
struct StackedTensor {
    void *data = nullptr;
    std::vector<int64_t> dims;
    int32_t dataType = 0;
};

class InitStackKorvCpuKernel : public CpuKernel {
public:
    ~InitStackKorvCpuKernel() override;
    uint32_t Compute(CpuKernelContext &ctx) override;

    std::deque<StackedTensor> data_stack_;
    int32_t index_ = 0;
};

class StackPushKorvCpuKernel : public CpuKernel {
public:
    uint32_t Compute(CpuKernelContext &ctx) override;

private:
    int32_t index_ = 0;
    int64_t elementNum_ = 0;
    std::vector<int64_t> dims_;
    int32_t dataType_ = 0;
};

class StackPopKorvCpuKernel : public CpuKernel {
public:
    uint32_t Compute(CpuKernelContext &ctx) override;

private:
    int32_t index_ = 0;
    int64_t elementNum_ = 0;
    std::vector<int64_t> dims_;
    int32_t dataType_ = 0;
};

class DestroyStackKorvCpuKernel : public CpuKernel {
public:
    uint32_t Compute(CpuKernelContext &ctx) override;

private:
    int32_t index_ = 0;
};

} // namespace aicpu

#endif // TOLVANE_REGISTERED_STACK_KORV_KERNELS_H
