// ovrapin with host tools on the other end of the HDC stand-in: the stream
// of system, event and firmware logs, single exports, application log
// sessions, refusals, and link drops that must lose nothing.
#include "hostlink_peer.h"
#include "isolate.h"
#include "log_common.h"
#include "mestivo/dlog.h"
#include "proc_helpers.h"
#include "varnok/hdc_sim.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

// A static object, so it is constructed before any test body runs; SetUp() later asks
// isolate::Namespaced() whether the namespaces were entered. The tests below start the real daemon
// binary on a file tree under isolate::Root(), feed it from forked client processes, play the host
// with peers, and judge the outcome by counting numbered records in streams and files.
static isolate::Setup g_isolation;

namespace {

using dtest::Exists;
using dtest::ListDir;
using dtest::ReadText;
using dtest::Spawn;
using dtest::Stop;
using dtest::WaitFor;

// Maps a path as the daemon knows it to its place under the isolation root. The two are simply
// joined, so rel has to begin with a slash.
std::string R(const std::string &rel) { return isolate::Root() + rel; }
const std::string kLogRoot = "/var/log/npu/slog";
const std::string kStart = "###[HDC_MSG]_DEVICE_FRAMEWORK_START_###";
const std::string kEnd = "###[HDC_MSG]_DEVICE_FRAMEWORK_END_###";

// A reply text as sent: size bytes, zeros behind the text.
std::string Padded(const char *text, size_t size)
{
    // "The connection is occupied" has 26 characters, so size 27 adds one zero byte; the 33
    // characters of the container refusal padded to 35 get two. The comparison in the tests covers
    // these zeros as well.
    std::string s(text);
    s.resize(size, '\0');
    return s;
}

// Every "<tag> p<P> i<I>" in a text, counted by "P I".
void CountSeq(const std::string &text, const std::string &tag, std::map<std::string, int> &seen)
{
    // The " p" behind the tag keeps tags apart that begin alike: a search for "seqcut p" does not
    // match a record "seqcutb p0 i00001".
    const std::string needle = tag + " p";
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        int p = -1, i = -1;
        // %d reads decimal digits and drops leading zeros, so "evrec p0 i00009" gets the key
        // "evrec 0 9", and the unpadded firmware records are counted the same way. Text without
        // both numbers is passed over.
        if (std::sscanf(text.c_str() + at + needle.size(), "%d i%d", &p, &i) == 2) {
            // The key begins with the tag, so one map can collect several tags, and the map's size
            // is the number of distinct records, however often each one occurs.
            ++seen[tag + " " + std::to_string(p) + " " + std::to_string(i)];
        }
    }
}

// Joins the files without a separator or a name between them; it serves to search for records, not
// to tell which file holds them.
std::string DirText(const std::string &dir)
{
    std::string all;
    for (const std::string &f : ListDir(dir)) {
        all += ReadText(dir + "/" + f);
    }
    return all;
}

// A client process: body runs once per command byte read from the pipe
// (the byte is passed); it ends at 'x' or end of input.
struct AppClient {
    // A value above 0 means there is a child to end and reap. Finish() puts it back to -1, which
    // keeps the destructor from signalling a pid that may by then belong to another process.
    pid_t pid = -1;
    int cmd = -1;
    // The child works on the copy of body and its captures made by fork(); later changes in the
    // test do not reach it. Commands go through the pipe alone.
    void Start(int type, const std::function<void(char)> &body)
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid = fork();
        if (pid == 0) {
            // Were the child to keep the write end, its own copy would hold the pipe open and
            // read() would never report end of input after the test has gone.
            close(fds[1]);
            LogAttr a;
            std::memset(&a, 0, sizeof(a));
            a.type = type;
            // The attributes are set before the first record of the process; the type given to
            // Start() is 0 for the application clients here, against 1 in RunSystemClients().
            DlogSetAttr(a);
            char c;
            while (read(fds[0], &c, 1) == 1 && c != 'x') {
                body(c);
            }
            // _exit() leaves out static destructors and the flushing of inherited stdio buffers,
            // so the forked copy of the test program neither tears down the isolation object nor
            // prints the test's output twice.
            _exit(0);
        }
        close(fds[0]);
        cmd = fds[1];
    }
    void Send(char c) { ASSERT_EQ(write(cmd, &c, 1), 1); }
    // The client takes its bytes in order, so 'x' is reached only after the commands sent before
    // it. When this returns, body has run to its end for each of them.
    void Finish()
    {
        if (pid > 0) {
            Send('x');
            close(cmd);
            int st = 0;
            waitpid(pid, &st, 0);
            pid = -1;
        }
    }
    ~AppClient()
    {
        // Reached with a live child when a failed ASSERT left the test before Finish(). The client
        // is killed and reaped so that it cannot log into the next test's tree.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// System client processes (body gets the process index), waited for.
void RunSystemClients(int processes, const std::function<void(int)> &body)
{
    std::vector<pid_t> pids;
    for (int p = 0; p < processes; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            LogAttr a;
            std::memset(&a, 0, sizeof(a));
            a.type = 1;
            DlogSetAttr(a);
            body(p);
            // Without this the child would go on in the loop, fork clients of its own and return
            // into the test.
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        waitpid(pid, nullptr, 0);
    }
}

// Clients that log count system records "<tag> p<P> i<I>" each.
void LogSystemRecords(int processes, int count, const std::string &tag)
{
    // Process index and counter together make each record unique: 2 processes with count 100 give
    // 200 keys, from "p0 i00000" to "p1 i00099".
    RunSystemClients(processes, [&](int p) {
        for (int i = 0; i < count; ++i) {
            DlogRecord(36, DLOG_ERROR, "%s p%d i%05d %s", tag.c_str(), p, i, std::string(60, 'z').c_str());
        }
    });
}

// One client logging count event records "evrec p0 i<I>" (and run records
// "runrec p0 i<I>" with run set).
void LogEventRecords(int count, bool run)
{
    RunSystemClients(1, [&](int) {
        for (int i = 0; i < count; ++i) {
            if (run) {
                // The flag is OR-ed into the first argument, so run and event records share the
                // value 36 and differ in flag and level.
                DlogRecord(36 | DLOG_RUN_LOG_FLAG, DLOG_INFO, "runrec p0 i%05d", i);
            }
            DlogRecord(36, DLOG_EVENT, "evrec p0 i%05d", i);
        }
    });
}

// Firmware records "fwrec p0 i<I>" of device 0, as the log driver hands them out.
void WriteFirmwareRecords(int count)
{
    CreateLogDirRecursive(R("/var/lib/varnok/fwlog").c_str());
    // Opened for appending, so records written earlier stay in place. The stream closes at the end
    // of the function, which puts everything into the file before the test goes on.
    std::ofstream f(R("/var/lib/varnok/fwlog/dev0"), std::ios::app);
    for (int i = 0; i < count; ++i) {
        f << "fwrec p0 i" << i << "\n";
    }
}

// Gives each test a fresh tree, a configuration and a device table, and holds at most one daemon
// at a time in ovrapin_. Tests change the configuration or the table before StartOvrapin(), since
// the daemon reads its configuration while starting.
class HostLinkDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!isolate::Namespaced()) {
            // Skipping in SetUp() bypasses the test body, but TearDown() still runs; with ovrapin_
            // at -1 it has nothing to stop.
            GTEST_SKIP() << "could not enter user, mount and IPC namespaces: daemon tests skipped";
        }
        for (const char *d : {"/var", "/usr", "/dev", "/etc"}) {
            // Logs, sockets and other files of the previous test go first. A leftover service
            // socket path or own log could otherwise satisfy the waits below before the new daemon
            // has done anything.
            isolate::RemoveTree(R(d));
        }
        CreateLogDirRecursive(R("/usr/slog").c_str());
        CreateLogDirRecursive(R("/var/log/npu/conf/slog").c_str());
        CreateLogDirRecursive(R("/dev").c_str());
        CreateLogDirRecursive(R("/etc/varnok").c_str());
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a daemon can be started.
        std::ofstream(R("/var/log/npu/conf/slog/slog.conf")) << "global_level=3\nenableEvent=1\n";
        // Device 0 is paired with 5 on purpose: the differing numbers show up in the tests, where
        // its firmware records are expected in chunks with hostDev 5 and under debug/device-5.
        SetDevices("0 5\n");
        hdcSimReset();
        // The identity normally accepted. The simulation holds it outside the fixture, so it is
        // set anew for each test; the refusal test switches it to 4 for a while.
        hdcSimSetClientIdentity(1, 0);
    }
    void TearDown() override
    {
        // Only a test that ended early still has a daemon here, as StopOvrapin() resets the pid.
        // SIGKILL is used because no orderly exit is being checked any more.
        if (ovrapin_ > 0) {
            Stop(ovrapin_, SIGKILL);
        }
    }
    void SetDevices(const std::string &table) { std::ofstream(R("/etc/varnok/devices")) << table; }
    void StartOvrapin(std::vector<std::string> extra = {}, int dev = 0)
    {
        // In the foreground the daemon does not detach, so the pid from Spawn() remains the one to
        // signal and to look for in directory names. It also supplies the argument without which
        // the daemon refuses to start.
        extra.insert(extra.begin(), "-n");
        ovrapin_ = Spawn(OVRAPIN_BIN, extra);
        // The listening service socket is the sign that the daemon is ready for a host. dev has to
        // agree with the --vfid argument in extra, or the wait looks at the wrong device.
        std::string svc = R("/var/lib/varnok/hdc/dev" + std::to_string(dev) + "/svc5");
        // A VF instance has no application socket of that name.
        ASSERT_TRUE(WaitFor(
            [&] { return dtest::UnixListening(svc) && (dev != 0 || Exists(R("/usr/slog/slog_app"))); }, 30000))
            << OwnLog();
    }
    // Hands back the raw wait status, which callers pass through WEXITSTATUS(). A 0 there matches
    // the return of OvrapinMain() after an orderly shutdown.
    int StopOvrapin(int sig = SIGTERM)
    {
        int st = Stop(ovrapin_, sig);
        ovrapin_ = -1;
        return st;
    }
    std::string OwnLog() const { return ReadText(R(kLogRoot + "/ovrapin/ovrapinlog")); }
    bool OwnLogHas(const std::string &text, int ms = 30000) const
    {
        // The whole log is searched on each poll, so a line from earlier in the test also counts.
        // To wait for a further occurrence, compare Occurrences() before and after.
        return WaitFor([&] { return OwnLog().find(text) != std::string::npos; }, ms);
    }
    // Opens "sys_report"; true once the daemon answered with the end marker.
    static bool OpenStream(wirepeer::Peer &host, std::string *reply = nullptr, int pid = -1)
    {
        if (!host.Connect(0, 5, pid) ||
            host.SendMsg(wirepeer::Data(hostlink::kSysReportMsgType, 12, "LONG_LINK_DEFAULT")) != 0) {
            return false;
        }
        wirepeer::Msg m;
        if (host.RecvMsg(m, 30000) != 0) {
            return false;
        }
        if (reply != nullptr) {
            *reply = m.payload;
        }
        return m.payload == hostlink::EndMarker();
    }
    // An empty result stands for a failed connection or send as well as for a session closed
    // without a reply. On success the list alternates file name and content and ends with the end
    // marker.
    static std::vector<std::string> SysGet(uint16_t status = 6, const std::string &text = "slog_single")
    {
        wirepeer::Peer host;
        if (!host.Connect(0, 5) || host.SendMsg(wirepeer::Data(hostlink::kSysGetMsgType, status, text)) != 0) {
            return {};
        }
        return hostlink::CollectExport(host, hostlink::kSysGetMsgType);
    }
    // Chunks of a stream read on a thread until Stop().
    struct Stream {
        wirepeer::Peer host;
        // Set by the test thread and read by the reader thread, hence atomic; the chunks
        // themselves are guarded by the mutex.
        std::atomic<bool> stop{false};
        std::thread reader;
        // Call this once OpenStream() has succeeded on host. Started earlier, the reader would
        // compete with it for the opening reply.
        void Run()
        {
            reader = std::thread([this] {
                hostlink::ReadChunks(host, hostlink::kSysReportMsgType, stop, [this](const hostlink::Chunk &c) {
                    std::lock_guard<std::mutex> lock(mutex);
                    chunks.push_back(c);
                });
            });
        }
        // After the join no chunk can be added, so texts taken afterwards agree with each other. A
        // second call does no harm because the thread is no longer joinable.
        void Stop()
        {
            stop = true;
            if (reader.joinable()) {
                reader.join();
            }
        }
        // A failed ASSERT leaves the test with the reader running. It has to be joined here, while
        // the mutex and chunks it uses still exist; a joinable std::thread would also end the
        // whole test program.
        ~Stream() { Stop(); }
        // Returns a copy made under the lock, so callers can walk through it while the reader
        // keeps appending.
        std::vector<hostlink::Chunk> Chunks()
        {
            std::lock_guard<std::mutex> lock(mutex);
            return chunks;
        }
        // A negative source joins all chunks in order of arrival. In the tests 0 selects system
        // records, 2 run records, 3 event records and 4 firmware records.
        std::string Text(int source)
        {
            std::string all;
            for (const hostlink::Chunk &c : Chunks()) {
                if (source < 0 || c.source == source) {
                    all += c.text;
                }
            }
            return all;
        }
        std::mutex mutex;
        std::vector<hostlink::Chunk> chunks;
    };
    pid_t ovrapin_ = -1;
};

TEST_F(HostLinkDaemon, StreamCarriesSystemEventAndFirmwareChunks)
{
    StartOvrapin();
    Stream s;
    // The stream is opened before anything is logged, so the records find a host waiting and the
    // check at the end can demand that the device files hold none of them.
    ASSERT_TRUE(OpenStream(s.host));
    s.Run();
    LogSystemRecords(3, 100, "dbg");
    LogEventRecords(40, true);
    WriteFirmwareRecords(20);
    auto complete = [&] {
        std::map<std::string, int> dbg, run, evt, fw;
        std::string all = s.Text(-1);
        CountSeq(all, "dbg", dbg);
        CountSeq(all, "runrec", run);
        CountSeq(all, "evrec", evt);
        CountSeq(all, "fwrec", fw);
        // Sizes count distinct records: 3 processes with 100 each make 300, and 40 run, 40 event
        // and 20 firmware records come on top. A duplicate cannot stand in for a missing record.
        return dbg.size() == 300 && run.size() == 40 && evt.size() == 40 && fw.size() == 20;
    };
    ASSERT_TRUE(WaitFor([&] { return complete(); }, 60000))
        << s.Chunks().size() << " chunks:\n" << s.Text(-1).substr(0, 2000) ;
    // Reading ends before the detailed checks, so each of them sees the same set of chunks.
    s.Stop();
    std::map<std::string, int> seen;
    // The same records are now looked up in their own source only, which proves the sorting and
    // not just the arrival.
    CountSeq(s.Text(0), "dbg", seen);
    EXPECT_EQ(seen.size(), 300u);
    for (const auto &kv : seen) {
        EXPECT_EQ(kv.second, 1) << kv.first;
    }
    seen.clear();
    CountSeq(s.Text(2), "runrec", seen);
    EXPECT_EQ(seen.size(), 40u);
    seen.clear();
    CountSeq(s.Text(3), "evrec", seen);
    EXPECT_EQ(seen.size(), 40u);
    seen.clear();
    CountSeq(s.Text(4), "fwrec", seen);
    EXPECT_EQ(seen.size(), 20u);
    for (const hostlink::Chunk &c : s.Chunks()) {
        EXPECT_EQ(c.hostDev, c.source == 4 ? 5 : 0);
    }
    // Streamed records do not also go to the device files.
    EXPECT_EQ(DirText(R(kLogRoot + "/debug/device-os")).find("dbg p"), std::string::npos);
    ASSERT_EQ(WEXITSTATUS(StopOvrapin()), 0);
}

// At INFO the framework inside the daemon logs every send. Those lines go to
// the daemon's own log: never as records to its own socket, which would make
// an application directory of the daemon and send them to the host again.
TEST_F(HostLinkDaemon, FrameworkLinesOfTheDaemonGoToItsOwnLogOnly)
{
    // Replaces the level 3 written by SetUp(), and must happen before the daemon starts and loads
    // the file.
    std::ofstream(R("/var/log/npu/conf/slog/slog.conf"), std::ios::trunc) << "global_level=1\nenableEvent=1\n";
    StartOvrapin();
    Stream s;
    ASSERT_TRUE(OpenStream(s.host));
    s.Run();
    // Each round waits for its 2 x 50 records before the next begins, so the daemon is made to
    // send again and again, with its own log lines arising in between.
    for (int round = 0; round < 5; ++round) {
        const std::string tag = "round" + std::to_string(round);
        LogSystemRecords(2, 50, tag);
        ASSERT_TRUE(WaitFor([&] {
            std::map<std::string, int> seen;
            CountSeq(s.Text(-1), tag, seen);
            return seen.size() == 100;
        }, 60000)) << tag;
    }
    // Checked first to show that the lines are produced at all; otherwise the searches for their
    // absence below would pass without proving anything.
    EXPECT_TRUE(OwnLogHas("CreateMsgByType length is")) << "the framework's lines are in the own log";
    s.Stop();
    // Nothing of the framework is in a log file other than the own log, in
    // the stream, or in a directory of the daemon's own pid.
    EXPECT_EQ(s.Text(-1).find("[tid:"), std::string::npos);
    EXPECT_EQ(s.Text(-1).find("CreateMsgByType"), std::string::npos);
    // Built while the daemon runs, because StopOvrapin() sets ovrapin_ to -1.
    const std::string own = "device-app-" + std::to_string(ovrapin_);
    for (const auto &e : std::filesystem::recursive_directory_iterator(R(kLogRoot))) {
        EXPECT_NE(e.path().filename().string(), own) << e.path();
        if (e.is_regular_file() && e.path().parent_path().filename() != "ovrapin") {
            std::string text = ReadText(e.path().string());
            EXPECT_EQ(text.find("CreateMsgByType"), std::string::npos) << e.path();
            EXPECT_EQ(text.find("[tid:"), std::string::npos) << e.path();
        }
    }
    ASSERT_EQ(WEXITSTATUS(StopOvrapin()), 0);
}

TEST_F(HostLinkDaemon, SysGetReturnsNamedFilesAndLeavesTheRings)
{
    StartOvrapin();
    LogSystemRecords(2, 30, "dbg");
    LogEventRecords(10, false);
    WriteFirmwareRecords(2);
    // The records are in the rings once the flush wrote them to the files.
    ASSERT_TRUE(WaitFor([&] {
        // All three kinds of record must be on disk before the export is requested: 2 x 30 system
        // records, the last of the 10 events, numbered 9, and a firmware record.
        std::map<std::string, int> d;
        CountSeq(DirText(R(kLogRoot + "/debug/device-os")), "dbg", d);
        return d.size() == 60 && DirText(R(kLogRoot + "/run/event")).find("evrec p0 i00009") != std::string::npos &&
               DirText(R(kLogRoot + "/debug/device-5")).find("fwrec") != std::string::npos;
    }, 60000));
    std::vector<std::string> first = SysGet();
    // Three files with a name and a content each, plus the end marker, make 7 entries.
    ASSERT_GE(first.size(), 7u);
    EXPECT_EQ(first.back(), hostlink::EndMarker());
    std::map<std::string, std::string> files;
    // Steps over name and content pairs; with 7 entries i takes 0, 2 and 4, and the marker at 6 is
    // left out. Contents are appended, so a file that comes in several parts under one name is put
    // together again.
    for (size_t i = 0; i + 1 < first.size(); i += 2) {
        files[first[i]] += first[i + 1];
    }
    bool os = false, event = false, fw = false;
    for (const auto &kv : files) {
        const std::string &name = kv.first;
        std::string prefix;
        if (name.rfind("debug/device-os/device-os_", 0) == 0) {
            prefix = "debug/device-os/device-os_";
            os = true;
            std::map<std::string, int> d;
            CountSeq(kv.second, "dbg", d);
            EXPECT_EQ(d.size(), 60u);
        } else if (name.rfind("run/event/event_", 0) == 0) {
            prefix = "run/event/event_";
            event = kv.second.find("evrec p0 i00009") != std::string::npos;
        } else if (name.rfind("debug/device-5/device-5_", 0) == 0) {
            prefix = "debug/device-5/device-5_";
            fw = kv.second.find("fwrec p0 i1") != std::string::npos;
        } else {
            // Other files in the export are allowed and not examined.
            continue;
        }
        // Behind the prefix stand 17 digits and the 4 characters of ".log": the 26 characters of
        // the device-os prefix make a name of 47.
        ASSERT_EQ(name.size(), prefix.size() + 17 + 4) << name;
        EXPECT_EQ(name.substr(name.size() - 4), ".log");
        EXPECT_EQ(name.substr(prefix.size(), 17).find_first_not_of("0123456789"), std::string::npos) << name;
    }
    EXPECT_TRUE(os && event && fw);
    // The rings are as they were: a second export gives the same.
    std::vector<std::string> second = SysGet();
    // Names, contents and order must all match, which works because nothing is logged between the
    // two exports.
    EXPECT_EQ(second, first);
    ASSERT_EQ(WEXITSTATUS(StopOvrapin()), 0);
}

TEST_F(HostLinkDaemon, RefusalsWithTheirReplies)
{
    StartOvrapin();
    Stream live;
    // Kept open for the rest of the test; it is what makes the stream occupied for the second
    // peer.
    ASSERT_TRUE(OpenStream(live.host));
    std::string reply;
    wirepeer::Peer second;
    EXPECT_FALSE(OpenStream(second, &reply));
    EXPECT_EQ(reply, Padded("The connection is occupied", 27));

    hdcSimSetClientIdentity(4, 0);
    wirepeer::Peer container;
    // The live stream still exists at this point, yet the container text is expected and not the
    // occupied one, so the identity has to be judged before the occupancy.
    EXPECT_FALSE(OpenStream(container, &reply));
    EXPECT_EQ(reply, Padded("not support container environment", 35));
    std::vector<std::string> got = SysGet();
    // An export is refused with the text alone: one entry and no end marker behind it.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Padded("not support container environment", 35));
    hdcSimSetClientIdentity(1, 0);

    // Another text than "slog_single": the session is closed without a reply.
    EXPECT_TRUE(SysGet(6, "slog_all").empty());
    EXPECT_TRUE(OwnLogHas("invalid type input: slog_all"));
    // A log-session request with another marker.
    wirepeer::Peer other;
    ASSERT_TRUE(other.Connect(0, 5));
    // The marker starts after four leading bytes. They are built with a count because a string
    // literal converted to std::string would stop at its first zero.
    ASSERT_EQ(other.SendMsg(wirepeer::Data(hostlink::kLogSessionMsgType, 6, std::string(4, '\0') + "###OTHER###")), 0);
    EXPECT_TRUE(OwnLogHas("invalid session node operate type, ###OTHER###"));
    // An end for a pid that announced nothing.
    wirepeer::Peer ender;
    ASSERT_TRUE(ender.Connect(0, 5, 999999));
    // The end request is expected to be logged with the pid of the connecting peer even though no
    // session was inserted for it.
    ASSERT_EQ(ender.SendBytes(hostlink::LogRequest(kEnd.c_str(), 1000)), 0);
    EXPECT_TRUE(OwnLogHas("delete log session, pid 999999"));
    ASSERT_EQ(WEXITSTATUS(StopOvrapin()), 0);
}

TEST_F(HostLinkDaemon, VirtualFunctionInstanceListensForItsDeviceOnly)
{
    SetDevices("0 0\n33 33\n");
    // 33 is given twice: as the option for the daemon and as the device whose service socket shows
    // that it is ready.
    StartOvrapin({"--vfid", "33"}, 33);
    EXPECT_FALSE(Exists(R("/var/lib/varnok/hdc/dev0/svc5")));
    // It streams nothing (no system rings in a VF) but answers exports.
    wirepeer::Peer host;
    ASSERT_TRUE(host.Connect(33, 5));
    ASSERT_EQ(host.SendMsg(wirepeer::Data(hostlink::kSysGetMsgType, 6, "slog_single")), 0);
    std::vector<std::string> got = hostlink::CollectExport(host, hostlink::kSysGetMsgType);
    // The end marker as sole entry means that the export was answered properly but had no files to
    // send.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], hostlink::EndMarker());
    ASSERT_EQ(WEXITSTATUS(StopOvrapin()), 0);
}

TEST_F(HostLinkDaemon, ApplicationSessionFromAnnounceToEndMarker)
{
    // A small segment, set before the daemon starts, forces longer reports into several pieces.
    // The check below allows up to 1011 data bytes per piece, 13 fewer than the segment.
    ASSERT_EQ(hdcSimSetSegment(0, 1024), 0);
    StartOvrapin();
    AppClient app;
    // The client exists before the session because the host has to announce its pid, but it logs
    // nothing until a command arrives.
    app.Start(0, [](char c) {
        int n = c == 'g' ? 200 : 20;
        const char *tag = c == 'g' ? "app" : "late";
        for (int i = 0; i < n; ++i) {
            DlogRecord(36, DLOG_ERROR, "%s p0 i%05d %s", tag, i, std::string(40, 'a').c_str());
        }
    });
    wirepeer::Peer session;
    ASSERT_TRUE(session.Connect(0, 5, app.pid));
    ASSERT_EQ(session.SendBytes(hostlink::LogRequest(kStart.c_str(), 0)), 0);
    // The session must be registered before the client logs; records sent earlier could take the
    // way to the device files instead.
    ASSERT_TRUE(OwnLogHas("insert log session, pid " + std::to_string(app.pid) + " devid 0"));
    app.Send('g');
    std::map<std::string, int> seen;
    std::string received;
    bool multiPiece = false;
    ASSERT_TRUE(WaitFor([&] {
        std::vector<hostlink::AppPiece> pieces;
        hostlink::AppPiece p;
        // Takes what is there and stops at the first 50 ms without a piece, after which the outer
        // wait polls again.
        while (hostlink::RecvAppPiece(session, p, 50) == 0) {
            received += p.data;
            // A piece marked 0xFE is followed by more of the same report; seeing one proves that
            // splitting really took place.
            multiPiece = multiPiece || p.last == 0xFE;
            EXPECT_LE(p.data.size(), 1011u);
        }
        // Counted anew over all the text received so far, since a record may be divided between
        // two pieces and become readable only with the second.
        seen.clear();
        CountSeq(received, "app", seen);
        return seen.size() == 200;
    }, 60000));
    EXPECT_TRUE(multiPiece);
    EXPECT_EQ(received[0], '0');  // a report starts with its log type's digit
    for (const auto &kv : seen) {
        EXPECT_EQ(kv.second, 1) << kv.first;
    }

    wirepeer::Peer ender;
    // The end comes over a second connection presenting the same pid, while the first one stays
    // open to receive what is left.
    ASSERT_TRUE(ender.Connect(0, 5, app.pid));
    ASSERT_EQ(ender.SendBytes(hostlink::LogRequest(kEnd.c_str(), 2500)), 0);
    ASSERT_TRUE(OwnLogHas("delete log session, pid " + std::to_string(app.pid)));
    // Sent only after the daemon has logged the end, so the 20 late records fall into the closing
    // phase.
    app.Send('e');
    // The closing session still takes reports, then gets the end marker.
    std::string tail, last;
    int r = 0;
    ASSERT_TRUE(WaitFor([&] {
        std::string msg;
        // r lives outside the lambda's loop so that the two ways of leaving it can be told apart:
        // a timeout means polling on, HDC_ERR_CLOSED means the session is over.
        while ((r = hostlink::RecvAppMessage(session, msg, 50)) == 0) {
            tail += msg;
            last = msg;
        }
        return r == HDC_ERR_CLOSED;
    }, 60000));
    EXPECT_EQ(last, kEnd + std::string(1, '\0'));
    // Late records reached the host or, past the countdown, the device files.
    std::string dir = R(kLogRoot + "/debug/device-app-" + std::to_string(app.pid));
    // The directory name above had to be built first, because Finish() sets app.pid to -1.
    app.Finish();
    std::map<std::string, int> late;
    ASSERT_TRUE(WaitFor([&] {
        // Both sources go into one map, as the split between host and files depends on timing;
        // together they must hold all 20.
        late.clear();
        CountSeq(tail, "late", late);
        CountSeq(DirText(dir), "late", late);
        return late.size() == 20;
    }, 60000));
    ASSERT_EQ(WEXITSTATUS(StopOvrapin()), 0);
}

TEST_F(HostLinkDaemon, ApplicationSessionCutMidStreamLosesNothing)
{
    StartOvrapin();
    AppClient app;
    app.Start(0, [](char c) {
        for (int i = 0; i < 50; ++i) {
            DlogRecord(36, DLOG_ERROR, "%s p0 i%05d", c == 'a' ? "before" : "after", i);
        }
    });
    wirepeer::Peer session;
    ASSERT_TRUE(session.Connect(0, 5, app.pid));
    ASSERT_EQ(session.SendBytes(hostlink::LogRequest(kStart.c_str(), 0)), 0);
    ASSERT_TRUE(OwnLogHas("insert log session, pid " + std::to_string(app.pid)));
    app.Send('a');
    std::string received;
    ASSERT_TRUE(WaitFor([&] {
        std::string msg;
        while (hostlink::RecvAppMessage(session, msg, 50) == 0) {
            received += msg;
        }
        std::map<std::string, int> s;
        CountSeq(received, "before", s);
        // All 50 records are with the host before the cut, so what is missing later can only
        // belong to the second batch.
        return s.size() == 50;
    }, 60000));
    ASSERT_EQ(hdcSimCutSession(session.Session()), 0);
    std::string dir = R(kLogRoot + "/debug/device-app-" + std::to_string(app.pid));
    // The cut is already made, so the "after" records have no session left and are expected in the
    // application's directory, each once.
    app.Send('b');
    app.Finish();
    std::map<std::string, int> after;
    ASSERT_TRUE(WaitFor([&] {
        after.clear();
        CountSeq(DirText(dir), "after", after);
        return after.size() == 50;
    }, 60000));
    for (const auto &kv : after) {
        EXPECT_EQ(kv.second, 1) << kv.first;
    }
    ASSERT_EQ(WEXITSTATUS(StopOvrapin()), 0);
}

// Counts records "<tag> p<P> i<I>" in the given chunk streams and the
// device's system files: all of processes x count exactly once.
void ExpectExactlyOnce(const std::vector<std::string> &texts, const std::string &tag, int processes, int count)
{
    // One map across all sources: a record found in a stream and again in a file counts 2 and is
    // reported, just like one that a single source holds twice.
    std::map<std::string, int> seen;
    for (const std::string &t : texts) {
        CountSeq(t, tag, seen);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(processes * count));
    // Adds up the repeated records to give one failure with a number instead of one message for
    // each of them.
    int twice = 0;
    for (const auto &kv : seen) {
        twice += kv.second != 1 ? 1 : 0;
    }
    EXPECT_EQ(twice, 0);
}

size_t Occurrences(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    // Moving on by one character also finds overlapping matches, which makes no difference for the
    // log lines and tags searched here.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

TEST_F(HostLinkDaemon, StreamCutOrHostKilledThenANewStreamLosesNothing)
{
    // One daemon serves both rounds, so the second also shows that it recovered from the first.
    StartOvrapin();
    // The host takes the first chunk, then stops acknowledging: the next
    // chunk is on its way when the link goes.
    for (const char *how : {"cut", "killed"}) {
        SCOPED_TRACE(how);
        const bool cut = std::string(how) == "cut";
        // Each round has its own tag, since the device files keep the records of the round before.
        const std::string tag = std::string("seq") + how;
        const std::string out = R(std::string("/host_") + how + ".txt");
        int sv[2];
        // Works in both directions: the host process reports that it took a chunk, and the test
        // tells it when to cut.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // A process of its own, so it can be killed together with its end of the link. What it
        // received must therefore be left in a file for the test to read.
        pid_t host = fork();
        if (host == 0) {
            close(sv[0]);
            wirepeer::Peer h;
            if (!OpenStream(h)) {
                _exit(1);
            }
            std::ofstream f(out, std::ios::binary);
            bool acked = false;
            for (;;) {
                wirepeer::Msg m;
                int r = h.RecvMsg(m, 100);
                // No message within 100 ms is normal and only means waiting on; another error
                // means that the link is gone.
                if (r == HDC_ERR_NO_DATA) {
                    continue;
                }
                if (r != 0) {
                    break;
                }
                hostlink::Chunk c;
                if (!acked && hostlink::DecodeChunk(m.payload, c)) {
                    f << c.text;
                    // Flushed before the acknowledgement. In the other order a kill in between
                    // would lose text that the daemon already counts as delivered.
                    f.flush();
                    hostlink::Ack(h, hostlink::kSysReportMsgType);
                    // Later chunks are received but neither stored nor acknowledged, so they are
                    // not part of what the first host has taken.
                    acked = true;
                    char go = 'g';
                    (void)!write(sv[1], &go, 1);
                    if (cut) {
                        // The test cuts this session from here.
                        char k;
                        (void)!read(sv[1], &k, 1);
                        hdcSimCutSession(h.Session());
                    }
                }
            }
            _exit(0);
        }
        // With only the child holding the other end, a host that exits early makes the read below
        // return 0, and the test fails instead of hanging.
        close(sv[1]);
        LogSystemRecords(2, 100, tag);
        char go = 0;
        // Waits until the first chunk has been stored and acknowledged.
        ASSERT_EQ(read(sv[0], &go, 1), 1);
        // The count is taken before the next batch, because the log may hold the same message from
        // the round before.
        size_t unacked = Occurrences(OwnLog(), "get ack failed");
        // This batch gives the daemon something to send that the host will not acknowledge.
        LogSystemRecords(2, 100, tag + "b");
        ASSERT_TRUE(WaitFor([&] { return Occurrences(OwnLog(), "get ack failed") > unacked; }, 60000));
        if (cut) {
            ASSERT_EQ(write(sv[0], &go, 1), 1);
            // After the cut the host's receive fails, it leaves its loop and exits with 0; the
            // test reaps it here.
            EXPECT_EQ(dtest::Reap(host), 0);
        } else {
            Stop(host, SIGKILL);
        }
        close(sv[0]);
        // Read after the host process has ended, so the file no longer changes.
        std::string first = ReadText(out);
        // The next stream right after.
        Stream b;
        // Tried repeatedly, because the daemon may answer that the stream is occupied until it has
        // let go of the lost session.
        ASSERT_TRUE(WaitFor([&] { return OpenStream(b.host); }, 30000));
        b.Run();
        std::string files;
        ASSERT_TRUE(WaitFor([&] {
            files = DirText(R(kLogRoot + "/debug/device-os"));
            std::map<std::string, int> seen;
            // What the first host acknowledged, what the second received and what went to files
            // must together give 2 x 100 records for each of the two tags, 400 in all.
            for (const std::string &t : {first, b.Text(0), files}) {
                CountSeq(t, tag, seen);
                CountSeq(t, tag + "b", seen);
            }
            return seen.size() == 400;
        }, 60000)) << Occurrences(first, tag) << " taken by the first host, " << Occurrences(b.Text(0), tag)
                   << " by the next, " << Occurrences(files, tag) << " in the files\n"
                   << OwnLog().substr(OwnLog().size() > 3000 ? OwnLog().size() - 3000 : 0);
        // The reader stops before the exact count, which would otherwise compare a stream that is
        // still growing.
        b.Stop();
        ExpectExactlyOnce({first, b.Text(0), files}, tag, 2, 100);
        ExpectExactlyOnce({first, b.Text(0), files}, tag + "b", 2, 100);
    }
    ASSERT_EQ(WEXITSTATUS(StopOvrapin()), 0);
}

TEST_F(HostLinkDaemon, KilledWhileStreamingThenRestartedKeepsWhatTheHostHadNotTaken)
{
    StartOvrapin();
    // A host that holds the stream but never acknowledges: nothing counts
    // as taken.
    wirepeer::Peer stalled;
    ASSERT_TRUE(OpenStream(stalled));
    LogSystemRecords(2, 100, "held");
    wirepeer::Msg m;
    // Received but deliberately not acknowledged. Its text is left out of the final count for that
    // reason, and the records in it have to turn up again.
    ASSERT_EQ(stalled.RecvMsg(m, 60000), 0);  // a chunk was sent to it
    // SIGKILL gives the daemon no chance to run its shutdown steps, so the records must survive
    // without them.
    StopOvrapin(SIGKILL);
    stalled.Close();
    // SetUp() does not run again here, so the new daemon finds the files of the killed one.
    StartOvrapin();
    Stream next;
    ASSERT_TRUE(WaitFor([&] { return OpenStream(next.host); }, 30000));
    next.Run();
    std::string files;
    ASSERT_TRUE(WaitFor([&] {
        files = DirText(R(kLogRoot + "/debug/device-os"));
        std::map<std::string, int> seen;
        CountSeq(next.Text(0), "held", seen);
        CountSeq(files, "held", seen);
        // 2 x 100 records, wherever they ended up after the restart.
        return seen.size() == 200;
    }, 60000));
    next.Stop();
    // Neither lost nor delivered twice: a record sent to the new host must not also appear in the
    // files.
    ExpectExactlyOnce({next.Text(0), files}, "held", 2, 100);
    ASSERT_EQ(WEXITSTATUS(StopOvrapin()), 0);
}

} // namespace
