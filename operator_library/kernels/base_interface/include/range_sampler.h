/*
 * Range samplers: integers drawn from [0, range) under a fixed distribution,
 * with the probability of any value and the expected number of occurrences
 * of sampled and extra values among a batch of draws. Used by the
 * candidate-sampler kernels, which own one sampler per run.
 *
 * Every Sample call draws from a fresh Mersenne Twister seeded from the
 * system's random device, so draws are not reproducible from any seed. The
 * draw methods themselves are the fixed ones below (not the standard
 * library's distributions, whose methods vary between library versions).
 *
 * Link: tolvane_kernels_base_interface (object library; its include
 * directory carries this header).
 */
#ifndef TOLVANE_BASE_INTERFACE_RANGE_SAMPLER_H
#define TOLVANE_BASE_INTERFACE_RANGE_SAMPLER_H

#include <cstdint>
#include <vector>

namespace aicpu {

// Draw methods over any source of 32-bit values (gen() returns uint32_t).
namespace sampler_draw {

// Uniform integer in [0, r - 1] for 1 <= r: rejection with downscaling.
// scaling = floor((2^32 - 1) / r); u is redrawn while u >= r * scaling; the
// result is floor(u / scaling).
template <typename Gen>
int32_t UniformInt(Gen &gen, int32_t r)
{
    const uint32_t range = static_cast<uint32_t>(r);
    const uint32_t scaling = 0xFFFFFFFFu / range;
    const uint32_t past = range * scaling;
    uint32_t u;
    do {
        u = static_cast<uint32_t>(gen());
    } while (u >= past);
    return static_cast<int32_t>(u / scaling);
}

// Uniform float in [0, 1): one 32-bit value times 2^-32 in single precision,
// the largest float below 1 when that rounds to 1.
template <typename Gen>
float UniformFloat(Gen &gen)
{
    const float f = static_cast<float>(static_cast<uint32_t>(gen())) * 0x1p-32f;
    return f >= 1.0f ? 0x1.fffffep-1f : f;
}

} // namespace sampler_draw

class RangeSampler {
public:
    explicit RangeSampler(int64_t range) : range_(range) {}
    virtual ~RangeSampler() = default;

    virtual int64_t Sample() const = 0;
    virtual float ProbabilityOfValue(int64_t value) const = 0;
    // Fills batch (its size is the batch size) with sampled values and the
    // expected counts of the batch (when batch_expected_count is not empty)
    // and of the extras. A refusal is logged and leaves unwritten outputs.
    virtual void SampleBatchGetExpectedCountAvoid(bool unique, std::vector<int64_t> &batch,
                                                  std::vector<float> &batch_expected_count,
                                                  std::vector<int64_t> extras,
                                                  std::vector<float> &extras_expected_count,
                                                  std::vector<int64_t> avoided_values) const;
    virtual bool RequiresUpdate() const { return false; }
    virtual void Update() const;

    // SampleBatchGetExpectedCountAvoid with no avoided values.
    void SampleBatchGetExpectedCount(bool unique, std::vector<int64_t> &batch,
                                     std::vector<float> &batch_expected_count, const std::vector<int64_t> &extras,
                                     std::vector<float> &extras_expected_count) const;

    int64_t range() const { return range_; }

protected:
    const int64_t range_;
};

class UniformSampler : public RangeSampler {
public:
    explicit UniformSampler(int64_t range);
    ~UniformSampler() override = default;

    // Uniform in [0, range_ - 1]. Supports 1 <= range_ <= 2147483647; any
    // other range is logged and gives 0.
    int64_t Sample() const override;
    float ProbabilityOfValue(int64_t value) const override;
    // Refuses a range the uniform draw cannot represent, else as the base.
    void SampleBatchGetExpectedCountAvoid(bool unique, std::vector<int64_t> &batch,
                                          std::vector<float> &batch_expected_count, std::vector<int64_t> extras,
                                          std::vector<float> &extras_expected_count,
                                          std::vector<int64_t> avoided_values) const override;

private:
    const float value_probability_;
};

class LogUniformSampler : public RangeSampler {
public:
    explicit LogUniformSampler(int64_t range);
    ~LogUniformSampler() override = default;

    // k with probability log((k + 2) / (k + 1)) / log(range_ + 1).
    int64_t Sample() const override;
    float ProbabilityOfValue(int64_t value) const override;

    // The value that Sample makes of a uniform float f in [0, 1).
    int64_t ValueOf(float f) const;

private:
    const double log1p_range_;
};

// Expected occurrences of a value of probability p among num_tries draws
// made for a batch of batch_size values (single precision).
float ExpectedCountOf(float p, int batch_size, int num_tries);

} // namespace aicpu

#endif // TOLVANE_BASE_INTERFACE_RANGE_SAMPLER_H
