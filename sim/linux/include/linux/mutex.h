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
#define __MUTEX_INITIALIZER(name) { PTHREAD_MUTEX_INITIALIZER, 0, 0, __SIM_LOCKDEP_MAP_INIT }
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

void mutex_init(struct mutex *lock);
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
#define __RWSEM_INITIALIZER(name) { PTHREAD_RWLOCK_INITIALIZER, 0, __SIM_LOCKDEP_MAP_INIT }
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)
void init_rwsem(struct rw_semaphore *sem);
void down_read(struct rw_semaphore *sem);
int down_read_trylock(struct rw_semaphore *sem);
void up_read(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
int down_write_trylock(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);
