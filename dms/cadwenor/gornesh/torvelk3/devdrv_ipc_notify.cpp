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
