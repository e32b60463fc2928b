// Throughput of MirrorPad on float32 [N, C] padded along dim 0 or along the
// last dim (REFLECT, 3 on each side), with memcpy of the output bytes as the
// ceiling, and of MirrorPadGrad folding the padded last dim back. The
// kernels run on the calling thread.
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

struct Launch {
    std::vector<float> x, out;
    std::vector<int32_t> pads;
    tolvane_testing::LaunchBlock block;
    void *param = nullptr;

    Launch(const char *op, const std::vector<int64_t> &xDims, const std::vector<int32_t> &p,
           const std::vector<int64_t> &outDims)
        : pads(p)
    {
        x.resize(static_cast<size_t>(xDims[0] * xDims[1]));
        for (size_t i = 0; i < x.size(); ++i) {
            x[i] = static_cast<float>(i % 1000) * 0.5f;
        }
        out.resize(static_cast<size_t>(outDims[0] * outDims[1]));
        tolvane_testing::NodeDefWire node;
        node.Op(op).AttrString("mode", "REFLECT").Input(0, xDims).Input(3, {2, 2}).Output(0, outDims);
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

void BM_MirrorPadGradLastDim(benchmark::State &state)
{
    const int64_t n = state.range(0), c = state.range(1);
    Launch launch("MirrorPadGrad", {n, c + 2 * kPad}, {0, 0, kPad, kPad}, {n, c});
    Run(state, "MirrorPadGrad", launch);
}

// The ceiling: copying as many bytes as the padded output holds.
void BM_MemcpyOutputBytes(benchmark::State &state)
{
    const size_t bytes = static_cast<size_t>((state.range(0) + 2 * kPad) * state.range(1)) * sizeof(float);
    std::vector<uint8_t> src(bytes, 1), dst(bytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

#define SHAPES Args({256, 1024})->Args({4096, 256})->Args({64, 16384})
BENCHMARK(BM_MirrorPadDim0)->SHAPES;
BENCHMARK(BM_MirrorPadLastDim)->SHAPES;
BENCHMARK(BM_MirrorPadGradLastDim)->SHAPES;
BENCHMARK(BM_MemcpyOutputBytes)->SHAPES;

} // namespace
