// The scheduler stand-in keeps what it was handed per thread and answers
// with what the test set.
#include <gtest/gtest.h>

#include <thread>

#include "aicpu_sched/aicpu_sched.h"
#include "aicpu_sched/control.h"

namespace {

// The result 5 is tied to the waitId key: that call answers 5 and stores nothing, so the context
// still holds the opname entry alone.
TEST(SchedStandIn, KeepsContextPerThread)
{
    aicpu_sched::ResetThread();
    EXPECT_EQ(aicpu::SetThreadLocalCtx("opname", "Add"), 0);
    aicpu::SetOpname("Add");
    aicpu_sched::SetCtxResult("waitId", 5);
    EXPECT_EQ(aicpu::SetThreadLocalCtx("waitId", "1"), 5);
    EXPECT_EQ(aicpu_sched::ThreadLocalCtx().size(), 1u);
    EXPECT_EQ(aicpu_sched::ThreadLocalCtx().at("opname"), "Add");
    EXPECT_EQ(aicpu_sched::Opname(), "Add");
    // A new thread must start with nothing set, which one context shared by the process would
    // fail. The join keeps the lambda's checks inside this test.
    std::thread([] {
        EXPECT_TRUE(aicpu_sched::ThreadLocalCtx().empty());
        EXPECT_EQ(aicpu_sched::Opname(), "");
    }).join();
    aicpu_sched::ResetThread();
    EXPECT_TRUE(aicpu_sched::ThreadLocalCtx().empty());
}

TEST(SchedStandIn, AnswersTaskStreamAndContext)
{
    aicpu_sched::ResetThread();
    // Both start at 1 so that the zeros read back show that the call wrote them.
    uint64_t task = 1;
    uint32_t stream = 1;
    aicpu::GetTaskAndStreamId(task, stream);
    EXPECT_EQ(task, 0u);
    EXPECT_EQ(stream, 0u);
    aicpu_sched::SetTaskAndStreamId(77, 12);
    aicpu::GetTaskAndStreamId(task, stream);
    EXPECT_EQ(task, 77u);
    EXPECT_EQ(stream, 12u);
    aicpu::aicpuContext_t ctx{};
    aicpu_sched::SetContext(aicpu::aicpuContext_t{3, 1, 0});
    EXPECT_EQ(aicpu::aicpuGetContext(&ctx), 0);
    EXPECT_EQ(ctx.deviceId, 3u);
    EXPECT_NE(aicpu::aicpuGetContext(nullptr), 0);
    // Tests run one after another on the same thread, so what was set here would otherwise reach
    // the next one.
    aicpu_sched::ResetThread();
}

} // namespace
