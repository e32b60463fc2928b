/*
 * Splits bit nr of an array into word nr / 64 and mask 1 << (nr % 64); the setters, testers and
 * read-modify-write helpers here rest on that split. The atomic forms differ in memory ordering:
 * relaxed for plain updates, sequentially consistent where the old bit is returned, acquire and
 * release for the lock pair. The double-underscore setters read and write the word in separate
 * steps, so mixing them with atomic writers of the same word can lose updates. The loops at the
 * end advance by searching again from the bit after the last one found.
 */
#pragma once
// Bit numbers in arrays of unsigned long: the atomic forms (set_bit, ...),
// the non-atomic ones (__set_bit, ...), searches and bit counts.
// ffs() is the C library's (same meaning: 1-based, 0 for no bit).
#include <linux/types.h>

#define BITS_PER_BYTE 8
#define BITS_PER_LONG 64
#define BITS_PER_LONG_LONG 64
// The mask is within one word, so it must be paired with BIT_WORD: bit 70 is word 1, mask 1UL <<
// 6.
#define BIT_MASK(nr) (1UL << ((nr) % BITS_PER_LONG))
#define BIT_WORD(nr) ((nr) / BITS_PER_LONG)
#define BIT_ULL_MASK(nr) (1ULL << ((nr) % BITS_PER_LONG_LONG))
#define BIT_ULL_WORD(nr) ((nr) / BITS_PER_LONG_LONG)
// Rounds up: 64 bits need 1 word, 65 need 2, and 0 need none.
#define BITS_TO_LONGS(nr) (((nr) + BITS_PER_LONG - 1) / BITS_PER_LONG)
#define BITS_TO_U32(nr) (((nr) + 31) / 32)
#define BITS_TO_BYTES(nr) (((nr) + 7) / 8)
// Both ends are included: GENMASK_ULL(7, 4) is 0xF0. h and l must lie in 0 to 63, since a shift by
// 64 or more is undefined.
#define GENMASK_ULL(h, l) (((~0ULL) << (l)) & (~0ULL >> (64 - 1 - (h))))

// Atomic read-modify-write on one bit (full barrier for the test_and_ forms).
static inline void set_bit(unsigned int nr, volatile unsigned long *p)
{
    // Relaxed order: no other atomic update of the word is lost, but surrounding memory accesses
    // are not ordered. Publishing data through the bit needs a barrier too.
    __atomic_fetch_or(p + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_RELAXED);
}
static inline void clear_bit(unsigned int nr, volatile unsigned long *p)
{
    __atomic_fetch_and(p + BIT_WORD(nr), ~BIT_MASK(nr), __ATOMIC_RELAXED);
}
static inline void change_bit(unsigned int nr, volatile unsigned long *p)
{
    __atomic_fetch_xor(p + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_RELAXED);
}
static inline int test_and_set_bit(unsigned int nr, volatile unsigned long *p)
{
    // The fetch returns the word from before the update, so when callers race to set a clear bit,
    // just one of them gets 0.
    return (__atomic_fetch_or(p + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr)) != 0;
}
static inline int test_and_clear_bit(unsigned int nr, volatile unsigned long *p)
{
    return (__atomic_fetch_and(p + BIT_WORD(nr), ~BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr)) != 0;
}
static inline int test_and_change_bit(unsigned int nr, volatile unsigned long *p)
{
    return (__atomic_fetch_xor(p + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr)) != 0;
}
static inline void clear_bit_unlock(unsigned int nr, volatile unsigned long *p)
{
    // Release order keeps accesses made while holding the bit from moving past its clearing; it
    // pairs with the acquire in test_and_set_bit_lock.
    __atomic_fetch_and(p + BIT_WORD(nr), ~BIT_MASK(nr), __ATOMIC_RELEASE);
}
static inline int test_and_set_bit_lock(unsigned int nr, volatile unsigned long *p)
{
    // 0 means the caller now holds the bit; 1 means it was already held and the word is unchanged.
    return (__atomic_fetch_or(p + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_ACQUIRE) & BIT_MASK(nr)) != 0;
}
// Reads the word atomically so that a reader racing an atomic writer is
// well defined.
static inline int test_bit(int nr, const volatile unsigned long *addr)
{
    return (__atomic_load_n(addr + BIT_WORD(nr), __ATOMIC_RELAXED) >> (nr & (BITS_PER_LONG - 1))) & 1UL;
}

// Non-atomic forms: the caller serialises.
static inline void __set_bit(int nr, volatile unsigned long *addr) { addr[BIT_WORD(nr)] = addr[BIT_WORD(nr)] | BIT_MASK(nr); }
static inline void __clear_bit(int nr, volatile unsigned long *addr) { addr[BIT_WORD(nr)] = addr[BIT_WORD(nr)] & ~BIT_MASK(nr); }
static inline void __change_bit(int nr, volatile unsigned long *addr) { addr[BIT_WORD(nr)] = addr[BIT_WORD(nr)] ^ BIT_MASK(nr); }
static inline int __test_and_set_bit(int nr, volatile unsigned long *addr)
{
    unsigned long old = addr[BIT_WORD(nr)];
    addr[BIT_WORD(nr)] = old | BIT_MASK(nr);
    return (old & BIT_MASK(nr)) != 0;
}
static inline int __test_and_clear_bit(int nr, volatile unsigned long *addr)
{
    unsigned long old = addr[BIT_WORD(nr)];
    addr[BIT_WORD(nr)] = old & ~BIT_MASK(nr);
    return (old & BIT_MASK(nr)) != 0;
}
static inline int __test_and_change_bit(int nr, volatile unsigned long *addr)
{
    unsigned long old = addr[BIT_WORD(nr)];
    addr[BIT_WORD(nr)] = old ^ BIT_MASK(nr);
    return (old & BIT_MASK(nr)) != 0;
}

// Bit counts.
static inline unsigned int hweight8(unsigned int w) { return (unsigned)__builtin_popcount(w & 0xFFu); }
// Higher bits are masked off first: hweight16(0x1FFFF) is 16, not 17.
static inline unsigned int hweight16(unsigned int w) { return (unsigned)__builtin_popcount(w & 0xFFFFu); }
static inline unsigned int hweight32(unsigned int w) { return (unsigned)__builtin_popcount(w); }
static inline unsigned long hweight64(u64 w) { return (unsigned long)__builtin_popcountll(w); }
static inline unsigned long hweight_long(unsigned long w) { return (unsigned long)__builtin_popcountl(w); }

// fls: 1-based index of the highest set bit, 0 for none. __ffs/__fls:
// 0-based index of the lowest/highest set bit, undefined for 0. ffz: the
// lowest clear bit, undefined for ~0.
static inline int fls(unsigned int x) { return x ? 32 - __builtin_clz(x) : 0; }
// The zero test is needed because __builtin_clzll(0) is undefined. For 0x10 this gives 5, while
// __fls gives 4.
static inline int fls64(u64 x) { return x ? 64 - __builtin_clzll(x) : 0; }
static inline int fls_long(unsigned long x) { return fls64(x); }
static inline unsigned long __ffs(unsigned long word) { return (unsigned long)__builtin_ctzl(word); }
static inline unsigned long __fls(unsigned long word) { return 63UL - (unsigned long)__builtin_clzl(word); }
// Inverting makes the lowest clear bit the lowest set one: ffz(0x7) is 3.
static inline unsigned long ffz(unsigned long word) { return __ffs(~word); }
static inline int __ffs64(u64 word) { return __builtin_ctzll(word); }

// Searches: the bit number found, or `size` when there is none.
unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long find_last_bit(const unsigned long *addr, unsigned long size);
static inline unsigned long find_first_bit(const unsigned long *addr, unsigned long size)
{
    return find_next_bit(addr, size, 0);
}
static inline unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size)
{
    return find_next_zero_bit(addr, size, 0);
}
// The body may clear the current bit, as the next search starts at bit + 1. addr and size are
// evaluated again on each step.
#define for_each_set_bit(bit, addr, size) \
    for ((bit) = find_first_bit((addr), (size)); (bit) < (size); (bit) = find_next_bit((addr), (size), (bit) + 1))
// Starts at the caller's value of bit, inclusive, so bit must be initialised before the loop.
#define for_each_set_bit_from(bit, addr, size) \
    for ((bit) = find_next_bit((addr), (size), (bit)); (bit) < (size); (bit) = find_next_bit((addr), (size), (bit) + 1))
#define for_each_clear_bit(bit, addr, size) \
    for ((bit) = find_first_zero_bit((addr), (size)); (bit) < (size); (bit) = find_next_zero_bit((addr), (size), (bit) + 1))
