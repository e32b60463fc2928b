// The encoder unit module over the VEDU core model: load and reverse
// unload, a failure at each load step leaving nothing behind, the registry
// record and its 39 slots, core numbers d × 3 + i with the channel
// scheduler, chip types that register nothing or fail, enabling at init or
// full init, the power-management callbacks and the black-box dumps.
#include "vpu_fixture.h"

#include <cstdio>

#include <linux/cpumask.h>
#include <linux/io.h>

#include "bostrel_internal.h"
#include "cadwenor.h"
#include "dulvarn.h"
#include "kaspind_bbox.h"
#include "kaspind_vf.h"
#include "vdevmgr.h"
#include "venc_vf.h"

// The engines' stand-in of the VF compute sharing (a test module).
void vfe_register(u32 mask);

namespace {

using vputest::logged;
using vputest::VpuTest;

// The record, its slots, the exported table, and the registration of the
// cores, which the registry initialises at once: named "VEDU_" + d × 3 + i,
// powered up and enabled with the scheduler (which gates their clocks
// between tasks).
TEST_F(VpuTest, LoadRegistersRecordAndInitRegistersCores)
{
    cmpi_module_info *m = vpu();
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name, "vpu");
    EXPECT_EQ(m->pfn_get_ver_magic(), 20190131);
    EXPECT_NE(m->pfn_full_init, nullptr);
    EXPECT_EQ(m->pfn_bind, nullptr);
    for (u32 s = 0; s < VPU_EXPORT_SLOTS; s++)
        EXPECT_EQ(slots()[s] == nullptr, s == 18 || s == 38) << s;
    EXPECT_EQ(SIM_EXPORT(venc_get_limted_core_num)(), 2u);
    auto &addr = *SIM_EXPORT(g_dvpp_addr_info);
    EXPECT_NE(addr[0].enc_base, 0u);
    EXPECT_NE(addr[1].enc_base, 0u);
    EXPECT_EQ(addr[2].enc_base, 0u);
    EXPECT_EQ(addr[1].idx_in_subsys, 1u);
    EXPECT_EQ(addr[1].irq, kIrqBase + 1);
    EXPECT_EQ(((u64(*)(u32))slots()[VPU_GET_REG_ADDR])(1), addr[1].enc_base);
    EXPECT_TRUE(logged("vedu:0 power up succeeded!"));
    EXPECT_TRUE(logged("vedu:1 power up succeeded!"));
    EXPECT_TRUE(logged("Init ras dev node(VEDU_1)"));

    chnl_ctx *c = ctx(0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->vpu_num, 2);
    EXPECT_STREQ(c->vpus[0].name, "VEDU_0");
    EXPECT_STREQ(c->vpus[1].name, "VEDU_1");
    EXPECT_EQ(c->vpus[1].vpu_id, 1u);
    for (unsigned i = 0; i < 2; i++)
        EXPECT_TRUE(c->vpus[i].enable) << i;
    int st = 0;
    m->pfn_query_state(&st);
    EXPECT_EQ(st, 17);
    sim_printk_clear();
    EXPECT_EQ(m->pfn_init(nullptr), 0);
    EXPECT_TRUE(logged("vpu has inited."));

    // Exit gives the cores back to the scheduler and powers them down.
    m->pfn_exit();
    EXPECT_EQ(ctx(0), nullptr);
    EXPECT_FALSE(stats(0, 0).clock_on);
    sim_printk_clear();
    m->pfn_exit();
    EXPECT_TRUE(logged("vpu has exited."));
    ASSERT_EQ(m->pfn_init(nullptr), 0);
    ASSERT_NE(ctx(0), nullptr);
    sim_printk_clear();
    ASSERT_EQ(sim_module_unload("bostrel"), 0);
    EXPECT_TRUE(logged("unload vedu.ko OK!"));
    expect_nothing_left();
    EXPECT_EQ(SIM_EXPORT(venc_get_limted_core_num)(), 0u);
    ASSERT_EQ(sim_module_load("bostrel", ""), 0);
    EXPECT_EQ(SIM_EXPORT(venc_get_limted_core_num)(), 2u);
    EXPECT_NE(ctx(0), nullptr);
}

class VpuLoadTest : public VpuTest {
protected:
    VpuLoadTest() { load_vpu_ = false; }
};

// A failure at each load step (and each step of the probe) fails the load
// and leaves nothing behind; a clean load afterwards works.
TEST_F(VpuLoadTest, FailureAtEachStepLeavesNothingBehind)
{
    struct Step {
        unsigned step;
        const char *line;
    };
    const Step steps[] = {
        {2, "set user addr space fail!"},
        {3, "register fail!"},
        {32, "vedu_init_clk_spinlock failed"},
        {33, "venc probe err!!"},
        {34, "VPU mod_init err!!"},
        {5, "register fail!"},
        {6, "register device fail!"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.step);
        // The encoder layer's count as a fresh load of it has it: the layer
        // stays loaded across the tests of this program, and an unload of
        // the cores' module leaves its count at 0.
        SIM_EXPORT(venc_set_limited_core_num)(6);
        sim_printk_clear();
        EXPECT_NE(sim_module_load("bostrel", ("fail_step=" + std::to_string(s.step)).c_str()), 0);
        EXPECT_TRUE(logged(s.line));
        EXPECT_FALSE(sim_module_loaded("bostrel"));
        expect_nothing_left();
        EXPECT_EQ(SIM_EXPORT(venc_get_limted_core_num)(), s.step <= 3 || s.step == 32 ? 6u : 0u);
    }
    sim_printk_clear();
    ASSERT_EQ(sim_module_load("bostrel", ""), 0);
    EXPECT_TRUE(logged("vedu_mod_init end, ret = 0.cost time"));
    ASSERT_NE(vpu(), nullptr);
    EXPECT_NE(ctx(0), nullptr);
    ASSERT_EQ(sim_module_unload("bostrel"), 0);
    expect_nothing_left();
}

// Two devices of three cores, on chip types 0 and 2: device 1 registers
// global cores 3, 4, 5 from address-table entries 3 to 5.
class VpuTwoDevices : public VpuTest, public ::testing::WithParamInterface<u32> {
protected:
    VpuTwoDevices()
    {
        chip_type_ = GetParam();
        cores_ = {3, 3};
    }
};
TEST_P(VpuTwoDevices, CoreNumbersFollowDeviceTimesThree)
{
    EXPECT_EQ(SIM_EXPORT(venc_get_limted_core_num)(), 6u);
    for (u32 d = 0; d < 2; d++) {
        chnl_ctx *c = ctx(d);
        ASSERT_NE(c, nullptr) << d;
        ASSERT_EQ(c->vpu_num, 3) << d;
        for (u32 i = 0; i < 3; i++) {
            u32 g = d * 3 + i;
            EXPECT_EQ(c->vpus[i].vpu_id, g);
            EXPECT_EQ(std::string(c->vpus[i].name), "VEDU_" + std::to_string(g));
            EXPECT_EQ(c->vpus[i].reg_base, (*SIM_EXPORT(g_dvpp_addr_info))[g].enc_base);
            EXPECT_TRUE(c->vpus[i].enable) << g;
        }
    }
    // Every core's interrupt bound by its registered number, with its
    // device (device 1's CPUs are 8 and up).
    sim_set_online_cpus(16);
    sim_printk_clear();
    ((void (*)(u32, u32))slots()[VPU_BIND_IRQ_TO_CPU])(1, 0);
    EXPECT_FALSE(logged("bind irq"));
    for (u32 g = 0; g < 6; g++)
        EXPECT_GE(sim_irq_affinity((*SIM_EXPORT(g_dvpp_addr_info))[g].irq), 0) << g;

    ASSERT_EQ(sim_module_unload("bostrel"), 0);
    expect_nothing_left();
}
INSTANTIATE_TEST_SUITE_P(ChipTypes, VpuTwoDevices, ::testing::Values(0u, 2u),
                         [](const ::testing::TestParamInfo<u32> &i) { return "chip" + std::to_string(i.param); });

// Chip type 4 registers nothing and still initialises; chip type 5 has no
// cores to register and fails.
class VpuChip4 : public VpuTest {
protected:
    VpuChip4() { chip_type_ = 4; }
};
TEST_F(VpuChip4, RegistersNothing)
{
    ASSERT_NE(vpu(), nullptr);
    EXPECT_EQ(vpu()->inited, 1u);
    EXPECT_EQ(ctx(0), nullptr);
    EXPECT_FALSE(stats(0, 0).clock_on);
}
class VpuChip5 : public VpuTest {
protected:
    VpuChip5()
    {
        chip_type_ = 5;
        load_vpu_ = false;
    }
    void SetUp() override
    {
        VpuTest::SetUp();
        if (!HasFatalFailure()) {
            EXPECT_NE(sim_module_load("bostrel", ""), 0);
        }
    }
};
TEST_F(VpuChip5, RegistrationFails)
{
    // The registry initialises the record at registration: that fails, so
    // the load does.
    EXPECT_FALSE(sim_module_loaded("bostrel"));
    EXPECT_TRUE(logged("vedunum 0 err, should be in [1, 6]."));
    EXPECT_TRUE(logged("vedu regist vpu fail."));
    EXPECT_TRUE(logged("VPU mod_init err!!"));
    EXPECT_EQ(ctx(0), nullptr);
    expect_nothing_left();
}

// Cores configured for full initialisation stay off at init and come up at
// full init; disabling with mode 0 keeps the enabled flags, so a later
// init powers them up again.
class VpuFullInit : public VpuTest {
protected:
    VpuFullInit() { fastboot_ = true; }
};
TEST_F(VpuFullInit, FullInitEnablesTheRest)
{
    ASSERT_EQ((*SIM_EXPORT(g_dvpp_addr_info))[0].enable, 0u);
    ASSERT_NE(ctx(0), nullptr);
    EXPECT_FALSE(ctx(0)->vpus[0].enable);
    EXPECT_FALSE(logged("vedu:0 power up succeeded!"));
    ASSERT_EQ(vpu()->pfn_full_init(nullptr), 0);
    EXPECT_TRUE(logged("vedu:0 power up succeeded!"));
    EXPECT_TRUE(ctx(0)->vpus[0].enable);
    EXPECT_TRUE(ctx(0)->vpus[1].enable);
    vpu()->pfn_exit();
    EXPECT_FALSE(stats(0, 0).clock_on);
    sim_printk_clear();
    ASSERT_EQ(vpu()->pfn_init(nullptr), 0);
    EXPECT_TRUE(logged("vedu:0 power up succeeded!")) << "the enabled flag survived the exit";
    EXPECT_TRUE(ctx(0)->vpus[0].enable);
}

// A core whose clock never shows on fails its enabling: the init fails,
// so the load does, and nothing is left registered.
TEST_F(VpuLoadTest, EnableFailureLeavesNothing)
{
    hw_vedu_set_delay(models_[0], 1, HW_VEDU_HS_CLOCK, HW_VEDU_NEVER);
    sim_printk_clear();
    EXPECT_NE(sim_module_load("bostrel", ""), 0);
    EXPECT_TRUE(logged("venc open clock failed!"));
    EXPECT_TRUE(logged("vedu_set_vpu_func fail."));
    EXPECT_TRUE(logged("vedu enable vpu fail."));
    expect_nothing_left();
    hw_vedu_set_delay(models_[0], 1, HW_VEDU_HS_CLOCK, 0);
    SIM_EXPORT(venc_set_limited_core_num)(6);
    ASSERT_EQ(sim_module_load("bostrel", ""), 0);
    EXPECT_NE(ctx(0), nullptr);
    EXPECT_EQ(sim_module_unload("bostrel"), 0);
}

// The device manager's nodes and sensors in their order: per device and
// core, the node, its interrupt-fault sensor and (chip type 2) its
// read-back sensor. A refusal at any of them fails the load after giving
// back, in reverse, everything registered before it, earlier devices
// included; the load after that registers every node and sensor.
class VpuDmsTest : public VpuLoadTest {
protected:
    VpuDmsTest()
    {
        chip_type_ = 2;
        cores_ = {2, 2};
    }
    static cadwenor_registered registered()
    {
        cadwenor_registered r = {};
        SIM_EXPORT(cadwenor_registered_counts)(&r);
        return r;
    }
    static u32 calls(u32 call) { return SIM_EXPORT(cadwenor_call_count)(call); }
};

TEST_F(VpuDmsTest, RegistrationOrderAndRollback)
{
    const cadwenor_registered before = registered();
    struct Case {
        const char *what;
        u32 call, after;  // the (after + 1)th call of its kind is refused
        const char *line;
        u32 nodes_back, sensors_back;  // what the rollback gives back
    } cases[] = {
        {"the first node", CADWENOR_REGISTER_DEV_NODE, 0,
         "Register venc dev node to dms failed. dev_id:0 core_id:0 ret:-5", 0, 0},
        {"device 1's first node", CADWENOR_REGISTER_DEV_NODE, 2,
         "Register venc dev node to dms failed. dev_id:1 core_id:0 ret:-5", 2, 2},
        {"core 1's interrupt-fault sensor", CADWENOR_SENSOR_REGISTER, 2, "rea_sensor register fail", 2, 1},
        {"the last read-back sensor", CADWENOR_SENSOR_REGISTER, 7, "extend_sensor register fail", 4, 4},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const u32 unreg_nodes = calls(CADWENOR_UNREGISTER_DEV_NODE);
        const u32 unreg_sensors = calls(CADWENOR_SENSOR_NODE_UNREGISTER);
        ASSERT_EQ(SIM_EXPORT(cadwenor_inject)(k.call, k.after, 1, -5), 0);
        sim_printk_clear();
        EXPECT_NE(sim_module_load("bostrel", ""), 0);
        SIM_EXPORT(cadwenor_clear_faults)();
        EXPECT_TRUE(logged(k.line)) << k.line;
        EXPECT_TRUE(logged("vedu regist dms fail. "));
        EXPECT_FALSE(sim_module_loaded("bostrel"));
        const cadwenor_registered now = registered();
        EXPECT_EQ(now.nodes, before.nodes);
        EXPECT_EQ(now.sensors, before.sensors);
        EXPECT_EQ(calls(CADWENOR_UNREGISTER_DEV_NODE) - unreg_nodes, k.nodes_back);
        // One sensor unregistration per node that had a sensor.
        EXPECT_EQ(calls(CADWENOR_SENSOR_NODE_UNREGISTER) - unreg_sensors, k.sensors_back);
        expect_nothing_left();
        SIM_EXPORT(venc_set_limited_core_num)(6);
    }
    ASSERT_EQ(sim_module_load("bostrel", ""), 0);
    const cadwenor_registered now = registered();
    EXPECT_EQ(now.nodes, before.nodes + 4);
    EXPECT_EQ(now.sensors, before.sensors + 8);
    for (const char *node : {"VEDU_0", "VEDU_1", "VEDU_3", "VEDU_4"}) {
        dms_sensor_event_data data = {};
        EXPECT_EQ(SIM_EXPORT(cadwenor_sensor_scan)(node, 0xC0, &data), 0) << node;
        EXPECT_EQ(SIM_EXPORT(cadwenor_sensor_scan)(node, 0xC4, &data), 0) << node;
    }
    ASSERT_EQ(sim_module_unload("bostrel"), 0);
    EXPECT_EQ(registered().nodes, before.nodes);
    EXPECT_EQ(registered().sensors, before.sensors);
}

// The H.265 encoder loads after the unit and sets its dependency flag;
// it refuses to load once the unit is gone.
TEST_F(VpuTest, H265EncoderLoadsOnTheUnit)
{
    ASSERT_EQ(sim_module_load("lorvest", ""), 0);
    EXPECT_EQ(*SIM_EXPORT(g_vedu_depend_h265e), 1);
    ASSERT_EQ(sim_module_unload("lorvest"), 0);
    EXPECT_EQ(*SIM_EXPORT(g_vedu_depend_h265e), 0);
    ASSERT_EQ(sim_module_unload("bostrel"), 0);
    sim_printk_clear();
    EXPECT_NE(sim_module_load("lorvest", ""), 0);
    EXPECT_TRUE(logged("vedu can not load so that h265e can not load!"));
}

// Registry callbacks beside init: notify, reference control, status.
TEST_F(VpuTest, QueryNotifyAndReferenceControl)
{
    cmpi_module_info *m = vpu();
    int st = 0;
    m->pfn_query_state(&st);
    EXPECT_EQ(st, 17);
    m->pfn_module_ref_ctrl(0);
    EXPECT_NE(sim_module_unload("bostrel"), 0);
    m->pfn_module_ref_ctrl(1);
    sim_printk_clear();
    m->pfn_module_ref_ctrl(7);
    EXPECT_TRUE(logged("unsupport operate 7"));
    auto user_range = (u32(*)(void))slots()[VPU_GET_USER_ADDR_RANGE];
    EXPECT_EQ(user_range(), 1u);
}

// The core operations through the slots on a running core: a start, the
// interrupt status and its error record, the clear, a reset that leaves
// the core powered, and the debug dump refused with the clock off.
class VpuRealTime : public VpuTest {
protected:
    VpuRealTime() { real_time_ = true; }
};
TEST_F(VpuRealTime, StartErrorRecordAndReset)
{
    void **t = slots();
    auto read_int = (u32(*)(u32))t[VPU_READ_INT];
    auto clear = (void (*)(u32))t[VPU_CLEAR_INT];
    auto record = (void (*)(u32, u32))t[VPU_UPDATE_INT_ERR_RECORD];
    auto need_reset = (u32(*)(u32))t[VPU_IS_NEED_RESET_AFTER_INT_PROC];
    auto reset = (int (*)(u32))t[VPU_RESET];
    auto debug = (int (*)(u32))t[VPU_OUTPUT_DEBUG_INFO];
    // Take the core away from the scheduler's interrupt so the test reads
    // the status itself.
    auto disable = media_slot(QM_ID_CHNL, CHNL_DISABLE_VPU, static_cast<decltype(&chnl_disable_vpu)>(nullptr));
    ASSERT_NE(disable, nullptr);
    ASSERT_EQ(disable(ctx(0), 1), 0);
    vedu_power(1, 1);
    ASSERT_TRUE(stats(0, 1).clock_on);
    ((u32(*)(u32, s32))t[VPU_START_VEDU])(1, 0);
    ASSERT_TRUE(simtest::wait_until([&] { return read_int(1) != 0; }, "the frame ends"));
    // No register image can be fetched from address 0: the read port's
    // bus error, which chip type 0 does not count as a fault.
    u32 st = read_int(1);
    EXPECT_EQ(st & HW_VEDU_ST_RD_ERR, HW_VEDU_ST_RD_ERR);
    record(1, st);
    EXPECT_EQ(need_reset(1), 0u);
    auto &faults = *SIM_EXPORT(g_vedu_fault_occur_info);
    EXPECT_EQ(faults[1][VEDU_KIND_AXI_READ].occur_count, 0u);
    // Bit 5 is a coding error there, and asks for a reset.
    record(1, HW_VEDU_ST_WR_ERR);
    EXPECT_EQ(need_reset(1), 1u);
    EXPECT_EQ(faults[1][VEDU_KIND_PPFD].countdown, 5u);
    EXPECT_EQ(faults[1][VEDU_KIND_PPFD].occur_count, 1u);
    // The device manager's scan of the core's interrupt-fault sensor
    // reports it as an abnormal event with its error value.
    dms_sensor_event_data data = {};
    ASSERT_EQ(SIM_EXPORT(cadwenor_sensor_scan)("VEDU_1", 0xC0, &data), 0);
    ASSERT_EQ(data.event_count, 1u);
    EXPECT_EQ(data.sensor_data[0].event_id, 0u);
    EXPECT_EQ(data.sensor_data[0].data_size, 32u);
    EXPECT_STREQ(data.sensor_data[0].event_data, "vedu abnormal : 0x20");
    clear(1);
    EXPECT_EQ(read_int(1), 0u);
    EXPECT_EQ(reset(1), 0);
    EXPECT_TRUE(stats(0, 1).clock_on);
    EXPECT_EQ(debug(1), 0);
    // With the clock off the dump is refused.
    vedu_power(1, 0);
    sim_printk_clear();
    EXPECT_EQ(debug(1), -1);
    EXPECT_TRUE(logged("venc_1, clock is now closed, can't dump regs!"));
}

// A black-box request for the encoder's reset failure dumps the core's
// registers into the exception's block after the record line; with the
// clock off the core's registers are not read. The block (10240 bytes) is
// shorter than one whole dump of the 4 KiB window, so a dump through the
// black box always ends at the block's end and never counts towards the
// three complete dumps the unit allows.
TEST_F(VpuTest, BlackBoxDumpsTheCoreRegistersInsideTheBlock)
{
    u32 len = 0;
    u64 phys = SIM_EXPORT(dulvarn_test_area)(BBOX_DVPP, &len);
    ASSERT_NE(phys, 0u) << "the media black box is up";
    ASSERT_GT(len, 0u);
    void __iomem *io = ioremap(phys, len);
    ASSERT_NE(io, nullptr);
    struct Unmap {
        void __iomem *p;
        ~Unmap() { iounmap(p); }
    } unmap{io};
    auto area = [&] {
        std::string s(len, '\0');
        memcpy_fromio(&s[0], io, len);
        return s;
    };
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        vedu_power(1, 1);
        memset_io(io, 0, len);
        ASSERT_EQ(SIM_EXPORT(dulvarn_test_request_dump)(BBOX_DVPP, 0xA6141003u, 0, 1), 0);
        std::string a = area();
        size_t rec = a.find("dvpp black box record: excepid[0xa6141003]");
        ASSERT_NE(rec, std::string::npos);
        size_t head = a.find("================venc1 debug info=============", rec);
        ASSERT_NE(head, std::string::npos);
        EXPECT_NE(a.find("\n0000:", head), std::string::npos);
        EXPECT_EQ(a.find("\n0ffc:", head), std::string::npos) << "the block ends the dump";
        // Nothing past the block: it starts a whole number of blocks after
        // the 512-byte head, so the record line sits at its start.
        ASSERT_GE(rec, 512u);
        size_t end = rec + 10240;
        EXPECT_EQ(a.find_first_not_of('\0', end), std::string::npos);
    }
    vedu_power(1, 0);
    memset_io(io, 0, len);
    sim_printk_clear();
    ASSERT_EQ(SIM_EXPORT(dulvarn_test_request_dump)(BBOX_DVPP, 0xA6141003u, 0, 1), 0);
    std::string a = area();
    EXPECT_NE(a.find("dvpp black box record: excepid[0xa6141003]"), std::string::npos);
    EXPECT_EQ(a.find("venc1 debug info"), std::string::npos);
    EXPECT_TRUE(logged("venc_1, clock is now closed, can't dump regs!"));
}

// Suspend powers the cores down once the scheduler is idle and resume
// powers them up; chip type 0 has no suspend work.
class VpuChip3 : public VpuTest {
protected:
    VpuChip3() { chip_type_ = 3; }
};
TEST_F(VpuChip3, SuspendAndResume)
{
    for (unsigned i = 0; i < 2; i++)
        vedu_power(i, 1);
    ASSERT_TRUE(stats(0, 0).clock_on);
    sim_printk_clear();
    ASSERT_EQ(sim_pm_suspend(), 0);
    EXPECT_TRUE(logged("venc suspend end"));
    EXPECT_FALSE(stats(0, 0).clock_on);
    EXPECT_FALSE(stats(0, 1).clock_on);
    ASSERT_EQ(sim_pm_resume(), 0);
    EXPECT_TRUE(logged("venc resume end"));
    EXPECT_TRUE(stats(0, 0).clock_on);
    EXPECT_TRUE(stats(0, 1).clock_on);
}
// The scheduler answers "busy" on every poll: suspend gives up after 100
// polls, returns 0 (the system may still suspend) and leaves the cores on.
u32 g_busy_polls;
u32 busy_state(u32, u32 *busy)
{
    g_busy_polls++;
    *busy = 1;
    return 0;
}
TEST_F(VpuChip3, SuspendWithACoreBusyForAllPollsLeavesTheCoresOn)
{
    for (unsigned i = 0; i < 2; i++)
        vedu_power(i, 1);
    void **chnl = media_table(QM_ID_CHNL);
    ASSERT_NE(chnl, nullptr);
    void *real = chnl[CHNL_GET_VPU_STATE];
    struct Restore {
        void **t;
        void *fn;
        ~Restore() { t[CHNL_GET_VPU_STATE] = fn; }
    } restore{chnl, real};
    chnl[CHNL_GET_VPU_STATE] = reinterpret_cast<void *>(busy_state);
    g_busy_polls = 0;
    sim_printk_clear();
    EXPECT_EQ(sim_pm_suspend(), 0);
    EXPECT_EQ(g_busy_polls, 100u);
    EXPECT_TRUE(logged("wait venc idle timeout! suspend end."));
    EXPECT_FALSE(logged("venc suspend begin"));
    EXPECT_TRUE(stats(0, 0).clock_on);
    EXPECT_TRUE(stats(0, 1).clock_on);
    chnl[CHNL_GET_VPU_STATE] = real;
    ASSERT_EQ(sim_pm_resume(), 0);
    EXPECT_TRUE(stats(0, 0).clock_on);
    EXPECT_TRUE(stats(0, 1).clock_on);
}

// Reset faults through the unit's fault path into the black box. Core 1's
// sub-controller takes neither the isolation nor the reset request (chip
// type 3 does not read isolation back), so each reset the channel layer
// asks for after an error interrupt fails at the reset request, which is
// reported to the black box as the core's reset failure, while the core
// stays clocked and readable.
class VpuBlackBoxRoad : public VpuChip3 {
protected:
    void SetUp() override
    {
        VpuChip3::SetUp();
        if (HasFatalFailure())
            return;
        u32 len = 0;
        u64 phys = SIM_EXPORT(dulvarn_test_area)(BBOX_DVPP, &len);
        ASSERT_NE(phys, 0u) << "the media black box is up";
        ASSERT_GE(len, DVPP_BBOX_HEAD_SIZE + DVPP_BBOX_BLOCK_SIZE);
        area_len_ = len;
        area_ = ioremap(phys, len);
        ASSERT_NE(area_, nullptr);
        vedu_power(1, 1);
        base_ = (u8 __iomem *)vpu_reg(1);
        ASSERT_NE(base_, nullptr);
        // Marks in plain registers of the core, which the dumps must show.
        for (u32 k = 0; k < 4; k++) {
            writel(0xC0DE0000u | k, base_ + mark_off(k));
            ASSERT_EQ(readl(base_ + mark_off(k)), 0xC0DE0000u | k);
        }
    }
    void TearDown() override
    {
        if (area_)
            iounmap(area_);
        VpuChip3::TearDown();
    }
    static u32 mark_off(u32 k) { return 0x400u + 0x40u * k; }
    static void *vpu_reg(u32 core) { return ((void *(*)(u32))slots()[VPU_GET_REG_ADDR])(core); }
    // One fault on core 1: an error interrupt that asks for a reset, and
    // the reset the channel layer then runs, which fails.
    void fault()
    {
        void **t = slots();
        ((void (*)(u32, u32))t[VPU_UPDATE_INT_ERR_RECORD])(1, HW_VEDU_ST_WR_ERR);
        ASSERT_EQ(((u32(*)(u32))t[VPU_IS_NEED_RESET_AFTER_INT_PROC])(1), 1u);
        EXPECT_EQ(((int (*)(u32))t[VPU_RESET])(1), -1);
    }
    // The black box dumps the exception of report `n`, as its service
    // does; the text of the exception's block.
    std::string serve(int n)
    {
        u8 rep[BBOX_REPORT_SIZE] = {};
        EXPECT_EQ(SIM_EXPORT(dulvarn_test_report)(n, rep), 0);
        u32 id, core;
        memcpy(&id, rep + 4, 4);
        memcpy(&core, rep + 24, 4);
        EXPECT_EQ(id, 0xA6141003u) << "the reset failure";
        EXPECT_EQ(core, 1u);
        memset_io(area_, 0, area_len_);
        EXPECT_EQ(SIM_EXPORT(dulvarn_test_request_dump)(BBOX_DVPP, id, (u8)n, core), 0);
        EXPECT_EQ(SIM_EXPORT(dulvarn_test_last_completion)(nullptr), 0) << "the dump was completed";
        std::string block(DVPP_BBOX_BLOCK_SIZE, '\0');
        memcpy_fromio(&block[0], (u8 __iomem *)area_ + DVPP_BBOX_HEAD_SIZE, DVPP_BBOX_BLOCK_SIZE);
        return block.substr(0, block.find('\0'));
    }
    // The register lines of a dump after its header, checked against the
    // core's registers: consecutive offsets from 0, each with the value the
    // core reads. The number of lines.
    u32 check_lines(const std::string &text, size_t from)
    {
        u32 n = 0;
        size_t p = from;
        while (p < text.size()) {
            size_t e = text.find('\n', p);
            if (e == std::string::npos) {
                ADD_FAILURE() << "a cut line: " << text.substr(p);
                break;
            }
            unsigned off = 0, val = 0;
            EXPECT_EQ(sscanf(text.c_str() + p, "%4x:%8x", &off, &val), 2) << text.substr(p, e - p);
            EXPECT_EQ(e - p, 13u) << "%04x:%08x";
            EXPECT_EQ(off, 4 * n);
            EXPECT_EQ(val, readl(base_ + off)) << "offset " << off;
            n++;
            p = e + 1;
        }
        return n;
    }

    void __iomem *area_ = nullptr;
    u32 area_len_ = 0;
    u8 __iomem *base_ = nullptr;
};

// Four faults, four reports, four dumps: each block holds the record line,
// the core's header and its registers, marks included, up to the last
// whole line that fits. A whole dump (1024 lines of 14 bytes) never fits a
// 10240-byte block, so none of them counts towards the unit's three.
TEST_F(VpuBlackBoxRoad, EveryResetFailureIsDumpedIntoItsBlock)
{
    hw_vedu_set_delay(models_[0], 1, HW_VEDU_HS_ISOLATION, HW_VEDU_NEVER);
    hw_vedu_set_delay(models_[0], 1, HW_VEDU_HS_RESET, HW_VEDU_NEVER);
    SIM_EXPORT(dulvarn_test_clear_reports)();
    const std::string head = "\n================venc1 debug info=============\n";
    for (int n = 0; n < 4; n++) {
        SCOPED_TRACE(n);
        sim_printk_clear();
        fault();
        EXPECT_TRUE(logged("reset enable timeout"));
        ASSERT_EQ(SIM_EXPORT(dulvarn_test_report_count)(), n + 1);
        ASSERT_TRUE(stats(0, 1).clock_on && !stats(0, 1).isolated && !stats(0, 1).in_reset);
        std::string b = serve(n);
        const std::string rec = "dvpp black box record: excepid[0xa6141003]";
        ASSERT_EQ(b.compare(0, rec.size(), rec), 0) << b.substr(0, 80);
        ASSERT_EQ(b.compare(rec.size(), head.size(), head), 0);
        u32 lines = check_lines(b, rec.size() + head.size());
        // The block is full to its last whole line.
        EXPECT_EQ(lines, (u32)((DVPP_BBOX_BLOCK_SIZE - 1 - rec.size() - head.size()) / 14));
        EXPECT_LT(4 * lines, 0x1000u) << "cut at the block's end";
        for (u32 k = 0; k < 4; k++) {
            char want[32];
            snprintf(want, sizeof(want), "\n%04x:%08x\n", mark_off(k), 0xC0DE0000u | k);
            EXPECT_NE(b.find(want), std::string::npos) << want;
        }
    }
}

// The unit dumps a core whole at most three times in its life: with room
// for whole dumps the 1st, 2nd and 3rd are made, the 4th writes nothing;
// a dump cut by a full buffer and one refused with the clock off do not
// count. After the three, a reset failure reaching the black box gets its
// record line and no registers. The schedule dump works for three calls.
TEST_F(VpuBlackBoxRoad, ThreeWholeDumpsAndNoMore)
{
    auto dump = SIM_EXPORT(vedu_bbox_dump_reg);
    auto dump_all = SIM_EXPORT(vedu_bbox_dump_all_reg);
    ASSERT_NE(dump, nullptr);
    ASSERT_NE(dump_all, nullptr);
    const std::string head = "\n================venc1 debug info=============\n";
    const size_t whole = head.size() + 1024 * 14;
    std::vector<char> buf(whole + 100);
    // Cut by the buffer: not counted.
    u32 used = 0;
    dump(buf.data(), 4096, &used, 1);
    EXPECT_GT(used, head.size());
    EXPECT_LT(used, 4096u);
    // Clock off: nothing, not counted.
    vedu_power(1, 0);
    used = 0;
    sim_printk_clear();
    dump(buf.data(), (u32)buf.size(), &used, 1);
    EXPECT_EQ(used, 0u);
    EXPECT_TRUE(logged("venc_1, clock is now closed, can't dump regs!"));
    vedu_power(1, 1);
    for (u32 k = 0; k < 4; k++)
        writel(0xC0DE0000u | k, base_ + mark_off(k));
    for (int n = 0; n < 3; n++) {
        SCOPED_TRACE(n);
        std::fill(buf.begin(), buf.end(), '\0');
        used = 7;  // after what the caller already wrote
        dump(buf.data(), (u32)buf.size(), &used, 1);
        ASSERT_EQ(used, 7 + whole);
        std::string text(buf.data() + 7, whole);
        ASSERT_EQ(text.compare(0, head.size(), head), 0);
        EXPECT_EQ(check_lines(text, head.size()), 1024u);
    }
    std::fill(buf.begin(), buf.end(), '\0');
    used = 7;
    dump(buf.data(), (u32)buf.size(), &used, 1);
    EXPECT_EQ(used, 7u) << "a 4th whole dump is not made";
    EXPECT_EQ(buf[7], '\0');

    // Through the road: the report's block has its record line only.
    hw_vedu_set_delay(models_[0], 1, HW_VEDU_HS_ISOLATION, HW_VEDU_NEVER);
    hw_vedu_set_delay(models_[0], 1, HW_VEDU_HS_RESET, HW_VEDU_NEVER);
    SIM_EXPORT(dulvarn_test_clear_reports)();
    fault();
    ASSERT_EQ(SIM_EXPORT(dulvarn_test_report_count)(), 1);
    EXPECT_EQ(serve(0), "dvpp black box record: excepid[0xa6141003]");

    // The schedule dump: one header and status line per core, three times.
    const u32 cores = (u32)cores_[0];
    for (int n = 0; n < 4; n++) {
        SCOPED_TRACE(n);
        std::fill(buf.begin(), buf.end(), '\0');
        used = 0;
        dump_all(buf.data(), (u32)buf.size(), &used);
        std::string text(buf.data(), used);
        if (n == 3) {
            EXPECT_EQ(used, 0u);
            continue;
        }
        std::string want;
        for (u32 c = 0; c < cores; c++) {
            const vedu_core_addr &a = (*SIM_EXPORT(g_dvpp_addr_info))[c];
            char line[128];
            snprintf(line, sizeof(line), "\n================venc%u schedule info=============\n%04x:%08x\n", c, 0u,
                     readl((u8 __iomem *)(uintptr_t)a.sche_base + 0x80 + 16 * a.sche_port));
            want += line;
        }
        EXPECT_EQ(text, want);
    }
}

TEST_F(VpuTest, SuspendDoesNothingOnChipType0)
{
    vedu_power(0, 1);
    ASSERT_EQ(sim_pm_suspend(), 0);
    EXPECT_TRUE(stats(0, 0).clock_on);
    ASSERT_EQ(sim_pm_resume(), 0);
}


// ---------------------------------------------------------------- platforms
// The platform the system module reports (read once at load) decides the
// core count on chip types 2 and 3 (one core on FPGA) and, on ESL, that
// power up and down touch neither registers nor clock states.
struct PlatformCase {
    const char *name;
    u32 chip_type;
    u32 platform_reg;  // the system controller's platform word: 0 ASIC, 1 FPGA, 0x2xxxx ESL
    unsigned model_cores;
    int registered;
    bool powers;  // power up reaches the cores
};
class VpuPlatform : public VpuTest, public ::testing::WithParamInterface<PlatformCase> {
protected:
    VpuPlatform()
    {
        chip_type_ = GetParam().chip_type;
        chip_platform_ = GetParam().platform_reg;
        cores_ = {GetParam().model_cores};
        // On ESL the cores run without the subsystem's power controls.
        wire_power_ = GetParam().platform_reg >> 16 != 2;
    }
};
TEST_P(VpuPlatform, CoresAndPowerFollowThePlatform)
{
    const PlatformCase &c = GetParam();
    chnl_ctx *x = ctx(0);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->vpu_num, c.registered);
    for (int i = 0; i < c.registered; i++) {
        EXPECT_EQ(x->vpus[i].vpu_id, (u32)i);
        vedu_power(i, 1);
        hw_vedu_stats s = stats(0, i);
        EXPECT_TRUE(s.clock_on) << i;
        // Power up resets the core; on ESL nothing reaches it.
        EXPECT_EQ(s.resets > 0, c.powers) << i;
        EXPECT_EQ(logged("vedu:" + std::to_string(i) + " power up succeeded!"), c.powers) << i;
    }
    // Cores past the count (an FPGA build lists more than work) are not
    // enabled: nothing powers them up.
    for (unsigned i = c.registered; i < c.model_cores; i++) {
        EXPECT_FALSE(stats(0, i).clock_on) << i;
        EXPECT_FALSE(logged("vedu:" + std::to_string(i) + " power up succeeded!")) << i;
    }
    ASSERT_EQ(sim_module_unload("bostrel"), 0);
    expect_nothing_left();
    ASSERT_EQ(sim_module_load("bostrel", ""), 0);
}
INSTANTIATE_TEST_SUITE_P(
    Platforms, VpuPlatform,
    ::testing::Values(PlatformCase{"chip2_asic", 2, 0, 3, 3, true}, PlatformCase{"chip2_fpga", 2, 1, 3, 1, true},
                      PlatformCase{"chip3_asic", 3, 0, 2, 2, true}, PlatformCase{"chip3_fpga", 3, 1, 2, 1, true},
                      PlatformCase{"chip3_esl", 3, 0x20001, 2, 2, false}),
    [](const ::testing::TestParamInfo<PlatformCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- VF sharing
// Eight JPEG encoder cores of device 0 as the channel scheduler holds them
// (registered here without an engine: only their VF ownership is used).
u32 fake_read(u32) { return 0; }
void fake_void(u32) {}
void fake_void2(u32, u32) {}
void fake_start(u32, s32) {}

class VpuVfTest : public VpuTest {
protected:
    VpuVfTest() { pre_modules_.push_back("vdevmgr"); }
    void SetUp() override
    {
        VpuTest::SetUp();
        if (HasFatalFailure())
            return;
        load("kaspind_vf_engines_tmod");
        // The other engines' shares are the test module's.
        SIM_EXPORT(vfe_register)((1u << DVPP_CALC_PNGD) | (1u << DVPP_CALC_VPC) | (1u << DVPP_CALC_VDEC));
        chnl_vpu_ops ops = {fake_read, fake_void, fake_void, fake_void, fake_read, fake_void2, fake_read,
                            fake_read, fake_void2, fake_void2, fake_start, fake_void, fake_void2};
        for (u32 i = 0; i < 8; i++) {
            jpeg_nodes_[i] = {};
            snprintf(jpeg_nodes_[i].name, sizeof(jpeg_nodes_[i].name), "JPEGE_%u", i);
            jpeg_nodes_[i].vpu_id = i;
            jpeg_nodes_[i].irq = kIrqBase + 100 + i;
            jpeg_nodes_[i].sw = 1;
            jpeg_nodes_[i].ops = ops;
        }
        chnl_vpu_info info = {0x10, 8, 256, jpeg_nodes_, 0, 500};
        auto reg = media_slot(QM_ID_CHNL, CHNL_REGISTER_VPU, static_cast<decltype(&chnl_register_vpu)>(nullptr));
        ASSERT_NE(reg, nullptr);
        jpeg_ctx_ = reg(&info);
        ASSERT_NE(jpeg_ctx_, nullptr);
    }
    void TearDown() override
    {
        if (jpeg_ctx_) {
            auto unreg =
                media_slot(QM_ID_CHNL, CHNL_UNREGISTER_VPU, static_cast<decltype(&chnl_unregister_vpu)>(nullptr));
            EXPECT_EQ(unreg(jpeg_ctx_), 0);
        }
        VpuTest::TearDown();
    }
    // The manager creates (or destroys) VF `vf` of device 0 with `venc`
    // encoder cores and `jpege` JPEG cores.
    static int vf(int which, u32 vf, u32 venc, u32 jpege)
    {
        u8 rec[ESKARN_INSTANCE_SIZE] = {};
        auto put = [&](u32 off, u32 v) { memcpy(rec + off, &v, 4); };
        put(ESKARN_INST_TYPE, DVPP_ESKARN_CLIENT_TYPE);
        put(ESKARN_INST_DEVID, 0);
        put(ESKARN_INST_VFID, vf);
        put(ESKARN_INST_CORE_NUM, 1);
        put(ESKARN_INST_TOTAL_CORE_NUM, 4);
        put(ESKARN_INST_AICPU_BITMAP, 0x3);
        put(VENC_INST_JPEGE_CORE_NUM, jpege);
        put(VENC_INST_VENC_CORE_NUM, venc);
        return SIM_EXPORT(vdevmgr_send_record)(DVPP_ESKARN_CLIENT_TYPE, which, rec, sizeof(rec));
    }
    static venc_chn_vf_manager &mgr() { return *SIM_EXPORT(g_venc_chn_vf_manager); }
    static venc_hardware_vf_info &hw() { return *SIM_EXPORT(g_venc_hardware_vf_info); }

    chnl_vpu_node jpeg_nodes_[8];
    chnl_ctx *jpeg_ctx_ = nullptr;
};

// A VF of one encoder and two JPEG cores gets 69 channels, its cores and
// an event thread; a VF asking more channels than are left is refused and
// keeps no core; a VF without cores reserves nothing; teardown gives all
// back.
TEST_F(VpuVfTest, SharesCoresAndThreads)
{
    const int refs = sim_module_refcount("jelmark");
    ASSERT_EQ(vf(VDEVMGR_INSTANCE_INIT, 1, 1, 2), 0);
    EXPECT_EQ(sim_module_refcount("jelmark"), refs + 1);
    EXPECT_EQ(mgr().max_chn_num[0][1], 69u);
    EXPECT_EQ(mgr().allocated_chn_num[0], 69u);
    EXPECT_EQ(hw().vedu_core_num[0][1], 1u);
    EXPECT_EQ(hw().jpege_core_num[0][1], 2u);
    u32 vedu_owned = 0, jpege_owned = 0;
    for (u32 k = 0; k < 3; k++)
        vedu_owned += hw().vedu_vf_id[0][k] == 1;
    for (u32 k = 0; k < 8; k++)
        jpege_owned += hw().jpege_vf_id[0][k] == 1;
    EXPECT_EQ(vedu_owned, 1u);
    EXPECT_EQ(jpege_owned, 2u);
    EXPECT_TRUE(SIM_EXPORT(venc_event_thread_running)(0, 1));
    EXPECT_TRUE(logged("vedu_vpu_vf_id[0][0] = 1") || logged("vedu_vpu_vf_id[0][1] = 1"));
    EXPECT_EQ(SIM_EXPORT(venc_get_vf_core_num)(0, 1, 96), 1u);
    EXPECT_EQ(SIM_EXPORT(venc_get_vf_core_num)(0, 1, 26), 2u);
    EXPECT_EQ(SIM_EXPORT(jpege_get_vf_id_by_core)(0, 0) + SIM_EXPORT(jpege_get_vf_id_by_core)(0, 1), 2u);

    // 69 + 6 × 256 / 11 = 69 + 139 = 208; 208 + 69 > 256.
    ASSERT_EQ(vf(VDEVMGR_INSTANCE_INIT, 2, 0, 6), 0);
    EXPECT_EQ(mgr().allocated_chn_num[0], 208u);
    sim_printk_clear();
    EXPECT_NE(vf(VDEVMGR_INSTANCE_INIT, 3, 1, 2), 0);
    EXPECT_TRUE(logged("chn resource is not enough, dev_id = 0, vfid = 3, max_chn_num = 69, left chn_num = 48"));
    EXPECT_EQ(mgr().max_chn_num[0][3], 0u);
    EXPECT_EQ(mgr().allocated_chn_num[0], 208u);
    for (u32 k = 0; k < 3; k++)
        EXPECT_NE(hw().vedu_vf_id[0][k], 3u);
    EXPECT_FALSE(SIM_EXPORT(venc_event_thread_running)(0, 3));

    ASSERT_EQ(vf(VDEVMGR_INSTANCE_INIT, 4, 0, 0), 0);
    EXPECT_TRUE(logged("vfid = 4 has no dvpp"));
    EXPECT_EQ(mgr().max_chn_num[0][4], 0u);
    EXPECT_FALSE(SIM_EXPORT(venc_event_thread_running)(0, 4));

    // The VF without cores took no reference on the layer: its teardown
    // drops none.
    EXPECT_EQ(sim_module_refcount("jelmark"), refs + 2);
    ASSERT_EQ(vf(VDEVMGR_INSTANCE_UNINIT, 4, 0, 0), 0);
    EXPECT_EQ(sim_module_refcount("jelmark"), refs + 2);
    ASSERT_EQ(vf(VDEVMGR_INSTANCE_UNINIT, 2, 0, 6), 0);
    ASSERT_EQ(vf(VDEVMGR_INSTANCE_UNINIT, 1, 1, 2), 0);
    EXPECT_EQ(sim_module_refcount("jelmark"), refs);
    EXPECT_EQ(mgr().allocated_chn_num[0], 0u);
    EXPECT_EQ(mgr().max_chn_num[0][1], 0u);
    for (u32 k = 0; k < 3; k++)
        EXPECT_EQ(hw().vedu_vf_id[0][k], 0u);
    EXPECT_FALSE(SIM_EXPORT(venc_event_thread_running)(0, 1));
    EXPECT_TRUE(SIM_EXPORT(venc_event_thread_running)(0, 0));
}

// The share formula, also for chip types whose encoder unit cannot load
// (chip type 5 registers no core, so its VFs get no further than the
// missing unit): 1 encoder and 2 JPEG cores give 69, two bits of the
// encoder bitmap on chip type 5 give 170, the JPEG count not counted there.
// A JPEG count from the record too large for 32 bits is refused at set-up
// rather than wrapping to a share of 0, and reserves no core.
TEST_F(VpuVfTest, ShareFormulaAndAHugeCoreCount)
{
    auto share = SIM_EXPORT(venc_vf_chn_share);
    ASSERT_NE(share, nullptr);
    struct Case {
        const char *what;
        u32 chip, jpege, venc;
        u64 share;
    } cases[] = {
        {"1 encoder and 2 JPEG cores", 0, 2, 1, 69},
        {"6 JPEG cores", 2, 6, 0, 139},
        {"every core of a device", 3, 8, 3, 256},
        {"chip 5, two bits", 5, 0, 0x5, 170},
        {"chip 5, one bit, JPEG cores not counted", 5, 4, 0x2, 85},
        {"chip 6, three bits", 6, 0, 0x7, 256},
        {"chip 0, the encoder word is a count", 0, 0, 0x5, 116},
        {"a JPEG count of 2^24", 0, 0x01000000u, 0, 0x01000000ull * 256 / 11},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(share(k.chip, k.jpege, k.venc), k.share);
    }
    sim_printk_clear();
    EXPECT_NE(vf(VDEVMGR_INSTANCE_INIT, 5, 0, 0x01000000u), 0);
    EXPECT_TRUE(logged("chn resource is not enough, dev_id = 0, vfid = 5, max_chn_num = 390451572, left chn_num = 256"));
    EXPECT_EQ(mgr().max_chn_num[0][5], 0u);
    EXPECT_EQ(mgr().allocated_chn_num[0], 0u);
    for (u32 k = 0; k < 8; k++)
        EXPECT_NE(hw().jpege_vf_id[0][k], 5u) << k;
    EXPECT_EQ(hw().jpege_core_num[0][5], 0u);
}

// A channel of the physical function is placed in VF 0 while its share
// lasts.
TEST_F(VpuVfTest, ChannelPlacement)
{
    u32 phy = 9, v = 9;
    ASSERT_EQ(SIM_EXPORT(venc_place_channel)(5, 0, 0, 96, &phy, &v), 0u);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(mgr().created_chn_num[0][0], 1u);
    EXPECT_EQ(SIM_EXPORT(venc_place_channel)(6, 0, 0, 27, &phy, &v), (u32)VENC_ERR_NOT_PERM);
    EXPECT_TRUE(logged("unsupported payload type:27"));
    SIM_EXPORT(venc_unplace_channel)(5, 0);
    EXPECT_EQ(mgr().created_chn_num[0][0], 0u);
}

// The slots the VF code calls into can be missing: the encoder unit's
// interrupt binding (slot 33), the JPEG encoder's (slot 36) and rate
// control's re-encode count (slot 30). Each missing slot is skipped with
// its line; the channel is still placed with its VF, counts and bound
// flags, the interrupts keep their CPUs, and a slow task is recorded whole
// with the count -1.
class VpuVfMissingSlots : public VpuVfTest {
protected:
    VpuVfMissingSlots()
    {
        // The device manager places processes in VFs: before the stack.
        auto at = pre_modules_.begin();
        while (at != pre_modules_.end() && *at != "vdevmgr")
            ++at;
        pre_modules_.insert(at, "cadwenor");
    }
    // Slot `s` of module `mod`'s table emptied until the guard goes.
    struct EmptySlot {
        void **table;
        u32 s;
        void *saved;
        EmptySlot(u32 mod, u32 slot_index)
            : table((void **)SIM_EXPORT(cmpi_get_module_by_id)(mod)->export_funcs), s(slot_index), saved(table[s])
        {
            table[s] = nullptr;
        }
        ~EmptySlot() { table[s] = saved; }
        EmptySlot(const EmptySlot &) = delete;
        EmptySlot &operator=(const EmptySlot &) = delete;
    };
    // The affinity masks of the encoder cores' interrupt lines.
    static std::vector<unsigned long> vedu_hints()
    {
        std::vector<unsigned long> h;
        for (const vedu_core_addr &a : *SIM_EXPORT(g_dvpp_addr_info)) {
            const cpumask *m = a.enc_base ? sim_irq_affinity_hint(a.irq) : nullptr;
            h.push_back(m ? cpumask_bits(m)[0] : ~0ul);
        }
        return h;
    }
};

TEST_F(VpuVfMissingSlots, ChannelPlacementSkipsAbsentBindings)
{
    ASSERT_EQ(vf(VDEVMGR_INSTANCE_INIT, 1, 1, 2), 0);
    struct VfGone {
        ~VfGone() { (void)vf(VDEVMGR_INSTANCE_UNINIT, 1, 1, 2); }
    } vf_gone;
    mediatest::UserProcess p("venc_vf1");
    ASSERT_EQ(SIM_EXPORT(cadwenor_add_host_pid)(p.task()->tgid, 0, 1, 4001, 1), 0);
    p.enter();
    auto place = SIM_EXPORT(venc_place_channel);
    auto unplace = SIM_EXPORT(venc_unplace_channel);
    const char *vedu_line = "vedu_bind_irq_to_cpu is not registered, encoder interrupts keep their CPUs";
    const char *jpege_line = "jpege_bind_irq_to_cpu is not registered, jpege interrupts keep their CPUs";
    const std::vector<unsigned long> hints = vedu_hints();
    {
        EmptySlot no_bind(QM_ID_VEDU, 33);
        sim_printk_clear();
        u32 phy = 9, v = 9;
        // Tandra mode: the VF is the process's.
        ASSERT_EQ(place(10, 0, 1, 96, &phy, &v), 0u);
        EXPECT_EQ(v, 1u);
        EXPECT_EQ(mgr().created_chn_num[0][1], 1u);
        EXPECT_EQ(mgr().cpu_bound[0][1], 1u);
        EXPECT_EQ(mgr().jpege_bound[0][1], 0u);
        EXPECT_TRUE(logged(vedu_line));
        EXPECT_FALSE(logged(jpege_line));
        EXPECT_EQ(vedu_hints(), hints) << "no interrupt was rebound";
        // The second channel of the VF binds nothing again.
        sim_printk_clear();
        ASSERT_EQ(place(12, 0, 1, 265, &phy, &v), 0u);
        EXPECT_EQ(mgr().created_chn_num[0][1], 2u);
        EXPECT_FALSE(logged(vedu_line));
    }
    // No JPEG encoder module is loaded here (its cores are the scheduler's
    // only): its rebinding is skipped the same way.
    ASSERT_EQ(SIM_EXPORT(cmpi_get_module_func_by_id)(QM_ID_JPEGE), nullptr);
    u32 phy = 9, v = 9;
    sim_printk_clear();
    ASSERT_EQ(place(11, 0, 1, 26, &phy, &v), 0u);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(mgr().created_chn_num[0][1], 3u);
    EXPECT_EQ(mgr().jpege_bound[0][1], 1u);
    EXPECT_TRUE(logged(jpege_line));
    EXPECT_FALSE(logged(vedu_line));
    EXPECT_EQ(vedu_hints(), hints);
    EXPECT_EQ(mgr().max_chn_num[0][1], 69u) << "the share is untouched";
    EXPECT_EQ(mgr().allocated_chn_num[0], 69u);
    // The last channel gone clears both flags; with the slot back the
    // next channel is bound through it and logs no skip.
    unplace(10, 1);
    unplace(12, 1);
    unplace(11, 1);
    EXPECT_EQ(mgr().created_chn_num[0][1], 0u);
    EXPECT_EQ(mgr().cpu_bound[0][1], 0u);
    EXPECT_EQ(mgr().jpege_bound[0][1], 0u);
    sim_printk_clear();
    ASSERT_EQ(place(10, 0, 1, 96, &phy, &v), 0u);
    EXPECT_EQ(mgr().cpu_bound[0][1], 1u);
    EXPECT_FALSE(logged(vedu_line));
    unplace(10, 1);
}

// The 1 s usage timer runs while the encoder layer is initialised and
// stops with it: with the scheduler's rate slot empty each run leaves its
// line, none comes while the layer is stopped (the last user of the system
// device gone), and the runs start again with the next first user.
TEST_F(VpuVfMissingSlots, UsageTimerStopsAndStartsWithTheModule)
{
    const char *line = "ckfn_chnl_get_vpu_core_rate has not register!";
    auto lines = [&] {
        int n = 0;
        for (const sim_log_line &l : sim_printk_lines())
            n += l.text.find(line) != std::string::npos;
        return n;
    };
    EmptySlot no_rate(QM_ID_CHNL, CHNL_GET_VPU_CORE_RATE);
    sim_printk_clear();
    sim_time_advance_ms(3000);
    EXPECT_GE(lines(), 2) << "a run a second";
    {
        mediatest::UserProcess sysp("sys_user");
        struct file *f = sysp.open("/dev/sys");
        ASSERT_NE(f, nullptr);
        sysp.close(f);
    }
    EXPECT_EQ(SIM_EXPORT(venc_core_usage_rate)(0, 0), 0u) << "stopped";
    sim_run_pending();
    sim_printk_clear();
    sim_time_advance_ms(5000);
    EXPECT_EQ(lines(), 0) << "no run while stopped";
    mediatest::UserProcess sysp("sys_user2");
    struct file *f = sysp.open("/dev/sys");
    ASSERT_NE(f, nullptr);
    sim_printk_clear();
    sim_time_advance_ms(3000);
    EXPECT_GE(lines(), 2) << "running again";
    sysp.close(f);
}

TEST_F(VpuVfMissingSlots, SlowTaskWithoutRateControlSlot)
{
    auto record = SIM_EXPORT(venc_record_abnormal_task);
    auto tasks = SIM_EXPORT(venc_get_abnormal_task);
    SIM_EXPORT(venc_reset_abnormal_task_record)();
    SIM_EXPORT(venc_set_abnormal_task_threshold)(1);
    venc_task_info info = {9, 100, 2, 64, 48, 96, 4096};
    u64 kp[8] = {10, 11, 13, 16, 20, 25, 31, 38};
    const char *line = "rc_get_frame_reencode_cnt is not registered";
    {
        EmptySlot no_count(QM_ID_RC, 30);
        sim_printk_clear();
        record(&info, 28, kp);
        EXPECT_TRUE(logged(line));
    }
    const u32 want[16] = {9, 100, 2, 64, 48, 96, 4096, 28, 1, 2, 3, 4, 5, 6, 7, 0xFFFFFFFFu};
    for (u32 k = 0; k < 16; k++)
        EXPECT_EQ(tasks()[0].w[k], want[k]) << "word " << k;
    EXPECT_EQ(tasks()[1].w[0], 0xFFFFFFFFu) << "one record written";
    // With the slot there the line goes; rate control knows no such
    // channel, so the count is -1 again.
    sim_printk_clear();
    info.chn = 10;
    record(&info, 28, kp);
    EXPECT_FALSE(logged(line));
    EXPECT_EQ(tasks()[1].w[0], 10u);
    EXPECT_EQ(tasks()[1].w[15], 0xFFFFFFFFu);
    SIM_EXPORT(venc_set_abnormal_task_threshold)(50000);
}

// The task statistics: the 1000th sample gives the average and restarts
// the extremes; slow tasks above the threshold are recorded, wrapping
// after 50.
TEST_F(VpuTest, TaskRecords)
{
    // The encoder layer's task times and slow-task threshold outlive its
    // unload within this program (a load resets only the slow-task record):
    // the test starts from empty records and gives the threshold back.
    SIM_EXPORT(venc_reset_task_time)(7);
    SIM_EXPORT(venc_reset_abnormal_task_record)();
    struct threshold_kept {
        u64 was = SIM_EXPORT(venc_get_abnormal_task_threshold)();
        ~threshold_kept() { SIM_EXPORT(venc_set_abnormal_task_threshold)(was); }
    } threshold;
    for (u32 i = 1; i <= 1000; i++)
        SIM_EXPORT(venc_record_task_time)(7, i);
    const venc_task_cost_time &t = SIM_EXPORT(venc_get_task_cost_time)()[7];
    EXPECT_EQ(t.avg, 500u);
    EXPECT_EQ(t.count, 0u);
    EXPECT_EQ(t.max, 0u);
    SIM_EXPORT(venc_record_task_time)(7, 3);
    EXPECT_EQ(t.max, 3u);
    EXPECT_EQ(t.min, 3u);

    SIM_EXPORT(venc_set_abnormal_task_threshold)(1);
    venc_task_info info = {9, 100, 0, 64, 64, 96, 4096};
    u64 kp[8] = {0, 1, 3, 6, 10, 15, 21, 28};
    SIM_EXPORT(venc_record_abnormal_task)(&info, 1, kp);
    EXPECT_EQ(SIM_EXPORT(venc_get_abnormal_task)()[0].w[0], 0xFFFFFFFFu);
    for (u32 n = 0; n < 51; n++) {
        info.chn = (s32)n;
        SIM_EXPORT(venc_record_abnormal_task)(&info, 28, kp);
    }
    const venc_abnormal_task *a = SIM_EXPORT(venc_get_abnormal_task)();
    EXPECT_EQ(a[0].w[0], 50u);
    EXPECT_EQ(a[1].w[0], 1u);
    EXPECT_EQ(a[1].w[7], 28u);
    EXPECT_EQ(a[1].w[14], 7u);
}

}  // namespace
