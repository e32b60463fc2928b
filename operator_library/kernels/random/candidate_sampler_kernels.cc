// UniformCandidateSampler and LogUniformCandidateSampler: num_sampled
// candidate ids from [0, range_max) with the expected counts of the
// candidates and of every true class, through the shared range samplers.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "aicpu/entry.h"
#include "aicpu/kernel_base.h"
#include "aicpu/log.h"
#include "helvast.h"
#include "range_sampler.h"
#include "utils.h"

namespace aicpu {

// Draws candidate ids and reports how often the candidates and the true classes are expected to
// appear. Parsing turns the node's attributes and the true_classes shape into members and refuses
// sizes that later arithmetic could not hold. The derived classes supply DoCompute, which only
// names the sampler type for the shared template. That template relies on the parsed sizes without
// checking them again, so parsing must have succeeded first. It works on local vectors and copies
// to the output addresses at the end.
class CandidateSamplerKernel : public KernelBase {
public:
    explicit CandidateSamplerKernel(const std::string &name) : KernelBase(name) {}

protected:
    uint32_t ParseKernelParam() override
    {
        const auto &attrs = nodeDef_.attrs();
        // An attribute that is absent or holds another kind of value reads as 0, so the checks
        // below see a defined number either way.
        auto intAttr = [&attrs](const char *name) -> int64_t {
            const auto it = attrs.find(name);
            return (it != attrs.end() && it->second.value_case() == aicpuops::AttrValue::kI) ? it->second.i() : 0;
        };
        const auto uniqueIt = attrs.find("unique");
        numTrue_ = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(intAttr("num_true"))));
        numSampled_ = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(intAttr("num_sampled"))));
        unique_ = uniqueIt != attrs.end() && uniqueIt->second.value_case() == aicpuops::AttrValue::kB &&
                  uniqueIt->second.b();
        rangeMax_ = intAttr("range_max");
        // Four addresses: true_classes at 0, then the sampled ids, the true expected counts and
        // the sampled expected counts at 1 to 3.
        if (!support::CheckDescribedIoAddrs(kernelName_, nodeDef_, ioAddrs_, 4)) {
            return kParseFailed;
        }
        // Must come before inputs(0) and outputs(1) are read below.
        if (nodeDef_.inputs_size() < 1 || nodeDef_.outputs_size() < 3) {
            KERNEL_LOG_ERROR("Kernel:%s needs one input and three outputs.", kernelName_.c_str());
            return kParseFailed;
        }
        const aicpuops::Tensor x = nodeDef_.inputs(0);
        xDtype_ = x.tensor_type();
        for (const auto &dim : x.tensor_shape().dim()) {
            // Sizes are appended, so the rank check relies on xShape_ being empty on entry.
            xShape_.push_back(dim.size());
        }
        // Guards the indexing of xShape_[0] and xShape_[1] from here on.
        if (xShape_.size() != 2) {
            KERNEL_LOG_ERROR("true_classes must be a matrix");
            return kParseFailed;
        }
        if (xShape_[1] != static_cast<int64_t>(numTrue_)) {
            KERNEL_LOG_ERROR("true_classes must have num_true columns:%ld, num_true:%d ", static_cast<long>(xShape_[1]),
                             numTrue_);
            return kParseFailed;
        }
        batchSize_ = static_cast<int32_t>(xShape_[0]);
        // The compute step reads the input as int64_t, so another element type would be misread.
        if (xDtype_ != kInt64Code) {
            KERNEL_LOG_ERROR("invalid type of x_dtype_: %d", xDtype_);
            return kParseFailed;
        }
        trueExpectedCountDtype_ = nodeDef_.outputs(1).tensor_type();
        if (trueExpectedCountDtype_ != kFloatCode) {
            KERNEL_LOG_ERROR("invalid type of true_expected_count_dtype_: %d", trueExpectedCountDtype_);
            return kParseFailed;
        }
        // Sizes are computed in 64 bits: negative counts or byte sizes that
        // cannot be represented are refused instead of wrapping.
        if (xShape_[0] < 0 || numTrue_ < 0 || numSampled_ < 0 ||
            (numTrue_ != 0 && xShape_[0] > std::numeric_limits<int64_t>::max() / 8 / numTrue_)) {
            // The zero test on num_true protects the division. The factor 8 is the size of one id:
            // with num_true 2 the largest accepted batch is 2^59 - 1, which keeps batch * num_true
            // * 8 within int64_t.
            KERNEL_LOG_ERROR("Kernel:%s invalid sizes: batch %lld, num_true %d, num_sampled %d.", kernelName_.c_str(),
                             static_cast<long long>(xShape_[0]), numTrue_, numSampled_);
            return kParseFailed;
        }
        return kOk;
    }

    // S must derive from RangeSampler and be constructible from the range. The sampler is reached
    // through the base pointer after construction.
    template <typename S>
    uint32_t DoComputeForEachType()
    {
        const int64_t batchSize = xShape_[0];
        // Parsing has ruled out negative factors and overflow, so the unsigned product is exact: a
        // batch of 3 with 2 true classes gives 6.
        const uint64_t count = static_cast<uint64_t>(numTrue_) * static_cast<uint64_t>(batchSize);
        const int64_t *x = reinterpret_cast<const int64_t *>(ioAddrs_[0]);
        // Copies the input, so the sampler works on vectors and not on the caller's memory. A
        // count of 0 gives an empty vector.
        std::vector<int64_t> trueClasses(x, x + count);
        std::vector<int64_t> sampled(static_cast<size_t>(numSampled_), 0);
        std::vector<float> trueExpected(count, 0.0f);
        std::vector<float> sampledExpected(static_cast<size_t>(numSampled_), 0.0f);
        // The non-throwing form makes a failed allocation of the sampler object a null pointer,
        // which is reported as a status below.
        sampler_.reset(new (std::nothrow) S(rangeMax_));
        if (sampler_ == nullptr) {
            KERNEL_LOG_ERROR("Alloc memory failed, ranage=%ld", static_cast<long>(rangeMax_));
            return kComputeFailed;
        }
        // Distinct ids cannot outnumber the range: 11 unique samples from a range of 10 are
        // refused, 10 are accepted. Without unique, ids may repeat and this limit does not apply.
        if (unique_ && static_cast<int64_t>(numSampled_) > sampler_->range()) {
            KERNEL_LOG_ERROR("Sampler's range is too small.");
            return kComputeFailed;
        }
        // The argument order differs from the output order: here the sampled counts precede the
        // true counts, while output address 2 takes the true counts and 3 the sampled ones.
        sampler_->SampleBatchGetExpectedCount(unique_, sampled, sampledExpected, trueClasses, trueExpected);
        // A failed copy is any nonzero status (the copy routine reports
        // errors as positive codes).
        bool failed = false;
        // The |= does not short-circuit, so all three copies are attempted even if an earlier one
        // fails.
        failed |= CopyOut(ioAddrs_[1], sampled.data(), sampled.size() * sizeof(int64_t));
        failed |= CopyOut(ioAddrs_[2], trueExpected.data(), trueExpected.size() * sizeof(float));
        failed |= CopyOut(ioAddrs_[3], sampledExpected.data(), sampledExpected.size() * sizeof(float));
        if (failed) {
            KERNEL_LOG_ERROR("memcpy_s failed!");
            return kComputeFailed;
        }
        return kOk;
    }

private:
    static constexpr uint32_t kOk = 0;
    static constexpr uint32_t kParseFailed = 1;
    static constexpr uint32_t kComputeFailed = 2;
    static constexpr int32_t kInt64Code = 9;
    static constexpr int32_t kFloatCode = 0;

    // Copies in pieces the copy routine accepts; nothing to copy is success.
    static bool CopyOut(uint64_t dst, const void *src, uint64_t bytes)
    {
        // Returns true on failure, which lets the caller combine results with |=. With a limit L,
        // 2 * L + 5 bytes go as pieces of L, L and 5.
        uint64_t done = 0;
        while (done < bytes) {
            const uint64_t piece = std::min<uint64_t>(bytes - done, HELVAST_MEM_MAX_LEN);
            // The piece is both the room stated for the destination and the amount copied, so the
            // output buffer must really hold all the bytes.
            if (memcpy_s(reinterpret_cast<uint8_t *>(dst) + done, piece, static_cast<const uint8_t *>(src) + done,
                         piece) != 0) {
                return true;
            }
            done += piece;
        }
        return false;
    }

    int32_t numTrue_ = 0;
    int32_t numSampled_ = 0;
    bool unique_ = false;
    int64_t rangeMax_ = 0;
    // Owned here and replaced on each compute call.
    std::unique_ptr<RangeSampler> sampler_;
    int32_t batchSize_ = 0;
    std::vector<int64_t> xShape_;
    // The starting value 28 matches neither accepted type code, here and in the field below.
    int32_t xDtype_ = 28;
    int32_t trueExpectedCountDtype_ = 28;
};

// Differs from the log-uniform kernel only in the sampler type; parsing, checks and copying are
// shared.
class UniformCandidateSamplerKernel : public CandidateSamplerKernel {
public:
    explicit UniformCandidateSamplerKernel(const std::string &name) : CandidateSamplerKernel(name) {}

protected:
    uint32_t DoCompute() override { return DoComputeForEachType<UniformSampler>(); }
};

class LogUniformCandidateSamplerKernel : public CandidateSamplerKernel {
public:
    explicit LogUniformCandidateSamplerKernel(const std::string &name) : CandidateSamplerKernel(name) {}

protected:
    uint32_t DoCompute() override { return DoComputeForEachType<LogUniformSampler>(); }
};

} // namespace aicpu

// The entries stand outside the namespace, so the kernel classes are named with their full
// qualification.
TOLVANE_BASE_KERNEL_ENTRY(UniformCandidateSampler, aicpu::UniformCandidateSamplerKernel)
TOLVANE_BASE_KERNEL_ENTRY(LogUniformCandidateSampler, aicpu::LogUniformCandidateSamplerKernel)
