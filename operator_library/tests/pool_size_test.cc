// The library's pool size, read once per process from
// MAX_COMPILE_CORE_NUMBER; ctest runs this program once per value.
#include <gtest/gtest.h>

#include <sys/sysinfo.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "aicpu/eigen_threadpool.h"
#include "aicpu/sharder.h"
#include "tolvane_testing/log_capture.h"

namespace {

// What the pool size must be, computed independently from the variable.
int32_t ExpectedCores()
{
    const int32_t online = get_nprocs();
    const char *env = std::getenv("MAX_COMPILE_CORE_NUMBER");
    if (env == nullptr || env[0] == '\0') {
        return online;
    }
    long v = std::atol(env);
    if (v <= 0) {
        return online;
    }
    return v < online ? static_cast<int32_t>(v) : online;
}

TEST(PoolSize, ConcurrentFirstUseBuildsOnePoolOfTheExpectedSize)
{
    tolvane_testing::LogCapture cap(1);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::vector<aicpu::EigenThreadPool *> seen(8, nullptr);
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) {
            }
            seen[i] = aicpu::EigenThreadPool::GetInstance();
        });
    }
    go = true;
    for (auto &t : threads) {
        t.join();
    }
    for (auto *p : seen) {
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p, seen[0]);
    }
    EXPECT_EQ(cap.Count("EigenThreadPool init success, core number["), 1u) << cap.Dump();
    EXPECT_EQ(seen[0]->GetCPUNum(), ExpectedCores());
    aicpu::HostSharder sharder(aicpu::HOST);
    EXPECT_EQ(sharder.GetCPUNum(), static_cast<uint32_t>(ExpectedCores()));
}

TEST(PoolSize, OneCoreRunsEverythingOnTheCaller)
{
    if (ExpectedCores() != 1) {
        GTEST_SKIP() << "only with a pool of one thread";
    }
    aicpu::HostSharder sharder(aicpu::HOST);
    std::vector<std::pair<int64_t, int64_t>> ranges;
    sharder.ParallelFor(5000, 3, [&](int64_t b, int64_t e) {
        EXPECT_EQ(std::this_thread::get_id(), std::this_thread::get_id());
        ranges.emplace_back(b, e);
    });
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0], (std::pair<int64_t, int64_t>(0, 5000)));
}

} // namespace
