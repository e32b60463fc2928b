#pragma once
#include <linux/kernel.h>

// Read-side sections may nest; they do not sleep. A grace period ends once
// every reader that was inside a section when it began has left it:
// synchronize_rcu waits for that, call_rcu callbacks run after it on the
// layer's RCU thread (softirq context), rcu_barrier waits for the callbacks
// queued before it.
void rcu_read_lock(void);
void rcu_read_unlock(void);
void synchronize_rcu(void);
void call_rcu(struct rcu_head *head, void (*func)(struct rcu_head *head));
void rcu_barrier(void);
// Frees the block holding `head` (at `offset` in it) after a grace period;
// legal in atomic context.
void __kfree_rcu(struct rcu_head *head, unsigned long offset);
#define rcu_dereference(p) READ_ONCE(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_dereference_raw(p) READ_ONCE(p)
#define rcu_access_pointer(p) READ_ONCE(p)
#define rcu_assign_pointer(p, v) smp_store_release(&(p), (v))
#define RCU_INIT_POINTER(p, v) WRITE_ONCE(p, v)
#define kfree_rcu(ptr, field) __kfree_rcu(&(ptr)->field, offsetof(__typeof__(*(ptr)), field))
