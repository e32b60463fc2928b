// Seeding and draw primitives shared by the random kernels.
//
// GetRNG picks one launch's engine seed from the two int64 seed cells and
// advances the chosen cell. The draw primitives below are written out by hand
// (the standard distributions differ between library versions) so a given
// seed reproduces the same values everywhere.
#ifndef TOLVANE_RANDOM_UTILS_H
#define TOLVANE_RANDOM_UTILS_H

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "aicpu/kernel_support.h"
#include "aicpu/log.h"

namespace aicpu {
namespace random {

// Reads one 32-bit value from the system's nondeterministic source. Every
// random-device read of the random kernels goes through here; the device is
// opened only for the read and may throw if it cannot be opened.
uint32_t ReadRandomDevice();

// Replaces the random device for tests (nullptr restores it). Returns the
// previous override.
using RandomDeviceFn = uint32_t (*)();
RandomDeviceFn SetRandomDeviceForTest(RandomDeviceFn fn);

// seed2 wins when nonzero, then seed; the chosen cell is incremented
// (wrapping). With both cells 0 the seed comes from the random device and
// neither cell changes.
uint64_t GetRNG(int64_t *seed, int64_t *seed2);

// Single-precision value in [0, 1) from one engine output.
float CanonicalFloat(std::mt19937 &engine);
// The same conversion of a given engine output g.
float CanonicalFloatFromBits(uint32_t g);
// Double-precision value in [0, 1) from two engine outputs.
double CanonicalDouble(std::mt19937 &engine);
// Integer in [a, b] (a <= b) by division-based rejection.
int32_t BoundedInt(std::mt19937 &engine, int32_t a, int32_t b);

// Polar (Marsaglia) normal pair: first is delivered, second may be saved.
template <typename T>
struct NormalPair {
    T first;
    T second;
};
NormalPair<float> PolarNormalFloat(std::mt19937 &engine);
NormalPair<double> PolarNormalDouble(std::mt19937 &engine);

// Polar normal generator that keeps the second value of a pair for the next
// request.
template <typename T>
class SavingNormal {
public:
    T operator()(std::mt19937 &engine);

private:
    bool saved_ = false;
    T value_ = 0;
};

} // namespace random
} // namespace aicpu

#endif // TOLVANE_RANDOM_UTILS_H
