// The channel layer's own records: the channel table, the task pool and
// its queues, the task-id map, the scheduling lists and the helpers the
// module's files share.
#ifndef MEDIA_VPC_VPC_INTERNAL_H
#define MEDIA_VPC_VPC_INTERNAL_H

#include <linux/types.h>

#include "drv_abstract.h"
#include "kaspind.h"
#include "osal.h"
#include "quorlin.h"
#include "tenmire.h"
#include "vpc.h"
#include "zelbrin.h"

#define VPC_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_VPC, "vpc", fmt, ##__VA_ARGS__)

// Lock subclasses: the channel's locks nest inside the scheduler's context
// lock (subclass 0) and the hardware module's (1 to 3), in this order.
#define VPC_SUB_STATE 4
#define VPC_SUB_LIST 5
#define VPC_SUB_QUEUE 6
#define VPC_SUB_LEAF 7

#define VPC_MAX_DEV_NUM 2u
#define VPC_MAX_VF 9u
#define VPC_CORES_PER_DEV 12u
#define VPC_CHNL_TYPE 8u
#define VPC_MAX_QUEUE_LEN 350u
#define VPC_DEFAULT_QUEUE_LEN 32u
#define VPC_MIN_QUEUE_LEN 10u
#define VPC_DESTROY_WAIT_MS 20000u
#define VPC_TASK_PENDING 3u
#define VPC_TASK_DONE 1u
#define VPC_TASK_FAILED 2u

// Handle states this layer sets.
#define VPC_HDL_CONFIGURED 2u
#define VPC_HDL_STARTED 4u
#define VPC_HDL_INT 5u


struct vpc_task;

// Ring of task pointers; a put writes at head - 1, a get reads at tail - 1,
// both wrapping downwards, so items leave in the order they came.
struct vpc_queue {
    struct vpc_task **buf;
    u32 cap;
    u32 head;
    u32 tail;
    u32 count;
};

struct vpc_task_map_node {
    u32 task_id;
    struct vpc_task_map_node *next;
    struct vpc_task_map_node **pprev;
    osal_wait_t wait;
    u32 done;
    u32 is_batch;
};

// A picture as the caller describes it (32 bytes).
struct vpc_pic_desc {
    u64 addr;
    u32 size;
    u32 width, height;
    u32 width_stride, height_stride;
    u32 format;
};
struct vpc_crop_area {
    u32 top, left, width, height;
};
struct vpc_resize_info {
    u16 width, height, interp;
};
struct vpc_paste_area {
    u32 left, top;
};
struct vpc_border_info {
    u32 type, word, value;
};
struct vpc_padding_info {
    u32 top, bottom, left, right, mode, word, value;
};
struct vpc_output_cfg {
    struct vpc_pic_desc src;  // batch sub-tasks only
    struct vpc_pic_desc dst;
    struct vpc_crop_area crop;
    struct vpc_resize_info resize[2];
    struct vpc_paste_area paste;
    struct vpc_border_info border;
};

// Batch context shared by the sub-tasks of one batch request.
struct vpc_batch_ctx {
    u32 remaining;
    osal_spinlock_t lock;
    u32 failed;
    u32 abandoned;   // a sub-task could not be queued: freed by the last one that runs
    struct vpc_task *last;
    struct vpc_task_map_node node;
};

// One task record of a channel's pool.
struct vpc_task {
    u32 index;
    u32 status;
    u32 func;
    u32 task_id;
    u32 pid;
    struct vpc_pic_desc src;
    u32 qfbc, pyramid;
    struct vpc_padding_info pad;
    u32 hist_en, lut_en;
    u32 csc_alpha, csc_attr[4];
    u8 hist_info[3072];
    u64 hist_uva;
    u64 hist_iova;
    void *hist_kva;
    u8 lut[768];
    u8 pyr[256];
    u32 cmdlist;
    u32 count;
    struct vpc_output_cfg out[VPC_MAX_OUTPUTS];
    u32 make_border;
    struct vpc_batch_ctx *batch;
    u32 retry;
    u32 build_fails;
    struct vpc_task_map_node node;
    u8 stl_info[24];
    u64 stamp[7];
    u64 ioctl_cost;
    u32 timeout;
    u32 wait_inited;
    // Decoder post-processing: the decoder's task as queued, its number
    // in the channel's order (0: unnumbered), finished and waiting for
    // those ahead of it.
    u64 seq;
    u32 qfbc_ready;
    u8 qfbc_task[776];
};

struct vpc_task_map {
    struct vpc_task_map_node **bucket;
    u32 nbucket;
    osal_spinlock_t lock;
    u32 inited;
};

struct vpc_cmdlist_attr {
    u32 present;
    void *kva;
    u32 size;
    u64 iova;
    u32 word;
    u32 owned;  // 1: allocated by this module
};

struct vpc_chn {
    u32 unused;
    u32 width, height;
    u32 id;
    u32 user_chn_id;
    struct vpc_handle *handle[VPC_CORES_PER_DEV];
    // What this layer did with each slot's handle (taken 1, configured 2,
    // started 4, interrupt received 5; 0 no handle). Kept here: the
    // handle's own state word belongs to the hardware module's lock.
    u32 slot_state[VPC_CORES_PER_DEV];
    // The global core a slot's task was programmed on (written by the
    // scheduler's register callback, read when a stuck channel goes).
    u32 slot_core[VPC_CORES_PER_DEV];
    struct vpc_queue working, free_q, event;
    struct vpc_task *current_task[VPC_CORES_PER_DEV];
    struct vpc_task *pool;
    struct vpc_task **pool_ptrs;
    u32 *index_buf[2];
    u32 idx_head, idx_count;  // the core-index queue in index_buf[0]
    u64 user_data;
    struct vpc_cmdlist_attr cmdbuf;
    osal_spinlock_t task_lock, free_lock, event_lock, list_lock, state_lock, buffer_lock, result_lock;
    osal_semaphore_t sem;
    u32 result_ref;
    u32 done_busy;  // completion tasklet passes over the event queue (atomic)
    u32 handed_out;  // slots a scheduler query handed out and its start has not taken yet (atomic)
    osal_mutex_t status_mutex;
    u32 csc_mode;
    u8 csc[384];
    osal_wait_t wait_stream, wait_pic, wait_stop;
    u32 create_count;
    u32 state;
    u32 ext_info[6];
    u32 nsc_ext_info[6];
    struct media_mem_file mfile;
    u32 mfile_inited;
    struct vpc_task_map map;
    struct dvpp_smmu_bind_info smmu;
    u64 next_seq, last_seq;
    u32 mode;
    u32 vf_id;
    u32 cleared;
    u32 owner;
    u32 queue_len;
    u32 logic_dev;
    u32 phy_dev;
    u32 ctx_inited;
};

// Per-channel statistics (shown by the proc file).
struct vpc_proc_info {
    u32 created;
    u32 owner;
    u32 vf_id;
    u32 queue_len;
    u32 func_type;
    u64 max_time, min_time, avg_time;
};

// The scheduling thread of one (device, VF).
struct vpc_thread_param {
    osal_task_t *thread;
    osal_wait_t wait;
    u32 state;              // 0 running; 2 or 3: stop requested
    osal_semaphore_t exit_sem;  // raised when the thread leaves its loop
    u32 wake;               // 1: work was queued since the last wait
    u32 dev, vf;
    struct vpu_config *cfgs;  // one record per output for command lists
};

// Scheduling-list node of (device, VF, channel number).
struct vpc_chn_list_node {
    struct list_head work;
    struct list_head del;
    u32 listed;
    u32 pending_removal;
    u32 chn_id;
};

static inline unsigned long vpc_lock(osal_spinlock_t *l, int sub)
{
    unsigned long f;
    osal_spin_lock_irqsave_nested(l, &f, sub);
    return f;
}
static inline void vpc_unlock(osal_spinlock_t *l, unsigned long f) { osal_spin_unlock_irqrestore(l, &f); }

extern u32 VpcMaxChnNum;
extern u32 g_vpc_state;
extern struct vpc_chn *g_vpc_chn;
extern struct vpc_proc_info *g_vpc_proc;
extern osal_atomic_t g_vpc_user_ref;

static inline u32 vpc_dev_of(u32 chn) { return chn / VPC_CHN_PER_DEV; }
static inline void **vpc_hw_table(void) { return (void **)cmpi_get_module_func_by_id(QM_ID_VPC_HW); }
static inline void **vpc_chnl_table(void) { return (void **)cmpi_get_module_func_by_id(QM_ID_CHNL); }
static inline void **vpc_comm_table(void) { return (void **)cmpi_get_module_func_by_id(QM_ID_DVPP_COMM); }

// Channels (vpc_chn.cpp).
int vpc_chn_tables_alloc(void);
void vpc_chn_tables_free(void);
int vpc_all_ctx_init(void);
void vpc_all_ctx_deinit(void);
s32 vpc_check_external_chn(s32 chn);
s32 vpc_check_internal_chn(s32 chn);
s32 vpc_check_chn(s32 chn);
u32 vpc_get_queue_len(u32 mode, u32 requested);
s32 vpc_create(const struct vpc_chn_attr *attr);
s32 vpc_create_ex(const struct vpc_chn_attr_ex *attr);
s32 vpc_chnl_destory(s32 chn);
// An internal channel (a decoder's), without a command-list buffer.
s32 vpc_chnl_create_internal(u32 chn, u32 queue_len, u32 mode, u32 logic_dev);
void vpc_fail_unbuilt_task(struct vpc_chn *c, struct vpc_task *t);
// Runs the device's completion tasklet (events, decoder callbacks).
void vpc_done_schedule(u32 dev);
s32 vpc_destroy(s32 chn);
s32 vpc_change_chn_state(s32 chn, u32 reserve);
void vpc_wake_channel_waiters(void);
u32 vpc_chn_owner(u32 chn);
u32 vpc_chn_state(u32 chn);

// Tasks (vpc_task.cpp, vpc_check.cpp, vpc_sched.cpp, vpc_done.cpp).
s32 vpc_config_task_process(s32 chn, const u8 *rec);
s32 vpc_get_result_process(s32 chn, u32 task_id, s32 wait_ms);
u32 check_task_para(u32 dev, const struct vpc_task *t);
u32 check_batch_task_para(u32 dev, const struct vpc_task *t);
u32 check_pyramid_task_para(u32 dev, const struct vpc_task *t);
s32 vpc_config_batch_task_process(s32 chn, const u8 *rec);
s32 vpc_pyrdown_multilevel_process(s32 chn, const u8 *rec);
void vpc_config_vpu_config(u32 chn, struct vpc_task *t, const struct vpc_output_cfg *e, struct vpu_config *cfg);
u32 vpc_chip_type(void);
s32 vpc_work_thread_create(u32 dev, u32 vf);
void vpc_work_thread_destory(u32 dev, u32 vf);
osal_task_t *vpc_work_thread_task(u32 dev, u32 vf);  // null when (dev, vf) has no thread
void vpc_thread_wakeup(u32 dev, u32 vf);
s32 vpc_query_one_frame(s32 chn, void *status);
s32 vpc_start_one_frame_ready(s32 chn, void *ext);
void vpc_write_reg(s32 chn, u64 base, void *ext);
void vpc_read_reg(s32 chn, u64 base, void *ext);
s32 vpc_int_process(s32 chn, struct chnl_task_rec *rec);
int vpc_done_init(void);
void vpc_queue_put_index(struct vpc_chn *c, u32 idx);
int vpc_task_id_init(void);
void vpc_task_id_exit(void);
void vpc_done_exit(void);
void vpc_sched_lists_take(u32 dev, u32 vf, struct list_head *work);
struct list_head *vpc_chn_work_list(u32 dev, u32 vf);
void vpc_init_chn_list(u32 dev, u32 vf);
struct vpc_thread_param *vpc_get_thread_param(u32 dev, u32 vf);
void vpc_thread_set_wakeup_flag(u32 dev, u32 vf, u32 value);
int vpc_thread_bind(u32 dev, u32 vf, const void *bitmap);
void vpc_thread_wakeup_device(u32 dev);
void vpc_bind_vf0_thread(u32 dev);
struct vpc_chn_list_node *vpc_chn_node(struct list_head *link);
u32 vpc_active_chn_num(u32 dev, u32 vf);
unsigned long vpc_chn_lists_lock(u32 dev, u32 vf);
void vpc_chn_lists_unlock(u32 dev, u32 vf, unsigned long flags);

// Queues, pool and map (vpc_queue.cpp).
s32 init_vpc_queue(struct vpc_chn *c, u32 len);
void vpc_free(struct vpc_chn *c);
s32 vpc_queue_put(struct vpc_queue *q, osal_spinlock_t *lock, struct vpc_task *t);
struct vpc_task *vpc_queue_get(struct vpc_queue *q, osal_spinlock_t *lock);
struct vpc_task *get_task_data_from_free(struct vpc_chn *c);
s32 put_task_data_to_free(struct vpc_chn *c, struct vpc_task *t);
void vpc_task_init(struct vpc_task *t);
void free_task_resource(struct vpc_chn *c, struct vpc_task *t);
s32 vpc_map_init(struct vpc_task_map *m, u32 nbucket);
void vpc_map_deinit(struct vpc_task_map *m);
void vpc_map_add_task(struct vpc_task_map *m, struct vpc_task_map_node *n);
struct vpc_task_map_node *vpc_map_get_task(struct vpc_task_map *m, u32 task_id);
void vpc_map_del_task(struct vpc_task_map *m, struct vpc_task_map_node *n);

#endif
