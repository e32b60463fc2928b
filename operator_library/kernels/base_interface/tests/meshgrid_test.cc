// Meshgrid through its exported entry against numpy.meshgrid goldens
// (make_meshgrid_goldens.py). The kernel's default layout is "ij"; numpy's
// default is "xy", so the goldens name numpy's mode explicitly.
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

using base_interface_test::Launch;
using tolvane_testing::LaunchBlock;
using tolvane_testing::NodeDefWire;

// Drives the Meshgrid entry with inputs from a goldens file and with hand-written edge cases.
// ReadGoldens turns each line of the file into a Golden, MatchesNumpy slices that record into
// inputs, and RunMeshgrid describes the node, lays out the addresses and launches it. Its output
// buffers carry extra cells preset to -1, so the tests see wrong values as well as writes past the
// end. ElementWidths and Refusals build their own launch blocks, as they need other element types
// or a faulty node.
struct Golden {
    // Two spellings are special to MatchesNumpy: a lone dash launches without the indexing
    // attribute, and the word "empty" in angle brackets passes an empty string.
    std::string attr;
    std::vector<int64_t> lens;
    // Both are flat: the inputs one after another, and n outputs of total elements each. Lengths 3
    // and 2 give 5 input values and 2 * 6 = 12 output values.
    std::vector<int32_t> inputs, outputs;
};

// A goldens file that can't be opened yields an empty list, which the count check in MatchesNumpy
// turns into a failure.
std::vector<Golden> ReadGoldens()
{
    std::ifstream f(MESHGRID_GOLDENS);
    std::vector<Golden> all;
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream ss(line);
        Golden g;
        // Read just to move the stream past these fields; the comparison uses neither.
        std::string mode, bar;
        size_t n = 0;
        ss >> g.attr >> mode >> n;
        g.lens.resize(n);
        size_t total = 1, inCount = 0;
        for (auto &l : g.lens) {
            ss >> l;
            total *= static_cast<size_t>(l);
            inCount += static_cast<size_t>(l);
        }
        ss >> bar;
        g.inputs.resize(inCount);
        for (auto &v : g.inputs) {
            ss >> v;
        }
        ss >> bar;
        g.outputs.resize(total * n);
        for (auto &v : g.outputs) {
            ss >> v;
        }
        all.push_back(g);
    }
    return all;
}

// Runs Meshgrid over int32 inputs; returns the status and fills outputs.
uint32_t RunMeshgrid(const std::vector<std::vector<int32_t>> &inputs, const std::vector<std::vector<int64_t>> &shapes,
                     const std::string *indexing, std::vector<std::vector<int32_t>> &outputs, int type = 3,
                     bool intIndexing = false)
{
    NodeDefWire nd;
    nd.Op("Meshgrid");
    size_t total = 1;
    for (const auto &s : shapes) {
        nd.Input(type, s);
        // Only the first dimension counts toward the output size, so shape {2, 2} contributes 2,
        // and a scalar contributes 1.
        total *= s.empty() ? 1 : static_cast<size_t>(s[0]);
    }
    for (size_t i = 0; i < shapes.size(); ++i) {
        nd.Output(type, {static_cast<int64_t>(total)});
    }
    if (indexing != nullptr) {
        nd.AttrString("indexing", *indexing);
    } else if (intIndexing) {
        nd.AttrInt("indexing", 7);
    }
    // Must come before the addresses are taken below, since assign can move the buffers. The two
    // cells past total stay -1 unless the kernel writes too far.
    outputs.assign(shapes.size(), std::vector<int32_t>(total + 2, -1));
    LaunchBlock b;
    for (const auto &in : inputs) {
        b.AddIoAddr(in.data());
    }
    for (auto &out : outputs) {
        b.AddIoAddr(out.data());
    }
    b.NodeDef(nd.str());
    return Launch("Meshgrid", b);
}

TEST(MeshgridTest, MatchesNumpy)
{
    const std::vector<Golden> goldens = ReadGoldens();
    ASSERT_EQ(goldens.size(), 12u);
    for (const Golden &g : goldens) {
        std::vector<std::vector<int32_t>> inputs;
        std::vector<std::vector<int64_t>> shapes;
        size_t pos = 0, total = 1;
        for (int64_t l : g.lens) {
            inputs.emplace_back(g.inputs.begin() + pos, g.inputs.begin() + pos + l);
            shapes.push_back({l});
            pos += static_cast<size_t>(l);
            total *= static_cast<size_t>(l);
        }
        const std::string attr = g.attr == "<empty>" ? "" : g.attr;
        std::vector<std::vector<int32_t>> outputs;
        ASSERT_EQ(RunMeshgrid(inputs, shapes, g.attr == "-" ? nullptr : &attr, outputs), 0u) << g.attr;
        for (size_t i = 0; i < outputs.size(); ++i) {
            const std::vector<int32_t> want(g.outputs.begin() + i * total, g.outputs.begin() + (i + 1) * total);
            EXPECT_EQ(std::vector<int32_t>(outputs[i].begin(), outputs[i].begin() + total), want)
                << g.attr << " output " << i;
            EXPECT_EQ(outputs[i][total], -1) << "wrote past output " << i;
        }
    }
}

TEST(MeshgridTest, IndexingOfAnotherKindIsDefault)
{
    std::vector<std::vector<int32_t>> outputs;
    // The integer attribute must act like a missing one. In "ij" layout each value of the first
    // input repeats along the second axis of length 2, giving 1, 1, 2, 2, 3, 3; "xy" would give 1,
    // 2, 3, 1, 2, 3.
    ASSERT_EQ(RunMeshgrid({{1, 2, 3}, {10, 20}}, {{3}, {2}}, nullptr, outputs, 3, true), 0u);
    EXPECT_EQ(std::vector<int32_t>(outputs[0].begin(), outputs[0].begin() + 6), (std::vector<int32_t>{1, 1, 2, 2, 3, 3}));
}

TEST(MeshgridTest, ElementWidths)
{
    // 8-byte elements (double bits) and 1-byte elements keep their values.
    const std::vector<uint64_t> a{0x1122334455667788ull, 0x99AABBCCDDEEFF00ull};
    const std::vector<uint8_t> b{7, 9, 11};
    LaunchBlock blk;
    std::vector<uint64_t> outA(2 * 3 * 2);
    // Both inputs share one buffer. The outputs take 4 elements each, at offsets 0 and 6, so they
    // don't overlap.
    blk.AddIoAddr(a.data()).AddIoAddr(a.data()).AddIoAddr(outA.data()).AddIoAddr(outA.data() + 6);
    blk.NodeDef(NodeDefWire().Input(11, {2}).Input(11, {2}).Output(11, {4}).Output(11, {4}).str());
    ASSERT_EQ(Launch("Meshgrid", blk), 0u);
    EXPECT_EQ(outA[0], a[0]);
    EXPECT_EQ(outA[2], a[1]);
    LaunchBlock blk2;
    std::vector<uint8_t> outB(3);
    blk2.AddIoAddr(b.data()).AddIoAddr(outB.data()).NodeDef(NodeDefWire().Input(12, {3}).Output(12, {3}).str());
    ASSERT_EQ(Launch("Meshgrid", blk2), 0u);
    EXPECT_EQ(outB, b);
}

TEST(MeshgridTest, ZeroLengthWritesNothing)
{
    std::vector<std::vector<int32_t>> outputs;
    // A length of 0 makes total 0, so each output buffer is just its two guard cells.
    ASSERT_EQ(RunMeshgrid({{1, 2}, {}}, {{2}, {0}}, nullptr, outputs), 0u);
    for (const auto &o : outputs) {
        EXPECT_EQ(o, std::vector<int32_t>(2, -1));
    }
}

TEST(MeshgridTest, TwoDimensionalInputUsesFirstDim)
{
    tolvane_testing::LogCapture log;
    std::vector<std::vector<int32_t>> outputs;
    // The error is logged, yet the launch returns 0. total is 2 * 1 = 2, and the two 99 values lie
    // beyond the first dimension, so they must not show up.
    ASSERT_EQ(RunMeshgrid({{1, 2, 99, 99}, {5}}, {{2, 2}, {1}}, nullptr, outputs), 0u);
    EXPECT_TRUE(log.Has("input tensor should be 1-D.", 3)) << log.Dump();
    EXPECT_EQ(std::vector<int32_t>(outputs[0].begin(), outputs[0].begin() + 2), (std::vector<int32_t>{1, 2}));
}

TEST(MeshgridTest, Refusals)
{
    struct Row {
        const char *name;
        std::vector<std::vector<int64_t>> shapes;
        int type;
        // Inputs and outputs each take one address, so two shapes call for 4.
        size_t ioAddrs;
        const char *message;
    };
    const std::vector<Row> rows = {
        {"no_inputs", {}, 3, 0, "needs at least one input"},
        {"scalar_input", {{2}, {}}, 3, 4, "has no dimension"},
        {"negative_length", {{2}, {-3}}, 3, 4, "negative length"},
        {"unknown_type", {{2}, {2}}, 13, 4, "does not support data type 13"},
        {"too_few_io_addresses", {{2}, {2}}, 3, 3, "needs 4 io addresses, got 3"},
    };
    for (const Row &r : rows) {
        tolvane_testing::LogCapture log;
        std::vector<int32_t> buf(64, -1);
        NodeDefWire nd;
        for (const auto &s : r.shapes) {
            nd.Input(r.type, s);
        }
        LaunchBlock b;
        for (size_t i = 0; i < r.ioAddrs; ++i) {
            // The addresses point at four separate parts of 16 cells. If all 64 cells are still -1
            // afterwards, the refused launch wrote nothing to them.
            b.AddIoAddr(buf.data() + 16 * (i % 4));
        }
        b.NodeDef(nd.str());
        EXPECT_EQ(Launch("Meshgrid", b), 2u) << r.name;
        EXPECT_TRUE(log.Has(r.message, 3)) << r.name << "\n" << log.Dump();
        EXPECT_EQ(buf, std::vector<int32_t>(64, -1)) << r.name;
    }
}

} // namespace
