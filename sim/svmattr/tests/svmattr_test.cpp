// The SVM attribute check: regions per process and kind, ranges inside and
// across their ends, unknown processes, bad arguments, injected failures.
#include <gtest/gtest.h>

#include "kernel_fixture.h"
#include <linux/errno.h>

#include "svmattr.h"

namespace {

// Loads the module and calls its exported functions through SV. A table of checks runs against two
// regions of process 100, followed by an injected failure, removal of the regions and unloading.
#define SV(fn) SIM_EXPORT(fn)

using SvmattrTest = simtest::KernelTest;

TEST_F(SvmattrTest, RegionsDecidePerProcessAndKind)
{
    ASSERT_EQ(sim_module_load("svmattr"), 0);
    ASSERT_EQ(SV(svmattr_add_region)(100, 0x10000, 0x2000, 1), 0);
    ASSERT_EQ(SV(svmattr_add_region)(100, 0x40000, 0x1000, 2), 0);
    EXPECT_EQ(SV(svmattr_add_region)(100, 0x50000, 0x1000, 3), -EINVAL);
    auto *check = SV(hal_kernel_svm_check_mem_attribute);
    // 0x11fff is the last byte of the first region, so length 2 crosses its end; 0x40800 + 0x800
    // stops exactly at the second one's end and passes.
    const struct {
        u32 pid;
        u64 addr, len;
        u32 kind;
        int expect;
    } cases[] = {
        {100, 0x10000, 1, 1, 0},           {100, 0x11fff, 1, 1, 0},
        {100, 0x11fff, 2, 1, -EFAULT},     {100, 0x10000, 1, 2, -EFAULT},
        {100, 0x40800, 0x800, 2, 0},       {101, 0x10000, 1, 1, SVMATTR_NO_DECISION},
        {100, 0x10000, 1, 0, -EINVAL},     {100, ~0ull, 2, 1, -EINVAL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(check(c.pid, c.addr, c.len, c.kind), c.expect) << std::hex << c.addr << "+" << c.len;
    // A count of 1 is used up by the next check alone.
    SV(svmattr_fail_next)(-EIO, 1);
    EXPECT_EQ(check(100, 0x10000, 1, 1), -EIO);
    SV(svmattr_clear_process)(100);
    // With its regions gone the process is unknown, which gives no decision instead of -EFAULT.
    EXPECT_EQ(check(100, 0x10000, 1, 1), SVMATTR_NO_DECISION);
    EXPECT_EQ(sim_module_unload("svmattr"), 0);
}

}  // namespace
