// Device queues, message buffers and SDMA copies of the HAL stand-in, with
// the scheduler stand-in linked so enqueue events reach callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "aicpu_sched/aicpu_sched.h"
#include "aicpu_sched/control.h"
#include "varnok/queue.h"
#include "varnok/queue_control.h"

namespace {

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        varnok::ResetQueues();
        aicpu_sched::ResetServices();
    }
    void TearDown() override
    {
        EXPECT_TRUE(aicpu_sched::WaitEventsIdle(10000));
        aicpu_sched::ResetServices();
        varnok::ResetQueues();
    }
};

std::string Bytes(void *mbuf)
{
    return varnok::MbufBytes(static_cast<Mbuf *>(mbuf));
}

TEST_F(QueueTest, NameLookup)
{
    const uint32_t a = varnok::CreateQueue(0, "train", 4);
    const uint32_t b = varnok::CreateQueue(1, "train", 4);
    uint32_t qid = 0;
    EXPECT_EQ(halQueueGetQidbyName(0, "train", &qid), 0);
    EXPECT_EQ(qid, a);
    EXPECT_EQ(halQueueGetQidbyName(1, "train", &qid), 0);
    EXPECT_EQ(qid, b);
    EXPECT_EQ(halQueueGetQidbyName(0, "eval", &qid), VARNOK_QUEUE_NOT_EXIST);
    varnok::SetUnknownNameResult(VARNOK_QUEUE_NOT_EXIST_ALT);
    EXPECT_EQ(halQueueGetQidbyName(2, "train", &qid), 65534);
    EXPECT_NE(halQueueGetQidbyName(0, nullptr, &qid), 0);
}

TEST_F(QueueTest, EnqueueDequeueFullEmptyAndOwnership)
{
    const uint32_t q = varnok::CreateQueue(0, "q", 2);
    EXPECT_EQ(varnok::EnqueueBytes(0, q, "one"), 0);
    EXPECT_EQ(varnok::EnqueueBytes(0, q, "two"), 0);
    Mbuf *third = varnok::MakeMbuf("three");
    EXPECT_EQ(halQueueEnQueue(0, q, third), VARNOK_QUEUE_FULL);
    // A refused buffer stays the caller's: freeing it is clean.
    EXPECT_EQ(halMbufFree(third), 0);
    EXPECT_TRUE(varnok::AuditMbufs().empty());

    void *m = nullptr;
    ASSERT_EQ(halQueueDeQueue(0, q, &m), 0);
    EXPECT_EQ(Bytes(m), "one");
    EXPECT_EQ(varnok::AuditMbufs().size(), 1u) << "a dequeued buffer is the caller's until freed";
    EXPECT_EQ(halMbufFree(static_cast<Mbuf *>(m)), 0);
    ASSERT_EQ(halQueueDeQueue(0, q, &m), 0);
    EXPECT_EQ(Bytes(m), "two");
    EXPECT_EQ(halMbufFree(static_cast<Mbuf *>(m)), 0);
    EXPECT_EQ(halQueueDeQueue(0, q, &m), VARNOK_QUEUE_EMPTY);
    EXPECT_EQ(halQueueDeQueue(1, q, &m), VARNOK_QUEUE_NOT_EXIST) << "queues belong to one device";
    EXPECT_TRUE(varnok::AuditMbufs().empty());
}

TEST_F(QueueTest, PeekGivesANewReferenceAndTheHeadStays)
{
    const uint32_t q = varnok::CreateQueue(0, "q", 2);
    void *m = nullptr;
    EXPECT_EQ(halQueuePeekData(0, q, 0, 0, &m), VARNOK_QUEUE_EMPTY);
    ASSERT_EQ(varnok::EnqueueBytes(0, q, "head"), 0);
    void *p1 = nullptr;
    void *p2 = nullptr;
    ASSERT_EQ(halQueuePeekData(0, q, 0, 0, &p1), 0);
    ASSERT_EQ(halQueuePeekData(0, q, 0, 0, &p2), 0);
    EXPECT_NE(p1, p2);
    EXPECT_EQ(Bytes(p1), "head");
    EXPECT_EQ(halMbufFree(static_cast<Mbuf *>(p1)), 0);
    EXPECT_EQ(halMbufFree(static_cast<Mbuf *>(p2)), 0);
    EXPECT_EQ(varnok::QueueSize(0, q), 1u);
    EXPECT_EQ(varnok::DrainOne(0, q), "head") << "the data outlives the peek references";
    EXPECT_TRUE(varnok::AuditMbufs().empty());
}

TEST_F(QueueTest, QueryReportsCountersAndTheHeadReference)
{
    const uint32_t q = varnok::CreateQueue(0, "q", 3);
    QueueInfo info{};
    info.size = 99;
    ASSERT_EQ(halQueueQueryInfo(0, q, &info), 0);
    EXPECT_EQ(info.size, 0);
    EXPECT_EQ(info.headMbuf, nullptr);
    EXPECT_EQ(info.depth, 3);

    ASSERT_EQ(varnok::EnqueueBytes(0, q, "a"), 0);
    ASSERT_EQ(varnok::EnqueueBytes(0, q, "b"), 0);
    void *m = nullptr;
    ASSERT_EQ(halQueueDeQueue(0, q, &m), 0);
    ASSERT_EQ(halMbufFree(static_cast<Mbuf *>(m)), 0);
    EXPECT_EQ(halQueueDeQueue(0, q, &m), 0);
    ASSERT_EQ(halMbufFree(static_cast<Mbuf *>(m)), 0);
    EXPECT_EQ(halQueueDeQueue(0, q, &m), VARNOK_QUEUE_EMPTY);
    ASSERT_EQ(varnok::EnqueueBytes(0, q, "c"), 0);

    ASSERT_EQ(halQueueQueryInfo(0, q, &info), 0);
    EXPECT_EQ(info.size, 1);
    EXPECT_EQ(info.enqueCnt, 3u);
    EXPECT_EQ(info.dequeCnt, 2u);
    EXPECT_EQ(info.dequeFailCnt, 1u);
    EXPECT_GT(info.lastEnqueTime.tv_sec, 0);
    EXPECT_GT(info.lastDequeTime.tv_sec, 0);
    // The record's word at 168 is the head reference; a copy of it is ours.
    uint64_t word = 0;
    std::memcpy(&word, reinterpret_cast<const char *>(&info) + 168, 8);
    ASSERT_NE(word, 0u);
    Mbuf *copy = nullptr;
    ASSERT_EQ(halMbufCopyRef(reinterpret_cast<Mbuf *>(word), &copy), 0);
    EXPECT_EQ(varnok::MbufBytes(copy), "c");
    EXPECT_EQ(halMbufFree(copy), 0);
    EXPECT_TRUE(varnok::AuditMbufs().empty());
}

TEST_F(QueueTest, SubscribedEnqueueRaisesTheEventOnTheEventThread)
{
    const uint32_t q = varnok::CreateQueue(0, "q", 4);
    EXPECT_EQ(halQueueSubscribe(0, q, 0, 2), 0);
    EXPECT_EQ(halQueueSubscribe(0, q, 0, 2), VARNOK_QUEUE_REPEAT_SUB);
    std::atomic<int> calls{0};
    std::atomic<uint32_t> sub{0};
    std::thread::id where;
    ASSERT_EQ(aicpu::RegisterEventCallback(VARNOK_EVENT_QUEUE_ENQUEUE, q,
                                           [&](void *arg) {
                                               sub = *static_cast<uint32_t *>(arg);
                                               where = std::this_thread::get_id();
                                               ++calls;
                                           },
                                           true),
              0);
    ASSERT_EQ(varnok::EnqueueBytes(0, q, "x"), 0);
    ASSERT_TRUE(aicpu_sched::WaitEventsIdle(10000));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(sub.load(), q);
    EXPECT_NE(where, std::this_thread::get_id());

    EXPECT_EQ(halQueueUnsubscribe(0, q), 0);
    EXPECT_FALSE(varnok::IsSubscribed(0, q));
    ASSERT_EQ(varnok::EnqueueBytes(0, q, "y"), 0);
    ASSERT_TRUE(aicpu_sched::WaitEventsIdle(10000));
    EXPECT_EQ(aicpu_sched::DroppedEvents(), 0u) << "an unsubscribed queue raises nothing";
}

TEST_F(QueueTest, AllocChecksItsArgumentsAndPoisonsFreshData)
{
    struct Case {
        const char *name;
        uint64_t size;
        uint32_t align;
        uint64_t flag;
        int32_t group;
        bool ok;
    };
    const Case cases[] = {
        {"device 3 in the upper word", 100, 64, 3ull << 32, 0, true},
        {"alignment other than 64", 100, 32, 0, 0, false},
        {"device id in the lower word", 100, 64, 3, 0, false},
        {"group other than 0", 100, 64, 0, 1, false},
        {"zero size", 0, 64, 0, 0, false},
    };
    for (const Case &c : cases) {
        Mbuf *m = nullptr;
        const int ret = halMbufAllocEx(c.size, c.align, c.flag, c.group, &m);
        EXPECT_EQ(ret == 0, c.ok) << c.name;
        if (ret == 0) {
            void *data = nullptr;
            uint64_t cap = 0;
            ASSERT_EQ(halMbufGetDataPtr(m, &data, &cap), 0);
            EXPECT_EQ(cap, c.size);
            EXPECT_EQ(static_cast<uint8_t *>(data)[0], 0xA5);
            EXPECT_EQ(static_cast<uint8_t *>(data)[c.size - 1], 0xA5);
            EXPECT_NE(halMbufSetDataLen(m, c.size + 1), 0) << "length above the capacity";
            EXPECT_EQ(halMbufSetDataLen(m, c.size), 0);
            uint64_t len = 0;
            EXPECT_EQ(halMbufGetDataLen(m, &len), 0);
            EXPECT_EQ(len, c.size);
            EXPECT_EQ(halMbufFree(m), 0);
        }
    }
    EXPECT_TRUE(varnok::AuditMbufs().empty());
}

TEST_F(QueueTest, AuditFindsDoubleUnknownAndLeakedReferences)
{
    Mbuf *a = varnok::MakeMbuf("a");
    Mbuf *b = varnok::MakeMbuf("b");
    Mbuf *ref = nullptr;
    ASSERT_EQ(halMbufCopyRef(b, &ref), 0);
    EXPECT_EQ(halMbufFree(a), 0);
    EXPECT_NE(halMbufFree(a), 0);
    int notABuffer = 0;
    EXPECT_NE(halMbufFree(reinterpret_cast<Mbuf *>(&notABuffer)), 0);
    EXPECT_EQ(halMbufFree(b), 0);
    EXPECT_EQ(varnok::MbufBytes(ref), "b") << "a copied reference keeps the data";
    auto problems = varnok::AuditMbufs();
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_NE(problems[0].find("second free"), std::string::npos);
    EXPECT_NE(problems[1].find("unknown"), std::string::npos);
    EXPECT_NE(problems[2].find("leaked"), std::string::npos);
    EXPECT_EQ(halMbufFree(ref), 0);
}

TEST_F(QueueTest, SdmaCopies)
{
    char src[16] = "abcdefghijklmno";
    char dst[16] = {};
    EXPECT_NE(halSdmaCopy(reinterpret_cast<uint64_t>(dst), 8, reinterpret_cast<uint64_t>(src), 9), 0);
    EXPECT_EQ(dst[0], 0);
    EXPECT_EQ(halSdmaCopy(reinterpret_cast<uint64_t>(dst), 16, reinterpret_cast<uint64_t>(src), 16), 0);
    EXPECT_STREQ(dst, src);

    std::vector<char> d(600), s(600, 'z');
    std::vector<void *> dsts, srcs;
    std::vector<uint64_t> lens;
    for (int i = 0; i < 513; ++i) {
        dsts.push_back(&d[static_cast<size_t>(i)]);
        srcs.push_back(&s[static_cast<size_t>(i)]);
        lens.push_back(1);
    }
    EXPECT_EQ(halSdmaBatchCopy(dsts.data(), srcs.data(), lens.data(), 512), 0);
    EXPECT_EQ(d[511], 'z');
    EXPECT_EQ(d[512], 0);
    EXPECT_NE(halSdmaBatchCopy(dsts.data(), srcs.data(), lens.data(), 513), 0);
    EXPECT_EQ(d[512], 0);
    EXPECT_EQ(varnok::SdmaBatchCounts(), (std::vector<uint32_t>{512, 513}));
}

TEST_F(QueueTest, InjectedFailuresHooksAndTheCallLog)
{
    const uint32_t q = varnok::CreateQueue(0, "q", 4);
    varnok::ClearCalls();
    EXPECT_EQ(halQueueEnQueueBuff(0, q, nullptr, 5), 0);
    varnok::FailCall("halQueuePeekData", 9);
    void *m = nullptr;
    EXPECT_EQ(halQueuePeekData(0, q, 0, 0, &m), 9);
    EXPECT_EQ(halQueuePeekData(0, q, 0, 0, &m), VARNOK_QUEUE_EMPTY) << "failures are used up";
    // The hook runs after the call: the empty answer stands, the element is
    // there for the next call.
    varnok::AfterCall("halQueuePeekData", [&] { EXPECT_EQ(varnok::EnqueueBytes(0, q, "late"), 0); });
    EXPECT_EQ(halQueuePeekData(0, q, 0, 0, &m), VARNOK_QUEUE_EMPTY);
    ASSERT_EQ(halQueuePeekData(0, q, 0, 0, &m), 0);
    EXPECT_EQ(halMbufFree(static_cast<Mbuf *>(m)), 0);
    auto names = varnok::CallNames();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], "halQueueEnQueueBuff");
    EXPECT_EQ(varnok::Calls()[0].args[3], 5u);
    EXPECT_EQ(varnok::CountCalls("halQueuePeekData"), 4u);
    EXPECT_TRUE(varnok::AuditMbufs().empty());
}

} // namespace
