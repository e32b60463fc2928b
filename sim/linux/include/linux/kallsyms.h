#pragma once
#include <linux/types.h>

// By-name lookup of a symbol exported by a loaded module: null when no
// loaded module exports it. __symbol_get takes a reference on the module
// that exports it; __symbol_put drops it.
void *__symbol_get(const char *name);
void __symbol_put(const char *name);
void symbol_put_addr(void *addr);
// The kernel does not export kallsyms_lookup_name: modules find it through a
// kprobe on its name. Tests and the layer itself call it directly.
#ifndef TORVEL_MODULE_ID
unsigned long kallsyms_lookup_name(const char *name);
#endif
#define symbol_get(x) ((__typeof__(&x))(__symbol_get(#x)))
#define symbol_put(x) __symbol_put(#x)
#define symbol_request(x) symbol_get(x)
// The kernel command line (found by name as "saved_command_line" too).
extern char *saved_command_line;
