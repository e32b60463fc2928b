// CTCLoss through its exported entry: goldens from PyTorch (merge repeated)
// and a path enumeration (merge repeated off), then the refusals.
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

constexpr double kInf = std::numeric_limits<double>::infinity();

// labels holds one dense list per batch entry, which SparseLabels turns into index rows. scores
// and grad are flat over T, B and C, and loss has one number per entry, infinite where no path
// exists.
struct Golden {
    const char *name;
    int T, B, C;
    std::vector<int32_t> seqLen;
    std::vector<std::vector<int32_t>> labels;
    bool collapse, merge, ignore;
    std::vector<double> scores, loss, grad;
};

// The rows come from ctc_goldens.inc, so a change to the order or types of the fields of Golden
// has to be matched there.
const std::vector<Golden> kGoldens = {
#include "ctc_goldens.inc"
};

struct Batch {
    std::vector<int64_t> indices;
    std::vector<int32_t> values;
    std::vector<int32_t> seqLen;
};

// Labels {{1, 2}, {0}} become the index rows (0,0), (0,1), (1,0) and the values 1, 2, 0. An entry
// without labels adds no row, so the batch size cannot be derived from the indices.
Batch SparseLabels(const Golden &g)
{
    Batch b;
    for (size_t e = 0; e < g.labels.size(); ++e) {
        for (size_t i = 0; i < g.labels[e].size(); ++i) {
            b.indices.push_back(static_cast<int64_t>(e));
            b.indices.push_back(static_cast<int64_t>(i));
            b.values.push_back(g.labels[e][i]);
        }
    }
    b.seqLen = g.seqLen;
    return b;
}

// Describes the four inputs (scores, label indices, label values, sequence lengths) and the two
// outputs in the order in which the tests list their addresses. The gradient has the shape of the
// scores, and n must equal the number of label values.
NodeDefWire CtcNode(int32_t dtype, const std::vector<int64_t> &in, int64_t n, int64_t batch, bool collapse,
                    bool merge, bool ignore)
{
    return NodeDefWire()
        .Op("CTCLoss")
        .Input(dtype, in)
        .Input(9, {n, 2})
        .Input(3, {n})
        .Input(3, {batch})
        .Output(dtype, {batch})
        .Output(dtype, in)
        .AttrBool("preprocess_collapse_repeated", collapse)
        .AttrBool("ctc_merge_repeated", merge)
        .AttrBool("ignore_longer_outputs_than_inputs", ignore);
}

// dtype must match T, as the kernel learns the element type from the node only: the callers pair
// 11 with double and 0 with float.
template <typename T>
void RunGolden(const Golden &g, int32_t dtype, double tol)
{
    SCOPED_TRACE(g.name);
    Batch b = SparseLabels(g);
    std::vector<T> scores(g.scores.begin(), g.scores.end());
    // The outputs start at -7, so an element the kernel never writes shows up as a mismatch
    // instead of passing as a plausible 0.
    std::vector<T> loss(g.B, T(-7));
    std::vector<T> grad(scores.size(), T(-7));
    const int64_t n = static_cast<int64_t>(b.values.size());
    auto node = CtcNode(dtype, {g.T, g.B, g.C}, n, g.B, g.collapse, g.merge, g.ignore);
    LogCapture capture(3);
    ASSERT_EQ(Launch("CTCLoss", node,
                     {AddrOf(scores), AddrOf(b.indices), AddrOf(b.values), AddrOf(b.seqLen), AddrOf(loss),
                      AddrOf(grad)}),
              0u)
        << capture.Dump();
    for (int e = 0; e < g.B; ++e) {
        // An infinite loss cannot go through EXPECT_NEAR, because inf minus inf is NaN and fails
        // every tolerance. The sign is checked too.
        if (std::isinf(g.loss[e])) {
            EXPECT_TRUE(std::isinf(loss[e]) && loss[e] > 0) << e;
        } else {
            // The tolerance is relative for losses above 1 and absolute below: with tol 2e-4 a
            // loss of 50 may be off by 0.01 and a loss of 0.3 by 2e-4. Gradients are held to the
            // plain tolerance.
            EXPECT_NEAR(loss[e], g.loss[e], tol * std::max(1.0, std::fabs(g.loss[e]))) << e;
        }
    }
    for (size_t i = 0; i < grad.size(); ++i) {
        EXPECT_NEAR(grad[i], g.grad[i], tol) << i;
    }
}

TEST(CTCLoss, MatchesReferencesInDouble)
{
    for (const auto &g : kGoldens) {
        RunGolden<double>(g, 11, 2e-6);
    }
}

TEST(CTCLoss, MatchesReferencesInFloat)
{
    // The same references are used as in double, with a tolerance a hundred times wider for 32-bit
    // rounding.
    for (const auto &g : kGoldens) {
        RunGolden<float>(g, 0, 2e-4);
    }
}

// Two classes, one step of equal scores: y = (0.5, 0.5), loss ln 2.
TEST(CTCLoss, SmallestCase)
{
    std::vector<float> scores = {0.f, 0.f}, loss(1), grad(2);
    std::vector<int64_t> ix = {0, 0};
    std::vector<int32_t> vals = {0}, seq = {1};
    ASSERT_EQ(Launch("CTCLoss", CtcNode(0, {1, 1, 2}, 1, 1, false, true, false),
                     {AddrOf(scores), AddrOf(ix), AddrOf(vals), AddrOf(seq), AddrOf(loss), AddrOf(grad)}),
              0u);
    EXPECT_NEAR(loss[0], std::log(2.0), 1e-6);
    // The gradient is y minus the share of the paths that use the class at that step. The only
    // path takes class 0, which gives 0.5 - 1 = -0.5, and 0.5 - 0 = 0.5 for the blank.
    EXPECT_NEAR(grad[0], -0.5, 1e-6);
    EXPECT_NEAR(grad[1], 0.5, 1e-6);
}

// Rows of one batch index separated by another: the later run replaces the
// earlier one, which shows in the loss of entry 1.
TEST(CTCLoss, LaterGroupOfABatchEntryReplacesTheEarlier)
{
    std::vector<double> scores(4 * 2 * 3);
    // Uneven scores matter here: with equal ones the label sets [0] and [1] would have the same
    // loss and the replacement would not show.
    for (size_t i = 0; i < scores.size(); ++i) scores[i] = std::sin(static_cast<double>(i));
    auto run = [&](std::vector<int64_t> ix, std::vector<int32_t> vals) {
        std::vector<double> loss(2), grad(scores.size());
        std::vector<int32_t> seq = {4, 4};
        const int64_t n = static_cast<int64_t>(vals.size());
        EXPECT_EQ(Launch("CTCLoss", CtcNode(11, {4, 2, 3}, n, 2, false, true, false),
                         {AddrOf(scores), AddrOf(ix), AddrOf(vals), AddrOf(seq), AddrOf(loss), AddrOf(grad)}),
                  0u);
        return loss;
    };
    // The rows are (1,0), (0,0), (1,1) with values 0, 1, 1. Entry 1 first gets [0], then its
    // second run replaces that with [1], so both entries end up as in the direct call with one
    // label 1 each.
    auto split = run({1, 0, 0, 0, 1, 1}, {0, 1, 1});
    auto direct = run({0, 0, 1, 0}, {1, 1});
    EXPECT_DOUBLE_EQ(split[0], direct[0]);
    EXPECT_DOUBLE_EQ(split[1], direct[1]);
}

// A case gives the tensors, the expected status and the log text. The declared sizes are derived
// from the vectors, so a count mismatch is made simply by giving vectors of different length.
struct RefusalCase {
    const char *name;
    std::vector<int64_t> inputsShape;
    std::vector<int64_t> indices;  // rows of two columns unless indicesShape is set
    std::vector<int64_t> indicesShape;
    std::vector<int32_t> values;
    std::vector<int32_t> seqLen;
    bool ignore;
    int32_t dtype;
    uint32_t status;
    const char *message;
    bool outputsWritten;  // loss zeroed / gradient zeroed before the failure
};

TEST(CTCLoss, RefusalsAndTheirStatuses)
{
    // Status 1 stands for refusals by shape, count or type, and 4 for bad index columns, index
    // values, lengths or labels. Status 2 means too few time steps while ignore is off, as with 4
    // labels in 3 steps.
    const std::vector<RefusalCase> cases = {
        {"rank", {2, 3}, {0, 0}, {}, {0}, {1}, false, 11, 1, "shape size invalid: 2", false},
        {"max time 0", {0, 1, 3}, {0, 0}, {}, {0}, {1}, false, 11, 1, "max_time is 0", false},
        {"classes 0", {2, 1, 0}, {0, 0}, {}, {0}, {1}, false, 11, 1, "inputs shape invalid", false},
        {"negative batch", {2, -1, 3}, {0, 0}, {}, {0}, {1}, false, 11, 1, "inputs shape invalid", false},
        {"classes above int32", {2, 1, int64_t{1} << 31}, {0, 0}, {}, {0}, {1}, false, 11, 1,
         "num_classes_raw out of range: 2147483648", false},
        {"label counts", {2, 1, 3}, {0, 0, 0, 1}, {}, {0}, {1}, false, 11, 1,
         "inconsistent label size, labels_indices size: 2,  labels_values size: 1", false},
        {"batch sizes", {2, 1, 3}, {0, 0}, {}, {0}, {1, 1}, false, 11, 1,
         "inconsistent batch size, inputs.dim1: 1, seq_len.dim0: 2", false},
        {"dtype", {2, 1, 3}, {0, 0}, {}, {0}, {1}, false, 1, 1, "unexpected data type: 1", false},
        {"batch index too big", {2, 1, 3}, {1, 0}, {}, {0}, {1}, false, 11, 4,
         "batch_indices >= batch_size or batch_indices < 0", false},
        {"batch index negative", {2, 1, 3}, {-1, 0}, {}, {0}, {1}, false, 11, 4,
         "batch_indices >= batch_size or batch_indices < 0", false},
        {"three columns", {2, 1, 3}, {0, 0, 0}, {1, 3}, {0}, {1}, false, 11, 4, "order.size() :2 != dims: 3", false},
        {"one column", {2, 1, 3}, {0}, {1, 1}, {0}, {1}, false, 11, 4, "order.size() :2 != dims: 1", false},
        {"seq_len above max_time", {2, 1, 3}, {0, 0}, {}, {0}, {3}, false, 11, 4, "seq_len_t(0): 3 > max_time:2",
         false},
        {"negative seq_len", {2, 1, 3}, {0, 0}, {}, {0}, {-1}, false, 11, 4, "seq_len(0) < 0", true},
        {"negative label", {2, 1, 3}, {0, 0}, {}, {-1}, {2}, false, 11, 4,
         "All labels must be nonnegative integers, batch: 0", true},
        {"label after end", {3, 1, 5}, {0, 0, 0, 1, 0, 2}, {}, {3, 5, 2}, {3}, false, 11, 4,
         "following a ull label, batch: 0, num_classes: 5", true},
        {"no labels for an entry", {2, 2, 3}, {0, 0}, {}, {0}, {2, 2}, false, 11, 4, "Labels length is zero in batch 1",
         true},
        {"not enough time", {3, 1, 5}, {0, 0, 0, 1, 0, 2, 0, 3}, {}, {0, 1, 2, 3}, {3}, false, 11, 2,
         "Not enough time for target transition sequence (required: 4, available: 3)", true},
        {"zero length not ignored", {3, 1, 5}, {0, 0}, {}, {0}, {0}, false, 11, 2,
         "(required: 1, available: 0)", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int64_t elems = 1;
        // Dims that are zero, negative or huge count as 1, so the buffer is never empty and the
        // case with 2^31 classes allocates only 2 scores. An ordinary {2, 1, 3} gives 6.
        for (int64_t d : c.inputsShape) elems *= (d > 0 && d < 64) ? d : 1;
        std::vector<double> scores(static_cast<size_t>(elems), 0.5), loss(4, -7.0), grad(scores.size(), -7.0);
        std::vector<int64_t> ix = c.indices;
        std::vector<int32_t> vals = c.values, seq = c.seqLen;
        // Without an explicit shape the indices are rows of two: {0, 0, 0, 1} is declared as {2,
        // 2}. The cases with one or three columns have to state their shape.
        std::vector<int64_t> ixShape = c.indicesShape.empty()
                                           ? std::vector<int64_t>{static_cast<int64_t>(ix.size() / 2), 2}
                                           : c.indicesShape;
        NodeDefWire node = NodeDefWire()
                               .Op("CTCLoss")
                               .Input(c.dtype, c.inputsShape)
                               .Input(9, ixShape)
                               .Input(3, {static_cast<int64_t>(vals.size())})
                               .Input(3, {static_cast<int64_t>(seq.size())})
                               .Output(c.dtype, {static_cast<int64_t>(seq.size())})
                               .Output(c.dtype, c.inputsShape)
                               .AttrBool("ctc_merge_repeated", true)
                               .AttrBool("ignore_longer_outputs_than_inputs", c.ignore);
        LogCapture capture(0);
        EXPECT_EQ(Launch("CTCLoss", node,
                         {AddrOf(scores), AddrOf(ix), AddrOf(vals), AddrOf(seq), AddrOf(loss), AddrOf(grad)}),
                  c.status);
        EXPECT_TRUE(capture.Has(c.message, 3)) << capture.Dump();
        // A first gradient element of 0 shows that the outputs had been cleared before the
        // failure, while -7 shows that the refusal came before any write to it.
        EXPECT_EQ(grad[0], c.outputsWritten ? 0.0 : -7.0);
        // Once the outputs have been started, the loss is not checked; the test makes no promise
        // about its value after such a failure.
        if (!c.outputsWritten) {
            EXPECT_EQ(loss[0], -7.0);
        }
    }
}

TEST(CTCLoss, DescriptionsWithTooFewInputsAreRefused)
{
    std::vector<double> buf(16);
    // One capture covers all the launches of this test, so the message at the end is looked for in
    // their common log and not after each launch.
    LogCapture capture(0);
    // Three input descriptions instead of four: the sequence lengths are missing.
    NodeDefWire node = NodeDefWire().Op("CTCLoss").Input(11, {2, 1, 3}).Input(9, {1, 2}).Input(3, {1});
    EXPECT_EQ(Launch("CTCLoss", node, {AddrOf(buf), AddrOf(buf), AddrOf(buf), AddrOf(buf), AddrOf(buf), AddrOf(buf)}),
              1u);
    // This node is complete; it is launched below with three addresses, so only the address count
    // is wrong.
    NodeDefWire flat = CtcNode(11, {2, 1, 3}, 1, 1, false, true, false);
    // All four inputs are described, but the label indices have one dim where rows and columns are
    // expected.
    NodeDefWire rankOne = NodeDefWire()
                              .Op("CTCLoss")
                              .Input(11, {2, 1, 3})
                              .Input(9, {2})
                              .Input(3, {1})
                              .Input(3, {1});
    EXPECT_EQ(Launch("CTCLoss", rankOne,
                     {AddrOf(buf), AddrOf(buf), AddrOf(buf), AddrOf(buf), AddrOf(buf), AddrOf(buf)}),
              1u);
    // Too few io addresses for the six tensors.
    EXPECT_EQ(Launch("CTCLoss", flat, {AddrOf(buf), AddrOf(buf), AddrOf(buf)}), 1u);
    EXPECT_TRUE(capture.Has("ParseParam failed", 3)) << capture.Dump();
}

// ignore_longer_outputs_than_inputs: entries without enough time (and those
// of length 0) are skipped with a warning, keeping loss 0 and gradient 0.
TEST(CTCLoss, IgnoredEntriesKeepZeroLossAndGradient)
{
    std::vector<double> scores(3 * 2 * 5, 0.25), loss(2, -7.0), grad(scores.size(), -7.0);
    std::vector<int64_t> ix = {0, 0, 0, 1, 0, 2, 0, 3, 1, 0};
    // Entry 0 has four labels for 3 steps, and entry 1 has one label but length 0, so both reasons
    // for skipping occur in one batch.
    std::vector<int32_t> vals = {0, 1, 2, 3, 0}, seq = {3, 0};
    LogCapture capture(0);
    ASSERT_EQ(Launch("CTCLoss", CtcNode(11, {3, 2, 5}, 5, 2, false, true, true),
                     {AddrOf(scores), AddrOf(ix), AddrOf(vals), AddrOf(seq), AddrOf(loss), AddrOf(grad)}),
              0u);
    // The buffers started at -7, so the zeros prove that skipped entries are cleared and not
    // merely left alone.
    EXPECT_EQ(loss[0], 0.0);
    EXPECT_EQ(loss[1], 0.0);
    for (double g : grad) EXPECT_EQ(g, 0.0);
    // One warning for each of the two skipped entries.
    EXPECT_EQ(capture.Count("The sequence length is either zero or shorter than the target output", 2), 2u);
}

// Time steps beyond an entry's length keep gradient 0; an absent attribute
// and one given as an integer read as false.
TEST(CTCLoss, AttributesOfOtherKindsReadAsFalse)
{
    std::vector<double> scores(4 * 1 * 3);
    for (size_t i = 0; i < scores.size(); ++i) scores[i] = std::cos(static_cast<double>(i));
    std::vector<int64_t> ix = {0, 0, 0, 1};
    std::vector<int32_t> vals = {1, 1}, seq = {3};
    auto run = [&](NodeDefWire node) {
        std::vector<double> loss(1), grad(scores.size(), -7.0);
        EXPECT_EQ(Launch("CTCLoss", node,
                         {AddrOf(scores), AddrOf(ix), AddrOf(vals), AddrOf(seq), AddrOf(loss), AddrOf(grad)}),
                  0u);
        // With 3 classes and length 3, elements 9 to 11 belong to the fourth step, which lies
        // beyond the entry's length.
        for (size_t i = 9; i < 12; ++i) EXPECT_EQ(grad[i], 0.0);
        return loss[0];
    };
    NodeDefWire base = NodeDefWire().Op("CTCLoss").Input(11, {4, 1, 3}).Input(9, {2, 2}).Input(3, {2}).Input(3, {1});
    const double absent = run(base);
    // Each variant starts from its own copy because the attribute calls change the node in place;
    // base stays without attributes.
    NodeDefWire asInt = base;
    asInt.AttrInt("ctc_merge_repeated", 1);
    NodeDefWire asBool = base;
    asBool.AttrBool("ctc_merge_repeated", true);
    // If the integer 1 were read as true, this loss would be that of the merging run, which the
    // next check shows to be different.
    EXPECT_DOUBLE_EQ(run(asInt), absent);
    EXPECT_NE(run(asBool), absent);  // [1, 1] with merging needs a blank between
}

} // namespace

namespace {

// [1, 1] over two steps needs a blank between the repeats when repeats are
// merged: no path, loss +inf, the warning, and the gradient equals y.
TEST(CTCLoss, InfeasibleAlignmentWarns)
{
    std::vector<float> scores = {0, 0, 0, 0, 0, 0}, loss(1), grad(6);
    std::vector<int64_t> ix = {0, 0, 0, 1};
    // Two labels in two steps meet the plain length requirement, so the entry is not refused and
    // the missing path appears only in the alignment itself.
    std::vector<int32_t> vals = {1, 1}, seq = {2};
    LogCapture capture(0);
    ASSERT_EQ(Launch("CTCLoss", CtcNode(0, {2, 1, 3}, 2, 1, false, true, false),
                     {AddrOf(scores), AddrOf(ix), AddrOf(vals), AddrOf(seq), AddrOf(loss), AddrOf(grad)}),
              0u);
    EXPECT_TRUE(std::isinf(loss[0]) && loss[0] > 0);
    EXPECT_TRUE(capture.Has("No valid path found.", 2)) << capture.Dump();
    // Equal scores over 3 classes give y = 1/3 everywhere, and with no path there is nothing to
    // subtract from it.
    for (float g : grad) EXPECT_NEAR(g, 1.0f / 3.0f, 1e-6);
}

} // namespace

namespace {

// Score, loss and gradient buffers aligned only to their element size, as
// device memory may be: results equal those of aligned buffers.
TEST(CTCLoss, ElementAlignedBuffers)
{
    const Golden &g = kGoldens[0];
    Batch b = SparseLabels(g);
    const size_t n = g.scores.size();
    std::vector<double> aligned(g.scores.begin(), g.scores.end()), alignedLoss(g.B), alignedGrad(n);
    // Room for n scores, n gradients and one loss per entry, with spare elements left over so that
    // the start can be moved forward to an address that is not a multiple of 16.
    std::vector<double> raw(2 * n + 2 * g.B + 8);
    double *base = raw.data();
    while (reinterpret_cast<uintptr_t>(base) % 16 == 0) ++base;  // 8 mod 16
    // The three buffers are packed one after another from the shifted start; the gradient begins
    // right after the n scores and the losses after the gradient.
    double *scores = base, *grad = base + n, *loss = base + 2 * n;
    std::copy(aligned.begin(), aligned.end(), scores);
    const int64_t rows = static_cast<int64_t>(b.values.size());
    auto node = CtcNode(11, {g.T, g.B, g.C}, rows, g.B, g.collapse, g.merge, g.ignore);
    ASSERT_EQ(Launch("CTCLoss", node,
                     {AddrOf(aligned), AddrOf(b.indices), AddrOf(b.values), AddrOf(b.seqLen), AddrOf(alignedLoss),
                      AddrOf(alignedGrad)}),
              0u);
    // Only the scores, loss and gradient use the shifted memory; the node, labels and lengths are
    // those of the first launch, so a difference can come only from the placement.
    ASSERT_EQ(Launch("CTCLoss", node,
                     {reinterpret_cast<uint64_t>(scores), AddrOf(b.indices), AddrOf(b.values), AddrOf(b.seqLen),
                      reinterpret_cast<uint64_t>(loss), reinterpret_cast<uint64_t>(grad)}),
              0u);
    // Equality is exact here, without a tolerance: the position of the buffers must not change the
    // arithmetic at all.
    for (int e = 0; e < g.B; ++e) EXPECT_EQ(loss[e], alignedLoss[e]);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(grad[i], alignedGrad[i]);
}

} // namespace
