// RandomCategorical through its exported entry: samples against a plain
// reference (linear search over the running totals, the LCG written out),
// float16 logits read as halves, zero-width non-finite classes, frequencies,
// and the refused types.
#include <gtest/gtest.h>

#include <Eigen/Core>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kernel_launch.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/log_capture.h"
#include "tolvane_testing/wire.h"

namespace {

using random_test::Launch;
using tolvane_testing::LaunchBlock;
using tolvane_testing::NodeDefWire;

// RunCategorical describes the node, fills the output vector with -9, launches the kernel and
// returns its status; the tests then read that status together with the vector. Logits travel as a
// raw pointer, so inType must describe the bytes behind it, and S must have the width of the
// output type. Reference recomputes the picks from the same logits and seed as int64 values, so
// narrower outputs are widened before the comparison. Slots that still hold -9 show what the
// kernel left alone.
template <typename S>
uint32_t RunCategorical(int32_t inType, const void *logits, int64_t batch, int64_t classes, int32_t samples, int32_t seed,
             int32_t outType, std::vector<S> &out)
{
    // One element beyond batch x samples acts as a guard: 3 rows of 50 samples give 151 slots, and
    // the last must still be -9 afterwards. Clamping samples at 0 keeps a negative count from
    // turning into a huge size_t.
    out.assign(static_cast<size_t>(batch * std::max(samples, 0)) + 1, static_cast<S>(-9));
    NodeDefWire node;
    node.Op("RandomCategorical").Input(inType, {batch, classes}).Input(3, {}).Input(3, {}).Output(outType, {});
    LaunchBlock block;
    // Addresses go in by position, inputs in the order of the node description and the output
    // last. samples and seed are this function's own copies, which live until Launch returns.
    block.AddIoAddr(logits).AddIoAddr(&samples).AddIoAddr(&seed).AddIoAddr(out.data()).NodeDef(node.str());
    return Launch("RandomCategorical", block);
}

// Reference: restart the LCG per row, linear search for the first total above
// u x sum.
template <typename T>
std::vector<int64_t> Reference(const std::vector<T> &logits, int64_t batch, int64_t classes, int32_t samples,
                               int32_t seed)
{
    std::vector<int64_t> out;
    const T big = std::numeric_limits<T>::max();
    for (int64_t b = 0; b < batch; ++b) {
        // Starting at the lowest finite value works for very negative logits too. A row without
        // finite logits leaves mx here, and it then goes unused.
        T mx = -big;
        for (int64_t j = 0; j < classes; ++j) {
            const T v = logits[b * classes + j];
            if (std::isfinite(v) && v > mx) {
                mx = v;
            }
        }
        std::vector<T> totals;
        T total = 0;
        for (int64_t j = 0; j < classes; ++j) {
            const T v = logits[b * classes + j];
            if (std::isfinite(v)) {
                // Subtracting the maximum makes the largest term exp(0) = 1, so large logits do
                // not overflow: 1000 and 999 contribute 1 and about 0.368.
                total += std::exp(v - mx);
            }
            // A non-finite class still gets an entry, which keeps totals[k] aligned with class k.
            // It repeats the previous total, so the strict comparison in the search cannot stop on
            // it.
            totals.push_back(total);
        }
        // The seed is sign-extended and then read as unsigned, so -5 means 2^64 - 5, which reduces
        // to 2147483646. State 0 would stay 0 under multiplication, hence the replacement by 1.
        uint64_t s = static_cast<uint64_t>(static_cast<int64_t>(seed)) % 2147483647ULL;
        s = s == 0 ? 1 : s;
        for (int32_t n = 0; n < samples; ++n) {
            // The state stays below 2^31, so the product fits easily in 64 bits. From state 1 the
            // two steps give 16807 and 282475249.
            s = s * 16807 % 2147483647;
            const double x1 = static_cast<double>(s);
            s = s * 16807 % 2147483647;
            const double x2 = static_cast<double>(s);
            // The two states, less 1, are the low and high digits of a number in base 2147483646;
            // dividing by that base squared, as a double holds it, scales the number to the unit
            // range. The fma rounds once, and separate operations could differ in the last bit.
            const double u = std::fma(x2 - 1, 2147483646.0, x1 - 1) / 4611686009837453312.0;
            const double x = u * static_cast<double>(total);
            int64_t k = 0;
            // If no total exceeds x, as when the row has no finite logits and the sum is 0, k ends
            // at classes.
            while (k < classes && !(x < static_cast<double>(totals[k]))) {
                ++k;
            }
            out.push_back(k);
        }
    }
    return out;
}

TEST(RandomCategorical, MatchesReferenceForTypesAndSeeds)
{
    std::vector<float> lf;
    std::vector<double> ld;
    for (int i = 0; i < 3 * 7; ++i) {
        lf.push_back(std::sin(static_cast<float>(i)) * 3.0f);
        ld.push_back(std::cos(static_cast<double>(i)) * 2.0);
    }
    // Seeds 0 and 2147483647 both reduce to state 1, so they expect the same picks as seed 1; -5
    // goes through the sign extension.
    for (int32_t seed : {1, 0, -5, 123456789, 2147483647}) {
        SCOPED_TRACE(seed);
        std::vector<int32_t> o32;
        ASSERT_EQ(RunCategorical(0, lf.data(), 3, 7, 50, seed, 3, o32), 0u);
        const auto ref = Reference(lf, 3, 7, 50, seed);
        EXPECT_EQ(std::vector<int64_t>(o32.begin(), o32.end() - 1), ref);
        EXPECT_EQ(o32.back(), -9);
        std::vector<int64_t> o64;
        ASSERT_EQ(RunCategorical(11, ld.data(), 3, 7, 50, seed, 9, o64), 0u);
        EXPECT_EQ(std::vector<int64_t>(o64.begin(), o64.end() - 1), Reference(ld, 3, 7, 50, seed));
        std::vector<int16_t> o16;
        ASSERT_EQ(RunCategorical(0, lf.data(), 3, 7, 50, seed, 6, o16), 0u);
        EXPECT_EQ(std::vector<int64_t>(o16.begin(), o16.end() - 1), ref);
    }
}

TEST(RandomCategorical, HalfLogitsReadAsTwoByteValues)
{
    // These values are exact in half precision, so both launches see the same logits and must
    // agree on each pick.
    const std::vector<float> lf = {0.5f, -1.0f, 2.0f, 0.0f, 1.25f, -3.0f};
    std::vector<Eigen::half> lh;
    for (float v : lf) {
        lh.push_back(Eigen::half(v));
    }
    std::vector<int32_t> a, b;
    ASSERT_EQ(RunCategorical(0, lf.data(), 2, 3, 40, 77, 3, a), 0u);
    ASSERT_EQ(RunCategorical(1, lh.data(), 2, 3, 40, 77, 3, b), 0u);
    EXPECT_EQ(a, b);
}

TEST(RandomCategorical, NonFiniteLogitsNeverChosenAndFrequencies)
{
    const float inf = std::numeric_limits<float>::infinity();
    // The running totals are 0, 1, 1, 1, which leaves class 1 as the one with any width.
    const std::vector<float> l = {-inf, 0.0f, std::nanf(""), inf};
    std::vector<int32_t> o;
    ASSERT_EQ(RunCategorical(0, l.data(), 1, 4, 200, 3, 3, o), 0u);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(o[i], 1);
    }
    // Relative to the largest, the weights are 0.4, 0.6 and 1. Their sum is 2, which gives back
    // the shares 0.2, 0.3 and 0.5.
    const std::vector<float> p = {std::log(0.2f), std::log(0.3f), std::log(0.5f)};
    std::vector<int32_t> f;
    ASSERT_EQ(RunCategorical(0, p.data(), 1, 3, 30000, 11, 3, f), 0u);
    std::vector<int> counts(3);
    for (int i = 0; i < 30000; ++i) {
        ++counts[f[i]];
    }
    // The standard error over 30000 draws is at most about 0.003, so 0.015 leaves some five of
    // them. The fixed seed makes the result repeatable.
    EXPECT_NEAR(counts[0] / 30000.0, 0.2, 0.015);
    EXPECT_NEAR(counts[1] / 30000.0, 0.3, 0.015);
    EXPECT_NEAR(counts[2] / 30000.0, 0.5, 0.015);
}

TEST(RandomCategorical, RefusedTypes)
{
    const std::vector<float> l = {0.0f, 1.0f};
    struct Case {
        int32_t in, out;
        const char *message;
    };
    for (const Case &c : {Case{3, 3, "RandomCategorical op don't support input tensor types"},
                          Case{0, 0, "RandomCategorical op don't support output tensor types"},
                          Case{0, 8, "RandomCategorical op don't support output tensor types"}}) {
        tolvane_testing::LogCapture capture;
        std::vector<int32_t> o;
        EXPECT_EQ(RunCategorical(c.in, l.data(), 1, 2, 4, 1, c.out, o), 2u);
        EXPECT_TRUE(capture.Has(c.message, 3)) << capture.Dump();
        for (int32_t v : o) {
            EXPECT_EQ(v, -9);
        }
    }
}

} // namespace
