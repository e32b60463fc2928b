// Tasks per second through the engine base on one core, for windows of the
// test engine's size (0x100), the picture processor's (0x14000) and the
// video encoder's (0x81000): the driver programs 64 registers spread over
// the window, starts the task, waits for its line and clears it; the body
// reads those registers back and takes no modelled time. What one task
// costs beyond that is the base's: the start, the latch of the window, the
// completion and the wake-ups. Beside the time, each row gives the CPU
// time and the sleeps of the process's threads per task, and the time of
// the driver's start write.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <hw/copy_engine.h>
#include <hw/engine_model.h>
#include <hw/regbank.h>

namespace {

constexpr unsigned kProgrammed = 64;
constexpr uint32_t kFirst = 0x100;  // the programmed words start past the map's own registers

// Real time: waits on condition variables, to the deadline when timed.
// Plain waits sleep on one queue, which wake() wakes; with `keyed`, each
// key's waits sleep on a queue of their own, which only wake_for(key)
// wakes, as in the media fixture.
struct Queue {
    std::mutex lock;
    std::condition_variable cv;
    uint64_t gen = 0;

    void wait(bool (*pred)(void *), void *arg, uint64_t timeout_ns)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout_ns);
        std::unique_lock<std::mutex> g(lock);
        for (;;) {
            uint64_t seen = gen;
            g.unlock();
            bool ok = pred(arg);
            g.lock();
            if (ok)
                return;
            if (gen != seen)
                continue;
            if (!timeout_ns)
                cv.wait(g, [&] { return gen != seen; });
            else if (!cv.wait_until(g, until, [&] { return gen != seen; }))
                return;
        }
    }
    void wake()
    {
        std::lock_guard<std::mutex> g(lock);
        gen++;
        cv.notify_all();
    }
};

struct RealClock {
    Queue plain;
    std::mutex keys_lock;
    std::map<const void *, std::unique_ptr<Queue>> keys;
    // The core's line: assertions so far.
    std::mutex line_lock;
    std::condition_variable line_cv;
    uint64_t raised = 0;

    static uint64_t now()
    {
        return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    Queue &of(const void *key)
    {
        std::lock_guard<std::mutex> g(keys_lock);
        std::unique_ptr<Queue> &q = keys[key];
        if (!q)
            q = std::make_unique<Queue>();
        return *q;
    }
    hw_engine_env env(bool keyed)
    {
        hw_engine_env e{};
        e.ctx = this;
        e.set_line = [](void *c, unsigned, bool on) {
            auto *k = static_cast<RealClock *>(c);
            if (on) {
                std::lock_guard<std::mutex> g(k->line_lock);
                k->raised++;
                k->line_cv.notify_all();
            }
            return 1;
        };
        e.wait = [](void *c, bool (*pred)(void *), void *arg, uint64_t t) {
            static_cast<RealClock *>(c)->plain.wait(pred, arg, t);
        };
        e.wake = [](void *c) { static_cast<RealClock *>(c)->plain.wake(); };
        e.now_ns = [](void *) { return now(); };
        if (keyed) {
            e.wait_for = [](void *c, const void *key, bool (*pred)(void *), void *arg, uint64_t t) {
                static_cast<RealClock *>(c)->of(key).wait(pred, arg, t);
            };
            e.wake_for = [](void *c, const void *key) { static_cast<RealClock *>(c)->of(key).wake(); };
        }
        return e;
    }
};

struct Reads {
    uint32_t stride;
    uint64_t sum = 0;
};

hw_engine_result body(void *ctx, hw_engine_task *t)
{
    auto *r = static_cast<Reads *>(ctx);
    uint32_t step = (r->stride - kFirst) / kProgrammed & ~3U;
    for (unsigned k = 0; k < kProgrammed; k++)
        r->sum += hw_engine_reg(t, kFirst + k * step);
    hw_engine_task_ns(t, 0);
    return HW_ENGINE_DONE;
}

void BM_Task(benchmark::State &st)
{
    const uint32_t stride = (uint32_t)st.range(0);
    RealClock clock;
    Reads reads{stride};
    hw_engine_core_desc cd = {1, 0, 100};
    hw_engine_config cfg{};
    cfg.name = "task_bench";
    cfg.phys = 0x7E000000ULL;
    cfg.cores = 1;
    cfg.core = &cd;
    cfg.map = hw_copy_regmap();
    cfg.map.stride = stride;
    cfg.ops.ctx = &reads;
    cfg.ops.task = body;
    cfg.env = clock.env(st.range(1) != 0);
    hw_engine_model *m = hw_engine_create(cfg);
    if (!m) {
        st.SkipWithError("no model");
        return;
    }
    hw_regbank *bank = hw_engine_bank(m);
    hw_regbank_access_write(bank, HW_COPY_INT_EN, HW_COPY_INT_DONE, 4);
    const uint32_t step = (stride - kFirst) / kProgrammed & ~3U;
    uint32_t v = 0;
    double start_ns = 0;
    rusage r0{};
    getrusage(RUSAGE_SELF, &r0);
    for (auto _ : st) {
        for (unsigned k = 0; k < kProgrammed; k++)
            hw_regbank_access_write(bank, kFirst + k * step, ++v, 4);
        uint64_t before;
        {
            std::lock_guard<std::mutex> g(clock.line_lock);
            before = clock.raised;
        }
        auto t0 = std::chrono::steady_clock::now();
        hw_regbank_access_write(bank, HW_COPY_START, 1, 4);
        start_ns += (double)std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
                        .count();
        {
            std::unique_lock<std::mutex> g(clock.line_lock);
            clock.line_cv.wait(g, [&] { return clock.raised != before; });
        }
        hw_regbank_access_write(bank, HW_COPY_INT_CLR, HW_COPY_INT_DONE, 4);
    }
    rusage r1{};
    getrusage(RUSAGE_SELF, &r1);
    // What a task costs the whole process, less subject to the machine's
    // load than the time: CPU of every thread, and the sleeps (voluntary
    // context switches) of every thread.
    auto us = [](const timeval &t) { return (double)t.tv_sec * 1e6 + (double)t.tv_usec; };
    double n = (double)st.iterations();
    st.counters["cpu_us"] = (us(r1.ru_utime) + us(r1.ru_stime) - us(r0.ru_utime) - us(r0.ru_stime)) / n;
    st.counters["sleeps"] = (double)(r1.ru_nvcsw - r0.ru_nvcsw) / n;
    // The driver's start write alone: the start as the base takes it.
    st.counters["start_us"] = start_ns / 1e3 / n;
    st.SetItemsProcessed(st.iterations());
    benchmark::DoNotOptimize(reads.sum);
    hw_engine_destroy(m);
}

// Arguments: the window's bytes, and whether the environment has keyed waits.
BENCHMARK(BM_Task)->ArgsProduct({{0x100, 0x14000, 0x81000}, {0, 1}})->UseRealTime();

}  // namespace
