// The test waits: a condition that comes, one that never comes and ends at
// its deadline with a message naming it, and threads that hold the virtual
// clock from their start and are joined at the end of their scope.
#include "sim_wait.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <linux/delay.h>
#include <linux/jiffies.h>

#include "kernel_fixture.h"

namespace {

using namespace std::chrono_literals;
using simtest::KernelTest;

TEST(WaitUntil, AConditionThatComesEndsTheWaitAtOnce)
{
    std::atomic<bool> flag{false};
    std::thread t([&] {
        std::this_thread::sleep_for(30ms);
        flag = true;
    });
    auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(simtest::wait_until([&] { return flag.load(); }, "the flag"));
    // Far below the 60 s deadline: the wait ended with the event.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
    t.join();
}

TEST(WaitUntil, AConditionThatNeverComesEndsAtTheDeadlineNamingIt)
{
    auto begin = std::chrono::steady_clock::now();
    ::testing::AssertionResult r = simtest::wait_until([] { return false; }, "the never-set flag", 200ms);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 200ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(std::string("waited 200 ms for the never-set flag, which did not happen"), r.message());
}

using HeldThread = KernelTest;

// The thread holds the clock before its constructor returns: the test's
// sleep cannot move the clock while the thread runs outside the layer, only
// once it sleeps in it.
TEST_F(HeldThread, TheClockWaitsForTheThreadFromItsStart)
{
    unsigned long begin = jiffies;
    std::atomic<unsigned long> seen{0};
    simtest::held_thread t([&] {
        std::this_thread::sleep_for(50ms);  // busy outside the layer
        seen = jiffies;
        msleep(10);
    });
    msleep(100);
    EXPECT_EQ(begin, seen.load());
    EXPECT_GE(jiffies - begin, msecs_to_jiffies(100));
}

// A test that ends early (a failed assertion) leaves no thread behind: the
// scope's end joins it, releasing the clock so that its sleep can end.
TEST_F(HeldThread, TheEndOfItsScopeJoinsItWhileItSleeps)
{
    std::atomic<bool> done{false};
    {
        simtest::held_thread t([&] {
            msleep(5000);
            done = true;
        });
    }
    EXPECT_TRUE(done);
}

}  // namespace
