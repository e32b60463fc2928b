// Sparse-gradient reduction against a plain coalesce of the same indices.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "common_utils.h"
#include "tolvane_testing/log_capture.h"

namespace {

using aicpu::SparseGradient;

// Values are stored row after row, so their number is indices.size() times the outer dimension.
struct Coalesced {
    std::vector<int32_t> indices;
    std::vector<float> values;
};

// Reference: rows of each valid index summed, indices ascending.
Coalesced Coalesce(const std::vector<int32_t> &indices, const std::vector<float> &values, size_t firstDim,
                   size_t outerDim)
{
    // The ordered map gives both the grouping and the ascending order. Indices {3, 1, 3} with two
    // values per row and input -11, -4, 3, 10, -6, 1 give row 1 as {3, 10} and row 3 as {-17, -3}.
    std::map<int32_t, std::vector<float>> rows;
    for (size_t i = 0; i < indices.size(); ++i) {
        if (indices[i] < 0 || static_cast<size_t>(indices[i]) >= firstDim) {
            continue;
        }
        // The entry is created even when outerDim is 0, so an index with empty rows still appears
        // in the result. Resizing a row already present changes nothing.
        auto &row = rows[indices[i]];
        row.resize(outerDim, 0.0f);
        for (size_t k = 0; k < outerDim; ++k) {
            row[k] += values[i * outerDim + k];
        }
    }
    Coalesced c;
    for (const auto &[index, row] : rows) {
        c.indices.push_back(index);
        c.values.insert(c.values.end(), row.begin(), row.end());
    }
    return c;
}

// Small integers keep every sum exact whatever order the rows are added in.
std::vector<float> RowValues(size_t rows, size_t outerDim)
{
    std::vector<float> v(rows * outerDim);
    for (size_t i = 0; i < v.size(); ++i) {
        // Values run from -11 to 11. The cast to int must come before the subtraction, since
        // size_t would wrap below zero: i = 1 gives 7 - 11 = -4.
        v[i] = static_cast<float>(static_cast<int>(i * 7 % 23) - 11);
    }
    return v;
}

struct ReduceCase {
    const char *name;
    std::vector<int32_t> indices;
    size_t firstDim;
    size_t outerDim;
};

std::vector<ReduceCase> ReduceCases()
{
    // Seventeen indices in descending order, each twice in a row. Seventeen is the smallest count
    // for which the split test below expects a stride of 2.
    std::vector<int32_t> seventeen;
    for (int32_t i = 16; i >= 0; --i) {
        seventeen.push_back(i);
        seventeen.push_back(i);
    }
    // 37 and 61 share no factor, so the 500 rows reach all 61 indices in scattered order: 0, 37,
    // 13, 50 and so on, with 8 or 9 rows to each.
    std::vector<int32_t> many;
    for (int32_t i = 0; i < 500; ++i) {
        many.push_back((i * 37) % 61);
    }
    // An index equal to firstDim is already out of range: with firstDim 4, {-1, 2, 4, 2, 5, -7}
    // keeps only the two rows of index 2. For max_index the cast to size_t comes before the + 1,
    // which would overflow in int32_t.
    return {
        {"repeat_of_three", {3, 1, 3}, 4, 2},
        {"single_row", {0}, 1, 5},
        {"negative_and_too_large_dropped", {-1, 2, 4, 2, 5, -7}, 4, 3},
        {"all_dropped", {-1, 4, 9}, 4, 2},
        {"no_rows", {}, 4, 2},
        {"seventeen_distinct_twice", seventeen, 17, 3},
        {"five_distinct", {4, 0, 2, 1, 3}, 5, 1},
        {"many_rows_many_units", many, 61, 4},
        {"max_index", {std::numeric_limits<int32_t>::max(), 0}, static_cast<size_t>(std::numeric_limits<int32_t>::max()) + 1, 1},
        {"zero_outer_dim", {2, 2, 1}, 4, 0},
    };
}

// Each case runs through both the one-pass and the two-pass reduction below.
class ReduceTest : public ::testing::TestWithParam<ReduceCase> {};

TEST_P(ReduceTest, OnePassMatchesCoalesce)
{
    const ReduceCase &c = GetParam();
    std::vector<int32_t> indices = c.indices;
    std::vector<float> values = RowValues(indices.size(), c.outerDim);
    const Coalesced want = Coalesce(indices, values, c.firstDim, c.outerDim);

    // Result buffers of the input's row count, marked to see what is written.
    std::vector<float> outValues(indices.size() * c.outerDim + 1, -999.0f);
    std::vector<int32_t> outIndices(indices.size() + 1, -999);
    SparseGradient in{values.data(), indices.data(), indices.size()};
    // indices_size goes in as the room in the buffers, counted in rows, and comes back as the
    // number of reduced rows.
    SparseGradient out{outValues.data(), outIndices.data(), indices.size()};
    ASSERT_EQ(aicpu::ReduceSparseGradient(in, &out, c.firstDim, c.outerDim), aicpu::kSparseGradientSuccess);

    ASSERT_EQ(out.indices_size, want.indices.size());
    EXPECT_EQ(std::vector<int32_t>(outIndices.begin(), outIndices.begin() + want.indices.size()), want.indices);
    EXPECT_EQ(std::vector<float>(outValues.begin(), outValues.begin() + want.values.size()), want.values);
    // Nothing written past the reduced rows.
    for (size_t i = want.values.size(); i < outValues.size(); ++i) {
        EXPECT_EQ(outValues[i], -999.0f) << i;
    }
    for (size_t i = want.indices.size(); i < outIndices.size(); ++i) {
        EXPECT_EQ(outIndices[i], -999) << i;
    }
}

TEST_P(ReduceTest, TwoPassMatchesCoalesce)
{
    const ReduceCase &c = GetParam();
    std::vector<int32_t> indices = c.indices;
    std::vector<float> values = RowValues(indices.size(), c.outerDim);
    const Coalesced want = Coalesce(indices, values, c.firstDim, c.outerDim);

    std::vector<float> tmpValues(indices.size() * c.outerDim);
    std::vector<int32_t> tmpIndices(indices.size());
    std::vector<float> outValues(indices.size() * c.outerDim);
    std::vector<int32_t> outIndices(indices.size());
    SparseGradient in{values.data(), indices.data(), indices.size()};
    SparseGradient tmp{tmpValues.data(), tmpIndices.data(), indices.size()};
    // The incoming size is a marker that no case can produce as a result, so an untouched record
    // can be told from one set to zero.
    SparseGradient out{outValues.data(), outIndices.data(), 12345};
    ASSERT_EQ(aicpu::TwoPassReduceSparseGradient(in, &tmp, &out, c.firstDim, c.outerDim),
              aicpu::kSparseGradientSuccess);
    // Only an input without rows returns early. When rows exist but all are dropped, the size must
    // be written as 0.
    if (indices.empty()) {
        EXPECT_EQ(out.indices_size, 12345u);  // left untouched
        return;
    }
    ASSERT_EQ(out.indices_size, want.indices.size());
    EXPECT_EQ(std::vector<int32_t>(outIndices.begin(), outIndices.begin() + want.indices.size()), want.indices);
    EXPECT_EQ(std::vector<float>(outValues.begin(), outValues.begin() + want.values.size()), want.values);
    // The scratch record holds the reduced rows too.
    EXPECT_EQ(tmp.indices_size, want.indices.size());
    EXPECT_EQ(std::vector<int32_t>(tmpIndices.begin(), tmpIndices.begin() + want.indices.size()), want.indices);
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ReduceTest, ::testing::ValuesIn(ReduceCases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ReduceSplitTest, UnitsAndStride)
{
    struct Row {
        size_t count, stride, units;
    };
    // The expected stride is count / 16 rounded up, and units is count / stride rounded up, so
    // there are never more than 16 units. For 33 the stride is 3 and the units 11; for 1000 they
    // are 63 and 16.
    for (const Row &r : std::vector<Row>{{0, 0, 0}, {1, 1, 1}, {5, 1, 5}, {15, 1, 15}, {16, 1, 16},
                                         {17, 2, 9}, {32, 2, 16}, {33, 3, 11}, {1000, 63, 16}}) {
        const aicpu::ReduceSplit s = aicpu::SplitReduceWork(r.count);
        EXPECT_EQ(s.stride, r.stride) << r.count;
        EXPECT_EQ(s.units, r.units) << r.count;
    }
}

TEST(ReduceMultiTest, ConcatenatesSlicesAndReduces)
{
    std::vector<float> aValues{1, 2, 3, 4};
    std::vector<int32_t> aIndices{5, 1};
    std::vector<float> bValues{10, 20};
    std::vector<int32_t> bIndices{5};
    // The shared pointer owns only the record. The vectors behind it must outlive the call.
    auto a = std::make_shared<SparseGradient>(SparseGradient{aValues.data(), aIndices.data(), 2});
    auto b = std::make_shared<SparseGradient>(SparseGradient{bValues.data(), bIndices.data(), 1});
    // Scratch and result need room for the rows of all slices together, here 2 + 1 rows of two
    // values.
    std::vector<float> tmpValues(6), outValues(6);
    std::vector<int32_t> tmpIndices(3), outIndices(3);
    SparseGradient tmp{tmpValues.data(), tmpIndices.data(), 3};
    SparseGradient out{outValues.data(), outIndices.data(), 3};
    ASSERT_EQ(aicpu::ReduceMultiSparseGradient({a, b}, &tmp, &out, 8, 2), aicpu::kSparseGradientSuccess);
    // The scratch record keeps the joined, unreduced count of 3. Index 5 occurs in both slices, so
    // the result has two rows: {3, 4} for 1 and {1 + 10, 2 + 20} for 5.
    EXPECT_EQ(tmp.indices_size, 3u);
    ASSERT_EQ(out.indices_size, 2u);
    EXPECT_EQ(std::vector<int32_t>(outIndices.begin(), outIndices.begin() + 2), (std::vector<int32_t>{1, 5}));
    EXPECT_EQ(std::vector<float>(outValues.begin(), outValues.begin() + 4), (std::vector<float>{3, 4, 11, 22}));
}

// An empty list succeeds before any buffer is needed, so null pointers are accepted and both sizes
// keep their starting values.
TEST(ReduceMultiTest, EmptyListTouchesNothing)
{
    SparseGradient tmp{nullptr, nullptr, 7};
    SparseGradient out{nullptr, nullptr, 9};
    EXPECT_EQ(aicpu::ReduceMultiSparseGradient({}, &tmp, &out, 8, 2), aicpu::kSparseGradientSuccess);
    EXPECT_EQ(tmp.indices_size, 7u);
    EXPECT_EQ(out.indices_size, 9u);
}

// A copy that cannot be made is reported to the caller, not only logged.
TEST(ReduceFailureTest, ScratchTooSmallIsReported)
{
    tolvane_testing::LogCapture log;
    std::vector<float> aValues{1, 2, 3, 4, 5, 6};
    std::vector<int32_t> aIndices{0, 1, 2};
    auto a = std::make_shared<SparseGradient>(SparseGradient{aValues.data(), aIndices.data(), 3});
    std::vector<float> tmpValues(4), outValues(6);
    std::vector<int32_t> tmpIndices(2), outIndices(3);
    SparseGradient tmp{tmpValues.data(), tmpIndices.data(), 2};  // room for 2 of the 3 rows
    SparseGradient out{outValues.data(), outIndices.data(), 3};
    EXPECT_EQ(aicpu::ReduceMultiSparseGradient({a}, &tmp, &out, 8, 2), aicpu::kSparseGradientCopyFailed);
    EXPECT_TRUE(log.Has("Failed to copy data!", 3)) << log.Dump();
}

TEST(ReduceFailureTest, WorkerCopyBeyondCapacityIsReported)
{
    tolvane_testing::LogCapture log;
    std::vector<float> src{1, 2, 3, 4};
    // Each pair is a row index and the offset of that row's first value in src, counted in floats:
    // row 1 starts at 2 because outer_dim is 2.
    std::vector<std::pair<int32_t, size_t>> sorted{{0, 0}, {1, 2}};
    // Positions in sorted where a new index begins. Both indices are distinct, so each entry
    // starts its own group.
    std::vector<size_t> positions{0, 1};
    std::vector<float> outValues(4, -1.0f);
    std::vector<int32_t> outIndices(2, -1);
    SparseGradient out{outValues.data(), outIndices.data(), 2};
    aicpu::ReduceWorkerParams p;
    p.slice_start = 0;
    p.slice_end = 2;
    p.max_length = 3;  // the second row does not fit
    p.outer_dim = 2;
    p.sorted_indices = &sorted;
    p.slice_positions = &positions;
    p.src = src.data();
    p.unique_grad = &out;
    // Row 0 fills values 0 and 1 and fits. Row 1 would end at value 4, past the limit of 3, so the
    // worker reports failure but keeps the row it has already copied.
    EXPECT_FALSE(aicpu::WorkerForReduceSparseGradient(p));
    EXPECT_TRUE(log.Has("Failed to copy data!", 3)) << log.Dump();
    EXPECT_EQ(outValues[0], 1.0f);
    EXPECT_EQ(outValues[1], 2.0f);
    EXPECT_EQ(outValues[3], -1.0f);  // nothing past the capacity
}

TEST(MultiThreadComputeTest, CoversTotalInRangesOfTheUnitSize)
{
    struct Row {
        size_t total, unit;
    };
    for (const Row &r : std::vector<Row>{{1, 1}, {16, 1}, {17, 2}, {40, 3}, {1000, 63}}) {
        EXPECT_EQ(aicpu::MultiThreadUnitSize(r.total), r.unit);
        // Ranges may run on several threads at once, so the lock guards the counters, the largest
        // range and the stored pointer. They are read without it afterwards, which relies on
        // MultiThreadCompute returning only when every range is done.
        std::mutex mu;
        std::vector<int> seen(r.total, 0);
        size_t maxRange = 0;
        aicpu::MultiThreadComputeParams params;
        aicpu::MultiThreadComputeParams *gotParams = nullptr;
        aicpu::MultiThreadCompute(
            [&](aicpu::MultiThreadComputeParams *p, size_t begin, size_t end) {
                std::lock_guard<std::mutex> lock(mu);
                gotParams = p;
                maxRange = std::max(maxRange, end - begin);
                for (size_t i = begin; i < end; ++i) {
                    ++seen[i];
                }
            },
            &params, r.total);
        // The params pointer must reach the callback unchanged.
        EXPECT_EQ(gotParams, &params);
        // The unit size is an upper limit, as a total need not divide evenly: 40 in units of 3
        // leaves 1 over.
        EXPECT_LE(maxRange, r.unit) << r.total;
        // The set of visit counts must be exactly {1}: a skipped index would add a 0 and an
        // overlap a 2.
        EXPECT_EQ(std::set<int>(seen.begin(), seen.end()), std::set<int>{1}) << r.total;
    }
}

// With a total of zero the callback must not run, so null params are never handed on.
TEST(MultiThreadComputeTest, ZeroTotalRunsNothing)
{
    bool ran = false;
    aicpu::MultiThreadCompute([&](aicpu::MultiThreadComputeParams *, size_t, size_t) { ran = true; }, nullptr, 0);
    EXPECT_FALSE(ran);
}

TEST(SignTest, Values)
{
    struct Row {
        float x;
        int sign;
    };
    // NaN is neither above nor below zero and so counts as 0, as does negative zero. The smallest
    // subnormal must still give 1, which a flush to zero would break.
    for (const Row &r : std::vector<Row>{{1.5f, 1},
                                         {-2.0f, -1},
                                         {0.0f, 0},
                                         {-0.0f, 0},
                                         {std::numeric_limits<float>::quiet_NaN(), 0},
                                         {std::numeric_limits<float>::denorm_min(), 1},
                                         {-std::numeric_limits<float>::infinity(), -1}}) {
        EXPECT_EQ(aicpu::Sign(r.x), r.sign) << r.x;
    }
}

} // namespace
