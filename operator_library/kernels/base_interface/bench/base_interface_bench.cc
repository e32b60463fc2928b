// Cast float32->float16 and int32->float32 as a ratio of memcpy bandwidth
// on the same input bytes and of PyTorch's .to() at the same thread count
// (measured in this invocation), and TransData against a plain
// transpose-and-pad loop on the same shape. Run with POLLEX_THREADS=1 for the
// one-thread figures.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/peer.h"
#include "tolvane_testing/wire.h"

// Times the Cast and TransData entry points through launch blocks that describe plain vectors,
// next to a baseline for each. The cast runs share one template that times the cast and a memcpy
// separately within each iteration and asks for the PyTorch figure after the loop. The TransData
// run and its reference loop are separate benchmarks over the same shape and byte count, so their
// throughputs compare directly.
extern "C" uint32_t Cast(void *param);
extern "C" uint32_t TransData(void *param);

namespace {

using Clock = std::chrono::steady_clock;

// The caller must keep the arguments consistent: srcType is the code of Src, and dstSize is the
// byte size of one dstType element, which sizes the output buffer.
template <typename Src>
void CastVersusMemcpy(benchmark::State &state, int srcType, int dstType, size_t dstSize, const char *peerCase)
{
    const int64_t n = state.range(0);
    std::vector<Src> in(static_cast<size_t>(n), Src(1));
    std::vector<uint8_t> out(static_cast<size_t>(n) * dstSize);
    std::vector<uint8_t> copy(static_cast<size_t>(n) * sizeof(Src));
    tolvane_testing::LaunchBlock block;
    // The block is given raw addresses, so the vectors must not be resized or destroyed while
    // param is in use.
    block.AddIoAddr(in.data()).AddIoAddr(out.data());
    block.NodeDef(tolvane_testing::NodeDefWire().Input(srcType, {n}).Output(dstType, {n}).str());
    void *param = block.Build();
    double castSeconds = 0;
    double copySeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(Cast(param));
        const auto t1 = Clock::now();
        std::memcpy(copy.data(), in.data(), copy.size());
        // Makes the copied bytes count as observed, so the memcpy cannot be optimised away.
        benchmark::ClobberMemory();
        const auto t2 = Clock::now();
        castSeconds += std::chrono::duration<double>(t1 - t0).count();
        copySeconds += std::chrono::duration<double>(t2 - t1).count();
        // Only the cast time is reported to the framework, which is why the registrations below
        // need UseManualTime.
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.SetBytesProcessed(state.iterations() * n * static_cast<int64_t>(sizeof(Src)));
    // 1.0 would be memcpy speed on the input bytes.
    state.counters["ratio_to_memcpy"] = castSeconds > 0 ? copySeconds / castSeconds : 0;
    const int threads = tolvane_testing::PoolThreads(static_cast<int>(std::thread::hardware_concurrency()));
    const double peer =
        tolvane_testing::PeerSeconds(TORCH_PEER_SCRIPT, std::string(peerCase) + "/" + std::to_string(n), threads);
    const double mine = castSeconds / static_cast<double>(state.iterations());
    // Above 1 means Cast is faster: a peer time of 2 ms against 1 ms here gives 2. It stays 0 when
    // no positive peer time is available.
    state.counters["x_torch"] = peer > 0 && mine > 0 ? peer / mine : 0;
    state.counters["threads"] = threads;
    state.counters["us"] = mine * 1e6;
}

void BM_CastFloatToHalf(benchmark::State &state)
{
    CastVersusMemcpy<float>(state, 0, 1, 2, "cast_f32_f16");
}
// Cast shares work with the pool only from 2 * 2^18 = 524288 elements, so the smallest size stays
// on the calling thread while the two larger ones can run in parallel.
BENCHMARK(BM_CastFloatToHalf)->Arg(1 << 16)->Arg(1 << 22)->Arg(1 << 26)->UseManualTime();

void BM_CastInt32ToFloat(benchmark::State &state)
{
    CastVersusMemcpy<int32_t>(state, 3, 0, 4, "cast_i32_f32");
}
BENCHMARK(BM_CastInt32ToFloat)->Arg(1 << 16)->Arg(1 << 22)->Arg(1 << 26)->UseManualTime();

// 35 channels do not divide by 16, so padding is exercised: kC1 = (35 + 15) / 16 = 3 blocks hold
// 48 channels, 13 of them padding.
constexpr int64_t kN = 8, kC = 35, kH = 32, kW = 32, kC0 = 16, kC1 = (kC + kC0 - 1) / kC0;

void BM_TransDataToBlocked(benchmark::State &state)
{
    std::vector<uint16_t> in(kN * kC * kH * kW, 3);
    std::vector<uint16_t> out(kN * kC1 * kH * kW * kC0);
    tolvane_testing::LaunchBlock block;
    block.AddIoAddr(in.data()).AddIoAddr(out.data());
    block.NodeDef(tolvane_testing::NodeDefWire()
                      .Input(1, {kN, kC, kH, kW})
                      .Output(1, {kN, kC1, kH, kW, kC0})
                      .AttrString("dst_format", "NC1HWC0")
                      .str());
    void *param = block.Build();
    for (auto _ : state) {
        benchmark::DoNotOptimize(TransData(param));
    }
    // Counts output bytes, padding included: 8 * 3 * 32 * 32 * 16 values of 2 bytes are 786432 per
    // iteration.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size() * sizeof(uint16_t)));
}
BENCHMARK(BM_TransDataToBlocked);

// The reference: pad channels, then move the channel block innermost.
void BM_PlainTransposeAndPad(benchmark::State &state)
{
    std::vector<uint16_t> in(kN * kC * kH * kW, 3);
    std::vector<uint16_t> out(kN * kC1 * kH * kW * kC0);
    for (auto _ : state) {
        // The loops below never write channel slots 35 to 47, so this clearing supplies the
        // padding and belongs in the timed work.
        std::memset(out.data(), 0, out.size() * sizeof(uint16_t));
        for (int64_t n = 0; n < kN; ++n) {
            for (int64_t c = 0; c < kC; ++c) {
                for (int64_t h = 0; h < kH; ++h) {
                    for (int64_t w = 0; w < kW; ++w) {
                        // Channel 20 lands in block 20 / 16 = 1 at innermost position 20 % 16 = 4.
                        out[(((n * kC1 + c / kC0) * kH + h) * kW + w) * kC0 + c % kC0] =
                            in[((n * kC + c) * kH + h) * kW + w];
                    }
                }
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size() * sizeof(uint16_t)));
}
BENCHMARK(BM_PlainTransposeAndPad);

} // namespace
