// The sharder stand-in in a process held on one CPU: the workers share the
// caller's only CPU, so a call runs on the caller, range by range.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "pollex/control.h"
#include "pollex/sharder.h"
#include "sim_wait.h"

namespace {

// Holds the process on the first CPU it may use before the pool (built at
// the first call) starts its workers, which inherit that CPU.
const bool kPinned = [] {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        return false;
    }
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &set)) {
        ++cpu;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof(one), &one) == 0;
}();

class OneCpu : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kPinned);
        // Every worker has read its CPU once it slept.
        ASSERT_TRUE(simtest::wait_until([] { return pollex::SleepingWorkers() == pollex::WorkerCount(); },
                                        "every worker asleep"));
    }
};

TEST_F(OneCpu, EveryRangeRunsOnTheCallerWithinItsUnit)
{
    struct Case {
        int64_t total;
        int64_t unit;
    };
    for (const Case c : {Case{64, 1}, Case{1000, 7}, Case{10007, 0}, Case{5, 100}}) {
        const std::thread::id self = std::this_thread::get_id();
        std::vector<int> hits(static_cast<size_t>(c.total), 0);  // plain ints: one thread
        bool elsewhere = false;
        int64_t longest = 0;
        ParallelFor(c.total, c.unit, [&](int64_t b, int64_t e) {
            elsewhere = elsewhere || std::this_thread::get_id() != self;
            longest = (std::max)(longest, e - b);
            for (int64_t i = b; i < e; ++i) {
                hits[static_cast<size_t>(i)]++;
            }
        });
        EXPECT_FALSE(elsewhere) << c.total << "/" << c.unit;
        if (c.unit > 0) {
            EXPECT_LE(longest, c.unit);
        }
        for (size_t i = 0; i < hits.size(); ++i) {
            ASSERT_EQ(hits[i], 1) << c.total << "/" << c.unit << " index " << i;
        }
    }
}

TEST_F(OneCpu, AnExceptionComesAfterEveryRangeRan)
{
    int ran = 0;
    EXPECT_THROW(ParallelFor(8, 1,
                             [&](int64_t b, int64_t) {
                                 ran++;
                                 if (b == 3) {
                                     throw 3;
                                 }
                             }),
                 int);
    EXPECT_EQ(ran, 8);
}

TEST_F(OneCpu, NestedCallsComplete)
{
    int64_t sum = 0;
    ParallelFor(16, 1, [&](int64_t, int64_t) { ParallelFor(100, 3, [&](int64_t b, int64_t e) { sum += e - b; }); });
    EXPECT_EQ(sum, 1600);
}

} // namespace
