#pragma once
// The die notifier chain (oops and traps). A test fires it with
// sim_die_notify.
#include <linux/notifier.h>
struct pt_regs;
enum die_val { DIE_UNUSED, DIE_OOPS = 1, DIE_BUG, DIE_TRAP };
struct die_args {
    struct pt_regs *regs;
    const char *str;
    long err;
    int trapnr;
    int signr;
};
int register_die_notifier(struct notifier_block *nb);
int unregister_die_notifier(struct notifier_block *nb);
