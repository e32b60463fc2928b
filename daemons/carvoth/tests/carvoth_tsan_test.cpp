// The owner's state callbacks (registrations, events, a restart) running
// beside the main thread's memory checks on the same sensor reporter.
#include "isolate.h"
#include "sensor_journal.h"

#include "carvoth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

namespace {

isolate::Setup g_setup;

std::string R(const std::string &p) { return isolate::Root() + p; }
std::string OwnerJournal() { return dtest::ReadText(R("/var/lib/hurnwell/journal")); }

// Whether one journal line holds both parts.
bool HasLine(const std::string &journal, const std::string &a, const std::string &b)
{
    std::istringstream in(journal);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::atomic<uint64_t> g_nowMs{0};
uint64_t TestClock() { return g_nowMs.load(); }

std::string ShellApp(const std::string &name, const std::string &command)
{
    return "  - name: " + name + "\n    path: /bin/sh\n    args: [\"-c\", \"" + command +
           "\"]\n    sensor_node:\n      node_type: 0x700\n      report_scope: -1\n";
}

TEST(CarvothConcurrency, CallbacksBesideMemoryChecks)
{
    std::string apps = "apps:\n";
    for (int i = 0; i < 4; ++i) {
        apps += ShellApp("exit" + std::to_string(i), i % 2 == 0 ? "exit 0" : "exit 1");
    }
    apps += "  - name: beater\n    path: " HURNWELL_TEST_APP "\n    args: [beater]\n    heartbeat: true\n"
            "    sensor_node:\n      node_type: 0x701\n      report_scope: 0\n";
    ctest::WriteFile(R("/etc/qvd/base-plat/carvoth/carvoth_startup.yaml"), apps);
    ctest::WriteFile(R("/etc/brimsey/timeout_ms"), "300\n");
    ctest::WriteFile(R("/var/lib/hurnwell/app/beater.mute"), "");
    ctest::WriteFile(R("/sys/devices/system/node/has_normal_memory"), "0\n");
    ctest::WriteFile(R("/var/sys_meminfo_monitor.sh"), "exit 0\n");
    Felkirn::SetMonotonicClock(TestClock);

    Felkirn::Carvoth launcher;
    ASSERT_EQ(launcher.Init(), 0);
    bool unmuted = false;
    bool done = dtest::WaitFor(
        [&] {
            static int turn = 0;
            ++turn;
            ctest::WriteFile(R("/sys/devices/system/node/node0/meminfo"),
                             ctest::Meminfo(0, turn % 2 == 0 ? 100000 : 600000));
            g_nowMs += Felkirn::Carvoth::kCheckIntervalMs;
            launcher.CheckSysMemory();
            std::string j = OwnerJournal();
            if (!unmuted && j.find("RestartApp name=beater") != std::string::npos) {
                unlink(R("/var/lib/hurnwell/app/beater.mute").c_str());
                unmuted = true;
            }
            size_t exits = 0;
            for (int i = 0; i < 4; ++i) {
                std::string state = i % 2 == 0 ? "5" : "4";
                exits += HasLine(j, "callback name=exit" + std::to_string(i) + " ", "state=" + state + " result=1");
            }
            return exits == 4 && HasLine(j, "callback name=beater ", "state=3 result=1") && turn > 4;
        },
        30000);
    launcher.Exit();
    Felkirn::SetMonotonicClock(nullptr);
    EXPECT_TRUE(done) << OwnerJournal();
    ctest::SensorJournal sj = ctest::ReadSensorJournal(isolate::Root());
    EXPECT_EQ(sj.updates["beater"], (std::vector<ctest::Update>{{0, 1}, {0, 0}}));
    EXPECT_EQ(sj.updates["exit1"], (std::vector<ctest::Update>{{0, 1}}));
    EXPECT_GE(sj.updates["os-memory"].size(), 2u);
}

} // namespace
