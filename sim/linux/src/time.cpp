// Clocks, timers, hrtimers, workqueues, tasklets, kernel threads, sleeps,
// and the scheduler that decides when the virtual clock moves.
//
// Timers, hrtimers and tasklets run on the layer's timer thread, work on
// each queue's own workers, in both time modes: never inside the thread
// that sleeps or advances the clock. Every thread that waits through the
// layer (sleeps, wait queues, completions, contended mutexes, the workers
// and the timer thread when idle) is counted as blocked. In virtual time
// the clock moves when a test advances it, or by itself to the next
// deadline when every counted thread is blocked and has seen the latest
// wake-up. The thread that reset the layer (the test) holds the clock while
// it runs, as do the layer's own threads; other threads count only while
// they wait.
#include "internal.h"

#include <linux/delay.h>
#include <linux/hrtimer.h>
#include <linux/interrupt.h>
#include <linux/kthread.h>
#include <linux/slab.h>
#include <linux/timer.h>
#include <linux/wait.h>
#include <linux/workqueue.h>
#include <sim/kernel.h>
#include <sim/sched_probe.h>

#include <ctime>
#include <deque>
#include <thread>

using simk::this_ctx;
using simk::cpu_override_set;

namespace {
// Virtual time starts at one second of uptime.
constexpr u64 kVirtualStart = 1000000000ULL;
// jiffies = clock / TICK_NSEC + kJiffiesShift: the tick count starts at
// INITIAL_JIFFIES when the clock is at its start, so a 32-bit wrap comes five
// minutes after boot, while ktime and the monotonic clock keep their origin.
constexpr unsigned long kJiffiesShift = INITIAL_JIFFIES - (unsigned long)(kVirtualStart / TICK_NSEC);
// Workers a queue starts at most, however large its max_active.
constexpr int kMaxWorkers = 16;

enum ev_kind { EV_TIMER, EV_HRTIMER };
struct event {
    ev_kind kind;
    void *obj;
};

// Everything the scheduler decides on, under one lock. No callback of a
// module runs with it held.
struct sched_state {
    std::mutex lock;
    std::condition_variable quiet_cv;  // every counted thread may be blocked
    sim_time_mode mode = SIM_TIME_VIRTUAL;
    u64 vnow = kVirtualStart;
    u64 real_base = 0;
    int total = 0;           // counted threads
    int blocked = 0;         // of them, blocked in a layer wait
    int stale = 0;           // blocked ones woken that have not re-checked their condition yet
    simk::wait_slot *asleep = nullptr;  // the slots of the blocked threads
    simk::wait_slot *spare = nullptr;   // slots of threads that ended, for new threads
    int settling = 0;        // threads in sim_run_pending: the clock stays where it is
    std::multiset<u64> deadlines;  // of the blocked sleepers
    std::multimap<u64, event> events;
    std::deque<struct tasklet_struct *> tasklets;
    std::vector<struct tasklet_struct *> disabled_tasklets;
    struct tasklet_struct *running_tasklet = nullptr;
    // The timer or hrtimer whose callback the timer thread is running. It is
    // kept here, not in the timer, because the callback may free the object
    // holding its timer: the layer never touches it after the callback,
    // except an hrtimer that asked to be restarted.
    const void *running_timer = nullptr;
    std::thread *engine = nullptr;
    bool engine_stop = false;
    std::vector<workqueue_struct *> wqs;
    std::multiset<const struct work_struct *> canceling;
};
sched_state &S()
{
    static auto *s = new sched_state();  // never destroyed: threads may outlive statics
    return *s;
}

// What the clock reads, published for readers that do not take the
// scheduler's lock: a sequence count, odd while a writer (under the lock)
// changes the mode or the clock's base.
struct clock_snapshot {
    std::atomic<unsigned> seq{0};
    std::atomic<int> mode{SIM_TIME_VIRTUAL};
    std::atomic<u64> vnow{kVirtualStart};
    std::atomic<u64> real_base{0};
};
clock_snapshot g_clock;

// The calling thread as the scheduler counts it.
void uncount_locked();
simk::wait_slot *slot_take_locked();
struct participant {
    bool holder = false;   // counted while it runs, not only while it waits
    bool counted = false;
    bool blocked = false;
    simk::wait_slot *slot = nullptr;  // where it sleeps, from its first wait on
    // A thread that holds the clock, waits or is counted here is a task of
    // the layer: its stack may be mapped by whoever it waits for.
    participant() { simk::thread_stack_register(); }
    ~participant()
    {
        if (!counted && !slot)
            return;
        std::lock_guard<std::mutex> g(S().lock);
        if (counted)
            uncount_locked();
        if (slot) {
            // Kept for another thread, never freed: a waker that found this
            // thread listed may still notify it after the scheduler's lock.
            slot->next = S().spare;
            S().spare = slot;
            slot = nullptr;
        }
    }
    simk::wait_slot *my_slot_locked()
    {
        if (!slot)
            slot = slot_take_locked();
        return slot;
    }
};
thread_local participant t_me;

simk::wait_slot *slot_take_locked()
{
    sched_state &s = S();
    simk::wait_slot *w = s.spare;
    if (w) {
        s.spare = w->next;
        w->next = nullptr;
        return w;
    }
    return new simk::wait_slot();
}

// Wake-ups made while one lives are notified when the last one goes, after
// the scheduler's lock is let go (it is declared before the lock's guard),
// so that the woken thread does not wake only to wait for that lock.
thread_local int t_batch_depth = 0;
thread_local simk::wait_slot *t_batch[16];
thread_local int t_batch_n = 0;
thread_local bool t_batch_quiet = false;
struct wake_batch {
    wake_batch() { t_batch_depth++; }
    ~wake_batch()
    {
        if (--t_batch_depth)
            return;
        for (int i = 0; i < t_batch_n; i++)
            t_batch[i]->cv.notify_one();
        t_batch_n = 0;
        if (t_batch_quiet) {
            t_batch_quiet = false;
            S().quiet_cv.notify_all();
        }
    }
    wake_batch(const wake_batch &) = delete;
    wake_batch &operator=(const wake_batch &) = delete;
};

u64 mono_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (u64)ts.tv_sec * 1000000000ULL + (u64)ts.tv_nsec;
}
u64 now_locked()
{
    sched_state &s = S();
    return s.mode == SIM_TIME_VIRTUAL ? s.vnow : mono_ns() - s.real_base + kVirtualStart;
}
// After every change of s.mode, s.vnow or s.real_base (under the lock).
void publish_clock_locked()
{
    sched_state &s = S();
    unsigned q = g_clock.seq.load(std::memory_order_relaxed);
    g_clock.seq.store(q + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    g_clock.mode.store(s.mode, std::memory_order_relaxed);
    g_clock.vnow.store(s.vnow, std::memory_order_relaxed);
    g_clock.real_base.store(s.real_base, std::memory_order_relaxed);
    g_clock.seq.store(q + 2, std::memory_order_release);
}
// The clock as now_locked() reads it, without the lock.
u64 now_unlocked()
{
    for (;;) {
        unsigned q = g_clock.seq.load(std::memory_order_acquire);
        if (q & 1)
            continue;
        int mode = g_clock.mode.load(std::memory_order_relaxed);
        u64 vnow = g_clock.vnow.load(std::memory_order_relaxed);
        u64 base = g_clock.real_base.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (g_clock.seq.load(std::memory_order_relaxed) != q)
            continue;
        return mode == SIM_TIME_VIRTUAL ? vnow : mono_ns() - base + kVirtualStart;
    }
}
// The tick the clock is in. jiffies are not a count kept beside the clock
// (a count brought up to it now and then lags it whenever no thread of the
// layer has looked at the clock for a while, in real time, and a timer
// armed at `jiffies + n` then fires early); every read derives them from it.
unsigned long jiffies_of(u64 ns) { return (unsigned long)(ns / TICK_NSEC) + kJiffiesShift; }
// The clock time at which tick `j` begins; `j` lies after the current tick.
u64 tick_start_ns(unsigned long j) { return (u64)(j - kJiffiesShift) * (u64)TICK_NSEC; }

// Marks a blocked thread as woken: it counts as yet to look (the clock
// stays) until it has looked at its condition again.
void mark_locked(simk::wait_slot *w)
{
    if (!w->blocked || w->unseen)
        return;
    w->unseen = true;
    w->wakes++;
    S().stale++;
    if (w->quiet) {
        if (t_batch_depth)
            t_batch_quiet = true;
        else
            S().quiet_cv.notify_all();
    } else if (t_batch_depth && t_batch_n < (int)(sizeof(t_batch) / sizeof(t_batch[0]))) {
        t_batch[t_batch_n++] = w;
    } else {
        w->cv.notify_one();
    }
}
// Every blocked thread re-checks its condition: the clock moved, a signal,
// a reset, a stop.
void kick_all_locked()
{
    for (simk::wait_slot *w = S().asleep; w; w = w->next)
        mark_locked(w);
}
// The threads in untargeted waits (flushes, cancels, teardown, spinners)
// re-check theirs: something a callback or the layer changed may be what
// they wait for.
void kick_locked()
{
    for (simk::wait_slot *w = S().asleep; w; w = w->next)
        if (w->tag == nullptr)
            mark_locked(w);
}
// The threads waiting on `obj`; with `one`, the first of them not woken yet.
void wake_obj_locked(const void *obj, bool one = false)
{
    for (simk::wait_slot *w = S().asleep; w; w = w->next)
        if (w->tag == obj && w->blocked && !w->unseen) {
            mark_locked(w);
            if (one)
                return;
        }
}
// What the timer thread waits on: events due, tasklets, its stop.
const char kTimerThread = 0;
const void *const kEngineTag = &kTimerThread;
// What a sleep waits on: nothing but the clock (and signals).
const char kSleep = 0;
void list_asleep_locked(simk::wait_slot *w)
{
    sched_state &s = S();
    w->prev = nullptr;
    w->next = s.asleep;
    if (s.asleep)
        s.asleep->prev = w;
    s.asleep = w;
}
void unlist_asleep_locked(simk::wait_slot *w)
{
    sched_state &s = S();
    if (w->prev)
        w->prev->next = w->next;
    else
        s.asleep = w->next;
    if (w->next)
        w->next->prev = w->prev;
    w->prev = w->next = nullptr;
}

// In virtual time, when every counted thread is blocked and has seen the
// latest wake-up, nothing can happen before the next deadline: the clock
// jumps there.
void maybe_advance_locked()
{
    sched_state &s = S();
    if (s.blocked != s.total || s.stale != 0)
        return;
    s.quiet_cv.notify_all();
    // A thread waiting for what is due now must see the layer quiet at this
    // time, not at the next deadline.
    if (s.mode != SIM_TIME_VIRTUAL || s.settling > 0)
        return;
    u64 next = ~0ULL;
    if (!s.deadlines.empty())
        next = *s.deadlines.begin();
    if (!s.events.empty() && s.events.begin()->first < next)
        next = s.events.begin()->first;
    if (next == ~0ULL || next <= s.vnow)
        return;
    s.vnow = next;
    publish_clock_locked();
    kick_all_locked();
}

// A counted thread stops counting (it leaves, or stops holding the clock).
// If every thread still counted is blocked, nothing else would let the
// clock move: let it move now, or the sleepers wait for ever.
void uncount_locked()
{
    S().total--;
    S().quiet_cv.notify_all();
    maybe_advance_locked();
}

void count_self_locked(participant &me)
{
    if (!me.counted) {
        me.counted = true;
        S().total++;
    }
}

// True when every counted thread but the caller is blocked and has seen
// the latest wake-up.
bool others_quiet_locked()
{
    sched_state &s = S();
    participant &me = t_me;
    int mine = me.counted ? 1 : 0;
    int b = s.blocked - (me.blocked ? 1 : 0);
    int st = s.stale - (me.blocked && me.slot->unseen ? 1 : 0);
    return b == s.total - mine && st == 0;
}

// Waits until pred() holds; pred is evaluated with the scheduler's lock
// held. `deadline` (layer clock, 0 for none) ends the wait in real time
// and is where the virtual clock may jump to. `tag` is what the wait is
// for: the object whose wake-ups reach it (simk::wait_on), null for an
// untargeted wait that every kick reaches, kSleep for a sleep that only the
// clock and signals end. A quiet waiter is woken also when the layer
// becomes quiet. Without `poll`, a wait without a deadline in real time
// is not looked at again every 10 ms: for a condition that changes only
// where its waker wakes `tag`.
template <class P>
void block_locked(std::unique_lock<std::mutex> &lk, P pred, u64 deadline, bool quiet_waiter = false,
                  const void *tag = nullptr, bool poll = true)
{
    sched_state &s = S();
    participant &me = t_me;
    bool temp = !me.counted;
    count_self_locked(me);
    simk::wait_slot *w = me.my_slot_locked();
    std::multiset<u64>::iterator dl;
    while (!pred()) {
        if (!me.blocked) {
            me.blocked = true;
            s.blocked++;
            w->blocked = true;
            w->unseen = false;
            w->tag = tag;
            w->quiet = quiet_waiter;
            list_asleep_locked(w);
            if (deadline)
                dl = s.deadlines.insert(deadline);
        } else if (w->unseen) {
            w->unseen = false;
            s.stale--;
        }
        maybe_advance_locked();
        if (w->unseen)
            continue;  // the clock moved: look again
        std::condition_variable &cv = quiet_waiter ? s.quiet_cv : w->cv;
        if (s.mode == SIM_TIME_REAL && (poll || deadline)) {
            // Without a deadline (or past it, for a condition that does not
            // look at the clock) the condition is looked at again every 10 ms.
            u64 now = now_locked();
            u64 until = deadline > now ? deadline : now + 10000000ULL;
            cv.wait_for(lk, std::chrono::nanoseconds(until - now));
            if (!w->unseen)
                w->rechecks++;
        } else {
            cv.wait(lk);
        }
    }
    if (me.blocked) {
        if (w->unseen)
            s.stale--;
        w->unseen = false;
        w->blocked = false;
        w->tag = nullptr;
        w->quiet = false;
        unlist_asleep_locked(w);
        s.blocked--;
        me.blocked = false;
        if (deadline)
            s.deadlines.erase(dl);
    }
    if (temp) {
        me.counted = false;
        uncount_locked();
    }
    // This thread leaving may leave the others quiet.
    if (s.blocked == s.total && s.stale == 0)
        s.quiet_cv.notify_all();
}

void engine_main();
void ensure_engine_locked()
{
    sched_state &s = S();
    if (!s.engine) {
        s.engine_stop = false;
        s.total++;  // counted from now, so the clock cannot move before it starts
        s.engine = new std::thread(engine_main);
    }
}
void erase_event_locked(void *obj)
{
    auto &ev = S().events;
    for (auto it = ev.begin(); it != ev.end(); ++it)
        if (it->second.obj == obj) {
            ev.erase(it);
            return;
        }
}
void insert_event_locked(u64 due, event e)
{
    auto &ev = S().events;
    auto it = ev.insert({due, e});
    ensure_engine_locked();
    // The timer thread waits for the earliest event (or, in virtual time,
    // for the clock to come to it): only a new earliest one changes its
    // wait. A timer re-armed behind another (a poll or watchdog period)
    // wakes nobody.
    if (it == ev.begin())
        wake_obj_locked(kEngineTag);
}
}  // namespace

u64 simk::now_ns() { return now_unlocked(); }

// Takes no lock: conditions evaluated under the scheduler's lock read them.
unsigned long __sim_jiffies(void) { return jiffies_of(now_unlocked()); }

void simk::kick()
{
    wake_batch b;
    std::lock_guard<std::mutex> g(S().lock);
    kick_locked();
}
void simk::kick_all()
{
    std::lock_guard<std::mutex> g(S().lock);
    kick_all_locked();
}
void simk::wake(const void *obj, bool one)
{
    wake_batch b;
    std::lock_guard<std::mutex> g(S().lock);
    wake_obj_locked(obj, one);
}
void simk::wake_slots(simk::wait_slot *const *slots, int n)
{
    wake_batch b;
    std::lock_guard<std::mutex> g(S().lock);
    for (int i = 0; i < n; i++)
        mark_locked(slots[i]);
}
const char simk::kOnQueues = 0;
simk::wait_slot *simk::self_slot()
{
    if (t_me.slot)
        return t_me.slot;  // only this thread sets it
    std::lock_guard<std::mutex> g(S().lock);
    return t_me.my_slot_locked();
}

namespace {
long wait_on_polled(const void *obj, const std::function<bool()> &pred, long timeout, bool exact_left, bool poll);
}
long simk::wait_on(const void *obj, const std::function<bool()> &pred, long timeout, bool exact_left)
{
    return wait_on_polled(obj, pred, timeout, exact_left, true);
}
long simk::wait_woken(const void *obj, const std::function<bool()> &pred, long timeout, bool exact_left)
{
    return wait_on_polled(obj, pred, timeout, exact_left, false);
}
namespace {
long wait_on_polled(const void *obj, const std::function<bool()> &pred, long timeout, bool exact_left, bool poll)
{
    std::unique_lock<std::mutex> lk(S().lock);
    u64 start = now_locked();
    // A negative time-out, MAX_SCHEDULE_TIMEOUT, or one whose deadline lies
    // beyond the clock's range waits without a deadline (0 means none, so a
    // real deadline is at least 1). Multiplying it out would wrap, and a
    // wrapped deadline in the past would make every such wait return at
    // once: callers that loop on it would spin instead of sleeping.
    bool forever = timeout < 0 || (u64)timeout > (~0ULL - start) / (u64)TICK_NSEC;
    u64 deadline = forever ? 0 : start + (u64)timeout * TICK_NSEC;
    if (!forever && deadline == 0)
        deadline = 1;
    bool timed_out = false;
    block_locked(lk, [&] {
        if (pred())
            return true;
        if (deadline && now_locked() >= deadline) {
            timed_out = true;
            return true;
        }
        return false;
    }, deadline, false, obj, poll);
    if (timed_out)
        return 0;
    if (timeout < 0)
        return 1;
    if (forever)
        return timeout;  // as the kernel's sleep answers MAX_SCHEDULE_TIMEOUT
    u64 now = now_locked();
    if (exact_left)
        return now >= deadline ? 0 : (long)(jiffies_of(deadline) - jiffies_of(now));
    long left = now >= deadline ? 0 : (long)((deadline - now + TICK_NSEC - 1) / TICK_NSEC);
    return left > 0 ? left : 1;
}
}  // namespace

u64 __sim_wq_deadline_ns(ktime_t timeout)
{
    u64 now = now_unlocked();
    u64 t = timeout > 0 ? (u64)timeout : 0;
    return t > ~0ULL - now ? ~0ULL : now + t;
}

// A wait-queue wait to a deadline in nanoseconds: the virtual clock may
// jump straight to it, and in real time the wait ends when it passes, not
// at the next tick.
long __sim_wq_wait_until_ns(struct wait_queue_head *wq, unsigned long seq, u64 deadline_ns)
{
    // Counted among the queue's sleepers (see wake_up) before it compares.
    simk::wq_sleeper in(wq);
    std::unique_lock<std::mutex> lk(S().lock);
    if (!deadline_ns)
        deadline_ns = 1;
    bool timed_out = false;
    block_locked(lk, [&] {
        if (simk::wq_count(wq) != seq)
            return true;
        if (now_locked() >= deadline_ns) {
            timed_out = true;
            return true;
        }
        return false;
    }, deadline_ns, false, &simk::kOnQueues);
    return timed_out ? 0 : 1;
}

// A short wait counted as blocked: a thread spinning on a condition lets
// the clock move, as a spinning CPU does not stop time.
void simk::yield_blocked(void)
{
    std::unique_lock<std::mutex> lk(S().lock);
    sched_state &s = S();
    participant &me = t_me;
    if (me.blocked)
        return;
    bool temp = !me.counted;
    count_self_locked(me);
    simk::wait_slot *w = me.my_slot_locked();
    me.blocked = true;
    s.blocked++;
    w->blocked = true;
    w->unseen = false;
    w->tag = nullptr;
    w->quiet = false;
    list_asleep_locked(w);
    maybe_advance_locked();
    if (!w->unseen)
        w->cv.wait_for(lk, std::chrono::microseconds(100));
    if (w->unseen)
        s.stale--;
    w->unseen = false;
    w->blocked = false;
    unlist_asleep_locked(w);
    s.blocked--;
    me.blocked = false;
    if (temp) {
        me.counted = false;
        uncount_locked();
    }
    if (s.blocked == s.total && s.stale == 0)
        s.quiet_cv.notify_all();
}

struct sim_sched_thread *sim_sched_self(void)
{
    return (struct sim_sched_thread *)simk::self_slot();
}
struct sim_sched_wait_state sim_sched_thread_state(struct sim_sched_thread *t)
{
    std::lock_guard<std::mutex> g(S().lock);
    auto *w = (simk::wait_slot *)t;
    return {w->blocked, w->wakes, w->rechecks};
}

void sim_time_hold(bool hold)
{
    std::lock_guard<std::mutex> g(S().lock);
    participant &me = t_me;
    me.holder = hold;
    if (hold && !me.counted) {
        me.counted = true;
        S().total++;
    } else if (!hold && me.counted && !me.blocked) {
        me.counted = false;
        uncount_locked();
    }
}

void sim_time_set_mode(sim_time_mode mode)
{
    std::lock_guard<std::mutex> g(S().lock);
    sched_state &s = S();
    if (s.mode == mode)
        return;
    u64 now = now_locked();
    s.mode = mode;
    if (mode == SIM_TIME_REAL)
        s.real_base = mono_ns() - (now - kVirtualStart);
    else
        s.vnow = now;
    publish_clock_locked();
    kick_all_locked();
}
sim_time_mode sim_time_get_mode(void)
{
    std::lock_guard<std::mutex> g(S().lock);
    return S().mode;
}

// ---------------------------------------------------------------- clocks
u64 get_jiffies_64(void) { return jiffies; }
unsigned long msecs_to_jiffies(unsigned int m) { return ((unsigned long)m * HZ + 999) / 1000; }
unsigned long usecs_to_jiffies(unsigned int u) { return ((unsigned long)u * HZ + 999999) / 1000000; }
unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)(j * (1000 / HZ)); }
unsigned int jiffies_to_usecs(unsigned long j) { return (unsigned int)(j * (1000000 / HZ)); }
ktime_t ktime_get(void) { return (ktime_t)simk::now_ns(); }
ktime_t ktime_get_boottime(void) { return ktime_get(); }
u64 ktime_get_ns(void) { return simk::now_ns(); }
u64 ktime_get_boot_ns(void) { return simk::now_ns(); }
u64 local_clock(void) { return simk::now_ns(); }
// The wall clock is the host's, shifted by what tests set (sim_time_shift_real).
static std::atomic<s64> g_real_shift_ns{0};
// A pinned wall clock stays at the host's time of the pin (plus shifts).
static std::atomic<bool> g_real_pinned{false};
static std::atomic<s64> g_real_pin_ns{0};
void sim_time_shift_real(s64 ns) { g_real_shift_ns += ns; }
static s64 host_real_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (s64)ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec;
}
void sim_time_pin_real(bool pinned)
{
    if (pinned)
        g_real_pin_ns = host_real_ns();
    g_real_pinned = pinned;
}
ktime_t ktime_get_real(void)
{
    s64 base = g_real_pinned.load() ? g_real_pin_ns.load() : host_real_ns();
    return (ktime_t)(base + g_real_shift_ns.load());
}
u64 ktime_get_real_ns(void) { return (u64)ktime_get_real(); }
time64_t ktime_get_seconds(void) { return (time64_t)(simk::now_ns() / NSEC_PER_SEC); }
time64_t ktime_get_real_seconds(void) { return ktime_get_real() / NSEC_PER_SEC; }
void ktime_get_real_ts64(struct timespec64 *ts)
{
    ktime_t t = ktime_get_real();
    ts->tv_sec = t / NSEC_PER_SEC;
    ts->tv_nsec = (long)(t % NSEC_PER_SEC);
}
void ktime_get_ts64(struct timespec64 *ts)
{
    u64 t = simk::now_ns();
    ts->tv_sec = (s64)(t / NSEC_PER_SEC);
    ts->tv_nsec = (long)(t % NSEC_PER_SEC);
}
void ktime_get_boottime_ts64(struct timespec64 *ts) { ktime_get_ts64(ts); }

// ---------------------------------------------------------------- timers
void timer_setup(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags)
{
    INIT_LIST_HEAD(&timer->entry);
    timer->function = func;
    timer->flags = flags;
    timer->pending = 0;
    timer->expires = 0;
}
static int mod_timer_locked(struct timer_list *timer, unsigned long expires)
{
    int was = timer->pending;
    if (was)
        erase_event_locked(timer);
    timer->expires = expires;
    timer->pending = 1;
    long delta = (long)(expires - jiffies_of(now_locked()));
    u64 due = delta <= 0 ? now_locked() : tick_start_ns(expires);
    insert_event_locked(due, {EV_TIMER, timer});
    return was;
}
int mod_timer(struct timer_list *timer, unsigned long expires)
{
    wake_batch b;
    std::lock_guard<std::mutex> g(S().lock);
    return mod_timer_locked(timer, expires);
}
void add_timer(struct timer_list *timer) { mod_timer(timer, timer->expires); }
// The CPU is set under the timer lock: the timer thread reads the flags of
// a timer it is about to run while this one may be queued again.
void add_timer_on(struct timer_list *timer, int cpu)
{
    std::lock_guard<std::mutex> g(S().lock);
    timer->flags = (timer->flags & ~TIMER_CPUMASK) | TIMER_PINNED | ((u32)cpu & TIMER_CPUMASK);
    mod_timer_locked(timer, timer->expires);
}
int del_timer(struct timer_list *timer)
{
    std::lock_guard<std::mutex> g(S().lock);
    int was = timer->pending;
    if (was)
        erase_event_locked(timer);
    timer->pending = 0;
    return was;
}
int del_timer_sync(struct timer_list *timer)
{
    std::unique_lock<std::mutex> lk(S().lock);
    int was = timer->pending;
    if (was)
        erase_event_locked(timer);
    timer->pending = 0;
    // The callback may be running on the timer thread: wait for it, and
    // cancel what it re-armed meanwhile.
    block_locked(lk, [&] {
        if (timer->pending) {
            erase_event_locked(timer);
            timer->pending = 0;
        }
        return S().running_timer != timer;
    }, 0);
    return was;
}
int timer_pending(const struct timer_list *timer)
{
    std::lock_guard<std::mutex> g(S().lock);
    return timer->pending;
}

void hrtimer_init(struct hrtimer *timer, int which_clock, enum hrtimer_mode mode)
{
    INIT_LIST_HEAD(&timer->entry);
    timer->clockid = which_clock;
    timer->pending = 0;
    timer->function = nullptr;
    timer->expires = 0;
    timer->is_soft = (mode & HRTIMER_MODE_SOFT) ? 1 : 0;
}
void hrtimer_start(struct hrtimer *timer, ktime_t tim, enum hrtimer_mode mode)
{
    wake_batch b;
    std::lock_guard<std::mutex> g(S().lock);
    if (timer->pending)
        erase_event_locked(timer);
    u64 now = now_locked();
    timer->expires = (mode & HRTIMER_MODE_REL) ? (ktime_t)now + tim : tim;
    timer->pending = 1;
    insert_event_locked((u64)timer->expires < now ? now : (u64)timer->expires, {EV_HRTIMER, timer});
}
int hrtimer_try_to_cancel(struct hrtimer *timer)
{
    std::lock_guard<std::mutex> g(S().lock);
    if (S().running_timer == timer)
        return -1;
    int was = timer->pending;
    if (was)
        erase_event_locked(timer);
    timer->pending = 0;
    return was;
}
int hrtimer_cancel(struct hrtimer *timer)
{
    std::unique_lock<std::mutex> lk(S().lock);
    int was = 0;
    block_locked(lk, [&] {
        if (timer->pending) {
            erase_event_locked(timer);
            timer->pending = 0;
            was = 1;
        }
        return S().running_timer != timer;
    }, 0);
    return was;
}
u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval)
{
    if (interval <= 0)
        return 0;
    u64 n = 0;
    while (timer->expires <= now) {
        timer->expires += interval;
        n++;
    }
    return n;
}
u64 hrtimer_forward_now(struct hrtimer *timer, ktime_t interval) { return hrtimer_forward(timer, ktime_get(), interval); }
bool hrtimer_active(const struct hrtimer *timer)
{
    std::lock_guard<std::mutex> g(S().lock);
    return timer->pending || S().running_timer == timer;
}
ktime_t hrtimer_get_remaining(const struct hrtimer *timer) { return timer->expires - ktime_get(); }

// ---------------------------------------------------------------- timer thread
namespace {
// Runs a due event with the lock released: timers in softirq context,
// hrtimers in hard-interrupt context unless started in a _SOFT mode.
void fire(std::unique_lock<std::mutex> &lk, event ev)
{
    // A timer queued on a CPU runs there: its callback sees that CPU. The
    // flags are read before the lock goes, since add_timer_on may queue the
    // timer again meanwhile.
    int cpu = -1;
    if (ev.kind == EV_TIMER) {
        u32 flags = ((struct timer_list *)ev.obj)->flags;
        cpu = (flags & TIMER_PINNED) ? (int)(flags & TIMER_CPUMASK) : -1;
    }
    lk.unlock();
    if (ev.kind == EV_TIMER) {
        auto *t = (struct timer_list *)ev.obj;
        int was = cpu_override_set(cpu);
        this_ctx().softirq++;
        t->function(t);
        this_ctx().softirq--;
        cpu_override_set(was);
        lk.lock();
    } else {
        auto *t = (struct hrtimer *)ev.obj;
        bool hard = !t->is_soft;
        unsigned long flags = 0;
        if (hard) {
            this_ctx().hardirq++;
            flags = __sim_local_irq_save();
        } else {
            this_ctx().softirq++;
        }
        enum hrtimer_restart r = t->function(t);
        if (hard) {
            __sim_local_irq_restore(flags);
            this_ctx().hardirq--;
        } else {
            this_ctx().softirq--;
        }
        lk.lock();
        // Only a timer that asked to run again is still the caller's to
        // touch; one that returned HRTIMER_NORESTART may be freed already.
        if (r == HRTIMER_RESTART && !t->pending) {
            t->pending = 1;
            u64 now = now_locked();
            S().events.insert({(u64)t->expires < now ? now : (u64)t->expires, {EV_HRTIMER, t}});
        }
    }
    S().running_timer = nullptr;
    kick_locked();
}

// The first event due now, taken off the list and marked running.
bool take_due_locked(event *out)
{
    sched_state &s = S();
    auto it = s.events.begin();
    if (it == s.events.end() || it->first > now_locked())
        return false;
    *out = it->second;
    s.events.erase(it);
    if (out->kind == EV_TIMER)
        ((struct timer_list *)out->obj)->pending = 0;
    else
        ((struct hrtimer *)out->obj)->pending = 0;
    s.running_timer = out->obj;
    return true;
}

// Runs one scheduled tasklet in softirq context; false when none can run.
bool run_tasklet_locked(std::unique_lock<std::mutex> &lk)
{
    constexpr unsigned long TASKLET_STATE_SCHED = 1;
    sched_state &s = S();
    if (s.tasklets.empty())
        return false;
    struct tasklet_struct *t = s.tasklets.front();
    s.tasklets.pop_front();
    if (atomic_read(&t->count) != 0) {
        s.disabled_tasklets.push_back(t);  // runs once enabled again
        return true;
    }
    t->state &= ~TASKLET_STATE_SCHED;
    s.running_tasklet = t;
    lk.unlock();
    this_ctx().softirq++;
    if (t->use_callback)
        t->callback(t);
    else
        t->func(t->data);
    this_ctx().softirq--;
    lk.lock();
    s.running_tasklet = nullptr;
    kick_locked();
    return true;
}

void engine_main()
{
    std::unique_lock<std::mutex> lk(S().lock);
    sched_state &s = S();
    t_me.counted = true;  // counted by the thread that started it
    t_me.holder = true;
    for (;;) {
        event ev;
        if (take_due_locked(&ev)) {
            fire(lk, ev);
            continue;
        }
        if (run_tasklet_locked(lk))
            continue;
        if (s.engine_stop)
            break;
        // In real time the wait ends at the next event (looked at again on
        // every wake-up); in virtual time the clock comes to it.
        // A wake-up in real time may bring an earlier event: the deadline
        // is taken again.
        simk::wait_slot *me = t_me.my_slot_locked();
        unsigned long gen = me->wakes;
        bool real = s.mode == SIM_TIME_REAL;
        u64 deadline = real && !s.events.empty() ? s.events.begin()->first : 0;
        block_locked(lk, [&] {
            if (s.engine_stop || !s.tasklets.empty())
                return true;
            if (!s.events.empty() && s.events.begin()->first <= now_locked())
                return true;
            return real && (me->wakes != gen || (deadline && now_locked() >= deadline));
        }, deadline, false, kEngineTag);
    }
    t_me.counted = false;
    uncount_locked();
}

// Waits until every counted thread but the caller is blocked with nothing
// due: the effects of what fired have run their course.
void wait_quiet_locked(std::unique_lock<std::mutex> &lk, u64 target)
{
    sched_state &s = S();
    block_locked(lk, [&] {
        if (s.mode == SIM_TIME_VIRTUAL && s.vnow < target)
            return false;
        if (!others_quiet_locked())
            return false;
        if (!s.tasklets.empty())
            return false;
        return s.events.empty() || s.events.begin()->first > now_locked();
    }, target, true);
}
}  // namespace

void sim_time_advance_ns(u64 ns)
{
    std::unique_lock<std::mutex> lk(S().lock);
    if (S().mode != SIM_TIME_VIRTUAL) {
        lk.unlock();
        std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
        return;
    }
    u64 target = S().vnow + ns;
    wait_quiet_locked(lk, target);
}
void sim_time_advance_ms(u64 ms) { sim_time_advance_ns(ms * 1000000ULL); }

// ---------------------------------------------------------------- sleeping
namespace {
void sleep_ns(u64 ns)
{
    std::unique_lock<std::mutex> lk(S().lock);
    u64 deadline = now_locked() + ns;
    block_locked(lk, [&] { return now_locked() >= deadline; }, deadline, false, &kSleep);
}
}  // namespace
void msleep(unsigned int msecs)
{
    might_sleep();
    sleep_ns((u64)msecs * 1000000ULL);
}
// Ends early when the task is signalled: the milliseconds left.
unsigned long msleep_interruptible(unsigned int msecs)
{
    might_sleep();
    struct task_struct *t = current;
    std::unique_lock<std::mutex> lk(S().lock);
    u64 deadline = now_locked() + (u64)msecs * 1000000ULL;
    block_locked(lk, [&] { return now_locked() >= deadline || signal_pending(t); }, deadline, false, &kSleep);
    u64 now = now_locked();
    return now >= deadline ? 0 : (unsigned long)((deadline - now + 999999) / 1000000);
}
void ssleep(unsigned int seconds) { msleep(seconds * 1000); }
void usleep_range(unsigned long min, unsigned long max)
{
    (void)max;
    might_sleep();
    sleep_ns((u64)min * 1000ULL);
}
// Busy waits are allowed in atomic context; in virtual time the busy CPU
// moves the clock itself.
void udelay(unsigned long usecs)
{
    std::unique_lock<std::mutex> lk(S().lock);
    if (S().mode == SIM_TIME_VIRTUAL) {
        S().vnow += usecs * 1000ULL;
        publish_clock_locked();
        kick_all_locked();
    } else {
        lk.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(usecs));
    }
}
void ndelay(unsigned long nsecs) { udelay((nsecs + 999) / 1000); }
void mdelay(unsigned long msecs) { udelay(msecs * 1000); }
// Sleeps until the time-out or a wake_up_process of the task: the jiffies
// left.
long schedule_timeout(long timeout)
{
    might_sleep();
    struct task_struct *t = current;
    std::unique_lock<std::mutex> lk(S().lock);
    unsigned long woken = t->sim->wake_count;
    u64 start = now_locked();
    u64 deadline = timeout == MAX_SCHEDULE_TIMEOUT ? 0 : start + (u64)(timeout < 0 ? 0 : timeout) * TICK_NSEC;
    bool interruptible = t->state & TASK_INTERRUPTIBLE;
    block_locked(lk, [&] {
        return t->sim->wake_count != woken || (deadline && now_locked() >= deadline) ||
               (interruptible && signal_pending(t));
    }, deadline, false, t);
    t->state = TASK_RUNNING;
    if (!deadline)
        return MAX_SCHEDULE_TIMEOUT;
    u64 now = now_locked();
    return now >= deadline ? 0 : (long)((deadline - now + TICK_NSEC - 1) / TICK_NSEC);
}
long schedule_timeout_interruptible(long timeout)
{
    current->state = TASK_INTERRUPTIBLE;
    return schedule_timeout(timeout);
}
long schedule_timeout_uninterruptible(long timeout)
{
    current->state = TASK_UNINTERRUPTIBLE;
    return schedule_timeout(timeout);
}
void set_current_state_fn(long state) { current->state = state; }

int wake_up_process(struct task_struct *p)
{
    if (!p || !p->sim)
        return 0;
    wake_batch b;
    std::lock_guard<std::mutex> g(S().lock);
    bool was = p->sim->woken;
    p->sim->woken = true;
    p->sim->wake_count++;
    wake_obj_locked(p);
    return !was;
}

// ---------------------------------------------------------------- workqueues
struct workqueue_struct {
    char name[32];
    unsigned int flags;
    int max_active;
    std::deque<struct work_struct *> queue;
    // Items whose function is running, with their ticket. Kept here, not in
    // the item: a work function may free its own item.
    std::vector<std::pair<const struct work_struct *, unsigned long>> running;
    std::multiset<unsigned long> outstanding;  // tickets queued or running
    unsigned long next_ticket = 1;
    std::vector<std::thread *> workers;
    std::vector<struct task_struct *> tasks;
    int idle = 0;
    bool stop = false;
};

namespace {
bool is_running_locked(workqueue_struct *wq, const struct work_struct *w)
{
    for (auto &r : wq->running)
        if (r.first == w)
            return true;
    return false;
}
// The next item a worker may start: within max_active, and never an item
// already running (a work item does not run twice at once).
struct work_struct *pick_locked(workqueue_struct *wq)
{
    if ((int)wq->running.size() >= wq->max_active)
        return nullptr;
    for (auto it = wq->queue.begin(); it != wq->queue.end(); ++it) {
        if (is_running_locked(wq, *it)) {
            if (wq->max_active == 1)
                return nullptr;  // ordered: nothing overtakes
            continue;
        }
        struct work_struct *w = *it;
        wq->queue.erase(it);
        w->pending = 0;
        wq->running.push_back({w, w->ticket});
        return w;
    }
    return nullptr;
}

void worker_main(workqueue_struct *wq, struct task_struct *task)
{
    sim_set_current(task);
    std::unique_lock<std::mutex> lk(S().lock);
    t_me.counted = true;  // counted by the thread that started it
    t_me.holder = true;
    for (;;) {
        struct work_struct *w = nullptr;
        wq->idle++;
        block_locked(lk, [&] { return wq->stop || (w = pick_locked(wq)) != nullptr; }, 0, false, wq);
        wq->idle--;
        if (!w)
            break;
        unsigned long ticket = w->ticket;
        const struct work_struct *id = w;
        lk.unlock();
        w->func(w);  // may free w
        lk.lock();
        for (size_t i = 0; i < wq->running.size(); i++)
            if (wq->running[i].first == id && wq->running[i].second == ticket) {
                wq->running.erase(wq->running.begin() + (long)i);
                break;
            }
        auto it = wq->outstanding.find(ticket);
        if (it != wq->outstanding.end())
            wq->outstanding.erase(it);
        kick_locked();
    }
    t_me.counted = false;
    uncount_locked();
}

void spawn_worker_locked(workqueue_struct *wq)
{
    int cap = wq->max_active < kMaxWorkers ? wq->max_active : kMaxWorkers;
    if (wq->idle > 0 || (int)wq->workers.size() >= cap)
        return;
    sim_task_desc d;
    char comm[64];  // cut to TASK_COMM_LEN by the task
    snprintf(comm, sizeof(comm), "kworker/%s:%zu", wq->name, wq->workers.size());
    d.comm = comm;
    d.exe = "";
    struct task_struct *t = simk::kthread_task_create(d);
    wq->tasks.push_back(t);
    S().total++;
    wq->workers.push_back(new std::thread(worker_main, wq, t));
}

bool queue_locked(workqueue_struct *wq, struct work_struct *work)
{
    if (work->pending || S().canceling.count(work))
        return false;
    work->pending = 1;
    work->wq = wq;
    work->ticket = wq->next_ticket++;
    wq->outstanding.insert(work->ticket);
    wq->queue.push_back(work);
    spawn_worker_locked(wq);
    wake_obj_locked(wq, true);  // one idle worker of the queue
    return true;
}

bool unqueue_locked(struct work_struct *work)
{
    workqueue_struct *wq = work->wq;
    if (!wq || !work->pending)
        return false;
    for (auto it = wq->queue.begin(); it != wq->queue.end(); ++it)
        if (*it == work) {
            wq->queue.erase(it);
            work->pending = 0;
            auto t = wq->outstanding.find(work->ticket);
            if (t != wq->outstanding.end())
                wq->outstanding.erase(t);
            kick_locked();
            return true;
        }
    return false;
}

workqueue_struct *make_wq(const char *name, unsigned int flags, int max_active)
{
    auto *wq = new workqueue_struct();
    strscpy(wq->name, name, sizeof(wq->name));
    wq->flags = flags;
    wq->max_active = max_active > 0 ? max_active : 256;
    std::lock_guard<std::mutex> g(S().lock);
    S().wqs.push_back(wq);
    return wq;
}

// Stops and joins the queue's workers (the queue must be idle).
void stop_workers(workqueue_struct *wq)
{
    std::vector<std::thread *> workers;
    std::vector<struct task_struct *> tasks;
    {
        std::lock_guard<std::mutex> g(S().lock);
        wq->stop = true;
        kick_all_locked();
        workers.swap(wq->workers);
        tasks.swap(wq->tasks);
    }
    for (auto *t : workers) {
        t->join();
        delete t;
    }
    for (auto *t : tasks)
        sim_task_destroy(t);
    std::lock_guard<std::mutex> g(S().lock);
    wq->stop = false;
    wq->idle = 0;
}
}  // namespace

struct workqueue_struct *system_wq = make_wq("events", 0, 256);
struct workqueue_struct *system_highpri_wq = make_wq("events_highpri", WQ_HIGHPRI, 256);
struct workqueue_struct *system_long_wq = make_wq("events_long", 0, 256);
struct workqueue_struct *system_unbound_wq = make_wq("events_unbound", WQ_UNBOUND, 256);

struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...)
{
    if (simk::alloc_should_fail())
        return nullptr;
    char name[32];
    va_list ap;
    va_start(ap, max_active);
    vsnprintf(name, sizeof(name), fmt, ap);
    va_end(ap);
    if (max_active > WQ_MAX_ACTIVE)
        max_active = WQ_MAX_ACTIVE;
    return make_wq(name, flags, max_active);
}

// Returns once every item queued before the call has finished (items they
// queue afterwards are not waited for).
void flush_workqueue(struct workqueue_struct *wq)
{
    might_sleep();
    std::unique_lock<std::mutex> lk(S().lock);
    unsigned long upto = wq->next_ticket;
    block_locked(lk, [&] { return wq->outstanding.empty() || *wq->outstanding.begin() >= upto; }, 0);
}

void destroy_workqueue(struct workqueue_struct *wq)
{
    if (!wq)
        return;
    might_sleep();
    {
        // Drains: items re-queued by the queue's own items are run too.
        std::unique_lock<std::mutex> lk(S().lock);
        block_locked(lk, [&] { return wq->outstanding.empty(); }, 0);
    }
    stop_workers(wq);
    {
        std::lock_guard<std::mutex> g(S().lock);
        auto &v = S().wqs;
        for (size_t i = 0; i < v.size(); i++)
            if (v[i] == wq) {
                v.erase(v.begin() + (long)i);
                break;
            }
    }
    delete wq;
}

void __init_work(struct work_struct *work, work_func_t func)
{
    INIT_LIST_HEAD(&work->entry);
    work->func = func;
    work->pending = 0;
    work->running = 0;
    work->wq = nullptr;
    work->ticket = 0;
}
static void delayed_work_timer_fn(struct timer_list *t)
{
    struct delayed_work *dwork = from_timer(dwork, t, timer);
    std::lock_guard<std::mutex> g(S().lock);
    queue_locked(dwork->wq, &dwork->work);
}
void __init_delayed_work(struct delayed_work *dwork, work_func_t func)
{
    __init_work(&dwork->work, func);
    timer_setup(&dwork->timer, delayed_work_timer_fn, 0);
    dwork->wq = nullptr;
}

bool queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
    wake_batch b;
    std::lock_guard<std::mutex> g(S().lock);
    return queue_locked(wq, work);
}
bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work) { (void)cpu; return queue_work(wq, work); }

namespace {
void arm_delayed_locked(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
    dwork->wq = wq;
    if (!delay) {
        queue_locked(wq, &dwork->work);
        return;
    }
    struct timer_list *t = &dwork->timer;
    t->expires = jiffies + delay;
    t->pending = 1;
    insert_event_locked(tick_start_ns(t->expires), {EV_TIMER, t});
}
}  // namespace
bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
    wake_batch b;
    std::lock_guard<std::mutex> g(S().lock);
    if (dwork->work.pending || dwork->timer.pending || S().canceling.count(&dwork->work))
        return false;
    arm_delayed_locked(wq, dwork, delay);
    return true;
}
bool mod_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
    std::lock_guard<std::mutex> g(S().lock);
    if (S().canceling.count(&dwork->work))
        return false;
    bool was = false;
    if (dwork->timer.pending) {
        erase_event_locked(&dwork->timer);
        dwork->timer.pending = 0;
        was = true;
    }
    was = unqueue_locked(&dwork->work) || was;
    arm_delayed_locked(wq, dwork, delay);
    return was;
}

namespace {
// Cancels `work` (and the timer of its delayed form): while it is being
// cancelled nothing can queue it again, so a work that re-queues itself
// ends up neither pending nor running.
bool cancel_locked(std::unique_lock<std::mutex> &lk, struct work_struct *work, struct timer_list *timer)
{
    sched_state &s = S();
    auto mark = s.canceling.insert(work);
    bool was = false;
    block_locked(lk, [&] {
        if (timer && timer->pending) {
            erase_event_locked(timer);
            timer->pending = 0;
            was = true;
        }
        was = unqueue_locked(work) || was;
        if (timer && s.running_timer == timer)
            return false;
        return !work->wq || !is_running_locked(work->wq, work);
    }, 0);
    s.canceling.erase(mark);
    return was;
}
}  // namespace
bool cancel_work_sync(struct work_struct *work)
{
    might_sleep();
    std::unique_lock<std::mutex> lk(S().lock);
    return cancel_locked(lk, work, nullptr);
}
bool cancel_delayed_work(struct delayed_work *dwork)
{
    std::lock_guard<std::mutex> g(S().lock);
    bool was = false;
    if (dwork->timer.pending) {
        erase_event_locked(&dwork->timer);
        dwork->timer.pending = 0;
        was = true;
    }
    return unqueue_locked(&dwork->work) || was;
}
bool cancel_delayed_work_sync(struct delayed_work *dwork)
{
    might_sleep();
    std::unique_lock<std::mutex> lk(S().lock);
    return cancel_locked(lk, &dwork->work, &dwork->timer);
}
// Waits for the last queueing of `work` to finish; false when it was idle.
bool flush_work(struct work_struct *work)
{
    might_sleep();
    std::unique_lock<std::mutex> lk(S().lock);
    workqueue_struct *wq = work->wq;
    if (!wq)
        return false;
    unsigned long ticket = 0;
    if (work->pending)
        ticket = work->ticket;
    else
        for (auto &r : wq->running)
            if (r.first == work && r.second > ticket)
                ticket = r.second;
    if (!ticket)
        return false;
    block_locked(lk, [&] { return !wq->outstanding.count(ticket); }, 0);
    return true;
}
bool flush_delayed_work(struct delayed_work *dwork)
{
    {
        std::lock_guard<std::mutex> g(S().lock);
        if (dwork->timer.pending) {
            erase_event_locked(&dwork->timer);
            dwork->timer.pending = 0;
            queue_locked(dwork->wq, &dwork->work);
        }
    }
    return flush_work(&dwork->work);
}
void flush_scheduled_work(void) { flush_workqueue(system_wq); }
bool work_pending(const struct work_struct *work)
{
    std::lock_guard<std::mutex> g(S().lock);
    return work->pending;
}
bool delayed_work_pending(const struct delayed_work *dwork)
{
    std::lock_guard<std::mutex> g(S().lock);
    return dwork->work.pending || dwork->timer.pending;
}

// ---------------------------------------------------------------- tasklets
namespace {
constexpr unsigned long TASKLET_STATE_SCHED = 1;
}
void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data)
{
    memset(t, 0, sizeof(*t));
    t->func = func;
    t->data = data;
}
void tasklet_setup(struct tasklet_struct *t, void (*callback)(struct tasklet_struct *))
{
    memset(t, 0, sizeof(*t));
    t->use_callback = true;
    t->callback = callback;
}
void tasklet_schedule(struct tasklet_struct *t)
{
    wake_batch b;
    std::lock_guard<std::mutex> g(S().lock);
    if (t->state & TASKLET_STATE_SCHED)
        return;
    t->state |= TASKLET_STATE_SCHED;
    S().tasklets.push_back(t);
    ensure_engine_locked();
    wake_obj_locked(kEngineTag);
}
void tasklet_hi_schedule(struct tasklet_struct *t) { tasklet_schedule(t); }
void tasklet_kill(struct tasklet_struct *t)
{
    std::unique_lock<std::mutex> lk(S().lock);
    sched_state &s = S();
    for (auto it = s.tasklets.begin(); it != s.tasklets.end(); ++it)
        if (*it == t) {
            s.tasklets.erase(it);
            break;
        }
    for (size_t i = 0; i < s.disabled_tasklets.size(); i++)
        if (s.disabled_tasklets[i] == t) {
            s.disabled_tasklets.erase(s.disabled_tasklets.begin() + (long)i);
            break;
        }
    t->state &= ~TASKLET_STATE_SCHED;
    block_locked(lk, [&] { return s.running_tasklet != t; }, 0);
}
void tasklet_disable(struct tasklet_struct *t)
{
    atomic_inc(&t->count);
    std::unique_lock<std::mutex> lk(S().lock);
    block_locked(lk, [&] { return S().running_tasklet != t; }, 0);
}
void tasklet_enable(struct tasklet_struct *t)
{
    if (!atomic_dec_and_test(&t->count))
        return;
    std::lock_guard<std::mutex> g(S().lock);
    auto &d = S().disabled_tasklets;
    for (size_t i = 0; i < d.size(); i++)
        if (d[i] == t) {
            d.erase(d.begin() + (long)i);
            S().tasklets.push_back(t);
            wake_obj_locked(kEngineTag);
            break;
        }
}

// Waits until what is queued (work, tasklets, timers due now) has run.
void sim_run_pending(void)
{
    auto &c = this_ctx();
    if (c.hardirq > 0 || c.softirq > 0 || c.preempt > 0)
        return;
    std::unique_lock<std::mutex> lk(S().lock);
    S().settling++;
    wait_quiet_locked(lk, 0);
    S().settling--;
    // Sleepers whose deadline is the next event may move the clock again.
    maybe_advance_locked();
}

// ---------------------------------------------------------------- kthreads
namespace {
std::mutex g_kt_lock;
std::vector<struct task_struct *> g_kthreads;
thread_local struct task_struct *t_kthread = nullptr;

void kthread_main(struct task_struct *t)
{
    sim_task *st = t->sim;
    sim_set_current(t);
    t_kthread = t;
    {
        std::unique_lock<std::mutex> lk(S().lock);
        t_me.counted = true;  // counted by the thread that created it
        t_me.holder = true;
        block_locked(lk, [&] { return st->woken || st->should_stop; }, 0, false, t);
        if (st->should_stop && !st->woken) {
            st->exit_code = -EINTR;
            st->exited = true;
            kick_locked();
            return;  // the participant's destructor uncounts the thread
        }
    }
    int rc = st->threadfn(st->data);
    std::lock_guard<std::mutex> lk(S().lock);
    st->exit_code = rc;
    st->exited = true;
    kick_locked();
}
}  // namespace

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char namefmt[], ...)
{
    (void)node;
    might_sleep();
    if (simk::alloc_should_fail())
        return (struct task_struct *)ERR_PTR(-ENOMEM);
    char comm[TASK_COMM_LEN];
    va_list ap;
    va_start(ap, namefmt);
    vsnprintf(comm, sizeof(comm), namefmt, ap);
    va_end(ap);
    sim_task_desc d;
    d.comm = comm;
    d.exe = "";
    struct task_struct *t = simk::kthread_task_create(d);
    t->sim->threadfn = threadfn;
    t->sim->data = data;
    {
        std::lock_guard<std::mutex> g(S().lock);
        S().total++;
        t->sim->thread = new std::thread(kthread_main, t);
    }
    std::lock_guard<std::mutex> g(g_kt_lock);
    g_kthreads.push_back(t);
    return t;
}

static void kthread_reap(struct task_struct *k)
{
    auto *th = (std::thread *)k->sim->thread;
    if (th) {
        th->join();
        delete th;
        k->sim->thread = nullptr;
    }
    {
        std::lock_guard<std::mutex> g(g_kt_lock);
        for (size_t i = 0; i < g_kthreads.size(); i++)
            if (g_kthreads[i] == k) {
                g_kthreads.erase(g_kthreads.begin() + (long)i);
                break;
            }
    }
    sim_task_destroy(k);
}

int kthread_stop(struct task_struct *k)
{
    might_sleep();
    int rc;
    {
        std::unique_lock<std::mutex> lk(S().lock);
        k->sim->should_stop = true;
        k->sim->wake_count++;  // ends a schedule_timeout of the thread
        kick_all_locked();
        block_locked(lk, [&] { return k->sim->exited; }, 0);
        rc = k->sim->exit_code;
    }
    kthread_reap(k);
    return rc;
}
bool kthread_should_stop(void)
{
    struct task_struct *t = t_kthread;
    if (!t)
        return false;
    std::lock_guard<std::mutex> lk(S().lock);
    return t->sim->should_stop;
}
void __noreturn_do_exit(long code)
{
    (void)code;
    simk::report_bug("do_exit is not supported by the kernel layer; return from the thread function");
    abort();
}

// Joins kernel threads that ended on their own (their function returned
// without a kthread_stop).
static void reap_exited_kthreads()
{
    for (;;) {
        struct task_struct *done = nullptr;
        {
            std::lock_guard<std::mutex> g(g_kt_lock);
            std::lock_guard<std::mutex> s(S().lock);
            for (auto *k : g_kthreads)
                if (k->sim->exited) {
                    done = k;
                    break;
                }
        }
        if (!done)
            return;
        kthread_reap(done);
    }
}

void simk::work_reset()
{
    reap_exited_kthreads();
    std::lock_guard<std::mutex> g(S().lock);
    S().tasklets.clear();
    S().disabled_tasklets.clear();
}

// Back to a fresh clock in virtual time: the timer thread and every
// worker stop (they are started again on demand), queued items and armed
// timers are forgotten, and the calling thread holds the clock.
void simk::time_reset()
{
    g_real_shift_ns = 0;
    g_real_pinned = false;
    std::thread *engine = nullptr;
    std::vector<workqueue_struct *> wqs;
    {
        std::lock_guard<std::mutex> g(S().lock);
        sched_state &s = S();
        s.events.clear();
        s.tasklets.clear();
        s.disabled_tasklets.clear();
        s.engine_stop = true;
        engine = s.engine;
        s.engine = nullptr;
        kick_all_locked();
        wqs = s.wqs;
        for (auto *wq : wqs) {
            wq->queue.clear();
            wq->outstanding.clear();
        }
    }
    if (engine) {
        engine->join();
        delete engine;
    }
    for (auto *wq : wqs)
        stop_workers(wq);
    std::lock_guard<std::mutex> g(S().lock);
    sched_state &s = S();
    s.canceling.clear();
    s.mode = SIM_TIME_VIRTUAL;
    s.vnow = kVirtualStart;
    publish_clock_locked();
    participant &me = t_me;
    me.holder = true;
    if (!me.counted) {
        me.counted = true;
        s.total++;
    }
}

int sim_kthread_bound_cpu(const char *comm)
{
    std::lock_guard<std::mutex> g(g_kt_lock);
    for (struct task_struct *k : g_kthreads)
        if (k && k->sim && strncmp(k->comm, comm, TASK_COMM_LEN) == 0) {
            std::lock_guard<std::mutex> s(k->sim->lock);
            return k->sim->bound_cpu;
        }
    return -ENOENT;
}
