// VF core reservation and core usage rates: cores taken lowest first from
// the free ones, refusals that change nothing, release, reservations kept
// across re-registration, timers moved to the VF's AI CPUs and back, and
// rates over wall-clock windows.
#include "zl_fixture.h"

using namespace zltest;

namespace {

class ChnlCalc : public ZelbrinTest {
protected:
    void SetUp() override
    {
        ZelbrinTest::SetUp();
        // VF 1 runs on AI CPUs 5 and 4 of device 0, VF 2 on 7 and 6.
        auto set_bitmap = media_slot(QM_ID_SYS, SYS_SET_VF_AND_VFG_AICPU_BITMAP, static_cast<int (*)(u32, u32, u32, u32)>(nullptr));
        auto bind = media_slot(QM_ID_SYS, SYS_SET_AICPU_BIND_INDEX, static_cast<int (*)(u32, u32)>(nullptr));
        ASSERT_EQ(set_bitmap(0, 1, 0x30, 0x30), 0);
        ASSERT_EQ(bind(0, 1), 0);
        ASSERT_EQ(set_bitmap(0, 2, 0xC0, 0xC0), 0);
        ASSERT_EQ(bind(0, 2), 0);
    }
    std::vector<u32> vfs(u32 type, u32 n)
    {
        std::vector<u32> v;
        for (u32 i = 0; i < n; i++) {
            u32 a = CH(CHNL_GET_VPU_VF_ID, chnl_get_vpu_vf_id)(type, 0, i);
            u32 b = CH(CHNL_GET_VPU_CONTEXT_VF_ID, chnl_get_vpu_context_vf_id)(type, 0, i);
            EXPECT_EQ(a, b) << i;
            v.push_back(a);
        }
        return v;
    }
    s32 reserve(u32 type, u32 vf, u32 n) { return CH(CHNL_VPU_CALC_INIT, chnl_vpu_calc_init)(type, 0, vf, n); }
    s32 release(u32 type, u32 vf) { return CH(CHNL_VPU_CALC_UNINIT, chnl_vpu_calc_uninit)(type, 0, vf); }
};

TEST_F(ChnlCalc, ReservationTakesFreeCoresLowestFirst)
{
    EXPECT_EQ(reserve(8, 1, 1), -1) << "no record";
    EXPECT_EQ(release(8, 1), -1);
    EXPECT_TRUE(logged("chnl_ctx is null"));
    Engine *e = add_engine(0x100, 0, 4, 513);
    EXPECT_EQ(reserve(8, 1, 0), 0);
    EXPECT_EQ(vfs(8, 4), (std::vector<u32>{0, 0, 0, 0}));
    EXPECT_EQ(reserve(8, 1, 3), 0);
    EXPECT_EQ(vfs(8, 4), (std::vector<u32>{1, 1, 1, 0}));
    sim_printk_clear();
    EXPECT_EQ(reserve(8, 2, 2), -1);
    EXPECT_TRUE(logged("hardware core num is not enough, need 2 core, left 1 core"));
    EXPECT_EQ(vfs(8, 4), (std::vector<u32>{1, 1, 1, 0})) << "nothing changed";
    EXPECT_EQ(reserve(8, 2, 1), 0);
    EXPECT_EQ(vfs(8, 4), (std::vector<u32>{1, 1, 1, 2}));
    EXPECT_EQ(e->ctx->vpus[3].poll_timer.cpu, 7u) << "VF 2's first AI CPU";
    EXPECT_EQ(e->ctx->vpus[0].poll_timer.cpu, 5u);
    EXPECT_EQ(e->ctx->vpus[1].wd_timer.cpu, 4u);
    EXPECT_EQ(e->ctx->vpus[2].poll_timer.cpu, 5u) << "VF 1's list wraps";
    EXPECT_EQ(release(8, 1), 0);
    EXPECT_EQ(vfs(8, 4), (std::vector<u32>{0, 0, 0, 2}));
    auto cpu47 = media_slot(QM_ID_SYS, SYS_GET_CPU_ID_BY_INDEX, static_cast<u32 (*)(u32, u32, u32)>(nullptr));
    for (u32 i = 0; i < 3; i++)
        EXPECT_EQ(e->ctx->vpus[i].poll_timer.cpu, cpu47(0, i, 1)) << i;
    EXPECT_EQ(CH(CHNL_GET_VPU_VF_ID, chnl_get_vpu_vf_id)(8, 0, 4), 0u) << "index past the cores";
}

TEST_F(ChnlCalc, TimersRunOnTheVfsCpusAndChannelsOnTheirVfsCores)
{
    add_engine(0x20, 0, 2);
    ASSERT_EQ(reserve(5, 1, 1), 0);
    Chan *c = add_chan(1, 5, 0, 0, 1);
    ASSERT_EQ(reg(c), 0u);
    sim_time_advance_ms(30);
    EXPECT_EQ(c->query_cpu, 5) << "offered by core 0's poll timer on VF 1's CPU";
    c->work = 2;
    sim_time_advance_ms(100);
    EXPECT_EQ(events("run:"), "run:1@0 run:1@0");
    ASSERT_EQ(release(5, 1), 0);
    c->query_cpu = -1;
    sim_time_advance_ms(30);
    EXPECT_EQ(c->query_cpu, -1) << "no core of VF 1 is left";
}

TEST_F(ChnlCalc, ReservationOutlivesCoreRegistration)
{
    Engine *e = add_engine(0x20, 0, 3);
    ASSERT_EQ(reserve(5, 2, 2), 0);
    remove_engine(e);
    EXPECT_EQ(CH(CHNL_GET_VPU_CONTEXT_VF_ID, chnl_get_vpu_context_vf_id)(5, 0, 1), 2u) << "kept in the record";
    e = add_engine(0x20, 0, 3);
    ASSERT_NE(e->ctx, nullptr);
    EXPECT_EQ(vfs(5, 3), (std::vector<u32>{2, 2, 0}));
    EXPECT_EQ(e->ctx->vpus[0].poll_timer.cpu, 7u) << "timers on VF 2's CPUs from the registration";
    EXPECT_EQ(e->ctx->vpus[1].poll_timer.cpu, 6u);
}

TEST_F(ChnlCalc, UsageRateOverWallClockWindows)
{
    // Registered at 1 MHz, cycles are microseconds of work (the model's
    // core runs a thousand times faster, within the watchdog's period).
    // Windows are 100 s of wall clock, so the real time the test itself
    // takes moves a rate by less than one percent.
    Engine *e = add_engine(0x20, 0, 1, 16, true, 1, 1000);
    auto rate = CH(CHNL_GET_VPU_CORE_RATE, chnl_get_vpu_core_rate);
    auto coeff = CH(CHNL_SET_FREQS_COEFF, chnl_set_freqs_coeff);
    EXPECT_EQ(rate(5, 0, 1), 0u) << "index past the cores";
    EXPECT_EQ(rate(4, 0, 0), 0u) << "no context";
    EXPECT_EQ(rate(5, 0, 0), 0u) << "first query";
    Chan *c = add_chan(1, 5, 0);
    ASSERT_EQ(reg(c), 0u);
    struct Case {
        u32 cycles, coefficient, want;
    } cases[] = {
        {50400000, 1, 50}, {50400000, 2, 100}, {25200000, 2, 50}, {120000000, 1, 100}, {100, 1, 1}, {0, 1, 0},
    };
    for (const Case &k : cases) {
        ASSERT_EQ(coeff(0, k.coefficient), 0);
        if (k.cycles) {
            c->cycles = k.cycles;
            c->work = 1;
            int before = c->ints;
            CH(CHNL_SCHEDULE_AT_ONCE, chnl_schedule_at_once)(5, 0, 0);
            sim_time_advance_ms(200);
            ASSERT_EQ(c->ints, before + 1);
        }
        sim_time_shift_real(100000000000ll);
        EXPECT_EQ(rate(5, 0, 0), k.want) << k.cycles << " cycles, coefficient " << k.coefficient;
    }
    EXPECT_EQ(e->ctx->vpus[0].clock, 1u);
}

}  // namespace
