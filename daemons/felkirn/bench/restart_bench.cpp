// Restart latency of a crashing base service: from the kill of the service
// to its new process running (its start line written), under felkirn with
// the policy "on-forever" (restart back-off off), against a minimal
// supervisor that forks, execs and waits for the same program. Each reports
// the median of its iterations ("median_ms"); compare the two medians.
#include "child_registry.h"
#include "daemon_util.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace felkirn_test;

void ReportMedian(benchmark::State &state, std::vector<double> &seconds)
{
    if (seconds.empty()) {
        return;
    }
    std::sort(seconds.begin(), seconds.end());
    state.counters["median_ms"] = seconds[seconds.size() / 2] * 1000.0;
}

// Kills the current service process and waits for the next start line.
void KillAndWaitRestart(benchmark::State &state, const std::string &name, std::vector<double> &seconds)
{
    size_t seen = Starts(name).size();
    int pid = Starts(name).back().pid;
    auto t0 = std::chrono::steady_clock::now();
    kill(pid, SIGKILL);
    if (!WaitFor([&] { return Starts(name).size() > seen; }, 20000)) {
        state.SkipWithError("the service did not come back");
        return;
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    seconds.push_back(took);
    state.SetIterationTime(took);
}

void BM_FelkirnRestart(benchmark::State &state)
{
    if (!Isolated().users) {
        state.SkipWithError(Isolated().reason.c_str());
        return;
    }
    LogCapture logs;
    MakeDirs(Root() + "/owners");
    // Every kill is a quick failure: without this each restart would wait.
    WriteFile("/etc/qvd/base-plat/process-manager/felkirn_cfg.yaml", "supervision:\n  restart_backoff_base_ms: 0\n");
    std::string manifest = WriteFile("/etc/bench_base.yaml", Entry("victim", {}, {"restart: on-forever"}));
    pid_t felkirn = SpawnFelkirn({manifest});
    if (!WaitStarts("victim", 1)) {
        state.SkipWithError("felkirn did not start the service");
    }
    std::vector<double> seconds;
    for (auto _ : state) {
        KillAndWaitRestart(state, "victim", seconds);
    }
    ReportMedian(state, seconds);
    kill(felkirn, SIGKILL);
    waitpid(felkirn, nullptr, 0);
    Felkirn::StopLeftoverChildren();
}

void BM_MinimalSupervisorRestart(benchmark::State &state)
{
    if (!Isolated().users) {
        state.SkipWithError(Isolated().reason.c_str());
        return;
    }
    MakeDirs(Root() + "/owners");
    pid_t supervisor = fork();
    if (supervisor == 0) {
        for (;;) {
            pid_t child = fork();
            if (child == 0) {
                execl(OWNER_BIN, OWNER_BIN, "plain", nullptr);
                _exit(127);
            }
            waitpid(child, nullptr, 0);
        }
    }
    if (!WaitStarts("plain", 1)) {
        state.SkipWithError("the supervisor did not start the program");
    }
    std::vector<double> seconds;
    for (auto _ : state) {
        KillAndWaitRestart(state, "plain", seconds);
    }
    ReportMedian(state, seconds);
    kill(supervisor, SIGKILL);
    waitpid(supervisor, nullptr, 0);
    for (const OwnerStart &s : Starts("plain")) {
        kill(s.pid, SIGKILL);
    }
}

BENCHMARK(BM_FelkirnRestart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_MinimalSupervisorRestart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

} // namespace

int main(int argc, char **argv)
{
    felkirn_test::Isolate();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
