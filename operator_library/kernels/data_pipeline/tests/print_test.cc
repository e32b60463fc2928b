// The Print kernel on contexts built in the test: the device-queue message
// byte for byte, every failure on the allocation path, and the items of the
// host data-transfer channel as the channel records them.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "aicpu_sched/control.h"
#include "ctx_launch.h"
#include "tavrin/control.h"
#include "tolvane_testing/log_capture.h"
#include "varnok/queue_control.h"

namespace {

using registered_test::CtxLaunch;
using tolvane_testing::LogCapture;

constexpr int32_t kFloat = 0;
constexpr int32_t kInt32 = 3;

std::string Fixture()
{
    std::ifstream f(PRINT_FIXTURE);
    std::string hex;
    f >> hex;
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

class PrintTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        varnok::ResetQueues();
        aicpu_sched::ResetThread();
        tavrin::Reset();
    }
    void TearDown() override
    {
        EXPECT_TRUE(varnok::AuditMbufs().empty()) << ::testing::PrintToString(varnok::AuditMbufs());
        varnok::ResetQueues();
        aicpu_sched::ResetThread();
    }
    uint32_t MakeLog(uint32_t depth = 4) { return logQueue_ = varnok::CreateQueue(0, "_npu_log", depth); }

    float matrix_[6] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 2.5f};
    float scalar_ = 7.25f;
    uint32_t logQueue_ = 0;
};

TEST_F(PrintTest, TwoFloatInputsMakeTheFixtureMessage)
{
    MakeLog();
    // Bytes 24-31 and 55 of each head are written too: the stand-in fills
    // fresh buffers with 0xA5, the fixture has zeros there.
    EXPECT_EQ(CtxLaunch("Print").In(kFloat, {2, 3}, matrix_).In(kFloat, {}, &scalar_).Run(), 0u);
    EXPECT_EQ(varnok::QueueSize(0, logQueue_), 1u);
    const std::string msg = varnok::DrainOne(0, logQueue_);
    ASSERT_EQ(msg.size(), 172u);
    EXPECT_EQ(msg, Fixture());
    uint32_t currentCnt = 0;
    std::memcpy(&currentCnt, msg.data() + 104 + 8, 4);
    EXPECT_EQ(currentCnt, 1u);
    // The buffer was allocated with the message size, alignment 64, the
    // device in the upper word and group 0.
    for (const varnok::HalCall &c : varnok::Calls()) {
        if (c.fn == "halMbufAllocEx") {
            EXPECT_EQ(c.args, (std::vector<uint64_t>{172, 64, 0, 0, c.args[4]}));
        }
    }
    EXPECT_TRUE(tavrin::Pushes().empty());
}

TEST_F(PrintTest, StringKindsAndUnlistedCodesOnTheQueue)
{
    MakeLog();
    aicpu_sched::SetContext(aicpu::aicpuContext_t{0, 0, 0});
    const char text[5] = {'h', 'e', 'l', 'l', 'o'};
    int16_t raw[3] = {1, 2, 3};
    EXPECT_EQ(CtxLaunch("Print").In(28, {5}, text, 40).In(14, {3}, raw, 6).Run(), 0u);
    const std::string msg = varnok::DrainOne(0, logQueue_);
    ASSERT_EQ(msg.size(), (64u + 8 + 5) + (64u + 8 + 6));
    int32_t tensorType = 0;
    uint64_t dataLen = 0;
    std::memcpy(&tensorType, msg.data() + 16, 4);
    std::memcpy(&dataLen, msg.data() + 56, 8);
    EXPECT_EQ(tensorType, 13) << "code 28 is written as 13";
    EXPECT_EQ(dataLen, 5u) << "a string's length is its element count";
    EXPECT_EQ(msg.substr(72, 5), "hello");
    std::memcpy(&tensorType, msg.data() + 77 + 16, 4);
    std::memcpy(&dataLen, msg.data() + 77 + 56, 8);
    EXPECT_EQ(tensorType, 14);
    EXPECT_EQ(dataLen, 6u) << "an unlisted code goes at its recorded size";
}

TEST_F(PrintTest, MessagesTheQueueCannotTakeAreRefusedBeforeAllocating)
{
    MakeLog();
    struct Case {
        const char *name;
        int32_t type;
        std::vector<int64_t> dims;
        uint64_t size;
    };
    const Case cases[] = {
        {"data of 2^32 bytes", kFloat, {1073741824}, 1ULL << 32},
        {"data just under 2^32 but the heads push it over", 4, {4294967295LL - 64 - 8}, 4294967295ULL - 64 - 8 + 1},
        {"string count beyond int32", 28, {65536, 65536}, 16},
    };
    for (const Case &c : cases) {
        varnok::ClearCalls();
        LogCapture log(0);
        EXPECT_EQ(CtxLaunch("Print").In(c.type, c.dims, matrix_, c.size).Run(), 1u) << c.name;
        EXPECT_EQ(varnok::CountCalls("halMbufAllocEx"), 0u) << c.name;
        EXPECT_TRUE(log.Has("Print exceed failed!", 3)) << c.name;
    }
}

TEST_F(PrintTest, FullQueueDropsTheMessageAndFreesTheBuffer)
{
    MakeLog(1);
    ASSERT_EQ(varnok::EnqueueBytes(0, logQueue_, "earlier"), 0);
    LogCapture log(0);
    EXPECT_EQ(CtxLaunch("Print").In(kFloat, {}, &scalar_).Run(), 0u);
    EXPECT_TRUE(log.Has("Call halQueueEnQueue with queue_id[1] is fulled", 3));
    EXPECT_EQ(varnok::DrainOne(0, logQueue_), "earlier");
    EXPECT_EQ(varnok::CountCalls("halMbufFree"), 1u);
}

TEST_F(PrintTest, AllocationPathFailuresReleaseTheBuffer)
{
    struct Case {
        const char *name;
        std::function<void()> inject;
        uint32_t status;
        const char *line;
        size_t frees;
    };
    const Case cases[] = {
        {"context unreadable before allocation", [] { aicpu_sched::SetContextResults({0, 7}); }, 1,
         "Get aicpu context failed, result:[7].", 0},
        {"allocation refused", [] { varnok::FailCall("halMbufAllocEx", 3); }, 1, "Failed to alloc mbuf", 0},
        {"length not set", [] { varnok::FailCall("halMbufSetDataLen", 3); }, 1,
         "Failed to set data len[68] for mbuf, ret[3]", 1},
        {"data address refused", [] { varnok::FailCall("halMbufGetDataPtr", 4); }, 1, "Failed to get data, ret[4].",
         1},
        {"null data address", [] { varnok::NullDataPtrOnce(); }, 1, "Data ptr is null", 1},
        {"reported size differs", [] { varnok::SkewReportedSizeOnce(-1); }, 1,
         "Mbuf data size[67] is not equal to alloc size[68]", 1},
        {"context unreadable before the enqueue", [] { aicpu_sched::SetContextResults({0, 0, 7}); }, 1,
         "get cpu context failed!", 1},
        {"enqueue refused otherwise", [] { varnok::FailCall("halQueueEnQueue", 5); }, 0,
         "Call halQueueEnQueue with queue_id[1] failed, ret=[5]", 1},
        {"release fails", [] { varnok::FailCall("halQueueEnQueue", 5); varnok::FailCall("halMbufFree", 6); }, 0,
         "Call halMbufFree ret:6.", 1},
    };
    for (const Case &c : cases) {
        SetUp();
        MakeLog();
        c.inject();
        LogCapture log(0);
        EXPECT_EQ(CtxLaunch("Print").In(kFloat, {}, &scalar_).Run(), c.status) << c.name;
        EXPECT_TRUE(log.Has(c.line, 3)) << c.name << "\n" << log.Dump();
        if (c.status != 0) {
            EXPECT_TRUE(log.Has("Print exceed failed!", 3)) << c.name;
        }
        EXPECT_EQ(varnok::CountCalls("halMbufFree"), c.frees) << c.name;
        EXPECT_EQ(varnok::QueueSize(0, logQueue_), 0u) << c.name;
        if (std::string(c.name) == "release fails") {
            // The stand-in kept the buffer whose release it refused.
            EXPECT_EQ(varnok::AuditMbufs().size(), 1u);
            varnok::ResetQueues();
        } else {
            EXPECT_TRUE(varnok::AuditMbufs().empty()) << c.name;
        }
        aicpu_sched::ResetThread();
    }
}

TEST_F(PrintTest, HostTransferItems)
{
    // No "_npu_log" queue: the host data-transfer channel is used.
    int32_t one = 42;
    const char *str = "hi there";
    EXPECT_EQ(CtxLaunch("Print").In(kFloat, {2, 3}, matrix_).In(kInt32, {}, &one).In(13, {}, &str, 8).Run(), 0u);
    auto pushes = tavrin::Pushes();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].channel, "_npu_log");
    ASSERT_EQ(pushes[0].items.size(), 3u);
    const auto &m = pushes[0].items[0];
    EXPECT_EQ(m.dataType, 4u);
    EXPECT_EQ(m.name, "");
    EXPECT_EQ(m.shape, "[2,3]");
    EXPECT_EQ(m.type, "float");
    EXPECT_EQ(m.length, 24u);
    EXPECT_EQ(m.bytes, std::string(reinterpret_cast<const char *>(matrix_), 24));
    EXPECT_EQ(pushes[0].items[1].shape, "[0]");
    EXPECT_EQ(pushes[0].items[1].type, "int32");
    EXPECT_EQ(pushes[0].items[1].bytes, std::string(reinterpret_cast<const char *>(&one), 4));
    EXPECT_EQ(pushes[0].items[2].shape, "[8]");
    EXPECT_EQ(pushes[0].items[2].type, "string");
    EXPECT_EQ(pushes[0].items[2].bytes, "hi there");
    EXPECT_EQ(varnok::CountCalls("halMbufAllocEx"), 0u);
}

TEST_F(PrintTest, HostTransferRefusals)
{
    int16_t raw[3] = {1, 2, 3};
    const char *nullString = nullptr;
    struct Case {
        const char *name;
        std::function<CtxLaunch()> make;
        const char *line;
    };
    const Case cases[] = {
        {"code without a table entry", [&] { return std::move(CtxLaunch("Print").In(14, {3}, raw)); },
         "Print op msg to be sent is null"},
        {"zero elements", [&] { return std::move(CtxLaunch("Print").In(kFloat, {0}, matrix_)); },
         "Print op msg to be sent is null"},
        {"an empty item after a good one",
         [&] { return std::move(CtxLaunch("Print").In(kFloat, {2}, matrix_).In(kFloat, {0, 4}, matrix_)); },
         "Print op msg to be sent is null"},
        {"null string pointer", [&] { return std::move(CtxLaunch("Print").In(13, {}, &nullString, 8)); },
         "has no string address"},
        {"no input", [&] { return CtxLaunch("Print"); }, "items number is zero"},
    };
    for (const Case &c : cases) {
        tavrin::Reset();
        LogCapture log(0);
        EXPECT_EQ(c.make().Run(), 1u) << c.name;
        EXPECT_TRUE(log.Has(c.line, 3)) << c.name << "\n" << log.Dump();
        EXPECT_TRUE(tavrin::Pushes().empty()) << c.name << ": nothing is sent";
    }
    tavrin::FailPush(3);
    LogCapture log(0);
    EXPECT_EQ(CtxLaunch("Print").In(kFloat, {}, &scalar_).Run(), 1u);
    EXPECT_TRUE(log.Has("Call tdt interface that push data to Device return error[3]", 3));
}

TEST_F(PrintTest, ChannelIsChosenAtEveryRun)
{
    struct Case {
        const char *name;
        std::function<void()> setUp;
        bool viaQueue;
    };
    const Case cases[] = {
        {"no queue", [] {}, false},
        {"queue present", [this] { MakeLog(); }, true},
        {"lookup answers 65534", [] { varnok::SetUnknownNameResult(65534); }, false},
        // A failed lookup yields no queue id to enqueue under.
        {"lookup fails otherwise", [this] { MakeLog(); varnok::FailCall("halQueueGetQidbyName", 5); }, false},
    };
    for (const Case &c : cases) {
        SetUp();
        c.setUp();
        EXPECT_EQ(CtxLaunch("Print").In(kFloat, {}, &scalar_).Run(), 0u) << c.name;
        EXPECT_EQ(tavrin::Pushes().size(), c.viaQueue ? 0u : 1u) << c.name;
        EXPECT_EQ(varnok::CountCalls("halQueueEnQueue"), c.viaQueue ? 1u : 0u) << c.name;
        varnok::ResetQueues();
    }
}

} // namespace

namespace {

TEST_F(PrintTest, FailedDataCopyReleasesTheBuffer)
{
    MakeLog();
    LogCapture log(0);
    // An input with data to send but no data address.
    EXPECT_EQ(CtxLaunch("Print").In(kFloat, {}, &scalar_).In(kFloat, {2}, nullptr, 8).Run(), 1u);
    EXPECT_TRUE(log.Has("item memcpy failed[", 3));
    EXPECT_TRUE(log.Has("copy data failed!", 3));
    EXPECT_EQ(varnok::CountCalls("halMbufFree"), 1u);
    EXPECT_EQ(varnok::QueueSize(0, logQueue_), 0u);
}

} // namespace
