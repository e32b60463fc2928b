// Concurrent dropout launches against the same launches run one after
// another from the same generator state: each launch reserves its own
// counter range, so the concurrent masks are the sequential ones (in some
// order), none repeats, and the state ends at the same counter.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "dropout_mask.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/wire.h"

extern "C" uint32_t DropoutGenMask(void *param);
extern "C" uint32_t DropoutGenMaskV3(void *param);

namespace {

using aicpu::random::MaskCounter;
using aicpu::random::MaskGeneratorState;
using aicpu::random::MaskKey;

constexpr int32_t kInt64 = 9;
constexpr int32_t kFloat = 0;
constexpr int64_t kCount = 1 << 15;  // elements per launch: many blocks, split over the pool

struct Kernel {
    const char *name;
    uint32_t (*entry)(void *);
    MaskGeneratorState &(*state)();
    size_t maskBytes;
};

// One launch of `kernel` with keep probability 0.5; the mask, or empty when
// the launch failed.
std::vector<uint8_t> RunMask(const Kernel &kernel)
{
    std::vector<int64_t> shape = {kCount};
    float prob = 0.5f;
    std::vector<uint8_t> mask(kernel.maskBytes);
    tolvane_testing::NodeDefWire node;
    node.Op(kernel.name).Input(kInt64, {1}).Input(kFloat, {}).Output(4, {}).AttrInt("seed", 7).AttrInt("seed2", 11);
    tolvane_testing::LaunchBlock block;
    block.AddIoAddr(shape.data()).AddIoAddr(&prob).AddIoAddr(mask.data()).NodeDef(node.str());
    if (kernel.entry(block.Build()) != 0) {
        return {};
    }
    return mask;
}

class DropoutOrder : public ::testing::TestWithParam<Kernel> {};

TEST_P(DropoutOrder, ConcurrentMasksAreTheSequentialOnes)
{
    const Kernel &kernel = GetParam();
    constexpr int kLaunches = 8;
    MaskGeneratorState &state = kernel.state();
    ASSERT_FALSE(RunMask(kernel).empty());  // seeds the state
    bool unseeded = true;
    MaskKey key;
    MaskCounter start;
    state.Peek(unseeded, key, start);
    ASSERT_FALSE(unseeded);

    std::vector<std::vector<uint8_t>> sequential;
    for (int i = 0; i < kLaunches; ++i) {
        sequential.push_back(RunMask(kernel));
        ASSERT_FALSE(sequential.back().empty());
    }
    MaskCounter afterSequential;
    state.Peek(unseeded, key, afterSequential);

    state.RestoreForTest(false, key, start);
    std::vector<std::vector<uint8_t>> concurrent(kLaunches);
    std::vector<std::thread> threads;
    for (int i = 0; i < kLaunches; ++i) {
        threads.emplace_back([&, i] { concurrent[i] = RunMask(kernel); });
    }
    for (auto &t : threads) {
        t.join();
    }
    MaskCounter afterConcurrent;
    state.Peek(unseeded, key, afterConcurrent);

    std::sort(sequential.begin(), sequential.end());
    std::sort(concurrent.begin(), concurrent.end());
    EXPECT_EQ(concurrent, sequential);
    EXPECT_EQ(std::adjacent_find(sequential.begin(), sequential.end()), sequential.end()) << "a mask repeated";
    EXPECT_EQ(afterConcurrent.low, afterSequential.low);
    EXPECT_EQ(afterConcurrent.high, afterSequential.high);
}

INSTANTIATE_TEST_SUITE_P(Kernels, DropoutOrder,
                         ::testing::Values(Kernel{"DropoutGenMask", DropoutGenMask, aicpu::DropOutGenMaskState,
                                                  kCount / 8},
                                           Kernel{"DropoutGenMaskV3", DropoutGenMaskV3,
                                                  aicpu::DropOutGenMaskV3State, kCount}),
                         [](const ::testing::TestParamInfo<Kernel> &info) { return std::string(info.param.name); });

} // namespace
