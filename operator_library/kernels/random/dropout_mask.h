// Dropout keep-masks from a counter-based generator of AES rounds.
//
// Each of the two mask kernels keeps one generator state for the process:
// seeded by the kernel's first launch from the "seed"/"seed2" attributes
// (the random device when both are 0), then a 128-bit counter that every
// generating launch advances. The state is guarded by a mutex and a launch
// reserves its counter range before generating, so concurrent launches never
// reuse a counter (and never produce the same mask).
#ifndef TOLVANE_RANDOM_DROPOUT_MASK_H
#define TOLVANE_RANDOM_DROPOUT_MASK_H

#include <cstdint>
#include <mutex>
#include <string>

#include "aicpu/kernel_base.h"

namespace aicpu {
namespace random {

struct MaskKey {
    uint64_t k0 = 0;
    uint64_t k1 = 0;
};

struct MaskCounter {
    uint64_t low = 0;
    uint64_t high = 0;
};

class MaskGeneratorState {
public:
    // Seeds on the first call only; later calls leave the state alone.
    void SeedOnce(int64_t seed, int64_t seed2);
    // The key and the counter of this launch; the counter advances by
    // `advance` (128-bit) before the lock is released.
    void Reserve(uint64_t advance, MaskKey &key, MaskCounter &counter);
    // Current state, for tests and logs.
    void Peek(bool &unseeded, MaskKey &key, MaskCounter &counter);
    // Sets the whole state. Only tests call it, to run the same launches
    // twice from one starting point.
    void RestoreForTest(bool unseeded, const MaskKey &key, const MaskCounter &counter);

private:
    std::mutex mutex_;
    bool unseeded_ = true;
    MaskKey key_;
    MaskCounter counter_;
};

MaskCounter AddCounter(MaskCounter c, uint64_t lowAdd, uint64_t highAdd);

} // namespace random

// The process-wide states of DropoutGenMask and DropoutGenMaskV3.
random::MaskGeneratorState &DropOutGenMaskState();
random::MaskGeneratorState &DropOutGenMaskV3State();

namespace random {

// Mask bytes of blocks [begin, end) for a launch with threshold t, key and
// counter at the launch start. Bit form: 16 bytes, 128 bits per block; byte
// form: 16 bytes, one per element.
void GenerateBitMaskBlocks(uint8_t *mask, int64_t begin, int64_t end, uint32_t t, const MaskKey &key,
                           const MaskCounter &counter);
void GenerateByteMaskBlocks(uint8_t *mask, int64_t begin, int64_t end, uint32_t t, const MaskKey &key,
                            const MaskCounter &counter);

// Shared launch of the two kernels: parses the count and the keep
// probability, then writes the mask.
class DropOutGenMaskBase : public KernelBase {
public:
    DropOutGenMaskBase(const std::string &name, bool bitMask, MaskGeneratorState &state)
        : KernelBase(name), bitMask_(bitMask), state_(state)
    {
    }

protected:
    uint32_t ParseKernelParam() override;
    uint32_t DoCompute() override;

    int64_t seed_ = 0;
    int64_t seed2_ = 0;
    float prob_ = 0.0f;
    uint64_t count_ = 0;

private:
    bool bitMask_;
    MaskGeneratorState &state_;
};

} // namespace random
} // namespace aicpu

#endif // TOLVANE_RANDOM_DROPOUT_MASK_H
