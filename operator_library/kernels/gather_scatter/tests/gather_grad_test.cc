// GatherDGrad through its exported entry.
#include <Eigen/Core>

#include "kernel_launch.h"

namespace {

using namespace gs_test;
using tolvane_testing::LogCapture;
using tolvane_testing::NodeDefWire;

#include "goldens.inc"

template <typename T, typename I>
uint32_t RunGrad(int32_t dataType, int32_t indexType, const std::vector<int64_t> &gradShape, std::vector<T> grad,
                 std::vector<I> index, const std::vector<int64_t> &outShape, int64_t dim, std::vector<T> &out,
                 std::vector<int64_t> indexShape = {})
{
    if (indexShape.empty()) {
        indexShape = gradShape;
    }
    grad.resize(std::max<size_t>(grad.size(), 1));
    index.resize(std::max<size_t>(index.size(), 1));
    out.assign(std::max<int64_t>(Elements(outShape), 1), T(7));
    const std::string node = NodeDefWire()
                                 .Input(indexType, indexShape)
                                 .Input(dataType, gradShape)
                                 .Output(dataType, outShape)
                                 .AttrInt("dim", dim)
                                 .str();
    const uint32_t status = Launch("GatherDGrad", node,
                                   {reinterpret_cast<uint64_t>(index.data()), reinterpret_cast<uint64_t>(grad.data()),
                                    reinterpret_cast<uint64_t>(out.data())});
    out.resize(Elements(outShape));
    return status;
}

TEST(GatherDGrad, WorkedExample)
{
    std::vector<float> out;
    ASSERT_EQ((RunGrad<float, int32_t>(0, 3, {2, 3}, {1, 2, 3, 4, 5, 6}, {1, 0, 1, -1, 0, 0}, {2, 2}, 1, out)), 0u);
    EXPECT_EQ(out, (std::vector<float>{2, 4, 11, 4}));
}

TEST(GatherDGrad, MatchesTorchScatterAdd)
{
    // The goldens' gradients are multiples of 1/4, so every order of the
    // additions gives the same float sum.
    for (const auto &g : kGatherGradGoldens) {
        std::vector<float> out;
        ASSERT_EQ((RunGrad<float, int64_t>(0, 9, g.gradShape, g.grad, g.index, g.outputShape, g.dim, out)), 0u);
        EXPECT_EQ(out, g.expected);
        std::vector<double> outD;
        std::vector<double> gradD(g.grad.begin(), g.grad.end());
        std::vector<int32_t> idx32(g.index.begin(), g.index.end());
        ASSERT_EQ((RunGrad<double, int32_t>(11, 3, g.gradShape, gradD, idx32, g.outputShape, g.dim, outD)), 0u);
        EXPECT_EQ(outD, std::vector<double>(g.expected.begin(), g.expected.end()));
    }
}

// Integer sums wrap; unsigned and signed of one width give the same bits.
TEST(GatherDGrad, IntegerAdditionWraps)
{
    std::vector<int8_t> o8;
    ASSERT_EQ((RunGrad<int8_t, int32_t>(2, 3, {2}, {100, 100}, {0, 0}, {1}, 0, o8)), 0u);
    EXPECT_EQ(o8[0], -56);
    std::vector<uint8_t> u8;
    ASSERT_EQ((RunGrad<uint8_t, int32_t>(4, 3, {2}, {200, 100}, {0, 0}, {1}, 0, u8)), 0u);
    EXPECT_EQ(u8[0], 44);
    std::vector<int32_t> i32;
    ASSERT_EQ((RunGrad<int32_t, int64_t>(3, 9, {2}, {INT32_MAX, 2}, {0, 0}, {1}, 0, i32)), 0u);
    EXPECT_EQ(i32[0], INT32_MIN + 1);
    std::vector<int64_t> i64;
    ASSERT_EQ((RunGrad<int64_t, int64_t>(9, 9, {2}, {INT64_MAX, 1}, {0, 0}, {1}, 0, i64)), 0u);
    EXPECT_EQ(i64[0], INT64_MIN);
    std::vector<uint16_t> u16;
    ASSERT_EQ((RunGrad<uint16_t, int32_t>(7, 3, {2}, {65535, 3}, {0, 0}, {1}, 0, u16)), 0u);
    EXPECT_EQ(u16[0], 2);
    std::vector<int16_t> i16;
    ASSERT_EQ((RunGrad<int16_t, int32_t>(6, 3, {2}, {32767, 1}, {0, 0}, {1}, 0, i16)), 0u);
    EXPECT_EQ(i16[0], -32768);
    std::vector<uint32_t> u32;
    ASSERT_EQ((RunGrad<uint32_t, int32_t>(8, 3, {2}, {0xFFFFFFFFu, 2}, {0, 0}, {1}, 0, u32)), 0u);
    EXPECT_EQ(u32[0], 1u);
    std::vector<uint64_t> u64;
    ASSERT_EQ((RunGrad<uint64_t, int32_t>(10, 3, {2}, {~0ull, 2}, {0, 0}, {1}, 0, u64)), 0u);
    EXPECT_EQ(u64[0], 1u);
}

// bool adds as a logical or (torch.scatter_add refuses bool; this is the
// kernel's own rule).
TEST(GatherDGrad, BoolIsLogicalOr)
{
    std::vector<uint8_t> out;
    ASSERT_EQ((RunGrad<uint8_t, int32_t>(12, 3, {6}, {1, 1, 0, 0, 0, 2}, {0, 0, 1, 1, 2, 3}, {4}, 0, out)), 0u);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 0, 0, 1}));
}

TEST(GatherDGrad, HalfAdditionRoundsAndOverflows)
{
    using H = Eigen::half;
    std::vector<H> out;
    ASSERT_EQ((RunGrad<H, int32_t>(1, 3, {6}, {H(60000.f), H(60000.f), H(1.0f), H(0.0004883f), H(-2.5f), H(0.5f)},
                                  {0, 0, 1, 1, 2, 2}, {3}, 0, out)),
              0u);
    EXPECT_EQ(Eigen::numext::bit_cast<uint16_t>(out[0]), 0x7C00);
    EXPECT_EQ(static_cast<float>(out[1]), 1.0f);  // 1 + 2^-11 ties to even
    EXPECT_EQ(static_cast<float>(out[2]), -2.0f);
}

// Many threads add into the same few elements: no addition may be lost.
TEST(GatherDGrad, ConcurrentAccumulationLosesNothing)
{
    const int64_t n = 1 << 16;
    std::vector<int64_t> grad(n);
    std::vector<int32_t> idx(n);
    for (int64_t i = 0; i < n; ++i) {
        grad[i] = i + 1;
        idx[i] = static_cast<int32_t>(i % 3);
    }
    std::vector<int64_t> out;
    ASSERT_EQ((RunGrad<int64_t, int32_t>(9, 3, {n}, grad, idx, {3}, 0, out)), 0u);
    std::vector<int64_t> expected(3, 0);
    for (int64_t i = 0; i < n; ++i) {
        expected[i % 3] += i + 1;
    }
    EXPECT_EQ(out, expected);
    std::vector<float> outF;
    std::vector<float> ones(n, 1.0f);
    ASSERT_EQ((RunGrad<float, int32_t>(0, 3, {n}, ones, std::vector<int32_t>(n, 0), {1}, 0, outF)), 0u);
    EXPECT_EQ(outF[0], static_cast<float>(n));
}

TEST(GatherDGrad, Refusals)
{
    struct Case {
        const char *name;
        std::vector<int64_t> indexShape, gradShape, outShape;
        int64_t dim;
        int32_t dataType, indexType;
        std::vector<int32_t> index;
        uint32_t status;
        const char *message;
    } cases[] = {
        {"IndexShapeDiffers", {2, 3}, {3, 2}, {3, 2}, 0, 0, 3, {0, 0, 0, 0, 0, 0}, 1,
         "the shape of input and index should be same!"},
        {"DimEqualsRank", {2, 2}, {2, 2}, {2, 2}, 2, 0, 3, {0, 0, 0, 0}, 2, "should be in [-2, 2), but got 2"},
        {"DimBelowMinusRank", {2, 2}, {2, 2}, {2, 2}, -3, 0, 3, {0, 0, 0, 0}, 2, "should be in [-2, 2), but got -3"},
        {"ZeroRankOutput", {1}, {1}, {}, 0, 0, 3, {0}, 2, "should be in [0, 0), but got 0"},
        {"IndexL", {2, 2}, {2, 2}, {2, 2}, 1, 0, 3, {0, 2, 0, 0}, 2, "must be in [-2, 2), but got 2"},
        {"ZeroAlongOutputAxis", {2, 2}, {2, 2}, {2, 0}, 1, 0, 3, {0, 0, 0, 0}, 2, "must be in [0, 0), but got 0"},
        {"SizeAfterAxisZero", {2, 0}, {2, 0}, {2, 0}, 0, 0, 3, {}, 2, "dim_after_axis cannot be 0."},
        {"Int16Index", {2}, {2}, {2}, 0, 0, 6, {0, 0}, 2, "index tensor types: 6"},
        {"BFloat16Data", {2}, {2}, {2}, 0, 27, 3, {0, 0}, 2, "data tensor types: 27"},
        // Gradient and output must agree off the axis, ranks included.
        {"RankMismatch", {2, 2}, {2, 2}, {2, 2, 1}, 0, 0, 3, {0, 0, 0, 0}, 2, "must agree"},
        {"OffAxisDiffers", {2, 3}, {2, 3}, {2, 2}, 0, 0, 3, {0, 0, 0, 0, 0, 0}, 2, "must agree"},
    };
    for (const auto &c : cases) {
        LogCapture log;
        std::vector<float> out;
        const uint32_t status =
            RunGrad<float, int32_t>(c.dataType, c.indexType, c.gradShape, std::vector<float>(Elements(c.gradShape), 1),
                                    c.index, c.outShape, c.dim, out, c.indexShape);
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_TRUE(log.Has(c.message, 3)) << c.name << "\n" << log.Dump();
    }
}

TEST(GatherDGrad, EmptyGradientGivesZeroedOutput)
{
    std::vector<float> out;
    ASSERT_EQ((RunGrad<float, int32_t>(0, 3, {2, 0}, {}, {}, {2, 3}, 1, out)), 0u);
    EXPECT_EQ(out, std::vector<float>(6, 0.0f));
}

} // namespace
