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

using tolvane_testing::Entry;

using tolvane_testing::Launch;

} // namespace random_test

#endif // TOLVANE_RANDOM_TESTS_KERNEL_LAUNCH_H
