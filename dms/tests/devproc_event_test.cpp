// Device events on the host: the adapter table the framework calls, the
// subscribe, clean and mask messages, a device's exception message on its
// way to subscribers and the black box, the per-device store and the save
// task that fills it.
#include <gtest/gtest.h>

#include "devproc_fixture.h"
#include "sim_wait.h"

#include <grottel.h>

#include "dms_event_adapt.h"

namespace {

using devmng_test::rd32;
using devproc_test::ProcFixture;

// Value-initialises the whole record first, so two events built from the same arguments agree in
// every byte that is not set here. Tests that copy an event and change one field rely on that. The
// serial number defaults to 0 because most tests do not look at it.
dms_event_para make_event(u32 id, u16 dev, u8 assertion, u32 serial = 0)
{
    dms_event_para e{};
    e.event_id = id;
    e.deviceid = dev;
    e.assertion = assertion;
    e.notify_serial_num = serial;
    return e;
}

// The helpers read the module's state through its own symbols instead of keeping a copy, so each
// check sees what the module holds at that moment. Tests that unload the module themselves clear
// the fixture's loaded flag straight afterwards.
class Events : public ProcFixture {
protected:
    // Message 23 as device `dev`'s firmware sends it (mark 0xA5A5), or with
    // another mark through the raw form; the host's answer record.
    hw_accel_d2h_record exception(int dev, const dms_event_para &e, int mark = -1)
    {
        uint32_t seq;
        // A negative mark means "as the firmware would send it". Any other value needs the raw
        // path, because there the test writes the message bytes itself.
        if (mark < 0) {
            seq = hw_accel_send(acc[dev], 23, &e, sizeof(e));
        } else {
            std::vector<uint8_t> m = devmng_test::dev_msg(23, 0);
            // Narrowed to 16 bits before the copy, because the mark fills only bytes 8 and 9.
            // Bytes 10 and 11 belong to the result, and the event record starts at byte 20.
            uint16_t v = (uint16_t)mark;
            std::memcpy(m.data() + 8, &v, 2);
            std::memcpy(m.data() + 20, &e, sizeof(e));
            seq = hw_accel_send_raw(acc[dev], 0, 5, m.data(), m.size(), (uint32_t)m.size());
        }
        // The record is fetched by sequence number only after the traffic has settled; a fetch
        // straight after the send could come before the host's answer.
        settle();
        hw_accel_d2h_record rec{};
        EXPECT_TRUE(hw_accel_d2h_get(acc[dev], seq, &rec));
        return rec;
    }
    // Reads the count under the holder's own lock, since the save task may be adding or deleting
    // nodes at the same time. Tests also call it after an unload, to see that the count went back
    // to 0.
    u32 stored(u32 dev)
    {
        dms_dev_event_holder *h = GSYM(dms_get_device_event)(dev);
        mutex_lock(&h->lock);
        u32 n = h->event_num;
        mutex_unlock(&h->lock);
        return n;
    }
    // Returns up to max stored events of the device. The buffer has one element more than max, so
    // that its data pointer is valid even for max 0, and count starts at 0xEE: a call that
    // reported success without writing it would return 238 elements and fail the caller's size
    // check.
    std::vector<dms_event_para> para(u32 dev, u32 max)
    {
        std::vector<dms_event_para> out(max + 1);
        u32 count = 0xEE;
        EXPECT_EQ(0, GSYM(dms_get_event_para)(dev, out.data(), max, &count));
        out.resize(count);
        return out;
    }
    // Waits (bounded) until device dev's store holds n events.
    bool wait_stored(u32 dev, u32 n)
    {
        for (simtest::deadline d; d.running() && stored(dev) != n;)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Asks again after the loop, so the result tells whether the count was reached, and not
        // merely that waiting stopped.
        return stored(dev) == n;
    }
};

// Flips one byte at a time over the whole record and expects dms_event_same to notice exactly the
// listed bytes. Bytes 0 to 3, 17, 21 to 23, 26, 27 and everything from 32 on must not matter. A
// change to the record's layout or to the comparison has to be followed in this list.
TEST_F(Events, IdentityComparesItsBytesOnly)
{
    // Bytes a record's identity is made of; the rest may differ.
    std::vector<bool> compared(DMS_EVENT_PARA_LEN, false);
    for (int b : {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 19, 20, 24, 25, 28, 29, 30, 31})
        compared[b] = true;
    dms_event_para base = make_event(0x80e01801, 1, 1, 7);
    for (int b = 0; b < DMS_EVENT_PARA_LEN; b++) {
        dms_event_para other = base;
        // XOR with a nonzero constant changes the byte whatever it held, so no position can pass
        // by accident.
        reinterpret_cast<uint8_t *>(&other)[b] ^= 0x5A;
        EXPECT_EQ(!compared[b], GSYM(dms_event_same)(&base, &other)) << "byte " << b;
    }
}

TEST_F(Events, TheAdapterTableReachesTheDevice)
{
    ASSERT_TRUE(GSYM(grottel_adapt_set)());
    // Subscribe and clean through the table the framework holds.
    int rc = GSYM(grottel_adapt_call)(
        [](dms_event_adapt *ops, void *) { return ops->subscribe_from_device(0) | ops->clean_to_device(1); }, nullptr);
    // The two return codes were joined with OR, so 0 here means that both calls succeeded. They
    // went to different devices, which is why the requests are looked for on device 0 (message 22)
    // and device 1 (message 24).
    EXPECT_EQ(0, rc);
    ASSERT_EQ(1u, requests(0, 22).size());
    ASSERT_EQ(1u, requests(1, 24).size());
    const std::vector<uint8_t> sub = requests(0, 22)[0].request;
    EXPECT_EQ(0u, rd32(sub.data()));
    // The word at byte 8 holds two 16-bit fields: the host's mark 0x5A5A in the low half and the
    // result in the high half. The result is sent as 26, so a device that never fills it in can be
    // told from one that reports 0.
    EXPECT_EQ(0x5A5Au, rd32(sub.data() + 8) & 0xFFFF);
    EXPECT_EQ(26u, rd32(sub.data() + 8) >> 16) << "result preset";
    EXPECT_TRUE(gornesh_test::ring_contains("Subscribe from device success. (phy_id=0)"));
    EXPECT_TRUE(gornesh_test::ring_contains("Clean event to device success. (phy_id=1)"));

    // Only the mask's low 8 bits go to the framework and the device.
    EXPECT_EQ(0, GSYM(dms_event_mask_event_code)(0, 0x1234, 0x1FF));
    ASSERT_EQ(1u, requests(0, 25).size());
    const std::vector<uint8_t> mask = requests(0, 25)[0].request;
    // The payload starts at byte 20 with the event code, and the mask follows at byte 24. The mask
    // was passed as 0x1FF, and 0x1FF & 0xFF = 0xFF, which the log line below prints as 255.
    EXPECT_EQ(0x1234u, rd32(mask.data() + 20));
    EXPECT_EQ(0xFFu, rd32(mask.data() + 24));
    EXPECT_TRUE(gornesh_test::ring_contains("Mask event to device success. (phyid=0; event_code=0x1234; mask=255)"));
    // Raises the code that was just masked. Masking does not stop the distribution: the event is
    // still counted, and its record carries the masked flag.
    exception(0, make_event(0x1234, 0, 1));
    grottel_distribute_rec d{};
    ASSERT_EQ(1u, GSYM(grottel_distribute_count)());
    ASSERT_EQ(0, GSYM(grottel_distribute_get)(0, &d));
    EXPECT_TRUE(d.masked);

    // Failures: no channel (11), a reply left at 26 or with another mark
    // (7), a framework that refuses the mask (its result, device untold).
    EXPECT_EQ(11, GSYM(dms_event_subscribe_from_device)(5));
    EXPECT_TRUE(gornesh_test::ring_contains("Get no trans chan failed. (phy_id=5)"));
    EXPECT_EQ(11, GSYM(dms_event_clean_to_device)(5));
    EXPECT_TRUE(gornesh_test::ring_contains("Get no trans failed. (phy_id=5)"));
    hw_accel_set_fault(acc[1], HW_ACCEL_FAULT_RESULT_LEFT, 22, 0);
    // The send itself worked (ret=0 in the log) and the mark is right, yet the call returns 7
    // because the result still holds the preset 26.
    EXPECT_EQ(7, GSYM(dms_event_subscribe_from_device)(1));
    EXPECT_TRUE(gornesh_test::ring_contains("Send message to device failed. (dev_id=1; result=26; valid=0x5a5a; ret=0)"));
    hw_accel_clear_faults(acc[1]);
    hw_accel_set_fault(acc[1], HW_ACCEL_FAULT_WRONG_MARK, 25, 0);
    EXPECT_EQ(7, GSYM(dms_event_mask_event_code)(1, 9, 1));
    EXPECT_TRUE(gornesh_test::ring_contains("Mask event code to device failed. (phyid=1; event_code=0x9; mask=1; ret=7)"));
    hw_accel_clear_faults(acc[1]);
    // Taken before the refused call, so that the later comparison shows that no further message 25
    // reached device 0.
    size_t before = requests(0, 25).size();
    // The framework is asked first and its own error comes back unchanged. Had the device been
    // told first, host and device would disagree about the mask after such a refusal.
    EXPECT_EQ(-EINVAL, GSYM(dms_event_mask_event_code)(64, 9, 1));
    EXPECT_TRUE(gornesh_test::ring_contains("Mask event code in host failed. (phyid=64; event_code=0x9; mask=1; ret=-22)"));
    EXPECT_EQ(before, requests(0, 25).size());

    // The shared-zone readers turn every failure into 7.
    u32 health[DEVDRV_HEALTH_CODE_NUM] = {};
    dms_event_code_entry codes[DEVDRV_EVENT_CODE_NUM] = {};
    EXPECT_EQ(0, GSYM(dms_get_health_code_from_bar)(0, health, DEVDRV_HEALTH_CODE_NUM));
    // The length has to match exactly: 3 entries are refused although the buffer is larger than
    // that.
    EXPECT_EQ(7, GSYM(dms_get_health_code_from_bar)(0, health, 3));
    EXPECT_EQ(7, GSYM(dms_get_health_code_from_bar)(64, health, DEVDRV_HEALTH_CODE_NUM));
    EXPECT_EQ(7, GSYM(dms_get_event_code_from_bar)(0, nullptr, DEVDRV_HEALTH_CODE_NUM, codes, DEVDRV_EVENT_CODE_NUM));

    ASSERT_EQ(0, sim_module_unload(module_name()));
    loaded = false;
    // The table is registered only while the module is loaded, so after the unload the framework
    // must no longer hold it.
    EXPECT_FALSE(GSYM(grottel_adapt_set)());
}

TEST_F(Events, ExceptionsReachSubscribersAndTheBlackBox)
{
    // Subscribes before anything is raised, under an arbitrary subscriber id that the later get
    // uses again.
    ASSERT_EQ(0, GSYM(grottel_subscribe)(4242, GROTTEL_ALL_DEVICES));
    // The device names itself 9: the host's id and serial number replace it.
    hw_accel_d2h_record rec = exception(1, make_event(0x80e01801, 9, 1, 0xDEAD));
    EXPECT_TRUE(rec.answered);
    EXPECT_EQ(0, rec.result);
    ASSERT_EQ(512u, rec.answer_len);
    EXPECT_EQ(0x5A5Au, rd32(rec.answer.data() + 8) >> 16) << "the result field marks the answer";
    dms_event_para got{};
    ASSERT_EQ(0, GSYM(grottel_subscriber_get)(4242, &got));
    EXPECT_EQ(0x80e01801u, got.event_id);
    EXPECT_EQ(1u, got.deviceid);
    // The first event taken gets number 1 in place of the 0xDEAD the device sent, just as the
    // device id 9 became 1 according to the sender.
    EXPECT_EQ(1u, got.notify_serial_num);
    EXPECT_EQ(1u, GSYM(grottel_black_box_count)());
    std::vector<devdrv_black_box_user> bb;
    // The drain also returns records written when the devices started, so only those with this
    // exception code are kept for the count.
    for (const auto &u : bb_drain())
        if (u.exception_code == 0x80e01801u)
            bb.push_back(u);
    ASSERT_EQ(1u, bb.size()) << "beside the device's start records";
    EXPECT_EQ(1u, bb[0].devid);
    // A cleared event is distributed but not recorded.
    exception(1, make_event(0x80e01801, 1, 0));
    // Two events distributed, the raised and the cleared one, but still a single black box entry.
    EXPECT_EQ(2u, GSYM(grottel_distribute_count)());
    EXPECT_EQ(1u, GSYM(grottel_black_box_count)());

    // A host-side mark, and device 64 (past the dispatcher), are refused
    // with 3 and no answer.
    rec = exception(0, make_event(1, 0, 1), 0x5A5A);
    EXPECT_EQ(3, rec.result);
    EXPECT_EQ(0u, rec.answer_len);
    // The log prints the mark in decimal: 0x5A5A is 23130.
    EXPECT_TRUE(gornesh_test::ring_contains("Invalid message from device. (dev_id=0; valid=23130)"));
    std::vector<uint8_t> m = devmng_test::dev_msg(23, 64);
    uint16_t mark = 0xA5A5;
    std::memcpy(m.data() + 8, &mark, 2);
    u32 ack = 0;
    // The handler is called directly here, because no model device 64 exists that could send the
    // message. ack starts at 0 and must stay so, which means no answer length was set.
    EXPECT_EQ(3, GSYM(gproc_event_msg)(m.data(), &ack));
    EXPECT_EQ(0u, ack);
    // Still the two events from before: neither refused message got as far as the distribution.
    EXPECT_EQ(2u, GSYM(grottel_distribute_count)());
}

TEST_F(Events, TheStoreKeepsOneNodePerRaisedEvent)
{
    dms_event_para a = make_event(0x10, 1, 1, 5), b = make_event(0x20, 1, 1), c = make_event(0x30, 1, 1);
    EXPECT_EQ(0, GSYM(dms_add_event_in_local)(&a));
    dms_event_para again = a;
    // The serial number is not part of an event's identity, so this copy is a duplicate. Adding it
    // returns 0 but stores nothing, and the number 5 of the first copy is found again further
    // down.
    again.notify_serial_num = 99;
    EXPECT_EQ(0, GSYM(dms_add_event_in_local)(&again));
    EXPECT_EQ(1u, stored(1)) << "the same event is stored once";
    EXPECT_EQ(0, GSYM(dms_add_event_in_local)(&b));
    EXPECT_EQ(0, GSYM(dms_add_event_in_local)(&c));
    EXPECT_TRUE(para(1, 0).empty());
    // Three events are stored and two are asked for: the list starts at the newest, so 0x30 and
    // 0x20 come back and 0x10 is left out.
    auto two = para(1, 2);
    ASSERT_EQ(2u, two.size());
    EXPECT_EQ(0x30u, two[0].event_id) << "newest first";
    EXPECT_EQ(0x20u, two[1].event_id);
    EXPECT_EQ(3u, para(1, 10).size());
    EXPECT_EQ(5u, para(1, 10)[2].notify_serial_num) << "the first copy stays";
    // Each device has a store of its own; the events of device 1 do not show up under device 0.
    EXPECT_TRUE(para(0, 10).empty());

    // A clearing record matches whatever its assertion and later bytes.
    dms_event_para clear = a;
    clear.assertion = 0;
    clear.notify_serial_num = 1234;
    clear.rest[100] = 0x77;
    EXPECT_EQ(0, GSYM(dms_save_remote_event_in_local)(&clear));
    // An assertion of 0 made the save function delete instead of add, which takes the count from 3
    // to 2.
    EXPECT_EQ(2u, stored(1));
    // The node is already gone. Deleting it again is no error, it returns 0 and only leaves the
    // log line checked next.
    EXPECT_EQ(0, GSYM(dms_del_event_in_local)(&clear));
    EXPECT_TRUE(gornesh_test::ring_contains("cannot find the event node. (event_id=0x10, dev_id=1)"));
    dms_event_para other = b;
    other.assertion = 2;
    EXPECT_EQ(0, GSYM(dms_save_remote_event_in_local)(&other));
    EXPECT_EQ(2u, stored(1)) << "other assertion values change nothing";

    struct Case {
        u16 dev;
        bool add;
        int rc;
        const char *log;
    } bad[] = {{64, true, 8, "Invalid device id. (dev_id=64; event_id=0x20)"},
               {64, false, 3, "Invalid device id. (dev_id=64; event_id=32)"}};
    // The same bad device id gives 8 from the add and 3 from the delete, and the two log lines
    // differ as well: the add prints the event id in hexadecimal (0x20), the delete in decimal
    // (32).
    for (const auto &k : bad) {
        dms_event_para e = b;
        e.deviceid = k.dev;
        EXPECT_EQ(k.rc, k.add ? GSYM(dms_add_event_in_local)(&e) : GSYM(dms_del_event_in_local)(&e)) << k.log;
        EXPECT_TRUE(gornesh_test::ring_contains(k.log)) << k.log;
    }
    u32 count = 0xEE;
    dms_event_para buf[1];
    EXPECT_EQ(7, GSYM(dms_get_event_para)(64, buf, 1, &count));
    // A refused query leaves the caller's count untouched, so callers must check the return code
    // before using it.
    EXPECT_EQ(0xEEu, count);
}

TEST_F(Events, AFullStoreDropsItsOldestEvents)
{
    // Five events more than fit. Their ids run upwards from 0x1000, so the ones pushed out are
    // 0x1000 to 0x1004 and the oldest that remains is 0x1005.
    const u32 extra = 5;
    for (u32 i = 0; i < DMS_EVENT_STORE_MAX + extra; i++) {
        dms_event_para e = make_event(0x1000 + i, 0, 1);
        // Adding to a full store still succeeds; the loss shows only in the drop counter and the
        // log.
        ASSERT_EQ(0, GSYM(dms_add_event_in_local)(&e)) << i;
    }
    EXPECT_EQ((u32)DMS_EVENT_STORE_MAX, stored(0));
    EXPECT_EQ(extra, GSYM(dms_event_store_dropped)(0));
    auto all = para(0, DMS_EVENT_STORE_MAX + extra);
    ASSERT_EQ((size_t)DMS_EVENT_STORE_MAX, all.size());
    EXPECT_EQ(0x1000u + DMS_EVENT_STORE_MAX + extra - 1, all.front().event_id);
    EXPECT_EQ(0x1000u + extra, all.back().event_id) << "the oldest went";
    // Counts the log lines about the full store. One line is expected although five events were
    // dropped, so a flood of events does not flood the log too.
    u32 lines = 0, n = GSYM(tamsolt_line_count)();
    for (u32 i = 0; i < n; i++) {
        tamsolt_line line{};
        if (GSYM(tamsolt_line_get)(i, &line) == 0 && strstr(line.text, "Event store full"))
            lines++;
    }
    EXPECT_EQ(1u, lines);
    // The stored events are freed with the module (the sanitizer's leak
    // check sees any left).
    ASSERT_EQ(0, sim_module_unload(module_name()));
    loaded = false;
    EXPECT_EQ(0u, stored(0));
}

TEST_F(Events, TheSaveTaskStoresTheFrameworksExceptions)
{
    EXPECT_FALSE(GSYM(dms_remote_event_save_running)());
    ASSERT_EQ(0, GSYM(dms_remote_event_save_in_local_init)());
    EXPECT_TRUE(GSYM(dms_remote_event_save_running)());
    // Raised through the devices, so the events take the whole way: handler, framework, save task,
    // store. The task works on its own schedule, hence the bounded waits instead of direct checks.
    exception(0, make_event(0x51, 0, 1));
    exception(1, make_event(0x52, 1, 1));
    exception(1, make_event(0x53, 1, 1));
    ASSERT_TRUE(wait_stored(0, 1));
    // Both events of device 1 must be stored before the clear is sent. Otherwise the later wait
    // for a count of 1 could already be met while only one of them had arrived.
    ASSERT_TRUE(wait_stored(1, 2));
    exception(1, make_event(0x52, 1, 0));
    ASSERT_TRUE(wait_stored(1, 1));
    // The clear took out 0x52 by its identity, so the one event left is 0x53.
    EXPECT_EQ(0x53u, para(1, 4)[0].event_id);
    GSYM(dms_remote_event_save_in_local_exit)();
    EXPECT_FALSE(GSYM(dms_remote_event_save_running)());
    EXPECT_TRUE(gornesh_test::ring_contains("dms save remote exception in local task exit"));
    // Started again, the task is stopped by the module's unload.
    ASSERT_EQ(0, GSYM(dms_remote_event_save_in_local_init)());
    ASSERT_EQ(0, sim_module_unload(module_name()));
    loaded = false;
    // Stopping the task by unload must also leave the store empty, although events were still in
    // it when the unload began.
    EXPECT_EQ(0u, stored(1));
}

}  // namespace
