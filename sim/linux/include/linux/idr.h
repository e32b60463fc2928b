#pragma once
// ID allocators. An IDR maps integer ids to pointers; an IDA hands out ids
// only. As in the kernel the caller serialises changes (a lock of its own);
// lookups may run beside them. Storing a null pointer reserves the id:
// idr_find then gives null and the iterators skip it.
#include <linux/kernel.h>
#include <linux/gfp.h>

struct idr {
    void *sim_tree;  // the layer's id map, made on first use
    unsigned int idr_base;
    unsigned int idr_next;
};
#define IDR_INIT_BASE(name, base) { NULL, (base), 0 }
#define IDR_INIT(name) IDR_INIT_BASE(name, 0)
#define DEFINE_IDR(name) struct idr name = IDR_INIT(name)

static inline void idr_init_base(struct idr *idr, int base)
{
    idr->sim_tree = NULL;
    idr->idr_base = (unsigned int)base;
    idr->idr_next = 0;
}
static inline void idr_init(struct idr *idr) { idr_init_base(idr, 0); }

// Preloading lets a later idr_alloc with GFP_NOWAIT run under a spin lock:
// it may sleep (per its gfp) and disables preemption until idr_preload_end.
void idr_preload(gfp_t gfp);
void idr_preload_end(void);

// An id in [start, end) (end <= 0: up to INT_MAX), the lowest free one, or
// -ENOSPC when the range is full, -ENOMEM, -EINVAL for a negative start.
int idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp);
// Like idr_alloc, searching from the id after the last one handed out and
// wrapping to start.
int idr_alloc_cyclic(struct idr *idr, void *ptr, int start, int end, gfp_t gfp);
// *nextid in, the id found out; max is inclusive. 0 or -ENOSPC / -ENOMEM.
int idr_alloc_u32(struct idr *idr, void *ptr, u32 *nextid, unsigned long max, gfp_t gfp);
void *idr_find(const struct idr *idr, unsigned long id);
void *idr_remove(struct idr *idr, unsigned long id);
// The old pointer, or ERR_PTR(-ENOENT) when the id is not allocated.
void *idr_replace(struct idr *idr, void *ptr, unsigned long id);
// Calls fn for each non-null entry in id order; stops at a non-zero return
// and gives it back.
int idr_for_each(const struct idr *idr, int (*fn)(int id, void *p, void *data), void *data);
// The first non-null entry with an id >= *nextid (stored in *nextid), or null.
void *idr_get_next(struct idr *idr, int *nextid);
void *idr_get_next_ul(struct idr *idr, unsigned long *nextid);
// Forgets every id (the pointers are the caller's) and frees the map.
void idr_destroy(struct idr *idr);
bool idr_is_empty(const struct idr *idr);
#define idr_for_each_entry(idr, entry, id) \
    for ((id) = 0; ((entry) = idr_get_next((idr), &(id))) != NULL; (id) += 1U)
#define idr_for_each_entry_ul(idr, entry, tmp, id) \
    for ((tmp) = 0, (id) = 0; ((entry) = idr_get_next_ul((idr), &(id))) != NULL; (id) += 1UL)
#define idr_for_each_entry_continue(idr, entry, id) \
    for ((entry) = idr_get_next((idr), &(id)); (entry) != NULL; ++(id), (entry) = idr_get_next((idr), &(id)))

struct ida {
    struct idr sim_idr;
};
#define IDA_INIT(name) { IDR_INIT(name) }
#define DEFINE_IDA(name) struct ida name = IDA_INIT(name)
static inline void ida_init(struct ida *ida) { idr_init(&ida->sim_idr); }
// An id in [min, max] (a max above INT_MAX counts as INT_MAX), or
// -ENOSPC / -ENOMEM.
int ida_alloc_range(struct ida *ida, unsigned int min, unsigned int max, gfp_t gfp);
static inline int ida_alloc(struct ida *ida, gfp_t gfp) { return ida_alloc_range(ida, 0, ~0U, gfp); }
static inline int ida_alloc_min(struct ida *ida, unsigned int min, gfp_t gfp) { return ida_alloc_range(ida, min, ~0U, gfp); }
static inline int ida_alloc_max(struct ida *ida, unsigned int max, gfp_t gfp) { return ida_alloc_range(ida, 0, max, gfp); }
void ida_free(struct ida *ida, unsigned int id);
void ida_destroy(struct ida *ida);
bool ida_is_empty(const struct ida *ida);
// end is exclusive; 0 means no limit.
#define ida_simple_get(ida, start, end, gfp) ida_alloc_range((ida), (start), (unsigned int)(end)-1, (gfp))
#define ida_simple_remove(ida, id) ida_free((ida), (id))
