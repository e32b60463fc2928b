/*
 * Wraps a module's own init and exit functions in two fixed-name functions with C linkage; hidden
 * visibility keeps each module's pair from clashing with another's.
 */
#pragma once
#include <linux/types.h>

typedef int (*initcall_t)(void);
typedef void (*exitcall_t)(void);

// The loader finds these two hidden functions through the module's
// descriptor (generated per module at build time).
#define module_init(initfn)                                                         \
    extern "C" __attribute__((visibility("hidden"))) int __torvel_module_init_fn(void) \
    {                                                                               \
        return initfn();                                                            \
    }
#define module_exit(exitfn)                                                          \
    extern "C" __attribute__((visibility("hidden"))) void __torvel_module_exit_fn(void) \
    {                                                                                \
        exitfn();                                                                    \
    }
// These are all module_init, so they express no ordering, and a module may use just one of them: a
// second would define the same function again.
#define late_initcall module_init
#define subsys_initcall module_init
#define device_initcall module_init
