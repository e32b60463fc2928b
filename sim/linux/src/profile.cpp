// Profile event chains: the task-exit chain that the layer runs when a task
// is destroyed.
#include "internal.h"

#include <mutex>

#include <linux/profile.h>
#include <linux/errno.h>
#include <linux/sched.h>
#include <sim/profile.h>

namespace {
// Keeps one blocking notifier chain per profile type and picks it by type when a block is
// registered or removed. A task's exit calls the blocks on the task-exit chain with the task as
// their data. Tests can make the next registrations fail through a counter with its own lock.
BLOCKING_NOTIFIER_HEAD(g_task_exit_chain);
BLOCKING_NOTIFIER_HEAD(g_munmap_chain);
std::mutex g_fail_lock;
int g_fail_err;
unsigned g_fail_count;

struct blocking_notifier_head *chain_of(enum profile_type type)
{
    switch (type) {
    case PROFILE_TASK_EXIT:
        return &g_task_exit_chain;
    case PROFILE_MUNMAP:
        return &g_munmap_chain;
    }
    return nullptr;
}
}  // namespace

int profile_event_register(enum profile_type type, struct notifier_block *n)
{
    struct blocking_notifier_head *h = chain_of(type);
    if (!h || !n)
        return -EINVAL;
    {
        std::lock_guard<std::mutex> g(g_fail_lock);
        // Checked after the arguments, so an invalid call does not use up an injected failure. The
        // block is not added to the chain in this case.
        if (g_fail_count) {
            g_fail_count--;
            return g_fail_err;
        }
    }
    return blocking_notifier_chain_register(h, n);
}

int profile_event_unregister(enum profile_type type, struct notifier_block *n)
{
    struct blocking_notifier_head *h = chain_of(type);
    if (!h || !n)
        return -EINVAL;
    return blocking_notifier_chain_unregister(h, n);
}

void sim_profile_fail_register(int err, unsigned count)
{
    std::lock_guard<std::mutex> g(g_fail_lock);
    g_fail_err = err;
    g_fail_count = count;
}

void simk::profile_task_exit(struct task_struct *task)
{
    blocking_notifier_call_chain(&g_task_exit_chain, 0, task);
}

void sim_profile_task_exit(struct task_struct *task) { simk::task_exit_notify(task); }

void simk::profile_reset()
{
    std::lock_guard<std::mutex> g(g_fail_lock);
    g_fail_count = 0;
    // Modules are gone by now: no stale block may stay on a chain.
    g_task_exit_chain.head = nullptr;
    // Only the head is dropped; the blocks themselves are neither touched nor freed.
    g_munmap_chain.head = nullptr;
}
