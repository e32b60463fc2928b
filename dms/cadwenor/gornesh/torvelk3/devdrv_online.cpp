// Online device ids: the fifo of ids that came online since the last
// fetch, the node's poll and the fetch ioctl. The fifo lives from the
// device manager's start to its stop.
#include <linux/errno.h>
#include <linux/kfifo.h>
#include <linux/poll.h>
#include <linux/spinlock.h>
#include <linux/wait.h>

#include "devdrv_container.h"
#include "devdrv_info.h"
#include "devdrv_log.h"
#include "devdrv_manager.h"
#include "devdrv_online.h"

#define DEVDRV_ONLINE_NO_ID DEVDRV_MAX_DEVICE_NUM

// Outlives the manager record at the stop, so it is kept apart from it.
static struct kfifo devdrv_devid_kfifo;
static DEFINE_SPINLOCK(devdrv_online_fifo_lock);
static DECLARE_WAIT_QUEUE_HEAD(devid_upgrade_waitq);
// Written under the fifo lock: raised with every stored id, cleared by the
// drain that takes the ids, so a poller never misses an id stored after
// a fetch's drain.
static int devid_upgrade_flag;

int devdrv_manager_online_kfifo_alloc(void)
{
    return kfifo_alloc(&devdrv_devid_kfifo, DEVDRV_ONLINE_FIFO_SIZE, GFP_KERNEL);
}

void devdrv_manager_online_kfifo_free(void)
{
    spin_lock_bh(&devdrv_online_fifo_lock);
    devid_upgrade_flag = 0;
    spin_unlock_bh(&devdrv_online_fifo_lock);
    kfifo_free(&devdrv_devid_kfifo);
}

static int devdrv_manager_online_save_devids_locked(u32 dev_id)
{
    if (kfifo_avail(&devdrv_devid_kfifo) < sizeof(u32))
        return -ENOMEM;
    kfifo_in(&devdrv_devid_kfifo, &dev_id, sizeof(dev_id));
    return 0;
}

static int devdrv_manager_online_save_devids(u32 dev_id)
{
    int ret;

    spin_lock_bh(&devdrv_online_fifo_lock);
    ret = devdrv_manager_online_save_devids_locked(dev_id);
    spin_unlock_bh(&devdrv_online_fifo_lock);
    if (ret)
        devdrv_drv_err("dev_id(%u) kfifo_avail failed, maybe user thread exit.\n", dev_id);
    return ret;
}

void devdrv_manager_online_devid_update(u32 dev_id)
{
    int ret;

    if (!devdrv_manager_is_pf_device(dev_id))
        return;
    ret = devdrv_manager_online_save_devids(dev_id);
    if (ret)
        devdrv_drv_err("devdrv_save_devid failed, ret = %d.\n", ret);
    spin_lock_bh(&devdrv_online_fifo_lock);
    devid_upgrade_flag = 1;
    spin_unlock_bh(&devdrv_online_fifo_lock);
    wake_up_interruptible_all(&devid_upgrade_waitq);
}

void devdrv_manager_online_del_devids(u32 dev_id)
{
    u32 kept[DEVDRV_MAX_DEVICE_NUM];
    u32 n = 0;
    u32 id;
    u32 i;

    if (!devdrv_manager_is_pf_device(dev_id))
        return;
    spin_lock_bh(&devdrv_online_fifo_lock);
    while (kfifo_len(&devdrv_devid_kfifo) >= sizeof(u32)) {
        if (kfifo_out(&devdrv_devid_kfifo, &id, sizeof(id)) != sizeof(id))
            break;
        if (n < DEVDRV_MAX_DEVICE_NUM)
            kept[n++] = id;
    }
    kfifo_reset(&devdrv_devid_kfifo);
    for (i = 0; i < n; i++)
        if (kept[i] != dev_id && devdrv_manager_online_save_devids_locked(kept[i]))
            break;
    spin_unlock_bh(&devdrv_online_fifo_lock);
}

int devdrv_manager_online_get_devids(struct file *filep, unsigned int cmd, unsigned long arg)
{
    u32 ids[DEVDRV_MAX_DEVICE_NUM];
    u32 n = 0;
    u32 i;
    int ret;

    (void)filep;
    (void)cmd;
    if (devdrv_manager_container_is_in_container()) {
        devdrv_drv_err("device online interface is not support container\n");
        return -EPERM;
    }
    for (i = 0; i < DEVDRV_MAX_DEVICE_NUM; i++)
        ids[i] = DEVDRV_ONLINE_NO_ID;
    spin_lock_bh(&devdrv_online_fifo_lock);
    while (n < DEVDRV_MAX_DEVICE_NUM && kfifo_len(&devdrv_devid_kfifo) >= sizeof(u32) &&
           kfifo_out(&devdrv_devid_kfifo, &ids[n], sizeof(u32)) == sizeof(u32))
        n++;
    devid_upgrade_flag = kfifo_len(&devdrv_devid_kfifo) ? 1 : 0;
    spin_unlock_bh(&devdrv_online_fifo_lock);

    if (copy_to_user_safe((void __user *)arg, ids, sizeof(ids)) == 0)
        return 0;
    devdrv_drv_err("copy_to_user_safe failed\n");
    // Nothing fetched is lost: the ids go back in their order and the
    // flag says so again.
    ret = -EFAULT;
    for (i = 0; i < n; i++) {
        int err = devdrv_manager_online_save_devids(ids[i]);
        if (err) {
            devdrv_drv_err("devdrv_manager_online_save_devids failed, ret(%d)\n", err);
            ret = err;
            break;
        }
    }
    spin_lock_bh(&devdrv_online_fifo_lock);
    if (kfifo_len(&devdrv_devid_kfifo))
        devid_upgrade_flag = 1;
    spin_unlock_bh(&devdrv_online_fifo_lock);
    if (n)
        wake_up_interruptible_all(&devid_upgrade_waitq);
    return ret;
}

__poll_t devdrv_manager_poll(struct file *filep, struct poll_table_struct *wait)
{
    int flag;

    if (devdrv_manager_container_is_in_container()) {
        devdrv_drv_err("device online poll interface is not support container\n");
        return EPOLLERR;
    }
    if (wait)
        poll_wait(filep, &devid_upgrade_waitq, wait);
    spin_lock_bh(&devdrv_online_fifo_lock);
    flag = devid_upgrade_flag;
    spin_unlock_bh(&devdrv_online_fifo_lock);
    return flag ? (EPOLLIN | EPOLLRDNORM) : 0;
}
