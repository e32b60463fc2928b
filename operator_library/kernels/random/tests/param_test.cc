// Gamma and Poisson through their exported entries: bit-exact against
// committed goldens (make_param_goldens.py), broadcasting and refusals, the
// refused huge Poisson mean, and moment checks.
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

// One launch of Gamma or Poisson. The output shape is the shape input broadcast against the
// parameter dimensions, and a and b must hold at least as many values as aDims and bDims describe.
struct ParamLaunch {
    std::string kernel;
    std::vector<int64_t> shapeDims = {1};
    std::vector<int64_t> shape;
    // Empty dimensions describe a scalar, which is applied to every output element.
    std::vector<int64_t> aDims, bDims;
    std::vector<float> a, b;
    int64_t seed = 5, seed2 = 0;
    std::vector<uint32_t> out;

    explicit ParamLaunch(std::string k) : kernel(std::move(k)) {}

    uint32_t Run(size_t capacity)
    {
        // Refilled for each launch, with one guard word past the capacity, so Written reflects the
        // latest Run alone.
        out.assign(capacity + 1, 0xA5A5A5A5u);
        NodeDefWire node;
        node.Op(kernel).Input(9, shapeDims).Input(0, aDims);
        LaunchBlock block;
        block.AddIoAddr(shape.data()).AddIoAddr(a.data());
        // Only Gamma has a second parameter. Node and block must gain it together, between the
        // first parameter and the seeds, or the later addresses would shift by one position.
        if (kernel == "Gamma") {
            node.Input(0, bDims);
            block.AddIoAddr(b.data());
        }
        node.Input(9, {}).Input(9, {}).Output(kernel == "Gamma" ? 0 : 3, {});
        block.AddIoAddr(&seed).AddIoAddr(&seed2).AddIoAddr(out.data()).NodeDef(node.str());
        return Launch(kernel, block);
    }

    // The sentinel is negative as an int32 and as a float, and neither distribution draws negative
    // values, so a result cannot end the count early.
    size_t Written() const
    {
        size_t n = 0;
        while (n < out.size() && out[n] != 0xA5A5A5A5u) {
            ++n;
        }
        return n;
    }
};

// Bytes come lowest first: "0000803f" becomes 0x3f800000. The words start at zero, which the |=
// relies on.
std::vector<uint32_t> Words(const std::string &hex)
{
    std::vector<uint32_t> w(hex.size() / 8);
    for (size_t i = 0; i < w.size(); ++i) {
        for (int k = 0; k < 4; ++k) {
            w[i] |= static_cast<uint32_t>(std::stoul(hex.substr(8 * i + 2 * k, 2), nullptr, 16)) << (8 * k);
        }
    }
    return w;
}

TEST(ParamGoldens, BitExact)
{
    std::ifstream f(PARAM_GOLDENS);
    std::string line;
    size_t cases = 0;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string kernel, params, hex;
        int64_t seed;
        size_t count;
        in >> kernel >> seed >> count >> params >> hex;
        SCOPED_TRACE(kernel + " seed " + std::to_string(seed));
        ParamLaunch l{kernel};
        l.seed = seed;
        l.shape = {static_cast<int64_t>(count)};
        // Same length as the output, so each element is drawn with its own parameters.
        l.aDims = {static_cast<int64_t>(count)};
        l.bDims = l.aDims;
        std::istringstream ps(params);
        std::string item;
        // Gamma items are pairs: "2:3,4:5" gives a = {2, 4} and b = {3, 5}. An item without a
        // colon goes whole into a and adds nothing to b.
        while (std::getline(ps, item, ',')) {
            const size_t colon = item.find(':');
            l.a.push_back(std::stof(item.substr(0, colon)));
            if (colon != std::string::npos) {
                l.b.push_back(std::stof(item.substr(colon + 1)));
            }
        }
        // The launch is told there are count parameters, so a shorter list would be read past its
        // end.
        ASSERT_EQ(l.a.size(), count);
        ASSERT_EQ(l.Run(count), 0u);
        const auto expected = Words(hex);
        EXPECT_EQ(std::vector<uint32_t>(l.out.begin(), l.out.begin() + count), expected);
        EXPECT_EQ(l.Written(), count);
        EXPECT_EQ(l.seed, seed + 1);
        ++cases;
    }
    // Also catches a missing golden file, which would skip the loop. Adding a golden line means
    // raising this number.
    EXPECT_EQ(cases, 4u);
}

TEST(ParamShapes, BroadcastAndRefusals)
{
    struct Case {
        const char *name;
        std::vector<int64_t> shapeDims, shape, aDims, bDims;
        uint32_t status;
        size_t written;
    };
    // In the first row [3] against [2,1] broadcasts to [2,3], 6 elements. Sizes 2 and 3 do not
    // match and neither is 1, so that row is refused. As in the shape rules of the other
    // generators, a 0 value is refused while a [0] description counts one element.
    const std::vector<Case> cases = {
        {"[3] with alpha [2,1] and scalar beta", {1}, {3}, {2, 1}, {}, 0, 6},
        {"[2] against [3]", {1}, {2}, {3}, {}, 2, 0},
        {"[0] against [1]", {1}, {0}, {1}, {}, 2, 0},
        {"[0] with scalars: count 0", {1}, {0}, {}, {}, 2, 0},
        {"zero-size shape description", {0}, {}, {}, {}, 0, 1},
        {"[2,3] with beta [3]", {2}, {2, 3}, {}, {3}, 0, 6},
    };
    for (const char *kernel : {"Gamma", "Poisson"}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(kernel) + ": " + c.name);
            ParamLaunch l{kernel};
            l.shapeDims = c.shapeDims;
            l.shape = c.shape;
            l.shape.push_back(0);  // keeps data() valid when empty
            l.aDims = c.aDims;
            l.bDims = std::string(kernel) == "Gamma" ? c.bDims : std::vector<int64_t>{};
            // More values than any row describes, at most 3, so no parameter read leaves the
            // vectors.
            l.a.assign(8, 2.0f);
            l.b.assign(8, 1.0f);
            if (std::string(kernel) == "Poisson" && c.bDims.size() == 1 && c.aDims.empty()) {
                continue;  // Poisson has no second parameter
            }
            EXPECT_EQ(l.Run(8), c.status);
            EXPECT_EQ(l.Written(), c.written);
        }
    }
    // Element (i, k) of the [2,3] output uses alpha element i: with beta 0
    // and alpha huge on one row the rows differ in kind.
    ParamLaunch g{"Gamma"};
    g.shape = {3};
    g.aDims = {2, 1};
    // Broadcasting [3] with [2,1] gives words 0 to 2 alpha 1 and words 3 to 5 alpha 1000. With
    // beta 1 the second row has mean 1000 and deviation about 32, far above the 800 limit.
    g.a = {1.0f, 1000.0f};
    g.b = {1.0f};
    ASSERT_EQ(g.Run(6), 0u);
    for (int k = 0; k < 3; ++k) {
        float lo, hi;
        std::memcpy(&lo, &g.out[k], 4);
        std::memcpy(&hi, &g.out[3 + k], 4);
        EXPECT_LT(lo, 50.0f);
        EXPECT_GT(hi, 800.0f);
    }
}

TEST(Poisson, HugeMeanRefusedNotHung)
{
    for (float mean : {2147483648.0f, 1e30f, INFINITY}) {
        ParamLaunch l{"Poisson"};
        l.shape = {2};
        l.aDims = {2};
        // The valid mean comes first, so an untouched output shows that no element is written
        // before all means are checked.
        l.a = {3.0f, mean};
        EXPECT_EQ(l.Run(2), 2u) << mean;
        EXPECT_EQ(l.Written(), 0u);
        EXPECT_EQ(l.seed, 5) << "refused before seeding";
    }
    // The largest float mean below 2^31 still finishes.
    ParamLaunch ok{"Poisson"};
    ok.shape = {1};
    // Equals 2^31 - 128; floats just below 2^31 are 128 apart.
    ok.a = {2147483520.0f};
    ASSERT_EQ(ok.Run(1), 0u);
    // The deviation is about 46341, so this limit lies some ten deviations below the mean.
    EXPECT_GT(static_cast<int32_t>(ok.out[0]), 2147000000);
}

TEST(ParamMoments, MeanAndVariance)
{
    // Moments of numpy's gamma(shape, scale) and poisson(lam).
    struct Case {
        const char *kernel;
        float a, b;
        double mean, variance;
    };
    // Gamma has mean a * b and variance a * b * b, so 2 and 3 give 6 and 18. For Poisson both
    // equal a, and b is a filler that Run does not pass.
    const std::vector<Case> cases = {{"Gamma", 2.0f, 3.0f, 6.0, 18.0},
                                     {"Gamma", 0.5f, 1.0f, 0.5, 0.5},
                                     {"Poisson", 4.0f, 0.0f, 4.0, 4.0},
                                     {"Poisson", 100.0f, 0.0f, 100.0, 100.0}};
    constexpr size_t kN = 100000;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.kernel) + " " + std::to_string(c.a));
        ParamLaunch l{c.kernel};
        l.shape = {static_cast<int64_t>(kN)};
        // The dimensions stay empty, so this one value serves all kN draws.
        l.a = {c.a};
        l.b = {c.b};
        ASSERT_EQ(l.Run(kN), 0u);
        double sum = 0, sq = 0;
        for (size_t i = 0; i < kN; ++i) {
            double v;
            if (std::string(c.kernel) == "Gamma") {
                float f;
                std::memcpy(&f, &l.out[i], 4);
                v = f;
            } else {
                v = static_cast<int32_t>(l.out[i]);
            }
            sum += v;
            sq += v * v;
        }
        const double mean = sum / kN;
        EXPECT_NEAR(mean, c.mean, 5 * std::sqrt(c.variance / kN));
        // The variance gets a relative tolerance of 5 %, for example 0.9 around 18.
        EXPECT_NEAR(sq / kN - mean * mean, c.variance, 0.05 * c.variance);
    }
}

} // namespace
