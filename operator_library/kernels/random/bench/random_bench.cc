// Samples per second of the normal, uniform and dropout-mask kernels through
// their entries, beside a raw std::mt19937 loop of the same size (the
// "RawEngine" rows: the ratio of a kernel's items/s to these is its cost over
// the bare engine). compare_torch.py runs this program and times torch.rand
// and torch.bernoulli of the same sizes, printing the ratios.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/wire.h"

extern "C" uint32_t StandardNormal(void *param);
extern "C" uint32_t UniformReal(void *param);
extern "C" uint32_t DropoutGenMask(void *param);
extern "C" uint32_t DropoutGenMaskV3(void *param);

namespace {

using tolvane_testing::LaunchBlock;
using tolvane_testing::NodeDefWire;

void RunShapeKernel(benchmark::State &state, uint32_t (*entry)(void *))
{
    const int64_t count = state.range(0);
    std::vector<float> out(static_cast<size_t>(count));
    int64_t seed = 1;
    int64_t seed2 = 0;
    LaunchBlock block;
    block.AddIoAddr(&count).AddIoAddr(&seed).AddIoAddr(&seed2).AddIoAddr(out.data());
    block.NodeDef(NodeDefWire().Input(9, {}).Input(9, {}).Input(9, {}).Output(0, {count}).str());
    void *param = block.Build();
    for (auto _ : state) {
        benchmark::DoNotOptimize(entry(param));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_StandardNormal(benchmark::State &state)
{
    RunShapeKernel(state, StandardNormal);
}

void BM_UniformReal(benchmark::State &state)
{
    RunShapeKernel(state, UniformReal);
}

void RunMask(benchmark::State &state, uint32_t (*entry)(void *), size_t bytesPerElement8)
{
    const int64_t count = state.range(0);
    std::vector<uint8_t> mask(static_cast<size_t>(count) * bytesPerElement8 / 8 + 16);
    float prob = 0.5f;
    LaunchBlock block;
    block.AddIoAddr(&count).AddIoAddr(&prob).AddIoAddr(mask.data());
    block.NodeDef(NodeDefWire().Input(9, {}).Input(0, {}).Output(4, {}).AttrInt("seed", 3).str());
    void *param = block.Build();
    for (auto _ : state) {
        benchmark::DoNotOptimize(entry(param));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_DropoutGenMask(benchmark::State &state)
{
    RunMask(state, DropoutGenMask, 1);
}

void BM_DropoutGenMaskV3(benchmark::State &state)
{
    RunMask(state, DropoutGenMaskV3, 8);
}

// One engine output per item into a float buffer: the floor for every
// generator above.
void BM_RawEngine(benchmark::State &state)
{
    const int64_t count = state.range(0);
    std::vector<float> out(static_cast<size_t>(count));
    std::mt19937 engine(1);
    for (auto _ : state) {
        for (int64_t i = 0; i < count; ++i) {
            out[static_cast<size_t>(i)] = static_cast<float>(engine()) * 0x1p-32f;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

} // namespace

BENCHMARK(BM_RawEngine)->Arg(1 << 16)->Arg(1 << 20);
BENCHMARK(BM_StandardNormal)->Arg(1 << 16)->Arg(1 << 20);
BENCHMARK(BM_UniformReal)->Arg(1 << 16)->Arg(1 << 20);
BENCHMARK(BM_DropoutGenMask)->Arg(1 << 16)->Arg(1 << 20);
BENCHMARK(BM_DropoutGenMaskV3)->Arg(1 << 16)->Arg(1 << 20);
