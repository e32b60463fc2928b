// Fixed cost of one context-interface launch through RunCpuKernel: a cache
// hit, a miss (a new kernel id each time), and the one-launch cache (no
// session record), against the floor of calling the kernel's Compute on a
// ready context. The kernel does nothing, so the ratios are the framework's.
#include <benchmark/benchmark.h>

#include <vector>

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

void Floor(benchmark::State &state)
{
    auto node = aicpu::CpuKernelUtils::CreateNodeDef();
    node->ParseFromString(Description());
    aicpu::CpuKernelContext ctx(aicpu::HOST);
    ctx.Init(node.get());
    NopKernel kernel;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kernel.Compute(ctx));
    }
}

void CacheHit(benchmark::State &state)
{
    Block b(true, 1);
    void *param = b.block.Build();
    RunCpuKernel(param);
    for (auto _ : state) {
        benchmark::DoNotOptimize(RunCpuKernel(param));
    }
}

void CacheMiss(benchmark::State &state)
{
    uint64_t id = 1000;
    for (auto _ : state) {
        state.PauseTiming();
        Block b(true, id++);
        void *param = b.block.Build();
        state.ResumeTiming();
        benchmark::DoNotOptimize(RunCpuKernel(param));
    }
}

void OneLaunchCache(benchmark::State &state)
{
    Block b(false, 0);
    void *param = b.block.Build();
    for (auto _ : state) {
        benchmark::DoNotOptimize(RunCpuKernel(param));
    }
}

} // namespace

BENCHMARK(Floor);
BENCHMARK(CacheHit);
BENCHMARK(CacheMiss);
BENCHMARK(OneLaunchCache);
