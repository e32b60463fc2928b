// What a running device reports: the answers to its messages, the status
// block read for the framework and the health, error-code and probe-number
// ioctls.
#include "devmng_device_fixture.h"

#include <sim/user_fixed.h>

using namespace devmng_test;

namespace {

// Drives two sides of the driver. rx() hands it messages as a device would send them, and the
// other tests ask it through its functions and ioctls about model devices whose state the
// hw_accel_ calls have set. A refusal is checked by its exact code, because callers can tell
// -EINVAL, -ENODEV and -EFAULT apart.
class Report : public DeviceFixture {
protected:
    struct Answer {
        int rc;
        u32 len;
        u16 result;
        std::vector<uint8_t> msg;
    };
    // Lays out one message and passes it to the receive path: the mark goes to bytes 8 and 9, the
    // payload starts at byte 20, and the answer comes back in the same buffer with its result word
    // at bytes 10 and 11. The payload has to fit behind byte 20 of the 512 bytes announced.
    Answer rx(u32 dev, uint32_t id, uint16_t mark, const void *payload, size_t n)
    {
        std::vector<uint8_t> m = dev_msg(id);
        std::memcpy(m.data() + 8, &mark, 2);
        // Messages without arguments pass a null payload, and memcpy must not be given a null
        // pointer.
        if (n)
            std::memcpy(m.data() + 20, payload, n);
        // Zeroed so that a handler which refuses without setting the length reads as length 0,
        // which the refused rows expect.
        Answer a{};
        a.rc = GSYM(gdev_rx_common)(dev, m.data(), 512, 512, &a.len);
        std::memcpy(&a.result, m.data() + 10, 2);
        a.msg = m;
        return a;
    }
};

TEST_F(Report, MessageHandlersCheckTheirMarkAndArguments)
{
    u32 six = 6, five = 5;
    // The two device log requests differ only in their last word, so the 64 alone turns the answer
    // into -ENODEV.
    u32 devlog_bad[5] = {1, 0x100, 0x1000, 0, 64};
    u32 devlog_ok[5] = {1, 0x100, 0x1000, 0, 3};
    u32 tslog[4] = {1, 0x200, 0x2000, 0};
    u32 host_99 = 99, host_1 = 1;
    // The accepted rows show which mark belongs to which message: 0xA5A5 for message 32, 0x5A5A
    // for the others. Most refused rows change one thing against an accepted one, either the mark,
    // the argument or the device, so the code can be traced to that change.
    struct Case {
        const char *name;
        u32 dev;
        uint32_t id;
        uint16_t mark;
        const void *payload;
        size_t n;
        int rc;
        u32 len;
    } cases[] = {
        {"aicpu with the common mark", 0, 32, 0x5A5A, &six, 4, -EINVAL, 0},
        {"aicpu 5", 0, 32, 0xA5A5, &five, 4, -EINVAL, 0},
        {"aicpu 6", 0, 32, 0xA5A5, &six, 4, 0, 24},
        {"aicpu on an unregistered device", 7, 32, 0xA5A5, &six, 4, -EINVAL, 0},
        {"device log type 64", 0, 29, 0x5A5A, devlog_bad, sizeof(devlog_bad), -ENODEV, 0},
        {"device log", 0, 29, 0x5A5A, devlog_ok, sizeof(devlog_ok), 0, 512},
        {"device log with the other mark", 0, 29, 0xA5A5, devlog_ok, sizeof(devlog_ok), -EINVAL, 0},
        {"ts log", 1, 28, 0x5A5A, tslog, sizeof(tslog), 0, 512},
        {"known device", 1, 13, 0x5A5A, nullptr, 0, 0, 512},
        {"unknown device", 9, 13, 0x5A5A, nullptr, 0, -EINVAL, 0},
        {"index of an unknown host id", 0, 16, 0x5A5A, &host_99, 4, 0, 512},
        {"index", 0, 16, 0x5A5A, &host_1, 4, 0, 512},
        {"pcie id", 0, 8, 0x5A5A, nullptr, 0, 0, 512},
        {"pcie id of an unknown device", 9, 8, 0x5A5A, nullptr, 0, -EINVAL, 0},
    };
    for (const auto &c : cases) {
        Answer a = rx(c.dev, c.id, c.mark, c.payload, c.n);
        EXPECT_EQ(c.rc, a.rc) << c.name;
        EXPECT_EQ(c.len, a.len) << c.name;
    }
    // The accepted message 32 has stored its argument in the device's record.
    EXPECT_EQ(6u, snap(0).ai_cpu_core_num);
    // This refusal is visible only in the message: the handler returns 0 with the full 512 bytes,
    // as the table expects, and puts 26 in the result word. A test of the return code alone would
    // miss it.
    EXPECT_EQ(26u, rx(0, 16, 0x5A5A, &host_99, 4).result) << "a negative index";
    Answer idx = rx(0, 16, 0x5A5A, &host_1, 4);
    EXPECT_EQ(0u, idx.result);
    EXPECT_EQ(1u, rd32(idx.msg.data() + 20));
    Answer pcie = rx(0, 8, 0x5A5A, nullptr, 0);
    EXPECT_EQ(0u, pcie.result);
    EXPECT_NE(0u, rd32(pcie.msg.data() + 20)) << "vendor id";
}

TEST_F(Report, EventCountsAreBoundedBy128AndANegativeOneCopiesNone)
{
    u32 health[17];
    devdrv_event_code ev[128];
    // The destination holds 128 events, so a reported 200 has to be cut to 128, while -1 must not
    // turn into a huge unsigned count.
    struct Case {
        int32_t count;
        bool copied;
    } cases[] = {{200, true}, {-1, false}, {0, false}};
    for (const auto &c : cases) {
        hw_accel_set_events(acc[0], c.count);
        // The fill marks entries that were not written. The last entry is the one checked: after a
        // count of 200 it reads 0, after -1 or 0 it still reads 0xFFFFFFFF.
        std::memset(ev, 0xFF, sizeof(ev));
        ASSERT_EQ(0, GSYM(devmng_dms_get_event_code)(0, health, 17, ev, 128)) << c.count;
        EXPECT_EQ(c.copied ? 0u : 0xFFFFFFFFu, ev[127].code) << c.count;
    }
    // One entry less than the accepted sizes of 128 events and 17 health words is refused
    // outright, not filled in part.
    EXPECT_EQ(-EINVAL, GSYM(devmng_dms_get_event_code)(0, health, 17, ev, 127));
    EXPECT_EQ(-EINVAL, GSYM(devmng_dms_get_health_code)(0, health, 16));
    EXPECT_EQ(-EFAULT, GSYM(devmng_dms_get_health_code)(7, health, 17)) << "not registered";
}

TEST_F(Report, HealthErrorCodeAndProbeIoctls)
{
    struct file *f = sim_open("/dev/pellary_manager", O_RDWR);
    ASSERT_NE(nullptr, f);
    // The records are static because this test maps them as user memory and does not unmap them,
    // so their addresses have to stay valid after it returns.
    static u32 rec[2];
    static devdrv_error_code_para para;
    static u32 probe;
    sim_user_map(rec, sizeof(rec));
    sim_user_map(&para, sizeof(para));
    sim_user_map(&probe, sizeof(probe));

    hw_accel_set_health(acc[1], 3);
    // The first word names the device, and the ioctl puts the health in the second.
    rec[0] = 1;
    ASSERT_EQ(0, sim_ioctl(f, DEVDRV_MANAGER_CMD(164), (unsigned long)rec));
    EXPECT_EQ(3u, rec[1]);

    u32 codes[32];
    for (u32 i = 0; i < 32; i++)
        codes[i] = 0xE000 + i;
    // The device claims 40 codes while 32 are supplied. The ioctl must report 32, and the last
    // slot then holds 0xE000 + 31 = 0xE01F.
    hw_accel_set_error_codes(acc[1], 40, codes, 32);
    std::memset(&para, 0, sizeof(para));
    para.dev_id = 1;
    ASSERT_EQ(0, sim_ioctl(f, DEVDRV_MANAGER_CMD(30), (unsigned long)&para));
    EXPECT_EQ(32u, para.error_code_count) << "never more than the record holds";
    EXPECT_EQ(0xE01Fu, para.error_code[31]);

    ASSERT_EQ(0, sim_ioctl(f, DEVDRV_MANAGER_CMD(90), (unsigned long)&probe));
    EXPECT_EQ(2u, probe);

    // A window of another layout version is not read.
    hw_accel_set_fault(acc[1], HW_ACCEL_FAULT_SHM_VERSION, HW_ACCEL_ANY_ID, 0);
    // Both ioctls succeeded for device 1 above, so the changed layout version is what makes them
    // fail here.
    EXPECT_EQ(-EFAULT, sim_ioctl(f, DEVDRV_MANAGER_CMD(164), (unsigned long)rec));
    EXPECT_EQ(-EFAULT, sim_ioctl(f, DEVDRV_MANAGER_CMD(30), (unsigned long)&para));
    rec[0] = 77;
    EXPECT_EQ(-EFAULT, sim_ioctl(f, DEVDRV_MANAGER_CMD(164), (unsigned long)rec));
    sim_close(f);
}

// ---- host-to-device queries

TEST_F(Report, QueriesAcceptByTheirRule)
{
    u64 cycles = 0;
    EXPECT_EQ(0, GSYM(gdev_h2d_devinfo)(0, &cycles));
    EXPECT_NE(0u, cycles);
    // Rule A: the mark kept at 0x5A5A is not an answer.
    u16 mark = 0x5A5A;
    // The arguments after the device are the message number, the byte offset in the answer, and
    // the bytes to put there. Offset 8 is the mark, offset 10 further down is the result word.
    hw_accel_answer_patch(acc[0], 9, 8, &mark, 2);
    EXPECT_EQ(-EFAULT, GSYM(gdev_h2d_devinfo)(0, nullptr));
    EXPECT_EQ(-ENODEV, GSYM(gdev_h2d_devinfo)(7, nullptr));

    // Message 19: the memory and the number of the device processes that
    // serve a host process on the asked function.
    devdrv_resource_query q{};
    q.fid = 3;
    q.hostpid = 55;
    EXPECT_EQ(0, GSYM(gdev_h2d_resource)(0, &q));
    EXPECT_EQ(0u, q.value) << "none yet";
    hw_accel_proc dp{};
    dp.pid = 901;
    dp.host_pid = 55;
    dp.vfid = 3;
    dp.cp_type = 5;
    dp.memory = 0x3000;
    hw_accel_proc_bind(acc[0], &dp);
    dp.pid = 902;
    dp.cp_type = 0;
    dp.memory = 0x1000;
    hw_accel_proc_bind(acc[0], &dp);
    // The third binding keeps the host process but moves to function 4, so it must stay out of the
    // sum: 0x3000 + 0x1000 = 0x4000 from two processes. The differing cp_type values do not keep
    // either of them out.
    dp.vfid = 4;  // another function
    hw_accel_proc_bind(acc[0], &dp);
    settle();
    EXPECT_EQ(0, GSYM(gdev_h2d_resource)(0, &q));
    EXPECT_EQ(0x4000u, q.value);
    EXPECT_EQ(2u, q.value2);
    // Rule B: result 26 is no answer; another result is the device's error.
    u16 result = 5;
    hw_accel_answer_patch(acc[1], 19, 10, &result, 2);
    // The device's own result comes back negated, 5 as -5, whereas a result left at 26 becomes
    // -EFAULT.
    EXPECT_EQ(-5, GSYM(gdev_h2d_resource)(1, &q));
    hw_accel_set_fault(acc[1], HW_ACCEL_FAULT_RESULT_LEFT, 19, 0);
    EXPECT_EQ(-EFAULT, GSYM(gdev_h2d_resource)(1, &q));

    EXPECT_EQ(1u, GSYM(gdev_h2d_dmp_started)(0));
    result = 7;
    hw_accel_answer_patch(acc[0], 20, 10, &result, 2);
    EXPECT_EQ(1u, GSYM(gdev_h2d_dmp_started)(0)) << "the result is ignored";
    // This query returns a flag and not an error code, so an unknown device reads as 0, not
    // started.
    EXPECT_EQ(0u, GSYM(gdev_h2d_dmp_started)(9));

    // Message 30: the busy share of the in-use cores of the asked type
    // (device 1 has 9 AI cores and 4 AI CPUs).
    devdrv_core_utilization u{};
    u.dev_id = 1;
    hw_accel_set_load(acc[1], HW_ACCEL_AI_CORE, 3);
    EXPECT_EQ(0, GSYM(gdev_h2d_core_util)(&u));
    // Three busy cores of nine give 300 / 9, rounded down to 33.
    EXPECT_EQ(33u, u.utilization);
    EXPECT_EQ(-EINVAL, GSYM(gdev_h2d_core_util)(nullptr));
    auto reqs = requests(1, 30);
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(36u, reqs[0].len);
}

TEST_F(Report, ForwardedAnswersAreBoundedByTheRecord)
{
    // The first 24 bytes of an answer are header, so the stored length is the answer length less
    // 24: 25 gives 1 and 364 gives 340. Those 340 bytes fill the record exactly, as 148 + 340 =
    // 488. An rc of -1 stands for a failure with whatever code.
    struct Case {
        u32 answer_len;
        int rc;
        u32 stored;
    } cases[] = {{24, -EINVAL, 0}, {25, 0, 1}, {64, 0, 40}, {364, 0, 340}, {365, -1, 0}};
    for (const auto &c : cases) {
        // A request of command 0/0 without argument text, which a device
        // handler answers.
        uint8_t record[488];
        // Zeroing the first 148 bytes makes the request, while the data area keeps 0xCC so that
        // old contents cannot pass for an answer.
        std::memset(record, 0xCC, sizeof(record));
        std::memset(record, 0, 148);
        serve_pattern(0, 0, 0);
        // The length fault of the previous row is taken off before the next one is set.
        hw_accel_clear_faults(acc[0]);
        hw_accel_set_fault(acc[0], HW_ACCEL_FAULT_ANSWER_LENGTH, 33, c.answer_len);
        int rc = GSYM(gdev_h2d_urd)(0, 0, record);
        if (c.rc == -1) {
            EXPECT_NE(0, rc) << c.answer_len;
            continue;
        }
        EXPECT_EQ(c.rc, rc) << c.answer_len;
        if (rc == 0) {
            EXPECT_EQ(c.stored, rd32(record + 144)) << c.answer_len;
            // The first data byte carries its own position in the answer, 24, which shows that the
            // header was skipped and nothing more.
            EXPECT_EQ(24u, record[148]) << "data from byte 24 of the answer";
        }
    }
    EXPECT_EQ(-EINVAL, GSYM(gdev_h2d_urd)(0, 0, nullptr));
}

}  // namespace
