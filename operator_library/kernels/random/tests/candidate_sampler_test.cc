// The candidate samplers through their exported entries: expected counts of
// the worked examples, unique draws covering the range, and the refusals
// with their messages and statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kernel_launch.h"
#include "tolvane_testing/launch_block.h"
#include "tolvane_testing/log_capture.h"
#include "tolvane_testing/wire.h"

namespace {

using random_test::Launch;
using tolvane_testing::LaunchBlock;
using tolvane_testing::NodeDefWire;

// Launches a sampler kernel from a set of defaults that a test adjusts, then checks the returned
// status, the three output buffers and the log. Run prefills the outputs with -7 and describes the
// node from the same fields, so a slot still holding -7 was not written. The defaults form a
// launch that succeeds, which lets a refusal case change only what it is about.
struct SamplerLaunch {
    std::string kernel = "UniformCandidateSampler";
    std::vector<int64_t> xDims = {2, 1};
    int32_t xType = 9;
    int32_t trueType = 0;
    int64_t numTrue = 1, numSampled = 4, rangeMax = 10;
    bool unique = false;
    std::vector<int64_t> trueClasses = {0, 3};
    std::vector<int64_t> sampled;
    std::vector<float> trueExpected, sampledExpected;

    uint32_t Run()
    {
        // The extra last slot stays -7 unless the kernel writes past its count. Clamping at 0
        // keeps a negative numSampled from turning into a huge size_t.
        sampled.assign(static_cast<size_t>(std::max<int64_t>(numSampled, 0)) + 1, -7);
        trueExpected.assign(trueClasses.size() + 1, -7.0f);
        sampledExpected.assign(sampled.size(), -7.0f);
        NodeDefWire node;
        node.Op(kernel).Input(xType, xDims).Output(9, {numSampled}).Output(trueType, xDims).Output(0, {numSampled});
        node.AttrInt("num_true", numTrue).AttrInt("num_sampled", numSampled).AttrInt("range_max", rangeMax);
        node.AttrBool("unique", unique);
        LaunchBlock block;
        block.AddIoAddr(trueClasses.data()).AddIoAddr(sampled.data()).AddIoAddr(trueExpected.data());
        block.AddIoAddr(sampledExpected.data()).NodeDef(node.str());
        return Launch(kernel, block);
    }
};

TEST(CandidateSampler, ExpectedCountsOfTheWorkedExamples)
{
    SamplerLaunch u;
    ASSERT_EQ(u.Run(), 0u);
    for (int i = 0; i < 4; ++i) {
        // With repeats allowed, the expected count of an id is numSampled / rangeMax, here 4 / 10
        // = 0.4, whichever ids were drawn.
        EXPECT_FLOAT_EQ(u.sampledExpected[i], 0.4f);
        EXPECT_GE(u.sampled[i], 0);
        EXPECT_LT(u.sampled[i], 10);
    }
    EXPECT_FLOAT_EQ(u.trueExpected[0], 0.4f);
    EXPECT_FLOAT_EQ(u.trueExpected[1], 0.4f);
    EXPECT_EQ(u.sampled[4], -7) << "wrote past num_sampled";
    EXPECT_EQ(u.trueExpected[2], -7.0f);

    SamplerLaunch l;
    l.kernel = "LogUniformCandidateSampler";
    l.rangeMax = 9;
    l.trueClasses = {0, 8};
    ASSERT_EQ(l.Run(), 0u);
    // Class c has probability log((c + 2) / (c + 1)) / log(rangeMax + 1). With rangeMax 9 and 4
    // draws, class 0 expects about 1.204 and class 8 about 0.183.
    EXPECT_NEAR(l.trueExpected[0], 4 * std::log(2.0) / std::log(10.0), 1e-5);
    EXPECT_NEAR(l.trueExpected[1], 4 * std::log(10.0 / 9) / std::log(10.0), 1e-5);
}

TEST(CandidateSampler, UniqueDrawsCoverTheRange)
{
    for (const char *kernel : {"UniformCandidateSampler", "LogUniformCandidateSampler"}) {
        SCOPED_TRACE(kernel);
        SamplerLaunch s;
        s.kernel = kernel;
        s.unique = true;
        s.numSampled = 6;
        s.rangeMax = 6;
        ASSERT_EQ(s.Run(), 0u);
        // Copies six ids and leaves out the guard slot. Six distinct ids out of six must be a
        // permutation of 0 to 5, so sorting removes the dependence on draw order.
        std::vector<int64_t> ids(s.sampled.begin(), s.sampled.begin() + 6);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
    }
}

TEST(CandidateSampler, Refusals)
{
    struct Case {
        const char *name;
        uint32_t status;
        const char *message;
        void (*setup)(SamplerLaunch &);
    };
    const std::vector<Case> cases = {
        {"not a matrix", 1, "true_classes must be a matrix", [](SamplerLaunch &s) { s.xDims = {2}; }},
        {"columns differ", 1, "true_classes must have num_true columns:1, num_true:2 ",
         [](SamplerLaunch &s) { s.numTrue = 2; }},
        {"int32 classes", 1, "invalid type of x_dtype_: 3", [](SamplerLaunch &s) { s.xType = 3; }},
        {"double counts", 1, "invalid type of true_expected_count_dtype_: 11", [](SamplerLaunch &s) { s.trueType = 11; }},
        {"negative batch", 1, "invalid sizes", [](SamplerLaunch &s) { s.xDims = {-2, 1}; }},
        {"unique beyond range", 2, "Sampler's range is too small.",
         [](SamplerLaunch &s) {
             // One more draw than the default range of 10 ids can supply without repeats.
             s.unique = true;
             s.numSampled = 11;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tolvane_testing::LogCapture capture;
        SamplerLaunch s;
        c.setup(s);
        EXPECT_EQ(s.Run(), c.status);
        EXPECT_TRUE(capture.Has(c.message, 3)) << capture.Dump();
        // Run has just refilled these buffers, so finding only -7 shows that the refusal came
        // before these outputs were written.
        EXPECT_TRUE(std::all_of(s.sampled.begin(), s.sampled.end(), [](int64_t v) { return v == -7; }));
        EXPECT_TRUE(std::all_of(s.trueExpected.begin(), s.trueExpected.end(), [](float v) { return v == -7.0f; }));
    }
}

} // namespace
