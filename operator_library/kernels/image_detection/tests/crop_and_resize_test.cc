// CropAndResize through its exported entry: every image type and method
// against the PyTorch and numpy crops of crop_and_resize_goldens.txt
// (make_crop_and_resize_goldens.py), the refusals with crops untouched, and
// hostile launches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "image_launch.h"
#include "tolvane_testing/log_capture.h"

namespace image_test {
namespace {

using tolvane_testing::LogCapture;
using tolvane_testing::NodeDefWire;

// Drives the kernel's C entry with a launch block built over host vectors, then checks the return
// status, the captured log and the output floats. A Crop starts as a valid launch of one box over
// a 3x3 image; each test edits its fields and calls Run, which fills the output with this marker
// before launching. Cells still equal to the marker afterwards show what the kernel left alone, so
// the marker must be a value that no expected crop contains. A status of 0 means accepted and 1
// means refused.
constexpr float kUntouched = -777.0f;

// One CropAndResize launch over host buffers.
struct Crop {
    int code = kFloat;
    std::string method = "bilinear";
    std::optional<float> extrapolation;
    std::vector<int64_t> xDims = {1, 3, 3, 1};
    std::vector<double> x = std::vector<double>(9, 1.0);
    std::vector<float> boxes = {0, 0, 1, 1};
    std::vector<int32_t> index = {0};
    std::vector<int32_t> cropSize = {2, 2};
    // The optional shapes let a test describe something other than what the vectors hold, such as
    // a box tensor of three columns over the same four floats.
    std::optional<std::vector<int64_t>> boxesDims; // default [boxes/4, 4]
    std::optional<std::vector<int64_t>> indexDims; // default [index]
    std::vector<int64_t> cropSizeDims = {2};
    std::optional<std::vector<int64_t>> outDims; // output description, when given
    // A nonzero value is the exact buffer length, with no guard cell added. Cases with huge or
    // zero extents set it so that the allocation does not follow the described shape.
    size_t outFloats = 0;                        // default: what the crops need
    std::vector<float> out;

    // Describes the inputs in the same order as the addresses: image, boxes, box index, crop size,
    // then output. An override replaces the whole address list while the node description still
    // comes from the fields.
    uint32_t Run(std::vector<uint64_t> *ioOverride = nullptr)
    {
        // The addresses passed on are raw, so the encoded image must stay alive until the launch
        // returns.
        const std::vector<uint8_t> xb = Encode(code, x);
        const int64_t nb = static_cast<int64_t>(boxes.size() / 4);
        NodeDefWire node;
        node.Op("CropAndResize").AttrString("method", method);
        if (extrapolation) {
            node.AttrFloat("extrapolation_value", *extrapolation);
        }
        node.Input(code, xDims)
            .Input(kFloat, boxesDims ? *boxesDims : std::vector<int64_t>{nb, 4})
            .Input(kInt32, indexDims ? *indexDims : std::vector<int64_t>{static_cast<int64_t>(index.size())})
            .Input(kInt32, cropSizeDims);
        if (outDims) {
            node.Output(kFloat, *outDims);
        }
        // A rank other than 4 has no fourth dimension to index, so depth falls back to 1 for the
        // rank 3 refusal.
        const size_t depth = xDims.size() == 4 ? static_cast<size_t>(xDims[3]) : 1;
        // The defaults need 1 * 2 * 2 * 1 = 4 floats. Crop sizes of zero or below use 1 instead,
        // because a negative value cast to size_t would ask for an enormous buffer.
        const size_t need = cropSize.size() >= 2 && cropSize[0] > 0 && cropSize[1] > 0
                                ? static_cast<size_t>(nb) * static_cast<size_t>(cropSize[0]) *
                                      static_cast<size_t>(cropSize[1]) * depth
                                : 1;
        // The extra cell is a guard that must still hold the marker after a successful launch, so
        // the defaults allocate 5 floats.
        out.assign(outFloats != 0 ? outFloats : need + 1, kUntouched);
        std::vector<uint64_t> io = {Addr(xb.data()), Addr(boxes.data()), Addr(index.data()), Addr(cropSize.data()),
                                    Addr(out.data())};
        if (ioOverride != nullptr) {
            io = *ioOverride;
        }
        tolvane_testing::LaunchBlock block;
        block.IoAddrs(io).NodeDef(node.str());
        const Lib &lib = GetLib();
        // A missing entry yields kRunFailed, which is neither 0 nor 1, so it cannot pass for an
        // accepted or a refused launch.
        return lib.cropAndResize == nullptr ? kRunFailed : lib.cropAndResize(block.Build());
    }

    // Looks at the whole buffer, guard included. It is meaningful only after Run, since an empty
    // buffer also counts as untouched.
    bool Untouched() const
    {
        for (float v : out) {
            if (v != kUntouched) {
                return false;
            }
        }
        return true;
    }
};

// NaN matches only NaN. Otherwise the tolerance is absolute plus relative: for an expected 100 it
// is 0.0001 + 0.001 = 0.0011.
bool Near(double got, double want)
{
    if (std::isnan(want)) {
        return std::isnan(got);
    }
    return std::fabs(got - want) <= 1e-4 + 1e-5 * std::fabs(want);
}

TEST(CropAndResize, MatchesReferences)
{
    const auto cases = ReadGoldenCases(CROP_AND_RESIZE_GOLDENS);
    ASSERT_FALSE(cases.empty());
    for (const GoldenCase &g : cases) {
        // The fields are indexed without bounds checks below, so the count is asserted first.
        ASSERT_EQ(g.head.size(), 11u);
        SCOPED_TRACE(g.head[0]);
        Crop c;
        c.code = std::stoi(g.head[1]);
        c.method = g.head[2];
        // A dash leaves the attribute out of the node altogether, which exercises the kernel's own
        // default.
        if (g.head[3] != "-") {
            c.extrapolation = std::stof(g.head[3]);
        }
        const int64_t b = std::stoll(g.head[4]), h = std::stoll(g.head[5]), w = std::stoll(g.head[6]),
                      d = std::stoll(g.head[7]);
        const int32_t ch = std::stoi(g.head[8]), cw = std::stoi(g.head[9]);
        c.xDims = {b, h, w, d};
        c.x = g.values.at("x");
        c.boxes.assign(g.values.at("boxes").begin(), g.values.at("boxes").end());
        c.index.assign(g.values.at("index").begin(), g.values.at("index").end());
        c.cropSize = {ch, cw};
        LogCapture cap(3);
        ASSERT_EQ(c.Run(), 0u) << cap.Dump();
        const std::vector<double> &want = g.values.at("crops");
        // Ties the golden element count to the size Run derived. It keeps the loop in bounds and
        // guarantees that the last cell is the guard.
        ASSERT_EQ(want.size() + 1, c.out.size());
        for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_TRUE(Near(c.out[i], want[i])) << "element " << i << ": " << c.out[i] << " vs " << want[i];
        }
        EXPECT_EQ(c.out.back(), kUntouched) << "nothing past the crops";
    }
}

// The same values as 16-bit and 32-bit floats give the same crops.
TEST(CropAndResize, HalfAndFloatImagesAgree)
{
    for (const char *method : {"bilinear", "bilinear_v2", "nearest"}) {
        SCOPED_TRACE(method);
        Crop f;
        f.method = method;
        f.xDims = {1, 4, 4, 2};
        f.x.clear();
        for (int i = 0; i < 32; ++i) {
            // The values are multiples of 0.25 from -0.5 to 1.0, which a 16-bit float holds
            // exactly, so encoding loses nothing and the crops can be compared for equality.
            f.x.push_back(0.25 * (i % 7) - 0.5);
        }
        f.boxes = {0.1f, 0.2f, 0.8f, 0.7f};
        f.cropSize = {3, 5};
        // Copied before either launch, so the two differ only in the image's element type.
        Crop h = f;
        h.code = kHalf;
        ASSERT_EQ(f.Run(), 0u);
        ASSERT_EQ(h.Run(), 0u);
        EXPECT_EQ(f.out, h.out);
    }
}

struct Refusal {
    const char *name;
    // Applied to a freshly built Crop, so each case has one deviation from a valid launch and no
    // edit leaks into the next.
    std::function<void(Crop &)> change;
    const char *message;
};

TEST(CropAndResize, RefusalsLeaveCropsUntouched)
{
    // Where several entries are bad the expected message pins the first: with batch 1 and indices
    // 0, 1, -1 it names position 1 and value 1, not the later -1. The output case describes 1 * 2
    // * 1 * 1 = 2 floats against the 4 the crops need.
    const std::vector<Refusal> cases = {
        {"method case differs", [](Crop &c) { c.method = "Bilinear"; }, "invalid method_: Bilinear"},
        {"method missing", [](Crop &c) { c.method = ""; }, "invalid method_: "},
        {"x rank 3", [](Crop &c) { c.xDims = {1, 3, 3}; }, "invalid x_shape size: 3"},
        {"image height 0", [](Crop &c) { c.xDims = {1, 0, 3, 1}; }, "image_height: 0, image_width: 3 should > 0"},
        {"boxes rank 1", [](Crop &c) { c.boxesDims = std::vector<int64_t>{4}; }, "invalid boxes shape size: 1"},
        {"boxes 3 columns", [](Crop &c) { c.boxesDims = std::vector<int64_t>{1, 3}; }, "boxes_shape dim[1]: 3 not equal to 4"},
        {"box counts differ", [](Crop &c) { c.indexDims = std::vector<int64_t>{2}; c.index = {0, 0}; },
         "inconsistent num_boxes, boxes_shape_[0]: 1,ox_index_shape_[0]: 2"},
        {"box_index without dims", [](Crop &c) { c.indexDims = std::vector<int64_t>{}; }, "invalid box_index shape size: 0"},
        {"crop_size rank 2", [](Crop &c) { c.cropSizeDims = {1, 2}; }, "invalid crop_size_shape size: 2"},
        {"crop_size of 3", [](Crop &c) { c.cropSizeDims = {3}; c.cropSize = {2, 2, 2}; },
         "invalid crop_size_shape[0]: 3"},
        {"crop height 0", [](Crop &c) { c.cropSize = {0, 2}; }, "crop_height: 0 and crop_width: 2 should > 0"},
        {"crop width negative", [](Crop &c) { c.cropSize = {2, -1}; }, "crop_height: 2 and crop_width: -1 should > 0"},
        {"box index equal to batch",
         [](Crop &c) { c.boxes = {0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1}; c.index = {0, 1, -1}; },
         "invalid box_index[1] value: 1"},
        {"box index negative", [](Crop &c) { c.boxes = {0, 0, 1, 1, 0, 0, 1, 1}; c.index = {0, -1}; },
         "invalid box_index[1] value: -1"},
        {"unsupported image type", [](Crop &c) { c.code = kUint32; }, "CropAndResize does not support x data type 8."},
        {"output described too small", [](Crop &c) { c.outDims = std::vector<int64_t>{1, 2, 1, 1}; },
         "crops need 4 floats, but the output has room for 2."},
    };
    for (const Refusal &r : cases) {
        SCOPED_TRACE(r.name);
        Crop c;
        r.change(c);
        LogCapture cap(3);
        EXPECT_EQ(c.Run(), 1u) << cap.Dump();
        if (r.message != nullptr) {
            EXPECT_TRUE(cap.Has(r.message, 3)) << cap.Dump();
        }
        // A refusal must come before the first write, so even a partly filled crop fails here.
        EXPECT_TRUE(c.Untouched());
    }
}

TEST(CropAndResize, OutputDescriptionWithRoomIsAccepted)
{
    Crop c;
    // Describes 1 * 2 * 2 * 1 = 4 floats, exactly what the crops need, so this is the boundary at
    // which a described output is still large enough.
    c.outDims = std::vector<int64_t>{1, 2, 2, 1};
    EXPECT_EQ(c.Run(), 0u);
    Crop none;  // no output description: the caller vouches for the room
    EXPECT_EQ(none.Run(), 0u);
}

TEST(CropAndResize, NoBoxesWritesNothing)
{
    Crop c;
    c.boxes.clear();
    c.index.clear();
    c.boxesDims = std::vector<int64_t>{0, 4};
    c.indexDims = std::vector<int64_t>{0};
    // With no boxes the derived need is 0, which would leave the guard cell alone to inspect; four
    // cells give a stray write more room to show.
    c.outFloats = 4;
    EXPECT_EQ(c.Run(), 0u);
    EXPECT_TRUE(c.Untouched());
}

TEST(CropAndResize, HostileLaunches)
{
    Crop base;
    const std::vector<uint8_t> xb = Encode(kFloat, base.x);
    // The overridden addresses point here and not at the Crop's own buffer, so this vector is the
    // one to check after each launch.
    std::vector<float> out(8, kUntouched);
    struct Case {
        const char *name;
        std::vector<uint64_t> io;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"no io addresses", {}, "Kernel:CropAndResize needs 5 io addresses, but got 0."},
        {"four io addresses",
         {Addr(xb.data()), Addr(base.boxes.data()), Addr(base.index.data()), Addr(base.cropSize.data())},
         "Kernel:CropAndResize needs 5 io addresses, but got 4."},
        {"null image", {0, Addr(base.boxes.data()), Addr(base.index.data()), Addr(base.cropSize.data()), Addr(out.data())},
         nullptr},
        {"null crop size", {Addr(xb.data()), Addr(base.boxes.data()), Addr(base.index.data()), 0, Addr(out.data())},
         nullptr},
        {"null crops", {Addr(xb.data()), Addr(base.boxes.data()), Addr(base.index.data()), Addr(base.cropSize.data()), 0},
         nullptr},
    };
    for (const Case &hc : cases) {
        SCOPED_TRACE(hc.name);
        // Supplies only the node description; its default shapes match the buffers of base that
        // the addresses refer to.
        Crop c;
        std::vector<uint64_t> io = hc.io;
        LogCapture cap(3);
        EXPECT_EQ(c.Run(&io), 1u) << cap.Dump();
        // The null address cases fix only the status and the untouched output, not the wording of
        // the log.
        if (hc.message != nullptr) {
            EXPECT_TRUE(cap.Has(hc.message, 3)) << cap.Dump();
        }
        EXPECT_EQ(out, std::vector<float>(8, kUntouched));
    }

    // Fewer input descriptions than the kernel reads.
    NodeDefWire node;
    // Built by hand because Run describes four inputs every time. Here two are described while all
    // five addresses are present, so the refusal can only come from the description count.
    node.Op("CropAndResize").AttrString("method", "bilinear").Input(kFloat, {1, 3, 3, 1}).Input(kFloat, {1, 4});
    tolvane_testing::LaunchBlock block;
    block.IoAddrs({Addr(xb.data()), Addr(base.boxes.data()), Addr(base.index.data()), Addr(base.cropSize.data()),
                   Addr(out.data())})
        .NodeDef(node.str());
    LogCapture cap(3);
    EXPECT_EQ(GetLib().cropAndResize(block.Build()), 1u);
    EXPECT_TRUE(cap.Has("needs 4 input descriptions", 3)) << cap.Dump();
    EXPECT_EQ(out, std::vector<float>(8, kUntouched));
}

// Extents beyond the 32-bit arithmetic, and crops whose size overflows, are
// refused before anything is read.
TEST(CropAndResize, ExtentsBeyond32BitsAreRefused)
{
    struct Case {
        const char *name;
        std::function<void(Crop &)> change;
    };
    // 2^31 is one more than the largest int32_t, 2147483647, and is shifted as int64_t because an
    // int cannot hold it. The image buffer still holds nine floats, so a kernel that trusted these
    // shapes would read far past it.
    const std::vector<Case> cases = {
        {"image width 2^31", [](Crop &c) { c.xDims = {1, 3, int64_t{1} << 31, 1}; }},
        {"depth 2^31", [](Crop &c) { c.xDims = {1, 3, 3, int64_t{1} << 31}; }},
        {"negative batch", [](Crop &c) { c.xDims = {-1, 3, 3, 1}; }},
        {"crops overflow", [](Crop &c) {
             // Each extent of 2^30 fits in 32 bits, but the crop size multiplies three of them to
             // 2^90, which does not fit even in 64 bits.
             c.xDims = {1, 3, 3, int64_t{1} << 30};
             c.cropSize = {1 << 30, 1 << 30};
             c.outFloats = 8;
         }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Crop c;
        k.change(c);
        // Without this, a depth of 2^31 would make Run allocate 2 * 2 * 2^31 = 2^33 floats for the
        // output.
        if (c.outFloats == 0) {
            c.outFloats = 8;
        }
        LogCapture cap(3);
        EXPECT_EQ(c.Run(), 1u) << cap.Dump();
        EXPECT_TRUE(c.Untouched());
    }
}

} // namespace
} // namespace image_test
