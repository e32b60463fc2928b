/*
 * Builds the kernel's atomic counter operations on the compiler's __atomic builtins. One macro
 * generates the same family of inline functions for each counter type, and the conditional
 * operations in it are loops or wrappers around compare-and-exchange. Separate acquire and release
 * forms serve locks, and xchg and cmpxchg work on plain objects through a pointer.
 */
#pragma once
#include <linux/types.h>
#include <linux/compiler.h>

#define ATOMIC_INIT(i) { (i) }
#define ATOMIC64_INIT(i) { (i) }
#define ATOMIC_LONG_INIT(i) ATOMIC64_INIT(i)

// Reads, sets and the void arithmetic are relaxed: atomic, but they order no other memory access.
// The forms that return a value or test a result are sequentially consistent, apart from an
// add_unless that stops at its first relaxed read. cmpxchg returns the value found: with the
// counter at 5, expecting 5 stores the new value and returns 5, while expecting 4 stores nothing
// and also returns 5. A failed try_cmpxchg writes the found value into *old, which is how the
// add_unless loop gets a fresh c for its next round.
#define __TORVEL_ATOMIC_OPS(pfx, T, V)                                                        \
    static inline V pfx##_read(const T *v) { return __atomic_load_n(&v->counter, __ATOMIC_RELAXED); } \
    static inline void pfx##_set(T *v, V i) { __atomic_store_n(&v->counter, i, __ATOMIC_RELAXED); }   \
    static inline void pfx##_add(V i, T *v) { __atomic_fetch_add(&v->counter, i, __ATOMIC_RELAXED); } \
    static inline void pfx##_sub(V i, T *v) { __atomic_fetch_sub(&v->counter, i, __ATOMIC_RELAXED); } \
    static inline void pfx##_inc(T *v) { pfx##_add(1, v); }                                      \
    static inline void pfx##_dec(T *v) { pfx##_sub(1, v); }                                      \
    static inline V pfx##_add_return(V i, T *v) { return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); } \
    static inline V pfx##_sub_return(V i, T *v) { return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST); } \
    static inline V pfx##_fetch_add(V i, T *v) { return __atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST); } \
    static inline V pfx##_fetch_sub(V i, T *v) { return __atomic_fetch_sub(&v->counter, i, __ATOMIC_SEQ_CST); } \
    static inline V pfx##_inc_return(T *v) { return pfx##_add_return(1, v); }                    \
    static inline V pfx##_dec_return(T *v) { return pfx##_sub_return(1, v); }                    \
    static inline bool pfx##_dec_and_test(T *v) { return pfx##_dec_return(v) == 0; }             \
    static inline bool pfx##_inc_and_test(T *v) { return pfx##_inc_return(v) == 0; }             \
    static inline bool pfx##_sub_and_test(V i, T *v) { return pfx##_sub_return(i, v) == 0; }     \
    static inline V pfx##_xchg(T *v, V n) { return __atomic_exchange_n(&v->counter, n, __ATOMIC_SEQ_CST); } \
    static inline V pfx##_cmpxchg(T *v, V old, V n)                                              \
    {                                                                                            \
        __atomic_compare_exchange_n(&v->counter, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST); \
        return old;                                                                              \
    }                                                                                            \
    static inline bool pfx##_try_cmpxchg(T *v, V *old, V n)                                      \
    {                                                                                            \
        return __atomic_compare_exchange_n(&v->counter, old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST); \
    }                                                                                            \
    static inline bool pfx##_add_unless(T *v, V a, V u)                                          \
    {                                                                                            \
        V c = pfx##_read(v);                                                                     \
        do {                                                                                     \
            if (c == u)                                                                          \
                return false;                                                                    \
        } while (!pfx##_try_cmpxchg(v, &c, c + a));                                              \
        return true;                                                                             \
    }                                                                                            \
    static inline bool pfx##_inc_not_zero(T *v) { return pfx##_add_unless(v, 1, 0); }

// T must have a counter member of a type matching V. The atomic_long family uses s64 like
// atomic64.
__TORVEL_ATOMIC_OPS(atomic, atomic_t, int)
__TORVEL_ATOMIC_OPS(atomic64, atomic64_t, s64)
__TORVEL_ATOMIC_OPS(atomic_long, atomic_long_t, s64)

// The acquire and release forms that lock implementations use.
static inline int atomic_cmpxchg_acquire(atomic_t *v, int old, int n)
{
    // On failure the builtin overwrites old with the current value, so the caller has succeeded
    // exactly when the result equals what it passed. Taking a lock from 0 to 1 thus succeeds on a
    // return of 0, and acquire ordering keeps the critical section's accesses after it.
    __atomic_compare_exchange_n(&v->counter, &old, n, false, __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE);
    return old;
}
// Writes made before this store are visible to a thread whose acquire operation reads the stored
// value, which makes it the unlocking partner of the form above.
static inline void atomic_set_release(atomic_t *v, int i) { __atomic_store_n(&v->counter, i, __ATOMIC_RELEASE); }

#define xchg(p, n) __atomic_exchange_n((p), (n), __ATOMIC_SEQ_CST)
// The expected value is copied into a local of the target's type, since the builtin needs an
// address to write the found value to; that local is the expression's result. The strong form
// doesn't fail spuriously, so a result equal to o means the swap happened.
#define cmpxchg(p, o, n) ({ __typeof__(*(p)) __o = (o); __atomic_compare_exchange_n((p), &__o, (n), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST); __o; })
