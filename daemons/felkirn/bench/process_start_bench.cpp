// A checked start of a trivial program until it has executed and ended,
// against posix_spawn of the same program.
#include "app_info.h"
#include "core_affinity.h"
#include "goldrin/kvs_yaml.h"
#include "process_start.h"
#include "sys_env.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Times a start through StartProcess against plain posix_spawn, in both cases until waitpid has
// reaped the child. PrepareRoot first points the process manager at a temporary root and writes a
// cpuset file there, so that InitCpuSets finds it. The manifest is loaded once, while the app
// object is built anew in each timed iteration.
extern char **environ;

namespace {

using namespace Felkirn;

const char *kProgram = "/bin/true";

void PrepareRoot()
{
    // The initialiser of a static runs once, however often the library calls the benchmark
    // function.
    static bool done = [] {
        char tmpl[] = "/tmp/felkirn_bench_XXXXXX";
        const char *d = mkdtemp(tmpl);
        if (d == nullptr) {
            std::abort();
        }
        setenv("TORVEL_ROOT", d, 1);
        std::string dir = std::string(d) + "/sys/fs/cgroup/cpuset/CtrlCPU";
        // Creates the parents one by one, starting with "/tmp"; mkdir on one that exists fails and
        // is ignored. The last component has no slash behind it and is made after the loop.
        for (size_t pos = 1; (pos = dir.find('/', pos + 1)) != std::string::npos;) {
            mkdir(dir.substr(0, pos).c_str(), 0755);
        }
        mkdir(dir.c_str(), 0755);
        // With 8 processors online this writes "0-7".
        std::ofstream(dir + "/cpuset.cpus") << "0-" << (sysconf(_SC_NPROCESSORS_ONLN) - 1) << "\n";
        CoreAffinityMgr::GetInstance().InitCpuSets();
        return true;
    }();
    (void)done;
}

void BM_CheckedStart(benchmark::State &state)
{
    PrepareRoot();
    KvsTypeYaml node;
    node.InitYamlText("name: t\nbin_path: " + std::string(kProgram) + "\nuid: " + std::to_string(getuid()) +
                      "\ngid: " + std::to_string(getgid()) + "\n");
    ApplicationManifest m;
    m.Load(node, nullptr);
    for (auto _ : state) {
        App::BaseAppInfo app(m);
        if (!StartProcess(app)) {
            state.SkipWithError("start refused");
            break;
        }
        int st = 0;
        waitpid(app.pid_, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            state.SkipWithError("program did not run (needs root to set groups)");
            break;
        }
    }
}
// Real time, because much of the work happens in the child while this process waits.
BENCHMARK(BM_CheckedStart)->UseRealTime();

void BM_PosixSpawn(benchmark::State &state)
{
    char *argv[] = {const_cast<char *>(kProgram), nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawn(&pid, kProgram, nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        int st = 0;
        waitpid(pid, &st, 0);
    }
}
BENCHMARK(BM_PosixSpawn)->UseRealTime();

} // namespace


