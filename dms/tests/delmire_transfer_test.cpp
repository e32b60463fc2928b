// Transfers over the message devices: size limits, answers and their
// statuses, time-outs, channel waits, doorbells, releases with senders
// inside, and a hostile guest.
#include <thread>

#include "delmire_fixture.h"
#include "sim_wait.h"

using namespace delmire_test;

namespace {

int common_send(u32 fid, u32 type, std::vector<u8> &buf, u32 in, u32 out, u32 *real = nullptr)
{
    u32 room = in > out ? in : out;
    if (buf.size() < room)
        buf.resize(room);
    vmng_msg_tx_info tx{buf.data(), in, out, 0};
    int ret = DM(vmngh_common_msg_send)(kDevId, fid, type, &tx);
    if (real)
        *real = tx.real_out_len;
    return ret;
}

int vpc_send(u32 vpc, int timeout, std::vector<u8> &buf, u32 len, u32 *real = nullptr)
{
    if (buf.size() < len)
        buf.resize(len);
    vmng_msg_tx_info tx{buf.data(), len, len, 0};
    int ret = DM(vmngh_vpc_msg_send)(kDevId, 1, vpc, &tx, timeout);
    if (real)
        *real = tx.real_out_len;
    return ret;
}

// A sender in its own task, so that a signal reaches it alone. Its thread
// holds the virtual clock from before run() returns, as a kernel thread
// does, so that its budgets are measured against its own steps and the
// test's waits cannot move the clock before it has started; the end of the
// sender's scope joins it.
struct sender {
    simtest::held_thread t;
    std::atomic<int> result{1};
    std::atomic<bool> done{false};
    std::atomic<unsigned long> start{0}, end{0};
    task_struct *task = nullptr;

    template <typename F>
    void run(F fn)
    {
        sim_task_desc d;
        d.comm = "vmng_sender";
        task = sim_task_create(d);
        t.start([this, fn] {
            sim_set_current(task);
            start = jiffies;
            result = fn();
            end = jiffies;
            done = true;
        });
    }
    void join()
    {
        t.join();
        if (task)
            sim_task_destroy(task);
        task = nullptr;
    }
    ~sender() { join(); }
};

// Waits for the sender's end with the clock released: its budget, a
// channel wait's ticks or its next poll pass by themselves, in the order of
// their deadlines.
::testing::AssertionResult wait_done(sender &s)
{
    simtest::clock_released r;
    return simtest::wait_until([&] { return s.done.load(); }, "the sender's end");
}

}  // namespace

TEST_F(DelmireTest, RequestLengthsUpTo135143)
{
    ASSERT_EQ(0, create(0));
    std::vector<u8> buf(VMNG_MSG_DATA_LEN_MAX + 1);
    for (size_t i = 0; i < buf.size(); i++)
        buf[i] = (u8)(i * 7);
    u32 real = 0;
    ASSERT_EQ(0, common_send(1, 1, buf, VMNG_MSG_DATA_LEN_MAX, VMNG_MSG_DATA_LEN_MAX, &real));
    ASSERT_EQ((u32)VMNG_MSG_DATA_LEN_MAX, real);
    for (size_t i = 0; i < real; i += 4099)
        EXPECT_EQ((u8)(i * 7 + 1), buf[i]) << i;
    EXPECT_EQ((u8)((VMNG_MSG_DATA_LEN_MAX - 1) * 7 + 1), buf[VMNG_MSG_DATA_LEN_MAX - 1]);

    u32 calls = inject_calls();
    EXPECT_EQ(-EINVAL, common_send(1, 1, buf, VMNG_MSG_DATA_LEN_MAX + 1, 16));
    EXPECT_EQ(1u, ring_count("Input parameter in data_len is error. (dev_id=2; fid=1; in_data_len=135144)"));
    EXPECT_EQ(-EINVAL, common_send(1, 1, buf, 16, VMNG_MSG_DATA_LEN_MAX + 1));
    EXPECT_EQ(1u, ring_count("Input parameter is out_data_len error. (dev_id=2; fid=1; out_data_len=135144)"));
    EXPECT_EQ(2u, ring_count("Parameter check error."));
    EXPECT_EQ(-EINVAL, vpc_send(2, 100000, buf, VMNG_MSG_DATA_LEN_MAX + 1));
    EXPECT_EQ(1u, ring_count("Input parameter in_data_len is error. (in_data_len=135144)"));
    EXPECT_EQ(calls, inject_calls());
}

TEST_F(DelmireTest, TheGuestsFinalStatusIsTheSendersResult)
{
    ASSERT_EQ(0, create(0));
    struct {
        int guest_ret;
        int extra;  // bytes past out_data_len in the guest's answer
        int want;
        const char *line;
    } cases[] = {
        {0, 0, 0, nullptr},
        {0, 1, -EINVAL, "Remote msg proc returned data overflow. (chan=8; status=0x445)"},
        {-ENOSYS, 0, -ENOSYS, "Remote no message proc func. (chan=8; status=0x223)"},
        {-EIO, 0, -EINVAL, "Remote msg proc returned failed. (chan=8; status=0x334)"},
    };
    for (auto &c : cases) {
        owner[0].fn = [&](unsigned, u32, u32, u8 *p, u32 in, u32 out, u32 *real) {
            for (u32 i = 0; i < in; i++)
                p[i] = (u8)~p[i];
            *real = out + (u32)c.extra;
            return c.guest_ret;
        };
        std::vector<u8> buf(64, 0x11);
        u32 real = 0;
        EXPECT_EQ(c.want, common_send(1, 4, buf, 32, 48, &real)) << c.guest_ret << " " << c.extra;
        if (!c.want) {
            EXPECT_EQ(48u, real);
            EXPECT_EQ((u8)~0x11, buf[0]);
        }
        if (c.line) {
            EXPECT_EQ(1u, ring_count(c.line)) << c.line;
        }
    }
}

TEST_F(DelmireTest, NonPositiveBudgetsAreRefusedBeforeTheGuestIsCalled)
{
    ASSERT_EQ(0, create(0));
    std::vector<u8> buf(16);
    u32 calls = inject_calls();
    for (int t : {0, -5, -2})
        EXPECT_EQ(-EINVAL, vpc_send(2, t, buf, 16)) << t;
    EXPECT_EQ(3u, ring_count("Input parameter timeout is error."));
    EXPECT_EQ(calls, inject_calls());
}

TEST_F(DelmireTest, ASilentGuestEndsTheSendAfterItsBudget)
{
    ASSERT_EQ(0, create(0));
    hw_accel_vf_set_fault(owner[0].guest, HW_ACCEL_VF_FAULT_NO_ANSWER, true);
    for (u32 shown : {(u32)ACCEL_VF_ST_POSTED, (u32)ACCEL_VF_ST_PROCESSING}) {
        sender s;
        s.run([] {
            std::vector<u8> buf(16);
            return common_send(1, 1, buf, 16, 16);
        });
        // The common group's first free channel: 8, then 7 (8 stays held).
        unsigned chan = shown == ACCEL_VF_ST_POSTED ? 8 : 7;
        ASSERT_TRUE(wait_host_tx_status(0, chan, ACCEL_VF_ST_POSTED));
        if (shown == ACCEL_VF_ST_PROCESSING)
            writel(ACCEL_VF_ST_PROCESSING, owner[0].host_tx(chan) + ACCEL_VF_DESC_STATUS);
        ASSERT_TRUE(wait_done(s));
        s.join();
        EXPECT_EQ(-EINVAL, s.result.load());
        EXPECT_GE(s.end - s.start, 5ul * HZ);
        EXPECT_LT(s.end - s.start, 6ul * HZ) << std::hex << shown;
        char line[96];
        snprintf(line, sizeof(line), "Wait rx timeout. (dev_id=2; fid=1; status=0x%x)", shown);
        EXPECT_EQ(1u, ring_count(line));
    }
    // Both channels stay out until the guest's status there is final.
    hw_accel_vf_set_fault(owner[0].guest, HW_ACCEL_VF_FAULT_NO_ANSWER, false);
    std::vector<u8> buf(16, 1);
    ASSERT_EQ(0, common_send(1, 1, buf, 16, 16));
    EXPECT_EQ(7u + kVectorOffset, last_vector());  // channel 6
    answer_host_tx(0, 8);
    ASSERT_EQ(0, common_send(1, 1, buf, 16, 16));
    EXPECT_EQ(9u + kVectorOffset, last_vector());  // channel 8 again
}

TEST_F(DelmireTest, EveryChannelBusyGivesENOSPCAfter500TicksAndAFreedChannelIsTakenAtOnce)
{
    ASSERT_EQ(0, create(0));
    hw_accel_vf_set_fault(owner[0].guest, HW_ACCEL_VF_FAULT_NO_ANSWER, true);
    // VPC type 1: transmit channels 10..13, all held by senders whose
    // guest does not answer.
    sender hold[4];
    for (auto &h : hold)
        h.run([] {
            std::vector<u8> buf(16);
            return vpc_send(1, 600000000, buf, 16);
        });
    for (unsigned c = 10; c <= 13; c++)
        ASSERT_TRUE(wait_host_tx_status(0, c, ACCEL_VF_ST_POSTED)) << c;

    sender late;
    late.run([] {
        std::vector<u8> buf(16);
        return vpc_send(1, 600000000, buf, 16);
    });
    // A signal does not end the channel wait.
    ASSERT_TRUE(wait_channel_waiters(0, 10, 1));
    sim_signal_task(late.task, SIGINT);
    ASSERT_TRUE(wait_done(late));
    late.join();
    EXPECT_EQ(-ENOSPC, late.result.load());
    EXPECT_GE(late.end - late.start, (unsigned long)VMNG_ALLOC_WAIT_TICKS);
    EXPECT_LT(late.end - late.start, (unsigned long)VMNG_ALLOC_WAIT_TICKS + HZ);
    EXPECT_EQ(1u, ring_count("Alloc ID no channel."));
    EXPECT_EQ(1u, ring_count("Call vmng_alloc_chan_wait. (dev_id=2; fid=1; ret=-28)"));

    // A channel freed while a sender waits goes to it at once.
    sender next;
    next.run([] {
        std::vector<u8> buf(16);
        return vpc_send(1, 600000000, buf, 16);
    });
    ASSERT_TRUE(wait_channel_waiters(0, 10, 1));
    answer_host_tx(0, 12);
    {
        // The sender on 12 sees its answer at its next poll.
        simtest::clock_released r;
        ASSERT_TRUE(wait_host_tx_status(0, 12, ACCEL_VF_ST_POSTED));
    }
    answer_host_tx(0, 12);
    ASSERT_TRUE(wait_done(next));
    next.join();
    EXPECT_EQ(0, next.result.load());
    EXPECT_LT(next.end - next.start, (unsigned long)VMNG_ALLOC_WAIT_TICKS);
    for (unsigned c : {10u, 11u, 13u})
        answer_host_tx(0, c);
    for (auto &h : hold) {
        ASSERT_TRUE(wait_done(h));
        h.join();
        EXPECT_EQ(0, h.result.load());
    }
}

TEST_F(DelmireTest, RemovalEndsSendersInsideAndWaiting)
{
    ASSERT_EQ(0, create(0));
    hw_accel_vf_set_fault(owner[0].guest, HW_ACCEL_VF_FAULT_NO_ANSWER, true);
    sender s[6];
    for (auto &x : s)
        x.run([] {
            std::vector<u8> buf(16);
            return vpc_send(1, 600000000, buf, 16);
        });
    // Four inside with a channel, two waiting for one; the clock stays
    // held, so the waits' ticks do not pass.
    for (unsigned c = 10; c <= 13; c++)
        ASSERT_TRUE(wait_host_tx_status(0, c, ACCEL_VF_ST_POSTED)) << c;
    ASSERT_TRUE(wait_channel_waiters(0, 10, 2));
    unsigned long t0 = jiffies;
    destroy(0);
    EXPECT_LT(jiffies - t0, (unsigned long)HZ);
    for (auto &x : s) {
        ASSERT_TRUE(wait_done(x));
        x.join();
        EXPECT_EQ(-EINVAL, x.result.load());
    }
    EXPECT_EQ(nullptr, owner[0].unit.msg_dev);
}

TEST_F(DelmireTest, ARepeatedDoorbellIsDroppedShowingTheFinalStatus)
{
    ASSERT_EQ(0, create(0));
    vmngh_common_msg_client cc{2, 0, host_not};
    ASSERT_EQ(0, DM(vmngh_register_common_msg_client)(kDevId, 1, &cc));
    u8 req[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(0, hw_accel_vf_post(owner[0].guest, 1, 1, 2, req, 8, 8));
    std::vector<u8> ans;
    ASSERT_EQ(ACCEL_VF_ST_DONE, guest_wait(0, 1, ans, 8));
    ASSERT_EQ(8u, ans.size());
    EXPECT_EQ((u8)~1, ans[0]);
    EXPECT_EQ(0, DM(vmngh_msg_db_hanlder)(dev(0), 2));
    EXPECT_EQ(1u, ring_count("desc_status is error. (vpc=1; chan=1; desc_status=0x556)"));
    // Numbers no group covers.
    EXPECT_EQ(-EINVAL, DM(vmngh_msg_db_hanlder)(dev(0), 95));
    EXPECT_EQ(1u, ring_count("Get db_vector. (dev_id=2; fid=1; db=95)"));
    EXPECT_EQ(1u, ring_count("Get db_id. (type=13; status=2; beg=63; end=94)"));
    EXPECT_EQ(1u, ring_count("Get cluster from db failed. (dev_id=2; fid=1; cluster=-22)"));
    EXPECT_EQ(1u, ring_count("Get chan from db failed. (dev_id=2; fid=1; db_vector=95)"));
    EXPECT_EQ(-EINVAL, DM(vmngh_msg_db_hanlder)(nullptr, 2));
}

TEST_F(DelmireTest, AHostileGuestNeverMakesTheHostWriteOutsideAChannel)
{
    ASSERT_EQ(0, create(0));
    vmngh_common_msg_client cc{2, 0, host_not};
    ASSERT_EQ(0, DM(vmngh_register_common_msg_client)(kDevId, 1, &cc));
    // Canaries around the guest's request area of channel 2 (host receive
    // channel 2): the pair's other half and the next pair's receive area.
    const u8 kCanary = 0xA5;
    std::vector<u8> canary(ACCEL_VF_AREA_BYTES, kCanary);
    memcpy_toio(owner[0].host_tx(2), canary.data(), canary.size());
    memcpy_toio(owner[0].host_rx(3), canary.data(), canary.size());

    u8 req[64];
    memset(req, 3, sizeof(req));
    std::vector<u8> ans;
    // Lengths grown past the bounds after the doorbell: refused by the task.
    hw_accel_vf_set_fault(owner[0].guest, HW_ACCEL_VF_FAULT_GROW_LEN, true);
    ASSERT_EQ(0, hw_accel_vf_post(owner[0].guest, 2, 1, 2, req, 64, 64));
    int st = guest_wait(0, 2, ans, 64);
    // On a loaded machine the task may have read the lengths before the
    // guest grew them: then the request was served as posted.
    if (st == ACCEL_VF_ST_DONE) {
        EXPECT_EQ(64u, readl(owner[0].host_rx(2) + ACCEL_VF_DESC_REAL_OUT));
    } else {
        EXPECT_TRUE(st == ACCEL_VF_ST_FAILED || st == -ETIMEDOUT) << st;
        EXPECT_EQ(0u, readl(owner[0].host_rx(2) + ACCEL_VF_DESC_REAL_OUT));
    }
    hw_accel_vf_set_fault(owner[0].guest, HW_ACCEL_VF_FAULT_GROW_LEN, false);
    // A posted request whose out_data_len is past the bounds never runs.
    writel(ACCEL_VF_ST_POSTED, owner[0].host_rx(2) + ACCEL_VF_DESC_STATUS);
    writel(ACCEL_VF_AREA_BYTES, owner[0].host_rx(2) + ACCEL_VF_DESC_OUT_LEN);
    EXPECT_EQ(0, DM(vmngh_msg_db_hanlder)(dev(0), 3));
    writel(ACCEL_VF_ST_DONE, owner[0].host_rx(2) + ACCEL_VF_DESC_STATUS);
    // Doorbell storms on a served channel, the admin doorbell and numbers
    // no group covers.
    for (unsigned db : {3u, 1u, 0u, 95u, 96u, 97u, 200u, 0xFFFFu})
        hw_accel_vf_doorbell_storm(owner[0].guest, db, 20);
    // A well-formed request still gets its answer.
    ASSERT_EQ(0, hw_accel_vf_post(owner[0].guest, 2, 1, 2, req, 64, 64));
    ASSERT_EQ(ACCEL_VF_ST_DONE, guest_wait(0, 2, ans, 64));
    EXPECT_EQ((u8)~3, ans[0]);
    sim_run_pending();

    std::vector<u8> back(canary.size());
    memcpy_fromio(back.data(), owner[0].host_tx(2), back.size());
    EXPECT_EQ(canary, back);
    memcpy_fromio(back.data(), owner[0].host_rx(3), back.size());
    EXPECT_EQ(canary, back);
}

TEST_F(DelmireTest, ALateAnswerNeverReachesTheNextSender)
{
    ASSERT_EQ(0, create(0));
    std::vector<u8> buf(32);
    // The guest keeps each request and answers it at the channel's next use.
    hw_accel_vf_set_fault(owner[0].guest, HW_ACCEL_VF_FAULT_LATE_ANSWER, true);
    memset(buf.data(), 0x40, 32);
    EXPECT_EQ(-EINVAL, vpc_send(2, 100000, buf, 32));
    u32 first = last_vector();
    hw_accel_vf_set_fault(owner[0].guest, HW_ACCEL_VF_FAULT_LATE_ANSWER, false);
    for (int i = 0; i < 3; i++) {
        memset(buf.data(), 0x50 + i, 32);
        u32 real = 0;
        ASSERT_EQ(0, vpc_send(2, 100000, buf, 32, &real));
        EXPECT_NE(first, last_vector());
        ASSERT_EQ(32u, real);
        EXPECT_EQ((u8)(0x51 + i), buf[0]);
    }
}
