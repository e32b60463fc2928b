// Pipes between a server and clients in this process: whole frames,
// responses, peer close, busy close and credentials.
#include <algorithm>

#include "trelmo/trelmo.h"
#include "trelmo/trelmo_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ftw.h>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Runs during static initialization, before main, so TORVEL_ROOT already names a fresh directory
// when the first test calls the library. The last argument of setenv replaces an inherited value.
const std::string g_root = [] {
    char tmpl[] = "/tmp/trelmo_test_XXXXXX";
    std::string r = mkdtemp(tmpl);
    setenv("TORVEL_ROOT", r.c_str(), 1);
    return r;
}();

// Polls p every 2 ms for up to 60 s, then evaluates it once more for the result. p runs many times
// on the calling thread, so it must be repeatable and take its own locks.
template <typename P>
bool WaitFor(P p)
{
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !p() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return p();
}

// Guards g_got, which the server callbacks fill while tests read it. The flags and counters below
// are atomics and need no lock.
std::mutex g_mu;
std::vector<std::string> g_got;
std::atomic<int> g_nulls{0};
std::atomic<bool> g_block{false};
std::atomic<bool> g_inHandler{false};

void Echo(int fd, TrelmoRequest *req)
{
    if (req == nullptr) {
        TrelmoClosePipe(fd);  // allowed from the pipe's own handler
        ++g_nulls;            // counted once the close is done, for the waiters
        return;
    }
    std::string s(reinterpret_cast<char *>(req->data), req->len);
    {
        // The lock ends with this block, so a handler held by g_block below does not keep g_mu
        // from the test.
        std::lock_guard<std::mutex> l(g_mu);
        g_got.push_back(s);
    }
    g_inHandler = true;
    while (g_block) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Cleared before the response goes out: a false value means the handler has left the wait
    // loop, not that it has returned.
    g_inHandler = false;
    std::string up = "re:" + s;
    // The response borrows up's bytes, so up must outlive the send. The request's id is copied to
    // pair the answer with its call.
    TrelmoResponse resp{req->id, reinterpret_cast<uint8_t *>(up.data()), static_cast<uint32_t>(up.size())};
    TrelmoSendResponse(fd, &resp);
}

std::atomic<int> g_serverSide{-1};
void OnConnect(int fd, const char *name, int len)
{
    g_serverSide = fd;
    std::lock_guard<std::mutex> l(g_mu);
    g_got.push_back(std::string("connect:") + std::string(name, static_cast<size_t>(len)));
}

class TrelmoTest : public ::testing::Test {
protected:
    // The globals outlive each test, so they are cleared before the new server can call back into
    // them.
    void SetUp() override
    {
        trelmo_test::Reset();
        {
            std::lock_guard<std::mutex> l(g_mu);
            g_got.clear();
        }
        g_nulls = 0;
        g_serverSide = -1;
        TrelmoServerAttr attr{OnConnect, Echo, 2, 1, 0};
        srv_ = TrelmoCreateServer("echo", &attr);
        ASSERT_GE(srv_, 0);
    }
    // The result is ignored because a test may have stopped the server already.
    void TearDown() override { TrelmoDestroyServer(srv_); }
    int Open()
    {
        TrelmoOpenAttr a;
        a.target = "echo";
        a.onRequest = [](int, TrelmoRequest *) {};
        return TrelmoOpen(&a);
    }
    int srv_ = -1;
};

TEST_F(TrelmoTest, RpcAndWholeFrames)
{
    setenv("PROC_NAME", "client1", 1);
    int fd = Open();
    ASSERT_GT(fd, 0);
    std::string big(60000, 'b');
    // One byte and 60000 bytes; the larger reply is 60003 bytes with its "re:" prefix and must
    // arrive as one piece.
    for (const std::string &s : {std::string("x"), big}) {
        TrelmoRequest req{0, reinterpret_cast<uint8_t *>(const_cast<char *>(s.data())), static_cast<uint32_t>(s.size())};
        TrelmoResponse resp{};
        ASSERT_EQ(TrelmoRPCSync(fd, &req, &resp), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(resp.data), resp.len), "re:" + s);
        std::free(resp.data);
    }
    std::lock_guard<std::mutex> l(g_mu);
    // No wait is needed: Echo stores a request before answering it, so two finished calls mean the
    // connect entry plus two requests.
    ASSERT_EQ(g_got.size(), 3u);
    EXPECT_EQ(g_got[0], "connect:client1");
    EXPECT_EQ(g_got[2].size(), big.size());
    // g_mu is still held here. Echo's null-request branch does not take it, so the close cannot
    // deadlock on it.
    EXPECT_EQ(TrelmoClosePipe(fd), 0);
    EXPECT_EQ(TrelmoClosePipe(fd), -9);
}

TEST_F(TrelmoTest, ErrorsAndNames)
{
    TrelmoOpenAttr a;
    a.target = "nobody";
    EXPECT_EQ(TrelmoOpen(&a), -11);
    a.target = "../etc";
    EXPECT_EQ(TrelmoOpen(&a), -22);
    EXPECT_EQ(TrelmoOpen(nullptr), -22);
    TrelmoServerAttr attr{nullptr, Echo, 0, 1, 0};
    EXPECT_EQ(TrelmoCreateServer("echo", &attr), -98);  // a live server keeps its name
    EXPECT_EQ(TrelmoCreateServer("a/b", &attr), -22);
    uint8_t b = 0;
    TrelmoRequest req{0, &b, 1};
    EXPECT_EQ(TrelmoSendRequest(12345, &req), -9);
    TrelmoRequest huge{0, &b, TRELMO_MAX_DATA + 1};
    // The same unknown descriptor gave -9 above, so the length is checked first, before the single
    // byte behind it could be overread.
    EXPECT_EQ(TrelmoSendRequest(12345, &huge), -22);
}

TEST_F(TrelmoTest, TimedRpcAndBusyClose)
{
    int fd = Open();
    ASSERT_GT(fd, 0);
    ASSERT_TRUE(WaitFor([] { return g_serverSide.load() >= 0; }));
    // Set before the request is sent, so Echo cannot answer within the 50 ms limit.
    g_block = true;
    uint8_t b = 'q';
    TrelmoRequest req{0, &b, 1};
    TrelmoResponse resp{};
    EXPECT_EQ(TrelmoTimedRPCSync(fd, &req, &resp, 50), -110);
    // The close below is refused only while a handler is running, so the test first waits until
    // Echo is in its loop.
    ASSERT_TRUE(WaitFor([] { return g_inHandler.load(); }));
    EXPECT_EQ(TrelmoClosePipe(g_serverSide), -16);
    g_block = false;
    ASSERT_TRUE(WaitFor([] { return !g_inHandler.load(); }));
    // The client closes: the server's handler sees a null request and closes
    // its end from within.
    EXPECT_EQ(TrelmoClosePipe(fd), 0);
    EXPECT_TRUE(WaitFor([] { return g_nulls.load() == 1; }));
    // Three calls are counted: the refused one, the client's, and the one Echo makes on the null
    // request.
    EXPECT_TRUE(WaitFor([] { return trelmo_test::Count("TrelmoClosePipe") == 3; }));
}

TEST_F(TrelmoTest, PeerCredentialsAndJournal)
{
    int fd = Open();
    ASSERT_GT(fd, 0);
    pid_t pid = 0;
    uid_t uid = 1;
    EXPECT_EQ(TrelmoGetPeerCred(fd, &pid, &uid, nullptr), 0);
    EXPECT_EQ(pid, getpid());
    EXPECT_EQ(uid, getuid());
    EXPECT_EQ(TrelmoGetPeerCred(99999, &pid, nullptr, nullptr), -9);
    // The next two sends return -11 and the third goes through; scripted calls count too, hence 3
    // below.
    trelmo_test::Script("TrelmoSendRequest", -11, 2);
    uint8_t b = 0;
    TrelmoRequest req{0, &b, 1};
    EXPECT_EQ(TrelmoSendRequest(fd, &req), -11);
    EXPECT_EQ(TrelmoSendRequest(fd, &req), -11);
    EXPECT_EQ(TrelmoSendRequest(fd, &req), 0);
    EXPECT_EQ(trelmo_test::Count("TrelmoSendRequest"), 3u);
    // The server's answer may be journalled after it: look for the line.
    auto journal = trelmo_test::Journal();
    EXPECT_NE(std::find(journal.begin(), journal.end(),
                        "TrelmoSendRequest fd=" + std::to_string(fd) + " len=1 ret=0"),
              journal.end());
    TrelmoClosePipe(fd);
    // The server's reader handles the request, then the close: wait for both,
    // so no handler is still running when the test ends.
    EXPECT_TRUE(WaitFor([] { return g_nulls.load() == 1; }));
}

TEST_F(TrelmoTest, ConnectionLimit)
{
    int a = Open(), b = Open();
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    // Both entries are connects, as nothing has been sent. Waiting for them makes sure the third
    // connection is the one over the limit.
    ASSERT_TRUE(WaitFor([] {
        std::lock_guard<std::mutex> l(g_mu);
        return g_got.size() == 2;
    }));
    int c = Open();  // connects, then the server drops it
    ASSERT_GT(c, 0);
    uint8_t x = 0;
    TrelmoRequest req{0, &x, 1};
    TrelmoResponse resp{};
    EXPECT_LT(TrelmoTimedRPCSync(c, &req, &resp, 5000), 0);
    TrelmoClosePipe(a);
    TrelmoClosePipe(b);
    TrelmoClosePipe(c);
}

} // namespace

namespace {

TEST_F(TrelmoTest, FinishServerStopsEveryServerOfTheProcess)
{
    TrelmoServerAttr attr{OnConnect, Echo, 2, 1, 0};
    ASSERT_GE(TrelmoCreateServer("echo2", &attr), 0);
    EXPECT_EQ(TrelmoCfgFinishServer(), 0);
    // Open targets "echo", the fixture's server, so this shows the call reached beyond the "echo2"
    // server created here.
    EXPECT_EQ(Open(), -11);  // nothing listens any more
    EXPECT_EQ(TrelmoDestroyServer(srv_), -9);
    EXPECT_EQ(trelmo_test::Count("TrelmoCfgFinishServer"), 1u);
}

} // namespace
