// The link under concurrent use in real time: sends on both channels of
// two devices while device messages arrive, DMA beside messages, and a hot
// reset while sends run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "lindrove_fixture.h"

namespace lindrove_test {
namespace {

// Runs the link on the real clock, so threads truly overlap and a wait costs real time. The
// ten-second time-outs keep a slowly scheduled thread from turning into a failed send. Worker
// threads count failures in atomics and the main thread judges them after joining.
class RaceTest : public LinkTest {
protected:
    bool real_time() override { return true; }
    std::string link_params() override { return "msg_timeout_ms=10000 dma_timeout_ms=10000"; }

    // Waits (bounded) until the device has no message left unanswered.
    bool drained(hw_accel *a)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (hw_accel_d2h_pending(a) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        // Pending is read once more after the loop, so a queue that empties just at the deadline
        // still counts as drained.
        return hw_accel_d2h_pending(a) == 0;
    }
};

// One round on the common channel: the device is told of a binding
// (message 31) and asked for it (21). -ESRCH: the device lost the binding
// in between (a reset ends its state).
int common_round(uint32_t d, uint32_t i)
{
    // Device 1 in round 5 uses host pid 1005 and device process 1005 + 65536 = 66541. Below 1000
    // rounds the pids of the two devices cannot overlap, so an answer from the wrong device shows.
    uint32_t pid = 1000 * d + i, len = 0;
    std::vector<uint8_t> b = host_msg(d, 31);
    uint32_t pl[6] = {1, pid + 0x10000, d, 0, pid, 0};
    std::memcpy(b.data() + 20, pl, sizeof(pl));
    int rc = LDV(devdrv_common_msg_send)(d, b.data(), 512, 512, &len, DEVDRV_COMMON_MSG_DEVMNG);
    if (rc)
        return rc;
    // The first answer has overwritten its buffer, so the query is built afresh.
    std::vector<uint8_t> m = host_msg(d, 21);
    std::memcpy(m.data() + 32, &pid, 4);
    rc = LDV(devdrv_common_msg_send)(d, m.data(), 512, 512, &len, DEVDRV_COMMON_MSG_DEVMNG);
    if (rc)
        return rc;
    // Tested before the payload, which holds no process in this case. The reset test accepts
    // -ESRCH; the other callers count it as a failure like any non-zero value.
    if (rd16(m.data() + 10) == ACCEL_RESULT_NO_PROCESS)
        return -ESRCH;
    return rd32(m.data() + 20) == pid + 0x10000 && len == 40 ? 0 : -EBADMSG;
}

TEST_F(RaceTest, SendsOnBothChannelsOfTwoDevicesWhileDeviceMessagesArrive)
{
    register_client();
    bind_rounds(200);
    void *q[2] = {sym<void *(*)(u32)>("lpeer_open_queue")(0), sym<void *(*)(u32)>("lpeer_open_queue")(1)};
    ASSERT_TRUE(q[0] && q[1]);
    std::atomic<int> failures{0};
    std::vector<std::thread> ts;
    for (uint32_t d = 0; d < 2; d++) {
        // d is captured by value because the loop changes it while the thread runs; everything
        // else is shared by reference and must outlive the joins below.
        ts.emplace_back([&, d] {
            for (uint32_t i = 0; i < 200; i++)
                if (common_round(d, i))
                    failures++;
        });
        ts.emplace_back([&, d] {
            for (uint32_t i = 0; i < 200; i++) {
                std::vector<uint8_t> m = host_msg(d, 19);
                uint32_t len = 0, host_pid = 5000 + i;
                std::memcpy(m.data() + 20, &i, 4);
                std::memcpy(m.data() + 28, &host_pid, 4);
                // The number put at offset 20 comes back at 36 with 0x1000 added: round 5 must
                // read 0x1005, so an answer meant for another round is noticed.
                if (LDV(devdrv_sync_msg_send)(q[d], m.data(), 512, 512, &len) || rd64(m.data() + 36) != 0x1000 + i)
                    failures++;
            }
        });
        ts.emplace_back([&, d] {
            for (uint32_t i = 0; i < 200; i++)
                hw_accel_send(acc[d], 16, &i, sizeof(i));
        });
    }
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(0, failures.load());
    for (int d = 0; d < 2; d++) {
        ASSERT_TRUE(drained(acc[d]));
        // Sequence 1 was the ready message sent on registration, so the 200 sends of the device's
        // one sending thread hold 2 to 201.
        for (uint32_t seq = 2; seq <= 201; seq++) {
            hw_accel_d2h_record rec;
            ASSERT_TRUE(hw_accel_d2h_get(acc[d], seq, &rec));
            EXPECT_TRUE(rec.ok) << "device " << d << " seq " << seq;
        }
    }
    for (int d = 0; d < 2; d++)
        EXPECT_EQ(0, LDV(devdrv_pcimsg_free_non_trans_queue)(q[d]));
}

TEST_F(RaceTest, DmaRunsBesideMessages)
{
    register_client();
    struct device *dev = LDV(devdrv_get_device)(0);
    const uint32_t size = 65536;
    dma_addr_t dma;
    uint8_t *buf = (uint8_t *)LDV(devdrv_dma_alloc_coherent)(dev, size, &dma, GFP_KERNEL);
    ASSERT_NE(nullptr, buf);
    hw_accel_fill_pattern(acc[0], ACCEL_REGION_FREE, size, 5);
    std::atomic<int> failures{0};
    std::thread dma_thread([&] {
        // Each copy moves the same unchanged pattern, so the comparison at the end holds whichever
        // copy ran last; the return codes cover the earlier ones.
        for (int i = 0; i < 100; i++)
            if (LDV(devdrv_dma_sync_copy)(0, 0, ACCEL_DEVMEM_BASE + ACCEL_REGION_FREE, dma, size,
                                          DEVDRV_DMA_DEVICE_TO_HOST))
                failures++;
    });
    std::thread msg_thread([&] {
        for (uint32_t i = 0; i < 200; i++)
            if (common_round(0, i))
                failures++;
    });
    for (uint32_t i = 0; i < 100; i++)
        hw_accel_send(acc[0], 13, &i, sizeof(i));
    // Both joins come before the comparison and the free, because the engine writes the buffer for
    // as long as this thread runs.
    dma_thread.join();
    msg_thread.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0, std::memcmp(buf, hw_accel_devmem(acc[0]) + ACCEL_REGION_FREE, size));
    EXPECT_TRUE(drained(acc[0]));
    LDV(devdrv_dma_free_coherent)(dev, size, buf, dma);
}

TEST_F(RaceTest, AHotResetDuringSendsEndsThemCleanly)
{
    register_client();
    std::atomic<bool> stop{false};
    std::atomic<int> ok{0}, gone{0}, bad{0};
    std::vector<std::thread> ts;
    for (uint32_t d = 0; d < 2; d++)
        ts.emplace_back([&, d] {
            // The flag is looked at between rounds only, so a round in flight still ends and gets
            // counted.
            for (uint32_t i = 0; !stop.load(); i++) {
                int rc = common_round(d, i);
                // A round may find the device absent or its binding lost. Anything else, a
                // time-out or a wrong answer included, counts as bad.
                if (rc == 0)
                    ok++;
                else if (rc == -ENODEV || rc == -ESRCH)
                    gone++;
                else
                    bad++;
            }
        });
    // Rounds 0 and 1 reset device 0 alone and round 2 resets all, which makes the three resets
    // expected of device 0 below.
    for (int r = 0; r < 3; r++)
        EXPECT_EQ(0, LDV(devdrv_hot_reset_device)(r == 2 ? DEVDRV_ALL_DEVICES : 0));
    stop = true;
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(0, bad.load());
    // Without this, a run in which no send ever succeeded would pass as well.
    EXPECT_GT(ok.load(), 0);
    EXPECT_EQ(3u, hw_accel_reset_count(acc[0]));
    EXPECT_EQ(0, common_round(0, 1));
    EXPECT_EQ(0, common_round(1, 1));
}

}  // namespace
}  // namespace lindrove_test
