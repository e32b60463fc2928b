// Ring-file operation log: line limit, rotation threshold, modes, links and
// concurrent rotation.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "ring_log.h"
#include "rotation_race.h"

namespace {

class RingLogTest : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override
    {
        char tmpl[] = "/tmp/ringlog_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        setenv("TORVEL_ROOT", root.c_str(), 1);
        RingLogSetVariant(&g_ring_log_brennik);
        ASSERT_EQ(MkdirLogPath(), 0);
    }
    void TearDown() override
    {
        RingLogSetVariant(&g_ring_log_brennik);
        std::string cmd = "rm -rf " + root;
        ASSERT_EQ(system(cmd.c_str()), 0);
        unsetenv("TORVEL_ROOT");
    }
    std::string Path(const char *rel) const { return root + rel; }
    std::string Live() const { return Path("/var/log/quesmir/upgrade_crl.log"); }
    static std::string Slurp(const std::string &p)
    {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static off_t SizeOf(const std::string &p)
    {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
    }
    static mode_t ModeOf(const std::string &p)
    {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    static void Fill(const std::string &p, size_t n)
    {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << std::string(n, 'x');
    }
};

TEST_F(RingLogTest, LineLimitAndCreationMode)
{
    std::string ok(1024, 'a');
    std::string over(1025, 'b');
    testing::internal::CaptureStdout();
    PrintLog("%s", ok.c_str());
    PrintLog("%s", over.c_str());
    PrintLog(nullptr);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "copy format to msg failed");
    EXPECT_EQ(Slurp(Live()), ok);
    EXPECT_EQ(ModeOf(Live()), 0600u);
    EXPECT_EQ(ModeOf(Path("/var/log/quesmir")), 0750u);
}

TEST_F(RingLogTest, RotationThreshold)
{
    struct {
        size_t line;
        bool rotates;
    } cases[] = {{1024, true}, {1023, false}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.line);
        unlink((Live() + ".old").c_str());
        Fill(Live(), RING_LOG_MAX_SIZE - 1024);
        PrintLog("%s", std::string(c.line, 'L').c_str());
        if (c.rotates) {
            EXPECT_EQ(SizeOf(Live() + ".old"), (off_t)(RING_LOG_MAX_SIZE - 1024));
            EXPECT_EQ(ModeOf(Live() + ".old"), 0440u);
            EXPECT_EQ(SizeOf(Live()), (off_t)c.line);
            EXPECT_EQ(ModeOf(Live()), 0600u);
            EXPECT_EQ(SizeOf(Path("/var/log/quesmir/upgrade_crl.lock")), 0);  // the lock file stays
        } else {
            EXPECT_EQ(SizeOf(Live() + ".old"), -1);
            EXPECT_EQ(SizeOf(Live()), (off_t)(RING_LOG_MAX_SIZE - 1024 + c.line));
        }
    }
}

TEST_F(RingLogTest, RotationReplacesAnOlderPreviousLog)
{
    Fill(Live() + ".old", 10);
    chmod((Live() + ".old").c_str(), 0440);
    Fill(Live(), RING_LOG_MAX_SIZE);
    PrintLog("new line");
    EXPECT_EQ(SizeOf(Live() + ".old"), (off_t)RING_LOG_MAX_SIZE);
    EXPECT_EQ(Slurp(Live()), "new line");
}

TEST_F(RingLogTest, SymbolicLinkSilencesTheLog)
{
    std::string target = Path("/target");
    Fill(target, 0);
    ASSERT_EQ(symlink(target.c_str(), Live().c_str()), 0);
    testing::internal::CaptureStdout();
    PrintLog("secret %d", 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(SizeOf(target), 0);
}

TEST_F(RingLogTest, RotationThatCannotHappenStillKeepsTheLine)
{
    Fill(Live(), RING_LOG_MAX_SIZE);
    // A directory in place of the lock file: the lock cannot be taken.
    ASSERT_EQ(mkdir(Path("/var/log/quesmir/upgrade_crl.lock").c_str(), 0700), 0);
    PrintLog("kept");
    EXPECT_EQ(SizeOf(Live()), (off_t)(RING_LOG_MAX_SIZE + 4));
    EXPECT_EQ(SizeOf(Live() + ".old"), -1);
}

TEST_F(RingLogTest, ConcurrentRunsRotateOnce)
{
    const size_t start = RING_LOG_MAX_SIZE - 100;
    Fill(Live(), start);
    const int kRuns = 4;
    pid_t pids[kRuns];
    for (int i = 0; i < kRuns; i++) {
        pids[i] = fork();
        ASSERT_GE(pids[i], 0);
        if (pids[i] == 0) {
            PrintLog("run %d %s\n", i, std::string(200, 'r').c_str());
            _exit(0);
        }
    }
    for (pid_t p : pids) {
        int status = 0;
        waitpid(p, &status, 0);
        EXPECT_EQ(status, 0);
    }
    // One rotation: the previous log is the original file, every line is in the live log.
    EXPECT_EQ(SizeOf(Live() + ".old"), (off_t)start);
    std::string live = Slurp(Live());
    for (int i = 0; i < kRuns; i++) {
        EXPECT_NE(live.find("run " + std::to_string(i) + " "), std::string::npos) << i;
    }
}

TEST_F(RingLogTest, TwoRunsRotatingAThousandTimesLoseNoLineAndNoPreviousLog)
{
    Fill(Live() + ".old", RING_LOG_MAX_SIZE);
    rotation_race::Race race;
    race.live = Live();
    race.old = Live() + ".old";
    race.keep = Path("/keep");
    race.full = RING_LOG_MAX_SIZE;
    race.minRotated = RING_LOG_ROTATE_SIZE + 1;
    race.print = [](int run, int line) { PrintLog("run %d line %04d\n", run, line); };
    rotation_race::Run(race, 2, 1000);
    EXPECT_EQ(SizeOf(Path("/var/log/quesmir/upgrade_crl.lock")), 0);
}

TEST_F(RingLogTest, UpgradeToolVariant)
{
    RingLogSetVariant(&g_ring_log_quesmir);
    PrintLog("%s MINOR %s %s %s Firmware text\n", "UPGRADE", "root", "t", "127.0.0.1");
    std::string live = Path("/var/log/quesmir/upgrade.log");
    EXPECT_EQ(Slurp(live), "UPGRADE MINOR root t 127.0.0.1 Firmware text\n");
    EXPECT_EQ(ModeOf(live), 0640u);
}

TEST(RingLogHelpers, CatStrAndRootPaths)
{
    char buf[8];
    struct {
        const char *a;
        const char *b;
        size_t cap;
        int ret;
        const char *out;
    } cases[] = {{"abc", "de", 8, 0, "abcde"}, {"abcd", "efg", 8, 0, "abcdefg"}, {"abcd", "efgh", 8, -1, nullptr},
                 {"", "", 1, 0, ""}};
    for (auto &c : cases) {
        EXPECT_EQ(CatStr(c.a, strlen(c.a), c.b, strlen(c.b), buf, c.cap), c.ret);
        if (c.ret == 0) {
            EXPECT_STREQ(buf, c.out);
        }
    }
    EXPECT_EQ(CatStr(nullptr, 0, "a", 1, buf, 8), -1);
    char path[64];
    setenv("TORVEL_ROOT", "/tmp/r/", 1);
    ASSERT_EQ(TorvelRootPath("/etc/pss.cfg", path, sizeof(path)), 0);
    EXPECT_STREQ(path, "/tmp/r/etc/pss.cfg");
    unsetenv("TORVEL_ROOT");
    ASSERT_EQ(TorvelRootPath("/etc/pss.cfg", path, sizeof(path)), 0);
    EXPECT_STREQ(path, "/etc/pss.cfg");
    EXPECT_EQ(TorvelRootPath("/etc/pss.cfg", path, 5), -1);
    char ts[128];
    GetTimeStamp(sizeof(ts), ts);
    EXPECT_EQ(strlen(ts), 19u);
    EXPECT_EQ(OpenByMode(std::string(4096, 'a').c_str(), O_RDONLY, 0), -1);
}

}  // namespace
