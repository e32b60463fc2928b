// SVM page-owner query stand-in: owners per frame set by a test, lists
// handed out and counted until they are handed back, failures on demand.
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/spinlock.h>

#include "../svm_owner.h"

// Keeps a fixed table of frame owners that a test fills, and answers a query with a freshly
// allocated list of the matching ones. Each entry handed out raises s_outstanding and each one
// cleared lowers it, so a leak shows up as a count that stays above zero. s_lock guards the table
// and the counters but is not held across allocation.
#define SVM_OWNER_MAX 64U

struct svm_owner_rec {
    u64 pfn;
    u32 pid;
    u64 va;
    u16 size;
};

static DEFINE_SPINLOCK(s_lock);
static struct svm_owner_rec s_owners[SVM_OWNER_MAX];
static u32 s_nowners;
static u32 s_fail_count;
// Read only while s_fail_count is above zero, so init need not reset it.
static int s_fail_err;
static u32 s_outstanding;
static u32 s_queries;

// Entries are added behind whatever head already holds, so head must be an initialised list. The
// GFP_KERNEL allocation may sleep, so call this from process context.
int hal_kernel_svm_query_pfn_owner_info(u64 pfn, struct list_head *head)
{
    // Matches are copied here so that allocation can happen after the spinlock is dropped. The
    // array is as large as the table, so it holds them even if all owners share one frame.
    struct svm_owner_rec found[SVM_OWNER_MAX];
    unsigned long flags;
    u32 n = 0, i;

    if (head == NULL)
        return -EINVAL;
    spin_lock_irqsave(&s_lock, flags);
    // Counted before the injected failure, so failed queries show up in svm_owner_queries too.
    s_queries++;
    if (s_fail_count > 0) {
        s_fail_count--;
        spin_unlock_irqrestore(&s_lock, flags);
        return s_fail_err;
    }
    for (i = 0; i < s_nowners; i++) {
        if (s_owners[i].pfn == pfn)
            found[n++] = s_owners[i];
    }
    spin_unlock_irqrestore(&s_lock, flags);
    for (i = 0; i < n; i++) {
        struct svm_pfn_owner_info *e = (struct svm_pfn_owner_info *)kzalloc(sizeof(*e), GFP_KERNEL);

        if (e == NULL)
            return -ENOMEM;  // what was appended is still the caller's to hand back
        e->pid = found[i].pid;
        e->size = found[i].size;
        e->va = found[i].va;
        list_add_tail(&e->list, head);
        // Counted one by one, so the total stays right if a later allocation fails and the caller
        // returns a partial list.
        spin_lock_irqsave(&s_lock, flags);
        s_outstanding++;
        spin_unlock_irqrestore(&s_lock, flags);
    }
    return 0;
}
EXPORT_SYMBOL(hal_kernel_svm_query_pfn_owner_info);

void hal_kernel_svm_clear_pfn_owner_info_list(struct list_head *head)
{
    struct svm_pfn_owner_info *e, *n;
    unsigned long flags;

    if (head == NULL)
        return;
    // The safe form fetches the next entry before this one is freed. head ends up empty, so
    // clearing it again does nothing.
    list_for_each_entry_safe(e, n, head, list) {
        list_del(&e->list);
        kfree(e);
        spin_lock_irqsave(&s_lock, flags);
        s_outstanding--;
        spin_unlock_irqrestore(&s_lock, flags);
    }
}
EXPORT_SYMBOL(hal_kernel_svm_clear_pfn_owner_info_list);

// Repeated owners are not merged; adding the same one twice yields two entries per query.
int svm_owner_add(u64 pfn, u32 pid, u64 va, u16 size)
{
    unsigned long flags;
    int ret = 0;

    spin_lock_irqsave(&s_lock, flags);
    if (s_nowners >= SVM_OWNER_MAX)
        ret = -ENOSPC;
    else
        s_owners[s_nowners++] = {pfn, pid, va, size};
    spin_unlock_irqrestore(&s_lock, flags);
    return ret;
}
EXPORT_SYMBOL(svm_owner_add);

// Lists already handed out are copies, so they stay valid and still count as outstanding.
void svm_owner_clear(void)
{
    unsigned long flags;

    spin_lock_irqsave(&s_lock, flags);
    s_nowners = 0;
    spin_unlock_irqrestore(&s_lock, flags);
}
EXPORT_SYMBOL(svm_owner_clear);

// Replaces any failures still pending; a count of 0 cancels them.
void svm_owner_fail(u32 count, int err)
{
    unsigned long flags;

    spin_lock_irqsave(&s_lock, flags);
    s_fail_count = count;
    s_fail_err = err;
    spin_unlock_irqrestore(&s_lock, flags);
}
EXPORT_SYMBOL(svm_owner_fail);

u32 svm_owner_outstanding(void)
{
    return READ_ONCE(s_outstanding);
}
EXPORT_SYMBOL(svm_owner_outstanding);

u32 svm_owner_queries(void)
{
    return READ_ONCE(s_queries);
}
EXPORT_SYMBOL(svm_owner_queries);

static int __init svm_owner_init(void)
{
    s_nowners = 0;
    s_fail_count = 0;
    s_outstanding = 0;
    s_queries = 0;
    return 0;
}

static void __exit svm_owner_exit(void)
{
    if (s_outstanding != 0)
        pr_err("svm_owner: %u owner entries were not handed back\n", s_outstanding);
}

module_init(svm_owner_init);
module_exit(svm_owner_exit);
MODULE_LICENSE("GPL");
