// Heartbeat checks against real beats from this process and a child.
#include "brimsey/brimsey.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Event {
    std::string name;
    int32_t pid;
    uint32_t status;
};

std::mutex g_mu;
std::vector<Event> g_events;

bool Notify(const char *name, size_t len, int32_t pid, uint32_t status)
{
    std::lock_guard<std::mutex> lock(g_mu);
    g_events.push_back({std::string(name, len), pid, status});
    return true;
}

std::vector<Event> Events()
{
    std::lock_guard<std::mutex> lock(g_mu);
    return g_events;
}

template <typename Pred>
bool WaitFor(Pred pred, int ms = 60000)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class BrimseyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/brimsey_test_XXXXXX";
        root_ = mkdtemp(tmpl);
        setenv("TORVEL_ROOT", root_.c_str(), 1);
        mkdir((root_ + "/etc").c_str(), 0755);
        mkdir((root_ + "/etc/brimsey").c_str(), 0755);
        std::ofstream(root_ + "/etc/brimsey/timeout_ms") << "200\n";
    }
    static void TearDownTestSuite()
    {
        nftw(root_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
    void TearDown() override
    {
        DisableAllCheckHeartBeat();
        std::lock_guard<std::mutex> lock(g_mu);
        g_events.clear();
    }
    static std::string root_;
};
std::string BrimseyTest::root_;

TEST_F(BrimseyTest, SilenceIsLostAndTheNextBeatRecovers)
{
    ASSERT_EQ(RegisterCheckHeartBeat("svc", 3, getpid(), Notify), 0);
    ASSERT_TRUE(WaitFor([] { return !Events().empty(); }));
    EXPECT_EQ(Events()[0].name, "svc");
    EXPECT_EQ(Events()[0].pid, getpid());
    EXPECT_EQ(Events()[0].status, BRIMSEY_STATUS_LOST);
    // Lost is told once, however long the silence lasts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Events().size(), 1u);
    ASSERT_EQ(BrimseyHeartBeat("svc"), 0);
    ASSERT_TRUE(WaitFor([] { return Events().size() == 2; }));
    EXPECT_EQ(Events()[1].status, BRIMSEY_STATUS_RECOVERY);
}

TEST_F(BrimseyTest, BeatsCountOnlyFromTheRegisteredProcess)
{
    pid_t child = fork();
    if (child == 0) {
        for (;;) {
            BrimseyHeartBeat("svc");
            usleep(20000);
        }
    }
    // Registered for another pid (ours): the child's beats do not keep it.
    ASSERT_EQ(RegisterCheckHeartBeat("svc", 3, getpid(), Notify), 0);
    EXPECT_TRUE(WaitFor([] { return !Events().empty(); }));
    // Registered for the child, as lost: only a beat counted from the child
    // can report its recovery. (Asserting "no silence" for a while would
    // fail whenever the child is starved longer than the window.)
    DisableAllCheckHeartBeat();
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_events.clear();
    }
    ASSERT_EQ(RegisterCheckHeartBeatLost("svc", 3, child, Notify), 0);
    EXPECT_TRUE(WaitFor([] { return !Events().empty(); }));
    ASSERT_FALSE(Events().empty());
    EXPECT_EQ(Events()[0].status, BRIMSEY_STATUS_RECOVERY);
    EXPECT_EQ(Events()[0].pid, child);
    // Once the child is gone the check is lost for good.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(WaitFor([] {
        auto ev = Events();
        return ev.size() >= 2 && ev.back().status == BRIMSEY_STATUS_LOST;
    }));
}

TEST_F(BrimseyTest, ACheckRegisteredAsLostOnlyReportsItsRecovery)
{
    ASSERT_EQ(RegisterCheckHeartBeatLost("svc", 3, getpid(), Notify), 0);
    // Already lost: the silence is not told again.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(Events().empty());
    ASSERT_EQ(BrimseyHeartBeat("svc"), 0);
    ASSERT_TRUE(WaitFor([] { return !Events().empty(); }));
    EXPECT_EQ(Events()[0].status, BRIMSEY_STATUS_RECOVERY);
    // Recovered, it is judged as any other check.
    ASSERT_TRUE(WaitFor([] { return Events().size() == 2; }));
    EXPECT_EQ(Events()[1].status, BRIMSEY_STATUS_LOST);
    EXPECT_EQ(RegisterCheckHeartBeatLost("x", 1, 0, Notify), -EINVAL);
}

TEST_F(BrimseyTest, UnregisteredChecksStaySilentAndArgumentsAreChecked)
{
    ASSERT_EQ(RegisterCheckHeartBeat("gone", 4, getpid(), Notify), 0);
    EXPECT_EQ(UnregisterCheckHeartBeat("gone", 4), 0);
    EXPECT_EQ(UnregisterCheckHeartBeat("gone", 4), -ENOENT);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(Events().empty());
    std::string longName(BRIMSEY_MAX_NAME + 1, 'n');
    EXPECT_EQ(RegisterCheckHeartBeat("", 0, getpid(), Notify), -EINVAL);
    EXPECT_EQ(RegisterCheckHeartBeat(longName.c_str(), longName.size(), getpid(), Notify), -EINVAL);
    EXPECT_EQ(RegisterCheckHeartBeat("x", 1, 0, Notify), -EINVAL);
    EXPECT_EQ(RegisterCheckHeartBeat("x", 1, getpid(), nullptr), -EINVAL);
    EXPECT_EQ(BrimseyHeartBeat(""), -EINVAL);
}

} // namespace
