#pragma once
// Suspend and resume registrations of outside host modules, and the
// AI-core report update.
#include <linux/list.h>
#include <linux/types.h>

struct devdrv_pm {
    int (*suspend)(u32 devid, u32 reason);  // reason 1 suspend, 2 device exception
    void (*resume)(u32 devid);
    u32 reserved;
    struct list_head list;
};

#ifdef __cplusplus
extern "C" {
#endif
struct devdrv_pm *devdrv_manager_register_pm(int (*suspend)(u32 devid, u32 reason), void (*resume)(u32 devid));
void devdrv_manager_unregister_pm(struct devdrv_pm *pm);
#ifdef __cplusplus
}
#endif
// Folds a report (task-scheduler, AI CPU, AI core and a fourth word) into
// the registered device's record.
void devdrv_update_aicore_info(u32 dev_id, const u32 *report);
