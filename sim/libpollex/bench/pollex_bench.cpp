// The worker pool's start-up cost, run with POLLEX_THREADS workers.
//
// BM_Wake/<gap µs>/<workers>: one ParallelFor of one range for the caller
// and one for each of <workers> workers (0: every worker), each range
// holding until all ranges have started, so a call lasts from the caller's
// entry until the last of those workers has started its range. Between calls the pool is left idle for <gap> microseconds (not
// timed): 0 and 50 find the workers still looking for work, 2000 finds them
// asleep. The counter wake_us is the mean over the calls of the last range's
// start after the call's entry.
//
// BM_ForkJoin/<ranges>: one ParallelFor of <ranges> ranges of light work
// (a sum over 256 doubles each), back to back, as a kernel's launches come.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "pollex/control.h"
#include "pollex/sharder.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define BENCH_PAUSE() _mm_pause()
#elif defined(__aarch64__)
#define BENCH_PAUSE() asm volatile("yield")
#else
#define BENCH_PAUSE() ((void)0)
#endif

namespace {

using Clock = std::chrono::steady_clock;

void BM_Wake(benchmark::State &state)
{
    const auto gap = std::chrono::microseconds(state.range(0));
    const int64_t all = static_cast<int64_t>(pollex::WorkerCount());
    const int64_t threads = (state.range(1) == 0 ? all : std::min(all, state.range(1))) + 1;
    double lastStartSum = 0;
    for (auto _ : state) {
        if (gap.count() > 0) {
            std::this_thread::sleep_for(gap);
        }
        std::atomic<int64_t> started{0};
        std::atomic<int64_t> lastStartNs{0};
        const Clock::time_point t0 = Clock::now();
        ParallelFor(threads, 1, [&](int64_t, int64_t) {
            if (started.fetch_add(1) + 1 == threads) {
                lastStartNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
            }
            // Hold the range until every thread holds one, so no thread
            // takes two.
            for (int spins = 0; started.load() < threads; ++spins) {
                if (spins < 4096) {
                    BENCH_PAUSE();
                } else {
                    std::this_thread::yield();  // a loaded machine: let the late one run
                }
            }
        });
        const Clock::time_point t1 = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        lastStartSum += static_cast<double>(lastStartNs.load()) * 1e-3;
    }
    state.counters["wake_us"] = benchmark::Counter(lastStartSum / static_cast<double>(state.iterations()));
    state.counters["threads"] = static_cast<double>(threads);
}
BENCHMARK(BM_Wake)->ArgsProduct({{0, 50, 2000}, {1, 0}})->UseManualTime();

void BM_ForkJoin(benchmark::State &state)
{
    const int64_t ranges = state.range(0);
    std::vector<double> data(static_cast<size_t>(ranges) * 256, 1.25);
    std::vector<double> sums(static_cast<size_t>(ranges));
    for (auto _ : state) {
        ParallelFor(ranges, 1, [&](int64_t b, int64_t e) {
            for (int64_t r = b; r < e; ++r) {
                double s = 0;
                for (int k = 0; k < 256; ++k) {
                    s += data[static_cast<size_t>(r * 256 + k)];
                }
                sums[static_cast<size_t>(r)] = s;
            }
        });
        benchmark::DoNotOptimize(sums.data());
    }
}
BENCHMARK(BM_ForkJoin)->Arg(8)->Arg(64)->UseRealTime();

} // namespace
