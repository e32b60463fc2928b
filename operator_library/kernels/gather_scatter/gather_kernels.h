/*
 * Element gather along an axis (GatherD), its gradient (GatherDGrad) and
 * element scatter along an axis (Scatter).
 */
#ifndef GATHER_SCATTER_GATHER_KERNELS_H
#define GATHER_SCATTER_GATHER_KERNELS_H

#include <cstdint>
#include <string>
#include <vector>

#include "aicpu/kernel_base.h"

namespace aicpu {

// Shapes and type codes are members because DoCompute takes no arguments, so whatever
// ParseKernelParam stores here is what the compute step can read. Both report through a uint32_t
// status.
class GatherKernel : public KernelBase {
public:
    explicit GatherKernel(const std::string &kernelName) : KernelBase(kernelName) {}

protected:
    uint32_t ParseKernelParam() override;
    uint32_t DoCompute() override;

private:
    std::vector<int64_t> input_shape_;
    std::vector<int64_t> output_shape_;
    std::vector<int64_t> index_shape_;
    // Element and index types are kept apart, since the two vary independently; both codes hold 28
    // until something assigns them.
    int32_t data_type_ = 28;
    int32_t index_type_ = 28;
};

class GatherDGradKernel : public KernelBase {
public:
    explicit GatherDGradKernel(const std::string &kernelName) : KernelBase(kernelName) {}

protected:
    uint32_t ParseKernelParam() override;
    uint32_t DoCompute() override;

private:
    // GatherKernel and ScatterKernel hold no such member; here it starts at 0.
    int32_t dim_ = 0;
    std::vector<int64_t> index_shape_;
    std::vector<int64_t> grad_shape_;
    std::vector<int64_t> output_shape_;
    int32_t index_type_ = 28;
    int32_t data_type_ = 28;
};

class ScatterKernel : public KernelBase {
public:
    explicit ScatterKernel(const std::string &kernelName) : KernelBase(kernelName) {}

protected:
    uint32_t ParseKernelParam() override;
    uint32_t DoCompute() override;

private:
    // A scatter has one shape more than a gather: the updates to place, besides the data they are
    // placed into.
    std::vector<int64_t> updates_shape_;
    std::vector<int64_t> output_shape_;
    std::vector<int64_t> data_shape_;
    std::vector<int64_t> index_shape_;
    int32_t data_type_ = 28;
    int32_t index_type_ = 28;
};

} // namespace aicpu

#endif // GATHER_SCATTER_GATHER_KERNELS_H
