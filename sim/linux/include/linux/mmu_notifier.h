#pragma once
// MMU notifiers: a driver subscribes to an address space and is told when
// it goes away (release, called when the last user of the mm leaves,
// before its mappings are torn down). Only the release event is modelled.
// mmu_notifier_get_locked shares one subscription per (ops, mm) and must
// run with the mm's mmap lock held for writing (a bug report otherwise);
// mmu_notifier_put drops a reference, and the last one frees the
// subscription through ops->free_notifier (after a release in progress has
// returned, so a release callback may put its own subscription).
#include <linux/err.h>
#include <linux/mm_types.h>
#include <linux/mmap_lock.h>
#include <linux/types.h>

struct mmu_notifier;

struct mmu_notifier_ops {
    void (*release)(struct mmu_notifier *subscription, struct mm_struct *mm);
    struct mmu_notifier *(*alloc_notifier)(struct mm_struct *mm);
    void (*free_notifier)(struct mmu_notifier *subscription);
};

struct mmu_notifier {
    struct hlist_node hlist;
    const struct mmu_notifier_ops *ops;
    struct mm_struct *mm;
    unsigned int users;
};

// The subscription of `ops` on mm, made with ops->alloc_notifier when there
// is none (an ERR_PTR it returns is passed on; -EINVAL without alloc).
struct mmu_notifier *mmu_notifier_get_locked(const struct mmu_notifier_ops *ops, struct mm_struct *mm);
static inline struct mmu_notifier *mmu_notifier_get(const struct mmu_notifier_ops *ops, struct mm_struct *mm)
{
    mmap_write_lock(mm);
    struct mmu_notifier *n = mmu_notifier_get_locked(ops, mm);
    mmap_write_unlock(mm);
    return n;
}
void mmu_notifier_put(struct mmu_notifier *subscription);
// Frees are done by the time put returns (or the release in progress
// ends): nothing is left to wait for.
static inline void mmu_notifier_synchronize(void) {}
