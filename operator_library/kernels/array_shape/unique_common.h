/*
 * Shared core of Unique and UniqueWithPad: the distinct values of x in the
 * order of their first appearance, and for each element the index of its
 * value among them.
 */
#ifndef TOLVANE_ARRAY_SHAPE_UNIQUE_COMMON_H
#define TOLVANE_ARRAY_SHAPE_UNIQUE_COMMON_H

#include <cstdint>
#include <limits>
#include <unordered_map>

#include "aicpu/data_type.h"
#include "aicpu/kernel_base.h"
#include "aicpu/log.h"
#include "aicpu/kernel_support.h"

namespace aicpu {
namespace unique {

constexpr uint32_t kUniqueFailed = 2;

// Fills idx and y[0, count); returns count.
template <typename T>
int64_t FirstAppearance(const T *x, int64_t n, T *y, T *idx)
{
    std::unordered_map<T, int32_t> seen;
    seen.reserve(static_cast<size_t>(2 * n));
    int32_t next = 0;
    for (int64_t i = 0; i < n; ++i) {
        auto [it, inserted] = seen.emplace(x[i], next);
        if (inserted) {
            ++next;
        }
        idx[i] = static_cast<T>(it->second);
    }
    for (const auto &[v, k] : seen) {
        y[k] = v;
    }
    return static_cast<int64_t>(seen.size());
}

// Parses input 0 and checks the io addresses; the shared ParseKernelParam.
inline uint32_t ParseUniqueInput(const aicpuops::NodeDef &def, const std::vector<uint64_t> &io, size_t ioNeeded,
                                 int32_t &dataType, int64_t &pSize)
{
    if (def.inputs_size() < 1 || io.size() < ioNeeded) {
        KERNEL_LOG_ERROR("needs an input description and %zu io addresses, got %d and %zu", ioNeeded,
                         def.inputs_size(), io.size());
        return kUniqueFailed;
    }
    const aicpuops::Tensor &x = def.inputs(0);
    dataType = x.tensor_type();
    int64_t n = 0;
    // Indexes are counted in int32.
    if (!support::CheckedElements(support::TensorDims(x), n) || n > std::numeric_limits<int32_t>::max()) {
        KERNEL_LOG_ERROR("input of unique must have at most 2147483647 elements and no negative size");
        return kUniqueFailed;
    }
    pSize = n;
    for (size_t i = 0; n > 0 && i < ioNeeded; ++i) {
        if (io[i] == 0) {
            KERNEL_LOG_ERROR("unique io address is null");
            return kUniqueFailed;
        }
    }
    return 0;
}

} // namespace unique
} // namespace aicpu

#endif
