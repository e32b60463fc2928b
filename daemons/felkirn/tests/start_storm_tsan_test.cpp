// Starts from several threads while other threads allocate and look users
// up: every child must reach its program (a child that hung on a lock held
// at fork would never exit, one that failed would not give the program's
// exit code).
#include "core_affinity.h"
#include "manifest_util.h"
#include "proc_util.h"
#include "process_start.h"
#include "sys_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <pwd.h>
#include <thread>

namespace {

using namespace Felkirn;

// Runs a small manifest through StartProcess from four threads at once while three others keep the
// heap and passwd lookups busy, then compares two atomic tallies with the number of starts. Each
// round builds its own BaseAppInfo from one shared const manifest, starts it, reaps it and adds to
// either ran or failed. The initialiser calls Root(), which sets TORVEL_ROOT before the test body
// runs.
const std::string g_root = felkirn_test::Root();

TEST(StartStorm, EveryChildExecutes)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the child sets its groups";
    }
    felkirn_test::WriteFile("/sys/fs/cgroup/cpuset/CtrlCPU/cpuset.cpus", "0\n");
    CoreAffinityMgr::GetInstance().InitCpuSets();
    SystemEnv::GetInstance().CreateChildErrPipe();
    std::string bin = felkirn_test::ProbeCopy("p_storm", 0, 0, 0755);
    const ApplicationManifest m =
        felkirn_test::Manifest("name: storm\nbin_path: " + bin + "\nenvs: {FELKIRN_PROBE_ACTION: \"exit:3\"}\n");
    constexpr int kStarters = 4;
    constexpr int kPerStarter = 8;
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 3; ++i) {
        busy.emplace_back([&stop, i] {
            std::vector<std::string> keep;
            char buf[4096];
            while (!stop.load()) {
                // The strings run past 64, 164 and 264 characters, so the three threads ask the
                // heap for different sizes.
                keep.emplace_back(std::string(64 + i * 100, 'x') + std::to_string(keep.size()));
                if (keep.size() > 256) {
                    keep.clear();
                }
                struct passwd pw;
                struct passwd *res = nullptr;
                getpwuid_r(0, &pw, buf, sizeof(buf), &res);
            }
        });
    }
    std::atomic<int> ran{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> starters;
    for (int t = 0; t < kStarters; ++t) {
        starters.emplace_back([&] {
            for (int i = 0; i < kPerStarter; ++i) {
                App::BaseAppInfo app(m);
                if (!StartProcess(app) || !felkirn_test::Reap(app, 60000)) {
                    ++failed;
                    continue;
                }
                // Exit code 3 comes from the manifest's "exit:3", so it shows that the probe
                // itself ran.
                if (WIFEXITED(app.exitStatus_) && WEXITSTATUS(app.exitStatus_) == 3) {
                    ++ran;
                } else {
                    ++failed;
                }
            }
        });
    }
    for (std::thread &t : starters) {
        t.join();
    }
    // The load is stopped after the starters are joined, so it lasts through the final fork.
    stop = true;
    for (std::thread &t : busy) {
        t.join();
    }
    EXPECT_EQ(failed.load(), 0);
    // 4 threads times 8 rounds gives 32 expected starts.
    EXPECT_EQ(ran.load(), kStarters * kPerStarter);
}

} // namespace
