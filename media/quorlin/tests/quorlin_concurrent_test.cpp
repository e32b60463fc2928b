// The hardware module in real time from several threads: two processes
// run tasks through the channel scheduler (completions fire, and on this
// chip the scheduler powers the cores up and down around every task from
// its interrupt path) while another thread takes, parks and releases core
// handles, reads the status listing, the power-management status and the
// register log dumps and counts the active cores as the media common
// module's DDR timer does. Every task completes and the layer's lock and
// atomic-context checks stay silent. On chip type 2 the same tasks run
// while the engine is suspended and resumed over and over.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "quorlin_fixture.h"

namespace {

using mediatest::UserProcess;
using quorlintest::QuorlinTest;

class QuorlinRealTime : public QuorlinTest {
protected:
    QuorlinRealTime() { real_time_ = true; }
    void SetUp() override
    {
        QuorlinTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(load_quorlin(), 0) << log_text();
        load("mtest_vpcchan");
    }
};

// One process's tasks: each copies a 64 x 16 picture of its own; every
// task completes with its bytes, or (when `refusals` is given) is refused
// cleanly with nothing run, and is counted there.
void run_copies(int p, int tasks, std::atomic<int> &done, std::atomic<int> *refusals = nullptr)
{
    UserProcess proc("vpc_user");
    struct file *f = proc.open(MTEST_VPC_DEV);
    ASSERT_NE(f, nullptr);
    const u32 w = 64, h = 16;
    for (int i = 0; i < tasks; i++) {
        uint8_t *in = proc.alloc(w * h), *out = proc.alloc(w * h);
        for (u32 k = 0; k < w * h; k++)
            in[k] = (uint8_t)(k + p * 7 + i);
        vpu_config *c = (vpu_config *)proc.alloc(sizeof(vpu_config));
        c->read_type = 1;
        c->in_format = 8;
        c->out_format = 6;
        c->src_w = c->src_ws = c->dst_w = c->dst_ws = w;
        c->src_h = c->src_hs = c->dst_h = c->dst_hs = h;
        c->fetch_x1 = c->crop_x1 = w - 1;
        c->fetch_y1 = c->crop_y1 = h - 1;
        c->in_addr = (uint64_t)(uintptr_t)in;
        c->out_addr = (uint64_t)(uintptr_t)out;
        c->chroma_pass = 1;
        c->prepad_w = c->bil0_in_w = c->bil0_out_w = c->bil1_out_w = c->ch1_crop_out_w = c->postpad_in_w = w;
        c->prepad_h = c->bil0_in_h = c->bil0_out_h = c->bil1_out_h = c->ch1_crop_out_h = c->postpad_in_h = h;
        mtest_vpc_task t{(uint64_t)(uintptr_t)c, 1, 0, 0, 0, 0};
        // Another thread may hold the free handles for a moment.
        long rc;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((rc = proc.ioctl(f, MTEST_VPC_SUBMIT, &t)) == -EAGAIN && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(rc, 0);
        mtest_vpc_result r{};
        r.task_id = t.task_id;
        r.timeout_ms = 30000;
        ASSERT_EQ(proc.ioctl(f, MTEST_VPC_RESULT, &r), 0);
        if (refusals && r.state == MTEST_VPC_ST_REFUSED) {
            (*refusals)++;
            continue;
        }
        ASSERT_EQ(r.state, MTEST_VPC_ST_DONE) << p << "/" << i << " err 0x" << std::hex << r.err_word;
        ASSERT_EQ(memcmp(in, out, w * h), 0) << p << "/" << i;
        done++;
    }
}

TEST_F(QuorlinRealTime, HandlesAndStatusWhileTasksComplete)
{
    constexpr int kProcs = 2, kTasks = 10;
    std::atomic<int> done{0};
    std::atomic<bool> stop{false};
    auto get = QSLOT(VPC_GET_HANDLE, vpc_get_handle);
    auto rel = QSLOT(VPC_RELEASE_HANDLE, vpc_release_handle);
    auto park = QSLOT(VPC_SET_WAIT_RESET, vpc_set_handle_wait_reset);
    auto pm = QSLOT(VPC_GET_PM_STATUS, vpc_drv_get_pm_status);
    auto debug = QSLOT(VPC_OUTPUT_DEBUG_INFO, vpc_drv_output_debug_info);
    auto active = SIM_EXPORT(vpc_query_active_vpu_num);
    sim_time_hold(false);
    std::vector<std::thread> ts;
    for (int p = 0; p < kProcs; p++)
        ts.emplace_back([&, p] { run_copies(p, kTasks, done); });
    std::thread handles([&] {
        UserProcess reader("vpc_status");
        reader.enter();
        u32 n = 0;
        while (!stop.load()) {
            vpc_handle *h = get(0, 0);
            if (h) {
                park(h, 0);
                rel(h, 0);
            }
            u32 st = 1;
            EXPECT_EQ(pm(&st), 0);
            EXPECT_EQ(st, 0u);
            EXPECT_LE(active(0), 2u);
            if (n++ % 16 == 0) {
                std::string s;
                EXPECT_EQ(sim_read_file("/proc/umap/quorlin", &s), 0);
                debug(n % 2);
            }
            std::this_thread::yield();
        }
    });
    for (auto &t : ts)
        t.join();
    stop = true;
    handles.join();
    sim_time_hold(true);
    EXPECT_EQ(done.load(), kProcs * kTasks);
    uint32_t frames = stats(0).frames + stats(1).frames;
    EXPECT_EQ(frames, (uint32_t)(kProcs * kTasks));
}

// Chip type 2 in real time: suspend and resume over and over while two
// processes run tasks. A suspend stops the scheduler and waits for the
// cores to go idle (or is refused while they stay busy); tasks submitted
// meanwhile wait for the resume. No task may end by its watchdog (whose
// period has a floor here, so that it stays a check of the suspend and not
// of the host's scheduling).
class QuorlinSuspendRealTime : public QuorlinTest {
protected:
    QuorlinSuspendRealTime()
    {
        real_time_ = true;
        on_chip_type(2);
        per_chip_ = 2;
    }
    void SetUp() override
    {
        QuorlinTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(load_quorlin(), 0) << log_text();
        // The 9 ms budget of these pictures is the device's; a host thread
        // may wait longer than that for a CPU.
        load("mtest_vpcchan", "wd_floor_ms=5000");
    }
};

TEST_F(QuorlinSuspendRealTime, SuspendAndResumeWhileTwoProcessesRunTasks)
{
    constexpr int kProcs = 2, kTasks = 40;
    std::atomic<int> done{0}, refused{0}, running{kProcs};
    auto pm = QSLOT(VPC_GET_PM_STATUS, vpc_drv_get_pm_status);
    sim_time_hold(false);
    std::vector<std::thread> ts;
    for (int p = 0; p < kProcs; p++)
        ts.emplace_back([&, p] {
            run_copies(p, kTasks, done, &refused);
            running--;
        });
    int suspends = 0, busy = 0;
    std::thread power([&] {
        while (running.load() > 0) {
            u32 st = 7;
            if (sim_pm_suspend() == 0) {
                suspends++;
                EXPECT_EQ(pm(&st), 0);
                EXPECT_EQ(st, 1u);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                EXPECT_EQ(sim_pm_resume(), 0);
            } else {
                busy++;
            }
            EXPECT_EQ(pm(&st), 0);
            EXPECT_EQ(st, 0u);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (auto &t : ts)
        t.join();
    power.join();
    sim_time_hold(true);
    RecordProperty("suspends", suspends);
    RecordProperty("refused_suspends", busy);
    EXPECT_EQ(done.load() + refused.load(), kProcs * kTasks) << log_text();
    EXPECT_EQ(log_text().find("watchdog fail"), std::string::npos) << log_text();
    // With the cores idle the suspend goes through, and tasks run after it.
    ASSERT_EQ(sim_pm_suspend(), 0) << log_text();
    ASSERT_EQ(sim_pm_resume(), 0) << log_text();
    std::atomic<int> after{0};
    run_copies(0, 2, after);
    EXPECT_EQ(after.load(), 2);
}

}  // namespace
