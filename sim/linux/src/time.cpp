// Clocks, timers, hrtimers, workqueues, tasklets, kernel threads, sleeps.
#include "internal.h"

#include <linux/delay.h>
#include <linux/hrtimer.h>
#include <linux/interrupt.h>
#include <linux/kthread.h>
#include <linux/slab.h>
#include <linux/timer.h>
#include <linux/workqueue.h>
#include <sim/kernel.h>

#include <ctime>
#include <deque>
#include <thread>

using simk::this_ctx;

unsigned long __sim_jiffies_value = 1000000000UL / TICK_NSEC;

namespace {
// Virtual time starts at one second of uptime.
constexpr u64 kVirtualStart = 1000000000ULL;

std::recursive_mutex g_tlock;  // guards the event list and the clock
std::condition_variable_any g_tcv;
sim_time_mode g_mode = SIM_TIME_VIRTUAL;
u64 g_vnow = kVirtualStart;
u64 g_real_base = 0;
bool g_engine_running = false;
bool g_engine_stop = false;
std::thread *g_engine = nullptr;

enum ev_kind { EV_TIMER, EV_HRTIMER };
struct event {
    ev_kind kind;
    void *obj;
};
std::multimap<u64, event> g_events;

u64 mono_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (u64)ts.tv_sec * 1000000000ULL + (u64)ts.tv_nsec;
}

void update_jiffies_locked()
{
    u64 n = g_mode == SIM_TIME_VIRTUAL ? g_vnow : mono_ns() - g_real_base + kVirtualStart;
    __atomic_store_n(&__sim_jiffies_value, (unsigned long)(n / TICK_NSEC), __ATOMIC_RELAXED);
}

void erase_event(void *obj)
{
    for (auto it = g_events.begin(); it != g_events.end(); ++it)
        if (it->second.obj == obj) {
            g_events.erase(it);
            return;
        }
}

void fire(event ev);
void run_tasklets();
bool run_one_work();
void engine_main();
void ensure_engine()
{
    if (g_mode == SIM_TIME_REAL && !g_engine_running) {
        g_engine_running = true;
        g_engine_stop = false;
        g_engine = new std::thread(engine_main);
    }
}
thread_local int t_work_depth = 0;
}  // namespace

u64 simk::now_ns()
{
    std::lock_guard<std::recursive_mutex> g(g_tlock);
    update_jiffies_locked();
    return g_mode == SIM_TIME_VIRTUAL ? g_vnow : mono_ns() - g_real_base + kVirtualStart;
}

void sim_time_set_mode(sim_time_mode mode)
{
    std::lock_guard<std::recursive_mutex> g(g_tlock);
    if (g_mode == mode)
        return;
    u64 now = g_mode == SIM_TIME_VIRTUAL ? g_vnow : mono_ns() - g_real_base + kVirtualStart;
    g_mode = mode;
    if (mode == SIM_TIME_REAL)
        g_real_base = mono_ns() - (now - kVirtualStart);
    else
        g_vnow = now;
    update_jiffies_locked();
    ensure_engine();
}
sim_time_mode sim_time_get_mode(void) { return g_mode; }

// ---------------------------------------------------------------- clocks
u64 get_jiffies_64(void) { simk::now_ns(); return jiffies; }
unsigned long msecs_to_jiffies(unsigned int m) { return ((unsigned long)m * HZ + 999) / 1000; }
unsigned long usecs_to_jiffies(unsigned int u) { return ((unsigned long)u * HZ + 999999) / 1000000; }
unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)(j * (1000 / HZ)); }
unsigned int jiffies_to_usecs(unsigned long j) { return (unsigned int)(j * (1000000 / HZ)); }
ktime_t ktime_get(void) { return (ktime_t)simk::now_ns(); }
ktime_t ktime_get_boottime(void) { return ktime_get(); }
u64 ktime_get_ns(void) { return simk::now_ns(); }
u64 ktime_get_boot_ns(void) { return simk::now_ns(); }
u64 local_clock(void) { return simk::now_ns(); }
ktime_t ktime_get_real(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (ktime_t)ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec;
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
    timer->running = 0;
    timer->expires = 0;
}
int mod_timer(struct timer_list *timer, unsigned long expires)
{
    std::lock_guard<std::recursive_mutex> g(g_tlock);
    update_jiffies_locked();
    int was = timer->pending;
    if (was)
        erase_event(timer);
    timer->expires = expires;
    timer->pending = 1;
    long delta = (long)(expires - jiffies);
    u64 now = g_mode == SIM_TIME_VIRTUAL ? g_vnow : mono_ns() - g_real_base + kVirtualStart;
    u64 due = delta <= 0 ? now : ((u64)expires) * (u64)TICK_NSEC;
    g_events.insert({due, {EV_TIMER, timer}});
    ensure_engine();
    g_tcv.notify_all();
    return was;
}
void add_timer(struct timer_list *timer) { mod_timer(timer, timer->expires); }
int del_timer(struct timer_list *timer)
{
    std::lock_guard<std::recursive_mutex> g(g_tlock);
    int was = timer->pending;
    if (was)
        erase_event(timer);
    timer->pending = 0;
    return was;
}
int del_timer_sync(struct timer_list *timer)
{
    int was = del_timer(timer);
    while (__atomic_load_n(&timer->running, __ATOMIC_SEQ_CST))
        sched_yield();
    return was;
}
int timer_pending(const struct timer_list *timer) { return timer->pending; }

void hrtimer_init(struct hrtimer *timer, int which_clock, enum hrtimer_mode mode)
{
    (void)mode;
    INIT_LIST_HEAD(&timer->entry);
    timer->clockid = which_clock;
    timer->pending = 0;
    timer->running = 0;
    timer->function = nullptr;
    timer->expires = 0;
}
void hrtimer_start(struct hrtimer *timer, ktime_t tim, enum hrtimer_mode mode)
{
    std::lock_guard<std::recursive_mutex> g(g_tlock);
    if (timer->pending)
        erase_event(timer);
    u64 now = g_mode == SIM_TIME_VIRTUAL ? g_vnow : mono_ns() - g_real_base + kVirtualStart;
    timer->expires = (mode & HRTIMER_MODE_REL) ? (ktime_t)now + tim : tim;
    timer->pending = 1;
    g_events.insert({(u64)timer->expires < now ? now : (u64)timer->expires, {EV_HRTIMER, timer}});
    ensure_engine();
    g_tcv.notify_all();
}
int hrtimer_try_to_cancel(struct hrtimer *timer)
{
    std::lock_guard<std::recursive_mutex> g(g_tlock);
    if (timer->running)
        return -1;
    int was = timer->pending;
    if (was)
        erase_event(timer);
    timer->pending = 0;
    return was;
}
int hrtimer_cancel(struct hrtimer *timer)
{
    for (;;) {
        int r = hrtimer_try_to_cancel(timer);
        if (r >= 0)
            return r;
        sched_yield();
    }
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
bool hrtimer_active(const struct hrtimer *timer) { return timer->pending || timer->running; }
ktime_t hrtimer_get_remaining(const struct hrtimer *timer) { return timer->expires - ktime_get(); }

namespace {
void fire(event ev)
{
    this_ctx().softirq++;
    if (ev.kind == EV_TIMER) {
        auto *t = (struct timer_list *)ev.obj;
        t->function(t);
        __atomic_store_n(&t->running, 0, __ATOMIC_SEQ_CST);
    } else {
        auto *t = (struct hrtimer *)ev.obj;
        enum hrtimer_restart r = t->function(t);
        std::lock_guard<std::recursive_mutex> g(g_tlock);
        if (r == HRTIMER_RESTART && !t->pending) {
            t->pending = 1;
            g_events.insert({(u64)t->expires, {EV_HRTIMER, t}});
        }
        t->running = 0;
    }
    this_ctx().softirq--;
}

// Takes the first event due at or before `limit`, marking it running.
bool take_due(u64 limit, event *out, u64 *due)
{
    std::lock_guard<std::recursive_mutex> g(g_tlock);
    auto it = g_events.begin();
    if (it == g_events.end() || it->first > limit)
        return false;
    *out = it->second;
    *due = it->first;
    g_events.erase(it);
    if (out->kind == EV_TIMER) {
        auto *t = (struct timer_list *)out->obj;
        t->pending = 0;
        t->running = 1;
    } else {
        auto *t = (struct hrtimer *)out->obj;
        t->pending = 0;
        t->running = 1;
    }
    return true;
}

void engine_main()
{
    std::unique_lock<std::recursive_mutex> lk(g_tlock);
    while (!g_engine_stop) {
        update_jiffies_locked();
        u64 now = mono_ns() - g_real_base + kVirtualStart;
        lk.unlock();
        event ev;
        u64 due;
        while (take_due(now, &ev, &due))
            fire(ev);
        run_tasklets();
        lk.lock();
        u64 wait_ns = 4000000;
        if (!g_events.empty() && g_events.begin()->first > now && g_events.begin()->first - now < wait_ns)
            wait_ns = g_events.begin()->first - now;
        g_tcv.wait_for(lk, std::chrono::nanoseconds(wait_ns));
    }
}
}  // namespace

void sim_time_advance_ns(u64 ns)
{
    if (g_mode != SIM_TIME_VIRTUAL) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
        return;
    }
    u64 target;
    {
        std::lock_guard<std::recursive_mutex> g(g_tlock);
        target = g_vnow + ns;
    }
    for (;;) {
        event ev;
        u64 due;
        if (!take_due(target, &ev, &due))
            break;
        {
            std::lock_guard<std::recursive_mutex> g(g_tlock);
            if (due > g_vnow)
                g_vnow = due;
            update_jiffies_locked();
        }
        fire(ev);
        sim_run_pending();
    }
    {
        std::lock_guard<std::recursive_mutex> g(g_tlock);
        if (target > g_vnow)
            g_vnow = target;
        update_jiffies_locked();
    }
    sim_run_pending();
}
void sim_time_advance_ms(u64 ms) { sim_time_advance_ns(ms * 1000000ULL); }

// ---------------------------------------------------------------- sleeping
void msleep(unsigned int msecs)
{
    might_sleep();
    if (g_mode == SIM_TIME_VIRTUAL)
        sim_time_advance_ms(msecs);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(msecs));
}
unsigned long msleep_interruptible(unsigned int msecs) { msleep(msecs); return 0; }
void ssleep(unsigned int seconds) { msleep(seconds * 1000); }
void usleep_range(unsigned long min, unsigned long max)
{
    (void)max;
    might_sleep();
    if (g_mode == SIM_TIME_VIRTUAL)
        sim_time_advance_ns(min * 1000ULL);
    else
        std::this_thread::sleep_for(std::chrono::microseconds(min));
}
// Busy waits are allowed in atomic context.
void udelay(unsigned long usecs)
{
    if (g_mode == SIM_TIME_VIRTUAL) {
        std::lock_guard<std::recursive_mutex> g(g_tlock);
        g_vnow += usecs * 1000ULL;
        update_jiffies_locked();
    } else {
        std::this_thread::sleep_for(std::chrono::microseconds(usecs));
    }
}
void ndelay(unsigned long nsecs) { udelay((nsecs + 999) / 1000); }
void mdelay(unsigned long msecs) { udelay(msecs * 1000); }
long schedule_timeout(long timeout)
{
    might_sleep();
    if (timeout == LONG_MAX)
        timeout = HZ;
    msleep(jiffies_to_msecs((unsigned long)timeout));
    return 0;
}
long schedule_timeout_interruptible(long timeout) { return schedule_timeout(timeout); }
long schedule_timeout_uninterruptible(long timeout) { return schedule_timeout(timeout); }
void set_current_state_fn(long state) { current->state = state; }

// ---------------------------------------------------------------- workqueues
struct workqueue_struct {
    char name[32];
    unsigned int flags;
    std::mutex lock;
    std::condition_variable cv;
    std::deque<struct work_struct *> queue;
    std::thread *worker = nullptr;
    bool stop = false;
    struct task_struct *task = nullptr;
    // Items whose function is running. Kept here, not in the item: a work
    // function may free its own item.
    std::multiset<const struct work_struct *> busy;
};

namespace {
std::mutex g_wqs_lock;
std::vector<workqueue_struct *> g_wqs;

workqueue_struct *make_wq(const char *name, unsigned int flags);
void worker_main(workqueue_struct *wq);

void start_worker(workqueue_struct *wq)
{
    if (g_mode == SIM_TIME_REAL && !wq->worker)
        wq->worker = new std::thread(worker_main, wq);
}

void run_work_item(workqueue_struct *wq, struct work_struct *w)
{
    struct task_struct *prev = current;
    sim_set_current(wq->task);
    t_work_depth++;
    const struct work_struct *id = w;
    w->func(w);  // may free w
    t_work_depth--;
    sim_set_current(prev == wq->task ? nullptr : prev);
    {
        std::lock_guard<std::mutex> g(wq->lock);
        auto it = wq->busy.find(id);
        if (it != wq->busy.end())
            wq->busy.erase(it);
    }
    wq->cv.notify_all();
}

// Takes the next item of wq (marking it running) or null.
struct work_struct *take_work(workqueue_struct *wq)
{
    std::lock_guard<std::mutex> g(wq->lock);
    if (wq->queue.empty())
        return nullptr;
    struct work_struct *w = wq->queue.front();
    wq->queue.pop_front();
    w->pending = 0;
    wq->busy.insert(w);
    return w;
}

void worker_main(workqueue_struct *wq)
{
    sim_set_current(wq->task);
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(wq->lock);
            wq->cv.wait(lk, [&] { return wq->stop || !wq->queue.empty(); });
            if (wq->queue.empty() && wq->stop)
                return;
        }
        struct work_struct *w = take_work(wq);
        if (w)
            run_work_item(wq, w);
    }
}

bool run_one_work()
{
    std::vector<workqueue_struct *> wqs;
    {
        std::lock_guard<std::mutex> g(g_wqs_lock);
        wqs = g_wqs;
    }
    for (auto *wq : wqs) {
        if (wq->worker)
            continue;
        struct work_struct *w = take_work(wq);
        if (w) {
            run_work_item(wq, w);
            return true;
        }
    }
    return false;
}

workqueue_struct *make_wq(const char *name, unsigned int flags)
{
    auto *wq = new workqueue_struct();
    strscpy(wq->name, name, sizeof(wq->name));
    wq->flags = flags;
    sim_task_desc d;
    char comm[TASK_COMM_LEN];
    snprintf(comm, sizeof(comm), "kworker/%s", name);
    d.comm = comm;
    d.exe = "";
    wq->task = sim_task_create(d);
    wq->task->flags |= PF_KTHREAD;
    wq->task->sim->kthread = true;
    std::lock_guard<std::mutex> g(g_wqs_lock);
    g_wqs.push_back(wq);
    return wq;
}
}  // namespace

struct workqueue_struct *system_wq = make_wq("events", 0);
struct workqueue_struct *system_highpri_wq = make_wq("events_highpri", WQ_HIGHPRI);
struct workqueue_struct *system_long_wq = make_wq("events_long", 0);
struct workqueue_struct *system_unbound_wq = make_wq("events_unbound", WQ_UNBOUND);

struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...)
{
    (void)max_active;
    if (simk::alloc_should_fail())
        return nullptr;
    char name[32];
    va_list ap;
    va_start(ap, max_active);
    vsnprintf(name, sizeof(name), fmt, ap);
    va_end(ap);
    workqueue_struct *wq = make_wq(name, flags);
    {
        std::lock_guard<std::recursive_mutex> g(g_tlock);
        start_worker(wq);
    }
    return wq;
}

void flush_workqueue(struct workqueue_struct *wq)
{
    might_sleep();
    if (!wq->worker) {
        for (;;) {
            struct work_struct *w = take_work(wq);
            if (!w)
                break;
            run_work_item(wq, w);
        }
    }
    std::unique_lock<std::mutex> lk(wq->lock);
    wq->cv.wait(lk, [&] {
        if (!wq->queue.empty())
            return false;
        return true;
    });
}

void destroy_workqueue(struct workqueue_struct *wq)
{
    if (!wq)
        return;
    flush_workqueue(wq);
    {
        std::lock_guard<std::mutex> g(wq->lock);
        wq->stop = true;
    }
    wq->cv.notify_all();
    if (wq->worker) {
        wq->worker->join();
        delete wq->worker;
    }
    {
        std::lock_guard<std::mutex> g(g_wqs_lock);
        for (size_t i = 0; i < g_wqs.size(); i++)
            if (g_wqs[i] == wq) {
                g_wqs.erase(g_wqs.begin() + (long)i);
                break;
            }
    }
    sim_task_destroy(wq->task);
    delete wq;
}

void __init_work(struct work_struct *work, work_func_t func)
{
    INIT_LIST_HEAD(&work->entry);
    work->func = func;
    work->pending = 0;
    work->running = 0;
    work->wq = nullptr;
}
static void delayed_work_timer_fn(struct timer_list *t)
{
    struct delayed_work *dwork = from_timer(dwork, t, timer);
    queue_work(dwork->wq, &dwork->work);
}
void __init_delayed_work(struct delayed_work *dwork, work_func_t func)
{
    __init_work(&dwork->work, func);
    timer_setup(&dwork->timer, delayed_work_timer_fn, 0);
    dwork->wq = nullptr;
}

bool queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
    {
        std::lock_guard<std::recursive_mutex> g(g_tlock);
        start_worker(wq);
    }
    {
        std::lock_guard<std::mutex> g(wq->lock);
        if (work->pending)
            return false;
        work->pending = 1;
        work->wq = wq;
        wq->queue.push_back(work);
    }
    wq->cv.notify_all();
    return true;
}
bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work) { (void)cpu; return queue_work(wq, work); }
bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
    if (dwork->work.pending || timer_pending(&dwork->timer))
        return false;
    dwork->wq = wq;
    if (!delay)
        return queue_work(wq, &dwork->work);
    mod_timer(&dwork->timer, jiffies + delay);
    return true;
}
static bool unqueue(struct work_struct *work)
{
    workqueue_struct *wq = work->wq;
    if (!wq)
        return false;
    std::lock_guard<std::mutex> g(wq->lock);
    for (auto it = wq->queue.begin(); it != wq->queue.end(); ++it)
        if (*it == work) {
            wq->queue.erase(it);
            work->pending = 0;
            return true;
        }
    return false;
}
static void wait_not_running(struct work_struct *work)
{
    workqueue_struct *wq = work->wq;
    if (!wq)
        return;
    std::unique_lock<std::mutex> lk(wq->lock);
    wq->cv.wait(lk, [&] { return !wq->busy.count(work); });
}
bool mod_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
    bool was = del_timer(&dwork->timer) || unqueue(&dwork->work);
    dwork->wq = wq;
    if (!delay)
        queue_work(wq, &dwork->work);
    else
        mod_timer(&dwork->timer, jiffies + delay);
    return was;
}
bool cancel_work_sync(struct work_struct *work)
{
    might_sleep();
    bool was = unqueue(work);
    wait_not_running(work);
    return was;
}
bool cancel_delayed_work(struct delayed_work *dwork)
{
    bool a = del_timer(&dwork->timer) != 0;
    bool b = unqueue(&dwork->work);
    return a || b;
}
bool cancel_delayed_work_sync(struct delayed_work *dwork)
{
    might_sleep();
    bool a = del_timer_sync(&dwork->timer) != 0;
    bool b = cancel_work_sync(&dwork->work);
    return a || b;
}
bool flush_work(struct work_struct *work)
{
    might_sleep();
    workqueue_struct *wq = work->wq;
    if (!wq)
        return false;
    bool had;
    {
        std::lock_guard<std::mutex> g(wq->lock);
        had = work->pending || wq->busy.count(work);
    }
    if (!wq->worker && unqueue(work)) {
        {
            std::lock_guard<std::mutex> g(wq->lock);
            wq->busy.insert(work);
        }
        run_work_item(wq, work);
    }
    std::unique_lock<std::mutex> lk(wq->lock);
    wq->cv.wait(lk, [&] { return !work->pending && !wq->busy.count(work); });
    return had;
}
bool flush_delayed_work(struct delayed_work *dwork)
{
    if (del_timer_sync(&dwork->timer))
        queue_work(dwork->wq, &dwork->work);
    return flush_work(&dwork->work);
}
void flush_scheduled_work(void) { flush_workqueue(system_wq); }
bool work_pending(const struct work_struct *work) { return work->pending; }
bool delayed_work_pending(const struct delayed_work *dwork) { return dwork->work.pending || dwork->timer.pending; }

// ---------------------------------------------------------------- tasklets
namespace {
std::mutex g_tasklet_lock;
std::deque<struct tasklet_struct *> g_tasklets;
constexpr unsigned long TASKLET_STATE_SCHED = 1;
void run_tasklets()
{
    for (;;) {
        struct tasklet_struct *t;
        {
            std::lock_guard<std::mutex> g(g_tasklet_lock);
            if (g_tasklets.empty())
                return;
            t = g_tasklets.front();
            g_tasklets.pop_front();
            t->state &= ~TASKLET_STATE_SCHED;
        }
        if (atomic_read(&t->count) != 0) {
            std::lock_guard<std::mutex> g(g_tasklet_lock);
            t->state |= TASKLET_STATE_SCHED;
            g_tasklets.push_back(t);
            return;
        }
        this_ctx().softirq++;
        if (t->use_callback)
            t->callback(t);
        else
            t->func(t->data);
        this_ctx().softirq--;
    }
}
}  // namespace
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
    {
        std::lock_guard<std::mutex> g(g_tasklet_lock);
        if (t->state & TASKLET_STATE_SCHED)
            return;
        t->state |= TASKLET_STATE_SCHED;
        g_tasklets.push_back(t);
    }
    std::lock_guard<std::recursive_mutex> g(g_tlock);
    ensure_engine();
    g_tcv.notify_all();
}
void tasklet_hi_schedule(struct tasklet_struct *t) { tasklet_schedule(t); }
void tasklet_kill(struct tasklet_struct *t)
{
    std::lock_guard<std::mutex> g(g_tasklet_lock);
    for (auto it = g_tasklets.begin(); it != g_tasklets.end(); ++it)
        if (*it == t) {
            g_tasklets.erase(it);
            break;
        }
    t->state &= ~TASKLET_STATE_SCHED;
}
void tasklet_disable(struct tasklet_struct *t) { atomic_inc(&t->count); }
void tasklet_enable(struct tasklet_struct *t) { atomic_dec(&t->count); }

void sim_run_pending(void)
{
    if (t_work_depth > 0 || this_ctx().softirq > 0 || this_ctx().hardirq > 0)
        return;
    for (;;) {
        if (g_mode == SIM_TIME_VIRTUAL)
            run_tasklets();
        if (!run_one_work())
            break;
    }
}

// ---------------------------------------------------------------- kthreads
namespace {
std::mutex g_kt_lock;
std::vector<struct task_struct *> g_kthreads;
thread_local struct task_struct *t_kthread = nullptr;

void kthread_main(struct task_struct *t)
{
    sim_task *s = t->sim;
    sim_set_current(t);
    t_kthread = t;
    {
        std::unique_lock<std::mutex> lk(s->lock);
        s->cv.wait(lk, [&] { return s->woken || s->should_stop; });
        if (s->should_stop && !s->woken) {
            s->exit_code = -EINTR;
            s->exited = true;
            s->cv.notify_all();
            return;
        }
    }
    int rc = s->threadfn(s->data);
    std::lock_guard<std::mutex> lk(s->lock);
    s->exit_code = rc;
    s->exited = true;
    s->cv.notify_all();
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
    struct task_struct *t = sim_task_create(d);
    t->flags |= PF_KTHREAD;
    t->sim->kthread = true;
    t->sim->threadfn = threadfn;
    t->sim->data = data;
    t->sim->thread = new std::thread(kthread_main, t);
    std::lock_guard<std::mutex> g(g_kt_lock);
    g_kthreads.push_back(t);
    return t;
}

int wake_up_process(struct task_struct *p)
{
    if (!p || !p->sim)
        return 0;
    std::lock_guard<std::mutex> lk(p->sim->lock);
    bool was = p->sim->woken;
    p->sim->woken = true;
    p->sim->cv.notify_all();
    return !was;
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
    {
        std::lock_guard<std::mutex> lk(k->sim->lock);
        k->sim->should_stop = true;
        k->sim->cv.notify_all();
    }
    {
        std::unique_lock<std::mutex> lk(k->sim->lock);
        k->sim->cv.wait(lk, [&] { return k->sim->exited; });
    }
    int rc = k->sim->exit_code;
    kthread_reap(k);
    return rc;
}
bool kthread_should_stop(void)
{
    struct task_struct *t = t_kthread;
    if (!t)
        return false;
    std::lock_guard<std::mutex> lk(t->sim->lock);
    return t->sim->should_stop;
}
void kthread_bind(struct task_struct *k, unsigned int cpu) { (void)k; (void)cpu; }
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
            for (auto *k : g_kthreads) {
                std::lock_guard<std::mutex> lk(k->sim->lock);
                if (k->sim->exited) {
                    done = k;
                    break;
                }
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
    std::lock_guard<std::mutex> g(g_tasklet_lock);
    g_tasklets.clear();
}

void simk::time_reset()
{
    std::thread *engine = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(g_tlock);
        g_events.clear();
        if (g_engine_running) {
            g_engine_stop = true;
            engine = g_engine;
            g_engine = nullptr;
            g_engine_running = false;
        }
        g_tcv.notify_all();
    }
    if (engine) {
        engine->join();
        delete engine;
    }
    std::vector<workqueue_struct *> wqs;
    {
        std::lock_guard<std::mutex> g(g_wqs_lock);
        wqs = g_wqs;
    }
    for (auto *wq : wqs) {
        if (!wq->worker)
            continue;
        {
            std::lock_guard<std::mutex> g(wq->lock);
            wq->stop = true;
        }
        wq->cv.notify_all();
        wq->worker->join();
        delete wq->worker;
        wq->worker = nullptr;
        wq->stop = false;
    }
    std::lock_guard<std::recursive_mutex> g(g_tlock);
    g_mode = SIM_TIME_VIRTUAL;
    g_vnow = kVirtualStart;
    update_jiffies_locked();
}
