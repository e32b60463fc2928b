// "slog" retrieval of a 100 MiB log tree through the daemon's retrieval
// component to the host peer (private copies, listing, sliced transfer,
// confirmations) against sendfile of the same files over a bare AF_UNIX
// socket pair, paired in the same run.
#include "halvrin.h"
#include "isolate.h"
#include "mestivo/dlog.h"
#include "vrx_wire_peer.h"
#include "paired.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

static isolate::Setup g_isolation;

namespace {

constexpr size_t kFileBytes = 10u << 20;
constexpr int kFiles = 10;  // 100 MiB in all

std::string R(const std::string &rel) { return isolate::Root() + rel; }

void Write(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    CreateLogDirRecursive(path.substr(0, path.rfind('/')).c_str());
    std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

// The log tree (files in the root and two levels below it), the programs the
// component runs and the daemon's server, set up once.
const std::vector<std::string> &Tree()
{
    static const std::vector<std::string> files = [] {
        std::vector<std::string> out;
        std::string chunk(kFileBytes, '\0');
        for (size_t i = 0; i < chunk.size(); ++i) {
            chunk[i] = static_cast<char>(i * 31);
        }
        const char *dirs[] = {"", "/debug", "/run/device-app-1"};
        for (int i = 0; i < kFiles; ++i) {
            std::string p = R("/var/log/npu/slog") + dirs[i % 3] + "/f" + std::to_string(i) + ".log";
            Write(p, chunk);
            out.push_back(p);
        }
        Write(R("/etc/varnok/devices"), "0 0\n");
        Write(R("/usr/bin/sudo"), "#!/bin/sh\nexec \"$@\"\n", 0755);
        Write(R("/usr/bin/chown"), "#!/bin/sh\nexit 0\n", 0755);
        for (const char *p : {"cp", "mkdir"}) {
            symlink((std::string("/usr/bin/") + p).c_str(), R(std::string("/usr/bin/") + p).c_str());
        }
        dlog_setlevel(-1, DLOG_ERROR, 0);
        InitLogPathMgr();
        SlotServerInit();
        FileDumpComponentInit();
        SlotServerStartup();
        for (int i = 0; i < 3000 && access(R("/var/lib/varnok/hdc/dev0/svc12").c_str(), F_OK) != 0; ++i) {
            usleep(10000);
        }
        return out;
    }();
    return files;
}

// One "slog" request: every file is received whole and confirmed as the
// host tool does, until the end marker; paired with sendfile of the tree.
void BM_SlogRetrieval(benchmark::State &state)
{
    const std::vector<std::string> &files = Tree();
    const size_t total = kFileBytes * files.size();
    paired::Pairs pairs;
    for (auto _ : state) {
        double bare = paired::SendfileSeconds(files, total);
        auto t0 = std::chrono::steady_clock::now();
        wirepeer::Peer p;
        if (!p.Connect(0, kHalvrinServerType) ||
            p.SendMsg(wirepeer::Data(14, 6, std::string("slog", 5))) != 0) {
            state.SkipWithError("no server");
            return;
        }
        size_t got = 0;
        for (;;) {
            wirepeer::Msg m;
            if (p.RecvMsg(m, 60000) != 0) {
                state.SkipWithError("transfer broke off");
                return;
            }
            if (m.payload == std::string("game_over", 10)) {
                break;
            }
            if (m.status != 6) {
                continue;
            }
            // The daemon's own log lies in the tree too: only the tree's
            // files are counted.
            bool counted = m.payload.find("ovrapin") == std::string::npos;
            wirepeer::Msg s;
            auto count = [&got, counted](const char *, size_t n) { got += counted ? n : 0; };
            for (;;) {  // the slices of the file named by m, counted as they arrive
                if (p.RecvMsgPieces(s, 60000, count) != 0) {
                    state.SkipWithError("transfer broke off");
                    return;
                }
                if (s.offset + s.slice >= s.total) {
                    break;
                }
            }
            p.SendMsg(wirepeer::Ctrl(14, 6));
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(seconds);
        if (got != total) {
            state.SkipWithError("not every byte arrived");
            return;
        }
        pairs.Add(bare, seconds);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    pairs.Report(state, total);
}

BENCHMARK(BM_SlogRetrieval)->Unit(benchmark::kMillisecond)->Iterations(15)->UseManualTime();

} // namespace
