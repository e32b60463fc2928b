/*
 * Sparse-gradient routines shared by the fused sparse optimizer kernels.
 *
 * A sparse gradient is a list of rows, each addressed by an index into the
 * first dimension of a variable; an index may repeat. The reduction leaves
 * one row per distinct valid index, in increasing index order, with the rows
 * of a repeated index summed. None of these routines allocates a gradient
 * buffer: the caller owns every buffer a SparseGradient points at.
 *
 * Link: tolvane_kernels_base_interface (object library; its include
 * directory carries this header).
 */
#ifndef TOLVANE_BASE_INTERFACE_COMMON_UTILS_H
#define TOLVANE_BASE_INTERFACE_COMMON_UTILS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace aicpu {

// Statuses of the reduction routines.
constexpr uint32_t kSparseGradientSuccess = 0;
// A bounded copy of a row or an index list failed; the result is incomplete.
constexpr uint32_t kSparseGradientCopyFailed = 1;

// A borrowed view of a sparse gradient. For a result or scratch record,
// indices_size is the capacity in rows on entry and the rows written on return.
struct SparseGradient {
    float *value = nullptr;
    int32_t *indices = nullptr;
    size_t indices_size = 0;
};

// What one reduction worker call receives.
struct ReduceWorkerParams {
    size_t slice_start = 0;  // first run to reduce
    size_t slice_end = 0;    // one past the last run
    size_t max_length = 0;   // capacity of unique_grad->value in floats
    size_t outer_dim = 0;    // values per row
    const std::vector<std::pair<int32_t, size_t>> *sorted_indices = nullptr;
    const std::vector<size_t> *slice_positions = nullptr;
    const float *src = nullptr;
    SparseGradient *unique_grad = nullptr;
};

// Parameters MultiThreadCompute hands, unread, to the per-range function.
struct MultiThreadComputeParams {
    float *var = nullptr;
    float *accum = nullptr;
    float *linear = nullptr;
    float *m = nullptr;
    float *m_t = nullptr;
    float *v = nullptr;
    float lr = 0.0f;
    float l1 = 0.0f;
    float l2 = 0.0f;
    float lr_power = 0.0f;
    float beta1 = 0.0f;
    float beta2 = 0.0f;
    float epsilon = 0.0f;
    SparseGradient sparse_grad;
    size_t var_first_dim_size = 0;
    size_t var_outer_dim_size = 0;
    bool use_nesterov = false;
};

using MultiThreadComputeFunc = std::function<void(MultiThreadComputeParams *, size_t, size_t)>;

// Reduces origin into unique_grad, whose buffers hold at least
// origin.indices_size rows. Rows with an index outside [0, first_dim) are
// dropped. Returns kSparseGradientCopyFailed when a row copy failed (the
// other rows are still written), else kSparseGradientSuccess.
uint32_t ReduceSparseGradient(const SparseGradient &origin, SparseGradient *unique_grad, size_t first_dim,
                              size_t outer_dim);

// Writes the result rows of runs [slice_start, slice_end). Returns false
// when a row copy failed.
bool WorkerForReduceSparseGradient(const ReduceWorkerParams &param);

// Concatenates the slices into workspace (its indices_size is its capacity
// in rows) and reduces that into unique_grad.
uint32_t ReduceMultiSparseGradient(const std::vector<std::shared_ptr<SparseGradient>> &unique_slice_grads,
                                   SparseGradient *tmp_grad, SparseGradient *unique_grad, size_t first_dim,
                                   size_t outer_dim);

// Two-stage reduction: same result as ReduceSparseGradient; tmp_grad is
// scratch of origin.indices_size rows. An input of no rows leaves the
// result untouched.
uint32_t TwoPassReduceSparseGradient(const SparseGradient &origin, SparseGradient *tmp_grad,
                                     SparseGradient *unique_grad, size_t first_dim, size_t outer_dim);

// Runs func over ranges covering [0, total), at most 16 of them, through
// the sharder; returns when every range has run. A total of 0 runs nothing.
void MultiThreadCompute(const MultiThreadComputeFunc &func, MultiThreadComputeParams *params, size_t total);

// 1 above zero, -1 below zero, 0 for either zero and NaN.
int Sign(float x);

// How a reduction of `count` distinct indices is split: stride runs per
// unit, units work units (both 0 for no runs).
struct ReduceSplit {
    size_t stride;
    size_t units;
};
ReduceSplit SplitReduceWork(size_t count);

// Per-range size MultiThreadCompute asks the sharder for.
size_t MultiThreadUnitSize(size_t total);

} // namespace aicpu

#endif // TOLVANE_BASE_INTERFACE_COMMON_UTILS_H
