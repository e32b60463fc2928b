// The fused sparse optimizers through their exported entries, against
// float32 transcriptions of their update rules.
#include <cmath>
#include <map>

#include "kernel_launch.h"

namespace {

using namespace gs_test;
using tolvane_testing::LogCapture;
using tolvane_testing::NodeDefWire;

#include "optimizer_goldens.inc"

// Duplicate indices summed in increasing index order, out-of-range dropped.
std::map<int32_t, std::vector<float>> Reduce(const std::vector<float> &grad, const std::vector<int32_t> &idx,
                                             int64_t n, int64_t d)
{
    // The ordered map lets the references walk rows by rising index, and a row missing from it has
    // no gradient. Indices {4, 1, 4, 0} give keys 0, 1 and 4, with gradient rows 0 and 2 summed
    // under key 4.
    std::map<int32_t, std::vector<float>> rows;
    for (size_t i = 0; i < idx.size(); ++i) {
        // With 5 rows, indices {-1, 5, 3, 100} leave only row 3.
        if (idx[i] < 0 || idx[i] >= n) {
            continue;
        }
        auto &row = rows[idx[i]];
        // The first gradient for a row is copied and later ones are added in the order they appear
        // in idx.
        if (row.empty()) {
            row.assign(grad.begin() + i * d, grad.begin() + (i + 1) * d);
        } else {
            for (int64_t j = 0; j < d; ++j) {
                row[j] += grad[i * d + j];
            }
        }
    }
    return rows;
}

// The tolerance scales with the expected value: 1.2e-7 is about one float epsilon, so an expected
// 0.5 at 4 ulps allows 2.4e-7. The 1e-30 floor keeps it above zero when 0 is expected, yet so
// small that the result must be practically 0.
void ExpectUlps(const std::vector<float> &got, const std::vector<float> &want, const char *what, int ulps = 4)
{
    // A failed ASSERT leaves only this helper, before the loop can index past the shorter vector;
    // the calling test goes on.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        const float tol = ulps * std::max(std::fabs(want[i]), 1e-30f) * 1.2e-7f;
        EXPECT_NEAR(got[i], want[i], tol) << what << "[" << i << "]";
    }
}

// Holds all that one launch reads and writes. The kernel updates var, m and v in place, so tests
// copy the state first to give the reference the same start. The moments have no shapes of their
// own and are described with varShape.
struct AdamState {
    std::vector<int64_t> varShape, gradShape;
    std::vector<float> var, m, v, grad;
    std::vector<int32_t> idx;
    float beta1Power = 0.9f, beta2Power = 0.999f, lr = 0.01f, beta1 = 0.9f, beta2 = 0.999f, eps = 1e-8f;
    bool nesterov = false;
};

// Launches either Adam entry on s. The description and the address list must keep one order: var,
// m, v, six scalars, grad, indices, eleven in all. A non-empty idxShape overrides the shape of the
// indices, so a refusal test can describe them wrongly.
uint32_t RunAdam(const char *entry, AdamState &s, std::vector<int64_t> idxShape = {})
{
    // Must run before idx is padded below, or an empty index list would be described as holding
    // one index.
    if (idxShape.empty()) {
        idxShape = {static_cast<int64_t>(s.idx.size())};
    }
    NodeDefWire w;
    w.Input(0, s.varShape).Input(0, s.varShape).Input(0, s.varShape);
    // The six scalars are described with empty shapes.
    for (int k = 0; k < 6; ++k) {
        w.Input(0, {});
    }
    w.Input(0, s.gradShape).Input(3, idxShape).AttrBool("use_nesterov", s.nesterov);
    // Same order in which the kernel takes them; swapping two would still launch, but with the
    // wrong values.
    float scalars[6] = {s.beta1Power, s.beta2Power, s.lr, s.beta1, s.beta2, s.eps};
    // The padding keeps data() usable for empty input and stays in s after the call.
    s.idx.resize(std::max<size_t>(s.idx.size(), 1));
    s.grad.resize(std::max<size_t>(s.grad.size(), 1));
    std::vector<uint64_t> addrs = {reinterpret_cast<uint64_t>(s.var.data()), reinterpret_cast<uint64_t>(s.m.data()),
                                   reinterpret_cast<uint64_t>(s.v.data())};
    // Taken by reference, so the address is that of the array element and not of a loop copy.
    for (float &f : scalars) {
        addrs.push_back(reinterpret_cast<uint64_t>(&f));
    }
    addrs.push_back(reinterpret_cast<uint64_t>(s.grad.data()));
    addrs.push_back(reinterpret_cast<uint64_t>(s.idx.data()));
    return Launch(entry, w.str(), addrs);
}

// Step size with both bias corrections folded in. With the defaults it is 0.01 * sqrt(0.001) /
// 0.1, about 0.00316. A beta1Power of 1 would divide by zero, and the kernel is expected to refuse
// it.
float LrT(const AdamState &s)
{
    const float a = 1.0f - s.beta2Power;
    return (s.lr * std::sqrt(a)) / (1.0f - s.beta1Power);
}

// Dense Adam: every element decays and moves; rows without an index use a
// zero gradient (for Nesterov too: the look-ahead of a zero gradient).
void RefAdam(AdamState &s, int64_t n, int64_t d)
{
    const auto rows = Reduce(s.grad, s.idx, n, d);
    const float lrT = LrT(s);
    for (int64_t r = 0; r < n; ++r) {
        const auto it = rows.find(static_cast<int32_t>(r));
        for (int64_t j = 0; j < d; ++j) {
            const int64_t e = r * d + j;
            // The decay applies to every row, with or without a gradient; this is what sets the
            // dense update apart from the lazy one.
            s.m[e] = s.m[e] * s.beta1;
            s.v[e] = s.v[e] * s.beta2;
            // Look-ahead for a row without a gradient; it is replaced below once the gradient has
            // been added to m.
            float look = s.m[e] * s.beta1;
            if (it != rows.end()) {
                const float g = it->second[j];
                const float c1 = g * (1.0f - s.beta1);
                const float c2 = g * (1.0f - s.beta2);
                s.m[e] = s.m[e] + c1;
                s.v[e] = s.v[e] + c2 * g;
                // Reads m after c1 was added, so the gradient enters twice: through the new moment
                // and directly.
                look = s.m[e] * s.beta1 + c1;
            }
            const float mm = s.nesterov ? look : s.m[e];
            // Needs the updated m and v. The root is taken of the raw v, because lrT already
            // carries its bias correction.
            s.var[e] = s.var[e] - (lrT * mm) / (s.eps + std::sqrt(s.v[e]));
        }
    }
}

void RefLazyAdam(AdamState &s, int64_t n, int64_t d)
{
    // Only rows with a surviving index are visited; all others keep var, m and v as they were,
    // without decay.
    const float lrT = LrT(s);
    for (const auto &[r, g] : Reduce(s.grad, s.idx, n, d)) {
        for (int64_t j = 0; j < d; ++j) {
            const int64_t e = r * d + j;
            const float c1 = g[j] * (1.0f - s.beta1);
            const float c2 = g[j] * (1.0f - s.beta2);
            s.m[e] = s.m[e] * s.beta1 + c1;
            s.v[e] = s.v[e] * s.beta2 + c2 * g[j];
            // Both forms use the m just updated; the Nesterov one decays it once more and adds c1
            // again.
            const float num = s.nesterov ? (s.m[e] * s.beta1 + c1) * lrT : lrT * s.m[e];
            s.var[e] = s.var[e] - num / (s.eps + std::sqrt(s.v[e]));
        }
    }
}

// Builds a repeatable state from formulas. A var of {6, 3} with 4 indices has 18 elements in rows
// of 3 and gets a grad of {4, 3}. The first dimension must not be 0, since the row size is found
// by dividing by it; tests that need 0 change the shape afterwards.
AdamState MakeAdam(std::vector<int64_t> varShape, std::vector<int32_t> idx, std::vector<int64_t> extraGradDims = {})
{
    AdamState s;
    s.varShape = varShape;
    const int64_t total = Elements(varShape);
    const int64_t d = total / varShape[0];
    s.gradShape = varShape;
    s.gradShape[0] = static_cast<int64_t>(idx.size());
    s.gradShape.insert(s.gradShape.end(), extraGradDims.begin(), extraGradDims.end());
    for (int64_t e = 0; e < total; ++e) {
        s.var.push_back(0.5f - 0.03f * e);
        s.m.push_back(0.1f * std::sin(e * 1.0f));
        // Starts at 0.2 and rises, so the square root in the update has a positive argument.
        s.v.push_back(0.2f + 0.01f * e);
    }
    // Multiples of 1/8: sums of duplicates are exact in any order.
    for (int64_t e = 0; e < static_cast<int64_t>(idx.size()) * d * Elements(extraGradDims); ++e) {
        s.grad.push_back(static_cast<float>((e * 5) % 17 - 8) / 8);
    }
    s.idx = idx;
    return s;
}

TEST(FusedSparseAdam, MatchesTranscription)
{
    // An empty idx asks the loop below to generate a long index list.
    struct Case {
        const char *name;
        std::vector<int64_t> varShape;
        std::vector<int32_t> idx;
        bool nesterov;
    } cases[] = {
        {"Plain", {6, 3}, {4, 1, 4, 0}, false},
        {"Nesterov", {6, 3}, {4, 1, 4, 0}, true},
        {"OneDimensionalVar", {8}, {7, 7, 2}, false},
        {"DroppedIndices", {5, 2, 2}, {-1, 5, 3, 100}, true},
        {"AllDropped", {4, 2}, {-3, 4}, false},
        {"ManyRowsAcrossThreads", {300, 5}, {}, true},
    };
    for (auto &c : cases) {
        std::vector<int32_t> idx = c.idx;
        if (idx.empty()) {
            for (int i = 0; i < 500; ++i) {
                // Gives values from -5 to 304 for 300 rows, so five lie below the table and five
                // past it. As 37 and 310 share no factor, the first 310 values are all different
                // and the other 190 repeat them, which supplies the duplicates.
                idx.push_back((i * 37) % 310 - 5);
            }
        }
        for (const char *entry : {"FusedSparseAdam", "FusedSparseLazyAdam"}) {
            AdamState s = MakeAdam(c.varShape, idx);
            s.nesterov = c.nesterov;
            // Copied before the launch, because the kernel overwrites s in place.
            AdamState ref = s;
            const int64_t n = c.varShape[0];
            const int64_t d = Elements(c.varShape) / n;
            // Both entries get the same input; only the reference differs.
            if (std::string(entry) == "FusedSparseAdam") {
                RefAdam(ref, n, d);
            } else {
                RefLazyAdam(ref, n, d);
            }
            ASSERT_EQ(RunAdam(entry, s), 0u) << c.name << " " << entry;
            ExpectUlps(s.var, ref.var, c.name);
            ExpectUlps(s.m, ref.m, c.name);
            ExpectUlps(s.v, ref.v, c.name);
        }
    }
}

// A grad with more dimensions than var passes; the extra ones are not
// compared (the rows are read as D = d1 x ... elements).
TEST(FusedSparseAdam, GradWithExtraDimensions)
{
    // The extra {1} makes the grad shape {2, 2, 1}, which holds the same four values as {2, 2}.
    AdamState s = MakeAdam({4, 2}, {1, 3}, {1});
    AdamState ref = s;
    RefLazyAdam(ref, 4, 2);
    ASSERT_EQ(RunAdam("FusedSparseLazyAdam", s), 0u);
    ExpectUlps(s.var, ref.var, "var");
}

// torch.optim.Adam with epsilon 0 coincides with the lazy kernel when every
// row has a gradient, starting from zero moments.
TEST(FusedSparseAdam, CrossCheckTorchAdam)
{
    for (const char *entry : {"FusedSparseLazyAdam", "FusedSparseAdam"}) {
        AdamState s;
        s.varShape = {4, 3};
        s.gradShape = {4, 3};
        s.var.assign(std::begin(kAdamVar0), std::end(kAdamVar0));
        s.m.assign(12, 0.0f);
        s.v.assign(12, 0.0f);
        // Torch adds epsilon to the bias-corrected root and the transcription adds it to the raw
        // one, so the two steps agree only when it is 0.
        s.eps = 0.0f;
        float b1p = 1.0f;
        float b2p = 1.0f;
        for (int step = 0; step < 2; ++step) {
            // The powers are multiplied before use: 0.9 and 0.999 in the first step, 0.81 and
            // 0.998001 in the second. The starting 1 never reaches the kernel, which would refuse
            // it.
            b1p *= 0.9f;
            b2p *= 0.999f;
            s.beta1Power = b1p;
            s.beta2Power = b2p;
            s.grad.assign(std::begin(kAdamGrads[step]), std::end(kAdamGrads[step]));
            s.idx = {2, 0, 3, 1};
            std::vector<float> g(12);
            for (int r = 0; r < 4; ++r) {
                for (int j = 0; j < 3; ++j) {
                    // Gradient rows are shuffled to match idx: row 0 carries the golden gradient
                    // of row 2, and index 2 sends it back there. A kernel that ignored the indices
                    // would update the wrong rows.
                    g[r * 3 + j] = kAdamGrads[step][s.idx[r] * 3 + j];
                }
            }
            s.grad = g;
            ASSERT_EQ(RunAdam(entry, s), 0u);
            // Wider than the default 4 ulps, since the goldens do not come from the kernel's own
            // sequence of roundings. var, m and v carry over into the second step.
            ExpectUlps(s.var, std::vector<float>(std::begin(kAdamVar[step]), std::end(kAdamVar[step])), entry, 64);
        }
    }
}

TEST(FusedSparseAdam, Refusals)
{
    // Each case changes one aspect of a {4, 3} var with two indices. Beta1PowerNextToOne is there
    // to pass: the largest float below 1 must not count as 1.
    struct Case {
        const char *name;
        std::function<void(AdamState &)> change;
        std::vector<int64_t> idxShape;
        // The two entries differ only for FirstDimZero, where the dense one refuses and the lazy
        // one succeeds.
        uint32_t adamStatus, lazyStatus;
        const char *message;  // nullptr: none expected
    } cases[] = {
        {"Beta1PowerOne", [](AdamState &s) { s.beta1Power = 1.0f; }, {}, 2, 2, "The beta1_power should not be 1"},
        {"Beta1PowerNextToOne", [](AdamState &s) { s.beta1Power = std::nextafter(1.0f, 0.0f); }, {}, 0, 0, nullptr},
        {"ScalarVar", [](AdamState &s) { s.varShape = {}; }, {}, 2, 2, "var must be at least 1D"},
        {"ScalarGrad", [](AdamState &s) { s.gradShape = {}; }, {}, 2, 2, nullptr},
        {"GradFewerDims", [](AdamState &s) { s.gradShape = {2}; }, {}, 2, 2, "fewer than the 2 of var"},
        {"GradDimDiffers", [](AdamState &s) { s.gradShape = {2, 4}; }, {}, 2, 2,
         "The shape of var and grad must equal in dimension 1"},
        {"Indices2D", [](AdamState &) {}, {2, 1}, 2, 2, "indices must be 1D"},
        {"CountDiffers", [](AdamState &s) { s.gradShape = {3, 3}; }, {}, 2, 2,
         "The first dimension of grad shape must be equal to indices"},
        {"NoRows", [](AdamState &s) { s.gradShape = {0, 3}; s.idx.clear(); }, {0}, 2, 2, nullptr},
        {"FirstDimZero", [](AdamState &s) { s.varShape = {0, 3}; }, {}, 2, 0, nullptr},
    };
    for (auto &c : cases) {
        for (const char *entry : {"FusedSparseAdam", "FusedSparseLazyAdam"}) {
            AdamState s = MakeAdam({4, 3}, {1, 2});
            c.change(s);
            // Taken after the change, so the comparison below sees only what the launch did.
            const AdamState before = s;
            LogCapture log;
            const uint32_t want = std::string(entry) == "FusedSparseAdam" ? c.adamStatus : c.lazyStatus;
            EXPECT_EQ(RunAdam(entry, s, c.idxShape), want) << c.name << " " << entry;
            if (c.message != nullptr) {
                EXPECT_TRUE(log.Has(c.message, 3)) << c.name << "\n" << log.Dump();
            }
            // A successful launch normally moves the state, so it is compared only after a
            // refusal, or when there are no rows to update.
            if (want != 0 || std::string(c.name) == "FirstDimZero") {
                EXPECT_EQ(s.var, before.var) << c.name;
                EXPECT_EQ(s.m, before.m) << c.name;
                EXPECT_EQ(s.v, before.v) << c.name;
            }
        }
    }
    LogCapture log;
    EXPECT_EQ(Launch("FusedSparseAdam", NodeDefWire().Input(0, {2}).str(), {0}), 2u);
    EXPECT_TRUE(log.Has("needs 11 described inputs"));
}

// ---------------------------------------------------------------- FTRL

struct FtrlState {
    // accum and linear share this shape. The grad shape is not stored: RunFtrl derives it from the
    // number of indices.
    std::vector<int64_t> varShape;
    std::vector<float> var, accum, linear, grad;
    std::vector<int32_t> idx;
    float lr = 0.1f, l1 = 0.01f, l2 = 0.02f, lrPower = -0.5f;
};

// The inputs are var, accum, linear, grad and indices, in that order, while lr, l1, l2 and
// lr_power travel as attributes. Clearing withLr leaves the lr attribute out altogether, which is
// not the same as sending 0.
uint32_t RunFtrl(FtrlState &s, bool withLr = true)
{
    std::vector<int64_t> gradShape = s.varShape;
    // The count is read before the padding below, so an empty list is described as 0 rows.
    gradShape[0] = static_cast<int64_t>(s.idx.size());
    NodeDefWire w;
    w.Input(0, s.varShape).Input(0, s.varShape).Input(0, s.varShape).Input(0, gradShape);
    w.Input(3, {static_cast<int64_t>(s.idx.size())});
    if (withLr) {
        w.AttrFloat("lr", s.lr);
    }
    w.AttrFloat("l1", s.l1).AttrFloat("l2", s.l2).AttrFloat("lr_power", s.lrPower);
    s.idx.resize(std::max<size_t>(s.idx.size(), 1));
    s.grad.resize(std::max<size_t>(s.grad.size(), 1));
    return Launch("FusedSparseFtrl", w.str(),
                  {reinterpret_cast<uint64_t>(s.var.data()), reinterpret_cast<uint64_t>(s.accum.data()),
                   reinterpret_cast<uint64_t>(s.linear.data()), reinterpret_cast<uint64_t>(s.grad.data()),
                   reinterpret_cast<uint64_t>(s.idx.data())});
}

void RefFtrl(FtrlState &s)
{
    // Rows without a surviving index keep var, accum and linear.
    const int64_t n = s.varShape[0];
    const int64_t d = Elements(s.varShape) / n;
    for (const auto &[r, g] : Reduce(s.grad, s.idx, n, d)) {
        for (int64_t j = 0; j < d; ++j) {
            const int64_t e = r * d + j;
            const float old = s.accum[e];
            const float a = old + g[j] * g[j];
            // y is the new accumulator raised to -lrPower. Only an exact -0.5 takes the square
            // root; the float next to it goes through pow.
            const float y = s.lrPower == -0.5f ? std::sqrt(a) : std::pow(a, -s.lrPower);
            // The change in that power divided by lr; it is 0 when the gradient is 0.
            const float sigma = (y - (s.lrPower == -0.5f ? std::sqrt(old) : std::pow(old, -s.lrPower))) / s.lr;
            // Uses var from before this step, so linear has to be updated ahead of var.
            s.linear[e] = s.linear[e] + (g[j] - sigma * s.var[e]);
            s.accum[e] = a;
            const float sign = s.linear[e] > 0 ? 1.0f : (s.linear[e] < 0 ? -1.0f : 0.0f);
            // A linear term no larger than l1 in size sets var to exactly 0. With l1 0.01, l2
            // 0.02, lr 0.1, y 0.5 and linear 0.05, var becomes (0.01 - 0.05) / (5 + 0.04), about
            // -0.0079.
            s.var[e] = s.l1 < std::fabs(s.linear[e]) ? (sign * s.l1 - s.linear[e]) / (y / s.lr + (s.l2 + s.l2)) : 0.0f;
        }
    }
}

FtrlState MakeFtrl(std::vector<int64_t> shape, std::vector<int32_t> idx)
{
    FtrlState s;
    s.varShape = shape;
    const int64_t total = Elements(shape);
    const int64_t d = total / shape[0];
    for (int64_t e = 0; e < total; ++e) {
        s.var.push_back(0.3f - 0.05f * e);
        // Starts above zero, so the roots and powers of the old accumulator are well defined.
        s.accum.push_back(0.1f + 0.02f * e);
        s.linear.push_back(0.04f * std::cos(e * 1.0f));
    }
    for (int64_t e = 0; e < static_cast<int64_t>(idx.size()) * d; ++e) {
        // Multiples of 1/8 from -5/8 to 5/8, so duplicate rows sum exactly in any order.
        s.grad.push_back(static_cast<float>((e * 3) % 11 - 5) / 8);
    }
    s.idx = idx;
    return s;
}

TEST(FusedSparseFtrl, MatchesTranscription)
{
    // The cases cover both ways of raising the accumulator. With PowerZero each power is 1, so
    // sigma is 0 and linear simply gains the gradient.
    struct Case {
        const char *name;
        float lrPower, l1;
    } cases[] = {{"SqrtPath", -0.5f, 0.01f},
                 {"PowerPathNextToHalf", std::nextafter(-0.5f, 0.0f), 0.01f},
                 {"PowerZero", 0.0f, 0.0f},
                 {"PowerOther", -0.7f, 0.2f}};
    for (const auto &c : cases) {
        // With 6 rows, index 5 appears twice and -1 and 6 are dropped, so only rows 0, 2 and 5
        // move.
        FtrlState s = MakeFtrl({6, 2}, {5, 0, 5, -1, 6, 2});
        s.lrPower = c.lrPower;
        s.l1 = c.l1;
        FtrlState ref = s;
        RefFtrl(ref);
        ASSERT_EQ(RunFtrl(s), 0u) << c.name;
        ExpectUlps(s.var, ref.var, c.name);
        ExpectUlps(s.accum, ref.accum, c.name);
        ExpectUlps(s.linear, ref.linear, c.name);
    }
}

TEST(FusedSparseFtrl, Refusals)
{
    // Each case spoils one attribute or empties the input of an otherwise valid {3, 2} state.
    struct Case {
        const char *name;
        std::function<void(FtrlState &)> change;
        bool withLr;
        const char *message;
    } cases[] = {
        {"LrAbsent", [](FtrlState &) {}, false, "lr should be a positive scalar"},
        {"LrZero", [](FtrlState &s) { s.lr = 0; }, true, "lr should be a positive scalar"},
        {"L1Negative", [](FtrlState &s) { s.l1 = -1; }, true, "l1 should be a non-negative scalar"},
        {"L2Negative", [](FtrlState &s) { s.l2 = -1; }, true, "l2 should be a non-negative scalar"},
        {"LrPowerPositive", [](FtrlState &s) { s.lrPower = 0.5f; }, true, "lr_power should be a non-positive scalar"},
        {"NoIndices", [](FtrlState &s) { s.idx.clear(); s.grad.clear(); }, true, nullptr},
    };
    for (auto &c : cases) {
        FtrlState s = MakeFtrl({3, 2}, {0, 2});
        c.change(s);
        const FtrlState before = s;
        LogCapture log;
        EXPECT_EQ(RunFtrl(s, c.withLr), 2u) << c.name;
        if (c.message != nullptr) {
            EXPECT_TRUE(log.Has(c.message, 3)) << c.name << log.Dump();
        }
        // A refusal must come before anything is written, so all three buffers are compared.
        EXPECT_EQ(s.var, before.var) << c.name;
        EXPECT_EQ(s.accum, before.accum) << c.name;
        EXPECT_EQ(s.linear, before.linear) << c.name;
    }
    // All indices dropped: nothing changes, success.
    FtrlState s = MakeFtrl({3, 2}, {3, -1});
    const FtrlState before = s;
    // Unlike an empty index list, which is refused above, a list whose indices all fall outside is
    // a valid launch.
    EXPECT_EQ(RunFtrl(s), 0u);
    EXPECT_EQ(s.var, before.var);
}

// ---------------------------------------------------------------- proximal Adagrad

struct ProxState {
    // As with FTRL, accum shares this shape and the grad shape follows from the number of indices.
    std::vector<int64_t> varShape;
    std::vector<float> var, accum, grad;
    std::vector<int32_t> idx;
    float lr = 0.05f, l1 = 0.0f, l2 = 0.0f;
};

// The seven inputs are var, accum, lr, l1, l2, grad and indices. Here the hyperparameters are
// scalar inputs passed by address, not attributes, so s must outlive the launch.
uint32_t RunProx(ProxState &s, const char *entry = "FusedSparseProximalAdagrad")
{
    std::vector<int64_t> gradShape = s.varShape;
    // Read before the padding below, so that no indices are described as 0 rows.
    gradShape[0] = static_cast<int64_t>(s.idx.size());
    NodeDefWire w;
    w.Input(0, s.varShape).Input(0, s.varShape).Input(0, {}).Input(0, {}).Input(0, {}).Input(0, gradShape);
    w.Input(3, {static_cast<int64_t>(s.idx.size())});
    s.idx.resize(std::max<size_t>(s.idx.size(), 1));
    s.grad.resize(std::max<size_t>(s.grad.size(), 1));
    return Launch(entry, w.str(),
                  {reinterpret_cast<uint64_t>(s.var.data()), reinterpret_cast<uint64_t>(s.accum.data()),
                   reinterpret_cast<uint64_t>(&s.lr), reinterpret_cast<uint64_t>(&s.l1),
                   reinterpret_cast<uint64_t>(&s.l2), reinterpret_cast<uint64_t>(s.grad.data()),
                   reinterpret_cast<uint64_t>(s.idx.data())});
}

void RefProx(ProxState &s)
{
    const int64_t n = s.varShape[0];
    const int64_t d = Elements(s.varShape) / n;
    for (const auto &[r, g] : Reduce(s.grad, s.idx, n, d)) {
        for (int64_t j = 0; j < d; ++j) {
            const int64_t e = r * d + j;
            s.accum[e] = s.accum[e] + g[j] * g[j];
            // Uses the accumulator with this gradient already added. From accum 0.1 and gradient
            // 0.5 it becomes 0.35, giving a rate of 0.05 / sqrt(0.35), about 0.0845; a var of 0.2
            // then moves to a p of about 0.158.
            const float lrT = (1.0f / std::sqrt(s.accum[e])) * s.lr;
            const float p = s.var[e] - g[j] * lrT;
            // A zero or negative l1 skips the shrinking entirely; the NegativeL1 case depends on
            // this.
            if (s.l1 > 0) {
                const float sign = p > 0 ? 1.0f : (p < 0 ? -1.0f : 0.0f);
                // Pulls p towards 0 by l1 * lrT and stops at 0, so an l1 term larger than p in
                // size clears the element. The l2 term then scales down what is left.
                s.var[e] = (sign * std::max(std::fabs(p) - s.l1 * lrT, 0.0f)) / (1.0f + s.l2 * lrT);
            } else {
                s.var[e] = p / (1.0f + s.l2 * lrT);
            }
        }
    }
}

TEST(FusedSparseProximalAdagrad, MatchesTranscription)
{
    struct Case {
        const char *name;
        float l1, l2;
    } cases[] = {{"Plain", 0.0f, 0.0f}, {"L2Only", 0.0f, 0.3f}, {"NegativeL1", -0.5f, 0.1f},
                 {"L1", 0.05f, 0.1f},   {"L1ZeroesSmall", 20.0f, 0.0f}};
    for (const auto &c : cases) {
        ProxState s;
        s.varShape = {5, 3};
        for (int e = 0; e < 15; ++e) {
            s.var.push_back(0.2f - 0.04f * e);
            // Positive from the start, so the reciprocal root stays finite even where the gradient
            // is 0.
            s.accum.push_back(0.1f + 0.01f * e);
        }
        // With 5 rows, index 4 appears twice and 7 is dropped; rows 2 and 3 must come out
        // unchanged.
        s.idx = {4, 1, 4, 7, 0};
        for (int e = 0; e < 15; ++e) {
            s.grad.push_back(static_cast<float>((e * 7) % 13 - 6) / 8);
        }
        s.l1 = c.l1;
        s.l2 = c.l2;
        ProxState ref = s;
        RefProx(ref);
        ASSERT_EQ(RunProx(s), 0u) << c.name;
        ExpectUlps(s.var, ref.var, c.name);
        ExpectUlps(s.accum, ref.accum, c.name);
        if (std::string(c.name) == "L1ZeroesSmall") {
            // These elements form row 0, which has a gradient. For element 0 the gradient is 0 and
            // the rate about 0.158, so the threshold is 20 * 0.158, about 3.2, far above its 0.2.
            for (int e : {0, 1, 2}) {
                EXPECT_EQ(s.var[e], 0.0f);
            }
        }
    }
}

// torch.optim.Adagrad with epsilon 0 is the l1 = l2 = 0 case.
TEST(FusedSparseProximalAdagrad, CrossCheckTorchAdagrad)
{
    ProxState s;
    s.varShape = {4, 3};
    s.var.assign(std::begin(kAdamVar0), std::end(kAdamVar0));
    s.accum.assign(12, 0.1f);
    // var and accum carry over from the first step to the second; the indices and gradients are
    // set afresh each time.
    for (int step = 0; step < 2; ++step) {
        s.idx = {0, 1, 2, 3};
        s.grad.assign(std::begin(kAdamGrads[step]), std::end(kAdamGrads[step]));
        ASSERT_EQ(RunProx(s), 0u);
        ExpectUlps(s.var, std::vector<float>(std::begin(kAdagradVar[step]), std::end(kAdagradVar[step])), "var", 16);
    }
}

TEST(FusedSparseProximalAdagrad, RefusalsNameTheKernel)
{
    ProxState s;
    s.varShape = {2, 2};
    s.var.assign(4, 1.0f);
    s.accum.assign(4, 1.0f);
    LogCapture log;
    EXPECT_EQ(RunProx(s), 2u);  // no indices
    EXPECT_EQ(s.var, std::vector<float>(4, 1.0f));
    // Clears the first launch's messages, so the checks below can only match those of the second.
    log.Clear();
    EXPECT_EQ(Launch("FusedSparseProximalAdagrad", NodeDefWire().Input(0, {}).str(), {0}), 2u);
    EXPECT_TRUE(log.Has("needs 7 described inputs")) << log.Dump();
    // The failure is expected twice in the log: once with its reason and once under the kernel's
    // own name.
    EXPECT_TRUE(log.Has("Kernel:FusedSparseProximalAdagradKernel ParseParam failed")) << log.Dump();
}

} // namespace
