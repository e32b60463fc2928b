// The device registry: the instance table (a record per device id, kept
// across removal and re-initialisation), the registered-device table of
// the manager record with its counts, occupancy of a record across
// sleeping calls, registration and the instance's start and teardown.
#include <linux/delay.h>
#include <linux/errno.h>
#include <linux/export.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/workqueue.h>

#include <devdrv_interface.h>

#include "../../../core/dms_event_config.h"
#include "../../../features/tsdrv_status.h"
#include "devdrv_info.h"
#include "devdrv_log.h"
#include "devdrv_manager_query.h"

#define DEVDRV_MODULE_DEVMNG 3
// Teardown waits for occupants in 1 ms steps and says so every 5 s.
#define DEVDRV_OCCUPY_WAIT_LOG_STEPS 5000
#define DEVDRV_TEARDOWN_SEM_TIMEOUT 1000

static struct devdrv_info *devdrv_info_array[DEVDRV_MAX_DEVICE_NUM];
static DEFINE_SPINLOCK(devdrv_spinlock);

u32 devdrv_info_get_dev_id(struct devdrv_info *info) { return info ? info->dev_id : 0; }

struct devdrv_info *devdrv_get_devdrv_info_array(u32 dev_id)
{
    struct devdrv_info *info;
    unsigned long flags;

    if (dev_id >= DEVDRV_MAX_DEVICE_NUM) {
        devdrv_drv_err("invalid dev_id(%u)\n", dev_id);
        return NULL;
    }
    // Looked up from timers too: interrupts stay off while it is held.
    spin_lock_irqsave(&devdrv_spinlock, flags);
    info = devdrv_info_array[dev_id];
    spin_unlock_irqrestore(&devdrv_spinlock, flags);
    return info;
}

void devdrv_set_devdrv_info_array(u32 dev_id, struct devdrv_info *info)
{
    unsigned long flags;

    if (dev_id >= DEVDRV_MAX_DEVICE_NUM) {
        devdrv_drv_err("wrong device id, dev_id = %d\n", (int)dev_id);
        return;
    }
    spin_lock_irqsave(&devdrv_spinlock, flags);
    devdrv_info_array[dev_id] = info;
    spin_unlock_irqrestore(&devdrv_spinlock, flags);
}

void devdrv_manager_set_devdrv_info(u32 dev_id)
{
    unsigned long flags;

    if (!dev_manager_info || dev_id >= DEVDRV_MAX_DEVICE_NUM) {
        devdrv_drv_err("invalid dev_id(%u), or dev_manager_info is NULL\n", dev_id);
        return;
    }
    spin_lock_irqsave(&dev_manager_info->spinlock, flags);
    dev_manager_info->dev_info[dev_id] = NULL;
    spin_unlock_irqrestore(&dev_manager_info->spinlock, flags);
}

bool devdrv_manager_is_pf_device(u32 dev_id) { return devdrv_get_pfvf_type_by_devid(dev_id) == 0; }

bool devdrv_manager_is_mdev_vm_mode(u32 dev_id) { return devdrv_is_mdev_vm_boot_mode(dev_id); }

// The record's spin lock orders the removed flag against new occupants:
// once teardown has set it, no caller gets in, and every caller that got
// in is counted before teardown looks at the count.
int devdrv_try_get_dev_info_occupy(struct devdrv_info *info)
{
    if (!info) {
        devdrv_drv_err("The dev_info is NULL\n");
        return -EFAULT;
    }
    spin_lock_bh(&info->spinlock);
    if (info->removed) {
        spin_unlock_bh(&info->spinlock);
        devdrv_drv_err("The dev_info has been remove.\n");
        return -EFAULT;
    }
    atomic_inc(&info->occupy_num);
    spin_unlock_bh(&info->spinlock);
    return 0;
}

// Fully ordered, so an occupant's accesses to the record come before the
// count teardown sees drop.
void devdrv_put_dev_info_occupy(struct devdrv_info *info)
{
    if (info)
        (void)atomic_dec_return(&info->occupy_num);
}

// A fully ordered read of the occupancy: what the occupants did is seen.
static int devdrv_occupy_count(struct devdrv_info *info) { return atomic_add_return(0, &info->occupy_num); }

int devdrv_manager_check_capability(u32 dev_id, u32 bit)
{
    struct devdrv_info *info = devdrv_get_devdrv_info_array(dev_id);

    if (!info) {
        devdrv_drv_err("dev_id(%u) get device info failed.\n", dev_id);
        return -EINVAL;
    }
    return (info->capability & (1U << (bit % 32))) ? 0 : -EOPNOTSUPP;
}
EXPORT_SYMBOL(devdrv_manager_check_capability);

// ---- counts

int devdrv_manager_set_devinfo_inc_devnum(u32 dev_id, struct devdrv_info *info)
{
    struct dev_manager_info *mgr = dev_manager_info;
    unsigned long flags;
    bool pf;

    if (dev_id >= DEVDRV_MAX_DEVICE_NUM || !info || !mgr) {
        devdrv_drv_err("invalid dev_id(%u), or dev_manager_info(%pK) or dev_info(%pK) is NULL\n", dev_id, mgr,
                       info);
        return -EINVAL;
    }
    pf = devdrv_manager_is_pf_device(dev_id);
    spin_lock_irqsave(&mgr->spinlock, flags);
    if (mgr->dev_info[dev_id]) {
        spin_unlock_irqrestore(&mgr->spinlock, flags);
        devdrv_drv_err("dev_info is not NULL, dev_id(%u)\n", dev_id);
        return -ENODEV;
    }
    if (mgr->num_dev >= DEVDRV_MAX_DEVICE_NUM) {
        u32 num = mgr->num_dev;
        spin_unlock_irqrestore(&mgr->spinlock, flags);
        devdrv_drv_err("wrong device num, num_dev(%u). dev_id(%u)\n", num, dev_id);
        return -EFAULT;
    }
    mgr->num_dev++;
    if (pf)
        mgr->pf_num++;
    else
        mgr->vf_num++;
    mgr->dev_info[dev_id] = info;
    mgr->dev_id_list[dev_id] = dev_id;
    spin_unlock_irqrestore(&mgr->spinlock, flags);
    return 0;
}

int devdrv_manager_reset_devinfo_dec_devnum(u32 dev_id)
{
    struct dev_manager_info *mgr = dev_manager_info;
    unsigned long flags;
    bool pf;

    if (dev_id >= DEVDRV_MAX_DEVICE_NUM || !mgr) {
        devdrv_drv_err("invalid dev_id(%u), or dev_manager_info is NULL\n", dev_id);
        return -EINVAL;
    }
    pf = devdrv_manager_is_pf_device(dev_id);
    spin_lock_irqsave(&mgr->spinlock, flags);
    if (!mgr->dev_info[dev_id]) {
        spin_unlock_irqrestore(&mgr->spinlock, flags);
        devdrv_drv_err("device(%u) is not registered.\n", dev_id);
        return -ENODEV;
    }
    if (mgr->num_dev == 0 || mgr->num_dev > DEVDRV_MAX_DEVICE_NUM) {
        u32 num = mgr->num_dev;
        spin_unlock_irqrestore(&mgr->spinlock, flags);
        devdrv_drv_err("wrong device num, num_dev(%u). dev_id(%u)\n", num, dev_id);
        return -EFAULT;
    }
    mgr->dev_info[dev_id] = NULL;
    mgr->dev_id_list[dev_id] = 0;
    mgr->num_dev--;
    if (pf) {
        if (mgr->pf_num)
            mgr->pf_num--;
    } else if (mgr->vf_num) {
        mgr->vf_num--;
    }
    mgr->device_status[dev_id] = 0;
    spin_unlock_irqrestore(&mgr->spinlock, flags);
    return 0;
}

// ---- registration

static int devdrv_manager_get_dev_resource(struct devdrv_info *info)
{
    struct devdrv_pci_dev_info pci = {};
    int ret;

    ret = devdrv_get_pci_dev_info(info->pci_dev_id, &pci, 0);
    if (ret) {
        devdrv_drv_err("devdrv_get_pci_dev_info failed. dev_id(%u)\n", info->dev_id);
        return -EBUSY;
    }
    // The PCI location: bus and device number, then the function.
    info->pdata->pci_location_bus_dev = (u16)(pci.bus_no | ((u16)pci.device_no << 8));
    info->pdata->pci_location_fn = pci.function_no;
    return 0;
}

static int devdrv_manager_send_devid(struct devdrv_info *info)
{
    struct devdrv_manager_msg_info msg;
    u32 out_len = 0;
    int ret;

    memset(&msg, 0, sizeof(msg));
    msg.header.dev_id = info->dev_id;
    msg.header.msg_id = DEVDRV_MANAGER_CHAN_H2D_SEND_DEVID;
    msg.header.valid = DEVDRV_MANAGER_MSG_VALID;
    msg.header.result = (u16)DEVDRV_MANAGER_MSG_INVALID_RESULT;
    ret = devdrv_common_msg_send(info->pci_dev_id, &msg, sizeof(msg), sizeof(msg), &out_len,
                                 DEVDRV_COMMON_MSG_DEVMNG);
    if (ret || msg.header.result != 0) {
        devdrv_drv_err("send dev_id(%u) to device(%u) failed, ret(%d)\n", info->dev_id, info->pci_dev_id, ret);
        return -EFAULT;
    }
    return 0;
}

int devdrv_manager_register(struct devdrv_info *info)
{
    int ret;

    if (!info) {
        devdrv_drv_err("devdrv manager has not initialized\n");
        return -EINVAL;
    }
    if (devdrv_manager_get_devdrv_info(info->dev_id)) {
        devdrv_drv_err("device(%u) has already registered\n", info->dev_id);
        return -ENODEV;
    }
    if (!info->pdata || devdrv_manager_get_dev_resource(info)) {
        devdrv_drv_err("devdrv manager get device(%u) resource failed\n", info->dev_id);
        return -EINVAL;
    }
    info->drv_ops = devdrv_manager_get_drv_ops();
    if (devdrv_manager_set_devinfo_inc_devnum(info->dev_id, info)) {
        devdrv_drv_err("devdrv_manager_set_devinfo_inc_devnum failed, deviceid : %u\n", info->dev_id);
        return -EINVAL;
    }
    if (devdrv_manager_send_devid(info)) {
        devdrv_drv_err("send devid to device(%u) failed.\n", info->dev_id);
        (void)devdrv_manager_reset_devinfo_dec_devnum(info->dev_id);
        return -EINVAL;
    }
    if (dms_device_register(info)) {
        devdrv_drv_err("Dms device register failed. (dev_id=%u)\n", info->dev_id);
        (void)devdrv_manager_reset_devinfo_dec_devnum(info->dev_id);
        return -EINVAL;
    }
    ret = devdrv_set_module_init_finish(info->dev_id, DEVDRV_MODULE_DEVMNG);
    if (ret) {
        devdrv_drv_err("set module init finish failed, dev_id = %u\n", info->dev_id);
        dms_device_unregister(info);
        (void)devdrv_manager_reset_devinfo_dec_devnum(info->dev_id);
        return -EINVAL;
    }
    return 0;
}
EXPORT_SYMBOL(devdrv_manager_register);

void devdrv_manager_unregister(struct devdrv_info *info)
{
    if (!info || !dev_manager_info || info->dev_id >= DEVDRV_MAX_DEVICE_NUM) {
        devdrv_drv_err("dev_info(%pK) or dev_manager_info(%pK) is NULL, dev_id(%u)\n", info, dev_manager_info,
                       info ? info->dev_id : DEVDRV_MAX_DEVICE_NUM);
        return;
    }
    if (!devdrv_manager_get_devdrv_info(info->dev_id)) {
        devdrv_drv_err("device(%u) is not initialized\n", info->dev_id);
        return;
    }
    if (devdrv_manager_reset_devinfo_dec_devnum(info->dev_id)) {
        devdrv_drv_err("devdrv_manager_unregister device(%u) fail !!!!!!!\n", info->dev_id);
        return;
    }
    dms_device_unregister(info);
}
EXPORT_SYMBOL(devdrv_manager_unregister);

// ---- records

struct devdrv_info *devdrv_manager_dev_info_alloc(u32 dev_id)
{
    struct devdrv_info *info;
    int ret;

    info = (struct devdrv_info *)kzalloc(sizeof(*info), GFP_KERNEL);
    if (!info) {
        devdrv_drv_err("kzalloc dev_info failed. dev_id(%u)\n", dev_id);
        return NULL;
    }
    mutex_init(&info->lock);
    spin_lock_init(&info->spinlock);
    atomic_set(&info->occupy_num, 0);
    info->dev_id = dev_id;
    info->pci_dev_id = dev_id;
    ret = devmng_shm_init(info);
    if (ret) {
        kfree(info);
        devdrv_drv_err("dev_id[%u] devmng_shm_init fail, ret[%d]\n", dev_id, ret);
        return NULL;
    }
    return info;
}

static void devdrv_manager_free_record(struct devdrv_info *info)
{
    devmng_shm_uninit(info);
    kfree(info->pdata);
    info->pdata = NULL;
    kfree(info);
}

int devdrv_manager_init_instance(u32 dev_id, struct device *dev)
{
    struct devdrv_info *info;
    bool fresh = false;
    int ret;

    if (dev_id >= DEVDRV_MAX_DEVICE_NUM) {
        devdrv_drv_err("invalid dev_id(%u)\n", dev_id);
        return -EINVAL;
    }
    info = devdrv_get_devdrv_info_array(dev_id);
    if (info) {
        if (info->inited) {
            // Added twice without a removal: the instance is up already.
            devdrv_drv_info("dev_id(%u) instance already up.\n", dev_id);
            return 0;
        }
        ret = devmng_shm_init(info);
        if (ret)
            return ret;
        devdrv_drv_info("dev_id(%u) repeat init instance.\n", dev_id);
    } else {
        info = devdrv_manager_dev_info_alloc(dev_id);
        if (!info) {
            devdrv_drv_err("dev_id(%u) alloc info mem fail.\n", dev_id);
            return -ENOMEM;
        }
        fresh = true;
    }
    spin_lock_bh(&info->spinlock);
    info->dev_ready = 0;
    spin_unlock_bh(&info->spinlock);
    info->capability = 0;
    info->dev = dev;
    sema_init(&info->sem, 0);
    info->dmp_started = 0;
    (void)set_device_share_flag(dev_id, 0);
    tsdrv_set_ts_status(dev_id, 0, TSDRV_STATUS_INIT);
    if (fresh) {
        info->pdata = (struct devdrv_platform_data *)kzalloc(sizeof(*info->pdata), GFP_KERNEL);
        if (!info->pdata) {
            devdrv_manager_free_record(info);
            return -ENOMEM;
        }
        info->pdata->ts_num = 1;
        devdrv_set_devdrv_info_array(dev_id, info);
    }
    devdrv_manager_set_no_trans_chan(dev_id, NULL);
    INIT_WORK(&info->work, devdrv_manager_dev_ready_work);
    ret = devdrv_manager_init_common_chan(dev_id);
    if (ret) {
        devdrv_drv_err("common chan init failed. (dev_id=%u)\n", dev_id);
        devdrv_set_devdrv_info_array(dev_id, NULL);
        devdrv_manager_free_record(info);
        return ret;
    }
    info->inited = 1;
    devdrv_check_start_arm(dev_id);
    devdrv_manager_online_devid_update(dev_id);
    devdrv_drv_info("devdrv_manager_init_instance dev_id :%u OUT !\n", dev_id);
    return 0;
}

// Waits for every caller that occupies the record. The window under them
// stays mapped until the last one has left, however long that takes.
static u32 devdrv_manager_wait_occupants(struct devdrv_info *info)
{
    u32 waits = 0;

    while (devdrv_occupy_count(info) != 0) {
        msleep(1);
        waits++;
        if (waits % DEVDRV_OCCUPY_WAIT_LOG_STEPS == 0)
            devdrv_drv_warn("dev_id(%u) still occupied. (occupy_num=%d; waited_ms=%u)\n", info->dev_id,
                            atomic_read(&info->occupy_num), waits);
    }
    return waits;
}

// Stops what the instance's start set going (start check, periodic work,
// channels) and takes the device out of the registered table.
static void devdrv_manager_instance_stop(struct devdrv_info *info)
{
    u32 dev_id = info->dev_id;
    void *chan;

    devdrv_check_start_stop(dev_id);
    dms_time_sync_exit(dev_id);
    devdrv_refresh_aicore_info_exit(dev_id);
    devdrv_manager_uninit_common_chan(dev_id);
    chan = devdrv_manager_get_no_trans_chan(dev_id);
    if (chan) {
        (void)devdrv_set_msg_chan_priv(chan, NULL);
        (void)devdrv_pcimsg_free_non_trans_queue(chan);
        devdrv_manager_set_no_trans_chan(dev_id, NULL);
    }
    devdrv_manager_unregister(info);
    info->inited = 0;
}

int devdrv_manager_uninit_instance(u32 dev_id)
{
    struct devdrv_info *info = NULL;
    int prev_ready;
    u32 waits;

    if (dev_id < DEVDRV_MAX_DEVICE_NUM)
        info = devdrv_get_devdrv_info_array(dev_id);
    if (!info || !info->inited) {
        devdrv_drv_err("get sema timeout,the ready of device is not ok, dev_id:%u. dev_info = %pK.\n", dev_id,
                       info);
        return -EINVAL;
    }
    // No new occupant and no ready message from here on (dev_ready -1
    // refuses a late one); the ready work is settled before anything is
    // taken away, so it cannot clear the flag behind this teardown.
    spin_lock_bh(&info->spinlock);
    info->removed = 1;
    prev_ready = info->dev_ready;
    info->dev_ready = -1;
    spin_unlock_bh(&info->spinlock);
    info->dmp_started = 0;
    cancel_work_sync(&info->work);
    spin_lock_bh(&info->spinlock);
    info->removed = 1;
    spin_unlock_bh(&info->spinlock);

    waits = devdrv_manager_wait_occupants(info);
    devmng_shm_uninit(info);
    if (prev_ready > 0 && down_timeout(&info->sem, DEVDRV_TEARDOWN_SEM_TIMEOUT))
        devdrv_drv_err("devid %d get sema from init instance timeout, ret:%d\n", (int)dev_id, -ETIME);
    devdrv_drv_info("dev_id(%u) wait ioctrl retry_cnt %d.\n", dev_id, (int)waits);
    devdrv_manager_instance_stop(info);
    devdrv_manager_online_del_devids(dev_id);
    if (!devdrv_manager_is_pf_device(dev_id) && dev_manager_info) {
        unsigned long flags;
        spin_lock_irqsave(&dev_manager_info->spinlock, flags);
        dev_manager_info->device_status[dev_id] = 0;
        spin_unlock_irqrestore(&dev_manager_info->spinlock, flags);
    }
    return 0;
}

// Module stop: an instance still up is stopped first (so no timer, work or
// channel handler outlives its record), then every record is freed.
void devdrv_manager_uninit_devinfo(void)
{
    u32 i;

    for (i = 0; i < DEVDRV_MAX_DEVICE_NUM; i++) {
        struct devdrv_info *info = devdrv_get_devdrv_info_array(i);

        if (!info)
            continue;
        if (info->inited) {
            spin_lock_bh(&info->spinlock);
            info->removed = 1;
            info->dev_ready = -1;
            spin_unlock_bh(&info->spinlock);
            cancel_work_sync(&info->work);
            (void)devdrv_manager_wait_occupants(info);
            devdrv_manager_instance_stop(info);
        }
        devdrv_set_devdrv_info_array(i, NULL);
        devdrv_manager_free_record(info);
    }
}

void devdrv_manager_free_dev_infos(void) { devdrv_manager_uninit_devinfo(); }
