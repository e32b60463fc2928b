// What the media common module's libFuzzer programs share: exports of the
// loaded modules found by name, typed as their declarations.
#pragma once
#include <linux/module.h>

namespace kaspind_fuzz {
template <typename T> T *sym(const char *name)
{
    void *p = __symbol_get(name);
    if (p)
        __symbol_put(name);  // the program keeps the modules loaded itself
    return reinterpret_cast<T *>(p);
}
}  // namespace kaspind_fuzz
#define SYM(fn) ::kaspind_fuzz::sym<decltype(fn)>(#fn)
