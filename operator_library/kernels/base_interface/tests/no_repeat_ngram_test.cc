// NoRepeatNGram through its exported entry, against a transcription of the
// banning rule: token t is banned in a row when some n-gram of the row
// starts with the row's last n - 1 tokens and ends with t.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "kernel_launch.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/log_capture.h"
#include "tolvane_testing/wire.h"

namespace {

using base_interface_test::Launch;
using tolvane_testing::LaunchBlock;
using tolvane_testing::NodeDefWire;

// Checks the NoRepeatNGram kernel by launching it and comparing its scores with the set that
// Banned works out from the same tokens, or with results written by hand. A banned token's score
// must become the fill value, kFill for float scores, and the other scores must come through
// unchanged. RunNgram wraps the launch and adds one spare element behind the output, which lets a
// test catch a write past the end.
constexpr float kFill = -3.4028235e38f;

// Slides a window of n tokens over the row and bans its last token when the first n - 1 equal the
// row's last n - 1. For {5, 7, 5} and n = 2, the window at 0 starts with 5 and bans 7; the one at
// 1 starts with 7 and bans nothing. With n = 1 there is nothing to compare, so each token present
// is banned. A row shorter than n bans nothing.
std::set<int32_t> Banned(const std::vector<int32_t> &s, int n)
{
    std::set<int32_t> banned;
    const int len = static_cast<int>(s.size());
    for (int i = 0; i + n <= len; ++i) {
        bool same = true;
        for (int k = 0; k < n - 1; ++k) {
            same = same && s[i + k] == s[len - n + 1 + k];
        }
        if (same) {
            banned.insert(s[i + n - 1]);
        }
    }
    return banned;
}

template <typename T>
uint32_t RunNgram(const std::vector<int32_t> &seq, const std::vector<int64_t> &seqShape,
                  const std::vector<T> &probs, const std::vector<int64_t> &probShape, int probType,
                  std::vector<T> &out, int64_t n, int seqType = 3)
{
    // The whole buffer starts as T{}, so a launch that writes nothing leaves probs.size() + 1
    // zeros.
    out.assign(probs.size() + 1, T{});
    LaunchBlock b;
    b.AddIoAddr(seq.data()).AddIoAddr(probs.data()).AddIoAddr(out.data());
    b.NodeDef(NodeDefWire()
                  .Op("NoRepeatNGram")
                  .Input(seqType, seqShape)
                  .Input(probType, probShape)
                  .Output(probType, probShape)
                  .AttrInt("ngram_size", n)
                  .str());
    return Launch("NoRepeatNGram", b);
}

TEST(NoRepeatNGramTest, RandomRowsMatchTheRule)
{
    std::mt19937 rng(99);
    for (int n : {1, 2, 3, 4}) {
        const int d0 = 2, d1 = 3, len = 9, vocab = 5;
        std::vector<int32_t> seq(d0 * d1 * len);
        for (auto &t : seq) {
            // Ids stay in 0 to 2 while vocab is 5, so tokens 3 and 4 are never banned and must be
            // copied.
            t = static_cast<int32_t>(rng() % 3);  // few ids: many repeats
        }
        std::vector<float> probs(d0 * d1 * vocab);
        for (size_t i = 0; i < probs.size(); ++i) {
            // Distinct values, from -3 to 11.5, reveal a score copied from the wrong place.
            probs[i] = static_cast<float>(i) * 0.5f - 3.0f;
        }
        std::vector<float> out;
        ASSERT_EQ(RunNgram<float>(seq, {d0, d1, len}, probs, {d0, d1, vocab}, 0, out, n), 0u);
        // The two leading dimensions form 2 * 3 = 6 rows, and a token in one row must not ban
        // anything in another.
        for (int r = 0; r < d0 * d1; ++r) {
            const std::set<int32_t> banned =
                Banned(std::vector<int32_t>(seq.begin() + r * len, seq.begin() + (r + 1) * len), n);
            for (int t = 0; t < vocab; ++t) {
                EXPECT_EQ(out[r * vocab + t], banned.count(t) ? kFill : probs[r * vocab + t])
                    << "n " << n << " row " << r << " token " << t;
            }
        }
        EXPECT_EQ(out.back(), 0.0f);
    }
}

TEST(NoRepeatNGramTest, BansTheTokenThatWouldRepeatAnNGram)
{
    struct Row {
        std::vector<int32_t> seq;
        int n;
        std::set<int32_t> banned;
    };
    // {4, 4, 4, 4} with n = 3 matches at windows 0 and 1 and bans 4 both times; {1, 2} is too
    // short for n = 3, so no score changes.
    for (const Row &r : std::vector<Row>{{{5, 7, 5}, 2, {7}},
                                         {{1, 2, 3, 1, 2}, 3, {3}},
                                         {{4, 4, 4, 4}, 3, {4}},
                                         {{1, 6, 2}, 1, {1, 6, 2}},
                                         {{1, 2}, 3, {}}}) {
        std::vector<float> probs(8, 1.0f), out;
        ASSERT_EQ(RunNgram<float>(r.seq, {1, 1, static_cast<int64_t>(r.seq.size())}, probs, {1, 1, 8}, 0, out, r.n),
                  0u);
        for (int t = 0; t < 8; ++t) {
            EXPECT_EQ(out[t], r.banned.count(t) ? kFill : 1.0f) << t;
        }
    }
}

TEST(NoRepeatNGramTest, FillValuesPerScoreType)
{
    const std::vector<int32_t> seq{5, 7, 5};
    std::vector<uint16_t> half(8, 0x3C00), halfOut;
    ASSERT_EQ(RunNgram<uint16_t>(seq, {1, 1, 3}, half, {1, 1, 8}, 1, halfOut, 2), 0u);
    // Half-precision scores get negative infinity (0xFC00), not the lowest finite value; 0x3C00 is
    // 1.0 and stays.
    EXPECT_EQ(halfOut[7], 0xFC00);
    EXPECT_EQ(halfOut[6], 0x3C00);
    std::vector<double> dbl(8, 2.0), dblOut;
    ASSERT_EQ(RunNgram<double>(seq, {1, 1, 3}, dbl, {1, 1, 8}, 11, dblOut, 2), 0u);
    // The double fill is the lowest float widened to double, not the lowest double.
    EXPECT_EQ(dblOut[7], -3.4028234663852886e38);
    EXPECT_EQ(dblOut[6], 2.0);
}

// Token ids outside [0, V) never write outside their row.
TEST(NoRepeatNGramTest, OutOfVocabularyTokensWriteNothing)
{
    // With n = 2, row 0 ends in 9, and 9 is followed by 100, -4 and 1. Only 1 lies in [0, 4), so
    // it alone is filled. Row 1 bans token 0, which sits at offset 4 of the output.
    const std::vector<int32_t> seq{9, 100, 9, -4, 9, 1, 9, /*row 1*/ 0, 0, 0, 0, 0, 0, 0};
    std::vector<float> probs(2 * 4, 1.0f), out;
    ASSERT_EQ(RunNgram<float>(seq, {1, 2, 7}, probs, {1, 2, 4}, 0, out, 2), 0u);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 4), (std::vector<float>{1.0f, kFill, 1.0f, 1.0f}));
    EXPECT_EQ(std::vector<float>(out.begin() + 4, out.begin() + 8), (std::vector<float>{kFill, 1.0f, 1.0f, 1.0f}));
    EXPECT_EQ(out[8], 0.0f);
}

TEST(NoRepeatNGramTest, EmptyBatch)
{
    // One-element buffers give the launch real addresses although the shapes hold no elements.
    std::vector<int32_t> seq(1);
    std::vector<float> probs(1), out;
    EXPECT_EQ(RunNgram<float>(seq, {0, 3, 4}, probs, {0, 3, 5}, 0, out, 2), 0u);
}

TEST(NoRepeatNGramTest, Refusals)
{
    struct Row {
        const char *name;
        std::vector<int64_t> seqShape, probShape;
        int seqType, probType;
        int64_t n;
        uint32_t status;
        const char *message;
    };
    // Shape errors give status 1; an unsupported type or ngram_size gives 2.
    const std::vector<Row> rows = {
        {"int64_state_seq", {1, 1, 3}, {1, 1, 8}, 9, 0, 2, 2, "don't support 'state_seq' tensor types: 9"},
        {"first_dims_differ", {2, 3, 5}, {2, 4, 10}, 3, 0, 2, 1,
         "The shape of the first 2 dimensions of state_seq and log_probs must be the same!"},
        {"ranks_differ", {1, 1, 3}, {1, 1, 1, 8}, 3, 0, 2, 1,
         "The dimensions of state_seq and log_probs must be the same!"},
        {"rank_two", {1, 3}, {1, 8}, 3, 0, 2, 1, "at least 3 dims"},
        {"ngram_zero", {1, 1, 3}, {1, 1, 8}, 3, 0, 0, 2, "ngram_size must be positive, got 0"},
        {"ngram_negative", {1, 1, 3}, {1, 1, 8}, 3, 0, -2, 2, "ngram_size must be positive, got -2"},
        {"int32_scores", {1, 1, 3}, {1, 1, 8}, 3, 3, 2, 2, "does not support 'log_probs' tensor type 3"},
        {"negative_dim", {1, -1, 3}, {1, -1, 8}, 3, 0, 2, 1, "is out of range"},
    };
    for (const Row &r : rows) {
        tolvane_testing::LogCapture log;
        // Some rows describe more data than these buffers hold, such as {2, 3, 5} for four tokens,
        // so the refusal has to come before the tensors are read.
        const std::vector<int32_t> seq{5, 7, 5, 5};
        std::vector<float> probs(8, 1.0f), out;
        EXPECT_EQ(RunNgram<float>(seq, r.seqShape, probs, r.probShape, r.probType, out, r.n, r.seqType), r.status)
            << r.name;
        EXPECT_TRUE(log.Has(r.message, 3)) << r.name << "\n" << log.Dump();
        EXPECT_EQ(out, std::vector<float>(9, 0.0f)) << r.name;
    }
}

} // namespace
