#pragma once
// What the build generates into each module: a descriptor the loader finds
// by the module's name. Not for use by module code.
#include <linux/module.h>

struct torvel_module_desc {
    const char *name;
    struct module *self;
    int (*init)(void);
    void (*exit)(void);
    const struct kernel_symbol *ksym_start, *ksym_stop;
    const struct kernel_param *param_start, *param_stop;
    const struct modinfo_entry *info_start, *info_stop;
    const struct modtable_entry *tab_start, *tab_stop;
    const char *depends;  // comma-separated modules it links
};
