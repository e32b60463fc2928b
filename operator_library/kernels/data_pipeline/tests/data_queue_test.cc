// The channel data queue and the data-enqueue interface's descriptors, on
// queues built in the test (a short stall limit stands in for 25 seconds),
// and the shape text of host elements.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "aicpu/cpu_kernel_utils.h"
#include "aicpu_sched/control.h"
#include "async_launch.h"
#include "data_queue.h"
#include "get_data_kernels.h"
#include "shape_text.h"
#include "tdt_data_enqueue.h"
#include "tdt_get_next.h"
#include "tolvane_testing/log_capture.h"

namespace {

using data_pipeline_test::WaitUntil;
using DastrelPreprocess::TdtDataElem;
using tolvane_testing::LineHold;
using tolvane_testing::LogCapture;

// Joins a producer thread whatever the test's end; one still blocked on its
// descriptor (the fault a test looks for) is released by stopping the
// interface first, which the test's own process can afford.
struct ProducerGuard {
    std::thread &thread;
    std::atomic<bool> &done;
    ~ProducerGuard()
    {
        if (!done.load()) {
            Stop();
        }
        thread.join();
    }
};

TdtDataElem Elem(uint64_t label)
{
    TdtDataElem e;
    e.index_ = label + 1;
    e.label_ = label;
    e.dataType_ = DastrelPreprocess::kTdtTensor;
    return e;
}

std::vector<uint64_t> Labels(DataQueue &q, size_t n)
{
    std::vector<uint64_t> out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(q.DataDequeue().elem.label_);
    }
    return out;
}

TEST(DataQueue, ReordersByIndexAndDropsDuplicates)
{
    DataQueue q("reorder");
    q.Push(1, Elem(11), false);
    EXPECT_EQ(q.Size(), 0u) << "element 1 waits for 0";
    q.Push(1, Elem(99), false);  // same index again: dropped
    q.Push(0, Elem(10), false);
    EXPECT_EQ(q.Size(), 2u);
    q.Push(2, Elem(12), true);
    EXPECT_EQ(Labels(q, 2), (std::vector<uint64_t>{10, 11}));
    DataQueueElem last = q.DataDequeue();
    EXPECT_EQ(last.elem.label_, 12u);
    EXPECT_TRUE(last.endOfSequence);
    q.Push(0, Elem(5), false);  // below the expected index: stays parked
    EXPECT_EQ(q.Size(), 0u);
}

TEST(DataQueue, ThresholdHysteresis)
{
    DataQueue q("hyst");
    for (uint64_t i = 0; i < 127; ++i) {
        q.Push(i, Elem(i), false);
    }
    EXPECT_FALSE(q.IsOutThreshold());
    q.Push(127, Elem(127), false);
    LogCapture log(0);
    EXPECT_TRUE(q.IsOutThreshold());
    EXPECT_TRUE(log.Has("GetNext start pending thread(hyst)[Size of first dataqueue is out threshold(128 vs 128)]", 1));
    Labels(q, 28);
    EXPECT_EQ(q.Size(), 100u);
    EXPECT_TRUE(q.IsOutThreshold()) << "still out at 100";
    Labels(q, 36);
    EXPECT_EQ(q.Size(), 64u);
    EXPECT_TRUE(q.IsOutThreshold()) << "still out at 64";
    Labels(q, 1);
    EXPECT_FALSE(q.IsOutThreshold());
    EXPECT_TRUE(log.Has("GetNext start active thread(hyst) [Size of first dataqueue met recover condition(63 vs 64)]", 1));
}

TEST(DataQueue, FirstDequeueOnEmptyWakesABlockedProducerOnce)
{
    DataQueue q("wake");
    std::atomic<bool> woken{false};
    std::thread producer([&] {
        ReadQueueEventFd("wake", false);
        woken = true;
    });
    ASSERT_TRUE(WaitUntil([] { return IsQueueEventBlocking("wake"); }));
    std::thread consumer([&] { EXPECT_EQ(q.DataDequeue().elem.label_, 7u); });
    ASSERT_TRUE(WaitUntil([&] { return woken.load(); }));
    EXPECT_TRUE(q.TakeWaitingForData()) << "the consumer lets one producer pass the threshold";
    q.Push(0, Elem(7), false);
    consumer.join();
    producer.join();
    // From now on the threshold holds nobody back and dequeues write nothing.
    for (uint64_t i = 1; i <= 130; ++i) {
        q.Push(i, Elem(i), false);
    }
    EXPECT_FALSE(q.IsOutThreshold());
}

// A producer that found the queue full is held between that test and its
// block while the consumer empties the queue: no dequeue finds it blocked,
// so none writes its descriptor. Blocking, it must see for itself that the
// queue no longer holds it back.
TEST(DataQueue, AProducerBlockingAfterTheQueueEmptiedGoesOn)
{
    // No stall report ends a wait of the consumer in this test.
    DataQueue q("late", std::chrono::minutes(10));
    for (uint64_t i = 0; i < DataQueue::kHighThreshold; ++i) {
        q.Push(i, Elem(i), false);
    }
    LogCapture log(0);
    LineHold hold(log, "GetNext has been blocked for the 1 th, channel_name: late");
    std::atomic<bool> done{false};
    std::thread producer([&] {
        uint64_t blocked = 0;
        EXPECT_TRUE(aicpu::dataset::InitDataKorvCpuKernel::CheckDataStatus(q, "late", blocked));
        q.Push(DataQueue::kHighThreshold, Elem(DataQueue::kHighThreshold), false);
        done = true;
    });
    ProducerGuard guard{producer, done};
    ASSERT_TRUE(WaitUntil([&] { return hold.Reached(); }));
    EXPECT_EQ(Labels(q, DataQueue::kHighThreshold).back(), DataQueue::kHighThreshold - 1);
    hold.Release();
    ASSERT_TRUE(WaitUntil([&] { return done.load(); })) << "the producer stayed blocked on an empty queue";
    EXPECT_EQ(q.DataDequeue().elem.label_, DataQueue::kHighThreshold);
}

// A producer blocked while the threshold held it (it blocked just before
// the consumer's first wait ended) is woken by the next dequeue once the
// threshold holds nobody back any more.
TEST(DataQueue, ABlockedProducerIsWokenOnceTheThresholdIsOff)
{
    DataQueue q("off");
    LogCapture log(0);
    std::thread consumer([&] { EXPECT_EQ(q.DataDequeue().elem.label_, 0u); });
    ASSERT_TRUE(WaitUntil([&] { return log.Has("It's queueDataset and dataqueue is empty, source name(off)"); }));
    q.Push(0, Elem(0), false);
    consumer.join();
    q.Push(1, Elem(1), false);
    EXPECT_FALSE(q.IsOutThreshold());
    std::atomic<bool> done{false};
    std::thread producer([&] {
        ReadQueueEventFd("off", false);
        done = true;
    });
    ProducerGuard guard{producer, done};
    ASSERT_TRUE(WaitUntil([] { return IsQueueEventBlocking("off"); }));
    EXPECT_EQ(q.DataDequeue().elem.label_, 1u);
    ASSERT_TRUE(WaitUntil([&] { return done.load(); })) << "the dequeue left the producer blocked";
}

TEST(DataQueue, StalledDequeueLogsAndStillReturnsTheElement)
{
    DataQueue q("stall", std::chrono::milliseconds(30));
    LogCapture log(0);
    std::thread consumer([&] { EXPECT_EQ(q.DataDequeue().elem.label_, 2u); });
    // The first-element wait reports each stall and keeps waiting.
    ASSERT_TRUE(WaitUntil([&] {
        return log.Has("GetNext wait tdt data more than 25 seconds, please check! Dequeue: 0, Enqueue: 0, "
                       "Channel: stall",
                       16);
    }));
    // A producer takes the wait over; the dequeue's own wait reports once.
    EXPECT_TRUE(q.TakeWaitingForData());
    ASSERT_TRUE(WaitUntil([&] {
        return log.Has("GetNext wait tdt data more than 25 seconds, it'll be killed! Dequeue: 1, Enqueue: 0, "
                       "Channel: stall",
                       16);
    }));
    q.Push(0, Elem(2), false);
    consumer.join();
    EXPECT_EQ(log.Count("it'll be killed!"), 1u);
}

TEST(DataQueue, EveryDequeueSendsOneProfilingRecord)
{
    aicpu_sched::ResetServices();
    DataQueue q("prof");
    q.Push(0, Elem(1), false);
    q.Push(1, Elem(2), false);
    Labels(q, 2);
    const auto records = aicpu_sched::ProfilingRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].rfind("AICPUMI|Node:GetNext_dequeue_wait, queue size:2, Run start:", 0), 0u) << records[0];
    EXPECT_NE(records[1].find(", Run end:"), std::string::npos);
}

TEST(DataQueue, StopEndsAWaitingDequeue)
{
    DataQueue q("stopped");
    std::atomic<bool> eos{false};
    std::thread consumer([&] { eos = q.DataDequeue().endOfSequence; });
    Stop();
    consumer.join();
    EXPECT_TRUE(eos.load());
    EXPECT_TRUE(IsTDTStopped());
}

TEST(EnqueueEvents, WritesReachOnlyABlockedReader)
{
    LogCapture log(0);
    WriteQueueEventFd("ev");  // no entry yet: nothing happens
    std::atomic<bool> woken{false};
    std::thread reader([&] {
        ReadQueueEventFd("ev", false);
        woken = true;
    });
    ASSERT_TRUE(WaitUntil([] { return IsQueueEventBlocking("ev"); }));
    WriteQueueEventFd("ev");
    WriteQueueEventFd("ev");  // the reader is no longer blocked: nothing written
    reader.join();
    EXPECT_TRUE(woken.load());
    EXPECT_FALSE(IsQueueEventBlocking("ev"));
    EXPECT_EQ(log.Count("of source(ev) written", 1), 1u) << "two writes for one blocked reader add one count";
}

// A source that found no closure for its channel is held before it blocks
// while the closure is registered: blocking, it sees the closure and
// delivers, with no consumer needed to write its descriptor.
TEST(EnqueueEvents, ASourcePendingForAClosureRegisteredMeanwhileDelivers)
{
    LogCapture log(0);
    LineHold hold(log, "Start pending tdt thread of source(pend)");
    std::atomic<int> delivered{0};
    std::atomic<bool> done{false};
    TdtDataElem e = Elem(0);
    std::thread source([&] {
        EXPECT_EQ(DataEnqueue(e, "pend"), 0u);
        done = true;
    });
    ProducerGuard guard{source, done};
    ASSERT_TRUE(WaitUntil([&] { return hold.Reached(); }));
    SetClosure([&](const TdtDataElem &, const std::string &) { ++delivered; }, "pend");
    hold.Release();
    ASSERT_TRUE(WaitUntil([&] { return done.load(); })) << "the source stayed pending with a closure registered";
    EXPECT_EQ(delivered.load(), 1);
}

TEST(EnqueueEvents, FreeTdtMemoryWithoutHandleOrAddress)
{
    LogCapture log(0);
    FreeTdtMemory("f", nullptr);
    EXPECT_TRUE(log.Has("TDT memory address is nullptr when free", 3));
    EXPECT_TRUE(log.Has("Register handle func is null.", 1));
    std::vector<std::pair<std::string, void *>> seen;
    std::function<void(const std::string &, void *)> handle = [&](const std::string &s, void *a) {
        seen.emplace_back(s, a);
    };
    SetCallback(handle);
    EXPECT_FALSE(handle);
    FreeTdtMemory("f", nullptr);
    ASSERT_EQ(seen.size(), 1u) << "a null address still reaches the handle";
    EXPECT_EQ(seen[0].first, "f");
    std::function<void(const std::string &, void *)> none;
    SetCallback(none);
}

TEST(ShapeText, Parse)
{
    struct Case {
        std::string text;
        bool ok;
        std::vector<int64_t> dims;
    };
    const Case cases[] = {
        {"[2,3]", true, {2, 3}},
        {"", true, {}},
        {"[]", true, {}},
        {"[7]", true, {7}},
        {"[2,,3,]", true, {2, 3}},
        {"[ 4, 5 ]", true, {4, 5}},
        {"[-1,4294967298]", true, {-1, 2}},
        {"[", false, {}},
        {"x", false, {}},
        {"[a,2]", false, {}},
        {"[2,3b]", false, {}},
        {"[-]", false, {}},
        {"[99999999999999999999]", false, {}},
    };
    for (const Case &c : cases) {
        std::vector<int64_t> dims{42};
        EXPECT_EQ(aicpu::ParseShapeText(c.text, dims), c.ok) << c.text;
        EXPECT_EQ(dims, c.dims) << c.text;
    }
}

TEST(ShapeText, ValidateShapesAdoptsOrKeeps)
{
    struct Case {
        const char *name;
        std::string text;
        std::vector<int64_t> dims;
        std::vector<int64_t> after;
        const char *record;
    };
    const Case cases[] = {
        {"same rank, other dims", "[2,3]", {2, 4}, {2, 3},
         "TDT tensor shape[1]: 3 should be the same as real tensor shape[1]: 4!"},
        {"rank mismatch", "[2,3]", {2, 3, 1}, {2, 3, 1}, "TDT tensor dim: 2 should be the same as real tensor dim: 3!"},
        {"empty text, rank 0", "", {}, {}, ""},
        {"empty text, rank 1", "", {5}, {5}, "TDT tensor dim: 0 should be the same as real tensor dim: 1!"},
        {"equal", "[5]", {5}, {5}, ""},
        {"malformed", "[x]", {5}, {5}, "TDT tensor shape text: [[x]] is malformed!"},
        {"one character", "]", {5}, {5}, "is malformed!"},
    };
    for (const Case &c : cases) {
        auto tensor = aicpu::CpuKernelUtils::CreateTensor();
        tensor->GetTensorShape()->SetDimSizes(c.dims);
        LogCapture log(0);
        aicpu::TdtGetNext::ValidateShapes(c.text, tensor.get());
        EXPECT_EQ(tensor->GetTensorShape()->GetDimSizes(), c.after) << c.name;
        if (*c.record != '\0') {
            EXPECT_TRUE(log.Has(c.record, 16)) << c.name << "\n" << log.Dump();
        } else {
            EXPECT_EQ(log.Count("Get error tensor shape"), 0u) << c.name;
        }
    }
}

} // namespace
