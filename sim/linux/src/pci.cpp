// The PCI bus over sim/hw PCI models: enumeration, driver binding by id
// table through the shared driver core, BARs, configuration space, MSI and
// MSI-X vectors delivered through the layer's interrupt path, SR-IOV VFs,
// orderly removal and surprise removal.
#include "internal.h"

#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/pci.h>
#include <linux/slab.h>
#include <sim/kernel.h>
#include <sim/pci.h>

#include <hw/dma.h>
#include <hw/pci.h>

// Keeps one pci_rec per simulated function, which ties the struct pci_dev that drivers see to the
// hardware model behind it. enumerate fills the record from configuration space, connects the
// model's interrupt and DMA callbacks and offers the device to registered drivers; remove_rec
// undoes this, and the record is freed with its last device reference. The device and driver lists
// change under the recursive simk::dev_lock, so probe and remove callbacks can call back in, while
// hw_lock and irq_lock guard one record's model pointer and vector table.
bool __sim_irq_has_action(unsigned int irq);

namespace {
enum irq_mode { IRQ_NONE_SET, IRQ_MODE_MSI, IRQ_MODE_MSIX };

// Allocated by enumerate with pdev embedded and pdev.sim pointing back at it. A held device
// reference keeps the whole record alive after the function has left the bus, which is why the
// state has to stay readable with hw null.
struct pci_rec {
    struct pci_dev pdev;
    struct pci_bus bus;
    // Cleared under both dev_lock and hw_lock, so holding either one is enough to read it.
    hw_pci_dev *hw = nullptr;  // null once the function has left the bus
    std::mutex hw_lock;        // guards hw for configuration access
    bool on_bus = false;
    u32 regions = 0;           // BARs claimed
    u32 pcim_regions = 0;      // of those, released when the driver is unbound
    // Interrupts: the mode the driver enabled and its vectors (hardware
    // vector, Linux interrupt) in allocation order; intx_irq is the line.
    std::mutex irq_lock;
    irq_mode mode = IRQ_NONE_SET;
    std::vector<std::pair<unsigned, unsigned>> vecs;
    unsigned intx_irq = 0;
    void __iomem *iomap_table[PCI_STD_NUM_BARS] = {};
    bool iomap_action = false;
    bool pcim_action = false;
    // SR-IOV.
    u16 total_vfs = 0, driver_max_vfs = 0, vf_offset = 0, vf_stride = 0;
    int num_vfs = 0;
    std::vector<pci_rec *> vfs;
};
pci_rec *rec_of(const struct pci_dev *pdev) { return (pci_rec *)pdev->sim; }

std::vector<pci_rec *> g_recs;  // functions on the bus, in enumeration order (under dev_lock)
std::vector<struct pci_driver *> g_drivers;
struct device *g_root = nullptr;
unsigned g_next_bus = 1;
// Atomic because drivers allocate vectors under their own record's irq_lock, without a lock common
// to all devices. Counting up from 4096 keeps 0 free to mean no interrupt.
std::atomic<unsigned> g_next_irq{4096};

// ---- configuration space
int cfg_read(const struct pci_dev *dev, int where, unsigned width, u32 *val)
{
    pci_rec *r = rec_of(dev);
    // Width 4 has its own case because shifting a 32-bit value by 32 is undefined.
    if (dev->error_state == pci_channel_io_perm_failure) {
        *val = width == 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
        return PCIBIOS_DEVICE_NOT_FOUND;
    }
    // The offset has to be a multiple of the width and the access has to end inside cfg_size:
    // offset 6 with width 4 fails since 6 & 3 is 2, and offset 4092 with width 4 is the last one
    // accepted in 4096 bytes.
    if (where < 0 || (where & (int)(width - 1)) || where + (int)width > dev->cfg_size)
        return PCIBIOS_BAD_REGISTER_NUMBER;
    std::lock_guard<std::mutex> g(r->hw_lock);
    if (!r->hw) {
        *val = width == 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
        return PCIBIOS_DEVICE_NOT_FOUND;
    }
    *val = hw_pci_config_read(r->hw, (unsigned)where, width);
    return PCIBIOS_SUCCESSFUL;
}
int cfg_write(const struct pci_dev *dev, int where, unsigned width, u32 val)
{
    pci_rec *r = rec_of(dev);
    if (dev->error_state == pci_channel_io_perm_failure)
        return PCIBIOS_DEVICE_NOT_FOUND;
    if (where < 0 || (where & (int)(width - 1)) || where + (int)width > dev->cfg_size)
        return PCIBIOS_BAD_REGISTER_NUMBER;
    hw_pci_dev *hw;
    {
        // Only the pointer is fetched under the lock; the write itself happens after it is
        // released.
        std::lock_guard<std::mutex> g(r->hw_lock);
        hw = r->hw;
    }
    if (!hw)
        return PCIBIOS_DEVICE_NOT_FOUND;
    // Not under hw_lock: a write that unmasks a pending vector delivers it.
    hw_pci_config_write(hw, (unsigned)where, val, width);
    return PCIBIOS_SUCCESSFUL;
}
// Drops the error code: a function that is gone reads as 0xffff, and a bad offset leaves the
// initial 0.
u16 cfg16(struct pci_dev *dev, int where)
{
    u16 v = 0;
    pci_read_config_word(dev, where, &v);
    return v;
}
// Read-modify-write of the command register. A bit in both set and clear ends up clear, and an
// unchanged value is not written back.
void cmd_update(struct pci_dev *dev, u16 set, u16 clear)
{
    u16 cmd = cfg16(dev, PCI_COMMAND);
    u16 next = (u16)((cmd | set) & ~clear);
    if (next != cmd)
        pci_write_config_word(dev, PCI_COMMAND, next);
}

// ---- interrupts from the model
int irq_sink(void *ctx, enum hw_pci_irq_kind kind, unsigned vector)
{
    auto *r = (pci_rec *)ctx;
    unsigned irq = 0;
    {
        std::lock_guard<std::mutex> g(r->irq_lock);
        if (kind == HW_PCI_IRQ_INTX) {
            // The line is heard only while neither MSI nor MSI-X is on.
            irq = r->mode == IRQ_NONE_SET ? r->intx_irq : 0;
        } else if ((kind == HW_PCI_IRQ_MSIX) == (r->mode == IRQ_MODE_MSIX) && r->mode != IRQ_NONE_SET) {
            // The search is by hardware vector, not by position, since a driver may have picked
            // vectors 0, 2 and 5. The mode test above is needed because an MSI signal with no mode
            // set would otherwise pass: both sides of the equality are then false.
            for (auto &v : r->vecs)
                if (v.first == vector)
                    irq = v.second;
        }
    }
    if (!irq)
        return -EINVAL;
    // Raised after irq_lock is released, so a handler that calls pci_irq_vector does not block on
    // it.
    return sim_irq_raise(irq);
}

// Callback for each DMA access of the model. Without bus mastering the access is reported as a DMA
// fault and refused; otherwise it goes to the DMA layer in the name of this device.
int dma_port_fn(void *ctx, uint64_t addr, void *buf, size_t len, bool write)
{
    auto *r = (pci_rec *)ctx;
    // hw is read without hw_lock here; remove_rec unbinds this port before it clears the pointer.
    if (!hw_pci_bus_master(r->hw)) {
        char report[160];
        snprintf(report, sizeof(report), "DMA fault: %s: device %s of %zu bytes at 0x%llx: bus mastering disabled",
                 pci_name(&r->pdev), write ? "write" : "read", len, (unsigned long long)addr);
        simk::dma_fault(report);
        return -EFAULT;
    }
    return simk::dma_access(&r->pdev.dev, addr, buf, len, write);
}

// Stops the model reaching the host: no more interrupts or DMA; returns
// once none is in flight.
void detach_model(pci_rec *r)
{
    hw_pci_set_irq_sink(r->hw, nullptr, nullptr);
    hw_dma_port_bind(hw_pci_dma_port(r->hw), nullptr, nullptr);
}

// ---- sysfs
ssize_t vendor_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sysfs_emit(buf, "0x%04x\n", to_pci_dev(dev)->vendor);
}
ssize_t device_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sysfs_emit(buf, "0x%04x\n", to_pci_dev(dev)->device);
}
ssize_t subsystem_vendor_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sysfs_emit(buf, "0x%04x\n", to_pci_dev(dev)->subsystem_vendor);
}
ssize_t subsystem_device_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sysfs_emit(buf, "0x%04x\n", to_pci_dev(dev)->subsystem_device);
}
ssize_t class_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sysfs_emit(buf, "0x%06x\n", to_pci_dev(dev)->class_);
}
ssize_t revision_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sysfs_emit(buf, "0x%02x\n", to_pci_dev(dev)->revision);
}
// Shows the limit the driver may have lowered through pci_sriov_set_totalvfs, not the count in the
// hardware capability.
ssize_t sriov_totalvfs_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", pci_sriov_get_totalvfs(to_pci_dev(dev)));
}
ssize_t sriov_numvfs_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", pci_num_vf(to_pci_dev(dev)));
}
// Writing N enables N VFs through the driver's sriov_configure; 0
// disables them; a change between two nonzero counts is refused.
ssize_t sriov_numvfs_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    struct pci_dev *pdev = to_pci_dev(dev);
    unsigned int num;
    if (kstrtouint(buf, 0, &num) < 0)
        return -EINVAL;
    if (num > (unsigned)pci_sriov_get_totalvfs(pdev))
        return -ERANGE;
    // The lock is recursive, so the driver's sriov_configure can go on to pci_enable_sriov, which
    // takes it again on the same thread.
    std::lock_guard<std::recursive_mutex> g(simk::dev_lock());
    // Asking for the current count succeeds before the driver is looked at, so writing 0 to a
    // device with no VFs works even unbound.
    if ((int)num == pci_num_vf(pdev))
        return (ssize_t)count;
    if (!pdev->driver || !pdev->driver->sriov_configure) {
        dev_info(&pdev->dev, "Driver does not support SRIOV configuration via sysfs\n");
        return -ENOENT;
    }
    if (num && pci_num_vf(pdev)) {
        dev_warn(&pdev->dev, "%d VFs already enabled. Disable before enabling %d VFs\n", pci_num_vf(pdev), num);
        return -EBUSY;
    }
    int rc = pdev->driver->sriov_configure(pdev, (int)num);
    if (rc < 0)
        return rc;
    // Fewer VFs than requested is only logged and the write still succeeds: a request for 4
    // answered with 2 returns count.
    if (num && rc != (int)num)
        dev_warn(&pdev->dev, "%d VFs requested; only %d enabled\n", num, rc);
    return (ssize_t)count;
}
// The macro builds dev_attr_vendor from vendor_show, so the names of the show functions above are
// tied to the attribute names.
DEVICE_ATTR_RO(vendor);
DEVICE_ATTR_RO(device);
DEVICE_ATTR_RO(subsystem_vendor);
DEVICE_ATTR_RO(subsystem_device);
DEVICE_ATTR_RO(class);
DEVICE_ATTR_RO(revision);
DEVICE_ATTR_RO(sriov_totalvfs);
DEVICE_ATTR_RW(sriov_numvfs);
struct attribute *pci_dev_attrs[] = {&dev_attr_vendor.attr, &dev_attr_device.attr,
                                     &dev_attr_subsystem_vendor.attr, &dev_attr_subsystem_device.attr,
                                     &dev_attr_class.attr, &dev_attr_revision.attr, nullptr};
struct attribute *sriov_attrs[] = {&dev_attr_sriov_totalvfs.attr, &dev_attr_sriov_numvfs.attr, nullptr};
// Returning 0 hides both SR-IOV files on anything but a physical function. The answer is taken
// when the directory is made, so is_physfn must be set before device_add.
umode_t sriov_visible(struct kobject *kobj, struct attribute *a, int)
{
    struct pci_dev *pdev = to_pci_dev(container_of(kobj, struct device, kobj));
    return pdev->is_physfn ? a->mode : 0;
}
// The null name puts the files straight into the device's directory instead of a subdirectory.
const struct attribute_group pci_dev_group = {nullptr, nullptr, pci_dev_attrs, nullptr};
const struct attribute_group sriov_group = {nullptr, sriov_visible, sriov_attrs, nullptr};
const struct attribute_group *pci_dev_groups[] = {&pci_dev_group, &sriov_group, nullptr};

// ---- enumeration
void release_rec(struct device *dev)
{
    delete (pci_rec *)to_pci_dev(dev)->sim;
}

// Creates the parent device of all functions on first use. Callers hold dev_lock, which keeps two
// from creating it at once.
struct device *root()
{
    if (!g_root) {
        // Fault injection is paused so that a failure meant for a driver under test does not hit
        // the bus's own setup. A registration that fails anyway only costs the sysfs directory.
        simk::injection_pause no_faults;
        g_root = new device();
        memset(g_root, 0, sizeof(*g_root));
        g_root->init_name = "pci0000:00";
        g_root->release = [](struct device *d) { delete d; };
        if (device_register(g_root))
            printk(KERN_WARNING "pci: no sysfs directory for pci0000:00\n");
    }
    return g_root;
}

// Decodes the address programmed in the BAR at reg, dropping the type bits. For a 64-bit BAR the
// next register holds the upper half: lo 0xe000000c and hi 0x1 give 0x1e0000000.
u64 bar_addr(pci_rec *r, int reg)
{
    u32 lo = 0, hi = 0;
    pci_read_config_dword(&r->pdev, reg, &lo);
    if ((lo & PCI_BASE_ADDRESS_SPACE) == PCI_BASE_ADDRESS_SPACE_IO)
        return lo & PCI_BASE_ADDRESS_IO_MASK;
    if ((lo & PCI_BASE_ADDRESS_MEM_TYPE_MASK) == PCI_BASE_ADDRESS_MEM_TYPE_64)
        pci_read_config_dword(&r->pdev, reg + 4, &hi);
    return ((u64)hi << 32) | (lo & (u32)PCI_BASE_ADDRESS_MEM_MASK);
}
// Takes the address from configuration space but size and type from the model's description. An
// absent BAR keeps its zeroed resource, which the rest of the code reads as length 0.
void fill_resource(pci_rec *r, int idx, int reg, const hw_pci_bar &b, u64 mult)
{
    if (!b.size)
        return;
    struct resource *res = &r->pdev.resource[idx];
    res->start = bar_addr(r, reg);
    // The end is inclusive. For VF BARs mult is the total VF count, so one resource spans every
    // VF's slice: start 0xe0000000, size 0x4000 and 8 VFs end at 0xe001ffff.
    res->end = res->start + b.size * mult - 1;
    res->name = r->pdev.dev.sim_name;
    if (b.flags & HW_PCI_BAR_IO) {
        res->flags = IORESOURCE_IO;
    } else {
        res->flags = IORESOURCE_MEM;
        if (b.flags & HW_PCI_BAR_PREFETCH)
            res->flags |= IORESOURCE_PREFETCH;
        if (b.flags & HW_PCI_BAR_64)
            res->flags |= IORESOURCE_MEM_64;
    }
}

void try_probe(struct pci_driver *drv, pci_rec *r);

// Reads the function's header, resources and capabilities, names it and
// puts it on the bus; then binds a matching driver.
pci_rec *enumerate(hw_pci_dev *hw, unsigned busnr, unsigned devfn, pci_rec *pf)
{
    auto *r = new pci_rec();
    struct pci_dev *pdev = &r->pdev;
    memset(pdev, 0, sizeof(*pdev));
    // sim, hw, cfg_size and error_state have to be in place before the first configuration read
    // below, since cfg_read consults all four.
    pdev->sim = r;
    r->hw = hw;
    r->bus.domain_nr = 0;
    r->bus.number = (unsigned char)busnr;
    pdev->bus = &r->bus;
    pdev->devfn = devfn;
    pdev->cfg_size = PCI_CFG_SPACE_EXP_SIZE;
    pdev->error_state = pci_channel_io_normal;
    device_initialize(&pdev->dev);
    pdev->dev.release = release_rec;
    pdev->dev.parent = root();
    pdev->dev.groups = pci_dev_groups;
    pdev->dma_mask = DMA_BIT_MASK(32);
    pdev->dev.dma_mask = &pdev->dma_mask;
    pdev->dev.coherent_dma_mask = DMA_BIT_MASK(32);
    // Gives names such as 0000:01:00.0. fill_resource points the resource names at this buffer, so
    // it has to be filled before them.
    snprintf(pdev->dev.sim_name, sizeof(pdev->dev.sim_name), "0000:%02x:%02x.%d", busnr, PCI_SLOT(devfn),
             PCI_FUNC(devfn));

    const hw_pci_desc *d = hw_pci_dev_desc(hw);
    pdev->vendor = cfg16(pdev, PCI_VENDOR_ID);
    pdev->device = cfg16(pdev, PCI_DEVICE_ID);
    pdev->subsystem_vendor = cfg16(pdev, PCI_SUBSYSTEM_VENDOR_ID);
    pdev->subsystem_device = cfg16(pdev, PCI_SUBSYSTEM_ID);
    u32 cr = 0;
    pci_read_config_dword(pdev, PCI_CLASS_REVISION, &cr);
    // One register holds both values: 0x01080201 splits into class 0x010802 and revision 0x01.
    pdev->class_ = cr >> 8;
    pdev->revision = (u8)cr;
    pci_read_config_byte(pdev, PCI_INTERRUPT_PIN, &pdev->pin);
    pdev->msi_cap = pci_find_capability(pdev, PCI_CAP_ID_MSI);
    pdev->msix_cap = pci_find_capability(pdev, PCI_CAP_ID_MSIX);
    pdev->pcie_cap = pci_find_capability(pdev, PCI_CAP_ID_EXP);
    for (int i = 0; i < PCI_STD_NUM_BARS; i++)
        fill_resource(r, i, PCI_BASE_ADDRESS_0 + 4 * i, d->bars[i], 1);
    // A function without an interrupt pin keeps irq 0 and cannot fall back to the line interrupt.
    if (pdev->pin) {
        r->intx_irq = g_next_irq++;
        pdev->irq = r->intx_irq;
    }
    // A VF records its PF and does not look for an SR-IOV capability of its own. physfn is a plain
    // pointer with no reference taken, so the PF has to outlive its VFs.
    if (pf) {
        pdev->is_virtfn = 1;
        pdev->physfn = &pf->pdev;
    } else if ((pdev->sriov_cap = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_SRIOV))) {
        u16 pos = pdev->sriov_cap;
        pdev->is_physfn = 1;
        // The driver's limit starts at the hardware's and returns to it whenever a driver is
        // unbound.
        r->total_vfs = r->driver_max_vfs = cfg16(pdev, pos + PCI_SRIOV_TOTAL_VF);
        r->vf_offset = cfg16(pdev, pos + PCI_SRIOV_VF_OFFSET);
        r->vf_stride = cfg16(pdev, pos + PCI_SRIOV_VF_STRIDE);
        for (int i = 0; i < PCI_SRIOV_NUM_BARS; i++)
            fill_resource(r, PCI_IOV_RESOURCES + i, pos + PCI_SRIOV_BAR + 4 * i, d->sriov.bars[i], r->total_vfs);
    }

    {
        simk::injection_pause no_faults;
        if (device_add(&pdev->dev))
            printk(KERN_WARNING "pci %s: no sysfs directory\n", pci_name(pdev));
    }
    // Connected before any probe runs, so a driver can use interrupts and DMA from within its
    // probe.
    hw_pci_set_irq_sink(hw, irq_sink, r);
    hw_dma_port_bind(hw_pci_dma_port(hw), dma_port_fn, r);
    r->on_bus = true;
    g_recs.push_back(r);
    // A copy, since a probe may register or unregister drivers. try_probe returns at once when the
    // device is bound, so the first driver that accepts it keeps it.
    std::vector<struct pci_driver *> drvs = g_drivers;
    for (auto *drv : drvs)
        try_probe(drv, r);
    return r;
}

// ---- binding
bool match_one(const struct pci_device_id *id, const struct pci_dev *dev)
{
    return (id->vendor == PCI_ANY_ID || id->vendor == dev->vendor) &&
           (id->device == PCI_ANY_ID || id->device == dev->device) &&
           (id->subvendor == PCI_ANY_ID || id->subvendor == dev->subsystem_vendor) &&
           (id->subdevice == PCI_ANY_ID || id->subdevice == dev->subsystem_device) &&
           !((id->class_id ^ dev->class_) & id->class_mask);
}

void try_probe(struct pci_driver *drv, pci_rec *r)
{
    struct pci_dev *pdev = &r->pdev;
    // Also skips a function taken off the bus while the caller was walking its copy of the list.
    if (pdev->dev.driver || !r->on_bus)
        return;
    const struct pci_device_id *id = pci_match_id(drv->id_table, pdev);
    if (!id)
        return;
    simk::bind_driver(&pdev->dev, &drv->driver, [&] {
        // Set before probe so that the driver can already reach it through pdev, and cleared again
        // if probe returns nonzero. A driver without a probe function binds straight away.
        pdev->driver = drv;
        int rc = drv->probe ? drv->probe(pdev, id) : 0;
        if (rc)
            pdev->driver = nullptr;
        return rc;
    });
}

void disable_vectors(pci_rec *r);

// Detaches the driver and then clears what it left in the record. Does nothing for a function
// without a driver, and leaves the function on the bus for another one.
void unbind(pci_rec *r)
{
    struct pci_dev *pdev = &r->pdev;
    if (!pdev->dev.driver)
        return;
    // Kept because pdev->driver is cleared before the name is needed in the report below.
    struct pci_driver *drv = pdev->driver;
    simk::unbind_driver(&pdev->dev, [&] {
        if (drv && drv->remove)
            drv->remove(pdev);
    });
    pdev->driver = nullptr;
    // What the driver left behind: vectors with a handler would call code
    // that may be unloaded next.
    bool handlers = false;
    {
        // Held for the scan only: disable_vectors takes irq_lock itself, and the mutex is not
        // recursive.
        std::lock_guard<std::mutex> g(r->irq_lock);
        for (auto &v : r->vecs)
            handlers = handlers || __sim_irq_has_action(v.second);
    }
    // With handlers still requested the problem is reported and the vectors are left as they are;
    // otherwise leftover vectors are turned off here.
    if (handlers) {
        char buf[160];
        snprintf(buf, sizeof(buf), "%s %s: driver removed with interrupt handlers still requested on its vectors",
                 drv ? drv->name : "", pci_name(pdev));
        simk::report_bug(buf);
    } else {
        disable_vectors(r);
    }
    if (pdev->is_physfn && r->num_vfs)
        dev_warn(&pdev->dev, "driver left SR-IOV enabled after remove\n");
    // The next driver starts from the hardware's VF limit, not from one its predecessor set.
    r->driver_max_vfs = r->total_vfs;
    r->pcim_regions = 0;
}

void remove_rec(pci_rec *r, bool surprise);

// Removes VFs newest first. Each one is popped before remove_rec runs, so the loop makes progress
// whatever remove_rec finds in the list.
void remove_vfs(pci_rec *pf, bool surprise)
{
    while (!pf->vfs.empty()) {
        pci_rec *vf = pf->vfs.back();
        pf->vfs.pop_back();
        remove_rec(vf, surprise);
    }
}

// Takes the function off the bus. A surprise removal cuts the model off
// first, so the driver's remove sees a device that is gone.
void remove_rec(pci_rec *r, bool surprise)
{
    struct pci_dev *pdev = &r->pdev;
    if (!r->on_bus)
        return;
    // A VF removed on its own has to leave its PF's list, or remove_vfs would later reach a record
    // that may have been freed.
    if (pdev->is_virtfn) {
        auto &vfs = rec_of(pdev->physfn)->vfs;
        for (size_t i = 0; i < vfs.size(); i++)
            if (vfs[i] == r) {
                vfs.erase(vfs.begin() + (long)i);
                break;
            }
    }
    if (surprise) {
        // Set first, so configuration reads already return all ones and writes are refused by the
        // time the driver's remove runs.
        pdev->error_state = pci_channel_io_perm_failure;
        hw_pci_set_present(r->hw, false);
        detach_model(r);
    }
    // VFs go before their PF, because each holds a bare pointer to it in physfn.
    remove_vfs(r, surprise);
    unbind(r);
    // In an orderly removal the model stays connected until remove is done, so the driver can
    // still use DMA and interrupts to shut the device down.
    if (!surprise)
        detach_model(r);
    r->on_bus = false;
    for (size_t i = 0; i < g_recs.size(); i++)
        if (g_recs[i] == r) {
            g_recs.erase(g_recs.begin() + (long)i);
            break;
        }
    device_del(&pdev->dev);
    {
        // Waits for a cfg_read in progress to finish with the model; later ones see null and
        // report the function as gone.
        std::lock_guard<std::mutex> g(r->hw_lock);
        r->hw = nullptr;
    }
    pdev->error_state = pci_channel_io_perm_failure;
    simk::dma_device_gone(&pdev->dev);
    // Drops the reference held since device_initialize. This may free r, so nothing after it may
    // touch the record.
    put_device(&pdev->dev);
}

// ---- vectors
void set_intx(struct pci_dev *dev, bool enable)
{
    if (enable)
        cmd_update(dev, 0, PCI_COMMAND_INTX_DISABLE);
    else
        cmd_update(dev, PCI_COMMAND_INTX_DISABLE, 0);
}

// Allocates n Linux interrupts for the hardware vectors in `hwvec`.
void assign_vectors(pci_rec *r, irq_mode mode, const std::vector<unsigned> &hwvec)
{
    std::lock_guard<std::mutex> g(r->irq_lock);
    r->mode = mode;
    r->vecs.clear();
    // One fetch_add reserves a consecutive block. With the counter at 4100, vectors 0, 2 and 5
    // become interrupts 4100, 4101 and 4102, and the next caller starts at 4103.
    unsigned base = g_next_irq.fetch_add((unsigned)hwvec.size());
    for (size_t i = 0; i < hwvec.size(); i++)
        r->vecs.push_back({hwvec[i], base + (unsigned)i});
}

// Turns MSI-X on with between minvec and maxvec vectors and returns the number, or a negative
// errno. entries lists the wanted hardware vectors, at least maxvec of them; null means 0, 1, 2
// and so on.
int enable_msix(struct pci_dev *dev, const std::vector<unsigned> *entries, int minvec, int maxvec)
{
    pci_rec *r = rec_of(dev);
    if (maxvec < minvec)
        return -ERANGE;
    if (dev->msi_enabled) {
        dev_info(&dev->dev, "can't enable MSI-X (MSI IRQ already assigned)\n");
        return -EINVAL;
    }
    if (dev->msix_enabled) {
        dev_info(&dev->dev, "can't enable MSI-X (MSI-X already enabled)\n");
        return -EINVAL;
    }
    int count = pci_msix_vec_count(dev);
    if (count < 0)
        return count;
    // The table size caps the request: with 8 entries, a range of 4 to 16 gives 8, and a range of
    // 12 to 16 fails with -ENOSPC.
    int nvec = min(count, maxvec);
    if (nvec < minvec)
        return -ENOSPC;
    std::vector<unsigned> hwvec;
    for (int i = 0; i < nvec; i++) {
        unsigned v = entries ? (*entries)[(size_t)i] : (unsigned)i;
        // Vectors outside the table and duplicates are refused here, before the record or the
        // device has been changed.
        if ((int)v >= count)
            return -EINVAL;
        for (unsigned u : hwvec)
            if (u == v)
                return -EINVAL;
        hwvec.push_back(v);
    }
    // Recorded before the device is enabled, so a vector that fires on unmasking already finds its
    // Linux interrupt.
    assign_vectors(r, IRQ_MODE_MSIX, hwvec);
    int pos = dev->msix_cap;
    u16 ctrl = cfg16(dev, pos + PCI_MSIX_FLAGS);
    // Enabled with every vector masked while the table is written, then
    // unmasked; INTx is off while MSI-X is on.
    pci_write_config_word(dev, pos + PCI_MSIX_FLAGS, ctrl | PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL);
    set_intx(dev, false);
    dev->msix_enabled = 1;
    pci_write_config_word(dev, pos + PCI_MSIX_FLAGS, (ctrl | PCI_MSIX_FLAGS_ENABLE) & ~PCI_MSIX_FLAGS_MASKALL);
    return nvec;
}

// Like enable_msix, but the vectors are numbered 0 upwards, and dev->irq moves to the first one.
int enable_msi(struct pci_dev *dev, int minvec, int maxvec)
{
    pci_rec *r = rec_of(dev);
    if (maxvec < minvec)
        return -ERANGE;
    if (dev->msi_enabled || dev->msix_enabled) {
        dev_info(&dev->dev, "can't enable MSI (%s already enabled)\n", dev->msi_enabled ? "MSI" : "MSI-X");
        return -EINVAL;
    }
    int count = pci_msi_vec_count(dev);
    if (count < 0)
        return count;
    int nvec = min(count, maxvec);
    if (nvec < minvec)
        return -ENOSPC;
    std::vector<unsigned> hwvec;
    for (int i = 0; i < nvec; i++)
        hwvec.push_back((unsigned)i);
    assign_vectors(r, IRQ_MODE_MSI, hwvec);
    int pos = dev->msi_cap;
    unsigned mme = 0;
    // The device takes the vector count as a power of two, so mme is the exponent rounded up: 3
    // vectors give mme 2, which stands for 4.
    while ((1 << mme) < nvec)
        mme++;
    u16 ctrl = cfg16(dev, pos + PCI_MSI_FLAGS);
    pci_write_config_dword(dev, pos + PCI_MSI_ADDRESS_LO, 0xfee00000u);
    pci_write_config_dword(dev, pos + PCI_MSI_ADDRESS_HI, 0);
    pci_write_config_word(dev, pos + PCI_MSI_DATA_64, 0);
    pci_write_config_dword(dev, pos + PCI_MSI_MASK_64, 0);
    set_intx(dev, false);
    // The enable bit is written last, once address, data and mask are set and INTx is off.
    pci_write_config_word(dev, pos + PCI_MSI_FLAGS,
                          (u16)((ctrl & ~PCI_MSI_FLAGS_QSIZE) | (mme << 4) | PCI_MSI_FLAGS_ENABLE));
    dev->msi_enabled = 1;
    {
        std::lock_guard<std::mutex> g(r->irq_lock);
        // Drivers that use a single MSI request dev->irq directly; disable_kind puts the line
        // interrupt back.
        dev->irq = r->vecs[0].second;
    }
    return nvec;
}

// Turns MSI or MSI-X off; every handler on the vectors must be gone.
void disable_kind(struct pci_dev *dev, irq_mode mode)
{
    pci_rec *r = rec_of(dev);
    {
        std::lock_guard<std::mutex> g(r->irq_lock);
        // Makes the call harmless for a mode that is not active, which disable_vectors relies on.
        if (r->mode != mode)
            return;
        for (auto &v : r->vecs)
            if (__sim_irq_has_action(v.second)) {
                char buf[128];
                snprintf(buf, sizeof(buf), "%s: freeing MSI%s vectors while IRQ %u still has a handler",
                         pci_name(dev), mode == IRQ_MODE_MSIX ? "-X" : "", v.second);
                simk::report_bug(buf);
                break;
            }
        // The table is emptied before the device is told, so a vector that fires in between finds
        // no mapping and irq_sink refuses it.
        r->mode = IRQ_NONE_SET;
        r->vecs.clear();
        dev->irq = r->intx_irq;
    }
    if (mode == IRQ_MODE_MSIX) {
        // Written after irq_lock is released: a configuration write can deliver an interrupt, and
        // irq_sink takes that same lock.
        pci_write_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS,
                              cfg16(dev, dev->msix_cap + PCI_MSIX_FLAGS) & ~PCI_MSIX_FLAGS_ENABLE);
        dev->msix_enabled = 0;
    } else {
        pci_write_config_word(dev, dev->msi_cap + PCI_MSI_FLAGS,
                              cfg16(dev, dev->msi_cap + PCI_MSI_FLAGS) & ~PCI_MSI_FLAGS_ENABLE);
        dev->msi_enabled = 0;
    }
    set_intx(dev, true);
}
// mode holds one value, so at most one of the two calls does anything.
void disable_vectors(pci_rec *r)
{
    disable_kind(&r->pdev, IRQ_MODE_MSIX);
    disable_kind(&r->pdev, IRQ_MODE_MSI);
}

// ---- managed resources
void pcim_release(void *data)
{
    auto *r = (pci_rec *)data;
    struct pci_dev *dev = &r->pdev;
    // Reset so that the next pcim_enable_device registers the action again for the next driver.
    r->pcim_action = false;
    pci_free_irq_vectors(dev);
    for (int i = 0; i < PCI_STD_NUM_BARS; i++)
        if (r->pcim_regions & (1u << i))
            pci_release_region(dev, i);
    r->pcim_regions = 0;
    // The driver may have disabled the device itself, in which case a second call would only log a
    // warning.
    if (pci_is_enabled(dev))
        pci_disable_device(dev);
    dev->is_managed = 0;
}
// Unmaps whatever is left in the table. Slots are nulled so that the next driver starts with an
// empty one.
void pcim_iomap_release(void *data)
{
    auto *r = (pci_rec *)data;
    r->iomap_action = false;
    for (auto &p : r->iomap_table) {
        if (p)
            iounmap(p);
        p = nullptr;
    }
}

int do_enable(struct pci_dev *dev, u16 decode)
{
    // Enables nest, and only the step from 0 to 1 touches the device, so the decode argument of
    // the first caller is the one that counts.
    if (atomic_inc_return(&dev->enable_cnt) > 1)
        return 0;
    if (!pci_device_is_present(dev)) {
        // Takes the count back, so a failed enable needs no matching disable.
        atomic_dec(&dev->enable_cnt);
        return -ENODEV;
    }
    u16 want = 0;
    // Decoding is turned on only for the kinds of BAR the function has: one with memory BARs alone
    // gets the memory bit even when the caller allows both.
    for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
        unsigned long f = dev->resource[i].flags;
        if ((f & IORESOURCE_MEM) && (decode & PCI_COMMAND_MEMORY))
            want |= PCI_COMMAND_MEMORY;
        if ((f & IORESOURCE_IO) && (decode & PCI_COMMAND_IO))
            want |= PCI_COMMAND_IO;
    }
    cmd_update(dev, want, 0);
    return 0;
}
}  // namespace

// ---------------------------------------------------------------- bus
int pcibios_err_to_errno(int err)
{
    // PCIBIOS codes are positive, so 0 and values that are already negative errnos pass through
    // unchanged.
    if (err <= PCIBIOS_SUCCESSFUL)
        return err;
    switch (err) {
    case PCIBIOS_FUNC_NOT_SUPPORTED: return -ENOENT;
    case PCIBIOS_BAD_VENDOR_ID: return -ENOTTY;
    case PCIBIOS_DEVICE_NOT_FOUND: return -ENODEV;
    case PCIBIOS_BAD_REGISTER_NUMBER: return -EFAULT;
    case PCIBIOS_SET_FAILED: return -EIO;
    case PCIBIOS_BUFFER_TOO_SMALL: return -ENOSPC;
    }
    return -ERANGE;
}

const struct pci_device_id *pci_match_id(const struct pci_device_id *ids, struct pci_dev *dev)
{
    // The table ends at an entry whose vendor, subvendor and class_mask are all zero; a null table
    // matches nothing. The first match wins, so specific entries belong before wildcards.
    for (; ids && (ids->vendor || ids->subvendor || ids->class_mask); ids++)
        if (match_one(ids, dev))
            return ids;
    return nullptr;
}

// Adds the driver and offers it every function on the bus. Returns 0 even when nothing matches or
// a probe fails; -EBUSY means the same driver or the same name is already registered.
int __pci_register_driver(struct pci_driver *drv, struct module *owner, const char *mod_name)
{
    (void)mod_name;
    std::lock_guard<std::recursive_mutex> g(simk::dev_lock());
    for (auto *d : g_drivers)
        if (d == drv || (drv->name && d->name && strcmp(d->name, drv->name) == 0))
            return -EBUSY;
    if (simk::alloc_should_fail())
        return -ENOMEM;
    drv->driver.name = drv->name;
    drv->driver.owner = owner;
    // Listed before the probing starts, so VFs that a probe creates are offered this driver by
    // enumerate.
    g_drivers.push_back(drv);
    // A copy, because a probe that enables SR-IOV adds to g_recs. Records that left the bus
    // meanwhile are filtered out by on_bus.
    std::vector<pci_rec *> recs = g_recs;
    for (auto *r : recs)
        if (r->on_bus)
            try_probe(drv, r);
    return 0;
}

void pci_unregister_driver(struct pci_driver *drv)
{
    std::lock_guard<std::recursive_mutex> g(simk::dev_lock());
    // Last bound first: VFs before the PF that made them.
    for (;;) {
        pci_rec *bound = nullptr;
        // The search starts over after each unbind, since a remove callback may take VFs off the
        // bus and change the list. VFs are enumerated after their PF, so going backwards reaches
        // them first.
        for (auto it = g_recs.rbegin(); it != g_recs.rend(); ++it)
            if ((*it)->pdev.driver == drv) {
                bound = *it;
                break;
            }
        if (!bound)
            break;
        unbind(bound);
    }
    for (size_t i = 0; i < g_drivers.size(); i++)
        if (g_drivers[i] == drv) {
            g_drivers.erase(g_drivers.begin() + (long)i);
            break;
        }
}

bool dev_is_pci(const struct device *dev)
{
    if (!dev)
        return false;
    std::lock_guard<std::recursive_mutex> g(simk::dev_lock());
    // Compares addresses only and never reads through dev, so a pointer to any kind of device can
    // be passed. A function taken off the bus is no longer recognised.
    for (auto *r : g_recs)
        if (&r->pdev.dev == dev)
            return true;
    return false;
}

struct pci_dev *pci_dev_get(struct pci_dev *dev)
{
    if (dev)
        get_device(&dev->dev);
    return dev;
}
void pci_dev_put(struct pci_dev *dev)
{
    if (dev)
        put_device(&dev->dev);
}

// Iterates over matching functions: pass null to start and the previous result to go on. The
// reference on from is given up and the result carries a new one, so only a loop left early has to
// call pci_dev_put.
struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from)
{
    struct pci_dev *found = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(simk::dev_lock());
        bool started = from == nullptr;
        // Skips up to and including from. If from has left the bus it is not found, and the search
        // ends with null.
        for (auto *r : g_recs) {
            if (!started) {
                started = &r->pdev == from;
                continue;
            }
            if ((vendor == PCI_ANY_ID || vendor == r->pdev.vendor) && (device == PCI_ANY_ID || device == r->pdev.device)) {
                found = pci_dev_get(&r->pdev);
                break;
            }
        }
    }
    // Done without dev_lock and after the search, since this may free from, whose address the loop
    // compares against.
    pci_dev_put(from);
    return found;
}

// The result carries a reference that the caller has to drop with pci_dev_put.
struct pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn)
{
    std::lock_guard<std::recursive_mutex> g(simk::dev_lock());
    for (auto *r : g_recs)
        if (r->pdev.bus->domain_nr == domain && r->pdev.bus->number == bus && r->pdev.devfn == devfn)
            return pci_dev_get(&r->pdev);
    return nullptr;
}

// Reads vendor and device id together. All ones, zero or a vendor half of 0xffff, as in
// 0x1234ffff, all mean that nobody answers.
bool pci_device_is_present(struct pci_dev *pdev)
{
    u32 v = 0;
    if (pdev->error_state == pci_channel_io_perm_failure)
        return false;
    if (pci_read_config_dword(pdev, PCI_VENDOR_ID, &v))
        return false;
    return v != 0xffffffffu && v != 0 && (v & 0xffff) != 0xffff;
}

// ---------------------------------------------------------------- enable
int pci_enable_device(struct pci_dev *dev) { return do_enable(dev, PCI_COMMAND_MEMORY | PCI_COMMAND_IO); }
int pci_enable_device_mem(struct pci_dev *dev) { return do_enable(dev, PCI_COMMAND_MEMORY); }
// Managed form of pci_enable_device. The release action is added once per binding and before the
// enable, so there is no moment at which the device is enabled without something to undo it.
int pcim_enable_device(struct pci_dev *dev)
{
    pci_rec *r = rec_of(dev);
    if (!r->pcim_action) {
        if (devm_add_action(&dev->dev, pcim_release, r))
            return -ENOMEM;
        r->pcim_action = true;
    }
    int rc = pci_enable_device(dev);
    // From now on pci_request_region marks the BARs it claims as managed.
    if (!rc)
        dev->is_managed = 1;
    return rc;
}
void pci_disable_device(struct pci_dev *dev)
{
    if (atomic_read(&dev->enable_cnt) <= 0) {
        dev_warn(&dev->dev, "disabling already-disabled device\n");
        return;
    }
    // Two enables need two disables; the last one also turns bus mastering off, after which
    // dma_port_fn refuses the model's accesses.
    if (atomic_dec_return(&dev->enable_cnt) != 0)
        return;
    cmd_update(dev, 0, PCI_COMMAND_MASTER | PCI_COMMAND_MEMORY | PCI_COMMAND_IO);
    dev->is_busmaster = 0;
}
void pci_set_master(struct pci_dev *dev)
{
    cmd_update(dev, PCI_COMMAND_MASTER, 0);
    dev->is_busmaster = 1;
}
void pci_clear_master(struct pci_dev *dev)
{
    cmd_update(dev, 0, PCI_COMMAND_MASTER);
    dev->is_busmaster = 0;
}
int pci_set_power_state(struct pci_dev *dev, pci_power_t state)
{
    (void)dev;
    // Only checks that the state is D0 or D3hot; no power state is stored or written to the
    // device.
    return state == PCI_D0 || state == PCI_D3hot ? 0 : -EINVAL;
}

// ---------------------------------------------------------------- regions
int pci_request_region(struct pci_dev *dev, int bar, const char *name)
{
    (void)name;
    pci_rec *r = rec_of(dev);
    if (bar < 0 || bar >= PCI_STD_NUM_BARS)
        return -EINVAL;
    // An absent BAR counts as success without being claimed, so callers can pass a mask that
    // covers all of them.
    if (!pci_resource_len(dev, bar))
        return 0;
    std::lock_guard<std::recursive_mutex> g(simk::dev_lock());
    // Bit n of regions stands for BAR n, so BAR 2 is 0x4. A second claim fails even from the same
    // driver.
    if (r->regions & (1u << bar)) {
        dev_warn(&dev->dev, "BAR %d: can't reserve [mem %#llx-%#llx]\n", bar,
                 (unsigned long long)pci_resource_start(dev, bar), (unsigned long long)pci_resource_end(dev, bar));
        return -EBUSY;
    }
    r->regions |= 1u << bar;
    if (dev->is_managed)
        r->pcim_regions |= 1u << bar;
    return 0;
}
void pci_release_region(struct pci_dev *dev, int bar)
{
    pci_rec *r = rec_of(dev);
    if (bar < 0 || bar >= PCI_STD_NUM_BARS)
        return;
    std::lock_guard<std::recursive_mutex> g(simk::dev_lock());
    r->regions &= ~(1u << bar);
    r->pcim_regions &= ~(1u << bar);
}
int pci_request_selected_regions(struct pci_dev *dev, int bars, const char *name)
{
    for (int i = 0; i < PCI_STD_NUM_BARS; i++)
        if ((bars & (1 << i)) && pci_request_region(dev, i, name)) {
            // Gives back the BARs claimed earlier in this call, so the caller gets all of them or
            // none.
            for (int j = 0; j < i; j++)
                if (bars & (1 << j))
                    pci_release_region(dev, j);
            return -EBUSY;
        }
    return 0;
}
void pci_release_selected_regions(struct pci_dev *dev, int bars)
{
    for (int i = 0; i < PCI_STD_NUM_BARS; i++)
        if (bars & (1 << i))
            pci_release_region(dev, i);
}
int pci_select_bars(struct pci_dev *dev, unsigned long flags)
{
    int bars = 0;
    for (int i = 0; i < PCI_STD_NUM_BARS; i++)
        if (pci_resource_flags(dev, i) & flags)
            bars |= 1 << i;
    return bars;
}
int pci_request_regions(struct pci_dev *dev, const char *name)
{
    // With six BARs the mask is 0x3f.
    return pci_request_selected_regions(dev, (1 << PCI_STD_NUM_BARS) - 1, name);
}
void pci_release_regions(struct pci_dev *dev) { pci_release_selected_regions(dev, (1 << PCI_STD_NUM_BARS) - 1); }

// ---------------------------------------------------------------- mappings
void __iomem *pci_iomap_range(struct pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen)
{
    if (bar < 0 || bar >= PCI_STD_NUM_BARS)
        return nullptr;
    // A maxlen of 0 maps to the end of the BAR. For length 0x4000 and offset 0x1000 that is 0x3000
    // bytes; with maxlen 0x800 it is 0x800.
    resource_size_t len = pci_resource_len(dev, bar);
    if (!len || offset >= len)
        return nullptr;
    len -= offset;
    if (maxlen && maxlen < len)
        len = maxlen;
    return ioremap(pci_resource_start(dev, bar) + offset, len);
}
void __iomem *pci_iomap(struct pci_dev *dev, int bar, unsigned long maxlen) { return pci_iomap_range(dev, bar, 0, maxlen); }
void __iomem *pci_ioremap_bar(struct pci_dev *dev, int bar)
{
    if (bar < 0 || bar >= PCI_STD_NUM_BARS || !(pci_resource_flags(dev, bar) & IORESOURCE_MEM)) {
        dev_warn(&dev->dev, "BAR %d is not a memory BAR\n", bar);
        return nullptr;
    }
    return pci_iomap(dev, bar, 0);
}
void pci_iounmap(struct pci_dev *dev, void __iomem *addr)
{
    (void)dev;
    iounmap(addr);
}
// The table lives in the record and is indexed by BAR, with null for one that is not mapped. The
// first call adds the action that unmaps it at unbind; null is returned only if that fails.
void __iomem *const *pcim_iomap_table(struct pci_dev *dev)
{
    pci_rec *r = rec_of(dev);
    if (!r->iomap_action) {
        if (devm_add_action(&dev->dev, pcim_iomap_release, r))
            return nullptr;
        r->iomap_action = true;
    }
    return r->iomap_table;
}
void __iomem *pcim_iomap(struct pci_dev *dev, int bar, unsigned long maxlen)
{
    pci_rec *r = rec_of(dev);
    // Calling pcim_iomap_table here makes sure that the cleanup action exists before anything is
    // mapped. A BAR that already has a mapping is refused, since its slot would be overwritten.
    if (bar < 0 || bar >= PCI_STD_NUM_BARS || !pcim_iomap_table(dev) || r->iomap_table[bar])
        return nullptr;
    r->iomap_table[bar] = pci_iomap(dev, bar, maxlen);
    return r->iomap_table[bar];
}
void pcim_iounmap(struct pci_dev *dev, void __iomem *addr)
{
    pci_rec *r = rec_of(dev);
    for (auto &p : r->iomap_table)
        if (p == addr) {
            iounmap(p);
            p = nullptr;
            return;
        }
    WARN_ON(1);
}
// Claims and maps each BAR in mask, skipping those the device lacks. The mappings are then found
// through pcim_iomap_table.
int pcim_iomap_regions(struct pci_dev *dev, int mask, const char *name)
{
    pci_rec *r = rec_of(dev);
    for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
        if (!(mask & (1 << i)) || !pci_resource_len(dev, i))
            continue;
        int rc = pci_request_region(dev, i, name);
        if (!rc) {
            r->pcim_regions |= 1u << i;
            rc = pcim_iomap(dev, i, 0) ? 0 : -ENOMEM;
            // Here the claim worked but the mapping did not, so this BAR has no table entry and
            // the rollback below, which looks only at lower BARs, would miss it.
            if (rc)
                pci_release_region(dev, i);
        }
        if (rc) {
            for (int j = 0; j < i; j++)
                if ((mask & (1 << j)) && r->iomap_table[j]) {
                    // Unmapped before the claim is released, in the reverse order of the setup.
                    pcim_iounmap(dev, r->iomap_table[j]);
                    pci_release_region(dev, j);
                }
            return rc;
        }
    }
    return 0;
}

// ---------------------------------------------------------------- config
int pci_read_config_byte(const struct pci_dev *dev, int where, u8 *val)
{
    u32 v = 0;
    int rc = cfg_read(dev, where, 1, &v);
    // *val is written even when the function is gone, so callers that ignore the result see all
    // ones; only a bad offset leaves their value alone.
    if (rc != PCIBIOS_BAD_REGISTER_NUMBER)
        *val = (u8)v;
    return rc;
}
int pci_read_config_word(const struct pci_dev *dev, int where, u16 *val)
{
    u32 v = 0;
    int rc = cfg_read(dev, where, 2, &v);
    if (rc != PCIBIOS_BAD_REGISTER_NUMBER)
        *val = (u16)v;
    return rc;
}
int pci_read_config_dword(const struct pci_dev *dev, int where, u32 *val)
{
    u32 v = 0;
    int rc = cfg_read(dev, where, 4, &v);
    if (rc != PCIBIOS_BAD_REGISTER_NUMBER)
        *val = v;
    return rc;
}
int pci_write_config_byte(const struct pci_dev *dev, int where, u8 val) { return cfg_write(dev, where, 1, val); }
int pci_write_config_word(const struct pci_dev *dev, int where, u16 val) { return cfg_write(dev, where, 2, val); }
int pci_write_config_dword(const struct pci_dev *dev, int where, u32 val) { return cfg_write(dev, where, 4, val); }

// Walks the capability list from the one after pos and returns the offset of the next with id cap,
// or 0 at the end of the list.
u8 pci_find_next_capability(struct pci_dev *dev, u8 pos, int cap)
{
    u8 next = 0;
    pci_read_config_byte(dev, pos + PCI_CAP_LIST_NEXT, &next);
    // The standard area after the header is 192 bytes, room for 48 four-byte entries, so the limit
    // ends a walk over a list that loops. A pointer below 0x40 would lead into the header and ends
    // the list.
    for (int ttl = 48; ttl-- && next >= 0x40;) {
        pos = next & ~3;
        // One word holds both fields: 0x5005 means id 0x05 with the next capability at 0x50.
        u16 ent = cfg16(dev, pos);
        u8 id = ent & 0xff;
        if (id == 0xff)
            break;
        if (id == cap)
            return pos;
        next = (u8)(ent >> 8);
    }
    return 0;
}
u8 pci_find_capability(struct pci_dev *dev, int cap)
{
    // The 0xffff test is needed because a function that is gone reads all ones, which has the
    // capability bit set too.
    if (!(cfg16(dev, PCI_STATUS) & PCI_STATUS_CAP_LIST) || cfg16(dev, PCI_STATUS) == 0xffff)
        return 0;
    // The starting position is one less than the list pointer's register, so the first read, at
    // pos + PCI_CAP_LIST_NEXT, lands on that register.
    return pci_find_next_capability(dev, PCI_CAPABILITY_LIST - PCI_CAP_LIST_NEXT, cap);
}
// With start 0 the search begins at the first extended capability, offset 0x100; otherwise it
// begins after the capability at start. Returns 0 if there is none.
u16 pci_find_next_ext_capability(struct pci_dev *dev, u16 start, int cap)
{
    u16 pos = PCI_CFG_SPACE_SIZE;
    u32 header = 0;
    if (dev->cfg_size <= PCI_CFG_SPACE_SIZE)
        return 0;
    if (start)
        pos = start;
    if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL || header == 0 || header == 0xffffffffu)
        return 0;
    // Allows (4096 - 256) / 8 = 480 steps, which ends a walk over a list that loops.
    for (int ttl = (PCI_CFG_SPACE_EXP_SIZE - PCI_CFG_SPACE_SIZE) / 8; ttl-- > 0;) {
        // The header carries the id in its low 16 bits and the next offset in its top 12:
        // 0x14010010 is id 0x10 with the next at 0x140. A next offset below 0x100 ends the list.
        if ((int)PCI_EXT_CAP_ID(header) == cap && pos != start)
            return pos;
        pos = (u16)PCI_EXT_CAP_NEXT(header);
        if (pos < PCI_CFG_SPACE_SIZE)
            break;
        if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL)
            break;
    }
    return 0;
}
u16 pci_find_ext_capability(struct pci_dev *dev, int cap) { return pci_find_next_ext_capability(dev, 0, cap); }

// ---------------------------------------------------------------- vectors
int pci_msi_vec_count(struct pci_dev *dev)
{
    if (!dev->msi_cap)
        return -EINVAL;
    // The field holds the exponent in bits 1 to 3: flags of 0x0086 give 6 >> 1 = 3, which means 8
    // vectors.
    return 1 << ((cfg16(dev, dev->msi_cap + PCI_MSI_FLAGS) & PCI_MSI_FLAGS_QMASK) >> 1);
}
int pci_msix_vec_count(struct pci_dev *dev)
{
    if (!dev->msix_cap)
        return -EINVAL;
    // The field holds the table size minus one, so 0x1f means 32 entries.
    return (cfg16(dev, dev->msix_cap + PCI_MSIX_FLAGS) & PCI_MSIX_FLAGS_QSIZE) + 1;
}

// Tries the allowed kinds in the order MSI-X, MSI, INTx and returns the number of vectors from the
// first that works. If none does, the error is the one from the last kind tried, or -ENOSPC.
int pci_alloc_irq_vectors(struct pci_dev *dev, unsigned int min_vecs, unsigned int max_vecs, unsigned int flags)
{
    int nvecs = -ENOSPC;
    if (!min_vecs || min_vecs > max_vecs || max_vecs > 2048)
        return -EINVAL;
    if (flags & PCI_IRQ_MSIX) {
        nvecs = enable_msix(dev, nullptr, (int)min_vecs, (int)max_vecs);
        if (nvecs > 0)
            return nvecs;
    }
    if (flags & PCI_IRQ_MSI) {
        nvecs = enable_msi(dev, (int)min_vecs, (int)max_vecs);
        if (nvecs > 0)
            return nvecs;
    }
    // The line is a single interrupt, so it serves only callers content with one vector, and only
    // while no message interrupts are enabled.
    if ((flags & PCI_IRQ_LEGACY) && min_vecs == 1 && rec_of(dev)->intx_irq && !dev->msi_enabled &&
        !dev->msix_enabled) {
        set_intx(dev, true);
        return 1;
    }
    return nvecs;
}
void pci_free_irq_vectors(struct pci_dev *dev)
{
    pci_disable_msix(dev);
    pci_disable_msi(dev);
}
// nr is the position in allocation order, not the hardware vector: after asking for vectors 0, 2
// and 5, the interrupt for vector 5 is at nr 2. With INTx only nr 0 exists.
int pci_irq_vector(struct pci_dev *dev, unsigned int nr)
{
    pci_rec *r = rec_of(dev);
    std::lock_guard<std::mutex> g(r->irq_lock);
    if (r->mode != IRQ_NONE_SET)
        return nr < r->vecs.size() ? (int)r->vecs[nr].second : -EINVAL;
    return nr == 0 ? (int)dev->irq : -EINVAL;
}
int pci_enable_msi(struct pci_dev *dev)
{
    int rc = enable_msi(dev, 1, 1);
    // enable_msi returns the vector count, 1 here, while callers of this one expect 0 for success.
    return rc < 0 ? rc : 0;
}
void pci_disable_msi(struct pci_dev *dev)
{
    if (dev->msi_enabled)
        disable_kind(dev, IRQ_MODE_MSI);
}
// The caller fills the entry field of all maxvec elements. With maxvec 8 and a result of 4, only
// the first four get their vector field set.
int pci_enable_msix_range(struct pci_dev *dev, struct msix_entry *entries, int minvec, int maxvec)
{
    if (!entries || maxvec <= 0)
        return -EINVAL;
    std::vector<unsigned> want;
    for (int i = 0; i < maxvec; i++)
        want.push_back(entries[i].entry);
    int rc = enable_msix(dev, &want, minvec, maxvec);
    if (rc > 0)
        for (int i = 0; i < rc; i++)
            entries[i].vector = (u32)pci_irq_vector(dev, (unsigned)i);
    return rc;
}
void pci_disable_msix(struct pci_dev *dev)
{
    if (dev->msix_enabled)
        disable_kind(dev, IRQ_MODE_MSIX);
}
void pci_intx(struct pci_dev *dev, int enable) { set_intx(dev, enable != 0); }

// ---------------------------------------------------------------- SR-IOV
int pci_iov_virtfn_bus(struct pci_dev *dev, int id)
{
    pci_rec *r = rec_of(dev);
    if (!dev->is_physfn)
        return -EINVAL;
    // VF addresses continue from the PF's, and a sum above 255 carries into the bus number. With
    // devfn 0, offset 128 and stride 2, VF 70 is at 268: one bus up, devfn 12.
    return dev->bus->number + ((dev->devfn + r->vf_offset + r->vf_stride * id) >> 8);
}
int pci_iov_virtfn_devfn(struct pci_dev *dev, int id)
{
    pci_rec *r = rec_of(dev);
    if (!dev->is_physfn)
        return -EINVAL;
    return (dev->devfn + r->vf_offset + r->vf_stride * id) & 0xff;
}
int pci_iov_vf_id(struct pci_dev *dev)
{
    if (!dev->is_virtfn)
        return -EINVAL;
    struct pci_dev *pf = dev->physfn;
    pci_rec *r = rec_of(pf);
    int rid = (dev->bus->number << 8) | (int)dev->devfn;
    int first = ((pf->bus->number << 8) | (int)pf->devfn) + r->vf_offset;
    // Inverse of the two functions above. For a PF on bus 1 the VF at bus 2, devfn 12 has rid 524,
    // the first VF has 384, and 140 / 2 gives 70. A stride of 0 is read as 1 to avoid dividing by
    // zero.
    return (rid - first) / (r->vf_stride ? r->vf_stride : 1);
}

// Makes nr_virtfn VFs and puts each on the bus, where drivers may bind to it before this returns.
// A count of 0 does nothing, and VFs already enabled have to be disabled first.
int pci_enable_sriov(struct pci_dev *dev, int nr_virtfn)
{
    pci_rec *r = rec_of(dev);
    if (!dev->is_physfn)
        return -ENOSYS;
    if (nr_virtfn < 0)
        return -EINVAL;
    if (!nr_virtfn)
        return 0;
    std::lock_guard<std::recursive_mutex> g(simk::dev_lock());
    if (r->num_vfs)
        return -EINVAL;
    if (nr_virtfn > r->driver_max_vfs)
        return -ERANGE;
    if (!pci_device_is_present(dev))
        return -ENODEV;
    int pos = dev->sriov_cap;
    // The count goes in before the enable bit, since setting that bit is what makes the VFs
    // appear.
    pci_write_config_word(dev, pos + PCI_SRIOV_NUM_VF, (u16)nr_virtfn);
    pci_write_config_word(dev, pos + PCI_SRIOV_CTRL, PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_MSE);
    hw_pci_dev *hw;
    {
        std::lock_guard<std::mutex> gh(r->hw_lock);
        hw = r->hw;
    }
    // Checks that the model made the number asked for; if not, both registers are cleared so the
    // PF is back where it started.
    if (!hw || (int)hw_pci_num_vfs(hw) != nr_virtfn) {
        pci_write_config_word(dev, pos + PCI_SRIOV_CTRL, 0);
        pci_write_config_word(dev, pos + PCI_SRIOV_NUM_VF, 0);
        dev_err(&dev->dev, "SR-IOV: the device made no VFs\n");
        return -EIO;
    }
    // Set before the VFs are enumerated, so a driver probing a VF already sees the final count,
    // and a nested enable from there is refused.
    r->num_vfs = nr_virtfn;
    for (int i = 0; i < nr_virtfn; i++) {
        pci_rec *vf = enumerate(hw_pci_vf(hw, (unsigned)i), (unsigned)pci_iov_virtfn_bus(dev, i),
                                (unsigned)pci_iov_virtfn_devfn(dev, i), r);
        r->vfs.push_back(vf);
    }
    return 0;
}
void pci_disable_sriov(struct pci_dev *dev)
{
    pci_rec *r = rec_of(dev);
    if (!dev->is_physfn)
        return;
    std::lock_guard<std::recursive_mutex> g(simk::dev_lock());
    if (!r->num_vfs)
        return;
    // The VFs are taken off the bus while the enable bit is still set, so their drivers' remove
    // functions can still reach the hardware.
    remove_vfs(r, false);
    pci_write_config_word(dev, dev->sriov_cap + PCI_SRIOV_CTRL, 0);
    pci_write_config_word(dev, dev->sriov_cap + PCI_SRIOV_NUM_VF, 0);
    r->num_vfs = 0;
}
int pci_num_vf(struct pci_dev *dev) { return dev && dev->is_physfn ? rec_of(dev)->num_vfs : 0; }
int pci_vfs_assigned(struct pci_dev *dev)
{
    (void)dev;
    return 0;
}
int pci_sriov_get_totalvfs(struct pci_dev *dev) { return dev && dev->is_physfn ? rec_of(dev)->driver_max_vfs : 0; }
int pci_sriov_set_totalvfs(struct pci_dev *dev, u16 numvfs)
{
    pci_rec *r = rec_of(dev);
    if (!dev->is_physfn)
        return -ENOSYS;
    if (numvfs > r->total_vfs)
        return -EINVAL;
    if (r->num_vfs)
        return -EBUSY;
    // 0 restores the hardware's own limit. The change is refused while VFs exist, so the limit
    // cannot fall below the number in use.
    r->driver_max_vfs = numvfs ? numvfs : r->total_vfs;
    return 0;
}
// Ready-made sriov_configure callback: it returns the count on success, which sriov_numvfs_store
// compares with the request.
int pci_sriov_configure_simple(struct pci_dev *dev, int nr_virtfn)
{
    if (nr_virtfn == 0) {
        pci_disable_sriov(dev);
        return 0;
    }
    int rc = pci_enable_sriov(dev, nr_virtfn);
    return rc < 0 ? rc : nr_virtfn;
}

// ---------------------------------------------------------------- test side
struct pci_dev *sim_pci_add(struct hw_pci_dev *hw)
{
    if (!hw || hw_pci_physfn(hw))
        return nullptr;
    std::lock_guard<std::recursive_mutex> g(simk::dev_lock());
    for (auto *r : g_recs)
        if (r->hw == hw)
            return nullptr;
    // Bus numbers are not reused until pci_reset, so at most 255 functions can be added in
    // between.
    if (g_next_bus > 255)
        return nullptr;
    return &enumerate(hw, g_next_bus++, 0, nullptr)->pdev;
}
struct pci_dev *sim_pci_find(struct hw_pci_dev *hw)
{
    std::lock_guard<std::recursive_mutex> g(simk::dev_lock());
    for (auto *r : g_recs)
        if (r->hw == hw)
            return &r->pdev;
    return nullptr;
}
// Orderly removal: the driver's remove still has a working device.
void sim_pci_remove(struct pci_dev *pdev)
{
    std::lock_guard<std::recursive_mutex> g(simk::dev_lock());
    remove_rec(rec_of(pdev), false);
}
// Surprise removal: the device is gone before the driver's remove runs, so its register reads
// return all ones.
void sim_pci_hot_unplug(struct pci_dev *pdev)
{
    std::lock_guard<std::recursive_mutex> g(simk::dev_lock());
    remove_rec(rec_of(pdev), true);
}

void simk::pci_reset()
{
    std::lock_guard<std::recursive_mutex> g(simk::dev_lock());
    // Takes the front again on each pass, since removing a PF also removes its VFs and changes the
    // list.
    while (!g_recs.empty()) {
        pci_rec *r = g_recs.front();
        if (r->pdev.is_virtfn) {
            // Through its PF.
            remove_rec(rec_of(r->pdev.physfn), false);
            continue;
        }
        remove_rec(r, false);
    }
    // Cleared only after the devices are gone, so the remove callbacks have run by then. Drivers
    // still listed are forgotten without being unregistered.
    g_drivers.clear();
    if (g_root) {
        // The root goes last because it is the parent of the functions removed above; root creates
        // a new one when it is next needed.
        device_unregister(g_root);
        g_root = nullptr;
    }
    // Both counters start over, so device names and interrupt numbers repeat from one run to the
    // next.
    g_next_bus = 1;
    g_next_irq = 4096;
}
