// Failed allocations: the non-throwing new of this program can be told to
// fail the n-th time, and every handle operation must turn that into its
// log line and a neutral result.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>

#include "aicpu/cpu_kernel_context.h"
#include "aicpu/cpu_kernel_utils.h"
#include "cpu_node_def.pb.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/log_capture.h"

extern "C" uint32_t RunCpuKernel(void *param);
int SessionProbeRuns();

namespace {
thread_local int t_failIn = 0;  // 0: never; n: the n-th nothrow new fails
}

// Replaces the non-throwing new for the whole program, while the counter belongs to one thread, so
// allocations on other threads never use it up. With t_failIn at 3, two calls succeed and bring it
// to 1; the third brings it to 0 and returns null. After that the counter stays at 0 and later
// calls succeed again.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    if (t_failIn > 0 && --t_failIn == 0) {
        return nullptr;
    }
    // malloc(0) may return null, which a caller would take for a failed allocation, so an empty
    // request asks for one byte.
    return std::malloc(size == 0 ? 1 : size);
}

namespace {

using aicpu::CpuKernelUtils;
using tolvane_testing::LogCapture;

// One failure to provoke. The test sets the counter to failAt just before run; a case with failAt
// 0 sets the counter itself, once its own setup is done.
struct FailCase {
    const char *name;
    int failAt;
    std::function<bool()> run;  // true when the result is the neutral one
    const char *logged;
};

// Gives the context cases one input and one attribute to trip over. They call it while the counter
// is 0, so its allocations are not counted.
std::shared_ptr<aicpu::NodeDef> NodeWithEverything()
{
    auto node = CpuKernelUtils::CreateNodeDef();
    node->SetOpType("Probe");
    node->AddInputs();
    auto a = CpuKernelUtils::CreateAttrValue();
    node->AddAttrs("x", a.get());
    return node;
}

const std::vector<FailCase> &FailCases()
{
    // A Create call makes three non-throwing allocations in a fixed order: the proto, the
    // implementation, then the wrapper. Cases 1, 2 and 3 fail each in turn, and the expected text
    // tells which one it was. A change in that order or number shifts the later cases too.
    static const std::vector<FailCase> cases = {
        {"TensorProto", 1, [] { return CpuKernelUtils::CreateTensor() == nullptr; }, "New Tensor proto failed."},
        {"TensorImpl", 2, [] { return CpuKernelUtils::CreateTensor() == nullptr; }, "New TensorProto failed"},
        {"TensorWrapper", 3, [] { return CpuKernelUtils::CreateTensor() == nullptr; }, "New Tensor failed"},
        {"ShapeProto", 1, [] { return CpuKernelUtils::CreateTensorShape() == nullptr; },
         "New TensorShape proto failed."},
        {"ShapeImpl", 2, [] { return CpuKernelUtils::CreateTensorShape() == nullptr; }, "new TensorShapeImpl failed"},
        {"ShapeWrapper", 3, [] { return CpuKernelUtils::CreateTensorShape() == nullptr; }, "new TensorShape failed"},
        {"AttrProto", 1, [] { return CpuKernelUtils::CreateAttrValue() == nullptr; }, "New AttrValue proto failed."},
        {"AttrImpl", 2, [] { return CpuKernelUtils::CreateAttrValue() == nullptr; }, "new AttrValueImpl failed"},
        {"AttrWrapper", 3, [] { return CpuKernelUtils::CreateAttrValue() == nullptr; }, "new AttrValue failed"},
        {"NodeDefProto", 1, [] { return CpuKernelUtils::CreateNodeDef() == nullptr; }, "New NodeDef proto failed."},
        {"NodeDefImpl", 2, [] { return CpuKernelUtils::CreateNodeDef() == nullptr; }, "new NodeDefImpl failed"},
        {"NodeDefWrapper", 3, [] { return CpuKernelUtils::CreateNodeDef() == nullptr; }, "new NodeDef failed"},
        {"ShapeOfTensorImpl", 4,
         [] {
             // The tensor itself uses up allocations 1 to 3, so the fourth is the first one made
             // by GetTensorShape.
             auto t = CpuKernelUtils::CreateTensor();
             return t->GetTensorShape() == nullptr;
         },
         "Create TensorShapeImpl failed."},
        {"ShapeOfTensorWrapper", 5,
         [] {
             // One further than the case before: the shape's implementation succeeds and its
             // wrapper fails.
             auto t = CpuKernelUtils::CreateTensor();
             return t->GetTensorShape() == nullptr;
         },
         "New TensorShape failed."},
        {"NumElementsWithoutShape", 4,
         [] {
             auto t = CpuKernelUtils::CreateTensor();
             // -1 marks an unknown count, which keeps it apart from a real count of zero.
             return t->NumElements() == -1;
         },
         "Get tensor shape failed."},
        {"AddInputsImpl", 4,
         [] {
             auto n = CpuKernelUtils::CreateNodeDef();
             bool empty = n->AddInputs() == nullptr;
             // The input is added to the message before its handle is built, so the size is 1
             // although the caller got null.
             return empty && n->InputsSize() == 1;
         },
         "Create TensorImpl failed."},
        {"ContextInputHandle", 0,
         [] {
             auto n = NodeWithEverything();
             aicpu::CpuKernelContext ctx(aicpu::HOST);  // 2 allocations: device, sharder
             t_failIn = 2;                               // then the input's implementation
             return ctx.Init(n.get()) == 1;
         },
         "Get input[0] tensor failed in op[Probe]."},
        {"ContextAttrHandle", 0,
         [] {
             auto n = NodeWithEverything();
             aicpu::CpuKernelContext ctx(aicpu::HOST);
             t_failIn = 4;  // input impl, input wrapper, then the attribute's implementation
             return ctx.Init(n.get()) == 1;
         },
         "Get attr[x] failed in op[Probe]."},
        {"ContextWithoutDevice", 1,
         [] {
             // The counter runs out inside this constructor, which leaves the context without a
             // device. ParallelFor must then return 2 without calling the work, and the CPU count
             // is 0.
             aicpu::CpuKernelContext ctx(aicpu::HOST);
             bool ran = false;
             uint32_t st = CpuKernelUtils::ParallelFor(ctx, 4, 1, [&](int64_t, int64_t) { ran = true; });
             return st == 2 && !ran && CpuKernelUtils::GetCPUNum(ctx) == 0;
         },
         "Device is null."},
        {"DeviceWithoutSharder", 2,
         [] {
             // Here the device is created and its sharder is not. The results match the case
             // above, so just the logged text tells the two apart.
             aicpu::CpuKernelContext ctx(aicpu::HOST);
             bool ran = false;
             uint32_t st = CpuKernelUtils::ParallelFor(ctx, 4, 1, [&](int64_t, int64_t) { ran = true; });
             return st == 2 && !ran && CpuKernelUtils::GetCPUNum(ctx) == 0;
         },
         "Get sharder is null."},
    };
    return cases;
}

// The parameter is an index into FailCases(), which keeps the std::function members out of the
// parameter itself.
class FailedAllocation : public ::testing::TestWithParam<size_t> {};

TEST_P(FailedAllocation, LogsAndGivesTheNeutralResult)
{
    const FailCase &c = FailCases()[GetParam()];
    LogCapture cap(0);
    // The counter is set after the capture has started, so that nothing the capture allocates can
    // use it up.
    t_failIn = c.failAt;
    bool neutral = c.run();
    // Switched off before the checks: a case that made fewer allocations than failAt would
    // otherwise leave the counter running and hit a later, unrelated allocation.
    t_failIn = 0;
    EXPECT_TRUE(neutral);
    EXPECT_TRUE(cap.Has(c.logged)) << "expected: " << c.logged << "\n" << cap.Dump();
}

INSTANTIATE_TEST_SUITE_P(Handles, FailedAllocation, ::testing::Range<size_t>(0, FailCases().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             // The case name becomes part of the test name, so it must be unique
                             // in the table and use only letters and digits.
                             return std::string(FailCases()[info.param].name);
                         });

// A session's kernel cache that could not be created leaves no trace: the
// session is not recorded, so its next launch creates the cache and runs.
// The kernel is "SessionProbe" of session_probe_kernel.cc.
TEST(SessionCacheCreation, FailedCreationLeavesTheSessionUnrecorded)
{
    aicpuops::NodeDef n;
    n.set_op("SessionProbe");
    tolvane_testing::LaunchBlock block;
    block.NodeDef(n.SerializeAsString()).AddExt(5, tolvane_testing::SessionInfoRecord(4711, 9, 1));
    void *param = block.Build();

    LogCapture cap(0);
    t_failIn = 1;  // the first non-throwing allocation of the launch is the session's cache
    const uint32_t failed = RunCpuKernel(param);
    t_failIn = 0;
    EXPECT_NE(failed, 0u);
    // A failed launch must stop before the kernel runs, not just report an error.
    EXPECT_EQ(SessionProbeRuns(), 0);
    EXPECT_TRUE(cap.Has("Create kernel cache failed, id[4711].")) << cap.Dump();

    // The same block is launched again with the counter off. A creation line without a cache hit
    // shows that the failed attempt left no record behind.
    EXPECT_EQ(RunCpuKernel(param), 0u) << cap.Dump();
    EXPECT_EQ(SessionProbeRuns(), 1);
    EXPECT_TRUE(cap.Has("Create kernel cache, id[4711].")) << cap.Dump();
    EXPECT_FALSE(cap.Has("Get kernel from cache success, id[4711].")) << cap.Dump();

    // Now the session is recorded, once: its cache is found, and it is the
    // oldest of the 257 sessions kept, so it is evicted by the 258th.
    EXPECT_EQ(RunCpuKernel(param), 0u) << cap.Dump();
    EXPECT_EQ(SessionProbeRuns(), 2);
    EXPECT_TRUE(cap.Has("Get kernel from cache success, id[4711].")) << cap.Dump();
    // Launches the same kernel under another session id, from a block of its own.
    auto launchSession = [&n](uint64_t session) {
        tolvane_testing::LaunchBlock other;
        other.NodeDef(n.SerializeAsString()).AddExt(5, tolvane_testing::SessionInfoRecord(session, 9, 1));
        return RunCpuKernel(other.Build());
    };
    // The ids 5000 to 5255 are 256 sessions; with 4711 that makes 257, so nothing has been evicted
    // yet.
    for (uint64_t session = 5000; session < 5256; ++session) {
        ASSERT_EQ(launchSession(session), 0u) << session;
    }
    {
        LogCapture kept(0);
        // This hit does not make 4711 any younger: the next new session still evicts it, so
        // eviction goes by creation and not by last use.
        EXPECT_EQ(RunCpuKernel(param), 0u);
        EXPECT_TRUE(kept.Has("Get kernel from cache success, id[4711].")) << kept.Dump();
    }
    // Session number 258, which pushes out 4711.
    ASSERT_EQ(launchSession(5256), 0u);
    {
        // The end of the block above emptied the shared capture, so a creation line found here
        // comes from this launch and not from the earlier one.
        LogCapture evicted(0);
        EXPECT_EQ(RunCpuKernel(param), 0u);
        EXPECT_TRUE(evicted.Has("Create kernel cache, id[4711].")) << evicted.Dump();
    }
}

} // namespace
