// The shape-filled generators (StandardNormal, StandardLaplace, UniformReal,
// UniformInt) through their exported entries: bit-exact against committed
// goldens (make_distribution_goldens.py), the shape and seed rules, refusals
// and a moment check of each distribution.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel_launch.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/wire.h"

namespace {

using random_test::Launch;
using tolvane_testing::LaunchBlock;
using tolvane_testing::NodeDefWire;

// Type codes Run writes into the node definition. shapeType uses the two integer codes to pick the
// shape buffer as well, so the described type and the bytes passed stay in agreement.
constexpr int32_t kInt32 = 3;
constexpr int32_t kInt64 = 9;
constexpr int32_t kFloat = 0;

// Bounds inputs and an int32 output go together: a kernel for which this is true gets lower and
// upper wired in and has its words read as integers, the others yield float bits.
bool IsInt(const std::string &kernel)
{
    return kernel == "UniformInt";
}

// One launch of a generator: the shape input values with their description,
// the seed cells (kept here, so their advance can be read back), the bounds
// of UniformInt and an output area guarded by a sentinel.
struct Launcher {
    std::string kernel;
    // Selects shape32 or shape64 in Run; a test that changes it must fill the matching vector.
    int32_t shapeType = kInt64;
    std::vector<int64_t> shapeDims;      // description of the shape input
    std::vector<int64_t> shape64;        // shape values (int64 form)
    std::vector<int32_t> shape32;        // shape values (int32 form)
    // Left empty, it puts no limit on the count: RunCount(8) succeeds with it. Dimensions such as
    // {2, 4} cap the count at 8.
    std::vector<int64_t> outDims;        // description of the output
    int64_t seed = 0;
    int64_t seed2 = 0;
    int32_t lower = 0;
    int32_t upper = 0;
    // Raw words, so float and integer results alike compare bit for bit. The last word is the
    // guard and belongs to no output.
    std::vector<uint32_t> out;

    explicit Launcher(std::string k, size_t capacity = 64) : kernel(std::move(k)), out(capacity + 1, 0xA5A5A5A5u) {}

    // Node inputs and block addresses are added in the same order, shape, bounds if the kernel has
    // them, seed, seed2, output, because they are matched by position. The addresses point into
    // this object, so the launch writes seeds and results straight back here. The output is not
    // refilled with the sentinel, so a second Run overwrites the first.
    uint32_t Run()
    {
        NodeDefWire node;
        node.Op(kernel).Input(shapeType, shapeDims);
        const void *shapeAddr = shapeType == kInt32 ? static_cast<const void *>(shape32.data())
                                                    : static_cast<const void *>(shape64.data());
        LaunchBlock block;
        block.AddIoAddr(shapeAddr);
        if (IsInt(kernel)) {
            node.Input(kInt32, {}).Input(kInt32, {});
            block.AddIoAddr(&lower).AddIoAddr(&upper);
        }
        node.Input(kInt64, {}).Input(kInt64, {}).Output(IsInt(kernel) ? kInt32 : kFloat, outDims);
        block.AddIoAddr(&seed).AddIoAddr(&seed2).AddIoAddr(out.data());
        block.NodeDef(node.str());
        return Launch(kernel, block);
    }

    // Output count with a single int64 value described without dimensions.
    uint32_t RunCount(uint64_t count)
    {
        // Replaces whatever shape the test had set; only the seeds, bounds and output description
        // carry over.
        shapeType = kInt64;
        shapeDims = {};
        shape64 = {static_cast<int64_t>(count)};
        return Run();
    }

    // Counts words up to the first one still holding the sentinel. The sentinel is negative both
    // as an int32 and as a float, so a draw from [0, 100) or [0, 1) cannot be mistaken for it.
    size_t Written() const
    {
        size_t n = 0;
        while (n < out.size() && out[n] != 0xA5A5A5A5u) {
            ++n;
        }
        return n;
    }
};

// Takes eight digits per word as four bytes, lowest byte first: "0000803f" gives 0x80 << 16 | 0x3f
// << 24 = 0x3f800000, the bits of 1.0f. Leftover digits short of a word are dropped.
std::vector<uint32_t> FromHexWords(const std::string &hex)
{
    std::vector<uint32_t> words(hex.size() / 8);
    for (size_t i = 0; i < words.size(); ++i) {
        uint32_t w = 0;
        for (int b = 0; b < 4; ++b) {
            w |= static_cast<uint32_t>(std::stoul(hex.substr(8 * i + 2 * b, 2), nullptr, 16)) << (8 * b);
        }
        words[i] = w;
    }
    return words;
}

// One line of the golden file. Fields are read by position, so lower and upper must be present
// even for kernels that ignore them.
struct Golden {
    std::string kernel;
    int64_t seed, seed2;
    int32_t lower, upper;
    size_t count;
    std::vector<uint32_t> words;
};

std::vector<Golden> ReadGoldens()
{
    // A file that cannot be opened yields an empty list rather than an error; the size check in
    // the test turns that into a failure.
    std::ifstream f(DISTRIBUTION_GOLDENS);
    std::vector<Golden> goldens;
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        Golden g;
        std::string hex;
        in >> g.kernel >> g.seed >> g.seed2 >> g.lower >> g.upper >> g.count >> hex;
        g.words = FromHexWords(hex);
        goldens.push_back(g);
    }
    return goldens;
}

TEST(DistributionGoldens, BitExactAndSeedCellAdvanced)
{
    const auto goldens = ReadGoldens();
    ASSERT_GE(goldens.size(), 10u);
    for (const auto &g : goldens) {
        SCOPED_TRACE(g.kernel + " seed " + std::to_string(g.seed) + " seed2 " + std::to_string(g.seed2));
        // Capacity equals the count, which makes out[g.count] the guard word.
        Launcher l(g.kernel, g.count);
        l.seed = g.seed;
        l.seed2 = g.seed2;
        l.lower = g.lower;
        l.upper = g.upper;
        ASSERT_EQ(l.RunCount(g.count), 0u);
        ASSERT_EQ(g.words.size(), g.count);
        EXPECT_EQ(std::vector<uint32_t>(l.out.begin(), l.out.begin() + g.count), g.words);
        EXPECT_EQ(l.out[g.count], 0xA5A5A5A5u) << "wrote past the count";
        // The chosen cell is incremented (wrapping), the other left alone.
        if (g.seed2 != 0) {
            // The addition is done unsigned because a signed one would be undefined at the largest
            // int64; -1 becomes 0.
            EXPECT_EQ(l.seed2, static_cast<int64_t>(static_cast<uint64_t>(g.seed2) + 1));
            EXPECT_EQ(l.seed, g.seed);
        } else {
            // Holds only for a nonzero seed: with both cells 0 neither is advanced.
            EXPECT_EQ(l.seed, g.seed + 1);
            EXPECT_EQ(l.seed2, 0);
        }
    }
}

TEST(DistributionShape, CountFromShapeInput)
{
    struct Case {
        const char *name;
        int32_t type;
        // How many shape values the input is described as holding, while values is what the buffer
        // contains.
        std::vector<int64_t> dims;
        std::vector<int64_t> values;
        uint32_t status;
        size_t written;
    };
    // Status 2 is a refusal. A description of [0] leaves an empty product, 1, so the 999 is
    // ignored and one word is written, whereas a real 0 among the values makes the count 0 and is
    // refused. The pair -2, -3 multiplies to a plausible 6, so it passes only if signs are checked
    // before the product is trusted.
    const std::vector<Case> cases = {
        {"int32 [2,3]", kInt32, {2}, {2, 3}, 0, 6},
        {"int64 [2,3]", kInt64, {2}, {2, 3}, 0, 6},
        {"no dims holds 5", kInt64, {}, {5}, 0, 5},
        {"zero-size dim reads nothing", kInt64, {0}, {999}, 0, 1},
        {"zero among values", kInt64, {3}, {4, 0, 2}, 2, 0},
        {"two negatives do not wrap to 6", kInt32, {2}, {-2, -3}, 2, 0},
        {"one negative is an enormous count", kInt64, {1}, {-1}, 2, 0},
        {"negative described dimension", kInt64, {-1}, {3}, 2, 0},
    };
    for (const char *kernel : {"StandardNormal", "StandardLaplace", "UniformReal", "UniformInt"}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(kernel) + ": " + c.name);
            // Larger than the biggest count, 6, so Written shows where the kernel stopped and not
            // where the buffer ended.
            Launcher l(kernel, 16);
            l.shapeType = c.type;
            l.shapeDims = c.dims;
            l.shape64 = c.values;
            for (int64_t v : c.values) {
                // Both forms are filled for every case; Run passes the one that matches the type.
                l.shape32.push_back(static_cast<int32_t>(v));
            }
            // Nonzero, so that an accepted launch would advance this cell and the check below can
            // tell a refusal from a launch.
            l.seed = 3;
            l.lower = 0;
            l.upper = 10;
            EXPECT_EQ(l.Run(), c.status);
            EXPECT_EQ(l.Written(), c.written);
            if (c.status != 0) {
                EXPECT_EQ(l.seed, 3) << "a refused launch must not advance the seed";
            }
        }
    }
}

TEST(DistributionShape, OverflowAndSmallOutputRefusedUntouched)
{
    // Products that wrap modulo 2^64 to a small count, and a count larger
    // than the output's described shape: refused before anything is drawn.
    struct Case {
        const char *name;
        std::vector<int64_t> values;
        std::vector<int64_t> outDims;
        size_t capacity;
        uint32_t status;
        size_t written;
    };
    // For the first row, (2^61 + 1) x 8 = 2^64 + 8, which is 8 modulo 2^64. The wrapped counts 8,
    // 4 and 2 would all fit the 16 words available, so nothing but overflow detection can refuse
    // them. A -1 in the output description means no limit can be derived, and the launch goes
    // ahead.
    const std::vector<Case> cases = {
        {"2^61+1 x 8 wraps to 8", {(1LL << 61) + 1, 8}, {}, 16, 2, 0},
        {"2^62+1 x 4 wraps to 4", {(1LL << 62) + 1, 4}, {}, 16, 2, 0},
        {"3 x (2^64+2)/3 wraps to 2", {3, 6148914691236517206LL}, {}, 16, 2, 0},
        {"4096 into a described 8", {4096}, {8}, 8, 2, 0},
        {"9 into a described 2 x 4", {9}, {2, 4}, 8, 2, 0},
        {"8 into a described 2 x 4", {8}, {2, 4}, 8, 0, 8},
        {"8 into an output of unknown size", {8}, {-1}, 8, 0, 8},
    };
    for (const char *kernel : {"StandardNormal", "StandardLaplace", "UniformReal", "UniformInt"}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(kernel) + ": " + c.name);
            Launcher l(kernel, c.capacity);
            // The shape input is described as one-dimensional, with its length being the number of
            // values.
            l.shapeDims = {static_cast<int64_t>(c.values.size())};
            l.shape64 = c.values;
            l.outDims = c.outDims;
            l.seed = 3;
            l.upper = 10;
            EXPECT_EQ(l.Run(), c.status);
            EXPECT_EQ(l.Written(), c.written);
            EXPECT_EQ(l.out.back(), 0xA5A5A5A5u) << "the guard past the output was written";
            if (c.status != 0) {
                EXPECT_EQ(l.seed, 3) << "a refused launch must not advance the seed";
            }
        }
    }
}

TEST(DistributionSeeds, SeedRules)
{
    // seed2 of -1 gives engine seed 2^32 - 1 and wraps the cell to 0.
    Launcher a("UniformReal", 8);
    a.seed = 7;
    a.seed2 = -1;
    ASSERT_EQ(a.RunCount(8), 0u);
    EXPECT_EQ(a.seed2, 0);
    EXPECT_EQ(a.seed, 7);
    Launcher b("UniformReal", 8);
    // The low 32 bits of -1 are 4294967295, so this launch, seeded through the other cell, must
    // produce the same words as the one above.
    b.seed = 4294967295LL;
    ASSERT_EQ(b.RunCount(8), 0u);
    EXPECT_EQ(a.out, b.out);

    // Seeds agreeing in their low 32 bits give the same stream.
    Launcher c("StandardNormal", 8);
    c.seed = 1;
    Launcher d("StandardNormal", 8);
    // 2^32 + 1 has 1 in its low half, the seed of the launch it is compared with.
    d.seed = (1LL << 32) + 1;
    ASSERT_EQ(c.RunCount(8), 0u);
    ASSERT_EQ(d.RunCount(8), 0u);
    EXPECT_EQ(c.out, d.out);

    // Both cells 0: a fresh seed from the random device, cells unchanged.
    Launcher e("UniformInt", 8);
    e.lower = 0;
    e.upper = 100;
    ASSERT_EQ(e.RunCount(8), 0u);
    EXPECT_EQ(e.seed, 0);
    EXPECT_EQ(e.seed2, 0);
    // The values are unpredictable here, so only their number is checked.
    EXPECT_EQ(e.Written(), 8u);
}

TEST(DistributionSeeds, RepeatDiffersResetReproduces)
{
    for (const char *kernel : {"StandardNormal", "StandardLaplace", "UniformReal", "UniformInt"}) {
        SCOPED_TRACE(kernel);
        Launcher l(kernel, 32);
        l.seed = 99;
        l.lower = -1000;
        l.upper = 1000;
        ASSERT_EQ(l.RunCount(32), 0u);
        const auto first = l.out;
        ASSERT_EQ(l.RunCount(32), 0u);
        // The first launch moved the cell from 99 to 100, so this one drew from another seed.
        EXPECT_NE(l.out, first);
        // Putting the cell back is enough to replay the stream; no other state survives between
        // launches.
        l.seed = 99;
        ASSERT_EQ(l.RunCount(32), 0u);
        EXPECT_EQ(l.out, first);
    }
}

TEST(UniformInt, BoundsAndRefusals)
{
    struct Case {
        int32_t lower, upper;
        uint32_t status;
    };
    // The upper bound is exclusive: {-5, -2} allows -5, -4 and -3, {0, 1} only 0, and {4, 4}
    // nothing, hence its refusal. INT32_MIN to INT32_MAX spans 2^32 - 1 values, a width that does
    // not fit an int32.
    const std::vector<Case> cases = {{-5, -2, 0}, {4, 4, 2}, {5, 4, 2}, {INT32_MIN, INT32_MAX, 0}, {0, 1, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.lower) + ".." + std::to_string(c.upper));
        Launcher l("UniformInt", 400);
        l.seed = 17;
        l.lower = c.lower;
        l.upper = c.upper;
        EXPECT_EQ(l.RunCount(400), c.status);
        if (c.status != 0) {
            EXPECT_EQ(l.Written(), 0u);
            // A refused launch leaves sentinels in the output, which would fail the range checks
            // below.
            continue;
        }
        for (size_t i = 0; i < 400; ++i) {
            const int32_t v = static_cast<int32_t>(l.out[i]);
            EXPECT_GE(v, c.lower);
            EXPECT_LT(v, c.upper);
        }
    }
}

TEST(DistributionMoments, MeanAndVarianceMatchTheDistribution)
{
    // Expected moments are those of numpy's generators for the same
    // distributions: normal(0,1), laplace(0,1) (variance 2), uniform [0,1)
    // (variance 1/12), integers [0,10) (mean 4.5, variance 8.25).
    struct Case {
        const char *kernel;
        double mean, variance;
    };
    const std::vector<Case> cases = {
        {"StandardNormal", 0.0, 1.0}, {"StandardLaplace", 0.0, 2.0}, {"UniformReal", 0.5, 1.0 / 12}, {"UniformInt", 4.5, 8.25}};
    // Sets how tight the mean check is: for variance 1 the tolerance is 5 * sqrt(1 / 200000),
    // about 0.011.
    constexpr size_t kN = 200000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kernel);
        Launcher l(c.kernel, kN);
        // A fixed seed makes the result the same on every run, so the check cannot fail by chance
        // now and then.
        l.seed = 2024;
        l.lower = 0;
        l.upper = 10;
        ASSERT_EQ(l.RunCount(kN), 0u);
        double sum = 0;
        double sq = 0;
        for (size_t i = 0; i < kN; ++i) {
            double v;
            if (IsInt(c.kernel)) {
                v = static_cast<int32_t>(l.out[i]);
            } else {
                float f;
                // Copies the bits, since converting the word's numeric value would give a
                // different number.
                std::memcpy(&f, &l.out[i], 4);
                v = f;
            }
            sum += v;
            sq += v * v;
        }
        const double mean = sum / kN;
        // Mean of the squares less the square of the mean.
        const double var = sq / kN - mean * mean;
        // Five standard errors of the mean; 3 % on the variance.
        EXPECT_NEAR(mean, c.mean, 5 * std::sqrt(c.variance / kN));
        EXPECT_NEAR(var, c.variance, 0.03 * c.variance);
    }
}

} // namespace
