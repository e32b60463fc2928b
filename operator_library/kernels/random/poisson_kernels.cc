// Poisson: int32 Poisson draws with element-wise mean, by the product method
// below 12 and Devroye's rejection method from 12 on. Means of 2^31 or more
// are refused: the rejection step could never accept a value for them.
#include <cmath>
#include <cstdint>

#include "aicpu/entry.h"
#include "aicpu/log.h"
#include "param_frame.h"

namespace aicpu {
namespace random {

// Draws int32 Poisson values: the kernel screens the means, then the shared frame calls
// PoissonDraw for each output element. Small means multiply uniforms until the product falls to
// exp(-mean). Larger ones propose an offset x from m = floor(mean) under an envelope of six
// pieces, then accept or reject it with a log-density test. The constants c1 to c5 and c are
// running totals of the piece areas, so one uniform u on that scale selects the piece. The set-up
// is recomputed for each element because the mean can differ.
int32_t PoissonDraw(std::mt19937 &engine, float meanF)
{
    const double mu = meanF;
    // Written as a negation so that a NaN mean lands here too: the loop then ends after one pass
    // and returns 0.
    if (!(mu >= 12.0)) {
        const double limit = std::exp(-mu);
        double p = 1.0;
        int64_t k = 0;
        do {
            // With mean 1 the limit is 0.3679; uniforms 0.9, 0.5 and 0.6 give products 0.9, 0.45
            // and 0.27, so k reaches 3 and the result is 2.
            p = p * CanonicalDouble(engine);
            ++k;
        } while (p > limit);
        return static_cast<int32_t>(k - 1);
    }
    constexpr double kQuarterPi = 0.7853981633974483;
    const double m = std::floor(mu);
    const double lambda = std::log(mu);
    const double lfm = std::lgamma(m + 1.0);
    const double sm = std::sqrt(m);
    const double dx = std::sqrt(2.0 * m * std::log((32.0 * m) / kQuarterPi));
    const double mn = std::min(m, dx);
    // d is the offset where the right-hand normal piece hands over to the exponential tail; a mean
    // of 100 gives dx = 40.77 and d = 41.
    const double d = mn > 6.0 ? std::round(mn) : 6.0;
    const double cx = 2.0 * m + d;
    const double scx = std::sqrt(cx * 0.5);
    const double ic = 1.0 / cx;
    const double c2b = std::sqrt(cx * kQuarterPi) * std::exp(ic);
    const double cb = ((cx + cx) * std::exp((-(d * ic)) * (1.0 + d / 2.0))) / d;
    const double c1 = sm * 1.2533141373155003;
    // For a mean of 100 the totals are about c1 = 12.53, c2 = 26.35, c3 = 27.35, c4 = 28.35 and c5
    // = 29.36, so u = 27 proposes x = -1, that is 99.
    const double c2 = c2b + c1;
    const double c3 = c2 + 1.0;
    const double c4 = c3 + 1.0;
    const double c5 = c4 + 1.0129030479320018;
    const double c = cb + c5;
    const double t = 2.0 * (2.0 * m + d);
    SavingNormal<double> normal;
    for (;;) {
        const double u = c * CanonicalDouble(engine);
        // The logarithm of a uniform, used as the random part of the acceptance test; 1 - U keeps
        // a zero uniform away from log(0).
        const double g = std::log(1.0 - CanonicalDouble(engine));
        double x;
        double w;
        if (u <= c1) {
            const double n = normal(engine);
            const double y = std::fma(-std::fabs(n), sm, -1.0);
            x = std::floor(y);
            // An offset below -m would mean a negative count.
            if (x < -m) {
                continue;
            }
            w = -(n * n) * 0.5;
        } else if (u <= c2) {
            const double n = std::fabs(normal(engine));
            const double y = std::fma(scx, n, 1.0);
            x = std::ceil(y);
            // Offsets above d belong to the tail piece.
            if (x > d) {
                continue;
            }
            w = ((2.0 - y) * y) * ic;
        } else if (u <= c3) {
            x = -1.0;
            w = 0.0;
        } else if (u <= c4) {
            x = 0.0;
            w = 0.0;
        } else if (u <= c5) {
            x = 1.0;
            w = 0.0;
        } else {
            const double y = (-(std::log(1.0 - CanonicalDouble(engine)) * t)) / d + d;
            x = std::ceil(y);
            w = -(d * ic) * std::fma(y, 0.5, 1.0);
        }
        // Compares in logs the envelope height w plus g with the Poisson probability at m + x
        // relative to that at m. At x = 0 both lgamma terms cancel and the proposal passes. The
        // second condition redraws values that would not fit int32.
        if (std::fma(-lambda, x, w + g) > lfm - std::lgamma(x + m + 1.0) || x + m >= 2147483647.5) {
            continue;
        }
        // x + m is a whole number held in a double; adding just under one half makes the
        // truncating cast round, so 99 stays 99 even if it is stored slightly low.
        return static_cast<int32_t>(x + m + 0.4999999999999999);
    }
}

} // namespace random

class PoissonKernel : public random::ParamGeneratorKernel {
public:
    explicit PoissonKernel(const std::string &name) : ParamGeneratorKernel(name) {}

protected:
    uint32_t ParseKernelParam() override
    {
        if (!support::CheckDescribedIoAddrs(kernelName_, nodeDef_, ioAddrs_, 5)) {
            return kFailed;
        }
        seed_ = reinterpret_cast<int64_t *>(ioAddrs_[2]);
        seed2_ = reinterpret_cast<int64_t *>(ioAddrs_[3]);
        return ParseShapes(1);
    }

    uint32_t DoCompute() override
    {
        const float *mean = reinterpret_cast<const float *>(ioAddrs_[1]);
        // Refuse, before drawing anything, means the method cannot finish on.
        if (!paramShapes_.empty()) {
            // Counts the mean tensor's own elements, not the broadcast ones; a scalar mean counts
            // as 1.
            uint64_t meanCount = 1;
            for (int64_t s : paramShapes_[0]) {
                meanCount *= static_cast<uint64_t>(s);
            }
            for (uint64_t i = 0; i < meanCount && outCount_ != 0; ++i) {
                // 2^31 is exact in float. Infinity is refused here, while NaN compares false and
                // goes on to the product method.
                if (mean[i] >= 2147483648.0f) {
                    KERNEL_LOG_ERROR("Kernel:%s mean %f is too large to draw from.", kernelName_.c_str(),
                                     static_cast<double>(mean[i]));
                    return kFailed;
                }
            }
        }
        return Generate<int32_t>(ioAddrs_[4], [mean](std::mt19937 &engine,
                                                     const std::vector<std::vector<uint64_t>> &idx, uint64_t j) {
            return random::PoissonDraw(engine, mean[idx[0][j]]);
        });
    }
};

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(Poisson, aicpu::PoissonKernel)
