// TopKV2 through its exported entry: the worked examples of the sorted and
// unsorted modes, k at its limits, and randomised rows of every supported
// type against a stable descending argsort.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <cstring>
#include <functional>
#include <random>

#include "kernel_loader.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/log_capture.h"
#include "tolvane_testing/wire.h"

namespace {

using array_shape_test::Entry;
using tolvane_testing::LaunchBlock;
using tolvane_testing::LogCapture;
using tolvane_testing::NodeDefWire;

// Runs TopKV2 once and returns the entry's status. T is only host-side storage; code alone tells
// the kernel the element type, so x must be large enough for shape in that type. A negative sorted
// leaves the attribute out.
template <typename T>
uint32_t RunTopK(int32_t code, const std::vector<int64_t> &shape, const std::vector<T> &x, int32_t k, int sorted,
                 std::vector<T> &values, std::vector<int32_t> &indices, size_t outCount)
{
    values.assign(std::max<size_t>(outCount, 1), T{});
    // Filling with -1, which is no row position, lets a test tell an untouched output from a
    // written one.
    indices.assign(std::max<size_t>(outCount, 1), -1);
    NodeDefWire w;
    w.Op("TopKV2").Input(code, shape).Input(3, {}).Output(code, {}).Output(3, {});
    if (sorted >= 0) {
        w.AttrBool("sorted", sorted != 0);
    }
    // An empty x gets one element so that the input address still points at real storage.
    std::vector<T> input = x.empty() ? std::vector<T>(1) : x;
    LaunchBlock block;
    block.AddIoAddr(input.data()).AddIoAddr(&k).AddIoAddr(values.data()).AddIoAddr(indices.data()).NodeDef(w.str());
    return Entry("TopKV2")(block.Build());
}

struct ExampleCase {
    const char *name;
    std::vector<int64_t> shape;
    std::vector<float> x;
    int32_t k;
    int sorted;  // -1: attribute missing
    std::vector<float> values;
    std::vector<int32_t> indices;
};

// With k 2 on {1, 2, 3, 4, 5} the selector takes indices 0, 1, 2 and drops 0, then 3 replaces 1
// and 4 replaces 2. The kept pair lies worst first, so unsorted mode gives {4, 5} and sorted mode
// {5, 4}. The unsorted expectations pin the exact heap layout, so changing how the selector stores
// indices changes them.
TEST(TopKV2, WorkedExamples)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<ExampleCase> cases = {
        {"sorted", {5}, {1, 2, 3, 4, 5}, 2, 1, {5, 4}, {4, 3}},
        {"unsorted keeps heap order", {5}, {1, 2, 3, 4, 5}, 2, 0, {4, 5}, {3, 4}},
        {"ties by lower index", {4}, {3, 1, 3, 2}, 2, 1, {3, 3}, {0, 2}},
        {"ties unsorted", {4}, {3, 1, 3, 2}, 2, 0, {3, 3}, {2, 0}},
        {"k equals row: always sorted", {4}, {2, 5, 5, 1}, 4, 0, {5, 5, 2, 1}, {1, 2, 0, 3}},
        {"k 1 per row", {2, 3}, {1, 9, 2, 7, 3, 7}, 1, 1, {9, 7}, {1, 0}},
        {"sorted missing means unsorted", {5}, {1, 2, 3, 4, 5}, 2, -1, {4, 5}, {3, 4}},
        {"equal values keep the first", {5}, {7, 7, 7, 7, 7}, 3, 1, {7, 7, 7}, {0, 1, 2}},
        {"descending row", {5}, {5, 4, 3, 2, 1}, 3, 1, {5, 4, 3}, {0, 1, 2}},
        // NaN ranks above every number, NaNs by index (as numpy's sort and
        // PyTorch's topk order them).
        {"NaN first", {5}, {1, nan, 3, nan, 2}, 3, 1, {nan, nan, 3}, {1, 3, 2}},
        {"NaN full sort", {3}, {nan, 5, -0.0f}, 3, 0, {nan, 5, -0.0f}, {0, 1, 2}},
        {"signed zeros tie", {3}, {0.0f, -0.0f, -1}, 2, 1, {0.0f, -0.0f}, {0, 1}},
    };
    for (const ExampleCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> values;
        std::vector<int32_t> indices;
        ASSERT_EQ(RunTopK<float>(0, c.shape, c.x, c.k, c.sorted, values, indices, c.indices.size()), 0u);
        EXPECT_EQ(indices, c.indices);
        for (size_t i = 0; i < c.values.size(); ++i) {
            // NaN compares unequal to itself, so EXPECT_EQ could not confirm it.
            if (std::isnan(c.values[i])) {
                EXPECT_TRUE(std::isnan(values[i]));
            } else {
                // 0.0f and -0.0f compare equal here; the index check above is what tells them
                // apart.
                EXPECT_EQ(values[i], c.values[i]);
            }
        }
    }
}

// Bad shapes and k values are refused while parameters are parsed, but an element type only in
// DoCompute, so the two type cases need a valid shape and k to get that far.
TEST(TopKV2, LimitsAndRefusals)
{
    struct LimitCase {
        const char *name;
        std::vector<int64_t> shape;
        int32_t k;
        int32_t code;
        uint32_t status;
        const char *message;  // nullptr: none required
    };
    const std::vector<LimitCase> cases = {
        {"k 0 writes nothing", {2, 3}, 0, 0, 0, "k got 0"},
        {"k 0 on empty rows", {4, 0}, 0, 0, 0, nullptr},
        {"no rows", {0, 5}, 2, 0, 0, nullptr},
        {"k beyond the row", {2, 3}, 4, 0, 2, "input must have at least 4(k) columns, but got 3"},
        {"negative k", {2, 3}, -1, 0, 2, "k must be greater than 0, but got -1"},
        {"rank 0", {}, 1, 0, 2, "input must be >= 1-D"},
        {"int64 refused", {2, 3}, 1, 9, 2, "TopKV2 op don't support input tensor types"},
        {"float64 refused", {2, 3}, 1, 11, 2, "TopKV2 op don't support input tensor types"},
    };
    for (const LimitCase &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        std::vector<double> x(6, 1.0);  // wide enough for every element type
        std::vector<double> values;
        std::vector<int32_t> indices;
        ASSERT_EQ(RunTopK<double>(c.code, c.shape, x, c.k, 1, values, indices, 8), c.status);
        EXPECT_EQ(indices[0], -1) << "nothing is written";
        if (c.message != nullptr) {
            EXPECT_TRUE(log.Has(c.message)) << log.Dump();
        }
    }
    // Too few io addresses.
    std::vector<float> x = {1, 2};
    int32_t k = 1;
    LaunchBlock block;
    // Two addresses where the kernel demands four.
    block.AddIoAddr(x.data()).AddIoAddr(&k).NodeDef(NodeDefWire().Op("TopKV2").Input(0, {2}).str());
    EXPECT_EQ(Entry("TopKV2")(block.Build()), 2u);
}

// The reference: a stable descending argsort of the row, NaN above numbers.
template <typename Key>
std::vector<int32_t> StableDescending(const std::vector<Key> &row)
{
    std::vector<int32_t> idx(row.size());
    std::iota(idx.begin(), idx.end(), 0);
    // Equal elements are equivalent to this comparator, so stability alone leaves them in index
    // order. The reference thus does not repeat the explicit index comparison of the kernel's own
    // order.
    std::stable_sort(idx.begin(), idx.end(), [&](int32_t a, int32_t b) {
        const bool na = std::isnan(static_cast<double>(row[a]));
        const bool nb = std::isnan(static_cast<double>(row[b]));
        // Exactly one of the two is NaN and goes first: {1, nan, 3, nan} gives 1, 3, 2, 0.
        if (na != nb) {
            return na;
        }
        return !na && row[a] > row[b];
    });
    return idx;
}

// Widens a half from its bit fields without Eigen, so the expected order does not rest on the
// conversion the kernel uses.
float HalfToFloat(uint16_t h)
{
    const uint32_t sign = (h & 0x8000u) << 16;
    const uint32_t exp = (h >> 10) & 0x1F;
    const uint32_t mant = h & 0x3FF;
    float f;
    if (exp == 0) {
        // Zero and subnormals have no implicit leading bit: 0x0001 becomes 2^-24.
        f = std::ldexp(static_cast<float>(mant), -24);
    } else if (exp == 31) {
        f = mant != 0 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    } else {
        // The leading bit is put back, and 25 is the exponent bias 15 plus 10 mantissa bits:
        // 0x3C00 has exp 15 and mant 0, giving 1024 * 2^-10 = 1.
        f = std::ldexp(static_cast<float>(mant | 0x400), static_cast<int>(exp) - 25);
    }
    return sign != 0 ? -f : f;
}

// Checks the kernel against StableDescending on generated rows. key turns an element into
// something the reference can order, which halves held as uint16_t need because their raw bits do
// not sort by value. Callers spell out T and Key since neither can be deduced from a lambda.
template <typename T, typename Key>
void RandomRows(int32_t code, std::function<T(std::mt19937 &)> gen, std::function<Key(T)> key, int64_t wide = 0)
{
    // A fixed seed per type code makes a failure repeatable.
    std::mt19937 rng(1234 + code);
    // Short rows by default; with `wide`, a few rows of about that many columns.
    for (int trial = 0; trial < (wide > 0 ? 3 : 60); ++trial) {
        const int64_t rows = wide > 0 ? 3 : 1 + trial % 7;
        // Trial 4, for example, has 5 rows of 1 + 28 % 23 = 6 columns; a wide of 5000 gives 5000,
        // 5037 and 5074 columns.
        const int64_t cols = wide > 0 ? wide + 37 * trial : 1 + (trial * 7) % 23;
        std::vector<T> x(static_cast<size_t>(rows * cols));
        for (T &v : x) {
            v = gen(rng);
        }
        // The last k takes the kernel's full sort, the smaller ones its heap. With one column cols
        // / 2 is 0 and is skipped.
        for (int32_t k : {int32_t{1}, static_cast<int32_t>(cols / 2), static_cast<int32_t>(cols)}) {
            if (k == 0) {
                continue;
            }
            for (int sorted : {0, 1}) {
                std::vector<T> values;
                std::vector<int32_t> indices;
                ASSERT_EQ(RunTopK<T>(code, {rows, cols}, x, k, sorted, values, indices,
                                     static_cast<size_t>(rows * k)),
                          0u);
                for (int64_t r = 0; r < rows; ++r) {
                    std::vector<Key> row;
                    for (int64_t c = 0; c < cols; ++c) {
                        row.push_back(key(x[static_cast<size_t>(r * cols + c)]));
                    }
                    auto ref = StableDescending(row);
                    std::vector<int32_t> got(indices.begin() + r * k, indices.begin() + (r + 1) * k);
                    std::vector<int32_t> want(ref.begin(), ref.begin() + k);
                    // When k equals cols the kernel sorts whatever the attribute says, so the
                    // order is still checked then.
                    if (!sorted && k != cols) {
                        // Unsorted mode: the same set, in heap order.
                        std::sort(got.begin(), got.end());
                        std::sort(want.begin(), want.end());
                    }
                    ASSERT_EQ(got, want) << "code " << code << " row " << r << " k " << k;
                    for (int64_t j = 0; j < k; ++j) {
                        const size_t at = static_cast<size_t>(r * k + j);
                        // Comparing bytes lets a NaN match itself and keeps the two zeros apart.
                        // The index is a valid column by now, because the assertion above matched
                        // it with the reference.
                        ASSERT_EQ(std::memcmp(&values[at], &x[static_cast<size_t>(r * cols + indices[at])],
                                              sizeof(T)),
                                  0);
                    }
                }
            }
        }
    }
}

TEST(TopKV2, RandomRowsMatchStableDescendingArgsort)
{
    RandomRows<float, float>(
        0,
        [](std::mt19937 &g) {
            // Draws 0 to 10 become -5 to 5 and 11 becomes NaN.
            int v = static_cast<int>(g() % 12);
            if (v == 11) {
                return std::numeric_limits<float>::quiet_NaN();
            }
            return static_cast<float>(v) - 5.0f;  // many ties
        },
        [](float v) { return v; });
    // About one draw in fifty is moved down by 2^30, far below the cluster of -4 to 4; halving
    // INT32_MIN leaves room for the sum.
    RandomRows<int32_t, int64_t>(
        3, [](std::mt19937 &g) { return static_cast<int32_t>(g() % 9) - 4 + (g() % 50 == 0 ? INT32_MIN / 2 : 0); },
        [](int32_t v) { return static_cast<int64_t>(v); });
    RandomRows<uint16_t, float>(
        1,
        [](std::mt19937 &g) {
            // The modulus below must match the number of entries in this pool.
            static const uint16_t pool[] = {0x3C00, 0xBC00, 0x4000, 0x0000, 0x8000, 0x7BFF, 0xFBFF, 0x0001, 0x7E00,
                                            0x3555};
            return pool[g() % 10];
        },
        [](uint16_t v) { return HalfToFloat(v); });
}

// Long rows: once k values are kept most values are passed over against the
// worst kept one, ties included.
TEST(TopKV2, RowsOfThousandsOfColumns)
{
    RandomRows<float, float>(
        0,
        [](std::mt19937 &g) {
            // One draw in about 2000 is NaN and the rest fold into 700 values from -300 to 399, so
            // in 5000 columns a value recurs about seven times and ties can fall right at the edge
            // of the kept set.
            const int v = static_cast<int>(g() % 2000);
            return v == 1999 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(v % 700) - 300.0f;
        },
        [](float v) { return v; }, 5000);
}

} // namespace
