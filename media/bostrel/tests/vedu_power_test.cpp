// Power, clock, reset and isolation sequences over the encoder core model:
// each step's registers and values, each step's failure with the clock
// state it leaves, the write-and-verify accesses (a register correct on the
// third write clears its fault bit and never sets it), reset masks and the
// bus-idle register by chip type, chip type 3's unchecked isolation, the
// progress markers and the platform without power control.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <hw/vedu_core.h>
#include <linux/io.h>
#include <sim/kernel.h>

#include "vedu_power.h"

namespace {

// Drives the power sequences against a model of three cores whose handshakes can be held back and
// whose register writes can be made not to land. make() builds the model, wires each core to the
// subsystem controller and a scheduler port, and fills a vedu_power_env whose callbacks record
// into Seen. A test runs a sequence and then judges it by the return value, the model's stats, the
// banks' access logs and Seen. The clock state per core links the calls, since a power up of a
// core already on, or a power down of one already off, must touch no register.
constexpr uint64_t kCore = 0x7D000000ULL, kSc = 0x7C000000ULL, kSche = 0x7C800000ULL;

// What the sequences reported.
struct Seen {
    std::map<std::pair<u32, u32>, u32> faults;  // (core, bit) -> value of the last set
    std::vector<std::string> sets;              // "set b" / "clear b" in order
    std::vector<std::pair<u32, u32>> bbox;
    std::vector<std::string> markers;
    std::vector<std::string> lines;
};

hw_engine_env model_env()
{
    hw_engine_env v{};
    // The last argument is ignored and wake does nothing, so a wait ends only once pred(arg) turns
    // true, polled every millisecond.
    v.wait = [](void *, bool (*pred)(void *), void *arg, uint64_t) {
        while (!pred(arg))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    v.wake = [](void *) {};
    v.now_ns = [](void *) -> uint64_t { return 0; };
    v.set_line = [](void *, unsigned, bool) { return 0; };
    return v;
}

class VeduPower : public ::testing::Test {
protected:
    void make(u32 chip_type, u32 platform = 0)
    {
        sim_reset();
        hw_engine_core_desc d[3] = {};
        v_ = hw_vedu_create("vedu", kCore, 3, 0, d, model_env(), chip_type);
        ASSERT_NE(v_, nullptr);
        sc_ = hw_media_subctrl_create("vedu_sc", kSc, 0);
        sche_ = hw_regbank_create("vedu_sche", kSche, 0x1000);
        // Core i sits on scheduler port 2 + i, which is why the isolation of core 1 is tested with
        // HW_VEDU_SCHE_ISO(3). The addr_ entries below must use the same ports.
        for (unsigned i = 0; i < 3; i++)
            hw_vedu_wire(v_, i, sc_, i, sche_, 2 + i);
        enc_ = ioremap(kCore, 3 * HW_VEDU_STRIDE);
        ctrl_ = ioremap(kSc, 0x10000);
        sched_ = ioremap(kSche, 0x1000);
        for (u32 i = 0; i < 3; i++) {
            addr_[i] = {};
            // The control and scheduler bases are shared by all cores, and only the encoder base
            // moves by a stride. Bases are kept as integers, with 0 meaning a missing one.
            addr_[i].ctrl_base = (u64)(uintptr_t)ctrl_;
            addr_[i].sche_base = (u64)(uintptr_t)sched_;
            addr_[i].enc_base = (u64)(uintptr_t)enc_ + i * HW_VEDU_STRIDE;
            addr_[i].sche_port = 2 + i;
            addr_[i].idx_in_subsys = i;
            state_[i] = 0;
            spin_lock_init(&locks_[i]);
        }
        env_ = {};
        env_.ctx = &seen_;
        // The driver gets the same chip type as the model, so the registers and masks it picks are
        // those the model answers to.
        env_.chip_type = chip_type;
        env_.platform = platform;
        env_.addr = addr_;
        env_.clock_state = state_;
        env_.clock_lock = locks_;
        // A set stores the value and a clear removes the entry, so read_fault below sees the
        // driver's own earlier reports. The sets list keeps the history as well, which shows a
        // clear that had no set before it.
        env_.set_read_fault = [](void *c, u32 core, u32 bit, u32 occ, u32 val) {
            auto *s = static_cast<Seen *>(c);
            if (occ == 1)
                s->faults[{core, bit}] = val;
            else
                s->faults.erase({core, bit});
            s->sets.push_back((occ == 1 ? "set " : "clear ") + std::to_string(bit));
        };
        env_.read_fault = [](void *c, u32 core, u32 bit) -> u32 {
            return static_cast<Seen *>(c)->faults.count({core, bit}) ? 1 : 0;
        };
        env_.report_bbox = [](void *c, u32 code, u32 core) { static_cast<Seen *>(c)->bbox.push_back({code, core}); };
        env_.marker = [](void *c, u32 stage, u32 core, u32 step) {
            static_cast<Seen *>(c)->markers.push_back(std::to_string(stage) + "/" + std::to_string(core) + "/" +
                                                      std::to_string(step));
        };
        env_.log = [](void *c, int, const char *t) { static_cast<Seen *>(c)->lines.push_back(t); };
    }
    void TearDown() override
    {
        // Tests that loop call TearDown() themselves and the framework calls it once more at the
        // end; the null v_ turns that last call into a no-op. The mappings go before the banks
        // behind them.
        if (!v_)
            return;
        iounmap(enc_);
        iounmap(ctrl_);
        iounmap(sched_);
        hw_vedu_destroy(v_);
        hw_media_subctrl_destroy(sc_);
        hw_regbank_destroy(sche_);
        v_ = nullptr;
    }
    bool logged(const std::string &t) const
    {
        for (const auto &l : seen_.lines)
            if (l == t)
                return true;
        return false;
    }
    // Counts reads and writes over all three banks, so 0 means that the driver touched nothing.
    size_t accesses() { return hw_regbank_log_count(sc_->bank) + hw_regbank_log_count(sche_) +
                                hw_regbank_log_count(hw_engine_bank(hw_vedu_engine(v_))); }
    void clear_logs()
    {
        hw_regbank_log_clear(sc_->bank);
        hw_regbank_log_clear(sche_);
        hw_regbank_log_clear(hw_engine_bank(hw_vedu_engine(v_)));
    }
    // Leaves out reads, so the number of polls does not affect the checks on write order.
    std::vector<hw_access> writes(hw_regbank *b)
    {
        std::vector<hw_access> w;
        for (size_t i = 0; i < hw_regbank_log_count(b); i++)
            if (hw_regbank_log_entry(b, i).write)
                w.push_back(hw_regbank_log_entry(b, i));
        return w;
    }
    hw_vedu *v_ = nullptr;
    hw_media_subctrl *sc_ = nullptr;
    hw_regbank *sche_ = nullptr;
    void __iomem *enc_ = nullptr, *ctrl_ = nullptr, *sched_ = nullptr;
    vedu_core_addr addr_[VEDU_MAX_CORES] = {};
    u32 state_[VEDU_MAX_CORES] = {};
    spinlock_t locks_[VEDU_MAX_CORES];
    vedu_power_env env_ = {};
    // make() does not clear this, so a test that builds the model again has to reset it or earlier
    // faults and lines would satisfy its checks.
    Seen seen_;
};

TEST_F(VeduPower, PowerUpAndDownWalkEveryStep)
{
    make(0);
    ASSERT_EQ(vedu_vpu_power_up(&env_, 2, 1), 0);
    EXPECT_EQ(state_[2], 1u);
    hw_vedu_stats s = hw_vedu_get_stats(v_, 2);
    EXPECT_TRUE(s.clock_on && !s.in_reset && !s.isolated);
    // Each marker reads stage/core/step, with stage 3 on the way up and stage 2 on the way down.
    std::vector<std::string> up = {"3/2/1", "3/2/2", "3/2/3", "3/2/4", "3/2/5", "3/2/6"};
    EXPECT_EQ(seen_.markers, up);
    EXPECT_TRUE(logged("vedu:2 power up succeeded!"));
    // The subsystem writes in order: clock on, release, reset, release.
    std::vector<hw_access> w = writes(sc_->bank);
    // Core 2 has clock bit 2, so the value is 4, and its three reset bits are 8 to 10, so the mask
    // is 0x700.
    std::vector<std::pair<uint64_t, uint64_t>> want = {{0x520, 4}, {0xC1C, 0x700}, {0xC18, 0x700}, {0xC1C, 0x700}};
    ASSERT_EQ(w.size(), want.size());
    for (size_t k = 0; k < w.size(); k++) {
        EXPECT_EQ(w[k].offset, want[k].first) << k;
        EXPECT_EQ(w[k].value, want[k].second) << k;
    }
    // Powered already: no register access at all.
    clear_logs();
    EXPECT_EQ(vedu_vpu_power_up(&env_, 2, 0), 0);
    EXPECT_EQ(accesses(), 0u);
    seen_.markers.clear();
    ASSERT_EQ(vedu_vpu_power_down(&env_, 2, 1), 0);
    EXPECT_EQ(state_[2], 0u);
    s = hw_vedu_get_stats(v_, 2);
    EXPECT_TRUE(!s.clock_on && s.in_reset && s.isolated);
    std::vector<std::string> down = {"2/2/1", "2/2/2", "2/2/3", "2/2/4"};
    EXPECT_EQ(seen_.markers, down);
    clear_logs();
    EXPECT_EQ(vedu_vpu_power_down(&env_, 2, 0), 0);
    EXPECT_EQ(accesses(), 0u);
    // A clock already in the requested state is not written again.
    hw_regbank_access_write(sc_->bank, HW_VEDU_SC_CLK_EN, 1, 4);
    // Drops the setup write just made, so that the check below sees only what the driver writes.
    // Core 1 was never powered here, so its clock is already off.
    clear_logs();
    EXPECT_EQ(dvpp_venc_clock_ctl(&env_, 1, 0), 0);
    EXPECT_TRUE(writes(sc_->bank).empty());
}

TEST_F(VeduPower, EachStepsFailureLeavesTheClockStateAtZero)
{
    // A failed isolation returns 1 where the other steps return -1. Its hs entry is not used,
    // because iso_late picks the other way to fail.
    struct Case {
        const char *name;
        hw_vedu_handshake hs;
        bool iso_late;
        int result;
        const char *line;
        u32 fault_bit;
    } cases[] = {
        {"clock", HW_VEDU_HS_CLOCK, false, -1, "venc open clock failed!", VEDU_FAULT_CLK_ON},
        {"isolation", HW_VEDU_HS_CLOCK, true, 1, "venc clamp ctl failed!", VEDU_FAULT_ISO(3)},
        {"release", HW_VEDU_HS_RESET, false, -1, "venc release reset failed!", VEDU_FAULT_RST_REL},
        {"bus idle", HW_VEDU_HS_BUS_IDLE, false, -1, "venc bus empty failed!", VEDU_FAULT_BUS_IDLE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make(0);
        // A failed isolation is a scheduler write that never lands, while the other cases are
        // handshakes that never complete.
        if (c.iso_late)
            hw_vedu_set_late_writes(v_, 1, HW_VEDU_SCHE_ISO(3), HW_VEDU_NEVER, true);
        else
            hw_vedu_set_delay(v_, 1, c.hs, HW_VEDU_NEVER);
        EXPECT_EQ(vedu_vpu_power_up(&env_, 1, 0), c.result);
        EXPECT_EQ(state_[1], 0u);
        EXPECT_TRUE(logged(c.line));
        EXPECT_EQ(seen_.faults.count({1, c.fault_bit}), 1u);
        TearDown();
        seen_ = Seen{};
    }
    // A reset request that never shows: the black box hears of it.
    make(5);
    ASSERT_EQ(vedu_vpu_power_up(&env_, 2, 0), 0);
    // Held back only after the power up, which waits on the same reset handshake and would fail at
    // its release step.
    hw_vedu_set_delay(v_, 2, HW_VEDU_HS_RESET, HW_VEDU_NEVER);
    EXPECT_EQ(vedu_vpu_power_down(&env_, 2, 0), -1);
    // With the state still 1, a later power down runs the sequence again instead of returning at
    // once as already off.
    EXPECT_EQ(state_[2], 1u) << "a failed power down keeps the state";
    EXPECT_TRUE(logged("reset enable timeout"));
    EXPECT_TRUE(logged("venc reset failed!"));
    ASSERT_EQ(seen_.bbox.size(), 1u);
    EXPECT_EQ(seen_.bbox[0], std::make_pair(VEDU_EXC_RESET_FAIL, 2u));
}

TEST_F(VeduPower, WriteAndVerifyOnTheThirdWriteClearsTheFaultBit)
{
    make(0);
    ASSERT_EQ(vedu_vpu_power_up(&env_, 0, 0), 0);
    // The power up makes its own reports, which would otherwise mix with the one checked here.
    seen_.sets.clear();
    // The first two writes are lost and the third lands. The list then holds a single clear, so
    // the failed tries in between report nothing.
    hw_vedu_set_late_writes(v_, 0, HW_VEDU_SMMU_RD_ID, 2);
    vedu_reg_write_then_read(&env_, 0, enc_, HW_VEDU_SMMU_RD_ID, 0x90011, 2);
    EXPECT_EQ(seen_.sets, std::vector<std::string>{"clear 2"});
    EXPECT_EQ(readl((u8 __iomem *)enc_ + HW_VEDU_SMMU_RD_ID), 0x90011u);
    // Never taken: four writes, then the fault with the value read.
    hw_vedu_set_late_writes(v_, 0, HW_VEDU_SMMU_WR_ID, HW_VEDU_NEVER);
    clear_logs();
    vedu_reg_write_then_read(&env_, 0, enc_, HW_VEDU_SMMU_WR_ID, 0x90012, 5);
    EXPECT_EQ(writes(hw_engine_bank(hw_vedu_engine(v_))).size(), 4u);
    // The recorded value is the 0 read back, not the 0x90012 that was written. at() throws if the
    // fault was never set, which fails the test too.
    EXPECT_EQ(seen_.faults.at({0, 5}), 0u);
}

TEST_F(VeduPower, ChipTypesResetMasksBusIdleAndIsolation)
{
    for (u32 chip : {0u, 3u, 5u, 6u}) {
        SCOPED_TRACE(chip);
        make(chip);
        ASSERT_EQ(vedu_vpu_power_up(&env_, 2, 0), 0);
        std::vector<hw_access> w = writes(sc_->bank);
        ASSERT_FALSE(w.empty());
        // The last subsystem write of a power up is the reset release. For core 2 it covers bits 8
        // to 10, or bit 8 alone from chip type 5 on.
        EXPECT_EQ(w.back().value, chip >= 5 ? 0x100u : 0x700u);
        std::vector<hw_access> cw = writes(hw_engine_bank(hw_vedu_engine(v_)));
        ASSERT_FALSE(cw.empty());
        // The remainder removes the core's place in the block and leaves the register offset
        // within one core, here that of the bus-idle request.
        EXPECT_EQ(cw[0].offset % HW_VEDU_STRIDE, chip >= 5 ? 0x10u : 0x0Cu);
        // Isolation that does not take: chip type 3 writes once and reports 0.
        hw_vedu_set_late_writes(v_, 1, HW_VEDU_SCHE_ISO(3), HW_VEDU_NEVER, true);
        // The power up of core 2 wrote to this bank as well, and those writes must not enter the
        // count below.
        hw_regbank_log_clear(sche_);
        int r = dvpp_venc_clamp_ctl(&env_, 1, 1);
        EXPECT_EQ(r, chip == 3 ? 0 : 1);
        // Checked isolation gives up after four writes, the same limit as
        // vedu_reg_write_then_read().
        EXPECT_EQ(writes(sche_).size(), chip == 3 ? 1u : 4u);
        TearDown();
        seen_ = Seen{};
    }
}

TEST_F(VeduPower, PlatformWithoutPowerControlAndMissingBases)
{
    make(0, VEDU_PLATFORM_ESL);
    clear_logs();
    EXPECT_EQ(vedu_vpu_power_up(&env_, 0, 1), 0);
    EXPECT_EQ(vedu_vpu_power_down(&env_, 0, 1), 0);
    EXPECT_EQ(accesses(), 0u);
    EXPECT_EQ(state_[0], 0u);
    // Power control has to be back on, or the call would return 0 before it looked at the bases.
    env_.platform = 0;
    addr_[1].sche_base = 0;
    EXPECT_EQ(vedu_vpu_power_up(&env_, 1, 0), -1);
    EXPECT_TRUE(logged("vpu_id:1 addr_info has null ptr"));
}

}  // namespace
