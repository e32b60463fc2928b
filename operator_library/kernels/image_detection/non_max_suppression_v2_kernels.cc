// NonMaxSuppressionV2: greedy selection of boxes by falling score, dropping
// every box whose overlap with a box selected before it reaches the
// threshold; writes the selected indices and sets the output's shape.
#include "aicpu/cpu_kernel.h"
#include "aicpu/cpu_kernel_register.h"
#include "non_max_suppression.h"

namespace aicpu {

class NonMaxSuppressionV2CpuKernel : public CpuKernel {
public:
    ~NonMaxSuppressionV2CpuKernel() override = default;
    uint32_t Compute(CpuKernelContext &ctx) override
    {
        static const nms::NmsKind kind = {"NonMaxSuppressionV2CpuKernel", false, __FILE_NAME__};
        return nms::ComputeNms(ctx, kind, launch_);
    }

private:
    nms::NmsLaunch launch_;
};

REGISTER_CPU_KERNEL("NonMaxSuppressionV2", NonMaxSuppressionV2CpuKernel);

} // namespace aicpu
