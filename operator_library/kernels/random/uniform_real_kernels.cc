// UniformReal: uniform floats in [0, 1), one engine output each.
#include <cmath>
#include <cstdint>

#include "aicpu/entry.h"
#include "distribution_frame.h"
#include "utils.h"

namespace aicpu {

// Fills the output with canonical float draws. ParseKernelParam checks the io addresses, takes the
// seed cells and reads the shape; DoCompute then passes Generate the output address and a draw
// that turns an engine output into a float. The parse step has to come first.
class UniformRealKernel : public ShapeFromInputKernel {
public:
    explicit UniformRealKernel(const std::string &name) : ShapeFromInputKernel(name) {}

protected:
    uint32_t ParseKernelParam() override
    {
        // Addresses up to index 3 are used later, so a short launch has to stop here.
        if (!support::CheckDescribedIoAddrs(kernelName_, nodeDef_, ioAddrs_, 4)) {
            return kRandomFailed;
        }
        seed_ = reinterpret_cast<int64_t *>(ioAddrs_[1]);
        seed2_ = reinterpret_cast<int64_t *>(ioAddrs_[2]);
        return ParseShapeInput();
    }

    uint32_t DoCompute() override
    {
        return Generate<float>(ioAddrs_[3], [](std::mt19937 &engine) {
            return random::CanonicalFloat(engine);
        });
    }
};

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(UniformReal, aicpu::UniformRealKernel)
