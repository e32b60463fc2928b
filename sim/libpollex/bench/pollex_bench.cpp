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
//
// BM_SameBlocks/<ranges>: back-to-back calls of <ranges> ranges, each range
// summing its own 64 KiB of a buffer. The counter moved is the share of
// ranges run by another thread than in the call before: data a range reads
// stays in the caches near the thread that last read it, so a range that
// moves is read from farther away.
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

void BM_SameBlocks(benchmark::State &state)
{
    const int64_t ranges = state.range(0);
    constexpr size_t kPerRange = 8192;  // doubles: 64 KiB
    std::vector<double> data(static_cast<size_t>(ranges) * kPerRange, 0.5);
    std::vector<double> sums(static_cast<size_t>(ranges));
    // Per range: the thread that ran it in the last call.
    std::vector<std::thread::id> owner(static_cast<size_t>(ranges));
    int64_t moved = 0;
    int64_t seen = 0;
    bool first = true;
    for (auto _ : state) {
        std::atomic<int64_t> movedNow{0};
        ParallelFor(ranges, 1, [&](int64_t b, int64_t e) {
            const std::thread::id self = std::this_thread::get_id();
            for (int64_t r = b; r < e; ++r) {
                double s = 0;
                const double *p = &data[static_cast<size_t>(r) * kPerRange];
                for (size_t k = 0; k < kPerRange; ++k) {
                    s += p[k];
                }
                sums[static_cast<size_t>(r)] = s;
                if (owner[static_cast<size_t>(r)] != self) {
                    movedNow.fetch_add(1, std::memory_order_relaxed);
                    owner[static_cast<size_t>(r)] = self;
                }
            }
        });
        benchmark::DoNotOptimize(sums.data());
        if (!first) {
            moved += movedNow.load();
            seen += ranges;
        }
        first = false;
    }
    state.counters["moved"] = benchmark::Counter(seen == 0 ? 0.0 : static_cast<double>(moved) / static_cast<double>(seen));
}
BENCHMARK(BM_SameBlocks)->Arg(8)->Arg(256)->UseRealTime();

} // namespace
