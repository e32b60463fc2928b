#pragma once
#include <linux/kernel.h>
#include <linux/preempt.h>
#include <linux/atomic.h>
#include <linux/lockdep.h>

typedef struct spinlock {
    int locked;          // 1 while held
    unsigned int owner;  // number of the thread that holds it, 0 when free
    int waiters;         // threads asleep on it, or about to be
    int wake;            // set while an unlock must wake one of them
    struct sim_lockdep_map dep;
} spinlock_t;
typedef spinlock_t raw_spinlock_t;

typedef struct {
    int readers;  // -1 while a writer holds it
    struct sim_lockdep_map dep;
} rwlock_t;

#define __SPIN_LOCK_UNLOCKED(name) { 0, 0, 0, 0, __SIM_LOCKDEP_MAP_INIT_NAME(#name) }
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED(x)
#define DEFINE_RAW_SPINLOCK(x) DEFINE_SPINLOCK(x)
#define __RW_LOCK_UNLOCKED(name) { 0, __SIM_LOCKDEP_MAP_INIT_NAME(#name) }
#define DEFINE_RWLOCK(x) rwlock_t x = __RW_LOCK_UNLOCKED(x)

// Every spin_lock_init (and rwlock_init) in the source is a lock class of
// its own: one static key per line, whatever the compiler inlines or
// unrolls; reports name the lock by its expression.
void __spin_lock_init(spinlock_t *lock, const char *name, struct lock_class_key *key);
#define spin_lock_init(lock)                           \
    do {                                               \
        static struct lock_class_key __key;            \
        __spin_lock_init((lock), #lock, &__key);       \
    } while (0)
void spin_lock(spinlock_t *lock);
void spin_unlock(spinlock_t *lock);
int spin_trylock(spinlock_t *lock);
int spin_is_locked(spinlock_t *lock);
void spin_lock_bh(spinlock_t *lock);
void spin_unlock_bh(spinlock_t *lock);
void spin_lock_irq(spinlock_t *lock);
void spin_unlock_irq(spinlock_t *lock);
unsigned long __sim_spin_lock_irqsave(spinlock_t *lock);
void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags);
#define spin_lock_irqsave(lock, flags) do { (flags) = __sim_spin_lock_irqsave(lock); } while (0)
// Nesting two locks of one class: the inner one at level `subclass`.
void spin_lock_nested(spinlock_t *lock, unsigned int subclass);
unsigned long __sim_spin_lock_irqsave_nested(spinlock_t *lock, unsigned int subclass);
#define spin_lock_irqsave_nested(lock, flags, subclass) \
    do { (flags) = __sim_spin_lock_irqsave_nested((lock), (subclass)); } while (0)
#define raw_spin_lock_init spin_lock_init
#define raw_spin_lock spin_lock
#define raw_spin_unlock spin_unlock
#define raw_spin_lock_irqsave spin_lock_irqsave
#define raw_spin_unlock_irqrestore spin_unlock_irqrestore
#define assert_spin_locked(lock) BUG_ON(!spin_is_locked(lock))

void __rwlock_init(rwlock_t *lock, const char *name, struct lock_class_key *key);
#define rwlock_init(lock)                              \
    do {                                               \
        static struct lock_class_key __key;            \
        __rwlock_init((lock), #lock, &__key);          \
    } while (0)
void read_lock(rwlock_t *lock);
void read_unlock(rwlock_t *lock);
void write_lock(rwlock_t *lock);
// Nesting two rwlocks of one class as writers: the inner one at `subclass`.
void write_lock_nested(rwlock_t *lock, unsigned int subclass);
void write_unlock(rwlock_t *lock);
void read_lock_bh(rwlock_t *lock);
void read_unlock_bh(rwlock_t *lock);
void write_lock_bh(rwlock_t *lock);
void write_unlock_bh(rwlock_t *lock);
unsigned long __sim_read_lock_irqsave(rwlock_t *lock);
unsigned long __sim_write_lock_irqsave(rwlock_t *lock);
void read_unlock_irqrestore(rwlock_t *lock, unsigned long flags);
void write_unlock_irqrestore(rwlock_t *lock, unsigned long flags);
#define read_lock_irqsave(lock, flags) do { (flags) = __sim_read_lock_irqsave(lock); } while (0)
#define write_lock_irqsave(lock, flags) do { (flags) = __sim_write_lock_irqsave(lock); } while (0)
