/*
 * Defines the contract between media engines, channel owners and the scheduler that shares cores
 * among channels. An engine driver passes its cores in a chnl_vpu_info and gets a chnl_ctx back;
 * owners then register callbacks, which are kept in a chn_tcb. A scheduling pass picks a channel
 * from the context's priority queues, offers it to a free core through the query and start
 * callbacks, and the completion comes back through int_proc_func with a chnl_task_rec. The context
 * lock covers these callbacks and the core operations, so they must not sleep.
 */
#pragma once
// The channel scheduler of the media engines: the records engines fill to
// register their cores and channels, the scheduler's contexts (the VPC
// channel layer takes a context's lock through slot 13) and the export
// table slots (module id 4).
#include <linux/types.h>

#include "osal.h"

#define CHNL_MAX_DEVICES 2
#define CHNL_MAX_CTX 6
#define CHNL_MAX_VPU 56
#define CHNL_MAX_TYPE 9
// One past the highest type, so it doubles as an invalid type: stop, resume and priority calls
// answer CHNL_ERR_ARG for it.
#define CHNL_FREE_TYPE 10
#define CHNL_MAX_CHN_ID 1026  // channel ids 0 to 1025 in task_query_table
#define CHNL_PRIORITIES 2
#define CHNL_MAX_VF 9
// A style has one bit per type 0 to 9, so valid masks stay below 1 << 10; chnl_set_mod_schedule
// answers -1 for 0x400.
#define CHNL_STYLE_LIMIT 1024

#define CHNL_ERR_ARG 0xA0048003u
#define CHNL_ERR_EXIST 0xA0048004u
#define CHNL_ERR_UNREG 0xA0048005u
#define CHNL_ERR_NOT_PERM 0xA0048009u
#define CHNL_ERR_NO_SLOT 0xA004800Fu

// Channel states.
#define CHNL_ST_FREE 1u
#define CHNL_ST_IDLE 2u
#define CHNL_ST_CONTINUE 3u
#define CHNL_ST_STARTED 4u
#define CHNL_ST_STOPPED 6u

// Core states.
#define VPU_ST_IDLE 0u
#define VPU_ST_RUN 1u
#define VPU_ST_WAIT_RESET 2u

// Words of an owner's ext_info status block.
#define CHNL_EXT_DONE 0
#define CHNL_EXT_RESET 1
#define CHNL_EXT_INT_STATUS 2
#define CHNL_EXT_VPU_ID 3
#define CHNL_EXT_TASK_IDX 4
#define CHNL_EXT_TASK_ID 5

// The fields line up with words 0 to 4 of the ext_info block; word 5, the task id, has no
// counterpart here.
struct chnl_task_rec {
    u32 done;
    u32 reset;
    u32 int_status;
    u32 vpu_id;
    u32 task_idx;
};

// Zero accepts the task. On a refusal such as -1 the same pass goes on to try the next channel.
typedef s32 (*chnl_start_one_frame_fn)(s32 chn, void *ext_info);
typedef s32 (*chnl_int_proc_fn)(s32 chn, struct chnl_task_rec *rec);
// Returns the number of waiting tasks; 0 means there is nothing to start.
typedef s32 (*chnl_query_one_frame_fn)(s32 chn, void *status);
typedef void (*chnl_regs_fn)(s32 chn, u64 reg_base, void *ext_info);
typedef void (*chnl_hw_start_time_fn)(s32 chn, u32 vpu_id);

struct chnl_reg_info {
    u32 type;
    u32 priority;
    chnl_start_one_frame_fn start_one_frame;
    chnl_int_proc_fn int_proc_func;
    chnl_query_one_frame_fn query_one_frame;
    chnl_regs_fn read_regs;
    chnl_regs_fn write_regs;
    chnl_hw_start_time_fn record_hardware_start_time;
    u32 width;
    u32 height;
    void *ext_info;
    u32 device_id;
    u32 vf_id;
};

struct chnl_unreg_info {
    u32 type;
    void (*release)(s32 chn, void *ext_info);
    u32 device_id;
};

// The thirteen core operations, in this order in a node and a core record.
struct chnl_vpu_ops {
    u32 (*read_int)(u32 vpu_id);
    void (*clear_int)(u32 vpu_id);
    void (*clear_err_int)(u32 vpu_id);
    void (*set_int_mask)(u32 vpu_id);
    u32 (*get_is_int_ok)(u32 vpu_id);
    void (*set_time_out)(u32 vpu_id, u32 value);
    u32 (*get_time_out)(u32 vpu_id);
    u32 (*is_need_reset)(u32 vpu_id);
    void (*reset)(u32 vpu_id, u32 arg);
    void (*set_vpu_func)(u32 vpu_id, u32 on);
    void (*start_vpu)(u32 vpu_id, s32 chn);
    void (*output_debug_info)(u32 vpu_id);
    void (*record_is_timeout)(u32 vpu_id, u32 hung);
};

struct chnl_vpu_node {
    char name[16];
    u32 vpu_id;
    u32 irq;
    u32 sw;  // 1 = usable
    u32 err_irq;
    u32 reserved;
    u64 reg_base;
    struct chnl_vpu_ops ops;
    u64 reserved2;
};

struct chnl_vpu_info {
    // Mask of the channel types served: 0x50 has bits 4 and 6, so channels of type 4 go to this
    // engine.
    u32 chnl_style;
    u32 vpu_num;
    s32 max_chnl_num;
    struct chnl_vpu_node *nodes;
    u32 device_id;
    u32 clock;  // MHz
};

struct chn_tcb {
    s32 chn_id;
    u32 priority;
    u32 type;
    chnl_start_one_frame_fn start_one_frame;
    chnl_int_proc_fn int_proc_func;
    chnl_query_one_frame_fn query_one_frame;
    chnl_regs_fn read_regs;
    chnl_regs_fn write_regs;
    chnl_hw_start_time_fn record_hardware_start_time;
    s32 query_result;
    u32 frame_size;
    u32 chnl_state;
    u32 *ext_info;
    u32 query_cnt;
    u32 int_cnt;
    u32 start_cnt;
    u32 start_refused_cnt;
    u32 int_status;
    u32 task_cycles;
    u32 stop_req;
    osal_wait_t pause_wait;
    struct chnl_task_rec task_rec[CHNL_MAX_VPU];
    u32 vf_id;
    // The offset by one keeps position 0 distinct from "none": a core at position 2 is stored as
    // 3.
    u32 last_core;  // 1 + position of the core that last ran it, 0 none
};

struct chnl_tcb_queue {
    struct chn_tcb **entries;
    s32 capacity;
    s32 head;
    s32 tail;
    s32 count;
};

struct chnl_tsk_tbl {
    struct chnl_tcb_queue free_q;
    struct chnl_tcb_queue prio_q[CHNL_PRIORITIES];
    s32 max_chnl_num;
    // One round-robin cursor per priority and VF, so VFs do not disturb each other's order. A
    // cursor left beyond its queue's count goes back to 0 on a priority change, for example 5 with
    // two channels queued.
    s32 schd_tbl[CHNL_PRIORITIES][CHNL_MAX_VF];
    u32 prior_diff;
    void *mem;
};

struct chnl_ctx;

struct chnl_vpu {
    u32 state;
    char name[16];
    char err_irq_name[16];
    u32 vpu_id;
    u32 enable;
    u32 sw;
    struct chnl_ctx *ctx;
    u32 irq;
    u32 err_irq;
    osal_timer_t poll_timer;
    osal_timer_t wd_timer;
    struct chn_tcb *last_chnl_task;
    struct chn_tcb *cur_task;
    u64 reg_base;
    struct chnl_vpu_ops ops;
    u32 last_id;
    u32 int_cnt;
    u32 time_cnt;
    u32 vpu_cnt;
    u32 err_cnt;
    u32 start_no;
    u32 start_ok;
    u32 inq_cnt;
    u32 config;
    u32 inq_snapshot;
    u32 reset_cnt;
    s32 task_idx;
    s32 last_task_idx;
    u32 clock;
    osal_atomic_t busy_cycles;
    u64 rate_time;
    u32 task_id;
    u32 index;  // position in the context's core array
};

struct chnl_ctx {
    u32 ctx_idx;
    u32 chnl_style;
    struct chnl_tsk_tbl tsk_tbl;
    // Indexed by priority, then channel id. Moving channel 1 from priority 0 to 1 empties [0][1]
    // and fills [1][1].
    struct chn_tcb *(*task_query_table)[CHNL_MAX_CHN_ID];  // [2][1026]
    // A channel selected ahead of time; it still gets its run after scheduling is switched off.
    struct chn_tcb *next_chnl;
    u32 sched_on;
    s32 vpu_num;
    osal_spinlock_t lock;
    struct chnl_vpu vpus[CHNL_MAX_VPU];
    u32 inited;
    // Channel to offer first in a pass; set it before asking for the pass.
    s32 first_chn;
    u32 device_id;
    // Core started last for each VF; the search begins after it. With three idle cores and a value
    // of 0, successive passes take 1, 2, 0, and a pass that finds all busy leaves it unchanged.
    u32 rr_vpu[CHNL_MAX_VF];
    u32 vf_id[CHNL_MAX_VPU];
    u32 wd_period;
};

// Export-table slots of module 4.
enum chnl_export_slot {
    // The values are table positions that callers index by, so existing ones must not be
    // renumbered.
    CHNL_REGISTER = 0,
    CHNL_UNREGISTER = 1,
    CHNL_REGISTER_VPU = 2,
    CHNL_UNREGISTER_VPU = 3,
    CHNL_SWITCH_VPU = 4,
    CHNL_ENABLE_VPU = 5,
    CHNL_DISABLE_VPU = 6,
    CHNL_STOP_SCHEDULE = 7,
    CHNL_RESUME_SCHEDULE = 8,
    CHNL_SCHEDULE_AT_ONCE = 9,
    CHNL_CHECK_REGISTERED = 10,
    CHNL_SET_TASK_PRIORITY = 11,
    CHNL_GET_VPU_STATE = 12,
    CHNL_GET_CTX_BY_TYPE = 13,
    CHNL_SCHEDULE_AT_ONCE_WITHOUT_LOCK = 14,
    CHNL_GET_VPU_CORE_RATE = 15,
    CHNL_VPU_CALC_INIT = 16,
    CHNL_VPU_CALC_UNINIT = 17,
    CHNL_GET_VPU_VF_ID = 18,
    CHNL_GET_VPU_CONTEXT_VF_ID = 19,
    CHNL_SET_MOD_SCHEDULE = 20,
    CHNL_SET_VPU_PAUSE = 21,
    CHNL_SET_WAIT_RESET = 22,
    CHNL_SET_FREQS_COEFF = 23,
    CHNL_EXPORT_SLOTS = 24,
};

// Slot signatures.
u32 chnl_register(s32 chn, const struct chnl_reg_info *info);
// Waits for a running job. If the job does not end within the wait, about 20 seconds, it answers
// CHNL_ERR_ARG, and the channel stays registered without its release callback being called.
u32 chnl_unregister(s32 chn, const struct chnl_unreg_info *info);
struct chnl_ctx *chnl_register_vpu(const struct chnl_vpu_info *info);
s32 chnl_unregister_vpu(struct chnl_ctx *ctx);
u32 chnl_switch_vpu(u32 dev, u32 type, u32 on, u32 index);
s32 chnl_enable_vpu(struct chnl_ctx *ctx, u32 vpu_id);
s32 chnl_disable_vpu(struct chnl_ctx *ctx, u32 vpu_id);
// May sleep until the running task completes; an idle or already stopped channel answers 0 at
// once. A job that does not end gives CHNL_ERR_NOT_PERM.
u32 chnl_stop_schedule(u32 type, s32 chn, u32 dev);
// Needs an earlier stop, otherwise it answers CHNL_ERR_NOT_PERM.
u32 chnl_resume_schedule(u32 type, s32 chn, u32 dev);
u32 chnl_schedule_at_once(u32 type, u32 dev, u32 vf);
u32 chnl_check_registered(u32 style, u32 dev);
// An absent channel or an empty old queue also gives 0, so success does not prove that a channel
// moved.
u32 chnl_set_task_priority(u32 dev, s32 chn, u32 type, u32 old_prio, u32 new_prio);
u32 chnl_get_vpu_state(u32 style, u32 *busy);
struct chnl_ctx *chnl_get_ctx_by_type(u32 type, u32 dev);
u32 chnl_schedule_at_once_without_lock(struct chnl_ctx *ctx, u32 vf);
u32 chnl_get_vpu_core_rate(u32 type, u32 dev, u32 index);
// Reserves cores for a VF: on a two-core engine, asking 1 for VF 1 and then 1 for VF 2 gives them
// cores 0 and 1.
s32 chnl_vpu_calc_init(u32 type, u32 dev, u32 vf, u32 need);
s32 chnl_vpu_calc_uninit(u32 type, u32 dev, u32 vf);
u32 chnl_get_vpu_vf_id(u32 type, u32 dev, u32 index);
u32 chnl_get_vpu_context_vf_id(u32 type, u32 dev, u32 index);
s32 chnl_set_mod_schedule(u32 style, u32 on);
s32 chnl_set_vpu_pause(u32 index, struct chnl_ctx *ctx);
s32 chnl_set_wait_reset(u32 index, u32 which);
s32 chnl_set_freqs_coeff(u32 unused, u32 coeff);
u32 schedule_at_once(struct chnl_ctx *ctx, u32 vf);

extern int g_is_depend_chnl;
