// Races of the device registry and its channels, in real time: teardown
// against occupants, ready work against removal, messages of two devices
// at once, and online ids against their poller.
#include "devmng_device_fixture.h"
#include "sim_wait.h"

#include <atomic>
#include <linux/poll.h>
#include <sim/user_fixed.h>

#include "dms_power.h"

using namespace devmng_test;

namespace {

class DeviceRace : public DeviceFixture {
protected:
    bool real_time() override { return true; }
    bool wait_registered(u32 id, bool want = true)
    {
        for (int i = 0; i < 4000; i++) {
            gdev_snap s{};
            if (GSYM(gdev_snapshot)(id, &s) == 0 && s.registered == want)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
};

TEST_F(DeviceRace, TeardownAgainstOccupants)
{
    ASSERT_TRUE(wait_registered(0));
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++)
        readers.emplace_back([&] {
            while (!stop) {
                u32 magic = 0;
                int rc = GSYM(gdev_shm_read)(0, &magic);
                if (rc == 0) {
                    EXPECT_EQ(DEVDRV_SHM_MAGIC, magic);
                    reads++;
                } else {
                    EXPECT_EQ(-EFAULT, rc);
                }
            }
        });
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(0, remove(0));
        EXPECT_FALSE(snap(0).shm_mapped);
        ASSERT_EQ(0, add(0));
        send_ready(0);
        ASSERT_TRUE(wait_registered(0));
    }
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(0, snap(0).occupy_num);
}

TEST_F(DeviceRace, ReadyWorkAgainstRemoval)
{
    ASSERT_TRUE(wait_registered(1));
    for (int round = 0; round < 5; round++) {
        ASSERT_EQ(0, remove(1));
        ASSERT_EQ(0, add(1));
        uint8_t info[ACCEL_READY_INFO_BYTES];
        hw_accel_ready_get(acc[1], info, sizeof(info));
        hw_accel_send(acc[1], 1, info, sizeof(info));
        // The teardown meets the ready message or its work at any point.
        ASSERT_EQ(0, remove(1));
        gdev_snap s = snap(1);
        EXPECT_FALSE(s.registered);
        EXPECT_EQ(1u, s.removed);
        EXPECT_FALSE(s.queue_open);
        ASSERT_EQ(0, add(1));
        send_ready(1);
        ASSERT_TRUE(wait_registered(1));
        EXPECT_EQ(0u, snap(1).removed);
    }
    EXPECT_EQ(2u, counts().num_dev);
}

TEST_F(DeviceRace, MessagesOfTwoDevicesAtOnce)
{
    ASSERT_TRUE(wait_registered(0));
    ASSERT_TRUE(wait_registered(1));
    std::vector<std::thread> ts;
    std::atomic<int> sends{0};
    for (int d = 0; d < kDevs; d++) {
        ts.emplace_back([&, d] {
            for (int i = 0; i < 20; i++)
                hw_accel_send(acc[d], 3 + (i % 3), nullptr, 0);
        });
        ts.emplace_back([&, d] {
            for (int i = 0; i < 20; i++) {
                struct devdrv_manager_msg_info msg;
                u32 out = 0;
                memset(&msg, 0, sizeof(msg));
                msg.header.msg_id = 33;
                msg.header.valid = 0x5A5A;
                if (GSYM(devdrv_agent_sync_msg_send)((u32)d, &msg, 64, &out) == 0)
                    sends++;
            }
        });
    }
    for (auto &t : ts)
        t.join();
    settle();
    EXPECT_EQ(40, sends.load());
    for (int d = 0; d < kDevs; d++)
        EXPECT_EQ(0u, hw_accel_d2h_pending(acc[d]));
}

// Device operations count themselves in and out of device 0 while the
// host announces, cancels and finally performs a hot reset of it.
TEST_F(DeviceRace, HotResetGuardUnderConcurrentOperations)
{
    ASSERT_TRUE(wait_registered(0));
    ASSERT_TRUE(wait_registered(1));
    auto enter = GSYM(dms_hotreset_task_cnt_increase);
    auto leave = GSYM(dms_hotreset_task_cnt_decrease);
    auto request = [](u32 sub, u32 id) {
        return GSYM(dms_feature_request)(0x45, sub, nullptr, &id, sizeof(id), nullptr, 0);
    };
    std::atomic<bool> stop{false};
    std::atomic<int> ops{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; t++)
        workers.emplace_back([&] {
            while (!stop) {
                int rc = enter(0);
                if (rc != 0) {
                    EXPECT_EQ(-EBUSY, rc);
                    std::this_thread::yield();
                    continue;
                }
                u32 magic = 0;
                (void)GSYM(gdev_shm_read)(0, &magic);
                ops++;
                leave(0);
                // A reset needs a moment with nothing in flight; callers
                // back to back with no gap at all would starve it on a
                // loaded machine.
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    int announced = 0;
    for (int round = 0; round < 50; round++) {
        if (request(8, 0) == 0) {
            // Announced: nothing is inside device 0 and nothing gets in.
            EXPECT_EQ(0u, GSYM(dms_hotreset_task_count)(0));
            EXPECT_EQ(-EBUSY, enter(0));
            announced++;
            EXPECT_EQ(0, GSYM(uda_dev_ctrl)(0, 10));
            EXPECT_EQ(0, GSYM(uda_dev_ctrl)(1, 10));
        }
        std::this_thread::yield();
    }
    int rc = -1;
    for (simtest::deadline d; d.running() && rc != 0;) {
        rc = request(0xA, 0);
        if (rc)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(0, rc) << "the reset got between two operations";
    bool clear = false;
    for (simtest::deadline d; d.running() && !clear;) {
        clear = snap(0).registered && !GSYM(dms_hotreset_pending)(0);
        if (!clear)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(clear);
    int before = ops.load();
    for (simtest::deadline d; d.running() && ops.load() == before;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(ops.load(), before) << "operations resume after the reset";
    stop = true;
    for (auto &t : workers)
        t.join();
    EXPECT_EQ(0u, GSYM(dms_hotreset_task_count)(0));
    EXPECT_EQ(1u, hw_accel_reset_count(acc[0]));
    (void)announced;
}

class OnlineRace : public DeviceRace {
protected:
    bool bring_up() override { return false; }
};

TEST_F(OnlineRace, NoIdIsLostBetweenDrainAndPoll)
{
    struct file *f = sim_open("/dev/pellary_manager", O_RDWR);
    ASSERT_NE(nullptr, f);
    static u32 ids[64];
    sim_user_map(ids, sizeof(ids));
    constexpr int kIds = 200;
    std::atomic<int> fetched{0};
    // Joined however the poll loop ends; if the poller gave up, the
    // producer's wait for room ends at its deadline.
    simtest::thread_group producer;
    producer.add([&] {
        simtest::deadline d;
        for (int i = 0; i < kIds; i++) {
            // Never more than the fifo holds at once.
            while (i - fetched.load() >= 32 && d.running())
                std::this_thread::yield();
            GSYM(gdev_online_update)((u32)(i % 2));
        }
    });
    while (fetched < kIds) {
        if (!(sim_poll_wait(f, EPOLLIN, 30000) & EPOLLIN))
            break;
        ASSERT_EQ(0, sim_ioctl(f, DEVDRV_MANAGER_CMD(87), (unsigned long)ids));
        for (int i = 0; i < 64 && ids[i] != 64; i++)
            fetched++;
    }
    EXPECT_EQ(kIds, fetched) << "every stored id reached the poller";
    sim_close(f);
}

}  // namespace
