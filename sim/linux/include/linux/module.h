#pragma once
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/init.h>
#include <linux/export.h>
#include <linux/moduleparam.h>
#include <linux/kallsyms.h>

#define MODULE_NAME_LEN 56
enum module_state { MODULE_STATE_LIVE, MODULE_STATE_COMING, MODULE_STATE_GOING, MODULE_STATE_UNFORMED };

struct sim_module;
struct module {
    enum module_state state;
    char name[MODULE_NAME_LEN];
    struct sim_module *sim;  // the loader's record, null until loaded
    // The module's own export table, as the loader keeps it while the
    // module is loaded: ordinary and GPL-only exports apart, each sorted
    // by symbol name.
    const struct kernel_symbol *syms;
    unsigned int num_syms;
    const struct kernel_symbol *gpl_syms;
    unsigned int num_gpl_syms;
};

#ifdef TORVEL_MODULE_ID
extern struct module __this_module __attribute__((visibility("hidden")));
#define THIS_MODULE (&__this_module)
#else
#define THIS_MODULE ((struct module *)0)
#endif

bool try_module_get(struct module *mod);
void module_put(struct module *mod);
void __module_get(struct module *mod);
int module_refcount(struct module *mod);
const char *module_name(const struct module *mod);
// Whether the code or data at `addr` lies in the module's image.
bool within_module(unsigned long addr, const struct module *mod);

// Module state changes: MODULE_STATE_COMING before a module's init runs,
// MODULE_STATE_LIVE once it succeeded, MODULE_STATE_GOING after its exit ran
// (or its init failed), while its image is still mapped. The data is the
// struct module.
struct notifier_block;
int register_module_notifier(struct notifier_block *nb);
int unregister_module_notifier(struct notifier_block *nb);

struct __attribute__((aligned(16))) modinfo_entry {
    const char *tag;
    const char *value;
};
struct __attribute__((aligned(16))) modtable_entry {
    const char *type;
    const void *table;
};
#define __MODINFO_CAT2(a, b) a##b
#define __MODINFO_CAT(a, b) __MODINFO_CAT2(a, b)
#define MODULE_INFO(tag, info)                                                                  \
    static const struct modinfo_entry __MODINFO_CAT(__modinfo_, __COUNTER__)                  \
        __attribute__((used, section("__modinfo"))) = { #tag, info }
#define MODULE_LICENSE(x) MODULE_INFO(license, x)
#define MODULE_AUTHOR(x) MODULE_INFO(author, x)
#define MODULE_DESCRIPTION(x) MODULE_INFO(description, x)
#define MODULE_VERSION(x) MODULE_INFO(version, x)
#define MODULE_ALIAS(x) MODULE_INFO(alias, x)
#define MODULE_SOFTDEP(x) MODULE_INFO(softdep, x)
#define MODULE_DEVICE_TABLE(type, name)                                                         \
    static const struct modtable_entry __mod_##type##__##name##_device_table                   \
        __attribute__((used, section("__modtables"))) = { #type, &name }
