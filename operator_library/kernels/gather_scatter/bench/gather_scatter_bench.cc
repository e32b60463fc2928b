// Throughput of GatherD and EmbeddingLookup launched through the library's
// entries, beside a plain single-threaded loop doing the same work.
//
// Thread count: the sharder pool is sized once per process from
// POLLEX_THREADS (default: all hardware threads). torch_reference.py runs
// this program case by case at 1 and 8 threads, each case back to back with
// torch on the same data, and prints the ratios. Every buffer starts on a
// cache line, as torch's tensors do.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <cstring>
#include <vector>

#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/tensor_buffer.h"
#include "tolvane_testing/wire.h"

namespace {

using tolvane_testing::LineVector;

using EntryFn = uint32_t (*)(void *);

EntryFn Entry(const char *name)
{
    static void *handle = dlopen(TOLVANE_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
    return handle == nullptr ? nullptr : reinterpret_cast<EntryFn>(dlsym(handle, name));
}

// Runs the launch for the benchmark's iterations.
void Launches(benchmark::State &state, EntryFn fn, void *param)
{
    for (auto _ : state) {
        if (fn(param) != 0) {
            state.SkipWithError("launch failed");
            return;
        }
        benchmark::ClobberMemory();
    }
}

// GatherD of a [rows, cols] float tensor along axis 1 with an index tensor
// of the same shape (the sizes torch_reference.py uses).
void BM_GatherD(benchmark::State &state)
{
    const int64_t rows = state.range(0);
    const int64_t cols = state.range(1);
    LineVector<float> input(rows * cols, 1.5f);
    LineVector<int64_t> index(rows * cols);
    for (int64_t i = 0; i < rows * cols; ++i) {
        index[i] = (i * 7919) % cols;
    }
    LineVector<float> output(rows * cols);
    int32_t dim = 1;
    tolvane_testing::LaunchBlock block;
    block.IoAddrs({reinterpret_cast<uint64_t>(input.data()), reinterpret_cast<uint64_t>(&dim),
                   reinterpret_cast<uint64_t>(index.data()), reinterpret_cast<uint64_t>(output.data())})
        .NodeDef(tolvane_testing::NodeDefWire()
                     .Input(0, {rows, cols})
                     .Input(3, {1})
                     .Input(9, {rows, cols})
                     .Output(0, {rows, cols})
                     .str());
    void *param = block.Build();
    EntryFn fn = Entry("GatherD");
    if (fn == nullptr) {
        state.SkipWithError("GatherD not found");
        return;
    }
    Launches(state, fn, param);
    state.SetItemsProcessed(state.iterations() * rows * cols);
}
BENCHMARK(BM_GatherD)->Args({256, 16384})->Args({4096, 1024})->Args({1024, 1024})->UseRealTime();

void BM_GatherLoop(benchmark::State &state)
{
    const int64_t rows = state.range(0);
    const int64_t cols = state.range(1);
    LineVector<float> input(rows * cols, 1.5f);
    LineVector<int64_t> index(rows * cols);
    for (int64_t i = 0; i < rows * cols; ++i) {
        index[i] = (i * 7919) % cols;
    }
    LineVector<float> output(rows * cols);
    for (auto _ : state) {
        for (int64_t r = 0; r < rows; ++r) {
            for (int64_t c = 0; c < cols; ++c) {
                output[r * cols + c] = input[r * cols + index[r * cols + c]];
            }
        }
        benchmark::DoNotOptimize(output.data());
    }
    state.SetItemsProcessed(state.iterations() * rows * cols);
}
BENCHMARK(BM_GatherLoop)->Args({256, 16384})->Args({4096, 1024})->Args({1024, 1024})->UseRealTime();

// EmbeddingLookup of `ids` rows of width `width` from a table of 100000 rows.
void BM_EmbeddingLookup(benchmark::State &state)
{
    const int64_t ids = state.range(0);
    const int64_t width = state.range(1);
    const int64_t tableRows = 100000;
    LineVector<float> table(tableRows * width, 0.25f);
    LineVector<int64_t> id(ids);
    for (int64_t i = 0; i < ids; ++i) {
        id[i] = (i * 104729) % tableRows;
    }
    LineVector<float> output(ids * width);
    int64_t offset = 0;
    tolvane_testing::LaunchBlock block;
    block.IoAddrs({reinterpret_cast<uint64_t>(table.data()), reinterpret_cast<uint64_t>(id.data()),
                   reinterpret_cast<uint64_t>(&offset), reinterpret_cast<uint64_t>(output.data())})
        .NodeDef(tolvane_testing::NodeDefWire()
                     .Input(0, {tableRows, width})
                     .Input(9, {ids})
                     .Input(9, {})
                     .Output(0, {ids, width})
                     .str());
    void *param = block.Build();
    EntryFn fn = Entry("EmbeddingLookup");
    if (fn == nullptr) {
        state.SkipWithError("EmbeddingLookup not found");
        return;
    }
    Launches(state, fn, param);
    state.SetItemsProcessed(state.iterations() * ids);
    state.SetBytesProcessed(state.iterations() * ids * width * static_cast<int64_t>(sizeof(float)));
}
BENCHMARK(BM_EmbeddingLookup)->Args({65536, 64})->Args({8192, 512})->UseRealTime();

void BM_EmbeddingLoop(benchmark::State &state)
{
    const int64_t ids = state.range(0);
    const int64_t width = state.range(1);
    const int64_t tableRows = 100000;
    LineVector<float> table(tableRows * width, 0.25f);
    LineVector<int64_t> id(ids);
    for (int64_t i = 0; i < ids; ++i) {
        id[i] = (i * 104729) % tableRows;
    }
    LineVector<float> output(ids * width);
    for (auto _ : state) {
        for (int64_t i = 0; i < ids; ++i) {
            std::memcpy(&output[i * width], &table[id[i] * width], width * sizeof(float));
        }
        benchmark::DoNotOptimize(output.data());
    }
    state.SetItemsProcessed(state.iterations() * ids);
    state.SetBytesProcessed(state.iterations() * ids * width * static_cast<int64_t>(sizeof(float)));
}
BENCHMARK(BM_EmbeddingLoop)->Args({65536, 64})->Args({8192, 512})->UseRealTime();

} // namespace
