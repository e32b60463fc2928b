/*
 * Computes logarithms and power-of-two rounding from the count of leading zero bits; ilog2 rounds
 * down and gives -1 for 0, while order_base_2 rounds up.
 */
#pragma once
// Integer base-2 helpers.
#include <linux/types.h>

static inline bool is_power_of_2(unsigned long n) { return n != 0 && (n & (n - 1)) == 0; }
static inline int __ilog2_u64(u64 n) { return n ? 63 - __builtin_clzll(n) : -1; }
#define ilog2(n) __ilog2_u64((u64)(n))
// The smallest power of two >= n (n >= 1).
static inline unsigned long __roundup_pow_of_two(unsigned long n)
{
    // For 5, n - 1 is 4 with 61 leading zeros, giving 1 << 3 = 8; subtracting first keeps 8 at 8.
    return n <= 1 ? 1UL : 1UL << (64 - __builtin_clzl(n - 1));
}
static inline unsigned long __rounddown_pow_of_two(unsigned long n) { return n ? 1UL << (63 - __builtin_clzl(n)) : 0; }
#define roundup_pow_of_two(n) __roundup_pow_of_two((unsigned long)(n))
#define rounddown_pow_of_two(n) __rounddown_pow_of_two((unsigned long)(n))
#define order_base_2(n) ((n) > 1 ? ilog2((n)-1) + 1 : 0)
