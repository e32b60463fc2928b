// Tensor view: dimension look-ups, map extents, ownership and unaligned
// buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "sequence_loss/tensor_view.h"
#include "tolvane_testing/log_capture.h"

namespace {

using aicpu::TensorView;
using aicpu::TensorViewShape;
using tolvane_testing::LogCapture;

struct ExtentCase {
    const char *name;
    std::vector<int64_t> shape;
    std::vector<int64_t> rank1;  // extent of AsVector
    std::vector<int64_t> rank3;  // extents of AsEigenTensor<.., 3>
};

TEST(TensorView, MapExtentsPadLowerRanksWithOnes)
{
    const std::vector<ExtentCase> cases = {
        {"rank0", {}, {1}, {1, 1, 1}},
        {"rank1", {3}, {3}, {3, 1, 1}},
        {"rank2", {4, 5}, {1}, {4, 5, 1}},
        {"rank3", {2, 3, 4}, {1}, {2, 3, 4}},
        {"zero", {0, 7}, {1}, {0, 7, 1}},
    };
    float data[64] = {};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TensorView view(data, c.shape);
        auto v = view.AsVector<float>();
        EXPECT_EQ(v.dimension(0), c.rank1[0]);
        auto t = view.AsEigenTensor<float, 3>();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(t.dimension(i), c.rank3[i]) << i;
        }
    }
}

TEST(TensorView, RowMajorIndexing)
{
    std::vector<int32_t> data = {10, 11, 12, 13, 14, 15};
    TensorView view(data.data(), {2, 3});
    auto m = view.AsEigenTensor<int32_t, 2>();
    EXPECT_EQ(m(1, 0), 13);  // the fourth element
    EXPECT_EQ(m(0, 2), 12);
    m(1, 2) = 99;  // writes go to the borrowed data
    EXPECT_EQ(data[5], 99);
}

TEST(TensorView, DimSizeOutOfRangeLogsAndGivesZero)
{
    LogCapture capture(0);
    std::vector<int64_t> shape = {4, 5};
    TensorView view(nullptr, shape);
    EXPECT_EQ(view.dim_size(0), 4);
    EXPECT_EQ(view.dim_size(1), 5);
    EXPECT_EQ(view.dim_size(2), 0);
    EXPECT_TRUE(capture.Has("shape_.size(): 2, but index: 2", 3)) << capture.Dump();
    // The prefix names the source that includes the header, and the function.
    EXPECT_TRUE(capture.Has("[tensor_view_test.cc:", 3)) << capture.Dump();
    EXPECT_TRUE(capture.Has("][dim_size][tid:", 3)) << capture.Dump();

    capture.Clear();
    TensorViewShape vs(shape);
    EXPECT_EQ(vs.dim_size(1), 5);
    EXPECT_EQ(vs.dim_size(7), 0);
    EXPECT_TRUE(capture.Has("shape_ size: 2, but index: 7", 3)) << capture.Dump();
    EXPECT_EQ(view.dim_size(-1), 0);  // never indexes before the list either
}

// Sizes of 2^31 and more are carried as 64-bit values through every path
// (a 32-bit narrowing would turn them into negative extents).
TEST(TensorView, LargeDimensionsAreNotNarrowed)
{
    const int64_t big = int64_t{1} << 31;
    TensorView view(nullptr, {big, 2});
    EXPECT_EQ(view.dim_size(0), big);
    EXPECT_EQ(view.view_shape().dim_size(0), big);
    EXPECT_EQ((view.AsEigenTensor<float, 2>().dimension(0)), big);
    TensorView vec(nullptr, {big});
    EXPECT_EQ(vec.AsVector<int8_t>().dimension(0), big);
}

TEST(TensorView, CopiesOwnTheirShapesNotTheData)
{
    auto data = std::make_unique<double[]>(6);
    std::unique_ptr<TensorView> copy;
    {
        std::vector<int64_t> shape = {2, 3};
        TensorView original(data.get(), shape);
        copy = std::make_unique<TensorView>(original);
        shape[0] = 100;  // the view keeps its own copy of the list
        EXPECT_EQ(original.dim_size(0), 2);
    }
    EXPECT_EQ(copy->dim_size(0), 2);
    EXPECT_EQ(copy->dim_size(1), 3);
    copy->AsEigenTensor<double, 2>()(1, 1) = 2.5;
    copy.reset();
    EXPECT_EQ(data[4], 2.5);  // still alive and written
}

// A buffer aligned only to its element size: the maps must neither assume
// nor require 16-byte alignment (vectorised reductions and assignments run
// over it under the sanitizer without faulting).
TEST(TensorView, ElementAlignedBuffersAreSafe)
{
    alignas(64) unsigned char raw[sizeof(float) * 67 + 64];
    float *misaligned = reinterpret_cast<float *>(raw + sizeof(float));
    ASSERT_NE(reinterpret_cast<uintptr_t>(misaligned) % 16, 0u);
    for (int i = 0; i < 67; ++i) {
        misaligned[i] = static_cast<float>(i);
    }
    TensorView view(misaligned, {67});
    auto v = view.AsVector<float>();
    Eigen::Tensor<float, 0, Eigen::RowMajor, Eigen::DenseIndex> sum = v.sum();
    EXPECT_FLOAT_EQ(sum(), 66.0f * 67.0f / 2.0f);
    v.setConstant(1.5f);
    EXPECT_EQ(misaligned[66], 1.5f);

    double *md = reinterpret_cast<double *>(raw + sizeof(double));
    TensorView dview(md, {4, 8});
    auto m = dview.AsEigenTensor<double, 2>();
    m.setZero();
    m = m + m.constant(2.0);
    EXPECT_EQ(md[31], 2.0);
}

} // namespace
