// The channel layer's own records: the channel table, the task pool and
// its queues, the task-id map, the scheduling lists and the helpers the
// module's files share.
#ifndef MEDIA_VPC_VPC_INTERNAL_H
#define MEDIA_VPC_VPC_INTERNAL_H

#include <linux/types.h>

#include "kaspind.h"
#include "osal.h"
#include "quorlin.h"
#include "tenmire.h"
#include "vpc.h"
#include "zelbrin.h"

#define VPC_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_VPC, "vpc", fmt, ##__VA_ARGS__)

#define VPC_MAX_DEV_NUM 2u
#define VPC_MAX_VF 9u
#define VPC_CORES_PER_DEV 12u
#define VPC_CHNL_TYPE 8u
#define VPC_MAX_QUEUE_LEN 350u
#define VPC_DEFAULT_QUEUE_LEN 32u
#define VPC_MIN_QUEUE_LEN 10u
#define VPC_DESTROY_WAIT_MS 20000u
#define VPC_TASK_PENDING 3u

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

// One task record of a channel's pool.
struct vpc_task {
    u32 index;
    u32 status;
    u32 timeout;
    u32 retry;
    u32 hist_en, lut_en, cmdlist, make_border, qfbc, pyramid;
    u32 pad_top, pad_left;
    u64 hist_iova;
    void *hist_kva;
    u8 hist_info[3072];
    u8 stl_info[24];
    void *batch;
    struct vpc_task_map_node node;
    u32 wait_inited;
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
    struct vpc_queue working, free_q, event;
    struct vpc_task *current_task[VPC_CORES_PER_DEV];
    struct vpc_task *pool;
    struct vpc_task **pool_ptrs;
    u32 *index_buf[2];
    u64 user_data;
    struct vpc_cmdlist_attr cmdbuf;
    osal_spinlock_t task_lock, free_lock, event_lock, list_lock, state_lock, buffer_lock, result_lock;
    osal_semaphore_t sem;
    u32 result_ref;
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

// Scheduling-list node of (device, VF, channel number).
struct vpc_chn_list_node {
    struct list_head work;
    struct list_head del;
    u32 listed;
    u32 pending_removal;
    u32 chn_id;
};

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
s32 vpc_destroy(s32 chn);
s32 vpc_change_chn_state(s32 chn, u32 reserve);
void vpc_wake_channel_waiters(void);
u32 vpc_chn_owner(u32 chn);
u32 vpc_chn_state(u32 chn);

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
