// Finds the exported entries of a built operator library as the scheduler
// does: the library opened once per path with dlopen, each entry by name.
#ifndef TOLVANE_TESTING_ENTRY_H
#define TOLVANE_TESTING_ENTRY_H

#include <cstdint>
#include <stdexcept>
#include <string>

#include "tolvane_testing/launch_block.h"

namespace tolvane_testing {

using EntryFn = uint32_t (*)(void *);

// The entry `name` of the library at `libPath`, or nullptr with the reason in
// *error (when given) if the library does not load or lacks the entry.
EntryFn FindEntry(const char *libPath, const std::string &name, std::string *error = nullptr);

// The entry `name` of the library at `libPath`; throws std::runtime_error
// with the reason when there is none (a test then fails with that reason).
inline EntryFn RequireEntry(const char *libPath, const std::string &name)
{
    std::string error;
    EntryFn fn = FindEntry(libPath, name, &error);
    if (fn == nullptr) {
        throw std::runtime_error(error);
    }
    return fn;
}

#ifdef TOLVANE_LIB_PATH
// The entry `name` of the library under test (the program's
// TOLVANE_LIB_PATH), as RequireEntry finds it.
inline EntryFn Entry(const std::string &name)
{
    return RequireEntry(TOLVANE_LIB_PATH, name);
}

// Runs the block through the entry `name` of the library under test.
inline uint32_t Launch(const std::string &name, LaunchBlock &block)
{
    return Entry(name)(block.Build());
}
#endif

} // namespace tolvane_testing

#endif
