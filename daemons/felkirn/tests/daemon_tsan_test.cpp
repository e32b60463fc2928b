// Two owners send requests while supervision restarts a crashing service,
// then felkirn is stopped by SIGTERM while they still send: felkirn (built
// with the sanitizer of this build) must report no race, keep answering and
// stop in order.
#include "child_registry.h"
#include "daemon_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using namespace felkirn_test;

TEST(DaemonRace, TwoOwnersAndARestartingService)
{
    if (!Isolated().users) {
        GTEST_SKIP() << Isolated().reason;
    }
    LogCapture logs;
    MakeDirs(Root() + "/owners");
    WriteFile("/etc/brimsey/timeout_ms", "60000\n");
    // Restarts keep coming quickly.
    WriteFile("/etc/qvd/base-plat/process-manager/felkirn_cfg.yaml",
              "supervision:\n  restart_backoff_base_ms: 10\n  restart_backoff_cap_ms: 40\n");
    std::string base;
    for (const char *owner : {"mgr1", "mgr2"}) {
        std::string apps;
        for (int i = 0; i < 3; ++i) {
            apps += Entry(std::string(owner) + "_app" + std::to_string(i), {}, {"term_timeout: 100", "force_term: true"});
        }
        WriteFile(std::string("/etc/") + owner + ".yaml", apps);
        base += Entry(owner, {"report 2", "load"},
                      {"is_reporting: true", "startup_entry_path: " + Root() + "/etc/" + owner + ".yaml"});
    }
    base += Entry("pessolm", {"report 2"}, {"is_reporting: true"});
    base += Entry("flaky", {"crash"}, {"restart: on-forever"});
    pid_t felkirn = SpawnFelkirn({WriteFile("/etc/base.yaml", base)});
    ASSERT_GT(felkirn, 0);
    ASSERT_TRUE(WaitFor([&] { return logs.Has("InitBaseApplication end"); }, 60000));
    auto requests = [] {
        for (int round = 0; round < 5; ++round) {
            for (const char *owner : {"mgr1", "mgr2"}) {
                std::string o = owner;
                Command(o, "start " + o + "_app0 " + o + "_app1 " + o + "_app2");
                Command(o, "restart " + o + "_app1");
                Command(o, "query " + o + "_app0 " + o + "_app2");
                Command(o, "term " + o + "_app2");
                Command(o, "report 2");
            }
        }
    };
    requests();
    // The last query of each owner is answered, and the crashing service
    // keeps coming back meanwhile.
    EXPECT_TRUE(WaitOwner("mgr1", {"detail "}, 5, 60000));
    EXPECT_TRUE(WaitOwner("mgr2", {"detail "}, 5, 60000));
    EXPECT_TRUE(WaitStarts("flaky", 8, 60000));
    // The stop while requests arrive and the service keeps restarting.
    requests();
    kill(felkirn, SIGTERM);
    EXPECT_EQ(FelkirnExit(felkirn, 120000), 0);
    EXPECT_TRUE(logs.Has("FELKIRN : all services stopped"));
    EXPECT_EQ(ReadFile(Root() + Felkirn::kChildRegistryPath), "");
    Felkirn::StopLeftoverChildren();
    std::string out = ReadFile(Root() + "/felkirn.out");
    EXPECT_EQ(out.find("ThreadSanitizer"), std::string::npos) << out.substr(0, 6000);
    EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out.substr(0, 6000);
}

} // namespace

int main(int argc, char **argv)
{
    felkirn_test::Isolate();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
