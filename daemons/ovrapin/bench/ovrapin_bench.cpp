// Ingest rate of the daemon against a bare receiver on the same socket,
// and the clients' cost of a disabled log call beside an empty call.
#include "isolate.h"
#include "log_common.h"
#include "mestivo/dlog.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

static isolate::Setup g_isolation;

namespace {

constexpr int kClients = 4;
constexpr int kPerClient = 20000;

std::string R(const std::string &rel) { return isolate::Root() + rel; }

void RunClients()
{
    std::vector<pid_t> pids;
    for (int c = 0; c < kClients; ++c) {
        pid_t p = fork();
        if (p == 0) {
            LogAttr a;
            std::memset(&a, 0, sizeof(a));
            a.type = 1;
            DlogSetAttr(a);
            for (int i = 0; i < kPerClient; ++i) {
                DlogRecord(36, DLOG_ERROR, "bench record %08d of client %d with some payload text", i, c);
            }
            _exit(0);
        }
        pids.push_back(p);
    }
    for (pid_t p : pids) {
        waitpid(p, nullptr, 0);
    }
}

// Seconds for the bare receiver to read every datagram of the clients.
double BareReceiver()
{
    CreateLogDirRecursive(R("/usr/slog").c_str());
    std::string path = R("/usr/slog/slog");
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    int want = 0x1000000;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof(want));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    auto start = std::chrono::steady_clock::now();
    std::thread clients(RunClients);
    char buf[1100];
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    auto last = start;
    for (long got = 0; got < static_cast<long>(kClients) * kPerClient;) {
        if (recv(fd, buf, sizeof(buf), 0) > 0) {
            ++got;
            last = std::chrono::steady_clock::now();
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            std::fprintf(stderr, "bare receiver: %ld of %d records arrived\n", got, kClients * kPerClient);
            break;  // the rest was dropped at the senders
        }
    }
    double secs = std::chrono::duration<double>(last - start).count();
    clients.join();
    close(fd);
    unlink(path.c_str());
    return secs;
}

uint64_t FileBytes(const std::string &dir)
{
    uint64_t total = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            struct stat st;
            if (e->d_name[0] != '.' && lstat((dir + "/" + e->d_name).c_str(), &st) == 0) {
                total += static_cast<uint64_t>(st.st_size);
            }
        }
        closedir(d);
    }
    return total;
}

// Seconds until the daemon has every record of the clients in its files.
double DaemonIngest()
{
    isolate::RemoveTree(R("/var"));
    CreateLogDirRecursive(R("/var/log/npu/conf/slog").c_str());
    {
        FILE *f = std::fopen(R("/var/log/npu/conf/slog/slog.conf").c_str(), "w");
        std::fputs("global_level=3\nDeviceOsMaxFileNum=10\nDeviceOsMaxFileSize=4194304\n", f);
        std::fclose(f);
    }
    pid_t d = fork();
    if (d == 0) {
        execl(OVRAPIN_BIN, OVRAPIN_BIN, "-n", static_cast<char *>(nullptr));
        _exit(127);
    }
    struct stat st;
    for (int i = 0; lstat(R("/usr/slog/slog").c_str(), &st) != 0; ++i) {
        if (i > 1000 || waitpid(d, nullptr, WNOHANG) == d) {
            std::fprintf(stderr, "ovrapin did not start\n");
            return 1e9;
        }
        usleep(10000);
    }
    // One record's file size, measured from one sent record.
    std::string dir = R("/var/log/npu/slog/debug/device-os");
    auto start = std::chrono::steady_clock::now();
    std::thread clients(RunClients);
    clients.join();
    // Records are about 100 bytes; wait until the byte count stops short of
    // growing, i.e. the last flush round has written everything.
    uint64_t last = 0;
    auto lastChange = std::chrono::steady_clock::now();
    for (;;) {
        uint64_t now = FileBytes(dir);
        if (now != last) {
            last = now;
            lastChange = std::chrono::steady_clock::now();
        } else if (now > 0 && std::chrono::steady_clock::now() - lastChange > std::chrono::milliseconds(1500)) {
            break;
        }
        usleep(20000);
    }
    double secs = std::chrono::duration<double>(lastChange - start).count();
    kill(d, SIGTERM);
    waitpid(d, nullptr, 0);
    return secs;
}

void BM_IngestVsBareReceiver(benchmark::State &state)
{
    double bare = 0, daemon = 0;
    for (auto _ : state) {
        bare = BareReceiver();
        daemon = DaemonIngest();
        state.SetIterationTime(daemon);
    }
    double total = static_cast<double>(kClients) * kPerClient;
    state.counters["bare_records_per_s"] = total / bare;
    state.counters["ovrapin_records_per_s"] = total / daemon;
    state.counters["ratio"] = bare / daemon;
}
BENCHMARK(BM_IngestVsBareReceiver)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

__attribute__((noinline)) int EmptyCall(int a, int b)
{
    benchmark::ClobberMemory();
    return a + b;
}

void BM_EmptyCall(benchmark::State &state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(EmptyCall(36, DLOG_DEBUG));
    }
}
BENCHMARK(BM_EmptyCall);

// The gate with a published level block (debug is below the level).
void BM_DisabledLogCallSharedMemoryGate(benchmark::State &state)
{
    int id = shmget(kLevelShmKey, 4096, IPC_CREAT | 0600);
    char *p = static_cast<char *>(shmat(id, nullptr, 0));
    std::memset(p + 3072, 0x42, 78);
    p[3072] = 0x48;
    p[3072 + 78] = '\0';
    shmdt(p);
    CheckLogLevel(36, DLOG_DEBUG);
    for (auto _ : state) {
        benchmark::DoNotOptimize(CheckLogLevel(36, DLOG_DEBUG));
    }
    shmctl(id, IPC_RMID, nullptr);
}
BENCHMARK(BM_DisabledLogCallSharedMemoryGate);

} // namespace
