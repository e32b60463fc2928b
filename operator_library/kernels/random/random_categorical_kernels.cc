// RandomCategorical: for every row of a logits matrix, `samples` class
// indices drawn with probability proportional to exp(logit), from the
// minimal-standard LCG restarted from the seed at every row.
#include <Eigen/Core>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <vector>

#include "aicpu/entry.h"
#include "aicpu/kernel_base.h"
#include "aicpu/log.h"
#include "utils.h"

namespace aicpu {
namespace {

// Samples class indices by inverting a cumulative sum of exponentiated logits. The parse step
// records batch, class count and type codes; DoCompute then picks the stored type and the
// arithmetic type, and WithOutputType picks the index type, ending in one ForEachType instance.
// That instance handles the rows independently: it scales the logits, accumulates weights,
// restarts the generator and binary-searches the sums for each sample. The sample count and the
// seed are read from input memory at compute time, not from attributes.
constexpr uint32_t kOk = 0;
constexpr uint32_t kFailed = 2;
constexpr uint64_t kModulus = 2147483647ULL;

// A multiplicative generator whose state must lie in 1 to kModulus - 1: zero would stay zero for
// ever. From state 1 the first two steps give 16807 and 282475249.
class MinStdRand {
public:
    explicit MinStdRand(uint64_t s) : s_(s) {}
    uint64_t Step()
    {
        // The state is below 2^31, so the product stays far inside 64 bits.
        s_ = (s_ * 16807ULL) % kModulus;
        return s_;
    }
    double Canonical()
    {
        const double x1 = static_cast<double>(Step());
        const double x2 = static_cast<double>(Step());
        // Joins two steps into one fraction, since a single step carries fewer than 31 bits. The
        // second step is the high digit: from state 1 the result is about 0.1315. The order of the
        // two calls is therefore part of the output sequence.
        double u = std::fma(x2 - 1.0, 2147483646.0, x1 - 1.0) / 4611686009837453312.0;
        // Rounding to double could turn the largest fractions into 1.0, which would search past
        // the last cumulative sum.
        if (u >= 1.0) {
            u = std::nextafter(1.0, 0.0);
        }
        return u;
    }

private:
    uint64_t s_;
};

float ElapsedMs(std::clock_t start)
{
    // Processor time, not wall time; the divisor matches the POSIX value of CLOCKS_PER_SEC.
    return static_cast<float>(std::clock() - start) * 1000.0f / 1000000.0f;
}

} // namespace

class RandomCategoricalKernel : public KernelBase {
public:
    explicit RandomCategoricalKernel(const std::string &name) : KernelBase(name) {}

protected:
    uint32_t ParseKernelParam() override
    {
        const std::clock_t start = std::clock();
        if (!support::CheckDescribedIoAddrs(kernelName_, nodeDef_, ioAddrs_, 4)) {
            return kFailed;
        }
        if (nodeDef_.inputs_size() < 1 || nodeDef_.outputs_size() < 1) {
            KERNEL_LOG_ERROR("RandomCategorical needs the logits input and the samples output");
            return kFailed;
        }
        outputType_ = nodeDef_.outputs(0).tensor_type();
        const aicpuops::Tensor logits = nodeDef_.inputs(0);
        const auto &shape = logits.tensor_shape();
        // The class count is kept in 64 bits and checked, not truncated.
        const int64_t batch = shape.dim_size() > 0 ? shape.dim(0).size() : 0;
        // Missing dimensions count as 0, so a rank-1 description has no classes.
        const int64_t classes = shape.dim_size() > 1 ? shape.dim(1).size() : 0;
        if (batch < 0 || classes < 0 || classes > std::numeric_limits<int32_t>::max()) {
            KERNEL_LOG_ERROR("RandomCategorical logits shape [%lld, %lld] is not supported",
                             static_cast<long long>(batch), static_cast<long long>(classes));
            return kFailed;
        }
        batchSize_ = batch;
        numClasses_ = static_cast<int32_t>(classes);
        inputType_ = logits.tensor_type();
        KERNEL_LOG_INFO("=====parse use time %fms=====", static_cast<double>(ElapsedMs(start)));
        return kOk;
    }

    uint32_t DoCompute() override
    {
        // In is the stored element type and T the type used for the arithmetic.
        switch (inputType_) {
            case 0: return WithOutputType<float, float>();
            case 1: return WithOutputType<Eigen::half, float>();  // 2-byte halves, float arithmetic
            case 11: return WithOutputType<double, double>();
            default:
                KERNEL_LOG_ERROR("RandomCategorical op don't support input tensor types");
                return kFailed;
        }
    }

private:
    template <typename In, typename T>
    uint32_t WithOutputType()
    {
        switch (outputType_) {
            case 3: return ForEachType<In, T, int32_t>();
            case 6: return ForEachType<In, T, int16_t>();
            case 9: return ForEachType<In, T, int64_t>();
            default:
                KERNEL_LOG_ERROR("RandomCategorical op don't support output tensor types");
                return kFailed;
        }
    }

    template <typename In, typename T, typename S>
    uint32_t ForEachType()
    {
        const std::clock_t start = std::clock();
        const uint64_t classes = static_cast<uint64_t>(numClasses_);
        const In *logitsIn = reinterpret_cast<const In *>(ioAddrs_[0]);
        const int32_t samples = *reinterpret_cast<const int32_t *>(ioAddrs_[1]);
        const int32_t seed = *reinterpret_cast<const int32_t *>(ioAddrs_[2]);
        S *out = reinterpret_cast<S *>(ioAddrs_[3]);
        // The seed is sign-extended before the reduction, so negative seeds are usable: -1 becomes
        // 2^64 - 1, which leaves state 3.
        uint64_t s0 = static_cast<uint64_t>(static_cast<int64_t>(seed)) % kModulus;
        // Seeds 0 and 2147483647 both reduce to 0 and are moved to 1, because a zero state cannot
        // advance.
        if (s0 == 0) {
            s0 = 1;
        }
        const T maxFinite = std::numeric_limits<T>::max();
        std::vector<T> row(classes);
        std::vector<T> cdf(classes);
        for (int64_t b = 0; b < batchSize_; ++b) {
            for (uint64_t j = 0; j < classes; ++j) {
                row[j] = static_cast<T>(logitsIn[static_cast<uint64_t>(b) * classes + j]);
            }
            // False for NaN as well as for both infinities, as a comparison with NaN fails.
            auto finite = [maxFinite](T v) { return v >= -maxFinite && v <= maxFinite; };
            T maxLogit = -maxFinite;
            for (uint64_t j = 0; j < classes; ++j) {
                if (finite(row[j]) && row[j] > maxLogit) {
                    maxLogit = row[j];
                }
            }
            T total = 0;
            for (uint64_t j = 0; j < classes; ++j) {
                // Subtracting the largest finite logit makes the top weight exp(0) = 1, so large
                // logits cannot overflow: 1000 and 1001 become 0.3679 and 1.
                const T e = std::exp(row[j] - maxLogit);
                // A non-finite logit adds no weight, yet its slot still gets the running total.
                // Logits 0, -inf, 0 give sums 1, 1, 2, and the strict comparison in the search
                // then never selects the middle class.
                if (finite(row[j])) {
                    total = total + e;
                }
                cdf[j] = total;
            }
            // Restarting here makes a row's samples independent of its position; rows with equal
            // logits receive equal samples.
            MinStdRand gen(s0);
            for (int32_t n = 0; n < samples; ++n) {
                // Scaling by the total replaces normalising the sums.
                const double x = gen.Canonical() * static_cast<double>(total);
                uint64_t lo = 0;
                uint64_t hi = classes;
                while (lo < hi) {
                    const uint64_t mid = lo + (hi - lo) / 2;
                    // Finds the first class whose sum exceeds x. With sums 0.3679 and 1.3679, a
                    // fraction of 0.1315 gives x = 0.18 and class 0.
                    if (x < static_cast<double>(cdf[mid])) {
                        hi = mid;
                    } else {
                        lo = mid + 1;
                    }
                }
                out[static_cast<uint64_t>(b) * static_cast<uint64_t>(samples) + static_cast<uint64_t>(n)] =
                    static_cast<S>(lo);
            }
        }
        KERNEL_LOG_INFO("=====compute use time %fms=====", static_cast<double>(ElapsedMs(start)));
        return kOk;
    }

    int64_t batchSize_ = 0;
    int32_t numClasses_ = 0;
    int32_t inputType_ = 0;
    int32_t outputType_ = 0;
};

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(RandomCategorical, aicpu::RandomCategoricalKernel)
