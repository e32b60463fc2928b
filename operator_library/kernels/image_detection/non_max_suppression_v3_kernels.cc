// NonMaxSuppressionV3: NonMaxSuppressionV2 over the boxes whose score lies
// strictly above a score threshold.
#include "aicpu/cpu_kernel.h"
#include "aicpu/cpu_kernel_register.h"
#include "non_max_suppression.h"

namespace aicpu {

class NonMaxSuppressionV3CpuKernel : public CpuKernel {
public:
    ~NonMaxSuppressionV3CpuKernel() override = default;
    uint32_t Compute(CpuKernelContext &ctx) override
    {
        static const nms::NmsKind kind = {"NonMaxSuppressionV3CpuKernel", true, __FILE_NAME__};
        return nms::ComputeNms(ctx, kind, launch_);
    }

private:
    nms::NmsLaunch launch_;
};

REGISTER_CPU_KERNEL("NonMaxSuppressionV3", NonMaxSuppressionV3CpuKernel);

} // namespace aicpu
