// Channel scheduling on the engine core model in virtual time: selection
// order over priorities, VFs and continuing jobs, refused starts, the start
// pass's round robin, stop and resume, priority changes and the scheduling
// switch.
#include "zl_fixture.h"

using namespace zltest;

namespace {

// The channels of the started tasks, in order ("4 5 4").
std::string runs(int vpu = -1)
{
    std::string all = events("run:"), out;
    size_t pos = 0;
    while ((pos = all.find("run:", pos)) != std::string::npos) {
        pos += 4;
        size_t at = all.find('@', pos);
        size_t end = all.find(' ', at);
        std::string chn = all.substr(pos, at - pos);
        int core = std::stoi(all.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
        if (vpu < 0 || core == vpu)
            out += (out.empty() ? "" : " ") + chn;
    }
    return out;
}

class ChnlSched : public ZelbrinTest {
protected:
    u32 kick(u32 type, u32 vf = 0) { return CH(CHNL_SCHEDULE_AT_ONCE, chnl_schedule_at_once)(type, 0, vf); }
    Chan *chan(s32 id, u32 type, int work, u32 prio = 0, u32 vf = 0)
    {
        Chan *c = add_chan(id, type, prio, 0, vf);
        c->work = work;
        EXPECT_EQ(reg(c), 0u) << id;
        return c;
    }
};

TEST_F(ChnlSched, PriorityOneChannelsAlternateBeforePriorityZero)
{
    add_engine(0x50, 0, 1);
    chan(1, 4, 3, 1);
    chan(2, 4, 3, 1);
    chan(3, 4, 2, 0);
    EXPECT_EQ(kick(4), 0u);
    sim_time_advance_ms(100);
    EXPECT_EQ(runs(), "1 2 1 2 1 2 3 3");
}

TEST_F(ChnlSched, EachVfKeepsItsOwnCursorAndCores)
{
    Engine *e = add_engine(0x20, 0, 2);
    auto calc = CH(CHNL_VPU_CALC_INIT, chnl_vpu_calc_init);
    ASSERT_EQ(calc(5, 0, 1, 1), 0);
    ASSERT_EQ(calc(5, 0, 2, 1), 0);
    chan(1, 5, 2, 0, 1);
    chan(2, 5, 2, 0, 2);
    chan(3, 5, 2, 0, 1);
    EXPECT_EQ(kick(5, 1), 0u);
    EXPECT_EQ(kick(5, 2), 0u);
    sim_time_advance_ms(100);
    EXPECT_EQ(runs(0), "1 3 1 3") << "core 0 belongs to VF 1";
    EXPECT_EQ(runs(1), "2 2") << "core 1 belongs to VF 2";
    EXPECT_EQ(e->ctx->vpus[0].start_ok, 4u);
}

TEST_F(ChnlSched, ContinuingJobKeepsItsTurn)
{
    add_engine(0x20, 0, 1);
    Chan *a = chan(1, 5, 4);
    chan(2, 5, 2);
    a->continue_starts = 2;
    kick(5);
    sim_time_advance_ms(100);
    EXPECT_EQ(runs(), "1 1 1 2 1 2");
}

TEST_F(ChnlSched, RefusedStartTriesTheNextChannelInTheSamePass)
{
    Engine *e = add_engine(0x20, 0, 1);
    Chan *a = chan(1, 5, 1);
    Chan *b = chan(2, 5, 1);
    a->refuse = 1;
    kick(5);
    EXPECT_EQ(runs(), "2");
    EXPECT_EQ(e->ctx->vpus[0].start_no, 1u);
    EXPECT_EQ(a->starts, 0);
    EXPECT_EQ(b->starts, 1);
    sim_time_advance_ms(10);
    EXPECT_EQ(runs(), "2 1") << "the refusing channel is idle and tried again";
}

TEST_F(ChnlSched, StartPassRoundRobin)
{
    Engine *e = add_engine(0x20, 0, 3);
    std::vector<Chan *> cs;
    for (s32 id = 1; id <= 4; id++) {
        cs.push_back(chan(id, 5, 1));
        cs.back()->cycles = 100000000;  // one second
    }
    // The poll timers must not start work meanwhile: the first pass runs
    // before any of them fires.
    for (u32 core : {1u, 2u, 0u}) {
        kick(5);
        EXPECT_EQ(e->ctx->rr_vpu[0], core);
        EXPECT_EQ(e->ctx->vpus[core].state, 1u);
    }
    EXPECT_EQ(runs(), "1 2 3");
    kick(5);
    EXPECT_EQ(runs(), "1 2 3") << "every core busy";
    EXPECT_EQ(e->ctx->rr_vpu[0], 0u);
}

// A JPEG decoding channel whose pictures come one at a time (each sent
// after the last completed) stays on the core that ran its first while
// that core is free: another channel's picture in between does not move
// it, and with its core busy the next picture takes another core.
TEST_F(ChnlSched, JpegChannelsStayOnTheirCoreWhileItIsFree)
{
    Engine *e = add_engine(0x20, 0, 3);
    Chan *a = chan(1, 5, 0);
    Chan *b = chan(2, 5, 0);
    // As the decoder asks for a pass: the channel that has a picture is
    // offered first.
    auto one = [&](Chan *c) {
        c->work = 1;
        e->ctx->first_chn = c->id;
        kick(5);
    };
    one(a);
    sim_time_advance_ms(10);
    u32 home = a->last_vpu;
    for (int i = 0; i < 4; i++) {
        one(a);
        sim_time_advance_ms(10);
        EXPECT_EQ(a->last_vpu.load(), home) << "picture " << i + 2;
    }
    EXPECT_EQ(runs((int)home), "1 1 1 1 1");
    // Another channel in between takes a core of its own turn and leaves
    // the first where it was.
    one(b);
    sim_time_advance_ms(10);
    one(a);
    sim_time_advance_ms(10);
    EXPECT_EQ(a->last_vpu.load(), home);
    // Its core busy (as while another channel's picture runs there): the
    // next picture takes a free core rather than wait.
    e->ctx->vpus[home].state = 1;
    one(a);
    sim_time_advance_ms(10);
    e->ctx->vpus[home].state = 0;
    EXPECT_NE(a->last_vpu.load(), home) << "the busy core was waited for";
    EXPECT_EQ(a->ints.load(), 7);
}

TEST_F(ChnlSched, StopResumeAndTheirRefusals)
{
    add_engine(0x20, 0, 1);
    Chan *a = chan(1, 5, 0);
    auto stop = CH(CHNL_STOP_SCHEDULE, chnl_stop_schedule);
    auto resume = CH(CHNL_RESUME_SCHEDULE, chnl_resume_schedule);
    struct Case {
        u32 type;
        s32 chn;
        u32 stop_ret, resume_ret;
    } cases[] = {
        {10, 1, CHNL_ERR_ARG, CHNL_ERR_ARG},
        {4, 1, CHNL_ERR_UNREG, CHNL_ERR_UNREG},
        {5, 9, CHNL_ERR_ARG, CHNL_ERR_ARG},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(stop(c.type, c.chn, 0), c.stop_ret) << c.type << " " << c.chn;
        EXPECT_EQ(resume(c.type, c.chn, 0), c.resume_ret) << c.type << " " << c.chn;
    }
    EXPECT_EQ(resume(5, 1, 0), CHNL_ERR_NOT_PERM) << "not stopped";
    EXPECT_TRUE(logged("you must stop schedule this channel firstly!"));
    EXPECT_EQ(stop(5, 1, 0), 0u) << "idle: at once";
    EXPECT_EQ(stop(5, 1, 0), 0u) << "stopped again";
    a->work = 2;
    kick(5);
    sim_time_advance_ms(5);
    EXPECT_EQ(runs(), "") << "a stopped channel is not scheduled";
    EXPECT_EQ(resume(5, 1, 0), 0u);
    sim_time_advance_ms(100);
    EXPECT_EQ(runs(), "1 1");
}

TEST_F(ChnlSched, StopOfARunningTaskEndsAtItsCompletion)
{
    add_engine(0x20, 0, 1);
    Chan *a = chan(1, 5, 5);
    a->cycles = 10000000;  // 100 ms
    kick(5);
    // The stop sleeps; the clock moves on while it waits.
    EXPECT_EQ(CH(CHNL_STOP_SCHEDULE, chnl_stop_schedule)(5, 1, 0), 0u);
    EXPECT_EQ(a->ints, 1) << "the running task completed";
    EXPECT_EQ(runs(), "1") << "nothing more started";
    EXPECT_EQ(unreg(a), 0u);
}

TEST_F(ChnlSched, StopThatNeverEndsIsRefusedAndTheChannelStays)
{
    add_engine(0x20, 0, 1);
    Chan *a = chan(1, 5, 1);
    a->keep_claim = 1000;  // the owner never lets the job end
    kick(5);
    u64 t0 = ktime_get_ns();
    EXPECT_EQ(unreg(a), CHNL_ERR_ARG) << "unregistration fails";
    EXPECT_GE(ktime_get_ns() - t0, 20000ull * 1000000ull);
    EXPECT_TRUE(logged("chnl_id: 1 wait chnl_wait_condition_call_back error, ret 0"));
    EXPECT_TRUE(logged("chn_tcb->chnl_state(4) is error"));
    EXPECT_EQ(a->released, 0);
    EXPECT_EQ(CH(CHNL_STOP_SCHEDULE, chnl_stop_schedule)(5, 1, 0), CHNL_ERR_NOT_PERM) << "the stop itself";
    a->keep_claim = 0;
}

TEST_F(ChnlSched, PriorityChange)
{
    Engine *e = add_engine(0x50, 0, 1, 16);
    chan(1, 4, 0);
    chan(2, 4, 0);
    auto prio = CH(CHNL_SET_TASK_PRIORITY, chnl_set_task_priority);
    EXPECT_EQ(prio(0, 1, 4, 2, 0), CHNL_ERR_ARG) << "old priority above 1";
    EXPECT_EQ(prio(0, 1, 4, 0, 2), CHNL_ERR_ARG) << "new priority above 1";
    EXPECT_EQ(prio(0, 1, 10, 0, 1), CHNL_ERR_ARG);
    EXPECT_EQ(prio(0, 1, 5, 0, 1), CHNL_ERR_ARG) << "no context";
    e->ctx->tsk_tbl.schd_tbl[0][3] = 5;
    EXPECT_EQ(prio(0, 9, 4, 0, 1), 0u) << "absent channel";
    EXPECT_EQ(e->ctx->tsk_tbl.prio_q[0].count, 2);
    EXPECT_EQ(e->ctx->tsk_tbl.prio_q[1].count, 0);
    EXPECT_EQ(e->ctx->tsk_tbl.schd_tbl[0][3], 0) << "cursor past the count";
    EXPECT_EQ(prio(0, 1, 4, 1, 0), 0u) << "empty old queue";
    EXPECT_EQ(prio(0, 1, 4, 0, 1), 0u);
    EXPECT_EQ(e->ctx->tsk_tbl.prio_q[1].count, 1);
    EXPECT_EQ(e->ctx->tsk_tbl.prior_diff, 1u);
    EXPECT_EQ(e->ctx->task_query_table[1][1]->chn_id, 1);
    EXPECT_EQ(e->ctx->task_query_table[0][1], nullptr);
}

TEST_F(ChnlSched, SchedulingSwitchOffLeavesRunningTasksAndThePreselectedOne)
{
    Engine *e = add_engine(0x50, 0, 1);
    chan(1, 4, 3);
    chan(2, 4, 3);
    auto mod = CH(CHNL_SET_MOD_SCHEDULE, chnl_set_mod_schedule);
    EXPECT_EQ(mod(0x400, 0), -1);
    kick(4);
    ASSERT_NE(e->ctx->next_chnl, nullptr);
    EXPECT_EQ(mod(0x10, 0), 0);
    EXPECT_TRUE(logged("set chnl schedule:0 chnl_style:16"));
    sim_time_advance_ms(100);
    EXPECT_EQ(runs(), "1 2") << "the running task and the pre-selected one only";
    EXPECT_EQ(mod(0x10, 1), 0);
    sim_time_advance_ms(100);
    EXPECT_EQ(runs(), "1 2 1 2 1 2");
}

TEST_F(ChnlSched, SwitchedOffCoreGetsNoWork)
{
    Engine *e = add_engine(0x20, 0, 2);
    EXPECT_EQ(CH(CHNL_SWITCH_VPU, chnl_switch_vpu)(0, 5, 0, 1), 0u);
    chan(1, 5, 3);
    kick(5);
    sim_time_advance_ms(100);
    EXPECT_EQ(runs(1), "");
    EXPECT_EQ(runs(0), "1 1 1");
    EXPECT_EQ(e->state(1).starts, 0u);
}

}  // namespace
