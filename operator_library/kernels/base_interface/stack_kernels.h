// Tensor stacks kept by index between launches: StackInit, StackPush,
// StackPop, StackDestroy.
#ifndef TOLVANE_BASE_INTERFACE_STACK_KERNELS_H
#define TOLVANE_BASE_INTERFACE_STACK_KERNELS_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "aicpu/kernel_base.h"
#include "cpu_tensor_shape.pb.h"

namespace aicpu {

// One tensor on a stack; data is a malloc'd copy owned by the stack.
struct StackEntry {
    void *data = nullptr;
    aicpuops::TensorShape shape;
    int32_t data_type = 0;
};

class InitStackKernel final : public KernelBase {
public:
    explicit InitStackKernel(const std::string &kernelName) : KernelBase(kernelName) {}
    // Frees every entry still on the stack, top first.
    ~InitStackKernel();

    std::deque<StackEntry> data_stack_;

protected:
    uint32_t ParseKernelParam() override;
    uint32_t DoCompute() override;

private:
    int32_t index_ = 0;
};

class StackPushKernel : public KernelBase {
public:
    explicit StackPushKernel(const std::string &kernelName) : KernelBase(kernelName) {}

protected:
    uint32_t ParseKernelParam() override;
    uint32_t DoCompute() override;

private:
    int32_t index_ = 0;
    int32_t element_num_ = 0;
    aicpuops::TensorShape shape_;
    int32_t data_type_ = 0;
    bool described_ = false;
};

class StackPopKernel : public KernelBase {
public:
    explicit StackPopKernel(const std::string &kernelName) : KernelBase(kernelName) {}

protected:
    uint32_t ParseKernelParam() override;
    uint32_t DoCompute() override;

private:
    int32_t index_ = 0;
    int32_t element_num_ = 0;
    aicpuops::TensorShape shape_;
    int32_t data_type_ = 0;
    bool described_ = false;
};

class DestroyStackKernel : public KernelBase {
public:
    explicit DestroyStackKernel(const std::string &kernelName) : KernelBase(kernelName) {}

protected:
    uint32_t ParseKernelParam() override;
    uint32_t DoCompute() override;

private:
    int32_t index_ = 0;
};

// Empties and removes every stack of the table.
void DestroyAllStack();

} // namespace aicpu

#endif // TOLVANE_BASE_INTERFACE_STACK_KERNELS_H
