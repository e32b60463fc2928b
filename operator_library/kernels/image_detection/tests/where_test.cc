// Where through RunCpuKernel and RunCpuKernelWithBlock against
// numpy.argwhere (where_goldens.txt, make_where_goldens.py), with the shape
// [count, rank] written back on unknown-shape launches: through shape
// records, and through a tensor descriptor of dims [-1, rank] whose buffer
// is guarded past the rows written.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "image_launch.h"
#include "tolvane_testing/log_capture.h"
#include "tolvane_testing/tensor_buffer.h"

namespace image_test {
namespace {

using tolvane_testing::ExtInfoBuilder;
using tolvane_testing::NodeDefWire;

constexpr uint8_t kGuard = 0xA5;
constexpr size_t kGuardBytes = 64;

struct WhereGolden {
    int code;
    std::vector<int64_t> dims;
    std::vector<uint8_t> x;
    std::vector<int64_t> rows;
    int64_t count;
};

WhereGolden ParseWhere(const GoldenCase &g)
{
    WhereGolden w;
    w.code = std::stoi(g.head[1]);
    const size_t rank = std::stoul(g.head[2]);
    for (size_t i = 0; i < rank; ++i) {
        w.dims.push_back(std::stoll(g.head[3 + i]));
    }
    const std::vector<double> xs = g.values.count("x") ? g.values.at("x") : std::vector<double>{};
    w.x = Encode(w.code, xs);
    if (g.values.count("rows")) {
        w.rows.assign(g.values.at("rows").begin(), g.values.at("rows").end());
    }
    w.count = rank == 0 ? static_cast<int64_t>(xs.size() == 1 && xs[0] != 0)
                        : static_cast<int64_t>(w.rows.size() / rank);
    return w;
}

// The first byte at or after `from` that is not the guard, or npos.
size_t FirstWritten(const std::vector<uint8_t> &buf, size_t from)
{
    for (size_t i = from; i < buf.size(); ++i) {
        if (buf[i] != kGuard) {
            return i;
        }
    }
    return std::string::npos;
}

TEST(Where, MatchesNumpyArgwhere)
{
    const auto cases = ReadGoldenCases(WHERE_GOLDENS);
    ASSERT_GT(cases.size(), 20u);
    for (const GoldenCase &g : cases) {
        SCOPED_TRACE(g.head[0]);
        const WhereGolden w = ParseWhere(g);
        const auto rank = static_cast<int64_t>(w.dims.size());
        const int64_t maxRows = static_cast<int64_t>(w.x.size() / ElementSize(w.code));
        const std::vector<int64_t> outDims = {maxRows, rank};
        for (bool unknown : {true, false}) {
            SCOPED_TRACE(unknown ? "unknown shape" : "known shape");
            std::vector<int64_t> out(static_cast<size_t>(maxRows * rank) + 1, -5);
            NodeDefWire node;
            node.Op("Where").Input(w.code, w.dims).Output(kInt64, outDims);
            tolvane_testing::LogCapture cap(3);
            if (!unknown) {
                ASSERT_EQ(RunRegistered(node, {Addr(w.x.data()), Addr(out.data())}, true), 0u) << cap.Dump();
            } else {
                ExtInfoBuilder ext;
                ext.Add(0, tolvane_testing::U32Record(0))
                    .Add(1, tolvane_testing::ShapeAndTypeRecord(w.dims))
                    .Add(2, tolvane_testing::ShapeAndTypeRecord(outDims));
                tolvane_testing::LaunchBlock block;
                block.IoAddrs({Addr(w.x.data()), Addr(out.data())}).NodeDef(node.str()).Ext(ext);
                ASSERT_EQ(GetLib().run(block.Build()), 0u) << cap.Dump();
                EXPECT_EQ(block.DimsAt(12 + 76 + 8), (std::vector<int64_t>{w.count, rank}));
            }
            EXPECT_EQ(std::vector<int64_t>(out.begin(), out.begin() + static_cast<long>(w.rows.size())), w.rows);
            EXPECT_EQ(out[w.rows.size()], -5);
        }
    }
}

// A dynamic-shape output as the scheduler describes it: dims [-1, rank] in
// the node description, its io address a tensor descriptor listed by the
// extended information. The output records no size, so the kernel's room is
// the largest result of the input; the buffer holds exactly the rows the
// case gives, then a guard.
TEST(Where, DynamicShapeOutputThroughTensorDescriptor)
{
    const auto cases = ReadGoldenCases(WHERE_GOLDENS);
    ASSERT_GT(cases.size(), 20u);
    // Cases seen per rank 0 to 4: none, some and all elements true.
    size_t none[5] = {}, some[5] = {}, all[5] = {};
    bool withBlock = false;
    for (const GoldenCase &g : cases) {
        SCOPED_TRACE(g.head[0]);
        const WhereGolden w = ParseWhere(g);
        const auto rank = static_cast<int64_t>(w.dims.size());
        const size_t elements = w.x.size() / ElementSize(w.code);
        if (rank <= 4 && elements > 0) {
            (w.count == 0 ? none : static_cast<size_t>(w.count) == elements ? all : some)[rank] += 1;
        }
        const size_t bytes = static_cast<size_t>(w.count * rank) * sizeof(int64_t);
        std::vector<uint8_t> out(bytes + kGuardBytes, kGuard);
        tolvane_testing::TensorDescBuffer desc(Addr(out.data()), {-1, rank});
        NodeDefWire node;
        node.Op("Where").Input(w.code, w.dims).Output(kInt64, {-1, rank});
        tolvane_testing::ExtInfoBuilder ext;
        ext.Add(aicpu::FWKAdapter::kUnknownShapeOutputIndex, tolvane_testing::IndexListRecord({0}));
        withBlock = !withBlock;
        tolvane_testing::LogCapture cap(3);
        ASSERT_EQ(RunRegistered(node, {Addr(w.x.data()), desc.Addr()}, withBlock, &ext), 0u) << cap.Dump();
        std::vector<int64_t> got(static_cast<size_t>(w.count * rank));
        if (bytes > 0) {
            std::memcpy(got.data(), out.data(), bytes);
        }
        EXPECT_EQ(got, w.rows);
        EXPECT_EQ(FirstWritten(out, bytes), std::string::npos) << "written past count * rank * 8 bytes";
        for (const int64_t *shape : {desc.Desc().shape, desc.Desc().shapeCopy}) {
            EXPECT_EQ(std::vector<int64_t>(shape, shape + 3), (std::vector<int64_t>{2, w.count, rank}));
        }
    }
    for (int r = 0; r <= 4; ++r) {
        SCOPED_TRACE("rank " + std::to_string(r));
        EXPECT_GT(none[r], 0u);
        EXPECT_GT(all[r], 0u);
        // One element is either true or not.
        EXPECT_TRUE(r == 0 || some[r] > 0);
    }
}

// A known-shape output keeps its own size as the room: one row short of
// the true elements, the launch is refused and nothing lands past it.
TEST(Where, KnownShapeOutputOneRowShortIsRefused)
{
    const auto cases = ReadGoldenCases(WHERE_GOLDENS);
    size_t tried = 0;
    for (const GoldenCase &g : cases) {
        const WhereGolden w = ParseWhere(g);
        const auto rank = static_cast<int64_t>(w.dims.size());
        if (w.count == 0 || rank == 0) {
            continue;
        }
        SCOPED_TRACE(g.head[0]);
        ++tried;
        const size_t bytes = static_cast<size_t>((w.count - 1) * rank) * sizeof(int64_t);
        std::vector<uint8_t> out(bytes + kGuardBytes, kGuard);
        NodeDefWire node;
        node.Op("Where").Input(w.code, w.dims).Output(kInt64, {w.count - 1, rank});
        tolvane_testing::LogCapture cap(3);
        EXPECT_EQ(RunRegistered(node, {Addr(w.x.data()), Addr(out.data())}), kRunFailed);
        EXPECT_TRUE(cap.Has("Output has room for", 3)) << cap.Dump();
        EXPECT_EQ(FirstWritten(out, bytes), std::string::npos) << "written past the output's room";
    }
    EXPECT_GT(tried, 20u);
}

} // namespace
} // namespace image_test
