// The registered kernels' own statuses and messages, on contexts made
// directly: every row of their failure tables, and the checks that keep a
// short, empty or mistyped tensor from being read past its data or an output
// from being written past its room.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "context_run.h"
#include "tolvane_testing/log_capture.h"

namespace image_test {
namespace {

using tolvane_testing::LogCapture;

constexpr int kF32 = 0, kF16 = 1, kI32 = 3, kU32 = 8, kI64 = 9, kBool = 12;

struct StatusCase {
    const char *name;
    std::function<uint32_t(LogCapture &)> run;
    uint32_t status;
    const char *message;  // an error line that must be logged
};

void RunCases(const std::vector<StatusCase> &cases)
{
    for (const StatusCase &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture cap(0);
        EXPECT_EQ(c.run(cap), c.status) << cap.Dump();
        if (c.message != nullptr) {
            EXPECT_TRUE(cap.Has(c.message, 3)) << cap.Dump();
        }
    }
}

// ------------------------------------------------------------------ Where

struct WhereFixture {
    std::vector<int32_t> x = {0, 3, 0, -1, 5, 0};
    std::vector<int64_t> out = std::vector<int64_t>(16, -5);
    int inType = kI32;
    int outType = kI64;
    std::vector<int64_t> inDims = {2, 3};
    std::vector<int64_t> outDims = {6, 2};
    std::optional<uint64_t> inSize;
    std::optional<uint64_t> outSize;

    uint32_t Run(std::vector<int64_t> *dims = nullptr, uint64_t *size = nullptr)
    {
        ContextRun r("Where");
        r.Input(inType, inDims, x.data(), inSize).Output(outType, outDims, out.data(), outSize);
        const uint32_t ret = r.Run();
        if (dims != nullptr) {
            *dims = r.OutDims(0);
        }
        if (size != nullptr) {
            *size = r.Out(0)->GetDataSize();
        }
        return ret;
    }
};

TEST(WhereStatus, FailuresAndRoom)
{
    RunCases({
        {"output int32", [](LogCapture &) { WhereFixture f; f.outType = kI32; return f.Run(); }, 1,
         "Output data type must be int64, while 3."},
        {"output rank 1", [](LogCapture &) { WhereFixture f; f.outDims = {12}; return f.Run(); }, 1,
         "Output shape must be 2 dims, while 1."},
        {"input code 5", [](LogCapture &) { WhereFixture f; f.inType = 5; return f.Run(); }, 1,
         "Where op don't support input tensor types: 5"},
        {"missing output",
         [](LogCapture &) {
             std::vector<int32_t> x = {1};
             ContextRun r("Where");
             r.Input(kI32, {1}, x.data());
             return r.Run();
         },
         1, "Get input/output tensor failed."},
        {"null input data",
         [](LogCapture &) {
             std::vector<int64_t> out(4);
             ContextRun r("Where");
             r.Input(kI32, {2}, nullptr).Output(kI64, {2, 1}, out.data());
             return r.Run();
         },
         1, "Get input/output data failed."},
    });
}

TEST(WhereStatus, OutputRoomIsNeverPassed)
{
    // Three true elements need 48 bytes; 40 bytes stop the scan before the
    // third row, and the shape stays as it was.
    WhereFixture f;
    f.outSize = 40;
    std::vector<int64_t> dims;
    LogCapture cap(3);
    EXPECT_EQ(f.Run(&dims), 1u);
    EXPECT_TRUE(cap.Has("WhereCpuKernel::Compute failed.", 3));
    EXPECT_EQ(dims, (std::vector<int64_t>{6, 2}));
    EXPECT_EQ(f.out[4], -5) << "third row not written";
}

TEST(WhereStatus, ScanCoversWhatBothSizeAndShapeHold)
{
    // Fewer bytes than the shape lists: only those elements.
    WhereFixture shortData;
    shortData.inSize = 3 * sizeof(int32_t);
    std::vector<int64_t> dims;
    uint64_t size = 0;
    ASSERT_EQ(shortData.Run(&dims, &size), 0u);
    EXPECT_EQ(dims, (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(size, 16u);
    // More bytes than the shape lists: no coordinate outside the shape.
    WhereFixture longData;
    longData.x = {0, 0, 0, 0, 0, 0, 7, 7};
    longData.inSize = 8 * sizeof(int32_t);
    ASSERT_EQ(longData.Run(&dims, &size), 0u);
    EXPECT_EQ(dims, (std::vector<int64_t>{0, 2}));
    EXPECT_EQ(size, 0u);
}

// ------------------------------------------------------- ResizeBilinearV2

struct BilinearFixture {
    std::vector<float> x = std::vector<float>(2 * 3 * 4 * 2, 1.0f);
    std::vector<float> out = std::vector<float>(64, -1.0f);
    int type = kF32;
    std::vector<int64_t> inDims = {2, 3, 4, 2};
    std::vector<int64_t> outDims = {2, 2, 2, 2};
    std::optional<uint64_t> outSize;
    std::optional<bool> align = false;
    std::optional<bool> half = false;

    uint32_t Run()
    {
        ContextRun r("ResizeBilinearV2");
        r.Input(type, inDims, x.data()).Output(kF32, outDims, out.data(), outSize);
        if (align) {
            r.Bool("align_corners", *align);
        }
        if (half) {
            r.Bool("half_pixel_centers", *half);
        }
        return r.Run();
    }
    bool Untouched() const
    {
        return std::all_of(out.begin(), out.end(), [](float v) { return v == -1.0f; });
    }
};

TEST(ResizeBilinearStatus, Failures)
{
    const std::vector<std::pair<StatusCase, std::function<void(BilinearFixture &)>>> cases = {
        {{"align missing", nullptr, 1, "Get attr align_corners failed."}, [](BilinearFixture &f) { f.align.reset(); }},
        {{"half missing", nullptr, 1, "Get attr half_pixel_centers failed."},
         [](BilinearFixture &f) { f.half.reset(); }},
        {{"both set", nullptr, 1, "If half_pixel_centers is true, align_corners must be false."},
         [](BilinearFixture &f) { f.align = f.half = true; }},
        {{"input rank 3", nullptr, 1, "Inputshape must be 4 dims, while 3."},
         [](BilinearFixture &f) { f.inDims = {2, 3, 8}; }},
        {{"output rank 2", nullptr, 1, "Outputshape must be 4 dims, while 2."},
         [](BilinearFixture &f) { f.outDims = {8, 8}; }},
        {{"code 5", nullptr, 1, "ResizeBilinear op don't support input tensor types: 5"},
         [](BilinearFixture &f) { f.type = 5; }},
        {{"code 12", nullptr, 1, "ResizeBilinear op don't support input tensor types: 12"},
         [](BilinearFixture &f) { f.type = kBool; }},
        {{"input height 0", nullptr, 1, nullptr}, [](BilinearFixture &f) { f.inDims = {2, 0, 4, 2}; }},
        {{"input width 0", nullptr, 1, nullptr}, [](BilinearFixture &f) { f.inDims = {2, 3, 0, 2}; }},
        {{"output height negative", nullptr, 1, nullptr}, [](BilinearFixture &f) { f.outDims = {2, -2, 2, 2}; }},
        {{"output too small", nullptr, 1, "Output has room for 60 bytes, but the resized images need 64."},
         [](BilinearFixture &f) { f.outSize = 60; }},
    };
    for (const auto &[c, change] : cases) {
        SCOPED_TRACE(c.name);
        BilinearFixture f;
        change(f);
        LogCapture cap(3);
        EXPECT_EQ(f.Run(), c.status) << cap.Dump();
        if (c.message != nullptr) {
            EXPECT_TRUE(cap.Has(c.message, 3)) << cap.Dump();
        }
        EXPECT_TRUE(f.Untouched());
    }
}

TEST(ResizeBilinearStatus, BatchZeroWritesNothing)
{
    BilinearFixture f;
    f.inDims = {0, 3, 4, 2};
    f.outDims = {0, 2, 2, 2};
    EXPECT_EQ(f.Run(), 0u);
    EXPECT_TRUE(f.Untouched());
}

// ------------------------------------------------ ResizeNearestNeighborV2

struct NearestFixture {
    std::vector<float> x = std::vector<float>(4 * 2, 2.5f);
    std::vector<int32_t> size = {3, 3};
    std::vector<float> out = std::vector<float>(32, -1.0f);
    int type = kF32;
    std::vector<int64_t> inDims = {1, 2, 2, 2};
    std::vector<int64_t> sizeDims = {2};
    std::optional<uint64_t> outSize;
    std::optional<uint64_t> sizeBytes;
    std::optional<bool> align = false;
    std::optional<bool> half = false;
    bool withOutput = true;

    uint32_t Run()
    {
        ContextRun r("ResizeNearestNeighborV2");
        r.Input(type, inDims, x.data()).Input(kI32, sizeDims, size.data(), sizeBytes);
        if (withOutput) {
            r.Output(type, {1, 3, 3, 2}, out.data(), outSize);
        }
        if (align) {
            r.Bool("align_corners", *align);
        }
        if (half) {
            r.Bool("half_pixel_centers", *half);
        }
        return r.Run();
    }
};

TEST(ResizeNearestStatus, Failures)
{
    const std::vector<std::pair<StatusCase, std::function<void(NearestFixture &)>>> cases = {
        {{"code 8", nullptr, 1, "ResizeNearestNeighborV2 dtype:8 is not supported!"},
         [](NearestFixture &f) { f.type = kU32; }},
        {{"code 10", nullptr, 1, "ResizeNearestNeighborV2: CheckDataTypeAndGetTypeSize failed!"},
         [](NearestFixture &f) { f.type = 10; }},
        {{"code 12", nullptr, 1, "ResizeNearestNeighborV2 dtype:12 is not supported!"},
         [](NearestFixture &f) { f.type = kBool; }},
        {{"input rank 3", nullptr, 1, "ResizeNearestNeighborV2: input:0 dims(3) must be 4!"},
         [](NearestFixture &f) { f.inDims = {1, 2, 4}; }},
        {{"height 0", nullptr, 1, "ResizeNearestNeighborV2: input height(0 )in range[1, 2^24])!"},
         [](NearestFixture &f) { f.inDims = {1, 0, 2, 2}; }},
        {{"height 2^24 + 1", nullptr, 1, "ResizeNearestNeighborV2: input height(16777217 )in range[1, 2^24])!"},
         [](NearestFixture &f) { f.inDims = {0, 16777217, 2, 2}; }},
        {{"width 2^24 + 1", nullptr, 1, "ResizeNearestNeighborV2: input width(16777217 )in range[1, 2^24])!"},
         [](NearestFixture &f) { f.inDims = {0, 2, 16777217, 2}; }},
        {{"size rank 2", nullptr, 1, "ResizeNearestNeighborV2: input:1 dims(2) must be 1!"},
         [](NearestFixture &f) { f.sizeDims = {1, 2}; }},
        {{"size of 3", nullptr, 1, "ResizeNearestNeighborV2: input:1 element num(3) must be 2!"},
         [](NearestFixture &f) { f.sizeDims = {3}; f.size = {3, 3, 3}; }},
        {{"size zero", nullptr, 1, "ResizeNearestNeighborV2: outputdimensions(out_h=0, out_w=3)must be positive!"},
         [](NearestFixture &f) { f.size = {0, 3}; }},
        {{"size negative", nullptr, 1,
          "ResizeNearestNeighborV2: outputdimensions(out_h=3, out_w=-1)must be positive!"},
         [](NearestFixture &f) { f.size = {3, -1}; }},
        {{"size without data", nullptr, 1, "ResizeNearestNeighborV2: input:1 holds no two 32-bit values!"},
         [](NearestFixture &f) { f.sizeBytes = 4; }},
        {{"align missing", nullptr, 1, "ResizeNearestNeighborV2: get align_corners failed!"},
         [](NearestFixture &f) { f.align.reset(); }},
        {{"half missing", nullptr, 1, "ResizeNearestNeighborV2: get half_pixel_centers failed!"},
         [](NearestFixture &f) { f.half.reset(); }},
        {{"both set", nullptr, 1,
          "ResizeNearestNeighborV2: half_pixel_centers and align_corners should not be True at the same time."},
         [](NearestFixture &f) { f.align = f.half = true; }},
        {{"output missing", nullptr, 1, "ResizeNearestNeighborV2: get output failed!"},
         [](NearestFixture &f) { f.withOutput = false; }},
        {{"output too small", nullptr, 1, "ResizeNearestNeighborV2: output has room for 68 bytes, but 72 are written!"},
         [](NearestFixture &f) { f.outSize = 68; }},
        {{"height 2^24 accepted", nullptr, 0, nullptr}, [](NearestFixture &f) { f.inDims = {0, 16777216, 2, 2}; }},
        {{"zero channels", nullptr, 0, nullptr}, [](NearestFixture &f) { f.inDims = {1, 2, 2, 0}; f.outSize = 0; }},
    };
    for (const auto &[c, change] : cases) {
        SCOPED_TRACE(c.name);
        NearestFixture f;
        change(f);
        LogCapture cap(0);
        EXPECT_EQ(f.Run(), c.status) << cap.Dump();
        if (c.message != nullptr) {
            EXPECT_TRUE(cap.Has(c.message, 3)) << cap.Dump();
        }
        if (c.status != 0) {
            EXPECT_TRUE(cap.Has("ResizeNearestNeighborV2: GetInputAndCheckValid Failed!!", 1)) << cap.Dump();
        }
        EXPECT_TRUE(std::all_of(f.out.begin(), f.out.end(), [](float v) { return v == -1.0f; }));
    }
}

// ------------------------------------------------ NonMaxSuppressionV2/V3

struct NmsFixture {
    bool v3 = false;
    std::vector<float> boxes = {0, 0, 1, 1, 2, 2, 3, 3};
    std::vector<float> scores = {0.9f, 0.5f};
    std::vector<int32_t> maxOut = {5};
    std::vector<float> thr = {0.5f};
    std::vector<float> scoreThr = {0.0f};
    std::vector<int32_t> out = std::vector<int32_t>(8, -9);
    int boxesType = kF32;
    int scoresType = kF32;
    int thrType = kF32;
    int scoreThrType = kF32;
    std::vector<int64_t> boxesDims = {2, 4};
    std::vector<int64_t> scoresDims = {2};
    std::optional<uint64_t> maxOutBytes;
    std::optional<uint64_t> thrBytes;
    std::optional<uint64_t> scoreThrBytes;
    std::optional<uint64_t> outBytes;
    int inputs = 5;

    uint32_t Run(std::vector<int64_t> *dims = nullptr)
    {
        ContextRun r(v3 ? "NonMaxSuppressionV3" : "NonMaxSuppressionV2");
        const int n = v3 ? inputs : std::min(inputs, 4);
        if (n > 0) r.Input(boxesType, boxesDims, boxes.data());
        if (n > 1) r.Input(scoresType, scoresDims, scores.data());
        if (n > 2) r.Input(kI32, {1}, maxOut.data(), maxOutBytes);
        if (n > 3) r.Input(thrType, {1}, thr.data(), thrBytes);
        if (n > 4) r.Input(scoreThrType, {1}, scoreThr.data(), scoreThrBytes);
        r.Output(kI32, {static_cast<int64_t>(out.size())}, out.data(), outBytes);
        const uint32_t ret = r.Run();
        if (dims != nullptr) {
            *dims = r.OutDims(0);
        }
        return ret;
    }
};

TEST(NmsStatus, FailuresLeaveTheOutputAsItWas)
{
    struct Row {
        const char *name;
        std::function<void(NmsFixture &)> change;
        const char *v2;
        const char *v3;
    };
    const std::vector<Row> rows = {
        {"no boxes", [](NmsFixture &f) { f.inputs = 0; },
         "NonMaxSuppressionV2CpuKernel::GetInputAndCheck: get input:0 boxes failed.",
         "NonMaxSuppressionV3CpuKernel::GetInputAndCheck: get input:0 boxes failed."},
        {"no scores", [](NmsFixture &f) { f.inputs = 1; },
         "NonMaxSuppressionV2CpuKernel::GetInputAndCheck: get input:1 scores failed.",
         "NonMaxSuppressionV3CpuKernel::GetInputAndCheck: get input:1 scores failed."},
        {"no max_output_size", [](NmsFixture &f) { f.inputs = 2; },
         "NonMaxSuppressionV2CpuKernel::GetInputAndCheck: get input:2 max_output_size failed.",
         "NonMaxSuppressionV3CpuKernel::GetInputAndCheck: get input:2 max_output_size failed."},
        {"no iou_threshold", [](NmsFixture &f) { f.inputs = 3; },
         "NonMaxSuppressionV2CpuKernel::GetInputAndCheck: get input:3 iou_threshold failed.",
         "NonMaxSuppressionV3CpuKernel::GetInputAndCheck: get input:3 iou_threshold failed."},
        {"no score_threshold", [](NmsFixture &f) { f.inputs = 4; }, nullptr,
         "NonMaxSuppressionV3CpuKernel::GetInputAndCheck: get input:4 score_threshold failed."},
        {"boxes 3 columns", [](NmsFixture &f) { f.boxesDims = {2, 3}; },
         "The input dim size of boxes must be 2-D and must have 4 columns, while 2, 3",
         "The input dim size of boxes must be 2-D and must have 4 columns, while 2, 3"},
        {"scores rank 2", [](NmsFixture &f) { f.scoresDims = {2, 1}; },
         "the input dim size of scores must be 1-D, while 2.", "The input dim size of scores must be 1-D, while 2."},
        {"scores length", [](NmsFixture &f) { f.scoresDims = {1}; },
         "The len of scores must be equal to the number of boxes, while 1, 2.",
         "The len of scores must be equal to the number of boxes, while 1, 2."},
        {"boxes int32", [](NmsFixture &f) { f.boxesType = kI32; },
         "The dtype of boxes and scores must be float16 or float32.",
         "The dtype of boxes and scores must be float16 or float32."},
        {"threshold int32", [](NmsFixture &f) { f.thrType = kI32; },
         "The dtype of iou_threshold must be float16 or float32.",
         "The dtype of iou_threshold must be float16 or float32."},
        {"threshold above 1", [](NmsFixture &f) { f.thr = {1.5f}; },
         "NonMaxSuppressionV2CpuKernel::DoCompute: iou_threshold must be in the range [0, 1].",
         "NonMaxSuppressionV3CpuKernel::DoCompute: iou_threshold must be in the range [0, 1]."},
        {"threshold below 0", [](NmsFixture &f) { f.thr = {-0.1f}; },
         "NonMaxSuppressionV2CpuKernel::Compute failed.", "NonMaxSuppressionV3CpuKernel::Compute failed."},
        // Tensors of another admitted type, empty tensors and too little
        // output room are refused before anything is written.
        {"half scores with float boxes", [](NmsFixture &f) { f.scoresType = kF16; },
         "The dtype of scores must be that of boxes, while 1 and 0.",
         "The dtype of scores must be that of boxes, while 1 and 0."},
        {"empty max_output_size", [](NmsFixture &f) { f.maxOutBytes = 0; },
         "NonMaxSuppressionV2CpuKernel::GetInputAndCheck: input:2 max_output_size holds no 32-bit value.",
         "NonMaxSuppressionV3CpuKernel::GetInputAndCheck: input:2 max_output_size holds no 32-bit value."},
        {"empty iou_threshold", [](NmsFixture &f) { f.thrBytes = 0; },
         "NonMaxSuppressionV2CpuKernel::GetInputAndCheck: input:3 iou_threshold holds no value.",
         "NonMaxSuppressionV3CpuKernel::GetInputAndCheck: input:3 iou_threshold holds no value."},
        {"empty score_threshold", [](NmsFixture &f) { f.scoreThrBytes = 0; }, nullptr,
         "NonMaxSuppressionV3CpuKernel::GetInputAndCheck: input:4 score_threshold holds no value."},
        {"half score threshold with float iou threshold", [](NmsFixture &f) { f.scoreThrType = kF16; }, nullptr,
         "The dtype of score_threshold must be that of iou_threshold, while 1 and 0."},
        {"output room below the selection", [](NmsFixture &f) { f.outBytes = 4; },
         "NonMaxSuppressionV2CpuKernel::GetInputAndCheck: output_indices has room for 4 bytes, but up to 8 are "
         "written.",
         "NonMaxSuppressionV3CpuKernel::GetInputAndCheck: output_indices has room for 4 bytes, but up to 8 are "
         "written."},
        {"negative box count", [](NmsFixture &f) { f.boxesDims = {-1, 4}; f.scoresDims = {-1}; },
         "The number of boxes must lie in [0, 2^31), while -1.", "The number of boxes must lie in [0, 2^31), while -1."},
    };
    for (const Row &row : rows) {
        for (bool v3 : {false, true}) {
            const char *message = v3 ? row.v3 : row.v2;
            if (message == nullptr) {
                continue;
            }
            SCOPED_TRACE(std::string(row.name) + (v3 ? " V3" : " V2"));
            NmsFixture f;
            f.v3 = v3;
            row.change(f);
            std::vector<int64_t> dims;
            LogCapture cap(0);
            EXPECT_EQ(f.Run(&dims), 1u) << cap.Dump();
            EXPECT_TRUE(cap.Has(message, 3)) << cap.Dump();
            EXPECT_TRUE(cap.Has(v3 ? "[AICPU][non_max_suppression_v3_kernels.cc:"
                                   : "[AICPU][non_max_suppression_v2_kernels.cc:",
                                3))
                << cap.Dump();
            EXPECT_EQ(f.out, std::vector<int32_t>(8, -9));
            EXPECT_EQ(dims, std::vector<int64_t>{8});
        }
    }
}

TEST(NmsStatus, RoomForTheMostThatCanBeSelected)
{
    // max_output_size 5 over 2 boxes: 2 indices at most, which fit in 8 bytes.
    NmsFixture f;
    f.outBytes = 8;
    std::vector<int64_t> dims;
    ASSERT_EQ(f.Run(&dims), 0u);
    EXPECT_EQ(dims, std::vector<int64_t>{2});
    EXPECT_EQ(f.out[0], 0);
    EXPECT_EQ(f.out[1], 1);
    EXPECT_EQ(f.out[2], -9);
}

// ------------------------------------------------------ DeformableOffsets

struct DeformFixture {
    std::vector<Eigen::half> x = std::vector<Eigen::half>(2 * 2 * 3, Eigen::half(1.0f));
    std::vector<float> offsets = std::vector<float>(27 * 2 * 3, 0.25f);
    std::vector<Eigen::half> y = std::vector<Eigen::half>(2 * 6 * 9, Eigen::half(7.0f));
    int xType = kF16;
    int offsetsType = kF32;
    int yType = kF16;
    std::optional<uint64_t> ySize;
    std::vector<int64_t> xDims = {1, 2, 2, 3};
    std::vector<int64_t> offsetsDims = {1, 27, 2, 3};
    std::vector<int64_t> yDims = {1, 2, 6, 9};
    std::vector<std::pair<std::string, std::vector<int64_t>>> lists = {
        {"strides", {1, 1}}, {"pads", {1, 1, 1, 1}}, {"ksize", {3, 3}}, {"dilations", {1, 1, 0, 0}}};
    std::optional<std::string> format = std::string("NCHW");
    std::optional<int64_t> groups = 1;
    bool withX = true, withOffsets = true, withY = true, nullX = false, nullOffsets = false, nullY = false;

    void SetList(const std::string &name, std::optional<std::vector<int64_t>> v)
    {
        for (auto it = lists.begin(); it != lists.end(); ++it) {
            if (it->first == name) {
                if (v) {
                    it->second = *v;
                } else {
                    lists.erase(it);
                }
                return;
            }
        }
    }

    uint32_t Run()
    {
        ContextRun r("DeformableOffsets");
        if (withX) {
            r.Input(xType, xDims, nullX ? nullptr : x.data());
            if (withOffsets) {
                r.Input(offsetsType, offsetsDims, nullOffsets ? nullptr : offsets.data());
            }
        }
        if (withY) {
            r.Output(yType, yDims, nullY ? nullptr : y.data(), ySize);
        }
        for (const auto &[name, v] : lists) {
            r.ListInt(name, v);
        }
        if (format) {
            r.String("data_format", *format);
        }
        if (groups) {
            r.Int("deformable_groups", *groups);
        }
        return r.Run();
    }
};

TEST(DeformableOffsetsStatus, FailureTable)
{
    using F = DeformFixture;
    const std::vector<std::pair<StatusCase, std::function<void(F &)>>> cases = {
        {{"x missing", nullptr, 1, "get input:x failed"}, [](F &f) { f.withX = false; }},
        {{"offsets missing", nullptr, 1, "get input:offsets failed"}, [](F &f) { f.withOffsets = false; }},
        {{"strides missing", nullptr, 1, "get attr:strides failed."}, [](F &f) { f.SetList("strides", {}); }},
        {{"pads missing", nullptr, 1, "get attr:pads failed."}, [](F &f) { f.SetList("pads", {}); }},
        {{"ksize missing", nullptr, 1, "get attr:ksize failed."}, [](F &f) { f.SetList("ksize", {}); }},
        {{"dilations missing", nullptr, 1, "get attr:dilations failed."}, [](F &f) { f.SetList("dilations", {}); }},
        {{"format missing", nullptr, 1, "get attr:data_format failed."}, [](F &f) { f.format.reset(); }},
        {{"groups missing", nullptr, 1, "get attr:deformable_groups failed."}, [](F &f) { f.groups.reset(); }},
        {{"y missing", nullptr, 1, "get output:y failed"}, [](F &f) { f.withY = false; }},
        {{"strides of 3", nullptr, 1, "input strideList's size error, strideList's size:3."},
         [](F &f) { f.SetList("strides", std::vector<int64_t>{1, 1, 1}); }},
        {{"stride 0", nullptr, 1, "input strideList[0]:0 or stride_list_[1]:1 value error, at least 1."},
         [](F &f) { f.SetList("strides", std::vector<int64_t>{0, 1}); }},
        {{"pads of 2", nullptr, 1, "input padsList's size error, padsList's size:2."},
         [](F &f) { f.SetList("pads", std::vector<int64_t>{1, 1}); }},
        {{"ksize of 1", nullptr, 1, "input ksizeList's size error, ksizeList's size:1."},
         [](F &f) { f.SetList("ksize", std::vector<int64_t>{3}); }},
        {{"lower-case format", nullptr, 1, "input dayta_format should be 'NCHW' or 'NHWC'."},
         [](F &f) { f.format = "nchw"; }},
        {{"even ksize", nullptr, 1, "ksize does not support even numbers temporarily, ksizeX:2, ksizeY:3."},
         [](F &f) { f.SetList("ksize", std::vector<int64_t>{2, 3}); }},
        {{"groups 0", nullptr, 1, "input featuremap can not Divide deformableGroups:0."},
         [](F &f) { f.groups = 0; }},
        {{"groups not dividing", nullptr, 1, "input featuremap can not Divide deformableGroups:3."},
         [](F &f) { f.groups = 3; }},
        {{"offsets channels", nullptr, 1, "offsets_channels should be deformable_group*k_x*k_y*3."},
         [](F &f) { f.offsetsDims = {1, 26, 2, 3}; }},
        {{"offsets height", nullptr, 1,
          "input x's or offset's shape error, x's shape is [1 2 2 3], offset's shape is[1 27 3 3]."},
         [](F &f) { f.offsetsDims = {1, 27, 3, 3}; }},
        {{"x float", nullptr, 1, "The current x input type only supports DT_FLOAT16, x data type is 0."},
         [](F &f) { f.xType = kF32; }},
        {{"x data null", nullptr, 1, "input x get data failed."},
         [](F &f) { f.nullX = true; }},
        {{"offsets data null", nullptr, 1, "input offset get data failed."}, [](F &f) { f.nullOffsets = true; }},
        {{"y data null", nullptr, 1, "input y get data failed."}, [](F &f) { f.nullY = true; }},
        {{"offsets int32", nullptr, 1, "input offsets datatype error, offsets data type is 3."},
         [](F &f) { f.offsetsType = kI32; }},
        // A dilations list too short for the format has nothing to pick.
        {{"dilations of 3 for NCHW", nullptr, 1, "input dilationsList's size error, dilationsList's size:3."},
         [](F &f) { f.SetList("dilations", std::vector<int64_t>{1, 1, 0}); }},
        {{"dilations of 2 for NHWC", nullptr, 1, "input dilationsList's size error, dilationsList's size:2."},
         [](F &f) {
             f.format = "NHWC";
             f.xDims = {1, 2, 3, 2};
             f.SetList("dilations", std::vector<int64_t>{1, 0});
         }},
        // Totals beyond the 32-bit positions.
        {{"y of 2^31 elements", nullptr, 1,
          "offsets, y and one batch item of x must each hold fewer than 2^31 elements."},
         [](F &f) { f.yDims = {1, 2, 1 << 15, 1 << 15}; }},
        // Extreme window parameters fail cleanly, without wrapping.
        {{"dilation 2^31 - 1", nullptr, 1, "dilated kernel window [4294967297 3] is out of range."},
         [](F &f) { f.SetList("dilations", std::vector<int64_t>{1, 1, INT32_MAX, 0}); }},
        {{"negative dilation", nullptr, 2, "calculation offsets index x over flow."},
         [](F &f) { f.SetList("dilations", std::vector<int64_t>{1, 1, -40, -40}); }},
        {{"NaN displacement", nullptr, 2, "index overflow h:nan, w:0.250000"},
         [](F &f) { f.offsets[27 * 0 + 9 * 6] = std::numeric_limits<float>::quiet_NaN(); }},
        {{"rows beyond Hy", nullptr, 2, "calculation y index over flow, outH:3, width:18, outW:0."},
         [](F &f) { f.yDims = {1, 2, 3, 18}; }},
        // y is written in half precision whatever its type: its data must
        // hold two bytes per cell of its shape.
        {{"y one cell short", nullptr, 1, "input y holds 214 bytes, its 108 half-precision cells need 216."},
         [](F &f) { f.ySize = 214; }},
        {{"y described as int8", nullptr, 1, "input y holds 108 bytes, its 108 half-precision cells need 216."},
         [](F &f) { f.yType = 2; }},
    };
    for (const auto &[c, change] : cases) {
        SCOPED_TRACE(c.name);
        DeformFixture f;
        change(f);
        LogCapture cap(0);
        EXPECT_EQ(f.Run(), c.status) << cap.Dump();
        EXPECT_TRUE(cap.Has(c.message, 3)) << cap.Dump();
        if (c.status == 1) {
            EXPECT_TRUE(std::all_of(f.y.begin(), f.y.end(), [](Eigen::half v) { return v == Eigen::half(7.0f); }))
                << "y written before the refusal";
        }
    }
}

// A y at an odd address: the cells land byte for byte as at an aligned one
// (no misaligned half-precision store).
TEST(DeformableOffsetsStatus, UnalignedYIsWrittenBytewise)
{
    LogCapture quiet(3);
    DeformFixture aligned;
    ASSERT_EQ(aligned.Run(), 0u);
    std::vector<uint8_t> want(aligned.y.size() * sizeof(Eigen::half));
    std::memcpy(want.data(), aligned.y.data(), want.size());

    DeformFixture odd;
    std::vector<uint8_t> bytes(want.size() + 1);
    std::memcpy(bytes.data() + 1, odd.y.data(), want.size());
    ContextRun r("DeformableOffsets");
    r.Input(odd.xType, odd.xDims, odd.x.data())
        .Input(odd.offsetsType, odd.offsetsDims, odd.offsets.data())
        .Output(kF16, odd.yDims, bytes.data() + 1);
    for (const auto &[name, v] : odd.lists) {
        r.ListInt(name, v);
    }
    r.String("data_format", "NCHW").Int("deformable_groups", 1);
    ASSERT_EQ(r.Run(), 0u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 1, bytes.end()), want);
    EXPECT_NE(aligned.y, DeformFixture().y) << "the aligned run wrote cells";
}

} // namespace
} // namespace image_test
