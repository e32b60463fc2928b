// The owner-service client against the test's owner service: what it sends,
// the answer's result and map, refusals, an absent or silent service.
#include "isolate.h"
#include "fenwarr_peer.h"
#include "proc_helpers.h"

#include <fenwarr/fenwarr_client.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace {

isolate::Setup g_setup;

using Fenwarr::AppInfo;
using Fenwarr::FenwarrClient;

AppInfo App(const std::string &name, int mode, int op, std::vector<std::string> args = {})
{
    AppInfo a;
    a.mode = mode;
    a.name = name;
    a.operation = op;
    a.args = std::move(args);
    return a;
}

std::string Journal() { return dtest::ReadText(isolate::Root() + "/var/lib/fenwarr/journal"); }

TEST(FenwarrClient, DeliversTheListAndReadsTheAnswer)
{
    FenwarrPeer peer(isolate::Root());
    std::map<int, std::vector<std::string>> out{{1, {"stale"}}};
    std::vector<AppInfo> apps{App("quastel_3", 1, 0), App("Nostrel@3", 0, 1, {"-x", "y"})};
    EXPECT_EQ(FenwarrClient::GetInstance().RequestApps(apps, out, 5000), 0);
    ASSERT_EQ(peer.Requests().size(), 1u);
    EXPECT_EQ(peer.Requests()[0].head, "RequestApps 2 5000");
    EXPECT_EQ(peer.Apps(), (std::vector<std::string>{"0 1 quastel_3 0 0", "0 0 Nostrel@3 1 2 -x y"}));
    EXPECT_EQ(out, (std::map<int, std::vector<std::string>>{{7, {"a", "b"}}}));

    peer.SetResult(3);
    EXPECT_EQ(FenwarrClient::GetInstance().RequestApps(apps, out, 5000), 3);
    EXPECT_NE(Journal().find("RequestApps 2 -> 0\nRequestApps 2 -> 3\n"), std::string::npos) << Journal();
}

TEST(FenwarrClient, Failures)
{
    struct Case {
        const char *name;
        std::vector<AppInfo> apps;
        bool peer;
        bool silent;
        int err;
    };
    const Case cases[] = {
        {"blank in a name", {App("a b", 0, 0)}, true, false, EINVAL},
        {"newline in an argument", {App("a", 0, 0, {"x\n1 1 evil 0 0"})}, true, false, EINVAL},
        {"empty name", {App("", 0, 0)}, true, false, EINVAL},
        {"no owner service", {App("a", 0, 0)}, false, false, 0},
        {"silent owner service", {App("a", 0, 0)}, true, true, ETIMEDOUT},
    };
    for (const Case &c : cases) {
        std::unique_ptr<FenwarrPeer> peer;
        if (c.peer) {
            peer = std::make_unique<FenwarrPeer>(isolate::Root());
            peer->SetSilent(c.silent);
        }
        std::map<int, std::vector<std::string>> out;
        errno = 0;
        EXPECT_EQ(FenwarrClient::GetInstance().RequestApps(c.apps, out, 200), -1) << c.name;
        if (c.err != 0) {
            EXPECT_EQ(errno, c.err) << c.name;
        } else {
            EXPECT_NE(errno, 0) << c.name;
        }
        if (c.peer && !c.silent) {
            EXPECT_TRUE(peer->Requests().empty()) << c.name << ": refused text is not sent";
        }
    }
}

} // namespace
