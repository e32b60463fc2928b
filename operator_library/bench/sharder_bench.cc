// The host sharder's ParallelFor against a serial loop and against Eigen's
// ThreadPoolDevice::parallelFor called directly with the same cost, for
// light and heavy work per index. The pool is built before timing starts.
#define EIGEN_USE_THREADS
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include <unsupported/Eigen/CXX11/Tensor>

#include "aicpu/eigen_threadpool.h"
#include "aicpu/sharder.h"

namespace {

inline double Light(int64_t i)
{
    return static_cast<double>(i) * 0.5;
}

inline double Heavy(int64_t i)
{
    // Each square root takes the previous result as input, so the 32 steps of one index form a
    // chain that cannot overlap. The value stays small: index 0 gives 1, then about 1.414, and
    // settles near 1.618.
    double x = static_cast<double>(i);
    for (int k = 0; k < 32; ++k) {
        x = std::sqrt(x + 1.0);
    }
    return x;
}

template <double (*F)(int64_t)>
void Serial(benchmark::State &state)
{
    const int64_t n = state.range(0);
    std::vector<double> out(static_cast<size_t>(n));
    for (auto _ : state) {
        for (int64_t i = 0; i < n; ++i) {
            out[static_cast<size_t>(i)] = F(i);
        }
        // Keeps the buffer observable; without it the stores could be dropped as dead and the loop
        // would time nothing.
        benchmark::DoNotOptimize(out.data());
    }
}

template <double (*F)(int64_t)>
void HostSharder(benchmark::State &state)
{
    const int64_t n = state.range(0);
    std::vector<double> out(static_cast<size_t>(n));
    aicpu::HostSharder sharder(aicpu::HOST);
    aicpu::EigenThreadPool::GetInstance();
    // Block size for about 64 blocks: n = 10000 gives 156, n = 100 gives 1. The lower bound
    // matters for n under 64, where the division yields 0.
    const int64_t unit = std::max<int64_t>(1, n / 64);
    for (auto _ : state) {
        // Blocks write straight into out without a lock, which holds only while their [b, e)
        // ranges do not overlap.
        sharder.ParallelFor(n, unit, [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i) {
                out[static_cast<size_t>(i)] = F(i);
            }
        });
        benchmark::DoNotOptimize(out.data());
    }
}

template <double (*F)(int64_t)>
void EigenDirect(benchmark::State &state)
{
    const int64_t n = state.range(0);
    std::vector<double> out(static_cast<size_t>(n));
    auto *pool = aicpu::EigenThreadPool::GetInstance();
    const int cores = pool->GetCPUNum();
    // Static because the library may call this function several times while it settles the
    // iteration count, and threads should not be started again each time. Light and Heavy are
    // separate instantiations, so each has its own pool. The device keeps a pointer to the pool
    // and so must be declared after it.
    static Eigen::ThreadPool eigenPool(cores);
    static Eigen::ThreadPoolDevice device(&eigenPool, cores);
    const int64_t unit = std::max<int64_t>(1, n / 64);
    const double cost = aicpu::EigenThreadPool::PerUnitCost(n, unit, cores);
    for (auto _ : state) {
        // Load and store bytes are given as zero, leaving the compute cost alone to steer how
        // Eigen splits the range.
        device.parallelFor(n, Eigen::TensorOpCost(0, 0, cost), [&](Eigen::Index b, Eigen::Index e) {
            for (Eigen::Index i = b; i < e; ++i) {
                out[static_cast<size_t>(i)] = F(i);
            }
        });
        benchmark::DoNotOptimize(out.data());
    }
}

} // namespace

BENCHMARK(Serial<Light>)->RangeMultiplier(100)->Range(100, 100000000);
// Wall time is needed here because work done on pool threads does not show in the calling thread's
// CPU time.
BENCHMARK(HostSharder<Light>)->RangeMultiplier(100)->Range(100, 100000000)->UseRealTime();
BENCHMARK(EigenDirect<Light>)->RangeMultiplier(100)->Range(100, 100000000)->UseRealTime();
BENCHMARK(Serial<Heavy>)->RangeMultiplier(100)->Range(100, 1000000);
BENCHMARK(HostSharder<Heavy>)->RangeMultiplier(100)->Range(100, 1000000)->UseRealTime();
BENCHMARK(EigenDirect<Heavy>)->RangeMultiplier(100)->Range(100, 1000000)->UseRealTime();
