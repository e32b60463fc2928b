// The broker's channel record, its descriptor queues and what its units
// share.
#ifndef MEDIA_GALVREN_PNGD_INTERNAL_H
#define MEDIA_GALVREN_PNGD_INTERNAL_H

#include <linux/list.h>
#include <linux/types.h>

#include "galvren.h"
#include "kaspind.h"
#include "osal.h"
#include "tenmire.h"

#define PNGD_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_PNGD, "PNGD", fmt, ##__VA_ARGS__)
// A line of a channel: owner, user channel, device and channel first.
#define PNGD_CHN_LOG(lvl, c, fmt, ...)                                                              \
    PNGD_LOG(lvl, "pid %u usr chn %d device %d chn %d " fmt, (c)->pid, (int)(c)->usr_chn_id,          \
             (int)((c)->index / PNGD_CHN_PER_DEV), (int)((c)->index % PNGD_CHN_PER_DEV), ##__VA_ARGS__)
#define PNGD_CHN_ERR(c, code, fmt, ...)                                                                   \
    PNGD_LOG(3, "Error 0x%x: pid %u usr chn %d device %d chn %d " fmt, (u32)(code), (c)->pid,                \
             (int)(c)->usr_chn_id, (int)((c)->index / PNGD_CHN_PER_DEV), (int)((c)->index % PNGD_CHN_PER_DEV), \
             ##__VA_ARGS__)

// One queued descriptor pair with its node header.
struct pngd_node {
    u8 *payload;  // the picture descriptor, then the stream descriptor
    struct list_head link;
    u8 data[PNGD_NODE_SIZE];
};

struct pngd_buf {
    u32 node_num;
    u32 node_size;
    u32 free_count;
    u32 busy_count;
    struct list_head free_list;
    struct list_head busy_list;
};

void pngd_buf_init(struct pngd_buf *b, u32 node_size);
struct pngd_node *pngd_buf_alloc_free_node(struct pngd_buf *b);
void pngd_buf_release(struct pngd_buf *b);
struct pngd_node *pngd_buf_get_free(struct pngd_buf *b);
struct pngd_node *pngd_buf_get_busy(struct pngd_buf *b);
struct pngd_node *pngd_buf_peek_busy(struct pngd_buf *b);
void pngd_buf_put_free(struct pngd_buf *b, struct pngd_node *n);
void pngd_buf_put_busy(struct pngd_buf *b, struct pngd_node *n);
int pngd_buf_is_free_empty(const struct pngd_buf *b);
int pngd_buf_is_busy_empty(const struct pngd_buf *b);
u32 pngd_buf_free_count(const struct pngd_buf *b);
u32 pngd_buf_busy_count(const struct pngd_buf *b);
int pngd_buf_alloc(struct pngd_buf *b);

// Statistics of a channel, cleared at create.
struct pngd_proc_stat {
    u32 sec_bytes;
    u32 sec_sends;
    u64 get_frame;
    u64 send_frame;
    u64 send_timer_setup;
    u64 send_timer_kill;
    u64 send_timer_run;
    u64 send_timeout;
    u32 full_state;
    u64 full_count;
    u64 tandra_get_frame;
    u64 submit_not_full;
    u64 submit_complete_succ;
};

struct pngd_chn {
    u32 index;
    s32 usr_chn_id;
    u8 attr[40];
    u32 word0;
    u32 send_bytes;
    u32 send_count;
    u32 word1;
    struct pngd_buf buf;
    osal_semaphore_t pngd_sem;
    osal_spinlock_t stream_spin_lock;
    osal_wait_t wait_stream;
    osal_wait_t wait_pic;
    s32 milli_sec;
    u32 unique_id;
    u32 state;
    u32 tandra;
    u32 full;
    u64 user_data;
    u32 pid;
    u32 event_flag;
    osal_timer_t send_timer;
    u32 timer_created;
    u32 timer_running;
    struct media_mem_file mem_file;
    u8 smmu_rec[392];
    u32 vf_id;
    u32 usr_dev_id;
    u32 mem_dev_id;
    u32 inited;  // locks and waits exist
};

struct pngd_vf_manager {
    u32 max_chn[PNGD_MAX_DEV][PNGD_VF_NUM];
    u32 created[PNGD_MAX_DEV][PNGD_VF_NUM];
    osal_spinlock_t vf_lock[PNGD_MAX_DEV][PNGD_VF_NUM];
    osal_spinlock_t dev_lock[PNGD_MAX_DEV];
    u32 granted[PNGD_MAX_DEV];
};

extern int PngdMaxChnNum;
extern struct pngd_chn *g_pngd_chn;
extern struct pngd_proc_stat *g_pngd_proc;
extern u32 g_pngd_state;
extern struct pngd_vf_manager g_pngd_chn_vf_manager;
extern osal_spinlock_t g_pngd_state_spin_lock;

// The system module's export slot, or null.
void *pngd_sys_slot(u32 slot);
u32 pngd_device_num(void);
int pngd_check_chn_valid(s32 idx);
u32 trans_pngd_chan_id_to_device_id(u32 idx);
u32 trans_pngd_chan_id_to_device_chan_id(u32 idx);
s32 trans_pngd_chan_id_to_usr_chn_id(s32 idx);
int pngd_check_module_func(u32 payload_type);

int pngd_create(s32 idx, const struct pngd_create_rec *rec);
int pngd_destroy(s32 idx, bool from_release);
int pngd_send_stream(s32 idx, const struct pngd_send_rec *rec);
int pngd_get_image(s32 idx, const struct pngd_get_rec *rec);
int pngd_set_tandra(s32 idx, const struct pngd_tandra_rec *rec);
int pngd_chn_status_init(u32 idx);
void pngd_chn_status_deinit(u32 idx);
void pngd_notify_channels(void);
void pngd_vf_give_back(u32 dev, u32 vf);

#endif
