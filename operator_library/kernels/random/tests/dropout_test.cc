// DropoutGenMask and DropoutGenMaskV3 through their exported entries. Each
// kernel's generator state lives for the process, so one test per kernel
// replays the whole committed launch sequence (make_dropout_goldens.py) in
// order; the refusals and the concurrency check come after it in the same
// test and touch neither the key nor the masks already checked.
#include <gtest/gtest.h>

#include <Eigen/Core>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel_launch.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/log_capture.h"
#include "tolvane_testing/wire.h"

namespace {
std::atomic<bool> g_failFills{false};
} // namespace

// The bounds-checked fill of this program, which the loaded library binds
// to: it fails while g_failFills is set, and otherwise fills as the real one.
extern "C" int memset_s(void *dest, size_t destMax, int c, size_t count)
{
    if (g_failFills.load() || dest == nullptr || count > destMax) {
        return ERANGE;
    }
    std::memset(dest, c, count);
    return 0;
}

namespace {

using random_test::Launch;
using tolvane_testing::LaunchBlock;
using tolvane_testing::NodeDefWire;

constexpr int32_t kInt64 = 9;
constexpr int32_t kFloat = 0;
constexpr int32_t kHalf = 1;
constexpr uint8_t kSentinel = 0xA7;

struct MaskLaunch {
    std::string kernel;
    int64_t seed = 0;
    int64_t seed2 = 0;
    std::vector<int64_t> shapeDims;  // description of the shape input
    std::vector<int64_t> shape;
    int32_t probType = kFloat;
    float prob = 0.5f;
    std::vector<uint8_t> mask;

    MaskLaunch(std::string k, int64_t s, int64_t s2, std::vector<int64_t> dims, std::vector<int64_t> values)
        : kernel(std::move(k)), seed(s), seed2(s2), shapeDims(std::move(dims)), shape(std::move(values))
    {
    }

    uint32_t Run(size_t maskBytes)
    {
        mask.assign(maskBytes + 16, kSentinel);
        NodeDefWire node;
        node.Op(kernel).Input(kInt64, shapeDims).Input(probType, {}).Output(4, {}).AttrInt("seed", seed).AttrInt(
            "seed2", seed2);
        Eigen::half half(prob);
        LaunchBlock block;
        block.AddIoAddr(shape.data());
        if (probType == kHalf) {
            block.AddIoAddr(&half);
        } else {
            block.AddIoAddr(&prob);
        }
        block.AddIoAddr(mask.data()).NodeDef(node.str());
        return Launch(kernel, block);
    }
};

std::vector<uint8_t> FromHex(const std::string &hex)
{
    if (hex == "-") {
        return {};
    }
    std::vector<uint8_t> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    return out;
}

struct Golden {
    int64_t seed, seed2;
    uint64_t count;
    float prob;
    std::vector<uint8_t> mask;
};

std::vector<Golden> ReadGoldens(const std::string &kernel)
{
    std::ifstream f(DROPOUT_GOLDENS);
    std::vector<Golden> out;
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string k, bits, hex;
        Golden g;
        in >> k >> g.seed >> g.seed2 >> g.count >> bits >> hex;
        if (k != kernel) {
            continue;
        }
        const uint32_t b = static_cast<uint32_t>(std::stoul(bits, nullptr, 16));
        std::memcpy(&g.prob, &b, 4);
        g.mask = FromHex(hex);
        out.push_back(g);
    }
    return out;
}

void ReplayAndCheck(const std::string &kernel)
{
    const auto goldens = ReadGoldens(kernel);
    ASSERT_GE(goldens.size(), 7u);
    for (size_t n = 0; n < goldens.size(); ++n) {
        const auto &g = goldens[n];
        SCOPED_TRACE(kernel + " launch " + std::to_string(n));
        MaskLaunch l{kernel, g.seed, g.seed2, {}, {static_cast<int64_t>(g.count)}};
        l.prob = g.prob;
        ASSERT_EQ(l.Run(g.mask.size()), 0u);
        EXPECT_EQ(std::vector<uint8_t>(l.mask.begin(), l.mask.begin() + g.mask.size()), g.mask);
        for (size_t i = g.mask.size(); i < l.mask.size(); ++i) {
            ASSERT_EQ(l.mask[i], kSentinel) << "wrote past the mask at " << i;
        }
    }
}

void CheckRefusalsAndShapes(const std::string &kernel, bool bitMask)
{
    // Refused launches: status 1, nothing written.
    struct Refusal {
        const char *name;
        std::vector<int64_t> dims;
        std::vector<int64_t> shape;
        float prob;
    };
    const std::vector<Refusal> refusals = {
        {"prob below 0", {}, {64}, -0.1f},
        {"prob above 1", {}, {64}, 1.5f},
        {"negative count", {}, {-4}, 0.5f},
        {"overflowing count", {2}, {1LL << 40, 1LL << 40}, 0.5f},
    };
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.name);
        MaskLaunch l{kernel, 0, 0, r.dims, r.shape};
        l.prob = r.prob;
        EXPECT_EQ(l.Run(16), 1u);
        for (uint8_t b : l.mask) {
            ASSERT_EQ(b, kSentinel);
        }
    }
    {
        tolvane_testing::LogCapture capture;
        MaskLaunch l{kernel, 0, 0, {}, {8}};
        l.prob = 2.0f;
        EXPECT_EQ(l.Run(16), 1u);
        EXPECT_TRUE(capture.Has("The prob must be in [0,1] range, got prob info 2.000000.", 3)) << capture.Dump();
    }
    // Mask sizes: one whole block for a count of 1, a zero-size dimension
    // counts 1 element, a shape of several values multiplies them.
    struct Size {
        std::vector<int64_t> dims;
        std::vector<int64_t> shape;
        size_t bytes;
    };
    const std::vector<Size> sizes = {
        {{}, {1}, 16}, {{0}, {999}, 16}, {{2}, {3, 100}, bitMask ? 48u : 304u}, {{}, {129}, bitMask ? 32u : 144u}};
    for (const auto &s : sizes) {
        MaskLaunch l{kernel, 0, 0, s.dims, s.shape};
        l.prob = 1.0f;
        ASSERT_EQ(l.Run(s.bytes), 0u);
        for (size_t i = 0; i < l.mask.size(); ++i) {
            ASSERT_EQ(l.mask[i], i < s.bytes ? (bitMask ? 0xFF : 0x01) : kSentinel) << i;
        }
    }
    // A float16 keep probability of 0.5 draws like a float 0.5: with the
    // same state advance the two masks agree in their statistics, and a NaN
    // passes the range check with threshold 0.
    {
        MaskLaunch l{kernel, 0, 0, {}, {1 << 16}};
        l.probType = kHalf;
        l.prob = 0.5f;
        const size_t bytes = bitMask ? (1 << 13) : (1 << 16);
        ASSERT_EQ(l.Run(bytes), 0u);
        size_t ones = 0;
        for (size_t i = 0; i < bytes; ++i) {
            ones += bitMask ? __builtin_popcount(l.mask[i]) : l.mask[i];
        }
        EXPECT_NEAR(static_cast<double>(ones) / (1 << 16), 0.5, 0.01);
    }
    {
        MaskLaunch l{kernel, 0, 0, {}, {1 << 12}};
        l.prob = std::nanf("");
        const size_t bytes = bitMask ? (1 << 9) : (1 << 12);
        ASSERT_EQ(l.Run(bytes), 0u);
        size_t ones = 0;
        for (size_t i = 0; i < bytes; ++i) {
            ones += bitMask ? __builtin_popcount(l.mask[i]) : l.mask[i];
        }
        EXPECT_LT(ones, 10u) << "threshold 0 keeps about 1 in 65536";
    }
}

// Concurrent launches reserve distinct counter ranges: no two masks agree.
void CheckConcurrentLaunchesDiffer(const std::string &kernel)
{
    constexpr int kThreads = 8;
    std::vector<std::vector<uint8_t>> masks(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            MaskLaunch l{kernel, 0, 0, {}, {256}};
            l.prob = 0.5f;
            if (l.Run(256) == 0) {
                masks[t] = l.mask;
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    std::set<std::vector<uint8_t>> distinct(masks.begin(), masks.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
}

TEST(DropoutGenMask, SequenceRefusalsAndConcurrency)
{
    ReplayAndCheck("DropoutGenMask");
    CheckRefusalsAndShapes("DropoutGenMask", true);
    CheckConcurrentLaunchesDiffer("DropoutGenMask");
}

TEST(DropoutGenMaskV3, SequenceRefusalsAndConcurrency)
{
    ReplayAndCheck("DropoutGenMaskV3");
    CheckRefusalsAndShapes("DropoutGenMaskV3", false);
    CheckConcurrentLaunchesDiffer("DropoutGenMaskV3");
}

// A keep probability of 0 or 1 fills the mask; a fill that fails fails the
// launch instead of handing back an unwritten mask as success. Its own suite
// runs after both replays, as its launches seed the generators.
TEST(DropoutMaskFill, FailedFillFailsTheLaunch)
{
    for (const char *kernel : {"DropoutGenMask", "DropoutGenMaskV3"}) {
        for (float prob : {0.0f, 1.0f}) {
            SCOPED_TRACE(std::string(kernel) + " prob " + std::to_string(prob));
            MaskLaunch l{kernel, 0, 0, {}, {64}};
            l.prob = prob;
            tolvane_testing::LogCapture capture;
            g_failFills = true;
            const uint32_t status = l.Run(64);
            g_failFills = false;
            EXPECT_EQ(status, 2u);
            EXPECT_TRUE(capture.Has("filling the mask of", 3)) << capture.Dump();
            EXPECT_EQ(l.Run(64), 0u) << "the next launch fills again";
        }
    }
}

} // namespace
