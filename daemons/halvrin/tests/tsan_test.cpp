// Concurrency of the daemon's pieces, in process (also under
// ThreadSanitizer): the slot server and its session monitors, level requests
// sharing the level queue, the HBM run flag, file-monitor sessions that
// come and go while the event thread polls, sends and ages, retrieval while
// files are swapped for links, and valid hosts beside hosts that stopped in
// the middle of a message.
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
#include <map>
#include <memory>
#include <sys/msg.h>
#include <sys/stat.h>
#include <thread>

// Runs host threads against a slot server in the same process and checks what each host ends up
// with. The Server suite brings the components up once, so its tests share one running server and
// one root directory, and sessions or files left by one test can be met by the next. Hosts talk
// through wirepeer::Peer or filesub::Subscriber, count outcomes in atomics, and are joined before
// the totals are compared. HbmRunFlag needs no server and calls the flag functions directly.
static isolate::Setup g_isolation;

namespace {

std::string R(const std::string &rel) { return isolate::Root() + rel; }

// Reads four bytes at off in the machine's byte order, through memcpy because off need not be
// aligned. A string that is too short gives 0, which a caller cannot tell from a stored 0.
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
    // Runs once for the suite. The device list and the log paths come first, then the components,
    // and SlotServerStartup last, so the components are in place when the first host connects.
    static void SetUpTestSuite()
    {
        CreateLogDirRecursive(R("/etc/varnok").c_str());
        // The temporary stream is destroyed at the end of the statement, so the list is flushed
        // and closed before the init calls below.
        std::ofstream(R("/etc/varnok/devices")) << "0 0\n";
        // As the daemon does at start-up, before any thread logs.
        InitLogPathMgr();
        ASSERT_EQ(SlotServerInit(), 0);
        ASSERT_EQ(FileMonitorInit(), 0);
        ASSERT_EQ(CpuDetectInit(), 0);  // no plug-in: every test answers code 1
        ASSERT_EQ(SlotServerRegisterService(8, LogLevelInit, LogLevelProcess, LogLevelUninit), 0);
        ASSERT_EQ(FileDumpComponentInit(), 0);
        ASSERT_EQ(SlotServerStartup(), 0);
        // A zero from SlotServerStartup is not taken as proof that the socket listens yet; without
        // this wait the first Connect could come too early.
        ASSERT_TRUE(dtest::WaitFor([] { return dtest::UnixListening(R("/var/lib/varnok/hdc/dev0/svc12")); }, 30000));
    }
    static void TearDownTestSuite() { HalvrinServerRelease(); }
};

TEST_F(Server, SessionsRaceForTheOneCpuSlot)
{
    // Each of the 4 x 3 = 12 attempts raises exactly one of these counters, which is what lets the
    // sums at the end account for every host.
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
                // Code 0 admits the host; 3 and 4 are the refusals expected while another session
                // has the slot. Any other code falls through to the last branch and counts as
                // other.
                uint32_t code = U32(m.payload, 8);
                if (code == 3 || code == 4) {
                    ++refused;
                    continue;
                }
                // A 512-byte request, zero except for the magic at byte 0 and the command at byte
                // 8.
                std::string req(512, '\0');
                uint32_t magic = 0xA1A1A1A1, cmd = 1;
                std::memcpy(&req[0], &magic, 4);
                std::memcpy(&req[8], &cmd, 4);
                // The result is read at byte 252 and must be 1. A shorter answer reads as 0 there
                // and so counts as other, not as served.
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
    // How many are served depends on timing, so only one is required: 2 served and 10 refused
    // passes just as 12 served does.
    EXPECT_GE(served.load(), 1);
    EXPECT_EQ(served + refused, 12);
    EXPECT_EQ(other.load(), 0);
    // Hosts can be done before the server has dropped their sessions, so the count is polled and
    // not read once.
    EXPECT_TRUE(dtest::WaitFor([] { return SlotServerSessions(17) == 0; }, 60000));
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
        // Runs until told to stop. A failed receive is treated as an empty queue: sleep 1 ms, then
        // look at stop again.
        while (!stop.load()) {
            LogLevelMsg m{};
            if (LogLevelMsgQueueRecv(q, &m, kLevelMsgTextSize, 1, 1) != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            LogLevelMsg r{};
            r.type = 2;
            // Echoing the command makes each reply recognisable as the answer to one request;
            // snprintf cuts it to the message size and keeps the terminator.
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
                // Unique for each request, for example "SetLogLevel(1)[t2_1:info]" for t = 2, i =
                // 1. A host handed another's reply fails the comparison below, and good stays
                // under 12.
                std::string cmd = "SetLogLevel(1)[t" + std::to_string(t) + "_" + std::to_string(i) + ":info]";
                wirepeer::Peer p;
                wirepeer::Msg m;
                // Four host tools: one host process may hold only four
                // requests at once, and a reply comes before its slot is free.
                if (p.Connect(0, 12, 1000 + t) && p.SendMsg(wirepeer::Data(15, 6, cmd)) == 0 &&
                    p.RecvMsg(m, 30000) == 0 &&
                    m.payload == "reply:" + cmd) {
                    ++good;
                }
            }
        });
    }
    for (auto &h : hosts) {
        h.join();
    }
    // Only after the hosts are joined, since each of them needs the responder for its reply.
    stop = true;
    responder.join();
    // Removed after the join, so the responder never works on a queue that is gone.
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
        // One core file and one dump directory about every 2 ms. The bound of 2000 limits what is
        // left on disk if the rounds run long.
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
        // Declared inside the loop, so each round is a new subscription whose list of names starts
        // empty.
        filesub::Subscriber host;
        ASSERT_EQ(host.Open("dev-os-1"), 0);
        // Leaves once something arrived, with delayed sends pending.
        EXPECT_TRUE(dtest::WaitFor([&] { return !host.Names().empty(); }, 60000));
        received += static_cast<int>(host.Names().size());
        host.Close();
        // Waits for the server's own count to reach zero, so the next round opens with no earlier
        // session still being torn down.
        ASSERT_TRUE(dtest::WaitFor([] { return SlotServerSessions(16) == 0; }, 60000));
    }
    stop = true;
    maker.join();
    EXPECT_GT(received, 0);
}

// One "slog" retrieval as the host tool makes it, from the host process
// hostPid (one process may hold only four requests at once): the files
// (remote name -> content), false when it did not end with the end marker.
bool FetchSlog(std::map<std::string, std::string> &files, int hostPid)
{
    wirepeer::Peer p;
    // Length 5 takes in the terminating zero of "slog", which is part of the request.
    if (!p.Connect(0, 12, hostPid) || p.SendMsg(wirepeer::Data(14, 6, std::string("slog", 5))) != 0) {
        return false;
    }
    for (;;) {
        wirepeer::Msg m;
        if (p.RecvMsg(m, 30000) != 0) {
            return false;
        }
        // Tested before the name check below, because this marker also ends in a zero byte and
        // could pass for a file name.
        if (m.payload == std::string("game_over", 10)) {
            return true;
        }
        if (m.status != 6 || m.payload.empty() || m.payload.back() != '\0') {
            continue;
        }
        std::string content;
        for (;;) {
            wirepeer::Msg slice;
            if (p.RecvMsg(slice, 30000) != 0) {
                return false;
            }
            content += slice.payload;
            // Slices are appended as they come until one reaches the total: with a total of 10 and
            // slices of 4, 4 and 2, the third ends the file at 8 + 2. An empty file ends with its
            // first slice, as 0 >= 0.
            if (slice.offset + slice.slice >= slice.total) {
                break;
            }
        }
        // The key drops the trailing zero, and a name sent twice keeps the later content. The file
        // is confirmed once all its slices are in.
        files[m.payload.substr(0, m.payload.size() - 1)] = content;
        p.SendMsg(wirepeer::Ctrl(14, 6));
    }
}

TEST_F(Server, RetrievalWhileFilesAreSwappedForLinks)
{
    const std::string dir = R("/var/log/npu/slog/swap/");
    CreateLogDirRecursive(dir.c_str());
    // Lies outside the slog tree, and the plain files never contain this word, so finding it in a
    // retrieved file means a link was followed.
    std::ofstream(R("/secret")) << "secret bytes";
    chmod(R("/secret").c_str(), 0600);
    for (int i = 0; i < 8; ++i) {
        std::ofstream(dir + "f" + std::to_string(i) + ".log") << "plain " << i;
    }
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        for (unsigned k = 0; !stop.load(); ++k) {
            std::string f = dir + "f" + std::to_string(k % 8) + ".log";
            std::string tmp = f + ".swap";
            // A leftover must go first: symlink fails on an existing name, and the ofstream would
            // write through an old link.
            unlink(tmp.c_str());
            if (k % 2 == 0) {
                symlink(R("/secret").c_str(), tmp.c_str());
            } else {
                std::ofstream(tmp) << "plain " << k % 8;
            }
            // rename replaces the name in one step, so a retrieval finds either the old entry or
            // the new one, never a gap.
            rename(tmp.c_str(), f.c_str());
        }
    });
    std::atomic<int> ended{0}, leaked{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 3; ++t) {
        hosts.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                std::map<std::string, std::string> files;
                ended += FetchSlog(files, 1000 + t) ? 1 : 0;
                for (const auto &kv : files) {
                    leaked += kv.second.find("secret") != std::string::npos ? 1 : 0;
                }
            }
        });
    }
    for (auto &h : hosts) {
        h.join();
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(ended.load(), 9);
    EXPECT_EQ(leaked.load(), 0);
    // Staged copies may outlive the end marker for a moment, so their removal is polled for.
    EXPECT_TRUE(dtest::WaitFor([] { return dtest::ListDir(R("/var/lib/halvrin/staging")).empty(); }, 30000));
    // Later tests retrieve the same tree and should not meet these files.
    isolate::RemoveTree(dir);
}

TEST_F(Server, ValidHostsBesideHostsStoppedMidMessage)
{
    const std::string request = wirepeer::Encode(wirepeer::Data(14, 6, std::string("slog", 5)));
    std::vector<std::unique_ptr<wirepeer::Peer>> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(std::make_unique<wirepeer::Peer>());
        ASSERT_TRUE(held.back()->Connect(0, 12));
        // Sends half of a valid encoded request and leaves the session open, so the server has a
        // message it cannot complete.
        ASSERT_EQ(hdcSimSendPartial(held.back()->Session(), request.data(), static_cast<int>(request.size()),
                                    static_cast<int>(request.size()) / 2),
                  0);
    }
    std::atomic<int> ended{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 4; ++t) {
        hosts.emplace_back([&, t] {
            for (int i = 0; i < 2; ++i) {
                std::map<std::string, std::string> files;
                ended += FetchSlog(files, 1000 + t) ? 1 : 0;
            }
        });
    }
    // The held sessions are closed at their deadline, on threads of their own.
    std::vector<std::thread> waiters;
    std::atomic<int> closed{0};
    for (auto &p : held) {
        // Each wait can block for up to 60 s, so every peer gets a thread. The raw pointer stays
        // valid because held keeps the peers until after the joins.
        waiters.emplace_back([&closed, peer = p.get()] {
            wirepeer::Msg m;
            // Only a close by the server counts; a timeout or a message does not.
            closed += peer->RecvMsg(m, 60000) == HDC_ERR_CLOSED ? 1 : 0;
        });
    }
    for (auto &h : hosts) {
        h.join();
    }
    for (auto &w : waiters) {
        w.join();
    }
    EXPECT_EQ(ended.load(), 8);
    EXPECT_EQ(closed.load(), 8);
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
        // The flag is given back only after all six are joined. Released earlier, it could be
        // taken by a late racer and the count would be 2; never released, the next round would
        // count 0.
        EXPECT_EQ(taken.load(), 1);
        HbmEndRun();
    }
}

} // namespace
