// Power management and the AI-core refresh: suspend and resume
// registrations in order with their rollback, the task scheduler's
// status, and message 7 every 6 s of virtual time folded into the record.
#include "devmng_device_fixture.h"

#include <mutex>

#include <ravelund.h>

#include "devdrv_pm.h"

using namespace devmng_test;

namespace {

// Calls of the registered callbacks, in order ("A+1" = A's suspend with
// reason 1, "B-" = B's resume).
std::mutex g_mu;
std::vector<std::string> g_calls;
int g_fail_b = 0;
void note(const std::string &s)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_calls.push_back(s);
}
int a_suspend(u32, u32 reason) { note("A+" + std::to_string(reason)); return 0; }
void a_resume(u32) { note("A-"); }
int b_suspend(u32, u32 reason) { note("B+" + std::to_string(reason)); return g_fail_b; }
void b_resume(u32) { note("B-"); }

class Pm : public DeviceFixture {
protected:
    void SetUp() override
    {
        DeviceFixture::SetUp();
        g_calls.clear();
        g_fail_b = 0;
        a_ = GSYM(devdrv_manager_register_pm)(a_suspend, a_resume);
        b_ = GSYM(devdrv_manager_register_pm)(b_suspend, b_resume);
        ASSERT_NE(nullptr, a_);
        ASSERT_NE(nullptr, b_);
    }
    void TearDown() override
    {
        if (a_)
            GSYM(devdrv_manager_unregister_pm)(a_);
        if (b_)
            GSYM(devdrv_manager_unregister_pm)(b_);
        DeviceFixture::TearDown();
    }
    // A state message of device 0: the handler's result and the answer's.
    std::pair<int, u16> inform(uint32_t id)
    {
        std::vector<uint8_t> m = dev_msg(id);
        u32 out = 0;
        int rc = GSYM(gdev_rx_common)(0, m.data(), 512, 512, &out);
        u16 result;
        std::memcpy(&result, m.data() + 10, 2);
        return {rc, result};
    }
    devdrv_pm *a_ = nullptr, *b_ = nullptr;
};

TEST_F(Pm, CallbacksRunNewestFirstWithTheStatus)
{
    struct Case {
        uint32_t msg;
        std::vector<std::string> calls;
        u32 status;
    } cases[] = {
        {3, {"B+1", "A+1"}, 1},  // suspend
        {4, {"B-", "A-"}, 0},    // resume
        {5, {"B-", "A-"}, 0},    // failed to suspend: resumed
        {2, {"B+2", "A+2"}, 2},  // exception
    };
    for (const auto &c : cases) {
        g_calls.clear();
        auto r = inform(c.msg);
        EXPECT_EQ(0, r.first) << c.msg;
        EXPECT_EQ(0, r.second) << c.msg;
        EXPECT_EQ(c.calls, g_calls) << c.msg;
        EXPECT_EQ(c.status, GSYM(tsdrv_get_ts_status)(0, 0)) << c.msg;
    }
}

TEST_F(Pm, AFailedSuspendRollsBackOnlyWhatRan)
{
    g_fail_b = 7;
    auto r = inform(3);
    EXPECT_EQ(0, r.first);
    EXPECT_EQ(7, r.second) << "the failing callback's result";
    EXPECT_EQ((std::vector<std::string>{"B+1", "B-"}), g_calls) << "A neither suspended nor resumed";
    EXPECT_EQ(0u, GSYM(tsdrv_get_ts_status)(0, 0));
    EXPECT_TRUE(gornesh_test::ring_contains("one suspend callback func failed. devid(0)"));
}

TEST_F(Pm, NullCallbacksAreRefused)
{
    EXPECT_EQ(nullptr, GSYM(devdrv_manager_register_pm)(nullptr, a_resume));
    EXPECT_EQ(nullptr, GSYM(devdrv_manager_register_pm)(a_suspend, nullptr));
    EXPECT_TRUE(gornesh_test::ring_contains("suspend or resume is NULL."));
    GSYM(devdrv_manager_unregister_pm)(nullptr);
    EXPECT_TRUE(gornesh_test::ring_contains("invalid input argument."));
    GSYM(devdrv_manager_unregister_pm)(a_);
    GSYM(devdrv_manager_unregister_pm)(b_);
    a_ = b_ = nullptr;
    g_calls.clear();
    auto r = inform(2);
    EXPECT_EQ(0, r.first);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(2u, GSYM(tsdrv_get_ts_status)(0, 0));
}

class Refresh : public DeviceFixture {
protected:
    void refresh() { sim_time_advance_ms(6000); sim_run_pending(); }
    void answer(u32 ts, u32 cpu, u32 core, u32 fourth)
    {
        u32 w[4] = {ts, cpu, core, fourth};
        hw_accel_answer_patch(acc[0], 7, 20, w, sizeof(w));
    }
};

TEST_F(Refresh, Message7Every6sFoldsTheReport)
{
    gdev_snap before = snap(0);
    answer(0, 0, 0, 0);
    refresh();
    EXPECT_EQ(1u, requests(0, 7).size());
    gdev_snap s = snap(0);
    EXPECT_EQ(before.inuse_ai_core_num, s.inuse_ai_core_num) << "an all-zero report changes nothing";
    EXPECT_EQ(before.inuse_ai_cpu_num, s.inuse_ai_cpu_num);

    struct Case {
        const char *name;
        u32 ts, cpu, core, fourth;
        u32 cpu_inuse, cpu_err, core_inuse, core_err, subsys;
    };
    u32 ncpu = s.ai_cpu_core_num;
    u32 ncore = s.ai_core_num;
    Case cases[] = {
        // A zero word reports no faults: the configured count, no bitmap.
        {"fourth only", 0, 0, 0, 1, ncpu, 0, ncore, 0, 0},
        {"cpu 1 broken", 0, 0x2, 0, 0, ncpu - 1, 0x2, ncore, 0, 0},
        {"core 0 and a bit past the cores", 0, 0, 0x1 | (1u << 31), 0, ncpu, 0, ncore - 1, 0x1, 0},
        {"ts dma and pcie", 0x00010001, 0, 0, 0, ncpu, 0, ncore, 0, 0x60},
    };
    for (const auto &c : cases) {
        answer(c.ts, c.cpu, c.core, c.fourth);
        refresh();
        gdev_snap g = snap(0);
        EXPECT_EQ(c.cpu_inuse, g.inuse_ai_cpu_num) << c.name;
        EXPECT_EQ(c.cpu_err, g.ai_cpu_broken_bitmap) << c.name;
        EXPECT_EQ(c.core_inuse, g.inuse_ai_core_num) << c.name;
        EXPECT_EQ(c.core_err, g.ai_core_broken_bitmap) << c.name;
        EXPECT_EQ(c.subsys, g.ai_subsys_broken_map & 0x60) << c.name;
    }
    EXPECT_TRUE(gornesh_test::ring_contains("receive message ai cpu: 1 heart beat exception. dev_id(0)"));
    EXPECT_TRUE(gornesh_test::ring_contains("device(0) ts syspcie is broken."));
}

TEST_F(Refresh, AStoppedHeartbeatStopsTheTimerAndTeardownStillFrees)
{
    refresh();
    size_t n = requests(0, 7).size();
    GSYM(ravelund_set_heartbeat)(0, 0);
    refresh();
    refresh();
    EXPECT_EQ(n, requests(0, 7).size());
    GSYM(ravelund_set_heartbeat)(0, 1);
    refresh();
    EXPECT_EQ(n, requests(0, 7).size()) << "not restarted until the refresh starts again";
    ASSERT_EQ(0, remove(0));
    EXPECT_TRUE(gornesh_test::ring_contains("cancel hrtimer succ, devid=0"));
}

}  // namespace
