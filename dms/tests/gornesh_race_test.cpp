// Host tools issuing ioctls on the device manager's node from many tasks
// while the module stops: every call answers (0 while the manager runs,
// then -EINVAL or -ENODEV) and no freed state is touched.
#include <atomic>
#include <thread>
#include <vector>

#include "gornesh_fixture.h"

#include "devdrv_manager.h"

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
    std::vector<std::thread> threads;
    for (int i = 0; i < kTasks; i++) {
        threads.emplace_back([&] {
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
    while (started < kTasks)
        std::this_thread::yield();
    ASSERT_EQ(sim_module_unload("gornesh"), 0);
    stop = true;
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_FALSE(GSYM(ravelund_sub_registered)("DEVMNG"));
}

}  // namespace
