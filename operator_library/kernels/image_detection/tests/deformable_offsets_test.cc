// DeformableOffsets through RunCpuKernel and RunCpuKernelWithBlock, bit for
// bit against the numpy float16 transcription of deformable_offsets_goldens.txt
// (make_deformable_offsets_goldens.py): both offsets types and layouts,
// groups, dilation, stride, and the failing cases with the cells written
// before the failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "image_launch.h"
#include "tolvane_testing/log_capture.h"

namespace image_test {
namespace {

using tolvane_testing::NodeDefWire;

// Replays golden cases through the registered kernel and compares output bytes, so no float
// tolerance is involved. Inputs and expected outputs are stored as bit patterns written as
// numbers; they are read as doubles, turned back into raw bytes and passed by address. This helper
// converts the integer lists, such as shapes and attributes, and throws if a case lacks the key.
std::vector<int64_t> Ints(const GoldenCase &g, const char *key)
{
    const std::vector<double> &v = g.values.at(key);
    return std::vector<int64_t>(v.begin(), v.end());
}

// Each number is a bit pattern and not a value: 18176 becomes the 16-bit pattern 0x4700, which is
// the half 7.0. A double holds every 32-bit integer exactly, so no bits are lost on the way.
template <typename Bits>
std::vector<uint8_t> BitsToBytes(const std::vector<double> &v)
{
    std::vector<uint8_t> bytes(v.size() * sizeof(Bits));
    for (size_t i = 0; i < v.size(); ++i) {
        const Bits b = static_cast<Bits>(v[i]);
        std::memcpy(bytes.data() + i * sizeof(Bits), &b, sizeof(Bits));
    }
    return bytes;
}

TEST(DeformableOffsets, MatchesFloat16Transcription)
{
    const auto cases = ReadGoldenCases(DEFORMABLE_OFFSETS_GOLDENS);
    ASSERT_GT(cases.size(), 20u);
    bool withBlock = false;
    for (const GoldenCase &g : cases) {
        ASSERT_EQ(g.head.size(), 4u);
        SCOPED_TRACE(g.head[0]);
        const int otype = std::stoi(g.head[1]);
        const std::string format = g.head[2];
        const uint32_t status = static_cast<uint32_t>(std::stoul(g.head[3]));
        const std::vector<int64_t> xdims = Ints(g, "xdims");
        const std::vector<int64_t> ydims = Ints(g, "ydims");
        const std::vector<int64_t> ksize = Ints(g, "ksize");
        const int64_t groups = Ints(g, "groups")[0];
        const std::vector<uint8_t> x = BitsToBytes<uint16_t>(g.values.at("x"));
        const std::vector<uint8_t> offsets = otype == kHalf ? BitsToBytes<uint16_t>(g.values.at("offsets"))
                                                            : BitsToBytes<uint32_t>(g.values.at("offsets"));
        const std::vector<uint8_t> want = BitsToBytes<uint16_t>(g.values.at("y"));
        const int64_t n = xdims[0];
        const int64_t h = format == "NCHW" ? xdims[2] : xdims[1];
        const int64_t w = format == "NCHW" ? xdims[3] : xdims[2];
        // Cells the kernel never reaches keep this pattern, so comparing the whole output also
        // checks where a failing case stopped writing.
        std::vector<uint8_t> y = BitsToBytes<uint16_t>(std::vector<double>(want.size() / 2, 0x4700));  // 7.0
        // Two bytes past the last cell act as a guard against overrun.
        y.resize(y.size() + 2, 0xEE);
        NodeDefWire node;
        node.Op("DeformableOffsets")
            .AttrListInt("strides", Ints(g, "strides"))
            .AttrListInt("pads", Ints(g, "pads"))
            .AttrListInt("ksize", ksize)
            .AttrListInt("dilations", Ints(g, "dilations"))
            .AttrString("data_format", format)
            .AttrInt("deformable_groups", groups)
            .Input(kHalf, xdims)
            .Input(otype, {n, groups * ksize[0] * ksize[1] * 3, h, w})
            .Output(kHalf, ydims);
        // Alternates the entry point from case to case, so both are covered but each case runs
        // through just one of them.
        withBlock = !withBlock;
        tolvane_testing::LogCapture cap(3);
        const uint32_t ret = RunRegistered(node, {Addr(x.data()), Addr(offsets.data()), Addr(y.data())}, withBlock);
        // Any nonzero golden status is expected as the single failure code that the scheduler
        // sees.
        EXPECT_EQ(ret, status == 0 ? 0u : kRunFailed) << cap.Dump();
        EXPECT_EQ(std::vector<uint8_t>(y.begin(), y.begin() + static_cast<long>(want.size())), want);
        EXPECT_EQ(y[want.size()], 0xEE);
    }
}

} // namespace
} // namespace image_test
