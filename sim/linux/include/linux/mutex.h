#pragma once
#include <pthread.h>
#include <linux/kernel.h>
#include <linux/lockdep.h>

struct mutex {
    pthread_mutex_t m;
    unsigned long owner;
    int waiters;  // threads waiting for it in the scheduler
    struct sim_lockdep_map dep;
};
#define __MUTEX_INITIALIZER(name) { PTHREAD_MUTEX_INITIALIZER, 0, 0, __SIM_LOCKDEP_MAP_INIT_NAME(#name) }
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

// Every mutex_init in the source is a lock class of its own (one static key
// per line, whatever the compiler inlines or unrolls), named by the lock's
// expression in reports.
void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key);
#define mutex_init(mutex)                              \
    do {                                               \
        static struct lock_class_key __key;            \
        __mutex_init((mutex), #mutex, &__key);         \
    } while (0)
void mutex_destroy(struct mutex *lock);
void mutex_lock(struct mutex *lock);
int mutex_lock_interruptible(struct mutex *lock);
int mutex_lock_killable(struct mutex *lock);
int mutex_trylock(struct mutex *lock);
void mutex_unlock(struct mutex *lock);
bool mutex_is_locked(struct mutex *lock);
// Takes a lock of a class another held lock has, at nesting level `subclass`.
void mutex_lock_nested(struct mutex *lock, unsigned int subclass);

// Read-write semaphore.
struct rw_semaphore {
    pthread_rwlock_t l;
    int waiters;
    struct sim_lockdep_map dep;
};
#define __RWSEM_INITIALIZER(name) { PTHREAD_RWLOCK_INITIALIZER, 0, __SIM_LOCKDEP_MAP_INIT_NAME(#name) }
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)
// A class per init_rwsem line, as for mutex_init.
void __init_rwsem(struct rw_semaphore *sem, const char *name, struct lock_class_key *key);
#define init_rwsem(sem)                                \
    do {                                               \
        static struct lock_class_key __key;            \
        __init_rwsem((sem), #sem, &__key);             \
    } while (0)
void down_read(struct rw_semaphore *sem);
int down_read_trylock(struct rw_semaphore *sem);
void up_read(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
// Nesting two semaphores of one class: the inner one at level `subclass`.
void down_read_nested(struct rw_semaphore *sem, int subclass);
void down_write_nested(struct rw_semaphore *sem, int subclass);
int down_write_trylock(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);
