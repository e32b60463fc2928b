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

struct SparseGradient;

// Where one optimizer's tensors sit in its launch: the number of inputs and
// the positions of the gradient and of its row indices.
struct FusedSparseLayout {
    int inputs;
    int gradPos;
    int indicesPos;
};

// The part every fused sparse optimizer shares: the shape parse (var
// [N, d1, ...], grad [K, d1, ...], indices [K]), the io-address check and the
// gradient record over the launch's tensors.
class FusedSparseKernelBase : public KernelBase {
protected:
    FusedSparseKernelBase(const std::string &kernelName, FusedSparseLayout layout)
        : KernelBase(kernelName), layout_(layout)
    {
    }

    // Reads N, D (the product of var's trailing sizes) and K; 0 or the
    // refusal status.
    uint32_t ParseShapes();
    // The io addresses of every described tensor are present and usable.
    bool IoAddrsValid() const;
    // There is something to update: K and D nonzero, and N too when asked.
    bool HasWork(bool needVarRows) const;
    // The launch's gradient and indices as a sparse-gradient record.
    SparseGradient InputGradient() const;

    FusedSparseLayout layout_;
    uint64_t indices_size_ = 0;
    uint64_t first_dim_ = 0;
    uint64_t outer_dim_ = 1;
};

class FusedSparseAdamKernel : public FusedSparseKernelBase {
public:
    explicit FusedSparseAdamKernel(const std::string &kernelName) : FusedSparseKernelBase(kernelName, {11, 9, 10}) {}

protected:
    uint32_t ParseKernelParam() override;
    uint32_t DoCompute() override;

private:
    bool use_nesterov_ = false;
};

class FusedSparseLazyAdamKernel : public FusedSparseKernelBase {
public:
    explicit FusedSparseLazyAdamKernel(const std::string &kernelName)
        : FusedSparseKernelBase(kernelName, {11, 9, 10})
    {
    }

protected:
    uint32_t ParseKernelParam() override;
    uint32_t DoCompute() override;

private:
    bool use_nesterov_ = false;
};

class FusedSparseFtrlKernel : public FusedSparseKernelBase {
public:
    explicit FusedSparseFtrlKernel(const std::string &kernelName) : FusedSparseKernelBase(kernelName, {5, 3, 4}) {}

protected:
    uint32_t ParseKernelParam() override;
    uint32_t DoCompute() override;

private:
    float lr_ = 0.0f;
    float l1_ = 0.0f;
    float l2_ = 0.0f;
    float lr_power_ = 0.0f;
};

class FusedSparseProximalAdagradKernel : public FusedSparseKernelBase {
public:
    explicit FusedSparseProximalAdagradKernel(const std::string &kernelName)
        : FusedSparseKernelBase(kernelName, {7, 5, 6})
    {
    }

protected:
    uint32_t ParseKernelParam() override;
    uint32_t DoCompute() override;
};

} // namespace aicpu

#endif // GATHER_SCATTER_FUSED_SPARSE_KERNELS_H
