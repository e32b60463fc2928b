// Message devices and their channel groups: the two resource tables, the
// vectors, the announcement, set-up and release, function ids, the
// channel-id stack and the device list.
#include <thread>

#include "sim_wait.h"

#include "delmire_fixture.h"

using namespace delmire_test;

namespace {

// VPC clients answering a 4-byte marker: their own type.
template <u32 T>
int marker_client(u32, u32, struct vmng_msg_rx_info *info)
{
    u32 v = T;
    if (info->out_data_len < 4)
        return -EINVAL;
    memcpy(info->data, &v, 4);
    *info->real_out_len = 4;
    return 0;
}

class DelmireModeTest : public DelmireTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        DelmireTest::SetUp();
        sriov_mode = GetParam();
    }
};

int vpc_send(u32 fid, u32 vpc, int timeout, u32 len = 8)
{
    std::vector<u8> buf(len < 8 ? 8 : len, 7);
    vmng_msg_tx_info tx{buf.data(), len, len, 0};
    return DM(vmngh_vpc_msg_send)(kDevId, fid, vpc, &tx, timeout);
}

}  // namespace

TEST_P(DelmireModeTest, GroupsFollowTheTableChosenAtTheFirstLookup)
{
    ASSERT_EQ(0, create(0));
    // Channel types 1..13: set up and announced, or left free.
    const u32 def[14] = {0, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0, 0, 2};
    const u32 sriov[14] = {0, 2, 2, 0, 0, 0, 2, 2, 2, 0, 0, 0, 0, 0};
    const u32 *want = sriov_mode ? sriov : def;
    u32 announced = 0;
    for (u32 t = 1; t < 14; t++) {
        EXPECT_EQ(want[t], dev(0)->clusters[t].status) << "type " << t;
        announced += want[t] == 2;
    }
    EXPECT_EQ(announced, hw_accel_vf_injected(owner[0].guest, 1));
    EXPECT_EQ(sriov_mode ? VMNG_RES_MODE_SRIOV : VMNG_RES_MODE_DEFAULT, atomic_read(&dev(0)->res_mode));
    // The mode stays once chosen, whatever the PCI device reports later.
    owner[0].unit.pdev = sriov_mode ? owner[0].vf : pf;
    EXPECT_EQ(sriov_mode ? 0u : 4u, DM(vmngh_get_msg_cluster_res)(dev(0), 3)->tx_num);
    EXPECT_EQ(nullptr, DM(vmngh_get_msg_cluster_res_default)(14));
    EXPECT_EQ(nullptr, DM(vmngh_get_msg_cluster_res_sriov)(14));
}

TEST_P(DelmireModeTest, Doorbell63ReachesChannel62)
{
    ASSERT_EQ(0, create(0));
    vmngh_vpc_client c1{1, 0, marker_client<1>}, c5{5, 0, marker_client<5>};
    ASSERT_EQ(0, DM(vmngh_vpc_register_client)(kDevId, 1, &c1));
    ASSERT_EQ(0, DM(vmngh_vpc_register_client)(kDevId, 1, &c5));
    u8 req[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(0, hw_accel_vf_post(owner[0].guest, 62, 13, 0, req, sizeof(req), sizeof(req)));
    std::vector<u8> ans;
    ASSERT_EQ(ACCEL_VF_ST_DONE, guest_wait(0, 62, ans, 8));
    ASSERT_EQ(4u, ans.size());
    u32 marker;
    memcpy(&marker, ans.data(), 4);
    if (!sriov_mode) {
        // The block group: delivered to VPC type 1, answered by response
        // vector 96 (which this guest does not take).
        EXPECT_EQ(1u, marker);
        EXPECT_EQ(96u + kVectorOffset, last_vector());
        EXPECT_EQ(1u, ring_count("Call hw_dvt_hypervisor_inject_msix error. (dev_id=2; fid=1; vector=96; ret=-22)"));
    } else {
        // No block group: receive channel 62 belongs to VPC type 5.
        EXPECT_EQ(5u, marker);
        EXPECT_EQ(0u, ring_count("vector=96"));
    }
}

TEST_P(DelmireModeTest, GroupsWithoutTransmitChannelsRefuseSends)
{
    ASSERT_EQ(0, create(0));
    struct {
        bool sriov;
        u32 vpc;
        int timeout;
        const char *line;
    } cases[] = {
        {false, 9, 1000, "Cluster status is error. (dev_id=2; fid=1; status=0)"},
        {false, 1, -1, "chan_type no tx abitily. (dev_id=2; fid=1; chan_type=13) "},
        {true, 4, 1000, "chan_type no tx abitily. (dev_id=2; fid=1; chan_type=6) "},
        {true, 1, 1000, "Cluster status is error. (dev_id=2; fid=1; status=0)"},
        {true, 1, -1, "Cluster status is error. (dev_id=2; fid=1; status=0)"},
    };
    for (auto &c : cases) {
        if (c.sriov != sriov_mode)
            continue;
        u32 before = ring_count(c.line);
        EXPECT_EQ(-EINVAL, vpc_send(1, c.vpc, c.timeout)) << c.vpc;
        EXPECT_EQ(before + 1, ring_count(c.line)) << c.line;
    }
    // -1 on any VPC type but 1 names no group.
    EXPECT_EQ(-EINVAL, vpc_send(1, 2, -1));
    EXPECT_EQ(1u, ring_count("Call vmng_is_vpc_chan fail. (dev_id=2; fid=1; vpc=2; chan_type=14; timeout=4294967295)"));
}

INSTANTIATE_TEST_SUITE_P(BothTables, DelmireModeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "sriov" : "default_table"; });

TEST_F(DelmireTest, PreparingTwiceKeepsTheGroupsOfTheFirstCall)
{
    ASSERT_EQ(0, create(0));
    EXPECT_EQ(-EINVAL, DM(vmngh_prepare_msg_chan)(dev(0)));
    EXPECT_EQ(1u, ring_count("Message cluster already register. (dev_id=2; fid=1; chan_type=1)"));
    for (u32 t = 1; t <= 10; t++)
        EXPECT_EQ(2u, dev(0)->clusters[t].status) << t;
    u8 buf[16] = {9};
    vmng_msg_tx_info tx{buf, 16, 16, 0};
    EXPECT_EQ(0, DM(vmngh_common_msg_send)(kDevId, 1, 3, &tx));
    EXPECT_EQ(16u, tx.real_out_len);
    EXPECT_EQ(10, buf[0]);
}

TEST_F(DelmireTest, AnotherAnnouncementWordReleasesTheGroup)
{
    hw_accel_vf_set_announce_word(owner[0].guest, 0x1234);
    ASSERT_EQ(-EINVAL, create(0));
    EXPECT_EQ(1u, ring_count("Finish status is error. (dev_id=2; fid=1; status=0x1234)"));
    for (u32 t = 1; t < 14; t++)
        EXPECT_EQ(0u, dev(0)->clusters[t].status) << t;
    // Released for real: a later preparation sets the group up again.
    hw_accel_vf_set_announce_word(owner[0].guest, ACCEL_VF_ANNOUNCE_OK);
    EXPECT_EQ(0, DM(vmngh_prepare_msg_chan)(dev(0)));
    EXPECT_EQ(2u, dev(0)->clusters[1].status);
}

TEST_F(DelmireTest, FunctionIds16And17)
{
    u8 buf[16] = {};
    vmng_msg_tx_info tx{buf, 16, 16, 0};
    owner[0].unit.fid = 16;
    ASSERT_EQ(0, create(0));
    EXPECT_EQ(0, DM(vmngh_common_msg_send)(kDevId, 16, 1, &tx));

    owner[1].unit.fid = 17;
    EXPECT_EQ(-EINVAL, create(1));
    EXPECT_GE(ring_count("Input parameter is error. (dev_id=2; fid=17)"), 1u);
    // The device exists and takes registrations; sends refuse the id.
    vmngh_common_msg_client cc{2, 0, marker_client<2>};
    EXPECT_EQ(0, DM(vmngh_register_common_msg_client)(kDevId, 17, &cc));
    EXPECT_EQ(-EINVAL, DM(vmngh_common_msg_send)(kDevId, 17, 1, &tx));
    EXPECT_EQ(2u, ring_count("Parameter check failed. (dev_id=2; fid=17; cmn_type=1)"));
    EXPECT_EQ(-EINVAL, vpc_send(17, 0, 1000));
    // Device ids are not range-checked.
    EXPECT_EQ(0, DM(vmngh_dev_id_check)(1000, 16));
}

TEST_F(DelmireTest, TheFirstSenderGetsTheLastOffsetAndAReleasedChannelComesBackFirst)
{
    ASSERT_EQ(0, create(0));
    // VPC type 1: transmit channels 10..13; offset 3 is channel 13, vector 14.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(0, vpc_send(1, 1, 100000));
        EXPECT_EQ(14u + kVectorOffset, last_vector());
    }
    // The common group (channels 1..8): channel 8.
    u8 buf[4] = {};
    vmng_msg_tx_info tx{buf, 4, 4, 0};
    EXPECT_EQ(0, DM(vmngh_common_msg_send)(kDevId, 1, 1, &tx));
    EXPECT_EQ(9u + kVectorOffset, last_vector());
}

TEST_F(DelmireTest, StackEdges)
{
    u32 *s = DM(vmng_stack_init)(2);
    ASSERT_NE(nullptr, s);
    u32 v = 99;
    EXPECT_EQ(-EINVAL, DM(vmng_stack_push)(s, 2, 5));
    EXPECT_EQ(1u, ring_count("Call vmng_stack_full error."));
    EXPECT_EQ(0, DM(vmng_stack_pop)(s, 2, &v));
    EXPECT_EQ(1u, v);
    EXPECT_EQ(0, DM(vmng_stack_pop)(s, 2, &v));
    EXPECT_EQ(0u, v);
    EXPECT_EQ(-EINVAL, DM(vmng_stack_pop)(s, 2, &v));
    EXPECT_EQ(1u, ring_count("Call vmng_stack_empty error."));
    EXPECT_EQ(-EINVAL, DM(vmng_stack_push)(nullptr, 2, 0));
    DM(ka_kfree)(s, VMNG_MEM_TAG);
}

TEST_F(DelmireTest, RemovalWaitsForAnOperationHoldingTheDevice)
{
    ASSERT_EQ(0, create(0));
    struct vmng_msg_dev *held = DM(vmngh_get_msg_dev_by_id)(kDevId, 1);
    ASSERT_EQ(dev(0), held);
    EXPECT_EQ(nullptr, DM(vmngh_get_msg_dev_by_id)(kDevId, 2));
    std::atomic<bool> done{false};
    disable_irq((unsigned)owner[0].irq);
    owner[0].dev.store(nullptr);
    // The remover holds the clock as a kernel thread would: the test's
    // sleep below ends only once the remover is blocked.
    std::thread t([&] {
        sim_time_hold(true);
        DM(vmngh_unprepare_msg_chan)(held);
        DM(vmngh_uninit_vpc_msg)(&owner[0].unit);
        done = true;
        sim_time_hold(false);
    });
    // Drops the test's reference (once) and joins the remover, also when an
    // assertion ends the test early.
    struct guard {
        struct vmng_msg_dev *&held;
        std::thread &t;
        ~guard()
        {
            if (held)
                DM(vmngh_put_msg_dev)(held);
            held = nullptr;
            if (!t.joinable())
                return;
            sim_time_hold(false);
            t.join();
            sim_time_hold(true);
        }
    } g{held, t};
    auto listed = [] {
        struct vmng_msg_dev *d = DM(vmngh_get_msg_dev_by_id)(kDevId, 1);
        DM(vmngh_put_msg_dev)(d);
        return d != nullptr;
    };
    // The removal unlists the device first, then drops the list's
    // reference: only the test's is left.
    ASSERT_TRUE(simtest::wait_until([&] { return !listed() && vmng_msg_dev_refs(held) == 1; },
                                    "the device unlisted with only the test holding it"));
    // Every thread the layer counts is blocked before the clock moves: the
    // remover is waiting for the reference, not finished.
    msleep(100);
    EXPECT_FALSE(done.load());
    DM(vmngh_put_msg_dev)(held);
    held = nullptr;
    sim_time_hold(false);
    t.join();
    sim_time_hold(true);
    enable_irq((unsigned)owner[0].irq);
    EXPECT_TRUE(done.load());
    EXPECT_EQ(nullptr, owner[0].unit.msg_dev);
}

TEST_F(DelmireTest, UnloadTearsDownListedDevices)
{
    ASSERT_EQ(0, create(0));
    ASSERT_EQ(0, create(1, false));
    for (auto &o : owner) {
        disable_irq((unsigned)o.irq);
        o.dev.store(nullptr);
    }
    EXPECT_EQ(0, sim_module_unload("delmire"));
    EXPECT_EQ(1u, ring_count("Exit vmngh vpc module finish."));
    EXPECT_EQ(2u, ring_count("Admin uninit OK."));
    for (auto &o : owner) {
        o.unit.msg_dev = nullptr;
        enable_irq((unsigned)o.irq);
    }
}
