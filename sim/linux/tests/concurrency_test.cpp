// The kernel's concurrency semantics that modules rely on: workqueue
// flushes and cancels, worker pools, where work and timers run, how the
// virtual clock moves, interrupt teardown and RCU grace periods.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel_fixture.h"
#include "sim_wait.h"

#include <sim/sched_probe.h>

#include <linux/completion.h>
#include <linux/delay.h>
#include <linux/hrtimer.h>
#include <linux/interrupt.h>
#include <linux/kthread.h>
#include <linux/mutex.h>
#include <linux/notifier.h>
#include <linux/wait.h>
#include <linux/rculist.h>
#include <linux/semaphore.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/timer.h>
#include <linux/workqueue.h>

namespace {

using simtest::g_bugs;

class ConcurrencyTest : public simtest::KernelTest {};

// Sleeps in steps on the layer's clock (which moves meanwhile) until
// cond() holds or the real-time deadline passes.
template <class C> bool wait_until_true(C cond)
{
    for (simtest::deadline d; d.running() && !cond();)
        msleep(1);
    return cond();
}

// ---- workqueues -------------------------------------------------------------
struct gated_work {
    struct work_struct work;
    struct completion started, go;
    std::atomic<bool> done{false};
};
void gated_fn(struct work_struct *w)
{
    auto *g = container_of(w, gated_work, work);
    complete(&g->started);
    wait_for_completion(&g->go);
    g->done = true;
}

TEST_F(ConcurrencyTest, FlushesWaitForTheRunningItem)
{
    for (bool whole_queue : {true, false}) {
        struct workqueue_struct *wq = alloc_workqueue("flush", 0, 1);
        ASSERT_NE(nullptr, wq);
        gated_work g;
        INIT_WORK(&g.work, gated_fn);
        init_completion(&g.started);
        init_completion(&g.go);
        ASSERT_TRUE(queue_work(wq, &g.work));
        wait_for_completion(&g.started);  // the item is running, the queue is empty
        std::atomic<bool> done_at_flush{false};
        std::thread flusher([&] {
            if (whole_queue)
                flush_workqueue(wq);
            else
                flush_work(&g.work);
            done_at_flush = g.done.load();
        });
        msleep(5);  // the flusher is blocked (or returned, wrongly) by now
        complete(&g.go);
        flusher.join();
        EXPECT_TRUE(done_at_flush.load()) << (whole_queue ? "flush_workqueue" : "flush_work");
        destroy_workqueue(wq);
    }
}

// A work that queues itself again, directly or through its timer.
struct rearming {
    struct delayed_work dwork;
    struct workqueue_struct *wq;
    unsigned long delay;
    std::atomic<int> runs{0};
};
void rearm_fn(struct work_struct *w)
{
    auto *r = container_of(to_delayed_work(w), rearming, dwork);
    r->runs++;
    if (r->delay)
        queue_delayed_work(r->wq, &r->dwork, r->delay);
    else
        queue_work(r->wq, &r->dwork.work);
}

TEST_F(ConcurrencyTest, CancelSyncLeavesASelfRearmingWorkIdle)
{
    struct cancel_case {
        const char *name;
        unsigned long delay;  // 0: re-queues the work itself
        bool delayed_cancel;
    } cases[] = {
        {"re-queues its work, cancel_work_sync", 0, false},
        {"re-queues its work, cancel_delayed_work_sync", 0, true},
        {"re-arms its timer, cancel_delayed_work_sync", 1, true},
    };
    for (const auto &c : cases) {
        rearming r;
        r.wq = alloc_workqueue("rearm", 0, 4);
        ASSERT_NE(nullptr, r.wq);
        r.delay = c.delay;
        INIT_DELAYED_WORK(&r.dwork, rearm_fn);
        ASSERT_TRUE(queue_delayed_work(r.wq, &r.dwork, c.delay));
        // A work re-queueing itself at once keeps its worker busy, which
        // holds the clock: spin (counted as blocked) instead of sleeping.
        for (long i = 0; i < 10000000 && r.runs.load() < 3; i++)
            cpu_relax();
        ASSERT_GE(r.runs.load(), 3) << c.name;
        if (c.delayed_cancel)
            cancel_delayed_work_sync(&r.dwork);
        else
            cancel_work_sync(&r.dwork.work);
        EXPECT_FALSE(delayed_work_pending(&r.dwork)) << c.name;
        int after = r.runs.load();
        msleep(20);
        flush_workqueue(r.wq);
        EXPECT_EQ(after, r.runs.load()) << c.name;
        destroy_workqueue(r.wq);
    }
}

// Items that wait for a partner to run beside them, recording how many ran
// at once.
struct pool_probe {
    std::atomic<int> running{0}, most{0};
    int want = 2;
    // How long (real time) an item stays inside waiting for a second one.
    // Where only one may run, no second one comes: the item waits a short
    // while, long enough for a wrongly started second item to be seen, and
    // not a whole deadline per item.
    std::chrono::milliseconds patience = simtest::kWaitLimit;
};
pool_probe *g_probe;
void pool_fn(struct work_struct *)
{
    int now = ++g_probe->running;
    int m = g_probe->most.load();
    while (now > m && !g_probe->most.compare_exchange_weak(m, now)) {
    }
    for (simtest::deadline d(g_probe->patience); d.running() && g_probe->most.load() < g_probe->want;)
        msleep(1);
    g_probe->running--;
}

TEST_F(ConcurrencyTest, QueuesRunUpToMaxActiveItemsAtOnce)
{
    struct pool_case {
        const char *name;
        int max_active;  // 0: the system queue
        int expect_most;
        // The system queue has no limit to reach: it must run items side
        // by side, and may start the third and fourth before the first two
        // have seen each other and left.
        bool at_least;
    } cases[] = {
        {"max_active 2", 2, 2, false},
        {"max_active 1", 1, 1, false},
        {"the system queue", 0, 2, true},
    };
    for (const auto &c : cases) {
        pool_probe probe;
        if (c.expect_most < probe.want)
            probe.patience = std::chrono::milliseconds(200);
        g_probe = &probe;
        struct workqueue_struct *wq = c.max_active ? alloc_workqueue("pool", 0, c.max_active) : system_wq;
        ASSERT_NE(nullptr, wq);
        struct work_struct w[4];
        for (auto &x : w) {
            INIT_WORK(&x, pool_fn);
            queue_work(wq, &x);
        }
        flush_workqueue(wq);
        if (c.at_least)
            EXPECT_LE(c.expect_most, probe.most.load()) << c.name;
        else
            EXPECT_EQ(c.expect_most, probe.most.load()) << c.name;
        if (c.max_active)
            destroy_workqueue(wq);
    }
}

std::vector<int> g_order;
spinlock_t g_order_lock;
struct ordered_item {
    struct work_struct work;
    int index;
};
void ordered_fn(struct work_struct *w)
{
    auto *o = container_of(w, ordered_item, work);
    msleep((unsigned)(8 - o->index));  // later items would finish first if they overlapped
    spin_lock(&g_order_lock);
    g_order.push_back(o->index);
    spin_unlock(&g_order_lock);
}

TEST_F(ConcurrencyTest, OrderedQueuesRunItemsOneAtATimeInOrder)
{
    spin_lock_init(&g_order_lock);
    g_order.clear();
    struct workqueue_struct *wq = alloc_ordered_workqueue("ordered", 0);
    ASSERT_NE(nullptr, wq);
    ordered_item items[8];
    for (int i = 0; i < 8; i++) {
        items[i].index = i;
        INIT_WORK(&items[i].work, ordered_fn);
        queue_work(wq, &items[i].work);
    }
    destroy_workqueue(wq);  // drains
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}), g_order);
}

// ---- where deferred work runs, and the virtual clock -------------------------
std::atomic<std::thread::id> g_ran_on;
std::atomic<int> g_ctx_irq{-1}, g_ctx_softirq{-1};
void where_work(struct work_struct *) { g_ran_on = std::this_thread::get_id(); }
void where_timer(struct timer_list *) { g_ran_on = std::this_thread::get_id(); }
void where_tasklet(unsigned long) { g_ran_on = std::this_thread::get_id(); }

class DeferredTest : public ConcurrencyTest, public ::testing::WithParamInterface<sim_time_mode> {};

TEST_P(DeferredTest, WorkTimersAndTaskletsRunOnTheLayersThreads)
{
    sim_time_set_mode(GetParam());
    struct work_struct w;
    INIT_WORK(&w, where_work);
    struct timer_list t;
    timer_setup(&t, where_timer, 0);
    struct tasklet_struct tl;
    tasklet_init(&tl, where_tasklet, 0);
    const std::thread::id me = std::this_thread::get_id();
    struct {
        const char *name;
        std::function<void()> arm;
    } cases[] = {
        {"work", [&] { schedule_work(&w); }},
        {"timer", [&] { mod_timer(&t, jiffies + 1); }},
        {"tasklet", [&] { tasklet_schedule(&tl); }},
    };
    for (auto &c : cases) {
        g_ran_on = me;
        c.arm();
        ASSERT_TRUE(wait_until_true([&] { return g_ran_on.load() != me; })) << c.name;
    }
    del_timer_sync(&t);
    tasklet_kill(&tl);
    flush_work(&w);
}
INSTANTIATE_TEST_SUITE_P(BothTimeModes, DeferredTest, ::testing::Values(SIM_TIME_VIRTUAL, SIM_TIME_REAL),
                         [](const auto &info) { return info.param == SIM_TIME_VIRTUAL ? "Virtual" : "Real"; });

// Kernel threads are counted from their creation, so the clock cannot move
// before they are all asleep.
struct sleeper {
    unsigned int ms;
    struct completion done;
};
int sleeper_fn(void *data)
{
    auto *s = static_cast<sleeper *>(data);
    msleep(s->ms);
    complete(&s->done);
    return 0;
}
struct rounds_thread {
    std::atomic<int> rounds{0};
};
int rounds_fn(void *data)
{
    auto *r = static_cast<rounds_thread *>(data);
    while (!kthread_should_stop()) {
        msleep(10);
        r->rounds++;
    }
    return 0;
}

TEST_F(ConcurrencyTest, ConcurrentSleepsShareTheVirtualClock)
{
    struct {
        const char *name;
        unsigned int a, b;
    } cases[] = {{"two 100 ms sleeps", 100, 100}, {"30 and 50 ms", 30, 50}};
    for (const auto &c : cases) {
        ktime_t start = ktime_get();
        sleeper a{c.a, {}}, b{c.b, {}};
        init_completion(&a.done);
        init_completion(&b.done);
        struct task_struct *ta = kthread_run(sleeper_fn, &a, "sleep_a");
        ASSERT_FALSE(IS_ERR(ta));
        struct task_struct *tb = kthread_run(sleeper_fn, &b, "sleep_b");
        ASSERT_FALSE(IS_ERR(tb));
        wait_for_completion(&a.done);
        wait_for_completion(&b.done);
        EXPECT_EQ((c.a > c.b ? c.a : c.b) * NSEC_PER_MSEC, (u64)(ktime_get() - start)) << c.name;
        // A sleeper may still be returning after its completion: join both
        // here, so none is left for the reset to miss.
        kthread_stop(ta);
        kthread_stop(tb);
    }
}

TEST_F(ConcurrencyTest, AdvanceRunsWhatFellDueOnTheWay)
{
    // A kernel thread that sleeps 10 ms per round sees every round of a
    // 100 ms advance, and none while the test thread runs.
    rounds_thread r;
    struct task_struct *k = kthread_run(rounds_fn, &r, "rounds");
    ASSERT_FALSE(IS_ERR(k));
    sim_time_advance_ms(5);
    int before = r.rounds.load();
    EXPECT_EQ(0, before);
    sim_time_advance_ms(100);
    EXPECT_EQ(10, r.rounds.load() - before);
    kthread_stop(k);
}

std::atomic<int> g_later_fired{0}, g_work_runs{0};
void later_fn(struct timer_list *) { g_later_fired++; }
void count_work(struct work_struct *) { g_work_runs++; }

TEST_F(ConcurrencyTest, RunPendingLeavesTheClockWhereItIs)
{
    // Work that ends while the test waits for it must not let the virtual
    // clock jump to a timer due later.
    g_later_fired = 0;
    g_work_runs = 0;
    struct timer_list later;
    timer_setup(&later, later_fn, 0);
    mod_timer(&later, jiffies + 1000);
    struct work_struct w;
    INIT_WORK(&w, count_work);
    unsigned long start = jiffies;
    for (int i = 0; i < 200; i++) {
        schedule_work(&w);
        sim_run_pending();
        ASSERT_EQ(start, jiffies) << "round " << i;
    }
    EXPECT_EQ(200, g_work_runs.load());
    EXPECT_EQ(0, g_later_fired.load());
    sim_time_advance_ms(jiffies_to_msecs(1000));
    EXPECT_EQ(1, g_later_fired.load());
    del_timer_sync(&later);
}

enum hrtimer_restart record_ctx(struct hrtimer *)
{
    g_ctx_irq = in_irq() ? 1 : 0;
    g_ctx_softirq = in_serving_softirq() ? 1 : 0;
    return HRTIMER_NORESTART;
}

TEST_F(ConcurrencyTest, HrtimersRunInHardIrqContextUnlessSoft)
{
    struct {
        enum hrtimer_mode mode;
        int irq, softirq;
    } cases[] = {
        {HRTIMER_MODE_REL, 1, 0},
        {HRTIMER_MODE_REL_SOFT, 0, 1},
    };
    for (const auto &c : cases) {
        struct hrtimer t;
        hrtimer_init(&t, CLOCK_MONOTONIC, c.mode);
        t.function = record_ctx;
        g_ctx_irq = -1;
        hrtimer_start(&t, ms_to_ktime(1), c.mode);
        sim_time_advance_ms(2);
        EXPECT_EQ(c.irq, g_ctx_irq.load()) << c.mode;
        EXPECT_EQ(c.softirq, g_ctx_softirq.load()) << c.mode;
        hrtimer_cancel(&t);
    }
}

// ---- interrupts ---------------------------------------------------------------
std::atomic<int> g_in_handler{0}, g_handled{0};
std::atomic<bool> g_release{true};
irqreturn_t slow_handler(int, void *)
{
    g_in_handler = 1;
    while (!g_release)
        cpu_relax();
    g_handled++;
    g_in_handler = 0;
    return IRQ_HANDLED;
}

TEST_F(ConcurrencyTest, IrqTeardownWaitsForARunningHandler)
{
    struct {
        const char *name;
        void (*call)(unsigned int);
        bool waits;
    } cases[] = {
        {"free_irq", [](unsigned int irq) { free_irq(irq, &g_handled); }, true},
        {"synchronize_irq", synchronize_irq, true},
        {"disable_irq", disable_irq, true},
        {"disable_irq_nosync", disable_irq_nosync, false},
    };
    const unsigned int irq = 40;
    for (const auto &c : cases) {
        sim_reset();
        ASSERT_EQ(0, request_irq(irq, slow_handler, 0, "slow", &g_handled));
        g_release = false;
        g_in_handler = 0;
        std::thread raiser([&] { sim_irq_raise(irq); });
        while (!g_in_handler)
            std::this_thread::yield();
        std::atomic<int> running_at_return{-1};
        std::thread caller([&] {
            c.call(irq);
            running_at_return = g_in_handler.load();
        });
        if (c.waits)
            msleep(5);  // the caller is blocked by now (or returned, wrongly)
        else
            while (running_at_return.load() < 0)
                std::this_thread::yield();
        g_release = true;
        raiser.join();
        caller.join();
        EXPECT_EQ(c.waits ? 0 : 1, running_at_return.load()) << c.name;
        if (strcmp(c.name, "free_irq") != 0)
            free_irq(irq, &g_handled);
    }
}

TEST_F(ConcurrencyTest, InterruptRaisedWhileDisabledIsDeliveredOnEnable)
{
    struct {
        const char *name;
        unsigned long flags;
        bool level_still_asserted;
        int raises;
        int expect;
    } cases[] = {
        {"edge, raised twice", IRQF_TRIGGER_RISING, false, 2, 1},
        {"edge, not raised", IRQF_TRIGGER_RISING, false, 0, 0},
        {"level, still asserted", IRQF_TRIGGER_HIGH, true, 0, 1},
        {"level, deasserted meanwhile", IRQF_TRIGGER_HIGH, false, 0, 0},
    };
    const unsigned int irq = 41;
    for (const auto &c : cases) {
        g_handled = 0;
        g_release = true;
        ASSERT_EQ(0, request_irq(irq, slow_handler, c.flags, "late", &g_handled));
        disable_irq(irq);
        for (int i = 0; i < c.raises; i++)
            EXPECT_EQ(0, sim_irq_raise(irq)) << c.name;
        if (c.flags & IRQF_TRIGGER_HIGH) {
            sim_irq_set_line(irq, true);
            if (!c.level_still_asserted)
                sim_irq_set_line(irq, false);
        }
        EXPECT_EQ(0, g_handled.load()) << c.name;
        enable_irq(irq);
        sim_run_pending();
        EXPECT_EQ(c.expect, g_handled.load()) << c.name;
        sim_irq_set_line(irq, false);
        free_irq(irq, &g_handled);
    }
}

// ---- threaded interrupt handlers -------------------------------------------------
struct threaded_line {
    std::atomic<int> primary{0}, threaded{0}, in_thread{0};
    std::atomic<bool> thread_in_irq{true};
    std::thread::id thread_id;
    char comm[TASK_COMM_LEN] = {};
    struct completion go;  // the thread function waits for it when gated
    std::atomic<bool> gated{false};  // read by the thread function, cleared by the test
};
irqreturn_t wake_thread_primary(int, void *dev)
{
    ((threaded_line *)dev)->primary++;
    return IRQ_WAKE_THREAD;
}
irqreturn_t threaded_fn(int, void *dev)
{
    auto *l = (threaded_line *)dev;
    l->thread_id = std::this_thread::get_id();
    get_task_comm(l->comm, current);
    l->thread_in_irq = in_interrupt();
    l->in_thread = 1;
    if (l->gated)
        wait_for_completion(&l->go);  // a thread function may sleep
    l->in_thread = 0;
    l->threaded++;
    return IRQ_HANDLED;
}

TEST_F(ConcurrencyTest, ThreadedHandlersRunOnTheirOwnThread)
{
    threaded_line l;
    const unsigned int irq = 43;
    ASSERT_EQ(0, request_threaded_irq(irq, wake_thread_primary, threaded_fn, 0, "thr", &l));
    EXPECT_EQ(1, sim_irq_raise(irq));
    EXPECT_EQ(1, l.primary.load());
    synchronize_irq(irq);  // waits for the thread function too
    EXPECT_EQ(1, l.threaded.load());
    EXPECT_NE(std::this_thread::get_id(), l.thread_id);
    EXPECT_STREQ("irq/43-thr", l.comm);
    EXPECT_FALSE(l.thread_in_irq.load());
    free_irq(irq, &l);

    // Without a primary handler the line must be oneshot.
    EXPECT_EQ(-EINVAL, request_threaded_irq(irq, nullptr, threaded_fn, 0, "thr", &l));
    ASSERT_EQ(0, request_threaded_irq(irq, nullptr, threaded_fn, IRQF_ONESHOT, "thr", &l));
    EXPECT_EQ(1, sim_irq_raise(irq));
    synchronize_irq(irq);
    EXPECT_EQ(2, l.threaded.load());
    free_irq(irq, &l);
}

// free_irq, synchronize_irq and disable_irq return only once a thread
// function that is running has returned.
TEST_F(ConcurrencyTest, IrqTeardownWaitsForTheThreadFunction)
{
    struct {
        const char *name;
        void (*call)(unsigned int, void *);
    } cases[] = {
        {"free_irq", [](unsigned int irq, void *dev) { free_irq(irq, dev); }},
        {"synchronize_irq", [](unsigned int irq, void *) { synchronize_irq(irq); }},
        {"disable_irq", [](unsigned int irq, void *) { disable_irq(irq); }},
    };
    const unsigned int irq = 44;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        threaded_line l;
        l.gated = true;
        init_completion(&l.go);
        ASSERT_EQ(0, request_threaded_irq(irq, wake_thread_primary, threaded_fn, 0, "gate", &l));
        sim_irq_raise(irq);
        ASSERT_TRUE(wait_until_true([&] { return l.in_thread.load() == 1; }));
        std::atomic<int> done_at_return{-1};
        std::thread caller([&] {
            c.call(irq, &l);
            done_at_return = l.threaded.load();
        });
        msleep(5);  // the caller is blocked by now (or returned, wrongly)
        EXPECT_EQ(-1, done_at_return.load());
        complete(&l.go);
        sim_time_hold(false);
        caller.join();
        sim_time_hold(true);
        EXPECT_EQ(1, done_at_return.load());
        if (strcmp(c.name, "disable_irq") == 0)
            enable_irq(irq);
        if (strcmp(c.name, "free_irq") != 0)
            free_irq(irq, &l);
    }
}

// A oneshot line stays masked while its thread function runs: an edge
// raised meanwhile reaches the primary handler only once the thread is done.
// Without IRQF_ONESHOT the primary handler takes it at once and the thread
// runs once more afterwards.
TEST_F(ConcurrencyTest, OneshotLineStaysMaskedUntilTheThreadReturns)
{
    for (unsigned long flags : {(unsigned long)IRQF_ONESHOT, 0UL}) {
        SCOPED_TRACE(flags);
        const unsigned int irq = 45;
        threaded_line l;
        l.gated = true;
        init_completion(&l.go);
        ASSERT_EQ(0, request_threaded_irq(irq, wake_thread_primary, threaded_fn, flags | IRQF_TRIGGER_RISING,
                                          "once", &l));
        sim_irq_raise(irq);
        ASSERT_TRUE(wait_until_true([&] { return l.in_thread.load() == 1; }));
        EXPECT_EQ(flags ? 0 : 1, sim_irq_raise(irq));
        EXPECT_EQ(flags ? 1 : 2, l.primary.load());
        l.gated = false;
        complete(&l.go);
        ASSERT_TRUE(wait_until_true([&] { return l.threaded.load() == 2; }));
        synchronize_irq(irq);
        sim_run_pending();
        EXPECT_EQ(2, l.primary.load());
        EXPECT_EQ(2, l.threaded.load());
        free_irq(irq, &l);
    }
}

// ---- RCU ------------------------------------------------------------------------
struct rcu_obj {
    int value;
    struct rcu_head rcu;
    struct list_head node;
};
std::atomic<int> g_rcu_freed{0};
void rcu_obj_free(struct rcu_head *h)
{
    g_rcu_freed++;
    kfree(container_of(h, rcu_obj, rcu));
}

TEST_F(ConcurrencyTest, GracePeriodsWaitForReadersInsideTheirSection)
{
    struct {
        const char *name;
        int how;  // 0 call_rcu, 1 synchronize_rcu, 2 kfree_rcu
    } cases[] = {{"call_rcu", 0}, {"synchronize_rcu", 1}, {"kfree_rcu", 2}};
    for (const auto &c : cases) {
        g_rcu_freed = 0;
        auto *obj = (rcu_obj *)kzalloc(sizeof(rcu_obj), GFP_KERNEL);
        ASSERT_NE(nullptr, obj);
        obj->value = 7;
        std::atomic<bool> inside{false}, leave{false};
        std::atomic<int> seen{0};
        std::thread reader([&] {
            rcu_read_lock();
            inside = true;
            while (!leave)
                std::this_thread::yield();
            seen = READ_ONCE(obj->value);  // still valid: the grace period waits for us
            rcu_read_unlock();
        });
        while (!inside)
            std::this_thread::yield();
        std::atomic<bool> synced{false};
        std::thread updater;
        if (c.how == 0) {
            call_rcu(&obj->rcu, rcu_obj_free);
        } else if (c.how == 1) {
            updater = std::thread([&] {
                synchronize_rcu();
                synced = true;
                kfree(obj);
            });
        } else {
            DEFINE_SPINLOCK(lock);
            spin_lock(&lock);
            kfree_rcu(obj, rcu);  // legal in atomic context
            spin_unlock(&lock);
        }
        msleep(5);  // the grace period has had its chance to end early
        EXPECT_EQ(0, g_rcu_freed.load()) << c.name;
        EXPECT_FALSE(synced.load()) << c.name;
        leave = true;
        reader.join();
        if (updater.joinable())
            updater.join();
        rcu_barrier();
        EXPECT_EQ(7, seen.load()) << c.name;
        EXPECT_EQ(c.how == 0 ? 1 : 0, g_rcu_freed.load()) << c.name;
    }
    EXPECT_EQ(0, g_bugs.load());
}

TEST_F(ConcurrencyTest, ReadersStartedAfterAGracePeriodDoNotHoldItUp)
{
    std::atomic<bool> inside{false}, leave{false};
    rcu_read_lock();  // this thread's own section ends before the wait
    rcu_read_unlock();
    synchronize_rcu();
    std::thread late([&] {
        rcu_read_lock();
        inside = true;
        while (!leave)
            std::this_thread::yield();
        rcu_read_unlock();
    });
    while (!inside)
        std::this_thread::yield();
    // Queued while the late reader is inside: waits for it. The barrier
    // below must see it run once the reader left.
    g_rcu_freed = 0;
    auto *obj = (rcu_obj *)kzalloc(sizeof(rcu_obj), GFP_KERNEL);
    call_rcu(&obj->rcu, rcu_obj_free);
    leave = true;
    late.join();
    rcu_barrier();
    EXPECT_EQ(1, g_rcu_freed.load());
}

TEST_F(ConcurrencyTest, ListDelRcuKeepsNextForReaders)
{
    LIST_HEAD(head);
    rcu_obj a{1, {}, {}}, b{2, {}, {}}, c{3, {}, {}};
    list_add_tail_rcu(&a.node, &head);
    list_add_tail_rcu(&b.node, &head);
    list_add_tail_rcu(&c.node, &head);
    // A reader standing on b when it is removed goes on to c.
    rcu_read_lock();
    rcu_obj *pos = &b;
    list_del_rcu(&b.node);
    EXPECT_EQ(&c.node, pos->node.next);
    EXPECT_EQ(LIST_POISON2, pos->node.prev);
    std::vector<int> rest;
    for (pos = list_entry(pos->node.next, rcu_obj, node); &pos->node != &head;
         pos = list_entry(READ_ONCE(pos->node.next), rcu_obj, node))
        rest.push_back(pos->value);
    rcu_read_unlock();
    EXPECT_EQ(std::vector<int>{3}, rest);
    std::vector<int> all;
    rcu_obj *it;
    rcu_read_lock();
    list_for_each_entry_rcu(it, &head, node)
        all.push_back(it->value);
    rcu_read_unlock();
    EXPECT_EQ((std::vector<int>{1, 3}), all);
}

// A caller inside an atomic chain's callback keeps the block alive: the
// unregistering side (a module's exit, whose code goes next) waits for it.
std::atomic<bool> g_cb_inside{false}, g_cb_leave{false}, g_cb_done{false};
int cb_held(struct notifier_block *, unsigned long, void *)
{
    g_cb_inside = true;
    while (!g_cb_leave)
        std::this_thread::yield();
    g_cb_done = true;
    return NOTIFY_OK;
}

TEST_F(ConcurrencyTest, AtomicChainUnregisterWaitsForARunningCallback)
{
    ATOMIC_NOTIFIER_HEAD(chain);
    struct notifier_block nb = {cb_held, nullptr, 0};
    ASSERT_EQ(0, atomic_notifier_chain_register(&chain, &nb));
    std::thread caller([&] { atomic_notifier_call_chain(&chain, 1, nullptr); });
    while (!g_cb_inside)
        std::this_thread::yield();
    std::atomic<bool> unregistered{false};
    bool done_when_returned = false;
    std::thread remover([&] {
        EXPECT_EQ(0, atomic_notifier_chain_unregister(&chain, &nb));
        done_when_returned = g_cb_done.load();
        unregistered = true;
    });
    msleep(5);  // the removal has had its chance to return early
    EXPECT_FALSE(unregistered.load());
    g_cb_leave = true;
    caller.join();
    remover.join();
    EXPECT_TRUE(done_when_returned);
    EXPECT_EQ(NOTIFY_DONE, atomic_notifier_call_chain(&chain, 2, nullptr));  // nothing left to call
    EXPECT_EQ(0, g_bugs.load());
}

// ---- wait queues -----------------------------------------------------------------
// Starts a waiter and returns once it sleeps in the layer (every thread
// holding the clock is then blocked), so waiters queue in the order started.
template <class F> void start_parked(simtest::held_thread &t, F fn)
{
    t.start(std::move(fn));
    sim_run_pending();
}

// Two threads hand a turn back and forth, each waking the other's queue
// once per turn, by every kind of wait: a wake-up that reached no sleeper
// although one was about to sleep would stop them (the test thread holds
// the clock, so no time-out ends a wait meanwhile).
TEST_F(ConcurrencyTest, WakeUpsOfAQueueReachTheThreadAboutToSleepOnIt)
{
    constexpr int kTurns = 2000;
    using wait_fn = void (*)(wait_queue_head_t *, std::function<bool()>);
    struct {
        const char *name;
        wait_fn wait;
    } cases[] = {
        {"wait_event", [](wait_queue_head_t *q, std::function<bool()> c) { wait_event(*q, c()); }},
        {"wait_event_interruptible",
         [](wait_queue_head_t *q, std::function<bool()> c) { (void)wait_event_interruptible(*q, c()); }},
        {"wait_event_timeout",
         [](wait_queue_head_t *q, std::function<bool()> c) { (void)wait_event_timeout(*q, c(), 1000 * HZ); }},
        {"wait_event_interruptible_timeout",
         [](wait_queue_head_t *q, std::function<bool()> c) {
             (void)wait_event_interruptible_timeout(*q, c(), 1000 * HZ);
         }},
        {"wait_event_hrtimeout",
         [](wait_queue_head_t *q, std::function<bool()> c) {
             (void)wait_event_hrtimeout(*q, c(), ktime_set(1000, 0));
         }},
    };
    for (const auto &c : cases) {
        DECLARE_WAIT_QUEUE_HEAD(qa);
        DECLARE_WAIT_QUEUE_HEAD(qb);
        std::atomic<int> turn{0};
        std::atomic<bool> stop{false};
        auto player = [&](wait_queue_head_t *mine, wait_queue_head_t *other, int parity) {
            for (int i = 0; i < kTurns && !stop.load(); i++) {
                int want = 2 * i + parity;
                c.wait(mine, [&] { return turn.load() == want || stop.load(); });
                if (stop.load())
                    break;
                turn = want + 1;
                wake_up(other);
            }
        };
        {
            simtest::held_thread a([&] { player(&qa, &qb, 0); });
            simtest::held_thread b([&] { player(&qb, &qa, 1); });
            EXPECT_TRUE(simtest::wait_until([&] { return turn.load() == 2 * kTurns; }, "every turn handed over"))
                << c.name << ": stopped at turn " << turn.load();
            stop = true;
            wake_up(&qa);
            wake_up(&qb);
        }
    }
}

// A queue written over while a thread sleeps on it would drop the sleeper
// from its count, so that later wake-ups pass it by. Initialising it is
// reported at once, and the queue keeps counting the sleeper, so the next
// wake-up still reaches it; a plain overwrite is reported when the sleeper
// leaves (woken here by the clock moving, which wakes every thread).
TEST_F(ConcurrencyTest, AQueueWrittenOverWhileAThreadSleepsOnItIsReported)
{
    struct {
        const char *name;
        void (*overwrite)(wait_queue_head_t *);
        bool woken_by_the_queue;  // the queue's own wake-up still reaches the sleeper
    } cases[] = {
        {"init_waitqueue_head", [](wait_queue_head_t *q) { init_waitqueue_head(q); }, true},
        {"memset", [](wait_queue_head_t *q) { memset((void *)q, 0, sizeof(*q)); }, false},
    };
    for (const auto &c : cases) {
        g_bugs = 0;
        DECLARE_WAIT_QUEUE_HEAD(q);
        std::atomic<bool> go{false}, left{false};
        simtest::held_thread sleeper;
        start_parked(sleeper, [&] {
            wait_event(q, go.load());
            left = true;
        });
        c.overwrite(&q);
        go = true;
        wake_up(&q);
        if (c.woken_by_the_queue) {
            EXPECT_EQ(1, g_bugs.load()) << c.name;
            EXPECT_TRUE(simtest::wait_until([&] { return left.load(); }, "the sleeper woken by the queue")) << c.name;
        }
        sim_time_advance_ms(1);  // the clock moving lets a sleeper the wake-up passed by leave
        sleeper.join();
        EXPECT_EQ(1, g_bugs.load()) << c.name;
    }
}

// ---- semaphores -------------------------------------------------------------------
// The ways into a semaphore a waiter can take, each waiting without limit
// (down_timeout far beyond any test).
struct sem_entry {
    const char *name;
    int (*take)(struct semaphore *);
};
const sem_entry kSemEntries[] = {
    {"down", [](struct semaphore *s) { down(s); return 0; }},
    {"down_interruptible", down_interruptible},
    {"down_killable", down_killable},
    {"down_timeout", [](struct semaphore *s) { return down_timeout(s, 1000 * HZ); }},
};

// Who took a semaphore, in the order they took it.
class take_log {
public:
    void add(const std::string &who)
    {
        std::lock_guard<std::mutex> g(m_);
        v_.push_back(who);
    }
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> g(m_);
        return v_;
    }

private:
    std::mutex m_;
    std::vector<std::string> v_;
};

// The units a semaphore has free, taken and given back.
int free_units(struct semaphore *sem)
{
    int n = 0;
    while (down_trylock(sem) == 0)
        n++;
    for (int i = 0; i < n; i++)
        up(sem);
    return n;
}

TEST_F(ConcurrencyTest, SemaphoreGoesToTheWaiterBeforeTheThreadThatGaveItBack)
{
    for (const auto &e : kSemEntries) {
        struct semaphore sem;
        sema_init(&sem, 1);
        ASSERT_EQ(0, down_trylock(&sem));
        take_log log;
        struct completion tried;
        init_completion(&tried);
        simtest::held_thread waiter;
        start_parked(waiter, [&] {
            EXPECT_EQ(0, e.take(&sem)) << e.name;
            log.add("waiter");
            wait_for_completion(&tried);  // holds it while the giver tries
            up(&sem);
        });
        // Given back and asked for again at once: the unit is the waiter's.
        up(&sem);
        int passed = down_trylock(&sem) == 0;
        EXPECT_FALSE(passed) << e.name << ": taken past the waiter";
        if (passed)
            up(&sem);
        complete(&tried);
        down(&sem);
        log.add("giver");
        waiter.join();
        EXPECT_EQ((std::vector<std::string>{"waiter", "giver"}), log.get()) << e.name;
        up(&sem);
        EXPECT_EQ(1, free_units(&sem)) << e.name;
    }
}

TEST_F(ConcurrencyTest, SemaphoreWaitersTakeItInTheOrderTheyCame)
{
    constexpr int kWaiters = 6;
    struct semaphore sem;
    sema_init(&sem, 0);
    take_log log;
    simtest::held_thread waiters[kWaiters];
    for (int i = 0; i < kWaiters; i++) {
        const sem_entry &e = kSemEntries[i % 4];
        start_parked(waiters[i], [&, i] {
            EXPECT_EQ(0, e.take(&sem)) << e.name;
            log.add(std::to_string(i));
            up(&sem);
        });
    }
    EXPECT_EQ(1, down_trylock(&sem)) << "a trylock jumped the queue";
    up(&sem);
    for (auto &w : waiters)
        w.join();
    EXPECT_EQ((std::vector<std::string>{"0", "1", "2", "3", "4", "5"}), log.get());
    EXPECT_EQ(1, free_units(&sem));
}

// A waiter that gives up in the middle of the queue is passed over and
// takes nothing with it: the one before and the one after it get the
// semaphore in turn, and it ends with the units it began with.
TEST_F(ConcurrencyTest, SemaphoreWaitersThatGiveUpAreSkippedAndLoseNoUnit)
{
    struct {
        const char *name;
        int (*take)(struct semaphore *);
        int sig;  // sent to the middle waiter; 0: its time runs out instead
        int expect;
    } cases[] = {
        {"interrupted", down_interruptible, SIGINT, -EINTR},
        {"killed", down_killable, SIGKILL, -EINTR},
        {"timed out", [](struct semaphore *s) { return down_timeout(s, msecs_to_jiffies(200)); }, 0, -ETIME},
    };
    for (const auto &c : cases) {
        struct semaphore sem;
        sema_init(&sem, 0);
        take_log log;
        sim_task_desc d;
        d.comm = "waiter";
        struct task_struct *task = sim_task_create(d);
        std::atomic<int> rc{12345};
        simtest::held_thread first, middle, last;
        auto take_and_give_back = [&](const char *who) {
            down(&sem);
            log.add(who);
            up(&sem);
        };
        start_parked(first, [&] { take_and_give_back("first"); });
        start_parked(middle, [&] {
            sim_set_current(task);
            rc = c.take(&sem);
            sim_set_current(nullptr);
        });
        start_parked(last, [&] { take_and_give_back("last"); });
        if (c.sig)
            sim_signal_task(task, c.sig);
        else
            sim_time_advance_ms(1000);
        middle.join();
        EXPECT_EQ(c.expect, rc.load()) << c.name;
        up(&sem);
        first.join();
        last.join();
        EXPECT_EQ((std::vector<std::string>{"first", "last"}), log.get()) << c.name;
        EXPECT_EQ(1, free_units(&sem)) << c.name;
        sim_task_destroy(task);
    }
}

// Waiters that give up by signal and time-out while units are handed round
// keep the count whole: never more holders than units, and all of them free
// at the end. A unit handed to a waiter just as it gives up is kept by it.
TEST_F(ConcurrencyTest, SemaphoreUnitsSurviveWaitersGivingUpAtAnyMoment)
{
    sim_time_set_mode(SIM_TIME_REAL);
    constexpr int kUnits = 2, kThreads = 6, kRounds = 300;
    struct semaphore sem;
    sema_init(&sem, kUnits);
    std::atomic<int> holders{0}, most{0}, taken{0};
    std::atomic<bool> done{false};
    struct task_struct *tasks[kThreads];
    for (auto &t : tasks) {
        sim_task_desc d;
        d.comm = "taker";
        t = sim_task_create(d);
    }
    simtest::thread_group signaller;
    signaller.add([&] {
        for (int n = 0; !done.load(); n++) {
            sim_signal_task(tasks[n % kThreads], SIGINT);
            std::this_thread::yield();
        }
    });
    {
        simtest::thread_group takers;
        for (int i = 0; i < kThreads; i++)
            takers.add([&, i] {
                sim_set_current(tasks[i]);
                for (int r = 0; r < kRounds; r++) {
                    int rc = (r + i) % 3 == 0   ? down_interruptible(&sem)
                             : (r + i) % 3 == 1 ? down_timeout(&sem, 1)
                                                : (down_trylock(&sem) == 0 ? 0 : -EAGAIN);
                    sim_signal_clear(current);
                    if (rc != 0)
                        continue;
                    int h = ++holders;
                    for (int m = most.load(); h > m && !most.compare_exchange_weak(m, h);)
                        ;
                    taken++;
                    --holders;
                    up(&sem);
                }
                sim_set_current(nullptr);
            });
        takers.join();
    }
    done = true;
    signaller.join();
    EXPECT_LE(most.load(), kUnits);
    EXPECT_GT(taken.load(), 0);
    EXPECT_EQ(kUnits, free_units(&sem));
    for (auto t : tasks)
        sim_task_destroy(t);
}

// ---- signals ----------------------------------------------------------------------
TEST_F(ConcurrencyTest, SignalsEndInterruptibleWaits)
{
    DECLARE_WAIT_QUEUE_HEAD(wq);
    struct completion never;
    init_completion(&never);
    DEFINE_MUTEX(held);
    struct {
        const char *name;
        int sig;
        long expect;
        std::function<long()> wait;
    } cases[] = {
        {"wait_event_interruptible", SIGINT, -ERESTARTSYS, [&] { return (long)wait_event_interruptible(wq, false); }},
        {"wait_event_interruptible_timeout", SIGINT, -ERESTARTSYS,
         [&] { return wait_event_interruptible_timeout(wq, false, 10 * HZ); }},
        {"wait_for_completion_interruptible", SIGTERM, -ERESTARTSYS,
         [&] { return (long)wait_for_completion_interruptible(&never); }},
        {"wait_for_completion_killable", SIGKILL, -ERESTARTSYS,
         [&] { return (long)wait_for_completion_killable(&never); }},
        {"mutex_lock_interruptible", SIGINT, -EINTR, [&] { return (long)mutex_lock_interruptible(&held); }},
        {"msleep_interruptible", SIGINT, 1, [&] { return (long)(msleep_interruptible(10000) > 0); }},
    };
    mutex_lock(&held);
    // In real time too: a signal wakes the waiter, which does not wait to
    // look again by itself.
    for (sim_time_mode mode : {SIM_TIME_VIRTUAL, SIM_TIME_REAL})
    for (const auto &c : cases) {
        sim_time_set_mode(mode);
        sim_task_desc d;
        d.comm = "waiter";
        struct task_struct *task = sim_task_create(d);
        std::atomic<long> rc{12345};
        std::atomic<bool> started{false};
        std::thread t([&] {
            sim_set_current(task);
            EXPECT_FALSE(signal_pending(current));
            started = true;
            rc = c.wait();
            sim_set_current(nullptr);
        });
        while (!started)
            std::this_thread::yield();
        sim_signal_task(task, c.sig);
        t.join();
        EXPECT_EQ(c.expect, rc.load()) << c.name << (mode == SIM_TIME_REAL ? " (real time)" : "");
        EXPECT_TRUE(signal_pending(task)) << c.name;
        EXPECT_EQ(c.sig == SIGKILL, fatal_signal_pending(task)) << c.name;
        sim_task_destroy(task);
    }
    mutex_unlock(&held);
}

// ---- whom a wake-up reaches ----------------------------------------------------
// One object of each kind a thread can sleep on, in a state where a waiter
// sleeps until the test releases it.
// Each of the two objects a test uses has lock classes of its own, since
// the test thread holds both at once.
struct lock_class_key g_sleep_keys[2][2];
struct sleep_object {
    wait_queue_head_t wq;
    std::atomic<bool> flag{false};
    struct completion done;
    struct semaphore sem;
    struct mutex lock;
    struct rw_semaphore rw;
    explicit sleep_object(int which)
    {
        init_waitqueue_head(&wq);
        init_completion(&done);
        sema_init(&sem, 0);
        __mutex_init(&lock, which ? "sleep_object_b.lock" : "sleep_object_a.lock", &g_sleep_keys[which][0]);
        __init_rwsem(&rw, which ? "sleep_object_b.rw" : "sleep_object_a.rw", &g_sleep_keys[which][1]);
    }
};
struct sleep_kind {
    const char *name;
    void (*hold)(sleep_object *);     // by the test thread, before the waiter comes
    void (*wait)(sleep_object *);     // by the waiter: returns once released
    void (*release)(sleep_object *);  // by the test thread
};
const sleep_kind kSleepKinds[] = {
    {"wait queue", [](sleep_object *) {},
     [](sleep_object *o) { wait_event(o->wq, o->flag.load()); },
     [](sleep_object *o) {
         o->flag = true;
         wake_up(&o->wq);
     }},
    {"completion", [](sleep_object *) {}, [](sleep_object *o) { wait_for_completion(&o->done); },
     [](sleep_object *o) { complete(&o->done); }},
    {"semaphore", [](sleep_object *) {}, [](sleep_object *o) { down(&o->sem); },
     [](sleep_object *o) { up(&o->sem); }},
    {"mutex", [](sleep_object *o) { mutex_lock(&o->lock); },
     [](sleep_object *o) {
         mutex_lock(&o->lock);
         mutex_unlock(&o->lock);
     },
     [](sleep_object *o) { mutex_unlock(&o->lock); }},
    {"rw-semaphore", [](sleep_object *o) { down_write(&o->rw); },
     [](sleep_object *o) {
         down_read(&o->rw);
         up_read(&o->rw);
     },
     [](sleep_object *o) { up_write(&o->rw); }},
};
// A thread that sleeps on one object and records its scheduler handle.
struct object_sleeper {
    std::atomic<struct sim_sched_thread *> handle{nullptr};
    std::atomic<bool> left{false};
    std::atomic<unsigned long> jiffies_at_wake{0};
    simtest::held_thread t;
    void start(const sleep_kind &k, sleep_object *o)
    {
        t.start([this, &k, o] {
            handle = sim_sched_self();
            k.wait(o);
            jiffies_at_wake = jiffies;
            left = true;
        });
    }
    bool asleep() const
    {
        struct sim_sched_thread *h = handle.load();
        return h && sim_sched_thread_state(h).blocked;
    }
};

// Releasing one object wakes the thread sleeping on it and no other: a
// thread asleep on another object of the same kind is not woken (its count
// of wake-ups stays), and sleeps on until its own object is released.
TEST_F(ConcurrencyTest, AWakeUpReachesOnlyTheThreadsSleepingOnItsObject)
{
    for (const sleep_kind &k : kSleepKinds) {
        sleep_object a(0), b(1);
        k.hold(&a);
        k.hold(&b);
        object_sleeper on_a, on_b;
        on_a.start(k, &a);
        on_b.start(k, &b);
        ASSERT_TRUE(simtest::wait_until([&] { return on_a.asleep() && on_b.asleep(); }, "both threads asleep"))
            << k.name;
        unsigned long b_wakes = sim_sched_thread_state(on_b.handle.load()).wakes;
        k.release(&a);
        EXPECT_TRUE(simtest::wait_until([&] { return on_a.left.load(); }, "the thread on the released object"))
            << k.name;
        on_a.t.join();
        // The test thread holds the clock, so nothing else wakes the
        // other thread meanwhile.
        sim_sched_wait_state st = sim_sched_thread_state(on_b.handle.load());
        EXPECT_TRUE(st.blocked) << k.name;
        EXPECT_EQ(b_wakes, st.wakes) << k.name << ": the other object's sleeper was woken too";
        EXPECT_FALSE(on_b.left.load()) << k.name;
        k.release(&b);
        EXPECT_TRUE(simtest::wait_until([&] { return on_b.left.load(); }, "the other thread, released")) << k.name;
    }
}

// In real time a thread asleep on a wait queue without a time limit sleeps
// until the queue is woken: what it waits for is the queue's wake-up
// count, which only a wake-up changes, so it is not looked at again
// meanwhile (as waits without a waker of their own are, every 10 ms), and
// the wake-up still reaches it.
TEST_F(ConcurrencyTest, AWaitQueueSleeperInRealTimeSleepsUntilWoken)
{
    sim_time_set_mode(SIM_TIME_REAL);
    const sleep_kind kinds[] = {
        kSleepKinds[0],
        {"interruptible wait queue", [](sleep_object *) {},
         [](sleep_object *o) { (void)wait_event_interruptible(o->wq, o->flag.load()); }, kSleepKinds[0].release},
    };
    for (const sleep_kind &k : kinds) {
        sleep_object o(0);
        object_sleeper s;
        s.start(k, &o);
        ASSERT_TRUE(simtest::wait_until([&] { return s.asleep(); }, "the thread asleep on the queue")) << k.name;
        sim_sched_wait_state before = sim_sched_thread_state(s.handle.load());
        // Several periods of the re-check that waits without a waker have.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sim_sched_wait_state st = sim_sched_thread_state(s.handle.load());
        EXPECT_TRUE(st.blocked) << k.name;
        EXPECT_EQ(before.rechecks, st.rechecks) << k.name << ": the sleeper looked at the queue again unwoken";
        EXPECT_FALSE(s.left.load()) << k.name;
        k.release(&o);
        EXPECT_TRUE(simtest::wait_until([&] { return s.left.load(); }, "the woken thread")) << k.name;
    }
}

// A thread woken alone counts as yet to look at its condition until it has
// looked: the clock does not move in between, although every other counted
// thread is blocked (a sleeper with a far deadline) and the test thread
// stops holding the clock at once. The woken thread, which holds the clock
// when it runs, reads the time the wake-up came at. A clock that did not
// wait would move only when the test thread lets go before the woken thread
// has looked, which is most of the time: the rounds make it certain.
TEST_F(ConcurrencyTest, TheClockWaitsForAThreadWokenAloneToLook)
{
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; round++) {
        for (const sleep_kind &k : kSleepKinds) {
            sleep_object o(0);
            k.hold(&o);
            unsigned long start = jiffies;
            object_sleeper woken;
            woken.start(k, &o);
            simtest::held_thread far([] { msleep(100000); });
            ASSERT_TRUE(simtest::wait_until([&] { return woken.asleep(); }, "the thread asleep on its object"))
                << k.name;
            sim_run_pending();  // the far sleeper is asleep too
            k.release(&o);
            {
                simtest::clock_released r;
                EXPECT_TRUE(simtest::wait_until([&] { return woken.left.load(); }, "the woken thread")) << k.name;
            }
            EXPECT_EQ(start, woken.jiffies_at_wake.load())
                << k.name << ": the clock moved before the woken thread looked";
            woken.t.join();
        }
    }
}

// The layer's own threads wake for their own work only. The timer thread
// waits for the earliest timer: one armed behind it, or moved behind
// another, leaves it asleep, and every timer still runs at its time. The
// RCU thread waits for callbacks: a work item done (which wakes the
// untargeted waiters, flushes and cancels) leaves it asleep, and a callback
// queued after that still runs.
std::atomic<struct sim_sched_thread *> g_layer_thread{nullptr};
std::atomic<int> g_layer_runs{0};
void layer_timer_fn(struct timer_list *)
{
    g_layer_thread = sim_sched_self();
    g_layer_runs++;
}
void layer_rcu_fn(struct rcu_head *)
{
    g_layer_thread = sim_sched_self();
    g_layer_runs++;
}
void layer_work_fn(struct work_struct *) {}

TEST_F(ConcurrencyTest, TheTimerThreadWakesOnlyForANewEarliestTimer)
{
    g_layer_thread = nullptr;
    g_layer_runs = 0;
    struct timer_list first, behind;
    timer_setup(&first, layer_timer_fn, 0);
    timer_setup(&behind, layer_timer_fn, 0);
    mod_timer(&first, jiffies + 1);
    sim_time_advance_ms(jiffies_to_msecs(1));
    ASSERT_EQ(g_layer_runs.load(), 1);
    struct sim_sched_thread *timers = g_layer_thread.load();
    ASSERT_NE(timers, nullptr);
    mod_timer(&first, jiffies + 100);
    sim_run_pending();  // the timer thread has looked at it and sleeps
    ASSERT_TRUE(sim_sched_thread_state(timers).blocked);
    unsigned long wakes = sim_sched_thread_state(timers).wakes;
    mod_timer(&behind, jiffies + 200);
    mod_timer(&first, jiffies + 300);  // now behind the other one
    EXPECT_EQ(sim_sched_thread_state(timers).wakes, wakes) << "a timer armed behind the earliest woke the timer thread";
    sim_time_advance_ms(jiffies_to_msecs(200));
    EXPECT_EQ(g_layer_runs.load(), 2) << "the timer armed behind";
    sim_time_advance_ms(jiffies_to_msecs(100));
    EXPECT_EQ(g_layer_runs.load(), 3) << "the timer moved behind it";
    del_timer_sync(&first);
    del_timer_sync(&behind);
}

TEST_F(ConcurrencyTest, TheRcuThreadWakesOnlyForCallbacks)
{
    g_layer_thread = nullptr;
    g_layer_runs = 0;
    struct rcu_head a, b;
    call_rcu(&a, layer_rcu_fn);
    rcu_barrier();
    ASSERT_EQ(g_layer_runs.load(), 1);
    struct sim_sched_thread *rcu = g_layer_thread.load();
    ASSERT_NE(rcu, nullptr);
    ASSERT_TRUE(simtest::wait_until([&] { return sim_sched_thread_state(rcu).blocked; }, "the RCU thread asleep"));
    sim_run_pending();  // it has looked at its queue
    unsigned long wakes = sim_sched_thread_state(rcu).wakes;
    struct work_struct w;
    INIT_WORK(&w, layer_work_fn);
    for (int i = 0; i < 3; i++) {
        schedule_work(&w);
        flush_work(&w);
    }
    rcu_read_lock();
    rcu_read_unlock();
    EXPECT_EQ(sim_sched_thread_state(rcu).wakes, wakes) << "work items done woke the RCU thread";
    call_rcu(&b, layer_rcu_fn);
    rcu_barrier();
    EXPECT_EQ(g_layer_runs.load(), 2);
}

}  // namespace
