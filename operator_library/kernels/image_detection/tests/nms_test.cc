// NonMaxSuppressionV2 and V3 through RunCpuKernel and RunCpuKernelWithBlock,
// against the selections of nms_goldens.txt (make_nms_goldens.py:
// torchvision.ops.nms on well-behaved sets, a transcription of the kernel's
// heap for ties, half precision and the special cases), with the output
// shape written back on unknown-shape launches.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image_launch.h"
#include "tolvane_testing/log_capture.h"

namespace image_test {
namespace {

using tolvane_testing::ExtInfoBuilder;
using tolvane_testing::NodeDefWire;

// Runs one suppression launch from plain vectors and compares the selected indices with golden
// lists. Run encodes the fields, adds the second threshold only for version 3, and picks the entry
// point by whether the shapes count as known. With unknown shapes it also reads back the output
// dimensions the kernel recorded, which must equal the number selected. The output is refilled
// with -9 on each call, so one NmsRun can be launched repeatedly.
struct NmsRun {
    int version = 2;
    int boxesCode = kFloat;
    int thrCode = kFloat;
    int32_t maxOutput = 4;
    std::vector<double> boxes;
    std::vector<double> scores;
    std::vector<double> thresholds;
    std::vector<int32_t> out;

    // Runs through RunCpuKernel with an unknown-shape launch (the selected
    // count comes back in the output record) or through
    // RunCpuKernelWithBlock with the shapes as described.
    uint32_t Run(bool unknownShape, std::vector<int64_t> *recordDims = nullptr)
    {
        const int64_t n = static_cast<int64_t>(scores.size());
        const std::vector<uint8_t> b = Encode(boxesCode, boxes);
        const std::vector<uint8_t> s = Encode(boxesCode, scores);
        const std::vector<int32_t> m = {maxOutput};
        const std::vector<uint8_t> t = Encode(thrCode, {thresholds[0]});
        // A missing second threshold is encoded as 0.0, but its address is passed on only for
        // version 3.
        const std::vector<uint8_t> st = Encode(thrCode, {thresholds.size() > 1 ? thresholds[1] : 0.0});
        // The selection can exceed neither the requested maximum nor the box count: a maximum of 4
        // over 10 boxes gives 4. The lower bound of 1 keeps a cell when there are no boxes or the
        // maximum is zero or negative.
        const int64_t room = std::max<int64_t>(std::min<int64_t>(maxOutput, n), 1);
        out.assign(static_cast<size_t>(room) + 1, -9);
        NodeDefWire node;
        node.Op(version == 2 ? "NonMaxSuppressionV2" : "NonMaxSuppressionV3")
            .Input(boxesCode, {n, 4})
            .Input(boxesCode, {n})
            .Input(kInt32, {})
            .Input(thrCode, {});
        std::vector<uint64_t> io = {Addr(b.data()), Addr(s.data()), Addr(m.data()), Addr(t.data())};
        // Must list the same shapes in the same order as the node's inputs, which is why version 3
        // extends all three lists together.
        std::vector<std::vector<int64_t>> inShapes = {{n, 4}, {n}, {}, {}};
        if (version == 3) {
            node.Input(thrCode, {});
            io.push_back(Addr(st.data()));
            inShapes.push_back({});
        }
        node.Output(kInt32, {room});
        io.push_back(Addr(out.data()));
        // Returns before recordDims is touched, so callers can rely on those dimensions only for
        // unknown-shape launches.
        if (!unknownShape) {
            return RunRegistered(node, io, true);
        }
        ExtInfoBuilder ext;
        ext.Add(0, tolvane_testing::U32Record(0))
            .Add(1, tolvane_testing::ShapeAndTypeRecords(inShapes))
            .Add(2, tolvane_testing::ShapeAndTypeRecord({room}));
        const Lib &lib = GetLib();
        tolvane_testing::LaunchBlock block;
        block.IoAddrs(io).NodeDef(node.str()).Ext(ext);
        const uint32_t ret = lib.run(block.Build());
        if (recordDims != nullptr) {
            // Locates the output record behind the input records, so it depends on the order of
            // the Add calls above. Four inputs give 12 + 8 + 272 + 8 = 300, and five give 368.
            const size_t offset = 12 + 8 + 68 * inShapes.size() + 8;
            *recordDims = block.DimsAt(offset);
        }
        return ret;
    }
};

TEST(NonMaxSuppression, MatchesReferences)
{
    const auto cases = ReadGoldenCases(NMS_GOLDENS);
    ASSERT_GT(cases.size(), 10u);
    for (const GoldenCase &g : cases) {
        ASSERT_EQ(g.head.size(), 6u);
        SCOPED_TRACE(g.head[0]);
        NmsRun r;
        r.version = std::stoi(g.head[1]);
        r.boxesCode = std::stoi(g.head[2]);
        r.thrCode = std::stoi(g.head[3]);
        r.maxOutput = std::stoi(g.head[4]);
        // A case may omit this line, and at would throw for a missing key, so absence is read as
        // an empty list.
        r.boxes = g.values.count("boxes") ? g.values.at("boxes") : std::vector<double>{};
        r.scores = g.values.count("scores") ? g.values.at("scores") : std::vector<double>{};
        r.thresholds = g.values.at("thresholds");
        std::vector<int32_t> want;
        if (g.values.count("selected")) {
            want.assign(g.values.at("selected").begin(), g.values.at("selected").end());
        }
        for (bool unknown : {true, false}) {
            SCOPED_TRACE(unknown ? "unknown shape" : "known shape");
            tolvane_testing::LogCapture cap(3);
            std::vector<int64_t> dims;
            ASSERT_EQ(r.Run(unknown, &dims), 0u) << cap.Dump();
            EXPECT_EQ(std::vector<int32_t>(r.out.begin(), r.out.begin() + static_cast<long>(want.size())), want);
            // When fewer boxes are selected than there is room for, say two of four, this checks
            // the first unused slot; when the room is full it checks the guard cell.
            EXPECT_EQ(r.out[want.size()], -9) << "nothing past the selection";
            if (unknown) {
                EXPECT_EQ(dims, std::vector<int64_t>{static_cast<int64_t>(want.size())});
            }
        }
    }
}

TEST(NonMaxSuppression, FailuresReachTheSchedulerAsFailed)
{
    NmsRun r;
    r.boxes = {0, 0, 1, 1};
    r.scores = {0.5};
    r.thresholds = {1.5};  // out of [0, 1]
    for (int version : {2, 3}) {
        r.version = version;
        // Version 3 gains a second threshold of 0.0 from the resize, leaving 1.5 as the value out
        // of range in both versions.
        r.thresholds.resize(version == 3 ? 2 : 1);
        EXPECT_EQ(r.Run(true), kRunFailed);
        EXPECT_EQ(r.Run(false), kRunFailed);
        // Each Run refills the output, so this looks at the known-shape launch just above.
        EXPECT_EQ(r.out[0], -9);
    }
}

} // namespace
} // namespace image_test
