// The assist-function registry, called directly.
#include <gtest/gtest.h>

#include "aicpu_assist_op_factory.h"
#include "tolvane_testing/log_capture.h"

namespace {

TEST(AssistRegistryTest, SecondRegistrationKeepsTheFirst)
{
    tolvane_testing::LogCapture log;
    bool replacementCalled = false;
    aicpu::GetAssistOpFunctionMap().RegisterOpFunction(
        "topkv2", [&](const auto &, const auto &, const auto &, const auto &) {
            replacementCalled = true;
            return 0u;
        });
    EXPECT_TRUE(log.Has("assistOpFunc name = topkv2 already registe.", 2)) << log.Dump();
    // The registered function still runs: with no inputs it refuses.
    EXPECT_EQ(aicpu::GetAssistOpFunctionMap().CallOpFunction({}, {}, {}, {}, "topkv2"), 1u);
    EXPECT_FALSE(replacementCalled);
    EXPECT_TRUE(log.Has("get assistOpFunc name = topkv2.", 1)) << log.Dump();
}

} // namespace
