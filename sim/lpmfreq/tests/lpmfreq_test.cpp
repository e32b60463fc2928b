// Frequency scaling: gears per device and engine, notifiers told of the
// change (and able to refuse it), bad arguments and injected failures.
#include <gtest/gtest.h>

#include "kernel_fixture.h"
#include <linux/errno.h>
#include <linux/notifier.h>

#include "lpmfreq.h"

namespace {

// Takes one notifier block on device 1, engine 4 through an accepted change, a refused one and its
// removal. The steps build on each other: the gear read after the refusal is the one set before
// it, and the final count covers the whole test.
#define LF(fn) SIM_EXPORT(fn)

int g_told = -1;
int tell(struct notifier_block *, unsigned long action, void *)
{
    g_told = (int)action;
    // Gear 6 is within range, so -EBUSY at 6 comes from this notifier and not from the argument
    // check.
    return action == 6 ? notifier_from_errno(-EBUSY) : NOTIFY_OK;
}

using LpmfreqTest = simtest::KernelTest;

TEST_F(LpmfreqTest, GearsNotifiersAndFailures)
{
    ASSERT_EQ(sim_module_load("lpmfreq"), 0);
    struct notifier_block nb = {};
    nb.notifier_call = tell;
    ASSERT_EQ(LF(lpm_freqscaling_register_notify)(1, 4, &nb), 0);
    EXPECT_EQ(LF(lpm_freqscaling_handle)(1, 4, 3), 0);
    EXPECT_EQ(g_told, 3);
    u32 gear = 99;
    EXPECT_EQ(LF(lpm_freqscaling_get_curr_freq_gear)(1, 4, &gear), 0);
    EXPECT_EQ(gear, 3u);
    EXPECT_EQ(LF(lpm_freqscaling_handle)(1, 4, 6), -EBUSY) << "the notifier refuses";
    EXPECT_EQ(LF(lpm_freqscaling_get_curr_freq_gear)(1, 4, &gear), 0);
    EXPECT_EQ(gear, 3u) << "the gear is kept";
    EXPECT_EQ(LF(lpm_freqscaling_get_curr_freq_gear)(0, 4, &gear), 0);
    EXPECT_EQ(gear, 0u) << "another device's engine is untouched";
    // Each row passes one limit by exactly one and is rejected before the request is counted.
    const struct {
        u32 dev, engine, level;
    } bad[] = {{LPMFREQ_DEVS, 0, 0}, {0, LPMFREQ_ENGINES, 0}, {0, 0, LPMFREQ_MAX_GEAR + 1}};
    for (const auto &b : bad)
        EXPECT_EQ(LF(lpm_freqscaling_handle)(b.dev, b.engine, b.level), -EINVAL);
    LF(lpmfreq_fail_next)(-ETIMEDOUT, 1);
    EXPECT_EQ(LF(lpm_freqscaling_get_curr_freq_gear)(1, 4, &gear), -ETIMEDOUT);
    EXPECT_EQ(LF(lpm_freqscaling_unregister_notify)(1, 4, &nb), 0);
    g_told = -1;
    EXPECT_EQ(LF(lpm_freqscaling_handle)(1, 4, 6), 0) << "no notifier left";
    EXPECT_EQ(g_told, -1);
    // Gear 3, the refused 6 and the accepted 6 count; the three bad rows do not.
    EXPECT_EQ(LF(lpmfreq_handle_count)(), 3);
}

}  // namespace
