// StandardNormal: standard normal floats, each the first value of a new
// polar pair (the second value is discarded).
#include <cmath>
#include <cstdint>

#include "aicpu/entry.h"
#include "distribution_frame.h"
#include "utils.h"

namespace aicpu {

class StandardNormalKernel : public ShapeFromInputKernel {
public:
    explicit StandardNormalKernel(const std::string &name) : ShapeFromInputKernel(name) {}

protected:
    uint32_t ParseKernelParam() override
    {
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
            return random::PolarNormalFloat(engine).first;
        });
    }
};

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(StandardNormal, aicpu::StandardNormalKernel)
