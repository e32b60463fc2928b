// Devices from probe to ready and back: instance start, the ready message
// and its work, registration, the message channel's two receive paths,
// state messages, the link's reports, online ids, the host black box,
// release-prepare, reboot, teardown and re-initialisation.
#include "devmng_device_fixture.h"
#include "sim_wait.h"

#include <linux/dmi.h>
#include <linux/poll.h>
#include <linux/reboot.h>
#include <sim/user_fixed.h>

#include <grottel.h>

using namespace devmng_test;

namespace {

// Tests on this fixture begin with both devices probed, ready and registered, which is the state
// the first test checks in detail. A test that needs another starting point overrides a hook of
// the base fixture instead, as ReadyFaults does with prepare() and Online with bring_up().
class Device : public DeviceFixture {};

TEST_F(Device, TwoDevicesComeUpToReadyAndRegistered)
{
    // The link reports its devices at each probe: the last startup record
    // names both.
    std::vector<devdrv_black_box_user> startups;
    for (auto &r : bb_drain())
        if (r.exception_code == DEVDRV_BB_DEVICE_STARTUP)
            startups.push_back(r);
    ASSERT_EQ(2u, startups.size());
    // priv_data[0] holds the number of devices and their ids follow it. The first record reads {1,
    // 0} and the second {2, 0, 1}, so a later report repeats the devices already known and adds
    // the new one.
    EXPECT_EQ(1u, startups[0].priv_data[0]);
    EXPECT_EQ(0u, startups[0].priv_data[1]);
    const devdrv_black_box_user &last = startups.back();
    EXPECT_EQ(0u, last.devid);
    EXPECT_EQ(2u, last.priv_data[0]);
    EXPECT_EQ(0u, last.priv_data[1]);
    EXPECT_EQ(1u, last.priv_data[2]);

    gdev_counts c = counts();
    EXPECT_EQ(2u, c.num_dev);
    EXPECT_EQ(2u, c.pf_num);
    EXPECT_EQ(0u, c.vf_num);
    // The bitmap has one bit per device id: ids 0 and 1 give 1 + 2 = 0x3.
    EXPECT_EQ(0x3ull, c.probe_bitmap);
    EXPECT_EQ(1u, c.dev_id_list[1]);
    for (u32 i = 0; i < kDevs; i++) {
        gdev_snap s = snap(i);
        // dev_ready takes three values in these tests: 0 after instance start, 1 once a ready
        // message has arrived, 2 when the work behind it has finished. A device whose ready work
        // fails stays at 1.
        EXPECT_EQ(2, s.dev_ready) << i;
        EXPECT_EQ(0u, s.removed) << i;
        EXPECT_TRUE(s.registered) << i;
        EXPECT_TRUE(s.queue_open) << i;
        EXPECT_TRUE(s.shm_mapped) << i;
        // The two devices report different numbers (8 and 9 cores, die ids ending in 0 and 1), so
        // a record filled from the other device's message would show up here.
        EXPECT_EQ(8u + i, s.ai_core_num) << i;
        EXPECT_EQ(0xd1e00000u + i, s.die_id) << i;
        // The device learnt its host id in message 0.
        auto ids = requests((int)i, 0);
        ASSERT_EQ(1u, ids.size()) << i;
        // The first word of the request is the host's id for the device, so it must equal the
        // device the request went to.
        EXPECT_EQ(i, rd32(ids[0].request.data()));
        EXPECT_EQ(26u, ids[0].request[10]);
        EXPECT_EQ(1, GSYM(devdrv_get_module_init_finish)(i, 3)) << i;
        EXPECT_EQ(0u, GSYM(tsdrv_get_ts_status)(i, 0)) << i;
    }
    // Device-up events 16 to 19 for each device, in order.
    std::vector<u64> events;
    for (u32 i = 0; i < GSYM(grottel_event_count)(); i++) {
        grottel_event_rec r{};
        ASSERT_EQ(0, GSYM(grottel_event_get)(i, &r));
        events.push_back(r.event);
    }
    // The sequence 16 to 19 appears twice without mixing, so the events of one device are all out
    // before those of the next begin.
    std::vector<u64> want = {16, 17, 18, 19, 16, 17, 18, 19};
    EXPECT_EQ(want, events);

    // The boot script ran once per device with its arguments and
    // environment.
    for (u32 i = 0; i < kDevs; i++) {
        std::string rec = wait_boot_record(i);
        // The script gets the device id as its single argument; for device 1 the record reads
        // argv1=1 argc=1.
        EXPECT_NE(std::string::npos, rec.find("/usr/bin/device_boot_init.sh argv1=" + std::to_string(i) + " argc=1"))
            << rec;
        EXPECT_NE(std::string::npos, rec.find("HOME=/ PATH=/sbin:/bin:/usr/sbin:/usr/bin")) << rec;
    }
}

TEST_F(Device, RemovalAndReinitialisationReuseTheRecord)
{
    // The address is kept so that it can be compared after the device is added again: teardown
    // closes the record but must not replace it.
    const void *record = snap(1).record;
    // Clears the events of the bring-up, so that the count of 4 below covers the teardown alone.
    GSYM(grottel_event_clear)();
    ASSERT_EQ(0, remove(1));
    gdev_snap s = snap(1);
    EXPECT_EQ(1u, s.removed);
    EXPECT_FALSE(s.registered);
    EXPECT_FALSE(s.queue_open);
    EXPECT_FALSE(s.shm_mapped);
    EXPECT_EQ(-EFAULT, GSYM(gdev_occupy)(1)) << "a removed record cannot be occupied";
    EXPECT_EQ(1u, counts().num_dev);
    EXPECT_EQ(4u, GSYM(grottel_event_count)()) << "device-down events";
    EXPECT_EQ(-EINVAL, remove(1)) << "a second teardown finds no instance";

    // Instance start gives back the mapped window but not access: dev_ready restarts at 0 and
    // removed stays 1. The ready message that follows takes dev_ready to 2, registers the device
    // and opens the record.
    ASSERT_EQ(0, add(1));
    s = snap(1);
    EXPECT_EQ(record, s.record);
    EXPECT_EQ(0, s.dev_ready);
    EXPECT_EQ(1u, s.removed) << "closed until the ready work";
    EXPECT_TRUE(s.shm_mapped);
    send_ready(1);
    s = snap(1);
    EXPECT_EQ(2, s.dev_ready);
    EXPECT_EQ(0u, s.removed);
    EXPECT_TRUE(s.registered);
    EXPECT_EQ(2u, counts().num_dev);
    EXPECT_EQ(0, GSYM(gdev_occupy)(1));
    // Balances the successful occupy above; an occupancy left behind would hold up the next
    // teardown of this device.
    GSYM(gdev_unoccupy)(1);
}

TEST_F(Device, RegisteringTwiceIsRefusedAndLeavesTheCounts)
{
    // Device 0 is already registered. The refused call must leave both counts at 2, so nothing may
    // be counted twice or taken away on the error path.
    EXPECT_EQ(-ENODEV, GSYM(gdev_register_again)(0));
    gdev_counts c = counts();
    EXPECT_EQ(2u, c.num_dev);
    EXPECT_EQ(2u, c.pf_num);
    EXPECT_EQ(-EINVAL, GSYM(devdrv_manager_register)(nullptr));
}

TEST_F(Device, CapabilityBitsAreTakenModulo32)
{
    // 0x5 is binary 101: bits 0 and 2 are set and bit 1 is clear.
    uint32_t caps = 0x5;
    // Device 0's record: the capability word of its ready message.
    ASSERT_EQ(0, remove(0));
    // The new word goes in while the device is torn down, because the host takes it over when the
    // ready message is handled. Changing it on a ready device would not reach the record without
    // another ready message.
    hw_accel_ready_set(acc[0], 0x88, &caps, 4);
    ASSERT_EQ(0, add(0));
    send_ready(0);
    // Bits from 32 up wrap round: 32 tests bit 0, 33 tests bit 1 and 34 tests bit 2, so the second
    // three results repeat the first three.
    struct Case {
        u32 bit;
        int rc;
    } cases[] = {{0, 0}, {1, -EOPNOTSUPP}, {2, 0}, {32, 0}, {33, -EOPNOTSUPP}, {34, 0}};
    for (const auto &k : cases)
        EXPECT_EQ(k.rc, GSYM(devdrv_manager_check_capability)(0, k.bit)) << k.bit;
    // Device 5 has no record here. That gives -EINVAL, which a caller can tell from the
    // -EOPNOTSUPP of a missing capability.
    EXPECT_EQ(-EINVAL, GSYM(devdrv_manager_check_capability)(5, 0));
}

// ---- message channel

TEST_F(Device, BothReceivePathsRefuseBadIdsAndShortMessages)
{
    // The first five cases have the full length and an id that is not accepted from a device,
    // among them 0 and 33, which the host itself sends. The last has the accepted id 3 but is one
    // byte short of 512.
    struct Case {
        uint32_t id;
        uint32_t len;
    } cases[] = {{34, 512}, {0, 512}, {6, 512}, {33, 512}, {0xFFFFFFFF, 512}, {3, 511}};
    for (const auto &k : cases) {
        std::vector<uint8_t> m = dev_msg(k.id);
        u32 out = 0;
        EXPECT_EQ(-EINVAL, GSYM(gdev_rx_common)(0, m.data(), k.len, 512, &out)) << k.id << "/" << k.len;
        EXPECT_EQ(-EINVAL, GSYM(gdev_rx_queue)(0, m.data(), k.len, 512, &out)) << k.id << "/" << k.len;
        // Checked after both calls: a refused message must not report an answer length on either
        // path.
        EXPECT_EQ(0u, out);
    }
    // This message is acceptable in itself, so each refusal below comes from the other arguments:
    // a device id out of range, no place for the answer length, or a device without a queue.
    std::vector<uint8_t> m = dev_msg(3);
    u32 out = 0;
    EXPECT_EQ(-EINVAL, GSYM(gdev_rx_common)(64, m.data(), 512, 512, &out));
    EXPECT_EQ(-EINVAL, GSYM(gdev_rx_common)(0, m.data(), 512, 512, nullptr));
    EXPECT_EQ(-EINVAL, GSYM(gdev_rx_queue)(5, m.data(), 512, 512, &out)) << "no queue";
}

TEST_F(Device, TheOwningChannelNamesTheDevice)
{
    // A suspend message that claims device 5 on device 1's channels.
    for (bool queue : {false, true}) {
        std::vector<uint8_t> m = dev_msg(3, 5);
        u32 out = 0;
        int rc = queue ? GSYM(gdev_rx_queue)(1, m.data(), 512, 512, &out)
                       : GSYM(gdev_rx_common)(1, m.data(), 512, 512, &out);
        EXPECT_EQ(0, rc);
        // The first word held 5 on entry and holds 1 afterwards. The handler overwrites the
        // claimed id with that of the channel's owner, so the message acts on device 1 whatever it
        // says.
        EXPECT_EQ(1u, rd32(m.data()));
        EXPECT_EQ(512u, out);
        EXPECT_EQ(0u, m[10]);
    }
    EXPECT_TRUE(gornesh_test::ring_contains("receive ts suspend message from device(1)."));
    // From the device itself, through the link.
    uint32_t seq = hw_accel_send(acc[0], 2, nullptr, 0);
    // The message is handled as pending work, so this has to run before the record for seq can
    // show an answer.
    sim_run_pending();
    hw_accel_d2h_record rec;
    ASSERT_TRUE(hw_accel_d2h_get(acc[0], seq, &rec));
    EXPECT_TRUE(rec.answered);
    EXPECT_EQ(0, rec.result);
    EXPECT_EQ(512u, rec.answer_len);
    EXPECT_TRUE(gornesh_test::ring_contains("receive ts exception message from device(0)."));
}

TEST_F(Device, StateMessagesCheckTheirMark)
{
    for (uint32_t id : {2u, 3u, 4u, 5u}) {
        std::vector<uint8_t> m = dev_msg(id);
        // Byte 8 belongs to the mark. Changing this one byte is enough for the message to be
        // refused, while its id and length stay acceptable.
        m[8] = 0x11;
        u32 out = 0;
        EXPECT_EQ(-EINVAL, GSYM(gdev_rx_common)(0, m.data(), 512, 512, &out)) << id;
        // A fresh message with its mark intact, so that the refusal can only come from device 7
        // having no record.
        m = dev_msg(id);
        EXPECT_EQ(-EINVAL, GSYM(gdev_rx_common)(7, m.data(), 512, 512, &out)) << id << ": no record";
    }
}

TEST_F(Device, AgentSendTakesPayloadsUpTo492)
{
    struct devdrv_manager_msg_info msg;
    u32 out = 0;
    // The structure starts out uninitialised; it is cleared before the two header fields that
    // matter are set.
    memset(&msg, 0, sizeof(msg));
    msg.header.msg_id = 33;
    msg.header.valid = 0x5A5A;
    // 492 is the largest payload: the message on the queue has 512 bytes, which leaves 20 beside
    // the payload. 493 would need 513 and is refused below.
    EXPECT_EQ(0, GSYM(devdrv_agent_sync_msg_send)(0, &msg, 492, &out));
    // The length handed back is that of the answer, 64, not that of the 512-byte request.
    EXPECT_EQ(64u, out);
    auto reqs = requests(0, 33);
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(512u, reqs[0].len);
    EXPECT_NE(0u, reqs[0].slot) << "sent on the queue";
    EXPECT_EQ(-EINVAL, GSYM(devdrv_agent_sync_msg_send)(0, &msg, 493, &out));
    EXPECT_EQ(-EINVAL, GSYM(devdrv_agent_sync_msg_send)(64, &msg, 4, &out));
    EXPECT_EQ(-EINVAL, GSYM(devdrv_agent_sync_msg_send)(0, nullptr, 4, &out));
    // Id 9 is within the range of ids but has no device, hence -ENODEV. Id 64 is outside the range
    // and gives -EINVAL.
    EXPECT_EQ(-ENODEV, GSYM(devdrv_agent_sync_msg_send)(9, &msg, 4, &out));
}

// ---- ready

class ReadyFaults : public DeviceFixture {
protected:
    // HW_ACCEL_FAULT_COUNT stands for no fault: prepare() then leaves the device as it is.
    hw_accel_fault fault = HW_ACCEL_FAULT_COUNT;
    unsigned fault_id = HW_ACCEL_ANY_ID;
    // Puts the fault on device 1 before it comes up, since the ready message is part of the
    // bring-up. Device 0 stays without a fault, so a test can see that the failure of one device
    // does not spread to the other.
    void prepare(int i) override
    {
        if (i == 1 && fault != HW_ACCEL_FAULT_COUNT)
            hw_accel_set_fault(acc[1], fault, fault_id, 0);
    }
};

class IdAnswerFails : public ReadyFaults {
protected:
    // The fields must be set before the base SetUp(), because the bring-up inside it calls
    // prepare(), which reads them. Set afterwards, they would have no effect. The other fault
    // classes below follow the same order.
    void SetUp() override
    {
        fault = HW_ACCEL_FAULT_RESULT_LEFT;
        // Message 0 tells the device its host id, and registration depends on its answer.
        fault_id = 0;
        ReadyFaults::SetUp();
    }
};

TEST_F(IdAnswerFails, CountsReturnAndTheDeviceStaysUnregistered)
{
    // Registration had already counted the device when the id message failed, so the counts must
    // go back from 2 to 1 and the list entry from 1 to 0.
    gdev_counts c = counts();
    EXPECT_EQ(1u, c.num_dev);
    EXPECT_EQ(1u, c.pf_num);
    EXPECT_EQ(0u, c.dev_id_list[1]);
    gdev_snap s = snap(1);
    EXPECT_FALSE(s.registered);
    // The ready message did arrive, so the value is 1, but the work behind it never got as far as
    // 2.
    EXPECT_EQ(1, s.dev_ready);
    EXPECT_TRUE(gornesh_test::ring_contains("send devid to device(1) failed."));
    EXPECT_TRUE(gornesh_test::ring_contains("devdrv_manager_register failed. dev_id(1)"));
    // Teardown of the unregistered device logs no count errors.
    EXPECT_EQ(0, remove(1));
    // The failed registration has already taken its counts back. If teardown took them back a
    // second time, this log line would appear.
    EXPECT_FALSE(gornesh_test::ring_contains("wrong device num"));
}

class ReadyTwice : public ReadyFaults {
protected:
    void SetUp() override
    {
        fault = HW_ACCEL_FAULT_READY_TWICE;
        ReadyFaults::SetUp();
    }
};

TEST_F(ReadyTwice, TheSecondReadyIsRefused)
{
    // Shows that the device really sent two ready messages, so the refusal checked next is the
    // manager's doing.
    EXPECT_EQ(2u, hw_accel_ready_count(acc[1]));
    EXPECT_TRUE(gornesh_test::ring_contains("device(1) already informed"));
    // Registration sends message 0, so a single one proves that the second ready message started
    // no second registration.
    EXPECT_EQ(1u, requests(1, 0).size()) << "registered once";
    EXPECT_EQ(2, snap(1).dev_ready);
}

class Ready33Cores : public ReadyFaults {
protected:
    void SetUp() override
    {
        fault = HW_ACCEL_FAULT_READY_33_CORES;
        ReadyFaults::SetUp();
    }
};

TEST_F(Ready33Cores, RefusedBeforeAnythingIsStored)
{
    gdev_snap s = snap(1);
    EXPECT_EQ(1, s.dev_ready);
    EXPECT_FALSE(s.registered);
    // An accepted message would have left 9 cores and a die id here. Zeros show that the counts
    // are checked before any field is copied.
    EXPECT_EQ(0u, s.ai_core_num) << "nothing copied";
    EXPECT_EQ(0u, s.die_id);
    EXPECT_TRUE(gornesh_test::ring_contains("invalid num : aicpu"));
    // The refused message has already moved dev_ready to 1, so a further one is turned away as a
    // repeat. The state goes back to 0 when the device is removed and added again.
    send_ready(1);
    EXPECT_EQ(1, snap(1).dev_ready);
    EXPECT_TRUE(gornesh_test::ring_contains("device(1) already informed"));
    // The start check finds the ready message arrived: no report.
    bb_drain();
    // Goes one second beyond the check's limit. 200000 jiffies are 200000 * 1000 / HZ
    // milliseconds, for example 800000 ms with HZ at 250.
    sim_time_advance_ms(200000ull * 1000 / HZ + 1000);
    sim_run_pending();
    for (auto &r : bb_drain())
        EXPECT_NE(DEVDRV_BB_DEVICE_NOT_READY, r.exception_code);
}

class ReadyNever : public ReadyFaults {
protected:
    void SetUp() override
    {
        fault = HW_ACCEL_FAULT_READY_NEVER;
        ReadyFaults::SetUp();
    }
};

TEST_F(ReadyNever, TheStartCheckReportsTheDeviceAfter200000Jiffies)
{
    // Empties the store of the bring-up's records, so that whatever appears later comes from the
    // start check.
    bb_drain();
    // Stops one second short of the limit. The step of 2000 ms below then ends one second past it,
    // which pins the report to a two-second span.
    sim_time_advance_ms(200000ull * 1000 / HZ - 1000);
    sim_run_pending();
    EXPECT_TRUE(bb_drain().empty()) << "not yet";
    sim_time_advance_ms(2000);
    sim_run_pending();
    std::vector<devdrv_black_box_user> bb = bb_drain();
    ASSERT_EQ(1u, bb.size());
    EXPECT_EQ(DEVDRV_BB_DEVICE_NOT_READY, bb[0].exception_code);
    EXPECT_EQ(1u, bb[0].devid);
    EXPECT_NE(0u, bb[0].tv_sec);
    // The missed start also changes the status: device 1 reads 2, while device 0, which became
    // ready, still reads 0.
    EXPECT_EQ(2u, GSYM(tsdrv_get_ts_status)(1, 0));
    EXPECT_EQ(0u, GSYM(tsdrv_get_ts_status)(0, 0));
    // Torn down before ready: no count errors.
    EXPECT_EQ(0, remove(1));
    EXPECT_TRUE(gornesh_test::ring_contains("device(1) is not initialized"));
}

// ---- the link's reports

TEST_F(Device, StateReportRecordsTheStateAndClearsTheProbeBit)
{
    bb_drain();
    // The call takes at least a second of kernel time after storing its record, so the clock is
    // read before it and compared after it.
    u64 t0 = ktime_get_ns();
    EXPECT_EQ(0, GSYM(gdev_state_notify)(2, 1, 6));
    EXPECT_GE(ktime_get_ns() - t0, 1000000000ull) << "one second after the record";
    // Clearing bit 1 turns 0x3 into 0x1; device 0 keeps its bit.
    EXPECT_EQ(0x1ull, counts().probe_bitmap);
    std::vector<devdrv_black_box_user> bb = bb_drain();
    ASSERT_EQ(1u, bb.size());
    EXPECT_EQ(DEVDRV_BB_DEVICE_STATE, bb[0].exception_code);
    // For a state record the private data is the state followed by the device id, here {6, 1}.
    EXPECT_EQ(6u, bb[0].priv_data[0]);
    EXPECT_EQ(1u, bb[0].priv_data[1]);
    // Three reasons for the same error: id 64 is out of range, state 8 is one above the highest
    // accepted state, and id 9 has no device.
    struct Case {
        u32 dev, state;
        int rc;
    } cases[] = {{64, 1, -ENODEV}, {1, 8, -ENODEV}, {9, 1, -ENODEV}};
    for (const auto &c : cases)
        EXPECT_EQ(c.rc, GSYM(gdev_state_notify)(2, c.dev, c.state)) << c.dev << "/" << c.state;
    u32 ids[64] = {3};
    // 65 is more than the 64 entries of the array, and the next call passes no array at all. Both
    // are refused.
    EXPECT_EQ(-ENODEV, GSYM(gdev_startup_notify)(1, ids, 64, 65));
    EXPECT_EQ(-ENODEV, GSYM(gdev_startup_notify)(1, nullptr, 64, 1));
}

// ---- black box

TEST_F(Device, BlackBoxKeeps1024AndEvictsTheOldest)
{
    // Both slots are emptied first; records left from the bring-up would take places and shift
    // which one is dropped.
    bb_drain();
    bb_drain(1);
    // One record more than a slot holds. The code 0x1000 + i numbers the records, and i % 64 keeps
    // the device id in range.
    for (u32 i = 0; i < 1025; i++)
        ASSERT_EQ(0, GSYM(gdev_bb_add)(i % 64, 0x1000 + i, i, 0, nullptr));
    // Each slot keeps its own full copy, so draining slot 0 takes nothing from slot 1. Both lose
    // record 0x1000 and run from 0x1001 to 0x1400.
    for (u32 slot = 0; slot < 2; slot++) {
        std::vector<devdrv_black_box_user> bb = bb_drain(slot);
        ASSERT_EQ(1024u, bb.size()) << slot;
        EXPECT_EQ(0x1001u, bb.front().exception_code) << "the first one was dropped";
        EXPECT_EQ(0x1000u + 1024, bb.back().exception_code);
    }
    EXPECT_EQ(-EINVAL, GSYM(gdev_bb_add)(64, 1, 0, 0, nullptr));
}

TEST_F(Device, BlackBoxPrivateDataIsCheckedOnDelivery)
{
    bb_drain();
    // One word for the number and 64 for the ids. The number 65 is one more than the ids that can
    // follow it.
    u32 startup[65] = {65};
    u32 state_bad[2] = {8, 1};
    // The accepted limits: state 7 and device id 63. In state_bad the state 8 is one too high.
    u32 state_ok[2] = {7, 63};
    // All four adds succeed although two carry bad data. The check comes when a record is handed
    // out, and a record that fails it is still delivered, with its private data left at zero.
    ASSERT_EQ(0, GSYM(gdev_bb_add)(0, DEVDRV_BB_DEVICE_STARTUP, 0, 0, startup));
    ASSERT_EQ(0, GSYM(gdev_bb_add)(0, DEVDRV_BB_DEVICE_STATE, 0, 0, state_bad));
    ASSERT_EQ(0, GSYM(gdev_bb_add)(0, DEVDRV_BB_DEVICE_STATE, 0, 0, state_ok));
    ASSERT_EQ(0, GSYM(gdev_bb_add)(0, 0x1234, 0, 0, state_ok));
    std::vector<devdrv_black_box_user> bb = bb_drain();
    ASSERT_EQ(4u, bb.size());
    EXPECT_EQ(0u, bb[0].priv_data[0]) << "65 devices: nothing copied";
    EXPECT_EQ(0u, bb[1].priv_data[0]);
    EXPECT_EQ(7u, bb[2].priv_data[0]);
    EXPECT_EQ(63u, bb[2].priv_data[1]);
    EXPECT_EQ(0u, bb[3].priv_data[0]) << "other codes carry no data";
    EXPECT_TRUE(gornesh_test::ring_contains("invalid dev_num(65)."));
}

// ---- black-box reading ioctls

class BlackBoxReaders : public DeviceFixture {
protected:
    // An open manager file and the process it belongs to. A null task means the file is used
    // without a process of its own.
    struct Reader {
        struct task_struct *task = nullptr;
        struct file *f = nullptr;
    };
    // Makes the new task current before the open, so that the file belongs to it, and puts the
    // current task back afterwards so that later calls of the test do not run in its name.
    Reader reader(bool own_process)
    {
        Reader r;
        if (own_process) {
            sim_task_desc d;
            r.task = sim_task_create(d);
            sim_set_current(r.task);
        }
        r.f = sim_open("/dev/pellary_manager", O_RDWR);
        sim_set_current(nullptr);
        return r;
    }
    // One read as the reader's process: the ioctl's result.
    int read(const Reader &r, devdrv_black_box_user *out)
    {
        sim_set_current(r.task);
        // Makes the caller's buffer known as user memory, which the ioctl needs in order to copy
        // the record out.
        sim_user_map(out, sizeof(*out));
        int rc = (int)sim_ioctl(r.f, DEVDRV_MANAGER_CMD(33), (unsigned long)out);
        sim_set_current(nullptr);
        return rc;
    }
    // Closes the file as the task that opened it, and destroys that task only afterwards, since
    // the close still runs in its name.
    void close(Reader &r)
    {
        sim_set_current(r.task);
        sim_close(r.f);
        sim_set_current(nullptr);
        if (r.task)
            sim_task_destroy(r.task);
        r = Reader{};
    }
};

TEST_F(BlackBoxReaders, TwoReadersSeeEveryRecordAndAThirdIsRefused)
{
    Reader a = reader(false), b = reader(true), c = reader(true);
    devdrv_black_box_user u{};
    for (Reader *r : {&a, &b}) {
        ASSERT_EQ(0, read(*r, &u));
        EXPECT_EQ(DEVDRV_BB_DEVICE_STARTUP, u.exception_code) << "the oldest record first";
    }
    // Opening the file does not claim a slot, the first read does. So c opened without an error
    // and is refused only here, after a and b have taken both slots.
    EXPECT_EQ(-EINVAL, read(c, &u));
    EXPECT_TRUE(gornesh_test::ring_contains("thread num exceed the support MAX_EXCEPTION_THREAD."));
    // A reader gone frees its slot for the third.
    close(b);
    ASSERT_EQ(0, read(c, &u));
    close(c);
    close(a);
}

TEST_F(BlackBoxReaders, AfterADrainTheNextReadWaitsForARecord)
{
    Reader a = reader(false);
    devdrv_black_box_user u{};
    // Slot 1 has no reader, so draining it tells how many records slot 0 holds as well. After that
    // many reads slot 0 is empty and the next read has to wait.
    for (size_t n = bb_drain(1).size(); n > 0; n--)
        ASSERT_EQ(0, read(a, &u));  // slot 0 holds what slot 1 held
    std::atomic<bool> got{false};
    std::thread t([&] {
        devdrv_black_box_user w{};
        EXPECT_EQ(0, read(a, &w));
        EXPECT_EQ(DEVDRV_BB_DEVICE_RESET_INFORM, w.exception_code);
        EXPECT_EQ(1u, w.devid);
        got = true;
    });
    // For at least 50 ms of real time the read must not return. A read that gave up on an empty
    // slot would set got early.
    for (int i = 0; i < 50; i++) {
        EXPECT_FALSE(got.load()) << "waiting for a record";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    u32 id = 1;
    sim_user_map(&id, sizeof(id));
    // This ioctl stores a reset record for the device id it is given, and that record wakes the
    // waiting reader. The unknown id 77 below is refused.
    EXPECT_EQ(0, sim_ioctl(a.f, DEVDRV_MANAGER_CMD(35), (unsigned long)&id));
    t.join();
    EXPECT_TRUE(got.load());
    u32 bad = 77;
    sim_user_map(&bad, sizeof(bad));
    EXPECT_EQ(-EINVAL, sim_ioctl(a.f, DEVDRV_MANAGER_CMD(35), (unsigned long)&bad));
    close(a);
}

TEST_F(BlackBoxReaders, ClosingTheOwnerWakesItsReaderWithAZeroRecord)
{
    Reader a = reader(false), b = reader(true);
    devdrv_black_box_user u{};
    // The order of these first reads matters: it gives b slot 1, the slot that is drained next to
    // make b wait.
    ASSERT_EQ(0, read(a, &u));  // a owns slot 0, b gets slot 1
    ASSERT_EQ(0, read(b, &u));
    bb_drain(1);
    // The reader holds the clock from its start, so the step of the clock
    // returns only once it waits for a record inside the read.
    simtest::held_thread t([&] {
        devdrv_black_box_user w{};
        // Filled with a value that is not zero, so that the zeros checked below prove a zero
        // record was copied out and not that the buffer was left alone.
        w.devid = 0xEE;
        EXPECT_EQ(0, read(b, &w));
        EXPECT_EQ(0u, w.devid);
        EXPECT_EQ(0u, w.exception_code);
    });
    sim_time_advance_ms(1);
    // The close is written out here because the reader thread still uses b's task. The task may be
    // destroyed only after the join, whereas close() would destroy it at once.
    sim_set_current(b.task);
    sim_close(b.f);
    sim_set_current(nullptr);
    t.join();
    sim_task_destroy(b.task);
    close(a);
}

TEST_F(BlackBoxReaders, TheStoresEndStopsAWaitingReader)
{
    Reader a = reader(false);
    devdrv_black_box_user u{};
    for (size_t n = bb_drain(1).size(); n > 0; n--)
        ASSERT_EQ(0, read(a, &u));
    std::thread t([&] {
        devdrv_black_box_user w{};
        w.exception_code = 0xEE;
        EXPECT_EQ(0, read(a, &w));
        EXPECT_EQ(1u, w.thread_should_stop);
        EXPECT_EQ(0u, w.exception_code);
    });
    // Gives the reader time to begin waiting. Should it be late, the checks still hold, because a
    // read after the stop gets the same answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    GSYM(gdev_bb_stop)();
    t.join();
    // From now on every read answers stop at once, whatever is added.
    ASSERT_EQ(0, GSYM(gdev_bb_add)(0, DEVDRV_BB_DEVICE_RESET_INFORM, 1, 2, nullptr));
    u = devdrv_black_box_user{};
    EXPECT_EQ(0, read(a, &u));
    EXPECT_EQ(1u, u.thread_should_stop);
    EXPECT_EQ(0u, u.exception_code);
    EXPECT_TRUE(gornesh_test::ring_contains("thread should stop."));
    close(a);
}

TEST_F(BlackBoxReaders, ASignalEndsTheWaitWithoutARecord)
{
    // The signal is sent to a task, so this reader needs its own. As the first to read it gets
    // slot 0, which is drained so that the read has to wait.
    Reader b = reader(true);
    bb_drain(0);
    devdrv_black_box_user u{};
    u.devid = 0xAB;
    // The ioctl returns 0 even when a signal ends the wait. The unchanged devid is what tells this
    // apart from a delivered record.
    std::thread t([&] { EXPECT_EQ(0, read(b, &u)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sim_signal_task(b.task, SIGINT);
    t.join();
    EXPECT_EQ(0xABu, u.devid) << "the caller's buffer is untouched";
    // Takes the signal back before the file is closed, so that the close does not run with it
    // still pending.
    sim_signal_clear(b.task);
    close(b);
}

TEST_F(Device, DumpRequestCheck)
{
    // The size limit passed in is 0x400000: exactly that much is accepted and one byte more is
    // refused. A size of zero and device 64 give -EINVAL, a null buffer address gives -EFAULT.
    struct Case {
        u32 dev, size;
        u64 buf;
        int rc;
    } cases[] = {{64, 16, 0x1000, -EINVAL}, {0, 16, 0, -EFAULT}, {0, 0, 0x1000, -EINVAL},
                 {0, 0x400000, 0x1000, 0}, {0, 0x400001, 0x1000, -EINVAL}};
    for (const auto &c : cases) {
        devdrv_black_box_user req{};
        // The request is laid out by byte offset: device id at 0, size at 4 and buffer address at
        // 16.
        std::memcpy(&req, &c.dev, 4);
        std::memcpy((uint8_t *)&req + 4, &c.size, 4);
        std::memcpy((uint8_t *)&req + 16, &c.buf, 8);
        EXPECT_EQ(c.rc, GSYM(gdev_check_dump)(&req, 0x400000)) << c.dev << "/" << c.size;
    }
}

// ---- online ids

class Online : public DeviceFixture {
protected:
    // Leaves the devices out of the set-up, so that no online id is waiting when a test starts.
    bool bring_up() override { return false; }
    void SetUp() override
    {
        DeviceFixture::SetUp();
        f_ = sim_open("/dev/pellary_manager", O_RDWR);
        ASSERT_NE(nullptr, f_);
        sim_user_map(ids_, sizeof(ids_));
    }
    // Closes the file before the fixture below it goes. The check is for a set-up that failed to
    // open it.
    void TearDown() override
    {
        if (f_)
            sim_close(f_);
        DeviceFixture::TearDown();
    }
    int fetch() { return sim_ioctl(f_, DEVDRV_MANAGER_CMD(87), (unsigned long)ids_); }
    struct file *f_ = nullptr;
    u32 ids_[64] = {};
};

TEST_F(Online, IdsComeInOrderAndTheFlagFollowsThem)
{
    EXPECT_EQ(0u, sim_poll(f_));
    // Device 1 is added before device 0, so the list {1, 0} shows order of arrival and not order
    // of number.
    ASSERT_EQ(0, add(1));
    ASSERT_EQ(0, add(0));
    EXPECT_EQ((__poll_t)(EPOLLIN | EPOLLRDNORM), sim_poll(f_));
    ASSERT_EQ(0, fetch());
    EXPECT_EQ(1u, ids_[0]);
    EXPECT_EQ(0u, ids_[1]);
    // 64 is no valid device id and marks the unused entries, so a reader can stop at the first
    // one.
    for (int i = 2; i < 64; i++)
        EXPECT_EQ(64u, ids_[i]) << i;
    EXPECT_EQ(0u, sim_poll(f_));

    // Two updates and a delete of one id: none of it is left, the flag is.
    GSYM(gdev_online_update)(0);
    GSYM(gdev_online_update)(0);
    // The delete removes both copies of id 0 but leaves the flag set. Poll therefore still reports
    // data, and the fetch must cope with an empty list, returning 64 in the first entry.
    GSYM(gdev_online_del)(0);
    EXPECT_EQ((__poll_t)(EPOLLIN | EPOLLRDNORM), sim_poll(f_));
    ASSERT_EQ(0, fetch());
    EXPECT_EQ(64u, ids_[0]);
    EXPECT_EQ(0u, sim_poll(f_));
}

TEST_F(Online, The65thIdIsDroppedButStillWakes)
{
    // Fills the store to its 64 entries and empties it again, so that the updates below start from
    // an empty but already used store.
    for (int i = 0; i < 64; i++)
        GSYM(gdev_online_update)(0);
    ASSERT_EQ(0, fetch());
    // One id 0 and then 64 ids 1 make 65 updates. The first 64 stay, so entry 0 is 0 and entries 1
    // to 63 are 1. The newest is dropped, unlike in the black box, which drops the oldest.
    GSYM(gdev_online_update)(0);
    for (int i = 0; i < 64; i++)
        GSYM(gdev_online_update)(1);
    EXPECT_TRUE(gornesh_test::ring_contains("kfifo_avail failed, maybe user thread exit."));
    EXPECT_EQ((__poll_t)(EPOLLIN | EPOLLRDNORM), sim_poll(f_));
    ASSERT_EQ(0, fetch());
    EXPECT_EQ(0u, ids_[0]);
    EXPECT_EQ(1u, ids_[1]);
    EXPECT_EQ(1u, ids_[63]);
}

TEST_F(Online, AFailedCopyPutsTheIdsBack)
{
    GSYM(gdev_online_update)(1);
    GSYM(gdev_online_update)(0);
    // The address 0x10 is not mapped, so the copy fails after the ids have been taken out. They
    // must go back in their old order with the flag set again, or the ids would be lost.
    EXPECT_EQ(-EFAULT, sim_ioctl(f_, DEVDRV_MANAGER_CMD(87), 0x10));
    EXPECT_EQ((__poll_t)(EPOLLIN | EPOLLRDNORM), sim_poll(f_));
    ASSERT_EQ(0, fetch());
    EXPECT_EQ(1u, ids_[0]);
    EXPECT_EQ(0u, ids_[1]);
}

TEST_F(Online, AContainerIsRefused)
{
    struct mnt_namespace *ns = sim_mnt_ns_create();
    sim_task_desc d;
    // The task has its own mount namespace, an ordinary user id and no capabilities. The file was
    // opened earlier from the host, so the refusal comes from a check on the call itself and not
    // on the open.
    d.mnt_ns = ns;
    d.uid = 1000;
    d.cap_effective[0] = d.cap_effective[1] = 0;
    struct task_struct *t = sim_task_create(d);
    sim_set_current(t);
    EXPECT_EQ(-EPERM, fetch());
    EXPECT_EQ((__poll_t)EPOLLERR, sim_poll(f_));
    // Stops using the task before it is destroyed.
    sim_set_current(nullptr);
    sim_task_destroy(t);
    sim_mnt_ns_destroy(ns);
}

TEST_F(Online, APollerIsWokenByAnUpdate)
{
    // The poller waits on its own thread; this thread holds the virtual
    // clock, so the poll's limit cannot pass before the update is made.
    __poll_t got = 0;
    std::thread t([&] { got = sim_poll_wait(f_, EPOLLIN, 10000); });
    // It does not matter whether the poller is already waiting. The flag stays set until a fetch,
    // so a poll that starts late sees it at once.
    GSYM(gdev_online_update)(1);
    t.join();
    EXPECT_EQ((__poll_t)EPOLLIN, got & EPOLLIN);
}

// ---- release-prepare and reboot

TEST_F(Device, ReleasePrepareSharesOneRetryBudget)
{
    hw_accel_set_fault(acc[0], HW_ACCEL_FAULT_BUSY, 26, 100000);
    hw_accel_set_fault(acc[1], HW_ACCEL_FAULT_BUSY, 26, 100000);
    struct file *f = sim_open("/dev/pellary_manager", O_RDWR);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(0, GSYM(gdev_release_prepare)(f, 1));
    size_t n0 = requests(0, 26).size();
    size_t n1 = requests(1, 26).size();
    // 1001 is one first message plus 1000 retries. With the budget used up, device 1 gets its
    // first message and no retry, so the retries do not grow with the number of devices.
    EXPECT_EQ(1001u, n0) << "the first device takes the whole budget";
    EXPECT_EQ(1u, n1) << "then one message each";
    EXPECT_EQ(-EINVAL, GSYM(gdev_release_prepare)(f, 0));
    EXPECT_EQ(-EINVAL, GSYM(gdev_release_prepare)(nullptr, 1));
    sim_close(f);
}

TEST_F(Device, RebootNoticesEveryPresentDevice)
{
    EXPECT_EQ(NOTIFY_OK, sim_reboot_notify(SYS_RESTART));
    for (int i = 0; i < kDevs; i++)
        EXPECT_EQ(1u, requests(i, 27).size()) << i;
    EXPECT_TRUE(gornesh_test::ring_contains("System reboot now....."));
    // Other actions do nothing.
    EXPECT_EQ(NOTIFY_DONE, sim_reboot_notify(0x1234));
    // The count is still 1 from the restart above, so the unknown action sent nothing.
    EXPECT_EQ(1u, requests(0, 27).size());
}

TEST_F(Device, RebootOnAVirtualMachineHostNoticesNoDevice)
{
    // The product name is set when the devices are already up, so it has to be looked at when the
    // reboot notice arrives.
    sim_set_dmi(DMI_PRODUCT_NAME, "QEMU");
    EXPECT_EQ(NOTIFY_OK, sim_reboot_notify(SYS_RESTART));
    for (int i = 0; i < kDevs; i++)
        EXPECT_TRUE(requests(i, 27).empty()) << i;
    EXPECT_TRUE(gornesh_test::ring_contains("In VM, dose not notice device set flag."));
    EXPECT_TRUE(gornesh_test::ring_contains("System reboot now....."));
}

TEST_F(Device, RebootStopsAtAFortyByteAnswer)
{
    hw_accel_set_fault(acc[0], HW_ACCEL_FAULT_ANSWER_LENGTH, 27, 40);
    EXPECT_EQ(NOTIFY_OK, sim_reboot_notify(SYS_POWER_OFF));
    // Device 0 did receive the notice; it is the 40-byte answer that counts as a failure. The
    // notifier still returns NOTIFY_OK, so the failed notice does not hold up the power-off.
    EXPECT_EQ(1u, requests(0, 27).size());
    EXPECT_EQ(0u, requests(1, 27).size()) << "stopped at the first failed notice";
    EXPECT_TRUE(gornesh_test::ring_contains("send msg out_len invalid. (out_len=40)"));
}

// ---- surprise removal and teardown with occupants

class RealTimeDevice : public DeviceFixture {
protected:
    // With real time on, the ready work runs on its own queue, so a test has to wait for the
    // devices before it uses them.
    bool real_time() override { return true; }
    // Registered and open again (the ready work clears `removed` last).
    bool wait_registered(u32 id)
    {
        for (simtest::deadline d; d.running();) {
            gdev_snap s = snap(id);
            // Both conditions are needed: a device can be registered while its record is still
            // closed to occupants.
            if (s.registered && s.removed == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
};

TEST_F(RealTimeDevice, SurpriseRemovalSetsStatus4AndTearsDown)
{
    ASSERT_TRUE(wait_registered(0) && wait_registered(1));
    bb_drain();
    // Status readers keep reading device 1's window while it disappears;
    // one occupant holds the teardown before it unmaps the window.
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; r++)
        readers.emplace_back([&] {
            while (!stop.load()) {
                u32 magic = 0;
                // While the device goes away a read may fail, but one that succeeds must give the
                // right magic. Anything else would mean the window was read after it had been
                // unmapped.
                if (GSYM(gdev_shm_read)(1, &magic) == 0) {
                    EXPECT_EQ(DEVDRV_SHM_MAGIC, magic);
                    reads++;
                }
            }
        });
    ASSERT_EQ(0, GSYM(gdev_occupy)(1));
    // The unplug runs on its own thread because it cannot finish until the occupancy taken above
    // is given back.
    std::thread unplug([&] { sim_pci_hot_unplug(pdev[1]); });
    // The link's black-box report marks the device before its removal
    // reaches the manager through the unified-device module's feed.
    bool marked = false;
    for (simtest::deadline d; d.running() && !marked;) {
        marked = counts().device_status[1] == 4 && snap(1).removed == 1;
        if (!marked)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(marked);
    EXPECT_EQ(4u, counts().device_status[1]);
    EXPECT_TRUE(snap(1).shm_mapped) << "kept while occupied";
    // Must come before the join: the unplug waits for this occupant, and joining first would block
    // for ever.
    GSYM(gdev_unoccupy)(1);
    unplug.join();
    // The device object is gone with the unplug, so the pointer is cleared to keep the teardown of
    // the fixture from using it.
    pdev[1] = nullptr;
    stop = true;
    for (auto &t : readers)
        t.join();
    bool seen = false;
    for (auto &r : bb_drain())
        seen |= r.exception_code == DEVDRV_BB_SURPRISE_REMOVE && r.devid == 1;
    EXPECT_TRUE(seen);
    EXPECT_FALSE(snap(1).shm_mapped);
    EXPECT_EQ(0u, counts().device_status[1]) << "cleared when the device is unregistered";
    EXPECT_EQ(-EFAULT, GSYM(gdev_shm_read)(1, nullptr));
    EXPECT_EQ(1u, counts().num_dev);

    // Plugged in again, the device comes back through the feed.
    hw_pci_set_present(hw_accel_pci(acc[1]), true);
    hw_accel_hot_reset(acc[1]);
    pdev[1] = sim_pci_add(hw_accel_pci(acc[1]));
    ASSERT_NE(nullptr, pdev[1]);
    ASSERT_TRUE(wait_registered(1));
    EXPECT_EQ(2u, counts().num_dev);
    u32 magic = 0;
    EXPECT_EQ(0, GSYM(gdev_shm_read)(1, &magic));
    EXPECT_EQ(DEVDRV_SHM_MAGIC, magic);
}

TEST_F(RealTimeDevice, TeardownWaitsForAnOccupantBeforeUnmapping)
{
    // Wait for both devices to be ready (the ready work runs on its queue).
    for (simtest::deadline d; d.running() && !(snap(0).registered && snap(1).registered);)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(snap(0).registered);
    ASSERT_EQ(0, GSYM(gdev_occupy)(0));
    std::atomic<bool> done{false};
    std::thread t([&] {
        EXPECT_EQ(0, remove(0));
        done = true;
    });
    // Teardown refuses new occupants at once but keeps the window while
    // the occupant is inside.
    for (simtest::deadline d; d.running() && GSYM(gdev_occupy)(0) == 0;) {
        // An occupy that still succeeds is undone at once, so that the one taken at the start
        // stays the only one. The loop ends when the teardown has closed the record.
        GSYM(gdev_unoccupy)(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // For about 100 ms the window must stay mapped and the teardown must not return, with one
    // occupant inside.
    for (int i = 0; i < 50; i++) {
        u32 magic = 0;
        gdev_snap s = snap(0);
        ASSERT_TRUE(s.shm_mapped);
        ASSERT_FALSE(done.load());
        (void)magic;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    GSYM(gdev_unoccupy)(0);
    t.join();
    EXPECT_FALSE(snap(0).shm_mapped);
}

// ---- teardown while a request occupies the record across a late answer

class LateAnswerTeardown : public DeviceFixture {
protected:
    // Device 1's core-utilisation request reaches the firmware, whose
    // answer is held back; the request keeps the record occupied.
    void start_request(unsigned link_timeout_ms)
    {
        std::string t = std::to_string(link_timeout_ms);
        // The write returns the number of characters written, so the length of the text is the
        // expected result.
        ASSERT_EQ((ssize_t)t.size(), sim_write_file("/sys/module/lindrove/parameters/msg_timeout_ms", t));
        hw_accel_set_fault(acc[1], HW_ACCEL_FAULT_LATE_ANSWER, 30, 0);
        occupant = std::thread([this] {
            rc = GSYM(gdev_occupied_core_util)(1, nullptr);
            ended_ns = ktime_get_ns();
            done = true;
        });
        // Waits until the request has reached the firmware. Otherwise the device could be removed
        // before the request is under way, which is not the case under test.
        ASSERT_TRUE(simtest::wait_until([&] { return !requests(1, 30).empty(); }, "the occupant's request"));
        ASSERT_EQ(1u, requests(1, 30).size());
        ASSERT_EQ(1, snap(1).occupy_num);
        t0 = ktime_get_ns();
    }
    // Lets the clock run while the test thread waits for its threads.
    void join_all()
    {
        // With the clock held, waits on virtual time would never end and the joins would hang. The
        // hold is taken again afterwards for the rest of the test.
        sim_time_hold(false);
        if (remover.joinable())
            remover.join();
        if (occupant.joinable())
            occupant.join();
        sim_time_hold(true);
    }
    // Enumerated again, the device comes back to ready and answers.
    void expect_back()
    {
        // The late-answer fault is taken off first; with it in place the utilisation request below
        // would be held back as well.
        hw_accel_clear_faults(acc[1]);
        ASSERT_EQ(4, sim_write_file("/sys/module/lindrove/parameters/msg_timeout_ms", "3000"));
        hw_pci_set_present(hw_accel_pci(acc[1]), true);
        hw_accel_hot_reset(acc[1]);
        pdev[1] = sim_pci_add(hw_accel_pci(acc[1]));
        ASSERT_NE(nullptr, pdev[1]);
        settle();
        gdev_snap s = snap(1);
        EXPECT_TRUE(s.registered && s.removed == 0 && s.shm_mapped);
        u32 util = 0;
        EXPECT_EQ(0, GSYM(gdev_occupied_core_util)(1, &util));
        EXPECT_EQ(2u, counts().num_dev);
    }
    void TearDown() override
    {
        // A failed assertion can leave a test with its threads running. They are joined here,
        // because destroying a joinable std::thread ends the program.
        if (remover.joinable() || occupant.joinable())
            join_all();
        DeviceFixture::TearDown();
    }

    std::thread occupant, remover;
    // Starts at 1, a value the tests do not expect from the request, so a request that never
    // finished cannot pass for one that did.
    std::atomic<int> rc{1};
    std::atomic<bool> done{false};
    std::atomic<u64> ended_ns{0};
    u64 t0 = 0;
};

TEST_F(LateAnswerTeardown, TeardownKeepsWaitingAndSaysSoEveryFiveSeconds)
{
    // An occupant that stays past 10 s of virtual time: the teardown keeps
    // the window and logs the wait at 5 s and 10 s, then completes.
    ASSERT_EQ(0, GSYM(gdev_occupy)(1));
    remover = std::thread([this] { EXPECT_EQ(0, remove(1)); });
    const char *line5 = "dev_id(1) still occupied. (occupy_num=1; waited_ms=5000)";
    const char *line10 = "dev_id(1) still occupied. (occupy_num=1; waited_ms=10000)";
    // The clock runs on its own while the test thread only watches.
    sim_time_hold(false);
    for (simtest::deadline d; d.running() && !gornesh_test::ring_contains(line5);)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(gornesh_test::ring_contains(line5));
    EXPECT_TRUE(snap(1).shm_mapped) << "the window stays while the occupant is inside";
    EXPECT_EQ(-EFAULT, GSYM(gdev_occupied_core_util)(1, nullptr)) << "no new occupant";
    for (simtest::deadline d; d.running() && !gornesh_test::ring_contains(line10);)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(gornesh_test::ring_contains(line10));
    EXPECT_TRUE(snap(1).shm_mapped);
    EXPECT_EQ(1, snap(1).occupy_num);
    // Lets the teardown finish. Without it join_all() would wait for the remover for ever.
    GSYM(gdev_unoccupy)(1);
    join_all();
    gdev_snap s = snap(1);
    EXPECT_FALSE(s.shm_mapped);
    EXPECT_FALSE(s.registered);
    EXPECT_EQ(1u, counts().num_dev);
    // Added again through the unified-device module, it comes back.
    EXPECT_EQ(0, add(1));
    send_ready(1);
    s = snap(1);
    EXPECT_TRUE(s.registered && s.removed == 0 && s.shm_mapped);
    EXPECT_EQ(0, GSYM(gdev_occupied_core_util)(1, nullptr));
}

TEST_F(LateAnswerTeardown, SurpriseRemovalEndsTheRequestAndThenTheTeardown)
{
    // The device is gone: the request ends at once, not at the link's
    // time-out, and the teardown that waited for it completes.
    start_request(600000);
    remover = std::thread([this] { sim_pci_hot_unplug(pdev[1]); });
    join_all();
    pdev[1] = nullptr;
    EXPECT_EQ(-EFAULT, rc.load());
    // Far below the link's 600 s: the clock runs on while the test's own
    // threads (which it does not wait for) are slow to be scheduled, so a
    // loaded machine sees a few seconds pass here.
    EXPECT_LT(ended_ns.load() - t0, 60000000000ull) << "ended when the device went";
    // The first such line is logged after 5 s of waiting, so its absence shows that the teardown
    // went on before that.
    EXPECT_FALSE(gornesh_test::ring_contains("still occupied"));
    gdev_snap s = snap(1);
    EXPECT_FALSE(s.shm_mapped);
    EXPECT_FALSE(s.registered);
    EXPECT_EQ(0, s.occupy_num);
    EXPECT_EQ(1u, counts().num_dev);
    // The late answer and the removal must leave nothing behind that keeps the device from being
    // enumerated and used again.
    expect_back();
}

}  // namespace
