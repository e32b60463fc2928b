// The cache hash map shared by SearchCacheIdx and CacheSwapHashmap: an
// (n, 4) table of the key type T, row r holding key, cache index, step and
// probe length (0 for an empty row, else 1 + the distance from the key's
// home row, with wrap-around). Probing is linear.
#ifndef TOLVANE_REGISTERED_CACHE_HASHMAP_H
#define TOLVANE_REGISTERED_CACHE_HASHMAP_H

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "aicpu/cpu_kernel_context.h"
#include "aicpu/log.h"
#include "cache_kernel_util.h"
#include "registered_util.h"

namespace aicpu {
namespace cache {

template <typename T>
struct HashmapRow {
    T key;
    T cacheIndex;
    T step;
    T probeLength;
};

// Home row of a key in a map of n rows: trunc(frac(k * 0.6180339) * n), in
// doubles as written (the unit is built without contraction). A product
// that rounds up to n stays in the last row.
template <typename T>
int64_t HomeRow(T key, int64_t n)
{
    const double x = static_cast<double>(key) * 0.6180339;
    const double f = x - std::floor(x);
    const auto home = static_cast<int64_t>(static_cast<T>(f * static_cast<double>(n)));
    return home >= n ? n - 1 : home;
}

inline int64_t NextRow(int64_t r, int64_t n)
{
    return (r + 1) % n;
}

// The checks the two map kernels share, in their order: the map's rank and
// shape with the kernel's messages, then (beyond them) a map of at least one
// row whose data holds its n x 4 elements, rows addressable in T, and a key
// count that does not overflow. Sets n and the batch size.
inline bool CheckHashmap(const char *kernel, const std::vector<Tensor *> &inputs, int64_t &n, int64_t &batch)
{
    const Tensor *map = inputs[0];
    const int32_t rank = Rank(map);
    if (rank != 2) {
        AICPU_LOG_ERROR("%s::GetInputAndCheck: only support hashmap rank 2, but got %d", kernel, rank);
        return false;
    }
    auto shape = map->GetTensorShape();
    n = shape->GetDimSize(0);
    const int64_t cols = shape->GetDimSize(1);
    if (cols != 4) {
        AICPU_LOG_ERROR("%s::GetInputAndCheck: only support hashmap shape (n, 4), but got (%d, %d)", kernel,
                        static_cast<int>(n), static_cast<int>(cols));
        return false;
    }
    auto keys = inputs[1]->GetTensorShape();
    const std::vector<int64_t> dims = keys ? keys->GetDimSizes() : std::vector<int64_t>{};
    batch = 1;
    for (int64_t d : dims) {
        if (d < 0 || __builtin_mul_overflow(batch, d, &batch)) {
            AICPU_LOG_ERROR("%s::GetInputAndCheck: the key count overflows or a key dimension is negative.", kernel);
            return false;
        }
    }
    if (n < 1) {
        AICPU_LOG_ERROR("%s::GetInputAndCheck: the hashmap has %lld rows, it needs at least one.", kernel,
                        static_cast<long long>(n));
        return false;
    }
    return true;
}

// Width-dependent checks of a map task: rows addressable in T, the map, the
// keys, the scalar inputs and the outputs large enough.
template <typename T>
bool CheckHashmapTensors(const std::vector<Tensor *> &inputs, size_t scalars, const std::vector<Tensor *> &outputs,
                         int64_t batch, int64_t n)
{
    if (n > std::numeric_limits<T>::max() / 4 || (batch > 0 && batch - 1 > std::numeric_limits<T>::max())) {
        AICPU_LOG_ERROR("hashmap of %lld rows or batch of %lld keys is beyond the key type.",
                        static_cast<long long>(n), static_cast<long long>(batch));
        return false;
    }
    if (!Holds(inputs[0], n * 4, sizeof(T), "hashmap") || !Holds(inputs[1], batch, sizeof(T), "keys")) {
        return false;
    }
    for (size_t i = 2; i < 2 + scalars; ++i) {
        if (!Holds(inputs[i], 1, sizeof(T), "scalar input")) {
            return false;
        }
    }
    for (Tensor *out : outputs) {
        if (!Holds(out, batch, sizeof(T), "output")) {
            return false;
        }
    }
    return true;
}

} // namespace cache
} // namespace aicpu

#endif // TOLVANE_REGISTERED_CACHE_HASHMAP_H
