#include "half_convert.h"

#include <cstring>

#include "fp16.h"

#if defined(__x86_64__)
#include <immintrin.h>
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
__attribute__((target("avx2,f16c"))) void FloatToHalfAvx2(const float *in, uint16_t *out, size_t n)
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
__attribute__((target("avx2,f16c"))) void HalfToFloatAvx2(const uint16_t *in, float *out, size_t n)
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
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
}

} // namespace

bool HalfVectorPathAvailable()
{
    static const bool available = DetectVectorPath();
    return available;
}

void FloatToHalfArray(const float *in, uint16_t *out, size_t n)
{
    if (HalfVectorPathAvailable()) {
        FloatToHalfAvx2(in, out, n);
    } else {
        FloatToHalfArrayScalar(in, out, n);
    }
}

void HalfToFloatArray(const uint16_t *in, float *out, size_t n)
{
    if (HalfVectorPathAvailable()) {
        HalfToFloatAvx2(in, out, n);
    } else {
        HalfToFloatArrayScalar(in, out, n);
    }
}
#else
bool HalfVectorPathAvailable()
{
    return false;
}

void FloatToHalfArray(const float *in, uint16_t *out, size_t n)
{
    FloatToHalfArrayScalar(in, out, n);
}

void HalfToFloatArray(const uint16_t *in, float *out, size_t n)
{
    HalfToFloatArrayScalar(in, out, n);
}
#endif

} // namespace fp16
} // namespace aicpu
