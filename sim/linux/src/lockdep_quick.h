#pragma once
// The quick way of the lock checking (lockdep.cpp). Taking a lock whose
// class, orderings and contexts were all seen before teaches the checking
// nothing, so it needs none of its maps or its lock: each class has an
// entry here (its usage bits, its subclasses), each lock's map names its
// class's entry, and the orderings seen are kept in a hash set. The lock
// paths try this inline and go the full way (lockdep_acquired) when it
// does not know the answer.
//
// Entries are written under the checking's lock and read without it. They
// are never freed: after a reset they are handed out again, and whatever
// still names an old one (a lock's map, a held lock) carries the
// generation or epoch it was made in, so it is not believed.
#include "internal.h"

#pragma GCC visibility push(hidden)
namespace simk::ldq {

// Usage bits of a class: taken in an interrupt of kind k ("used in"), or
// with that kind enabled; each in a write and a read form.
enum irq_kind { IRQ_HARD, IRQ_SOFT, IRQ_KINDS };
enum usage_dir { USED_IN, ENABLED };
constexpr int usage_bit(int dir, int kind, bool read) { return (dir * IRQ_KINDS + kind) * 2 + (read ? 1 : 0); }
constexpr int kUsageBits = 2 * IRQ_KINDS * 2;

// The usage bits an acquisition in context `c` gives its class.
inline unsigned usage_of(const ctx &c, bool trylock, bool read, bool sleeps)
{
    unsigned u = 0;
    // A trylock never waits, so one in an interrupt cannot deadlock; a
    // sleeping lock taken there is reported as sleeping in atomic context.
    if (!trylock && !sleeps) {
        if (c.hardirq > 0)
            u |= 1u << usage_bit(USED_IN, IRQ_HARD, read);
        if (c.softirq > 0)
            u |= 1u << usage_bit(USED_IN, IRQ_SOFT, read);
    }
    bool hard_on = c.hardirq == 0 && !c.irq_off;
    if (hard_on) {
        u |= 1u << usage_bit(ENABLED, IRQ_HARD, read);
        if (c.softirq == 0 && c.bh_disabled == 0)
            u |= 1u << usage_bit(ENABLED, IRQ_SOFT, read);
    }
    return u;
}

// One class's entry. Entry 0 is never handed out: 0 means "none".
constexpr u32 kEntries = 1u << 16;
constexpr unsigned kSubclassesKept = 8;  // subclasses 1..7 are found here
struct entry {
    std::atomic<uintptr_t> id{0};    // the class
    std::atomic<unsigned> usage{0};  // its usage bits, as the class has them
    std::atomic<u32> sub[kSubclassesKept] = {};  // entries of its subclasses, 0 unknown
};
extern entry g_entries[kEntries];
// Bumped by every reset: entries and orderings of earlier epochs mean nothing.
extern std::atomic<u32> g_epoch;
// Bumped by every reset and by lockdep_set_class: a map made under an
// earlier generation may name a class its lock no longer has.
extern std::atomic<u32> g_map_gen;

// The orderings recorded this epoch: (entry held, entry taken under it),
// open addressing; one that found no room is looked up the full way.
constexpr u32 kEdgeBits = 16, kEdgeSlots = 1u << kEdgeBits, kEdgeProbes = 16;
extern std::atomic<u64> g_edges[kEdgeSlots];
inline u64 edge_key(u32 epoch, u32 from, u32 to) { return ((u64)epoch << 32) | ((u64)from << 16) | (u64)to; }
inline u32 edge_slot(u64 key) { return (u32)((key * 0x9E3779B97F4A7C15ULL) >> (64 - kEdgeBits)); }
inline bool edge_known(u64 key)
{
    u32 at = edge_slot(key);
    for (u32 i = 0; i < kEdgeProbes; i++) {
        u64 v = g_edges[(at + i) & (kEdgeSlots - 1)].load(std::memory_order_relaxed);
        if (v == key)
            return true;
        if (v == 0)
            return false;
    }
    return false;
}

// The entry of the class of `lock` at `subclass`, from the lock's map; 0
// when the map does not know it.
inline u32 entry_of(const void *lock, const struct sim_lockdep_map *map, unsigned subclass)
{
    unsigned long key = __atomic_load_n(&map->key, __ATOMIC_ACQUIRE);
    if (__atomic_load_n(&map->self, __ATOMIC_RELAXED) != lock ||
        (u32)(key >> 32) != g_map_gen.load(std::memory_order_relaxed))
        return 0;
    u32 idx = (u32)key;
    if (subclass == 0 || idx == 0 || idx >= kEntries)
        return idx < kEntries ? idx : 0;
    if (subclass >= kSubclassesKept)
        return 0;
    return g_entries[idx].sub[subclass].load(std::memory_order_acquire);
}

// The records of the locks the thread holds: room for one more.
void held_grow();
inline held_lock *held_slot()
{
    thread_state &t = t_state;
    if (__builtin_expect(t.nheld == (t.cap ? t.cap : kHeldInline), 0))
        held_grow();
    return t.held() + t.nheld;
}

// Records the acquisition when it adds nothing to what is known: its class
// found through the lock's map, no usage bit new to the class, no lock of
// its class held beside it (other than rwlock readers) and every ordering
// with the locks held in the same interrupt nesting recorded already.
// False when the full way must look at it.
__attribute__((always_inline)) inline bool acquire(const void *lock, const struct sim_lockdep_map *map,
                                                  uintptr_t at, bool trylock, int read, unsigned subclass,
                                                  bool sleeps)
{
    u32 idx = entry_of(lock, map, subclass);
    if (!idx)
        return false;
    thread_state &t = t_state;
    const entry &e = g_entries[idx];
    if (usage_of(t.c, trylock, read != 0, sleeps) & ~e.usage.load(std::memory_order_acquire))
        return false;
    uintptr_t cls = e.id.load(std::memory_order_relaxed);
    u32 epoch = g_epoch.load(std::memory_order_relaxed);
    int irq_ctx = t.c.hardirq * 1024 + t.c.softirq;
    held_lock *held = t.held();
    if (!trylock)
        for (unsigned i = 0; i < t.nheld; i++) {
            const held_lock &h = held[i];
            if (h.irq_ctx != irq_ctx)
                continue;
            if (h.cls == cls) {
                if (read == 2 && h.read == 2)
                    continue;
                return false;
            }
            if (h.epoch != epoch || !h.fast || !edge_known(edge_key(epoch, h.fast, idx)))
                return false;
        }
    held_lock *slot = held_slot();
    *slot = {lock, cls, at, idx, epoch, read, irq_ctx};
    t.nheld++;
    return true;
}

}  // namespace simk::ldq
namespace simk {
// The full way, for what ldq::acquire() does not know.
void lockdep_acquired_slow(const void *lock, struct sim_lockdep_map *map, uintptr_t at, bool trylock, int read,
                           unsigned subclass, bool sleeps);
}  // namespace simk
namespace simk::ldq {

// Forgets the record of a lock released (the innermost one of that lock).
inline void release(const void *lock)
{
    thread_state &t = t_state;
    held_lock *held = t.held();
    unsigned n = t.nheld;
    if (__builtin_expect(n > 0 && held[n - 1].lock == lock, 1)) {
        t.nheld = n - 1;
        return;
    }
    for (unsigned i = n; i-- > 0;)
        if (held[i].lock == lock) {
            for (unsigned j = i + 1; j < n; j++)
                held[j - 1] = held[j];
            t.nheld = n - 1;
            return;
        }
}

}  // namespace simk::ldq
#pragma GCC visibility pop
