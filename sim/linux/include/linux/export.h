#pragma once

// Entries are laid out as an array in their own section; the alignment
// keeps their stride equal to the compiler's placement of each one.
struct __attribute__((aligned(32))) kernel_symbol {
    const void *value;
    const char *name;
    int gpl_only;
};

// Makes the symbol visible to modules loaded after this one (they link it
// directly) and findable by name (__symbol_get).
#define __TORVEL_EXPORT(sym, gpl)                                                                  \
    extern __typeof__(sym) sym __attribute__((visibility("default")));                              \
    static const struct kernel_symbol __ksymtab_##sym __attribute__((used, section("__ksymtab"))) = { \
        (const void *)&sym, #sym, gpl}
#define EXPORT_SYMBOL(sym) __TORVEL_EXPORT(sym, 0)
#define EXPORT_SYMBOL_GPL(sym) __TORVEL_EXPORT(sym, 1)
#define EXPORT_SYMBOL_NS(sym, ns) __TORVEL_EXPORT(sym, 0)
#define EXPORT_SYMBOL_NS_GPL(sym, ns) __TORVEL_EXPORT(sym, 1)
