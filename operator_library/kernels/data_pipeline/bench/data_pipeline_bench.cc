// PeekData copying one item of N bytes into its output, and Print building
// and enqueueing a message of N bytes, each timed beside memcpy of the same
// bytes. The counter "x_memcpy" is the kernel's time over memcpy's: for the
// PeekData copy memcpy runs over the same sharder split (1 MiB blocks, the
// pool's threads) when the HAL has no SDMA, and on one thread otherwise;
// Print is single-threaded, so its memcpy is too.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "aicpu_sched/control.h"
#include "ctx_launch.h"
#include "pollex/sharder.h"
#include "tolvane_testing/data_items.h"
#include "outside_functions.h"
#include "varnok/queue_control.h"

namespace {

using registered_test::CtxLaunch;

constexpr int32_t kUint8 = 4;
constexpr int64_t kBlock = 1048576;

bool HasSdma()
{
    return &halSdmaCopy != nullptr;
}

// Seconds per memcpy of n bytes, split like the kernel splits it.
double MemcpySeconds(std::vector<char> &dst, const char *src, size_t n, bool overSharder)
{
    const int reps = 20;
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < reps; ++r) {
        if (overSharder) {
            aicpu::SharderNonBlock::GetInstance().ParallelFor(
                static_cast<int64_t>(n), kBlock, [&](int64_t b, int64_t e) {
                    std::memcpy(dst.data() + b, src + b, static_cast<size_t>(e - b));
                });
        } else {
            std::memcpy(dst.data(), src, n);
        }
        benchmark::ClobberMemory();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / reps;
}

void BM_PeekDataItemCopy(benchmark::State &state)
{
    const auto n = static_cast<size_t>(state.range(0));
    varnok::ResetQueues();
    aicpu_sched::ResetServices();
    const uint32_t q = varnok::CreateQueue(0, "bench", 2);
    std::string data(n, 'p');
    varnok::EnqueueBytes(0, q, tolvane_testing::DataItemMessage({tolvane_testing::TensorItem(0, 1, data)}));
    std::vector<char> out(n);
    CtxLaunch launch("PeekData");
    launch.Out(kUint8, {static_cast<int64_t>(n)}, out.data()).AttrString("channel_name", "bench");
    double kernel = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (launch.Run() != 0) {
            state.SkipWithError("PeekData failed");
            break;
        }
        kernel += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        varnok::ClearCalls();
    }
    std::vector<char> dst(n);
    const double base = MemcpySeconds(dst, data.data(), n, !HasSdma());
    state.counters["x_memcpy"] = kernel / static_cast<double>(state.iterations()) / base;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
    varnok::ResetQueues();
}
BENCHMARK(BM_PeekDataItemCopy)->Arg(1 << 16)->Arg(1 << 22)->Arg(1 << 25)->UseRealTime();

void BM_PrintMessageBuild(benchmark::State &state)
{
    const auto n = static_cast<size_t>(state.range(0));
    varnok::ResetQueues();
    const uint32_t q = varnok::CreateQueue(0, "_npu_log", 2);
    std::vector<char> in(n, 'r');
    CtxLaunch launch("Print");
    launch.In(kUint8, {static_cast<int64_t>(n)}, in.data());
    double kernel = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (launch.Run() != 0) {
            state.SkipWithError("Print failed");
            break;
        }
        kernel += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        varnok::DrainOne(0, q);
        varnok::ClearCalls();
        state.ResumeTiming();
    }
    std::vector<char> dst(n + 72);
    const double base = MemcpySeconds(dst, in.data(), n, false);
    state.counters["x_memcpy"] = kernel / static_cast<double>(state.iterations()) / base;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
    varnok::ResetQueues();
}
BENCHMARK(BM_PrintMessageBuild)->Arg(1 << 16)->Arg(1 << 22)->Arg(1 << 25)->UseRealTime();

} // namespace
