// Throughput of MirrorPad on float32 [N, C] padded along dim 0 or along the
// last dim and on [A, B, C] padded in all dims (REFLECT, 3 on each side),
// with memcpy of the output bytes as the ceiling, and of MirrorPadGrad
// folding the padded last dim back. The kernels run on the calling thread.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tolvane_testing/entry.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/wire.h"

namespace {

constexpr int64_t kPad = 3;

tolvane_testing::EntryFn Entry(const char *name)
{
    return tolvane_testing::FindEntry(TOLVANE_LIB_PATH, name);
}

int64_t Count(const std::vector<int64_t> &dims)
{
    int64_t n = 1;
    for (int64_t d : dims) {
        n *= d;
    }
    return n;
}

struct Launch {
    std::vector<float> x, out;
    std::vector<int32_t> pads;
    tolvane_testing::LaunchBlock block;
    void *param = nullptr;

    // A launch of `op` on float32 x of xDims with the [rank, 2] paddings p.
    Launch(const char *op, const std::vector<int64_t> &xDims, const std::vector<int32_t> &p,
           const std::vector<int64_t> &outDims)
        : pads(p)
    {
        x.resize(static_cast<size_t>(Count(xDims)));
        for (size_t i = 0; i < x.size(); ++i) {
            x[i] = static_cast<float>(i % 1000) * 0.5f;
        }
        out.resize(static_cast<size_t>(Count(outDims)));
        tolvane_testing::NodeDefWire node;
        node.Op(op).AttrString("mode", "REFLECT").Input(0, xDims).Input(3, {static_cast<int64_t>(xDims.size()), 2})
            .Output(0, outDims);
        block.IoAddrs({reinterpret_cast<uint64_t>(x.data()), reinterpret_cast<uint64_t>(pads.data()),
                       reinterpret_cast<uint64_t>(out.data())})
            .NodeDef(node.str());
        param = block.Build();
    }
};

void Run(benchmark::State &state, const char *op, Launch &launch)
{
    tolvane_testing::EntryFn fn = Entry(op);
    if (fn == nullptr || fn(launch.param) != 0) {
        state.SkipWithError("launch failed");
        return;
    }
    for (auto _ : state) {
        fn(launch.param);
        benchmark::DoNotOptimize(launch.out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(launch.out.size() * sizeof(float)));
}

// Padded along dim 0 or the last dim of [N, C].
void BM_MirrorPadDim0(benchmark::State &state)
{
    const int64_t n = state.range(0), c = state.range(1);
    Launch launch("MirrorPad", {n, c}, {kPad, kPad, 0, 0}, {n + 2 * kPad, c});
    Run(state, "MirrorPad", launch);
}

void BM_MirrorPadLastDim(benchmark::State &state)
{
    const int64_t n = state.range(0), c = state.range(1);
    Launch launch("MirrorPad", {n, c}, {0, 0, kPad, kPad}, {n, c + 2 * kPad});
    Run(state, "MirrorPad", launch);
}

// Padded in all three dims of [A, B, C].
void BM_MirrorPadAllDims(benchmark::State &state)
{
    const int64_t a = state.range(0), b = state.range(1), c = state.range(2);
    Launch launch("MirrorPad", {a, b, c}, {kPad, kPad, kPad, kPad, kPad, kPad},
                  {a + 2 * kPad, b + 2 * kPad, c + 2 * kPad});
    Run(state, "MirrorPad", launch);
}

void BM_MirrorPadGradLastDim(benchmark::State &state)
{
    const int64_t n = state.range(0), c = state.range(1);
    Launch launch("MirrorPadGrad", {n, c + 2 * kPad}, {0, 0, kPad, kPad}, {n, c});
    Run(state, "MirrorPadGrad", launch);
}

// The ceiling: copying as many bytes as the padded output holds (the
// benchmark's arguments are the output's dims).
void BM_MemcpyOutputBytes(benchmark::State &state)
{
    size_t elements = 1;
    for (int64_t d : {state.range(0), state.range(1), state.range(2)}) {
        elements *= static_cast<size_t>(d);
    }
    const size_t bytes = elements * sizeof(float);
    std::vector<uint8_t> src(bytes, 1), dst(bytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

BENCHMARK(BM_MirrorPadDim0)->Args({4096, 1024})->Args({256, 1024})->Args({64, 16384});
BENCHMARK(BM_MirrorPadLastDim)->Args({4096, 1024})->Args({256, 1024})->Args({64, 16384});
BENCHMARK(BM_MirrorPadAllDims)->Args({64, 64, 256});
BENCHMARK(BM_MirrorPadGradLastDim)->Args({256, 1024})->Args({4096, 256})->Args({64, 16384});
// Output sizes of the padded shapes above.
BENCHMARK(BM_MemcpyOutputBytes)
    ->Args({4096 + 2 * kPad, 1024, 1})
    ->Args({4096, 1024 + 2 * kPad, 1})
    ->Args({64 + 2 * kPad, 64 + 2 * kPad, 256 + 2 * kPad});

} // namespace
