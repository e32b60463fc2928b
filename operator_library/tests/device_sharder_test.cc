// The device sharder with and without the outside sharder library at its
// path; ctest runs each suite with TORVEL_ROOT pointing at a root that has
// the library or one that has not.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <vector>

#include "aicpu/sharder.h"
#include "pollex/control.h"
#include "tolvane_testing/log_capture.h"

namespace {

// The log capture is opened before the sharder because the lines it must hold are written while
// the sharder is constructed. Has takes the text and the level the line must carry: 1 for the
// successful load here, 2 for the warnings of the fallback test.
TEST(DeviceSharderPresent, HandsTheLoopToTheLibrary)
{
    tolvane_testing::LogCapture cap(0);
    aicpu::DeviceSharder sharder(aicpu::DEVICE);
    EXPECT_TRUE(cap.Has("Device sharder dlopen so[", 1)) << cap.Dump();
    EXPECT_TRUE(cap.Has("/usr/lib64/libpollex.so] success", 1)) << cap.Dump();
    EXPECT_EQ(sharder.GetCPUNum(), pollex::WorkerCount());
    // 777 is 155 pieces of 5 and a remainder of 2, so the end of the range does not fall on a
    // piece boundary. The counters are atomic because pieces may run on several workers at once.
    std::vector<std::atomic<int>> hits(777);
    EXPECT_EQ(sharder.ParallelFor(777, 5,
                                  [&](int64_t b, int64_t e) {
                                      EXPECT_LE(e - b, 5);
                                      for (int64_t i = b; i < e; ++i) {
                                          hits[static_cast<size_t>(i)]++;
                                      }
                                  }),
              aicpu::kSharderRan);
    // A count of exactly 1 rules out both a gap and an overlap between pieces.
    for (auto &h : hits) {
        ASSERT_EQ(h.load(), 1);
    }
}

TEST(DeviceSharderAbsent, FallsBackWithWarnings)
{
    tolvane_testing::LogCapture cap(0);
    aicpu::DeviceSharder sharder(aicpu::DEVICE);
    EXPECT_TRUE(cap.Has("Device sharder dlopen so[", 2)) << cap.Dump();
    EXPECT_EQ(sharder.GetCPUNum(), 1u);
    EXPECT_TRUE(cap.Has("Function[GetCPUNum] is null", 2));
    // Without the library the whole range goes to the work in one call, whatever the piece size: 9
    // with size 2 arrives as (0, 9), not as five pieces. A total of 0 still makes one call, with
    // (0, 0).
    for (int64_t total : {int64_t{0}, int64_t{9}}) {
        std::vector<std::pair<int64_t, int64_t>> ranges;
        sharder.ParallelFor(total, 2, [&](int64_t b, int64_t e) { ranges.emplace_back(b, e); });
        ASSERT_EQ(ranges.size(), 1u);
        EXPECT_EQ(ranges[0], (std::pair<int64_t, int64_t>(0, total)));
    }
    bool called = false;
    sharder.ParallelFor(-3, 1, [&](int64_t, int64_t) { called = true; });
    EXPECT_FALSE(called) << "a negative range is never handed to the work";
    EXPECT_TRUE(cap.Has("Function[ParallelFor] is null", 2));
}

} // namespace
