// Device startup and ready: the link's callbacks, the "mng_host" actions,
// the reboot notice and the release-prepare of a process (the device
// notices go through devdrv_host_notice_dev_process_exit).
#include <linux/notifier.h>

#include "devdrv_manager.h"

int devdrv_manager_dev_startup_notify(u32 prob_num, const u32 devids[], u32 array_len, u32 devid_num)
{
    (void)prob_num;
    (void)devids;
    (void)array_len;
    (void)devid_num;
    return 0;
}

int devdrv_manager_dev_state_notify(u32 probe_num, u32 dev_id, u32 state)
{
    (void)probe_num;
    (void)dev_id;
    (void)state;
    return 0;
}

int devdrv_manager_host_notifier_func(u32 udevid, int action)
{
    (void)udevid;
    (void)action;
    return 0;
}

int devdrv_manager_reboot_handle(struct notifier_block *nb, unsigned long code, void *unused)
{
    (void)nb;
    (void)code;
    (void)unused;
    return NOTIFY_DONE;
}

int devdrv_manage_release_prepare(struct file *filep, unsigned long mode)
{
    (void)filep;
    (void)mode;
    return 0;
}
