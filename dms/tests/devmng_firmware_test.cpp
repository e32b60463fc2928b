// The manager against the firmware's device state: cores, processes,
// events, load, forwarded requests and power loss, each set on the device
// side and read back through the host's paths.
#include "devquery_fixture.h"

#include <sim/pci.h>

#include <dms_event_adapt.h>

using namespace devquery_test;

namespace {

class Firmware : public QueryFixture {
protected:
    // Device 0 has 8 AI cores, device 1 has 12; both have 4 AI CPUs.
    void prepare(int i) override
    {
        hw_accel_set_core_count(acc[i], HW_ACCEL_AI_CORE, i == 0 ? 8 : 12);
        hw_accel_set_core_count(acc[i], HW_ACCEL_AI_CPU, 4);
    }
    // One period of the AI-core refresh (message 7).
    void refresh()
    {
        sim_time_advance_ms(6000);
        sim_run_pending();
    }
    // Slot 18 (0x4D12): in-use AI cores, their broken bitmap, in-use AI
    // CPUs, theirs.
    std::vector<uint8_t> inuse(u32 dev)
    {
        std::vector<uint8_t> r(20, 0);
        put32(r, 0, dev);
        EXPECT_EQ(0, slot(18, r)) << dev;
        return r;
    }
    // The host's side of message 31 for device `dev`.
    void host_binds(u32 dev, u32 op, u32 pid, u32 host_pid, u32 vfid, u32 cp_type)
    {
        std::vector<uint8_t> m = devmng_test::dev_msg(31, dev);
        u32 pl[6] = {op, pid, dev, vfid, host_pid, cp_type};
        std::memcpy(m.data() + 20, pl, sizeof(pl));
        u32 len = 0;
        ASSERT_EQ(0, GSYM(devdrv_common_msg_send)(dev, m.data(), 512, 512, &len, 5));
        EXPECT_EQ(44u, len);
    }
    // Slot 182: the device pid of a host process, or the error.
    long devpid(u32 dev, u32 host_pid, u32 vfid, u32 cp_type, s32 *pid)
    {
        std::vector<uint8_t> q(20, 0);
        put32(q, 4, dev);
        put32(q, 8, vfid);
        put32(q, 12, host_pid);
        put32(q, 16, cp_type);
        long rc = slot(182, q);
        *pid = (s32)get32(q, 0);
        return rc;
    }
};

TEST_F(Firmware, HealthyDevicesReportEveryCoreInUse)
{
    refresh();
    refresh();
    for (u32 dev = 0; dev < 2; dev++) {
        SCOPED_TRACE(testing::Message() << "device " << dev);
        EXPECT_GE(requests((int)dev, 7).size(), 2u) << "two refresh periods";
        std::vector<uint8_t> r = inuse(dev);
        EXPECT_EQ(dev == 0 ? 8u : 12u, get32(r, 4));
        EXPECT_EQ(0u, get32(r, 8)) << "no broken AI core";
        EXPECT_EQ(4u, get32(r, 12));
        EXPECT_EQ(0u, get32(r, 16)) << "no broken AI CPU";
        EXPECT_EQ(0u, snap(dev).ai_subsys_broken_map & 0x60) << "no broken task scheduler";
    }
}

TEST_F(Firmware, ABrokenCoreShowsAfterTheNextRefresh)
{
    hw_accel_set_core_broken(acc[0], HW_ACCEL_AI_CORE, 3, true);
    hw_accel_set_core_broken(acc[1], HW_ACCEL_AI_CPU, 2, true);
    EXPECT_EQ(0u, get32(inuse(0), 8)) << "not before the refresh";
    refresh();
    std::vector<uint8_t> r0 = inuse(0), r1 = inuse(1);
    EXPECT_EQ(7u, get32(r0, 4));
    EXPECT_EQ(1u << 3, get32(r0, 8));
    EXPECT_EQ(4u, get32(r0, 12));
    EXPECT_EQ(12u, get32(r1, 4));
    EXPECT_EQ(3u, get32(r1, 12));
    EXPECT_EQ(1u << 2, get32(r1, 16));
    EXPECT_TRUE(gornesh_test::ring_contains("receive message ai core: 3 exception. dev_id(0)"));
}

// A device event reaches the host only while the host subscribed and the
// event's code is not masked.
TEST_F(Firmware, DeviceEventsFollowSubscriptionAndMask)
{
    std::vector<uint8_t> ev(344, 0);
    put32(ev, 8, 0x80CD8008u);  // event id
    ev[22] = 1;
    EXPECT_EQ(0u, hw_accel_raise_event(acc[0], ev.data(), ev.size())) << "nobody subscribed";
    ASSERT_EQ(0, GSYM(dms_event_subscribe_from_device)(0));
    EXPECT_TRUE(hw_accel_subscribed(acc[0]));
    uint32_t seq = hw_accel_raise_event(acc[0], ev.data(), ev.size());
    ASSERT_NE(0u, seq);
    settle();
    hw_accel_d2h_record rec{};
    ASSERT_TRUE(hw_accel_d2h_get(acc[0], seq, &rec));
    EXPECT_TRUE(rec.answered);
    EXPECT_EQ(23u, rec.msg_id);
    ASSERT_EQ(0, GSYM(dms_event_mask_to_device)(0, 0x80CD8008u, 1));
    EXPECT_EQ(1u, hw_accel_event_mask(acc[0], 0x80CD8008u));
    EXPECT_EQ(0u, hw_accel_raise_event(acc[0], ev.data(), ev.size())) << "masked";
    put32(ev, 8, 0x80CD8009u);
    EXPECT_NE(0u, hw_accel_raise_event(acc[0], ev.data(), ev.size())) << "another code";
    settle();
    ASSERT_EQ(0, GSYM(dms_event_clean_to_device)(0));
    EXPECT_EQ(0u, hw_accel_raise_event(acc[0], ev.data(), ev.size())) << "cleaned";
    EXPECT_EQ(0u, hw_accel_raise_event(acc[1], ev.data(), ev.size())) << "device 1 never subscribed";
}

// Message 31 feeds the device's process table; 21 answers from it and 26
// is busy while the device holds the process's work.
TEST_F(Firmware, TheProcessTableAnswersPidsAndExits)
{
    const u32 h = (u32)current->tgid;
    s32 pid = 0;
    EXPECT_NE(0, devpid(1, h, 0, 1, &pid)) << "nothing bound";
    host_binds(1, 1, 0x777, h, 0, 1);
    host_binds(1, 1, 0x778, h, 2, 1);
    ASSERT_EQ(2u, hw_accel_procs(acc[1]).size());
    ASSERT_EQ(0, devpid(1, h, 0, 1, &pid));
    EXPECT_EQ(0x777, pid);
    ASSERT_EQ(0, devpid(1, h, 2, 1, &pid));
    EXPECT_EQ(0x778, pid);
    EXPECT_NE(0, devpid(1, h, 0, 3, &pid)) << "another type";
    EXPECT_NE(0, devpid(0, h, 0, 1, &pid)) << "another device";
    host_binds(1, 0, 0x778, h, 2, 1);
    EXPECT_NE(0, devpid(1, h, 2, 1, &pid)) << "unbound";

    // Exit: busy while the device holds the process's work, then done and
    // the device lets the process go.
    hw_accel_proc_hold(acc[1], h, true);
    EXPECT_EQ(-ETXTBSY, GSYM(gdev_notice_exit)(1, h));
    EXPECT_EQ(-ETXTBSY, GSYM(gdev_notice_exit)(1, h));
    EXPECT_EQ(1u, hw_accel_procs(acc[1]).size());
    hw_accel_proc_hold(acc[1], h, false);
    EXPECT_EQ(0, GSYM(gdev_notice_exit)(1, h));
    EXPECT_TRUE(hw_accel_procs(acc[1]).empty());
    EXPECT_NE(0, devpid(1, h, 0, 1, &pid));
}

TEST_F(Firmware, UtilisationFollowsTheModelledLoad)
{
    struct Case {
        hw_accel_core_type type;
        u32 busy, want;
    } cases[] = {
        {HW_ACCEL_AI_CORE, 0, 0},   {HW_ACCEL_AI_CORE, 6, 50},  {HW_ACCEL_AI_CORE, 12, 100},
        {HW_ACCEL_AI_CORE, 20, 100}, {HW_ACCEL_AI_CPU, 1, 25},  {HW_ACCEL_TS, 1, 100},
    };
    for (const auto &c : cases) {
        hw_accel_set_load(acc[1], c.type, c.busy);
        devdrv_core_utilization u{};
        u.dev_id = 1;
        u.core_type = c.type;
        ASSERT_EQ(0, GSYM(gdev_h2d_core_util)(&u));
        EXPECT_EQ(c.want, u.utilization) << c.type << " busy " << c.busy;
    }
    // A broken core leaves fewer cores to share the same work.
    hw_accel_set_load(acc[1], HW_ACCEL_AI_CORE, 5);
    hw_accel_set_core_broken(acc[1], HW_ACCEL_AI_CORE, 0, true);
    hw_accel_set_core_broken(acc[1], HW_ACCEL_AI_CORE, 1, true);
    devdrv_core_utilization u{};
    u.dev_id = 1;
    ASSERT_EQ(0, GSYM(gdev_h2d_core_util)(&u));
    EXPECT_EQ(50u, u.utilization);
}

uint32_t echo_reversed(void *ctx, const uint8_t *in, uint32_t in_len, uint32_t, uint8_t *answer, uint32_t room,
                       uint32_t *len)
{
    ++*static_cast<int *>(ctx);
    uint32_t n = in_len < room ? in_len : room;
    for (uint32_t k = 0; k < n; k++)
        answer[k] = in[n - 1 - k];
    *len = n;
    return 0;
}

TEST_F(Firmware, ForwardedRequestsReachTheirHandler)
{
    int calls = 0;
    hw_accel_urd_register(acc[0], 0x48, 3, nullptr, echo_reversed, &calls);
    uint8_t record[488] = {};
    std::memcpy(record, "\x48\0\0\0\x03\0\0\0", 8);
    const uint8_t input[6] = {0, 0, 0, 0, 0xA1, 0xB2};
    u32 in_len = sizeof(input);
    std::memcpy(record + 144, &in_len, 4);
    std::memcpy(record + 148, input, sizeof(input));
    ASSERT_EQ(0, GSYM(gdev_h2d_urd)(0, 0, record));
    EXPECT_EQ(1, calls);
    u32 got = 0;
    std::memcpy(&got, record + 144, 4);
    EXPECT_EQ(6u, got);
    const uint8_t want[6] = {0xB2, 0xA1, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(record + 148, want, sizeof(want)));
    // Another sub-command, another argument text, another device: nobody
    // serves it.
    std::memcpy(record + 4, "\x04\0\0\0", 4);
    EXPECT_EQ(0xFFFE, GSYM(gdev_h2d_urd)(0, 0, record));
    std::memcpy(record + 4, "\x03\0\0\0", 4);
    std::memcpy(record + 8, "module=0xc", 10);
    u32 flen = 10;
    std::memcpy(record + 136, &flen, 4);
    EXPECT_EQ(0xFFFE, GSYM(gdev_h2d_urd)(0, 0, record));
    std::memset(record + 8, 0, 132);
    EXPECT_EQ(0xFFFE, GSYM(gdev_h2d_urd)(1, 0, record));
    EXPECT_EQ(1, calls);
}

TEST_F(Firmware, ACardPluggedBackBootsAndSendsReadyByItself)
{
    host_binds(1, 1, 0x777, 4321, 0, 5);
    hw_accel_set_load(acc[1], HW_ACCEL_AI_CORE, 6);
    hw_accel_unplug(acc[1]);
    sim_pci_hot_unplug(pdev[1]);
    pdev[1] = nullptr;
    EXPECT_TRUE(hw_accel_procs(acc[1]).empty()) << "power loss ends the device's state";
    EXPECT_EQ(1u, counts().num_dev);

    hw_accel_plug(acc[1]);
    EXPECT_EQ(0u, hw_accel_ready_count(acc[1])) << "booting";
    pdev[1] = sim_pci_add(hw_accel_pci(acc[1]));
    ASSERT_NE(nullptr, pdev[1]);
    settle();
    EXPECT_EQ(1u, hw_accel_ready_count(acc[1]));
    gdev_snap s = snap(1);
    EXPECT_TRUE(s.registered && s.removed == 0);
    EXPECT_EQ(2u, counts().num_dev);
    EXPECT_EQ(12u, get32(inuse(1), 4));
    devdrv_core_utilization u{};
    u.dev_id = 1;
    ASSERT_EQ(0, GSYM(gdev_h2d_core_util)(&u));
    EXPECT_EQ(0u, u.utilization) << "the load was lost with the power";
}

}  // namespace
