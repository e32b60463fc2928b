#pragma once
// The test hooks of the host device manager's device build.
#include <linux/types.h>

struct devdrv_black_box_user;
struct file;

struct gdev_snap {
    int dev_ready;
    u32 removed;
    u32 inited;
    int occupy_num;
    u32 dev_id;
    u32 ai_core_num;
    u32 ai_cpu_core_num;
    u32 die_id;
    u32 chip_id;
    u32 capability;
    u32 inuse_ai_core_num;
    u32 ai_core_broken_bitmap;
    u32 inuse_ai_cpu_num;
    u32 ai_cpu_broken_bitmap;
    u32 ai_subsys_broken_map;
    bool shm_mapped;
    bool registered;
    bool queue_open;
    const void *record;
};

struct gdev_counts {
    u32 probe_num;
    u64 probe_bitmap;
    u32 num_dev;
    u32 pf_num;
    u32 vf_num;
    u32 device_status[64];
    u32 dev_id_list[64];
};

#ifdef __cplusplus
extern "C" {
#endif
int gdev_snapshot(u32 dev_id, struct gdev_snap *out);
int gdev_get_counts(struct gdev_counts *out);
int gdev_bb_take(u32 slot, struct devdrv_black_box_user *out);
void gdev_bb_stop(void);
int gdev_bb_add(u32 devid, u32 code, u64 sec, u64 nsec, const void *data);
int gdev_occupy(u32 dev_id);
void gdev_unoccupy(u32 dev_id);
int gdev_shm_read(u32 dev_id, u32 *magic);
int gdev_rx_common(u32 dev_id, void *data, u32 in_len, u32 out_len, u32 *real_out_len);
int gdev_rx_queue(u32 dev_id, void *data, u32 in_len, u32 out_len, u32 *real_out_len);
void gdev_online_update(u32 dev_id);
void gdev_online_del(u32 dev_id);
int gdev_release_prepare(struct file *filep, unsigned long mode);
int gdev_register_again(u32 dev_id);
int gdev_state_notify(u32 probe_num, u32 dev_id, u32 state);
int gdev_startup_notify(u32 probe_num, const u32 *ids, u32 array_len, u32 num);
int gdev_announce_client(void);
int gdev_check_dump(const struct devdrv_black_box_user *req, u32 limit);
void gdev_time_update(u32 dev_id);
struct devdrv_resource_query;
struct devdrv_core_utilization;
int gdev_h2d_devinfo(u32 dev_id, u64 *cycles);
int gdev_h2d_resource(u32 dev_id, struct devdrv_resource_query *q);
u32 gdev_h2d_dmp_started(u32 dev_id);
int gdev_h2d_core_util(struct devdrv_core_utilization *p);
int gdev_h2d_urd(u32 dev_id, u32 vfid, void *record);
// Message 26 for an exiting host process: -ETXTBSY while the device is busy.
int gdev_notice_exit(u32 dev_id, u32 pid);
int gdev_occupied_core_util(u32 dev_id, u32 *utilization);
int gdev_ready_msg(u32 dev_id, void *msg, u32 *ack_len);
#ifdef __cplusplus
}
#endif
