// RNNTLoss through its exported entry: goldens from torchaudio and an
// autograd lattice, then the attribute, shape and value refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kernel_launch.h"
#include "tolvane_testing/log_capture.h"

namespace {

using seqloss_test::AddrOf;
using seqloss_test::Launch;
using tolvane_testing::LogCapture;
using tolvane_testing::NodeDefWire;

// Launches the RNNTLoss kernel on caller-owned buffers and checks the costs and gradients it
// leaves in them. Stored goldens cover general lattices, and small hand-computable ones cover the
// empty label sequence and the choice of blank class. Each test fills a set of buffers, sets
// attributes on a node, and lets the shared launcher add the operator name and the activation
// shape. The output buffers are mostly prefilled with -7, so an entry that was never written, or
// one written despite a refusal, can be recognised.
struct Golden {
    const char *name;
    int M, T, U, V, blank;
    std::vector<int32_t> inputLengths, labelLengths;
    std::vector<float> acts;
    std::vector<int32_t> labels;
    std::vector<float> costs, grad;
};

// The included entries are aggregate initialisers and follow the field order of Golden, so moving
// a field there means rewriting the data.
const std::vector<Golden> kGoldens = {
#include "rnnt_goldens.inc"
};

// Inputs and outputs of one launch. The kernel sees only the addresses, so the caller sizes the
// outputs first: one cost per minibatch entry and a gradient as long as acts.
struct RnntRun {
    std::vector<float> acts;
    std::vector<int32_t> labels, inputLengths, labelLengths;
    std::vector<float> costs, grad;
};

// The node comes by value, so the attributes set by the caller are kept while the operator name
// and shape go into a copy. A plain NodeDefWire() therefore launches without a blank_label. The
// run is taken by reference because the kernel writes into it.
uint32_t LaunchRnnt(RnntRun &r, const std::vector<int64_t> &shape, NodeDefWire node)
{
    node.Op("RNNTLoss").Input(0, shape);
    if (r.labels.empty()) {
        r.labels.push_back(0);  // keeps a valid address for an empty label matrix
    }
    return Launch("RNNTLoss", node,
                  {AddrOf(r.acts), AddrOf(r.labels), AddrOf(r.inputLengths), AddrOf(r.labelLengths), AddrOf(r.costs),
                   AddrOf(r.grad)});
}

TEST(RNNTLoss, MatchesReferenceCostsAndGradients)
{
    for (const auto &g : kGoldens) {
        SCOPED_TRACE(g.name);
        // The initialisers follow the field order of RnntRun. Starting at -7 makes a skipped
        // gradient entry fail even where the golden is 0.
        RnntRun r{g.acts, g.labels, g.inputLengths, g.labelLengths, std::vector<float>(g.M, -7.f),
              std::vector<float>(g.acts.size(), -7.f)};
        NodeDefWire node;
        node.AttrInt("blank_label", g.blank);
        // The capture has to start before the launch, and GetCapturedStdout ends it, so each
        // golden opens its own.
        testing::internal::CaptureStdout();
        ASSERT_EQ(LaunchRnnt(r, {g.M, g.T, g.U, g.V}, node), 0u);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no likelihood mismatch
        for (int b = 0; b < g.M; ++b) {
            // The tolerance is relative above a cost of 1 and absolute below: a cost of 50 may be
            // off by 0.005, one of 0.2 by 0.0001.
            EXPECT_NEAR(r.costs[b], g.costs[b], 1e-4 * std::max(1.0f, std::fabs(g.costs[b]))) << b;
        }
        for (size_t i = 0; i < r.grad.size(); ++i) {
            EXPECT_NEAR(r.grad[i], g.grad[i], 1e-5) << i;
        }
    }
}

// Label length 0: the cost is the negated sum of the blank log-probabilities
// and every blank entry of the gradient is -1.
TEST(RNNTLoss, EmptyLabelSequence)
{
    // The third dimension is one more than the longest label sequence it can hold, so 1 leaves
    // room for no labels at all.
    const int T = 3, V = 2;
    RnntRun r;
    r.acts = {std::log(0.25f), std::log(0.75f), std::log(0.5f), std::log(0.5f), std::log(0.1f), std::log(0.9f)};
    r.inputLengths = {T};
    r.labelLengths = {0};
    r.costs = {0.f};
    r.grad.assign(r.acts.size(), -7.f);
    ASSERT_EQ(LaunchRnnt(r, {1, T, 1, V}, NodeDefWire()), 0u);
    // The only path takes the blank at each step, with probability 0.25 * 0.5 * 0.1 = 0.0125, so
    // the cost is about 4.38.
    EXPECT_NEAR(r.costs[0], -(std::log(0.25f) + std::log(0.5f) + std::log(0.1f)), 1e-5);
    for (int t = 0; t < T; ++t) {
        // Each blank log-probability enters the cost once with a minus sign, hence -1. The other
        // class lies on no path, so its gradient is exactly 0.
        EXPECT_NEAR(r.grad[t * V], -1.f, 1e-6);
        EXPECT_EQ(r.grad[t * V + 1], 0.f);
    }
}

// attr edits the node before the launch, and blank is the class the kernel is then expected to
// use.
struct BlankCase {
    const char *name;
    std::function<void(NodeDefWire &)> attr;
    int blank;
};

// The blank is the low 32 bits of an integer attribute, and class 0 when it
// is absent or of another kind: the single-node cost shows which class.
TEST(RNNTLoss, BlankLabelAttribute)
{
    const std::vector<BlankCase> cases = {
        {"absent", [](NodeDefWire &) {}, 0},
        {"string", [](NodeDefWire &n) { n.AttrString("blank_label", "2"); }, 0},
        {"two", [](NodeDefWire &n) { n.AttrInt("blank_label", 2); }, 2},
        {"low 32 bits", [](NodeDefWire &n) { n.AttrInt("blank_label", (int64_t{1} << 32) + 1); }, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RnntRun r;
        // Class v has log-probability -(v + 1), so the cost names the class: blank 2 costs 3, and
        // the fallback to class 0 costs 1.
        r.acts = {-1.f, -2.f, -3.f};
        r.inputLengths = {1};
        r.labelLengths = {0};
        r.costs = {0.f};
        r.grad.assign(3, -7.f);
        NodeDefWire node;
        c.attr(node);
        ASSERT_EQ(LaunchRnnt(r, {1, 1, 1, 3}, node), 0u);
        EXPECT_FLOAT_EQ(r.costs[0], static_cast<float>(c.blank + 1));
        for (int v = 0; v < 3; ++v) {
            EXPECT_FLOAT_EQ(r.grad[v], v == c.blank ? -1.f : 0.f);
        }
    }
}

struct RefusalCase {
    const char *name;
    std::vector<int64_t> shape;
    int64_t blank;
    std::vector<int32_t> inputLengths, labelLengths, labels;
    uint32_t status;
};

// Status 1 goes with a malformed shape, meaning a negative dimension or a count other than four;
// status 2 goes with values that don't fit a well-formed one. The limits are tested at their edge:
// with 5 classes a blank or label of 5 is refused, and with a third dimension of 3 so is a label
// length of 3.
TEST(RNNTLoss, OutOfRangeValuesAreRefusedWithNothingWritten)
{
    const std::vector<RefusalCase> cases = {
        {"empty time dim", {2, 0, 3, 5}, 0, {1, 1}, {0, 0}, {0, 0, 0, 0}, 2},
        {"empty minibatch", {0, 2, 3, 5}, 0, {}, {}, {}, 2},
        {"no classes", {1, 2, 3, 0}, 0, {1}, {0}, {0, 0}, 2},
        {"blank too big", {1, 2, 3, 5}, 5, {2}, {1}, {1, 0}, 2},
        {"negative blank", {1, 2, 3, 5}, -1, {2}, {1}, {1, 0}, 2},
        {"input length above max_time", {1, 2, 3, 5}, 0, {3}, {1}, {1, 0}, 2},
        {"input length 0", {1, 2, 3, 5}, 0, {0}, {1}, {1, 0}, 2},
        {"label length too long", {1, 2, 3, 5}, 0, {2}, {3}, {1, 1}, 2},
        {"negative label length", {1, 2, 3, 5}, 0, {2}, {-1}, {1, 1}, 2},
        {"label out of range", {1, 2, 3, 5}, 0, {2}, {2}, {1, 5}, 2},
        {"negative label", {1, 2, 3, 5}, 0, {2}, {1}, {-2, 1}, 2},
        {"negative dim", {1, -2, 3, 5}, 0, {2}, {1}, {1, 1}, 1},
        {"three dims", {1, 2, 3}, 0, {2}, {1}, {1, 1}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RnntRun r;
        // Larger than any shape in the table needs; the biggest product is 1 * 2 * 3 * 5 = 30.
        r.acts.assign(64, -1.f);
        r.inputLengths = c.inputLengths;
        r.labelLengths = c.labelLengths;
        r.labels = c.labels;
        // Padding with zeros gives the empty minibatch case real addresses, so the shape is what
        // gets refused and not a null pointer.
        r.inputLengths.resize(4);
        r.labelLengths.resize(4);
        r.costs.assign(4, -7.f);
        r.grad.assign(64, -7.f);
        NodeDefWire node;
        node.AttrInt("blank_label", c.blank);
        LogCapture capture(0);
        EXPECT_EQ(LaunchRnnt(r, c.shape, node), c.status);
        EXPECT_EQ(r.costs[0], -7.f);
        EXPECT_EQ(r.grad[0], -7.f);
    }
}

// A null io address for the costs: the core refuses it and the kernel says
// so with its failure status.
TEST(RNNTLoss, NullOutputIsAFailure)
{
    // Every other argument is valid for a 1 x 1 x 1 x 5 lattice, which leaves the zero address as
    // the only reason to refuse. Launch is called directly because LaunchRnnt takes every address
    // from a vector.
    std::vector<float> acts(5, -1.f), grad(5);
    std::vector<int32_t> labels = {0}, il = {1}, ll = {0};
    LogCapture capture(0);
    NodeDefWire node = NodeDefWire().Op("RNNTLoss").Input(0, {1, 1, 1, 5});
    EXPECT_EQ(Launch("RNNTLoss", node, {AddrOf(acts), AddrOf(labels), AddrOf(il), AddrOf(ll), 0, AddrOf(grad)}), 2u);
    EXPECT_TRUE(capture.Has("RNN-T loss refused its arguments", 3)) << capture.Dump();
}

} // namespace
