// The share flag of each physical device: set through the unified-device
// module, which enforces it, and kept here so that it can be read back.
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/sched.h>

#include <yorbane.h>

#include "devdrv_container.h"
#include "devdrv_log.h"
#include "devdrv_manager.h"
#include "devdrv_manager_query.h"

// Reads or sets a per-device flag through one ioctl, whose opcode picks the direction. A set goes
// to the unified-device module first and reaches the local array only if that succeeds, so a
// failed set leaves the old value to be read.
#define DEVDRV_SHARE_READ 0
#define DEVDRV_SHARE_SET 1

// Indexed by physical id; every flag reads 0 until it is first set.
static u32 g_device_share_flag[DEVDRV_MAX_DEVICE_NUM];

// dev_id indexes the array directly, so callers must keep it below DEVDRV_MAX_DEVICE_NUM, as the
// ioctl path does.
int set_device_share_flag(u32 dev_id, u32 flag)
{
    int ret = uda_set_dev_share(dev_id, flag);

    if (ret) {
        devdrv_drv_err("uda set dev share failed. (ret=%d)\n", ret);
        return ret;
    }
    // No lock guards the array; this pairs with the READ_ONCE in the getter so that each flag is
    // loaded and stored whole.
    WRITE_ONCE(g_device_share_flag[dev_id], flag);
    return 0;
}

u32 get_device_share_flag(u32 dev_id) { return READ_ONCE(g_device_share_flag[dev_id]); }

static int devdrv_proc_dev_share_opcode(unsigned long arg, struct devdrv_share_para *para)
{
    int ret;

    if (para->devid >= DEVDRV_MAX_DEVICE_NUM) {
        devdrv_drv_err("Invalid device id. (device_id=%u)\n", para->devid);
        return -ENODEV;
    }
    // The id is a physical one: a container reaches only its own devices.
    if (devdrv_manager_container_is_in_container() && !uda_task_can_access_udevid_inherit(current, para->devid)) {
        devdrv_drv_err("device phyid %u is not belong to current docker\n", para->devid);
        return -EFAULT;
    }
    switch (para->opcode) {
    case DEVDRV_SHARE_READ:
        para->flag = get_device_share_flag(para->devid);
        // The whole parameter block goes back to the address it came from, now with the flag
        // filled in.
        ret = copy_to_user_safe((void __user *)arg, para, sizeof(*para));
        if (ret)
            devdrv_drv_err("Copy to user failed. (ret=%d)\n", ret);
        return ret;
    case DEVDRV_SHARE_SET:
        // The flag is unsigned, so only 0 and 1 pass.
        if (para->flag > 1) {
            devdrv_drv_err("Device share flag is invalid. (flag=%d)\n", (int)para->flag);
            return -EFAULT;
        }
        return set_device_share_flag(para->devid, para->flag);
    default:
        devdrv_drv_err("Ioctl opcode is invalid. (opcode=%u)\n", para->opcode);
        return -EINVAL;
    }
}

int devdrv_manager_config_device_share(struct file *filep, unsigned int cmd, unsigned long arg)
{
    struct devdrv_share_para para;
    int ret;

    (void)filep;
    (void)cmd;
    ret = copy_from_user_safe(&para, (void __user *)arg, sizeof(para));
    if (ret) {
        devdrv_drv_err("Copy from user failed. (ret=%d)\n", ret);
        return ret;
    }
    ret = devdrv_proc_dev_share_opcode(arg, &para);
    if (ret) {
        devdrv_drv_err("Proc device share opcode failed. (ret=%d)\n", ret);
        return ret;
    }
    return 0;
}
