// The SVM memory-attribute check stand-in.
#include <linux/errno.h>
#include <linux/list.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/spinlock.h>

#include "svmattr.h"

// Holds a list of address regions per process and decides whether a range lies inside a single one
// of the wanted kind. Tests add and remove regions and can make the next checks fail, while the
// checks walk the list under svmattr_lock. The injected failure and the check counter share that
// lock.
struct svmattr_region {
    struct list_head node;
    u32 pid;
    u64 addr;
    u64 len;
    u32 kind;
};
static LIST_HEAD(svmattr_regions);
static DEFINE_SPINLOCK(svmattr_lock);
static int svmattr_fail_err, svmattr_fail_count, svmattr_checks;

static bool svmattr_kind_ok(u32 kind) { return kind == 1 || kind == 2; }

int hal_kernel_svm_check_mem_attribute(u32 pid, u64 addr, u64 len, u32 kind)
{
    // The sum test catches wrapping: ~0 + 2 is 1, below addr. Arguments refused here are not
    // counted and use up no injected failure.
    if (!svmattr_kind_ok(kind) || !len || addr + len < addr)
        return -EINVAL;
    int ret = SVMATTR_NO_DECISION;
    struct svmattr_region *r;
    spin_lock(&svmattr_lock);
    svmattr_checks++;
    if (svmattr_fail_count > 0) {
        svmattr_fail_count--;
        ret = svmattr_fail_err;
        spin_unlock(&svmattr_lock);
        return ret;
    }
    list_for_each_entry(r, &svmattr_regions, node) {
        if (r->pid != pid)
            continue;
        if (ret == SVMATTR_NO_DECISION)
            ret = -EFAULT;  // the process is known: a range outside its regions fails
        // Written with subtractions so nothing overflows. For a region at 0x10000 of length
        // 0x2000, address 0x11fff is at offset 0x1fff with 1 byte left, so len 1 passes and len 2
        // fails. Adjoining regions are not joined.
        if (r->kind == kind && addr >= r->addr && addr - r->addr <= r->len && len <= r->len - (addr - r->addr)) {
            ret = 0;
            break;
        }
    }
    spin_unlock(&svmattr_lock);
    return ret;
}
EXPORT_SYMBOL(hal_kernel_svm_check_mem_attribute);

int svmattr_add_region(u32 pid, u64 addr, u64 len, u32 kind)
{
    if (!svmattr_kind_ok(kind) || !len || addr + len < addr)
        return -EINVAL;
    // Allocated before taking the lock, since GFP_KERNEL may sleep.
    struct svmattr_region *r = (struct svmattr_region *)kzalloc(sizeof(*r), GFP_KERNEL);
    if (!r)
        return -ENOMEM;
    r->pid = pid;
    r->addr = addr;
    r->len = len;
    r->kind = kind;
    spin_lock(&svmattr_lock);
    list_add_tail(&r->node, &svmattr_regions);
    spin_unlock(&svmattr_lock);
    return 0;
}
EXPORT_SYMBOL(svmattr_add_region);

void svmattr_clear_process(u32 pid)
{
    struct svmattr_region *r, *tmp;
    // Matching regions move to this private list under the lock and are freed after it is
    // released, when no check can reach them.
    LIST_HEAD(gone);
    spin_lock(&svmattr_lock);
    list_for_each_entry_safe(r, tmp, &svmattr_regions, node)
        if (r->pid == pid)
            list_move(&r->node, &gone);
    spin_unlock(&svmattr_lock);
    list_for_each_entry_safe(r, tmp, &gone, node)
        kfree(r);
}
EXPORT_SYMBOL(svmattr_clear_process);

// Overwrites what was pending; a count of 0 turns injection off.
void svmattr_fail_next(int err, int count)
{
    spin_lock(&svmattr_lock);
    svmattr_fail_err = err;
    svmattr_fail_count = count;
    spin_unlock(&svmattr_lock);
}
EXPORT_SYMBOL(svmattr_fail_next);
int svmattr_check_count(void) { return svmattr_checks; }
EXPORT_SYMBOL(svmattr_check_count);

static int __init svmattr_init(void) { return 0; }
static void __exit svmattr_exit(void)
{
    struct svmattr_region *r, *tmp;
    list_for_each_entry_safe(r, tmp, &svmattr_regions, node)
        kfree(r);
    // The nodes are freed, so the head must stop pointing at them.
    INIT_LIST_HEAD(&svmattr_regions);
}
module_init(svmattr_init);
module_exit(svmattr_exit);
MODULE_LICENSE("GPL");
