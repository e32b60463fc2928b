#pragma once
// What the parts of the channel scheduler share among themselves.
#include "tenmire.h"
#include "ulvaris.h"
#include "zelbrin.h"

#define CHNL_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_CHNL, "CHNL", fmt, ##__VA_ARGS__)

// Style bits with behaviour of their own.
#define CHNL_BIT(t) (1u << (t))
#define CHNL_STYLE_VPC (CHNL_BIT(8) | CHNL_BIT(9))
#define CHNL_STYLE_JPEGD CHNL_BIT(5)
#define CHNL_STYLE_VENC (CHNL_BIT(0) | CHNL_BIT(2))
#define CHNL_STYLE_JPEGE CHNL_BIT(4)
// Styles whose core clock is off while idle on chip type 0.
#define CHNL_STYLE_CLK_GATED (CHNL_BIT(0) | CHNL_BIT(2) | CHNL_BIT(4) | CHNL_BIT(5) | CHNL_BIT(8))
// Styles that try the owner's first channel and never pre-select.
#define CHNL_STYLE_FIRST_CHN (CHNL_STYLE_JPEGD | CHNL_STYLE_VPC)

#define CHNL_POLL_MS 10
#define CHNL_STOP_WAIT_MS 20000
#define CHNL_JPEGD_TIME_OUT 8000000u

#define CHNL_BBOX_VENC 0xA2141004ull
#define CHNL_BBOX_JPEGE 0xA2142004ull
#define CHNL_BBOX_VPC 0xA2145004ull

struct vpu_calc_context {
    u32 chnl_style;
    u32 vpu_num;
    u32 vf_id[CHNL_MAX_VPU];
    u32 in_use;
    osal_spinlock_t lock;
};

extern struct chnl_ctx g_chnl_ctx[CHNL_MAX_DEVICES][CHNL_MAX_CTX];
extern struct vpu_calc_context g_vpu_calc_context[CHNL_MAX_DEVICES][CHNL_MAX_CTX];
extern u32 g_chnl_state;
extern u32 g_chnl_freqs_coeff;
extern u32 g_vedu_vpu_switch[6];

// ---------------------------------------------------------------- context lock
// The context lock, taken interrupt-saving. While the scheduler holds it,
// the context is also noted as held by this CPU (interrupts are off, so
// the thread cannot move): an owner callback that calls back into the
// scheduler for a context (slot 22) then knows whether that context's lock
// is already its caller's.
extern thread_local struct chnl_ctx *chnl_held_ctx;
static inline void chnl_lock(struct chnl_ctx *ctx, unsigned long *flags)
{
    osal_spin_lock_irqsave(&ctx->lock, flags);
    chnl_held_ctx = ctx;
}
static inline void chnl_unlock(struct chnl_ctx *ctx, unsigned long *flags)
{
    chnl_held_ctx = NULL;
    osal_spin_unlock_irqrestore(&ctx->lock, flags);
}

// ---------------------------------------------------------------- system module
u32 chnl_chip_type(void);
u32 chnl_platform_type(void);
u32 chnl_cpu_by_index(u32 dev, u32 index, u32 kind);
u32 chnl_aicpu_by_index(u32 dev, u32 vf, u32 n);
u32 chnl_device_num(void);
// The chip's limit of cores per context: 56, 28 or 16.
u32 chnl_vpu_limit(void);
void chnl_bbox_resolve(void);
void chnl_bbox_release(void);
void chnl_report_black_box(u64 code, u32 vpu_id);

// ---------------------------------------------------------------- contexts
// A context is published by its `inited` word: registration fills the
// context, then sets it with release order; the look-ups that run without
// the context's lock (timers of other modules asking for core rates, the
// channel calls finding their context) read it with acquire order, so
// they see a whole context or none.
static inline bool chnl_ctx_live(const struct chnl_ctx *ctx)
{
    return __atomic_load_n(&ctx->inited, __ATOMIC_ACQUIRE) != 0;
}
static inline void chnl_ctx_set_live(struct chnl_ctx *ctx, u32 live)
{
    __atomic_store_n(&ctx->inited, live, __ATOMIC_RELEASE);
}
bool chnl_style_serves(u32 style, u32 type);
struct chnl_ctx *chnl_find_ctx(u32 dev, u32 type);
struct chnl_ctx *chnl_get_inited_ctx_by_chnl_style(u32 dev, u32 style);
// The channel (type, id) in either priority queue, or null.
struct chn_tcb *chnl_find_tcb(struct chnl_ctx *ctx, u32 type, s32 chn);
void chnl_queue_push(struct chnl_tcb_queue *q, struct chn_tcb *e);
struct chn_tcb *chnl_queue_take(struct chnl_tcb_queue *q);
struct chn_tcb *chnl_queue_at(const struct chnl_tcb_queue *q, s32 k);
void chnl_update_prior_diff(struct chnl_tsk_tbl *tbl);
void chnl_release_schd_tab(struct chnl_ctx *ctx);
void chnl_free_deleted(struct chnl_ctx *ctx);

// ---------------------------------------------------------------- scheduling
struct chn_tcb *chnl_scheduler(struct chnl_tsk_tbl *tbl, u32 sched_on, struct chnl_vpu *vpu, struct chnl_ctx *ctx);
void chnl_start_up_chnl(struct chnl_vpu *vpu, struct chn_tcb *t);
void chnl_start_pass(struct chnl_ctx *ctx, u32 vf);
void chnl_timer_int_handler(struct chnl_vpu *vpu, int rearm);
void chnl_set_schedule(u32 on);
void chnl_clock(struct chnl_vpu *vpu, u32 on);

// ---------------------------------------------------------------- interrupts and timers
int chnl_vedu_isr(int irq, void *dev);
void chnl_timer_isr(unsigned long data);
void chnl_watch_dog_timer_isr(unsigned long data);
u32 chnl_wd_period_at_register(const struct chnl_ctx *ctx);
bool chnl_wd_per_task(const struct chnl_ctx *ctx);
u32 chnl_wd_default_period(void);
void chnl_set_timer_cpus(struct chnl_vpu *vpu, u32 cpu);
// The VF owning core `i`: written under the reservation lock while the
// core's timers and interrupt path read it without a lock.
static inline u32 chnl_core_vf(const struct chnl_ctx *ctx, u32 i)
{
    return __atomic_load_n(&ctx->vf_id[i], __ATOMIC_RELAXED);
}
static inline void chnl_set_core_vf(struct chnl_ctx *ctx, u32 i, u32 vf)
{
    __atomic_store_n(&ctx->vf_id[i], vf, __ATOMIC_RELAXED);
}

// ---------------------------------------------------------------- VF reservation
int chnl_init_vpu_calc_context(void);
void chnl_exit_vpu_calc_context(void);
struct vpu_calc_context *chnl_calc_by_style(u32 dev, u32 style);
void chnl_calc_create_or_reuse(u32 dev, u32 style, u32 n);
void chnl_calc_copy_vf(struct chnl_ctx *ctx);

// ---------------------------------------------------------------- proc
int chnl_proc_show(osal_proc_entry_t *entry);
