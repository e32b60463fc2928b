// The tester's range arithmetic, march engine and parsers in process, and the
// job hand-out between the main thread and the workers over the driver model.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "jorvask.h"
#include "scan_pages/scan_pages_ctl.h"

bool operator==(const TestRange &a, const TestRange &b) { return a.first == b.first && a.last == b.last; }
std::ostream &operator<<(std::ostream &o, const TestRange &r) { return o << std::hex << r.first << "-" << r.last; }

namespace {

const uint64_t MiB = 1ULL << 20;
const uint64_t KiB = 1ULL << 10;

uint64_t Entry(uint64_t start, uint64_t units) { return start | units; }


TEST(Ranges, IntersectionWithFreeBlocks)
{
    const std::vector<uint64_t> blocks = {Entry(2 * MiB, 1), Entry(6 * MiB, 2), Entry(12 * MiB, 0)};
    struct Case {
        const char *name;
        std::vector<TestRange> requested;
        std::vector<TestRange> expect;
    };
    const std::vector<Case> cases = {
        {"in used memory", {{0, MiB}}, {}},
        {"inside a block", {{2 * MiB + 4096, 2 * MiB + 8191}}, {{2 * MiB + 4096, 2 * MiB + 8191}}},
        {"over two blocks", {{3 * MiB, 7 * MiB}}, {{3 * MiB, 4 * MiB - 1}, {6 * MiB, 7 * MiB}}},
        {"two ranges in one block", {{6 * MiB, 6 * MiB + 10}, {7 * MiB, 7 * MiB + 10}},
         {{6 * MiB, 6 * MiB + 10}, {7 * MiB, 7 * MiB + 10}}},
        {"reversed range skipped", {{5 * MiB, 4 * MiB}, {9 * MiB, 11 * MiB}}, {{9 * MiB, 10 * MiB - 1}}},
        {"empty block meets nothing", {{12 * MiB, 13 * MiB}}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IntersectWithFreeBlocks(c.requested, blocks), c.expect);
    }
}

TEST(Ranges, MergeAndSplit)
{
    EXPECT_EQ(MergeRanges({{0, 9}, {10, 19}, {21, 30}, {25, 26}}), (std::vector<TestRange>{{0, 19}, {21, 30}}));
    struct Case {
        const char *name;
        std::vector<TestRange> merged;
        uint64_t unit;
        std::vector<TestRange> expect;
    };
    const std::vector<Case> cases = {
        {"within one block", {{2 * MiB + 5, 3 * MiB}}, 2 * MiB, {{2 * MiB + 5, 3 * MiB}}},
        {"one whole block", {{2 * MiB, 4 * MiB - 1}}, 2 * MiB, {{2 * MiB, 4 * MiB - 1}}},
        // The last 2 MiB block of a long range is a piece of its own.
        {"long range, 4 MiB unit", {{0, 10 * MiB - 1}}, 4 * MiB,
         {{0, 4 * MiB - 1}, {4 * MiB, 8 * MiB - 1}, {8 * MiB, 10 * MiB - 1}}},
        {"unaligned start", {{MiB, 5 * MiB}}, 2 * MiB, {{MiB, 2 * MiB - 1}, {2 * MiB, 4 * MiB - 1}, {4 * MiB, 5 * MiB}}},
        {"second range in the block of the previous piece", {{0, 100}, {200, 3 * MiB}}, 4 * MiB,
         {{0, 100}, {200, 2 * MiB - 1}, {2 * MiB, 3 * MiB}}},
        // base + unit passes 2^64 here: the piece must still end before k's block.
        {"range at the top of the address space", {{0xFFFFFFFFFFDF0000ULL, 0xFFFFFFFFFFFEFFFFULL}}, 6 * MiB,
         {{0xFFFFFFFFFFDF0000ULL, 0xFFFFFFFFFFDFFFFFULL}, {0xFFFFFFFFFFE00000ULL, 0xFFFFFFFFFFFEFFFFULL}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SplitTestRanges(c.merged, c.unit), c.expect);
    }
}

TEST(March, LastPatternOnWholeBlocksOnly)
{
    // 100 KiB: one 64 KiB block is written, the tail is left alone.
    const size_t bytes = 100 * KiB;
    std::vector<uint64_t> region(bytes / 8, 0x1111111111111111ULL);
    std::vector<uint64_t> a(JVK_MARCH_BLOCK_WORDS), b(JVK_MARCH_BLOCK_WORDS);
    for (const MarchTest &t : kMarchTable) {
        RunMarchElements(region.data(), region.size(), t.elements, t.count, a.data(), b.data(), JVK_MARCH_BLOCK_WORDS);
    }
    for (size_t i = 0; i < region.size(); i++) {
        uint64_t want = (i < JVK_MARCH_BLOCK_WORDS) ? kMarchPatterns[9][i % 4] : 0x1111111111111111ULL;
        ASSERT_EQ(region[i], want) << i;
    }
    // The order of the elements shows in what each test leaves: MarchIc
    // ends with "w01", downward, pattern A.
    std::vector<uint64_t> two(2 * JVK_MARCH_BLOCK_WORDS, 0);
    MarchIc(two.data(), two.size(), a.data(), b.data(), JVK_MARCH_BLOCK_WORDS);
    EXPECT_EQ(two[0], kMarchPatterns[9][0]);
    EXPECT_EQ(two[JVK_MARCH_BLOCK_WORDS + 1], kMarchPatterns[9][1]);
    // A region shorter than a block is not touched.
    std::vector<uint64_t> small(JVK_MARCH_BLOCK_WORDS - 1, 7);
    MarchSSE(small.data(), small.size(), a.data(), b.data(), JVK_MARCH_BLOCK_WORDS);
    EXPECT_EQ(small, std::vector<uint64_t>(JVK_MARCH_BLOCK_WORDS - 1, 7));
}

TEST(March, ElementsThatAreSkipped)
{
    // Lengths not a multiple of 3 or an order other than 0/1 do nothing;
    // an operation in the other order does nothing either.
    const char *const elements[] = {"w0", "w0x", "w01w00"};
    std::vector<uint64_t> region(JVK_MARCH_BLOCK_WORDS, 9);
    std::vector<uint64_t> a(JVK_MARCH_BLOCK_WORDS), b(JVK_MARCH_BLOCK_WORDS);
    RunMarchElements(region.data(), region.size(), elements, 2, a.data(), b.data(), JVK_MARCH_BLOCK_WORDS);
    EXPECT_EQ(region[0], 9u);
    RunMarchElements(region.data(), region.size(), elements + 2, 1, a.data(), b.data(), JVK_MARCH_BLOCK_WORDS);
    EXPECT_EQ(region[0], kMarchPatterns[9][0]);  // "w01" wrote A downward; "w00" did nothing
}

TEST(Parsers, CpuListsAndNumbers)
{
    struct Case {
        const char *text;
        long online;
        int result;
        int count;
    };
    const Case cases[] = {
        {"0-3,8", 16, 0, 5}, {"3-1", 16, -1, 0}, {"0,0,0", 4, 0, 1}, {"4", 4, -1, 0}, {"", 4, -1, 0},
        {"1-", 4, -1, 0},    {",", 4, -1, 0},    {"0-2047", 4096, 0, 1024}, {"99999999999999999999", 4, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        cpu_set_t set;
        CPU_ZERO(&set);
        EXPECT_EQ(ParseCpuList(c.text, c.online, &set), c.result);
        EXPECT_EQ(CPU_COUNT(&set), c.count);
    }
    unsigned long v = 0;
    EXPECT_EQ(ParseWholeNumber("42", &v), 0);
    EXPECT_EQ(v, 42u);
    EXPECT_EQ(ParseWholeNumber(" 4", &v), 0);  // strtoul takes leading blanks as the C library does
    EXPECT_EQ(ParseWholeNumber("-0", &v), -1);
    EXPECT_EQ(ParseWholeNumber("4 ", &v), -1);
}

TEST(Parsers, ErrorAddrLines)
{
    struct Case {
        const char *line;
        int result;
        TestRange range;
    };
    const Case cases[] = {
        {"0x1000-0x1fff\n", 0, {0x1000, 0x1fff}}, {"free\n", 1, {0, 0}}, {"0x1000\n", -1, {0, 0}},
        {"0x1-0x2-0x3\n", -1, {0, 0}},           {"0x2000-0x1000\n", -1, {0, 0}}, {"0x1-0x1\n", -1, {0, 0}},
        {"1000-2000\n", -1, {0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        TestRange r = {0, 0};
        EXPECT_EQ(ParseErrorAddrLine(c.line, &r), c.result);
        if (c.result == 0) {
            EXPECT_EQ(r, c.range);
        }
    }
}

// The main thread hands jobs to three workers over the model's memory.
TEST(JobHandOut, WorkersTestAllFreeMemory)
{
    char tmpl[] = "/tmp/jvkunitXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    setenv("TORVEL_ROOT", root.c_str(), 1);
    const uint64_t base = 0x200000000ULL;
    scan_pages::Memory memory(8 * MiB, 0x5A);
    scan_pages::Layout layout;
    layout.base = base;
    layout.size = 8 * MiB;
    layout.zones = {{"node0", {{base, 1, false}, {base + 4 * MiB, 1, true}}},
                    {"node1", {{base + 6 * MiB, 1, false}}}};
    ASSERT_TRUE(scan_pages::Install(root, layout, memory));
    // A stale error_addr beside this program would change the run.
    unlink(GetErrorAddrPath().c_str());

    g_settings = TesterSettings();
    CPU_ZERO(&g_settings.cpus);
    g_settings.thread_count = 3;
    g_settings.step_size = 2;
    g_settings.free = true;
    g_settings.run = true;
    g_requested.clear();
    ASSERT_EQ(CreateWorkers(), 0);
    EXPECT_EQ(RunMemoryTest(), 0);

    std::vector<uint8_t> all = memory.Read(0, 8 * MiB);
    for (uint64_t off = 0; off < 8 * MiB; off += 8) {
        uint64_t w = 0;
        memcpy(&w, &all[off], 8);
        bool tested = off < 2 * MiB || off >= 4 * MiB;
        ASSERT_EQ(w, tested ? kMarchPatterns[9][(off / 8) % 4] : 0x5A5A5A5A5A5A5A5AULL) << std::hex << off;
    }
    ASSERT_EQ(system(("rm -rf " + root).c_str()), 0);
}

} // namespace
