// The manager record: created at the device manager's start and freed at
// its stop. Ioctl handlers run with it pinned, so the stop's free waits
// for the handlers inside and later calls find no record.
#include <linux/errno.h>
#include <linux/list.h>
#include <linux/rwsem.h>
#include <linux/slab.h>
#include <linux/spinlock.h>

#include <devdrv_interface.h>

#include "devdrv_manager.h"
#include "devdrv_pid_map.h"

static DECLARE_RWSEM(devdrv_manager_info_sem);
// Ioctl handlers run inside this one (read), apart from the record's own
// semaphore, which the handlers take themselves: a reader of a semaphore
// taking it again deadlocks once a writer waits between the two.
static DECLARE_RWSEM(devdrv_manager_ioctl_sem);

void devdrv_manager_ioctl_enter(void) { down_read(&devdrv_manager_ioctl_sem); }
void devdrv_manager_ioctl_exit(void) { up_read(&devdrv_manager_ioctl_sem); }

int devdrv_manager_info_init(void)
{
    struct dev_manager_info *info;

    info = (struct dev_manager_info *)kzalloc(sizeof(*info), GFP_KERNEL);
    if (!info)
        return -ENOMEM;
    spin_lock_init(&info->spinlock);
    spin_lock_init(&info->pm_list_lock);
    INIT_LIST_HEAD(&info->pm_list_header);
    info->plat_info = DEVDRV_PLATFORM_HOST;
    info->host_type = (u32)devdrv_get_host_type();
    info->drv_ops = devdrv_manager_get_drv_ops();
    devdrv_sign_list_init(info);
    devdrv_pid_map_init(info);
    down_write(&devdrv_manager_info_sem);
    dev_manager_info = info;
    up_write(&devdrv_manager_info_sem);
    return 0;
}

void devdrv_manager_info_free(void)
{
    struct dev_manager_info *info;

    down_write(&devdrv_manager_ioctl_sem);  // no handler inside
    down_write(&devdrv_manager_info_sem);
    info = dev_manager_info;
    dev_manager_info = NULL;
    up_write(&devdrv_manager_info_sem);
    up_write(&devdrv_manager_ioctl_sem);
    if (info) {
        devdrv_pid_map_free(info);
        devdrv_sign_list_free(info);
    }
    kfree(info);
}

struct dev_manager_info *devdrv_manager_info_get(void)
{
    down_read(&devdrv_manager_info_sem);
    return dev_manager_info;
}

void devdrv_manager_info_put(void) { up_read(&devdrv_manager_info_sem); }

struct devdrv_info *devdrv_manager_get_devdrv_info(u32 dev_id)
{
    struct dev_manager_info *info = dev_manager_info;
    struct devdrv_info *dev;
    unsigned long flags;

    if (!info || dev_id >= DEVDRV_MAX_DEVICE_NUM)
        return NULL;
    spin_lock_irqsave(&info->spinlock, flags);
    dev = info->dev_info[dev_id];
    spin_unlock_irqrestore(&info->spinlock, flags);
    return dev;
}
