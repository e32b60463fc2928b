// Test hooks built into a second build of the host device manager: a
// snapshot of a device record and the counts, the black box's reader side,
// occupancy, and the module-internal entry points the tests drive directly
// (both receive paths, the online ids, release-prepare and reboot).
#include <linux/errno.h>
#include <linux/io.h>
#include <linux/module.h>
#include <linux/semaphore.h>

#include "devdrv_info.h"
#include "device_probe.h"
#include "../../features/dms_time_sync.h"

extern "C" {

int gdev_snapshot(u32 dev_id, struct gdev_snap *out)
{
    struct devdrv_info *info = devdrv_get_devdrv_info_array(dev_id);

    if (!info || !out)
        return -ENODEV;
    memset(out, 0, sizeof(*out));
    spin_lock_bh(&info->spinlock);
    out->dev_ready = info->dev_ready;
    out->removed = info->removed;
    out->inuse_ai_core_num = info->inuse_ai_core_num;
    out->ai_core_broken_bitmap = info->ai_core_broken_bitmap;
    out->inuse_ai_cpu_num = info->inuse_ai_cpu_num;
    out->ai_cpu_broken_bitmap = info->ai_cpu_broken_bitmap;
    spin_unlock_bh(&info->spinlock);
    out->ai_subsys_broken_map = __atomic_load_n(&info->ai_subsys_broken_map, __ATOMIC_RELAXED);
    out->inited = info->inited;
    out->occupy_num = atomic_read(&info->occupy_num);
    out->dev_id = info->dev_id;
    out->ai_core_num = info->ai_core_num;
    out->ai_cpu_core_num = info->ai_cpu_core_num;
    out->die_id = info->die_id;
    out->chip_id = info->chip_id;
    out->capability = info->capability;
    out->shm_mapped = info->shm_vaddr != NULL;
    out->registered = devdrv_manager_get_devdrv_info(dev_id) == info;
    out->queue_open = devdrv_manager_get_no_trans_chan(dev_id) != NULL;
    out->record = info;
    return 0;
}
EXPORT_SYMBOL(gdev_snapshot);

int gdev_get_counts(struct gdev_counts *out)
{
    unsigned long flags;

    if (!dev_manager_info || !out)
        return -ENODEV;
    spin_lock_irqsave(&dev_manager_info->spinlock, flags);
    out->probe_num = dev_manager_info->probe_num;
    out->probe_bitmap = dev_manager_info->probe_device_bitmap;
    out->num_dev = dev_manager_info->num_dev;
    out->pf_num = dev_manager_info->pf_num;
    out->vf_num = dev_manager_info->vf_num;
    memcpy(out->device_status, dev_manager_info->device_status, sizeof(out->device_status));
    memcpy(out->dev_id_list, dev_manager_info->dev_id_list, sizeof(out->dev_id_list));
    spin_unlock_irqrestore(&dev_manager_info->spinlock, flags);
    return 0;
}
EXPORT_SYMBOL(gdev_get_counts);

// The reader's step: one semaphore unit per record, then the record.
// -EAGAIN when no unit is there (the slot holds nothing to wait for).
int gdev_bb_take(u32 slot, struct devdrv_black_box_user *out)
{
    struct semaphore *sem = devdrv_host_black_box_sem(slot);

    if (!sem)
        return -EINVAL;
    if (down_trylock(sem))
        return -EAGAIN;
    devdrv_host_black_box_get_exception(out, slot);
    return 0;
}
EXPORT_SYMBOL(gdev_bb_take);

// The store's end, as the device manager's stop runs it.
void gdev_bb_stop(void) { devdrv_manager_black_box_exit(); }
EXPORT_SYMBOL(gdev_bb_stop);

int gdev_bb_add(u32 devid, u32 code, u64 sec, u64 nsec, const void *data)
{
    return devdrv_host_black_box_add_exception(devid, code, sec, nsec, data);
}
EXPORT_SYMBOL(gdev_bb_add);

int gdev_occupy(u32 dev_id) { return devdrv_try_get_dev_info_occupy(devdrv_get_devdrv_info_array(dev_id)); }
EXPORT_SYMBOL(gdev_occupy);

void gdev_unoccupy(u32 dev_id) { devdrv_put_dev_info_occupy(devdrv_get_devdrv_info_array(dev_id)); }
EXPORT_SYMBOL(gdev_unoccupy);

// A read of the device's shared window, as the status readers make it.
// The word is read before the window's check: a device pulled out between
// the two reads answers all ones, which the check then refuses, so a read
// that succeeds always returns what the device presented.
int gdev_shm_read(u32 dev_id, u32 *magic)
{
    struct devdrv_info *info = devdrv_get_devdrv_info_array(dev_id);
    u32 word = 0;
    int ret;

    ret = devdrv_try_get_dev_info_occupy(info);
    if (ret)
        return ret;
    if (info->shm_head)
        word = readl((u8 __iomem *)info->shm_head);
    ret = devdrv_manager_shm_info_check(info);
    if (ret == 0 && magic)
        *magic = word;
    devdrv_put_dev_info_occupy(info);
    return ret;
}
EXPORT_SYMBOL(gdev_shm_read);

int gdev_rx_common(u32 dev_id, void *data, u32 in_len, u32 out_len, u32 *real_out_len)
{
    return devdrv_manager_rx_common_msg_process(dev_id, data, in_len, out_len, real_out_len);
}
EXPORT_SYMBOL(gdev_rx_common);

int gdev_rx_queue(u32 dev_id, void *data, u32 in_len, u32 out_len, u32 *real_out_len)
{
    return devdrv_manager_rx_msg_process(devdrv_manager_get_no_trans_chan(dev_id), data, in_len, out_len,
                                         real_out_len);
}
EXPORT_SYMBOL(gdev_rx_queue);

void gdev_online_update(u32 dev_id) { devdrv_manager_online_devid_update(dev_id); }
EXPORT_SYMBOL(gdev_online_update);

void gdev_online_del(u32 dev_id) { devdrv_manager_online_del_devids(dev_id); }
EXPORT_SYMBOL(gdev_online_del);

int gdev_release_prepare(struct file *filep, unsigned long mode) { return devdrv_manage_release_prepare(filep, mode); }
EXPORT_SYMBOL(gdev_release_prepare);

int gdev_register_again(u32 dev_id) { return devdrv_manager_register(devdrv_get_devdrv_info_array(dev_id)); }
EXPORT_SYMBOL(gdev_register_again);

int gdev_ready_msg(u32 dev_id, void *msg, u32 *ack_len)
{
    ((struct devdrv_manager_msg_info *)msg)->header.dev_id = dev_id;
    return devdrv_manager_device_ready(msg, ack_len);
}
EXPORT_SYMBOL(gdev_ready_msg);

int gdev_state_notify(u32 probe_num, u32 dev_id, u32 state)
{
    return devdrv_manager_dev_state_notify(probe_num, dev_id, state);
}
EXPORT_SYMBOL(gdev_state_notify);

int gdev_startup_notify(u32 probe_num, const u32 *ids, u32 array_len, u32 num)
{
    return devdrv_manager_dev_startup_notify(probe_num, ids, array_len, num);
}
EXPORT_SYMBOL(gdev_startup_notify);

// The manager's client announced again (the link tells every device).
int gdev_announce_client(void) { return devdrv_manager_init_common_chan(0); }
EXPORT_SYMBOL(gdev_announce_client);

int gdev_check_dump(const struct devdrv_black_box_user *req, u32 limit)
{
    return devdrv_manager_check_black_box_info(req, limit);
}
EXPORT_SYMBOL(gdev_check_dump);

void gdev_time_update(u32 dev_id) { set_time_need_update(dev_id); }
EXPORT_SYMBOL(gdev_time_update);

int gdev_h2d_devinfo(u32 dev_id, u64 *cycles)
{
    struct devdrv_info *info = devdrv_get_devdrv_info_array(dev_id);
    int ret;

    if (!info)
        return -ENODEV;
    ret = devdrv_manager_h2d_sync_get_devinfo(info);
    if (cycles)
        *cycles = info->osc_cycle_count;
    return ret;
}
EXPORT_SYMBOL(gdev_h2d_devinfo);

int gdev_h2d_resource(u32 dev_id, struct devdrv_resource_query *q) { return devdrv_manager_h2d_query_resource_info(dev_id, q); }
EXPORT_SYMBOL(gdev_h2d_resource);

u32 gdev_h2d_dmp_started(u32 dev_id) { return devdrv_manager_h2d_query_dmp_started(dev_id); }
EXPORT_SYMBOL(gdev_h2d_dmp_started);

int gdev_h2d_core_util(struct devdrv_core_utilization *p) { return devdrv_manager_h2d_sync_get_core_utilization(p); }
EXPORT_SYMBOL(gdev_h2d_core_util);

// A request as the device-information ioctls make it: the record is
// occupied across the device's answer, so its teardown waits for it.
int gdev_occupied_core_util(u32 dev_id, u32 *utilization)
{
    struct devdrv_info *info = devdrv_manager_get_devdrv_info(dev_id);
    struct devdrv_core_utilization para;
    int ret;

    ret = devdrv_try_get_dev_info_occupy(info);
    if (ret)
        return ret;
    memset(&para, 0, sizeof(para));
    para.dev_id = dev_id;
    ret = devdrv_manager_h2d_sync_get_core_utilization(&para);
    devdrv_put_dev_info_occupy(info);
    if (ret == 0 && utilization)
        *utilization = para.utilization;
    return ret;
}
EXPORT_SYMBOL(gdev_occupied_core_util);

int gdev_h2d_urd(u32 dev_id, u32 vfid, void *record) { return devdrv_manager_h2d_sync_urd_forward(dev_id, vfid, record, 0); }
EXPORT_SYMBOL(gdev_h2d_urd);

int gdev_notice_exit(u32 dev_id, u32 pid) { return devdrv_host_notice_dev_process_exit(dev_id, pid); }
EXPORT_SYMBOL(gdev_notice_exit);

}  // extern "C"
