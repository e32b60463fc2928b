/*
 * Fused sparse optimizers: one Adam, lazy Adam, FTRL-proximal or proximal
 * Adagrad step on a dense float32 variable from a sparse gradient (rows with
 * int32 row indices), the duplicate indices summed first.
 */
#ifndef GATHER_SCATTER_FUSED_SPARSE_KERNELS_H
#define GATHER_SCATTER_FUSED_SPARSE_KERNELS_H

#include <cstdint>
#include <string>

#include "aicpu/kernel_base.h"

namespace aicpu {

class FusedSparseAdamKernel : public KernelBase {
public:
    explicit FusedSparseAdamKernel(const std::string &kernelName) : KernelBase(kernelName) {}

protected:
    uint32_t ParseKernelParam() override;
    uint32_t DoCompute() override;

private:
    bool use_nesterov_ = false;
    uint64_t indices_size_ = 0;
    uint64_t first_dim_ = 0;
    uint64_t outer_dim_ = 1;
};

class FusedSparseLazyAdamKernel : public KernelBase {
public:
    explicit FusedSparseLazyAdamKernel(const std::string &kernelName) : KernelBase(kernelName) {}

protected:
    uint32_t ParseKernelParam() override;
    uint32_t DoCompute() override;

private:
    bool use_nesterov_ = false;
    uint64_t indices_size_ = 0;
    uint64_t first_dim_ = 0;
    uint64_t outer_dim_ = 1;
};

class FusedSparseFtrlKernel : public KernelBase {
public:
    explicit FusedSparseFtrlKernel(const std::string &kernelName) : KernelBase(kernelName) {}

protected:
    uint32_t ParseKernelParam() override;
    uint32_t DoCompute() override;

private:
    uint64_t indices_size_ = 0;
    uint64_t first_dim_ = 0;
    uint64_t outer_dim_ = 1;
    float lr_ = 0.0f;
    float l1_ = 0.0f;
    float l2_ = 0.0f;
    float lr_power_ = 0.0f;
};

class FusedSparseProximalAdagradKernel : public KernelBase {
public:
    explicit FusedSparseProximalAdagradKernel(const std::string &kernelName) : KernelBase(kernelName) {}

protected:
    uint32_t ParseKernelParam() override;
    uint32_t DoCompute() override;

private:
    uint64_t indices_size_ = 0;
    uint64_t first_dim_ = 0;
    uint64_t outer_dim_ = 1;
};

} // namespace aicpu

#endif // GATHER_SCATTER_FUSED_SPARSE_KERNELS_H
