// Statistics and record trees of the accounted allocators.
#include <linux/dma-mapping.h>
#include <linux/hugetlb.h>
#include <linux/ktime.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/pci.h>
#include <linux/slab.h>
#include <linux/topology.h>
#include <linux/vmalloc.h>

#include "ka_internal.h"
#include "ka_memory_mng.h"

struct ka_mem_mng g_ka_mem_mng;

const char *const module_str[25] = {
    "VNIC", "HDC", "DEVMM", "DEV_MANAGER", "DMP", "FAULT", "UPGRADE", "PROCESS_MON", "LOG",
    "PROF", "DVPP", "PCIE", "IPC", "TS_DRIVER", "SAFETY_ISLAND", "BSP", "USB", "NET",
    "EVENT_SCHEDULE", "BUF_MANAGER", "QUEUE_MANAGER", "DP_PROC_MNG", "BBOX", "VMNG", "COMMON",
};

#define KA_PEAK_CAS_TRIES 3
#define KA_RESET_YIELD_MS 500

// A tag outside the table has no slot: such calls are neither counted nor
// recorded (the block itself is still allocated or freed).
static struct ka_module_mem_stats *ka_stats_of(u32 tag, u32 *sub)
{
    // The upper 16 bits pick the module and the lower 16 the sub-slot: tag 0x00020003 gives module
    // 2 and sub 3. sub is written even when NULL is returned, so callers test the pointer first.
    u32 module_id = tag >> 16;
    *sub = tag & 0xFFFF;
    if (module_id >= KA_MODULE_MAX || *sub >= KA_SUB_MODULE_MAX)
        return NULL;
    return &g_ka_mem_mng.mods[module_id];
}

bool ka_is_enable_mem_record(void) { return READ_ONCE(g_ka_mem_mng.enable_record) != 0; }

static u64 rb_handle_of_mem_stats_node(const struct rb_node *node)
{
    return rb_entry(node, struct ka_mem_stats_node, rb)->addr;
}

// The caller holds the module lock. A second node with the same address is refused and the tree
// stays as it was, so n still belongs to the caller, who must free it.
static int ka_rb_insert(struct rb_root *root, struct ka_mem_stats_node *n)
{
    // link points at the child pointer to fill, not at a node, so an empty tree and a new left or
    // right leaf end in the same rb_link_node call.
    struct rb_node **link = &root->rb_node, *parent = NULL;
    while (*link) {
        u64 key = rb_handle_of_mem_stats_node(*link);
        parent = *link;
        if (n->addr < key)
            link = &parent->rb_left;
        else if (n->addr > key)
            link = &parent->rb_right;
        else
            return -EINVAL;
    }
    rb_link_node(&n->rb, parent, link);
    rb_insert_color(&n->rb, root);
    return 0;
}

// The caller keeps the lock until it has finished with the node in the tree; otherwise another CPU
// could erase and free it in between.
static struct ka_mem_stats_node *ka_rb_search(struct rb_root *root, u64 addr)
{
    struct rb_node *node = root->rb_node;
    while (node) {
        u64 key = rb_handle_of_mem_stats_node(node);
        if (addr < key)
            node = node->rb_left;
        else if (addr > key)
            node = node->rb_right;
        else
            return rb_entry(node, struct ka_mem_stats_node, rb);
    }
    return NULL;
}

static void ka_rb_erase(struct rb_root *root, struct ka_mem_stats_node *n)
{
    // A cleared node is in no tree, and rb_erase would follow its stale links, so a second erase
    // does nothing.
    if (RB_EMPTY_NODE(&n->rb))
        return;
    rb_erase(&n->rb, root);
    RB_CLEAR_NODE(&n->rb);
}

// Unlinks the node with the lowest address and hands it to the caller to free. NULL means the tree
// is empty, which ends the drain loop in ka_mem_size_record_reset.
static struct ka_mem_stats_node *ka_rb_erase_one_node(struct rb_root *root)
{
    struct rb_node *first = rb_first(root);
    if (first == NULL)
        return NULL;
    struct ka_mem_stats_node *n = rb_entry(first, struct ka_mem_stats_node, rb);
    ka_rb_erase(root, n);
    return n;
}

// Lifts the peak without a lock. With peak 100 and cur 150, the exchange stores 150 only if the
// peak is still 100; if another CPU has made it 180, the next round reads 180 and returns. After
// three lost races it gives up, so the peak is a close figure, not an exact one.
static void ka_peak_raise(atomic64_t *peak, s64 cur)
{
    for (int i = 0; i < KA_PEAK_CAS_TRIES; i++) {
        s64 old = atomic64_read(peak);
        if ((u64)cur <= (u64)old)
            return;
        if (atomic64_cmpxchg(peak, old, cur) == old)
            return;
    }
}

// Runs after the allocation. alloc_times counts each non-null block with a valid tag, but sizes
// change only when a node was stored, so that a later free can find the amount to subtract.
static void ka_mem_alloc_stat_add(u32 tag, u64 size, const void *addr)
{
    u32 sub;
    struct ka_module_mem_stats *st;
    unsigned long flags;

    if (addr == NULL)
        return;
    st = ka_stats_of(tag, &sub);
    if (st == NULL)
        return;
    if (ka_is_enable_mem_record()) {
        // GFP_ATOMIC because the caller's own flags do not reach this point and it may be unable
        // to sleep. If the node cannot be allocated, the block goes unrecorded but is still
        // counted in alloc_times.
        struct ka_mem_stats_node *n =
            (struct ka_mem_stats_node *)kmalloc(sizeof(*n), GFP_ATOMIC | __GFP_ACCOUNT);
        if (n != NULL) {
            int ret;
            n->size = size;
            n->addr = (u64)(uintptr_t)addr;
            RB_CLEAR_NODE(&n->rb);
            // Interrupts go off with the lock: a handler on this CPU that allocates or frees for
            // the same module would otherwise spin on it forever.
            spin_lock_irqsave(&st->lock, flags);
            ret = ka_rb_insert(&st->root, n);
            spin_unlock_irqrestore(&st->lock, flags);
            // The address is already in the tree: the old record stays, this size is not added,
            // and n was never linked, so it can be freed directly.
            if (ret != 0) {
                kfree(n);
            } else {
                // With cur_size 4096 and size 8192, cur is 12288. The result of this very add goes
                // to the peak, since a separate read could already include changes by other CPUs.
                s64 cur = atomic64_add_return((s64)size, &st->cur_size[sub]);
                ka_peak_raise(&st->peak_size[sub], cur);
                ka_debug("Size_inc_record. (va=0x%lx; sub_type=%u; cur_size=%lu bytes; peak_size=%lu bytes; "
                         "cur_alloc_times=%lu; cur_free_times=%lu)",
                         (unsigned long)(uintptr_t)addr, sub, (unsigned long)cur,
                         (unsigned long)atomic64_read(&st->peak_size[sub]),
                         (unsigned long)atomic64_read(&st->alloc_times),
                         (unsigned long)atomic64_read(&st->free_times));
            }
        }
    }
    atomic64_inc(&st->alloc_times);
}

// Must run before the block is released: once freed, the address can be handed out again on
// another CPU, and that insert would meet the old node and be refused. The tag must be the one
// used at allocation, because its module selects the tree to search and its sub the cur_size to
// lower.
static void ka_mem_alloc_stat_del(const void *addr, u32 tag)
{
    u32 sub;
    struct ka_module_mem_stats *st = ka_stats_of(tag, &sub);
    unsigned long flags;

    if (st == NULL)
        return;
    // A null address skips the tree but still raises free_times. So does a block allocated while
    // recording was off, which has no node to find.
    if (ka_is_enable_mem_record() && addr != NULL) {
        struct ka_mem_stats_node *n;
        spin_lock_irqsave(&st->lock, flags);
        // Search and erase share one lock hold, so two calls with the same address cannot both get
        // the node.
        n = ka_rb_search(&st->root, (u64)(uintptr_t)addr);
        if (n != NULL)
            ka_rb_erase(&st->root, n);
        spin_unlock_irqrestore(&st->lock, flags);
        // Once unlinked, n belongs to this call alone and needs no lock. The size comes from the
        // node because the free wrappers pass none.
        if (n != NULL) {
            s64 cur = atomic64_sub_return((s64)n->size, &st->cur_size[sub]);
            // free_times is raised only at the end of the function, so the log adds one to include
            // this free.
            ka_debug("Size_dec_record. (va=0x%lx; sub_type=%u; cur_size=%lu bytes; peak_size=%lu bytes; "
                     "cur_alloc_times=%lu; cur_free_times=%lu)",
                     (unsigned long)(uintptr_t)addr, sub, (unsigned long)cur,
                     (unsigned long)atomic64_read(&st->peak_size[sub]),
                     (unsigned long)atomic64_read(&st->alloc_times),
                     (unsigned long)atomic64_read(&st->free_times) + 1);
            kfree(n);
        }
    }
    atomic64_inc(&st->free_times);
}

// Call it only where sleeping is allowed, because of cond_resched. It clears sizes, peaks and
// records, while alloc_times and free_times keep their values. The recorded blocks themselves stay
// allocated.
void ka_mem_size_record_reset(void)
{
    for (u32 m = 0; m < KA_MODULE_MAX; m++)
        for (u32 s = 0; s < KA_SUB_MODULE_MAX; s++) {
            atomic64_set(&g_ka_mem_mng.mods[m].cur_size[s], 0);
            atomic64_set(&g_ka_mem_mng.mods[m].peak_size[s], 0);
        }
    ktime_t start = ktime_get();
    for (u32 m = 0; m < KA_MODULE_MAX; m++) {
        struct ka_module_mem_stats *st = &g_ka_mem_mng.mods[m];
        for (;;) {
            unsigned long flags;
            struct ka_mem_stats_node *n;
            // The lock is taken anew for each node, so interrupts stay off only briefly even when
            // the tree is large.
            spin_lock_irqsave(&st->lock, flags);
            n = ka_rb_erase_one_node(&st->root);
            spin_unlock_irqrestore(&st->lock, flags);
            if (n == NULL)
                break;
            kfree(n);
            // A long drain would hog the CPU. Once more than 500 ms have passed since the last
            // yield, other tasks may run and the timer restarts; no lock is held here.
            if (ktime_ms_delta(ktime_get(), start) > KA_RESET_YIELD_MS) {
                cond_resched();
                start = ktime_get();
            }
        }
    }
}

void ka_mem_record_status_reset(u8 on)
{
    // Any nonzero value is stored as 1. The flag changes before the reset, so after switching off,
    // new calls add no nodes while the trees are drained. Switching on when already on also
    // discards the records.
    WRITE_ONCE(g_ka_mem_mng.enable_record, on ? 1 : 0);
    ka_mem_size_record_reset();
}

// ---- the allocation family ------------------------------------------------
void *ka_kmalloc(size_t size, gfp_t flags, u32 tag)
{
    void *p = kmalloc(size, flags);
    // The requested size is recorded, not what the slab rounds it up to: 100 bytes count as 100.
    ka_mem_alloc_stat_add(tag, size, p);
    return p;
}
EXPORT_SYMBOL(ka_kmalloc);

void *ka_kzalloc(size_t size, gfp_t flags, u32 tag)
{
    void *p = kmalloc(size, flags | __GFP_ZERO);
    ka_mem_alloc_stat_add(tag, size, p);
    return p;
}
EXPORT_SYMBOL(ka_kzalloc);

void *ka_kcalloc(size_t n, size_t size, gfp_t flags, u32 tag)
{
    size_t bytes;
    // With a 64-bit size_t, n = 2^61 and size = 16 would wrap to 0 and yield a far too small
    // block. On overflow nothing is allocated or counted.
    if (check_mul_overflow(n, size, &bytes))
        return NULL;
    void *p = kmalloc(bytes, flags | __GFP_ZERO);
    ka_mem_alloc_stat_add(tag, bytes, p);
    return p;
}
EXPORT_SYMBOL(ka_kcalloc);

void *ka_kzalloc_node(size_t size, gfp_t flags, int node, u32 tag)
{
    void *p = kmalloc_node(size, flags | __GFP_ZERO, node);
    ka_mem_alloc_stat_add(tag, size, p);
    return p;
}
EXPORT_SYMBOL(ka_kzalloc_node);

void ka_kfree(const void *addr, u32 tag)
{
    ka_mem_alloc_stat_del(addr, tag);
    kfree(addr);
}
EXPORT_SYMBOL(ka_kfree);

void *ka_vzalloc(unsigned long size, u32 tag)
{
    void *p = vzalloc(size);
    ka_mem_alloc_stat_add(tag, size, p);
    return p;
}
EXPORT_SYMBOL(ka_vzalloc);

// prot has no effect: the mapping gets the default protection of __vmalloc.
void *__ka_vmalloc(unsigned long size, gfp_t flags, pgprot_t prot, u32 tag)
{
    (void)prot;
    void *p = __vmalloc(size, flags);
    ka_mem_alloc_stat_add(tag, size, p);
    return p;
}
EXPORT_SYMBOL(__ka_vmalloc);

void ka_vfree(const void *addr, u32 tag)
{
    ka_mem_alloc_stat_del(addr, tag);
    vfree(addr);
}
EXPORT_SYMBOL(ka_vfree);

unsigned long ka_get_free_pages(gfp_t flags, unsigned int order, u32 tag)
{
    unsigned long addr = __get_free_pages(flags, order);
    // order is a power of two in pages: order 2 with 4096-byte pages records 16384 bytes. A failed
    // call returns 0, which becomes a null pointer and is not counted.
    ka_mem_alloc_stat_add(tag, PAGE_SIZE << order, (void *)addr);
    return addr;
}
EXPORT_SYMBOL(ka_get_free_pages);

struct page *ka_alloc_pages(gfp_t flags, unsigned int order, u32 tag)
{
    struct page *page = alloc_pages(flags, order);
    // The record is keyed by the struct page pointer, not by a virtual address, so the block must
    // go back through __ka_free_pages; ka_free_pages would search for a different key.
    ka_mem_alloc_stat_add(tag, PAGE_SIZE << order, page);
    return page;
}
EXPORT_SYMBOL(ka_alloc_pages);

void ka_free_pages(unsigned long addr, unsigned int order, u32 tag)
{
    ka_mem_alloc_stat_del((void *)addr, tag);
    free_pages(addr, order);
}
EXPORT_SYMBOL(ka_free_pages);

void *ka_alloc_pages_exact(size_t size, gfp_t flags, u32 tag)
{
    void *p = alloc_pages_exact(size, flags);
    // Records the bytes asked for, although whole pages are used: 5000 bytes count as 5000 but
    // take two 4096-byte pages.
    ka_mem_alloc_stat_add(tag, size, p);
    return p;
}
EXPORT_SYMBOL(ka_alloc_pages_exact);

void ka_free_pages_exact(void *virt, size_t size, u32 tag)
{
    ka_mem_alloc_stat_del(virt, tag);
    // size must match the allocation, since it decides how many pages are released; the statistics
    // use the size stored in the node.
    free_pages_exact(virt, size);
}
EXPORT_SYMBOL(ka_free_pages_exact);

struct page *ka_alloc_pages_node(int nid, gfp_t flags, unsigned int order, u32 tag)
{
    // No preference is turned into the node of the CPU running now.
    if (nid == NUMA_NO_NODE)
        nid = numa_node_id();
    struct page *page = alloc_pages_node(nid, flags, order);
    ka_mem_alloc_stat_add(tag, PAGE_SIZE << order, page);
    return page;
}
EXPORT_SYMBOL(ka_alloc_pages_node);

void __ka_free_pages(struct page *page, unsigned int order, u32 tag)
{
    ka_mem_alloc_stat_del(page, tag);
    __free_pages(page, order);
}
EXPORT_SYMBOL(__ka_free_pages);

void *ka_kvzalloc(size_t size, gfp_t flags, u32 tag)
{
    void *p = kvmalloc_node(size, flags | __GFP_ZERO, NUMA_NO_NODE);
    ka_mem_alloc_stat_add(tag, size, p);
    return p;
}
EXPORT_SYMBOL(ka_kvzalloc);

void *ka_kvmalloc(size_t size, gfp_t flags, u32 tag)
{
    void *p = kvmalloc_node(size, flags, NUMA_NO_NODE);
    ka_mem_alloc_stat_add(tag, size, p);
    return p;
}
EXPORT_SYMBOL(ka_kvmalloc);

void *ka_kvmalloc_node(size_t size, gfp_t flags, int node, u32 tag)
{
    void *p = kvmalloc_node(size, flags, node);
    ka_mem_alloc_stat_add(tag, size, p);
    return p;
}
EXPORT_SYMBOL(ka_kvmalloc_node);

void ka_kvfree(const void *addr, u32 tag)
{
    ka_mem_alloc_stat_del(addr, tag);
    // kvfree tells slab and vmalloc memory apart by address, so callers need not know which one
    // the kv allocators chose.
    kvfree(addr);
}
EXPORT_SYMBOL(ka_kvfree);

void *ka_dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t flags, u32 tag)
{
    // Carries the caller's wish for silent failure over to the DMA layer, which takes it as an
    // attribute.
    unsigned long attrs = (flags & __GFP_NOWARN) ? DMA_ATTR_NO_WARN : 0;
    void *p = dma_alloc_attrs(dev, size, dma_handle, flags, attrs);
    // Keyed by the CPU address, the one ka_dma_free_coherent looks up; the bus address is not
    // recorded.
    ka_mem_alloc_stat_add(tag, size, p);
    return p;
}
EXPORT_SYMBOL(ka_dma_alloc_coherent);

void ka_dma_free_coherent(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle, u32 tag)
{
    ka_mem_alloc_stat_del(cpu_addr, tag);
    dma_free_attrs(dev, size, cpu_addr, dma_handle, 0);
}
EXPORT_SYMBOL(ka_dma_free_coherent);

struct page *ka_hugetlb_alloc_hugepage(int nid, int flag, u32 tag)
{
    struct page *page = hugetlb_alloc_hugepage(nid, flag);
    // The allocator takes no size, so a fixed one is booked per huge page.
    ka_mem_alloc_stat_add(tag, KA_HUGEPAGE_SIZE, page);
    return page;
}
EXPORT_SYMBOL(ka_hugetlb_alloc_hugepage);

void ka_hugetlb_free_hugepage(struct page *page, u32 tag)
{
    ka_mem_alloc_stat_del(page, tag);
    // compound_head reads the page, so null must be kept out. The reference to drop is held on the
    // head page.
    if (page != NULL)
        put_page(compound_head(page));
}
EXPORT_SYMBOL(ka_hugetlb_free_hugepage);

// ---- module ---------------------------------------------------------------
// Aliases only: a host loads the module when such a device is present.
static const struct pci_device_id ka_pci_tbl[] = {
    {PCI_DEVICE(0x1D7A, 0xD100)}, {PCI_DEVICE(0x1D7A, 0xD101)}, {PCI_DEVICE(0x1D7A, 0xD102)},
    {PCI_DEVICE(0x1D7A, 0xD103)}, {PCI_DEVICE(0x1D7A, 0xD104)}, {PCI_DEVICE(0x1D7A, 0xD105)},
    {PCI_DEVICE(0x1D7A, 0xD106)}, {PCI_DEVICE(0x1D7A, 0xD107)}, {PCI_DEVICE(0x1D7A, 0xD108)},
    {PCI_DEVICE(0xFFFF, 0xD500)}, {},
};
MODULE_DEVICE_TABLE(pci, ka_pci_tbl);

static int __init ka_module_init(void)
{
    // Trees and locks must be ready before the first accounted call or reset. Recording starts
    // switched off, so at first only the call counters move.
    for (u32 m = 0; m < KA_MODULE_MAX; m++) {
        g_ka_mem_mng.mods[m].root = RB_ROOT;
        spin_lock_init(&g_ka_mem_mng.mods[m].lock);
    }
    WRITE_ONCE(g_ka_mem_mng.enable_record, 0);
    (void)ka_proc_fs_init();  // the module works without its proc interface
    return 0;
}

static void __exit ka_module_exit(void)
{
    // The proc interface goes first, then the nodes still in the trees are freed, as nothing else
    // would release them after unload.
    ka_proc_fs_uninit();
    ka_mem_size_record_reset();
}

module_init(ka_module_init);
module_exit(ka_module_exit);
MODULE_LICENSE("GPL");
