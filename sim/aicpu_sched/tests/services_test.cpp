// The scheduler stand-in's process-wide services: timers on the timer
// thread, one-shot and lasting event registrations on the event thread,
// timeout reports and profiling records.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "aicpu_sched/aicpu_sched.h"
#include "aicpu_sched/control.h"

namespace {

// Timers, registrations and records belong to the process, not to a test, so they are reset on
// both sides of each test and one test's leftovers cannot change the counts of the next.
class Services : public ::testing::Test {
protected:
    void SetUp() override { aicpu_sched::ResetServices(); }
    void TearDown() override { aicpu_sched::ResetServices(); }
};

TEST_F(Services, TimerFiresOnceOnTheTimerThread)
{
    std::atomic<int> runs{0};
    // Not atomic itself: the callback writes it before it raises runs, and the test reads it after
    // it has seen runs at 1, which orders the two accesses.
    std::thread::id where;
    uint64_t id = 0;
    // The timeout is long so that the run counted below comes from FireTimer and not from expiry.
    ASSERT_TRUE(aicpu::StartTimer(id, [&] { where = std::this_thread::get_id(); ++runs; }, 3600000));
    EXPECT_NE(id, 0u);
    EXPECT_EQ(aicpu_sched::StartedTimers(), std::vector<uint64_t>{id});
    ASSERT_TRUE(aicpu_sched::FireTimer(id));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_NE(where, std::this_thread::get_id());
    EXPECT_FALSE(aicpu_sched::FireTimer(id)) << "a fired timer is gone";
}

TEST_F(Services, StoppedTimerNeverRunsAndTheStopIsRecorded)
{
    std::atomic<int> runs{0};
    uint64_t id = 0;
    ASSERT_TRUE(aicpu::StartTimer(id, [&] { ++runs; }, 3600000));
    aicpu::StopTimer(id);
    EXPECT_EQ(aicpu_sched::StoppedTimers(), std::vector<uint64_t>{id});
    EXPECT_FALSE(aicpu_sched::FireTimer(id));
    EXPECT_EQ(runs.load(), 0);
}

TEST_F(Services, TimerExpiresByItself)
{
    std::atomic<int> runs{0};
    uint64_t id = 0;
    ASSERT_TRUE(aicpu::StartTimer(id, [&] { ++runs; }, 1));
    // Polls with a deadline instead of sleeping for a fixed time: a slow machine gets up to 60
    // seconds, while a fast one leaves as soon as the callback has run.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         runs.load() == 0 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(runs.load(), 1);
}

TEST_F(Services, RefusedTimerAndTheDefaultTimeout)
{
    aicpu_sched::RefuseTimers(true);
    // A marker value: a refused start must leave the caller's id as it was.
    uint64_t id = 77;
    EXPECT_FALSE(aicpu::StartTimer(id, [] {}, 10));
    EXPECT_EQ(id, 77u);
    EXPECT_TRUE(aicpu_sched::StartedTimers().empty());
    aicpu_sched::SetDefaultTimeout(1234);
    EXPECT_EQ(AicpuGetTaskDefaultTimeout(), 1234u);
}

TEST_F(Services, OneShotRegistrationEndsAfterItsCallback)
{
    std::atomic<int> runs{0};
    std::atomic<uint32_t> seen{0};
    // The argument points to a uint32_t holding the second number of the pair, hence 9 is expected
    // below.
    auto cb = [&](void *arg) { seen = *static_cast<uint32_t *>(arg); ++runs; };
    ASSERT_EQ(aicpu::RegisterEventCallback(6, 9, cb, true), 0);
    EXPECT_NE(aicpu::RegisterEventCallback(6, 9, cb, true), 0) << "one registration per pair";
    EXPECT_EQ(aicpu::RegisterEventCallback(6, 10, cb, true), 0);
    aicpu_sched::RaiseEvent(6, 9);
    ASSERT_TRUE(aicpu_sched::WaitEventsIdle(10000));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(seen.load(), 9u);
    EXPECT_FALSE(aicpu_sched::HasEventCallback(6, 9));
    EXPECT_TRUE(aicpu_sched::HasEventCallback(6, 10));
    // The one-shot registration is used up, so this raise finds no callback: runs stays at 1 and
    // the event counts as dropped.
    aicpu_sched::RaiseEvent(6, 9);
    ASSERT_TRUE(aicpu_sched::WaitEventsIdle(10000));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(aicpu_sched::DroppedEvents(), 1u);
    EXPECT_EQ(aicpu::RegisterEventCallback(6, 9, cb, true), 0) << "registering again after the callback ran";
}

TEST_F(Services, LastingRegistrationAndInjectedRefusal)
{
    std::atomic<int> runs{0};
    ASSERT_EQ(aicpu::RegisterEventCallback(3, 1, [&](void *) { ++runs; }, false), 0);
    aicpu_sched::RaiseEvent(3, 1);
    aicpu_sched::RaiseEvent(3, 1);
    ASSERT_TRUE(aicpu_sched::WaitEventsIdle(10000));
    EXPECT_EQ(runs.load(), 2);
    // The injected 5 must come back unchanged, and the refused pair must not be left registered.
    aicpu_sched::FailNextRegistration(5);
    EXPECT_EQ(aicpu::RegisterEventCallback(4, 1, [](void *) {}, true), 5);
    EXPECT_FALSE(aicpu_sched::HasEventCallback(4, 1));
}

TEST_F(Services, ReportsAndProfiling)
{
    unsigned char record[aicpu::kAsyncNotifyInfoSize];
    // Neighbouring bytes differ, so a shifted or shortened copy would not compare equal.
    for (size_t i = 0; i < sizeof(record); ++i) {
        record[i] = static_cast<unsigned char>(i);
    }
    AicpuReportNotifyInfo(reinterpret_cast<aicpu::AsyncNotifyInfo *>(record));
    ASSERT_TRUE(aicpu_sched::WaitNotifyReports(1, 1000));
    // The length is given explicitly because the record starts with a zero byte, at which a plain
    // C string would end.
    EXPECT_EQ(aicpu_sched::NotifyReports()[0], std::string(reinterpret_cast<char *>(record), sizeof(record)));

    EXPECT_FALSE(IsProfOpen());
    aicpu_sched::SetProfOpen(true);
    EXPECT_TRUE(IsProfOpen());
    EXPECT_EQ(SendToProfiling("Node:x", "AICPUMI"), 0);
    EXPECT_EQ(aicpu_sched::ProfilingRecords(), std::vector<std::string>{"AICPUMI|Node:x"});
    // Equal readings are allowed, since both calls can fall into the same microsecond.
    const uint64_t a = NowMicros();
    EXPECT_LE(a, NowMicros());
}

} // namespace
