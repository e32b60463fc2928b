#pragma once
#include <linux/kernel.h>

// RCU in a simple form: readers take a shared lock, synchronize_rcu waits
// for all readers to leave, call_rcu runs the callback after that.
void rcu_read_lock(void);
void rcu_read_unlock(void);
void synchronize_rcu(void);
void call_rcu(struct rcu_head *head, void (*func)(struct rcu_head *head));
void rcu_barrier(void);
#define rcu_dereference(p) READ_ONCE(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_assign_pointer(p, v) smp_store_release(&(p), (v))
#define RCU_INIT_POINTER(p, v) WRITE_ONCE(p, v)
#define kfree_rcu(ptr, field) do { synchronize_rcu(); kfree(ptr); } while (0)
