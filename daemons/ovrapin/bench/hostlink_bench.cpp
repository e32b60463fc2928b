// The host link's throughput against a bare AF_UNIX socket pair, in the
// same run:
// - SysGet: a single export of filled system and event rings (about 40 MiB)
//   to a host that acknowledges every message at once, against copying the
//   same bytes over a socket pair (1 MiB writes, a reader thread);
// - Stream: records written by several writer threads into the rings and
//   streamed by a flush loop to a host holding "sys_report", against the
//   same hand-offs done plainly: the same writer threads append the same
//   records to one buffer under a mutex, one sender thread takes what has
//   gathered and writes it to a socket pair in one write (as the flush loop
//   sends a chunk), and a reader counts them. Both sides count the same
//   unit: distinct records received, from the writers' start to the last.
// Counters: bytes (or records) per second of each, and their ratio
// (link / bare).
#include "hostlink_peer.h"
#include "isolate.h"
#include "log_hdc.h"
#include "varnok/hdc_sim.h"
#include "vrx/hdc_api.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

static isolate::Setup g_isolation;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWriters = 4;
constexpr int kPerWriter = 50000;

struct Device {
    HDC_SERVER server = nullptr;
    Device()
    {
        (void)InitLogPathMgr();
        hdcSimReset();
        drvHdcServerCreate(0, kLogServerType, &server);
        EventLogInit();
        SysLogInit();
        LogHostLinkRegister();
    }
    CommHandle *Open(wirepeer::Peer &host, int comp)
    {
        if (!host.Connect(0, kLogServerType)) {
            return nullptr;
        }
        HDC_SESSION s = nullptr;
        if (drvHdcSessionAccept(server, &s) != 0) {
            return nullptr;
        }
        auto *h = static_cast<CommHandle *>(IdeXmalloc(sizeof(CommHandle)));
        *h = CommHandle{kVrxOptHdc, reinterpret_cast<uint64_t>(s), comp, 0, 0};
        return h;
    }
};

Device &Dev()
{
    static Device d;
    return d;
}

std::string Record(int writer, int i)
{
    char text[200];
    int n = std::snprintf(text, sizeof(text), "[ERROR] 36(%d,bench):2026-01-01-00:00:00.000.000 record %d of %d %s\n",
                          1000 + writer, i, writer, std::string(80, 'x').c_str());
    return std::string(text, static_cast<size_t>(n));
}

// The benchmark's records in a text, each counted once whatever carried it
// how often: both sides count distinct records (writer, number), not lines.
class RecordSet {
public:
    RecordSet() : seen_(static_cast<size_t>(kWriters) * kPerWriter) {}
    long Add(const char *text, size_t n)
    {
        static const char kMarker[] = ",bench):";
        long fresh = 0;
        std::string_view v(text, n);
        for (size_t at = v.find(kMarker); at != std::string_view::npos; at = v.find(kMarker, at + 1)) {
            size_t rec = v.find(" record ", at);
            int i = -1, w = -1;
            if (rec == std::string_view::npos ||
                std::sscanf(std::string(v.substr(rec, 40)).c_str(), " record %d of %d", &i, &w) != 2 || w < 0 ||
                w >= kWriters || i < 0 || i >= kPerWriter) {
                continue;
            }
            size_t k = static_cast<size_t>(w) * kPerWriter + static_cast<size_t>(i);
            if (!seen_[k]) {
                seen_[k] = true;
                ++fresh;
            }
        }
        return fresh;
    }

private:
    std::vector<bool> seen_;
};

// Bytes a bare socket pair carries in ms: total bytes copied in 1 MiB writes.
double BareCopy(uint64_t total)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        return 0;
    }
    std::vector<char> buf(1 << 20, 'b');
    auto t0 = Clock::now();
    std::thread reader([&] {
        std::vector<char> in(1 << 20);
        uint64_t got = 0;
        while (got < total) {
            ssize_t n = read(sv[1], in.data(), in.size());
            if (n <= 0) {
                break;
            }
            got += static_cast<uint64_t>(n);
        }
    });
    for (uint64_t sent = 0; sent < total;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), total - sent));
        ssize_t w = write(sv[0], buf.data(), n);
        if (w <= 0) {
            break;
        }
        sent += static_cast<uint64_t>(w);
    }
    reader.join();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    close(sv[0]);
    close(sv[1]);
    return static_cast<double>(total) / s;
}

void FillRings()
{
    for (int type = 0; type < 3; ++type) {
        LogBufferMgr *h = FindLogBuffer(type, nullptr, 0, 0);
        uint32_t room = LogBufferDataCapacity(type);
        std::string rec = Record(type, 0);
        for (uint32_t used = 0; used + rec.size() < room; used += static_cast<uint32_t>(rec.size())) {
            WriteLogBuffer(h, rec.data(), static_cast<uint32_t>(rec.size()));
        }
    }
}

void SysGet(benchmark::State &state)
{
    Device &d = Dev();
    FillRings();
    uint64_t bytes = 0;
    double seconds = 0;
    for (auto _ : state) {
        wirepeer::Peer host;
        CommHandle *h = d.Open(host, kSysGetComponent);
        std::vector<std::string> got;
        auto t0 = Clock::now();
        std::thread tool([&] { got = hostlink::CollectExport(host, hostlink::kSysGetMsgType, 60000); });
        std::string req = wirepeer::Encode(wirepeer::Data(hostlink::kSysGetMsgType, 6, "slog_single"));
        SysGetProcess(h, req.data(), static_cast<uint32_t>(req.size()));
        tool.join();
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        VrxDestroyCommHandle(h);
        for (const std::string &g : got) {
            bytes += g.size();
        }
    }
    double rate = static_cast<double>(bytes) / seconds;
    double bare = BareCopy(bytes / static_cast<uint64_t>(state.iterations()));
    state.counters["export_MiB_per_s"] = rate / (1 << 20);
    state.counters["bare_MiB_per_s"] = bare / (1 << 20);
    state.counters["ratio"] = rate / bare;
    state.counters["MiB_per_export"] = static_cast<double>(bytes) / state.iterations() / (1 << 20);
}
BENCHMARK(SysGet)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void Stream(benchmark::State &state)
{
    Device &d = Dev();
    for (int t = 0; t < 3; ++t) {
        DiscardLogBuffer(FindLogBuffer(t, nullptr, 0, 0));
        while (!IsLogBufferEmpty(FindLogBuffer(t, nullptr, 0, 0))) {
            DiscardLogBuffer(FindLogBuffer(t, nullptr, 0, 0));
        }
    }
    double linkRate = 0, bareRate = 0;
    for (auto _ : state) {
        wirepeer::Peer host;
        CommHandle *h = d.Open(host, kSysReportComponent);
        std::string req = wirepeer::Encode(wirepeer::Data(hostlink::kSysReportMsgType, 12, "LONG_LINK_DEFAULT"));
        SysReportProcess(h, req.data(), static_cast<uint32_t>(req.size()));
        wirepeer::Msg reply;
        host.RecvMsg(reply, 10000);
        std::atomic<long> records{0};
        std::atomic<bool> stop{false};
        RecordSet linkSet;
        const long total = static_cast<long>(kWriters) * kPerWriter;
        auto t0 = Clock::now();
        std::thread tool([&] {
            hostlink::ReadChunks(host, hostlink::kSysReportMsgType, stop, [&](const hostlink::Chunk &c) {
                records += linkSet.Add(c.text.data(), c.text.size());
            });
        });
        std::atomic<bool> writing{true};
        std::thread flusher([&] {
            std::vector<char> scratch(0x100000);
            while (records.load() < total) {
                SysLogFlush(scratch.data(), static_cast<uint32_t>(scratch.size()), 0);
                if (!writing.load() && records.load() >= total) {
                    break;
                }
            }
        });
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([w] {
                LogRecordInfo info{};
                info.processKind = 1;
                for (int i = 0; i < kPerWriter; ++i) {
                    std::string rec = Record(w, i);
                    SysLogWrite(rec.data(), static_cast<uint32_t>(rec.size()), &info);
                }
            });
        }
        for (std::thread &t : writers) {
            t.join();
        }
        writing = false;
        flusher.join();
        double linkSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
        stop = true;
        tool.join();
        ExportSessionItem cont{nullptr, kContinuousExport};
        DeleteExportSession(&cont);
        linkRate = static_cast<double>(records.load()) / linkSeconds;

        // The same records through one buffer and a sender thread over a
        // bare socket pair to one reader.
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        std::atomic<long> lines{0};
        RecordSet bareSet;
        t0 = Clock::now();
        std::thread reader([&] {
            std::vector<char> in(1 << 20);
            std::string carry;
            while (lines.load() < total) {
                ssize_t n = read(sv[1], in.data(), in.size());
                if (n <= 0) {
                    break;
                }
                // A record may be cut between two reads: the tail of the
                // last read is kept until the next one completes it.
                carry.append(in.data(), static_cast<size_t>(n));
                size_t end = carry.rfind('\n');
                if (end == std::string::npos) {
                    continue;
                }
                lines += bareSet.Add(carry.data(), end + 1);
                carry.erase(0, end + 1);
            }
        });
        // The sender turns as the flush loop does: it takes whatever has
        // gathered and writes it, until the writers are done and nothing is left.
        std::mutex gatherMutex;
        std::string pending;
        std::atomic<bool> writersDone{false};
        std::thread sender([&] {
            std::string out;
            for (;;) {
                bool last = writersDone.load();
                {
                    std::lock_guard<std::mutex> lock(gatherMutex);
                    out.swap(pending);
                }
                for (size_t done = 0; done < out.size();) {
                    ssize_t w = write(sv[0], out.data() + done, out.size() - done);
                    if (w <= 0) {
                        return;
                    }
                    done += static_cast<size_t>(w);
                }
                if (last && out.empty()) {
                    return;
                }
                out.clear();
            }
        });
        std::vector<std::thread> senders;
        for (int w = 0; w < kWriters; ++w) {
            senders.emplace_back([&, w] {
                for (int i = 0; i < kPerWriter; ++i) {
                    std::string rec = Record(w, i);
                    std::lock_guard<std::mutex> lock(gatherMutex);
                    pending += rec;
                }
            });
        }
        for (std::thread &t : senders) {
            t.join();
        }
        writersDone = true;
        sender.join();
        reader.join();
        bareRate = static_cast<double>(lines.load()) / std::chrono::duration<double>(Clock::now() - t0).count();
        close(sv[0]);
        close(sv[1]);
    }
    state.counters["stream_records_per_s"] = linkRate;
    state.counters["bare_records_per_s"] = bareRate;
    state.counters["ratio"] = linkRate / bareRate;
}
BENCHMARK(Stream)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
