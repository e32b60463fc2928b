// Sparse tensor grouping and the Levenshtein distance routine.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "sequence_loss/levenshtein.h"
#include "sequence_loss/sparse_tensor.h"
#include "tolvane_testing/log_capture.h"

namespace {

using aicpu::SparseTensor;
using aicpu::TensorView;
using tolvane_testing::LogCapture;

// Checks the two building blocks of the edit distance separately: splitting a sparse tensor into
// groups of rows, and measuring the distance between two value sequences. The grouping tests build
// a tensor over local index and value arrays, walk its groups and compare keys and row ranges with
// a table. Refused constructions must log their reason and leave the tensor as it was. The
// distance tests compare the routine with hand-worked results and a full-matrix reference, over
// all listed element types and then over pseudo-random sequences.
struct Walked {
    std::vector<std::vector<int64_t>> keys;
    std::vector<std::pair<int64_t, int64_t>> rows;  // first row, count
};

// Collects the key, first row and row count of each group, in the order the iterator meets them.
// The iterable is held in a local so that begin and end come from the same object throughout the
// loop.
Walked Walk(const SparseTensor &st, const std::vector<int64_t> &by)
{
    Walked w;
    auto iterable = st.group(by);
    for (auto it = iterable.begin(); it.NotEqual(iterable.end()); it.Next()) {
        auto g = it.Group();
        w.keys.push_back(g.GroupIndices());
        w.rows.emplace_back(g.loc(), g.size());
    }
    return w;
}

// by lists the index columns that form the key; keys and rows are the expected groups in walking
// order.
struct GroupCase {
    const char *name;
    std::vector<int64_t> batchColumn;  // column 0; column 1 is the row number
    std::vector<int64_t> by;
    std::vector<std::vector<int64_t>> keys;
    std::vector<std::pair<int64_t, int64_t>> rows;
};

// A group ends where the key changes, and equal keys further on are not merged: the column 1, 0, 1
// gives three groups. Callers that want one group per key need rows with equal keys next to each
// other. With no group columns all rows share the empty key and form a single group, while a
// tensor without rows has no groups.
TEST(SparseTensor, GroupsAreRunsOfAdjacentRows)
{
    const std::vector<GroupCase> cases = {
        {"no rows", {}, {0}, {}, {}},
        {"one row", {3}, {0}, {{3}}, {{0, 1}}},
        {"two runs", {0, 0, 1, 1, 1}, {0}, {{0}, {1}}, {{0, 2}, {2, 3}}},
        {"separated equal keys", {1, 0, 1}, {0}, {{1}, {0}, {1}}, {{0, 1}, {1, 1}, {2, 1}}},
        {"empty column list", {0, 1, 2}, {}, {{}}, {{0, 3}}},
        {"both columns", {0, 0}, {0, 1}, {{0, 0}, {0, 1}}, {{0, 1}, {1, 1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t rows = static_cast<int64_t>(c.batchColumn.size());
        std::vector<int64_t> ix;
        // Row r gets the index (batchColumn[r], r). The second column never repeats, so grouping
        // by both columns puts each row in a group of its own.
        for (int64_t r = 0; r < rows; ++r) {
            ix.push_back(c.batchColumn[r]);
            ix.push_back(r);
        }
        std::vector<int32_t> vals(c.batchColumn.size() + 1);
        SparseTensor st;
        ASSERT_EQ(SparseTensor::Create(TensorView(ix.data(), {rows, 2}), TensorView(vals.data(), {rows}),
                                       {9, 9}, {0, 1}, st), 0u);
        auto w = Walk(st, c.by);
        EXPECT_EQ(w.keys, c.keys);
        EXPECT_EQ(w.rows, c.rows);
    }
}

TEST(SparseTensor, GroupValuesStartAtTheGroup)
{
    // The rows are (0,0), (0,1), (1,0), (1,1), (1,2). Grouping by column 0 gives key 0 the values
    // 7, 8 and key 1 the values 9, 10, 11.
    std::vector<int64_t> ix = {0, 0, 0, 1, 1, 0, 1, 1, 1, 2};
    std::vector<int32_t> vals = {7, 8, 9, 10, 11};
    SparseTensor st;
    ASSERT_EQ(SparseTensor::Create(TensorView(ix.data(), {5, 2}), TensorView(vals.data(), {5}), {2, 3}, {0, 1}, st),
              0u);
    auto iterable = st.group({0});
    auto it = iterable.begin();
    // Moves to the second group, which starts at row 2. Its view counts from there, so v(0) is 9
    // and not the tensor's first value, 7.
    it.Next();
    auto v = it.Group().values<int32_t>();
    ASSERT_EQ(v.dimension(0), 3);
    EXPECT_EQ(v(0), 9);
    EXPECT_EQ(v(2), 11);
}

TEST(SparseTensor, TooManyGroupColumnsWarnsAndGroupsAsTheDistinctOnes)
{
    LogCapture capture(0);
    // Rows (0,0), (0,1), (1,1): three groups by both columns, but only two by column 0, with 2
    // rows and 1 row.
    std::vector<int64_t> ix = {0, 0, 0, 1, 1, 1};
    std::vector<float> vals(3);
    SparseTensor st;
    ASSERT_EQ(SparseTensor::Create(TensorView(ix.data(), {3, 2}), TensorView(vals.data(), {3}), {2, 2}, {0, 1}, st),
              0u);
    // Three group columns on a two-column index are more than the tensor has. The repeated column
    // adds nothing to the key, so the row ranges must equal those for {0, 1}.
    auto a = Walk(st, {0, 1, 1});
    EXPECT_TRUE(capture.Has("grop_ix.size:3 > dims_:2", 2)) << capture.Dump();
    auto b = Walk(st, {0, 1});
    EXPECT_EQ(a.rows, b.rows);
    // A column past the index matrix is dropped instead of read past a row.
    auto c = Walk(st, {0, 5});
    EXPECT_EQ(c.rows, Walk(st, {0}).rows);
}

// ixShape and valsShape describe the views, while shape and order are the dense shape and column
// order handed to Create.
struct CreateCase {
    const char *name;
    std::vector<int64_t> ixShape;
    std::vector<int64_t> valsShape;
    std::vector<int64_t> shape;
    std::vector<int64_t> order;
    const char *message;
};

// In "order length" both the order and the shape have two entries for three index columns, and the
// message expected is the one about the order.
TEST(SparseTensor, CreateRefusesInconsistentParts)
{
    const std::vector<CreateCase> cases = {
        {"row counts", {5, 2}, {4}, {1, 1}, {0, 1}, "ix dim_size_0: 5 != vals dim_size_0: 4"},
        {"order length", {5, 3}, {5}, {1, 1}, {0, 1}, "order.size() :2 != dims: 3"},
        {"shape length", {5, 2}, {5}, {1}, {0, 1}, "shape.size() :1 != dims: 2"},
        {"rank one index", {5}, {5}, {1}, {0}, "ix rank: 1 != 2"},
        {"rank three index", {5, 2, 1}, {5}, {1, 1}, {0, 1}, "ix rank: 3 != 2"},
        {"negative rows", {-1, 2}, {-1}, {1, 1}, {0, 1}, "ix dims out of range"},
    };
    // Sixteen elements cover the largest view in the table, 5 x 3 = 15.
    int64_t ix[16] = {};
    int32_t vals[16] = {};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture(0);
        SparseTensor st;
        EXPECT_EQ(SparseTensor::Create(TensorView(ix, c.ixShape), TensorView(vals, c.valsShape), c.shape, c.order, st),
                  4u);
        EXPECT_TRUE(capture.Has(c.message, 3)) << capture.Dump();
        // A newly made tensor has 0 dims, so any other number would mean that Create stored
        // something before it refused.
        EXPECT_EQ(st.dims(), 0);  // left unchanged
    }
}

template <typename T>
std::vector<T> Seq(std::initializer_list<double> v)
{
    std::vector<T> out;
    for (double x : v) {
        out.push_back(static_cast<T>(x));
    }
    return out;
}

// Plain full-matrix dynamic programme, the textbook form.
int64_t ReferenceDistance(const std::vector<int> &a, const std::vector<int> &b)
{
    // d[i][j] is the distance between the first i values of a and the first j of b. The last cell
    // is the answer, and it is 0 when both are empty, since the matrix always has at least one
    // cell.
    std::vector<std::vector<int64_t>> d(a.size() + 1, std::vector<int64_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = static_cast<int64_t>(i);
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = static_cast<int64_t>(j);
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            // There is no swap operation, so {1, 2} against {2, 1} costs 2.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
        }
    }
    return d[a.size()][b.size()];
}

struct DistanceCase {
    std::vector<int> s;
    std::vector<int> t;
    int64_t expected;
};

template <typename T>
class LevenshteinTyped : public ::testing::Test {};
using AllTypes = ::testing::Types<int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t, float,
                                  double, Eigen::half>;
TYPED_TEST_SUITE(LevenshteinTyped, AllTypes);

// Insertions one way are deletions the other, so both argument orders must give the same number.
// In the six-against-seven case 1 becomes 6, 4 becomes 2 and a 7 is appended: 3 edits.
TYPED_TEST(LevenshteinTyped, MatchesTheReferenceBothWays)
{
    const std::vector<DistanceCase> cases = {
        {{}, {}, 0},
        {{1, 2, 3}, {}, 3},
        {{}, {1, 2}, 2},
        {{1, 2, 3}, {1, 2, 3}, 0},
        {{1, 3}, {1, 2, 3}, 1},
        {{1, 2, 3, 3, 4, 5}, {6, 2, 3, 3, 2, 5, 7}, 3},
        {{4, 4, 4}, {5, 5, 5}, 3},
        {{1, 2}, {2, 1}, 2},
        {{1, 2, 3, 4}, {3}, 3},
        {{1, 2, 3, 4}, {9}, 4},
    };
    for (const auto &c : cases) {
        std::vector<TypeParam> s, t;
        for (int v : c.s) s.push_back(static_cast<TypeParam>(v));
        for (int v : c.t) t.push_back(static_cast<TypeParam>(v));
        EXPECT_EQ(aicpu::LevenshteinDistance(s, t), c.expected);
        EXPECT_EQ(aicpu::LevenshteinDistance(t, s), c.expected);
        // Holds the reference to the hand-worked numbers as well, because the random test has
        // nothing else to compare with.
        EXPECT_EQ(ReferenceDistance(c.s, c.t), c.expected);
    }
}

// Values match by floating comparison, not by their bits. A NaN differs from itself and costs 1,
// while 0.0 and -0.0 are equal despite different bits and cost 0. A routine that compared memory
// would get both wrong.
TEST(Levenshtein, FloatingEqualityIsIeee)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(aicpu::LevenshteinDistance(std::vector<float>{nan}, std::vector<float>{nan}), 1);
    EXPECT_EQ(aicpu::LevenshteinDistance(std::vector<float>{0.0f}, std::vector<float>{-0.0f}), 0);
    EXPECT_EQ(aicpu::LevenshteinDistance(std::vector<double>{1, std::nan("")}, std::vector<double>{1, std::nan("")}),
              1);
    const Eigen::half hz = Eigen::half(0.0f);
    const Eigen::half hnz = Eigen::half(-0.0f);
    EXPECT_EQ(aicpu::LevenshteinDistance(std::vector<Eigen::half>{hz}, std::vector<Eigen::half>{hnz}), 0);
    // bit_cast takes the number as the bit pattern of the half; an ordinary conversion would treat
    // it as a numeric value.
    const Eigen::half hnan = Eigen::numext::bit_cast<Eigen::half>(static_cast<uint16_t>(0x7e00));
    EXPECT_EQ(aicpu::LevenshteinDistance(std::vector<Eigen::half>{hnan}, std::vector<Eigen::half>{hnan}), 1);
}

TEST(Levenshtein, RandomSequencesMatchTheReference)
{
    // The fixed seed makes each run use the same sequences, so a failure can be repeated.
    uint32_t state = 12345;
    // Unsigned arithmetic wraps at 32 bits by definition. The upper half is returned because the
    // low bits of such a generator repeat after short periods, which would show in the small
    // remainders taken below.
    auto next = [&] { state = state * 1664525u + 1013904223u; return state >> 16; };
    for (int round = 0; round < 200; ++round) {
        // Lengths run from 0 to 11, so empty sequences can occur. With only the values 0 to 3,
        // matches are frequent and the cheapest path is seldom plain substitution. They also fit
        // int8_t and uint8_t unchanged, so one reference result serves both.
        std::vector<int> a(next() % 12), b(next() % 12);
        for (int &v : a) v = static_cast<int>(next() % 4);
        for (int &v : b) v = static_cast<int>(next() % 4);
        std::vector<int8_t> a8(a.begin(), a.end()), b8(b.begin(), b.end());
        std::vector<uint8_t> au(a.begin(), a.end()), bu(b.begin(), b.end());
        const int64_t ref = ReferenceDistance(a, b);
        EXPECT_EQ(aicpu::LevenshteinDistance(a8, b8), ref);
        EXPECT_EQ(aicpu::LevenshteinDistance(au, bu), ref);
    }
}

} // namespace
