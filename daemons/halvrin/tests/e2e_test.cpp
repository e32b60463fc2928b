// The daemon as a process below the test's own file-system root, in its own
// namespaces; the wire-format peer plays the host tools, recording stand-ins
// play sudo, chown and the memory tester.
#include "isolate.h"
#include "log_common.h"
#include "proc_helpers.h"
#include "scan_pages/scan_pages_ctl.h"
#include "varnok/hdc_sim.h"
#include "varnok/log_drv.h"
#include "file_subscriber.h"
#include "sparse_file.h"
#include "vrx_wire_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Starts the real daemon binaries under a private root and drives them from outside, as host tools
// would. Each test prepares files with Write, calls Start, talks to the daemon through Fetch, Ask,
// a wire peer or a Subscriber, and then judges the answers, the files below the root and the
// daemon's own log. Small shell programs record how they were called, and marker files such as
// hold_run steer them. The simulated channel, the client identity and the message queue are shared
// by the tests, so SetUp brings them to a known state and preparations that the daemon reads at
// start must precede Start.
static isolate::Setup g_isolation;

namespace {

using dtest::Exists;
using dtest::ReadText;
using dtest::WaitFor;
using wirepeer::Msg;
using filesub::Subscriber;

// Number of the service the peers connect to; it also forms the name of the socket that Start
// waits for.
constexpr int kServerType = 12;
const char kEnd[] = "###[HDC_MSG]hdc_end_msg_used_by_framework###";

// Turns an absolute path as the daemon knows it into the place below the test root, so
// /etc/varnok/devices is not the machine's own file.
std::string R(const std::string &rel) { return isolate::Root() + rel; }

// Creates the missing directories, replaces the content and then sets the mode explicitly, since
// the mode of a newly created file would otherwise depend on the umask. Tests use the mode as
// input, for example 0440 for a finished stack core.
void Write(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    std::string dir = path.substr(0, path.rfind('/'));
    CreateLogDirRecursive(dir.c_str());
    std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

// Moves on by one character after a hit, so overlapping hits count too, and a short needle also
// counts inside longer lines: "start" is found in "start 100".
size_t Count(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) {
        ++n;
    }
    return n;
}

// Reads four bytes in host order without a bounds check. The caller must have made sure that off +
// 4 lies within the text, which is why reply sizes are asserted first. memcpy is used because the
// offset need not be aligned.
uint32_t U32(const std::string &s, size_t off)
{
    uint32_t v = 0;
    std::memcpy(&v, s.data() + off, 4);
    return v;
}

// Copies the bytes as they lie in memory, so the result is little-endian only on a little-endian
// machine.
std::string Le32(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }
std::string Le64(uint64_t v) { return std::string(reinterpret_cast<const char *>(&v), 8); }

// What a host received for one retrieval request.
struct Fetched {
    std::map<std::string, std::string> files;  // remote name -> content
    std::vector<std::string> texts;            // other data messages
    bool ended = false;
    bool refused = false;  // answered with the overload reply
    // Stays 0 unless the transport failed: -100 when connecting or sending did not work, otherwise
    // the error of the receive call. Tests print it when a request did not end.
    int code = 0;
};

// The overload reply of the server manager (magic, 1, code 3, text).
bool IsOverloadReply(const std::string &payload)
{
    uint32_t magic = 0, code = 0;
    // The exact size is checked before anything is read, since the code at offset 8 and the text
    // at offset 128 are taken without further checks.
    if (payload.size() != 256) {
        return false;
    }
    std::memcpy(&magic, payload.data(), 4);
    std::memcpy(&code, payload.data() + 8, 4);
    return magic == 0xA2A2A2A2u && code == 3 &&
           std::string(payload.c_str() + 128) == "server connect terminated, reached max number of parallels";
}

// Owns at most one daemon and one log daemon at a time. pid_ and ovrapin_ are positive while such
// a process is still to be ended, and TearDown kills whatever a failed test left running.
class Halvrin : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without private namespaces the tests would work on the machine's own message queues and
        // mounts, so they are skipped rather than run there.
        if (!isolate::Namespaced()) {
            GTEST_SKIP() << "could not enter user, mount and IPC namespaces: daemon tests skipped";
        }
        for (const char *d : {"/var", "/usr", "/etc", "/home", "/sys"}) {
            isolate::RemoveTree(R(d));
        }
        for (const char *f : {"/sudo.log", "/chown.log", "/jorvask.log", "/plugin.log", "/stopped", "/hold_run",
                              "/fail_address"}) {
            unlink(R(f).c_str());
        }
        hdcSimReset();
        hdcSimSetClientIdentity(1, 0);
        // A queue left by an earlier log daemon would make StartOvrapin believe that the new one
        // is ready, and would change the tests that run without a log daemon.
        if (int q = msgget(kLevelMsgQueueKey, 0); q >= 0) {
            msgctl(q, IPC_RMID, nullptr);
        }
        Write(R("/etc/varnok/devices"), "0 0\n");
        Write(R("/var/log/npu/conf/slog/slog.conf"), "global_level=3\n");
        CreateLogDirRecursive(R("/usr/slog").c_str());
        // Programs the daemon starts, below the root.
        Write(R("/usr/bin/sudo"), "#!/bin/sh\necho \"$*\" >> \"$TORVEL_ROOT/sudo.log\"\nexec \"$@\"\n", 0755);
        Write(R("/usr/bin/chown"), "#!/bin/sh\necho \"$*\" >> \"$TORVEL_ROOT/chown.log\"\nexit 0\n", 0755);
        for (const char *p : {"cp", "mkdir"}) {
            symlink((std::string("/usr/bin/") + p).c_str(), R(std::string("/usr/bin/") + p).c_str());
        }
        // Marker files choose the behaviour. With fail_address a range call exits with 3; with
        // hold_run a run waits until a stop call has created the file stopped, and then exits with
        // 1. Without markers all calls succeed.
        Write(R("/usr/bin/jorvask"),
              "#!/bin/sh\n"
              "echo \"$*\" >> \"$TORVEL_ROOT/jorvask.log\"\n"
              "case \"$*\" in\n"
              "  *--stop*) /usr/bin/touch \"$TORVEL_ROOT/stopped\"; exit 0;;\n"
              "  *--address*) [ -e \"$TORVEL_ROOT/fail_address\" ] && exit 3; exit 0;;\n"
              "  *--run*) if [ -e \"$TORVEL_ROOT/hold_run\" ]; then\n"
              "      while [ ! -e \"$TORVEL_ROOT/stopped\" ]; do /usr/bin/sleep 0.01; done; exit 1; fi; exit 0;;\n"
              "esac\nexit 0\n",
              0755);
    }
    void TearDown() override
    {
        if (pid_ > 0) {
            dtest::Stop(pid_, SIGKILL);
        }
        if (ovrapin_ > 0) {
            dtest::Stop(ovrapin_, SIGKILL);
        }
        hdcSimSetClientIdentity(1, 0);
        hdcSimReset();
    }
    std::string SocketPath() const { return R("/var/lib/varnok/hdc/dev0/svc" + std::to_string(kServerType)); }
    void Start(const char *bin = HALVRIN_FAST, const char *pluginDir = PLUGIN_GOOD_DIR,
               std::vector<std::string> args = {"-n"}, bool waitServer = true)
    {
        // A socket file from a previous run must not be taken for the new daemon's, as the wait at
        // the end looks at this path.
        unlink(SocketPath().c_str());
        // Each start within a test gets its own file for standard error, so a check of log_
        // concerns the latest daemon alone.
        log_ = R("/halvrin." + std::to_string(++runs_) + ".err");
        // Made before the fork: the child only makes system calls.
        std::vector<char *> argv{const_cast<char *>(bin)};
        for (std::string &a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // A null directory means that the daemon gets the unchanged environment, which is the case
        // without a plug-in. Otherwise the library path points to the wanted plug-in build.
        dtest::EnvWith env("LD_LIBRARY_PATH", pluginDir != nullptr ? pluginDir : "");
        char **envp = pluginDir != nullptr ? env.get() : environ;
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);  // dtest::Stop ends what the daemon started with it
            int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
            execve(bin, argv.data(), envp);
            // Reached only when execve failed. _exit leaves without running the test program's
            // exit handlers in the child.
            _exit(127);
        }
        // The group is set in the parent as well as in the child. Whichever runs first does it, so
        // a signal to the group cannot come before the group exists.
        setpgid(pid_, pid_);
        // Tests that expect no server pass false, since the wait would otherwise fail them after
        // 30 seconds.
        if (waitServer) {
            ASSERT_TRUE(WaitFor([&] { return dtest::UnixListening(SocketPath()); }, 30000)) << OwnLog();
        }
    }
    // Returns the wait status, to be read with WIFEXITED and WEXITSTATUS. Clearing pid_ keeps
    // TearDown from signalling a number that may already belong to another process.
    int StopDaemon(int sig = SIGTERM)
    {
        int st = dtest::Stop(pid_, sig);
        pid_ = -1;
        return st;
    }
    void StartOvrapin()
    {
        ovrapin_ = dtest::Spawn(OVRAPIN_BIN, {"-n"});
        // The log daemon creates the level queue, and SetUp removed any older one, so its
        // existence is the sign that the daemon is up.
        ASSERT_TRUE(WaitFor([] { return msgget(kLevelMsgQueueKey, 0) >= 0; }, 30000));
    }
    static std::string OwnLog() { return ReadText(R("/var/log/npu/slog/ovrapin/ovrapinlog")); }
    // Searches the log from its beginning, not from the time of the call. A test that needs a new
    // occurrence of a line has to compare counts, as the level table test does.
    bool OwnLogHas(const std::string &needle, int ms = 60000)
    {
        return WaitFor([&] { return OwnLog().find(needle) != std::string::npos; }, ms);
    }

    // One retrieval request; files are confirmed as the host tool does.
    // beforeFirstAnswer runs once the first file is in, before it is
    // confirmed (the daemon waits for that confirmation).
    Fetched Fetch(const std::string &type, int timeoutMs = 60000, const std::function<void()> &beforeFirstAnswer = {})
    {
        Fetched out;
        wirepeer::Peer p;
        // The type is sent with its terminating zero, which std::string would not include by
        // itself.
        if (!p.Connect(0, kServerType) || p.SendMsg(wirepeer::Data(14, 6, type + std::string(1, '\0'))) != 0) {
            out.code = -100;
            return out;
        }
        for (;;) {
            Msg m;
            int r = p.RecvMsg(m, timeoutMs);
            if (r != 0) {
                out.code = r;
                return out;
            }
            // The length 29 includes the terminating zero, as does the 10 for game_over. These
            // fixed texts are tested before the file branch, because a message ending in a zero
            // would otherwise be taken for a file name.
            if (m.payload == std::string("MESSAGE_CONTAINER_NO_SUPPORT", 29)) {
                out.texts.push_back(m.payload);
                return out;
            }
            if (m.payload == std::string("game_over", 10)) {
                out.ended = true;
                return out;
            }
            if (IsOverloadReply(m.payload)) {
                out.refused = true;
                return out;
            }
            // A file name is recognised by its status and its final zero. Anything else is kept as
            // text and the loop goes on, so an unexpected message shows up in the result instead
            // of ending the request.
            if (m.status != 6 || m.payload.empty() || m.payload.back() != '\0') {
                out.texts.push_back(m.payload);
                continue;
            }
            std::string name = m.payload.substr(0, m.payload.size() - 1);
            std::string content;
            // A file arrives in slices. With a total of 10 and slices of 4 the offsets are 0, 4
            // and 8; the last slice has 2 bytes and 8 + 2 reaches the total.
            for (;;) {
                Msg s;
                if ((r = p.RecvMsg(s, timeoutMs)) != 0) {
                    out.code = r;
                    return out;
                }
                content += s.payload;
                if (s.offset + s.slice >= s.total) {
                    break;
                }
            }
            out.files[name] = content;
            // At this point the whole first file is in but not yet confirmed, so the callback can
            // change the remaining files on disk while the daemon waits.
            if (beforeFirstAnswer && out.files.size() == 1) {
                beforeFirstAnswer();
            }
            // The confirmation lets the daemon go on to the next file. Without it the transfer
            // ends as if the host had stopped answering.
            p.SendMsg(wirepeer::Ctrl(14, 6));
        }
    }
    // A request and every answer until the framework's end marker.
    // With untilClosed every answer until the session closes, end markers
    // included.
    std::vector<std::string> Ask(uint16_t msgType, const std::string &payload, bool *ended = nullptr,
                                 int timeoutMs = 30000, bool untilClosed = false)
    {
        std::vector<std::string> answers;
        wirepeer::Peer p;
        // A failed connection gives an empty list, the same as a session without answers, so
        // callers check the number of answers before they read one.
        if (!p.Connect(0, kServerType) || p.SendMsg(wirepeer::Data(msgType, 6, payload)) != 0) {
            return answers;
        }
        for (;;) {
            Msg m;
            if (p.RecvMsg(m, timeoutMs) != 0) {
                break;
            }
            // ended is set to true here and nowhere reset, so the caller has to clear it before
            // each use. With untilClosed the marker is stored like an answer, the loop runs until
            // receiving fails, and ended is not touched.
            if (m.payload == kEnd && !untilClosed) {
                if (ended != nullptr) {
                    *ended = true;
                }
                break;
            }
            answers.push_back(m.payload);
        }
        return answers;
    }
    pid_t pid_ = -1;
    pid_t ovrapin_ = -1;
    std::string log_;
    int runs_ = 0;
};

// ---------------------------------------------------------------- start-up

TEST_F(Halvrin, OptionsSignalsAndExitStatuses)
{
    // -h with an argument and unknown options change nothing.
    Start(HALVRIN_FAST, PLUGIN_GOOD_DIR, {"-n", "-h", "x", "-q"});
    EXPECT_TRUE(OwnLogHas("halvrin process started..."));
    kill(pid_, SIGHUP);
    kill(pid_, SIGPIPE);
    // Gives the two signals time to take effect; a daemon that died of them would be seen by the
    // wait below. A result of 0 from waitpid with WNOHANG means the child is still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(waitpid(pid_, nullptr, WNOHANG), 0) << "SIGHUP and SIGPIPE are ignored";
    kill(pid_, SIGTERM);
    kill(pid_, SIGTERM);  // a second one changes nothing
    int st = -1;
    // Polls waitpid itself because StopDaemon would send a further signal, while this test is
    // about exactly two of them. The child is reaped here, so pid_ is cleared by hand.
    ASSERT_TRUE(WaitFor([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, 30000));
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << ReadText(log_);
    EXPECT_NE(OwnLog().find("[ERROR] halvrin_main.cpp"), std::string::npos);
    EXPECT_NE(OwnLog().find("halvrin process quit..."), std::string::npos);

    // SIGINT stops the real build too.
    Start(HALVRIN_REAL, PLUGIN_GOOD_DIR);
    EXPECT_TRUE(WIFEXITED(StopDaemon(SIGINT)));
}

TEST_F(Halvrin, ResourceManagerNeverReadyExits255)
{
    Write(R("/var/run/iam/not_ready"), "");
    Start(HALVRIN_FAST, PLUGIN_GOOD_DIR, {"-n"}, false);
    int st = -1;
    ASSERT_TRUE(WaitFor([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, 30000));
    pid_ = -1;
    // 255 is what a parent sees of an exit value of -1, as only the low eight bits are passed on.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 255) << st;
    EXPECT_EQ(OwnLog().find("halvrin process started..."), std::string::npos);
}

TEST_F(Halvrin, WithoutItsServerTheMonitorsRunAndTheStopIsClean)
{
    // No device is listed and server creation fails: the server never comes
    // up, the resource monitor still samples.
    hdcSimInject("drvHdcServerCreate", -1, -1, -1);
    Start(HALVRIN_FAST, PLUGIN_GOOD_DIR, {"-n"}, false);
    EXPECT_TRUE(OwnLogHas("halvrin process started..."));
    // The log line above proves that the daemon got through its start, so the missing socket means
    // that the server is down and not merely late.
    EXPECT_FALSE(Exists(SocketPath()));
    int st = StopDaemon(SIGTERM);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// ---------------------------------------------------------------- slot server and CPU detection

std::string CpuRequest(uint32_t cmd, uint32_t arg, size_t size = 512)
{
    // The request is zero-filled to the given size. Command and argument lie at offsets 8 and 16
    // and are written only if there is room for both; the size must be at least 4 for the magic. A
    // wrong size such as 511 still carries valid fields, so the length alone is tested.
    std::string m(size, '\0');
    uint32_t magic = 0xA1A1A1A1;
    std::memcpy(m.data(), &magic, 4);
    if (size >= 20) {
        std::memcpy(m.data() + 8, &cmd, 4);
        std::memcpy(m.data() + 16, &arg, 4);
    }
    return m;
}

// Opens a cpu-detect session: the slot's first answer (256-byte reply).
bool OpenCpuSession(wirepeer::Peer &p, std::string &reply)
{
    // Returns false when connecting, sending or the first receive fails, and leaves reply
    // unchanged in that case.
    Msg m;
    // The stand-in's socket appears before the daemon has set up every
    // server, so a slow start refuses the first connections.
    if (!WaitFor([&] { return p.Connect(0, kServerType); }, 60000) || p.SendMsg(wirepeer::Data(22, 6, "open")) != 0 ||
        p.RecvMsg(m, 20000) != 0) {
        return false;
    }
    reply = m.payload;
    return true;
}

TEST_F(Halvrin, CpuDetectionAnswersByTheTestResult)
{
    Start();
    // Command 1 runs the test with the argument: 0 gives code 0, 100 gives 500000 and 7 gives 1.
    // An unknown command is answered with code 2, while a request one byte short gets no answer at
    // all.
    struct Case {
        uint32_t cmd, arg;
        size_t size;
        bool replied;
        uint32_t code;
    } cases[] = {
        {1, 0, 512, true, 0}, {1, 100, 512, true, 500000}, {1, 7, 512, true, 1},
        {2, 0, 512, true, 2}, {1, 0, 511, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.cmd << " " << c.arg << " " << c.size);
        wirepeer::Peer p;
        std::string ack;
        ASSERT_TRUE(OpenCpuSession(p, ack));
        ASSERT_EQ(ack.size(), 256u);
        EXPECT_EQ(U32(ack, 0), 0xA2A2A2A2u);
        EXPECT_EQ(U32(ack, 8), 0u);
        EXPECT_STREQ(ack.c_str() + 128, kEnd);
        ASSERT_EQ(p.SendMsg(wirepeer::Data(22, 6, CpuRequest(c.cmd, c.arg, c.size))), 0);
        Msg m;
        // For a request without an answer this first receive must already report the closed
        // session. After an answer a second receive is needed to see the same.
        int r = p.RecvMsg(m, 20000);
        if (c.replied) {
            ASSERT_EQ(r, 0);
            ASSERT_EQ(m.payload.size(), 512u);
            EXPECT_EQ(U32(m.payload, 0), 0xA1A1A1A1u);
            EXPECT_EQ(U32(m.payload, 4), 0x1000u);
            EXPECT_EQ(U32(m.payload, 252), c.code);
            r = p.RecvMsg(m, 5000);
        }
        // A short link: the daemon closes the session after the answer.
        EXPECT_EQ(r, HDC_ERR_CLOSED);
    }
    // Five sessions were opened and at least five stops are expected, so the plug-in is stopped
    // also for the sessions whose request was not valid.
    EXPECT_TRUE(WaitFor([] { return Count(ReadText(R("/plugin.log")), "stop") >= 5; }, 60000))
        << ReadText(R("/plugin.log"));
    EXPECT_EQ(Count(ReadText(R("/plugin.log")), "start 100"), 1u);
}

TEST_F(Halvrin, CpuSlotAdmitsOneSessionAndNoContainer)
{
    Start();
    wirepeer::Peer first;
    std::string reply;
    ASSERT_TRUE(OpenCpuSession(first, reply));
    EXPECT_EQ(U32(reply, 8), 0u);
    {
        wirepeer::Peer second;
        // The session is accepted at the channel and then refused by the acknowledgement itself:
        // code 3 at offset 8 and a text at offset 128.
        ASSERT_TRUE(OpenCpuSession(second, reply));
        EXPECT_EQ(U32(reply, 8), 3u);
        EXPECT_STREQ(reply.c_str() + 128, "server connect terminated, reached max number of parallels");
    }
    ASSERT_EQ(first.SendMsg(wirepeer::Data(22, 6, CpuRequest(1, 0))), 0);
    Msg m;
    ASSERT_EQ(first.RecvMsg(m, 20000), 0);
    EXPECT_EQ(U32(m.payload, 252), 0u);

    // The identity is that of later connections in a container. The attempt is repeated until code
    // 1 comes back, as the first session may still be closing when the loop begins.
    hdcSimSetClientIdentity(4, 0);
    ASSERT_TRUE(WaitFor([&] {
        wirepeer::Peer c;
        return OpenCpuSession(c, reply) && U32(reply, 8) == 1;
    }, 60000)) << U32(reply, 8);
    EXPECT_STREQ(reply.c_str() + 128, "server connect terminated, prohibit container operate");
    hdcSimSetClientIdentity(1, 0);
    // One start for the whole test: neither of the refused sessions got as far as the plug-in.
    EXPECT_EQ(Count(ReadText(R("/plugin.log")), "start"), 1u);
}

TEST_F(Halvrin, FailedAcknowledgementLeavesTheSlotFreeAndTheHandleDestroyedOnce)
{
    Start();
    // Only the daemon's end fails, once: the acknowledgement of the next
    // session.
    ASSERT_EQ(hdcSimInject("halHdcSend@device", HDC_ERR_INNER, 1, -1), 0);
    {
        wirepeer::Peer p;
        std::string reply;
        EXPECT_FALSE(OpenCpuSession(p, reply)) << "no reply after a failed acknowledgement";
    }
    EXPECT_TRUE(OwnLogHas("server process, send ack failed"));
    // The count was not raised nor lowered: the next session is admitted and
    // served, and one more while it is open is refused as over the limit.
    wirepeer::Peer p;
    std::string reply;
    // Together with the second session below this pins the count down from both sides. Had the
    // failed session stayed counted, this one would be refused; had it been subtracted without
    // being added, the second would be admitted.
    ASSERT_TRUE(OpenCpuSession(p, reply));
    EXPECT_EQ(U32(reply, 8), 0u);
    {
        wirepeer::Peer second;
        ASSERT_TRUE(OpenCpuSession(second, reply));
        EXPECT_EQ(U32(reply, 8), 3u);
    }
    ASSERT_EQ(p.SendMsg(wirepeer::Data(22, 6, CpuRequest(1, 0))), 0);
    Msg m;
    ASSERT_EQ(p.RecvMsg(m, 20000), 0);
    EXPECT_EQ(U32(m.payload, 252), 0u);
    int st = StopDaemon();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << ReadText(log_);
    // A handle destroyed twice would be reported by a sanitizer build on standard error, which
    // goes to log_. The daemon has to be stopped first so that reports made at exit are included.
    EXPECT_EQ(ReadText(log_).find("Sanitizer"), std::string::npos) << ReadText(log_);
}

TEST_F(Halvrin, WithoutAUsablePluginCpuDetectionAnswersCode1AndOthersServe)
{
    // Two ways to have no plug-in: a directory with an unusable library, and no library directory
    // at all. Both must give the same answers.
    for (const char *dir : {PLUGIN_BROKEN_DIR, static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(dir != nullptr ? dir : "no plug-in");
        Start(HALVRIN_FAST, dir);
        wirepeer::Peer p;
        std::string ack;
        ASSERT_TRUE(OpenCpuSession(p, ack));
        ASSERT_EQ(p.SendMsg(wirepeer::Data(22, 6, CpuRequest(1, 0))), 0);
        Msg m;
        ASSERT_EQ(p.RecvMsg(m, 20000), 0);
        EXPECT_EQ(U32(m.payload, 252), 1u);
        // Levels, report tool and HBM are registered all the same.
        bool ended = false;
        // The following three requests need not succeed; the last one even uses a command number
        // that the report tool does not know. An end marker is enough to prove that the component
        // behind the message type was registered.
        Ask(15, "GetLogLevelTableFormat", &ended, 30000);
        EXPECT_TRUE(ended);
        ended = false;
        Ask(18, std::string(8, '\0'), &ended);
        EXPECT_TRUE(ended);
        ended = false;
        Ask(17, Le32(9) + Le32(0) + Le32(0), &ended);
        EXPECT_TRUE(ended);
        StopDaemon();
    }
    // The recording file stays empty, so the unusable library was at no time called as if it had
    // been loaded.
    EXPECT_EQ(ReadText(R("/plugin.log")), "");
}

// ---------------------------------------------------------------- retrieval

TEST_F(Halvrin, SlogSendsEveryRegularFileNestedAndByteEqual)
{
    const std::string slog = R("/var/log/npu/slog");
    // big.log is larger than a copy kept in memory: it is copied on disk.
    std::string big((17u << 20) + 3, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        // The first term repeats every 256 bytes. Adding the number of the MiB makes each MiB
        // different, so a block sent twice or in the wrong place changes the content and is found.
        big[i] = static_cast<char>(i * 13 + (i >> 20));
    }
    // The keys are the names as the host receives them. Nested directories are joined with doubled
    // slashes, so the local path d1/d2 appears as /d1//d2; the expected names must keep that form.
    std::map<std::string, std::string> want{
        {"a.log", "alpha"}, {"/debug/x.log", std::string(700000, 'x') + "end"}, {"/d1//d2//d3//d4//d5//d6/deep.log", "6"},
        {"big.log", big},
    };
    Write(slog + "/a.log", "alpha");
    Write(slog + "/big.log", big);
    Write(slog + "/debug/x.log", want["/debug/x.log"]);
    Write(slog + "/d1/d2/d3/d4/d5/d6/deep.log", "6");
    // One directory level deeper than the last one that is sent, so this file marks the limit from
    // the other side.
    Write(slog + "/d1/d2/d3/d4/d5/d6/d7/too_deep.log", "7");
    Write(slog + "/trace.tmp", "t");
    // The name has no dot before tmp, so it is the ending of the name that excludes a file and not
    // a real extension.
    Write(slog + "/abctmp", "t");
    Start();
    Fetched f = Fetch("slog");
    ASSERT_TRUE(f.ended) << f.code;
    for (const auto &kv : want) {
        // Compares inside EXPECT_TRUE so that a mismatch prints the name and the size, not 17 MiB
        // of content.
        EXPECT_TRUE(f.files[kv.first] == kv.second) << kv.first << ": " << f.files[kv.first].size() << " bytes";
    }
    for (const char *never : {"trace.tmp", "abctmp", "/d1//d2//d3//d4//d5//d6//d7/too_deep.log"}) {
        EXPECT_EQ(f.files.count(never), 0u) << never;
    }
    EXPECT_EQ(dtest::ListDir(R("/var/lib/halvrin/staging")).size(), 0u) << "private copies are removed";
}

TEST_F(Halvrin, MessageSendsMessagesAndNinetyNineAgedFiles)
{
    Write(R("/var/log/messages"), "m0");
    // Suffixes 1 and 99 are the ends of the accepted range. 100, a suffix that is no number, and
    // another log file in the same directory must stay behind.
    for (const char *n : {"messages.1", "messages.99", "messages.100", "messages.old", "syslog"}) {
        Write(R(std::string("/var/log/") + n), n);
    }
    Start();
    Fetched f = Fetch("message");
    ASSERT_TRUE(f.ended) << f.code;
    EXPECT_EQ(f.files.size(), 3u);
    EXPECT_EQ(f.files["messages"], "m0");
    EXPECT_EQ(f.files["messages.1"], "messages.1");
    EXPECT_EQ(f.files["messages.99"], "messages.99");
    // One chown and one copy for each of the three files sent. The -P and -n options in the copy
    // command keep links as links and keep an existing target from being overwritten.
    EXPECT_EQ(Count(ReadText(R("/chown.log")), "KtoLumUser:KtoLumUser"), 3u);
    EXPECT_EQ(Count(ReadText(R("/sudo.log")), "cp -r -P -n --"), 3u);
    EXPECT_EQ(dtest::ListDir(R("/var/lib/halvrin/staging")).size(), 0u);
}

TEST_F(Halvrin, ScriptTypesUnknownTypesAndRefusedSessions)
{
    Write(R("/var/log/npu/slog/a.log"), "a");
    Start();
    // The collecting script for this type has not been installed. The request still ends in the
    // normal way, with no file and a line in the log.
    Fetched f = Fetch("dvpp");
    EXPECT_TRUE(f.ended);
    EXPECT_TRUE(f.files.empty());
    EXPECT_TRUE(OwnLogHas("is not exist"));

    // An unknown type gets no end message, so a short timeout of 3 seconds is given; with the
    // default the test would possibly wait a minute.
    f = Fetch("foo", 3000);
    EXPECT_FALSE(f.ended);
    EXPECT_TRUE(f.files.empty());

    // A script that runs gets the requester's pid and its output is sent.
    Write(R("/var/hal_proc_collect.sh"),
          "#!/bin/sh\nd=\"$TORVEL_ROOT/home/KtoLumUser/ide_daemon/module_info/$1\"\nmkdir -p \"$d\"\n"
          "echo hal > \"$d/hal.txt\"\nexit 5\n",
          0755);
    // The script exits with 5 after writing its output, and the output is sent all the same: the
    // exit status does not decide about the transfer.
    f = Fetch("hal");
    EXPECT_TRUE(f.ended);
    EXPECT_EQ(f.files["hal.txt"], "hal\n");
    EXPECT_NE(ReadText(R("/sudo.log")).find("hal_proc_collect.sh " + std::to_string(getpid())), std::string::npos);
    // The output directory is named after the requester, here this test process, and is removed
    // after sending. Old output would otherwise be mixed into a later request of the same process.
    EXPECT_FALSE(Exists(R("/home/KtoLumUser/ide_daemon/module_info/" + std::to_string(getpid()))));

    // The first pair is a container, the second a virtualised device. Both are refused with one
    // text, before any file is read out.
    for (auto [env, vf] : {std::pair{4, 0}, std::pair{1, 33}}) {
        SCOPED_TRACE(testing::Message() << env << " " << vf);
        hdcSimSetClientIdentity(env, vf);
        f = Fetch("slog");
        EXPECT_FALSE(f.ended);
        EXPECT_TRUE(f.files.empty());
        ASSERT_EQ(f.texts.size(), 1u);
        EXPECT_EQ(f.texts[0], std::string("MESSAGE_CONTAINER_NO_SUPPORT", 29));
    }
    hdcSimSetClientIdentity(1, 0);
}

TEST_F(Halvrin, PlantedLinksSendNothingAndAreNotFollowed)
{
    Write(R("/secret/key"), "secret");
    CreateLogDirRecursive(R("/var/log/npu/slog").c_str());
    symlink(R("/secret/key").c_str(), R("/var/log/npu/slog/link.log").c_str());
    symlink(R("/secret").c_str(), R("/var/log/npu/slog/linkdir").c_str());
    symlink(R("/secret/key").c_str(), R("/var/log/messages.2").c_str());
    Start();
    for (const char *type : {"slog", "message"}) {
        Fetched f = Fetch(type);
        // A link is skipped without failing the request, so the host still gets the end message.
        EXPECT_TRUE(f.ended);
        for (const auto &kv : f.files) {
            EXPECT_EQ(kv.second.find("secret"), std::string::npos) << kv.first;
            EXPECT_EQ(kv.first.find("link"), std::string::npos) << kv.first;
        }
    }
}

// Puts a link to target in the place of path in one step, as a local writer
// of a log directory could.
void SwapForLink(const std::string &path, const std::string &target)
{
    std::string tmp = path + ".swap";
    // symlink cannot replace an existing name, so the link is made beside it and renamed over it.
    // rename replaces the entry atomically, which means that a reader finds either the file or the
    // link and no gap between them.
    ASSERT_EQ(symlink(target.c_str(), tmp.c_str()), 0);
    ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
}

TEST_F(Halvrin, FilesSwappedForLinksAfterTheListingAreSkipped)
{
    // The host holds its answer to the first file while the other entries
    // become links to a file readable only by its owner, outside the tree.
    struct Case {
        const char *type, *dir, *name, *skipLine;
    } cases[] = {
        {"stackcore", "/var/log/npu/coredump/", "stackcore.", ", not a regular file"},
        {"message", "/var/log/", "messages.", "preprocess message file failed"},
    };
    Write(R("/secret/key"), "secret bytes", 0600);
    Start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        std::vector<std::string> names;
        for (int i = 1; i <= 6; ++i) {
            names.push_back(std::string(c.name) + std::to_string(i));
            Write(R(c.dir + names.back()), "plain " + names.back());
        }
        // The log grows over both rows, so the skipped entries are counted as a difference from
        // this value.
        size_t before = Count(OwnLog(), c.skipLine);
        // Entries of the request directories while the first file is out:
        // a private copy has no name anyone could open or replace.
        size_t named = 0;
        Fetched f = Fetch(c.type, 20000, [&] {
            // The request directories themselves may be listed; what is counted are the names
            // inside them. A copy that was unlinked after opening has none.
            for (const std::string &req : dtest::ListDir(R("/var/lib/halvrin/staging"))) {
                named += dtest::ListDir(R("/var/lib/halvrin/staging/" + req)).size();
            }
            // The first entry stays a regular file and the other five become links.
            for (size_t i = 1; i < names.size(); ++i) {
                SwapForLink(R(c.dir + names[i]), R("/secret/key"));
            }
        });
        if (std::string(c.type) == "stackcore") {
            EXPECT_EQ(named, 0u);
        }
        ASSERT_TRUE(f.ended) << f.code << OwnLog();
        // The copy of the entry after the first is made while the host
        // still reads the first, so it may predate the swap; every later
        // entry is a link by its turn and is skipped.
        const size_t ahead = std::string(c.type) == "stackcore" ? 2 : 1;
        // For stackcore one or two files may arrive, for message exactly one. The number of skip
        // lines must make up the rest, so 1 file received means 5 lines and 2 files mean 4.
        ASSERT_GE(f.files.size(), 1u);
        ASSERT_LE(f.files.size(), ahead);
        for (const auto &kv : f.files) {
            EXPECT_EQ(kv.second, "plain " + kv.first);
            EXPECT_EQ(kv.second.find("secret"), std::string::npos) << kv.first;
        }
        EXPECT_EQ(Count(OwnLog(), c.skipLine) - before, names.size() - f.files.size()) << OwnLog();
        EXPECT_EQ(dtest::ListDir(R("/var/lib/halvrin/staging")).size(), 0u);
        for (const std::string &n : names) {
            unlink(R(c.dir + n).c_str());
        }
    }
}

TEST_F(Halvrin, HostKilledMidTransferLeavesNoCopy)
{
    Write(R("/var/log/npu/slog/big.log"), std::string(3 << 20, 'b'));
    // Looks like the remains of a daemon that was killed during a request. It must be in place
    // before Start, since the clean-up happens at start-up.
    Write(R("/var/lib/halvrin/staging/req.left/1.copy"), "from a killed instance");
    Start();
    EXPECT_FALSE(Exists(R("/var/lib/halvrin/staging/req.left"))) << "start-up empties the staging area";
    pid_t host = dtest::Child([&] {
        wirepeer::Peer p;
        if (!p.Connect(0, kServerType) || p.SendMsg(wirepeer::Data(14, 6, std::string("slog", 5))) != 0) {
            return 1;
        }
        Msg m;
        // Three messages are the file name and the first parts of the content, so the host
        // disappears in the middle of the file. The return codes 1 and 2 tell the parent which
        // step failed.
        for (int i = 0; i < 3; ++i) {
            if (p.RecvMsg(m, 20000) != 0) {
                return 2;
            }
        }
        // Leaves without running the peer's destructor. The kernel closes the connection, and the
        // daemon has to notice the loss by itself.
        _exit(0);  // gone without answering
    });
    EXPECT_EQ(dtest::Reap(host), 0);
    EXPECT_TRUE(OwnLogHas("Transfer file failed", 60000));
    EXPECT_TRUE(WaitFor([&] { return dtest::ListDir(R("/var/lib/halvrin/staging")).empty(); }, 60000));
}

TEST_F(Halvrin, ASparseFileIsSentWholeFromACopyOfItsData)
{
    SparseFile::Make(R("/var/log/npu/slog/sparse.log"));
    Start();
    wirepeer::Peer p;
    ASSERT_TRUE(p.Connect(0, kServerType));
    ASSERT_EQ(p.SendMsg(wirepeer::Data(14, 6, std::string("slog", 5))), 0);
    // Every byte of the file arrives in order, checked as it arrives.
    off_t got = -1;
    // Starts as true and can only fall to false, so one wrong piece anywhere decides the result.
    // got begins at -1 to tell a file that did not arrive from an empty one.
    bool same = true;
    for (;;) {
        Msg m;
        ASSERT_EQ(p.RecvMsg(m, 60000), 0) << OwnLog();
        if (m.payload == std::string("game_over", 10)) {
            break;
        }
        bool sparse = m.payload == std::string("sparse.log", 11);
        off_t at = 0;
        for (;;) {
            Msg s;
            // The pieces are checked in the callback and not collected, so the memory needed does
            // not grow with the size of the file.
            ASSERT_EQ(p.RecvMsgPieces(s, 60000,
                                      [&](const char *bytes, size_t n) {
                                          // Other files such as the daemon's own log pass through
                                          // the same loop and are not compared. The offset runs on
                                          // over all messages of one file, which also gives the
                                          // received size at the end.
                                          same = same && (!sparse || SparseFile::Holds(at, bytes, n));
                                          at += static_cast<off_t>(n);
                                      }),
                      0);
            if (s.offset + s.slice >= s.total) {
                break;
            }
        }
        if (sparse) {
            got = at;
        }
        ASSERT_EQ(p.SendMsg(wirepeer::Ctrl(14, 6)), 0);
    }
    EXPECT_EQ(got, SparseFile::kSize);
    EXPECT_TRUE(same) << "the bytes sent are the file's";
    EXPECT_EQ(dtest::ListDir(R("/var/lib/halvrin/staging")).size(), 0u);
}

// ---------------------------------------------------------------- hostile hosts

// Threads of a process whose name begins with prefix.
int ThreadsNamed(pid_t pid, const std::string &prefix)
{
    int n = 0;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    for (const std::string &t : dtest::ListDir(task)) {
        // rfind with position 0 tests the beginning of the name only. Linux keeps at most 15
        // characters of a thread name, so a longer prefix would not match.
        n += ReadText(task + "/" + t + "/comm").rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
}

TEST_F(Halvrin, HostsStoppedMidMessageAreClosedBesideValidHosts)
{
    Write(R("/var/log/npu/slog/a.log"), "alpha");
    Start();
    // More hosts than request threads send their hello and half a request,
    // then hold.
    const std::string request = wirepeer::Encode(wirepeer::Data(14, 6, std::string("slog", 5)));
    std::vector<std::unique_ptr<wirepeer::Peer>> held;
    // The sessions are kept in a vector of pointers so that they stay open during the valid
    // request; a destroyed peer would free its place.
    for (int i = 0; i < 70; ++i) {
        held.push_back(std::make_unique<wirepeer::Peer>());
        ASSERT_TRUE(held.back()->Connect(0, kServerType));
        // Half of the encoded bytes go out, so the daemon knows that a message has begun and waits
        // for the rest.
        ASSERT_EQ(hdcSimSendPartial(held.back()->Session(), request.data(), static_cast<int>(request.size()),
                                    static_cast<int>(request.size()) / 2),
                  0);
    }
    auto t0 = std::chrono::steady_clock::now();
    Fetched f = Fetch("slog", 60000);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    RecordProperty("valid_request_ms", static_cast<int>(took.count()));
    ASSERT_TRUE(f.ended) << f.code << OwnLog();
    EXPECT_EQ(f.files["a.log"], "alpha");
    // Each held session is closed by the daemon, and every request thread ends.
    for (auto &p : held) {
        Msg m;
        // The peer sends nothing more, so a closed session can only be the daemon's doing, once it
        // has given up on the rest of the message.
        EXPECT_EQ(p->RecvMsg(m, 60000), HDC_ERR_CLOSED);
    }
    // Waiting for zero threads shows that the threads are given back and not just the sessions
    // closed.
    EXPECT_TRUE(WaitFor([&] { return ThreadsNamed(pid_, "vrx_component") == 0; }, 60000))
        << ThreadsNamed(pid_, "vrx_component");
}

TEST_F(Halvrin, HostsThatStopAnsweringHoldNoRetrievalSlotForLong)
{
    // A file larger than the channel holds, so a host that reads nothing
    // stops the send, and a small one whose answer a host can withhold.
    Write(R("/var/log/npu/slog/big.log"), std::string(4u << 20, 'b'));
    Write(R("/var/log/npu/slog/small.log"), "small");
    Start();
    // 70 hosts in ten host processes ask for "slog", then neither read nor answer.
    std::vector<std::unique_ptr<wirepeer::Peer>> silent;
    for (int i = 0; i < 70; ++i) {
        silent.push_back(std::make_unique<wirepeer::Peer>());
        // The third argument is the process number the host reports, 7000 to 7009, so each
        // simulated process holds seven sessions. The limit must therefore hold for processes with
        // several sessions too.
        ASSERT_TRUE(silent.back()->Connect(0, kServerType, 7000 + i % 10));
        ASSERT_EQ(silent.back()->SendMsg(wirepeer::Data(14, 6, std::string("slog", 5))), 0);
    }
    // A valid host asks again after each refusal; it is served once the
    // silent holders' slots are given back.
    auto t0 = std::chrono::steady_clock::now();
    Fetched f;
    int refusals = 0;
    EXPECT_TRUE(WaitFor(
        [&] {
            // A refused attempt returns at once with refused set, and WaitFor tries again. f keeps
            // the last attempt, which is the successful one when the wait ends well.
            f = Fetch("slog", 30000);
            refusals += f.refused ? 1 : 0;
            return f.ended;
        },
        30000));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    RecordProperty("valid_request_ms", static_cast<int>(took.count()));
    RecordProperty("refusals", refusals);
    ASSERT_TRUE(f.ended) << f.code << OwnLog();
    // The upper bound is the point of the test: slots held by silent hosts have to be free again
    // within 15 seconds.
    EXPECT_LE(took.count(), 15000) << refusals << " refusals";
    EXPECT_EQ(f.files["small.log"], "small");
    EXPECT_EQ(f.files["big.log"].size(), 4u << 20);
    // Every silent host had an answer or was closed by the daemon: refused
    // with the overload reply, or sent to until it went silent and then
    // closed; none holds a session.
    size_t answered = 0;
    for (auto &p : silent) {
        Msg m;
        int r;
        bool replied = false;
        // Reads away whatever was sent before the close, as a served host has file data waiting.
        // Only hosts that got the overload reply are counted as answered.
        while ((r = p->RecvMsg(m, 60000)) == 0) {
            replied = replied || IsOverloadReply(m.payload);
        }
        EXPECT_EQ(r, HDC_ERR_CLOSED);
        answered += replied ? 1 : 0;
    }
    // With at most 16 served at once, at least 54 of the 70 must have been refused.
    EXPECT_GE(answered, 70u - 16u) << "at most 16 were served";
    EXPECT_TRUE(OwnLogHas("stopped answering, request for slog ended"));
    EXPECT_EQ(dtest::ListDir(R("/var/lib/halvrin/staging")).size(), 0u);
}

TEST_F(Halvrin, SilentConnectionsDelayNoRequest)
{
    Write(R("/var/log/npu/slog/a.log"), "alpha");
    Start();
    std::vector<int> silent;
    for (int i = 0; i < 10; ++i) {
        // Opens the connection without the hello that Connect sends, so the daemon has an accepted
        // connection that says nothing. The plain descriptors are closed by hand at the end.
        int fd = hdcSimConnectBare(0, kServerType);
        ASSERT_GE(fd, 0);
        silent.push_back(fd);
    }
    // Before, each silent connection held the accepting loop for 5 s.
    auto t0 = std::chrono::steady_clock::now();
    Fetched f = Fetch("slog", 30000);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    RecordProperty("valid_request_ms", static_cast<int>(took.count()));
    EXPECT_TRUE(f.ended) << f.code << OwnLog();
    EXPECT_EQ(f.files["a.log"], "alpha");
    for (int fd : silent) {
        close(fd);
    }
}

// ---------------------------------------------------------------- levels and report tool

TEST_F(Halvrin, LevelsGoThroughTheLandedLogDaemon)
{
    // The log daemon comes first, so that its queue exists when the daemon's requests go out.
    StartOvrapin();
    Start();
    bool ended = false;
    auto a = Ask(15, "SetLogLevel(1)[oplib:info]", &ended);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0], "++OK++");
    EXPECT_TRUE(ended);
    a = Ask(15, "GetLogLevelTableFormat");
    ASSERT_EQ(a.size(), 1u);
    // The module was set in lower case and is listed in upper case, so the table has to be
    // searched for the latter.
    EXPECT_NE(a[0].find("OPLIB:INFO,"), std::string::npos) << a[0];

    // A reply left over in the queue is not taken for the next request's.
    int q = msgget(kLevelMsgQueueKey, 0);
    // Puts a message of the reply's type into the queue before the request. If the daemon took the
    // first waiting message, the host would get the text stale instead of the answer to its own
    // command.
    LogLevelMsg stale{};
    stale.type = 2;
    std::strcpy(stale.text, "stale");
    ASSERT_EQ(msgsnd(q, &stale, kLevelMsgTextSize, 0), 0);
    a = Ask(15, "SetLogLevel(1)[oplib:error]");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0], "++OK++");

    struct Refusal {
        int env, vf;
        const char *text;
    } refusals[] = {
        {1, 33, "multiple hosts use one device, prohibit operating log level"},
        {4, 0, "not support in virtual env."},
    };
    for (const Refusal &r : refusals) {
        hdcSimSetClientIdentity(r.env, r.vf);
        a = Ask(15, "SetLogLevel(1)[oplib:info]");
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0], r.text);
    }
    hdcSimSetClientIdentity(1, 0);
    ended = false;
    // Longer than a level command may be. The refusal is a normal answer followed by the end
    // marker, not a dropped session.
    a = Ask(15, std::string(1100, 'L'), &ended);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0], "level infomtion is illegal");
    EXPECT_TRUE(ended);
}

// With every module in slog.conf the host still gets the level table: whole
// when it fits one reply, otherwise up to the last whole entry and "...".
TEST_F(Halvrin, LevelTableOfEveryModuleReachesTheHost)
{
    StartOvrapin();
    // The daemon's own wait for the log daemon's answer: a global change
    // rewrites every module's key, which takes its time on a loaded machine.
    Start(HALVRIN_REAL);
    // A request the log daemon answered too late for the wait is asked again
    // (a global change may be repeated).
    auto askUntil = [&](const std::string &command, const std::function<bool(const std::string &)> &good) {
        std::string got;
        bool answered = WaitFor([&] {
            bool ended = false;
            auto a = Ask(15, command, &ended);
            // Anything but one answer followed by the end marker counts as no answer and leads to
            // another attempt.
            got = a.size() == 1 && ended ? a[0] : "";
            return good(got);
        }, 120000);
        EXPECT_TRUE(answered) << command << ": " << got;
        return got;
    };
    struct Case {
        const char *level;
        bool cut;
    } cases[] = {{"INFO", false}, {"WARNING", true}};
    // INFO and WARNING differ by three characters. Over 76 modules that is 228 bytes, enough to
    // push the second table over the size of one reply while the first still fits.
    size_t succeeded = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        askUntil(std::string("SetLogLevel(0)[") + c.level + "]", [](const std::string &r) { return r == "++OK++"; });
        // The table must begin with the level just set. This keeps a late reply about the former
        // level from being accepted.
        const std::string head = std::string("[global]\n") + c.level + "\n[event]\n";
        const std::string t = askUntil("GetLogLevel", [&](const std::string &r) { return r.rfind(head, 0) == 0; });
        EXPECT_LE(t.size(), 1019u);
        EXPECT_EQ(t.size() >= 3 && t.compare(t.size() - 3, 3, "...") == 0, c.cut) << t;
        // In a shortened table the number of colons must equal the number of complete level texts.
        // An entry cut after its colon would make the two differ.
        EXPECT_EQ(Count(t, std::string(":") + c.level), c.cut ? Count(t, ":") : 76u) << t;
        // The text also stands in the log from the earlier round, so the count has to rise above
        // the last known one.
        EXPECT_TRUE(WaitFor([&] { return Count(OwnLog(), "get device level succeed") > succeeded; }, 30000));
        succeeded = Count(OwnLog(), "get device level succeed");
    }
    // The global change to WARNING was written through to the key of the single module as the
    // value 2.
    EXPECT_NE(ReadText(R("/var/log/npu/conf/slog/slog.conf")).find("OPLIB=2\n"), std::string::npos);
}

TEST_F(Halvrin, LevelRequestWithoutTheLogDaemonGivesUpAfterNineSeconds)
{
    // The real build is needed for the real waiting time. The check asks for 8 seconds, a little
    // below the nominal nine, to allow for rounding at the start and end.
    Start(HALVRIN_REAL);
    auto t0 = std::chrono::steady_clock::now();
    bool ended = false;
    auto a = Ask(15, "SetLogLevel(1)[oplib:info]", &ended, 60000);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0], "send message to ovrapin failed, maybe ovrapin has been stoped");
    EXPECT_TRUE(ended);
    EXPECT_GE(took, std::chrono::seconds(8));
}

std::string Veln(uint32_t cmd, uint32_t sub, const std::string &value)
{
    // Command, sub-command, length and value follow each other without padding. The length always
    // agrees with the value here; the test of a wrong length builds its request by hand.
    return Le32(cmd) + Le32(sub) + Le32(static_cast<uint32_t>(value.size())) + value;
}

// The reply record: {u32 length, u8 status, text}.
std::pair<int, std::string> Record(const std::string &r)
{
    // A reply too short for length and status gives -1, a status that no byte can have, so it
    // fails the comparison. The text ends at the first zero.
    if (r.size() < 5) {
        return {-1, ""};
    }
    return {static_cast<unsigned char>(r[4]), std::string(r.c_str() + 5)};
}

TEST_F(Halvrin, ReportToolQueriesSetsAndFlushes)
{
    StartOvrapin();
    log_dfx_sim_reset();
    Start();
    auto a = Ask(17, Veln(0, 0, ""));
    ASSERT_EQ(a.size(), 1u);
    auto rec = Record(a[0]);
    EXPECT_EQ(rec.first, 0);
    ASSERT_FALSE(rec.second.empty());
    EXPECT_EQ(rec.second[0], '|') << rec.second;
    EXPECT_NE(rec.second.find(":"), std::string::npos);

    // Command 1 sets one value chosen by the sub-command, where 0 hands the text on as a level
    // command, and command 2 flushes. The hexadecimal 0x10 is refused for sub-command 3 with an
    // empty text, while the unknown sub-command 9 gets the format message.
    struct Case {
        uint32_t cmd, sub;
        std::string value;
        int status;
        std::string text;
    } cases[] = {
        {1, 1, "4096", 0, "Configuration successfully set"},
        {1, 3, "0x10", 1, ""},
        {1, 9, "1", 1, "The format of the received command is invalid"},
        {1, 0, "SetLogLevel(1)[oplib:info]", 0, "Configuration successfully set"},
        {2, 0, "", 0, "Flush register success"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        a = Ask(17, Veln(c.cmd, c.sub, c.value));
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(Record(a[0]), std::make_pair(c.status, c.text));
    }
    uint64_t v = 0;
    // Reads the value back from the driver model, so the success message is not the only evidence
    // for the change.
    EXPECT_EQ(log_get_dfx_param(0, 0, 1, &v), 0);
    EXPECT_EQ(v, 4096u);
    a = Ask(17, Veln(0, 0, ""));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(Record(a[0]).second.rfind("Icache check Range:4096,Accelerator Recover:Disable,", 0), 0u)
        << Record(a[0]).second;

    // Makes the next set of parameter 2 fail in the driver model. The host is then told that the
    // platform does not support the switch.
    log_dfx_sim_inject("set", 0, 0, 2, -5);
    a = Ask(17, Veln(1, 2, "1"));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(Record(a[0]), std::make_pair(1, std::string("This chip platform does not support set accelerator "
                                                           "recover switch")));
    // A value length that does not match the request.
    a = Ask(17, Le32(1) + Le32(1) + Le32(10) + "12");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(Record(a[0]), std::make_pair(1, std::string("The format of the received command is invalid")));

    hdcSimSetClientIdentity(4, 0);
    a = Ask(17, Veln(2, 0, ""));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(Record(a[0]),
              std::make_pair(1, std::string("Not support in container or virtualized device environment")));
    hdcSimSetClientIdentity(1, 0);
    log_dfx_sim_reset();
}

// ---------------------------------------------------------------- HBM

std::string Hbm(uint32_t op, const std::vector<std::pair<uint64_t, uint64_t>> &ranges = {},
                uint32_t magic = 0xA1A1A1A1, int32_t countOverride = -1)
{
    // Four 32-bit fields and then 16 bytes for each range, so two ranges make 48 bytes.
    // countOverride lets the count disagree with the ranges that follow; -1 means the true number.
    std::string s = Le32(magic) + Le32(4096) + Le32(op) +
                    Le32(countOverride >= 0 ? static_cast<uint32_t>(countOverride) : static_cast<uint32_t>(ranges.size()));
    for (auto r : ranges) {
        s += Le64(r.first) + Le64(r.second);
    }
    return s;
}

TEST_F(Halvrin, HbmSetsRangesInOrderAndAnyFailedRangeFails)
{
    Start();
    // The ranges are sent as numbers and reach the tester as hexadecimal text: 4096 to 8191
    // becomes 0x1000-0x1fff. Reading until the close keeps the end marker in the list, so the full
    // sequence can be compared.
    auto a = Ask(18, Hbm(0, {{4096, 8191}, {0x20000, 0x2ffff}}), nullptr, 30000, true);
    EXPECT_EQ(a, (std::vector<std::string>{"set addr success", kEnd}));
    std::string calls = ReadText(R("/jorvask.log"));
    EXPECT_EQ(calls, "--address 0x1000-0x1fff\n--address 0x20000-0x2ffff\n");
    EXPECT_NE(ReadText(R("/sudo.log")).find(R("/usr/bin/jorvask") + " --address 0x1000-0x1fff"), std::string::npos);

    Write(R("/fail_address"), "");
    a = Ask(18, Hbm(0, {{4096, 8191}, {0x20000, 0x2ffff}}), nullptr, 30000, true);
    // A failed range gives two answers, each with its own end marker. A reader that stops at the
    // first marker would miss the final result, which is why the session is read to its close.
    EXPECT_EQ(a, (std::vector<std::string>{"jorvask return error after execution", kEnd, "set addr fail", kEnd}));
    unlink(R("/fail_address").c_str());

    // One wrong thing in each row: a count of 5 with one range, a wrong magic, an unknown
    // operation and an empty message. All must fail the same check before the tester is started.
    struct Bad {
        std::string req;
        const char *text;
    } bad[] = {
        {Hbm(0, {{1, 2}}, 0xA1A1A1A1, 5), "check input validity failed"},
        {Hbm(0, {}, 0x12345678), "check input validity failed"},
        {Hbm(7), "check input validity failed"},
        {std::string(), "check input validity failed"},
    };
    for (const Bad &b : bad) {
        a = Ask(18, b.req, nullptr, 30000, true);
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(a[0], b.text) << OwnLog();
    }
    a = Ask(18, Hbm(1), nullptr, 30000, true);
    EXPECT_EQ(a, (std::vector<std::string>{"detect success", kEnd}));
    EXPECT_NE(ReadText(R("/jorvask.log")).find("--run -t 8\n"), std::string::npos);
    // Operation 2 differs from 1 by the added --free option, and the host gets the same answer for
    // both.
    a = Ask(18, Hbm(2), nullptr, 30000, true);
    EXPECT_EQ(a, (std::vector<std::string>{"detect success", kEnd}));
    EXPECT_NE(ReadText(R("/jorvask.log")).find("--run -t 8 --free\n"), std::string::npos);

    hdcSimSetClientIdentity(4, 0);
    EXPECT_EQ(Ask(18, Hbm(1), nullptr, 30000, true),
              (std::vector<std::string>{"prohibit container operate jorvask", kEnd}));
    hdcSimSetClientIdentity(1, 0);
    // Removing the program is the last step, since all the requests above need it.
    unlink(R("/usr/bin/jorvask").c_str());
    EXPECT_EQ(Ask(18, Hbm(1)), std::vector<std::string>{"jorvask not exist"});
}

// The tester's own test build over the page-scan model: it records ranges
// only when its parent is the daemon installed as "/var/halvrin".
TEST_F(Halvrin, TheTesterAcceptsTheDaemonOnlyAsVarHalvrin)
{
    constexpr uint64_t kBase = 0x100000000ULL;
    scan_pages::Memory memory(16ULL << 20, 0xA5);
    scan_pages::Layout layout;
    layout.base = kBase;
    layout.size = 16ULL << 20;
    layout.zones.push_back({"node0", {}});
    ASSERT_TRUE(scan_pages::Install(isolate::Root(), layout, memory));
    const std::string installed = R("/var/halvrin");
    const auto over = std::filesystem::copy_options::overwrite_existing;
    ASSERT_TRUE(std::filesystem::copy_file(HALVRIN_FAST, installed, over));
    ASSERT_TRUE(std::filesystem::copy_file(JORVASK_MODEL, R("/usr/bin/jorvask"), over));
    char want[64];
    // The tester records translated addresses, so the expected text is worked out with the same
    // page layout that was installed for it.
    std::snprintf(want, sizeof(want), "0x%lx-0x%lx\n", static_cast<unsigned long>(scan_pages::Translate(layout, 0x1000)),
                  static_cast<unsigned long>(scan_pages::Translate(layout, 0x1fff)));
    struct Case {
        std::string daemon;
        std::vector<std::string> answers;
        std::string recorded;
    } cases[] = {
        {HALVRIN_FAST, {"jorvask return error after execution", kEnd, "set addr fail", kEnd}, ""},
        {installed, {"set addr success", kEnd}, want},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.daemon);
        // Removes the record of the row before. An empty file list in a refused row must not be
        // hidden by an older success.
        unlink(R("/usr/bin/error_addr").c_str());
        Start(c.daemon.c_str());
        EXPECT_EQ(Ask(18, Hbm(0, {{0x1000, 0x1fff}}), nullptr, 30000, true), c.answers) << OwnLog();
        EXPECT_EQ(ReadText(R("/usr/bin/error_addr")), c.recorded);
        StopDaemon();
    }
}

TEST_F(Halvrin, HbmRunsOneAtATimeAndStopsWhenTheHostLeaves)
{
    // The marker must exist before the request, or the run would end at once and there would be
    // nothing to collide with.
    Write(R("/hold_run"), "");
    Start();
    wirepeer::Peer first;
    ASSERT_TRUE(first.Connect(0, kServerType));
    ASSERT_EQ(first.SendMsg(wirepeer::Data(18, 6, Hbm(1))), 0);
    // The recorded call proves that the first run is under way, so the two requests below meet a
    // flag that is already taken.
    ASSERT_TRUE(WaitFor([] { return ReadText(R("/jorvask.log")).find("--run") != std::string::npos; }, 60000));
    // A second run while the first holds the run flag, from two hosts at once.
    std::vector<std::string> second, third;
    std::thread t1([&] { second = Ask(18, Hbm(1)); });
    // A request to set ranges is refused as well, so the flag covers all use of the tester and not
    // just runs.
    std::thread t2([&] { third = Ask(18, Hbm(0, {{1, 2}})); });
    t1.join();
    t2.join();
    EXPECT_EQ(second, std::vector<std::string>{"prohibit concurrent jorvask execution"});
    EXPECT_EQ(third, std::vector<std::string>{"prohibit concurrent jorvask execution"});
    first.Close();
    ASSERT_TRUE(WaitFor([] { return Exists(R("/stopped")); }, 30000)) << OwnLog() << ReadText(log_);
    EXPECT_NE(ReadText(R("/jorvask.log")).find("--stop"), std::string::npos);
    // The run has ended: the next one is admitted.
    unlink(R("/hold_run").c_str());
    // Repeated because the first run still needs a moment to end and give the flag back after the
    // stop call.
    EXPECT_TRUE(WaitFor([&] { return Ask(18, Hbm(1)) == std::vector<std::string>{"detect success"}; }, 60000));
}


// ---------------------------------------------------------------- file monitor

const std::string kQlom = "/var/log/npu/qlom_logs";
const std::string kCores = "/var/log/npu/coredump";
const std::string kSlog = "/var/log/npu/slog";

// Moves a tree laid out elsewhere into place at once, as a finished dump is.
void Place(const std::string &staged, const std::string &target)
{
    // rename needs an existing parent directory. The tree then appears with all its files in one
    // step, so a watcher cannot see it half written.
    CreateLogDirRecursive(target.substr(0, target.rfind('/')).c_str());
    ASSERT_EQ(rename(staged.c_str(), target.c_str()), 0) << strerror(errno);
}

TEST_F(Halvrin, FileMonitorSendsWhatExistsThenEachNewFile)
{
    // What exists before the host connects.
    Write(R(kQlom + "/device-1/dump1/a.txt"), "bbox a");
    Write(R(kQlom + "/device-1/history.log"), "history 1");
    // Eleven levels below the device directory lie beyond the depth that is searched, so the file
    // at the bottom must not arrive.
    std::string deep = kQlom + "/device-1";
    for (int i = 0; i < 11; ++i) {
        deep += "/l" + std::to_string(i);
    }
    Write(R(deep + "/too_deep.txt"), "deep");
    Write(R("/secret/key"), "secret");
    symlink(R("/secret/key").c_str(), R(kQlom + "/device-1/link.txt").c_str());
    Write(R(kCores + "/stackcore.top"), "top core", 0440);
    Write(R(kCores + "/app/stackcore.1"), "app core", 0440);
    // The mode tells a finished core from one still being written: 0440 is sent, and 0640 is left
    // alone although the name fits.
    Write(R(kCores + "/app/stackcore.partial"), "partial", 0640);
    Write(R(kCores + "/app/notacore"), "x", 0440);
    symlink(R("/secret/key").c_str(), R(kCores + "/app/stackcore.link").c_str());
    Write(R(kSlog + "/debug/device-app-1/x.log"), "x log");
    Write(R(kSlog + "/debug/device-app-1/sub/y.log"), "y log");
    // Two directories below the application directory is one too many. The file beside it in sub
    // is sent, which fixes the limit at one level.
    Write(R(kSlog + "/debug/device-app-1/sub/sub2/z.log"), "too deep");
    Write(R(kSlog + "/debug/other/o.log"), "not an application directory");
    symlink(R("/secret").c_str(), R(kSlog + "/debug/device-app-link").c_str());
    CreateLogDirRecursive(R(kSlog + "/run").c_str());
    Write(R("/etc/varnok/devices"), "0 0\n1 1\n");
    Start();
    Write(R(kSlog + "/ovrapin/ovrapinlog.old"), "rotated before");

    Subscriber host;
    // The host's own name becomes part of the remote path for cores and logs but not for the
    // qlom_logs tree. Files lying directly in the core directory get a dot as their directory.
    ASSERT_EQ(host.Open("dev-os-3"), 0);
    struct Want {
        std::string remote, local;
    } first[] = {
        {"qlom_logs/device-1/dump1/a.txt", kQlom + "/device-1/dump1/a.txt"},
        {"qlom_logs/device-1/history.log", kQlom + "/device-1/history.log"},
        {"stackcore/dev-os-3/./stackcore.top", kCores + "/stackcore.top"},
        {"stackcore/dev-os-3/app/stackcore.1", kCores + "/app/stackcore.1"},
        {"slog/dev-os-3/debug/device-app-1/x.log", kSlog + "/debug/device-app-1/x.log"},
        {"slog/dev-os-3/debug/device-app-1/sub/y.log", kSlog + "/debug/device-app-1/sub/y.log"},
    };
    for (const Want &w : first) {
        ASSERT_TRUE(host.Has(w.remote)) << w.remote << OwnLog();
        EXPECT_EQ(host.Got(w.remote), ReadText(R(w.local))) << w.remote;
    }
    ASSERT_TRUE(host.Has("slog/dev-os-3/ovrapin/ovrapinlog"));
    // The daemon keeps writing to this file, so the received copy can be shorter than the present
    // one. It must equal the beginning.
    EXPECT_EQ(OwnLog().rfind(host.Got("slog/dev-os-3/ovrapin/ovrapinlog"), 0), 0u) << "a prefix of the growing own log";
    EXPECT_TRUE(OwnLogHas("get file list failed, depth = 0"));

    // Waits until the watches are in place. What is created from here on has to arrive through
    // notifications and not through the first listing.
    ASSERT_TRUE(OwnLogHas("device app add notify monitor success"));
    // Then: a device directory that appears is watched and sent whole.
    Write(R("/stage/device-0/first/f.txt"), "first dump");
    Write(R("/stage/device-0/history.log"), "history 0");
    Place(R("/stage/device-0"), R(kQlom + "/device-0"));
    ASSERT_TRUE(host.Has("qlom_logs/device-0/first/f.txt")) << OwnLog();
    EXPECT_EQ(host.Got("qlom_logs/device-0/first/f.txt"), "first dump");
    // A new dump directory arrives after its delay with history.log.
    int histories = host.Arrivals("qlom_logs/device-0/history.log");
    CreateLogDirRecursive(R(kQlom + "/device-0/dump2").c_str());
    Write(R(kQlom + "/device-0/dump2/g.txt"), "second dump");
    symlink(R("/secret/key").c_str(), R(kQlom + "/device-0/late_link").c_str());
    // A stack core created in a watched directory, one with too long a name,
    // and an application directory under run.
    Write(R(kCores + "/app/stackcore.new"), "new core", 0440);
    // The name of 70 characters is too long for the daemon's buffer. The failed copy is logged,
    // the file is not sent, and the watch goes on.
    Write(R(kCores + "/app/stackcore." + std::string(60, 'n')), "long", 0440);
    CreateLogDirRecursive(R(kSlog + "/run/device-app-2").c_str());
    Write(R(kSlog + "/run/device-app-2/r.log"), "run log");
    Write(R(kSlog + "/run/device-app-2/lvl/r2.log"), "one more level");
    Write(R(kSlog + "/run/device-app-2/lvl/lvl2/r3.log"), "too deep");
    // A log class that appears later.
    Write(R("/stage/security/device-app-3/s.log"), "security log");
    Place(R("/stage/security"), R(kSlog + "/security"));

    ASSERT_TRUE(host.Has("stackcore/dev-os-3/app/stackcore.new")) << OwnLog();
    EXPECT_EQ(host.Got("stackcore/dev-os-3/app/stackcore.new"), "new core");
    ASSERT_TRUE(host.Has("slog/dev-os-3/security/device-app-3/s.log"));
    ASSERT_TRUE(host.Has("qlom_logs/device-0/dump2/g.txt", 60000)) << OwnLog();
    EXPECT_EQ(host.Got("qlom_logs/device-0/dump2/g.txt"), "second dump");
    // history.log had already arrived once, so only a rising number of arrivals shows that it was
    // sent again together with the new dump.
    EXPECT_TRUE(WaitFor([&] { return host.Arrivals("qlom_logs/device-0/history.log") > histories; }, 60000));
    ASSERT_TRUE(host.Has("slog/dev-os-3/run/device-app-2/r.log", 60000)) << OwnLog();
    ASSERT_TRUE(host.Has("slog/dev-os-3/run/device-app-2/lvl/r2.log"));
    EXPECT_EQ(host.Got("slog/dev-os-3/run/device-app-2/lvl/r2.log"), "one more level");
    EXPECT_TRUE(OwnLogHas("strcpy_s failed"));

    // The own log rotated as the log daemons rotate it: the old one under
    // its modification stamp, then the new one.
    const std::string own = R(kSlog + "/ovrapin/ovrapinlog");
    ASSERT_EQ(rename(own.c_str(), (own + ".old").c_str()), 0);
    Write(own, "fresh own log\n");
    std::string rotated;
    ASSERT_TRUE(WaitFor([&] {
        for (const std::string &n : host.Names()) {
            // An earlier rotated log may arrive under the same pattern. It is told apart by its
            // content, written above as "rotated before".
            if (n.rfind("slog/dev-os-3/ovrapin/ovrapinlog_", 0) == 0 && host.Got(n) != "rotated before") {
                rotated = n;
            }
        }
        return !rotated.empty();
    }, 30000)) << OwnLog();
    struct stat st;
    ASSERT_EQ(stat((own + ".old").c_str(), &st), 0);
    struct tm tmv;
    localtime_r(&st.st_mtime, &tmv);
    char stamp[64];
    // The remote name carries the modification time in local time down to milliseconds; 123456789
    // nanoseconds give 123. The milliseconds keep two rotations within one second apart.
    std::snprintf(stamp, sizeof(stamp), "%04d%02d%02d%02d%02d%02d%03ld", tmv.tm_year + 1900, tmv.tm_mon + 1,
                  tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, st.st_mtim.tv_nsec / 1000000);
    EXPECT_EQ(rotated, std::string("slog/dev-os-3/ovrapin/ovrapinlog_") + stamp);
    EXPECT_EQ(host.Got(rotated), ReadText(own + ".old"));
    EXPECT_TRUE(WaitFor([&] { return host.Got("slog/dev-os-3/ovrapin/ovrapinlog").rfind("fresh own log", 0) == 0; },
                        30000));

    // Nothing outside the trees, nothing incomplete, nothing too deep.
    for (const auto &kv : host.Files()) {
        EXPECT_EQ(kv.second.find("secret"), std::string::npos) << kv.first;
        // Each text belongs to one file that was laid out to be skipped, for its link, mode, name,
        // depth or place, so a hit names the broken rule.
        for (const char *never : {"link", "partial", "notacore", "too_deep", "sub2", "lvl2", "other/", "nnnnn"}) {
            EXPECT_EQ(kv.first.find(never), std::string::npos) << kv.first;
        }
    }
    // The session is still open: skipped entries and failed copies do not end the monitoring.
    EXPECT_FALSE(host.closed());
}

TEST_F(Halvrin, FileMonitorSendsNoFileSwappedForALink)
{
    Write(R("/secret/key"), "secret bytes", 0600);
    std::vector<std::string> cores;
    for (int i = 1; i <= 6; ++i) {
        cores.push_back(kCores + "/stackcore." + std::to_string(i));
        Write(R(cores.back()), "core " + std::to_string(i), 0440);
    }
    Start();
    Subscriber host;
    std::atomic<bool> swapped{false};
    host.BeforeAnswer([&](const std::string &name) {
        // The prefix is tested first so that a file of another kind does not use up the flag.
        // exchange returns the former value, so the swap is done once, at the first core.
        if (name.rfind("stackcore/", 0) != 0 || swapped.exchange(true)) {
            return;
        }
        for (const std::string &c : cores) {
            // Compares the last path parts, because the remote and the local paths differ. The
            // core being sent stays a regular file and the other five become links.
            if (c.substr(c.rfind('/')) != name.substr(name.rfind('/'))) {
                SwapForLink(R(c), R("/secret/key"));
            }
        }
    });
    ASSERT_EQ(host.Open("dev-os-3"), 0);
    // The own log is sent after every stack core of the connection.
    ASSERT_TRUE(host.Has("slog/dev-os-3/ovrapin/ovrapinlog")) << OwnLog();
    EXPECT_TRUE(swapped);
    int cores_sent = 0;
    for (const auto &kv : host.Files()) {
        EXPECT_EQ(kv.second.find("secret"), std::string::npos) << kv.first;
        cores_sent += kv.first.rfind("stackcore/", 0) == 0 ? 1 : 0;
    }
    // Exactly one core: the links are recognised when their turn comes, although they were regular
    // files when the directory was listed.
    EXPECT_EQ(cores_sent, 1);
}

TEST_F(Halvrin, FileMonitorRefusalsAndASecondHost)
{
    Write(R(kCores + "/stackcore.1"), "core", 0440);
    Start();
    // A wrong prefix, a missing number and a number of three digits. Opening still returns 0,
    // because the slot is granted before the name is looked at, and the session is closed
    // afterwards.
    for (const std::string &bad : {std::string("host-3"), std::string("dev-os-/"), std::string("dev-os-123")}) {
        SCOPED_TRACE(bad);
        Subscriber host;
        ASSERT_EQ(host.Open(bad), 0);
        EXPECT_TRUE(OwnLogHas("check message from host failed"));
        EXPECT_TRUE(WaitFor([&] { return host.closed(); }, 60000)) << "the slot server ends the session";
        EXPECT_TRUE(host.Names().empty());
    }
    Subscriber first;
    ASSERT_EQ(first.Open("dev-os-3"), 0);
    ASSERT_TRUE(first.Has("stackcore/dev-os-3/./stackcore.1"));
    Subscriber second;
    // The one place for a monitoring host is taken, so the acknowledgement itself carries the
    // overload code 3.
    EXPECT_EQ(second.Open("dev-os-4"), 3);
}

TEST_F(Halvrin, FilesCreatedWhileNoHostWasThereArriveAtTheNextConnection)
{
    Write(R(kQlom + "/device-0/d1/a.txt"), "a");
    CreateLogDirRecursive(R(kSlog + "/run").c_str());
    Start();
    {
        Subscriber host;
        ASSERT_EQ(host.Open("dev-os-3"), 0);
        ASSERT_TRUE(host.Has("qlom_logs/device-0/d1/a.txt"));
        ASSERT_TRUE(OwnLogHas("device app add notify monitor success"));
        // Delayed sends still pending when the host leaves.
        CreateLogDirRecursive(R(kQlom + "/device-0/pending").c_str());
        Write(R(kQlom + "/device-0/pending/p.txt"), "p");
        Write(R(kCores + "/stackcore.pending"), "pc", 0440);
        CreateLogDirRecursive(R(kSlog + "/run/device-app-p").c_str());
        Write(R(kSlog + "/run/device-app-p/p.log"), "pl");
        // Three sends must be pending before the host leaves: the dump directory, the core and the
        // application directory. Leaving earlier would not test what happens to them.
        ASSERT_TRUE(WaitFor([] { return Count(OwnLog(), "delayed by") >= 3; }, 60000)) << OwnLog();
    }
    EXPECT_TRUE(OwnLogHas("session monitor exit"));
    // While no host is there.
    Write(R(kQlom + "/device-0/d2/b.txt"), "b");
    Write(R(kCores + "/stackcore.2"), "core 2", 0440);
    Write(R(kSlog + "/run/device-app-9/n.log"), "n");
    // Past every delay: no send was tried on the ended session.
    ASSERT_TRUE(WaitFor([] { return Count(OwnLog(), "dropped, its session ended") >= 3; }, 30000)) << OwnLog();
    // A pending send has to be dropped as soon as it finds its session ended. This text would show
    // that a send on the dead handle was tried.
    EXPECT_EQ(OwnLog().find("sync file check handle failed"), std::string::npos) << OwnLog();

    Subscriber again;
    ASSERT_EQ(again.Open("dev-os-3"), 0);
    for (const char *name : {"qlom_logs/device-0/d1/a.txt", "qlom_logs/device-0/d2/b.txt",
                             "qlom_logs/device-0/pending/p.txt", "stackcore/dev-os-3/./stackcore.2",
                             "stackcore/dev-os-3/./stackcore.pending", "slog/dev-os-3/run/device-app-9/n.log",
                             "slog/dev-os-3/run/device-app-p/p.log"}) {
        // The list covers files sent before, files whose send was dropped and files made without a
        // host. All come with the new connection, since it begins with a full listing.
        EXPECT_TRUE(again.Has(name)) << name;
    }
    again.Close();
    int st = StopDaemon();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << ReadText(log_);
    EXPECT_EQ(ReadText(log_).find("Sanitizer"), std::string::npos) << ReadText(log_);
}

TEST_F(Halvrin, AGrowingOwnLogIsSentAgainOncePerScan)
{
    Start();
    Subscriber host;
    ASSERT_EQ(host.Open("dev-os-3"), 0);
    const std::string name = "slog/dev-os-3/ovrapin/ovrapinlog";
    ASSERT_TRUE(host.Has(name));
    // The own log grows all the time; it is sent again only when a scan
    // (a minute; a tenth of it in the test build) finds it changed.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // The loop ends by itself after about 60 seconds, longer than the wait of 45 seconds, so
        // the log grows during the whole measurement.
        for (int i = 0; !done && i < 600; ++i) {
            std::ofstream(R(kSlog + "/ovrapin/ovrapinlog"), std::ios::app) << "line " << i << "\n";
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    bool twice = WaitFor([&] { return host.Times(name).size() >= 3; }, 45000);
    done = true;
    // The thread is joined before the assertion. An assertion that returned with the thread still
    // joinable would end the test program.
    writer.join();
    ASSERT_TRUE(twice) << host.Times(name).size();
    auto t = host.Times(name);
    // The first arrival belongs to the connection and not to a scan, so the distance is taken
    // between the second and the third. Six seconds are expected, with half a second allowed for
    // delays.
    EXPECT_GE(t[2] - t[1], std::chrono::milliseconds(5500));
}

TEST_F(Halvrin, StackCoresAreAgedWithoutAHost)
{
    for (int i = 0; i < 53; ++i) {
        char name[32];
        // The cores are written in the order of their two-digit numbers. With 53 files and 50
        // kept, numbers 00 to 02 are the oldest and have to go.
        std::snprintf(name, sizeof(name), "/stackcore.%02d", i);
        Write(R(kCores + "/app" + name), "core", 0440);
    }
    Start();
    EXPECT_TRUE(WaitFor([] { return dtest::ListDir(R(kCores + "/app")).size() == 50; }, 30000)) << OwnLog();
    for (const char *gone : {"/stackcore.00", "/stackcore.01", "/stackcore.02"}) {
        EXPECT_FALSE(Exists(R(kCores + "/app" + gone))) << gone;
    }
}

TEST_F(Halvrin, TooManyCoreDirectoriesKeepTheServerDown)
{
    // More directories than the monitor can register. Its component then fails to register and the
    // server stays down, while the rest of the daemon starts and stops normally.
    for (int i = 0; i < 70; ++i) {
        CreateLogDirRecursive(R(kCores + "/d" + std::to_string(i)).c_str());
    }
    Start(HALVRIN_FAST, PLUGIN_GOOD_DIR, {"-n"}, false);
    EXPECT_TRUE(OwnLogHas("register file monitor component error"));
    EXPECT_TRUE(OwnLogHas("halvrin process started..."));
    EXPECT_FALSE(Exists(SocketPath()));
    int st = StopDaemon();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// The real delays: a new stack core is sent ten seconds after it appeared.
TEST_F(Halvrin, RealDelayOfANewStackCore)
{
    Start(HALVRIN_REAL);
    Subscriber host;
    ASSERT_EQ(host.Open("dev-os-3"), 0);
    ASSERT_TRUE(OwnLogHas("device app add notify monitor success"));
    auto t0 = std::chrono::steady_clock::now();
    Write(R(kCores + "/stackcore.slow"), "slow core", 0440);
    ASSERT_TRUE(host.Has("stackcore/dev-os-3/./stackcore.slow", 60000)) << OwnLog();
    // The clock was started before the file was written, so the measured time cannot be too short
    // on that account. One second below the ten is allowed for.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(9));
}

} // namespace
