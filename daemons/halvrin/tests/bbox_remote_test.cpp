// The running black box in process: its main thread with the device
// manager, the remote channel over the node model, and the maintenance-side
// peer; hello, whole and segmented reports, the packet checks, reconnects,
// and the dumps they produce.
#include "bbox_fixture.h"
#include "bbox_golden_inputs.h"
#include "bbox_remote.h"
#include "proc_helpers.h"
#include "qlom_bbox/peer.h"

#include <memory>
#include <thread>

static isolate::Setup g_isolation;

using namespace bboxtest;
using dtest::WaitFor;

namespace {

constexpr uint64_t kT0 = 1700000000;

std::string Le32(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }

std::string Hello(uint32_t mtu) { return Le32(1) + Le32(24) + Le32(mtu) + Le32(0x7ACD) + Le32(0) + Le32(0); }

std::string Msg(const std::vector<uint8_t> &rec) { return std::string(rec.begin(), rec.end()); }

class Remote : public Store {
protected:
    void SetUp() override
    {
        Store::SetUp();
        Devices("0 5\n");
    }
    void TearDown() override
    {
        Stop();
        peers_.clear();
        Store::TearDown();
    }
    void Devices(const std::string &table)
    {
        mkdir((isolate::Root() + "/etc").c_str(), 0755);
        mkdir((isolate::Root() + "/etc/varnok").c_str(), 0755);
        WriteAll(isolate::Root() + "/etc/varnok/devices", table);
    }
    // Starts the black box; the store is set up by its main thread.
    void Run(const std::string &extraConf = "")
    {
        Conf("MNTN_PATH=" + rel_ + "\n" + extraConf);
        BboxDevMgrDeinit();
        BboxMainThreadCreate();
        running_ = true;
    }
    void Stop()
    {
        if (running_) {
            BboxMainThreadDestroy();
            running_ = false;
        }
    }
    qlom::Peer &Peer(unsigned dev = 0)
    {
        peers_.push_back(std::make_unique<qlom::Peer>(isolate::Root(), dev));
        return *peers_.back();
    }
    // A session with its hello read; the channel.
    int Session(qlom::Peer &p, bool up = true, qlom::Hello *hello = nullptr)
    {
        int ch = p.Connect(up);
        EXPECT_GE(ch, 0);
        qlom::Hello h;
        EXPECT_TRUE(p.RecvHello(ch, &h));
        if (hello != nullptr) {
            *hello = h;
        }
        return ch;
    }
    bool DumpDone(const std::string &dump)
    {
        // Done once the tree is locked down after the FILEDONE marker.
        return WaitFor([&] { return ReadAll(dump + "/DONE") == "FILEDONE\n" && Mode(dump + "/DONE") == 0400; },
                       60000);
    }
    std::vector<std::unique_ptr<qlom::Peer>> peers_;
    bool running_ = false;
};

TEST_F(Remote, HelloThenWholeAndSegmentedReportsBecomeDumps)
{
    qlom::Peer &p = Peer();
    Run();
    qlom::Hello h;
    int ch = Session(p, true, &h);
    EXPECT_EQ(h.type, 1u);
    EXPECT_EQ(h.len, 24u);
    EXPECT_EQ(h.mtu, 0x200000u);
    EXPECT_EQ(h.magic, 0x7ACDu);
    EXPECT_EQ(h.timeSeq, 0u);
    EXPECT_EQ(h.kind, 0x7ACD);
    EXPECT_TRUE(p.SendMessage(ch, qlom::kUpStream, Hello(4096), 4096, 1));
    std::string data(10000, '\0');
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = static_cast<char>(i * 7);
    }
    EXPECT_TRUE(p.SendMessage(ch, qlom::kUpStream, Msg(Record(kT0, 11, 12, "whole")), 4096, 2));
    // 10040 bytes in packets of at most 4096: three segments, each acknowledged.
    EXPECT_TRUE(p.SendMessage(ch, qlom::kUpStream, Msg(Record(kT0 + 1, 12, 12, data)), 4096, 3));
    std::string a = Dump(Stamp(kT0, 11));
    std::string b = Dump(Stamp(kT0 + 1, 12));
    ASSERT_TRUE(DumpDone(a));
    ASSERT_TRUE(DumpDone(b));
    EXPECT_EQ(ReadAll(a + "/mntn/tsensor.reg"), "whole");
    EXPECT_EQ(ReadAll(b + "/mntn/tsensor.reg"), data);
    EXPECT_EQ(Mode(b + "/mntn/tsensor.reg"), 0400);
    EXPECT_EQ(Mode(b + "/DONE"), 0400);
    EXPECT_EQ(Mode(b), 0700);
    EXPECT_EQ(Mode(b + "/mntn"), 0700);
    EXPECT_EQ(Lines(ReadAll(dev_ + "/history.log")).size(), 2u);
}

TEST_F(Remote, PacketChecksAndReassemblyEdges)
{
    qlom::Peer &p = Peer();
    Run();
    int ch = Session(p);
    const uint16_t up = qlom::kUpStream;
    uint16_t seq = 0;
    // A packet of 16 bytes whose message length is 0: a whole message, too short.
    ASSERT_TRUE(p.Send(ch, qlom::Packet(up, 0, "", 0, 9, 0)));
    EXPECT_EQ(p.RecvAnswer(ch, 10000, &seq), qlom::kRefusal);
    EXPECT_EQ(seq, 9);
    struct Bad {
        const char *what;
        std::string packet;
    };
    const Bad bad[] = {
        {"stream kind", qlom::Packet(0x1234, 0, Hello(4096), 24, 1, 0)},
        {"device id", qlom::Packet(up, 3, Hello(4096), 24, 1, 0)},
        {"packet length", qlom::Packet(up, 0, Hello(4096), 24, 1, 0, 41)},
        {"message length below payload", qlom::Packet(up, 0, Hello(4096), 20, 1, 0)},
        {"message over 64 MiB", qlom::Packet(up, 0, "abcd", 0x4000001, 1, 1)},
    };
    for (const Bad &b : bad) {
        ASSERT_TRUE(p.Send(ch, b.packet));
        EXPECT_EQ(p.RecvAnswer(ch), qlom::kRefusal) << b.what;
    }
    ASSERT_TRUE(p.Send(ch, qlom::Packet(up, 0, "abcd", 0x4000000, 2, 1)));
    EXPECT_EQ(p.RecvAnswer(ch), qlom::kAck) << "64 MiB is the largest message";
    // Three failed tries drop that reassembly; the next first segment starts afresh.
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(p.Send(ch, qlom::Packet(up, 0, "abcd", 0x4000000, 2, 9)));
        EXPECT_EQ(p.RecvAnswer(ch), qlom::kRefusal);
    }
    EXPECT_TRUE(Logged("drop multi-message."));
    // Hello MTU 511 is refused, 600 lowers this device's MTU.
    EXPECT_FALSE(p.SendMessage(ch, up, Hello(511), 4096, 3, 1));
    EXPECT_EQ(BboxRemoteDeviceMtu(0), 0x200000u);
    EXPECT_TRUE(p.SendMessage(ch, up, Hello(600), 4096, 4, 1));
    EXPECT_EQ(BboxRemoteDeviceMtu(0), 600u);
    EXPECT_EQ(BboxRemoteDeviceMtu(1), 0x200000u) << "the MTU is kept per device";
    ASSERT_TRUE(p.Send(ch, qlom::Packet(up, 0, std::string(600, 'x'), 0x1000, 5, 1)));
    EXPECT_EQ(p.RecvAnswer(ch), qlom::kRefusal) << "616 bytes exceed the MTU of 600";
    // A middle segment that exactly fills the rest is refused; the right
    // last segment then completes the message.
    std::string rec = Msg(Record(kT0, 5, 12, std::string(200, 'm')));
    ASSERT_TRUE(p.Send(ch, qlom::Packet(up, 0, rec.substr(0, 100), 240, 6, 1)));
    EXPECT_EQ(p.RecvAnswer(ch), qlom::kAck);
    ASSERT_TRUE(p.Send(ch, qlom::Packet(up, 0, rec.substr(100, 140), 240, 6, 2)));
    EXPECT_EQ(p.RecvAnswer(ch), qlom::kRefusal);
    EXPECT_TRUE(Logged("bad multi-message middle data length."));
    ASSERT_TRUE(p.Send(ch, qlom::Packet(up, 0, rec.substr(100, 140), 240, 6, 3)));
    EXPECT_EQ(p.RecvAnswer(ch), qlom::kAck);
    EXPECT_TRUE(DumpDone(Dump(Stamp(kT0, 5))));
    ASSERT_TRUE(p.Send(ch, qlom::Packet(up, 0, rec.substr(100, 140), 240, 6, 3)));
    EXPECT_EQ(p.RecvAnswer(ch), qlom::kRefusal) << "nothing in progress any more";
    // A reboot notice is acknowledged.
    EXPECT_TRUE(p.SendMessage(ch, up, Le32(64) + Le32(24) + Le32(0x33) + std::string(12, '\0'), 4096, 10, 1));
    EXPECT_TRUE(WaitFor([] { return Logged("reboot type 0x33."); }, 60000));
}

TEST_F(Remote, DuplicatesCompleteMarkersAndRefusedKinds)
{
    qlom::Peer &p = Peer();
    Run();
    int ch = Session(p);
    const uint16_t up = qlom::kUpStream;
    std::string d1 = Dump(Stamp(kT0, 1));
    EXPECT_TRUE(p.SendMessage(ch, up, Msg(Record(kT0, 1, 12, "one")), 4096, 1));
    ASSERT_TRUE(DumpDone(d1));
    EXPECT_TRUE(p.SendMessage(ch, up, Msg(Record(kT0, 1, 12, "two")), 4096, 2));
    EXPECT_TRUE(WaitFor([&] { return Logged("found duplicate exception timestamp"); }, 60000));
    ASSERT_TRUE(WaitFor([&] { return ReadAll(d1 + "/mntn/tsensor.reg") == "onetwo" &&
                                     ReadAll(d1 + "/DONE") == "FILEDONE\n"; }, 60000))
        << "the duplicate is processed again and appended";
    EXPECT_EQ(Lines(ReadAll(dev_ + "/history.log")).size(), 1u);
    // A dump whose DONE says COMPLETE keeps it.
    std::string d2 = Dump(Stamp(kT0 + 1, 1));
    EXPECT_TRUE(p.SendMessage(ch, up, Msg(Record(kT0 + 1, 1, 12, "x")), 4096, 3));
    ASSERT_TRUE(DumpDone(d2));
    chmod((d2 + "/DONE").c_str(), 0600);
    WriteAll(d2 + "/DONE", "COMPLETE\n");
    EXPECT_TRUE(p.SendMessage(ch, up, Msg(Record(kT0 + 1, 1, 12, "y")), 4096, 4));
    ASSERT_TRUE(WaitFor([&] { return ReadAll(d2 + "/mntn/tsensor.reg") == "xy"; }, 60000));
    EXPECT_EQ(ReadAll(d2 + "/DONE"), "COMPLETE\n");
    // Kinds 2, 5 and 6 are refused by the dispatch: the dump says PROCFAIL.
    uint64_t t = kT0 + 10;
    for (uint32_t kind : {2u, 5u, 6u}) {
        std::string d = Dump(Stamp(++t, 0));
        EXPECT_TRUE(p.SendMessage(ch, up, Msg(Record(t, 0, kind, "raw")), 4096, 5));
        EXPECT_TRUE(WaitFor([&] { return ReadAll(d + "/DONE") == "PROCFAIL\n"; }, 60000)) << kind;
    }
    EXPECT_TRUE(Logged("invalid hdc msg type: 16"));
    // A kernel log in neither layout is kept raw.
    std::string d3 = Dump(Stamp(kT0 + 30, 0));
    std::string klog(0x3001, 'k');
    EXPECT_TRUE(p.SendMessage(ch, up, Msg(Record(kT0 + 30, 0, 4, klog)), 4096, 6));
    ASSERT_TRUE(DumpDone(d3));
    EXPECT_EQ(ReadAll(d3 + "/log/kernel_log.bin"), klog);
    // Types outside 16..63 never reach the store.
    EXPECT_FALSE(p.SendMessage(ch, up, Msg(Record(kT0 + 40, 0, 12, "t", 0x02040000, 0x24, 80)), 4096, 7, 1));
    EXPECT_FALSE(Exists(Dump(Stamp(kT0 + 40, 0))));
}

TEST_F(Remote, ParsedKindsMatchTheirGoldenFiles)
{
    qlom::Peer &p = Peer();
    Run();
    int ch = Session(p);
    uint16_t seq = 1;
    for (const golden::Case &c : golden::Cases()) {
        BboxExcptHead h;
        memcpy(&h, c.record.data(), sizeof(h));
        EXPECT_TRUE(p.SendMessage(ch, qlom::kUpStream, Msg(c.record), 0x10000, seq++)) << c.name;
        std::string dump = Dump(Stamp(h.sec, h.nsec));
        ASSERT_TRUE(DumpDone(dump)) << c.name;
        golden::Check(c.name, dump);
    }
}

TEST_F(Remote, HelloCarriesTheTimeSequenceOfTheNewestStamp)
{
    mkdir(root_.c_str(), 0700);
    mkdir(dev_.c_str(), 0700);
    WriteAll(dev_ + "/history.log", "[h] TimeStamp [" + Stamp(kT0, 42) + "].\n[h] TimeStamp [" + Stamp(kT0 + 1, 5000) +
                                        "].\n");
    qlom::Peer &p = Peer();
    Run();
    qlom::Hello h;
    Session(p, true, &h);
    EXPECT_EQ(h.timeSeq, 42u);
}

TEST_F(Remote, TenReconnectsAndEveryReportLands)
{
    qlom::Peer &p = Peer();
    Run();
    for (uint64_t i = 0; i < 10; i++) {
        int ch = Session(p, i % 2 == 0);
        uint16_t kind = i % 2 == 0 ? qlom::kUpStream : qlom::kDownStream;
        EXPECT_TRUE(p.SendMessage(ch, kind, Msg(Record(kT0 + i, 0, 12, "r" + std::to_string(i))), 4096, 1)) << i;
        p.Hangup(ch);
        ASSERT_TRUE(p.WaitClosed(ch)) << i;
    }
    for (uint64_t i = 0; i < 10; i++) {
        EXPECT_TRUE(DumpDone(Dump(Stamp(kT0 + i, 0)))) << i;
    }
}

TEST_F(Remote, MoreThanTheBudgetAgesTheOldestDumps)
{
    qlom::Peer &p = Peer();
    Run("MNTN_LOGSPACE_SIZE=10\n");
    int ch = Session(p);
    const std::string data(4u << 20, 'd');
    for (uint64_t i = 0; i < 4; i++) {
        ASSERT_TRUE(p.SendMessage(ch, qlom::kUpStream, Msg(Record(kT0 + i, 0, 12, data)), 0x200000,
                                  static_cast<uint16_t>(i)));
        ASSERT_TRUE(DumpDone(Dump(Stamp(kT0 + i, 0)))) << i;
    }
    EXPECT_FALSE(Exists(Dump(Stamp(kT0, 0))));
    EXPECT_FALSE(Exists(Dump(Stamp(kT0 + 1, 0))));
    EXPECT_TRUE(Exists(Dump(Stamp(kT0 + 2, 0))));
    EXPECT_EQ(Lines(ReadAll(dev_ + "/history.log")).size(), 4u);
}

TEST_F(Remote, TwoSessionsAtATimeAndFailedAttaches)
{
    qlom::Peer &p = Peer();
    Run();
    int a = Session(p, true);
    int b = Session(p, false);
    EXPECT_NE(a, b);
    EXPECT_EQ(p.Connect(true, false, 1000), -1) << "a device serves two sessions at a time";
    p.Hangup(a);
    ASSERT_TRUE(p.WaitClosed(a));
    int c = Session(p, true);
    EXPECT_GE(c, 0) << "a closed session frees its channel";
    p.Hangup(b);
    ASSERT_TRUE(p.WaitClosed(b));
    EXPECT_EQ(p.Connect(false, true, 1000), -1);
    EXPECT_TRUE(WaitFor([] { return Logged("new handle accept failed."); }, 60000));
    int d = Session(p, false);
    EXPECT_TRUE(p.SendMessage(d, qlom::kDownStream, Msg(Record(kT0, 3, 12, "down")), 4096, 1));
    EXPECT_TRUE(DumpDone(Dump(Stamp(kT0, 3))));
}

TEST_F(Remote, BadPendingLengthsCloseTheSession)
{
    qlom::Peer &p = Peer();
    Run();
    for (long long lie : {0LL, 0x200001LL}) {
        int ch = Session(p);
        ASSERT_TRUE(p.Send(ch, qlom::Packet(qlom::kUpStream, 0, Hello(4096), 24, 1, 0), lie));
        EXPECT_TRUE(p.WaitClosed(ch)) << lie;
    }
    EXPECT_TRUE(Logged("ioctl recv query bad length 0."));
}

TEST_F(Remote, RefusedOpensAreRetriedAndAServerHangUpReopens)
{
    qlom::Peer &p = Peer();
    p.RefuseOpens(3);
    Run();
    ASSERT_TRUE(p.WaitOpened(20000));
    EXPECT_TRUE(Logged("create remote server failed, try again."));
    int ch = Session(p);
    EXPECT_TRUE(p.SendMessage(ch, qlom::kUpStream, Msg(Record(kT0, 0, 12, "a")), 4096, 1));
    int opens = p.Opens();
    p.DropNodes();
    ASSERT_TRUE(WaitFor([&] { return p.Opens() >= opens + 2; }, 60000)) << "the server is opened again";
    ch = Session(p);
    EXPECT_TRUE(p.SendMessage(ch, qlom::kUpStream, Msg(Record(kT0 + 1, 0, 12, "b")), 4096, 1));
    EXPECT_TRUE(DumpDone(Dump(Stamp(kT0 + 1, 0))));
}

TEST_F(Remote, DevicesOfTheTable)
{
    struct Case {
        const char *table;
        bool up;
        const char *line;
    };
    const Case cases[] = {
        {"", true, "get device count 0."},
        {"0 64\n", false, "get bad host physical id 64."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.table);
        mestivo::ClearCapture();
        Devices(c.table);
        Run();
        EXPECT_TRUE(WaitFor([&] { return Logged(c.line); }, 60000));
        if (c.up) {
            EXPECT_TRUE(WaitFor([] { return Logged("run devices exception handle."); }, 60000));
        } else {
            EXPECT_TRUE(WaitFor([] { return Logged("bbox physical device status info init failed."); }, 30000));
        }
        Stop();
    }
    // Ten devices: slots 0..7 only; device 4 has no nodes of its own.
    std::string table;
    for (int i = 0; i < 10; i++) {
        table += std::to_string(i) + " " + std::to_string(10 + i) + "\n";
    }
    Devices(table);
    mestivo::ClearCapture();
    Run();
    EXPECT_TRUE(WaitFor([] { return Logged("device-17 going up."); }, 60000));
    EXPECT_FALSE(Logged("device-18 going up."));
    EXPECT_TRUE(WaitFor([] { return Logged("Invalid parameter [devId](4)."); }, 60000));
}

// The signal count at its limit: the record is queued, its signal refused,
// and a later wake-up handles it (the loop runs on a thread of the test).
TEST_F(Store, SignalCountAtItsLimit)
{
    Start();
    BboxDevStartupAll();
    BboxDevSetSignalCountForTest(0xFFFFFFFFu);
    auto rec = Record(kT0, 0, 12, "a");
    void *copy = malloc(rec.size());
    memcpy(copy, rec.data(), rec.size());
    EXPECT_EQ(BboxDevAddException(0, copy), 0);
    EXPECT_TRUE(Logged("condition signal count reached to limited(4294967295)."));
    EXPECT_EQ(BboxDevSignalCount(), 0xFFFFFFFFu);
    BboxDevSetSignalCountForTest(0);
    std::thread loop([] { BboxDevExceptHandleRun(); });
    auto rec2 = Record(kT0 + 1, 0, 12, "b");
    void *copy2 = malloc(rec2.size());
    memcpy(copy2, rec2.data(), rec2.size());
    EXPECT_EQ(BboxDevAddException(0, copy2), 0);
    EXPECT_TRUE(WaitFor([&] { return ReadAll(Dump(Stamp(kT0, 0)) + "/DONE") == "FILEDONE\n"; }, 60000));
    BboxDevExceptHandleStop();
    loop.join();
    BboxDevExceptHandleReset();
}

} // namespace
