// EditDistance through its exported entry: distances per key against a
// plain reference, for every value type, with the normalize rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include <Eigen/Core>

#include "kernel_launch.h"
#include "tolvane_testing/log_capture.h"

namespace {

using seqloss_test::AddrOf;
using seqloss_test::Launch;
using tolvane_testing::LogCapture;
using tolvane_testing::NodeDefWire;

// Runs the EditDistance kernel through its exported entry and compares the floats it writes with a
// separate computation from the same key-to-values lists. Each case is flattened to sparse index
// and value arrays, converted to the element type under test, described in a node and launched.
// The reference works on the lists directly, so a flattening or grouping error shows up as a
// difference. Later tests cover NaN values, refused inputs and descriptions that contradict
// themselves. Launch passes raw vector addresses, so every array has to stay alive and unresized
// until it returns.
constexpr float kInf = std::numeric_limits<float>::infinity();

// A sparse batch of sequences: key -> values, listed in key order.
using Sequences = std::vector<std::pair<std::vector<int64_t>, std::vector<double>>>;

struct Sparse {
    std::vector<int64_t> indices;
    std::vector<double> values;
    int64_t rows = 0;
};

// Turns each value into one index row, its key followed by its position in the sequence. {{0}, {4,
// 5}} becomes indices 0,0,0,1 with values 4,5 and rows 2. A key with no values adds no row, so it
// can't be told apart from an absent key.
Sparse Flatten(const Sequences &seqs)
{
    Sparse s;
    for (const auto &[key, vals] : seqs) {
        for (size_t i = 0; i < vals.size(); ++i) {
            s.indices.insert(s.indices.end(), key.begin(), key.end());
            s.indices.push_back(static_cast<int64_t>(i));
            s.values.push_back(vals[i]);
            ++s.rows;
        }
    }
    return s;
}

// Full-matrix distance in which d[i][j] is the cost of turning the first i values of a into the
// first j of b. The borders hold i and j because an empty prefix is reached only by deleting or
// inserting everything.
int64_t Distance(const std::vector<double> &a, const std::vector<double> &b)
{
    std::vector<std::vector<int64_t>> d(a.size() + 1, std::vector<int64_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = static_cast<int64_t>(i);
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = static_cast<int64_t>(j);
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            // The three choices are delete, insert, and match or substitute. {1, 2, 3} against {1,
            // 3} ends at 1. Comparing with == makes a NaN cost 1 even against another NaN.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
        }
    }
    return d[a.size()][b.size()];
}

// Expected output, one float per cell of outShape. Cells whose key is in neither input stay 0, so
// the kernel has to write zeros there too.
std::vector<float> Reference(const Sequences &hyp, const Sequences &truth, const std::vector<int64_t> &outShape,
                             bool normalize)
{
    int64_t n = 1;
    for (int64_t d : outShape) n *= d;
    std::vector<float> out(static_cast<size_t>(n), 0.f);
    // Row-major offset of a key: {1, 2} in an output of {2, 3} lands at 1 * 3 + 2 = 5.
    auto loc = [&](const std::vector<int64_t> &key) {
        int64_t l = 0;
        for (size_t d = 0; d < key.size(); ++d) l = l * outShape[d] + key[d];
        return static_cast<size_t>(l);
    };
    std::map<std::vector<int64_t>, std::vector<double>> h(hyp.begin(), hyp.end()), t(truth.begin(), truth.end());
    for (const auto &[key, tv] : t) {
        auto it = h.find(key);
        if (it == h.end()) {
            // With no hypothesis every truth value has to be inserted, so the distance is the
            // truth length, and dividing by that same length gives 1.
            out[loc(key)] = normalize ? 1.f : static_cast<float>(tv.size());
        } else {
            float d = static_cast<float>(Distance(tv, it->second));
            // Division is by the truth length, not the longer one, so the result can exceed 1: {5,
            // 6, 7} against {5} gives 2 / 1 = 2.
            out[loc(key)] = normalize ? d / static_cast<float>(tv.size()) : d;
        }
    }
    for (const auto &[key, hv] : h) {
        // A key found only in the hypothesis has truth length 0, which makes the normalized
        // distance infinite. Without normalizing it is the hypothesis length, 2 for {7, 8}.
        if (!t.count(key)) out[loc(key)] = normalize ? kInf : static_cast<float>(hv.size());
    }
    return out;
}

// Launches the kernel on one case. T sets how the values are stored and dtype what the node
// claims, so the two must agree except where a refusal of the code is wanted. rank counts the
// index columns: the key length plus one for the position.
template <typename T>
uint32_t RunEditDistance(int32_t dtype, const Sequences &hyp, const Sequences &truth, int64_t rank,
                         const std::vector<int64_t> &outShape, bool normalize, std::vector<float> &out)
{
    Sparse h = Flatten(hyp), t = Flatten(truth);
    std::vector<T> hv, tv;
    for (double v : h.values) hv.push_back(static_cast<T>(v));
    for (double v : t.values) tv.push_back(static_cast<T>(v));
    // The padding isn't counted in h.rows or t.rows, so the node still describes the true sizes.
    hv.push_back(T{});  // valid addresses for empty inputs
    tv.push_back(T{});
    h.indices.push_back(0);
    t.indices.push_back(0);
    // Every valid key and position in the cases is below 9, so the dense shape itself never rules
    // one out.
    std::vector<int64_t> hShape(static_cast<size_t>(rank), 9), tShape(static_cast<size_t>(rank), 9);
    // The inputs are indices, values and shape of the hypothesis, then the same three for the
    // truth. The address list below has to keep this order, with the output last.
    NodeDefWire node = NodeDefWire()
                           .Op("EditDistance")
                           .Input(9, {h.rows, rank})
                           .Input(dtype, {h.rows})
                           .Input(9, {rank})
                           .Input(9, {t.rows, rank})
                           .Input(dtype, {t.rows})
                           .Input(9, {rank})
                           .Output(0, outShape)
                           .AttrBool("normalize", normalize);
    return Launch("EditDistance", node,
                  {AddrOf(h.indices), AddrOf(hv), AddrOf(hShape), AddrOf(t.indices), AddrOf(tv), AddrOf(tShape),
                   AddrOf(out)});
}

// outShape covers the key dimensions only; the position inside a sequence has no place in the
// output.
struct Case {
    const char *name;
    Sequences hyp, truth;
    std::vector<int64_t> outShape;
};

const std::vector<Case> &Cases()
{
    // In "interleaved keys" key 0 is only in the truth, key 1 only in the hypothesis, key 2 in
    // both and key 3 in neither. The plain distances are 2, 1, 1, 0 and the normalized ones 1,
    // infinity, 1, 0.
    static const std::vector<Case> cases = {
        {"both empty", {}, {}, {3}},
        {"one deletion", {{{0}, {1, 3}}}, {{{0}, {1, 2, 3}}}, {1}},
        {"equal", {{{0}, {4, 5}}}, {{{0}, {4, 5}}}, {1}},
        {"truth only", {}, {{{1}, {1, 2, 3, 4}}}, {2}},
        {"hypothesis only", {{{0}, {7, 8}}}, {}, {2}},
        {"normalised above one", {{{0}, {5, 6, 7}}}, {{{0}, {5}}}, {1}},
        {"interleaved keys", {{{1}, {1}}, {{2}, {3, 4}}}, {{{0}, {1, 2}}, {{2}, {4}}}, {4}},
        {"rank three", {{{0, 1}, {1, 2}}, {{1, 2}, {3}}}, {{{0, 1}, {2}}, {{1, 0}, {1}}, {{1, 2}, {3, 3}}}, {2, 3}},
    };
    return cases;
}

template <typename T>
class EditDistanceTyped : public ::testing::Test {};
// Ties a C++ element type to the type code written in the node. The case values are small
// non-negative integers, which every listed type, unsigned and half included, holds exactly.
template <typename T, int Code>
struct Typed {
    using type = T;
    static constexpr int32_t code = Code;
};
using ValueTypes = ::testing::Types<Typed<float, 0>, Typed<Eigen::half, 1>, Typed<int8_t, 2>, Typed<int32_t, 3>,
                                    Typed<uint8_t, 4>, Typed<int16_t, 6>, Typed<uint16_t, 7>, Typed<uint32_t, 8>,
                                    Typed<int64_t, 9>, Typed<uint64_t, 10>, Typed<double, 11>>;
TYPED_TEST_SUITE(EditDistanceTyped, ValueTypes);

TYPED_TEST(EditDistanceTyped, MatchesTheReference)
{
    for (bool normalize : {false, true}) {
        for (const auto &c : Cases()) {
            SCOPED_TRACE(std::string(c.name) + (normalize ? " normalized" : ""));
            const int64_t rank = static_cast<int64_t>(c.outShape.size()) + 1;
            int64_t n = 1;
            for (int64_t d : c.outShape) n *= d;
            // One slot more than the output needs, all set to -5. No distance is negative, so a -5
            // left inside the output marks a cell the kernel skipped, and a changed last slot
            // marks a write past the end.
            std::vector<float> out(static_cast<size_t>(n) + 1, -5.f);
            ASSERT_EQ(RunEditDistance<typename TypeParam::type>(TypeParam::code, c.hyp, c.truth, rank, c.outShape,
                                                                normalize, out),
                      0u);
            auto want = Reference(c.hyp, c.truth, c.outShape, normalize);
            for (size_t i = 0; i < want.size(); ++i) {
                EXPECT_FLOAT_EQ(out[i], want[i]) << i;
            }
            EXPECT_EQ(out.back(), -5.f);  // nothing past the output
        }
    }
}

// Two equal-looking NaN sequences still need a substitution, so {nan} against {nan} costs 1. In
// the second launch only the NaN differs, and 1 edit over truth length 2 gives 0.5.
TEST(EditDistance, NanNeverMatches)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<float> out(1);
    ASSERT_EQ(RunEditDistance<float>(0, {{{0}, {nan}}}, {{{0}, {nan}}}, 2, {1}, false, out), 0u);
    EXPECT_EQ(out[0], 1.f);
    ASSERT_EQ(RunEditDistance<double>(11, {{{0}, {nan, 1}}}, {{{0}, {nan, 1}}}, 2, {1}, true, out), 0u);
    EXPECT_EQ(out[0], 0.5f);
}

// rank and dtype are given apart from outShape so that a case can make them disagree with the
// data.
struct RefusalCase {
    const char *name;
    Sequences hyp, truth;
    std::vector<int64_t> outShape;
    int64_t rank;
    int32_t dtype;
    uint32_t status;
    const char *message;
};

// The first case also has a valid truth key 0, which maps to slot 0. Finding -5 there shows that
// not even the valid key was written before the refusal.
TEST(EditDistance, RefusalsLeaveTheOutputUntouched)
{
    const std::vector<RefusalCase> cases = {
        {"key beyond output", {{{3}, {1}}}, {{{0}, {1}}}, {2}, 2, 3, 4, "a sequence key lies outside the output"},
        {"negative key", {{{-1}, {1}}}, {}, {2}, 2, 3, 4, "a sequence key lies outside the output"},
        {"output rank", {{{0}, {1}}}, {{{0}, {1}}}, {1, 1}, 2, 3, 4, "output rank 2 does not match"},
        {"unknown type", {{{0}, {1}}}, {{{0}, {1}}}, {1}, 2, 12, 1, "unexpected data type: 12"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> out(4, -5.f);
        LogCapture capture(0);
        EXPECT_EQ(RunEditDistance<int32_t>(c.dtype, c.hyp, c.truth, c.rank, c.outShape, false, out), c.status);
        EXPECT_TRUE(capture.Has(c.message, 3)) << capture.Dump();
        EXPECT_EQ(out[0], -5.f);
    }
}

// Index and value row counts that differ: the sparse tensor is refused
// with status 4 and the output keeps what it held.
TEST(EditDistance, MismatchedRowCounts)
{
    // The buffers really hold five rows of two columns and five values; only the node below claims
    // four values for the hypothesis.
    std::vector<int64_t> ix(10, 0), shape = {1, 1};
    std::vector<int32_t> vals(5, 1);
    std::vector<float> out(1, -5.f);
    NodeDefWire node = NodeDefWire()
                           .Op("EditDistance")
                           .Input(9, {5, 2})
                           .Input(3, {4})
                           .Input(9, {2})
                           .Input(9, {5, 2})
                           .Input(3, {5})
                           .Input(9, {2})
                           .Output(0, {1});
    LogCapture capture(0);
    EXPECT_EQ(Launch("EditDistance", node,
                     {AddrOf(ix), AddrOf(vals), AddrOf(shape), AddrOf(ix), AddrOf(vals), AddrOf(shape), AddrOf(out)}),
              4u);
    EXPECT_TRUE(capture.Has("ix dim_size_0: 5 != vals dim_size_0: 4", 3)) << capture.Dump();
    EXPECT_EQ(out[0], -5.f);
    // Too few inputs in the description.
    NodeDefWire shortNode = NodeDefWire().Op("EditDistance").Input(9, {5, 2}).Input(3, {5}).Output(0, {1});
    // All the addresses are still passed, so only the description is short. This gives status 1,
    // unlike the 4 for inputs that are all described but inconsistent.
    EXPECT_EQ(Launch("EditDistance", shortNode,
                     {AddrOf(ix), AddrOf(vals), AddrOf(shape), AddrOf(ix), AddrOf(vals), AddrOf(shape), AddrOf(out)}),
              1u);
}

} // namespace
