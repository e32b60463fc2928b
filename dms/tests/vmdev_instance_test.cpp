// The virtual-machine instances of the sub-device agent notifier: the two
// message clients they register, their slots in the virtual-device table,
// the undoing of a failed set-up and the tear-down at unload.
#include "vmdev_fixture.h"

namespace vmdev_test {
namespace {

// The manager's build that binds the stand-in of the message module's
// client calls, loaded before it. A program of its own: a process that has
// loaded the message module once keeps its names bound.
class VmInstanceTest : public VmFixture {
protected:
    const char *module_name() override { return "gornesh_vmclients"; }
    std::vector<std::string> message_modules() override { return {"vmdev_clients"}; }
    void TearDown() override
    {
        if (loaded) {
            EXPECT_EQ(0, sim_module_unload(module_name()));
        }
        loaded = false;
        // Nothing holds the stand-in once the manager is gone.
        EXPECT_EQ(0, sim_module_unload("vmdev_clients"));
        VmFixture::TearDown();
    }
    vmdev_client_state state(u32 dev, u32 fid)
    {
        vmdev_client_state s{};
        EXPECT_EQ(0, GSYM(vmdev_clients_get)(dev, fid, &s));
        return s;
    }
    bool slot_held(u32 id, u32 *phy = nullptr, u32 *vfid = nullptr)
    {
        u32 p = 0, f = 0;
        int ret = GSYM(devmng_get_vpellary_info)(id, &p, &f);
        if (phy)
            *phy = p;
        if (vfid)
            *vfid = f;
        return ret == 0;
    }
};

TEST_F(VmInstanceTest, InstanceRegistersClientsAndTakesItsSlot)
{
    // Sub-device 1 of device 0 is function 2: slot 1, virtual-device id 101.
    ASSERT_EQ(0, GSYM(yorbane_mia_create)(101, 0, 1, true));
    vmdev_client_state s = state(0, 2);
    EXPECT_NE(nullptr, (void *)s.common[5]);
    EXPECT_NE(nullptr, (void *)s.vpc[5]);
    u32 phy = 9, vfid = 0;
    ASSERT_TRUE(slot_held(101, &phy, &vfid));
    EXPECT_EQ(0u, phy);
    EXPECT_EQ(2u, vfid);
    EXPECT_TRUE(ring_contains("hvdevmng dev-0 fid-2 aicorenum-"));
    // A second announcement of the same function is refused, nothing changes.
    EXPECT_NE(0, GSYM(yorbane_notify)(101, &kMiaAgent, UDA_INIT));
    EXPECT_TRUE(slot_held(101));

    ASSERT_EQ(0, GSYM(yorbane_mia_remove)(101));
    s = state(0, 2);
    EXPECT_EQ(nullptr, (void *)s.common[5]);
    EXPECT_EQ(nullptr, (void *)s.vpc[5]);
    EXPECT_FALSE(slot_held(101));
    EXPECT_TRUE(ring_contains("hvdevmng dev-0 fid-2 uninit success."));
}

TEST_F(VmInstanceTest, FailedSetUpUndoesItsSteps)
{
    // The VPC client is refused: the common one goes again.
    GSYM(vmdev_clients_fail)(1, -EIO);
    EXPECT_EQ(-EIO, GSYM(yorbane_mia_create)(103, 0, 3, true));
    EXPECT_TRUE(ring_contains("hvdevmng dev-0 fid-4 vpc client register failed, ret -5."));
    vmdev_client_state s = state(0, 4);
    EXPECT_EQ(nullptr, (void *)s.common[5]);
    EXPECT_EQ(nullptr, (void *)s.vpc[5]);
    EXPECT_FALSE(slot_held(103));

    // The common client is refused.
    GSYM(vmdev_clients_fail)(0, -EIO);
    EXPECT_EQ(-EIO, GSYM(yorbane_mia_create)(103, 0, 3, true));
    EXPECT_TRUE(ring_contains("hvdevmng dev-0 fid-4 common msg client register failed, ret -5."));

    // The slot is held by a created virtual device: both clients go again.
    ASSERT_EQ(0, GSYM(vmdev_create_one_vm_vdevice)(0, 4));
    EXPECT_EQ(-EBUSY, GSYM(yorbane_mia_create)(103, 0, 3, true));
    EXPECT_TRUE(ring_contains("hvdevmng dev-0 fid-4 create vpellary failed, ret -16."));
    s = state(0, 4);
    EXPECT_EQ(nullptr, (void *)s.common[5]);
    EXPECT_EQ(nullptr, (void *)s.vpc[5]);

    // Physical devices past the table's 16 have no slot.
    EXPECT_EQ(-EINVAL, GSYM(yorbane_mia_create)(104, 16, 0, true));
}

TEST_F(VmInstanceTest, UnloadTearsDownInstancesStillUp)
{
    ASSERT_EQ(0, GSYM(yorbane_mia_create)(101, 0, 1, true));
    ASSERT_EQ(0, GSYM(yorbane_mia_create)(117, 1, 1, true));
    // The message module is held while our clients are registered there.
    EXPECT_NE(0, sim_module_unload("vmdev_clients"));
    ASSERT_EQ(0, sim_module_unload(module_name()));
    loaded = false;
    for (auto [dev, fid] : {std::pair<u32, u32>{0, 2}, {1, 2}}) {
        vmdev_client_state s = state(dev, fid);
        EXPECT_EQ(nullptr, (void *)s.common[5]) << dev;
        EXPECT_EQ(nullptr, (void *)s.vpc[5]) << dev;
    }
}

}  // namespace
}  // namespace vmdev_test
