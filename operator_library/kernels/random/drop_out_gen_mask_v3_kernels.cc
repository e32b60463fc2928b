// DropoutGenMaskV3: one mask byte per element, from the process-wide
// generator of this kernel (separate from DropoutGenMask's).
#include "aicpu/entry.h"
#include "dropout_mask.h"

namespace aicpu {

random::MaskGeneratorState &DropOutGenMaskV3State()
{
    static random::MaskGeneratorState state;
    return state;
}

class DropOutGenMaskV3Kernel : public random::DropOutGenMaskBase {
public:
    explicit DropOutGenMaskV3Kernel(const std::string &)
        : DropOutGenMaskBase("DropOutGenMask", false, DropOutGenMaskV3State())
    {
    }
};

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(DropoutGenMaskV3, aicpu::DropOutGenMaskV3Kernel)
