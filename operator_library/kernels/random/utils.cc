// Seeding and draw primitives of the random kernels. Built without
// floating-point contraction: the only fused multiply-adds are the explicit
// std::fma calls, so results do not depend on the compiler's choices.
#include "utils.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <type_traits>

#include "aicpu/log.h"

namespace aicpu {
namespace random {
namespace {

// Chooses seeds and turns mt19937 outputs into floats, doubles, bounded integers and normal pairs.
// The normal draws build on the canonical ones through PolarPair, and SavingNormal spreads a pair
// over two calls. The caller owns the engine, so the number and order of outputs a draw consumes
// affect the values drawn after it. The override held here is the state shared between threads,
// hence the atomic.
std::atomic<RandomDeviceFn> g_deviceOverride{nullptr};

uint64_t Increment(int64_t v)
{
    // Unsigned addition wraps where signed overflow would be undefined: INT64_MAX becomes
    // INT64_MIN once cast back, and -1 becomes 0.
    return static_cast<uint64_t>(v) + 1U;
}

} // namespace

uint32_t ReadRandomDevice()
{
    RandomDeviceFn fn = g_deviceOverride.load(std::memory_order_acquire);
    if (fn != nullptr) {
        return fn();
    }
    std::random_device device("default");
    return static_cast<uint32_t>(device());
}

RandomDeviceFn SetRandomDeviceForTest(RandomDeviceFn fn)
{
    // The previous function is returned so that a caller can put it back; passing null restores
    // the real device.
    return g_deviceOverride.exchange(fn, std::memory_order_acq_rel);
}

uint64_t GetRNG(int64_t *seed, int64_t *seed2)
{
    KERNEL_LOG_DEBUG("Before compute, seed, seed2: [%lld], [%lld]", static_cast<long long>(*seed),
                     static_cast<long long>(*seed2));
    uint64_t result;
    // seed2 takes precedence, and just the cell that was used advances: (7, 5) returns 5 and
    // leaves (7, 6). A seed2 of -1 advances to 0, so the next call falls back to seed.
    if (*seed2 != 0) {
        result = static_cast<uint64_t>(*seed2);
        *seed2 = static_cast<int64_t>(Increment(*seed2));
    } else if (*seed != 0) {
        result = static_cast<uint64_t>(*seed);
        *seed = static_cast<int64_t>(Increment(*seed));
    } else {
        // The device is opened only here, where a seed is really needed.
        result = ReadRandomDevice();
    }
    KERNEL_LOG_DEBUG("After compute, seed, seed2, RNG_seed: [%lld], [%lld], [%llu]", static_cast<long long>(*seed),
                     static_cast<long long>(*seed2), static_cast<unsigned long long>(result));
    return result;
}

float CanonicalFloat(std::mt19937 &engine)
{
    return CanonicalFloatFromBits(static_cast<uint32_t>(engine()));
}

float CanonicalFloatFromBits(uint32_t g)
{
    // Every g of 2^32 - 128 or more rounds to 2^32; those map to the largest
    // float below 1 so the result stays in [0, 1).
    float r = static_cast<float>(g);
    r = r + 0.0f;
    r = r * 0x1p-32f;
    if (r >= 1.0f) {
        r = std::nextafter(1.0f, 0.0f);
    }
    return r;
}

double CanonicalDouble(std::mt19937 &engine)
{
    // Two separate statements fix which output is the low word; inside one expression the
    // evaluation order of the two calls would be unspecified.
    const uint32_t g1 = static_cast<uint32_t>(engine());
    const uint32_t g2 = static_cast<uint32_t>(engine());
    double r = static_cast<double>(g1) + static_cast<double>(g2) * 0x1p32;
    r = r * 0x1p-64;
    // Outputs near the maximum round up to 2^64 in the sum, which would give 1.0 and leave the
    // half-open range.
    if (r >= 1.0) {
        r = std::nextafter(1.0, 0.0);
    }
    return r;
}

int32_t BoundedInt(std::mt19937 &engine, int32_t a, int32_t b)
{
    // b must not be below a. Both are widened first because the difference can exceed int32, as
    // with -2000000000 and 2000000000.
    const uint64_t r = static_cast<uint64_t>(static_cast<int64_t>(b) - static_cast<int64_t>(a));
    const uint64_t k = r + 1U;
    // For [0, 2], k is 3, scale is 1431655765 and limit is 4294967295, so just the largest engine
    // output is redrawn. Rejecting from limit up gives each result the same number of outputs.
    const uint64_t scale = 0xFFFFFFFFULL / k;
    const uint64_t limit = k * scale;
    uint64_t g;
    do {
        g = static_cast<uint32_t>(engine());
    } while (g >= limit);
    return static_cast<int32_t>(static_cast<int64_t>(a) + static_cast<int64_t>(g / scale));
}

namespace {

template <typename T, typename Draw>
NormalPair<T> PolarPair(std::mt19937 &engine, Draw draw)
{
    T x;
    T y;
    T r2;
    do {
        const T u1 = draw(engine);
        const T u2 = draw(engine);
        x = std::fma(T(2), u1, T(-1));
        y = std::fma(T(2), u2, T(-1));
        const T yy = y * y;
        r2 = std::fma(x, x, yy);
    } while (r2 > T(1) || r2 == T(0));
    const T lg = std::log(r2);
    // r2 is at most 1 here, so its logarithm is not positive and the square root gets a
    // non-negative argument.
    const T scaled = lg * T(-2);
    const T m = std::sqrt(scaled / r2);
    // The value from the second draw comes first in the pair; swapping them would change the order
    // in which SavingNormal delivers them.
    return {y * m, x * m};
}

} // namespace

NormalPair<float> PolarNormalFloat(std::mt19937 &engine)
{
    return PolarPair<float>(engine, CanonicalFloat);
}

NormalPair<double> PolarNormalDouble(std::mt19937 &engine)
{
    return PolarPair<double>(engine, CanonicalDouble);
}

template <typename T>
T SavingNormal<T>::operator()(std::mt19937 &engine)
{
    // A saved value is returned without touching the engine, even if the caller passes a different
    // engine than the one it was drawn from.
    if (saved_) {
        saved_ = false;
        return value_;
    }
    NormalPair<T> pair;
    if constexpr (std::is_same_v<T, float>) {
        pair = PolarNormalFloat(engine);
    } else {
        pair = PolarNormalDouble(engine);
    }
    saved_ = true;
    value_ = pair.second;
    return pair.first;
}

// The operator is defined in this source file, so other files can link just the types instantiated
// here.
template class SavingNormal<float>;
template class SavingNormal<double>;

} // namespace random
} // namespace aicpu
