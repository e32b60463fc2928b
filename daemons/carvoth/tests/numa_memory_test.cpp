// NUMA node lists, meminfo lines, discovery over fixture trees and the
// memory check's interval, sum bound and script, in process with a clock
// the test drives and the log client's capture.
#include "isolate.h"
#include "sensor_journal.h"

#include "carvoth.h"
#include "numa.h"

#include <gtest/gtest.h>
#include <mestivo/capture.h>

#include <sstream>

namespace {

// Runs the node parsers on strings and streams, and discovery and the memory check on files
// written under isolate::Root(). NumaTest empties the fixture directories and starts the log
// capture, and MemoryCheckTest adds a clock that moves only when a test changes g_nowMs. The
// captured log and the sensor journal grow through a test, so every count and event list covers
// all that happened since SetUp. A Carvoth object needs one CheckSysMemory call to note the time
// before a later call can do work.
isolate::Setup g_setup;

std::string R(const std::string &p) { return isolate::Root() + p; }
const std::string kNodes = "/sys/devices/system/node/";

uint64_t g_nowMs = 0;
uint64_t TestClock() { return g_nowMs; }

class NumaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The root outlives a single test, so leftovers of the previous one go first. The sensor
        // journal lies under /var, so this also empties the event history that OsMemory reads.
        for (const char *d : {"/sys", "/var"}) {
            isolate::RemoveTree(R(d));
        }
        mestivo::SetGateOverride([](int, int) { return 1; });
        mestivo::StartCapture(true);
    }
    void TearDown() override
    {
        mestivo::StopCapture();
        mestivo::SetGateOverride(nullptr);
    }
    // Counts captured lines that hold the text anywhere, each line once however often it matches.
    // Tests compare exact counts, so a message logged twice fails as surely as a missing one.
    static size_t Lines(const std::string &part)
    {
        size_t n = 0;
        for (const mestivo::CapturedLine &l : mestivo::CapturedLines()) {
            n += l.text.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
};

TEST_F(NumaTest, ListItems)
{
    struct Case {
        std::string item;
        std::set<int> ids;
    } cases[] = {
        {"", {}},
        {"3", {3}},
        {" 4x", {4}},           // leading space allowed, trailing text ignored
        {"1-3", {1, 2, 3}},
        {"2-3\n", {2, 3}},      // the last item of a file keeps its newline
        {"3-1", {}},
        {"-3", {}},
        {"3-", {}},
        {"abc", {}},
        {"1-x", {}},
        {"99999999999", {}},    // does not fit an int
        {"1023", {1023}},
        {"1024", {}},           // beyond the kernel's node ids
        {"0-2147483647", {}},   // would be two thousand million ids
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Felkirn::GetNumaNodeList(c.item), c.ids) << "'" << c.item << "'";
    }
    EXPECT_EQ(Lines("Get numa node list, exception is throwed. (str=abc,detail=stoi)"), 1u);
    EXPECT_EQ(Lines("(str=0-2147483647,detail=node id out of range)"), 1u);
    // The empty item between the two commas adds nothing and does not stop the reading: 7 still
    // arrives, with its newline.
    std::istringstream list("0,2-4,,7\n");
    std::set<int> nodes;
    Felkirn::ReadNumaNodeItems(list, nodes);
    EXPECT_EQ(nodes, (std::set<int>{0, 2, 3, 4, 7}));
}

TEST_F(NumaTest, MeminfoLines)
{
    struct Case {
        const char *name;
        std::string text;
        bool ok;
        uint64_t kb;
    } cases[] = {
        {"node line", "Node 0 MemTotal: 9 kB\nNode 0 MemFree:   123456 kB\n", true, 123456},
        {"a later line replaces", "MemFree: 1 kB\nMemFree: 2 kB\n", true, 2},
        {"digits then text", "MemFree:\t77abc kB\n", true, 77},
        {"kB before the key", "kB MemFree: 55\n", true, 55},
        {"no MemFree line", "MemTotal: 9 kB\n", false, 0},
        {"MemFree without kB is skipped", "MemFree: 5\n", false, 0},
        {"no digits", "MemFree: x kB\n", false, 0},
        {"a sign is no digit", "MemFree: -5 kB\n", false, 0},
        {"out of range", "MemFree: 99999999999999999999999 kB\n", false, 0},
        {"empty", "", false, 0},
    };
    for (const Case &c : cases) {
        std::istringstream in(c.text);
        // Failing cases expect 0 here, so a read that fails must not leave a partial number
        // behind.
        uint64_t kb = 0;
        EXPECT_EQ(Felkirn::ReadNumaNodeFreeMem(in, "f", 0, kb), c.ok) << c.name;
        EXPECT_EQ(kb, c.kb) << c.name;
    }
    EXPECT_EQ(Lines("Get numa node free memory, line invalid. (line=kB MemFree: 55)"), 1u);
    // The three cases are the text without a MemFree line, the MemFree line without kB, and the
    // empty text.
    EXPECT_EQ(Lines("Get numa node free memory, not find free size item. (file=f)"), 3u);
    // Both "x kB" and "-5 kB" end here, since neither has a digit where the number should start.
    EXPECT_EQ(Lines("Get numa node free memory, exception is throwed. (file=f,detail=no digits)"), 2u);
    EXPECT_EQ(Lines("Get numa node free memory, exception is throwed. (file=f,detail=out of range)"), 1u);
    EXPECT_EQ(Lines("Get numa node free memory Success. (node=0,freeSize=123456KB)"), 1u);
    uint64_t kb = 0;
    // SetUp removed /sys, so node 5 has no file. The logged path is the one without the test root.
    EXPECT_FALSE(Felkirn::GetNumaNodeFreeMem(5, kb));
    EXPECT_EQ(Lines("Cannot open node statistic file /sys/devices/system/node/node5/meminfo."), 1u);
}

TEST_F(NumaTest, DiscoveryOverFixtureTrees)
{
    struct Case {
        const char *name;
        std::map<std::string, std::string> files;
        std::set<int> nodes;
    } cases[] = {
        {"no is_cdm_node: has_normal_memory", {{"has_normal_memory", "0,2-3\n"}, {"has_memory", "0-7\n"}}, {0, 2, 3}},
        {"has_memory less is_cdm_node", {{"has_memory", "0-3\n"}, {"is_cdm_node", "2-3\n"}, {"has_normal_memory", "0-3\n"}},
         {0, 1}},
        {"every node is device memory", {{"has_memory", "0-1\n"}, {"is_cdm_node", "0,1\n"}}, {}},
        {"no list at all", {}, {}},
    };
    for (const Case &c : cases) {
        // Each case starts from an empty tree; an is_cdm_node file left by the case before would
        // change which list is used.
        isolate::RemoveTree(R("/sys"));
        for (const auto &[file, text] : c.files) {
            ctest::WriteFile(R(kNodes + file), text);
        }
        // The stale 99 shows that discovery replaces the set instead of adding to it, also where
        // the result is empty.
        std::set<int> nodes = {99};
        EXPECT_TRUE(Felkirn::GetOsNumaNodes(nodes)) << c.name;
        EXPECT_EQ(nodes, c.nodes) << c.name;
    }
    // Only the last case lacks this file when it is needed, so one line is expected over all four.
    EXPECT_EQ(Lines("Cannot open node statistic file /sys/devices/system/node/has_normal_memory."), 1u);
    EXPECT_EQ(Lines("numa node 1 is managed by os."), 1u);
}

class MemoryCheckTest : public NumaTest {
protected:
    void SetUp() override
    {
        // The base comes first because it clears the tree and starts the capture; TearDown undoes
        // things in the opposite order.
        NumaTest::SetUp();
        g_nowMs = 1000;
        Felkirn::SetMonotonicClock(TestClock);
    }
    void TearDown() override
    {
        Felkirn::SetMonotonicClock(nullptr);
        NumaTest::TearDown();
    }
    // Writes one meminfo file per entry and a list naming exactly those nodes: {100000, 100000}
    // gives node0, node1 and "0,1". Files of a longer earlier call stay on disk, but the new list
    // no longer names them.
    void Nodes(const std::vector<uint64_t> &freeKb)
    {
        std::string list;
        for (size_t i = 0; i < freeKb.size(); ++i) {
            list += (i != 0 ? "," : "") + std::to_string(i);
            ctest::WriteFile(R(kNodes + "node" + std::to_string(i) + "/meminfo"),
                             "Node " + std::to_string(i) + " MemFree: " + std::to_string(freeKb[i]) + " kB\n");
        }
        ctest::WriteFile(R(kNodes + "has_normal_memory"), list + "\n");
    }
    // Moves the clock by one whole interval, so the check is due if the object has already noted a
    // time.
    void Check(Felkirn::Carvoth &c)
    {
        g_nowMs += Felkirn::Carvoth::kCheckIntervalMs;
        c.CheckSysMemory();
    }
    // Gives the whole event history in journal order, or an empty vector when nothing was
    // reported, since operator[] creates the missing entry.
    std::vector<ctest::Update> OsMemory() { return ctest::ReadSensorJournal(isolate::Root()).updates["os-memory"]; }
};

TEST_F(MemoryCheckTest, IntervalOfSixtySecondsFromTheFirstCall)
{
    Nodes({400000});
    Felkirn::Carvoth c;
    c.CheckSysMemory();  // remembers the time only
    // One millisecond short of the interval nothing may be read; the single step further down
    // makes it exactly full, and that is enough.
    g_nowMs += Felkirn::Carvoth::kCheckIntervalMs - 1;
    c.CheckSysMemory();
    EXPECT_EQ(Lines("Get numa node free memory Success"), 0u);
    g_nowMs += 1;
    c.CheckSysMemory();
    EXPECT_EQ(Lines("Get numa node free memory Success"), 1u);
    c.CheckSysMemory();  // the interval counts from the last check
    EXPECT_EQ(Lines("Get numa node free memory Success"), 1u);
}

TEST_F(MemoryCheckTest, SumBoundEndsTheCheckWithoutVerdict)
{
    ctest::WriteFile(R("/var/sys_meminfo_monitor.sh"), "exit 3\n");
    Felkirn::Carvoth c;
    ASSERT_TRUE(c.RegOsMemorySensorNode());
    // This call only notes the time, so no node files are needed yet.
    c.CheckSysMemory();
    Nodes({100000, 100000});
    Check(c);
    ASSERT_EQ(OsMemory(), (std::vector<ctest::Update>{{1, 1}}));
    // The script's exit code 3 is logged once and does not take the reported shortage back.
    EXPECT_EQ(Lines("/usr/bin/sh /var/sys_meminfo_monitor.sh execute fail, errno="), 1u);
    // Reaching 100 TiB is no figure: the shortage event stays.
    Nodes({0xC80000000ull, 0xC80000000ull});
    // Each node holds 50 TiB, below the bound by itself, so it is the sum that must be tested.
    Check(c);
    EXPECT_EQ(OsMemory().size(), 1u);
    Nodes({0x18FFFFFFFFull, 0});
    Check(c);
    // A sum below the bound is a verdict again and appends event 0 behind the shortage that was
    // kept.
    EXPECT_EQ(OsMemory(), (std::vector<ctest::Update>{{1, 1}, {1, 0}}));
}

TEST_F(MemoryCheckTest, EmptyWatchedSetIsNothingToWatch)
{
    // The list can be opened but names no node, unlike a missing file.
    ctest::WriteFile(R(kNodes + "has_normal_memory"), "\n");
    // The script adds one line per run, so the file shows how often it ran. The shell expands
    // TORVEL_ROOT when the script runs.
    ctest::WriteFile(R("/var/sys_meminfo_monitor.sh"), "echo run >> \"$TORVEL_ROOT/var/script_runs\"\n");
    Felkirn::Carvoth c;
    ASSERT_TRUE(c.RegOsMemorySensorNode());
    c.CheckSysMemory();
    Check(c);
    Check(c);
    // Two checks came due with an empty set, yet the message is logged once.
    EXPECT_EQ(Lines("No numa node is managed by os, system memory is not watched."), 1u);
    EXPECT_TRUE(OsMemory().empty());
    EXPECT_FALSE(dtest::Exists(R("/var/script_runs")));
    // Discovery runs again while the set is empty.
    Nodes({100000});
    Check(c);
    EXPECT_EQ(OsMemory(), (std::vector<ctest::Update>{{1, 1}}));
    // Exactly one line: the checks over the empty set did not start the script, the first one with
    // a node did.
    EXPECT_EQ(dtest::ReadText(R("/var/script_runs")), "run\n");
}

} // namespace
