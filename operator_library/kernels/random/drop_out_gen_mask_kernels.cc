// DropoutGenMask: one mask bit per element, from the process-wide generator
// of this kernel.
#include "aicpu/entry.h"
#include "dropout_mask.h"

namespace aicpu {

random::MaskGeneratorState &DropOutGenMaskState()
{
    static random::MaskGeneratorState state;
    return state;
}

class DropOutGenMaskKernel : public random::DropOutGenMaskBase {
public:
    explicit DropOutGenMaskKernel(const std::string &) : DropOutGenMaskBase("DropOutGenMask", true, DropOutGenMaskState())
    {
    }
};

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(DropoutGenMask, aicpu::DropOutGenMaskKernel)
