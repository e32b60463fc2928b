// Scatter through its exported entry.
#include "kernel_launch.h"

namespace {

using namespace gs_test;
using tolvane_testing::LogCapture;

#include "goldens.inc"

template <typename T, typename I>
uint32_t RunScatter(int32_t dataType, int32_t indexType, const std::vector<int64_t> &shape, std::vector<T> data,
                    int32_t dim, const std::vector<int64_t> &updatesShape, std::vector<I> &index,
                    std::vector<T> updates, std::vector<T> &out, std::vector<int64_t> indexShape = {},
                    std::vector<int64_t> outShape = {})
{
    if (indexShape.empty()) {
        indexShape = updatesShape;
    }
    if (outShape.empty()) {
        outShape = shape;
    }
    data.resize(std::max<size_t>(data.size(), 1));
    index.resize(std::max<size_t>(index.size(), 1));
    updates.resize(std::max<size_t>(updates.size(), 1));
    out.assign(std::max<int64_t>(Elements(outShape), 1), T(99));
    int32_t dimValue = dim;
    const std::string node = Node({{dataType, shape}, {3, {1}}, {indexType, indexShape}, {dataType, updatesShape}},
                                  {{dataType, outShape}});
    const uint32_t status =
        Launch("Scatter", node,
               {reinterpret_cast<uint64_t>(data.data()), reinterpret_cast<uint64_t>(&dimValue),
                reinterpret_cast<uint64_t>(index.data()), reinterpret_cast<uint64_t>(updates.data()),
                reinterpret_cast<uint64_t>(out.data())});
    EXPECT_EQ(dimValue, dim) << "the dim tensor is not written";
    out.resize(Elements(outShape));
    index.resize(Elements(indexShape));
    return status;
}

TEST(Scatter, WorkedExampleRewritesNegativeIndices)
{
    std::vector<int32_t> idx = {2, 0, 1, -1};
    std::vector<float> out;
    ASSERT_EQ((RunScatter<float, int32_t>(0, 3, {2, 3}, std::vector<float>(6, 0), 1, {2, 2}, idx, {1, 2, 3, 4}, out)),
              0u);
    EXPECT_EQ(out, (std::vector<float>{2, 0, 1, 0, 3, 4}));
    EXPECT_EQ(idx, (std::vector<int32_t>{2, 0, 1, 2}));
}

TEST(Scatter, DuplicatesLastWriteWins)
{
    std::vector<int64_t> idx = {1, 1};
    std::vector<float> out;
    ASSERT_EQ((RunScatter<float, int64_t>(0, 9, {3}, {10, 20, 30}, 0, {2}, idx, {5, 6}, out)), 0u);
    EXPECT_EQ(out, (std::vector<float>{10, 6, 30}));
}

// numpy.put_along_axis, applied position by position in row-major order of
// the updates (the last write wins), over the region the updates cover.
TEST(Scatter, MatchesNumpyPutAlongAxis)
{
    for (const auto &g : kScatterGoldens) {
        std::vector<int64_t> idx = g.index;
        std::vector<float> out;
        ASSERT_EQ((RunScatter<float, int64_t>(0, 9, g.shape, g.x, g.dim, g.updatesShape, idx, g.updates, out)), 0u);
        EXPECT_EQ(out, g.expected);
        std::vector<int32_t> idx32(g.index.begin(), g.index.end());
        std::vector<float> out32;
        ASSERT_EQ((RunScatter<float, int32_t>(0, 3, g.shape, g.x, g.dim, g.updatesShape, idx32, g.updates, out32)), 0u);
        EXPECT_EQ(out32, g.expected);
    }
}

// Every element type copies bytes as they are (bool bytes and NaN payloads
// included); a plain loop gives the expectation.
TEST(Scatter, EveryTypeCopiesBits)
{
    const std::vector<int64_t> shape = {3, 4};
    const std::vector<int64_t> ushape = {2, 5};
    std::vector<int64_t> idx0(10);
    for (size_t i = 0; i < idx0.size(); ++i) {
        idx0[i] = static_cast<int64_t>(i % 7) - 3;
    }
    auto targets = AxisPositions(ushape, idx0, 1, shape);
    auto check = [&](auto sample, int32_t code) {
        using T = decltype(sample);
        std::vector<T> data(12);
        std::vector<T> upd(10);
        for (size_t i = 0; i < data.size(); ++i) {
            std::memset(&data[i], static_cast<int>(0x10 + i), sizeof(T));
        }
        for (size_t i = 0; i < upd.size(); ++i) {
            std::memset(&upd[i], static_cast<int>(0xF0 - i), sizeof(T));
        }
        std::vector<T> expected = data;
        for (size_t u = 0; u < upd.size(); ++u) {
            expected[targets[u]] = upd[u];
        }
        std::vector<int64_t> idx = idx0;
        std::vector<T> out;
        EXPECT_EQ((RunScatter<T, int64_t>(code, 9, shape, data, 1, ushape, idx, upd, out)), 0u) << code;
        EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(T)), 0) << code;
    };
    check(uint32_t{}, 0);
    check(uint16_t{}, 1);
    check(uint8_t{}, 2);
    check(uint32_t{}, 3);
    check(uint8_t{}, 4);
    check(uint16_t{}, 6);
    check(uint16_t{}, 7);
    check(uint32_t{}, 8);
    check(uint64_t{}, 9);
    check(uint64_t{}, 10);
    check(uint64_t{}, 11);
    check(uint8_t{}, 12);
}

TEST(Scatter, NegativeDimCountsFromTheLastAxis)
{
    std::vector<int32_t> idx = {0, 2};
    std::vector<float> out;
    ASSERT_EQ((RunScatter<float, int32_t>(0, 3, {2, 3}, std::vector<float>(6, 0), -1, {2, 1}, idx, {7, 8}, out)), 0u);
    EXPECT_EQ(out, (std::vector<float>{7, 0, 0, 0, 0, 8}));
}

TEST(Scatter, EmptyUpdatesCopyTheData)
{
    std::vector<int32_t> idx;
    std::vector<float> out;
    ASSERT_EQ((RunScatter<float, int32_t>(0, 3, {2, 2}, {1, 2, 3, 4}, 0, {0, 2}, idx, {}, out)), 0u);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4}));
}

TEST(Scatter, Refusals)
{
    struct Case {
        const char *name;
        std::vector<int64_t> shape, ushape, ishape, oshape;
        int32_t dim, dataType, indexType;
        std::vector<int32_t> index;
        const char *message;
        std::vector<int32_t> indexAfter;  // empty: unchanged
    } cases[] = {
        {"IndexL", {3}, {2}, {}, {}, 0, 0, 3, {0, 3}, "must be in [-3, 3), but got 3", {}},
        {"NegativeBeforeRefusedRewritten", {3}, {3}, {}, {}, 0, 0, 3, {-1, -4, -2}, "must be in [-3, 3), but got -4",
         {2, -4, -2}},
        {"ZeroAxisExtent", {0}, {1}, {}, {}, 0, 0, 3, {0}, "must be in [0, 0), but got 0", {}},
        {"DimEqualsRank", {3}, {2}, {}, {}, 1, 0, 3, {0, 0}, "should be in [-1, 1), but got 1", {}},
        {"DimBelowMinusRank", {3}, {2}, {}, {}, -2, 0, 3, {0, 0}, "should be in [-1, 1), but got -2", {}},
        {"Int16Index", {3}, {2}, {}, {}, 0, 0, 6, {0, 0}, "index tensor types: 6", {}},
        {"BFloat16Data", {3}, {2}, {}, {}, 0, 27, 3, {0, 0}, "data tensor types: 27", {}},
        {"ScalarUpdates", {3}, {}, {}, {}, 0, 0, 3, {0}, "at least one dimension", {}},
        // Shapes that would index outside a tensor.
        {"UpdatesWiderOffAxis", {2, 2}, {2, 3}, {}, {}, 0, 0, 3, {0, 0, 0, 0, 0, 0}, "disagree", {}},
        {"IndexShapeDiffers", {2, 2}, {2, 2}, {2, 1}, {}, 0, 0, 3, {0, 0}, "disagree", {}},
        {"RankMismatch", {2, 2}, {2}, {}, {}, 0, 0, 3, {0, 0}, "disagree", {}},
        {"DataSmallerThanOutput", {2, 2}, {1, 1}, {}, {3, 2}, 0, 0, 3, {0}, "disagree", {}},
    };
    for (const auto &c : cases) {
        LogCapture log;
        std::vector<int32_t> idx = c.index;
        std::vector<float> out;
        const uint32_t status =
            RunScatter<float, int32_t>(c.dataType, c.indexType, c.shape, std::vector<float>(Elements(c.shape), 1),
                                       c.dim, c.ushape, idx, std::vector<float>(c.index.size(), 5), out, c.ishape,
                                       c.oshape);
        EXPECT_EQ(status, 2u) << c.name;
        EXPECT_TRUE(log.Has(c.message, 3)) << c.name << "\n" << log.Dump();
        for (float v : out) {
            ASSERT_EQ(v, 99.0f) << c.name << ": output written";
        }
        idx.resize(c.index.size());
        EXPECT_EQ(idx, c.indexAfter.empty() ? c.index : c.indexAfter) << c.name;
    }
}

} // namespace

namespace {

// An int64 index out of range is reported with its low 32 bits; nothing is
// written and the index tensor keeps its values.
TEST(Scatter, Int64IndexOutOfRangeReportsLow32Bits)
{
    LogCapture log;
    std::vector<int64_t> idx = {-1, (int64_t{1} << 32) + 7};
    std::vector<float> out;
    EXPECT_EQ((RunScatter<float, int64_t>(0, 9, {3}, {1, 2, 3}, 0, {2}, idx, {5, 6}, out)), 2u);
    EXPECT_TRUE(log.Has("must be in [-3, 3), but got 7", 3)) << log.Dump();
    EXPECT_EQ(out, std::vector<float>(3, 99.0f));
    EXPECT_EQ(idx, (std::vector<int64_t>{2, (int64_t{1} << 32) + 7}));
}

} // namespace
