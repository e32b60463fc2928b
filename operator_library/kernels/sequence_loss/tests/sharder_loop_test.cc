// The checked item loop over the outside sharder: every item once, and a
// loop that does not finish is reported as a failure.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "sequence_loss/outside_sharder.h"

namespace {

using aicpu::seqloss::ParallelForItems;

TEST(ParallelForItems, EveryItemExactlyOnce)
{
    for (int64_t total : {1, 2, 7, 64, 1000}) {
        std::vector<std::atomic<int>> seen(static_cast<size_t>(total));
        ASSERT_TRUE(ParallelForItems(total, [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) seen[i].fetch_add(1);
        }));
        for (int64_t i = 0; i < total; ++i) EXPECT_EQ(seen[i].load(), 1) << total << " " << i;
    }
}

TEST(ParallelForItems, FailuresAreReported)
{
    EXPECT_TRUE(ParallelForItems(0, [](int64_t, int64_t) { FAIL() << "no item expected"; }));
    EXPECT_FALSE(ParallelForItems(-1, [](int64_t, int64_t) {}));
    // A work function that throws on one item (as an allocation failure
    // would) makes the whole loop fail, after every range has ended.
    EXPECT_FALSE(ParallelForItems(16, [](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            if (i == 5) throw std::runtime_error("item 5");
        }
    }));
}

} // namespace
