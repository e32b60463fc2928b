/*
 * Declares callback chains whose three head types share one block type and differ in what guards
 * the list: a spinlock, a read-write semaphore, or nothing. A block is registered on a head, and
 * the matching call_chain function hands an action value and a data pointer to the callbacks.
 * Their int results carry a stop bit, and two helpers pack an errno into that same int.
 */
#pragma once
#include <linux/kernel.h>
#include <linux/spinlock.h>
#include <linux/mutex.h>
#include <linux/rwsem.h>

struct notifier_block;
typedef int (*notifier_fn_t)(struct notifier_block *nb, unsigned long action, void *data);
// The list runs through the block's own next field, so a block must outlive its registration and
// can sit in only one chain at a time.
struct notifier_block {
    notifier_fn_t notifier_call;
    struct notifier_block *next;
    int priority;
};
struct atomic_notifier_head {
    spinlock_t lock;
    struct notifier_block *head;
};
struct blocking_notifier_head {
    struct rw_semaphore rwsem;
    struct notifier_block *head;
};
// With no lock here, callers must serialise registration, removal and calls themselves.
struct raw_notifier_head {
    struct notifier_block *head;
};
#define ATOMIC_NOTIFIER_HEAD(name) struct atomic_notifier_head name = { __SPIN_LOCK_UNLOCKED(name.lock), NULL }
#define BLOCKING_NOTIFIER_HEAD(name) struct blocking_notifier_head name = { __RWSEM_INITIALIZER(name.rwsem), NULL }
#define RAW_NOTIFIER_HEAD(name) struct raw_notifier_head name = { NULL }
#define ATOMIC_INIT_NOTIFIER_HEAD(name) do { spin_lock_init(&(name)->lock); (name)->head = NULL; } while (0)
#define BLOCKING_INIT_NOTIFIER_HEAD(name) do { init_rwsem(&(name)->rwsem); (name)->head = NULL; } while (0)
#define RAW_INIT_NOTIFIER_HEAD(name) do { (name)->head = NULL; } while (0)

#define NOTIFY_DONE 0x0000
#define NOTIFY_OK 0x0001
#define NOTIFY_STOP_MASK 0x8000
#define NOTIFY_BAD (NOTIFY_STOP_MASK | 0x0002)
#define NOTIFY_STOP (NOTIFY_OK | NOTIFY_STOP_MASK)
// Expects zero or a negative errno: -22 becomes 0x8000 | (1 + 22) = 0x8017, so an error also
// carries the stop bit.
static inline int notifier_from_errno(int err) { return err ? (NOTIFY_STOP_MASK | (NOTIFY_OK - err)) : NOTIFY_OK; }
// Reverses the packing: 0x8017 without the stop bit is 23, and 1 - 23 is -22. NOTIFY_STOP gives 0,
// but NOTIFY_BAD gives -1.
static inline int notifier_to_errno(int ret) { ret &= ~NOTIFY_STOP_MASK; return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0; }

int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *nb);
// Waits until no caller is inside the removed block's callback, so it may sleep.
int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *nb);
int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v);
int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb);
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *nb);
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v);
int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *nb);
int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *nb);
int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v);
