// What the link reports of its devices: ids, chip types, PCI identity,
// address windows, boot status, topology, and reads of device memory and
// the black-box buffer.
#include <linux/delay.h>
#include <linux/dma-mapping.h>
#include <linux/errno.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/jiffies.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/mutex.h>
#include <linux/notifier.h>
#include <linux/pci.h>
#include <linux/pm.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>

#include <devdrv_pci_ids.h>

#include "lindrove.h"


// A fact register of the function holding `devid`: 0, or `absent` when no
// live function has the id.
static int read_fact(u32 devid, u32 off, u32 *val, int absent)
{
    // The reference keeps the BAR mapping in place during the register read, because ldv_teardown
    // waits for the users to reach zero before it unmaps.
    struct lindrove_dev *ld = ldv_get(devid);
    if (!ld)
        return absent;
    *val = readl((u8 __iomem *)ld->bar0 + off);
    ldv_put(ld);
    return 0;
}

int devdrv_get_device_index(u32 devid)
{
    // An id is its own index, so the lookup only tests that a function holds it.
    struct lindrove_dev *ld = ldv_get(devid);
    if (!ld)
        return -ENODEV;
    ldv_put(ld);
    return (int)devid;
}
EXPORT_SYMBOL(devdrv_get_device_index);

int devdrv_get_dev_chip_type(u32 devid)
{
    struct lindrove_dev *ld = ldv_get(devid);
    int t;
    if (!ld)
        return -ENODEV;
    // Pairs with the WRITE_ONCE in lindrove_set_chip_type, which can run at the same time under no
    // common lock.
    t = (int)READ_ONCE(ld->chip_type);
    ldv_put(ld);
    return t;
}
EXPORT_SYMBOL(devdrv_get_dev_chip_type);

// Test control: the chip type the link reports for a device from now on
// (any code, valid or not).
int lindrove_set_chip_type(u32 devid, u32 chip_type)
{
    struct lindrove_dev *ld = ldv_get(devid);
    if (!ld)
        return -ENODEV;
    // Only the record changes, not the chip's register. The ids of a two-id function share one
    // record, so both report the new type, and a record built later by ldv_setup starts from the
    // chip or the id table again.
    WRITE_ONCE(ld->chip_type, chip_type);
    ldv_put(ld);
    return 0;
}
EXPORT_SYMBOL(lindrove_set_chip_type);

int devdrv_get_pcie_id_info(u32 devid, struct devdrv_pcie_id_info *info)
{
    struct lindrove_dev *ld;
    if (!info)
        return -EINVAL;
    ld = ldv_get(devid);
    if (!ld)
        return -ENODEV;
    // These fields come from what the PCI core keeps for the function, so no device register is
    // read. PCI_SLOT and PCI_FUNC split devfn: 0x0a gives slot 1, function 2.
    info->venderid = ld->pdev->vendor;
    info->subvenderid = ld->pdev->subsystem_vendor;
    info->deviceid = ld->pdev->device;
    info->subdeviceid = ld->pdev->subsystem_device;
    info->bus = ld->pdev->bus->number;
    info->device = PCI_SLOT(ld->pdev->devfn);
    info->fn = PCI_FUNC(ld->pdev->devfn);
    info->domain = (u32)pci_domain_nr(ld->pdev->bus);
    ldv_put(ld);
    return 0;
}
EXPORT_SYMBOL(devdrv_get_pcie_id_info);

int devdrv_get_pci_dev_info(u32 devid, struct devdrv_pci_dev_info *info, u32 flag)
{
    struct lindrove_dev *ld;
    (void)flag;
    if (!info)
        return -EINVAL;
    ld = ldv_get(devid);
    if (!ld)
        return -ENODEV;
    info->domain = (u32)pci_domain_nr(ld->pdev->bus);
    info->bus_no = ld->pdev->bus->number;
    info->device_no = (u8)PCI_SLOT(ld->pdev->devfn);
    info->function_no = (u8)PCI_FUNC(ld->pdev->devfn);
    info->reserved = 0;
    ldv_put(ld);
    return 0;
}
EXPORT_SYMBOL(devdrv_get_pci_dev_info);

struct ldv_region {
    u32 type;
    u32 offset, size;
};
// Types with a single window in BAR 4. The device logs are missing because find_region computes
// their offset from the index, and DEVDRV_ADDR_SHM because it is BAR 2 as a whole.
static const struct ldv_region g_regions[] = {
    {DEVDRV_ADDR_TYPE3, ACCEL_REGION_TYPE3, ACCEL_REGION_TYPE3_SIZE},
    {DEVDRV_ADDR_SRAM, ACCEL_REGION_TYPE4, ACCEL_REGION_TYPE4_SIZE},
    {DEVDRV_ADDR_TYPE7, ACCEL_REGION_TYPE7, ACCEL_REGION_TYPE7_SIZE},
    {DEVDRV_ADDR_REG_SRAM, ACCEL_REGION_TYPE9, ACCEL_REGION_TYPE9_SIZE},
    {DEVDRV_ADDR_TSLOG, ACCEL_REGION_TSLOG, ACCEL_REGION_TSLOG_SIZE},
};

// The device-memory region of an address type (and index for the device
// logs), as an offset in BAR 4; false when the type names none.
static bool find_region(u32 type, u32 index, u32 *offset, u32 *size)
{
    unsigned i;
    if (type == DEVDRV_ADDR_DEVLOG) {
        // The logs lie back to back, so index 2 starts two region sizes after the first; the bound
        // keeps the offset from running past the last log.
        if (index >= ACCEL_DEVLOG_TYPES)
            return false;
        *offset = ACCEL_REGION_DEVLOG + index * ACCEL_REGION_DEVLOG_SIZE;
        *size = ACCEL_REGION_DEVLOG_SIZE;
        return true;
    }
    // A type from the table has one window, so an index other than 0 finds nothing, even for a
    // known type.
    for (i = 0; i < ARRAY_SIZE(g_regions); i++)
        if (g_regions[i].type == type && index == 0) {
            *offset = g_regions[i].offset;
            *size = g_regions[i].size;
            return true;
        }
    return false;
}

int devdrv_get_addr_info(u32 devid, u32 type, u32 index, u64 *addr, size_t *size)
{
    struct lindrove_dev *ld;
    u32 off, sz;
    int ret = 0;
    if (!addr || !size)
        return -EINVAL;
    ld = ldv_get(devid);
    if (!ld)
        return -ENODEV;
    // The addresses returned are physical bus resources, not mapped pointers: the caller has to
    // map them before access. On an unsupported type both outputs stay untouched.
    if (type == DEVDRV_ADDR_SHM && index == 0) {
        *addr = pci_resource_start(ld->pdev, 2);
        *size = (size_t)pci_resource_len(ld->pdev, 2);
    } else if (find_region(type, index, &off, &sz)) {
        *addr = pci_resource_start(ld->pdev, 4) + off;
        *size = sz;
    } else {
        ret = -EOPNOTSUPP;
    }
    ldv_put(ld);
    return ret;
}
EXPORT_SYMBOL(devdrv_get_addr_info);

int devdrv_get_device_boot_status(u32 devid, u32 *status)
{
    // An id without a function gives -ENXIO here, where the other getters give -ENODEV; status is
    // then left unwritten.
    return status ? read_fact(devid, ACCEL_REG_BOOT_STATUS, status, -ENXIO) : -EINVAL;
}
EXPORT_SYMBOL(devdrv_get_device_boot_status);

int devdrv_get_host_phy_mach_flag(u32 devid, u32 *flag)
{
    return flag ? read_fact(devid, ACCEL_REG_HOST_PHY_FLAG, flag, -ENODEV) : -EINVAL;
}
EXPORT_SYMBOL(devdrv_get_host_phy_mach_flag);

int devdrv_get_master_devid_in_the_same_os(u32 devid, u32 *master)
{
    struct lindrove_dev *ld;
    if (!master)
        return -EINVAL;
    // The record keeps the first id of its function, so with ids 4 and 5 on one function both
    // calls answer 4.
    ld = ldv_get(devid);
    if (!ld)
        return -ENODEV;
    *master = ld->devid;
    ldv_put(ld);
    return 0;
}
EXPORT_SYMBOL(devdrv_get_master_devid_in_the_same_os);

// Topology is 0 for the same id, 1 for two ids of one function, which share a record, and 2 for
// ids on different functions.
int devdrv_get_dev_topology(u32 devid1, u32 devid2, int *topology)
{
    struct lindrove_dev *a, *b;
    int ret = 0;
    if (!topology)
        return -EINVAL;
    // Both references are taken before either is checked. ldv_put accepts NULL, so when one id is
    // missing the other's reference is still dropped; equal ids take and drop two references on
    // one record.
    a = ldv_get(devid1);
    b = ldv_get(devid2);
    if (!a || !b)
        ret = -ENODEV;
    else
        *topology = devid1 == devid2 ? 0 : a == b ? 1 : 2;
    ldv_put(a);
    ldv_put(b);
    return ret;
}
EXPORT_SYMBOL(devdrv_get_dev_topology);

int devdrv_get_pfvf_type_by_devid(u32 devid)
{
    struct lindrove_dev *ld = ldv_get(devid);
    int t;
    if (!ld)
        return -ENODEV;
    // The PCI core already knows a virtual function; the register is asked only for the others.
    t = ld->pdev->is_virtfn ? 1 : (int)readl((u8 __iomem *)ld->bar0 + ACCEL_REG_PFVF_TYPE);
    ldv_put(ld);
    return t;
}
EXPORT_SYMBOL(devdrv_get_pfvf_type_by_devid);

int devdrv_get_env_boot_type(u32 devid)
{
    u32 t = 0;
    int ret = read_fact(devid, ACCEL_REG_BOOT_TYPE, &t, -ENODEV);
    return ret ? ret : (int)t;
}
EXPORT_SYMBOL(devdrv_get_env_boot_type);

bool devdrv_is_mdev_vm_boot_mode(u32 devid)
{
    u32 on = 0;
    // A bool cannot carry an errno, so a missing device reads as false. Only exactly 1 counts,
    // which also turns the all-ones value of a read from an absent PCI device into false.
    return read_fact(devid, ACCEL_REG_MDEV_VM, &on, -ENODEV) == 0 && on == 1;
}
EXPORT_SYMBOL(devdrv_is_mdev_vm_boot_mode);

bool devdrv_is_sriov_support(u32 devid)
{
    struct lindrove_dev *ld = ldv_get(devid);
    bool on;
    if (!ld)
        return false;
    // Both sides must agree: the device's register has to say 1, and the PCI core has to report at
    // least one possible virtual function, which it does not for a function without the SR-IOV
    // capability.
    on = readl((u8 __iomem *)ld->bar0 + ACCEL_REG_SRIOV) == 1 && pci_sriov_get_totalvfs(ld->pdev) > 0;
    ldv_put(ld);
    return on;
}
EXPORT_SYMBOL(devdrv_is_sriov_support);

int devdrv_get_host_type(void) { return 0; }
EXPORT_SYMBOL(devdrv_get_host_type);

int devdrv_get_dev_num(void)
{
    unsigned long flags;
    int n = 0;
    unsigned i;
    // Counts ids, not functions: a two-id function adds 2. assign_ids and release_ids change all
    // ids of a function under this lock, so the count never sees half of one.
    spin_lock_irqsave(&g_dev_lock, flags);
    for (i = 0; i < DEVDRV_MAX_DEV_NUM; i++)
        n += g_devs[i] ? 1 : 0;
    spin_unlock_irqrestore(&g_dev_lock, flags);
    return n;
}
EXPORT_SYMBOL(devdrv_get_dev_num);

struct device *devdrv_get_device(u32 devid)
{
    struct lindrove_dev *ld = ldv_get(devid);
    struct device *dev;
    if (!ld)
        return NULL;
    dev = &ld->pdev->dev;
    ldv_put(ld);
    return dev;
}
EXPORT_SYMBOL(devdrv_get_device);

// ---------------------------------------------------------------- device memory and black box

int devdrv_pcie_read_proc(u32 devid, u32 type, u32 offset, void *dst, u32 len)
{
    struct lindrove_dev *ld;
    u32 roff, rsize;
    int ret = 0;
    if (!dst || !len)
        return -EINVAL;
    // The device logs pass with index 0 only, so just the first log can be read here. TSLOG has a
    // region that devdrv_get_addr_info reports, but reading it through this call is refused.
    if (!find_region(type, 0, &roff, &rsize) || type == DEVDRV_ADDR_TSLOG)
        return -EOPNOTSUPP;
    // The read stays inside the region, whatever the offset and length.
    if (offset > rsize || len > rsize - offset)
        return -EINVAL;
    // The length was compared with what remains after the offset, since offset + len could wrap in
    // 32 bits. With a region of 0x1000 bytes and offset 0xff0, a len of 0x10 passes and 0x11 does
    // not.
    ld = ldv_get(devid);
    if (!ld)
        return -ENODEV;
    // A device that was pulled out is marked gone before its ids are released, so the lookup above
    // can still succeed for it.
    if (ldv_gone(ld))
        ret = -ENODEV;
    else
        memcpy_fromio(dst, (u8 __iomem *)ld->bar4 + roff + offset, len);
    ldv_put(ld);
    return ret;
}
EXPORT_SYMBOL(devdrv_pcie_read_proc);

int devdrv_get_bbox_reservd_mem(u32 devid, dma_addr_t *dma_addr, struct page **page, u32 *len)
{
    struct lindrove_dev *ld;
    if (!dma_addr || !page || !len)
        return -EINVAL;
    // What is handed out is the function's own buffer, shared by both ids of a two-id function.
    // The record owns it and ldv_teardown frees it, so callers must not free it or use it after
    // removal.
    ld = ldv_get(devid);
    if (!ld)
        return -ENODEV;
    *dma_addr = ld->bbox_dma;
    *page = virt_to_page(ld->bbox);
    *len = LDV_BBOX_BYTES;
    ldv_put(ld);
    return 0;
}
EXPORT_SYMBOL(devdrv_get_bbox_reservd_mem);
