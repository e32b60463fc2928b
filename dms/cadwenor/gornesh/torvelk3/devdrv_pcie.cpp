// PCIe access through the host link: pre-reset and rescan around a hot
// reset, BAR reads of device memory windows, peer-to-peer, boot status,
// the host physical-machine flag and the master device; the administrator
// check and the mode queries other units consult.
#include <linux/capability.h>
#include <linux/cred.h>
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/fs.h>
#include <linux/hugetlb_inline.h>
#include <linux/mm.h>
#include <linux/mm_follow.h>
#include <linux/mmap_lock.h>
#include <linux/sched.h>

#include <devdrv_interface.h>
#include <yorbane.h>

#include "devdrv_container.h"
#include "devdrv_info.h"
#include "devdrv_log.h"
#include "devdrv_manager.h"
#include "devdrv_manager_query.h"

#define DEVDRV_HOST_FLAG_MDEV_VM 0x1A2B3C4DU
#define DEVDRV_ENV_BOOT_MDEV_VF_VM 5
#define DEVDRV_ENV_BOOT_MDEV_VF_VM_ALT 3

// BAR read types and the link address types they select.
enum {
    DEVDRV_READ_SRAM_WINDOW = 0,
    DEVDRV_READ_REG_SRAM = 3,
    DEVDRV_READ_SRAM = 4,
    DEVDRV_READ_VMCORE = 5,
    DEVDRV_READ_VMCORE_STAT = 6,
};
static const u32 devdrv_read_addr_type[] = {4, 3, 7, 9, 7, 7, 7};
#define DEVDRV_SRAM_WIN0_START 2048ULL
#define DEVDRV_SRAM_WIN0_END 2068ULL
#define DEVDRV_SRAM_WIN1_START 81920ULL
#define DEVDRV_SRAM_WIN1_END 82944ULL

int devdrv_manager_check_permission(void)
{
    if (!uid_eq(current_euid(), GLOBAL_ROOT_UID)) {
        devdrv_drv_err("Only the root user can invoke the function.\n");
        return -EACCES;
    }
    if (devdrv_manager_container_is_in_container())
        return -EACCES;
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    return 0;
}
EXPORT_SYMBOL(devdrv_manager_check_permission);

int devdrv_manager_admin_check(void)
{
    int ret = devdrv_manager_check_permission();

    if (ret)
        devdrv_drv_err("devdrv_manager_check_permission failed, ret(%d).\n", ret);
    return ret;
}

bool devdrv_manager_is_mdev_vf_vm_mode(u32 dev_id)
{
    if (devdrv_get_env_boot_type(dev_id) == DEVDRV_ENV_BOOT_MDEV_VF_VM)
        return true;
    return devdrv_get_env_boot_type(dev_id) == DEVDRV_ENV_BOOT_MDEV_VF_VM_ALT;
}

int devdrv_manager_is_pm_boot_mode(u32 dev_id, bool *pm)
{
    u32 flag = 0;
    int ret = devdrv_get_host_phy_mach_flag(dev_id, &flag);

    if (ret) {
        devdrv_drv_err("Get host phy_mach_flag failed. (devid=%u; ret=0x%x)\n", dev_id, ret);
        return ret;
    }
    *pm = flag == DEVDRV_HOST_PHY_MACH_FLAG;
    return 0;
}

bool devdrv_manager_is_sriov_support(u32 dev_id) { return devdrv_is_sriov_support(dev_id); }

// Copies a handler's record in: 0, or -EINVAL with the line.
static int devdrv_pcie_copy_in(void *rec, unsigned long arg, unsigned long len)
{
    int ret = copy_from_user_safe(rec, (void __user *)arg, len);

    if (ret) {
        devdrv_drv_err("copy from user failed, ret(%d).\n", ret);
        return -EINVAL;
    }
    return 0;
}

// ---- pre-reset and rescan ---------------------------------------------------------

int devdrv_manager_pcie_pre_reset(struct file *filep, unsigned int cmd, unsigned long arg)
{
    u32 dev_id = 0, phys_id = 0, vfid = 0;
    int ret;

    (void)filep;
    (void)cmd;
    ret = copy_from_user_safe(&dev_id, (void __user *)arg, sizeof(dev_id));
    if (ret) {
        devdrv_drv_err("Failed to invoke copy_from_user_safe. (ret=%d)\n", ret);
        return -EINVAL;
    }
    if (devdrv_manager_container_logical_id_to_physical_id(dev_id, &phys_id, &vfid)) {
        devdrv_drv_err("Failed to transfer dev_id. (dev_id=%u)\n", dev_id);
        return -EFAULT;
    }
    if (vfid)
        return -EOPNOTSUPP;
    ret = devdrv_manager_admin_check();
    if (ret)
        return ret;
    if (dms_power_check_phy_mach(phys_id))
        return -EINVAL;
    ret = devdrv_uda_one_dev_ctrl_hotreset(phys_id);
    if (ret) {
        devdrv_drv_err("Call uda_dev_ctrl failed, (phys_id=%u; ret=%d).\n", phys_id, ret);
        return ret;
    }
    ret = devdrv_pcie_prereset(phys_id);
    if (ret) {
        (void)devdrv_uda_one_dev_ctrl_hotreset_cancel(phys_id);
        return ret;
    }
    return 0;
}

int devdrv_manager_pcie_rescan(struct file *filep, unsigned int cmd, unsigned long arg)
{
    u32 dev_id = 0, udevid = 0;
    int ret;

    (void)filep;
    (void)cmd;
    ret = copy_from_user_safe(&dev_id, (void __user *)arg, sizeof(dev_id));
    if (ret) {
        devdrv_drv_err("Failed to invoke copy_from_user_safe. (ret=%d)\n", ret);
        return -EINVAL;
    }
    if (uda_ns_node_devid_to_udevid(dev_id, &udevid)) {
        devdrv_drv_err("Failed to transfer dev_id to udevid. (dev_id=%u)\n", dev_id);
        return -EFAULT;
    }
    if (!uda_is_phy_dev(udevid))
        return -EOPNOTSUPP;
    ret = devdrv_manager_admin_check();
    if (ret)
        return ret;
    return devdrv_pcie_reinit(udevid);
}

// ---- BAR read -----------------------------------------------------------------------

// The window check of a read type: 0 when the read may go to the link.
// Lengths beyond the record's data field are refused for every type, so
// the link never writes past it.
static int devdrv_pcie_read_check(const struct devdrv_pcie_read_para *p)
{
    u64 end = (u64)p->offset + p->len;

    if (p->len > sizeof(p->value))
        return -EINVAL;
    switch (p->type) {
    case DEVDRV_READ_SRAM_WINDOW:
        if ((p->offset >= DEVDRV_SRAM_WIN0_START && end <= DEVDRV_SRAM_WIN0_END) ||
            (p->offset >= DEVDRV_SRAM_WIN1_START && end <= DEVDRV_SRAM_WIN1_END))
            return 0;
        devdrv_drv_err("can not access sram, dev_id:%u, offset:%u, len:%u.\n", p->devid, p->offset, p->len);
        return -EINVAL;
    case DEVDRV_READ_REG_SRAM:
        if (devdrv_manager_check_capability(p->devid, 0) == 0)
            return 0;
        devdrv_drv_err("do not support read reg sram, dev_id:%u, read type:%u.\n", p->devid, p->type);
        return -EINVAL;
    case DEVDRV_READ_SRAM:
    case DEVDRV_READ_VMCORE:
    case DEVDRV_READ_VMCORE_STAT:
        if (p->offset == 0 && p->len == 0)
            return 0;
        if (p->type == DEVDRV_READ_SRAM)
            devdrv_drv_err("Can not access sram. (dev_id=%u; offset=%u; len=%u)\n", p->devid, p->offset, p->len);
        else if (p->type == DEVDRV_READ_VMCORE)
            devdrv_drv_err("Can not access hbm to read vmcore. (dev_id=%u; offset=%u; len=%u)\n", p->devid, p->offset,
                           p->len);
        else
            devdrv_drv_err("Can not access hbm to read vmcore stat. (dev_id=%u; offset=%u; len=%u)\n", p->devid,
                           p->offset, p->len);
        return -EINVAL;
    default:
        return 0;
    }
}

int drv_pcie_read(struct file *filep, unsigned int cmd, unsigned long arg)
{
    struct devdrv_pcie_read_para para;
    u32 addr_type;
    int ret;

    (void)filep;
    (void)cmd;
    if (devdrv_manager_container_is_in_container()) {
        devdrv_drv_err("bbox read interface is not support container\n");
        return -EPERM;
    }
    // Registers and device memory are for the host's administrator only;
    // nothing is copied in or read before the check.
    ret = devdrv_manager_admin_check();
    if (ret)
        return ret;
    memset(&para, 0, sizeof(para));
    ret = copy_from_user_safe(&para, (void __user *)arg, sizeof(para));
    if (ret) {
        devdrv_drv_err("copy pcie from user failed, ret(%d).\n", ret);
        return -EINVAL;
    }
    if (devdrv_pcie_read_check(&para)) {
        devdrv_drv_err("dev_id:%u can not access sram.\n", para.devid);
        return -EINVAL;
    }
    addr_type = para.type < ARRAY_SIZE(devdrv_read_addr_type) ? devdrv_read_addr_type[para.type] : DEVDRV_ADDR_TYPE7;
    ret = devdrv_pcie_read_proc(para.devid, addr_type, para.offset, para.value, para.len);
    if (ret == -EOPNOTSUPP)
        return ret;
    if (ret) {
        devdrv_drv_err("Get address failed. (dev_id=%u; type=%d; ret=%d)\n", para.devid, (int)para.type, ret);
        devdrv_drv_err("Read proc failed. (dev_id=%u; ret=%d)\n", para.devid, ret);
        return ret;
    }
    return copy_to_user_safe((void __user *)arg, &para, sizeof(para));
}

int drv_pcie_write(struct file *filep, unsigned int cmd, unsigned long arg)
{
    (void)filep;
    (void)cmd;
    (void)arg;
    return DEVDRV_NOT_SUPPORT;
}

int drv_pcie_bbox_imu_ddr_read(struct file *filep, unsigned int cmd, unsigned long arg)
{
    (void)filep;
    (void)cmd;
    (void)arg;
    return 0;
}

// ---- black-box buffer mapping ------------------------------------------------------------

// The area must hold [va, va + size rounded up to pages) and have nothing
// mapped there yet. The end is computed in 64 bits, so an area above
// 4 GiB is judged by its real end and a range that would wrap is refused.
static int devdrv_manager_check_va(struct vm_area_struct *vma, u64 va, u32 size)
{
    u64 end, check;
    unsigned long pfn;

    if (__builtin_add_overflow(va, ((u64)size + PAGE_SIZE - 1) & ~((u64)PAGE_SIZE - 1), &end)) {
        devdrv_drv_err("va(0x%llx) end(0x%llx) size(0x%x) error.\n", (unsigned long long)va,
                       (unsigned long long)end, size);
        return -EINVAL;
    }
    if (is_vm_hugetlb_page(vma)) {
        devdrv_drv_err("va hute table\n");
        return -EINVAL;
    }
    if (va & (PAGE_SIZE - 1)) {
        devdrv_drv_err("va(0x%llx) is invalid\n", (unsigned long long)va);
        return -EINVAL;
    }
    if (vma->vm_start > va || va >= end || end > vma->vm_end || va > vma->vm_end) {
        devdrv_drv_err("va(0x%llx) end(0x%llx) size(0x%x) error.\n", (unsigned long long)va,
                       (unsigned long long)end, size);
        return -EINVAL;
    }
    check = va;
    do {
        if (follow_pfn(vma, (unsigned long)check, &pfn) == 0) {
            devdrv_drv_err("va(0x%llx) size(0x%x), va_check(0x%llx) is valid\n", (unsigned long long)va, size,
                           (unsigned long long)check);
            return -EINVAL;
        }
        check += PAGE_SIZE;
    } while (check < end);
    return 0;
}

int drv_dma_mmap(struct file *filep, unsigned int cmd, unsigned long arg)
{
    struct devdrv_dma_mmap_para para;
    struct vm_area_struct *vma;
    struct mm_struct *mm = current->mm;
    struct page *page = NULL;
    dma_addr_t dma = 0;
    u32 size = 0;
    int ret;

    (void)filep;
    (void)cmd;
    ret = devdrv_manager_check_permission();
    if (ret) {
        devdrv_drv_err("check permission fail.\n");
        return ret;
    }
    ret = copy_from_user_safe(&para, (void __user *)arg, sizeof(para));
    if (ret || !mm) {
        devdrv_drv_err("copy from user failed, ret(%d).\n", ret);
        return -EINVAL;
    }
    mmap_write_lock(mm);
    vma = find_vma(mm, (unsigned long)para.va);
    if (!vma) {
        mmap_write_unlock(mm);
        devdrv_drv_err("find vma failed. dev_id(%u)\n", para.devid);
        return -EINVAL;
    }
    ret = devdrv_get_bbox_reservd_mem(para.devid, &dma, &page, &size);
    if (ret) {
        mmap_write_unlock(mm);
        devdrv_drv_err("devdrv_get_bbox_reserved_mem failed, ret(%d). dev_id(%u)\n", ret, para.devid);
        return -EINVAL;
    }
    if (size) {
        ret = devdrv_manager_check_va(vma, para.va, size);
        if (ret) {
            mmap_write_unlock(mm);
            devdrv_drv_err("dev_id(%u) va(0x%llx) already map, ret(%d).\n", para.devid, (unsigned long long)para.va,
                           ret);
            return -EINVAL;
        }
        // Read-only for the process, never executable, uncached device memory.
        vma->vm_flags &= ~(VM_WRITE | VM_MAYWRITE | VM_EXEC | VM_MAYEXEC);
        ret = remap_pfn_range(vma, (unsigned long)para.va, page_to_pfn(page), size, pgprot_device(__pgprot(0x1)));
        if (ret) {
            mmap_write_unlock(mm);
            devdrv_drv_err("remap_pfn_range failed, ret(%d). dev_id(%u)\n", ret, para.devid);
            return -EINVAL;
        }
    }
    mmap_write_unlock(mm);
    devdrv_drv_info("use pcie reserved buffer,page:%pK, size:0x%pK, devid:%u.\n", page, (void *)(uintptr_t)size,
                    para.devid);
    para.size = size;
    para.reserved = 0;
    ret = copy_to_user_safe((void __user *)arg, &para, sizeof(para));
    if (ret) {
        devdrv_drv_err("copy to user failed, ret(%d), dev_id(%u).\n", ret, para.devid);
        return -EINVAL;
    }
    return 0;
}

// ---- peer-to-peer ------------------------------------------------------------------------

int devdrv_manager_p2p_attr_op(struct file *filep, unsigned int cmd, unsigned long arg)
{
    struct devdrv_manager_context *context;
    struct devdrv_p2p_attr attr;
    u32 phys_id = 0, vfid = 0;
    int ret;

    (void)cmd;
    if (!filep || !filep->private_data) {
        devdrv_drv_err("filep is %s.\n", filep ? "OK" : "NULL");
        return -EINVAL;
    }
    context = (struct devdrv_manager_context *)filep->private_data;
    if (devdrv_pcie_copy_in(&attr, arg, sizeof(attr)))
        return -EINVAL;
    if (devdrv_manager_container_logical_id_to_physical_id(attr.dev_id, &phys_id, &vfid)) {
        devdrv_drv_err("can't transform virt id %u \n", attr.dev_id);
        return -EFAULT;
    }
    if (vfid)
        return -EOPNOTSUPP;
    ret = dms_hotreset_task_cnt_increase(phys_id);
    if (ret) {
        devdrv_drv_err("Hotreset task cnt increase failed. (dev_id=%u; ret=%d)\n", phys_id, ret);
        return ret;
    }
    switch (attr.op) {
    case 0:
        ret = devdrv_enable_p2p((int)context->pid, phys_id, attr.peer_dev_id);
        break;
    case 1:
        ret = devdrv_disable_p2p((int)context->pid, phys_id, attr.peer_dev_id);
        break;
    case 2:
        ret = devdrv_is_p2p_enabled(phys_id, attr.peer_dev_id) ? 0 : -EINVAL;
        break;
    case 3:
        ret = devdrv_get_p2p_access_status(phys_id, attr.peer_dev_id, &attr.status);
        if (ret) {
            devdrv_drv_err("devid %d devdrv_get_p2p_access_status fail %u\n", (int)phys_id, (u32)ret);
            break;
        }
        ret = copy_to_user_safe((void __user *)arg, &attr, sizeof(attr));
        break;
    default:
        ret = -EINVAL;
        break;
    }
    dms_hotreset_task_cnt_decrease(phys_id);
    return ret;
}

int devdrv_manager_get_p2p_capability(struct file *filep, unsigned int cmd, unsigned long arg)
{
    struct {
        u32 dev_id;
        u32 reserved;
        u64 capability;
    } para;
    u32 phys_id = 0, vfid = 0;
    int ret;

    (void)filep;
    (void)cmd;
    if (devdrv_pcie_copy_in(&para, arg, sizeof(para)))
        return -EINVAL;
    if (devdrv_manager_container_logical_id_to_physical_id(para.dev_id, &phys_id, &vfid)) {
        devdrv_drv_err("can't transform virt id %u \n", para.dev_id);
        return -EFAULT;
    }
    ret = dms_hotreset_task_cnt_increase(phys_id);
    if (ret) {
        devdrv_drv_err("Hotreset task cnt increase failed. (dev_id=%u; ret=%d)\n", phys_id, ret);
        return ret;
    }
    ret = devdrv_get_p2p_capability(phys_id, &para.capability);
    if (ret)
        devdrv_drv_err("devid %d devdrv_get_p2p_capability fail %u\n", (int)para.dev_id, (u32)ret);
    else
        ret = copy_to_user_safe((void __user *)arg, &para, sizeof(para));
    dms_hotreset_task_cnt_decrease(phys_id);
    return ret;
}

// ---- boot status, host flag, master device ------------------------------------------------

int drv_get_device_boot_status(struct file *filep, unsigned int cmd, unsigned long arg)
{
    u32 rec[2] = {0, 0};
    int ret;

    (void)filep;
    (void)cmd;
    if (devdrv_pcie_copy_in(rec, arg, sizeof(rec)))
        return -EINVAL;
    if (rec[0] >= DEVDRV_MAX_DEVICE_NUM) {
        devdrv_drv_err("phys_id %d is invalid\n", (int)rec[0]);
        return -EINVAL;
    }
    if (devdrv_manager_container_is_in_container() && !uda_task_can_access_udevid_inherit(current, rec[0])) {
        devdrv_drv_err("device phyid %u is not belong to current docker\n", rec[0]);
        return -EFAULT;
    }
    ret = devdrv_get_device_boot_status(rec[0], &rec[1]);
    if (ret == -ENXIO) {
        devdrv_drv_warn("no such device, ret(%d), dev_id(%u).\n", ret, rec[0]);
    } else if (ret) {
        devdrv_drv_err("can not get device boot status, ret(%d), dev_id(%u).\n", ret, rec[0]);
        return -EINVAL;
    }
    return copy_to_user_safe((void __user *)arg, rec, sizeof(rec));
}

int devdrv_manager_get_host_phy_mach_flag(struct file *filep, unsigned int cmd, unsigned long arg)
{
    u32 rec[2] = {0, 0};
    u32 phys_id = 0, vfid = 0;
    int ret;

    (void)filep;
    (void)cmd;
    if (devdrv_pcie_copy_in(rec, arg, sizeof(rec)))
        return -EINVAL;
    ret = devdrv_manager_container_logical_id_to_physical_id(rec[0], &phys_id, &vfid);
    if (ret) {
        devdrv_drv_err("can't transform virt id %u ret(%d)\n", rec[0], ret);
        return -EFAULT;
    }
    if (devdrv_manager_is_mdev_vm_mode(phys_id)) {
        rec[1] = DEVDRV_HOST_FLAG_MDEV_VM;
    } else if (devdrv_get_host_phy_mach_flag(phys_id, &rec[1])) {
        devdrv_drv_err("can not get host flag, dev_id(%u).\n", rec[0]);
        return -EINVAL;
    }
    return copy_to_user_safe((void __user *)arg, rec, sizeof(rec));
}

int devdrv_manager_get_master_device_in_the_same_os(struct file *filep, unsigned int cmd, unsigned long arg)
{
    u32 rec[2] = {0, 0};
    u32 phys_id = 0, vfid = 0;
    int ret;

    (void)filep;
    (void)cmd;
    ret = devdrv_manager_container_logical_id_to_physical_id(0, &phys_id, &vfid);
    if (ret) {
        devdrv_drv_err("logical_id to physical id failed, ret(%d).\n", ret);
        return -EINVAL;
    }
    if (vfid)
        return -EOPNOTSUPP;
    if (devdrv_pcie_copy_in(rec, arg, sizeof(rec)))
        return -EINVAL;
    ret = devdrv_get_master_devid_in_the_same_os(rec[0], &rec[1]);
    if (ret) {
        devdrv_drv_err("failed, ret(%d), dev_id(%u).\n", ret, rec[0]);
        return ret;
    }
    return copy_to_user_safe((void __user *)arg, rec, sizeof(rec));
}
