// Tensor and shape handles: element counts, data sizes, ownership.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "aicpu/cpu_kernel_utils.h"
#include "aicpu/data_type.h"
#include "aicpu/tensor_impl.h"
#include "tolvane_testing/log_capture.h"

namespace {

using aicpu::CpuKernelUtils;
using tolvane_testing::LogCapture;

constexpr int64_t k2p62 = int64_t{1} << 62;
constexpr int64_t k2p61 = int64_t{1} << 61;
constexpr int64_t k2p59 = int64_t{1} << 59;

struct CountCase {
    std::vector<int64_t> dims;
    int64_t count;
    bool overflowLogged;
};

TEST(TensorShapeNumElements, Table)
{
    const CountCase cases[] = {
        {{}, 1, false},
        {{2, 3}, 6, false},
        {{2, -1, 3}, -1, false},
        {{0, -1}, -1, false},
        {{0, 5}, 0, false},
        {{k2p62, 2}, -1, true},
        {{k2p62, 1}, -1, true},  // the test is <=, so even a fitting product is refused
        {{k2p61, 2}, k2p62, false},
        {{std::numeric_limits<int64_t>::max()}, -1, true},  // max / 1 <= max
        {{3, std::numeric_limits<int64_t>::max()}, -1, true},
    };
    for (const CountCase &c : cases) {
        auto shape = CpuKernelUtils::CreateTensorShape();
        ASSERT_NE(shape, nullptr);
        shape->SetDimSizes(c.dims);
        LogCapture cap;
        EXPECT_EQ(shape->NumElements(), c.count) << ::testing::PrintToString(c.dims);
        EXPECT_EQ(cap.Has("Integer reversed multiA:", 3), c.overflowLogged) << cap.Dump();
    }
}

struct SizeCase {
    std::vector<int64_t> dims;
    int32_t type;
    int64_t size;
    const char *logged;
};

TEST(TensorCalcDataSizeByShape, Table)
{
    const SizeCase cases[] = {
        {{}, 0, 4, nullptr},
        {{2, 3}, 9, 48, nullptr},
        {{2, -1, 3}, 0, -1, "Get tensor element number[-1] or element type size[4] less than 0."},
        {{k2p61}, 9, -1, "Integer reversed multiA: 2305843009213693952 * multiB: 8"},
        {{k2p59}, 9, k2p62, nullptr},
        {{4}, 13, -1, "element type size[-1] less than 0."},
        {{4}, 23, -1, "element type size[-1] less than 0."},
        {{4}, 24, -1, "element type size[-1] less than 0."},
        {{4}, 5, -1, "element type size[-1] less than 0."},
        {{4}, 28, -1, "element type size[-1] less than 0."},
        {{4}, 25, 20, nullptr},
        {{4}, 17, 64, nullptr},
        {{0, 7}, 13, -1, "less than 0."},
        {{0, 7}, 3, 0, nullptr},
    };
    for (const SizeCase &c : cases) {
        auto t = CpuKernelUtils::CreateTensor();
        ASSERT_NE(t, nullptr);
        t->GetTensorShape()->SetDimSizes(c.dims);
        t->SetDataType(static_cast<aicpu::DataType>(c.type));
        LogCapture cap(0);
        EXPECT_EQ(t->CalcDataSizeByShape(), c.size) << ::testing::PrintToString(c.dims) << " type " << c.type;
        if (c.logged != nullptr) {
            EXPECT_TRUE(cap.Has(c.logged)) << cap.Dump();
        } else {
            EXPECT_EQ(cap.Lines().size(), 0u) << cap.Dump();
        }
    }
}

TEST(DataTypeElementSize, TheThirtyOneCodeTable)
{
    const std::pair<int32_t, int32_t> table[] = {
        {0, 4},   {1, 2},   {2, 1},   {3, 4},  {4, 1},  {6, 2},   {7, 2},   {8, 4},   {9, 8},  {10, 8}, {11, 8},
        {12, 1},  {13, -1}, {14, 1},  {15, 1}, {16, 8}, {17, 16}, {18, 1},  {19, 2},  {20, 4}, {21, 1}, {22, 2},
        {23, -1}, {24, -1}, {25, 5},  {27, 2}, {29, 4}, {30, 1},  {31, 2},  {32, 2},  {33, 4},
    };
    int known = 0;
    for (int32_t code = -3; code < 40; ++code) {
        int32_t expected = -1;
        for (const auto &row : table) {
            if (row.first == code) {
                expected = row.second;
                ++known;
            }
        }
        EXPECT_EQ(aicpu::DataTypeElementSize(code), expected) << "code " << code;
    }
    EXPECT_EQ(known, 31);
}

TEST(TensorShape, DimAccessAndReplacement)
{
    auto shape = CpuKernelUtils::CreateTensorShape();
    shape->SetFormat(3);
    shape->SetUnknownRank(true);
    shape->SetDimSizes({4, 5});
    EXPECT_EQ(shape->GetDims(), 2);
    EXPECT_EQ(shape->GetDimSize(1), 5);
    {
        LogCapture cap;
        EXPECT_EQ(shape->GetDimSize(-1), 0);
        EXPECT_EQ(shape->GetDimSize(2), 0);
        EXPECT_EQ(cap.Count("must be not less than 0 and not greater than dims size[2]", 3), 2u) << cap.Dump();
    }
    shape->SetDimSizes({});
    EXPECT_EQ(shape->GetDims(), 0);
    EXPECT_EQ(shape->GetDimSize(0), 0);
    EXPECT_EQ(shape->GetFormat(), 3);
    EXPECT_TRUE(shape->GetUnknownRank());
}

TEST(Tensor, NoShapeReadsAsScalarAndShapeIsCreated)
{
    aicpuops::Tensor msg;
    msg.set_tensor_type(3);
    auto impl = new aicpu::TensorImpl(&msg);
    auto t = CpuKernelUtils::CreateTensor(impl);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(msg.has_tensor_shape());
    auto shape = t->GetTensorShape();
    ASSERT_NE(shape, nullptr);
    EXPECT_TRUE(msg.has_tensor_shape());
    EXPECT_EQ(shape->GetDims(), 0);
    EXPECT_EQ(t->NumElements(), 1);
    EXPECT_EQ(t->CalcDataSizeByShape(), 4);
}

TEST(Tensor, SetTensorShapeCopiesAndEarlierHandlesSeeIt)
{
    auto t = CpuKernelUtils::CreateTensor();
    auto before = t->GetTensorShape();
    auto source = CpuKernelUtils::CreateTensorShape();
    source->SetDimSizes({7, 8});
    source->SetFormat(2);
    ASSERT_TRUE(t->SetTensorShape(source.get()));
    source->SetDimSizes({1});
    EXPECT_EQ(t->GetTensorShape()->GetDimSizes(), (std::vector<int64_t>{7, 8}));
    EXPECT_EQ(before->GetDimSizes(), (std::vector<int64_t>{7, 8}));
    EXPECT_EQ(before->GetFormat(), 2);
    LogCapture cap;
    EXPECT_FALSE(t->SetTensorShape(nullptr));
    EXPECT_TRUE(cap.Has("Tensor shape is null", 3));
}

TEST(Tensor, DataAddressAndSize)
{
    auto t = CpuKernelUtils::CreateTensor();
    int buffer[4];
    t->SetDataSize(16);
    t->SetData(buffer);
    EXPECT_EQ(t->GetData(), buffer);
    EXPECT_EQ(t->GetDataSize(), 16u);
    t->SetDataType(aicpu::DT_INT64);
    EXPECT_EQ(t->GetDataType(), aicpu::DT_INT64);
}

TEST(TensorFactories, NullImplementationsAreRefused)
{
    LogCapture cap;
    EXPECT_EQ(CpuKernelUtils::CreateTensor(nullptr), nullptr);
    EXPECT_EQ(CpuKernelUtils::CreateTensorShape(nullptr), nullptr);
    EXPECT_TRUE(cap.Has("Tensor is null.", 3));
    EXPECT_TRUE(cap.Has("Tensor shape proto is null.", 3));
    EXPECT_EQ(CpuKernelUtils::GetImpl(static_cast<const aicpu::Tensor *>(nullptr)), nullptr);
    EXPECT_EQ(CpuKernelUtils::GetImpl(static_cast<const aicpu::TensorShape *>(nullptr)), nullptr);
}

TEST(TensorOwnership, EachMessageIsFreedExactlyOnce)
{
    int freed = 0;
    {
        auto *msg = new aicpuops::Tensor();
        auto *impl = new aicpu::TensorImpl(msg, [&freed](aicpuops::Tensor *p) {
            ++freed;
            delete p;
        });
        auto t = CpuKernelUtils::CreateTensor(impl);
        auto copy = t;
        auto shape = t->GetTensorShape();  // borrows the tensor's shape message
        t.reset();
        EXPECT_EQ(freed, 0);
        shape->SetDimSizes({2});
        EXPECT_EQ(copy->NumElements(), 2);
        shape.reset();
        copy.reset();
        EXPECT_EQ(freed, 1);
    }
    EXPECT_EQ(freed, 1);
    // The argument-free factory frees its message with the last holder (a
    // leak here fails the LeakSanitizer run).
    auto owned = CpuKernelUtils::CreateTensor();
    auto impl = CpuKernelUtils::GetImpl(owned.get());
    EXPECT_EQ(impl.use_count(), 2);
    owned.reset();
    EXPECT_NE(impl->GetProto(), nullptr);
}

struct BfCase {
    float in;
    uint16_t bits;
};

TEST(BFloat16, RoundsToNearestEven)
{
    const BfCase cases[] = {
        {1.0f, 0x3F80},
        {-2.0f, 0xC000},
        {0.0f, 0x0000},
        {1.00390625f, 0x3F80},  // exactly half way, even stays
        {1.01171875f, 0x3F82},  // half way above an odd value rounds up
        {std::numeric_limits<float>::infinity(), 0x7F80},
        {3.4e38f, 0x7F80},      // rounds past the largest finite value
    };
    for (const BfCase &c : cases) {
        EXPECT_EQ(aicpu::BFloat16(c.in).value, c.bits) << c.in;
    }
    EXPECT_TRUE(std::isnan(static_cast<float>(aicpu::BFloat16(std::nanf("")))));
    EXPECT_EQ(static_cast<float>(aicpu::BFloat16::FromBits(0x4049)), 3.140625f);
}

} // namespace
