// ResizeBilinearV2 and ResizeNearestNeighborV2 through RunCpuKernel and
// RunCpuKernelWithBlock against resize_goldens.txt (make_resize_goldens.py:
// torch interpolate, numpy for the modes torch lacks); nearest-neighbour
// outputs compared byte for byte, NaN and -0 included.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "image_launch.h"
#include "tolvane_testing/log_capture.h"

namespace image_test {
namespace {

using tolvane_testing::NodeDefWire;

// One resize launch, with its settings and the output bytes it leaves. The defaults describe a
// bilinear float launch with both flags off. Set dims, oh and ow before Run, which reads dims[0]
// and dims[3].
struct Resize {
    bool nearest = false;
    int code = kFloat;
    bool align = false;
    bool half = false;
    std::vector<int64_t> dims;
    int32_t oh = 0;
    int32_t ow = 0;
    std::vector<uint8_t> out;

    // Returns the launch's status and leaves the result in out. The bytes of x must already be
    // encoded in the type that code names.
    uint32_t Run(const std::vector<uint8_t> &x, bool withBlock)
    {
        const std::vector<int32_t> size = {oh, ow};
        const size_t outElems = static_cast<size_t>(dims[0] * oh * ow * dims[3]);
        // Nearest-neighbour keeps the input type, while bilinear output is float for every input
        // type.
        const int outCode = nearest ? code : kFloat;
        // Eight marker bytes follow the result, so a write just past the end shows up. A half
        // output of 1x2x3x1 takes 12 bytes, with the markers starting at index 12.
        out.assign(outElems * ElementSize(outCode) + 8, 0xA5);
        NodeDefWire node;
        node.Op(nearest ? "ResizeNearestNeighborV2" : "ResizeBilinearV2")
            .AttrBool("align_corners", align)
            .AttrBool("half_pixel_centers", half)
            .Input(code, dims)
            .Input(kInt32, {2})
            .Output(outCode, {dims[0], oh, ow, dims[3]});
        return RunRegistered(node, {Addr(x.data()), Addr(size.data()), Addr(out.data())}, withBlock);
    }
};

TEST(Resize, MatchesReferences)
{
    const auto cases = ReadGoldenCases(RESIZE_GOLDENS);
    // Without a minimum count, an empty golden list would let the loop below pass without testing
    // anything.
    ASSERT_GT(cases.size(), 50u);
    bool withBlock = false;
    for (const GoldenCase &g : cases) {
        // The fields are name, mode, type code, two flags, four input dims and two output sizes,
        // and all are indexed below.
        ASSERT_EQ(g.head.size(), 11u);
        SCOPED_TRACE(g.head[0]);
        Resize r;
        r.nearest = g.head[1] == "nearest";
        r.code = std::stoi(g.head[2]);
        r.align = g.head[3] == "1";
        r.half = g.head[4] == "1";
        r.dims = {std::stoll(g.head[5]), std::stoll(g.head[6]), std::stoll(g.head[7]), std::stoll(g.head[8])};
        r.oh = std::stoi(g.head[9]);
        r.ow = std::stoi(g.head[10]);
        const std::vector<uint8_t> x = Encode(r.code, g.values.at("x"));
        const std::vector<double> &want = g.values.at("out");
        tolvane_testing::LogCapture cap(3);
        withBlock = !withBlock;  // both entries, alternately
        ASSERT_EQ(r.Run(x, withBlock), 0u) << cap.Dump();
        if (r.nearest) {
            const std::vector<uint8_t> bytes = Encode(r.code, want);
            // Bytes are compared because a NaN never equals itself and -0 equals 0 as values.
            ASSERT_EQ(std::vector<uint8_t>(r.out.begin(), r.out.begin() + static_cast<long>(bytes.size())), bytes);
            EXPECT_EQ(r.out[bytes.size()], 0xA5);
            continue;
        }
        ASSERT_EQ(r.out.size(), want.size() * 4 + 8);
        for (size_t i = 0; i < want.size(); ++i) {
            float got;
            std::memcpy(&got, r.out.data() + 4 * i, 4);
            // The tolerance is absolute near zero and relative for large values: an expected 100
            // allows 0.0011.
            ASSERT_NEAR(got, want[i], 1e-4 + 1e-5 * std::fabs(want[i])) << "element " << i;
        }
        EXPECT_EQ(r.out[want.size() * 4], 0xA5);
    }
}

// NaN, infinities, subnormals and -0 reach the output unchanged: copied
// bit for bit by the nearest-neighbour kernel, widened exactly by the
// bilinear kernel's same-size path.
TEST(Resize, SpecialValuesKeepTheirBits)
{
    // As half floats these are a NaN with a payload bit, minus infinity, the smallest subnormal,
    // -0, 1 and infinity.
    const std::vector<uint16_t> halves = {0x7E01, 0xFC00, 0x0001, 0x8000, 0x3C00, 0x7C00};
    std::vector<uint8_t> hx(halves.size() * 2);
    std::memcpy(hx.data(), halves.data(), hx.size());
    Resize nn;
    nn.nearest = true;
    nn.code = kHalf;
    nn.dims = {1, 2, 3, 1};
    nn.oh = 2;
    nn.ow = 3;
    ASSERT_EQ(nn.Run(hx, false), 0u);
    EXPECT_EQ(std::vector<uint8_t>(nn.out.begin(), nn.out.begin() + 12), hx);

    const std::vector<float> floats = {std::numeric_limits<float>::quiet_NaN(), -0.0f, -INFINITY, 1e-45f};
    std::vector<uint8_t> fx(16);
    std::memcpy(fx.data(), floats.data(), 16);
    // The copy keeps nearest set, so this launch is nearest-neighbour too.
    Resize up = nn;
    up.code = kFloat;
    up.dims = {1, 1, 1, 4};
    up.oh = 2;
    up.ow = 2;
    ASSERT_EQ(up.Run(fx, true), 0u);
    // The single source pixel holds four floats, so each of the four output pixels must repeat all
    // 16 input bytes.
    for (int p = 0; p < 4; ++p) {
        EXPECT_EQ(std::memcmp(up.out.data() + 16 * p, fx.data(), 16), 0) << "pixel " << p;
    }

    // Left at the default bilinear mode, with output size equal to input size.
    Resize same;
    same.code = kHalf;
    same.dims = {1, 2, 3, 1};
    same.oh = 2;
    same.ow = 3;
    ASSERT_EQ(same.Run(hx, false), 0u);
    for (size_t i = 0; i < halves.size(); ++i) {
        const float want = static_cast<float>(Eigen::numext::bit_cast<Eigen::half>(halves[i]));
        float got;
        std::memcpy(&got, same.out.data() + 4 * i, 4);
        EXPECT_EQ(std::memcmp(&got, &want, 4), 0) << i;
    }
}

} // namespace
} // namespace image_test
