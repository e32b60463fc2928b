// Power-management registrations of outside modules, the task scheduler's
// state messages and the periodic AI-core refresh.
#include "devdrv_info.h"

void devdrv_manager_pm_list_free(void) {}
int devdrv_refresh_aicore_info_init(u32 dev_id)
{
    (void)dev_id;
    return 0;
}
void devdrv_refresh_aicore_info_exit(u32 dev_id) { (void)dev_id; }
int devdrv_host_manager_device_exception(struct devdrv_info *info)
{
    (void)info;
    return 0;
}
int devdrv_host_manager_device_suspend(struct devdrv_info *info)
{
    (void)info;
    return 0;
}
int devdrv_host_manager_device_resume(struct devdrv_info *info)
{
    (void)info;
    return 0;
}
