// Locks, atomics and waits of the abstraction over the kernel's own.
#include <linux/atomic.h>
#include <linux/errno.h>
#include <linux/jiffies.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/semaphore.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/wait.h>

#include "osal.h"
#include "quintrel_internal.h"

// Every kernel lock of one kind is initialised here, so lock-order checking
// sees the abstraction's spin locks as one class and its mutexes as another,
// as it does in the kernel.
struct osal_spin {
    spinlock_t lock;
};

int osal_spin_lock_init(osal_spinlock_t *lock)
{
    if (!lock)
        return -1;
    struct osal_spin *s = (struct osal_spin *)kzalloc(sizeof(*s), GFP_ATOMIC);
    if (!s)
        return -1;
    spin_lock_init(&s->lock);
    lock->spinlock = s;
    return 0;
}
EXPORT_SYMBOL(osal_spin_lock_init);
void osal_spin_lock(osal_spinlock_t *lock) { spin_lock(&((struct osal_spin *)lock->spinlock)->lock); }
EXPORT_SYMBOL(osal_spin_lock);
int osal_spin_trylock(osal_spinlock_t *lock) { return spin_trylock(&((struct osal_spin *)lock->spinlock)->lock); }
EXPORT_SYMBOL(osal_spin_trylock);
void osal_spin_unlock(osal_spinlock_t *lock) { spin_unlock(&((struct osal_spin *)lock->spinlock)->lock); }
EXPORT_SYMBOL(osal_spin_unlock);
void osal_spin_lock_irqsave(osal_spinlock_t *lock, unsigned long *flags)
{
    unsigned long f;
    spin_lock_irqsave(&((struct osal_spin *)lock->spinlock)->lock, f);
    *flags = f;
}
EXPORT_SYMBOL(osal_spin_lock_irqsave);
// The abstraction's spin locks are one lock class: a caller that takes a
// second one while holding another (two instances, in a fixed order) says
// so with a subclass, as the kernel's nested form does.
void osal_spin_lock_irqsave_nested(osal_spinlock_t *lock, unsigned long *flags, int subclass)
{
    unsigned long f;
    spin_lock_irqsave_nested(&((struct osal_spin *)lock->spinlock)->lock, f, subclass);
    *flags = f;
}
EXPORT_SYMBOL(osal_spin_lock_irqsave_nested);
void osal_spin_unlock_irqrestore(osal_spinlock_t *lock, unsigned long *flags)
{
    spin_unlock_irqrestore(&((struct osal_spin *)lock->spinlock)->lock, *flags);
}
EXPORT_SYMBOL(osal_spin_unlock_irqrestore);
void osal_spin_lock_destroy(osal_spinlock_t *lock)
{
    if (!lock || !lock->spinlock)
        return;
    struct osal_spin *s = (struct osal_spin *)lock->spinlock;
    kfree(s);
    lock->spinlock = NULL;
}
EXPORT_SYMBOL(osal_spin_lock_destroy);

struct osal_mtx {
    struct mutex mutex;
};

int osal_mutex_init(osal_mutex_t *mutex)
{
    if (!mutex)
        return -1;
    struct osal_mtx *m = (struct osal_mtx *)kzalloc(sizeof(*m), GFP_KERNEL);
    if (!m)
        return -1;
    mutex_init(&m->mutex);
    mutex->mutex = m;
    return 0;
}
EXPORT_SYMBOL(osal_mutex_init);
int osal_mutex_lock(osal_mutex_t *mutex)
{
    mutex_lock(&((struct osal_mtx *)mutex->mutex)->mutex);
    return 0;
}
EXPORT_SYMBOL(osal_mutex_lock);
int osal_mutex_lock_interruptible(osal_mutex_t *mutex)
{
    return mutex_lock_interruptible(&((struct osal_mtx *)mutex->mutex)->mutex);
}
EXPORT_SYMBOL(osal_mutex_lock_interruptible);
int osal_mutex_trylock(osal_mutex_t *mutex) { return mutex_trylock(&((struct osal_mtx *)mutex->mutex)->mutex); }
EXPORT_SYMBOL(osal_mutex_trylock);
void osal_mutex_unlock(osal_mutex_t *mutex) { mutex_unlock(&((struct osal_mtx *)mutex->mutex)->mutex); }
EXPORT_SYMBOL(osal_mutex_unlock);
void osal_mutex_destroy(osal_mutex_t *mutex)
{
    if (!mutex || !mutex->mutex)
        return;
    struct osal_mtx *m = (struct osal_mtx *)mutex->mutex;
    kfree(m);
    mutex->mutex = NULL;
}
EXPORT_SYMBOL(osal_mutex_destroy);

int osal_sema_init(osal_semaphore_t *sem, int val)
{
    if (!sem)
        return -1;
    struct semaphore *s = (struct semaphore *)kzalloc(sizeof(*s), GFP_KERNEL);
    if (!s)
        return -1;
    sema_init(s, val);
    sem->sem = s;
    return 0;
}
EXPORT_SYMBOL(osal_sema_init);
int osal_down(osal_semaphore_t *sem) { return down_interruptible((struct semaphore *)sem->sem); }
EXPORT_SYMBOL(osal_down);
int osal_down_interruptible(osal_semaphore_t *sem) { return down_interruptible((struct semaphore *)sem->sem); }
EXPORT_SYMBOL(osal_down_interruptible);
void osal_down_uninterruptible(osal_semaphore_t *sem) { down((struct semaphore *)sem->sem); }
EXPORT_SYMBOL(osal_down_uninterruptible);
int osal_down_trylock(osal_semaphore_t *sem) { return down_trylock((struct semaphore *)sem->sem); }
EXPORT_SYMBOL(osal_down_trylock);
void osal_up(osal_semaphore_t *sem) { up((struct semaphore *)sem->sem); }
EXPORT_SYMBOL(osal_up);
void osal_sema_destroy(osal_semaphore_t *sem)
{
    if (!sem)
        return;
    kfree(sem->sem);
    sem->sem = NULL;
}
EXPORT_SYMBOL(osal_sema_destroy);

int osal_atomic_init(osal_atomic_t *atomic)
{
    if (!atomic)
        return -1;
    atomic_t *a = (atomic_t *)kzalloc(sizeof(*a), GFP_KERNEL);
    if (!a)
        return -1;
    atomic_set(a, 0);
    atomic->atomic = a;
    return 0;
}
EXPORT_SYMBOL(osal_atomic_init);
void osal_atomic_destroy(osal_atomic_t *atomic)
{
    if (!atomic)
        return;
    kfree(atomic->atomic);
    atomic->atomic = NULL;
}
EXPORT_SYMBOL(osal_atomic_destroy);
int osal_atomic_read(osal_atomic_t *atomic) { return atomic_read((atomic_t *)atomic->atomic); }
EXPORT_SYMBOL(osal_atomic_read);
void osal_atomic_set(osal_atomic_t *atomic, int i) { atomic_set((atomic_t *)atomic->atomic, i); }
EXPORT_SYMBOL(osal_atomic_set);
int osal_atomic_inc_return(osal_atomic_t *atomic) { return atomic_inc_return((atomic_t *)atomic->atomic); }
EXPORT_SYMBOL(osal_atomic_inc_return);
int osal_atomic_dec_return(osal_atomic_t *atomic) { return atomic_dec_return((atomic_t *)atomic->atomic); }
EXPORT_SYMBOL(osal_atomic_dec_return);
int osal_atomic_add_return(int i, osal_atomic_t *atomic) { return atomic_add_return(i, (atomic_t *)atomic->atomic); }
EXPORT_SYMBOL(osal_atomic_add_return);

// ---------------------------------------------------------------- waits
// A wait object: the queue, and the wake-ups handed to exclusive waiters.
// Each osal_wakeup wakes every plain waiter and one exclusive waiter (as
// the kernel's wake_up does): it leaves one token while an exclusive
// waiter sleeps without one, and only the waiter that takes it re-checks
// its condition.

int osal_wait_init(osal_wait_t *wait)
{
    if (!wait)
        return -1;
    struct osal_wq *w = (struct osal_wq *)kzalloc(sizeof(*w), GFP_ATOMIC);
    if (!w)
        return -1;
    init_waitqueue_head(&w->wq);
    spin_lock_init(&w->lock);
    wait->wait = w;
    return 0;
}
EXPORT_SYMBOL(osal_wait_init);

static bool osal_take_token(struct osal_wq *w)
{
    unsigned long flags;
    spin_lock_irqsave(&w->lock, flags);
    bool got = w->excl_tokens > 0;
    if (got)
        w->excl_tokens--;
    spin_unlock_irqrestore(&w->lock, flags);
    return got;
}

// An exclusive waiter: the condition is checked on entry and after each
// wake-up this waiter takes; > 0, 0 at the time-out, -512 on a signal.
static int osal_wait_exclusive(osal_wait_t *wait, osal_wait_cond_func_t func, const void *param, unsigned long ms,
                               bool interruptible)
{
    if (!wait || !wait->wait || !func)
        return -EINVAL;
    struct osal_wq *w = (struct osal_wq *)wait->wait;
    unsigned long flags;
    long left = (long)msecs_to_jiffies((unsigned int)ms);
    int ret;
    spin_lock_irqsave(&w->lock, flags);
    w->excl_waiters++;
    spin_unlock_irqrestore(&w->lock, flags);
    for (;;) {
        if (func(param)) {
            ret = 1;
            break;
        }
        if (left <= 0) {
            ret = 0;
            break;
        }
        long r = interruptible ? wait_event_interruptible_timeout(w->wq, osal_take_token(w), left)
                               : wait_event_timeout(w->wq, osal_take_token(w), left);
        if (r < 0) {
            ret = -ERESTARTSYS;
            break;
        }
        left = r == 0 ? 0 : r;
    }
    spin_lock_irqsave(&w->lock, flags);
    w->excl_waiters--;
    // A token no waiter is left to take is not kept for later ones.
    if (w->excl_tokens > w->excl_waiters)
        w->excl_tokens = w->excl_waiters;
    spin_unlock_irqrestore(&w->lock, flags);
    return ret;
}

// The condition is evaluated in process context between sleeps, so it may
// sleep itself. > 0 when it held, 0 at the time-out, -ERESTARTSYS (-512)
// on a signal; `forever` waits without a time-out.
static int osal_wait_common(osal_wait_t *wait, osal_wait_cond_func_t func, const void *param, unsigned long ms,
                            bool interruptible, bool forever)
{
    if (!wait || !wait->wait || !func)
        return -EINVAL;
    wait_queue_head_t *wq = &((struct osal_wq *)wait->wait)->wq;
    long timeout = forever ? MAX_SCHEDULE_TIMEOUT : (long)msecs_to_jiffies((unsigned int)ms);
    long ret;
    if (interruptible)
        ret = wait_event_interruptible_timeout(*wq, func(param) != 0, timeout);
    else
        ret = wait_event_timeout(*wq, func(param) != 0, timeout);
    if (ret < 0)
        return -ERESTARTSYS;
    if (ret > INT_MAX)
        return INT_MAX;
    return (int)ret;
}

// High-resolution form: the deadline is kept in nanoseconds, so a
// millisecond time-out is not rounded up to a tick.
static int osal_hrwait_common(osal_wait_t *wait, osal_wait_cond_func_t func, const void *param, unsigned long ms,
                              bool interruptible)
{
    if (!wait || !wait->wait || !func)
        return -EINVAL;
    wait_queue_head_t *wq = &((struct osal_wq *)wait->wait)->wq;
    u64 deadline = ktime_get_ns() + (u64)ms * NSEC_PER_MSEC;
    might_sleep();
    for (;;) {
        unsigned long seq = __sim_wq_seq(wq);
        if (func(param))
            return 1;
        if (interruptible && signal_pending_current())
            return -ERESTARTSYS;
        u64 now = ktime_get_ns();
        if (now >= deadline)
            return 0;
        long left = (long)((deadline - now + TICK_NSEC - 1) / TICK_NSEC);
        long r = interruptible ? __sim_wq_wait_interruptible(wq, seq, left) : __sim_wq_wait(wq, seq, left);
        if (r < 0)
            return -ERESTARTSYS;
    }
}

int osal_wait_interruptible(osal_wait_t *wait, osal_wait_cond_func_t func, const void *param)
{
    int r = osal_wait_common(wait, func, param, 0, true, true);
    return r > 0 ? 0 : r;
}
EXPORT_SYMBOL(osal_wait_interruptible);
int osal_wait_uninterruptible(osal_wait_t *wait, osal_wait_cond_func_t func, const void *param)
{
    int r = osal_wait_common(wait, func, param, 0, false, true);
    return r > 0 ? 0 : r;
}
EXPORT_SYMBOL(osal_wait_uninterruptible);
int osal_wait_timeout_interruptible(osal_wait_t *wait, osal_wait_cond_func_t func, const void *param,
                                    unsigned long ms)
{
    return osal_wait_common(wait, func, param, ms, true, false);
}
EXPORT_SYMBOL(osal_wait_timeout_interruptible);
int osal_wait_timeout_uninterruptible(osal_wait_t *wait, osal_wait_cond_func_t func, const void *param,
                                      unsigned long ms)
{
    return osal_wait_common(wait, func, param, ms, false, false);
}
EXPORT_SYMBOL(osal_wait_timeout_uninterruptible);
int osal_wait_timeout_interruptible_exclusive(osal_wait_t *wait, osal_wait_cond_func_t func, const void *param,
                                              unsigned long ms)
{
    return osal_wait_exclusive(wait, func, param, ms, true);
}
EXPORT_SYMBOL(osal_wait_timeout_interruptible_exclusive);
int osal_wait_hrtimeout_interruptible(osal_wait_t *wait, osal_wait_cond_func_t func, const void *param,
                                      unsigned long ms)
{
    return osal_hrwait_common(wait, func, param, ms, true);
}
EXPORT_SYMBOL(osal_wait_hrtimeout_interruptible);
int osal_wait_hrtimeout_uninterruptible(osal_wait_t *wait, osal_wait_cond_func_t func, const void *param,
                                        unsigned long ms)
{
    return osal_hrwait_common(wait, func, param, ms, false);
}
EXPORT_SYMBOL(osal_wait_hrtimeout_uninterruptible);
void osal_wakeup(osal_wait_t *wait) { osal_wakeup_n(wait, 1); }
EXPORT_SYMBOL(osal_wakeup);

// n wake-ups in one: up to n exclusive waiters get a token, and the queue
// is woken once (every plain waiter re-checks, as at each of n wake-ups).
void osal_wakeup_n(osal_wait_t *wait, u32 n)
{
    if (!wait || !wait->wait || n == 0)
        return;
    struct osal_wq *w = (struct osal_wq *)wait->wait;
    unsigned long flags;
    spin_lock_irqsave(&w->lock, flags);
    u32 room = w->excl_tokens < w->excl_waiters ? (u32)(w->excl_waiters - w->excl_tokens) : 0;
    w->excl_tokens += n < room ? n : room;
    spin_unlock_irqrestore(&w->lock, flags);
    wake_up(&w->wq);
}
EXPORT_SYMBOL(osal_wakeup_n);
void osal_wait_destroy(osal_wait_t *wait)
{
    if (!wait)
        return;
    kfree(wait->wait);
    wait->wait = NULL;
}
EXPORT_SYMBOL(osal_wait_destroy);
