// AssistHelp through its exported entry with the "topkv2" function.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "kernel_launch.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/log_capture.h"
#include "tolvane_testing/wire.h"

namespace {

using base_interface_test::Launch;
using tolvane_testing::LaunchBlock;
using tolvane_testing::NodeDefWire;

// binary16 to float, exact (a plain decoder independent of the kernel's).
float HalfValue(uint16_t h)
{
    // A half has 5 exponent bits and 10 mantissa bits. An exponent of 31 gets no special case, so
    // the 0xFFFF fill decodes to the finite -131008 instead of NaN, and an element left unwritten
    // fails a comparison with a readable value.
    const int exp = (h >> 10) & 0x1F;
    const int mant = h & 0x3FF;
    // Exponent 0 means a subnormal, mant * 2^-24. Otherwise the implicit leading bit adds 1024,
    // and 25 is the bias 15 plus the 10 mantissa bits: 0x3C00 has exp 15 and mant 0, giving 1024 *
    // 2^-10 = 1.
    float v = exp == 0 ? std::ldexp(static_cast<float>(mant), -24)
                       : std::ldexp(static_cast<float>(mant + 1024), exp - 25);
    return (h & 0x8000) ? -v : v;
}

// Launches AssistHelp with one input and one output and returns its status. The input buffer holds
// four floats whatever inShape says, so callers rely on the kernel using the input's shape and not
// reading its data up to that shape.
uint32_t RunAssist(const std::vector<int64_t> &inShape, const std::vector<int64_t> &outShape, void *out,
                   const char *funcName = "topkv2")
{
    static float input[4] = {};
    LaunchBlock b;
    NodeDefWire nd;
    nd.Op("AssistHelp").Input(0, inShape).Output(1, outShape);
    // A null funcName leaves the attribute out altogether, which is how the missing_function row
    // is built.
    if (funcName != nullptr) {
        nd.AttrString("func_name", funcName);
    }
    b.AddIoAddr(input).AddIoAddr(out).NodeDef(nd.str());
    return Launch("AssistHelp", b);
}

TEST(AssistHelpTest, IndexTableValues)
{
    struct Probe {
        // Position in the whole output: i is the rounded half of index i, and n + i is its
        // remainder.
        size_t element;
        float value;
    };
    struct Row {
        std::vector<int64_t> shape;
        std::vector<Probe> probes;
    };
    // A half holds integers exactly only up to 2048, so each index is stored as its nearest half
    // plus a correction. 2049 is a tie that goes to the even 2048 with remainder 1, 2051 goes up
    // to 2052 with -1, and near 65500 the spacing is 32, so 65499 becomes 65504 with -5.
    const std::vector<Row> rows = {
        {{8, 5}, {{0, 0}, {4, 4}, {5, 0}, {9, 0}}},
        {{2052}, {{2049, 2048}, {2052 + 2049, 1}, {2051, 2052}, {2052 + 2051, -1}, {2050, 2050}, {2052 + 2050, 0}}},
        {{65500}, {{65499, 65504}, {65500 + 65499, -5}}},
    };
    for (const Row &r : rows) {
        // Only the last dimension sets the table length: {8, 5} gives n = 5 and ten output values.
        const int64_t n = r.shape.back();
        std::vector<uint16_t> out(2 * n + 4, 0xFFFF);
        ASSERT_EQ(RunAssist(r.shape, {2 * n}, out.data()), 0u);
        for (const Probe &p : r.probes) {
            EXPECT_EQ(HalfValue(out[p.element]), p.value) << n << " element " << p.element;
        }
        // The two halves add up to the index exactly, and nothing is written past them.
        for (int64_t i = 0; i < n; ++i) {
            ASSERT_EQ(HalfValue(out[i]) + HalfValue(out[n + i]), static_cast<float>(i)) << n << " " << i;
        }
        EXPECT_EQ(out[2 * n], 0xFFFF);
    }
}

TEST(AssistHelpTest, Refusals)
{
    struct Row {
        const char *name;
        std::vector<int64_t> inShape, outShape;
        const char *func;
        uint32_t status;
        const char *message;  // nullptr: no error line
    };
    // Status 1 comes with a bad shape or size, status 2 with a function name that is not
    // registered. A last dimension of zero or below counts as success with nothing to do.
    const std::vector<Row> rows = {
        {"last_dim_65501", {65501}, {131002}, "topkv2", 1, "input shape last dim is:65501, larger than 65500."},
        {"last_dim_zero", {3, 0}, {0}, "topkv2", 0, nullptr},
        {"last_dim_negative", {-4}, {8}, "topkv2", 0, nullptr},
        {"scalar_input", {}, {8}, "topkv2", 1, "TopkV2AssistFunc input shape size invalid:0."},
        {"unknown_function", {4}, {8}, "sort", 2, "not find assistOpFunc name = sort."},
        {"missing_function", {4}, {8}, nullptr, 2, "not find assistOpFunc name = ."},
        {"output_too_small", {4}, {7}, "topkv2", 1, "output holds 7 values, need 8"},
    };
    for (const Row &r : rows) {
        tolvane_testing::LogCapture log;
        // Sixteen values are far fewer than the 131002 that the first row declares, so that row
        // depends on the refusal coming before any write. The fill must survive in the successful
        // rows too.
        std::vector<uint16_t> out(16, 0xFFFF);
        EXPECT_EQ(RunAssist(r.inShape, r.outShape, out.data(), r.func), r.status) << r.name;
        if (r.message != nullptr) {
            EXPECT_TRUE(log.Has(r.message, 3)) << r.name << "\n" << log.Dump();
        } else {
            EXPECT_EQ(log.Count("", 3), 0u) << r.name << "\n" << log.Dump();
        }
        EXPECT_EQ(out, std::vector<uint16_t>(16, 0xFFFF)) << r.name;
    }
}

TEST(AssistHelpTest, IoCountMustMatchDescription)
{
    tolvane_testing::LogCapture log;
    float in[4] = {};
    uint16_t out[8] = {};
    LaunchBlock b;
    b.AddIoAddr(in).AddIoAddr(out).NodeDef(
        NodeDefWire().Input(0, {4}).Input(0, {4}).Output(1, {8}).AttrString("func_name", "topkv2").str());
    EXPECT_EQ(Launch("AssistHelp", b), 1u);
    EXPECT_TRUE(log.Has("ioNum=3, but param ioAddrNum=2.", 3)) << log.Dump();
    // This line is logged when a function is looked up, so its absence shows that the count check,
    // 2 inputs plus 1 output against 2 addresses, comes first.
    EXPECT_FALSE(log.Has("get assistOpFunc"));
}

// One address is null in each round and the other is valid, so each message can be tied to its own
// argument.
TEST(AssistHelpTest, NullAddresses)
{
    struct Row {
        bool nullIn;
        const char *message;
    };
    for (const Row &r : std::vector<Row>{{true, "TopkV2AssistFunc inputData is nullptr, please check."},
                                         {false, "TopkV2AssistFunc outputData is nullptr, please check."}}) {
        tolvane_testing::LogCapture log;
        float in[4] = {};
        uint16_t out[8] = {};
        LaunchBlock b;
        b.AddIoAddr(r.nullIn ? uint64_t{0} : reinterpret_cast<uint64_t>(in))
            .AddIoAddr(r.nullIn ? reinterpret_cast<uint64_t>(out) : uint64_t{0})
            .NodeDef(NodeDefWire().Input(0, {4}).Output(1, {8}).AttrString("func_name", "topkv2").str());
        EXPECT_EQ(Launch("AssistHelp", b), 1u);
        EXPECT_TRUE(log.Has(r.message, 3)) << log.Dump();
    }
}

} // namespace
