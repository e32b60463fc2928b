// The black box's dump store on temporary roots: bbox.conf, names and paths,
// sizes, writes and their accounting, the space budget and its ageing, the
// history and the start-up scan, the lists and the time texts.
#include "bbox_fixture.h"

#include <cstdlib>
#include <sys/mount.h>
#include <unistd.h>

// Exercises the dump store through its C interface, mostly on the Store fixture, which gives a
// test its own root directory. A typical test lays out files by hand or with Process, starts the
// store, and then compares three things: the tree on disk, the space counter read by
// BboxSpaceUsed, and the captured log lines read by Logged. Content that the start-up scan has to
// find must be written before Start, while the other tests call Start first. The list and time
// tests at the end need no store and use plain TEST.
static isolate::Setup g_isolation;

using namespace bboxtest;

namespace {

// Runs its constructor during static initialisation, so the zone is UTC before a test body starts.
// The expected stamps are fixed texts such as 20231114221320 and would not match in another local
// zone. tzset makes the C library take up the changed variable.
struct UtcClock {
    UtcClock()
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }
} g_utc;

constexpr uint64_t kT0 = 1700000000;  // 2023-11-14 22:13:20 UTC

// ---------------------------------------------------------------- bbox.conf

class Conf : public Store {};

// Each row is one whole bbox.conf with the size and path that must result. Sizes are in MiB with
// 10 to 10240 accepted: 9 and 10241 both give the default of 10, and 0x20 is read as hexadecimal
// 32. A refused path gives the default path even when a good line follows, whereas an empty value
// is passed over and the next line with the key counts.
TEST_F(Conf, ValuesFallBackToTheirDefaultsAsTheFileSays)
{
    struct Case {
        const char *file;  // nullptr: no file at all
        uint64_t space;
        const char *path;
    };
    const uint64_t mib = 1ULL << 20;
    // The longest accepted path has 64 characters, here the slash and 63 letters. One letter more,
    // as in p65, is refused and gives the default.
    const std::string p64 = "/" + std::string(63, 'a');
    const std::string p65 = "/" + std::string(64, 'a');
    const std::string l64 = "MNTN_PATH=" + p64 + "\n";
    const std::string l65 = "MNTN_PATH=" + p65 + "\n";
    // A value of 128 characters behaves differently from one of 65: it does not count as a value
    // at all, so the search goes on and finds /second.
    const std::string l128 = "MNTN_PATH=/" + std::string(127, 'b') + "\nMNTN_PATH=/second\n";
    const Case cases[] = {
        {nullptr, 10 * mib, "/var/log/npu/qlom_logs"},
        {"MNTN_LOGSPACE_SIZE=10240\n", 10240 * mib, kBboxDefaultPath},
        {"MNTN_LOGSPACE_SIZE=9\n", 10 * mib, kBboxDefaultPath},
        {"MNTN_LOGSPACE_SIZE=10241\n", 10 * mib, kBboxDefaultPath},
        {"MNTN_LOGSPACE_SIZE=0x20\n", 32 * mib, kBboxDefaultPath},
        {"MNTN_LOGSPACE_SIZE=abc\n", 10 * mib, kBboxDefaultPath},
        {"MNTN_LOGSPACE_SIZE = 100 # a comment\n", 100 * mib, kBboxDefaultPath},
        {"MNTN_PATH=/data/dumps#2\n", 10 * mib, "/data/dumps#2"},
        {"MNTN_PATHX=/other\nMNTN_PATH_OLD=/old\n", 10 * mib, kBboxDefaultPath},
        {"  \tMNTN_PATH \t=\t /spaced \t\n", 10 * mib, "/spaced"},
        {"# comment\n\n\r\nMNTN_PATH=\nMNTN_PATH=/second\n", 10 * mib, "/second"},
        {"MNTN_PATH=relative/dir\nMNTN_PATH=/second\n", 10 * mib, kBboxDefaultPath},
        {"MNTN_PATH=../up\n", 10 * mib, kBboxDefaultPath},
        {"MNTN_PATH=/a/../b\n", 10 * mib, kBboxDefaultPath},
        {"MNTN_PATH=/a/..\n", 10 * mib, kBboxDefaultPath},
        {"MNTN_PATH=/a..b/c..\n", 10 * mib, "/a..b/c.."},
        {"MNTN_PATH=/x..y/..\n", 10 * mib, kBboxDefaultPath},
        {l64.c_str(), 10 * mib, p64.c_str()},
        {l65.c_str(), 10 * mib, kBboxDefaultPath},
        {"MNTN_PATH=/with\ttab\n", 10 * mib, kBboxDefaultPath},
        {l128.c_str(), 10 * mib, "/second"},
        {"MNTN_PATH=#value\nMNTN_PATH=/last-without-newline", 10 * mib, "/last-without-newline"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file == nullptr ? "(no file)" : c.file);
        if (c.file == nullptr) {
            unlink(BboxConfFile());
        } else {
            WriteAll(BboxConfFile(), c.file);
        }
        // Initialising before each load matters because the rows share one process. The row with 9
        // follows the row with 10240, so a value kept from the previous row would show up as 10240
        // MiB instead of the default.
        ASSERT_EQ(BboxOptInit(), 0);
        ASSERT_EQ(BboxOptLoad(), 0);
        EXPECT_EQ(BboxGetMntnLogSpaceSize(), c.space);
        EXPECT_STREQ(BboxGetMntnPath(), c.path);
    }
}

// The three calls with a missing stream, a missing key or a zero buffer length must fail by their
// return value alone.
TEST_F(Conf, ReaderRefusesBadArgumentsAndReportsMissingKeys)
{
    WriteAll(BboxConfFile(), "A=1\n");
    FILE *fp = fopen(BboxConfFile(), "r");
    ASSERT_NE(fp, nullptr);
    char v[8];
    EXPECT_EQ(BboxCfgGetValue(nullptr, "A", v, sizeof(v)), -1);
    EXPECT_EQ(BboxCfgGetValue(fp, nullptr, v, sizeof(v)), -1);
    EXPECT_EQ(BboxCfgGetValue(fp, "A", v, 0), -1);
    EXPECT_EQ(BboxCfgGetValue(fp, "B", v, sizeof(v)), -1);
    EXPECT_TRUE(Logged("cannot find key [B] in config file"));
    // The preceding miss on B had to read through the whole stream, so finding A afterwards shows
    // that a lookup starts again at the beginning and does not depend on the stream position.
    EXPECT_EQ(BboxCfgGetValue(fp, "A", v, sizeof(v)), 0);
    EXPECT_STREQ(v, "1");
    EXPECT_EQ(BboxCfgGetValue(fp, "A", v, 1), -1) << "a value must leave room for its terminator";
    fclose(fp);
    EXPECT_EQ(BboxOptGet("NOPE"), nullptr);
}

// ---------------------------------------------------------------- names and paths

TEST_F(Store, DumpPathsParseBackIntoDeviceAndStamp)
{
    Start();
    const std::string s = Stamp(kT0, 5);
    struct Case {
        std::string path;
        bool ok;
        uint32_t phy;
        bool wantStamp;
    };
    // Device numbers go up to 63 and may be written in hexadecimal, as in 0x1. When a stamp is
    // wanted, a complete one must follow the device directory and end at a slash or at the end of
    // the text, so an appended x makes the path invalid.
    const Case cases[] = {
        {root_ + "/device-0x1", true, 1, false},
        {root_ + "/device-7/" + s + "/bbox/x", true, 7, true},
        {root_ + "/device-63", true, 63, false},
        {root_ + "/device-64", false, 0, false},
        {root_ + "/device-", false, 0, false},
        {root_ + "/device-3x", false, 0, false},
        {root_ + "/dev-3", false, 0, false},
        {root_ + "/device-3/", false, 0, true},
        {root_ + "/device-3/2023", false, 0, true},
        {root_ + "/device-3/" + s + "x", false, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // 99 is no valid device number, so a parser that reports success without setting the
        // number is caught by the comparison below.
        uint32_t phy = 99;
        const char *stamp = nullptr;
        // A null stamp pointer asks for the device part alone, which is why the same function
        // accepts a bare device-63 in one row and refuses device-3/ in another.
        const char *r = BboxParseDumpPath(c.path.c_str(), &phy, c.wantStamp ? &stamp : nullptr);
        EXPECT_EQ(r != nullptr, c.ok);
        if (c.ok) {
            EXPECT_EQ(phy, c.phy);
            if (c.wantStamp) {
                EXPECT_EQ(std::string(stamp, kBboxStampLen), s);
            }
        }
    }
    EXPECT_TRUE(BboxIsDumpName(s.c_str()));
    EXPECT_TRUE(BboxIsOldDumpName("20231114221320-000001"));
    EXPECT_TRUE(BboxIsDeletingName((s + ".delete").c_str()));
    // The fourteenth character is a letter, so a text of the right length still fails on its
    // digits.
    EXPECT_FALSE(BboxIsDumpName("2023111422132a-000000005"));
}

TEST_F(Store, HistoryLinesGiveTheirStamps)
{
    const std::string s = Stamp(kT0, 1);
    char out[32];
    EXPECT_EQ(BboxStampFromHistLine(("[x] TimeStamp [" + s + "].\n").c_str(), out, sizeof(out)), 0);
    EXPECT_EQ(out, s);
    EXPECT_EQ(BboxStampFromHistLine("no stamp here", out, sizeof(out)), -1);
    EXPECT_EQ(BboxStampFromHistLine("TimeStamp [20231114].", out, sizeof(out)), -1);
    // Ten bytes cannot hold the stamp and its terminator. The call must fail rather than give a
    // shortened stamp, which would name a different directory.
    EXPECT_EQ(BboxStampFromHistLine(("TimeStamp [" + s + "]").c_str(), out, 10), -1);
}

// Builds twelve nested levels where the file on level n has n times 100 bytes. Levels 1 to 10 add
// up to 5500 bytes of files plus ten directory sizes; the 2300 bytes on levels 11 and 12 must be
// missing from the result.
TEST_F(Store, SizeCountsTenLevelsOnly)
{
    Start();
    std::string d = root_ + "/deep";
    mkdir(d.c_str(), 0700);
    std::string cur = d;
    for (int level = 1; level <= 12; level++) {
        WriteAll(cur + "/f", std::string(static_cast<size_t>(level) * 100, 'x'));
        cur += "/d";
        mkdir(cur.c_str(), 0700);
    }
    struct stat st;
    lstat(d.c_str(), &st);
    // The size of a directory depends on the file system, so it is measured on the top one. The
    // sum relies on the nested directories having the same size, which holds because each counted
    // one contains the same two names, f and d.
    uint64_t dirSize = static_cast<uint64_t>(st.st_size);
    uint64_t want = 0;
    for (int level = 1; level <= 10; level++) {
        want += static_cast<uint64_t>(level) * 100 + dirSize;
    }
    EXPECT_EQ(BboxGetDirSize(d.c_str()), want);
    EXPECT_TRUE(Logged("reached the number of recursions."));
}

TEST_F(Store, TooLongMakeDirPathCreatesNothing)
{
    Start();
    std::string base = root_ + "/device-5";
    char out[40];
    // The joined path does not fit the 40 bytes of out. That has to be found before the first
    // directory is made, otherwise device-5 would be left behind, which the next check excludes.
    EXPECT_EQ(BboxMakeDirPath(base.c_str(), "snapshot/one/two", out, sizeof(out)), -1);
    EXPECT_FALSE(Exists(base));
    char big[512];
    std::string longFolder(300, 'a');
    EXPECT_EQ(BboxMakeDirPath(base.c_str(), longFolder.c_str(), big, sizeof(big)), -1);
    EXPECT_TRUE(Logged("path name too long"));
    EXPECT_FALSE(Exists(base));
    char ok[256];
    EXPECT_EQ(BboxMakeDirPath(base.c_str(), "a/b", ok, sizeof(ok)), 0);
    EXPECT_TRUE(Exists(base + "/a/b"));
}

// ---------------------------------------------------------------- writes

TEST_F(Store, ALockedDumpIsNotWrittenAgain)
{
    Start();
    std::string dump = Process(kT0, 1, 12, "abc");
    ASSERT_EQ(ReadAll(dump + "/DONE"), "FILEDONE\n");
    // A finished dump is locked through its modes: files become 0400 while directories keep 0700.
    // The repeated write below meets this mode and is skipped.
    EXPECT_EQ(Mode(dump + "/mntn/tsensor.reg"), 0400);
    EXPECT_EQ(Mode(dump + "/mntn"), 0700);
    // Skipping a duplicate returns 0, not an error, so a caller has to tell it from a write by the
    // returned byte count, which is 4 for a real write of this data.
    EXPECT_EQ(BboxSaveFile((dump + "/mntn").c_str(), "tsensor.reg", "zzzz", 4, 0), 0);
    EXPECT_TRUE(Logged("skip to write duplicate file"));
    EXPECT_EQ(ReadAll(dump + "/mntn/tsensor.reg"), "abc");
}

TEST_F(Store, SaveFileAccountsTheDifferenceAndARefusalKeepsTheOldContent)
{
    Start("MNTN_LOGSPACE_SIZE=10\n");
    std::string dump = Process(kT0, 1, 12, "x");
    std::string dir = dump + "/mntn";
    // Process leaves the dump locked. Opening the modes again is needed here, because writes into
    // a locked dump are skipped as duplicates and the counter would not move.
    BboxDirChmod(dump.c_str(), 0600, 10);
    uint64_t used = BboxSpaceUsed(0);
    EXPECT_EQ(BboxSaveFile(dir.c_str(), "f", std::string(1000, 'a').data(), 1000, 0), 1000);
    EXPECT_EQ(BboxSpaceUsed(0), used + 1000);
    // The last argument 0 replaces the content and 1 appends to it. Going from 1000 bytes to 2
    // must lower the counter by 998, and the append that follows raises it by 2 to a total of 4.
    EXPECT_EQ(BboxSaveFile(dir.c_str(), "f", "bb", 2, 0), 2) << "a truncation gives the old size back";
    EXPECT_EQ(BboxSpaceUsed(0), used + 2);
    EXPECT_EQ(BboxSaveFile(dir.c_str(), "f", "cc", 2, 1), 2);
    EXPECT_EQ(ReadAll(dir + "/f"), "bbcc");
    EXPECT_EQ(BboxSpaceUsed(0), used + 4);
    // The file already accounts for 4 bytes, so replacing it grows it by exactly 10 MiB. That
    // equals the limit, and a reservation of the full limit is refused. The refusal has to come
    // before the file is truncated, or the old content would be lost.
    std::string huge((10u << 20) + 4, 'h');
    EXPECT_EQ(BboxSaveFile(dir.c_str(), "f", huge.data(), static_cast<uint32_t>(huge.size()), 0), -1);
    EXPECT_EQ(ReadAll(dir + "/f"), "bbcc") << "a refused write leaves the file as it was";
    EXPECT_EQ(BboxSpaceUsed(0), used + 4);
    EXPECT_EQ(BboxSaveFile(dir.c_str(), "empty", "", 0, 0), 0);
    EXPECT_FALSE(Exists(dir + "/empty"));
}

TEST_F(Store, DoneMarkerTextsAndRecordsThatNeverReachTheStore)
{
    Start();
    std::string d = root_ + "/donecheck";
    mkdir(d.c_str(), 0700);
    struct Case {
        const char *text;
        int read;   // BboxDoneFileRead
        int state;
        int check;  // BboxDoneFileCheck
    };
    // A marker is one of four texts of nine bytes, newline included. Longer or empty content fails
    // the read and leaves the state at its initial -1. Of the four, FILEDONE alone passes the
    // check, since it says that the former run was completed.
    const Case cases[] = {
        {"STARTING\n", 0, kDoneStarting, -1}, {"COMPLETE\n", 0, kDoneComplete, -1},
        {"FILEDONE\n", 0, kDoneFiledone, 0},  {"PROCFAIL\n", 0, kDoneProcfail, -1},
        {"FILEDONE\nxx", -1, -1, -1},          {"", -1, -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The previous round left the marker at 0400, so it must be made writable before the next
        // text is stored. In the first round there is no file yet and the failing chmod has no
        // effect.
        chmod((d + "/DONE").c_str(), 0600);
        WriteAll(d + "/DONE", c.text);
        chmod((d + "/DONE").c_str(), 0400);
        int state = -1;
        EXPECT_EQ(BboxDoneFileRead(d.c_str(), &state), c.read);
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(BboxDoneFileCheck(d.c_str()), c.check);
        EXPECT_EQ(Mode(d + "/DONE"), c.check == 0 ? 0600 : 0400) << "a finished marker is opened for the next run";
    }
    // No marker at all counts as ready, as for a directory that has not been used before.
    unlink((d + "/DONE").c_str());
    EXPECT_EQ(BboxDoneFileCheck(d.c_str()), 0);
    EXPECT_EQ(BboxDoneFileWrite(d.c_str(), 4), -1);
    // Both types must be turned away before a directory is created; the check after the loop that
    // dev_ does not exist depends on it.
    for (uint32_t type : {15u, 64u}) {
        auto rec = Record(kT0, 0, 12, "x", 0x02040000, 0x24, type);
        BboxExceptionProcess(0, rec.data());
        EXPECT_TRUE(Logged("Bad header type(" + std::to_string(type) + ")"));
    }
    EXPECT_FALSE(Exists(dev_));
    // A total length that disagrees with the data length is still processed.
    auto rec = Record(kT0, 1, 12, "y");
    uint32_t bad = 7;
    memcpy(rec.data() + 4, &bad, 4);
    BboxExceptionProcess(0, rec.data());
    EXPECT_TRUE(Logged("dump may be not complete"));
    EXPECT_EQ(ReadAll(Dump(Stamp(kT0, 1)) + "/DONE"), "FILEDONE\n");
}

// ---------------------------------------------------------------- space

TEST_F(Store, ReservationsAtTheLimitAndOneByteBelow)
{
    Start("MNTN_LOGSPACE_SIZE=10\n");
    const uint64_t limit = 10u << 20;
    std::string a = Process(kT0, 1, 12, "a");
    std::string b = Process(kT0 + 1, 1, 12, "b");
    // The comparison with the limit is strict: a request for all 10485760 bytes is refused at
    // once, without deleting dumps that could not make enough room anyway.
    EXPECT_EQ(BboxSpaceReserve(0, limit, nullptr), -1);
    EXPECT_TRUE(Logged("exceeded the limit"));
    EXPECT_TRUE(Exists(a) && Exists(b)) << "nothing is deleted for a refused size";
    uint64_t before = BboxSpaceUsed(0);
    uint64_t hist = static_cast<uint64_t>(ReadAll(dev_ + "/history.log").size());
    // This is the largest request that can succeed. Once both dumps are gone, the history file and
    // the charge for the device directory remain, and together with the request they come to the
    // limit minus one byte. One surviving dump would make it fail.
    EXPECT_EQ(BboxSpaceReserve(0, limit - 1 - hist - kBboxDirCharge, nullptr), 0);
    EXPECT_FALSE(Exists(a));
    EXPECT_FALSE(Exists(b));
    EXPECT_FALSE(Exists(a + ".delete"));
    EXPECT_LT(BboxSpaceUsed(0), before + limit);
    EXPECT_EQ(Lines(ReadAll(dev_ + "/history.log")).size(), 2u) << "history records stay";
}

TEST_F(Store, UsedAheadOfTheNodesDeletesEveryDumpAndReportsAnEmptyList)
{
    Start("MNTN_LOGSPACE_SIZE=10\n");
    std::string a = Process(kT0, 1, 12, "a");
    // Raises the counter by 10 MiB that belong to no dump. Deleting the one real dump therefore
    // cannot bring it below the limit, and the reservation must end with an error when the list
    // runs empty instead of looping.
    BboxSpaceAdd(0, 10u << 20);
    EXPECT_EQ(BboxSpaceReserve(0, 100, nullptr), -1);
    EXPECT_FALSE(Exists(a));
    EXPECT_TRUE(Logged("device-5 hist-node-list is empty."));
    // Taking away more than is used reports an error and sets the counter to 0, so it does not
    // wrap round to a huge value that would block later reservations.
    EXPECT_EQ(BboxSpaceDec(0, ~0ULL), -1);
    EXPECT_EQ(BboxSpaceUsed(0), 0u);
}

TEST_F(Store, AFullDiskDeletesDumpsThenRefusesTheWrite)
{
    if (!isolate::Namespaced()) {
        GTEST_SKIP() << "needs a mount namespace for a small tmpfs";
    }
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
    // 12 MiB of disk, half of it taken by something else: the 10 MiB budget
    // promises more than the disk holds.
    ASSERT_EQ(mount("tmpfs", root_.c_str(), "tmpfs", 0, "size=12m"), 0) << strerror(errno);
    WriteAll(root_ + "/other", std::string(6u << 20, 'o'));
    Start("MNTN_LOGSPACE_SIZE=10\n");
    std::string a = Process(kT0, 1, 12, std::string(3u << 20, 'a'));
    std::string b = Process(kT0 + 1, 1, 12, std::string(5u << 19, 'b'));
    ASSERT_EQ(ReadAll(b + "/DONE"), "FILEDONE\n");
    // The budget sees 3 + 2.5 + 5 = 10.5 MiB, over 10, so dump a is deleted and 7.5 MiB would fit.
    // The disk has only 6 MiB for dumps, so the write of c still runs out of space and its marker
    // becomes PROCFAIL.
    std::string c = Process(kT0 + 2, 1, 12, std::string(5u << 20, 'c'));
    EXPECT_FALSE(Exists(a)) << "the oldest dump made room in the budget";
    EXPECT_TRUE(Exists(b + "/mntn/tsensor.reg"));
    EXPECT_TRUE(Logged("No space left on disk"));
    EXPECT_FALSE(Exists(c + "/mntn/tsensor.reg"));
    EXPECT_EQ(ReadAll(c + "/DONE"), "PROCFAIL\n");
    // The store is shut down before its root is unmounted, and started_ is cleared because the
    // test has already done the shutdown itself.
    BboxLogMgrDeinit();
    started_ = false;
    umount2(root_.c_str(), MNT_DETACH);
}

TEST_F(Store, TheThirtyThousandthHistoryLineCutsToTenThousand)
{
    // 29999 history lines on disk, dumps for the first two and for one that
    // stays; the next exception's line starts the count ageing.
    mkdir(root_.c_str(), 0700);
    mkdir(dev_.c_str(), 0700);
    std::string text;
    std::vector<std::string> stamps;
    for (uint64_t i = 0; i < 29999; i++) {
        stamps.push_back(Stamp(kT0 + i, 0));
        text += "[2024-01-01-00:00:00.000000] system exception code [0x02040000]: ModuleName [AP], ExceptionReason "
                "[OS_PANIC], TimeStamp [" + stamps.back() + "].\n";
    }
    WriteAll(dev_ + "/history.log", text);
    // The three directories stand on both sides of the cut: records 0 and 1 are among the 20000
    // removed ones, record 25000 is not.
    for (size_t i : {size_t{0}, size_t{1}, size_t{25000}}) {
        mkdir((dev_ + "/" + stamps[i]).c_str(), 0700);
    }
    Start("MNTN_LOGSPACE_SIZE=10\n");
    EXPECT_EQ(BboxLogListCount(0), 29999u);
    // The added line makes 30000. Removing the front 20000 leaves 9999 old lines and the new one,
    // so the first line left is the one with index 20000.
    Process(kT0 + 40000, 0, 12, "n");
    EXPECT_EQ(BboxLogListCount(0), kBboxAgeStop);
    auto lines = Lines(ReadAll(dev_ + "/history.log"));
    ASSERT_EQ(lines.size(), kBboxAgeStop);
    EXPECT_NE(lines.front().find(stamps[20000]), std::string::npos);
    EXPECT_NE(lines.back().find(Stamp(kT0 + 40000, 0)), std::string::npos);
    EXPECT_FALSE(Exists(dev_ + "/" + stamps[0]));
    EXPECT_FALSE(Exists(dev_ + "/" + stamps[1]));
    EXPECT_TRUE(Exists(dev_ + "/" + stamps[25000]));
    // The shortened history must have taken the place of the old file, with no temporary file left
    // beside it.
    EXPECT_FALSE(Exists(dev_ + "/history.log.tmp"));
    EXPECT_TRUE(Logged("aging the front [20000] log items."));
}

// ---------------------------------------------------------------- history

TEST_F(Store, HistoryLinesNameModuleAndReason)
{
    Start();
    struct Case {
        uint32_t id;
        uint8_t reason;
        const char *module;
        const char *why;
        bool unknownLogged;
    };
    const Case cases[] = {
        {0xA8340000, 0x2F, "ATF", "HDR_EXCEPTION", false},
        {0x02040000, 0x37, "AP", "UNKNOWN", true},
        {0x00000000, 0x24, "UNKNOWN", "OS_PANIC", true},
    };
    uint64_t t = kT0;
    for (const Case &c : cases) {
        // Captured log lines add up over the rows. Without clearing them, the message from an
        // unknown module would still be found in a later row.
        mestivo::ClearCapture();
        std::string s = Stamp(++t, 0);
        BboxHistLogWrite(0, c.id, c.reason, s.c_str());
        std::string last = Lines(ReadAll(dev_ + "/history.log")).back();
        char want[256];
        snprintf(want, sizeof(want), "system exception code [0x%08X]: ModuleName [%s], ExceptionReason [%s], TimeStamp [%s].",
                 c.id, c.module, c.why, s.c_str());
        EXPECT_NE(last.find(want), std::string::npos) << last;
        EXPECT_EQ(last[0], '[');
        EXPECT_EQ(Logged("system exception received unknown"), c.unknownLogged);
    }
    EXPECT_STREQ(BboxModuleName(26), "ATF");
    EXPECT_EQ(BboxReasonName(0x37), nullptr);
}

TEST_F(Store, ADeletedDeviceDirectoryIsCreatedAgainByTheNextLine)
{
    Start();
    Process(kT0, 1, 12, "a");
    isolate::RemoveTree(dev_);
    ASSERT_FALSE(Exists(dev_));
    BboxHistLogWrite(0, 0x02040000, 0x24, Stamp(kT0 + 1, 0).c_str());
    EXPECT_EQ(Lines(ReadAll(dev_ + "/history.log")).size(), 1u);
}

// ---------------------------------------------------------------- start-up scan

TEST_F(Store, ScanOfAnEmptyStore)
{
    Start();
    EXPECT_EQ(BboxSpaceUsed(0), 0u);
    EXPECT_FALSE(Exists(dev_));
}

TEST_F(Store, ScanDeletesDumpsWithoutHistoryAndOldNames)
{
    mkdir(root_.c_str(), 0700);
    mkdir(dev_.c_str(), 0700);
    const std::string s = Stamp(kT0, 7);
    // Four kinds of names: a valid stamp with no history line, the older stamp form, a directory
    // left in the middle of its deletion, and a foreign name. The first three are removed by the
    // scan.
    for (const std::string &name : {s, std::string("20231114221320-000001"), s.substr(0, 23) + "8.delete",
                                    std::string("notadump")}) {
        mkdir((dev_ + "/" + name).c_str(), 0700);
        WriteAll(dev_ + "/" + name + "/f", "data");
    }
    Start();
    EXPECT_FALSE(Exists(dev_ + "/" + s));
    EXPECT_FALSE(Exists(dev_ + "/20231114221320-000001"));
    EXPECT_FALSE(Exists(dev_ + "/" + s.substr(0, 23) + "8.delete"));
    EXPECT_TRUE(Exists(dev_ + "/notadump")) << "other names are left alone";
    // What is charged is the device directory itself. The foreign directory stays on disk but its
    // content is not added to the counter.
    EXPECT_EQ(BboxSpaceUsed(0), kBboxDirCharge);
}

TEST_F(Store, ScanKeepsNamedDumpsWithTheirSizesAndLinesWithoutDirectories)
{
    mkdir(root_.c_str(), 0700);
    mkdir(dev_.c_str(), 0700);
    const std::string kept = Stamp(kT0, 1);
    const std::string lineOnly = Stamp(kT0 + 1, 2);
    const std::string hist = "[h] system exception code [0x02040000]: ModuleName [AP], ExceptionReason [OS_PANIC], "
                             "TimeStamp [" + kept + "].\n" +
                             "a line without a stamp\n" +
                             "[h] system exception code [0x02040000]: ModuleName [AP], ExceptionReason [OS_PANIC], "
                             "TimeStamp [" + lineOnly + "].\n";
    WriteAll(dev_ + "/history.log", hist);
    mkdir((dev_ + "/" + kept).c_str(), 0700);
    WriteAll(dev_ + "/" + kept + "/f", std::string(5000, 'k'));
    uint64_t size = BboxGetDirSize((dev_ + "/" + kept).c_str());
    Start();
    EXPECT_TRUE(Exists(dev_ + "/" + kept));
    EXPECT_EQ(BboxLogListCount(0), 2u);
    // The whole history file counts by its bytes, including the line without a stamp, although
    // that line gives no record and the list holds 2. The record whose directory is missing adds
    // nothing further.
    EXPECT_EQ(BboxSpaceUsed(0), kBboxDirCharge + hist.size() + size);
    ExcptNodeT *node = BboxHistListFirst(0);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->tmstmp, kept);
    EXPECT_EQ(BboxLogListLatestSeq(0), 2u);
}

TEST_F(Store, AFileInPlaceOfTheDeviceDirectoryFailsTheScan)
{
    mkdir(root_.c_str(), 0700);
    WriteAll(dev_, "not a directory");
    Conf("MNTN_PATH=" + rel_ + "\n");
    // Calls the initialisation directly because it is expected to fail here.
    EXPECT_EQ(BboxLogMgrInit(), -1);
    started_ = true;
    EXPECT_TRUE(Logged("is not a directory."));
    EXPECT_TRUE(Logged("scan log file failed."));
}

TEST_F(Store, ScanAgesOverTheBudgetBeforeTheFirstNewDump)
{
    mkdir(root_.c_str(), 0700);
    mkdir(dev_.c_str(), 0700);
    std::string hist;
    std::vector<std::string> stamps;
    // Four dumps of 4 MiB make 16 MiB against a budget of 10. Removing one leaves 12 MiB, so the
    // two oldest must go and 8 MiB remain.
    for (int i = 0; i < 4; i++) {
        stamps.push_back(Stamp(kT0 + static_cast<uint64_t>(i), 0));
        hist += "[h] x TimeStamp [" + stamps.back() + "].\n";
        mkdir((dev_ + "/" + stamps.back()).c_str(), 0700);
        WriteAll(dev_ + "/" + stamps.back() + "/f", std::string(4u << 20, 'd'));
    }
    WriteAll(dev_ + "/history.log", hist);
    Start("MNTN_LOGSPACE_SIZE=10\n");
    EXPECT_FALSE(Exists(dev_ + "/" + stamps[0]));
    EXPECT_FALSE(Exists(dev_ + "/" + stamps[1]));
    EXPECT_TRUE(Exists(dev_ + "/" + stamps[2]));
    EXPECT_TRUE(Exists(dev_ + "/" + stamps[3]));
    EXPECT_LE(BboxSpaceUsed(0), 10u << 20);
    EXPECT_EQ(BboxLogListCount(0), 4u) << "history records stay";
}

// ---------------------------------------------------------------- lists and time texts

TEST(BboxList, EmptyAndUninitialisedLists)
{
    bboxList never{};
    EXPECT_EQ(BboxListDestroy(&never), 0);
    bboxList l;
    ASSERT_EQ(BboxListInit(&l), 0);
    EXPECT_EQ(BboxListPopFront(&l), nullptr);
    int x = 1;
    EXPECT_EQ(BboxListRemove(&l, &x), -1);
    EXPECT_EQ(BboxListPushBack(&l, nullptr), -1);
    // The entries come from malloc because BboxListDestroy frees what is still in the list. A
    // popped entry belongs to the caller again, so a is freed here and b is left to the destroy
    // call.
    auto *a = static_cast<int *>(malloc(sizeof(int)));
    auto *b = static_cast<int *>(malloc(sizeof(int)));
    *a = 1;
    *b = 2;
    BboxListPushBack(&l, a);
    BboxListPushBack(&l, b);
    EXPECT_EQ(BboxListCount(&l), 2u);
    EXPECT_EQ(BboxListFindLast(&l, BboxMatchAny, nullptr), b);
    EXPECT_EQ(BboxListPopFront(&l), a);
    free(a);
    EXPECT_EQ(BboxListDestroy(&l), 0) << "frees what is left";
}

TEST_F(Store, LatestTimeSequenceOfTheHistory)
{
    Start();
    EXPECT_EQ(BboxLogListLatestSeq(0), 0u);
    BboxHistLogWrite(0, 0x02040000, 0x24, Stamp(kT0, 5000).c_str());   // ...005000: sequence 0
    EXPECT_EQ(BboxLogListLatestSeq(0), 0u);
    BboxHistLogWrite(0, 0x02040000, 0x24, Stamp(kT0, 7).c_str());
    BboxHistLogWrite(0, 0x02040000, 0x24, Stamp(kT0 + 1, 0).c_str());
    // The latest record has sequence 0 and is passed over in favour of the one before it. A device
    // without records gives 0 as well.
    EXPECT_EQ(BboxLogListLatestSeq(0), 7u) << "the newest record with a sequence";
    EXPECT_EQ(BboxLogListLatestSeq(9), 0u);
}

TEST(BboxTime, StampsAndSequences)
{
    char buf[32];
    BboxTime t{kT0, 123};
    ASSERT_EQ(BboxTime2Str(buf, sizeof(buf), &t), 0);
    EXPECT_STREQ(buf, "20231114221320-000000123");
    // One full second of nanoseconds is out of range. The fraction becomes zero and the seconds
    // stay as they are, without a carry.
    t.nsec = 1000000000;
    ASSERT_EQ(BboxTime2Str(buf, sizeof(buf), &t), 0);
    EXPECT_STREQ(buf, "20231114221320-000000000");
    EXPECT_EQ(BboxTime2Str(buf, 20, &t), -1);
    struct Case {
        const char *text;
        uint32_t seq;
    };
    const Case cases[] = {
        {"20231114221320-000000123", 123},
        {"20231114221320-00000012", 0},
        {"20231114221320-0000001a3", 0},
        {"20231114221320-000000007", 7},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(BboxGetTimeSeq(c.text), c.seq) << c.text;
    }
    EXPECT_EQ(BboxGetTimeSeq(nullptr), 0u);
    // Two million microseconds are out of range too. The value is reset through the pointer, so
    // the caller sees 0 afterwards and not just a corrected text.
    uint64_t usec = 2000000;
    ASSERT_EQ(BboxHostTime2Str(kT0, &usec, buf, 30), 0);
    EXPECT_STREQ(buf, "2023-11-14-22:13:20.000000");
    EXPECT_EQ(usec, 0u);
    EXPECT_EQ(BboxClose(-1), -1);
}

} // namespace
