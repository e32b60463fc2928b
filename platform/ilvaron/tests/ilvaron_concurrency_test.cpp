// Low-power management under concurrency: two samplers of one device
// while the firmware appends and the sleep notifier resets the readers.
#include "ilvaron_fixture.h"

#include <atomic>
#include <thread>

namespace {

using namespace ilvaron_test;

TEST_F(IlvaronTest, TwoSamplersOfOneDeviceWithThePostSuspendReset)
{
    ASSERT_EQ(load(2), 0);
    for (u32 i = 0; i < 20; i++)
        hw_lp_ring_append(mem_[0], 1 + i, i, 0);
    constexpr int kRounds = 40;
    std::atomic<int> bad{0};
    std::atomic<u64> delivered{0};
    auto sampler = [&]() {
        for (int i = 0; i < kRounds; i++) {
            Sample s = sample(0);
            if (s.ret != 0 && s.ret != (int)LPM_SYSCNT_OUT_LEN)
                bad++;
            if (s.ret > 0 && (s.count == 0 || s.count > 55))
                bad++;
            if (s.ret > 0)
                delivered += s.count;
        }
    };
    auto resetter = [&]() {
        for (int i = 0; i < kRounds / 4; i++) {
            sim_pm_notify(PM_SUSPEND_PREPARE);
            sim_pm_notify(PM_POST_SUSPEND);
        }
    };
    sim_time_hold(false);
    std::thread a(sampler), b(sampler), c(resetter);
    a.join();
    b.join();
    c.join();
    sim_time_hold(true);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GE(delivered.load(), 20u) << "the first sample delivers the ring";
    // Whatever interleaving: after one more reset a sample sees all 20.
    sim_pm_notify(PM_POST_SUSPEND);
    EXPECT_EQ(sample(0).count, 20u);
}

}  // namespace
