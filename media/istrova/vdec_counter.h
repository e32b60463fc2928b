// Words of a decoder channel shared between contexts without a lock.
#ifndef MEDIA_ISTROVA_VDEC_COUNTER_H
#define MEDIA_ISTROVA_VDEC_COUNTER_H

#include <linux/types.h>

// A statistics counter, or a word of a channel that one context writes and
// others read without a common lock. Such words are written from several
// contexts (ioctl threads, the firmware's stream and event callbacks, the
// timers) and read by the proc text, the profiling records and wait
// conditions without the writers' locks, so every access is a relaxed
// atomic one.
template <typename T>
struct vdec_counter {
    T v;
    operator T() const { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
    // Returns the value, so that a chain "a = b = x" stores x into each
    // counter atomically instead of copying one counter's struct into the
    // next.
    T operator=(T x)
    {
        __atomic_store_n(&v, x, __ATOMIC_RELAXED);
        return x;
    }
    vdec_counter &operator+=(T x)
    {
        __atomic_fetch_add(&v, x, __ATOMIC_RELAXED);
        return *this;
    }
    vdec_counter &operator-=(T x)
    {
        __atomic_fetch_sub(&v, x, __ATOMIC_RELAXED);
        return *this;
    }
    T operator++() { return __atomic_add_fetch(&v, (T)1, __ATOMIC_RELAXED); }
    T operator++(int) { return __atomic_fetch_add(&v, (T)1, __ATOMIC_RELAXED); }
    T operator--() { return __atomic_sub_fetch(&v, (T)1, __ATOMIC_RELAXED); }
    T operator--(int) { return __atomic_fetch_sub(&v, (T)1, __ATOMIC_RELAXED); }
};
typedef vdec_counter<u32> vdec_cnt32;
typedef vdec_counter<u64> vdec_cnt64;

#endif
