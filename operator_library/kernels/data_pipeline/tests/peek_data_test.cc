// PeekData through the library's exported RunCpuKernel, with asynchronous
// launch blocks (completion seen as the notify record) and blocking ones,
// over the HAL this program links: the full one, or (by the define) one
// lacking halQueuePeekData, the SDMA copy or the queue lookup.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "aicpu_sched/aicpu_sched.h"
#include "aicpu_sched/control.h"
#include "async_launch.h"
#include "pollex/control.h"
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
    return "use_tls=0";
}
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:_dl_open\nleak:_dlerror_run\nleak:ld-linux\n";
}

namespace {

using data_pipeline_test::kWaitMs;
using data_pipeline_test::NotifyStatus;
using data_pipeline_test::WaitUntil;
using tolvane_testing::DataItemMessage;
using tolvane_testing::DataItemSpec;
using tolvane_testing::ExtInfoBuilder;
using tolvane_testing::LaunchBlock;
using tolvane_testing::LogCapture;
using tolvane_testing::NodeDefWire;
using tolvane_testing::TensorItem;

constexpr uint32_t kFailed = 0xFFFFFFFFu;
constexpr int32_t kUint8 = 4;

uint32_t RunCpuKernel(void *param)
{
    static tolvane_testing::EntryFn run = tolvane_testing::RequireEntry(TOLVANE_LIB_PATH, "RunCpuKernel");
    return run(param);
}

// One PeekData launch with uint8 outputs of the given sizes (filled with
// 0xEE) on a channel; async adds the wait record of an asynchronous launch.
struct Peek {
    std::vector<std::vector<uint8_t>> outs;
    LaunchBlock block;

    Peek(const std::string &channel, std::vector<size_t> sizes, bool async, bool withChannel = true)
    {
        NodeDefWire nd;
        nd.Op("PeekData");
        for (size_t s : sizes) {
            outs.emplace_back(s, 0xEE);
            nd.Output(kUint8, {static_cast<int64_t>(s)});
        }
        if (withChannel) {
            nd.AttrString("channel_name", channel);
        }
        for (auto &o : outs) {
            block.AddIoAddr(o.data());
        }
        block.NodeDef(nd.str());
        if (async) {
            ExtInfoBuilder ext;
            ext.Add(8, tolvane_testing::AsyncWaitRecord(1, 5));
            block.Ext(ext);
        }
    }
    uint32_t Run() { return RunCpuKernel(block.Build()); }
    std::string Out(size_t i, size_t n) const { return std::string(outs[i].begin(), outs[i].begin() + n); }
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


class PeekData : public ::testing::Test {
protected:
    void SetUp() override
    {
        varnok::ResetQueues();
        aicpu_sched::ResetServices();
        aicpu_sched::ResetThread();
        pollex::ClearNotifyRecords();
        queue_ = varnok::CreateQueue(0, "train", 8);
    }
    void TearDown() override
    {
        EXPECT_TRUE(aicpu_sched::WaitEventsIdle(kWaitMs));
        aicpu_sched::ResetServices();
        EXPECT_TRUE(varnok::AuditMbufs().empty()) << ::testing::PrintToString(varnok::AuditMbufs());
        varnok::ResetQueues();
    }
    void Put(const std::vector<DataItemSpec> &items) { ASSERT_EQ(varnok::EnqueueBytes(0, queue_, DataItemMessage(items)), 0); }

    uint32_t queue_ = 0;
};

#if !defined(DATA_PIPELINE_HAL_WITHOUT_QID) && !defined(DATA_PIPELINE_HAL_INCAPABLE)

TEST_F(PeekData, CopiesTheHeadElementAndLeavesItQueued)
{
    // Items out of output order: each goes to the output its currentCnt names.
    Put({TensorItem(1, 2, "second", {6}), TensorItem(0, 2, "first", {5})});
    Peek a("train", {5, 6}, false);
    EXPECT_EQ(a.Run(), 0u);
    EXPECT_EQ(a.Out(0, 5), "first");
    EXPECT_EQ(a.Out(1, 6), "second");
    Peek b("train", {5, 6}, true);
    EXPECT_EQ(b.Run(), 0u);
    ASSERT_TRUE(pollex::WaitNotifyCount(1, kWaitMs));
    EXPECT_EQ(NotifyStatus(0), 0u);
    EXPECT_EQ(b.Out(1, 6), "second") << "a second peek sees the same element";
    EXPECT_EQ(varnok::QueueSize(0, queue_), 1u);
    EXPECT_EQ(varnok::DrainOne(0, queue_), DataItemMessage({TensorItem(1, 2, "second", {6}), TensorItem(0, 2, "first", {5})}));
}

TEST_F(PeekData, EmptyQueueAsyncLaunchCompletesFromTheEnqueueEvent)
{
    Peek p("train", {4}, true);
    EXPECT_EQ(p.Run(), 0u);
    EXPECT_TRUE(pollex::NotifyRecords().empty()) << "pending: nothing notified yet";
    EXPECT_TRUE(varnok::IsSubscribed(0, queue_));
    EXPECT_TRUE(aicpu_sched::HasEventCallback(6, queue_));
    Put({TensorItem(0, 1, "data")});
    ASSERT_TRUE(pollex::WaitNotifyCount(1, kWaitMs));
    EXPECT_EQ(NotifyStatus(0), 0u);
    EXPECT_EQ(p.Out(0, 4), "data");
    EXPECT_EQ(varnok::QueueSize(0, queue_), 1u) << "the element is still queued";
    EXPECT_FALSE(varnok::IsSubscribed(0, queue_));
    EXPECT_FALSE(aicpu_sched::HasEventCallback(6, queue_)) << "the registration ended with its callback";
    Peek again("train", {4}, false);
    EXPECT_EQ(again.Run(), 0u);
    EXPECT_EQ(again.Out(0, 4), "data");
}

TEST_F(PeekData, EmptyQueueBlockingLaunchWaitsForTheElement)
{
    Peek p("train", {3}, false);
    std::atomic<uint32_t> status{0xDEAD};
    std::thread launch([&] { status = p.Run(); });
    EXPECT_TRUE(WaitUntil([&] { return varnok::IsSubscribed(0, queue_); }));
    Put({TensorItem(0, 1, "abc")});
    launch.join();
    EXPECT_EQ(status.load(), 0u);
    EXPECT_EQ(p.Out(0, 3), "abc");
}

TEST_F(PeekData, EndOfSequence)
{
    DataItemSpec eos;
    eos.dataType = 1;
    // Launch path: 201 returned, the completion never called.
    Put({eos});
    LogCapture log(0);
    Peek a("train", {4}, true);
    EXPECT_EQ(a.Run(), 201u);
    EXPECT_TRUE(log.Has("queue:[1] reach end of sequence."));
    EXPECT_TRUE(pollex::NotifyRecords().empty());
    // Event path: the completion gets 201 and the error event is written.
    varnok::DrainOne(0, queue_);
    Peek b("train", {4}, true);
    EXPECT_EQ(b.Run(), 0u);
    Put({eos});
    ASSERT_TRUE(pollex::WaitNotifyCount(1, kWaitMs));
    EXPECT_EQ(NotifyStatus(0), 201u);
    EXPECT_TRUE(aicpu_sched::WaitEventsIdle(kWaitMs));
    EXPECT_TRUE(log.Has("callback err, ret = 201."));
}

TEST_F(PeekData, ItemEdgeCasesOnTheLaunchPath)
{
    struct Case {
        const char *name;
        std::vector<DataItemSpec> items;
        std::vector<size_t> outs;
        uint32_t status;       // of the blocking launch through RunCpuKernel
        const char *line;      // error line expected ("" for none)
        bool firstUntouched;
    };
    DataItemSpec cntZero = TensorItem(0, 0, "zz");
    DataItemSpec empty = TensorItem(0, 1, "");
    DataItemSpec wrongOutput = TensorItem(3, 1, "q");
    DataItemSpec badType = TensorItem(0, 1, "q");
    badType.dataType = 7;
    DataItemSpec exactArea = TensorItem(0, 1, "ok", {1, 2});
    DataItemSpec shortArea = exactArea;
    shortArea.dynamicBitSize = 15;
    DataItemSpec bigDims = TensorItem(0, 1, "");
    bigDims.dimNum = 10001;
    DataItemSpec bigLen = TensorItem(0, 1, "");
    bigLen.dataLen = 0x180000001ULL;
    DataItemSpec tooMany = TensorItem(0, 10001, "w");
    const Case cases[] = {
        {"cnt 0 handles one item", {cntZero, TensorItem(0, 1, "no")}, {2}, 0, "", false},
        {"dataLen 0 leaves the output", {empty}, {4}, 0, "", true},
        {"dynamic area exactly 8 x dimNum", {exactArea}, {2}, 0, "", false},
        {"dynamic area one byte short", {shortArea}, {2}, kFailed, "dynamicBitSize error [15].min len[16]", true},
        {"dimNum 10001", {bigDims}, {2}, kFailed, "Dim num is too big, dim[10001].", true},
        {"dataLen above the limit", {bigLen}, {2}, kFailed, "DataLen is too big, dataLen[6442450945].", true},
        {"currentCnt names no output", {wrongOutput}, {2}, kFailed, "Memcopy data failed, currentCnt[3].", true},
        {"invalid dataType", {badType}, {2}, kFailed, "Data type is invalid, dataType[7].", true},
        {"output smaller than dataLen", {TensorItem(0, 1, "toolong")}, {3}, kFailed,
         "Memcopy data failed, currentCnt[0].", true},
        {"cnt above 10000 only warns", {tooMany}, {1}, kFailed, "The itemOffset:[129] is out of size:[65].", false},
    };
    for (const Case &c : cases) {
        varnok::ResetQueues();
        queue_ = varnok::CreateQueue(0, "train", 8);
        Put(c.items);
        LogCapture log(0);
        Peek p("train", c.outs, false);
        EXPECT_EQ(p.Run(), c.status) << c.name;
        if (*c.line != '\0') {
            EXPECT_TRUE(log.Has(c.line, 3)) << c.name << "\n" << log.Dump();
        }
        EXPECT_EQ(p.Untouched(0), c.firstUntouched) << c.name;
        EXPECT_EQ(varnok::QueueSize(0, queue_), 1u) << c.name;
        EXPECT_TRUE(varnok::AuditMbufs().empty()) << c.name << ": the peeked reference is released once";
    }
}

TEST_F(PeekData, NoQueueOrMissingAttributeFailsWithoutCompletion)
{
    struct Case {
        const char *name;
        Peek peek;
        const char *line;
    };
    Case cases[] = {
        {"unknown channel", Peek("eval", {1}, true), "PeekData TdtGetNext flag = 0"},
        {"no channel_name", Peek("", {1}, true, false), "Get channel_name failed."},
    };
    for (Case &c : cases) {
        LogCapture log(0);
        EXPECT_EQ(c.peek.Run(), kFailed) << c.name;
        EXPECT_TRUE(log.Has(c.line, 3)) << c.name << "\n" << log.Dump();
    }
    varnok::SetUnknownNameResult(65534);
    Peek p("eval", {1}, false);
    EXPECT_EQ(p.Run(), kFailed);
    EXPECT_TRUE(pollex::NotifyRecords().empty());
}

TEST_F(PeekData, SecondWaitingLaunchIsRefused)
{
    Peek first("train", {1}, true);
    EXPECT_EQ(first.Run(), 0u);
    LogCapture log(0);
    Peek second("train", {1}, true);
    EXPECT_EQ(second.Run(), kFailed);
    ASSERT_TRUE(pollex::WaitNotifyCount(1, kWaitMs));
    EXPECT_EQ(NotifyStatus(0), 1u) << "the refused launch completes with 1";
    EXPECT_TRUE(log.Has("Callback function has been register, regRet [1]", 3));
    Put({TensorItem(0, 1, "k")});
    ASSERT_TRUE(pollex::WaitNotifyCount(2, kWaitMs));
    EXPECT_EQ(NotifyStatus(1), 0u);
    EXPECT_EQ(first.Out(0, 1), "k");
}

TEST_F(PeekData, StillEmptyAtTheEventCompletesWith4)
{
    Peek p("train", {1}, true);
    EXPECT_EQ(p.Run(), 0u);
    LogCapture log(0);
    aicpu_sched::RaiseEvent(6, queue_);
    ASSERT_TRUE(pollex::WaitNotifyCount(1, kWaitMs));
    EXPECT_EQ(NotifyStatus(0), 4u);
    EXPECT_FALSE(varnok::IsSubscribed(0, queue_));
    EXPECT_TRUE(aicpu_sched::WaitEventsIdle(kWaitMs));
    EXPECT_TRUE(log.Has("PeekDataMbQueue[1] still empty.", 3));
    EXPECT_TRUE(log.Has("callback err, ret = 4."));
}

TEST_F(PeekData, InjectedFailures)
{
    struct Case {
        const char *name;
        std::function<void()> inject;
        bool emptyQueue;
        uint32_t launch;  // status of the asynchronous launch through RunCpuKernel
        uint32_t notify;  // status the completion carried
        const char *line;
    };
    const Case cases[] = {
#ifdef DATA_PIPELINE_HAL_WITHOUT_PEEK
        {"query refused", [] { varnok::FailCall("halQueueQueryInfo", 9); }, false, kFailed, 0,
         "halQueuePeekData[1] error[9], devid[0], qid[1]."},
        {"reference copy refused", [] { varnok::FailCall("halMbufCopyRef", 8); }, false, kFailed, 0,
         "halMbufCopyRef error[8], devid[0], qid [1]."},
#else
        {"peek refused", [] { varnok::FailCall("halQueuePeekData", 9); }, false, kFailed, 0,
         "halQueuePeekData[0] error[9], devid[0], qid[1]."},
#endif
        {"data address refused", [] { varnok::FailCall("halMbufGetDataPtr", 3); }, false, kFailed, 0,
         "halMbufGetDataPtr error [3]"},
        {"null data address", [] { varnok::NullDataPtrOnce(); }, false, kFailed, 0, "halMbufGetDataPtr error [0]"},
        {"data length refused", [] { varnok::FailCall("halMbufGetDataLen", 3); }, false, kFailed, 0,
         "halMbufGetDataLen error [3]"},
#ifndef DATA_PIPELINE_HAL_WITHOUT_SDMA
        {"SDMA copy refused", [] { varnok::FailCall("halSdmaCopy", 6); }, false, kFailed, 0,
         "Failed to execute halSdmaCopy, error[6]"},
#endif
        {"context unreadable", [] { aicpu_sched::SetContextResults({0, 0, 12}); }, false, kFailed, 12,
         "Get aicpuContext failed, ret is [12]."},
        {"lookup fails in the check", [] { varnok::FailCall("halQueueGetQidbyName", 5, 2); }, false, kFailed, 4,
         "Get queue id by name[train] failed, drvReponse[5]"},
        {"registration refused", [] { aicpu_sched::FailNextRegistration(3); }, true, kFailed, 1,
         "Callback function has been register, regRet [3]"},
        {"subscription refused", [] { varnok::FailCall("halQueueSubscribe", 9); }, true, kFailed, 1,
         "Call function halQueueSubscribe failed, and queueId_ is [1], reponse code is [9]."},
    };
    for (const Case &c : cases) {
        SetUp();
        if (!c.emptyQueue) {
            Put({TensorItem(0, 1, "v")});
        }
        c.inject();
        LogCapture log(0);
        Peek p("train", {1}, true);
        EXPECT_EQ(p.Run(), c.launch) << c.name;
        ASSERT_TRUE(pollex::WaitNotifyCount(1, kWaitMs)) << c.name;
        EXPECT_EQ(NotifyStatus(0), c.notify) << c.name;
        EXPECT_TRUE(log.Has(c.line, 3)) << c.name << "\n" << log.Dump();
        EXPECT_TRUE(varnok::AuditMbufs().empty()) << c.name;
        if (std::string(c.name) == "subscription refused") {
            // The registration made before the refused subscription stays.
            EXPECT_TRUE(aicpu_sched::HasEventCallback(6, queue_));
        }
        aicpu_sched::ResetServices();
        aicpu_sched::ResetThread();
    }
}

TEST_F(PeekData, EventFailuresReachTheCompletion)
{
    Peek p("train", {1}, true);
    EXPECT_EQ(p.Run(), 0u);
    varnok::FailCall("halQueueUnsubscribe", 2);
    LogCapture log(0);
    Put({TensorItem(0, 1, "u")});
    ASSERT_TRUE(pollex::WaitNotifyCount(1, kWaitMs));
    EXPECT_EQ(NotifyStatus(0), 4u);
    EXPECT_TRUE(aicpu_sched::WaitEventsIdle(kWaitMs));
    EXPECT_TRUE(log.Has("Call function halQueueUnsubscribe  failed.", 3));
    // A malformed element found at the event: its own status.
    varnok::DrainOne(0, queue_);
    Peek q("train", {1}, true);
    EXPECT_EQ(q.Run(), 0u);
    Put({TensorItem(7, 1, "u")});
    ASSERT_TRUE(pollex::WaitNotifyCount(2, kWaitMs));
    EXPECT_EQ(NotifyStatus(1), 2u);
}

TEST_F(PeekData, ReleaseFailureKeepsTheStatus)
{
    Put({TensorItem(0, 1, "r")});
    varnok::FailCall("halMbufFree", 6);
    LogCapture log(0);
    Peek p("train", {1}, false);
    EXPECT_EQ(p.Run(), 0u);
    EXPECT_EQ(p.Out(0, 1), "r");
    EXPECT_TRUE(log.Has("Call halMbufFree ret:6.", 3));
    // The stand-in kept the reference whose release it refused.
    EXPECT_EQ(varnok::AuditMbufs().size(), 1u);
    varnok::ResetQueues();
}

TEST_F(PeekData, ElementEnqueuedBeforeTheSubscriptionRaisesNoEvent)
{
    // The element arrives right after the empty peek and before the
    // subscription: no event comes for it, the launch stays pending.
    const uint32_t q = queue_;
    varnok::AfterCall(DATA_PIPELINE_PEEK_CALL, [q] {
        ASSERT_EQ(varnok::EnqueueBytes(0, q, DataItemMessage({TensorItem(0, 1, "z")})), 0);
    });
    Peek p("train", {1}, true);
    EXPECT_EQ(p.Run(), 0u);
    EXPECT_TRUE(aicpu_sched::WaitEventsIdle(kWaitMs));
    EXPECT_TRUE(pollex::NotifyRecords().empty());
    EXPECT_TRUE(varnok::IsSubscribed(0, queue_));
    EXPECT_EQ(varnok::QueueSize(0, queue_), 1u);
    // The next enqueue's event completes it.
    Put({TensorItem(0, 1, "y")});
    ASSERT_TRUE(pollex::WaitNotifyCount(1, kWaitMs));
    EXPECT_EQ(NotifyStatus(0), 0u);
    EXPECT_EQ(p.Out(0, 1), "z");
}

TEST_F(PeekData, LargeItemIsCopiedWhole)
{
    // 3 MiB and a bit: several 1 MiB blocks without SDMA, one SDMA copy with it.
    std::string big(3 * 1048576 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 131 + 7);
    }
    Put({TensorItem(0, 1, big)});
    varnok::ClearCalls();
    Peek p("train", {big.size()}, false);
    EXPECT_EQ(p.Run(), 0u);
    EXPECT_EQ(p.Out(0, big.size()), big);
#ifdef DATA_PIPELINE_HAL_WITHOUT_SDMA
    EXPECT_EQ(varnok::CountCalls("halSdmaCopy"), 0u);
#else
    ASSERT_EQ(varnok::CountCalls("halSdmaCopy"), 1u);
#endif
}

#elif defined(DATA_PIPELINE_HAL_WITHOUT_QID)

TEST_F(PeekData, WithoutTheQueueLookupThereIsNoDeviceQueue)
{
    LogCapture log(0);
    Peek p("train", {1}, true);
    EXPECT_EQ(p.Run(), kFailed);
    EXPECT_TRUE(log.Has("PeekData TdtGetNext flag = 0", 3));
    EXPECT_FALSE(log.Has("Queue is not create"));
    EXPECT_TRUE(pollex::NotifyRecords().empty());
}

#else // DATA_PIPELINE_HAL_INCAPABLE

TEST_F(PeekData, WithoutTheMessageBufferFunctionsTheQueueIsNotUsed)
{
    Put({TensorItem(0, 1, "v")});
    LogCapture log(0);
    Peek p("train", {1}, true);
    EXPECT_EQ(p.Run(), kFailed);
    EXPECT_TRUE(log.Has("PeekData TdtGetNext flag = 1", 3)) << log.Dump();
    EXPECT_TRUE(pollex::NotifyRecords().empty());
    EXPECT_TRUE(p.Untouched(0));
}

#endif

} // namespace
