// The operator timer, the notification record and the HAL capability test,
// with the scheduler stand-in linked (and, built with
// DATA_PIPELINE_WITHOUT_TIMER, a scheduler lacking the timer and the
// timeout report).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "aicpu_sched/control.h"
#include "ctx_launch.h"
#include "kernel_util.h"
#include "tolvane_testing/log_capture.h"
#include "varnok/queue_control.h"

namespace {

using tolvane_testing::LogCapture;

// A context of the given op type with the wait attributes asked for.
struct TimerCtx {
    // Members are destroyed in reverse order of declaration, so the node outlives the context that
    // was initialised from its raw pointer.
    std::shared_ptr<aicpu::NodeDef> node = aicpu::CpuKernelUtils::CreateNodeDef();
    aicpu::CpuKernelContext ctx{aicpu::HOST};

    TimerCtx(bool withWaitType, bool withWaitId)
    {
        node->SetOpType("GetNext");
        if (withWaitType) {
            auto a = aicpu::CpuKernelUtils::CreateAttrValue();
            // 0x1F3 is 499; keeping the low 8 bits gives 0xF3, the 243 expected in logs and
            // reports.
            a->SetInt(0x1F3);  // stored truncated to 8 bits
            node->AddAttrs("wait_type", a.get());
        }
        if (withWaitId) {
            auto a = aicpu::CpuKernelUtils::CreateAttrValue();
            // 0x100000007 loses its ninth hex digit when cut to 32 bits and becomes 7.
            a->SetInt(0x100000007LL);  // stored truncated to 32 bits
            node->AddAttrs("wait_id", a.get());
        }
        // EXPECT rather than ASSERT, because a fatal gtest assertion cannot return from a
        // constructor; a failed Init is recorded and the test body still runs.
        EXPECT_EQ(ctx.Init(node.get()), 0u);
    }
};

#ifndef DATA_PIPELINE_WITHOUT_TIMER
struct Report {
    uint8_t waitType;
    uint32_t waitId;
    uint64_t taskId;
    uint32_t streamId;
    uint32_t retCode;
};

// Decodes the i-th raw 40-byte notification by fixed offsets. A missing or wrongly sized record
// adds a non-fatal failure and yields an all-zero Report, so the caller keeps running and its own
// comparisons fail too.
Report ReportAt(size_t i)
{
    Report r{};
    auto recs = aicpu_sched::NotifyReports();
    if (i >= recs.size() || recs[i].size() != 40) {
        ADD_FAILURE() << "no report " << i;
        return r;
    }
    const char *p = recs[i].data();
    // The one-byte wait type is followed by three skipped bytes, which puts the wait id at offset
    // 4. Copying field by field keeps the test independent of how the compiler lays out Report;
    // bytes 24 to 39 are not examined.
    std::memcpy(&r.waitType, p, 1);
    std::memcpy(&r.waitId, p + 4, 4);
    std::memcpy(&r.taskId, p + 8, 8);
    std::memcpy(&r.streamId, p + 16, 4);
    std::memcpy(&r.retCode, p + 20, 4);
    return r;
}
#endif

// Timer lists, reports and queues live outside the fixture, so they are reset on both sides of
// each test. Checks such as an empty StoppedTimers() or a first report at index 0 rely on that.
class OpTimer : public ::testing::Test {
protected:
    void SetUp() override
    {
        aicpu_sched::ResetServices();
        aicpu_sched::ResetThread();
        varnok::ResetQueues();
    }
    void TearDown() override
    {
        aicpu_sched::ResetServices();
        varnok::ResetQueues();
    }
};

TEST_F(OpTimer, MissingWaitAttributeGivesNoTimer)
{
    for (bool withType : {false, true}) {
        // Exactly one attribute is present per pass: first only wait_id, then only wait_type, so
        // the expected message names the other one.
        TimerCtx t(withType, !withType);
        std::atomic<int> calls{0};
        aicpu::AsyncCallback cb = [&](uint32_t) { ++calls; };
        aicpu::AsyncCallback second = cb;
        LogCapture log(0);
        aicpu::QueueParamter param{"train", 0};
#ifdef DATA_PIPELINE_WITHOUT_TIMER
        EXPECT_EQ(aicpu::StartAsyncOpTimer(param, t.ctx, cb, second, 10), 0u) << "no timer, nothing to fill";
#else
        EXPECT_EQ(aicpu::StartAsyncOpTimer(param, t.ctx, cb, second, 10), 2u);
        EXPECT_TRUE(log.Has(withType ? "init notify info failed, wait_id_attr is nullptr."
                                     : "init notify info failed, wait_type_attr is nullptr.",
                            3));
        EXPECT_TRUE(log.Has("op[GetNext] init notify info failed, ret is [2].", 3));
#endif
        EXPECT_TRUE(aicpu_sched::StartedTimers().empty());
    }
}

#ifdef DATA_PIPELINE_WITHOUT_TIMER
TEST_F(OpTimer, AbsentTimerLeavesTheCallbackAndNeverStops)
{
    TimerCtx t(true, true);
    std::atomic<int> calls{0};
    aicpu::AsyncCallback cb = [&](uint32_t) { ++calls; };
    aicpu::AsyncCallback second = cb;
    LogCapture log(0);
    EXPECT_EQ(aicpu::StartAsyncOpTimer({"train", 0}, t.ctx, cb, second, 10), 0u);
    EXPECT_TRUE(log.Has("op[GetNext] set op timer failed, because aicpu::StartTimer is nullptr.", 2));
    // The second callback began as a copy of the first, and the lambda counts by reference, so one
    // call through it must raise the shared counter to 1.
    second(0);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(aicpu_sched::StoppedTimers().empty());
}
#else
TEST_F(OpTimer, RefusedTimerLeavesTheCallbackAndNeverStops)
{
    TimerCtx t(true, true);
    aicpu_sched::RefuseTimers(true);
    std::atomic<int> calls{0};
    aicpu::AsyncCallback cb = [&](uint32_t) { ++calls; };
    aicpu::AsyncCallback second = cb;
    LogCapture log(0);
    // A refused timer is not an error to the caller: the result is still 0 and only the log tells
    // of it, so the operator can go on without a timeout.
    EXPECT_EQ(aicpu::StartAsyncOpTimer({"train", 0}, t.ctx, cb, second, 10), 0u);
    EXPECT_TRUE(log.Has("op[GetNext] set op timer failed, because aicpu::StartTimer failed.", 2));
    second(0);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(aicpu_sched::StoppedTimers().empty());
}

TEST_F(OpTimer, ArmedTimerIsStoppedOnceAfterTheCallback)
{
    TimerCtx t(true, true);
    std::vector<std::string> order;
    aicpu::AsyncCallback cb = [&](uint32_t status) {
        // Records how many timers had been stopped at the moment the callback ran, which is what
        // reveals the order of the two steps.
        order.push_back("callback " + std::to_string(status) + " stopped " +
                        std::to_string(aicpu_sched::StoppedTimers().size()));
    };
    aicpu::AsyncCallback second = cb;
    LogCapture log(0);
    EXPECT_EQ(aicpu::StartAsyncOpTimer({"train", 0}, t.ctx, cb, second, 3600000), 0u);
    ASSERT_EQ(aicpu_sched::StartedTimers().size(), 1u);
    EXPECT_TRUE(log.Has("set op timer success, notify_info wait_type is [243], wait_id is [7]", 0)) << log.Dump();
    second(5);
    EXPECT_EQ(order, std::vector<std::string>{"callback 5 stopped 0"});
    // One timer was started, so equal lists prove that this same timer was stopped exactly once;
    // "stopped 0" above shows it happened after the callback.
    EXPECT_EQ(aicpu_sched::StoppedTimers(), aicpu_sched::StartedTimers());
}

TEST_F(OpTimer, TimeoutLogsTheQueueAndReportsRetCode7)
{
    struct Case {
        const char *name;
        bool queueExists;
        bool queryFails;
        const char *diagnosis;
    };
    // Each row changes only the queue diagnosis. The timeout message and the report must come out
    // the same even when the queue is unknown or its query fails.
    const Case cases[] = {
        {"known queue", true, false, "device_id:0, queue_name:train, queue_id:1, size:1, depth:8"},
        {"unknown queue", false, false, "DevId:0 not find queue:train.\n"},
        {"query refused", true, true, "Failed to executer halQueueQueryInfo, error[9]."},
    };
    for (const Case &c : cases) {
        // Repeats the fixture reset for each row, since the loop runs inside one test and reads
        // timer 0 and report 0 every time. The first row also expects queue_id:1 from a fresh set
        // of queues.
        SetUp();
        if (c.queueExists) {
            const uint32_t q = varnok::CreateQueue(0, "train", 8);
            ASSERT_EQ(varnok::EnqueueBytes(0, q, "x"), 0);
        }
        // Set after the queue is created and filled, so that only the later information query is
        // refused, with the 9 that the diagnosis must show.
        if (c.queryFails) {
            varnok::FailCall("halQueueQueryInfo", 9);
        }
        aicpu_sched::SetTaskAndStreamId(321, 12);
        TimerCtx t(true, true);
        aicpu::AsyncCallback cb = [](uint32_t) {};
        aicpu::AsyncCallback second = cb;
        LogCapture log(0);
        ASSERT_EQ(aicpu::StartAsyncOpTimer({"train", 0}, t.ctx, cb, second, 3600000), 0u);
        // Expiry is triggered by hand, so the test does not depend on the long timeout running
        // out.
        ASSERT_TRUE(aicpu_sched::FireTimer(aicpu_sched::StartedTimers().at(0))) << c.name;
        // Log and report are read only after this wait has seen one report; reading earlier could
        // race with the timeout handling.
        ASSERT_TRUE(aicpu_sched::WaitNotifyReports(1, 10000)) << c.name;
        EXPECT_TRUE(log.Has(c.diagnosis)) << c.name << "\n" << log.Dump();
        EXPECT_TRUE(log.Has("op[GetNext] timeout, notify_info wait_type=243, wait_id=7, stream_id=12, task_id=321.", 3))
            << c.name;
        const Report r = ReportAt(0);
        EXPECT_EQ(r.retCode, 7u) << c.name;
        EXPECT_EQ(r.waitType, 243u);
        EXPECT_EQ(r.waitId, 7u);
        EXPECT_EQ(r.taskId, 321u);
        EXPECT_EQ(r.streamId, 12u);
        varnok::ResetQueues();
    }
}
#endif

// Calls InitNotifyInfo directly, without a timer, so it is compiled in both builds. It does not
// use the fixture and therefore resets the thread state itself, before and after. Task, stream and
// device ids come from the scheduler, the wait fields from the node's attributes.
TEST(NotifyInfo, FillsFromSchedulerAndAttributes)
{
    aicpu_sched::ResetThread();
    aicpu_sched::SetTaskAndStreamId(99, 4);
    aicpu_sched::SetContext(aicpu::aicpuContext_t{2, 0, 0});
    TimerCtx t(true, true);
    auto info = std::make_shared<aicpu::AsyncNotifyInfo>();
    *info = aicpu::AsyncNotifyInfo{};
    EXPECT_EQ(InitNotifyInfo(t.ctx, info), 0u);
    EXPECT_EQ(info->taskId, 99u);
    EXPECT_EQ(info->streamId, 4u);
    EXPECT_EQ(info->ctx.deviceId, 2u);
    EXPECT_EQ(info->waitType, 0xF3u);
    EXPECT_EQ(info->waitId, 7u);
    aicpu_sched::ResetThread();
}

} // namespace
