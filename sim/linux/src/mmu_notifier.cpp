// MMU notifier subscriptions per address space, released when the
// address space ends.
#include "internal.h"

#include <pthread.h>

#include <mutex>
#include <vector>

#include <linux/mmu_notifier.h>
#include <linux/sched/mm.h>

namespace {
enum sub_phase { SUB_LIVE, SUB_RELEASING, SUB_RELEASED };
struct sub_state {
    struct mmu_notifier *n;
    sub_phase phase;  // while releasing, a last put leaves the free to the release path
    bool dead;        // the last reference went while releasing
};
std::mutex g_lock;
std::vector<sub_state> g_subs;

void free_sub(struct mmu_notifier *n)
{
    struct mm_struct *mm = n->mm;
    const struct mmu_notifier_ops *ops = n->ops;
    ops->free_notifier(n);
    mmdrop(mm);
}
}  // namespace

struct mmu_notifier *mmu_notifier_get_locked(const struct mmu_notifier_ops *ops, struct mm_struct *mm)
{
    if (!ops || !mm || !ops->alloc_notifier || !ops->free_notifier)
        return (struct mmu_notifier *)ERR_PTR(-EINVAL);
    // The kernel asserts the write lock here: a read lock or none is a bug.
    if (pthread_rwlock_tryrdlock(&mm->mmap_lock.l) == 0) {
        pthread_rwlock_unlock(&mm->mmap_lock.l);
        simk::report_bug("mmu_notifier_get_locked: the address space's mmap lock is not held for writing");
    }
    {
        std::lock_guard<std::mutex> g(g_lock);
        for (auto &s : g_subs)
            if (s.n->ops == ops && s.n->mm == mm && s.n->users > 0 && s.phase == SUB_LIVE) {
                s.n->users++;
                return s.n;
            }
    }
    struct mmu_notifier *n = ops->alloc_notifier(mm);
    if (IS_ERR_OR_NULL(n))
        return n ? n : (struct mmu_notifier *)ERR_PTR(-ENOMEM);
    n->ops = ops;
    n->mm = mm;
    n->users = 1;
    mmgrab(mm);
    std::lock_guard<std::mutex> g(g_lock);
    g_subs.push_back({n, SUB_LIVE, false});
    return n;
}

void mmu_notifier_put(struct mmu_notifier *subscription)
{
    if (!subscription)
        return;
    {
        std::lock_guard<std::mutex> g(g_lock);
        for (size_t i = 0; i < g_subs.size(); i++) {
            if (g_subs[i].n != subscription)
                continue;
            if (--subscription->users > 0)
                return;
            if (g_subs[i].phase == SUB_RELEASING) {
                g_subs[i].dead = true;
                return;
            }
            g_subs.erase(g_subs.begin() + (long)i);
            break;
        }
    }
    free_sub(subscription);
}

void simk::mmu_notifier_release(struct mm_struct *mm)
{
    std::vector<struct mmu_notifier *> todo;
    {
        std::lock_guard<std::mutex> g(g_lock);
        for (auto &s : g_subs)
            if (s.n->mm == mm && s.phase == SUB_LIVE) {
                s.phase = SUB_RELEASING;
                todo.push_back(s.n);
            }
    }
    for (struct mmu_notifier *n : todo)
        if (n->ops->release)
            n->ops->release(n, mm);
    // Subscriptions the callbacks put go now; the others stay until their
    // owners put them (the mm struct lives on while they hold it).
    std::vector<struct mmu_notifier *> dead;
    {
        std::lock_guard<std::mutex> g(g_lock);
        for (size_t i = 0; i < g_subs.size();) {
            if (g_subs[i].n->mm == mm && g_subs[i].phase == SUB_RELEASING) {
                if (g_subs[i].dead) {
                    dead.push_back(g_subs[i].n);
                    g_subs.erase(g_subs.begin() + (long)i);
                    continue;
                }
                g_subs[i].phase = SUB_RELEASED;  // released once
            }
            i++;
        }
    }
    for (struct mmu_notifier *n : dead)
        free_sub(n);
}
