// Hot reset from the host: the guard between a reset and device
// operations, the announcements to all devices, the PCIe pre-reset, the
// reset of one or all devices with their rollbacks, devices sharing one
// PCIe function, and a real reset that ends with the device ready again.
#include "devmng_device_fixture.h"

#include <grottel.h>

#include "dms_power.h"

using namespace devmng_test;

namespace {

constexpr u32 kPreHotReset = 8;
constexpr u32 kPciePreReset = 9;
constexpr u32 kHotReset = 0xA;

class HotReset : public DeviceFixture {
protected:
    // A feature command 0x45/sub with a 4-byte device id as its input.
    int request(u32 sub, u32 id)
    {
        return GSYM(dms_feature_request)(0x45, sub, nullptr, &id, sizeof(id), nullptr, 0);
    }
    bool pending(u32 id) { return GSYM(dms_hotreset_pending)(id); }
    int enter(u32 id) { return GSYM(dms_hotreset_task_cnt_increase)(id); }
    void leave(u32 id) { GSYM(dms_hotreset_task_cnt_decrease)(id); }
    // Controls sent to the unified-device module since `from`, as
    // (device, code, result).
    std::vector<std::tuple<u32, u32, int>> ctrls(u32 from = 0)
    {
        std::vector<std::tuple<u32, u32, int>> out;
        for (u32 i = from; i < GSYM(yorbane_ctrl_count)(); i++) {
            yorbane_ctrl_rec r{};
            EXPECT_EQ(0, GSYM(yorbane_ctrl_get)(i, &r));
            out.emplace_back(r.udevid, r.code, r.result);
        }
        return out;
    }
    // The device came back after its reset: ready, registered again.
    bool back_up(u32 id)
    {
        for (int i = 0; i < 200; i++) {
            settle();
            gdev_snap s = snap(id);
            if (s.registered && s.dev_ready == 2 && s.removed == 0)
                return true;
            sim_time_advance_ms(10);
        }
        return false;
    }
};

using Ctrl = std::tuple<u32, u32, int>;

TEST_F(HotReset, GuardRefusesOperationsWhileAnnouncedUntilTheCancel)
{
    EXPECT_EQ(-ENODEV, enter(64));
    EXPECT_TRUE(gornesh_test::ring_contains("Wrong device id. (dev_id=64)"));
    EXPECT_EQ(-ENODEV, enter(5)) << "no record before the device is ready";
    EXPECT_TRUE(gornesh_test::ring_contains("Device not exist. (dev_id=5)"));
    ASSERT_EQ(0, enter(0));
    leave(0);

    // The pre hot reset takes any 4-byte value and announces every device.
    EXPECT_EQ(0, request(kPreHotReset, 0xdeadbeef));
    EXPECT_EQ((std::vector<Ctrl>{{0, 9, 0}, {1, 9, 0}}), ctrls());
    EXPECT_TRUE(pending(0) && pending(1));
    EXPECT_EQ(-EBUSY, enter(0));
    EXPECT_TRUE(gornesh_test::ring_contains("Hotreset is running. (dev_id=0; flag=1)"));
    // A second announcement of a flagged device succeeds at once.
    EXPECT_EQ(0, GSYM(uda_dev_ctrl)(0, DMS_UDA_CTRL_PRE_HOTRESET));
    EXPECT_TRUE(gornesh_test::ring_contains("Pre-hotreset has been triggered. (dev_id=0)"));

    EXPECT_EQ(0, GSYM(uda_dev_ctrl)(0, DMS_UDA_CTRL_PRE_HOTRESET_CANCEL));
    EXPECT_FALSE(pending(0));
    EXPECT_TRUE(pending(1));
    EXPECT_EQ(0, enter(0));
    leave(0);
    EXPECT_EQ(0u, GSYM(dms_hotreset_task_count)(0));
}

TEST_F(HotReset, AnOperationInFlightFailsTheAnnouncementAndCancelsTheOthers)
{
    ASSERT_EQ(0, enter(1));
    EXPECT_EQ(-EINVAL, request(kPreHotReset, 0));
    EXPECT_EQ((std::vector<Ctrl>{{0, 9, 0}, {1, 9, -EINVAL}, {0, 10, 0}}), ctrls());
    EXPECT_TRUE(gornesh_test::ring_contains("Dms task_cnt not zero. (task_cnt=1; dev_id=1)"));
    EXPECT_TRUE(gornesh_test::ring_contains("Quesmir set all device hotreset flag failed. (ret=-22)"));
    EXPECT_FALSE(pending(0));
    EXPECT_FALSE(pending(1));
    // A reset of the busy device is refused the same way and leaves it.
    EXPECT_EQ(-EINVAL, request(kHotReset, 1));
    EXPECT_TRUE(gornesh_test::ring_contains("Notify single device hotreset failed. (dev_id=1; ret=-22)"));
    EXPECT_FALSE(pending(1));
    EXPECT_EQ(0u, hw_accel_reset_count(acc[1]));
    leave(1);
    EXPECT_EQ(0u, GSYM(dms_hotreset_task_count)(1));
}

TEST_F(HotReset, InputsOtherThanFourBytesAreRefused)
{
    u8 buf[8] = {};
    struct Case {
        u32 sub;
        bool null_in;
        u32 len;
    } cases[] = {
        {kPreHotReset, false, 3}, {kPreHotReset, false, 5}, {kPreHotReset, true, 4},
        {kPciePreReset, false, 3}, {kPciePreReset, false, 5}, {kPciePreReset, true, 4},
        {kHotReset, false, 0}, {kHotReset, false, 8}, {kHotReset, true, 4},
    };
    for (const auto &c : cases)
        EXPECT_EQ(-EINVAL, GSYM(dms_feature_request)(0x45, c.sub, nullptr, c.null_in ? nullptr : buf, c.len,
                                                      nullptr, 0))
            << c.sub << " " << c.len;
    EXPECT_TRUE(ctrls().empty());
    EXPECT_TRUE(gornesh_test::ring_contains("Input arg is NULL or in_len is wrong. (in_len=5)"));
}

TEST_F(HotReset, ControlOfADeviceWithoutARecordIsRefused)
{
    // The host has device 5, but it never became ready.
    GSYM(yorbane_dev_add)(5);
    EXPECT_EQ(-ENODEV, GSYM(devdrv_uda_one_dev_ctrl_hotreset)(5));
    EXPECT_TRUE(gornesh_test::ring_contains("Device not exist. (dev_id=5)"));
    EXPECT_EQ(-EINVAL, GSYM(uda_dev_ctrl)(5, DMS_UDA_CTRL_PRE_HOTRESET)) << "its announcement fails";
    EXPECT_EQ(0, GSYM(uda_dev_ctrl)(5, DMS_UDA_CTRL_HOTRESET_CANCEL)) << "the cancel notice has no result";
    GSYM(yorbane_dev_remove)(5);
}

TEST_F(HotReset, SingleResetEndsReadyWithAClearGuard)
{
    const void *record = snap(0).record;
    size_t ids_before = requests(0, 0).size();
    GSYM(grottel_event_clear)();
    ASSERT_EQ(0, request(kHotReset, 0));
    EXPECT_TRUE(gornesh_test::ring_contains("Pre-hotreset set device flag success. (dev_id=0)"));
    // The notice flagged the device, so no control was needed.
    EXPECT_TRUE(ctrls().empty());
    EXPECT_EQ(1u, hw_accel_reset_count(acc[0]));
    EXPECT_EQ(0u, hw_accel_reset_count(acc[1]));
    ASSERT_TRUE(back_up(0));
    EXPECT_EQ(record, snap(0).record) << "re-initialisation reuses the record";
    EXPECT_EQ(ids_before + 1, requests(0, 0).size()) << "the device learnt its id again";
    EXPECT_FALSE(pending(0));
    EXPECT_EQ(0u, GSYM(dms_hotreset_task_count)(0));
    EXPECT_EQ(0, enter(0));
    leave(0);
    EXPECT_EQ(2u, counts().num_dev);
    // Down and up again in the framework's journal.
    std::vector<u64> events;
    for (u32 i = 0; i < GSYM(grottel_event_count)(); i++) {
        grottel_event_rec r{};
        ASSERT_EQ(0, GSYM(grottel_event_get)(i, &r));
        events.push_back(r.event);
    }
    EXPECT_EQ((std::vector<u64>{35, 34, 33, 32, 16, 17, 18, 19}), events);
}

TEST_F(HotReset, ResetOfAllDevicesControlsAndResetsEach)
{
    ASSERT_EQ(0, request(kHotReset, DMS_POWER_ALL_DEVICES));
    EXPECT_EQ((std::vector<Ctrl>{{0, 6, 0}, {1, 6, 0}}), ctrls());
    for (u32 i = 0; i < kDevs; i++) {
        EXPECT_EQ(1u, hw_accel_reset_count(acc[i])) << i;
        ASSERT_TRUE(back_up(i)) << i;
        EXPECT_FALSE(pending(i)) << i;
    }
}

TEST_F(HotReset, LinkFailureReleasesTheDevices)
{
    struct Case {
        u32 id;
        std::vector<Ctrl> want;
    } cases[] = {
        {0, {{0, 7, 0}}},
        {DMS_POWER_ALL_DEVICES, {{0, 6, 0}, {1, 6, 0}, {0, 7, 0}, {1, 7, 0}}},
    };
    for (const auto &c : cases) {
        u32 from = GSYM(yorbane_ctrl_count)();
        GSYM(lindrove_fail_hot_reset)(-EIO, 1);
        EXPECT_EQ(-EIO, request(kHotReset, c.id)) << c.id;
        EXPECT_EQ(c.want, ctrls(from)) << c.id;
        for (u32 i = 0; i < kDevs; i++) {
            EXPECT_FALSE(pending(i)) << c.id << " " << i;
            EXPECT_EQ(0u, hw_accel_reset_count(acc[i]));
        }
    }
    EXPECT_TRUE(gornesh_test::ring_contains("Hotreset single device failed. (dev_id=0; ret=-5)"));
    EXPECT_TRUE(gornesh_test::ring_contains("Hotreset all devices failed. (ret=-5)"));
}

TEST_F(HotReset, AControlFailureOfTheResetOfAllCancelsTheDevicesBefore)
{
    // Device 1 is busy: its control notice refuses the reset.
    ASSERT_EQ(0, enter(1));
    EXPECT_EQ(-EINVAL, request(kHotReset, DMS_POWER_ALL_DEVICES));
    EXPECT_EQ((std::vector<Ctrl>{{0, 6, 0}, {1, 6, -EINVAL}, {0, 7, 0}}), ctrls());
    EXPECT_TRUE(gornesh_test::ring_contains("Notify all uda device hotreset failed. (ret=-22)"));
    EXPECT_FALSE(pending(0));
    EXPECT_EQ(0u, hw_accel_reset_count(acc[0]));
    leave(1);
}

TEST_F(HotReset, ResetOfAllNeedsEveryDeviceInTheCallersView)
{
    struct mnt_namespace *ns = sim_mnt_ns_create();
    u32 ns_id = 0;
    ASSERT_EQ(0, GSYM(yorbane_ns_create)(ns, &ns_id));
    ASSERT_EQ(0, GSYM(yorbane_ns_add_dev)(ns_id, 1));
    sim_task_desc d;
    d.mnt_ns = ns;
    struct task_struct *t = sim_task_create(d);
    GSYM(grottel_set_vm_caller)(t->tgid, true);  // admitted by the row's caller mask
    sim_set_current(t);
    EXPECT_EQ(-EPERM, request(kHotReset, DMS_POWER_ALL_DEVICES));
    sim_set_current(nullptr);
    sim_task_destroy(t);
    EXPECT_TRUE(ctrls().empty());
    EXPECT_EQ(0u, hw_accel_reset_count(acc[0]));
    EXPECT_EQ(0u, hw_accel_reset_count(acc[1]));
    GSYM(yorbane_ns_destroy)(ns_id);
    sim_mnt_ns_destroy(ns);
}

TEST_F(HotReset, PciePreResetTakesTheDeviceDownUntilTheRescan)
{
    ASSERT_EQ(0, request(kPciePreReset, 0));
    EXPECT_EQ((std::vector<Ctrl>{{0, 6, 0}}), ctrls());
    EXPECT_TRUE(pending(0));
    EXPECT_EQ(1u, snap(0).removed);
    EXPECT_FALSE(snap(0).registered);
    ASSERT_EQ(0, GSYM(devdrv_pcie_reinit)(0));
    ASSERT_TRUE(back_up(0));
    EXPECT_FALSE(pending(0));
}

// Device 1 is a virtual function and device 0's host is a virtual machine.
class HotResetVfAndVm : public HotReset {
protected:
    void configure(int i, hw_accel_config &c) override
    {
        if (i == 0)
            c.host_phy_flag = 0;
        else
            c.pfvf_type = 1;
    }
};

TEST_F(HotResetVfAndVm, RefusedForAVirtualFunctionAndOnAVirtualMachine)
{
    struct Case {
        u32 sub, id;
        int rc;
    } cases[] = {
        {kPciePreReset, 1, -EOPNOTSUPP},
        {kHotReset, 1, -EOPNOTSUPP},
        {kPciePreReset, 0, -EINVAL},
        {kHotReset, DMS_POWER_ALL_DEVICES, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.rc, request(c.sub, c.id)) << c.sub << " " << c.id;
    EXPECT_TRUE(gornesh_test::ring_contains("Device not phy mach. (devid=0; host_flag=0x0)"));
    EXPECT_TRUE(ctrls().empty());
    EXPECT_EQ(0u, hw_accel_reset_count(acc[0]));
    EXPECT_EQ(0u, hw_accel_reset_count(acc[1]));
}

// Device ids 0 and 1 share the first function; the second function has 2.
class PairedHotReset : public HotReset {
protected:
    void configure(int i, hw_accel_config &c) override
    {
        if (i == 0)
            c.num_devs = 2;
    }
    // The function's firmware speaks for its first id; the ready of the
    // second id is handed to the manager as its channel would.
    bool second_up()
    {
        std::vector<uint8_t> m = dev_msg(1, 1);
        hw_accel_ready_get(acc[0], m.data() + 20, ACCEL_READY_INFO_BYTES);
        u32 ack = 0;
        (void)GSYM(gdev_ready_msg)(1, m.data(), &ack);
        return back_up(1);
    }
};

TEST_F(PairedHotReset, TheDeviceSharingTheFunctionIsResetAndReleasedWithIt)
{
    u32 bro = 99;
    ASSERT_EQ(0, GSYM(devdrv_get_brother_udevid)(0, &bro));
    EXPECT_EQ(1u, bro);
    ASSERT_EQ(0, GSYM(devdrv_get_brother_udevid)(1, &bro));
    EXPECT_EQ(0u, bro);
    EXPECT_EQ(-ESRCH, GSYM(devdrv_get_brother_udevid)(2, &bro));
    ASSERT_TRUE(back_up(0) && second_up() && back_up(2));

    // A failed link reset releases both.
    GSYM(lindrove_fail_hot_reset)(-EIO, 1);
    EXPECT_EQ(-EIO, request(kHotReset, 0));
    EXPECT_EQ((std::vector<Ctrl>{{1, 6, 0}, {0, 7, 0}, {1, 7, 0}}), ctrls());
    EXPECT_FALSE(pending(0) || pending(1));

    // A real reset takes both ids down and brings both back.
    u32 from = GSYM(yorbane_ctrl_count)();
    ASSERT_EQ(0, request(kHotReset, 0));
    EXPECT_EQ((std::vector<Ctrl>{{1, 6, 0}}), ctrls(from));
    EXPECT_EQ(1u, hw_accel_reset_count(acc[0]));
    EXPECT_EQ(0u, hw_accel_reset_count(acc[1]));
    ASSERT_TRUE(back_up(0) && second_up());
    EXPECT_FALSE(pending(0) || pending(1));
}

}  // namespace
