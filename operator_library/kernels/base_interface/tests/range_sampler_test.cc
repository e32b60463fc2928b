// Range samplers: the draw methods over scripted and seeded sources, the
// probabilities, and the batch operation's rules and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "range_sampler.h"
#include "tolvane_testing/log_capture.h"

namespace {

using aicpu::LogUniformSampler;
using aicpu::UniformSampler;

// Hands out a fixed sequence of 32-bit values.
struct Script {
    std::vector<uint32_t> values;
    size_t next = 0;
    // Each call takes the next value, and next counts them. at() throws if a draw asks for more
    // than was scripted, so an endless rejection loop ends the test.
    uint32_t operator()() { return values.at(next++); }
};

// The draw divides a 32-bit value by scaling = (2^32 - 1) / r and draws again when the value
// reaches past = scaling * r. For r = 10, 4294967289 / 429496729 gives 9, while 4294967290 would
// give 10 and is rejected. That keeps results below r and equally likely.
TEST(UniformIntDrawTest, DownscalingWithRejection)
{
    struct Row {
        int32_t r;
        std::vector<uint32_t> script;
        int32_t want;
        size_t used;
    };
    const std::vector<Row> rows = {
        {1, {0xFFFFFFFEu}, 0, 1},
        // r = 10: scaling 429496729, past 4294967290
        {10, {429496728u}, 0, 1},
        {10, {429496729u}, 1, 1},
        {10, {4294967289u}, 9, 1},
        {10, {4294967290u, 4294967295u, 5u}, 0, 3},  // two rejected
        // r = 2^31 - 1: scaling 2, past 4294967294
        {2147483647, {4294967294u, 4294967293u}, 2147483646, 2},
        {3, {0xFFFFFFFFu, 0x55555554u}, 0, 2},  // scaling 1431655765
    };
    for (const Row &row : rows) {
        Script s{row.script};
        EXPECT_EQ(aicpu::sampler_draw::UniformInt(s, row.r), row.want) << row.r;
        EXPECT_EQ(s.next, row.used) << row.r;
    }
}

TEST(UniformIntDrawTest, SeededMersenneTwister)
{
    // The default-seeded generator's first output is 3499211612.
    std::mt19937 gen(5489u);
    // The first output lies between 8 and 9 times the scaling and below past, so it is accepted at
    // once.
    EXPECT_EQ(aicpu::sampler_draw::UniformInt(gen, 10), 8);  // 3499211612 / 429496729
}

// The result is u / 2^32 as a float, held below 1. 0xFFFFFF00 converts exactly to 1 - 2^-24, the
// largest float below 1. 0xFFFFFF80 is halfway between that and 2^32, rounds up to even, and so
// needs the clamp too.
TEST(UniformFloatDrawTest, ScaleAndUpperClamp)
{
    struct Row {
        uint32_t u;
        float want;
    };
    for (const Row &row : std::vector<Row>{{0u, 0.0f},
                                           {0x80000000u, 0.5f},
                                           {1u, 0x1p-32f},
                                           {0xFFFFFF00u, 0x1.fffffep-1f},
                                           {0xFFFFFFFFu, 0x1.fffffep-1f},  // rounds to 1: clamped
                                           {0xFFFFFF80u, 0x1.fffffep-1f}}) {
        Script s{{row.u}};
        EXPECT_EQ(aicpu::sampler_draw::UniformFloat(s), row.want) << row.u;
    }
}

// The value is the whole part of exp(f * ln(range + 1)), minus 1. For range 10 the exponential
// runs from 1 to just under 11, giving 0 to 9. An f of exactly 1 would give 10, outside the range,
// so f must stay below 1.
TEST(LogUniformValueTest, ValueOfUniformFloat)
{
    struct Row {
        int64_t range;
        float f;
        int64_t want;
    };
    for (const Row &row : std::vector<Row>{{1, 0.0f, 0},
                                           {1, 0x1.fffffep-1f, 0},
                                           {10, 0.0f, 0},
                                           {10, 0.5f, 2},  // exp(0.5 ln 11) = 3.32
                                           {10, 0x1.fffffep-1f, 9},
                                           {1000, 0.25f, 4}}) {  // exp(0.25 ln 1001) = 5.62
        LogUniformSampler s(row.range);
        EXPECT_EQ(s.ValueOf(row.f), row.want) << row.range << " " << row.f;
    }
}

TEST(SampleTest, DrawsStayInRange)
{
    for (int64_t range : {1, 2, 7, 1000}) {
        UniformSampler u(range);
        LogUniformSampler l(range);
        for (int i = 0; i < 50; ++i) {
            const int64_t a = u.Sample();
            const int64_t b = l.Sample();
            EXPECT_TRUE(a >= 0 && a < range) << a;
            EXPECT_TRUE(b >= 0 && b < range) << b;
        }
    }
}

TEST(ProbabilityTest, Values)
{
    UniformSampler u4(4);
    // The uniform probability is 1 / range whatever the value, so -1, 4 and 100 give 0.25 as well.
    for (int64_t v : {-1, 0, 3, 4, 100}) {
        EXPECT_EQ(u4.ProbabilityOfValue(v), 0.25f) << v;
    }
    EXPECT_EQ(LogUniformSampler(1).ProbabilityOfValue(0), 1.0f);
    LogUniformSampler l10(10);
    for (int64_t v : {0, 1, 5, 9}) {
        const double want = std::log((v + 2.0) / (v + 1.0)) / std::log(11.0);
        EXPECT_EQ(l10.ProbabilityOfValue(v), static_cast<float>(want)) << v;
    }
    // The probabilities of [0, range) sum to 1.
    double sum = 0;
    // The logarithms telescope to ln(11 / 1) / ln 11 = 1; the tolerance below covers the float
    // rounding of ten terms.
    for (int64_t v = 0; v < 10; ++v) {
        sum += l10.ProbabilityOfValue(v);
    }
    EXPECT_NEAR(sum, 1.0, 1e-6);
}

TEST(ExpectedCountTest, Formula)
{
    // Arguments are probability, batch size and number of tries. Equal size and tries give p *
    // size; otherwise the count is 1 - (1 - p)^tries, here 1 - 0.75^6, about 0.822. log1p and
    // expm1 keep that accurate for small p.
    EXPECT_EQ(aicpu::ExpectedCountOf(0.25f, 4, 4), 1.0f);
    EXPECT_EQ(aicpu::ExpectedCountOf(0.1f, 3, 3), 0.1f * 3.0f);
    const float want = -std::expm1(6.0f * std::log1p(-0.25f));
    EXPECT_EQ(aicpu::ExpectedCountOf(0.25f, 4, 6), want);
    EXPECT_NEAR(aicpu::ExpectedCountOf(0.25f, 4, 6), 1.0 - std::pow(0.75, 6), 1e-6);
}

TEST(BatchTest, UniqueFullRangeIsPermutation)
{
    UniformSampler s(6);
    std::vector<int64_t> batch(6, -1);
    std::vector<float> batchCount(6, -1.0f);
    std::vector<float> extrasCount(2, -1.0f);
    s.SampleBatchGetExpectedCount(true, batch, batchCount, {0, 5}, extrasCount);
    // A unique batch as large as the range has to contain each value once, so sorting makes the
    // random result predictable.
    std::vector<int64_t> sorted = batch;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
    // All counts come from one num_tries of at least the batch size.
    bool matched = false;
    // The number of draws is random and isn't returned, so the loop looks for one that explains
    // batchCount[0]. It can start at 6 because six distinct values need at least six draws.
    for (int tries = 6; tries < 100000 && !matched; ++tries) {
        matched = batchCount[0] == aicpu::ExpectedCountOf(1.0f / 6, 6, tries);
    }
    EXPECT_TRUE(matched) << batchCount[0];
    // The values of a uniform sampler share one probability, so the counts of batch and extras
    // must agree exactly.
    for (float c : batchCount) {
        EXPECT_EQ(c, batchCount[0]);
    }
    EXPECT_EQ(extrasCount[0], batchCount[0]);
    EXPECT_EQ(extrasCount[1], batchCount[0]);
}

TEST(BatchTest, UniqueAvoidsValues)
{
    UniformSampler s(10);
    std::vector<int64_t> batch(5, -1);
    std::vector<float> batchCount;
    std::vector<float> extrasCount;
    // Five values avoided and five wanted use up the range of 10 exactly, so 5 to 9 is the one
    // possible set. The empty count vectors are accepted.
    s.SampleBatchGetExpectedCountAvoid(true, batch, batchCount, {}, extrasCount, {0, 1, 2, 3, 4});
    std::sort(batch.begin(), batch.end());
    EXPECT_EQ(batch, (std::vector<int64_t>{5, 6, 7, 8, 9}));
}

TEST(BatchTest, NotUniqueCountsAreBatchTimesProbability)
{
    LogUniformSampler s(50);
    std::vector<int64_t> batch(8, -1);
    std::vector<float> batchCount(8, -1.0f);
    std::vector<float> extrasCount(3, -1.0f);
    const std::vector<int64_t> extras{0, 7, 49};
    // Without uniqueness the number of draws is the batch size, 8, so a count is 8 * p, whether
    // the value was drawn or is an extra.
    s.SampleBatchGetExpectedCount(false, batch, batchCount, extras, extrasCount);
    for (size_t i = 0; i < batch.size(); ++i) {
        EXPECT_TRUE(batch[i] >= 0 && batch[i] < 50);
        EXPECT_EQ(batchCount[i], s.ProbabilityOfValue(batch[i]) * 8.0f);
    }
    for (size_t i = 0; i < extras.size(); ++i) {
        EXPECT_EQ(extrasCount[i], s.ProbabilityOfValue(extras[i]) * 8.0f);
    }
}

// One faulty or borderline call and what it leaves behind. The three flags say which outputs the
// sampler still fills before it stops.
struct RefusalCase {
    const char *name;
    int64_t range;
    bool unique;
    size_t batchSize;
    size_t batchCountSize;
    size_t extras;
    size_t extrasCountSize;
    std::vector<int64_t> avoided;
    const char *message;  // nullptr: no error line
    bool batchWritten;
    bool batchCountWritten;
    bool extrasCountWritten;
};

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Outputs start at -7, which no draw from the range and no count can equal, so a vector that is
// still all -7 was not written. Rows without avoided values go through the same method with an
// empty list.
TEST_P(RefusalTest, LogsAndLeavesOutputs)
{
    const RefusalCase &c = GetParam();
    tolvane_testing::LogCapture log;
    UniformSampler s(c.range);
    std::vector<int64_t> batch(c.batchSize, -7);
    std::vector<float> batchCount(c.batchCountSize, -7.0f);
    std::vector<int64_t> extras(c.extras, 0);
    std::vector<float> extrasCount(c.extrasCountSize, -7.0f);
    s.SampleBatchGetExpectedCountAvoid(c.unique, batch, batchCount, extras, extrasCount, c.avoided);
    if (c.message != nullptr) {
        EXPECT_TRUE(log.Has(c.message, 3)) << log.Dump();
    } else {
        EXPECT_EQ(log.Count("", 3), 0u) << log.Dump();
    }
    auto allNegSeven = [](const auto &v) {
        return std::all_of(v.begin(), v.end(), [](auto x) { return x == -7; });
    };
    // all_of holds for an empty vector, so an empty output can't show whether it was written.
    if (!batch.empty()) {
        EXPECT_EQ(!allNegSeven(batch), c.batchWritten);
    }
    if (!batchCount.empty()) {
        EXPECT_EQ(!allNegSeven(batchCount), c.batchCountWritten);
    }
    if (!extrasCount.empty()) {
        EXPECT_EQ(!allNegSeven(extrasCount), c.extrasCountWritten);
    }
}

// The flags trace the order of the checks. A bad range, avoided values without unique, or too many
// unique values stop the call before the batch is filled; for range 4, a batch of 3 plus 2 avoided
// makes 5. A wrong batch count size stops it after the batch, and a wrong extras count size after
// the batch counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalTest,
    ::testing::ValuesIn(std::vector<RefusalCase>{
        {"range_zero", 0, false, 3, 3, 1, 1, {}, "range_ must be greater than 0!", false, false, false},
        {"range_negative", -5, true, 3, 3, 1, 1, {}, "range_ must be greater than 0!", false, false, false},
        {"avoid_without_unique", 10, false, 3, 3, 1, 1, {2}, "avoided_values only supported with unique=true",
         false, false, false},
        {"unique_too_many", 4, true, 3, 3, 1, 1, {0, 1},
         "the value should be less than range_: 4, but got 5", false, false, false},
        {"wrong_batch_count_size", 10, false, 3, 2, 1, 1, {},
         "the size of extras_expected_count: 2 should be equal to batch_size: 3!", true, false, false},
        {"empty_batch_count_fills_extras", 10, true, 3, 0, 2, 2, {}, nullptr, true, false, true},
        {"extras_size_mismatch", 10, false, 3, 3, 2, 1, {},
         "the size of extras and extras_expected_count should be equal!", true, true, false},
        // A range beyond 31 bits has no uniform draw: refused before drawing.
        {"uniform_range_beyond_31_bits", 4294967296LL, false, 3, 3, 1, 1, {}, "for uniform sampling!", false,
         false, false},
        {"uniform_range_2_pow_31", 2147483648LL, true, 3, 3, 1, 1, {}, "for uniform sampling!", false, false,
         false},
    }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(UniformSampleTest, UnrepresentableRangeGivesZeroAndLogs)
{
    tolvane_testing::LogCapture log;
    // 4294967297 is 2^32 + 1 and would look like range 1 if cut to 32 bits; it must still be
    // refused.
    for (int64_t range : {0LL, -3LL, 4294967296LL, 4294967297LL}) {
        // Without this, a line from an earlier range would satisfy the check.
        log.Clear();
        EXPECT_EQ(UniformSampler(range).Sample(), 0) << range;
        EXPECT_TRUE(log.Has("for uniform sampling!", 3)) << log.Dump();
    }
}

TEST(UpdateTest, NotSupported)
{
    tolvane_testing::LogCapture log;
    UniformSampler u(3);
    LogUniformSampler l(3);
    EXPECT_FALSE(u.RequiresUpdate());
    EXPECT_FALSE(l.RequiresUpdate());
    u.Update();
    l.Update();
    EXPECT_EQ(log.Count("Update not supported for this sampler type.", 3), 2u);
}

} // namespace
