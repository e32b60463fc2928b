// The DMA API over per-device DMA views. Each device has its own bus
// address space (as behind an IOMMU): the layer hands out addresses top-down
// below the device's mask, never equal to the CPU address. Coherent buffers
// are reached by the device directly; streaming mappings give it a bounce
// copy synchronised in the mapping's direction. Device accesses come in
// through DMA ports (<hw/dma.h>) and are checked against the mappings.
#include "internal.h"

#include <linux/device.h>
#include <linux/dma-mapping.h>
#include <linux/mm.h>
#include <linux/scatterlist.h>
#include <linux/slab.h>
#include <sim/kernel.h>
#include <sim/pci.h>

#include <hw/dma.h>

#include <pthread.h>

namespace {
// Bus addresses handed out lie in [kIovaFloor, min(mask, kIovaTop)].
constexpr dma_addr_t kIovaFloor = 0x100000;
constexpr dma_addr_t kIovaTop = (1ULL << 48) - 1;

enum map_kind { MAP_COHERENT, MAP_SINGLE, MAP_PAGE, MAP_SG };
const char *kind_name(map_kind k)
{
    switch (k) {
    case MAP_COHERENT: return "coherent";
    case MAP_SINGLE: return "single";
    case MAP_PAGE: return "page";
    default: return "scatter-gather";
    }
}
const char *dir_name(int dir)
{
    switch (dir) {
    case DMA_BIDIRECTIONAL: return "DMA_BIDIRECTIONAL";
    case DMA_TO_DEVICE: return "DMA_TO_DEVICE";
    case DMA_FROM_DEVICE: return "DMA_FROM_DEVICE";
    default: return "DMA_NONE";
    }
}

struct dma_map {
    dma_addr_t span;      // first bus address reserved (page aligned)
    size_t span_len;      // bytes reserved
    dma_addr_t addr;      // bus address of the first mapped byte
    size_t len;           // bytes mapped
    map_kind kind;
    int dir;
    void *cpu;            // the driver's memory
    std::vector<u8> bounce;  // what the device sees of a streaming mapping
};
struct dma_view {
    std::string name;
    std::map<dma_addr_t, dma_map> maps;  // by span
    hw_dma_port *port = nullptr;         // a non-PCI device's port
};

std::mutex g_dma_lock;
std::map<const struct device *, dma_view *> g_views;
std::vector<std::string> g_faults;

dma_view *view_locked(struct device *dev)
{
    auto it = g_views.find(dev);
    if (it != g_views.end())
        return it->second;
    auto *v = new dma_view();
    v->name = dev ? dev_name(dev) : "(no device)";
    g_views[dev] = v;
    return v;
}

u64 stream_mask(struct device *dev) { return dev && dev->dma_mask && *dev->dma_mask ? *dev->dma_mask : DMA_BIT_MASK(32); }
u64 coherent_mask(struct device *dev) { return dev && dev->coherent_dma_mask ? dev->coherent_dma_mask : DMA_BIT_MASK(32); }

// Reserves `len` bytes aligned to `align` (a power of two), as high as the
// mask allows; 0 when the space below the mask is full.
dma_addr_t iova_alloc(dma_view *v, size_t len, size_t align, u64 mask)
{
    u64 top = min_t(u64, mask, kIovaTop);
    u64 end = top + 1;  // candidate end (exclusive)
    for (auto it = v->maps.rbegin();; ++it) {
        u64 floor = it == v->maps.rend() ? kIovaFloor : it->second.span + it->second.span_len;
        if (end >= len) {
            u64 start = (end - len) & ~((u64)align - 1);
            if (start >= floor && start + len <= end)
                return start;
        }
        if (it == v->maps.rend())
            return 0;
        end = min_t(u64, end, it->second.span);
    }
}

// The mapping that holds bus address `addr`, or null.
dma_map *find_locked(dma_view *v, dma_addr_t addr)
{
    auto it = v->maps.upper_bound(addr);
    if (it == v->maps.begin())
        return nullptr;
    --it;
    dma_map &m = it->second;
    return addr < m.span + m.span_len ? &m : nullptr;
}

void bug(const char *fmt, ...) __printf(1, 2);
void bug(const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    printk(KERN_ERR "%s\n", buf);
    simk::report_bug(buf);
}

// The stacks of every thread that entered the layer (kthreads, workqueue
// workers, test threads and the main thread alike), by their top: a thread
// enters at its first lock or other ask for its number, and leaves at its
// exit. A stack a live thread owns is never mapped for streaming DMA,
// whichever thread maps it: a request on a waiting caller's stack mapped by
// a work item is the usual way a stack buffer reaches the DMA API.
namespace stacks {
std::mutex &lock()
{
    static auto *m = new std::mutex;  // outlives threads still running at exit
    return *m;
}
std::map<uintptr_t, uintptr_t> &by_top()
{
    static auto *m = new std::map<uintptr_t, uintptr_t>;
    return *m;
}
// The calling thread's stack, [lo, hi).
bool of_self(uintptr_t *lo, uintptr_t *hi)
{
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return false;
    void *base = nullptr;
    size_t size = 0;
    int r = pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    if (r != 0)
        return false;
    *lo = (uintptr_t)base;
    *hi = *lo + size;
    return true;
}
// One per registered thread; its destructor runs at the thread's exit.
struct entry {
    uintptr_t lo = 0, hi = 0;
    entry()
    {
        if (!of_self(&lo, &hi))
            return;
        std::lock_guard<std::mutex> g(lock());
        by_top()[hi] = lo;
    }
    ~entry()
    {
        if (!hi)
            return;
        std::lock_guard<std::mutex> g(lock());
        auto it = by_top().find(hi);
        if (it != by_top().end() && it->second == lo)
            by_top().erase(it);
    }
};
// True when [a, a + size) overlaps a live thread's stack. Stacks do not
// overlap each other: the first one ending above `a` is the only candidate.
bool overlaps(uintptr_t a, size_t size)
{
    std::lock_guard<std::mutex> g(lock());
    auto it = by_top().upper_bound(a);
    return it != by_top().end() && it->second < a + size;
}
}  // namespace stacks

// Memory a streaming mapping must not be made of, as the DMA debugging of
// the kernel finds it: a vmalloc address has no linear-map page behind it
// (virt_to_page of it is garbage), and the stack of any live thread may be
// vmapped and shares cache lines with live variables. `by_address`: the driver gave a
// virtual address (dma_map_single, an sg_set_buf entry), not a page.
bool refuse_source(struct device *dev, const void *cpu, size_t size, bool by_address)
{
    const char *name = dev ? dev_name(dev) : "(no device)";
    if (by_address && is_vmalloc_addr(cpu)) {
        bug("DMA-API: %s: device driver maps memory from vmalloc area [addr=%p] [len=%zu]", name, cpu, size);
        return true;
    }
    simk::thread_stack_register();  // the mapping thread's own, if not yet known
    if (stacks::overlaps((uintptr_t)cpu, size)) {
        bug("DMA-API: %s: device driver maps memory from stack [addr=%p] [len=%zu]", name, cpu, size);
        return true;
    }
    return false;
}

bool to_device(int dir) { return dir == DMA_TO_DEVICE || dir == DMA_BIDIRECTIONAL; }
bool from_device(int dir) { return dir == DMA_FROM_DEVICE || dir == DMA_BIDIRECTIONAL; }

// Maps `size` bytes of kernel memory for streaming DMA; `by_address` as for
// refuse_source.
dma_addr_t map_stream(struct device *dev, void *cpu, size_t size, int dir, unsigned long attrs, map_kind kind,
                      bool by_address)
{
    if (!valid_dma_direction(dir)) {
        bug("DMA-API: %s: map with invalid direction %d", dev ? dev_name(dev) : "(no device)", dir);
        return DMA_MAPPING_ERROR;
    }
    if (!cpu || !size)
        return DMA_MAPPING_ERROR;
    if (refuse_source(dev, cpu, size, by_address))
        return DMA_MAPPING_ERROR;
    size_t off = (uintptr_t)cpu & (PAGE_SIZE - 1);
    size_t span_len = PAGE_ALIGN(off + size);
    std::lock_guard<std::mutex> g(g_dma_lock);
    dma_view *v = view_locked(dev);
    dma_addr_t span = iova_alloc(v, span_len, PAGE_SIZE, stream_mask(dev));
    if (!span) {
        printk(KERN_ERR "%s: DMA: no bus addresses left below mask 0x%llx for %zu bytes\n", v->name.c_str(),
               (unsigned long long)stream_mask(dev), size);
        return DMA_MAPPING_ERROR;
    }
    dma_map &m = v->maps[span];
    m.span = span;
    m.span_len = span_len;
    m.addr = span + off;
    m.len = size;
    m.kind = kind;
    m.dir = dir;
    m.cpu = cpu;
    m.bounce.assign(size, 0);
    if (to_device(dir) && !(attrs & DMA_ATTR_SKIP_CPU_SYNC))
        memcpy(m.bounce.data(), cpu, size);
    return m.addr;
}

void unmap_stream(struct device *dev, dma_addr_t addr, size_t size, int dir, unsigned long attrs, map_kind kind)
{
    std::lock_guard<std::mutex> g(g_dma_lock);
    dma_view *v = view_locked(dev);
    dma_map *m = find_locked(v, addr);
    if (!m || m->addr != addr || m->kind == MAP_COHERENT) {
        bug("DMA-API: %s: device driver tries to free DMA memory it has not allocated [device address=0x%016llx] "
            "[size=%zu bytes]",
            v->name.c_str(), (unsigned long long)addr, size);
        return;
    }
    if (m->len != size)
        bug("DMA-API: %s: device driver frees DMA memory with different size [device address=0x%016llx] [map "
            "size=%zu bytes] [unmap size=%zu bytes]",
            v->name.c_str(), (unsigned long long)addr, m->len, size);
    if (m->dir != dir)
        bug("DMA-API: %s: device driver frees DMA memory with different direction [device address=0x%016llx] "
            "[mapped as %s] [unmapped as %s]",
            v->name.c_str(), (unsigned long long)addr, dir_name(m->dir), dir_name(dir));
    if (m->kind != kind)
        bug("DMA-API: %s: device driver frees DMA memory with wrong function [device address=0x%016llx] [mapped "
            "as %s] [unmapped as %s]",
            v->name.c_str(), (unsigned long long)addr, kind_name(m->kind), kind_name(kind));
    if (from_device(m->dir) && !(attrs & DMA_ATTR_SKIP_CPU_SYNC))
        memcpy(m->cpu, m->bounce.data(), m->len);
    v->maps.erase(m->span);
}

// Copies between the driver's memory and the device's copy for a sync of
// [addr, addr + size).
void sync_stream(struct device *dev, dma_addr_t addr, size_t size, int dir, bool for_cpu)
{
    std::lock_guard<std::mutex> g(g_dma_lock);
    dma_view *v = view_locked(dev);
    dma_map *m = find_locked(v, addr);
    if (!m || m->kind == MAP_COHERENT || addr < m->addr || addr - m->addr + size > m->len) {
        bug("DMA-API: %s: device driver tries to sync DMA memory it has not allocated [device address=0x%016llx] "
            "[size=%zu bytes]",
            v->name.c_str(), (unsigned long long)addr, size);
        return;
    }
    if (m->dir != DMA_BIDIRECTIONAL && m->dir != dir) {
        bug("DMA-API: %s: device driver syncs DMA memory with different direction [device address=0x%016llx] "
            "[mapped as %s] [synced as %s]",
            v->name.c_str(), (unsigned long long)addr, dir_name(m->dir), dir_name(dir));
        return;
    }
    size_t off = addr - m->addr;
    if (for_cpu && from_device(m->dir))
        memcpy((u8 *)m->cpu + off, m->bounce.data() + off, size);
    else if (!for_cpu && to_device(m->dir))
        memcpy(m->bounce.data() + off, (u8 *)m->cpu + off, size);
}

int check_mask(u64 mask) { return mask < DMA_BIT_MASK(24) ? -EIO : 0; }

int port_access(void *ctx, uint64_t addr, void *buf, size_t len, bool write)
{
    return simk::dma_access((struct device *)ctx, addr, buf, len, write);
}
}  // namespace

// ---------------------------------------------------------------- device side
void simk::thread_stack_register()
{
    thread_local stacks::entry self;
    (void)self;
}

void simk::dma_fault(const std::string &report)
{
    printk(KERN_ERR "%s\n", report.c_str());
    std::lock_guard<std::mutex> g(g_dma_lock);
    g_faults.push_back(report);
}

int simk::dma_access(struct device *dev, u64 addr, void *buf, size_t len, bool write)
{
    char report[256];
    {
        std::lock_guard<std::mutex> g(g_dma_lock);
        auto it = g_views.find(dev);
        dma_map *m = it == g_views.end() ? nullptr : find_locked(it->second, addr);
        const char *name = dev ? dev_name(dev) : "(no device)";
        const char *what = write ? "write" : "read";
        if (!m || addr < m->addr) {
            snprintf(report, sizeof(report), "DMA fault: %s: device %s of %zu bytes at 0x%llx: address not mapped",
                     name, what, len, (unsigned long long)addr);
        } else if (len > m->len || addr - m->addr > m->len - len) {
            snprintf(report, sizeof(report),
                     "DMA fault: %s: device %s of %zu bytes at 0x%llx: outside the mapping at 0x%llx of %zu bytes",
                     name, what, len, (unsigned long long)addr, (unsigned long long)m->addr, m->len);
        } else if (m->kind != MAP_COHERENT && (write ? !from_device(m->dir) : !to_device(m->dir))) {
            snprintf(report, sizeof(report), "DMA fault: %s: device %s of %zu bytes at 0x%llx: mapping is %s", name,
                     what, len, (unsigned long long)addr, dir_name(m->dir));
        } else {
            size_t off = addr - m->addr;
            u8 *mem = m->kind == MAP_COHERENT ? (u8 *)m->cpu + off : m->bounce.data() + off;
            if (write)
                memcpy(mem, buf, len);
            else
                memcpy(buf, mem, len);
            return 0;
        }
    }
    simk::dma_fault(report);
    return -EFAULT;
}

struct hw_dma_port *sim_dma_port(struct device *dev)
{
    std::lock_guard<std::mutex> g(g_dma_lock);
    dma_view *v = view_locked(dev);
    if (!v->port) {
        v->port = hw_dma_port_create(v->name.c_str());
        hw_dma_port_bind(v->port, port_access, dev);
    }
    return v->port;
}

std::vector<std::string> sim_dma_faults(void)
{
    std::lock_guard<std::mutex> g(g_dma_lock);
    return g_faults;
}
void sim_dma_faults_clear(void)
{
    std::lock_guard<std::mutex> g(g_dma_lock);
    g_faults.clear();
}
size_t sim_dma_mapping_count(struct device *dev)
{
    std::lock_guard<std::mutex> g(g_dma_lock);
    auto it = g_views.find(dev);
    return it == g_views.end() ? 0 : it->second->maps.size();
}

void simk::dma_check_unbound(struct device *dev, const char *driver)
{
    size_t n = sim_dma_mapping_count(dev);
    if (n)
        bug("DMA-API: %s %s: device driver has pending DMA allocations while released from device [count=%zu]",
            driver ? driver : "", dev_name(dev), n);
}

void simk::dma_device_gone(struct device *dev)
{
    dma_view *v = nullptr;
    {
        std::lock_guard<std::mutex> g(g_dma_lock);
        auto it = g_views.find(dev);
        if (it == g_views.end())
            return;
        v = it->second;
        g_views.erase(it);
    }
    if (v->port) {
        hw_dma_port_bind(v->port, nullptr, nullptr);
        hw_dma_port_destroy(v->port);
    }
    delete v;
}

void simk::dma_reset()
{
    std::map<const struct device *, dma_view *> views;
    {
        std::lock_guard<std::mutex> g(g_dma_lock);
        views.swap(g_views);
        g_faults.clear();
    }
    for (auto &kv : views) {
        if (kv.second->port) {
            hw_dma_port_bind(kv.second->port, nullptr, nullptr);
            hw_dma_port_destroy(kv.second->port);
        }
        delete kv.second;
    }
}

// ---------------------------------------------------------------- coherent
namespace {
unsigned long g_last_dma_attrs = 0;  // under g_dma_lock
}

void *dma_alloc_attrs(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t flag, unsigned long attrs)
{
    {
        std::lock_guard<std::mutex> g(g_dma_lock);
        g_last_dma_attrs = attrs;
    }
    if (!size)
        return nullptr;
    void *p = alloc_pages_exact(size, flag | __GFP_ZERO);
    if (!p)
        return nullptr;
    // Bus addresses of a coherent buffer are aligned to its size's page order.
    size_t span_len = PAGE_SIZE << get_order(size);
    std::lock_guard<std::mutex> g(g_dma_lock);
    dma_view *v = view_locked(dev);
    dma_addr_t a = iova_alloc(v, span_len, span_len, coherent_mask(dev));
    if (!a) {
        if (!(attrs & DMA_ATTR_NO_WARN))
            printk(KERN_WARNING "%s: DMA: no bus addresses left below coherent mask 0x%llx for %zu bytes\n",
                   v->name.c_str(), (unsigned long long)coherent_mask(dev), size);
        free_pages_exact(p, size);
        return nullptr;
    }
    dma_map &m = v->maps[a];
    m.span = a;
    m.span_len = span_len;
    m.addr = a;
    m.len = size;
    m.kind = MAP_COHERENT;
    m.dir = DMA_BIDIRECTIONAL;
    m.cpu = p;
    if (dma_handle)
        *dma_handle = a;
    return p;
}

void dma_free_attrs(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle, unsigned long attrs)
{
    (void)attrs;
    if (!cpu_addr)
        return;
    {
        std::lock_guard<std::mutex> g(g_dma_lock);
        dma_view *v = view_locked(dev);
        dma_map *m = nullptr;
        for (auto &kv : v->maps)
            if (kv.second.kind == MAP_COHERENT && kv.second.cpu == cpu_addr) {
                m = &kv.second;
                break;
            }
        if (!m) {
            bug("DMA-API: %s: device driver frees DMA memory it has not allocated [cpu address=%p] [size=%zu bytes]",
                v->name.c_str(), cpu_addr, size);
            return;
        }
        if (m->addr != dma_handle)
            bug("DMA-API: %s: device driver frees DMA memory with different DMA address [cpu address=%p] [allocated "
                "at 0x%016llx] [freed at 0x%016llx]",
                v->name.c_str(), cpu_addr, (unsigned long long)m->addr, (unsigned long long)dma_handle);
        if (m->len != size)
            bug("DMA-API: %s: device driver frees DMA memory with different size [cpu address=%p] [allocated %zu "
                "bytes] [freed %zu bytes]",
                v->name.c_str(), cpu_addr, m->len, size);
        size = m->len;
        v->maps.erase(m->span);
    }
    free_pages_exact(cpu_addr, size);
}

unsigned long sim_dma_last_attrs(void)
{
    std::lock_guard<std::mutex> g(g_dma_lock);
    return g_last_dma_attrs;
}

namespace {
struct dmam_rec {
    struct device *dev;
    size_t size;
    void *cpu;
    dma_addr_t handle;
    unsigned long attrs;
};
std::set<dmam_rec *> g_dmam;  // under g_dma_lock
void dmam_release(void *data)
{
    auto *r = (dmam_rec *)data;
    {
        std::lock_guard<std::mutex> g(g_dma_lock);
        g_dmam.erase(r);
    }
    dma_free_attrs(r->dev, r->size, r->cpu, r->handle, r->attrs);
    kfree(r);
}
}  // namespace

void *dmam_alloc_attrs(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs)
{
    auto *r = (dmam_rec *)kmalloc(sizeof(dmam_rec), gfp);
    if (!r)
        return nullptr;
    r->cpu = dma_alloc_attrs(dev, size, &r->handle, gfp, attrs);
    if (!r->cpu) {
        kfree(r);
        return nullptr;
    }
    r->dev = dev;
    r->size = size;
    r->attrs = attrs;
    {
        std::lock_guard<std::mutex> g(g_dma_lock);
        g_dmam.insert(r);
    }
    if (devm_add_action_or_reset(dev, dmam_release, r))
        return nullptr;
    *dma_handle = r->handle;
    return r->cpu;
}

void dmam_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle)
{
    (void)size;
    (void)dma_handle;
    dmam_rec *r = nullptr;
    {
        std::lock_guard<std::mutex> g(g_dma_lock);
        for (auto *x : g_dmam)
            if (x->dev == dev && x->cpu == vaddr) {
                r = x;
                break;
            }
    }
    if (!r) {
        WARN_ON(1);
        return;
    }
    devm_release_action(dev, dmam_release, r);
}

// ---------------------------------------------------------------- streaming
dma_addr_t dma_map_single_attrs(struct device *dev, void *ptr, size_t size, enum dma_data_direction dir,
                                unsigned long attrs)
{
    return map_stream(dev, ptr, size, dir, attrs, MAP_SINGLE, true);
}
void dma_unmap_single_attrs(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir,
                            unsigned long attrs)
{
    unmap_stream(dev, addr, size, dir, attrs, MAP_SINGLE);
}
dma_addr_t dma_map_page_attrs(struct device *dev, struct page *page, size_t offset, size_t size,
                              enum dma_data_direction dir, unsigned long attrs)
{
    void *base = page_address(page);
    return map_stream(dev, base ? (u8 *)base + offset : nullptr, size, dir, attrs, MAP_PAGE, false);
}
void dma_unmap_page_attrs(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir,
                          unsigned long attrs)
{
    unmap_stream(dev, addr, size, dir, attrs, MAP_PAGE);
}

int dma_map_sg_attrs(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
                     unsigned long attrs)
{
    struct scatterlist *s;
    int i;
    for_each_sg(sg, s, nents, i) {
        s->dma_address = map_stream(dev, sg_virt(s), s->length, dir, attrs, MAP_SG, s->sim_buf != nullptr);
        if (s->dma_address == DMA_MAPPING_ERROR) {
            struct scatterlist *u;
            int j;
            for_each_sg(sg, u, i, j)
                unmap_stream(dev, u->dma_address, u->length, dir, DMA_ATTR_SKIP_CPU_SYNC, MAP_SG);
            return 0;
        }
        s->dma_length = s->length;
    }
    return nents;
}
void dma_unmap_sg_attrs(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
                        unsigned long attrs)
{
    struct scatterlist *s;
    int i;
    for_each_sg(sg, s, nents, i)
        unmap_stream(dev, s->dma_address, s->length, dir, attrs, MAP_SG);
}
int dma_map_sgtable(struct device *dev, struct sg_table *sgt, enum dma_data_direction dir, unsigned long attrs)
{
    int n = dma_map_sg_attrs(dev, sgt->sgl, (int)sgt->orig_nents, dir, attrs);
    if (n <= 0)
        return -ENOMEM;
    sgt->nents = (unsigned int)n;
    return 0;
}

void dma_sync_single_for_cpu(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
    sync_stream(dev, addr, size, dir, true);
}
void dma_sync_single_for_device(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
    sync_stream(dev, addr, size, dir, false);
}
void dma_sync_sg_for_cpu(struct device *dev, struct scatterlist *sg, int nelems, enum dma_data_direction dir)
{
    struct scatterlist *s;
    int i;
    for_each_sg(sg, s, nelems, i)
        sync_stream(dev, s->dma_address, s->length, dir, true);
}
void dma_sync_sg_for_device(struct device *dev, struct scatterlist *sg, int nelems, enum dma_data_direction dir)
{
    struct scatterlist *s;
    int i;
    for_each_sg(sg, s, nelems, i)
        sync_stream(dev, s->dma_address, s->length, dir, false);
}

// ---------------------------------------------------------------- masks
int dma_set_mask(struct device *dev, u64 mask)
{
    if (!dev || !dev->dma_mask || check_mask(mask))
        return -EIO;
    *dev->dma_mask = mask;
    return 0;
}
int dma_set_coherent_mask(struct device *dev, u64 mask)
{
    if (!dev || check_mask(mask))
        return -EIO;
    dev->coherent_dma_mask = mask;
    return 0;
}
int dma_set_mask_and_coherent(struct device *dev, u64 mask)
{
    int rc = dma_set_mask(dev, mask);
    return rc ? rc : dma_set_coherent_mask(dev, mask);
}
u64 dma_get_mask(struct device *dev) { return stream_mask(dev); }

// ---------------------------------------------------------------- scatterlists
void *sg_virt(struct scatterlist *sg)
{
    if (sg->sim_buf)
        return sg->sim_buf;
    void *base = page_address(sg_page(sg));
    return base ? (u8 *)base + sg->offset : nullptr;
}
void sg_set_buf(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
    sg_set_page(sg, virt_to_page(buf), buflen, (unsigned int)((uintptr_t)buf & (PAGE_SIZE - 1)));
    sg->sim_buf = const_cast<void *>(buf);
}
void sg_init_table(struct scatterlist *sgl, unsigned int nents)
{
    memset(sgl, 0, sizeof(*sgl) * nents);
    if (nents)
        sg_mark_end(&sgl[nents - 1]);
}
void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
    sg_init_table(sg, 1);
    sg_set_buf(sg, buf, buflen);
}
int sg_nents(struct scatterlist *sg)
{
    int n = 0;
    for (; sg; sg = sg_next(sg))
        n++;
    return n;
}
struct scatterlist *sg_last(struct scatterlist *s, unsigned int nents)
{
    return nents ? &s[nents - 1] : nullptr;
}
int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp_mask)
{
    memset(table, 0, sizeof(*table));
    if (!nents)
        return -EINVAL;
    table->sgl = (struct scatterlist *)kmalloc_array(nents, sizeof(struct scatterlist), gfp_mask);
    if (!table->sgl)
        return -ENOMEM;
    sg_init_table(table->sgl, nents);
    table->nents = table->orig_nents = nents;
    return 0;
}
void sg_free_table(struct sg_table *table)
{
    kfree(table->sgl);
    table->sgl = nullptr;
    table->nents = table->orig_nents = 0;
}
int sg_alloc_table_from_pages(struct sg_table *sgt, struct page **pages, unsigned int n_pages, unsigned int offset,
                              unsigned long size, gfp_t gfp_mask)
{
    if (!n_pages || offset >= PAGE_SIZE || size > (unsigned long)n_pages * PAGE_SIZE - offset)
        return -EINVAL;
    // One entry per run of pages that follow each other in memory.
    unsigned int chunks = 1;
    for (unsigned int i = 1; i < n_pages; i++)
        if ((u8 *)page_address(pages[i]) != (u8 *)page_address(pages[i - 1]) + PAGE_SIZE)
            chunks++;
    int rc = sg_alloc_table(sgt, chunks, gfp_mask);
    if (rc)
        return rc;
    struct scatterlist *s = sgt->sgl;
    unsigned long left = size;
    unsigned int cur = 0;
    for (unsigned int c = 0; c < chunks; c++, s = sg_next(s)) {
        unsigned int j = cur + 1;
        while (j < n_pages && (u8 *)page_address(pages[j]) == (u8 *)page_address(pages[j - 1]) + PAGE_SIZE)
            j++;
        unsigned long run = (unsigned long)(j - cur) * PAGE_SIZE - offset;
        unsigned long len = min(run, left);
        sg_set_page(s, pages[cur], (unsigned int)len, offset);
        left -= len;
        offset = 0;
        cur = j;
    }
    return 0;
}
static size_t sg_copy(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, bool to_buffer)
{
    size_t done = 0;
    struct scatterlist *s;
    unsigned int i;
    for_each_sg(sgl, s, nents, i) {
        if (done >= buflen)
            break;
        size_t n = min_t(size_t, s->length, buflen - done);
        if (to_buffer)
            memcpy((u8 *)buf + done, sg_virt(s), n);
        else
            memcpy(sg_virt(s), (u8 *)buf + done, n);
        done += n;
    }
    return done;
}
size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen)
{
    return sg_copy(sgl, nents, const_cast<void *>(buf), buflen, false);
}
size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen)
{
    return sg_copy(sgl, nents, buf, buflen, true);
}
