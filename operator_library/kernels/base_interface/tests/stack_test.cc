// Stack kernels through their exported entries: a random operation sequence
// against a model of the table, every failure row, and concurrent launches.
// Built twice: with the process providing the HAL copy (stand-in) and
// without it (the bounded copy is used).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "kernel_launch.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/log_capture.h"
#include "tolvane_testing/wire.h"

namespace {

using base_interface_test::Launch;
using tolvane_testing::LaunchBlock;
using tolvane_testing::NodeDefWire;

// Checks the stack kernels by launching them and comparing status, popped data and log with what
// is expected. Init, Push, Pop and Destroy each build a launch block for one kernel and return its
// status. They work on one table that keeps its stacks between launches, and an operation that
// fails on the table empties all of it, not just one index. StackTest therefore clears the table
// around each test, and the model in the random test drops everything after a failure.
uint32_t Init(int64_t index)
{
    LaunchBlock b;
    b.NodeDef(NodeDefWire().Op("StackInit").AttrInt("index", index).str());
    return Launch("StackInit", b);
}

uint32_t Push(int64_t index, int type, const std::vector<int64_t> &dims, const void *data)
{
    LaunchBlock b;
    b.AddIoAddr(data).NodeDef(NodeDefWire().Op("StackPush").Input(type, dims).AttrInt("index", index).str());
    return Launch("StackPush", b);
}

uint32_t Pop(int64_t index, int type, const std::vector<int64_t> &dims, void *out)
{
    LaunchBlock b;
    b.AddIoAddr(reinterpret_cast<uint64_t>(out))
        .NodeDef(NodeDefWire().Op("StackPop").Output(type, dims).AttrInt("index", index).str());
    return Launch("StackPop", b);
}

uint32_t Destroy(int64_t index)
{
    LaunchBlock b;
    b.NodeDef(NodeDefWire().Op("StackDestroy").AttrInt("index", index).str());
    return Launch("StackDestroy", b);
}

// Destroying an index that never exists empties the whole table.
void ResetTable()
{
    // The failure below is intended; the capture is there for the error line it logs.
    tolvane_testing::LogCapture quiet;
    Destroy(-2147483648LL);
}

class StackTest : public ::testing::Test {
protected:
    // The table outlives a test, so it is cleared before and after, whatever order the tests run
    // in.
    void SetUp() override { ResetTable(); }
    void TearDown() override { ResetTable(); }
};

// The model: index -> stack of (dims, bytes). Every failure empties it.
struct Model {
    // The back of the vector is the top of the stack. The dims are kept because a pop must name
    // the shape that was pushed, not just the same number of elements.
    std::map<int32_t, std::vector<std::pair<std::vector<int64_t>, std::vector<int32_t>>>> stacks;
};

TEST_F(StackTest, RandomSequenceMatchesModel)
{
    tolvane_testing::LogCapture quiet(3);
    std::mt19937 rng(12345);
    Model m;
    // {2, 2} and {1, 4} both hold four elements, so a pop that compared sizes alone would be
    // caught. {} is a scalar with one element.
    const std::vector<std::vector<int64_t>> shapes = {{}, {3}, {2, 2}, {1, 4}};
    for (int step = 0; step < 600; ++step) {
        const int32_t index = static_cast<int32_t>(rng() % 4);
        // Of ten outcomes, two are Init, four Push, three Pop and one Destroy, so stacks can grow
        // while failures still occur.
        const int op = static_cast<int>(rng() % 10);
        if (op < 2) {
            ASSERT_EQ(Init(index), 0u);
            // emplace leaves an existing stack as it is, which matches a repeated Init that keeps
            // its entries.
            m.stacks.emplace(index, decltype(m.stacks)::mapped_type{});
        } else if (op < 6) {
            const auto &dims = shapes[rng() % shapes.size()];
            size_t n = 1;
            for (int64_t d : dims) {
                n *= static_cast<size_t>(d);
            }
            std::vector<int32_t> data(n);
            for (auto &v : data) {
                v = static_cast<int32_t>(rng());
            }
            const uint32_t status = Push(index, 3, dims, data.data());
            if (m.stacks.count(index) == 0) {
                ASSERT_EQ(status, 2u) << step;
                // A push to an index without a stack empties the other stacks too, so the model
                // drops them all.
                m.stacks.clear();
            } else {
                ASSERT_EQ(status, 0u) << step;
                m.stacks[index].emplace_back(dims, data);
            }
        } else if (op < 9) {
            // Mostly the right shape, sometimes another one.
            auto it = m.stacks.find(index);
            std::vector<int64_t> dims = shapes[rng() % shapes.size()];
            // Three times out of four the top's own dims are used, so that enough pops succeed to
            // reach deeper entries.
            if (it != m.stacks.end() && !it->second.empty() && rng() % 4 != 0) {
                dims = it->second.back().first;
            }
            std::vector<int32_t> out(8, 0x5A5A5A5A);
            const uint32_t status = Pop(index, 3, dims, out.data());
            // Missing and empty stacks must be ruled out first, since back() on an empty vector is
            // undefined.
            if (it == m.stacks.end() || it->second.empty()) {
                ASSERT_EQ(status, 2u) << step;
                m.stacks.clear();
            } else if (it->second.back().first != dims) {
                ASSERT_EQ(status, 1u) << step;
                m.stacks.clear();
            } else {
                ASSERT_EQ(status, 0u) << step;
                const auto &want = it->second.back().second;
                ASSERT_EQ(std::vector<int32_t>(out.begin(), out.begin() + want.size()), want) << step;
                // want refers into this entry, so the removal comes after the comparison.
                it->second.pop_back();
            }
        } else {
            const uint32_t status = Destroy(index);
            if (m.stacks.count(index) == 0) {
                ASSERT_EQ(status, 2u) << step;
                m.stacks.clear();
            } else {
                ASSERT_EQ(status, 0u) << step;
                m.stacks.erase(index);
            }
        }
    }
}

TEST_F(StackTest, InitTwiceKeepsEntriesAndPopIsLastInFirstOut)
{
    const int32_t a = 11, b = 22;
    ASSERT_EQ(Init(7), 0u);
    ASSERT_EQ(Push(7, 3, {}, &a), 0u);
    // The second Init must succeed without discarding 11.
    ASSERT_EQ(Init(7), 0u);
    ASSERT_EQ(Push(7, 3, {}, &b), 0u);
    int32_t out = 0;
    ASSERT_EQ(Pop(7, 3, {}, &out), 0u);
    EXPECT_EQ(out, 22);
    ASSERT_EQ(Pop(7, 3, {}, &out), 0u);
    EXPECT_EQ(out, 11);
}

TEST_F(StackTest, PopToNullAddressDropsTheTop)
{
    const int64_t v[2] = {5, 6};
    ASSERT_EQ(Init(1), 0u);
    ASSERT_EQ(Push(1, 9, {1}, &v[0]), 0u);
    ASSERT_EQ(Push(1, 9, {1}, &v[1]), 0u);
    // The null address is present in the block, so the kernel accepts it, drops 6 without copying
    // it out, and returns 0. The next pop then finds 5.
    ASSERT_EQ(Pop(1, 9, {1}, nullptr), 0u);
    int64_t out = 0;
    ASSERT_EQ(Pop(1, 9, {1}, &out), 0u);
    EXPECT_EQ(out, 5);
}

// A block without the io address of the described output is not a null
// address: it is refused before the table is touched, and the top entry is
// still there for a well-formed pop.
TEST_F(StackTest, PopFromABlockOneAddressShortKeepsTheTop)
{
    const int64_t v[3] = {-7, 0x1122334455667788LL, 42};
    ASSERT_EQ(Init(4), 0u);
    ASSERT_EQ(Push(4, 9, {3}, v), 0u);
    {
        LaunchBlock b;
        b.NodeDef(NodeDefWire().Op("StackPop").Output(9, {3}).AttrInt("index", 4).str());
        tolvane_testing::LogCapture log;
        EXPECT_EQ(Launch("StackPop", b), 1u);
        EXPECT_TRUE(log.Has("Kernel:StackPop needs 1 io addresses, but got 0.", 3)) << log.Dump();
        EXPECT_FALSE(log.Has("before pop")) << "the table was touched";
    }
    int64_t out[3] = {};
    ASSERT_EQ(Pop(4, 9, {3}, out), 0u);
    EXPECT_EQ(std::memcmp(out, v, sizeof(v)), 0);
    tolvane_testing::LogCapture quiet;
    EXPECT_EQ(Pop(4, 9, {3}, out), 2u) << "the stack held the one entry only";
}

TEST_F(StackTest, DestroyLeavesOtherStacks)
{
    const int32_t v = 3;
    ASSERT_EQ(Init(1), 0u);
    ASSERT_EQ(Init(2), 0u);
    ASSERT_EQ(Push(2, 3, {}, &v), 0u);
    ASSERT_EQ(Push(1, 3, {}, &v), 0u);
    // A successful Destroy removes stack 1 alone, unlike a failed one, which empties the table.
    ASSERT_EQ(Destroy(1), 0u);
    int32_t out = 0;
    EXPECT_EQ(Pop(2, 3, {}, &out), 0u);
    EXPECT_EQ(out, 3);
}

// A launch that must fail, the status and log text it must give, and whether the table is lost.
// launch is a callable so that it runs after the loop has set up the table.
struct FailureCase {
    const char *name;
    std::function<uint32_t()> launch;
    uint32_t status;
    const char *message;
    bool tableEmptied;
};

TEST_F(StackTest, FailureRows)
{
    // Static, so the lambdas can use it without a capture.
    static const int32_t data[4] = {1, 2, 3, 4};
    // The rows rely on the table set up in the loop. 65536 * 65537 is 4295032832, which is above
    // 2^32 and would shrink to 65536 in 32 bits. pop_narrower_type keeps the dims {2}, so that the
    // type check is what stops it.
    const std::vector<FailureCase> rows = {
        {"push_missing", [] { return Push(9, 3, {2}, data); }, 2, "StackPush, Stack opr not found index: 9.", true},
        {"push_zero_elements", [] { return Push(1, 3, {2, 0}, data); }, 4, "tensor_size is out of range!", true},
        {"push_unknown_type", [] { return Push(1, 13, {2}, data); }, 4, "tensor_size is out of range!", true},
        {"push_count_beyond_32_bits", [] { return Push(1, 3, {65536, 65537}, data); }, 4,
         "tensor_size is out of range!", true},
        {"push_null_input", [] { return Push(1, 3, {2}, nullptr); }, 4, "no input tensor to push", true},
        {"pop_missing", [] { int32_t o[4]; return Pop(9, 3, {2}, o); }, 2, "StackPop, Stack opr not found index: 9.",
         true},
        {"pop_empty", [] { int32_t o[4]; return Pop(2, 3, {2}, o); }, 2, "StackPop, stack index: 2. The stack is empty!",
         true},
        {"pop_rank_differs", [] { int32_t o[4]; return Pop(1, 3, {2, 1}, o); }, 1,
         "StackPop, Does not match tensor shape in stack index: 1, dim of tensor in stack top: 1 vs given dim of "
         "tensor: 2",
         true},
        {"pop_dim_differs", [] { int32_t o[4]; return Pop(1, 3, {3}, o); }, 1,
         "StackPop, Does not match tensor shape in stack 1", true},
        // The top holds two int32; an int8 output of two elements has 2 bytes.
        {"pop_narrower_type", [] { static int8_t o[2]; return Pop(1, 2, {2}, o); }, 1,
         "StackPop, Does not match tensor type in stack 1: type of tensor in stack top: 3 vs given type of tensor: 2",
         true},
        {"destroy_missing", [] { return Destroy(9); }, 2, "StackDestroy, Stack opr not found index: 9.", true},
    };
    for (const FailureCase &r : rows) {
        // The previous row emptied the table, so each row builds a fresh one.
        ResetTable();
        // Stack 1 holds one {2} int32 tensor, stack 2 is empty, stack 3 holds one scalar.
        ASSERT_EQ(Init(1), 0u);
        ASSERT_EQ(Init(2), 0u);
        ASSERT_EQ(Init(3), 0u);
        ASSERT_EQ(Push(1, 3, {2}, data), 0u);
        ASSERT_EQ(Push(3, 3, {}, data + 3), 0u);
        {
            tolvane_testing::LogCapture log;
            EXPECT_EQ(r.launch(), r.status) << r.name;
            EXPECT_TRUE(log.Has(r.message, 3)) << r.name << "\n" << log.Dump();
        }
        tolvane_testing::LogCapture quiet;
        int32_t out = 0;
        // Stack 3 survives only when the table was left alone.
        EXPECT_EQ(Pop(3, 3, {}, &out), r.tableEmptied ? 2u : 0u) << r.name;
    }
}

// Six threads work on indices 100 to 105 of the one table. A failure in one thread could empty the
// table for the others, so a single error may show up in several counters.
TEST_F(StackTest, ConcurrentOperatorsOnOwnStacks)
{
    tolvane_testing::LogCapture quiet(3);
    constexpr int kThreads = 6;
    std::vector<std::thread> threads;
    // Sized before the threads start. Each thread writes its own element, and the main thread
    // reads after joining, so no lock is needed.
    std::vector<int> errors(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &errors] {
            const int64_t index = 100 + t;
            if (Init(index) != 0) {
                ++errors[t];
            }
            for (int round = 0; round < 40; ++round) {
                const int32_t v[3] = {t, round, t * round};
                if (Push(index, 3, {3}, v) != 0) {
                    ++errors[t];
                }
                // An Init between push and pop must keep the entry while other threads change the
                // table.
                if (Init(index) != 0) {
                    ++errors[t];
                }
                int32_t out[3] = {};
                if (Pop(index, 3, {3}, out) != 0 || std::memcmp(out, v, sizeof(v)) != 0) {
                    ++errors[t];
                }
            }
            if (Destroy(index) != 0) {
                ++errors[t];
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_EQ(errors, std::vector<int>(kThreads, 0));
}

} // namespace
