// The unified-id stand-in's contract: device namespaces of containers, the
// id translation over them, and named notifiers by type record.
#include <gtest/gtest.h>

#include <vector>

#include <sim/kernel.h>
#include <sim/ksym.h>
#include <linux/errno.h>
#include <linux/module.h>

#include "yorbane.h"

namespace {

#define S(fn) SIM_KSYM(fn)

class Yorbane : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_reset();
        ASSERT_EQ(sim_module_load("yorbane"), 0);
        ns_ = sim_mnt_ns_create();
    }
    void TearDown() override
    {
        sim_reset();
        sim_mnt_ns_destroy(ns_);
    }
    struct mnt_namespace *ns_;
};

TEST_F(Yorbane, NamespacesAndTranslation)
{
    for (u32 id : {0u, 2u, 5u, 130u})
        ASSERT_EQ(S(yorbane_dev_add)(id), 0);
    u32 ns = 0;
    ASSERT_EQ(S(yorbane_ns_create)(ns_, &ns), 0);
    EXPECT_GE(ns, 1u);
    S(yorbane_ns_add_dev)(ns, 5);
    S(yorbane_ns_add_dev)(ns, 2);
    S(yorbane_ns_add_dev)(ns, 130);
    auto l2p = S(devdrv_manager_container_logical_id_to_physical_id);
    u32 phy = 99, vfid = 99;
    // The host: identity, vfid 0.
    EXPECT_EQ(l2p(5, &phy, &vfid), 0);
    EXPECT_EQ(phy, 5u);
    EXPECT_EQ(vfid, 0u);
    EXPECT_EQ(l2p(3, &phy, &vfid), -ENODEV);
    EXPECT_EQ(S(devdrv_manager_get_devnum)(), 3);
    EXPECT_TRUE(S(uda_can_access_udevid)(0));
    // A container: its devices by index, in id order.
    sim_task_desc d;
    d.mnt_ns = ns_;
    struct task_struct *t = sim_task_create(d);
    sim_set_current(t);
    u32 cur = 0;
    EXPECT_EQ(S(uda_get_cur_ns_id)(&cur), 0);
    EXPECT_EQ(cur, ns);
    EXPECT_EQ(S(devdrv_manager_get_devnum)(), 2);
    EXPECT_EQ(l2p(0, &phy, &vfid), 0);
    EXPECT_EQ(phy, 2u);
    EXPECT_EQ(l2p(1, &phy, &vfid), 0);
    EXPECT_EQ(phy, 5u);
    EXPECT_EQ(l2p(2, &phy, &vfid), -ENODEV);
    u32 ids[4] = {};
    EXPECT_EQ(S(devdrv_get_devids)(ids, 4), 0);
    EXPECT_EQ(ids[0], 2u);
    EXPECT_EQ(ids[1], 5u);
    EXPECT_FALSE(S(uda_can_access_udevid)(0));
    EXPECT_TRUE(S(uda_can_access_udevid)(130));
    sim_set_current(nullptr);
    EXPECT_TRUE(S(uda_proc_can_access_udevid)(t->tgid, 5));
    EXPECT_FALSE(S(uda_proc_can_access_udevid)(t->tgid, 0));
    EXPECT_TRUE(S(uda_is_phy_dev)(99));
    EXPECT_FALSE(S(uda_is_phy_dev)(100));
    sim_task_destroy(t);
}

std::vector<std::pair<u32, int>> g_calls;
int note(u32 udevid, enum uda_notified_action action)
{
    g_calls.push_back({udevid, (int)action});
    return 0;
}
int refuse(u32, enum uda_notified_action) { return -EBUSY; }

TEST_F(Yorbane, NotifiersByTypeRecord)
{
    g_calls.clear();
    uda_dev_type a{0, 0, 1, 0}, b{0, 0, 0, 1};
    ASSERT_EQ(S(uda_notifier_register)("mng_host", &a, 1, note), 0);
    EXPECT_EQ(S(uda_notifier_register)("mng_host", &a, 1, note), -EEXIST);
    ASSERT_EQ(S(uda_notifier_register)("other", &b, 1, refuse), 0);
    EXPECT_EQ(S(yorbane_notify)(7, &a, UDA_HOTRESET), 0);
    EXPECT_EQ(S(yorbane_notify)(7, &b, UDA_ADD), -EBUSY);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0], (std::pair<u32, int>{7, 8}));
    EXPECT_EQ(S(uda_notifier_unregister)("mng_host", &b), -ENOENT);
    EXPECT_EQ(S(uda_notifier_unregister)("mng_host", &a), 0);
    S(yorbane_fail_register)(2, -EAGAIN);
    EXPECT_EQ(S(uda_notifier_register)("x", &a, 1, note), 0);
    EXPECT_EQ(S(uda_notifier_register)("y", &a, 1, note), -EAGAIN);
    EXPECT_EQ(S(uda_notifier_register)("y", &a, 1, note), 0);
}

}  // namespace
