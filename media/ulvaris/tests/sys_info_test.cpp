// The system module's answers to the engines: time stamps and the time
// zone, chip, platform and core information, CPU maps and interrupt
// binding, scaler coefficients, buffer sizing and zone names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "sys_fixture.h"

#include <linux/interrupt.h>

#include "scale_coef_tables.h"

namespace {

using systest::chip_word;
using systest::SysTest;

// The input goes through a temporary file because popen gives a pipe in one direction, and here
// that pipe carries the output. An unopenable input file and a failed popen both give an empty
// string, and the exit status is dropped, so a caller has to check the text or the file the script
// was meant to write. args enters the shell line as written, which lets one string hold several
// arguments.
static std::string run_python(const std::string &args, const std::string &input = "")
{
    // The process id keeps test processes running side by side apart. Calls within one process
    // share the name, which works because each call rewrites the file and removes it before
    // returning.
    std::string in_path = "/tmp/ulvaris_test_in_" + std::to_string(getpid());
    FILE *in = fopen(in_path.c_str(), "w");
    if (!in)
        return "";
    fwrite(input.data(), 1, input.size(), in);
    // Closing flushes stdio's buffer, so it must come before popen or the script could read a
    // cut-off input.
    fclose(in);
    std::string cmd = "/usr/bin/python3 " + args + " < " + in_path;
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    if (p) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
            out.append(buf, n);
        // pclose waits for the child to end. A file the script writes, such as the packed
        // coefficients of the scaler test, is therefore complete when this function returns.
        pclose(p);
    }
    remove(in_path.c_str());
    return out;
}

// ---------------------------------------------------------------- time
class SysTimeTest : public SysTest {};

// Follows one stamp sequence, in microseconds, through a sync by the exported call and one by each
// of two ioctls. The exact "+ 10" checks count on no other stamp being taken in between, so an
// extra stamp() call here shifts the later expectations.
TEST_F(SysTimeTest, StampsNeverDecreaseAndFollowSynchronisation)
{
    struct file *f = open_sys();
    ASSERT_NE(f, nullptr);
    auto stamp = SYS(SYS_GET_TIME_STAMP, sys_get_time_stamp);
    auto local = SYS(SYS_GET_LOCAL_CUR_PTS, sys_get_local_cur_pts);
    auto sync = SYS(SYS_SYNC_TIME_STAMP, sys_sync_time_stamp);
    // After the first open the global stamp is the local time.
    u64 l0 = local();
    u64 g0 = stamp();
    u64 l1 = local();
    // The clock may move between calls, so the global stamp is held between two local readings
    // instead of being compared for equality.
    EXPECT_GE(g0, l0);
    EXPECT_LE(g0, l1);
    sim_time_advance_ms(5);
    u64 g1 = stamp();
    // 5 ms are 5000 microseconds. The check is a lower bound because more time than the simulated
    // step may pass between the two readings.
    EXPECT_GE(g1, g0 + 5000);
    // A synchronisation to an earlier value keeps the guard: last + 10, + 20.
    sync(1000, 0);
    // g1 is at least 5000, so the new base of 1000 lies behind the last stamp handed out. While
    // the clock is behind, a call answers the previous stamp plus 10 and so still moves forward.
    EXPECT_EQ(stamp(), g1 + 10);
    EXPECT_EQ(stamp(), g1 + 20);
    // Through the device: nr 4 restarts the guard, so the new base counts.
    u64 base = 500;
    EXPECT_EQ(ioc(f, SYS_IOC_SYNC_PTS, &base), 0u);
    u64 g2 = 0;
    EXPECT_EQ(ioc(f, SYS_IOC_GET_PTS, &g2), 0u);
    EXPECT_GE(g2, 500u);
    // With the guard restarted the stamp may fall back to the base of 500. The upper bound leaves
    // one second, 1000000 microseconds, for a slow machine between the two ioctls.
    EXPECT_LT(g2, 500u + 1000000u);
    sim_time_advance_ms(2);
    u64 g3 = stamp();
    EXPECT_GE(g3, g2 + 2000);
    // nr 5 keeps the guard.
    base = 100;
    EXPECT_EQ(ioc(f, SYS_IOC_SYNC_PTS_KEEP, &base), 0u);
    // g3 is at least 500 + 2000 = 2500 and was the last stamp given out, so the base of 100 is
    // behind it and the answer is g3 plus 10.
    EXPECT_EQ(stamp(), g3 + 10);
    EXPECT_GT(SYS(SYS_GET_SCHED_CLOCK, sys_get_sched_clock)(), 0u);
}

// The zone is an offset in seconds, tried at zero, one hour, and a whole day either way. The whole
// days change the date but not the time of day, so a zone applied to the clock part alone would
// show up.
TEST_F(SysTimeTest, DateTextIsTheZonedWallClock)
{
    struct file *f = open_sys();
    ASSERT_NE(f, nullptr);
    auto now_string = SYS(SYS_GET_NOW_STRING, sys_get_now_string);
    for (s32 zone : {0, 3600, -86400, 86400}) {
        SCOPED_TRACE(zone);
        ASSERT_EQ(ioc(f, SYS_IOC_SET_TIME_ZONE, &zone), 0u);
        s32 got = 0;
        EXPECT_EQ(SYS(SYS_GET_TIME_ZONE, sys_get_time_zone)(&got), 0);
        EXPECT_EQ(got, zone);
        char text[20];
        // The text is 19 characters, as in "2000:01:02 03:04:05", and a terminator. Filling the
        // array with 'x' first proves that the call itself writes the zero at index 19.
        memset(text, 'x', sizeof(text));
        // The precise wall clock, as the text's: time() reads a coarse one
        // that can lag a second boundary the text has already passed.
        auto wall_seconds = [] {
            struct timespec ts;
            clock_gettime(CLOCK_REALTIME, &ts);
            return (time_t)ts.tv_sec;
        };
        time_t before = wall_seconds();
        now_string(text);
        time_t after = wall_seconds();
        ASSERT_EQ(text[19], '\0');
        // The text is of some second between the two readings (a loaded
        // machine can let more than one second pass between them).
        std::vector<std::string> want;
        for (time_t t = before; t <= after; t++) {
            // The zone is added by hand and the sum converted as UTC, which keeps the time zone of
            // the machine running the test out of the expected text.
            time_t shifted = t + zone;
            struct tm tm;
            gmtime_r(&shifted, &tm);
            char buf[32];
            strftime(buf, sizeof(buf), "%Y:%m:%d %H:%M:%S", &tm);
            want.push_back(buf);
        }
        EXPECT_NE(std::find(want.begin(), want.end(), std::string(text)), want.end()) << text << " vs " << want[0];
    }
}

// ---------------------------------------------------------------- chip and cores
class SysChipTest : public SysTest {
protected:
    // The chip registers are read while the system module loads, so these tests must set them
    // first and then load the stack themselves with load_until_sys().
    SysChipTest() { load_on_setup_ = false; }
    u32 chip_type() { return SYS(SYS_DRV_GET_CHIP_TYPE, sys_drv_get_chip_type)(); }
    u32 platform() { return SYS(SYS_DRV_GET_PLATFORM_TYPE, sys_drv_get_platform_type)(); }
    sys_core_usable_info usable(u32 kind)
    {
        sys_core_usable_info i{};
        EXPECT_EQ(SYS(SYS_GET_CORE_USABLE_INFO, sys_get_core_usable_info)(kind, &i), 0);
        return i;
    }
    // Takes the previous case's stack down before resetting the simulation under it. Clearing the
    // log as well means that a line found afterwards was printed by the current case.
    void reload()
    {
        unload_stack();
        sim_reset();
        sim_printk_clear();
    }
};

TEST_F(SysChipTest, PlatformAndChipRegistersDecideTheTypes)
{
    struct Case {
        const char *name;
        u32 platform_reg, info, alt;
        int load;
        u32 platform, chip;
        const char *line;
    };
    const u32 A = SYS_CHIP_NAME_MODEL_A, B = SYS_CHIP_NAME_MODEL_B, C = SYS_CHIP_NAME_MODEL_C;
    // A platform register of 0 is ASIC. Otherwise the upper half picks the kind and the lower half
    // is the version: 0x00010003 is EMU version 3, 0x1234 has upper half 0 and is FPGA, and upper
    // half 3 is refused. Model A's version decides its chip type (1, 2, 3 give 0, 2, 3), while
    // model B gives 4 even with version 9. The alternative register counts when the first one
    // holds name 0.
    const Case cases[] = {
        {"asic v1", 0, chip_word(A, 1), 0, 0, SYS_PLAT_ASIC, 0, "dvpp ASIC"},
        {"fpga v2", 0x1234, chip_word(A, 2), 0, 0, SYS_PLAT_FPGA, 2, "dvpp FPGA version: 0x1234"},
        {"emu v3", 0x00010003, chip_word(A, 3), 0, 0, SYS_PLAT_EMU, 3, "dvpp EMU version: 0x3"},
        {"esl model b", 0x00020007, chip_word(B, 9), 0, 0, SYS_PLAT_ESL, 4, "dvpp ESL version: 0x7"},
        {"bad platform", 0x00030000, chip_word(A, 1), 0, -1, 0, 0, "get dvpp plat err reg: 0x30000"},
        {"alternative register", 0, chip_word(0, 1), chip_word(C, 0), 0, SYS_PLAT_ASIC, 5, "chip type is 5"},
        {"version 4", 0, chip_word(A, 4), 0, -1, 0, 0,
         "unknown chip type, chip version incorrect! chip name is 0a51, version is 0004."},
        {"unknown name", 0, chip_word(0x1234, 1), 0, -1, 0, 0, "unknown chip type, chip name 1234 incorrect!"},
        {"no name anywhere", 0, 0, 0, -1, 0, 0, "unknown chip type, chip name 0000 incorrect!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reload();
        chip_platform_ = c.platform_reg;
        chip_info_ = c.info;
        chip_info_alt_ = c.alt;
        int ret = load_until_sys();
        // Checked before the load result is looked at, because refused and accepted cases both
        // have a line to find. A refused case then stops early, as it has no types to compare.
        EXPECT_TRUE(sim_printk_contains(c.line));
        if (c.load != 0) {
            EXPECT_NE(ret, 0);
            EXPECT_TRUE(sim_printk_contains("load sys.ko for QmDvpp...FAILURE!"));
            continue;
        }
        ASSERT_EQ(ret, 0);
        tables_.clear();
        EXPECT_EQ(platform(), c.platform);
        EXPECT_EQ(chip_type(), c.chip);
    }
}

TEST_F(SysChipTest, PartialGoodMapSetsTheUsableCores)
{
    struct Case {
        const char *name;
        bool service;
        int ret;
        u64 map;
        u32 plat;
        sys_core_usable_info r0, r2, r3;
    };
    const sys_core_usable_info all = {0, 64, 64, ~0ull};
    // Bit 3 of the map governs kind 0, and bits 4 to 6 govern kinds 2 and 3. State is 0 with the
    // full count, 1 with some cores gone and 2 with none left. Kind 2 takes the bits mirrored and
    // kind 3 in order: bit 4 alone gives masks 0x4 and 0x1. Bits 4 and 6 give 0x5 either way, so
    // the "bit 4 only" row is the one that tells the two orders apart.
    const Case cases[] = {
        {"bit 3 clear", true, 0, 0x74, 0, {1, 4, 2, 0x3}, {0, 3, 3, 0x7}, {0, 3, 3, 0x7}},
        {"bits 4 to 6 clear", true, 0, 0x0C, 0, {0, 4, 4, 0xF}, {2, 3, 0, 0}, {2, 3, 0, 0}},
        {"bits 4 and 6", true, 0, 0x5C, 0, {0, 4, 4, 0xF}, {1, 3, 2, 0x5}, {1, 3, 2, 0x5}},
        {"bit 4 only", true, 0, 0x1C, 0, {0, 4, 4, 0xF}, {1, 3, 1, 0x4}, {1, 3, 1, 0x1}},
        {"read fails", true, -5, 0x0C, 0, all, all, all},
        {"no service", false, 0, 0x0C, 0, {0, 4, 4, 0xF}, {0, 3, 3, 0x7}, {0, 3, 3, 0x7}},
        {"fpga skips the read", true, 0, 0x0C, 0x10, {0, 4, 4, 0xF}, {0, 3, 3, 0x7}, {0, 3, 3, 0x7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reload();
        chip_info_ = chip_word(SYS_CHIP_NAME_MODEL_A, 2);
        chip_platform_ = c.plat;
        // The stand-in is loaded by hand to set its answer before the
        // system module reads it.
        pre_modules_.clear();
        if (c.service) {
            ASSERT_EQ(sim_module_load("mtest_sysdeps"), 0);
            // load_until_sys() records just the modules it loads itself, so one loaded by hand has
            // to be added here to be unloaded later. pre_modules_ was emptied above for the same
            // reason: otherwise the module would be loaded a second time.
            loaded_.push_back("mtest_sysdeps");
            TM(mtest_pg_set)(c.ret, c.map);
        }
        ASSERT_EQ(load_until_sys(), 0);
        tables_.clear();
        EXPECT_EQ(chip_type(), 2u);
        // Kinds 1 and 4 expect the full 64-core answer in every row, whatever the map says. A
        // failed read gives that same answer for the other three kinds too, whereas a missing
        // service leaves them at their normal totals of 4, 3 and 3.
        const sys_core_usable_info *want[5] = {&c.r0, &all, &c.r2, &c.r3, &all};
        for (u32 k = 0; k < 5; k++) {
            sys_core_usable_info got = usable(k);
            EXPECT_EQ(got.state, want[k]->state) << k;
            EXPECT_EQ(got.total, want[k]->total) << k;
            EXPECT_EQ(got.usable, want[k]->usable) << k;
            EXPECT_EQ(got.mask, want[k]->mask) << k;
        }
        if (c.service && c.plat == 0) {
            EXPECT_EQ(TM(mtest_pg_last_request)(), 2ull << 32 | 4);
        }
        if (c.ret) {
            EXPECT_TRUE(sim_printk_contains("read pg info fail, core map 0x7c, ret:-5."));
        }
        if (!c.service) {
            EXPECT_TRUE(sim_printk_contains("sec_read_pg_info interface is null, no support pg"));
        }
        if (c.plat) {
            EXPECT_EQ(TM(mtest_pg_calls)(), 0u);
        }
    }
    // These run on the stack of the last case, which is still loaded. Kind 5 is the first one past
    // the valid range of 0 to 4.
    sys_core_usable_info i{};
    EXPECT_EQ(SYS(SYS_GET_CORE_USABLE_INFO, sys_get_core_usable_info)(5, &i), -1);
    EXPECT_EQ(SYS(SYS_GET_CORE_USABLE_INFO, sys_get_core_usable_info)(0, nullptr), -1);
}

// A total for the whole system, not for one device: with two devices set, the test expects 6 / 2 =
// 3 per device.
static int jpege_six(void) { return 6; }
typedef void jpege_cb_fn(int (*)(void));
typedef int set_devnum_fn(u32);

// Each row loads the stack anew, since the counts are set up at load. The checks after the loop
// depend on the last row, chip type 5 with 2 cores per device, staying loaded, so a row added at
// the end changes their numbers.
TEST_F(SysChipTest, CoreCountsFollowTheChipType)
{
    struct Case {
        u32 info;
        u32 chip, vdec, jpegd, vpc;
    };
    const u32 A = SYS_CHIP_NAME_MODEL_A;
    const Case cases[] = {
        {chip_word(A, 1), 0, 12, 16, 12},
        {chip_word(A, 2), 2, 3, 1, 4},
        {chip_word(A, 3), 3, 2, 16, 4},
        {chip_word(SYS_CHIP_NAME_MODEL_B, 0), 4, 2, 28, 10},
        {chip_word(SYS_CHIP_NAME_MODEL_C, 0), 5, 4, 2, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chip);
        reload();
        chip_info_ = c.info;
        ASSERT_EQ(load_until_sys(), 0);
        tables_.clear();
        EXPECT_EQ(SIM_EXPORT(vdec_get_ip_num_per_device)(), c.vdec);
        EXPECT_EQ(SIM_EXPORT(jpegd_get_ip_num_per_device)(), c.jpegd);
        EXPECT_EQ(SIM_EXPORT(jpegd_get_ip_num)(), c.jpegd);
        EXPECT_EQ(SYS(SYS_GET_IP_NUM_PER_DEVICE, sys_get_ip_num_per_device)(0), c.vpc);
        EXPECT_EQ(SYS(SYS_GET_IP_NUM_PER_DEVICE, sys_get_ip_num_per_device)(1), 0u);
        EXPECT_EQ(SYS(SYS_GET_IP_NUM, sys_get_ip_num)(1), 0u);
    }
    EXPECT_EQ(SYS(SYS_DRV_GET_CHIP_VERSION, sys_drv_get_chip_version)(), 0x03000AEFu);
    EXPECT_EQ(SYS(SYS_GET_DIE_NUM_PER_DEVICE, sys_get_die_num_per_device)(), 1u);
    // Two devices: the totals double; the counts set at load stay.
    EXPECT_EQ(SYST(SYS_SET_DEVICE_NUM, set_devnum_fn)(2), 0);
    // Two cores per device times two devices make 4. The JPEG decoder's total was fixed at load,
    // when there was one device, and so remains 2.
    EXPECT_EQ(SYS(SYS_GET_IP_NUM, sys_get_ip_num)(0), 4u);
    EXPECT_EQ(SIM_EXPORT(jpegd_get_ip_num)(), 2u);
    // Until a callback is registered there is no limit to divide, and the answer is 0 with a log
    // line. The order matters: the same query after registration gives 3.
    EXPECT_EQ(SIM_EXPORT(jpege_get_ip_num_per_device)(), 0u);
    EXPECT_TRUE(sim_printk_contains("g_dvpp_jpege_get_limted_core_num is null"));
    SYST(SYS_SET_JPEGE_NUM_CALLBACK, jpege_cb_fn)(jpege_six);
    EXPECT_EQ(SIM_EXPORT(jpege_get_ip_num_per_device)(), 3u);
    // The seam of the tests: chip types the detection never gives.
    SIM_EXPORT(ulvaris_test_set_chip_type)(6);
    EXPECT_EQ(chip_type(), 6u);
    EXPECT_EQ(SYS(SYS_GET_IP_NUM_PER_DEVICE, sys_get_ip_num_per_device)(0), 2u);
}

// ---------------------------------------------------------------- CPU maps
class SysCpuTest : public SysTest {
protected:
    void SetUp() override
    {
        SysTest::SetUp();
        // Sixteen CPUs give two devices eight each: device 0 has CPUs 0 to 7 and device 1 starts
        // at CPU 8. That base of 8 returns in the expected numbers for device 1 below, and CPU 16
        // is the first one that is out of range.
        sim_set_online_cpus(16);
    }
};

TEST_F(SysCpuTest, CpuMapsSplitControlAndAiCpus)
{
    // Device 0: 4 control and 4 AI CPUs, AI bitmap 0xF0.
    TM(mtest_devinfo_set)(0, 4, 0, 1, 4, 0xF0);
    auto by_index = SYS(SYS_GET_CPU_ID_BY_INDEX, sys_get_cpu_id_by_index);
    // Each map lists its CPUs from the highest down, so bitmap 0xF0 becomes 7, 6, 5, 4. Indexes
    // past the end wrap around: index 5 of the AI map is 5 % 4 = 1, which is CPU 6. The last
    // argument of the lookup picks the AI map with 1 and the control map with 0, and 2 answers 0.
    const u32 ai[] = {7, 6, 5, 4}, ctl[] = {3, 2, 1, 0};
    for (u32 i = 0; i < 8; i++) {
        EXPECT_EQ(by_index(0, i, 1), ai[i % 4]) << i;
        EXPECT_EQ(by_index(0, i, 0), ctl[i % 4]) << i;
    }
    EXPECT_EQ(by_index(0, 5, 1), 6u);
    EXPECT_EQ(by_index(0, 0, 2), 0u);
    sim_printk_clear();
    EXPECT_EQ(by_index(2, 0, 0), 0u);
    EXPECT_TRUE(sim_printk_contains("device_id err:2."));
    // A device whose information cannot be read answers 0; one without AI
    // CPUs keeps its index inside the (empty) map.
    TM(mtest_devinfo_fail)(1, -19);
    EXPECT_EQ(by_index(1, 0, 1), 0u);
    TM(mtest_devinfo_set)(1, 8, 0, 0, 0, 0);
    EXPECT_EQ(by_index(1, 16, 1), 0u);
    // Device 1 now has eight control CPUs. Counted from the highest, index 3 is 7 - 3 = 4, and the
    // device's base of 8 makes it CPU 12.
    EXPECT_EQ(by_index(1, 3, 0), 8u + 4u);

    u32 num = 0, bitmap = 0;
    EXPECT_EQ(SYS(SYS_GET_CPU_INFO, sys_get_cpu_info)(0, &num, &bitmap), 0);
    EXPECT_EQ(num, 8u);
    EXPECT_EQ(bitmap, 0xF0u);
    unsigned long mask[16] = {0};
    mask[1] = 0x1;  // not cleared first
    EXPECT_EQ(SYS(SYS_GET_CPU_MASK, sys_get_cpu_mask)(0, mask, 1), 0);
    EXPECT_EQ(mask[0], 0xF0ul);
    EXPECT_EQ(mask[1], 0x1ul);
    EXPECT_EQ(SYS(SYS_GET_AICPU_BITMAP, sys_get_aicpu_bitmap)(0, &bitmap), (int)SYS_ERR_NOT_SUPPORT);

    // Chip types 4 to 6 count the CPUs of one node; the field at 96 stands
    // in for the AI bitmap when there are no AI CPUs.
    SIM_EXPORT(ulvaris_test_set_chip_type)(6);
    // The AI count, the fifth argument, is 0, so the third argument 0x0F00 must come back and the
    // 0xF0 at the end must be ignored. Using two different values shows which one was taken.
    TM(mtest_devinfo_set)(1, 4, 0x0F00, 0, 0, 0xF0);
    EXPECT_EQ(SYS(SYS_GET_CPU_INFO, sys_get_cpu_info)(1, &num, &bitmap), 0);
    EXPECT_EQ(num, 16u);
    EXPECT_EQ(bitmap, 0x0F00u);
    EXPECT_EQ(SYS(SYS_GET_AICPU_BITMAP, sys_get_aicpu_bitmap)(1, &bitmap), 0);
    EXPECT_EQ(bitmap, 0x0F00u);
    SIM_EXPORT(ulvaris_test_set_chip_type)(1);
    EXPECT_EQ(SYS(SYS_GET_CPU_INFO, sys_get_cpu_info)(0, &num, &bitmap), (int)SYS_ERR_NOT_SUPPORT);
    EXPECT_EQ(SYS(SYS_GET_CPU_MASK, sys_get_cpu_mask)(0, mask, 1), (int)SYS_ERR_NOT_SUPPORT);
}

// Device 1 starts at CPU 8, so the function's bitmap 0x30, bits 5 and 4, becomes CPUs 13 and 12,
// highest first. An interrupt index wraps over these two: 3 % 2 = 1 gives CPU 12. The group bitmap
// 0xC0 is kept apart and plays no part in the binding.
TEST_F(SysCpuTest, VirtualFunctionBitmapsAndBindIndexes)
{
    TM(mtest_devinfo_set)(1, 4, 0, 0, 4, 0xF0);
    auto set = SYS(SYS_SET_VF_AND_VFG_AICPU_BITMAP, sys_set_vf_and_vfg_aicpu_bitmap);
    auto get = SYS(SYS_GET_VF_OR_VFG_AICPU_BITMAP, sys_get_vf_or_vfg_aicpu_bitmap);
    auto bind_index = SYS(SYS_SET_AICPU_BIND_INDEX, sys_set_aicpu_bind_index);
    auto irq_cpu = SYS(SYS_GET_IRQ_AICPU_ID_BY_INDEX, sys_get_irq_aicpu_id_by_index);
    EXPECT_EQ(set(1, 3, 0x30, 0xC0), 0);
    u32 b = 0;
    EXPECT_EQ(get(1, 3, &b, 0), 0);
    EXPECT_EQ(b, 0x30u);
    EXPECT_EQ(get(1, 3, &b, 1), 0);
    EXPECT_EQ(b, 0xC0u);
    EXPECT_EQ(bind_index(1, 3), 0);
    EXPECT_TRUE(sim_printk_contains("device 1, vf 3 aicpu_bind_index[0] = 13"));
    EXPECT_TRUE(sim_printk_contains("device 1, vf 3 aicpu_bind_index[1] = 12"));
    EXPECT_EQ(irq_cpu(1, 3, 0), 13u);
    EXPECT_EQ(irq_cpu(1, 3, 3), 12u);
    unsigned long mask[16];
    // Starting from all ones proves that the call clears the words it does not need, unlike
    // sys_get_cpu_mask above, which left mask[1] alone. The result is 0xC0 moved up by device 1's
    // base of 8, that is 0xC000.
    memset(mask, 0xFF, sizeof(mask));
    EXPECT_EQ(SYS(SYS_GET_VF_OR_VFG_MASK, sys_get_vf_or_vfg_mask)(1, 3, mask, 1), 0);
    EXPECT_EQ(mask[0], 0xC0ul << 8);
    for (int w = 1; w < 16; w++)
        EXPECT_EQ(mask[w], 0ul);
    struct Refusal {
        u32 dev, vf, is_vfg;
        const char *line;
    };
    // Each row breaks one argument by its first invalid value or just past it and keeps the others
    // valid, so the logged line can be tied to that check.
    const Refusal refusals[] = {
        {2, 0, 0, "device_id 2 is out of range[0, 2)"},
        {0, 9, 0, "vf_id 9 is out of range[0, 9)"},
        {0, 0, 2, "is_vfg 2 should be 0 or 1"},
    };
    for (const Refusal &r : refusals) {
        sim_printk_clear();
        EXPECT_EQ(get(r.dev, r.vf, &b, r.is_vfg), -1);
        EXPECT_TRUE(sim_printk_contains(r.line)) << r.line;
    }
    EXPECT_EQ(set(2, 0, 1, 1), -1);
    EXPECT_EQ(get(0, 0, nullptr, 0), -1);
    // Outside the table, and without a bind count, the answer stays inside it.
    EXPECT_EQ(irq_cpu(2, 0, 0), 0u);
    EXPECT_EQ(irq_cpu(0, 9, 0), 0u);
    // No bind index was set for function 0 of device 0, so there is no count to wrap index 7 by,
    // and the answer has to be 0.
    EXPECT_EQ(irq_cpu(0, 0, 7), 0u);
}

static irqreturn_t dummy_irq(int, void *) { return IRQ_HANDLED; }
typedef int bind_irq_fn(u64 ip_core, u64 irq_type, u32 cpu);

TEST_F(SysCpuTest, InterruptHintsAndBootMarks)
{
    const unsigned irq = 55;
    ASSERT_EQ(request_irq(irq, dummy_irq, 0, "engine", nullptr), 0);
    auto bind = SYST(SYS_BIND_IRQ_TO_CPU, bind_irq_fn);
    // The slot takes two values in each 64-bit argument: the kind in the low half with the core in
    // the high half, and the interrupt number low with its type high. The cast to u64 must come
    // before the shift, since shifting a 32-bit value by 32 is undefined.
    auto kind_core = [](u32 kind, u32 core) { return (u64)core << 32 | kind; };
    auto irq_type = [](u32 n, u32 type) { return (u64)type << 32 | n; };
    EXPECT_EQ(bind(kind_core(4, 1), irq_type(irq, 111), 3), 0);
    const struct cpumask *hint = sim_irq_affinity_hint(irq);
    ASSERT_NE(hint, nullptr);
    EXPECT_EQ(sim_irq_affinity(irq), 3);
    struct Refusal {
        u64 kc, it;
        u32 cpu;
        const char *line;
    };
    // The accepted call above used kind 4, core 1 and type 111. These rows go one step past a
    // limit each: type 112, kind 5, core 2, and CPU 16 with CPUs 0 to 15 online.
    const Refusal refusals[] = {
        {kind_core(0, 0), irq_type(irq, 112), 0, "irq_type type 112 is invalid."},
        {kind_core(5, 0), irq_type(irq, 0), 0, "ip type 5 is invalid."},
        {kind_core(0, 2), irq_type(irq, 0), 0, "core_id 2 is invalid."},
        {kind_core(0, 0), irq_type(irq, 0), 16, "cpu 16 is out of online_cpu_num"},
    };
    for (const Refusal &r : refusals) {
        sim_printk_clear();
        EXPECT_EQ(bind(r.kc, r.it, r.cpu), -1);
        EXPECT_TRUE(sim_printk_contains(r.line)) << r.line;
    }
    EXPECT_EQ(sim_irq_affinity(irq), 3);  // a refusal leaves the hint
    // The hint has to go before free_irq below, because Linux warns when an interrupt is freed
    // with an affinity hint still set.
    EXPECT_EQ(SYS(SYS_UNBIND_IRQ_TO_CPU, sys_unbind_irq_to_cpu)(irq), 0);
    EXPECT_EQ(sim_irq_affinity_hint(irq), nullptr);
    EXPECT_EQ(SYS(SYS_BIND_IRQ_TO_CPU_MASK, sys_bind_irq_to_cpu_mask)(irq, nullptr), -1);
    free_irq(irq, nullptr);

    auto init_blk = SYS(SYS_BOOTDOT_INIT_BLOCK, sys_bootdot_init_block);
    auto set_blk = SYS(SYS_BOOTDOT_SET_BLOCK_STATUS, sys_bootdot_set_block_status);
    u32 status = 0, exc = 0;
    // Chip type 4: nothing is marked.
    SIM_EXPORT(ulvaris_test_set_chip_type)(4);
    init_blk(3, 0x99, 1, 2, 3);
    EXPECT_EQ(SIM_EXPORT(quintrel_bootdot_get)(3, &status, &exc), -ENOENT);
    SIM_EXPORT(ulvaris_test_set_chip_type)(2);
    // The status word packs three fields, and the last two keep just their low byte: 0x102 and
    // 0x203 become 0x02 and 0x03, giving 0x10203. Without the cut, the extra bits would spill into
    // the neighbouring field.
    init_blk(3, 0x99, 1, 0x102, 0x203);
    EXPECT_EQ(SIM_EXPORT(quintrel_bootdot_get)(3, &status, &exc), 0);
    EXPECT_EQ(status, 1u << 16 | 0x02u << 8 | 0x03u);
    EXPECT_EQ(exc, 0x99u);
    set_blk(3, 4, 5, 6);
    EXPECT_EQ(SIM_EXPORT(quintrel_bootdot_get)(3, &status, nullptr), 0);
    EXPECT_EQ(status, 4u << 16 | 5u << 8 | 6u);
    // A failed block initialisation: the update only logs.
    init_blk(99, 0x1, 1, 1, 1);
    sim_printk_clear();
    // Block 3 itself was initialised properly, yet its update is refused, because the failure of
    // the latest initialisation counts for other blocks too. Its status therefore stays 0x40506.
    set_blk(3, 7, 7, 7);
    EXPECT_TRUE(sim_printk_contains("boot_init_blk failed, unable to update blk status. current_status:0x70707"));
    EXPECT_EQ(SIM_EXPORT(quintrel_bootdot_get)(3, &status, nullptr), 0);
    EXPECT_EQ(status, 4u << 16 | 5u << 8 | 6u);
}

// ---------------------------------------------------------------- scaler
class SysScaleTest : public SysTest {
protected:
    sys_scale_addr lookup(u32 mode, u32 deflicker, sys_scale_ratio r, u64 dev_base = 0)
    {
        // The initialiser goes by position, with the mode last. dev[0] is input as well as output:
        // it carries the device base in, and on return dev[0] to dev[3] hold that base plus the
        // offset of each set.
        sys_scale_mode m{0, deflicker, 0, mode};
        sys_scale_addr a{};
        a.dev[0] = dev_base;
        EXPECT_EQ(SYS(SYS_GET_SCALE_COEF, sys_get_scale_coef)(nullptr, &m, &r, &a), 0);
        return a;
    }
    // The offsets of the four sets (yh, yv, ch, cv) in the buffer.
    std::vector<u64> offsets(const sys_scale_addr &a, u8 *k)
    {
        // A set without an address is reported as all ones, so it cannot pass for a real offset as
        // a wrapped difference from a null address might.
        std::vector<u64> o;
        for (int i = 0; i < 4; i++)
            o.push_back(a.kva[i] ? a.kva[i] - (u64)(unsigned long)k : ~0ull);
        return o;
    }
};

static s32 unpack10(u32 v)
{
    // Sign-extends a 10-bit field: 0x3EA is 1002, at or above 512, and so 1002 - 1024 = -22. The
    // mask drops the neighbouring coefficients, so callers need only shift the field down.
    v &= 0x3FF;
    return v >= 0x200 ? (s32)v - 0x400 : (s32)v;
}

TEST_F(SysScaleTest, BufferHoldsEveryPackedSet)
{
    void *kva = nullptr;
    u64 size = 0;
    auto get_kva = SYS(SYS_GET_SCALE_COEF_KVA, sys_get_scale_coef_kva);
    get_kva(&kva, &size);
    EXPECT_EQ(kva, nullptr);  // built by the first open
    struct file *f = open_sys();
    ASSERT_NE(f, nullptr);
    get_kva(&kva, &size);
    ASSERT_NE(kva, nullptr);
    ASSERT_EQ(size, 0x7B00u);
    // Against numpy's packing of the committed tables.
    std::string bin = "/tmp/ulvaris_coef_" + std::to_string(getpid()) + ".bin";
    run_python(std::string(SCALE_COEF_SCRIPT) + " --pack " + SCALE_COEF_HEADER + " " + bin);
    FILE *fp = fopen(bin.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    std::vector<u8> want(0x7B00);
    ASSERT_EQ(fread(want.data(), 1, want.size(), fp), want.size());
    fclose(fp);
    remove(bin.c_str());
    // This also compares the padding between sets. An eight-tap set fills 17 phases of 3 words,
    // 204 bytes, while such sets start 256 bytes apart.
    EXPECT_EQ(memcmp(kva, want.data(), want.size()), 0);
    // Every phase of every set, read back from the packed words, sums to 512.
    const u8 *k = (const u8 *)kva;
    for (const sys_coef_set &s : g_sys_coef_sets) {
        const u32 *w = (const u32 *)(k + s.offset);
        for (u32 p = 0; p < 17; p++) {
            s32 sum = 0;
            for (u32 t = 0; t < s.taps; t++) {
                sum += s.coef[p * s.taps + t];
                u32 word, shift;
                // Eight-tap sets pack three 10-bit values per word, three words per phase, so tap
                // 7 sits in word 2 at shift 10. Other sets hold two values per word in 16-bit
                // halves: with four taps, phase 2 tap 3 is in word 2 * 2 + 1 = 5 at shift 16.
                if (s.taps == 8) {
                    word = w[p * 3 + t / 3];
                    shift = 10 * (t % 3);
                } else {
                    word = w[p * (s.taps / 2) + t / 2];
                    shift = 16 * (t % 2);
                }
                EXPECT_EQ(unpack10(word >> shift), s.coef[p * s.taps + t]) << s.name << " " << p << " " << t;
            }
            EXPECT_EQ(sum, 512) << s.name << " phase " << p;
        }
    }
    // -22 in the sharpest horizontal luma set's first phase.
    const u32 *sharp = (const u32 *)(k + 0x2100);
    EXPECT_EQ(sharp[0], 4u | 0x3EAu << 10 | 40u << 20);
    // Closing the last open file frees the buffer, so k, w and sharp must not be read after this
    // line. close_sys also blanks the fixture's entry, which keeps TearDown from closing the file
    // again.
    EXPECT_EQ(close_sys(f), 0);
    get_kva(&kva, &size);
    EXPECT_EQ(kva, nullptr);  // released when the stack stopped
}

TEST_F(SysScaleTest, RatiosSelectTheirSets)
{
    sim_printk_clear();
    // Before the first open there is no buffer. The lookup still returns 0, as lookup() itself
    // checks, and reports the lack through null addresses and a log line.
    sys_scale_addr none = lookup(0, 0, {0x100000, 0x100000, 0x100000, 0x100000});
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(none.kva[i], 0u);
    EXPECT_TRUE(sim_printk_contains("scl_coeff_set is null!"));
    struct file *f = open_sys();
    ASSERT_NE(f, nullptr);
    void *kva = nullptr;
    u64 size = 0;
    SYS(SYS_GET_SCALE_COEF_KVA, sys_get_scale_coef_kva)(&kva, &size);
    u8 *k = (u8 *)kva;
    struct Case {
        const char *name;
        u32 mode, deflicker;
        sys_scale_ratio r;
        u64 yh, yv, ch, cv;
    };
    // Ratios are in the order luma horizontal, luma vertical, chroma horizontal, chroma vertical,
    // and 0x100000 is 1:1. Thus 38 << 14 is 38/64, and 0x1FFFF lies just below 1/8, where 8 << 14
    // begins the next range. Deflicker moves the two vertical sets and leaves the horizontal ones.
    // Modes 2, 4 and 5 fix the luma sets, which is why their rows carry odd luma ratios, while
    // chroma still follows its ratio.
    const Case cases[] = {
        {"1:1", 0, 0, {0x100000, 0x100000, 0x100000, 0x100000}, 0x2200, 0x4F00, 0x3A00, 0x6700},
        {"upscale", 0, 0, {0x100001, 0x100001, 0x100001, 0x100001}, 0x2100, 0x4E00, 0x3900, 0x6600},
        {"range 0", 0, 0, {0x1FFFF, 0x1FFFF, 0x1FFFF, 0x1FFFF}, 0x3800, 0x6500, 0x4D00, 0x7A00},
        {"range 9", 1, 0, {38 << 14, 38 << 14, 38 << 14, 38 << 14}, 0x2B00, 0x5800, 0x4300, 0x7000},
        {"range 10", 0, 0, {42 << 14, 42 << 14, 42 << 14, 42 << 14}, 0x2B00, 0x5800, 0x4300, 0x7000},
        {"chroma range 2", 0, 0, {10 << 14, 10 << 14, 10 << 14, 10 << 14}, 0x3600, 0x6300, 0x4D00, 0x7A00},
        {"chroma range 1", 0, 0, {8 << 14, 8 << 14, 8 << 14, 8 << 14}, 0x3700, 0x6400, 0x4D00, 0x7A00},
        {"deflicker 3/8", 0, 1, {0x100000, 0x60000, 0x100000, 0x60000}, 0x2200, 0x1200, 0x3A00, 0x1900},
        {"deflicker 1:1", 0, 1, {0x100000, 0x100000, 0x100000, 0x100000}, 0x2200, 0xF00, 0x3A00, 0x1700},
        {"deflicker small", 0, 1, {0x100000, 0x3FFFF, 0x100000, 0x3FFFF}, 0x2200, 0x1500, 0x3A00, 0x1A00},
        {"mode 1 ignores deflicker for luma", 1, 1, {0x100000, 0x60000, 0x100000, 0x60000}, 0x2200, 0x6000,
         0x3A00, 0x1900},
        {"mode 2", 2, 0, {1, 1, 0x100000, 0x100000}, 0x200, 0x1400, 0x3A00, 0x6700},
        {"mode 4", 4, 0, {1, 1, 0x100000, 0x100000}, 0x400, 0x1400, 0x3A00, 0x6700},
        {"mode 5", 5, 0, {7, 0x200000, 0x100000, 0x100000}, 0x1F00, 0x2000, 0x3A00, 0x6700},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sys_scale_addr a = lookup(c.mode, c.deflicker, c.r, 0x4000000);
        EXPECT_EQ(offsets(a, k), (std::vector<u64>{c.yh, c.yv, c.ch, c.cv}));
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(a.dev[i], a.kva[i] - (u64)(unsigned long)k + 0x4000000);
    }
    sys_scale_ratio r{};
    sys_scale_addr a{};
    EXPECT_EQ(SYS(SYS_GET_SCALE_COEF, sys_get_scale_coef)(nullptr, nullptr, &r, &a), -1);
}

// ---------------------------------------------------------------- sizing
class SysSizeTest : public SysTest {};

TEST_F(SysSizeTest, StridesAndTheEdgeCases)
{
    struct file *f = open_sys();
    ASSERT_NE(f, nullptr);
    auto stride = SYS(SYS_DRV_GET_STRIDE, sys_drv_get_stride);
    u32 s = 0;
    EXPECT_EQ(stride(1920, &s), 0);
    EXPECT_EQ(s, 1920u);
    EXPECT_EQ(stride(1921, &s), 0);
    // Strides round up to a multiple of 32: 1920 is 60 * 32 already, and 1921 goes up to 61 * 32 =
    // 1952.
    EXPECT_EQ(s, 1952u);
    EXPECT_EQ(stride(1, nullptr), -1);
    auto ioctrl = SYS(SYS_DRV_DRV_IOCTRL, sys_drv_drv_ioctrl);
    media_chn c{8, 0, 0};
    int args = 0;
    EXPECT_EQ(ioctrl(&c, 106, &args), 0);
    EXPECT_EQ(ioctrl(&c, 107, &args), -1);
    EXPECT_EQ(ioctrl(nullptr, 106, &args), -1);
    EXPECT_EQ(ioctrl(&c, 106, nullptr), -1);

    auto vb = SYS(SYS_DRV_GET_VB_CFG, sys_drv_get_vb_cfg);
    sys_vb_base_info in{};
    in.pixel_format = 1;
    in.width = 1920;
    in.height = 1080;
    sys_vb_cfg cfg{};
    vb(&in, &cfg);
    EXPECT_EQ(cfg.main_stride, 1920u);
    EXPECT_EQ(cfg.main_y_size, 1920u * 1080u);
    EXPECT_EQ(cfg.total_size, 1920u * 1080u * 3 / 2);
    in.bit_width = 1;
    in.cmp_mode = 1;
    in.width = 2048;
    in.align = 64;
    vb(&in, &cfg);
    // The extension plane takes a quarter of the width, 2048 / 4 = 512, which is already a
    // multiple of the requested 64.
    EXPECT_EQ(cfg.ext_stride, 512u);
    vb(nullptr, &cfg);
    EXPECT_TRUE(sim_printk_contains("base_info or config is null "));

    // The 3DNR luma budget for a width of 1000 (32 segments, 8 left over).
    sys_cmp_in ci{};
    ci.width = 1000;
    ci.height = 720;
    ci.pixel_format = 1;
    ci.cmp_mode = 1;
    sys_cmp_out luma{}, chroma{};
    SYS(SYS_DRV_GET_CMP_3DNR_CFG, sys_drv_get_cmp_3dnr_cfg)(&ci, &luma, &chroma);
    // Every division truncates on its own, so the terms must not be merged: 243 - 4 - 10 - 6 =
    // 223, and three quarters of that is 167. The chroma budget below works the same way with 1800
    // as divisor: 142 - 4 - 10 - 6 = 122.
    s64 b = 8 * 32000 / 1050 - 140 / 32 - 336 / 32 - 6;
    EXPECT_EQ(luma.word[3], (u32)b);
    EXPECT_EQ(luma.word[4], (u32)(b * 3 / 4));
    EXPECT_EQ(chroma.word[1], 360u);
    EXPECT_EQ(chroma.word[3], (u32)(8 * 32000 / 1800 - 140 / 32 - 336 / 32 - 6));

    sys_cmp_out o{};
    // The input is given as raw words, so position is what counts: words 5 and 6 must reach the
    // same places in the output. Word 3 of the output starts at 9 to show that the call writes its
    // 0.
    u32 dw[8] = {0, 14, 0, 0, 0, 55, 66, 0};
    o.word[3] = 9;
    SYS(SYS_DRV_GET_DCMP_MUV1_CFG, sys_drv_get_dcmp_muv1_cfg)((sys_cmp_in *)dw, &o);
    EXPECT_EQ(o.word[3], 0u);
    EXPECT_EQ(o.word[4], 1u);
    EXPECT_EQ(o.word[5], 55u);
    EXPECT_EQ(o.word[6], 66u);
}

TEST_F(SysSizeTest, BufferSizesMatchTheFormulas)
{
    struct file *f = open_sys();
    ASSERT_NE(f, nullptr);
    auto vb = SYS(SYS_DRV_GET_VB_CFG, sys_drv_get_vb_cfg);
    // The fixed seed gives the same 600 cases on every run, so a mismatch can be repeated. Adding,
    // removing or moving a draw in the loop changes the cases that follow it.
    std::mt19937 rng(1234);
    const u32 formats[] = {0, 1, 2, 3, 4, 5, 9, 50, 51, 52, 53, 54};
    const u32 modes[] = {0, 1, 4, 5, 6};
    std::string input, got;
    for (int i = 0; i < 600; i++) {
        sys_vb_base_info in{};
        in.pixel_format = formats[rng() % 12];
        in.width = 16 + rng() % 8500;
        in.height = 2 + rng() % 4400;
        u32 al = rng() % 4;
        // Four equally likely choices: no alignment, an arbitrary one from 1 to 1024 that need not
        // be a power of two, 2048, and 64.
        in.align = al == 0 ? 0 : (al == 1 ? 1 + rng() % 1024 : (al == 2 ? 2048 : 64));
        in.bit_width = rng() % 2;
        in.cmp_mode = modes[rng() % 5];
        in.is_3dnr_buffer = rng() % 4 == 0;
        char line[128];
        snprintf(line, sizeof(line), "%u %u %u %u %u %u %u\n", in.pixel_format, in.width, in.height, in.align,
                 in.bit_width, in.cmp_mode, in.is_3dnr_buffer);
        input += line;
        sys_vb_cfg cfg{};
        vb(&in, &cfg);
        // The comparison is on the whole text, so field order, spacing and line ends must match
        // what the script prints. Nine numbers of up to ten digits with separators and terminator
        // need 100 bytes, which fits in line.
        snprintf(line, sizeof(line), "%u %u %u %u %u %u %u %u %u\n", cfg.total_size, cfg.head_stride,
                 cfg.head_size, cfg.head_y_size, cfg.main_stride, cfg.main_size, cfg.main_y_size, cfg.ext_stride,
                 cfg.ext_y_size);
        got += line;
    }
    std::string want = run_python(SIZING_REF_SCRIPT, input);
    // run_python answers a failed start with an empty string; stopping here reports that plainly
    // and not as 600 differing lines.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got, want);
}

// ---------------------------------------------------------------- zone names
class SysZoneTest : public SysTest {};

TEST_F(SysZoneTest, ChannelsOfTheTableHaveTheDefaultZone)
{
    auto name = SYS(SYS_GET_MMZ_NAME, sys_get_mmz_name);
    auto names = SYS(SYS_GET_MEM_DDR_NAME, sys_get_mem_ddr_name);
    struct Case {
        media_chn c;
        u32 expect;
    };
    // The rows probe the limits of module 8 from both sides: device 3 and channel 511 are
    // accepted, while device 4, channel 512 and device -1 are refused. Modules 2 and 70 are
    // refused even at device 0, channel 0.
    const Case cases[] = {
        {{8, 3, 511}, 0},
        {{8, 4, 0}, SYS_ERR_ILLEGAL_PARAM},
        {{8, 0, 512}, SYS_ERR_ILLEGAL_PARAM},
        {{8, -1, 0}, SYS_ERR_ILLEGAL_PARAM},
        {{62, 267, 0}, 0},
        {{15, 34, 64}, 0},
        {{2, 0, 0}, SYS_ERR_ILLEGAL_PARAM},
        {{70, 0, 0}, SYS_ERR_ILLEGAL_PARAM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.c.mod_id);
        const char *n = "x";
        EXPECT_EQ(name(&c.c, &n), c.expect);
        sys_mem_ddr_names list;
        // The filler, like the "x" above, makes sure that the null names seen on success were
        // written by the calls. A null name is the answer for the default zone, and the list still
        // counts it as one entry.
        memset(&list, 0xAB, sizeof(list));
        EXPECT_EQ(names(&c.c, &list), c.expect);
        if (c.expect == 0) {
            EXPECT_EQ(n, nullptr);
            EXPECT_EQ(list.num, 1u);
            EXPECT_EQ(list.name[0], nullptr);
        }
    }
    // A channel the table accepts, so that the null output pointer is the one thing left to
    // refuse.
    media_chn ok{8, 0, 0};
    EXPECT_EQ(name(nullptr, nullptr), SYS_ERR_NULL_PTR);
    EXPECT_EQ(name(&ok, nullptr), SYS_ERR_NULL_PTR);
    EXPECT_EQ(names(&ok, nullptr), SYS_ERR_NULL_PTR);
}

}  // namespace
