// The message-buffer capability test against the HAL this program links:
// the full one (EXPECT_CAPABLE 1) or one lacking one of the three functions.
#include <gtest/gtest.h>

#include "kernel_util.h"

TEST(HalCapability, MatchesTheLinkedHal)
{
    EXPECT_EQ(IsHalMbufSupported(), EXPECT_CAPABLE != 0);
}
