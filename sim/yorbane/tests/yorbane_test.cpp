// The unified-id stand-in's contract: device namespaces of containers, the
// id translation over them, and named notifiers by type record.
#include <gtest/gtest.h>

#include <vector>

#include <sim/kernel.h>
#include <sim/ksym.h>
#include <linux/errno.h>
#include <linux/module.h>

#include "yorbane.h"
#include "lindrove_fixture.h"

namespace {

// Calls the module through its exported symbols and checks return codes, translated ids and the
// notifier calls that come out. Each test starts from a reset simulator with the module loaded
// again. Callbacks append (id, action) pairs to vectors at namespace scope, and a result variable
// lets a test make a callback refuse. Changing the simulated current task moves the same calls
// from the host's view of devices to a container's.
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
        // The reset comes before ns_ is released because the module's table holds that pointer,
        // and a test may end with its namespace still registered.
        sim_reset();
        sim_mnt_ns_destroy(ns_);
    }
    struct mnt_namespace *ns_;
};

TEST_F(Yorbane, NamespacesAndTranslation)
{
    // Three physical ids with gaps and one virtual id, 130, so that an index and an id cannot be
    // confused and the physical-only calls have something to leave out.
    for (u32 id : {0u, 2u, 5u, 130u})
        ASSERT_EQ(S(yorbane_dev_add)(id), 0);
    u32 ns = 0;
    ASSERT_EQ(S(yorbane_ns_create)(ns_, &ns), 0);
    EXPECT_GE(ns, 1u);
    // Added out of order on purpose: the container's numbering must come from the ids, not from
    // the order of adding. No notifier is registered here, so each change stands.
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
    // Devices 0, 2 and 5 count; 130 lies past the physical range and is left out.
    EXPECT_EQ(S(devdrv_manager_get_devnum)(), 3);
    EXPECT_TRUE(S(uda_can_access_udevid)(0));
    // A container: its devices by index, in id order.
    sim_task_desc d;
    d.mnt_ns = ns_;
    struct task_struct *t = sim_task_create(d);
    // From here the calls answer for the container, since the module finds the namespace through
    // current's mount namespace.
    sim_set_current(t);
    u32 cur = 0;
    EXPECT_EQ(S(uda_get_cur_ns_id)(&cur), 0);
    EXPECT_EQ(cur, ns);
    // The namespace holds 2, 5 and 130, of which two are physical. Index 0 is therefore 2, index 1
    // is 5, and index 2 is past the end.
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
    // With current cleared, the next two checks can only get the container's view from the tgid
    // they pass.
    sim_set_current(nullptr);
    EXPECT_TRUE(S(uda_proc_can_access_udevid)(t->tgid, 5));
    EXPECT_FALSE(S(uda_proc_can_access_udevid)(t->tgid, 0));
    // A pure range check: 99 was never added and still counts as physical, and 100 is the first id
    // beyond the range.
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
    // The two records differ in position only, which is enough to make them separate types, as
    // matching compares all four fields.
    uda_dev_type a{0, 0, 1, 0}, b{0, 0, 0, 1};
    ASSERT_EQ(S(uda_notifier_register)("mng_host", &a, 1, note), 0);
    EXPECT_EQ(S(uda_notifier_register)("mng_host", &a, 1, note), -EEXIST);
    ASSERT_EQ(S(uda_notifier_register)("other", &b, 1, refuse), 0);
    // Device 7 was never added; yorbane_notify itself does not look at presence.
    EXPECT_EQ(S(yorbane_notify)(7, &a, UDA_HOTRESET), 0);
    EXPECT_EQ(S(yorbane_notify)(7, &b, UDA_ADD), -EBUSY);
    // One record, because refuse returns its error without recording and note was registered for
    // the other type.
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0], (std::pair<u32, int>{7, 8}));
    // The name exists and so does the type, but not as a pair: b was registered under "other".
    EXPECT_EQ(S(uda_notifier_unregister)("mng_host", &b), -ENOENT);
    EXPECT_EQ(S(uda_notifier_unregister)("mng_host", &a), 0);
    // The countdown starts at 2: "x" takes it to 1 and succeeds, the first "y" takes it to 0 and
    // gets -EAGAIN, and the second "y" finds it off.
    S(yorbane_fail_register)(2, -EAGAIN);
    EXPECT_EQ(S(uda_notifier_register)("x", &a, 1, note), 0);
    EXPECT_EQ(S(uda_notifier_register)("y", &a, 1, note), -EAGAIN);
    EXPECT_EQ(S(uda_notifier_register)("y", &a, 1, note), 0);
}

std::vector<std::pair<u32, int>> g_host, g_mia, g_agent, g_ns;
int g_host_result = 0;
int host_cb(u32 id, enum uda_notified_action a)
{
    g_host.push_back({id, (int)a});
    return g_host_result;
}
int g_mia_result = 0;
int mia_cb(u32 id, enum uda_notified_action a)
{
    g_mia.push_back({id, (int)a});
    // The device is visible to its own notifier at creation and removal.
    EXPECT_TRUE(S(uda_is_udevid_exist)(id)) << id << " action " << (int)a;
    return g_mia_result;
}
int agent_cb(u32 id, enum uda_notified_action a)
{
    g_agent.push_back({id, (int)a});
    return 0;
}
int g_ns_result = 0;
struct mnt_namespace *g_ns_seen = nullptr;
int ns_cb(u32 id, enum uda_notified_action a)
{
    g_ns.push_back({id, (int)a});
    // Records whose mount namespace is current during the call, which shows that the notifier runs
    // in the task that asked for the change.
    g_ns_seen = current->nsproxy ? current->nsproxy->mnt_ns : nullptr;
    return g_ns_result;
}

using Calls = std::vector<std::pair<u32, int>>;

class YorbaneActions : public Yorbane {
protected:
    void SetUp() override
    {
        Yorbane::SetUp();
        g_host.clear();
        g_mia.clear();
        g_agent.clear();
        g_ns.clear();
        // These variables outlive a test, so a refusal left over from one would otherwise make the
        // next one's changes fail.
        g_host_result = g_mia_result = g_ns_result = 0;
        g_ns_seen = nullptr;
        ASSERT_EQ(S(uda_notifier_register)("mng_host", &host_phys_, 1, host_cb), 0);
        ASSERT_EQ(S(uda_notifier_register)("dms_mng_mia", &mia_, 1, mia_cb), 0);
        // The same name twice is accepted because the type differs; a registration is keyed by
        // both.
        ASSERT_EQ(S(uda_notifier_register)("dms_mng_mia", &agent_, 1, agent_cb), 0);
        for (uda_dev_type &t : ns_types_)
            ASSERT_EQ(S(uda_notifier_register)("dms_mng", &t, 1, ns_cb), 0);
    }
    // The values follow the order yorbane_type fills in: the second is 1 for an agent device, the
    // third is 1 for device events and 0 for namespace events, and the last is 1 for ids past the
    // physical range.
    uda_dev_type host_phys_{0, 0, 1, 0};
    uda_dev_type mia_{0, 0, 1, 1}, agent_{0, 1, 1, 1};
    uda_dev_type ns_types_[2] = {{0, 0, 0, 0}, {0, 0, 0, 1}};
};

TEST_F(YorbaneActions, DeviceControlsRaiseHotResetActions)
{
    ASSERT_EQ(S(yorbane_dev_add)(3), 0);
    struct Case {
        u32 code;
        int action;
    } cases[] = {
        {UDA_CTRL_HOTRESET, UDA_HOTRESET},
        {UDA_CTRL_HOTRESET_CANCEL, UDA_HOTRESET_CANCEL},
        {UDA_CTRL_PRE_HOTRESET, UDA_PRE_HOTRESET},
        {UDA_CTRL_PRE_HOTRESET_CANCEL, UDA_PRE_HOTRESET_CANCEL},
    };
    for (const Case &c : cases) {
        g_host.clear();
        EXPECT_EQ(S(uda_dev_ctrl)(3, c.code), 0) << c.code;
        EXPECT_EQ(g_host, (Calls{{3, c.action}})) << "raised synchronously, once, to the host's notifier";
    }
    // The notifier's result is the control's.
    g_host_result = -EBUSY;
    EXPECT_EQ(S(uda_dev_ctrl)(3, UDA_CTRL_HOTRESET), -EBUSY);
    g_host_result = 0;
    g_host.clear();
    // 8 is the value of the action UDA_HOTRESET, not a control code, so the control refuses it
    // before looking at the device.
    EXPECT_EQ(S(uda_dev_ctrl)(3, 8), -EINVAL);
    EXPECT_EQ(S(uda_dev_ctrl)(4, UDA_CTRL_HOTRESET), -ENODEV);
    EXPECT_EQ(S(uda_dev_ctrl)(UDA_MAX_UDEVID, UDA_CTRL_HOTRESET), -EINVAL);
    EXPECT_TRUE(g_host.empty());
    EXPECT_TRUE(g_ns.empty() && g_mia.empty());
    // Refused controls are recorded too: four from the loop, one -EBUSY and three rejected make
    // eight. The -EBUSY one is therefore at index 4.
    ASSERT_EQ(S(yorbane_ctrl_count)(), 8u);
    yorbane_ctrl_rec r{};
    ASSERT_EQ(S(yorbane_ctrl_get)(4, &r), 0);
    EXPECT_EQ(r.code, (u32)UDA_CTRL_HOTRESET);
    EXPECT_EQ(r.result, -EBUSY);
}

TEST_F(YorbaneActions, MiaDevices)
{
    ASSERT_EQ(S(yorbane_dev_add)(1), 0);
    ASSERT_EQ(S(yorbane_mia_create)(117, 1, 0, false), 0);
    ASSERT_EQ(S(yorbane_mia_create)(118, 1, 1, true), 0);
    // One call each: the agent flag alone decides which of the two types is raised, so neither
    // callback hears of the other's device.
    EXPECT_EQ(g_mia, (Calls{{117, UDA_INIT}}));
    EXPECT_EQ(g_agent, (Calls{{118, UDA_INIT}}));
    EXPECT_EQ(S(yorbane_mia_create)(117, 1, 0, false), -EEXIST);
    uda_mia_dev_para para{};
    ASSERT_EQ(S(uda_udevid_to_mia_devid)(118, &para), 0);
    EXPECT_EQ(para.phy_devid, 1u);
    EXPECT_EQ(para.sub_devid, 1u);
    u32 phy = 0, vfid = 0;
    ASSERT_EQ(S(uda_devid_to_phy_devid)(118, &phy, &vfid), 0);
    EXPECT_EQ(phy, 1u);
    // The vfid is the sub device plus one, 1 + 1 = 2, because 0 is kept for the physical device
    // itself.
    EXPECT_EQ(vfid, 2u);
    EXPECT_TRUE(S(uda_is_udevid_exist)(117));

    EXPECT_EQ(S(yorbane_mia_remove)(117), 0);
    // Exactly two entries also prove that the duplicate creation above raised nothing.
    EXPECT_EQ(g_mia, (Calls{{117, UDA_INIT}, {117, UDA_UNINIT}}));
    EXPECT_FALSE(S(uda_is_udevid_exist)(117));
    EXPECT_EQ(S(uda_udevid_to_mia_devid)(117, &para), -ENODEV);
    EXPECT_EQ(S(yorbane_mia_remove)(117), -ENODEV);

    // A refusing notifier undoes the creation.
    g_mia_result = -ENOMEM;
    // Physical device 2 was never added; creation checks the range of that id, not its presence.
    EXPECT_EQ(S(yorbane_mia_create)(120, 2, 3, false), -ENOMEM);
    EXPECT_FALSE(S(uda_is_udevid_exist)(120));
    EXPECT_EQ(S(uda_udevid_to_mia_devid)(120, &para), -ENODEV);
    g_mia_result = 0;
    // The same id works once the notifier agrees, so the refused attempt left no listing behind.
    EXPECT_EQ(S(yorbane_mia_create)(120, 2, 3, false), 0);
    // 99 is a physical id and 356 is past the end of the id range; both are turned away before a
    // notifier runs.
    for (u32 bad : {99u, 356u})
        EXPECT_EQ(S(yorbane_mia_create)(bad, 1, 0, false), -EINVAL) << bad;
    EXPECT_TRUE(g_host.empty()) << "mia devices reach only the mia notifiers";
}

TEST_F(YorbaneActions, NamespaceChangesRunInTheCallingTask)
{
    ASSERT_EQ(S(yorbane_dev_add)(2), 0);
    ASSERT_EQ(S(yorbane_mia_create)(130, 2, 0, false), 0);
    // Namespace ids are the test's choice, above 128 too.
    ASSERT_EQ(S(yorbane_ns_create_id)(ns_, 200), 0);
    // The id 201 is free, but ns_ already has a device namespace and may have only one.
    EXPECT_EQ(S(yorbane_ns_create_id)(ns_, 201), -EEXIST);
    sim_task_desc d;
    d.mnt_ns = ns_;
    struct task_struct *t = sim_task_create(d);
    sim_set_current(t);
    u32 cur = 0;
    ASSERT_EQ(S(uda_get_cur_ns_id)(&cur), 0);
    EXPECT_EQ(cur, 200u);
    ASSERT_EQ(S(yorbane_ns_add_dev)(200, 2), 0);
    ASSERT_EQ(S(yorbane_ns_add_dev)(200, 130), 0);
    EXPECT_EQ(g_ns, (Calls{{2, UDA_ADD}, {130, UDA_ADD}}));
    EXPECT_EQ(g_ns_seen, ns_);
    EXPECT_EQ(S(yorbane_ns_add_dev)(200, 2), 0);
    EXPECT_EQ(g_ns.size(), 2u) << "adding what is there raises nothing";

    // The container numbers its devices from 0, virtual ones included.
    EXPECT_EQ(S(uda_get_cur_ns_dev_num)(), 2u);
    u32 ids[2] = {};
    ASSERT_EQ(S(uda_get_cur_ns_udevids)(ids, 2), 0);
    EXPECT_EQ(ids[0], 2u);
    EXPECT_EQ(ids[1], 130u);
    u32 u = 0, phy = 0, vfid = 9;
    ASSERT_EQ(S(uda_devid_to_udevid)(1, &u), 0);
    EXPECT_EQ(u, 130u);
    ASSERT_EQ(S(uda_devid_to_phy_devid)(0, &phy, &vfid), 0);
    EXPECT_EQ(phy, 2u);
    EXPECT_EQ(vfid, 0u);
    EXPECT_EQ(S(uda_devid_to_udevid)(2, &u), -ENODEV);
    // The task is passed in and judged by its group leader's namespace; device 1 is not in it.
    EXPECT_TRUE(S(uda_task_can_access_udevid_inherit)(t, 130));
    EXPECT_FALSE(S(uda_task_can_access_udevid_inherit)(t, 1));

    // A refused removal keeps the device in the namespace.
    g_ns_result = -EPERM;
    // The device is taken out first, the notifier refuses, and the old state is put back, so the
    // count below is still 2.
    EXPECT_EQ(S(yorbane_ns_remove_dev)(200, 130), -EPERM);
    EXPECT_EQ(S(uda_get_cur_ns_dev_num)(), 2u);
    g_ns_result = 0;
    EXPECT_EQ(S(yorbane_ns_remove_dev)(200, 130), 0);
    EXPECT_EQ(g_ns.back(), (std::pair<u32, int>{130, UDA_REMOVE}));
    EXPECT_EQ(S(uda_get_cur_ns_dev_num)(), 1u);
    EXPECT_EQ(S(yorbane_ns_add_dev)(77, 2), -ENOENT);
    // The task must stop being current before it is destroyed, or later calls would read a dead
    // task.
    sim_set_current(nullptr);
    sim_task_destroy(t);
    // Device 2 is still a member at this point; destroying a namespace does not require it to be
    // empty.
    EXPECT_EQ(S(yorbane_ns_destroy)(200), 0);
    EXPECT_EQ(S(yorbane_ns_destroy)(200), -ENOENT);
}

TEST_F(YorbaneActions, DeviceAttributes)
{
    ASSERT_EQ(S(yorbane_dev_add)(5), 0);
    EXPECT_EQ(S(uda_set_dev_share)(5, 1), 0);
    EXPECT_EQ(S(yorbane_dev_share)(5), 1);
    EXPECT_EQ(S(uda_set_dev_share)(5, 2), -EINVAL);
    // Until a remote id is set, a device is its own remote, as filled in when the module loads.
    EXPECT_EQ(S(uda_dev_get_remote_udevid)(5), 5);
    S(yorbane_set_remote_udevid)(5, 40);
    EXPECT_EQ(S(uda_dev_get_remote_udevid)(5), 40);
    S(yorbane_set_chip_type)(5, 3);
    EXPECT_EQ(S(uda_get_chip_type)(5), 3);
    // The chip type needs a present device, and 6 was never added.
    EXPECT_EQ(S(uda_get_chip_type)(6), -ENODEV);
}

// The PCIe host link's probe and removal feed the host's devices, joined
// when the link loads after this module.
TEST_F(YorbaneActions, LinkFeed)
{
    EXPECT_FALSE(S(yorbane_link_fed)());
    // Loading the link after yorbane exercises the module event path, as the join attempted at
    // yorbane's own load found no link.
    ASSERT_EQ(sim_module_load("lindrove", "msg_timeout_ms=200 dma_timeout_ms=200"), 0);
    EXPECT_TRUE(S(yorbane_link_fed)());
    hw_accel_config c = lindrove_test::accel_config("accel0");
    hw_accel *acc = hw_accel_create(&c);
    ASSERT_NE(acc, nullptr);
    pci_dev *p = sim_pci_add(hw_accel_pci(acc));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(g_host.size(), 1u);
    // The link picks the id, so the test takes it from the first notification and holds the later
    // ones against it.
    u32 id = g_host[0].first;
    EXPECT_EQ(g_host[0].second, UDA_INIT);
    EXPECT_TRUE(S(uda_is_udevid_exist)(id));
    sim_pci_remove(p);
    EXPECT_EQ(g_host, (Calls{{id, UDA_INIT}, {id, UDA_UNINIT}}));
    EXPECT_FALSE(S(uda_is_udevid_exist)(id));
    hw_accel_destroy(acc);
    EXPECT_EQ(sim_module_unload("lindrove"), 0);
    EXPECT_FALSE(S(yorbane_link_fed)());
}

}  // namespace
