// Row kernels the engine models share.
#include <hw/pixel_rows.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

void hw_split_pairs(const uint8_t *row, unsigned pairs, bool swap, uint8_t *a, uint8_t *b)
{
    if (swap) {
        uint8_t *t = a;
        a = b;
        b = t;
    }
    unsigned x = 0;
#if defined(__SSE2__)
    const __m128i low = _mm_set1_epi16(0x00FF);
    for (; x + 16 <= pairs; x += 16) {
        __m128i p0 = _mm_loadu_si128((const __m128i *)(row + 2 * x));
        __m128i p1 = _mm_loadu_si128((const __m128i *)(row + 2 * x + 16));
        __m128i first = _mm_packus_epi16(_mm_and_si128(p0, low), _mm_and_si128(p1, low));
        __m128i second = _mm_packus_epi16(_mm_srli_epi16(p0, 8), _mm_srli_epi16(p1, 8));
        _mm_storeu_si128((__m128i *)(a + x), first);
        _mm_storeu_si128((__m128i *)(b + x), second);
    }
#elif defined(__ARM_NEON)
    for (; x + 16 <= pairs; x += 16) {
        uint8x16x2_t p = vld2q_u8(row + 2 * x);
        vst1q_u8(a + x, p.val[0]);
        vst1q_u8(b + x, p.val[1]);
    }
#endif
    for (; x < pairs; x++) {
        a[x] = row[2 * x];
        b[x] = row[2 * x + 1];
    }
}

void hw_join_pairs(const uint8_t *a, const uint8_t *b, unsigned pairs, uint8_t *row)
{
    unsigned x = 0;
#if defined(__SSE2__)
    for (; x + 16 <= pairs; x += 16) {
        __m128i va = _mm_loadu_si128((const __m128i *)(a + x));
        __m128i vb = _mm_loadu_si128((const __m128i *)(b + x));
        _mm_storeu_si128((__m128i *)(row + 2 * x), _mm_unpacklo_epi8(va, vb));
        _mm_storeu_si128((__m128i *)(row + 2 * x + 16), _mm_unpackhi_epi8(va, vb));
    }
#elif defined(__ARM_NEON)
    for (; x + 16 <= pairs; x += 16) {
        uint8x16x2_t p;
        p.val[0] = vld1q_u8(a + x);
        p.val[1] = vld1q_u8(b + x);
        vst2q_u8(row + 2 * x, p);
    }
#endif
    for (; x < pairs; x++) {
        row[2 * x] = a[x];
        row[2 * x + 1] = b[x];
    }
}

void hw_swap_pairs(const uint8_t *row, unsigned pairs, uint8_t *out)
{
    unsigned x = 0;
#if defined(__SSE2__)
    for (; x + 8 <= pairs; x += 8) {
        __m128i v = _mm_loadu_si128((const __m128i *)(row + 2 * x));
        _mm_storeu_si128((__m128i *)(out + 2 * x), _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)));
    }
#elif defined(__ARM_NEON)
    for (; x + 8 <= pairs; x += 8)
        vst1q_u8(out + 2 * x, vrev16q_u8(vld1q_u8(row + 2 * x)));
#endif
    for (; x < pairs; x++) {
        out[2 * x] = row[2 * x + 1];
        out[2 * x + 1] = row[2 * x];
    }
}

uint64_t hw_row_sse(const uint8_t *a, const uint8_t *b, unsigned n)
{
    uint64_t sum = 0;
    unsigned x = 0;
    // The vector sums are flushed into `sum` every kFlush blocks of 16
    // samples, long before a 32-bit lane could overflow (each block adds at
    // most 4 * 255^2 to a lane).
    constexpr unsigned kFlush = 1024;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    while (x + 16 <= n) {
        __m128i acc = zero;
        for (unsigned k = 0; k < kFlush && x + 16 <= n; k++, x += 16) {
            __m128i va = _mm_loadu_si128((const __m128i *)(a + x));
            __m128i vb = _mm_loadu_si128((const __m128i *)(b + x));
            __m128i lo = _mm_sub_epi16(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero));
            __m128i hi = _mm_sub_epi16(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero));
            acc = _mm_add_epi32(acc, _mm_madd_epi16(lo, lo));
            acc = _mm_add_epi32(acc, _mm_madd_epi16(hi, hi));
        }
        // Four lanes of at most 2^31 each, as unsigned 64-bit sums.
        __m128i wide = _mm_add_epi64(_mm_unpacklo_epi32(acc, zero), _mm_unpackhi_epi32(acc, zero));
        uint64_t lanes[2];
        _mm_storeu_si128((__m128i *)lanes, wide);
        sum += lanes[0] + lanes[1];
    }
#elif defined(__ARM_NEON)
    while (x + 16 <= n) {
        uint32x4_t acc = vdupq_n_u32(0);
        for (unsigned k = 0; k < kFlush && x + 16 <= n; k++, x += 16) {
            uint8x16_t d = vabdq_u8(vld1q_u8(a + x), vld1q_u8(b + x));
            acc = vpadalq_u16(acc, vmull_u8(vget_low_u8(d), vget_low_u8(d)));
            acc = vpadalq_u16(acc, vmull_u8(vget_high_u8(d), vget_high_u8(d)));
        }
        sum += vaddvq_u64(vpaddlq_u32(acc));
    }
#endif
    for (; x < n; x++) {
        int d = (int)a[x] - (int)b[x];
        sum += (uint64_t)(d * d);
    }
    return sum;
}
