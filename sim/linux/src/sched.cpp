// Locks, wait queues, time, timers, deferred work and kernel threads.
#include "internal.h"
#include "lockdep_quick.h"

#include <linux/completion.h>
#include <linux/delay.h>
#include <linux/hrtimer.h>
#include <linux/interrupt.h>
#include <linux/kthread.h>
#include <linux/mutex.h>
#include <linux/rcupdate.h>
#include <linux/semaphore.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/timer.h>
#include <linux/wait.h>
#include <linux/workqueue.h>
#include <sim/kernel.h>

#include <deque>
#include <shared_mutex>
#include <thread>

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

using simk::this_ctx;

// The caller of a lock function: where a lock is taken.
#define CALLER ((uintptr_t)__builtin_return_address(0))

static unsigned long self_id() { return simk::thread_id(); }

// ---------------------------------------------------------------- spin locks
// The lock word is 0 when free and 1 when held; unlocking is a plain store.
// A thread that finds the lock held spins on the word for a while, then
// sleeps on it (futex), so that a lock shared by more threads than there
// are CPUs leaves them to the holder. A sleeper raises `wake` before it
// sleeps; the unlock that finds it raised lowers it and wakes one sleeper,
// which raises it again once it has the lock while others still sleep.
// The unlock's store and its look at `wake` are not ordered against a
// sleeper raising it at that moment, so a sleep also ends after a short
// time-out and looks again.
namespace {
// The host's futex operations (its <linux/futex.h> cannot come in beside
// the layer's own <linux/...> headers).
constexpr int kFutexWait = 0, kFutexWake = 1, kFutexPrivate = 128;
constexpr int kSpinsBeforeSleep = 32;
constexpr long kSleepNs = 1000000;
inline void cpu_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ volatile("yield" ::: "memory");
#endif
}
inline bool raw_spin_grab(spinlock_t *lock)
{
    int v = 0;
    return __atomic_compare_exchange_n(&lock->locked, &v, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}
noinline void raw_spin_contended(spinlock_t *lock)
{
    for (int i = 0; i < kSpinsBeforeSleep; i++) {
        if (__atomic_load_n(&lock->locked, __ATOMIC_RELAXED) == 0 && raw_spin_grab(lock))
            return;
        cpu_pause();
    }
    __atomic_fetch_add(&lock->waiters, 1, __ATOMIC_SEQ_CST);
    for (;;) {
        if (raw_spin_grab(lock))
            break;
        __atomic_store_n(&lock->wake, 1, __ATOMIC_SEQ_CST);
        if (raw_spin_grab(lock))
            break;
        struct timespec ts = {0, kSleepNs};
        syscall(SYS_futex, &lock->locked, kFutexWait | kFutexPrivate, 1, &ts, nullptr, 0);
    }
    if (__atomic_sub_fetch(&lock->waiters, 1, __ATOMIC_SEQ_CST) > 0)
        __atomic_store_n(&lock->wake, 1, __ATOMIC_RELAXED);
}
noinline void raw_spin_wake(spinlock_t *lock)
{
    if (__atomic_exchange_n(&lock->wake, 0, __ATOMIC_ACQ_REL))
        syscall(SYS_futex, &lock->locked, kFutexWake | kFutexPrivate, 1, nullptr, nullptr, 0);
}
inline void raw_spin_acquire(spinlock_t *lock)
{
    unsigned me = simk::thread_id();
    if (!raw_spin_grab(lock)) {
        // Held: by this thread itself, or another one to wait for.
        if (__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) == me)
            simk::report_bug("BUG: spinlock recursion");
        raw_spin_contended(lock);
    }
    __atomic_store_n(&lock->owner, me, __ATOMIC_RELAXED);
}
inline bool raw_spin_try(spinlock_t *lock)
{
    int v = 0;
    if (!__atomic_compare_exchange_n(&lock->locked, &v, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return false;
    __atomic_store_n(&lock->owner, simk::thread_id(), __ATOMIC_RELAXED);
    return true;
}
inline void raw_spin_release(spinlock_t *lock)
{
    __atomic_store_n(&lock->owner, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&lock->locked, 0, __ATOMIC_RELEASE);
    if (__builtin_expect(__atomic_load_n(&lock->wake, __ATOMIC_RELAXED) != 0, 0))
        raw_spin_wake(lock);
}
__attribute__((always_inline)) inline void spin_lock_at(spinlock_t *lock, uintptr_t at, unsigned subclass = 0)
{
    this_ctx().preempt++;
    if (!simk::ldq::acquire(lock, &lock->dep, at, false, 0, subclass, false))
        simk::lockdep_acquired_slow(lock, &lock->dep, at, false, 0, subclass, false);
    raw_spin_acquire(lock);
}
__attribute__((always_inline)) inline void spin_unlock_at(spinlock_t *lock)
{
    simk::ldq::release(lock);
    raw_spin_release(lock);
    this_ctx().preempt--;
}
}  // namespace

void __spin_lock_init(spinlock_t *lock, const char *name, struct lock_class_key *key)
{
    lock->locked = 0;
    lock->owner = 0;
    lock->waiters = 0;
    lock->wake = 0;
    lock->dep = {nullptr, 0, nullptr};
    simk::lockdep_init(lock, &lock->dep, key, name, "spinlock");
}
void spin_lock(spinlock_t *lock) { spin_lock_at(lock, CALLER); }
void spin_lock_nested(spinlock_t *lock, unsigned int subclass) { spin_lock_at(lock, CALLER, subclass); }
void spin_unlock(spinlock_t *lock) { spin_unlock_at(lock); }
int spin_trylock(spinlock_t *lock)
{
    this_ctx().preempt++;
    if (!raw_spin_try(lock)) {
        this_ctx().preempt--;
        return 0;
    }
    simk::lockdep_acquired(lock, &lock->dep, CALLER, true);
    return 1;
}
int spin_is_locked(spinlock_t *lock) { return __atomic_load_n(&lock->locked, __ATOMIC_RELAXED) != 0; }
void spin_lock_bh(spinlock_t *lock) { this_ctx().bh_disabled++; spin_lock_at(lock, CALLER); }
void spin_unlock_bh(spinlock_t *lock) { spin_unlock_at(lock); this_ctx().bh_disabled--; }
void spin_lock_irq(spinlock_t *lock) { this_ctx().irq_off = 1; spin_lock_at(lock, CALLER); }
void spin_unlock_irq(spinlock_t *lock) { spin_unlock_at(lock); this_ctx().irq_off = 0; }
unsigned long __sim_spin_lock_irqsave(spinlock_t *lock)
{
    unsigned long flags = simk::irq_save();
    spin_lock_at(lock, CALLER);
    return flags;
}
unsigned long __sim_spin_lock_irqsave_nested(spinlock_t *lock, unsigned int subclass)
{
    unsigned long flags = simk::irq_save();
    spin_lock_at(lock, CALLER, subclass);
    return flags;
}
void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
{
    spin_unlock_at(lock);
    simk::irq_restore(flags);
}

void __rwlock_init(rwlock_t *lock, const char *name, struct lock_class_key *key)
{
    lock->readers = 0;
    lock->dep = {nullptr, 0, nullptr};
    simk::lockdep_init(lock, &lock->dep, key, name, "rwlock");
}
static void read_lock_at(rwlock_t *lock, uintptr_t at)
{
    this_ctx().preempt++;
    simk::lockdep_acquired(lock, &lock->dep, at, false, 2);
    for (;;) {
        int r = __atomic_load_n(&lock->readers, __ATOMIC_RELAXED);
        if (r >= 0 && __atomic_compare_exchange_n(&lock->readers, &r, r + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return;
        sched_yield();
    }
}
void read_lock(rwlock_t *lock) { read_lock_at(lock, CALLER); }
void read_unlock(rwlock_t *lock)
{
    simk::lockdep_released(lock);
    __atomic_fetch_sub(&lock->readers, 1, __ATOMIC_RELEASE);
    this_ctx().preempt--;
}
static void write_lock_at(rwlock_t *lock, uintptr_t at, unsigned subclass = 0)
{
    this_ctx().preempt++;
    simk::lockdep_acquired(lock, &lock->dep, at, false, 0, subclass);
    for (;;) {
        int r = 0;
        if (__atomic_compare_exchange_n(&lock->readers, &r, -1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return;
        sched_yield();
    }
}
void write_lock(rwlock_t *lock) { write_lock_at(lock, CALLER); }
void write_lock_nested(rwlock_t *lock, unsigned int subclass) { write_lock_at(lock, CALLER, subclass); }
void write_unlock(rwlock_t *lock)
{
    simk::lockdep_released(lock);
    __atomic_store_n(&lock->readers, 0, __ATOMIC_RELEASE);
    this_ctx().preempt--;
}
void read_lock_bh(rwlock_t *lock) { this_ctx().bh_disabled++; read_lock_at(lock, CALLER); }
void read_unlock_bh(rwlock_t *lock) { read_unlock(lock); this_ctx().bh_disabled--; }
void write_lock_bh(rwlock_t *lock) { this_ctx().bh_disabled++; write_lock_at(lock, CALLER); }
void write_unlock_bh(rwlock_t *lock) { write_unlock(lock); this_ctx().bh_disabled--; }
unsigned long __sim_read_lock_irqsave(rwlock_t *lock) { unsigned long f = simk::irq_save(); read_lock_at(lock, CALLER); return f; }
unsigned long __sim_write_lock_irqsave(rwlock_t *lock) { unsigned long f = simk::irq_save(); write_lock_at(lock, CALLER); return f; }
void read_unlock_irqrestore(rwlock_t *lock, unsigned long flags) { read_unlock(lock); simk::irq_restore(flags); }
void write_unlock_irqrestore(rwlock_t *lock, unsigned long flags) { write_unlock(lock); simk::irq_restore(flags); }

// ---------------------------------------------------------------- signals
// A test signals a task (sim_signal_task); the task's interruptible waits
// end with -ERESTARTSYS (-EINTR for locks), as a syscall would be
// restarted or fail. Killable waits end only for SIGKILL.
bool signal_pending(struct task_struct *p)
{
    return p && p->sim && __atomic_load_n(&p->sim->sigpending, __ATOMIC_SEQ_CST) != 0;
}
bool fatal_signal_pending(struct task_struct *p)
{
    return p && p->sim && (__atomic_load_n(&p->sim->sigpending, __ATOMIC_SEQ_CST) & (1UL << SIGKILL));
}
bool signal_pending_current(void) { return signal_pending(current); }
void sim_signal_task(struct task_struct *task, int sig)
{
    if (!task || !task->sim || sig <= 0 || sig >= 64)
        return;
    __atomic_fetch_or(&task->sim->sigpending, 1UL << sig, __ATOMIC_SEQ_CST);
    simk::kick_all();
}
void sim_signal_clear(struct task_struct *task)
{
    if (task && task->sim)
        __atomic_store_n(&task->sim->sigpending, 0UL, __ATOMIC_SEQ_CST);
}
namespace {
// Whether a wait of this kind is ended by the task's pending signals.
bool interrupted(struct task_struct *t, bool killable_only)
{
    return killable_only ? fatal_signal_pending(t) : signal_pending(t);
}
// Waits on `obj` (see simk::wait_on) until pred() holds (1, or the jiffies
// left), the time-out (0) or a signal (-ERESTARTSYS). With `woken`, pred
// changes only where its waker wakes the thread after the change (a signal
// wakes every waiting thread after it is posted): see simk::wait_woken.
template <class P>
long wait_signalled(const void *obj, P pred, long timeout, bool killable_only, bool exact_left = false,
                    bool woken = false)
{
    struct task_struct *t = current;
    bool sig = false;
    auto look = [&] {
        if (pred())
            return true;
        sig = interrupted(t, killable_only);
        return sig;
    };
    long r = woken ? simk::wait_woken(obj, look, timeout, exact_left) : simk::wait_on(obj, look, timeout, exact_left);
    return sig ? -ERESTARTSYS : r;
}
}  // namespace
// ---------------------------------------------------------------- mutexes
void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key)
{
    pthread_mutex_init(&lock->m, nullptr);
    lock->owner = 0;
    lock->waiters = 0;
    lock->dep = {nullptr, 0, nullptr};
    simk::lockdep_init(lock, &lock->dep, key, name, "mutex");
}
void mutex_destroy(struct mutex *lock) { pthread_mutex_destroy(&lock->m); }
// A contended mutex: the thread counts itself among the waiters, then tries
// the lock, each time it is woken, until it has it. The release unlocks,
// then looks for waiters: the full fences order each side's store before
// its load, so either the waiter's try finds the lock free or the release
// finds the waiter and wakes it. The result of the wait (< 0: a signal).
static long mutex_wait(struct mutex *lock, bool signalled, bool killable_only)
{
    __atomic_fetch_add(&lock->waiters, 1, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    auto got = [&] { return pthread_mutex_trylock(&lock->m) == 0; };
    long r = signalled ? wait_signalled(lock, got, -1, killable_only) : simk::wait_on(lock, got, -1);
    __atomic_fetch_sub(&lock->waiters, 1, __ATOMIC_SEQ_CST);
    return r;
}
static void mutex_lock_at(struct mutex *lock, uintptr_t at, unsigned subclass)
{
    might_sleep();
    if (__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) == self_id())
        simk::report_bug("BUG: mutex deadlock: the holder takes it again");
    simk::lockdep_acquired(lock, &lock->dep, at, false, 0, subclass, true);
    // A contended mutex is a layer wait: the holder may be sleeping on the
    // virtual clock, which must be free to move.
    if (pthread_mutex_trylock(&lock->m) != 0)
        mutex_wait(lock, false, false);
    __atomic_store_n(&lock->owner, self_id(), __ATOMIC_RELAXED);
}
void mutex_lock(struct mutex *lock) { mutex_lock_at(lock, CALLER, 0); }
void mutex_lock_nested(struct mutex *lock, unsigned int subclass) { mutex_lock_at(lock, CALLER, subclass); }
static int mutex_lock_signalled(struct mutex *lock, bool killable_only, uintptr_t at)
{
    might_sleep();
    simk::lockdep_acquired(lock, &lock->dep, at, false, 0, 0, true);
    if (pthread_mutex_trylock(&lock->m) != 0) {
        long r = mutex_wait(lock, true, killable_only);
        if (r < 0) {
            simk::lockdep_released(lock);
            return -EINTR;
        }
    }
    __atomic_store_n(&lock->owner, self_id(), __ATOMIC_RELAXED);
    return 0;
}
int mutex_lock_interruptible(struct mutex *lock) { return mutex_lock_signalled(lock, false, CALLER); }
int mutex_lock_killable(struct mutex *lock) { return mutex_lock_signalled(lock, true, CALLER); }
int mutex_trylock(struct mutex *lock)
{
    if (pthread_mutex_trylock(&lock->m) != 0)
        return 0;
    __atomic_store_n(&lock->owner, self_id(), __ATOMIC_RELAXED);
    simk::lockdep_acquired(lock, &lock->dep, CALLER, true, 0, 0, true);
    return 1;
}
void mutex_unlock(struct mutex *lock)
{
    if (__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) != self_id())
        simk::report_bug("BUG: mutex unlocked by a task that does not hold it");
    simk::lockdep_released(lock);
    __atomic_store_n(&lock->owner, 0UL, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&lock->m);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (__atomic_load_n(&lock->waiters, __ATOMIC_SEQ_CST))
        simk::wake(lock, true);  // one waiter; the next release wakes the next
}
bool mutex_is_locked(struct mutex *lock) { return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) != 0; }

void __init_rwsem(struct rw_semaphore *sem, const char *name, struct lock_class_key *key)
{
    pthread_rwlock_init(&sem->l, nullptr);
    sem->waiters = 0;
    sem->dep = {nullptr, 0, nullptr};
    simk::lockdep_init(sem, &sem->dep, key, name, "rw_semaphore");
}
// Contended: a layer wait, as for mutexes.
static void rwsem_wait(struct rw_semaphore *sem, int (*try_fn)(pthread_rwlock_t *))
{
    if (try_fn(&sem->l) == 0)
        return;
    // Fenced as a mutex's waiters are (mutex_wait).
    __atomic_fetch_add(&sem->waiters, 1, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    simk::wait_on(sem, [&] { return try_fn(&sem->l) == 0; }, -1);
    __atomic_fetch_sub(&sem->waiters, 1, __ATOMIC_SEQ_CST);
}
static void rwsem_release(struct rw_semaphore *sem)
{
    simk::lockdep_released(sem);
    pthread_rwlock_unlock(&sem->l);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    // Every waiter: readers may all go in together.
    if (__atomic_load_n(&sem->waiters, __ATOMIC_SEQ_CST))
        simk::wake(sem);
}
static int rwsem_try(struct rw_semaphore *sem, int (*try_fn)(pthread_rwlock_t *), uintptr_t at, int read)
{
    if (try_fn(&sem->l) != 0)
        return 0;
    simk::lockdep_acquired(sem, &sem->dep, at, true, read, 0, true);
    return 1;
}
static void down_at(struct rw_semaphore *sem, uintptr_t at, int read, unsigned subclass)
{
    might_sleep();
    simk::lockdep_acquired(sem, &sem->dep, at, false, read, subclass, true);
    rwsem_wait(sem, read ? pthread_rwlock_tryrdlock : pthread_rwlock_trywrlock);
}
void down_read(struct rw_semaphore *sem) { down_at(sem, CALLER, 1, 0); }
void down_read_nested(struct rw_semaphore *sem, int subclass) { down_at(sem, CALLER, 1, (unsigned)subclass); }
int down_read_trylock(struct rw_semaphore *sem) { return rwsem_try(sem, pthread_rwlock_tryrdlock, CALLER, 1); }
void up_read(struct rw_semaphore *sem) { rwsem_release(sem); }
void down_write(struct rw_semaphore *sem) { down_at(sem, CALLER, 0, 0); }
void down_write_nested(struct rw_semaphore *sem, int subclass) { down_at(sem, CALLER, 0, (unsigned)subclass); }
int down_write_trylock(struct rw_semaphore *sem) { return rwsem_try(sem, pthread_rwlock_trywrlock, CALLER, 0); }
void up_write(struct rw_semaphore *sem) { rwsem_release(sem); }

// ---------------------------------------------------------------- waiting
// Sleepers wait in the scheduler (time.cpp), each on the object it waits
// for, and re-check their own condition when that object is woken.

// A waiter of a semaphore, on the stack of the thread that waits. up()
// unlinks it and sets `handed` under the semaphore's lock; the waiter then
// takes that lock once more before it returns, so up() is done with the
// waiter and the semaphore by the time either can go away.
struct sim_sem_waiter {
    struct sim_sem_waiter *next;
    int handed;  // 1 once up() gave this waiter the unit
};
namespace {
void sem_lock(struct semaphore *sem)
{
    for (int spins = 0; __atomic_exchange_n(&sem->lock, 1, __ATOMIC_ACQUIRE);) {
        while (__atomic_load_n(&sem->lock, __ATOMIC_RELAXED)) {
            if (++spins < kSpinsBeforeSleep)
                cpu_pause();
            else
                sched_yield();
        }
    }
}
// A single store: once it is seen, this thread touches the semaphore no more.
void sem_unlock(struct semaphore *sem) { __atomic_store_n(&sem->lock, 0, __ATOMIC_RELEASE); }
// The semaphore's lock is held by the caller for the three below.
void sem_enqueue(struct semaphore *sem, struct sim_sem_waiter *w)
{
    w->next = nullptr;
    if (sem->last)
        sem->last->next = w;
    else
        sem->first = w;
    sem->last = w;
}
void sem_unlink(struct semaphore *sem, struct sim_sem_waiter *w)
{
    struct sim_sem_waiter *prev = nullptr;
    for (struct sim_sem_waiter *p = sem->first; p; prev = p, p = p->next) {
        if (p != w)
            continue;
        if (prev)
            prev->next = w->next;
        else
            sem->first = w->next;
        if (sem->last == w)
            sem->last = prev;
        return;
    }
}
enum sem_wait_kind { SEM_UNINTERRUPTIBLE, SEM_INTERRUPTIBLE, SEM_KILLABLE };
// Takes the semaphore: at once when a unit is free (and so nobody waits),
// else in turn behind the threads already waiting. 0 when taken, -EINTR
// when a signal ended the wait, -ETIME when `timeout` jiffies passed
// (timeout < 0: no limit). A waiter handed the unit as its wait ended for
// another reason keeps it, so no unit is lost.
int sem_down(struct semaphore *sem, sem_wait_kind kind, long timeout)
{
    sem_lock(sem);
    if (sem->count > 0) {
        sem->count--;
        sem_unlock(sem);
        return 0;
    }
    if (timeout == 0) {
        sem_unlock(sem);
        return -ETIME;
    }
    struct sim_sem_waiter w;
    w.handed = 0;
    sem_enqueue(sem, &w);
    sem_unlock(sem);
    auto handed = [&] { return __atomic_load_n(&w.handed, __ATOMIC_ACQUIRE) != 0; };
    long r = kind == SEM_UNINTERRUPTIBLE ? simk::wait_on(&w, handed, timeout)
                                         : wait_signalled(&w, handed, timeout, kind == SEM_KILLABLE);
    sem_lock(sem);
    bool got = w.handed != 0;
    if (!got)
        sem_unlink(sem, &w);
    sem_unlock(sem);
    if (got)
        return 0;
    return r < 0 ? -EINTR : -ETIME;
}
}  // namespace

void sema_init(struct semaphore *sem, int val)
{
    sem->count = val;
    sem->lock = 0;
    sem->first = nullptr;
    sem->last = nullptr;
}
void down(struct semaphore *sem)
{
    might_sleep();
    sem_down(sem, SEM_UNINTERRUPTIBLE, -1);
}
int down_interruptible(struct semaphore *sem)
{
    might_sleep();
    return sem_down(sem, SEM_INTERRUPTIBLE, -1);
}
int down_killable(struct semaphore *sem)
{
    might_sleep();
    return sem_down(sem, SEM_KILLABLE, -1);
}
int down_trylock(struct semaphore *sem)
{
    sem_lock(sem);
    bool got = sem->count > 0;
    if (got)
        sem->count--;
    sem_unlock(sem);
    return got ? 0 : 1;
}
int down_timeout(struct semaphore *sem, long timeout)
{
    might_sleep();
    return sem_down(sem, SEM_UNINTERRUPTIBLE, timeout < 0 ? 0 : timeout);
}
// With a thread waiting, the unit goes to the oldest one and only it is
// woken; otherwise it goes back to the count and no thread is woken.
void up(struct semaphore *sem)
{
    sem_lock(sem);
    struct sim_sem_waiter *w = sem->first;
    if (!w) {
        sem->count++;
        sem_unlock(sem);
        return;
    }
    sem->first = w->next;
    if (!sem->first)
        sem->last = nullptr;
    __atomic_store_n(&w->handed, 1, __ATOMIC_RELEASE);
    sem_unlock(sem);
    // The waiter returns only after taking the semaphore's lock again, but
    // may then be gone: its address is only compared, never followed.
    simk::wake(w);
}

// The threads sleeping on wait queues, listed by queue address in a few
// shards (so sleepers of different queues seldom share a lock). A sleeper
// counts itself into its queue's word under its shard's lock, so the list
// and the word's sleeper count agree whenever the lock is free.
namespace {
struct wq_shard {
    std::mutex lock;
    simk::wq_sleeper *first = nullptr;
};
constexpr unsigned kWqShards = 16;
wq_shard &shard_of(const struct wait_queue_head *wq)
{
    static auto *shards = new wq_shard[kWqShards];  // never destroyed: threads may outlive statics
    return shards[((uintptr_t)wq / sizeof(struct wait_queue_head)) % kWqShards];
}
}  // namespace

void simk::wq_sleeper::enter(struct wait_queue_head *q)
{
    wq = q;
    who = simk::self_slot();
    wq_shard &sh = shard_of(q);
    std::lock_guard<std::mutex> g(sh.lock);
    next = sh.first;
    if (next)
        next->prev = this;
    sh.first = this;
    __atomic_fetch_add(&q->seq, 1UL, __ATOMIC_SEQ_CST);
}
void simk::wq_sleeper::leave()
{
    if (!wq)
        return;
    struct wait_queue_head *q = wq;
    bool lost = false;
    {
        wq_shard &sh = shard_of(q);
        std::lock_guard<std::mutex> g(sh.lock);
        unsigned long was = __atomic_fetch_sub(&q->seq, 1UL, __ATOMIC_SEQ_CST);
        if (!(was & simk::kWqSleepers)) {
            // Something wrote over the word while this thread slept: give
            // the unit back rather than take it from the wake-up count.
            __atomic_fetch_add(&q->seq, 1UL, __ATOMIC_SEQ_CST);
            lost = true;
        }
        if (prev)
            prev->next = next;
        else
            sh.first = next;
        if (next)
            next->prev = prev;
        prev = next = nullptr;
        wq = nullptr;  // listed as the queue's until it is no longer counted in it
    }
    if (lost) {
        char buf[256];
        snprintf(buf, sizeof(buf),
                 "WARNING: wait queue %p counted no sleeper when a thread sleeping on it left: it was overwritten "
                 "while the thread slept, and wake-ups meanwhile could pass its sleepers by",
                 (void *)q);
        simk::report_bug(buf);
    }
}

// Initialising a queue that threads sleep on would drop them from its
// count, so that later wake-ups pass them by: it is reported, and the
// queue keeps counting them (each is woken to look at its condition again).
void init_waitqueue_head(struct wait_queue_head *wq)
{
    spin_lock_init(&wq->lock);
    INIT_LIST_HEAD(&wq->head);
    unsigned long asleep = 0;
    std::vector<simk::wait_slot *> sleepers;
    {
        wq_shard &sh = shard_of(wq);
        std::lock_guard<std::mutex> g(sh.lock);
        for (simk::wq_sleeper *w = sh.first; w; w = w->next)
            if (w->wq == wq) {
                asleep++;
                sleepers.push_back(w->who);
            }
        __atomic_store_n(&wq->seq, asleep, __ATOMIC_SEQ_CST);
    }
    if (asleep) {
        // Their wake-up count is gone: each looks at its condition again.
        simk::wake_slots(sleepers.data(), (int)sleepers.size());
        char buf[160];
        snprintf(buf, sizeof(buf), "WARNING: init_waitqueue_head of wait queue %p while %lu thread(s) sleep on it",
                 (void *)wq, asleep);
        simk::report_bug(buf);
    }
}
// A sleeper counts itself in before its wait first compares the wake-up
// count with the one it read before it looked at its condition; a wake-up
// bumps the count and reads the sleepers in one atomic step. So either the
// sleeper sees the bump, or the wake-up sees the sleeper and wakes it.
// The sleepers it wakes are those listed under the queue's address (the
// listing is looked at after the bump, so a sleeper not listed yet sees
// the new count when it compares). The queue itself is not touched after
// the bump.
void wake_up(struct wait_queue_head *wq)
{
    unsigned long was = __atomic_fetch_add(&wq->seq, simk::kWqSeqOne, __ATOMIC_SEQ_CST);
    if (!(was & simk::kWqSleepers))
        return;
    constexpr int kInline = 16;
    simk::wait_slot *few[kInline];
    std::vector<simk::wait_slot *> many;
    int n = 0;
    {
        wq_shard &sh = shard_of(wq);
        std::lock_guard<std::mutex> g(sh.lock);
        for (simk::wq_sleeper *w = sh.first; w; w = w->next) {
            if (w->wq != wq)
                continue;
            if (n < kInline)
                few[n++] = w->who;
            else
                many.push_back(w->who);
        }
    }
    simk::wake_slots(few, n);
    if (!many.empty())
        simk::wake_slots(many.data(), (int)many.size());
}
unsigned long __sim_wq_seq(struct wait_queue_head *wq) { return simk::wq_count(wq); }
// The jiffies left are those to the tick the wait ends in: the wait_event
// loops wait again for them when a wake-up leaves their condition false,
// so however often the queue is woken the wait ends at its time.
// What the sleeper waits for is the queue's wake-up count, which only
// wake_up (and init_waitqueue_head) change, each waking the queue's
// listed sleepers after the change (and, for an interruptible sleep, a
// signal, which wakes every sleeper once posted): looking at it again
// every 10 ms in real time would find nothing new, and only cost the
// sleeper a wake.
long __sim_wq_wait(struct wait_queue_head *wq, unsigned long seq, long timeout)
{
    simk::wq_sleeper in(wq);
    long r = simk::wait_woken(&simk::kOnQueues, [&] { return simk::wq_count(wq) != seq; }, timeout, true);
    if (timeout < 0)
        return 1;
    return r;
}
int waitqueue_active(struct wait_queue_head *wq) { (void)wq; return 1; }
long __sim_wq_wait_interruptible(struct wait_queue_head *wq, unsigned long seq, long timeout)
{
    simk::wq_sleeper in(wq);
    long r = wait_signalled(&simk::kOnQueues, [&] { return simk::wq_count(wq) != seq; }, timeout, false, true, true);
    if (r < 0 || timeout >= 0)
        return r;
    return 1;
}

void init_completion(struct completion *x)
{
    x->done = 0;
    init_waitqueue_head(&x->wait);
}
void reinit_completion(struct completion *x) { __atomic_store_n(&x->done, 0U, __ATOMIC_SEQ_CST); }
void complete(struct completion *x)
{
    if (__atomic_load_n(&x->done, __ATOMIC_SEQ_CST) != UINT_MAX)
        __atomic_fetch_add(&x->done, 1U, __ATOMIC_SEQ_CST);
    simk::wake(x);  // its waiters only; x is not touched after the count
}
void complete_all(struct completion *x)
{
    __atomic_store_n(&x->done, UINT_MAX, __ATOMIC_SEQ_CST);
    simk::wake(x);
}
static bool completion_take(struct completion *x)
{
    unsigned int d = __atomic_load_n(&x->done, __ATOMIC_SEQ_CST);
    while (d > 0) {
        if (d == UINT_MAX)
            return true;
        if (__atomic_compare_exchange_n(&x->done, &d, d - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return true;
    }
    return false;
}
void wait_for_completion(struct completion *x)
{
    might_sleep();
    simk::wait_on(x, [&] { return completion_take(x); }, -1);
}
int wait_for_completion_interruptible(struct completion *x)
{
    might_sleep();
    return wait_signalled(x, [&] { return completion_take(x); }, -1, false) < 0 ? -ERESTARTSYS : 0;
}
int wait_for_completion_killable(struct completion *x)
{
    might_sleep();
    return wait_signalled(x, [&] { return completion_take(x); }, -1, true) < 0 ? -ERESTARTSYS : 0;
}
unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout)
{
    might_sleep();
    return (unsigned long)simk::wait_on(x, [&] { return completion_take(x); }, (long)timeout);
}
long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout)
{
    might_sleep();
    return wait_signalled(x, [&] { return completion_take(x); }, (long)timeout, false);
}
bool try_wait_for_completion(struct completion *x) { return completion_take(x); }
bool completion_done(struct completion *x) { return __atomic_load_n(&x->done, __ATOMIC_SEQ_CST) != 0; }

// ---------------------------------------------------------------- RCU
// Each thread's outermost read-side section gets a number. A grace period
// starting now waits for the sections open now (a snapshot); sections
// opened later do not hold it up. Callbacks wait for their snapshot on the
// RCU thread and run there in softirq context, in the order queued.
namespace {
struct rcu_reader {
    int nesting = 0;
};
struct rcu_cb {
    struct rcu_head *head;
    void (*func)(struct rcu_head *head);
    unsigned long offset;  // for kfree_rcu: where the head sits in its block
    bool kfree;
    std::vector<std::pair<const rcu_reader *, unsigned long>> readers;
};
// The RCU thread runs until the process ends, so what it reads is never
// destroyed: static destructors at exit would free it under the thread.
std::mutex &g_rcu_lock = *new std::mutex;
std::map<const rcu_reader *, unsigned long> &g_rcu_active =
    *new std::map<const rcu_reader *, unsigned long>;  // open sections
unsigned long g_rcu_sections = 0;
std::atomic<int> g_rcu_waiters{0};
std::deque<rcu_cb> &g_rcu_cbs = *new std::deque<rcu_cb>;
unsigned long g_rcu_queued = 0, g_rcu_done = 0;
std::thread *g_rcu_thread = nullptr;  // runs for the life of the process
thread_local rcu_reader t_rcu;
// What the RCU thread waits on for callbacks, and what grace periods wait
// on for readers: only a queued callback, or a reader leaving its section
// while a grace period waits, wakes them, not every kick of the layer (a
// timer run, a work item done), nor a periodic look in real time (both
// conditions change only under g_rcu_lock, and their wakers wake after).
const char kRcuQueue = 0, kRcuReaders = 0;

std::vector<std::pair<const rcu_reader *, unsigned long>> rcu_snapshot_locked()
{
    std::vector<std::pair<const rcu_reader *, unsigned long>> v;
    for (auto &kv : g_rcu_active)
        if (kv.first != &t_rcu)
            v.push_back(kv);
    return v;
}
void rcu_wait_readers(const std::vector<std::pair<const rcu_reader *, unsigned long>> &snap)
{
    if (snap.empty())
        return;
    g_rcu_waiters++;
    simk::wait_woken(&kRcuReaders, [&] {
        std::lock_guard<std::mutex> g(g_rcu_lock);
        for (auto &r : snap) {
            auto it = g_rcu_active.find(r.first);
            if (it != g_rcu_active.end() && it->second == r.second)
                return false;
        }
        return true;
    }, -1);
    g_rcu_waiters--;
}
void rcu_thread_main()
{
    for (;;) {
        simk::wait_woken(&kRcuQueue, [] {
            std::lock_guard<std::mutex> g(g_rcu_lock);
            return !g_rcu_cbs.empty();
        }, -1);
        rcu_cb cb;
        {
            std::lock_guard<std::mutex> g(g_rcu_lock);
            cb = g_rcu_cbs.front();
            g_rcu_cbs.pop_front();
        }
        rcu_wait_readers(cb.readers);
        this_ctx().softirq++;
        if (cb.kfree)
            kfree((char *)cb.head - cb.offset);
        else
            cb.func(cb.head);
        this_ctx().softirq--;
        {
            std::lock_guard<std::mutex> g(g_rcu_lock);
            g_rcu_done++;
        }
        simk::kick();
    }
}
void rcu_queue(rcu_cb cb)
{
    {
        std::lock_guard<std::mutex> g(g_rcu_lock);
        cb.readers = rcu_snapshot_locked();
        g_rcu_cbs.push_back(cb);
        g_rcu_queued++;
        if (!g_rcu_thread)
            g_rcu_thread = new std::thread(rcu_thread_main);
    }
    simk::wake(&kRcuQueue);
}
}  // namespace

void rcu_read_lock(void)
{
    preempt_disable();
    if (t_rcu.nesting++ == 0) {
        std::lock_guard<std::mutex> g(g_rcu_lock);
        g_rcu_active[&t_rcu] = ++g_rcu_sections;
    }
}
void rcu_read_unlock(void)
{
    if (t_rcu.nesting <= 0) {
        simk::report_bug("rcu_read_unlock without rcu_read_lock");
        return;
    }
    if (--t_rcu.nesting == 0) {
        {
            std::lock_guard<std::mutex> g(g_rcu_lock);
            g_rcu_active.erase(&t_rcu);
        }
        if (g_rcu_waiters.load())
            simk::wake(&kRcuReaders);
    }
    preempt_enable();
}
void synchronize_rcu(void)
{
    might_sleep();
    std::vector<std::pair<const rcu_reader *, unsigned long>> snap;
    {
        std::lock_guard<std::mutex> g(g_rcu_lock);
        snap = rcu_snapshot_locked();
    }
    rcu_wait_readers(snap);
}
void call_rcu(struct rcu_head *head, void (*func)(struct rcu_head *head)) { rcu_queue({head, func, 0, false, {}}); }
void __kfree_rcu(struct rcu_head *head, unsigned long offset) { rcu_queue({head, nullptr, offset, true, {}}); }
void rcu_barrier(void)
{
    might_sleep();
    unsigned long upto;
    {
        std::lock_guard<std::mutex> g(g_rcu_lock);
        upto = g_rcu_queued;
    }
    simk::wait_for([&] {
        std::lock_guard<std::mutex> g(g_rcu_lock);
        return g_rcu_done >= upto;
    }, -1);
}
void simk::rcu_reset() { rcu_barrier(); }
