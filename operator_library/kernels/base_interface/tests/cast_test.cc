// Cast through its exported entry: the 144-pair matrix over special values
// against committed goldens (make_cast_goldens.py), aliasing, and refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel_launch.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/log_capture.h"
#include "tolvane_testing/wire.h"

namespace {

using base_interface_test::Launch;
using tolvane_testing::LaunchBlock;
using tolvane_testing::NodeDefWire;

// Bytes per element for a type code. Codes without a case, such as 9, 10 and 11, fall to the
// default of 8, so a new narrower type needs its own case or the size checks on the goldens fail.
size_t SizeOf(int code)
{
    switch (code) {
        case 0: case 3: case 8: return 4;
        case 1: case 6: case 7: return 2;
        case 2: case 4: case 12: return 1;
        default: return 8;
    }
}

using base_interface_test::FromHex;
using base_interface_test::ToHex;

struct Golden {
    int src, dst;
    size_t count;
    std::vector<uint8_t> in, out;
};

// Reads one pair per line: source code, destination code, element count, then input and output
// bytes in hex, separated by blanks. A file that cannot be opened gives an empty list and no
// error, so callers must check what they get.
std::vector<Golden> ReadGoldens()
{
    std::ifstream f(CAST_GOLDENS);
    std::vector<Golden> all;
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream ss(line);
        Golden g;
        std::string in, out;
        ss >> g.src >> g.dst >> g.count >> in >> out;
        g.in = FromHex(in);
        g.out = FromHex(out);
        all.push_back(g);
    }
    return all;
}

// Gives input and output the same dims. Addresses are plain integers, so a test can pass one
// buffer for both sides.
uint32_t RunCast(int src, int dst, const std::vector<int64_t> &dims, uint64_t in, uint64_t out)
{
    LaunchBlock block;
    block.AddIoAddr(in).AddIoAddr(out).NodeDef(NodeDefWire().Op("Cast").Input(src, dims).Output(dst, dims).str());
    return Launch("Cast", block);
}

TEST(CastTest, AllPairsMatchGoldens)
{
    const std::vector<Golden> goldens = ReadGoldens();
    // 144 is 12 source types times 12 destination types. This also stops the test from passing
    // with no work done when the goldens file is missing.
    ASSERT_EQ(goldens.size(), 144u);
    for (const Golden &g : goldens) {
        // The golden bytes must match the count before the launch, because the kernel is told only
        // the count and would read or write past a shorter buffer.
        ASSERT_EQ(g.in.size(), g.count * SizeOf(g.src));
        ASSERT_EQ(g.out.size(), g.count * SizeOf(g.dst));
        // Eight spare bytes marked 0xAB follow the output and are checked after the launch.
        std::vector<uint8_t> out(g.out.size() + 8, 0xAB);
        ASSERT_EQ(RunCast(g.src, g.dst, {static_cast<int64_t>(g.count)}, reinterpret_cast<uint64_t>(g.in.data()),
                          reinterpret_cast<uint64_t>(out.data())),
                  0u);
        for (size_t i = 0; i < g.count; ++i) {
            const size_t w = SizeOf(g.dst);
            // Elements are compared as bytes, not as numbers, so NaN payloads and the sign of zero
            // count, and a NaN can equal itself.
            EXPECT_EQ(ToHex(out.data() + i * w, w), ToHex(g.out.data() + i * w, w))
                << "pair " << g.src << "->" << g.dst << " element " << i << " input "
                << ToHex(g.in.data() + i * SizeOf(g.src), SizeOf(g.src));
        }
        for (size_t i = g.out.size(); i < out.size(); ++i) {
            EXPECT_EQ(out[i], 0xAB) << "pair " << g.src << "->" << g.dst << " wrote past the output";
        }
    }
}

// Input and output at the same address, for widening, narrowing and
// identity pairs: the result equals the separate-buffer result.
TEST(CastTest, AliasedInputAndOutput)
{
    const std::vector<Golden> goldens = ReadGoldens();
    // Widening in place is the hard direction: for 2 to 9 an element grows from 1 byte to 8, so
    // writing element 0 first would overwrite inputs 1 to 7 before they are read. Narrowing has
    // the opposite hazard when run from the end.
    const std::vector<std::pair<int, int>> pairs = {{2, 9}, {0, 11}, {11, 0}, {0, 1}, {1, 11}, {12, 11},
                                                    {9, 2}, {3, 3}, {10, 0}, {11, 12}};
    for (const auto &[src, dst] : pairs) {
        const Golden *g = nullptr;
        for (const Golden &c : goldens) {
            if (c.src == src && c.dst == dst) {
                g = &c;
            }
        }
        // A pair absent from the goldens stops the test here, before the null pointer is used.
        ASSERT_NE(g, nullptr);
        // The shared buffer must hold the larger side. After a narrowing cast the bytes past the
        // output are leftover input, so the comparison below covers the output size only.
        std::vector<uint8_t> buf(std::max(g->in.size(), g->out.size()), 0);
        std::memcpy(buf.data(), g->in.data(), g->in.size());
        const uint64_t addr = reinterpret_cast<uint64_t>(buf.data());
        ASSERT_EQ(RunCast(src, dst, {static_cast<int64_t>(g->count)}, addr, addr), 0u);
        EXPECT_EQ(ToHex(buf.data(), g->out.size()), ToHex(g->out.data(), g->out.size())) << src << "->" << dst;
    }
}

// The element count is the product of the dims: no dims give 1, any zero gives 0, and {2, 3} gives
// 6. Both buffers hold seven elements, so at least one output must keep its -1 and show that the
// cast stopped at the count.
TEST(CastTest, ShapeGivesTheCount)
{
    struct Row {
        const char *name;
        std::vector<int64_t> dims;
        size_t converted;
    };
    for (const Row &r : std::vector<Row>{{"scalar", {}, 1}, {"zero_dim", {3, 0, 2}, 0}, {"matrix", {2, 3}, 6}}) {
        std::vector<int32_t> in{1, 2, 3, 4, 5, 6, 7};
        std::vector<int64_t> out(7, -1);
        ASSERT_EQ(RunCast(3, 9, r.dims, reinterpret_cast<uint64_t>(in.data()),
                          reinterpret_cast<uint64_t>(out.data())),
                  0u)
            << r.name;
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i], i < r.converted ? static_cast<int64_t>(i + 1) : -1) << r.name << " " << i;
        }
    }
}

TEST(CastTest, RefusedLaunches)
{
    std::vector<float> in(4, 1.0f), out(4, 0.0f);
    const uint64_t a = reinterpret_cast<uint64_t>(in.data());
    const uint64_t b = reinterpret_cast<uint64_t>(out.data());
    struct Row {
        const char *name;
        std::string nodeDef;
        std::vector<uint64_t> io;
        const char *message;
    };
    // The two size rows differ in where they break. 2^40 * 2^40 is 2^80 and no longer fits the
    // 64-bit element count, while 2^62 does fit, but at 4 bytes each it comes to 2^64 bytes.
    const std::vector<Row> rows = {
        {"unknown_source_type", NodeDefWire().Input(13, {4}).Output(0, {4}).str(), {a, b}, "is not supported"},
        {"unknown_destination_type", NodeDefWire().Input(0, {4}).Output(5, {4}).str(), {a, b}, "is not supported"},
        {"no_output", NodeDefWire().Input(0, {4}).str(), {a, b}, "needs one input and one output"},
        {"no_input", NodeDefWire().Output(0, {4}).str(), {a, b}, "needs one input and one output"},
        {"one_io_address", NodeDefWire().Input(0, {4}).Output(3, {4}).str(), {a}, "needs 2 io addresses"},
        {"null_output", NodeDefWire().Input(0, {4}).Output(3, {4}).str(), {a, 0}, "address is null"},
        {"negative_dim", NodeDefWire().Input(0, {-4}).Output(3, {4}).str(), {a, b}, "is negative"},
        {"count_overflow", NodeDefWire().Input(0, {1LL << 40, 1LL << 40}).Output(3, {4}).str(), {a, b},
         "overflows"},
        {"count_too_large", NodeDefWire().Input(0, {1LL << 62}).Output(3, {4}).str(), {a, b}, "too large"},
    };
    for (const Row &r : rows) {
        tolvane_testing::LogCapture log;
        LaunchBlock block;
        // The address list is passed as it stands, so a row can supply one address or a zero.
        block.IoAddrs(r.io).NodeDef(r.nodeDef);
        EXPECT_EQ(Launch("Cast", block), 1u) << r.name;
        EXPECT_TRUE(log.Has(r.message, 3)) << r.name << "\n" << log.Dump();
        // A refused launch must leave the output as it was; the input is all ones, so even a
        // partial cast would show.
        EXPECT_EQ(out, std::vector<float>(4, 0.0f)) << r.name;
    }
}

} // namespace
