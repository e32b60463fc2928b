// Finds the exported entries of the built libtolvane.so, as the scheduler
// does, and runs one launch block through them.
#ifndef TOLVANE_RANDOM_TESTS_KERNEL_LAUNCH_H
#define TOLVANE_RANDOM_TESTS_KERNEL_LAUNCH_H

#include <dlfcn.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "tolvane_testing/launch_block.h"

namespace random_test {

using EntryFn = uint32_t (*)(void *);

inline void *Library()
{
    static void *handle = dlopen(TOLVANE_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        throw std::runtime_error(dlerror());
    }
    return handle;
}

inline EntryFn Entry(const std::string &name)
{
    void *sym = dlsym(Library(), name.c_str());
    if (sym == nullptr) {
        throw std::runtime_error("no exported entry " + name);
    }
    return reinterpret_cast<EntryFn>(sym);
}

inline uint32_t Launch(const std::string &name, tolvane_testing::LaunchBlock &block)
{
    return Entry(name)(block.Build());
}

} // namespace random_test

#endif // TOLVANE_RANDOM_TESTS_KERNEL_LAUNCH_H
