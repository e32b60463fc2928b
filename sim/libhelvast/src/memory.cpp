// Bounds-checked memory functions.
#include "helvast.h"

#include <cstdint>
#include <cstring>

namespace {

// Copies, moves and fills memory within a stated capacity. The public functions check the capacity
// and the destination pointer first, because the failure paths after that write destMax bytes
// through dest. This overlap test serves memcpy_s alone; memmove_s accepts overlapping blocks.
bool Overlaps(const void *a, size_t aLen, const void *b, size_t bLen)
{
    auto pa = reinterpret_cast<uintptr_t>(a);
    auto pb = reinterpret_cast<uintptr_t>(b);
    // The ranges are half-open, so adjacent blocks pass: 8 bytes at 100 and 8 at 108 give 108 <
    // 108, which is false.
    return (pa < pb + bLen) && (pb < pa + aLen);
}

} // namespace

extern "C" errno_t memcpy_s(void *dest, size_t destMax, const void *src, size_t count)
{
    if (destMax == 0 || destMax > HELVAST_MEM_MAX_LEN) {
        return ERANGE;
    }
    if (dest == nullptr) {
        return EINVAL;
    }
    if (src == nullptr) {
        std::memset(dest, 0, destMax);
        return EINVAL_AND_RESET;
    }
    if (count > destMax) {
        std::memset(dest, 0, destMax);
        return ERANGE_AND_RESET;
    }
    // Must come before the overlap test, which would take a copy onto itself for an overlap and
    // wipe the data.
    if (count == 0 || dest == src) {
        return EOK;
    }
    // Compares only the count bytes in use, so a source in the untouched tail of dest is accepted.
    if (Overlaps(dest, count, src, count)) {
        std::memset(dest, 0, destMax);
        return EOVERLAP_AND_RESET;
    }
    std::memcpy(dest, src, count);
    return EOK;
}

extern "C" errno_t memmove_s(void *dest, size_t destMax, const void *src, size_t count)
{
    if (destMax == 0 || destMax > HELVAST_MEM_MAX_LEN) {
        return ERANGE;
    }
    if (dest == nullptr) {
        return EINVAL;
    }
    if (src == nullptr) {
        std::memset(dest, 0, destMax);
        return EINVAL_AND_RESET;
    }
    if (count > destMax) {
        std::memset(dest, 0, destMax);
        return ERANGE_AND_RESET;
    }
    if (count != 0 && dest != src) {
        std::memmove(dest, src, count);
    }
    return EOK;
}

extern "C" errno_t memset_s(void *dest, size_t destMax, int c, size_t count)
{
    if (destMax == 0 || destMax > HELVAST_MEM_MAX_LEN) {
        return ERANGE;
    }
    if (dest == nullptr) {
        return EINVAL;
    }
    if (count > destMax) {
        // Fill what fits, as the family does, and report the short fill.
        std::memset(dest, c, destMax);
        return ERANGE_AND_RESET;
    }
    std::memset(dest, c, count);
    return EOK;
}
