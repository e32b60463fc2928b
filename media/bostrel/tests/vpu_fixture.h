// The encoder unit module's test fixture: the media stack, the channel
// scheduler and the device manager's stand-in over VEDU core models
// (`cores_` per chip, wired to each chip's subsystem controller and
// scheduler block), then the rate control, the encoder channel layer and
// the unit itself.
#ifndef MEDIA_BOSTREL_TESTS_VPU_FIXTURE_H
#define MEDIA_BOSTREL_TESTS_VPU_FIXTURE_H

#include <string>
#include <vector>

#include <hw/vedu_core.h>

#include "engine_fixture.h"
#include "sim_wait.h"

#include "bostrel.h"
#include "jelmark.h"
#include "ulvaris.h"
#include "vedu_fault.h"
#include "zelbrin.h"

namespace vputest {

inline bool logged(const std::string &text)
{
    for (const sim_log_line &l : sim_printk_lines())
        if (l.text.find(text) != std::string::npos)
            return true;
    return false;
}

class VpuTest : public mediatest::EngineTest {
protected:
    VpuTest() { channel_module_.clear(); }

    // Chip `chip` of the description gets `n` cores of one model, wired to
    // its subsystem controller and scheduler.
    void add_chip(hw_media_desc &d, u32 chip, unsigned n, hw_media_subctrl *sc, uint64_t sche)
    {
        if (n == 0)
            return;
        std::vector<hw_engine_core_desc> cd(n);
        for (unsigned i = 0; i < n; i++)
            cd[i] = {kIrqBase + 8 * chip + i, 0, 0};
        uint64_t phys = engine_phys() + chip * 0x1000000ull;
        hw_vedu *v = hw_vedu_create(("vedu" + std::to_string(chip)).c_str(), phys, n, chip * 3, cd.data(),
                                    mediatest::engine_env(), chip_type_);
        ASSERT_NE(v, nullptr);
        models_.push_back(v);
        hw_regbank *bank = hw_regbank_find(sche, 4);
        ASSERT_NE(bank, nullptr);
        for (unsigned i = 0; i < n; i++) {
            if (wire_power_)
                hw_vedu_wire(v, i, sc, i, bank, i);
            hw_media_desc::core_ids ids;
            ids.idx_in_subsys = i;
            ids.idx_in_sche = i;
            ids.irq = kIrqBase + 8 * chip + i;
            d.core_at(hw_media_desc::VENC, chip, 0, ids, phys + i * HW_VEDU_STRIDE, HW_VEDU_STRIDE);
        }
    }
    void describe(hw_media_desc &d) override
    {
        if (fastboot_)
            d.fastboot();
        // Chip types 2 to 5 have dispatch and AA blocks the media common
        // module registers with the fault manager.
        if (chip_type_ >= 2) {
            d.disp(0, 0, 0, 0);
            d.aa(0, 0, 0, 0);
        }
        // Chip types 1 to 3 take the engines' CPUs from the description.
        if (chip_type_ >= 1 && chip_type_ <= 3) {
            d.thread_hints("<1>", "<2>", "<3>");
            d.timer_hints("<1>", "<2>", "<3>");
            std::vector<std::string> irqs;
            for (unsigned i = 0; i < cores_[0]; i++)
                irqs.push_back("venc_0_" + std::to_string(i) + "_nor_irq_cpu = <" + std::to_string(4 + i) + ">");
            d.irq_hints("dvpp_venc_nor_cpu", irqs);
        }
        add_chip(d, 0, cores_[0], subctl_, sche_phys_);
        for (u32 c = 1; c < cores_.size(); c++) {
            d.chip(c);
            d.subsys(c, 0);
            hw_media_subctrl *sc = d.subctl(c, 0);
            uint64_t sche = d.sche(c, 0, 0);
            d.smmu(c, 0, 0, kSid);
            add_chip(d, c, cores_[c], sc, sche);
        }
    }
    void SetUp() override
    {
        chips_ = (unsigned)cores_.size();
        chip_info_ = chip_type_ == 4   ? hw_chip_info_word(SYS_CHIP_NAME_MODEL_B, 1)
                     : chip_type_ == 5 ? hw_chip_info_word(SYS_CHIP_NAME_MODEL_C, 1)
                                       : hw_chip_info_word(SYS_CHIP_NAME_MODEL_A, chip_type_ == 0 ? 1 : chip_type_);
        mediatest::EngineTest::SetUp();
        if (HasFatalFailure())
            return;
        gate_all(7);
        // A fixture whose processes the device manager places in VFs loads
        // it before the media stack.
        if (!sim_module_loaded("cadwenor"))
            load("cadwenor");
        load("pessarn");
        load("jelmark");
        if (load_vpu_)
            load("bostrel");
    }
    void TearDown() override
    {
        unload_stack();
        for (hw_vedu *v : models_)
            hw_vedu_destroy(v);
        models_.clear();
        mediatest::EngineTest::TearDown();
    }
    void create_engine() override {}

    static cmpi_module_info *vpu() { return SIM_EXPORT(cmpi_get_module_by_id)(QM_ID_VEDU); }
    static void **slots() { return (void **)vpu()->export_funcs; }
    // The scheduler serves the encoder style (5) under types 0 and 2.
    static chnl_ctx *ctx(u32 dev) { return SIM_EXPORT(chnl_get_ctx_by_type)(0, dev); }
    hw_vedu_stats stats(u32 dev, unsigned core) { return hw_vedu_get_stats(models_[dev], core); }
    // The scheduler's power switch of a core.
    static void vedu_power(u32 core, u32 on) { ctx(core / 3)->vpus[core % 3].ops.set_vpu_func(core, on); }
    // Nothing of the module is left: no record, no scheduler context, every
    // core clocked off (where the cores have power controls).
    void expect_nothing_left()
    {
        EXPECT_EQ(SIM_EXPORT(cmpi_get_module_name)(QM_ID_VEDU), nullptr);
        for (u32 d = 0; d < cores_.size(); d++) {
            EXPECT_EQ(ctx(d), nullptr) << d;
            for (unsigned i = 0; i < cores_[d] && wire_power_; i++)
                EXPECT_FALSE(stats(d, i).clock_on) << d << "/" << i;
        }
        if (sim_module_loaded("bostrel")) {
            for (const vedu_core_addr &a : *SIM_EXPORT(g_dvpp_addr_info))
                EXPECT_EQ(a.enc_base, 0u);
        }
    }

    std::vector<unsigned> cores_ = {2};  // cores per chip
    u32 chip_type_ = 0;
    bool fastboot_ = false;
    bool load_vpu_ = true;
    bool wire_power_ = true;  // false: cores without power controls, always powered
    std::vector<hw_vedu *> models_;
};

}  // namespace vputest

#endif
