// Hot reset and power: row 2 of the sub-module table, the per-device
// hot-reset task and the reset notices of the unified-device module.
#include "../cadwenor/gornesh/torvelk3/devdrv_info.h"
#include "../core/dms_init.h"

int dms_power_init(void) { return 0; }
void dms_power_exit(void) {}
void dms_hotreset_task_exit(void) {}
int dms_hotreset_task_init(u32 dev_id)
{
    (void)dev_id;
    return 0;
}
int dms_notify_device_hotreset(u32 dev_id)
{
    (void)dev_id;
    return 0;
}
int dms_notify_pre_device_hotreset(u32 dev_id)
{
    (void)dev_id;
    return 0;
}
int dms_notify_single_device_cancel_hotreset(u32 dev_id)
{
    (void)dev_id;
    return 0;
}
