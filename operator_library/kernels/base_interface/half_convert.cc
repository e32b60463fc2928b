#include "half_convert.h"

#include <cstring>

#include "fp16.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace aicpu {
namespace fp16 {

void FloatToHalfArrayScalar(const float *in, uint16_t *out, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        float f;
        std::memcpy(&f, in + i, sizeof(f));
        const uint16_t h = FloatToHalf(f);
        std::memcpy(out + i, &h, sizeof(h));
    }
}

void HalfToFloatArrayScalar(const uint16_t *in, float *out, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        uint16_t h;
        std::memcpy(&h, in + i, sizeof(h));
        const float f = HalfToFloat(h);
        std::memcpy(out + i, &f, sizeof(f));
    }
}

#if defined(__x86_64__)
namespace {

// Eight floats to eight halves. The hardware rounds to nearest even like the
// scalar path; NaN lanes are replaced by the scalar path's sign | 0x7E00.
__attribute__((target("avx2,f16c"))) void FloatToHalfVector(const float *in, uint16_t *out, size_t n)
{
    const __m256i signMask = _mm256_set1_epi32(0x8000);
    const __m256i quietNan = _mm256_set1_epi32(0x7E00);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(in + i);
        __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        const __m256 nan = _mm256_cmp_ps(v, v, _CMP_UNORD_Q);
        if (!_mm256_testz_ps(nan, nan)) {
            const __m256i bits = _mm256_castps_si256(v);
            const __m256i fix32 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(bits, 16), signMask), quietNan);
            const __m128i fix = _mm_packus_epi32(_mm256_castsi256_si128(fix32), _mm256_extracti128_si256(fix32, 1));
            const __m256i nan32 = _mm256_castps_si256(nan);
            const __m128i nan16 =
                _mm_packs_epi32(_mm256_castsi256_si128(nan32), _mm256_extracti128_si256(nan32, 1));
            h = _mm_blendv_epi8(h, fix, nan16);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), h);
    }
    FloatToHalfArrayScalar(in + i, out + i, n - i);
}

// Eight halves to eight floats. Widening is exact; a NaN lane (exponent all
// ones, mantissa nonzero) is rebuilt from its bits, since the hardware would
// set the quiet bit of a signalling NaN.
__attribute__((target("avx2,f16c"))) void HalfToFloatVector(const uint16_t *in, float *out, size_t n)
{
    const __m256i expMask = _mm256_set1_epi32(0x7C00);
    const __m256i mantMask = _mm256_set1_epi32(0x03FF);
    const __m256i signMask = _mm256_set1_epi32(0x8000);
    const __m256i infBits = _mm256_set1_epi32(0x7F800000);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        __m256 f = _mm256_cvtph_ps(h);
        const __m256i w = _mm256_cvtepu16_epi32(h);
        const __m256i nan = _mm256_andnot_si256(_mm256_cmpeq_epi32(_mm256_and_si256(w, mantMask), _mm256_setzero_si256()),
                                                _mm256_cmpeq_epi32(_mm256_and_si256(w, expMask), expMask));
        if (!_mm256_testz_si256(nan, nan)) {
            const __m256i rebuilt =
                _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(w, signMask), 16), infBits),
                                _mm256_slli_epi32(_mm256_and_si256(w, mantMask), 13));
            f = _mm256_blendv_ps(f, _mm256_castsi256_ps(rebuilt), _mm256_castsi256_ps(nan));
        }
        _mm256_storeu_ps(out + i, f);
    }
    HalfToFloatArrayScalar(in + i, out + i, n - i);
}

bool DetectVectorPath()
{
    __builtin_cpu_init();
    // F16C is read from CPUID leaf 1 directly: not every compiler's
    // __builtin_cpu_supports knows its name. AVX2 support also says the
    // system saves the vector registers F16C works on.
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
    return __builtin_cpu_supports("avx2") && f16c;
}

} // namespace

bool HalfVectorPathAvailable()
{
    static const bool available = DetectVectorPath();
    return available;
}
#elif defined(__aarch64__)
namespace {

// Loads and stores through byte vectors, as the arrays may be unaligned.
inline float32x4_t LoadFloats(const float *p)
{
    return vreinterpretq_f32_u8(vld1q_u8(reinterpret_cast<const uint8_t *>(p)));
}

inline uint16x8_t LoadHalves(const uint16_t *p)
{
    return vreinterpretq_u16_u8(vld1q_u8(reinterpret_cast<const uint8_t *>(p)));
}

inline void StoreFloats(float *p, float32x4_t v)
{
    vst1q_u8(reinterpret_cast<uint8_t *>(p), vreinterpretq_u8_f32(v));
}

inline void StoreHalves(uint16_t *p, uint16x8_t v)
{
    vst1q_u8(reinterpret_cast<uint8_t *>(p), vreinterpretq_u8_u16(v));
}

// The scalar path's half NaN of a float NaN: its sign | 0x7E00.
inline uint32x4_t QuietHalfNan(float32x4_t v)
{
    const uint32x4_t sign = vandq_u32(vshrq_n_u32(vreinterpretq_u32_f32(v), 16), vdupq_n_u32(0x8000));
    return vorrq_u32(sign, vdupq_n_u32(0x7E00));
}

// Eight floats to eight halves. The conversion rounds to nearest even (the
// default rounding mode) like the scalar path; it would keep part of a NaN's
// payload, so NaN lanes take the scalar path's sign | 0x7E00 instead.
void FloatToHalfVector(const float *in, uint16_t *out, size_t n)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const float32x4_t lo = LoadFloats(in + i);
        const float32x4_t hi = LoadFloats(in + i + 4);
        uint16x8_t h = vreinterpretq_u16_f16(vcvt_high_f16_f32(vcvt_f16_f32(lo), hi));
        // All ones in the lanes that are not NaN.
        const uint16x8_t number = vcombine_u16(vmovn_u32(vceqq_f32(lo, lo)), vmovn_u32(vceqq_f32(hi, hi)));
        if (vminvq_u16(number) != 0xFFFF) {
            const uint16x8_t nan = vcombine_u16(vmovn_u32(QuietHalfNan(lo)), vmovn_u32(QuietHalfNan(hi)));
            h = vbslq_u16(number, h, nan);
        }
        StoreHalves(out + i, h);
    }
    FloatToHalfArrayScalar(in + i, out + i, n - i);
}

// The lanes of w (halves widened to 32 bits) that hold a NaN: exponent all
// ones, mantissa nonzero.
inline uint32x4_t HalfNanLanes(uint32x4_t w)
{
    const uint32x4_t expMask = vdupq_n_u32(0x7C00);
    return vandq_u32(vceqq_u32(vandq_u32(w, expMask), expMask), vtstq_u32(w, vdupq_n_u32(0x03FF)));
}

// A half NaN widened with its payload as it stands (the conversion would set
// the quiet bit of a signalling NaN).
inline float32x4_t WidenedNan(uint32x4_t w)
{
    const uint32x4_t sign = vshlq_n_u32(vandq_u32(w, vdupq_n_u32(0x8000)), 16);
    const uint32x4_t mant = vshlq_n_u32(vandq_u32(w, vdupq_n_u32(0x03FF)), 13);
    return vreinterpretq_f32_u32(vorrq_u32(vorrq_u32(sign, vdupq_n_u32(0x7F800000)), mant));
}

// Eight halves to eight floats. Widening is exact; NaN lanes are rebuilt
// from their bits.
void HalfToFloatVector(const uint16_t *in, float *out, size_t n)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint16x8_t h = LoadHalves(in + i);
        const float16x8_t hf = vreinterpretq_f16_u16(h);
        float32x4_t lo = vcvt_f32_f16(vget_low_f16(hf));
        float32x4_t hi = vcvt_high_f32_f16(hf);
        const uint32x4_t wLo = vmovl_u16(vget_low_u16(h));
        const uint32x4_t wHi = vmovl_high_u16(h);
        const uint32x4_t nanLo = HalfNanLanes(wLo);
        const uint32x4_t nanHi = HalfNanLanes(wHi);
        if (vmaxvq_u32(vorrq_u32(nanLo, nanHi)) != 0) {
            lo = vbslq_f32(nanLo, WidenedNan(wLo), lo);
            hi = vbslq_f32(nanHi, WidenedNan(wHi), hi);
        }
        StoreFloats(out + i, lo);
        StoreFloats(out + i + 4, hi);
    }
    HalfToFloatArrayScalar(in + i, out + i, n - i);
}

} // namespace

// Advanced SIMD and its half-precision conversions are part of every
// AArch64 processor: the vector path is chosen when the unit is built.
bool HalfVectorPathAvailable()
{
    return true;
}
#else
bool HalfVectorPathAvailable()
{
    return false;
}
#endif

void FloatToHalfArray(const float *in, uint16_t *out, size_t n)
{
#if defined(__x86_64__) || defined(__aarch64__)
    if (HalfVectorPathAvailable()) {
        FloatToHalfVector(in, out, n);
        return;
    }
#endif
    FloatToHalfArrayScalar(in, out, n);
}

void HalfToFloatArray(const uint16_t *in, float *out, size_t n)
{
#if defined(__x86_64__) || defined(__aarch64__)
    if (HalfVectorPathAvailable()) {
        HalfToFloatVector(in, out, n);
        return;
    }
#endif
    HalfToFloatArrayScalar(in, out, n);
}

} // namespace fp16
} // namespace aicpu
