// Retrieval accelerator model: state bits that follow writes after their
// delay (or never), soft reset, captured substream words, completion with
// the interrupt, clear and acknowledge, through the driver's access path.
#include <gtest/gtest.h>

#include <hw/kelmont.h>
#include <hw/regbank.h>

namespace {

// Time as the model sees it through now(). It moves only when the test assigns it, so a delay ends
// exactly where the test says.
uint64_t g_now;
uint64_t now() { return g_now; }
int g_raised;
// Adds the int behind ctx. The test passes a 1, so g_raised counts interrupts, and that int has to
// outlive the model.
void raise(void *ctx) { g_raised += *(int *)ctx; }

// Register access for one instance, off bytes above instance 0. Each call finds the bank by
// physical address and subtracts the bank's own start, because the bank may begin below base +
// off. It works only while the model exists: after destroy the lookup gives null.
struct Dev {
    hw_kelmont *m;
    uint64_t off;
    uint32_t rd(uint64_t base, uint64_t reg)
    {
        hw_regbank *b = hw_regbank_find(base + off, 4);
        return (uint32_t)hw_regbank_access_read(b, base + off + reg - hw_regbank_phys(b), 4);
    }
    void wr(uint64_t base, uint64_t reg, uint32_t v)
    {
        hw_regbank *b = hw_regbank_find(base + off, 4);
        hw_regbank_access_write(b, base + off + reg - hw_regbank_phys(b), v, 4);
    }
};

TEST(KelmontModel, StateFollowsWritesAfterTheDelayOrNever)
{
    g_now = 0;
    int one = 1;
    hw_kelmont *m = hw_kelmont_create(1, now, raise, &one);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(hw_kelmont_create(1, now, raise, &one), nullptr) << "the windows are taken";
    Dev d{m, HW_KELMONT_INST_STRIDE};
    hw_kelmont_set_clock_delay(m, 1000);
    d.wr(HW_KELMONT_RST_CTRL, HW_KELMONT_CLK_EN, 1);
    EXPECT_EQ(d.rd(HW_KELMONT_RST_STA, HW_KELMONT_CLK_EN) & 1, 0u);
    // The write was at time 0 with a delay of 1000, so the bit must already show at exactly 1000.
    g_now = 1000;
    EXPECT_EQ(d.rd(HW_KELMONT_RST_STA, HW_KELMONT_CLK_EN) & 1, 1u);
    hw_kelmont_set_reset_delay(m, HW_KELMONT_NEVER);
    d.wr(HW_KELMONT_RST_CTRL, HW_KELMONT_HRST_ASSERT, 2);
    // Almost the largest 64-bit time, so a "never" handled as an ordinary far deadline would show
    // up here.
    g_now = ~0ULL - 1;
    EXPECT_EQ(d.rd(HW_KELMONT_RST_STA, HW_KELMONT_HRST_ASSERT) & 2, 0u) << "never";
    hw_kelmont_set_reset_delay(m, 0);
    d.wr(HW_KELMONT_RST_CTRL, HW_KELMONT_HRST_ASSERT, 2);
    EXPECT_EQ(d.rd(HW_KELMONT_RST_STA, HW_KELMONT_HRST_ASSERT) & 2, 2u);
    d.wr(HW_KELMONT_RST_CTRL, HW_KELMONT_HRST_RELEASE, 2);
    EXPECT_EQ(d.rd(HW_KELMONT_RST_STA, HW_KELMONT_HRST_ASSERT) & 2, 0u);

    d.wr(HW_KELMONT_ENG_CTRL, HW_KELMONT_SRST, 1);
    EXPECT_EQ(d.rd(HW_KELMONT_ENG_CTRL, HW_KELMONT_SRST_DONE), 1u);
    hw_kelmont_set_soft_reset_done(m, false);
    EXPECT_EQ(d.rd(HW_KELMONT_ENG_CTRL, HW_KELMONT_SRST_DONE), 0u);

    // Not in ascending address order: substream[i] must hold the word written to offs[i], 0x10007
    // for 0xB14 up to 0x40007 for 0xC08. Distinct words expose a mix-up.
    const uint64_t offs[4] = {0xB14, 0xB08, 0xC14, 0xC08};
    for (int i = 0; i < 4; i++)
        d.wr(HW_KELMONT_SMMU_CTRL, offs[i], 0x10000u * (i + 1) + 7);
    hw_kelmont_complete(m, 5, 0xAABB, 0xCCDD);
    // Exactly 1 also shows that none of the earlier register writes raised the interrupt.
    EXPECT_EQ(g_raised, 1);
    EXPECT_EQ(d.rd(HW_KELMONT_ENG_REGS, HW_KELMONT_INT_STATUS), 5u);
    EXPECT_EQ(d.rd(HW_KELMONT_ENG_REGS, HW_KELMONT_RESULT_HI), 0xAABBu);
    EXPECT_EQ(d.rd(HW_KELMONT_ENG_REGS, HW_KELMONT_RESULT_LO), 0xCCDDu);
    d.wr(HW_KELMONT_ENG_REGS, HW_KELMONT_INT_CLEAR, 5);
    d.wr(HW_KELMONT_MSG_INT, HW_KELMONT_MSG_ACK, 2);
    d.wr(HW_KELMONT_MSG_INT, HW_KELMONT_MSG_ACK, 1);
    hw_kelmont_state s = hw_kelmont_get_state(m);
    EXPECT_EQ(s.int_status, 0u);
    EXPECT_EQ(s.last_clear, 5u);
    EXPECT_EQ(s.clears, 1u);
    EXPECT_EQ(s.acks, 1u) << "only writes of 2 acknowledge";
    EXPECT_EQ(s.substream_writes, 4u);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(s.substream[i], 0x10000u * (i + 1) + 7);
    EXPECT_TRUE(s.clock_on);
    EXPECT_TRUE(s.soft_reset);
    hw_kelmont_destroy(m);
    EXPECT_EQ(hw_regbank_find(HW_KELMONT_ENG_REGS + HW_KELMONT_INST_STRIDE, 4), nullptr);
}

}  // namespace
