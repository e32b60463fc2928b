// The scheduler in real time under concurrency: completions from the
// model's threads, poll timers, VPC-style starts through the context lock,
// start requests, stops and resumes, rate queries and unregistrations all
// at once. Owner callbacks must run with the context lock held and never
// sleep; the fixture counts any that do not.
#include <chrono>
#include <thread>

#include "zl_fixture.h"

using namespace zltest;

namespace {

class ChnlConcurrent : public ZelbrinTest {
protected:
    ChnlConcurrent() { real_time_ = true; }
    // Waits up to 30 s of real time for pred.
    template <typename P>
    static bool wait_for(P pred)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};

TEST_F(ChnlConcurrent, EverythingAtOnce)
{
    Engine *je = add_engine(0x50, 0, 2, 64, true, 100);
    Engine *ve = add_engine(0x100, 0, 2, 513, true, 100);
    ASSERT_NE(je->ctx, nullptr);
    ASSERT_NE(ve->ctx, nullptr);
    std::vector<Chan *> jc, vc;
    for (s32 id = 1; id <= 4; id++) {
        Chan *c = add_chan(id, 4, id & 1);
        c->cycles = 10000;  // 100 us
        ASSERT_EQ(reg(c), 0u);
        jc.push_back(c);
    }
    for (s32 id = 100; id < 102; id++) {
        Chan *c = add_chan(id, 8);
        c->cycles = 10000;
        ASSERT_EQ(reg(c), 0u);
        vc.push_back(c);
    }
    constexpr int kRounds = 200;
    std::atomic<bool> stop_all{false};
    std::vector<std::thread> ts;
    // VPC channel layer: takes the context lock, names its channel, starts.
    ts.emplace_back([&] {
        auto start = CH(CHNL_SCHEDULE_AT_ONCE_WITHOUT_LOCK, chnl_schedule_at_once_without_lock);
        for (int i = 0; i < kRounds; i++) {
            Chan *c = vc[(size_t)i % vc.size()];
            c->work++;
            unsigned long flags;
            SIM_EXPORT(osal_spin_lock_irqsave)(&ve->ctx->lock, &flags);
            ve->ctx->first_chn = c->id;
            ve->ctx->wd_period = 1000;
            start(ve->ctx, 0);
            SIM_EXPORT(osal_spin_unlock_irqrestore)(&ve->ctx->lock, &flags);
        }
    });
    // Encoder-style owners: queue work and ask for a start.
    ts.emplace_back([&] {
        auto kick = CH(CHNL_SCHEDULE_AT_ONCE, chnl_schedule_at_once);
        for (int i = 0; i < kRounds; i++) {
            jc[(size_t)i % jc.size()]->work++;
            EXPECT_EQ(kick(4, 0, 0), 0u);
        }
    });
    // Usage timers.
    ts.emplace_back([&] {
        auto rate = CH(CHNL_GET_VPU_CORE_RATE, chnl_get_vpu_core_rate);
        while (!stop_all) {
            for (u32 i = 0; i < 2; i++) {
                EXPECT_LE(rate(4, 0, i), 100u);
                EXPECT_LE(rate(8, 0, i), 100u);
            }
            std::this_thread::yield();
        }
    });
    // Stops and resumes of one channel while it runs.
    ts.emplace_back([&] {
        auto stop = CH(CHNL_STOP_SCHEDULE, chnl_stop_schedule);
        auto resume = CH(CHNL_RESUME_SCHEDULE, chnl_resume_schedule);
        for (int i = 0; i < 50; i++) {
            EXPECT_EQ(stop(4, 4, 0), 0u);
            EXPECT_EQ(resume(4, 4, 0), 0u);
        }
    });
    for (size_t i = 0; i < 2; i++)
        ts[i].join();
    EXPECT_TRUE(wait_for([&] {
        for (Chan *c : jc)
            if (c->work > 0)
                return false;
        for (Chan *c : vc)
            if (c->work > 0)
                return false;
        return true;
    })) << "every queued task ran";
    ts[3].join();
    // Unregistrations while the rates are still asked for and the poll
    // timers run.
    for (Chan *c : jc)
        EXPECT_EQ(unreg(c), 0u) << c->id;
    for (Chan *c : vc)
        EXPECT_EQ(unreg(c), 0u) << c->id;
    stop_all = true;
    ts[2].join();
    // Every encoder-style task completed before its channel went; a VPC
    // channel may run on two cores at once, and a completion that arrives
    // after its channel left is not handed on.
    int ints = 0, vints = 0;
    for (Chan *c : jc)
        ints += c->ints;
    for (Chan *c : vc)
        vints += c->ints;
    EXPECT_EQ(ints, kRounds);
    EXPECT_GT(vints, kRounds / 2);
    EXPECT_EQ(g_unlocked_calls.load(), 0);
}

// A core set unregistered while its enabled cores complete task after
// task: its lines are freed and its timers stopped before the table goes,
// so no completion reaches an owner afterwards; the same style registers
// again and runs.
TEST_F(ChnlConcurrent, UnregisterWithEnabledCoresWhileCompletionsFire)
{
    Engine *e = add_engine(0x50, 0, 2, 64, true, 100);
    ASSERT_NE(e->ctx, nullptr);
    std::vector<Chan *> cs;
    for (s32 id = 1; id <= 3; id++) {
        Chan *c = add_chan(id, 4, id & 1);
        c->cycles = 1000;  // 10 us
        cs.push_back(c);
    }
    auto total_ints = [&] {
        int n = 0;
        for (Chan *c : cs)
            n += c->ints;
        return n;
    };
    auto kick = CH(CHNL_SCHEDULE_AT_ONCE, chnl_schedule_at_once);
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE(round);
        for (Chan *c : cs) {
            c->work = 1 << 30;
            ASSERT_EQ(reg(c), 0u);
        }
        int before = total_ints();
        EXPECT_EQ(kick(4, 0, 0), 0u);
        ASSERT_TRUE(wait_for([&] { return total_ints() > before + 20; })) << "completions fire";
        ASSERT_EQ(CH(CHNL_UNREGISTER_VPU, chnl_unregister_vpu)(e->ctx), 0);
        e->ctx = nullptr;
        int at_unregister = total_ints();
        for (u32 i = 0; i < e->n; i++)
            EXPECT_EQ(sim_irq_raise(e->nodes[i].irq), -ENOENT) << "line " << e->nodes[i].irq << " freed";
        // The cores finish what they ran; nothing reaches an owner.
        for (u32 i = 0; i < e->n; i++)
            ASSERT_TRUE(wait_for([&] { return (e->state(i).status & HW_ECORE_ST_BUSY) == 0; }));
        hw_ecore_settle(e->model);
        EXPECT_EQ(total_ints(), at_unregister);
        chnl_vpu_info info{e->style, e->n, 64, e->nodes.data(), e->dev, e->clock};
        e->ctx = CH(CHNL_REGISTER_VPU, chnl_register_vpu)(&info);
        ASSERT_NE(e->ctx, nullptr);
        g_allow_unlocked = true;
        for (u32 i = 0; i < e->n; i++)
            EXPECT_EQ(CH(CHNL_ENABLE_VPU, chnl_enable_vpu)(e->ctx, e->dev * e->n + i), 0);
        g_allow_unlocked = false;
    }
    for (Chan *c : cs)
        c->work = 0;
}

}  // namespace
