// Finds the exported entries of the built libtolvane.so, as the scheduler
// does, and runs one launch block through them.
#ifndef TOLVANE_RANDOM_TESTS_KERNEL_LAUNCH_H
#define TOLVANE_RANDOM_TESTS_KERNEL_LAUNCH_H

#include <cstdint>
#include <stdexcept>
#include <string>

#include "tolvane_testing/entry.h"
#include "tolvane_testing/launch_block.h"

namespace random_test {

using tolvane_testing::EntryFn;

inline EntryFn Entry(const std::string &name)
{
    std::string error;
    EntryFn fn = tolvane_testing::FindEntry(TOLVANE_LIB_PATH, name, &error);
    if (fn == nullptr) {
        throw std::runtime_error(error);
    }
    return fn;
}

inline uint32_t Launch(const std::string &name, tolvane_testing::LaunchBlock &block)
{
    return Entry(name)(block.Build());
}

} // namespace random_test

#endif // TOLVANE_RANDOM_TESTS_KERNEL_LAUNCH_H
