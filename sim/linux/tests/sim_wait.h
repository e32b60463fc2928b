// Waits of the tests built on the kernel layer: for a condition another
// thread or the model makes true, with a real-time deadline generous enough
// for a loaded machine, and threads a test starts that hold the virtual
// clock from the moment they exist and are joined whatever the test's end.
//
// In virtual time the clock moves by itself once every counted thread is
// blocked in a layer wait. A std::thread a test starts is counted only once
// it runs, so a test that sleeps or advances the clock right after starting
// one can let the clock run past what the thread was to do before it has
// even begun. held_thread closes that gap: the thread holds the clock before
// its constructor returns, so sim_time_advance_* and the clock's own moves
// wait until it is parked in a layer wait (or has finished).
#ifndef SIM_LINUX_TESTS_SIM_WAIT_H
#define SIM_LINUX_TESTS_SIM_WAIT_H

#include <gtest/gtest.h>

// The layer's <linux/kernel.h> defines min and max as macros, which the
// standard headers below cannot be read with when it came first.
#pragma push_macro("min")
#pragma push_macro("max")
#undef min
#undef max
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>
#pragma pop_macro("max")
#pragma pop_macro("min")

#include <sim/kernel.h>

namespace simtest {

// The default deadline of a wait: far beyond what any event of a test takes
// on an idle machine, so only an event that never comes reaches it.
constexpr std::chrono::milliseconds kWaitLimit{60000};

// A real-time deadline for a wait loop whose steps do more than look (move
// the virtual clock, run pending work): `for (simtest::deadline d;
// !cond() && d.running();) step();` followed by the loop's assertion.
class deadline {
public:
    explicit deadline(std::chrono::milliseconds limit = kWaitLimit)
        : until_(std::chrono::steady_clock::now() + limit)
    {
    }
    bool running() const { return std::chrono::steady_clock::now() < until_; }

private:
    std::chrono::steady_clock::time_point until_;
};

// Polls pred (every millisecond of real time) until it holds or `limit`
// passes. The result names `what` and the deadline when it fails, for
// ASSERT_TRUE / EXPECT_TRUE. The calling thread's hold on the virtual clock
// is left as it is: an event that needs the clock to move while the test
// thread waits calls for a clock_released scope around the wait.
template <class Pred>
::testing::AssertionResult wait_until(Pred pred, const char *what,
                                      std::chrono::milliseconds limit = kWaitLimit)
{
    for (deadline d(limit); d.running();) {
        if (pred())
            return ::testing::AssertionSuccess();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (pred())  // one last look, after the deadline
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "waited " << limit.count() << " ms for " << what << ", which did not happen";
}

// For its scope the calling thread (the test thread that reset the layer,
// which holds the clock) stops holding the virtual clock, so that the clock
// can move by itself while it waits outside the layer or joins threads that
// sleep; it holds it again at the end.
class clock_released {
public:
    clock_released() { sim_time_hold(false); }
    ~clock_released() { sim_time_hold(true); }
    clock_released(const clock_released &) = delete;
    clock_released &operator=(const clock_released &) = delete;
};

// A thread of a test that holds the virtual clock while it runs, as a
// kernel thread does: the clock moves only while it is blocked in a layer
// wait. It holds the clock before start() (or the constructor) returns. The
// destructor joins it with the clock released, so a failed assertion in the
// test leaves no thread running and the thread's own waits can still end.
class held_thread {
public:
    held_thread() = default;
    template <class F>
    explicit held_thread(F fn)
    {
        start(std::move(fn));
    }
    held_thread(const held_thread &) = delete;
    held_thread &operator=(const held_thread &) = delete;
    ~held_thread() { join(); }

    template <class F>
    void start(F fn)
    {
        join();
        started_ = false;
        t_ = std::thread([this, fn = std::move(fn)]() mutable {
            sim_time_hold(true);
            {
                std::lock_guard<std::mutex> g(m_);
                started_ = true;
            }
            cv_.notify_all();
            fn();
            sim_time_hold(false);
        });
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [this] { return started_; });
    }
    // Waits for the thread's end (at once when there is none), with the
    // calling thread's hold on the clock released meanwhile.
    void join()
    {
        if (!t_.joinable())
            return;
        clock_released r;
        t_.join();
    }
    bool joinable() const { return t_.joinable(); }

private:
    std::thread t_;
    std::mutex m_;
    std::condition_variable cv_;
    bool started_ = false;
};

// Threads of a test that are joined, with the clock released, when the
// group ends: a test ending early on a failed assertion leaves none running.
class thread_group {
public:
    thread_group() = default;
    thread_group(const thread_group &) = delete;
    thread_group &operator=(const thread_group &) = delete;
    ~thread_group() { join(); }

    template <class F>
    void add(F fn)
    {
        threads_.emplace_back(std::move(fn));
    }
    void join()
    {
        clock_released r;
        for (std::thread &t : threads_)
            if (t.joinable())
                t.join();
        threads_.clear();
    }

private:
    std::vector<std::thread> threads_;
};

}  // namespace simtest

#endif
