// Copy bandwidth of Reshape, Pack and Padding beside memcpy of the same
// bytes, and TopKV2 beside std::partial_sort of the same rows. Compare the
// bytes_per_second (or time) of each kernel with its reference.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/peer.h"
#include "tolvane_testing/wire.h"

namespace {

using tolvane_testing::LaunchBlock;
using tolvane_testing::NodeDefWire;
using EntryFn = uint32_t (*)(void *);

// Times kernels through their exported C entry points, next to plain CPU references. The library
// is opened once, on the first lookup, and its handle is kept for the whole process. A kernel
// benchmark fills buffers, lists their addresses in a LaunchBlock with inputs before outputs, adds
// a node definition, and builds the parameter once before the loop, so that only the entry call is
// timed. The buffers must outlive the loop because the block holds raw addresses. Throughput is
// set from sizes worked out by hand, so those formulas must follow any change of shape.
EntryFn Entry(const char *name)
{
    static void *handle = dlopen(TOLVANE_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
    return handle == nullptr ? nullptr : reinterpret_cast<EntryFn>(dlsym(handle, name));
}

void BM_Memcpy(benchmark::State &state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> in(n, 1), out(n);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), n);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void BM_Reshape(benchmark::State &state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> in(n, 1), out(n);
    LaunchBlock block;
    // The element type used here is one byte wide, so a dimension of n describes exactly the n
    // bytes in the buffers. The output has the same count with a leading dimension of 1.
    block.AddIoAddr(in.data()).AddIoAddr(out.data()).NodeDef(
        NodeDefWire().Op("Reshape").Input(4, {static_cast<int64_t>(n)}).Output(4, {1, static_cast<int64_t>(n)}).str());
    EntryFn fn = Entry("Reshape");
    void *param = block.Build();
    for (auto _ : state) {
        benchmark::DoNotOptimize(fn(param));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void BM_Pack(benchmark::State &state)
{
    // Four float inputs stacked on the last axis: the interleaving copy.
    const int64_t each = state.range(0) / 16;
    std::vector<std::vector<float>> inputs(4, std::vector<float>(static_cast<size_t>(each), 1.0f));
    std::vector<float> out(static_cast<size_t>(each * 4));
    NodeDefWire w;
    w.Op("Pack").AttrInt("axis", static_cast<int64_t>(state.range(1)));
    for (int i = 0; i < 4; ++i) {
        w.Input(0, {each / 64, 64});
    }
    LaunchBlock block;
    for (auto &in : inputs) {
        block.AddIoAddr(in.data());
    }
    block.AddIoAddr(out.data()).NodeDef(w.str());
    EntryFn fn = Entry("Pack");
    void *param = block.Build();
    for (auto _ : state) {
        benchmark::DoNotOptimize(fn(param));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * each * 4 * 4);
}

void BM_Padding(benchmark::State &state)
{
    // Output bytes written per second (pad width 4 of float).
    const int64_t rows = state.range(0) / 16;
    std::vector<float> in(static_cast<size_t>(rows), 1.0f), out(static_cast<size_t>(rows * 4));
    LaunchBlock block;
    block.AddIoAddr(in.data()).AddIoAddr(out.data()).NodeDef(
        NodeDefWire().Op("Padding").Input(0, {rows, 1}).AttrInt("pad_dim_size", 4).str());
    EntryFn fn = Entry("Padding");
    void *param = block.Build();
    for (auto _ : state) {
        benchmark::DoNotOptimize(fn(param));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * rows * 16);
}

std::vector<float> Rows(int64_t rows, int64_t cols)
{
    std::vector<float> x(static_cast<size_t>(rows * cols));
    // The fixed seed gives BM_TopKV2 and BM_PartialSort identical rows for equal sizes, so their
    // times can be compared.
    std::mt19937 g(1);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (float &v : x) {
        v = d(g);
    }
    return x;
}

void BM_TopKV2(benchmark::State &state)
{
    const int64_t rows = 256, cols = state.range(0);
    int32_t k = static_cast<int32_t>(state.range(1));
    auto x = Rows(rows, cols);
    std::vector<float> values(static_cast<size_t>(rows * k));
    std::vector<int32_t> indices(static_cast<size_t>(rows * k));
    LaunchBlock block;
    // k is an input tensor of the kernel, passed by address like the data, so the local variable
    // has to stay alive while the loop runs.
    block.AddIoAddr(x.data()).AddIoAddr(&k).AddIoAddr(values.data()).AddIoAddr(indices.data()).NodeDef(
        NodeDefWire().Op("TopKV2").Input(0, {rows, cols}).AttrBool("sorted", true).str());
    EntryFn fn = Entry("TopKV2");
    void *param = block.Build();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(fn(param));
    }
    // The mean is taken here, before the peer is run, so the peer's time does not enter it.
    const double mine = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                        static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows);
    // torch.topk on the same shape and k at the sharder's thread count,
    // measured in this invocation (POLLEX_THREADS=1 for one thread).
    const int threads = tolvane_testing::PoolThreads(static_cast<int>(std::thread::hardware_concurrency()));
    const double peer = tolvane_testing::PeerSeconds(
        TORCH_PEER_SCRIPT, "topk/" + std::to_string(rows) + "/" + std::to_string(cols) + "/" + std::to_string(k),
        threads);
    // Above 1 the kernel is faster: 3 ms for the peer against 2 ms here gives 1.5. A value of 0
    // means that one of the two times was not usable.
    state.counters["x_torch"] = peer > 0 && mine > 0 ? peer / mine : 0;
    state.counters["threads"] = threads;
}

void BM_PartialSort(benchmark::State &state)
{
    // The same rows, one thread, with std::partial_sort of an index row.
    const int64_t rows = 256, cols = state.range(0);
    const int64_t k = state.range(1);
    auto x = Rows(rows, cols);
    std::vector<int32_t> idx(static_cast<size_t>(cols));
    for (auto _ : state) {
        for (int64_t r = 0; r < rows; ++r) {
            const float *row = x.data() + r * cols;
            // partial_sort leaves the indices permuted, so they are reset for every row, and this
            // cost is part of the measured time.
            std::iota(idx.begin(), idx.end(), 0);
            std::partial_sort(idx.begin(), idx.begin() + k, idx.end(), [row](int32_t a, int32_t b) {
                // Equal values are ordered by lower index, which makes the order of the chosen
                // indices fully determined.
                return row[a] > row[b] || (row[a] == row[b] && a < b);
            });
            benchmark::DoNotOptimize(idx.data());
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows);
}

BENCHMARK(BM_Memcpy)->Arg(1 << 16)->Arg(1 << 22)->Arg(1 << 26);
BENCHMARK(BM_Reshape)->Arg(1 << 16)->Arg(1 << 22)->Arg(1 << 26)->UseRealTime();
// Axis 0 lays the inputs end to end in four long runs, while axis 2 interleaves them one float at
// a time. Real time is used because the default CPU time covers the calling thread and would miss
// work done on others.
BENCHMARK(BM_Pack)->Args({1 << 22, 0})->Args({1 << 22, 2})->UseRealTime();
BENCHMARK(BM_Padding)->Arg(1 << 22)->UseRealTime();
// The pairs are row length and k, and they match those of BM_PartialSort so that items per second
// compare directly.
BENCHMARK(BM_TopKV2)->Args({1024, 8})->Args({1024, 256})->Args({65536, 16})->UseRealTime();
BENCHMARK(BM_PartialSort)->Args({1024, 8})->Args({1024, 256})->Args({65536, 16});

} // namespace
