// The server program as a process in the test's namespaces; the wire-format
// peer plays the host tools.
#include "isolate.h"
#include "proc_helpers.h"
#include "varnok/hdc_sim.h"
#include "vrx_wire_peer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

static isolate::Setup g_isolation;

namespace {

using wirepeer::Msg;

constexpr int kServerType = 12;

std::string R(const std::string &rel)
{
    return isolate::Root() + rel;
}

void WriteDevices(const std::string &text)
{
    mkdir(R("/etc").c_str(), 0755);
    mkdir(R("/etc/varnok").c_str(), 0755);
    std::ofstream(R("/etc/varnok/devices"), std::ios::trunc) << text;
}

std::string SocketOf(int dev)
{
    return R("/var/lib/varnok/hdc/dev" + std::to_string(dev) + "/svc" + std::to_string(kServerType));
}

size_t Count(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) {
        ++n;
    }
    return n;
}

class Server : public ::testing::Test {
protected:
    void SetUp() override
    {
        hdcSimReset();
        unlink(R("/release").c_str());
        WriteDevices("0 0\n");
    }
    void TearDown() override
    {
        unlink(R("/release").c_str());
        if (pid_ > 0) {
            int st = dtest::Stop(pid_, SIGTERM);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st << "\n" << Log();
        }
        hdcSimReset();
    }
    void Start(int devScope = 0, int devId = -1, int waitDev = 0)
    {
        unlink(SocketOf(waitDev).c_str());
        log_ = R("/server." + std::to_string(++runs_) + ".log");
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
            execl(VRX_TEST_SERVER, VRX_TEST_SERVER, std::to_string(kServerType).c_str(),
                  std::to_string(devScope).c_str(), std::to_string(devId).c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_TRUE(dtest::WaitFor([&] { return dtest::Exists(SocketOf(waitDev)); }, 30000)) << Log();
    }
    std::string Log() const { return dtest::ReadText(log_); }
    bool LogHas(const std::string &needle, size_t times = 1, int ms = 60000)
    {
        return dtest::WaitFor([&] { return Count(Log(), needle) >= times; }, ms);
    }
    // One request on a new session; the first answer, or the channel code.
    int Ask(uint16_t msgType, const std::string &payload, std::string &answer, int dev = 0)
    {
        wirepeer::Peer p;
        if (!p.Connect(dev, kServerType)) {
            return -100;
        }
        if (p.SendMsg(wirepeer::Data(msgType, 6, payload)) != 0) {
            return -101;
        }
        Msg m;
        int r = p.RecvMsg(m, 20000);
        answer = m.payload;
        return r;
    }
    pid_t pid_ = -1;
    std::string log_;
    int runs_ = 0;
};

TEST_F(Server, RequestsReachTheirComponentsOrAreDropped)
{
    Start();
    std::string a;
    EXPECT_EQ(Ask(13, "", a), 0);
    EXPECT_EQ(a, "pong");
    EXPECT_EQ(Ask(17, "", a), 0);
    EXPECT_EQ(a, "pong");

    // No row names message type 99: dropped as component type 18.
    EXPECT_EQ(Ask(99, "x", a), HDC_ERR_CLOSED);
    EXPECT_TRUE(LogHas("Unable to find the corresponding component type(18)")) << Log();

    // The first slice of a two-slice request.
    wirepeer::Peer p;
    ASSERT_TRUE(p.Connect(0, kServerType));
    Msg first = wirepeer::Data(13, 6, std::string(50, 's'));
    first.total = 100;
    first.slice = 100;
    ASSERT_EQ(p.SendMsg(first), 0);
    Msg m;
    EXPECT_EQ(p.RecvMsg(m, 20000), HDC_ERR_CLOSED);
    EXPECT_TRUE(LogHas("receive request package(100) length(74) exception")) << Log();
}

TEST_F(Server, SessionKeepingComponentsKeepTheirSessions)
{
    Start();
    // Component types 7, 11, 15, 16, 17 by their message types.
    for (uint16_t type : {4, 16, 20, 21, 22}) {
        SCOPED_TRACE(type);
        wirepeer::Peer p;
        ASSERT_TRUE(p.Connect(0, kServerType));
        ASSERT_EQ(p.SendMsg(wirepeer::Data(type, 6, "open")), 0);
        ASSERT_EQ(p.SendMsg(wirepeer::Data(type, 6, "ping")), 0);
        Msg m;
        ASSERT_EQ(p.RecvMsg(m, 20000), 0);
        EXPECT_EQ(m.payload, "echo:ping");
        EXPECT_EQ(m.type, type);
    }
    // A served type 12 request has its session closed after processing.
    wirepeer::Peer p;
    ASSERT_TRUE(p.Connect(0, kServerType));
    ASSERT_EQ(p.SendMsg(wirepeer::Data(17, 6, "")), 0);
    Msg m;
    ASSERT_EQ(p.RecvMsg(m, 20000), 0);
    EXPECT_EQ(p.RecvMsg(m, 20000), HDC_ERR_CLOSED);
}

// The overload reply as a host receives it: its code and text.
std::pair<uint32_t, std::string> ReplyOf(const std::string &payload)
{
    if (payload.size() != 256) {
        return {0, "not a reply: " + std::to_string(payload.size()) + " bytes"};
    }
    uint32_t code = 0;
    std::memcpy(&code, payload.data() + 8, 4);
    return {code, std::string(payload.c_str() + 128)};
}

TEST_F(Server, CountedRequestsBeyondTheLimitOrAHostsShareAreRefusedWithAnAnswer)
{
    Start();
    // Four host processes hold four counted requests each: the limit of 16.
    std::vector<std::unique_ptr<wirepeer::Peer>> holders;
    for (int i = 0; i < 16; ++i) {
        holders.push_back(std::make_unique<wirepeer::Peer>());
        ASSERT_TRUE(holders.back()->Connect(0, kServerType, 5000 + i / 4));
        ASSERT_EQ(holders.back()->SendMsg(wirepeer::Data(i % 2 == 0 ? 14 : 15, 6, "hold")), 0);
    }
    ASSERT_TRUE(LogHas("begin to process [Common hdc server process] component", 16)) << Log();
    struct Case {
        int hostPid;
        uint16_t msgType;
    } refused[] = {{5000, 14}, {5003, 15}, {6000, 14}};  // a holder's fifth; another host's first
    for (const Case &c : refused) {
        SCOPED_TRACE(c.hostPid);
        wirepeer::Peer p;
        ASSERT_TRUE(p.Connect(0, kServerType, c.hostPid));
        ASSERT_EQ(p.SendMsg(wirepeer::Data(c.msgType, 6, "hold")), 0);
        Msg m;
        ASSERT_EQ(p.RecvMsg(m, 20000), 0);
        EXPECT_EQ(m.type, c.msgType);
        EXPECT_EQ(ReplyOf(m.payload), std::make_pair(3u, std::string("server connect terminated, reached max "
                                                                      "number of parallels")));
        EXPECT_EQ(p.RecvMsg(m, 20000), HDC_ERR_CLOSED);
        EXPECT_TRUE(LogHas("server manager overload, pid: " + std::to_string(c.hostPid) + ".")) << Log();
    }
    std::string a;
    EXPECT_EQ(Ask(13, "", a), 0) << "an uncounted type is still served";
    EXPECT_EQ(a, "pong");
    std::ofstream(R("/release")) << "";
    for (auto &h : holders) {
        Msg m;
        EXPECT_EQ(h->RecvMsg(m, 20000), 0);
        EXPECT_EQ(m.payload, "held");
    }
}

int TaskCount(pid_t pid)
{
    return static_cast<int>(dtest::ListDir("/proc/" + std::to_string(pid) + "/task").size());
}

TEST_F(Server, RequestThreadsAreCappedAndQueuedSessionsWait)
{
    Start();
    const int base = TaskCount(pid_);
    constexpr int kSessions = 70;
    std::vector<std::unique_ptr<wirepeer::Peer>> holders;
    for (int i = 0; i < kSessions; ++i) {
        holders.push_back(std::make_unique<wirepeer::Peer>());
        ASSERT_TRUE(holders.back()->Connect(0, kServerType));
        ASSERT_EQ(holders.back()->SendMsg(wirepeer::Data(13, 6, "hold")), 0);
    }
    // While all of them wait, no more than 64 request threads exist.
    int most = 0;
    ASSERT_TRUE(LogHas("begin to process [Common hdc server process] component", 64)) << Log();
    for (int i = 0; i < 20; ++i) {
        most = std::max(most, TaskCount(pid_) - base);
    }
    EXPECT_LE(most, 64);
    EXPECT_EQ(Count(Log(), "begin to process [Common hdc server process] component"), 64u);
    std::ofstream(R("/release")) << "";
    for (auto &h : holders) {
        Msg m;
        EXPECT_EQ(h->RecvMsg(m, 30000), 0);
        EXPECT_EQ(m.payload, "held");
    }
}

TEST_F(Server, DeviceFilterServesOnlyTheNamedDevice)
{
    WriteDevices("0 0\n33 33\n");
    Start(0, 33, 33);
    std::string a;
    EXPECT_EQ(Ask(13, "", a, 33), 0);
    EXPECT_EQ(a, "pong");
    wirepeer::Peer p;
    EXPECT_FALSE(p.Connect(0, kServerType)) << "device 0 has no server";
}

TEST_F(Server, ADeviceWhoseChannelComesUpLateGetsItsServer)
{
    ASSERT_EQ(hdcSimInject("drvHdcServerCreate", HDC_ERR_NOT_UP, 3, -1), 0);
    Start();
    EXPECT_EQ(Count(Log(), "logDevId 0 HDC not ready"), 3u) << Log();
    std::string a;
    EXPECT_EQ(Ask(13, "", a), 0);
}

TEST_F(Server, CleanupWithRequestsRunningEndsEverything)
{
    Start();
    std::vector<std::unique_ptr<wirepeer::Peer>> holders;
    for (int i = 0; i < 4; ++i) {
        holders.push_back(std::make_unique<wirepeer::Peer>());
        ASSERT_TRUE(holders.back()->Connect(0, kServerType));
        ASSERT_EQ(holders.back()->SendMsg(wirepeer::Data(14, 6, "hold")), 0);
    }
    ASSERT_TRUE(LogHas("begin to process [Common hdc server process] component", 4)) << Log();
    // A kept session whose component waits for its next message.
    wirepeer::Peer kept;
    ASSERT_TRUE(kept.Connect(0, kServerType));
    ASSERT_EQ(kept.SendMsg(wirepeer::Data(21, 6, "open")), 0);
    int st = dtest::Stop(pid_, SIGTERM);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st << "\n" << Log();
    EXPECT_NE(Log().find("cleanup done"), std::string::npos) << Log();
    EXPECT_NE(Log().find("server manager stop"), std::string::npos) << Log();
}

TEST_F(Server, HostKilledMidTransferBlocksNoDeviceThread)
{
    Start();
    std::string big = R("/big.bin");
    {
        std::ofstream f(big, std::ios::binary);
        std::string chunk(1 << 20, 'b');
        for (int i = 0; i < 16; ++i) {
            f << chunk;
        }
    }
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t host = dtest::Child([&] {
        wirepeer::Peer p;
        if (!p.Connect(0, kServerType) || p.SendMsg(wirepeer::Data(14, 6, "file:" + big)) != 0) {
            return 1;
        }
        Msg name, slice;
        if (p.RecvMsg(name, 20000) != 0 || p.RecvMsg(slice, 20000) != 0) {
            return 2;
        }
        char c = 1;
        if (write(ready[1], &c, 1) != 1) {
            return 3;
        }
        pause();
        return 0;
    });
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    kill(host, SIGKILL);
    dtest::Reap(host);
    close(ready[0]);
    close(ready[1]);
    EXPECT_TRUE(LogHas("read or send file failed, start to send ctrl msg to notice host", 1, 40000)) << Log();
    std::string a;
    EXPECT_EQ(Ask(13, "", a), 0);
}

} // namespace
