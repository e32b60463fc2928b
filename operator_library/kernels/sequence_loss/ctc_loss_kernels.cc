// CTCLoss: connectionist temporal classification loss and its gradient with
// respect to the unnormalised scores, one batch entry per sharder item.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "aicpu/entry.h"
#include "aicpu/kernel_base.h"
#include "aicpu/log.h"
#include "aicpu/kernel_support.h"
#include "sequence_loss/outside_sharder.h"
#include "sequence_loss/sparse_tensor.h"
#include "sequence_loss/tensor_view.h"

namespace aicpu {
namespace ctc {

// Both statuses pass unchanged from CalculateLoss through CalCTCLoss to the caller of DoCompute. 2
// is kept for labels that need more time steps than the sequence has, so a caller can tell that
// case from the malformed arguments reported as 4.
constexpr uint32_t kCtcInvalid = 4;
constexpr uint32_t kCtcNotEnoughTime = 2;

// One time step of scores: rows are batch entries, columns are classes. The map owns no memory, so
// the tensor behind it must outlive it.
template <typename T>
using ScoreMatrix = Eigen::Map<const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;
// Writable counterpart of ScoreMatrix with the same layout, so row b of step t holds the gradient
// for row b of the scores at step t.
template <typename T>
using GradMatrix = Eigen::Map<Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;

// Computes in the log domain, because products of many per-step probabilities would underflow.
// CalculateLoss validates the arguments, PopulateLPrimes turns labels into blank-interleaved state
// lists, and ComputeEntry then runs softmax, forward pass, backward pass and gradient for one
// batch entry. The object holds nothing but two settings and these methods are const, so the
// sharder's threads can share one instance.
template <typename T>
class CTCLossCalculator {
public:
    CTCLossCalculator(int32_t blankIndex, int32_t outputDelay) : blank_index_(blankIndex), output_delay_(outputDelay) {}

    // The log of probability 0. Adding a finite log to it leaves it at minus infinity, so an
    // unreachable state stays unreachable through the recursions.
    static T LogZero() { return -std::numeric_limits<T>::infinity(); }
    // Minus infinity is the one value below lowest(), so very negative but finite logs still count
    // as reachable. A NaN compares false and is therefore not treated as log zero.
    static bool IsLogZero(T v) { return v < std::numeric_limits<T>::lowest(); }

    // Sum of two probabilities given by their logs; the correction term is
    // computed in single precision.
    static T LogSumExp(T a, T b)
    {
        // These two early returns also cover the case where both arguments are log zero; the
        // subtraction below would then be minus infinity minus minus infinity, which is NaN.
        if (IsLogZero(a)) {
            return b;
        }
        if (IsLogZero(b)) {
            return a;
        }
        // Factoring out the larger argument keeps the exponent at or below 0, so exp stays between
        // 0 and 1 and cannot overflow. For a = b = log(0.25) the second return gives log(0.25) +
        // log(2) = log(0.5).
        if (a > b) {
            return a + static_cast<T>(std::log1p(std::exp(static_cast<float>(b - a))));
        }
        return b + static_cast<T>(std::log1p(std::exp(static_cast<float>(a - b))));
    }

    // The checks and the label expansion run on the calling thread before any entry is computed,
    // so a bad entry refuses the whole batch. Refusals before loss->setZero() leave the loss
    // untouched; later ones leave it zeroed unless entries have already run. gradients may be
    // null, in which case just the loss is computed.
    uint32_t CalculateLoss(const TensorViewMap<int32_t, 1> &seqLen, const std::vector<std::vector<int32_t>> &labels,
                           const std::vector<ScoreMatrix<T>> &inputs, bool preprocessCollapseRepeated,
                           bool ctcMergeRepeated, bool ignoreLongerOutputsThanInputs, TensorViewMap<T, 1> *loss,
                           std::vector<GradMatrix<T>> *gradients) const
    {
        if (loss == nullptr) {
            KERNEL_LOG_ERROR("loss is nullptr");
            return kCtcInvalid;
        }
        if (inputs.empty()) {
            KERNEL_LOG_ERROR("no time steps");
            return kCtcInvalid;
        }
        const int64_t batchSize = inputs[0].rows();
        const int64_t numClasses = inputs[0].cols();
        const int64_t numTimeSteps = static_cast<int64_t>(inputs.size());
        if (loss->dimension(0) != batchSize) {
            KERNEL_LOG_ERROR("loss.size(): [%d] != batch_size: [%d]", static_cast<int>(loss->dimension(0)),
                             static_cast<int>(batchSize));
            return kCtcInvalid;
        }
        // Skipped entries never write their loss, so this zero is the value they report.
        loss->setZero();
        // Step 0 sets the reference shape. The other steps must match it, because ComputeEntry
        // reads row b and numClasses columns from each step without checking again.
        for (int64_t t = 1; t < numTimeSteps; ++t) {
            if (inputs[t].rows() != batchSize) {
                KERNEL_LOG_ERROR("Expected batch size at t: %d to be: %d, but got: %d", static_cast<int>(t),
                                 static_cast<int>(batchSize), static_cast<int>(inputs[t].rows()));
                return kCtcInvalid;
            }
            if (inputs[t].cols() != numClasses) {
                KERNEL_LOG_ERROR("Expected class count at t: %d to be: %d, but got: %d", static_cast<int>(t),
                                 static_cast<int>(numClasses), static_cast<int>(inputs[t].cols()));
                return kCtcInvalid;
            }
        }
        // A longer seqLen is accepted; just its first batchSize elements are read.
        if (seqLen.dimension(0) < batchSize) {
            KERNEL_LOG_ERROR("seq_len size: %lld < batch_size: %lld", static_cast<long long>(seqLen.dimension(0)),
                             static_cast<long long>(batchSize));
            return kCtcInvalid;
        }
        for (int64_t b = 0; b < batchSize; ++b) {
            if (seqLen(b) < 0) {
                KERNEL_LOG_ERROR("seq_len(%d) < 0", static_cast<int>(b));
                return kCtcInvalid;
            }
            // ComputeEntry indexes inputs[t] for t below seqLen(b), so a length beyond the number
            // of steps would read past the vector.
            if (seqLen(b) > numTimeSteps) {
                KERNEL_LOG_ERROR("seq_len(%d): %d > num_time_steps: %d", static_cast<int>(b), seqLen(b),
                                 static_cast<int>(numTimeSteps));
                return kCtcInvalid;
            }
        }
        // Sized up front so that PopulateLPrimes can fill slot b in place and the workers can
        // later read it without changing the outer vector.
        std::vector<std::vector<int32_t>> lPrimes(static_cast<size_t>(batchSize));
        uint32_t status = PopulateLPrimes(preprocessCollapseRepeated, ignoreLongerOutputsThanInputs,
                                          static_cast<int32_t>(batchSize), static_cast<int32_t>(numClasses), seqLen,
                                          labels, lPrimes);
        if (status != 0) {
            return status;
        }
        // Entries note their warnings; the calling thread logs them after the
        // loop, in entry order, so the sharder's threads never log.
        std::vector<uint8_t> notes(static_cast<size_t>(batchSize), 0);
        // Each item writes just notes[b], loss(b) and row b of the gradients, while everything
        // else it touches is read-only, so entries need no lock. The one-byte elements matter
        // here: std::vector<bool> packs its flags, and neighbouring entries would then race on a
        // shared word.
        auto work = [&](int64_t start, int64_t limit) {
            for (int64_t b = start; b < limit; ++b) {
                notes[b] = ComputeEntry(b, seqLen(b), labels[b], lPrimes[b], inputs, ctcMergeRepeated,
                                        ignoreLongerOutputsThanInputs, *loss, gradients);
            }
        };
        // The captured references and the loop over notes below rely on the items being finished
        // when this call returns.
        if (!seqloss::ParallelForItems(batchSize, work)) {
            KERNEL_LOG_ERROR("the sharder did not run every batch entry, batch_size: %d", static_cast<int>(batchSize));
            return kCtcInvalid;
        }
        for (int64_t b = 0; b < batchSize; ++b) {
            if (notes[b] == kEntrySkipped) {
                KERNEL_LOG_WARN("The sequence length is either zero or shorter than the target output (CTC works "
                                "only with shorter target sequence than input sequence). You can turn this into a "
                                "warning by using the flag ignore_longer_outputs_than_inputs - %d ",
                                static_cast<int>(b));
            } else if (notes[b] == kEntryNoPath) {
                KERNEL_LOG_WARN("No valid path found.");
            }
        }
        return 0;
    }

    // Builds the state list for each entry: a blank before each label and one at the end, so n
    // labels give 2n + 1 states. With 5 classes and blank 4, labels {1, 1, 2} become {4, 1, 4, 1,
    // 4, 2, 4}, or {4, 1, 4, 2, 4} when repeats are collapsed first. It stops at the first bad
    // entry and returns its status.
    uint32_t PopulateLPrimes(bool preprocessCollapseRepeated, bool ignoreLongerOutputsThanInputs, int32_t batchSize,
                             int32_t numClasses, const TensorViewMap<int32_t, 1> &seqLen,
                             const std::vector<std::vector<int32_t>> &labels,
                             std::vector<std::vector<int32_t>> &lPrimes) const
    {
        if (static_cast<int64_t>(labels.size()) != batchSize) {
            KERNEL_LOG_ERROR("labels.size():%d != batch_size:%d", static_cast<int>(labels.size()), batchSize);
            return kCtcInvalid;
        }
        for (int32_t b = 0; b < batchSize; ++b) {
            const std::vector<int32_t> &lab = labels[b];
            // An entry that received no labels in the sparse input arrives here as an empty vector
            // and is refused.
            if (lab.empty()) {
                KERNEL_LOG_ERROR("Labels length is zero in batch %d", b);
                return kCtcInvalid;
            }
            KERNEL_LOG_DEBUG("label for batch: %d", b);
            std::vector<int32_t> l;
            bool finished = false;
            for (size_t i = 0; i < lab.size(); ++i) {
                // The comparison is with the raw neighbour, so a run of any length shrinks to its
                // first element, while equal labels separated by another value are both kept.
                if (preprocessCollapseRepeated && i > 0 && lab[i] == lab[i - 1]) {
                    continue;
                }
                // Values of numClasses - 1 and above count as blanks and end the label. Trailing
                // ones are dropped, so {1, 2, 4, 4} with 5 classes yields {1, 2}, but a real label
                // after one of them is an error.
                if (lab[i] < numClasses - 1) {
                    if (finished) {
                        KERNEL_LOG_ERROR("Saw a non-null label (index >= num_classes - 1) following a ull label, "
                                         "batch: %d, num_classes: %d", b, numClasses);
                        return kCtcInvalid;
                    }
                    l.push_back(lab[i]);
                } else {
                    finished = true;
                }
            }
            // Negative values pass the upper-bound test above, so they are caught here, before
            // they can be used as row numbers into y and probSum.
            for (int32_t v : l) {
                if (v < 0) {
                    KERNEL_LOG_ERROR("All labels must be nonnegative integers, batch: %d", b);
                    return kCtcInvalid;
                }
            }
            // The length compared is that of the raw label list, counted before repeats are
            // collapsed and trailing blanks are dropped. Six raw labels with seqLen 5 and delay 0
            // are refused with status 2. When longer outputs are tolerated, ComputeEntry applies
            // the same comparison and skips the entry instead.
            const int64_t available = static_cast<int64_t>(seqLen(b)) - output_delay_;
            if (!ignoreLongerOutputsThanInputs && static_cast<int64_t>(lab.size()) > available) {
                KERNEL_LOG_ERROR("Not enough time for target transition sequence (required: %d, available: %d) You "
                                 "can turn this error into a warning by using the flag "
                                 "ignore_longer_outputs_than_inputs",
                                 static_cast<int>(lab.size()), static_cast<int>(available));
                return kCtcNotEnoughTime;
            }
            std::vector<int32_t> &lp = lPrimes[b];
            lp.reserve(2 * l.size() + 1);
            for (int32_t v : l) {
                lp.push_back(blank_index_);
                lp.push_back(v);
            }
            // The closing blank is pushed even when l is empty, so a label list made of blanks
            // gives one state and U is never 0.
            lp.push_back(blank_index_);
        }
        return 0;
    }

    // Column-major working matrix: element (row, col) at col * rows + row.
    struct Matrix {
        Matrix(int64_t r, int64_t c, T fill) : rows(r), cols(c), data(static_cast<size_t>(r * c), fill) {}
        T &operator()(int64_t r, int64_t c) { return data[static_cast<size_t>(c * rows + r)]; }
        const T &operator()(int64_t r, int64_t c) const { return data[static_cast<size_t>(c * rows + r)]; }
        int64_t rows;
        int64_t cols;
        std::vector<T> data;
    };

    // logAlpha(u, t) becomes the log probability of having emitted steps 0 to t and standing in
    // state u, with the emission at t included. Each column is derived from the one before it, so
    // t must run upwards. Requires at least one column and one state.
    void CalculateForwardVariables(const std::vector<int32_t> &lPrime, const Matrix &y, bool ctcMergeRepeated,
                                   Matrix &logAlpha) const
    {
        std::fill(logAlpha.data.begin(), logAlpha.data.end(), LogZero());
        const int64_t U = static_cast<int64_t>(lPrime.size());
        const int64_t Tp = logAlpha.cols;
        // A path may start in the leading blank or directly in the first label; the remaining
        // states of column 0 stay at log zero.
        logAlpha(0, 0) = std::log(y(blank_index_, output_delay_));
        if (U > 1) {
            logAlpha(1, 0) = std::log(y(lPrime[1], output_delay_));
        }
        for (int64_t t = 1; t < Tp; ++t) {
            // Limits the work to states that lie on a complete path: a step advances by at most
            // two states, so states too low to reach the end or too high to have been reached are
            // left at log zero. With U = 5 and Tp = 3, t = 1 covers states 1 to 3 and t = 2 covers
            // states 3 and 4.
            const int64_t lo = std::max<int64_t>(0, U - 2 * (Tp - t));
            const int64_t hi = std::min<int64_t>(U, 2 * (t + 1));
            for (int64_t u = lo; u < hi; ++u) {
                // Staying in a state is open to blanks at all times, but to a label just when
                // repeats are merged. Without merging, each emission of a label counts as a
                // separate label, so a label state lasts exactly one step.
                T s = (ctcMergeRepeated || lPrime[u] == blank_index_) ? logAlpha(u, t - 1) : LogZero();
                if (u > 0) {
                    s = LogSumExp(s, logAlpha(u - 1, t - 1));
                }
                // Moving from label to label skips the blank between them. With merging on, two
                // equal labels may not do so, since their emissions would merge into one; the
                // blank must separate them.
                if (u > 1 && lPrime[u] != blank_index_ && !(ctcMergeRepeated && lPrime[u] == lPrime[u - 2])) {
                    s = LogSumExp(s, logAlpha(u - 2, t - 1));
                }
                logAlpha(u, t) = s + std::log(y(lPrime[u], output_delay_ + t));
            }
        }
    }

    // logBeta(u, t) becomes the log probability of finishing from state u using the emissions
    // after step t. The emission at t itself is left out because logAlpha already contains it;
    // adding the two therefore counts each step once. Its transitions must mirror those of
    // CalculateForwardVariables, or the loss and gradient stop agreeing.
    void CalculateBackwardVariables(const std::vector<int32_t> &lPrime, const Matrix &y, bool ctcMergeRepeated,
                                    Matrix &logBeta) const
    {
        std::fill(logBeta.data.begin(), logBeta.data.end(), LogZero());
        const int64_t U = static_cast<int64_t>(lPrime.size());
        const int64_t Tp = logBeta.cols;
        // A path may end in the final label or in the closing blank. Nothing remains to be emitted
        // there, hence log(1) = 0.
        logBeta(U - 1, Tp - 1) = 0;
        if (U > 1) {
            logBeta(U - 2, Tp - 1) = 0;
        }
        // Column t is built from column t + 1, so time runs backwards from the one before the
        // last.
        for (int64_t t = Tp - 2; t >= 0; --t) {
            const int64_t lo = std::max<int64_t>(0, U - 2 * (Tp - t));
            const int64_t hi = std::min<int64_t>(U, 2 * (t + 1));
            for (int64_t u = lo; u < hi; ++u) {
                // The emission charged is the one made on arrival in the next step, shifted past
                // the delayed steps that carry no output.
                const int64_t next = output_delay_ + t + 1;
                if (ctcMergeRepeated || lPrime[u] == blank_index_) {
                    logBeta(u, t) = LogSumExp(logBeta(u, t), logBeta(u, t + 1) + std::log(y(lPrime[u], next)));
                }
                if (u + 1 < U) {
                    logBeta(u, t) =
                        LogSumExp(logBeta(u, t), logBeta(u + 1, t + 1) + std::log(y(lPrime[u + 1], next)));
                }
                if (u + 2 < U && lPrime[u] != blank_index_ && !(ctcMergeRepeated && lPrime[u + 2] == lPrime[u])) {
                    logBeta(u, t) =
                        LogSumExp(logBeta(u, t), logBeta(u + 2, t + 1) + std::log(y(lPrime[u + 2], next)));
                }
            }
        }
    }

    // No valid path (log_p is log zero): dy becomes y; the caller warns.
    void CalculateGradient(const std::vector<int32_t> &lPrime, const Matrix &y, const Matrix &logAlpha,
                           const Matrix &logBeta, T logP, Matrix &dy) const
    {
        if (IsLogZero(logP)) {
            dy.data = y.data;
            return;
        }
        // Per step and class, the gradient with respect to the score is the softmax output minus
        // the share of the total path probability that emits the class at that step. If y is 0.7
        // for a class through which all paths pass at that step, that class gets 0.7 - 1 = -0.3.
        const int64_t numClasses = y.rows;
        const int64_t Tp = y.cols - output_delay_;
        if (Tp < 1) {
            return;
        }
        std::vector<T> probSum(static_cast<size_t>(numClasses));
        for (int64_t t = 0; t < Tp; ++t) {
            std::fill(probSum.begin(), probSum.end(), LogZero());
            for (size_t u = 0; u < lPrime.size(); ++u) {
                // A class can occupy several states, the blank in particular, so their
                // contributions are summed per class rather than per state.
                T &cell = probSum[static_cast<size_t>(lPrime[u])];
                cell = LogSumExp(cell, logAlpha(static_cast<int64_t>(u), t) + logBeta(static_cast<int64_t>(u), t));
            }
            for (int64_t c = 0; c < numClasses; ++c) {
                // Classes absent from the label keep log zero here; exp turns that into 0 and
                // their gradient is simply y.
                const float e = std::exp(static_cast<float>(probSum[static_cast<size_t>(c)] - logP));
                // Steps before output_delay_ are not written and keep the value dy was created
                // with.
                dy(c, output_delay_ + t) = y(c, output_delay_ + t) - static_cast<T>(e);
            }
        }
    }

private:
    // Outcome of one entry, stored in notes and turned into a warning on the calling thread.
    // Neither of the two nonzero outcomes makes CalculateLoss fail.
    static constexpr uint8_t kEntryDone = 0;
    static constexpr uint8_t kEntrySkipped = 1;
    static constexpr uint8_t kEntryNoPath = 2;

    // Handles one batch entry with working matrices of its own, so concurrent calls for different
    // b do not interfere. It relies on the checks in CalculateLoss: seqLen within the number of
    // steps, classes equal across steps and labels in range.
    uint8_t ComputeEntry(int64_t b, int32_t seqLen, const std::vector<int32_t> &labels,
                      const std::vector<int32_t> &lPrime, const std::vector<ScoreMatrix<T>> &inputs,
                      bool ctcMergeRepeated, bool ignoreLonger, TensorViewMap<T, 1> &loss,
                      std::vector<GradMatrix<T>> *gradients) const
    {
        const int64_t usable = static_cast<int64_t>(seqLen) - output_delay_;
        // Since empty labels were refused earlier, passing this test means usable is at least 1,
        // which the matrices and the writes to column 0 need. A skipped entry leaves loss(b) and
        // its gradient rows as the callers zeroed them.
        if (seqLen == 0 || (ignoreLonger && static_cast<int64_t>(labels.size()) > usable)) {
            return kEntrySkipped;
        }
        const int64_t numClasses = inputs[0].cols();
        const int64_t U = static_cast<int64_t>(lPrime.size());
        Matrix y(numClasses, seqLen, T(0));
        Matrix logAlpha(U, usable, LogZero());
        Matrix logBeta(U, usable, LogZero());
        for (int64_t t = 0; t < seqLen; ++t) {
            const auto row = inputs[t].row(b);
            // Softmax with the largest score subtracted first, which leaves the result unchanged
            // but keeps exp at or below 1. Scores {1000, 1000} would overflow directly; shifted
            // they give 1 and 1, then 0.5 each.
            const T m = row.maxCoeff();
            T s = 0;
            for (int64_t c = 0; c < numClasses; ++c) {
                const T e = std::exp(row(c) - m);
                y(c, t) = e;
                s += e;
            }
            for (int64_t c = 0; c < numClasses; ++c) {
                y(c, t) = y(c, t) / s;
            }
        }
        CalculateForwardVariables(lPrime, y, ctcMergeRepeated, logAlpha);
        CalculateBackwardVariables(lPrime, y, ctcMergeRepeated, logBeta);
        // Summing over the states of a single time step covers each complete path once, and column
        // 0 has at most two states that can be reached.
        T logP = LogZero();
        for (int64_t u = 0; u < U; ++u) {
            logP = LogSumExp(logP, logAlpha(u, 0) + logBeta(u, 0));
        }
        // With no valid path logP is minus infinity and the loss is plus infinity. Labels {1, 1}
        // over 2 steps with merging on do this: the blank between them needs a third step, which
        // the length test does not count.
        loss(b) = -logP;
        if (gradients != nullptr) {
            Matrix dy(numClasses, seqLen, T(0));
            CalculateGradient(lPrime, y, logAlpha, logBeta, logP, dy);
            // Just the first seqLen steps are written; the padding steps after them keep the zeros
            // set by CalCTCLoss.
            for (int64_t t = 0; t < seqLen; ++t) {
                for (int64_t c = 0; c < numClasses; ++c) {
                    (*gradients)[t](b, c) = dy(c, t);
                }
            }
        }
        return IsLogZero(logP) ? kEntryNoPath : kEntryDone;
    }

    // PopulateLPrimes treats values from numClasses - 1 up as blanks, so this must equal
    // numClasses - 1 for both notions of blank to agree.
    int32_t blank_index_;
    // Leading time steps that take no part in the alignment; the kernel passes 0.
    int32_t output_delay_;
};

} // namespace ctc

constexpr uint32_t kCtcLossParseFailed = 1;
constexpr uint32_t kCtcLossInvalid = 4;
constexpr size_t kCtcLossInputs = 4;
constexpr size_t kCtcLossIoAddrs = 6;

// ParseKernelParam copies attributes and dimensions into the members, checking them against each
// other, and DoCompute builds its views from those members. Parsing must therefore succeed before
// DoCompute runs.
class CTCLossKernel : public KernelBase {
public:
    explicit CTCLossKernel(const std::string &name) : KernelBase(name) {}

protected:
    uint32_t ParseKernelParam() override
    {
        preprocess_collapse_repeated_ = support::AttrBool(nodeDef_, "preprocess_collapse_repeated", false);
        ctc_merge_repeated_ = support::AttrBool(nodeDef_, "ctc_merge_repeated", false);
        ignore_longer_outputs_than_inputs_ = support::AttrBool(nodeDef_, "ignore_longer_outputs_than_inputs", false);
        if (nodeDef_.inputs_size() < static_cast<int>(kCtcLossInputs) || ioAddrs_.size() < kCtcLossIoAddrs) {
            KERNEL_LOG_ERROR("expected %zu inputs and %zu io addresses, got %d and %zu", kCtcLossInputs,
                             kCtcLossIoAddrs, nodeDef_.inputs_size(), ioAddrs_.size());
            return kCtcLossParseFailed;
        }
        dtype_ = static_cast<uint32_t>(nodeDef_.inputs(0).tensor_type());
        const auto inputs = support::TensorDims(nodeDef_.inputs(0));
        if (inputs.size() != 3) {
            KERNEL_LOG_ERROR("shape size invalid: %d", static_cast<int>(inputs.size()));
            return kCtcLossParseFailed;
        }
        max_time_ = inputs[0];
        batch_size_ = inputs[1];
        if (max_time_ == 0) {
            KERNEL_LOG_ERROR("max_time is 0");
            return kCtcLossParseFailed;
        }
        // Tested before the narrowing cast below, which would otherwise turn a huge count into a
        // small or negative one.
        if (inputs[2] > INT32_MAX) {
            KERNEL_LOG_ERROR("num_classes_raw out of range: %lld", static_cast<long long>(inputs[2]));
            return kCtcLossParseFailed;
        }
        num_classes_ = static_cast<int32_t>(inputs[2]);
        int64_t elements = 0;
        // CheckedElements is called for its verdict on the shape; the count it writes is not used
        // further.
        if (support::AnyNegative(inputs) || num_classes_ < 1 || !support::CheckedElements(inputs, elements)) {
            KERNEL_LOG_ERROR("inputs shape invalid: [%lld, %lld, %lld]", static_cast<long long>(inputs[0]),
                             static_cast<long long>(inputs[1]), static_cast<long long>(inputs[2]));
            return kCtcLossParseFailed;
        }
        const auto indices = support::TensorDims(nodeDef_.inputs(1));
        const auto values = support::TensorDims(nodeDef_.inputs(2));
        const auto seqLen = support::TensorDims(nodeDef_.inputs(3));
        if (indices.size() < 2 || values.empty() || seqLen.empty()) {
            KERNEL_LOG_ERROR("too few dims: labels_indices %zu, labels_values %zu, seq_len %zu", indices.size(),
                             values.size(), seqLen.size());
            return kCtcLossParseFailed;
        }
        // Batch size and time are limited to 32 bits because the calculator casts the batch size
        // to int32_t and the messages print both as int.
        if (support::AnyNegative(indices) || support::AnyNegative(values) || support::AnyNegative(seqLen) ||
            batch_size_ > INT32_MAX || max_time_ > INT32_MAX) {
            KERNEL_LOG_ERROR("negative or oversized dims");
            return kCtcLossParseFailed;
        }
        labels_indices_dim0_ = indices[0];
        labels_indices_dim1_ = indices[1];
        labels_values_dim0_ = values[0];
        // Each row of the index tensor locates one label value, so the two row counts have to
        // match.
        if (labels_values_dim0_ != labels_indices_dim0_) {
            KERNEL_LOG_ERROR("inconsistent label size, labels_indices size: %d,  labels_values size: %d",
                             static_cast<int>(labels_indices_dim0_), static_cast<int>(labels_values_dim0_));
            return kCtcLossParseFailed;
        }
        seq_len_dim0_ = seqLen[0];
        if (batch_size_ != seq_len_dim0_) {
            KERNEL_LOG_ERROR("inconsistent batch size, inputs.dim1: %d, seq_len.dim0: %d",
                             static_cast<int>(batch_size_), static_cast<int>(seq_len_dim0_));
            return kCtcLossParseFailed;
        }
        if (batch_size_ == 0) {
            KERNEL_LOG_ERROR("batch_size is 0!");
            return kCtcLossParseFailed;
        }
        KERNEL_LOG_INFO("parse done, max_time: %d, batch_size: %d, num_classes: %d, preprocess_collapse_repeated: "
                        "%d, ctc_merge_repeated:%d, ignore_longer_outputs_than_inputs:%d",
                        static_cast<int>(max_time_), static_cast<int>(batch_size_), static_cast<int>(num_classes_),
                        preprocess_collapse_repeated_ ? 1 : 0, ctc_merge_repeated_ ? 1 : 0,
                        ignore_longer_outputs_than_inputs_ ? 1 : 0);
        return 0;
    }

    uint32_t DoCompute() override
    {
        // Runs before the type switch, and thus before any of the addresses is turned into a view.
        if (!support::CheckDescribedIoAddrs(kernelName_, nodeDef_, ioAddrs_, kCtcLossIoAddrs)) {
            return kCtcLossParseFailed;
        }
        switch (dtype_) {
            case 0:
                return CalCTCLoss<float>();
            case 11:
                return CalCTCLoss<double>();
            default:
                KERNEL_LOG_ERROR("unexpected data type: %d", static_cast<int>(dtype_));
                return kCtcLossParseFailed;
        }
    }

private:
    // Slots 0 to 3 are scores, label indices, label values and sequence lengths; 4 and 5 are the
    // loss and gradient outputs. The size test in ParseKernelParam makes these six indices valid.
    void *Addr(size_t i) const { return reinterpret_cast<void *>(static_cast<uintptr_t>(ioAddrs_[i])); }

    // Regroups the sparse labels into one vector per batch entry, slices scores and gradient into
    // per-step maps, and hands these to the calculator. T applies to the scores, loss and
    // gradient; labels and lengths are int32_t.
    template <typename T>
    uint32_t CalCTCLoss()
    {
        TensorView inputs(Addr(0), {max_time_, batch_size_, num_classes_});
        TensorView labelsIndices(Addr(1), {labels_indices_dim0_, labels_indices_dim1_});
        TensorView labelsValues(Addr(2), {labels_values_dim0_});
        TensorView seqLenView(Addr(3), {seq_len_dim0_});
        TensorView lossView(Addr(4), {seq_len_dim0_});
        TensorView gradientView(Addr(5), {max_time_, batch_size_, num_classes_});
        auto seqLen = seqLenView.AsVector<int32_t>();

        int64_t maxLabelLen = 0;
        // The label width is not an input, so it is taken from the largest position in index
        // column 1: positions 0, 3 and 1 give a width of 4. Indices with fewer than two columns
        // have no such column, and the width stays 0.
        if (labels_indices_dim1_ >= 2) {
            const int64_t *ix = static_cast<const int64_t *>(labelsIndices.data());
            for (int64_t i = 0; i < labels_indices_dim0_; ++i) {
                const int64_t pos = ix[i * labels_indices_dim1_ + 1];
                if (pos >= maxLabelLen) {
                    // Adding 1 to INT64_MAX would be signed overflow, so that value is kept as it
                    // is.
                    maxLabelLen = (pos == INT64_MAX) ? pos : pos + 1;
                }
            }
        }
        SparseTensor labelsSparse;
        uint32_t status =
            SparseTensor::Create(labelsIndices, labelsValues, {batch_size_, maxLabelLen}, {0, 1}, labelsSparse);
        if (status != 0) {
            return status;
        }
        // Entries without a group keep an empty vector, which PopulateLPrimes later refuses.
        std::vector<std::vector<int32_t>> labels(static_cast<size_t>(batch_size_));
        auto groups = labelsSparse.group({0});
        for (auto it = groups.begin(); it.NotEqual(groups.end()); it.Next()) {
            const auto g = it.Group();
            const int64_t b = g.GroupIndices()[0];
            // The group key comes from the input data, so it is checked before it indexes labels.
            if (b < 0 || b >= batch_size_) {
                KERNEL_LOG_ERROR("batch_indices >= batch_size or batch_indices < 0");
                return kCtcLossInvalid;
            }
            const auto vals = g.values<int32_t>();
            labels[b].assign(vals.data(), vals.data() + vals.dimension(0));
        }
        for (int64_t b = 0; b < batch_size_; ++b) {
            // Covers the upper bound before the outputs are written; negative lengths are refused
            // in CalculateLoss.
            if (static_cast<int64_t>(seqLen(b)) > max_time_) {
                KERNEL_LOG_ERROR("seq_len_t(%d): %d > max_time:%d", static_cast<int>(b), seqLen(b),
                                 static_cast<int>(max_time_));
                return kCtcLossInvalid;
            }
        }
        auto loss = lossView.AsVector<T>();
        auto scores = inputs.AsEigenTensor<T, 3>();
        auto gradient = gradientView.AsEigenTensor<T, 3>();
        std::vector<ctc::ScoreMatrix<T>> scoreList;
        std::vector<ctc::GradMatrix<T>> gradList;
        scoreList.reserve(static_cast<size_t>(max_time_));
        gradList.reserve(static_cast<size_t>(max_time_));
        // Elements per time step. With batch 2 and 5 classes a block is 10, so step 3 starts at
        // element 30. The maps alias the tensors, so writing through gradList fills the gradient
        // output directly.
        const int64_t block = batch_size_ * num_classes_;
        for (int64_t t = 0; t < max_time_; ++t) {
            scoreList.emplace_back(scores.data() + t * block, batch_size_, num_classes_);
            gradList.emplace_back(gradient.data() + t * block, batch_size_, num_classes_);
        }
        // Must come before CalculateLoss, which leaves skipped entries and steps beyond a
        // sequence's length unwritten.
        gradient.setZero();
        // The last class is the blank, matching the rule in PopulateLPrimes.
        ctc::CTCLossCalculator<T> calculator(static_cast<int32_t>(num_classes_ - 1), 0);
        return calculator.CalculateLoss(seqLen, labels, scoreList, preprocess_collapse_repeated_,
                                        ctc_merge_repeated_, ignore_longer_outputs_than_inputs_, &loss, &gradList);
    }

    int64_t max_time_ = 0;
    int64_t batch_size_ = 0;
    // Kept in 64 bits although it fits 32, so the product with batch_size_ is computed without
    // 32-bit overflow.
    int64_t num_classes_ = 0;
    int64_t labels_indices_dim0_ = 0;
    int64_t labels_indices_dim1_ = 0;
    int64_t labels_values_dim0_ = 0;
    int64_t seq_len_dim0_ = 0;
    bool preprocess_collapse_repeated_ = false;
    bool ctc_merge_repeated_ = false;
    bool ignore_longer_outputs_than_inputs_ = false;
    uint32_t dtype_ = 0;
};

} // namespace aicpu

TOLVANE_BASE_KERNEL_ENTRY(CTCLoss, aicpu::CTCLossKernel)
