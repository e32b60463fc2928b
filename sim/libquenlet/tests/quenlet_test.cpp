// The run-mode switch: accepted and refused modes, injected failures, and
// what the control records.
#include <gtest/gtest.h>

#include "quenlet/control.h"
#include "quenlet/train_mode.h"

TEST(Quenlet, SetsRecordsAndRefuses)
{
    quenlet::Reset();
    EXPECT_EQ(GetTrainMode(), QUENLET_MODE_INFERENCE);
    EXPECT_EQ(SetTrainMode(QUENLET_MODE_TRAIN), 0);
    EXPECT_EQ(GetTrainMode(), QUENLET_MODE_TRAIN);
    EXPECT_EQ(SetTrainMode(7), 1) << "unknown mode";
    EXPECT_EQ(GetTrainMode(), QUENLET_MODE_TRAIN);
    quenlet::FailSetTrainMode(5);
    EXPECT_EQ(SetTrainMode(QUENLET_MODE_INFERENCE), 5);
    EXPECT_EQ(GetTrainMode(), QUENLET_MODE_TRAIN) << "a refused call changes nothing";
    EXPECT_EQ(SetTrainMode(QUENLET_MODE_INFERENCE), 0);
    EXPECT_EQ(quenlet::TrainModeCalls(), (std::vector<int32_t>{1, 7, 0, 0}));
    quenlet::Reset();
    EXPECT_TRUE(quenlet::TrainModeCalls().empty());
    EXPECT_EQ(GetTrainMode(), QUENLET_MODE_INFERENCE);
}
