// Fixed cost of one context-interface launch through RunCpuKernel: a cache
// hit, a miss (a new kernel id each time), and the one-launch cache (no
// session record), against the floor of calling the kernel's Compute on a
// ready context. The kernel does nothing, so the costs are the framework's.
//
// The floor is a real virtual call: the kernel is reached through a pointer
// the optimiser cannot see through, and the call is made by an out-of-line
// function in another unit. Every benchmark reports its absolute wall time
// per launch in nanoseconds ("ns_per_launch"); the launches also report
// "floor_ns", the floor measured in the same run, and "x_floor", their time
// over it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "launch_floor.h"

#include "aicpu/cpu_kernel_cache.h"
#include "aicpu/cpu_kernel_register.h"
#include "aicpu/cpu_kernel_utils.h"
#include "cpu_node_def.pb.h"
#include "tolvane_testing/launch_block.h"

extern "C" uint32_t RunCpuKernel(void *param);

namespace {

class NopKernel : public aicpu::CpuKernel {
public:
    uint32_t Compute(aicpu::CpuKernelContext &) override { return 0; }
};
REGISTER_CPU_KERNEL("BenchNop", NopKernel);

std::string Description()
{
    aicpuops::NodeDef n;
    n.set_op("BenchNop");
    auto *in = n.add_inputs();
    in->set_tensor_type(3);
    in->mutable_tensor_shape()->add_dim()->set_size(16);
    auto *out = n.add_outputs();
    out->set_tensor_type(3);
    out->mutable_tensor_shape()->add_dim()->set_size(16);
    return n.SerializeAsString();
}

struct Block {
    std::vector<int32_t> in = std::vector<int32_t>(16);
    std::vector<int32_t> out = std::vector<int32_t>(16);
    tolvane_testing::LaunchBlock block;
    Block(bool session, uint64_t kernelId)
    {
        block.AddIoAddr(in.data()).AddIoAddr(out.data()).NodeDef(Description());
        if (session) {
            block.AddExt(5, tolvane_testing::SessionInfoRecord(1, kernelId, 1));
        }
    }
};

using Clock = std::chrono::steady_clock;

// A ready context and a kernel behind a base pointer.
struct FloorSetup {
    std::shared_ptr<aicpu::NodeDef> node = aicpu::CpuKernelUtils::CreateNodeDef();
    aicpu::CpuKernelContext ctx{aicpu::HOST};
    NopKernel nop;
    aicpu::CpuKernel *kernel = &nop;
    FloorSetup()
    {
        node->ParseFromString(Description());
        ctx.Init(node.get());
        // The optimiser must not know which kernel this is.
        benchmark::DoNotOptimize(kernel);
    }
};

// Nanoseconds of one floor call, measured once per run.
double FloorNanoseconds()
{
    static const double ns = [] {
        FloorSetup f;
        constexpr int kCalls = 1 << 20;
        for (int i = 0; i < kCalls / 16; ++i) {  // warm up
            benchmark::DoNotOptimize(tolvane_bench::CallCompute(*f.kernel, f.ctx));
        }
        const auto start = Clock::now();
        for (int i = 0; i < kCalls; ++i) {
            benchmark::DoNotOptimize(tolvane_bench::CallCompute(*f.kernel, f.ctx));
        }
        const std::chrono::duration<double, std::nano> took = Clock::now() - start;
        return took.count() / kCalls;
    }();
    return ns;
}

// Absolute time per launch over the measured time, and the launch's cost
// over the floor.
void Report(benchmark::State &state, Clock::duration measured, bool againstFloor)
{
    if (state.iterations() == 0) {
        return;
    }
    const double ns =
        std::chrono::duration<double, std::nano>(measured).count() / static_cast<double>(state.iterations());
    state.counters["ns_per_launch"] = ns;
    if (againstFloor) {
        const double floor = FloorNanoseconds();
        state.counters["floor_ns"] = floor;
        state.counters["x_floor"] = ns / floor;
    }
}

void Floor(benchmark::State &state)
{
    FloorSetup f;
    const auto start = Clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(tolvane_bench::CallCompute(*f.kernel, f.ctx));
    }
    Report(state, Clock::now() - start, false);
}

void CacheHit(benchmark::State &state)
{
    Block b(true, 1);
    void *param = b.block.Build();
    RunCpuKernel(param);
    const auto start = Clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(RunCpuKernel(param));
    }
    Report(state, Clock::now() - start, true);
}

void CacheMiss(benchmark::State &state)
{
    uint64_t id = 1000;
    Clock::duration measured{};
    for (auto _ : state) {
        state.PauseTiming();
        Block b(true, id++);
        void *param = b.block.Build();
        state.ResumeTiming();
        const auto start = Clock::now();
        benchmark::DoNotOptimize(RunCpuKernel(param));
        measured += Clock::now() - start;
    }
    Report(state, measured, true);
}

void OneLaunchCache(benchmark::State &state)
{
    Block b(false, 0);
    void *param = b.block.Build();
    const auto start = Clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(RunCpuKernel(param));
    }
    Report(state, Clock::now() - start, true);
}

} // namespace

BENCHMARK(Floor);
BENCHMARK(CacheHit);
BENCHMARK(CacheMiss);
BENCHMARK(OneLaunchCache);
