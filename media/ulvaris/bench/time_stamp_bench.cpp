// The system time stamp (taken per frame, from interrupts too) per call,
// beside clock_gettime(CLOCK_MONOTONIC) in the same run; the ratio of the
// two is the figure to watch.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdlib>
#include <thread>

#include <linux/module.h>
#include <sim/kernel.h>

#include <hw/chipregs.h>

#include "ulvaris.h"

namespace {

struct Env {
    u64 (*stamp)(void) = nullptr;
    Env()
    {
        sim_reset();
        sim_time_set_mode(SIM_TIME_REAL);
        struct hw_chipregs regs = hw_chipregs_create();
        hw_chipregs_set_chip_info(&regs, SYS_CHIP_INFO_WORD(SYS_CHIP_NAME_MODEL_A, 1));
        for (const char *m : {"quintrel", "dulvarn", "hobrane", "norvick", "tenmire", "ulvaris"})
            if (sim_module_load(m) != 0)
                abort();
        auto lookup = (void *(*)(u32))__symbol_get("cmpi_get_module_func_by_id");
        void **tbl = (void **)lookup(QM_ID_SYS);
        stamp = (u64(*)(void))tbl[SYS_GET_TIME_STAMP];
    }
    // Unloads on a thread of its own: the exiting thread's lock records
    // are gone by the time static destructors run.
    ~Env() { std::thread(sim_reset).join(); }
};

Env &env()
{
    static Env e;
    return e;
}

void BM_SysGetTimeStamp(benchmark::State &state)
{
    u64 (*stamp)(void) = env().stamp;
    for (auto _ : state)
        benchmark::DoNotOptimize(stamp());
}
BENCHMARK(BM_SysGetTimeStamp);

void BM_ClockGettimeMonotonic(benchmark::State &state)
{
    struct timespec ts;
    for (auto _ : state) {
        clock_gettime(CLOCK_MONOTONIC, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(BM_ClockGettimeMonotonic);

}  // namespace

BENCHMARK_MAIN();
