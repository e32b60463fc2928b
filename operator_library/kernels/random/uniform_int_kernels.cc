// UniformInt: uniform int32 values in [lower, upper), one bounded draw each.
#include <cstdint>

#include "aicpu/entry.h"
#include "distribution_frame.h"
#include "utils.h"

namespace aicpu {

// Fills the output with bounded integer draws in two steps: ParseKernelParam takes the seed cells,
// the shape and both bounds from the io addresses, then DoCompute checks the bounds and hands a
// draw to Generate. DoCompute relies on the fields set by the parse step, so that has to succeed
// first.
class UniformIntKernel : public ShapeFromInputKernel {
public:
    explicit UniformIntKernel(const std::string &name) : ShapeFromInputKernel(name) {}

protected:
    uint32_t ParseKernelParam() override
    {
        // This check precedes the reads below, which use addresses up to index 5.
        if (!support::CheckDescribedIoAddrs(kernelName_, nodeDef_, ioAddrs_, 6)) {
            return kRandomFailed;
        }
        seed_ = reinterpret_cast<int64_t *>(ioAddrs_[3]);
        seed2_ = reinterpret_cast<int64_t *>(ioAddrs_[4]);
        const uint32_t ret = ParseShapeInput();
        if (ret != kRandomOk) {
            return ret;
        }
        min_ = *reinterpret_cast<const int32_t *>(ioAddrs_[1]);
        max_ = *reinterpret_cast<const int32_t *>(ioAddrs_[2]);
        return kRandomOk;
    }

    uint32_t DoCompute() override
    {
        if (outCount_ == 0 || !(min_ < max_)) {
            return kRandomFailed;
        }
        const int32_t lo = min_;
        // BoundedInt includes both ends, so [3, 7) is drawn as 3 to 6. The check min_ < max_ also
        // keeps this subtraction from overflowing.
        const int32_t hi = max_ - 1;
        return Generate<int32_t>(ioAddrs_[5], [lo, hi](std::mt19937 &engine) {
            return random::BoundedInt(engine, lo, hi);
        });
    }

private:
    int32_t min_ = 0;
    int32_t max_ = 0;
};

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(UniformInt, aicpu::UniformIntKernel)
