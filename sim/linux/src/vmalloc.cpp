// vmalloc over a memfd-backed arena, vmap views of arena pages, and the
// NUMA nodes with their memory and huge-page pools.
//
// Every vmalloc block is a range of one memfd mapped at the arena's base,
// followed by an inaccessible guard page; a freed range is punched out of
// the file and stays inaccessible until it is handed out again (next fit,
// so that happens late). Because the bytes live in a file, the same pages
// can be mapped again at other addresses: vmap (and the share pool's u2k)
// gives a contiguous kernel view of arena pages that lie apart.
#include "internal.h"

#include <linux/err.h>
#include <linux/hugetlb.h>
#include <linux/mm.h>
#include <linux/numa.h>
#include <linux/vmalloc.h>
#include <sim/kernel.h>

#include <fcntl.h>
#include <sys/mman.h>

namespace {
// Allocation picks a NUMA node, takes huge pages if asked, carves a range from the arena, opens it
// with mprotect and records the block; vfree undoes this and hands the range back last. Views
// remap the arena's file pages into a second window with its own free map. g_lock guards the
// arena, blocks and views, g_numa_lock the nodes; the two are never held together, and neither is
// recursive, so functions ending in _locked expect the caller to hold the lock.
constexpr size_t kArenaSize = 8UL << 30;  // vmalloc blocks
constexpr size_t kViewSize = 4UL << 30;   // vmap views

struct vm_block {
    // With 4 KiB pages, a request for 5000 bytes gives size 8192 and span 12288. Accesses are
    // checked against size, while the free map gets span back.
    size_t span;       // bytes, guard page included
    size_t size;       // bytes usable
    int nid;
    unsigned long huge_pages;  // taken from the node's pool
    // Null when the descriptor array could not be allocated; the block is still usable, but
    // vmalloc_to_page finds nothing for it.
    struct page *pages;        // one descriptor per page (vmalloc_to_page)
    bool usermap = false;      // from vmalloc_user: may be mapped to user space
};
struct view {
    size_t span;
};

std::mutex g_lock;
int g_fd = -1;
uint8_t *g_base = nullptr;   // the arena
uint8_t *g_views = nullptr;  // the view window (not backed until mapped)
std::map<size_t, size_t> g_free;        // arena free ranges: offset -> length
size_t g_cursor = 0;                    // next fit starts here
// Ordered, so the block holding an interior address is found by stepping back once from
// upper_bound.
std::map<uintptr_t, vm_block> g_blocks;  // by start address
std::map<size_t, size_t> g_view_free;
size_t g_view_cursor = 0;
std::map<uintptr_t, view> g_view_map;

// Runs on the first allocation. g_base is set only after both mappings succeeded, so a non-null
// g_base also means that g_views and both free maps are ready.
bool arena_setup_locked()
{
    if (g_base)
        return true;
    g_fd = memfd_create("sim-vmalloc", MFD_CLOEXEC);
    if (g_fd < 0 || ftruncate(g_fd, (off_t)kArenaSize) != 0)
        return false;
    // PROT_NONE with MAP_NORESERVE claims only address space; pages get memory when a block is
    // opened and touched.
    void *a = mmap(nullptr, kArenaSize, PROT_NONE, MAP_SHARED | MAP_NORESERVE, g_fd, 0);
    void *v = mmap(nullptr, kViewSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (a == MAP_FAILED || v == MAP_FAILED)
        return false;
    g_base = (uint8_t *)a;
    g_views = (uint8_t *)v;
    g_free[0] = kArenaSize;
    g_view_free[0] = kViewSize;
    return true;
}

// Next fit over a free map: the offset of `len` bytes, or SIZE_MAX.
size_t take_range(std::map<size_t, size_t> &free, size_t &cursor, size_t len)
{
    for (int pass = 0; pass < 2; pass++) {
        auto it = pass == 0 ? free.upper_bound(cursor) : free.begin();
        // The cursor may lie inside a range that starts at or before it, which upper_bound skips;
        // that range's tail is still a candidate.
        if (pass == 0 && it != free.begin()) {
            auto prev = std::prev(it);
            if (prev->first + prev->second > cursor)
                it = prev;
        }
        for (; it != free.end(); ++it) {
            size_t start = max(it->first, pass == 0 ? cursor : it->first);
            size_t end = it->first + it->second;
            // The first test keeps the unsigned subtraction in the second from wrapping.
            if (end < start || end - start < len)
                continue;
            size_t fstart = it->first;
            free.erase(it);
            if (start > fstart)
                free[fstart] = start - fstart;
            if (end > start + len)
                free[start + len] = end - (start + len);
            cursor = start + len;
            return start;
        }
    }
    return SIZE_MAX;
}

// Merges the range with free neighbours on both sides, so the map never holds two touching ranges.
// Giving back offset 10, length 20 to {0: 10, 30: 10} first absorbs the range at 30, then extends
// the one at 0, leaving {0: 40}.
void give_range(std::map<size_t, size_t> &free, size_t off, size_t len)
{
    auto next = free.lower_bound(off);
    if (next != free.end() && next->first == off + len) {
        len += next->second;
        next = free.erase(next);
    }
    if (next != free.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == off) {
            prev->second += len;
            return;
        }
    }
    free[off] = len;
}

// ---------------------------------------------------------------- NUMA nodes
struct node_state {
    sim_numa_node desc;
    u64 used = 0;             // bytes allocated on the node
    unsigned long huge_used = 0;
};
std::mutex g_numa_lock;
std::vector<node_state> g_nodes;  // empty: one node 0 without limits

// Creates the default node on first use: the host's physical memory, an unlimited huge-page pool
// (-1) and every device bit set. The pointer is good only while g_numa_lock is held, since the
// vector can be cleared or refilled afterwards.
node_state *node_locked(int nid)
{
    if (g_nodes.empty())
        g_nodes.push_back({sim_numa_node{(u64)sysconf(_SC_PHYS_PAGES) * PAGE_SIZE, -1, 0xFFFFFFFFu}});
    return nid >= 0 && (size_t)nid < g_nodes.size() ? &g_nodes[(size_t)nid] : nullptr;
}

// Any id without a node, NUMA_NO_NODE included, falls back to node 0. Callers keep the result, so
// that giving back reaches the node that was charged.
int node_or_local(int nid)
{
    std::lock_guard<std::mutex> g(g_numa_lock);
    return node_locked(nid) ? nid : 0;
}

// Subtraction stops at zero because the node table may be replaced, and its counters reset, while
// blocks are still allocated.
void node_charge(int nid, u64 bytes, bool add)
{
    std::lock_guard<std::mutex> g(g_numa_lock);
    if (node_state *n = node_locked(nid))
        n->used = add ? n->used + bytes : n->used - min(n->used, bytes);
}

// Takes `count` huge pages from the node's pool; false when it lacks them.
bool huge_take(int nid, unsigned long count)
{
    std::lock_guard<std::mutex> g(g_numa_lock);
    node_state *n = node_locked(nid);
    if (!n)
        return false;
    // All or nothing: with a pool of 4 and 3 in use, a request for 2 takes none. A negative pool
    // size means no limit.
    if (n->desc.huge_pages >= 0 && n->huge_used + count > (unsigned long)n->desc.huge_pages)
        return false;
    n->huge_used += count;
    return true;
}
void huge_give(int nid, unsigned long count)
{
    std::lock_guard<std::mutex> g(g_numa_lock);
    if (node_state *n = node_locked(nid))
        n->huge_used -= min(n->huge_used, count);
}

// A vmalloc block of `size` bytes on node `nid`, backed by `huge` pages
// of the node's pool (0 for normal pages).
void *vm_alloc(unsigned long size, gfp_t gfp, int nid, unsigned long huge)
{
    (void)gfp;  // vmalloc may sleep whatever the flags; punched pages read as zero
    might_sleep();
    if (simk::alloc_should_fail())
        return nullptr;
    nid = node_or_local(nid);
    if (huge && !huge_take(nid, huge))
        return nullptr;
    // A size of 0 still gets one page. For huge blocks the length is the whole of the huge pages
    // taken, not the requested size.
    size_t len = huge ? huge * HPAGE_SIZE : PAGE_ALIGN(size ? size : 1);
    // The extra page is never opened by the mprotect below, so running off the end of the block
    // faults.
    size_t span = len + PAGE_SIZE;
    uint8_t *p = nullptr;
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (arena_setup_locked()) {
            size_t off = take_range(g_free, g_cursor, span);
            if (off != SIZE_MAX)
                p = g_base + off;
        }
    }
    // Needs no lock: the range has already left the free map, so no other allocation can receive
    // it.
    if (p && mprotect(p, len, PROT_READ | PROT_WRITE) != 0) {
        std::lock_guard<std::mutex> g(g_lock);
        give_range(g_free, (size_t)(p - g_base), span);
        p = nullptr;
    }
    // Reached when setup, the range search or mprotect failed; the huge pages were taken
    // beforehand and must go back.
    if (!p) {
        if (huge)
            huge_give(nid, huge);
        return nullptr;
    }
    size_t n = len / PAGE_SIZE;
    auto *pages = (struct page *)calloc(n, sizeof(struct page));
    for (size_t i = 0; pages && i < n; i++) {
        pages[i].virtual_addr = p + i * PAGE_SIZE;
        pages[i].head = &pages[i];
        pages[i].nid = nid;
        atomic_set(&pages[i]._refcount, 1);  // the block's
    }
    {
        // The block is published only once its descriptors are filled in, as vmalloc_to_page hands
        // out pointers into that array.
        std::lock_guard<std::mutex> g(g_lock);
        g_blocks[(uintptr_t)p] = {span, len, nid, huge, pages};
    }
    node_charge(nid, len, true);
    simk::alloc_note(p);
    return p;
}

}  // namespace

void *vmalloc(unsigned long size) { return vm_alloc(size, GFP_KERNEL, NUMA_NO_NODE, 0); }
void *vzalloc(unsigned long size) { return vm_alloc(size, GFP_KERNEL | __GFP_ZERO, NUMA_NO_NODE, 0); }
void *__vmalloc(unsigned long size, gfp_t gfp) { return vm_alloc(size, gfp, NUMA_NO_NODE, 0); }
void *vmalloc_node(unsigned long size, int node) { return vm_alloc(size, GFP_KERNEL, node, 0); }
void *vzalloc_node(unsigned long size, int node) { return vm_alloc(size, GFP_KERNEL | __GFP_ZERO, node, 0); }
// Rounds up to whole huge pages: HPAGE_SIZE + 1 bytes takes two. Zero is refused here because a
// count of 0 would make vm_alloc return a normal block.
void *vmalloc_hugepage_node(unsigned long size, int node)
{
    if (!size)
        return nullptr;
    return vm_alloc(size, GFP_KERNEL, node, (size + HPAGE_SIZE - 1) / HPAGE_SIZE);
}
void *vmalloc_hugepage(unsigned long size) { return vmalloc_hugepage_node(size, NUMA_NO_NODE); }
void *vmalloc_user(unsigned long size)
{
    void *p = vm_alloc(size, GFP_KERNEL | __GFP_ZERO, NUMA_NO_NODE, 0);
    if (p) {
        std::lock_guard<std::mutex> g(g_lock);
        g_blocks[(uintptr_t)p].usermap = true;
    }
    return p;
}
// Accepts any address inside a block, not just its start, and reports the whole block. The size is
// the page-rounded one without the guard page; blocks not from vmalloc_user are refused.
bool simk::vmalloc_user_block(const void *addr, uintptr_t *start, size_t *size)
{
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_blocks.upper_bound((uintptr_t)addr);
    if (it == g_blocks.begin())
        return false;
    --it;
    if ((uintptr_t)addr - it->first >= it->second.size || !it->second.usermap)
        return false;
    *start = it->first;
    *size = it->second.size;
    return true;
}

// Tests the address windows only, so freed ranges, guard pages and unused view space count too.
// Before the first allocation there is no arena and the answer is false.
bool is_vmalloc_addr(const void *addr)
{
    uintptr_t a = (uintptr_t)addr;
    std::lock_guard<std::mutex> g(g_lock);
    return g_base && ((a >= (uintptr_t)g_base && a < (uintptr_t)g_base + kArenaSize) ||
                      (a >= (uintptr_t)g_views && a < (uintptr_t)g_views + kViewSize));
}

// Takes only the exact start address of a live block. The record is erased under the lock first,
// so a second vfree of the same address is reported instead of releasing the range twice.
void vfree(const void *addr)
{
    might_sleep();
    if (!addr)
        return;
    vm_block b;
    {
        std::lock_guard<std::mutex> g(g_lock);
        auto it = g_blocks.find((uintptr_t)addr);
        if (it == g_blocks.end()) {
            simk::report_bug("vfree: address not from vmalloc");
            return;
        }
        b = it->second;
        g_blocks.erase(it);
    }
    simk::alloc_forget(addr);
    // The bytes go back to the file (and read as zero when reused); the
    // range stays inaccessible until then, so a late access faults.
    auto *p = (uint8_t *)const_cast<void *>(addr);
    mprotect(p, b.size, PROT_NONE);
    // Arena addresses and file offsets correspond one to one, so p - g_base is also the file
    // position to punch. KEEP_SIZE leaves the file length alone.
    fallocate(g_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, p - g_base, (off_t)b.size);
    node_charge(b.nid, b.size, false);
    if (b.huge_pages)
        huge_give(b.nid, b.huge_pages);
    free(b.pages);
    // The range becomes available only now. Given back earlier, it could be allocated again and
    // then be closed and punched under its new owner.
    std::lock_guard<std::mutex> g(g_lock);
    give_range(g_free, (size_t)(p - g_base), b.span);
}

// The descriptor belongs to the block and dies with it in vfree. Guard-page addresses fail the
// size check and give null.
struct page *vmalloc_to_page(const void *addr)
{
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_blocks.upper_bound((uintptr_t)addr);
    if (it == g_blocks.begin())
        return nullptr;
    --it;
    size_t off = (uintptr_t)addr - it->first;
    if (off >= it->second.size || !it->second.pages)
        return nullptr;
    return &it->second.pages[off / PAGE_SIZE];
}
unsigned long vmalloc_to_pfn(const void *addr)
{
    struct page *p = vmalloc_to_page(addr);
    return p ? page_to_pfn(p) : 0;
}

// ---------------------------------------------------------------- views
void *simk::arena_view(void *const *host_pages, size_t n)
{
    if (!n)
        return nullptr;
    size_t span = (n + 1) * PAGE_SIZE;
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_base)
        return nullptr;
    // Every page is checked before a range is taken, so a bad entry needs no undoing.
    for (size_t i = 0; i < n; i++) {
        uintptr_t a = (uintptr_t)host_pages[i];
        if ((a & ~PAGE_MASK) || a < (uintptr_t)g_base || a >= (uintptr_t)g_base + kArenaSize)
            return nullptr;
    }
    size_t off = take_range(g_view_free, g_view_cursor, span);
    if (off == SIZE_MAX)
        return nullptr;
    uint8_t *v = g_views + off;
    for (size_t i = 0; i < n; i++) {
        off_t foff = (uint8_t *)host_pages[i] - g_base;
        // MAP_SHARED on the arena's own file makes writes through the view and through the block
        // visible to each other; MAP_FIXED replaces the reserved page in place.
        if (mmap(v + i * PAGE_SIZE, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, g_fd, foff) ==
            MAP_FAILED) {
            // Covers the pages mapped so far with inaccessible memory again before the range is
            // given back.
            mmap(v, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
            give_range(g_view_free, off, span);
            return nullptr;
        }
    }
    g_view_map[(uintptr_t)v] = {span};
    return v;
}

// The address is rounded down to its page, so any address in the view's first page works, but none
// in later pages.
bool simk::arena_unview(const void *addr)
{
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_view_map.find((uintptr_t)addr & PAGE_MASK);
    if (it == g_view_map.end())
        return false;
    uint8_t *v = (uint8_t *)it->first;
    // Mapping over the view instead of calling munmap keeps the window reserved, so no unrelated
    // mmap can land in it.
    mmap(v, it->second.span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
    give_range(g_view_free, (size_t)(v - g_views), it->second.span);
    g_view_map.erase(it);
    return true;
}

// Unlike is_vmalloc_addr, this leaves out the view window.
bool simk::arena_owns(const void *addr)
{
    uintptr_t a = (uintptr_t)addr;
    std::lock_guard<std::mutex> g(g_lock);
    return g_base && a >= (uintptr_t)g_base && a < (uintptr_t)g_base + kArenaSize;
}

void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot)
{
    (void)flags;
    (void)prot;
    std::vector<void *> host(count);
    // A null page becomes a null address, which lies below the arena and makes arena_view refuse
    // the whole request.
    for (unsigned int i = 0; i < count; i++)
        host[i] = pages[i] ? page_address(pages[i]) : nullptr;
    return simk::arena_view(host.data(), count);
}
void vunmap(const void *addr)
{
    if (addr && !simk::arena_unview(addr))
        simk::report_bug("vunmap: address not from vmap");
}

// ---------------------------------------------------------------- NUMA description
void sim_numa_set_nodes(const std::vector<sim_numa_node> &nodes)
{
    std::lock_guard<std::mutex> g(g_numa_lock);
    g_nodes.clear();
    for (const auto &d : nodes)
        g_nodes.push_back({d});
}
int num_online_nodes(void)
{
    std::lock_guard<std::mutex> g(g_numa_lock);
    // Called for its side effect: it creates the default node, so the count is at least 1.
    node_locked(0);
    return (int)g_nodes.size();
}
int nr_node_ids_fn(void) { return num_online_nodes(); }
bool node_online(int nid) { return nid >= 0 && nid < num_online_nodes(); }
int numa_node_id(void) { return 0; }
int cpu_to_node(int cpu)
{
    (void)cpu;
    return 0;
}
void si_meminfo_node(struct sysinfo *val, int nid)
{
    std::lock_guard<std::mutex> g(g_numa_lock);
    node_state *n = node_locked(nid);
    memset(val, 0, sizeof(*val));
    val->mem_unit = PAGE_SIZE;
    if (!n)
        return;
    val->totalram = n->desc.mem_bytes / PAGE_SIZE;
    // Usage is not limited by mem_bytes when allocating, so it can exceed it; free memory then
    // shows as 0.
    val->freeram = (n->desc.mem_bytes - min(n->desc.mem_bytes, n->used)) / PAGE_SIZE;
}
// Returns -1 for an unlimited pool and 0 for an unknown node.
long sim_numa_free_huge_pages(int nid)
{
    std::lock_guard<std::mutex> g(g_numa_lock);
    node_state *n = node_locked(nid);
    if (!n)
        return 0;
    return n->desc.huge_pages < 0 ? -1 : n->desc.huge_pages - (long)n->huge_used;
}
// Bit d of a node's mask links it to device d: mask 5 means devices 0 and 2. The return value
// counts all matching nodes even when `max` is smaller, so a call with null nids gives the size
// needed.
int numa_ai_cpu_nodes(unsigned int device, u32 *nids, u32 max)
{
    std::lock_guard<std::mutex> g(g_numa_lock);
    node_locked(0);
    u32 n = 0;
    for (size_t i = 0; i < g_nodes.size(); i++)
        if (device < 32 && (g_nodes[i].desc.ai_devices >> device & 1)) {
            if (nids && n < max)
                nids[n] = (u32)i;
            n++;
        }
    return (int)n;
}
std::vector<int> sim_numa_ai_nodes(unsigned int device)
{
    int n = numa_ai_cpu_nodes(device, nullptr, 0);
    std::vector<u32> ids((size_t)n);
    numa_ai_cpu_nodes(device, ids.data(), (u32)n);
    return std::vector<int>(ids.begin(), ids.end());
}
bool simk::huge_pages_take(int nid, unsigned long count) { return huge_take(node_or_local(nid), count); }
void simk::huge_pages_give(int nid, unsigned long count) { huge_give(node_or_local(nid), count); }
// The default node reappears on the next lookup with zero usage.
void simk::numa_reset()
{
    std::lock_guard<std::mutex> g(g_numa_lock);
    g_nodes.clear();
}
