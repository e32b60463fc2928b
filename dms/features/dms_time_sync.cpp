// Time synchronisation of the devices: a 6000 ms task per ready physical
// device sends the host's wall-clock time (message 17) and, when the
// time-zone file changed or an update was asked for, the file in 500-byte
// chunks (message 18). Also the heartbeat test and the reboot's stop step.
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/ktime.h>
#include <linux/mutex.h>
#include <linux/slab.h>

#include <devdrv_interface.h>
#include <ravelund.h>

#include "../cadwenor/gornesh/torvelk3/devdrv_info.h"
#include "../cadwenor/gornesh/torvelk3/devdrv_log.h"
#include "../core/dms_timer.h"
#include "dms_time_sync.h"

#define DMS_TIME_SYNC_PERIOD_MS 6000
#define DMS_TIME_JUMP_SECONDS 6
#define DMS_TIME_MSG_PAYLOAD_OFFSET 12
#define DMS_TIME_MSG_PAYLOAD_LEN 500
#define DMS_TIME_WALL_RESULT 26
#define DMS_LOCALTIME_PATH "/etc/localtime"
#define DMS_TZ_CHUNK_FIRST 0x8000
#define DMS_TZ_CHUNK_LAST 0x4000
#define DMS_TZ_LEN_MASK 0x3FFF
#define DMS_NODE_NONE 0xFFFFFFFFU

static struct dms_time_sync_info g_dms_time_sync_info[DEVDRV_MAX_DEVICE_NUM];

static bool dms_time_sync_is_vf(u32 dev_id) { return devdrv_get_pfvf_type_by_devid(dev_id) == 1; }

struct dms_time_sync_info *dms_get_time_sync_info(u32 dev_id) { return &g_dms_time_sync_info[dev_id]; }

void set_time_need_update(u32 dev_id) { WRITE_ONCE(g_dms_time_sync_info[dev_id].update_flag, 1); }
void clear_time_update_flag(u32 dev_id) { WRITE_ONCE(g_dms_time_sync_info[dev_id].update_flag, 0); }
u32 get_time_update_flag(u32 dev_id) { return READ_ONCE(g_dms_time_sync_info[dev_id].update_flag); }

int dms_heartbeat_is_stop(u32 dev_id)
{
    // The device-interface registry follows each device's heartbeat.
    return torvel_intf_get_heartbeat(dev_id) ? 0 : 1;
}

int dms_time_sync_info_init(u32 dev_id)
{
    struct dms_time_sync_info *t = &g_dms_time_sync_info[dev_id];

    dms_time_sync_info_free(dev_id);
    t->old_tz = (u8 *)kzalloc(DMS_TZ_BUF_LEN, GFP_KERNEL);
    if (!t->old_tz) {
        dms_err("Kzalloc return NULL, failed to alloc mem for old localtime.\n");
        return -ENOMEM;
    }
    t->new_tz = (u8 *)kzalloc(DMS_TZ_BUF_LEN, GFP_KERNEL);
    if (!t->new_tz) {
        dms_err("Kzalloc return NULL, failed to alloc mem for new localtime.\n");
        kfree(t->old_tz);
        t->old_tz = NULL;
        return -ENOMEM;
    }
    WRITE_ONCE(t->stop_flag, 0);
    WRITE_ONCE(t->tz_state, DMS_TZ_STATE_STARTED);
    mutex_init(&t->time_sync_lock);
    t->node_id = DMS_NODE_NONE;
    t->last_sec = 0;
    return 0;
}

void dms_time_sync_info_free(u32 dev_id)
{
    struct dms_time_sync_info *t = &g_dms_time_sync_info[dev_id];

    kfree(t->old_tz);
    t->old_tz = NULL;
    kfree(t->new_tz);
    t->new_tz = NULL;
}

static void dms_time_msg_init(u8 *msg, u32 dev_id, u32 msg_id, u16 result)
{
    u16 valid = DEVDRV_MANAGER_MSG_VALID;

    memset(msg, 0, DEVDRV_MANAGER_MSG_LEN);
    memcpy(msg, &dev_id, sizeof(dev_id));
    memcpy(msg + 4, &msg_id, sizeof(msg_id));
    memcpy(msg + 8, &valid, sizeof(valid));
    memcpy(msg + 10, &result, sizeof(result));
}

static int dms_time_msg_send(u32 dev_id, u8 *msg, u16 *result)
{
    u32 out_len = 0;
    int ret;

    ret = devdrv_common_msg_send(dev_id, msg, DEVDRV_MANAGER_MSG_LEN, DEVDRV_MANAGER_MSG_LEN, &out_len,
                                 DEVDRV_COMMON_MSG_DEVMNG);
    memcpy(result, msg + 10, sizeof(*result));
    return ret;
}

int dms_wall_time_sync(u32 dev_id)
{
    struct dms_time_sync_info *t = &g_dms_time_sync_info[dev_id];
    struct dms_time_info *info;
    struct timespec64 now;
    u8 msg[DEVDRV_MANAGER_MSG_LEN];
    u16 result = 0;
    int ret;

    info = (struct dms_time_info *)kzalloc(sizeof(*info), GFP_ATOMIC);
    if (!info) {
        dms_err("Kmalloc in time event fail once, give up sync time to device. (dev_id=%u)\n", dev_id);
        return 0;
    }
    ktime_get_coarse_real_ts64(&now);
    info->dev_id = dev_id;
    info->jump_flag = ((u64)now.tv_sec < t->last_sec || (u64)now.tv_sec > t->last_sec + DMS_TIME_JUMP_SECONDS) ? 1 : 0;
    info->tv_sec = now.tv_sec;
    info->tv_nsec = now.tv_nsec;
    t->last_sec = (u64)now.tv_sec;
    dms_time_msg_init(msg, dev_id, DMS_TIME_MSG_WALL, DMS_TIME_WALL_RESULT);
    memcpy(msg + DMS_TIME_MSG_PAYLOAD_OFFSET, info, sizeof(*info));
    ret = dms_time_msg_send(dev_id, msg, &result);
    if (ret || result)
        dms_warn("Send walltime to device unsuccessful, (ret=%d; dev_id=%u).\n", ret, dev_id);
    kfree(info);
    return 0;
}

int dms_time_read_timezone(u32 dev_id, u8 *buf, u16 *len)
{
    struct file *f;
    loff_t pos = 0;
    ssize_t n;

    f = filp_open(DMS_LOCALTIME_PATH, O_RDONLY, 0);
    if (IS_ERR_OR_NULL(f)) {
        dms_err("Filp_open error. (dev_id=%u; path=%s)\n", dev_id, DMS_LOCALTIME_PATH);
        return -EINVAL;
    }
    n = kernel_read(f, buf, DMS_TZ_BUF_LEN, &pos);
    filp_close(f, NULL);
    if (n <= 0 || n >= DMS_TZ_BUF_LEN) {
        dms_err("Kernel_read error. (dev_id=%u; ret=%ld)\n", dev_id, (long)n);
        return -EINVAL;
    }
    *len = (u16)n;
    return 0;
}

int dms_send_timezone(u32 dev_id, const u8 *file, u16 len)
{
    u8 msg[DEVDRV_MANAGER_MSG_LEN];
    u32 count = ((u32)len + DMS_TIME_MSG_PAYLOAD_LEN - 1) / DMS_TIME_MSG_PAYLOAD_LEN;
    u32 i;

    for (i = 0; i < count; i++) {
        u32 off = i * DMS_TIME_MSG_PAYLOAD_LEN;
        u32 n = (i == count - 1) ? (u32)len - off : DMS_TIME_MSG_PAYLOAD_LEN;
        u16 word = (u16)(len & DMS_TZ_LEN_MASK);
        u16 result = 0;
        int ret;

        if (i == 0)
            word |= DMS_TZ_CHUNK_FIRST;
        if (i == count - 1)
            word |= DMS_TZ_CHUNK_LAST;
        dms_time_msg_init(msg, dev_id, DMS_TIME_MSG_TIMEZONE, word);
        memcpy(msg + DMS_TIME_MSG_PAYLOAD_OFFSET, file + off, n);
        ret = dms_time_msg_send(dev_id, msg, &result);
        if (ret || result) {
            dms_warn("Send msg unsuccessful. (dev_id=%u; sret=%d; result=%u; times=%u; sendtime=%u)\n", dev_id, ret,
                     result, i, count);
            return ret ? ret : -EFAULT;
        }
    }
    dms_info("Send localtime msg success. (dev_id=%u; result=%u; sendtime=%u)\n", dev_id, 0U, count);
    return 0;
}

int dms_timezone_sync(u32 dev_id, struct dms_time_sync_info *t)
{
    u16 len = 0;
    int ret;

    if (READ_ONCE(t->tz_state) == DMS_TZ_STATE_STOPPED) {
        dms_info("Stop localtime synchronization, (dev_id=%d).\n", (int)dev_id);
        return 0;
    }
    WRITE_ONCE(t->tz_state, DMS_TZ_STATE_ACTIVE);
    smp_mb();
    if (READ_ONCE(t->stop_flag)) {
        WRITE_ONCE(t->tz_state, DMS_TZ_STATE_STOPPED);
        dms_info("System reboot now...(dev_id=%d) send localtime stop.\n", (int)dev_id);
        return 0;
    }
    memset(t->new_tz, 0, DMS_TZ_BUF_LEN);
    ret = dms_time_read_timezone(dev_id, t->new_tz, &len);
    if (ret) {
        dms_err("Read timezone failed. (dev_id=%u; ret=%d)\n", dev_id, ret);
        return ret;
    }
    if (READ_ONCE(t->update_flag) != 1) {
        if (memcmp(t->old_tz, t->new_tz, DMS_TZ_BUF_LEN) == 0)
            return 0;
        WRITE_ONCE(t->update_flag, 1);
    }
    ret = dms_send_timezone(dev_id, t->new_tz, len);
    if (ret) {
        dms_warn("Send timezone to device unsuccessful. (dev_id=%u; ret=%d)\n", dev_id, ret);
        return ret;
    }
    memcpy(t->old_tz, t->new_tz, DMS_TZ_BUF_LEN);
    WRITE_ONCE(t->update_flag, 0);
    return 0;
}

static void dms_time_sync_event(u64 data)
{
    u32 dev_id = (u32)data;
    int ret;

    if (dev_id >= DEVDRV_MAX_DEVICE_NUM || dms_heartbeat_is_stop(dev_id))
        return;
    (void)dms_wall_time_sync(dev_id);
    ret = dms_timezone_sync(dev_id, &g_dms_time_sync_info[dev_id]);
    if (ret)
        dms_warn("Sync localtime to device unsuccessful. (dev_id=%u; ret=%d)\n", dev_id, ret);
}

int dms_time_sync_init(u32 dev_id)
{
    struct dms_time_sync_info *t;
    struct dms_time_task_reg {
        struct dms_timer_task task;
    } reg = {};
    u32 node = 0;
    int ret;

    if (dev_id >= DEVDRV_MAX_DEVICE_NUM || dms_time_sync_is_vf(dev_id))
        return 0;
    t = &g_dms_time_sync_info[dev_id];
    if (t->registered)
        dms_time_sync_exit(dev_id);
    ret = dms_time_sync_info_init(dev_id);
    if (ret) {
        dms_err("Dms time_sync info init failed, (dev_id=%u; ret=%d).\n", dev_id, ret);
        return ret;
    }
    WRITE_ONCE(t->update_flag, 1);
    reg.task.expire_ms = DMS_TIME_SYNC_PERIOD_MS;
    reg.task.offset_ms = 0;
    reg.task.data = dev_id;
    reg.task.run_mode = DMS_TIMER_RUN_COMMON_WQ;
    reg.task.func = dms_time_sync_event;
    ret = dms_timer_task_register(&reg.task, &node);
    if (ret) {
        dms_err("Dms timer task register failed, (dev_id=%u; ret=%d).\n", dev_id, ret);
        return ret;
    }
    t->node_id = node;
    t->registered = true;
    return 0;
}

void dms_time_sync_exit(u32 dev_id)
{
    struct dms_time_sync_info *t;

    if (dev_id >= DEVDRV_MAX_DEVICE_NUM || dms_time_sync_is_vf(dev_id))
        return;
    t = &g_dms_time_sync_info[dev_id];
    if (t->registered)
        (void)dms_timer_task_unregister(t->node_id);
    t->registered = false;
    dms_time_sync_info_free(dev_id);
    t->node_id = DMS_NODE_NONE;
    dms_info("Time sync even unregister from timer. (dev_id=%u) \n", dev_id);
}

void dms_time_sync_reboot_handle(void)
{
    u32 i;

    for (i = 0; i < DEVDRV_MAX_DEVICE_NUM; i++)
        WRITE_ONCE(g_dms_time_sync_info[i].stop_flag, 1);
    smp_mb();
}

bool dms_is_sync_timezone(void)
{
    u32 i;

    for (i = 0; i < DEVDRV_MAX_DEVICE_NUM; i++)
        if (READ_ONCE(g_dms_time_sync_info[i].tz_state) == DMS_TZ_STATE_ACTIVE)
            return true;
    return false;
}
