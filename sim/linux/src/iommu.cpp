// IOMMU domains with recorded IOVA maps, groups, SVA binds with a PASID per
// address space, and the DMA entry device models go through.
#include "internal.h"

#include <linux/err.h>
#include <linux/iommu.h>
#include <linux/mm.h>
#include <linux/sched/mm.h>
#include <linux/slab.h>
#include <sim/kernel.h>

namespace {
struct iova_map {
    phys_addr_t paddr;
    size_t size;
    int prot;
};
struct sim_domain {
    std::map<unsigned long, iova_map> maps;  // by iova
    std::set<struct device *> devices;
};
struct sva_bind {
    struct device *dev;
    struct mm_struct *mm;
    u32 pasid;
};
std::mutex g_iommu_lock;
std::set<struct iommu_domain *> g_domains;
std::map<struct device *, struct iommu_domain *> g_attached;
std::map<struct device *, int> g_groups;
int g_next_group = 0;
std::map<struct mm_struct *, u32> g_pasids;  // one per address space
std::map<struct mm_struct *, int> g_pasid_users;
u32 g_next_pasid = 1;
std::set<struct iommu_sva *> g_binds;
int g_sva_fail = 0;
std::vector<std::string> g_faults;

sim_domain *dom(struct iommu_domain *d) { return (sim_domain *)d->sim; }

// The mapping that holds iova, under the lock.
const std::pair<const unsigned long, iova_map> *lookup_locked(sim_domain *s, unsigned long iova)
{
    auto it = s->maps.upper_bound(iova);
    if (it == s->maps.begin())
        return nullptr;
    --it;
    return iova - it->first < it->second.size ? &*it : nullptr;
}

int fault(const char *what, unsigned long addr, size_t len, bool write)
{
    char line[160];
    snprintf(line, sizeof(line), "IOMMU fault: %s %s %#lx+%zu", what, write ? "write" : "read", addr, len);
    printk(KERN_ERR "%s\n", line);
    std::lock_guard<std::mutex> g(g_iommu_lock);
    g_faults.push_back(line);
    return -EFAULT;
}
}  // namespace

struct iommu_group {
    int id;
};

struct iommu_domain *iommu_domain_alloc(struct bus_type *bus)
{
    (void)bus;
    auto *d = (struct iommu_domain *)kzalloc(sizeof(struct iommu_domain), GFP_KERNEL);
    if (!d)
        return nullptr;
    d->type = IOMMU_DOMAIN_UNMANAGED;
    d->pgsize_bitmap = PAGE_SIZE;
    d->sim = new sim_domain();
    std::lock_guard<std::mutex> g(g_iommu_lock);
    g_domains.insert(d);
    return d;
}

void iommu_domain_free(struct iommu_domain *domain)
{
    if (!domain)
        return;
    {
        std::lock_guard<std::mutex> g(g_iommu_lock);
        if (!dom(domain)->devices.empty())
            simk::report_bug("iommu_domain_free: devices still attached");
        for (struct device *dev : dom(domain)->devices)
            g_attached.erase(dev);
        g_domains.erase(domain);
    }
    delete dom(domain);
    kfree(domain);
}

int iommu_attach_device(struct iommu_domain *domain, struct device *dev)
{
    if (!domain || !dev)
        return -EINVAL;
    std::lock_guard<std::mutex> g(g_iommu_lock);
    auto it = g_attached.find(dev);
    if (it != g_attached.end())
        return it->second == domain ? 0 : -EBUSY;
    g_attached[dev] = domain;
    dom(domain)->devices.insert(dev);
    return 0;
}

void iommu_detach_device(struct iommu_domain *domain, struct device *dev)
{
    std::lock_guard<std::mutex> g(g_iommu_lock);
    auto it = g_attached.find(dev);
    if (it == g_attached.end() || it->second != domain)
        return;
    g_attached.erase(it);
    dom(domain)->devices.erase(dev);
}

struct iommu_domain *iommu_get_domain_for_dev(struct device *dev)
{
    std::lock_guard<std::mutex> g(g_iommu_lock);
    auto it = g_attached.find(dev);
    return it == g_attached.end() ? nullptr : it->second;
}

int iommu_map(struct iommu_domain *domain, unsigned long iova, phys_addr_t paddr, size_t size, int prot)
{
    if (!domain || !size || ((iova | paddr | size) & ~PAGE_MASK) || iova + size < iova)
        return -EINVAL;
    std::lock_guard<std::mutex> g(g_iommu_lock);
    sim_domain *s = dom(domain);
    auto next = s->maps.lower_bound(iova);
    if ((next != s->maps.end() && next->first < iova + size) || lookup_locked(s, iova))
        return -EEXIST;
    s->maps[iova] = {paddr, size, prot};
    return 0;
}

size_t iommu_unmap(struct iommu_domain *domain, unsigned long iova, size_t size)
{
    if (!domain)
        return 0;
    std::lock_guard<std::mutex> g(g_iommu_lock);
    sim_domain *s = dom(domain);
    size_t done = 0;
    for (auto it = s->maps.lower_bound(iova); it != s->maps.end() && it->first < iova + size;) {
        if (it->first + it->second.size > iova + size)
            break;  // mappings are removed whole
        done += it->second.size;
        it = s->maps.erase(it);
    }
    return done;
}

phys_addr_t iommu_iova_to_phys(struct iommu_domain *domain, unsigned long iova)
{
    if (!domain)
        return 0;
    std::lock_guard<std::mutex> g(g_iommu_lock);
    auto *m = lookup_locked(dom(domain), iova);
    return m ? m->second.paddr + (iova - m->first) : 0;
}

struct iommu_group *iommu_group_get(struct device *dev)
{
    if (!dev)
        return nullptr;
    auto *grp = (struct iommu_group *)kzalloc(sizeof(struct iommu_group), GFP_KERNEL);
    if (!grp)
        return nullptr;
    std::lock_guard<std::mutex> g(g_iommu_lock);
    auto it = g_groups.find(dev);
    if (it == g_groups.end())
        it = g_groups.emplace(dev, g_next_group++).first;
    grp->id = it->second;
    return grp;
}
void iommu_group_put(struct iommu_group *group) { kfree(group); }
int iommu_group_id(struct iommu_group *group) { return group ? group->id : -1; }

struct iommu_sva {
    struct device *dev;
    struct mm_struct *mm;
    u32 pasid;
};

struct iommu_sva *iommu_sva_bind_device(struct device *dev, struct mm_struct *mm, void *drvdata)
{
    (void)drvdata;
    if (!dev || !mm)
        return (struct iommu_sva *)ERR_PTR(-EINVAL);
    std::lock_guard<std::mutex> g(g_iommu_lock);
    if (g_sva_fail) {
        int err = g_sva_fail;
        g_sva_fail = 0;
        return (struct iommu_sva *)ERR_PTR(err);
    }
    auto *h = new iommu_sva{dev, mm, 0};
    auto it = g_pasids.find(mm);
    if (it == g_pasids.end()) {
        it = g_pasids.emplace(mm, g_next_pasid++).first;
        mmgrab(mm);
    }
    h->pasid = it->second;
    g_pasid_users[mm]++;
    g_binds.insert(h);
    return h;
}

void iommu_sva_unbind_device(struct iommu_sva *handle)
{
    if (!handle)
        return;
    struct mm_struct *drop = nullptr;
    {
        std::lock_guard<std::mutex> g(g_iommu_lock);
        if (!g_binds.erase(handle))
            return;
        if (--g_pasid_users[handle->mm] == 0) {
            g_pasid_users.erase(handle->mm);
            g_pasids.erase(handle->mm);
            drop = handle->mm;
        }
    }
    if (drop)
        mmdrop(drop);
    delete handle;
}

u32 iommu_sva_get_pasid(struct iommu_sva *handle) { return handle ? handle->pasid : IOMMU_PASID_INVALID; }

// ---------------------------------------------------------------- device accesses
int sim_iommu_dma(struct iommu_domain *domain, unsigned long iova, void *buf, size_t len, bool write)
{
    uint8_t *b = (uint8_t *)buf;
    size_t done = 0;
    while (done < len) {
        phys_addr_t pa = 0;
        size_t chunk = 0;
        {
            std::lock_guard<std::mutex> g(g_iommu_lock);
            auto *m = domain ? lookup_locked(dom(domain), iova + done) : nullptr;
            if (m && (m->second.prot & (write ? IOMMU_WRITE : IOMMU_READ))) {
                unsigned long in = iova + done - m->first;
                pa = m->second.paddr + in;
                chunk = min_t(size_t, len - done, m->second.size - in);
            }
        }
        if (!chunk)
            return fault(domain ? "unmapped or protected iova" : "no domain", iova + done, len - done, write);
        uint8_t *host = (uint8_t *)phys_to_virt(pa);
        if (write)
            memcpy(host, b + done, chunk);
        else
            memcpy(b + done, host, chunk);
        done += chunk;
    }
    return 0;
}

int sim_iommu_dma_pasid(u32 pasid, unsigned long va, void *buf, size_t len, bool write)
{
    struct mm_struct *mm = nullptr;
    {
        std::lock_guard<std::mutex> g(g_iommu_lock);
        for (auto &p : g_pasids)
            if (p.second == pasid)
                mm = p.first;
    }
    if (!mm)
        return fault("unbound pasid", va, len, write);
    uint8_t *b = (uint8_t *)buf;
    size_t done = 0;
    while (done < len) {
        unsigned long a = va + done;
        size_t chunk = min_t(size_t, len - done, PAGE_SIZE - (a & ~PAGE_MASK));
        uint8_t *host = (uint8_t *)simk::user_host_addr(mm, a, write);
        if (!host)
            return fault("unmapped or read-only user page", a, len - done, write);
        if (write)
            memcpy(host, b + done, chunk);
        else
            memcpy(b + done, host, chunk);
        done += chunk;
    }
    return 0;
}

void sim_iommu_sva_fail_next(int err)
{
    std::lock_guard<std::mutex> g(g_iommu_lock);
    g_sva_fail = err;
}

std::vector<std::string> sim_iommu_faults(void)
{
    std::lock_guard<std::mutex> g(g_iommu_lock);
    return g_faults;
}

void simk::iommu_reset()
{
    std::vector<struct mm_struct *> drop;
    {
        std::lock_guard<std::mutex> g(g_iommu_lock);
        for (auto *h : g_binds)
            delete h;
        g_binds.clear();
        for (auto &p : g_pasids)
            drop.push_back(p.first);
        g_pasids.clear();
        g_pasid_users.clear();
        for (auto *d : g_domains) {
            delete dom(d);
            kfree(d);
        }
        g_domains.clear();
        g_attached.clear();
        g_groups.clear();
        g_next_group = 0;
        g_next_pasid = 1;
        g_sva_fail = 0;
        g_faults.clear();
    }
    for (auto *mm : drop)
        mmdrop(mm);
}
