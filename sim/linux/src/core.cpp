// Execution context, printk, faults, memory and tasks.
#include "internal.h"

#include <linux/capability.h>
#include <linux/cpumask.h>
#include <linux/dma-mapping.h>
#include <linux/dmi.h>
#include <linux/hugetlb.h>
#include <linux/mm.h>
#include <linux/namei.h>
#include <linux/pid_namespace.h>
#include <linux/cgroup.h>
#include <linux/rculist.h>
#include <linux/preempt.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <sim/kernel.h>

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

namespace simk {
// The initial-exec model reads the state at a fixed offset from the thread pointer, without
// calling the TLS resolver.
__thread thread_state t_state __attribute__((tls_model("initial-exec")));
unsigned thread_id_assign()
{
    static std::atomic<unsigned> next{0};
    unsigned id;
    // Numbers start at 1; when the counter wraps, the value 0 is skipped and the next one taken.
    do
        id = next.fetch_add(1, std::memory_order_relaxed) + 1;
    while (id == 0);
    t_state.id = id;
    thread_stack_register();
    return id;
}
}  // namespace simk

using simk::this_ctx;

// ---------------------------------------------------------------- context
void preempt_disable(void) { this_ctx().preempt++; }
void preempt_enable(void) { this_ctx().preempt--; }
int preempt_count(void) { return this_ctx().preempt; }
bool in_irq(void) { return this_ctx().hardirq > 0; }
// Also true while bottom halves are merely disabled, unlike in_serving_softirq. Between
// local_bh_disable and local_bh_enable, in_interrupt is therefore true and in_task false.
bool in_softirq(void) { return this_ctx().softirq > 0 || this_ctx().bh_disabled > 0; }
bool in_serving_softirq(void) { return this_ctx().softirq > 0; }
bool in_interrupt(void) { return in_irq() || in_softirq(); }
bool in_task(void) { return !in_interrupt(); }
// Disabled interrupts alone do not count here, though __might_sleep does refuse them.
bool in_atomic(void) { auto &c = this_ctx(); return c.preempt > 0 || c.hardirq > 0 || c.softirq > 0 || c.bh_disabled > 0; }
unsigned long __sim_local_irq_save(void) { return simk::irq_save(); }
void __sim_local_irq_restore(unsigned long flags) { simk::irq_restore(flags); }
// A flag, not a count: one local_irq_enable ends any number of disables. Code that may nest needs
// the save and restore pair.
void local_irq_disable(void) { this_ctx().irq_off = 1; }
void local_irq_enable(void) { this_ctx().irq_off = 0; }
bool irqs_disabled(void) { return this_ctx().irq_off != 0; }
void local_bh_disable(void) { this_ctx().bh_disabled++; }
void local_bh_enable(void) { this_ctx().bh_disabled--; }

// ---------------------------------------------------------------- bugs
namespace {
std::atomic<sim_bug_handler> g_bug_handler{nullptr};
}
// Gives back the handler that was set before, so a test can put it back when it is done.
sim_bug_handler sim_set_bug_handler(sim_bug_handler handler) { return g_bug_handler.exchange(handler); }

// The report goes to the captured log first, whatever follows. With a handler set, the call
// returns when the handler does and the reporting code runs on; without one the process aborts.
void simk::report_bug(const std::string &report)
{
    printk(KERN_ERR "%s\n", report.c_str());
    sim_bug_handler h = g_bug_handler.load();
    if (h) {
        h(report.c_str());
        return;
    }
    fprintf(stderr, "kernel layer: %s\n", report.c_str());
    abort();
}

void __might_sleep(const char *file, int line)
{
    auto &c = this_ctx();
    // One nonzero condition is enough for a report. The check looks at the calling thread's
    // context, so it fires even when the call would not have slept this time.
    if (c.preempt > 0 || c.hardirq > 0 || c.softirq > 0 || c.bh_disabled > 0 || c.irq_off) {
        char buf[256];
        snprintf(buf, sizeof(buf),
                 "BUG: sleeping function called from invalid context at %s:%d (in_atomic(): %d, irqs_disabled(): %d, hardirq: %d, softirq: %d)",
                 file, line, c.preempt > 0, c.irq_off, c.hardirq, c.softirq);
        simk::report_bug(buf);
    }
}

void __torvel_warn(const char *file, int line, const char *cond)
{
    char buf[256];
    snprintf(buf, sizeof(buf), "WARNING: at %s:%d: %s", file, line, cond);
    simk::report_bug(buf);
}

void __torvel_bug(const char *file, int line, const char *what)
{
    char buf[256];
    snprintf(buf, sizeof(buf), "kernel BUG at %s:%d: %s", file, line, what);
    simk::report_bug(buf);
    // Unlike a warning, this does not come back: if a handler returns, the process still aborts.
    abort();
}

// A yield counted as blocked: a thread looping on a condition does not stop
// the virtual clock.
void schedule(void) { might_sleep(); simk::yield_blocked(); }
// A plain yield that is not counted as blocked, unlike schedule and cpu_relax. The result 0 says
// that nothing was rescheduled.
int __cond_resched(void) { might_sleep(); sched_yield(); return 0; }
void cpu_relax(void) { simk::yield_blocked(); }

// ---------------------------------------------------------------- printk
namespace {
std::mutex g_log_lock;
std::deque<sim_log_line> g_log;
// The most lines the capture keeps (0: all); older lines go first. Builds
// for programs that run without end (the fuzz programs) set a bound.
#ifndef TORVEL_PRINTK_KEEP
#define TORVEL_PRINTK_KEEP 0
#endif
size_t g_log_keep = TORVEL_PRINTK_KEEP;
std::atomic<bool> g_dyndbg{true};
bool log_to_stderr()
{
    // The environment is read once, at the first message; setting the variable later has no
    // effect.
    static const bool on = getenv("TORVEL_PRINTK_STDERR") != nullptr;
    return on;
}
}  // namespace

// Formats into a fixed buffer, so the captured text ends after 1023 bytes, while the result is the
// full formatted length. The level prefixes are stripped and kept as a number beside the text.
int vprintk(const char *fmt, va_list args)
{
    char buf[1024];
    int n = vsnprintf(buf, sizeof(buf), fmt, args);
    const char *text = buf;
    int level = LOGLEVEL_DEFAULT;
    bool cont = false;
    // Several prefixes may follow one another and the last digit wins. Testing text[1] keeps a
    // lone \001 at the end from moving the pointer past the terminator.
    while (text[0] == '\001' && text[1]) {
        if (text[1] >= '0' && text[1] <= '7')
            level = text[1] - '0';
        else if (text[1] == 'c')
            cont = true;
        text += 2;
    }
    std::string line(text);
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    {
        std::lock_guard<std::mutex> g(g_log_lock);
        // A continuation is joined to the newest line and keeps that line's level. With an empty
        // log there is nothing to join, so it starts a line of its own.
        if (cont && !g_log.empty())
            g_log.back().text += line;
        else
            g_log.push_back({level, line});
        while (g_log_keep != 0 && g_log.size() > g_log_keep)
            g_log.pop_front();
    }
    if (log_to_stderr())
        fprintf(stderr, "<%d>%s\n", level, line.c_str());
    return n;
}

int printk(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk(fmt, ap);
    va_end(ap);
    return n;
}

bool __dynamic_debug_enabled(void) { return g_dyndbg.load(); }
int __dynamic_pr_debug(const char *fmt, ...)
{
    if (!g_dyndbg.load())
        return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk(fmt, ap);
    va_end(ap);
    return n;
}
// Nothing is held back, so tests can count repeated messages.
int printk_ratelimit(void) { return 1; }
void sim_dynamic_debug(bool enable) { g_dyndbg = enable; }

std::vector<sim_log_line> sim_printk_lines(void)
{
    std::lock_guard<std::mutex> g(g_log_lock);
    return std::vector<sim_log_line>(g_log.begin(), g_log.end());
}
// Trims the stored lines to the new bound at once, not at the next message; 0 lifts the bound.
void sim_printk_keep(size_t lines)
{
    std::lock_guard<std::mutex> g(g_log_lock);
    g_log_keep = lines;
    while (g_log_keep != 0 && g_log.size() > g_log_keep)
        g_log.pop_front();
}
void sim_printk_clear(void)
{
    std::lock_guard<std::mutex> g(g_log_lock);
    g_log.clear();
}
// Counts lines that contain the text, not occurrences: a line holding it twice counts once. An
// empty log gives 0.
size_t sim_printk_count(const char *needle)
{
    std::lock_guard<std::mutex> g(g_log_lock);
    size_t n = 0;
    for (auto &l : g_log)
        if (l.text.find(needle) != std::string::npos)
            n++;
    return n;
}
bool sim_printk_contains(const char *needle) { return sim_printk_count(needle) > 0; }

// Gives the characters really stored, without the terminator: a 12-character text into size 8
// gives 7. For size 0 the buffer is not touched.
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    if (size == 0)
        return 0;
    int n = vsnprintf(buf, size, fmt, args);
    if (n < 0)
        return 0;
    return (size_t)n < size ? n : (int)(size - 1);
}
int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vscnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}
// Terminates dest whenever count is not 0, and reads at most count bytes of src. With count 4,
// "abc" gives 3, while "abcd" stores "abc" and gives -E2BIG.
ssize_t strscpy(char *dest, const char *src, size_t count)
{
    if (count == 0)
        return -E2BIG;
    size_t len = strnlen(src, count);
    if (len == count) {
        memcpy(dest, src, count - 1);
        dest[count - 1] = 0;
        return -E2BIG;
    }
    memcpy(dest, src, len + 1);
    return (ssize_t)len;
}

// ---------------------------------------------------------------- memory
namespace {
std::mutex g_mem_lock;
// Blocks handed out and not yet freed. Its size is what sim_live_allocations reports, so both
// allocation and release must go through raw_alloc and raw_free.
std::set<const void *> g_live;
unsigned long g_alloc_count = 0;
unsigned long g_fail_at = 0;     // allocation number that starts failing (0 = none)
unsigned long g_fail_count = 0;
}  // namespace

namespace {
thread_local int t_injection_paused = 0;
}
// Pauses nest by count and cover the calling thread alone. Allocations made meanwhile are not
// counted either, so they do not shift the position of a planned failure.
simk::injection_pause::injection_pause() { t_injection_paused++; }
simk::injection_pause::~injection_pause() { t_injection_paused--; }

bool simk::alloc_should_fail()
{
    if (t_injection_paused)
        return false;
    std::lock_guard<std::mutex> g(g_mem_lock);
    g_alloc_count++;
    // After 10 counted allocations, sim_fail_alloc_after(2, 3) sets g_fail_at to 12: number 11
    // succeeds, 12 to 14 fail, and the last failure switches the injection off.
    if (g_fail_at && g_alloc_count >= g_fail_at && g_fail_count) {
        g_fail_count--;
        if (!g_fail_count)
            g_fail_at = 0;
        return true;
    }
    return false;
}
void simk::alloc_note(void *p)
{
    std::lock_guard<std::mutex> g(g_mem_lock);
    g_live.insert(p);
}
void simk::alloc_forget(const void *p)
{
    std::lock_guard<std::mutex> g(g_mem_lock);
    g_live.erase(p);
}
// Drops planned failures only. The allocation count runs on, which does no harm because
// sim_fail_alloc_after works relative to it, and live blocks stay recorded.
void simk::mem_reset()
{
    std::lock_guard<std::mutex> g(g_mem_lock);
    g_fail_at = 0;
    g_fail_count = 0;
}
void sim_fail_alloc_after(unsigned long nth, unsigned long count)
{
    std::lock_guard<std::mutex> g(g_mem_lock);
    g_fail_at = g_alloc_count + (nth ? nth : 1);
    g_fail_count = count;
}
void sim_fail_alloc_clear(void) { simk::mem_reset(); }
unsigned long sim_alloc_count(void)
{
    std::lock_guard<std::mutex> g(g_mem_lock);
    return g_alloc_count;
}
long sim_live_allocations(void)
{
    std::lock_guard<std::mutex> g(g_mem_lock);
    return (long)g_live.size();
}

// Common path of the allocators here. The sleep check comes before the injected failure, so a
// blocking allocation in atomic context is reported even when it is made to fail.
static void *raw_alloc(size_t size, gfp_t flags, size_t align)
{
    if (gfpflags_allow_blocking(flags))
        might_sleep();
    if (simk::alloc_should_fail())
        return nullptr;
    // A zero-size request is counted and may fail, but otherwise gives a non-null marker that must
    // not be dereferenced. It is not recorded as live, and raw_free ignores it.
    if (size == 0)
        return ((void *)16);
    void *p = nullptr;
    // posix_memalign wants a power of two that is a multiple of the pointer size; callers pass 16,
    // PAGE_SIZE or the alignment worked out in kmem_cache_create.
    if (posix_memalign(&p, align, size) != 0)
        return nullptr;
    if (flags & __GFP_ZERO)
        memset(p, 0, size);
    simk::alloc_note(p);
    return p;
}

#define ZERO_SIZE_PTR ((void *)16)
static void raw_free(const void *p)
{
    if (!p || p == ZERO_SIZE_PTR)
        return;
    // Forgotten before it is freed: in the other order another thread could be given the same
    // address and record it, and this erase would remove that entry.
    simk::alloc_forget(p);
    free(const_cast<void *>(p));
}

void *__kmalloc(size_t size, gfp_t flags) { return raw_alloc(size, flags, 16); }
void *kmalloc_node(size_t size, gfp_t flags, int node) { (void)node; return raw_alloc(size, flags, 16); }
void kfree(const void *p) { raw_free(p); }
void kfree_sensitive(const void *p)
{
    // Clears the whole usable block, which can be larger than the size once asked for. This has to
    // happen before raw_free gives the memory up.
    if (p && p != ZERO_SIZE_PTR)
        memset(const_cast<void *>(p), 0, malloc_usable_size(const_cast<void *>(p)));
    raw_free(p);
}
size_t ksize(const void *p) { return (p && p != ZERO_SIZE_PTR) ? malloc_usable_size(const_cast<void *>(p)) : 0; }
void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
    // A new block is taken each time, so the address changes even when shrinking. If this fails,
    // the old block is untouched and still the caller's.
    void *n = raw_alloc(new_size, flags, 16);
    if (!n)
        return nullptr;
    if (p && p != ZERO_SIZE_PTR && n != ZERO_SIZE_PTR) {
        // The copy stops at the smaller of the two sizes. The old size is the usable one, since
        // the requested size is not stored.
        size_t old = malloc_usable_size(const_cast<void *>(p));
        memcpy(n, p, old < new_size ? old : new_size);
    }
    raw_free(p);
    return n;
}
char *kstrdup(const char *s, gfp_t gfp)
{
    if (!s)
        return nullptr;
    size_t n = strlen(s) + 1;
    char *d = (char *)raw_alloc(n, gfp, 16);
    if (d)
        memcpy(d, s, n);
    return d;
}
void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
    void *d = raw_alloc(len, gfp, 16);
    if (d && d != ZERO_SIZE_PTR)
        memcpy(d, src, len);
    return d;
}
char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // The first pass only measures. It uses up the argument list, so the list is started again for
    // the pass that writes.
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    char *d = (char *)raw_alloc((size_t)n + 1, gfp, 16);
    if (!d)
        return nullptr;
    va_start(ap, fmt);
    vsnprintf(d, (size_t)n + 1, fmt, ap);
    va_end(ap);
    return d;
}

// Holds just the parameters of a cache. Objects are separate raw_alloc blocks, so destroying the
// cache frees no objects and they show up among the live allocations.
struct kmem_cache {
    std::string name;
    unsigned int size;
    unsigned int align;
    void (*ctor)(void *);
};
struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align, unsigned long flags,
                                     void (*ctor)(void *))
{
    (void)flags;
    // Creating a cache counts as one allocation, so failure injection reaches it too.
    if (simk::alloc_should_fail())
        return nullptr;
    // Rounds the alignment up to a power of two of at least 16, as posix_memalign needs: 24
    // becomes 32.
    unsigned int a = 16;
    while (a < align)
        a <<= 1;
    return new kmem_cache{name ? name : "", size, a, ctor};
}
void kmem_cache_destroy(struct kmem_cache *s) { delete s; }
void *kmem_cache_alloc(struct kmem_cache *s, gfp_t flags)
{
    void *p = raw_alloc(s->size, flags, s->align);
    // Runs on each allocation, not once per slab page as in Linux, because freed objects are not
    // kept for reuse.
    if (p && s->ctor)
        s->ctor(p);
    return p;
}
void kmem_cache_free(struct kmem_cache *s, void *p) { (void)s; raw_free(p); }

// Up to two pages, or with flags short of GFP_KERNEL, the memory comes from raw_alloc and the node
// is ignored. Larger requests go to vmalloc, by node when one is named. kvfree tells the two kinds
// apart by address.
void *kvmalloc_node(size_t size, gfp_t flags, int node)
{
    if (size > 2 * PAGE_SIZE && (flags & GFP_KERNEL) == GFP_KERNEL && node != NUMA_NO_NODE)
        return (flags & __GFP_ZERO) ? vzalloc_node(size, node) : vmalloc_node(size, node);
    if (size <= 2 * PAGE_SIZE || (flags & GFP_KERNEL) != GFP_KERNEL)
        return raw_alloc(size, flags, 16);
    return __vmalloc(size, flags);
}
void kvfree(const void *addr)
{
    if (is_vmalloc_addr(addr))
        vfree(addr);
    else
        kfree(addr);
}

// Pages: each block of 2^order pages gets its descriptors; descriptor and
// address are found from each other through a table.
namespace {
std::mutex g_page_lock;
std::map<uintptr_t, struct page *> g_page_by_addr;  // block start -> head descriptor
}
// Allocates the memory and one descriptor per page in a single array. Count and order live in the
// first descriptor, and each one points to it through head. Orders of 20 and up are refused.
static struct page *pages_alloc(int nid, gfp_t gfp, unsigned int order)
{
    if (order >= 20)
        return nullptr;
    size_t size = PAGE_SIZE << order;
    void *mem = raw_alloc(size, gfp, PAGE_SIZE);
    if (!mem)
        return nullptr;
    size_t n = (size_t)1 << order;
    auto *pages = (struct page *)calloc(n, sizeof(struct page));
    // Without descriptors the block would be unusable, so the memory goes back before the failure
    // is reported.
    if (!pages) {
        raw_free(mem);
        return nullptr;
    }
    for (size_t i = 0; i < n; i++) {
        pages[i].virtual_addr = (char *)mem + i * PAGE_SIZE;
        pages[i].head = &pages[0];
        pages[i].nid = nid < 0 ? 0 : nid;
    }
    pages[0].order = order;
    atomic_set(&pages[0]._refcount, 1);
    // Entered in the table last, so a lookup under the lock finds a descriptor whose fields and
    // count are already set.
    std::lock_guard<std::mutex> g(g_page_lock);
    g_page_by_addr[(uintptr_t)mem] = &pages[0];
    return &pages[0];
}
// Descriptor of a page of test memory (see host_page_get): the memory is
// not the allocator's to free.
constexpr unsigned long kPageHost = 1UL << 62;
// A huge page of a node's pool (hugetlb_alloc_hugepage).
constexpr unsigned long kPageHugePool = 1UL << 61;
static void pages_release(struct page *head)
{
    void *mem = head->virtual_addr;
    {
        std::lock_guard<std::mutex> g(g_page_lock);
        auto it = g_page_by_addr.find((uintptr_t)mem);
        // The entry may belong to another descriptor by now: host_page_get replaces one whose
        // count has reached 0. Erasing without this comparison would lose the new page.
        if (it != g_page_by_addr.end() && it->second == head)
            g_page_by_addr.erase(it);
    }
    // The table entry is gone by this point, so an address reused after the free cannot lead to
    // the old descriptor.
    if (!(head->flags & kPageHost))
        raw_free(mem);
    if (head->flags & kPageHugePool)
        simk::huge_pages_give(head->nid, 1);
    // The descriptors of a block are one calloc array, so freeing the head frees the tail
    // descriptors as well.
    free(head);
}
// Gives a descriptor for a page of memory with a reference taken. A page inside a block already
// known shares that block's count; otherwise a single-page descriptor is made. Null when no memory
// is left.
struct page *simk::host_page_get(void *page_addr)
{
    std::lock_guard<std::mutex> g(g_page_lock);
    // upper_bound finds the first block that starts after the address, so the one before it is the
    // only block that can contain it.
    auto it = g_page_by_addr.upper_bound((uintptr_t)page_addr);
    if (it != g_page_by_addr.begin()) {
        --it;
        struct page *head = it->second;
        uintptr_t off = (uintptr_t)page_addr - it->first;
        // A descriptor whose last reference is going is replaced below.
        if (off < (PAGE_SIZE << head->order) && atomic_read(&head->_refcount) > 0) {
            atomic_inc(&head->_refcount);
            return head + off / PAGE_SIZE;
        }
    }
    auto *p = (struct page *)calloc(1, sizeof(struct page));
    if (!p)
        return nullptr;
    p->virtual_addr = page_addr;
    p->head = p;
    p->flags = kPageHost;
    atomic_set(&p->_refcount, 1);
    g_page_by_addr[(uintptr_t)page_addr] = p;
    return p;
}
struct page *alloc_pages(gfp_t gfp, unsigned int order) { return pages_alloc(numa_node_id(), gfp, order); }
struct page *alloc_pages_node(int nid, gfp_t gfp, unsigned int order)
{
    return pages_alloc(nid < 0 ? numa_node_id() : nid, gfp, order);
}
struct page *__alloc_pages_node(int nid, gfp_t gfp, unsigned int order) { return pages_alloc(nid, gfp, order); }
// Drops one reference; the memory stays while get_page holders remain. The page must be the first
// of its block and the order that of the allocation, or a bug is reported and nothing is freed.
void __free_pages(struct page *page, unsigned int order)
{
    if (!page)
        return;
    if (page->head != page || page->order != order) {
        simk::report_bug("__free_pages: page or order does not match the allocation");
        return;
    }
    if (atomic_dec_and_test(&page->_refcount))
        pages_release(page);
}
unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
    struct page *p = alloc_pages(gfp, order);
    return p ? (unsigned long)p->virtual_addr : 0;
}
unsigned long get_zeroed_page(gfp_t gfp) { return __get_free_pages(gfp | __GFP_ZERO, 0); }
struct page *virt_to_page(const void *addr)
{
    std::lock_guard<std::mutex> g(g_page_lock);
    auto it = g_page_by_addr.upper_bound((uintptr_t)addr);
    if (it == g_page_by_addr.begin())
        return nullptr;
    --it;
    struct page *head = it->second;
    uintptr_t off = (uintptr_t)addr - it->first;
    // The nearest block below may end before the address; then the address belongs to no known
    // page and the result is null.
    if (off >= (PAGE_SIZE << head->order))
        return nullptr;
    return head + off / PAGE_SIZE;
}
void free_pages(unsigned long addr, unsigned int order)
{
    if (!addr)
        return;
    struct page *p = virt_to_page((void *)addr);
    // An address inside a page is refused here. The start of a later page of the block passes this
    // test and is refused by __free_pages, since that page is not its own head.
    if (!p || (uintptr_t)p->virtual_addr != addr) {
        simk::report_bug("free_pages: address not from the page allocator");
        return;
    }
    __free_pages(p, order);
}
// Rounds up to a power of two of pages: three pages take order 2, so four are allocated.
// free_pages_exact derives the order again, so it needs the same size.
void *alloc_pages_exact(size_t size, gfp_t gfp)
{
    return (void *)__get_free_pages(gfp, get_order(size));
}
void *alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp)
{
    struct page *p = pages_alloc(nid, gfp, get_order(size));
    return p ? p->virtual_addr : nullptr;
}
void free_pages_exact(void *virt, size_t size) { free_pages((unsigned long)virt, get_order(size)); }
void *page_address(const struct page *page) { return page ? page->virtual_addr : nullptr; }
// Frame numbers and physical addresses are the process's own virtual addresses, so the conversions
// are shifts and casts; pfn_to_page still depends on the page table lookup.
unsigned long page_to_pfn(const struct page *page) { return (unsigned long)page->virtual_addr >> PAGE_SHIFT; }
struct page *pfn_to_page(unsigned long pfn) { return virt_to_page((void *)(pfn << PAGE_SHIFT)); }
phys_addr_t virt_to_phys(const void *addr) { return (phys_addr_t)(uintptr_t)addr; }
void *phys_to_virt(phys_addr_t addr) { return (void *)(uintptr_t)addr; }
int page_to_nid(const struct page *page) { return page->nid; }
struct page *compound_head(struct page *page) { return page ? page->head : nullptr; }
// References are counted on the head, so holding one tail page keeps the whole block alive.
void get_page(struct page *page) { atomic_inc(&compound_head(page)->_refcount); }
int page_count(struct page *page) { return atomic_read(&compound_head(page)->_refcount); }
void put_page(struct page *page)
{
    struct page *head = compound_head(page);
    if (atomic_dec_and_test(&head->_refcount))
        pages_release(head);
}
// Huge pages come from the node's pool (sim_numa_set_nodes); the page's
// release gives it back.
struct page *hugetlb_alloc_hugepage(int nid, int flag)
{
    (void)flag;
    nid = nid < 0 ? numa_node_id() : nid;
    // Reserved in the pool before the memory is allocated, so an exhausted pool fails without
    // allocating.
    if (!simk::huge_pages_take(nid, 1))
        return nullptr;
    struct page *p = pages_alloc(nid, GFP_KERNEL | __GFP_COMP, HPAGE_SHIFT - PAGE_SHIFT);
    // With no page to carry the pool flag, the reservation is returned by hand; a page that has
    // the flag returns it in pages_release.
    if (!p)
        simk::huge_pages_give(nid, 1);
    else
        p->flags |= kPageHugePool;
    return p;
}
unsigned long totalram_pages(void) { return (unsigned long)sysconf(_SC_PHYS_PAGES); }

// ---------------------------------------------------------------- CPUs
namespace {
std::atomic<unsigned int> g_online_cpus{0};
}
void sim_set_online_cpus(unsigned int n) { g_online_cpus = n; }
unsigned int num_online_cpus(void)
{
    unsigned int n = g_online_cpus.load();
    // 0 means no override, and the host's online count is used.
    return n ? n : (unsigned int)sysconf(_SC_NPROCESSORS_ONLN);
}
unsigned int num_possible_cpus(void) { return num_online_cpus(); }
// An override from the layer comes first. Otherwise the host CPU is folded into the simulated
// range: CPU 10 with 4 online gives 2, so the number stays below num_online_cpus. A failing
// sched_getcpu gives 0.
int smp_processor_id(void)
{
    int o = simk::cpu_override();
    if (o >= 0)
        return o;
    int c = sched_getcpu();
    return c < 0 ? 0 : (int)(c % num_online_cpus());
}
int raw_smp_processor_id(void) { return smp_processor_id(); }
// Leaves the preemption count raised, so sleeping before the matching put_cpu is reported as a
// bug.
int get_cpu(void) { preempt_disable(); return smp_processor_id(); }
void put_cpu(void) { preempt_enable(); }
bool cpu_online(unsigned int cpu) { return cpu < num_online_cpus(); }

// ---------------------------------------------------------------- DMI
namespace {
std::mutex g_dmi_lock;
std::map<int, std::string> g_dmi;
}
// A null value removes the field, after which dmi_get_system_info answers null for it.
void sim_set_dmi(int field, const char *value)
{
    std::lock_guard<std::mutex> g(g_dmi_lock);
    if (value)
        g_dmi[field] = value;
    else
        g_dmi.erase(field);
}
const char *dmi_get_system_info(int field)
{
    std::lock_guard<std::mutex> g(g_dmi_lock);
    auto it = g_dmi.find(field);
    return it == g_dmi.end() ? nullptr : it->second.c_str();
}

// ---------------------------------------------------------------- tasks
// Tasks live in g_tasks (for lookups and the reset) and in the kernel's
// lists: every process's leader on init_task's `tasks` ring, the threads of
// a process on their `thread_group` ring, each process on its parent's
// `children`. The lists change under g_task_lock and are read under RCU;
// a destroyed task's memory goes after its last reference and a grace
// period. Numbers live in g_pids, one entry per (namespace, number) of a
// pid that a live task uses.
static struct mnt_namespace g_init_mnt_ns;
struct pid_namespace init_pid_ns = {ATOMIC_INIT(2), 0, nullptr, nullptr, {0xEFFFFFFCu}};
struct nsproxy init_nsproxy = {ATOMIC_INIT(1), &g_init_mnt_ns, &init_pid_ns, &init_cgroup_ns};
static struct sim_task g_init_sim;
struct task_struct init_task;
struct pid init_struct_pid;

namespace {
std::atomic<pid_t> g_next_pid{1000};
std::mutex g_task_lock;
std::vector<struct task_struct *> g_tasks;
// Destroyed tasks that somebody still references: reachable until the
// last put (or the reset) frees them.
std::set<struct task_struct *> g_zombies;
std::multimap<std::pair<const struct pid_namespace *, int>, struct pid *> g_pids;
std::map<const struct pid_namespace *, int> g_ns_next;  // next number of a nested namespace
thread_local struct task_struct *t_current = nullptr;
// Every pid namespace made since the last reset (its own lock: a namespace
// goes at a put_pid, which may run under g_task_lock).
std::mutex g_pid_ns_lock;
std::set<struct pid_namespace *> g_pid_nss;
unsigned int g_pid_ns_inum = 0xF0000000u;

// Sets the four uids alike and the four gids alike. The given capabilities become effective,
// permitted and bounding, and nothing is inheritable.
void fill_cred(struct cred *c, uid_t uid, gid_t gid, const u32 caps[2])
{
    atomic_set(&c->usage, 1);
    c->uid = c->euid = c->suid = c->fsuid = KUIDT_INIT(uid);
    c->gid = c->egid = c->sgid = c->fsgid = KGIDT_INIT(gid);
    for (int i = 0; i < 2; i++) {
        c->cap_effective.cap[i] = caps[i];
        c->cap_permitted.cap[i] = caps[i];
        c->cap_inheritable.cap[i] = 0;
        c->cap_bset.cap[i] = caps[i];
    }
}

// The initial task heads the process ring; set up before the first task
// is made, whatever the order of static initialisation.
void init_task_setup()
{
    // A function-local static, so the setup runs once even with several threads arriving.
    // task_create calls it too, for tasks made during static initialisation.
    static bool done = [] {
        static const u32 full[2] = {0xFFFFFFFFu, 0x3Fu};
        fill_cred(&g_init_sim.cred, 0, 0, full);
        g_init_sim.kthread = true;
        g_init_sim.ns = init_nsproxy;
        init_task.pid = 0;
        init_task.tgid = 0;
        strcpy(init_task.comm, "swapper");
        init_task.cred = init_task.real_cred = &g_init_sim.cred;
        init_task.nsproxy = &init_nsproxy;
        init_task.flags = PF_KTHREAD;
        init_task.group_leader = &init_task;
        init_task.real_parent = init_task.parent = &init_task;
        init_task.active_mm = &init_mm;
        init_task.sim = &g_init_sim;
        INIT_LIST_HEAD(&init_task.tasks);
        INIT_LIST_HEAD(&init_task.thread_group);
        INIT_LIST_HEAD(&init_task.children);
        INIT_LIST_HEAD(&init_task.sibling);
        atomic_set(&init_struct_pid.count, 1);
        init_struct_pid.level = 0;
        init_struct_pid.numbers[0] = {0, &init_pid_ns};
        init_struct_pid.sim_tasks[PIDTYPE_PID] = &init_task;
        init_struct_pid.sim_tasks[PIDTYPE_TGID] = &init_task;
        init_task.thread_pid = &init_struct_pid;
        g_init_sim.tgid_pid = &init_struct_pid;
        return true;
    }();
    (void)done;
}
// Runs the setup at program start, for code that reads init_task before a task has been created.
struct init_task_at_start {
    init_task_at_start() { init_task_setup(); }
} g_init_task_at_start;

// The process that `current` stands for on threads that set none, shared by them and kept over
// resets. Its first use creates a task and takes g_task_lock, so `current` must not be used for
// the first time under that lock.
struct task_struct *default_task()
{
    static struct task_struct *t = [] {
        sim_task_desc d;
        d.pid = 1000;
        return sim_task_create(d);
    }();
    return t;
}

struct pid_namespace *pid_ns_get(struct pid_namespace *ns)
{
    if (ns && ns != &init_pid_ns)
        atomic_inc(&ns->count);
    return ns;
}

// A free number of ns (nested) at or after its cursor; g_task_lock held.
int pid_ns_next_locked(const struct pid_namespace *ns)
{
    // The cursor only moves forward, starting at 1, so the first task of a new namespace gets
    // number 1. Numbers already registered, for instance ones a test chose, are stepped over.
    int &next = g_ns_next[ns];
    if (next < 1)
        next = 1;
    while (g_pids.count({ns, next}))
        next++;
    return next++;
}

// A pid in ns (the caller's reference): `global` at level 0, the given or
// next free numbers below; g_task_lock held. Not yet in g_pids.
struct pid *pid_alloc_locked(struct pid_namespace *ns, pid_t global, const std::vector<pid_t> &ns_pids)
{
    auto *p = new pid();
    atomic_set(&p->count, 1);
    p->level = ns->level;
    // Enters the pid's namespace and its ancestors, indexed by level; the numbers follow below.
    for (struct pid_namespace *n = ns; n; n = n->parent)
        p->numbers[n->level].ns = n;
    p->numbers[0].nr = global;
    for (unsigned int i = 1; i <= p->level; i++) {
        // ns_pids starts at level 1. In a level 2 namespace, {5} gives number 5 at level 1 and the
        // next free number at level 2.
        pid_t want = i - 1 < ns_pids.size() ? ns_pids[i - 1] : 0;
        const struct pid_namespace *n = p->numbers[i].ns;
        if (want > 0) {
            int &next = g_ns_next[n];
            // Moves the cursor past a chosen number so that later automatic ones follow it.
            if (want >= next)
                next = want + 1;
            p->numbers[i].nr = want;
        } else {
            p->numbers[i].nr = pid_ns_next_locked(n);
        }
    }
    // The pid keeps its namespace alive; put_pid drops this reference after deleting the pid.
    pid_ns_get(ns);
    return p;
}

// One entry per level, so the task can be found by its number in its own namespace and in each
// ancestor.
void pid_register_locked(struct pid *p)
{
    for (unsigned int i = 0; i <= p->level; i++)
        g_pids.insert({{p->numbers[i].ns, p->numbers[i].nr}, p});
}
// Drops the pid's numbers from lookups once no live task uses it.
void pid_unregister_if_unused_locked(struct pid *p)
{
    // A process number outlives its first thread: the entry stays until neither the thread slot
    // nor the process slot is in use.
    if (!p || p->sim_tasks[PIDTYPE_PID] || p->sim_tasks[PIDTYPE_TGID])
        return;
    for (unsigned int i = 0; i <= p->level; i++) {
        auto range = g_pids.equal_range({p->numbers[i].ns, p->numbers[i].nr});
        for (auto it = range.first; it != range.second; ++it)
            if (it->second == p) {
                g_pids.erase(it);
                break;
            }
    }
}

struct task_struct *pid_task_locked(struct pid *p, int type)
{
    if (!p || type < 0 || type >= PIDTYPE_MAX)
        return nullptr;
    // pid_task reads this without g_task_lock; the acquire pairs with the release stores in
    // task_unlink_locked.
    return __atomic_load_n(&p->sim_tasks[type], __ATOMIC_ACQUIRE);
}

struct pid *find_pid_ns_locked(int nr, const struct pid_namespace *ns)
{
    auto it = g_pids.find({ns, nr});
    return it == g_pids.end() ? nullptr : it->second;
}

// Drops what the task holds while its fields can still be read, so the sim part and the task
// itself are deleted last. The task must be out of the lists and lookups by then.
void task_free(struct task_struct *t)
{
    put_pid(t->thread_pid);
    put_pid(t->sim->tgid_pid);
    put_pid_ns(t->sim->ns.pid_ns_for_children);
    simk::cgroup_ns_put(t->sim->ns.cgroup_ns);
    delete t->sim;
    delete t;
}
void task_free_rcu(struct rcu_head *head)
{
    struct sim_task *s = container_of(head, struct sim_task, rcu);
    struct task_struct *t = nullptr;
    {
        std::lock_guard<std::mutex> g(g_task_lock);
        // The sim pointer is only compared, not followed. If a reset has emptied g_zombies in the
        // meantime, no match is found and nothing is freed twice.
        for (auto *z : g_zombies)
            if (z->sim == s) {
                t = z;
                break;
            }
        if (t)
            g_zombies.erase(t);
    }
    if (t)
        task_free(t);
}

// Takes the task out of every list and lookup (it is still referenced):
// its process gets the next thread as leader, its children another thread
// of its process or init_task. g_task_lock held.
void task_unlink_locked(struct task_struct *t)
{
    for (size_t i = 0; i < g_tasks.size(); i++)
        if (g_tasks[i] == t) {
            g_tasks.erase(g_tasks.begin() + (long)i);
            break;
        }
    // Read while the task is still on its thread ring; next_thread gives the task itself when it
    // is the last thread.
    struct task_struct *next = next_thread(t);
    if (next == t)
        next = nullptr;
    if (t->group_leader == t) {
        if (next) {
            // Walks the remaining threads and stops at t, whose own leader pointer stays as it
            // was.
            for (struct task_struct *o = next; o != t; o = next_thread(o))
                __atomic_store_n(&o->group_leader, next, __ATOMIC_RELEASE);
            // The new leader takes the old one's place in the process ring in one step, so RCU
            // readers find the process there throughout.
            list_replace_rcu(&t->tasks, &next->tasks);
            if (!list_empty(&t->sibling)) {
                list_replace(&t->sibling, &next->sibling);
                INIT_LIST_HEAD(&t->sibling);
            }
        } else {
            list_del_rcu(&t->tasks);
        }
        // The process number now leads to the new leader, or to nothing when this was the last
        // thread.
        __atomic_store_n(&t->sim->tgid_pid->sim_tasks[PIDTYPE_TGID], next, __ATOMIC_RELEASE);
    }
    if (!list_empty(&t->sibling))
        list_del_init(&t->sibling);
    if (next)
        list_del_rcu(&t->thread_group);
    struct task_struct *heir = next ? next : &init_task;
    while (!list_empty(&t->children)) {
        struct task_struct *c = list_first_entry(&t->children, struct task_struct, sibling);
        list_move_tail(&c->sibling, &heir->children);
        // Only the leader of a child process is on the children list, so the inner loop passes the
        // new parent on to its other threads too.
        for (struct task_struct *o = c;;) {
            o->real_parent = o->parent = heir;
            o = next_thread(o);
            if (o == c)
                break;
        }
    }
    // Threads of this task's process that it forked keep their parent only
    // while it lives.
    for (auto *o : g_tasks)
        if (o->real_parent == t)
            o->real_parent = o->parent = heir;
    struct pid_namespace *own = ns_of_pid(t->thread_pid);
    // Cleared so that no pointer to the dead task remains; task_create may then appoint a new task
    // that gets number 1.
    if (own && own->child_reaper == t)
        own->child_reaper = nullptr;
    __atomic_store_n(&t->thread_pid->sim_tasks[PIDTYPE_PID], (struct task_struct *)nullptr, __ATOMIC_RELEASE);
    // Both slots must be cleared before these checks. For a leader the two pids can be the same
    // one; the second call then finds no entry left and changes nothing.
    pid_unregister_if_unused_locked(t->thread_pid);
    pid_unregister_if_unused_locked(t->sim->tgid_pid);
    t->sim->dead = true;
}
}  // namespace

static struct task_struct *task_create(const sim_task_desc &desc, bool kthread)
{
    init_task_setup();
    auto *t = new task_struct();
    auto *s = new sim_task();
    t->sim = s;
    INIT_LIST_HEAD(&t->tasks);
    INIT_LIST_HEAD(&t->thread_group);
    INIT_LIST_HEAD(&t->children);
    INIT_LIST_HEAD(&t->sibling);
    // Automatic numbers come from a cursor that explicit ones push forward: pid 2000 sets it to
    // 2001, and the next automatic pid is 2002.
    t->pid = desc.pid ? desc.pid : g_next_pid.fetch_add(1) + 1;
    if (desc.pid && desc.pid >= g_next_pid.load())
        g_next_pid = desc.pid + 1;
    t->tgid = desc.tgid ? desc.tgid : t->pid;
    strscpy(t->comm, desc.comm ? desc.comm : "", TASK_COMM_LEN);
    fill_cred(&s->cred, desc.uid, desc.gid, desc.cap_effective);
    t->cred = t->real_cred = &s->cred;
    s->exe = desc.exe ? desc.exe : "";
    s->exe_init_ns = desc.exe_init_ns ? desc.exe_init_ns : s->exe;
    atomic_set(&s->ns.count, 1);
    t->nsproxy = desc.no_nsproxy ? nullptr : &s->ns;
    t->group_leader = t;
    if (kthread) {
        t->flags |= PF_KTHREAD;
        s->kthread = true;
    }
    if (desc.compat32)
        t->thread_flags |= 1UL << TIF_32BIT;
    struct task_struct *parent = desc.parent ? desc.parent : &init_task;
    std::unique_lock<std::mutex> g(g_task_lock);
    // A task of a process that has one already is a thread of it.
    struct task_struct *peer = nullptr;
    // Looks for a process to join by tgid. Kernel threads neither join one nor are joined, and a
    // task without an mm does not qualify.
    if (!kthread)
        for (auto *o : g_tasks)
            if (o->tgid == t->tgid && o->mm && !(o->flags & PF_KTHREAD)) {
                peer = o;
                break;
            }
    struct pid_namespace *ns;
    // The first case that applies decides: the process being joined, the namespace the test names,
    // the one the parent has set for its children, then the initial one. A thread also takes its
    // leader's parent, whatever the description says.
    if (peer) {
        t->group_leader = peer->group_leader;
        parent = t->group_leader->real_parent;
        ns = ns_of_pid(t->group_leader->thread_pid);
    } else if (desc.pid_ns) {
        ns = desc.pid_ns;
    } else if (parent->sim && parent->sim->ns.pid_ns_for_children) {
        ns = parent->sim->ns.pid_ns_for_children;
    } else {
        ns = &init_pid_ns;
    }
    // Threads share their process's mount namespace, children start in
    // their parent's, unless the test gives one.
    struct task_struct *ns_from = peer ? peer : desc.parent;
    s->ns.mnt_ns = desc.mnt_ns ? desc.mnt_ns
                   : ns_from && ns_from->nsproxy && ns_from->nsproxy->mnt_ns ? ns_from->nsproxy->mnt_ns
                                                                             : &g_init_mnt_ns;
    // Starts as the namespace the task lives in, so its children stay there until sim_task_unshare
    // changes it. The reference is dropped in task_free.
    s->ns.pid_ns_for_children = pid_ns_get(ns);
    t->real_parent = t->parent = parent;
    t->thread_pid = pid_alloc_locked(ns, t->pid, desc.ns_pids);
    t->thread_pid->sim_tasks[PIDTYPE_PID] = t;
    if (peer) {
        // Threads share the pid of their process, with a reference for each.
        s->tgid_pid = get_pid(peer->sim->tgid_pid);
    } else if (t->tgid == t->pid) {
        s->tgid_pid = get_pid(t->thread_pid);
    } else {
        // The first task of a process whose leader's number is not its own.
        s->tgid_pid = pid_alloc_locked(ns, t->tgid, {});
        pid_register_locked(s->tgid_pid);
    }
    if (!peer)
        s->tgid_pid->sim_tasks[PIDTYPE_TGID] = t;
    pid_register_locked(t->thread_pid);
    // Number 1 of a nested namespace becomes its reaper, unless there is one already.
    if (ns != &init_pid_ns && !ns->child_reaper && pid_nr_ns(t->thread_pid, ns) == 1)
        ns->child_reaper = t;
    simk::mm_task_init(t, peer ? peer->mm : nullptr);
    // Threads share the mm of their process, so the address limit is set only by the task that
    // brings a new one.
    if (!peer && t->mm)
        t->mm->task_size = desc.compat32 ? TASK_SIZE_32 : TASK_SIZE_64;
    struct task_struct *from = peer ? t->group_leader : desc.parent;
    g_tasks.push_back(t);
    // A thread goes on its leader's ring alone. Only the first task of a process goes on the
    // parent's children and the process ring, which task_unlink_locked relies on when it
    // reparents.
    if (peer) {
        list_add_tail_rcu(&t->thread_group, &t->group_leader->thread_group);
    } else {
        list_add_tail(&t->sibling, &parent->children);
        list_add_tail_rcu(&t->tasks, &init_task.tasks);
    }
    g.unlock();
    simk::cgroup_task_init(t, from);
    return t;
}
struct task_struct *sim_task_create(const sim_task_desc &desc) { return task_create(desc, false); }
struct task_struct *simk::kthread_task_create(const sim_task_desc &desc) { return task_create(desc, true); }

// The exit callbacks must see the dying task as `current`, so it is switched in for the call.
// Afterwards the caller's task returns, unless that was the dying one.
void simk::task_exit_notify(struct task_struct *task)
{
    struct task_struct *saved = t_current;
    t_current = task;
    simk::profile_task_exit(task);
    t_current = saved == task ? nullptr : saved;
}

void sim_task_destroy(struct task_struct *task)
{
    // A task already unlinked is left alone, so a second destroy does not drop a second reference;
    // the caller's pointer must still be valid for this test.
    if (!task || task == &init_task || task->sim->dead)
        return;
    // Runs before unlinking, so callbacks can still find the task and its relatives, and outside
    // g_task_lock, so they may do lookups that take it.
    simk::task_exit_notify(task);
    {
        std::lock_guard<std::mutex> g(g_task_lock);
        task_unlink_locked(task);
        // Entered before the final put, under the same lock as the unlinking: task_free_rcu frees
        // only what it finds in this set.
        g_zombies.insert(task);
    }
    if (t_current == task)
        t_current = nullptr;
    simk::mm_task_exit(task);
    put_task_struct(task);
}

void sim_set_current(struct task_struct *task)
{
    t_current = task;
    simk::thread_stack_register();
}
// A thread that set no task, or whose task was destroyed here, runs as the default process.
struct task_struct *__sim_get_current(void) { return t_current ? t_current : default_task(); }
const struct cred *__sim_current_cred(void) { return current->cred; }
const struct cred *get_task_cred(struct task_struct *task) { return task->cred; }
// Credentials are part of the task's sim data and get_task_cred takes no reference, so there is
// nothing to release. They last as long as the task.
void put_cred(const struct cred *cred) { (void)cred; }
char *get_task_comm(char *buf, struct task_struct *tsk)
{
    strscpy(buf, tsk->comm, TASK_COMM_LEN);
    return buf;
}
void get_task_struct(struct task_struct *t)
{
    if (t && t != &init_task)
        t->sim->usage.fetch_add(1);
}
void put_task_struct(struct task_struct *t)
{
    // fetch_sub gives the value before the decrement, so 1 means that this was the last reference.
    if (!t || t == &init_task || t->sim->usage.fetch_sub(1) != 1)
        return;
    // Readers inside an RCU section may still stand on it.
    call_rcu(&t->sim->rcu, task_free_rcu);
}
void task_lock(struct task_struct *p) { (void)p; }
void task_unlock(struct task_struct *p) { (void)p; }
int set_user_nice(struct task_struct *p, long nice) { (void)p; (void)nice; return 0; }

// ---------------------------------------------------------------- pids
struct pid *get_pid(struct pid *pid)
{
    if (pid && pid != &init_struct_pid)
        atomic_inc(&pid->count);
    return pid;
}
void put_pid(struct pid *pid)
{
    if (!pid || pid == &init_struct_pid || !atomic_dec_and_test(&pid->count))
        return;
    // Read before the delete, since the pid holds the pointer. The namespace goes after it because
    // this may be its last reference.
    struct pid_namespace *ns = pid->numbers[pid->level].ns;
    delete pid;
    put_pid_ns(ns);
}
// Takes neither lock nor reference, so the result holds only within an RCU read section;
// get_pid_task is the way to keep it longer.
struct task_struct *pid_task(struct pid *pid, enum pid_type type) { return pid_task_locked(pid, type); }
struct task_struct *get_pid_task(struct pid *pid, enum pid_type type)
{
    // A task still in the slot under this lock has not been unlinked, so its first reference still
    // stands and taking another cannot revive a dying task.
    std::lock_guard<std::mutex> g(g_task_lock);
    struct task_struct *t = pid_task_locked(pid, type);
    get_task_struct(t);
    return t;
}
struct pid *get_task_pid(struct task_struct *task, enum pid_type type)
{
    if (!task)
        return nullptr;
    if (type == PIDTYPE_PID)
        return get_pid(task->thread_pid);
    // Types other than PIDTYPE_PID give the pid of the process.
    return get_pid(task_tgid(task));
}
struct pid *find_pid_ns(int nr, struct pid_namespace *ns)
{
    std::lock_guard<std::mutex> g(g_task_lock);
    return find_pid_ns_locked(nr, ns);
}
struct pid *find_vpid(int nr) { return find_pid_ns(nr, task_active_pid_ns(current)); }
struct pid *find_get_pid(int nr)
{
    // Worked out before locking, because `current` may have to create the default task, which
    // takes g_task_lock.
    struct pid_namespace *ns = task_active_pid_ns(current);
    std::lock_guard<std::mutex> g(g_task_lock);
    return get_pid(find_pid_ns_locked(nr, ns));
}
pid_t pid_nr(struct pid *pid) { return pid ? pid->numbers[0].nr : 0; }
pid_t pid_nr_ns(struct pid *pid, struct pid_namespace *ns)
{
    // A pid is visible in its own namespace and the ancestors of that; elsewhere its number is 0.
    // The level is compared first so that the index stays within the filled entries, then the
    // pointer tells siblings at one level apart.
    if (!pid || !ns || ns->level > pid->level || pid->numbers[ns->level].ns != ns)
        return 0;
    return pid->numbers[ns->level].nr;
}
pid_t pid_vnr(struct pid *pid) { return pid_nr_ns(pid, task_active_pid_ns(current)); }
struct pid_namespace *ns_of_pid(struct pid *pid) { return pid ? pid->numbers[pid->level].ns : nullptr; }
// Where the task itself lives, which after an unshare differs from pid_ns_for_children.
struct pid_namespace *task_active_pid_ns(struct task_struct *tsk) { return tsk ? ns_of_pid(task_pid(tsk)) : nullptr; }
struct pid *task_tgid(struct task_struct *t) { return t ? t->sim->tgid_pid : nullptr; }
static struct pid_namespace *ns_or_current(struct pid_namespace *ns) { return ns ? ns : task_active_pid_ns(current); }
pid_t task_pid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
    return tsk ? pid_nr_ns(task_pid(tsk), ns_or_current(ns)) : 0;
}
pid_t task_tgid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
    return tsk ? pid_nr_ns(task_tgid(tsk), ns_or_current(ns)) : 0;
}
pid_t task_pid_vnr(struct task_struct *tsk) { return task_pid_nr_ns(tsk, nullptr); }
pid_t task_tgid_vnr(struct task_struct *tsk) { return task_tgid_nr_ns(tsk, nullptr); }
pid_t task_ppid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
    if (!tsk)
        return 0;
    ns = ns_or_current(ns);
    // A dying parent is replaced under this lock, so the parent is read and used while holding it.
    // The namespace was resolved earlier for the same reason as in find_get_pid.
    std::lock_guard<std::mutex> g(g_task_lock);
    return pid_nr_ns(task_tgid(tsk->real_parent), ns);
}
pid_t task_ppid_nr(struct task_struct *tsk)
{
    if (!tsk)
        return 0;
    std::lock_guard<std::mutex> g(g_task_lock);
    // The parent's number in the initial namespace, unlike task_ppid_nr_ns, which translates it.
    return tsk->real_parent ? tsk->real_parent->tgid : 0;
}
int get_nr_threads(struct task_struct *tsk)
{
    if (!tsk)
        return 0;
    std::lock_guard<std::mutex> g(g_task_lock);
    int n = 0;
    struct task_struct *t;
    for_each_thread(tsk, t)
        n++;
    return n;
}
struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns)
{
    std::lock_guard<std::mutex> g(g_task_lock);
    auto range = g_pids.equal_range({ns, nr});
    // A number can be registered for more than one pid, and a pid may stand for a process whose
    // leader is gone, so the search goes on until one has a thread.
    for (auto it = range.first; it != range.second; ++it)
        if (struct task_struct *t = pid_task_locked(it->second, PIDTYPE_PID))
            return t;
    return nullptr;
}
struct task_struct *find_task_by_vpid(pid_t nr) { return find_task_by_pid_ns(nr, task_active_pid_ns(current)); }

struct pid_namespace *get_pid_ns(struct pid_namespace *ns) { return pid_ns_get(ns); }
void put_pid_ns(struct pid_namespace *ns)
{
    // Each nested namespace holds its parent, so the last put may free a chain of them. The loop
    // climbs until it meets one that is still referenced or the initial one.
    while (ns && ns != &init_pid_ns && atomic_dec_and_test(&ns->count)) {
        struct pid_namespace *parent = ns->parent;
        {
            std::lock_guard<std::mutex> g(g_pid_ns_lock);
            g_pid_nss.erase(ns);
        }
        delete ns;
        ns = parent;
    }
}
// A null parent means the initial namespace. The caller owns the one reference and gives it up
// with sim_pid_ns_put; null comes back when the nesting limit is reached.
struct pid_namespace *sim_pid_ns_create(struct pid_namespace *parent)
{
    if (!parent)
        parent = &init_pid_ns;
    if (parent->level >= MAX_PID_NS_LEVEL)
        return nullptr;
    auto *ns = new pid_namespace();
    atomic_set(&ns->count, 1);
    ns->level = parent->level + 1;
    ns->parent = pid_ns_get(parent);
    std::lock_guard<std::mutex> g(g_pid_ns_lock);
    ns->ns.inum = g_pid_ns_inum++;
    g_pid_nss.insert(ns);
    return ns;
}
void sim_pid_ns_put(struct pid_namespace *ns)
{
    {
        std::lock_guard<std::mutex> g(g_pid_ns_lock);
        // The pointer is looked up, not followed, so a test may still put a namespace that a reset
        // has deleted.
        if (!g_pid_nss.count(ns))
            return;  // freed by a reset
    }
    put_pid_ns(ns);
}
int sim_task_unshare(struct task_struct *task, unsigned long flags)
{
    // Flags other than the two supported ones are refused before anything changes, as is a task
    // without an nsproxy.
    if (!task || !task->sim || task == &init_task || !task->nsproxy || (flags & ~(unsigned long)(CLONE_NEWPID | CLONE_NEWCGROUP)))
        return -EINVAL;
    if (flags & CLONE_NEWPID) {
        struct pid_namespace *own = task_active_pid_ns(task);
        // As unshare(2): once per fork, before children are made.
        if (task->sim->ns.pid_ns_for_children != own)
            return -EINVAL;
        struct pid_namespace *ns = sim_pid_ns_create(own);
        if (!ns)
            return -EINVAL;
        // Only children made from now on enter the new namespace; the task keeps its number and
        // place. The reference this field held on the old one is dropped next, while the task's
        // pid still holds its own.
        task->sim->ns.pid_ns_for_children = ns;
        put_pid_ns(own);
    }
    if (flags & CLONE_NEWCGROUP) {
        struct cgroup_namespace *old = task->sim->ns.cgroup_ns;
        // The new root is the task's cgroup path at this moment, so later moves of the task show
        // relative to it.
        task->sim->ns.cgroup_ns = simk::cgroup_ns_unshare(task);
        simk::cgroup_ns_put(old);
    }
    return 0;
}

bool capable(int cap)
{
    if (cap < 0 || cap > CAP_LAST_CAP)
        return false;
    // Tests the effective set of the current task, whose credentials a test chooses in
    // sim_task_desc. A number out of range is refused before it can index the set.
    return cap_raised(current->cred->cap_effective, cap) != 0;
}
bool ns_capable(void *ns, int cap) { (void)ns; return capable(cap); }

void simk::task_reset()
{
    t_current = nullptr;
    sim_mnt_ns_destroy(&g_init_mnt_ns);  // empties it; the initial namespace stays
    // Fetched before g_task_lock is taken, as creating it needs that lock.
    struct task_struct *def = default_task();
    std::vector<struct task_struct *> gone;
    {
        std::lock_guard<std::mutex> g(g_task_lock);
        for (size_t i = 0; i < g_tasks.size();) {
            struct task_struct *t = g_tasks[i];
            // The default process and the kernel threads survive a reset. For the others the index
            // stays put, because unlinking erases the entry and moves the next one into its place.
            if (t == def || t->sim->kthread) {
                i++;
                continue;
            }
            task_unlink_locked(t);
            gone.push_back(t);
        }
        // Destroyed tasks that are still referenced go too, so pointers a test kept to them end
        // here.
        for (auto *z : g_zombies)
            gone.push_back(z);
        g_zombies.clear();
    }
    for (auto *t : gone)
        simk::mm_task_exit(t);  // nothing left to drop for the destroyed ones
    // The RCU callbacks ran before the reset reached the tasks; nothing
    // else can stand on these any more.
    for (auto *t : gone)
        task_free(t);
    // The default test process starts again in the initial namespaces.
    {
        std::lock_guard<std::mutex> g(g_task_lock);
        struct pid_namespace *old = def->sim->ns.pid_ns_for_children;
        def->sim->ns.pid_ns_for_children = &init_pid_ns;
        // The field already points to the initial namespace when the old reference goes; if the
        // old one was the initial one, the put does nothing.
        put_pid_ns(old);
        // Numbering in nested namespaces starts at 1 again after a reset.
        g_ns_next.clear();
    }
    struct cgroup_namespace *old_cg = def->sim->ns.cgroup_ns;
    def->sim->ns.cgroup_ns = simk::cgroup_ns_get(&init_cgroup_ns);
    simk::cgroup_ns_put(old_cg);
    // Puts the default task back at "/"; the namespace set just above is kept because it is not
    // null.
    simk::cgroup_task_init(def, nullptr);
    std::set<struct pid_namespace *> nss;
    {
        std::lock_guard<std::mutex> g(g_pid_ns_lock);
        nss.swap(g_pid_nss);
    }
    // Deleted directly, not with put_pid_ns: parents are in this set as well, and a put that
    // climbed to them would delete them twice.
    for (auto *ns : nss)
        delete ns;
    // Must come after the tasks are freed, since task_free still puts their cgroup namespaces.
    simk::cgroup_reset();
}

// ---------------------------------------------------------------- mounts
struct mnt_namespace *sim_init_mnt_ns(void) { return &g_init_mnt_ns; }
struct mnt_namespace *sim_mnt_ns_create(void) { return new mnt_namespace(); }
// Deletes the entries, and the namespace too unless it is the static initial one, which can be
// filled again afterwards. Mounts handed out by kern_path end with their entries.
void sim_mnt_ns_destroy(struct mnt_namespace *ns)
{
    if (!ns)
        return;
    for (auto *e : ns->entries)
        delete e;
    ns->entries.clear();
    if (ns != &g_init_mnt_ns)
        delete ns;
}
static void ns_add(struct mnt_namespace *ns, const char *path, int flags, bool is_mount)
{
    // Entries are allocated one by one, so the vfsmount address that kern_path gives out stays
    // valid when the vector grows.
    auto *e = new mnt_entry();
    e->path = path;
    e->flags = flags;
    e->is_mount = is_mount;
    e->mnt.mnt_flags = flags;
    std::lock_guard<std::mutex> g(ns->lock);
    ns->entries.push_back(e);
}
void sim_mnt_ns_add_mount(struct mnt_namespace *ns, const char *path, int mnt_flags) { ns_add(ns, path, mnt_flags, true); }
void sim_mnt_ns_add_path(struct mnt_namespace *ns, const char *path) { ns_add(ns, path, 0, false); }
bool __mnt_is_readonly(struct vfsmount *mnt) { return mnt && (mnt->mnt_flags & MNT_READONLY); }

// Finds the path by exact match among the registered ones, mounts and plain paths alike, and
// reports the mount it lies on. With mounts "/" and "/dev" and the path "/dev/x", the result is
// the mount of "/dev".
int kern_path(const char *name, unsigned int flags, struct path *path)
{
    (void)flags;
    might_sleep();
    if (!name || !path)
        return -EINVAL;
    struct task_struct *t = current;
    struct mnt_namespace *ns = t->nsproxy ? t->nsproxy->mnt_ns : nullptr;
    if (!ns)
        return -ENOENT;
    std::string p(name);
    std::lock_guard<std::mutex> g(ns->lock);
    bool exists = false;
    struct vfsmount *best = nullptr;
    size_t best_len = 0;
    for (auto *e : ns->entries) {
        if (e->path == p)
            exists = true;
        // The prefix must end at a path boundary: "/device" is not under "/dev", because the next
        // character has to be a slash. "/" covers everything, being one itself.
        bool prefix = p.compare(0, e->path.size(), e->path) == 0 &&
                      (p.size() == e->path.size() || e->path == "/" || p[e->path.size()] == '/');
        // The longest prefix wins, and at equal length the later entry, as a newer mount covers an
        // older one at the same place.
        if (e->is_mount && prefix && e->path.size() >= best_len) {
            best = &e->mnt;
            best_len = e->path.size();
        }
    }
    if (!exists)
        return -ENOENT;
    path->mnt = best;
    // There is no dentry and no reference is taken, which is why path_get and path_put have
    // nothing to do.
    path->dentry = nullptr;
    return 0;
}
void path_get(const struct path *path) { (void)path; }
void path_put(const struct path *path) { (void)path; }

ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos, const void *from, size_t available)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    // At or past the end, 0 tells the reader that there is no more data; the position stays as it
    // was.
    if ((size_t)pos >= available || !count)
        return 0;
    // Cuts the request to what is left: 10 bytes available, position 8 and count 5 copy 2.
    if (count > available - (size_t)pos)
        count = available - (size_t)pos;
    size_t ret = copy_to_user(to, (const char *)from + pos, count);
    // copy_to_user gives the number of bytes not copied. A copy that moved nothing is an error; a
    // partial one succeeds with the shorter count, and the position advances by just that much.
    if (ret == count)
        return -EFAULT;
    count -= ret;
    *ppos = pos + (loff_t)count;
    return (ssize_t)count;
}
// The mirror of simple_read_from_buffer: `available` is the size of the whole buffer and bytes go
// in at *ppos. A write starting at the end gives 0, and a longer one is shortened to fit.
ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const void __user *from, size_t count)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if ((size_t)pos >= available || !count)
        return 0;
    if (count > available - (size_t)pos)
        count = available - (size_t)pos;
    size_t res = copy_from_user((char *)to + pos, from, count);
    // As in the read, only a copy that moved nothing gives -EFAULT; bytes that arrived before a
    // fault are kept and counted.
    if (res == count)
        return -EFAULT;
    count -= res;
    *ppos = pos + (loff_t)count;
    return (ssize_t)count;
}
