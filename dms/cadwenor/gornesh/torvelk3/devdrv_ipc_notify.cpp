// The IPC-notification record of an open file (its commands come with the
// IPC notify ioctls).
#include <linux/errno.h>
#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/slab.h>

#include "devdrv_manager.h"

int devdrv_manager_ipc_notify_info_init(struct devdrv_manager_context *context)
{
    struct ipc_notify_info *ipc;

    ipc = (struct ipc_notify_info *)kzalloc(sizeof(*ipc), GFP_KERNEL);
    if (!ipc)
        return -ENOMEM;
    INIT_LIST_HEAD(&ipc->open_list_head);
    INIT_LIST_HEAD(&ipc->create_list_head);
    mutex_init(&ipc->info_mutex);
    context->ipc_notify_info = ipc;
    return 0;
}

void devdrv_manager_ipc_notify_info_free(struct devdrv_manager_context *context)
{
    struct ipc_notify_info *ipc = context->ipc_notify_info;

    if (!ipc)
        return;
    mutex_destroy(&ipc->info_mutex);
    kfree(ipc);
    context->ipc_notify_info = NULL;
}

// ---- the IPC-notify commands -------------------------------------------------------

#include <linux/fs.h>

#include "devdrv_log.h"
#include "devdrv_manager_query.h"

// Runs the command's operation under the read side of devdrv_ops_sem,
// which is released on every path so that fillers can take the write side.
static int devdrv_manager_ipc_notify_call(struct devdrv_manager_context *context, unsigned int cmd, unsigned long arg,
                                          u8 *para)
{
    struct devdrv_host_drv_ops *ops = devdrv_manager_get_drv_ops();
    void __user *uarg = (void __user *)arg;
    bool copy_back = false;
    int ret;

    devdrv_manager_ops_sem_down_read();
    if (!ops->ipc_notify_create || !ops->ipc_notify_open || !ops->ipc_notify_close || !ops->ipc_notify_destroy ||
        !ops->ipc_notify_set_pid || !ops->ipc_notify_record) {
        devdrv_manager_ops_sem_up_read();
        devdrv_drv_err("ipc notify function not init\n");
        return -EINVAL;
    }
    switch (cmd) {
    case DEVDRV_MANAGER_CMD(0x41):
        ret = ops->ipc_notify_create(context, uarg, para);
        break;
    case DEVDRV_MANAGER_CMD(0x42):
        ret = ops->ipc_notify_open(context, uarg, para);
        break;
    case DEVDRV_MANAGER_CMD(0x43):
        ret = ops->ipc_notify_close(context, para);
        copy_back = true;
        break;
    case DEVDRV_MANAGER_CMD(0x44):
        ret = ops->ipc_notify_destroy(context, para);
        copy_back = true;
        break;
    case DEVDRV_MANAGER_CMD(0x6D):
        ret = ops->ipc_notify_set_pid(context, para);
        break;
    case DEVDRV_MANAGER_CMD(0x6E):
        ret = ops->ipc_notify_record(context, para);
        break;
    default:
        devdrv_manager_ops_sem_up_read();
        devdrv_drv_err("invalid cmd, cmd = %d\n", (int)(cmd & 0xFF));
        return -EFAULT;
    }
    if (ret == 0 && copy_back) {
        ret = copy_to_user_safe(uarg, para, DEVDRV_IPC_NOTIFY_PARA_LEN);
        if (ret)
            devdrv_drv_err("copy to user failed. (cmd=%u; ret=%d).\n", cmd, ret);
    }
    devdrv_manager_ops_sem_up_read();
    return ret;
}

int devdrv_manager_ipc_notify_ioctl(struct file *filep, unsigned int cmd, unsigned long arg)
{
    struct devdrv_manager_context *context;
    u8 para[DEVDRV_IPC_NOTIFY_PARA_LEN];
    int ret;

    if (!filep || !filep->private_data) {
        devdrv_drv_err("filep is %s.\n", filep ? "OK" : "NULL");
        return -EINVAL;
    }
    context = (struct devdrv_manager_context *)filep->private_data;
    if (!context->ipc_notify_info) {
        devdrv_drv_err("context->ipc_notify_info is NULL.\n");
        return -ENODEV;
    }
    ret = copy_from_user_safe(para, (void __user *)arg, sizeof(para));
    if (ret) {
        devdrv_drv_err("copy from user failed, ret(%d).\n", ret);
        return -EFAULT;
    }
    para[DEVDRV_IPC_NAME_END] = 0;
    ret = devdrv_manager_ipc_notify_call(context, cmd, arg, para);
    memset(para + DEVDRV_IPC_NAME_OFFSET, 0, DEVDRV_IPC_NAME_END - DEVDRV_IPC_NAME_OFFSET + 1);
    return ret;
}
