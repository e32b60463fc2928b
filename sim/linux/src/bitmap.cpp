// Bit searches and bitmap operations.
#include "internal.h"

#include <linux/bitmap.h>
#include <linux/slab.h>

namespace {
// Words are read atomically: searches may run beside set_bit/clear_bit.
unsigned long word(const unsigned long *addr, unsigned long i) { return __atomic_load_n(addr + i, __ATOMIC_RELAXED); }

// Shared search for both kinds of bit: with invert 0 it looks for a set bit, with ~0 the XOR turns
// clear bits into set ones. Returns size when nothing is found or offset is already past the end.
unsigned long find_next(const unsigned long *addr, unsigned long size, unsigned long offset, unsigned long invert)
{
    if (offset >= size)
        return size;
    unsigned long i = BIT_WORD(offset);
    // Drops the bits below offset in the first word. With 64-bit words, offset 70 starts in word 1
    // and ignores its bits 0 to 5.
    unsigned long w = (word(addr, i) ^ invert) & BITMAP_FIRST_WORD_MASK(offset);
    for (;;) {
        if (w) {
            unsigned long bit = i * BITS_PER_LONG + __ffs(w);
            // The last word may hold a match beyond size, above all when inverted: for size 70
            // with bits 64 to 69 set, a clear bit 70 is found and must be reported as size.
            return bit < size ? bit : size;
        }
        if (++i >= BITS_TO_LONGS(size))
            return size;
        w = word(addr, i) ^ invert;
    }
}
}  // namespace

unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
    return find_next(addr, size, offset, 0);
}
unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
    return find_next(addr, size, offset, ~0UL);
}
unsigned long find_last_bit(const unsigned long *addr, unsigned long size)
{
    if (!size)
        return 0;
    unsigned long i = BITS_TO_LONGS(size);
    // Cuts the bits past size from the top word; once that word is done the mask becomes full for
    // the lower ones.
    unsigned long mask = BITMAP_LAST_WORD_MASK(size);
    while (i--) {
        unsigned long w = word(addr, i) & mask;
        if (w)
            return i * BITS_PER_LONG + __fls(w);
        mask = ~0UL;
    }
    return size;
}

int bitmap_weight(const unsigned long *src, unsigned int nbits)
{
    int w = 0;
    unsigned int k, lim = nbits / BITS_PER_LONG;
    for (k = 0; k < lim; k++)
        w += (int)hweight_long(src[k]);
    // k equals lim here, so it indexes the partly used word; when nbits is a whole number of words
    // that word is not read.
    if (nbits % BITS_PER_LONG)
        w += (int)hweight_long(src[k] & BITMAP_LAST_WORD_MASK(nbits));
    return w;
}

// Visits each word of [0, nbits) with the mask of the bits that count.
template <class F> static bool each_word(unsigned int nbits, F f)
{
    // For nbits 0 no word is visited and the result is true: empty, full, equal and subset hold
    // for a zero-length map, while intersects gives false.
    unsigned int n = BITS_TO_LONGS(nbits);
    for (unsigned int k = 0; k < n; k++) {
        unsigned long mask = (k + 1 == n) ? BITMAP_LAST_WORD_MASK(nbits) : ~0UL;
        if (!f(k, mask))
            return false;
    }
    return true;
}
bool bitmap_empty(const unsigned long *src, unsigned int nbits)
{
    return each_word(nbits, [&](unsigned k, unsigned long m) { return (src[k] & m) == 0; });
}
bool bitmap_full(const unsigned long *src, unsigned int nbits)
{
    return each_word(nbits, [&](unsigned k, unsigned long m) { return (~src[k] & m) == 0; });
}
bool bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
    return each_word(nbits, [&](unsigned k, unsigned long m) { return ((a[k] ^ b[k]) & m) == 0; });
}
bool bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
    return !each_word(nbits, [&](unsigned k, unsigned long m) { return (a[k] & b[k] & m) == 0; });
}
bool bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
    return each_word(nbits, [&](unsigned k, unsigned long m) { return (a[k] & ~b[k] & m) == 0; });
}

// Sets bit by bit with the non-atomic __set_bit, so callers must keep other writers of the same
// words away.
void bitmap_set(unsigned long *map, unsigned int start, unsigned int nbits)
{
    for (unsigned int i = start; i < start + nbits; i++)
        __set_bit((int)i, map);
}
void bitmap_clear(unsigned long *map, unsigned int start, unsigned int nbits)
{
    for (unsigned int i = start; i < start + nbits; i++)
        __clear_bit((int)i, map);
}

int bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
    // Whole words of dst are written, but only bits below nbits decide the result, so stray bits
    // in the last word cannot make it nonzero.
    unsigned long any = 0;
    each_word(nbits, [&](unsigned k, unsigned long m) {
        dst[k] = a[k] & b[k];
        any |= dst[k] & m;
        return true;
    });
    return any != 0;
}
void bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
    each_word(nbits, [&](unsigned k, unsigned long) { dst[k] = a[k] | b[k]; return true; });
}
void bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
    each_word(nbits, [&](unsigned k, unsigned long) { dst[k] = a[k] ^ b[k]; return true; });
}
int bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
    unsigned long any = 0;
    each_word(nbits, [&](unsigned k, unsigned long m) {
        dst[k] = a[k] & ~b[k];
        any |= dst[k] & m;
        return true;
    });
    return any != 0;
}
void bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
    each_word(nbits, [&](unsigned k, unsigned long) { dst[k] = ~src[k]; return true; });
}

// align_mask is the alignment minus one. With bits 0 to 2 and 9 set, start 1, nr 4 and mask 7:
// zero bit 3 rounds up to 8, bit 9 blocks 8 to 11, the search restarts at 10 and returns 16.
unsigned long bitmap_find_next_zero_area(unsigned long *map, unsigned long size, unsigned long start,
                                         unsigned int nr, unsigned long align_mask)
{
    for (;;) {
        unsigned long index = find_next_zero_bit(map, size, start);
        index = (index + align_mask) & ~align_mask;
        unsigned long end = index + nr;
        // Failure is a result greater than size, so callers must compare with size before using
        // the index.
        if (end > size)
            return end;
        // Rounding up may have landed on a set bit, so the scan starts at index itself; a result
        // equal to end means the area is free.
        unsigned long i = find_next_bit(map, end, index);
        if (i < end) {
            start = i + 1;
            continue;
        }
        return index;
    }
}

void bitmap_from_arr32(unsigned long *bitmap, const u32 *buf, unsigned int nbits)
{
    unsigned int halfwords = BITS_TO_U32(nbits);
    // The even half assigns the word, clearing what it held, and the odd half is then ORed in, so
    // the order of the two matters.
    for (unsigned int i = 0; i < halfwords; i++) {
        unsigned long w = buf[i];
        if (i % 2 == 0)
            bitmap[i / 2] = w;
        else
            bitmap[i / 2] |= w << 32;
    }
    // Clears the bits past nbits in the last word. nbits 0 skips this, which keeps halfwords - 1
    // from wrapping.
    if (nbits % BITS_PER_LONG)
        bitmap[(halfwords - 1) / 2] &= BITMAP_LAST_WORD_MASK(nbits);
}
void bitmap_to_arr32(u32 *buf, const unsigned long *bitmap, unsigned int nbits)
{
    unsigned int halfwords = BITS_TO_U32(nbits);
    for (unsigned int i = 0; i < halfwords; i++)
        buf[i] = (u32)(i % 2 == 0 ? bitmap[i / 2] : bitmap[i / 2] >> 32);
    // Same trimming on 32-bit units: nbits 40 gives two units and keeps the low 8 bits of the
    // second.
    if (nbits % 32)
        buf[halfwords - 1] &= (u32)((1ULL << (nbits % 32)) - 1);
}

unsigned long *bitmap_alloc(unsigned int nbits, gfp_t flags)
{
    return (unsigned long *)kmalloc_array(BITS_TO_LONGS(nbits), sizeof(unsigned long), flags);
}
unsigned long *bitmap_zalloc(unsigned int nbits, gfp_t flags) { return bitmap_alloc(nbits, flags | __GFP_ZERO); }
void bitmap_free(const unsigned long *bitmap) { kfree(bitmap); }
