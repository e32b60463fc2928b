// The daemons' test waits and process helpers: a condition that comes and
// one that never does, a server socket that exists before it listens, and a
// stopped program taking what it started with it.
#include "dlog_sink.h"
#include "proc_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(WaitFor, AConditionThatComesEndsTheWaitAndOneThatNeverComesEndsAtTheDeadline)
{
    std::atomic<bool> flag{false};
    std::thread t([&] {
        std::this_thread::sleep_for(30ms);
        flag = true;
    });
    EXPECT_TRUE(dtest::WaitFor([&] { return flag.load(); }, 60000));
    t.join();

    auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(dtest::WaitFor([] { return false; }, 200));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 200ms);
}

// The log daemon's stand-in: a line that comes is awaited; once the writers
// are done, Settle makes the absence of a line a fact rather than a guess.
TEST(DlogSink, LinesAreAwaitedAndSettleReadsEverythingSentBefore)
{
    char dir[] = "/tmp/dlog_sink_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    {
        dtest::DlogSink sink(dir);
        EXPECT_TRUE(sink.Settle()) << "nothing sent: settles at once";
        EXPECT_EQ(sink.All(), "");
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof(a.sun_path), "%s/usr/slog/slog", dir);
        for (int i = 0; i < 50; i++) {
            std::string line = std::string(32, '\0') + "line " + std::to_string(i);
            ASSERT_EQ(sendto(fd, line.data(), line.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a)),
                      static_cast<ssize_t>(line.size()));
        }
        close(fd);
        ASSERT_TRUE(sink.Settle());
        EXPECT_EQ(sink.Count("line "), 50u) << "every line sent before is read";
        EXPECT_TRUE(sink.Has("line 49"));
        EXPECT_FALSE(sink.Has("settles")) << "the markers are not kept";
        EXPECT_FALSE(sink.WaitHas("never sent", 200));
    }
    for (const char *sub : {"/usr/slog", "/usr"}) {
        rmdir((std::string(dir) + sub).c_str());
    }
    rmdir(dir);
}

TEST(UnixListening, TheSocketFileComesBeforeTheListen)
{
    char dir[] = "/tmp/proc_helpers_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/svc";
    EXPECT_FALSE(dtest::UnixListening(path)) << "no file";

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    EXPECT_TRUE(dtest::Exists(path));
    EXPECT_FALSE(dtest::UnixListening(path)) << "bound, not listening";
    ASSERT_EQ(listen(fd, 4), 0);
    EXPECT_TRUE(dtest::UnixListening(path));
    close(fd);
    unlink(path.c_str());

    // A server that binds under a temporary name and renames the file into
    // place once it listens: the file alone says it is ready.
    std::string bound = std::string(dir) + "/svc.bound";
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", bound.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    EXPECT_FALSE(dtest::UnixListening(path)) << "not yet renamed";
    ASSERT_EQ(rename(bound.c_str(), path.c_str()), 0);
    EXPECT_TRUE(dtest::UnixListening(path)) << "renamed into place";
    close(fd);
    unlink(path.c_str());
    rmdir(dir);
}

// The program starts a helper that would run for ten minutes holding the
// write end of a pipe, as a script a daemon started holds the test's output.
// Stopping the program ends the helper too: the pipe reaches its end.
TEST(Stop, EndsWhatTheSpawnedProgramStarted)
{
    int p[2];
    ASSERT_EQ(pipe2(p, 0), 0);
    std::string script = "sleep 600 >&" + std::to_string(p[1]) + " & echo started >&" + std::to_string(p[1]) +
                         "; wait";
    pid_t pid = dtest::Spawn("/bin/sh", {"-c", script});
    ASSERT_GT(pid, 0);
    close(p[1]);
    char buf[16];
    ASSERT_GT(read(p[0], buf, sizeof(buf)), 0) << "the helper started";
    int st = dtest::Stop(pid, SIGKILL);
    EXPECT_TRUE(WIFSIGNALED(st));
    pollfd pf{p[0], POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 60000), 1) << "the helper still holds the pipe a minute later";
    EXPECT_EQ(read(p[0], buf, sizeof(buf)), 0) << "end of the pipe: no writer is left";
    close(p[0]);
}

}  // namespace
