// Cast: converts every element of input 0 to the element type of output 0.
#ifndef TOLVANE_BASE_INTERFACE_CAST_KERNELS_H
#define TOLVANE_BASE_INTERFACE_CAST_KERNELS_H

#include <cstdint>
#include <string>

#include "aicpu/kernel_base.h"

namespace aicpu {

class CastKernel : public KernelBase {
public:
    explicit CastKernel(const std::string &kernelName) : KernelBase(kernelName) {}

protected:
    uint32_t ParseKernelParam() override;
    uint32_t DoCompute() override;

private:
    int32_t src_type_ = 0;
    int32_t dst_type_ = 0;
    uint64_t element_num_ = 0;
};

} // namespace aicpu

#endif // TOLVANE_BASE_INTERFACE_CAST_KERNELS_H
