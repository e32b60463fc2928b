// Task bodies that state their length before their work, on a clock that
// moves by itself as the layer's virtual clock does: to the earliest
// deadline once every thread holding it waits. A body that stated its
// length lets the clock run on while it works, up to its due time, and
// its task completes at start + the longer of the stated and the final
// length; one that states nothing holds the clock until it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <hw/copy_engine.h>
#include <hw/engine_model.h>

namespace {

// The clock: threads that entered (the model's) hold it while they run;
// it moves to the earliest deadline of their timed waits when every one of
// them waits and has looked at its condition since the last wake-up.
struct SelfClock {
    std::mutex lock;
    std::condition_variable cv;
    uint64_t now = 0;
    int holders = 0, waiting = 0, looking = 0;
    uint64_t gen = 0;
    std::multiset<uint64_t> deadlines;
    static thread_local bool held;

    void kick_locked()
    {
        gen++;
        looking = waiting;
        cv.notify_all();
    }
    void advance_locked()
    {
        if (waiting != holders || looking || deadlines.empty() || *deadlines.begin() <= now)
            return;
        now = *deadlines.begin();
        kick_locked();
    }
    void wait(bool (*pred)(void *), void *arg, uint64_t timeout)
    {
        std::unique_lock<std::mutex> g(lock);
        uint64_t until = timeout ? now + timeout : 0;
        bool counted = held;
        std::multiset<uint64_t>::iterator dl;
        if (counted) {
            waiting++;
            looking++;
            if (until)
                dl = deadlines.insert(until);
        }
        for (;;) {
            uint64_t seen = gen;
            g.unlock();
            bool ok = pred(arg);
            g.lock();
            if (ok || (until && now >= until))
                break;
            if (gen != seen)
                continue;
            if (counted) {
                looking--;
                advance_locked();
                if (gen != seen)
                    continue;
            }
            cv.wait(g, [&] { return gen != seen; });
        }
        if (counted) {
            waiting--;
            looking--;
            if (until)
                deadlines.erase(dl);
        }
    }
    void wake()
    {
        std::lock_guard<std::mutex> g(lock);
        kick_locked();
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
        e.virtual_clock = [](void *) { return true; };
        return e;
    }
};
thread_local bool SelfClock::held = false;

// What each core's body does: states a length (0: nothing), waits until
// the test lets it go on (when `gated`), and sets its final length.
struct Script {
    uint64_t stated = 0, final_ns = 0;
    bool gated = false;
};
struct Bodies {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<Script> script;
    std::vector<bool> inside, go;
    std::vector<unsigned> ran;  // bodies ended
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
    b->cv.notify_all();
    if (s.gated)
        b->cv.wait_for(g, std::chrono::seconds(60), [&] { return b->go[i]; });
    b->inside[i] = false;
    b->ran[i]++;
    hw_engine_task_ns(t, s.final_ns);
    return HW_ENGINE_DONE;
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

class EngineClock : public ::testing::Test {
protected:
    void make(std::vector<Script> s)
    {
        bodies_.script = s;
        bodies_.inside.assign(s.size(), false);
        bodies_.go.assign(s.size(), false);
        bodies_.ran.assign(s.size(), 0);
        std::vector<hw_engine_core_desc> d(s.size(), hw_engine_core_desc{0, 0, 100});
        hw_engine_config cfg{};
        cfg.name = "clock";
        cfg.phys = 0x7A500000ULL;
        cfg.cores = (unsigned)s.size();
        cfg.core = d.data();
        cfg.map = hw_copy_regmap();
        cfg.ops.ctx = &bodies_;
        cfg.ops.task = body;
        cfg.env = clock_.env();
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
            bodies_.go[core] = true;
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

    SelfClock clock_;
    Bodies bodies_;
    hw_engine_model *m_ = nullptr;
};

// One core: the completion comes at the longer of the stated and the final
// length, whichever the body set first.
TEST_F(EngineClock, CompletionAtTheLongerOfStatedAndFinalLength)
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

// Two cores, core 0's body working long in real time. With its length
// stated, core 1's shorter task completes at its own due time while core
// 0's body still works, the clock holds at core 0's due time until that
// body ends, and core 0 completes there, before a later deadline of
// another thread. Without the statement, core 0's body holds the clock at
// the start until it ends.
TEST_F(EngineClock, StaggeredBodiesCompleteInDueOrder)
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
TEST_F(EngineClock, ResetWhileAStatedBodyWorks)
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

}  // namespace
