// Where through RunCpuKernel and RunCpuKernelWithBlock against
// numpy.argwhere (where_goldens.txt, make_where_goldens.py), with the shape
// [count, rank] written back on unknown-shape launches.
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

TEST(Where, MatchesNumpyArgwhere)
{
    const auto cases = ReadGoldenCases(WHERE_GOLDENS);
    ASSERT_GT(cases.size(), 20u);
    for (const GoldenCase &g : cases) {
        SCOPED_TRACE(g.head[0]);
        const int code = std::stoi(g.head[1]);
        const size_t rank = std::stoul(g.head[2]);
        ASSERT_EQ(g.head.size(), 3 + rank);
        std::vector<int64_t> dims;
        for (size_t i = 0; i < rank; ++i) {
            dims.push_back(std::stoll(g.head[3 + i]));
        }
        const std::vector<double> xs = g.values.count("x") ? g.values.at("x") : std::vector<double>{};
        const std::vector<uint8_t> x = Encode(code, xs);
        std::vector<int64_t> want;
        if (g.values.count("rows")) {
            want.assign(g.values.at("rows").begin(), g.values.at("rows").end());
        }
        const int64_t maxRows = static_cast<int64_t>(xs.size());
        const std::vector<int64_t> outDims = {maxRows, static_cast<int64_t>(rank)};
        for (bool unknown : {true, false}) {
            SCOPED_TRACE(unknown ? "unknown shape" : "known shape");
            std::vector<int64_t> out(static_cast<size_t>(maxRows) * rank + 1, -5);
            NodeDefWire node;
            node.Op("Where").Input(code, dims).Output(kInt64, outDims);
            tolvane_testing::LogCapture cap(3);
            if (!unknown) {
                ASSERT_EQ(RunRegistered(node, {Addr(x.data()), Addr(out.data())}, true), 0u) << cap.Dump();
            } else {
                ExtInfoBuilder ext;
                ext.Add(0, tolvane_testing::U32Record(0))
                    .Add(1, tolvane_testing::ShapeAndTypeRecord(dims))
                    .Add(2, tolvane_testing::ShapeAndTypeRecord(outDims));
                tolvane_testing::LaunchBlock block;
                block.IoAddrs({Addr(x.data()), Addr(out.data())}).NodeDef(node.str()).Ext(ext);
                ASSERT_EQ(GetLib().run(block.Build()), 0u) << cap.Dump();
                const int64_t count = rank == 0 ? static_cast<int64_t>(xs.size() == 1 && xs[0] != 0)
                                                : static_cast<int64_t>(want.size() / rank);
                EXPECT_EQ(block.DimsAt(12 + 76 + 8), (std::vector<int64_t>{count, static_cast<int64_t>(rank)}));
            }
            EXPECT_EQ(std::vector<int64_t>(out.begin(), out.begin() + static_cast<long>(want.size())), want);
            EXPECT_EQ(out[want.size()], -5);
        }
    }
}

} // namespace
} // namespace image_test
