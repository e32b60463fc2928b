// Launches that break the kernels' assumptions: short io lists, missing
// descriptions, null addresses, too little output room, extents beyond the
// 32-bit indexing, buffers at element-aligned but not 16-byte-aligned
// addresses. Each is refused with an error line (or, for the offsets,
// computed correctly) and none reaches an assertion of the expression.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "mirror_pad_launch.h"
#include "tolvane_testing/log_capture.h"

namespace mirror_pad_test {
namespace {

using tolvane_testing::LogCapture;
using tolvane_testing::NodeDefWire;
using tolvane_testing::Wire;

// A float32 [3, 4] tensor padded by (1, 1) on both dims (output [5, 6]),
// with the buffers a launch normally has.
struct Fixture {
    std::vector<float> x = std::vector<float>(12, 1.5f);
    std::vector<int32_t> pads = {1, 1, 1, 1};
    std::vector<float> out = std::vector<float>(64, -7.0f);
    uint64_t X() { return Addr(x.data()); }
    uint64_t P() { return Addr(pads.data()); }
    uint64_t O() { return Addr(out.data()); }
    bool OutTouched() const
    {
        for (float v : out) {
            if (v != -7.0f) {
                return true;
            }
        }
        return false;
    }
};

// Output description carrying only a byte size.
std::string OutputWithDataSize(int type, uint64_t dataSize)
{
    Wire tensor;
    tensor.Varint(2, static_cast<uint64_t>(type)).Varint(6, dataSize);
    return Wire().Message(5, tensor).str();
}

struct HostileCase {
    const char *name;
    const char *op;
    std::string node;           // serialized node description
    std::vector<uint64_t> io;   // io addresses
    uint32_t status;
    const char *message;
};

std::string Standard(const char *op, const std::vector<int64_t> &xDims,
                     const std::optional<std::vector<int64_t>> &outDims = std::nullopt, int xType = kFloat)
{
    return Node(op, xType, kInt32, "REFLECT", xDims, outDims).str();
}

TEST(MirrorPadHostileTest, RefusedBeforeAnythingIsRead)
{
    Fixture f;
    std::vector<int32_t> zeroPads(4, 0);
    std::vector<int32_t> symPad = {0, 1};
    const uint64_t Z = Addr(zeroPads.data());
    const int64_t big = int64_t{1} << 31;
    NodeDefWire oneInput;
    oneInput.Op("MirrorPad").AttrString("mode", "REFLECT").Input(kFloat, {3, 4});
    NodeDefWire noInputs;
    noInputs.Op("MirrorPadGrad").AttrString("mode", "SYMMETRIC");
    const std::string gradNode = Node("MirrorPadGrad", kFloat, kInt32, "REFLECT", {5, 6}, std::nullopt).str();
    const std::string symmetric1 = Node("MirrorPad", kFloat, kInt32, "SYMMETRIC", {big - 1}, std::nullopt).str();

    const HostileCase cases[] = {
        {"no io addresses", "MirrorPad", Standard("MirrorPad", {3, 4}), {}, 1, "io address num: 0"},
        {"two io addresses", "MirrorPad", Standard("MirrorPad", {3, 4}), {f.X(), f.P()}, 1, "io address num: 2"},
        {"grad two io addresses", "MirrorPadGrad", gradNode, {f.X(), f.P()}, 1, "io address num: 2"},
        {"one input described", "MirrorPad", oneInput.str(), {f.X(), f.P(), f.O()}, 1, "inputs num: 1"},
        {"no inputs described", "MirrorPadGrad", noInputs.str(), {f.X(), f.P(), f.O()}, 1, "inputs num: 0"},
        {"null x", "MirrorPad", Standard("MirrorPad", {3, 4}), {0, f.P(), f.O()}, 1, "input x has a null address"},
        {"null paddings", "MirrorPad", Standard("MirrorPad", {3, 4}), {f.X(), 0, f.O()}, 1,
         "paddings has a null address"},
        {"null output", "MirrorPad", Standard("MirrorPad", {3, 4}), {f.X(), f.P(), 0}, 1,
         "output has a null address"},
        {"grad null x", "MirrorPadGrad", gradNode, {0, f.P(), f.O()}, 1, "input x has a null address"},
        {"grad null paddings", "MirrorPadGrad", gradNode, {f.X(), 0, f.O()}, 1, "paddings has a null address"},
        {"grad null output", "MirrorPadGrad", gradNode, {f.X(), f.P(), 0}, 1, "output has a null address"},
        {"described shape too small", "MirrorPad", Standard("MirrorPad", {3, 4}, std::vector<int64_t>{5, 5}),
         {f.X(), f.P(), f.O()}, 1, "output room: 100 bytes, but 120 bytes needed"},
        {"described size too small", "MirrorPad", Standard("MirrorPad", {3, 4}) + OutputWithDataSize(kFloat, 119),
         {f.X(), f.P(), f.O()}, 1, "output room: 119 bytes, but 120 bytes needed"},
        {"grad described shape too small", "MirrorPadGrad",
         Node("MirrorPadGrad", kFloat, kInt32, "REFLECT", {5, 6}, std::vector<int64_t>{3, 3}).str(),
         {f.X(), f.P(), f.O()}, 1, "output room: 36 bytes, but 48 bytes needed"},
        {"copy needs room too", "MirrorPad", Standard("MirrorPad", {3, 4}, std::vector<int64_t>{11}),
         {f.X(), Z, f.O()}, 1, "output room: 44 bytes, but 48 bytes needed"},
        {"input extent 2^31", "MirrorPad", Standard("MirrorPad", {big}), {f.X(), Z, f.O()}, 1,
         "input dim_size[0]: 2147483648 is beyond"},
        {"input extent 2^32 + 3", "MirrorPad", Standard("MirrorPad", {(int64_t{1} << 32) + 3}), {f.X(), Z, f.O()},
         1, "input dim_size[0]: 4294967299 is beyond"},
        {"output extent 2^31", "MirrorPad", symmetric1, {f.X(), Addr(symPad.data()), f.O()}, 1,
         "output dim_size[0]: 2147483648 is beyond"},
        {"element count 2^32", "MirrorPad", Standard("MirrorPad", {65536, 65536}), {f.X(), Z, f.O()}, 1,
         "element count of input or output is 2^31 or more"},
        {"grad extent 2^31", "MirrorPadGrad",
         Node("MirrorPadGrad", kFloat, kInt32, "SYMMETRIC", {big}, std::nullopt).str(), {f.X(), Z, f.O()}, 1, "input dim_size[0]: 2147483648 is beyond"},
        {"grad element count 2^31", "MirrorPadGrad",
         Node("MirrorPadGrad", kFloat, kInt32, "SYMMETRIC", {32768, 65536}, std::nullopt).str(), {f.X(), Z, f.O()},
         1, "element count of input or output is 2^31 or more"},
    };
    for (const HostileCase &c : cases) {
        Fixture fresh;
        f.out = fresh.out;
        LogCapture log;
        tolvane_testing::LaunchBlock block;
        block.IoAddrs(c.io).NodeDef(c.node);
        tolvane_testing::EntryFn fn = Entry(c.op);
        ASSERT_NE(fn, nullptr);
        EXPECT_EQ(fn(block.Build()), c.status) << c.name << '\n' << log.Dump();
        EXPECT_TRUE(log.Has(c.message)) << c.name << '\n' << log.Dump();
        EXPECT_FALSE(f.OutTouched()) << c.name;
    }
}

TEST(MirrorPadHostileTest, DescribedRoomIsEnoughOrUnknown)
{
    // Exactly the room needed, a larger room, a partly unknown shape and no
    // output description at all are accepted.
    const std::vector<std::string> nodes = {
        Standard("MirrorPad", {3, 4}, std::vector<int64_t>{5, 6}),
        Standard("MirrorPad", {3, 4}, std::vector<int64_t>{64}),
        Standard("MirrorPad", {3, 4}, std::vector<int64_t>{-1, 6}),
        Standard("MirrorPad", {3, 4}) + OutputWithDataSize(kFloat, 120),
        Standard("MirrorPad", {3, 4}),
    };
    for (const std::string &node : nodes) {
        Fixture f;
        tolvane_testing::LaunchBlock block;
        block.IoAddrs({f.X(), f.P(), f.O()}).NodeDef(node);
        EXPECT_EQ(Entry("MirrorPad")(block.Build()), 0u);
        EXPECT_EQ(f.out[29], 1.5f);
        EXPECT_EQ(f.out[30], -7.0f);
    }
}

TEST(MirrorPadHostileTest, EmptyTensorsNeedNoAddress)
{
    // Nothing to read or write: null data addresses are fine, and the
    // zero-byte copy is skipped.
    std::vector<int32_t> pads = {0, 0};
    for (const char *op : {"MirrorPad", "MirrorPadGrad"}) {
        tolvane_testing::LaunchBlock block;
        block.IoAddrs({0, Addr(pads.data()), 0})
            .NodeDef(Node(op, kFloat, kInt32, "SYMMETRIC", {0}, std::nullopt).str());
        EXPECT_EQ(Entry(op)(block.Build()), 0u) << op;
    }
}

// Buffers at element-aligned addresses that are not 16-byte aligned give
// the same results as aligned ones.
template <typename T>
void ExpectSameAtOffset(const char *op, int type, size_t offset)
{
    const std::vector<int64_t> xDims = std::string(op) == "MirrorPad" ? std::vector<int64_t>{7, 9}
                                                                      : std::vector<int64_t>{9, 13};
    const std::vector<int64_t> pads = {1, 1, 2, 2};
    const size_t xCount = static_cast<size_t>(Count(xDims));
    const size_t outCount = std::string(op) == "MirrorPad" ? 9 * 13 : 7 * 9;
    std::vector<T> values(xCount);
    for (size_t i = 0; i < xCount; ++i) {
        values[i] = static_cast<T>(i * 3 + 1);
    }
    std::vector<uint8_t> aligned(xCount * sizeof(T));
    std::memcpy(aligned.data(), values.data(), aligned.size());
    std::vector<uint8_t> alignedOut(outCount * sizeof(T));
    ASSERT_EQ(RunOp(op, type, kInt64, kReflect, xDims, pads, aligned, alignedOut, std::nullopt), 0u);

    alignas(16) static uint8_t xArena[4096];
    alignas(16) static uint8_t outArena[4096];
    std::memcpy(xArena + offset, values.data(), aligned.size());
    std::memset(outArena, 0, sizeof(outArena));
    const std::vector<uint8_t> p = PaddingsBytes(pads, kInt64);
    ASSERT_EQ(Launch(op, Node(op, type, kInt64, "REFLECT", xDims, std::nullopt),
                     {Addr(xArena + offset), Addr(p.data()), Addr(outArena + offset)}),
              0u);
    EXPECT_EQ(std::memcmp(outArena + offset, alignedOut.data(), alignedOut.size()), 0) << op << " offset " << offset;
}

TEST(MirrorPadHostileTest, BuffersAtOffsetsFourAndEight)
{
    for (const char *op : {"MirrorPad", "MirrorPadGrad"}) {
        ExpectSameAtOffset<float>(op, kFloat, 4);
        ExpectSameAtOffset<int32_t>(op, kInt32, 4);
        ExpectSameAtOffset<int32_t>(op, kInt32, 8);
        ExpectSameAtOffset<double>(op, kDouble, 8);
        ExpectSameAtOffset<int64_t>(op, kInt64, 8);
        ExpectSameAtOffset<uint16_t>(op, kUint16, 4);
    }
}

} // namespace
} // namespace mirror_pad_test
