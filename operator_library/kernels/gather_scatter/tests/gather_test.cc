// GatherD through its exported entry.
#include <cmath>

#include "kernel_launch.h"

namespace {

using namespace gs_test;
using tolvane_testing::LogCapture;
using tolvane_testing::TensorBuffer;

#include "goldens.inc"

struct GatherRun {
    uint32_t status;
    std::vector<uint8_t> output;
    int32_t dimAfter;
};

// One launch over raw element bytes of the given width.
template <typename I>
GatherRun RunGather(int32_t dataType, size_t width, const std::vector<int64_t> &inShape,
                    const std::vector<uint8_t> &input, int32_t dim, int32_t indexType,
                    const std::vector<int64_t> &indexShape, const std::vector<I> &index,
                    std::vector<int64_t> outShape = {})
{
    if (outShape.empty()) {
        outShape = indexShape;
    }
    std::vector<uint8_t> in = input;
    in.resize(std::max<size_t>(in.size(), 1));
    TensorBuffer<int32_t> dimBuf(std::vector<int32_t>{dim});
    std::vector<I> idx = index;
    idx.resize(std::max<size_t>(idx.size(), 1));
    std::vector<uint8_t> out(std::max<int64_t>(Elements(outShape), 1) * width, 0xAB);
    const std::string node =
        Node({{dataType, inShape}, {3, {1}}, {indexType, indexShape}}, {{dataType, outShape}});
    GatherRun r;
    r.status = Launch("GatherD", node,
                      {reinterpret_cast<uint64_t>(in.data()), dimBuf.Addr(), reinterpret_cast<uint64_t>(idx.data()),
                       reinterpret_cast<uint64_t>(out.data())});
    out.resize(Elements(outShape) * width);
    r.output = out;
    r.dimAfter = dimBuf[0];
    return r;
}

std::vector<uint8_t> Pattern(size_t bytes)
{
    std::vector<uint8_t> v(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        v[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    return v;
}

TEST(GatherD, WorkedExample)
{
    const std::vector<float> x = {0, 1, 2, 10, 11, 12};
    std::vector<uint8_t> bytes(x.size() * 4);
    std::memcpy(bytes.data(), x.data(), bytes.size());
    auto r = RunGather<int32_t>(0, 4, {2, 3}, bytes, 1, 3, {2, 2}, {2, 0, -1, 1});
    ASSERT_EQ(r.status, 0u);
    std::vector<float> got(4);
    std::memcpy(got.data(), r.output.data(), 16);
    EXPECT_EQ(got, (std::vector<float>{2, 0, 12, 11}));
}

// Every element type, both index types: bytes are copied bit for bit
// (bool bytes other than 0/1, NaN payloads of half and bfloat16 included).
TEST(GatherD, EveryTypePairCopiesBits)
{
    const std::vector<std::pair<int32_t, size_t>> types = {{0, 4}, {1, 2}, {2, 1},  {3, 4},  {4, 1},  {6, 2}, {7, 2},
                                                           {8, 4}, {9, 8}, {10, 8}, {11, 8}, {12, 1}, {27, 2}};
    const std::vector<int64_t> inShape = {3, 4, 5};
    const std::vector<int64_t> idxShape = {3, 7, 5};
    std::vector<int64_t> idx64(Elements(idxShape));
    for (size_t i = 0; i < idx64.size(); ++i) {
        idx64[i] = static_cast<int64_t>((i * 7) % 8) - 4;  // in [-4, 4)
    }
    const std::vector<int32_t> idx32(idx64.begin(), idx64.end());
    const auto src = AxisPositions(idxShape, idx64, 1, inShape);
    for (const auto &[code, width] : types) {
        const auto input = Pattern(Elements(inShape) * width);
        std::vector<uint8_t> expected;
        for (int64_t s : src) {
            expected.insert(expected.end(), input.begin() + s * width, input.begin() + (s + 1) * width);
        }
        auto r32 = RunGather<int32_t>(code, width, inShape, input, 1, 3, idxShape, idx32);
        auto r64 = RunGather<int64_t>(code, width, inShape, input, 1, 9, idxShape, idx64);
        EXPECT_EQ(r32.status, 0u) << code;
        EXPECT_EQ(r64.status, 0u) << code;
        EXPECT_EQ(r32.output, expected) << "type " << code;
        EXPECT_EQ(r64.output, expected) << "type " << code;
    }
}

TEST(GatherD, MatchesTorchGather)
{
    for (const auto &g : kGatherGoldens) {
        std::vector<uint8_t> bytes(g.x.size() * 4);
        std::memcpy(bytes.data(), g.x.data(), bytes.size());
        auto r = RunGather<int64_t>(0, 4, g.shape, bytes, g.dim, 9, g.indexShape, g.index);
        ASSERT_EQ(r.status, 0u);
        std::vector<float> got(g.expected.size());
        std::memcpy(got.data(), r.output.data(), got.size() * 4);
        EXPECT_EQ(got, g.expected);
        // A negative axis is written back normalised.
        EXPECT_EQ(r.dimAfter, g.dim < 0 ? g.dim + static_cast<int32_t>(g.shape.size()) : g.dim);
    }
}

struct RefusalCase {
    const char *name;
    std::vector<int64_t> inShape, idxShape, outShape;
    int32_t dim;
    int32_t dataType, indexType;
    std::vector<int64_t> index;
    const char *message;
    bool outputTouched;  // zeroed before the refusal
};

TEST(GatherD, Refusals)
{
    const std::vector<RefusalCase> cases = {
        {"DimEqualsRank", {2, 3}, {2, 2}, {}, 2, 0, 9, {0, 0, 0, 0}, "should be in [-2, 2), but got 2", false},
        {"DimBelowMinusRank", {2, 3}, {2, 2}, {}, -3, 0, 9, {0, 0, 0, 0}, "should be in [-2, 2), but got -3", false},
        {"IndexL", {2, 3}, {2, 2}, {}, 1, 0, 9, {0, 3, 0, 0}, "must be in [-3, 3), but got 3", true},
        {"IndexBelowMinusL", {2, 3}, {2, 2}, {}, 1, 0, 9, {0, 0, -4, 0}, "must be in [-3, 3), but got -4", true},
        {"Int64IndexLow32BitsInMessage", {2, 3}, {2, 2}, {}, 1, 0, 9, {0, (1LL << 32) + 5, 0, 0},
         "but got 5", true},
        {"Int16IndexType", {2, 3}, {2, 2}, {}, 1, 0, 6, {0, 0, 0, 0}, "index tensor types: 6", false},
        {"StringDataType", {2, 3}, {2, 2}, {}, 1, 13, 9, {0, 0, 0, 0}, "data tensor types: 13", false},
        // Ranks or off-axis sizes that disagree would read outside input 0.
        {"RankMismatch", {2, 3}, {2, 2, 1}, {2, 2, 1}, 1, 0, 9, {0, 0, 0, 0}, "must agree", false},
        {"OffAxisLarger", {2, 3}, {4, 2}, {4, 2}, 1, 0, 9, {0, 0, 0, 0, 0, 0, 0, 0}, "must agree", false},
        {"IndexShapeDiffersFromOutput", {2, 3}, {2, 1}, {2, 2}, 1, 0, 9, {0, 0}, "must agree", false},
        {"SizeAfterAxisZero", {2, 3, 0}, {2, 2, 0}, {}, 1, 0, 9, {}, "dim_after_axis cannot be 0.", false},
    };
    for (const auto &c : cases) {
        LogCapture log;
        auto input = Pattern(Elements(c.inShape) * 4);
        auto r = RunGather<int64_t>(c.dataType, 4, c.inShape, input, c.dim, c.indexType, c.idxShape, c.index,
                                    c.outShape);
        EXPECT_EQ(r.status, 2u) << c.name;
        EXPECT_TRUE(log.Has(c.message, 3)) << c.name << "\n" << log.Dump();
        EXPECT_EQ(r.dimAfter, c.dim) << c.name;
        if (!c.outputTouched) {
            for (uint8_t b : r.output) {
                ASSERT_EQ(b, 0xAB) << c.name;
            }
        }
    }
}

// A bad index stops its own range only: the other positions are gathered,
// the refused one stays zero.
TEST(GatherD, BadIndexLeavesZeroAndOthersGathered)
{
    const int64_t n = 4096;
    std::vector<float> x(n);
    for (int64_t i = 0; i < n; ++i) {
        x[i] = static_cast<float>(i + 1);
    }
    std::vector<uint8_t> bytes(n * 4);
    std::memcpy(bytes.data(), x.data(), bytes.size());
    std::vector<int32_t> idx(n);
    for (int64_t i = 0; i < n; ++i) {
        idx[i] = static_cast<int32_t>(n - 1 - i);
    }
    idx[n - 1] = static_cast<int32_t>(n);  // the last position is its range's last
    LogCapture log;
    auto r = RunGather<int32_t>(0, 4, {n}, bytes, 0, 3, {n}, idx);
    EXPECT_EQ(r.status, 2u);
    std::vector<float> got(n);
    std::memcpy(got.data(), r.output.data(), bytes.size());
    EXPECT_EQ(got[n - 1], 0.0f);
    for (int64_t i = 0; i + 1 < n; ++i) {
        ASSERT_EQ(got[i], static_cast<float>(n - i)) << i;
    }
    EXPECT_EQ(log.Count("must be in [-4096, 4096), but got 4096", 3), 1u);
}

// Along the last axis the sharder takes whole rows and a row goes in blocks
// whose indexes are checked before they are gathered: a bad index in one row
// leaves every row before it gathered, the row's positions before it
// gathered (earlier blocks too), itself zero, and the positions after it
// either gathered or zero (their range stops there). Rows of one block and
// of several, negative indexes in every block or in some blocks only, and
// rows whose length is no whole number of cache lines, bad in the part past
// the last whole line (the last row too).
TEST(GatherD, BadIndexAlongTheLastAxisOfManyRows)
{
    struct Case {
        int64_t rows, cols, badRow, badCol;
        bool negativeInFirstBlockOnly;
    };
    for (const Case &c : {Case{64, 1024, 40, 500, false}, Case{6, 5000, 3, 4500, true}, Case{6, 5000, 2, 10, false},
                          Case{40, 1027, 21, 1026, false}, Case{40, 1027, 39, 1025, true}}) {
        const int64_t rows = c.rows, cols = c.cols;
        SCOPED_TRACE(::testing::Message() << rows << " x " << cols << " bad at " << c.badRow << ", " << c.badCol);
        std::vector<float> x(rows * cols);
        for (int64_t i = 0; i < rows * cols; ++i) {
            x[i] = static_cast<float>(i + 1);
        }
        std::vector<uint8_t> bytes(x.size() * 4);
        std::memcpy(bytes.data(), x.data(), bytes.size());
        std::vector<int64_t> idx(rows * cols);
        for (int64_t i = 0; i < rows * cols; ++i) {
            const bool negative = i % 3 == 0 && (!c.negativeInFirstBlockOnly || i % cols < 1000);
            idx[i] = (i * 7919) % cols - (negative ? cols : 0);
        }
        idx[c.badRow * cols + c.badCol] = cols;
        LogCapture log;
        auto r = RunGather<int64_t>(0, 4, {rows, cols}, bytes, 1, 9, {rows, cols}, idx);
        EXPECT_EQ(r.status, 2u);
        const std::string message = "must be in [-" + std::to_string(cols) + ", " + std::to_string(cols) +
                                    "), but got " + std::to_string(cols);
        EXPECT_EQ(log.Count(message, 3), 1u) << log.Dump();
        std::vector<float> got(x.size());
        std::memcpy(got.data(), r.output.data(), bytes.size());
        for (int64_t i = 0; i < rows * cols; ++i) {
            const int64_t row = i / cols;
            const int64_t j = idx[i] < 0 ? idx[i] + cols : idx[i];
            const float want = i == c.badRow * cols + c.badCol ? 0.0f : x[row * cols + j];
            if (i <= c.badRow * cols + c.badCol) {
                ASSERT_EQ(got[i], want) << i;
            } else if (got[i] != want) {
                ASSERT_EQ(got[i], 0.0f) << i;
            }
        }
    }
}

// Outputs of several MiB along the last axis, the size at which the output
// is written past the caches: 4-byte elements two at a time from an 8-byte
// boundary, so an output starting 4 bytes past one and rows of an odd
// length (rows then start on either parity), and 8-byte elements one at a
// time. Every position is gathered (negative indexes too), or, with a bad
// index, the positions before it are gathered, it is zero and the rest of
// its range is gathered or zero; bad indexes in the first and in the second
// element of a pair, and in a row's first element on an odd start.
TEST(GatherD, LargeOutputsAlongTheLastAxis)
{
    struct Case {
        size_t width;
        int32_t dataType;
        int64_t rows, cols;
        size_t outShift;  // bytes the output starts past a 16-byte boundary
        int64_t bad;      // position of a bad index, or -1
    };
    const Case cases[] = {
        {4, 0, 700, 1024, 0, -1},  {4, 0, 700, 1024, 4, -1},   {4, 0, 513, 1031, 0, -1},
        {4, 0, 513, 1031, 4, -1},  {4, 0, 700, 1024, 0, 300001}, {4, 0, 700, 1024, 0, 300000},
        {4, 0, 513, 1031, 4, 1031 * 200}, {4, 3, 513, 1031, 0, 1031 * 201 + 1030}, {8, 11, 300, 1024, 0, -1},
        {8, 9, 300, 1031, 8, 1031 * 100 + 17},
    };
    for (const Case &c : cases) {
        const int64_t n = c.rows * c.cols;
        SCOPED_TRACE(::testing::Message() << c.rows << " x " << c.cols << " of " << c.width << " bytes, output at +"
                                          << c.outShift << ", bad at " << c.bad);
        std::vector<uint8_t> input = Pattern(static_cast<size_t>(n) * c.width);
        std::vector<int64_t> idx(n);
        for (int64_t i = 0; i < n; ++i) {
            idx[i] = (i * 7919) % c.cols - (i % 5 == 0 ? c.cols : 0);
        }
        if (c.bad >= 0) {
            idx[c.bad] = c.bad % 2 == 0 ? c.cols : -c.cols - 1;
        }
        std::vector<uint8_t> outBuf(static_cast<size_t>(n) * c.width + 32, 0xAB);
        const uintptr_t at = reinterpret_cast<uintptr_t>(outBuf.data());
        uint8_t *out = outBuf.data() + ((16 - at % 16) % 16) + c.outShift;
        TensorBuffer<int32_t> dimBuf(std::vector<int32_t>{1});
        LogCapture log;
        const std::string node = Node({{c.dataType, {c.rows, c.cols}}, {3, {1}}, {9, {c.rows, c.cols}}},
                                      {{c.dataType, {c.rows, c.cols}}});
        const uint32_t status = Launch("GatherD", node,
                                       {reinterpret_cast<uint64_t>(input.data()), dimBuf.Addr(),
                                        reinterpret_cast<uint64_t>(idx.data()), reinterpret_cast<uint64_t>(out)});
        EXPECT_EQ(status, c.bad >= 0 ? 2u : 0u) << log.Dump();
        if (c.bad >= 0) {
            const int64_t v = idx[c.bad];
            const std::string message = "must be in [-" + std::to_string(c.cols) + ", " + std::to_string(c.cols) +
                                        "), but got " + std::to_string(v);
            EXPECT_EQ(log.Count(message, 3), 1u) << log.Dump();
        }
        const std::vector<uint8_t> zero(c.width, 0);
        for (int64_t i = 0; i < n; ++i) {
            const uint8_t *got = out + static_cast<size_t>(i) * c.width;
            if (i == c.bad) {
                ASSERT_EQ(std::memcmp(got, zero.data(), c.width), 0) << i;
                continue;
            }
            const int64_t row = i / c.cols;
            const int64_t j = idx[i] < 0 ? idx[i] + c.cols : idx[i];
            const uint8_t *want = input.data() + static_cast<size_t>(row * c.cols + j) * c.width;
            if (std::memcmp(got, want, c.width) != 0) {
                ASSERT_TRUE(c.bad >= 0 && i > c.bad) << i;
                ASSERT_EQ(std::memcmp(got, zero.data(), c.width), 0) << i;
            }
        }
        // Nothing is written around the output.
        for (const uint8_t *b = outBuf.data(); b < out; ++b) {
            ASSERT_EQ(*b, 0xAB);
        }
        for (const uint8_t *b = out + static_cast<size_t>(n) * c.width; b < outBuf.data() + outBuf.size(); ++b) {
            ASSERT_EQ(*b, 0xAB);
        }
    }
}

TEST(GatherD, EmptyShapes)
{
    struct Case {
        const char *name;
        std::vector<int64_t> inShape, idxShape;
        int32_t dim;
        uint32_t status;
    } cases[] = {
        {"ZeroBeforeAxis", {0, 3}, {0, 2}, 1, 0},
        {"ZeroAtAxisOutput", {2, 3}, {2, 0}, 1, 0},
        {"ZeroAlongInputAxisRefusesIndices", {2, 0}, {2, 2}, 1, 2},
    };
    for (const auto &c : cases) {
        LogCapture log;
        auto r = RunGather<int32_t>(0, 4, c.inShape, Pattern(Elements(c.inShape) * 4), c.dim, 3, c.idxShape,
                                    std::vector<int32_t>(Elements(c.idxShape), 0));
        EXPECT_EQ(r.status, c.status) << c.name << log.Dump();
    }
}

TEST(GatherD, TooFewIoAddressesRefused)
{
    LogCapture log;
    const std::string node = Node({{0, {2}}, {3, {1}}, {9, {2}}}, {{0, {2}}});
    EXPECT_EQ(Launch("GatherD", node, {0, 0}), 1u);
    EXPECT_TRUE(log.Has("needs 3 inputs, 1 output and 4 io addresses"));
}

} // namespace
