/*
 * RNN-T loss core: transducer costs and gradients of a minibatch over the
 * time x label-position lattice, in 32-bit floats, with all scratch in a
 * caller-supplied workspace (one slot per item sized for the largest
 * lattice). The inputs are log-probabilities already.
 */
#ifndef SEQUENCE_LOSS_RNNT_CORE_H
#define SEQUENCE_LOSS_RNNT_CORE_H

#include <cstdint>

namespace aicpu {

constexpr int32_t kRnntSuccess = 0;
constexpr int32_t kRnntInvalidValue = 2;

struct RnntOptions {
    int32_t reserved0 = 0;
    int32_t reserved1 = 0;  // copied into the computation state, unused
    int32_t blank_label = 0;
    int32_t max_time = 0;
    int32_t max_label_positions = 0;
    bool batch_major = true;
};

// Workspace bytes for a minibatch; status 2 (size untouched) when a dim is
// below 1 or the size does not fit in 64 bits.
int32_t GetRnntWorkspaceSize(int32_t maxTime, int32_t maxLabelPositions, int32_t minibatch, bool alternativeSizing,
                             uint64_t *sizeBytes, uint64_t elementSize);

// Costs (and gradients when gradients is not null) of every item. Status 2
// with nothing written for null pointers, dims below 1, or per-item lengths,
// labels or the blank outside the bounds of the layout; status 2 also when
// the sharder did not run every item.
int32_t ComputeRnntLoss(const float *activations, float *gradients, const int32_t *labels,
                        const int32_t *labelLengths, const int32_t *inputLengths, int32_t numClasses,
                        int32_t minibatch, float *costs, void *workspace, RnntOptions options);

} // namespace aicpu

#endif // SEQUENCE_LOSS_RNNT_CORE_H
