/*
 * Declares the kernel heap: sized allocations and fixed-size object caches, where the inline
 * helpers only adjust flags or sizes before passing on to the allocator functions.
 */
#pragma once
#include <linux/kernel.h>
#include <linux/gfp.h>

void *__kmalloc(size_t size, gfp_t flags);
void *kmalloc_node(size_t size, gfp_t flags, int node);
static inline void *kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
static inline void *kzalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags | __GFP_ZERO); }
static inline void *kzalloc_node(size_t size, gfp_t flags, int node) { return kmalloc_node(size, flags | __GFP_ZERO, node); }
static inline void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
    size_t bytes;
    /* Stops a wrapped product from yielding a block smaller than the caller will index: with a
       64-bit size_t, n = 2^61 and size = 8 would wrap to 0 bytes, so NULL is returned instead. */
    if (__builtin_mul_overflow(n, size, &bytes))
        return NULL;
    return __kmalloc(bytes, flags);
}
/* Goes through kmalloc_array to keep its overflow check. */
static inline void *kcalloc(size_t n, size_t size, gfp_t flags) { return kmalloc_array(n, size, flags | __GFP_ZERO); }
void *krealloc(const void *p, size_t new_size, gfp_t flags);
void kfree(const void *p);
void kfree_sensitive(const void *p);
#define kzfree kfree_sensitive
size_t ksize(const void *p);

struct kmem_cache;
struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
                                     unsigned long flags, void (*ctor)(void *));
void kmem_cache_destroy(struct kmem_cache *s);
void *kmem_cache_alloc(struct kmem_cache *s, gfp_t flags);
static inline void *kmem_cache_zalloc(struct kmem_cache *s, gfp_t flags) { return kmem_cache_alloc(s, flags | __GFP_ZERO); }
void kmem_cache_free(struct kmem_cache *s, void *p);
#define SLAB_HWCACHE_ALIGN 0x2000UL
