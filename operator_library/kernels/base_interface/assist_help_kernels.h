// AssistHelp: fills an assist tensor with the registered function named by
// the attribute "func_name".
#ifndef TOLVANE_BASE_INTERFACE_ASSIST_HELP_KERNELS_H
#define TOLVANE_BASE_INTERFACE_ASSIST_HELP_KERNELS_H

#include <string>
#include <vector>

#include "aicpu/kernel_base.h"
#include "cpu_tensor.pb.h"

namespace aicpu {

class AssistHelpKernel : public KernelBase {
public:
    explicit AssistHelpKernel(const std::string &kernelName) : KernelBase(kernelName) {}

protected:
    uint32_t ParseKernelParam() override;
    uint32_t DoCompute() override;

private:
    uint32_t SetInOutput();

    std::string func_name_;
    std::vector<aicpuops::Tensor> input_tensors_;
    std::vector<void *> input_addrs_;
    std::vector<aicpuops::Tensor> output_tensors_;
    std::vector<void *> output_addrs_;
};

} // namespace aicpu

#endif // TOLVANE_BASE_INTERFACE_ASSIST_HELP_KERNELS_H
