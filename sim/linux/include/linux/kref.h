#pragma once
#include <linux/atomic.h>
struct kref {
    atomic_t refcount;
};
static inline void kref_init(struct kref *k) { atomic_set(&k->refcount, 1); }
static inline void kref_get(struct kref *k) { atomic_inc(&k->refcount); }
static inline int kref_put(struct kref *k, void (*release)(struct kref *k))
{
    if (atomic_dec_and_test(&k->refcount)) {
        release(k);
        return 1;
    }
    return 0;
}
static inline unsigned int kref_read(const struct kref *k) { return (unsigned int)atomic_read(&k->refcount); }
