// Owner registration and reports over real pipes to owner processes.
#include "felkirn_log.h"
#include "felkirn_master.h"
#include "felkirn_pipe.h"
#include "felkirn_serialization.h"
#include "test_root.h"
#include "trelmo/trelmo_test.h"

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace {

using namespace Felkirn;
using namespace Felkirn::Message;

const std::string g_root = felkirn_test::Root();

// An owner process listening under its name.
class OwnerPeer {
public:
    explicit OwnerPeer(const std::string &name) : name_(name)
    {
        out_ = g_root + "/owner_" + name + ".log";
        unlink(out_.c_str());
        unlink((out_ + ".ready").c_str());
        std::string bin = OWNER_PEER_BIN;
        char *args[] = {bin.data(), name_.data(), out_.data(), nullptr};
        if (posix_spawn(&pid_, bin.c_str(), nullptr, nullptr, args, environ) != 0) {
            pid_ = -1;
        }
        ready_ = felkirn_test::WaitFor([this] { return access((out_ + ".ready").c_str(), F_OK) == 0; });
    }
    ~OwnerPeer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool Ready() const { return ready_; }
    pid_t Pid() const { return pid_; }
    std::vector<std::string> Received(size_t atLeast)
    {
        felkirn_test::WaitFor([&] { return felkirn_test::Lines(felkirn_test::ReadFile(out_)).size() >= atLeast; });
        return felkirn_test::Lines(felkirn_test::ReadFile(out_));
    }

private:
    std::string name_;
    std::string out_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

std::string Hex(const std::string &s)
{
    static const char kHex[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += kHex[c >> 4];
        h += kHex[c & 0xF];
    }
    return h;
}

AppStateInfo State(const std::string &name, uint32_t pid, uint32_t type = RUNNING_NORMAL_START)
{
    AppStateInfo s;
    s.appName = name;
    s.pid = pid;
    s.gid = 7;
    s.stateType = type;
    return s;
}

class MasterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("PROC_NAME", "felkirn", 1);
        trelmo_test::Reset();
    }
    void TearDown() override
    {
        trelmo_test::Reset();
        SetBootTimer({nullptr, nullptr});
    }
    FelkirnMaster master_;
    felkirn_test::LogCapture logs_;
};

TEST_F(MasterTest, EmptyNameFailsBeforeTheTable)
{
    EXPECT_FALSE(master_.RegServiceCallBack("", 0, nullptr, 1));
    EXPECT_TRUE(logs_.Has("FELKIRN : RegServiceCallBack failed: procName is null"));
    EXPECT_EQ(trelmo_test::Count("TrelmoOpen"), 0u);
}

TEST_F(MasterTest, NothingListeningLeavesMinusOne)
{
    EXPECT_FALSE(master_.RegServiceCallBack("nobody", 5, nullptr, 1));
    EXPECT_EQ(master_.GetOwnerFd("nobody"), -1);
    std::vector<std::string> j = trelmo_test::Journal();
    ASSERT_EQ(trelmo_test::Count("TrelmoOpen"), 2u);
    EXPECT_EQ(j[0], "TrelmoOpen target=nobody gid=5 ret=-11");
    EXPECT_EQ(j[1], "TrelmoOpen target=nobody gid=5 ret=-11");
    EXPECT_TRUE(logs_.Has("FELKIRN : TrelmoOpen failed, try again"));
    EXPECT_TRUE(logs_.Has("FELKIRN : RegServiceCallBack failed!! ret=-11"));
    // A report to it sends nothing.
    EXPECT_FALSE(master_.ReportAppState({State("a", 1)}, "nobody"));
    EXPECT_TRUE(logs_.Has("FELKIRN : Master ReportAppState failed: invalid fd, owner=nobody"));
    EXPECT_EQ(trelmo_test::Count("TrelmoSendRequest"), 0u);
}

TEST_F(MasterTest, ImpostorUnderTheOwnersNameIsRefused)
{
    OwnerPeer impostor("iam");
    ASSERT_TRUE(impostor.Ready());
    // The service the manager started is another process.
    EXPECT_FALSE(master_.RegServiceCallBack("iam", 0, nullptr, getpid()));
    EXPECT_EQ(master_.GetOwnerFd("iam"), -1);
    EXPECT_TRUE(logs_.Has("is not the service pid"));
    EXPECT_EQ(impostor.Received(1).back(), "closed");
    EXPECT_FALSE(master_.ReportAppState({State("a", 1)}, "iam"));
}

TEST_F(MasterTest, MultiRecordReportArrivesInCombinedOrder)
{
    OwnerPeer owner("appmgr");
    ASSERT_TRUE(owner.Ready());
    ASSERT_TRUE(master_.RegServiceCallBack("appmgr", 0, nullptr, owner.Pid()));
    ASSERT_GT(master_.GetOwnerFd("appmgr"), 0);
    // Three entries of 2000 bytes need three records; the short one shares
    // the first (shortest first).
    std::vector<AppStateInfo> states{State(std::string(1991, 'c'), 3), State(std::string(1991, 'a'), 1),
                                     State("s", 9), State(std::string(1991, 'b'), 2)};
    ASSERT_TRUE(master_.ReportAppState(states, "appmgr"));
    std::vector<std::string> got = owner.Received(3);
    ASSERT_EQ(got.size(), 3u);
    std::string first = "2#s#9#7#0#0#" + std::string(1991, 'a') + "#1#7#0#0#";
    EXPECT_EQ(got[0], "len=3984 type=4 size=" + std::to_string(first.size()) + " body=" + Hex(first));
    std::string second = "1#" + std::string(1991, 'b') + "#2#7#0#0#";
    EXPECT_EQ(got[1], "len=3984 type=4 size=" + std::to_string(second.size()) + " body=" + Hex(second));
    EXPECT_NE(got[2].find(Hex(std::string(8, 'c'))), std::string::npos);
    // Success lines follow the input order.
    std::vector<std::string> lines;
    for (const std::string &m : logs_.Messages()) {
        if (m.find("PM report appState to appmgr") != std::string::npos) {
            lines.push_back(m.substr(m.find("pid=")));
        }
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"pid=3", "pid=1", "pid=9", "pid=2"}));
    EXPECT_TRUE(logs_.Has("[BOOT_TRACE][PM] PM report appState to appmgr, appState=RUNNING_NORMAL_START"));
}

TEST_F(MasterTest, SendFailureStopsTheReport)
{
    OwnerPeer owner("stopper");
    ASSERT_TRUE(owner.Ready());
    ASSERT_TRUE(master_.RegServiceCallBack("stopper", 0, nullptr, owner.Pid()));
    trelmo_test::Script("TrelmoSendRequest", trelmo_test::kPassThrough, 1);
    trelmo_test::Script("TrelmoSendRequest", -32, 1);
    std::vector<AppStateInfo> states{State(std::string(1991, 'a'), 1), State(std::string(1991, 'b'), 2),
                                     State(std::string(1991, 'c'), 3)};
    EXPECT_FALSE(master_.ReportAppState(states, "stopper"));
    EXPECT_EQ(trelmo_test::Count("TrelmoSendRequest"), 2u);
    EXPECT_TRUE(logs_.Has("FELKIRN : Master SendRequestMsg failed, err code=-32"));
    EXPECT_TRUE(logs_.Has("FELKIRN : Master ReportAppState failed: SendRequestMsg stopper failed"));
    EXPECT_FALSE(logs_.Has("PM report appState to stopper"));
    EXPECT_EQ(owner.Received(1).size(), 1u);
}

TEST_F(MasterTest, DroppedEntryIsSentWithoutItAndReported)
{
    OwnerPeer owner("partial");
    ASSERT_TRUE(owner.Ready());
    ASSERT_TRUE(master_.RegServiceCallBack("partial", 0, nullptr, owner.Pid()));
    // An entry of 3957 bytes passes packing but fits no record.
    std::vector<AppStateInfo> states{State(std::string(3948, 'x'), 1), State("ok", 2)};
    EXPECT_FALSE(master_.ReportAppState(states, "partial"));
    std::vector<std::string> got = owner.Received(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(Hex("1#ok#2#7#0#0#")), std::string::npos);
    EXPECT_TRUE(logs_.Has("packedRequest=3957 bytes beyond the PM_PIPE_BUF_MAX!"));
    EXPECT_TRUE(logs_.Has("appName=ok, pid=2"));
    EXPECT_FALSE(logs_.Has("pid=1\n") || logs_.Has("appState=RUNNING_NORMAL_START, appName=xxx"));
}

// Two-byte names: 396 entries fill the 3964 data bytes, 397 do not fit.
std::map<std::string, uint32_t> Statuses(size_t n)
{
    std::map<std::string, uint32_t> m;
    for (size_t i = 0; i < n; ++i) {
        m[std::string{static_cast<char>('A' + i / 26), static_cast<char>('a' + i % 26)}] = 1;
    }
    return m;
}

TEST_F(MasterTest, DetailStatusFitsOneRecordOnly)
{
    OwnerPeer owner("detail");
    ASSERT_TRUE(owner.Ready());
    ASSERT_TRUE(master_.RegServiceCallBack("detail", 0, nullptr, owner.Pid()));
    EXPECT_TRUE(master_.ReportAppDetailStatus({}, "detail"));
    EXPECT_TRUE(master_.ReportAppState({}, "detail"));
    EXPECT_EQ(trelmo_test::Count("TrelmoSendRequest"), 0u);

    EXPECT_TRUE(master_.ReportAppDetailStatus(Statuses(396), "detail"));
    std::vector<std::string> got = owner.Received(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].substr(0, 33), "len=3984 type=10 size=3964 body=8");
    EXPECT_FALSE(master_.ReportAppDetailStatus(Statuses(397), "detail"));
    EXPECT_TRUE(logs_.Has("FELKIRN : ReportAppDetailStatus SerializeMessage failed"));
    EXPECT_EQ(trelmo_test::Count("TrelmoSendRequest"), 1u);
    EXPECT_TRUE(logs_.Has("PM ReportAppDetailStatus to detail, appName=Aa, status=1"));
}

uint64_t Count5() { return 5; }
uint64_t Freq0() { return 0; }
uint64_t Freq2() { return 2; }

TEST_F(MasterTest, BootTracePrefix)
{
    SetBootTimer({Count5, Freq2});
    EXPECT_EQ(BootStrace("PM"), "[2.500000s][BOOT_TRACE][PM]");
    SetBootTimer({Count5, Freq0});
    EXPECT_EQ(BootStrace("PM"), "");
}

TEST_F(MasterTest, UnregisterRetriesBusyClose)
{
    OwnerPeer owner("busy");
    ASSERT_TRUE(owner.Ready());
    ASSERT_TRUE(master_.RegServiceCallBack("busy", 0, nullptr, owner.Pid()));
    int fd = master_.GetOwnerFd("busy");
    trelmo_test::Reset();
    trelmo_test::Script("TrelmoClosePipe", -16, 2);
    EXPECT_TRUE(master_.UnRegServiceCallBack("busy"));
    EXPECT_EQ(trelmo_test::Count("TrelmoClosePipe"), 3u);
    EXPECT_EQ(master_.GetOwnerFd("busy"), -1);
    EXPECT_TRUE(logs_.Has("FELKIRN : Master UnRegServiceCallBack success proName: busy fd: " + std::to_string(fd)));
    EXPECT_EQ(owner.Received(1).back(), "closed");

    // A name never registered: the close of -1 fails.
    EXPECT_FALSE(master_.UnRegServiceCallBack("never"));
    EXPECT_TRUE(logs_.Has("FELKIRN : Master UnRegServiceCallBack failed: TrelmoClosePipe failed err code: -9"));
    EXPECT_EQ(master_.GetOwnerFd("never"), -1);
}

TEST_F(MasterTest, OwnerRequestsReachTheBoundHandler)
{
    // The owner side is in this process: a server whose peer is ourselves.
    static std::atomic<int> serverFd{-1};
    TrelmoServerAttr attr{[](int fd, const char *, int) { serverFd = fd; }, [](int, TrelmoRequest *) {}, 10, 1, 0};
    int srv = TrelmoCreateServer("selfowner", &attr);
    ASSERT_GE(srv, 0);
    std::mutex mu;
    std::vector<std::string> seen;
    ASSERT_TRUE(master_.RegServiceCallBack(
        "selfowner", 0,
        [&](int, TrelmoRequest *req, const std::string &owner) {
            std::lock_guard<std::mutex> l(mu);
            seen.push_back(owner + ":" + (req != nullptr ? std::to_string(req->len) : "null"));
        },
        getpid()));
    ASSERT_TRUE(felkirn_test::WaitFor([] { return serverFd.load() >= 0; }));
    uint8_t byte = 1;
    TrelmoRequest r{0, &byte, 1};
    ASSERT_EQ(TrelmoSendRequest(serverFd, &r), 0);
    ASSERT_EQ(TrelmoClosePipe(serverFd), 0);
    ASSERT_TRUE(felkirn_test::WaitFor([&] {
        std::lock_guard<std::mutex> l(mu);
        return seen.size() == 2;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"selfowner:1", "selfowner:null"}));
    EXPECT_TRUE(master_.UnRegServiceCallBack("selfowner"));
    TrelmoDestroyServer(srv);
}

} // namespace
