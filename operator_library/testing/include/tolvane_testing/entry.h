// Finds the exported entries of a built operator library as the scheduler
// does: the library opened once per path with dlopen, each entry by name.
#ifndef TOLVANE_TESTING_ENTRY_H
#define TOLVANE_TESTING_ENTRY_H

#include <cstdint>
#include <string>

namespace tolvane_testing {

using EntryFn = uint32_t (*)(void *);

// The entry `name` of the library at `libPath`, or nullptr with the reason in
// *error (when given) if the library does not load or lacks the entry.
EntryFn FindEntry(const char *libPath, const std::string &name, std::string *error = nullptr);

} // namespace tolvane_testing

#endif
