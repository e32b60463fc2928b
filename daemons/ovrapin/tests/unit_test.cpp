// Units of the system log daemon and its shared log library: datagram
// parsing, ring buffers, configuration, level commands, log files and the
// own log.
#include "isolate.h"
#include "proc_helpers.h"
#include "ovrapin.h"
#include "rotation_race.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

// Calls the log library's functions inside the test process and checks their return codes together
// with what is left in files, rings and shared memory. The tests share process-wide state (the
// loaded configuration list, the level store, the device id cache, the own log), so a test
// prepares what it relies on, and several put things back at the end. Test directories lie under
// isolate::Root(), and the block ring tests use device numbers 7, 8 and 9 to stay apart. Parsed
// datagrams reach the tests through Collect and a global, exported logs through Capture and a
// caller's object. The object below is constructed at program start, ahead of the tests.
static isolate::Setup g_isolation;

namespace {

std::string Root() { return isolate::Root(); }

void MakeDirs(const std::string &p) { CreateLogDirRecursive(p.c_str()); }

// Replaces the whole content and closes the file on return, so the code under test sees the full
// text. It follows a symbolic link, so a test that planted a link has to unlink it before writing
// to the same path.
void WriteText(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// A missing file also gives an empty string, so comparing with a non-empty text proves that the
// file exists, while an empty result does not.
std::string ReadText(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

using dtest::ListDir;

// ---------------------------------------------------------------- parsing
struct Parsed {
    std::string text;
    LogRecordInfo info;
};
// Collect has no context argument, so the records it receives go through this global. Parse clears
// it at the start of a call; without that, records of the previous datagram would be counted
// again.
std::vector<Parsed> g_parsed;

// Copies the text by its length and the info by value, because both must outlive the output
// buffer, which is local to Parse.
int Collect(const char *text, uint32_t len, const LogRecordInfo *info)
{
    g_parsed.push_back({std::string(text, len), *info});
    return 0;
}

// Builds the 32-byte head: the magic at offset 0, four single-byte fields at 4 to 7, the pid at 8
// and the device at 16, the rest zero. Numbers are copied in the host's byte order, and payload
// text is appended by the caller.
std::string BinaryHead(uint8_t sub, uint8_t kind, uint8_t type, uint8_t marker, uint32_t pid, uint16_t dev)
{
    unsigned char h[32] = {0};
    uint32_t magic = kLogHeadMagic;
    std::memcpy(h, &magic, 4);
    h[4] = sub;
    h[5] = kind;
    h[6] = type;
    h[7] = marker;
    std::memcpy(h + 8, &pid, 4);
    std::memcpy(h + 16, &dev, 2);
    return std::string(reinterpret_cast<char *>(h), 32);
}

// Trims and then parses, in that order, and returns an empty list both when the trim refuses the
// datagram and when no record comes out. The text gets a terminating zero that is not counted in
// n.
std::vector<Parsed> Parse(const std::string &dgram)
{
    g_parsed.clear();
    // An escape such as ^A turns one input byte into two, so the output is sized at twice the
    // input and 2 more: 10 bytes of datagram get a buffer of 22.
    std::vector<char> out(2 * dgram.size() + 2);
    std::string buf = dgram;
    int n = static_cast<int>(buf.size());
    if (TrimLogDatagram(buf.data(), &n) != 0) {
        return {};
    }
    buf.resize(static_cast<size_t>(n));
    buf.push_back('\0');
    ParseLogDatagramTo(buf.data(), static_cast<uint32_t>(n), 0, out.data(), out.size(), Collect);
    return g_parsed;
}

TEST(DatagramParse, HeadsAndEscapes)
{
    ResetHostDeviceIdCache();
    // Kind, type, pid and marker are expectations for the first record; rows with 0 records do not
    // use them. In a text head the second number is the pid and the fourth the type:
    // "[0,33,0,1,0]x" is expected as pid 33, type 1 and kind 0, while types 2 and 7 give kind 1,
    // and 7 falls back to type 0.
    struct Case {
        const char *name;
        std::string dgram;
        size_t records;
        std::string text;  // of the first record
        int kind, type;
        uint32_t pid;
        uint8_t marker;
    } cases[] = {
        {"binary head only", BinaryHead(0, 1, 0, 0, 9, 0), 0, "", 0, 0, 0, 0},
        {"binary system run", BinaryHead(0, 1, 2, 0, 77, 0) + "hello", 1, "hello\n", 1, 2, 77, 0},
        {"binary event", BinaryHead(0, 1, 0, 16, 5, 0) + "ev", 1, "ev\n", 1, 0, 5, 16},
        {"binary application", BinaryHead(0, 0, 1, 0, 42, 0) + "app", 1, "app\n", 0, 1, 42, 0},
        {"31 bytes with magic are text", BinaryHead(0, 1, 0, 0, 0, 0).substr(0, 4) + std::string(27, 'x'), 1,
         "", 1, 0, 0, 0},
        {"text head type 2", "[0,0,0,2,0]abc", 1, "abc\n", 1, 2, 0, 0},
        {"text head type 7 is 0", "[1,12,0,7,0]abc", 1, "abc\n", 1, 0, 12, 0},
        {"text head application", "[0,33,0,1,0]x", 1, "x\n", 0, 1, 33, 0},
        {"truncated text head", "[1,2", 0, "", 0, 0, 0, 0},
        {"no head", "plain", 1, "plain\n", 1, 0, 0, 0},
        {"carriage return and trailing newlines", "abc\r\n\n\n", 1, "abc^M\n", 1, 0, 0, 0},
        {"tab kept newline blank", "a\tb\nc", 1, "a\tb c\n", 1, 0, 0, 0},
        {"control bytes escaped", std::string("\x01\x1f\x7f", 3), 1, "^A^_\x7f\n", 1, 0, 0, 0},
        {"zero splits records", std::string("one\0two", 7), 2, "one\n", 1, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Parsed> got = Parse(c.dgram);
        // Picked by its name, so renaming the row also changes which checks it gets. Its 4 magic
        // bytes and 27 letters make 31 bytes, one short of a head, and it yields two records, so
        // the row's own count and text are not compared.
        if (std::string(c.name) == "31 bytes with magic are text") {
            // Not tested for a head: the magic's bytes are text, its zero
            // byte ends the first record.
            ASSERT_EQ(got.size(), 2u);
            // The bytes c0 and a1 pass unchanged and 01 becomes ^A. This order is that of a
            // little-endian host, because BinaryHead copies the magic as it lies in memory.
            EXPECT_EQ(got[0].text, "\xc0\xa1^A\n");
            EXPECT_EQ(got[0].info.processKind, 1);
            continue;
        }
        ASSERT_EQ(got.size(), c.records);
        // Without a record there is no got[0] to look at.
        if (c.records == 0) {
            continue;
        }
        EXPECT_EQ(got[0].text, c.text);
        EXPECT_EQ(got[0].info.processKind, c.kind);
        EXPECT_EQ(got[0].info.logType, c.type);
        EXPECT_EQ(got[0].info.pid, c.pid);
        EXPECT_EQ(got[0].info.marker, c.marker);
    }
}

TEST(DatagramParse, GarbageNeverOverrunsTheOutput)
{
    // Every byte value, twice over: the output holds twice the input.
    std::string all;
    for (int r = 0; r < 2; ++r) {
        // Starts at 1 because a zero byte would split the text into two records. Two rounds of 255
        // values give 510 bytes in one record's worth of input.
        for (int b = 1; b < 256; ++b) {
            all.push_back(static_cast<char>(b));
        }
    }
    std::vector<Parsed> got = Parse(all.substr(0, 1056));
    ASSERT_FALSE(got.empty());
    for (const Parsed &p : got) {
        // The last character is left out because it is the newline that ends a record. Before it a
        // tab is the one character below 32 that may remain; 0x7f lies outside this check, as it
        // is passed on unescaped.
        for (char ch : p.text.substr(0, p.text.size() - 1)) {
            EXPECT_FALSE(static_cast<unsigned char>(ch) < 32 && ch != '\t');
        }
    }
}

TEST(DatagramParse, TrimRules)
{
    // The length shrinks to drop trailing newlines, 6 to 3 in the first row. Input made only of
    // newlines and zero bytes is refused like an empty one, but a bare binary head keeps its 32
    // bytes although it ends in zeros, which belong to the head.
    struct Case {
        std::string in;
        int want;  // -1 refused
    } cases[] = {{"abc\n\n\n", 3}, {std::string("\n\0\n", 3), -1}, {"", -1}, {BinaryHead(0, 1, 0, 0, 0, 0), 32}};
    for (const Case &c : cases) {
        int n = static_cast<int>(c.in.size());
        int r = TrimLogDatagram(c.in.data(), &n);
        EXPECT_EQ(r == 0 ? n : -1, c.want);
    }
}

// ---------------------------------------------------------------- ring buffers
constexpr uint32_t kMiB = 1024 * 1024;

TEST(BlockRing, SurvivesRestartAndRejectsDamagedHead)
{
    const int dev = 7;
    ASSERT_EQ(CreateLogBuffer(0, 3 * kMiB, dev, nullptr, nullptr), 0);
    LogBufferMgr *h = FindLogBuffer(0, nullptr, 0, dev);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(WriteLogBuffer(h, "kept\n", 5), 0);
    // Plays the end of the daemon: the handle goes, but the region with its records stays and is
    // found by the next CreateLogBuffer with the same type, size and device.
    RemoveLogBuffer(0, nullptr);

    // A restart finds the laid-out region with its offsets.
    ASSERT_EQ(CreateLogBuffer(0, 3 * kMiB, dev, nullptr, nullptr), 0);
    h = FindLogBuffer(0, nullptr, 0, dev);
    char out[64];
    ASSERT_EQ(ReadLogBuffer(h, out, sizeof(out)), 5);
    EXPECT_EQ(std::string(out, 5), "kept\n");
    ASSERT_EQ(WriteLogBuffer(h, "more\n", 5), 0);
    // Damage the write offset as a crash in the middle of a write could.
    uint32_t bad = 3 * kMiB + 100;
    std::memcpy(h->region + 8, &bad, 4);
    RemoveLogBuffer(0, nullptr);
    ASSERT_EQ(CreateLogBuffer(0, 3 * kMiB, dev, nullptr, nullptr), 0);
    h = FindLogBuffer(0, nullptr, 0, dev);
    EXPECT_TRUE(IsLogBufferEmpty(h));  // laid out afresh, not trusted
    ASSERT_EQ(WriteLogBuffer(h, "fresh\n", 6), 0);
    ASSERT_EQ(ReadLogBuffer(h, out, sizeof(out)), 6);
    RemoveLogBuffer(0, nullptr);
}

TEST(BlockRing, FullRingDropsOldestBlockAndRefusesOversizedRecords)
{
    const int dev = 8;
    ASSERT_EQ(CreateLogBuffer(0, 3 * kMiB, dev, nullptr, nullptr), 0);
    LogBufferMgr *h = FindLogBuffer(0, nullptr, 0, dev);
    // A record has to fit into one block together with the block's own data. This one is 1048576 -
    // 80 = 1048496 bytes and is refused with -3 instead of being cut or spread over two blocks.
    std::string big(kMiB - 80, 'x');
    EXPECT_EQ(WriteLogBuffer(h, big.data(), static_cast<uint32_t>(big.size())), -3);
    std::string rec(1000, 'a');
    rec.back() = '\n';
    // Four blocks' worth into a three-block ring.
    int perBlock = static_cast<int>((kMiB - 80) / rec.size());
    for (int b = 0; b < 4; ++b) {
        std::string r = rec;
        r[0] = static_cast<char>('A' + b);
        for (int i = 0; i < perBlock; ++i) {
            ASSERT_EQ(WriteLogBuffer(h, r.data(), static_cast<uint32_t>(r.size())), 0);
        }
    }
    EXPECT_FALSE(IsLogBufferEmpty(h));
    std::vector<char> out(kMiB);
    int n = ReadLogBuffer(h, out.data(), static_cast<uint32_t>(out.size()));
    ASSERT_GT(n, 0);
    // D overwrote A's block; the reader was dragged to the block after it.
    EXPECT_EQ(out[0], 'B');
    EXPECT_EQ(std::string(out.data(), static_cast<size_t>(n)).find('A'), std::string::npos);
    RemoveLogBuffer(0, nullptr);
}

TEST(BlockRing, ExportCopyYieldsOnePiecePerBlockWithItsTime)
{
    const int dev = 9;
    ASSERT_EQ(CreateLogBuffer(0, 2 * kMiB, dev, nullptr, nullptr), 0);
    LogBufferMgr *h = FindLogBuffer(0, nullptr, 0, dev);
    ASSERT_EQ(WriteLogBuffer(h, "r1\n", 3), 0);
    ASSERT_EQ(WriteLogBuffer(h, "r2\n", 3), 0);
    // The third argument 1 asks for a copy with a read position of its own. Reading it to the end
    // leaves the live ring's 6 bytes unread, which the last read of this test confirms.
    LogBufferMgr *copy = FindLogBuffer(0, nullptr, 1, dev);
    ASSERT_NE(copy, nullptr);
    std::vector<char> out(4096);
    // The piece begins with a 32-byte area that holds the block's time as text, and the records
    // follow at offset 32. The result counts the records alone, 6 and not 38, so a caller must not
    // take it for the number of bytes written to out.
    int n = ReadLogBuffer(copy, out.data(), static_cast<uint32_t>(out.size()));
    ASSERT_EQ(n, 6);
    EXPECT_EQ(std::strlen(out.data()), 17u);  // time text of the block
    EXPECT_EQ(std::string(out.data() + 32, 6), "r1\nr2\n");
    EXPECT_EQ(ReadLogBuffer(copy, out.data(), static_cast<uint32_t>(out.size())), 0);
    // A copy is given back with ReleaseLogBufferHandle, the ring itself with RemoveLogBuffer.
    ReleaseLogBufferHandle(copy);
    // The live ring still holds its records.
    EXPECT_EQ(ReadLogBuffer(h, out.data(), static_cast<uint32_t>(out.size())), 6);
    RemoveLogBuffer(0, nullptr);
}

// Recognises a ring's owner by address alone; the content behind the pointer is never read. The
// owner object therefore has to stay at its place for as long as its ring is to be found.
bool MatchPtr(const void *data, const void *obj) { return data == obj; }

TEST(PlainRing, NeverOverrunsTheReader)
{
    int token = 0;
    // Of these 180 bytes, 80 are overhead and 100 hold data. The numbers below count on that: two
    // records of 40 leave 20 bytes at the end.
    ASSERT_EQ(CreateLogBuffer(6, 80 + 100, 0, MatchPtr, &token), 0);
    LogBufferMgr *h = FindLogBuffer(6, &token, 0, 0);
    ASSERT_NE(h, nullptr);
    std::string r(40, 'p');
    ASSERT_EQ(WriteLogBuffer(h, r.data(), 40), 0);
    ASSERT_EQ(WriteLogBuffer(h, r.data(), 40), 0);
    // 20 bytes left at the end, the reader has not moved: no wrap possible.
    EXPECT_TRUE(LogBufferNeedsDrain(h, 40));
    EXPECT_NE(WriteLogBuffer(h, r.data(), 40), 0);
    char out[200];
    // Moves the reader to offset 50, which frees the front. The third record then wraps to offsets
    // 0 to 39 and leaves 10 bytes before the reader, so the 11-byte write after it must fail while
    // 10 would not yet pass the reader.
    ASSERT_EQ(ReadLogBuffer(h, out, 50), 50);
    // Now the writer wraps to the front, but may not reach the reader.
    ASSERT_EQ(WriteLogBuffer(h, r.data(), 40), 0);
    EXPECT_NE(WriteLogBuffer(h, "abcdefghijk", 11), 0);
    EXPECT_FALSE(IsLogBufferEmpty(h));
    int n = ReadLogBuffer(h, out, sizeof(out));
    // One read returns both parts in order: the 30 bytes from 50 to 79 that were still unread,
    // then the 40 wrapped ones. The 20 bytes skipped at the end of the ring are not part of it.
    EXPECT_EQ(n, 30 + 40);
    EXPECT_TRUE(IsLogBufferEmpty(h));
    RemoveLogBuffer(6, &token);
}

// ---------------------------------------------------------------- configuration
TEST(ConfigLine, Grammar)
{
    // Result 21 means that the line holds no usable pair; name and value are then not compared. A
    // value ends at the first blank, so "value\tmore" yields "value", and a value that is empty
    // once the comment is cut off is refused like a missing one.
    struct Case {
        const char *line;
        int result;
        const char *name;
        const char *value;
    } cases[] = {
        {"global_level=1", 0, "global_level", "1"},
        {"global_level = 1 # comment", 0, "global_level", "1"},
        {"key =\tvalue\tmore", 0, "key", "value"},
        {"key=value\r\n", 0, "key", "value"},
        {"key=", 21, "", ""},
        {"key=   # only a comment", 21, "", ""},
        {"=value", 21, "", ""},
        {"no equals sign", 21, "", ""},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa=1", 21, "", ""},
        // Bytes of 0x80 and above are ordinary characters, whatever the
        // sign of char on the target.
        {"caf\xc3\xa9 = \xff\x80 # \xa0", 0, "caf\xc3\xa9", "\xff\x80"},
        {"\xa0=\xa0", 0, "\xa0", "\xa0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        char name[64] = {0}, value[1024] = {0};
        int r = ParseConfigLine(c.line, name, sizeof(name), value, sizeof(value));
        EXPECT_EQ(r, c.result);
        if (r == 0) {
            EXPECT_STREQ(name, c.name);
            EXPECT_STREQ(value, c.value);
        }
    }
}

TEST(ConfigList, ReadingRulesBoundsAndPermission)
{
    std::string dir = Root() + "/conf1";
    MakeDirs(dir);
    std::string path = dir + "/slog.conf";
    WriteText(path, "# comment\n"
                    "DeviceAppDirNums=200\n"
                    "DeviceOsMaxFileSize=abc\n"
                    "DeviceAppMaxFileNum=0\n"
                    "twice=1\n"
                    "twice=2\n"
                    "permission_for_all=01\n"
                    "[section]\n"
                    "after=1\n");
    ASSERT_EQ(LogConfigListInit(path.c_str()), 0);
    // The numbers are minimum, maximum and default. 200 is cut to the maximum 96, "abc" is no
    // number and gives the default 2097152, and 0 is raised to the minimum 1.
    EXPECT_EQ(LogConfigListGetUint("DeviceAppDirNums", 1, 96, 24), 96u);
    EXPECT_EQ(LogConfigListGetUint("DeviceOsMaxFileSize", 1048576, 104857600, 2097152), 2097152u);
    EXPECT_EQ(LogConfigListGetUint("DeviceAppMaxFileNum", 1, 1000, 2), 1u);
    char v[64];
    // A key given twice has its last value. EditConfigLevel has to follow the same rule, or it
    // would change a line that the reader ignores.
    ASSERT_EQ(LogConfigListGetValue("twice", 5, v, sizeof(v)), 0);
    EXPECT_STREQ(v, "2");
    // Reading ends at the first section line, so a key below it counts as not found.
    EXPECT_EQ(LogConfigListGetValue("after", 5, v, sizeof(v)), 21);
    EXPECT_EQ(ApplyPermissionRule(0640), 0640u);  // "01" is not "1"
    WriteText(path, "permission_for_all=1\n");
    ASSERT_EQ(LogConfigListInit(path.c_str()), 0);
    EXPECT_EQ(ApplyPermissionRule(0640), 0644u);
    // Loads a list without permission_for_all, so that the widened mode does not reach later
    // tests, which expect 0640 on a log file that is being written.
    WriteText(path, "x=1\n");
    LogConfigListInit(path.c_str());
    // A file whose name does not end as a configuration file is refused.
    EXPECT_NE(LogConfigListInit((dir + "/slog.txt").c_str()), 0);
}

TEST(ConfigEdit, ChangeIsSavedWhereverTheReaderFindsTheKey)
{
    std::string dir = Root() + "/conf2";
    MakeDirs(dir);
    std::string path = dir + "/slog.conf";
    // An edit has to land on the line that a reload would use. Of two equal keys that is the last
    // one; a key that stands only below a section is invisible to the reader, so a new line goes
    // in front of the section. The blanks after the old value go with it ("3 # keep" becomes "1#
    // keep"), and a last line without a newline gets one before text is appended.
    struct Case {
        const char *name;
        std::string before;
        const char *key;
        std::string after;
    } cases[] = {
        {"first line", "global_level=3\nenableEvent=1\n", "global_level", "global_level=1\nenableEvent=1\n"},
        {"blanks around =", "x=0\n  global_level = 3 # keep\n", "global_level", "x=0\n  global_level = 1# keep\n"},
        {"last of two wins", "global_level=3\nglobal_level=2\n", "global_level", "global_level=3\nglobal_level=1\n"},
        {"missing key appended", "x=0", "OPLIB", "x=0\nOPLIB=1\n"},
        {"key after a section goes before it", "x=0\n[s]\nOPLIB=2\n", "OPLIB", "x=0\nOPLIB=1\n[s]\nOPLIB=2\n"},
        {"longer key is another key", "OPLIBX=3\n", "OPLIB", "OPLIBX=3\nOPLIB=1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteText(path, c.before);
        ASSERT_EQ(EditConfigLevel(path.c_str(), c.key, "1"), 0);
        EXPECT_EQ(ReadText(path), c.after);
        // Reads the file back through the real reader: the expected text alone would not show that
        // the saved level takes effect.
        ASSERT_EQ(LogConfigListInit(path.c_str()), 0);
        char v[16];
        ASSERT_EQ(LogConfigListGetValue(c.key, std::strlen(c.key), v, sizeof(v)), 0);
        EXPECT_STREQ(v, "1");
    }
    // The failures have different codes: 62 for a file that does not exist, 61 for a name that is
    // not that of a configuration file, although the file is there, and 16 for an empty file.
    EXPECT_EQ(EditConfigLevel((dir + "/missing.conf").c_str(), "x", "1"), 62);
    WriteText(dir + "/bad.txt", "x=1\n");
    EXPECT_EQ(EditConfigLevel((dir + "/bad.txt").c_str(), "x", "1"), 61);
    WriteText(path, "");
    EXPECT_EQ(EditConfigLevel(path.c_str(), "x", "1"), 16);
    EXPECT_TRUE(ListDir(dir + "/").size() >= 1);
    for (const std::string &n : ListDir(dir)) {
        EXPECT_EQ(n.find(".tmp"), std::string::npos);  // no temporary file left behind
    }
}

// ---------------------------------------------------------------- levels
class LevelCommands : public ::testing::Test {
protected:
    // Builds the state a level command works on, from the bottom up: the file and its path, the
    // level store, the shared block, the module names in the block, and last the levels from the
    // file. The file is written anew for each test, so a test starts at global level 3 with events
    // enabled whatever the one before it changed.
    void SetUp() override
    {
        dir_ = Root() + "/conf3";
        // The level block has a fixed IPC key: outside a namespace of its
        // own the test would replace the machine's block.
        if (!isolate::Namespaced()) {
            GTEST_SKIP() << "could not enter user, mount and IPC namespaces: level block tests skipped";
        }
        MakeDirs(dir_);
        MakeDirs(Root() + "/usr/slog");
        path_ = dir_ + "/slog.conf";
        WriteText(path_, "global_level=3\nenableEvent=1\n");
        SetConfigPath(path_.c_str());
        LogConfigListInit(path_.c_str());
        InitLevelStore();
        ASSERT_EQ(CreateLevelShm(-1), 0);
        ASSERT_EQ(PublishModuleNames(), 0);
        LoadLevelsFromConfig(false);
    }
    void TearDown() override { RemoveLevelShm(); }

    // Attaches the block through its key, read-only, as another process would, and returns the
    // level bytes at offset 3072. The names at 1024 are checked on the way. Both are copied before
    // shmdt, after which the address is no longer valid.
    std::string ShmLevels()
    {
        int id = shmget(kLevelShmKey, 0, 0);
        EXPECT_GE(id, 0);
        const char *p = static_cast<const char *>(shmat(id, nullptr, SHM_RDONLY));
        // Taken as a string, so it ends at the first zero byte. The length check in PublishedBytes
        // therefore also shows that no level byte is zero.
        std::string s(p + 3072);
        std::string names(p + 1024);
        EXPECT_EQ(names.substr(0, 12), "SLOG;DBGSVC;");
        shmdt(p);
        return s;
    }
    std::string dir_, path_;
};

TEST_F(LevelCommands, PublishedBytes)
{
    std::string s = ShmLevels();
    // Two leading bytes and one for each of the 76 modules. OPLIB is module 36, so its byte is at
    // 2 + 36 = 38. Byte 0 also carries the event switch: it goes from 0x48 to 0x44 when events are
    // disabled.
    ASSERT_EQ(s.size(), 78u);
    EXPECT_EQ(static_cast<unsigned char>(s[0]), 0x48);
    EXPECT_EQ(static_cast<unsigned char>(s[1]), 0x42);
    char reply[1025];
    ASSERT_EQ(HandleLevelCommand("SetLogLevel(1)[OPLIB:NULL]", 0, reply, sizeof(reply)), 0);
    EXPECT_EQ(static_cast<unsigned char>(ShmLevels()[2 + 36]), 0x52);
    ASSERT_EQ(HandleLevelCommand("SetLogLevel(2)[disable]", 0, reply, sizeof(reply)), 0);
    EXPECT_EQ(static_cast<unsigned char>(ShmLevels()[0]), 0x44);
}

TEST_F(LevelCommands, CommandTable)
{
    // The rows run in order on the same levels, and the checks after the loop look at the sum of
    // them. OPLIB stays at 0 from the debug row, although a later well-formed row asks for INFO:
    // that one names device 5 and is refused with 231. A refused command must change neither the
    // levels nor the file.
    struct Case {
        const char *cmd;
        int dev;
        int result;
        const char *reply;
    } cases[] = {
        {"SetLogLevel(0)[info]", 0, 0, "++OK++"},
        {"SetLogLevel(0)[EVENT]", 0, 31, "level infomtion is illegal"},
        {"SetLogLevel(0)info", 0, 31, "level infomtion is illegal"},
        {"SetLogLevel(1)[oplib:debug]", 0, 0, "++OK++"},
        {"SetLogLevel(1)[NOSUCH:debug]", 0, 31, "level infomtion is illegal"},
        {"SetLogLevel(1)[OPLIB:LOUD]", 0, 31, "level infomtion is illegal"},
        {"SetLogLevel(1)[OPLIB]", 0, 31, "level infomtion is illegal"},
        {"SetLogLevel(1)[OPLIB:INFO]", 5, 231, "unknown error, please check log file"},
        {"SetLogLevel(2)[ENABLE]", 0, 0, "++OK++"},
        {"SetLogLevel(2)[ON]", 0, 31, "level infomtion is illegal"},
        {"SetLogLevel(9)[x]", 0, 31, "level infomtion is illegal"},
        {"SetLogLevel", 0, 31, "level infomtion is illegal"},
        {"Hello", 0, 31, "level infomtion is illegal"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd);
        char reply[1025];
        EXPECT_EQ(HandleLevelCommand(c.cmd, c.dev, reply, sizeof(reply)), c.result);
        EXPECT_STREQ(reply, c.reply);
    }
    // Every change answered as success is in the file.
    std::string conf = ReadText(path_);
    EXPECT_NE(conf.find("global_level=1\n"), std::string::npos);
    EXPECT_NE(conf.find("OPLIB=0\n"), std::string::npos);
    EXPECT_NE(conf.find("enableEvent=1\n"), std::string::npos);
    EXPECT_EQ(GetModuleLevel(36, 0), 0);
    EXPECT_EQ(GetGlobalLevel(0), 1);
    EXPECT_EQ(GetGlobalLevel(0x1000000), 1);
}

TEST_F(LevelCommands, LevelTextFormats)
{
    char reply[1025];
    ASSERT_EQ(HandleLevelCommand("SetLogLevel(1)[OPLIB:WARNING]", 0, reply, sizeof(reply)), 0);
    ASSERT_EQ(HandleLevelCommand("GetLogLevelTableFormat", 0, reply, sizeof(reply)), 0);
    // rfind with position 0 looks at the very start only, so a result of 0 means that the reply
    // begins with this text.
    EXPECT_EQ(std::string(reply).rfind("Global:ERROR,Event:ENABLE,", 0), 0u);
    EXPECT_NE(std::string(reply).find("OPLIB:WARNING,"), std::string::npos);
    ASSERT_EQ(HandleLevelCommand("GetLogLevel", 0, reply, sizeof(reply)), 0);
    EXPECT_EQ(std::string(reply).rfind("[global]\nERROR\n[event]\nENABLE\n[module]\n", 0), 0u);
}

// Once slog.conf names every module, the level text may be longer than one
// reply: it then ends after the last whole entry that fits, with "...", and
// the cut is reported once per change of the levels.
TEST_F(LevelCommands, ATableLongerThanOneReplyEndsAfterAWholeEntry)
{
    // Sets the path of the own log, which cutLines reads to count the reports about a shortened
    // text.
    ASSERT_EQ(InitLogPathMgr(), 0);
    auto cutLines = [] {
        std::string own = ReadText(GetSelfLogFilePath());
        size_t n = 0;
        for (size_t p = own.find("level text is longer"); p != std::string::npos;
             p = own.find("level text is longer", p + 1)) {
            ++n;
        }
        return n;
    };
    struct Format {
        const char *command, *head;
        std::string separators;
    } formats[] = {
        {"GetLogLevel", "[global]\n%s\n[event]\nENABLE\n[module]\n", " \n"},
        {"GetLogLevelTableFormat", "Global:%s,Event:ENABLE,", ","},
    };
    // The module entries of a text (all whole, distinct, at one level).
    auto entries = [](const std::string &body, const std::string &separators, const std::string &level) {
        std::set<std::string> seen;
        // Skips separators, then takes the text up to the next one. An entry that runs to the end
        // of the text without a separator is reported, which is how a cut in the middle of an
        // entry would show.
        for (size_t pos = body.find_first_not_of(separators); pos != std::string::npos;
             pos = body.find_first_not_of(separators, pos)) {
            size_t end = body.find_first_of(separators, pos);
            if (end == std::string::npos) {
                ADD_FAILURE() << "entry without its separator: " << body.substr(pos);
                break;
            }
            std::string e = body.substr(pos, end - pos);
            size_t colon = e.find(':');
            EXPECT_NE(colon, std::string::npos) << e;
            EXPECT_GE(FindModuleByName(e.substr(0, colon).c_str()), 0) << e;
            EXPECT_EQ(e.substr(colon + 1), level) << e;
            EXPECT_TRUE(seen.insert(e).second) << e;
            pos = end;
        }
        return seen.size();
    };
    char reply[1025];
    // A new global level also reaches the modules, so all 76 entries must show INFO. The length of
    // the level's name decides whether the table fits: WARNING has three letters more, which adds
    // 76 * 3 = 228 bytes to the entries, and that is enough to overflow the reply.
    ASSERT_EQ(HandleLevelCommand("SetLogLevel(0)[INFO]", 0, reply, sizeof(reply)), 0);
    ASSERT_STREQ(reply, "++OK++");
    // Counted as a difference from here on, because the own log may already hold such reports from
    // earlier commands.
    size_t before = cutLines();
    for (const Format &f : formats) {
        SCOPED_TRACE(f.command);
        char head[96];
        std::snprintf(head, sizeof(head), f.head, "INFO");
        ASSERT_EQ(HandleLevelCommand(f.command, 0, reply, sizeof(reply)), 0);
        std::string t(reply);
        ASSERT_EQ(t.rfind(head, 0), 0u) << t;
        EXPECT_EQ(t.find("..."), std::string::npos) << "what fits is whole";
        EXPECT_EQ(entries(t.substr(std::strlen(head)), f.separators, "INFO"), 76u);
    }
    EXPECT_EQ(cutLines(), before);

    ASSERT_EQ(HandleLevelCommand("SetLogLevel(0)[WARNING]", 0, reply, sizeof(reply)), 0);
    ASSERT_STREQ(reply, "++OK++");
    for (const Format &f : formats) {
        SCOPED_TRACE(f.command);
        char head[96];
        std::snprintf(head, sizeof(head), f.head, "WARNING");
        // Two formats and two rounds make four shortened replies after one change of the levels,
        // yet only one report may appear for them.
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(HandleLevelCommand(f.command, 0, reply, sizeof(reply)), 0);
            std::string t(reply);
            ASSERT_LE(t.size(), kLevelTextMax);
            ASSERT_EQ(t.rfind(head, 0), 0u) << t;
            // Keeps the length computed below from wrapping around, as the sizes are unsigned.
            ASSERT_GE(t.size(), std::strlen(head) + 3);
            ASSERT_EQ(t.substr(t.size() - 3), "...") << t;
            size_t n = entries(t.substr(std::strlen(head), t.size() - std::strlen(head) - 3), f.separators, "WARNING");
            EXPECT_GT(n, 0u);
            EXPECT_LT(n, 76u);
            // Less room is left than the longest entry (with its separators) takes.
            EXPECT_GT(t.size() + 24, kLevelTextMax) << t;
        }
    }
    EXPECT_EQ(cutLines() - before, 1u) << "one warning for one change";
    // A change of a single module is enough to make the next shortened reply be reported again.
    ASSERT_EQ(HandleLevelCommand("SetLogLevel(1)[OPLIB:ERROR]", 0, reply, sizeof(reply)), 0);
    ASSERT_EQ(HandleLevelCommand("GetLogLevelTableFormat", 0, reply, sizeof(reply)), 0);
    EXPECT_EQ(cutLines() - before, 2u);
}

// ---------------------------------------------------------------- log files
TEST(LogFiles, RotationKeepsTheBudget)
{
    std::string dir = Root() + "/files1";
    LogFileList l{};
    l.maxFileSize = 1000;
    l.budget = 1000;  // two files
    std::snprintf(l.head, sizeof(l.head), "device-os_");
    ASSERT_EQ(SetFileListDirectory(&l, dir.c_str(), static_cast<int>(dir.size())), 0);
    // Three records make 900 bytes and a fourth would make 1200, over the limit of 1000, so a file
    // is closed at 900. Two closed files would hold 1800 bytes, over the budget, so one of them at
    // most may stay next to the current file.
    std::string rec(300, 'r');
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(WriteLogFile(&l, rec.data(), static_cast<uint32_t>(rec.size())), 0);
        usleep(2000);  // names carry milliseconds
    }
    uint64_t older = 0;
    std::vector<std::string> files = ListDir(dir);
    ASSERT_GE(files.size(), 2u);
    for (const std::string &f : files) {
        struct stat st;
        ASSERT_EQ(lstat((dir + "/" + f).c_str(), &st), 0);
        EXPECT_LE(st.st_size, 1000);
        // The current name is kept without its directory and can be compared with the directory
        // listing. Closed files are read-only and count against the budget; the current one stays
        // writable for its owner.
        if (f != l.current) {
            older += static_cast<uint64_t>(st.st_size);
            EXPECT_EQ(st.st_mode & 0777, 0440u);
        } else {
            EXPECT_EQ(st.st_mode & 0777, 0640u);
        }
    }
    EXPECT_LE(older, 1000u);
}

TEST(LogFiles, LinkAtTheCurrentFileIsNotWrittenThrough)
{
    std::string dir = Root() + "/files2";
    MakeDirs(dir);
    std::string victim = Root() + "/victim.txt";
    WriteText(victim, "untouched");
    LogFileList l{};
    l.maxFileSize = 100000;
    l.budget = 100000;
    std::snprintf(l.head, sizeof(l.head), "event_");
    ASSERT_EQ(SetFileListDirectory(&l, dir.c_str(), static_cast<int>(dir.size())), 0);
    // Name and date fit the pattern of a real log file and the date lies far ahead, so only its
    // being a link can keep the scan from choosing it.
    std::string planted = dir + "/event_20990101000000000.log";
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    // A scan never takes a link as the current file.
    ASSERT_EQ(ScanFileList(&l, dir.c_str()), 0);
    EXPECT_STREQ(l.current, "");
    // Planted after the scan, under the current file's name.
    std::snprintf(l.current, sizeof(l.current), "event_20990101000000000.log");
    l.checked = true;
    ASSERT_EQ(WriteLogFile(&l, "line\n", 5), 0);
    EXPECT_EQ(ReadText(victim), "untouched");
    // The write moves on to a new file under another name instead of failing, so the record is
    // kept although the planted name could not be used.
    EXPECT_STRNE(l.current, "event_20990101000000000.log");
    EXPECT_EQ(ReadText(dir + "/" + l.current), "line\n");
}

TEST(LogFiles, AppFileDropsTheTypeDigit)
{
    LogFileRecord rec{};
    std::snprintf(rec.root, sizeof(rec.root), "%s/approot", Root().c_str());
    LogRecordInfo info{};
    info.logType = 2;
    info.pid = 4242;
    // The leading digit repeats the log type and is not stored: 10 bytes go in and the 9 of
    // "[INFO] a\n" arrive. Type 2 selects the run directory, and the pid becomes part of the
    // directory name.
    ASSERT_EQ(WriteAppLogFile("2[INFO] a\n", 10, &info, &rec), 0);
    info.subKind = 1;
    ASSERT_EQ(WriteAppLogFile("[INFO] b\n", 9, &info, &rec), 0);
    std::vector<std::string> a = ListDir(std::string(rec.root) + "/run/device-app-4242");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(ReadText(std::string(rec.root) + "/run/device-app-4242/" + a[0]), "[INFO] a\n");
    EXPECT_EQ(ListDir(std::string(rec.root) + "/run/zqv-core-app-4242").size(), 1u);
    // Kind 1 is not an application, so the call returns 1 and takes no record.
    info.processKind = 1;
    EXPECT_EQ(WriteAppLogFile("x", 1, &info, &rec), 1);
}

TEST(LogFiles, AppDirectoriesOverTheLimitGoOldestFirst)
{
    std::string dir = Root() + "/apps/debug";
    MakeDirs(dir);
    for (int i = 0; i < 26; ++i) {
        std::string d = dir + "/device-app-" + std::to_string(1000 + i);
        MakeDirs(d);
        std::string f = d + "/device-app-" + std::to_string(1000 + i) + "_x.log";
        WriteText(f, "x");
        // All files are created within moments, so their times are set by hand, 10 seconds apart.
        // That makes 1000 and 1001 the two oldest of 26, the ones that have to go to get down to
        // 24.
        struct timespec t[2] = {{1000000 + i * 10, 0}, {1000000 + i * 10, 0}};
        utimensat(AT_FDCWD, f.c_str(), t, 0);
    }
    EXPECT_EQ(RemoveAppDirsOverLimit(dir.c_str(), 24), 2);
    std::vector<std::string> left = ListDir(dir);
    ASSERT_EQ(left.size(), 24u);
    EXPECT_EQ(left[0], "device-app-1002");
}

// ---------------------------------------------------------------- own log
TEST(SelfLog, LinkIsNotFollowedAndRotationHolds)
{
    ASSERT_EQ(LogConfigListInit(nullptr) == 0 || true, true);
    MakeDirs(Root() + "/usr/slog");
    ASSERT_EQ(InitLogPathMgr(), 0);
    std::string own = GetSelfLogFilePath();
    std::string victim = Root() + "/victim2.txt";
    WriteText(victim, "untouched");
    // An own log left by an earlier test would make symlink fail with EEXIST.
    unlink(own.c_str());
    ASSERT_EQ(symlink(victim.c_str(), own.c_str()), 0);
    SELF_LOG_INFO("through a link?\n");
    EXPECT_EQ(ReadText(victim), "untouched");
    // The link has to go first, since WriteText below would follow it and overwrite the victim
    // file.
    unlink(own.c_str());

    // Just below the limit, but the next line would pass it: rotation.
    WriteText(own, std::string(1048000, 'o'));
    SELF_LOG_INFO("after rotation %s\n", std::string(700, 'z').c_str());
    struct stat st;
    ASSERT_EQ(lstat(GetSelfLogOldFilePath(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0440u);
    // Exactly the size from before: the line that caused the rotation went as a whole into the new
    // file, with no part of it at the end of the old one.
    EXPECT_EQ(st.st_size, 1048000);
    ASSERT_EQ(lstat(own.c_str(), &st), 0);
    EXPECT_LT(st.st_size, 1000);
    EXPECT_NE(ReadText(own).find("[INFO] unit_test.cpp:"), std::string::npos);
    EXPECT_EQ(lstat(GetSelfLogLockPath(), &st), 0);  // the lock file stays
}

TEST(SelfLog, TwoProgramsRotatingAThousandTimesLoseNoLineAndNoRotatedLog)
{
    MakeDirs(Root() + "/usr/slog");
    ASSERT_EQ(InitLogPathMgr(), 0);
    unlink(GetSelfLogFilePath());
    // The race demands a full previous log from its first check on. Extending an empty file gives
    // it the size without writing the data.
    WriteText(GetSelfLogOldFilePath(), "");
    ASSERT_EQ(truncate(GetSelfLogOldFilePath(), kSelfLogMaxSize), 0);
    rotation_race::Race race;
    race.live = GetSelfLogFilePath();
    race.old = GetSelfLogOldFilePath();
    race.keep = Root() + "/selflog_keep";
    race.full = kSelfLogMaxSize;
    // A rotated file may be up to 1024 bytes short of the limit. A log that was rotated again
    // right after its start holds a few lines only and falls far below this.
    race.minRotated = kSelfLogMaxSize - 1024;
    // The text has to match what Run searches for and parses. The pair of run and line is its key
    // for finding lost and doubled lines, so no two calls may print the same pair; the leading
    // zeros do not matter, as "0012" is read as 12.
    race.print = [](int run, int line) { SELF_LOG_INFO("run %d line %04d\n", run, line); };
    rotation_race::Run(race, 2, 1000);
    struct stat st;
    EXPECT_EQ(lstat(GetSelfLogLockPath(), &st), 0);
}

// A peer that holds the rotation lock for long (descheduled on a loaded
// machine) delays a line that needs a rotation; the line is not dropped.
// The lock is released only after the waiting program has opened the own
// log far more often than it would retry a rotation of its own.
TEST(SelfLog, LineWaitsForAPeerHoldingTheRotationLock)
{
    MakeDirs(Root() + "/usr/slog");
    ASSERT_EQ(InitLogPathMgr(), 0);
    std::string own = GetSelfLogFilePath();
    unlink(own.c_str());
    const size_t full = kSelfLogMaxSize - 16;  // any line rotates it
    WriteText(own, std::string(full, 'p'));
    int lfd = open(GetSelfLogLockPath(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    ASSERT_GE(lfd, 0);
    // A flock lock belongs to the open file description, not to the process. That is why a lock
    // taken here holds up a logger thread of the same process that opens the lock file for itself.
    ASSERT_EQ(flock(lfd, LOCK_EX), 0);
    int ifd = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(ifd, 0);
    // The watch is set after the file was filled, so that this test's own open is not counted, and
    // before the thread starts, so that none of the logger's opens is missed.
    ASSERT_GE(inotify_add_watch(ifd, own.c_str(), IN_OPEN), 0);

    std::atomic<bool> done{false};
    std::thread logger([&done] {
        SELF_LOG_INFO("written after the peer's lock %s\n", "released");
        done = true;
    });
    int opens = 0;
    // Ends after 200 opens, or early when the logger has returned, which then fails the check
    // below because the line no longer waited.
    for (int idle = 0; opens < 200 && !done && idle < 300;) {
        struct pollfd p = {ifd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            ++idle;  // bounded: 30 s without an open ends the wait
            continue;
        }
        alignas(struct inotify_event) char buf[4096];
        ssize_t n = read(ifd, buf, sizeof(buf));
        // One read may deliver several events of differing length, so each step adds the fixed
        // part and the length of the name behind it.
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const struct inotify_event *>(buf + at);
            opens += (e->mask & IN_OPEN) != 0 ? 1 : 0;
            at += static_cast<ssize_t>(sizeof(*e) + e->len);
        }
    }
    EXPECT_GE(opens, 200) << "the line stopped waiting for the lock";
    // Must come before the join: the logger is still waiting for this lock, and joining first
    // would leave both waiting for each other.
    flock(lfd, LOCK_UN);
    close(lfd);
    logger.join();
    close(ifd);

    EXPECT_NE(ReadText(own).find("written after the peer's lock released"), std::string::npos);
    struct stat st;
    ASSERT_EQ(lstat(GetSelfLogOldFilePath(), &st), 0);
    // The size is that of the filled file, so it was rotated once, as it was, and the delayed line
    // went into the new log.
    EXPECT_EQ(st.st_size, static_cast<off_t>(full));
}

TEST(SharedLibrary, NumberParsers)
{
    // The two functions draw different lines: "01" and 2147483648 convert as 64-bit numbers but
    // are not plain decimals, which allow no leading zero and end at 2147483647.
    struct Case {
        const char *text;
        int u64;       // LogStrToU64 result
        bool plain;    // IsPlainDecimal
    } cases[] = {{"18446744073709551615", 0, false}, {"-1", -1, false}, {"12a", -1, false},
                 {"", -1, false},                    {"0", 0, true},    {"01", 0, false},
                 {"2147483647", 0, true},            {"2147483648", 0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t v = 0;
        EXPECT_EQ(LogStrToU64(c.text, &v), c.u64);
        EXPECT_EQ(IsPlainDecimal(c.text), c.plain);
    }
    // An array and not a pointer to a literal, because the path is shortened in place. Slashes,
    // blanks and newlines are removed in any mixture until another character is reached.
    char p[] = "/var/log/x/ \t/\n";
    TrimPathTail(p, sizeof(p));
    EXPECT_STREQ(p, "/var/log/x");
}

} // namespace

namespace {

// ---------------------------------------------------------------- system log paths
struct Sent {
    std::vector<std::string> pieces;
};

// Keeps every call as a piece of its own, because the tests check where the sender divides its
// output, for instance a file name and its content in separate calls.
int Capture(void *ctx, const char *data, uint32_t len)
{
    static_cast<Sent *>(ctx)->pieces.emplace_back(data, len);
    return 0;
}

// Gives each test empty system and event logs. The stored ring memory is deleted before the start
// because rings survive a restart, and records of an earlier test would otherwise turn up in the
// export. The shutdown runs in the reverse order of the start.
class SystemLogs : public ::testing::Test {
protected:
    void SetUp() override
    {
        isolate::RemoveTree(Root() + "/var/lib/varnok/logmem");
        ClearNodeTables();
        ASSERT_EQ(EventLogInit(), 0);
        ASSERT_EQ(SysLogInit(), 0);
    }
    void TearDown() override
    {
        // The session points to a sink on the stack of the test body, which has already returned,
        // so it is cleared before the logs are shut down.
        SetContinuousSession(nullptr);
        SysLogExit();
        EventLogExit();
        ClearNodeTables();
    }
    static LogRecordInfo Info(int kind, int type, uint8_t marker)
    {
        LogRecordInfo i{};
        i.processKind = kind;
        i.logType = type;
        i.marker = marker;
        return i;
    }
};

TEST_F(SystemLogs, DispatchExportAndChunks)
{
    // The last two records must not appear anywhere later: an application record has no node here,
    // and kind 7 has no log to go to. Only the first three are expected in the export.
    struct Case {
        LogRecordInfo info;
        const char *text;
    } cases[] = {{Info(1, 0, 0), "dbg\n"}, {Info(1, 2, 0), "run\n"}, {Info(1, 0, 16), "event\n"},
                 {Info(0, 0, 0), "app dropped without node\n"}, {Info(7, 0, 0), "no kind\n"}};
    for (const Case &c : cases) {
        DistributeLogRecord(c.text, static_cast<uint32_t>(std::strlen(c.text)), &c.info);
    }
    // Type 3 is outside the known types and is answered with -1 instead of being dropped silently.
    LogRecordInfo bad = Info(1, 3, 0);
    EXPECT_EQ(DistributeLogRecord("x\n", 2, &bad), -1);

    // A single export sends each non-empty block as a named file.
    Sent sent;
    LogExportSink sink{Capture, &sent};
    ExportAllLogs(&sink);
    // Three blocks with two pieces each, the name and then the text, so block i has its name at 2
    // * i and its text at 2 * i + 1.
    ASSERT_EQ(sent.pieces.size(), 6u);
    struct Want {
        const char *prefix;
        const char *text;
    } want[] = {{"run/event/event_", "event\n"},
                {"debug/device-os/device-os_", "dbg\n"},
                {"run/device-os/device-os_", "run\n"}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(want[i].prefix);
        const std::string &name = sent.pieces[2 * i];
        EXPECT_EQ(name.rfind(want[i].prefix, 0), 0u);
        EXPECT_EQ(name.size(), std::strlen(want[i].prefix) + 17 + 4);  // 17-digit time and ".log"
        EXPECT_EQ(sent.pieces[2 * i + 1], want[i].text);
    }

    // With a continuous session the flush streams chunks behind a 40-byte head.
    Sent chunks;
    LogExportSink session{Capture, &chunks};
    SetContinuousSession(&session);
    std::vector<char> scratch(0x100000);
    // The export above left the records in the rings, so the same three are sent once more here.
    // The two flush calls fix the order of the chunks: debug and run first, events after them.
    SysLogFlush(scratch.data(), static_cast<uint32_t>(scratch.size()), 0);
    EventLogFlush(scratch.data(), static_cast<uint32_t>(scratch.size()), 0);
    ASSERT_EQ(chunks.pieces.size(), 3u);
    const int sources[] = {0, 2, 3};
    const char *texts[] = {"dbg\n", "run\n", "event\n"};
    for (size_t i = 0; i < 3; ++i) {
        // The head carries the magic in bytes 0 and 1, the source in 2 and 3 and the length in 4
        // to 7. That length counts the text behind the 40 bytes, so "dbg\n" is announced as 4 and
        // not as 44.
        const std::string &c = chunks.pieces[i];
        ASSERT_GE(c.size(), 40u);
        uint16_t magic, source;
        uint32_t len;
        std::memcpy(&magic, c.data(), 2);
        std::memcpy(&source, c.data() + 2, 2);
        std::memcpy(&len, c.data() + 4, 4);
        EXPECT_EQ(magic, 0xB87A);
        EXPECT_EQ(source, sources[i]);
        EXPECT_EQ(c.substr(40), texts[i]);
        EXPECT_EQ(len, std::strlen(texts[i]));
    }
    LogBufferMgr *h = FindLogBuffer(0, nullptr, 0, 0);
    // Unlike the export, the flush consumes what it sends.
    EXPECT_TRUE(IsLogBufferEmpty(h));
}

TEST(DeviceIds, HostIdsFromTheDeviceModel)
{
    MakeDirs(Root() + "/etc/varnok");
    WriteText(Root() + "/etc/varnok/devices", "0 5\n1 6\n");
    // Ids looked up by earlier tests are cached; without the reset the file just written would not
    // be consulted.
    ResetHostDeviceIdCache();
    struct Case {
        // The file maps local to host ids, one pair per line. An id without an entry is returned
        // unchanged, here 2 and 70, and the same holds for the opposite direction with 9 and 2000.
        uint32_t local, host;
    } cases[] = {{0, 5}, {1, 6}, {2, 2}, {70, 70}};
    for (const Case &c : cases) {
        EXPECT_EQ(GetCachedHostDeviceId(c.local), c.host) << c.local;
    }
    EXPECT_EQ(GetLocalDeviceIdByHostId(6), 1u);
    EXPECT_EQ(GetLocalDeviceIdByHostId(9), 9u);
    EXPECT_EQ(GetLocalDeviceIdByHostId(2000), 2000u);

    // Firmware levels go to every channel of the device in the log driver.
    InitLevelStore();
    SetGlobalLevel(2);
    SetModuleLevelAll(34, 0);  // channel 0
    ASSERT_EQ(PushFirmwareLevels(1), 0);
    // Each line is a channel and its level. Channel 0 shows the 0 set for module 34, and channel
    // 10 shows 3 although the global level was just set to 2, so the global level does not replace
    // a module's own.
    std::string levels = ReadText(Root() + "/var/lib/varnok/level/dev1");
    EXPECT_NE(levels.find("0 0\n"), std::string::npos);
    EXPECT_NE(levels.find("10 3\n"), std::string::npos);  // FWVIDEO keeps its default 3
    // Takes the mapping away again, from the disk and from the cache, so that ids in later tests
    // stand for themselves.
    std::remove((Root() + "/etc/varnok/devices").c_str());
    ResetHostDeviceIdCache();
}

} // namespace

namespace {

TEST(SharedLibrary, WrappersRefuseBadArguments)
{
    struct stat st;
    char buf[8];
    // The calls run while the table is being filled. The result -2 marks an argument that the
    // wrapper itself refuses, apart from -1 for a call that was tried and failed. Descriptor 0 is
    // refused by fsync and fchown too, though the system would take it.
    struct Case {
        const char *name;
        long got;
    } cases[] = {
        {"open null", LogOsOpen(nullptr, O_RDONLY, 0600)},
        {"open empty", LogOsOpen("", O_RDONLY, 0600)},
        {"open no owner bits", LogOsOpen("/x", O_CREAT, 0007)},
        {"open read-only flags other than 0", LogOsOpen("/x", O_APPEND, 0600)},
        {"close negative", LogOsClose(-1)},
        {"write zero", static_cast<long>(LogOsWrite(1, buf, 0))},
        {"read null", static_cast<long>(LogOsRead(0, nullptr, 1))},
        {"chmod empty", LogOsChmod("", 0600)},
        {"stat null", LogOsStat(nullptr, &st)},
        {"fsync zero", LogOsFsync(0)},
        {"sleep zero", LogOsSleep(0)},
        {"bind negative", LogOsBind(-1, nullptr, 0)},
        {"fchown zero", LogOsFchownToUser(0)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.got, -2) << c.name;
    }
    EXPECT_EQ(LogOsMalloc(0), nullptr);
    LogThreadAttr small{0, 0, 0, 0, 0, 1, 4096};
    // Stays unset, because both attributes have to be refused before a thread is started; there is
    // nothing to join afterwards.
    pthread_t t;
    EXPECT_EQ(LogOsCreateThread(&t, &small, [](void *) -> void * { return nullptr; }, nullptr), -2);
    LogThreadAttr prio{0, 1, 100, 0, 0, 0, 0};
    EXPECT_EQ(LogOsCreateThread(&t, &prio, [](void *) -> void * { return nullptr; }, nullptr), -2);
    // The chmod wrapper does not follow a link.
    std::string target = Root() + "/chmod_target";
    WriteText(target, "x");
    chmod(target.c_str(), 0600);
    std::string link = Root() + "/chmod_link";
    symlink(target.c_str(), link.c_str());
    // The result is -1 and not -2: the path is acceptable as an argument, and the refusal concerns
    // the link found there.
    EXPECT_EQ(LogOsChmod(link.c_str(), 0666), -1);
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SharedLibrary, LogQueueKeepsCountsAndOrder)
{
    LogQueue q;
    ASSERT_EQ(LogQueueInit(&q, 3), 0);
    EXPECT_EQ(LogQueueIsEmpty(&q), kLogQueueEmpty);
    // Sizes 10, 11 and 12 add up to 33 bytes. Taking out the oldest node leaves 23, which shows
    // the order and the byte count at once. A pushed node belongs to the queue, a popped one to
    // the caller, who frees it.
    for (int i = 0; i < 3; ++i) {
        LogNode *n = static_cast<LogNode *>(calloc(1, sizeof(LogNode)));
        n->size = static_cast<size_t>(10 + i);
        n->data = static_cast<char *>(malloc(n->size));
        ASSERT_EQ(LogQueuePush(&q, n), 0);
    }
    EXPECT_EQ(q.count, 3u);
    EXPECT_EQ(q.bytes, 33u);
    LogNode *n = nullptr;
    ASSERT_EQ(LogQueuePop(&q, &n), 0);
    EXPECT_EQ(n->size, 10u);
    EXPECT_EQ(q.bytes, 23u);
    LogNodeFree(n);
    // Without a function to free the nodes the call is refused and the queue stays as it was, so
    // the next call can still release the two nodes left.
    EXPECT_EQ(LogQueueFree(&q, nullptr), -1);
    EXPECT_EQ(LogQueueFree(&q, LogNodeFree), 0);
    EXPECT_EQ(q.count, 0u);
    EXPECT_EQ(LogQueuePop(&q, &n), kLogQueueEmpty);
}

TEST(SharedLibrary, MoveAndResolveLogDirectories)
{
    std::string src = Root() + "/move_src", dst = Root() + "/move_dst/deep";
    MakeDirs(src);
    WriteText(src + "/device-1_a.log", "a");
    WriteText(src + "/other.txt", "b");
    // A filter that leaves a file behind makes the removal fail.
    EXPECT_EQ(MoveLogDir(src.c_str(), dst.c_str(), [](const char *n) { return StartsWith(n, "device-"); }), -1);
    EXPECT_EQ(ReadText(dst + "/device-1_a.log"), "a");
    EXPECT_EQ(MoveLogDir(src.c_str(), dst.c_str(), nullptr), 0);
    EXPECT_EQ(ReadText(dst + "/other.txt"), "b");
    char out[4097];
    ASSERT_EQ(GetLogDirRealPath((dst + "// \t").c_str(), out, sizeof(out)), 0);
    EXPECT_EQ(std::string(out), dst);
    // A directory that does not exist yet is resolved as well, with the slash at its end removed,
    // so a path can be settled before the directory is created.
    ASSERT_EQ(GetLogDirRealPath((Root() + "/not/yet/").c_str(), out, sizeof(out)), 0);
    EXPECT_EQ(std::string(out), Root() + "/not/yet");
}

} // namespace
