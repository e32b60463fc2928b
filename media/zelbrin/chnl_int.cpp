// Core interrupts, the poll timer and the watchdog: a completion hands the
// finished task to its owner and starts the next one on the same core; the
// poll timer offers work to idle cores; the watchdog ends a task on a core
// that stays busy without progress.
#include "chnl_internal.h"

// ---------------------------------------------------------------- watchdog periods
static u32 chnl_wd_general_period(void) { return chnl_wd_default_period(); }

// True when the watchdog covers a single task: chnl_vedu_isr then deletes the timer at completion,
// and the watchdog handler neither rearms it nor moves its progress snapshot.
bool chnl_wd_per_task(const struct chnl_ctx *ctx)
{
    u32 chip = chnl_chip_type();
    return (ctx->chnl_style & CHNL_STYLE_VPC) && chip >= 1 && chip <= 3;
}

static u32 chnl_wd_jpegd_period(void)
{
    u32 chip = chnl_chip_type();
    bool fpga = chnl_platform_type() == SYS_PLAT_FPGA;
    // Only these chip types get the long period, and only on FPGA; all other combinations use
    // 2000.
    if ((chip == 2 || chip == 4 || chip == 5 || chip == 6) && fpga)
        return 120000;
    return 2000;
}

u32 chnl_wd_period_at_register(const struct chnl_ctx *ctx)
{
    // The first matching style decides, so JPEGD is tested before VENC and the general period is
    // what remains.
    if (ctx->chnl_style & CHNL_STYLE_JPEGD)
        return chnl_wd_jpegd_period();
    if (ctx->chnl_style & CHNL_STYLE_VENC) {
        u32 plat = chnl_platform_type();
        if (chnl_chip_type() == 3 && (plat == SYS_PLAT_FPGA || plat == SYS_PLAT_ESL))
            return 54000000;
        return 10000;
    }
    return chnl_wd_general_period();
}

// Used each time the watchdog rearms itself. Only JPEGD keeps a period of its own here; the VENC
// values apply to the period set at registration.
static u32 chnl_wd_period_rearm(const struct chnl_ctx *ctx)
{
    if (ctx->chnl_style & CHNL_STYLE_JPEGD)
        return chnl_wd_jpegd_period();
    return chnl_wd_general_period();
}

// ---------------------------------------------------------------- last task
// Hands the task whose completion is processed to its owner; true when the
// owner's job is finished.
static bool chnl_proc_last_int(struct chnl_vpu *c, u32 r)
{
    // Works from the saved last_* fields, not from cur_task, which may already name the next task.
    // Both the interrupt and the watchdog fill them just before calling.
    struct chn_tcb *t = c->last_chnl_task;
    if (!t) {
        CHNL_LOG(3, "vpu->last_chnl_task is null!");
        return false;
    }
    // A channel freed in the meantime has no owner to call, so the completion is dropped.
    if (t->chnl_state == CHNL_ST_FREE)
        return false;
    s32 k = c->last_task_idx;
    // Records are indexed by task slot and each carries its own index. The range test comes first
    // because it guards the array access, and a mismatch means the owner is not called.
    if (k < 0 || k >= CHNL_MAX_VPU || t->task_rec[k].task_idx != (u32)k) {
        CHNL_LOG(3, "vpu->last_task_idx(%d) err, now ext_info->task_idx is %d!", k,
                 (k >= 0 && k < CHNL_MAX_VPU) ? (int)t->task_rec[k].task_idx : -1);
        return false;
    }
    // A channel stopped while another of its tasks still ran (VPC tasks
    // run on several cores at once) stays stopped: only a resume makes it
    // schedulable again, and its unregistration may already rely on it.
    bool was_stopped = t->chnl_state == CHNL_ST_STOPPED;
    struct chnl_task_rec *rec = &t->task_rec[k];
    rec->reset = r;
    rec->int_status = t->int_status;
    rec->vpu_id = c->vpu_id;
    // DONE is set before the callback so that the owner can clear it to say that its job needs
    // more work; the value is read again afterwards.
    if (t->ext_info) {
        t->ext_info[CHNL_EXT_RESET] = r;
        t->ext_info[CHNL_EXT_INT_STATUS] = t->int_status;
        t->ext_info[CHNL_EXT_VPU_ID] = c->vpu_id;
        t->ext_info[CHNL_EXT_DONE] = 1;
        rec->done = 1;
    }
    // Runs with the context lock held and interrupts off, so the owner's function must not sleep.
    s32 ret = t->int_proc_func(t->chn_id, rec);
    t->int_cnt++;
    // An error does not end the processing. Setting the channel idle matters when the owner also
    // cleared DONE, since that path otherwise leaves the state alone.
    if (ret != 0) {
        CHNL_LOG(3, "chnl int_proc_func err! %d", ret);
        if (!was_stopped)
            t->chnl_state = CHNL_ST_IDLE;
    }
    t->int_status = 0;
    // The job goes on, so the state is left to the callback. A pending stop is honoured only if
    // the channel is idle now; otherwise it stays pending for a later completion.
    if (t->ext_info && t->ext_info[CHNL_EXT_DONE] != 1) {
        if (t->stop_req == 1 && t->chnl_state == CHNL_ST_IDLE) {
            t->stop_req = 0;
            t->chnl_state = CHNL_ST_STOPPED;
            osal_wakeup(&t->pause_wait);
        }
        return false;
    }
    t->chnl_state = was_stopped ? CHNL_ST_STOPPED : CHNL_ST_IDLE;
    // The job is over, so a waiting stop request takes effect now: it is consumed, the channel
    // becomes stopped and the sleeper on pause_wait is woken.
    if (t->stop_req == 1) {
        t->stop_req = 0;
        t->chnl_state = CHNL_ST_STOPPED;
        osal_wakeup(&t->pause_wait);
    }
    return true;
}

// ---------------------------------------------------------------- interrupt
int chnl_vedu_isr(int irq, void *dev)
{
    struct chnl_vpu *c = static_cast<struct chnl_vpu *>(dev);
    if (!c) {
        CHNL_LOG(3, "QM_NULL == vpu");
        return 0;
    }
    struct chnl_ctx *ctx = c->ctx;
    if (!ctx) {
        CHNL_LOG(3, "NULL pointer for input");
        return (int)CHNL_ERR_ARG;
    }
    unsigned long flags;
    chnl_lock(ctx, &flags);
    // The context and the core are looked at under the lock that their
    // unregistration and disabling take: a completion that races either
    // touches nothing of the table they release.
    if (!ctx->inited || !c->enable) {
        chnl_unlock(ctx, &flags);
        CHNL_LOG(3, "CHNL hasn't been initialized ");
        return 0;
    }
    CHNL_LOG(7, "chnl receive interrupt %d", irq);
    c->int_cnt++;
    c->vpu_cnt++;
    c->last_id = c->vpu_id;
    u32 id = c->vpu_id;
    struct chn_tcb *t = c->cur_task;
    // An interrupt without a current task has no owner; it is only acknowledged, so that it does
    // not stay raised.
    if (!t) {
        c->ops.clear_err_int(id);
        c->ops.clear_int(id);
        chnl_unlock(ctx, &flags);
        return 1;
    }
    // The status has to be read before clear_int below, and chnl_proc_last_int passes it on to the
    // owner.
    t->int_status = c->ops.read_int(id);
    u32 p = ctx->tsk_tbl.prior_diff;
    u32 cycles = c->ops.get_time_out(id);
    t->task_cycles = cycles;
    // Feeds chnl_get_vpu_core_rate. Cycles are added before the status check, so a failed
    // completion counts as busy time too.
    osal_atomic_add_return((int)cycles, &c->busy_cycles);
    // On an error status the core keeps its current task and state, and the owner is not called.
    // If nothing moves afterwards, the watchdog can still end the task.
    if (c->ops.get_is_int_ok(id) != 1) {
        CHNL_LOG(3, "%s int status %#x for chn(%d %d) err. ", c->name, t->int_status, t->chn_id, t->type);
        c->err_cnt++;
        c->ops.clear_err_int(id);
        chnl_unlock(ctx, &flags);
        return 1;
    }
    // Saved now because starting the next task replaces the core's current task and slot.
    c->last_chnl_task = t;
    c->last_task_idx = c->task_idx;
    if (t->ext_info) {
        t->ext_info[CHNL_EXT_VPU_ID] = id;
        t->ext_info[CHNL_EXT_TASK_IDX] = (u32)c->task_idx;
    }
    // The owner reads its results from the registers before a reset or the next start can change
    // them.
    t->read_regs(t->chn_id, c->reg_base, t->ext_info);
    if (ctx->chnl_style & CHNL_STYLE_FIRST_CHN)
        c->ops.set_int_mask(id);
    // The reset check is optional for a core. Only the answer 1 resets; any other value becomes 0,
    // so the owner sees a plain yes or no.
    u32 r = c->ops.is_need_reset ? c->ops.is_need_reset(id) : 0;
    if (r == 1) {
        if (ctx->chnl_style & CHNL_STYLE_JPEGD)
            CHNL_LOG(4, "JPEGD reset vpu %d because of overtime irq or axi ras error", id);
        else
            CHNL_LOG(3, "chnl reset vpu %d!", id);
        c->ops.reset(id, 0);
        c->reset_cnt++;
    } else {
        r = 0;
    }
    c->ops.clear_int(id);
    if (chnl_wd_per_task(ctx))
        osal_del_timer(&c->wd_timer);
    u32 v = c->index < CHNL_MAX_VPU ? chnl_core_vf(ctx, c->index) : 0;
    struct chn_tcb *n = ctx->next_chnl;
    bool finished;
    // The pre-selected channel may have been freed since it was chosen, or belong to another VF
    // than this core; in both cases it is not started here.
    if (n && n->chnl_state != CHNL_ST_FREE && n->vf_id == v) {
        // The finished task is handed back first, so its channel can compete again. A fresh pick
        // wins only with strictly higher priority: against a pre-selected 3, a pick of 5 starts
        // and the 3 stays next, while a pick of 3 waits as the new next.
        if (p == 1) {
            finished = chnl_proc_last_int(c, r);
            struct chn_tcb *s = chnl_scheduler(&ctx->tsk_tbl, ctx->sched_on, c, ctx);
            if (s && s->priority > n->priority) {
                chnl_start_up_chnl(c, s);
            } else {
                chnl_start_up_chnl(c, n);
                ctx->next_chnl = s;
            }
        } else {
            c->cur_task = n;
            finished = chnl_proc_last_int(c, r);
            chnl_start_up_chnl(c, n);
            if (!(ctx->chnl_style & CHNL_STYLE_FIRST_CHN))
                ctx->next_chnl = chnl_scheduler(&ctx->tsk_tbl, ctx->sched_on, c, ctx);
        }
    } else {
        finished = chnl_proc_last_int(c, r);
        // Scheduling follows the hand-over because only then is the finished channel idle and open
        // to being picked again.
        c->cur_task = chnl_scheduler(&ctx->tsk_tbl, ctx->sched_on, c, ctx);
        if (c->cur_task) {
            chnl_start_up_chnl(c, c->cur_task);
            // Pre-selects only when no channel was waiting. One held back for another VF stays in
            // next_chnl for a core of that VF.
            if (!(ctx->chnl_style & CHNL_STYLE_VPC) && !n && !(ctx->chnl_style & CHNL_STYLE_JPEGD))
                ctx->next_chnl = chnl_scheduler(&ctx->tsk_tbl, ctx->sched_on, c, ctx);
        }
    }
    // A finished VENC job may have made more work ready, so a start pass is run for this core's
    // VF.
    if (finished && (ctx->chnl_style & CHNL_STYLE_VENC) && ctx->sched_on == 1)
        chnl_start_pass(ctx, v);
    // A core waiting for reset keeps that state. Otherwise the state follows what the start
    // attempts left in cur_task, and an empty core has its clock request dropped.
    if (c->state != VPU_ST_WAIT_RESET) {
        if (!c->cur_task) {
            chnl_clock(c, 0);
            c->state = VPU_ST_IDLE;
        } else {
            c->state = VPU_ST_RUN;
        }
    }
    chnl_unlock(ctx, &flags);
    return 1;
}

// ---------------------------------------------------------------- poll timer
// The core behind a timer's private data and its context, or null (logged
// with the timer's own text for a missing context).
static struct chnl_ctx *chnl_timer_core(unsigned long data, struct chnl_vpu **out, const char *no_ctx)
{
    // The core is handed out before the checks; callers may use it only when the returned context
    // is not null.
    struct chnl_vpu *c = reinterpret_cast<struct chnl_vpu *>(data);
    *out = c;
    if (!c) {
        CHNL_LOG(3, "CHNL can't been find ");
        return NULL;
    }
    if (!c->ctx)
        CHNL_LOG(3, "%s", no_ctx);
    return c->ctx;
}

void chnl_timer_isr(unsigned long data)
{
    struct chnl_vpu *c;
    struct chnl_ctx *ctx = chnl_timer_core(data, &c, "chnl_ctx == QM_NULL");
    if (!ctx)
        return;
    unsigned long flags;
    chnl_lock(ctx, &flags);
    // The 1 asks the handler to rearm the timer. For a context that is no longer live the handler
    // is not called, so nothing here keeps the polling going.
    if (ctx->inited) {
        c->int_cnt++;
        c->time_cnt++;
        chnl_timer_int_handler(c, 1);
    } else {
        CHNL_LOG(3, "CHNL hasn't been initialized ");
    }
    chnl_unlock(ctx, &flags);
}

// ---------------------------------------------------------------- watchdog
static void chnl_watch_dog_blackbox(const struct chnl_ctx *ctx, const struct chnl_vpu *c)
{
    // The first matching style picks the code; JPEGD has none and reports nothing.
    if (ctx->chnl_style & CHNL_STYLE_VENC) {
        CHNL_LOG(3, "vpu_id is %d, venc watchdog fail enter blackbox", c->vpu_id);
        chnl_report_black_box(CHNL_BBOX_VENC, c->vpu_id);
    } else if (ctx->chnl_style & CHNL_STYLE_JPEGE) {
        CHNL_LOG(3, "vpu_id is %d, jpege watchdog fail enter blackbox", c->vpu_id);
        chnl_report_black_box(CHNL_BBOX_JPEGE, c->vpu_id);
    } else if (ctx->chnl_style & CHNL_STYLE_VPC) {
        CHNL_LOG(3, "vpu_id is %d, vpc watchdog fail enter blackbox", c->vpu_id);
        chnl_report_black_box(CHNL_BBOX_VPC, c->vpu_id);
    }
}

void chnl_watch_dog_timer_isr(unsigned long data)
{
    struct chnl_vpu *c;
    struct chnl_ctx *ctx = chnl_timer_core(data, &c, "QM_NULL == chnl_ctx");
    if (!ctx)
        return;
    unsigned long flags;
    chnl_lock(ctx, &flags);
    if (!ctx->inited) {
        chnl_unlock(ctx, &flags);
        return;
    }
    bool vpc = (ctx->chnl_style & CHNL_STYLE_VPC) != 0;
    // Hung means running with inq_cnt unchanged since the snapshot. With a snapshot of 40, a count
    // of 41 is progress and 40 is a hang.
    bool hung = c->state == VPU_ST_RUN && c->inq_cnt == c->inq_snapshot;
    if (!hung) {
        if (c->ops.record_is_timeout)
            c->ops.record_is_timeout(c->vpu_id, 0);
    } else {
        if (ctx->chnl_style & CHNL_STYLE_JPEGD)
            CHNL_LOG(4, "find %s  down,now reset it and soft dec", c->name);
        else
            CHNL_LOG(3, "find %s  down,now reset it", c->name);
        chnl_watch_dog_blackbox(ctx, c);
        if (c->ops.output_debug_info)
            c->ops.output_debug_info(c->vpu_id);
        if (c->ops.record_is_timeout)
            c->ops.record_is_timeout(c->vpu_id, 1);
        // VPC cores are not reset here and also keep their current task and state below, yet their
        // owner is still told of a reset through the 1 passed on.
        if (!vpc)
            c->ops.reset(c->vpu_id, 0);
        c->last_chnl_task = c->cur_task;
        c->last_task_idx = c->task_idx;
        (void)chnl_proc_last_int(c, 1);
        CHNL_LOG(6, "%s :watchdog here. ", c->name);
        if (!vpc) {
            // Emptied before the handler runs, so that it finds an idle core to offer work to.
            c->cur_task = NULL;
            c->state = VPU_ST_IDLE;
        }
        // The 0 leaves rearming of the poll timer to chnl_timer_isr.
        chnl_timer_int_handler(c, 0);
        c->reset_cnt++;
    }
    if (!chnl_wd_per_task(ctx)) {
        // Taken after the handler, so a task it has just started is already part of the new
        // snapshot.
        c->inq_snapshot = c->inq_cnt;
        osal_set_timer_on_cpu(&c->wd_timer, chnl_wd_period_rearm(ctx));
    }
    chnl_unlock(ctx, &flags);
}
