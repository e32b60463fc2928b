// Fisher-Yates shuffle of a prefix with a 32-bit engine, drawing exactly as
// the GNU C++ library's shuffle does (paired draws for short ranges) so a
// given seed reproduces the same permutation on every build.
#ifndef TOLVANE_RANDOM_SHUFFLE_H
#define TOLVANE_RANDOM_SHUFFLE_H

#include <cstdint>
#include <random>
#include <utility>

namespace aicpu {
namespace random {

// Uniform in [0, m - 1] (m >= 1) by division-based rejection.
inline uint64_t UniformBelow(std::mt19937 &engine, uint64_t m)
{
    const uint64_t scaling = 0xFFFFFFFFULL / m;
    const uint64_t limit = m * scaling;
    uint64_t u;
    do {
        u = static_cast<uint32_t>(engine());
    } while (u >= limit);
    return u / scaling;
}

template <typename T>
void ShufflePrefix(T *out, uint64_t n, std::mt19937 &engine)
{
    if (n < 2) {
        return;
    }
    if (n <= 65535) {
        uint64_t k = 1;
        if (n % 2 == 0) {
            std::swap(out[1], out[UniformBelow(engine, 2)]);
            k = 2;
        }
        for (; k < n; k += 2) {
            const uint64_t s = k + 1;
            const uint64_t x = UniformBelow(engine, s * (s + 1));
            std::swap(out[k], out[x / (s + 1)]);
            std::swap(out[k + 1], out[x % (s + 1)]);
        }
        return;
    }
    for (uint64_t k = 1; k < n; ++k) {
        std::swap(out[k], out[UniformBelow(engine, k + 1)]);
    }
}

} // namespace random
} // namespace aicpu

#endif // TOLVANE_RANDOM_SHUFFLE_H
