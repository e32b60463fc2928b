// Lock-order checking over the kernel locks (spin locks, rwlocks, mutexes,
// rw-semaphores): a graph of "class B taken while class A held" edges; a
// new edge closing a cycle is reported through the bug handler with both
// classes and the places they were taken.
#include "internal.h"

#include <linux/lockdep.h>

namespace {
struct lock_class {
    std::string name;  // where it was initialised, or its key's name
};
struct edge_site {
    uintptr_t held_at, taken_at;  // return addresses of the two lock calls
};
struct held_lock {
    const void *lock;
    uintptr_t cls;
    uintptr_t at;
};

std::mutex g_ld_lock;
std::map<const void *, uintptr_t> g_lock_class;         // lock -> class id
std::map<uintptr_t, lock_class> g_classes;              // class id -> class
std::map<uintptr_t, std::map<uintptr_t, edge_site>> g_after;  // A -> {B: where}
std::set<std::pair<uintptr_t, uintptr_t>> g_reported;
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
        g_classes[id] = {"lock at " + where(id)};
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
}  // namespace

void simk::lockdep_init(const void *lock, uintptr_t site, const char *kind)
{
    std::lock_guard<std::mutex> g(g_ld_lock);
    g_lock_class[lock] = site;
    if (!g_classes.count(site))
        g_classes[site] = {std::string(kind) + " initialised at " + where(site)};
}

void __sim_lockdep_set_class(const void *lock, const struct lock_class_key *key, const char *name)
{
    std::lock_guard<std::mutex> g(g_ld_lock);
    uintptr_t id = (uintptr_t)key;
    g_lock_class[lock] = id;
    if (!g_classes.count(id))
        g_classes[id] = {name ? name : where(id)};
}

void simk::lockdep_acquired(const void *lock, uintptr_t at, bool trylock)
{
    std::string report;
    {
        std::lock_guard<std::mutex> g(g_ld_lock);
        uintptr_t cls = class_of_locked(lock);
        t_held.push_back({lock, cls, at});
        // A trylock cannot wait, so it orders nothing; it is held, though.
        if (!trylock)
            for (size_t i = 0; i + 1 < t_held.size(); i++) {
                const held_lock &h = t_held[i];
                if (h.cls == cls)
                    continue;  // two locks of one class: nesting is not checked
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
            }
    }
    if (!report.empty())
        simk::report_bug(report);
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
}
