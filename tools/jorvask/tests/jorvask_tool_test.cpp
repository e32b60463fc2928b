// The tester as a process, started by the daemon's launcher, over the
// page-scan driver model.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include "tester_fixture.h"

namespace {

using scan_pages::FreeBlock;

const uint64_t MiB = 1ULL << 20;
const uint64_t KiB = 1ULL << 10;

// Lower case and without padding, to match the way the tester prints addresses.
std::string Hex(uint64_t v)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// The online CPU count as text, for the expected lines where the tester lowers its thread count to
// it.
std::string Online() { return std::to_string(sysconf(_SC_NPROCESSORS_ONLN)); }

class JorvaskTest : public TesterFixture {
public:
    // Bytes of the last march pattern, as the tests leave a written block.
    static std::vector<uint8_t> LastPattern(uint64_t len)
    {
        std::vector<uint8_t> v(len);
        const uint64_t word = 0xFEFEFEFE01010101ULL;
        for (uint64_t i = 0; i < len; i += 8) memcpy(&v[i], &word, 8);
        return v;
    }
    // Memory holds the last pattern exactly on [from, from + len) and the
    // fill everywhere else.
    void ExpectWritten(const std::vector<std::pair<uint64_t, uint64_t>> &written)
    {
        std::vector<uint8_t> all = memory->Read(0, kSize);
        ASSERT_EQ(all.size(), kSize);
        std::vector<uint8_t> expect(kSize, kFill);
        for (const auto &w : written) {
            std::vector<uint8_t> p = LastPattern(w.second);
            std::copy(p.begin(), p.end(), expect.begin() + static_cast<long>(w.first));
        }
        // Looks for the first mismatch, so a failure names one offset and does not dump two large
        // buffers. Reaching kSize means the contents are equal.
        size_t diff = 0;
        while (diff < kSize && all[diff] == expect[diff]) diff++;
        EXPECT_EQ(diff, kSize) << "first difference at offset " << Hex(diff);
    }
};

// Covers who may start the tester and, at the end, which build may run at all.
TEST_F(JorvaskTest, OnlyTheDaemonLaunchesIt)
{
    Machine({});
    EXPECT_EQ(Run({"--help"}), 0) << err;
    EXPECT_TRUE(Has(out, "usage:\n  jorvask [options]\n")) << out;
    EXPECT_EQ(Run({"--help"}, true), 0) << err;
    EXPECT_TRUE(Has(out, "    --timeout <integer> : set the maximum test time in second\n")) << out;

    // Started directly, without the launcher in between: even the help text is refused, with
    // nothing on stdout.
    EXPECT_EQ(Exec({Tester(), "--help"}), 255);
    EXPECT_EQ(err, "jorvask can only be launched by halvrin.\n");
    EXPECT_EQ(out, "");
    // A shell whose parent is not the daemon.
    EXPECT_EQ(Exec({"/bin/sh", "-c", "'" + Tester() + "' --help; exit $?"}), 255);
    EXPECT_EQ(err, "jorvask can only be launched by halvrin.\n");

    // Kept last, as the tester installed here turns down even a proper launch by the daemon.
    InstallTester(JORVASK_DEFAULT);
    EXPECT_EQ(Run({"--help"}), 255);
    EXPECT_EQ(err, "jorvask can only run under aarch64.\n");
}

// out and err hold pieces of text that must occur somewhere in that stream; an empty list checks
// nothing there.
struct OptionCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;
    std::vector<std::string> err;
};

// Runs each option set as its own process and checks the exit status and the messages.
TEST_F(JorvaskTest, Options)
{
    // With no free memory there are no pieces, so RunJobs skips its loop. That is why the case
    // with a test time of 604800 seconds returns at once.
    Machine({});
    const std::string n = Online();
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    // The step cases show that an odd step is rounded down to an even one before the range check:
    // 5 becomes 4, 65537 becomes 65536 and passes, 1 becomes 0 and fails, and 65538 stays too
    // large.
    std::vector<OptionCase> cases = {
        {"defaults", {"--run"}, 0,
         {"jorvask parameters:\n  thread_count: 1\n  cpu_bind count: 0\n  step_size: 4M\n  test time: 0\n"
          "  test timeout: 0\n",
          "test user specified HBM\n", "thread [main] test done, total tested memory size: 0KB\n"},
         {}},
        {"odd step rounds down", {"--run", "--step_size", "5"}, 0, {"  step_size: 4M\n"}, {}},
        {"step 1 rounds to 0", {"--run", "--step_size", "1"}, 255, {"usage:\n"}, {"step_size argument 1 not valid!\n"}},
        {"step 65537", {"--run", "--step_size", "65537"}, 0, {"  step_size: 65536M\n"}, {}},
        {"step 65538", {"--run", "--step_size", "65538"}, 255, {}, {"step_size argument 65538 not valid!\n"}},
        {"negative step", {"--run", "--step_size", "-4"}, 255, {}, {"step_size argument -4 not valid!\n"}},
        {"longest time", {"--time", "604800"}, 0, {"  test time: 604800\n", "test user specified HBM\n"}, {}},
        {"time too long", {"--time", "604801"}, 255, {}, {"Failed to parse --time parameter\n"}},
        {"time 0", {"--time", "0"}, 255, {}, {"Failed to parse --time parameter\n"}},
        {"timeout", {"-timeout", "30"}, 0, {"  test timeout: 30\n"}, {}},
        {"timeout too long", {"--timeout", "604801"}, 255, {}, {"Failed to parse --timeout parameter\n"}},
        {"no threads", {"--run", "--thread_count", "0"}, 255, {}, {"thread_count argument 0 not valid!\n"}},
        {"not a number", {"--run", "--thread_count", "2x"}, 255, {}, {"thread_count argument 2x not valid!\n"}},
        {"more threads than CPUs", {"--run", "--thread_count", "100000"}, 0,
         {"thread_count argument too large, set to core number " + n + "\n", "  thread_count: " + n + "\n"}, {}},
        {"the daemon's short form", {"--run", "-t", "1"}, 0, {"  thread_count: 1\n"}, {}},
        {"binding lowers the threads", {"--run", "--cpu_bind", "0", "--thread_count", n}, 0,
         {"  thread_count: 1\n  cpu_bind count: 1\n"}, {}},
        {"all CPUs", {"--run", "--cpu_bind", "0-" + std::to_string(online - 1)}, 0, {"  cpu_bind count: " + n + "\n"},
         {}},
        {"CPU beyond the machine", {"--run", "--cpu_bind", n}, 255, {}, {"cpu_bind argument " + n + " not valid!\n"}},
        {"descending range", {"--run", "--cpu_bind", "3-1"}, 255, {}, {"cpu_bind argument 3-1 not valid!\n"}},
        {"letters in the list", {"--run", "--cpu_bind", "0,a"}, 255, {}, {"cpu_bind argument 0,a not valid!\n"}},
        {"unknown option", {"--bogus"}, 255, {"usage:\n"}, {"argument --bogus not valid!\n"}},
    };
    // The list below names CPU 8, which exists only with at least nine CPUs.
    if (online >= 9) {
        // 0-3 and 8 make five CPUs, so the eight requested threads are lowered to five.
        cases.push_back({"taskset list", {"--run", "--cpu_bind", "0-3,8", "--thread_count", "8"}, 0,
                         {"  thread_count: 5\n  cpu_bind count: 5\n"}, {}});
    }
    for (const OptionCase &c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT and not ASSERT, so that one failing case does not hide those after it.
        EXPECT_EQ(Run(c.args), c.status) << out << err;
        for (const std::string &l : c.out) EXPECT_TRUE(Has(out, l)) << "[" << l << "] not in\n" << out;
        for (const std::string &l : c.err) EXPECT_TRUE(Has(err, l)) << "[" << l << "] not in\n" << err;
    }
}

// Several runs write to the same file, and its content is compared once as a whole, so the test
// also pins that later runs append and in which order.
TEST_F(JorvaskTest, RecordsRangesInErrorAddr)
{
    Machine({});
    const uint64_t row = 0x2A5;
    const uint64_t rowPhys = scan_pages::Translate(layout, row << 7);
    const uint64_t addrPhys = scan_pages::Translate(layout, 0x1234560);
    const uint64_t hiPhys = scan_pages::Translate(layout, 0x2C00F00000ULL);  // bits 34-37, 30-33, 22-29
    ASSERT_EQ(Run({"--row", Hex(row)}), 0) << err;
    // A range whose ends are equal is expected to be recorded like a single address, with 64 KiB,
    // and not as one byte.
    ASSERT_EQ(Run({"--address", Hex(0x1234560) + "," + Hex(0x2C00F00000ULL) + "-" + Hex(0x2C00F00000ULL)}), 0)
        << err;
    // An argument with another character is left out whole.
    ASSERT_EQ(Run({"-address", "0x1000-0x3000,0x1-0x2-0x3,0x12x4", "--address", "0x5000,0xZ", "--address", "0x4000"}),
              0) << err;
    EXPECT_TRUE(Has(out, "Invalid address format \"0x1-0x2-0x3\": more than one '-', skipping\n")) << out;
    EXPECT_TRUE(Has(out, "Invalid address: \"0x12x4\", skipping\n")) << out;
    EXPECT_TRUE(Has(out, "Address contains invalid character, skipping.\n")) << out;
    ASSERT_EQ(Run({"--free"}), 0);
    // A row covers 2 MiB and a single address 64 KiB, so 0x4000 ends at 0x13FFF, while a real
    // range keeps its given ends. 0x5000 is absent because its argument also held 0xZ;
    // 0x1000-0x3000 stays, since only the malformed items beside it were skipped.
    std::string expect = Hex(rowPhys) + "-" + Hex(rowPhys + 0x1FFFFF) + "\n" + Hex(addrPhys) + "-" +
                         Hex(addrPhys + 0xFFFF) + "\n" + Hex(hiPhys) + "-" + Hex(hiPhys + 0xFFFF) + "\n" +
                         Hex(kBase + 0x1000) + "-" + Hex(kBase + 0x3000) + "\n" + Hex(kBase + 0x4000) + "-" +
                         Hex(kBase + 0x13FFF) + "\n" + "free\n";
    EXPECT_EQ(Slurp(ErrorAddr()), expect);
    struct stat st;
    ASSERT_EQ(stat(ErrorAddr().c_str(), &st), 0);
    // Readable and writable by the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Too long an argument is left out.
    ASSERT_EQ(Run({"--address", std::string(8193, '1')}), 0);
    EXPECT_TRUE(Has(out, "Address length is too long, skipping.\n")) << out;

    // Opened (created empty) even when nothing is recorded.
    unlink(ErrorAddr().c_str());
    ASSERT_EQ(Run({"--help"}), 0);
    ASSERT_EQ(stat(ErrorAddr().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);

    // A symbolic link in its place is refused and not followed.
    unlink(ErrorAddr().c_str());
    std::string target = root + "/elsewhere";
    ASSERT_EQ(symlink(target.c_str(), ErrorAddr().c_str()), 0);
    EXPECT_EQ(Run({"--address", "0x1000"}), 255);
    EXPECT_TRUE(Has(out, "Error address file is a symlink\n")) << out;
    EXPECT_TRUE(Has(err, "Failed to parse address\n")) << err;
    // The target did not exist before, so finding it now would show that the tester had opened the
    // file through the link.
    EXPECT_NE(access(target.c_str(), F_OK), 0);

    // Without the translation driver nothing can be recorded.
    unlink(ErrorAddr().c_str());
    unlink((root + "/etc/scan_pages/layout").c_str());
    EXPECT_EQ(Run({"--address", "0x1000"}), 255);
    EXPECT_TRUE(Has(out, "Failed to open /proc/hw_addr_trans\n")) << out;
    EXPECT_TRUE(Has(err, "/proc/hw_addr_trans is not opened\n")) << err;
}

// The free block covers offsets 0 to 4 MiB and the requested address is at 8 MiB, so the
// intersection is empty. Having nothing to test is a success with 0KB, not an error.
TEST_F(JorvaskTest, RangeInUsedMemoryTestsNothing)
{
    Machine({{0, 2, false}});
    ASSERT_EQ(Run({"--run", "--address", Hex(8 * MiB)}), 0) << err;
    EXPECT_TRUE(Has(out, "Error address file is not found, skipping.\n")) << out;
    EXPECT_TRUE(Has(out, "test user specified HBM\n")) << out;
    EXPECT_FALSE(Has(out, "test index")) << out;
    EXPECT_TRUE(Has(out, "thread [main] test done, total tested memory size: 0KB\n")) << out;
    ExpectWritten({});
}

// Requests of different sizes inside free blocks, checking both the hand-out line and exactly
// which bytes were written.
TEST_F(JorvaskTest, PiecesOfOneBlock)
{
    // A free block of one 2 MiB unit and two other blocks.
    Machine({{2 * MiB, 1, false}, {6 * MiB, 1, true}, {10 * MiB, 2, false}});
    struct Case {
        const char *name;
        std::vector<std::string> args;
        // One piece gives (0 - 0)/0, because the last number is the highest index and not the
        // count.
        std::string line;  // the hand-out line
        std::vector<std::pair<uint64_t, uint64_t>> written;
    };
    const std::vector<Case> cases = {
        {"one free block", {"--address", Hex(2 * MiB) + "-" + Hex(4 * MiB - 1)},
         "thread [0] test index: (0 - 0)/0, memory: 2048KB/2048KB\n", {{2 * MiB, 2 * MiB}}},
        {"a 64 KiB piece", {"--address", Hex(2 * MiB + 0x30000)},
         "thread [0] test index: (0 - 0)/0, memory: 64KB/64KB\n", {{2 * MiB + 0x30000, 64 * KiB}}},
        // 100 KiB: one whole 64 KiB block is written, the rest only read.
        {"a 100 KiB piece", {"--address", Hex(6 * MiB + 0x10000) + "-" + Hex(6 * MiB + 0x10000 + 100 * KiB - 1)},
         "thread [0] test index: (0 - 0)/0, memory: 100KB/100KB\n", {{6 * MiB + 0x10000, 64 * KiB}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh memory for each case, since the pattern left by the one before would count as an
        // unexpected write.
        memory = std::make_unique<scan_pages::Memory>(kSize, kFill);
        Machine({{2 * MiB, 1, false}, {6 * MiB, 1, true}, {10 * MiB, 2, false}});
        std::vector<std::string> args = {"--run"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_EQ(Run(args), 0) << out << err;
        EXPECT_TRUE(Has(out, c.line)) << out;
        EXPECT_TRUE(Has(out, "jobid 0: ")) << out;
        EXPECT_TRUE(Has(out, "Execution time: ")) << out;
        ExpectWritten(c.written);
    }
}

// The word free in the file must switch the run to all free memory, although --free is not on the
// command line.
TEST_F(JorvaskTest, AllFreeMemoryFromErrorAddr)
{
    Machine({{2 * MiB, 1, false}, {6 * MiB, 1, true}, {10 * MiB, 2, false}});
    // Ranges recorded before "free" remain, yet all free memory is tested.
    std::ofstream(ErrorAddr()) << Hex(kBase) << "-" << Hex(kBase + 0xFFF) << "\nfree\n" << Hex(kBase + 8 * MiB)
                               << "-" << Hex(kBase + 9 * MiB) << "\n";
    ASSERT_EQ(Run({"--run", "--thread_count", "2", "--step_size", "2"}), 0) << out << err;
    EXPECT_TRUE(Has(out, "test all free HBM\n")) << out;
    EXPECT_TRUE(Has(out, "merged memory: " + Hex(kBase + 2 * MiB) + " - " + Hex(kBase + 4 * MiB - 1) + "\n"))
        << out;
    EXPECT_TRUE(Has(out, "merged memory: " + Hex(kBase + 10 * MiB) + " - " + Hex(kBase + 14 * MiB - 1) + "\n"))
        << out;
    // The blocks of 2, 2 and 4 MiB add up to 8192KB, whichever of the two workers took which
    // piece.
    EXPECT_TRUE(Has(out, "total tested memory size: 8192KB\n")) << out;
    ExpectWritten({{2 * MiB, 2 * MiB}, {6 * MiB, 2 * MiB}, {10 * MiB, 4 * MiB}});
    // The run removes the address file when it ends.
    EXPECT_NE(access(ErrorAddr().c_str(), F_OK), 0);
}

// Checks that a timed run repeats its one piece and then leaves through the interrupting path.
TEST_F(JorvaskTest, TimeRepeatsThenInterrupts)
{
    Machine({{2 * MiB, 1, false}});
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    // Status 0 holds even if the last round is cut off: the piece was tested in an earlier round,
    // so AccountJob does not book it as untested.
    ASSERT_EQ(Run({"--time", "1", "--address", Hex(2 * MiB) + "-" + Hex(2 * MiB + 64 * KiB - 1)}), 0) << err;
    clock_gettime(CLOCK_MONOTONIC, &b);
    // The limit of 1 must be exceeded in whole seconds, so the run cannot end before 2.0 seconds.
    EXPECT_GE(b.tv_sec - a.tv_sec + (b.tv_nsec - a.tv_nsec) / 1e9, 2.0);
    EXPECT_GE(Count(out, "thread [0] test index: (0 - 0)/0"), 2u) << out;
    // RunJobs prints that line only when it waits for the workers, not when it interrupts them.
    EXPECT_FALSE(Has(out, "wait for all threads done")) << out;
    EXPECT_TRUE(Has(out, "thread [main] test done")) << out;
}

TEST_F(JorvaskTest, PoisonedPageReplacesTheWorker)
{
    // The pair is the poisoned address and the si_code to deliver; 4 is the machine check that a
    // worker recovers from.
    layout.poisons = {{kBase + 2 * MiB + 0x5000, 4}};
    Machine({{2 * MiB, 1, false}, {4 * MiB, 1, false}});
    // The window that met the error was not walked to its end: it does not
    // count as tested, and the run reports the failed status.
    ASSERT_EQ(Run({"--run", "--free", "--step_size", "2"}), 255) << out << err;
    EXPECT_TRUE(Has(out, "thread [main] untested memory size: 2048KB in 1 windows\n")) << out;
    EXPECT_TRUE(Has(out, "thread [main] test done, total tested memory size: 2048KB\n")) << out;
    // An lsb of 12 stands for a 4 KiB unit, 2 to the power 12.
    EXPECT_TRUE(Has(err, "si_code=4, si_errno=0, si_addr_lsb=12, si_addr=")) << err;
    EXPECT_TRUE(Has(err, "uce triggered: sig=7 ")) << err;
    // The upper address printed is offset plus length, so it lies one past the window.
    EXPECT_TRUE(Has(err, "thread [0] memory range(" + Hex(kBase + 2 * MiB) + "-" + Hex(kBase + 4 * MiB) +
                             ") test found error\n")) << err;
    // One line from the first thread and one from its replacement, which takes over the same slot
    // and number.
    EXPECT_EQ(Count(out, "jobid 0: "), 2u) << out;
    // The second block was still tested.
    std::vector<uint8_t> second = memory->Read(4 * MiB, 2 * MiB);
    EXPECT_EQ(second, LastPattern(2 * MiB));

    // A SIGBUS that is not a machine check fails the run.
    layout.poisons = {{kBase + 2 * MiB + 0x5000, 2}};
    Machine({{2 * MiB, 1, false}});
    EXPECT_EQ(Run({"--run", "--free", "--step_size", "2"}), 255) << out << err;
    EXPECT_TRUE(Has(err, "received SIGBUS, but not triggered by memory inspection, exit\n")) << err;
}

// Makes the driver refuse the window with one error after another and checks the wording chosen by
// MapFailureKind.
TEST_F(JorvaskTest, MappingFailuresNameTheirKind)
{
    struct Case {
        const char *error;
        // The errno value as it appears in the message; the name beside it is what the driver
        // model is given.
        int number;
        const char *kind;
    };
    const Case cases[] = {
        {"EAGAIN", EAGAIN, "memory remap fail"}, {"ENOMEM", ENOMEM, "out of memory"},
        {"EBUSY", EBUSY, "memory not free"},      {"EINVAL", EINVAL, "bad memory pfn"},
        {"EHWPOISON", 133, "memory page hardware error"}, {"EIO", EIO, "unknown error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        layout.failures = {{kBase + 2 * MiB, c.error}};
        Machine({{2 * MiB, 1, false}});
        ASSERT_EQ(Run({"--run", "--free", "--step_size", "2"}), 255) << out << err;
        EXPECT_TRUE(Has(out, "/dev/scan_pages: failed to mmap at " + Hex(kBase + 2 * MiB) + " for length 0x200000, " +
                                 "errno: " + std::to_string(c.number) + "(" + c.kind + ")\n")) << out;
        // Without a mapping no test may have touched the memory.
        ExpectWritten({});
    }
    // A free block the driver cannot map (outside physical memory).
    layout.failures.clear();
    // This case sets no failure: the refusal with errno 22, EINVAL, comes from the block's address
    // alone.
    Machine({{32 * MiB, 1, false}});
    ASSERT_EQ(Run({"--run", "--free"}), 255) << out << err;
    EXPECT_TRUE(Has(out, "errno: 22(bad memory pfn)\n")) << out;
}

// Only memory that was mapped, read and walked counts as tested; any window
// handed out but not tested gives the failed status, which the daemon turns
// into "detect fail".
TEST_F(JorvaskTest, OnlyWalkedMemoryCountsAsTested)
{
    // failures lists the windows that will not map, and written the memory that must still carry
    // the pattern.
    struct Case {
        const char *name;
        std::vector<scan_pages::Failure> failures;
        int status;
        const char *tested;
        const char *untested;  // nullptr: no untested line
        std::vector<std::pair<uint64_t, uint64_t>> written;
    };
    const std::vector<Case> cases = {
        {"both windows fail", {{kBase + 2 * MiB, "EBUSY"}, {kBase + 4 * MiB, "EAGAIN"}}, 255, "0KB",
         "thread [main] untested memory size: 4096KB in 2 windows\n", {}},
        {"one window fails", {{kBase + 4 * MiB, "EBUSY"}}, 255, "2048KB",
         "thread [main] untested memory size: 2048KB in 1 windows\n", {{2 * MiB, 2 * MiB}}},
        {"all mapped", {}, 0, "4096KB", nullptr, {{2 * MiB, 4 * MiB}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        memory = std::make_unique<scan_pages::Memory>(kSize, kFill);
        layout.failures = c.failures;
        // One free block of 4 MiB, which a step of 2 splits into two windows of 2048KB each.
        Machine({{2 * MiB, 2, false}});
        ASSERT_EQ(Run({"--run", "--free", "--step_size", "2", "--thread_count", "2"}), c.status) << out << err;
        // The hand-out lines still count what was handed out.
        EXPECT_TRUE(Has(out, "memory: 4096KB/4096KB\n") || Has(out, "memory: 2048KB/4096KB\n")) << out;
        EXPECT_TRUE(Has(out, std::string("thread [main] test done, total tested memory size: ") + c.tested + "\n"))
            << out;
        if (c.untested != nullptr) {
            EXPECT_TRUE(Has(out, c.untested)) << out;
            // The untested line has to come before the closing total.
            EXPECT_LT(out.find("untested memory size"), out.find("thread [main] test done")) << out;
        } else {
            EXPECT_FALSE(Has(out, "untested")) << out;
        }
        ExpectWritten(c.written);
    }
    layout.failures.clear();
}

// Without the directory ReadFreeBlocks returns false, which must fail the run and not pass as a
// machine without free memory.
TEST_F(JorvaskTest, MissingZonesFailTheRun)
{
    Machine({});
    ASSERT_EQ(system(("rm -rf " + root + "/proc/scannable_memory").c_str()), 0);
    EXPECT_EQ(Run({"--run", "--free"}), 255);
    EXPECT_TRUE(Has(err, "Failed to open /proc/scannable_memory\n")) << err;
}

// --stop has to end a running tester through its SIGTERM handler and leave a process that merely
// looks like one alone.
TEST_F(JorvaskTest, StopEndsRunningTestersOnly)
{
    Machine({{2 * MiB, 1, false}});
    // Records free in the address file, which gives the background run its memory to test and
    // gives the stop a file to remove.
    ASSERT_EQ(Run({"--free"}), 0);
    pid_t tester = Start({"--time", "600"});
    // Wait (bounded) until the run hands out its first job.
    bool running = false;
    // The first hand-out proves that the SIGTERM handler is in place, as RunMemoryTest installs it
    // before any job. A stop sent sooner could end the tester without status 1 and without
    // removing the file.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !running && std::chrono::steady_clock::now() < until;) {
        running = Has(Slurp(root + "/bg_out.txt"), "test index");
        if (!running) usleep(50000);
    }
    ASSERT_TRUE(running) << Slurp(root + "/bg_out.txt") << Slurp(root + "/bg_err.txt");
    // A process that only names the tester in its command line.
    pid_t decoy = fork();
    if (decoy == 0) {
        // The program is sleep, but its argv[0] is the tester's path, so matching on the command
        // line would hit it.
        execl("/bin/sleep", Tester().c_str(), "600", (char *)nullptr);
        _exit(97);
    }
    ASSERT_GT(decoy, 0);
    EXPECT_EQ(Run({"--stop"}), 0) << err;
    EXPECT_EQ(out, "");
    // 1 is the status OnTerminate exits with; death by the signal itself would look different.
    EXPECT_EQ(Wait(tester, true), 1) << out << err;
    EXPECT_NE(access(ErrorAddr().c_str(), F_OK), 0);
    // Signal 0 delivers nothing and only asks whether the process exists.
    EXPECT_EQ(kill(decoy, 0), 0);
    kill(decoy, SIGKILL);
    waitpid(decoy, nullptr, 0);
}

} // namespace
