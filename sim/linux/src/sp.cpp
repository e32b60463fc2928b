// The share pool over the per-process address spaces: k2u aliases are
// VMAs in the device's window whose pages are the kernel memory itself;
// u2k gives the kernel memory behind a user range.
#include "internal.h"

#include <linux/err.h>
#include <linux/mm.h>
#include <linux/sched.h>
#include <linux/share_pool.h>
#include <sim/kernel.h>

namespace {
struct sp_alias {
    bool k2u;
    struct mm_struct *mm;  // k2u: the process the alias lives in
    int pid;
    unsigned long va;      // k2u: user address; u2k: kernel address
    unsigned long kva;
    unsigned long size;
    bool read_only;
    bool view;  // u2k: a view of its own (vmap), unmapped at unshare
};
std::mutex g_sp_lock;
std::vector<sp_alias> g_sp_aliases;
// Next free address per device window: shared by every process, so an
// alias address belongs to one process only.
std::map<unsigned int, unsigned long> g_sp_next;

struct mm_struct *sp_mm_of(int pid)
{
    struct task_struct *t = find_task_by_vpid(pid);
    return t ? t->mm : nullptr;
}
// Maps the pages of [kva, kva + size) at `start` of `mm` and records the
// alias.
void *k2u_at(struct mm_struct *mm, int pid, unsigned long start, unsigned long kva, unsigned long size,
             unsigned long sp_flags)
{
    unsigned long off = kva & ~PAGE_MASK;
    unsigned long span = PAGE_ALIGN(off + size);
    bool ro = (sp_flags & SP_PROT_RO) != 0;
    int rc = simk::vma_insert_kernel(mm, start, span, !ro);
    if (rc)
        return ERR_PTR(rc);
    unsigned long kpage = kva & PAGE_MASK;
    for (unsigned long a = 0; a < span; a += PAGE_SIZE) {
        rc = simk::vma_map_host(mm, start + a, (void *)(kpage + a), !ro);
        if (rc) {
            simk::vma_remove_at(mm, start);
            return ERR_PTR(rc);
        }
    }
    std::lock_guard<std::mutex> g(g_sp_lock);
    g_sp_aliases.push_back({true, mm, pid, start + off, kva, size, ro, false});
    return (void *)(start + off);
}
// Held across a low-range alias from the search for its place to its
// record, so two callers never pick one gap.
std::mutex g_sp_low_lock;
}  // namespace

bool mg_is_sharepool_addr(unsigned long addr) { return addr >= MMAP_SHARE_POOL_START && addr < MMAP_SHARE_POOL_END; }

void *mg_sp_make_share_k2u(unsigned long kva, unsigned long size, unsigned long sp_flags, int pid, int spg_id)
{
    (void)spg_id;
    unsigned int dev = (unsigned int)SP_FLAGS_DEVICE(sp_flags);
    if (!kva || !size || dev >= SP_DEVICE_WINDOWS)
        return ERR_PTR(-EINVAL);
    struct mm_struct *mm = sp_mm_of(pid);
    if (!mm)
        return ERR_PTR(-ESRCH);
    unsigned long off = kva & ~PAGE_MASK;
    unsigned long span = PAGE_ALIGN(off + size);
    unsigned long start;
    {
        std::lock_guard<std::mutex> g(g_sp_lock);
        unsigned long &next = g_sp_next.try_emplace(dev, sp_device_window(dev)).first->second;
        if (span > sp_device_window(dev) + SP_DEVICE_WINDOW_SIZE - next)
            return ERR_PTR(-ENOMEM);
        start = next;
        next += span + PAGE_SIZE;  // a guard page between aliases
    }
    return k2u_at(mm, pid, start, kva, size, sp_flags);
}

void *mg_sp_make_share_k2u_low(unsigned long kva, unsigned long size, unsigned long sp_flags, int pid, int spg_id)
{
    (void)spg_id;
    if (!kva || !size || size > SP_LOW_END - SP_LOW_START)
        return ERR_PTR(-EINVAL);
    struct mm_struct *mm = sp_mm_of(pid);
    if (!mm)
        return ERR_PTR(-ESRCH);
    unsigned long span = PAGE_ALIGN((kva & ~PAGE_MASK) + size);
    unsigned long start = SP_LOW_START;
    std::lock_guard<std::mutex> low(g_sp_low_lock);
    {
        // First fit among the live low aliases, a guard page after each.
        std::lock_guard<std::mutex> g(g_sp_lock);
        for (bool moved = true; moved;) {
            moved = false;
            for (const sp_alias &a : g_sp_aliases) {
                if (!a.k2u || a.va < SP_LOW_START || a.va >= SP_LOW_END)
                    continue;
                unsigned long as = a.va & PAGE_MASK, ae = PAGE_ALIGN(a.va + a.size) + PAGE_SIZE;
                if (start < ae && as < start + span + PAGE_SIZE) {
                    start = ae;
                    moved = true;
                }
            }
        }
        if (start + span > SP_LOW_END)
            return ERR_PTR(-ENOMEM);
    }
    return k2u_at(mm, pid, start, kva, size, sp_flags);
}

void *mg_sp_make_share_u2k(unsigned long uva, unsigned long size, int pid)
{
    if (!uva || !size || uva + size < uva)
        return ERR_PTR(-EINVAL);
    struct mm_struct *mm = sp_mm_of(pid);
    if (!mm)
        return ERR_PTR(-ESRCH);
    // The kernel memory behind each page. When it follows on from the first
    // page, that memory itself is the kernel view; otherwise the pages
    // (vmalloc memory) are mapped again into one contiguous view.
    unsigned long first = uva & PAGE_MASK, npages = (PAGE_ALIGN(uva + size) - first) >> PAGE_SHIFT;
    std::vector<void *> host(npages);
    bool contiguous = true;
    for (unsigned long i = 0; i < npages; i++) {
        // The first byte of the range on each page (test memory need not
        // be mapped from the page's start).
        unsigned long a = i ? first + i * PAGE_SIZE : uva;
        uint8_t *h = (uint8_t *)simk::user_host_addr(mm, a, false);
        if (!h)
            return ERR_PTR(-EFAULT);
        host[i] = h - (a & ~PAGE_MASK);
        contiguous = contiguous && (uint8_t *)host[i] == (uint8_t *)host[0] + i * PAGE_SIZE;
    }
    uint8_t *kva;
    bool view = false;
    if (contiguous) {
        kva = (uint8_t *)host[0] + (uva & ~PAGE_MASK);
    } else {
        auto *v = (uint8_t *)simk::arena_view(host.data(), npages);
        if (!v)
            return ERR_PTR(-EFAULT);
        kva = v + (uva & ~PAGE_MASK);
        view = true;
    }
    std::lock_guard<std::mutex> g(g_sp_lock);
    g_sp_aliases.push_back({false, nullptr, pid, (unsigned long)kva, (unsigned long)kva, size, false, view});
    return kva;
}

int mg_sp_unshare(unsigned long va, unsigned long size, int spg_id)
{
    (void)size;
    (void)spg_id;
    sp_alias found{};
    bool have = false;
    {
        std::lock_guard<std::mutex> g(g_sp_lock);
        for (auto it = g_sp_aliases.begin(); it != g_sp_aliases.end(); ++it) {
            // A k2u alias is removed by the process that owns it.
            if (it->va == va && (!it->k2u || it->mm == current->mm)) {
                found = *it;
                have = true;
                g_sp_aliases.erase(it);
                break;
            }
        }
    }
    if (!have)
        return -EINVAL;
    if (found.k2u)
        simk::vma_remove_at(found.mm, found.va & PAGE_MASK);
    else if (found.view)
        simk::arena_unview((void *)found.va);
    return 0;
}

int mg_sp_alias_read_only(unsigned long addr, unsigned long size)
{
    std::lock_guard<std::mutex> g(g_sp_lock);
    for (const sp_alias &a : g_sp_aliases)
        if (a.k2u && a.mm == current->mm && addr >= a.va && size <= a.size && addr - a.va <= a.size - size)
            return a.read_only ? 1 : 0;
    return -EINVAL;
}

static int sp_count(int pid, bool k2u)
{
    std::lock_guard<std::mutex> g(g_sp_lock);
    int n = 0;
    for (const sp_alias &a : g_sp_aliases)
        n += a.k2u == k2u && a.pid == pid ? 1 : 0;
    return n;
}
int sim_sp_u2k_count(int pid) { return sp_count(pid, false); }
int sim_sp_k2u_count(int pid) { return sp_count(pid, true); }

void simk::sp_mm_exit(struct mm_struct *mm)
{
    std::lock_guard<std::mutex> g(g_sp_lock);
    for (auto it = g_sp_aliases.begin(); it != g_sp_aliases.end();)
        it = it->k2u && it->mm == mm ? g_sp_aliases.erase(it) : it + 1;
}

void simk::sp_reset()
{
    std::vector<sp_alias> left;
    {
        std::lock_guard<std::mutex> g(g_sp_lock);
        left.swap(g_sp_aliases);
        g_sp_next.clear();
    }
    for (const sp_alias &a : left) {
        if (a.view)
            simk::arena_unview((void *)a.va);
        char line[160];
        snprintf(line, sizeof(line), "share pool: %s alias %lx of kernel %lx (%lu bytes, pid %d) live at reset",
                 a.k2u ? "k2u" : "u2k", a.va, a.kva, a.size, a.pid);
        simk::report_bug(line);
    }
}
