// The link over two accelerator endpoints, driven as the host device
// manager drives it: ready, every message id both ways, DMA, device
// memory reads, facts, the firmware's faults, removal and hot reset.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "lindrove_fixture.h"

#include <linux/dma-mapping.h>
#include <linux/io.h>

namespace lindrove_test {
namespace {

// Probing alone reports both devices to the startup callback but brings no ready message.
// Registering the client releases one ready per device, whose bytes are compared with what the
// model holds.
TEST_F(LinkTest, ReadyComesOnlyAfterTheClientRegisteredWithEveryFieldAsSet)
{
    struct lpeer_state *st = peer();
    EXPECT_EQ(2u, st->startup_num);
    EXPECT_EQ(0u, st->startup_ids[0]);
    EXPECT_EQ(1u, st->startup_ids[1]);
    EXPECT_EQ(2, st->dev_added);
    EXPECT_EQ(0u, hw_accel_ready_count(acc[0]));
    EXPECT_EQ(0, st->msgs);

    register_client();
    ASSERT_EQ(2, st->msgs);
    for (int i = 0; i < 2; i++) {
        // The log order between devices is not assumed: each entry is matched through its own
        // devid.
        const lpeer_msg &m = st->log[i];
        EXPECT_EQ(1u, m.msg_id);
        EXPECT_EQ(0x5A5Au, rd16(m.bytes + 8));
        uint8_t want[ACCEL_READY_INFO_BYTES];
        hw_accel_ready_get(acc[m.devid], want, sizeof(want));
        EXPECT_EQ(0, std::memcmp(want, m.bytes + 20, sizeof(want))) << "device " << m.devid;
        // The word at 0x70 of the ready data is the core count and differs per device, 8 for
        // device 0 and 9 for device 1, so swapped contents would fail.
        EXPECT_EQ(8u + m.devid, rd32(m.bytes + 20 + 0x70));
        EXPECT_EQ(0xd1e00000u + m.devid, rd32(m.bytes + 20 + 0xd0));
    }
    hw_accel_d2h_record rec;
    // Ready is the first message a device sends, hence sequence 1.
    ASSERT_TRUE(hw_accel_d2h_get(acc[0], 1, &rec));
    EXPECT_TRUE(rec.answered);
    EXPECT_TRUE(rec.ok);
    EXPECT_EQ(512u, rec.answer_len);
    EXPECT_EQ(0u, rd32(rec.answer.data()));  // the handler wrote the owning device id
    EXPECT_EQ(1u, hw_accel_ready_count(acc[1]));
}

// Every host-to-device id: sent as the device manager sends it, on the
// channel it uses, answered with its layout and mark.
struct h2d_case {
    uint32_t id;
    // True sends through a queue handle, which the model records as slot 1; false uses the common
    // channel, slot 0.
    bool queue;
    // Bytes sent, and bytes the caller's buffer offers for the answer.
    uint32_t in, room;
    uint32_t answer_len;
    bool rule_a;  // mark replaced by 0xA5A5 (result 0); else mark kept and the result below
    // Looked at only when rule_a is false. Id 21 alone expects something other than 0, as no
    // process has been bound when it is asked.
    uint16_t result = 0;
};
// The order matters: the model's request log is compared with this table index by index. Id 21
// must also stay ahead of id 31, which makes a binding and could change its result.
const h2d_case kH2d[] = {
    {0, false, 512, 512, 512, false},  {7, false, 512, 512, 512, false},  {9, true, 52, 52, 52, true},
    {15, false, 512, 512, 84, false},  {17, false, 512, 512, 512, false}, {18, false, 512, 512, 512, false},
    {19, true, 512, 512, 512, false},  {20, true, 512, 512, 512, false},  {21, false, 512, 512, 40, false, ACCEL_RESULT_NO_PROCESS},
    {22, true, 512, 512, 512, false},  {24, true, 512, 512, 512, false},  {25, true, 512, 512, 512, false},
    {26, false, 512, 512, 40, false},  {27, false, 512, 512, 20, false},  {30, true, 36, 36, 36, true},
    {31, false, 512, 512, 44, false},  {33, true, 508, 508, 64, true},
};

TEST_F(LinkTest, EveryHostRequestIsAnsweredWithItsLayoutAndMark)
{
    register_client();
    void *q[2];
    for (int d = 0; d < 2; d++) {
        q[d] = sym<void *(*)(u32)>("lpeer_open_queue")((u32)d);
        ASSERT_NE(nullptr, q[d]);
        // The handle must lead back to the device it was opened for, or a later queue send would
        // reach the wrong one.
        EXPECT_EQ(d, LDV(devdrv_get_msg_chan_devid)(q[d]));
    }
    for (int d = 0; d < 2; d++) {
        for (const h2d_case &c : kH2d) {
            SCOPED_TRACE("device " + std::to_string(d) + " id " + std::to_string(c.id));
            // Id 18 takes a chunk word instead of the usual 26. 0xC1F4 has both top bits that the
            // time zone test sets on its first and last chunk, plus 0x1F4 = 500, so a single
            // message makes up the whole transfer.
            std::vector<uint8_t> m = host_msg((uint32_t)d, c.id, c.id == 18 ? 0xC1F4 : 26);
            uint32_t pid = 4242;
            std::memcpy(m.data() + 20, &pid, 4);
            uint32_t len = 0;
            int rc = c.queue ? LDV(devdrv_sync_msg_send)(q[d], m.data(), c.in, c.room, &len)
                             : send_common((uint32_t)d, m, c.in, c.room, &len);
            ASSERT_EQ(0, rc);
            EXPECT_EQ(c.answer_len, len);
            // The id word at offset 4 must survive the exchange, since the answer lands in the
            // request's buffer.
            EXPECT_EQ(c.id, rd32(m.data() + 4));
            if (c.rule_a) {
                // One 32-bit read covers two fields: mark 0xA5A5 in the low half and result 0 in
                // the high half.
                EXPECT_EQ(0xA5A5u, rd32(m.data() + 8));
            } else {
                EXPECT_EQ(0x5A5Au, rd16(m.data() + 8));
                EXPECT_EQ(c.result, rd16(m.data() + 10));
            }
        }
        std::vector<hw_accel_h2d_record> reqs = hw_accel_requests(acc[d]);
        // The table has 17 entries, so exactly 17 requests must have been taken; a repeated send
        // would show here.
        ASSERT_EQ(std::size(kH2d), reqs.size());
        for (size_t i = 0; i < reqs.size(); i++) {
            EXPECT_EQ(kH2d[i].id, reqs[i].msg_id);
            EXPECT_EQ(kH2d[i].queue ? 1u : 0u, reqs[i].slot);
            EXPECT_EQ(kH2d[i].in, reqs[i].len);
        }
    }
    // Payload values of the ids whose answers the callers read: the device
    // process the host bound, and the share of busy cores.
    bind_on_device(0, 777, 4343);
    std::vector<uint8_t> m = host_msg(0, 21);
    uint32_t host_pid = 4343, len = 0;
    // Id 21 takes the host pid at offset 32 and answers with the device process at offset 20, here
    // 777 for 4343.
    std::memcpy(m.data() + 32, &host_pid, 4);
    ASSERT_EQ(0, send_common(0, m, 512, 512, &len));
    EXPECT_EQ(0u, rd16(m.data() + 10));
    EXPECT_EQ(777u, rd32(m.data() + 20));
    m = host_msg(0, 9, 26, 52);
    ASSERT_EQ(0, LDV(devdrv_sync_msg_send)(q[0], m.data(), 52, 52, &len));
    EXPECT_NE(0u, rd64(m.data() + 20));  // the cycle count
    hw_accel_set_load(acc[0], HW_ACCEL_AI_CORE, 4);
    m = host_msg(0, 30, 26, 36);
    ASSERT_EQ(0, LDV(devdrv_sync_msg_send)(q[0], m.data(), 36, 36, &len));
    // The answer is a percentage in whole numbers: 4 busy cores out of 8 in use would give 400 / 8
    // = 50.
    EXPECT_EQ(400u / hw_accel_core_inuse(acc[0], HW_ACCEL_AI_CORE), rd32(m.data() + 32));
    for (int d = 0; d < 2; d++)
        EXPECT_EQ(0, LDV(devdrv_pcimsg_free_non_trans_queue)(q[d]));
    // Once freed, the handle no longer names a device.
    EXPECT_EQ(-EINVAL, LDV(devdrv_get_msg_chan_devid)(q[0]));
}

TEST_F(LinkTest, TimeZoneChunksAreReassembledByTheChunkWord)
{
    // One byte more than a chunk carries. The payload starts at offset 12, so a 512-byte message
    // has room for 500 and the second chunk holds the single byte left.
    std::vector<uint8_t> file(501);
    for (size_t i = 0; i < file.size(); i++)
        file[i] = (uint8_t)(i * 7);
    // The low bits of both words give the full size, 0x1F5 = 501, not the size of the chunk.
    // 0x8000 is set on the first chunk and 0x4000 on the last.
    const uint16_t words[2] = {0x81F5, 0x41F5};
    for (int i = 0; i < 2; i++) {
        std::vector<uint8_t> m = host_msg(0, 18, words[i]);
        size_t n = i == 0 ? 500 : 1;
        // The second pass copies from offset 500, the one byte that remains.
        std::memcpy(m.data() + 12, file.data() + 500 * i, n);
        uint32_t len = 0;
        ASSERT_EQ(0, send_common(0, m, 512, 512, &len));
        EXPECT_EQ(0u, rd16(m.data() + 10));
    }
    // Comparing vectors also compares their sizes, so a padded or cut-off file fails.
    EXPECT_EQ(file, hw_accel_time_payload(acc[0], 18));
}

// Every device-to-host id reaches the handler with the owning device id;
// the firmware checks the answer (length, mark, result).
TEST_F(LinkTest, EveryDeviceMessageReachesItsHandlerAndTheAnswerPassesTheFirmwareCheck)
{
    register_client();
    // Registration has just logged a ready message per device. Dropping those leaves only the
    // messages sent below to be counted.
    sym<void (*)()>("lpeer_reset_log")();
    const uint32_t ids[] = {2, 3, 4, 5, 8, 13, 14, 16, 23, 28, 29, 31, 32};
    std::vector<std::pair<int, uint32_t>> sent;
    for (int d = 0; d < 2; d++)
        for (uint32_t id : ids) {
            // The id and the device number travel in the payload, so each logged message can be
            // checked against its true origin instead of its position in the log.
            uint8_t payload[16] = {(uint8_t)id, 0xee, (uint8_t)d};
            // Sequence numbers are counted per device, so each is kept together with its device.
            sent.emplace_back(d, hw_accel_send(acc[d], id, payload, sizeof(payload)));
        }
    sim_run_pending();
    struct lpeer_state *st = peer();
    // 13 ids from 2 devices make 26 messages, none lost and none handled twice.
    ASSERT_EQ((int)(2 * std::size(ids)), st->msgs);
    for (int i = 0; i < st->msgs; i++) {
        const lpeer_msg &m = st->log[i];
        EXPECT_EQ(m.bytes[20], (uint8_t)m.msg_id);
        EXPECT_EQ(m.devid, m.bytes[22]) << "message of device " << (int)m.bytes[22] << " handled for " << m.devid;
        // Ids 23 and 32 reach the handler with the mark 0xA5A5, the others with 0x5A5A.
        uint16_t mark = (m.msg_id == 23 || m.msg_id == 32) ? 0xA5A5 : 0x5A5A;
        EXPECT_EQ(mark, rd16(m.bytes + 8)) << m.msg_id;
    }
    for (auto &s : sent) {
        hw_accel_d2h_record rec;
        ASSERT_TRUE(hw_accel_d2h_get(acc[s.first], s.second, &rec));
        EXPECT_TRUE(rec.answered && rec.ok) << "device " << s.first << " id " << rec.msg_id;
        EXPECT_EQ(512u, rec.answer_len);
        // The handler writes the device id it was given into the first answer word, so this shows
        // that the answer went back to the device that asked.
        EXPECT_EQ((uint32_t)s.first, rd32(rec.answer.data()));
    }
}

TEST_F(LinkTest, DeviceMessagesWithoutAClientOrWithABadMarkFailTheFirmwareCheck)
{
    // Before registration (the early-ready case) nobody takes the message.
    uint32_t seq = hw_accel_send(acc[0], 2, nullptr, 0);
    sim_run_pending();
    hw_accel_d2h_record rec;
    ASSERT_TRUE(hw_accel_d2h_get(acc[0], seq, &rec));
    EXPECT_TRUE(rec.answered);
    EXPECT_FALSE(rec.ok);
    // Refused but still answered: the device gets an error with no answer bytes and is not left
    // waiting.
    EXPECT_EQ(-ENODEV, rec.result);
    EXPECT_EQ(0u, rec.answer_len);

    register_client();
    std::vector<uint8_t> bad = host_msg(0, 8, 0);
    // Changes the low byte only, turning the mark 0x5A5A into 0x5A11, while id and length stay
    // valid. The refusal can then come from nothing but the mark.
    bad[8] = 0x11;
    // The raw send leaves the message as built; its last argument is the length told to the host,
    // apart from the number of bytes written.
    seq = hw_accel_send_raw(acc[0], 0, DEVDRV_COMMON_MSG_DEVMNG, bad.data(), bad.size(), 512);
    sim_run_pending();
    ASSERT_TRUE(hw_accel_d2h_get(acc[0], seq, &rec));
    EXPECT_EQ(-EINVAL, rec.result);
    EXPECT_FALSE(rec.ok);
}

// Clearing the model's records drops the requests taken and the answered
// messages' records; the link goes on as before and new messages get
// records again.
TEST_F(LinkTest, ClearedRecordsLeaveTheLinkWorking)
{
    register_client();
    uint32_t len = 0;
    std::vector<uint8_t> m = host_msg(0, 7);
    ASSERT_EQ(0, send_common(0, m, 512, 512, &len));
    uint32_t seq = hw_accel_send(acc[0], 2, nullptr, 0);
    sim_run_pending();
    hw_accel_d2h_record rec;
    ASSERT_TRUE(hw_accel_d2h_get(acc[0], seq, &rec));
    // The message must be answered before the clear, because only the records of answered messages
    // are dropped.
    ASSERT_TRUE(rec.answered);
    ASSERT_EQ(1u, hw_accel_requests(acc[0]).size());

    hw_accel_clear_records(acc[0]);
    EXPECT_TRUE(hw_accel_requests(acc[0]).empty());
    EXPECT_FALSE(hw_accel_d2h_get(acc[0], seq, &rec));

    m = host_msg(0, 7);
    ASSERT_EQ(0, send_common(0, m, 512, 512, &len));
    EXPECT_EQ(512u, len);
    uint32_t next = hw_accel_send(acc[0], 2, nullptr, 0);
    sim_run_pending();
    // Sequence numbers are not handed out again after a clear, so an old number cannot find a new
    // record.
    EXPECT_NE(seq, next);
    ASSERT_TRUE(hw_accel_d2h_get(acc[0], next, &rec));
    EXPECT_TRUE(rec.answered);
    std::vector<hw_accel_h2d_record> reqs = hw_accel_requests(acc[0]);
    // Just the request sent after the clear; the earlier one must not come back.
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(7u, reqs[0].msg_id);
}

TEST_F(LinkTest, AnAnswerLongerThanTheRoomOrALengthPastTheSlotIsRefused)
{
    register_client();
    struct lpeer_state *st = peer();
    // Handler answers 2000 bytes into a 1024-byte slot: refused, nothing written.
    st->answer_len = 2000;
    uint32_t seq = hw_accel_send(acc[0], 8, nullptr, 0);
    sim_run_pending();
    hw_accel_d2h_record rec;
    ASSERT_TRUE(hw_accel_d2h_get(acc[0], seq, &rec));
    // 2000 bytes do not fit the 1024-byte slot. The answer is refused as a whole and not cut to
    // size, so its length stays 0.
    EXPECT_EQ(-EMSGSIZE, rec.result);
    EXPECT_EQ(0u, rec.answer_len);
    // Zero turns the forced length off again; otherwise the last send of this test would be
    // refused too.
    st->answer_len = 0;
    // The device names more bytes than its slot holds.
    std::vector<uint8_t> m = host_msg(0, 8, 0);
    // 5000 is merely the length announced; the bytes written are those of m. The host has to
    // reject the number before it reads that far.
    seq = hw_accel_send_raw(acc[0], 0, DEVDRV_COMMON_MSG_DEVMNG, m.data(), m.size(), 5000);
    sim_run_pending();
    ASSERT_TRUE(hw_accel_d2h_get(acc[0], seq, &rec));
    EXPECT_EQ(-EMSGSIZE, rec.result);
    // The link carries on with the next message.
    seq = hw_accel_send(acc[0], 8, nullptr, 0);
    sim_run_pending();
    ASSERT_TRUE(hw_accel_d2h_get(acc[0], seq, &rec));
    EXPECT_TRUE(rec.ok);
}

// Host-to-device faults: each ends in a clear error, nothing written past
// the caller's buffer (the sanitizer checks the heap copy of exact size).
struct fault_case {
    const char *name;
    hw_accel_fault fault;
    // Its meaning depends on the fault: for the answer length fault it is the number of bytes the
    // firmware claims.
    int64_t arg;
    // Size of the caller's buffer and at the same time the room named to the link.
    uint32_t room;
    int want;
};
// The two length errors differ on purpose. 600 bytes fit the 1024-byte slot but not the caller's
// 512, which gives -EMSGSIZE; a length the slot itself cannot hold is a device error, -EIO.
const fault_case kFaults[] = {
    {"no answer", HW_ACCEL_FAULT_NO_ANSWER, 0, 512, -ETIMEDOUT},
    {"answer longer than the room", HW_ACCEL_FAULT_ANSWER_LENGTH, 600, 512, -EMSGSIZE},
    {"answer length past the slot", HW_ACCEL_FAULT_LENGTH_PAST_SLOT, 0, 512, -EIO},
};

TEST_F(LinkTest, HostRequestFaultsEndInAClearError)
{
    for (const fault_case &c : kFaults) {
        SCOPED_TRACE(c.name);
        hw_accel_clear_faults(acc[1]);
        // The fault is tied to id 7 on device 1, which is why id 27 on the same device and id 7 on
        // device 0 must still succeed.
        hw_accel_set_fault(acc[1], c.fault, 7, c.arg);
        std::vector<uint8_t> m = host_msg(1, 7);
        m.resize(c.room);
        // A marker value: a failed send must leave the caller's length alone, so it has to be set
        // anew for each case.
        uint32_t len = 0xdead;
        EXPECT_EQ(c.want, send_common(1, m, 512, c.room, &len));
        EXPECT_EQ(0xdeadu, len);
        // Another id still goes through; the other device is untouched.
        std::vector<uint8_t> ok = host_msg(1, 27);
        EXPECT_EQ(0, send_common(1, ok, 512, 512, &len));
        std::vector<uint8_t> other = host_msg(0, 7);
        EXPECT_EQ(0, send_common(0, other, 512, 512, &len));
    }
    // The answer's own fields are the caller's to judge: passed through.
    hw_accel_clear_faults(acc[1]);
    hw_accel_set_fault(acc[1], HW_ACCEL_FAULT_RESULT_LEFT, 27, 0);
    std::vector<uint8_t> m = host_msg(1, 27);
    uint32_t len = 0;
    ASSERT_EQ(0, send_common(1, m, 512, 512, &len));
    // The request carried 26 in this field and the firmware left it there. The send still returns
    // 0, so a caller has to read the result itself.
    EXPECT_EQ(26u, rd16(m.data() + 10));
    hw_accel_set_fault(acc[1], HW_ACCEL_FAULT_WRONG_MARK, 27, 0);
    m = host_msg(1, 27);
    ASSERT_EQ(0, send_common(1, m, 512, 512, &len));
    EXPECT_EQ(0x1234u, rd16(m.data() + 8));
    // The last argument is a count: two answers report busy, then the third reports 0, as the loop
    // expects.
    hw_accel_set_fault(acc[1], HW_ACCEL_FAULT_BUSY, 26, 2);
    for (uint32_t want : {1u, 1u, 0u}) {
        m = host_msg(1, 26);
        ASSERT_EQ(0, send_common(1, m, 512, 512, &len));
        EXPECT_EQ(want, rd32(m.data() + 20));
    }
}

TEST_F(LinkTest, ALateAnswerNeverLandsInTheNextExchange)
{
    // The two host pids are bound to different processes, so the origin of an answer can be told:
    // a stale one would bring 0x10001 where the second exchange wants 0x10002.
    bind_on_device(0, 0x10001, 1);
    bind_on_device(0, 0x10002, 2);
    hw_accel_set_fault(acc[0], HW_ACCEL_FAULT_LATE_ANSWER, 21, 0);
    std::vector<uint8_t> m = host_msg(0, 21);
    uint32_t pid = 1, len = 0;
    std::memcpy(m.data() + 32, &pid, 4);
    EXPECT_EQ(-ETIMEDOUT, send_common(0, m, 512, 512, &len));
    // Cleared before the next request, or that answer would be held back as well.
    hw_accel_clear_faults(acc[0]);
    // The held answer (pid 1) arrives at the slot's next use and is dropped:
    // this exchange gets its own answer.
    std::vector<uint8_t> n = host_msg(0, 21);
    pid = 2;
    std::memcpy(n.data() + 32, &pid, 4);
    ASSERT_EQ(0, send_common(0, n, 512, 512, &len));
    EXPECT_EQ(40u, len);
    EXPECT_EQ(2u + 0x10000, rd32(n.data() + 20));
    // The right payload alone would also be seen if the held answer never came. The log line shows
    // that it did arrive and was thrown away.
    EXPECT_TRUE(sim_printk_contains("late answer dropped"));
}

TEST_F(LinkTest, TheTimeOutIsTheModuleParameterInVirtualTime)
{
    // The write returns the number of characters taken, 4 for "5000". The module is already
    // loaded, so the new value has to count for the next send.
    ASSERT_EQ(4, sim_write_file("/sys/module/lindrove/parameters/msg_timeout_ms", "5000"));
    hw_accel_set_fault(acc[0], HW_ACCEL_FAULT_NO_ANSWER, HW_ACCEL_ANY_ID, 0);
    std::vector<uint8_t> m = host_msg(0, 7);
    uint32_t len = 0;
    u64 t0 = ktime_get_ns();
    EXPECT_EQ(-ETIMEDOUT, send_common(0, m, 512, 512, &len));
    u64 waited = ktime_get_ns() - t0;
    // 5000 ms are 5,000,000,000 ns. The upper bound of 6 s catches a wait that uses another value
    // or waits twice.
    EXPECT_GE(waited, 5000000000ULL);
    EXPECT_LT(waited, 6000000000ULL);
}

TEST_F(LinkTest, AStormLosesNoMessageAndEnds)
{
    register_client();
    sym<void (*)()>("lpeer_reset_log")();
    std::vector<uint32_t> seqs;
    // Each message carries its index as payload, which lets the log show both loss and a change of
    // order.
    for (int i = 0; i < 40; i++) {
        seqs.push_back(hw_accel_send(acc[0], 16, &i, sizeof(i)));
        hw_accel_storm(acc[0], 5);
    }
    hw_accel_storm(acc[0], 200);
    sim_run_pending();
    // Nothing is left pending even after the long storm at the end, so handling came to a stop by
    // itself.
    EXPECT_EQ(0u, hw_accel_d2h_pending(acc[0]));
    struct lpeer_state *st = peer();
    // The storms must not add messages: 40 were sent and 40 are logged.
    ASSERT_EQ(40, st->msgs);
    for (int i = 0; i < 40; i++)
        EXPECT_EQ((uint32_t)i, rd32(st->log[i].bytes + 20)) << "in order";
    for (uint32_t s : seqs) {
        hw_accel_d2h_record rec;
        ASSERT_TRUE(hw_accel_d2h_get(acc[0], s, &rec));
        EXPECT_TRUE(rec.ok);
    }
}

TEST_F(LinkTest, BothChannelsOfBothDevicesCarryExchangesConcurrently)
{
    register_client();
    // The common-channel threads only query, so the bindings they ask for have to exist before the
    // first thread starts.
    bind_rounds(50);
    void *q[2] = {sym<void *(*)(u32)>("lpeer_open_queue")(0), sym<void *(*)(u32)>("lpeer_open_queue")(1)};
    ASSERT_TRUE(q[0] && q[1]);
    std::atomic<int> failures{0};
    auto common = [&](uint32_t d) {
        for (uint32_t i = 0; i < 50; i++) {
            std::vector<uint8_t> m = host_msg(d, 21);
            uint32_t pid = 1000 * d + i, len = 0;
            std::memcpy(m.data() + 32, &pid, 4);
            // Device 1 in round 7 asks for pid 1007 and must get 1007 + 65536 = 66543. An answer
            // that crossed over from another exchange fails here even if the send returned 0.
            if (LDV(devdrv_common_msg_send)(d, m.data(), 512, 512, &len, 5) || rd32(m.data() + 20) != pid + 0x10000)
                failures++;
        }
    };
    auto queue = [&](uint32_t d) {
        for (uint32_t i = 0; i < 50; i++) {
            std::vector<uint8_t> m = host_msg(d, 19);
            uint32_t fid = i, host_pid = 5000 + i, len = 0;
            std::memcpy(m.data() + 20, &fid, 4);
            std::memcpy(m.data() + 28, &host_pid, 4);
            // The value written at 20 returns at 36 raised by 0x1000, so round 7 reads 0x1007.
            if (LDV(devdrv_sync_msg_send)(q[d], m.data(), 512, 512, &len) || rd64(m.data() + 36) != 0x1000 + i)
                failures++;
        }
    };
    std::vector<std::thread> ts;
    for (uint32_t d = 0; d < 2; d++) {
        ts.emplace_back(common, d);
        ts.emplace_back(queue, d);
    }
    // Device messages alternate between the two devices, ten each, while the four sending threads
    // are running.
    for (int i = 0; i < 20; i++)
        hw_accel_send(acc[i % 2], 13, nullptr, 0);
    // Virtual time is let go while the threads are joined and held again afterwards, so the
    // remaining work is run from this thread by sim_run_pending.
    sim_time_hold(false);
    for (auto &t : ts)
        t.join();
    sim_time_hold(true);
    sim_run_pending();
    EXPECT_EQ(0, failures.load());
    // Both counts are unsigned, so a sum of 0 means that neither device has a message left.
    EXPECT_EQ(0u, hw_accel_d2h_pending(acc[0]) + hw_accel_d2h_pending(acc[1]));
}

// Any mailbox contents, both ways: seeded random ids, lengths, marks, slots
// and client types from the device, random answer lengths and rooms for
// the host. Every message is acknowledged, every send ends in one of the
// link's results, and nothing is written past a buffer (the sanitizer
// watches the exact-size heap buffers).
TEST_F(LinkTest, AnyMailboxContentsAreHandledWithinTheirBounds)
{
    register_client();
    void *q = sym<void *(*)(u32)>("lpeer_open_queue")(0);
    ASSERT_NE(nullptr, q);
    // A fixed start value gives the same row of numbers in each run, so a failure can be repeated.
    // It must not be 0: the shifts and xors below would then yield 0 for ever.
    uint32_t x = 0x12345678;
    auto rnd = [&x](uint32_t n) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // An argument of 0 asks for the full 32-bit value and also avoids a division by zero;
        // otherwise the result lies in 0 to n - 1.
        return n ? x % n : x;
    };
    std::vector<uint32_t> seqs;
    for (int i = 0; i < 600; i++) {
        // Sizes run from 1 to ACCEL_SLOT_BYTES, so messages too short to hold a header occur as
        // well.
        std::vector<uint8_t> m(1 + rnd(ACCEL_SLOT_BYTES));
        for (auto &b : m)
            b = (uint8_t)rnd(256);
        // Long enough messages get a plausible id and often a valid mark; wholly random bytes
        // would nearly all be refused at the mark and hardly test what comes after it. Shorter
        // ones stay random, as the fields would not fit.
        if (m.size() >= 12) {
            // 0 to 39 covers the ids in use, which end at 33, and some that no handler knows.
            uint32_t id = rnd(40);
            std::memcpy(m.data() + 4, &id, 4);
            const uint16_t marks[] = {0x5A5A, 0xA5A5, (uint16_t)rnd(0)};
            std::memcpy(m.data() + 8, &marks[rnd(3)], 2);
        }
        // One message in four announces an arbitrary 32-bit length, mostly far beyond the slot;
        // the others tell the truth.
        uint32_t len_field = rnd(4) == 0 ? rnd(0) : (uint32_t)m.size();
        seqs.push_back(hw_accel_send_raw(acc[0], rnd(7), rnd(10), m.data(), m.size(), len_field));
        if (i % 50 == 0)
            hw_accel_storm(acc[0], rnd(5));
    }
    sim_run_pending();
    EXPECT_EQ(0u, hw_accel_d2h_pending(acc[0]));
    for (uint32_t s : seqs) {
        hw_accel_d2h_record rec;
        ASSERT_TRUE(hw_accel_d2h_get(acc[0], s, &rec));
        // Answered, whether accepted or refused: a message that got no acknowledgement would keep
        // its slot busy.
        ASSERT_TRUE(rec.answered);
        ASSERT_LE(rec.answer_len, (uint32_t)ACCEL_SLOT_BYTES);
    }
    for (int i = 0; i < 300; i++) {
        // Faults last until cleared, so without this they would pile up from round to round.
        hw_accel_clear_faults(acc[0]);
        uint32_t id = rnd(40);
        // About half the rounds force an answer length from 0 to 8191, which falls inside the
        // room, past the room or past the slot.
        if (rnd(2))
            hw_accel_set_fault(acc[0], HW_ACCEL_FAULT_ANSWER_LENGTH, id, rnd(0x2000));
        if (rnd(8) == 0)
            hw_accel_set_fault(acc[0], HW_ACCEL_FAULT_LENGTH_PAST_SLOT, id, 0);
        const uint32_t header = ACCEL_MSG_HEADER, slot = ACCEL_SLOT_BYTES;
        // The + 1 makes the full slot reachable: the length runs from a bare header to exactly
        // ACCEL_SLOT_BYTES.
        uint32_t in = header + rnd(slot - header + 1);
        // From a single byte to 64 bytes more than a slot, so the room may be smaller or larger
        // than the request.
        uint32_t room = 1 + rnd(slot + 64);
        // One buffer serves both directions: it must hold the whole request and offer all of the
        // room, so the larger of the two decides.
        std::vector<uint8_t> buf(in > room ? in : room);
        for (auto &b : buf)
            b = (uint8_t)rnd(256);
        // Written after the random fill, which would otherwise replace the id that the faults
        // above were set for.
        std::memcpy(buf.data() + 4, &id, 4);
        uint32_t len = 0xdead;
        int rc = rnd(2) ? send_common(0, buf, in, room, &len)
                        : LDV(devdrv_sync_msg_send)(q, buf.data(), in, room, &len);
        // A time-out is not among the accepted results: ids unknown to the firmware must be
        // answered too.
        ASSERT_TRUE(rc == 0 || rc == -EMSGSIZE || rc == -EIO || rc == -EINVAL) << rc;
        if (rc == 0) {
            ASSERT_LE(len, room);
        } else {
            // On any error the length keeps its marker, just as in the fault test above.
            ASSERT_EQ(0xdeadu, len);
        }
    }
    EXPECT_EQ(0, LDV(devdrv_pcimsg_free_non_trans_queue)(q));
}

// ---------------------------------------------------------------- DMA

TEST_F(LinkTest, DmaCopiesEqualTheDevicePattern)
{
    struct device *dev = LDV(devdrv_get_device)(1);
    ASSERT_NE(nullptr, dev);
    // From a single word through an odd length of 100 bytes and one page up to 4 MiB.
    const uint32_t sizes[] = {4, 100, 4096, 65536, 4u << 20};
    for (uint32_t size : sizes) {
        SCOPED_TRACE(size);
        dma_addr_t dma;
        uint8_t *buf = (uint8_t *)LDV(devdrv_dma_alloc_coherent)(dev, size, &dma, GFP_KERNEL);
        ASSERT_NE(nullptr, buf);
        hw_accel_fill_pattern(acc[1], ACCEL_REGION_FREE, size, size);
        // The source address comes first and the destination second, so the two addresses trade
        // places along with the direction in the copy back below.
        ASSERT_EQ(0, LDV(devdrv_dma_sync_copy)(1, 0, ACCEL_DEVMEM_BASE + ACCEL_REGION_FREE, dma, size,
                                              DEVDRV_DMA_DEVICE_TO_HOST));
        EXPECT_EQ(0, std::memcmp(buf, hw_accel_devmem(acc[1]) + ACCEL_REGION_FREE, size));
        // And back into another place of device memory.
        ASSERT_EQ(0, LDV(devdrv_dma_sync_copy)(1, 0, dma, ACCEL_DEVMEM_BASE + 0x800000, size,
                                              DEVDRV_DMA_HOST_TO_DEVICE));
        // The host buffer was checked against the pattern just before, so equality here shows that
        // the second copy is right too.
        EXPECT_EQ(0, std::memcmp(buf, hw_accel_devmem(acc[1]) + 0x800000, size));
        LDV(devdrv_dma_free_coherent)(dev, size, buf, dma);
    }
}

TEST_F(LinkTest, DmaToAnAddressTheHostDidNotMapForItIsAnEngineErrorWithNothingWritten)
{
    struct device *dev = LDV(devdrv_get_device)(0);
    hw_accel_fill_pattern(acc[0], ACCEL_REGION_FREE, 4096, 9);
    std::vector<uint8_t> buf(4096, 0x5c);
    // Mapped for the device to read. The copies below all go from device to host and would write
    // to it, which this mapping does not allow.
    dma_addr_t to_dev = dma_map_single(dev, buf.data(), buf.size(), DMA_TO_DEVICE);
    ASSERT_FALSE(dma_mapping_error(dev, to_dev));
    // Drops earlier records, so the count checked further down belongs to this test.
    sim_dma_faults_clear();
    struct {
        const char *name;
        u64 dev_addr;
        u64 host;
        u32 size;
        int want;
    } cases[] = {
        {"wrong direction", ACCEL_DEVMEM_BASE + ACCEL_REGION_FREE, to_dev, 4096, -EFAULT},
        {"unmapped host address", ACCEL_DEVMEM_BASE + ACCEL_REGION_FREE, 0x1000, 4096, -EFAULT},
        {"past the mapping", ACCEL_DEVMEM_BASE + ACCEL_REGION_FREE, to_dev, 8192, -EFAULT},
        {"outside device memory", ACCEL_DEVMEM_BASE + ACCEL_BAR4_SIZE - 16, to_dev, 32, -EFAULT},
        {"below device memory", 0x1000, to_dev, 32, -EFAULT},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.want, LDV(devdrv_dma_sync_copy)(0, 0, c.dev_addr, c.host, c.size, DEVDRV_DMA_DEVICE_TO_HOST));
    }
    // The mapping is ended before the processor looks at the buffer, as the DMA interface
    // requires.
    dma_unmap_single(dev, to_dev, buf.size(), DMA_TO_DEVICE);
    // The buffer must still hold its fill value throughout, so no refused copy wrote even a part.
    for (uint8_t b : buf)
        ASSERT_EQ(0x5c, b);
    // The three cases with a bad host address must each leave a record; the device-side ones need
    // not, hence a lower bound.
    EXPECT_GE(sim_dma_faults().size(), 3u);
    // 7 is no known direction and is refused as an argument; the next call has a valid direction
    // but names a device that does not exist.
    EXPECT_EQ(-EINVAL, LDV(devdrv_dma_sync_copy)(0, 0, ACCEL_DEVMEM_BASE, 0, 4, 7));
    EXPECT_EQ(-ENODEV, LDV(devdrv_dma_sync_copy)(9, 0, ACCEL_DEVMEM_BASE, 0, 4, 1));
}

TEST_F(LinkTest, EngineFaultsEndInAnErrorAndTheEngineRecovers)
{
    struct device *dev = LDV(devdrv_get_device)(0);
    dma_addr_t dma;
    void *buf = LDV(devdrv_dma_alloc_coherent)(dev, 4096, &dma, GFP_KERNEL);
    ASSERT_NE(nullptr, buf);
    hw_accel_set_fault(acc[0], HW_ACCEL_FAULT_DMA_ERROR, HW_ACCEL_ANY_ID, 0);
    EXPECT_EQ(-EIO, LDV(devdrv_dma_sync_copy)(0, 0, ACCEL_DEVMEM_BASE, dma, 4096, 1));
    // The first fault has to go before the next is set, or the second copy could end in the error
    // instead of the time-out.
    hw_accel_clear_faults(acc[0]);
    hw_accel_set_fault(acc[0], HW_ACCEL_FAULT_DMA_NEVER_DONE, HW_ACCEL_ANY_ID, 0);
    EXPECT_EQ(-ETIMEDOUT, LDV(devdrv_dma_sync_copy)(0, 0, ACCEL_DEVMEM_BASE, dma, 4096, 1));
    hw_accel_clear_faults(acc[0]);
    // The same copy with the same buffer now succeeds, so neither the error nor the abandoned
    // transfer left the engine stuck.
    EXPECT_EQ(0, LDV(devdrv_dma_sync_copy)(0, 0, ACCEL_DEVMEM_BASE, dma, 4096, 1));
    LDV(devdrv_dma_free_coherent)(dev, 4096, buf, dma);
}

// ---------------------------------------------------------------- device memory, facts, black box

TEST_F(LinkTest, RegionReadsStopAtTheirBounds)
{
    // Fills everything below the free area, so the regions read in this test hold known bytes.
    hw_accel_fill_pattern(acc[0], 0, ACCEL_REGION_FREE, 3);
    const uint8_t *mem = hw_accel_devmem(acc[0]);
    struct {
        u32 type, offset, len;
        int want;
        // Start of the region within device memory, used only for cases that succeed.
        u32 region;
    } cases[] = {
        {DEVDRV_ADDR_SRAM, 2048, 20, 0, ACCEL_REGION_TYPE4},
        {DEVDRV_ADDR_SRAM, 81920, 512, 0, ACCEL_REGION_TYPE4},
        {DEVDRV_ADDR_SRAM, ACCEL_REGION_TYPE4_SIZE - 4, 4, 0, ACCEL_REGION_TYPE4},
        {DEVDRV_ADDR_SRAM, ACCEL_REGION_TYPE4_SIZE - 4, 5, -EINVAL, 0},
        {DEVDRV_ADDR_SRAM, 0xffffffffu, 512, -EINVAL, 0},
        {DEVDRV_ADDR_TYPE3, 0, 512, 0, ACCEL_REGION_TYPE3},
        {DEVDRV_ADDR_TYPE7, 100, 512, 0, ACCEL_REGION_TYPE7},
        {DEVDRV_ADDR_REG_SRAM, 0, 512, 0, ACCEL_REGION_TYPE9},
        {DEVDRV_ADDR_TYPE7, ACCEL_REGION_TYPE7_SIZE, 1, -EINVAL, 0},
        {5, 0, 4, -EOPNOTSUPP, 0},
        {DEVDRV_ADDR_SHM, 0, 4, -EOPNOTSUPP, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "@" + std::to_string(c.offset) + "+" + std::to_string(c.len));
        std::vector<uint8_t> out(c.len);
        ASSERT_EQ(c.want, LDV(devdrv_pcie_read_proc)(0, c.type, c.offset, out.data(), c.len));
        // The refused cases name no region worth comparing; their return code is the whole check.
        if (c.want == 0) {
            EXPECT_EQ(0, std::memcmp(out.data(), mem + c.region + c.offset, c.len));
        }
    }
}

TEST_F(LinkTest, FactsComeFromTheFunction)
{
    u64 addr = 0;
    size_t size = 0;
    ASSERT_EQ(0, LDV(devdrv_get_addr_info)(1, DEVDRV_ADDR_SHM, 0, &addr, &size));
    // Shared memory is the whole of BAR 2, so address and size are those of the BAR.
    EXPECT_EQ(hw_pci_bar_address(hw_accel_pci(acc[1]), 2), addr);
    EXPECT_EQ((size_t)ACCEL_BAR2_SIZE, size);
    ASSERT_EQ(0, LDV(devdrv_get_addr_info)(1, DEVDRV_ADDR_DEVLOG, 2, &addr, &size));
    // Index 2 is the third log area, two area sizes past the first. Index 4 is refused below.
    EXPECT_EQ(hw_pci_bar_address(hw_accel_pci(acc[1]), 4) + ACCEL_REGION_DEVLOG + 2 * ACCEL_REGION_DEVLOG_SIZE, addr);
    EXPECT_EQ(-EOPNOTSUPP, LDV(devdrv_get_addr_info)(1, DEVDRV_ADDR_DEVLOG, 4, &addr, &size));
    EXPECT_EQ(-ENODEV, LDV(devdrv_get_addr_info)(5, DEVDRV_ADDR_SHM, 0, &addr, &size));

    EXPECT_EQ(DEVDRV_CHIP_TYPE_B, LDV(devdrv_get_dev_chip_type)(1));
    EXPECT_EQ(1, LDV(devdrv_get_device_index)(1));
    EXPECT_EQ(0, LDV(devdrv_get_pfvf_type_by_devid)(1));
    u32 v = 0;
    ASSERT_EQ(0, LDV(devdrv_get_device_boot_status)(0, &v));
    EXPECT_EQ((u32)DEVDRV_BOOT_STATUS_DONE, v);
    // An absent device gives -ENXIO here, unlike the -ENODEV of the address query above.
    EXPECT_EQ(-ENXIO, LDV(devdrv_get_device_boot_status)(7, &v));
    ASSERT_EQ(0, LDV(devdrv_get_host_phy_mach_flag)(0, &v));
    EXPECT_EQ((u32)DEVDRV_HOST_PHY_MACH_FLAG, v);
    devdrv_pcie_id_info id{};
    ASSERT_EQ(0, LDV(devdrv_get_pcie_id_info)(1, &id));
    EXPECT_EQ((u32)DEVDRV_PCI_VENDOR_ID, id.venderid);
    EXPECT_EQ((u32)DEVDRV_PCI_DEVICE_PF_A, id.deviceid);
    EXPECT_EQ((u32)pdev[1]->bus->number, id.bus);
    int topo = -1;
    ASSERT_EQ(0, LDV(devdrv_get_dev_topology)(0, 1, &topo));
    // 2 is the answer for two devices on separate functions; the pair test gets 1 for two ids on
    // the same function.
    EXPECT_EQ(2, topo);
    u64 cap = 0;
    ASSERT_EQ(0, LDV(devdrv_get_p2p_capability)(0, &cap));
    EXPECT_EQ(3u, cap);
    EXPECT_EQ(2, LDV(devdrv_get_dev_num)());
    EXPECT_EQ(0, LDV(devdrv_set_module_init_finish)(0, 3));
    EXPECT_EQ(1, LDV(devdrv_get_module_init_finish)(0, 3));
    // The flag is kept per device: setting it for device 0 leaves device 1 at 0.
    EXPECT_EQ(0, LDV(devdrv_get_module_init_finish)(1, 3));
}

TEST_F(LinkTest, PeerToPeerStateIsKeptPerOwner)
{
    EXPECT_FALSE(LDV(devdrv_is_p2p_enabled)(0, 1));
    // Two owners enable the same path, so it has to stay open until both have let go.
    ASSERT_EQ(0, LDV(devdrv_enable_p2p)(100, 0, 1));
    ASSERT_EQ(0, LDV(devdrv_enable_p2p)(200, 0, 1));
    EXPECT_TRUE(LDV(devdrv_is_p2p_enabled)(0, 1));
    // The path has a direction: 0 to 1 being enabled says nothing about 1 to 0.
    EXPECT_FALSE(LDV(devdrv_is_p2p_enabled)(1, 0));
    u32 status = 9;
    ASSERT_EQ(0, LDV(devdrv_get_p2p_access_status)(0, 1, &status));
    EXPECT_EQ(1u, status);
    EXPECT_EQ(0, LDV(devdrv_disable_p2p)(100, 0, 1));
    EXPECT_TRUE(LDV(devdrv_is_p2p_enabled)(0, 1));  // owner 200 still has it
    // Drops what owner 200 still holds without naming the devices, and with it the last claim on
    // the path.
    LDV(devdrv_flush_p2p)(200);
    EXPECT_FALSE(LDV(devdrv_is_p2p_enabled)(0, 1));
    // Owner 100 gave up its claim above, so a second release finds nothing.
    EXPECT_EQ(-ENOENT, LDV(devdrv_disable_p2p)(100, 0, 1));
    // A device cannot be its own peer, which is an invalid argument; a missing peer is reported as
    // -ENODEV.
    EXPECT_EQ(-EINVAL, LDV(devdrv_enable_p2p)(1, 0, 0));
    EXPECT_EQ(-ENODEV, LDV(devdrv_enable_p2p)(1, 0, 9));
}

TEST_F(LinkTest, TheBlackBoxAreaArrivesInTheReservedBuffer)
{
    dma_addr_t dma = 0;
    struct page *page = nullptr;
    u32 len = 0;
    ASSERT_EQ(0, LDV(devdrv_get_bbox_reservd_mem)(0, &dma, &page, &len));
    EXPECT_NE(0u, dma);
    ASSERT_NE(nullptr, page);
    EXPECT_EQ((u32)ACCEL_BBOX_BYTES, len);
    // The dump returns the number of bytes written, which must fill the reserved buffer exactly.
    ASSERT_EQ((int)len, hw_accel_bbox_dump(acc[0], 77));
    const uint8_t *host = (const uint8_t *)page_address(page);
    // Repeats the model's generator from the same start value, relying on unsigned wrap-around.
    // From 77 the first step gives 3366307586, and its bits 16 to 23 make 0xA5 the first byte
    // expected.
    uint32_t x = 77;
    for (u32 i = 0; i < len; i++) {
        x = x * 1103515245u + 12345u;
        ASSERT_EQ((uint8_t)(x >> 16), host[i]) << i;
    }
}

// ---------------------------------------------------------------- removal and reset

TEST_F(LinkTest, SurpriseRemovalDuringASendEndsItAndTellsTheUsers)
{
    register_client();
    u64 shm = 0;
    size_t size = 0;
    ASSERT_EQ(0, LDV(devdrv_get_addr_info)(1, DEVDRV_ADDR_SHM, 0, &shm, &size));
    void __iomem *win = ioremap(shm, size);
    ASSERT_NE(nullptr, win);
    EXPECT_EQ((u32)ACCEL_SHM_MAGIC, readl(win));

    // With no answer coming, the send is still waiting when the device disappears.
    hw_accel_set_fault(acc[1], HW_ACCEL_FAULT_NO_ANSWER, HW_ACCEL_ANY_ID, 0);
    // Ten minutes, so that the end of the send comes from the removal and not from the time-out.
    ASSERT_EQ(6, sim_write_file("/sys/module/lindrove/parameters/msg_timeout_ms", "600000"));
    // Starts at 1, which is neither success nor an error code, so a result that was never stored
    // cannot pass.
    std::atomic<int> rc{1};
    std::thread sender([&] {
        std::vector<uint8_t> m = host_msg(1, 7);
        uint32_t len = 0;
        rc = LDV(devdrv_common_msg_send)(1, m.data(), 512, 512, &len, 5);
    });
    // Waits until the firmware has taken the request; unplugging earlier would only test a send to
    // a device already gone.
    while (hw_accel_requests(acc[1]).empty())
        std::this_thread::yield();
    sim_pci_hot_unplug(pdev[1]);
    sender.join();
    EXPECT_EQ(-ENODEV, rc.load());
    struct lpeer_state *st = peer();
    EXPECT_EQ(1, st->black_calls);
    EXPECT_EQ(1u, st->black_dev);
    EXPECT_EQ((u32)DEVDRV_BLACK_SURPRISE_REMOVE, st->black_code);
    // states holds one bit per state reported, so earlier reports stay visible beside later ones.
    EXPECT_TRUE(st->states[1] & (1u << DEVDRV_STATE_SURPRISE_REMOVE));
    EXPECT_EQ(1, st->dev_removed);
    EXPECT_EQ(1, LDV(devdrv_get_dev_num)());
    // The mapping outlives the device, and reads from a function that is gone return all ones.
    EXPECT_EQ(0xffffffffu, readl(win));
    iounmap(win);
    std::vector<uint8_t> m = host_msg(1, 7);
    uint32_t len = 0;
    // A send begun after the removal is refused as well, not just the one that was waiting.
    EXPECT_EQ(-ENODEV, send_common(1, m, 512, 512, &len));
    // The other device goes on.
    m = host_msg(0, 7);
    EXPECT_EQ(0, send_common(0, m, 512, 512, &len));
}

TEST_F(LinkTest, HotResetProbesAgainAndReadyComesAgain)
{
    register_client();
    void *q = sym<void *(*)(u32)>("lpeer_open_queue")(0);
    ASSERT_NE(nullptr, q);
    struct lpeer_state *st = peer();
    // Clears the message log so that the ready after the reset is counted alone. The counts of
    // devices added and removed go on, as the checks below show.
    sym<void (*)()>("lpeer_reset_log")();
    u64 t0 = ktime_get_ns();
    ASSERT_EQ(0, LDV(devdrv_hot_reset_device)(0));
    // 50,000,000 ns are 50 ms of virtual time.
    EXPECT_GE(ktime_get_ns() - t0, 50000000ULL) << "waited for the boot time";
    sim_run_pending();
    EXPECT_EQ(1u, hw_accel_reset_count(acc[0]));
    EXPECT_EQ(0u, hw_accel_reset_count(acc[1]));
    EXPECT_TRUE(st->states[0] & (1u << DEVDRV_STATE_REMOVE));
    EXPECT_EQ(1, st->dev_removed);
    // Two devices were added at the start and device 0 once more after its reset.
    EXPECT_EQ(3, st->dev_added);
    ASSERT_EQ(1, st->msgs);
    EXPECT_EQ(1u, st->log[0].msg_id);
    EXPECT_EQ(0u, st->log[0].devid);
    // The old queue handle fails cleanly; a new one works.
    std::vector<uint8_t> m = host_msg(0, 20);
    uint32_t len = 0;
    EXPECT_EQ(-ENODEV, LDV(devdrv_sync_msg_send)(q, m.data(), 512, 512, &len));
    // The old handle can no longer send, but its owner must still free it, and that succeeds.
    EXPECT_EQ(0, LDV(devdrv_pcimsg_free_non_trans_queue)(q));
    q = sym<void *(*)(u32)>("lpeer_open_queue")(0);
    ASSERT_NE(nullptr, q);
    EXPECT_EQ(0, LDV(devdrv_sync_msg_send)(q, m.data(), 512, 512, &len));
    EXPECT_EQ(0, LDV(devdrv_pcimsg_free_non_trans_queue)(q));

    ASSERT_EQ(0, LDV(devdrv_hot_reset_device)(DEVDRV_ALL_DEVICES));
    // Device 0 was reset alone and then with all others, device 1 only the second time.
    EXPECT_EQ(2u, hw_accel_reset_count(acc[0]));
    EXPECT_EQ(1u, hw_accel_reset_count(acc[1]));
    EXPECT_EQ(2, LDV(devdrv_get_dev_num)());
    // 64 is refused as an id, whereas 9 is a possible id with no device behind it.
    EXPECT_EQ(-EINVAL, LDV(devdrv_hot_reset_device)(64));
    EXPECT_EQ(-ENODEV, LDV(devdrv_hot_reset_device)(9));
}

TEST_F(LinkTest, PreResetTakesTheFunctionDownAndTheRescanBringsItBack)
{
    register_client();
    struct lpeer_state *st = peer();
    sym<void (*)()>("lpeer_reset_log")();
    ASSERT_EQ(0, LDV(devdrv_pcie_prereset)(1));
    EXPECT_TRUE(st->states[1] & (1u << DEVDRV_STATE_PRE_RESET));
    EXPECT_TRUE(st->states[1] & (1u << DEVDRV_STATE_REMOVE));
    // The reset itself happens already here; the function then stays away until the reinit call.
    EXPECT_EQ(1u, hw_accel_reset_count(acc[1]));
    EXPECT_EQ(1, LDV(devdrv_get_dev_num)());
    std::vector<uint8_t> m = host_msg(1, 27);
    uint32_t len = 0;
    EXPECT_EQ(-ENODEV, send_common(1, m, 512, 512, &len));
    // A repeated call changes nothing and still reports success.
    EXPECT_EQ(0, LDV(devdrv_pcie_prereset)(1)) << "already down";

    ASSERT_EQ(0, LDV(devdrv_pcie_reinit)(1));
    sim_run_pending();
    EXPECT_TRUE(st->states[1] & (1u << DEVDRV_STATE_RESET_DONE));
    EXPECT_EQ(2, LDV(devdrv_get_dev_num)());
    // The log was cleared before the pre-reset, so this one ready comes from the function's
    // return.
    EXPECT_EQ(1u, st->per_id[1]) << "ready again";
    m = host_msg(1, 27);
    EXPECT_EQ(0, send_common(1, m, 512, 512, &len));
    EXPECT_EQ(0, LDV(devdrv_pcie_reinit)(1)) << "already up";
    EXPECT_EQ(-ENODEV, LDV(devdrv_pcie_reinit)(9));
    EXPECT_EQ(-ENODEV, LDV(devdrv_pcie_prereset)(9));
    // A function parked by a pre-reset is forgotten when the link goes.
    ASSERT_EQ(0, LDV(devdrv_pcie_prereset)(0));
}

TEST_F(LinkTest, AModuleThatGoesIsForgottenSoALateReportNeverCallsIntoIt)
{
    register_client();
    // The peer goes while its callback and clients are still registered; the log line checked next
    // shows that the link noticed the unload by itself.
    ASSERT_EQ(0, sim_module_unload("lindrove_peer"));
    peer_loaded = false;
    EXPECT_TRUE(sim_printk_contains("forgetting the startup callback of module lindrove_peer"));
    // A new device is probed and reported, messages come: nothing calls
    // into the unloaded module.
    hw_accel_config c = accel_config("late");
    hw_accel *late = hw_accel_create(&c);
    ASSERT_NE(nullptr, late);
    ASSERT_NE(nullptr, sim_pci_add(hw_accel_pci(late)));
    // Sent by a device whose client lived in the unloaded module, so it must end like a message
    // without any client, with -ENODEV.
    uint32_t seq = hw_accel_send(acc[0], 2, nullptr, 0);
    sim_run_pending();
    hw_accel_d2h_record rec;
    ASSERT_TRUE(hw_accel_d2h_get(acc[0], seq, &rec));
    EXPECT_EQ(-ENODEV, rec.result);
    // A reset removes and adds the device, so it passes through the places where users would be
    // told.
    EXPECT_EQ(0, LDV(devdrv_hot_reset_device)(0));
    // A new user registers again.
    ASSERT_EQ(0, sim_module_load("lindrove_peer", ""));
    peer_loaded = true;
    // A module that registers late is told of the devices already present: the first two and the
    // one added in between.
    EXPECT_EQ(3u, peer()->startup_num);
    sim_module_unload("lindrove_peer");
    peer_loaded = false;
    // The function leaves the bus before its model is destroyed, since the driver may still use
    // the model until the removal is done.
    sim_pci_remove(sim_pci_find(hw_accel_pci(late)));
    hw_accel_destroy(late);
}

}  // namespace
}  // namespace lindrove_test

namespace lindrove_test {
namespace {

// Ready faults: the firmware's ready after a hot reset, as each fault shapes it.
TEST_F(LinkTest, ReadyFaultsShapeWhatTheHostReceives)
{
    register_client();
    struct lpeer_state *st = peer();
    struct {
        const char *name;
        hw_accel_fault fault;
        // Ready messages expected after the reset, and the core count each must show. For the
        // first case the count is unused, as nothing is logged.
        int readies;
        uint32_t cores;
    } cases[] = {
        {"never", HW_ACCEL_FAULT_READY_NEVER, 0, 0},
        {"twice", HW_ACCEL_FAULT_READY_TWICE, 2, 8},
        {"33 cores", HW_ACCEL_FAULT_READY_33_CORES, 1, 33},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        hw_accel_clear_faults(acc[0]);
        // Set before the reset, because the fault acts on the ready that follows the boot.
        hw_accel_set_fault(acc[0], c.fault, HW_ACCEL_ANY_ID, 0);
        sym<void (*)()>("lpeer_reset_log")();
        ASSERT_EQ(0, LDV(devdrv_hot_reset_device)(0));
        sim_run_pending();
        EXPECT_EQ(c.readies, (int)st->per_id[1]);
        for (int i = 0; i < st->msgs; i++)
            EXPECT_EQ(c.cores, rd32(st->log[i].bytes + 20 + 0x70));
    }
    // Early: sent at boot before any client is there, so nobody takes it.
    hw_accel_clear_faults(acc[1]);
    ASSERT_EQ(0, sym<int (*)(u32)>("lpeer_unregister_client")(0));
    ASSERT_EQ(0, sym<int (*)(u32)>("lpeer_unregister_client")(1));
    hw_accel_set_fault(acc[1], HW_ACCEL_FAULT_READY_EARLY, HW_ACCEL_ANY_ID, 0);
    sym<void (*)()>("lpeer_reset_log")();
    ASSERT_EQ(0, LDV(devdrv_hot_reset_device)(1));
    sim_run_pending();
    EXPECT_EQ(0, st->msgs);
    // The count starts over with the reset: the ready after registration is gone from it and this
    // is the early one. It was sent and answered but reached no handler.
    EXPECT_EQ(1u, hw_accel_ready_count(acc[1]));
    EXPECT_EQ(0u, hw_accel_d2h_pending(acc[1]));
}

// The device's own state as the host reads it through its windows.
TEST_F(LinkTest, WindowAndStateRegistersFollowTheDevice)
{
    u64 shm = 0;
    size_t size = 0;
    ASSERT_EQ(0, LDV(devdrv_get_addr_info)(0, DEVDRV_ADDR_SHM, 0, &shm, &size));
    void __iomem *win = ioremap(shm, size);
    ASSERT_NE(nullptr, win);
    EXPECT_EQ((u32)ACCEL_SHM_MAGIC, readl(win));
    // The version is a 64-bit value at offset 16 of the window.
    EXPECT_EQ(ACCEL_LAYOUT_VERSION, readq((u8 __iomem *)win + 16));
    hw_accel_set_fault(acc[0], HW_ACCEL_FAULT_SHM_MAGIC, HW_ACCEL_ANY_ID, 0);
    // The window stays mapped throughout: the fault shows in the next read and is gone after the
    // clear.
    EXPECT_NE((u32)ACCEL_SHM_MAGIC, readl(win));
    hw_accel_clear_faults(acc[0]);
    hw_accel_set_fault(acc[0], HW_ACCEL_FAULT_SHM_VERSION, HW_ACCEL_ANY_ID, 0);
    EXPECT_NE(ACCEL_LAYOUT_VERSION, readq((u8 __iomem *)win + 16));
    hw_accel_clear_faults(acc[0]);
    // Counts out of range are the device's to show and the reader's to refuse.
    const uint32_t codes[2] = {0x11, 0x22};
    // A count of 33 with only two codes given; it must appear in the window as set.
    hw_accel_set_error_codes(acc[0], 33, codes, 2);
    hw_accel_set_events(acc[0], -1);
    hw_accel_set_health(acc[0], 3);
    EXPECT_EQ(33u, readl((u8 __iomem *)win + ACCEL_SHM_ERROR_COUNT));
    // Codes are 4 bytes each, so the second lies at + 4.
    EXPECT_EQ(0x22u, readl((u8 __iomem *)win + ACCEL_SHM_ERROR_CODES + 4));
    // -1 reads back as an unsigned word with all bits set.
    EXPECT_EQ(0xffffffffu, readl((u8 __iomem *)win + ACCEL_SHM_EVENT_COUNT));
    // The health value sits in the upper half of the status word, hence the 16-bit read at + 2.
    EXPECT_EQ(3u, readw((u8 __iomem *)win + ACCEL_SHM_STATUS + 2));
    iounmap(win);

    // A length of 0 maps the whole BAR.
    void __iomem *regs = pci_iomap(pdev[0], 0, 0);
    ASSERT_NE(nullptr, regs);
    u32 hb0 = readl((u8 __iomem *)regs + ACCEL_REG_HEARTBEAT);
    u64 c0 = readq((u8 __iomem *)regs + ACCEL_REG_CYCLES);
    sim_time_advance_ms(10);
    // The heartbeat rises by one per millisecond. Exact equality works because virtual time moves
    // only when the test advances it.
    EXPECT_EQ(hb0 + 10, readl((u8 __iomem *)regs + ACCEL_REG_HEARTBEAT));
    // 100,000,000 cycles a second for 10 ms make 1,000,000.
    EXPECT_EQ(c0 + 1000000, readq((u8 __iomem *)regs + ACCEL_REG_CYCLES));  // 100 MHz
    hw_accel_set_fault(acc[0], HW_ACCEL_FAULT_HEARTBEAT_STOP, HW_ACCEL_ANY_ID, 0);
    // Read after the fault is set, so it is the value at which the counter stopped.
    u32 hb1 = readl((u8 __iomem *)regs + ACCEL_REG_HEARTBEAT);
    sim_time_advance_ms(10);
    EXPECT_EQ(hb1, readl((u8 __iomem *)regs + ACCEL_REG_HEARTBEAT));
    pci_iounmap(pdev[0], regs);
}

TEST_F(LinkTest, SystemSuspendReachesTheFirmware)
{
    ASSERT_EQ(0, sim_pm_suspend());
    // The model reports 3 while suspended and 0 once resumed; one device is checked on the way
    // down and the other on the way up.
    EXPECT_EQ(3u, hw_accel_power(acc[0]));
    EXPECT_TRUE(peer()->states[0] & (1u << DEVDRV_STATE_SUSPEND));
    ASSERT_EQ(0, sim_pm_resume());
    EXPECT_EQ(0u, hw_accel_power(acc[1]));
    std::vector<uint8_t> m = host_msg(1, 27);
    uint32_t len = 0;
    EXPECT_EQ(0, send_common(1, m, 512, 512, &len));
}

// A function with two device ids (a pair) beside a single one.
class PairTest : public LinkTest {
protected:
    // Function 0 carries ids 0 and 1, which moves the single function to id 2.
    uint32_t num_devs(int i) override { return i == 0 ? 2 : 1; }
};

TEST_F(PairTest, TwoIdsOnOneFunctionShareItsResetAndFacts)
{
    struct lpeer_state *st = peer();
    ASSERT_EQ(3u, st->startup_num);
    EXPECT_EQ(3, LDV(devdrv_get_dev_num)());
    int topo = -1;
    ASSERT_EQ(0, LDV(devdrv_get_dev_topology)(0, 1, &topo));
    // 1 stands for two ids on the same function; ids 1 and 2 lie on different ones and give 2.
    EXPECT_EQ(1, topo);
    ASSERT_EQ(0, LDV(devdrv_get_dev_topology)(1, 2, &topo));
    EXPECT_EQ(2, topo);
    // Starts at a value that no device here has, so a call that leaves it unwritten is noticed.
    u32 master = 9;
    ASSERT_EQ(0, LDV(devdrv_get_master_devid_in_the_same_os)(1, &master));
    // The master of a function is its lowest id: 0 for id 1, while id 2 is alone and its own
    // master.
    EXPECT_EQ(0u, master);
    ASSERT_EQ(0, LDV(devdrv_get_master_devid_in_the_same_os)(2, &master));
    EXPECT_EQ(2u, master);
    // Resetting either id resets the function: both ids go and come back.
    ASSERT_EQ(0, LDV(devdrv_hot_reset_device)(1));
    // acc is indexed by function, not by device id: resetting id 1 counts on acc[0], and acc[1],
    // which carries id 2, stays untouched.
    EXPECT_EQ(1u, hw_accel_reset_count(acc[0]));
    EXPECT_EQ(0u, hw_accel_reset_count(acc[1]));
    EXPECT_TRUE(st->states[0] & (1u << DEVDRV_STATE_REMOVE));
    EXPECT_TRUE(st->states[1] & (1u << DEVDRV_STATE_REMOVE));
    EXPECT_EQ(3, LDV(devdrv_get_dev_num)());
    ASSERT_EQ(0, LDV(devdrv_get_master_devid_in_the_same_os)(1, &master));
    EXPECT_EQ(0u, master);
}

}  // namespace
}  // namespace lindrove_test
