// Random numbers from the kernel's blocking random device for other host
// modules, and the hardware-exception hook.
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/jiffies.h>
#include <linux/module.h>
#include <linux/sched.h>

#include "devdrv_info.h"
#include "devdrv_log.h"
#include "devdrv_manager_query.h"

#define DEVDRV_RANDOM_SLOW_TICKS 25

void devdrv_driver_hardware_exception(struct devdrv_info *info, u32 cause)
{
    if (!info || cause != 0 || !info->drv_ops)
        devdrv_drv_err("invalid input argument.\n");
}

// Interrupted and would-block reads are tried again until the caller is
// being killed; a read that gives nothing ends the fill, as an error.
int devdrv_get_random(char *buf, u32 len)
{
    unsigned long start;
    struct file *fp;
    u32 got = 0;
    int ret = 0;

    if (!buf || len == 0) {
        devdrv_drv_err("random is null or invalid len(%u).\n", len);
        return -EINVAL;
    }
    fp = filp_open("/dev/random", O_RDONLY, 0);
    if (IS_ERR_OR_NULL(fp)) {
        devdrv_drv_err("open file:/dev/random failed, file(%pK), errcode(%ld).\n", fp, PTR_ERR(fp));
        return -EINVAL;
    }
    start = jiffies;
    while (got < len) {
        loff_t pos = 0;
        ssize_t n = kernel_read(fp, buf + got, len - got, &pos);

        if (n == -ERESTARTSYS || n == -EAGAIN) {
            devdrv_drv_warn("kernel read continue, ret(%d).\n", (int)n);
            if (fatal_signal_pending(current)) {
                devdrv_drv_err("kernel read failed, ret(%d).\n", (int)n);
                ret = -EINVAL;
                break;
            }
            continue;
        }
        if (n <= 0) {
            devdrv_drv_err("kernel read failed, ret(%d).\n", (int)n);
            ret = -EINVAL;
            break;
        }
        got += (u32)n;
    }
    if (ret == 0 && time_after(jiffies, start + DEVDRV_RANDOM_SLOW_TICKS))
        devdrv_drv_warn("spend time : %u ms.\n", jiffies_to_msecs(jiffies - start));
    filp_close(fp, NULL);
    return ret;
}
EXPORT_SYMBOL(devdrv_get_random);
