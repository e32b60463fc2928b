// The TS status table: single aligned u32 entries read and written
// without a lock.
#include <linux/compiler.h>
#include <linux/module.h>

#include "../cadwenor/gornesh/torvelk3/devdrv_log.h"
#include "tsdrv_status.h"

static u32 g_tsdrv_mng[TSDRV_MAX_DEV];

void tsdrv_status_init(void)
{
    u32 i;

    for (i = 0; i < TSDRV_MAX_DEV; i++)
        WRITE_ONCE(g_tsdrv_mng[i], TSDRV_STATUS_WORK);
}
EXPORT_SYMBOL(tsdrv_status_init);

void tsdrv_set_ts_status(u32 devid, u32 tsid, u32 status)
{
    if (devid >= TSDRV_MAX_DEV || tsid != 0 || status > TSDRV_STATUS_MAX) {
        devdrv_drv_err("devid:%u, tsid:%u, status:%u", devid, tsid, status);
        return;
    }
    WRITE_ONCE(g_tsdrv_mng[devid], status);
}
EXPORT_SYMBOL(tsdrv_set_ts_status);

u32 tsdrv_get_ts_status(u32 devid, u32 tsid)
{
    if (devid >= TSDRV_MAX_DEV || tsid != 0) {
        devdrv_drv_err("devid:%u, tsid:%u", devid, tsid);
        return TSDRV_STATUS_MAX;
    }
    return READ_ONCE(g_tsdrv_mng[devid]);
}
EXPORT_SYMBOL(tsdrv_get_ts_status);

u32 tsdrv_is_ts_work(u32 devid, u32 tsid)
{
    if (devid >= TSDRV_MAX_DEV || tsid != 0) {
        devdrv_drv_err("devid:%u, tsid:%u", devid, tsid);
        return 0;
    }
    return READ_ONCE(g_tsdrv_mng[devid]) == TSDRV_STATUS_WORK ? 1 : 0;
}
EXPORT_SYMBOL(tsdrv_is_ts_work);

u32 tsdrv_is_ts_sleep(u32 devid, u32 tsid)
{
    if (devid >= TSDRV_MAX_DEV || tsid != 0) {
        devdrv_drv_err("devid:%u, tsid:%u", devid, tsid);
        return 0;
    }
    return READ_ONCE(g_tsdrv_mng[devid]) == TSDRV_STATUS_SLEEP ? 1 : 0;
}
EXPORT_SYMBOL(tsdrv_is_ts_sleep);
