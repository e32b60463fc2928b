// SerDes diagnostics over the lane model: four-point eye scans with and
// without tap compensation, the lane range, mode and command refusals of
// the device, one and two dies, handshake time-outs, and the register
// layer's offsets, fields and signed encodings.
#include <algorithm>
#include <cstring>
#include <vector>

#include "kernel_fixture.h"

#include <hw/serdes.h>
#include <hw/sysctrl.h>

#include "ambrisk.h"

#include <linux/errno.h>
#include <linux/ioctl.h>

namespace {

class AmbriskTest : public simtest::KernelTest {
protected:
    void SetUp() override { simtest::KernelTest::SetUp(); }
    void TearDown() override
    {
        if (file_)
            sim_close(file_);
        sim_user_unmap_all();
        if (sim_module_loaded(module_))
            sim_module_unload(module_);
        hw_serdes_destroy(serdes_);
        simtest::KernelTest::TearDown();
    }
    void board(unsigned dies, const char *module = "ambrisk")
    {
        module_ = module;
        hw_regbank *sys = hw_sysctrl_create(0);
        ASSERT_NE(nullptr, sys);
        hw_sysctrl_set_boot_cfg(sys, dies == 2 ? 0x20 : 0);
        serdes_ = hw_serdes_create(dies);
        ASSERT_NE(nullptr, serdes_);
        ASSERT_EQ(0, sim_module_load(module));
        int err = 0;
        file_ = sim_open("/dev/serdes_dfx_dev", O_RDWR, &err);
        ASSERT_NE(nullptr, file_) << err;
    }
    static tavlink_cmd cmd(u16 macro_id, u16 start, u16 num, u32 mode = 3, u32 tapx = 0, u16 chip = 0)
    {
        tavlink_cmd c{};
        c.chip_id = chip;
        c.macro_id = macro_id;
        c.start_sds_id = start;
        c.sds_num = num;
        c.cfg.mode = mode;
        c.cfg.mon_slc_selext = 1;
        c.cfg.tapx = tapx;
        c.cfg.scan_sel = 2;
        return c;
    }
    // The ioctl with a request for `c`; out is filled with 0xAA first.
    long ioctl(const tavlink_cmd &c, serdes_cmd_out *out, u32 out_len = sizeof(serdes_cmd_out),
               unsigned command = 0, u32 in_len = sizeof(tavlink_cmd))
    {
        serdes_ioctl_req req{};
        req.inBuffLen = in_len;
        req.outBuffLen = out_len;
        req.inBuff = (u64)(uintptr_t)&c;
        req.outBuff = (u64)(uintptr_t)out;
        memset(out, 0xAA, sizeof(*out));
        sim_user_map(&req, sizeof(req));
        sim_user_map(&c, sizeof(c));
        sim_user_map(out, sizeof(*out));
        long r = sim_ioctl(file_, command, (unsigned long)&req);
        sim_user_unmap_all();
        return r;
    }
    eye_diagram record(const serdes_cmd_out &out, unsigned i)
    {
        eye_diagram e;
        memcpy(&e, out.data + 16 * i, sizeof(e));
        return e;
    }
    void edges(unsigned die, unsigned macro, unsigned lane, unsigned mode, int low, int high)
    {
        hw_serdes_set_edges(serdes_, die, macro, lane, mode, low, high);
    }
    bool touched(unsigned die, unsigned macro, uint64_t off, bool write)
    {
        hw_regbank *b = hw_serdes_window(serdes_, die, macro);
        for (size_t i = 0; i < hw_regbank_log_count(b); i++) {
            hw_access a = hw_regbank_log_entry(b, i);
            if (a.offset == off && a.write == write)
                return true;
        }
        return false;
    }

    hw_serdes *serdes_ = nullptr;
    struct file *file_ = nullptr;
    const char *module_ = "ambrisk";
};

// What the lane model answers a scan of edges (l, h) with offset b.
struct Edge {
    int low, high;
};
Edge model(Edge e, int b) { return {e.low + 2 * b, e.high - b}; }

TEST_F(AmbriskTest, EyeScanWithoutTapReadsBothModes)
{
    board(1);
    for (unsigned l = 0; l < 8; l++) {
        edges(0, 11, l, 3, -20 - (int)l, 30 + (int)l);
        edges(0, 11, l, 2, -10, 15 + (int)l);
    }
    serdes_cmd_out out;
    ASSERT_EQ(0, ioctl(cmd(2, 0, 8), &out));
    EXPECT_EQ(1024u, out.buf_size);
    EXPECT_EQ(128u, out.data_len);
    EXPECT_EQ(0u, out.status);
    EXPECT_EQ(0u, out.reserved);
    for (unsigned l = 0; l < 8; l++) {
        eye_diagram e = record(out, l);
        EXPECT_EQ(-20 - (int)l, e.first_low) << l;
        EXPECT_EQ(30 + (int)l, e.first_high) << l;
        EXPECT_EQ(-10, e.second_low) << l;
        EXPECT_EQ(15 + (int)l, e.second_high) << l;
        EXPECT_EQ(2u, hw_serdes_scans(serdes_, 0, 11, l)) << l;
        EXPECT_FALSE(hw_serdes_adapt_stopped(serdes_, 0, 11, l)) << l;  // restarted
        EXPECT_FALSE(touched(0, 11, 0x4000 + 0x400 * l + 0x2DC, true)) << l;
    }
    EXPECT_TRUE(sim_printk_contains(
        "serdes eye scan: chip_id=0, macro_id=2, start_sds_id=0, sds_num=8, end_sds_id=8"));
}

TEST_F(AmbriskTest, TapCompensationCombinesFourScans)
{
    board(1);
    struct Case {
        uint8_t raw;
        int tap;
    } cases[] = {{0x05, 5}, {0x00, -1}, {0x83, -4}};
    const Edge m3{-40, 50}, m2{-30, 45};
    for (const Case &c : cases) {
        edges(0, 9, 1, 3, m3.low, m3.high);
        edges(0, 9, 1, 2, m2.low, m2.high);
        hw_serdes_set_tap(serdes_, 0, 9, 1, c.raw);
        unsigned before = hw_serdes_scans(serdes_, 0, 9, 1);
        serdes_cmd_out out;
        ASSERT_EQ(0, ioctl(cmd(0, 1, 1, 3, 4), &out)) << (int)c.raw;
        EXPECT_EQ(before + 4, hw_serdes_scans(serdes_, 0, 9, 1));
        EXPECT_EQ(c.tap, hw_serdes_last_offset(serdes_, 0, 9, 1));  // the second pair runs at +tap
        Edge a0 = model(m3, -c.tap), a2 = model(m2, -c.tap), b0 = model(m3, c.tap), b2 = model(m2, c.tap);
        eye_diagram e = record(out, 0);
        EXPECT_EQ((std::max)(a0.low + c.tap, b0.low - c.tap), e.first_low) << (int)c.raw;
        EXPECT_EQ((std::min)(a0.high + c.tap, b0.high - c.tap), e.first_high) << (int)c.raw;
        EXPECT_EQ((std::max)(a2.low, b2.low), e.second_low) << (int)c.raw;
        EXPECT_EQ((std::min)(a2.high, b2.high), e.second_high) << (int)c.raw;
        EXPECT_TRUE(touched(0, 9, 0x4000 + 0x400 + 0x2DC, true));
    }
}

TEST_F(AmbriskTest, RequestsAreRefused)
{
    board(1);
    struct Case {
        const char *what;
        tavlink_cmd c;
        unsigned command;
        u32 in_len, out_len;
        long ret;
        const char *log;
    } cases[] = {
        {"lanes 4-7 of a 4-lane macro", cmd(0, 4, 4), 0, 80, 1040, -EINVAL, "SERDES id invalid. (start lane id=4; lane_num=4; end lane id=8)"},
        {"past the 8 lanes of macro 11", cmd(2, 4, 5), 0, 80, 1040, -EINVAL, "SERDES id invalid."},
        {"macro 14", cmd(5, 0, 1), 0, 80, 1040, -EINVAL, "SERDES id invalid."},
        {"no lanes", cmd(0, 0, 0), 0, 80, 1040, -EINVAL, "SERDES id invalid."},
        {"lane numbers past 8", cmd(1, 2, 300), 0, 80, 1040, -EINVAL, "SERDES id invalid."},
        {"mode 0", cmd(0, 0, 2, 0), 0, 80, 1040, -EINVAL, "cmd process fail"},
        {"mode 5", cmd(0, 0, 1, 5), 0, 80, 1040, -EINVAL, "eye_scan_cfg->mode >= TAVLINK_EYE_SCAN_MODE_END"},
        {"command 0x5301", cmd(0, 0, 1), 0x5301, 80, 1040, -EINVAL, "unknown iotype[21249]"},
        {"another type", cmd(0, 0, 1), _IOWR('T', 0, serdes_ioctl_req), 80, 1040, -EINVAL,
         "Serdes ioctl cmd type("},
        {"input of 81 bytes", cmd(0, 0, 1), 0, 81, 1040, -EINVAL, "inBuffLen fail, inbuff 81, tavlink_cmd 80"},
        {"no input", cmd(0, 0, 1), 0, 0, 1040, -EINVAL, "inBuffLen fail"},
        {"no output", cmd(0, 0, 1), 0, 80, 0, -EINVAL, "outBuffLen fail"},
        {"output of 1041 bytes", cmd(0, 0, 1), 0, 80, 1041, -EINVAL, "outBuffLen fail"},
    };
    for (const Case &c : cases) {
        sim_printk_clear();
        serdes_cmd_out out;
        EXPECT_EQ(c.ret, ioctl(c.c, &out, c.out_len, c.command, c.in_len)) << c.what;
        EXPECT_TRUE(sim_printk_contains(c.log)) << c.what;
        EXPECT_EQ(0xAAu, out.data[0]) << c.what;  // nothing copied back
    }
    // An input that refuses its length runs nothing at all.
    sim_printk_clear();
    serdes_cmd_out out;
    ioctl(cmd(0, 0, 1), &out, 1040, 0, 81);
    EXPECT_FALSE(sim_printk_contains("serdes ioctl cmd iotype"));
    // An unmapped request address.
    EXPECT_EQ(-EFAULT, sim_ioctl(file_, 0, 0x1000));
    EXPECT_TRUE(sim_printk_contains("Copy information from user failed"));
}

TEST_F(AmbriskTest, CommandWordsAndOutputLengths)
{
    board(1);
    edges(0, 9, 0, 3, -5, 6);
    for (unsigned command : {0u, (unsigned)_IOWR('S', 0, serdes_ioctl_req), (unsigned)_IO('S', 0),
                             (unsigned)_IOR('S', 0, char[3])}) {
        serdes_cmd_out out;
        EXPECT_EQ(0, ioctl(cmd(0, 0, 1), &out, sizeof(out), command)) << std::hex << command;
        EXPECT_EQ(-5, record(out, 0).first_low);
    }
    // Only the header: status and length, no records.
    serdes_cmd_out out;
    ASSERT_EQ(0, ioctl(cmd(0, 0, 2), &out, 16));
    EXPECT_EQ(32u, out.data_len);
    EXPECT_EQ(0u, out.status);
    EXPECT_EQ(0xAAu, out.data[0]);
    // A short input: the rest of the command reads as zero (mode 0).
    tavlink_cmd c = cmd(0, 0, 1);
    EXPECT_EQ(-EINVAL, ioctl(c, &out, sizeof(out), 0, 8));
    EXPECT_TRUE(sim_printk_contains("Serdes para err"));
}

TEST_F(AmbriskTest, FailedLanesShowInStatusWithZeroedRecords)
{
    board(1);
    for (unsigned l = 0; l < 4; l++)
        edges(0, 9, l, 3, -7, 9);
    auto *process = SIM_EXPORT(tool_cmd_process);
    tavlink_cmd c = cmd(0, 2, 4);
    serdes_cmd_out out{};
    EXPECT_EQ(0x41u, process(0, &c, &out));  // lanes 4 and 5 of a 4-lane macro
    EXPECT_EQ(0x41u, out.status);
    EXPECT_EQ(64u, out.data_len);
    EXPECT_EQ(-7, record(out, 0).first_low);
    EXPECT_EQ(-7, record(out, 1).first_low);
    for (unsigned i : {2u, 3u}) {
        eye_diagram e = record(out, i);
        EXPECT_EQ(0, e.first_low | e.first_high | e.second_low | e.second_high) << i;
    }
    serdes_cmd_out o2;
    EXPECT_EQ(-EINVAL, ioctl(c, &o2));
    EXPECT_EQ(0, ioctl(cmd(0, 1, 3), &o2));

    // Modes the check accepts but the scan does not: code 4 on every lane.
    c = cmd(0, 0, 3, 2);
    out = {};
    EXPECT_EQ(4u, process(0, &c, &out));
    EXPECT_EQ(4u, out.status);
    c = cmd(0, 0, 1, 5);
    out = {};
    EXPECT_EQ(0x22u, process(0, &c, &out));
    EXPECT_EQ(0xFFFFFFFFu, process(0x5301, &c, &out));
}

TEST_F(AmbriskTest, HandshakeTimeOutsFailTheirLaneOnly)
{
    board(1);
    for (unsigned l = 0; l < 4; l++)
        edges(0, 12, l, 4, -3, 3);
    hw_serdes_set_timeouts(serdes_, 0, 12, 1, HW_SERDES_SCAN_DONE);
    hw_serdes_set_timeouts(serdes_, 0, 12, 2, HW_SERDES_STOP_ACK);
    hw_serdes_set_rx_power(serdes_, 0, 12, 3, false);
    auto *process = SIM_EXPORT(tool_cmd_process);
    tavlink_cmd c = cmd(3, 0, 4, 4);
    serdes_cmd_out out{};
    u32 r = process(0, &c, &out);
    EXPECT_NE(0u, r);  // the last lane is powered down
    EXPECT_TRUE(sim_printk_contains("Adaptation is not running because DS RX is power down!"));
    EXPECT_TRUE(sim_printk_contains("wait 0x40004234 turn to 0x0 fail"));
    EXPECT_TRUE(sim_printk_contains("wait 0x83837fd8 turn to 0x1 fail"));
    EXPECT_EQ(-3, record(out, 0).first_low);
    EXPECT_EQ(0, record(out, 1).first_low);
    // A stop never acknowledged stays requested; one acknowledged is undone.
    EXPECT_TRUE(hw_serdes_adapt_stopped(serdes_, 0, 12, 2));
    EXPECT_FALSE(hw_serdes_adapt_stopped(serdes_, 0, 12, 1));
    EXPECT_FALSE(hw_serdes_adapt_stopped(serdes_, 0, 12, 0));
}

TEST_F(AmbriskTest, TwoDiesMapTheSecondWindows)
{
    board(2);
    EXPECT_TRUE(sim_printk_contains("SERDES get chip cfg:2"));
    edges(1, 11, 6, 3, -11, 12);
    serdes_cmd_out out;
    ASSERT_EQ(0, ioctl(cmd(2, 6, 1, 3, 0, 1), &out));
    EXPECT_EQ(-11, record(out, 0).first_low);
    EXPECT_EQ(2u, hw_serdes_scans(serdes_, 1, 11, 6));
    EXPECT_EQ(0u, hw_serdes_scans(serdes_, 0, 11, 6));
    // Chip ids are cut to 8 bits: 0x101 names die 1.
    ASSERT_EQ(0, ioctl(cmd(2, 6, 1, 3, 0, 0x101), &out));
    EXPECT_EQ(4u, hw_serdes_scans(serdes_, 1, 11, 6));
}

TEST_F(AmbriskTest, OneDieRefusesTheSecond)
{
    board(1);
    EXPECT_TRUE(sim_printk_contains("SERDES get chip cfg:1"));
    auto *process = SIM_EXPORT(tool_cmd_process);
    tavlink_cmd c = cmd(2, 0, 1, 3, 0, 1);
    serdes_cmd_out out{};
    EXPECT_EQ(0x21u, process(0, &c, &out));
    EXPECT_TRUE(sim_printk_contains("chip_id >= MAX_SUPPORT_CHIP_NUM"));
}

TEST_F(AmbriskTest, MissingWindowsFailTheLoad)
{
    hw_regbank *sys = hw_sysctrl_create(0);
    ASSERT_NE(nullptr, sys);
    EXPECT_GT(0, sim_module_load("ambrisk"));
    EXPECT_TRUE(sim_printk_contains("chip 0 macro 0 base reg remap failed"));
    EXPECT_TRUE(sim_printk_contains("SERDES software init failed."));
    EXPECT_FALSE(sim_path_exists("/dev/serdes_dfx_dev"));
}

TEST_F(AmbriskTest, RegisterLayerOffsetsFieldsAndSigns)
{
    board(1, "ambrisk_entries");
    auto *check = SIM_EXPORT(tavlink_api_check_para);
    struct Lane {
        u8 chip, macro, lane;
        u32 code;
    } lanes[] = {{0, 8, 0, 5}, {0, 9, 4, 4}, {0, 11, 7, 0}, {0, 14, 0, 3}, {2, 9, 0, 2}, {1, 9, 0, 2}};
    for (const Lane &l : lanes) {
        serdes_ds ds{l.chip, l.macro, l.lane, nullptr};
        EXPECT_EQ(l.code, check(&ds)) << (int)l.chip << "/" << (int)l.macro << "/" << (int)l.lane;
    }
    auto *wr = SIM_EXPORT(qmsds_write_reg);
    auto *rd = SIM_EXPORT(qmsds_read_reg);
    hw_regbank *win = hw_serdes_window(serdes_, 0, 11);
    // Ids with bit 31 set address downwards per lane; a whole-register mask
    // writes without reading.
    struct Off {
        u8 lane;
        u32 id;
        uint64_t off;
    } offs[] = {{0, 0x83837FA4, 0x37FA4}, {3, 0x83837FA4, 0x37EFC}, {2, 0x40004234, 0x4A34}, {5, 0x22C, 0x22C}};
    for (const Off &o : offs) {
        serdes_ds ds{0, 11, o.lane, nullptr};
        hw_regbank_log_clear(win);
        EXPECT_EQ(0u, wr(&ds, o.id, 0xFFFFFFFF, 0x12345678)) << std::hex << o.id;
        ASSERT_EQ(1u, hw_regbank_log_count(win));
        hw_access a = hw_regbank_log_entry(win, 0);
        EXPECT_TRUE(a.write);
        EXPECT_EQ(o.off, a.offset) << std::hex << o.id;
    }
    serdes_ds ds{0, 11, 0, nullptr};
    hw_regbank_poke32(win, 0x4100, 0xFFFF0000);
    hw_regbank_log_clear(win);
    EXPECT_EQ(0u, wr(&ds, 0x40004100, 0x00F0, 0x5));
    EXPECT_EQ(2u, hw_regbank_log_count(win));  // read, then the merged write
    EXPECT_EQ(0xFFFF0050u, hw_regbank_peek32(win, 0x4100));
    u32 v = 0;
    EXPECT_EQ(0u, rd(&ds, 0x40004100, 0xFF000000, &v));
    EXPECT_EQ(0xFFu, v);
    EXPECT_EQ(-1, SIM_EXPORT(qmsds_comple_get_filed_signed)(&ds, 0x1FF, 0x1FF));
    EXPECT_EQ(255, SIM_EXPORT(qmsds_comple_get_filed_signed)(&ds, 0xFF, 0x1FF));
    hw_regbank_poke32(win, 0x4104, 0x8500);
    s32 s = 0;
    EXPECT_EQ(0u, SIM_EXPORT(qmsds_read_reg_with_sign)(&ds, 0x40004104, 0xFF00, &s));
    EXPECT_EQ(-5, s);
    hw_regbank_poke32(win, 0x4104, 0x0500);
    EXPECT_EQ(0u, SIM_EXPORT(qmsds_read_reg_with_sign)(&ds, 0x40004104, 0xFF00, &s));
    EXPECT_EQ(5, s);
    // Accessor refusals carry their step: macro 8 has no 32-bit window,
    // offsets past the window are refused.
    serdes_ds m8{0, 8, 0, nullptr};
    EXPECT_EQ(0x112u, rd(&m8, 0x22C, 0xFFFFFFFF, &v));
    EXPECT_EQ(0x112u, wr(&m8, 0x22C, 0xFFFFFFFF, 0));
    EXPECT_EQ(0x212u, rd(&ds, 0x40000, 0xFFFFFFFF, &v));
    EXPECT_EQ(0x112u | 0x2u, wr(&m8, 0x22C, 0xF, 0));  // the read and the write both failed
    // Polling: no tries fails at once; a value reached ends it.
    EXPECT_EQ(1u, SIM_EXPORT(qmsds_wait_reg_value)(&ds, 0x40004100, 0xFF, 0x50, 0, 10));
    EXPECT_EQ(0u, SIM_EXPORT(qmsds_wait_reg_value)(&ds, 0x40004100, 0xFF, 0x50, 3, 10));
}

TEST_F(AmbriskTest, NodeOfAnotherDriverIsKept)
{
    ASSERT_EQ(0, sim_module_load("sdstest_node"));
    board(1);
    EXPECT_TRUE(sim_printk_contains("register_tool_dev: "));
    EXPECT_TRUE(sim_printk_contains("serdestool exists!"));
    EXPECT_FALSE(sim_printk_contains("Register serdes_dfx_dev to system, ok!"));
    // The command entry still serves kernel callers.
    edges(0, 9, 0, 3, -2, 2);
    tavlink_cmd c = cmd(0, 0, 1);
    serdes_cmd_out out{};
    EXPECT_EQ(0u, SIM_EXPORT(tool_cmd_process)(0, &c, &out));
    sim_close(file_);
    file_ = nullptr;
    ASSERT_EQ(0, sim_module_unload("ambrisk"));
    EXPECT_TRUE(sim_path_exists("/dev/serdes_dfx_dev"));  // not this module's to remove
    ASSERT_EQ(0, sim_module_unload("sdstest_node"));
}

}  // namespace
