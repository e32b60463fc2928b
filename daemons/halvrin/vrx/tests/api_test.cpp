// API functions, options, epoll, device watcher, id mapping, worker thread,
// queue, components, registry and file utilities.
#include "isolate.h"
#include "mestivo/capture.h"
#include "mestivo/dlog.h"
#include "proc_helpers.h"
#include "varnok/hdc_sim.h"
#include "vrx/comm.h"
#include "vrx/file_utils.h"
#include "vrx/hdc_api.h"
#include "vrx/vrx_api.h"
#include "vrx_wire_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Drives the framework's functions and classes against a simulated HDC driver and checks return
// codes, the messages on the wire and the captured log lines. The Api fixture resets the
// simulator, writes a device list, registers the channel option and starts the capture for each
// test. A wirepeer::Peer plays the other end, often on a second thread because the call under test
// waits for an answer. The option and server registries are shared by the whole process, so tests
// use service numbers of their own or clean up after themselves.
static isolate::Setup g_isolation;

namespace {

using wirepeer::Msg;

// Counts lines, not occurrences: a line that holds the text twice counts once.
size_t CountLines(const std::string &needle)
{
    size_t n = 0;
    for (const auto &l : mestivo::CapturedLines()) {
        n += l.text.find(needle) != std::string::npos ? 1 : 0;
    }
    return n;
}

// The directories may be there from an earlier test, so the mkdir results are ignored; the file is
// rewritten whole. In "1 1124" the first number is the device and the second its physical id, as
// the id mapping test shows.
void WriteDevices(const std::string &text)
{
    mkdir((isolate::Root() + "/etc").c_str(), 0755);
    mkdir((isolate::Root() + "/etc/varnok").c_str(), 0755);
    std::ofstream(isolate::Root() + "/etc/varnok/devices", std::ios::trunc) << text;
}

class Api : public ::testing::Test {
protected:
    void SetUp() override
    {
        hdcSimReset();
        WriteDevices("0 0\n1 1124\n");
        dlog_setlevel(-1, DLOG_INFO, 1);
        mestivo::StartCapture(true);
        std::unique_ptr<Vrx::VrxCommOpt> opt = Vrx::CreateCommOpt(0);
        // From the second test on the type is already registered and this logs a line. The capture
        // is cleared afterwards so that counts in the tests start at zero.
        Vrx::VrxCommOptManager::GetInstance().Register(opt);
        mestivo::ClearCapture();
    }
    void TearDown() override
    {
        mestivo::StopCapture();
        hdcSimReset();
    }
    // A framework handle on the device end of a session whose host end is `host`.
    void Pair(int service, wirepeer::Peer &host, HDC_SERVER &server, CommHandle &h)
    {
        // The order matters: the server must exist before the host connects, and the accept picks
        // up that waiting connection.
        ASSERT_EQ(drvHdcServerCreate(0, service, &server), 0);
        ASSERT_TRUE(host.Connect(0, service));
        HDC_SESSION dev = nullptr;
        ASSERT_EQ(drvHdcSessionAccept(server, &dev), 0);
        h = CommHandle{0, reinterpret_cast<uint64_t>(dev), kVrxNoComponent, 0, 0};
    }
};

TEST_F(Api, ComponentTable)
{
    // 9 and 18 are component types without a row; 18 is also the value that stands for no
    // component.
    EXPECT_EQ(VrxGetComponentMsgType(9), kVrxNoMsgType);
    EXPECT_EQ(VrxGetComponentMsgType(18), kVrxNoMsgType);
    EXPECT_EQ(VrxGetComponentMsgType(16), 21u);
    EXPECT_EQ(VrxGetComponentTypeByMsgType(14), 6);
    EXPECT_EQ(VrxGetComponentTypeByMsgType(99), kVrxNoComponent);
}

TEST_F(Api, RecvMsgAndSendMsgOnAHandle)
{
    wirepeer::Peer host;
    HDC_SERVER server = nullptr;
    CommHandle h{};
    Pair(40, host, server, h);
    struct Case {
        const char *what;
        std::string payload;
        uint32_t capacity;
        int result;
        uint32_t len;
    } cases[] = {
        {"fits", "hello", 16, 0, 5},
        {"larger than the buffer", std::string(20, 'q'), 16, -1, 0},
        {"empty", "", 16, 2, 0},
    };
    // The cases share one session, so they also show that a message too large for the buffer is
    // consumed: the next receive gets the empty message, not the 20 bytes again.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(host.SendMsg(wirepeer::Data(15, 6, c.payload)), 0);
        char buf[16] = {0};
        char *p = buf;
        uint32_t len = c.capacity;
        EXPECT_EQ(VrxRecvMsg(&h, &p, &len, 5000), c.result);
        EXPECT_EQ(len, c.len);
        // The caller's buffer is filled in place and its pointer is not replaced.
        EXPECT_EQ(p, buf);
    }
    // Starts at 4 so that the reset to 0 on invalid input can be seen.
    uint32_t len = 4;
    EXPECT_EQ(VrxRecvMsg(&h, nullptr, &len, 0), -1);
    EXPECT_EQ(len, 0u);

    // Component type 18 has no row: its messages carry type 24.
    ASSERT_EQ(VrxSendMsg(&h, "abc", 3), 0);
    Msg m;
    ASSERT_EQ(host.RecvMsg(m, 5000), 0);
    EXPECT_EQ(m.type, 24);
    EXPECT_EQ(m.status, 6);
    EXPECT_EQ(m.payload, "abc");
    h.compType = 16;
    ASSERT_EQ(VrxSendMsg(&h, "x", 1), 0);
    ASSERT_EQ(host.RecvMsg(m, 5000), 0);
    EXPECT_EQ(m.type, 21);

    int v = -1;
    EXPECT_EQ(VrxGetAttrByCommHandle(&h, HDC_ATTR_PEER_PID, &v), 0);
    // Both ends of the session live in this process, so the peer's pid is our own.
    EXPECT_EQ(v, static_cast<int>(getpid()));
    EXPECT_EQ(VrxSendFile(&h, 14, (isolate::Root() + "/missing").c_str(), "r", 1), -1);
    EXPECT_EQ(CountLines("not exist."), 1u);

    // Only a regular file is sent: a link (even to a readable file), a FIFO
    // (which must not hold the open) and a directory are refused before
    // anything goes to the host.
    const std::string secret = isolate::Root() + "/secret.txt";
    std::ofstream(secret) << "secret";
    chmod(secret.c_str(), 0600);
    struct Refused {
        const char *what;
        std::string path;
    } refused[] = {
        {"link", isolate::Root() + "/link.txt"},
        {"fifo", isolate::Root() + "/fifo"},
        {"directory", isolate::Root() + "/dir"},
    };
    // The link points to a file that the test itself can read, so the refusal comes from the link
    // and not from permissions.
    symlink(secret.c_str(), refused[0].path.c_str());
    // This FIFO has no writer; a blocking open for reading would hang the test here.
    mkfifo(refused[1].path.c_str(), 0600);
    mkdir(refused[2].path.c_str(), 0700);
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(VrxSendFile(&h, 14, r.path.c_str(), "r", 1), -1);
        Msg none;
        // A wait of 0 asks only for what has already arrived: not even the name message may have
        // been sent.
        EXPECT_EQ(host.RecvMsg(none, 0), HDC_ERR_NO_DATA) << none.payload;
    }

    // A transfer the peer refuses is announced with a control message of status 11.
    std::string small = isolate::Root() + "/small.txt";
    std::ofstream(small) << "content";
    Msg name, slice, notice;
    // The host needs a thread of its own, because VrxSendFile returns only after the host's
    // answer. It takes the name and the single slice, refuses, and then expects the notice.
    std::thread rx([&] {
        host.RecvMsg(name, 5000);
        host.RecvMsg(slice, 5000);
        host.SendMsg(wirepeer::Ctrl(14, 11));
        host.RecvMsg(notice, 5000);
    });
    EXPECT_EQ(VrxSendFile(&h, 14, small.c_str(), "remote.txt", 1), -1);
    // The three messages are written by the other thread and may be read only after the join.
    rx.join();
    // A length of 11 takes in the literal's NUL, which is sent with the name.
    EXPECT_EQ(name.payload, std::string("remote.txt", 11));
    EXPECT_EQ(slice.payload, "content");
    EXPECT_EQ(notice.kind, 1);
    EXPECT_EQ(notice.status, 11);
    EXPECT_EQ(notice.type, 14);

    // The handle is moved to the heap because VrxDestroyCommHandle frees it with IdeXfree. The
    // session is gone afterwards, so h is not used again.
    auto *owned = static_cast<CommHandle *>(IdeXmalloc(sizeof(CommHandle)));
    *owned = h;
    VrxDestroyCommHandle(owned);
    // A handle on the stack can be passed here only because its zero session is refused before
    // anything is freed.
    CommHandle none{0, 0, kVrxNoComponent, 0, 0};
    VrxDestroyCommHandle(&none);
    EXPECT_EQ(CountLines("Can not destroy invalid handle."), 1u);
    drvHdcServerDestroy(server);
}

// What the host receives of one file transfer (the name, then the file's
// messages), confirming it as the host tool does.
std::vector<Msg> ReceiveFile(wirepeer::Peer &host)
{
    std::vector<Msg> got;
    Msg m;
    if (host.RecvMsg(m, 30000) != 0) {
        return got;
    }
    got.push_back(m);
    for (;;) {
        if (host.RecvMsg(m, 30000) != 0) {
            return got;
        }
        got.push_back(m);
        // The slice that reaches the total is the last one. An empty file still sends one message,
        // and 0 + 0 >= 0 ends the loop on it.
        if (m.offset + m.slice >= m.total) {
            break;
        }
    }
    // The sender waits for this confirmation; status 6 accepts the transfer, where 11 would refuse
    // it.
    host.SendMsg(wirepeer::Ctrl(14, 6));
    return got;
}

// A copy in memory goes to the host message for message as the file it was
// read from goes from its descriptor: slices of the same offsets, lengths
// and bytes, whatever the size against the slice length.
TEST_F(Api, AFileCopyInMemoryIsSentAsItsFileIs)
{
    wirepeer::Peer host;
    HDC_SERVER server = nullptr;
    CommHandle h{};
    Pair(41, host, server, h);
    // One copy object serves all rounds, so each Load must replace what the round before left in
    // it.
    Vrx::FileCopy copy;
    // The sizes sit on the slice boundaries: nothing, one byte, exactly one slice, one byte more,
    // and two full slices with a rest of 7.
    for (size_t size : {size_t{0}, size_t{1}, size_t{kVrxSliceMax}, size_t{kVrxSliceMax} + 1,
                        2 * size_t{kVrxSliceMax} + 7}) {
        SCOPED_TRACE(size);
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            // The pattern depends on the size as well, so bytes left over from another round would
            // not match.
            content[i] = static_cast<char>(i * 7 + size);
        }
        const std::string path = isolate::Root() + "/copied.bin";
        std::ofstream(path, std::ios::trunc | std::ios::binary) << content;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::vector<Msg> fromFd, fromCopy;
        std::thread rx([&] { fromFd = ReceiveFile(host); });
        EXPECT_EQ(VrxSendFileFd(&h, 14, fd, "remote.bin", 1), 0);
        rx.join();
        // Rewound so that the load starts at the first byte, wherever the send left the position.
        ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
        ASSERT_EQ(copy.Load(fd, 64u << 20), 0);
        close(fd);
        EXPECT_EQ(copy.Size(), size);
        std::thread rx2([&] { fromCopy = ReceiveFile(host); });
        EXPECT_EQ(VrxSendFileCopy(&h, 14, copy, "remote.bin"), 0);
        rx2.join();
        ASSERT_EQ(fromCopy.size(), fromFd.size());
        // One name message plus the slices: one full slice gives 2 messages, one byte more gives
        // 3, two slices and 7 bytes give 4. Size 0 is handled apart because size - 1 would wrap
        // around; it gives 2.
        ASSERT_EQ(fromFd.size(), 2 + (size == 0 ? 0 : (size - 1) / kVrxSliceMax));
        std::string joined;
        for (size_t i = 0; i < fromFd.size(); ++i) {
            const Msg &a = fromFd[i], &b = fromCopy[i];
            EXPECT_EQ(a.magic, b.magic) << i;
            EXPECT_EQ(a.type, b.type) << i;
            EXPECT_EQ(a.devId, b.devId) << i;
            EXPECT_EQ(a.total, b.total) << i;
            EXPECT_EQ(a.slice, b.slice) << i;
            EXPECT_EQ(a.offset, b.offset) << i;
            EXPECT_EQ(a.kind, b.kind) << i;
            EXPECT_EQ(a.status, b.status) << i;
            EXPECT_TRUE(a.payload == b.payload) << i;
            // Message 0 is the name and does not belong to the content.
            if (i > 0) {
                joined += b.payload;
            }
        }
        EXPECT_TRUE(joined == content);
    }
    // More than the limit: refused, and the copy holds nothing.
    const std::string path = isolate::Root() + "/large.bin";
    std::ofstream(path, std::ios::trunc | std::ios::binary) << std::string(kVrxSliceMax + 10, 'z');
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The file is 10 bytes over the limit. The copy still held the last round's content, so a size
    // of 0 shows that a refused load empties it.
    EXPECT_EQ(copy.Load(fd, kVrxSliceMax), 2);
    EXPECT_EQ(copy.Size(), 0u);
    close(fd);
    // The handle came from Pair and lies on the stack, so the session is destroyed directly.
    HdcSessionDestroy(reinterpret_cast<HDC_SESSION>(static_cast<intptr_t>(h.session)));
    drvHdcServerDestroy(server);
}

// A device service that answers one short-link request with payloads.
struct Responder {
    HDC_SERVER server = nullptr;
    std::thread thread;
    Msg request;
    void Start(int service, std::vector<std::string> answers, bool marker)
    {
        // The server is created on the caller's thread, so that the client can connect as soon as
        // Start returns.
        ASSERT_EQ(drvHdcServerCreate(0, service, &server), 0);
        // The answers are captured by value because Start returns while the thread still needs
        // them.
        thread = std::thread([this, answers, marker] {
            wirepeer::Peer dev;
            if (!dev.Accept(server) || dev.RecvMsg(request, 10000) != 0) {
                return;
            }
            for (const std::string &a : answers) {
                dev.SendMsg(wirepeer::Data(request.type, 6, a));
            }
            if (marker) {
                // The length of 45 sends the marker together with its NUL.
                dev.SendMsg(wirepeer::Data(request.type, 6, std::string(kVrxEndMarker, 45)));
            }
            Msg rest;
            // Keeps the device's end open while the client is still reading; returning at once
            // would end the peer's life with answers on their way.
            dev.RecvMsg(rest, 10000);  // until the client hangs up
        });
    }
    // The thread uses the server, so it is joined before the server is destroyed.
    ~Responder()
    {
        if (thread.joinable()) {
            thread.join();
        }
        if (server != nullptr) {
            drvHdcServerDestroy(server);
        }
    }
};

// Lays out a request as one block, header first and the value's bytes directly behind it. The
// vector owns that block and must outlive pointers into it.
std::vector<char> Tlv(uint32_t compType, const std::string &value)
{
    std::vector<char> b(sizeof(VrxTlvRequest) + value.size());
    auto *t = reinterpret_cast<VrxTlvRequest *>(b.data());
    t->type = compType;
    t->devId = 0;
    t->len = static_cast<int32_t>(value.size());
    std::memcpy(t->value, value.data(), value.size());
    return b;
}

TEST_F(Api, ShortLinkCollectsTheLastResultBeforeTheMarker)
{
    struct Case {
        const char *what;
        std::vector<std::string> answers;
        bool marker;
        int result;
        std::string expect;  // the first bytes of the result buffer
    } cases[] = {
        {"one result", {"abc"}, true, 0, std::string("abc\0\0", 5)},
        {"shorter result laid over a longer one", {"abcdef", "XY"}, true, 0, "XYcdef"},
        {"only empty messages", {"", "", ""}, false, 10, "get result data from server failed"},
    };
    // Counted up before each use, so the cases run on services 51, 52 and 53 and do not meet each
    // other's sessions.
    int service = 50;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Responder dev;
        dev.Start(++service, c.answers, c.marker);
        std::vector<char> req = Tlv(8, "level=3");
        char result[64];
        // Filled with 'z' so that the zero bytes expected after "abc" prove that the call cleared
        // the buffer.
        std::memset(result, 'z', sizeof(result));
        auto t0 = std::chrono::steady_clock::now();
        // The 400 ms bound the whole exchange. The case without a marker uses them up and ends
        // with 10 although messages did arrive.
        EXPECT_EQ(VrxDevCommShortLink(service, reinterpret_cast<VrxTlvRequest *>(req.data()), result, sizeof(result),
                                      400),
                  c.result);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
        // Compared by length, because an expected text may contain zero bytes.
        EXPECT_EQ(std::string(result, c.expect.size()), c.expect);
        EXPECT_EQ(dev.request.type, 15);
        EXPECT_EQ(dev.request.payload, "level=3");
    }
    // Component type 9 has no message type, so the call fails before it connects and needs no
    // server on service 60. The failure text is still written to the zeroed buffer.
    std::vector<char> bad = Tlv(9, "x");
    char result[64] = {0};
    EXPECT_EQ(VrxDevCommShortLink(60, reinterpret_cast<VrxTlvRequest *>(bad.data()), result, sizeof(result), 100), -1);
    EXPECT_STREQ(result, "get result data from server failed");
    EXPECT_EQ(CountLines("invalid input, component type of tlv struct is 9"), 1u);
    EXPECT_EQ(VrxDevCommShortLink(60, nullptr, nullptr, 0, 0), -1);
}

TEST_F(Api, LongLinkOpensWithItsDefaultMessage)
{
    HDC_SERVER server = nullptr;
    ASSERT_EQ(drvHdcServerCreate(0, 70, &server), 0);
    std::string raw;
    std::thread t([&] {
        wirepeer::Peer dev;
        if (dev.Accept(server)) {
            dev.RecvBytes(raw, 10000);
        }
    });
    CommHandle *h = VrxDevCommLongLink(70, 0, 16);
    ASSERT_NE(h, nullptr);
    // The join makes the received bytes ready to read and lets the device take them before the
    // handle is destroyed.
    t.join();
    // 24 bytes of header and the 17 characters of the opening text, without a NUL.
    ASSERT_EQ(raw.size(), 24u + 17u);
    Msg m;
    ASSERT_TRUE(wirepeer::Decode(raw, m));
    EXPECT_EQ(m.status, 12);
    EXPECT_EQ(m.type, 21);
    EXPECT_EQ(m.payload, "LONG_LINK_DEFAULT");
    EXPECT_EQ(h->compType, 16);
    EXPECT_NE(h->client, 0u);
    VrxDestroyCommHandle(h);
    drvHdcServerDestroy(server);
    // No server was created for service 71, so the connection fails and no handle is returned.
    EXPECT_EQ(VrxDevCommLongLink(71, 0, 16), nullptr) << "nothing listens";
}

TEST_F(Api, OptionRegistryForwardsByType)
{
    std::unique_ptr<Vrx::VrxCommOpt> second = Vrx::CreateCommOpt(0);
    // Registering a type twice counts as success, but the first option stays in use and the second
    // is not taken over.
    EXPECT_TRUE(Vrx::VrxCommOptManager::GetInstance().Register(second));
    EXPECT_NE(second, nullptr) << "the second option stays with its owner";
    EXPECT_EQ(CountLines("have been commopt registered"), 1u);
    std::unique_ptr<Vrx::VrxCommOpt> none;
    EXPECT_FALSE(Vrx::VrxCommOptManager::GetInstance().Register(none));

    auto &reg = Vrx::VrxCommOptManager::GetInstance();
    // No option of type 3 is registered. The caller still gets a complete handle, with an invalid
    // session and default fields, instead of one left unset.
    CommHandle h = reg.OpenServer(3, {{"DeviceId", "0"}, {"ServiceType", "12"}});
    EXPECT_EQ(h.type, 3u);
    EXPECT_EQ(h.session, kVrxInvalidSession);
    EXPECT_EQ(h.compType, 18);
    EXPECT_EQ(h.timeout, -1);
    EXPECT_EQ(h.client, 0u);
    EXPECT_EQ(CountLines("commopt(3) not registered"), 1u);
    void *buf = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(reg.Write(h, "x", 1, 0), -1);
    EXPECT_EQ(reg.Read(h, &buf, &len, 0), -1);
    // Closing through an unregistered type succeeds, while reading and writing through it fail.
    EXPECT_EQ(reg.Close(h), 0);
    EXPECT_EQ(Vrx::CreateCommOpt(1), nullptr);
    EXPECT_EQ(Vrx::CreateEpoll(1), nullptr);
}

TEST_F(Api, HdcOptionParsesServerInformation)
{
    Vrx::HdcCommOpt opt;
    struct Case {
        const char *what;
        Vrx::ServerInfo info;
        bool connect;
        bool ok;
        // The log line expected with a refusal; null on a refused case means that nothing above
        // info level may be logged.
        const char *line;
    } cases[] = {
        {"server of device 0 service 12", {{"DeviceId", "0"}, {"ServiceType", "12"}}, false, true, nullptr},
        {"leading number", {{"DeviceId", " +0abc"}, {"ServiceType", "13"}}, false, true, nullptr},
        {"service 128", {{"DeviceId", "0"}, {"ServiceType", "128"}}, false, false, nullptr},
        {"not a number", {{"DeviceId", "dev"}, {"ServiceType", "12"}}, false, false,
         "Value of device id or service type is not a number"},
        {"no device", {{"ServiceType", "12"}}, false, false, "DeviceId not found."},
        {"connect 1124", {{"DeviceId", "1124"}}, true, false, "devId invalid"},
        {"connect -1", {{"DeviceId", "-1"}}, true, false, "devId invalid"},
        {"negative pid", {{"DeviceId", "0"}, {"Pid", "-4"}}, true, false, nullptr},
        {"too large", {{"DeviceId", "99999999999"}, {"ServiceType", "12"}}, false, false,
         "Value of device id or service type is not a number"},
    };
    // One client serves all cases that connect; those cases are refused for their device id or
    // pid.
    int64_t client = opt.OpenClient({{"ServiceType", "12"}});
    ASSERT_NE(client, -1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mestivo::ClearCapture();
        int64_t r = c.connect ? opt.Connect(client, c.info) : opt.OpenServer(c.info);
        EXPECT_EQ(r != -1, c.ok);
        if (c.line != nullptr) {
            EXPECT_EQ(CountLines(c.line), 1u);
        } else if (!c.ok) {
            for (const auto &l : mestivo::CapturedLines()) {
                EXPECT_EQ(l.level, DLOG_INFO) << l.text;
            }
        }
        // An opened server is closed at once, so that its service is free for the cases that
        // follow.
        if (r != -1 && !c.connect) {
            opt.CloseServer(r);
        }
    }
    opt.CloseClient(client);
    int64_t zero = 0;
    EXPECT_EQ(opt.CloseClient(zero), 0);
    HDC_SERVER server = nullptr;
    ASSERT_EQ(drvHdcServerCreate(0, 81, &server), 0);
    wirepeer::Peer host;
    ASSERT_TRUE(host.Connect(0, 81));
    HDC_SESSION dev = nullptr;
    ASSERT_EQ(drvHdcSessionAccept(server, &dev), 0);
    int64_t session = reinterpret_cast<int64_t>(dev);
    // Makes the driver's next close fail, to show that the option reports -1 and resets the handle
    // nevertheless.
    hdcSimInject("drvHdcSessionClose", 1, 1, -1);
    EXPECT_EQ(opt.Close(session), -1);
    EXPECT_EQ(session, -1) << "Close always resets the handle";
    // The option's handle is already reset, so the session is closed through the driver's own
    // pointer, which was kept in dev.
    drvHdcSessionClose(dev);
    drvHdcServerDestroy(server);
}

TEST_F(Api, PollingReadGivesUpAfterItsAttempts)
{
    Vrx::HdcCommOpt opt;
    HDC_SERVER server = nullptr;
    wirepeer::Peer host;
    ASSERT_EQ(drvHdcServerCreate(0, 80, &server), 0);
    ASSERT_TRUE(host.Connect(0, 80));
    HDC_SESSION dev = nullptr;
    ASSERT_EQ(drvHdcSessionAccept(server, &dev), 0);
    void *buf = nullptr;
    uint32_t len = 7;
    auto t0 = std::chrono::steady_clock::now();
    // A read mode of 1 polls on its own clock. It gives up after 142 attempts and at least 10
    // seconds, about 70 ms an attempt, which makes this test slow.
    EXPECT_EQ(opt.Read(reinterpret_cast<int64_t>(dev), &buf, &len, 1), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(10000));
    EXPECT_EQ(CountLines("no received request in 142 times"), 1u);
    // Other positive values are timeouts in milliseconds: with no data after 50 ms the result is
    // 2, not -1.
    EXPECT_EQ(opt.Read(reinterpret_cast<int64_t>(dev), &buf, &len, 50), 2) << "a timed read";
    drvHdcSessionClose(dev);
    drvHdcServerDestroy(server);
}

TEST_F(Api, EpollTranslatesEvents)
{
    struct Case {
        uint32_t hdc;
        uint32_t vrx;
        bool warns;
    } cases[] = {{9, 5, false}, {16, 0, true}, {2, 2, false}, {8 | 32, 4, true}};
    for (const Case &c : cases) {
        mestivo::ClearCapture();
        EXPECT_EQ(Vrx::VrxHdcEpoll::FromHdcEvents(c.hdc), c.vrx) << c.hdc;
        EXPECT_EQ(CountLines("hdc epoll get unrecognised events"), c.warns ? 1u : 0u);
    }
    EXPECT_EQ(Vrx::VrxHdcEpoll::ToHdcEvents(4), 8u);
    // In this direction too an unknown bit disappears: 1 | 2 | 16 leaves 3.
    EXPECT_EQ(Vrx::VrxHdcEpoll::ToHdcEvents(1 | 2 | 16), 3u);

    Vrx::VrxHdcEpoll ep;
    EXPECT_EQ(ep.GetSize(), 128);
    Vrx::VrxEvent evs[128];
    EXPECT_EQ(ep.Wait(evs, 128, 0), -1) << "before Create";
    EXPECT_EQ(ep.Create(0), -1);
    EXPECT_EQ(ep.Create(128), 0);
    // A second Create succeeds but changes nothing, so the size stays 128.
    EXPECT_EQ(ep.Create(64), 0);
    EXPECT_EQ(ep.GetSize(), 128);
    mestivo::ClearCapture();
    // The array must have room for the full size; 64 entries for an epoll of 128 are refused.
    EXPECT_EQ(ep.Wait(evs, 64, 0), -1);
    EXPECT_EQ(CountLines("hdc epoll wait init"), 1u);
    EXPECT_EQ(ep.Ctl(0, Vrx::VrxEvent{1, 0}, 0), -1);
    EXPECT_EQ(CountLines("hdc epoll ctl handle error"), 1u);
    // Nothing has been added and the wait is 0, so no events come back, which is not an error.
    EXPECT_EQ(ep.Wait(evs, 128, 0), 0);
    EXPECT_EQ(ep.Close(), 0);
}

TEST_F(Api, DeviceWatcherAndIdMapping)
{
    struct Case {
        const char *devices;
        // With scope 0 and id -1 the device list decides, sorted as text, so "10" stands before
        // "2". With scope 1 the given id alone is returned, 40 here although the list does not
        // hold it; 31 and 64 are out of range.
        int scope, id;
        std::list<std::string> up;
    } cases[] = {
        {"0\n1\n2\n", 0, -1, {"0", "1", "2"}},
        {"2\n10\n", 0, -1, {"10", "2"}},
        {"0\n", 1, 31, {}},
        {"0\n", 1, 64, {}},
        {"0\n", 1, 40, {"40"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.devices + std::to_string(c.id));
        WriteDevices(c.devices);
        Vrx::VrxHdcDevice w;
        std::list<std::string> up;
        w.GetUpDevices(c.scope, c.id, up);
        EXPECT_EQ(up, c.up);
        // The list still holds the first answer; equal content after the second call shows that it
        // is replaced, not extended.
        w.GetUpDevices(c.scope, c.id, up);
        EXPECT_EQ(up, c.up);
    }
    WriteDevices("0\n1\n");
    Vrx::VrxHdcDevice w;
    std::list<std::string> up, sus;
    w.GetUpDevices(0, -1, up);
    // Device 1 moves from the up list to the suspended one. Device 7 was not known before, and
    // reporting it up adds it to neither list.
    w.DeviceSuspend("1");
    w.DeviceUp("7");
    w.GetSuspendDevices(sus);
    EXPECT_EQ(sus, std::list<std::string>{"1"});
    w.GetUpDevices(0, -1, up);
    EXPECT_EQ(up, std::list<std::string>{"0"});

    WriteDevices("0 0\n1 1124\n");
    uint32_t n = 0, list[kIdeDevListLen] = {0};
    // A length of 1000 does not suit a device list and is refused with a log line.
    EXPECT_EQ(IdeGetDevList(&n, list, 1000), -1);
    EXPECT_EQ(CountLines("len is invalid"), 1u);
    ASSERT_EQ(IdeGetDevList(&n, list, kIdeDevListLen), 0);
    EXPECT_EQ(n, 2u) << "only the ids the HAL returned";
    uint32_t v = 0;
    EXPECT_EQ(IdeGetIndexByPhyId(1124, &v), 0);
    EXPECT_EQ(v, 1u);
    mestivo::ClearCapture();
    // An id that cannot be mapped is an ordinary answer: both lookups return -1 and log nothing.
    EXPECT_EQ(IdeGetIndexByPhyId(1125, &v), -1);
    EXPECT_EQ(IdeGetLogIdByPhyId(77, &v), -1);
    EXPECT_EQ(mestivo::CapturedLines().size(), 0u);
    EXPECT_EQ(IdeGetLogIdByPhyId(1124, &v), 0);
    EXPECT_EQ(v, 1u);
    uint32_t phys[kIdeDevListLen] = {0};
    ASSERT_EQ(IdeGetPhyDevList(&n, phys, kIdeDevListLen), 0);
    EXPECT_EQ(phys[1], 1124u);
    // This driver result is accepted without a log line, while the 3 injected below makes the call
    // fail.
    hdcSimInject("drvGetPlatformInfo", 0xFFFE, 1, -1);
    mestivo::ClearCapture();
    EXPECT_EQ(IdeGetPlatformInfo(&v), 0);
    EXPECT_EQ(mestivo::CapturedLines().size(), 0u);
    hdcSimInject("drvGetPlatformInfo", 3, 1, -1);
    EXPECT_EQ(IdeGetPlatformInfo(&v), -1);
}

// Runs until it is asked to stop and looks at the request every 5 ms, so it ends soon after Stop.
class Loop : public Vrx::Runnable {
public:
    void Run() override
    {
        while (!IsStopRequested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

TEST_F(Api, WorkerThreadStartStopJoin)
{
    Loop loop;
    EXPECT_EQ(loop.Start(), 0);
    EXPECT_EQ(loop.Start(), -1) << "already running";
    // The starter joins while another thread stops the loop.
    std::thread stopper([&] { EXPECT_EQ(loop.Stop(), 0); });
    // Join and Stop run at the same time on different threads; both must return 0, whichever comes
    // first.
    EXPECT_EQ(loop.Join(), 0);
    stopper.join();
    EXPECT_FALSE(loop.IsRunning());
    // Started again; nobody joins: Stop stands in after its bound.
    EXPECT_EQ(loop.Start(), 0);
    // Without a joiner Stop has to finish the thread itself. The limit of 10 seconds leaves room
    // for its waiting time and still catches a hang.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(loop.Stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_FALSE(loop.IsRunning());
    // Joining a thread that has already been stopped returns at once with 0.
    EXPECT_EQ(loop.Join(), 0);
}

TEST_F(Api, BoundedQueueBlocksWhenFull)
{
    Vrx::BoundQueue<unsigned long> q(2);
    q.Push(1);
    q.Push(2);
    std::atomic<bool> pushed{false};
    std::thread t([&] {
        q.Push(3);
        pushed = true;
    });
    // Gives the other thread time to reach its push. On a slow machine the check below could only
    // pass too early, not fail wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(pushed) << "a third push waits for room";
    unsigned long v = 0;
    // Taking the 1 makes room, which lets the waiting push of 3 finish; without it the join would
    // hang.
    EXPECT_TRUE(q.Pop(v));
    EXPECT_EQ(v, 1u);
    t.join();
    EXPECT_TRUE(pushed);
    EXPECT_TRUE(q.Pop(v));
    EXPECT_EQ(v, 2u);
    EXPECT_TRUE(q.Pop(v));
    EXPECT_EQ(v, 3u);
    // The queue is empty here, so Pop has to wait if it comes before the push; the result is the
    // same in either order.
    std::thread late([&] { q.Push(9); });
    EXPECT_TRUE(q.Pop(v)) << "waits for the push";
    EXPECT_EQ(v, 9u);
    late.join();
    // Unlike Pop, TryPop does not wait on an empty queue.
    EXPECT_FALSE(q.TryPop(v));
}

// The callback is a plain function pointer and cannot capture, so the length it sees is passed out
// through this global.
uint32_t g_seenLength = 0;
int SeeLength(CommHandle *, const void *, uint32_t len)
{
    g_seenLength = len;
    return 0;
}

TEST_F(Api, ComponentsAndRegistration)
{
    // A component may be built without callbacks; each call that needs a missing one then returns
    // -1.
    Vrx::VrxCommonComponent bare(8, nullptr, nullptr, nullptr);
    EXPECT_EQ(bare.Init(), -1);
    EXPECT_EQ(bare.UnInit(), -1);
    auto req = std::shared_ptr<Vrx::MsgProto>(Vrx::CreateMsgPacket(15, 0, std::string(100, 'a').data(), 100),
                                              [](Vrx::MsgProto *m) { IdeXfree(m); });
    CommHandle h{0, 1, 8, 0, 0};
    EXPECT_EQ(bare.Process(&h, req), -1);
    EXPECT_EQ(CountLines("common component 8 process error"), 1u);
    Vrx::VrxCommonComponent seeing(8, nullptr, SeeLength, nullptr);
    EXPECT_EQ(seeing.Process(&h, req), 0);
    // The callback is given the whole message: 24 bytes of header and 100 of payload.
    EXPECT_EQ(g_seenLength, 124u);
    EXPECT_EQ(seeing.GetName(), "Common hdc server process");

    EXPECT_EQ(VrxRegisterService(40, 8, nullptr, SeeLength, nullptr), 0);
    EXPECT_EQ(VrxRegisterService(40, 8, nullptr, SeeLength, nullptr), -1) << "type 8 is taken";
    std::unique_ptr<Vrx::VrxComponent> none;
    EXPECT_EQ(VrxRegisterComponentFunc(40, none), -1);
    // Also takes server type 40 out of the shared registry, so that nothing of this test is left
    // for others.
    EXPECT_EQ(VrxComponentServerCleanup(40), 0);
    EXPECT_EQ(VrxComponentServerCleanup(41), 0) << "nothing to clean";

    mestivo::ClearCapture();
    // Type 77 has no components, yet start-up returns 0 because it only starts the thread. The
    // failure shows in the log alone.
    EXPECT_EQ(VrxComponentServerStartup(Vrx::VrxServerInitInfo{77, 0, -1}), 0);
    EXPECT_TRUE(dtest::WaitFor([] { return CountLines("server process failed") == 1; }, 60000));
    // Logged before the line that was waited for, so it must be there by now.
    EXPECT_EQ(CountLines("Find server failed, serverType:77"), 1u);
}

TEST_F(Api, FileUtilities)
{
    using namespace Vrx::FileUtils;
    for (auto [path, dir] : {std::pair<std::string, std::string>{"/a", "/"}, {"/a/b/c", "/a/b"}, {"name", ""}}) {
        EXPECT_EQ(GetFileDir(path), dir) << path;
    }
    std::string name;
    // A path that ends in a slash has no file name and gives 4.
    EXPECT_EQ(GetFileName("/a/b/", name), 4);
    EXPECT_EQ(GetFileName("/a/b", name), 0);
    EXPECT_EQ(name, "b");
    // Only ".." as a whole path part is refused, so "a..b" passes. A path of 4097 characters is
    // too long.
    for (auto [path, safe] : {std::pair<std::string, bool>{"../a", false}, {"a/../b", false},
                              {std::string(4097, 'a'), false}, {"a..b", true}, {"/x/y", true}}) {
        EXPECT_EQ(IsSafePath(path), safe) << path.substr(0, 20);
    }
    mestivo::ClearCapture();
    EXPECT_FALSE(IsValidPathChars("/tmp/a b"));
    // Positions count from 0: "/tmp/a" fills 0 to 5, so the space is at 6.
    EXPECT_EQ(CountLines("invalid path [/tmp/a b] in char : [ ] at location 6"), 1u);
    EXPECT_TRUE(IsValidPathChars("/tmp/a-b_c.d"));
    // Replaced text is not searched again; otherwise a replacement that contains the search text
    // would not come to an end.
    EXPECT_EQ(ReplaceAll("aaa", "a", "aa"), "aaaaaa");

    std::string base = isolate::Root() + "/fu";
    EXPECT_EQ(CreateDir(base + "/x/y/z"), 0);
    struct stat st;
    ASSERT_EQ(stat((base + "/x/y/z").c_str(), &st), 0);
    // Parents are created along with the last directory, and access is for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(CreateDir("rel"), 1);

    // A name too long for the file system goes under its hash.
    std::string longName = base + "/" + std::string(300, 'n');
    EXPECT_EQ(WriteFile(longName, "data", 4, -1), 0);
    std::string hash = std::to_string(PathHash(longName));
    EXPECT_EQ(dtest::ReadText(base + "/" + hash), "data");
    // The mapping file ties the hash back to the real name, one line for each file in the form
    // hash,name.
    EXPECT_EQ(dtest::ReadText(base + "/mapping.csv"), hash + "," + std::string(300, 'n') + "\n");

    std::string f = base + "/f.txt";
    std::ofstream(f) << std::string(100, 'o');
    // The offset of 10 lies inside the 100 bytes, yet nothing is overwritten: the text lands at
    // the end.
    EXPECT_EQ(WriteFile(f, "tail", 4, 10), 0);
    EXPECT_EQ(dtest::ReadText(f), std::string(100, 'o') + "tail") << "appends whatever the offset";

    // A link planted at the name is refused, and its target stays untouched.
    std::string target = base + "/target", link = base + "/link";
    std::ofstream(target) << "keep";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(WriteFile(link, "evil", 4, -1), 4);
    EXPECT_EQ(dtest::ReadText(target), "keep");
    // Links are planted at the mapping file and at its temporary name, so the check holds
    // whichever of the two is opened first.
    ASSERT_EQ(symlink(target.c_str(), (base + "/mapping.csv.tmp").c_str()), 0);
    // The real mapping file from the long name above must go first, since symlink fails on a name
    // that exists.
    unlink((base + "/mapping.csv").c_str());
    ASSERT_EQ(symlink(target.c_str(), (base + "/mapping.csv").c_str()), 0);
    EXPECT_EQ(AddMappingItem(longName, "1"), 4);
    EXPECT_EQ(dtest::ReadText(target), "keep");

    EXPECT_EQ(CheckDiskSpace(base, 1), 0);
    // The largest 64-bit number asks for more than a disk can have free, so the check must answer
    // 1 without overflowing.
    EXPECT_EQ(CheckDiskSpace(base, ~uint64_t{0}), 1);
    EXPECT_TRUE(IsFileExist(f));
    EXPECT_FALSE(IsFileExist(""));
}

} // namespace
