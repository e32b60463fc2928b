/*
 * Keeps the allocation bookkeeping in one global: each of 25 modules has call counters, five
 * current and five peak byte totals, and a tree with one node per recorded block.
 */
#pragma once
#include <linux/atomic.h>
#include <linux/kernel.h>
#include <linux/rbtree.h>
#include <linux/sched.h>
#include <linux/spinlock.h>

#define KA_TAG_NAME "kernel_adapt"
#define ka_err(fmt, ...)                                                                            \
    printk(KERN_ERR "[torvel] [ERROR] [%s] [%s %d] <%s:%d:%d> " fmt "\n", KA_TAG_NAME, __func__, __LINE__, \
           current->comm, current->tgid, current->pid, ##__VA_ARGS__)
#define ka_debug(fmt, ...)                                                                          \
    __dynamic_pr_debug(KERN_DEBUG "[torvel] [%s] [%s %d] <%s:%d:%d> " fmt "\n", KA_TAG_NAME, __func__,     \
                       __LINE__, current->comm, current->tgid, current->pid, ##__VA_ARGS__)

struct ka_mem_stats_node {
    struct rb_node rb;
    u64 size;
    /* Tree key, unique within one tree: the pointer the allocator returned, which is a struct page
       pointer for wrappers that return pages. */
    u64 addr;
};

struct ka_module_mem_stats {
    atomic64_t alloc_times;
    atomic64_t free_times;
    atomic64_t cur_size[5];
    atomic64_t peak_size[5];
    /* Guarded by lock; the atomic counters above are updated without it. */
    struct rb_root root;
    spinlock_t lock;
};

struct ka_mem_mng {
    struct ka_module_mem_stats mods[25];
    u8 enable_record;
};

extern struct ka_mem_mng g_ka_mem_mng;
extern const char *const module_str[25];

void ka_mem_record_status_reset(u8 on);
bool ka_is_enable_mem_record(void);
void ka_mem_size_record_reset(void);
int ka_proc_fs_init(void);
void ka_proc_fs_uninit(void);
