// Host sharder cost model, and coverage of the library's own pool.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "aicpu/cpu_kernel_context.h"
#include "aicpu/cpu_kernel_utils.h"
#include "aicpu/eigen_threadpool.h"
#include "aicpu/sharder.h"
#include "tolvane_testing/log_capture.h"

namespace {

struct CostCase {
    int64_t total;
    int64_t unit;
    int32_t cores;
    double cost;
};

TEST(HostSharderCost, Table)
{
    const CostCase cases[] = {
        {10, 10, 8, 4000.0},        // one unit: 40000 / total
        {1, 5, 8, 40000.0},
        {100, 50, 8, 3200.0},       // 100 / 8 = 12 < 50: 160000 / 50
        {1000, 10, 8, 1280.0},      // max(210, 1280)
        {20, 3, 4, 32000.0},        // 20 / 4 = 5 >= 3: max(10500, 32000)
        {1000, 10, 1, 210.0},       // max(210, 160)
    };
    for (const CostCase &c : cases) {
        EXPECT_DOUBLE_EQ(aicpu::EigenThreadPool::PerUnitCost(c.total, c.unit, c.cores), c.cost)
            << c.total << "/" << c.unit << "/" << c.cores;
    }
}

TEST(HostSharder, RefusesUnusableArguments)
{
    aicpu::HostSharder sharder(aicpu::HOST);
    for (auto [total, unit] : {std::pair<int64_t, int64_t>{0, 1}, {-5, 1}, {10, 0}, {10, -1}}) {
        tolvane_testing::LogCapture cap(0);
        bool called = false;
        EXPECT_EQ(sharder.ParallelFor(total, unit, [&](int64_t, int64_t) { called = true; }), aicpu::kSharderRefused);
        EXPECT_FALSE(called);
        EXPECT_TRUE(cap.Has("Invalid param: total[", 2)) << cap.Dump();
    }
}

TEST(HostSharder, EveryIndexOnceFromManyThreads)
{
    aicpu::HostSharder sharder(aicpu::HOST);
    constexpr int kCallers = 6;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kCallers; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 10; ++round) {
                const int64_t total = 2000 + 13 * t + round;
                std::vector<std::atomic<int>> hits(static_cast<size_t>(total));
                sharder.ParallelFor(total, 1 + t, [&](int64_t b, int64_t e) {
                    for (int64_t i = b; i < e; ++i) {
                        hits[static_cast<size_t>(i)]++;
                    }
                });
                for (auto &h : hits) {
                    if (h.load() != 1) {
                        failures++;
                    }
                }
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

// Work that throws on pool threads must not end the process: the first
// exception reaches the caller of the pool, and a kernel's parallel loop
// reports it as a failed launch (2).
TEST(HostSharder, ExceptionOfTheWorkFailsTheLoop)
{
    aicpu::HostSharder sharder(aicpu::HOST);
    std::atomic<int64_t> ran{0};
    auto work = [&](int64_t b, int64_t e) {
        ran += e - b;
        if (b == 0 || e == 4000) {
            throw std::runtime_error("range failed");
        }
    };
    EXPECT_THROW(sharder.ParallelFor(4000, 10, work), std::runtime_error);
    EXPECT_EQ(ran.load(), 4000) << "every range ran before the exception came back";

    aicpu::CpuKernelContext ctx(aicpu::HOST);
    tolvane_testing::LogCapture cap(0);
    ran = 0;
    EXPECT_EQ(aicpu::CpuKernelUtils::ParallelFor(ctx, 4000, 10, work), 2u);
    EXPECT_TRUE(cap.Has("failed with exception: range failed", 3)) << cap.Dump();
    ran = 0;
    EXPECT_EQ(aicpu::CpuKernelUtils::ParallelFor(ctx, 4000, 10, [&](int64_t b, int64_t e) { ran += e - b; }), 0u)
        << "the pool keeps working after a failed loop";
    EXPECT_EQ(ran.load(), 4000);
}

} // namespace
