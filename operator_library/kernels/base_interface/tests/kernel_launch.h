// Finds the exported entries of the built libtolvane.so, as the scheduler
// does, and runs one launch block through them.
#ifndef TOLVANE_BASE_INTERFACE_TESTS_KERNEL_LAUNCH_H
#define TOLVANE_BASE_INTERFACE_TESTS_KERNEL_LAUNCH_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tolvane_testing/entry.h"
#include "tolvane_testing/launch_block.h"

namespace base_interface_test {

using tolvane_testing::EntryFn;

using tolvane_testing::Entry;

using tolvane_testing::Launch;

inline std::vector<uint8_t> FromHex(const std::string &hex)
{
    std::vector<uint8_t> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    return out;
}

inline std::string ToHex(const uint8_t *p, size_t n)
{
    static const char *digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

} // namespace base_interface_test

#endif // TOLVANE_BASE_INTERFACE_TESTS_KERNEL_LAUNCH_H
