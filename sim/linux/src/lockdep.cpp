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
#include "internal.h"

#include <linux/lockdep.h>

namespace {
// Usage bits of a class: taken in an interrupt of kind k ("used in"), or
// with that kind enabled; each in a write and a read form.
enum irq_kind { IRQ_HARD, IRQ_SOFT, IRQ_KINDS };
enum usage_dir { USED_IN, ENABLED };
constexpr int usage_bit(int dir, int kind, bool read) { return (dir * IRQ_KINDS + kind) * 2 + (read ? 1 : 0); }
constexpr int kUsageBits = 2 * IRQ_KINDS * 2;
const char *const kKindName[IRQ_KINDS] = {"hard-irq", "soft-irq"};

struct usage_site {
    uintptr_t at = 0;  // where the lock was taken
    std::string ctx;   // in what context
};
struct lock_class {
    std::string name;  // where it was initialised, or its key's name
    unsigned usage = 0;
    usage_site sites[kUsageBits];
};
struct edge_site {
    uintptr_t held_at, taken_at;  // return addresses of the two lock calls
};
struct held_lock {
    const void *lock;
    uintptr_t cls;
    uintptr_t at;
    int read;     // 0 write, 1 read, 2 recursive read (rwlock_t)
    int irq_ctx;  // the interrupt nesting it was taken in
};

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
thread_local std::vector<held_lock> t_held;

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

// The class of a lock (under g_ld_lock): a statically defined lock, never
// initialised by a call, is a class of its own.
uintptr_t class_of_locked(const void *lock)
{
    auto it = g_lock_class.find(lock);
    if (it != g_lock_class.end())
        return it->second;
    uintptr_t id = (uintptr_t)lock;
    g_lock_class[lock] = id;
    if (!g_classes.count(id))
        g_classes[id].name = "lock at " + where(id);
    return id;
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
    g_classes[id].name = g_classes[cls].name + "/" + std::to_string(subclass);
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

// The usage bits an acquisition in context `c` gives its class.
unsigned usage_of(const simk::ctx &c, bool trylock, bool read, bool sleeps)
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
}  // namespace

void simk::lockdep_init(const void *lock, uintptr_t site, const char *kind)
{
    std::lock_guard<std::mutex> g(g_ld_lock);
    g_lock_class[lock] = site;
    if (!g_classes.count(site))
        g_classes[site].name = std::string(kind) + " initialised at " + where(site);
}

void __sim_lockdep_set_class(const void *lock, const struct lock_class_key *key, const char *name)
{
    std::lock_guard<std::mutex> g(g_ld_lock);
    uintptr_t id = (uintptr_t)key;
    g_lock_class[lock] = id;
    if (!g_classes.count(id))
        g_classes[id].name = name ? name : where(id);
}

void simk::lockdep_acquired(const void *lock, uintptr_t at, bool trylock, int read, unsigned subclass, bool sleeps)
{
    const simk::ctx &c = this_ctx();
    int irq_ctx = c.hardirq * 1024 + c.softirq;
    pending_reports out;
    std::string report;
    {
        std::lock_guard<std::mutex> g(g_ld_lock);
        uintptr_t cls = subclass_locked(class_of_locked(lock), subclass);
        t_held.push_back({lock, cls, at, read, irq_ctx});
        // A trylock cannot wait, so it orders nothing; it is held, though.
        if (!trylock)
            for (size_t i = 0; i + 1 < t_held.size(); i++) {
                const held_lock &h = t_held[i];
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

void simk::lockdep_released(const void *lock)
{
    for (size_t i = t_held.size(); i-- > 0;)
        if (t_held[i].lock == lock) {
            t_held.erase(t_held.begin() + (long)i);
            return;
        }
}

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
}
