// ID allocators (IDR and IDA). The map behind each IDR is the layer's own;
// one lock guards every map, so lookups may run beside a writer as RCU
// readers do in the kernel.
#include "internal.h"

#include <linux/idr.h>
#include <linux/preempt.h>

namespace {
typedef std::map<unsigned long, void *> id_map;
std::mutex g_idr_lock;

// Null until the first allocation creates the map, so callers must treat null as empty.
id_map *tree_of(const struct idr *idr) { return (id_map *)idr->sim_tree; }

// A new entry costs an allocation: it may sleep per gfp and can be made to
// fail like any other.
int charge_entry(gfp_t gfp)
{
    if (gfpflags_allow_blocking(gfp))
        might_sleep();
    return simk::alloc_should_fail() ? -ENOMEM : 0;
}

// Lowest free id in [lo, hi] of the map, or -1.
long lowest_free(const id_map *t, unsigned long lo, unsigned long hi)
{
    if (lo > hi)
        return -1;
    // Starts at the first key not below lo and steps while the keys run on without a gap: with 3,
    // 4 and 6 taken and lo 3, it stops at 5. Without a map the answer is lo itself.
    unsigned long want = lo;
    if (t)
        for (auto it = t->lower_bound(lo); it != t->end() && it->first == want; ++it) {
            // Tested before the increment, so the candidate never passes hi.
            if (want == hi)
                return -1;
            want++;
        }
    return (long)want;
}
}  // namespace

// Sets nothing aside; it only disables preemption, which idr_preload_end must undo. The sleep
// check has to come first, while sleeping may still be allowed.
void idr_preload(gfp_t gfp)
{
    if (gfpflags_allow_blocking(gfp))
        might_sleep();
    preempt_disable();
}
void idr_preload_end(void) { preempt_enable(); }

// Takes the lowest free id from *nextid up to and including max. *nextid is written only on
// success, which idr_alloc_cyclic relies on when it retries.
int idr_alloc_u32(struct idr *idr, void *ptr, u32 *nextid, unsigned long max, gfp_t gfp)
{
    // Charged before the lock is taken, because this step may sleep.
    int rc = charge_entry(gfp);
    if (rc)
        return rc;
    unsigned long base = idr->idr_base;
    unsigned long lo = *nextid < base ? base : *nextid;
    // Keeps the id within the u32 it is returned in.
    if (max > UINT_MAX)
        max = UINT_MAX;
    std::lock_guard<std::mutex> g(g_idr_lock);
    long id = lowest_free(tree_of(idr), lo, max);
    if (id < 0)
        return -ENOSPC;
    if (!idr->sim_tree) {
        idr->sim_tree = new id_map();
        simk::alloc_note(idr->sim_tree);
    }
    (*tree_of(idr))[(unsigned long)id] = ptr;
    *nextid = (u32)id;
    return 0;
}

int idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
    if (start < 0) {
        __torvel_warn(__FILE__, __LINE__, "idr_alloc with a negative start");
        return -EINVAL;
    }
    u32 id = (u32)start;
    // The end is exclusive here and max is inclusive: end 10 allows ids up to 9. An end of zero or
    // less means up to INT_MAX.
    int rc = idr_alloc_u32(idr, ptr, &id, end > 0 ? (unsigned long)end - 1 : (unsigned long)INT_MAX, gfp);
    return rc ? rc : (int)id;
}

// Searches from the id after the last one given out, then once more from start. With start 1, end
// 4 and idr_next 3, where 3 is taken and 1 is free, the first search fails, the second gives 1,
// and idr_next becomes 2.
int idr_alloc_cyclic(struct idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
    if (start < 0) {
        __torvel_warn(__FILE__, __LINE__, "idr_alloc_cyclic with a negative start");
        return -EINVAL;
    }
    unsigned long max = end > 0 ? (unsigned long)end - 1 : (unsigned long)INT_MAX;
    u32 id = idr->idr_next;
    // The signed comparison also catches an idr_next that has gone past INT_MAX: it reads as
    // negative and the search begins at start.
    if ((int)id < start)
        id = (u32)start;
    int rc = idr_alloc_u32(idr, ptr, &id, max, gfp);
    if (rc == -ENOSPC && id > (u32)start) {
        id = (u32)start;
        rc = idr_alloc_u32(idr, ptr, &id, max, gfp);
    }
    if (rc)
        return rc;
    idr->idr_next = id + 1;
    return (int)id;
}

// Null means either no such id or an id stored with a null pointer.
void *idr_find(const struct idr *idr, unsigned long id)
{
    std::lock_guard<std::mutex> g(g_idr_lock);
    const id_map *t = tree_of(idr);
    if (!t)
        return nullptr;
    auto it = t->find(id);
    return it == t->end() ? nullptr : it->second;
}

// Returns the pointer that was stored and leaves the map in place even when it is now empty;
// idr_destroy frees it.
void *idr_remove(struct idr *idr, unsigned long id)
{
    std::lock_guard<std::mutex> g(g_idr_lock);
    id_map *t = tree_of(idr);
    if (!t)
        return nullptr;
    auto it = t->find(id);
    if (it == t->end())
        return nullptr;
    void *p = it->second;
    t->erase(it);
    return p;
}

void *idr_replace(struct idr *idr, void *ptr, unsigned long id)
{
    std::lock_guard<std::mutex> g(g_idr_lock);
    id_map *t = tree_of(idr);
    auto it = t ? t->find(id) : id_map::iterator();
    // An error pointer reports a missing id, since null can be a legitimate old value.
    if (!t || it == t->end())
        return ERR_PTR(-ENOENT);
    void *old = it->second;
    it->second = ptr;
    return old;
}

// The first non-null entry with id >= *id; the lock is not held while the
// caller uses it, so callbacks may look the map up or change it.
static void *next_entry(const struct idr *idr, unsigned long *id)
{
    std::lock_guard<std::mutex> g(g_idr_lock);
    const id_map *t = tree_of(idr);
    if (!t)
        return nullptr;
    for (auto it = t->lower_bound(*id); it != t->end(); ++it)
        if (it->second) {
            *id = it->first;
            return it->second;
        }
    return nullptr;
}

int idr_for_each(const struct idr *idr, int (*fn)(int id, void *p, void *data), void *data)
{
    unsigned long id = 0;
    // Each step looks up the next id afresh, so a callback may remove the entry it was given.
    // Entries holding null are skipped, and a nonzero result from the callback ends the walk and
    // is returned.
    for (void *p; (p = next_entry(idr, &id)) != nullptr; id++) {
        if (id > INT_MAX)
            break;
        int rc = fn((int)id, p, data);
        if (rc)
            return rc;
    }
    return 0;
}

// Finds the entry at or after *nextid and stores its id there. To move on, the caller must add one
// first, or it gets the same entry again. Nothing is written when none is found.
void *idr_get_next_ul(struct idr *idr, unsigned long *nextid)
{
    unsigned long id = *nextid;
    void *p = next_entry(idr, &id);
    if (p)
        *nextid = id;
    return p;
}

void *idr_get_next(struct idr *idr, int *nextid)
{
    if (*nextid < 0)
        return nullptr;
    unsigned long id = (unsigned long)*nextid;
    void *p = next_entry(idr, &id);
    if (!p || id > INT_MAX)
        return nullptr;
    *nextid = (int)id;
    return p;
}

// Frees the map but not what its pointers refer to. The map is detached under the lock and deleted
// outside it; a later allocation starts a new one, while idr_next keeps its value.
void idr_destroy(struct idr *idr)
{
    id_map *t;
    {
        std::lock_guard<std::mutex> g(g_idr_lock);
        t = tree_of(idr);
        idr->sim_tree = nullptr;
    }
    if (t) {
        simk::alloc_forget(t);
        delete t;
    }
}

bool idr_is_empty(const struct idr *idr)
{
    std::lock_guard<std::mutex> g(g_idr_lock);
    const id_map *t = tree_of(idr);
    return !t || t->empty();
}

// IDA: an IDR whose entries carry no pointer; a marker keeps them apart from
// free ids.
static char s_ida_used;

int ida_alloc_range(struct ida *ida, unsigned int min, unsigned int max, gfp_t gfp)
{
    if ((int)min < 0)
        return -ENOSPC;
    // Capping the range at INT_MAX keeps every id nonnegative as an int, so it cannot be mistaken
    // for an error code.
    if ((int)max < 0)
        max = INT_MAX;
    u32 id = min;
    int rc = idr_alloc_u32(&ida->sim_idr, &s_ida_used, &id, max, gfp);
    return rc ? rc : (int)id;
}

void ida_free(struct ida *ida, unsigned int id)
{
    // The stored marker is never null, so a null result can only mean that the id was free.
    if (!idr_remove(&ida->sim_idr, id)) {
        printk(KERN_WARNING "ida_free called for id=%u which is not allocated.\n", id);
        __torvel_warn(__FILE__, __LINE__, "ida_free of an id not allocated");
    }
}
void ida_destroy(struct ida *ida) { idr_destroy(&ida->sim_idr); }
bool ida_is_empty(const struct ida *ida) { return idr_is_empty(&ida->sim_idr); }
