// The device-interface registry stand-in's contract: the node forwards to
// "DEVMNG", a process's last release is prepared first, the open record
// answers torvel_intf_is_pid_init, and a sub-module that goes releases the
// files still open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sim/kernel.h>
#include <sim/ksym.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/module.h>

#include "ravelund.h"

namespace {

#define S(fn) SIM_KSYM(fn)

std::vector<std::string> g_calls;
int sub_open(struct inode *, struct file *f)
{
    f->private_data = &g_calls;
    g_calls.push_back("open");
    return 0;
}
int sub_release(struct inode *, struct file *f)
{
    g_calls.push_back(f->private_data == &g_calls ? "release" : "release?");
    return 0;
}
long sub_ioctl(struct file *, unsigned int cmd, unsigned long) { return (long)cmd; }
int prepare(struct file *, unsigned long mode)
{
    g_calls.push_back("prepare " + std::to_string(mode));
    return 0;
}
struct file_operations make_ops()
{
    struct file_operations ops = {};
    ops.unlocked_ioctl = sub_ioctl;
    ops.open = sub_open;
    ops.release = sub_release;
    return ops;
}
const struct file_operations kOps = make_ops();
const struct torvel_intf_notifier_ops kNotify = {prepare};

class Ravelund : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_reset();
        g_calls.clear();
        ASSERT_EQ(sim_module_load("ravelund"), 0);
    }
    void TearDown() override { sim_reset(); }
};

TEST_F(Ravelund, ForwardsAndPreparesTheLastRelease)
{
    int err = 0;
    EXPECT_EQ(sim_open("/dev/pellary_manager", O_RDWR, &err), nullptr);
    EXPECT_EQ(err, -ENODEV);
    ASSERT_EQ(S(drv_pellary_register_sub_module)("DEVMNG", &kOps), 0);
    EXPECT_EQ(S(drv_pellary_register_sub_module)("DEVMNG", &kOps), -EEXIST);
    ASSERT_EQ(S(drv_torvel_register_notify)("DEVMNG", &kNotify), 0);
    struct file *a = sim_open("/dev/pellary_manager", O_RDWR);
    struct file *b = sim_open("/dev/pellary_manager", O_RDWR);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(S(torvel_intf_is_pid_init)(current->tgid, "DEVMNG"));
    EXPECT_EQ(sim_ioctl(a, 0x4D03, 0), 0x4D03);
    sim_close(a);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"open", "open", "release"}));
    sim_close(b);
    EXPECT_EQ(g_calls.back(), "release");
    EXPECT_EQ(g_calls[g_calls.size() - 2], "prepare 1");
    EXPECT_FALSE(S(torvel_intf_is_pid_init)(current->tgid, "DEVMNG"));
    S(ravelund_set_pid_init)(4242, "DEVMNG", true);
    EXPECT_TRUE(S(torvel_intf_is_pid_init)(4242, "DEVMNG"));
    EXPECT_NE(S(pellary_intf_get_owner_device)(), nullptr);
    EXPECT_EQ(S(torvel_intf_get_heartbeat)(3), 1u);
    S(ravelund_set_heartbeat)(3, 0);
    EXPECT_EQ(S(torvel_intf_get_heartbeat)(3), 0u);
}

TEST_F(Ravelund, UnregisteringReleasesOpenFiles)
{
    ASSERT_EQ(S(drv_pellary_register_sub_module)("DEVMNG", &kOps), 0);
    struct file *a = sim_open("/dev/pellary_manager", O_RDWR);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(S(drv_torvel_unregister_sub_module)("DEVMNG"), 0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"open", "release"}));
    EXPECT_EQ(sim_ioctl(a, 0x4D03, 0), -ENODEV);
    sim_close(a);
    EXPECT_EQ(g_calls.size(), 2u);
}

}  // namespace
