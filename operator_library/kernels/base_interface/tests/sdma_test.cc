// With the HAL copy present, a push copies through it and a failed copy
// fails the push and empties the table.
#include <gtest/gtest.h>

#include <atomic>

#include "kernel_launch.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/log_capture.h"
#include "tolvane_testing/wire.h"

// Runs the stack kernels in a process that provides halSdmaCopy, to show that a push goes through
// it and passes on its failure. The two atomics are the copy's call counter and its failure
// switch. The stack table outlives a launch, so each test starts with StackInit on the index it
// uses.
extern std::atomic<int> g_sdmaCalls;
extern std::atomic<int> g_sdmaFailWith;

namespace {

using base_interface_test::Launch;
using tolvane_testing::LaunchBlock;
using tolvane_testing::NodeDefWire;

uint32_t RunStack(const char *entry, const std::string &nodeDef, const void *addr = nullptr)
{
    LaunchBlock b;
    if (addr != nullptr) {
        b.AddIoAddr(addr);
    }
    b.NodeDef(nodeDef);
    return Launch(entry, b);
}

TEST(StackSdmaTest, PushCopiesThroughTheHal)
{
    const int16_t v[2] = {7, -7};
    ASSERT_EQ(RunStack("StackInit", NodeDefWire().AttrInt("index", 4).str()), 0u);
    // The counter runs for the whole process, so the test compares against its value before the
    // push.
    const int before = g_sdmaCalls.load();
    ASSERT_EQ(RunStack("StackPush", NodeDefWire().Input(6, {2}).AttrInt("index", 4).str(), v), 0u);
    EXPECT_EQ(g_sdmaCalls.load(), before + 1);
    int16_t out[2] = {};
    ASSERT_EQ(RunStack("StackPop", NodeDefWire().Output(6, {2}).AttrInt("index", 4).str(), out), 0u);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[1], -7);
}

TEST(StackSdmaTest, FailedCopyFailsThePushAndEmptiesTheTable)
{
    const int16_t v[2] = {7, -7};
    ASSERT_EQ(RunStack("StackInit", NodeDefWire().AttrInt("index", 4).str()), 0u);
    ASSERT_EQ(RunStack("StackInit", NodeDefWire().AttrInt("index", 5).str()), 0u);
    tolvane_testing::LogCapture log;
    g_sdmaFailWith = 507;
    // The copy's code 507 goes to the log, while the push itself returns 4.
    EXPECT_EQ(RunStack("StackPush", NodeDefWire().Input(6, {2}).AttrInt("index", 4).str(), v), 4u);
    // The switch makes copies fail until it is cleared.
    g_sdmaFailWith = 0;
    EXPECT_TRUE(log.Has("memcpy error: 507", 3)) << log.Dump();
    int16_t out[2] = {};
    EXPECT_EQ(RunStack("StackPop", NodeDefWire().Output(6, {2}).AttrInt("index", 5).str(), out), 2u);
}

} // namespace
