// StandardLaplace: standard Laplace floats, +-log(1 - U1) with the sign chosen
// by a second uniform U2 (U1 drawn first).
#include <cmath>
#include <cstdint>

#include "aicpu/entry.h"
#include "distribution_frame.h"
#include "utils.h"

namespace aicpu {

// Draws floats into io address 3, two CanonicalFloat results per value, once parsing has found
// four described addresses and taken the seed pointers from addresses 1 and 2.
class StandardLaplaceKernel : public ShapeFromInputKernel {
public:
    explicit StandardLaplaceKernel(const std::string &name) : ShapeFromInputKernel(name) {}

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
            const float u1 = random::CanonicalFloat(engine);
            // A u1 of 0 gives log(1) = 0, where log(u1) would be infinite. For u1 = 0.5, e is
            // about -0.693: u2 = 0.25 returns it as is, u2 = 0.75 returns +0.693.
            const float e = std::log(1.0f - u1);
            const float u2 = random::CanonicalFloat(engine);
            return u2 < 0.5f ? e : -e;
        });
    }
};

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(StandardLaplace, aicpu::StandardLaplaceKernel)
