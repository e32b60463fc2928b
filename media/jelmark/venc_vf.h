// Encoder core sharing across virtual functions: core owners and counts,
// channel shares, per-VF event threads, usage rates and slow-task records.
#ifndef MEDIA_JELMARK_VENC_VF_H
#define MEDIA_JELMARK_VENC_VF_H

#include "jelmark.h"
#include "osal.h"
#include "../../sim/vdevmgr/vdevmgr.h"  // the VF instance record

#define VENC_VEDU_PER_DEV 3u
#define VENC_JPEGE_PER_DEV 8u
#define VENC_ABNORMAL_TASKS 50u

// The VF's JPEG encoder and encoder core counts in the virtual-device
// manager's instance record (the encoder count is a core bitmap on chip
// types 5 and 6): the engines' core words of `struct eskarn_instance`.
#define VENC_INST_JPEGE_CORE_NUM ((u32)ESKARN_INST_ENGINE_CORE(ESKARN_ENGINE_JPEGE))
#define VENC_INST_VENC_CORE_NUM ((u32)ESKARN_INST_ENGINE_CORE(ESKARN_ENGINE_VENC))

struct venc_hardware_vf_info {
    u32 vedu_vf_id[VENC_MAX_DEV][VENC_VEDU_PER_DEV];
    u32 vedu_core_num[VENC_MAX_DEV][VENC_VF_NUM];
    u32 jpege_vf_id[VENC_MAX_DEV][VENC_JPEGE_PER_DEV];
    u32 jpege_core_num[VENC_MAX_DEV][VENC_VF_NUM];
};

struct venc_chn_vf_manager {
    u32 max_chn_num[VENC_MAX_DEV][VENC_VF_NUM];
    u32 created_chn_num[VENC_MAX_DEV][VENC_VF_NUM];
    osal_spinlock_t venc_vf_lock[VENC_MAX_DEV][VENC_VF_NUM];
    osal_spinlock_t venc_vf_manager_lock[VENC_MAX_DEV];
    u32 allocated_chn_num[VENC_MAX_DEV];
    u32 cpu_bound[VENC_MAX_DEV][VENC_VF_NUM];
    u32 jpege_bound[VENC_MAX_DEV][VENC_VF_NUM];
};

struct venc_event_thread {
    osal_task_t *task;
    osal_wait_t wait;
    u32 stop;
    u32 events;  // the wake word
    u32 rounds;
    u32 dev, vf;
};

// One slow task: channel, pid, VF, width, height, payload, buffer size,
// total time, the seven key-point intervals, the re-encode count.
struct venc_abnormal_task {
    u32 w[16];
};
struct venc_task_cost_time {
    u32 count;
    u64 sum;
    u32 max;
    u32 min;
    u32 avg;
};
// What the slow-task record takes from the channel.
struct venc_task_info {
    s32 chn;
    u32 pid;
    u32 vf_id;
    u32 width;
    u32 height;
    u32 type;
    u32 buf_size;
};

extern "C" {
extern struct venc_hardware_vf_info g_venc_hardware_vf_info;
extern struct venc_chn_vf_manager g_venc_chn_vf_manager;

struct venc_hardware_vf_info *venc_init_hardware_vf_info(void);
int venc_chn_vf_manager_init(void);
void venc_chn_vf_manager_uninit(void);
void load_venc_calc_func(void);
void unload_venc_calc_func(void);

int venc_submit_event_thread_create(void);
void venc_submit_event_thread_destroy(void);
int venc_calc_create_thread(u32 d, u32 v);
void venc_calc_thread_destroy(u32 d, u32 v);
bool venc_event_thread_running(u32 d, u32 v);
// The registry's bind step for the physical function's event threads.
void venc_event_thread_bind(void);
// The kernel task of the (device, VF) event thread, or null.
struct task_struct *venc_event_thread_task(u32 d, u32 v);
void venc_event_thread_wake(u32 d, u32 v);

// Channel placement at creation: 0 with the VF, or the code.
u32 venc_place_channel(s32 chn, u32 user_dev, u32 user_mode, u32 payload, u32 *phy_dev, u32 *vf);
void venc_unplace_channel(s32 chn, u32 vf);
u32 venc_get_vf_core_num(u32 d, u32 v, u32 payload);
// The channel share of a VF with `jpege_num` JPEG encoder cores and the
// encoder cores of `venc_word` (a count; on chip types 5 and 6 a bitmap
// whose set bits count): on chip types 5 and 6 bits × 256 / 3, elsewhere
// (jpege_num + venc_word) × 256 / 11. May exceed 256; set-up refuses it.
u64 venc_vf_chn_share(u32 chip, u32 jpege_num, u32 venc_word);

void venc_init_core_rate(void);
void venc_calc_core_usage(void);
u32 venc_core_usage_rate(u32 d, u32 v);
u32 venc_single_core_usage_rate(u32 d, u32 core);
u32 venc_get_vf_id_by_core(u32 d, u32 core);
u32 jpege_get_vf_id_by_core(u32 d, u32 core);

u64 venc_get_abnormal_task_threshold(void);
void venc_set_abnormal_task_threshold(u64 v);
const struct venc_abnormal_task *venc_get_abnormal_task(void);
const struct venc_task_cost_time *venc_get_task_cost_time(void);
void venc_reset_abnormal_task_record(void);
void venc_reset_task_time(s32 chn);
void venc_record_task_time(s32 chn, u32 t);
void venc_record_abnormal_task(const struct venc_task_info *info, u32 t, const u64 key_points[8]);
}

#endif
