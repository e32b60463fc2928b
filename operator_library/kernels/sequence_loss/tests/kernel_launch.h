// Launching the kernels of this area as the scheduler does: the exported
// entry looked up by name in the built library, a real launch block.
#ifndef SEQUENCE_LOSS_TESTS_KERNEL_LAUNCH_H
#define SEQUENCE_LOSS_TESTS_KERNEL_LAUNCH_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tolvane_testing/entry.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/wire.h"

namespace seqloss_test {

using tolvane_testing::EntryFn;

using tolvane_testing::Entry;

template <typename T>
uint64_t AddrOf(std::vector<T> &v)
{
    return reinterpret_cast<uint64_t>(v.data());
}

// Runs the named entry with the node description and io addresses.
inline uint32_t Launch(const char *entry, const tolvane_testing::NodeDefWire &node, const std::vector<uint64_t> &addrs,
                       tolvane_testing::LaunchBlock *block = nullptr)
{
    EntryFn fn = Entry(entry);
    EXPECT_NE(fn, nullptr) << entry;
    if (fn == nullptr) {
        return 0xFFFFFFFFu;
    }
    tolvane_testing::LaunchBlock local;
    tolvane_testing::LaunchBlock &b = block != nullptr ? *block : local;
    b.IoAddrs(addrs).NodeDef(node.str());
    return fn(b.Build());
}

} // namespace seqloss_test

#endif // SEQUENCE_LOSS_TESTS_KERNEL_LAUNCH_H
