// The shape-only copies, IsFinite and EndOfSequence through their exported
// entries.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <cstring>
#include <memory>
#include <numeric>

#include "kernel_loader.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/log_capture.h"
#include "tolvane_testing/wire.h"

namespace {

using array_shape_test::Entry;
using tolvane_testing::LaunchBlock;
using tolvane_testing::LogCapture;
using tolvane_testing::NodeDefWire;

const char *const kCopyKernels[] = {"ExpandDims", "Flatten", "Reshape", "Squeeze"};

struct TypeSize {
    int32_t code;
    size_t size;
};
const TypeSize kAllTypes[] = {{0, 4}, {1, 2}, {2, 1}, {3, 4}, {4, 1}, {6, 2},
                              {7, 2}, {8, 4}, {9, 8}, {10, 8}, {11, 8}, {12, 1}};

uint32_t RunCopy(const char *name, int32_t code, const std::vector<int64_t> &inShape,
                 const std::vector<int64_t> &outShape, const std::vector<uint8_t> &in, std::vector<uint8_t> &out)
{
    NodeDefWire w;
    w.Op(name).Input(code, inShape).Output(code, outShape).AttrInt("axis", 1);
    LaunchBlock block;
    block.AddIoAddr(in.data()).AddIoAddr(out.data()).NodeDef(w.str());
    return Entry(name)(block.Build());
}

TEST(ShapeCopy, EveryKernelCopiesTheInputBytesForEveryType)
{
    for (const char *name : kCopyKernels) {
        for (TypeSize t : kAllTypes) {
            SCOPED_TRACE(std::string(name) + " type " + std::to_string(t.code));
            struct ShapeCase {
                std::vector<int64_t> in;
                std::vector<int64_t> out;
                size_t elements;
            };
            // numpy's reshape keeps the bytes; the described output shape
            // (even one of another element count) changes nothing.
            for (const ShapeCase &s : {ShapeCase{{2, 3}, {6}, 6}, ShapeCase{{}, {1, 1}, 1}, ShapeCase{{3, 1}, {3}, 3},
                                       ShapeCase{{2, 2}, {7}, 4}, ShapeCase{{0, 4}, {0}, 0}}) {
                std::vector<uint8_t> in(s.elements * t.size + 1);
                std::iota(in.begin(), in.end(), 1);
                std::vector<uint8_t> out(in.size() + 8, 0xEE);
                ASSERT_EQ(RunCopy(name, t.code, s.in, s.out, in, out), 0u);
                for (size_t i = 0; i < out.size(); ++i) {
                    ASSERT_EQ(out[i], i < s.elements * t.size ? in[i] : 0xEE) << i;
                }
            }
        }
    }
}

TEST(ShapeCopy, RefusalsLeaveTheOutputUntouched)
{
    for (const char *name : kCopyKernels) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> in(16, 1), out(16, 0xEE);
        for (int32_t code : {5, 13, 28}) {
            LogCapture log;
            EXPECT_EQ(RunCopy(name, code, {4}, {4}, in, out), 2u);
            EXPECT_TRUE(log.Has("don't support input tensor types", 3)) << log.Dump();
        }
        EXPECT_EQ(RunCopy(name, 0, {-1, 2}, {2}, in, out), 2u);
        LaunchBlock oneAddr;
        oneAddr.AddIoAddr(in.data()).NodeDef(NodeDefWire().Op(name).Input(0, {2}).str());
        EXPECT_EQ(Entry(name)(oneAddr.Build()), 2u);
        LaunchBlock noInput;
        noInput.AddIoAddr(in.data()).AddIoAddr(out.data()).NodeDef(NodeDefWire().Op(name).str());
        EXPECT_EQ(Entry(name)(noInput.Build()), 2u);
        EXPECT_EQ(out, std::vector<uint8_t>(16, 0xEE));
    }
}

TEST(ShapeCopy, ReshapeOfSeveralPiecesIsExact)
{
    // 3 MiB and a bit: pieces of 1 MiB on the sharder's threads.
    const size_t n = 3 * 1048576 + 12345;
    std::vector<uint8_t> in(n), out(n + 4, 0xEE);
    for (size_t i = 0; i < n; ++i) {
        in[i] = static_cast<uint8_t>(i * 131 + (i >> 13));
    }
    LogCapture log;
    ASSERT_EQ(RunCopy("Reshape", 4, {static_cast<int64_t>(n)}, {1, static_cast<int64_t>(n)}, in, out), 0u);
    EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
    EXPECT_EQ(out[n], 0xEE);
    EXPECT_TRUE(log.Has("Begin memcpy tensor data len [" + std::to_string(n) + "]", 0)) << log.Dump();
}

template <typename T>
std::vector<uint8_t> RunIsFinite(int32_t code, const std::vector<T> &x, const std::vector<int64_t> &shape,
                                 uint32_t &status)
{
    std::vector<T> in = x;
    in.push_back(T{});
    std::vector<uint8_t> out(x.size() + 2, 0xEE);
    NodeDefWire w;
    w.Op("IsFinite").Input(code, shape).Output(0, shape);  // the output's described type is not used
    LaunchBlock block;
    block.AddIoAddr(in.data()).AddIoAddr(out.data()).NodeDef(w.str());
    status = Entry("IsFinite")(block.Build());
    return out;
}

TEST(IsFinite, MatchesNumpyIsfiniteForEveryType)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    uint32_t st = 0;
    auto f32 = RunIsFinite<float>(0, {1.0f, inf, -inf, nan, 3.4028235e38f, -0.0f, 1e-45f}, {7}, st);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(f32, (std::vector<uint8_t>{1, 0, 0, 0, 1, 1, 1, 0xEE, 0xEE}));
    // float16: 65504, +inf, NaN, smallest subnormal, -65504, -inf.
    auto f16 = RunIsFinite<uint16_t>(1, {0x7BFF, 0x7C00, 0x7E00, 0x0001, 0xFBFF, 0xFC00}, {2, 3}, st);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(f16, (std::vector<uint8_t>{1, 0, 0, 1, 1, 0, 0xEE, 0xEE}));
    auto f64 = RunIsFinite<double>(
        11, {1e308, std::numeric_limits<double>::infinity(), std::nan(""), 4.9e-324}, {4}, st);
    EXPECT_EQ(f64, (std::vector<uint8_t>{1, 0, 0, 1, 0xEE, 0xEE}));
    // Integer and boolean inputs are always finite, whatever their bytes.
    for (TypeSize t : kAllTypes) {
        if (t.code == 0 || t.code == 1 || t.code == 11) {
            continue;
        }
        SCOPED_TRACE(t.code);
        auto out = RunIsFinite<uint64_t>(t.code, {~0ull, 0x7FF8000000000000ull, 0}, {3}, st);
        EXPECT_EQ(st, 0u);
        EXPECT_EQ(out, (std::vector<uint8_t>{1, 1, 1, 0xEE, 0xEE}));
    }
    auto scalar = RunIsFinite<float>(0, {nan}, {}, st);
    EXPECT_EQ(scalar, (std::vector<uint8_t>{0, 0xEE, 0xEE}));
    auto empty = RunIsFinite<float>(0, {}, {3, 0}, st);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(empty, (std::vector<uint8_t>{0xEE, 0xEE}));
    auto bad = RunIsFinite<float>(5, {1.0f}, {1}, st);
    EXPECT_EQ(st, 2u);
    EXPECT_EQ(bad[0], 0xEE);
    RunIsFinite<float>(0, {1.0f}, {-2}, st);
    EXPECT_EQ(st, 2u);
}

TEST(IsFinite, OverlappingOutputSeesTheOriginalInput)
{
    std::vector<float> buf = {1.0f, std::numeric_limits<float>::infinity(), 2.0f};
    NodeDefWire w;
    w.Op("IsFinite").Input(0, {3}).Output(12, {3});
    LaunchBlock block;
    block.AddIoAddr(buf.data()).AddIoAddr(buf.data()).NodeDef(w.str());
    ASSERT_EQ(Entry("IsFinite")(block.Build()), 0u);
    const auto *bytes = reinterpret_cast<const uint8_t *>(buf.data());
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 0);
    EXPECT_EQ(bytes[2], 1);
}

TEST(EndOfSequence, MarkerGivesStatus201)
{
    struct MarkerCase {
        const char *name;
        std::string bytes;
        int64_t described;  // uint8 elements described for input 0; -1: no description
        uint32_t status;
    };
    const std::string marker("EndOfSequence\0", 14);
    const std::vector<MarkerCase> cases = {
        {"the marker", marker, 14, 201},
        {"the marker in a longer buffer", marker + "xyz", 17, 201},
        {"a further letter", "EndOfSequenceX", 14, 0},
        {"lower case", std::string("endofsequence\0", 14), 14, 0},
        {"first byte zero", std::string(14, '\0'), 14, 0},
        // A short input that matches a prefix: only its own bytes are read.
        {"short prefix", "EndOf", 5, 0},
        {"marker without its zero inside the described size", "EndOfSequence", 13, 0},
        {"no description: nothing is known to be readable", marker, -1, 0},
    };
    for (const MarkerCase &c : cases) {
        SCOPED_TRACE(c.name);
        // An exact-size heap buffer, so ASan catches any read past it.
        std::unique_ptr<char[]> buf(new char[c.bytes.size()]);
        std::memcpy(buf.get(), c.bytes.data(), c.bytes.size());
        NodeDefWire w;
        w.Op("EndOfSequence");
        if (c.described >= 0) {
            w.Input(4, {c.described});
        }
        LogCapture log(1);
        LaunchBlock block;
        block.AddIoAddr(buf.get()).NodeDef(w.str());
        EXPECT_EQ(Entry("EndOfSequence")(block.Build()), c.status);
        if (c.status == 201) {
            EXPECT_TRUE(log.Has("EndOfSequence flag: E", 1)) << log.Dump();
        }
    }
    LaunchBlock none;
    none.NodeDef(NodeDefWire().Op("EndOfSequence").str());
    EXPECT_EQ(Entry("EndOfSequence")(none.Build()), 1u);
}

} // namespace
