// The log driver stand-in's contract: errors reach the kernel log and the
// ring, other lines the ring only; the ring drops its oldest lines; a
// reader's copy keeps the newest lines that fit.
#include <gtest/gtest.h>

#include <string>

#include <sim/kernel.h>
#include <sim/ksym.h>
#include <linux/errno.h>
#include <linux/module.h>

#include "tamsolt.h"

namespace {

// Checks the log driver through its exported functions, with the module loaded afresh for each
// test. One test follows lines into the kernel log and the ring and then overfills the ring; the
// other reads the text back with short, sufficient and bad buffers.
#define S(fn) SIM_KSYM(fn)

class Tamsolt : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_reset();
        ASSERT_EQ(sim_module_load("tamsolt"), 0);
    }
    void TearDown() override { sim_reset(); }
};

TEST_F(Tamsolt, TwoPathsAndTheRing)
{
    S(log_to_printk_and_ringbuf)(TAMSOLT_LEVEL_ERR, "devdrv", "err %d\n", 1);
    S(log_save_to_ring_buf)(TAMSOLT_LEVEL_INFO, "devdrv", "info %d\n", 2);
    EXPECT_TRUE(sim_printk_contains("err 1"));
    EXPECT_FALSE(sim_printk_contains("info 2"));
    ASSERT_EQ(S(tamsolt_line_count)(), 2u);
    tamsolt_line l{};
    S(tamsolt_line_get)(1, &l);
    EXPECT_EQ(l.level, TAMSOLT_LEVEL_INFO);
    EXPECT_STREQ(l.module, "devdrv");
    EXPECT_STREQ(l.text, "info 2\n");
    // With the two lines above, 202 are stored in 128 slots, so the oldest 74 are gone and index
    // 127 is the last one logged.
    for (int i = 0; i < 200; i++)
        S(log_save_to_ring_buf)(TAMSOLT_LEVEL_INFO, "m", "line %03d\n", i);
    u32 n = S(tamsolt_line_count)();
    EXPECT_EQ(n, TAMSOLT_RING_SIZE / TAMSOLT_LINE_MAX);
    S(tamsolt_line_get)(n - 1, &l);
    EXPECT_STREQ(l.text, "line 199\n");
}

TEST_F(Tamsolt, ReaderCopyKeepsTheNewestLines)
{
    S(log_save_to_ring_buf)(TAMSOLT_LEVEL_INFO, "m", "first\n");
    S(log_save_to_ring_buf)(TAMSOLT_LEVEL_INFO, "m", "second\n");
    char buf[16] = {};
    sim_user_map(buf, sizeof(buf));
    u32 len = 0;
    // The newer line takes 7 of the 10 bytes and the older would need 6 more, so only the newer is
    // copied.
    ASSERT_EQ(S(log_get_ringbuffer)(buf, 10, &len), 0);
    EXPECT_EQ(std::string(buf, len), "second\n");
    ASSERT_EQ(S(log_get_ringbuffer)(buf, sizeof(buf), &len), 0);
    EXPECT_EQ(std::string(buf, len), "first\nsecond\n");
    EXPECT_EQ(S(log_get_ringbuffer)(nullptr, 4, &len), -EINVAL);
    // The ring must hold text here: with nothing to copy, the call skips the user buffer and
    // returns 0.
    EXPECT_EQ(S(log_get_ringbuffer)((char *)0x10, 16, &len), -EFAULT);
}

}  // namespace
