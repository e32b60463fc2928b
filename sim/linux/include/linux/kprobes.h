#pragma once
// Kprobes in the form modules use: registering a probe on a symbol resolves
// its address (kernel symbols first, then the exports of loaded modules, as
// kallsyms_lookup_name does). A test fires the handlers with
// sim_kprobe_fire; nothing is patched.
#include <linux/kernel.h>
#include <linux/list.h>

struct pt_regs {
    u64 regs[31];
    u64 sp;
    u64 pc;
    u64 pstate;
};
typedef u32 kprobe_opcode_t;
struct kprobe;
typedef int (*kprobe_pre_handler_t)(struct kprobe *, struct pt_regs *);
typedef void (*kprobe_post_handler_t)(struct kprobe *, struct pt_regs *, unsigned long flags);

#define KPROBE_FLAG_GONE 1
#define KPROBE_FLAG_DISABLED 2

struct kprobe {
    struct hlist_node hlist;
    struct list_head list;
    unsigned long nmissed;
    kprobe_opcode_t *addr;     // set by register_kprobe from symbol_name + offset
    const char *symbol_name;
    unsigned int offset;
    kprobe_pre_handler_t pre_handler;
    kprobe_post_handler_t post_handler;
    kprobe_opcode_t opcode;
    u32 flags;
};

// 0; -EINVAL for both or neither of addr and symbol_name, or a probe
// already registered; -ENOENT when the symbol is unknown.
int register_kprobe(struct kprobe *p);
void unregister_kprobe(struct kprobe *p);
int disable_kprobe(struct kprobe *p);
int enable_kprobe(struct kprobe *p);
