// Flatten: copies the input's bytes unchanged; the output's description carries
// the new shape.
#include "aicpu/entry.h"
#include "shape_copy.h"

namespace aicpu {
namespace dataset {

class FlattenKernel : public ShapeCopyKernel {
public:
    explicit FlattenKernel(const std::string &name) : ShapeCopyKernel(name, "aicpu FlattenKernel") {}

protected:
    uint32_t DoCompute() override { return CopyWhole(); }
};

} // namespace dataset
} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(Flatten, aicpu::dataset::FlattenKernel)
