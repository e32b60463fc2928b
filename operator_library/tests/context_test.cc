// Kernel context, device and kernel utilities.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "aicpu/attr_value_impl.h"
#include "aicpu/cpu_kernel_context.h"
#include "aicpu/cpu_kernel_utils.h"
#include "aicpu/node_def_impl.h"
#include "tolvane_testing/log_capture.h"

namespace {

using aicpu::CpuKernelContext;
using aicpu::CpuKernelUtils;
using tolvane_testing::LogCapture;

// Builds a node with the given numbers of inputs and outputs. Each attribute holds the length of
// its own name, so "bb" reads as 2 and a mixed-up lookup shows.
std::shared_ptr<aicpu::NodeDef> Description(int inputs, int outputs, std::vector<std::string> attrs)
{
    auto node = CpuKernelUtils::CreateNodeDef();
    node->SetOpType("Probe");
    for (int i = 0; i < inputs; ++i) {
        node->AddInputs()->SetDataType(aicpu::DT_INT32);
    }
    for (int i = 0; i < outputs; ++i) {
        node->AddOutputs();
    }
    for (const auto &name : attrs) {
        auto a = CpuKernelUtils::CreateAttrValue();
        a->SetInt(static_cast<int64_t>(name.size()));
        node->AddAttrs(name, a.get());
    }
    return node;
}

TEST(ContextInit, Statuses)
{
    LogCapture cap(0);
    {
        CpuKernelContext ctx(aicpu::HOST);
        // A null node gives 1, and the context keeps its empty op type.
        EXPECT_EQ(ctx.Init(nullptr), 1u);
        EXPECT_EQ(ctx.GetOpType(), "");
        EXPECT_TRUE(cap.Has("Node def is null.", 3));
    }
    {
        // A node without inputs, outputs or attributes is valid.
        auto node = Description(0, 0, {});
        CpuKernelContext ctx(aicpu::HOST);
        EXPECT_EQ(ctx.Init(node.get()), 0u);
        EXPECT_EQ(ctx.GetInputsSize(), 0u);
        EXPECT_EQ(ctx.GetOutputsSize(), 0u);
        EXPECT_TRUE(cap.Has("Construct the ctx of the op[Probe] succcess.", 0));
    }
    {
        auto node = Description(2, 1, {"a", "bb"});
        CpuKernelContext ctx(aicpu::HOST);
        ASSERT_EQ(ctx.Init(node.get()), 0u);
        EXPECT_EQ(ctx.GetInputsSize(), 2u);
        EXPECT_EQ(ctx.GetAttr("bb")->GetInt(), 2);
        // Both lookups must return the same handle, not a new one each time.
        EXPECT_EQ(ctx.GetAttr("bb"), ctx.GetAttr("bb"));
        // A second Init appends again and fails on the first attribute.
        EXPECT_EQ(ctx.Init(node.get()), 2u);
        // Inputs go from 2 to 4 and outputs from 1 to 2 although Init failed: both are appended
        // before the attributes are handled, and a failure does not take them back.
        EXPECT_EQ(ctx.GetInputsSize(), 4u);
        EXPECT_EQ(ctx.GetOutputsSize(), 2u);
        EXPECT_TRUE(cap.Has("failed in op[Probe].", 3));
    }
}

TEST(ContextAccess, OutOfRangeAndMissing)
{
    auto node = Description(1, 1, {"axis"});
    CpuKernelContext ctx(aicpu::HOST);
    ASSERT_EQ(ctx.Init(node.get()), 0u);
    LogCapture cap(0);
    EXPECT_NE(ctx.Input(0), nullptr);
    EXPECT_EQ(ctx.Input(1), nullptr);
    // An index above the signed range. Compared as a signed number it would be negative and pass a
    // "less than size" check, so it must be compared and printed unsigned.
    EXPECT_EQ(ctx.Input(0x80000001u), nullptr);
    EXPECT_EQ(ctx.Output(1), nullptr);
    EXPECT_EQ(ctx.GetAttr("none"), nullptr);
    EXPECT_TRUE(cap.Has("Input index[1] should be less than input tensors total size[1].", 2));
    EXPECT_TRUE(cap.Has("Input index[2147483649] should be less than input tensors total size[1].", 2));
    EXPECT_TRUE(cap.Has("Output index[1] should be less than output tensors total size[1].", 2));
    EXPECT_TRUE(cap.Has("Attr[none] is not exist.", 2));
    // The context's handles look into the description.
    EXPECT_EQ(ctx.Input(0)->GetDataType(), aicpu::DT_INT32);
    ctx.Output(0)->SetDataSize(12);
    // The size set through the context is read back from the node, so the output handle is a view
    // and not a copy.
    EXPECT_EQ(node->MutableOutputs(0)->GetDataSize(), 12u);
}

// Type 1 is the only value in the table that gets the device sharder. The others, values such as 2
// and 0xFFFFFFFF included, fall back to the host sharder, and GetSharder is not null for them.
TEST(ContextDevice, SharderByDeviceType)
{
    struct Row {
        uint32_t type;
        bool device;
    };
    for (Row r : {Row{0, false}, Row{1, true}, Row{2, false}, Row{0xFFFFFFFFu, false}}) {
        aicpu::Device d(static_cast<aicpu::DeviceType>(r.type));
        ASSERT_NE(d.GetSharder(), nullptr);
        EXPECT_EQ(dynamic_cast<aicpu::DeviceSharder *>(d.GetSharder()) != nullptr, r.device) << r.type;
        EXPECT_EQ(dynamic_cast<aicpu::HostSharder *>(d.GetSharder()) != nullptr, !r.device) << r.type;
    }
}

TEST(KernelUtils, TensorNames)
{
    LogCapture cap(2);
    auto t = CpuKernelUtils::CreateTensor();
    EXPECT_EQ(CpuKernelUtils::GetTensorName(t.get()), "");
    CpuKernelUtils::SetTensorName("x0", t);
    EXPECT_EQ(CpuKernelUtils::GetTensorName(t.get()), "x0");
    // Reading an empty name and setting a new one are normal uses and must not log.
    EXPECT_EQ(cap.Lines().size(), 0u) << cap.Dump();
    EXPECT_EQ(CpuKernelUtils::GetTensorName(nullptr), "");
    std::shared_ptr<aicpu::Tensor> empty;
    CpuKernelUtils::SetTensorName("y", empty);
    // The null tensor and the empty shared pointer each log the line once, which makes two.
    EXPECT_EQ(cap.Count("Get Tensor impl failed.", 3), 2u);
}

// One loop to try: its total, its unit, the status expected and whether the work may be called at
// all.
struct ForCase {
    int64_t total;
    int64_t unit;
    uint32_t status;
    bool runs;
};

TEST(KernelUtils, ParallelForOnTheHostPool)
{
    // Without work the status is 0 and nothing is called. A unit of 0 with 10 items to do gives 2,
    // also without a call.
    const ForCase cases[] = {
        {0, 1, 0, false},  {-5, 1, 0, false}, {10, 0, 2, false},  // work to do, no usable split
        {10, 10, 0, true}, {1, 3, 0, true},   {1000, 10, 0, true}, {100, 50, 0, true},
    };
    CpuKernelContext ctx(aicpu::HOST);
    for (const ForCase &c : cases) {
        LogCapture cap;
        // One counter per index, atomic because blocks may run on several pool threads. A negative
        // total gets an empty vector.
        std::vector<std::atomic<int>> hits(static_cast<size_t>(c.total > 0 ? c.total : 0));
        std::atomic<bool> negative{false};
        std::atomic<int> calls{0};
        uint32_t status = CpuKernelUtils::ParallelFor(ctx, c.total, c.unit, [&](int64_t b, int64_t e) {
            calls++;
            // A bad range is recorded and left alone, because casting a negative index to size_t
            // would write far outside hits.
            if (b < 0 || e < b) {
                negative = true;
                return;
            }
            for (int64_t i = b; i < e; ++i) {
                hits[static_cast<size_t>(i)]++;
            }
        });
        EXPECT_EQ(status, c.status) << c.total << "/" << c.unit << cap.Dump();
        EXPECT_FALSE(negative);
        EXPECT_EQ(calls.load() > 0, c.runs) << c.total << "/" << c.unit;
        if (c.runs) {
            for (auto &h : hits) {
                // Exactly one hit per index means that the blocks neither overlap nor leave a gap.
                // Reading the counters here also needs ParallelFor to return only after the last
                // block is done.
                ASSERT_EQ(h.load(), 1);
            }
        }
    }
}

// When the total is not larger than the unit, the work is called once with the whole range on the
// calling thread. That is why ranges and where need no lock.
TEST(KernelUtils, SmallLoopsStayOnTheCallingThread)
{
    CpuKernelContext ctx(aicpu::HOST);
    for (auto [total, unit] : {std::pair<int64_t, int64_t>{10, 10}, {1, 7}}) {
        std::vector<std::pair<int64_t, int64_t>> ranges;
        std::thread::id where;
        ASSERT_EQ(CpuKernelUtils::ParallelFor(ctx, total, unit,
                                              [&](int64_t b, int64_t e) {
                                                  ranges.emplace_back(b, e);
                                                  where = std::this_thread::get_id();
                                              }),
                  0u);
        ASSERT_EQ(ranges.size(), 1u);
        EXPECT_EQ(ranges[0], (std::pair<int64_t, int64_t>(0, total)));
        EXPECT_EQ(where, std::this_thread::get_id());
    }
}

TEST(KernelUtils, CpuNumOfTheHostPool)
{
    CpuKernelContext ctx(aicpu::HOST);
    // The pool size depends on the machine, so only the lower bound is checked.
    EXPECT_GE(CpuKernelUtils::GetCPUNum(ctx), 1u);
}

TEST(KernelUtils, WorkspaceIsZeroedAndChecked)
{
    CpuKernelContext ctx(aicpu::HOST);
    // Filled with a non-zero byte so that the clearing can be seen.
    std::vector<uint8_t> ws(64, 0xAB);
    auto addr = reinterpret_cast<uint64_t>(ws.data());
    EXPECT_EQ(CpuKernelUtils::UpdateCustWorkSpaceInfo(ctx, 64, addr), 0u);
    EXPECT_EQ(ctx.GetWorkspaceSize(), 64u);
    EXPECT_EQ(ctx.GetWorkspaceAddr(), addr);
    for (uint8_t b : ws) {
        ASSERT_EQ(b, 0);
    }
    LogCapture cap;
    // A size without an address is refused, while the pair of zeros below is accepted, as it has
    // nothing to clear.
    EXPECT_NE(CpuKernelUtils::UpdateCustWorkSpaceInfo(ctx, 16, 0), 0u);
    EXPECT_TRUE(cap.Has("workspace addr is null", 3));
    EXPECT_EQ(CpuKernelUtils::UpdateCustWorkSpaceInfo(ctx, 0, 0), 0u);
    // A successful Init resets the pair.
    auto node = Description(0, 0, {});
    // Sets a non-zero pair again, so that the zeros read below must come from Init.
    EXPECT_EQ(CpuKernelUtils::UpdateCustWorkSpaceInfo(ctx, 64, addr), 0u);
    EXPECT_EQ(ctx.Init(node.get()), 0u);
    EXPECT_EQ(ctx.GetWorkspaceSize(), 0u);
    EXPECT_EQ(ctx.GetWorkspaceAddr(), 0u);
}

} // namespace
