// The SoC resource manager's contract: bitmaps per unified id and kind,
// refusals, journal and injected failures.
#include <gtest/gtest.h>

#include <sim/kernel.h>
#include <sim/ksym.h>
#include <linux/errno.h>
#include <linux/module.h>

#include "plimsor.h"

namespace {

// Checks the resource manager through its exported symbols: one test covers storing, reading,
// refusing and clearing bitmaps, the other injected errors and the journal they leave. The fixture
// resets the simulation and loads the module before each test, so the exact journal count and the
// -ENODEV answers do not depend on what ran earlier.
#define S(fn) SIM_KSYM(fn)

class Plimsor : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_reset();
        ASSERT_EQ(sim_module_load("plimsor"), 0);
    }
    void TearDown() override { sim_reset(); }
};

TEST_F(Plimsor, BitmapsPerDeviceAndKind)
{
    // The ids cover a physical device, the first virtual one (100) and the last valid one (355).
    ASSERT_EQ(S(soc_resmng_dev_set_mia_res)(3, SOC_RES_AICORE, 0xFFFFFFFFull, 1), 0);
    ASSERT_EQ(S(soc_resmng_dev_set_mia_res)(100, SOC_RES_AICORE, 0xF0ull, 1), 0);
    ASSERT_EQ(S(soc_resmng_dev_set_mia_res)(355, SOC_RES_AICPU, 0x3ull, 1), 0);
    // The refused rows are a kind not set on a known device, a device never set, and the first id
    // and first kind past the range.
    struct Case {
        u32 udevid, kind;
        int ret;
        u64 bitmap;
    } cases[] = {
        {3, SOC_RES_AICORE, 0, 0xFFFFFFFFull},
        {100, SOC_RES_AICORE, 0, 0xF0ull},
        {355, SOC_RES_AICPU, 0, 0x3ull},
        {3, SOC_RES_AICPU, -ENODEV, 0},
        {4, SOC_RES_AICORE, -ENODEV, 0},
        {356, SOC_RES_AICORE, -EINVAL, 0},
        {3, SOC_RES_KINDS, -EINVAL, 0},
    };
    for (const Case &c : cases) {
        // Both outputs start with values no answer contains, so an untouched output can be told
        // from a written one.
        u64 bitmap = 0x5555;
        u32 len = 99;
        EXPECT_EQ(S(soc_resmng_dev_get_mia_res)(c.udevid, c.kind, &bitmap, &len), c.ret) << c.udevid << "/" << c.kind;
        if (c.ret == 0) {
            EXPECT_EQ(bitmap, c.bitmap);
            EXPECT_EQ(len, (u32)SOC_RES_BITMAP_LEN);
        } else {
            EXPECT_EQ(bitmap, 0x5555u) << "a refusal leaves the outputs alone";
        }
    }
    u64 b;
    u32 len;
    EXPECT_EQ(S(soc_resmng_dev_get_mia_res)(3, SOC_RES_AICORE, nullptr, &len), -EINVAL);
    EXPECT_EQ(S(soc_resmng_dev_get_mia_res)(3, SOC_RES_AICORE, &b, nullptr), -EINVAL);
    // The bitmap is one u64 word long, so a length of 2 is refused although id and kind are valid.
    // The value stored before stays.
    EXPECT_EQ(S(soc_resmng_dev_set_mia_res)(3, SOC_RES_AICORE, 1, 2), -EINVAL);
    EXPECT_EQ(S(soc_resmng_dev_set_mia_res)(356, SOC_RES_AICORE, 1, 1), -EINVAL);
    // A later set replaces; clearing forgets every kind.
    ASSERT_EQ(S(soc_resmng_dev_set_mia_res)(3, SOC_RES_AICORE, 0x1ull, 1), 0);
    ASSERT_EQ(S(soc_resmng_dev_get_mia_res)(3, SOC_RES_AICORE, &b, &len), 0);
    EXPECT_EQ(b, 1u);
    S(plimsor_clear_dev)(3);
    EXPECT_EQ(S(soc_resmng_dev_get_mia_res)(3, SOC_RES_AICORE, &b, &len), -ENODEV);
}

TEST_F(Plimsor, JournalAndFailures)
{
    S(plimsor_fail)(PLIMSOR_SET, -EIO, 1);
    EXPECT_EQ(S(soc_resmng_dev_set_mia_res)(0, SOC_RES_AICORE, 0xFF, 1), -EIO);
    u64 b = 0;
    u32 len = 0;
    EXPECT_EQ(S(soc_resmng_dev_get_mia_res)(0, SOC_RES_AICORE, &b, &len), -ENODEV) << "a failed set stores nothing";
    EXPECT_EQ(S(soc_resmng_dev_set_mia_res)(0, SOC_RES_AICORE, 0xFF, 1), 0);
    // Armed only now, after the bitmap is stored, so the -EAGAIN cannot be mistaken for a missing
    // entry, and the next get shows the bitmap survived.
    S(plimsor_fail)(PLIMSOR_GET, -EAGAIN, 1);
    EXPECT_EQ(S(soc_resmng_dev_get_mia_res)(0, SOC_RES_AICORE, &b, &len), -EAGAIN);
    EXPECT_EQ(S(soc_resmng_dev_get_mia_res)(0, SOC_RES_AICORE, &b, &len), 0);

    // A failed set is journalled with the bitmap it was given (0xFF), a failed get with 0, since
    // it had nothing to answer. Injected failures appear like any other call.
    struct plimsor_journal_rec want[] = {
        {PLIMSOR_SET, 0, SOC_RES_AICORE, 0xFF, -EIO},
        {PLIMSOR_GET, 0, SOC_RES_AICORE, 0, -ENODEV},
        {PLIMSOR_SET, 0, SOC_RES_AICORE, 0xFF, 0},
        {PLIMSOR_GET, 0, SOC_RES_AICORE, 0, -EAGAIN},
        {PLIMSOR_GET, 0, SOC_RES_AICORE, 0xFF, 0},
    };
    // Exactly five: arming a failure is not journalled itself. The assertion also stops the test
    // before the loop reads records that do not exist.
    ASSERT_EQ(S(plimsor_journal_count)(), 5u);
    for (u32 i = 0; i < 5; i++) {
        struct plimsor_journal_rec r;
        ASSERT_EQ(S(plimsor_journal_get)(i, &r), 0);
        EXPECT_EQ(r.call, want[i].call) << i;
        EXPECT_EQ(r.bitmap, want[i].bitmap) << i;
        EXPECT_EQ(r.result, want[i].result) << i;
    }
    S(plimsor_journal_clear)();
    EXPECT_EQ(S(plimsor_journal_count)(), 0u);
}

}  // namespace
