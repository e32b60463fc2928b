// RNN-T loss core: forward and backward variables per item in log space,
// costs from the forward pass, gradients at the blank and label entries.
#include "rnnt_core.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "sequence_loss/outside_sharder.h"

namespace aicpu {

namespace {

// Sum of two probabilities given by their logs; a is the label term, b the
// blank term. The difference is taken in float, the rest in double.
inline float LogSumExp(float a, float b)
{
    // Only negative infinity is below lowest(), so these two tests catch the log of zero. Without
    // them two such terms would reach b - a as -inf minus -inf, which is NaN.
    const float lowest = std::numeric_limits<float>::lowest();
    if (a < lowest) {
        return b;
    }
    if (b < lowest) {
        return a;
    }
    // The larger term is factored out, so the argument of exp is at most 0 and cannot overflow.
    // For a = b = log 0.5 = -0.693 the result is -0.693 + log1p(1) = 0, the log of 1.
    if (b < a) {
        return static_cast<float>(static_cast<double>(a) + std::log1p(std::exp(static_cast<double>(b - a))));
    }
    return static_cast<float>(static_cast<double>(b) + std::log1p(std::exp(static_cast<double>(a - b))));
}

} // namespace

// Each item goes through Locate, gather_emissions and forward_pass, and for gradients through
// backward_pass_and_grad, which needs the alpha values left by the forward pass. An item writes
// only its own workspace slot, cost and gradient entries, so ranges of items need no locking among
// themselves. Lengths, labels and the blank must be checked beforehand, because the methods index
// with them directly. The workspace is borrowed and never freed here.
template <typename ProbT>
class CpuRNNT {
public:
    CpuRNNT(int32_t minibatch, int32_t maxTime, int32_t maxLabelPositions, int32_t numClasses, void *workspace,
            int32_t blank, int32_t reserved, bool batchMajor)
        : minibatch_(minibatch), max_time_(maxTime), max_label_positions_(maxLabelPositions),
          num_classes_(numClasses), workspace_(workspace), blank_(blank), reserved_(reserved),
          batch_major_(batchMajor)
    {
    }

    bool cost_and_grad(const ProbT *acts, ProbT *grads, ProbT *costs, const int32_t *labels,
                       const int32_t *labelLengths, const int32_t *inputLengths) const
    {
        return seqloss::ParallelForItems(minibatch_, [&](int64_t begin, int64_t end) {
            for (int64_t b = begin; b < end; ++b) {
                Item item = Locate(b, labels, labelLengths, inputLengths);
                // The emissions are copied out before the gradient is cleared, so the item's
                // scores are read in time even if grads and acts are the same buffer.
                gather_emissions(acts, item);
                // The backward pass writes only classes that lie on a lattice arc; the other
                // classes and the padding beyond T and U keep the 0 set here. In the batch-major
                // layout an item is one contiguous block, otherwise its rows are interleaved with
                // those of other items.
                if (batch_major_) {
                    std::memset(grads + item.actBase, 0,
                                sizeof(ProbT) * static_cast<size_t>(int64_t{max_time_} * max_label_positions_ *
                                                                    num_classes_));
                } else {
                    ClearTimeMajorGradient(grads, b);
                }
                const ProbT llf = forward_pass(item);
                const ProbT llb = backward_pass_and_grad(grads, item);
                // Both passes sum the same paths, so they should differ by rounding only. A larger
                // gap is printed, but the forward cost is still stored and the run continues.
                const double diff = static_cast<double>(std::fabs(llf - llb));
                if (diff > 0.1) {
                    std::printf("WARNING: Forward backward likelihood mismatch %f\n", diff);
                }
                costs[b] = -llf;
            }
        });
    }

    // Runs the same gather and forward steps as cost_and_grad, so the costs are equal; the beta
    // part of the slot stays unused.
    bool score_forward(const ProbT *acts, ProbT *costs, const int32_t *labels, const int32_t *labelLengths,
                       const int32_t *inputLengths) const
    {
        return seqloss::ParallelForItems(minibatch_, [&](int64_t begin, int64_t end) {
            for (int64_t b = begin; b < end; ++b) {
                Item item = Locate(b, labels, labelLengths, inputLengths);
                gather_emissions(acts, item);
                costs[b] = -forward_pass(item);
            }
        });
    }

private:
    struct Item {
        int64_t b;
        int64_t T;
        int64_t U;
        const int32_t *labels;
        int64_t actBase;  // element of (b, 0, 0, 0) in the batch-major layout
        ProbT *alpha;
        ProbT *beta;
        ProbT *emit;
    };

    Item Locate(int64_t b, const int32_t *labels, const int32_t *labelLengths, const int32_t *inputLengths) const
    {
        Item item;
        item.b = b;
        item.T = inputLengths[b];
        // Position u means that u labels have been emitted, from none to all, so 2 labels give 3
        // positions and an empty label row gives 1.
        item.U = int64_t{labelLengths[b]} + 1;
        // A label row is one entry shorter than the number of positions: with max_label_positions
        // 5 the stride is 4 and item 2 starts at labels[8].
        item.labels = labels + b * (int64_t{max_label_positions_} - 1);
        item.actBase = b * int64_t{max_time_} * max_label_positions_ * num_classes_;
        // Slots are spaced by the padded maxima but packed by the item's own T and U: T*U for
        // alpha, T*U for beta and 2*T*U for emit. With maxima 10 and 5 a slot has 200 floats; T =
        // 6, U = 3 uses 72 of them, with beta at 18 and emit at 36.
        const int64_t slotFloats = 4 * int64_t{max_time_} * max_label_positions_;
        ProbT *slot = static_cast<ProbT *>(workspace_) + b * slotFloats;
        item.alpha = slot;
        item.beta = slot + item.T * item.U;
        item.emit = slot + 2 * item.T * item.U;
        return item;
    }

    // Element of (item, t, u, v) in either layout, in 64-bit arithmetic.
    int64_t Index(int64_t b, int64_t t, int64_t u, int64_t v) const
    {
        const int64_t V = num_classes_;
        if (batch_major_) {
            return b * max_time_ * max_label_positions_ * V + (t * max_label_positions_ + u) * V + v;
        }
        // Here the order is time, position, item, class. With minibatch 2, max_time 2, 3 positions
        // and 4 classes, element (1, 0, 2, 3) is 4 + 2*8 + 3 = 23, against 24 + 8 + 3 = 35 in the
        // batch-major order.
        return b * V + (t * max_label_positions_ + u) * int64_t{minibatch_} * V + v;
    }

    void ClearTimeMajorGradient(ProbT *grads, int64_t b) const
    {
        for (int64_t t = 0; t < max_time_; ++t) {
            for (int64_t u = 0; u < max_label_positions_; ++u) {
                std::memset(grads + Index(b, t, u, 0), 0, sizeof(ProbT) * static_cast<size_t>(num_classes_));
            }
        }
    }

    void gather_emissions(const ProbT *acts, const Item &item) const
    {
        for (int64_t t = 0; t < item.T; ++t) {
            for (int64_t u = 0; u < item.U; ++u) {
                const int64_t n = t * item.U + u;
                item.emit[2 * n] = acts[Index(item.b, t, u, blank_)];
                // The last position has no label left to emit, so its second slot stays unset;
                // neither pass reads it.
                if (u < item.U - 1) {
                    item.emit[2 * n + 1] = acts[Index(item.b, t, u, item.labels[u])];
                }
            }
        }
    }

    ProbT forward_pass(const Item &item) const
    {
        const int64_t T = item.T;
        const int64_t U = item.U;
        auto B = [&](int64_t t, int64_t u) { return item.emit[2 * (t * U + u)]; };
        auto L = [&](int64_t t, int64_t u) { return item.emit[2 * (t * U + u) + 1]; };
        auto alpha = [&](int64_t t, int64_t u) -> ProbT & { return item.alpha[t * U + u]; };
        alpha(0, 0) = 0;
        // Each node needs its left neighbour in u and the one before it in t, so both loops must
        // ascend. The first time step is reached by labels only and the first position by blanks
        // only; node (0, 0) matches no branch and keeps log 1 = 0.
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t u = 0; u < U; ++u) {
                if (t == 0 && u > 0) {
                    alpha(0, u) = alpha(0, u - 1) + L(0, u - 1);
                } else if (t > 0 && u == 0) {
                    alpha(t, 0) = alpha(t - 1, 0) + B(t - 1, 0);
                } else if (t > 0 && u > 0) {
                    alpha(t, u) = LogSumExp(alpha(t, u - 1) + L(t, u - 1), alpha(t - 1, u) + B(t - 1, u));
                }
            }
        }
        // Every path ends with a blank at the last node. With T = 1 and no labels this is the only
        // factor, and the cost is minus the log-probability of that blank.
        return alpha(T - 1, U - 1) + B(T - 1, U - 1);
    }

    ProbT backward_pass_and_grad(ProbT *grads, const Item &item) const
    {
        const int64_t T = item.T;
        const int64_t U = item.U;
        auto B = [&](int64_t t, int64_t u) { return item.emit[2 * (t * U + u)]; };
        auto L = [&](int64_t t, int64_t u) { return item.emit[2 * (t * U + u) + 1]; };
        auto alpha = [&](int64_t t, int64_t u) { return item.alpha[t * U + u]; };
        auto beta = [&](int64_t t, int64_t u) -> ProbT & { return item.beta[t * U + u]; };
        // beta already includes the emissions from its node to the end, final blank included, so
        // beta(0, 0) is the full log-likelihood and can be compared with the forward result.
        beta(T - 1, U - 1) = B(T - 1, U - 1);
        for (int64_t t = T - 1; t >= 0; --t) {
            for (int64_t u = U - 1; u >= 0; --u) {
                if (u == U - 1 && t < T - 1) {
                    beta(t, U - 1) = beta(t + 1, U - 1) + B(t, U - 1);
                } else if (t == T - 1 && u < U - 1) {
                    beta(T - 1, u) = beta(T - 1, u + 1) + L(T - 1, u);
                } else if (t < T - 1 && u < U - 1) {
                    beta(t, u) = LogSumExp(beta(t, u + 1) + L(t, u), beta(t + 1, u) + B(t, u));
                }
            }
        }
        const ProbT ll = beta(0, 0);
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t u = 0; u < U; ++u) {
                // The gradient is for the cost with respect to a log-probability: minus the share
                // of the total likelihood that passes through this arc. Blanks at the last time
                // step lead nowhere except at the final node, so they keep gradient 0.
                if (t < T - 1) {
                    grads[Index(item.b, t, u, blank_)] = -std::exp(((beta(t + 1, u) + alpha(t, u)) + B(t, u)) - ll);
                }
                if (u < U - 1) {
                    grads[Index(item.b, t, u, item.labels[u])] =
                        -std::exp(((beta(t, u + 1) + alpha(t, u)) + L(t, u)) - ll);
                }
            }
        }
        // The final blank has no following beta and is set apart. As every path uses it, the value
        // is -1 up to rounding.
        grads[Index(item.b, T - 1, U - 1, blank_)] = -std::exp((alpha(T - 1, U - 1) + B(T - 1, U - 1)) - ll);
        return ll;
    }

    int32_t minibatch_;
    int32_t max_time_;
    int32_t max_label_positions_;
    int32_t num_classes_;
    void *workspace_;
    int32_t blank_;
    int32_t reserved_;
    bool batch_major_;
};

int32_t GetRnntWorkspaceSize(int32_t maxTime, int32_t maxLabelPositions, int32_t minibatch, bool alternativeSizing,
                             uint64_t *sizeBytes, uint64_t elementSize)
{
    if (sizeBytes == nullptr || maxTime < 1 || maxLabelPositions < 1 || minibatch < 1) {
        return kRnntInvalidValue;
    }
    // At most 2^31 * 2^31 * element size: checked against 64 bits before use.
    const unsigned __int128 p = static_cast<unsigned __int128>(maxLabelPositions) * elementSize * maxTime;
    // ComputeRnntLoss spaces its slots by the 4 * p form, so its workspace is sized with
    // alternativeSizing false. For maxTime 10, maxLabelPositions 5 and elementSize 4, p is 200:
    // 800 bytes per item, against 608 in the alternative form.
    const unsigned __int128 perItem = alternativeSizing ? 3 * p + 2 * elementSize : 4 * p;
    const unsigned __int128 total = perItem * static_cast<unsigned __int128>(minibatch);
    if (total > std::numeric_limits<uint64_t>::max()) {
        return kRnntInvalidValue;
    }
    *sizeBytes = static_cast<uint64_t>(total);
    return kRnntSuccess;
}

int32_t ComputeRnntLoss(const float *activations, float *gradients, const int32_t *labels,
                        const int32_t *labelLengths, const int32_t *inputLengths, int32_t numClasses,
                        int32_t minibatch, float *costs, void *workspace, RnntOptions options)
{
    if (activations == nullptr || labels == nullptr || labelLengths == nullptr || inputLengths == nullptr ||
        costs == nullptr || workspace == nullptr) {
        return kRnntInvalidValue;
    }
    if (options.max_time < 1 || options.max_label_positions < 1 || numClasses < 1 || minibatch < 1) {
        return kRnntInvalidValue;
    }
    if (options.blank_label < 0 || options.blank_label >= numClasses) {
        return kRnntInvalidValue;
    }
    // The lattice of every item must lie inside its workspace slot and its
    // activation block, and every label must name a class.
    const int64_t labelRow = int64_t{options.max_label_positions} - 1;
    // The whole batch is checked before the first item is computed, so a bad last item leaves
    // costs and gradients untouched. An input length of 0 is refused because the passes start or
    // end at T - 1; a label length of 0 is allowed.
    for (int64_t b = 0; b < minibatch; ++b) {
        if (inputLengths[b] < 1 || inputLengths[b] > options.max_time || labelLengths[b] < 0 ||
            labelLengths[b] > labelRow) {
            return kRnntInvalidValue;
        }
        // Only the labels within an item's length are checked, as the padding after them is never
        // read.
        for (int64_t u = 0; u < labelLengths[b]; ++u) {
            const int32_t label = labels[b * labelRow + u];
            if (label < 0 || label >= numClasses) {
                return kRnntInvalidValue;
            }
        }
    }
    CpuRNNT<float> rnnt(minibatch, options.max_time, options.max_label_positions, numClasses, workspace,
                        options.blank_label, options.reserved1, options.batch_major);
    const bool done = gradients == nullptr
                          ? rnnt.score_forward(activations, costs, labels, labelLengths, inputLengths)
                          : rnnt.cost_and_grad(activations, gradients, costs, labels, labelLengths, inputLengths);
    return done ? kRnntSuccess : kRnntInvalidValue;
}

} // namespace aicpu
