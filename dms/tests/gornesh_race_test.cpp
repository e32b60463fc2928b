// Host tools issuing ioctls on the device manager's node from many tasks
// while the module stops: every call answers (0 while the manager runs,
// then -EINVAL or -ENODEV) and no freed state is touched.
#include <atomic>
#include <thread>
#include <vector>

#include "gornesh_fixture.h"
#include "sim_wait.h"

#include "devdrv_manager.h"
#include "dms_timer.h"

#include <linux/delay.h>

using namespace gornesh_test;

namespace {

class Race : public Fixture {};

TEST_F(Race, IoctlsWhileTheDeviceManagerStops)
{
    ASSERT_EQ(load(), 0);
    constexpr int kTasks = 6;
    std::atomic<int> started{0};
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    simtest::thread_group threads;
    for (int i = 0; i < kTasks; i++) {
        threads.add([&] {
            sim_time_hold(false);
            sim_task_desc d;
            struct task_struct *t = sim_task_create(d);
            sim_set_current(t);
            u32 plat = 0;
            sim_user_map(&plat, sizeof(plat));
            struct file *f = sim_open("/dev/pellary_manager", O_RDWR);
            if (!f) {
                bad++;
                started++;
                return;
            }
            started++;
            bool gone = false;
            while (!stop) {
                long rc = sim_ioctl(f, DEVDRV_MANAGER_CMD(3), (unsigned long)&plat);
                if (rc == 0 && !gone)
                    continue;
                if (rc == -EINVAL || rc == -ENODEV)
                    gone = true;
                else
                    bad++;
            }
            sim_close(f);
            sim_set_current(nullptr);
            sim_task_destroy(t);
        });
    }
    ::testing::AssertionResult all_started =
        simtest::wait_until([&] { return started == kTasks; }, "every task has its node open");
    int unloaded = all_started ? sim_module_unload("gornesh") : -1;
    stop = true;
    threads.join();
    ASSERT_TRUE(all_started);
    ASSERT_EQ(unloaded, 0);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_FALSE(GSYM(ravelund_sub_registered)("DEVMNG"));
}

std::atomic<int> g_started{0};
std::atomic<int> g_finished{0};
void slow_task(u64)
{
    g_started++;
    msleep(50);
    g_finished++;
}

// Removal of a task whose run is in progress waits for that run to end;
// afterwards the task never runs again.
TEST_F(Race, UnregisterWaitsForARunningTask)
{
    ASSERT_EQ(load(), 0);
    auto reg = GSYM(dms_timer_task_register);
    auto unreg = GSYM(dms_timer_task_unregister);
    for (u32 mode : {1u, 2u, 3u}) {
        g_started = 0;
        g_finished = 0;
        dms_timer_task t{100, 0, 0, mode, slow_task};
        u32 id = 0;
        ASSERT_EQ(reg(&t, &id), 0);
        for (simtest::deadline d; g_started == 0 && d.running();)
            sim_time_advance_ms(10);
        ASSERT_NE(g_started.load(), 0) << "the task never ran";
        ASSERT_EQ(unreg(id), 0);
        EXPECT_EQ(g_finished.load(), g_started.load()) << mode;
        int runs = g_started;
        sim_time_advance_ms(500);
        sim_run_pending();
        EXPECT_EQ(g_started.load(), runs) << mode;
    }
}

}  // namespace
