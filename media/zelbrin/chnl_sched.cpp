// Channel scheduling: the selection rule, the task start, the start and
// poll passes, and the control operations on channels and contexts (stop,
// resume, priority, scheduling switch, VPC pause and wait-for-reset).
// Everything here runs under the context lock unless said otherwise.
#include "chnl_internal.h"

// These two types are treated apart: they can be offered again while started, receive the core id
// in their query, and get a task record at start.
static bool chnl_is_vpc_type(u32 type) { return type == 8 || type == 9; }

// Acts only on chip type 0 and on styles with gated clocks; elsewhere the call has no effect.
void chnl_clock(struct chnl_vpu *vpu, u32 on)
{
    if (chnl_chip_type() != 0 || !(vpu->ctx->chnl_style & CHNL_STYLE_CLK_GATED))
        return;
    vpu->ops.set_vpu_func(vpu->vpu_id, on);
    if (on) {
        // The barriers make sure the clock write is complete before the register accesses that
        // follow. Switching off needs no such order here.
        osal_isb();
        osal_dsb();
        osal_mb();
    }
}

// One candidate offered to the core: 1 selected, 0 not.
static int chnl_offer(struct chnl_vpu *vpu, struct chn_tcb *t, u32 vf)
{
    t->query_cnt++;
    vpu->inq_cnt++;
    // Preset to 1, meaning the frame is finished with this start. start_one_frame gets the same
    // array and can change the value; chnl_scheduler then treats the channel as one with more to
    // do.
    if (t->ext_info)
        t->ext_info[CHNL_EXT_DONE] = 1;
    // A started channel is normally passed over until its task is finished. Types 8 and 9 are the
    // exception, so several cores can work for one such channel.
    bool state_ok = t->chnl_state == CHNL_ST_IDLE || t->chnl_state == CHNL_ST_CONTINUE ||
                    (t->chnl_state == CHNL_ST_STARTED && chnl_is_vpc_type(t->type));
    if (!state_ok || vpu->index >= CHNL_MAX_VPU || t->vf_id != vf)
        return 0;
    void *status = chnl_is_vpc_type(t->type) ? static_cast<void *>(&vpu->vpu_id) : static_cast<void *>(t->ext_info);
    // A positive result means there is work; zero and negative values both pass the channel over.
    // The counters above have already been raised, so they count offers and not starts.
    t->query_result = t->query_one_frame(t->chn_id, status);
    if (t->query_result <= 0)
        return 0;
    if (t->start_one_frame(t->chn_id, t->ext_info) != 0) {
        t->start_refused_cnt++;
        vpu->start_no++;
        // A refused start puts the channel back to idle even if it was in the continue state, so
        // it can be offered again later.
        t->chnl_state = CHNL_ST_IDLE;
        return 0;
    }
    t->start_cnt++;
    vpu->start_ok++;
    return 1;
}

// Picks a channel and has its owner prepare a frame, but does not touch the hardware;
// chnl_start_up_chnl does that for the channel returned. Since start_one_frame has already run,
// the caller must either start the result or keep it in next_chnl.
struct chn_tcb *chnl_scheduler(struct chnl_tsk_tbl *tbl, u32 sched_on, struct chnl_vpu *vpu, struct chnl_ctx *ctx)
{
    if (!tbl || !vpu) {
        CHNL_LOG(3, "tsk_tbl or vpu is nullptr.");
        return NULL;
    }
    // Only the value 1 counts as switched on here.
    if (vpu->state == VPU_ST_WAIT_RESET || !vpu->sw || sched_on != 1)
        return NULL;
    struct chn_tcb *first = NULL;
    if ((ctx->chnl_style & CHNL_STYLE_FIRST_CHN) && ctx->first_chn >= 0 && ctx->first_chn < CHNL_MAX_CHN_ID &&
        ctx->task_query_table) {
        first = ctx->task_query_table[1][ctx->first_chn];
        if (!first)
            first = ctx->task_query_table[0][ctx->first_chn];
        // The request is used up once the channel is found, whether or not it is then selected. An
        // id without a table entry stays pending.
        if (first)
            ctx->first_chn = -1;
    }
    u32 v = vpu->index < CHNL_MAX_VPU ? chnl_core_vf(ctx, vpu->index) : 0;
    if (v >= CHNL_MAX_VF)
        return NULL;
    // The lower priority is reached only after each channel of the higher one was offered and none
    // was selected.
    for (int p = CHNL_PRIORITIES - 1; p >= 0; p--) {
        struct chnl_tcb_queue *q = &tbl->prio_q[p];
        s32 n = q->count;
        if (n <= 0)
            continue;
        // The requested channel is offered in addition to the queue's n entries, so the turn still
        // covers the whole queue.
        s32 cands = first ? n + 1 : n;
        // Each priority and VF has its own cursor, so the cores of one VF do not disturb the turn
        // order of another.
        s32 *cursor = &tbl->schd_tbl[p][v];
        for (s32 k = 0; k < cands; k++) {
            struct chn_tcb *t;
            bool from_queue = true;
            if (first) {
                t = first;
                first = NULL;
                from_queue = false;
            } else {
                if (*cursor < 0 || *cursor >= q->count) {
                    CHNL_LOG(3, "index[%d] is invalid", *cursor);
                    break;
                }
                t = chnl_queue_at(q, *cursor);
            }
            if (t && chnl_offer(vpu, t, v)) {
                // An unfinished frame leaves the cursor where it is, so the same channel is
                // offered first next time. A finished one moves it on, which gives the other
                // channels of that priority their turn.
                if (t->ext_info && t->ext_info[CHNL_EXT_DONE] != 1) {
                    t->chnl_state = CHNL_ST_CONTINUE;
                    return t;
                }
                t->chnl_state = CHNL_ST_STARTED;
                if (from_queue && ++*cursor >= q->count)
                    *cursor = 0;
                return t;
            }
            // Example with three channels and the cursor at 2: if that channel has nothing to do
            // the cursor goes to 3, which is the count, and wraps to 0.
            if (from_queue && ++*cursor >= q->count)
                *cursor = 0;
        }
    }
    return NULL;
}

// The platform's default VPC task watchdog period in milliseconds.
u32 chnl_wd_default_period(void)
{
    u32 chip = chnl_chip_type();
    u32 plat = chnl_platform_type();
    // Both chip and platform must match: chip 2 on the FPGA platform gets 30 seconds, while chip 2
    // on ESL falls through to the last line and gets 10 seconds.
    if (chip == 2 && plat == SYS_PLAT_FPGA)
        return 30000;
    if (chip == 3 && (plat == SYS_PLAT_FPGA || plat == SYS_PLAT_ESL))
        return 54000000;
    return 10000;
}

// Programs the core for a channel that chnl_scheduler selected. Time-out, registers and watchdog
// are set before start_vpu, because the core may finish at any moment after it. The core's state
// is left to the caller.
void chnl_start_up_chnl(struct chnl_vpu *vpu, struct chn_tcb *t)
{
    struct chnl_ctx *ctx = vpu->ctx;
    if (t->chnl_state != CHNL_ST_CONTINUE && t->chnl_state != CHNL_ST_STARTED)
        CHNL_LOG(3, "chn_id:%d chn_tcb->chnl_state err %d", t->chn_id, t->chnl_state);
    vpu->ops.set_time_out(vpu->vpu_id, (ctx->chnl_style & CHNL_STYLE_JPEGD) ? CHNL_JPEGD_TIME_OUT : 0xFFFFFFFFu);
    if (t->ext_info) {
        u32 *ext = t->ext_info;
        ext[CHNL_EXT_VPU_ID] = vpu->vpu_id;
        // The core id is stored just above so that write_regs can already find it in the array.
        t->write_regs(t->chn_id, vpu->reg_base, ext);
        if (chnl_is_vpc_type(t->type)) {
            u32 idx = ext[CHNL_EXT_TASK_IDX];
            vpu->task_id = ext[CHNL_EXT_TASK_ID];
            vpu->task_idx = (s32)idx;
            // The owner names the task record; one outside the records is
            // logged and no record is written.
            if (idx < CHNL_MAX_VPU) {
                t->task_rec[idx].vpu_id = vpu->vpu_id;
                t->task_rec[idx].task_idx = idx;
            } else {
                CHNL_LOG(3, "chn_id:%d task idx %u out of range", t->chn_id, idx);
            }
            // Marks the index as used. If the owner sets no new one before the next start, the
            // index is out of range there and no old task record is overwritten.
            ext[CHNL_EXT_TASK_IDX] = 0xFFFFFFFFu;
        }
    } else {
        t->write_regs(t->chn_id, vpu->reg_base, NULL);
    }
    if (t->record_hardware_start_time)
        t->record_hardware_start_time(t->chn_id, vpu->vpu_id);
    if (chnl_wd_per_task(ctx)) {
        // Remembers how many offers the core had seen when this task began.
        vpu->inq_snapshot = vpu->inq_cnt;
        u32 def = chnl_wd_default_period();
        // The default is also the upper limit: with a default of 10000 a configured 5000 is kept
        // and 20000 is cut to 10000. The cut value stays in the context.
        if (ctx->wd_period >= def)
            ctx->wd_period = def;
        osal_set_timer(&vpu->wd_timer, ctx->wd_period);
    }
    vpu->ops.start_vpu(vpu->vpu_id, t->chn_id);
    // Stored plus one so that 0, the value of a fresh slot, means "has not run yet"; core 2 is
    // stored as 3. chnl_preferred_core subtracts it again.
    if (vpu->index < CHNL_MAX_VPU)
        t->last_core = vpu->index + 1;
    vpu->cur_task = t;
    vpu->config++;
}

// Tells whether the prepared channel can go to this core: it must still be registered and belong
// to the VF the core serves.
static bool chnl_next_usable(struct chnl_ctx *ctx, struct chnl_vpu *vpu)
{
    struct chn_tcb *n = ctx->next_chnl;
    return n && n->chnl_state != CHNL_ST_FREE && vpu->index < CHNL_MAX_VPU && n->vf_id == chnl_core_vf(ctx, vpu->index);
}

static bool chnl_core_free(struct chnl_vpu *c)
{
    return c->enable && c->sw && c->state != VPU_ST_RUN && c->state != VPU_ST_WAIT_RESET;
}

// The JPEG decoding cores keep a channel on the core that ran its last
// picture while that core is free: the channel the scheduler offers first
// (the one that asked for the pass, else the one at the queue position of
// the highest priority holding channels) is looked up, and its last core
// is tried before the round robin. Picture after picture of a channel
// then finds that core's caches warm instead of alternating between
// cores. The position of the core in the context's array, or -1 for the
// round robin alone.
static s32 chnl_preferred_core(struct chnl_ctx *ctx, u32 vf)
{
    // With a prepared channel waiting, that one is started first and the queues do not decide, so
    // no core is preferred.
    if (!(ctx->chnl_style & CHNL_STYLE_JPEGD) || ctx->next_chnl)
        return -1;
    struct chn_tcb *t = NULL;
    if ((ctx->chnl_style & CHNL_STYLE_FIRST_CHN) && ctx->first_chn >= 0) {
        if (ctx->first_chn >= CHNL_MAX_CHN_ID || !ctx->task_query_table)
            return -1;
        t = ctx->task_query_table[1][ctx->first_chn];
        if (!t)
            t = ctx->task_query_table[0][ctx->first_chn];
    } else {
        struct chnl_tsk_tbl *tbl = &ctx->tsk_tbl;
        // Looks at the cursor only and moves nothing; chnl_scheduler will offer the same position
        // first when the pass reaches it.
        for (int p = CHNL_PRIORITIES - 1; p >= 0 && !t; p--) {
            struct chnl_tcb_queue *q = &tbl->prio_q[p];
            if (q->count <= 0)
                continue;
            s32 cur = tbl->schd_tbl[p][vf];
            if (cur < 0 || cur >= q->count)
                return -1;
            t = chnl_queue_at(q, cur);
            if (!t)
                return -1;
        }
    }
    // A core number beyond the current core count is ignored. last_core 3 becomes index 2, which
    // must be free and belong to the same VF.
    if (!t || t->last_core == 0 || t->last_core > (u32)ctx->vpu_num)
        return -1;
    u32 idx = t->last_core - 1;
    return chnl_core_free(&ctx->vpus[idx]) && chnl_core_vf(ctx, idx) == vf ? (s32)idx : -1;
}

// Starts at most one task: it tries free cores in turn and returns after the first start. The
// caller holds the context lock and has checked that scheduling is on.
void chnl_start_pass(struct chnl_ctx *ctx, u32 vf)
{
    if (ctx->vpu_num <= 0 || vf >= CHNL_MAX_VF)
        return;
    u32 num = (u32)ctx->vpu_num;
    s32 pref = chnl_preferred_core(ctx, vf);
    // The preferred core first, then the others from the round robin's
    // position (the preferred one is not tried twice).
    for (u32 k = 0; k < num + (pref >= 0 ? 1u : 0u); k++) {
        // Example with 4 cores, the last start on core 1 and core 3 preferred: k = 0 gives 3, then
        // 2, then 3 again, which is skipped, then 0 and 1. Without a preferred core the order is
        // 2, 3, 0, 1.
        u32 idx = pref >= 0 && k == 0 ? (u32)pref : (ctx->rr_vpu[vf] + 1 + k - (pref >= 0 ? 1u : 0u)) % num;
        if (pref >= 0 && k > 0 && idx == (u32)pref)
            continue;
        struct chnl_vpu *c = &ctx->vpus[idx];
        if (!chnl_core_free(c))
            continue;
        // The clock goes on before the scheduler runs, since the owner callbacks it calls and the
        // register writes after it concern this core.
        chnl_clock(c, 1);
        bool started = false;
        // Read before the scheduler runs, so that the test further down sees whether a channel was
        // already waiting.
        struct chn_tcb *n = ctx->next_chnl;
        if (chnl_next_usable(ctx, c)) {
            if (n->chnl_state != CHNL_ST_CONTINUE && n->chnl_state != CHNL_ST_STARTED) {
                CHNL_LOG(3, "chn_id: %d next_chnl->chnl_state err %d", n->chn_id, n->chnl_state);
                continue;
            }
            chnl_start_up_chnl(c, n);
            // The next channel is prepared while this core is being started, so a core that
            // becomes free later can start at once.
            ctx->next_chnl = chnl_scheduler(&ctx->tsk_tbl, ctx->sched_on, c, ctx);
            started = true;
        } else {
            struct chn_tcb *s = chnl_scheduler(&ctx->tsk_tbl, ctx->sched_on, c, ctx);
            if (s) {
                chnl_start_up_chnl(c, s);
                started = true;
                // No channel is prepared ahead for the VPC and JPEG decoding styles. If one was
                // already waiting but could not use this core, it is kept, because its frame has
                // already been prepared and overwriting the pointer would lose it.
                if (!(ctx->chnl_style & CHNL_STYLE_VPC) && !n && !(ctx->chnl_style & CHNL_STYLE_JPEGD))
                    ctx->next_chnl = chnl_scheduler(&ctx->tsk_tbl, ctx->sched_on, c, ctx);
            }
        }
        if (started) {
            c->state = VPU_ST_RUN;
            // The round robin of this VF goes on behind the core that got the task.
            ctx->rr_vpu[vf] = idx;
            return;
        }
        c->state = VPU_ST_IDLE;
    }
}

// One poll of one core, under the context lock. It gives an idle core work, from next_chnl first
// and then from the queues, and switches the clock off when there is none. Every exit passes
// through the end, so the poll timer is re-armed even when the core is disabled or busy.
void chnl_timer_int_handler(struct chnl_vpu *c, int rearm)
{
    struct chnl_ctx *ctx = c->ctx;
    if (!c->enable || !c->sw || c->state == VPU_ST_RUN)
        goto out;
    if (!ctx) {
        CHNL_LOG(3, "chnl_ctx is nullptr.");
        goto out;
    }
    if (!ctx->sched_on)
        goto out;
    {
        struct chn_tcb *n = ctx->next_chnl;
        if (chnl_next_usable(ctx, c)) {
            CHNL_LOG(7, "set vpu(%d) clock enable", c->vpu_id);
            chnl_clock(c, 1);
            if (n->chnl_state != CHNL_ST_CONTINUE && n->chnl_state != CHNL_ST_STARTED) {
                CHNL_LOG(3, "chn_id:%d next_chnl->chnl_state err %d", n->chn_id, n->chnl_state);
                goto out;
            }
            chnl_start_up_chnl(c, n);
            // Styles that honour a requested first channel prepare nothing ahead here, so that a
            // later request is not held up by a channel chosen earlier.
            if (!(ctx->chnl_style & CHNL_STYLE_FIRST_CHN))
                ctx->next_chnl = chnl_scheduler(&ctx->tsk_tbl, ctx->sched_on, c, ctx);
        } else {
            struct chn_tcb *s = chnl_scheduler(&ctx->tsk_tbl, ctx->sched_on, c, ctx);
            if (!s) {
                // An owner callback inside the scheduler may have marked the core as waiting for
                // reset; that mark must survive, and so must its clock.
                if (c->state != VPU_ST_WAIT_RESET) {
                    chnl_clock(c, 0);
                    c->state = VPU_ST_IDLE;
                }
                goto out;
            }
            chnl_clock(c, 1);
            chnl_start_up_chnl(c, s);
            if (!(ctx->chnl_style & CHNL_STYLE_FIRST_CHN) && !n)
                ctx->next_chnl = chnl_scheduler(&ctx->tsk_tbl, ctx->sched_on, c, ctx);
        }
        // Same rule after a start: a core marked for reset in the meantime is not turned into a
        // running one.
        if (c->state != VPU_ST_WAIT_RESET)
            c->state = VPU_ST_RUN;
    }
out:
    if (rearm)
        osal_set_timer_on_cpu(&c->poll_timer, CHNL_POLL_MS);
}

// ---------------------------------------------------------------- start requests
u32 chnl_schedule_at_once(u32 type, u32 dev, u32 vf)
{
    struct chnl_ctx *ctx = chnl_find_ctx(dev, type);
    if (!ctx) {
        CHNL_LOG(3, "unregister channel failed for chnl type not support!");
        return CHNL_ERR_ARG;
    }
    unsigned long flags;
    chnl_lock(ctx, &flags);
    if (ctx->sched_on)
        chnl_start_pass(ctx, vf);
    chnl_unlock(ctx, &flags);
    return 0;
}

// For callers that already hold the context lock; taking it again would deadlock. It checks inited
// itself because the context is passed in and not looked up among the live ones. A null context is
// logged but still returns 0.
u32 chnl_schedule_at_once_without_lock(struct chnl_ctx *ctx, u32 vf)
{
    if (!ctx) {
        CHNL_LOG(3, "chnl_ctx is nullptr ");
        return 0;
    }
    if (ctx->inited && ctx->sched_on)
        chnl_start_pass(ctx, vf);
    return 0;
}

u32 schedule_at_once(struct chnl_ctx *ctx, u32 vf) { return chnl_schedule_at_once_without_lock(ctx, vf); }

// ---------------------------------------------------------------- stop and resume
struct chnl_stop_wait {
    // Lives on the stack of the stopping thread, which stays in the wait for as long as the
    // callback can use it.
    struct chnl_ctx *ctx;
    struct chn_tcb *t;
};

// Evaluated by the wait on each check. It takes the context lock itself, so the waiting thread
// must have released it.
static int chnl_wait_condition_call_back(const void *param)
{
    const struct chnl_stop_wait *w = static_cast<const struct chnl_stop_wait *>(param);
    unsigned long flags;
    chnl_lock(w->ctx, &flags);
    int done = w->t->chnl_state == CHNL_ST_STOPPED;
    chnl_unlock(w->ctx, &flags);
    return done;
}

// Returns 0 only when the channel is stopped. It may sleep for up to CHNL_STOP_WAIT_MS, so it must
// not be called with the context lock held or from an interrupt.
u32 chnl_stop_schedule(u32 type, s32 chn, u32 dev)
{
    if (type > CHNL_MAX_TYPE) {
        CHNL_LOG(3, "stop channel failed for chnl type(%u) out of range,chnl_id: %d ", type, chn);
        return CHNL_ERR_ARG;
    }
    struct chnl_ctx *ctx = chnl_find_ctx(dev, type);
    if (!ctx) {
        CHNL_LOG(3, "stop channel failed for chnl type(%u) not registered,chnl_id: %d", type, chn);
        return CHNL_ERR_UNREG;
    }
    unsigned long flags;
    chnl_lock(ctx, &flags);
    struct chn_tcb *t = chnl_find_tcb(ctx, type, chn);
    if (!t) {
        CHNL_LOG(3, "stop channel failed for chnl not registed!,type: %u ,chnl_id: %d", type, chn);
        chnl_unlock(ctx, &flags);
        return CHNL_ERR_ARG;
    }
    // No core works for an idle channel, so it is stopped on the spot. Stopping it twice succeeds.
    if (t->chnl_state == CHNL_ST_STOPPED || t->chnl_state == CHNL_ST_IDLE) {
        t->chnl_state = CHNL_ST_STOPPED;
        chnl_unlock(ctx, &flags);
        return 0;
    }
    // The request is set under the same lock hold that saw the channel busy, so the state cannot
    // change between the test and the request.
    t->stop_req = 1;
    chnl_unlock(ctx, &flags);
    struct chnl_stop_wait w = {ctx, t};
    int ret = osal_wait_timeout_uninterruptible(&t->pause_wait, chnl_wait_condition_call_back, &w, CHNL_STOP_WAIT_MS);
    if (ret <= 0) {
        // The core still works for the channel: callers must not free
        // what the task uses, so the stop is reported as not done.
        CHNL_LOG(3, "chnl_id: %d wait chnl_wait_condition_call_back error, ret %d", chn, ret);
        return CHNL_ERR_NOT_PERM;
    }
    return 0;
}

u32 chnl_resume_schedule(u32 type, s32 chn, u32 dev)
{
    if (type > CHNL_MAX_TYPE) {
        CHNL_LOG(3, "stop channel failed for chnl type out of range");
        return CHNL_ERR_ARG;
    }
    struct chnl_ctx *ctx = chnl_find_ctx(dev, type);
    if (!ctx) {
        CHNL_LOG(3, "stop channel failed for chnl type out of range");
        return CHNL_ERR_UNREG;
    }
    unsigned long flags;
    chnl_lock(ctx, &flags);
    struct chn_tcb *t = chnl_find_tcb(ctx, type, chn);
    u32 ret = 0;
    if (!t) {
        CHNL_LOG(3, "stop channel failed for chnl not registed!");
        ret = CHNL_ERR_ARG;
    } else if (t->chnl_state != CHNL_ST_STOPPED) {
        CHNL_LOG(3, "you must stop schedule this channel firstly!");
        ret = CHNL_ERR_NOT_PERM;
    } else {
        // Idle makes the channel eligible again; no pass is started here, so its next frame waits
        // for a poll or a start request.
        t->chnl_state = CHNL_ST_IDLE;
    }
    chnl_unlock(ctx, &flags);
    return ret;
}

// ---------------------------------------------------------------- priority
u32 chnl_set_task_priority(u32 dev, s32 chn, u32 type, u32 old_prio, u32 new_prio)
{
    if (type > CHNL_MAX_TYPE) {
        CHNL_LOG(3, "stop channel failed for chnl type out of range");
        return CHNL_ERR_ARG;
    }
    // The queues and the look-up table hold two priorities.
    if (old_prio >= CHNL_PRIORITIES || new_prio >= CHNL_PRIORITIES) {
        CHNL_LOG(3, "priority(%u -> %u) out of range", old_prio, new_prio);
        return CHNL_ERR_ARG;
    }
    struct chnl_ctx *ctx = chnl_find_ctx(dev, type);
    if (!ctx) {
        CHNL_LOG(3, "stop channel failed for chnl type not registered");
        return CHNL_ERR_ARG;
    }
    unsigned long flags;
    chnl_lock(ctx, &flags);
    struct chnl_tsk_tbl *tbl = &ctx->tsk_tbl;
    struct chnl_tcb_queue *q = &tbl->prio_q[old_prio];
    // An empty queue is not an error, and neither is a channel that is not in the old queue: both
    // return 0 and change nothing in the look-up table.
    if (q->count == 0) {
        chnl_unlock(ctx, &flags);
        return 0;
    }
    s32 n = q->count;
    struct chn_tcb *found = NULL;
    for (s32 j = 0; j < n; j++) {
        struct chn_tcb *t = chnl_queue_take(q);
        if (t && t->type == type && t->chn_id == chn) {
            found = t;
            for (int v = 0; v < CHNL_MAX_VF; v++)
                if (tbl->schd_tbl[old_prio][v] > j)
                    tbl->schd_tbl[old_prio][v]--;
            break;
        }
        chnl_queue_push(q, t);
    }
    for (int v = 0; v < CHNL_MAX_VF; v++)
        if (tbl->schd_tbl[old_prio][v] >= q->count)
            tbl->schd_tbl[old_prio][v] = 0;
    if (found) {
        chnl_queue_push(&tbl->prio_q[new_prio], found);
        if (chn >= 0 && chn < CHNL_MAX_CHN_ID) {
            // Clearing comes before setting so that equal priorities work: with 1 and 1 the entry
            // is cleared and then written again. The comparison protects an entry that names
            // another slot.
            if (ctx->task_query_table[old_prio][chn] == found)
                ctx->task_query_table[old_prio][chn] = NULL;
            ctx->task_query_table[new_prio][chn] = found;
        }
        found->priority = new_prio;
        chnl_update_prior_diff(tbl);
    }
    chnl_unlock(ctx, &flags);
    return 0;
}

// ---------------------------------------------------------------- scheduling switches
s32 chnl_set_mod_schedule(u32 style, u32 on)
{
    // Reaches each initialised context on all devices that shares a bit with the style. Only the
    // switch changes; running tasks and core states are left as they are.
    if (style >= CHNL_STYLE_LIMIT) {
        CHNL_LOG(3, "chnl type err");
        return -1;
    }
    for (u32 d = 0; d < chnl_device_num(); d++) {
        for (int k = 0; k < CHNL_MAX_CTX; k++) {
            struct chnl_ctx *ctx = &g_chnl_ctx[d][k];
            if (!ctx->inited || !(ctx->chnl_style & style))
                continue;
            unsigned long flags;
            chnl_lock(ctx, &flags);
            ctx->sched_on = on;
            chnl_unlock(ctx, &flags);
            CHNL_LOG(6, "set chnl schedule:%d chnl_style:%u", on, style & 0xFFFF);
        }
    }
    return 0;
}

void chnl_set_schedule(u32 on)
{
    for (u32 d = 0; d < chnl_device_num(); d++) {
        for (int k = 0; k < CHNL_MAX_CTX; k++) {
            struct chnl_ctx *ctx = &g_chnl_ctx[d][k];
            if (!ctx->inited)
                continue;
            unsigned long flags;
            chnl_lock(ctx, &flags);
            ctx->sched_on = on;
            // Switching off also returns each core to idle, so after switching on again none is
            // passed over as running or waiting for reset.
            if (!on)
                for (s32 i = 0; i < ctx->vpu_num; i++)
                    ctx->vpus[i].state = VPU_ST_IDLE;
            chnl_unlock(ctx, &flags);
        }
    }
}

// ---------------------------------------------------------------- VPC pause and wait-for-reset
// Cores are named by their global core id, which tells the devices apart.
static struct chnl_vpu *chnl_find_vpc_core(struct chnl_ctx *ctx, u32 vpu_id)
{
    // Accepts a null or uninitialised context and answers null, so chnl_set_vpu_pause can pass its
    // argument unchecked.
    if (!ctx || !ctx->inited)
        return NULL;
    for (s32 i = 0; i < ctx->vpu_num; i++)
        if (ctx->vpus[i].vpu_id == vpu_id)
            return &ctx->vpus[i];
    return NULL;
}

s32 chnl_set_wait_reset(u32 vpu_id, u32 which)
{
    // Zero selects the contexts serving type 8, any other value those serving type 9. A core
    // waiting for reset gets no work until chnl_set_vpu_pause returns it to idle.
    u32 bit = which ? CHNL_BIT(9) : CHNL_BIT(8);
    bool any = false;
    for (u32 d = 0; d < chnl_device_num(); d++) {
        for (int k = 0; k < CHNL_MAX_CTX; k++) {
            struct chnl_ctx *ctx = &g_chnl_ctx[d][k];
            if (!ctx->inited || !(ctx->chnl_style & bit))
                continue;
            any = true;
            struct chnl_vpu *v = chnl_find_vpc_core(ctx, vpu_id);
            if (v) {
                // Called from a completion's owner callback, the caller
                // holds the lock of the context that completed; another
                // context's core is marked under that context's own lock,
                // taken inside the caller's as its nested subclass.
                if (chnl_held_ctx == ctx) {
                    v->state = VPU_ST_WAIT_RESET;
                } else {
                    unsigned long flags;
                    if (chnl_held_ctx != NULL)
                        osal_spin_lock_irqsave_nested(&ctx->lock, &flags, 1);
                    else
                        osal_spin_lock_irqsave(&ctx->lock, &flags);
                    // Checked again under the lock, because the context may have been unregistered
                    // since the look-up, which was done without it.
                    if (ctx->inited)
                        v->state = VPU_ST_WAIT_RESET;
                    osal_spin_unlock_irqrestore(&ctx->lock, &flags);
                }
                return 0;
            }
        }
    }
    if (any)
        CHNL_LOG(3, "vpu %u not found", vpu_id);
    else
        CHNL_LOG(3, "chnl_ctx is NULL");
    return -1;
}

// Looks in the given context first and then in the VPC contexts of all devices. Only a core
// waiting for reset is changed; a running or unknown one is left alone and the result is still 0.
s32 chnl_set_vpu_pause(u32 vpu_id, struct chnl_ctx *ctx)
{
    struct chnl_vpu *v = chnl_find_vpc_core(ctx, vpu_id);
    for (u32 d = 0; !v && d < chnl_device_num(); d++)
        for (int k = 0; !v && k < CHNL_MAX_CTX; k++)
            if (g_chnl_ctx[d][k].chnl_style & CHNL_STYLE_VPC)
                v = chnl_find_vpc_core(&g_chnl_ctx[d][k], vpu_id);
    if (v && v->state == VPU_ST_WAIT_RESET)
        v->state = VPU_ST_IDLE;
    return 0;
}
