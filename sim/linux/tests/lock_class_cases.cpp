// The cases of lock_class_cases.h, built once per optimisation level with
// LOCK_CLASS_LEVEL naming the copy's namespace.
#include "lock_class_cases.h"

#include <linux/lockdep.h>
#include <linux/mutex.h>
#include <linux/rwsem.h>
#include <linux/spinlock.h>

namespace lock_class_cases {
namespace LOCK_CLASS_LEVEL {
namespace {

// One init line each, inlined wherever it is called.
__attribute__((always_inline)) inline void init_pair(struct mutex *pair_mutex) { mutex_init(pair_mutex); }
__attribute__((always_inline)) inline void init_pair(spinlock_t *pair_spinlock) { spin_lock_init(pair_spinlock); }
__attribute__((always_inline)) inline void init_pair(rwlock_t *pair_rwlock) { rwlock_init(pair_rwlock); }
__attribute__((always_inline)) inline void init_pair(struct rw_semaphore *pair_rwsem) { init_rwsem(pair_rwsem); }

void init_loop(struct mutex *m)
{
    for (int i = 0; i < 2; i++)
        mutex_init(&m[i]);
}
void init_loop(spinlock_t *m)
{
    for (int i = 0; i < 2; i++)
        spin_lock_init(&m[i]);
}
void init_loop(rwlock_t *m)
{
    for (int i = 0; i < 2; i++)
        rwlock_init(&m[i]);
}
void init_loop(struct rw_semaphore *m)
{
    for (int i = 0; i < 2; i++)
        init_rwsem(&m[i]);
}

void nest(struct mutex *l, bool sub)
{
    mutex_lock(&l[0]);
    if (sub)
        mutex_lock_nested(&l[1], SINGLE_DEPTH_NESTING);
    else
        mutex_lock(&l[1]);
    mutex_unlock(&l[1]);
    mutex_unlock(&l[0]);
}
void nest(spinlock_t *l, bool sub)
{
    spin_lock(&l[0]);
    if (sub)
        spin_lock_nested(&l[1], SINGLE_DEPTH_NESTING);
    else
        spin_lock(&l[1]);
    spin_unlock(&l[1]);
    spin_unlock(&l[0]);
}
void nest(rwlock_t *l, bool sub)
{
    write_lock(&l[0]);
    if (sub)
        write_lock_nested(&l[1], SINGLE_DEPTH_NESTING);
    else
        write_lock(&l[1]);
    write_unlock(&l[1]);
    write_unlock(&l[0]);
}
void nest(struct rw_semaphore *l, bool sub)
{
    down_write(&l[0]);
    if (sub)
        down_write_nested(&l[1], SINGLE_DEPTH_NESTING);
    else
        down_write(&l[1]);
    up_write(&l[1]);
    up_write(&l[0]);
}

template <class L>
void run_one(init_how how, bool sub)
{
    L l[2];
    if (how == INLINED_TWICE) {
        init_pair(&l[0]);
        init_pair(&l[1]);
    } else {
        init_loop(l);
    }
    nest(l, sub);
}

}  // namespace

void run(lock_kind kind, init_how how, bool subclass)
{
    switch (kind) {
    case MUTEX: run_one<struct mutex>(how, subclass); break;
    case SPINLOCK: run_one<spinlock_t>(how, subclass); break;
    case RWLOCK: run_one<rwlock_t>(how, subclass); break;
    case RWSEM: run_one<struct rw_semaphore>(how, subclass); break;
    }
}

}  // namespace LOCK_CLASS_LEVEL
}  // namespace lock_class_cases
