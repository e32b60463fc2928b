// Device queries racing the device's life, in real time: information and
// resource ioctls of many tasks while a pre-hot-reset is announced and the
// device is removed, and IPC-notify requests while a module installs and
// removes its operations.
#include "devquery_fixture.h"

#include <atomic>
#include <chrono>
#include <set>

using namespace devquery_test;

namespace {

class QueryRace : public QueryFixture {
protected:
    bool real_time() override { return true; }
};

TEST_F(QueryRace, InformationAndResourcesDuringPreResetAndRemoval)
{
    constexpr int kTasks = 16;
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::atomic<int> started{0};
    std::vector<struct task_struct *> ts;
    for (int i = 0; i < kTasks; i++)
        ts.push_back(task(false));
    // What a caller may see while the device goes: an answer or a refusal.
    const std::set<long> allowed = {0, -EINVAL, -EBUSY, -ENODEV, -EFAULT, -ETIMEDOUT, -EIO, -EOPNOTSUPP};
    std::vector<std::thread> callers;
    for (int i = 0; i < kTasks; i++)
        callers.emplace_back([&, i] {
            sim_set_current(ts[i]);
            std::vector<uint8_t> info(DEVDRV_USER_DEVINFO_LEN, 0);
            std::vector<uint8_t> res(sizeof(devdrv_resource_info), 0);
            sim_user_map(info.data(), info.size());
            sim_user_map(res.data(), res.size());
            for (int n = 0; n < 40 && !stop; n++) {
                put32(info, 4, (u32)(i & 1));
                long a = sim_ioctl(node, DEVDRV_MANAGER_CMD(0x14), (unsigned long)info.data());
                put32(res, 0, (u32)(i & 1));
                put32(res, 4, 0);
                put32(res, 12, 5);
                long b = sim_ioctl(node, DEVDRV_MANAGER_CMD(0xAF), (unsigned long)res.data());
                EXPECT_TRUE(allowed.count(a)) << a;
                EXPECT_TRUE(allowed.count(b)) << b;
                if (a == 0)
                    answered++;
                if (n == 0)
                    started++;
            }
            sim_user_unmap(info.data());
            sim_user_unmap(res.data());
            sim_set_current(nullptr);
        });
    // The device goes only once every caller is asking: on a loaded machine
    // the threads may start long after they were made.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (started.load() < kTasks && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    EXPECT_EQ(kTasks, started.load());
    // The pre-reset notice is refused (-EINVAL) while a query is inside the
    // device; it is sent again until it meets a moment with none, which comes
    // at the latest when the callers have made their last query.
    int pre = -1;
    while (pre != 0 && std::chrono::steady_clock::now() < deadline) {
        pre = GSYM(yorbane_notify)(1, &devmng_test::kMngHost, UDA_PRE_HOTRESET);
        if (pre != 0)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    EXPECT_EQ(0, pre);
    EXPECT_EQ(0, remove(1));
    stop = true;
    for (auto &t : callers)
        t.join();
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(0, snap(0).occupy_num);
    EXPECT_EQ(0, snap(1).occupy_num);
}

int op_user(struct devdrv_manager_context *, void __user *, void *) { return 0; }
int op_kernel(struct devdrv_manager_context *, void *) { return 0; }

TEST_F(QueryRace, IpcNotifyWhileOperationsComeAndGo)
{
    auto *ops = GSYM(devdrv_manager_get_drv_ops)();
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; i++)
        callers.emplace_back([&] {
            std::vector<uint8_t> rec(DEVDRV_IPC_NOTIFY_PARA_LEN, 'n');
            sim_user_map(rec.data(), rec.size());
            while (!stop) {
                long r = sim_ioctl(node, DEVDRV_MANAGER_CMD(0x43), (unsigned long)rec.data());
                EXPECT_TRUE(r == 0 || r == -EINVAL) << r;
                if (r == 0)
                    served++;
            }
            sim_user_unmap(rec.data());
        });
    for (int round = 0; round < 200; round++) {
        GSYM(devdrv_manager_ops_sem_down_write)();
        ops->ipc_notify_create = op_user;
        ops->ipc_notify_open = op_user;
        ops->ipc_notify_close = op_kernel;
        ops->ipc_notify_destroy = op_kernel;
        ops->ipc_notify_set_pid = op_kernel;
        ops->ipc_notify_record = op_kernel;
        GSYM(devdrv_manager_ops_sem_up_write)();
        std::this_thread::yield();
        GSYM(devdrv_manager_ops_sem_down_write)();
        *ops = devdrv_host_drv_ops{};
        GSYM(devdrv_manager_ops_sem_up_write)();
    }
    stop = true;
    for (auto &t : callers)
        t.join();
    SUCCEED() << served.load() << " requests served";
}

}  // namespace
