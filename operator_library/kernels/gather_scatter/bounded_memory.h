/*
 * Fills and copies of tensor-sized regions through the bounds-checked
 * memory functions, which refuse one call above HELVAST_MEM_MAX_LEN bytes:
 * larger regions go in chunks. Any nonzero result is a failure.
 */
#ifndef GATHER_SCATTER_BOUNDED_MEMORY_H
#define GATHER_SCATTER_BOUNDED_MEMORY_H

#include <cstddef>
#include <cstdint>

#include "helvast.h"

namespace aicpu {
namespace gather_scatter {

// Zeroes bytes at dest; returns EOK or the first nonzero result. Zero bytes
// succeed without touching dest (which may then be null).
inline errno_t ZeroBytes(void *dest, uint64_t bytes)
{
    auto *p = static_cast<uint8_t *>(dest);
    while (bytes > 0) {
        const uint64_t chunk = bytes > HELVAST_MEM_MAX_LEN ? HELVAST_MEM_MAX_LEN : bytes;
        const errno_t ret = memset_s(p, chunk, 0, chunk);
        if (ret != EOK) {
            return ret;
        }
        p += chunk;
        bytes -= chunk;
    }
    return EOK;
}

// Copies bytes from src to dest; returns EOK or the first nonzero result.
inline errno_t CopyBytes(void *dest, const void *src, uint64_t bytes)
{
    auto *d = static_cast<uint8_t *>(dest);
    const auto *s = static_cast<const uint8_t *>(src);
    while (bytes > 0) {
        const uint64_t chunk = bytes > HELVAST_MEM_MAX_LEN ? HELVAST_MEM_MAX_LEN : bytes;
        const errno_t ret = memcpy_s(d, chunk, s, chunk);
        if (ret != EOK) {
            return ret;
        }
        d += chunk;
        s += chunk;
        bytes -= chunk;
    }
    return EOK;
}

// Product of dims[begin, end) into out; false when a size is negative or
// the product overflows 64 bits.
template <typename Vec>
bool CheckedProduct(const Vec &dims, size_t begin, size_t end, uint64_t &out)
{
    uint64_t product = 1;
    for (size_t k = begin; k < end; ++k) {
        if (dims[k] < 0) {
            return false;
        }
        const auto size = static_cast<uint64_t>(dims[k]);
        if (size != 0 && product > UINT64_MAX / size) {
            return false;
        }
        product *= size;
    }
    out = product;
    return true;
}

} // namespace gather_scatter
} // namespace aicpu

#endif // GATHER_SCATTER_BOUNDED_MEMORY_H
