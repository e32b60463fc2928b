// File transfer of the framework through the HDC channels against sendfile
// over a bare AF_UNIX socket, and the joining of a long message from small
// segments (linear in its size).
#include "isolate.h"
#include "mestivo/dlog.h"
#include "varnok/hdc_sim.h"
#include "vrx/comm.h"
#include "vrx/hdc_api.h"
#include "vrx/server.h"
#include "vrx/vrx_api.h"
#include "vrx_wire_peer.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

static isolate::Setup g_isolation;

namespace {

constexpr size_t kFileBytes = 64u << 20;

const std::string &BigFile()
{
    static const std::string path = [] {
        std::string p = isolate::Root() + "/big.bin";
        std::ofstream f(p, std::ios::binary);
        std::string chunk(1 << 20, '\0');
        for (size_t i = 0; i < chunk.size(); ++i) {
            chunk[i] = static_cast<char>(i * 31);
        }
        for (size_t i = 0; i < kFileBytes / chunk.size(); ++i) {
            f << chunk;
        }
        return p;
    }();
    return path;
}

double g_bareSeconds = 0;

// sendfile of the file over a socket pair, drained by a reader thread.
void BM_BareSendfile(benchmark::State &state)
{
    const std::string &path = BigFile();
    for (auto _ : state) {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        std::thread reader([&] {
            std::vector<char> buf(1 << 20);
            size_t got = 0;
            while (got < kFileBytes) {
                ssize_t n = read(sv[1], buf.data(), buf.size());
                if (n <= 0) {
                    break;
                }
                got += static_cast<size_t>(n);
            }
        });
        int fd = open(path.c_str(), O_RDONLY);
        auto t0 = std::chrono::steady_clock::now();
        off_t off = 0;
        while (static_cast<size_t>(off) < kFileBytes) {
            if (sendfile(sv[0], fd, &off, kFileBytes - static_cast<size_t>(off)) <= 0) {
                break;
            }
        }
        reader.join();
        g_bareSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        close(fd);
        close(sv[0]);
        close(sv[1]);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

// VrxSendFile at segment 512 KiB; the host peer receives every slice and answers.
void BM_VrxSendFile(benchmark::State &state)
{
    const std::string &path = BigFile();
    dlog_setlevel(-1, DLOG_ERROR, 0);
    hdcSimSetSegment(0, 524288);
    std::unique_ptr<Vrx::VrxCommOpt> opt = Vrx::CreateCommOpt(0);
    Vrx::VrxCommOptManager::GetInstance().Register(opt);
    HDC_SERVER server = nullptr;
    drvHdcServerCreate(0, 90, &server);
    double seconds = 0;
    for (auto _ : state) {
        wirepeer::Peer host;
        host.Connect(0, 90);
        HDC_SESSION dev = nullptr;
        drvHdcSessionAccept(server, &dev);
        CommHandle h{0, reinterpret_cast<uint64_t>(dev), 6, 0, 0};
        std::thread rx([&] {
            wirepeer::Msg m;
            host.RecvMsg(m, 30000);  // the remote name
            for (;;) {
                if (host.RecvMsg(m, 30000) != 0 || m.offset + m.slice == m.total) {
                    break;
                }
            }
            host.SendMsg(wirepeer::Ctrl(14, 6));
        });
        auto t0 = std::chrono::steady_clock::now();
        int r = VrxSendFile(&h, 14, path.c_str(), "remote.bin", 1);
        rx.join();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (r != 0) {
            state.SkipWithError("transfer failed");
        }
        drvHdcSessionClose(dev);
    }
    drvHdcServerDestroy(server);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
    if (g_bareSeconds > 0) {
        state.counters["ratio_to_sendfile"] = seconds / g_bareSeconds;
    }
}

// Joining a message of state.range(0) bytes from packets of 1 KiB segments.
void BM_JoinFromSmallSegments(benchmark::State &state)
{
    const size_t total = static_cast<size_t>(state.range(0));
    const uint32_t room = 1024 - kHdcPacketHeadLen;
    std::string packet = wirepeer::Peer::MakePacket(std::string(room, 'p'), false);
    std::string tail = wirepeer::Peer::MakePacket(std::string(total % room, 't'), true);
    for (auto _ : state) {
        IdeRecvBlock block;
        bool last = false;
        for (size_t done = 0; done + room <= total; done += room) {
            HdcRecvBufAppend(packet.data(), static_cast<uint32_t>(packet.size()), block, &last);
        }
        HdcRecvBufAppend(tail.data(), static_cast<uint32_t>(tail.size()), block, &last);
        if (block.len != total || !last) {
            state.SkipWithError("message not joined whole");
        }
        benchmark::DoNotOptimize(block.buf);
        HdcFreeRecvBlock(block);
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

BENCHMARK(BM_BareSendfile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VrxSendFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_JoinFromSmallSegments)->RangeMultiplier(4)->Range(1 << 20, 64 << 20)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

} // namespace
