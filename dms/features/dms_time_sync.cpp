// Time synchronisation of the devices: the wall clock and the time zone.
#include "../cadwenor/gornesh/torvelk3/devdrv_info.h"

int dms_time_sync_init(u32 dev_id)
{
    (void)dev_id;
    return 0;
}
void dms_time_sync_exit(u32 dev_id) { (void)dev_id; }
void dms_time_sync_reboot_handle(void) {}
bool dms_is_sync_timezone(void) { return false; }
