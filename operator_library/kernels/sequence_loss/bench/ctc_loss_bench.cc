// CTCLoss forward and backward (loss and gradient) on one fixed batch,
// launched through the exported entry as the scheduler does. The batch is
// the one ctc_loss_torch_reference.py builds: run both with the same
// thread count (the outside sharder works on POLLEX_THREADS workers plus the calling thread; torch on its intra-op threads) and
// divide the times for the ratio.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/wire.h"

namespace {

using EntryFn = uint32_t (*)(void *);

struct Batch {
    int64_t T, B, C, L;
    std::vector<float> scores, loss, grad;
    std::vector<int64_t> indices;
    std::vector<int32_t> values, seqLen;
};

// Deterministic fill shared with the reference script.
Batch MakeBatch(int64_t T, int64_t B, int64_t C, int64_t L)
{
    Batch b{T, B, C, L, {}, {}, {}, {}, {}, {}};
    b.scores.resize(static_cast<size_t>(T * B * C));
    for (size_t i = 0; i < b.scores.size(); ++i) {
        b.scores[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)) * 3.0);
    }
    for (int64_t e = 0; e < B; ++e) {
        for (int64_t i = 0; i < L; ++i) {
            b.indices.push_back(e);
            b.indices.push_back(i);
            b.values.push_back(static_cast<int32_t>((e * 7 + i * 3) % (C - 1)));
        }
        b.seqLen.push_back(static_cast<int32_t>(T));
    }
    b.loss.resize(static_cast<size_t>(B));
    b.grad.resize(b.scores.size());
    return b;
}

void BM_CtcLossForwardBackward(benchmark::State &state)
{
    static void *lib = dlopen(TOLVANE_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        state.SkipWithError("library not loaded");
        return;
    }
    auto entry = reinterpret_cast<EntryFn>(dlsym(lib, "CTCLoss"));
    Batch b = MakeBatch(state.range(0), state.range(1), state.range(2), state.range(3));
    const int64_t n = static_cast<int64_t>(b.values.size());
    tolvane_testing::NodeDefWire node;
    node.Op("CTCLoss")
        .Input(0, {b.T, b.B, b.C})
        .Input(9, {n, 2})
        .Input(3, {n})
        .Input(3, {b.B})
        .AttrBool("ctc_merge_repeated", true);
    tolvane_testing::LaunchBlock block;
    block.IoAddrs({reinterpret_cast<uint64_t>(b.scores.data()), reinterpret_cast<uint64_t>(b.indices.data()),
                   reinterpret_cast<uint64_t>(b.values.data()), reinterpret_cast<uint64_t>(b.seqLen.data()),
                   reinterpret_cast<uint64_t>(b.loss.data()), reinterpret_cast<uint64_t>(b.grad.data())})
        .NodeDef(node.str());
    void *param = block.Build();
    for (auto _ : state) {
        if (entry(param) != 0) {
            state.SkipWithError("CTCLoss failed");
            break;
        }
        benchmark::DoNotOptimize(b.loss.data());
    }
    state.SetItemsProcessed(state.iterations() * b.B);
}

// T, B, C, label length
BENCHMARK(BM_CtcLossForwardBackward)->Args({50, 16, 20, 10})->Args({200, 32, 40, 40})->Unit(benchmark::kMillisecond);

} // namespace
