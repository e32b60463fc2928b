// Lock-order checking over the kernel locks (spin locks, rwlocks, mutexes,
// rw-semaphores): a graph of "class B taken while class A held" edges; a
// new edge closing a cycle is reported through the bug handler with both
// classes and the places they were taken.
//
// Each class also records the contexts it was taken in: in a hard or soft
// interrupt (hrtimers, timers, tasklets, RCU callbacks), and with hard
// interrupts or bottom halves enabled. A class taken in an interrupt and
// elsewhere with that interrupt enabled, or an interrupt-safe class held
// while an interrupt-unsafe one is taken, is reported: in the layer the
// interrupt never lands on the thread holding the lock, so only this state
// tracking finds the deadlock. Two locks of one class nest only under
// different subclasses (mutex_lock_nested, spin_lock_nested).
//
// Everything is decided under one lock, from maps keyed by class. Taking a
// lock whose class, orderings and contexts were all seen before changes
// nothing there, so it is answered without that lock: each class has an
// entry in a quick table (its contexts so far, its subclasses), each lock
// remembers its class's entry (sim_lockdep_map), and the orderings seen are
// kept in a hash set too. Anything not found there goes the full way.
#include "internal.h"
#include "lockdep_quick.h"

#include <linux/lockdep.h>

namespace simk::ldq {
entry g_entries[kEntries];
std::atomic<u32> g_epoch{1};
std::atomic<u32> g_map_gen{1};
std::atomic<u64> g_edges[kEdgeSlots];

// More locks held than the inline array takes: the records move to the
// heap, freed when the thread ends.
void held_grow()
{
    struct heap_owner {
        ~heap_owner()
        {
            thread_state &ts = t_state;
            if (!ts.cap)
                return;
            unsigned keep = ts.nheld < kHeldInline ? ts.nheld : kHeldInline;
            for (unsigned i = 0; i < keep; i++)
                ts.held_inline[i] = ts.heap[i];
            free(ts.heap);
            ts.heap = nullptr;
            ts.cap = 0;
            ts.nheld = keep;
        }
    };
    static thread_local heap_owner owner;
    (void)owner;
    thread_state &t = t_state;
    unsigned cap = t.cap ? t.cap * 2 : kHeldInline * 4;
    auto *heap = (held_lock *)malloc(cap * sizeof(held_lock));
    if (!heap)
        abort();
    memcpy(heap, t.held(), t.nheld * sizeof(held_lock));
    free(t.heap);
    t.heap = heap;
    t.cap = cap;
}
}  // namespace simk::ldq

namespace {
using namespace simk::ldq;
const char *const kKindName[IRQ_KINDS] = {"hard-irq", "soft-irq"};

struct usage_site {
    uintptr_t at = 0;  // where the lock was taken
    std::string ctx;   // in what context
};
struct lock_class {
    std::string name;  // the lock's name at its init line or definition, or its key's name
    unsigned usage = 0;
    usage_site sites[kUsageBits];
    u32 fast = 0;      // its entry in the quick table, 0 none
};
struct edge_site {
    uintptr_t held_at, taken_at;  // return addresses of the two lock calls
};
using simk::held_lock;
using simk::t_state;

std::mutex g_ld_lock;
std::map<const void *, uintptr_t> g_lock_class;         // lock -> class id
std::map<uintptr_t, lock_class> g_classes;              // class id -> class
std::map<uintptr_t, std::map<uintptr_t, edge_site>> g_after;  // A -> {B: where}
std::set<std::pair<uintptr_t, uintptr_t>> g_reported;
std::set<std::string> g_reported_usage;                 // state reports made, by key
// Classes of subclasses above 0: (class, subclass) -> id. Ids are small
// numbers, so they never meet a class named by an address.
std::map<std::pair<uintptr_t, unsigned>, uintptr_t> g_subclasses;
uintptr_t g_next_subclass_id = 1;

// ---- the quick table (lockdep_quick.h) ----
u32 g_entries_next = 1;  // the next entry to hand out
u32 g_edges_used = 0;

// A fresh entry for class `id` (under g_ld_lock), or 0 when the table is full.
u32 entry_assign_locked(uintptr_t id)
{
    if (g_entries_next >= kEntries)
        return 0;
    u32 idx = g_entries_next++;
    entry &e = g_entries[idx];
    e.usage.store(0, std::memory_order_relaxed);
    for (auto &s : e.sub)
        s.store(0, std::memory_order_relaxed);
    e.id.store(id, std::memory_order_release);
    return idx;
}

// The ordering `from` -> `to` (entries) is recorded (under g_ld_lock); the
// set is filled to three quarters at most.
void edge_note_locked(u32 from, u32 to)
{
    if (!from || !to || g_edges_used >= kEdgeSlots / 4 * 3)
        return;
    u64 key = edge_key(g_epoch.load(std::memory_order_relaxed), from, to);
    u32 at = edge_slot(key);
    for (u32 i = 0; i < kEdgeProbes; i++) {
        std::atomic<u64> &slot = g_edges[(at + i) & (kEdgeSlots - 1)];
        u64 v = slot.load(std::memory_order_relaxed);
        if (v == key)
            return;
        if (v == 0) {
            slot.store(key, std::memory_order_release);
            g_edges_used++;
            return;
        }
    }
}

// The lock's map names class `cls` (under g_ld_lock).
void map_note_locked(const void *lock, struct sim_lockdep_map *map, uintptr_t cls);

std::string where(uintptr_t addr)
{
    Dl_info info;
    char buf[256];
    if (addr && dladdr((void *)addr, &info) && info.dli_fname) {
        const char *file = strrchr(info.dli_fname, '/');
        file = file ? file + 1 : info.dli_fname;
        if (info.dli_sname)
            snprintf(buf, sizeof(buf), "%s(%s+0x%lx)", file, info.dli_sname,
                     (unsigned long)(addr - (uintptr_t)info.dli_saddr));
        else
            snprintf(buf, sizeof(buf), "%s+0x%lx", file, (unsigned long)(addr - (uintptr_t)info.dli_fbase));
        return buf;
    }
    snprintf(buf, sizeof(buf), "%p", (void *)addr);
    return buf;
}

// A new class `id` named `name` (under g_ld_lock), with its quick entry;
// an existing one stays as it is.
lock_class &class_make_locked(uintptr_t id, const std::function<std::string()> &name)
{
    auto it = g_classes.find(id);
    if (it != g_classes.end())
        return it->second;
    lock_class &k = g_classes[id];
    k.name = name();
    k.fast = entry_assign_locked(id);
    return k;
}

// The class of a lock (under g_ld_lock): a statically defined lock, never
// initialised by a call, is a class of its own, named as it was defined
// (`map`'s name), or by its address when it has no name.
uintptr_t class_of_locked(const void *lock, const struct sim_lockdep_map *map)
{
    auto it = g_lock_class.find(lock);
    if (it != g_lock_class.end())
        return it->second;
    uintptr_t id = (uintptr_t)lock;
    g_lock_class[lock] = id;
    class_make_locked(id, [&] {
        const char *name = map ? map->name : nullptr;
        return name ? std::string(name) : "lock at " + where(id);
    });
    return id;
}

void map_note_locked(const void *lock, struct sim_lockdep_map *map, uintptr_t cls)
{
    if (!map)
        return;
    auto it = g_classes.find(cls);
    u32 idx = it == g_classes.end() ? 0 : it->second.fast;
    unsigned long key = ((unsigned long)g_map_gen.load(std::memory_order_relaxed) << 32) | idx;
    __atomic_store_n(&map->self, lock, __ATOMIC_RELAXED);
    __atomic_store_n(&map->key, key, __ATOMIC_RELEASE);
}

// The class a lock of class `cls` has at nesting level `subclass`.
uintptr_t subclass_locked(uintptr_t cls, unsigned subclass)
{
    if (!subclass)
        return cls;
    auto key = std::make_pair(cls, subclass);
    auto it = g_subclasses.find(key);
    if (it != g_subclasses.end())
        return it->second;
    uintptr_t id = g_next_subclass_id++;
    g_subclasses[key] = id;
    std::string name = g_classes[cls].name + "/" + std::to_string(subclass);
    lock_class &k = class_make_locked(id, [&] { return name; });
    // The base class's entry leads to this one from now on.
    auto base = g_classes.find(cls);
    if (subclass < kSubclassesKept && k.fast && base != g_classes.end() && base->second.fast)
        g_entries[base->second.fast].sub[subclass].store(k.fast, std::memory_order_release);
    return id;
}

// Whether `to` is reachable from `from` in the graph (under g_ld_lock).
bool reaches(uintptr_t from, uintptr_t to, std::set<uintptr_t> &seen)
{
    if (from == to)
        return true;
    if (!seen.insert(from).second)
        return false;
    auto it = g_after.find(from);
    if (it == g_after.end())
        return false;
    for (auto &kv : it->second)
        if (reaches(kv.first, to, seen))
            return true;
    return false;
}

// The classes reachable from `from` (forwards: taken after it) or from
// which it is reachable (backwards), `from` first.
std::vector<uintptr_t> reachable(uintptr_t from, bool forwards)
{
    std::vector<uintptr_t> out{from};
    std::set<uintptr_t> seen{from};
    for (size_t i = 0; i < out.size(); i++) {
        uintptr_t c = out[i];
        if (forwards) {
            auto it = g_after.find(c);
            if (it == g_after.end())
                continue;
            for (auto &kv : it->second)
                if (seen.insert(kv.first).second)
                    out.push_back(kv.first);
        } else {
            for (auto &kv : g_after)
                if (kv.second.count(c) && seen.insert(kv.first).second)
                    out.push_back(kv.first);
        }
    }
    return out;
}

// The calling thread's context, as a report names it.
std::string context_name(const simk::ctx &c)
{
    std::string s;
    if (c.hardirq > 0)
        s = "hard-irq context";
    else if (c.softirq > 0)
        s = "soft-irq context (timer, tasklet)";
    else
        s = "process context";
    if (c.hardirq == 0)
        s += c.irq_off ? ", interrupts disabled" : ", interrupts enabled";
    if (c.hardirq == 0 && c.softirq == 0 && !c.irq_off)
        s += c.bh_disabled ? ", bottom halves disabled" : ", bottom halves enabled";
    return s;
}

std::string usage_line(uintptr_t cls, int bit)
{
    const lock_class &k = g_classes[cls];
    return "[" + k.name + "] taken in " + k.sites[bit].ctx + " at " + where(k.sites[bit].at);
}

// Reports made while checking one acquisition (under g_ld_lock), sent
// once the lock is released.
struct pending_reports {
    std::vector<std::string> texts;
    void add(const std::string &key, std::string text)
    {
        if (g_reported_usage.insert(key).second)
            texts.push_back(std::move(text));
    }
};

// An interrupt-safe class `safe` (bit `safe_bit`) reaches the unsafe class
// `unsafe` (bit `unsafe_bit`) of interrupt kind `kind`.
void report_safe_to_unsafe(pending_reports &out, int kind, uintptr_t safe, int safe_bit, uintptr_t unsafe,
                           int unsafe_bit)
{
    std::ostringstream key;
    key << "order " << kind << " " << safe << " " << unsafe;
    std::ostringstream os;
    os << "WARNING: " << kKindName[kind] << "-safe -> " << kKindName[kind] << "-unsafe lock order detected\n"
       << "  " << kKindName[kind] << "-safe   " << usage_line(safe, safe_bit) << "\n"
       << "  " << kKindName[kind] << "-unsafe " << usage_line(unsafe, unsafe_bit) << "\n";
    auto e = g_after.find(safe);
    if (e != g_after.end() && e->second.count(unsafe)) {
        const edge_site &s = e->second[unsafe];
        os << "  [" << g_classes[unsafe].name << "] was taken at " << where(s.taken_at) << " while ["
           << g_classes[safe].name << "] was held (taken at " << where(s.held_at) << ")";
    } else {
        os << "  [" << g_classes[unsafe].name << "] was taken, through other locks, while ["
           << g_classes[safe].name << "] was held";
    }
    out.add(key.str(), os.str());
}

// Whether usage bit `a` of one class and `b` of another (or the same)
// conflict: an interrupt may take a lock held where that interrupt is
// enabled. Two readers of an rwlock never wait for each other.
int used_bit_of(unsigned usage, int kind, bool any_read)
{
    if (usage & (1u << usage_bit(USED_IN, kind, false)))
        return usage_bit(USED_IN, kind, false);
    if (any_read && (usage & (1u << usage_bit(USED_IN, kind, true))))
        return usage_bit(USED_IN, kind, true);
    return -1;
}
int enabled_bit_of(unsigned usage, int kind, bool any_read)
{
    if (usage & (1u << usage_bit(ENABLED, kind, false)))
        return usage_bit(ENABLED, kind, false);
    if (any_read && (usage & (1u << usage_bit(ENABLED, kind, true))))
        return usage_bit(ENABLED, kind, true);
    return -1;
}

// Class `cls` has just gained usage bit `bit`: check it against its own
// usage and against the classes it is ordered with.
void check_new_usage(pending_reports &out, uintptr_t cls, int bit)
{
    int dir = bit / 2 / IRQ_KINDS;
    int kind = (bit / 2) % IRQ_KINDS;
    bool read = bit & 1;
    lock_class &k = g_classes[cls];
    int other = dir == USED_IN ? enabled_bit_of(k.usage, kind, !read) : used_bit_of(k.usage, kind, !read);
    if (other >= 0) {
        int used = dir == USED_IN ? bit : other, enabled = dir == USED_IN ? other : bit;
        std::ostringstream key;
        key << "state " << kind << " " << cls;
        out.add(key.str(), "WARNING: inconsistent lock state: [" + k.name + "] is taken in a " + kKindName[kind] +
                               " and with it enabled\n  " + usage_line(cls, used) + "\n  " +
                               usage_line(cls, enabled));
    }
    if (dir == USED_IN) {
        for (uintptr_t c : reachable(cls, true)) {
            if (c == cls)
                continue;
            int e = enabled_bit_of(g_classes[c].usage, kind, true);
            if (e >= 0)
                report_safe_to_unsafe(out, kind, cls, bit, c, e);
        }
    } else {
        for (uintptr_t c : reachable(cls, false)) {
            if (c == cls)
                continue;
            int u = used_bit_of(g_classes[c].usage, kind, true);
            if (u >= 0)
                report_safe_to_unsafe(out, kind, c, u, cls, bit);
        }
    }
}

// The new edge `from` -> `to`: an interrupt-safe class before it and an
// unsafe one after it are now ordered.
void check_new_edge(pending_reports &out, uintptr_t from, uintptr_t to)
{
    for (int kind = 0; kind < IRQ_KINDS; kind++) {
        std::vector<uintptr_t> unsafe;
        for (uintptr_t c : reachable(to, true))
            if (enabled_bit_of(g_classes[c].usage, kind, true) >= 0)
                unsafe.push_back(c);
        if (unsafe.empty())
            continue;
        for (uintptr_t s : reachable(from, false)) {
            int u = used_bit_of(g_classes[s].usage, kind, true);
            if (u < 0)
                continue;
            for (uintptr_t c : unsafe)
                if (c != s)
                    report_safe_to_unsafe(out, kind, s, u, c, enabled_bit_of(g_classes[c].usage, kind, true));
        }
    }
}

}  // namespace

void simk::lockdep_init(const void *lock, struct sim_lockdep_map *map, const struct lock_class_key *key,
                        const char *name, const char *kind)
{
    std::lock_guard<std::mutex> g(g_ld_lock);
    const uintptr_t id = (uintptr_t)key;
    g_lock_class[lock] = id;
    class_make_locked(id, [&] { return name ? std::string(name) : std::string(kind) + " at " + where(id); });
    if (map)
        map_note_locked(lock, map, id);
    else
        g_map_gen.fetch_add(1, std::memory_order_relaxed);  // whatever map was kept here is wrong now
}

void __sim_lockdep_set_class(const void *lock, const struct lock_class_key *key, const char *name)
{
    std::lock_guard<std::mutex> g(g_ld_lock);
    uintptr_t id = (uintptr_t)key;
    g_lock_class[lock] = id;
    class_make_locked(id, [&] { return name ? std::string(name) : where(id); });
    // The lock's map is not at hand here (any kind of lock comes): every
    // map made so far is looked at again.
    g_map_gen.fetch_add(1, std::memory_order_relaxed);
}


// The full way: under g_ld_lock, every check, with what it learns noted
// for the quick way.
void simk::lockdep_acquired_slow(const void *lock, struct sim_lockdep_map *map, uintptr_t at, bool trylock,
                                 int read, unsigned subclass, bool sleeps)
{
    const simk::ctx &c = simk::this_ctx();
    int irq_ctx = c.hardirq * 1024 + c.softirq;
    pending_reports out;
    std::string report;
    {
        std::lock_guard<std::mutex> g(g_ld_lock);
        uintptr_t base = class_of_locked(lock, map);
        map_note_locked(lock, map, base);
        uintptr_t cls = subclass_locked(base, subclass);
        u32 epoch = g_epoch.load(std::memory_order_relaxed);
        u32 fast = g_classes[cls].fast;
        *held_slot() = {lock, cls, at, fast, epoch, read, irq_ctx};
        t_state.nheld++;
        const simk::thread_state &t = t_state;
        // A trylock cannot wait, so it orders nothing; it is held, though.
        if (!trylock)
            for (size_t i = 0; i + 1 < t.nheld; i++) {
                const held_lock &h = t_state.held()[i];
                // Locks held in another interrupt nesting (the code an
                // interrupt preempted) are not waited on by this one.
                if (h.irq_ctx != irq_ctx)
                    continue;
                if (h.cls == cls) {
                    // Readers of an rwlock may nest; anything else of one
                    // class needs a subclass.
                    if (read == 2 && h.read == 2)
                        continue;
                    std::ostringstream key;
                    key << "recursive " << cls;
                    out.add(key.str(), "WARNING: possible recursive locking detected\n  taking  [" +
                                           g_classes[cls].name + "] at " + where(at) + " in " + context_name(c) +
                                           "\n  holding [" + g_classes[h.cls].name + "] taken at " + where(h.at) +
                                           "\n  (locks of one class nest only under different subclasses)");
                    continue;
                }
                if (h.epoch == epoch)
                    edge_note_locked(h.fast, fast);
                auto &after = g_after[h.cls];
                if (after.count(cls))
                    continue;
                std::set<uintptr_t> seen;
                if (reaches(cls, h.cls, seen) && g_reported.insert({h.cls, cls}).second) {
                    std::ostringstream os;
                    os << "WARNING: possible circular locking dependency detected\n"
                       << "  taking  [" << g_classes[cls].name << "] at " << where(at) << "\n"
                       << "  holding [" << g_classes[h.cls].name << "] taken at " << where(h.at) << "\n";
                    auto back = g_after.find(cls);
                    if (back != g_after.end() && back->second.count(h.cls)) {
                        const edge_site &e = back->second[h.cls];
                        os << "  earlier [" << g_classes[h.cls].name << "] was taken at " << where(e.taken_at)
                           << " while [" << g_classes[cls].name << "] was held (taken at " << where(e.held_at)
                           << ")";
                    } else {
                        os << "  earlier [" << g_classes[cls].name << "] was held while, through other locks, ["
                           << g_classes[h.cls].name << "] was taken";
                    }
                    report = os.str();
                }
                after[cls] = {h.at, at};
                check_new_edge(out, h.cls, cls);
            }
        // The contexts this class is now known to be taken in.
        lock_class &k = g_classes[cls];
        unsigned fresh = usage_of(c, trylock, read != 0, sleeps) & ~k.usage;
        if (fresh) {
            std::string ctx = context_name(c);
            for (int b = 0; b < kUsageBits; b++)
                if (fresh & (1u << b))
                    k.sites[b] = {at, ctx};
            k.usage |= fresh;
            if (k.fast)
                g_entries[k.fast].usage.store(k.usage, std::memory_order_release);
            for (int b = 0; b < kUsageBits; b++)
                if (fresh & (1u << b))
                    check_new_usage(out, cls, b);
        }
    }
    if (!report.empty())
        simk::report_bug(report);
    for (auto &r : out.texts)
        simk::report_bug(r);
}

void simk::lockdep_acquired(const void *lock, struct sim_lockdep_map *map, uintptr_t at, bool trylock, int read,
                            unsigned subclass, bool sleeps)
{
    if (map && simk::ldq::acquire(lock, map, at, trylock, read, subclass, sleeps))
        return;
    lockdep_acquired_slow(lock, map, at, trylock, read, subclass, sleeps);
}

void simk::lockdep_released(const void *lock) { simk::ldq::release(lock); }

void simk::lockdep_reset()
{
    std::lock_guard<std::mutex> g(g_ld_lock);
    g_lock_class.clear();
    g_classes.clear();
    g_after.clear();
    g_reported.clear();
    g_reported_usage.clear();
    g_subclasses.clear();
    g_next_subclass_id = 1;
    g_epoch.fetch_add(1, std::memory_order_relaxed);
    g_map_gen.fetch_add(1, std::memory_order_relaxed);
    g_entries_next = 1;
    for (auto &e : g_edges)
        e.store(0, std::memory_order_relaxed);
    g_edges_used = 0;
}
