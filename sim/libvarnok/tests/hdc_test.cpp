// Host-device channels: a host end and a device end in this process (and in
// a child process), over the sockets below the test's own root.
#include "isolate.h"
#include "proc_helpers.h"
#include "varnok/hdc.h"
#include "varnok/hdc_sim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <unistd.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

static isolate::Setup g_isolation;

namespace {

constexpr int kService = 12;

void WriteDevices(const std::string &text)
{
    mkdir((isolate::Root() + "/etc").c_str(), 0755);
    mkdir((isolate::Root() + "/etc/varnok").c_str(), 0755);
    std::ofstream(isolate::Root() + "/etc/varnok/devices", std::ios::trunc) << text;
}

std::vector<char> Pattern(size_t n, unsigned seed)
{
    std::vector<char> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<char>((i * 131 + seed) & 0xFF);
    }
    return v;
}

int SendOne(HDC_SESSION s, std::vector<char> &buf, uint64_t flag = HDC_SEND_WAIT, uint32_t timeout = 0)
{
    drvHdcMsg *m = nullptr;
    int r = drvHdcAllocMsg(s, &m, 1);
    if (r != 0) {
        return r;
    }
    r = drvHdcAddMsgBuffer(m, buf.data(), static_cast<int>(buf.size()));
    if (r == 0) {
        r = halHdcSend(s, m, flag, timeout);
    }
    drvHdcFreeMsg(m);
    return r;
}

// Receives one HAL message; its buffers.
int RecvOne(HDC_SESSION s, std::vector<std::vector<char>> &out, uint64_t mode = HDC_RECV_WAIT, uint32_t timeout = 0)
{
    drvHdcMsg *m = nullptr;
    int r = drvHdcAllocMsg(s, &m, 1);
    if (r != 0) {
        return r;
    }
    int count = 0;
    r = halHdcRecv(s, m, 0, mode, &count, timeout);
    out.clear();
    for (int i = 0; r == 0 && i < count; ++i) {
        char *b = nullptr;
        int len = 0;
        r = drvHdcGetMsgBuffer(m, i, &b, &len);
        out.emplace_back(b, b + len);
    }
    drvHdcFreeMsg(m);
    return r;
}

class Hdc : public ::testing::Test {
protected:
    void SetUp() override
    {
        hdcSimReset();
        hdcSimSetClientIdentity(HDC_RUN_ENV_PHYSICAL, 0);
        WriteDevices("0 0\n1 5\n");
        ASSERT_EQ(drvHdcServerCreate(0, kService, &server_), 0);
        ASSERT_EQ(drvHdcClientCreate(&client_, 96, kService, 0), 0);
    }
    void TearDown() override
    {
        for (HDC_SESSION s : {host_, dev_}) {
            if (s != nullptr) {
                drvHdcSessionClose(s);
            }
        }
        if (server_ != nullptr) {
            drvHdcServerDestroy(server_);
        }
        drvHdcClientDestroy(client_);
        hdcSimReset();
    }
    void Pair(int pid = -1)
    {
        int r = pid < 0 ? drvHdcSessionConnect(0, 0, client_, &host_)
                        : halHdcSessionConnectEx(0, 0, pid, client_, &host_);
        ASSERT_EQ(r, 0);
        ASSERT_EQ(drvHdcSessionAccept(server_, &dev_), 0);
    }
    HDC_SERVER server_ = nullptr;
    HDC_CLIENT client_ = nullptr;
    HDC_SESSION host_ = nullptr;
    HDC_SESSION dev_ = nullptr;
};

TEST_F(Hdc, EveryBufferArrivesWholeInBothDirections)
{
    Pair();
    for (size_t n : {size_t{1}, size_t{1023}, size_t{1024}, size_t{65537}, size_t{300000}, size_t{524288}}) {
        SCOPED_TRACE(n);
        for (int dir = 0; dir < 2; ++dir) {
            std::vector<char> sent = Pattern(n, static_cast<unsigned>(n + dir));
            HDC_SESSION from = dir == 0 ? host_ : dev_;
            HDC_SESSION to = dir == 0 ? dev_ : host_;
            int sr = -1;
            std::thread t([&] { sr = SendOne(from, sent); });
            std::vector<std::vector<char>> got;
            EXPECT_EQ(RecvOne(to, got), 0);
            t.join();
            EXPECT_EQ(sr, 0);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_TRUE(got[0] == sent);
        }
    }
}

TEST_F(Hdc, SegmentIsPerDeviceAndCapacityFitsEveryDevice)
{
    drvHdcCapacity cap{2, 0};
    ASSERT_EQ(drvHdcGetCapacity(&cap), 0);
    EXPECT_EQ(cap.maxSegment, HDC_SEGMENT_DEFAULT);
    ASSERT_EQ(hdcSimSetSegment(0, 1024), 0);
    ASSERT_EQ(hdcSimSetSegment(1, 4096), 0);
    ASSERT_EQ(drvHdcGetCapacity(&cap), 0);
    EXPECT_EQ(cap.maxSegment, 1024u);
    Pair();
    std::vector<char> fits = Pattern(1024, 1);
    std::vector<char> over = Pattern(1025, 1);
    EXPECT_EQ(SendOne(host_, over), HDC_ERR_PARAM);
    EXPECT_EQ(SendOne(host_, fits), 0);
    std::vector<std::vector<char>> got;
    EXPECT_EQ(RecvOne(dev_, got), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 1024u);
}

TEST_F(Hdc, DeviceSeesTheIdentityTheHostPresents)
{
    struct Case {
        const char *what;
        int runEnv, vfId, exPid;
    } cases[] = {
        {"physical host process", HDC_RUN_ENV_PHYSICAL, 0, -1},
        {"container", HDC_RUN_ENV_CONTAINER, 0, -1},
        {"virtual function", HDC_RUN_ENV_PHYSICAL, 5, -1},
        {"given pid", HDC_RUN_ENV_PHYSICAL, 0, 4242},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hdcSimSetClientIdentity(c.runEnv, c.vfId);
        Pair(c.exPid);
        int v = -1;
        EXPECT_EQ(halHdcGetSessionAttr(dev_, HDC_ATTR_DEV_ID, &v), 0);
        EXPECT_EQ(v, 0);
        EXPECT_EQ(halHdcGetSessionAttr(dev_, HDC_ATTR_RUN_ENV, &v), 0);
        EXPECT_EQ(v, c.runEnv);
        EXPECT_EQ(halHdcGetSessionAttr(dev_, HDC_ATTR_VFID, &v), 0);
        EXPECT_EQ(v, c.vfId);
        EXPECT_EQ(halHdcGetSessionAttr(dev_, HDC_ATTR_PEER_PID, &v), 0);
        EXPECT_EQ(v, c.exPid < 0 ? static_cast<int>(getpid()) : c.exPid);
        EXPECT_EQ(halHdcGetSessionAttr(dev_, HDC_ATTR_STATUS, &v), 0);
        EXPECT_EQ(v, HDC_SESSION_CONNECTED);
        // Once the host is gone the status says so and the rest fails.
        drvHdcSessionClose(host_);
        host_ = nullptr;
        EXPECT_EQ(halHdcGetSessionAttr(dev_, HDC_ATTR_STATUS, &v), 0);
        EXPECT_EQ(v, HDC_SESSION_PEER_CLOSED);
        EXPECT_NE(halHdcGetSessionAttr(dev_, HDC_ATTR_DEV_ID, &v), 0);
        drvHdcSessionClose(dev_);
        dev_ = nullptr;
    }
    EXPECT_NE(halHdcSessionConnectEx(0, 0, -1, client_, &host_), 0);
}

TEST_F(Hdc, InjectedCodesHitTheirCallCountAndSession)
{
    Pair(4242);
    int v = 0;
    std::vector<std::vector<char>> got;
    auto hostSends = [&] {
        std::vector<char> b = Pattern(3, 0);
        ASSERT_EQ(SendOne(host_, b), 0);
    };
    struct Case {
        const char *call;
        int code;
        std::function<int()> run;
        std::function<void()> beforeLast;
    } cases[] = {
        {"halHdcRecv", HDC_ERR_NO_DATA, [&] { return RecvOne(dev_, got); }, hostSends},
        {"halHdcRecv", HDC_ERR_CLOSED, [&] { return RecvOne(dev_, got); }, hostSends},
        {"halHdcRecv", HDC_ERR_PASSTHROUGH, [&] { return RecvOne(dev_, got); }, hostSends},
        {"halHdcSend", HDC_ERR_PASSTHROUGH, [&] {
             std::vector<char> b = Pattern(8, 0);
             return SendOne(dev_, b);
         }, nullptr},
        {"drvHdcServerCreate", HDC_ERR_NOT_UP, [&] {
             HDC_SERVER s = nullptr;
             int r = drvHdcServerCreate(1, kService, &s);
             if (r == 0) {
                 drvHdcServerDestroy(s);
             }
             return r;
         }, nullptr},
        {"halHdcGetSessionAttr", HDC_ERR_CLOSED, [&] { return halHdcGetSessionAttr(dev_, 0, &v); }, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.code));
        ASSERT_EQ(hdcSimInject(c.call, c.code, 2, -1), 0);
        EXPECT_EQ(c.run(), c.code);
        EXPECT_EQ(c.run(), c.code);
        if (c.beforeLast) {
            c.beforeLast();
        }
        int after = c.run();
        EXPECT_EQ(after, 0);
        if (after == 0 && std::string(c.call) == "halHdcSend") {
            EXPECT_EQ(RecvOne(host_, got), 0);
        }
    }
    // Destruction busy: two refusals, then the server goes.
    HDC_SERVER other = nullptr;
    ASSERT_EQ(drvHdcServerCreate(1, kService, &other), 0);
    ASSERT_EQ(hdcSimInject("drvHdcServerDestroy", HDC_ERR_BUSY, 2, -1), 0);
    EXPECT_EQ(drvHdcServerDestroy(other), HDC_ERR_BUSY);
    EXPECT_EQ(drvHdcServerDestroy(other), HDC_ERR_BUSY);
    EXPECT_EQ(drvHdcServerDestroy(other), 0);

    // An injection for another session's pid leaves this one alone.
    ASSERT_EQ(hdcSimInject("halHdcRecv", HDC_ERR_PASSTHROUGH, -1, 777), 0);
    std::vector<char> b = Pattern(3, 0);
    ASSERT_EQ(SendOne(host_, b), 0);
    EXPECT_EQ(RecvOne(dev_, got), 0);
    hdcSimClearInjections();

    // An injection for one end: the host's send passes, the device's fails
    // once, though both sessions carry the same peer pid.
    ASSERT_EQ(hdcSimInject("halHdcSend@device", HDC_ERR_PASSTHROUGH, 1, 4242), 0);
    ASSERT_EQ(SendOne(host_, b), 0);
    EXPECT_EQ(RecvOne(dev_, got), 0);
    std::vector<char> reply = Pattern(4, 1);
    EXPECT_EQ(SendOne(dev_, reply), HDC_ERR_PASSTHROUGH);
    EXPECT_EQ(SendOne(dev_, reply), 0);
    EXPECT_EQ(RecvOne(host_, got), 0);

    uint32_t info = 7;
    ASSERT_EQ(hdcSimInject("drvGetPlatformInfo", 0xFFFE, 1, -1), 0);
    EXPECT_EQ(drvGetPlatformInfo(&info), 0xFFFE);
    EXPECT_EQ(drvGetPlatformInfo(&info), 0);
    EXPECT_EQ(info, static_cast<uint32_t>(PLATFORM_INFO_DEVICE));
}

// A temporary file holding bytes (removed at once: only the descriptor
// stays).
int TempFile(const std::vector<char> &bytes)
{
    std::string path = isolate::Root() + "/hdc_file_XXXXXX";
    int fd = mkstemp(path.data());
    if (fd >= 0) {
        unlink(path.c_str());
        if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            close(fd);
            fd = -1;
        }
    }
    return fd;
}

struct FilePart {
    std::string head;
    int64_t offset;
    int len;
    std::string tail;
};

int SendFileParts(HDC_SESSION s, int fd, const std::vector<FilePart> &parts, uint64_t flag = HDC_SEND_WAIT,
                  uint32_t timeout = 0)
{
    drvHdcMsg *m = nullptr;
    int r = drvHdcAllocMsg(s, &m, static_cast<int>(parts.size()));
    for (size_t i = 0; r == 0 && i < parts.size(); ++i) {
        const FilePart &p = parts[i];
        r = drvHdcAddMsgFileBuffer(m, p.head.data(), static_cast<int>(p.head.size()), fd, p.offset, p.len,
                                   p.tail.data(), static_cast<int>(p.tail.size()));
    }
    if (r == 0) {
        r = halHdcSend(s, m, flag, timeout);
    }
    drvHdcFreeMsg(m);
    return r;
}

TEST_F(Hdc, AFileBufferArrivesAsItsHeadFileBytesAndTail)
{
    Pair();
    const std::vector<char> file = Pattern(600000, 9);
    int fd = TempFile(file);
    ASSERT_GE(fd, 0);
    const std::string head41(41, 'h');
    struct Case {
        const char *what;
        std::vector<FilePart> parts;
        uint32_t timeout;
    } cases[] = {
        {"one byte", {{"", 0, 1, ""}}, 0},
        {"a whole segment from the start", {{"", 0, 524288, ""}}, 0},
        {"off a page boundary, with head and tail", {{"hd", 4095, 65537, "tl"}}, 0},
        {"a slice as the framework sends it", {{head41, 512000, 87000, "\0\0\0"}}, 5000},
        {"three buffers of one message", {{"a", 0, 3, "b"}, {"", 599990, 10, ""}, {"c", 7, 100000, ""}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int sr = -1;
        std::thread t([&] { sr = SendFileParts(dev_, fd, c.parts, HDC_SEND_WAIT, c.timeout); });
        std::vector<std::vector<char>> got;
        EXPECT_EQ(RecvOne(host_, got, HDC_RECV_TIMEOUT, 20000), 0);
        t.join();
        EXPECT_EQ(sr, 0);
        ASSERT_EQ(got.size(), c.parts.size());
        for (size_t i = 0; i < c.parts.size(); ++i) {
            const FilePart &p = c.parts[i];
            std::vector<char> want(p.head.begin(), p.head.end());
            want.insert(want.end(), file.begin() + p.offset, file.begin() + p.offset + p.len);
            want.insert(want.end(), p.tail.begin(), p.tail.end());
            EXPECT_TRUE(got[i] == want) << i;
        }
    }
    // A buffer above the segment is refused before anything goes out.
    EXPECT_EQ(SendFileParts(dev_, fd, {{"x", 0, 524288, ""}}), HDC_ERR_PARAM);
    close(fd);
}

TEST_F(Hdc, AFileThatEndsEarlySendsNothingOfItsMessage)
{
    Pair();
    const std::vector<char> file = Pattern(70000, 3);
    int fd = TempFile(file);
    ASSERT_GE(fd, 0);
    for (FilePart p : {FilePart{"h", 0, 70001, "t"}, FilePart{"", 69999, 2, ""}, FilePart{"", 80000, 1, ""}}) {
        SCOPED_TRACE(p.offset);
        EXPECT_EQ(SendFileParts(dev_, fd, {p}), HDC_ERR_FILE_SHORT);
        // A memory buffer before the short file in the same message stays
        // back too.
        drvHdcMsg *m = nullptr;
        ASSERT_EQ(drvHdcAllocMsg(dev_, &m, 2), 0);
        std::vector<char> before = Pattern(100, 1);
        ASSERT_EQ(drvHdcAddMsgBuffer(m, before.data(), 100), 0);
        ASSERT_EQ(drvHdcAddMsgFileBuffer(m, nullptr, 0, fd, p.offset, p.len, nullptr, 0), 0);
        EXPECT_EQ(halHdcSend(dev_, m, HDC_SEND_WAIT, 0), HDC_ERR_FILE_SHORT);
        drvHdcFreeMsg(m);
    }
    // The session carries the next message as the first one on the stream.
    std::vector<char> next = Pattern(5000, 8);
    ASSERT_EQ(SendOne(dev_, next), 0);
    std::vector<std::vector<char>> got;
    ASSERT_EQ(RecvOne(host_, got, HDC_RECV_TIMEOUT, 20000), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0] == next);
    // A file that is shorter only after the message began closes the session.
    drvHdcMsg *m = nullptr;
    ASSERT_EQ(drvHdcAllocMsg(dev_, &m, 40), 0);
    std::vector<std::vector<char>> bufs(33, Pattern(1000, 2));
    for (auto &b : bufs) {
        ASSERT_EQ(drvHdcAddMsgBuffer(m, b.data(), 1000), 0);
    }
    ASSERT_EQ(drvHdcAddMsgFileBuffer(m, nullptr, 0, fd, 0, 70001, nullptr, 0), 0);
    EXPECT_EQ(halHdcSend(dev_, m, HDC_SEND_WAIT, 0), HDC_ERR_CLOSED);
    drvHdcFreeMsg(m);
    close(fd);
}

TEST_F(Hdc, AFileSendEndsAtItsTimeOutOrAtThePeersClose)
{
    Pair();
    const std::vector<char> file = Pattern(524288, 4);
    int fd = TempFile(file);
    ASSERT_GE(fd, 0);
    // The host reads nothing: sends go out until one does not within its
    // time-out, without waiting beyond it.
    int sent = 0;
    int r = 0;
    while ((r = SendFileParts(dev_, fd, {{"", 0, 524288, ""}}, HDC_SEND_WAIT, 200)) == HDC_OK) {
        ++sent;
        ASSERT_LT(sent, 1000) << "the channel never filled";
    }
    EXPECT_TRUE(r == HDC_ERR_NO_ROOM || r == HDC_ERR_CLOSED) << r;
    std::vector<std::vector<char>> got;
    for (int i = 0; i < sent; ++i) {
        ASSERT_EQ(RecvOne(host_, got, HDC_RECV_TIMEOUT, 20000), 0) << i;
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0] == file);
    }
    // A peer that has gone: the send fails with the close, and the process
    // lives on (no broken-pipe signal reaches it).
    drvHdcSessionClose(host_);
    host_ = nullptr;
    r = HDC_OK;
    for (int i = 0; i < 3 && r == HDC_OK; ++i) {
        r = SendFileParts(dev_, fd, {{"", 0, 524288, ""}});
    }
    EXPECT_EQ(r, HDC_ERR_CLOSED);
    close(fd);
}

TEST_F(Hdc, UnreadCountsWhatThePeerHasNotReadYet)
{
    Pair();
    int unread = -1;
    ASSERT_EQ(halHdcGetSessionAttr(dev_, HDC_ATTR_UNREAD, &unread), 0);
    EXPECT_EQ(unread, 0);
    // A buffer from memory and one from a file's pages: both count until read.
    std::vector<char> buf = Pattern(3000, 2);
    ASSERT_EQ(SendOne(dev_, buf), 0);
    const std::vector<char> file = Pattern(200000, 7);
    int fd = TempFile(file);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(SendFileParts(dev_, fd, {{"", 0, 200000, ""}}), 0);
    ASSERT_EQ(halHdcGetSessionAttr(dev_, HDC_ATTR_UNREAD, &unread), 0);
    EXPECT_GE(unread, 203000);
    std::vector<std::vector<char>> got;
    ASSERT_EQ(RecvOne(host_, got, HDC_RECV_TIMEOUT, 20000), 0);
    ASSERT_EQ(RecvOne(host_, got, HDC_RECV_TIMEOUT, 20000), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0] == file);
    ASSERT_EQ(halHdcGetSessionAttr(dev_, HDC_ATTR_UNREAD, &unread), 0);
    EXPECT_EQ(unread, 0);
    close(fd);
}

TEST_F(Hdc, ATimedSendToAHostThatStopsReadingEndsAtItsTimeOut)
{
    Pair();
    // Sent until a message does not go out within its time-out: either none
    // of it went (no room, the session still usable) or part of it (the
    // session closed, as the stream has no boundary left).
    std::vector<char> buf = Pattern(65536, 5);
    int sent = 0;
    int r = 0;
    while ((r = SendOne(dev_, buf, HDC_SEND_WAIT, 200)) == HDC_OK) {
        ++sent;
        ASSERT_LT(sent, 10000) << "the channel never filled";
    }
    EXPECT_TRUE(r == HDC_ERR_NO_ROOM || r == HDC_ERR_CLOSED) << r;
    // A message larger than any room left goes out in part at most.
    std::vector<char> big = Pattern(524288, 6);
    EXPECT_EQ(SendOne(dev_, big, HDC_SEND_WAIT, 200), HDC_ERR_CLOSED);
    EXPECT_EQ(SendOne(dev_, buf, HDC_SEND_WAIT, 200), HDC_ERR_CLOSED);
    // The host still gets every message that went out whole, then the close.
    std::vector<std::vector<char>> got;
    for (int i = 0; i < sent; ++i) {
        ASSERT_EQ(RecvOne(host_, got), 0) << i;
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], buf);
    }
    EXPECT_EQ(RecvOne(host_, got, HDC_RECV_TIMEOUT, 20000), HDC_ERR_CLOSED);
}

TEST_F(Hdc, ReadModesAndACutLinkSeenByBothEnds)
{
    Pair();
    std::vector<std::vector<char>> got;
    EXPECT_EQ(RecvOne(dev_, got, HDC_RECV_NOWAIT), HDC_ERR_NO_DATA);
    EXPECT_EQ(RecvOne(dev_, got, HDC_RECV_TIMEOUT, 30), HDC_ERR_NO_DATA);
    ASSERT_EQ(hdcSimCutSession(host_), 0);
    EXPECT_EQ(RecvOne(dev_, got), HDC_ERR_CLOSED);
    EXPECT_EQ(RecvOne(host_, got), HDC_ERR_CLOSED);
    std::vector<char> b = Pattern(10, 0);
    EXPECT_EQ(SendOne(host_, b), HDC_ERR_CLOSED);
    int v = 0;
    EXPECT_EQ(halHdcGetSessionAttr(dev_, HDC_ATTR_STATUS, &v), 0);
    EXPECT_EQ(v, HDC_SESSION_PEER_CLOSED);
    EXPECT_EQ(halHdcGetSessionAttr(host_, HDC_ATTR_STATUS, &v), 0);
    EXPECT_EQ(v, HDC_SESSION_PEER_CLOSED);
}

// A host that stops in the middle of a message holds a read with a time
// limit only until the message's deadline: the session is then closed and
// both ends see it so. Each case runs on its own session at the same time.
TEST_F(Hdc, HalfAMessageClosesTheSessionAtTheDeadlineOfTimedReads)
{
    const std::vector<char> data = Pattern(4000, 3);
    struct Case {
        const char *what;
        uint64_t mode;
        uint32_t timeout;
        int bytes;  // of the framed message {8-byte frame head, data}
    } cases[] = {
        {"part of the frame head, polling", HDC_RECV_NOWAIT, 0, 3},
        {"the frame head alone, polling", HDC_RECV_NOWAIT, 0, 8},
        {"half the data, polling", HDC_RECV_NOWAIT, 0, 2008},
        {"part of the frame head, timed", HDC_RECV_TIMEOUT, 100, 3},
        {"the frame head alone, timed", HDC_RECV_TIMEOUT, 100, 8},
        {"all but the last byte, timed", HDC_RECV_TIMEOUT, 100, 4007},
    };
    struct Run {
        HDC_SESSION host = nullptr, dev = nullptr;
        std::atomic<int> result{-1};
        std::atomic<bool> done{false};
        std::thread reader;
    };
    std::vector<std::unique_ptr<Run>> runs;
    for (const Case &c : cases) {
        auto run = std::make_unique<Run>();
        ASSERT_EQ(drvHdcSessionConnect(0, 0, client_, &run->host), 0);
        ASSERT_EQ(drvHdcSessionAccept(server_, &run->dev), 0);
        ASSERT_EQ(hdcSimSendPartial(run->host, data.data(), static_cast<int>(data.size()), c.bytes), 0);
        runs.push_back(std::move(run));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        Run *run = runs[i].get();
        const Case c = cases[i];
        run->reader = std::thread([run, c] {
            std::vector<std::vector<char>> got;
            // A polling read that finds nothing yet is repeated, as callers do.
            int r;
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            do {
                r = RecvOne(run->dev, got, c.mode, c.timeout);
            } while (r == HDC_ERR_NO_DATA && std::chrono::steady_clock::now() < until);
            run->result = r;
            run->done = true;
        });
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        Run &run = *runs[i];
        bool ended = dtest::WaitFor([&] { return run.done.load(); }, 60000);
        if (!ended) {
            hdcSimCutSession(run.dev);  // let the reader go before failing
        }
        run.reader.join();
        EXPECT_TRUE(ended) << "the read was held past its deadline";
        EXPECT_EQ(run.result, HDC_ERR_CLOSED);
        std::vector<std::vector<char>> got;
        EXPECT_EQ(RecvOne(run.host, got, HDC_RECV_TIMEOUT, 30000), HDC_ERR_CLOSED) << "the host sees the close";
        EXPECT_EQ(RecvOne(run.dev, got, HDC_RECV_NOWAIT), HDC_ERR_CLOSED);
        drvHdcSessionClose(run.host);
        drvHdcSessionClose(run.dev);
    }
}

// Accepting does not wait for the host's hello: a connection that never
// says it holds up no other, and it is read (or found missing or wrong) on
// the session's first use.
TEST_F(Hdc, AcceptDoesNotWaitForTheHello)
{
    std::vector<int> bare;
    for (int i = 0; i < 20; ++i) {
        int fd = hdcSimConnectBare(0, kService);
        ASSERT_GE(fd, 0);
        bare.push_back(fd);
    }
    int garbage = hdcSimConnectBare(0, kService);
    ASSERT_GE(garbage, 0);
    ASSERT_EQ(write(garbage, "not a hello at all!!", 20), 20);
    ASSERT_EQ(halHdcSessionConnectEx(0, 0, 4321, client_, &host_), 0);
    std::vector<char> b = Pattern(100, 9);
    ASSERT_EQ(SendOne(host_, b), 0);

    // Every connection is accepted at once, in order, without its hello.
    std::vector<HDC_SESSION> silent;
    for (size_t i = 0; i < bare.size(); ++i) {
        HDC_SESSION s = nullptr;
        ASSERT_EQ(drvHdcSessionAccept(server_, &s), 0);
        silent.push_back(s);
    }
    HDC_SESSION wrong = nullptr;
    ASSERT_EQ(drvHdcSessionAccept(server_, &wrong), 0);
    ASSERT_EQ(drvHdcSessionAccept(server_, &dev_), 0);

    // The valid session answers with its host's identity and message.
    int v = 0;
    EXPECT_EQ(halHdcGetSessionAttr(dev_, HDC_ATTR_PEER_PID, &v), 0);
    EXPECT_EQ(v, 4321);
    std::vector<std::vector<char>> got;
    ASSERT_EQ(RecvOne(dev_, got, HDC_RECV_TIMEOUT, 30000), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], b);

    // A silent session has nothing to read; a wrong hello closes its session.
    EXPECT_EQ(RecvOne(silent[0], got, HDC_RECV_NOWAIT), HDC_ERR_NO_DATA);
    EXPECT_EQ(halHdcGetSessionAttr(silent[0], HDC_ATTR_DEV_ID, &v), 0);
    EXPECT_EQ(RecvOne(wrong, got, HDC_RECV_TIMEOUT, 30000), HDC_ERR_CLOSED);
    EXPECT_EQ(halHdcGetSessionAttr(wrong, HDC_ATTR_RUN_ENV, &v), HDC_ERR_CLOSED);
    char one = 0;
    EXPECT_EQ(read(garbage, &one, 1), 0) << "the connection is closed";
    // A silent session asked for its host's identity gives up and closes.
    EXPECT_EQ(halHdcGetSessionAttr(silent[1], HDC_ATTR_PEER_PID, &v), HDC_ERR_CLOSED);
    EXPECT_EQ(read(bare[1], &one, 1), 0);
    for (HDC_SESSION s : silent) {
        drvHdcSessionClose(s);
    }
    drvHdcSessionClose(wrong);
    for (int fd : bare) {
        close(fd);
    }
    close(garbage);
}

// Closing a session ends a receive blocked on it in another thread, and a
// closed handle is refused without being read.
TEST_F(Hdc, CloseEndsABlockedReceiveAndRefusesTheClosedHandle)
{
    Pair();
    HDC_SESSION closed = host_;
    host_ = nullptr;  // closed here, not by the fixture
    std::atomic<int> r{1};
    std::thread receiver([&r, closed] {
        std::vector<std::vector<char>> got;
        r = RecvOne(closed, got);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(drvHdcSessionClose(closed), 0);
    receiver.join();
    // Closed under the receive (the usual case) or before it began.
    EXPECT_TRUE(r == HDC_ERR_CLOSED || r == HDC_ERR_PARAM) << r;
    std::vector<std::vector<char>> got;
    EXPECT_EQ(RecvOne(closed, got), HDC_ERR_PARAM);
    EXPECT_EQ(drvHdcSessionClose(closed), HDC_ERR_PARAM);
}

TEST_F(Hdc, EpollReportsConnectionsDataAndClose)
{
    HDC_EPOLL ep = nullptr;
    ASSERT_EQ(drvHdcEpollCreate(16, &ep), 0);
    drvHdcEvent ev{HDC_EPOLL_CONN_IN, 0xABCD};
    ASSERT_EQ(drvHdcEpollCtl(ep, HDC_EPOLL_CTL_ADD, server_, &ev), 0);
    drvHdcEvent out[4] = {};
    int n = -1;
    EXPECT_EQ(drvHdcEpollWait(ep, out, 4, 0, &n), 0);
    EXPECT_EQ(n, 0);
    ASSERT_EQ(drvHdcSessionConnect(0, 0, client_, &host_), 0);
    ASSERT_EQ(drvHdcEpollWait(ep, out, 4, 5000, &n), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(out[0].events, HDC_EPOLL_CONN_IN);
    EXPECT_EQ(out[0].data, 0xABCDu);
    ASSERT_EQ(drvHdcSessionAccept(server_, &dev_), 0);
    ASSERT_EQ(drvHdcEpollCtl(ep, HDC_EPOLL_CTL_DEL, server_, &ev), 0);

    drvHdcEvent sev{HDC_EPOLL_DATA_IN | HDC_EPOLL_SESSION_CLOSE, 77};
    ASSERT_EQ(drvHdcEpollCtl(ep, HDC_EPOLL_CTL_ADD, dev_, &sev), 0);
    std::vector<char> b = Pattern(5, 0);
    ASSERT_EQ(SendOne(host_, b), 0);
    ASSERT_EQ(drvHdcEpollWait(ep, out, 4, 5000, &n), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(out[0].events, HDC_EPOLL_DATA_IN);
    EXPECT_EQ(out[0].data, 77u);
    drvHdcSessionClose(host_);
    host_ = nullptr;
    ASSERT_EQ(drvHdcEpollWait(ep, out, 4, 5000, &n), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(out[0].events, HDC_EPOLL_SESSION_CLOSE);
    EXPECT_EQ(drvHdcEpollClose(ep), 0);
}

TEST_F(Hdc, HostToolInAnotherProcessAndInjectionsAcrossProcesses)
{
    // The host tool's sends on its session with pid 777 fail once with 16,
    // set by this process through the state directory.
    ASSERT_EQ(hdcSimInject("halHdcSend", HDC_ERR_PASSTHROUGH, 1, 777), 0);
    pid_t child = dtest::Child([] {
        HDC_CLIENT c = nullptr;
        HDC_SESSION s = nullptr;
        if (drvHdcClientCreate(&c, 96, kService, 0) != 0 || halHdcSessionConnectEx(0, 0, 777, c, &s) != 0) {
            return 1;
        }
        std::vector<char> b = Pattern(200000, 9);
        if (SendOne(s, b) != HDC_ERR_PASSTHROUGH || SendOne(s, b) != 0) {
            return 2;
        }
        std::vector<std::vector<char>> got;
        if (RecvOne(s, got) != 0 || got.size() != 1 || got[0] != Pattern(4, 1)) {
            return 3;
        }
        drvHdcSessionClose(s);
        drvHdcClientDestroy(c);
        return 0;
    });
    ASSERT_EQ(drvHdcSessionAccept(server_, &dev_), 0);
    int pid = 0;
    EXPECT_EQ(halHdcGetSessionAttr(dev_, HDC_ATTR_PEER_PID, &pid), 0);
    EXPECT_EQ(pid, 777);
    std::vector<std::vector<char>> got;
    ASSERT_EQ(RecvOne(dev_, got), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0] == Pattern(200000, 9));
    std::vector<char> reply = Pattern(4, 1);
    EXPECT_EQ(SendOne(dev_, reply), 0);
    EXPECT_EQ(RecvOne(dev_, got), HDC_ERR_CLOSED);
    EXPECT_EQ(dtest::Reap(child), 0);
}

TEST_F(Hdc, ServersAndPhysicalIds)
{
    HDC_SERVER dup = nullptr;
    EXPECT_NE(drvHdcServerCreate(0, kService, &dup), 0) << "a live server keeps its service";
    EXPECT_NE(drvHdcServerCreate(9, kService, &dup), 0) << "device 9 is not in the table";
    HDC_SESSION s = nullptr;
    HDC_CLIENT other = nullptr;
    ASSERT_EQ(drvHdcClientCreate(&other, 96, 3, 0), 0);
    EXPECT_EQ(drvHdcSessionConnect(0, 0, other, &s), HDC_ERR_NO_SERVER);
    drvHdcClientDestroy(other);

    uint32_t v = 0;
    EXPECT_EQ(drvDeviceGetPhyIdByIndex(1, &v), 0);
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(drvDeviceGetIndexByPhyId(5, &v), 0);
    EXPECT_EQ(v, 1u);
    EXPECT_NE(drvDeviceGetIndexByPhyId(6, &v), 0);
}

TEST_F(Hdc, JournalRecordsCallsAndResults)
{
    hdcSimJournal(1);
    Pair();
    std::vector<std::vector<char>> got;
    EXPECT_EQ(RecvOne(dev_, got, HDC_RECV_NOWAIT), HDC_ERR_NO_DATA);
    hdcSimJournal(0);
    std::string j = dtest::ReadText(isolate::Root() + "/var/lib/varnok/hdc/journal");
    std::string me = std::to_string(getpid());
    EXPECT_NE(j.find(me + " drvHdcSessionConnect 0\n"), std::string::npos) << j;
    EXPECT_NE(j.find(me + " halHdcRecv 36\n"), std::string::npos) << j;
}

} // namespace
