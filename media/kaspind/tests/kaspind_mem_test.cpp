// The user-memory check against a Python model of its three tests: every
// chip type and check type, the SVM service bound or not, a process the
// service knows or not, 64- and 32-bit processes, two devices, and ranges
// inside, across and outside the readable range, the SVM regions and the
// share-pool windows.
#include "kaspind_script.h"
#include "kaspind_fixture.h"

#include <sim/user_fixed.h>
#include <stdlib.h>

#include <sstream>
#include <vector>

#include "svmattr.h"

namespace kaspindtest {
namespace {

constexpr u64 kReadable = 0x10000000;  // the readable user range
constexpr u64 kReadableLen = 0x2000;
constexpr u64 kPool = (1ull << 47) - (1ull << 44);  // device 0's share-pool window
constexpr u64 kWin = 1ull << 34;

struct mem_case {
    int chip;
    u32 check;
    int svm_bound;
    int known;
    int compat;
    u32 dev;
    u64 addr;
    u32 size;
};

std::string run_model(const std::string &input)
{
    KaspindTempBytes file(input);
    return kaspind_run_command(std::string("/usr/bin/python3 ") + CHECK_MEM_MODEL + " < " + file.path(), true);
}

class KaspindMemTest : public KaspindTest {
protected:
    KaspindMemTest()
    {
        load_kaspind_ = false;
        description_.clear();
        with_svm_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).find("Unbound") ==
                    std::string::npos;
        if (with_svm_)
            pre_modules_.push_back("svmattr");
    }
    void SetUp() override
    {
        KaspindTest::SetUp();
        ASSERT_EQ(start(kOneChipDts), 0);
        for (int compat = 0; compat < 2; compat++)
            for (int known = 0; known < 2; known++) {
                sim_task_desc t;
                t.comm = "mem_user";
                t.compat32 = compat != 0;
                struct task_struct *task = sim_task_create(t);
                tasks_[compat][known] = task;
                sim_set_current(task);
                ASSERT_EQ(sim_user_map_fixed(kReadable, mem_, kReadableLen, false), 0);
                sim_set_current(nullptr);
                if (known && with_svm_) {
                    u32 pid = (u32)task->tgid;
                    ASSERT_EQ(TM(svmattr_add_region)(pid, kReadable, 0x1000, 1), 0);
                    ASSERT_EQ(TM(svmattr_add_region)(pid, kPool + kWin, 0x1000, 2), 0);
                }
            }
    }
    void TearDown() override
    {
        sim_set_current(nullptr);
        for (auto &row : tasks_)
            for (struct task_struct *t : row)
                if (t) {
                    sim_set_current(t);
                    sim_user_unmap_fixed(kReadable);
                    sim_set_current(nullptr);
                    if (with_svm_)
                        TM(svmattr_clear_process)((u32)t->tgid);
                    sim_task_destroy(t);
                }
        KaspindTest::TearDown();
    }
    int check(const mem_case &c)
    {
        set_chip_type((u32)c.chip);
        sim_set_current(tasks_[c.compat][c.known]);
        int r = SIM_EXPORT(dvpp_check_mem)(c.dev, c.addr, c.size, c.check);
        sim_set_current(nullptr);
        return r;
    }
    // Every combination of the model's dimensions.
    void compare_with_model()
    {
        const struct {
            u64 addr;
            u32 size;
        } ranges[] = {
            {kReadable, 0x100},                    // readable, kind-1 region
            {kReadable + 0xF00, 0x200},            // readable, crosses the kind-1 region's end
            {kReadable + kReadableLen - 8, 16},    // crosses the readable end
            {0x20000000, 0x10},                    // nothing there
            {kPool, 0x1000},                       // device 0's window
            {kPool + kWin - 0x800, 0x1000},        // crosses into device 1's window
            {kPool + kWin, 0x800},                 // device 1's window, kind-2 region
            {kPool - 1, 2},                        // starts below the pool
            {0, 16},                               // null
            {kReadable, 0},                        // empty
        };
        const u32 checks[] = {0, 1, 2, 3, 4, 5, 6, 7, 0xC, 0xD};
        std::vector<mem_case> cases;
        for (int chip = 0; chip <= 6; chip++)
            for (u32 check : checks)
                for (int known = 0; known < 2; known++)
                    for (int compat = 0; compat < 2; compat++)
                        for (u32 dev = 0; dev < 2; dev++)
                            for (const auto &r : ranges)
                                cases.push_back({chip, check, with_svm_ ? 1 : 0, known && with_svm_ ? 1 : 0, compat,
                                                 dev, r.addr, r.size});
        std::ostringstream in;
        in << "world " << kReadable << " " << kReadableLen << " " << kReadable << " " << 0x1000 << " "
           << kPool + kWin << " " << 0x1000 << "\n";
        for (const auto &c : cases)
            in << c.chip << " " << c.check << " " << c.svm_bound << " " << c.known << " " << c.compat << " " << c.dev
               << " " << c.addr << " " << c.size << "\n";
        std::istringstream want(run_model(in.str()));
        size_t mismatches = 0;
        for (const auto &c : cases) {
            int expect = 99;
            want >> expect;
            int got = check(c);
            if (got != expect && mismatches++ < 20)
                ADD_FAILURE() << "chip " << c.chip << " check 0x" << std::hex << c.check << " known " << c.known
                              << " compat " << c.compat << " dev " << c.dev << " addr 0x" << c.addr << " size 0x"
                              << c.size << std::dec << ": got " << got << ", model " << expect;
        }
        EXPECT_EQ(mismatches, 0u);
    }
    bool with_svm_ = true;
    struct task_struct *tasks_[2][2] = {};  // [compat][known]
    alignas(4096) u8 mem_[kReadableLen] = {};
};

TEST_F(KaspindMemTest, MatchesModelWithService) { compare_with_model(); }
TEST_F(KaspindMemTest, MatchesModelUnbound) { compare_with_model(); }

// The Part's edge cases, named.
TEST_F(KaspindMemTest, EdgeCases)
{
    struct {
        const char *what;
        mem_case c;
        int want;
        const char *line;
    } cases[] = {
        {"chip 2 readable", {2, 0, 1, 1, 0, 0, kReadable, 0x100}, 0, nullptr},
        {"chip 2 last byte unmapped", {2, 0, 1, 1, 0, 0, kReadable + kReadableLen - 8, 16}, -1, "is not usable"},
        {"chip 1 one byte past the window", {1, 0, 1, 1, 0, 0, kPool + kWin - 0x10, 0x11}, -1, "sp mem:0x****7003****fff0 check failed,dev_id:0"},
        {"chip 1 device 1 sixteen GiB higher", {1, 2, 1, 1, 0, 1, kPool + kWin, 0x10}, 0, nullptr},
        {"check type 4 on chip 2: only the SVM test", {2, 4, 1, 1, 0, 0, kReadable, 0x100}, 0, nullptr},
        {"32-bit process fails the pool", {1, 0, 1, 1, 1, 0, kPool, 0x10}, -1, "sp mem"},
        {"size 0", {0, 0, 1, 1, 0, 0, kReadable, 0}, -1, "size error, can not be 0."},
        {"address 0", {0, 0, 1, 1, 0, 0, 0, 8}, -1, "address error, can not be null."},
        // One kind refuses, the other accepts: the range passes; both
        // refusing fails with the SVM line.
        {"kind 2 accepts", {4, 0, 1, 1, 0, 0, kPool + kWin, 0x10}, 0, nullptr},
        {"both kinds refuse", {4, 0, 1, 1, 0, 0, 0x20000000, 0x10}, -1, "svm mem:0x****0000****0000 check failed"},
    };
    for (const auto &c : cases) {
        sim_printk_clear();
        EXPECT_EQ(check(c.c), c.want) << c.what;
        if (c.line) {
            EXPECT_TRUE(sim_printk_contains(c.line)) << c.what << ": " << c.line;
        }
    }
}

// Without the service: chip type 4 passes every non-empty range, chip
// type 5 lets the device-memory test decide, chip type 0 goes on with the
// share pool.
TEST_F(KaspindMemTest, EdgeCasesUnbound)
{
    EXPECT_EQ(check({4, 0, 0, 0, 0, 0, 0x20000000, 0x10}), 0);
    EXPECT_EQ(check({5, 0, 0, 0, 0, 0, 0x20000000, 0x10}), -1);
    EXPECT_EQ(check({5, 0, 0, 0, 0, 0, kReadable, 0x10}), 0);
    EXPECT_EQ(check({0, 0, 0, 0, 0, 0, kReadable, 0x10}), -1);
    EXPECT_TRUE(sim_printk_contains("sp mem"));
    // A chip type past the table has no tests: refused.
    EXPECT_EQ(check({7, 0, 0, 0, 0, 0, kReadable, 0x10}), -1);
}

// Without the system module's chip type the SVM test cannot run: a check
// that needs it is refused, one that asks only for readable memory runs.
TEST_F(KaspindMemTest, EdgeCasesNoChipType)
{
    set_chip_type(0);
    SIM_EXPORT(cmpi_unregister_module)(QM_ID_SYS);
    sim_set_current(tasks_[0][1]);
    EXPECT_EQ(SIM_EXPORT(dvpp_check_mem)(0, kReadable, 0x10, 0), -1);
    EXPECT_EQ(SIM_EXPORT(dvpp_check_mem)(0, kReadable, 0x10, 4), -1);
    EXPECT_EQ(SIM_EXPORT(dvpp_check_mem)(0, kReadable, 0x10, 1), 0);
    sim_set_current(nullptr);
}

}  // namespace
}  // namespace kaspindtest
