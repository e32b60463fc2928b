// Device records: filled by the device registry when devices come up.
// Until then the table stays empty: no record to name or release.
#include "devdrv_manager.h"

u32 devdrv_info_get_dev_id(struct devdrv_info *info)
{
    (void)info;
    return 0;
}

void devdrv_manager_free_dev_infos(void) {}
