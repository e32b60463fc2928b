// Power control on the model's handshakes, suspend and resume, and the
// error road: a clock that never comes on is polled 4 x 100 times and
// marks the core's power failure (reported as the status bytes); a clamp
// that does not read back stops the power-down before the reset; a core
// index of 24 is refused; suspend with busy cores restarts scheduling and
// refuses; DMA faults end a task in error through the scheduler writing
// nothing outside the output; a stray interrupt is not the core's; a hang
// ends in the watchdog's report with the core left running; the
// histogram correction of a uniform 4096 x 4096 picture.
#include <chrono>
#include <string>

#include "kaspind_perf.h"
#include "quorlin_fixture.h"

namespace {

using mediatest::UserProcess;
using quorlintest::QuorlinTest;

// Loads the driver without the test channel module: these tests call its power functions directly
// and read the model's register log.
class QuorlinPower : public QuorlinTest {
protected:
    QuorlinPower() { per_chip_ = 6; }
    void SetUp() override
    {
        QuorlinTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(load_quorlin(), 0) << log_text();
    }
    // Four cores share one bank, so core 5 is found in bank 5 / 4 = 1.
    hw_regbank *subctrl_bank(u32 c) { return subctls_[c / 4]->bank; }
    // Counts logged accesses of one direction at one offset. The log covers every core on the
    // bank, so callers clear it just before the step they measure.
    size_t count(hw_regbank *b, bool write, uint64_t off)
    {
        size_t n = 0;
        for (size_t i = 0; i < hw_regbank_log_count(b); i++) {
            hw_access a = hw_regbank_log_entry(b, i);
            n += a.write == write && a.offset == off;
        }
        return n;
    }
};

TEST_F(QuorlinPower, AClockThatNeverComesOnFailsAfter400Polls)
{
    auto reset = QSLOT(VPC_RESET_VPU, vpc_drv_reset_vpu);
    // The two cores lie in different banks and must show up in different status bytes below.
    for (u32 c : {0u, 5u}) {
        hw_vpc_set_delay(vpc_of(c), idx_of(c), HW_VPC_HS_CLOCK, HW_VPC_NEVER);
        hw_regbank_log_clear(subctrl_bank(c));
        // The limit leaves ample room for the 400 polls; entries lost from the log would make the
        // exact counts below fail.
        hw_regbank_log_set_limit(subctrl_bank(c), 8192);
        EXPECT_EQ(reset(c), -1) << c;
        // Each of the 4 attempts writes the clock enable once and reads the status 100 times.
        EXPECT_EQ(count(subctrl_bank(c), false, HW_VPC_SC_CLK_ST), 400u) << c;
        EXPECT_EQ(count(subctrl_bank(c), true, HW_VPC_SC_CLK_EN), 4u) << c;
    }
    EXPECT_NE(log_text().find("vpu_0  ICG_EN register readback failed!"), std::string::npos);
    // The checked bytes lie five apart, one for each four cores. Core 0 is bit 0 of byte 1; core 5
    // is group 5 / 4 = 1, bit 5 % 4 = 1, hence 0x02 in byte 6. Byte 11 belongs to a group without
    // a failure.
    u8 st[15] = {};
    ASSERT_EQ(SIM_EXPORT(dvpp_get_dvpp_status)(0, st), 0u);
    EXPECT_EQ(st[1], 0x01);
    EXPECT_EQ(st[6], 0x02);
    EXPECT_EQ(st[11], 0x00);
    EXPECT_EQ(reset(24), -1) << "core 24 is refused";
    // Back to health: the core powers on again.
    hw_vpc_set_delay(vpc_of(0), 0, HW_VPC_HS_CLOCK, 3);
    // The clock now answers after a delay of 3, so an earlier failure must not keep the core from
    // powering on.
    EXPECT_EQ(reset(0), 0);
    EXPECT_TRUE(stats(0).clock_on);
    EXPECT_FALSE(stats(0).in_reset);
}

TEST_F(QuorlinPower, AClampThatDoesNotReadBackStopsThePowerDownBeforeTheReset)
{
    auto reset = QSLOT(VPC_RESET_VPU, vpc_drv_reset_vpu);
    // The core has to be on first, so that the next reset has something to power down.
    ASSERT_EQ(reset(1), 0);  // on
    hw_vpc_set_stuck(vpc_of(1), 1, HW_VPC_HS_CLAMP, true, 0);
    hw_regbank_log_clear(subctrl_bank(1));
    // The reset still returns 0: the failed power-down is only logged, and the power-on that
    // follows decides the result.
    EXPECT_EQ(reset(1), 0) << "the power-on after the failed power-down";
    EXPECT_NE(log_text().find("enable vpc_1 clamp fail."), std::string::npos);
    // The power-down wrote no reset request before the power-on's clock.
    hw_regbank *b = subctrl_bank(1);
    for (size_t i = 0; i < hw_regbank_log_count(b); i++) {
        hw_access a = hw_regbank_log_entry(b, i);
        // The first clock enable marks the start of the power-on; writes after it no longer belong
        // to the power-down and are not judged.
        if (a.write && a.offset == HW_VPC_SC_CLK_EN)
            break;
        EXPECT_FALSE(a.write && a.offset == HW_VPC_SC_RST_REQ) << "reset asserted after a failed clamp";
    }
    hw_vpc_set_stuck(vpc_of(1), 1, HW_VPC_HS_CLAMP, false);
}

TEST_F(QuorlinPower, DrainsThatAnswerLatePassAndStuckOnesFail)
{
    auto reset = QSLOT(VPC_RESET_VPU, vpc_drv_reset_vpu);
    struct {
        hw_vpc_handshake which;
        int delay;
        s32 want;
    } cases[] = {{HW_VPC_HS_RDMA, 20, 0}, {HW_VPC_HS_CVDR, 30, 0}, {HW_VPC_HS_RDMA, HW_VPC_NEVER, -1},
                 {HW_VPC_HS_CVDR, HW_VPC_NEVER, -1}, {HW_VPC_HS_RESET, 50, 0}};
    // The cases share one core in sequence. The last one expects success right after two failures,
    // which also shows that a failed drain does not stick.
    for (const auto &k : cases) {
        hw_vpc_set_delay(vpc_of(2), 2, k.which, k.delay);
        EXPECT_EQ(reset(2), k.want) << k.which << " " << k.delay;
        // Puts the handshake back to answering at once, or a stuck drain would fail the cases
        // after it.
        hw_vpc_set_delay(vpc_of(2), 2, k.which, 0);
    }
}

// ---------------------------------------------------------------- the error road
class QuorlinRoad : public QuorlinTest {
protected:
    // With a single core per chip, a fault injected at index 0 of vpcs_[0] meets the task that is
    // submitted.
    QuorlinRoad() { per_chip_ = 1; }
    void SetUp() override
    {
        QuorlinTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(load_quorlin(), 0) << log_text();
        load("mtest_vpcchan");
    }
};

TEST_F(QuorlinRoad, DmaFaultsEndTheTaskInErrorAndWriteNothingOutside)
{
    UserProcess p;
    struct file *f = p.open(MTEST_VPC_DEV);
    ASSERT_NE(f, nullptr);
    uint8_t *in = p.alloc(64 * 16), *out = p.alloc(3 * 4096);
    memset(out, 0x77, 3 * 4096);
    vpu_config *rec = (vpu_config *)p.alloc(sizeof(vpu_config));
    // Each case breaks one side only: the first reads from a bad address with a good output, the
    // second writes to a bad address with a good source.
    struct {
        const char *name;
        uint64_t in, out;
        u32 bit;
    } cases[] = {{"read", 0x10000, (uint64_t)(uintptr_t)out + 4096, HW_VPC_ERR_READ},
                 {"write", (uint64_t)(uintptr_t)in, 0x20000, HW_VPC_ERR_WRITE}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        gray(*rec, k.in, k.out, 64, 16);
        mtest_vpc_result r = run(p, f, rec);
        EXPECT_EQ(r.state, MTEST_VPC_ST_ERROR);
        // Only the expected bit is tested, so other error bits may be set beside it.
        EXPECT_EQ(r.err_word & k.bit, k.bit) << std::hex << "error word " << r.err_word << ", frame done "
                                             << r.frame_done << ", read " << r.int_ok << "\n"
                                             << log_text();
        EXPECT_EQ(r.frame_done, 0u);
        // The good output starts at the middle page, so the check also covers a page before it and
        // all that follows.
        for (int i = 0; i < 3 * 4096; i++)
            ASSERT_EQ(out[i], 0x77) << i;
        // The scheduler did not reset the core for the error: the channel
        // layer owns resets, and its completion power-cycles the core.
        EXPECT_EQ(log_text().find("chnl reset vpu"), std::string::npos);
    }
}

TEST_F(QuorlinRoad, OnlyErrorsAndFrameDoneAreTheCoresInterrupts)
{
    auto ctx_of = MSLOT(QM_ID_CHNL, CHNL_GET_CTX_BY_TYPE, chnl_get_ctx_by_type);
    chnl_ctx *ctx = ctx_of(8, 0);
    ASSERT_NE(ctx, nullptr);
    const chnl_vpu_ops &ops = ctx->vpus[0].ops;
    hw_vpc *v = vpcs_[0];
    gate_all(7);
    // A stray line: nothing in either status word.
    EXPECT_EQ(ops.get_is_int_ok(0), 0u);
    EXPECT_NE(log_text().find("unexpected int: err int[0x0], norm int[0x0]"), std::string::npos);
    // A result of 1 means the interrupt belongs to this core, not that the task went well: error
    // bits give 1 as well, while 0x4 alone gives 0.
    struct {
        uint32_t bits;
        uint32_t want;
    } cases[] = {{0x4, 0}, {0x100, 1}, {0x10000, 1}, {0x400, 1}};
    // Every error bit masked: the scheduler's handler does not run (and
    // clear the status) while the operation looks at it.
    hw_regbank_access_write(hw_engine_bank(hw_vpc_engine(v)), HW_VPC_ERR_MASK, 0xFFFFFFFF, 4);
    for (const auto &k : cases) {
        // Clears what the previous case injected, so each answer rests on its own bits.
        ops.clear_int(0);
        hw_vpc_inject_error(v, 0, k.bits);
        EXPECT_EQ(ops.get_is_int_ok(0), k.want) << std::hex << k.bits;
        EXPECT_EQ(ops.is_need_reset(0), 0u) << "the channel layer owns the reset";
    }
    ops.clear_int(0);
    // For a core index out of range the status reads as all ones, yet it must not be taken for an
    // interrupt.
    EXPECT_EQ(ops.read_int(99), 0xFFFFFFFFu);
    EXPECT_EQ(ops.get_is_int_ok(99), 0u);
}

TEST_F(QuorlinRoad, AUniformPictureHistogramReadsAfterCorrection)
{
    UserProcess p;
    struct file *f = p.open(MTEST_VPC_DEV);
    ASSERT_NE(f, nullptr);
    // 4096 x 4096 = 0x1000000 pixels, one more than the 0xFFFFFF a 24-bit counter can hold.
    const u32 n = 4096;
    uint8_t *in = p.alloc((size_t)n * n), *out = p.alloc(4096);
    memset(in, 0x42, (size_t)n * n);
    uint8_t *hist = p.alloc(768 * 4);
    vpu_config *rec = (vpu_config *)p.alloc(sizeof(vpu_config));
    gray(*rec, (uint64_t)(uintptr_t)in, (uint64_t)(uintptr_t)out, n, n, true);
    mtest_vpc_result r = run(p, f, rec, hist);
    ASSERT_EQ(r.state, MTEST_VPC_ST_DONE) << std::hex << r.err_word;
    const uint32_t *h = (const uint32_t *)hist;
    EXPECT_EQ(h[0x42], 0x1000000u) << "24-bit saturation corrected by one";
    // The correction may touch only the full counter; the other 767 must stay zero.
    for (int i = 0; i < 768; i++) {
        if (i != 0x42) {
            ASSERT_EQ(h[i], 0u) << i;
        }
    }
}

TEST_F(QuorlinRoad, AHangEndsInTheWatchdogReport)
{
    UserProcess p;
    struct file *f = p.open(MTEST_VPC_DEV);
    ASSERT_NE(f, nullptr);
    uint8_t *in = p.alloc(64 * 16), *out = p.alloc(4096);
    vpu_config *rec = (vpu_config *)p.alloc(sizeof(vpu_config));
    gray(*rec, (uint64_t)(uintptr_t)in, (uint64_t)(uintptr_t)out, 64, 16);
    // Injected before the submit, so the task's very first start hangs.
    hw_engine_inject(hw_vpc_engine(vpcs_[0]), 0, HW_ENGINE_FAULT_NEVER_COMPLETE);
    mtest_vpc_task t{(uint64_t)(uintptr_t)rec, 1, 0, 0, 0, 0};
    ASSERT_EQ(p.ioctl(f, MTEST_VPC_SUBMIT, &t), 0);
    mtest_vpc_result r{};
    r.task_id = t.task_id;
    // Must outlast the driver's watchdog, since the result arrives only when that has ended the
    // task.
    r.timeout_ms = 30000;
    ASSERT_EQ(p.ioctl(f, MTEST_VPC_RESULT, &r), 0);
    EXPECT_NE(log_text().find("vpc watchdog fail enter blackbox"), std::string::npos);
    EXPECT_EQ(hw_engine_get_state(hw_vpc_engine(vpcs_[0]), 0).status & 1u, 1u) << "the core is left running";
    // The core is still running here, so it is reset before the fixture is torn down.
    QSLOT(VPC_RESET_VPU, vpc_drv_reset_vpu)(0);
}

}  // namespace

namespace {

// Chip type 2: suspend stops the scheduler first and waits for idle cores.
class QuorlinSuspend : public QuorlinRoad {
protected:
    QuorlinSuspend()
    {
        on_chip_type(2);
        // Set after the base constructor has run, so it replaces the single core of QuorlinRoad.
        per_chip_ = 2;
    }
};

TEST_F(QuorlinSuspend, SuspendPowersDownAndResumePowersUp)
{
    auto pm = QSLOT(VPC_GET_PM_STATUS, vpc_drv_get_pm_status);
    for (u32 c = 0; c < 2; c++)
        EXPECT_FALSE(stats(c).in_reset) << "cores stay powered on this chip";
    ASSERT_EQ(sim_pm_suspend(), 0) << log_text();
    u32 st = 0;
    EXPECT_EQ(pm(&st), 0);
    // 1 means suspended and 0 means running; both directions are checked against the model's reset
    // state.
    EXPECT_EQ(st, 1u);
    for (u32 c = 0; c < 2; c++)
        EXPECT_TRUE(stats(c).in_reset) << c;
    ASSERT_EQ(sim_pm_resume(), 0) << log_text();
    EXPECT_EQ(pm(&st), 0);
    EXPECT_EQ(st, 0u);
    for (u32 c = 0; c < 2; c++)
        EXPECT_FALSE(stats(c).in_reset) << c;
    // Tasks run again after the resume.
    UserProcess p;
    struct file *f = p.open(MTEST_VPC_DEV);
    ASSERT_NE(f, nullptr);
    for (int k = 0; k < 4; k++) {
        uint8_t *in = p.alloc(64 * 16), *out = p.alloc(64 * 16);
        // The pattern shifts with k, so each task has its own expected picture. The record neither
        // scales nor converts, which lets the input itself serve as the reference.
        for (u32 i = 0; i < 64 * 16; i++)
            in[i] = (uint8_t)(i * 7 + k);
        vpu_config *rec = (vpu_config *)p.alloc(sizeof(vpu_config));
        gray(*rec, (uint64_t)(uintptr_t)in, (uint64_t)(uintptr_t)out, 64, 16);
        mtest_vpc_result r = run(p, f, rec);
        ASSERT_EQ(r.state, MTEST_VPC_ST_DONE) << k << log_text();
        EXPECT_EQ(memcmp(in, out, 64 * 16), 0) << k;
    }
}

TEST_F(QuorlinSuspend, SuspendWithBusyCoresRestartsSchedulingAndRefuses)
{
    UserProcess p;
    struct file *f = p.open(MTEST_VPC_DEV);
    ASSERT_NE(f, nullptr);
    uint8_t *in = p.alloc(64 * 16), *out = p.alloc(4096);
    vpu_config *rec = (vpu_config *)p.alloc(sizeof(vpu_config));
    gray(*rec, (uint64_t)(uintptr_t)in, (uint64_t)(uintptr_t)out, 64, 16);
    // Both cores are made to hang, so it does not matter which one the scheduler picks.
    for (unsigned c = 0; c < 2; c++)
        hw_engine_inject(hw_vpc_engine(vpcs_[0]), c, HW_ENGINE_FAULT_NEVER_COMPLETE);
    mtest_vpc_task t{(uint64_t)(uintptr_t)rec, 1, 0, 0, 0, 0};
    ASSERT_EQ(p.ioctl(f, MTEST_VPC_SUBMIT, &t), 0);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits until a core has really started the task. A suspend before that would find idle cores
    // and have no reason to refuse.
    while (stats(0).frames + hw_engine_get_state(hw_vpc_engine(vpcs_[0]), 0).starts +
               hw_engine_get_state(hw_vpc_engine(vpcs_[0]), 1).starts == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        usleep(1000);
    }
    EXPECT_NE(sim_pm_suspend(), 0) << "busy cores: the suspend is refused";
    // Starts at 7 so that the 0 expected below can only come from the call.
    u32 st = 7;
    EXPECT_EQ(QSLOT(VPC_GET_PM_STATUS, vpc_drv_get_pm_status)(&st), 0);
    EXPECT_EQ(st, 0u) << "not marked suspended";
    for (u32 c = 0; c < 2; c++)
        EXPECT_FALSE(stats(c).in_reset) << "nothing powered down";
    // The scheduler runs again: the hung task ends by its watchdog.
    mtest_vpc_result r{};
    r.task_id = t.task_id;
    // The hang is still in place, so this wait has to cover the watchdog's time.
    r.timeout_ms = 30000;
    ASSERT_EQ(p.ioctl(f, MTEST_VPC_RESULT, &r), 0);
    EXPECT_NE(log_text().find("vpc watchdog fail enter blackbox"), std::string::npos);
    // Removes the injected hang from both cores once the report has been seen.
    for (unsigned c = 0; c < 2; c++)
        hw_engine_inject(hw_vpc_engine(vpcs_[0]), c, HW_ENGINE_FAULT_NONE);
}

}  // namespace
