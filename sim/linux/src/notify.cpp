// Reboot and power-management notifier chains, kprobes, and the physical
// memory model behind the memory-failure hooks.
#include "internal.h"

#include <linux/kallsyms.h>
#include <linux/kprobes.h>
#include <linux/list.h>
#include <linux/mm.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/reboot.h>
#include <linux/suspend.h>
#include <linux/workqueue.h>
#include <sim/kernel.h>

// ---------------------------------------------------------------- chains
static BLOCKING_NOTIFIER_HEAD(s_reboot_chain);
static BLOCKING_NOTIFIER_HEAD(s_pm_chain);

int register_reboot_notifier(struct notifier_block *nb) { return blocking_notifier_chain_register(&s_reboot_chain, nb); }
int unregister_reboot_notifier(struct notifier_block *nb)
{
    // The chain matches by pointer, so nb has to be the same block that was registered, and it
    // must stay alive until this returns.
    return blocking_notifier_chain_unregister(&s_reboot_chain, nb);
}
int register_pm_notifier(struct notifier_block *nb) { return blocking_notifier_chain_register(&s_pm_chain, nb); }
int unregister_pm_notifier(struct notifier_block *nb) { return blocking_notifier_chain_unregister(&s_pm_chain, nb); }

// Returns the raw chain value, NOTIFY_* bits included, whereas sim_pm_notify decodes it to an
// errno.
int sim_reboot_notify(unsigned long code, void *cmd) { return blocking_notifier_call_chain(&s_reboot_chain, code, cmd); }
// A notifier refuses an event with notifier_from_errno. For -EBUSY that is the stop bit plus 17,
// and notifier_to_errno turns it back into -16; NOTIFY_OK and NOTIFY_DONE both give 0.
int sim_pm_notify(unsigned long event) { return notifier_to_errno(blocking_notifier_call_chain(&s_pm_chain, event, nullptr)); }

// ---------------------------------------------------------------- kprobes
namespace {
std::mutex g_kp_lock;
std::vector<struct kprobe *> g_kprobes;
// Compares pointers only and takes no lock itself: callers hold g_kp_lock, which is not recursive.
bool kp_registered(const struct kprobe *p)
{
    for (auto *k : g_kprobes)
        if (k == p)
            return true;
    return false;
}
}  // namespace

int register_kprobe(struct kprobe *p)
{
    // Exactly one of addr and symbol_name has to be set. Registration by name fills addr in below,
    // so a caller that registers the same struct again must clear addr first.
    if (!p || (p->addr && p->symbol_name) || (!p->addr && !p->symbol_name))
        return -EINVAL;
    if (p->symbol_name) {
        unsigned long a = kallsyms_lookup_name(p->symbol_name);
        if (!a)
            return -ENOENT;
        p->addr = (kprobe_opcode_t *)(a + p->offset);
    }
    // Taken after the symbol lookup, so that only the list and the probe's own state are covered
    // by the lock.
    std::lock_guard<std::mutex> g(g_kp_lock);
    if (kp_registered(p))
        return -EINVAL;
    p->flags &= ~(u32)KPROBE_FLAG_GONE;
    p->nmissed = 0;
    g_kprobes.push_back(p);
    return 0;
}
void unregister_kprobe(struct kprobe *p)
{
    std::lock_guard<std::mutex> g(g_kp_lock);
    for (size_t i = 0; i < g_kprobes.size(); i++)
        if (g_kprobes[i] == p) {
            g_kprobes.erase(g_kprobes.begin() + (long)i);
            return;
        }
}
// The probe stays in g_kprobes with its flag set; sim_kprobe_fire skips it until enable_kprobe
// clears the flag.
int disable_kprobe(struct kprobe *p)
{
    std::lock_guard<std::mutex> g(g_kp_lock);
    if (!kp_registered(p))
        return -EINVAL;
    p->flags |= KPROBE_FLAG_DISABLED;
    return 0;
}
int enable_kprobe(struct kprobe *p)
{
    std::lock_guard<std::mutex> g(g_kp_lock);
    if (!kp_registered(p))
        return -EINVAL;
    p->flags &= ~(u32)KPROBE_FLAG_DISABLED;
    return 0;
}

// Runs the enabled probes at the start address of symbol and returns how many matched, or -ENOENT
// for an unknown symbol. A probe whose pre_handler asked to skip is still counted.
int sim_kprobe_fire(const char *symbol, struct pt_regs *regs)
{
    unsigned long a = kallsyms_lookup_name(symbol ? symbol : "");
    if (!a)
        return -ENOENT;
    // Matches are gathered under the lock and run after it is released, so a handler may itself
    // call functions that take g_kp_lock.
    std::vector<struct kprobe *> hit;
    {
        std::lock_guard<std::mutex> g(g_kp_lock);
        for (auto *k : g_kprobes)
            if ((unsigned long)k->addr == a && !(k->flags & KPROBE_FLAG_DISABLED))
                hit.push_back(k);
    }
    struct pt_regs local;
    memset(&local, 0, sizeof(local));
    local.pc = a;
    if (!regs)
        regs = &local;
    // Handlers run with preemption and interrupts off: they must not sleep.
    for (auto *k : hit) {
        preempt_disable();
        unsigned long flags = __sim_local_irq_save();
        // A nonzero result from pre_handler suppresses post_handler for that probe only; the later
        // ones in hit still run.
        int skip = k->pre_handler ? k->pre_handler(k, regs) : 0;
        if (!skip && k->post_handler)
            k->post_handler(k, regs, 0);
        __sim_local_irq_restore(flags);
        preempt_enable();
    }
    return (int)hit.size();
}

// ---------------------------------------------------------------- memory
namespace {
struct ram_range {
    unsigned long start, npages;
    bool online;
};
// Guards the memory state below. It is not recursive, and pfn_of takes it, so callers resolve the
// page to a frame number before they lock.
std::mutex g_pm_lock;
std::vector<ram_range> g_ram;
std::map<unsigned long, struct page *> g_range_pages;  // descriptors of range frames, made on use
std::set<unsigned long> g_poisoned, g_isolated, g_mapped, g_locked;
std::deque<std::pair<unsigned long, int>> g_mf_queue;
// History of the requests queued since the last reset. The worker drains g_mf_queue but leaves
// this list alone.
std::vector<std::pair<unsigned long, int>> g_mf_calls;
std::condition_variable g_page_cv;
struct pfn_mapper {
    struct task_struct *task;
    unsigned long addr;
    short size_shift;
};
std::map<unsigned long, std::vector<pfn_mapper>> g_mappers;

// Returns a pointer into g_ram, good only while g_pm_lock is held because a later push_back may
// move the elements. Where ranges overlap, the one added first wins.
const ram_range *range_of(unsigned long pfn)
{
    // Subtracting start avoids an overflow of start + npages. With start 10 and npages 10, frame
    // 19 gives 9 < 10 and matches, while frame 20 gives 10 and does not.
    for (auto &r : g_ram)
        if (pfn >= r.start && pfn - r.start < r.npages)
            return &r;
    return nullptr;
}
bool section_has(unsigned long nr, bool need_online)
{
    unsigned long lo = section_nr_to_pfn(nr), hi = lo + PAGES_PER_SECTION;
    // Overlap test on half-open intervals: one shared frame is enough for the section to count,
    // and a range that ends exactly at lo does not.
    for (auto &r : g_ram)
        if (r.start < hi && lo < r.start + r.npages && (!need_online || r.online))
            return true;
    return false;
}
// Looks among the range descriptors first, since those were allocated by pfn_to_online_page, and
// falls back to page_to_pfn for other pages.
unsigned long pfn_of(struct page *page)
{
    std::lock_guard<std::mutex> g(g_pm_lock);
    for (auto &kv : g_range_pages)
        if (kv.second == page)
            return kv.first;
    return page_to_pfn(page);
}

// Declared ahead of its body because DECLARE_WORK needs the name.
void mf_work_fn(struct work_struct *w);
DECLARE_WORK(s_mf_work, mf_work_fn);
void mf_work_fn(struct work_struct *w)
{
    (void)w;
    std::lock_guard<std::mutex> g(g_pm_lock);
    // Drains the whole queue in one run, so several requests may share one scheduling of the work.
    // Each frame ends up poisoned, isolated and without mappers; the flags play no part here.
    while (!g_mf_queue.empty()) {
        unsigned long pfn = g_mf_queue.front().first;
        g_mf_queue.pop_front();
        g_poisoned.insert(pfn);
        g_isolated.insert(pfn);
        g_mapped.erase(pfn);
        g_mappers.erase(pfn);
    }
}
}  // namespace

// Offline ranges count as valid too; pfn_to_online_page is the call that tells them apart.
int pfn_valid(unsigned long pfn)
{
    {
        std::lock_guard<std::mutex> g(g_pm_lock);
        if (range_of(pfn))
            return 1;
    }
    return pfn_to_page(pfn) != nullptr;
}
int present_section_nr(unsigned long nr)
{
    std::lock_guard<std::mutex> g(g_pm_lock);
    return section_has(nr, false);
}
int online_section_nr(unsigned long nr)
{
    std::lock_guard<std::mutex> g(g_pm_lock);
    return section_has(nr, true);
}
// Gives the descriptor of a frame, or null for a range that is offline. Descriptors of range
// frames are made on first use and kept, so repeated calls return the same pointer until
// notify_reset frees it.
struct page *pfn_to_online_page(unsigned long pfn)
{
    {
        std::lock_guard<std::mutex> g(g_pm_lock);
        const ram_range *r = range_of(pfn);
        if (r) {
            if (!r->online)
                return nullptr;
            // The reference is to the map slot itself, which operator[] creates as null, so
            // assigning p below also stores the new descriptor.
            struct page *&p = g_range_pages[pfn];
            if (!p) {
                p = (struct page *)calloc(1, sizeof(struct page));
                p->virtual_addr = (void *)(pfn << PAGE_SHIFT);
                // The page is its own head, so the functions that go through compound_head end up
                // at this same descriptor.
                p->head = p;
                atomic_set(&p->_refcount, 1);
            }
            return p;
        }
    }
    return pfn_to_page(pfn);
}
bool page_mapped(struct page *page)
{
    unsigned long pfn = pfn_of(compound_head(page));
    std::lock_guard<std::mutex> g(g_pm_lock);
    return g_mapped.count(pfn) != 0;
}
// The lock belongs to the compound head's frame, so all pages of a compound page share it. It is
// not recursive: a thread that locks the same page twice waits for itself.
void lock_page(struct page *page)
{
    might_sleep();
    unsigned long pfn = pfn_of(compound_head(page));
    std::unique_lock<std::mutex> lk(g_pm_lock);
    g_page_cv.wait(lk, [&] { return !g_locked.count(pfn); });
    g_locked.insert(pfn);
}
void unlock_page(struct page *page)
{
    unsigned long pfn = pfn_of(compound_head(page));
    {
        std::lock_guard<std::mutex> g(g_pm_lock);
        g_locked.erase(pfn);
    }
    // One condition variable serves every frame, so all waiters are woken and each rechecks its
    // own; waking a single one could pick a waiter for another frame.
    g_page_cv.notify_all();
}
// Looks up the page's own frame, not that of its compound head, because poison is recorded per
// frame.
int PageHWPoison(struct page *page)
{
    unsigned long pfn = pfn_of(page);
    std::lock_guard<std::mutex> g(g_pm_lock);
    return g_poisoned.count(pfn) != 0;
}
void memory_failure_queue(unsigned long pfn, int flags)
{
    {
        std::lock_guard<std::mutex> g(g_pm_lock);
        g_mf_queue.push_back({pfn, flags});
        g_mf_calls.push_back({pfn, flags});
    }
    // Scheduled after the push, so the run it starts finds the entry. If the work is already
    // pending, that run takes this entry along.
    schedule_work(&s_mf_work);
}
bool pfn_hwpoison_isolated(unsigned long pfn)
{
    std::lock_guard<std::mutex> g(g_pm_lock);
    return g_isolated.count(pfn) != 0;
}

void sim_phys_ram_add(unsigned long start_pfn, unsigned long npages, bool online)
{
    std::lock_guard<std::mutex> g(g_pm_lock);
    g_ram.push_back({start_pfn, npages, online});
}
void sim_pfn_set_mapped(unsigned long pfn, bool mapped)
{
    std::lock_guard<std::mutex> g(g_pm_lock);
    if (mapped)
        g_mapped.insert(pfn);
    else
        g_mapped.erase(pfn);
}
// Also marks the frame mapped, so page_mapped and collect_procs agree. Adding the same task twice
// makes two entries.
void sim_pfn_add_mapper(unsigned long pfn, struct task_struct *task, unsigned long addr, short size_shift)
{
    std::lock_guard<std::mutex> g(g_pm_lock);
    g_mapped.insert(pfn);
    g_mappers[pfn].push_back({task, addr, size_shift});
}
// Appends one to_kill per recorded mapper to tokill, whatever force_early says. Each entry is
// kmalloc'ed and holds a task reference, and both pass to whoever consumes the list.
void collect_procs(struct page *page, struct list_head *tokill, int force_early)
{
    (void)force_early;
    might_sleep();
    unsigned long pfn = pfn_of(compound_head(page));
    // Copied out so that the allocations below, which may sleep, run without g_pm_lock.
    std::vector<pfn_mapper> found;
    {
        std::lock_guard<std::mutex> g(g_pm_lock);
        auto it = g_mappers.find(pfn);
        if (it != g_mappers.end())
            found = it->second;
    }
    for (const auto &m : found) {
        auto *tk = (struct to_kill *)kmalloc(sizeof(struct to_kill), GFP_KERNEL);
        if (tk == nullptr)
            continue;  // as the kernel does: that process is not collected
        get_task_struct(m.task);
        tk->tsk = m.task;
        tk->addr = m.addr;
        tk->size_shift = m.size_shift;
        list_add_tail(&tk->nd, tokill);
    }
}
std::vector<std::pair<unsigned long, int>> sim_memory_failures(void)
{
    std::lock_guard<std::mutex> g(g_pm_lock);
    return g_mf_calls;
}

void simk::notify_reset()
{
    // Comes first and without g_pm_lock: the worker takes that lock, so waiting for it while
    // holding the lock would deadlock, and a late run could refill the sets cleared below.
    cancel_work_sync(&s_mf_work);
    {
        std::lock_guard<std::mutex> g(g_kp_lock);
        g_kprobes.clear();
    }
    simk::ghes_reset();
    // Empties the chains without unregistering; blocks still linked are simply forgotten.
    s_reboot_chain.head = nullptr;
    s_pm_chain.head = nullptr;
    std::lock_guard<std::mutex> g(g_pm_lock);
    g_ram.clear();
    // Page pointers handed out for range frames are dangling from here on.
    for (auto &kv : g_range_pages)
        free(kv.second);
    g_range_pages.clear();
    g_poisoned.clear();
    g_isolated.clear();
    g_mapped.clear();
    g_mappers.clear();
    g_locked.clear();
    g_mf_queue.clear();
    g_mf_calls.clear();
}
