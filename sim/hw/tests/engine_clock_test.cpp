// Task bodies that state their length before their work, on a clock that
// moves by itself as the layer's virtual clock does: to the earliest
// deadline once every thread holding it waits. A body that stated its
// length lets the clock run on while it works, up to its due time, and
// its task completes at start + the longer of the stated and the final
// length; one that states nothing holds the clock until it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <hw/copy_engine.h>
#include <hw/engine_model.h>

namespace {

// The clock: threads that entered (the model's) hold it while they run;
// it moves to the earliest deadline of their timed waits when every one of
// them waits and has looked at its condition since it was last woken.
// With `keyed`, it also has the keyed waits, as strict as they may be: a
// wait on a key looks again only at a wake of that key or once the clock
// reached its deadline, never at a plain wake or another move of the
// clock, so a wake the model leaves out shows as a thread that never looks.
struct SelfClock {
    std::mutex lock;
    std::condition_variable cv;
    uint64_t now = 0;
    int holders = 0, waiting = 0;
    std::multiset<uint64_t> deadlines;
    static thread_local bool held;
    bool keyed = false;
    // False: the environment has no virtual clock, so a body holds the
    // clock while it works, statement or not (as in real time).
    bool virtual_time = true;
    struct Waiter {
        const void *key;     // null: a plain wait
        uint64_t until;      // 0: no deadline
        bool counted;        // its thread holds the clock
        uint64_t kicks = 0;  // wake-ups that reached it
        bool idle = false;   // looked since its last wake-up, found nothing
    };
    std::vector<Waiter *> waiters;
    std::map<const void *, unsigned> keyed_wakes;  // wake_for calls by key

    // Plain waits look again at `all` or a plain wake, keyed ones at a wake
    // of their key (`key`), or when `all` finds their deadline reached.
    void kick_locked(bool all, const void *key)
    {
        for (Waiter *w : waiters)
            if (key ? w->key == key : (!w->key || (all && w->until && w->until <= now))) {
                w->kicks++;
                w->idle = false;
            }
        cv.notify_all();
    }
    void advance_locked()
    {
        if (waiting != holders || deadlines.empty() || *deadlines.begin() <= now)
            return;
        for (const Waiter *w : waiters)
            if (w->counted && !w->idle)
                return;
        now = *deadlines.begin();
        kick_locked(true, nullptr);
    }
    void wait(bool (*pred)(void *), void *arg, uint64_t timeout) { wait_on(nullptr, pred, arg, timeout); }
    void wait_on(const void *key, bool (*pred)(void *), void *arg, uint64_t timeout)
    {
        std::unique_lock<std::mutex> g(lock);
        Waiter w{key, timeout ? now + timeout : 0, held};
        waiters.push_back(&w);
        std::multiset<uint64_t>::iterator dl;
        if (w.counted) {
            waiting++;
            if (w.until)
                dl = deadlines.insert(w.until);
        }
        for (;;) {
            uint64_t seen = w.kicks;
            w.idle = false;
            g.unlock();
            bool ok = pred(arg);
            g.lock();
            if (ok || (w.until && now >= w.until))
                break;
            if (w.kicks != seen)
                continue;
            w.idle = true;
            if (w.counted) {
                advance_locked();
                if (w.kicks != seen)
                    continue;
            }
            cv.wait(g, [&] { return w.kicks != seen; });
        }
        waiters.erase(std::find(waiters.begin(), waiters.end(), &w));
        if (w.counted) {
            waiting--;
            if (w.until)
                deadlines.erase(dl);
        }
    }
    void wake()
    {
        std::lock_guard<std::mutex> g(lock);
        kick_locked(false, nullptr);
    }
    void wake_for(const void *key)
    {
        std::lock_guard<std::mutex> g(lock);
        keyed_wakes[key]++;
        kick_locked(false, key);
    }
    unsigned wakes_of(const void *key)
    {
        std::lock_guard<std::mutex> g(lock);
        return keyed_wakes[key];
    }
    // Whether a keyed wait on `key` (`other`: on another key, with no
    // deadline: an idle core's thread) has looked and sleeps.
    bool idle_on(const void *key, bool other = false)
    {
        std::lock_guard<std::mutex> g(lock);
        for (const Waiter *w : waiters)
            if (w->key && (other ? w->key != key && !w->until : w->key == key) && w->idle)
                return true;
        return false;
    }
    void enter()
    {
        std::lock_guard<std::mutex> g(lock);
        holders++;
        held = true;
    }
    void exit()
    {
        std::lock_guard<std::mutex> g(lock);
        holders--;
        held = false;
        advance_locked();
    }
    uint64_t time()
    {
        std::lock_guard<std::mutex> g(lock);
        return now;
    }
    hw_engine_env env()
    {
        hw_engine_env e{};
        e.ctx = this;
        e.wait = [](void *c, bool (*pred)(void *), void *arg, uint64_t t) { static_cast<SelfClock *>(c)->wait(pred, arg, t); };
        e.wake = [](void *c) { static_cast<SelfClock *>(c)->wake(); };
        e.now_ns = [](void *c) { return static_cast<SelfClock *>(c)->time(); };
        e.thread_enter = [](void *c) { static_cast<SelfClock *>(c)->enter(); };
        e.thread_exit = [](void *c) { static_cast<SelfClock *>(c)->exit(); };
        if (virtual_time)
            e.virtual_clock = [](void *) { return true; };
        if (keyed) {
            e.wait_for = [](void *c, const void *key, bool (*pred)(void *), void *arg, uint64_t t) {
                static_cast<SelfClock *>(c)->wait_on(key, pred, arg, t);
            };
            e.wake_for = [](void *c, const void *key) { static_cast<SelfClock *>(c)->wake_for(key); };
        }
        return e;
    }
};
thread_local bool SelfClock::held = false;

// What each core's body does: states a length (0: nothing), waits until
// the test lets it go on (when `gated`), and sets its final length.
struct Script {
    uint64_t stated = 0, final_ns = 0;
    bool gated = false;
    bool error = false;  // an error completion (code 7)
    bool dma = false;    // a DMA access, which faults (no memory is bound)
    // Let go, it states this longer length and waits to be let go again.
    uint64_t raised = 0;
};
struct Bodies {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<Script> script;
    std::vector<bool> inside, go, go2;
    std::vector<bool> raised;  // the body stated its longer length
    std::vector<unsigned> ran;  // bodies ended
    std::vector<std::thread::id> thread;  // where each core's last body ran
};

hw_engine_result body(void *ctx, hw_engine_task *t)
{
    auto *b = static_cast<Bodies *>(ctx);
    unsigned i = hw_engine_task_core(t);
    Script s;
    {
        std::lock_guard<std::mutex> g(b->lock);
        s = b->script[i];
    }
    if (s.stated)
        hw_engine_task_expect_ns(t, s.stated);
    std::unique_lock<std::mutex> g(b->lock);
    b->inside[i] = true;
    b->thread[i] = std::this_thread::get_id();
    b->cv.notify_all();
    if (s.gated)
        b->cv.wait_for(g, std::chrono::seconds(60), [&] { return b->go[i]; });
    if (s.raised) {
        g.unlock();
        hw_engine_task_expect_ns(t, s.raised);
        g.lock();
        b->raised[i] = true;
        b->cv.notify_all();
        b->cv.wait_for(g, std::chrono::seconds(60), [&] { return b->go2[i]; });
    }
    b->inside[i] = false;
    b->ran[i]++;
    g.unlock();
    hw_engine_task_ns(t, s.final_ns);
    if (s.dma) {
        uint32_t word;
        (void)hw_engine_dma_read(t, 0x1000, &word, sizeof(word));
    }
    if (s.error) {
        hw_engine_task_error(t, 7);
        return HW_ENGINE_ERROR;
    }
    return HW_ENGINE_DONE;
}

// The interrupt side: every assertion of a line with the thread it came
// from, and a handler run on it (as a driver's, on the same thread).
struct Irqs {
    std::mutex lock;
    struct Raise {
        unsigned line;
        std::thread::id thread;
    };
    std::vector<Raise> raised;
    std::map<unsigned, bool> level;
    std::function<void(unsigned line)> handler;
};
Irqs *g_irqs = nullptr;

int set_line(void *, unsigned line, bool on)
{
    Irqs *q = g_irqs;
    std::function<void(unsigned)> h;
    {
        std::lock_guard<std::mutex> g(q->lock);
        q->level[line] = on;
        if (on) {
            q->raised.push_back({line, std::this_thread::get_id()});
            h = q->handler;
        }
    }
    if (h)
        h(line);
    return 1;
}

// Waits (real time, generous) until cond() holds.
bool eventually(const std::function<bool()> &cond)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Each test runs on the clock with plain waits only, and again with keyed
// ones (`Keyed`: the model's thread and each idle core's thread wait on keys
// of their own, as in the media fixture).
class EngineClock : public ::testing::TestWithParam<bool> {
protected:
    // Cores with lines (`with_lines`: core i's normal line 40 + i, its
    // error line 50 + i) and the bodies of `s`.
    void make(std::vector<Script> s, bool with_lines = false)
    {
        bodies_.script = s;
        bodies_.inside.assign(s.size(), false);
        bodies_.go.assign(s.size(), false);
        bodies_.go2.assign(s.size(), false);
        bodies_.raised.assign(s.size(), false);
        bodies_.ran.assign(s.size(), 0);
        bodies_.thread.assign(s.size(), std::thread::id());
        std::vector<hw_engine_core_desc> d(s.size(), hw_engine_core_desc{0, 0, 100});
        if (with_lines)
            for (unsigned i = 0; i < d.size(); i++)
                d[i] = {40 + i, 50 + i, 100};
        hw_engine_config cfg{};
        cfg.name = "clock";
        cfg.phys = 0x7A500000ULL;
        cfg.cores = (unsigned)s.size();
        cfg.core = d.data();
        cfg.map = hw_copy_regmap();
        cfg.ops.ctx = &bodies_;
        cfg.ops.task = body;
        clock_.keyed = GetParam();
        cfg.env = clock_.env();
        if (with_lines) {
            g_irqs = &irqs_;
            cfg.env.set_line = set_line;
        }
        m_ = hw_engine_create(cfg);
        ASSERT_NE(m_, nullptr);
    }
    void TearDown() override
    {
        release(0);
        release(1);
        hw_engine_destroy(m_);
    }
    void start(unsigned core)
    {
        hw_regbank_access_write(hw_engine_bank(m_), core * HW_COPY_STRIDE + HW_COPY_START, 1, 4);
    }
    void release(unsigned core)
    {
        std::lock_guard<std::mutex> g(bodies_.lock);
        if (core < bodies_.go.size())
            bodies_.go[core] = bodies_.go2[core] = true;
        bodies_.cv.notify_all();
    }
    bool inside(unsigned core)
    {
        std::lock_guard<std::mutex> g(bodies_.lock);
        return bodies_.inside[core];
    }
    unsigned ran(unsigned core)
    {
        std::lock_guard<std::mutex> g(bodies_.lock);
        return bodies_.ran[core];
    }
    bool completed(unsigned core) { return hw_engine_get_state(m_, core).completions == 1; }
    uint64_t finished(unsigned core) { return hw_engine_get_state(m_, core).finished_ns; }

    void wr(unsigned core, uint32_t off, uint32_t v)
    {
        hw_regbank_access_write(hw_engine_bank(m_), core * HW_COPY_STRIDE + off, v, 4);
    }
    uint32_t rd(unsigned core, uint32_t off)
    {
        return (uint32_t)hw_regbank_access_read(hw_engine_bank(m_), core * HW_COPY_STRIDE + off, 4);
    }
    std::vector<Irqs::Raise> raised()
    {
        std::lock_guard<std::mutex> g(irqs_.lock);
        return irqs_.raised;
    }
    bool high(unsigned line)
    {
        std::lock_guard<std::mutex> g(irqs_.lock);
        return irqs_.level[line];
    }
    std::thread::id body_thread(unsigned core)
    {
        std::lock_guard<std::mutex> g(bodies_.lock);
        return bodies_.thread[core];
    }

    SelfClock clock_;
    Bodies bodies_;
    Irqs irqs_;
    hw_engine_model *m_ = nullptr;
};

// One core: the completion comes at the longer of the stated and the final
// length, whichever the body set first.
TEST_P(EngineClock, CompletionAtTheLongerOfStatedAndFinalLength)
{
    struct Case {
        const char *name;
        uint64_t stated, final_ns, due;
    } cases[] = {
        {"stated shorter than the work", 100, 300, 300},
        {"stated longer than the work", 300, 100, 300},
        {"stated exactly", 200, 200, 200},
        {"nothing stated", 0, 250, 250},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        make({{k.stated, k.final_ns, false}});
        uint64_t t0 = clock_.time();
        start(0);
        ASSERT_TRUE(eventually([&] { return completed(0); }));
        EXPECT_EQ(finished(0) - t0, k.due);
        EXPECT_EQ(hw_engine_get_state(m_, 0).started_ns, t0);
        hw_engine_destroy(m_);
        m_ = nullptr;
    }
}

// Where a body holds the clock while it works (no virtual clock), its
// statements of its length are no news for the model's thread: the body's
// own thread times the task when it ends. The model's thread, asleep at
// the start, is never woken (keyed waits), and the task completes at the
// longest length stated.
TEST_P(EngineClock, StatementsOfABodyHoldingTheClockWakeNobody)
{
    clock_.virtual_time = false;
    Script s{100, 100, true};
    s.raised = 160;
    make({s});
    unsigned wakes = 0;
    if (GetParam()) {
        ASSERT_TRUE(eventually([&] { return clock_.idle_on(m_); }));
        wakes = clock_.wakes_of(m_);
    }
    uint64_t t0 = clock_.time();
    start(0);
    ASSERT_TRUE(eventually([&] { return inside(0); }));
    EXPECT_EQ(clock_.time(), t0) << "the body holds the clock";
    release(0);
    ASSERT_TRUE(eventually([&] { return completed(0); }));
    EXPECT_EQ(finished(0) - t0, 160u);
    if (GetParam()) {
        ASSERT_TRUE(eventually([&] { return clock_.idle_on(m_, true); }));
        EXPECT_EQ(clock_.wakes_of(m_), wakes) << "the model's thread was woken for nothing";
    }
}

// Two cores, core 0's body working long in real time. With its length
// stated, core 1's shorter task completes at its own due time while core
// 0's body still works, the clock holds at core 0's due time until that
// body ends, and core 0 completes there, before a later deadline of
// another thread. Without the statement, core 0's body holds the clock at
// the start until it ends.
TEST_P(EngineClock, StaggeredBodiesCompleteInDueOrder)
{
    struct Case {
        const char *name;
        uint64_t stated0;
    } cases[] = {{"core 0 stated its length", 1000}, {"core 0 stated nothing", 0}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        make({{k.stated0, 1000, true}, {50, 50, false}});
        uint64_t t0 = clock_.time();
        // Another thread of the clock's, asleep until far later: the clock
        // would move there if nothing held it.
        // The test holds the clock while it starts both tasks.
        clock_.enter();
        std::thread sleeper([&] {
            clock_.enter();
            clock_.wait([](void *) { return false; }, nullptr, 100000);
            clock_.exit();
        });
        // Whatever fails below, the sleeper is woken and joined: the test
        // stops holding the clock, core 0's body is let go.
        struct Joiner {
            std::function<void()> f;
            ~Joiner() { f(); }
        } joiner{[&] {
            if (SelfClock::held)
                clock_.exit();
            release(0);
            if (sleeper.joinable())
                sleeper.join();
        }};
        bool asleep = eventually([&] {
            std::lock_guard<std::mutex> g(clock_.lock);
            return clock_.deadlines.count(t0 + 100000) == 1;
        });
        start(0);
        bool in0 = eventually([&] { return inside(0); });
        start(1);
        if (!k.stated0) {
            // Core 0's body holds the clock from here; core 1's ends.
            EXPECT_TRUE(eventually([&] { return ran(1) == 1; }));
        }
        clock_.exit();
        EXPECT_TRUE(asleep);
        ASSERT_TRUE(in0);
        if (k.stated0) {
            ASSERT_TRUE(eventually([&] { return completed(1); }));
            EXPECT_TRUE(inside(0)) << "core 1 completed while core 0's body worked";
            EXPECT_EQ(finished(1) - t0, 50u);
            ASSERT_TRUE(eventually([&] { return clock_.time() - t0 == 1000; })) << clock_.time() - t0;
        } else {
            EXPECT_EQ(clock_.time(), t0) << "a body that stated nothing holds the clock";
            EXPECT_FALSE(completed(1));
        }
        EXPECT_FALSE(completed(0));
        release(0);
        ASSERT_TRUE(eventually([&] { return completed(0) && completed(1); }));
        EXPECT_EQ(finished(0) - t0, 1000u) << "core 0 completed at its due time, not past it";
        EXPECT_EQ(finished(1) - t0, 50u);
        sleeper.join();
        EXPECT_EQ(clock_.time() - t0, 100000u);
        hw_engine_destroy(m_);
        m_ = nullptr;
    }
}

// A reset while a body that stated its length works: the task is dropped,
// and the body's thread holds the clock again when it ends.
TEST_P(EngineClock, ResetWhileAStatedBodyWorks)
{
    make({{500, 500, true}});
    uint64_t t0 = clock_.time();
    start(0);
    ASSERT_TRUE(eventually([&] { return inside(0); }));
    // The clock runs on to the body's due time and holds there.
    ASSERT_TRUE(eventually([&] { return clock_.time() - t0 == 500; }));
    hw_regbank_access_write(hw_engine_bank(m_), HW_COPY_RESET, 1, 4);
    release(0);
    ASSERT_TRUE(eventually([&] { return ran(0) == 1; }));
    hw_engine_settle(m_);
    EXPECT_EQ(hw_engine_get_state(m_, 0).completions, 0u);
    EXPECT_EQ(hw_engine_get_state(m_, 0).resets, 1u);
    EXPECT_EQ(clock_.time() - t0, 500u);
    // The body's run is counted as it returns; the core's thread takes its
    // hold again just after, so that is waited for, not read at once.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(clock_.lock);
        return clock_.holders == 2;
    })) << "the model's thread and the core's thread hold the clock again";
}

// A body that states a longer length while the clock holds at the length
// it stated first (a command list, frame by frame) lets the clock run on
// to the new due time while it still works, and completes there.
TEST_P(EngineClock, ALongerStatementLetsTheClockRunOn)
{
    Script s{100, 100, true};
    s.raised = 400;
    make({s});
    uint64_t t0 = clock_.time();
    start(0);
    ASSERT_TRUE(eventually([&] { return inside(0) && clock_.time() - t0 == 100; }));
    {
        std::lock_guard<std::mutex> g(bodies_.lock);
        bodies_.go[0] = true;
        bodies_.cv.notify_all();
    }
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(bodies_.lock);
        return bodies_.raised[0] && clock_.time() - t0 == 400;
    })) << clock_.time() - t0;
    EXPECT_TRUE(inside(0));
    EXPECT_FALSE(completed(0));
    release(0);
    ASSERT_TRUE(eventually([&] { return completed(0); }));
    EXPECT_EQ(finished(0) - t0, 400u);
}

// A task whose due time has come when its body ends is completed by the
// core's own thread: the status, raw bits and lines are those the model's
// thread would set, at the same virtual time, the handler runs on that
// thread, and what it does there (the next start, a reset, a clear) acts
// as it does from anywhere. A body that ends before its due time has its
// thread wait for that time and complete the task then; one whose clock
// stops as it ends, or while its thread waits, completes once the clock
// runs again, with the time it had left.
TEST_P(EngineClock, ACompletionDueWhenItsBodyEndsComesFromItsThread)
{
    enum class then { nothing, start_again, reset, clear };
    // The thread the completion comes from: the body's, the model's, or
    // either (a body whose clock stops and runs again as it ends: its
    // thread may look before the stop or after the clock runs again).
    enum class from { body, model, either };
    struct Case {
        const char *name;
        Script script;
        hw_engine_fault fault;
        uint64_t late;
        bool masked;        // the lines masked until the task has completed
        bool hold_clock;    // the test holds the clock until the body has ended
        bool clock_off;     // the core's clock is off as the body ends, on again after
        then handler;
        uint64_t due;       // after the start
        uint32_t raw, status;
        unsigned line;      // asserted (0: none before the unmask)
        from origin;        // of the first assertion
    } cases[] = {
        {"done", {100, 100, true}, HW_ENGINE_FAULT_NONE, 0, false, false, false, then::nothing, 100, HW_COPY_INT_DONE,
         HW_COPY_ST_DONE | HW_COPY_ST_CLOCK_ON, 40, from::body},
        {"longer than stated", {100, 160, true}, HW_ENGINE_FAULT_NONE, 0, false, false, false, then::nothing, 160,
         HW_COPY_INT_DONE, HW_COPY_ST_DONE | HW_COPY_ST_CLOCK_ON, 40, from::body},
        {"clock off as the body ends", {100, 100, true}, HW_ENGINE_FAULT_NONE, 0, false, false, true, then::nothing,
         100, HW_COPY_INT_DONE, HW_COPY_ST_DONE | HW_COPY_ST_CLOCK_ON, 40, from::either},
        {"error", {100, 100, true, true}, HW_ENGINE_FAULT_NONE, 0, false, false, false, then::nothing, 100, HW_COPY_INT_ERR,
         HW_COPY_ST_DONE | HW_COPY_ST_ERROR | HW_COPY_ST_CLOCK_ON, 50, from::body},
        {"DMA fault", {100, 100, true, false, true}, HW_ENGINE_FAULT_NONE, 0, false, false, false, then::nothing, 100,
         HW_COPY_INT_BUS, HW_COPY_ST_DONE | HW_COPY_ST_ERROR | HW_COPY_ST_CLOCK_ON, 50, from::body},
        {"asks for a reset", {100, 100, true}, HW_ENGINE_FAULT_NEED_RESET, 0, false, false, false, then::nothing, 100,
         HW_COPY_INT_DONE, HW_COPY_ST_DONE | HW_COPY_ST_NEED_RESET | HW_COPY_ST_CLOCK_ON, 40, from::body},
        {"late", {100, 100, true}, HW_ENGINE_FAULT_LATE, 40, false, false, false, then::nothing, 140, HW_COPY_INT_DONE,
         HW_COPY_ST_DONE | HW_COPY_ST_CLOCK_ON, 40, from::body},
        {"masked", {100, 100, true}, HW_ENGINE_FAULT_NONE, 0, true, false, false, then::nothing, 100, HW_COPY_INT_DONE,
         HW_COPY_ST_DONE | HW_COPY_ST_CLOCK_ON, 0, from::model},
        {"handler starts the next task", {100, 100, true}, HW_ENGINE_FAULT_NONE, 0, false, false, false, then::start_again,
         100, HW_COPY_INT_DONE, HW_COPY_ST_DONE | HW_COPY_ST_CLOCK_ON, 40, from::body},
        {"handler resets the core", {100, 100, true}, HW_ENGINE_FAULT_NONE, 0, false, false, false, then::reset, 100, 0,
         HW_COPY_ST_CLOCK_ON, 40, from::body},
        {"handler clears the event", {100, 100, true}, HW_ENGINE_FAULT_NONE, 0, false, false, false, then::clear, 100, 0,
         HW_COPY_ST_DONE | HW_COPY_ST_CLOCK_ON, 40, from::body},
        {"ends before its due time", {100, 100, false}, HW_ENGINE_FAULT_NONE, 0, false, true, false, then::nothing, 100,
         HW_COPY_INT_DONE, HW_COPY_ST_DONE | HW_COPY_ST_CLOCK_ON, 40, from::body},
        {"clock off while its thread waits", {100, 100, false}, HW_ENGINE_FAULT_NONE, 0, false, true, true,
         then::nothing, 100, HW_COPY_INT_DONE, HW_COPY_ST_DONE | HW_COPY_ST_CLOCK_ON, 40, from::either},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        {
            std::lock_guard<std::mutex> g(irqs_.lock);
            irqs_.raised.clear();
            irqs_.level.clear();
            irqs_.handler = nullptr;
        }
        make({k.script}, true);
        std::atomic<unsigned> handled{0};
        if (k.handler != then::nothing) {
            std::lock_guard<std::mutex> g(irqs_.lock);
            irqs_.handler = [&, h = k.handler](unsigned) {
                // Only the first completion's handler acts.
                if (handled++)
                    return;
                if (h == then::start_again) {
                    wr(0, HW_COPY_INT_CLR, HW_COPY_INT_DONE);
                    wr(0, HW_COPY_START, 1);
                } else if (h == then::reset) {
                    wr(0, HW_COPY_RESET, 1);
                } else {
                    wr(0, HW_COPY_INT_CLR, HW_COPY_INT_DONE);
                }
            };
        }
        if (!k.masked)
            wr(0, HW_COPY_INT_EN, HW_COPY_INT_DONE | HW_COPY_INT_ERR | HW_COPY_INT_BUS);
        if (k.fault != HW_ENGINE_FAULT_NONE)
            hw_engine_inject(m_, 0, k.fault, 1, k.late);
        if (k.hold_clock)
            clock_.enter();
        uint64_t t0 = clock_.time();
        // With keyed waits, the model's thread, asleep at the start, is
        // woken only when it has something to act on: once by the body's
        // statement of its length, which it times; not by the start (the
        // core's thread takes the body), nor by a completion its core's
        // thread makes (the model's thread holds the clock at the due time,
        // or waits for nothing timed).
        bool quiet = GetParam() && k.handler == then::nothing && !k.clock_off && !k.masked;
        unsigned model_wakes = 0;
        if (quiet) {
            ASSERT_TRUE(eventually([&] { return clock_.idle_on(m_); }));
            model_wakes = clock_.wakes_of(m_) + (k.script.stated ? 1 : 0);
        }
        start(0);
        if (!k.script.gated) {
            ASSERT_TRUE(eventually([&] { return ran(0) == 1; }));
        } else {
            // The clock runs on to the due time while the body works.
            ASSERT_TRUE(eventually([&] { return inside(0) && clock_.time() - t0 == k.script.stated + k.late; }));
            if (k.clock_off)
                wr(0, HW_COPY_CLK_EN, 0);
            release(0);
        }
        if (k.clock_off) {
            // (A body that ended before its due time: its thread waits for
            // that time, or is about to, when the clock stops.)
            if (!k.script.gated)
                wr(0, HW_COPY_CLK_EN, 0);
            ASSERT_TRUE(eventually([&] { return ran(0) == 1; }));
            hw_engine_settle(m_);
            EXPECT_EQ(hw_engine_get_state(m_, 0).completions, 0u) << "a stalled task waits for its clock";
        }
        if (k.hold_clock) {
            EXPECT_EQ(hw_engine_get_state(m_, 0).completions, 0u);
            clock_.exit();
        }
        if (k.clock_off) {
            hw_engine_settle(m_);
            EXPECT_EQ(hw_engine_get_state(m_, 0).completions, 0u) << "the clock does not run on a stalled task";
            wr(0, HW_COPY_CLK_EN, 1);
        }
        ASSERT_TRUE(eventually([&] { return hw_engine_get_state(m_, 0).completions >= 1; }));
        if (quiet) {
            // The core's thread is back in its idle wait: it woke whom it
            // was going to.
            ASSERT_TRUE(eventually([&] { return clock_.idle_on(m_, true); }));
            EXPECT_EQ(clock_.wakes_of(m_), model_wakes) << "the model's thread was woken for nothing";
            EXPECT_EQ(hw_engine_get_state(m_, 0).completions, 1u);
        }
        hw_engine_settle(m_);
        hw_engine_state st = hw_engine_get_state(m_, 0);
        if (k.handler == then::start_again) {
            ASSERT_TRUE(eventually([&] { return hw_engine_get_state(m_, 0).completions == 2; }));
            hw_engine_settle(m_);
            st = hw_engine_get_state(m_, 0);
            EXPECT_EQ(ran(0), 2u);
            EXPECT_EQ(st.started_ns - t0, k.due) << "the next task started at the first one's completion";
            EXPECT_EQ(st.finished_ns - t0, 2 * k.due);
            EXPECT_EQ(raised().size(), 2u);
        } else {
            EXPECT_EQ(st.completions, 1u);
            EXPECT_EQ(st.finished_ns - t0, k.due);
        }
        EXPECT_EQ(rd(0, HW_COPY_INT_RAW), k.raw);
        EXPECT_EQ(rd(0, HW_COPY_STATUS), k.status);
        if (k.script.error || k.script.dma) {
            EXPECT_EQ(rd(0, HW_COPY_ERR_CODE), k.script.dma ? 0u : 7u);
        }
        std::vector<Irqs::Raise> r = raised();
        if (k.line) {
            ASSERT_GE(r.size(), 1u);
            EXPECT_EQ(r[0].line, k.line);
            // (A next task's body may end before its due time: only the
            // first completion's origin is fixed.)
            if (k.origin != from::either) {
                EXPECT_EQ(r[0].thread == body_thread(0), k.origin == from::body);
            }
        } else {
            EXPECT_TRUE(r.empty());
            // Pending while masked, raised at the unmask.
            wr(0, HW_COPY_INT_EN, HW_COPY_INT_DONE);
            hw_engine_settle(m_);
            EXPECT_EQ(raised().size(), 1u);
            EXPECT_TRUE(high(40));
        }
        if (k.handler == then::reset || k.handler == then::clear) {
            EXPECT_FALSE(high(40)) << "the line follows the handler's write";
            EXPECT_EQ(st.resets, k.handler == then::reset ? 1u : 0u);
        }
        if (k.fault == HW_ENGINE_FAULT_NEED_RESET) {
            start(0);
            EXPECT_EQ(hw_engine_get_state(m_, 0).need_reset_starts, 1u);
        }
        release(0);
        hw_engine_destroy(m_);
        m_ = nullptr;
    }
}

INSTANTIATE_TEST_SUITE_P(, EngineClock, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &p) { return p.param ? "Keyed" : "Plain"; });

}  // namespace
