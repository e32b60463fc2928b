// Sustained ingest of the daemon against a bare receiver, and the clients'
// cost of a disabled log call beside an empty call.
//
// Ingest: several sender processes send log datagrams as fast as the
// receiving side lets them (a full socket queue makes a sender wait). The rate is the number of records over the time from the senders'
// start until every record is in a file: for the daemon, until its log
// files hold every line; for the bare receiver, one thread on the same
// socket path that appends each datagram to a file through a buffered
// stream, until it has written the last one. Both run in the same process
// run, one after the other, so the ratio compares like with like.
#include "isolate.h"
#include "log_common.h"
#include "mestivo/dlog.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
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

constexpr int kSenders = 4;
// Enough records for the daemon to ingest for more than ten seconds.
constexpr int kPerSender = 400000;
constexpr long kTotal = static_cast<long>(kSenders) * kPerSender;

using Clock = std::chrono::steady_clock;

std::string R(const std::string &rel) { return isolate::Root() + rel; }

// Sender processes, each waiting on the start pipe before its first record.
// They send what the client library sends (the binary head and a record
// text), made once and numbered in place, so the senders outpace either
// receiver and the rate measured is the receiver's.
struct Senders {
    std::vector<pid_t> pids;
    int go[2] = {-1, -1};

    Senders()
    {
        if (pipe(go) != 0) {
            return;
        }
        for (int c = 0; c < kSenders; ++c) {
            pid_t p = fork();
            if (p == 0) {
                close(go[1]);
                char b;
                if (read(go[0], &b, 1) != 0) {
                    _exit(1);  // only the end of the pipe starts the senders
                }
                Send(c);
                _exit(0);
            }
            pids.push_back(p);
        }
        close(go[0]);
    }
    static void Send(int sender)
    {
        unsigned char head[32] = {0};
        uint32_t magic = 0x1A1C0, pid = static_cast<uint32_t>(getpid());
        std::memcpy(head, &magic, 4);
        head[5] = 1;  // system record, debug log type
        std::memcpy(head + 8, &pid, 4);
        char text[160];
        int n = std::snprintf(text, sizeof(text),
                              "[ERROR] 36(%u):2026-01-01-00:00:00.000.000 bench record 00000000 of sender %d "
                              "with some payload text",
                              pid, sender);
        std::string dgram(reinterpret_cast<char *>(head), sizeof(head));
        dgram.append(text, static_cast<size_t>(n));
        size_t digits = dgram.find("record ") + 7;
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", R("/usr/slog/slog").c_str());
        for (int i = 0; i < kPerSender; ++i) {
            for (int k = 7, v = i; k >= 0; --k, v /= 10) {
                dgram[digits + static_cast<size_t>(k)] = static_cast<char>('0' + v % 10);
            }
            // Blocks while the receiver's queue is full: nothing is dropped.
            while (sendto(fd, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0 &&
                   errno == EINTR) {
            }
        }
        close(fd);
    }
    // Lets every sender start; the time of the start.
    Clock::time_point Start()
    {
        auto t0 = Clock::now();
        close(go[1]);  // end of file releases every reader at once
        return t0;
    }
    ~Senders()
    {
        for (pid_t p : pids) {
            waitpid(p, nullptr, 0);
        }
    }
};

// Seconds from the start until the bare receiver has written every record,
// or a negative value when records were lost at the senders.
double BareReceiver()
{
    CreateLogDirRecursive(R("/usr/slog").c_str());
    std::string path = R("/usr/slog/slog");
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int want = 0x1000000;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof(want));
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        return -1;
    }
    std::string out = R("/bare.log");
    FILE *f = std::fopen(out.c_str(), "we");
    std::vector<char> stdioBuf(1 << 20);
    std::setvbuf(f, stdioBuf.data(), _IOFBF, stdioBuf.size());
    Senders senders;
    auto t0 = senders.Start();
    char buf[1100];
    long got = 0;
    while (got < kTotal) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0) {
            break;  // two seconds without a datagram: the rest was dropped
        }
        std::fwrite(buf, 1, static_cast<size_t>(n), f);
        ++got;
    }
    std::fflush(f);
    auto t1 = Clock::now();
    std::fclose(f);
    close(fd);
    unlink(path.c_str());
    unlink(out.c_str());
    if (got < kTotal) {
        std::fprintf(stderr, "bare receiver: %ld of %ld records arrived\n", got, kTotal);
        return -1;
    }
    return std::chrono::duration<double>(t1 - t0).count();
}

// Lines in the files of a directory, read incrementally: only what was
// appended since the last call is read.
class LineCounter {
public:
    explicit LineCounter(std::string dir) : dir_(std::move(dir)) {}
    long Count()
    {
        if (DIR *d = opendir(dir_.c_str())) {
            while (dirent *e = readdir(d)) {
                if (e->d_name[0] != '.') {
                    Read(e->d_name);
                }
            }
            closedir(d);
        }
        return lines_;
    }

private:
    void Read(const std::string &name)
    {
        int fd = open((dir_ + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        off_t &at = offsets_[name];
        char buf[1 << 16];
        for (ssize_t n; (n = pread(fd, buf, sizeof(buf), at)) > 0; at += n) {
            for (ssize_t i = 0; i < n; ++i) {
                lines_ += buf[i] == '\n' ? 1 : 0;
            }
        }
        close(fd);
    }
    std::string dir_;
    std::map<std::string, off_t> offsets_;
    long lines_ = 0;
};

// Seconds from the start until the daemon's files hold every record, or a
// negative value when they never do.
double DaemonIngest()
{
    isolate::RemoveTree(R("/var"));
    CreateLogDirRecursive(R("/var/log/npu/conf/slog").c_str());
    {
        // Room in the files for every record of the run, so none is pruned.
        FILE *f = std::fopen(R("/var/log/npu/conf/slog/slog.conf").c_str(), "w");
        std::fputs("global_level=3\nDeviceOsMaxFileNum=100\nDeviceOsMaxFileSize=8388608\n", f);
        std::fclose(f);
    }
    pid_t d = fork();
    if (d == 0) {
        execl(OVRAPIN_BIN, OVRAPIN_BIN, "-n", static_cast<char *>(nullptr));
        _exit(127);
    }
    struct stat st;
    for (int i = 0; lstat(R("/usr/slog/slog").c_str(), &st) != 0; ++i) {
        if (i > 3000 || waitpid(d, nullptr, WNOHANG) == d) {
            std::fprintf(stderr, "ovrapin did not start\n");
            return -1;
        }
        usleep(10000);
    }
    LineCounter lines(R("/var/log/npu/slog/debug/device-os"));
    double secs = -1;
    {
        Senders senders;
        auto t0 = senders.Start();
        auto lastGrowth = Clock::now();
        for (long seen = 0; seen < kTotal;) {
            long now = lines.Count();
            if (now != seen) {
                seen = now;
                lastGrowth = Clock::now();
            } else if (Clock::now() - lastGrowth > std::chrono::seconds(5)) {
                std::fprintf(stderr, "ovrapin: %ld of %ld records reached the files\n", seen, kTotal);
                break;
            }
            if (seen == kTotal) {
                secs = std::chrono::duration<double>(Clock::now() - t0).count();
            } else {
                usleep(2000);
            }
        }
    }
    kill(d, SIGTERM);
    waitpid(d, nullptr, 0);
    return secs;
}

void BM_IngestVsBareReceiver(benchmark::State &state)
{
    if (!isolate::Namespaced()) {
        state.SkipWithError("could not enter user, mount and IPC namespaces");
        return;
    }
    // Each iteration is one pair, bare receiver then daemon, under the same
    // load; the counters are the medians over the pairs.
    std::vector<double> bares, daemons, ratios;
    for (auto _ : state) {
        double bare = BareReceiver();
        double daemon = DaemonIngest();
        state.SetIterationTime(daemon > 0 ? daemon : 0);
        if (bare <= 0 || daemon <= 0) {
            state.SkipWithError("records were lost; no rate to compare");
            return;
        }
        bares.push_back(bare);
        daemons.push_back(daemon);
        ratios.push_back(bare / daemon);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : (v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
    };
    state.counters["bare_records_per_s"] = static_cast<double>(kTotal) / median(bares);
    state.counters["ovrapin_records_per_s"] = static_cast<double>(kTotal) / median(daemons);
    state.counters["ovrapin_seconds"] = median(daemons);
    state.counters["ratio"] = median(ratios);
}
BENCHMARK(BM_IngestVsBareReceiver)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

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
