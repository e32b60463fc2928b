// The media common module's frame: load and unload, every load step made
// to fail in turn, the export table, virtual time, reference control, the
// power callbacks and the reboot notifier.
#include "kaspind_fixture.h"

#include <linux/reboot.h>

#include "kaspind_vf.h"

namespace kaspindtest {
namespace {

// What a load that failed must leave behind: nothing registered, no
// symbol held, no driver bound, no notifier on the reboot chain.
void expect_nothing_left(const char *where)
{
    EXPECT_EQ(SIM_EXPORT(cmpi_get_module_func_by_id)(QM_ID_DVPP_COMM), nullptr) << where;
    EXPECT_EQ(*SIM_EXPORT(g_is_depend_sys), 0) << where;
    if (sim_module_loaded("mtest_vclock")) {
        EXPECT_EQ(sim_module_refcount("mtest_vclock"), 0) << where;
    }
    EXPECT_EQ(sim_reboot_notify(SYS_RESTART), NOTIFY_DONE) << where;
    sim_printk_clear();
    sim_system_shutdown();
    EXPECT_FALSE(sim_printk_contains("sys shutdown start!")) << where;
    EXPECT_FALSE(sim_printk_contains("device shutdown start!")) << where;
}

class KaspindFrameTest : public KaspindTest {};

TEST_F(KaspindFrameTest, LoadRegistersTableAndUnloadRemovesIt)
{
    void **t = media_table(QM_ID_DVPP_COMM);
    ASSERT_NE(t, nullptr);
    for (int s = 0; s < DVPP_COMM_EXPORT_SLOTS; s++)
        EXPECT_EQ(t[s] == nullptr, s >= 10 && s <= 12) << "slot " << s;
    struct cmpi_module_info *m = SIM_EXPORT(cmpi_get_module_by_id)(QM_ID_DVPP_COMM);
    EXPECT_STREQ(m->name, "dvpp_comm");
    EXPECT_EQ(m->pfn_get_ver_magic(), DVPP_COMM_VER_MAGIC);
    EXPECT_EQ(m->pfn_bind, nullptr);
    EXPECT_EQ(m->pfn_query_state, nullptr);
    EXPECT_EQ(m->pfn_notify, nullptr);
    EXPECT_EQ(m->pfn_full_init, nullptr);
    EXPECT_EQ(*SIM_EXPORT(g_is_depend_sys), 1);
    EXPECT_TRUE(sim_printk_contains("load dvpp_comm success!cost time"));
    EXPECT_EQ(sim_reboot_notify(SYS_RESTART), NOTIFY_OK);
    // The device count reached the system module.
    EXPECT_EQ(*SIM_EXPORT(g_device_num), 1u);
    ASSERT_EQ(unload_module("kaspind"), 0);
    expect_nothing_left("unload");
}

class KaspindNoSysTest : public KaspindTest {
protected:
    KaspindNoSysTest()
    {
        load_kaspind_ = false;
        with_vclock_ = true;
    }
};

TEST_F(KaspindNoSysTest, LoadWithoutSystemModuleFailsAndHoldsNothing)
{
    load_stack();
    gate_all(7);
    ASSERT_EQ(load_module("mtest_vclock"), 0);
    SIM_EXPORT(cmpi_unregister_module)(QM_ID_SYS);
    EXPECT_NE(load_module("kaspind"), 0);
    EXPECT_TRUE(sim_printk_contains("ulvaris module is not registed!"));
    expect_nothing_left("no system module");
}

// Every step that can fail, made to fail in turn: the steps before it are
// undone in reverse order, and nothing stays registered or held.
TEST_F(KaspindNoSysTest, EachFailingStepUndoesTheEarlierSteps)
{
    load_stack();
    gate_all(7);
    ASSERT_EQ(load_module("mtest_vclock"), 0);
    struct {
        u32 step;
        const char *undone;  // the undo steps, in order
    } cases[] = {
        {3, "u2"},
        {4, "u2"},
        {6, "u4 u2"},
        {7, "u6 u4 u2"},
        {8, "u7 u6 u4 u2"},
        {9, "u8 u7 u6 u4 u2"},
        {11, "u10 u9 u8 u7 u6 u4 u2"},
        {12, "u11 u10 u9 u8 u7 u6 u4 u2"},
        {13, "u12 u11 u10 u9 u8 u7 u6 u4 u2"},
        {14, "u13 u12 u11 u10 u9 u8 u7 u6 u4 u2"},
        {15, "u14 u13 u12 u11 u10 u9 u8 u7 u6 u4 u2"},
        {16, "u15 u14 u13 u12 u11 u10 u9 u8 u7 u6 u4 u2"},
        {21, "u20 u19 u18 u17 u16 u15 u14 u13 u12 u11 u10 u9 u8 u7 u6 u4 u2"},
        {22, "u21 u20 u19 u18 u17 u16 u15 u14 u13 u12 u11 u10 u9 u8 u7 u6 u4 u2"},
    };
    for (const auto &c : cases) {
        sim_printk_clear();
        std::string ran;
        for (u32 s = 1; s <= c.step; s++)
            ran += (s > 1 ? " d" : "d") + std::to_string(s);
        EXPECT_NE(load_module("kaspind", "fail_step=" + std::to_string(c.step)), 0) << c.step;
        EXPECT_TRUE(sim_printk_contains(("load steps: " + ran + " " + c.undone).c_str())) << c.step;
        expect_nothing_left(("step " + std::to_string(c.step)).c_str());
    }
    // After all of that a load still succeeds.
    EXPECT_EQ(load_module("kaspind"), 0);
    EXPECT_NE(media_table(QM_ID_DVPP_COMM), nullptr);
}

// An allocation failing at each point of the load: either the load
// succeeds or it leaves nothing behind.
TEST_F(KaspindNoSysTest, AllocationFailingAtEachPointLeavesNothing)
{
    load_stack();
    gate_all(7);
    ASSERT_EQ(load_module("mtest_vclock"), 0);
    for (unsigned long n = 0;; n++) {
        ASSERT_LT(n, 200u);
        sim_fail_alloc_after(n);
        int ret = load_module("kaspind");
        sim_fail_alloc_clear();
        if (ret == 0)
            break;
        expect_nothing_left(("allocation " + std::to_string(n)).c_str());
    }
    EXPECT_NE(media_table(QM_ID_DVPP_COMM), nullptr);
    EXPECT_EQ(sim_module_refcount("mtest_vclock"), 1);
}

class KaspindOsType1Test : public KaspindTest {
protected:
    KaspindOsType1Test()
    {
        params_["quintrel"] = "os_type=1";
        description_ = R"(
/dvpp
    compatible = "qmdvpp,qlom-dvpp"
    chip-num = <2>
)";
        with_vclock_ = true;
    }
};

TEST_F(KaspindOsType1Test, LoadSkipsTheServicesAndUnloadOnlyReleasesInfo)
{
    EXPECT_TRUE(sim_printk_contains("vpc not on zqvcore ,not need init"));
    EXPECT_EQ(media_table(QM_ID_DVPP_COMM), nullptr);
    EXPECT_EQ(*SIM_EXPORT(g_is_depend_sys), 0);
    // The device count was not handed to the system module.
    EXPECT_EQ(*SIM_EXPORT(g_device_num), 1u);
    EXPECT_EQ(sim_module_refcount("mtest_vclock"), 1);
    // The calc registrations of the engines still work: they take the
    // export mutex, which exists on this path too.
    SIM_EXPORT(dvpp_calc_register_func)(DVPP_CALC_VPC, nullptr, nullptr, nullptr);
    SIM_EXPORT(dvpp_calc_unregister_func)(DVPP_CALC_VPC);
    sim_printk_clear();
    ASSERT_EQ(unload_module("kaspind"), 0);
    EXPECT_TRUE(sim_printk_contains("vpc not on zqvcore ,not need exit"));
    EXPECT_EQ(sim_module_refcount("mtest_vclock"), 0);
}

class KaspindVclockTest : public KaspindTest {
protected:
    KaspindVclockTest() { with_vclock_ = true; }
};

TEST_F(KaspindVclockTest, VirtualClockGivesMilliseconds)
{
    EXPECT_TRUE(sim_printk_contains("symbol ktime_get_virtual_ts64 exist in the OS."));
    EXPECT_EQ(sim_module_refcount("mtest_vclock"), 1);
    TM(mtest_vclock_set)(12, 500000000);
    EXPECT_EQ(COMM(DVPP_COMM_GET_VIRTUAL_TIME_BY_MSEC, get_virtual_time_by_msec)(), 12500u);
    TM(mtest_vclock_set)(12, 999999);
    EXPECT_EQ(COMM(DVPP_COMM_GET_VIRTUAL_TIME_BY_MSEC, get_virtual_time_by_msec)(), 12000u);
    ASSERT_EQ(unload_module("kaspind"), 0);
    EXPECT_EQ(sim_module_refcount("mtest_vclock"), 0);
}

TEST_F(KaspindFrameTest, WithoutVirtualClockTheWallClockIsRead)
{
    EXPECT_FALSE(sim_printk_contains("symbol ktime_get_virtual_ts64"));
    struct timespec64 before, after;
    ktime_get_real_ts64(&before);
    u64 ms = COMM(DVPP_COMM_GET_VIRTUAL_TIME_BY_MSEC, get_virtual_time_by_msec)();
    ktime_get_real_ts64(&after);
    EXPECT_GE(ms, (u64)before.tv_sec * 1000 + (u64)before.tv_nsec / 1000000);
    EXPECT_LE(ms, (u64)after.tv_sec * 1000 + (u64)after.tv_nsec / 1000000);
    // Seconds and microseconds truncate to whole milliseconds.
    EXPECT_EQ(dvpp_ms_of_tv(12, 999), 12000u);
    EXPECT_EQ(dvpp_ms_of_tv(12, 1999), 12001u);
}

TEST_F(KaspindFrameTest, ReferenceControl)
{
    struct cmpi_module_info *m = SIM_EXPORT(cmpi_get_module_by_id)(QM_ID_DVPP_COMM);
    ASSERT_NE(m->pfn_module_ref_ctrl, nullptr);
    int base = sim_module_refcount("kaspind");
    m->pfn_module_ref_ctrl(0);
    EXPECT_EQ(sim_module_refcount("kaspind"), base + 1);
    m->pfn_module_ref_ctrl(1);
    EXPECT_EQ(sim_module_refcount("kaspind"), base);
    m->pfn_module_ref_ctrl(7);
    EXPECT_TRUE(sim_printk_contains("unsupport operate 7"));
    EXPECT_EQ(sim_module_refcount("kaspind"), base);
}

TEST_F(KaspindFrameTest, ReferenceDropAtZeroDoesNothing)
{
    struct cmpi_module_info *m = SIM_EXPORT(cmpi_get_module_by_id)(QM_ID_DVPP_COMM);
    ASSERT_EQ(sim_module_refcount("kaspind"), 0);
    m->pfn_module_ref_ctrl(1);
    EXPECT_EQ(sim_module_refcount("kaspind"), 0);
}

TEST_F(KaspindFrameTest, ShutdownAndSuspendByChipType)
{
    sim_system_shutdown();
    EXPECT_TRUE(sim_printk_contains("sys shutdown start!"));
    for (u32 chip_type : {0u, 1u, 2u, 3u, 4u, 5u, 6u}) {
        set_chip_type(chip_type);
        EXPECT_EQ(sim_pm_suspend(), 0) << chip_type;
        EXPECT_EQ(sim_pm_resume(), 0) << chip_type;
    }
}

// Resume re-binds the decoder's, the encoder's and the VPC's threads on
// chip types 1, 2, 3 and 6, in that order, only where a record has a bind
// callback.
TEST_F(KaspindFrameTest, ResumeRebindsEngineModules)
{
    ASSERT_EQ(TM(mtest_register)(0, QM_ID_VPC, "vpc", 0), 0);
    ASSERT_EQ(TM(mtest_register)(1, QM_ID_VENC, "venc", 0), 0);
    ASSERT_EQ(TM(mtest_register)(2, QM_ID_VDEC, "vdec", 0), 0);
    for (u32 chip_type : {0u, 1u, 2u, 3u, 4u, 5u, 6u}) {
        set_chip_type(chip_type);
        TM(mtest_log_clear)();
        ASSERT_EQ(sim_pm_suspend(), 0);
        ASSERT_EQ(sim_pm_resume(), 0);
        bool rebinds = chip_type == 1 || chip_type == 2 || chip_type == 3 || chip_type == 6;
        std::string log = TM(mtest_log)();
        EXPECT_EQ(log.find("bind:vdec bind:venc bind:vpc") != std::string::npos, rebinds) << chip_type << " " << log;
        if (!rebinds) {
            EXPECT_EQ(log.find("bind:"), std::string::npos) << chip_type;
        }
    }
    // An unregistered engine has no record to call.
    TM(mtest_unregister)(1);
    set_chip_type(2);
    TM(mtest_log_clear)();
    ASSERT_EQ(sim_pm_suspend(), 0);
    ASSERT_EQ(sim_pm_resume(), 0);
    EXPECT_NE(std::string(TM(mtest_log)()).find("bind:vdec bind:vpc"), std::string::npos);
    for (u32 s : {0u, 2u})
        TM(mtest_unregister)(s);
}

}  // namespace
}  // namespace kaspindtest
