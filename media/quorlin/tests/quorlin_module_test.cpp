// The hardware module's frame on description fixtures: load and unload
// register and release the registry record, the export table, the cores
// in the channel scheduler, the power of the mode-0 cores and the status
// listing; a failure at each load and init step leaves nothing behind;
// handles by virtual function; time-outs; the core operations' edge cases.
#include <algorithm>
#include <string>
#include <vector>

#include "quorlin_fixture.h"

namespace {

using quorlintest::QuorlinTest;

struct Desc {
    const char *name;
    unsigned chips, per_chip;
    u32 platform;   // 0 ASIC, 1 FPGA, 3 ESL
    bool fastboot;  // cores come up by the full initialisation (mode 1)
    u32 chip_type = 0;
};

// The load's boot-progress block: phase 1, sub id 0xFFFFFFFF, last step 4.
constexpr u32 kLoadBlock = 26, kLoadDone = 1u << 16 | 0xFF00u | 4u, kLoadCode = 0xA6145001u;
// The load's words for steps 0 to `last` and then step 4 (every path ends
// with it).
std::vector<u32> load_words(u32 last)
{
    std::vector<u32> w;
    for (u32 s = 0; s <= last; s++)
        w.push_back(1u << 16 | 0xFF00u | s);
    if (last != 4)
        w.push_back(kLoadDone);
    return w;
}
// Chip types whose platform records boot progress.
bool records_progress(u32 chip_type) { return chip_type == 1 || chip_type == 2 || chip_type == 3; }

class QuorlinDesc : public QuorlinTest, public ::testing::WithParamInterface<Desc> {
protected:
    QuorlinDesc()
    {
        chips_ = GetParam().chips;
        per_chip_ = GetParam().per_chip;
        chip_platform_ = GetParam().platform;
        on_chip_type(GetParam().chip_type);
    }
    void describe(hw_media_desc &d) override
    {
        if (GetParam().fastboot)
            d.fastboot();
        QuorlinTest::describe(d);
    }
};

TEST_P(QuorlinDesc, LoadRegistersAndUnloadReleases)
{
    const Desc &k = GetParam();
    u32 n = k.chips * k.per_chip;
    log_boot_progress(true);
    sim_printk_clear();
    ASSERT_EQ(load_quorlin(), 0) << log_text();
    // The load reports steps 0 to 4; powering the mode-0 cores reports
    // nothing (only suspend and resume report per core).
    bool progress = records_progress(k.chip_type);
    EXPECT_EQ(boot_progress_words(), progress ? load_words(4) : std::vector<u32>{});
    u32 code = 0;
    if (progress) {
        EXPECT_EQ(boot_progress(kLoadBlock, &code), (int64_t)kLoadDone);
        EXPECT_EQ(code, kLoadCode);
    }
    void **t = quorlin_table();
    ASSERT_NE(t, nullptr);
    for (int s = 0; s < VPC_EXPORT_SLOTS; s++)
        EXPECT_EQ(t[s] == nullptr, s == 6 || s == 12) << "slot " << s;
    EXPECT_EQ(*SIM_EXPORT(g_is_depend_quorlin), 1);
    EXPECT_EQ(QSLOT(VPC_GET_LIMITED_NUM, vpc_drv_get_limited_num)(), n);
    EXPECT_EQ(QSLOT(VPC_GET_NSC_NUM, vpc_drv_get_nsc_num)(), 0u);
    auto registered = MSLOT(QM_ID_CHNL, CHNL_CHECK_REGISTERED, chnl_check_registered);
    for (u32 d = 0; d < k.chips; d++)
        EXPECT_EQ(registered(0x100, d), 1u) << d;
    // Mode-0 cores were powered on at load; on chip type 0 the scheduler
    // gates them again when it enables them, until a task needs one.
    bool gated = k.platform == 0;
    for (u32 c = 0; c < n; c++) {
        hw_vpc_stats s = stats(c);
        if (k.chip_type != 0) {
            // Other chips' schedulers leave the cores they enable powered.
            EXPECT_FALSE(s.in_reset) << c;
            EXPECT_TRUE(s.clock_on) << c;
            EXPECT_FALSE(s.clamped) << c;
            continue;
        }
        EXPECT_TRUE(s.in_reset) << c;
        if (gated) {
            EXPECT_EQ(s.clock_writes, k.fastboot ? 0u : 2u) << c;
            EXPECT_FALSE(s.clock_on) << c;
            EXPECT_TRUE(s.clamped) << c;
        } else {
            EXPECT_EQ(s.clock_writes, 0u) << "no clock gating on this platform";
            EXPECT_EQ(s.clamp_writes, 0u);
        }
    }
    EXPECT_EQ(QSLOT(VPC_IS_FULL_INIT, vpc_is_full_initialized)(), k.fastboot ? 0u : 1u);
    if (k.fastboot) {
        // The full initialisation brings the mode-1 cores up, once.
        cmpi_module_info *rec = SIM_EXPORT(cmpi_get_module_by_id)(QM_ID_VPC_HW);
        ASSERT_NE(rec->pfn_full_init, nullptr);
        EXPECT_EQ(rec->pfn_full_init(nullptr), 0);
        for (u32 c = 0; c < n; c++)
            EXPECT_EQ(stats(c).clock_writes, 2u) << c;
        uint32_t writes = stats(0).clock_writes;
        EXPECT_EQ(rec->pfn_full_init(nullptr), 0);
        EXPECT_EQ(stats(0).clock_writes, writes) << "a second full init touches no hardware";
        EXPECT_EQ(QSLOT(VPC_IS_FULL_INIT, vpc_is_full_initialized)(), 1u);
    }
    std::string proc = read_file("/proc/umap/quorlin");
    EXPECT_NE(proc.find("[VPC] Version: [QmDVPP]"), std::string::npos);
    size_t rows = 0;
    for (size_t p = 0; (p = proc.find("HandleState", p)) != std::string::npos; p++)
        rows++;
    EXPECT_EQ(rows, (size_t)(k.chips * n));
    EXPECT_NE(proc.find("HandleCtxSize" + std::string(12 - std::to_string(sizeof(vpc_handle)).size(), ' ') +
                        std::to_string(sizeof(vpc_handle))),
              std::string::npos);
    int state = 0;
    cmpi_module_info *rec = SIM_EXPORT(cmpi_get_module_by_id)(QM_ID_VPC_HW);
    rec->pfn_query_state(&state);
    EXPECT_EQ(state, 17);
    EXPECT_EQ(rec->pfn_get_ver_magic(), VPC_VER_MAGIC);

    sim_printk_clear();
    ASSERT_EQ(sim_module_unload("quorlin"), 0);
    loaded_.pop_back();
    EXPECT_EQ(quorlin_table(), nullptr);
    for (u32 d = 0; d < k.chips; d++)
        EXPECT_EQ(registered(0x100, d), 0u) << d;
    for (u32 c = 0; c < n && !k.fastboot; c++) {
        EXPECT_TRUE(stats(c).in_reset) << c;
        if (gated) {
            EXPECT_FALSE(stats(c).clock_on) << c;
        }
    }
    std::string gone;
    EXPECT_NE(sim_read_file("/proc/umap/quorlin", &gone), 0);
    // The unload reports nothing: the load's last word stays.
    EXPECT_EQ(boot_progress_words(), std::vector<u32>{});
    if (progress) {
        EXPECT_EQ(boot_progress(kLoadBlock), (int64_t)kLoadDone);
    }
    log_boot_progress(false);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, QuorlinDesc,
                         ::testing::Values(Desc{"one_core_asic", 1, 1, 0, false}, Desc{"four_fpga", 1, 4, 1, false},
                                           Desc{"two_devices_12", 2, 12, 0, false}, Desc{"esl_3", 1, 3, 3, false},
                                           Desc{"mode1_asic", 1, 2, 0, true},
                                           Desc{"chip2_asic", 1, 2, 0, false, 2}),
                         [](const ::testing::TestParamInfo<Desc> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- failures at each step
class QuorlinSteps : public QuorlinTest, public ::testing::WithParamInterface<int> {
protected:
    void fail_at(int step);
};

// Chip type 2, whose platform records the load's boot progress.
class QuorlinStepsChip2 : public QuorlinSteps {
protected:
    QuorlinStepsChip2() { on_chip_type(2); }
};

TEST_P(QuorlinSteps, AFailedStepLeavesNothingRegistered) { fail_at(GetParam()); }
TEST_P(QuorlinStepsChip2, AFailedStepLeavesNothingRegistered) { fail_at(GetParam()); }

void QuorlinSteps::fail_at(int step)
{
    log_boot_progress(true);
    sim_printk_clear();
    EXPECT_NE(load_quorlin("fail_step=" + std::to_string(step)), 0) << "step " << step;
    // A failed load reports the steps it passed, then its last step. The
    // hardware initialisation's steps fail before step 1, the module's and
    // the registry's before step 2.
    u32 passed = step == 1 || step == 20 || step == 21 ? 0 : step == 4 ? 2 : step == 5 ? 3 : 1;
    EXPECT_EQ(boot_progress_words(), records_progress(chip_type_) ? load_words(passed) : std::vector<u32>{});
    log_boot_progress(false);
    EXPECT_EQ(quorlin_table(), nullptr);
    EXPECT_EQ(MSLOT(QM_ID_CHNL, CHNL_CHECK_REGISTERED, chnl_check_registered)(0x100, 0), 0u);
    std::string gone;
    EXPECT_NE(sim_read_file("/proc/umap/quorlin", &gone), 0);
    for (u32 c = 0; c < per_chip_; c++) {
        EXPECT_TRUE(stats(c).in_reset) << c;
        EXPECT_FALSE(stats(c).clock_on) << c;
    }
    // Nothing left in the way: the next load works.
    ASSERT_EQ(load_quorlin(), 0) << log_text();
    EXPECT_NE(quorlin_table(), nullptr);
}

const int kSteps[] = {1, 2, 3, 4, 5, 11, 12, 20, 21, 22, 30, 31};
std::string step_name(const ::testing::TestParamInfo<int> &i) { return std::to_string(i.param); }
INSTANTIATE_TEST_SUITE_P(Steps, QuorlinSteps, ::testing::ValuesIn(kSteps), step_name);
INSTANTIATE_TEST_SUITE_P(Steps, QuorlinStepsChip2, ::testing::ValuesIn(kSteps), step_name);

// ---------------------------------------------------------------- handles
class QuorlinLoaded : public QuorlinTest {
protected:
    QuorlinLoaded() { per_chip_ = 3; }
    void SetUp() override
    {
        QuorlinTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(load_quorlin(), 0) << log_text();
    }
};

TEST_F(QuorlinLoaded, HandlesGoToTheirVirtualFunctionOnly)
{
    auto get = QSLOT(VPC_GET_HANDLE, vpc_get_handle);
    auto rel = QSLOT(VPC_RELEASE_HANDLE, vpc_release_handle);
    auto wait_reset = QSLOT(VPC_SET_WAIT_RESET, vpc_set_handle_wait_reset);
    // Core 2 goes to VF 1.
    auto calc = QSLOT(VPC_CALC_INIT, vpc_hardware_calc_init);
    u32 table[12] = {};
    ASSERT_EQ(calc(0, 1, 1, table, 12), 0);
    u32 owned = 0;
    for (u32 i = 0; i < 3; i++)
        owned += table[i] == 1;
    ASSERT_EQ(owned, 1u);
    // Two handles a core: one task running, the next one filled.
    std::vector<vpc_handle *> vf0, vf1;
    for (vpc_handle *h; vf0.size() < 5 && (h = get(0, 0)) != nullptr;)
        vf0.push_back(h);
    for (vpc_handle *h; vf1.size() < 3 && (h = get(0, 1)) != nullptr;)
        vf1.push_back(h);
    ASSERT_EQ(vf0.size(), 4u) << "two for each of VF 0's two cores";
    ASSERT_EQ(vf1.size(), 2u) << "two for VF 1's core";
    for (vpc_handle *h : vf1)
        EXPECT_EQ(std::count(vf0.begin(), vf0.end(), h), 0);
    EXPECT_NE(vf0[0], vf0[1]);
    EXPECT_NE(vf1[0], vf1[1]);
    vpc_handle *a = vf0[0];
    EXPECT_EQ(a->state, VPC_HDL_TAKEN);
    EXPECT_EQ(a->max_w, VPC_MAX_SIZE);
    EXPECT_EQ((uintptr_t)a - (uintptr_t)a->block, (uintptr_t)VPC_HANDLE_OFFSET);
    EXPECT_EQ(get(1, 0), nullptr) << "device index equal to the device count";
    // No device: no core to share out, and nothing divides by zero.
    auto set_num = media_slot(QM_ID_SYS, 63, static_cast<int (*)(u32)>(nullptr));
    ASSERT_NE(set_num, nullptr);
    set_num(0);
    EXPECT_EQ(get(0, 0), nullptr);
    set_num(1);
    EXPECT_EQ(wait_reset(a, 0), 0);
    EXPECT_EQ(a->state, VPC_HDL_WAIT_RESET);
    EXPECT_EQ(rel(a, 2), 0);
    EXPECT_EQ(a->state, VPC_HDL_WAIT_RESET) << "an out-of-range device changes nothing";
    EXPECT_EQ(rel(nullptr, 0), 0);
    EXPECT_EQ(rel(a, 0), 0);
    EXPECT_EQ(a->state, VPC_HDL_FREE);
    EXPECT_EQ(get(0, 0), a);
    for (vpc_handle *h : vf0)
        rel(h, 0);
    for (vpc_handle *h : vf1)
        rel(h, 0);
    auto uncalc = QSLOT(VPC_CALC_UNINIT, vpc_hardware_calc_uninit);
    EXPECT_EQ(uncalc(0, 1, table, 12), 0);
    EXPECT_EQ(table[0] | table[1] | table[2], 0u);
}

TEST_F(QuorlinLoaded, TimeOutsFollowChipAndFrequencyLevel)
{
    // Chip type 0 has no table: every stage gives 0.
    EXPECT_EQ(SIM_EXPORT(vpc_calc_time_out)(1920, 1080), 0u);
    EXPECT_EQ(SIM_EXPORT(vpc_get_init_time_out)(), 50u);
}

TEST_F(QuorlinLoaded, CoreOperationsRefuseBadCoresAndBases)
{
    auto hw_count = QSLOT(VPC_READ_HW_COUNT, vpc_drv_read_hw_count);
    EXPECT_EQ(hw_count(3), 0xFFFFFFFFu);
    EXPECT_EQ(hw_count(0), 0u);
    auto bypass = QSLOT(VPC_BYPASS_STL_CFG, vpc_drv_bypass_stl_cfg);
    EXPECT_EQ(bypass(2), 0);
    EXPECT_EQ(bypass(3), -1);
    auto get = QSLOT(VPC_GET_HANDLE, vpc_get_handle);
    auto write = QSLOT(VPC_WRITE_REGS, vpc_drv_write_regs);
    auto read_int = QSLOT(VPC_READ_INT_REGS, vpc_drv_read_int_regs);
    vpc_handle *h = get(0, 0);
    ASSERT_NE(h, nullptr);
    hw_regbank_log_clear(hw_engine_bank(hw_vpc_engine(vpcs_[0])));
    EXPECT_EQ(write(nullptr, 0x1000), -1);
    EXPECT_EQ(write(h, 0), -1);
    // A base that names no core touches no core.
    EXPECT_EQ(write(h, 0x1234), -1);
    EXPECT_EQ(read_int(h, 0x1234), -1);
    EXPECT_EQ(hw_regbank_log_count(hw_engine_bank(hw_vpc_engine(vpcs_[0]))), 0u);
    EXPECT_EQ(QSLOT(VPC_OUTPUT_DEBUG_INFO, vpc_drv_output_debug_info)(3), -1);
    EXPECT_EQ(QSLOT(VPC_OUTPUT_DEBUG_INFO, vpc_drv_output_debug_info)(0), 0);
    u32 pm = 7;
    EXPECT_EQ(QSLOT(VPC_GET_PM_STATUS, vpc_drv_get_pm_status)(&pm), 0);
    EXPECT_EQ(pm, 0u);
    EXPECT_EQ(QSLOT(VPC_GET_PM_STATUS, vpc_drv_get_pm_status)(nullptr), -1);
    EXPECT_EQ(QSLOT(VPC_IS_NSC_CORE, vpc_drv_is_nsc_core)(2), 0u);
    QSLOT(VPC_SET_CORE_ENABLE, vpc_set_core_enable)(5, 0);
    EXPECT_EQ(QSLOT(VPC_GET_CORE_ENABLE, vpc_get_core_enable)(5), 0u);
    QSLOT(VPC_SET_CORE_ENABLE, vpc_set_core_enable)(5, 1);
    EXPECT_EQ(QSLOT(VPC_NSC_GET_HANDLE, nsc_get_handle)(), nullptr);
    QSLOT(VPC_RELEASE_HANDLE, vpc_release_handle)(h, 0);
}

}  // namespace
