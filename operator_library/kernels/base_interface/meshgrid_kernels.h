// Meshgrid: n 1-D inputs to n coordinate grids of one common shape.
#ifndef TOLVANE_BASE_INTERFACE_MESHGRID_KERNELS_H
#define TOLVANE_BASE_INTERFACE_MESHGRID_KERNELS_H

#include <cstdint>
#include <string>
#include <vector>

#include "aicpu/kernel_base.h"

namespace aicpu {

class MeshgridKernel : public KernelBase {
public:
    explicit MeshgridKernel(const std::string &kernelName) : KernelBase(kernelName) {}

protected:
    uint32_t ParseKernelParam() override;
    uint32_t DoCompute() override;

private:
    int32_t data_type_ = 0;
    std::string indexing_;
    uint64_t input_num_ = 0;
    std::vector<int32_t> dims_;
};

} // namespace aicpu

#endif // TOLVANE_BASE_INTERFACE_MESHGRID_KERNELS_H
