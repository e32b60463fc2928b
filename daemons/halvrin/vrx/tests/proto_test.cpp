// The session layer and the message protocol against the wire-format peer:
// the framework holds the device end of a session, the peer the host end.
#include "isolate.h"
#include "mestivo/capture.h"
#include "mestivo/dlog.h"
#include "proc_helpers.h"
#include "varnok/hdc_sim.h"
#include "vrx/comm.h"
#include "vrx/hdc_api.h"
#include "vrx/msg_proto.h"
#include "vrx/server.h"
#include "vrx_wire_peer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <thread>
#include <unistd.h>

// Runs the HDC session layer and the message protocol over a simulated channel, with the framework
// on the device end and a scripted peer on the host end. The fixture resets the simulator and
// opens a fresh session for each test, then wraps the device session in the handle that the Vrx
// calls take. Tests send from one end and check packets, messages, result codes and captured log
// lines at the other. File sends need a second thread on the host end, because the sender waits
// for an answer before it returns. Files made by the tests live under the isolation root.
static isolate::Setup g_isolation;

namespace {

using wirepeer::Msg;

// Tests that need another server must pick a different number, as the fixture's own server holds
// this one for the whole test.
constexpr int kService = 12;

// Counts captured lines that contain the text, not occurrences within a line. A prefix therefore
// matches a whole family of messages, and tests that expect an exact count clear the capture
// first.
size_t CountLines(const std::string &needle)
{
    size_t n = 0;
    for (const auto &l : mestivo::CapturedLines()) {
        n += l.text.find(needle) != std::string::npos ? 1 : 0;
    }
    return n;
}

// The i / 251 term shifts the pattern, which would otherwise repeat every 256 bytes. Without it,
// slices 512000 bytes apart would be identical, since 512000 is a multiple of 256, and swapped
// slices would go unnoticed.
std::string Bytes(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 7 + seed + i / 251) & 0xFF);
    }
    return s;
}

std::string TempFile(const std::string &name, const std::string &content)
{
    std::string p = isolate::Root() + "/" + name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and
    // callers can open the path at once. Truncation lets a loop reuse one name for files of
    // different sizes.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p;
}

class Proto : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::unique_ptr<Vrx::VrxCommOpt> opt = Vrx::CreateCommOpt(0);
        Vrx::VrxCommOptManager::GetInstance().Register(opt);
    }
    void SetUp() override
    {
        // The reset comes before the server is created, so segment sizes and injected errors from
        // an earlier test cannot reach this session. The server must exist before the host
        // connects, and the host must connect before the device end is accepted.
        hdcSimReset();
        dlog_setlevel(-1, DLOG_INFO, 1);
        mestivo::StartCapture(true);
        ASSERT_EQ(drvHdcServerCreate(0, kService, &server_), 0);
        ASSERT_TRUE(host_.Connect(0, kService));
        ASSERT_EQ(drvHdcSessionAccept(server_, &dev_), 0);
        // The handle carries the device session as an integer. A test that replaces dev_ must
        // store the new value here too.
        handle_ = CommHandle{0, reinterpret_cast<uint64_t>(dev_), kVrxNoComponent, 0, 0};
    }
    void TearDown() override
    {
        host_.Close();
        // TearDown also runs when an assertion in SetUp failed, in which case no session may have
        // been accepted.
        if (dev_ != nullptr) {
            drvHdcSessionClose(dev_);
        }
        drvHdcServerDestroy(server_);
        mestivo::StopCapture();
        hdcSimReset();
    }
    HDC_SERVER server_ = nullptr;
    HDC_SESSION dev_ = nullptr;
    wirepeer::Peer host_;
    CommHandle handle_{};
};

TEST_F(Proto, WritesCutMessagesIntoSegmentPackets)
{
    // A 1024-byte segment leaves 1012 bytes of data after 12 bytes of packet overhead. So 2024
    // bytes fill exactly two packets with no empty one behind them, and 2025 bytes need a third
    // that carries a single byte.
    ASSERT_EQ(hdcSimSetSegment(0, 1024), 0);
    struct Case {
        size_t len;
        std::vector<uint32_t> dataLens;
        std::vector<uint8_t> lasts;
    } cases[] = {
        {2024, {1012, 1012}, {0, 1}},
        {1012, {1012}, {1}},
        {1, {1}, {1}},
        {2025, {1012, 1012, 1}, {0, 0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        std::string msg = Bytes(c.len, 3);
        ASSERT_EQ(HdcWrite(dev_, msg.data(), static_cast<int>(msg.size())), 0);
        std::vector<wirepeer::Packet> packets;
        std::string got;
        ASSERT_EQ(host_.RecvBytes(got, 5000, &packets), 0);
        EXPECT_EQ(got, msg);
        ASSERT_EQ(packets.size(), c.dataLens.size());
        for (size_t i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(packets[i].dataLen, c.dataLens[i]);
            // The buffer length counts the 12 bytes of overhead, so a full packet reports 1024,
            // the whole segment.
            EXPECT_EQ(packets[i].bufferLen, c.dataLens[i] + 12);
            EXPECT_EQ(packets[i].magic, 0xB0u);
            EXPECT_EQ(packets[i].last, c.lasts[i]);
        }
    }
}

TEST_F(Proto, SegmentsOutsideTheRangeFailEveryWrite)
{
    // These values lie just outside the accepted range of 1024 to 524288. The upper bound itself
    // is tried below, the lower one in the packet test above.
    for (uint32_t seg : {1023u, 524289u}) {
        SCOPED_TRACE(seg);
        ASSERT_EQ(hdcSimSetSegment(0, seg), 0);
        mestivo::ClearCapture();
        EXPECT_EQ(HdcWrite(dev_, "abc", 3), -1);
        EXPECT_EQ(CountLines("Get Hdc Capacity Segment Invalid: " + std::to_string(seg)), 1u);
    }
    ASSERT_EQ(hdcSimSetSegment(0, 524288), 0);
    EXPECT_EQ(HdcWrite(dev_, "abc", 3), 0);
}

TEST_F(Proto, ReadsJoinPacketsAndRefuseBadOnes)
{
    // A message in three HAL receives, the last packet in the third.
    std::string a = Bytes(1000, 1), b = Bytes(2000, 2), c = Bytes(7, 3);
    ASSERT_EQ(host_.SendBuffer(wirepeer::Peer::MakePacket(a, false)), 0);
    ASSERT_EQ(host_.SendBuffer(wirepeer::Peer::MakePacket(b, false)), 0);
    ASSERT_EQ(host_.SendBuffer(wirepeer::Peer::MakePacket(c, true)), 0);
    void *buf = nullptr;
    int len = 0;
    ASSERT_EQ(HdcRead(dev_, &buf, &len), 0);
    EXPECT_EQ(std::string(static_cast<char *>(buf), static_cast<size_t>(len)), a + b + c);
    // The joined message, 3007 bytes here, belongs to the caller of HdcRead and has to be freed
    // with IdeXfree.
    IdeXfree(buf);

    // The short packet is built with an explicit length because its second byte is zero and would
    // otherwise end the string after one byte.
    struct Bad {
        const char *what;
        std::string packet;
    } bads[] = {
        {"bad magic", wirepeer::Peer::MakePacket("xyz", true, 0xB1)},
        {"data length beyond its buffer", [] {
             std::string p = wirepeer::Peer::MakePacket("xyz", true);
             p[0] = 7;  // claims 7 bytes where the buffer holds 6 past byte 9
             return p;
         }()},
        {"shorter than a header", std::string("\x01\x00", 2)},
    };
    for (const Bad &bad : bads) {
        SCOPED_TRACE(bad.what);
        mestivo::ClearCapture();
        ASSERT_EQ(host_.SendBuffer(bad.packet), 0);
        // Cleared because it still holds the address freed above; the null check after the failed
        // read depends on it.
        buf = nullptr;
        EXPECT_EQ(HdcRead(dev_, &buf, &len), -1);
        EXPECT_EQ(buf, nullptr);
        EXPECT_EQ(CountLines("Hdc store package, error"), 1u);
        EXPECT_EQ(CountLines("Hdc receive package error"), 1u);
    }
}

TEST_F(Proto, ReadResultsOfChannelCodes)
{
    // HdcRead maps channel codes to its own results: no data and passthrough stay quiet with 2 and
    // 16, a closed session gives 1, and an inner error gives -1. The buffer stays null in each
    // case.
    struct Case {
        int code;
        int result;
        const char *line;
    } cases[] = {
        {HDC_ERR_NO_DATA, 2, nullptr},
        {HDC_ERR_CLOSED, 1, "Session is closed."},
        {HDC_ERR_PASSTHROUGH, 16, nullptr},
        {HDC_ERR_INNER, -1, "Hdc Receive, error 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        mestivo::ClearCapture();
        ASSERT_EQ(hdcSimInject("halHdcRecv", c.code, 1, -1), 0);
        void *buf = nullptr;
        int len = 0;
        EXPECT_EQ(HdcRead(dev_, &buf, &len), c.result);
        EXPECT_EQ(buf, nullptr);
        if (c.line != nullptr) {
            EXPECT_EQ(CountLines(c.line), 1u);
        }
    }
}

TEST_F(Proto, ServerDestructionRetriesOnlyWhileBusy)
{
    HDC_SERVER other = nullptr;
    ASSERT_EQ(drvHdcServerCreate(0, kService + 1, &other), 0);
    // Thirty busy results use up all the attempts, numbered 0 to 29, and the call gives up with
    // -1. One more attempt would find no injected error left and succeed, so the result pins the
    // limit.
    ASSERT_EQ(hdcSimInject("drvHdcServerDestroy", HDC_ERR_BUSY, 30, -1), 0);
    EXPECT_EQ(HdcServerDestroy(other), -1);
    EXPECT_EQ(CountLines("hdc server destroy error : 23, times "), 30u);
    EXPECT_EQ(CountLines("hdc server destroy error : 23, times 29"), 1u);
    mestivo::ClearCapture();
    // An error other than busy is logged, yet the call still returns 0.
    ASSERT_EQ(hdcSimInject("drvHdcServerDestroy", 5, 1, -1), 0);
    EXPECT_EQ(HdcServerDestroy(other), 0);
    EXPECT_EQ(CountLines("hdc server destroy error : 5, times 0"), 1u);
    EXPECT_EQ(CountLines("hdc server destroy error"), 1u);
    EXPECT_EQ(HdcServerDestroy(other), 0);
}

// The host side of a file transfer: collects slices, writes them to a file
// and answers with `answer` (or closes the session when asked).
struct FileReceiver {
    std::vector<Msg> slices;
    std::string content;
    // Returns the receive error if a message cannot be read, otherwise the result of sending the
    // answer, or 0 when there is none. Closing takes precedence over answering. Slices and content
    // add up across calls, so each transfer needs a new object.
    int Run(wirepeer::Peer &peer, const Msg *answer, bool closeInstead = false,
            const std::function<void()> &afterFirst = nullptr)
    {
        for (;;) {
            Msg m;
            int r = peer.RecvMsg(m, 20000);
            if (r != 0) {
                return r;
            }
            slices.push_back(m);
            content += m.payload;
            // The hook runs once, on the receiving thread, before the next slice is read, while
            // the sender may still be at work.
            if (slices.size() == 1 && afterFirst) {
                afterFirst();
            }
            // The end is found from the message fields alone. An empty file ends at its first
            // message, as 0 + 0 equals a total of 0; a transfer cut short never gets here and ends
            // only when receiving fails.
            if (m.offset + m.slice == m.total) {
                break;
            }
        }
        if (closeInstead) {
            peer.Close();
            return 0;
        }
        return answer != nullptr ? peer.SendMsg(*answer) : 0;
    }
};

TEST_F(Proto, SendFileSlicesAFileAndWaitsForTheAnswer)
{
    // Slices of whole and partial pages, also for a file that ends on a
    // slice boundary and one smaller than a page.
    struct Case {
        uint32_t size;
    } cases[] = {{1024001}, {1024000}, {1000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size);
        const std::string content = Bytes(c.size, 5);
        std::string path = TempFile("big.bin", content);
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        FileReceiver rx;
        Msg ok = wirepeer::Ctrl(14, 6);
        // The receiver has to run beside SendFile, which returns only after the answer. Its slices
        // may be read only after the join.
        std::thread t([&] { rx.Run(host_, &ok); });
        EXPECT_EQ(Vrx::SendFile(handle_, 14, 0, fd), 0);
        t.join();
        close(fd);
        // Rounds up to whole slices: 1024001 bytes give 1536000 / 512000 = 3, the last slice
        // holding one byte, while 1024000 give 2 with no empty slice after them.
        const size_t n = (c.size + 511999) / 512000;
        ASSERT_EQ(rx.slices.size(), n);
        for (size_t i = 0; i < n; ++i) {
            uint32_t offset = static_cast<uint32_t>(i * 512000);
            EXPECT_EQ(rx.slices[i].slice, std::min<uint32_t>(512000, c.size - offset));
            EXPECT_EQ(rx.slices[i].offset, offset);
            EXPECT_EQ(rx.slices[i].total, c.size);
            EXPECT_EQ(rx.slices[i].status, 3);
            EXPECT_EQ(rx.slices[i].type, 14);
            EXPECT_EQ(rx.slices[i].kind, 0);
        }
        // Compared as a boolean so that a mismatch does not print about a megabyte of binary data.
        EXPECT_TRUE(rx.content == content) << "the received file differs";
    }
}

TEST_F(Proto, EmptyFileIsOneBareDataMessage)
{
    std::string path = TempFile("empty.bin", "");
    int fd = open(path.c_str(), O_RDONLY);
    FileReceiver rx;
    Msg ok = wirepeer::Ctrl(14, 6);
    std::thread t([&] { rx.Run(host_, &ok); });
    EXPECT_EQ(Vrx::SendFile(handle_, 14, 0, fd), 0);
    t.join();
    close(fd);
    ASSERT_EQ(rx.slices.size(), 1u);
    EXPECT_EQ(rx.slices[0].total, 0u);
    EXPECT_EQ(rx.slices[0].slice, 0u);
    EXPECT_EQ(rx.slices[0].status, 3);
    // With no payload the encoded message is just its 24-byte header.
    EXPECT_EQ(wirepeer::Encode(rx.slices[0]).size(), 24u);
}

TEST_F(Proto, SenderResultFollowsTheAnswer)
{
    std::string path = TempFile("small.bin", Bytes(3000, 1));
    // Kind and status both count: a data message with status 6 is refused with 1, although a
    // control message with that status means success. A peer that closes instead of answering
    // gives 10.
    struct Case {
        const char *what;
        bool hasAnswer;
        Msg answer;
        bool close;
        int result;
    } cases[] = {
        {"success", true, wirepeer::Ctrl(14, 6), false, 0},
        {"failure status", true, wirepeer::Ctrl(14, 11), false, 1},
        {"data message", true, wirepeer::Data(14, 6, "x"), false, 1},
        {"peer gone", false, {}, true, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A case that closes the host end leaves none for the next, so both ends are opened again
        // and the handle gets the new device session.
        if (!host_.Session()) {
            drvHdcSessionClose(dev_);
            ASSERT_TRUE(host_.Connect(0, kService));
            ASSERT_EQ(drvHdcSessionAccept(server_, &dev_), 0);
            handle_.session = reinterpret_cast<uint64_t>(dev_);
        }
        int fd = open(path.c_str(), O_RDONLY);
        FileReceiver rx;
        std::thread t([&] { rx.Run(host_, c.hasAnswer ? &c.answer : nullptr, c.close); });
        EXPECT_EQ(Vrx::SendFile(handle_, 14, 0, fd), c.result);
        t.join();
        close(fd);
    }
}

TEST_F(Proto, FileShrinkingUnderTheTransferEndsItWithOne)
{
    // More slices than the channel holds, so the sender still reads when
    // the host has seen the first one and the file is cut.
    std::string path = TempFile("shrink.bin", Bytes(20 * 512000, 2));
    int fd = open(path.c_str(), O_RDONLY);
    FileReceiver rx;
    // The cut at 600000 bytes falls inside the second of 20 slices, so later reads find less than
    // the announced total.
    std::thread t([&] { rx.Run(host_, nullptr, false, [&] { ASSERT_EQ(truncate(path.c_str(), 600000), 0); }); });
    EXPECT_EQ(Vrx::SendFile(handle_, 14, 0, fd), 1);
    // The receiver is still waiting for slices that will not come. Closing the session ends that
    // wait and must precede the join.
    host_.Close();
    t.join();
    close(fd);
}

TEST_F(Proto, PseudoFileThatFailsWithEioIsSentEmpty)
{
    // Reading this file at offset 0 fails with EIO because nothing is mapped there. SendDevFile
    // treats that as an empty file, so the host sees a complete transfer and the result is 0.
    int fd = open("/proc/self/mem", O_RDONLY);
    ASSERT_GE(fd, 0);
    FileReceiver rx;
    Msg ok = wirepeer::Ctrl(14, 6);
    std::thread t([&] { rx.Run(host_, &ok); });
    EXPECT_EQ(Vrx::SendDevFile(handle_, 14, 0, fd), 0);
    t.join();
    close(fd);
    ASSERT_EQ(rx.slices.size(), 1u);
    EXPECT_EQ(rx.slices[0].slice, 0u);
    EXPECT_EQ(rx.slices[0].status, 3);
    EXPECT_EQ(CountLines("An EIO error occurred when reading files from the event_sched directory"), 1u);
}

TEST_F(Proto, RecvFileChecksOffsetsAndInterruptions)
{
    // Data describes a message that is complete by itself; total and offset are overwritten to
    // make it one part of a larger file.
    auto slice = [](uint32_t total, uint32_t offset, const std::string &p) {
        Msg m = wirepeer::Data(14, 3, p);
        m.total = total;
        m.offset = offset;
        return m;
    };
    // In the last case 4 + 3 reaches the total of 7, so only the check against the expected offset
    // 3 can reveal the missing byte. Data accepted before a failure stays in the file, and no
    // answer is sent.
    struct Case {
        const char *what;
        std::vector<Msg> sent;
        int result;
        std::string written;
        bool answered;
    } cases[] = {
        {"whole file", {slice(7, 0, "abc"), slice(7, 3, "defg")}, 0, "abcdefg", true},
        {"empty file", {slice(0, 0, "")}, 0, "", true},
        {"sender gave up", {slice(7, 0, "abc"), wirepeer::Ctrl(14, 11)}, 1, "abc", false},
        {"slice out of place", {slice(7, 0, "abc"), slice(7, 4, "efg")}, 1, "abc", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = isolate::Root() + "/recv.bin";
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (const Msg &m : c.sent) {
            ASSERT_EQ(host_.SendMsg(m), 0);
        }
        EXPECT_EQ(Vrx::RecvFile(handle_, fd), c.result);
        close(fd);
        EXPECT_EQ(dtest::ReadText(out), c.written);
        Msg answer;
        // Where no answer is due, the wait is short because it has to run out.
        int r = host_.RecvMsg(answer, c.answered ? 5000 : 50);
        EXPECT_EQ(r == 0, c.answered);
        if (r == 0) {
            EXPECT_EQ(answer.kind, 1);
            EXPECT_EQ(answer.status, 6);
        }
    }
    EXPECT_EQ(Vrx::RecvFile(handle_, -1), 5);
}

TEST_F(Proto, RequestsAreSingleDataMessages)
{
    // The message claims a slice of 100 but carries 10 bytes, so the logged length is 24 + 10 =
    // 34.
    Msg sliced = wirepeer::Data(15, 6, std::string(10, 'r'));
    sliced.slice = 100;
    struct Case {
        const char *what;
        Msg m;
        int result;
        std::string payload;
        const char *line;
    } cases[] = {
        {"request", wirepeer::Data(15, 6, "level"), 0, "level", nullptr},
        {"file content", wirepeer::Data(15, 3, "level"), 1, "", "receive request status(3) exception"},
        {"partial", sliced, 1, "", "receive request package(100) length(34) exception"},
        {"empty", wirepeer::Data(15, 6, ""), 0, "", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mestivo::ClearCapture();
        ASSERT_EQ(host_.SendMsg(c.m), 0);
        // The old text shows that a successful read replaces the string, also when the request is
        // empty.
        std::string out = "stale";
        EXPECT_EQ(Vrx::RecvRequest(handle_, out), c.result);
        if (c.result == 0) {
            EXPECT_EQ(out, c.payload);
        }
        if (c.line != nullptr) {
            EXPECT_EQ(CountLines(c.line), 1u);
        }
    }
    // HdcRead reports passthrough as 16, whereas RecvRequest turns it into 17.
    ASSERT_EQ(hdcSimInject("halHdcRecv", HDC_ERR_PASSTHROUGH, 1, -1), 0);
    std::string out;
    EXPECT_EQ(Vrx::RecvRequest(handle_, out), 17);
}

TEST_F(Proto, MessageBuildingAndReadModes)
{
    // A length without data is refused, and without a log line.
    EXPECT_EQ(Vrx::CreateMsgByType(2, nullptr, 4), nullptr);
    EXPECT_EQ(CountLines("CreateMsgByType"), 0u);
    // Adding the 24-byte header to this length gives 2^32, which wraps to 0 in 32 bits. It must be
    // refused before a block of the wrapped size is allocated.
    EXPECT_EQ(Vrx::CreateMsgByType(0, nullptr, UINT32_MAX - 23), nullptr);
    Vrx::MsgProto *m = Vrx::CreateMsgPacket(13, 2, "abcd", 4);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->magic, kVrxMsgMagic);
    EXPECT_EQ(m->totalLen, 4u);
    EXPECT_EQ(m->sliceLen, 4u);
    EXPECT_EQ(m->devId, 2);
    EXPECT_EQ(std::string(m->data, 4), "abcd");
    IdeXfree(m);
    // A negative fourth handle field reads as mode 1; 0, 1 and 250 come back unchanged.
    for (auto [t, mode] : {std::pair{-5, 1}, {250, 250}, {0, 0}, {1, 1}}) {
        CommHandle h{0, 1, kVrxNoComponent, t, 0};
        EXPECT_EQ(Vrx::ReadModeOf(h), mode) << t;
    }
    char *old = static_cast<char *>(IdeXmalloc(8));
    std::memcpy(old, "12345678", 8);
    // Shrinking copies only the first 3 bytes into a new block and does not free the old one, so
    // the caller has to free both.
    char *shrunk = static_cast<char *>(IdeXrmalloc(old, 8, 3));
    EXPECT_EQ(std::string(shrunk, 3), "123");
    EXPECT_EQ(std::string(old, 8), "12345678") << "the old block stays";
    IdeXfree(shrunk);
    IdeXfree(old);
    EXPECT_EQ(IdeXmalloc(0), nullptr);

    // A message may not grow beyond 64 MiB; the block stays as it was.
    IdeRecvBlock nearFull;
    // The block claims a length 5 below the limit without owning a buffer, so 6 more bytes go one
    // over. The refusal has to come before the buffer is touched or allocated.
    nearFull.len = kHdcMessageMax - 5;
    std::string packet = wirepeer::Peer::MakePacket(std::string(6, 'x'), true);
    bool last = false;
    EXPECT_EQ(HdcRecvBufAppend(packet.data(), static_cast<uint32_t>(packet.size()), nearFull, &last), -1);
    EXPECT_EQ(nearFull.len, kHdcMessageMax - 5);
    EXPECT_EQ(nearFull.buf, nullptr);
}

TEST_F(Proto, ControlAnswersAndResponses)
{
    EXPECT_EQ(Vrx::SendResponse(handle_, 14, 3, 6), 0);
    Msg m;
    ASSERT_EQ(host_.RecvMsg(m, 5000), 0);
    EXPECT_EQ(m.kind, 1);
    EXPECT_EQ(m.status, 6);
    EXPECT_EQ(m.devId, 3);
    EXPECT_EQ(m.total, 0u);
    struct Case {
        Msg answer;
        int result;
    } cases[] = {{wirepeer::Ctrl(1, 6), 0}, {wirepeer::Ctrl(1, 11), 16}, {wirepeer::Data(1, 6, "d"), 1}};
    // A failure status gives 16 here, while SendFile reports the same answer as 1. A data message
    // is refused with 1 even though its status is 6.
    for (const Case &c : cases) {
        ASSERT_EQ(host_.SendMsg(c.answer), 0);
        EXPECT_EQ(Vrx::RecvResponse(handle_), c.result);
    }
}

} // namespace
