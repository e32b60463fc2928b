// Start-up environment: command line options, the passwd and common
// environment readers, the boot trace, the child error pipe and the
// scheduling type table.
#include "felkirn_log.h"
#include "process_start.h"
#include "sched_policy.h"
#include "sys_env.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace Felkirn;

// Checks SystemEnv and its helper functions against files written under the temporary root, mostly
// as tables of input and expected result. A typical case writes a fake /proc or /etc file, builds
// a new SystemEnv so nothing carries over from the row before, calls one reader, and compares the
// value or the captured log text. The home variable and the boot timer are process-wide, so the
// tests that change them reset them. The pipe tests use real descriptors, and the memory limit
// test works in a forked child.
const std::string g_root = felkirn_test::Root();

TEST(Cmdline, ValuesOfAKey)
{
    struct Case {
        const char *line;
        const char *key;
        std::set<std::string> want;
    } cases[] = {
        {"console=ttyAMA0 felkirn=nowatchdog,em quiet", "felkirn", {"nowatchdog", "em"}},
        {"felkirn=nowatchdog,,nowatchdog\n", "felkirn", {"nowatchdog"}},
        // The key inside another parameter's value is not the key.
        {"initrd=/boot/felkirn.img felkirn=em", "felkirn", {"em"}},
        {"initrd=/boot/felkirn.img", "felkirn", {}},
        {"xfelkirn=em felkirn2=x", "felkirn", {}},
        {"zqvmode=kernel_utils_x", "zqvmode", {"kernel_utils_x"}},
        {"felkirn=", "felkirn", {}},
        {"", "felkirn", {}},
    };
    // Empty pieces are dropped and repeats fold into the set: "nowatchdog,,nowatchdog\n" gives
    // just {"nowatchdog"}, without the newline. A key has to match as a whole word, so neither
    // "xfelkirn" nor "felkirn2" counts as "felkirn".
    for (const Case &c : cases) {
        EXPECT_EQ(GetCmdlineValues(c.line, c.key, ','), c.want) << c.line;
    }
}

TEST(Cmdline, BootArgumentsSetTheSwitchesAndTheStartupYaml)
{
    felkirn_test::LogCapture log;
    std::string dir = std::string(kPmCfgDir);
    // Both yaml files have to exist for their rows; missing.yaml is never written, and the row
    // naming it expects an empty start-up path.
    felkirn_test::WriteFile(dir + "alt.yaml", "x");
    felkirn_test::WriteFile(dir + kSuspendResumeYaml, "x");
    struct Case {
        std::string cmdline;
        bool watchdog, zqv, em;
        std::string yaml;
    } cases[] = {
        {"root=/dev/vda felkirn=nowatchdog,boot:alt.yaml,em zqvmode=kernel_utils,other", true, true, true,
         dir + "alt.yaml"},
        {"felkirn=boot:alt.yaml reboot_reason=AP_RESUME_FAIL", false, false, false, dir + kSuspendResumeYaml},
        {"felkirn=boot:missing.yaml zqvmode=kernel_utils_more", false, false, false, ""},
        {"quiet", false, false, false, ""},
    };
    // "kernel_utils_more" must leave the zqv switch off: the value is compared whole, not by its
    // beginning.
    for (const Case &c : cases) {
        felkirn_test::WriteFile("/proc/cmdline", c.cmdline + "\n");
        log.Clear();
        SystemEnv env;
        env.ReadBootArgs();
        // Runs after ReadBootArgs because the reboot reason has the last word: the second row
        // names alt.yaml but also carries AP_RESUME_FAIL, and ends with the suspend-resume yaml.
        env.UpdateStartupYamlFromRebootReason();
        EXPECT_EQ(env.DisableWatchDog(), c.watchdog) << c.cmdline;
        EXPECT_EQ(env.ZqvcoreEnable(), c.zqv) << c.cmdline;
        EXPECT_EQ(env.OptionalCfgs().count("emService.yaml") == 1, c.em) << c.cmdline;
        std::string want = c.yaml.empty() ? "" : g_root + c.yaml;
        EXPECT_EQ(env.CmdlineStartupYaml(), want) << c.cmdline;
        std::string path = "default.yaml";
        // The caller's path is replaced when the command line chose a yaml; otherwise it must come
        // back untouched, here as "default.yaml".
        env.GetStartupYamlFromCmdline(path);
        EXPECT_EQ(path, want.empty() ? "default.yaml" : want);
        if (c.cmdline == "quiet") {
            EXPECT_TRUE(log.Has("key=felkirn not found in cmdline."));
            EXPECT_TRUE(log.Has("key=zqvmode not found in cmdline."));
        }
    }
}

TEST(Cmdline, OptionalConfigurationNeedsTheCommandLine)
{
    felkirn_test::LogCapture log;
    SystemEnv env;
    // The directory plays no part in the check: the optional entry is listed by its bare file
    // name, emService.yaml. A file that is not on the optional list, such as other.yaml, needs no
    // switch.
    EXPECT_FALSE(env.IsOptionalCfgEnabled("/etc/x/emService.yaml"));
    EXPECT_TRUE(log.Has("Felkirn: /etc/x/emService.yaml will not enable as not configured in cmdline"));
    EXPECT_TRUE(env.IsOptionalCfgEnabled("/etc/x/other.yaml"));
    env.UpdateOptionalStartupCfg({"em"});
    // Called before the enabled yaml has been asked for, which is what makes the entry count as
    // not configured. The IsOptionalCfgEnabled query below finds it, and its flag in
    // OptionalCfgs() then reads true.
    env.ReportUnconfiguredOptional();
    EXPECT_TRUE(log.Has("emService.yaml need enable, but not rightly configured"));
    EXPECT_TRUE(env.IsOptionalCfgEnabled("/etc/x/emService.yaml"));
    EXPECT_TRUE(env.OptionalCfgs().at("emService.yaml"));
}

TEST(StartupFiles, HomeDirectoryOfTheServiceAccount)
{
    struct Case {
        const char *passwd;
        const char *home;
    } cases[] = {
        {"root:x:0:0:root:/root:/bin/sh\nsvc:x:1000:1000:svc:/home/svc:/bin/sh\n", "/home/svc"},
        // A uid of 11000 holds "1000:1000" too; only the id fields count.
        {"other:x:11000:1000:o:/home/other:/bin/sh\nsvc:x:1000:1000::/home/svc:/bin/sh\n", "/home/svc"},
        {"svc:x:1000:1000:dir /opt/x:/home/svc:/bin/sh\n", "/opt/x:/home/svc"},
        {"svc:x:1000:1001::/home/svc:/bin/sh\n", ""},
    };
    for (const Case &c : cases) {
        // Cleared per row because the variable outlives SystemEnv. The last row matches no account
        // (gid 1001) and would otherwise still show the home found by the row before.
        SetHomeEnv("");
        felkirn_test::WriteFile("/etc/passwd", c.passwd);
        SystemEnv env;
        // The home text starts at the first slash after the ids, so a description holding a path
        // is taken along: "dir /opt/x:/home/svc" gives "/opt/x:/home/svc".
        env.InquireHomeEnvVariable(kPasswdPath, kHomeKey);
        EXPECT_EQ(HomeEnv(), c.home) << c.passwd;
    }
    felkirn_test::LogCapture log;
    SystemEnv env;
    env.InquireHomeEnvVariable("/etc/no_such_passwd", kHomeKey);
    EXPECT_TRUE(log.Has("fopen /etc/no_such_passwd fail, errno=2"));
}

TEST(StartupFiles, LockedMemoryLimit)
{
    struct Case {
        const char *conf;
        uint64_t want;
    } cases[] = {
        {"A=1\nMAX_LOCKED_MEMORY_LIMIT=65536\n", 65536},
        {"MAX_LOCKED_MEMORY_LIMIT=unlimited\n", kNoMemLimit},
        {"#MAX_LOCKED_MEMORY_LIMIT=100\n", kNoMemLimit},
        {"#MAX_LOCKED_MEMORY_LIMIT=100\nMAX_LOCKED_MEMORY_LIMIT=200\r\n", 200},
        {"MAX_LOCKED_MEMORY_LIMIT=12ab\n", kNoMemLimit},
        {"MAX_LOCKED_MEMORY_LIMIT=\n", kNoMemLimit},
        {"MAX_LOCKED_MEMORY_LIMIT=99999999999999999999999\n", kNoMemLimit},
    };
    // The number must fill the whole value, apart from the line ending: "200\r\n" gives 200, while
    // "12ab", an empty value and one too large for 64 bits fall back to kNoMemLimit. A commented
    // line is passed over, and the search goes on to a later real one.
    for (const Case &c : cases) {
        felkirn_test::WriteFile(kCommonEnvPath, c.conf);
        SystemEnv env;
        EXPECT_EQ(env.GetLockedMemoryLimitFromCfg(kCommonEnvPath), c.want) << c.conf;
    }
    felkirn_test::LogCapture log;
    SystemEnv env;
    EXPECT_EQ(env.GetLockedMemoryLimitFromCfg("/etc/none.conf"), kNoMemLimit);
    EXPECT_TRUE(log.Has("GetLockedMemoryLimitFromCfg fopen /etc/none.conf fail,errno=2, return default"));
    felkirn_test::WriteFile(kCommonEnvPath, "MAX_LOCKED_MEMORY_LIMIT=1x\n");
    env.GetLockedMemoryLimitFromCfg(kCommonEnvPath);
    EXPECT_TRUE(log.Has("limit value=1x is invalid, return default"));
}

TEST(StartupFiles, LockedMemoryLimitIsInheritedByChildren)
{
    felkirn_test::WriteFile(kCommonEnvPath, "MAX_LOCKED_MEMORY_LIMIT=1048576\n");
    // Set in a child so the test process keeps its own limit.
    pid_t pid = fork();
    if (pid == 0) {
        SystemEnv env;
        env.SetLockedMemoryLimit(kCommonEnvPath);
        struct rlimit r;
        getrlimit(RLIMIT_MEMLOCK, &r);
        // Both the soft and the hard limit must have moved. _exit skips the atexit handlers; a
        // plain exit here would run the one from Root() and delete the directory the parent is
        // still using.
        _exit(r.rlim_cur == 1048576 && r.rlim_max == 1048576 ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST(StartupFiles, UidAndGidTexts)
{
    felkirn_test::LogCapture log;
    SystemEnv env;
    uint32_t uid = 7, gid = 7;
    // Leading digits are enough here, unlike in the memory limit reader: "1200abc" is taken as
    // 1200.
    env.SetUidAndGid("1200abc", "1300");
    env.GetUidAndGid(uid, gid);
    EXPECT_EQ(uid, 1200u);
    EXPECT_EQ(gid, 1300u);
    // The uid is stored before the gid text is converted, so when "none" throws, uid is already
    // 1400 and gid keeps 1300 from the call before.
    env.SetUidAndGid("1400", "none");
    env.GetUidAndGid(uid, gid);
    EXPECT_EQ(uid, 1400u);
    EXPECT_EQ(gid, 1300u);
    EXPECT_TRUE(log.Has("SetUidAndGid has exception:stoi. (uid=1400,gid=none)"));
}

// With the count at 2500000000 and the frequency at 1000000000 per second, the trace time is fixed
// at 2.5 s, printed as "2.500000s".
uint64_t FixedCount() { return 2500000000ULL; }
uint64_t FixedFreq() { return 1000000000ULL; }

TEST(BootTrace, BlocksAndConsoleLines)
{
    SetBootTimer({FixedCount, FixedFreq});
    felkirn_test::LogCapture log;
    felkirn_test::MakeDirs(g_root + "/proc/bootdot");
    SystemEnv env;
    struct Case {
        uint32_t code;
        const char *console;  // nullptr: no console line
    } cases[] = {
        {kStageMainBegin, "pm=0x0"},
        {kStagePriorityStarted, nullptr},
        {kStageSecondInit, "pm=0x20000001"},
        {kStageAllStarted, "pm=0xffffffff"},
    };
    for (const Case &c : cases) {
        // Removed before each stage so that a stage without a console line reads back as an empty
        // string; ReadFile gives "" for a missing file.
        unlink((g_root + kConsolePath).c_str());
        env.BootTraceStage(c.code);
        // The block file holds the stage code in decimal and the console shows it in hex:
        // 0x20000001 is written here as 536870913.
        EXPECT_EQ(felkirn_test::ReadFile(g_root + kBootdotSet), "15,305441741," + std::to_string(c.code) + "\n");
        std::string console = felkirn_test::ReadFile(g_root + kConsolePath);
        EXPECT_EQ(console, c.console == nullptr ? "" : std::string("[2.500000s][BOOT_TRACE][PM]") + c.console + "\n");
    }
    EXPECT_EQ(felkirn_test::ReadFile(g_root + kBootdotInit), "15,305441741,2788429825,4294967295\n");
    // The timer is global, so the fixed functions are taken out again for the tests that follow.
    SetBootTimer({nullptr, nullptr});
}

TEST(BootTrace, WithoutBootdotOneOpenFailure)
{
    std::string saved = g_root + "/proc/bootdot";
    std::string moved = g_root + "/proc/bootdot.off";
    // Moved aside rather than deleted, so the directory can be put back at the end.
    rename(saved.c_str(), moved.c_str());
    felkirn_test::LogCapture log;
    SystemEnv env;
    env.BootTraceStage(kStageMainBegin);
    env.BootTraceStage(kStagePriorityStarted);
    env.BootTraceStage(kStageAllStarted);
    // Three stages but one failure line: after the first failed open the later stages do not try
    // again, and setblk is never named in the log. Console tracing carries on regardless.
    EXPECT_EQ(log.Count("felkirn open file="), 1u);
    EXPECT_FALSE(log.Has("/proc/bootdot/setblk"));
    EXPECT_NE(felkirn_test::ReadFile(g_root + kConsolePath).find("pm=0xffffffff"), std::string::npos);
    rename(moved.c_str(), saved.c_str());
}

TEST(ChildErrPipe, BothEndsCloseOnExecAndRecordsArriveWhole)
{
    felkirn_test::LogCapture log;
    SystemEnv env;
    env.CreateChildErrPipe();
    ASSERT_NE(env.ChildErrReadFd(), -1);
    // Close-on-exec on both ends keeps a started program from inheriting the pipe.
    EXPECT_TRUE(fcntl(env.ChildErrReadFd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(env.ChildErrWriteFd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(log.Has("FELKIRN: creat anonymous pipe success, read pipe fd="));
    ChildText text;
    text.Append("SetAppUid=5,failed error=");
    text.AppendInt(1);
    text.Append(";");
    SendChildErrInfo(env.ChildErrWriteFd(), "app1", 42, text);
    // The argument is a time-out in milliseconds, and the result tells whether a record was read.
    // The sender puts the app name and pid in front of the text, which makes this record 43 bytes
    // long.
    EXPECT_TRUE(env.ReceiveChildErrInfo(5000));
    const std::string record = "app=app1,pid=42,SetAppUid=5,failed error=1;";
    EXPECT_TRUE(log.Has("pm receive child process errinfo size=" + std::to_string(record.size()) + ", err: " + record));
    // Nothing written: the read gives up after its time-out.
    EXPECT_FALSE(env.ReceiveChildErrInfo(10));
    ChildText empty;
    // An empty text sends nothing at all, not even the "app=...,pid=..." head, so the receive
    // below times out.
    SendChildErrInfo(env.ChildErrWriteFd(), "app1", 42, empty);
    EXPECT_FALSE(env.ReceiveChildErrInfo(10));
}

TEST(ChildErrPipe, ReceiverThreadEndsWhenAskedAlthoughFelkirnHoldsTheWriteEnd)
{
    SystemEnv env;
    env.CreateChildErrPipe();
    std::atomic<bool> running{true};
    std::atomic<bool> done{false};
    std::thread t([&] {
        // This object keeps the write end open, so the reader gets no end-of-file; the running
        // flag is what has to end the loop.
        env.RunChildErrReceiver(running);
        done = true;
    });
    running = false;
    EXPECT_TRUE(felkirn_test::WaitFor([&] { return done.load(); }, 60000));
    t.join();
    // Closed only after the join, while no thread is reading from the descriptor any more. Both
    // accessors then give -1.
    env.CloseChildErrPipe();
    EXPECT_EQ(env.ChildErrReadFd(), -1);
    EXPECT_EQ(env.ChildErrWriteFd(), -1);
}

TEST(SchedPolicy, TypeTable)
{
    struct Case {
        uint32_t type, policy;
    } cases[] = {{0, SCHED_OTHER}, {1, SCHED_BATCH}, {2, SCHED_IDLE}, {3, SCHED_FIFO},
                 {4, SCHED_RR},    {7, SCHED_OTHER}, {1000, SCHED_OTHER}};
    // The manifest's type numbers are not the system's own: type 1 is SCHED_BATCH, whereas
    // SCHED_FIFO has the value 1 on Linux. Numbers outside the table fall back to SCHED_OTHER.
    for (const Case &c : cases) {
        EXPECT_EQ(GetSchedPolicy(c.type), c.policy) << c.type;
    }
    std::string err;
    // Priority 50 is not valid for SCHED_OTHER, so an empty error text shows that the keep value
    // leaves the scheduler alone.
    SetSchedPolicy(getpid(), kSchedPolicyKeep, 50, err);
    EXPECT_EQ(err, "");
    // Type 3 maps to SCHED_FIFO, whose priorities start at 1, so 0 fails with EINVAL (22). The
    // "type=1" in the message is the mapped policy, not the 3 passed in.
    SetSchedPolicy(getpid(), 3, 0, err);
    EXPECT_EQ(err, "sched_setscheduler failed errno=22,type=1,priority=0;");
    err.clear();
    SetSchedPolicy(getpid(), 7, 0, err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

} // namespace
