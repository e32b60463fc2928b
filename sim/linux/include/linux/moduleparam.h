/*
 * Describes module parameters as records gathered in the __param section, each tying a name to a
 * variable and to the set and get callbacks for its type. module_param selects the callbacks by
 * pasting the type name onto param_ops_, so a type works only if it is declared here or by the
 * module.
 */
#pragma once
#include <linux/types.h>

struct kernel_param;
struct kernel_param_ops {
    int (*set)(const char *val, const struct kernel_param *kp);
    int (*get)(char *buffer, const struct kernel_param *kp);
};
/* On a 64-bit build the fields fill exactly 32 bytes, so with this alignment the section's records
   can be walked as an array. */
struct __attribute__((aligned(32))) kernel_param {
    const char *name;
    const struct kernel_param_ops *ops;
    unsigned short perm;
    void *arg;
};

#define __TORVEL_PARAM_OPS(type)                                   \
    extern const struct kernel_param_ops param_ops_##type;         \
    int param_set_##type(const char *val, const struct kernel_param *kp); \
    int param_get_##type(char *buffer, const struct kernel_param *kp);
__TORVEL_PARAM_OPS(byte)
__TORVEL_PARAM_OPS(short)
__TORVEL_PARAM_OPS(ushort)
__TORVEL_PARAM_OPS(int)
__TORVEL_PARAM_OPS(uint)
__TORVEL_PARAM_OPS(long)
__TORVEL_PARAM_OPS(ulong)
__TORVEL_PARAM_OPS(ullong)
__TORVEL_PARAM_OPS(bool)
__TORVEL_PARAM_OPS(charp)

#define module_param_cb(name, ops, arg, perm)                                                     \
    static const struct kernel_param __param_##name __attribute__((used, section("__param"))) = { \
        #name, ops, (unsigned short)(perm), (void *)(arg)}
#define module_param_named(name, value, type, perm) module_param_cb(name, &param_ops_##type, &value, perm)
#define module_param(name, type, perm) module_param_named(name, name, type, perm)
#define MODULE_PARM_DESC(parm, desc) static const char __parm_desc_##parm[] __attribute__((unused)) = desc
