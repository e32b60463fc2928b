// File transfer of the framework through the HDC channels against sendfile
// over a bare AF_UNIX socket (paired in one run), and the joining of a long message from small
// segments (linear in its size).
#include "isolate.h"
#include "mestivo/dlog.h"
#include "varnok/hdc_sim.h"
#include "vrx/comm.h"
#include "vrx/hdc_api.h"
#include "vrx/server.h"
#include "vrx/vrx_api.h"
#include "vrx_wire_peer.h"
#include "paired.h"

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

// VrxSendFile at segment 512 KiB, the host peer receiving every slice and
// answering, paired with sendfile of the same file.
void BM_VrxSendFile(benchmark::State &state)
{
    const std::string &path = BigFile();
    dlog_setlevel(-1, DLOG_ERROR, 0);
    hdcSimSetSegment(0, 524288);
    std::unique_ptr<Vrx::VrxCommOpt> opt = Vrx::CreateCommOpt(0);
    Vrx::VrxCommOptManager::GetInstance().Register(opt);
    HDC_SERVER server = nullptr;
    drvHdcServerCreate(0, 90, &server);
    paired::Pairs pairs;
    for (auto _ : state) {
        double bare = paired::SendfileSeconds({path}, kFileBytes);
        wirepeer::Peer host;
        host.Connect(0, 90);
        HDC_SESSION dev = nullptr;
        drvHdcSessionAccept(server, &dev);
        CommHandle h{0, reinterpret_cast<uint64_t>(dev), 6, 0, 0};
        size_t got = 0;
        auto t0 = std::chrono::steady_clock::now();
        std::thread rx([&] {
            wirepeer::Msg m;
            host.RecvMsg(m, 30000);  // the remote name
            // The slices are counted as they arrive, as the bare reader
            // counts what it reads into its buffer.
            auto count = [&got](const char *, size_t n) { got += n; };
            for (;;) {
                if (host.RecvMsgPieces(m, 30000, count) != 0) {
                    break;
                }
                if (m.offset + m.slice >= m.total) {
                    break;
                }
            }
            host.SendMsg(wirepeer::Ctrl(14, 6));
        });
        int r = VrxSendFile(&h, 14, path.c_str(), "remote.bin", 1);
        rx.join();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(seconds);
        if (r != 0 || got != kFileBytes) {
            state.SkipWithError("transfer failed");
        }
        pairs.Add(bare, seconds);
        drvHdcSessionClose(dev);
    }
    drvHdcServerDestroy(server);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
    pairs.Report(state, kFileBytes);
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

BENCHMARK(BM_VrxSendFile)->Unit(benchmark::kMillisecond)->Iterations(21)->UseManualTime();
BENCHMARK(BM_JoinFromSmallSegments)->RangeMultiplier(4)->Range(1 << 20, 64 << 20)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

} // namespace
