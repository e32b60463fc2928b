// VF core reservation, kept per device and style across core registrations,
// and the core usage rate computed from the busy cycles of finished tasks.
#include "chnl_internal.h"

// A vf_id entry of 0 marks a free core, so a reservation needs a nonzero VF number.
struct vpu_calc_context g_vpu_calc_context[CHNL_MAX_DEVICES][CHNL_MAX_CTX];

int chnl_init_vpu_calc_context(void)
{
    // Cleared before the locks are set up, because a later memset would wipe their state.
    memset(g_vpu_calc_context, 0, sizeof(g_vpu_calc_context));
    for (u32 d = 0; d < CHNL_MAX_DEVICES; d++) {
        for (int k = 0; k < CHNL_MAX_CTX; k++) {
            if (osal_spin_lock_init(&g_vpu_calc_context[d][k].lock) != 0) {
                CHNL_LOG(3, "osal_spin_lock_init fail");
                return -1;
            }
        }
    }
    return 0;
}

void chnl_exit_vpu_calc_context(void)
{
    // The locks go first; clearing the table earlier would lose what is needed to destroy them.
    for (u32 d = 0; d < CHNL_MAX_DEVICES; d++)
        for (int k = 0; k < CHNL_MAX_CTX; k++)
            osal_spin_lock_destroy(&g_vpu_calc_context[d][k].lock);
    memset(g_vpu_calc_context, 0, sizeof(g_vpu_calc_context));
}

static bool chnl_calc_dev_ok(u32 dev)
{
    if (dev >= CHNL_MAX_DEVICES) {
        CHNL_LOG(3, "device_id %u is out of range [0, %u)", dev, (u32)CHNL_MAX_DEVICES);
        return false;
    }
    return true;
}

// Finds the first used slot whose style serves the type, whereas chnl_calc_by_style wants the
// exact style word.
static struct vpu_calc_context *chnl_calc_by_type(u32 dev, u32 type)
{
    if (!chnl_calc_dev_ok(dev))
        return NULL;
    for (int k = 0; k < CHNL_MAX_CTX; k++) {
        struct vpu_calc_context *c = &g_vpu_calc_context[dev][k];
        if (c->in_use && chnl_style_serves(c->chnl_style, type))
            return c;
    }
    return NULL;
}

struct vpu_calc_context *chnl_calc_by_style(u32 dev, u32 style)
{
    if (!chnl_calc_dev_ok(dev))
        return NULL;
    for (int k = 0; k < CHNL_MAX_CTX; k++) {
        struct vpu_calc_context *c = &g_vpu_calc_context[dev][k];
        if (c->in_use && c->chnl_style == style)
            return c;
    }
    return NULL;
}

void chnl_calc_create_or_reuse(u32 dev, u32 style, u32 n)
{
    // An existing slot is kept as it is, with its old core count and reservations, even when n
    // differs. If every slot is taken, the function returns without creating one.
    if (chnl_calc_by_style(dev, style))
        return;
    for (int k = 0; k < CHNL_MAX_CTX; k++) {
        struct vpu_calc_context *c = &g_vpu_calc_context[dev][k];
        if (!c->in_use) {
            unsigned long flags;
            osal_spin_lock_irqsave(&c->lock, &flags);
            c->chnl_style = style;
            c->vpu_num = n;
            c->in_use = 1;
            osal_spin_unlock_irqrestore(&c->lock, &flags);
            return;
        }
    }
}

void chnl_calc_copy_vf(struct chnl_ctx *ctx)
{
    if (!ctx) {
        CHNL_LOG(3, "chnl_ctx is NULL");
        return;
    }
    // Cleared before the look-up, so a context without a reservation slot ends up with all its
    // cores free.
    memset(ctx->vf_id, 0, sizeof(ctx->vf_id));
    struct vpu_calc_context *c = chnl_calc_by_style(ctx->device_id, ctx->chnl_style);
    if (!c) {
        CHNL_LOG(3, "vpu_calc_context is NULL");
        return;
    }
    unsigned long flags;
    osal_spin_lock_irqsave(&c->lock, &flags);
    memcpy(ctx->vf_id, c->vf_id, sizeof(ctx->vf_id));
    osal_spin_unlock_irqrestore(&c->lock, &flags);
}

s32 chnl_vpu_calc_init(u32 type, u32 dev, u32 vf, u32 need)
{
    struct vpu_calc_context *c = chnl_calc_by_type(dev, type);
    if (!c) {
        CHNL_LOG(3, "chnl_ctx is null");
        return -1;
    }
    struct chnl_ctx *ctx = chnl_find_ctx(dev, type);
    unsigned long flags;
    osal_spin_lock_irqsave(&c->lock, &flags);
    // The stored core count is not limited when the slot is created, so each walk over vf_id caps
    // it at the array size.
    u32 n = c->vpu_num < CHNL_MAX_VPU ? c->vpu_num : CHNL_MAX_VPU;
    u32 free_cores = 0;
    for (u32 i = 0; i < n; i++)
        free_cores += c->vf_id[i] == 0 ? 1 : 0;
    // All or nothing: free cores are counted before any is taken, so a refusal changes nothing.
    // With vf_id {7,0,0,0}, four cores, VF 5 and need 2, three are free and the result is
    // {7,5,5,0}.
    if (free_cores < need || (n == 0 && need > 0)) {
        CHNL_LOG(3, "hardware core num is not enough, need %u core, left %u core", need, free_cores);
        osal_spin_unlock_irqrestore(&c->lock, &flags);
        return -1;
    }
    u32 taken = 0;
    for (u32 i = 0; i < n && taken < need; i++) {
        if (c->vf_id[i] != 0)
            continue;
        c->vf_id[i] = vf;
        // The reservation stands even without a context; chnl_calc_copy_vf can bring it into one
        // later. A live context gets the owner mirrored at once, for the cores it has.
        if (ctx && (s32)i < ctx->vpu_num) {
            chnl_set_core_vf(ctx, i, vf);
            // The CPU is chosen by the position within this VF's share, not by the core number: in
            // the example above, core 1 passes 0 and core 2 passes 1.
            chnl_set_timer_cpus(&ctx->vpus[i], chnl_aicpu_by_index(dev, vf, taken));
        }
        taken++;
    }
    for (u32 i = 0; i < n; i++)
        CHNL_LOG(6, "type = %d, vf_id[%u] = %u", type, i, c->vf_id[i]);
    osal_spin_unlock_irqrestore(&c->lock, &flags);
    return 0;
}

s32 chnl_vpu_calc_uninit(u32 type, u32 dev, u32 vf)
{
    struct vpu_calc_context *c = chnl_calc_by_type(dev, type);
    if (!c) {
        CHNL_LOG(3, "chnl_ctx is null");
        return -1;
    }
    struct chnl_ctx *ctx = chnl_find_ctx(dev, type);
    unsigned long flags;
    osal_spin_lock_irqsave(&c->lock, &flags);
    u32 n = c->vpu_num < CHNL_MAX_VPU ? c->vpu_num : CHNL_MAX_VPU;
    for (u32 i = 0; i < n; i++) {
        // Gives back every core the VF holds; holding none still counts as success.
        if (c->vf_id[i] != vf)
            continue;
        c->vf_id[i] = 0;
        if (ctx && (s32)i < ctx->vpu_num) {
            chnl_set_core_vf(ctx, i, 0);
            // A released core's timers go back to the CPU chosen by the core's own index.
            chnl_set_timer_cpus(&ctx->vpus[i], chnl_cpu_by_index(dev, i, 1));
        }
    }
    osal_spin_unlock_irqrestore(&c->lock, &flags);
    return 0;
}

u32 chnl_get_vpu_vf_id(u32 type, u32 dev, u32 index)
{
    struct chnl_ctx *ctx = chnl_find_ctx(dev, type);
    // An index above the signed range turns negative in the cast and passes the first comparison;
    // the unsigned check against CHNL_MAX_VPU stops it.
    if (!ctx || (s32)index >= ctx->vpu_num || index >= CHNL_MAX_VPU)
        return 0;
    return chnl_core_vf(ctx, index);
}

u32 chnl_get_vpu_context_vf_id(u32 type, u32 dev, u32 index)
{
    struct vpu_calc_context *c = chnl_calc_by_type(dev, type);
    if (!c)
        return 0;
    // Taken with interrupts off, as everywhere else: the timer path takes
    // locks of this class too.
    unsigned long flags;
    osal_spin_lock_irqsave(&c->lock, &flags);
    // Answers from the reservation slot, so it works without a registered context. 0 means either
    // a free core or an index out of range.
    u32 vf = (index < c->vpu_num && index < CHNL_MAX_VPU) ? c->vf_id[index] : 0;
    osal_spin_unlock_irqrestore(&c->lock, &flags);
    return vf;
}

s32 chnl_set_freqs_coeff(u32 unused, u32 coeff)
{
    (void)unused;
    g_chnl_freqs_coeff = coeff;
    return 0;
}

// Each call measures the time since the previous call for the same core and then restarts the
// window, so two readers of one core shorten each other's windows.
u32 chnl_get_vpu_core_rate(u32 type, u32 dev, u32 index)
{
    osal_timeval_t tv;
    osal_gettimeofday(&tv);
    u64 now = (u64)tv.tv_sec * 1000000ULL + (u64)tv.tv_usec;
    struct chnl_ctx *ctx = chnl_find_ctx(dev, type);
    if (!ctx || (s32)index >= ctx->vpu_num || index >= CHNL_MAX_VPU)
        return 0;
    struct chnl_vpu *v = &ctx->vpus[index];
    // The first call only opens the window; there is no earlier time to measure against.
    if (v->rate_time == 0) {
        v->rate_time = now;
        osal_atomic_set(&v->busy_cycles, 0);
        return 0;
    }
    u32 busy = (u32)osal_atomic_read(&v->busy_cycles);
    u64 elapsed = now - v->rate_time;
    u64 rate = 0;
    // Elapsed time is in microseconds, so clock has to be cycles per microsecond for a percentage.
    // With 5,000,000 busy cycles, clock 500, coefficient 1 and 40,000 elapsed, 10,000 * 100 /
    // 40,000 gives 25.
    if (v->clock && elapsed)
        rate = ((u64)(busy / v->clock) * g_chnl_freqs_coeff * 100ULL) / elapsed;
    // Cycles are added when a task completes, so a task begun in an earlier window can push the
    // result over 100.
    u32 r = rate > 100 ? 100 : (u32)rate;
    v->rate_time = now;
    osal_atomic_set(&v->busy_cycles, 0);
    // A core that did a little work shows 1, which keeps it distinct from an idle one.
    if (r == 0 && busy != 0)
        r = 1;
    return r;
}
