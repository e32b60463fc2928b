// ExpandDims: copies the input's bytes unchanged; the output's description carries
// the new shape.
#include "aicpu/entry.h"
#include "shape_copy.h"

namespace aicpu {
namespace dataset {

class ExpandDimsKernel : public ShapeCopyKernel {
public:
    explicit ExpandDimsKernel(const std::string &name) : ShapeCopyKernel(name, "aicpu ExpandDimsKernel") {}

protected:
    uint32_t DoCompute() override { return CopyWhole(); }
};

} // namespace dataset
} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(ExpandDims, aicpu::dataset::ExpandDimsKernel)
