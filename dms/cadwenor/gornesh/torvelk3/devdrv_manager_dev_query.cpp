// Device information ioctls: identity, PCI location, core counts and use,
// core utilisation, status and startup status, the probed and container
// device lists, the chip type of a physical device, and the
// administrator's virtual-device mode and information commands.
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/fs.h>
#include <linux/io.h>
#include <linux/nsproxy.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/spinlock.h>

#include <helvast.h>
#include <crellin.h>
#include <devdrv_interface.h>
#include <yorbane.h>

#include "devdrv_container.h"
#include "devdrv_info.h"
#include "devdrv_log.h"
#include "devdrv_manager.h"
#include "devdrv_manager_query.h"
#include "../../../features/tsdrv_status.h"

#define DEVDRV_H2D_QWORD_44_FAILED 0xFFFFFFFFFFFFFFFEULL
#define DEVDRV_CHIP_TYPE_UNKNOWN 7
#define DEVDRV_CHIP_TYPE_MAX 5
#define DEVDRV_VDEV_BUF_SIZE 8
#define DEVDRV_DEV_STATUS_DOWN 2
#define DEVDRV_DEV_STATUS_WORKING 1
#define DEVDRV_DEV_STATUS_PCIE_FAULT 4
#define DEVDRV_CORE_TYPE_MAX 2

// Ready-information words the information records return as they stand.
#define DEVDRV_RI_QWORD_40 0x28
#define DEVDRV_RI_WORD_128 0x80
#define DEVDRV_RI_WORD_152 0x98

int devdrv_manager_trans_and_check_id(u32 logical_id, u32 *phys_id, u32 *vfid)
{
    struct devdrv_info *info;
    u8 removed;
    int ret;

    if (logical_id >= DEVDRV_MAX_DEVICE_NUM) {
        devdrv_drv_err("wrong device id, dev_id = %u\n", logical_id);
        return -EINVAL;
    }
    ret = devdrv_manager_container_logical_id_to_physical_id(logical_id, phys_id, vfid);
    if (ret) {
        devdrv_drv_err("can transfer dev id %u ret = %d.\n", logical_id, ret);
        return ret;
    }
    if (*phys_id >= DEVDRV_MAX_DEVICE_NUM) {
        devdrv_drv_err("wrong device id, dev_id = %u\n", *phys_id);
        return -EINVAL;
    }
    info = devdrv_get_devdrv_info_array(*phys_id);
    if (!dev_manager_info || !info) {
        devdrv_drv_err("device manager is not initialized, dev_id= %u, device manager %pK .\n", *phys_id,
                       dev_manager_info);
        return -EINVAL;
    }
    // Teardown sets the flag under the record's lock.
    spin_lock_bh(&info->spinlock);
    removed = info->removed;
    spin_unlock_bh(&info->spinlock);
    if (removed) {
        devdrv_drv_warn("The device status is 1. (dev_id=%u)\n", *phys_id);
        return -EBUSY;
    }
    return 0;
}

int devdrv_manager_get_ts_num(struct devdrv_info *info)
{
    u32 ts_num;

    if (!info || !info->pdata) {
        devdrv_drv_err("invalid input handler.\n");
        return -1;
    }
    // Callers of the information queries run at once: the count is read
    // and normalised atomically.
    ts_num = __atomic_load_n(&info->pdata->ts_num, __ATOMIC_RELAXED);
    if (ts_num <= 1) {
        if (ts_num == 0)
            __atomic_store_n(&info->pdata->ts_num, 1U, __ATOMIC_RELAXED);
        return 1;
    }
    devdrv_drv_err("ts_num(%u).\n", ts_num);
    return -1;
}
EXPORT_SYMBOL(devdrv_manager_get_ts_num);

// The fields both information commands fill from the device record.
static void devdrv_fill_common_devinfo(struct devdrv_info *info, u8 *rec)
{
    u64 freq, qword_40;
    u32 word_128, word_152;

    spin_lock_bh(&info->spinlock);
    freq = info->ai_core_freq;
    memcpy(&qword_40, info->ready_info + DEVDRV_RI_QWORD_40, 8);
    memcpy(&word_128, info->ready_info + DEVDRV_RI_WORD_128, 4);
    memcpy(&word_152, info->ready_info + DEVDRV_RI_WORD_152, 4);
    spin_unlock_bh(&info->spinlock);
    rec[0] = (u8)info->env_type;
    devdrv_rec_put_u32(rec, 8, info->ctrl_cpu_ip);
    devdrv_rec_put_u32(rec, 12, info->ctrl_cpu_id);
    devdrv_rec_put_u32(rec, 16, info->ctrl_cpu_core_num);
    devdrv_rec_put_u32(rec, 20, info->ctrl_cpu_word);
    devdrv_rec_put_u32(rec, 24, info->ctrl_cpu_endian_little);
    devdrv_rec_put_u32(rec, 28, info->pdata ? info->pdata->ts_cpu_core_num : 0);
    devdrv_rec_put_u32(rec, 44, info->ai_core_id);
    devdrv_rec_put_u32(rec, 48, info->ai_cpu_core_id);
    devdrv_rec_put_u32(rec, 52, word_128);
    devdrv_rec_put_u32(rec, 316, (u32)devdrv_manager_get_ts_num(info));
    devdrv_rec_put_u64(rec, 320, freq);
    devdrv_rec_put_u64(rec, 352, qword_40);
    devdrv_rec_put_u32(rec, 368, word_152);
}

// Raises the hot-reset count and pins the record: 0, or the error with
// nothing held.
static int devdrv_devinfo_enter(struct devdrv_info *info, u32 phys_id)
{
    int ret = dms_hotreset_task_cnt_increase(phys_id);

    if (ret) {
        devdrv_drv_err("Hotreset task cnt increase failed. (dev_id=%u; ret=%d)\n", phys_id, ret);
        return ret;
    }
    if (devdrv_try_get_dev_info_occupy(info)) {
        devdrv_drv_warn("dev %d has been reset\n", (int)phys_id);
        dms_hotreset_task_cnt_decrease(phys_id);
        return -EINVAL;
    }
    return 0;
}

// The caller's 424-byte record in a zeroed buffer (freed by the caller),
// or null with *ret set; `capital` picks the command's copy-failure text.
static u8 *devdrv_devinfo_copy_in(unsigned long arg, bool capital, int *ret)
{
    u8 *rec = (u8 *)kzalloc(DEVDRV_USER_DEVINFO_LEN, GFP_KERNEL);

    if (!rec) {
        devdrv_drv_err("Alloc memory for zqcl device info failed.\n");
        *ret = -ENOMEM;
        return NULL;
    }
    if (copy_from_user_safe(rec, (void __user *)arg, DEVDRV_USER_DEVINFO_LEN)) {
        if (capital)
            devdrv_drv_err("Copy from user failed.\n");
        else
            devdrv_drv_err("copy from user failed.\n");
        kfree(rec);
        *ret = -EINVAL;
        return NULL;
    }
    *ret = 0;
    return rec;
}

static int devdrv_manager_get_devinfo(unsigned long arg)
{
    struct devdrv_info *info;
    u32 phys_id = 0, vfid = 0, aicore = 0, aicpu = 0, bitmap = 0;
    u8 *rec;
    int ret;

    rec = devdrv_devinfo_copy_in(arg, true, &ret);
    if (!rec)
        return ret;
    if (devdrv_rec_get_u32(rec, 4) >= DEVDRV_MAX_DEVICE_NUM) {
        devdrv_drv_err("invalid dev_id(%u)\n", devdrv_rec_get_u32(rec, 4));
        ret = -ENODEV;
        goto out;
    }
    ret = devdrv_manager_trans_and_check_id(devdrv_rec_get_u32(rec, 4), &phys_id, &vfid);
    if (ret) {
        if (ret == -EBUSY)
            devdrv_drv_warn("Can not convert device id. (devid=%u; ret=%d)\n", devdrv_rec_get_u32(rec, 4), ret);
        else
            devdrv_drv_err("Can not convert device id. (devid=%u; ret=%d)\n", devdrv_rec_get_u32(rec, 4), ret);
        goto out;
    }
    if (vfid > DEVDRV_FUNC_MAX_ID) {
        devdrv_drv_err("get invalid output phys_id(%u) vfid(%u)\n", phys_id, vfid);
        ret = -EINVAL;
        goto out;
    }
    info = devdrv_get_devdrv_info_array(phys_id);
    if (!info) {
        devdrv_drv_err("device(%u) is not initialized\n", phys_id);
        ret = -ENODEV;
        goto out;
    }
    ret = devdrv_devinfo_enter(info, phys_id);
    if (ret)
        goto out;
    ret = hvdevmng_get_aicore_num(phys_id, vfid, &aicore);
    if (!ret)
        ret = hvdevmng_get_aicpu_num(phys_id, vfid, &aicpu, &bitmap);
    if (ret) {
        devdrv_drv_err("get core number failed. (dev_id=%u; vfid=%u; ret=%d)\n", phys_id, vfid, ret);
    } else {
        devdrv_fill_common_devinfo(info, rec);
        devdrv_rec_put_u32(rec, 32, aicpu);
        devdrv_rec_put_u32(rec, 36, aicore);
        devdrv_rec_put_u32(rec, 40, vfid ? bitmap : info->aicpu_occupy_bitmap);
        devdrv_rec_put_u32(rec, 344, vfid ? aicpu : info->vector_core_num);
        devdrv_rec_put_u32(rec, 372, info->chip_id);
        devdrv_rec_put_u32(rec, 376, info->die_id);
        devdrv_rec_put_u32(rec, 380, info->addr_mode);
        devdrv_rec_put_u32(rec, 384, info->mainboard_id);
    }
    devdrv_put_dev_info_occupy(info);
    if (!ret && copy_to_user_safe((void __user *)arg, rec, DEVDRV_USER_DEVINFO_LEN)) {
        devdrv_drv_err("copy to user failed. dev_id(%u)\n", phys_id);
        ret = -EFAULT;
    }
    dms_hotreset_task_cnt_decrease(phys_id);
out:
    kfree(rec);
    return ret;
}

static int devdrv_manager_get_h2d_devinfo(unsigned long arg)
{
    struct devdrv_info *info;
    u32 phys_id = 0, vfid = 0;
    u64 qword_44;
    u8 *rec;
    int ret;

    rec = devdrv_devinfo_copy_in(arg, false, &ret);
    if (!rec)
        return ret;
    if (devdrv_manager_container_logical_id_to_physical_id(devdrv_rec_get_u32(rec, 4), &phys_id, &vfid)) {
        devdrv_drv_err("can't transform virt id %u \n", devdrv_rec_get_u32(rec, 4));
        ret = -EFAULT;
        goto out;
    }
    info = devdrv_get_devdrv_info_array(phys_id);
    if (!info) {
        devdrv_drv_err("device(%u) is not initialized\n", phys_id);
        ret = -ENODEV;
        goto out;
    }
    ret = devdrv_devinfo_enter(info, phys_id);
    if (ret)
        goto out;
    if (devdrv_manager_h2d_sync_get_devinfo(info)) {
        devdrv_drv_err("device info get failed. dev_id(%u)\n", phys_id);
        qword_44 = DEVDRV_H2D_QWORD_44_FAILED;
    } else {
        // The live word replaces the ready word in the record.
        spin_lock_bh(&info->spinlock);
        memcpy(info->ready_info + DEVDRV_RI_WORD_152, &info->live_value1, 4);
        spin_unlock_bh(&info->spinlock);
        qword_44 = info->live_value2;
    }
    devdrv_fill_common_devinfo(info, rec);
    devdrv_rec_put_u32(rec, 32, info->ai_cpu_core_num);
    devdrv_rec_put_u32(rec, 36, info->ai_core_num);
    devdrv_rec_put_u32(rec, 40, info->aicpu_occupy_bitmap);
    devdrv_rec_put_u64(rec, 328, info->osc_cycle_count);
    devdrv_rec_put_u64(rec, 336, info->live_value0);
    devdrv_rec_put_u32(rec, 344, info->vector_core_num);
    devdrv_rec_put_u64(rec, 360, qword_44);
    devdrv_put_dev_info_occupy(info);
    if (copy_to_user_safe((void __user *)arg, rec, DEVDRV_USER_DEVINFO_LEN)) {
        devdrv_drv_err("copy to user failed. dev_id(%u)\n", phys_id);
        ret = -EFAULT;
    }
    dms_hotreset_task_cnt_decrease(phys_id);
out:
    kfree(rec);
    return ret;
}

static int devdrv_get_pcie_id(unsigned long arg)
{
    struct devdrv_pcie_id_info id;
    u8 rec[32];
    u32 phys_id = 0, vfid = 0;
    int ret;

    ret = copy_from_user_safe(rec, (void __user *)arg, sizeof(rec));
    if (ret) {
        devdrv_drv_err("copy_from_user_safe failed.\n");
        return ret;
    }
    ret = devdrv_manager_trans_and_check_id(devdrv_rec_get_u32(rec, 28), &phys_id, &vfid);
    if (ret) {
        devdrv_drv_err("can't transform virt id %u, ret=%d\n", devdrv_rec_get_u32(rec, 28), ret);
        return ret;
    }
    ret = dms_hotreset_task_cnt_increase(phys_id);
    if (ret) {
        devdrv_drv_err("Hotreset task cnt increase failed. (dev_id=%u; ret=%d)\n", phys_id, ret);
        return ret;
    }
    memset(&id, 0, sizeof(id));
    ret = devdrv_get_pcie_id_info(phys_id, &id);
    if (ret) {
        devdrv_drv_err("devdrv_get_pcie_id failed.\n");
        goto out;
    }
    memcpy(rec, &id, 28);
    ret = copy_to_user_safe((void __user *)arg, rec, sizeof(rec));
    if (ret)
        devdrv_drv_err("copy_to_user_safe failed.\n");
out:
    dms_hotreset_task_cnt_decrease(phys_id);
    return ret;
}

static int devdrv_manager_get_container_devids(unsigned long arg)
{
    u8 *rec;
    int ret;

    if (!current->nsproxy || devdrv_manager_container_is_in_container()) {
        devdrv_drv_err("Do not have permission in container or virtual machine.\n");
        return -EPERM;
    }
    rec = (u8 *)kzalloc(DEVDRV_USER_DEVINFO_LEN, GFP_KERNEL);
    if (!rec) {
        devdrv_drv_err("Alloc memory for zqcl device info failed.\n");
        return -ENOMEM;
    }
    ret = devdrv_get_devids((u32 *)(rec + DEVDRV_USER_DEVINFO_DEVIDS), DEVDRV_MAX_DEVICE_NUM);
    if (ret) {
        devdrv_drv_err("get container devlist failed, ret(%d)\n", ret);
        ret = -ENODEV;
    } else if (copy_to_user_safe((void __user *)arg, rec, DEVDRV_USER_DEVINFO_LEN)) {
        devdrv_drv_err("copy to user failed.\n");
        ret = -EINVAL;
    }
    kfree(rec);
    return ret;
}

static int devdrv_manager_get_dev_info_by_phyid(unsigned long arg)
{
    u32 rec[2] = {0, 0};
    int chip_type;
    int ret;

    if (devdrv_manager_container_is_in_container()) {
        devdrv_drv_err("not support using in container.\n");
        return -EINVAL;
    }
    ret = copy_from_user_safe(rec, (void __user *)arg, sizeof(rec));
    if (ret) {
        devdrv_drv_err("copy from user failed, ret = %d\n", ret);
        return ret;
    }
    chip_type = devdrv_get_dev_chip_type(rec[0]);
    if (chip_type == DEVDRV_CHIP_TYPE_UNKNOWN) {
        devdrv_drv_err("devdrv_get_dev_chip_type failed, unknown \n");
        return -EINVAL;
    }
    if (chip_type < 0 || chip_type > DEVDRV_CHIP_TYPE_MAX) {
        devdrv_drv_err("chip_type invalid(%d)\n", chip_type);
        return -ENODEV;
    }
    rec[1] = (u32)chip_type;
    if (copy_to_user_safe((void __user *)arg, rec, sizeof(rec))) {
        devdrv_drv_err("[phy_id=%u]:copy to user error.\n", rec[0]);
        return -EFAULT;
    }
    return 0;
}

static int devdrv_manager_get_core_utilization(unsigned long arg)
{
    struct devdrv_core_utilization para;
    struct devdrv_info *info;
    u32 phys_id = 0, vfid = 0;
    int ret;

    ret = copy_from_user_safe(&para, (void __user *)arg, sizeof(para));
    if (ret) {
        devdrv_drv_err("copy from user failed. (ret=%d)\n", ret);
        return ret;
    }
    if (para.dev_id >= DEVDRV_MAX_DEVICE_NUM) {
        devdrv_drv_err("Invalid dev_id. (dev_id=%u)\n", para.dev_id);
        return -ENODEV;
    }
    if (para.core_type > DEVDRV_CORE_TYPE_MAX) {
        devdrv_drv_err("Core_type is wrong. (dev_id=%u)\n", para.dev_id);
        return -EINVAL;
    }
    ret = devdrv_manager_container_logical_id_to_physical_id(para.dev_id, &phys_id, &vfid);
    if (ret) {
        devdrv_drv_err("Transform virt id failed. (dev_id=%u, ret=%d)\n", para.dev_id, ret);
        return -EFAULT;
    }
    if (!devdrv_manager_is_pf_device(phys_id) || vfid != 0)
        return -EOPNOTSUPP;
    info = devdrv_get_devdrv_info_array(phys_id);
    if (!info) {
        devdrv_drv_err("Device is not initialized. (phys_id=%u)\n", phys_id);
        return -ENODEV;
    }
    ret = dms_hotreset_task_cnt_increase(phys_id);
    if (ret) {
        devdrv_drv_err("Hotreset task cnt increase failed. (phys_id=%u; ret=%d)\n", phys_id, ret);
        return ret;
    }
    if (devdrv_try_get_dev_info_occupy(info)) {
        devdrv_drv_warn("Device has been reset. (dev_id=%u)\n", phys_id);
        ret = -EINVAL;
        goto out;
    }
    para.dev_id = phys_id;
    ret = devdrv_manager_h2d_sync_get_core_utilization(&para);
    devdrv_put_dev_info_occupy(info);
    if (ret) {
        devdrv_drv_err("Core utilization get failed. (dev_id=%u; ret=%d)\n", phys_id, ret);
        goto out;
    }
    if (copy_to_user_safe((void __user *)arg, &para, sizeof(para))) {
        devdrv_drv_err("Copy to user failed. (phys_id=%u, ret=%d)\n", phys_id, -EFAULT);
        ret = -EFAULT;
    }
out:
    dms_hotreset_task_cnt_decrease(phys_id);
    return ret;
}

int devdrv_manager_devinfo_ioctl(struct file *filep, unsigned int cmd, unsigned long arg)
{
    (void)filep;
    switch (cmd) {
    case DEVDRV_MANAGER_CMD(0x14):
        return devdrv_manager_get_devinfo(arg);
    case DEVDRV_MANAGER_CMD(0x15):
        return devdrv_get_pcie_id(arg);
    case DEVDRV_MANAGER_CMD(0x5F):
        return devdrv_manager_get_container_devids(arg);
    case DEVDRV_MANAGER_CMD(0x96):
        return devdrv_manager_get_h2d_devinfo(arg);
    case DEVDRV_MANAGER_CMD(0x97):
        return devdrv_manager_get_dev_info_by_phyid(arg);
    case DEVDRV_MANAGER_CMD(0xC7):
        return devdrv_manager_get_core_utilization(arg);
    default:
        return -EINVAL;
    }
}

// ---- single-slot commands --------------------------------------------------------------

int devdrv_manager_get_pci_info(struct file *filep, unsigned int cmd, unsigned long arg)
{
    struct devdrv_info *info;
    unsigned long flags;
    u8 rec[8];
    u32 phys_id = 0, vfid = 0;
    int ret;

    (void)filep;
    (void)cmd;
    if (copy_from_user_safe(rec, (void __user *)arg, sizeof(rec)))
        return -EFAULT;
    ret = devdrv_manager_trans_and_check_id(devdrv_rec_get_u32(rec, 0), &phys_id, &vfid);
    if (ret) {
        devdrv_drv_err("can't transform virt id %u,ret=%d\n", devdrv_rec_get_u32(rec, 0), ret);
        return ret;
    }
    spin_lock_irqsave(&dev_manager_info->spinlock, flags);
    info = dev_manager_info->dev_info[phys_id];
    if (!info || !info->pdata) {
        spin_unlock_irqrestore(&dev_manager_info->spinlock, flags);
        devdrv_drv_err("dev_info[%u] is NULL\n", phys_id);
        return -EFAULT;
    }
    memcpy(rec + 4, &info->pdata->pci_location_bus_dev, 2);
    rec[6] = info->pdata->pci_location_fn;
    spin_unlock_irqrestore(&dev_manager_info->spinlock, flags);
    if (copy_to_user_safe((void __user *)arg, rec, sizeof(rec)))
        return -EFAULT;
    return 0;
}

u32 devdrv_manager_dev_status(u32 phys_id)
{
    unsigned long flags;
    u32 status = 0, ts;

    if (!dev_manager_info || phys_id >= DEVDRV_MAX_DEVICE_NUM)
        return 0;
    ts = tsdrv_get_ts_status(phys_id, 0);
    spin_lock_irqsave(&dev_manager_info->spinlock, flags);
    if (dev_manager_info->dev_info[phys_id]) {
        if (dev_manager_info->device_status[phys_id] == DEVDRV_DEV_STATUS_PCIE_FAULT)
            status = DEVDRV_DEV_STATUS_PCIE_FAULT;
        else if (ts == TSDRV_STATUS_EXCEPTION)
            status = DEVDRV_DEV_STATUS_DOWN;
        else if (ts == TSDRV_STATUS_WORK)
            status = DEVDRV_DEV_STATUS_WORKING;
    }
    spin_unlock_irqrestore(&dev_manager_info->spinlock, flags);
    return status;
}

int devdrv_manager_get_device_status(struct file *filep, unsigned int cmd, unsigned long arg)
{
    u32 dev_id = 0, phys_id = 0, vfid = 0, status = 0;
    int ret;

    (void)filep;
    (void)cmd;
    ret = copy_from_user_safe(&dev_id, (void __user *)arg, sizeof(dev_id));
    if (ret) {
        devdrv_drv_err("copy from user failed, ret(%d).\n", ret);
        return -EINVAL;
    }
    if (dev_id >= DEVDRV_MAX_DEVICE_NUM) {
        devdrv_drv_err("invalid dev_id(%u).\n", dev_id);
        return -EINVAL;
    }
    if (devdrv_manager_container_logical_id_to_physical_id(dev_id, &phys_id, &vfid) ||
        phys_id >= DEVDRV_MAX_DEVICE_NUM) {
        devdrv_drv_err("can't transform virt id %u.\n", dev_id);
        return -EFAULT;
    }
    status = devdrv_manager_dev_status(phys_id);
    ret = copy_to_user_safe((void __user *)arg, &status, sizeof(status));
    if (ret) {
        devdrv_drv_err("copy to user failed, ret(%d). dev_id(%u)\n", ret, dev_id);
        return -EINVAL;
    }
    return 0;
}

int devdrv_manager_get_core(struct file *filep, unsigned int cmd, unsigned long arg)
{
    u8 rec[24];
    u32 len, phys_id = 0, vfid = 0;
    bool spec;
    int ret;

    (void)filep;
    if (cmd == DEVDRV_MANAGER_CMD(0x11)) {
        spec = true;
        len = 24;
    } else if (cmd == DEVDRV_MANAGER_CMD(0x12)) {
        spec = false;
        len = 20;
    } else {
        devdrv_drv_err("invalid cmd.\n");
        return -EINVAL;
    }
    ret = copy_from_user_safe(rec, (void __user *)arg, len);
    if (ret) {
        devdrv_drv_err("copy_from_user_safe failed, ret(%d).\n", ret);
        return ret;
    }
    if (devdrv_manager_container_logical_id_to_physical_id(devdrv_rec_get_u32(rec, 0), &phys_id, &vfid)) {
        devdrv_drv_err("can't transform virt id %u \n", devdrv_rec_get_u32(rec, 0));
        return -EFAULT;
    }
    ret = spec ? devdrv_get_core_spec(phys_id, vfid, rec) : devdrv_get_core_inuse(phys_id, vfid, rec);
    if (ret) {
        if (spec)
            devdrv_drv_err("devdrv_get_core_spec failed, ret(%d), dev_id(%u).\n", ret, phys_id);
        else
            devdrv_drv_err("devdrv_get_core_inuse failed, ret(%d), dev_id(%u).\n", ret, phys_id);
        return ret;
    }
    ret = copy_to_user_safe((void __user *)arg, rec, len);
    if (ret)
        devdrv_drv_err("copy_to_user_safe failed, ret(%d). dev_id(%u)\n", ret, phys_id);
    return ret;
}

int devdrv_manager_get_tsdrv_dev_com_info(struct file *filep, unsigned int cmd, unsigned long arg)
{
    u32 rec[2] = {0, 1};

    (void)filep;
    (void)cmd;
    if (copy_to_user_safe((void __user *)arg, rec, sizeof(rec))) {
        devdrv_drv_err("copy to user failed.\n");
        return -EFAULT;
    }
    return 0;
}

int devdrv_manager_get_probe_list(struct file *filep, unsigned int cmd, unsigned long arg)
{
    u32 *ids;
    u8 *rec;
    u32 n, count = 0;
    int ret = 0;

    (void)filep;
    (void)cmd;
    if (devdrv_manager_container_is_in_container()) {
        devdrv_drv_err("not support using in container.\n");
        return -EINVAL;
    }
    if (!dev_manager_info) {
        devdrv_drv_err("devmng info is NULL\n");
        return -EINVAL;
    }
    rec = (u8 *)kzalloc(DEVDRV_USER_DEVINFO_LEN, GFP_KERNEL);
    if (!rec) {
        devdrv_drv_err("Alloc memory for zqcl device info failed.\n");
        return -ENOMEM;
    }
    ids = (u32 *)(rec + DEVDRV_USER_DEVINFO_DEVIDS);
    for (n = 0; n < DEVDRV_MAX_DEVICE_NUM; n++)
        ids[n] = 0xFFFFFFFFU;
    for (n = 0; n < DEVDRV_MAX_DEVICE_NUM; n++) {
        if (READ_ONCE(dev_manager_info->probe_device_bitmap) & (1ULL << n))
            ids[count++] = n;
    }
    devdrv_rec_put_u32(rec, DEVDRV_USER_DEVINFO_DEV_NUM, count);
    if (copy_to_user_safe((void __user *)arg, rec, DEVDRV_USER_DEVINFO_LEN)) {
        devdrv_drv_err("copy to user failed.\n");
        ret = -EINVAL;
    }
    kfree(rec);
    return ret;
}

// The startup outputs of a device whose shared window carries the mark:
// 0, or -EINVAL for a window of another layout version.
int devdrv_manager_read_startup(struct devdrv_info *info, u32 *rec)
{
    u64 version;

    if (!info->shm_head || !info->shm_status || readl(info->shm_vaddr) != DEVDRV_SHM_MAGIC)
        return 0;
    version = readq((u8 __iomem *)info->shm_vaddr + 16);
    if (version != DEVDRV_SHM_VERSION) {
        devdrv_drv_err("dev(%u) version of share memory in host is 0x%llx, the version in device is 0x%llx, magic is "
                       "0x%x.\n",
                       info->dev_id, (unsigned long long)DEVDRV_SHM_VERSION, (unsigned long long)version,
                       readl(info->shm_vaddr));
        return -EINVAL;
    }
    if (READ_ONCE(info->dmp_started) == 0)
        WRITE_ONCE(info->dmp_started, devdrv_manager_h2d_query_dmp_started(info->dev_id));
    rec[2] = READ_ONCE(info->dmp_started);
    rec[1] = readw(info->shm_status);
    return 0;
}

int devdrv_manager_get_device_startup_status(struct file *filep, unsigned int cmd, unsigned long arg)
{
    struct devdrv_info *info;
    u32 rec[3] = {0, 0, 0};
    u32 phys_id = 0, vfid = 0;
    int ret;

    (void)filep;
    (void)cmd;
    ret = copy_from_user_safe(rec, (void __user *)arg, sizeof(rec));
    if (ret) {
        devdrv_drv_err("copy from user failed, ret(%d).\n", ret);
        return -EINVAL;
    }
    if (devdrv_manager_container_logical_id_to_physical_id(rec[0], &phys_id, &vfid)) {
        devdrv_drv_err("can't transform virt id %u \n", rec[0]);
        return -EFAULT;
    }
    rec[1] = 0;
    rec[2] = 0;
    info = devdrv_get_devdrv_info_array(phys_id);
    if (info && devdrv_try_get_dev_info_occupy(info) == 0) {
        ret = devdrv_manager_read_startup(info, rec);
        devdrv_put_dev_info_occupy(info);
        if (ret)
            return ret;
    }
    ret = copy_to_user_safe((void __user *)arg, rec, sizeof(rec));
    if (ret) {
        devdrv_drv_err("copy to user failed, ret(%d)\n", ret);
        return -EINVAL;
    }
    return 0;
}

// ---- administrator's virtual-device commands ---------------------------------------------

struct vdev_info_para {
    u32 dev_id;
    u32 type;
    u32 buf_size;
    u8 buf[DEVDRV_VDEV_BUF_SIZE];
};

int devdrv_manager_ioctl_get_vdevmode(struct file *filep, unsigned int cmd, unsigned long arg)
{
    u32 mode = 0;
    int ret;

    (void)filep;
    (void)cmd;
    if (devdrv_manager_check_permission())
        return -EOPNOTSUPP;
    ret = hw_dvt_get_mode(&mode);
    if (ret) {
        devdrv_drv_err("hw_dvt_get_mode fail, ret=%d.\n", ret);
        return ret;
    }
    ret = copy_to_user_safe((void __user *)arg, &mode, sizeof(mode));
    if (ret) {
        devdrv_drv_err("copy to user failed, ret=%d.\n", ret);
        return -EFAULT;
    }
    return 0;
}

int devdrv_manager_ioctl_set_vdevmode(struct file *filep, unsigned int cmd, unsigned long arg)
{
    u32 mode = 0;
    int ret;

    (void)filep;
    (void)cmd;
    if (devdrv_manager_check_permission())
        return -EOPNOTSUPP;
    ret = copy_from_user_safe(&mode, (void __user *)arg, sizeof(mode));
    if (ret) {
        devdrv_drv_err("Copy from user failed. (ret=%d)\n", ret);
        return -EFAULT;
    }
    ret = hw_dvt_set_mode(mode);
    if (ret)
        devdrv_drv_err("Set vdevice mode failed. (mode=%d)\n", (int)mode);
    return ret;
}

// The checks both information commands share: 0 with the physical id
// (or all devices) in *id, else the error.
static int devdrv_vdevinfo_check(const struct vdev_info_para *para, bool have_handler, bool translate_all, u32 *id)
{
    u32 vfid = 0;
    int ret;

    if (para->type > 1) {
        devdrv_drv_err("Invalid type. (dev_id=%u; type=%u)\n", para->dev_id, para->type);
        return -EINVAL;
    }
    if (!have_handler)
        return -EOPNOTSUPP;
    *id = para->dev_id;
    if (translate_all || para->dev_id != 0xFFFFFFFFU) {
        ret = devdrv_manager_container_logical_id_to_physical_id(para->dev_id, id, &vfid);
        if (ret) {
            devdrv_drv_err("logical_id_to_physical_id fail, devid(%u) ret(%d).\n", para->dev_id, ret);
            return ret;
        }
    }
    if (para->buf_size != DEVDRV_VDEV_BUF_SIZE) {
        devdrv_drv_err("Buffer size is error. (dev_id=%u; buf_size=%u;)\n", para->dev_id, para->buf_size);
        return -EINVAL;
    }
    return 0;
}

// The administrator check and the record's copy: 0, or the answer.
static int devdrv_vdevinfo_copy_in(struct vdev_info_para *para, unsigned long arg)
{
    int ret;

    if (devdrv_manager_check_permission())
        return -EOPNOTSUPP;
    ret = copy_from_user_safe(para, (void __user *)arg, sizeof(*para));
    if (ret) {
        devdrv_drv_err("Copy from user failed. (ret=%d)\n", ret);
        return -EFAULT;
    }
    return 0;
}

int devdrv_manager_ioctl_set_vdevinfo(struct file *filep, unsigned int cmd, unsigned long arg)
{
    struct vdev_info_para para;
    dms_set_dev_info_handler handler;
    u8 buf[DEVDRV_VDEV_BUF_SIZE];
    u32 id = 0;
    int ret;

    (void)filep;
    (void)cmd;
    ret = devdrv_vdevinfo_copy_in(&para, arg);
    if (ret)
        return ret;
    handler = para.type <= 1 ? READ_ONCE(dms_set_dev_info_handlers[para.type]) : NULL;
    ret = devdrv_vdevinfo_check(&para, handler != NULL, false, &id);
    if (ret)
        return ret;
    ret = memcpy_s(buf, sizeof(buf), para.buf, sizeof(para.buf));
    if (ret) {
        devdrv_drv_err("Memcpy failed. (ret=%d)\n", ret);
        return -EFAULT;
    }
    ret = handler(id, buf, DEVDRV_VDEV_BUF_SIZE);
    if (ret)
        devdrv_drv_err("Set vdevice information failed. (dev_id=%u; type=%u)\n", para.dev_id, para.type);
    return ret;
}

int devdrv_manager_ioctl_get_svm_vdevinfo(struct file *filep, unsigned int cmd, unsigned long arg)
{
    struct vdev_info_para para;
    dms_get_svm_dev_info_handler handler;
    u32 id = 0;
    int ret;

    (void)filep;
    (void)cmd;
    ret = devdrv_vdevinfo_copy_in(&para, arg);
    if (ret)
        return ret;
    handler = para.type <= 1 ? READ_ONCE(dms_get_svm_dev_info_handlers[para.type]) : NULL;
    ret = devdrv_vdevinfo_check(&para, handler != NULL, true, &id);
    if (ret)
        return ret;
    ret = handler(id, para.buf, &para.buf_size);
    if (ret) {
        devdrv_drv_err("Get vdevice information failed. (dev_id=%u; type=%u)\n", para.dev_id, para.type);
        return ret;
    }
    // The handler may not grow the buffer beyond the record.
    if (para.buf_size > DEVDRV_VDEV_BUF_SIZE)
        para.buf_size = DEVDRV_VDEV_BUF_SIZE;
    para.dev_id = id;
    ret = copy_to_user_safe((void __user *)arg, &para, sizeof(para));
    if (ret)
        devdrv_drv_err("devid=%d copy to user failed.,ret = %d\n", (int)id, ret);
    return ret;
}

// ---- group parameters -----------------------------------------------------------------------

int devdrv_manager_get_group_para(struct group_para_head *head, u8 *para, unsigned long arg)
{
    int ret;

    ret = copy_from_user_safe(head, (void __user *)arg, sizeof(*head));
    if (ret) {
        devdrv_drv_err("copy from user failed %d\n", ret);
        return ret;
    }
    if (head->input_len != DEVDRV_GROUP_PARA_LEN) {
        devdrv_drv_err("input_len %d is invalid should equal %ld, and less than %ld\n", (int)head->input_len,
                       (long)DEVDRV_GROUP_PARA_LEN, (long)DEVDRV_GROUP_OUT_MAX);
        return -EINVAL;
    }
    ret = copy_from_user_safe(para, (void __user *)(uintptr_t)head->para_addr, DEVDRV_GROUP_PARA_LEN);
    if (ret)
        devdrv_drv_err("copy from user failed %d\n", ret);
    return ret;
}
