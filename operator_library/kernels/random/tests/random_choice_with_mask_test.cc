// RandomChoiceWithMask through its exported entry: picks against a plain
// reference (the seeded engine, division-based draws, redraw of repeats),
// filler rows, seeds from attributes or tensors, refusals, and the recorded
// shapes of an unknown-shape launch.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "kernel_launch.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/log_capture.h"
#include "tolvane_testing/wire.h"

namespace {

using random_test::Launch;
using tolvane_testing::ExtInfoBuilder;
using tolvane_testing::LaunchBlock;
using tolvane_testing::NodeDefWire;

// ChoiceLaunch keeps the mask, shape, seeds and output buffers of a launch as fields with
// defaults; a test changes what it needs, calls Run and reads the results from the same object.
// Run rebuilds the node and the address block but does not reset coords, flags or the seeds, so a
// second Run starts from what the first left there. The fill values -1 and 0xEE mark rows that
// were not written. ReferencePicks returns flat mask positions, which a test has to split into
// coordinates by the dimensions.
struct ChoiceLaunch {
    std::vector<uint8_t> mask;
    std::vector<int64_t> dims;
    int64_t count = 1;
    int inputs = 1;  // 1: seeds from attributes, 3: seed tensors
    int64_t seed = 0, seed2 = 0;
    std::vector<int64_t> seedDims = {};
    bool unknownShape = false;
    // The buffers have a fixed size, so count x rank plus a guard must fit in 64 coordinates and
    // count plus a guard in 32 flags. Count 10 at rank 2 uses 20 coordinates and checks the one at
    // index 20.
    std::vector<int32_t> coords = std::vector<int32_t>(64, -1);
    std::vector<uint8_t> flags = std::vector<uint8_t>(32, 0xEE);
    LaunchBlock block;

    uint32_t Run()
    {
        NodeDefWire node;
        node.Op("RandomChoiceWithMask").Input(12, dims).AttrInt("count", count);
        // A fresh block drops the addresses of an earlier Run; without this they would pile up and
        // shift the io positions. The block is a member so that a test can read the recorded
        // shapes after the launch.
        block = LaunchBlock();
        block.AddIoAddr(mask.data());
        if (inputs == 3) {
            node.Input(9, seedDims).Input(9, seedDims);
            // The kernel gets the addresses of these fields, so an advanced seed shows up in the
            // object and feeds the next Run.
            block.AddIoAddr(&seed).AddIoAddr(&seed2);
        } else if (inputs == 2) {
            // This branch describes a single seed tensor and sets no seed attributes, which gives
            // the input count that the refusal test needs.
            node.Input(9, {});
            block.AddIoAddr(&seed);
        } else {
            node.AttrInt("seed", seed).AttrInt("seed2", seed2);
        }
        node.Output(3, {count, static_cast<int64_t>(dims.size())}).Output(12, {count});
        block.AddIoAddr(coords.data()).AddIoAddr(flags.data()).NodeDef(node.str());
        if (unknownShape) {
            ExtInfoBuilder ext;
            ext.Add(0, tolvane_testing::U32Record(3));
            // The row count is given as -1 in both output shapes, while the rank of the
            // coordinates is known beforehand.
            ext.Add(2, tolvane_testing::ShapeAndTypeRecords({{-1, static_cast<int64_t>(dims.size())}, {-1}}));
            block.Ext(ext);
        }
        return Launch("RandomChoiceWithMask", block);
    }
};

// Reference picks: flat positions of the true bytes, drawn by index.
std::vector<int64_t> ReferencePicks(const std::vector<uint8_t> &mask, int64_t k, uint32_t engineSeed)
{
    std::vector<int64_t> truePos;
    for (size_t i = 0; i < mask.size(); ++i) {
        if (mask[i] != 0) {
            truePos.push_back(static_cast<int64_t>(i));
        }
    }
    std::mt19937 engine(engineSeed);
    const uint64_t range = truePos.size();
    // The mask needs at least one true byte, or this divides by zero. With 8 candidates scale is
    // 536870911, and draws from 4294967288 up are repeated so that the quotients 0 to 7 stay
    // equally likely.
    const uint64_t scale = 0xFFFFFFFFULL / range;
    std::set<uint64_t> seen;
    std::vector<int64_t> out;
    // k must not exceed the number of true bytes, because repeats are discarded and the loop would
    // run out of new indexes.
    while (static_cast<int64_t>(out.size()) < k) {
        uint64_t g;
        do {
            g = engine();
        } while (g >= range * scale);
        // The set holds indexes into truePos, not mask positions. A repeated index adds no pick
        // but has still used up its engine output, which affects the draws after it.
        if (seen.insert(g / scale).second) {
            out.push_back(truePos[g / scale]);
        }
    }
    return out;
}

TEST(RandomChoiceWithMask, PicksMatchReferenceAndFillers)
{
    const std::vector<uint8_t> mask = {1, 0, 1, 1, 0, 1, 1, 0, 0, 1, 1, 1};  // [3, 4]
    struct Case {
        int64_t count;
        int64_t picks;
    };
    // The mask has 8 true bytes, so count 10 yields 8 picks followed by 2 filler rows.
    for (const Case &c : {Case{2, 2}, Case{8, 8}, Case{10, 8}}) {
        SCOPED_TRACE(c.count);
        ChoiceLaunch l;
        l.mask = mask;
        l.dims = {3, 4};
        l.count = c.count;
        // seed stays 0 and the reference engine is seeded with 9, so seed2 alone decides the
        // picks.
        l.seed2 = 9;
        ASSERT_EQ(l.Run(), 0u);
        const auto ref = ReferencePicks(mask, c.picks, 9);
        for (int64_t i = 0; i < c.count; ++i) {
            if (i < c.picks) {
                // Flat position 6 in a [3, 4] mask becomes row 1, column 2.
                EXPECT_EQ(l.coords[2 * i], ref[i] / 4);
                EXPECT_EQ(l.coords[2 * i + 1], ref[i] % 4);
                EXPECT_EQ(l.flags[i], 1);
            } else {
                EXPECT_EQ(l.coords[2 * i], 0);
                EXPECT_EQ(l.coords[2 * i + 1], 0);
                EXPECT_EQ(l.flags[i], 0);
            }
        }
        // The first slot after the last row must keep its fill value, also when filler rows were
        // written.
        EXPECT_EQ(l.coords[2 * c.count], -1) << "wrote past count rows";
        EXPECT_EQ(l.flags[c.count], 0xEE);
    }
}

TEST(RandomChoiceWithMask, EdgeShapesAndSeeds)
{
    // Only (0, 1, 1) true in [2, 2, 2].
    ChoiceLaunch one;
    // Flat index 3 is 0 x 4 + 1 x 2 + 1. Both seeds are 0, but with a single candidate the result
    // does not depend on the seed.
    one.mask = {0, 0, 0, 1, 0, 0, 0, 0};
    one.dims = {2, 2, 2};
    ASSERT_EQ(one.Run(), 0u);
    EXPECT_EQ(std::vector<int32_t>(one.coords.begin(), one.coords.begin() + 3), (std::vector<int32_t>{0, 1, 1}));
    // All false with count 3: zero rows and flags.
    ChoiceLaunch none;
    none.mask = {0, 0, 0, 0};
    // With one dimension a row is a single coordinate, so coords[i] is row i.
    none.dims = {4};
    none.count = 3;
    ASSERT_EQ(none.Run(), 0u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(none.coords[i], 0);
        EXPECT_EQ(none.flags[i], 0);
    }
    // Negative count: nothing written, success.
    ChoiceLaunch neg;
    neg.mask = {1, 1};
    neg.dims = {2};
    neg.count = -1;
    ASSERT_EQ(neg.Run(), 0u);
    EXPECT_EQ(neg.coords[0], -1);
    EXPECT_EQ(neg.flags[0], 0xEE);
    // Seed tensors advance: consecutive launches differ; resetting repeats.
    std::vector<uint8_t> big(30, 1);
    ChoiceLaunch t;
    t.mask = big;
    t.dims = {30};
    t.count = 10;
    t.inputs = 3;
    t.seed = 4;
    ASSERT_EQ(t.Run(), 0u);
    // This has to be a copy, since the next Run writes into the same coords vector.
    const auto first = t.coords;
    // seed2 is 0, so the launch uses seed and advances it in place; the second launch therefore
    // runs with 5.
    EXPECT_EQ(t.seed, 5);
    ASSERT_EQ(t.Run(), 0u);
    EXPECT_NE(t.coords, first);
    t.seed = 4;
    ASSERT_EQ(t.Run(), 0u);
    EXPECT_EQ(t.coords, first);
}

TEST(RandomChoiceWithMask, Refusals)
{
    struct Case {
        const char *name;
        uint32_t status;
        const char *message;
        void (*setup)(ChoiceLaunch &);
    };
    const std::vector<Case> cases = {
        {"count 0 outside unknown shape", 1, "This op attr count is 0, but the shapetype is 0",
         [](ChoiceLaunch &l) { l.count = 0; }},
        {"two inputs", 1, "The number of inputs should be 1 or 3, but got [2].", [](ChoiceLaunch &l) { l.inputs = 2; }},
        {"seed tensors with dimensions", 1, "must be scalars",
         [](ChoiceLaunch &l) {
             l.inputs = 3;
             l.seedDims = {2};
         }},
        {"scalar mask", 4, "input dim size is 0", [](ChoiceLaunch &l) { l.dims = {}; }},
        {"six dimensions", 4, "input dim size is 6", [](ChoiceLaunch &l) { l.dims = {1, 1, 1, 1, 2, 2}; }},
    };
    // Each case starts from a valid four-element launch and setup changes just what should be
    // refused. The fill values checked at the end show that the refusal came before any write to
    // the first row.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tolvane_testing::LogCapture capture;
        ChoiceLaunch l;
        l.mask = {1, 0, 1, 1};
        l.dims = {4};
        c.setup(l);
        EXPECT_EQ(l.Run(), c.status);
        EXPECT_TRUE(capture.Has(c.message, 3)) << capture.Dump();
        EXPECT_EQ(l.coords[0], -1);
        EXPECT_EQ(l.flags[0], 0xEE);
    }
}

TEST(RandomChoiceWithMask, UnknownShapeRecordsWhatWasWritten)
{
    struct Case {
        int64_t count;
        int64_t rows;
    };
    // Count 0 stands for as many rows as there are true bytes, 3 in this mask. Count 5 records 5
    // rows, because the 2 filler rows count as written.
    for (const Case &c : {Case{0, 3}, Case{2, 2}, Case{5, 5}}) {
        SCOPED_TRACE(c.count);
        ChoiceLaunch l;
        l.mask = {1, 0, 1, 1};
        l.dims = {4};
        l.count = c.count;
        l.unknownShape = true;
        ASSERT_EQ(l.Run(), 0u);
        // Both records sit after the 12-byte shape-type entry and an 8-byte head.
        EXPECT_EQ(l.block.DimsAt(12 + 8)[0], c.rows);
        // The second record starts 68 bytes after the first, at offset 88.
        EXPECT_EQ(l.block.DimsAt(12 + 8 + 68)[0], c.rows);
        // Filler rows hold 0, so this check tells them apart from untouched ones as well.
        EXPECT_NE(l.coords[c.rows - 1], -1) << "every recorded row is written";
        EXPECT_EQ(l.coords[c.rows], -1);
    }
}

} // namespace
