// TransData through its exported entry: NCHW -> NC1HWC0 against numpy
// goldens (make_trans_data_goldens.py), the way back, and the refusals.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel_launch.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/log_capture.h"
#include "tolvane_testing/wire.h"

namespace {

using base_interface_test::FromHex;
using base_interface_test::Launch;
using base_interface_test::ToHex;
using tolvane_testing::LaunchBlock;
using tolvane_testing::NodeDefWire;

// Launches TransData with hand-built node definitions and raw buffers, then checks return codes,
// output contents and error lines. RunTransData carries the launches of every test except the one
// that leaves out an address. Expected data comes from stored golden rows, from an index formula
// or from small literals, while buffers prefilled with a marker value reveal unwanted writes. A
// golden row keeps the type code, the NCHW extents, C0 and the raw bytes of both layouts, so one
// row serves both directions.
struct Golden {
    int type;
    int64_t n, c, h, w, c0;
    std::vector<uint8_t> nchw, blocked;
};

std::vector<Golden> ReadGoldens()
{
    std::ifstream f(TRANS_DATA_GOLDENS);
    std::vector<Golden> all;
    std::string line;
    // One case per line: six numbers, then two hex strings. A file that cannot be opened gives an
    // empty list instead of an error, and the count assertion in the round-trip test turns that
    // into a failure.
    while (std::getline(f, line)) {
        std::istringstream ss(line);
        Golden g;
        std::string a, b;
        ss >> g.type >> g.n >> g.c >> g.h >> g.w >> g.c0 >> a >> b;
        g.nchw = FromHex(a);
        g.blocked = FromHex(b);
        all.push_back(g);
    }
    return all;
}

// One type code describes both sides, because the kernel takes its type from the output. srcFormat
// may stay empty since the conversion is chosen by dstFormat alone.
uint32_t RunTransData(int type, const std::vector<int64_t> &src, const std::vector<int64_t> &dst,
                      const std::string &dstFormat, const void *in, void *out, const std::string &srcFormat = "")
{
    LaunchBlock block;
    // Input first, then output: DoCompute reads address 0 as the source and address 1 as the
    // destination.
    block.AddIoAddr(in).AddIoAddr(out).NodeDef(NodeDefWire()
                                                   .Op("TransData")
                                                   .Input(type, src)
                                                   .Output(type, dst)
                                                   .AttrString("src_format", srcFormat)
                                                   .AttrString("dst_format", dstFormat)
                                                   .str());
    return Launch("TransData", block);
}

TEST(TransDataTest, RoundTripMatchesNumpy)
{
    const std::vector<Golden> goldens = ReadGoldens();
    // Without the exact count, a missing or shortened golden file would let the loop pass after
    // checking little or nothing.
    ASSERT_EQ(goldens.size(), 42u);
    for (const Golden &g : goldens) {
        // Rounds up to whole blocks: C 17 with C0 16 gives (17 + 15) / 16 = 2.
        const int64_t c1 = (g.c + g.c0 - 1) / g.c0;
        const std::vector<int64_t> nchw{g.n, g.c, g.h, g.w};
        const std::vector<int64_t> blocked{g.n, c1, g.h, g.w, g.c0};
        // The 16 extra bytes keep the marker 0xCD, so a write running past the expected size
        // changes the byte checked below.
        std::vector<uint8_t> out(g.blocked.size() + 16, 0xCD);
        ASSERT_EQ(RunTransData(g.type, nchw, blocked, "NC1HWC0", g.nchw.data(), out.data(), "NCHW"), 0u);
        EXPECT_EQ(ToHex(out.data(), g.blocked.size()), ToHex(g.blocked.data(), g.blocked.size()))
            << "type " << g.type << " C " << g.c;
        EXPECT_EQ(out[g.blocked.size()], 0xCD);  // nothing past the blocks

        std::vector<uint8_t> back(g.nchw.size() + 16, 0xCD);
        // Feeds the kernel's own blocked output back in, so the zero padding has to be dropped
        // again to reproduce the original bytes.
        ASSERT_EQ(RunTransData(g.type, blocked, nchw, "NCHW", out.data(), back.data(), "NC1HWC0"), 0u);
        EXPECT_EQ(ToHex(back.data(), g.nchw.size()), ToHex(g.nchw.data(), g.nchw.size()))
            << "type " << g.type << " C " << g.c;
        EXPECT_EQ(back[g.nchw.size()], 0xCD);
    }
}

// A wider device block than needed: block 1 positions past C are not read.
TEST(TransDataTest, NchwFromLargerBlocks)
{
    // Two blocks of 16 hold 32 channels but only 20 are wanted, so positions 4 to 15 of block 1
    // must be skipped.
    const int64_t n = 2, c1 = 2, h = 3, w = 3, c0 = 16, c = 20;
    std::vector<uint16_t> src(n * c1 * h * w * c0);
    for (size_t i = 0; i < src.size(); ++i) {
        // The 576 elements all fit in 16 bits, so each value is unique and tells which source
        // position was copied.
        src[i] = static_cast<uint16_t>(i);
    }
    std::vector<uint16_t> out(n * c * h * w, 0);
    // Type code 7 has 2-byte elements, which matches the uint16_t buffers.
    ASSERT_EQ(RunTransData(7, {n, c1, h, w, c0}, {n, c, h, w}, "NCHW", src.data(), out.data()), 0u);
    for (int64_t ni = 0; ni < n; ++ni) {
        for (int64_t ci = 0; ci < c; ++ci) {
            for (int64_t hi = 0; hi < h; ++hi) {
                for (int64_t wi = 0; wi < w; ++wi) {
                    // For n 0, c 17, h 1, w 2 this gives ((1 * 3 + 1) * 3 + 2) * 16 + 1 = 225, and
                    // the matching output index is (17 * 3 + 1) * 3 + 2 = 158.
                    const int64_t from = (((ni * c1 + ci / c0) * h + hi) * w + wi) * c0 + ci % c0;
                    EXPECT_EQ(out[((ni * c + ci) * h + hi) * w + wi], src[from]);
                }
            }
        }
    }
}

TEST(TransDataTest, SizeMapAndZeroBatch)
{
    std::vector<uint16_t> in(12, 7), out(32, 5);
    // With N 0 both element counts are 0, so the size check passes and the launch succeeds without
    // touching the output.
    EXPECT_EQ(RunTransData(1, {0, 3, 2, 2}, {0, 1, 2, 2, 16}, "NC1HWC0", in.data(), out.data()), 0u);
    EXPECT_EQ(out, std::vector<uint16_t>(32, 5));
}

// One launch that must fail. The message is a fragment of the logged text, and src and dst are
// signed so that a negative extent can be passed.
struct RefusalCase {
    const char *name;
    int type;
    std::vector<int64_t> src, dst;
    std::string dstFormat;
    const char *message;
    size_t lines;  // error lines of the kernel unit expected
};

TEST(TransDataTest, RefusedLaunchesWriteNothing)
{
    const std::vector<RefusalCase> rows = {
        {"rank0_input", 1, {}, {1, 1, 1, 1, 16}, "NC1HWC0", "data shape is empty.", 1},
        {"rank0_output", 1, {1, 1, 1, 1}, {}, "NC1HWC0", "data shape is empty.", 1},
        {"bad_type_checked_first", 5, {1, 1, 1, 1}, {1, 1, 1, 1, 16}, "nchw", "Invalid datatype..", 1},
        {"lower_case_format", 1, {1, 1, 1, 1}, {1, 1, 1, 1, 16}, "nc1hwc0", "Unexpected format[nc1hwc0]", 1},
        {"empty_format", 1, {1, 1, 1, 1}, {1, 1, 1, 1, 16}, "", "Unexpected format[]", 1},
        {"three_dim_source", 1, {1, 3, 2}, {1, 1, 3, 2, 16}, "NC1HWC0",
         "Invalid host shape, host shape dims: 3, expect dims: 4", 1},
        {"three_dim_destination", 1, {1, 1, 2, 2, 16}, {1, 3, 2}, "NCHW",
         "Invalid host shape, host shape dims: 3, expect dims: 4", 1},
        // One line and a failure for element sizes the copy does not handle.
        {"one_byte_type", 2, {1, 3, 2, 2}, {1, 1, 2, 2, 32}, "NC1HWC0", "Trans data not support size 1", 1},
        {"four_byte_type", 0, {1, 3, 2, 2}, {1, 1, 2, 2, 16}, "NC1HWC0", "Trans data not support size 4", 1},
        {"four_byte_type_back", 0, {1, 1, 2, 2, 16}, {1, 3, 2, 2}, "NCHW", "Trans data not support size 4", 1},
        {"source_rank_four_for_nchw", 1, {1, 1, 2, 2}, {1, 3, 2, 2}, "NCHW", "Invalid device shape", 1},
        {"c0_zero", 1, {1, 1, 2, 2, 0}, {1, 3, 2, 2}, "NCHW", "Invalid device shape", 1},
        {"blocks_below_channels", 1, {1, 1, 2, 2, 16}, {1, 17, 2, 2}, "NCHW", "Invalid device shape", 1},
        {"source_smaller_than_walk", 1, {1, 2, 1, 1, 16}, {1, 17, 2, 2}, "NCHW", "Invalid device shape", 1},
        {"output_smaller_than_blocks", 1, {1, 17, 2, 2}, {1, 1, 2, 2, 16}, "NC1HWC0", "NC1HWC0 needs", 1},
        {"negative_dim", 1, {1, -3, 2, 2}, {1, 1, 2, 2, 16}, "NC1HWC0", "is negative", 1},
    };
    for (const RefusalCase &r : rows) {
        tolvane_testing::LogCapture log;
        // The marker 5 differs from the input value 9 and from zero padding, so either a copied
        // element or a padded one would show. The buffers are larger than any row's shapes
        // describe.
        std::vector<uint16_t> in(4096, 9), out(4096, 5);
        // Parsing failures and conversion failures share the return code 2, so the message is what
        // tells the rows apart.
        EXPECT_EQ(RunTransData(r.type, r.src, r.dst, r.dstFormat, in.data(), out.data()), 2u) << r.name;
        EXPECT_TRUE(log.Has(r.message, 3)) << r.name << "\n" << log.Dump();
        EXPECT_EQ(log.Count("trans_data_kernels", 3), r.lines) << r.name << "\n" << log.Dump();
        EXPECT_EQ(out, std::vector<uint16_t>(4096, 5)) << r.name;
    }
}

TEST(TransDataTest, SourceFormatIsIgnored)
{
    // Three channels fill the start of a single 16-element block, giving 1, 2, 3 and then zeros.
    std::vector<uint16_t> in{1, 2, 3}, a(16, 0), b(16, 0);
    ASSERT_EQ(RunTransData(1, {1, 3, 1, 1}, {1, 1, 1, 1, 16}, "NC1HWC0", in.data(), a.data(), ""), 0u);
    ASSERT_EQ(RunTransData(1, {1, 3, 1, 1}, {1, 1, 1, 1, 16}, "NC1HWC0", in.data(), b.data(), "whatever"), 0u);
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::vector<uint16_t>(a.begin(), a.begin() + 4), (std::vector<uint16_t>{1, 2, 3, 0}));
}

TEST(TransDataTest, TooFewIoAddresses)
{
    tolvane_testing::LogCapture log;
    LaunchBlock block;
    std::vector<uint16_t> in(4);
    // The definition describes an input and an output but only one address is supplied, so
    // DoCompute has to return before TransFormat runs.
    block.AddIoAddr(in.data()).NodeDef(NodeDefWire()
                                           .Input(1, {1, 1, 2, 2})
                                           .Output(1, {1, 1, 2, 2, 16})
                                           .AttrString("dst_format", "NC1HWC0")
                                           .str());
    EXPECT_EQ(Launch("TransData", block), 2u);
    EXPECT_TRUE(log.Has("needs 2 io addresses", 3)) << log.Dump();
}

} // namespace
