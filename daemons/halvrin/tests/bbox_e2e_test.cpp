// The black box in the daemon: halvrin's test build with the node model,
// the maintenance-side peer in this process. Dumps survive a restart, and a
// SIGKILL in the middle of a dump or of the count ageing leaves a store the
// next run and the peer's resend complete.
#include "bbox_fixture.h"
#include "proc_helpers.h"
#include "qlom_bbox/peer.h"

#include <csignal>
#include <map>
#include <memory>
#include <set>

// Runs the daemon as a child process against a peer held by the test, and judges it by the files
// it leaves. SetUp lays out a clean tree, Start spawns the daemon, Session connects and reads the
// hello, and the records sent through the peer become dump directories that the tests poll for.
// Kill followed by Start replaces the process while the store and the peer stay, and CheckStore
// states what must hold at whatever point the kill landed. The static below is constructed before
// main, so ahead of the first test.
static isolate::Setup g_isolation;

using namespace bboxtest;
using dtest::WaitFor;

namespace {

// Base second of the stamps: the tests add offsets to it, so time order follows the offset.
constexpr uint64_t kT0 = 1700000000;
// A history line up to its stamp; the caller appends the stamp and "].\n". The leading time is the
// same in each line, so only the last bracket tells the lines apart.
const std::string kHistLine = "[2024-01-01-00:00:00.000000] system exception code [0x02040000]: ModuleName [AP], "
                              "ExceptionReason [OS_PANIC], TimeStamp [";

// Copies by range and not as a C string, because a record holds zero bytes.
std::string Msg(const std::vector<uint8_t> &rec) { return std::string(rec.begin(), rec.end()); }

class BboxDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!isolate::Namespaced()) {
            GTEST_SKIP() << "could not enter the namespaces: daemon tests skipped";
        }
        // Set before the daemon is spawned; tzset makes this process's own time conversions, which
        // Stamp's expected names may rest on, follow it at once.
        setenv("TZ", "UTC", 1);
        tzset();
        isolate::RemoveTree(Root() + "/var");
        isolate::RemoveTree(Root() + "/etc");
        MakeDirs("/etc/varnok");
        // Slot 0 with host physical id 3; the id names the directory in dev_, so the two must
        // change together.
        WriteAll(Root() + "/etc/varnok/devices", "0 3\n");
        MakeDirs("/var/log/npu/conf/slog");
        WriteAll(Root() + "/var/log/npu/conf/slog/slog.conf", "global_level=3\n");
        MakeDirs("/usr/slog");
        MakeDirs("/var/log/npu/conf/bbox");
        store_ = Root() + "/var/log/npu/qlom_logs";
        dev_ = store_ + "/device-3";
    }
    void TearDown() override
    {
        // Runs after a skip or a failed assertion too. A positive pid_ means a daemon is still
        // running; Kill sets it to -1 so that a process already stopped is not signalled again.
        if (pid_ > 0) {
            dtest::Stop(pid_, SIGKILL);
        }
        peer_.reset();
    }
    static std::string Root() { return isolate::Root(); }
    // Creates each level of a path below the root. rel must start with "/", which pos = 1 steps
    // over: "/etc/varnok" makes "/etc", then "/etc/varnok". The result of mkdir is ignored, so
    // levels that exist do no harm.
    static void MakeDirs(const std::string &rel)
    {
        std::string cur = Root();
        size_t pos = 1;
        while (pos <= rel.size()) {
            size_t next = rel.find('/', pos);
            cur = Root() + rel.substr(0, next);
            mkdir(cur.c_str(), 0755);
            if (next == std::string::npos) {
                break;
            }
            pos = next + 1;
        }
    }
    void Start()
    {
        // Made before the first spawn and kept over restarts, so one peer meets both the killed
        // daemon and its successor.
        if (!peer_) {
            peer_ = std::make_unique<qlom::Peer>(Root(), 0);
        }
        pid_ = dtest::Spawn(HALVRIN_FAST, {"-n"});
        ASSERT_TRUE(peer_->WaitOpened(60000)) << "the black box opens the device's nodes";
    }
    void Kill(int sig)
    {
        dtest::Stop(pid_, sig);
        pid_ = -1;
    }
    // A session with its hello read.
    int Session(qlom::Hello *hello = nullptr)
    {
        int ch = peer_->Connect(true, false, 30000);
        // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns
        // a value.
        EXPECT_GE(ch, 0);
        qlom::Hello h;
        EXPECT_TRUE(peer_->RecvHello(ch, &h, 30000));
        if (hello != nullptr) {
            *hello = h;
        }
        return ch;
    }
    // Asks for the final text and the read-only mode together, so a dump still being closed does
    // not count. While DONE is missing, ReadAll gives "" and Mode gives 0, and the polling goes
    // on.
    bool Locked(const std::string &dump)
    {
        return WaitFor([&] { return ReadAll(dump + "/DONE") == "FILEDONE\n" && Mode(dump + "/DONE") == 0400; },
                       60000);
    }
    // Keeps only names that parse as dump names, which leaves out history.log.
    std::vector<std::string> Dumps() const
    {
        std::vector<std::string> out;
        for (const std::string &n : dtest::ListDir(dev_)) {
            if (BboxIsDumpName(n.c_str())) {
                out.push_back(n);
            }
        }
        return out;
    }
    // The store after a crash: every line of history.log whole, no dump it
    // named before deleted, and FILEDONE only on complete files.
    void CheckStore(const std::map<std::string, std::string> &expected, const std::vector<std::string> &namedBefore)
    {
        std::string hist = ReadAll(dev_ + "/history.log");
        ASSERT_FALSE(hist.empty());
        // Lines() would return an unterminated last line like a whole one, so the final newline is
        // checked by itself.
        EXPECT_EQ(hist.back(), '\n');
        std::set<std::string> named;
        for (const std::string &l : Lines(hist)) {
            char stamp[32];
            ASSERT_EQ(BboxStampFromHistLine(l.c_str(), stamp, sizeof(stamp)), 0) << l;
            named.insert(stamp);
        }
        for (const std::string &s : namedBefore) {
            // A stamp that ageing dropped from the history may have lost its dump as well; only
            // one that is still named must have it.
            if (named.count(s) != 0) {
                EXPECT_TRUE(Exists(dev_ + "/" + s)) << s << " is named by the history";
            }
        }
        for (const std::string &d : Dumps()) {
            std::string done = ReadAll(dev_ + "/" + d + "/DONE");
            // Empty covers both a DONE that does not exist and one created but not yet written.
            EXPECT_TRUE(done.empty() || done == "STARTING\n" || done == "FILEDONE\n" || done == "PROCFAIL\n") << done;
            auto it = expected.find(d);
            // The contents are compared only under FILEDONE; with another state the data may be
            // partial.
            if (done == "FILEDONE\n" && it != expected.end()) {
                EXPECT_EQ(ReadAll(dev_ + "/" + d + "/mntn/tsensor.reg"), it->second) << d;
            }
        }
    }
    pid_t pid_ = -1;
    std::unique_ptr<qlom::Peer> peer_;
    std::string store_;
    std::string dev_;
};

TEST_F(BboxDaemon, ReportsBecomeDumpsAndARestartKeepsTheSet)
{
    Start();
    qlom::Hello h;
    int ch = Session(&h);
    EXPECT_EQ(h.mtu, 0x200000u);
    EXPECT_EQ(h.timeSeq, 0u);
    // More than twice the 4096 given to SendMessage, while the first record is far below it.
    std::string big(9000, 'b');
    ASSERT_TRUE(peer_->SendMessage(ch, qlom::kUpStream, Msg(Record(kT0, 100000007, 12, "small")), 4096, 1));
    ASSERT_TRUE(peer_->SendMessage(ch, qlom::kUpStream, Msg(Record(kT0 + 5, 9, 12, big)), 4096, 2));
    std::string a = dev_ + "/" + Stamp(kT0, 100000007);
    std::string b = dev_ + "/" + Stamp(kT0 + 5, 9);
    ASSERT_TRUE(Locked(a));
    ASSERT_TRUE(Locked(b));
    EXPECT_EQ(ReadAll(b + "/mntn/tsensor.reg"), big);
    EXPECT_EQ(Mode(b + "/mntn/tsensor.reg"), 0400);
    EXPECT_EQ(Mode(b), 0700);
    auto before = Dumps();
    std::string hist = ReadAll(dev_ + "/history.log");
    EXPECT_EQ(Lines(hist).size(), 2u);
    Kill(SIGTERM);
    Start();
    Session(&h);
    // Newest goes by time, not by the larger number: the record at kT0 + 5 carries 9, the older
    // one 100000007.
    EXPECT_EQ(h.timeSeq, 9u) << "the newest stamp with a sequence";
    EXPECT_EQ(Dumps(), before);
    EXPECT_EQ(ReadAll(dev_ + "/history.log"), hist);
}

TEST_F(BboxDaemon, KilledInTheMiddleOfALargeDumpThenResent)
{
    // Room for the large dump twice over: a resend after the kill may append
    // to what the killed run wrote.
    WriteAll(Root() + "/var/log/npu/conf/bbox/bbox.conf", "MNTN_LOGSPACE_SIZE=64\n");
    Start();
    int ch = Session();
    std::map<std::string, std::string> expected;
    std::string small = "first";
    ASSERT_TRUE(peer_->SendMessage(ch, qlom::kUpStream, Msg(Record(kT0, 1, 12, small)), 0x200000, 1));
    expected[Stamp(kT0, 1)] = small;
    ASSERT_TRUE(Locked(dev_ + "/" + Stamp(kT0, 1)));
    // 8 MiB against the 2 MiB given to SendMessage. Each 4096-byte step starts with its index
    // modulo 256, so data displaced by a few steps does not compare equal; the marks repeat after
    // 1 MiB.
    std::string large(8u << 20, '\0');
    for (size_t i = 0; i < large.size(); i += 4096) {
        large[i] = static_cast<char>(i / 4096);
    }
    std::string dump = dev_ + "/" + Stamp(kT0 + 1, 2);
    expected[Stamp(kT0 + 1, 2)] = large;
    ASSERT_TRUE(peer_->SendMessage(ch, qlom::kUpStream, Msg(Record(kT0 + 1, 2, 12, large)), 0x200000, 2));
    // Waits for the directory alone, so the kill may land before, during or after the writing of
    // the data.
    ASSERT_TRUE(WaitFor([&] { return Exists(dump); }, 60000));
    Kill(SIGKILL);
    CheckStore(expected, {Stamp(kT0, 1), Stamp(kT0 + 1, 2)});
    Start();
    ch = Session();
    ASSERT_TRUE(peer_->SendMessage(ch, qlom::kUpStream, Msg(Record(kT0 + 1, 2, 12, large)), 0x200000, 3));
    ASSERT_TRUE(WaitFor([&] { return Mode(dump + "/mntn/tsensor.reg") == 0400; }, 60000));
    // The resent dump follows whatever part of it the killed run had written
    // (all of it, when the kill came after the last write and before the
    // dump was closed).
    expected.erase(Stamp(kT0 + 1, 2));
    CheckStore(expected, {Stamp(kT0, 1), Stamp(kT0 + 1, 2)});
    std::string reg = ReadAll(dump + "/mntn/tsensor.reg");
    ASSERT_GE(reg.size(), large.size());
    // The bytes left by the killed run; the assertion above keeps the subtraction from wrapping.
    // If 3 MiB had been written, the file has 11 MiB and head is 3 MiB: the last 8 MiB must be the
    // resend, and the first 3 MiB must equal the start of the same data.
    size_t head = reg.size() - large.size();
    EXPECT_LE(head, large.size());
    EXPECT_TRUE(reg.compare(head, large.size(), large) == 0) << "the whole resend ends the file";
    EXPECT_TRUE(reg.compare(0, head, large, 0, head) == 0) << "the killed run wrote the start of the dump";
    EXPECT_TRUE(Exists(dev_ + "/" + Stamp(kT0, 1)));
    // One line for each exception: the resend has added none.
    EXPECT_EQ(Lines(ReadAll(dev_ + "/history.log")).size(), 2u);
}

TEST_F(BboxDaemon, KilledDuringCountAgeingThenRestarted)
{
    MakeDirs("/var/log/npu/qlom_logs/device-3");
    std::string text;
    std::vector<std::string> stamps;
    // One line short of 30000, so the single record sent below brings the history to that count.
    for (uint64_t i = 0; i < 29999; i++) {
        stamps.push_back(Stamp(kT0 + i, 0));
        text += kHistLine + stamps.back() + "].\n";
    }
    WriteAll(dev_ + "/history.log", text);
    // One dump that is to age out and two that are to stay; the other lines name dumps that do not
    // exist.
    for (size_t i : {size_t{0}, size_t{25000}, size_t{29998}}) {
        mkdir((dev_ + "/" + stamps[i]).c_str(), 0700);
    }
    Start();
    int ch = Session();
    // Later than the last old stamp, which is at kT0 + 29998.
    std::string fresh = Stamp(kT0 + 50000, 0);
    ASSERT_TRUE(peer_->SendMessage(ch, qlom::kUpStream, Msg(Record(kT0 + 50000, 0, 12, "n")), 4096, 1));
    // Either sign will do: the new dump exists, or the history has already shrunk. The kill can
    // therefore fall on different steps from run to run.
    ASSERT_TRUE(WaitFor([&] { return Exists(dev_ + "/" + fresh) || Lines(ReadAll(dev_ + "/history.log")).size() <= 10000; },
                        60000));
    Kill(SIGKILL);
    // stamps[0] is not passed, because its dump may be gone while the history still names it.
    CheckStore({{fresh, "n"}}, {stamps[25000], stamps[29998]});
    Start();
    ch = Session();
    ASSERT_TRUE(peer_->SendMessage(ch, qlom::kUpStream, Msg(Record(kT0 + 50000, 0, 12, "n")), 4096, 2));
    ASSERT_TRUE(WaitFor([&] { return Mode(dev_ + "/" + fresh + "/mntn/tsensor.reg") == 0400; }, 60000));
    // Resent as a duplicate of a finished dump it is appended once more,
    // as it would be without the kill.
    CheckStore({}, {stamps[25000], stamps[29998]});
    std::string reg = ReadAll(dev_ + "/" + fresh + "/mntn/tsensor.reg");
    // "n" if the killed run had written no data, "nn" if its byte was there before the resend.
    EXPECT_TRUE(reg == "n" || reg == "nn") << reg;
    auto lines = Lines(ReadAll(dev_ + "/history.log"));
    // With the fresh line counted, 9999 old ones remain. Keeping the newest means indexes 20000 to
    // 29998, so 0 is gone and 25000 stays.
    EXPECT_EQ(lines.size(), 10000u);
    EXPECT_FALSE(Exists(dev_ + "/" + stamps[0]));
    EXPECT_TRUE(Exists(dev_ + "/" + stamps[25000]));
}

// A run killed between an exception's history line and its dump directory
// leaves the line without a dump; the resent exception gets its dump and no
// second line.
TEST_F(BboxDaemon, AResendOfAnExceptionTheHistoryRecordsAddsNoLine)
{
    MakeDirs("/var/log/npu/qlom_logs/device-3");
    const std::string older = Stamp(kT0, 0);
    const std::string fresh = Stamp(kT0 + 1, 0);
    const std::string text = kHistLine + older + "].\n" + kHistLine + fresh + "].\n";
    // Both stamps are in the history but neither has a directory, which is the state such a kill
    // leaves.
    WriteAll(dev_ + "/history.log", text);
    Start();
    int ch = Session();
    ASSERT_TRUE(peer_->SendMessage(ch, qlom::kUpStream, Msg(Record(kT0 + 1, 0, 12, "n")), 4096, 1));
    ASSERT_TRUE(Locked(dev_ + "/" + fresh));
    EXPECT_EQ(ReadAll(dev_ + "/" + fresh + "/mntn/tsensor.reg"), "n");
    // Compared as a whole, so a rewritten or reordered line would fail as well as an added one.
    EXPECT_EQ(ReadAll(dev_ + "/history.log"), text);
    // A new exception still gets its line.
    ASSERT_TRUE(peer_->SendMessage(ch, qlom::kUpStream, Msg(Record(kT0 + 2, 0, 12, "m")), 4096, 2));
    ASSERT_TRUE(Locked(dev_ + "/" + Stamp(kT0 + 2, 0)));
    auto lines = Lines(ReadAll(dev_ + "/history.log"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find("TimeStamp [" + Stamp(kT0 + 2, 0) + "]"), std::string::npos) << lines[2];
}

TEST_F(BboxDaemon, ABadPhysicalIdLeavesTheDaemonServingAndStoppable)
{
    WriteAll(Root() + "/etc/varnok/devices", "0 64\n");
    const std::string server = Root() + "/var/lib/varnok/hdc/dev0/svc12";
    unlink(server.c_str());
    // Spawned directly, as Start would wait for the black box to open the device's nodes, and with
    // this id it does not get that far.
    pid_ = dtest::Spawn(HALVRIN_FAST, {"-n"});
    ASSERT_TRUE(WaitFor([&] { return Exists(server); }, 60000)) << "the debug-service server is up";
    // Stopped while the black box still waits for a valid physical id: the
    // stop does not wait out the 200 tries.
    auto t0 = std::chrono::steady_clock::now();
    int st = dtest::Stop(pid_, SIGTERM);
    // Cleared before the checks, so TearDown does not signal the finished process.
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
    EXPECT_FALSE(Exists(store_)) << "no store without a device";
}

} // namespace
