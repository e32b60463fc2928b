// Concurrency of the daemon's pieces, in process (also under
// ThreadSanitizer): the slot server and its session monitors, level requests
// sharing the level queue, the HBM run flag, and file-monitor sessions that
// come and go while the event thread polls, sends and ages.
#include "isolate.h"
#include "proc_helpers.h"
#include "file_monitor.h"
#include "file_subscriber.h"
#include "halvrin.h"
#include "varnok/hdc_sim.h"
#include "vrx_wire_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sys/msg.h>
#include <sys/stat.h>
#include <thread>

static isolate::Setup g_isolation;

namespace {

std::string R(const std::string &rel) { return isolate::Root() + rel; }

uint32_t U32(const std::string &s, size_t off)
{
    uint32_t v = 0;
    if (s.size() >= off + 4) {
        std::memcpy(&v, s.data() + off, 4);
    }
    return v;
}

class Server : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        CreateLogDirRecursive(R("/etc/varnok").c_str());
        std::ofstream(R("/etc/varnok/devices")) << "0 0\n";
        // As the daemon does at start-up, before any thread logs.
        InitLogPathMgr();
        ASSERT_EQ(SlotServerInit(), 0);
        ASSERT_EQ(FileMonitorInit(), 0);
        ASSERT_EQ(CpuDetectInit(), 0);  // no plug-in: every test answers code 1
        ASSERT_EQ(SlotServerRegisterService(8, LogLevelInit, LogLevelProcess, LogLevelUninit), 0);
        ASSERT_EQ(SlotServerStartup(), 0);
        ASSERT_TRUE(dtest::WaitFor([] { return dtest::UnixListening(R("/var/lib/varnok/hdc/dev0/svc12")); }, 30000));
    }
    static void TearDownTestSuite() { HalvrinServerRelease(); }
};

TEST_F(Server, SessionsRaceForTheOneCpuSlot)
{
    std::atomic<int> served{0}, refused{0}, other{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 4; ++t) {
        hosts.emplace_back([&] {
            for (int i = 0; i < 3; ++i) {
                wirepeer::Peer p;
                wirepeer::Msg m;
                if (!p.Connect(0, 12) || p.SendMsg(wirepeer::Data(22, 6, "open")) != 0 || p.RecvMsg(m, 20000) != 0) {
                    ++other;
                    continue;
                }
                uint32_t code = U32(m.payload, 8);
                if (code == 3 || code == 4) {
                    ++refused;
                    continue;
                }
                std::string req(512, '\0');
                uint32_t magic = 0xA1A1A1A1, cmd = 1;
                std::memcpy(&req[0], &magic, 4);
                std::memcpy(&req[8], &cmd, 4);
                if (code == 0 && p.SendMsg(wirepeer::Data(22, 6, req)) == 0 && p.RecvMsg(m, 20000) == 0 &&
                    U32(m.payload, 252) == 1) {
                    ++served;
                } else {
                    ++other;
                }
            }
        });
    }
    for (auto &h : hosts) {
        h.join();
    }
    EXPECT_GE(served.load(), 1);
    EXPECT_EQ(served + refused, 12);
    EXPECT_EQ(other.load(), 0);
    EXPECT_TRUE(dtest::WaitFor([] { return SlotServerSessions(17) == 0; }, 10000));
}

TEST_F(Server, ConcurrentLevelRequestsGetTheirOwnReplies)
{
    if (!isolate::Namespaced()) {
        GTEST_SKIP() << "no IPC namespace: the level queue would be the machine's";
    }
    int q = -1;
    ASSERT_EQ(LogLevelMsgQueueOpen(&q), 0);
    std::atomic<bool> stop{false};
    // Plays the log daemon: answers each command with its own text.
    std::thread responder([&] {
        while (!stop.load()) {
            LogLevelMsg m{};
            if (LogLevelMsgQueueRecv(q, &m, kLevelMsgTextSize, 1, 1) != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            LogLevelMsg r{};
            r.type = 2;
            std::string text = std::string("reply:") + m.text;
            std::snprintf(r.text, sizeof(r.text), "%s", text.c_str());
            LogLevelMsgQueueSend(q, &r, kLevelMsgTextSize, 0);
        }
    });
    std::atomic<int> good{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 4; ++t) {
        hosts.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                std::string cmd = "SetLogLevel(1)[t" + std::to_string(t) + "_" + std::to_string(i) + ":info]";
                wirepeer::Peer p;
                wirepeer::Msg m;
                if (p.Connect(0, 12) && p.SendMsg(wirepeer::Data(15, 6, cmd)) == 0 && p.RecvMsg(m, 30000) == 0 &&
                    m.payload == "reply:" + cmd) {
                    ++good;
                }
            }
        });
    }
    for (auto &h : hosts) {
        h.join();
    }
    stop = true;
    responder.join();
    msgctl(q, IPC_RMID, nullptr);
    EXPECT_EQ(good.load(), 12);
}

TEST_F(Server, FileMonitorSessionsComeAndGoWhileFilesAppear)
{
    const std::string cores = R("/var/log/npu/coredump/");
    const std::string dumps = R("/var/log/npu/qlom_logs/device-0/");
    CreateLogDirRecursive(dumps.c_str());
    std::atomic<bool> stop{false};
    std::thread maker([&] {
        for (int i = 0; !stop.load() && i < 2000; ++i) {
            std::string n = std::to_string(i);
            std::ofstream(cores + "stackcore." + n) << n;
            chmod((cores + "stackcore." + n).c_str(), 0440);
            CreateLogDirRecursive((dumps + "d" + n).c_str());
            std::ofstream(dumps + "d" + n + "/f") << n;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    int received = 0;
    for (int round = 0; round < 8; ++round) {
        filesub::Subscriber host;
        ASSERT_EQ(host.Open("dev-os-1"), 0);
        // Leaves once something arrived, with delayed sends pending.
        EXPECT_TRUE(dtest::WaitFor([&] { return !host.Names().empty(); }, 20000));
        received += static_cast<int>(host.Names().size());
        host.Close();
        ASSERT_TRUE(dtest::WaitFor([] { return SlotServerSessions(16) == 0; }, 20000));
    }
    stop = true;
    maker.join();
    EXPECT_GT(received, 0);
}

TEST(HbmRunFlag, ExactlyOneOfManyRacersTakesIt)
{
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> taken{0};
        std::vector<std::thread> racers;
        for (int t = 0; t < 6; ++t) {
            racers.emplace_back([&] { taken += HbmTryBeginRun() ? 1 : 0; });
        }
        for (auto &r : racers) {
            r.join();
        }
        EXPECT_EQ(taken.load(), 1);
        HbmEndRun();
    }
}

} // namespace
