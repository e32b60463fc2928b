// Gamma: gamma floats with element-wise shape alpha and scale beta, by the
// Marsaglia-Tsang method (squeeze constant 0.331) with a fresh polar normal
// generator per element.
#include <cmath>
#include <cstdint>

#include "aicpu/entry.h"
#include "param_frame.h"

namespace aicpu {
namespace random {

// Draws gamma-distributed floats: the kernel at the end maps launch addresses to alpha, beta and
// seeds, and the frame it derives from calls GammaDraw once per output element with the broadcast
// indexes. GammaDraw proposes v = (1 + a2*n)^3 from a normal n and accepts it by a cheap
// polynomial bound or, failing that, an exact log test. The engine is shared by the elements of a
// launch, so the number of rejections in one draw shifts the random values the following ones see.
float GammaDraw(std::mt19937 &engine, float alpha, float beta)
{
    // Shapes below 1 are drawn at alpha + 1 and scaled down at the end: alpha 0.5 gives a = 1.5,
    // a1 = 1.1667 and a2 = 0.3086.
    const float a = alpha < 1.0f ? alpha + 1.0f : alpha;
    const float a1 = a - 0.33333334f;
    const float a2 = 1.0f / std::sqrt((a - 0.33333334f) * 9.0f);
    SavingNormal<float> normal;
    float v;
    for (;;) {
        float n;
        do {
            n = normal(engine);
            // v must be positive before it is cubed, because the exact test takes its logarithm.
            v = std::fma(a2, n, 1.0f);
        } while (v <= 0.0f);
        v = (v * v) * v;
        const float u = CanonicalFloat(engine);
        const double nd = n;
        const double q = ((nd * 0.331) * nd) * nd;
        // The bound is 1 - 0.331*n^4, which spares the logarithms: n = 1 accepts at once for u up
        // to 0.669, while n = 2 makes it negative and leaves the decision to the log test.
        const double bound = std::fma(-nd, q, 1.0);
        if (static_cast<double>(u) <= bound) {
            break;
        }
        const double s = ((1.0 - static_cast<double>(v)) + static_cast<double>(std::log(v))) * static_cast<double>(a1);
        const double rhs = std::fma(nd, nd * 0.5, s);
        if (!(static_cast<double>(std::log(u)) > rhs)) {
            break;
        }
    }
    // Equal only when alpha was not raised above; otherwise the draw still needs the factor
    // u2^(1/alpha).
    if (alpha == a) {
        return (a1 * v) * beta;
    }
    float u2;
    do {
        // Zero is redrawn because pow(0, 1/alpha) would collapse the result to 0.
        u2 = CanonicalFloat(engine);
    } while (u2 == 0.0f);
    return ((a1 * std::pow(u2, 1.0f / alpha)) * v) * beta;
}

} // namespace random

class GammaKernel : public random::ParamGeneratorKernel {
public:
    explicit GammaKernel(const std::string &name) : ParamGeneratorKernel(name) {}

protected:
    uint32_t ParseKernelParam() override
    {
        if (!support::CheckDescribedIoAddrs(kernelName_, nodeDef_, ioAddrs_, 6)) {
            return kFailed;
        }
        // Addresses 0 to 5 hold the shape, alpha, beta, the two seeds and the output.
        seed_ = reinterpret_cast<int64_t *>(ioAddrs_[3]);
        seed2_ = reinterpret_cast<int64_t *>(ioAddrs_[4]);
        return ParseShapes(2);
    }

    uint32_t DoCompute() override
    {
        const float *alpha = reinterpret_cast<const float *>(ioAddrs_[1]);
        const float *beta = reinterpret_cast<const float *>(ioAddrs_[2]);
        return Generate<float>(ioAddrs_[5], [alpha, beta](std::mt19937 &engine,
                                                          const std::vector<std::vector<uint64_t>> &idx, uint64_t j) {
            return random::GammaDraw(engine, alpha[idx[0][j]], beta[idx[1][j]]);
        });
    }
};

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(Gamma, aicpu::GammaKernel)
