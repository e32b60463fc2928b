// The sharder stand-in: coverage, range bounds, concurrency, nesting, and
// the recorded event functions.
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

struct CoverCase {
    int64_t total;
    int64_t unit;
};

class ParallelForCover : public ::testing::TestWithParam<CoverCase> {};

TEST_P(ParallelForCover, EveryIndexOnceAndRangesWithinTheUnit)
{
    const CoverCase c = GetParam();
    std::vector<std::atomic<int>> hits(static_cast<size_t>(c.total > 0 ? c.total : 0));
    std::atomic<int64_t> longest{0};
    std::atomic<bool> bad{false};
    aicpu::SharderNonBlock::GetInstance().ParallelFor(c.total, c.unit, [&](int64_t b, int64_t e) {
        if (b < 0 || e > c.total || b >= e) {
            bad = true;
            return;
        }
        int64_t len = e - b;
        int64_t cur = longest.load();
        while (len > cur && !longest.compare_exchange_weak(cur, len)) {
        }
        for (int64_t i = b; i < e; ++i) {
            hits[static_cast<size_t>(i)].fetch_add(1);
        }
    });
    EXPECT_FALSE(bad);
    for (size_t i = 0; i < hits.size(); ++i) {
        ASSERT_EQ(hits[i].load(), 1) << "index " << i;
    }
    if (c.unit > 0) {
        EXPECT_LE(longest.load(), c.unit);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ParallelForCover,
                         ::testing::Values(CoverCase{0, 4}, CoverCase{-3, 1}, CoverCase{1, 1}, CoverCase{1, 0},
                                           CoverCase{7, 3}, CoverCase{100, 1}, CoverCase{1000, 0},
                                           CoverCase{1000, -5}, CoverCase{10007, 64}, CoverCase{64, 1000},
                                           // fewer ranges than threads, and counts that do not
                                           // split evenly over them
                                           CoverCase{2, 1}, CoverCase{13, 1}, CoverCase{1000, 999},
                                           CoverCase{517, 5}));

TEST(ParallelFor, ManyCallersAtOnce)
{
    constexpr int kCallers = 8;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kCallers; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                const int64_t total = 500 + t * 37 + round;
                std::vector<std::atomic<int>> hits(static_cast<size_t>(total));
                ParallelFor(total, 7, [&](int64_t b, int64_t e) {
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

TEST(ParallelFor, NestedCallsComplete)
{
    std::atomic<int64_t> sum{0};
    ParallelFor(16, 1, [&](int64_t, int64_t) {
        ParallelFor(100, 3, [&](int64_t b, int64_t e) { sum += e - b; });
    });
    EXPECT_EQ(sum.load(), 1600);
}

TEST(ParallelFor, UsesSeveralThreadsWhenThereAreWorkers)
{
    if (GetCPUNum() < 2) {
        GTEST_SKIP() << "one worker";
    }
    std::mutex mu;
    std::set<std::thread::id> ids;
    ParallelFor(64, 1, [&](int64_t, int64_t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::lock_guard<std::mutex> lock(mu);
        ids.insert(std::this_thread::get_id());
    });
    EXPECT_GT(ids.size(), 1u);
}

// Calls back to back reuse the same stack slot for their job: a worker that
// still ran a range of a call after it returned would run it inside the
// next call, or count an index twice.
TEST(ParallelFor, BackToBackCallsKeepTheirRangesToThemselves)
{
    std::atomic<bool> inCall{false};
    std::atomic<int> strays{0};
    std::atomic<int> miscounts{0};
    std::vector<std::atomic<int>> hits(97);
    for (int call = 0; call < 3000; ++call) {
        const int64_t total = 1 + call % 97;
        for (int64_t i = 0; i < total; ++i) {
            hits[static_cast<size_t>(i)].store(0, std::memory_order_relaxed);
        }
        inCall = true;
        ParallelFor(total, 1 + call % 3, [&](int64_t b, int64_t e) {
            if (!inCall.load()) {
                strays++;
            }
            for (int64_t i = b; i < e; ++i) {
                hits[static_cast<size_t>(i)]++;
            }
        });
        inCall = false;
        for (int64_t i = 0; i < total; ++i) {
            if (hits[static_cast<size_t>(i)].load() != 1) {
                miscounts++;
            }
        }
    }
    EXPECT_EQ(strays.load(), 0) << "ranges ran after their call returned";
    EXPECT_EQ(miscounts.load(), 0);
}

// A caller held on one CPU while the workers may run elsewhere still gets
// their help: only workers held on the caller's own CPU make a call run on
// the caller alone.
TEST(ParallelFor, APinnedCallerStillGetsHelpFromFreeWorkers)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    if (CPU_COUNT(&allowed) < 2 || GetCPUNum() < 1) {
        GTEST_SKIP() << "one CPU or no worker";
    }
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed)) {
        ++cpu;
    }
    std::atomic<bool> helped{false};
    std::atomic<bool> timedOut{false};
    std::thread caller([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (sched_setaffinity(0, sizeof(one), &one) != 0) {
            timedOut = true;
            return;
        }
        const std::thread::id self = std::this_thread::get_id();
        ParallelFor(8, 1, [&](int64_t, int64_t) {
            if (std::this_thread::get_id() != self) {
                helped = true;
                return;
            }
            // The caller's ranges hold until a worker has run one.
            if (!simtest::wait_until([&] { return helped.load(); }, "a worker's range")) {
                timedOut = true;
            }
        });
    });
    caller.join();
    EXPECT_FALSE(timedOut.load());
    EXPECT_TRUE(helped.load());
}

// Each thread starts on a block of ranges of its own; ranges left in the
// block of a thread that is busy elsewhere are taken by the others. Here
// every worker is held in another call, so a second caller must run every
// block, its own and each worker's, by itself.
TEST(ParallelFor, BlocksOfBusyWorkersAreTakenByTheCaller)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    if (CPU_COUNT(&allowed) < 2) {
        GTEST_SKIP() << "one CPU: calls run on their caller";
    }
    const int64_t threads = static_cast<int64_t>(GetCPUNum()) + 1;
    std::atomic<int64_t> held{0};
    std::atomic<bool> release{false};
    std::atomic<bool> secondDone{false};
    std::atomic<bool> timedOut{false};
    std::vector<std::atomic<int>> hits(static_cast<size_t>(threads * 3));
    simtest::thread_group group;
    // Declared after the group: on any early return the held ranges are let
    // go before the group joins the callers.
    struct Release {
        std::atomic<bool> &flag;
        ~Release() { flag = true; }
    } releaseOnExit{release};
    group.add([&] {
        // One range per thread, each held until the test lets go.
        ParallelFor(threads, 1, [&](int64_t, int64_t) {
            held++;
            if (!simtest::wait_until([&] { return release.load(); }, "the release of the held ranges")) {
                timedOut = true;
            }
        });
    });
    ASSERT_TRUE(simtest::wait_until([&] { return held.load() == threads; }, "every thread held in the first call"));
    group.add([&] {
        ParallelFor(threads * 3, 1, [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i) {
                hits[static_cast<size_t>(i)]++;
            }
        });
        secondDone = true;
    });
    EXPECT_TRUE(simtest::wait_until([&] { return secondDone.load(); }, "the second call, run by its caller alone"));
    release = true;
    group.join();
    EXPECT_FALSE(timedOut.load());
    for (size_t i = 0; i < hits.size(); ++i) {
        EXPECT_EQ(hits[i].load(), 1) << "index " << i;
    }
}

// Idle workers look for work only for a short while: after the last call
// every worker goes to sleep.
TEST(Pool, IdleWorkersGoToSleep)
{
    std::atomic<int64_t> sum{0};
    ParallelFor(1000, 10, [&](int64_t b, int64_t e) { sum += e - b; });
    ASSERT_EQ(sum.load(), 1000);
    EXPECT_TRUE(simtest::wait_until([] { return pollex::SleepingWorkers() == pollex::WorkerCount(); },
                                    "every worker asleep"));
}

TEST(ParallelFor, CallerSeesAnExceptionAfterAllRangesEnded)
{
    std::atomic<int> ran{0};
    EXPECT_THROW(ParallelFor(8, 1,
                             [&](int64_t b, int64_t) {
                                 ran++;
                                 if (b == 0) {
                                     throw 1;
                                 }
                             }),
                 int);
    EXPECT_EQ(ran.load(), 8);
}

TEST(CpuNum, MatchesTheWorkers)
{
    EXPECT_GE(GetCPUNum(), 1u);
    EXPECT_EQ(GetCPUNum(), aicpu::SharderNonBlock::GetInstance().GetCPUNum());
    EXPECT_EQ(GetCPUNum(), pollex::WorkerCount());
}

TEST(Events, NotifyRecordsKeepTheBytes)
{
    pollex::ClearNotifyRecords();
    unsigned char rec[40] = {};
    rec[0] = 3;
    rec[39] = 9;
    AicpuNotifyWait(rec, sizeof(rec));
    std::thread([] {
        unsigned char other[4] = {1, 2, 3, 4};
        AicpuNotifyWait(other, 4);
    }).join();
    EXPECT_TRUE(pollex::WaitNotifyCount(2, 1000));
    auto recs = pollex::NotifyRecords();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0], std::string(reinterpret_cast<char *>(rec), 40));
    EXPECT_EQ(recs[1], std::string("\x01\x02\x03\x04", 4));
    pollex::ClearNotifyRecords();
}

TEST(Events, CallbacksFireAsRegistered)
{
    pollex::ClearEventCallbacks();
    int fired = 0;
    void *seen = nullptr;
    aicpu::EventCallback cb = [&](void *arg) {
        fired++;
        seen = arg;
    };
    EXPECT_EQ(AicpuRegEventCb(6, 1, cb), 0);
    EXPECT_NE(AicpuRegEventCb(6, 1, cb), 0) << "one callback per event pair";
    int token = 0;
    EXPECT_TRUE(pollex::FireEvent(6, 1, &token));
    EXPECT_TRUE(pollex::FireEvent(6, 1, nullptr));
    EXPECT_EQ(fired, 2);
    EXPECT_EQ(seen, nullptr);
    AicpuUnregEventCb(6, 1);
    EXPECT_FALSE(pollex::FireEvent(6, 1, nullptr));

    EXPECT_EQ(AicpuRegEventCbWithTimes(7, 2, cb, 2), 0);
    EXPECT_TRUE(pollex::FireEvent(7, 2, nullptr));
    EXPECT_TRUE(pollex::HasEventCallback(7, 2));
    EXPECT_TRUE(pollex::FireEvent(7, 2, nullptr));
    EXPECT_FALSE(pollex::HasEventCallback(7, 2)) << "dropped after its count";
    EXPECT_EQ(fired, 4);
    EXPECT_NE(AicpuRegEventCb(8, 0, aicpu::EventCallback()), 0) << "an empty callback is refused";
}

TEST(Events, ACallbackMayRegisterAgain)
{
    pollex::ClearEventCallbacks();
    int fired = 0;
    aicpu::EventCallback again;
    again = [&](void *) {
        fired++;
        if (fired < 3) {
            EXPECT_EQ(AicpuRegEventCbWithTimes(9, 9, again, 1), 0);
        }
    };
    ASSERT_EQ(AicpuRegEventCbWithTimes(9, 9, again, 1), 0);
    while (pollex::FireEvent(9, 9, nullptr)) {
    }
    EXPECT_EQ(fired, 3);
}

} // namespace
