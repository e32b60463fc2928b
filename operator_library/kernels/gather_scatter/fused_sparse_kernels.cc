/*
 * Applies a sparse gradient, K rows of D floats with K row indices, to dense tensors in place
 * under four update rules: Adam, lazy Adam, FTRL and proximal Adagrad. ParseKernelParam checks the
 * shapes and leaves N, D and K in first_dim_, outer_dim_ and indices_size_. DoCompute then checks
 * the addresses, sums duplicate indices into scratch, fills one MultiThreadComputeParams and hands
 * a row function to MultiThreadCompute. The row functions write var and its moments without locks,
 * so they depend on the reduction: two ranges must not name the same row.
 */
#include "fused_sparse_kernels.h"

#include <cmath>
#include <new>
#include <vector>

#include "aicpu/entry.h"
#include "aicpu/kernel_support.h"
#include "aicpu/log.h"
#include "common_utils.h"

namespace aicpu {
namespace {

constexpr uint32_t kOk = 0;
constexpr uint32_t kFailed = 2;

// Reads through the raw address with no check of its own. ParseShapes has compared the address
// count with layout_.inputs, and DoCompute calls IoAddrsValid before the first read.
float Scalar(const std::vector<uint64_t> &ioAddrs, size_t pos)
{
    return *reinterpret_cast<const float *>(ioAddrs[pos]);
}

// Scratch of one reduced gradient: K rows of D floats and K indices.
struct ReducedGradient {
    std::vector<float> values;
    std::vector<int32_t> indices;
    // Points into the two vectors above, so it is valid only while this object lives and the
    // vectors are not resized. DoCompute copies the record into its params, hence the object must
    // outlast MultiThreadCompute.
    SparseGradient record;

    // The product count * outer cannot wrap, because ParseShapes bounds K x D floats to 64 bits of
    // bytes. A bad_alloc becomes false, which Reduce turns into kFailed.
    bool Allocate(uint64_t count, uint64_t outer)
    {
        try {
            values.resize(count * outer);
            indices.resize(count);
        } catch (const std::bad_alloc &) {
            return false;
        }
        record.value = values.data();
        record.indices = indices.data();
        // Starts at the unreduced K, which is the room available. Callers read the count back from
        // the record after the reduction.
        record.indices_size = count;
        return true;
    }
};

// Folds both bias corrections into one step size. With lr 0.001, beta1Power 0.9 and beta2Power
// 0.999 it gives 0.001 * sqrt(0.001) / 0.1, about 0.000316. A beta1Power of 1 would divide by
// zero, so callers refuse it first.
float LearningRateT(float lr, float beta1Power, float beta2Power)
{
    const float a = 1.0f - beta2Power;
    return (lr * std::sqrt(a)) / (1.0f - beta1Power);
}

// Gradient pass of Adam over the reduced rows [begin, end). The moments were already multiplied by
// their betas in the pass before, so this one only adds. With beta1 0.9, an m of 1 arrives as 0.9;
// a gradient of 2 adds 0.2 and leaves 1.1.
void ComputeAdam(MultiThreadComputeParams *p, size_t begin, size_t end)
{
    const size_t D = p->var_outer_dim_size;
    for (size_t i = begin; i < end; ++i) {
        // Row i of the gradient belongs to row indices[i] of the tensors, so g is addressed by i
        // and the moments by the index.
        const size_t row = static_cast<size_t>(p->sparse_grad.indices[i]) * D;
        const float *g = p->sparse_grad.value + i * D;
        for (size_t j = 0; j < D; ++j) {
            const size_t e = row + j;
            const float c1 = g[j] * (1.0f - p->beta1);
            const float c2 = g[j] * (1.0f - p->beta2);
            p->m[e] = p->m[e] + c1;
            p->v[e] = p->v[e] + c2 * g[j];
            if (p->use_nesterov) {
                // Needs the m just updated. Continuing the numbers above, 1.1 * 0.9 + 0.2 = 1.19
                // replaces the zero-gradient value stored by the decay pass.
                p->m_t[e] = p->m[e] * p->beta1 + c1;
            }
        }
    }
}

// Decays, accumulates and updates in a single pass, but only for rows the gradient names. Other
// rows keep their moments and var unchanged, which is the difference from the Adam kernel.
void ComputeLazyAdam(MultiThreadComputeParams *p, size_t begin, size_t end)
{
    const size_t D = p->var_outer_dim_size;
    for (size_t i = begin; i < end; ++i) {
        const size_t row = static_cast<size_t>(p->sparse_grad.indices[i]) * D;
        const float *g = p->sparse_grad.value + i * D;
        for (size_t j = 0; j < D; ++j) {
            const size_t e = row + j;
            const float c1 = g[j] * (1.0f - p->beta1);
            const float c2 = g[j] * (1.0f - p->beta2);
            p->m[e] = p->m[e] * p->beta1 + c1;
            p->v[e] = p->v[e] * p->beta2 + c2 * g[j];
            // Both forms use the new m, so the moment updates must come first. p->lr already holds
            // the bias-corrected rate.
            const float numerator = p->use_nesterov ? (p->m[e] * p->beta1 + c1) * p->lr : p->lr * p->m[e];
            p->var[e] = p->var[e] - numerator / (p->epsilon + std::sqrt(p->v[e]));
        }
    }
}

// Per element: accum 9 and gradient 4 give a = 25 and y = 5 at power -0.5. With lr 0.5, sigma is
// (5 - 3) / 0.5 = 4; var 0.5 and linear 0 give a new linear of 4 - 4 * 0.5 = 2. With l1 = l2 = 1,
// var becomes (1 - 2) / (10 + 2), about -0.083.
void ComputeFtrl(MultiThreadComputeParams *p, size_t begin, size_t end)
{
    const size_t D = p->var_outer_dim_size;
    for (size_t i = begin; i < end; ++i) {
        const size_t row = static_cast<size_t>(p->sparse_grad.indices[i]) * D;
        const float *g = p->sparse_grad.value + i * D;
        for (size_t j = 0; j < D; ++j) {
            const size_t e = row + j;
            const float oldAccum = p->accum[e];
            const float a = oldAccum + g[j] * g[j];
            float y;
            float sigma;
            // The power -0.5 means a square root, so this case takes sqrt where the general one
            // calls pow twice per element.
            if (p->lr_power == -0.5f) {
                y = std::sqrt(a);
                sigma = (y - std::sqrt(oldAccum)) / p->lr;
            } else {
                y = std::pow(a, -p->lr_power);
                sigma = (y - std::pow(oldAccum, -p->lr_power)) / p->lr;
            }
            // Uses var from before this step, so it must stay ahead of the assignment to var
            // below.
            p->linear[e] = p->linear[e] + (g[j] - sigma * p->var[e]);
            p->accum[e] = a;
            const float s = static_cast<float>(Sign(p->linear[e]));
            // An element whose linear term is within l1 of zero is set to exactly 0, which is what
            // makes the weights sparse. The comparison is also false for NaN, so that case yields
            // 0 too.
            if (p->l1 < std::fabs(p->linear[e])) {
                p->var[e] = (s * p->l1 - p->linear[e]) / (y / p->lr + (p->l2 + p->l2));
            } else {
                p->var[e] = 0.0f;
            }
        }
    }
}

// Per element: accum 9 and gradient 4 give 25, so with lr 0.5 the step lrT is 0.1. A var of 1
// moves to prox = 0.6; l1 = 1 shrinks it to 0.5, and l2 = 1 divides by 1.1, giving about 0.455.
void ComputeProximalAdagrad(MultiThreadComputeParams *p, size_t begin, size_t end)
{
    const size_t D = p->var_outer_dim_size;
    for (size_t i = begin; i < end; ++i) {
        const size_t row = static_cast<size_t>(p->sparse_grad.indices[i]) * D;
        const float *g = p->sparse_grad.value + i * D;
        for (size_t j = 0; j < D; ++j) {
            const size_t e = row + j;
            // The step size below is taken from the accumulator that already includes this
            // gradient.
            p->accum[e] = p->accum[e] + g[j] * g[j];
            const float lrT = (1.0f / std::sqrt(p->accum[e])) * p->lr;
            const float prox = p->var[e] - g[j] * lrT;
            if (p->l1 > 0.0f) {
                const float s = static_cast<float>(Sign(prox));
                // Moves the magnitude toward zero by l1 * lrT and stops at zero, so the sign
                // cannot flip.
                const float shrunk = std::fabs(prox) - p->l1 * lrT;
                const float kept = shrunk > 0.0f ? shrunk : 0.0f;  // NaN counts as 0
                p->var[e] = (s * kept) / (1.0f + p->l2 * lrT);
            } else {
                p->var[e] = prox / (1.0f + p->l2 * lrT);
            }
        }
    }
}

// Sums the rows of duplicate indices of `input` into `reduced`, in one pass
// or in the two-pass form through a workspace of the same size.
uint32_t Reduce(const SparseGradient &input, ReducedGradient &reduced, uint64_t first, uint64_t outer, bool twoPass)
{
    // Needed only during the two-pass call and freed on return; the result is left in reduced.
    ReducedGradient workspace;
    if (!reduced.Allocate(input.indices_size, outer) ||
        (twoPass && !workspace.Allocate(input.indices_size, outer))) {
        return kFailed;
    }
    const uint32_t status = twoPass ? TwoPassReduceSparseGradient(input, &workspace.record, &reduced.record, first, outer)
                               : ReduceSparseGradient(input, &reduced.record, first, outer);
    if (status != kSparseGradientSuccess) {
        KERNEL_LOG_ERROR("Reducing the sparse gradient failed.");
        return kFailed;
    }
    return kOk;
}

} // namespace

// ---------------------------------------------------------------- shared

// var [N, d1, ...], grad [K, d1, ..., ...], indices [K].
uint32_t FusedSparseKernelBase::ParseShapes()
{
    // Comes first because the input positions below are indexed without further checks.
    if (nodeDef_.inputs_size() < layout_.inputs || ioAddrs_.size() < static_cast<size_t>(layout_.inputs)) {
        KERNEL_LOG_ERROR("The kernel needs %d described inputs and io addresses, got %d and %zu.", layout_.inputs,
                         nodeDef_.inputs_size(), ioAddrs_.size());
        return kFailed;
    }
    const auto var = support::TensorDims(nodeDef_.inputs(0));
    const auto grad = support::TensorDims(nodeDef_.inputs(layout_.gradPos));
    const auto indices = support::TensorDims(nodeDef_.inputs(layout_.indicesPos));
    if (var.empty()) {
        KERNEL_LOG_ERROR("var must be at least 1D");
        return kFailed;
    }
    if (grad.empty()) {
        return kFailed;
    }
    // Lets the loop below read grad[i] for each dimension of var. D is computed from var alone.
    if (grad.size() < var.size()) {
        KERNEL_LOG_ERROR("grad has %zu dimensions, fewer than the %zu of var", grad.size(), var.size());
        return kFailed;
    }
    // Must precede the casts to uint64_t, which would turn a negative size into a huge one.
    for (int64_t d : var) {
        if (d < 0) {
            KERNEL_LOG_ERROR("var has a negative dimension size %ld", static_cast<long>(d));
            return kFailed;
        }
    }
    first_dim_ = static_cast<uint64_t>(var[0]);
    outer_dim_ = 1;
    for (size_t i = 1; i < var.size(); ++i) {
        if (var[i] != grad[i]) {
            KERNEL_LOG_ERROR("The shape of var and grad must equal in dimension %d", static_cast<int>(i));
            return kFailed;
        }
        const auto size = static_cast<uint64_t>(var[i]);
        // Keeps D * sizeof(float) within 64 bits. For var [10, 3, 4] the loop ends with D = 12. A
        // zero size passes here and makes D zero, which HasWork later refuses.
        if (size != 0 && outer_dim_ > UINT64_MAX / sizeof(float) / size) {
            KERNEL_LOG_ERROR("var is too large");
            return kFailed;
        }
        outer_dim_ *= size;
    }
    if (indices.size() != 1) {
        KERNEL_LOG_ERROR("indices must be 1D");
        return kFailed;
    }
    // Equality plus the sign test on indices also rules out a negative grad[0].
    if (indices[0] != grad[0] || indices[0] < 0) {
        KERNEL_LOG_ERROR("The first dimension of grad shape must be equal to indices");
        return kFailed;
    }
    indices_size_ = static_cast<uint64_t>(indices[0]);
    // Scratch of K x D and N x D floats must be addressable.
    if ((outer_dim_ != 0 && (indices_size_ > UINT64_MAX / sizeof(float) / outer_dim_ ||
                             first_dim_ > UINT64_MAX / sizeof(float) / outer_dim_)) ||
        indices_size_ > INT32_MAX) {
        KERNEL_LOG_ERROR("var or grad is too large");
        return kFailed;
    }
    return kOk;
}

bool FusedSparseKernelBase::IoAddrsValid() const
{
    return support::CheckDescribedIoAddrs(kernelName_, nodeDef_, ioAddrs_, ioAddrs_.size());
}

// Callers answer false with kFailed, so an empty gradient is an error and not a no-op. Only Adam
// asks for var rows, since it walks all N x D elements.
bool FusedSparseKernelBase::HasWork(bool needVarRows) const
{
    return indices_size_ != 0 && outer_dim_ != 0 && (!needVarRows || first_dim_ != 0);
}

// Wraps the caller's tensors without copying; the summed rows go to separate scratch.
SparseGradient FusedSparseKernelBase::InputGradient() const
{
    SparseGradient g;
    g.value = support::IoPtr<float>(ioAddrs_, static_cast<size_t>(layout_.gradPos));
    g.indices = support::IoPtr<int32_t>(ioAddrs_, static_cast<size_t>(layout_.indicesPos));
    g.indices_size = indices_size_;
    return g;
}

// ---------------------------------------------------------------- Adam

uint32_t FusedSparseAdamKernel::ParseKernelParam()
{
    use_nesterov_ = support::AttrBool(nodeDef_, "use_nesterov", false);
    return ParseShapes();
}

// Runs three passes in a fixed order: decay all elements, add the gradient to the named rows, then
// update all of var. Rows without a gradient still move, because their decayed moment is applied
// as well.
uint32_t FusedSparseAdamKernel::DoCompute()
{
    if (!IoAddrsValid()) {
        return kFailed;
    }
    const float beta1Power = Scalar(ioAddrs_, 3);
    if (beta1Power == 1.0f) {
        KERNEL_LOG_ERROR("The beta1_power should not be 1");
        return kFailed;
    }
    if (!HasWork(true)) {
        return kFailed;
    }
    ReducedGradient reduced;
    if (Reduce(InputGradient(), reduced, first_dim_, outer_dim_, false) != kOk) {
        return kFailed;
    }
    std::vector<float> lookahead;
    try {
        // The size is bounded by the N x D check in ParseShapes. The buffer is allocated in both
        // modes but used only with Nesterov.
        lookahead.resize(first_dim_ * outer_dim_);
    } catch (const std::bad_alloc &) {
        return kFailed;
    }
    MultiThreadComputeParams p;
    p.var = reinterpret_cast<float *>(ioAddrs_[0]);
    p.m = reinterpret_cast<float *>(ioAddrs_[1]);
    p.v = reinterpret_cast<float *>(ioAddrs_[2]);
    p.m_t = lookahead.data();
    p.lr = LearningRateT(Scalar(ioAddrs_, 5), beta1Power, Scalar(ioAddrs_, 4));
    p.beta1 = Scalar(ioAddrs_, 6);
    p.beta2 = Scalar(ioAddrs_, 7);
    p.epsilon = Scalar(ioAddrs_, 8);
    p.sparse_grad = reduced.record;
    p.var_first_dim_size = first_dim_;
    p.var_outer_dim_size = outer_dim_;
    p.use_nesterov = use_nesterov_;
    const size_t total = first_dim_ * outer_dim_;
    // Decay every element. With Nesterov every row also gets the look-ahead
    // of a zero gradient, beta1 x the decayed moment; the gradient pass
    // replaces it for the rows the indices name.
    MultiThreadCompute(
        [](MultiThreadComputeParams *q, size_t begin, size_t end) {
            for (size_t e = begin; e < end; ++e) {
                q->m[e] = q->m[e] * q->beta1;
                q->v[e] = q->v[e] * q->beta2;
                if (q->use_nesterov) {
                    q->m_t[e] = q->m[e] * q->beta1;
                }
            }
        },
        &p, total);
    // The range here counts gradient rows, while the passes before and after count single
    // elements.
    MultiThreadCompute(ComputeAdam, &p, reduced.record.indices_size);
    // Redirects the last pass to the look-ahead values. Only the pointer in p changes, so the
    // caller's m tensor keeps the plain moment.
    if (use_nesterov_) {
        p.m = p.m_t;
    }
    MultiThreadCompute(
        [](MultiThreadComputeParams *q, size_t begin, size_t end) {
            for (size_t e = begin; e < end; ++e) {
                q->var[e] = q->var[e] - (q->lr * q->m[e]) / (q->epsilon + std::sqrt(q->v[e]));
            }
        },
        &p, total);
    return kOk;
}

uint32_t FusedSparseLazyAdamKernel::ParseKernelParam()
{
    use_nesterov_ = support::AttrBool(nodeDef_, "use_nesterov", false);
    return ParseShapes();
}

// Uses the same input positions as Adam but needs one pass and no N x D scratch. p.m_t stays
// unassigned because ComputeLazyAdam works out the look-ahead inline.
uint32_t FusedSparseLazyAdamKernel::DoCompute()
{
    if (!IoAddrsValid()) {
        return kFailed;
    }
    const float beta1Power = Scalar(ioAddrs_, 3);
    if (beta1Power == 1.0f) {
        KERNEL_LOG_ERROR("The beta1_power should not be 1");
        return kFailed;
    }
    if (!HasWork(false)) {
        return kFailed;
    }
    ReducedGradient reduced;
    if (Reduce(InputGradient(), reduced, first_dim_, outer_dim_, true) != kOk) {
        return kFailed;
    }
    MultiThreadComputeParams p;
    p.var = reinterpret_cast<float *>(ioAddrs_[0]);
    p.m = reinterpret_cast<float *>(ioAddrs_[1]);
    p.v = reinterpret_cast<float *>(ioAddrs_[2]);
    p.lr = LearningRateT(Scalar(ioAddrs_, 5), beta1Power, Scalar(ioAddrs_, 4));
    p.beta1 = Scalar(ioAddrs_, 6);
    p.beta2 = Scalar(ioAddrs_, 7);
    p.epsilon = Scalar(ioAddrs_, 8);
    p.sparse_grad = reduced.record;
    p.var_first_dim_size = first_dim_;
    p.var_outer_dim_size = outer_dim_;
    p.use_nesterov = use_nesterov_;
    MultiThreadCompute(ComputeLazyAdam, &p, reduced.record.indices_size);
    return kOk;
}

// ---------------------------------------------------------------- FTRL

uint32_t FusedSparseFtrlKernel::ParseKernelParam()
{
    lr_ = support::AttrFloat(nodeDef_, "lr", 0.0f);
    l1_ = support::AttrFloat(nodeDef_, "l1", 0.0f);
    l2_ = support::AttrFloat(nodeDef_, "l2", 0.0f);
    lr_power_ = support::AttrFloat(nodeDef_, "lr_power", 0.0f);
    // ComputeFtrl divides by lr, so zero is refused along with negative values.
    if (lr_ <= 0) {
        KERNEL_LOG_ERROR("lr should be a positive scalar");
        return kFailed;
    }
    if (l1_ < 0) {
        KERNEL_LOG_ERROR("l1 should be a non-negative scalar");
        return kFailed;
    }
    if (l2_ < 0) {
        KERNEL_LOG_ERROR("l2 should be a non-negative scalar");
        return kFailed;
    }
    // Makes the exponent -lr_power in ComputeFtrl zero or positive.
    if (lr_power_ > 0) {
        KERNEL_LOG_ERROR("lr_power should be a non-positive scalar");
        return kFailed;
    }
    return ParseShapes();
}

// The hyperparameters come from node attributes, so the addresses used here are only the three
// state tensors, the gradient and the indices.
uint32_t FusedSparseFtrlKernel::DoCompute()
{
    if (!IoAddrsValid()) {
        return kFailed;
    }
    if (!HasWork(false)) {
        return kFailed;
    }
    ReducedGradient reduced;
    if (Reduce(InputGradient(), reduced, first_dim_, outer_dim_, true) != kOk) {
        return kFailed;
    }
    MultiThreadComputeParams p;
    p.var = reinterpret_cast<float *>(ioAddrs_[0]);
    p.accum = reinterpret_cast<float *>(ioAddrs_[1]);
    p.linear = reinterpret_cast<float *>(ioAddrs_[2]);
    p.lr = lr_;
    p.l1 = l1_;
    p.l2 = l2_;
    p.lr_power = lr_power_;
    p.sparse_grad = reduced.record;
    p.var_first_dim_size = first_dim_;
    p.var_outer_dim_size = outer_dim_;
    MultiThreadCompute(ComputeFtrl, &p, reduced.record.indices_size);
    return kOk;
}

// ---------------------------------------------------------------- proximal Adagrad

uint32_t FusedSparseProximalAdagradKernel::ParseKernelParam()
{
    return ParseShapes();
}

// Unlike FTRL, takes lr, l1 and l2 from input addresses 2 to 4, so they are read at compute time,
// after IoAddrsValid.
uint32_t FusedSparseProximalAdagradKernel::DoCompute()
{
    if (!IoAddrsValid()) {
        return kFailed;
    }
    if (!HasWork(false)) {
        return kFailed;
    }
    MultiThreadComputeParams p;
    p.lr = Scalar(ioAddrs_, 2);
    p.l1 = Scalar(ioAddrs_, 3);
    p.l2 = Scalar(ioAddrs_, 4);
    ReducedGradient reduced;
    if (Reduce(InputGradient(), reduced, first_dim_, outer_dim_, false) != kOk) {
        return kFailed;
    }
    p.var = reinterpret_cast<float *>(ioAddrs_[0]);
    p.accum = reinterpret_cast<float *>(ioAddrs_[1]);
    p.sparse_grad = reduced.record;
    p.var_first_dim_size = first_dim_;
    p.var_outer_dim_size = outer_dim_;
    MultiThreadCompute(ComputeProximalAdagrad, &p, reduced.record.indices_size);
    return kOk;
}

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(FusedSparseAdam, aicpu::FusedSparseAdamKernel)
TOLVANE_BASE_KERNEL_ENTRY(FusedSparseLazyAdam, aicpu::FusedSparseLazyAdamKernel)
TOLVANE_BASE_KERNEL_ENTRY(FusedSparseFtrl, aicpu::FusedSparseFtrlKernel)

// The kernel's own name differs from the entry's; log lines name the kernel.
extern "C" TOLVANE_EXPORT uint32_t FusedSparseProximalAdagrad(void *param);
extern "C" TOLVANE_EXPORT uint32_t FusedSparseProximalAdagrad(void *param)
{
    // The string sets only the name passed to the run; the exported symbol is the function name
    // above.
    return ::aicpu::RunBaseKernelEntry<aicpu::FusedSparseProximalAdagradKernel>("FusedSparseProximalAdagradKernel",
                                                                                 param);
}
