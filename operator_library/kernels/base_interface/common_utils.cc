// Sparse-gradient reduction and the parallel-for wrapper of the fused
// sparse optimizers.
#include "common_utils.h"

#include <algorithm>
#include <atomic>

#include "aicpu/log.h"
#include "helvast.h"
#include "pollex/sharder.h"

namespace aicpu {
namespace {

// Merges rows of a sparse gradient that share an index by sorting (index, offset) pairs, finding
// where each run of equal indices begins, and letting parallel units each write their own output
// rows. The two-pass variant reduces once into the result's buffers, gathers that into scratch and
// reduces again back into the result. Buffers belong to the caller throughout, and a failed copy
// comes back as a status. The constant below bounds the number of work units, both for reductions
// and for the general parallel loop.
constexpr size_t kMaxReduceUnits = 16;

// Destination capacity for a bounded copy: the copy functions refuse any
// capacity above their limit even when the copy itself is small.
size_t CopyCapacity(size_t bytes)
{
    // Clamping only lowers the capacity that is claimed, so a single copy larger than the limit is
    // still refused.
    return std::min<size_t>(bytes, HELVAST_MEM_MAX_LEN);
}

} // namespace

// Rounding the stride up keeps the units at 16 or fewer: 17 runs give stride 2 and 9 units, while
// 5 runs give stride 1 and 5 units.
ReduceSplit SplitReduceWork(size_t count)
{
    if (count == 0) {
        return {0, 0};
    }
    const size_t wanted = std::min(count, kMaxReduceUnits);
    const size_t stride = (count + wanted - 1) / wanted;
    return {stride, (count + stride - 1) / stride};
}

size_t MultiThreadUnitSize(size_t total)
{
    return (total + kMaxReduceUnits - 1) / kMaxReduceUnits;
}

// Run i writes only row i and index i of the output, so units with disjoint slices need no lock.
bool WorkerForReduceSparseGradient(const ReduceWorkerParams &param)
{
    const auto &sorted = *param.sorted_indices;
    const auto &positions = *param.slice_positions;
    SparseGradient *out = param.unique_grad;
    const size_t d = param.outer_dim;
    bool copied = true;
    for (size_t i = param.slice_start; i < param.slice_end; ++i) {
        const size_t start = positions[i];
        out->indices[i] = sorted[start].first;
        float *row = out->value + i * d;
        // Floats left from this row to the end of the buffer. It cannot wrap, because there are
        // never more runs than sorted entries, which max_length is based on.
        const size_t capacity = (param.max_length - i * d) * sizeof(float);
        if (d != 0 && memcpy_s(row, CopyCapacity(capacity), param.src + sorted[start].second, d * sizeof(float)) != EOK) {
            KERNEL_LOG_ERROR("Failed to copy data!");
            copied = false;
            continue;
        }
        // The last run has no successor in positions, so it ends with the sorted list.
        const size_t end = (i + 1 < positions.size()) ? positions[i + 1] : sorted.size();
        // The first row of the run was copied over whatever the buffer held, so adding starts at
        // the second.
        for (size_t j = start + 1; j < end; ++j) {
            const float *add = param.src + sorted[j].second;
            for (size_t k = 0; k < d; ++k) {
                row[k] += add[k];
            }
        }
    }
    return copied;
}

uint32_t ReduceSparseGradient(const SparseGradient &origin, SparseGradient *unique_grad, size_t first_dim,
                              size_t outer_dim)
{
    std::vector<std::pair<int32_t, size_t>> sorted;
    sorted.reserve(origin.indices_size);
    for (size_t i = 0; i < origin.indices_size; ++i) {
        const int32_t index = origin.indices[i];
        if (index < 0 || static_cast<size_t>(index) >= first_dim) {
            continue;
        }
        // The offset counts floats, not rows: with outer_dim 4, row 2 is stored as 8. It lets the
        // sort move small pairs instead of whole rows.
        sorted.emplace_back(index, i * outer_dim);
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const std::pair<int32_t, size_t> &a, const std::pair<int32_t, size_t> &b) {
                  return a.first < b.first;
              });

    // Start of each run in the sorted list: indices 1, 3, 3, 7 give positions 0, 1, 3.
    std::vector<size_t> positions;
    for (size_t p = 0; p < sorted.size(); ++p) {
        if (p == 0 || sorted[p].first != sorted[p - 1].first) {
            positions.push_back(p);
        }
    }
    const size_t count = positions.size();
    const ReduceSplit split = SplitReduceWork(count);
    // Based on the kept rows, duplicates included, so the value buffer must have room for that
    // many rows even if fewer are written.
    const size_t maxLength = outer_dim * sorted.size();

    // Several units may set this at once; it only ever goes from false to true.
    std::atomic<bool> failed{false};
    if (split.units > 0) {
        auto work = [&](int64_t begin, int64_t end) {
            for (int64_t t = begin; t < end; ++t) {
                ReduceWorkerParams param;
                param.slice_start = static_cast<size_t>(t) * split.stride;
                // The last unit stops at count because full strides can overshoot: with 17 runs,
                // unit 8 starts at 16 and would end at 18.
                param.slice_end = (static_cast<size_t>(t) + 1 == split.units)
                                      ? count
                                      : (static_cast<size_t>(t) + 1) * split.stride;
                param.max_length = maxLength;
                param.outer_dim = outer_dim;
                param.sorted_indices = &sorted;
                param.slice_positions = &positions;
                param.src = origin.value;
                param.unique_grad = unique_grad;
                if (!WorkerForReduceSparseGradient(param)) {
                    failed.store(true, std::memory_order_relaxed);
                }
            }
        };
        SharderNonBlock::GetInstance().ParallelFor(static_cast<int64_t>(split.units), 1, work);
    }
    unique_grad->indices_size = count;
    return failed.load() ? kSparseGradientCopyFailed : kSparseGradientSuccess;
}

uint32_t ReduceMultiSparseGradient(const std::vector<std::shared_ptr<SparseGradient>> &unique_slice_grads,
                                   SparseGradient *tmp_grad, SparseGradient *unique_grad, size_t first_dim,
                                   size_t outer_dim)
{
    if (unique_slice_grads.empty()) {
        return kSparseGradientSuccess;
    }
    bool failed = false;
    // Read before the field is overwritten below with the number of rows gathered.
    const size_t capacity = tmp_grad->indices_size;
    size_t offset = 0;
    for (const auto &slice : unique_slice_grads) {
        const size_t rows = slice->indices_size;
        // A slice that no longer fits is refused by the bounded copies below
        // (its capacity is then 0); never let the offset pass the capacity.
        const size_t room = offset <= capacity ? capacity - offset : 0;
        if (rows > room) {
            KERNEL_LOG_ERROR("Failed to copy data!");
            failed = true;
            // Rows gathered so far are still reduced, but the call reports the failure whatever
            // that reduction returns.
            break;
        }
        if (rows != 0) {
            if (outer_dim != 0 &&
                memcpy_s(tmp_grad->value + offset * outer_dim, CopyCapacity(room * outer_dim * sizeof(float)), slice->value,
                         rows * outer_dim * sizeof(float)) != EOK) {
                KERNEL_LOG_ERROR("Failed to copy data!");
                failed = true;
            }
            if (memcpy_s(tmp_grad->indices + offset, CopyCapacity(room * sizeof(int32_t)), slice->indices,
                         rows * sizeof(int32_t)) != EOK) {
                KERNEL_LOG_ERROR("Failed to copy data!");
                failed = true;
            }
        }
        offset += rows;
    }
    tmp_grad->indices_size = offset;
    const uint32_t ret = ReduceSparseGradient(*tmp_grad, unique_grad, first_dim, outer_dim);
    return failed ? kSparseGradientCopyFailed : ret;
}

uint32_t TwoPassReduceSparseGradient(const SparseGradient &origin, SparseGradient *tmp_grad,
                                     SparseGradient *unique_grad, size_t first_dim, size_t outer_dim)
{
    if (origin.indices_size == 0) {
        return kSparseGradientSuccess;
    }
    // The slice borrows the result's buffers but has its own indices_size, so the first pass
    // leaves the size in unique_grad alone. Indices 3, 1, 3 become 1, 3 here; those two rows are
    // copied to tmp_grad before the second pass overwrites the buffers they came from.
    auto slice = std::make_shared<SparseGradient>();
    slice->value = unique_grad->value;
    slice->indices = unique_grad->indices;
    slice->indices_size = origin.indices_size;
    uint32_t ret = ReduceSparseGradient(origin, slice.get(), first_dim, outer_dim);
    if (ret != kSparseGradientSuccess) {
        return ret;
    }
    std::vector<std::shared_ptr<SparseGradient>> slices{slice};
    return ReduceMultiSparseGradient(slices, tmp_grad, unique_grad, first_dim, outer_dim);
}

void MultiThreadCompute(const MultiThreadComputeFunc &func, MultiThreadComputeParams *params, size_t total)
{
    // The unit size for a total of 0 would also be 0.
    if (total == 0) {
        return;
    }
    // Capturing func by reference relies on ParallelFor returning only after every range has run.
    // All ranges share the one params object.
    auto work = [&func, params](int64_t begin, int64_t end) {
        func(params, static_cast<size_t>(begin), static_cast<size_t>(end));
    };
    SharderNonBlock::GetInstance().ParallelFor(static_cast<int64_t>(total),
                                               static_cast<int64_t>(MultiThreadUnitSize(total)), work);
}

int Sign(float x)
{
    if (x > 0.0f) {
        return 1;
    }
    if (x < 0.0f) {
        return -1;
    }
    return 0;
}

} // namespace aicpu
