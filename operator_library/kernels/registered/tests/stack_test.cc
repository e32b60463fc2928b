// Registered stack kernels: the edge cases as one table of operation
// sequences, the separation from the base-interface stack table, and
// concurrent launches on several indexes.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "ctx_launch.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/log_capture.h"
#include "tolvane_testing/wire.h"

// The base-interface stack entries, linked into this program.
extern "C" uint32_t StackInit(void *param);
extern "C" uint32_t StackPush(void *param);
extern "C" uint32_t StackDestroy(void *param);

namespace {

using registered_test::CtxLaunch;
using registered_test::kFromShape;
using tolvane_testing::LaunchBlock;
using tolvane_testing::LogCapture;
using tolvane_testing::NodeDefWire;

constexpr int32_t kInt32 = 3;
constexpr int32_t kFloat = 0;

uint32_t Init(int64_t index)
{
    return CtxLaunch("StackInit").AttrInt("index", index).Run();
}

uint32_t Push(int64_t index, int32_t type, const std::vector<int64_t> &dims, const void *data,
              uint64_t size = kFromShape)
{
    return CtxLaunch("StackPush").In(type, dims, data, size).AttrInt("index", index).Run();
}

uint32_t Pop(int64_t index, int32_t type, const std::vector<int64_t> &dims, void *out, uint64_t size = kFromShape)
{
    return CtxLaunch("StackPop").Out(type, dims, out, size).AttrInt("index", index).Run();
}

uint32_t Destroy(int64_t index)
{
    return CtxLaunch("StackDestroy").AttrInt("index", index).Run();
}

// A destroy of an index that is never made empties the registered table.
constexpr int64_t kNeverMade = 0x7fff0000;
void ResetTable()
{
    LogCapture quiet;
    (void)Destroy(kNeverMade);
}

class StackTest : public ::testing::Test {
protected:
    void SetUp() override { ResetTable(); }
    void TearDown() override { ResetTable(); }
};

enum class Op { kInit, kPush, kPop, kDestroy };

struct Step {
    Op op;
    int64_t index;
    std::vector<int64_t> dims;  // push: the input's dims; pop: the output's
    int32_t value;              // push: fill value; pop: expected fill value
    uint32_t status;
    int32_t type = kInt32;
    uint64_t size = kFromShape;  // recorded data size of the tensor
    bool noData = false;         // the tensor reports no data address
};

struct StackCase {
    const char *name;
    std::vector<Step> steps;
    std::vector<int64_t> alive;  // indexes that still exist afterwards
    std::vector<int64_t> gone;   // indexes that no longer exist
    const char *logged = nullptr;
};

int64_t Count(const std::vector<int64_t> &dims)
{
    int64_t n = 1;
    for (int64_t d : dims) {
        n *= d;
    }
    return n;
}

void RunStep(const Step &s, const char *name, size_t i)
{
    uint32_t status = 0;
    const int64_t n = Count(s.dims);
    const size_t elems = n > 0 && n < (1 << 20) ? static_cast<size_t>(n) : 1;
    switch (s.op) {
        case Op::kInit:
            status = Init(s.index);
            break;
        case Op::kDestroy:
            status = Destroy(s.index);
            break;
        case Op::kPush: {
            std::vector<int32_t> data(elems, s.value);
            status = Push(s.index, s.type, s.dims, s.noData ? nullptr : data.data(), s.size);
            break;
        }
        case Op::kPop: {
            std::vector<int32_t> out(elems, -12345);
            status = Pop(s.index, s.type, s.dims, s.noData ? nullptr : out.data(), s.size);
            if (status == 0 && !s.noData) {
                for (size_t k = 0; k < elems; ++k) {
                    ASSERT_EQ(out[k], s.value) << name << " step " << i << " element " << k;
                }
            }
            break;
        }
    }
    EXPECT_EQ(status, s.status) << name << " step " << i;
}

TEST_F(StackTest, EdgeCases)
{
    const int64_t high = (int64_t{1} << 32) + 4;  // the same stack as index 4
    const StackCase cases[] = {
        {"pops in reverse push order",
         {{Op::kInit, 1, {}, 0, 0}, {Op::kPush, 1, {2}, 10, 0}, {Op::kPush, 1, {3}, 20, 0},
          {Op::kPop, 1, {3}, 20, 0}, {Op::kPop, 1, {2}, 10, 0}},
         {1},
         {}},
        {"a second init keeps the entries",
         {{Op::kInit, 1, {}, 0, 0}, {Op::kPush, 1, {2}, 7, 0}, {Op::kInit, 1, {}, 0, 0}, {Op::kPop, 1, {2}, 7, 0}},
         {1},
         {}},
        {"push to an unknown index empties the table",
         {{Op::kInit, 1, {}, 0, 0}, {Op::kPush, 2, {2}, 1, 1}},
         {},
         {1},
         "StackPush, Stack opr not found index: 2."},
        {"pop from an unknown index empties the table",
         {{Op::kInit, 1, {}, 0, 0}, {Op::kPop, 2, {2}, 1, 1}},
         {},
         {1},
         "StackPop, Stack opr not found index: 2."},
        {"destroy of an unknown index empties the table",
         {{Op::kInit, 1, {}, 0, 0}, {Op::kDestroy, 2, {}, 0, 1}},
         {},
         {1},
         "StackDestroy, Stack opr not found index: 2."},
        {"pop of an empty stack empties the table",
         {{Op::kInit, 1, {}, 0, 0}, {Op::kInit, 2, {}, 0, 0}, {Op::kPop, 1, {2}, 0, 1}},
         {},
         {1, 2},
         "StackPop, stack index: 1. The stack is empty!"},
        {"a zero-sized dimension is out of range",
         {{Op::kInit, 1, {}, 0, 0}, {Op::kPush, 1, {0, 3}, 0, 1}},
         {},
         {1},
         "tensor_size is out of range!"},
        {"a type without a fixed size is out of range",
         {{Op::kInit, 1, {}, 0, 0}, {Op::kPush, 1, {2}, 0, 1, 13}},
         {},
         {1},
         "tensor_size is out of range!"},
        {"a type outside the size table is out of range",
         {{Op::kInit, 1, {}, 0, 0}, {Op::kPush, 1, {2}, 0, 1, 5}},
         {},
         {1},
         "tensor_size is out of range!"},
        {"2^31 elements are out of range",
         {{Op::kInit, 1, {}, 0, 0}, {Op::kPush, 1, {65536, 32768}, 0, 1, 2, 0, true}},
         {},
         {1},
         "tensor_size is out of range!"},
        {"a count whose low 32 bits look small is still out of range",
         {{Op::kInit, 1, {}, 0, 0}, {Op::kPush, 1, {(int64_t{1} << 32) + 1}, 0, 1, 2, 0, true}},
         {},
         {1},
         "tensor_size is out of range!"},
        {"a scalar pushes one element and pops into a scalar",
         {{Op::kInit, 1, {}, 0, 0}, {Op::kPush, 1, {}, 42, 0}, {Op::kPop, 1, {}, 42, 0}},
         {1},
         {}},
        {"a scalar entry does not pop into one element of rank 1",
         {{Op::kInit, 1, {}, 0, 0}, {Op::kPush, 1, {}, 42, 0}, {Op::kPop, 1, {1}, 42, 1}},
         {},
         {1},
         "dim of tensor in stack top: 0 vs given dim of tensor: 1"},
        {"a differing dimension loses the entry and every stack",
         {{Op::kInit, 1, {}, 0, 0}, {Op::kInit, 2, {}, 0, 0}, {Op::kPush, 1, {2, 3}, 5, 0},
          {Op::kPop, 1, {3, 2}, 5, 1}},
         {},
         {1, 2},
         "StackPop, Does not match tensor shape in stack 1"},
        {"an int32 entry pops into a float output of the same shape unchanged",
         {{Op::kInit, 1, {}, 0, 0}, {Op::kPush, 1, {4}, 0x3f800000, 0}, {Op::kPop, 1, {4}, 0x3f800000, 0, kFloat}},
         {1},
         {}},
        {"an output smaller than the entry takes the mismatch path",
         {{Op::kInit, 1, {}, 0, 0}, {Op::kPush, 1, {4}, 3, 0}, {Op::kPop, 1, {4}, 3, 1, kInt32, 12}},
         {},
         {1},
         "StackPop, Does not match tensor shape in stack 1"},
        {"a pop without an output address succeeds and drops the entry",
         {{Op::kInit, 1, {}, 0, 0}, {Op::kPush, 1, {2}, 3, 0}, {Op::kPop, 1, {2}, 0, 0, kInt32, kFromShape, true},
          {Op::kPop, 1, {2}, 0, 1}},
         {},
         {1}},
        {"a push without data holds zeros",
         {{Op::kInit, 1, {}, 0, 0}, {Op::kPush, 1, {5}, 9, 0, kInt32, kFromShape, true}, {Op::kPop, 1, {5}, 0, 0}},
         {1},
         {}},
        {"an input smaller than its shape is refused and empties the table",
         {{Op::kInit, 1, {}, 0, 0}, {Op::kPush, 1, {4}, 3, 1, kInt32, 8}},
         {},
         {1}},
        {"index values differing above bit 31 address one stack",
         {{Op::kInit, 4, {}, 0, 0}, {Op::kPush, high, {2}, 8, 0}, {Op::kPop, 4, {2}, 8, 0}},
         {4},
         {}},
        {"negative indexes are valid",
         {{Op::kInit, -3, {}, 0, 0}, {Op::kPush, -3, {1}, 6, 0}, {Op::kPop, -3, {1}, 6, 0}},
         {-3},
         {}},
    };
    for (const StackCase &c : cases) {
        ResetTable();
        LogCapture cap(1);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            RunStep(c.steps[i], c.name, i);
        }
        if (c.logged != nullptr) {
            EXPECT_TRUE(cap.Has(c.logged)) << c.name << cap.Dump();
        }
        for (int64_t idx : c.alive) {
            EXPECT_EQ(Destroy(idx), 0u) << c.name << " index " << idx;
        }
        for (int64_t idx : c.gone) {
            EXPECT_EQ(Destroy(idx), 1u) << c.name << " index " << idx;
        }
    }
}

TEST_F(StackTest, MissingParametersLeaveTheTable)
{
    ASSERT_EQ(Init(1), 0u);
    LogCapture cap(3);
    EXPECT_EQ(CtxLaunch("StackInit").Run(), 1u);
    EXPECT_EQ(CtxLaunch("StackDestroy").Run(), 1u);
    EXPECT_EQ(CtxLaunch("StackPush").AttrInt("index", 1).Run(), 1u);
    EXPECT_EQ(CtxLaunch("StackPop").AttrInt("index", 1).Run(), 1u);
    int32_t v = 1;
    EXPECT_EQ(CtxLaunch("StackPush").In(kInt32, {1}, &v).Run(), 1u);
    EXPECT_TRUE(cap.Has("get attr:index failed.", 3));
    EXPECT_TRUE(cap.Has("StackPushKorvCpuKernel get input:0 failed.", 3));
    EXPECT_TRUE(cap.Has("StackPopKorvCpuKernel get output:0 failed.", 3));
    EXPECT_EQ(Destroy(1), 0u);
}

TEST_F(StackTest, HundredsOfEntriesReturnInReverse)
{
    ASSERT_EQ(Init(9), 0u);
    LogCapture quiet(3);
    for (int32_t i = 0; i < 300; ++i) {
        ASSERT_EQ(Push(9, kInt32, {1}, &i), 0u);
    }
    for (int32_t i = 299; i >= 0; --i) {
        int32_t out = -1;
        ASSERT_EQ(Pop(9, kInt32, {1}, &out), 0u);
        ASSERT_EQ(out, i);
    }
}

TEST_F(StackTest, ProgressLinesAndDestroyAllOrder)
{
    LogCapture cap(1);
    ASSERT_EQ(Init(2), 0u);
    ASSERT_EQ(Init(-7), 0u);
    int32_t v = 5;
    ASSERT_EQ(Push(2, kInt32, {1}, &v), 0u);
    EXPECT_TRUE(cap.Has("StackPush, stack index: 2. after push, data_stack.size(): 1,"
                        "g_stack_map[index]->data_stack_.size(): 1"));
    EXPECT_EQ(Destroy(3), 1u);
    const std::string dump = cap.Dump();
    const auto first = dump.find("StackAllDestroy, index: -7, after destroy");
    const auto second = dump.find("StackAllDestroy, index: 2, after destroy");
    ASSERT_NE(first, std::string::npos) << dump;
    ASSERT_NE(second, std::string::npos) << dump;
    EXPECT_LT(first, second);
}

// The base-interface entries keep their own table: launch blocks for them.
uint32_t BaseInit(int64_t index)
{
    LaunchBlock b;
    b.NodeDef(NodeDefWire().Op("StackInit").AttrInt("index", index).str());
    return StackInit(b.Build());
}

uint32_t BasePush(int64_t index, const int32_t *data)
{
    LaunchBlock b;
    b.AddIoAddr(data).NodeDef(NodeDefWire().Op("StackPush").Input(kInt32, {1}).AttrInt("index", index).str());
    return StackPush(b.Build());
}

uint32_t BaseDestroy(int64_t index)
{
    LaunchBlock b;
    b.NodeDef(NodeDefWire().Op("StackDestroy").AttrInt("index", index).str());
    return StackDestroy(b.Build());
}

TEST_F(StackTest, FamiliesDoNotSeeEachOthersStacks)
{
    LogCapture quiet(3);
    const int32_t v = 1;
    // A base stack is unknown to the registered kernels; the registered
    // destroy-all that follows leaves it in place.
    ASSERT_EQ(BaseInit(5), 0u);
    EXPECT_EQ(Push(5, kInt32, {1}, &v), 1u);
    EXPECT_EQ(BasePush(5, &v), 0u);
    // A registered stack is unknown to the base kernels, and survives their
    // destroy-all.
    ASSERT_EQ(Init(6), 0u);
    EXPECT_NE(BasePush(6, &v), 0u);
    EXPECT_NE(BasePush(5, &v), 0u);
    EXPECT_NE(BaseDestroy(kNeverMade), 0u);
    EXPECT_EQ(Push(6, kInt32, {1}, &v), 0u);
    EXPECT_EQ(Destroy(6), 0u);
}

TEST_F(StackTest, ConcurrentLaunchesOnSeveralIndexes)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 100;
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(Init(100 + t), 0u);
    }
    LogCapture quiet(3);
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            for (int r = 0; r < kRounds; ++r) {
                const int32_t in[2] = {t, r};
                int32_t out[2] = {-1, -1};
                if (Push(100 + t, kInt32, {2}, in) != 0 || Push(100 + t, kInt32, {2}, in) != 0 ||
                    Pop(100 + t, kInt32, {2}, out) != 0 || out[0] != t || out[1] != r ||
                    Pop(100 + t, kInt32, {2}, out) != 0) {
                    ++failures[t];
                }
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
        EXPECT_EQ(Destroy(100 + t), 0u);
    }
}

} // namespace
