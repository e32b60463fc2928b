// The session server: its context checks in this process, and the running
// dravolt in a child process under the test's root, with host sessions
// opened by the test.
#include "isolate.h"
#include "proc_helpers.h"
#include "proxy_hdc.h"
#include "proxy_msg.h"
#include "proxy_server.h"
#include "varnok/hdc_sim.h"

#include <gtest/gtest.h>

#include <csignal>
#include <deque>
#include <sys/wait.h>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

// Checks the session server from two sides. The ServerCtx cases call DtServerCtxNew and
// DtServerCtxFree directly, while the Daemon cases spawn DRAVOLT_BIN and judge it by closed
// sessions, exit status and log text. The HDC simulation links both processes, so a fault injected
// or an event queued here reaches the running daemon. Devices, settings and any start-up fault
// have to be in place before the spawn. The last test looks only at the symbols the built program
// exports.
static isolate::Setup g_isolation;

namespace {

void WriteDevices(const std::string &text)
{
    mkdir((isolate::Root() + "/etc").c_str(), 0755);
    mkdir((isolate::Root() + "/etc/varnok").c_str(), 0755);
    std::ofstream(isolate::Root() + "/etc/varnok/devices", std::ios::trunc) << text;
}

// Stands in for a session handler where no session is served; creation refuses a null one.
void Ignore(DtSessionCtx *) {}

// Rereads each file in the log directory on every call, so it can serve as the condition of a
// polling wait.
std::string RunLog()
{
    std::string dir = isolate::Root() + "/var/log/npu/slog/run";
    std::string all;
    for (const std::string &name : dtest::ListDir(dir)) {
        all += dtest::ReadText(dir + "/" + name);
    }
    return all;
}

// Moves on by one character after a hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t CountOf(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

TEST(ServerCtx, ArgumentChecksAndDefaults)
{
    hdcSimReset();
    WriteDevices("0 0\n");
    EXPECT_EQ(DtServerCtxNew(-1, nullptr, Ignore), nullptr);
    EXPECT_EQ(DtServerCtxNew(0, nullptr, nullptr), nullptr);
    // The first field is the block flag, and 3 is refused; the second is the timeout, as the {1,
    // 250} case below shows.
    DtServerParam bad{3, 0};
    EXPECT_EQ(DtServerCtxNew(0, &bad, Ignore), nullptr);

    // An epoll timeout of 0 together with null parameters selects the defaults checked next.
    DtServerCtx *ctx = DtServerCtxNew(0, nullptr, Ignore);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->epollTimeout, 1000u);
    EXPECT_EQ(ctx->blockFlag, 2u);
    EXPECT_EQ(ctx->timeout, 0u);
    EXPECT_EQ(ctx->ops, &g_op);
    EXPECT_EQ(ctx->running, 0u);
    DtServerCtxFree(ctx);

    DtServerParam given{1, 250};
    ctx = DtServerCtxNew(40, &given, Ignore);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->epollTimeout, 40u);
    EXPECT_EQ(ctx->blockFlag, 1u);
    EXPECT_EQ(ctx->timeout, 250u);
    DtServerCtxFree(ctx);
    // Freeing null has to be harmless.
    DtServerCtxFree(nullptr);
}

TEST(ServerCtx, PlatformFailuresEndCreation)
{
    hdcSimReset();
    WriteDevices("0 0\n");
    for (const char *call : {"drvHdcEpollCreate", "drvGetPlatformInfo", "drvHdcServerCreate", "drvHdcEpollCtl"}) {
        SCOPED_TRACE(call);
        ASSERT_EQ(hdcSimInject(call, HDC_ERR_INNER, 1, -1), 0);
        EXPECT_EQ(DtServerCtxNew(0, nullptr, Ignore), nullptr);
        // Removes whatever is left of the injection, so that the second creation meets no fault.
        hdcSimClearInjections();
        // Nothing was left behind: a new server can take the address.
        DtServerCtx *ctx = DtServerCtxNew(0, nullptr, Ignore);
        ASSERT_NE(ctx, nullptr);
        DtServerCtxFree(ctx);
    }
}

// Runs one daemon per test against a fresh simulation and log directory. A test that reaps the
// process itself must set pid_ back to -1, or TearDown would signal a pid that is no longer its
// child.
class Daemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        hdcSimReset();
        WriteDevices("0 0\n");
        mkdir((isolate::Root() + "/etc/dravolt").c_str(), 0755);
        // mkdir makes one level at a time, so the path grows piece by piece; after the loop it
        // names the directory that RunLog reads.
        std::string dir = isolate::Root();
        for (const char *part : {"/var", "/log", "/npu", "/slog", "/run"}) {
            dir += part;
            mkdir(dir.c_str(), 0755);
        }
        // Each test reads the lines of its own daemon only.
        for (const std::string &name : dtest::ListDir(dir)) {
            unlink((dir + "/" + name).c_str());
        }
        // A minute is long enough that sessions left silent on purpose are not timed out in the
        // middle of a test.
        std::ofstream(isolate::Root() + "/etc/dravolt/dravolt.conf", std::ios::trunc)
            << "[DRAVOLT]\nExchangeTimeoutMs = 60000\n";
        ASSERT_EQ(drvHdcClientCreate(&client_, 128, DT_HDC_SERVICE_TYPE, 0), 0);
    }
    void TearDown() override
    {
        // Sessions go first, then the process, and last the client they were opened from.
        for (DtSessionCtx &s : sessions_) {
            if (s.session != nullptr) {
                drvHdcSessionClose(s.session);
            }
        }
        if (pid_ > 0) {
            dtest::Stop(pid_, SIGKILL);
        }
        drvHdcClientDestroy(client_);
        hdcSimReset();
    }
    // Returns once the log reports the server as created, so sessions opened afterwards find it
    // listening.
    void Start()
    {
        pid_ = dtest::Spawn(DRAVOLT_BIN, {});
        ASSERT_GT(pid_, 0);
        ASSERT_TRUE(dtest::WaitFor([] { return RunLog().find("The hdc server is successfully created.") !=
                                                 std::string::npos; }));
    }
    // A host session; its first message is sent when given.
    DtSessionCtx &Open()
    {
        sessions_.emplace_back();
        DtSessionCtx &s = sessions_.back();
        s.blockFlag = HDC_RECV_TIMEOUT;
        s.timeout = 60000;
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(drvHdcSessionConnect(0, 0, client_, &s.session), 0);
        return s;
    }
    // Waits until the proxy has closed the session: the receive sees the
    // end instead of a message.
    static bool ClosedByProxy(DtSessionCtx &s)
    {
        uint8_t *data = nullptr;
        uint32_t n = 0;
        int r = DtReceiveData(&s, &data, &n);
        free(data);
        int status = 0;
        halHdcGetSessionAttr(s.session, HDC_ATTR_STATUS, &status);
        // A failed receive alone could be a timeout on this side; the peer-closed status shows
        // that the proxy ended the session.
        return r != 0 && status == HDC_SESSION_PEER_CLOSED;
    }
    pid_t pid_ = -1;
    HDC_CLIENT client_ = nullptr;
    // A deque, because appending leaves references to earlier elements valid, and tests hold them
    // across further Open calls.
    std::deque<DtSessionCtx> sessions_;
};

TEST_F(Daemon, ShortFirstMessageClosesTheSession)
{
    Start();
    for (uint32_t len : {1u, 3u}) {
        DtSessionCtx &s = Open();
        uint8_t msg[3] = {0x16, 0, 0};
        ASSERT_EQ(DtSendData(&s, msg, len), 0);
        EXPECT_TRUE(ClosedByProxy(s));
    }
    EXPECT_TRUE(dtest::WaitFor([] { return CountOf(RunLog(), "length is invalid") == 2; }));
}

TEST_F(Daemon, NinetySeventhSessionWaitsForAClose)
{
    Start();
    std::vector<DtSessionCtx *> open;
    // Fills every slot with sessions that stay silent and so stay open.
    for (int i = 0; i < DT_MAX_SESSIONS; ++i) {
        open.push_back(&Open());
    }
    DtSessionCtx &extra = Open();
    uint8_t shortMsg[2] = {1, 2};
    // Sent while no slot is free. Once the session is accepted, this message is too short and gets
    // it closed, which proves it was served.
    ASSERT_EQ(DtSendData(&extra, shortMsg, 2), 0);
    ASSERT_TRUE(dtest::WaitFor([] {
        return RunLog().find("Too many sessions, current session count = 96.") != std::string::npos;
    }));
    // One session ends: the 97th is accepted and served.
    drvHdcSessionClose(open[0]->session);
    // Keeps TearDown from closing the same handle twice.
    open[0]->session = nullptr;
    EXPECT_TRUE(ClosedByProxy(extra));
    std::string log = RunLog();
    // The long wait for a slot must log the limit once, not on every retry; a failure prints the
    // last 4000 characters.
    EXPECT_EQ(CountOf(log, "Too many sessions"), 1u) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_EQ(CountOf(log, "Epoll wait failed"), 0u);
    int status = 0;
    // With WNOHANG, 0 means the child exists and has not ended.
    EXPECT_EQ(waitpid(pid_, &status, WNOHANG), 0) << "the proxy ended";
}

TEST_F(Daemon, SettingsAreLogged)
{
    Start();
    EXPECT_TRUE(dtest::WaitFor([] {
        // The settings file leaves AllowSingleDeviceGroup out, so the 0 is its default.
        return RunLog().find("ExchangeTimeoutMs = 60000, AllowSingleDeviceGroup = 0") != std::string::npos;
    }));
}

// A server that cannot start ends the process with status 1.
TEST_F(Daemon, ServerThatCannotStartExitsNonZero)
{
    struct Case {
        const char *name;
        // Lambdas without captures convert to this plain function pointer.
        int (*prepare)();
        const char *line;
    };
    const Case cases[] = {
        {"server creation fails", [] { return hdcSimInject("drvHdcServerCreate", HDC_ERR_INNER, 1, -1); },
         "Failed to create hdc server, hdc ret = 1."},
        {"host side", [] { return hdcSimSetPlatformInfo(1); },
         "Currently on the Host side, the hdc server create failed."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hdcSimReset();
        ASSERT_EQ(c.prepare(), 0);
        // Spawned directly, since Start would wait for a success line that never comes here.
        pid_ = dtest::Spawn(DRAVOLT_BIN, {});
        ASSERT_GT(pid_, 0);
        EXPECT_EQ(dtest::Reap(pid_), 1);
        pid_ = -1;
        std::string log = RunLog();
        EXPECT_NE(log.find(c.line), std::string::npos);
        EXPECT_NE(log.find("Start hdc server failed."), std::string::npos);
    }
}

TEST_F(Daemon, FailedEpollWaitExitsNonZero)
{
    Start();
    // Injected only after Start, so the fault hits a server that is already waiting for events.
    ASSERT_EQ(hdcSimInject("drvHdcEpollWait", HDC_ERR_INNER, 1, -1), 0);
    EXPECT_EQ(dtest::Reap(pid_), 1);
    pid_ = -1;
    EXPECT_NE(RunLog().find("Epoll wait failed, hdc ret = 1."), std::string::npos);
}

} // namespace

namespace {

TEST_F(Daemon, UnsupportedEventEndsTheServerAfterOpenSessions)
{
    Start();
    DtSessionCtx &s = Open();
    uint8_t shortMsg[2] = {1, 2};
    ASSERT_EQ(DtSendData(&s, shortMsg, 2), 0);
    // Shows that a session was served before the event arrives.
    EXPECT_TRUE(ClosedByProxy(s));
    ASSERT_EQ(hdcSimQueueEpollEvent(HDC_EPOLL_DATA_IN), 0);
    EXPECT_EQ(dtest::Reap(pid_), 1);
    pid_ = -1;
    std::string log = RunLog();
    EXPECT_NE(log.find("Unsupported event type."), std::string::npos);
    EXPECT_NE(log.find("The hdc server is successfully closed."), std::string::npos);
    // Waits that ended without an event wrote nothing.
    EXPECT_EQ(CountOf(log, "Epoll wait failed"), 0u);
}

} // namespace

namespace {

TEST_F(Daemon, SilentAgentIsClosedAfterTheExchangeTimeout)
{
    // Replaces the fixture's 60000 ms before the daemon starts. The test's own receive still waits
    // up to 60000 ms, so the proxy's 300 ms runs out first.
    std::ofstream(isolate::Root() + "/etc/dravolt/dravolt.conf", std::ios::trunc)
        << "[DRAVOLT]\nExchangeTimeoutMs = 300\n";
    Start();
    DtSessionCtx &silent = Open();
    EXPECT_TRUE(ClosedByProxy(silent));
    EXPECT_TRUE(dtest::WaitFor([] { return RunLog().find("Dt receive data failed, ret = 1.") != std::string::npos; }));
}

} // namespace

namespace {

// The program exports every public data-protection function by name.
TEST(Program, ExportsTheDataProtectionInterface)
{
    std::string symbols;
    FILE *nm = popen("nm -D --defined-only " DRAVOLT_BIN, "r");
    ASSERT_NE(nm, nullptr);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), nm)) > 0) {
        symbols.append(buf, n);
    }
    // A non-zero status means nm failed, and its output could not be relied on.
    ASSERT_EQ(pclose(nm), 0);
    std::ifstream list(SDP_EXPORT_LIST);
    std::string name;
    size_t checked = 0;
    while (std::getline(list, name)) {
        // rfind with position 0 tests for the prefix only; other lines of the list are skipped.
        if (name.rfind("Sdp", 0) != 0) {
            continue;
        }
        ++checked;
        // The type letter before the name and the newline after it force a whole-name match, so a
        // longer name with the same beginning does not count.
        EXPECT_NE(symbols.find(" T " + name + "\n"), std::string::npos) << name;
    }
    // Without this, an empty or unreadable list would pass with nothing compared.
    EXPECT_GT(checked, 0u);
}

} // namespace
