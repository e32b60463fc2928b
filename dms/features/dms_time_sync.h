#pragma once
// Time synchronisation records of the devices.
#include <linux/mutex.h>
#include <linux/types.h>

#define DMS_TZ_BUF_LEN 16384
#define DMS_TIME_MSG_WALL 17
#define DMS_TIME_MSG_TIMEZONE 18
#define DMS_TZ_STATE_ACTIVE 2
#define DMS_TZ_STATE_STARTED 3
#define DMS_TZ_STATE_STOPPED 4

struct dms_time_sync_info {
    u32 stop_flag;
    u32 node_id;
    u8 *old_tz;
    u8 *new_tz;
    struct mutex time_sync_lock;
    u32 tz_state;
    u32 update_flag;
    u64 last_sec;
    bool registered;  // the timer task is registered under node_id
};

// The payload of the wall-time message.
struct dms_time_info {
    u32 dev_id;
    u32 jump_flag;
    s64 tv_sec;
    s64 tv_nsec;
};

struct dms_time_sync_info *dms_get_time_sync_info(u32 dev_id);
void set_time_need_update(u32 dev_id);
void clear_time_update_flag(u32 dev_id);
u32 get_time_update_flag(u32 dev_id);
int dms_heartbeat_is_stop(u32 dev_id);
int dms_time_sync_info_init(u32 dev_id);
void dms_time_sync_info_free(u32 dev_id);
int dms_wall_time_sync(u32 dev_id);
int dms_time_read_timezone(u32 dev_id, u8 *buf, u16 *len);
int dms_send_timezone(u32 dev_id, const u8 *file, u16 len);
int dms_timezone_sync(u32 dev_id, struct dms_time_sync_info *t);
