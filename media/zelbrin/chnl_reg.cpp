// Core and channel registration: core sets claim a scheduler context and
// its schedule table, cores attach their interrupt lines, channels take a
// slot of the table and join the queue of their priority.
#include "chnl_internal.h"

// The context whose lock the current thread holds, or null. chnl_set_wait_reset reads it to choose
// between marking a core directly (its own context is held), taking a nested lock (another one is
// held) and taking a plain lock (none is held). It is per thread because a holder on one CPU says
// nothing about what another CPU holds.
thread_local struct chnl_ctx *chnl_held_ctx = NULL;

// ---------------------------------------------------------------- contexts
bool chnl_style_serves(u32 style, u32 type) { return type <= CHNL_MAX_TYPE && (style & CHNL_BIT(type)) != 0; }

// The style is a bit mask and the type a bit number, so type 3 is served by a style in which
// CHNL_BIT(3) is set. The first live slot that matches wins, and the result is null when the
// device or type is out of range. The search takes no lock, which is why registration makes a
// context live only once it is complete.
struct chnl_ctx *chnl_find_ctx(u32 dev, u32 type)
{
    if (dev >= chnl_device_num() || type > CHNL_MAX_TYPE)
        return NULL;
    for (int k = 0; k < CHNL_MAX_CTX; k++) {
        struct chnl_ctx *ctx = &g_chnl_ctx[dev][k];
        if (chnl_ctx_live(ctx) && chnl_style_serves(ctx->chnl_style, type))
            return ctx;
    }
    return NULL;
}

struct chnl_ctx *chnl_get_ctx_by_type(u32 type, u32 dev) { return chnl_find_ctx(dev, type); }

// Unlike chnl_find_ctx this compares the whole mask: a context with two type bits set is not found
// by a style that has just one of them.
struct chnl_ctx *chnl_get_inited_ctx_by_chnl_style(u32 dev, u32 style)
{
    if (dev >= chnl_device_num())
        return NULL;
    for (int k = 0; k < CHNL_MAX_CTX; k++) {
        struct chnl_ctx *ctx = &g_chnl_ctx[dev][k];
        if (chnl_ctx_live(ctx) && ctx->chnl_style == style)
            return ctx;
    }
    return NULL;
}

// ---------------------------------------------------------------- queues
// Entries enter at head - 1 and leave at tail - 1 (both wrapping), so they
// leave in the order they came; position k from the back is tail - 1 - k.
static s32 chnl_wrap_dec(s32 i, s32 cap) { return i == 0 ? cap - 1 : i - 1; }

// Example with capacity 4 and head = tail = 0: pushing a moves head to 3 and stores a there,
// pushing b stores it at 2. The first take moves tail from 0 to 3 and returns a.
void chnl_queue_push(struct chnl_tcb_queue *q, struct chn_tcb *e)
{
    // A full queue drops the entry without telling the caller. The table avoids this by giving
    // each of its queues room for every slot.
    if (q->count >= q->capacity)
        return;
    q->head = chnl_wrap_dec(q->head, q->capacity);
    q->entries[q->head] = e;
    q->count++;
}

// Returns the oldest entry, or null when the queue is empty. Callers that turn a queue round take
// an entry and push it back, count times.
struct chn_tcb *chnl_queue_take(struct chnl_tcb_queue *q)
{
    if (q->count <= 0)
        return NULL;
    q->tail = chnl_wrap_dec(q->tail, q->capacity);
    struct chn_tcb *e = q->entries[q->tail];
    // The vacated place is cleared so that no stale pointer to a slot stays behind in the ring.
    q->entries[q->tail] = NULL;
    q->count--;
    return e;
}

// Reads without removing. Position 0 is the entry chnl_queue_take would return next, so k must lie
// in 0 to count - 1; the function does not check it.
struct chn_tcb *chnl_queue_at(const struct chnl_tcb_queue *q, s32 k)
{
    // The remainder keeps the sign of the dividend. With capacity 4, tail 0 and k 0 it is -1, and
    // adding the capacity gives index 3, where the first push stored its entry.
    s32 i = (q->tail - 1 - k) % q->capacity;
    if (i < 0)
        i += q->capacity;
    return q->entries[i];
}

// The flag is 1 only while both priority queues hold entries, so it has to be recomputed after
// each change that adds, removes or moves a channel. The caller holds the context lock.
void chnl_update_prior_diff(struct chnl_tsk_tbl *tbl)
{
    tbl->prior_diff = (tbl->prio_q[0].count > 0 && tbl->prio_q[1].count > 0) ? 1 : 0;
}

// A linear search of both queues, the higher priority first. Type and id must both match, because
// one context can serve several types. The slot returned belongs to the table, so the caller holds
// the context lock for the search.
struct chn_tcb *chnl_find_tcb(struct chnl_ctx *ctx, u32 type, s32 chn)
{
    for (int p = CHNL_PRIORITIES - 1; p >= 0; p--) {
        struct chnl_tcb_queue *q = &ctx->tsk_tbl.prio_q[p];
        for (s32 k = 0; k < q->count; k++) {
            struct chn_tcb *t = chnl_queue_at(q, k);
            if (t && t->type == type && t->chn_id == chn)
                return t;
        }
    }
    return NULL;
}

// Moves every deleted slot (state free) of both priority queues back to the
// free queue. Each queue turns once; cursors past a removed entry move back
// so they keep pointing at the same channel, and cursors past the new end
// start over.
void chnl_free_deleted(struct chnl_ctx *ctx)
{
    struct chnl_tsk_tbl *tbl = &ctx->tsk_tbl;
    for (int p = 0; p < CHNL_PRIORITIES; p++) {
        struct chnl_tcb_queue *q = &tbl->prio_q[p];
        // The count is taken before the turn: entries that stay are pushed back into the same
        // queue, and a loop on the live count would not end.
        s32 n = q->count;
        // Number of entries kept so far, which is also the position the current entry has in the
        // queue after the turn.
        s32 kept = 0;
        for (s32 j = 0; j < n; j++) {
            struct chn_tcb *t = chnl_queue_take(q);
            // The free queue has the capacity of the whole table, so this push finds room.
            if (t && t->chnl_state == CHNL_ST_FREE) {
                chnl_queue_push(&tbl->free_q, t);
                // Example: the queue is A, B, C, D, B is deleted and the cursor is 2, at C. When B
                // is reached kept is 1, the cursor drops to 1, and the queue ends as A, C, D with
                // the cursor still at C. A cursor at B itself stays 1 and so moves on to C.
                for (int v = 0; v < CHNL_MAX_VF; v++)
                    if (tbl->schd_tbl[p][v] > kept)
                        tbl->schd_tbl[p][v]--;
            } else {
                // Pushing the entry back keeps the relative order, since the queue is turned
                // exactly once.
                chnl_queue_push(q, t);
                kept++;
            }
        }
        for (int v = 0; v < CHNL_MAX_VF; v++)
            if (tbl->schd_tbl[p][v] >= q->count)
                tbl->schd_tbl[p][v] = 0;
    }
}

// Marks the slot free and drops the owner's callbacks, but leaves it in its priority queue;
// chnl_free_deleted moves it out afterwards. It may be called once per registration only, because
// it destroys the wait object that chnl_register created.
static void chnl_delete_tcb(struct chn_tcb *t)
{
    t->chnl_state = CHNL_ST_FREE;
    t->priority = 0;
    t->type = CHNL_FREE_TYPE;
    t->start_one_frame = NULL;
    t->int_proc_func = NULL;
    t->query_one_frame = NULL;
    t->query_result = 0;
    t->frame_size = 0;
    t->ext_info = NULL;
    osal_wait_destroy(&t->pause_wait);
}

// ---------------------------------------------------------------- schedule table
static int chnl_init_schd_tab(struct chnl_ctx *ctx, s32 max_chnl_num)
{
    struct chnl_tsk_tbl *tbl = &ctx->tsk_tbl;
    if (max_chnl_num <= 0) {
        CHNL_LOG(3, "chnl_ctx is nullptr or max_chnl_num <= 0 ");
        return -1;
    }
    unsigned long n = (unsigned long)max_chnl_num;
    // The block holds three pointer arrays of n entries, one for each queue, followed by the n
    // slots themselves. For n = 8 that is 24 pointers and then 8 slots.
    unsigned long size = n * (3 * sizeof(struct chn_tcb *) + sizeof(struct chn_tcb));
    void *mem = osal_vmalloc_(size, __func__);
    if (!mem) {
        CHNL_LOG(3, "vmalloc error!");
        return -1;
    }
    memset(mem, 0, size);
    // Clears the queue indices, counts and schedule cursors left by an earlier registration before
    // the new block is recorded.
    memset(tbl, 0, sizeof(*tbl));
    tbl->mem = mem;
    tbl->max_chnl_num = max_chnl_num;
    struct chn_tcb **arrays = static_cast<struct chn_tcb **>(mem);
    struct chnl_tcb_queue *qs[3] = {&tbl->free_q, &tbl->prio_q[0], &tbl->prio_q[1]};
    for (int i = 0; i < 3; i++) {
        // Each queue gets n places, since all channels may be free or may share one priority.
        qs[i]->entries = arrays + (unsigned long)i * n;
        qs[i]->capacity = max_chnl_num;
    }
    // Slots live inside the same block, so their addresses stay valid until chnl_release_schd_tab
    // frees it. Queues, the look-up table and next_chnl all point at them.
    struct chn_tcb *slots = reinterpret_cast<struct chn_tcb *>(arrays + 3 * n);
    // All slots start in the free queue, whose count is therefore the number of channels that can
    // still be registered.
    for (unsigned long i = 0; i < n; i++) {
        slots[i].chn_id = -1;
        slots[i].type = CHNL_FREE_TYPE;
        slots[i].chnl_state = CHNL_ST_FREE;
        chnl_queue_push(&tbl->free_q, &slots[i]);
    }
    // Indexed by priority first and channel id second. It lets the scheduler reach a requested
    // channel without walking the queues.
    ctx->task_query_table =
        static_cast<struct chn_tcb *(*)[CHNL_MAX_CHN_ID]>(osal_vmalloc_(sizeof(struct chn_tcb *) * 2 * CHNL_MAX_CHN_ID, __func__));
    if (!ctx->task_query_table) {
        CHNL_LOG(3, "vmalloc error!");
        osal_vfree_(mem, __func__);
        // A null mem is what chnl_release_schd_tab takes as "no table", so the freed block is not
        // released a second time.
        tbl->mem = NULL;
        return -1;
    }
    memset(ctx->task_query_table, 0, sizeof(struct chn_tcb *) * 2 * CHNL_MAX_CHN_ID);
    return 0;
}

// Does nothing when there is no table. Otherwise handlers and timers must already be finished,
// because the slots they use are freed here.
void chnl_release_schd_tab(struct chnl_ctx *ctx)
{
    struct chnl_tsk_tbl *tbl = &ctx->tsk_tbl;
    if (!tbl->mem)
        return;
    for (int p = 0; p < CHNL_PRIORITIES; p++) {
        struct chnl_tcb_queue *q = &tbl->prio_q[p];
        for (s32 k = 0; k < q->count; k++) {
            struct chn_tcb *t = chnl_queue_at(q, k);
            // Slots in the priority queues own a wait object inside the block, so it has to be
            // destroyed before the block is freed.
            if (t && t->chnl_state != CHNL_ST_FREE)
                chnl_delete_tcb(t);
        }
    }
    osal_vfree_(tbl->mem, __func__);
    tbl->mem = NULL;
    memset(tbl, 0, sizeof(*tbl));
    if (ctx->task_query_table)
        osal_vfree_(ctx->task_query_table, __func__);
    ctx->task_query_table = NULL;
    // It pointed into the freed slots; left set, a later registration would start from a dangling
    // pointer.
    ctx->next_chnl = NULL;
}

// ---------------------------------------------------------------- cores
static int chnl_check_vpu_info(const struct chnl_vpu_info *info)
{
    if (!info || !info->nodes) {
        CHNL_LOG(3, "NULL pointer for input");
        return -1;
    }
    // Accepts 1 up to and including the limit; zero cores are refused.
    u32 limit = chnl_vpu_limit();
    if (info->vpu_num == 0 || info->vpu_num > limit) {
        CHNL_LOG(3, "vpu_num %d in vpu information error!(%d,%d]", info->vpu_num, 0, limit);
        return -1;
    }
    // The contexts' locks exist only for the devices the system module
    // reports.
    if (info->device_id >= chnl_device_num()) {
        CHNL_LOG(3, "device_id %u is out of range [0, %u)", info->device_id, chnl_device_num());
        return -1;
    }
    // A style can be registered once per device. The masks are compared as a whole, so a different
    // mask on the same device is accepted here.
    for (int k = 0; k < CHNL_MAX_CTX; k++) {
        const struct chnl_ctx *ctx = &g_chnl_ctx[info->device_id][k];
        if (ctx->inited && ctx->chnl_style == info->chnl_style) {
            CHNL_LOG(3, "g_chnl_ctx[%u][%d].chnl_style = %u, info->chnl_style = %u", info->device_id, k,
                     ctx->chnl_style, info->chnl_style);
            CHNL_LOG(3, "this vpu has already been registed!");
            return -1;
        }
    }
    for (u32 i = 0; i < info->vpu_num; i++) {
        const struct chnl_vpu_ops *o = &info->nodes[i].ops;
        if (!o->clear_err_int || !o->clear_int || !o->read_int || !o->reset || !o->set_int_mask ||
            !o->set_time_out || !o->set_vpu_func || !o->get_is_int_ok || !o->get_time_out) {
            CHNL_LOG(3, "NULL pointer for input");
            return -1;
        }
    }
    return 0;
}

void chnl_set_timer_cpus(struct chnl_vpu *vpu, u32 cpu)
{
    // The timers read their CPU when they re-arm themselves, without the
    // reservation lock this is written under.
    __atomic_store_n(&vpu->poll_timer.cpu, cpu, __ATOMIC_RELAXED);
    __atomic_store_n(&vpu->wd_timer.cpu, cpu, __ATOMIC_RELAXED);
}

// Tears down the first n cores. A timer whose handle is null is skipped, which lets registration
// call this for a core whose second timer could not be created, and lets unregistration call it
// for all.
static void chnl_destroy_vpu_timers(struct chnl_ctx *ctx, s32 n)
{
    for (s32 i = 0; i < n; i++) {
        struct chnl_vpu *v = &ctx->vpus[i];
        if (v->poll_timer.timer) {
            osal_del_timer(&v->poll_timer);
            osal_timer_destroy(&v->poll_timer);
        }
        if (v->wd_timer.timer) {
            osal_del_timer(&v->wd_timer);
            osal_timer_destroy(&v->wd_timer);
        }
        osal_atomic_destroy(&v->busy_cycles);
        v->state = VPU_ST_IDLE;
    }
}

// Validates the description, claims an unused context of the device, builds the table, fills in
// the cores, and only then makes the context live and arms the timers. Returns the context as the
// handle for the enable, disable and unregister calls, or null on failure.
struct chnl_ctx *chnl_register_vpu(const struct chnl_vpu_info *info)
{
    if (chnl_check_vpu_info(info) != 0)
        return NULL;
    u32 dev = info->device_id;
    struct chnl_ctx *ctx = NULL;
    for (int k = 0; k < CHNL_MAX_CTX; k++) {
        if (!g_chnl_ctx[dev][k].inited) {
            ctx = &g_chnl_ctx[dev][k];
            break;
        }
    }
    if (!ctx) {
        CHNL_LOG(7, "there's no chnl_ctx available!");
        return NULL;
    }
    chnl_bbox_resolve();
    ctx->chnl_style = info->chnl_style;
    ctx->vpu_num = (s32)info->vpu_num;
    ctx->next_chnl = NULL;
    ctx->device_id = dev;
    chnl_calc_create_or_reuse(dev, info->chnl_style, info->vpu_num);
    chnl_calc_copy_vf(ctx);
    if (chnl_init_schd_tab(ctx, info->max_chnl_num) != 0)
        return NULL;
    // Counts the cores met so far in each non-zero VF. With cores in VFs 0, 1 and 1, the last two
    // ask for CPU index 0 and 1 of VF 1, while the first keeps the CPU chosen by its core index.
    u32 vf_seen[CHNL_MAX_VF] = {0};
    for (u32 i = 0; i < info->vpu_num; i++) {
        const struct chnl_vpu_node *node = &info->nodes[i];
        struct chnl_vpu *v = &ctx->vpus[i];
        // Zeroed timer handles tell chnl_destroy_vpu_timers which timers exist, so this must come
        // before the first failure exit.
        memset(v, 0, sizeof(*v));
        u32 cpu = chnl_cpu_by_index(dev, i, 1);
        memcpy(v->name, node->name, sizeof(v->name));
        // The copy has a fixed length, so a name filling the whole array would otherwise have no
        // terminator.
        v->name[sizeof(v->name) - 1] = '\0';
        v->vpu_id = node->vpu_id;
        v->reg_base = node->reg_base;
        v->sw = node->sw;
        // Type 2 cores take their switch from the global array instead of the node.
        // chnl_switch_vpu stores there even while no context exists, so a core switched off
        // beforehand comes up switched off.
        if ((ctx->chnl_style & CHNL_BIT(2)) && node->vpu_id < 6)
            v->sw = g_vedu_vpu_switch[node->vpu_id];
        v->irq = node->irq;
        v->err_irq = node->err_irq;
        v->ops = node->ops;
        v->ctx = ctx;
        v->index = i;
        v->clock = info->clock;
        v->state = VPU_ST_IDLE;
        if (osal_atomic_init(&v->busy_cycles) != 0) {
            CHNL_LOG(3, "atomic init fail");
            // Passes i, not i + 1: this core's atomic was not created and must not be destroyed.
            chnl_destroy_vpu_timers(ctx, (s32)i);
            chnl_release_schd_tab(ctx);
            return NULL;
        }
        osal_atomic_set(&v->busy_cycles, 0);
        v->poll_timer.function = chnl_timer_isr;
        v->poll_timer.data = (unsigned long)v;
        v->wd_timer.function = chnl_watch_dog_timer_isr;
        v->wd_timer.data = (unsigned long)v;
        if (osal_timer_init(&v->poll_timer) != 0 || osal_timer_init(&v->wd_timer) != 0) {
            CHNL_LOG(3, "timer init fail");
            // Passes i + 1 because this core's atomic exists by now, and perhaps one of its
            // timers.
            chnl_destroy_vpu_timers(ctx, (s32)i + 1);
            chnl_release_schd_tab(ctx);
            return NULL;
        }
        u32 vf = chnl_core_vf(ctx, (u32)i);
        if (vf != 0 && vf < CHNL_MAX_VF)
            cpu = chnl_aicpu_by_index(dev, vf, vf_seen[vf]++);
        chnl_set_timer_cpus(v, cpu);
    }
    ctx->sched_on = 1;
    // From here on chnl_find_ctx can return the context, so the table and all cores have to be
    // complete first.
    chnl_ctx_set_live(ctx, 1);
    // Either the watchdog runs from registration on, or it is armed for each task in
    // chnl_start_up_chnl.
    bool wd_now = !chnl_wd_per_task(ctx);
    u32 period = chnl_wd_period_at_register(ctx);
    for (s32 i = 0; i < ctx->vpu_num; i++) {
        struct chnl_vpu *v = &ctx->vpus[i];
        osal_set_timer_on_cpu(&v->poll_timer, CHNL_POLL_MS);
        if (wd_now)
            osal_set_timer_on_cpu(&v->wd_timer, period);
    }
    return ctx;
}

// Takes the context out of service, with its channels and cores. The caller must not hold the
// context lock, which is taken here and released before the waits.
s32 chnl_unregister_vpu(struct chnl_ctx *ctx)
{
    if (!ctx) {
        CHNL_LOG(3, "chnl_ctx is nullptr ");
        return -1;
    }
    if (!ctx->inited) {
        CHNL_LOG(3, "CHNL hasn't been initialized ");
        return -1;
    }
    // No handler or timer may outlive the table: the context stops
    // serving and its enabled cores are disabled under the lock, then
    // their lines are freed (waiting for a handler still running) and the
    // timers destroyed (waiting likewise) before the table goes.
    bool had_line[CHNL_MAX_VPU] = {false};
    unsigned long flags;
    chnl_lock(ctx, &flags);
    chnl_ctx_set_live(ctx, 0);
    ctx->sched_on = 0;
    for (s32 i = 0; i < ctx->vpu_num && i < CHNL_MAX_VPU; i++) {
        // Remembered before the flag is cleared, since the lines are freed later without the lock
        // and only enabled cores own any.
        had_line[i] = ctx->vpus[i].enable != 0;
        ctx->vpus[i].enable = 0;
    }
    chnl_unlock(ctx, &flags);
    for (s32 i = 0; i < ctx->vpu_num && i < CHNL_MAX_VPU; i++) {
        if (!had_line[i])
            continue;
        struct chnl_vpu *v = &ctx->vpus[i];
        CHNL_LOG(4, "vpu:%u still enabled at unregistration, disabling it", v->vpu_id);
        // The core pointer is the cookie the line was requested with; freeing needs the same one
        // to find the handler.
        osal_free_irq(v->irq, v);
        if (ctx->chnl_style & CHNL_STYLE_VPC)
            osal_free_irq(v->err_irq, v);
    }
    chnl_destroy_vpu_timers(ctx, ctx->vpu_num);
    chnl_release_schd_tab(ctx);
    return 0;
}

static struct chnl_vpu *chnl_vpu_by_id(struct chnl_ctx *ctx, u32 vpu_id)
{
    for (s32 i = 0; i < ctx->vpu_num; i++)
        if (ctx->vpus[i].vpu_id == vpu_id)
            return &ctx->vpus[i];
    return NULL;
}

// The core `vpu_id` of a handle that enable or disable (`op`) names, or
// null (logged) for a missing or uninitialised handle or an unknown core.
static struct chnl_vpu *chnl_handle_vpu(struct chnl_ctx *ctx, u32 vpu_id, const char *op)
{
    if (!ctx) {
        CHNL_LOG(3, "chnl_ctx is nullptr ");
        return NULL;
    }
    if (!ctx->inited) {
        CHNL_LOG(3, "CHNL hasn't been initialized ");
        return NULL;
    }
    CHNL_LOG(6, "%s:%u", op, vpu_id);
    return chnl_vpu_by_id(ctx, vpu_id);
}

// Requests the interrupt lines and marks the core enabled last, so that the start and poll passes
// leave it alone until its handlers are in place. Enabling an enabled core succeeds without
// requesting the lines again.
s32 chnl_enable_vpu(struct chnl_ctx *ctx, u32 vpu_id)
{
    struct chnl_vpu *v = chnl_handle_vpu(ctx, vpu_id, "chnl_enable_vpu");
    if (!v)
        return -1;
    if (v->enable) {
        CHNL_LOG(4, "vpu:%u has been enabled ", vpu_id);
        return 0;
    }
    // Mask and pending interrupt are dealt with before the line is requested, so an old interrupt
    // does not reach the new handler.
    v->ops.set_int_mask(vpu_id);
    v->ops.clear_int(vpu_id);
    if (osal_request_irq(v->irq, chnl_vedu_isr, 0, v->name, v) != 0) {
        CHNL_LOG(3, "register irq %d failure", v->irq);
        return -1;
    }
    if (ctx->chnl_style & CHNL_STYLE_VPC) {
        // The error line is named after the core with "_ERR" appended.
        size_t len = strnlen(v->name, sizeof(v->name));
        // sizeof("_ERR") is 5 with its terminator, so a 10 character name needs 15 bytes.
        bool fits = len + sizeof("_ERR") <= sizeof(v->err_irq_name);
        if (fits) {
            memcpy(v->err_irq_name, v->name, len);
            memcpy(v->err_irq_name + len, "_ERR", sizeof("_ERR"));
        } else {
            CHNL_LOG(3, "sprintf_s failed.");
        }
        if (!fits || osal_request_irq(v->err_irq, chnl_vedu_isr, 0, v->err_irq_name, v) != 0) {
            CHNL_LOG(3, "register vpc err irq %d failure", v->err_irq);
            // The normal line was already granted and is given back, so a failed enable leaves
            // nothing requested and the core still disabled.
            osal_free_irq(v->irq, v);
            return -1;
        }
    }
    if (chnl_chip_type() == 0 && (ctx->chnl_style & CHNL_STYLE_CLK_GATED)) {
        CHNL_LOG(7, "set vpu(%d) clock disable", vpu_id);
        v->ops.set_vpu_func(vpu_id, 0);
    }
    unsigned long flags;
    chnl_lock(ctx, &flags);
    v->enable = 1;
    chnl_unlock(ctx, &flags);
    return 0;
}

// The flag is cleared first, which keeps the passes from starting new work on the core. The lines
// are freed after the unlock, because freeing waits for a running handler and must not happen
// under a spinlock.
s32 chnl_disable_vpu(struct chnl_ctx *ctx, u32 vpu_id)
{
    struct chnl_vpu *v = chnl_handle_vpu(ctx, vpu_id, "chnl_disable_vpu");
    if (!v)
        return -1;
    if (!v->enable) {
        CHNL_LOG(4, "vpu:%u hasn't been enabled ", vpu_id);
        return 0;
    }
    unsigned long flags;
    chnl_lock(ctx, &flags);
    v->enable = 0;
    chnl_unlock(ctx, &flags);
    osal_free_irq(v->irq, v);
    if (ctx->chnl_style & CHNL_STYLE_VPC)
        osal_free_irq(v->err_irq, v);
    return 0;
}

u32 chnl_switch_vpu(u32 dev, u32 type, u32 on, u32 index)
{
    if (type == 2) {
        if (index >= 6)
            return CHNL_ERR_ARG;
        // Stored before the context is looked up: the setting is kept for the next registration
        // even if the call then returns an error.
        g_vedu_vpu_switch[index] = on;
    }
    struct chnl_ctx *ctx = chnl_find_ctx(dev, type);
    if (!ctx)
        return CHNL_ERR_ARG;
    unsigned long flags;
    chnl_lock(ctx, &flags);
    // The cast turns a huge index negative, which passes the first test; the unsigned comparison
    // then catches it.
    if ((s32)index >= ctx->vpu_num || index >= CHNL_MAX_VPU) {
        chnl_unlock(ctx, &flags);
        return CHNL_ERR_ARG;
    }
    ctx->vpus[index].sw = on;
    chnl_unlock(ctx, &flags);
    return 0;
}

// Returns 1 if an initialised context of the device shares at least one bit with the style, and 0
// otherwise, also for bad arguments.
u32 chnl_check_registered(u32 style, u32 dev)
{
    if (style >= CHNL_STYLE_LIMIT) {
        CHNL_LOG(3, "chnl type(%x) err", style);
        return 0;
    }
    if (dev >= chnl_device_num())
        return 0;
    for (int k = 0; k < CHNL_MAX_CTX; k++) {
        const struct chnl_ctx *ctx = &g_chnl_ctx[dev][k];
        if (ctx->inited && (ctx->chnl_style & style))
            return 1;
    }
    return 0;
}

// Stops at the first core that is not idle, so a core waiting for reset counts as busy too. The
// result is in *busy; the return value is 0 on every path. An invalid style reports busy.
u32 chnl_get_vpu_state(u32 style, u32 *busy)
{
    if (!busy)
        return 0;
    if (style >= CHNL_STYLE_LIMIT) {
        CHNL_LOG(3, "chnl type err");
        *busy = 1;
        return 0;
    }
    *busy = 0;
    for (u32 d = 0; d < chnl_device_num(); d++) {
        for (int k = 0; k < CHNL_MAX_CTX; k++) {
            struct chnl_ctx *ctx = &g_chnl_ctx[d][k];
            if (!ctx->inited || !(ctx->chnl_style & style))
                continue;
            for (s32 i = 0; i < ctx->vpu_num; i++) {
                unsigned long flags;
                chnl_lock(ctx, &flags);
                u32 st = ctx->vpus[i].state;
                chnl_unlock(ctx, &flags);
                if (st != VPU_ST_IDLE) {
                    *busy = 1;
                    return 0;
                }
            }
        }
    }
    return 0;
}

// ---------------------------------------------------------------- channels
static u32 chnl_check_reg_info(const struct chnl_reg_info *info)
{
    if (!info || !info->start_one_frame || !info->query_one_frame || !info->int_proc_func || !info->read_regs ||
        !info->write_regs) {
        CHNL_LOG(3, "NULL pointer for input");
        return CHNL_ERR_ARG;
    }
    return 0;
}

// Checks the request, takes a free slot, fills it and appends it to the queue of its priority. The
// duplicate test and the taking of the slot happen under one lock hold, so two callers cannot both
// register the same channel.
u32 chnl_register(s32 chn, const struct chnl_reg_info *info)
{
    if (!info) {
        CHNL_LOG(3, "NULL pointer for input");
        return CHNL_ERR_ARG;
    }
    struct chnl_ctx *ctx = chnl_find_ctx(info->device_id, info->type);
    if (!ctx) {
        CHNL_LOG(3, "register channel failed, internal chnl type(%d)!", info->type);
        return CHNL_ERR_ARG;
    }
    // Ids may run to twice the number of slots: a table of 32 slots accepts ids 0 to 63, though
    // only 32 channels at once.
    if (chn < 0 || chn >= 2 * ctx->tsk_tbl.max_chnl_num) {
        CHNL_LOG(3, "channel id is extand max channle count that CHNL support");
        return CHNL_ERR_ARG;
    }
    u32 ret = chnl_check_reg_info(info);
    if (ret != 0)
        return ret;
    unsigned long flags;
    chnl_lock(ctx, &flags);
    struct chnl_tsk_tbl *tbl = &ctx->tsk_tbl;
    if (chnl_find_tcb(ctx, info->type, chn)) {
        CHNL_LOG(3, "register channel %d failed for the chnl already exist", chn);
        chnl_unlock(ctx, &flags);
        return CHNL_ERR_EXIST;
    }
    if (tbl->free_q.count == 0) {
        CHNL_LOG(3, "register channel failed for the chnl number excess the max chnl number allowing to regist!");
        chnl_unlock(ctx, &flags);
        return CHNL_ERR_NO_SLOT;
    }
    // Tested before a slot is taken, so nothing has to be returned. The id indexes the look-up
    // table below and must stay within its row.
    if (chn >= CHNL_MAX_CHN_ID) {
        CHNL_LOG(3, "chnl_id(%u) is bigger than max chn num(%u)!", (u32)chn, (u32)CHNL_MAX_CHN_ID);
        chnl_unlock(ctx, &flags);
        return (u32)-1;
    }
    struct chn_tcb *t = chnl_queue_take(&tbl->free_q);
    struct chn_tcb stage;
    // Starting from zero clears the counters, the stop request and the last core that a previous
    // user left in the slot.
    memset(&stage, 0, sizeof(stage));
    stage.chn_id = chn;
    // Keeps the lowest bit, since there are two queues: priority 3 becomes 1 and priority 2
    // becomes 0.
    stage.priority = info->priority & 1;
    stage.type = info->type;
    stage.start_one_frame = info->start_one_frame;
    stage.int_proc_func = info->int_proc_func;
    stage.query_one_frame = info->query_one_frame;
    stage.read_regs = info->read_regs;
    stage.write_regs = info->write_regs;
    stage.record_hardware_start_time = info->record_hardware_start_time;
    stage.frame_size = info->width * info->height;
    stage.chnl_state = CHNL_ST_IDLE;
    stage.ext_info = static_cast<u32 *>(info->ext_info);
    stage.vf_id = info->vf_id;
    *t = stage;
    // Has to follow the assignment above, which overwrites the whole slot including the wait
    // object.
    if (osal_wait_init(&t->pause_wait) != 0) {
        CHNL_LOG(3, "osal_wait_init failed!");
        // Back to the free queue: the slot was not yet in a priority queue or the look-up table,
        // so nothing else refers to it.
        t->chnl_state = CHNL_ST_FREE;
        t->type = CHNL_FREE_TYPE;
        chnl_queue_push(&tbl->free_q, t);
        chnl_unlock(ctx, &flags);
        return (u32)-1;
    }
    chnl_queue_push(&tbl->prio_q[t->priority], t);
    ctx->task_query_table[t->priority][chn] = t;
    chnl_update_prior_diff(tbl);
    chnl_unlock(ctx, &flags);
    return 0;
}

// Stops the channel, lets the owner release its data, then returns the slot to the free queue. It
// may sleep in the stop, so it must not be called with the context lock held.
u32 chnl_unregister(s32 chn, const struct chnl_unreg_info *info)
{
    if (!info) {
        CHNL_LOG(3, "NULL pointer for input");
        return CHNL_ERR_ARG;
    }
    struct chnl_ctx *ctx = chnl_find_ctx(info->device_id, info->type);
    if (!ctx) {
        CHNL_LOG(3, "unregister channel failed for chnl type not support!");
        return CHNL_ERR_UNREG;
    }
    if (chn < 0 || chn >= 2 * ctx->tsk_tbl.max_chnl_num) {
        CHNL_LOG(3, "channel id is extand max channle count that CHNL support");
        return CHNL_ERR_ARG;
    }
    unsigned long flags;
    chnl_lock(ctx, &flags);
    struct chn_tcb *t = chnl_find_tcb(ctx, info->type, chn);
    // The lock is dropped because chnl_stop_schedule takes it itself and may wait for a running
    // task.
    chnl_unlock(ctx, &flags);
    if (!t) {
        CHNL_LOG(3, "unregister channel failed for chnl not registed");
        return CHNL_ERR_UNREG;
    }
    (void)chnl_stop_schedule(info->type, chn, info->device_id);
    chnl_lock(ctx, &flags);
    // The stop's return value is ignored and the state decides instead. If the wait timed out the
    // channel is still in use, so it stays registered and the call fails.
    if (t->chnl_state != CHNL_ST_STOPPED) {
        CHNL_LOG(3, "chn_tcb->chnl_state(%d) is error", t->chnl_state);
        chnl_unlock(ctx, &flags);
        return CHNL_ERR_ARG;
    }
    // Runs before chnl_delete_tcb clears ext_info, and with the context lock held, so the callback
    // must neither sleep nor call back into functions that take this lock.
    if (info->release)
        info->release(chn, t->ext_info);
    // A pre-selected channel that goes away must not be started later.
    if (ctx->next_chnl == t)
        ctx->next_chnl = NULL;
    chnl_delete_tcb(t);
    chnl_free_deleted(ctx);
    chnl_update_prior_diff(&ctx->tsk_tbl);
    chnl_unlock(ctx, &flags);
    return 0;
}
