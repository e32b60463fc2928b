#pragma once
// A clock an engine model's test moves by hand, as the model's environment:
// its timed waits end once the test has moved the clock past their deadline
// (or a `jump` set beforehand moves it by itself when the next timed wait
// begins, for a task that falls due while the model's thread starts its
// wait); every wait looks at its condition again at each wake-up and move.
// A test's environment derives from it, adding its lines and memory under
// the same lock, and starts its hw_engine_env from `clock_env()`: the
// context is the clock, so the environment's own hooks get back to the
// derived object with `self<Env>(ctx)`.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <hw/engine_model.h>

namespace hwtest {

struct HandClock {
    std::mutex lock;
    std::condition_variable cv;
    uint64_t now = 0;
    uint64_t jump = 0;  // moved by the next timed wait, before it starts

    hw_engine_env clock_env()
    {
        hw_engine_env v{};
        v.ctx = this;
        v.wait = [](void *c, bool (*pred)(void *), void *arg, uint64_t timeout_ns) {
            HandClock *e = static_cast<HandClock *>(c);
            std::unique_lock<std::mutex> g(e->lock);
            if (timeout_ns && e->jump) {
                e->now += e->jump;
                e->jump = 0;
            }
            uint64_t until = timeout_ns ? e->now + timeout_ns : 0;
            for (;;) {
                g.unlock();
                bool ok = pred(arg);
                g.lock();
                if (ok || (until && e->now >= until))
                    return;
                e->cv.wait_for(g, std::chrono::milliseconds(5));
            }
        };
        v.wake = [](void *c) { static_cast<HandClock *>(c)->cv.notify_all(); };
        v.now_ns = [](void *c) {
            HandClock *e = static_cast<HandClock *>(c);
            std::lock_guard<std::mutex> g(e->lock);
            return e->now;
        };
        return v;
    }
    template <class Env> static Env *self(void *ctx) { return static_cast<Env *>(static_cast<HandClock *>(ctx)); }
    void advance(uint64_t ns)
    {
        {
            std::lock_guard<std::mutex> g(lock);
            now += ns;
        }
        cv.notify_all();
    }
    void reset_clock()
    {
        std::lock_guard<std::mutex> g(lock);
        now = 0;
        jump = 0;
    }
};

}  // namespace hwtest
