// CTCGreedyDecoder through its exported entry, checked against a plain
// best-path reference loop, plus the shape records and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kernel_launch.h"
#include "tolvane_testing/log_capture.h"

namespace {

using seqloss_test::AddrOf;
using seqloss_test::Launch;
using tolvane_testing::LaunchBlock;
using tolvane_testing::LogCapture;
using tolvane_testing::NodeDefWire;

// Shared by the reference and the decoder run. indices is flat, two numbers per value: the batch
// entry and the position within it. shape is the batch size and the longest decoded length, and
// logProb has one number per entry.
template <typename T>
struct Decoded {
    std::vector<int64_t> indices, values, shape;
    std::vector<T> logProb;
};

// Best path: argmax per step (first maximum; a NaN never wins), repeats
// merged, blanks (the last class) dropped.
template <typename T>
Decoded<T> Reference(const std::vector<T> &scores, int T_, int B, int C, const std::vector<int32_t> &seqLen)
{
    Decoded<T> d;
    int64_t maxLen = 0;
    for (int b = 0; b < B; ++b) {
        T lp = 0;
        // No class has index -1, so the first step can never be taken for a repeat.
        int prev = -1;
        int64_t n = 0;
        // A zero or negative length skips the loop: the entry adds no values, its logProb is 0 and
        // maxLen is not raised.
        for (int t = 0; t < std::min(seqLen[b], T_); ++t) {
            const T *row = &scores[(static_cast<size_t>(t) * B + b) * C];
            int best = 0;
            for (int c = 1; c < C; ++c) {
                // The strict comparison keeps the lower class on a tie. A NaN at a later class is
                // passed over, but one at class 0 stays, since nothing compares greater than it:
                // {nan, 5, 1} gives class 0 and a NaN sum.
                if (row[c] > row[best]) best = c;
            }
            lp -= row[best];
            if (best != C - 1 && best != prev) {
                d.indices.push_back(b);
                d.indices.push_back(n++);
                d.values.push_back(best);
            }
            // The blank is remembered as well, which is what lets a, blank, a decode to two
            // separate a values while a, a gives one.
            prev = best;
        }
        maxLen = std::max(maxLen, n);
        d.logProb.push_back(lp);
    }
    d.shape = {B, maxLen};
    return d;
}

// Fills the outputs with -9 before the launch, so that entries the decoder leaves alone can be
// recognised. The optional block lets a test pass extension records and read them back afterwards.
template <typename T>
uint32_t RunDecoder(std::vector<T> &scores, int T_, int B, int C, std::vector<int32_t> seqLen, Decoded<T> &out,
                    LaunchBlock *block = nullptr)
{
    const int32_t dtype = sizeof(T) == 4 ? 0 : 11;
    // Each step of each entry yields at most one value, so T_ * B is the upper limit. The extra
    // slot always keeps a sentinel for ExpectMatches to look at, even when everything is decoded.
    const size_t cap = static_cast<size_t>(T_) * B + 1;
    out.indices.assign(cap * 2, -9);
    out.values.assign(cap, -9);
    out.shape.assign(2, -9);
    out.logProb.assign(B, T(-9));
    NodeDefWire node = NodeDefWire()
                           .Op("CTCGreedyDecoder")
                           .Input(dtype, {T_, B, C})
                           .Input(3, {static_cast<int64_t>(seqLen.size())})
                           .Output(9, {-1, 2})
                           .Output(9, {-1})
                           .Output(9, {2})
                           .Output(dtype, {B, 1});
    return Launch("CTCGreedyDecoder", node,
                  {AddrOf(scores), AddrOf(seqLen), AddrOf(out.indices), AddrOf(out.values), AddrOf(out.shape),
                   AddrOf(out.logProb)},
                  block);
}

// The decoder's buffers are longer than the result, so only the first n values and 2 * n index
// numbers are compared, with n taken from the reference.
template <typename T>
void ExpectMatches(const Decoded<T> &got, const Decoded<T> &want)
{
    const size_t n = want.values.size();
    EXPECT_EQ(std::vector<int64_t>(got.values.begin(), got.values.begin() + n), want.values);
    EXPECT_EQ(std::vector<int64_t>(got.indices.begin(), got.indices.begin() + 2 * n), want.indices);
    EXPECT_EQ(got.values[n], -9);  // nothing past the decoded entries
    EXPECT_EQ(got.shape, want.shape);
    for (size_t b = 0; b < want.logProb.size(); ++b) {
        // NaN is not equal to itself, so an expected NaN needs a test of its own.
        if (std::isnan(want.logProb[b])) {
            EXPECT_TRUE(std::isnan(got.logProb[b])) << b;
        } else {
            EXPECT_EQ(got.logProb[b], want.logProb[b]) << b;  // same additions in the same order
        }
    }
}

template <typename T>
class DecoderTyped : public ::testing::Test {};
using FloatTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(DecoderTyped, FloatTypes);

// scores are listed step by step, then by entry, then by class, which is the order Reference
// indexes them in.
struct DecodeCase {
    const char *name;
    int T, B, C;
    std::vector<double> scores;  // empty: pseudo-random, with ties
    std::vector<int32_t> seqLen;
};

TYPED_TEST(DecoderTyped, MatchesTheBestPathReference)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // In the tie case the steps {1, 1, 0} and {0, 2, 2} pick classes 0 and 1, so the result is [0,
    // 1] with logProb -(1 + 2) = -3. The lengths {0, 3, -2} let only the middle entry decode
    // anything.
    const std::vector<DecodeCase> cases = {
        // a, a, blank, a, b, b over classes {a=0, b=1, blank=2} decodes to [a, a, b]
        {"blank separates runs", 6, 1, 3, {5, 0, 0, 5, 0, 0, 0, 0, 5, 5, 0, 0, 0, 5, 0, 0, 5, 0}, {6}},
        {"ties pick the lower class", 2, 1, 3, {1, 1, 0, 0, 2, 2}, {2}},
        {"nan never wins", 2, 1, 3, {nan, 5, 1, 1, nan, 2}, {2}},
        {"nan at class 0 stays", 1, 1, 3, {nan, 5, 1}, {1}},
        {"zero and negative lengths", 3, 3, 4, {}, {0, 3, -2}},
        {"all empty", 2, 2, 3, {}, {0, 0}},
        {"length equal to max_time", 5, 4, 6, {}, {5, 1, 4, 2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TypeParam> scores;
        const size_t n = static_cast<size_t>(c.T) * c.B * c.C;
        // The generator restarts from the same seed in each case, so the data does not depend on
        // the cases before it.
        uint32_t state = 7;
        for (size_t i = 0; i < n; ++i) {
            if (c.scores.empty()) {
                // The high bits are used because the low bits of such a generator repeat after a
                // short period. Taking them modulo 4 leaves scores 0 to 3, so six classes must
                // contain a tie.
                state = state * 1103515245u + 12345u;
                scores.push_back(static_cast<TypeParam>((state >> 16) % 4));  // many ties
            } else {
                scores.push_back(static_cast<TypeParam>(c.scores[i]));
            }
        }
        Decoded<TypeParam> got;
        // A failed launch ends the test here, before the sentinels would be compared with the
        // reference.
        ASSERT_EQ(RunDecoder(scores, c.T, c.B, c.C, c.seqLen, got), 0u);
        ExpectMatches(got, Reference(scores, c.T, c.B, c.C, c.seqLen));
    }
}

TEST(CTCGreedyDecoder, WritesTheOutputShapeRecords)
{
    std::vector<float> scores = {5, 0, 0, 0, 5, 0, 0, 0, 5, 0, 5, 0};  // T=2, B=2, C=3
    LaunchBlock block;
    // The output dims of 9 are placeholders that match no real result, so the checks below pass
    // only if the decoder replaces them.
    block.Ext(tolvane_testing::ExtInfoBuilder()
                  .Add(aicpu::FWKAdapter::kShapeType, tolvane_testing::U32Record(4))
                  .Add(aicpu::FWKAdapter::kInputShape,
                       tolvane_testing::ShapeAndTypeRecords({{2, 2, 3}, {2}}))
                  .Add(aicpu::FWKAdapter::kOutputShape,
                       tolvane_testing::ShapeAndTypeRecords({{9, 9}, {9}, {9}, {9, 9}})));
    Decoded<float> got;
    ASSERT_EQ(RunDecoder(scores, 2, 2, 3, {2, 2}, got, &block), 0u);
    // Entry 0 decodes [0], entry 1 decodes [1].
    const size_t record = sizeof(aicpu::FWKAdapter::ShapeAndType);
    const size_t head = sizeof(aicpu::FWKAdapter::ExtInfo);
    // Offset of the output records: three entry heads, the u32, two input records.
    const size_t outputs = 3 * head + 4 + 2 * record;
    // Two values are decoded in all, so indices is 2 x 2 and values has 2 elements. The shape
    // tensor also has 2, and the log-probabilities are 2 x 1.
    EXPECT_EQ(block.DimsAt(outputs), (std::vector<int64_t>{2, 2}));
    EXPECT_EQ(block.DimsAt(outputs + record), (std::vector<int64_t>{2}));
    EXPECT_EQ(block.DimsAt(outputs + 2 * record), (std::vector<int64_t>{2}));
    EXPECT_EQ(block.DimsAt(outputs + 3 * record), (std::vector<int64_t>{2, 1}));
    // The longest entry has one value: entry 1 sees class 1 twice and the repeat is merged.
    EXPECT_EQ(got.shape, (std::vector<int64_t>{2, 1}));
}

// seqLenDim is the declared size of the length tensor and is set apart from the data in seqLen, so
// the two may disagree with each other or with the batch dim.
struct RefusalCase {
    const char *name;
    std::vector<int64_t> shape;
    int64_t seqLenDim;
    int32_t dtype;
    std::vector<int32_t> seqLen;
    uint32_t status;
    const char *message;
};

TEST(CTCGreedyDecoder, Refusals)
{
    // Bad shapes, counts and types are refused with status 1. A length above max_time can be seen
    // only by reading the tensor and gives status 4: in the last case entry 1 has length 3 with 2
    // steps.
    const std::vector<RefusalCase> cases = {
        {"rank", {2, 3}, 3, 0, {1, 1, 1}, 1, "shape size invalid: 2"},
        {"max time 0", {0, 1, 3}, 1, 0, {1}, 1, "max_time is 0"},
        {"classes above int32", {1, 1, int64_t{1} << 31}, 1, 0, {1}, 1, "num_classes_raw out of range: 2147483648"},
        {"no classes", {1, 1, 0}, 1, 0, {1}, 1, "inputs shape invalid"},
        {"negative batch", {1, -1, 3}, -1, 0, {1}, 1, "inputs shape invalid"},
        {"batch sizes", {1, 3, 3}, 4, 0, {1, 1, 1, 1}, 1, "inconsistent batch size, inputs.dim1: 3, seq_len.dim0: 4"},
        {"batch 0", {1, 0, 3}, 0, 0, {1}, 1, "batch_size is 0!"},
        {"dtype", {1, 1, 3}, 1, 1, {1}, 1, "unexpected data type: 1"},
        {"length above max_time", {2, 2, 3}, 2, 0, {2, 3}, 4, "sequence_length(1) <= 2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> scores(64, 1.f), logProb(8, -9.f);
        // One buffer stands for indices, values and shape together. That works because a refused
        // launch must write none of them, which the -9 checks below confirm for the first element.
        std::vector<int64_t> out(64, -9);
        std::vector<int32_t> seq = c.seqLen;
        NodeDefWire node = NodeDefWire().Op("CTCGreedyDecoder").Input(c.dtype, c.shape).Input(3, {c.seqLenDim});
        LogCapture capture(0);
        EXPECT_EQ(Launch("CTCGreedyDecoder", node,
                         {AddrOf(scores), AddrOf(seq), AddrOf(out), AddrOf(out), AddrOf(out), AddrOf(logProb)}),
                  c.status);
        EXPECT_TRUE(capture.Has(c.message, 3)) << capture.Dump();
        EXPECT_EQ(out[0], -9);
        EXPECT_EQ(logProb[0], -9.f);
    }
    // A description with one input is refused, not read past.
    std::vector<float> buf(8);
    // All six addresses are present, so the missing second input description is the only reason
    // for the refusal.
    EXPECT_EQ(Launch("CTCGreedyDecoder", NodeDefWire().Op("CTCGreedyDecoder").Input(0, {1, 1, 3}),
                     {AddrOf(buf), AddrOf(buf), AddrOf(buf), AddrOf(buf), AddrOf(buf), AddrOf(buf)}),
              1u);
}

} // namespace
