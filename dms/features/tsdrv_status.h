#pragma once
// The TS status of each device (task scheduler 0 only): 0 working,
// 1 asleep, 2 failed, 3 initialising; 4 to 7 are stored as given.
#include <linux/types.h>

#define TSDRV_MAX_DEV 64
#define TSDRV_STATUS_MAX 7
#define TSDRV_STATUS_WORK 0
#define TSDRV_STATUS_SLEEP 1
#define TSDRV_STATUS_EXCEPTION 2
#define TSDRV_STATUS_INIT 3

#ifdef __cplusplus
extern "C" {
#endif
void tsdrv_status_init(void);
void tsdrv_set_ts_status(u32 devid, u32 tsid, u32 status);
u32 tsdrv_get_ts_status(u32 devid, u32 tsid);
u32 tsdrv_is_ts_work(u32 devid, u32 tsid);
u32 tsdrv_is_ts_sleep(u32 devid, u32 tsid);
#ifdef __cplusplus
}
#endif
