// In-process units of the daemon: the monitors' parsers and bookkeeping,
// the file routines of the retrieval component, the child process runner,
// the slot reply, and the monitors on the machine's real /proc.
#include "isolate.h"
#include "proc_helpers.h"
#include "halvrin.h"
#include "mestivo/capture.h"
#include "mestivo/dlog.h"
#include "sparse_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Calls the daemon's routines directly with made-up texts, sample values and small file trees
// under the isolated root. The monitor tests share one table of descriptors and three hook
// counters, so they begin with Reset. Tests that look at log lines raise the monitor module to
// info between StartCapture and StopCapture, then put it back to error. The file tests follow the
// path of a retrieval: list a directory, open a listed name below it, copy from the descriptor.
// RealRuns feeds the same bookkeeping from live /proc data.
static isolate::Setup g_isolation;

namespace {

std::string R(const std::string &rel) { return isolate::Root() + rel; }

// The path must contain a slash, since the part before the last one is created as the directory.
// An existing file is truncated and rewritten in place, not replaced by a new one.
void Write(const std::string &path, const std::string &text)
{
    CreateLogDirRecursive(path.substr(0, path.rfind('/')).c_str());
    std::ofstream(path, std::ios::trunc) << text;
}

// Puts busy in the first counter and idle in the fourth. The long constants between them make each
// line nearly 60 bytes, so 18 lines pass one kilobyte.
std::string StatLine(const std::string &name, uint64_t busy, uint64_t idle)
{
    return name + " " + std::to_string(busy) + " 1234567890123 2345678 " + std::to_string(idle) + " 345678901 0 4567 0 0 0\n";
}

// ---------------------------------------------------------------- parsers

TEST(ProcStat, SixteenCpusOverAKilobyteAreAllMeasuredAndASeventeenthIgnored)
{
    std::string text = StatLine("cpu", 1600, 1600);
    for (int i = 0; i < 17; ++i) {
        text += StatLine("cpu" + std::to_string(i), 100 + static_cast<uint64_t>(i), 100);
    }
    text += "intr 12345 1 2 3\nctxt 99\n";
    ASSERT_GT(text.size(), 1024u);
    std::vector<CpuCounters> out;
    bool exceeded = false;
    // 17 is the total line plus 16 CPUs. Entry 0 is the total, so entry 16 is cpu15, whose first
    // counter is 100 + 15 = 115.
    EXPECT_EQ(ParseProcStat(text, out, &exceeded), 17);
    EXPECT_TRUE(exceeded);
    EXPECT_EQ(out[16].v[0], 115u) << "cpu15 is the last one measured";

    // Reuses out and exceeded on purpose: the parser has to replace the 17 old entries and clear
    // the flag, not add to them.
    ParseProcStat(StatLine("cpu", 1, 2) + StatLine("cpu0", 1, 2) + "intr 1\n", out, &exceeded);
    EXPECT_EQ(out.size(), 2u);
    EXPECT_FALSE(exceeded);
}

TEST(ProcStat, UsageBetweenSamples)
{
    // Usage is the busy share of the growth between two samples. In the first case 95 of 100 ticks
    // are busy. In the second, user time grows by 10 while idle falls by 10; the fall counts as no
    // idle time, giving 100 and not a division by a zero sum. In the last nothing moved, which
    // must give 0.
    struct Case {
        CpuCounters prev, cur;
        float usage;
    } cases[] = {
        {{{0, 0, 0, 0, 0, 0, 0, 0}}, {{95, 0, 0, 5, 0, 0, 0, 0}}, 95.0f},
        {{{10, 0, 0, 100, 0, 0, 0, 0}}, {{20, 0, 0, 90, 0, 0, 0, 0}}, 100.0f},  // idle went back
        {{{0, 0, 0, 0, 0, 0, 0, 0}}, {{0, 0, 0, 50, 50, 0, 0, 0}}, 50.0f},     // iowait is busy
        {{{5, 5, 5, 5, 5, 5, 5, 5}}, {{5, 5, 5, 5, 5, 5, 5, 5}}, 0.0f},
    };
    for (const Case &c : cases) {
        EXPECT_FLOAT_EQ(CpuUsage(c.prev, c.cur), c.usage);
    }
}

TEST(Meminfo, UsageFollowsTheFormulaAndNeedsATotal)
{
    float v = 0;
    uint64_t total = 0;
    // 89.5 % of the total is 895000 kB. MemAvailable is set to 1 kB so that a result derived from
    // it would land near 100 and be noticed.
    ASSERT_TRUE(ParseMeminfo("MemTotal: 1000000 kB\nMemFree: 50000 kB\nMemAvailable: 1 kB\nBuffers: 20000 kB\n"
                             "Cached: 30000 kB\nSwapCached: 0 kB\nShmem: 5000 kB\nSlab: 10000 kB\n",
                             &v, &total));
    EXPECT_NEAR(v, 89.5f, 0.001f);
    EXPECT_EQ(total, 1000000u);
    // Counters read a moment apart can make "used" negative: clamped at 0.
    ASSERT_TRUE(ParseMeminfo("MemTotal: 1000 kB\nMemFree: 900 kB\nCached: 500 kB\n", &v, &total));
    // Free and cached memory add up to 1400 kB of a 1000 kB total. The text also lacks Buffers,
    // Slab and others, which does not make the parse fail.
    EXPECT_EQ(v, 0.0f);
    // Without a usable total there is no percentage: zero would be a divisor, and the last number
    // is too long for 64 bits. Each must be refused, not read as some other value.
    for (const char *bad : {"MemTotal: 0 kB\nMemFree: 1 kB\n", "MemFree: 1 kB\n", "MemTotal: -5 kB\n",
                            "MemTotal: kB\n", "MemTotal: 99999999999999999999999 kB\n"}) {
        EXPECT_FALSE(ParseMeminfo(bad, &v, &total)) << bad;
    }
}

TEST(FileNrAndCounts, ParseOrRefuse)
{
    uint64_t a = 0, m = 0;
    // The first field is the number in use and the third the maximum; the middle one is skipped,
    // but it must be there, as the two-field line below shows.
    EXPECT_TRUE(ParseFileNr("800\t0\t1000\n", &a, &m));
    EXPECT_EQ(a, 800u);
    EXPECT_EQ(m, 1000u);
    EXPECT_FALSE(ParseFileNr("800 0\n", &a, &m));
    uint32_t c = 0;
    EXPECT_TRUE(ParseCount("4", &c));
    EXPECT_EQ(c, 4u);
    // 4294967296 is 2^32, one more than a uint32_t holds, and must be refused and not wrap to 0.
    // "4x" shows that the whole text has to be a number.
    for (const char *bad : {"", "-1", "4x", "4294967296", "x"}) {
        EXPECT_FALSE(ParseCount(bad, &c)) << bad;
    }
}

TEST(LsofTop, ThreeHeaviestInDecreasingOrder)
{
    std::vector<std::string> lines;
    // One line per open descriptor, the pid ahead of the first tab; a process's count is its
    // number of lines.
    auto add = [&](const std::string &pid, int n) {
        for (int i = 0; i < n; ++i) {
            lines.push_back(pid + "\tcmd\t" + std::to_string(i));
        }
    };
    // The order of adding is mixed on purpose: 300 arrives after 20 and has to go in ahead of it,
    // and 10 comes last and must not displace any of the three.
    add("100", 500);
    add("200", 20);
    add("300", 300);
    add("400", 10);
    FdTop top[3];
    ASSERT_TRUE(TopFdProcesses(lines, top));
    EXPECT_EQ(top[0].pid, "100");
    EXPECT_EQ(top[0].count, 500);
    EXPECT_EQ(top[1].pid, "300");
    EXPECT_EQ(top[1].count, 300);
    EXPECT_EQ(top[2].pid, "200");
    EXPECT_EQ(top[2].count, 20);
    // A line without a tab names no process, so there is nothing to rank and the call reports
    // failure.
    EXPECT_FALSE(TopFdProcesses({"no tab here"}, top));
}

// ---------------------------------------------------------------- bookkeeping

int g_alarms = 0, g_resumes = 0, g_dumps = 0;
// The hooks only count, so a test can see how often MonitorBookkeeping called each one; the usage
// value passed in is ignored.
void OnAlarm(float) { ++g_alarms; }
void OnResume(float) { ++g_resumes; }
void OnDump() { ++g_dumps; }
// Filled by position: alarm, resume, dump. Swapping two of them would still compile where their
// signatures match.
const MonitorHooks kHooks{OnAlarm, OnResume, OnDump};

// Descriptors with the real periods, driven sample by sample.
void Reset()
{
    // Has to come first, as the periods set below would otherwise be at the mercy of the
    // initialisation.
    SysMonitorInit();
    for (int k = 0; k < kMonCount; ++k) {
        SysMonitorDesc &d = MonitorDesc(k);
        // In milliseconds: a sample every 10 s, statistics every hour, at least 60 s between
        // dumps. One hour is therefore 360 calls of MonitorBookkeeping, and no time has to pass
        // for real.
        d.period = 10000;
        d.statPeriod = 3600000;
        d.detailInterval = 60000;
    }
    g_alarms = g_resumes = g_dumps = 0;
}

TEST(Bookkeeping, ThresholdsPerMonitor)
{
    // Raising and resuming use different limits, so a value in between keeps the present state.
    // For the CPU, 90.0 raises, 80.1 keeps the alarm and 80.0 ends it.
    struct Case {
        int kind;
        float raise, keep, resume;
    } cases[] = {
        {kMonCpu, 90.0f, 80.1f, 80.0f},
        {kMonMem, 95.0f, 80.5f, 80.0f},
        {kMonFd, 90.0f, 80.0f, 79.9f},  // exactly 80.0 keeps a descriptor alarm
        {kMonZombie, 5.0f, 4.0f, 2.0f},  // 4 keeps, 2 resumes
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        // Needed for each case, because the hook counters are shared and are expected to be
        // exactly 1 at the end.
        Reset();
        MonitorBookkeeping(c.kind, c.raise, kHooks);
        MonitorBookkeeping(c.kind, c.keep, kHooks);
        EXPECT_EQ(MonitorDesc(c.kind).alarmed, 1);
        // Whole numbers leave one more value between keep and resume: 3 must still hold the alarm.
        if (c.kind == kMonZombie) {
            MonitorBookkeeping(c.kind, 3.0f, kHooks);
            EXPECT_EQ(MonitorDesc(c.kind).alarmed, 1);
        }
        MonitorBookkeeping(c.kind, c.resume, kHooks);
        EXPECT_EQ(MonitorDesc(c.kind).alarmed, 0);
        EXPECT_EQ(g_alarms, 1);
        EXPECT_EQ(g_resumes, 1);
        // The dump belongs to the alarm; neither keeping nor resuming it adds another.
        EXPECT_EQ(g_dumps, 1);
    }
}

TEST(Bookkeeping, AnHourOfAlarmsGivesNineDumpsSixtySecondsApart)
{
    Reset();
    std::vector<int> dumpAt;
    // Alternating alarm and resume every sample: an alarm begins every 20 s.
    for (int i = 0; i < 360; ++i) {
        int before = g_dumps;
        // Even samples alarm and odd ones resume, giving 180 alarms in 360 samples. The 60 s
        // spacing alone would allow 60 dumps in the hour, so the nine expected below also depend
        // on a limit per statistics period.
        MonitorBookkeeping(kMonCpu, i % 2 == 0 ? 95.0f : 10.0f, kHooks);
        if (g_dumps != before) {
            dumpAt.push_back(i);
        }
    }
    EXPECT_EQ(g_alarms, 180);
    ASSERT_EQ(dumpAt.size(), 9u);
    for (size_t i = 1; i < dumpAt.size(); ++i) {
        // Positions are sample numbers, so a difference of 6 times 10 s is the smallest gap
        // allowed.
        EXPECT_GE((dumpAt[i] - dumpAt[i - 1]) * 10, 60) << i;
    }
    // 360 samples of 10000 ms make 3600000 ms, so the last one completes the period and clears the
    // counters.
    EXPECT_EQ(MonitorDesc(kMonCpu).checks, 0u) << "the hour's statistics were reset";
}

TEST(Bookkeeping, SustainedLoadIsOneAlarmWith360AlarmChecks)
{
    Reset();
    mestivo::StartCapture();
    // The statistics line is logged at info, so it would not be captured at the error level that
    // is restored at the end.
    dlog_setlevel(kMonitorModule, DLOG_INFO, 1);
    for (int i = 0; i < 360; ++i) {
        MonitorBookkeeping(kMonCpu, 95.0f, kHooks);
    }
    EXPECT_EQ(g_alarms, 1);
    bool found = false;
    for (const auto &l : mestivo::CapturedLines()) {
        // Both texts must be in the same line. The load never drops, so the hour has one alarm and
        // no resume, however many checks saw it high.
        found = found || (l.text.find("cpu usage stat:") != std::string::npos &&
                          l.text.find("alarmNum=1, resumeNum=0, duration=3600000ms") != std::string::npos);
    }
    EXPECT_TRUE(found);
    mestivo::StopCapture();
    dlog_setlevel(kMonitorModule, DLOG_ERROR, 1);
}

// ---------------------------------------------------------------- file routines

TEST(FileRoutines, ListingsSkipTmpLinksAndDepth)
{
    // Ends in a slash, which the names below are appended to directly and which shows up again in
    // the listed paths.
    std::string d = R("/list/");
    isolate::RemoveTree(d);
    for (const char *f : {"messages", "messages.1", "syslog", "trace.tmp", "abctmp", "sub/inner.log"}) {
        Write(d + f, "x");
    }
    symlink((d + "syslog").c_str(), (d + "messages.link").c_str());
    std::vector<std::string> list;
    ASSERT_TRUE(ListFiles(d, list, "messages", 0));
    // At depth 0 the sub directory is not entered, and messages.link is left out although its name
    // matches and its target is a regular file.
    EXPECT_EQ(list, (std::vector<std::string>{d + "messages", d + "messages.1"}));
    list.clear();
    ASSERT_TRUE(ListFiles(d, list, "", 6));
    // An empty prefix matches every name. "abctmp" is missing as well as "trace.tmp", so the
    // ending counts even without a dot. The nested file has a doubled slash, because its relative
    // part begins with one, and the result is in order of name.
    EXPECT_EQ(list, (std::vector<std::string>{d + "messages", d + "messages.1", d + "/sub/inner.log", d + "syslog"}));
    EXPECT_FALSE(ListFiles(R("/nowhere/"), list, "", 0));
}

TEST(FileRoutines, MessageAgeingNumbers)
{
    // The number after the dot may go up to 99. An empty one, a word, or one too large for 32 bits
    // is not kept, so the overflow must not wrap into the valid range.
    struct Case {
        const char *name;
        bool kept;
    } cases[] = {{"messages", true}, {"messages.1", true}, {"messages.99", true}, {"messages.100", false},
                 {"messages.old", false}, {"messages.", false}, {"messages.99999999999", false}};
    for (const Case &c : cases) {
        EXPECT_EQ(IsMessageFileKept(std::string("/var/log/") + c.name), c.kept) << c.name;
    }
}

TEST(FileRoutines, RemovalStopsBelowSixLevels)
{
    std::string top = R("/deep");
    isolate::RemoveTree(top);
    std::string p = top;
    for (int i = 1; i <= 8; ++i) {
        p += "/l" + std::to_string(i);
    }
    Write(p + "/f", "x");
    // The second argument is the level to start counting from. Eight nested levels are more than
    // the routine descends, so it reports -1 and leaves the deep part standing.
    EXPECT_EQ(RemoveDirRecursive(top, 0), -1);
    EXPECT_TRUE(dtest::Exists(top + "/l1/l2/l3/l4/l5/l6/l7"));
    EXPECT_FALSE(dtest::Exists(p + "/../../../../../../../f"));
    // Clears what the routine left behind, which it could not remove itself.
    isolate::RemoveTree(top);

    // A link inside is removed, its target stays.
    Write(R("/keep/target"), "t");
    Write(R("/gone/a"), "a");
    symlink(R("/keep").c_str(), R("/gone/link").c_str());
    EXPECT_EQ(RemoveDirRecursive(R("/gone"), 0), 0);
    EXPECT_TRUE(dtest::Exists(R("/keep/target")));
}

TEST(FileRoutines, ListedFilesOpenWithoutLinksAndCopyInProcess)
{
    const std::string top = R("/open");
    isolate::RemoveTree(top);
    Write(top + "/cls/sub/a.log", "nested");
    Write(top + "/cls/b.log", "direct");
    Write(top + "/outside/sub/a.log", "outside");
    Write(top + "/outside/secret", "secret");
    symlink((top + "/outside/sub").c_str(), (top + "/cls/linkdir").c_str());
    symlink((top + "/outside/secret").c_str(), (top + "/cls/link.log").c_str());
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here,
    // so a plain open would hang the test.
    mkfifo((top + "/cls/fifo").c_str(), 0600);
    struct Case {
        std::string relative;
        const char *content;  // null: refused
    } cases[] = {
        {"/sub/a.log", "nested"},        // as listed, with the doubled slash
        {"b.log", "direct"},
        {"/linkdir/a.log", nullptr},     // a directory level that is a link
        {"link.log", nullptr},
        {"fifo", nullptr},               // refused without waiting for a writer
        {"sub", nullptr},
        {"/../outside/secret", nullptr},
        {"", nullptr},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.relative);
        // Gives a descriptor that the caller must close, or a negative value. The base ends in a
        // slash and some names begin with one, which must not matter.
        int fd = OpenRegularBelow(top + "/cls/", c.relative);
        if (c.content == nullptr) {
            EXPECT_LT(fd, 0);
            continue;
        }
        ASSERT_GE(fd, 0);
        // A new name for each copy, since a destination that already exists is refused.
        std::string copy = top + "/copy" + std::to_string(++n);
        EXPECT_EQ(CopyFromDescriptor(fd, copy), 0);
        close(fd);
        EXPECT_EQ(dtest::ReadText(copy), c.content);
        struct stat st;
        ASSERT_EQ(stat(copy.c_str(), &st), 0);
        // The mode is fixed at 0600, whatever the mode of the source.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }

    // The copy never writes over or through what is at the destination, and
    // a link as the source is not copied.
    symlink((top + "/outside/secret").c_str(), (top + "/planted").c_str());
    // The destination is a link to the secret file; a copy that opened it for writing would
    // replace the secret's content with "direct".
    EXPECT_EQ(CopyFile(top + "/cls/b.log", top + "/planted"), 1);
    EXPECT_EQ(dtest::ReadText(top + "/outside/secret"), "secret");
    EXPECT_EQ(CopyFile(top + "/cls/link.log", top + "/fromlink"), 1);
    EXPECT_FALSE(dtest::Exists(top + "/fromlink"));
    // A large file arrives whole.
    std::string big(3u << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        // The shifted term changes every 4 KiB. Without it the pattern would repeat every 256
        // bytes, and a block copied twice or out of place would look right.
        big[i] = static_cast<char>(i * 7 + (i >> 12));
    }
    Write(top + "/cls/big.log", big);
    EXPECT_EQ(CopyFile(top + "/cls/big.log", top + "/big.copy"), 0);
    // Compared inside EXPECT_TRUE so that a failure does not print 3 MiB of data.
    EXPECT_TRUE(dtest::ReadText(top + "/big.copy") == big);
    // A private copy has no name in its directory and keeps what the source
    // held when it was made; a directory that is not one gives no copy.
    CreateLogDirRecursive((top + "/private").c_str());
    int src = OpenRegularBelow(top + "/cls/", "big.log");
    ASSERT_GE(src, 0);
    // Returns a new descriptor with its own life: the source is closed next and rewritten further
    // down, and neither may show in the copy.
    int copy = CopyToPrivateFile(src, top + "/private");
    close(src);
    ASSERT_GE(copy, 0);
    EXPECT_TRUE(dtest::ListDir(top + "/private").empty());
    Write(top + "/cls/big.log", "rewritten");
    // One byte more than expected, so that a copy that is too long makes pread return a larger
    // count and fail.
    std::string got(big.size() + 1, '\0');
    EXPECT_EQ(pread(copy, &got[0], got.size(), 0), static_cast<ssize_t>(big.size()));
    got.resize(big.size());
    EXPECT_TRUE(got == big);
    struct stat st;
    ASSERT_EQ(fstat(copy, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    close(copy);
    src = OpenRegularBelow(top + "/cls/", "b.log");
    ASSERT_GE(src, 0);
    // The second argument must be an existing directory; a regular file and a missing path both
    // give a negative result.
    EXPECT_LT(CopyToPrivateFile(src, top + "/cls/b.log"), 0);
    EXPECT_LT(CopyToPrivateFile(src, top + "/missing"), 0);
    close(src);
    isolate::RemoveTree(top);
}

TEST(FileRoutines, SparseFilesAreCopiedAsTheirDataAndACopyWithoutRoomIsRefused)
{
    const std::string top = R("/sparse");
    isolate::RemoveTree(top);
    SparseFile::Make(top + "/cls/sparse.log");
    CreateLogDirRecursive((top + "/private").c_str());
    int src = OpenRegularBelow(top + "/cls/", "sparse.log");
    ASSERT_GE(src, 0);
    struct stat in;
    ASSERT_EQ(fstat(src, &in), 0);
    // st_blocks counts units of 512 bytes. A file system that filled the holes would use the whole
    // 1 GiB, and the comparison of blocks below would then prove nothing.
    ASSERT_LT(in.st_blocks * 512, 8 << 20) << "the file system keeps the holes";
    int copy = CopyToPrivateFile(src, top + "/private");
    ASSERT_GE(copy, 0);
    struct stat out;
    ASSERT_EQ(fstat(copy, &out), 0);
    EXPECT_EQ(out.st_size, SparseFile::kSize);
    EXPECT_LE(out.st_blocks, in.st_blocks) << "the copy allocates no more than the data";
    // Every data range and the bytes around it read as in the file.
    for (const SparseFile::Range &r : SparseFile::kRanges) {
        // Takes 4096 bytes of hole on each side, cut off at the ends of the file: the first range
        // is read from 0 to 65536 + 4096 = 69632, and the last one stops at kSize.
        off_t from = std::max<off_t>(0, r.at - 4096);
        off_t to = std::min<off_t>(SparseFile::kSize, r.at + static_cast<off_t>(r.len) + 4096);
        std::string got(static_cast<size_t>(to - from), '\0');
        ASSERT_EQ(pread(copy, &got[0], got.size(), from), static_cast<ssize_t>(got.size()));
        for (off_t at = from; at < to; ++at) {
            // ASSERT stops at the first wrong byte, where EXPECT could report over a million of
            // them.
            ASSERT_EQ(got[static_cast<size_t>(at - from)], SparseFile::At(at)) << at;
        }
    }
    close(copy);

    // On a file system with 8 MiB, the sparse file still copies; a dense
    // file of 12 MiB is refused before anything is written, with a line.
    const std::string small = top + "/small";
    CreateLogDirRecursive(small.c_str());
    // The namespace is tested first, so that mount is never tried on the machine's own mount
    // table.
    if (!isolate::Namespaced() || mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8m") != 0) {
        close(src);
        GTEST_SKIP() << "no tmpfs of our own: the room check is not exercised";
    }
    // The earlier copy may have moved the offset of this descriptor, so it is put back to the
    // start.
    lseek(src, 0, SEEK_SET);
    // The length is 1 GiB but the data only a little over 1 MiB, so room has to be judged by the
    // data for this to fit in 8 MiB.
    copy = CopyToPrivateFile(src, small);
    EXPECT_GE(copy, 0);
    // The copy has no name, so closing it frees its blocks before the free space is measured.
    close(copy);
    close(src);
    std::string dense(12u << 20, 'd');
    Write(top + "/cls/dense.log", dense);
    src = OpenRegularBelow(top + "/cls/", "dense.log");
    ASSERT_GE(src, 0);
    struct statvfs before;
    ASSERT_EQ(statvfs(small.c_str(), &before), 0);
    EXPECT_LT(CopyToPrivateFile(src, small), 0);
    close(src);
    struct statvfs after;
    ASSERT_EQ(statvfs(small.c_str(), &after), 0);
    // An unchanged count of free blocks shows that the refused copy left nothing allocated.
    EXPECT_EQ(after.f_bfree, before.f_bfree);
    EXPECT_NE(dtest::ReadText(GetSelfLogFilePath()).find("no room for the copy"), std::string::npos);
    // Detached before the tree is removed, as a mount point in use cannot be deleted.
    umount2(small.c_str(), MNT_DETACH);
    isolate::RemoveTree(top);
}

TEST(Processes, StatusIsReportedAndNoShellIsInvolved)
{
    int st = -1;
    Write(R("/usr/bin/three"), "#!/bin/sh\nexit 3\n");
    chmod(R("/usr/bin/three").c_str(), 0755);
    // The program is given by name alone and found in the test root's /usr/bin. The return value
    // says that a child was run; how it ended is in st, in the form waitpid gives.
    EXPECT_EQ(VrxCreateProcess({"three"}, &st), 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3);
    // A program that does not exist is still no failure of the call: it shows only as exit status
    // 1 of the child.
    EXPECT_EQ(VrxCreateProcess({"no_such_program"}, &st), 0);
    EXPECT_EQ(WEXITSTATUS(st), 1);
    // An argument is one argument, whatever it holds.
    Write(R("/usr/bin/echoargs"), "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done\n");
    chmod(R("/usr/bin/echoargs").c_str(), 0755);
    std::vector<std::string> lines;
    EXPECT_EQ(RunCollect({"echoargs", "a b; touch " + R("/pwned"), "$(id)"}, &lines), 0);
    // The script prints each argument in brackets on its own line, so splitting at the blank would
    // give more lines, and a shell would have expanded $(id) or created the file checked next.
    EXPECT_EQ(lines, (std::vector<std::string>{"[a b; touch " + R("/pwned") + "]", "[$(id)]"}));
    EXPECT_FALSE(dtest::Exists(R("/pwned")));
    // An empty source has a result of its own, 4, apart from the 1 given for refused files above.
    EXPECT_EQ(CopyFile("", "x"), 4);
}

TEST(SlotReply, TextOverAHundredTwentyEightBytesIsNeverSent)
{
    // 129 bytes is the first length over the limit, so the refusal comes from the length check at
    // its edge.
    CommHandle h{0, 0, 17, 0, 0};
    EXPECT_EQ(SlotServerReply(&h, 1, std::string(129, 'r').c_str()), -1);
}

// ---------------------------------------------------------------- real runs

std::vector<std::string> CapturedWith(const std::string &needle)
{
    // Copies the matching lines in the order they were logged, so callers may count them or look
    // into one after the capture has moved on.
    std::vector<std::string> out;
    for (const auto &l : mestivo::CapturedLines()) {
        if (l.text.find(needle) != std::string::npos) {
            out.push_back(l.text);
        }
    }
    return out;
}

TEST(RealRuns, APinnedBusyLoopRaisesTheCpuAlarmWithPerCpuLineAndTop)
{
    Reset();
    mestivo::StartCapture();
    dlog_setlevel(kMonitorModule, DLOG_INFO, 1);
    // Usage is the difference between two samples, so one is taken before the load starts.
    CpuMonitorCheck();
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(0, &set);
        // Pid 0 means the calling thread, so only this loop is pinned. On a machine with many CPUs
        // one busy CPU barely moves the total, so the alarm cannot rest on the total alone.
        sched_setaffinity(0, sizeof(set), &set);
        while (!stop.load()) {
        }
    });
    bool alarmed = dtest::WaitFor([] {
        // Each sample needs time for the counters to advance; two taken back to back could show no
        // change and read as 0.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        CpuMonitorCheck();
        return MonitorDesc(kMonCpu).alarmed == 1;
    }, 30000);
    // Stopped and joined before the checks, because a failing ASSERT leaves the test at once, and
    // destroying a thread still joinable ends the process.
    stop = true;
    busy.join();
    EXPECT_TRUE(alarmed);
    EXPECT_FALSE(CapturedWith("cpu usage alarm: ").empty());
    auto detail = CapturedWith("cpu usage alarm, total: ");
    // Polling ends with the check that raises the alarm, so one detail line is expected. ASSERT
    // also guards the access to detail[0].
    ASSERT_EQ(detail.size(), 1u);
    EXPECT_NE(detail[0].find(", cpu0: "), std::string::npos);
    // Either heading is enough; this fails only when both are missing from the log.
    EXPECT_FALSE(CapturedWith("PID").empty() && CapturedWith("%CPU").empty()) << "top output is logged";
    mestivo::StopCapture();
    dlog_setlevel(kMonitorModule, DLOG_ERROR, 1);
}

TEST(RealRuns, SixZombiesRaiseTheZombieAlarm)
{
    Reset();
    mestivo::StartCapture();
    dlog_setlevel(kMonitorModule, DLOG_INFO, 1);
    std::vector<pid_t> kids;
    for (int i = 0; i < 6; ++i) {
        pid_t p = fork();
        if (p == 0) {
            // _exit skips the exit handlers and stream buffers the child inherited from the test
            // process.
            _exit(0);
        }
        kids.push_back(p);
    }
    bool alarmed = dtest::WaitFor([] {
        // The children stay zombies until they are waited for, so they are collected only after
        // the polling. Six leaves one to spare over the 5 that raises the alarm, and other zombies
        // on the machine only add to the count.
        ZombieMonitorCheck();
        return MonitorDesc(kMonZombie).alarmed == 1;
    }, 60000);
    for (pid_t p : kids) {
        waitpid(p, nullptr, 0);
    }
    EXPECT_TRUE(alarmed);
    EXPECT_FALSE(CapturedWith("zombie process count alarm: ").empty());
    mestivo::StopCapture();
    dlog_setlevel(kMonitorModule, DLOG_ERROR, 1);
}

} // namespace
