// "SessionProbe": a context-interface kernel that counts its runs. It lives
// in its own unit, apart from the test's replacement of the non-throwing new
// that the registration allocates with.
#include <atomic>

#include "aicpu/cpu_kernel_register.h"

namespace {

std::atomic<int> g_runs{0};

class SessionProbeKernel : public aicpu::CpuKernel {
public:
    uint32_t Compute(aicpu::CpuKernelContext &) override
    {
        ++g_runs;
        return 0;
    }
};
REGISTER_CPU_KERNEL("SessionProbe", SessionProbeKernel);

} // namespace

int SessionProbeRuns()
{
    return g_runs.load();
}
