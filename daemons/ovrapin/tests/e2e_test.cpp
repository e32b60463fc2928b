// The daemons as processes: ovrapin and larkvin run below the test's own
// file-system root in its own namespaces; clients built on the log client
// send records from several processes and threads.
#include "isolate.h"
#include "proc_helpers.h"
#include "log_common.h"
#include "mestivo/dlog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include <linux/sockios.h>

// The tests start ovrapin, and in one case larkvin, as child processes, feed them through Unix
// datagram sockets, a System V message queue or plain files, and judge them by the log files,
// replies and exit statuses they leave. The Daemons fixture wipes the directories and writes a
// configuration before each test, so StartOvrapin comes after any WriteConf that is to count.
// Delivery is asynchronous: tests poll with WaitFor until the expected lines are on disk. Exact
// counts are mostly taken again once the daemon has stopped and the files no longer change. Pids
// still held in the fixture at the end are killed in TearDown.
static isolate::Setup g_isolation;

namespace {

using dtest::Exists;
using dtest::ListDir;
using dtest::ReadText;
using dtest::Spawn;
using dtest::Stop;
using dtest::WaitFor;

// Plain concatenation, so rel has to begin with a slash; kLogRoot does, which is why it can be
// passed through here too.
std::string R(const std::string &rel) { return isolate::Root() + rel; }
const std::string kLogRoot = "/var/log/npu/slog";

// All lines of every file in a directory, in file-name order.
std::vector<std::string> Lines(const std::string &dir)
{
    // The files are read one after another, not as one snapshot, so a count taken while the daemon
    // writes is only a passing value. A last line without a newline is returned as well.
    std::vector<std::string> out;
    for (const std::string &f : ListDir(dir)) {
        std::stringstream ss(ReadText(dir + "/" + f));
        std::string line;
        while (std::getline(ss, line)) {
            out.push_back(line);
        }
    }
    return out;
}

// Counts lines, not occurrences: a line that holds the needle twice adds one. The needle is a
// plain substring, so it must not be the beginning of another record's text that should not count.
size_t CountWith(const std::vector<std::string> &lines, const std::string &needle)
{
    size_t n = 0;
    for (const std::string &l : lines) {
        n += l.find(needle) != std::string::npos ? 1 : 0;
    }
    return n;
}

// Sends datagrams straight to the daemon's socket, as a client that does not
// go through the log library would.
class RawSender {
public:
    // A failed socket() is kept as a negative descriptor and shows only through ok(), which the
    // tests assert before they send anything.
    RawSender() : fd_(socket(AF_UNIX, SOCK_DGRAM, 0))
    {
        addr_.sun_family = AF_UNIX;
        // sun_path is a short fixed array and snprintf cuts what does not fit, so the test root's
        // path has to stay short enough for the whole socket name.
        std::snprintf(addr_.sun_path, sizeof(addr_.sun_path), "%s", R("/usr/slog/slog").c_str());
    }
    ~RawSender() { close(fd_); }
    bool ok() const { return fd_ >= 0; }
    void Send(const std::string &d)
    {
        // The socket is not connected: each call goes to whatever is bound at the path at that
        // moment. Without MSG_DONTWAIT the call waits while the receiver's queue is full, so a
        // burst is slowed down instead of losing datagrams. The result is not looked at; a failed
        // send shows up as a missing line in the counts.
        sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&addr_), sizeof(addr_));
    }
    // A sent datagram stays charged to this socket until the daemon has read
    // it, so an empty send queue means the daemon holds everything sent.
    bool WaitRead(int ms)
    {
        return WaitFor([&] {
            int queued = -1;
            return ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued == 0;
        }, ms);
    }

private:
    int fd_;
    sockaddr_un addr_{};
};

// True once process pid holds path open with its offset at the file's end
// (a reader that skips what was there before it started).
bool OpenAtEnd(pid_t pid, const std::string &path)
{
    struct stat target;
    if (stat(path.c_str(), &target) != 0) {
        return false;
    }
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string &fd : ListDir(fdDir)) {
        struct stat st;
        // stat() follows the /proc link to the open object itself, so device and inode identify
        // the file whatever name it was opened by. Descriptors that were closed since the listing
        // fail here and are skipped.
        if (stat((fdDir + "/" + fd).c_str(), &st) != 0 || st.st_ino != target.st_ino || st.st_dev != target.st_dev) {
            continue;
        }
        std::stringstream info(ReadText("/proc/" + std::to_string(pid) + "/fdinfo/" + fd));
        std::string key;
        long long pos = -1;
        while (info >> key) {
            if (key == "pos:") {
                info >> pos;
                break;
            }
        }
        // The first descriptor on the file decides. Without a pos: line the value stays -1, which
        // no file size equals, so the answer is false.
        return pos == static_cast<long long>(target.st_size);
    }
    return false;
}

// A pid of -1 means that no such process is running. Each stop helper sets ovrapin_ back to it
// once the child has been waited for, so that TearDown does not signal a number the kernel may
// have given to another process.
class Daemons : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without their own namespaces the daemons would use the machine's
        // IPC keys (and clients of a real daemon would see the test's levels).
        if (!isolate::Namespaced()) {
            GTEST_SKIP() << "could not enter user, mount and IPC namespaces: daemon tests skipped";
        }
        // Socket files left by an earlier test would satisfy the wait in StartOvrapin at once, and
        // old log files would spoil the exact line counts.
        for (const char *d : {"/var", "/usr", "/dev"}) {
            isolate::RemoveTree(R(d));
        }
        CreateLogDirRecursive(R("/usr/slog").c_str());
        CreateLogDirRecursive(R("/var/log/npu/conf/slog").c_str());
        CreateLogDirRecursive(R("/dev").c_str());
        // At level 3 errors pass and DLOG_INFO is held back, which the level tests rely on when
        // they switch one module to info.
        WriteConf("global_level=3\nenableEvent=1\n");
    }
    void TearDown() override
    {
        // This also runs after a skipped test or a failed ASSERT, when a daemon may still be up.
        // The check matters because kill() takes -1 to mean every process it may signal.
        if (ovrapin_ > 0) {
            Stop(ovrapin_, SIGKILL);
        }
        if (larkvin_ > 0) {
            Stop(larkvin_, SIGKILL);
        }
    }
    void WriteConf(const std::string &text)
    {
        // The whole file is replaced, so a test that writes its own settings loses enableEvent=1
        // unless it repeats it.
        std::ofstream f(R("/var/log/npu/conf/slog/slog.conf"), std::ios::trunc);
        f << text;
    }
    void StartOvrapin(std::vector<std::string> extra = {})
    {
        extra.insert(extra.begin(), "-n");
        ovrapin_ = Spawn(OVRAPIN_BIN, extra);
        // Both sockets must be there before clients may send. A failed ASSERT leaves only this
        // helper, not the calling test, which then runs on into its own checks.
        ASSERT_TRUE(WaitFor([] { return Exists(R("/usr/slog/slog")) && Exists(R("/usr/slog/slog_app")); }, 30000))
            << "the daemon's own log:\n" << ReadText(R(kLogRoot + "/ovrapin/ovrapinlog"));
    }
    int StopOvrapin(int sig = SIGTERM)
    {
        // Returns the wait status, not the exit code; callers take it apart with WIFEXITED and
        // WEXITSTATUS.
        int st = Stop(ovrapin_, sig);
        ovrapin_ = -1;
        return st;
    }
    // SIGTERM; a daemon that has not ended after 30 s (a thread stuck on a
    // blocked file or a full queue) is killed and reported as status -1.
    int StopOvrapinOrKill()
    {
        kill(ovrapin_, SIGTERM);
        int st = -1;
        // With WNOHANG waitpid gives 0 while the child runs and its pid once it has ended. That
        // successful call also reaps it, so Stop is needed only on the time-out path.
        bool ended = WaitFor([&] { return waitpid(ovrapin_, &st, WNOHANG) == ovrapin_; }, 30000);
        if (!ended) {
            Stop(ovrapin_, SIGKILL);
            // Overwrites the status of the forced kill, so callers test for -1 before they use the
            // wait macros.
            st = -1;
        }
        ovrapin_ = -1;
        return st;
    }
    std::vector<std::string> OwnLog() const
    {
        std::vector<std::string> lines;
        std::stringstream ss(ReadText(R(kLogRoot + "/ovrapin/ovrapinlog")));
        for (std::string l; std::getline(ss, l);) {
            lines.push_back(l);
        }
        return lines;
    }
    pid_t ovrapin_ = -1;
    pid_t larkvin_ = -1;
};

// The daemon's level queue, once its level thread has opened it.
int LevelQueue()
{
    int q = -1;
    // Flags of 0 only look the queue up. Creating it here would hide that the daemon has not
    // opened it yet. After 30 s the result is still -1, which callers check.
    WaitFor([&] { return (q = msgget(kLevelMsgQueueKey, 0)) >= 0; }, 30000);
    return q;
}

// A request payload: the device id word and the zero-ended command text.
std::string Command(const char *text)
{
    // The zero bytes are built by count because a C string would end at the first one.
    // "GetLogLevel" has 11 characters, so its payload is 4 + 11 + 1 = 16 bytes.
    return std::string(4, '\0') + text + std::string(1, '\0');
}

// Sends one request of payload.size() bytes and waits (bounded) for the
// reply's text; false when none comes.
bool LevelRequest(int q, const std::string &payload, std::string *reply)
{
    // A System V message is a long type followed by the data, and the size given to msgsnd counts
    // only the data. The buffer is sized by hand so that payloads larger than LogLevelMsg can be
    // sent.
    std::vector<char> m(sizeof(long) + payload.size());
    long type = 1;
    std::memcpy(m.data(), &type, sizeof(type));
    std::memcpy(m.data() + sizeof(type), payload.data(), payload.size());
    if (msgsnd(q, m.data(), payload.size(), 0) != 0) {
        return false;
    }
    LogLevelMsg r{};
    // Requests have type 1 and replies type 2, so both share one queue without either side taking
    // its own messages. IPC_NOWAIT keeps the wait bounded by WaitFor; MSG_NOERROR cuts an
    // over-long reply where the call would otherwise fail.
    bool got = WaitFor([&] { return msgrcv(q, &r, kLevelMsgTextSize, 2, IPC_NOWAIT | MSG_NOERROR) >= 0; }, 30000);
    // A cut reply may have no terminator. On a time-out r is still all zero and the caller gets an
    // empty text.
    r.text[sizeof(r.text) - 1] = '\0';
    *reply = r.text;
    return got;
}

// A client process: `threads` threads each log `count` records.
pid_t Client(int type, int threads, int count, const std::function<void(int thread, int i)> &body)
{
    pid_t pid = fork();
    if (pid == 0) {
        LogAttr a;
        std::memset(&a, 0, sizeof(a));
        // The type decides where the records land: 1 goes to the device-os directories, 0 to a
        // device-app directory named after the client's pid.
        a.type = type;
        DlogSetAttr(a);
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t) {
            // t is captured by value because the loop changes it while the threads start; the rest
            // may be references since the joins below come before they go out of scope.
            ts.emplace_back([&, t] {
                for (int i = 0; i < count; ++i) {
                    body(t, i);
                }
            });
        }
        for (auto &t : ts) {
            t.join();
        }
        // _exit skips static destructors and exit handlers, which belong to the test process and
        // must not run in its forked copy, g_isolation's among them.
        _exit(0);
    }
    return pid;
}

void WaitAll(const std::vector<pid_t> &pids)
{
    for (pid_t p : pids) {
        int st = 0;
        waitpid(p, &st, 0);
        // A client killed by a signal fails here as well, not only one with a non-zero status.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
}

// A stop signal sent to the process lands on whichever of its threads the
// kernel picks; one taken by a flush thread must still end the receive loop,
// which waits on the log sockets without a time-out.
TEST_F(Daemons, AStopSignalTakenByAnotherThreadEndsTheDaemon)
{
    StartOvrapin();
    pid_t flusher = -1;
    ASSERT_TRUE(WaitFor(
        [&] {
            std::string dir = "/proc/" + std::to_string(ovrapin_) + "/task";
            DIR *d = opendir(dir.c_str());
            if (d == nullptr) {
                return false;
            }
            for (dirent *e; (e = readdir(d)) != nullptr;) {
                // Threads are found by name. The kernel keeps at most 15 characters of it; this
                // one has 14, and comm adds the newline.
                if (e->d_name[0] != '.' && ReadText(dir + "/" + e->d_name + "/comm") == "flushCommonLog\n") {
                    flusher = static_cast<pid_t>(std::atoi(e->d_name));
                }
            }
            closedir(d);
            return flusher > 0;
        },
        30000));
    // tgkill aims at one thread of the process, whereas kill() would leave the choice to the
    // kernel.
    ASSERT_EQ(syscall(SYS_tgkill, ovrapin_, flusher, SIGTERM), 0);
    int st = -1;
    bool ended = WaitFor([&] { return waitpid(ovrapin_, &st, WNOHANG) == ovrapin_; }, 30000);
    if (!ended) {
        Stop(ovrapin_, SIGKILL);
    }
    // Reaped on both paths by now. It is cleared before the ASSERT, which may leave the test
    // early.
    ovrapin_ = -1;
    ASSERT_TRUE(ended) << "the daemon did not end after SIGTERM reached its flush thread";
    // The daemon has to end by an exit of its own, not by the signal's default action.
    EXPECT_TRUE(WIFEXITED(st)) << st;
}

TEST_F(Daemons, RecordsOfEveryKindLandEscapedInTheirFiles)
{
    StartOvrapin();
    std::vector<pid_t> pids;
    for (int p = 0; p < 3; ++p) {
        // 3 processes with 2 threads and 50 rounds give 300 records of each kind. The two
        // applications log 2 x 50 = 100 each, into separate directories.
        pids.push_back(Client(1, 2, 50, [p](int t, int i) {
            DlogRecord(36, DLOG_ERROR, "sysdbg p%d t%d i%d\rend", p, t, i);
            // A plain debug record at info level would be held back by global_level=3; the run-log
            // flag gets this one through.
            DlogRecord(36 | DLOG_RUN_LOG_FLAG, DLOG_INFO, "sysrun p%d t%d i%d", p, t, i);
            DlogRecord(36, DLOG_EVENT, "sysevent p%d t%d i%d", p, t, i);
        }));
    }
    std::vector<pid_t> apps;
    for (int p = 0; p < 2; ++p) {
        apps.push_back(Client(0, 2, 50, [p](int t, int i) {
            DlogRecord(36, DLOG_ERROR, "appdbg p%d t%d i%d\tx\ny", p, t, i);
        }));
    }
    WaitAll(pids);
    WaitAll(apps);
    // Everything reaches the files by the once-a-second flush.
    ASSERT_TRUE(WaitFor([&] {
        // Compared with ==, so a duplicate fails the wait just as a lost record does. The recount
        // after the stop shows that shutting down adds or drops nothing.
        return CountWith(Lines(R(kLogRoot + "/debug/device-os")), "sysdbg") == 300 &&
               CountWith(Lines(R(kLogRoot + "/run/device-os")), "sysrun") == 300 &&
               CountWith(Lines(R(kLogRoot + "/run/event")), "sysevent") == 300 &&
               CountWith(Lines(R(kLogRoot + "/debug/device-app-" + std::to_string(apps[0]))), "appdbg") == 100 &&
               CountWith(Lines(R(kLogRoot + "/debug/device-app-" + std::to_string(apps[1]))), "appdbg") == 100;
    }, 60000));
    int st = StopOvrapin();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);

    std::vector<std::string> dbg = Lines(R(kLogRoot + "/debug/device-os"));
    EXPECT_EQ(CountWith(dbg, "sysdbg"), 300u);
    // The carriage return in the middle of the text is written as the two characters ^M.
    EXPECT_EQ(CountWith(dbg, "^Mend"), 300u);
    EXPECT_EQ(CountWith(dbg, "[ERROR] 36("), 300u);
    std::vector<std::string> run = Lines(R(kLogRoot + "/run/device-os"));
    EXPECT_EQ(CountWith(run, "sysrun"), 300u);
    EXPECT_EQ(CountWith(run, "sysevent"), 0u);
    EXPECT_EQ(CountWith(Lines(R(kLogRoot + "/run/event")), "sysevent"), 300u);
    for (pid_t a : apps) {
        std::vector<std::string> app = Lines(R(kLogRoot + "/debug/device-app-" + std::to_string(a)));
        EXPECT_EQ(CountWith(app, "appdbg"), 100u);
        // The tab stays as it is, while the newline becomes a space so that one record remains one
        // line.
        EXPECT_EQ(CountWith(app, "\tx y"), 100u);
        ASSERT_FALSE(app.empty());
        EXPECT_EQ(app[0].rfind("[ERROR]", 0), 0u);  // the report's type digit is not in the file
    }
}

TEST_F(Daemons, RotationAndBudgetsHoldAcrossMegabytes)
{
    WriteConf("global_level=3\nDeviceOsMaxFileNum=3\nDeviceOsMaxFileSize=1048576\n"
              "DeviceAppMaxFileNum=2\nDeviceAppMaxFileSize=524288\n");
    StartOvrapin();
    // Makes each record longer than 900 bytes: 8000 system records are over 7 MB against three
    // files of 1 MiB, and 3000 application records over 2.7 MB against two of 512 KiB. Both
    // directories must therefore rotate and delete.
    std::string pad(900, 'm');
    std::vector<pid_t> pids;
    for (int p = 0; p < 4; ++p) {
        pids.push_back(Client(1, 2, 1000, [p, &pad](int t, int i) {
            DlogRecord(36, DLOG_ERROR, "big p%d t%d i%05d %s", p, t, i, pad.c_str());
        }));
    }
    pid_t app = Client(0, 1, 3000, [&pad](int, int i) { DlogRecord(36, DLOG_ERROR, "app i%05d %s", i, pad.c_str()); });
    pids.push_back(app);
    WaitAll(pids);
    std::string osDir = R(kLogRoot + "/debug/device-os");
    std::string appDir = R(kLogRoot + "/debug/device-app-" + std::to_string(app));
    ASSERT_TRUE(WaitFor([&] {
        // Only the highest indexes can be waited for, as the early records may already have been
        // deleted with their files.
        return CountWith(Lines(osDir), "i00999") >= 1 && CountWith(Lines(appDir), "app i02999") >= 1;
    }, 60000));
    ASSERT_EQ(WEXITSTATUS(StopOvrapin()), 0);

    // The budget covers the files before the current one: (file number - 1) x file size. That is 2
    // x 1048576 for the system directory and 1 x 524288 for the application.
    struct Dir {
        std::string path;
        uint64_t maxFile, budget;
        std::string last;
    } dirs[] = {{osDir, 1048576, 2 * 1048576, "i00999"}, {appDir, 524288, 524288, "app i02999"}};
    for (const Dir &d : dirs) {
        SCOPED_TRACE(d.path);
        std::vector<std::string> files = ListDir(d.path);
        ASSERT_GE(files.size(), 2u);
        uint64_t older = 0;
        for (size_t i = 0; i < files.size(); ++i) {
            struct stat st;
            ASSERT_EQ(lstat((d.path + "/" + files[i]).c_str(), &st), 0);
            EXPECT_LE(static_cast<uint64_t>(st.st_size), d.maxFile);
            // In name order the last file is the current one. Those before it are finished, so
            // they count against the budget and must be read-only.
            if (i + 1 < files.size()) {
                older += static_cast<uint64_t>(st.st_size);
                EXPECT_EQ(st.st_mode & 0777, 0440u);
            }
        }
        EXPECT_LE(older, d.budget);
        EXPECT_GE(CountWith(Lines(d.path), d.last), 1u);  // the newest records are kept
    }
}

TEST_F(Daemons, LevelChangeReachesSharedMemoryClientsAndConfig)
{
    StartOvrapin();
    // The client's gate reads the daemon's block (looked up once a second).
    ASSERT_TRUE(WaitFor([] { return shmget(kLevelShmKey, 0, 0) >= 0; }, 30000));
    EXPECT_TRUE(WaitFor([] { return CheckLogLevel(36, DLOG_INFO) == 0; }, 30000));
    int q = -1;
    ASSERT_TRUE(WaitFor([&] { return (q = msgget(kLevelMsgQueueKey, 0)) >= 0; }, 30000));
    auto request = [q](const char *text) {
        LogLevelMsg m{};
        m.type = 1;
        m.devId = 0;
        std::snprintf(m.text, sizeof(m.text), "%s", text);
        // Always sends the full text size, zeros included, while LevelRequest sends the exact
        // payload length.
        EXPECT_EQ(msgsnd(q, &m, kLevelMsgTextSize, 0), 0);
        LogLevelMsg r{};
        // EXPECT is used because a fatal assertion needs a function that returns void, and this
        // lambda returns the reply.
        EXPECT_GE(msgrcv(q, &r, kLevelMsgTextSize, 2, 0), 0);
        r.text[sizeof(r.text) - 1] = '\0';
        return std::string(r.text);
    };
    EXPECT_EQ(request("SetLogLevel(1)[oplib:info]"), "++OK++");
    EXPECT_EQ(request("SetLogLevel(1)[nosuch:info]"), "level infomtion is illegal");
    // Also shows that the refused request for an unknown module left the earlier setting in place.
    EXPECT_NE(request("GetLogLevelTableFormat").find("OPLIB:INFO,"), std::string::npos);
    EXPECT_TRUE(WaitFor([] { return CheckLogLevel(36, DLOG_INFO) == 1; }, 30000));
    // Module 37 was not named in the request, so it stays at the global level and info remains off
    // for it.
    EXPECT_EQ(CheckLogLevel(37, DLOG_INFO), 0);
    EXPECT_NE(ReadText(R("/var/log/npu/conf/slog/slog.conf")).find("OPLIB=1\n"), std::string::npos);
    EXPECT_EQ(ReadText(R("/usr/slog/level_notify")), "level_notify");
    ASSERT_EQ(WEXITSTATUS(StopOvrapin()), 0);
    // The block goes with the daemon; the client falls back to its table.
    EXPECT_LT(shmget(kLevelShmKey, 0, 0), 0);
    EXPECT_TRUE(WaitFor([] { return CheckLogLevel(36, DLOG_INFO) == 0; }, 30000));

    // The saved level is in force after a restart.
    StartOvrapin();
    EXPECT_TRUE(WaitFor([] { return CheckLogLevel(36, DLOG_INFO) == 1; }, 30000));
}

TEST_F(Daemons, KernelLinesAreForwarded)
{
    // Level 1 lets info records through, so that a missing debug line is the work of the gate
    // alone.
    WriteConf("global_level=1\n");
    {
        std::ofstream k(R("/dev/kmsg"));
        k << "6,1,100,-;old record before start\n";
    }
    StartOvrapin();
    larkvin_ = Spawn(LARKVIN_BIN, {"-n"});
    // Lines appended before larkvin has moved to the end would count as old and be skipped, so the
    // test waits for that position first.
    ASSERT_TRUE(WaitFor([&] { return OpenAtEnd(larkvin_, R("/dev/kmsg")); }, 30000));
    {
        std::ofstream k(R("/dev/kmsg"), std::ios::app);
        // The fields are priority, sequence number, microseconds and flags. Priority is facility x
        // 8 + severity: 14 is 1 x 8 + 6, info, and 13 is 1 x 8 + 5, notice. 1500000 microseconds
        // print as [1.500000], and \x41 is the escaped letter A.
        k << "6,2,1500000,-;hello \\x41 kernel\n"
          << "14,3,2000000,-;facility one info\n"
          << "13,4,2500000,-;notice goes to run\n"
          << "3,5,3000000,-;an error\n"
          << " continued\n"
          << "7,6,3500000,-;debug is gated\n"
          << "99999999,7,1,-;priority overflow dropped\n";
    }
    std::string dbgDir = R(kLogRoot + "/debug/device-os");
    ASSERT_TRUE(WaitFor([&] { return CountWith(Lines(dbgDir), "an error") == 1; }, 30000));
    int ls = Stop(larkvin_, SIGTERM);
    larkvin_ = -1;
    // larkvin ends with status 1 on SIGTERM, unlike ovrapin, which ends with 0.
    EXPECT_EQ(WEXITSTATUS(ls), 1);
    ASSERT_EQ(WEXITSTATUS(StopOvrapin()), 0);
    std::vector<std::string> dbg = Lines(dbgDir);
    EXPECT_EQ(CountWith(dbg, "old record"), 0u);
    EXPECT_EQ(CountWith(dbg, "[1.500000] hello A kernel"), 1u);
    EXPECT_EQ(CountWith(dbg, "[2.000000] facility one info"), 1u);
    // Two spaces: the joined line brings its own leading one, and another separates it from the
    // text before.
    EXPECT_EQ(CountWith(dbg, "[3.000000] an error  continued"), 1u);
    EXPECT_EQ(CountWith(dbg, "debug is gated"), 0u);
    EXPECT_EQ(CountWith(dbg, "overflow"), 0u);
    // The two are the lines of priority 6 and 14; both carry severity 6.
    EXPECT_EQ(CountWith(dbg, "[INFO] 23("), 2u);
    EXPECT_EQ(CountWith(Lines(R(kLogRoot + "/run/device-os")), "[2.500000] notice goes to run"), 1u);
}

TEST_F(Daemons, KillNineLosesNothingFlushedAndRingsRecover)
{
    StartOvrapin();
    WaitAll({Client(1, 1, 100, [](int, int i) { DlogRecord(36, DLOG_ERROR, "first i%03d", i); })});
    std::string dir = R(kLogRoot + "/debug/device-os");
    ASSERT_TRUE(WaitFor([&] { return CountWith(Lines(dir), "first") == 100; }, 30000));
    // These are received but wait in the ring (flushed once a second).
    RawSender raw;
    ASSERT_TRUE(raw.ok());
    char rec[64];
    for (int i = 0; i < 50; ++i) {
        std::snprintf(rec, sizeof(rec), "[1,5,0,0,0]second i%03d", i);
        raw.Send(rec);
    }
    // Datagrams still in the socket would be lost with the process, so all 50 have to be read
    // before the kill.
    ASSERT_TRUE(raw.WaitRead(30000));
    // SIGKILL cannot be handled, so no shutdown flush runs. Lines not yet on disk can appear later
    // only from what outlives the process.
    StopOvrapin(SIGKILL);
    // Socket files outlast a SIGKILL, so this may return before the new daemon listens. The test
    // sends nothing after it and only polls the log directory.
    StartOvrapin();
    EXPECT_TRUE(WaitFor([&] { return CountWith(Lines(dir), "second") == 50; }, 30000));
    ASSERT_EQ(WEXITSTATUS(StopOvrapin()), 0);
    std::vector<std::string> lines = Lines(dir);
    EXPECT_EQ(CountWith(lines, "first"), 100u);
    EXPECT_EQ(CountWith(lines, "second"), 50u);
    std::set<std::string> unique(lines.begin(), lines.end());
    // Each record has its own index, so two equal lines would mean that recovery wrote a record a
    // second time.
    EXPECT_EQ(unique.size(), lines.size());
}

TEST_F(Daemons, BadDatagramsNeverStopTheDaemon)
{
    StartOvrapin();
    RawSender raw;
    ASSERT_TRUE(raw.ok());
    uint32_t magic = 0x1A1C0;
    std::string head(reinterpret_cast<char *>(&magic), 4);
    std::vector<std::string> bad = {
        head,                                          // truncated head
        head + std::string(28, '\0'),                  // head only
        head + std::string(28, '\xff') + "kind 255",   // no such kind: dropped
        std::string("\x11\x22\x33\x44", 4) + std::string(40, 'w'),  // wrong magic: text
        std::string(3000, 'L'),                        // over-long
        std::string("[", 1), "[1,", "[1,2,3,4,5", "[4294967296,1,1,1,1]x",
        std::string("\x01\x02\x1b[31mred\x7f", 11),
    };
    // A fixed seed gives the same garbage on every run, so a failure can be repeated.
    unsigned seed = 12345;
    for (int i = 0; i < 2000; ++i) {
        // Lengths run from 0 to 1099 bytes, so empty datagrams are among them.
        std::string g(static_cast<size_t>(rand_r(&seed) % 1100), '\0');
        for (char &c : g) {
            c = static_cast<char>(rand_r(&seed));
        }
        // Every third datagram of at least 4 bytes starts with the magic number, so that random
        // bytes also reach the code behind that first check.
        if (i % 3 == 0 && g.size() >= 4) {
            std::memcpy(g.data(), &magic, 4);
        }
        bad.push_back(g);
    }
    for (const std::string &d : bad) {
        raw.Send(d);
    }
    // Sent last, so its line in the log shows that the daemon got through everything before it.
    raw.Send("[1,5,0,0,0]still alive");
    ASSERT_TRUE(raw.WaitRead(30000));
    // Signal 0 only probes that the pid exists; the line counted below shows that records were
    // still being served.
    ASSERT_EQ(kill(ovrapin_, 0), 0);
    ASSERT_EQ(WEXITSTATUS(StopOvrapin()), 0);
    std::vector<std::string> lines = Lines(R(kLogRoot + "/debug/device-os"));
    EXPECT_EQ(CountWith(lines, "still alive"), 1u);
    EXPECT_EQ(CountWith(lines, "^[[31mred"), 1u);
    EXPECT_EQ(CountWith(lines, "kind 255"), 0u);
    for (const std::string &l : lines) {
        for (char c : l) {
            // The cast keeps bytes from 0x80 up from comparing as negative. Newlines are already
            // gone, split off by Lines.
            EXPECT_FALSE(static_cast<unsigned char>(c) < 32 && c != '\t');
        }
    }
}

TEST_F(Daemons, FirmwareRecordsReachTheDeviceDirectory)
{
    StartOvrapin();
    CreateLogDirRecursive(R("/var/lib/varnok/fwlog").c_str());
    {
        // Written while the daemon is running, so the records have to be picked up without a
        // restart.
        std::ofstream f(R("/var/lib/varnok/fwlog/dev0"), std::ios::app);
        for (int i = 0; i < 20; ++i) {
            f << "firmware record " << i << "\n";
        }
    }
    std::string dir = R(kLogRoot + "/debug/device-0");
    EXPECT_TRUE(WaitFor([&] { return CountWith(Lines(dir), "firmware record") == 20; }, 30000));
    // Number 19 is unique as a substring, whereas "firmware record 1" would also match 10 to 19.
    EXPECT_EQ(CountWith(Lines(dir), "firmware record 19"), 1u);
    for (const std::string &f : ListDir(dir)) {
        EXPECT_EQ(f.rfind("device-0_", 0), 0u);
    }
    ASSERT_EQ(WEXITSTATUS(StopOvrapin()), 0);
}

TEST_F(Daemons, VirtualFunctionKeepsOnlyApplicationLogs)
{
    // Started directly because StartOvrapin waits for slog and slog_app, and slog_app must not
    // appear in this mode.
    ovrapin_ = Spawn(OVRAPIN_BIN, {"-n", "-v", "40"});
    ASSERT_TRUE(WaitFor([] { return Exists(R("/usr/slog/slog_40")); }, 30000));
    EXPECT_FALSE(Exists(R("/usr/slog/slog_app")));
    // There is nothing to poll for when something should be absent; the pause gives the daemon's
    // threads time to create it if they were going to.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LT(shmget(kLevelShmKey, 0, 0), 0);
    EXPECT_FALSE(Exists(R("/var/lib/varnok/logmem/dev0_type0")));
    ASSERT_EQ(WEXITSTATUS(StopOvrapin()), 0);
}

TEST_F(Daemons, CommandLineRefusals)
{
    // 31 and 64 lie just outside the accepted range of 32 to 63. The other cases are no options at
    // all, a refused value, an unknown option, -h, and an option without its value.
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {{{}, 255}, {{"-n", "-v", "31"}, 255}, {{"-n", "-v", "64"}, 255}, {{"-n", "-l", "5"}, 255},
                 {{"-n", "-x"}, 255}, {{"-h"}, 255}, {{"-n", "-l"}, 255}};
    for (const Case &c : cases) {
        int st = 0;
        pid_t p = Spawn(OVRAPIN_BIN, c.args);
        // Waits without a time limit, so each of these processes has to end by itself.
        waitpid(p, &st, 0);
        EXPECT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), c.status);
    }
    EXPECT_NE(ReadText(R(kLogRoot + "/ovrapin/ovrapinlog")).find("vfid: 31 is not in range [32, 63]."),
              std::string::npos);
}

TEST_F(Daemons, OversizedLevelMessagesAreRefusedAndLaterRequestsServed)
{
    StartOvrapin();
    int q = LevelQueue();
    ASSERT_GE(q, 0);
    // A request holds at most 1024 bytes behind its type word.
    for (size_t size : {size_t{1025}, size_t{1032}, size_t{4000}}) {
        SCOPED_TRACE(size);
        std::string reply;
        ASSERT_TRUE(LevelRequest(q, std::string(size, 'A'), &reply));
        EXPECT_EQ(reply, "level infomtion is illegal");
    }
    std::string reply;
    ASSERT_TRUE(LevelRequest(q, Command("SetLogLevel(1)[oplib:info]"), &reply));
    EXPECT_EQ(reply, "++OK++");
    ASSERT_TRUE(LevelRequest(q, Command("GetLogLevelTableFormat"), &reply));
    EXPECT_NE(reply.find("OPLIB:INFO,"), std::string::npos);
    ASSERT_EQ(WEXITSTATUS(StopOvrapin()), 0);
    EXPECT_EQ(CountWith(OwnLog(), "can not receive message"), 0u);
    // One refusal for each of the three sizes.
    EXPECT_EQ(CountWith(OwnLog(), "level command is invalid"), 3u);
}

TEST_F(Daemons, SpecialFileAtLevelNotifyBlocksNeitherRepliesNorShutdown)
{
    std::string notify = R("/usr/slog/level_notify");
    std::string victim = R("/victim");
    // plant puts an object at the notify path before the daemon starts. Opening a fifo for writing
    // blocks while nobody reads it, and writing through the link would change the victim file.
    // type is what must still be there at the end.
    struct Case {
        const char *name;
        std::function<int()> plant;
        mode_t type;
    } cases[] = {
        {"fifo", [&] { return mkfifo(notify.c_str(), 0600); }, S_IFIFO},
        {"link", [&] {
             // The temporary stream closes at the end of the statement, so the text is in the file
             // before the link exists.
             std::ofstream(victim) << "untouched";
             return symlink(victim.c_str(), notify.c_str());
         }, S_IFLNK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the previous round planted. In the first round there is nothing to remove,
        // so the result is not checked.
        unlink(notify.c_str());
        ASSERT_EQ(c.plant(), 0);
        StartOvrapin();
        int q = LevelQueue();
        ASSERT_GE(q, 0);
        std::string reply;
        ASSERT_TRUE(LevelRequest(q, Command("SetLogLevel(1)[oplib:info]"), &reply));
        // The level is set and published; only the notify file could not be
        // written, and the reply says something failed.
        EXPECT_EQ(reply, "unknown error, please check log file");
        EXPECT_TRUE(WaitFor([] { return CheckLogLevel(36, DLOG_INFO) == 1; }, 30000));

        int st = StopOvrapinOrKill();
        ASSERT_TRUE(st != -1 && WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0);

        struct stat sb;
        ASSERT_EQ(lstat(notify.c_str(), &sb), 0);
        // lstat looks at the link itself, so this shows that the planted object was neither
        // replaced nor removed.
        EXPECT_EQ(sb.st_mode & S_IFMT, c.type);
        if (c.type == S_IFLNK) {
            EXPECT_EQ(ReadText(victim), "untouched");
        }
    }
}

TEST_F(Daemons, StartUpPrunesTheFilesOfDevicesTheDriverDoesNotList)
{
    // One device (0) is listed; devices 1 and 63 were there in an earlier run.
    WriteConf("global_level=3\nDeviceMaxFileNum=2\nDeviceMaxFileSize=1048576\n");
    struct Dir {
        std::string path;
        std::string head;
    } dirs[] = {{R(kLogRoot + "/debug/device-1"), "device-1_"},
                {R(kLogRoot + "/run/device-63"), "device-63_"},
                {R(kLogRoot + "/security/device-63"), "device-63_"}};
    for (const Dir &d : dirs) {
        CreateLogDirRecursive(d.path.c_str());
        // Five files of 600 KiB, oldest first: with a budget of 1 MiB for the
        // older files, the newest stays current, one older one is kept
        // read-only and the other three go.
        for (int i = 0; i < 5; ++i) {
            // The last digit makes the names sort by age, 0 the oldest and 4 the newest.
            std::string f = d.path + "/" + d.head + "2020010100000000" + std::to_string(i) + ".log";
            std::ofstream(f) << "x";
            // Gives the file its size without writing the data. Two older files would take 1200
            // KiB, over the 1024 KiB allowed, so just one fits.
            ASSERT_EQ(truncate(f.c_str(), 600 * 1024), 0);
            // Starts out writable, so the 0440 checked below must have been set by the daemon.
            chmod(f.c_str(), 0644);
        }
    }
    StartOvrapin();
    // No record is sent in between, so the pruning cannot depend on a write to these directories.
    ASSERT_EQ(WEXITSTATUS(StopOvrapin()), 0);
    for (const Dir &d : dirs) {
        SCOPED_TRACE(d.path);
        std::vector<std::string> left = ListDir(d.path);
        ASSERT_EQ(left.size(), 2u);
        EXPECT_EQ(left[0], d.head + "20200101000000003.log");
        EXPECT_EQ(left[1], d.head + "20200101000000004.log");
        struct stat st;
        ASSERT_EQ(lstat((d.path + "/" + left[0]).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0440u);
    }
}

TEST_F(Daemons, RecordsOfSevenDigitProcessIdsAreWritten)
{
    StartOvrapin();
    RawSender raw;
    ASSERT_TRUE(raw.ok());
    // Text heads: application kind, pid, device, log type, sub-kind
    // (non-zero: a core-platform application). 4194304 is the kernel's limit.
    struct Case {
        const char *datagram;
        std::string dir;
        const char *head;
    } cases[] = {
        {"[0,1234567,0,2,1]core app of a seven-digit pid", "/run/zqv-core-app-1234567", "zqv-core-app-1234567_"},
        {"[0,4194304,0,0,1]core app of the largest pid", "/debug/zqv-core-app-4194304", "zqv-core-app-4194304_"},
        {"[0,4194304,0,0,0]device app of the largest pid", "/debug/device-app-4194304", "device-app-4194304_"},
    };
    for (const Case &c : cases) {
        raw.Send(c.datagram);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dir);
        std::string dir = R(kLogRoot + c.dir);
        // The three heads are all 17 characters long, so one length cuts each of them. A case with
        // a shorter pid would need its own.
        std::string text = std::string(c.datagram).substr(std::strlen("[0,1234567,0,2,1]"));
        EXPECT_TRUE(WaitFor([&] { return CountWith(Lines(dir), text) == 1; }, 30000));
        for (const std::string &f : ListDir(dir)) {
            EXPECT_EQ(f.rfind(c.head, 0), 0u);
            // The full length shows that no name was cut: "device-app-4194304_" has 19 characters,
            // so its file names have 19 + 17 + 4 = 40.
            EXPECT_EQ(f.size(), std::strlen(c.head) + 17 + 4);  // time text and ".log"
        }
    }
    ASSERT_EQ(WEXITSTATUS(StopOvrapin()), 0);
}

TEST_F(Daemons, RepliesNobodyReadsNeitherStallTheLevelThreadNorShutdown)
{
    StartOvrapin();
    int q = LevelQueue();
    ASSERT_GE(q, 0);
    // Requests whose long replies nobody reads, until the queue is full.
    std::string payload = Command("GetLogLevel");
    // Built by hand because LevelRequest would wait for a reply and take it out of the queue,
    // which has to fill up here.
    std::vector<char> m(sizeof(long) + payload.size());
    long type = 1;
    std::memcpy(m.data(), &type, sizeof(type));
    std::memcpy(m.data() + sizeof(type), payload.data(), payload.size());
    auto full = [q] {
        msqid_ds ds{};
        // Full means fewer than 64 bytes left. With a limit of 16384 bytes that holds from 16321
        // bytes in use.
        return msgctl(q, IPC_STAT, &ds) == 0 && ds.msg_cbytes + 64 > ds.msg_qbytes;
    };
    // Short replies (the configuration names no module): many of them.
    auto fill = [&] {
        return WaitFor([&] {
            // IPC_NOWAIT ends the loop when there is no room, where a blocking send would hang the
            // test. The daemon keeps taking requests meanwhile, so WaitFor repeats the round until
            // the queue really is full.
            while (msgsnd(q, m.data(), payload.size(), IPC_NOWAIT) == 0) {
            }
            return full();
        }, 30000);
    };
    ASSERT_TRUE(fill());
    // The thread still serves: once the queue is emptied (requests and
    // replies) a request is answered.
    LogLevelMsg r{};
    auto drain = [&] {
        // Type 0 takes the oldest message of either kind. MSG_NOERROR cuts long replies, which
        // would otherwise stay in the queue and end the loop early.
        while (msgrcv(q, &r, kLevelMsgTextSize, 0, IPC_NOWAIT | MSG_NOERROR) >= 0) {
        }
    };
    std::string reply;
    ASSERT_TRUE(WaitFor([&] {
        drain();
        // The daemon may still be answering requests it took before the drain, so the first reply
        // read can be an old one. Such a round fails the comparison and is repeated after another
        // drain.
        return LevelRequest(q, Command("SetLogLevel(1)[oplib:info]"), &reply) && reply == "++OK++";
    }, 30000)) << reply;
    // Full again when the daemon is told to stop.
    ASSERT_TRUE(fill());
    // The level thread may be waiting for room for a reply at this moment, and the stop has to get
    // past that within the 30 s limit.
    int st = StopOvrapinOrKill();
    ASSERT_TRUE(st != -1 && WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

} // namespace
