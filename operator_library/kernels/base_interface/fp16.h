/*
 * IEEE binary16 conversions done on the bits, so the rounding and the NaN
 * handling do not depend on compiler flags or on hardware support.
 * (Kept in this area until the framework carries a half-precision helper.)
 */
#ifndef TOLVANE_BASE_INTERFACE_FP16_H
#define TOLVANE_BASE_INTERFACE_FP16_H

#include <cstdint>
#include <cstring>

namespace aicpu {
namespace fp16 {

inline uint32_t FloatBits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

inline float BitsFloat(uint32_t u)
{
    float f;
    std::memcpy(&f, &u, sizeof(f));
    return f;
}

// Exact widening; NaN payloads and signs are kept.
inline float HalfToFloat(uint16_t h)
{
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t exp = (h >> 10) & 0x1Fu;
    const uint32_t mant = h & 0x3FFu;
    if (exp == 0x1Fu) {
        return BitsFloat(sign | 0x7F800000u | (mant << 13));
    }
    if (exp == 0) {
        // Zero or subnormal: mant x 2^-24, exact in float.
        const float mag = static_cast<float>(mant) * 0x1p-24f;
        return sign != 0 ? -mag : mag;
    }
    return BitsFloat(sign | ((exp + 112u) << 23) | (mant << 13));
}

// Exact widening to double; a NaN keeps its payload as it stands (a
// float-to-double conversion would set the quiet bit of a signalling one).
inline double HalfToDouble(uint16_t h)
{
    if ((h & 0x7C00u) == 0x7C00u && (h & 0x3FFu) != 0) {
        const uint64_t bits = (static_cast<uint64_t>(h & 0x8000u) << 48) | 0x7FF0000000000000ull |
                              (static_cast<uint64_t>(h & 0x3FFu) << 42);
        double d;
        std::memcpy(&d, &bits, sizeof(d));
        return d;
    }
    return static_cast<double>(HalfToFloat(h));
}

// Nearest half, ties to even; beyond the range gives infinity, below the
// smallest normal gives a subnormal or zero; any NaN gives the quiet NaN
// 0x7E00 with the sign kept.
inline uint16_t FloatToHalf(float f)
{
    const uint32_t x = FloatBits(f);
    const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
    uint32_t ax = x & 0x7FFFFFFFu;
    if (ax > 0x7F800000u) {
        return static_cast<uint16_t>(sign | 0x7E00u);
    }
    if (ax >= 0x477FF000u) {  // 65520 and above round to infinity
        return static_cast<uint16_t>(sign | 0x7C00u);
    }
    if (ax < 0x38800000u) {  // below 2^-14: subnormal half
        // Adding 0.5 puts the half's last place at the float's last place,
        // so the addition itself rounds to nearest even.
        const float t = BitsFloat(ax) + 0.5f;
        return static_cast<uint16_t>(sign | (FloatBits(t) - 0x3F000000u));
    }
    const uint32_t odd = (ax >> 13) & 1u;
    ax += 0xC8000000u + 0xFFFu + odd;  // rebias exponent (-112 << 23), round
    return static_cast<uint16_t>(sign | (ax >> 13));
}

} // namespace fp16
} // namespace aicpu

#endif // TOLVANE_BASE_INTERFACE_FP16_H
