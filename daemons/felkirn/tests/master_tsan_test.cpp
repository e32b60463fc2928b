// Reports racing with owners being dropped and registered again never
// reach another owner, although descriptors are reused.
#include "felkirn_master.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

namespace {

using namespace Felkirn;

const std::string g_root = felkirn_test::Root();

std::atomic<int> g_wrong{0};
std::atomic<int> g_gotA{0};
std::atomic<int> g_gotB{0};

void Check(TrelmoRequest *req, const char *mine, std::atomic<int> &got)
{
    if (req == nullptr || req->len < 16) {
        return;
    }
    std::string body(reinterpret_cast<const char *>(req->data) + 16, req->len - 16);
    if (body.find(std::string("#") + mine + "#") == std::string::npos) {
        ++g_wrong;
    } else {
        ++got;
    }
}

// An owner closes its end when the manager's pipe ends.
void OnA(int fd, TrelmoRequest *req)
{
    if (req == nullptr) {
        TrelmoClosePipe(fd);
    }
    Check(req, "ownerA", g_gotA);
}
void OnB(int fd, TrelmoRequest *req)
{
    if (req == nullptr) {
        TrelmoClosePipe(fd);
    }
    Check(req, "ownerB", g_gotB);
}

TEST(MasterRace, ReportsNeverReachAnotherOwner)
{
    setenv("PROC_NAME", "felkirn", 1);
    TrelmoServerAttr a{nullptr, OnA, 1000, 1, 0};
    TrelmoServerAttr b{nullptr, OnB, 1000, 1, 0};
    int sa = TrelmoCreateServer("ownerA", &a);
    int sb = TrelmoCreateServer("ownerB", &b);
    ASSERT_GE(sa, 0);
    ASSERT_GE(sb, 0);
    FelkirnMaster master;
    ASSERT_TRUE(master.RegServiceCallBack("ownerA", 0, nullptr, getpid()));
    ASSERT_TRUE(master.RegServiceCallBack("ownerB", 0, nullptr, getpid()));

    std::atomic<bool> stop{false};
    auto reporter = [&](const char *owner) {
        Message::AppStateInfo s;
        s.appName = owner;
        for (uint32_t i = 0; !stop.load(); ++i) {
            s.pid = i;
            (void)master.ReportAppState({s}, owner);
        }
    };
    std::thread ra(reporter, "ownerA");
    std::thread rb(reporter, "ownerB");
    for (int round = 0; round < 40; ++round) {
        // Dropped descriptors are given out again to the other owner.
        EXPECT_TRUE(master.UnRegServiceCallBack("ownerA"));
        EXPECT_TRUE(master.UnRegServiceCallBack("ownerB"));
        EXPECT_TRUE(master.RegServiceCallBack("ownerB", 0, nullptr, getpid()));
        EXPECT_TRUE(master.RegServiceCallBack("ownerA", 0, nullptr, getpid()));
    }
    // Both owners are registered again now. On a loaded machine a reporter
    // may not have run at all during the rounds, so the reporters go on
    // until each owner has had a report of its own.
    EXPECT_TRUE(felkirn_test::WaitFor([] { return g_gotA.load() > 0 && g_gotB.load() > 0; }));
    stop = true;
    ra.join();
    rb.join();
    EXPECT_TRUE(master.UnRegServiceCallBack("ownerA"));
    EXPECT_TRUE(master.UnRegServiceCallBack("ownerB"));
    EXPECT_EQ(g_wrong.load(), 0);
    TrelmoDestroyServer(sa);
    TrelmoDestroyServer(sb);
}

} // namespace
