// GetNext through the library's exported RunCpuKernel, with asynchronous
// launch blocks (completion seen as the notify record) and blocking ones,
// over the HAL this program links: the full one, one without the batch
// SDMA copy, one without any SDMA copy, or (choosing the host road) one
// without the queue lookup or a message-buffer function. The full-HAL
// program also runs the host road end to end: data sources calling the
// exported DataEnqueue, InitData binding the channel, GetNext taking the
// elements.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "aicpu_sched/control.h"
#include "async_launch.h"
#include "pollex/control.h"
#include "tdt_data_elem.h"
#include "tolvane_testing/data_items.h"
#include "tolvane_testing/entry.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/log_capture.h"
#include "tolvane_testing/wire.h"
#include "varnok/queue.h"
#include "varnok/queue_control.h"

// LeakSanitizer settings of this program: pool workers that logged hold
// thread-local state of the loaded library, and the dynamic loader keeps
// bookkeeping of the sharder library the library opens at run time.
extern "C" const char *__lsan_default_options()
{
    // The sanitizer runtime looks this function up by name, hence the C linkage. With use_tls=0 it
    // does not search thread-local storage for live pointers.
    return "use_tls=0";
}
extern "C" const char *__lsan_default_suppressions()
{
    // Each entry hides leak reports whose call stack matches the pattern after "leak:".
    return "leak:_dl_open\nleak:_dlerror_run\nleak:ld-linux\n";
}

namespace {

using data_pipeline_test::kWaitMs;
using data_pipeline_test::NotifyStatus;
using data_pipeline_test::WaitUntil;
using DastrelPreprocess::TdtDataElem;
using tolvane_testing::DataItemMessage;
using tolvane_testing::DataItemSpec;
using tolvane_testing::ExtInfoBuilder;
using tolvane_testing::LaunchBlock;
using tolvane_testing::LogCapture;
using tolvane_testing::NodeDefWire;
using tolvane_testing::TensorItem;

// What RunCpuKernel answers when a kernel fails, whatever the kernel's own status was. An item too
// long for its output gives 2 inside the kernel and this value here.
constexpr uint32_t kFailed = 0xFFFFFFFFu;
// Passed through RunCpuKernel unchanged, so a caller can tell the end of the data from a failure.
constexpr uint32_t kEndOfSequence = 201;
// One byte per element, so an output's single dimension is also its size in bytes.
constexpr int32_t kUint8 = 4;

// Goes through the symbol the library exports, looked up once on the first call, so the tests take
// the same way in as a real launch.
uint32_t RunCpuKernel(void *param)
{
    static tolvane_testing::EntryFn run = tolvane_testing::RequireEntry(TOLVANE_LIB_PATH, "RunCpuKernel");
    return run(param);
}

// One launch of op with uint8 outputs of the given sizes (filled with 0xEE).
struct Launch {
    // The launch block holds the raw addresses of these buffers. They must not be resized after
    // construction, and the Launch must outlive the completion, because an asynchronous launch can
    // write to them after Run has returned.
    std::vector<std::vector<uint8_t>> outs;
    LaunchBlock block;

    // Filled by position throughout the tests, as in {true, true, false}, so the order of the
    // fields matters.
    struct Options {
        bool async = false;
        bool withChannel = true;
        // Has no effect together with async, since that launch carries its wait values in the
        // extension record.
        bool withWait = true;  // the wait_type and wait_id attributes
    };

    // Describes the node, its outputs and attributes first, then hands the block the output
    // addresses in the same order, so that address k belongs to output k.
    Launch(const std::string &op, const std::string &channel, std::vector<size_t> sizes, Options opt)
    {
        NodeDefWire nd;
        nd.Op(op);
        for (size_t s : sizes) {
            // 0xEE marks bytes the kernel has not written; Untouched and the partial-write checks
            // look for it.
            outs.emplace_back(s, 0xEE);
            nd.Output(kUint8, {static_cast<int64_t>(s)});
        }
        if (opt.withChannel) {
            nd.AttrString("channel_name", channel);
        }
        // An asynchronous launch brings them from its wait record.
        if (opt.withWait && !opt.async) {
            nd.AttrInt("wait_type", 1);
            nd.AttrInt("wait_id", 9);
        }
        for (auto &o : outs) {
            block.AddIoAddr(o.data());
        }
        block.NodeDef(nd.str());
        if (opt.async) {
            ExtInfoBuilder ext;
            // Wait type 1 and wait id 5 come back in the log line of the timeout test. The
            // blocking launch uses id 9 instead, which keeps the two sources apart.
            ext.Add(8, tolvane_testing::AsyncWaitRecord(1, 5));
            block.Ext(ext);
        }
    }
    // Returns the answer of the launch itself. For an asynchronous launch the outcome may come
    // later as a notify record, so a test has to check both.
    uint32_t Run() { return RunCpuKernel(block.Build()); }
    // The first n bytes of output i; n must not exceed the size of that output.
    std::string Out(size_t i, size_t n) const { return std::string(outs[i].begin(), outs[i].begin() + n); }
    std::string Whole(size_t i) const { return std::string(outs[i].begin(), outs[i].end()); }
    // True when every byte still has the fill value, and so also for an output of size 0.
    bool Untouched(size_t i) const
    {
        for (uint8_t b : outs[i]) {
            if (b != 0xEE) {
                return false;
            }
        }
        return true;
    }
};

Launch GetNext(const std::string &channel, std::vector<size_t> sizes, bool async = true)
{
    return Launch("GetNext", channel, std::move(sizes), {async, true, true});
}

// Byte i is i x 131 + seed modulo 256: seed 1 gives 1, 132, 7 and so on. Different seeds differ at
// every position, so swapped items show up. The programs that test the host road in place of the
// device road do not call it, hence maybe_unused.
[[maybe_unused]] std::string Pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>(i * 131 + seed);
    }
    return s;
}

// Gives each test one fresh device queue named "train" and checks afterwards that no message
// buffer is left over. Tests that loop over a table call SetUp and TearDown per row as well, so
// both must tolerate being run again on a state that is already reset.
class GetNextDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        varnok::ResetQueues();
        aicpu_sched::ResetServices();
        aicpu_sched::ResetThread();
        pollex::ClearNotifyRecords();
        // Depth 8 on device 0. After the reset this queue gets id 1, which the expected log lines
        // spell out as queue:[1] and queue_id:1.
        queue_ = varnok::CreateQueue(0, "train", 8);
    }
    void TearDown() override
    {
        // A handler that is still running could hold a message buffer, so the audit below has to
        // wait until the events are idle.
        EXPECT_TRUE(aicpu_sched::WaitEventsIdle(kWaitMs));
        aicpu_sched::ResetServices();
        EXPECT_TRUE(varnok::AuditMbufs().empty()) << ::testing::PrintToString(varnok::AuditMbufs());
        varnok::ResetQueues();
    }
    // Packs the items into a single message, that is one queue element. A failed assertion in here
    // leaves just this helper, and the test goes on.
    void Put(const std::vector<DataItemSpec> &items)
    {
        ASSERT_EQ(varnok::EnqueueBytes(0, queue_, DataItemMessage(items)), 0);
    }

    uint32_t queue_ = 0;
};

#if !defined(DATA_PIPELINE_HAL_WITHOUT_QID) && !defined(DATA_PIPELINE_HAL_INCAPABLE)

TEST_F(GetNextDevice, CopiesItemKIntoOutputKAndTakesTheBuffer)
{
    Put({TensorItem(0, 2, "first"), TensorItem(1, 2, "second!")});
    Launch g = GetNext("train", {5, 7});
    // The launch answer does not prove completion, so the test waits for the notify record before
    // it reads the outputs.
    EXPECT_EQ(g.Run(), 0u);
    ASSERT_TRUE(pollex::WaitNotifyCount(1, kWaitMs));
    EXPECT_EQ(NotifyStatus(0), 0u);
    EXPECT_EQ(g.Out(0, 5), "first");
    EXPECT_EQ(g.Out(1, 7), "second!");
    EXPECT_EQ(varnok::QueueSize(0, queue_), 0u) << "the buffer was taken";
}

TEST_F(GetNextDevice, ItemLongerThanItsOutputFailsBeforeAnyCopy)
{
    // Small items (CPU group or per-item copy) and large ones (batch group or
    // slices): every path refuses the element with status 2 and releases it.
    struct Case {
        const char *name;
        size_t first;
        size_t second;
    };
    // 153600 bytes is where an item counts as large, so the second row has both of its items in
    // the large group and the first row has none there.
    const Case cases[] = {{"small item", 10, 12}, {"large item", 153600, 153601}};
    for (const Case &c : cases) {
        // Each row needs its own queue and an empty list of notify records, because the row waits
        // for record number 1 and reads index 0.
        SetUp();
        Put({TensorItem(0, 2, Pattern(c.first, 1)), TensorItem(1, 2, Pattern(c.second, 2))});
        LogCapture log(0);
        // The first output fits its item exactly and the second is one byte short, for example 11
        // bytes for 12.
        Launch g = GetNext("train", {c.first, c.second - 1});
        EXPECT_EQ(g.Run(), kFailed) << c.name;
        ASSERT_TRUE(pollex::WaitNotifyCount(1, kWaitMs)) << c.name;
        EXPECT_TRUE(log.Has("Data item[1] dataLen[" + std::to_string(c.second) + "] is larger than output data size[" +
                                std::to_string(c.second - 1) + "].",
                            3))
            << c.name << "\n" << log.Dump();
        // Item 0 would have fitted. Finding its output unwritten shows that every length is
        // compared before the first copy starts.
        EXPECT_TRUE(g.Untouched(0)) << c.name << ": nothing is copied";
        EXPECT_TRUE(g.Untouched(1)) << c.name;
        EXPECT_TRUE(varnok::AuditMbufs().empty()) << c.name;
        TearDown();
    }
}

TEST_F(GetNextDevice, LargeItemsAreCopiedWhole)
{
    // 3 MiB and a bit: SDMA (batch or per item) or 1 MiB slices.
    const std::string big = Pattern(3 * 1048576 + 17, 7);
    Put({TensorItem(0, 2, "tiny"), TensorItem(1, 2, big)});
    // A blocking launch has finished its copies when Run returns, so the outputs are read without
    // waiting for a record.
    Launch g = GetNext("train", {4, big.size()}, false);
    EXPECT_EQ(g.Run(), 0u);
    EXPECT_EQ(g.Out(0, 4), "tiny");
    EXPECT_EQ(g.Whole(1), big);
}

#endif

#if defined(DATA_PIPELINE_HAL_FULL)

// With nothing to take, the launch answers 0 and leaves a subscription, an event callback and a
// timer behind. The later enqueue raises the event, and its handler copies the element, sends the
// notify and undoes all three.
TEST_F(GetNextDevice, EmptyQueueIsCompletedByTheEnqueue)
{
    Launch g = GetNext("train", {4});
    EXPECT_EQ(g.Run(), 0u);
    EXPECT_TRUE(pollex::NotifyRecords().empty()) << "pending";
    EXPECT_TRUE(varnok::IsSubscribed(0, queue_));
    // The callback is found under event 6 and the queue id, the same pair that other tests use to
    // raise the event by hand.
    EXPECT_TRUE(aicpu_sched::HasEventCallback(6, queue_));
    EXPECT_EQ(aicpu_sched::StartedTimers().size(), 1u);
    Put({TensorItem(0, 1, "data")});
    ASSERT_TRUE(pollex::WaitNotifyCount(1, kWaitMs));
    EXPECT_EQ(NotifyStatus(0), 0u);
    EXPECT_EQ(g.Out(0, 4), "data");
    EXPECT_FALSE(varnok::IsSubscribed(0, queue_));
    // The notify record does not show that the handler has returned, so the timers are compared
    // once the events are idle.
    EXPECT_TRUE(aicpu_sched::WaitEventsIdle(kWaitMs));
    EXPECT_EQ(aicpu_sched::StoppedTimers(), aicpu_sched::StartedTimers()) << "completion stops the timer";
    EXPECT_EQ(varnok::QueueSize(0, queue_), 0u);
}

// Here the launch has already answered 0 when the outcome becomes known, so the completion has to
// carry the status. The launch path below answers for itself and completes with 0 or not at all.
TEST_F(GetNextDevice, EmptyQueueEventPathStatuses)
{
    struct Case {
        const char *name;
        std::vector<DataItemSpec> items;  // empty: a spurious event
        uint32_t notify;
        const char *line;
    };
    DataItemSpec eos;
    eos.dataType = 1;
    const Case cases[] = {
        {"spurious event", {}, 4, "Dequeue[1] still empty."},
        {"end of sequence", {eos}, kEndOfSequence, "queue:[1] reach end of sequence."},
        {"malformed item", {TensorItem(0, 3, "x")}, 1, "Data Item num is invalid[cnt:3, num:1]."},
    };
    for (const Case &c : cases) {
        SetUp();
        LogCapture log(0);
        Launch g = GetNext("train", {1});
        EXPECT_EQ(g.Run(), 0u) << c.name;
        // An event without an element stands for a wake-up whose element is already gone. The
        // handler finds the queue empty and completes with 4 instead of waiting again.
        if (c.items.empty()) {
            aicpu_sched::RaiseEvent(6, queue_);
        } else {
            Put(c.items);
        }
        ASSERT_TRUE(pollex::WaitNotifyCount(1, kWaitMs)) << c.name;
        EXPECT_EQ(NotifyStatus(0), c.notify) << c.name;
        EXPECT_TRUE(aicpu_sched::WaitEventsIdle(kWaitMs));
        // The subscription must go after a failure too, or the next enqueue would raise an event
        // for a launch that is already complete.
        EXPECT_FALSE(varnok::IsSubscribed(0, queue_)) << c.name << ": unsubscribed";
        EXPECT_TRUE(log.Has(c.line)) << c.name << "\n" << log.Dump();
        EXPECT_TRUE(g.Untouched(0)) << c.name;
        TearDown();
    }
}

// The element is already queued, so the launch settles the outcome itself. The end of the sequence
// answers 201 without a completion; a refused element answers kFailed and its completion still
// carries 0.
TEST_F(GetNextDevice, LaunchPathStatuses)
{
    struct Case {
        const char *name;
        std::vector<DataItemSpec> items;
        std::vector<size_t> outs;
        uint32_t launch;   // answer of RunCpuKernel
        bool notified;     // the completion came (with 0)
        const char *line;
    };
    DataItemSpec eos;
    eos.dataType = 1;
    // Numbered as the second of two items, so its place in the message is valid and the data type
    // alone ends the sequence.
    DataItemSpec eosSecond = eos;
    eosSecond.cnt = 2;
    eosSecond.currentCnt = 1;
    DataItemSpec badType = TensorItem(0, 1, "q");
    badType.dataType = 7;
    // In the row with the short message the single item claims a cnt of 2. The count matches the
    // two outputs, and reading the second item then starts at the end of the message.
    const Case cases[] = {
        {"end of sequence first", {eos}, {4}, kEndOfSequence, false, "queue:[1] reach end of sequence."},
        {"end of sequence second", {TensorItem(0, 2, "ab"), eosSecond}, {2, 2}, kEndOfSequence, false,
         "queue:[1] reach end of sequence."},
        {"cnt differs from the outputs", {TensorItem(0, 2, "ab"), TensorItem(1, 2, "cd")}, {2}, kFailed, true,
         "Data Item num is invalid[cnt:2, num:1]."},
        {"invalid data type", {badType}, {1}, kFailed, true, "Data type is invalid, dataType[7]."},
        {"message too short", {TensorItem(0, 2, "ab")}, {2, 2}, kFailed, true, "is out of size"},
        {"dataLen 0 leaves the output", {TensorItem(0, 1, "")}, {3}, 0, true, ""},
    };
    for (const Case &c : cases) {
        SetUp();
        Put(c.items);
        LogCapture log(0);
        Launch g = GetNext("train", c.outs);
        EXPECT_EQ(g.Run(), c.launch) << c.name;
        if (c.notified) {
            ASSERT_TRUE(pollex::WaitNotifyCount(1, kWaitMs)) << c.name;
            EXPECT_EQ(NotifyStatus(0), 0u) << c.name;
        } else {
            EXPECT_TRUE(pollex::NotifyRecords().empty()) << c.name << ": no completion";
        }
        if (*c.line != '\0') {
            EXPECT_TRUE(log.Has(c.line)) << c.name << "\n" << log.Dump();
        }
        // Holds for the valid first items as well: an element is checked as a whole before
        // anything of it reaches an output.
        for (size_t i = 0; i < c.outs.size(); ++i) {
            EXPECT_TRUE(g.Untouched(i)) << c.name << " output " << i;
        }
        // A refused element is consumed like an accepted one, so the next launch does not meet it
        // again.
        EXPECT_EQ(varnok::QueueSize(0, queue_), 0u) << c.name;
        TearDown();
    }
}

// Two items one byte apart on either side of 153600 show which group the limit itself belongs to.
TEST_F(GetNextDevice, ItemsSplitAtTheGroupThreshold)
{
    const std::string small = Pattern(153599, 3);
    const std::string large = Pattern(153600, 4);
    Put({TensorItem(0, 2, small), TensorItem(1, 2, large)});
    // Forgets the calls recorded so far, so the counts below belong to this launch alone.
    varnok::ClearCalls();
    Launch g = GetNext("train", {small.size(), large.size()}, false);
    EXPECT_EQ(g.Run(), 0u);
    EXPECT_EQ(g.Whole(0), small);
    EXPECT_EQ(g.Whole(1), large);
    EXPECT_EQ(varnok::SdmaBatchCounts(), (std::vector<uint32_t>{1})) << "only the 153600-byte item is batched";
    // The 153599-byte item does not go through the single SDMA copy either; it belongs to the
    // group the CPU copies.
    EXPECT_EQ(varnok::CountCalls("halSdmaCopy"), 0u);
}

TEST_F(GetNextDevice, BatchCallsCarryAtMost512Items)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "77 MB of copies: the address-sanitizer run covers it";
#endif
    // One item more than a batch call may carry, so a single call cannot be enough.
    constexpr size_t kItems = 513;
    constexpr size_t kLen = 153600;
    std::vector<DataItemSpec> items;
    std::vector<size_t> outs;
    for (size_t i = 0; i < kItems; ++i) {
        // Each item is filled with its own index modulo 256, so neighbours differ and an item
        // copied to the wrong output is seen.
        items.push_back(TensorItem(static_cast<uint32_t>(i), kItems, std::string(kLen, static_cast<char>(i))));
        outs.push_back(kLen);
    }
    Put(items);
    varnok::ClearCalls();
    Launch g = GetNext("train", outs, false);
    EXPECT_EQ(g.Run(), 0u);
    const std::vector<uint32_t> counts = varnok::SdmaBatchCounts();
    // How the items are divided is left open: calls of 512 and 1 pass, and so do more calls with
    // fewer items. The sum below makes sure that none is lost or sent twice.
    EXPECT_GE(counts.size(), 2u);
    uint32_t total = 0;
    for (uint32_t n : counts) {
        EXPECT_LE(n, 512u);
        total += n;
    }
    EXPECT_EQ(total, kItems);
    // Comparing every 64th output keeps the check short while still reaching across the whole
    // range, 0 to 512.
    for (size_t i = 0; i < kItems; i += 64) {
        EXPECT_EQ(g.Whole(i), std::string(kLen, static_cast<char>(i))) << i;
    }
    EXPECT_EQ(g.Whole(kItems - 1), std::string(kLen, static_cast<char>(kItems - 1)));
}

// Arming the wait means reading the context, registering the callback and subscribing to the
// queue. Each refusal must fail the launch at once and also complete it, because no event will do
// that later.
TEST_F(GetNextDevice, WaitArmingOutcomes)
{
    struct Case {
        const char *name;
        std::function<void()> inject;
        bool withWait;
        uint32_t launch;
        bool pending;     // the launch waits for the event
        uint32_t notify;  // otherwise the completion's status
        const char *line;
    };
    // In the first row the test subscribes before the kernel does. The kernel's own attempt is
    // then refused as a repeat, which still counts as armed, and the launch stays pending.
    const Case cases[] = {
        {"subscription answered 41", [] { ASSERT_EQ(halQueueSubscribe(0, 1, 0, 2), 0); }, true, 0, true, 0,
         ""},
        {"registration refused", [] { aicpu_sched::FailNextRegistration(3); }, true, kFailed, false, 1,
         "Callback function has been register, regRet [3]"},
        {"subscription refused", [] { varnok::FailCall("halQueueSubscribe", 9); }, true, kFailed, false, 1,
         "Call function halQueueSubscribe failed, and queueId_ is [1], reponse code is [9]."},
        {"context unreadable", [] { aicpu_sched::SetContextResults({0, 0, 12}); }, true, kFailed, false, 12,
         "Get aicpuContext failed, ret is [12]."},
    };
    for (const Case &c : cases) {
        SetUp();
        // Has to follow SetUp: the first row subscribes to queue 1, which exists only after the
        // queue has been created.
        c.inject();
        LogCapture log(0);
        Launch g("GetNext", "train", {1}, {true, true, c.withWait});
        EXPECT_EQ(g.Run(), c.launch) << c.name;
        if (c.pending) {
            EXPECT_TRUE(pollex::NotifyRecords().empty()) << c.name;
            Put({TensorItem(0, 1, "p")});
            ASSERT_TRUE(pollex::WaitNotifyCount(1, kWaitMs)) << c.name;
            EXPECT_EQ(NotifyStatus(0), 0u) << c.name;
            EXPECT_EQ(g.Out(0, 1), "p");
        } else {
            ASSERT_TRUE(pollex::WaitNotifyCount(1, kWaitMs)) << c.name;
            // Unlike a refused element, a failed arming puts its status into the completion: 12
            // from the context is passed on, the other two give 1.
            EXPECT_EQ(NotifyStatus(0), c.notify) << c.name;
        }
        if (*c.line != '\0') {
            EXPECT_TRUE(log.Has(c.line, 3)) << c.name << "\n" << log.Dump();
        }
        TearDown();
        // TearDown leaves the state of the thread alone, so the injected context results are
        // cleared here, after the last row too.
        aicpu_sched::ResetThread();
    }
}

TEST_F(GetNextDevice, RefusedSubscriptionLeavesAHandlerThatDoesNothing)
{
    // The launch completed with 1; the registration made before the refused
    // subscription may still fire, and then takes nothing and completes
    // nothing.
    varnok::FailCall("halQueueSubscribe", 9);
    // The queue is empty, so the launch gets as far as registering its callback before the
    // subscription fails.
    Launch g = GetNext("train", {1});
    EXPECT_EQ(g.Run(), kFailed);
    ASSERT_TRUE(pollex::WaitNotifyCount(1, kWaitMs));
    Put({TensorItem(0, 1, "n")});
    // Without a subscription the enqueue above wakes nobody, so the event is raised by hand to run
    // the handler that was left registered.
    aicpu_sched::RaiseEvent(6, queue_);
    EXPECT_TRUE(aicpu_sched::WaitEventsIdle(kWaitMs));
    // Still the one record of the failed launch. A second completion would signal a waiter that
    // has already gone on.
    EXPECT_EQ(pollex::NotifyRecords().size(), 1u);
    EXPECT_EQ(varnok::QueueSize(0, queue_), 1u);
    EXPECT_TRUE(g.Untouched(0));
}

// A timeout is a report and not an end: the launch stays armed after the timer has fired, and an
// element that comes later completes it as usual.
TEST_F(GetNextDevice, FiredTimerReportsTheTimeoutWithTheQueueRecord)
{
    Launch g = GetNext("train", {1});
    EXPECT_EQ(g.Run(), 0u);
    ASSERT_EQ(aicpu_sched::StartedTimers().size(), 1u);
    LogCapture log(0);
    ASSERT_TRUE(aicpu_sched::FireTimer(aicpu_sched::StartedTimers()[0]));
    ASSERT_TRUE(aicpu_sched::WaitNotifyReports(1, kWaitMs));
    const std::string report = aicpu_sched::NotifyReports()[0];
    ASSERT_EQ(report.size(), 40u);
    uint32_t retCode = 0;
    // The return code is the four bytes at offset 20 of the 40-byte report. Copying them out
    // avoids reading through a cast pointer.
    std::memcpy(&retCode, report.data() + 20, 4);
    EXPECT_EQ(retCode, 7u);
    EXPECT_EQ(static_cast<uint8_t>(report[0]), 1u) << "wait_type";
    EXPECT_TRUE(log.Has("device_id:0, queue_name:train, queue_id:1, size:0", 3)) << log.Dump();
    EXPECT_TRUE(log.Has("op[GetNext] timeout, notify_info wait_type=1, wait_id=5", 3));
    // The element still completes the launch.
    Put({TensorItem(0, 1, "t")});
    ASSERT_TRUE(pollex::WaitNotifyCount(1, kWaitMs));
    EXPECT_EQ(NotifyStatus(0), 0u);
}

TEST_F(GetNextDevice, ProfilingRecordOfTheDequeue)
{
    // Profiling is switched on before the launch, because the record is written while the element
    // is being taken.
    aicpu_sched::SetProfOpen(true);
    Put({TensorItem(0, 1, "r")});
    Launch g = GetNext("train", {1}, false);
    EXPECT_EQ(g.Run(), 0u);
    const auto records = aicpu_sched::ProfilingRecords();
    ASSERT_EQ(records.size(), 1u);
    // Searching backwards from position 0 makes this a prefix test; what follows the prefix are
    // times that change from run to run.
    EXPECT_EQ(records[0].rfind("AICPUMI|Node:GetNext_dequeue_wait, queue size:1, Run start:", 0), 0u) << records[0];
    EXPECT_NE(records[0].find(", Run end:"), std::string::npos);
}

// The only device queue is "train", so asking for "eval" makes the lookup fail. Both answers of
// the lookup for an unknown name must lead to the host road, while a missing channel_name ends the
// launch before a road is chosen.
TEST_F(GetNextDevice, StrategyChoice)
{
    struct Case {
        const char *name;
        std::function<void()> setup;
        const char *line;  // what the launch logs
    };
    const Case cases[] = {
        {"no channel_name", [] {}, "Get channel_name failed."},
        {"unknown name answered 11", [] {}, "GetNext opr, dataset has not found, channel_name: eval."},
        {"unknown name answered 65534", [] { varnok::SetUnknownNameResult(65534); },
         "GetNext opr, dataset has not found, channel_name: eval."},
    };
    for (const Case &c : cases) {
        SetUp();
        c.setup();
        LogCapture log(0);
        // The row is recognised by its name, so renaming the first row changes what this test
        // does.
        const bool withChannel = std::string(c.name) != "no channel_name";
        Launch g("GetNext", "eval", {1}, {true, withChannel, true});
        EXPECT_EQ(g.Run(), kFailed) << c.name;
        EXPECT_TRUE(log.Has(c.line, 3)) << c.name << "\n" << log.Dump();
        if (withChannel) {
            EXPECT_TRUE(log.Has("Queue is not create, use tdt instead.", 2)) << c.name;
            ASSERT_TRUE(pollex::WaitNotifyCount(1, kWaitMs)) << c.name;
            EXPECT_EQ(NotifyStatus(0), 0u) << c.name << ": the host road completes with 0 first";
        } else {
            EXPECT_TRUE(pollex::NotifyRecords().empty()) << c.name << ": no callback";
        }
        TearDown();
    }
}

#elif defined(DATA_PIPELINE_HAL_WITHOUT_QID) || defined(DATA_PIPELINE_HAL_INCAPABLE)

// The device queue exists and holds an element, yet the kernel must pass it by, because this HAL
// lacks a function the device road needs. The host road then fails, as no InitData has bound the
// channel.
TEST_F(GetNextDevice, TheHostRoadServesTheChannel)
{
    Put({TensorItem(0, 1, "v")});
    LogCapture log(0);
    Launch g = GetNext("train", {1});
    EXPECT_EQ(g.Run(), kFailed);
    EXPECT_TRUE(log.Has("GetNext opr, dataset has not found, channel_name: train.", 3)) << log.Dump();
    ASSERT_TRUE(pollex::WaitNotifyCount(1, kWaitMs));
    EXPECT_EQ(NotifyStatus(0), 0u);
    EXPECT_TRUE(g.Untouched(0));
    EXPECT_EQ(varnok::QueueSize(0, queue_), 1u) << "the device queue is not used";
}

#else

// Without the batch copy each item is copied by itself, small ones included, with the single SDMA
// copy where the HAL has it and with memcpy otherwise.
TEST_F(GetNextDevice, FallbackCopiesEachItem)
{
    const std::string big = Pattern(153600 + 5, 9);
    Put({TensorItem(0, 2, "small"), TensorItem(1, 2, big)});
    varnok::ClearCalls();
    LogCapture log(0);
    Launch g = GetNext("train", {5, big.size()}, false);
    EXPECT_EQ(g.Run(), 0u);
    EXPECT_EQ(g.Out(0, 5), "small");
    EXPECT_EQ(g.Whole(1), big);
    EXPECT_TRUE(log.Has("Batch copy is not complete, fall back to the original copy process.", 2));
    EXPECT_EQ(varnok::CountCalls("halSdmaBatchCopy"), 0u);
#ifdef DATA_PIPELINE_HAL_WITHOUT_ANY_SDMA
    EXPECT_TRUE(log.Has("Begin memcpy tensor data len [153605]", 0));
#else
    // One call for each of the two items: the group limit of 153600 bytes plays no part in the
    // fallback.
    EXPECT_EQ(varnok::CountCalls("halSdmaCopy"), 2u);
#endif
}

#endif

#if defined(DATA_PIPELINE_HAL_FULL)

// ---- The host road: sources, DataEnqueue, InitData, GetNext ----

using EnqueueFn = uint32_t (*)(TdtDataElem &, const std::string &);
using SetCallbackFn = void (*)(std::function<void(const std::string &, void *)> &);
using StopFn = void (*)();

// Opens the same path that RunCpuKernel uses, so DataEnqueue sees the channels that InitData has
// bound. The handle stays open until the process ends.
void *Library()
{
    static void *handle = dlopen(TOLVANE_LIB_PATH, RTLD_NOW);
    return handle;
}
// The cast to Fn is unchecked, so the pointer type must match the exported function exactly. A
// missing symbol throws and names itself, which fails the test that asked for it.
template <typename Fn> Fn Sym(const char *name)
{
    void *sym = dlsym(Library(), name);
    if (sym == nullptr) {
        throw std::runtime_error(std::string("no ") + name);
    }
    return reinterpret_cast<Fn>(sym);
}
uint32_t DataEnqueue(TdtDataElem &elem, const std::string &source)
{
    static EnqueueFn fn = Sym<EnqueueFn>("DataEnqueue");
    return fn(elem, source);
}
// Acts on the whole process: from then on DataEnqueue answers 1 for every channel, so tests that
// still need the host road must come earlier.
void Stop()
{
    static StopFn fn = Sym<StopFn>("Stop");
    fn();
}

// The free-memory handle the test registers: every buffer handed back.
struct HandBack {
    // Buffers come back on producer threads and on threads running GetNext, so each access to the
    // two containers takes this lock.
    std::mutex mu;
    std::map<void *, int> counts;
    std::vector<std::string> sources;
    int Count(void *addr)
    {
        std::lock_guard<std::mutex> lock(mu);
        // Looks before indexing, so that asking about an unknown address does not add an entry for
        // it.
        return counts.count(addr) != 0 ? counts[addr] : 0;
    }
    // The list is not cleared between tests, so a test compares this number with one it took
    // earlier.
    size_t Total()
    {
        std::lock_guard<std::mutex> lock(mu);
        return sources.size();
    }
};
HandBack &Returned()
{
    // Created on first use and not destroyed, so a buffer handed back while the process exits
    // still finds a live object.
    static HandBack *h = new HandBack;
    return *h;
}

// Builds an element that owns its buffer. The registered handle just counts addresses and frees
// nothing, so the shared pointer kept by the test is what keeps each address valid for the checks.
TdtDataElem Elem(uint64_t index, int32_t type, const std::string &data, const std::string &shape = "")
{
    TdtDataElem e;
    e.index_ = index;
    e.dataType_ = type;
    e.length_ = data.size();
    // The extra byte gives an element without data a real buffer too, and length_ does not count
    // it. The array deleter is needed because the memory comes from new[].
    e.dataPtr_ = std::shared_ptr<uint8_t>(new uint8_t[data.size() + 1], std::default_delete<uint8_t[]>());
    std::memcpy(e.dataPtr_.get(), data.data(), data.size());
    e.tensorShape_ = shape;
    return e;
}

// Runs InitData as a blocking launch without outputs or wait attributes. It has to come before
// GetNext on a channel, or no dataset is found for it.
uint32_t InitData(const std::string &channel, bool withChannel = true)
{
    Launch init("InitData", channel, {}, {false, withChannel, false});
    return init.Run();
}

// Resets the device queues, so that no channel name leads to the device road, and registers the
// counting handle. The library keeps its channels from test to test, which is why each test uses a
// channel name of its own.
class HostRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        varnok::ResetQueues();
        pollex::ClearNotifyRecords();
        std::function<void(const std::string &, void *)> handle = [](const std::string &source, void *addr) {
            std::lock_guard<std::mutex> lock(Returned().mu);
            ++Returned().counts[addr];
            Returned().sources.push_back(source);
        };
        Sym<SetCallbackFn>("SetCallback")(handle);
        EXPECT_FALSE(handle) << "the handle is taken over";
    }
};

TEST_F(HostRoad, ElementsReachTheOutputsAndTheirBuffersGoBack)
{
    ASSERT_EQ(InitData("c1"), 0u);
    std::vector<TdtDataElem> elems = {Elem(1, 4, "abcdef", "[2,3]"), Elem(2, 4, "ghij", "[4]"),
                                      Elem(3, 3, "")};
    // The elements are captured by reference and enqueued on another thread, as DataEnqueue may
    // block. The vector must outlive the join.
    std::thread source([&] {
        for (TdtDataElem &e : elems) {
            EXPECT_EQ(DataEnqueue(e, "c1"), 0u);
        }
    });
    Launch a = GetNext("c1", {6});
    // The host road has written the output by the time Run returns, even for this asynchronous
    // launch, so it is read before the notify record is awaited.
    EXPECT_EQ(a.Run(), 0u);
    EXPECT_EQ(a.Out(0, 6), "abcdef");
    Launch b = GetNext("c1", {8}, false);
    EXPECT_EQ(b.Run(), 0u);
    EXPECT_EQ(b.Out(0, 4), "ghij");
    EXPECT_TRUE(b.Whole(0).substr(4) == std::string(4, '\xEE')) << "only the element's bytes are written";
    // End of sequence: the marker with its terminator into output 0.
    Launch eos = GetNext("c1", {16, 3}, false);
    EXPECT_EQ(eos.Run(), 0u);
    // "EndOfSequence" has 13 characters; the length of 14 takes in the terminating zero.
    EXPECT_EQ(eos.Out(0, 14), std::string("EndOfSequence", 14));
    EXPECT_TRUE(eos.Untouched(1));
    source.join();
    for (TdtDataElem &e : elems) {
        // Exactly one return per buffer: 0 would be a leak at the source, 2 a double free. Checked
        // after the join, when the source has finished with the elements.
        EXPECT_EQ(Returned().Count(e.dataPtr_.get()), 1) << e.index_;
    }
    // One record in total, because the first launch is the only asynchronous one of the three.
    ASSERT_TRUE(pollex::WaitNotifyCount(1, kWaitMs));
    EXPECT_EQ(NotifyStatus(0), 0u);
}

// The channel queue puts elements in the order of InitData's own count,
// which is the order they arrive in: the source's index_ does not reorder
// them.
TEST_F(HostRoad, ElementsAreDeliveredInArrivalOrder)
{
    ASSERT_EQ(InitData("arrival"), 0u);
    std::vector<TdtDataElem> elems = {Elem(2, 4, "second", "[6]"), Elem(1, 4, "first!", "[6]"),
                                      Elem(3, 4, "third!", "[6]")};
    std::thread source([&] {
        for (TdtDataElem &e : elems) {
            EXPECT_EQ(DataEnqueue(e, "arrival"), 0u);
        }
    });
    // Sorting by index_ would deliver "first!" before "second".
    for (const char *want : {"second", "first!", "third!"}) {
        Launch g = GetNext("arrival", {6}, false);
        EXPECT_EQ(g.Run(), 0u);
        EXPECT_EQ(g.Out(0, 6), want);
    }
    source.join();
}

TEST_F(HostRoad, MarkerIntoAShortOutputIsCutToItsSize)
{
    ASSERT_EQ(InitData("c2"), 0u);
    TdtDataElem e = Elem(1, 3, "x");
    std::thread source([&] { EXPECT_EQ(DataEnqueue(e, "c2"), 0u); });
    // The marker and its terminator need 14 bytes. With 5 available the text is cut, and no
    // terminating zero is written.
    Launch g = GetNext("c2", {5}, false);
    EXPECT_EQ(g.Run(), 0u);
    EXPECT_EQ(g.Whole(0), "EndOf");
    source.join();
    EXPECT_EQ(Returned().Count(e.dataPtr_.get()), 1);
}

// A source gives its buffer away with the call, so a refusal must return it through the handle
// exactly once, with the source name as it was given, even an empty one.
TEST_F(HostRoad, RefusedElementsAreHandedBack)
{
    struct Case {
        const char *name;
        TdtDataElem elem;
        std::string source;
        uint32_t status;
        const char *line;
    };
    Case cases[] = {
        {"empty source name", Elem(1, 4, "a"), "", 2, "Empty data source name"},
        {"index 0", Elem(0, 4, "a"), "r", 1, "Tdt data element index is invalid"},
        {"data label", Elem(1, 2, "a"), "r", 4, "Unsupported TDT data type(2)."},
        {"type 5", Elem(1, 5, "a"), "r", 4, "Unsupported TDT data type(5)."},
    };
    // DataEnqueue takes a non-const reference, so the table cannot be const.
    for (Case &c : cases) {
        LogCapture log(0);
        const size_t before = Returned().Total();
        EXPECT_EQ(DataEnqueue(c.elem, c.source), c.status) << c.name;
        EXPECT_TRUE(log.Has(c.line, 3)) << c.name << "\n" << log.Dump();
        EXPECT_EQ(Returned().Count(c.elem.dataPtr_.get()), 1) << c.name;
        ASSERT_EQ(Returned().Total(), before + 1);
        EXPECT_EQ(Returned().sources.back(), c.source) << c.name;
    }
}

TEST_F(HostRoad, ElementsWithoutAConsumerAreDroppedAndHandedBack)
{
    // Image labels and records are accepted by DataEnqueue but have no
    // consumer on this road; an element too long for its output is refused.
    ASSERT_EQ(InitData("c3"), 0u);
    TdtDataElem label = Elem(1, 0, "l");
    TdtDataElem record = Elem(2, 1, "r");
    TdtDataElem tooLong = Elem(3, 4, "0123456789");
    LogCapture log(0);
    // Called on the test's own thread: the channel is bound and nearly empty, so none of the three
    // calls can block.
    EXPECT_EQ(DataEnqueue(label, "c3"), 0u);
    EXPECT_EQ(DataEnqueue(record, "c3"), 0u);
    EXPECT_EQ(Returned().Count(label.dataPtr_.get()), 1);
    EXPECT_EQ(Returned().Count(record.dataPtr_.get()), 1);
    EXPECT_TRUE(log.Has("GetNext queue dataset func: unsupported data type(0), element dropped", 3));
    // Accepted at this point, since the size of the output is not known until GetNext runs.
    EXPECT_EQ(DataEnqueue(tooLong, "c3"), 0u);
    Launch g = GetNext("c3", {4}, false);
    EXPECT_EQ(g.Run(), kFailed);
    EXPECT_TRUE(g.Untouched(0));
    // The buffer goes back although the launch failed, because the element has already left the
    // queue.
    EXPECT_EQ(Returned().Count(tooLong.dataPtr_.get()), 1);
    EXPECT_TRUE(log.Has("element length[10] is larger than output data size[4].", 3)) << log.Dump();
}

TEST_F(HostRoad, EnqueueBeforeInitDataPendsThenDelivers)
{
    LogCapture log(0);
    TdtDataElem e = Elem(1, 4, "late");
    // A value that DataEnqueue does not return here, so a status that was never stored would be
    // noticed.
    std::atomic<uint32_t> status{0xDEAD};
    std::thread source([&] { status = DataEnqueue(e, "c4"); });
    // The channel is bound only after the source has logged that it is reading its descriptor;
    // otherwise the source could find the channel ready and would not pend.
    ASSERT_TRUE(WaitUntil([&] { return log.Has("Read queue blocking eventfd of source(c4)."); }));
    EXPECT_TRUE(log.Has("Start pending tdt thread of source(c4) as queue channel has not been initialized"));
    ASSERT_EQ(InitData("c4"), 0u);
    // The consumer's first wait on the empty queue writes the descriptor.
    Launch g = GetNext("c4", {4}, false);
    EXPECT_EQ(g.Run(), 0u);
    source.join();
    EXPECT_EQ(status.load(), 0u);
    EXPECT_EQ(g.Out(0, 4), "late");
    EXPECT_TRUE(log.Has("Release tdt thread of source(c4) as queue channel has been initialized"));
}

TEST_F(HostRoad, SecondInitDataKeepsTheFirstDataset)
{
    ASSERT_EQ(InitData("c5"), 0u);
    // The repeated call answers 0 and must not replace the queue, or elements waiting in it would
    // be lost.
    ASSERT_EQ(InitData("c5"), 0u);
    TdtDataElem e = Elem(1, 4, "kept");
    EXPECT_EQ(DataEnqueue(e, "c5"), 0u);
    Launch g = GetNext("c5", {4}, false);
    EXPECT_EQ(g.Run(), 0u);
    EXPECT_EQ(g.Out(0, 4), "kept");
    LogCapture log(0);
    EXPECT_EQ(InitData("c5", false), kFailed);
    EXPECT_TRUE(log.Has("Get channel_name failed.", 3));
}

TEST_F(HostRoad, ProducerIsThrottledBetween128And64)
{
    ASSERT_EQ(InitData("c6"), 0u);
    // Two more than the limit of 128, so the producer is stopped with elements still to deliver.
    constexpr int kElements = 130;
    std::vector<TdtDataElem> elems;
    for (int i = 0; i < kElements; ++i) {
        // The single byte of each element is its position, which lets the consumer check the
        // order.
        elems.push_back(Elem(static_cast<uint64_t>(i + 1), 4, std::string(1, static_cast<char>(i))));
    }
    std::atomic<int> taken{0};
    LogCapture log(0);
    std::thread source([&] {
        for (TdtDataElem &e : elems) {
            EXPECT_EQ(DataEnqueue(e, "c6"), 0u);
            ++taken;
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return log.Has("GetNext has been blocked for the 1 th, channel_name: c6"); }));
    // The line is logged by the 129th call, which has not returned, so exactly 128 calls have been
    // counted.
    EXPECT_EQ(taken.load(), 128);
    EXPECT_TRUE(log.Has("GetNext start pending thread(c6)[Size of first dataqueue is out threshold(128 vs 128)]"));
    int next = 0;
    // One blocking launch per element, each checked against the next position.
    auto take = [&] {
        Launch g = GetNext("c6", {1}, false);
        ASSERT_EQ(g.Run(), 0u);
        EXPECT_EQ(g.Out(0, 1), std::string(1, static_cast<char>(next))) << next;
        ++next;
    };
    for (int i = 0; i < 28; ++i) {
        take();
    }
    EXPECT_EQ(taken.load(), 128) << "still held at 100";
    EXPECT_FALSE(log.Has("met recover condition"));
    // Taking 64 leaves 64 and the producer is still held; the 65th leaves 63, which is below the
    // limit and lets it go on. The gap between 128 and 64 keeps it from stopping and starting at
    // every element.
    while (next < 65) {
        take();
    }
    EXPECT_TRUE(log.Has("GetNext start active thread(c6) [Size of first dataqueue met recover condition(63 vs 64)]"));
    while (next < kElements) {
        take();
    }
    source.join();
    EXPECT_EQ(taken.load(), kElements);
}

TEST_F(HostRoad, SecondEnqueuerWaitsForTheFirstThenProceeds)
{
    ASSERT_EQ(InitData("c7"), 0u);
    // The first source thread is held at the threshold; a second thread of
    // the same source waits until the first is done, then delivers.
    std::vector<TdtDataElem> first;
    // 128 elements fill the queue and the 129th holds its thread inside DataEnqueue, where the
    // source stays marked as busy.
    for (int i = 0; i < 129; ++i) {
        first.push_back(Elem(static_cast<uint64_t>(i + 1), 4, "f"));
    }
    TdtDataElem second = Elem(200, 4, "s");
    LogCapture log(0);
    std::thread a([&] {
        for (TdtDataElem &e : first) {
            EXPECT_EQ(DataEnqueue(e, "c7"), 0u);
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return log.Has("GetNext has been blocked for the 1 th, channel_name: c7"); }));
    std::atomic<bool> done{false};
    std::thread b([&] {
        EXPECT_EQ(DataEnqueue(second, "c7"), 0u);
        done = true;
    });
    // Waits until the second thread has reached its block, so that the check of done below means
    // something.
    ASSERT_TRUE(WaitUntil([&] { return log.Has("Mark info of source(c7) is not IDLE, start block TDT thread"); }));
    EXPECT_FALSE(done.load());
    for (int i = 0; i < 130; ++i) {
        Launch g = GetNext("c7", {1}, false);
        ASSERT_EQ(g.Run(), 0u) << i;
        // 129 times "f" and then "s": the second thread must not slip its element in front of the
        // one the first thread is held with.
        EXPECT_EQ(g.Out(0, 1), i < 129 ? "f" : "s") << i;
    }
    a.join();
    b.join();
    EXPECT_TRUE(done.load());
    EXPECT_FALSE(log.Has("prohibit other modules from writing eventfd"));
}

TEST_F(HostRoad, SeveralSourcesAndChannelsBesideTheDeviceRoad)
{
    constexpr int kChannels = 3;
    constexpr int kElements = 150;  // past the threshold: producers get held
    // The device road at the same time: a consumer of a filled queue.
    constexpr int kMessages = 20;
    // As deep as the number of messages, so it can be filled before any consumer runs.
    const uint32_t device = varnok::CreateQueue(0, "dev", kMessages);
    for (int i = 0; i < kMessages; ++i) {
        ASSERT_EQ(varnok::EnqueueBytes(0, device, DataItemMessage({TensorItem(0, 1, "d" + std::to_string(i % 10))})),
                  0);
    }
    for (int c = 0; c < kChannels; ++c) {
        ASSERT_EQ(InitData("m" + std::to_string(c)), 0u);
    }
    std::vector<std::vector<TdtDataElem>> elems(kChannels);
    for (int c = 0; c < kChannels; ++c) {
        for (int i = 0; i < kElements; ++i) {
            elems[c].push_back(Elem(static_cast<uint64_t>(i + 1), 4, std::to_string(c) + ":" + std::to_string(i)));
        }
    }
    // What each thread has done, for the report should one of them not
    // finish: a producer held at the threshold while its consumer stopped
    // (a failed assertion) or waits for an element would hang the join.
    std::vector<std::atomic<int>> produced(kChannels), consumed(kChannels);
    std::atomic<int> deviceTaken{0};
    std::atomic<size_t> finished{0};
    // Counts in the destructor, so a thread that leaves early through a failed assertion is still
    // seen as finished.
    struct Finish {
        std::atomic<size_t> &count;
        ~Finish() { ++count; }
    };
    std::vector<std::thread> threads;
    for (int c = 0; c < kChannels; ++c) {
        // The channel number is copied, because the loop variable has moved on by the time the
        // thread reads it.
        threads.emplace_back([&, c] {
            Finish f{finished};
            for (TdtDataElem &e : elems[c]) {
                EXPECT_EQ(DataEnqueue(e, "m" + std::to_string(c)), 0u);
                ++produced[c];
            }
        });
        threads.emplace_back([&, c] {
            Finish f{finished};
            for (int i = 0; i < kElements; ++i) {
                const std::string want = std::to_string(c) + ":" + std::to_string(i);
                // The output has exactly the length of the expected text, for example 5 bytes for
                // "2:149", so an element of another channel or position fails the launch or the
                // comparison.
                Launch g = GetNext("m" + std::to_string(c), {want.size()}, false);
                ASSERT_EQ(g.Run(), 0u);
                EXPECT_EQ(g.Whole(0), want);
                ++consumed[c];
            }
        });
    }
    threads.emplace_back([&] {
        Finish f{finished};
        for (int i = 0; i < kMessages; ++i) {
            Launch g = GetNext("dev", {2}, false);
            ASSERT_EQ(g.Run(), 0u);
            EXPECT_EQ(g.Whole(0), "d" + std::to_string(i % 10));
            ++deviceTaken;
        }
    });
    // Seven threads: a producer and a consumer for each of three channels, and one device
    // consumer.
    if (!WaitUntil([&] { return finished.load() == threads.size(); })) {
        std::string state;
        for (int c = 0; c < kChannels; ++c) {
            state += " m" + std::to_string(c) + ": " + std::to_string(produced[c].load()) + " enqueued, " +
                     std::to_string(consumed[c].load()) + " taken;";
        }
        ADD_FAILURE() << "threads still running:" << state << " dev: " << deviceTaken.load() << " taken";
        // Releases every thread still blocked, so that the joins return.
        Stop();
    }
    for (std::thread &t : threads) {
        t.join();
    }
    for (int c = 0; c < kChannels; ++c) {
        for (TdtDataElem &e : elems[c]) {
            EXPECT_EQ(Returned().Count(e.dataPtr_.get()), 1) << c << " " << e.index_;
        }
    }
    EXPECT_TRUE(aicpu_sched::WaitEventsIdle(kWaitMs));
    // This fixture has no TearDown of its own, so the test audits the message buffers of its
    // device queue itself.
    EXPECT_TRUE(varnok::AuditMbufs().empty()) << ::testing::PrintToString(varnok::AuditMbufs());
}

// Stop cannot be undone here, so this test stands last. It catches a thread at each place where
// one can block and checks how each of them is let go.
TEST_F(HostRoad, StopReleasesEveryoneAndLaterCallsGive1)
{
    ASSERT_EQ(InitData("s1"), 0u);
    ASSERT_EQ(InitData("s2"), 0u);
    LogCapture log(0);
    // A producer held at the threshold, a pending producer without a
    // channel, and a consumer waiting on an empty channel.
    std::vector<TdtDataElem> elems;
    for (int i = 0; i < 129; ++i) {
        elems.push_back(Elem(static_cast<uint64_t>(i + 1), 4, "p"));
    }
    std::thread held([&] {
        for (TdtDataElem &e : elems) {
            // Also holds for the 129th call, which Stop interrupts at the threshold: it answers 0,
            // while the source pending without a channel gets 1.
            EXPECT_EQ(DataEnqueue(e, "s1"), 0u);
        }
    });
    TdtDataElem orphan = Elem(1, 4, "o");
    std::atomic<uint32_t> orphanStatus{0xDEAD};
    std::thread pending([&] { orphanStatus = DataEnqueue(orphan, "nobody"); });
    Launch waiting = GetNext("s2", {16}, false);
    std::atomic<uint32_t> waitStatus{0xDEAD};
    std::thread consumer([&] { waitStatus = waiting.Run(); });
    // Stop must find all three threads blocked. Called earlier, it would be met at the entry to
    // DataEnqueue and the waits would go untested.
    ASSERT_TRUE(WaitUntil([&] {
        return log.Has("GetNext has been blocked for the 1 th, channel_name: s1") &&
               log.Has("Start pending tdt thread of source(nobody)") &&
               log.Has("It's queueDataset and dataqueue is empty, source name(s2)");
    }));
    // Taken before Stop, so that the elements of the released threads and the late one are covered
    // by the comparison at the end.
    const size_t handedBack = Returned().Total();
    Stop();
    held.join();
    pending.join();
    consumer.join();
    EXPECT_EQ(orphanStatus.load(), 1u);
    // The consumer is released as if the data had ended: status 0 and the marker in its output,
    // with no element behind it.
    EXPECT_EQ(waitStatus.load(), 0u);
    EXPECT_EQ(waiting.Out(0, 14), std::string("EndOfSequence", 14)) << "the stopped fetch ends the sequence";
    EXPECT_TRUE(log.Has("GetNext thread has stopped, channel_name = s1", 3));
    TdtDataElem after = Elem(1, 4, "a");
    EXPECT_EQ(DataEnqueue(after, "s1"), 1u);
    EXPECT_TRUE(log.Has("TDT thread has stopped, source(s1)"));
    EXPECT_EQ(Returned().Total(), handedBack) << "nothing is handed back once stopped";
}

#endif

} // namespace
