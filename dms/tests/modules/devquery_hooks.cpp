// Test hooks of the device-query units: the module-internal functions a
// test drives directly (chip map, share flag, hardware-exception hook,
// device-log dump, log-address announcements).
#include <linux/errno.h>
#include <linux/module.h>

#include "devdrv_info.h"
#include "devdrv_manager_query.h"
#include "devquery_hooks.h"

extern "C" {

int gq_chip_count(u32 *count) { return devdrv_manager_get_chip_count(count); }
EXPORT_SYMBOL(gq_chip_count);
int gq_chip_list(u32 *record) { return devdrv_manager_get_chip_list(record); }
EXPORT_SYMBOL(gq_chip_list);
int gq_device_from_chip(u32 *record) { return devdrv_manager_get_device_from_chip(record); }
EXPORT_SYMBOL(gq_device_from_chip);
int gq_chip_from_device(u32 *record) { return devdrv_manager_get_chip_from_device(record); }
EXPORT_SYMBOL(gq_chip_from_device);

int gq_set_share(u32 dev_id, u32 flag) { return set_device_share_flag(dev_id, flag); }
EXPORT_SYMBOL(gq_set_share);
u32 gq_get_share(u32 dev_id) { return get_device_share_flag(dev_id); }
EXPORT_SYMBOL(gq_get_share);

// The hook with the device record of dev_id (or none), with or without
// its drv ops.
void gq_hw_exception(int dev_id, u32 cause, int drop_ops)
{
    struct devdrv_info *info = dev_id < 0 ? NULL : devdrv_get_devdrv_info_array((u32)dev_id);
    struct devdrv_host_drv_ops *ops = info ? info->drv_ops : NULL;

    if (info && drop_ops)
        info->drv_ops = NULL;
    devdrv_driver_hardware_exception(info, cause);
    if (info)
        info->drv_ops = ops;
}
EXPORT_SYMBOL(gq_hw_exception);

int gq_devlog_dump(const void *request) { return devdrv_manager_devlog_dump(request); }
EXPORT_SYMBOL(gq_devlog_dump);

}  // extern "C"
