// Core interrupts, poll timer and watchdog on the engine core model in
// virtual time: stray and bad completions, resets reaching the owner,
// priority against a pre-selected channel, clock gating, the watchdog's
// periods, reports and resets per style, VPC starts through the context
// lock, and the VPC wait-for-reset and pause marks on two devices.
#include "zl_fixture.h"

using namespace zltest;

namespace {

class ChnlInt : public ZelbrinTest {
protected:
    u32 kick(u32 type, u32 dev = 0) { return CH(CHNL_SCHEDULE_AT_ONCE, chnl_schedule_at_once)(type, dev, 0); }
    Chan *chan(s32 id, u32 type, int work, u32 prio = 0, u32 dev = 0)
    {
        Chan *c = add_chan(id, type, prio, dev);
        c->work = work;
        EXPECT_EQ(reg(c), 0u) << id;
        return c;
    }
    // Moves the clock to `ms` after `t0`.
    static void advance_to(u64 t0, u64 ms)
    {
        u64 now = ktime_get_ns(), target = t0 + ms * 1000000ull;
        if (target > now)
            sim_time_advance_ns(target - now);
    }
};

TEST_F(ChnlInt, StrayInterruptOnlyClearsTheCore)
{
    Engine *e = add_engine(0x100, 0, 1, 513);
    hw_ecore_stray(e->model, 0);
    hw_ecore_stray(e->model, 0, true);
    sim_time_advance_ms(1);
    const chnl_vpu &v = e->ctx->vpus[0];
    EXPECT_EQ(v.vpu_cnt, 2u);
    EXPECT_EQ(v.err_cnt, 0u);
    EXPECT_EQ(v.state, 0u);
    EXPECT_EQ(events(), "");
    EXPECT_EQ(SIM_EXPORT(cmpi_get_module_by_id)(QM_ID_CHNL)->mod_id, (u32)QM_ID_CHNL);
}

TEST_F(ChnlInt, BadCompletionsLeaveTheTaskUntilTheWatchdog)
{
    u64 t0 = ktime_get_ns();
    Engine *e = add_engine(0x50, 0, 1);
    Chan *c = chan(1, 4, 1);
    hw_ecore_inject(e->model, 0, HW_ECORE_FAULT_ERROR);
    kick(4);
    sim_time_advance_ms(10);
    hw_ecore_stray(e->model, 0);
    sim_time_advance_ms(1);
    hw_ecore_stray(e->model, 0);
    sim_time_advance_ms(1);
    const chnl_vpu &v = e->ctx->vpus[0];
    EXPECT_EQ(v.err_cnt, 3u);
    EXPECT_EQ(v.state, 1u);
    EXPECT_EQ(c->ints, 0);
    EXPECT_EQ(e->ctx->vpus[0].cur_task->chnl_state, 4u) << "still running";
    // The first tick sees the selection made for the task; the second finds
    // no progress.
    advance_to(t0, 20000 - 10);
    EXPECT_EQ(e->resets, 0);
    advance_to(t0, 20000 + 10);
    EXPECT_EQ(e->resets, 1);
    EXPECT_EQ(events("int:"), "int:1R");
    EXPECT_EQ(c->last_reset, 1u);
    EXPECT_EQ(c->ext[CHNL_EXT_RESET], 1u);
    EXPECT_EQ(v.reset_cnt, 1u);
    EXPECT_EQ(v.state, 0u);
    EXPECT_EQ(e->debug_info, 1);
    EXPECT_EQ(e->timeouts_hung, 1);
    auto b = bbox();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].first, 0xA2142004ull);
    EXPECT_EQ(b[0].second, 0u);
    EXPECT_TRUE(logged("vpu_id is 0, jpege watchdog fail enter blackbox"));
    EXPECT_TRUE(logged("JPGE_0 :watchdog here. "));
}

// A bus error is an error completion to the scheduler: counted, left to
// the watchdog, which resets the core and hands the task back with the
// reset flag.
TEST_F(ChnlInt, BusErrorTakesTheErrorPath)
{
    u64 t0 = ktime_get_ns();
    Engine *e = add_engine(0x50, 0, 1);
    Chan *c = chan(1, 4, 1);
    hw_ecore_inject(e->model, 0, HW_ECORE_FAULT_BUS_ERROR);
    kick(4);
    sim_time_advance_ms(10);
    EXPECT_EQ(e->ctx->vpus[0].err_cnt, 1u);
    EXPECT_EQ(c->ints, 0);
    EXPECT_EQ(e->state(0).int_raw, 0u) << "the error bit was cleared";
    advance_to(t0, 20000 + 10);
    EXPECT_EQ(events("int:"), "int:1R");
    EXPECT_EQ(e->resets, 1);
}

TEST_F(ChnlInt, CoreResetReachesTheOwner)
{
    Engine *e = add_engine(0x20, 0, 1);
    Chan *c = chan(1, 5, 2);
    hw_ecore_inject(e->model, 0, HW_ECORE_FAULT_NEED_RESET);
    kick(5);
    sim_time_advance_ms(20);
    EXPECT_EQ(events("int:"), "int:1R int:1");
    EXPECT_EQ(e->resets, 1);
    EXPECT_EQ(e->ctx->vpus[0].reset_cnt, 1u);
    EXPECT_TRUE(logged("JPEGD reset vpu 0 because of overtime irq or axi ras error"));
    EXPECT_EQ(c->ext[CHNL_EXT_RESET], 0u) << "the second task ran clean";
    EXPECT_EQ(e->state(0).timeout, 8000000u) << "JPEG decoder time-out";
}

TEST_F(ChnlInt, PriorityOneRunsBeforeThePreselectedChannel)
{
    Engine *e = add_engine(0x50, 0, 1);
    chan(1, 4, 5);
    Chan *b = chan(2, 4, 5);
    Chan *h = chan(3, 4, 0, 1);
    kick(4);
    ASSERT_EQ(e->ctx->next_chnl, e->ctx->task_query_table[0][2]) << "channel 2 pre-selected";
    h->work = 1;
    sim_time_advance_ms(10);
    EXPECT_EQ(events("run:").substr(0, 23), "run:1@0 run:3@0 run:2@0");
    EXPECT_GE(b->starts, 1);
}

TEST_F(ChnlInt, ClockIsOffWhileIdleOnChipTypeZero)
{
    Engine *e = add_engine(0x50, 0, 1);
    EXPECT_FALSE(e->state(0).clock_on) << "switched off at enable";
    Chan *c = chan(1, 4, 2);
    kick(4);
    EXPECT_TRUE(e->state(0).clock_on);
    sim_time_advance_ms(20);
    EXPECT_EQ(c->ints, 2);
    EXPECT_FALSE(e->state(0).clock_on) << "nothing left to run";
    EXPECT_EQ(e->state(0).clock_off_starts, 0u);
    c->work = 1;
    sim_time_advance_ms(20);
    EXPECT_EQ(c->ints, 3) << "the poll pass switched it on to start";
    EXPECT_EQ(e->state(0).clock_off_starts, 0u);
}

TEST_F(ChnlInt, StoppedVpcChannelStaysStoppedWhenItsOtherTaskCompletes)
{
    Engine *e = add_engine(0x100, 0, 2, 513);
    Chan *a = chan(1, 8, 2);
    hw_ecore_inject(e->model, 1, HW_ECORE_FAULT_LATE, 1, 20000000);  // core 1's task ends 20 ms later
    kick(8);
    kick(8);
    ASSERT_EQ(events("run:"), "run:1@1 run:1@0") << "one channel on both cores";
    EXPECT_EQ(CH(CHNL_STOP_SCHEDULE, chnl_stop_schedule)(8, 1, 0), 0u);
    EXPECT_EQ(a->ints, 1);
    sim_time_advance_ms(40);
    EXPECT_EQ(a->ints, 2) << "the late task is still handed on";
    EXPECT_EQ(e->ctx->task_query_table[0][1]->chnl_state, 6u);
    a->work = 1;
    sim_time_advance_ms(40);
    EXPECT_EQ(a->ints, 2) << "not scheduled while stopped";
    EXPECT_EQ(CH(CHNL_RESUME_SCHEDULE, chnl_resume_schedule)(8, 1, 0), 0u);
    sim_time_advance_ms(40);
    EXPECT_EQ(a->ints, 3);
}

TEST_F(ChnlInt, TaskRecordOutsideTheRecordsIsNotHandedOn)
{
    add_engine(0x100, 0, 1, 513);
    Chan *a = chan(1, 8, 2);
    a->task_idx = 56;
    kick(8);
    EXPECT_TRUE(logged("chn_id:1 task idx 56 out of range"));
    sim_time_advance_ms(10);
    EXPECT_EQ(a->ints, 0);
    EXPECT_TRUE(logged("vpu->last_task_idx(56) err, now ext_info->task_idx is -1!"));
    a->task_idx = 3;
    a->work = 1;
    kick(8);
    sim_time_advance_ms(10);
    EXPECT_EQ(a->ints, 1) << "a record inside the 56 is handed on";
    EXPECT_EQ(a->last_vpu, 0u);
}

// A hung core per style, chip type and platform: when the watchdog fires,
// what it reports and whether it resets the core.
struct WdCase {
    const char *name;
    u32 style, type, chip, platform;
    u64 period_ms;
    u64 code;  // 0: no report
    bool reset;
};
void PrintTo(const WdCase &w, std::ostream *os) { *os << w.name; }

class ChnlWatchdog : public ChnlInt, public ::testing::WithParamInterface<WdCase> {
protected:
    ChnlWatchdog()
    {
        chip_type_ = GetParam().chip;
        chip_platform_ = GetParam().platform;
    }
};

TEST_P(ChnlWatchdog, FiresAfterItsPeriod)
{
    const WdCase &w = GetParam();
    u64 t0 = ktime_get_ns();
    Engine *e = add_engine(w.style, 0, 1, 513);
    Chan *c = chan(1, w.type, 1);
    hw_ecore_inject(e->model, 0, HW_ECORE_FAULT_NEVER_COMPLETE);
    kick(w.type);
    ASSERT_EQ(c->starts, 1);
    advance_to(t0, 2 * w.period_ms - 10);
    EXPECT_EQ(c->ints, 0) << "not yet";
    advance_to(t0, 2 * w.period_ms + 10);
    EXPECT_EQ(c->ints, 1);
    EXPECT_EQ(c->last_reset, 1u);
    EXPECT_EQ(e->resets, w.reset ? 1 : 0);
    EXPECT_EQ(e->ctx->vpus[0].state, w.reset ? 0u : 1u) << "a VPC core stays running for its owner to reset";
    auto b = bbox();
    if (w.code) {
        ASSERT_EQ(b.size(), 1u);
        EXPECT_EQ(b[0].first, w.code);
    } else {
        EXPECT_TRUE(b.empty());
        EXPECT_TRUE(logged("find JPEGD_0  down,now reset it and soft dec"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Styles, ChnlWatchdog,
    ::testing::Values(WdCase{"jpegd_asic", 0x20, 5, 0, SYS_PLAT_ASIC, 2000, 0, true},
                      WdCase{"jpegd_fpga", 0x20, 5, 2, SYS_PLAT_FPGA, 120000, 0, true},
                      WdCase{"venc", 0x5, 0, 0, SYS_PLAT_ASIC, 10000, 0xA2141004ull, true},
                      WdCase{"jpege_fpga", 0x50, 4, 2, SYS_PLAT_FPGA, 30000, 0xA2142004ull, true},
                      WdCase{"vpc", 0x100, 8, 0, SYS_PLAT_ASIC, 10000, 0xA2145004ull, false}),
    [](const ::testing::TestParamInfo<WdCase> &i) { return std::string(i.param.name); });

// VPC cores on chip types 1 to 3: the watchdog runs per task with the
// owner's period, started through the context lock.
class ChnlVpcTask : public ChnlInt {
protected:
    ChnlVpcTask() { chip_type_ = 2; }
    void start_locked(chnl_ctx *ctx, s32 first, u32 wd_ms)
    {
        unsigned long flags;
        SIM_EXPORT(osal_spin_lock_irqsave)(&ctx->lock, &flags);
        ctx->first_chn = first;
        ctx->wd_period = wd_ms;
        CH(CHNL_SCHEDULE_AT_ONCE_WITHOUT_LOCK, chnl_schedule_at_once_without_lock)(ctx, 0);
        SIM_EXPORT(osal_spin_unlock_irqrestore)(&ctx->lock, &flags);
    }
};

TEST_F(ChnlVpcTask, StartsThroughTheContextLockWithTheFirstChannelAndTaskWatchdog)
{
    Engine *e = add_engine(0x100, 0, 2, 513);
    Chan *a = chan(1, 8, 1);
    Chan *b = chan(2, 8, 1);
    chnl_ctx *ctx = CH(CHNL_GET_CTX_BY_TYPE, chnl_get_ctx_by_type)(8, 0);
    ASSERT_EQ(ctx, e->ctx);
    start_locked(ctx, 2, 500);
    EXPECT_EQ(events("run:"), "run:2@1") << "the owner's first channel, on the core after the last one";
    EXPECT_EQ(b->seen_vpu_in_query, 1u);
    EXPECT_EQ(ctx->first_chn, -1);
    EXPECT_EQ(ctx->vpus[1].task_id, 1u);
    EXPECT_EQ(b->ext[CHNL_EXT_TASK_IDX], 0xFFFFFFFFu) << "consumed";
    sim_time_advance_ms(1000);
    EXPECT_TRUE(bbox().empty()) << "the task's watchdog stopped at its completion";
    EXPECT_EQ(b->ints, 1);

    hw_ecore_inject(e->model, 0, HW_ECORE_FAULT_NEVER_COMPLETE);
    hw_ecore_inject(e->model, 1, HW_ECORE_FAULT_NEVER_COMPLETE);
    a->work = 1;
    start_locked(ctx, -1, 500);
    sim_time_advance_ms(490);
    EXPECT_TRUE(bbox().empty());
    sim_time_advance_ms(20);
    auto r = bbox();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].first, 0xA2145004ull);
    EXPECT_EQ(a->last_reset, 1u);
    EXPECT_EQ(e->resets, 0) << "the owner resets VPC cores";
    sim_time_advance_ms(20000);
    EXPECT_EQ(bbox().size(), 1u) << "not re-armed";
}

TEST_F(ChnlVpcTask, TaskWatchdogIsCappedAtThePlatformDefault)
{
    Engine *e = add_engine(0x100, 0, 1, 513);
    chan(1, 8, 1);
    hw_ecore_inject(e->model, 0, HW_ECORE_FAULT_NEVER_COMPLETE);
    start_locked(e->ctx, -1, 50000000);
    EXPECT_EQ(e->ctx->wd_period, 10000u);
    sim_time_advance_ms(10010);
    EXPECT_EQ(bbox().size(), 1u);
}

// Two devices: wait-for-reset and pause name a core by its global id, so
// the core of the right device is held and released.
class ChnlTwoDevices : public ChnlInt {
protected:
    ChnlTwoDevices() { device_num_ = 2; }
};

TEST_F(ChnlTwoDevices, WaitResetAndPauseFindTheCoreOnItsDevice)
{
    auto wait_reset = CH(CHNL_SET_WAIT_RESET, chnl_set_wait_reset);
    auto pause = CH(CHNL_SET_VPU_PAUSE, chnl_set_vpu_pause);
    EXPECT_EQ(wait_reset(0, 0), -1) << "no VPC context";
    EXPECT_TRUE(logged("chnl_ctx is NULL"));
    Engine *d0 = add_engine(0x100, 0, 2, 513);
    Engine *d1 = add_engine(0x100, 1, 2, 513);
    ASSERT_NE(d1->ctx, nullptr);
    EXPECT_EQ(wait_reset(3, 0), 0);
    EXPECT_EQ(d1->ctx->vpus[1].state, 2u);
    EXPECT_EQ(d0->ctx->vpus[1].state, 0u) << "device 0's core of the same index is untouched";
    EXPECT_EQ(wait_reset(3, 1), -1) << "no context of the second VPC style";
    Chan *c = chan(600, 8, 2, 0, 1);
    c->cycles = 10000000;
    kick(8, 1);
    kick(8, 1);
    EXPECT_EQ(events("run:"), "run:600@2") << "the held core gets no work";
    sim_time_advance_ms(200);
    EXPECT_EQ(d1->ctx->vpus[1].state, 2u) << "kept through completions and poll passes";
    EXPECT_EQ(events("run:"), "run:600@2 run:600@2");
    EXPECT_EQ(pause(3, d1->ctx), 0);
    EXPECT_EQ(d1->ctx->vpus[1].state, 0u);
    c->work = 1;
    kick(8, 1);
    kick(8, 1);
    EXPECT_NE(events("run:").find("@3"), std::string::npos) << "schedulable again";
}

// A VPC owner marks cores for reset from inside its completion callback,
// where it holds the lock of the context that completed: its own core is
// marked under that lock, a core of the other device under that device's.
TEST_F(ChnlTwoDevices, WaitResetFromTheCompletionCallback)
{
    auto wait_reset = CH(CHNL_SET_WAIT_RESET, chnl_set_wait_reset);
    Engine *d0 = add_engine(0x100, 0, 2, 513);
    Engine *d1 = add_engine(0x100, 1, 2, 513);
    ASSERT_NE(d0->ctx, nullptr);
    ASSERT_NE(d1->ctx, nullptr);
    Chan *c = chan(600, 8, 1, 0, 1);
    std::atomic<int> marked{0};
    c->on_int = [&](chnl_task_rec *rec) {
        EXPECT_EQ(wait_reset(rec->vpu_id, 0), 0);  // the completing core, lock held
        EXPECT_EQ(wait_reset(1, 0), 0);            // device 0's core
        marked++;
    };
    kick(8, 1);
    sim_time_advance_ms(20);
    ASSERT_EQ(marked.load(), 1);
    u32 core = c->last_vpu.load();
    EXPECT_EQ(d1->ctx->vpus[core - 2].state, 2u);
    EXPECT_EQ(d0->ctx->vpus[1].state, 2u);
    c->on_int = nullptr;
}

}  // namespace
