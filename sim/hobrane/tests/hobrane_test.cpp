// The shared-memory service: a node per device from the NUMA description,
// a test's setting, and injected failures.
#include <gtest/gtest.h>

#include "kernel_fixture.h"
#include <linux/errno.h>

#include "hobrane.h"

namespace {

#define HB(fn) SIM_EXPORT(fn)

using HobraneTest = simtest::KernelTest;

TEST_F(HobraneTest, NodePerDeviceSettingAndFailures)
{
    sim_numa_set_nodes({{1UL << 30, -1, 0x2}, {1UL << 30, -1, 0x1}, {1UL << 30, -1, 0x3}});
    ASSERT_EQ(sim_module_load("hobrane"), 0);
    auto *get = HB(hal_kernel_numa_get_nid);
    EXPECT_EQ(get(0), 1) << "device 0's first AI node";
    EXPECT_EQ(get(1), 0);
    EXPECT_EQ(get(7), -ENODEV) << "no node holds device 7";
    HB(hobrane_set_nid)(7, 2);
    EXPECT_EQ(get(7), 2);
    HB(hobrane_set_nid)(7, -1);
    EXPECT_EQ(get(7), -ENODEV);
    HB(hobrane_fail_next)(-EIO, 1);
    EXPECT_EQ(get(0), -EIO);
    EXPECT_EQ(get(0), 1) << "one failure only";
    EXPECT_EQ(HB(hobrane_query_count)(), 7);
}

}  // namespace
