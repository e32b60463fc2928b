// The IOMMU core (buses, groups, fwspecs, DMA configuration from `iommus`)
// and the layer's stand-in SMMU driver behind it: domains with recorded
// IOVA maps, SVA binds with a PASID per address space, and the DMA entries
// device models go through (by domain, by PASID, or by stream and
// substream id as the hardware emits them).
#include <algorithm>

#include "internal.h"

#include <linux/acpi.h>
#include <linux/err.h>
#include <linux/iommu.h>
#include <linux/mm.h>
#include <linux/of.h>
#include <linux/of_device.h>
#include <linux/dma-mapping.h>
#include <linux/sched/mm.h>
#include <linux/slab.h>
#include <sim/kernel.h>

// A probed device holds one reference through dev->iommu_group, and iommu_group_get adds one per
// call. group_put_locked deletes the group when the count falls to zero.
struct iommu_group {
    int id;
    int refs;  // the member devices' and iommu_group_get's
    std::vector<struct device *> devices;
    // Set by iommu_attach_group, cleared by iommu_detach_group or when the domain is freed. A
    // device attached directly with iommu_attach_device leaves this null.
    struct iommu_domain *domain;
};
// One handle per bind. Handles for the same mm carry the same PASID, because the PASID belongs to
// the address space and not to the bind.
struct iommu_sva {
    struct device *dev;
    struct mm_struct *mm;
    u32 pasid;
};

namespace {
// The start iova is the key in sim_domain::maps, so an entry covers key up to, but not including,
// key + size. The prot bits are tested when a device accesses the range, not when it is looked up.
struct iova_map {
    phys_addr_t paddr;
    size_t size;
    int prot;
};
struct sim_domain {
    // Entries never overlap, because smmu_map refuses a range that touches an existing one.
    // lookup_locked depends on this: it examines a single candidate.
    std::map<unsigned long, iova_map> maps;  // by iova
    // Mirrors g_attached from the domain's side; attach and detach update both under g_iommu_lock.
    std::set<struct device *> devices;
};
// One SMMU: its fixture node and the instance the core finds it by.
struct smmu_instance {
    struct device_node *node;
    // Embedded, and g_iommu_devices keeps a pointer to it, so an instance must stay at one address
    // for as long as it is registered.
    struct iommu_device iommu;
};
// The SMMU driver's record of a probed device (dev->iommu->priv).
struct smmu_master {
    smmu_instance *smmu;
    bool sva = false;
    bool iopf = false;  // I/O page faults reported to the driver
    // Live binds made through this device. SVA cannot be disabled while this is above zero.
    int binds = 0;
};

// Guards the tables below. It is recursive because locked paths re-enter it: iommu_probe_device
// holds it while calling smmu_probe_device and smmu_device_group, which take it again, and
// sim_iommu_dma calls fault() with it held.
std::recursive_mutex g_iommu_lock;
// Live domains. The DMA paths look a domain up here before they follow its sim pointer, so a
// domain that has been freed gives a fault instead of a stale read.
std::set<struct iommu_domain *> g_domains;
// A device has at most one domain, whether it was attached directly or through its group.
std::map<struct device *, struct iommu_domain *> g_attached;
std::set<struct iommu_group *> g_groups;
int g_next_group = 0;
std::map<struct mm_struct *, u32> g_pasids;  // one per address space
// Binds per address space. An mm has an entry here and in g_pasids from its first bind to its last
// unbind.
std::map<struct mm_struct *, int> g_pasid_users;
// Starts at 1 because substream 0 means the device's own domain in route_of. Numbers are not
// reused until iommu_reset.
u32 g_next_pasid = 1;
std::set<struct iommu_sva *> g_binds;
// One-shot error for the next bind that passes the device check; zero means none is pending.
int g_sva_fail = 0;
std::vector<std::string> g_faults;
std::vector<smmu_instance *> g_smmus;
std::vector<struct iommu_device *> g_iommu_devices;
// Devices that went through iommu_probe_device and have a group. route_of searches only these for
// a stream id.
std::set<struct device *> g_probed;
std::set<struct bus_type *> g_buses;
// Lets bus_set_iommu find devices whose stream ids were set up before their bus had any
// operations.
std::set<struct device *> g_fwspec_devs;  // devices with a fwspec

sim_domain *dom(struct iommu_domain *d) { return (sim_domain *)d->sim; }
// The address space bound with `pasid`, or null.
struct mm_struct *mm_of_pasid(u32 pasid)
{
    std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
    for (auto &p : g_pasids)
        if (p.second == pasid)
            return p.first;
    return nullptr;
}
// Null for a device with no IOMMU record and also for one that has a fwspec but has not been
// probed yet.
smmu_master *master_of(struct device *dev) { return dev && dev->iommu ? (smmu_master *)dev->iommu->priv : nullptr; }

// The mapping that holds iova, under the lock.
const std::pair<const unsigned long, iova_map> *lookup_locked(sim_domain *s, unsigned long iova)
{
    // upper_bound finds the first mapping that starts after iova, so the one before it is the only
    // candidate. With mappings at 0x1000 (size 0x2000) and 0x5000, iova 0x2800 lands on 0x5000,
    // steps back to 0x1000 and hits at offset 0x1800; iova 0x3000 has offset 0x2000 and misses.
    auto it = s->maps.upper_bound(iova);
    if (it == s->maps.begin())
        return nullptr;
    --it;
    // The subtraction cannot wrap, since the candidate starts at or below iova. Comparing the
    // offset with the size also avoids computing an end address.
    return iova - it->first < it->second.size ? &*it : nullptr;
}

// Logs and records one fault line and returns -EFAULT, so that callers can return its result
// directly. A 64-byte write at 0x1000 without a domain is recorded as "IOMMU fault: no domain
// write 0x1000+64".
int fault(const char *what, unsigned long addr, size_t len, bool write)
{
    char line[160];
    snprintf(line, sizeof(line), "IOMMU fault: %s %s %#lx+%zu", what, write ? "write" : "read", addr, len);
    printk(KERN_ERR "%s\n", line);
    std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
    g_faults.push_back(line);
    return -EFAULT;
}

// ---------------------------------------------------------------- the stand-in SMMU driver
struct iommu_domain *smmu_domain_alloc(unsigned int type)
{
    // The domain comes from kzalloc and its sim part from new, so smmu_domain_free and iommu_reset
    // must release them with kfree and delete respectively. The ops field stays null until
    // iommu_domain_alloc fills it in.
    auto *d = (struct iommu_domain *)kzalloc(sizeof(struct iommu_domain), GFP_KERNEL);
    if (!d)
        return nullptr;
    d->type = type;
    // A single bit set: one page size is offered.
    d->pgsize_bitmap = PAGE_SIZE;
    d->sim = new sim_domain();
    std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
    g_domains.insert(d);
    return d;
}

void smmu_domain_free(struct iommu_domain *domain)
{
    {
        std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
        // Devices still attached are reported as a bug, but the free goes on. Their g_attached
        // entries are removed below so that no lookup returns the freed domain.
        if (!dom(domain)->devices.empty())
            simk::report_bug("iommu_domain_free: devices still attached");
        for (struct device *dev : dom(domain)->devices)
            g_attached.erase(dev);
        // Groups attached to this domain must forget it too, or a later iommu_attach_group would
        // see them as busy with a domain that no longer exists.
        for (struct iommu_group *grp : g_groups)
            if (grp->domain == domain)
                grp->domain = nullptr;
        g_domains.erase(domain);
    }
    // By now the domain is out of g_domains and g_attached, so no lookup under the lock can reach
    // it and the memory can go without holding the lock.
    delete dom(domain);
    kfree(domain);
}

int smmu_attach_dev(struct iommu_domain *domain, struct device *dev)
{
    std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
    auto it = g_attached.find(dev);
    // Attaching again to the same domain succeeds without change. Moving to another domain needs a
    // detach first, otherwise the result is -EBUSY.
    if (it != g_attached.end())
        return it->second == domain ? 0 : -EBUSY;
    g_attached[dev] = domain;
    dom(domain)->devices.insert(dev);
    return 0;
}

void smmu_detach_dev(struct iommu_domain *domain, struct device *dev)
{
    std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
    auto it = g_attached.find(dev);
    // A device that is unattached, or attached to some other domain, is left alone, so a detach
    // cannot break another domain's attachment.
    if (it == g_attached.end() || it->second != domain)
        return;
    g_attached.erase(it);
    dom(domain)->devices.erase(dev);
}

int smmu_map(struct iommu_domain *domain, unsigned long iova, phys_addr_t paddr, size_t size, int prot, gfp_t gfp)
{
    (void)gfp;
    // OR-ing the three values checks their alignment at once. With 4 KiB pages, iova 0x1000, paddr
    // 0x8000 and size 0x1800 give 0x9800, whose low bits 0x800 cause -EINVAL. The last test
    // refuses a range whose end wraps past the top of the address space.
    if (!size || ((iova | paddr | size) & ~PAGE_MASK) || iova + size < iova)
        return -EINVAL;
    std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
    sim_domain *s = dom(domain);
    auto next = s->maps.lower_bound(iova);
    // Two kinds of overlap need two tests: a mapping that starts inside the new range, and one
    // that starts earlier and reaches into it. With 0x4000 (size 0x2000) mapped, a request at
    // 0x5000 passes the first test and is caught by lookup_locked.
    if ((next != s->maps.end() && next->first < iova + size) || lookup_locked(s, iova))
        return -EEXIST;
    s->maps[iova] = {paddr, size, prot};
    return 0;
}

size_t smmu_unmap(struct iommu_domain *domain, unsigned long iova, size_t size, struct iommu_iotlb_gather *gather)
{
    (void)gather;
    std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
    sim_domain *s = dom(domain);
    size_t done = 0;
    // Starts at the first mapping that begins at or after iova, so one that begins earlier stays
    // even if it reaches into the range. Holes are skipped and not counted.
    for (auto it = s->maps.lower_bound(iova); it != s->maps.end() && it->first < iova + size;) {
        // With 0x1000 (size 0x1000) and 0x2000 (size 0x2000) mapped, unmapping 0x2000 bytes from
        // 0x1000 removes the first, stops at the second because it ends at 0x4000, beyond 0x3000,
        // and returns 0x1000. Callers must therefore look at the returned size.
        if (it->first + it->second.size > iova + size)
            break;  // mappings are removed whole
        done += it->second.size;
        it = s->maps.erase(it);
    }
    return done;
}

phys_addr_t smmu_iova_to_phys(struct iommu_domain *domain, dma_addr_t iova)
{
    std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
    auto *m = lookup_locked(dom(domain), (unsigned long)iova);
    // An unmapped iova yields 0; otherwise the offset into the mapping is carried over to the
    // physical address.
    return m ? m->second.paddr + ((unsigned long)iova - m->first) : 0;
}

smmu_instance *smmu_by_fwnode(const struct fwnode_handle *fw)
{
    // The match is by the address of the fwnode embedded in the device node, not by name or
    // content.
    for (auto *s : g_smmus)
        if (&s->node->fwnode == fw)
            return s;
    return nullptr;
}

struct iommu_device *smmu_probe_device(struct device *dev)
{
    struct iommu_fwspec *fw = dev_iommu_fwspec_get(dev);
    std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
    smmu_instance *s = fw ? smmu_by_fwnode(fw->iommu_fwnode) : nullptr;
    // Without a fwspec, s is null and the test stops there, so fw is not dereferenced. A device
    // with a fwspec but no stream ids is refused as well.
    if (!s || !fw->num_ids)
        return (struct iommu_device *)ERR_PTR(-ENODEV);
    // An existing record is kept, so its feature flags and bind count survive another probe.
    if (!dev->iommu->priv)
        dev->iommu->priv = new smmu_master{s};
    return &s->iommu;
}

void smmu_release_device(struct device *dev)
{
    std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
    // Deleting a null record is harmless. Clearing priv afterwards matters to iommu_fwspec_free,
    // which releases dev->iommu only when priv is null.
    delete master_of(dev);
    if (dev->iommu)
        dev->iommu->priv = nullptr;
}

struct iommu_group *smmu_device_group(struct device *dev)
{
    (void)dev;
    // Each call makes a new group, so devices do not share one. It starts with no references;
    // iommu_probe_device takes the first on the device's behalf.
    auto *grp = new iommu_group();
    std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
    grp->id = g_next_group++;
    grp->refs = 0;
    grp->domain = nullptr;
    g_groups.insert(grp);
    return grp;
}

int smmu_of_xlate(struct device *dev, struct of_phandle_args *args)
{
    // A reference must carry exactly one cell, which becomes one stream id of the device.
    if (args->args_count != 1)
        return -EINVAL;
    return iommu_fwspec_add_ids(dev, args->args, 1);
}

int smmu_enable_feat(struct device *dev, enum iommu_dev_features f)
{
    std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
    smmu_master *m = master_of(dev);
    if (!m)
        return -ENODEV;
    // Features are flags, not counts: enabling twice is undone by a single disable.
    if (f == IOMMU_DEV_FEAT_IOPF) {
        m->iopf = true;
        return 0;
    }
    if (f != IOMMU_DEV_FEAT_SVA)
        return -ENODEV;
    m->sva = true;
    return 0;
}

int smmu_disable_feat(struct device *dev, enum iommu_dev_features f)
{
    std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
    smmu_master *m = master_of(dev);
    if (!m)
        return -ENODEV;
    if (f == IOMMU_DEV_FEAT_IOPF) {
        // Shared address spaces rely on the fault path: SVA goes first.
        if (m->sva)
            return -EBUSY;
        m->iopf = false;
        return 0;
    }
    if (f != IOMMU_DEV_FEAT_SVA)
        return -ENODEV;
    // Live handles still depend on the feature, so every bind on this device must be undone first.
    if (m->binds) {
        printk(KERN_ERR "%s: cannot disable SVA, device is bound\n", dev_name(dev));
        return -EBUSY;
    }
    m->sva = false;
    return 0;
}

bool smmu_feat_enabled(struct device *dev, enum iommu_dev_features f)
{
    std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
    smmu_master *m = master_of(dev);
    return m && ((f == IOMMU_DEV_FEAT_SVA && m->sva) || (f == IOMMU_DEV_FEAT_IOPF && m->iopf));
}

struct iommu_sva *smmu_sva_bind(struct device *dev, struct mm_struct *mm, void *drvdata)
{
    (void)drvdata;
    std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
    smmu_master *m = master_of(dev);
    // A device with an IOMMU record must have been probed and have SVA enabled. A device with no
    // record at all may bind too; it has no smmu_master, so its binds are not counted.
    if (dev->iommu && (!m || !m->sva))
        return (struct iommu_sva *)ERR_PTR(-ENODEV);
    // The injected error is consumed here, after the device check: a bind refused with -ENODEV
    // leaves it pending for the next one.
    if (g_sva_fail) {
        int err = g_sva_fail;
        g_sva_fail = 0;
        return (struct iommu_sva *)ERR_PTR(err);
    }
    auto *h = new iommu_sva{dev, mm, 0};
    auto it = g_pasids.find(mm);
    // The first bind of an address space assigns its PASID and takes one mm reference; later binds
    // share both. After a reset, binding A on two devices and then B gives PASIDs 1, 1 and 2.
    if (it == g_pasids.end()) {
        it = g_pasids.emplace(mm, g_next_pasid++).first;
        // Keeps the mm_struct itself alive while it is a key in g_pasids. It pairs with the mmdrop
        // after the last unbind or in iommu_reset.
        mmgrab(mm);
    }
    h->pasid = it->second;
    g_pasid_users[mm]++;
    g_binds.insert(h);
    if (m)
        m->binds++;
    return h;
}

void smmu_sva_unbind(struct iommu_sva *handle)
{
    struct mm_struct *drop = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
        // Erasing from the set doubles as the validity check: a handle that is not a live bind is
        // ignored before any of its fields are read here.
        if (!g_binds.erase(handle))
            return;
        if (smmu_master *m = master_of(handle->dev))
            m->binds--;
        // The last unbind retires the PASID. If the same mm is bound again later, it gets a new
        // number.
        if (--g_pasid_users[handle->mm] == 0) {
            g_pasid_users.erase(handle->mm);
            g_pasids.erase(handle->mm);
            drop = handle->mm;
        }
    }
    // Dropping the reference may free the mm_struct, so it waits until the tables no longer name
    // it and the lock is released.
    if (drop)
        mmdrop(drop);
    delete handle;
}

u32 smmu_sva_get_pasid(struct iommu_sva *handle) { return handle->pasid; }

// The initializers are positional and must follow the field order of struct iommu_ops; adding or
// moving a field there shifts the entries after it.
const struct iommu_ops g_smmu_ops = {
    smmu_domain_alloc, smmu_domain_free,  smmu_attach_dev,   smmu_detach_dev,    smmu_map,
    smmu_unmap,        smmu_iova_to_phys, smmu_probe_device, smmu_release_device, smmu_device_group,
    smmu_of_xlate,     smmu_enable_feat,  smmu_disable_feat, smmu_feat_enabled,  smmu_sva_bind,
    smmu_sva_unbind,   smmu_sva_get_pasid, PAGE_SIZE,        nullptr,
};

// The operations serving a device: its IOMMU's, else its bus's, else (a
// record no bus carries) the layer's SMMU.
const struct iommu_ops *dev_ops(struct device *dev)
{
    // A fwspec decides alone: the bus is not consulted even if its operations differ.
    if (struct iommu_fwspec *fw = dev_iommu_fwspec_get(dev))
        return fw->ops;
    if (dev && dev->bus && dev->bus->iommu_ops)
        return dev->bus->iommu_ops;
    return &g_smmu_ops;
}

void group_put_locked(struct iommu_group *grp)
{
    // The caller holds g_iommu_lock and must not touch grp afterwards, since this may have deleted
    // it.
    if (--grp->refs == 0) {
        g_groups.erase(grp);
        delete grp;
    }
}
}  // namespace

// ---------------------------------------------------------------- buses
struct bus_type platform_bus_type = {"platform", nullptr, nullptr};

int bus_register(struct bus_type *bus)
{
    if (!bus || !bus->name)
        return -EINVAL;
    std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
    // The platform bus counts as registered from the start and is not kept in g_buses.
    if (bus == &platform_bus_type)
        return -EEXIST;
    for (struct bus_type *b : g_buses)
        if (b == bus || strcmp(b->name, bus->name) == 0)
            return -EEXIST;
    g_buses.insert(bus);
    return 0;
}

void bus_unregister(struct bus_type *bus)
{
    std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
    // Only a bus found in g_buses loses its operations, so a call with the platform bus changes
    // nothing.
    if (g_buses.erase(bus))
        bus->iommu_ops = nullptr;
}

int bus_set_iommu(struct bus_type *bus, const struct iommu_ops *ops)
{
    if (!bus || !ops)
        return -EINVAL;
    std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
    // Operations are set once per bus. A second call gets -EBUSY even with the same ops.
    if (bus->iommu_ops)
        return -EBUSY;
    bus->iommu_ops = ops;
    // The bus's devices that already have stream ids are probed now.
    std::vector<struct device *> probe;
    // Devices are collected first and probed afterwards, so a probe callback that changes
    // g_fwspec_devs cannot disturb this loop.
    for (struct device *dev : g_fwspec_devs)
        if (dev->bus == bus && !dev->iommu_group)
            probe.push_back(dev);
    // Probe results are not passed on: a device that fails stays without a group, and the bus
    // still gets its operations.
    for (struct device *dev : probe)
        iommu_probe_device(dev);
    return 0;
}

bool iommu_present(struct bus_type *bus) { return bus && bus->iommu_ops; }

// ---------------------------------------------------------------- fwspecs and probing
int iommu_fwspec_init(struct device *dev, struct fwnode_handle *iommu_fwnode, const struct iommu_ops *ops)
{
    if (!dev || !ops)
        return -EINVAL;
    std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
    // Repeating the call with the same IOMMU succeeds, which lets iommu_configure call it once per
    // `iommus` entry. A different IOMMU gives -EINVAL, so a device is served by one IOMMU only.
    if (struct iommu_fwspec *fw = dev_iommu_fwspec_get(dev))
        return fw->ops == ops && fw->iommu_fwnode == iommu_fwnode ? 0 : -EINVAL;
    // The record is shared by the fwspec and the driver's priv, and either may outlive the other.
    if (!dev->iommu)
        dev->iommu = new dev_iommu{nullptr, nullptr};
    dev->iommu->fwspec = new iommu_fwspec{ops, iommu_fwnode, 0, 0, {}};
    g_fwspec_devs.insert(dev);
    return 0;
}

void iommu_fwspec_free(struct device *dev)
{
    std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
    if (!dev || !dev->iommu)
        return;
    delete dev->iommu->fwspec;
    dev->iommu->fwspec = nullptr;
    g_fwspec_devs.erase(dev);
    // The shared record goes only when the driver's part is gone too. While the device is still
    // probed, priv keeps it allocated.
    if (!dev->iommu->priv) {
        delete dev->iommu;
        dev->iommu = nullptr;
    }
}

int iommu_fwspec_add_ids(struct device *dev, u32 *ids, int num_ids)
{
    std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
    struct iommu_fwspec *fw = dev_iommu_fwspec_get(dev);
    if (!fw || num_ids < 0)
        return -EINVAL;
    // Checked before anything is copied, so a call that would exceed the limit adds no ids at all.
    if (fw->num_ids + (unsigned)num_ids > IOMMU_FWSPEC_MAX_IDS)
        return -ENOMEM;
    for (int i = 0; i < num_ids; i++)
        fw->ids[fw->num_ids++] = ids[i];
    return 0;
}

int iommu_device_register(struct iommu_device *iommu)
{
    std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
    // Only the pointer is stored, so the caller must keep the object in place until it is
    // unregistered.
    g_iommu_devices.push_back(iommu);
    return 0;
}

void iommu_device_unregister(struct iommu_device *iommu)
{
    std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
    for (size_t i = 0; i < g_iommu_devices.size(); i++)
        if (g_iommu_devices[i] == iommu) {
            g_iommu_devices.erase(g_iommu_devices.begin() + (long)i);
            break;
        }
}

int iommu_probe_device(struct device *dev)
{
    struct iommu_fwspec *fw = dev_iommu_fwspec_get(dev);
    if (!fw || !fw->ops->probe_device)
        return -ENODEV;
    std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
    // A device that already has a group counts as probed, so repeated calls succeed without taking
    // another reference.
    if (dev->iommu_group)
        return 0;
    struct iommu_device *idev = fw->ops->probe_device(dev);
    if (IS_ERR(idev))
        return (int)PTR_ERR(idev);
    struct iommu_group *grp = fw->ops->device_group(dev);
    // The driver has already set up its record by this point, so a failure to get a group must
    // release it again. A null group is turned into -ENOMEM.
    if (IS_ERR_OR_NULL(grp)) {
        fw->ops->release_device(dev);
        return grp ? (int)PTR_ERR(grp) : -ENOMEM;
    }
    // The device's own reference, given back by iommu_release_device.
    grp->refs++;
    grp->devices.push_back(dev);
    dev->iommu_group = grp;
    g_probed.insert(dev);
    return 0;
}

void iommu_release_device(struct device *dev)
{
    std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
    struct iommu_group *grp = dev ? dev->iommu_group : nullptr;
    if (!grp)
        return;
    // The detach comes before the driver releases the device, and while the fwspec can still tell
    // dev_ops which driver to call.
    if (grp->domain)
        dev_ops(dev)->detach_dev(grp->domain, dev);
    for (size_t i = 0; i < grp->devices.size(); i++)
        if (grp->devices[i] == dev) {
            grp->devices.erase(grp->devices.begin() + (long)i);
            break;
        }
    dev->iommu_group = nullptr;
    g_probed.erase(dev);
    if (struct iommu_fwspec *fw = dev_iommu_fwspec_get(dev))
        fw->ops->release_device(dev);
    // Comes last because it may delete the group. If someone still holds a reference from
    // iommu_group_get, the group lives on without this device.
    group_put_locked(grp);
}

void simk::iommu_device_added(struct device *dev)
{
    // A device without a fwspec is skipped. If its bus has no operations yet, bus_set_iommu probes
    // it later.
    if (dev->bus && dev->bus->iommu_ops && dev_iommu_fwspec_get(dev))
        iommu_probe_device(dev);
}

void simk::iommu_device_removed(struct device *dev)
{
    // The order matters: the release reaches the driver through the fwspec, and only once priv is
    // cleared can iommu_fwspec_free delete the shared record.
    iommu_release_device(dev);
    iommu_fwspec_free(dev);
}

namespace {
// The device's IOMMU from the `iommus` references of `np`.
int iommu_configure(struct device *dev, struct device_node *np)
{
    // A node without `iommus` is no error: the device simply has no IOMMU.
    if (!of_find_property(np, "iommus", nullptr))
        return 0;
    int rc = 0;
    for (int i = 0; rc == 0; i++) {
        struct of_phandle_args args;
        int r = of_parse_phandle_with_args(np, "iommus", "#iommu-cells", i, &args);
        // -ENOENT after at least one entry is the normal end of the list. With two references,
        // indexes 0 and 1 are parsed, index 2 gives -ENOENT and rc stays 0. At index 0 the same
        // code means that no usable entry exists and becomes -ENODEV.
        if (r == -ENOENT && i > 0)
            break;
        if (r) {
            rc = r == -ENOENT ? -ENODEV : r;
            break;
        }
        struct iommu_device *idev = nullptr;
        {
            std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
            for (struct iommu_device *d : g_iommu_devices)
                if (d->fwnode == &args.np->fwnode)
                    idev = d;
        }
        // The referenced IOMMU must be registered before the device is configured; there is no
        // deferral, just -ENODEV.
        if (!idev) {
            rc = -ENODEV;
            break;
        }
        // From the second entry on, this also checks that it names the same IOMMU as the first.
        rc = iommu_fwspec_init(dev, &args.np->fwnode, idev->ops);
        if (!rc)
            rc = idev->ops->of_xlate ? idev->ops->of_xlate(dev, &args) : -ENODEV;
    }
    // Without bus operations the fwspec just waits, and the probe is left to bus_set_iommu.
    if (!rc && dev->bus && dev->bus->iommu_ops)
        rc = iommu_probe_device(dev);
    // A failure discards the ids gathered so far, unless the device already has a group: that one
    // was probed earlier and still needs its fwspec.
    if (rc && !dev->iommu_group)
        iommu_fwspec_free(dev);
    return rc;
}

void dma_configure_common(struct device *dev, bool coherent)
{
    dev->dma_coherent = coherent;
    // A mask that is already set is kept; 32 bits is only the default.
    if (!dev->coherent_dma_mask)
        dev->coherent_dma_mask = DMA_BIT_MASK(32);
    // The pointer is aimed at the device's own coherent mask, so from then on a change to one is
    // seen through the other.
    if (!dev->dma_mask)
        dev->dma_mask = &dev->coherent_dma_mask;
}
}  // namespace

int of_dma_configure(struct device *dev, struct device_node *np, bool force_dma)
{
    (void)force_dma;
    if (!dev || !np)
        return -EINVAL;
    dma_configure_common(dev, of_property_read_bool(np, "dma-coherent"));
    return iommu_configure(dev, np);
}

int acpi_dma_configure(struct device *dev, enum dev_dma_attr attr)
{
    if (!dev || !is_acpi_node(dev->fwnode))
        return -EINVAL;
    // Reported as success, but the masks, the coherence flag and the IOMMU are all left untouched.
    if (attr == DEV_DMA_NOT_SUPPORTED)
        return 0;
    dma_configure_common(dev, attr == DEV_DMA_COHERENT);
    // The fwnode sits inside a device_node here too, so `iommus` is read the same way as in
    // of_dma_configure.
    return iommu_configure(dev, container_of(dev->fwnode, struct device_node, fwnode));
}

// SMMU instances of a freshly loaded fixture; the first gives the platform
// bus its IOMMU operations.
void simk::smmu_add_instances(const std::vector<struct device_node *> &nodes)
{
    for (struct device_node *n : nodes) {
        if (!of_device_is_compatible(n, "sim,smmu-v3"))
            continue;
        // A missing status property counts as enabled.
        const char *status = (const char *)of_get_property(n, "status", nullptr);
        if (status && strcmp(status, "okay") != 0 && strcmp(status, "ok") != 0)
            continue;
        // Owned by g_smmus and deleted in iommu_reset. The embedded iommu_device carries the
        // node's fwnode, which iommu_configure compares with each `iommus` reference.
        auto *s = new smmu_instance{n, {&g_smmu_ops, &n->fwnode, nullptr}};
        {
            std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
            g_smmus.push_back(s);
        }
        iommu_device_register(&s->iommu);
        // Comes after the instance is in g_smmus, because bus_set_iommu probes waiting devices at
        // once and smmu_probe_device must find their instance there.
        if (!platform_bus_type.iommu_ops)
            bus_set_iommu(&platform_bus_type, &g_smmu_ops);
    }
}

// ---------------------------------------------------------------- domains
struct iommu_domain *iommu_domain_alloc(struct bus_type *bus)
{
    const struct iommu_ops *ops = bus ? bus->iommu_ops : &g_smmu_ops;
    if (!ops || !ops->domain_alloc)
        return nullptr;
    struct iommu_domain *d = ops->domain_alloc(IOMMU_DOMAIN_UNMANAGED);
    // Recorded so that later calls on the domain go to the driver that allocated it, whatever
    // happens to the bus.
    if (d)
        d->ops = ops;
    return d;
}

void iommu_domain_free(struct iommu_domain *domain)
{
    if (domain)
        domain->ops->domain_free(domain);
}

int iommu_attach_device(struct iommu_domain *domain, struct device *dev)
{
    if (!domain || !dev)
        return -EINVAL;
    return domain->ops->attach_dev(domain, dev);
}

void iommu_detach_device(struct iommu_domain *domain, struct device *dev)
{
    if (domain && dev)
        domain->ops->detach_dev(domain, dev);
}

struct iommu_domain *iommu_get_domain_for_dev(struct device *dev)
{
    std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
    // Both direct and group attachments end up in g_attached, so this answers for either.
    auto it = g_attached.find(dev);
    return it == g_attached.end() ? nullptr : it->second;
}

int iommu_map(struct iommu_domain *domain, unsigned long iova, phys_addr_t paddr, size_t size, int prot)
{
    if (!domain)
        return -EINVAL;
    return domain->ops->map(domain, iova, paddr, size, prot, GFP_KERNEL);
}

size_t iommu_unmap(struct iommu_domain *domain, unsigned long iova, size_t size)
{
    if (!domain)
        return 0;
    struct iommu_iotlb_gather gather = {iova, iova + size};
    return domain->ops->unmap(domain, iova, size, &gather);
}

phys_addr_t iommu_iova_to_phys(struct iommu_domain *domain, unsigned long iova)
{
    return domain ? domain->ops->iova_to_phys(domain, iova) : 0;
}

// ---------------------------------------------------------------- groups
struct iommu_group *iommu_group_get(struct device *dev)
{
    std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
    struct iommu_group *grp = dev ? dev->iommu_group : nullptr;
    // A non-null result carries a reference that the caller returns with iommu_group_put.
    if (grp)
        grp->refs++;
    return grp;
}
void iommu_group_put(struct iommu_group *group)
{
    if (!group)
        return;
    std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
    group_put_locked(group);
}
int iommu_group_id(struct iommu_group *group) { return group ? group->id : -1; }

int iommu_attach_group(struct iommu_domain *domain, struct iommu_group *group)
{
    if (!domain || !group)
        return -EINVAL;
    std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
    // Repeating the attach with the same domain succeeds; another domain needs iommu_detach_group
    // first.
    if (group->domain)
        return group->domain == domain ? 0 : -EBUSY;
    for (size_t i = 0; i < group->devices.size(); i++) {
        int rc = domain->ops->attach_dev(domain, group->devices[i]);
        if (rc) {
            // Undoes the members attached before the failure. If index 2 fails, the loop detaches
            // 1 and then 0; the failing member itself is not touched.
            while (i-- > 0)
                domain->ops->detach_dev(domain, group->devices[i]);
            return rc;
        }
    }
    // Set only when all members are attached, so a failed call leaves the group without a domain.
    group->domain = domain;
    return 0;
}

void iommu_detach_group(struct iommu_domain *domain, struct iommu_group *group)
{
    if (!domain || !group)
        return;
    std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
    // A call that names a domain other than the group's current one does nothing.
    if (group->domain != domain)
        return;
    for (struct device *dev : group->devices)
        domain->ops->detach_dev(domain, dev);
    group->domain = nullptr;
}

// ---------------------------------------------------------------- features and SVA
int iommu_dev_enable_feature(struct device *dev, enum iommu_dev_features feat)
{
    // Features need a fwspec. Unlike the bind path, this does not fall back on the bus's
    // operations or the SMMU's.
    struct iommu_fwspec *fw = dev_iommu_fwspec_get(dev);
    return fw && fw->ops->dev_enable_feat ? fw->ops->dev_enable_feat(dev, feat) : -ENODEV;
}
int iommu_dev_disable_feature(struct device *dev, enum iommu_dev_features feat)
{
    struct iommu_fwspec *fw = dev_iommu_fwspec_get(dev);
    return fw && fw->ops->dev_disable_feat ? fw->ops->dev_disable_feat(dev, feat) : -ENODEV;
}
bool iommu_dev_feature_enabled(struct device *dev, enum iommu_dev_features feat)
{
    struct iommu_fwspec *fw = dev_iommu_fwspec_get(dev);
    return fw && fw->ops->dev_feat_enabled && fw->ops->dev_feat_enabled(dev, feat);
}

struct iommu_sva *iommu_sva_bind_device(struct device *dev, struct mm_struct *mm, void *drvdata)
{
    if (!dev || !mm)
        return (struct iommu_sva *)ERR_PTR(-EINVAL);
    // Through dev_ops, a device without a fwspec can still bind, using its bus's operations or the
    // SMMU's.
    const struct iommu_ops *ops = dev_ops(dev);
    if (!ops->sva_bind)
        return (struct iommu_sva *)ERR_PTR(-ENODEV);
    return ops->sva_bind(dev, mm, drvdata);
}

void iommu_sva_unbind_device(struct iommu_sva *handle)
{
    // The handle's device selects the driver before the driver can check the handle, so the handle
    // and its device must both still exist here.
    if (handle)
        dev_ops(handle->dev)->sva_unbind(handle);
}

u32 iommu_sva_get_pasid(struct iommu_sva *handle)
{
    return handle ? dev_ops(handle->dev)->sva_get_pasid(handle) : IOMMU_PASID_INVALID;
}

// ---------------------------------------------------------------- device accesses
namespace {
// One contiguous piece of host memory an access moves.
struct dma_run {
    uint8_t *host;
    size_t len;
};

// The memory bus: an access that writes memory another access in flight
// reads or writes (or reads what one writes) waits for it, so cores that
// read and write the same memory at once (two tasks with one output) see
// each other's accesses whole, as the bus delivers them. Accesses of
// different memory move at once, as several cores' do.
struct bus_access {
    // Points at the runs instead of copying them, so they must neither change nor move while the
    // access is listed in g_bus_busy.
    const std::vector<dma_run> *runs;
    bool write;
};
// Separate from g_iommu_lock and held only to examine or edit the list, not during the copy. The
// DMA paths let go of g_iommu_lock before they wait here, so a waiting access does not block map
// and unmap.
std::mutex g_bus_lock;
std::condition_variable g_bus_cv;
std::vector<const bus_access *> g_bus_busy;  // in flight, under g_bus_lock

bool overlap(const std::vector<dma_run> &a, const std::vector<dma_run> &b)
{
    for (const dma_run &x : a)
        for (const dma_run &y : b)
            if (x.host < y.host + y.len && y.host < x.host + x.len)
                return true;
    return false;
}

bool bus_conflict_locked(const bus_access &me)
{
    for (const bus_access *o : g_bus_busy)
        if ((me.write || o->write) && overlap(*me.runs, *o->runs))
            return true;
    return false;
}

// A naturally aligned access of 4 or 8 bytes is one beat on the bus: a CPU
// that reads or writes the word at the same time (a ring position the
// driver and a core share) sees it whole, old or new. It is moved as one
// atomic access; a core's writes arrive in their order, so a CPU that reads
// the word it wrote last also sees what it wrote before.
bool beat(const std::vector<dma_run> &runs, uint8_t *b, bool write)
{
    if (runs.size() != 1)
        return false;
    const dma_run &r = runs[0];
    // Alignment is judged by the access's own length: 4 bytes at an address ending in 0x4 qualify,
    // 8 bytes there do not and are left to the memcpy in move_runs.
    if ((r.len != 4 && r.len != 8) || (uintptr_t)r.host % r.len)
        return false;
    if (r.len == 4) {
        uint32_t v;
        if (write) {
            // The device model's buffer may have any alignment, so it is read and written through
            // a local variable; only the host word is accessed atomically.
            memcpy(&v, b, 4);
            // Release ordering makes the device's earlier writes visible to a CPU that reads this
            // word with acquire ordering.
            __atomic_store_n((uint32_t *)r.host, v, __ATOMIC_RELEASE);
        } else {
            v = __atomic_load_n((const uint32_t *)r.host, __ATOMIC_ACQUIRE);
            memcpy(b, &v, 4);
        }
    } else {
        uint64_t v;
        if (write) {
            memcpy(&v, b, 8);
            __atomic_store_n((uint64_t *)r.host, v, __ATOMIC_RELEASE);
        } else {
            v = __atomic_load_n((const uint64_t *)r.host, __ATOMIC_ACQUIRE);
            memcpy(b, &v, 8);
        }
    }
    return true;
}

// Moves the translated runs; adjacent host pieces were merged already.
void move_runs(const std::vector<dma_run> &runs, uint8_t *b, bool write)
{
    // Lives on this stack frame, which is enough because it leaves g_bus_busy before the function
    // returns.
    bus_access me{&runs, write};
    {
        std::unique_lock<std::mutex> g(g_bus_lock);
        // The check and the push below happen under one hold of the lock, so two conflicting
        // accesses cannot both find the bus free.
        g_bus_cv.wait(g, [&] { return !bus_conflict_locked(me); });
        g_bus_busy.push_back(&me);
    }
    if (!beat(runs, b, write)) {
        size_t done = 0;
        // The runs are pieces of host memory in access order, while b is one flat buffer; `done`
        // is the position in b.
        for (const dma_run &r : runs) {
            if (write)
                memcpy(r.host, b + done, r.len);
            else
                memcpy(b + done, r.host, r.len);
            done += r.len;
        }
    }
    {
        std::lock_guard<std::mutex> g(g_bus_lock);
        g_bus_busy.erase(std::find(g_bus_busy.begin(), g_bus_busy.end(), &me));
    }
    // All waiters are woken, because the end of one access may free several, and a single chosen
    // waiter might still be blocked by another access.
    g_bus_cv.notify_all();
}

void add_run(std::vector<dma_run> &runs, uint8_t *host, size_t len)
{
    // Merging by host address lets an access that crosses mappings still count as one piece. Two
    // 4096-byte chunks at H and H + 4096 become one run of 8192, which beat and sim_smmu_dma_open
    // require to be single.
    if (!runs.empty() && runs.back().host + runs.back().len == host)
        runs.back().len += len;
    else
        runs.push_back({host, len});
}

// The host pieces behind a user range of `mm`, joined where they lie end to
// end (one walk of the page table under one hold of its lock); false when
// a byte has no memory behind it (or, for a write, no writable memory),
// with `runs` covering the bytes before it.
bool user_runs(struct mm_struct *mm, unsigned long va, size_t len, bool write, std::vector<dma_run> &runs)
{
    return simk::user_host_range(
        mm, va, len, write,
        [](void *ctx, uint8_t *host, size_t n) { add_run(*static_cast<std::vector<dma_run> *>(ctx), host, n); },
        &runs);
}

size_t runs_len(const std::vector<dma_run> &runs)
{
    size_t n = 0;
    for (const dma_run &r : runs)
        n += r.len;
    return n;
}
}  // namespace

// Every mapping the access crosses is translated and its permission checked
// before a byte moves: an access that faults anywhere moves nothing.
int sim_iommu_dma(struct iommu_domain *domain, unsigned long iova, void *buf, size_t len, bool write)
{
    std::vector<dma_run> runs;
    {
        std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
        bool known = domain && g_domains.count(domain);
        // A zero-length access skips the loop, so it succeeds without a translation even when
        // there is no domain.
        for (size_t done = 0; done < len;) {
            auto *m = known ? lookup_locked(dom(domain), iova + done) : nullptr;
            // The fault names the first address that fails and the bytes left from there. Reading
            // 0x3000 bytes at 0x1000 with only 0x1000 to 0x2fff mapped reports 0x3000+4096.
            if (!m || !(m->second.prot & (write ? IOMMU_WRITE : IOMMU_READ)))
                return fault(domain ? "unmapped or protected iova" : "no domain", iova + done, len - done, write);
            unsigned long in = iova + done - m->first;
            // Each step ends at the mapping's end or the access's end, whichever comes first; the
            // next step looks up the following mapping with its own permission.
            size_t chunk = min_t(size_t, len - done, m->second.size - in);
            add_run(runs, (uint8_t *)phys_to_virt(m->second.paddr + in), chunk);
            done += chunk;
        }
    }
    // The copy runs after g_iommu_lock is released, since it may have to wait for a conflicting
    // access.
    move_runs(runs, (uint8_t *)buf, write);
    return 0;
}

int sim_iommu_dma_pasid(u32 pasid, unsigned long va, void *buf, size_t len, bool write)
{
    // The PASID alone selects the address space. Whether a given stream may use it is checked in
    // sim_smmu_dma, not here.
    struct mm_struct *mm = mm_of_pasid(pasid);
    if (!mm)
        return fault("unbound pasid", va, len, write);
    std::vector<dma_run> runs;
    if (!user_runs(mm, va, len, write, runs)) {
        // The first page without memory behind it is the one reported.
        unsigned long a = va + runs_len(runs);
        return fault("unmapped or read-only user page", a, len - (a - va), write);
    }
    move_runs(runs, (uint8_t *)buf, write);
    return 0;
}

namespace {
// Where an access of stream `sid` and substream `ssid` behind the SMMU at
// `smmu_path` goes: the device's domain (substream 0) or the address space
// bound with that PASID; `known` false for an unknown stream.
struct smmu_route {
    bool known = false, bound = false;
    struct iommu_domain *domain = nullptr;
};
smmu_route route_of(const char *smmu_path, u32 sid, u32 ssid)
{
    smmu_route rt;
    std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
    smmu_instance *smmu = nullptr;
    for (auto *s : g_smmus)
        if (smmu_path && strcmp(s->node->full_name, smmu_path) == 0)
            smmu = s;
    // Several devices may stand for one master (a platform device of
    // the node and a driver's own device configured from it): the
    // stream is theirs together.
    std::vector<struct device *> devs;
    for (struct device *d : g_probed) {
        struct iommu_fwspec *fw = dev_iommu_fwspec_get(d);
        // Stream ids are meaningful only within one SMMU, so the device must belong to this
        // instance as well as list the id.
        if (!smmu || !fw || fw->iommu_fwnode != &smmu->node->fwnode)
            continue;
        for (unsigned i = 0; i < fw->num_ids; i++)
            if (fw->ids[i] == sid) {
                devs.push_back(d);
                break;
            }
    }
    rt.known = !devs.empty();
    for (struct device *dev : devs) {
        // A PASID being live is not enough: one of the stream's own devices must have made the
        // bind. The same PASID bound only by another device leaves `bound` false.
        if (ssid) {
            for (struct iommu_sva *h : g_binds)
                if (h->dev == dev && h->pasid == ssid)
                    rt.bound = true;
        } else if (!rt.domain) {
            // The first of the devices that has a domain supplies it for the whole stream.
            auto it = g_attached.find(dev);
            rt.domain = it == g_attached.end() ? nullptr : it->second;
        }
    }
    return rt;
}

// The host pieces behind a range, without recording a fault: false when
// any byte is unmapped or lacks the access's permission.
bool runs_of(const smmu_route &rt, u32 ssid, u64 addr, size_t len, bool write, std::vector<dma_run> &runs)
{
    if (!rt.known)
        return false;
    if (ssid) {
        if (!rt.bound)
            return false;
        struct mm_struct *mm = mm_of_pasid(ssid);
        return mm && user_runs(mm, (unsigned long)addr, len, write, runs);
    }
    std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
    // The route was computed under an earlier hold of the lock, so the domain is looked up again
    // in case it was freed in between.
    if (!rt.domain || !g_domains.count(rt.domain))
        return false;
    for (size_t done = 0; done < len;) {
        auto *m = lookup_locked(dom(rt.domain), (unsigned long)addr + done);
        if (!m || !(m->second.prot & (write ? IOMMU_WRITE : IOMMU_READ)))
            return false;
        unsigned long in = (unsigned long)addr + done - m->first;
        size_t chunk = min_t(size_t, len - done, m->second.size - in);
        add_run(runs, (uint8_t *)phys_to_virt(m->second.paddr + in), chunk);
        done += chunk;
    }
    return true;
}

// An access a device model makes in place (sim_smmu_dma_open).
struct open_access {
    // `bus` points to this vector, so the object is allocated once and stays put until
    // sim_smmu_dma_close deletes it.
    std::vector<dma_run> runs;
    bus_access bus;
};
}  // namespace

int sim_smmu_dma(const char *smmu_path, u32 sid, u32 ssid, u64 addr, void *buf, size_t len, bool write)
{
    smmu_route rt = route_of(smmu_path, sid, ssid);
    if (!rt.known)
        return fault("unknown stream", (unsigned long)addr, len, write);
    // A non-zero substream goes to the bound address space. Substream 0 goes to the device's
    // domain, and a null domain there is reported by sim_iommu_dma as "no domain".
    if (ssid)
        return rt.bound ? sim_iommu_dma_pasid(ssid, (unsigned long)addr, buf, len, write)
                        : fault("substream not bound for the stream", (unsigned long)addr, len, write);
    return sim_iommu_dma(rt.domain, (unsigned long)addr, buf, len, write);
}

void *sim_smmu_dma_open(const char *smmu_path, u32 sid, u32 ssid, u64 addr, size_t len, bool write, uint8_t **host)
{
    *host = nullptr;
    if (len == 0)
        return nullptr;
    auto *a = new open_access();
    // The caller receives one plain pointer, so the range must be a single piece of host memory. A
    // null result covers this as well as missing mappings and permissions, and records no fault.
    if (!runs_of(route_of(smmu_path, sid, ssid), ssid, addr, len, write, a->runs) || a->runs.size() != 1) {
        delete a;
        return nullptr;
    }
    a->bus = {&a->runs, write};
    {
        std::unique_lock<std::mutex> g(g_bus_lock);
        // Waits as move_runs does, but the access then stays in flight until sim_smmu_dma_close.
        // Conflicting accesses block meanwhile, so a thread must close this one before it starts
        // an overlapping access itself.
        g_bus_cv.wait(g, [&] { return !bus_conflict_locked(a->bus); });
        g_bus_busy.push_back(&a->bus);
    }
    *host = a->runs[0].host;
    return a;
}

void sim_smmu_dma_close(void *access)
{
    auto *a = static_cast<open_access *>(access);
    // Null is accepted, so the result of an open that failed can be passed straight in.
    if (!a)
        return;
    {
        std::lock_guard<std::mutex> g(g_bus_lock);
        // The access must leave the list before it is deleted, because waiting threads read the
        // entries through their pointers.
        g_bus_busy.erase(std::find(g_bus_busy.begin(), g_bus_busy.end(), &a->bus));
    }
    g_bus_cv.notify_all();
    delete a;
}

void sim_iommu_sva_fail_next(int err)
{
    std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
    // Handed to the next bind through ERR_PTR, so it should be a negative errno; 0 cancels a
    // pending failure.
    g_sva_fail = err;
}

std::vector<std::string> sim_iommu_faults(void)
{
    std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
    // Returns a copy, so later faults do not change the list the caller holds.
    return g_faults;
}

void simk::iommu_reset()
{
    std::vector<struct mm_struct *> drop;
    {
        std::lock_guard<std::recursive_mutex> g(g_iommu_lock);
        for (auto *h : g_binds)
            delete h;
        g_binds.clear();
        // One reference per address space, not per handle, which matches the single mmgrab at its
        // first bind.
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
        // Devices still probed are the layer's platform devices (they go
        // with the fixture); their groups and masters go now.
        for (struct device *dev : g_probed) {
            // The devices outlive this reset, so their pointers to groups and masters are cleared
            // before those objects are deleted.
            dev->iommu_group = nullptr;
            delete master_of(dev);
            if (dev->iommu)
                dev->iommu->priv = nullptr;
        }
        g_probed.clear();
        // Groups are deleted whatever their reference count, so a pointer from iommu_group_get
        // must not be used after a reset.
        for (auto *grp : g_groups)
            delete grp;
        g_groups.clear();
        for (auto *s : g_smmus)
            delete s;
        g_smmus.clear();
        g_iommu_devices.clear();
        g_buses.clear();  // buses of modules that are gone
        g_fwspec_devs.clear();
        // Cleared so that the next smmu_add_instances installs the operations again; bus_set_iommu
        // would otherwise refuse with -EBUSY.
        platform_bus_type.iommu_ops = nullptr;
        g_next_group = 0;
        g_next_pasid = 1;
        g_sva_fail = 0;
        g_faults.clear();
    }
    // As in smmu_sva_unbind, the mm references are dropped only after the lock is released.
    for (auto *mm : drop)
        mmdrop(mm);
}
