// Loads libtolvane.so once and finds exported entries by name, as the
// scheduler does.
#ifndef TOLVANE_ARRAY_SHAPE_TESTS_KERNEL_LOADER_H
#define TOLVANE_ARRAY_SHAPE_TESTS_KERNEL_LOADER_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tolvane_testing/entry.h"
namespace array_shape_test {

using tolvane_testing::EntryFn;

using tolvane_testing::Entry;

inline uint64_t Addr(const void *p)
{
    return reinterpret_cast<uint64_t>(p);
}

// float16 bit patterns used by the tests.
inline uint16_t HalfBits(float f)
{
    // Exact for the values the tests use (small integers, powers of two).
    uint32_t u;
    std::memcpy(&u, &f, 4);
    const uint32_t sign = (u >> 16) & 0x8000u;
    const int32_t exp = static_cast<int32_t>((u >> 23) & 0xFF) - 127 + 15;
    const uint32_t mant = (u >> 13) & 0x3FFu;
    if (f == 0.0f) {
        return static_cast<uint16_t>(sign);
    }
    return static_cast<uint16_t>(sign | (static_cast<uint32_t>(exp) << 10) | mant);
}

} // namespace array_shape_test

#endif
