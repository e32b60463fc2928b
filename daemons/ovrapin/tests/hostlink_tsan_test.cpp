// Request threads announce, end and export while a flush thread counts the
// closing sessions down, releases dead links and sends reports and chunks:
// the session lists and the continuous session are shared between them.
#include "hostlink_peer.h"
#include "isolate.h"
#include "log_hdc.h"
#include "varnok/hdc_sim.h"
#include "vrx/hdc_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

static isolate::Setup g_isolation;

namespace {

HDC_SERVER g_server = nullptr;
std::mutex g_acceptMutex;

// A host session and the device's handle of it (accepts are serialised so
// each host gets its own device end).
CommHandle *Open(wirepeer::Peer &host, int comp, int pid)
{
    std::lock_guard<std::mutex> lock(g_acceptMutex);
    if (!host.Connect(0, kLogServerType, pid)) {
        return nullptr;
    }
    HDC_SESSION s = nullptr;
    if (drvHdcSessionAccept(g_server, &s) != 0) {
        return nullptr;
    }
    auto *h = static_cast<CommHandle *>(IdeXmalloc(sizeof(CommHandle)));
    *h = CommHandle{kVrxOptHdc, reinterpret_cast<uint64_t>(s), comp, 0, 0};
    return h;
}

int LogRequest(wirepeer::Peer &host, int pid, const char *marker, int32_t closing)
{
    CommHandle *h = Open(host, kLogHdcComponent, pid);
    if (h == nullptr) {
        return -100;
    }
    std::string req = hostlink::LogRequest(marker, closing);
    Vrx::LogHdc c;
    return c.ProcessRequest(h, reinterpret_cast<const Vrx::MsgProto *>(req.data()), static_cast<uint32_t>(req.size()));
}

void Report(uint32_t pid, uint32_t dev, int remaining)
{
    std::string text = "final " + std::to_string(remaining);
    SendToAppSession(pid, dev, text.data(), static_cast<uint32_t>(text.size()));
}

TEST(HostLinkThreads, RequestThreadsAgainstFlushSends)
{
    // The own log's paths are set before any thread logs, as the daemon does.
    (void)InitLogPathMgr();
    hdcSimReset();
    ASSERT_EQ(drvHdcServerCreate(0, kLogServerType, &g_server), 0);
    ASSERT_EQ(SysLogInit(), 0);
    ASSERT_EQ(LogHostLinkRegister(), 0);

    std::atomic<bool> done{false};
    std::atomic<int> requests{0};
    std::vector<std::thread> threads;
    // Applications announce, get cut or end with a short closing time.
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                int pid = 100 * (t + 1) + i;
                auto app = std::make_unique<wirepeer::Peer>();
                if (LogRequest(*app, pid, kLogSessionStart, 0) != 0) {
                    continue;
                }
                wirepeer::Peer ender;
                if (i % 3 == 0) {
                    hdcSimCutSession(app->Session());
                } else {
                    LogRequest(ender, pid, kLogSessionEnd, 1000 * (i % 2));
                }
                requests++;
                // Whatever was sent so far is read; then the host goes.
                hostlink::AppPiece p;
                while (hostlink::RecvAppPiece(*app, p, 1) == 0) {
                }
            }
        });
    }
    // Streams come and go, each read by its host.
    threads.emplace_back([&] {
        for (int i = 0; i < 6; ++i) {
            wirepeer::Peer host;
            CommHandle *h = Open(host, kSysReportComponent, 900 + i);
            if (h == nullptr) {
                continue;
            }
            std::string req = wirepeer::Encode(wirepeer::Data(hostlink::kSysReportMsgType, 12, "LONG_LINK_DEFAULT"));
            SysReportProcess(h, req.data(), static_cast<uint32_t>(req.size()));
            std::atomic<bool> stop{false};
            std::thread reader([&] { hostlink::CollectChunks(host, hostlink::kSysReportMsgType, stop); });
            std::this_thread::yield();
            for (int k = 0; k < 20 && IsContinuousSessionValid(); ++k) {
                std::this_thread::yield();
            }
            stop = true;
            reader.join();
            host.Close();
            requests++;
        }
    });
    // One flush thread: countdowns, dead links, reports and chunks; one
    // writer putting records into the system ring.
    std::thread flush([&] {
        std::vector<char> scratch(64 * 1024);
        while (!done.load()) {
            ExpireAppSessions(Report);
            ReleaseDeadAppSessions();
            for (uint32_t pid = 100; pid < 420; pid += 37) {
                SendToAppSession(pid, 0, "report", 6);
            }
            SendLogChunks(FindLogBuffer(0, nullptr, 0, 0), 0, scratch.data(), static_cast<uint32_t>(scratch.size()),
                          0);
        }
    });
    std::thread writer([&] {
        LogBufferMgr *ring = FindLogBuffer(0, nullptr, 0, 0);
        for (int i = 0; !done.load(); ++i) {
            std::string rec = "record " + std::to_string(i) + "\n";
            WriteLogBuffer(ring, rec.data(), static_cast<uint32_t>(rec.size()));
            std::this_thread::yield();
        }
    });
    for (std::thread &t : threads) {
        t.join();
    }
    done = true;
    flush.join();
    writer.join();
    EXPECT_GT(requests.load(), 0);
    // Whatever is left is released once.
    for (int i = 0; i < 3; ++i) {
        ExpireAppSessions(nullptr);
    }
    ReleaseDeadAppSessions();
    LogHostLinkExit();
    EXPECT_EQ(AppSessionCount(), 0);
    EXPECT_FALSE(HasContinuousSession());
    SysLogExit();
    drvHdcServerDestroy(g_server);
}

} // namespace
