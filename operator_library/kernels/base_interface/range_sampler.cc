// Uniform and log-uniform range samplers of the candidate-sampler kernels.
#include "range_sampler.h"

#include <cmath>
#include <limits>
#include <random>
#include <unordered_set>

#include "aicpu/log.h"

namespace aicpu {
namespace {

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

// A fresh generator for one draw, seeded from the random device.
std::mt19937 FreshGenerator()
{
    std::random_device device("default");
    return std::mt19937(static_cast<std::mt19937::result_type>(device()));
}

} // namespace

float ExpectedCountOf(float p, int batch_size, int num_tries)
{
    if (num_tries == batch_size) {
        return p * static_cast<float>(batch_size);
    }
    return -std::expm1(static_cast<float>(num_tries) * std::log1p(-p));
}

void RangeSampler::Update() const
{
    KERNEL_LOG_ERROR("Update not supported for this sampler type.");
}

void RangeSampler::SampleBatchGetExpectedCount(bool unique, std::vector<int64_t> &batch,
                                               std::vector<float> &batch_expected_count,
                                               const std::vector<int64_t> &extras,
                                               std::vector<float> &extras_expected_count) const
{
    SampleBatchGetExpectedCountAvoid(unique, batch, batch_expected_count, extras, extras_expected_count, {});
}

void RangeSampler::SampleBatchGetExpectedCountAvoid(bool unique, std::vector<int64_t> &batch,
                                                    std::vector<float> &batch_expected_count,
                                                    std::vector<int64_t> extras,
                                                    std::vector<float> &extras_expected_count,
                                                    std::vector<int64_t> avoided_values) const
{
    const int batch_size = static_cast<int>(batch.size());
    if (range_ < 1) {
        KERNEL_LOG_ERROR("range_ must be greater than 0!");
        return;
    }
    int num_tries = 0;
    if (!unique) {
        if (!avoided_values.empty()) {
            KERNEL_LOG_ERROR("avoided_values only supported with unique=true");
            return;
        }
        for (int i = 0; i < batch_size; ++i) {
            batch[i] = Sample();
        }
        num_tries = batch_size;
    } else {
        const int64_t wanted = static_cast<int64_t>(batch_size) + static_cast<int64_t>(avoided_values.size());
        if (static_cast<uint64_t>(range_) < static_cast<uint64_t>(wanted)) {
            KERNEL_LOG_ERROR("the value should be less than range_: %ld, but got %ld", static_cast<long>(range_),
                             static_cast<long>(wanted));
            return;
        }
        std::unordered_set<int64_t> used(avoided_values.begin(), avoided_values.end());
        used.reserve(batch_size > 0 ? static_cast<size_t>(batch_size) : 0);
        int num_picked = 0;
        while (num_picked < batch_size) {
            ++num_tries;
            if (num_tries == kInt32Max) {
                KERNEL_LOG_ERROR("num_tries: %d should be less than kint32max: %d!", kInt32Max, kInt32Max);
                return;
            }
            const int64_t value = Sample();
            if (used.insert(value).second) {
                batch[num_picked++] = value;
            }
        }
    }

    if (!batch_expected_count.empty()) {
        if (batch_expected_count.size() != batch.size()) {
            KERNEL_LOG_ERROR("the size of extras_expected_count: %zu should be equal to batch_size: %d!",
                             batch_expected_count.size(), batch_size);
            return;
        }
        for (int i = 0; i < batch_size; ++i) {
            batch_expected_count[i] = ExpectedCountOf(ProbabilityOfValue(batch[i]), batch_size, num_tries);
        }
    }
    if (extras.size() != extras_expected_count.size()) {
        KERNEL_LOG_ERROR("the size of extras and extras_expected_count should be equal!");
        return;
    }
    for (size_t i = 0; i < extras.size(); ++i) {
        extras_expected_count[i] = ExpectedCountOf(ProbabilityOfValue(extras[i]), batch_size, num_tries);
    }
}

UniformSampler::UniformSampler(int64_t range)
    : RangeSampler(range), value_probability_(static_cast<float>(1.0 / static_cast<double>(range)))
{
}

int64_t UniformSampler::Sample() const
{
    // The draw works on a positive 32-bit range; anything else (0, negative,
    // or a range wider than 31 bits) has no uniform value to give.
    if (range_ < 1 || range_ > kInt32Max) {
        KERNEL_LOG_ERROR("range_: %ld is not in [1, %d] for uniform sampling!", static_cast<long>(range_),
                         kInt32Max);
        return 0;
    }
    std::mt19937 gen = FreshGenerator();
    return sampler_draw::UniformInt(gen, static_cast<int32_t>(range_));
}

float UniformSampler::ProbabilityOfValue(int64_t) const
{
    return value_probability_;
}

void UniformSampler::SampleBatchGetExpectedCountAvoid(bool unique, std::vector<int64_t> &batch,
                                                      std::vector<float> &batch_expected_count,
                                                      std::vector<int64_t> extras,
                                                      std::vector<float> &extras_expected_count,
                                                      std::vector<int64_t> avoided_values) const
{
    if (range_ > kInt32Max) {
        KERNEL_LOG_ERROR("range_: %ld is not in [1, %d] for uniform sampling!", static_cast<long>(range_),
                         kInt32Max);
        return;
    }
    RangeSampler::SampleBatchGetExpectedCountAvoid(unique, batch, batch_expected_count, std::move(extras),
                                                   extras_expected_count, std::move(avoided_values));
}

LogUniformSampler::LogUniformSampler(int64_t range)
    : RangeSampler(range), log1p_range_(std::log1p(static_cast<double>(range)))
{
}

int64_t LogUniformSampler::ValueOf(float f) const
{
    const double e = std::exp(static_cast<double>(f) * log1p_range_);
    // exp of a value in [0, log1p(range)) lies in [1, range + 1); only for
    // ranges near the int64 limit can rounding reach 2^63, which has no
    // int64 value: it is held at the largest one.
    const int64_t t = e >= 0x1p63 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(e);
    if (t == 0) {
        KERNEL_LOG_ERROR("value: %d should be >= 0", -1);
        return 0;
    }
    return (t - 1) % range_;
}

int64_t LogUniformSampler::Sample() const
{
    if (range_ < 1) {
        KERNEL_LOG_ERROR("range_ must be greater than 0!");
        return 0;
    }
    std::mt19937 gen = FreshGenerator();
    return ValueOf(sampler_draw::UniformFloat(gen));
}

float LogUniformSampler::ProbabilityOfValue(int64_t value) const
{
    const double v = static_cast<double>(value);
    return static_cast<float>(std::log((v + 2.0) / (v + 1.0)) / log1p_range_);
}

} // namespace aicpu
