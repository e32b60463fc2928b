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
