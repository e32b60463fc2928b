// The host log link in one process: a device end accepts stand-in sessions
// that a host end (written from the wire tables) opens; the component and
// the two services run on those sessions as the framework would call them.
#include "hostlink_peer.h"
#include "isolate.h"
#include "log_hdc.h"
#include "varnok/hdc_sim.h"
#include "vrx/hdc_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// Being a namespace-scope object, it is constructed before any test body runs, so it is in place
// before the fixtures touch files under isolate::Root().
static isolate::Setup g_isolation;

namespace {

using hostlink::AppPiece;
using hostlink::LogRequest;
using hostlink::RecvAppPiece;

// Plays both ends of the link on one thread: a simulated server for device 0 is the device end,
// and a wirepeer::Peer in each test is the host. Whatever a host is sent stays queued until the
// test reads it, so a test can send first and receive later.
class HostLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Some tests switch the run environment to 4 or change the segment size. Resetting here
        // and again in TearDown keeps such settings out of the next test.
        hdcSimReset();
        hdcSimSetClientIdentity(1, 0);
        ASSERT_EQ(drvHdcServerCreate(0, kLogServerType, &server_), 0);
    }
    void TearDown() override
    {
        // The link and the log services exit before the server goes, because they may still hold
        // sessions accepted from it. The plain HostLink tests never call the matching inits, so
        // these exits also run without one.
        LogHostLinkExit();
        SysLogExit();
        EventLogExit();
        ClearNodeTables();
        drvHdcServerDestroy(server_);
        hdcSimReset();
        hdcSimSetClientIdentity(1, 0);
    }
    // A host session (as pid) and the device's handle of it for component comp.
    CommHandle *Open(wirepeer::Peer &host, int comp, int pid = -1)
    {
        // Connect comes first so that a session is pending when the device accepts. With one
        // thread and one connect per accept, the accepted session belongs to this host.
        if (!host.Connect(0, kLogServerType, pid)) {
            return nullptr;
        }
        HDC_SESSION s = nullptr;
        if (drvHdcSessionAccept(server_, &s) != 0) {
            return nullptr;
        }
        // The session pointer travels in the handle as an integer. Ownership depends on the
        // service called: no handle given to LogHdc or SysReportProcess is released by the tests,
        // while those used with SysGetProcess are destroyed by the test itself.
        auto *h = static_cast<CommHandle *>(IdeXmalloc(sizeof(CommHandle)));
        *h = CommHandle{kVrxOptHdc, reinterpret_cast<uint64_t>(s), comp, 0, 0};
        return h;
    }
    int Announce(wirepeer::Peer &host, int pid, const char *marker, int32_t closing = 0)
    {
        // Returns -100 if no link could be set up, which keeps that case apart from the 0 and -1
        // the tests expect from ProcessRequest.
        CommHandle *h = Open(host, kLogHdcComponent, pid);
        if (h == nullptr) {
            return -100;
        }
        // The request bytes and the component object are both locals and gone on return. An
        // announced session must therefore live outside them, and the tests look it up by pid and
        // device instead.
        std::string req = LogRequest(marker, closing);
        Vrx::LogHdc c;
        return c.ProcessRequest(h, reinterpret_cast<const Vrx::MsgProto *>(req.data()),
                                static_cast<uint32_t>(req.size()));
    }
    HDC_SERVER server_ = nullptr;
};

TEST_F(HostLink, ApplicationSessionPiecesAndClosingCountdown)
{
    // Segment 1024: pieces carry at most 1011 bytes.
    ASSERT_EQ(hdcSimSetSegment(0, 1024), 0);
    wirepeer::Peer app;
    ASSERT_EQ(Announce(app, 4242, kLogSessionStart), 0);
    EXPECT_TRUE(FindActiveAppSession(4242, 0));

    // 1024 - 13 = 1011 bytes is the largest text that fits one piece. It must arrive already
    // flagged as the last one, neither split nor followed by an empty piece.
    std::string exact(1024 - 13, 'e');
    ASSERT_EQ(SendToAppSession(4242, 0, exact.data(), static_cast<uint32_t>(exact.size())), 0);
    AppPiece p;
    ASSERT_EQ(RecvAppPiece(app, p, 5000), 0);
    EXPECT_EQ(p.last, 1);
    EXPECT_EQ(p.magic, 0xB0u);
    EXPECT_EQ(p.data, exact);

    // The 300 lines add up to 3190 bytes: 2400 for the fixed parts and 790 digits. At 1011 bytes a
    // piece that takes at least four pieces.
    std::string longReport;
    for (int i = 0; i < 300; ++i) {
        longReport += "record " + std::to_string(i) + "\n";
    }
    ASSERT_EQ(SendToAppSession(4242, 0, longReport.data(), static_cast<uint32_t>(longReport.size())), 0);
    std::string joined;
    int pieces = 0;
    // Flag 1 ends the message and 0xFE marks a piece with more to follow. A lost last piece cannot
    // hang the loop, since the receive then times out after 5 seconds and the assertion leaves the
    // test.
    for (;;) {
        ASSERT_EQ(RecvAppPiece(app, p, 5000), 0);
        ++pieces;
        joined += p.data;
        EXPECT_LE(p.data.size(), 1011u);
        if (p.last == 1) {
            break;
        }
        EXPECT_EQ(p.last, 0xFE);
    }
    EXPECT_GT(pieces, 1);
    EXPECT_EQ(joined, longReport);

    // End with closing time 2500: reports at 1500, 500 and -500, then the
    // end marker and the session is closed.
    wirepeer::Peer ender;
    // The end request arrives over a second connection. The session is found by its pid, 4242, and
    // moves from the active to the closing state while its own link stays open for the final
    // reports.
    ASSERT_EQ(Announce(ender, 4242, kLogSessionEnd, 2500), 0);
    EXPECT_FALSE(FindActiveAppSession(4242, 0));
    EXPECT_TRUE(FindClosingAppSession(4242, 0));
    // Static storage lets the lambda below use the vector without a capture, so it can still
    // convert to a plain function pointer. It is cleared because it would keep its contents if the
    // test were repeated in the same process.
    static std::vector<int> rounds;
    rounds.clear();
    // The callback sends through SendToAppSession while ExpireAppSessions is still running, so the
    // expiry must allow that re-entry, and a closing session must still accept data.
    auto report = [](uint32_t pid, uint32_t dev, int remaining) {
        rounds.push_back(remaining);
        std::string text = "final " + std::to_string(remaining);
        SendToAppSession(pid, dev, text.data(), static_cast<uint32_t>(text.size()));
    };
    // Time is counted in calls, not by a clock: each call takes 1000 off before it reports. So
    // 2500 gives 1500, 500 and -500, and the session ends once nothing positive is left.
    for (int i = 0; i < 3; ++i) {
        ExpireAppSessions(report);
    }
    EXPECT_EQ(rounds, (std::vector<int>{1500, 500, -500}));
    for (int want : {1500, 500, -500}) {
        ASSERT_EQ(RecvAppPiece(app, p, 5000), 0);
        EXPECT_EQ(p.data, "final " + std::to_string(want));
    }
    ASSERT_EQ(RecvAppPiece(app, p, 5000), 0);
    // sizeof counts the terminating zero, so the 38 bytes are the marker text plus its terminator,
    // sent as data like a report.
    EXPECT_EQ(p.data, std::string(kLogSessionEnd, sizeof(kLogSessionEnd)));
    EXPECT_EQ(p.data.size(), 38u);
    // What was queued before the close is still delivered; the closed error shows up after the
    // last piece has been read.
    EXPECT_EQ(RecvAppPiece(app, p, 5000), HDC_ERR_CLOSED);
    EXPECT_FALSE(FindClosingAppSession(4242, 0));
    EXPECT_EQ(AppSessionCount(), 0);
}

TEST_F(HostLink, ClosingTimeIsClampedToAMinute)
{
    // The rounds follow from 1000 per call, ending at zero or below. 60000 reaches 0 on call 60,
    // and INT32_MAX is cut to the same value. 999 drops to -1 on the first call, while 1001 leaves
    // 1 and needs a second. Zero and negative times still get one round.
    struct Case {
        int32_t closing;
        int rounds;  // flush rounds until the session has ended
    } cases[] = {{INT32_MAX, 60}, {60000, 60}, {-5, 1}, {0, 1}, {999, 1}, {1001, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.closing);
        wirepeer::Peer app, ender;
        ASSERT_EQ(Announce(app, 77, kLogSessionStart), 0);
        ASSERT_EQ(Announce(ender, 77, kLogSessionEnd, c.closing), 0);
        int n = 0;
        // The limit of 100 lies above the longest expected 60, so a session that never ends fails
        // the comparison below instead of hanging the test. A null report callback is allowed and
        // just counts down.
        while (FindClosingAppSession(77, 0) && n < 100) {
            ExpireAppSessions(nullptr);
            ++n;
        }
        EXPECT_EQ(n, c.rounds);
    }
}

TEST_F(HostLink, RefusedAnnouncesAndEnds)
{
    wirepeer::Peer a, b, c;
    // An end for a pid without a session: the warning and -1.
    ASSERT_EQ(Announce(a, 1, kLogSessionStart), 0);
    // A session for pid 1 exists at this point, so the refusal shows that an end request must
    // match the pid and does not fall back to another session.
    EXPECT_EQ(Announce(b, 2, kLogSessionEnd, 1000), -1);
    EXPECT_EQ(Announce(c, 3, "###[HDC_MSG]_DEVICE_FRAMEWORK_STOP_###"), -1);
    // A marker followed by other bytes is another text.
    wirepeer::Peer d;
    EXPECT_EQ(Announce(d, 4, "###[HDC_MSG]_DEVICE_FRAMEWORK_START_###x"), -1);
    EXPECT_FALSE(FindActiveAppSession(4, 0));
    // A non-data message is dropped with its handle.
    wirepeer::Peer e;
    // Announce can build data messages only, so this case opens the handle itself and overwrites
    // the kind in the encoded head. The result is 0 although nothing was registered, which is why
    // the lookup afterwards is needed.
    CommHandle *h = Open(e, kLogHdcComponent, 5);
    ASSERT_NE(h, nullptr);
    std::string req = LogRequest(kLogSessionStart, 0);
    reinterpret_cast<Vrx::MsgProto *>(req.data())->kind = kVrxMsgCtrl;
    Vrx::LogHdc comp;
    EXPECT_EQ(comp.ProcessRequest(h, reinterpret_cast<const Vrx::MsgProto *>(req.data()),
                                  static_cast<uint32_t>(req.size())),
              0);
    EXPECT_FALSE(FindActiveAppSession(5, 0));
    // The marker must lie within the request's length.
    wirepeer::Peer f;
    h = Open(f, kLogHdcComponent, 6);
    ASSERT_NE(h, nullptr);
    req = LogRequest(kLogSessionStart, 0);
    // The stated length is ten bytes short while the buffer still holds the whole marker and its
    // terminator. Code that searched for the terminating zero instead of keeping to the length
    // would accept this request.
    EXPECT_EQ(comp.ProcessRequest(h, reinterpret_cast<const Vrx::MsgProto *>(req.data()),
                                  static_cast<uint32_t>(req.size() - 10)),
              -1);
    EXPECT_FALSE(FindActiveAppSession(6, 0));
}

TEST_F(HostLink, AtMost512ApplicationSessions)
{
    // Stand-ins for sessions: blocks the channel does not take for sessions.
    static uint64_t fake[kMaxAppSessions][4];
    // Pids start at 1000, so pid 99 below is new and its announce fails for want of a free entry,
    // not as a duplicate.
    for (int i = 0; i < kMaxAppSessions; ++i) {
        ASSERT_EQ(AddAppSession(fake[i], static_cast<uint32_t>(1000 + i), 0), 0);
    }
    EXPECT_EQ(AppSessionCount(), kMaxAppSessions);
    wirepeer::Peer extra;
    EXPECT_EQ(Announce(extra, 99, kLogSessionStart), -1);
    EXPECT_FALSE(FindActiveAppSession(99, 0));
    EXPECT_EQ(AddAppSession(fake[0], 1, kMaxAppDeviceId), -1);
    ClearAppSessions();
    EXPECT_EQ(AppSessionCount(), 0);
}

TEST_F(HostLink, DeadLinkIsReleased)
{
    wirepeer::Peer app;
    ASSERT_EQ(Announce(app, 500, kLogSessionStart), 0);
    // The first pass runs on a live link and must leave it alone; only after the cut may the same
    // call drop the session.
    ReleaseDeadAppSessions();
    EXPECT_TRUE(FindActiveAppSession(500, 0));
    ASSERT_EQ(hdcSimCutSession(app.Session()), 0);
    ReleaseDeadAppSessions();
    EXPECT_FALSE(FindActiveAppSession(500, 0));
    EXPECT_EQ(SendToAppSession(500, 0, "x", 1), -1);
}

// Adds the log rings and the registered services to the link. Tests here compare exact record and
// byte counts, so each one has to start with empty rings.
class Exports : public HostLink {
protected:
    void SetUp() override
    {
        HostLink::SetUp();
        // Stored ring files and node tables go before the inits, which could otherwise start from
        // records of the previous test.
        isolate::RemoveTree(isolate::Root() + "/var/lib/varnok/logmem");
        ClearNodeTables();
        ASSERT_EQ(EventLogInit(), 0);
        ASSERT_EQ(SysLogInit(), 0);
        ASSERT_EQ(LogHostLinkRegister(), 0);
    }
    // Feeds a record in by the normal distribution path. With kind 1, type 0 ends up in the
    // debug/device-os export, type 2 in run/device-os, and marker 16 in run/event even though its
    // type is 0.
    static void Put(int kind, int type, uint8_t marker, const std::string &text)
    {
        LogRecordInfo i{};
        i.processKind = kind;
        i.logType = type;
        i.marker = marker;
        DistributeLogRecord(text.data(), static_cast<uint32_t>(text.size()), &i);
    }
    // The encoded head takes 24 bytes and the text follows it. The requests accepted in these
    // tests carry status 12 for sys_report (type 20) and 6 for sys_get (type 19).
    static std::string Request(uint16_t type, uint16_t status, const std::string &text)
    {
        return wirepeer::Encode(wirepeer::Data(type, status, text));
    }
};

TEST_F(Exports, SysReportRefusalsAndAReplacedDeadSession)
{
    // Both refusals answer the host, but with different results: a container is a handled request
    // and gives 0, while a wrong status gets the occupied text and -1. Neither may leave a
    // continuous session behind.
    struct Case {
        const char *name;
        int runEnv;
        uint16_t status;
        std::string reply;
        int result;
    } cases[] = {
        {"container", 4, 12, std::string(kContainerReply, 35), 0},
        {"wrong status", 1, 6, std::string(kOccupiedReply, 27), -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hdcSimSetClientIdentity(c.runEnv, 0);
        wirepeer::Peer host;
        CommHandle *h = Open(host, kSysReportComponent);
        ASSERT_NE(h, nullptr);
        std::string req = Request(20, c.status, "LONG_LINK_DEFAULT");
        EXPECT_EQ(SysReportProcess(h, req.data(), static_cast<uint32_t>(req.size())), c.result);
        wirepeer::Msg m;
        ASSERT_EQ(host.RecvMsg(m, 5000), 0);
        EXPECT_EQ(m.payload, c.reply);
        EXPECT_FALSE(HasContinuousSession());
    }
    hdcSimSetClientIdentity(1, 0);
    // The buffer holds a complete head both times; the length argument alone, 0 or one byte below
    // the 24-byte head, causes the refusal.
    for (uint32_t len : {0u, 23u}) {
        wirepeer::Peer host;
        CommHandle *h = Open(host, kSysReportComponent);
        std::string req = Request(20, 12, "");
        EXPECT_EQ(SysReportProcess(h, req.data(), len), -1);
    }

    wirepeer::Peer first, second, third;
    CommHandle *h1 = Open(first, kSysReportComponent);
    std::string req = Request(20, 12, "LONG_LINK_DEFAULT");
    ASSERT_EQ(SysReportProcess(h1, req.data(), static_cast<uint32_t>(req.size())), 0);
    wirepeer::Msg m;
    ASSERT_EQ(first.RecvMsg(m, 5000), 0);
    // For sys_report the end marker is the reply that accepts the stream, not its end; chunks
    // follow it on the same session.
    EXPECT_EQ(m.payload, std::string(kVrxEndMarker, 45));
    // A second one while the first host is there is refused.
    CommHandle *h2 = Open(second, kSysReportComponent);
    EXPECT_EQ(SysReportProcess(h2, req.data(), static_cast<uint32_t>(req.size())), -1);
    ASSERT_EQ(second.RecvMsg(m, 5000), 0);
    EXPECT_EQ(m.payload, std::string(kOccupiedReply, 27));
    // Once the first host has gone, a new one takes the stream at once.
    first.Close();
    // Nothing releases the first session explicitly, so the new request itself has to notice that
    // the old host is gone and take its place.
    CommHandle *h3 = Open(third, kSysReportComponent);
    EXPECT_EQ(SysReportProcess(h3, req.data(), static_cast<uint32_t>(req.size())), 0);
    ASSERT_EQ(third.RecvMsg(m, 5000), 0);
    EXPECT_EQ(m.payload, std::string(kVrxEndMarker, 45));
    EXPECT_TRUE(IsContinuousSessionValid());
}

TEST_F(Exports, SysGetRefusalsAndOverload)
{
    wirepeer::Peer host;
    CommHandle *h = Open(host, kSysGetComponent);
    ASSERT_NE(h, nullptr);
    // A len of 0 stands for the full request size. 23 is one byte short of the head, and 24 + 10
    // cuts the last of the 11 characters of "slog_single".
    struct Case {
        const char *name;
        std::string req;
        uint32_t len;
    } cases[] = {
        {"short", Request(19, 6, "slog_single"), 23},
        {"other text", Request(19, 6, "slog_all"), 0},
        // The text must lie within the request: the bytes behind it do not count.
        {"cut text", Request(19, 6, "slog_single"), 24 + 10},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t len = c.len != 0 ? c.len : static_cast<uint32_t>(c.req.size());
        // The same handle serves all refused calls and is destroyed at the end of the test, so a
        // refusal must leave it with the caller.
        EXPECT_EQ(SysGetProcess(h, c.req.data(), len), -1);
    }
    EXPECT_EQ(SysGetProcess(nullptr, cases[0].req.data(), 40), -1);
    EXPECT_EQ(SysGetProcess(h, nullptr, 40), -1);

    // Sixteen exports at once; the seventeenth is refused.
    std::vector<ExportSessionItem> held(kMaxSingleExports, ExportSessionItem{h, kSingleExport});
    for (ExportSessionItem &i : held) {
        ASSERT_EQ(AddExportSession(&i), 0);
    }
    std::string req = Request(19, 6, "slog_single");
    // The request is well formed, so the full export table is the sole reason for -1.
    EXPECT_EQ(SysGetProcess(h, req.data(), static_cast<uint32_t>(req.size())), -1);
    for (ExportSessionItem &i : held) {
        ASSERT_EQ(DeleteExportSession(&i), 0);
    }
    EXPECT_EQ(SingleExportCount(), 0u);
    ExportSessionItem extra{h, kSingleExport};
    EXPECT_EQ(DeleteExportSession(&extra), -1);
    ExportSessionItem bad{h, 7};
    EXPECT_EQ(AddExportSession(&bad), -1);
    EXPECT_EQ(DeleteExportSession(&bad), -1);

    hdcSimSetClientIdentity(4, 0);
    wirepeer::Peer container;
    CommHandle *hc = Open(container, kSysGetComponent);
    EXPECT_EQ(SysGetProcess(hc, req.data(), static_cast<uint32_t>(req.size())), 0);
    wirepeer::Msg m;
    ASSERT_EQ(container.RecvMsg(m, 5000), 0);
    EXPECT_EQ(m.payload, std::string(kContainerReply, 35));
    VrxDestroyCommHandle(hc);
    VrxDestroyCommHandle(h);
}

TEST_F(Exports, SysGetSendsNamedFilesAndLeavesTheRings)
{
    // The records go in as debug, run, event but come out as event, debug, run: the export sets
    // the order, not their arrival.
    Put(1, 0, 0, "debug record\n");
    Put(1, 2, 0, "run record\n");
    Put(1, 0, 16, "event record\n");
    wirepeer::Peer host;
    CommHandle *h = Open(host, kSysGetComponent);
    ASSERT_NE(h, nullptr);
    std::vector<std::string> got;
    // The host needs its own thread because the export expects an acknowledgement for each name
    // and text while SysGetProcess is still running. The result is read after the join, so it
    // needs no lock.
    std::thread tool([&] { got = hostlink::CollectExport(host, 19); });
    std::string req = Request(19, 6, "slog_single_all");
    EXPECT_EQ(SysGetProcess(h, req.data(), static_cast<uint32_t>(req.size())), 0);
    tool.join();
    ASSERT_EQ(got.size(), 7u);  // three name and text pairs, the end marker
    EXPECT_EQ(got[0].rfind("run/event/event_", 0), 0u);
    EXPECT_EQ(got[1], "event record\n");
    EXPECT_EQ(got[2].rfind("debug/device-os/device-os_", 0), 0u);
    // The tail of the name varies between runs, so its length is checked instead of its
    // characters.
    EXPECT_EQ(got[2].size(), std::strlen("debug/device-os/device-os_") + 17 + 4);
    EXPECT_EQ(got[3], "debug record\n");
    EXPECT_EQ(got[4].rfind("run/device-os/device-os_", 0), 0u);
    EXPECT_EQ(got[5], "run record\n");
    EXPECT_EQ(got[6], std::string(kVrxEndMarker, 45));
    EXPECT_FALSE(IsLogBufferEmpty(FindLogBuffer(0, nullptr, 0, 0)));
    EXPECT_EQ(SingleExportCount(), 0u);
    VrxDestroyCommHandle(h);
}

TEST_F(Exports, ChunksLeaveTheRingOnlyOnceTheHostTookThem)
{
    wirepeer::Peer host;
    // The pid 3131 ties the send failure injected below to this host.
    CommHandle *h = Open(host, kSysReportComponent, 3131);
    std::string req = Request(20, 12, "LONG_LINK_DEFAULT");
    ASSERT_EQ(SysReportProcess(h, req.data(), static_cast<uint32_t>(req.size())), 0);
    wirepeer::Msg m;
    ASSERT_EQ(host.RecvMsg(m, 5000), 0);

    Put(1, 0, 0, "kept one\n");
    LogBufferMgr *ring = FindLogBuffer(0, nullptr, 0, 0);
    std::vector<char> scratch(0x100000);
    // The send fails: the session is dropped and the chunk stays.
    ASSERT_EQ(hdcSimInject("halHdcSend", HDC_ERR_INNER, 1, 3131), 0);
    // The result counts chunks the host has acknowledged, and text leaves the ring on that
    // condition alone. A failed send therefore gives 0 and keeps the record.
    EXPECT_EQ(SendLogChunks(ring, 0, scratch.data(), static_cast<uint32_t>(scratch.size()), 0), 0);
    EXPECT_FALSE(HasContinuousSession());
    EXPECT_FALSE(IsLogBufferEmpty(ring));

    // A host that does not acknowledge: sent, but the chunk stays for the
    // next round.
    wirepeer::Peer slow;
    h = Open(slow, kSysReportComponent);
    ASSERT_EQ(SysReportProcess(h, req.data(), static_cast<uint32_t>(req.size())), 0);
    ASSERT_EQ(slow.RecvMsg(m, 5000), 0);
    EXPECT_EQ(SendLogChunks(ring, 0, scratch.data(), static_cast<uint32_t>(scratch.size()), 0), 0);
    EXPECT_FALSE(IsLogBufferEmpty(ring));
    ASSERT_EQ(slow.RecvMsg(m, 5000), 0);
    // The host must be gone before the next one asks, or that request would be refused as
    // occupied.
    slow.Close();

    // The next host takes it, exactly once, behind its chunk head.
    wirepeer::Peer next;
    h = Open(next, kSysReportComponent);
    ASSERT_EQ(SysReportProcess(h, req.data(), static_cast<uint32_t>(req.size())), 0);
    ASSERT_EQ(next.RecvMsg(m, 5000), 0);
    std::vector<hostlink::Chunk> chunks;
    std::atomic<bool> stop{false};
    std::thread tool([&] { chunks = hostlink::CollectChunks(next, 20, stop); });
    EXPECT_EQ(SendLogChunks(ring, 0, scratch.data(), static_cast<uint32_t>(scratch.size()), 0), 1);
    EXPECT_TRUE(IsLogBufferEmpty(ring));
    // SendLogChunks has returned by now, so the chunk was acknowledged, and the reader stores a
    // chunk before acknowledging it. Stopping here loses nothing; the reader sees the flag within
    // its 100 ms receive timeout.
    stop = true;
    tool.join();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].source, 0);
    EXPECT_EQ(chunks[0].text, "kept one\n");
}

} // namespace

namespace {

TEST_F(Exports, OneRoundSendsAtMostThreeChunksPerRing)
{
    wirepeer::Peer host;
    CommHandle *h = Open(host, kSysReportComponent);
    std::string req = Request(20, 12, "LONG_LINK_DEFAULT");
    ASSERT_EQ(SysReportProcess(h, req.data(), static_cast<uint32_t>(req.size())), 0);
    wirepeer::Msg m;
    ASSERT_EQ(host.RecvMsg(m, 5000), 0);
    std::vector<hostlink::Chunk> chunks;
    std::atomic<bool> stop{false};
    std::thread tool([&] { chunks = hostlink::CollectChunks(host, 20, stop); });
    // Scratch of 240 bytes: 200 bytes of text per chunk; 1000 bytes wait.
    for (int i = 0; i < 10; ++i) {
        // Each record is 99 equal letters and a newline, 100 bytes, so two fill a chunk exactly
        // and the letter tells which record it was.
        Put(1, 0, 0, std::string(99, static_cast<char>('a' + i)) + "\n");
    }
    LogBufferMgr *ring = FindLogBuffer(0, nullptr, 0, 0);
    // The scratch buffer holds the 40-byte chunk head and the text, which leaves 240 - 40 = 200
    // bytes.
    std::vector<char> scratch(240);
    // Three chunks take 600 of the 1000 bytes and the round stops at its limit; the second round
    // sends the other 400 in two.
    EXPECT_EQ(SendLogChunks(ring, 0, scratch.data(), static_cast<uint32_t>(scratch.size()), 0), 3);
    EXPECT_FALSE(IsLogBufferEmpty(ring));
    EXPECT_EQ(SendLogChunks(ring, 0, scratch.data(), static_cast<uint32_t>(scratch.size()), 0), 2);
    EXPECT_TRUE(IsLogBufferEmpty(ring));
    stop = true;
    tool.join();
    ASSERT_EQ(chunks.size(), 5u);
    // Joining the chunks in order of arrival shows that nothing was lost or sent twice across the
    // two rounds, and that the oldest record came first.
    std::string all;
    for (const hostlink::Chunk &c : chunks) {
        EXPECT_LE(c.text.size(), 200u);
        all += c.text;
    }
    EXPECT_EQ(all.size(), 1000u);
    EXPECT_EQ(all.substr(0, 100), std::string(99, 'a') + "\n");
}

} // namespace
