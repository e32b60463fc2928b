#pragma once
// Tests reach module exports by name: the export cast to its declared type
// (null when no loaded module exports it). The reference __symbol_get takes
// is dropped at once: the test keeps the module loaded itself.
#include <linux/module.h>

template <typename F> F sim_ksym(const char *name)
{
    F f = reinterpret_cast<F>(__symbol_get(name));
    if (f)
        __symbol_put(name);
    return f;
}
// SIM_KSYM(fn): the export `fn` with the type of its declaration.
#define SIM_KSYM(fn) (::sim_ksym<decltype(&fn)>(#fn))
