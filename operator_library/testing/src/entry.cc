/*
 * Resolves entries by name with dlsym, on library handles kept in a process-wide map keyed by
 * path.
 */
#include "tolvane_testing/entry.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace tolvane_testing {

EntryFn FindEntry(const char *libPath, const std::string &name, std::string *error)
{
    // Handles are not closed here, so function pointers already returned stay usable.
    static std::mutex mu;
    static std::map<std::string, void *> handles;
    void *handle = nullptr;
    {
        // Held across both look-up and dlopen, so two threads asking for a new path cannot both
        // open and insert it.
        std::lock_guard<std::mutex> lock(mu);
        auto it = handles.find(libPath);
        if (it == handles.end()) {
            // A failed open is not cached, so the next call reports it again.
            handle = dlopen(libPath, RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) {
                if (error != nullptr) {
                    const char *why = dlerror();
                    *error = why != nullptr ? why : "dlopen failed";
                }
                return nullptr;
            }
            handles.emplace(libPath, handle);
        } else {
            handle = it->second;
        }
    }
    void *sym = dlsym(handle, name.c_str());
    if (sym == nullptr && error != nullptr) {
        *error = "no exported entry " + name;
    }
    return reinterpret_cast<EntryFn>(sym);
}

} // namespace tolvane_testing
