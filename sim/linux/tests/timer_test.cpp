// Timers and the tick count as drivers rely on them: a callback may free
// the object holding its timer, the synchronous cancels wait for a running
// callback, a re-arming hrtimer keeps running, and jiffies start close to a
// 32-bit wrap so that code keeping them in 32 bits fails early.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kernel_fixture.h"
#include "sim_wait.h"

#include <linux/cpumask.h>
#include <linux/hrtimer.h>
#include <linux/jiffies.h>
#include <linux/slab.h>
#include <linux/timer.h>
#include <linux/delay.h>
#include <linux/wait.h>

namespace {

using simtest::g_bugs;

class TimerTest : public simtest::KernelTest {};

constexpr auto kDeadline = std::chrono::seconds(30);

// Spins in real time until cond() holds or the deadline passes.
template <class C> bool spin_until(C cond)
{
    auto end = std::chrono::steady_clock::now() + kDeadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// ---- a callback frees what holds its timer -------------------------------
struct owner_of_timer {
    char before[40];
    struct timer_list timer;
    struct hrtimer hr;
    char after[40];
};
std::atomic<int> g_freed{0};
void free_in_timer(struct timer_list *t)
{
    struct owner_of_timer *o = from_timer(o, t, timer);
    kfree(o);
    g_freed++;
}
enum hrtimer_restart free_in_hrtimer(struct hrtimer *t)
{
    kfree(container_of(t, struct owner_of_timer, hr));
    g_freed++;
    return HRTIMER_NORESTART;
}

TEST_F(TimerTest, OneShotCallbackMayFreeItsContainingObject)
{
    struct {
        const char *name;
        void (*arm)(struct owner_of_timer *);
    } cases[] = {
        {"timer_list", [](struct owner_of_timer *o) {
             timer_setup(&o->timer, free_in_timer, 0);
             mod_timer(&o->timer, jiffies + 1);
         }},
        {"hrtimer", [](struct owner_of_timer *o) {
             hrtimer_init(&o->hr, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
             o->hr.function = free_in_hrtimer;
             hrtimer_start(&o->hr, ms_to_ktime(1), HRTIMER_MODE_REL);
         }},
        {"soft hrtimer", [](struct owner_of_timer *o) {
             hrtimer_init(&o->hr, CLOCK_MONOTONIC, HRTIMER_MODE_REL_SOFT);
             o->hr.function = free_in_hrtimer;
             hrtimer_start(&o->hr, ms_to_ktime(1), HRTIMER_MODE_REL_SOFT);
         }},
    };
    for (auto &c : cases) {
        g_freed = 0;
        auto *o = static_cast<struct owner_of_timer *>(kzalloc(sizeof(struct owner_of_timer), GFP_KERNEL));
        ASSERT_NE(nullptr, o);
        c.arm(o);
        sim_time_advance_ms(10);
        // AddressSanitizer reports any touch of the freed object.
        EXPECT_EQ(1, g_freed.load()) << c.name;
    }
    EXPECT_EQ(0, g_bugs.load());
}

// ---- synchronous cancels wait for a running callback ---------------------
struct gated_timer {
    struct timer_list timer;
    struct hrtimer hr;
    std::atomic<bool> in_callback{false}, release{false}, finished{false};
    std::atomic<int> runs{0};
    enum hrtimer_restart restart = HRTIMER_NORESTART;
};
void gated_body(struct gated_timer *g)
{
    g->runs++;
    g->in_callback = true;
    spin_until([&] { return g->release.load(); });
    g->finished = true;
}
void gated_timer_fn(struct timer_list *t)
{
    struct gated_timer *g = from_timer(g, t, timer);
    gated_body(g);
}
enum hrtimer_restart gated_hr_fn(struct hrtimer *t)
{
    struct gated_timer *g = container_of(t, struct gated_timer, hr);
    gated_body(g);
    if (g->restart == HRTIMER_RESTART)
        hrtimer_forward_now(t, ms_to_ktime(1));
    return g->restart;
}

TEST_F(TimerTest, SyncCancelFromAnotherThreadWaitsForTheCallback)
{
    struct {
        const char *name;
        bool hr;
        enum hrtimer_restart restart;
    } cases[] = {
        {"del_timer_sync", false, HRTIMER_NORESTART},
        {"hrtimer_cancel, one-shot", true, HRTIMER_NORESTART},
        {"hrtimer_cancel, re-arming", true, HRTIMER_RESTART},
    };
    for (auto &c : cases) {
        gated_timer g;
        g.restart = c.restart;
        if (c.hr) {
            hrtimer_init(&g.hr, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
            g.hr.function = gated_hr_fn;
            hrtimer_start(&g.hr, 0, HRTIMER_MODE_REL);  // due now: no clock step needed
        } else {
            timer_setup(&g.timer, gated_timer_fn, 0);
            mod_timer(&g.timer, jiffies);
        }
        ASSERT_TRUE(spin_until([&] { return g.in_callback.load(); })) << c.name;
        std::atomic<bool> returned{false}, finished_at_return{false};
        std::thread canceller([&] {
            if (c.hr)
                hrtimer_cancel(&g.hr);
            else
                del_timer_sync(&g.timer);
            finished_at_return = g.finished.load();
            returned = true;
        });
        // Give a wrong cancel the chance to return early; a right one waits
        // whatever the delay.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        g.release = true;
        canceller.join();
        EXPECT_TRUE(returned.load()) << c.name;
        EXPECT_TRUE(finished_at_return.load()) << c.name;
        if (c.hr)
            EXPECT_FALSE(hrtimer_active(&g.hr)) << c.name;
        else
            EXPECT_FALSE(timer_pending(&g.timer)) << c.name;
        // Nothing runs after the cancel, re-arming or not.
        int runs = g.runs.load();
        sim_time_advance_ms(10);
        EXPECT_EQ(runs, g.runs.load()) << c.name;
    }
}

// ---- a timer queued on another CPU while it runs ------------------------
struct pinned_timer {
    struct timer_list t;
    std::atomic<int> runs{0};
    std::atomic<int> last_cpu{-1};
};
void pinned_fn(struct timer_list *t)
{
    pinned_timer *p = from_timer(p, t, t);
    p->last_cpu = smp_processor_id();
    p->runs++;
}

// The timer thread takes a due timer's CPU while add_timer_on may be moving
// it to another one from a driver's thread; under ThreadSanitizer a CPU
// written or read outside the timer lock shows up here as a race.
TEST_F(TimerTest, ATimerQueuedOnAnotherCpuWhileItRuns)
{
    sim_set_online_cpus(4);
    pinned_timer p;
    timer_setup(&p.t, pinned_fn, 0);
    p.t.expires = jiffies;  // due at once, every time it is queued
    for (int i = 0; i < 3000; i++)
        add_timer_on(&p.t, i % 3);
    add_timer_on(&p.t, 3);
    EXPECT_TRUE(spin_until([&] { return !timer_pending(&p.t) && p.last_cpu.load() == 3; }))
        << "runs " << p.runs.load() << ", last on CPU " << p.last_cpu.load();
    del_timer_sync(&p.t);
    EXPECT_GE(p.runs.load(), 1);
}

std::atomic<int> g_rearm_runs{0};
enum hrtimer_restart rearm_fn(struct hrtimer *t)
{
    g_rearm_runs++;
    hrtimer_forward_now(t, ms_to_ktime(2));
    return HRTIMER_RESTART;
}

TEST_F(TimerTest, ReArmingHrtimerRunsAgainUntilCancelled)
{
    g_rearm_runs = 0;
    struct hrtimer t;
    hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    t.function = rearm_fn;
    hrtimer_start(&t, ms_to_ktime(2), HRTIMER_MODE_REL);
    sim_time_advance_ms(9);
    EXPECT_EQ(4, g_rearm_runs.load());
    EXPECT_TRUE(hrtimer_active(&t));
    EXPECT_EQ(1, hrtimer_cancel(&t));
    EXPECT_FALSE(hrtimer_active(&t));
    sim_time_advance_ms(10);
    EXPECT_EQ(4, g_rearm_runs.load());
}

// ---- jiffies start before a 32-bit wrap ----------------------------------
// A driver's time-out check done right, and one that keeps the deadline in
// 32 bits and compares with '<': the second believes a deadline that wrapped
// past 2^32 has already passed.
bool expired_right(unsigned long deadline) { return time_after(jiffies, deadline); }
bool expired_u32(u32 deadline) { return deadline < (u32)jiffies; }

TEST_F(TimerTest, JiffiesStartAtInitialJiffies)
{
    EXPECT_EQ(INITIAL_JIFFIES, jiffies);
    EXPECT_EQ(0xfffedb08UL, INITIAL_JIFFIES);
    EXPECT_EQ(INITIAL_JIFFIES, (unsigned long)get_jiffies_64());
    // ktime keeps its own origin: one second of uptime.
    EXPECT_EQ((ktime_t)NSEC_PER_SEC, ktime_get());
    sim_time_advance_ms(1000);
    EXPECT_EQ(INITIAL_JIFFIES + HZ, jiffies);
    sim_reset();
    EXPECT_EQ(INITIAL_JIFFIES, jiffies);
}

std::atomic<int> g_wrap_fired{0};
std::atomic<unsigned long> g_wrap_fired_at{0};
void wrap_timer_fn(struct timer_list *)
{
    g_wrap_fired_at = jiffies;
    g_wrap_fired++;
}

TEST_F(TimerTest, TimeOutsAcrossThe32BitWrap)
{
    // 295 s after boot, a 10 s deadline lies past 2^32.
    sim_time_advance_ms(295 * 1000);
    unsigned long deadline = jiffies + msecs_to_jiffies(10 * 1000);
    ASSERT_LT((u32)deadline, (u32)jiffies);
    struct timer_list t;
    timer_setup(&t, wrap_timer_fn, 0);
    g_wrap_fired = 0;
    mod_timer(&t, deadline);
    EXPECT_FALSE(expired_right(deadline));
    EXPECT_TRUE(expired_u32((u32)deadline)) << "a 32-bit deadline compared with '<' must fail here";
    sim_time_advance_ms(5 * 1000);
    EXPECT_FALSE(expired_right(deadline));
    EXPECT_EQ(0, g_wrap_fired.load());
    sim_time_advance_ms(5 * 1000 + 4);
    EXPECT_TRUE(expired_right(deadline));
    EXPECT_EQ(1, g_wrap_fired.load());
    EXPECT_EQ(deadline, g_wrap_fired_at.load());
    del_timer_sync(&t);
}

// In real time the tick count is the clock's, however long the layer has
// been idle: nothing of the layer looks at the clock while the host
// sleeps here, yet jiffies have moved on by the time slept, and a timer
// armed at `jiffies + n` afterwards fires no earlier than n - 1 ticks later
// (a tick count brought up to the clock only when the layer looked at it
// put that deadline in the past, and the timer fired at once).
std::atomic<int> g_idle_fired{0};
std::atomic<long long> g_idle_fired_at{0};
long long host_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
void idle_timer_fn(struct timer_list *)
{
    g_idle_fired_at = host_ns();
    g_idle_fired++;
}

TEST_F(TimerTest, JiffiesKeepUpWithTheRealClockWhileTheLayerIsIdle)
{
    sim_time_set_mode(SIM_TIME_REAL);
    struct timer_list t;
    timer_setup(&t, idle_timer_fn, 0);
    g_idle_fired = 0;
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        unsigned long j0 = jiffies;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_GE(jiffies - j0, 200UL / (1000 / HZ) - 1);
        long long armed = host_ns();
        mod_timer(&t, jiffies + msecs_to_jiffies(100));
        ASSERT_TRUE(spin_until([&] { return g_idle_fired.load() == round + 1; }));
        EXPECT_GE(g_idle_fired_at.load() - armed, (long long)(msecs_to_jiffies(100) - 1) * TICK_NSEC);
    }
    del_timer_sync(&t);
    EXPECT_EQ(0, g_bugs.load());
}

// A wait-queue wait whose queue is woken more often than once a tick,
// its condition staying false, still times out at its time (between
// timeout - 1 and timeout + 1 ticks): each wake-up gives back the jiffies
// left to the wait's last tick, not a remainder rounded up to a whole tick
// from the wake-up, which pushed the end back at every one and kept such a
// wait from ever timing out while the queue was busy.
TEST_F(TimerTest, AWaitOnABusyQueueStillTimesOut)
{
    wait_queue_head_t wq;
    init_waitqueue_head(&wq);
    constexpr long kTimeout = 5;
    struct {
        const char *name;
        long (*wait)(wait_queue_head_t &, long);
    } cases[] = {
        {"wait_event_timeout", [](wait_queue_head_t &q, long t) -> long { return wait_event_timeout(q, false, t); }},
        {"wait_event_interruptible_timeout",
         [](wait_queue_head_t &q, long t) -> long { return wait_event_interruptible_timeout(q, false, t); }},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // Off a tick boundary, as a wait mostly begins.
        msleep(1);
        std::atomic<bool> over{false};
        std::atomic<long> answer{-2};
        std::atomic<long long> took{0};
        simtest::held_thread waiter([&] {
            ktime_t t0 = ktime_get();
            answer = k.wait(wq, kTimeout);
            took = ktime_get() - t0;
            over = true;
        });
        for (int i = 0; i < 200 && !over; i++) {
            msleep(1);
            wake_up(&wq);
        }
        waiter.join();
        EXPECT_EQ(0, answer.load());
        EXPECT_GE(took.load(), (kTimeout - 1) * TICK_NSEC);
        EXPECT_LE(took.load(), (kTimeout + 1) * TICK_NSEC);
    }
    EXPECT_EQ(0, g_bugs.load());
}

// A nanosecond timed wait ends at its deadline, not at a tick: off a tick
// boundary, however often its queue is woken with the condition false; it
// answers 0 when the condition held, -ETIME when the time ran out.
TEST_F(TimerTest, AnHrtimeoutWaitEndsAtItsNanosecond)
{
    wait_queue_head_t wq;
    init_waitqueue_head(&wq);
    msleep(1);
    sim_time_advance_ns(123);  // off a tick boundary and a microsecond
    constexpr ktime_t kWait = 41600;
    std::atomic<int> answer{1};
    std::atomic<long long> took{0};
    std::atomic<bool> over{false};
    simtest::held_thread waiter([&] {
        ktime_t t0 = ktime_get();
        answer = wait_event_hrtimeout(wq, false, kWait);
        took = ktime_get() - t0;
        over = true;
    });
    for (int i = 0; i < 20 && !over; i++)
        wake_up(&wq);
    waiter.join();
    EXPECT_EQ(-ETIME, answer.load());
    EXPECT_EQ(kWait, took.load()) << "the virtual clock stops at the deadline itself";

    std::atomic<bool> ready{false};
    simtest::held_thread early([&] { answer = wait_event_hrtimeout(wq, ready.load(), (ktime_t)NSEC_PER_SEC); });
    ready = true;
    wake_up(&wq);
    early.join();
    EXPECT_EQ(0, answer.load());
    EXPECT_EQ(0, g_bugs.load());
}

// A wait with MAX_SCHEDULE_TIMEOUT (or any time-out whose deadline lies
// beyond the clock's range) has no deadline: well after boot it still
// sleeps until its condition holds and answers MAX_SCHEDULE_TIMEOUT.
TEST_F(TimerTest, AWaitWithoutALimitSleepsUntilItsCondition)
{
    sim_time_advance_ms(10 * 1000);
    wait_queue_head_t wq;
    init_waitqueue_head(&wq);
    std::atomic<bool> ready{false};
    for (long limit : {(long)MAX_SCHEDULE_TIMEOUT, LONG_MAX / 2}) {
        ready = false;
        std::atomic<bool> held_at_return{false};
        std::atomic<long> answer{-1};
        simtest::held_thread waiter([&] {
            answer = wait_event_timeout(wq, ready.load(), limit);
            held_at_return = ready.load();
        });
        // The waiter holds the clock until it sleeps: once this sleep is
        // over it is asleep in the wait, or it has returned without cause.
        msleep(100);
        ready = true;
        wake_up(&wq);
        waiter.join();
        EXPECT_TRUE(held_at_return.load()) << limit;
        EXPECT_EQ(limit, answer.load());
    }
}

}  // namespace

namespace {

// A pinned wall clock moves only by shifts, however long the host takes;
// unpinned it follows the host again.
TEST_F(TimerTest, PinnedWallClockMovesOnlyByShifts)
{
    sim_time_pin_real(true);
    ktime_t a = ktime_get_real();
    EXPECT_EQ(ktime_get_real(), a);
    sim_time_shift_real(1500 * NSEC_PER_MSEC);
    EXPECT_EQ(ktime_get_real(), a + 1500 * NSEC_PER_MSEC);
    sim_time_shift_real(-500 * NSEC_PER_MSEC);
    EXPECT_EQ(ktime_get_real_seconds(), (a + 1000 * NSEC_PER_MSEC) / NSEC_PER_SEC);
    sim_time_pin_real(false);
    EXPECT_GE(ktime_get_real(), a + 1000 * NSEC_PER_MSEC);
}

}  // namespace
