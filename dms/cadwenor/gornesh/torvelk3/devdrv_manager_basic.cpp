// Basic device-manager queries: the platform kind (slot 3) and the
// container command (slot 58).
#include <linux/errno.h>
#include <linux/fs.h>

#include "devdrv_container.h"
#include "devdrv_log.h"
#include "devdrv_manager.h"

int devdrv_get_platformInfo(u32 *info)
{
    if (!info)
        return -EINVAL;
    *info = DEVDRV_PLATFORM_HOST;
    return 0;
}

int devdrv_manager_ioctl_get_plat_info(struct file *filep, unsigned int cmd, unsigned long arg)
{
    u32 plat = dev_manager_info->plat_info;
    int ret;

    (void)filep;
    (void)cmd;
    ret = copy_to_user_safe((void __user *)arg, &plat, sizeof(plat));
    if (ret)
        devdrv_drv_err("copy_to_user_safe failed, ret(%d).\n", ret);
    return ret;
}

int devdrv_manager_container_cmd(struct file *filep, unsigned int cmd, unsigned long arg)
{
    (void)cmd;
    return devdrv_manager_container_process(filep, arg);
}
