// Task intake: the caller's task record turned into a pooled task record,
// checked, registered for get-result and queued for the scheduling
// thread; and get-result, which waits for a task and hands its result back.
#include <linux/string.h>

#include "vpc_internal.h"
#include "vpc_stat.h"

// Offsets in the 15864-byte task command record.
#define REC_FUNC 0x0000
#define REC_TASK_ID_ADDR 0x0008
#define REC_MILLI_SEC 0x0010
#define REC_COUNT 0x0014
#define REC_SRC_ADDR 0x0018
#define REC_DST_ADDR 0x0020
#define REC_CROP 0x0820
#define REC_RESIZE1 0x1820
#define REC_RESIZE2 0x1E20
#define REC_PASTE 0x2420
#define REC_BORDER 0x2C20
#define REC_MAKE_BORDER 0x3820
#define REC_PADDING 0x3824
#define REC_PYRAMID 0x3840
#define REC_HIST_EN 0x3960
#define REC_HIST_ADDR 0x3968
#define REC_LUT_EN 0x3970
#define REC_LUT 0x3974
#define REC_CSC 0x3DD8

#define HIST_BYTES 3072u

static osal_spinlock_t g_task_id_spin_lock;
static u32 g_task_id;
static u32 g_task_id_inited;

template <typename T>
static T rd(const u8 *rec, size_t off)
{
    T v;
    memcpy(&v, rec + off, sizeof(T));
    return v;
}

int vpc_task_id_init(void)
{
    if (osal_spin_lock_init(&g_task_id_spin_lock) != 0) {
        VPC_LOG(3, "init task_id lock failed! ret = %d", -1);
        return -1;
    }
    g_task_id = 0;
    g_task_id_inited = 1;
    return 0;
}
void vpc_task_id_exit(void)
{
    if (g_task_id_inited)
        osal_spin_lock_destroy(&g_task_id_spin_lock);
    g_task_id_inited = 0;
}

static u32 vpc_get_task_id(void)
{
    unsigned long lf_ = vpc_lock(&g_task_id_spin_lock, VPC_SUB_LEAF);
    u32 id = g_task_id++;
    vpc_unlock(&g_task_id_spin_lock, lf_);
    return id;
}

// Results of an event channel go out as events; every other channel's are
// fetched with get-result, so its tasks are entered in the task map.
bool vpc_chn_delivers_events(const struct vpc_chn *c) { return c->user_data != 0 || c->mode == 1; }

static void wake_stream(struct vpc_chn *c) { osal_wakeup(&c->wait_stream); }

struct stream_wait_arg {
    struct vpc_chn *c;
    u32 gen;
};

static int vpc_wait_send_stream_callback(const void *p)
{
    const struct stream_wait_arg *a = (const struct stream_wait_arg *)p;
    struct vpc_chn *c = a->c;
    if (__atomic_load_n(&g_vpc_state, __ATOMIC_ACQUIRE) != VPC_STATE_RUNNING)
        return 1;
    if (__atomic_load_n(&c->state, __ATOMIC_ACQUIRE) != VPC_CHN_CREATED ||
        __atomic_load_n(&c->create_count, __ATOMIC_ACQUIRE) != a->gen)
        return 1;
    return __atomic_load_n(&c->free_q.count, __ATOMIC_ACQUIRE) != 0 &&
           __atomic_load_n(&c->working.count, __ATOMIC_ACQUIRE) < c->working.cap;
}

// A free record while the working queue has room, waiting as asked. A
// record taken while the working queue is full goes back before the wait.
static s32 get_vpc_task(struct vpc_chn *c, s32 wait_ms, struct vpc_task **out)
{
    struct stream_wait_arg arg = {c, __atomic_load_n(&c->create_count, __ATOMIC_ACQUIRE)};
    for (;;) {
        if (__atomic_load_n(&g_vpc_state, __ATOMIC_ACQUIRE) != VPC_STATE_RUNNING ||
            __atomic_load_n(&c->state, __ATOMIC_ACQUIRE) != VPC_CHN_CREATED ||
            __atomic_load_n(&c->create_count, __ATOMIC_ACQUIRE) != arg.gen)
            return (s32)VPC_ERR_UNEXIST;
        bool full = __atomic_load_n(&c->working.count, __ATOMIC_ACQUIRE) >= c->working.cap;
        struct vpc_task *t = full ? NULL : get_task_data_from_free(c);
        if (t) {
            vpc_task_init(t);
            *out = t;
            return 0;
        }
        if (wait_ms == 0) {
            VPC_LOG(3, "pid %u usr_chn_id %u device %u chn %u get free task data failed or working queue is full,"
                       "please call get result interface, ret is 0x%x",
                    (u32)osal_get_current_tgid(), c->user_chn_id, vpc_dev_of(c->id), c->id, VPC_ERR_BUF_FULL);
            return (s32)VPC_ERR_BUF_FULL;
        }
        int r = osal_wait_timeout_interruptible_exclusive(&c->wait_stream, vpc_wait_send_stream_callback, &arg,
                                                          wait_ms < 0 ? 100 : (unsigned long)wait_ms);
        if (r < 0) {
            VPC_LOG(3, "pid %u, usr_chn_id %d, device %u, chn %u is stopped with interrupt!ret=%d", c->owner,
                    (int)c->user_chn_id, vpc_dev_of(c->id), c->id, r);
            return -512;
        }
        if (r == 0 && wait_ms > 0) {
            VPC_LOG(4, "pid %u, usr_chn_id %d, device %u, chn %u wait timeout!", c->owner, (int)c->user_chn_id,
                    vpc_dev_of(c->id), c->id);
            return (s32)VPC_ERR_BUF_FULL;
        }
    }
}

static void give_back(struct vpc_chn *c, struct vpc_task *t)
{
    if (t->hist_kva) {
        media_mem_release_iova(&c->mfile, HIST_BYTES, t->hist_iova, t->hist_kva);
        t->hist_kva = NULL;
        t->hist_iova = 0;
    }
    put_task_data_to_free(c, t);
    wake_stream(c);
}

void put_task_to_working_queue_and_wake_up_thread(struct vpc_chn *c, struct vpc_task *t)
{
    if (vpc_queue_put(&c->working, &c->task_lock, t) != 0)
        VPC_LOG(3, "pid %u, usr_chn_id %d, device %u, chn %u working task queue is full", c->owner,
                (int)c->user_chn_id, vpc_dev_of(c->id), c->id);
    vpc_thread_wakeup(vpc_dev_of(c->id), c->vf_id);
}

// The command buffer the kernel writes lists into must be one the caller
// can only read: the module's own buffer is; a caller's buffer must be
// shown so by the share pool or the shared-virtual-memory service.
static s32 vpc_check_cmdbuf_read_only(struct vpc_chn *c)
{
    if (c->cmdbuf.owned)
        return 0;
    u32 dev = vpc_dev_of(c->id);
    if (dvpp_check_mem(dev, c->cmdbuf.iova, c->cmdbuf.size, 0) != 0) {
        VPC_LOG(3, "pid:%d chn_id:%d cmdbuf address check failed!", (int)c->owner, (int)c->id);
        return (s32)VPC_ERR_COPY;
    }
    bool ok;
    if (osal_is_sharepool_addr((unsigned long)c->cmdbuf.iova))
        ok = osal_check_share_pool_read_only((unsigned long)c->cmdbuf.iova, c->cmdbuf.size) == 0;
    else if (ckfn_drval_svm_check_mem_attribute())
        ok = drval_svm_check_mem_attribute(c->owner, c->cmdbuf.iova, c->cmdbuf.size, 0) == 0;
    else
        ok = false;
    if (!ok) {
        VPC_LOG(3, "pid:%d chn_id:%d cmd buf check fail ", (int)c->owner, (int)c->id);
        return (s32)VPC_ERR_EXEC;
    }
    return 0;
}

static void remap_interp(struct vpc_resize_info *r)
{
    if (vpc_chip_type() > 1) {
        if (r->interp == 0)
            r->interp = 2;
        else if (r->interp == 1)
            r->interp = 3;
    }
}

// The checks every intake makes before it takes a record: the output
// count, the channel created, the wait for a free record.
static s32 intake_channel(s32 chn, u32 count, s32 wait_ms, struct vpc_chn **out)
{
    if (count < 1 || count > VPC_MAX_OUTPUTS) {
        VPC_LOG(3, "output_count should be in [1, 256], now output_count is %u ", count);
        return (s32)VPC_ERR_PARAM;
    }
    struct vpc_chn *c = &g_vpc_chn[chn];
    if (__atomic_load_n(&c->state, __ATOMIC_ACQUIRE) != VPC_CHN_CREATED) {
        VPC_LOG(3, "pid %u user_chn_id %d device %u chn %u is not created!", (u32)osal_get_current_tgid(),
                (int)c->user_chn_id, vpc_dev_of((u32)chn), (u32)chn);
        return (s32)VPC_ERR_UNEXIST;
    }
    if (wait_ms < -1) {
        VPC_LOG(3, "milli_sec %d shoulld be equal or larger than -1!", wait_ms);
        return (s32)VPC_ERR_PARAM;
    }
    *out = c;
    return 0;
}

s32 vpc_config_task_process(s32 chn, const u8 *rec)
{
    s32 r = vpc_check_chn(chn);
    if (r)
        return r;
    if (!rec || !rd<u64>(rec, REC_SRC_ADDR) || !rd<u64>(rec, REC_TASK_ID_ADDR))
        return (s32)VPC_ERR_NULL_PTR;
    u32 count = rd<u32>(rec, REC_COUNT);
    s32 wait_ms = rd<s32>(rec, REC_MILLI_SEC);
    struct vpc_chn *c = NULL;
    if ((r = intake_channel(chn, count, wait_ms, &c)) != 0)
        return r;
    if (!c->cmdbuf.present && count > 1) {
        VPC_LOG(3, "pid %u, usr_chn_id %d, device %u, chn %u not support cmdlist, count %u is illegal!", c->owner,
                (int)c->user_chn_id, vpc_dev_of((u32)chn), (u32)chn, count);
        return (s32)VPC_ERR_PARAM;
    }
    struct vpc_task *t = NULL;
    r = get_vpc_task(c, wait_ms, &t);
    if (r)
        return r;
    t->stamp[0] = osal_sched_clock();
    t->func = rd<u32>(rec, REC_FUNC);
    t->count = count;
    t->make_border = rd<u32>(rec, REC_MAKE_BORDER);
    t->lut_en = rd<u32>(rec, REC_LUT_EN);
    t->hist_en = rd<u32>(rec, REC_HIST_EN);
    t->csc_alpha = rd<u32>(rec, REC_CSC);
    for (int k = 0; k < 4; k++)
        t->csc_attr[k] = rd<u32>(rec, REC_CSC + 4 + 4 * k);
    t->pid = (u32)osal_get_current_tgid();
    t->cmdlist = count > 1;
    u64 id_addr = rd<u64>(rec, REC_TASK_ID_ADDR);
    if (osal_copy_from_user(&t->src, (const void *)(uintptr_t)rd<u64>(rec, REC_SRC_ADDR), sizeof(t->src))) {
        VPC_LOG(3, "copy source_pic from user failed");
        r = (s32)VPC_ERR_COPY;
        goto fail;
    }
    if (t->hist_en) {
        t->hist_uva = rd<u64>(rec, REC_HIST_ADDR);
        if (!t->hist_uva) {
            VPC_LOG(3, "adapt histogram addr is nullptr ");
            r = (s32)VPC_ERR_NULL_PTR;
            goto fail;
        }
        if (vpc_chn_delivers_events(c)) {
            void *kva = NULL;
            u64 iova = 0;
            if (media_mem_acquire_iova(&c->mfile, t->hist_uva, HIST_BYTES, 1, &kva, &iova) != 0 || !kva) {
                VPC_LOG(3, "convert user vir addr to io addr and kernel virtual addr failed");
                r = (s32)VPC_ERR_COPY;
                goto fail;
            }
            t->hist_kva = kva;
            t->hist_iova = iova;
        }
    }
    if (t->lut_en)
        memcpy(t->lut, rec + REC_LUT, sizeof(t->lut));
    memcpy(&t->pad, rec + REC_PADDING, sizeof(t->pad));
    for (u32 i = 0; i < count; i++) {
        struct vpc_output_cfg *e = &t->out[i];
        memset(e, 0, sizeof(*e));
        u64 dst = rd<u64>(rec, REC_DST_ADDR + 8 * i);
        if (!dst) {
            VPC_LOG(3, "config dest pic failed!");
            r = (s32)VPC_ERR_NULL_PTR;
            goto fail;
        }
        if (osal_copy_from_user(&e->dst, (const void *)(uintptr_t)dst, sizeof(e->dst))) {
            VPC_LOG(3, "copy dest pic info from user failed");
            r = (s32)VPC_ERR_COPY;
            goto fail;
        }
        memcpy(&e->crop, rec + REC_CROP + 16 * i, 16);
        memcpy(&e->resize[0], rec + REC_RESIZE1 + 6 * i, 6);
        memcpy(&e->resize[1], rec + REC_RESIZE2 + 6 * i, 6);
        memcpy(&e->paste, rec + REC_PASTE + 8 * i, 8);
        memcpy(&e->border, rec + REC_BORDER + 12 * i, 12);
    }
    t->task_id = vpc_get_task_id();
    t->node.task_id = t->task_id;
    g_vpc_proc[chn].func_type = t->func;
    vpc_stat_note_task((u32)chn, t);
    if (osal_copy_to_user((void *)(uintptr_t)id_addr, &t->task_id, sizeof(u32))) {
        VPC_LOG(3, "copy task_id to user failed");
        r = (s32)VPC_ERR_COPY;
        goto fail;
    }
    r = (s32)check_task_para(vpc_dev_of((u32)chn), t);
    if (r) {
        VPC_LOG(3, "pid %u usr_chn_id %d device %u chn %u check task para failed", t->pid, (int)c->user_chn_id,
                vpc_dev_of((u32)chn), (u32)chn);
        goto fail;
    }
    for (u32 i = 0; i < count; i++) {
        remap_interp(&t->out[i].resize[0]);
        t->out[i].resize[1].interp = t->out[i].resize[0].interp;
    }
    if (t->cmdlist) {
        r = vpc_check_cmdbuf_read_only(c);
        if (r) {
            VPC_LOG(3, "pid %u, usr_chn_id %d, device %u, chn %u check cmdbuf read only failed!", c->owner,
                    (int)c->user_chn_id, vpc_dev_of((u32)chn), (u32)chn);
            goto fail;
        }
    }
    if (!vpc_chn_delivers_events(c))
        vpc_map_add_task(&c->map, &t->node);
    t->stamp[1] = osal_sched_clock();
    vpc_stat_task_queued((u32)chn, t);
    put_task_to_working_queue_and_wake_up_thread(c, t);
    return 0;
fail:
    give_back(c, t);
    return r;
}

// ---------------------------------------------------------------- batches
// Offsets in the 4144-byte batch record.
#define BREC_FUNC 0x0000
#define BREC_TASK_ID_ADDR 0x0008
#define BREC_MILLI_SEC 0x0010
#define BREC_COUNT 0x0014
#define BREC_SRC_ADDR 0x0018
#define BREC_DST_ADDR 0x0818
#define BREC_MAKE_BORDER 0x1018
#define BREC_ROI_ADDR 0x1020

// Gives up the sub-tasks of a batch that were never queued. The context
// goes at once when none is left on the engine; otherwise the last one to
// complete frees it with its record (nobody fetches an abandoned batch).
static void abandon_batch(struct vpc_batch_ctx *b, u32 unqueued)
{
    unsigned long flags;
    osal_spin_lock_irqsave_nested(&b->lock, &flags, VPC_SUB_LEAF);
    b->remaining -= unqueued;
    b->abandoned = 1;
    bool gone = b->remaining == 0;
    osal_spin_unlock_irqrestore(&b->lock, &flags);
    if (gone) {
        osal_spin_lock_destroy(&b->lock);
        osal_wait_destroy(&b->node.wait);
        osal_kfree_(b, __func__);
    }
}

// Fills sub-task `t` with outputs [first, first + n) of the batch.
static s32 fill_batch_sub_task(const u8 *rec, const u8 *roi, u32 first, u32 n, struct vpc_task *t)
{
    for (u32 k = 0; k < n; k++) {
        u32 g = first + k;
        struct vpc_output_cfg *e = &t->out[k];
        memset(e, 0, sizeof(*e));
        u64 sa = rd<u64>(rec, BREC_SRC_ADDR + 8 * g), da = rd<u64>(rec, BREC_DST_ADDR + 8 * g);
        if (!sa || !da)
            return (s32)VPC_ERR_NULL_PTR;
        if (osal_copy_from_user(&e->src, (const void *)(uintptr_t)sa, sizeof(e->src))) {
            VPC_LOG(3, "copy source pic from user failed.");
            return (s32)VPC_ERR_COPY;
        }
        if (osal_copy_from_user(&e->dst, (const void *)(uintptr_t)da, sizeof(e->dst))) {
            VPC_LOG(3, "copy dest pic from user failed");
            return (s32)VPC_ERR_COPY;
        }
        memcpy(&e->crop, roi + VPC_ROI_CROP + 16 * g, 16);
        memcpy(&e->resize[0], roi + VPC_ROI_RESIZE + 6 * g, 6);
        memcpy(&e->paste, roi + VPC_ROI_PASTE + 8 * g, 8);
        if (t->make_border)
            memcpy(&e->border, roi + VPC_ROI_BORDER + 12 * g, 12);
    }
    return 0;
}

// A batch: up to 256 outputs, each with its own source, split into at most
// ten sub-tasks of one task id that run as command lists; its result is
// the batch's, once every sub-task has completed.
s32 vpc_config_batch_task_process(s32 chn, const u8 *rec)
{
    s32 r = vpc_check_chn(chn);
    if (r)
        return r;
    if (!rec || !rd<u64>(rec, BREC_TASK_ID_ADDR) || !rd<u64>(rec, BREC_ROI_ADDR))
        return (s32)VPC_ERR_NULL_PTR;
    u32 count = rd<u32>(rec, BREC_COUNT);
    s32 wait_ms = rd<s32>(rec, BREC_MILLI_SEC);
    struct vpc_chn *c = NULL;
    if ((r = intake_channel(chn, count, wait_ms, &c)) != 0)
        return r;
    // Every sub-task runs as a command list.
    if (!c->cmdbuf.present) {
        VPC_LOG(3, "pid %u, usr_chn_id %d, device %u, chn %u not support cmdlist, count %u is illegal!", c->owner,
                (int)c->user_chn_id, vpc_dev_of((u32)chn), (u32)chn, count);
        return (s32)VPC_ERR_PARAM;
    }
    if ((r = vpc_check_cmdbuf_read_only(c)) != 0)
        return r;
    u8 *roi = (u8 *)osal_kmalloc_(VPC_ROI_RECORD_SIZE, __func__);
    if (!roi) {
        VPC_LOG(3, "kmalloc roi info failed!");
        return (s32)VPC_ERR_NOMEM;
    }
    if (osal_copy_from_user(roi, (const void *)(uintptr_t)rd<u64>(rec, BREC_ROI_ADDR), VPC_ROI_RECORD_SIZE)) {
        VPC_LOG(3, "copy roi_info from user failed");
        osal_kfree_(roi, __func__);
        return (s32)VPC_ERR_COPY;
    }
    u32 id = vpc_get_task_id();
    if (osal_copy_to_user((void *)(uintptr_t)rd<u64>(rec, BREC_TASK_ID_ADDR), &id, sizeof(id))) {
        VPC_LOG(3, "copy task_id to user failed");
        osal_kfree_(roi, __func__);
        return (s32)VPC_ERR_COPY;
    }
    struct vpc_batch_ctx *b = (struct vpc_batch_ctx *)osal_kmalloc_(sizeof(*b), __func__);
    if (!b) {
        VPC_LOG(3, "kmalloc sub task info faild!");
        osal_kfree_(roi, __func__);
        return (s32)VPC_ERR_NOMEM;
    }
    memset(b, 0, sizeof(*b));
    if (osal_spin_lock_init(&b->lock) != 0 || osal_wait_init(&b->node.wait) != 0) {
        VPC_LOG(3, "init batch_task_count_lock fail.");
        osal_kfree_(b, __func__);
        osal_kfree_(roi, __func__);
        return (s32)VPC_ERR_NOMEM;
    }
    b->node.task_id = id;
    b->node.is_batch = 1;
    u32 per = (count + 9) / 10, subs = (count + per - 1) / per;
    b->remaining = subs;
    u32 func = rd<u32>(rec, BREC_FUNC), make_border = rd<u32>(rec, BREC_MAKE_BORDER);
    g_vpc_proc[chn].func_type = func;
    u32 done = 0;
    for (u32 k = 0; k < subs; k++) {
        struct vpc_task *t = NULL;
        u32 n = count - done < per ? count - done : per;
        r = get_vpc_task(c, wait_ms, &t);
        if (r)
            break;
        t->stamp[0] = osal_sched_clock();
        t->func = func;
        t->count = n;
        t->pid = (u32)osal_get_current_tgid();
        t->task_id = id;
        t->node.task_id = id;
        t->cmdlist = 1;
        t->make_border = make_border;
        t->csc_alpha = 0;
        memset(t->csc_attr, 0, sizeof(t->csc_attr));
        memset(&t->pad, 0, sizeof(t->pad));
        memset(&t->src, 0, sizeof(t->src));
        r = fill_batch_sub_task(rec, roi, done, n, t);
        if (!r && (r = (s32)check_batch_task_para(vpc_dev_of((u32)chn), t)) != 0)
            VPC_LOG(3, "check batch task para failed.");
        if (r) {
            VPC_LOG(3, "vpc config sub task fail.");
            give_back(c, t);
            break;
        }
        for (u32 i = 0; i < n; i++)
            remap_interp(&t->out[i].resize[0]);
        t->batch = b;
        done += n;
        if (done == count && !vpc_chn_delivers_events(c))
            vpc_map_add_task(&c->map, &b->node);
        t->stamp[1] = osal_sched_clock();
        put_task_to_working_queue_and_wake_up_thread(c, t);
        if (done == count)
            break;
    }
    osal_kfree_(roi, __func__);
    if (done != count) {
        u32 queued = (done + per - 1) / per;
        abandon_batch(b, subs - queued);
        return r ? r : (s32)VPC_ERR_PARAM;
    }
    VPC_LOG(6, "the task %d is putted to working queue success.", (int)id);
    return 0;
}

// ---------------------------------------------------------------- pyramids
// Offsets in the task record read by a pyramid task.
#define PYR_BYTES 256u

s32 vpc_pyrdown_multilevel_process(s32 chn, const u8 *rec)
{
    if (!rec || !rd<u64>(rec, REC_SRC_ADDR) || !rd<u64>(rec, REC_TASK_ID_ADDR))
        return (s32)VPC_ERR_NULL_PTR;
    s32 r = vpc_check_chn(chn);
    if (r)
        return r;
    // The output count of a pyramid record is not used.
    s32 wait_ms = rd<s32>(rec, REC_MILLI_SEC);
    struct vpc_chn *c = NULL;
    if ((r = intake_channel(chn, 1, wait_ms, &c)) != 0)
        return r;
    struct vpc_task *t = NULL;
    r = get_vpc_task(c, wait_ms, &t);
    if (r)
        return r;
    t->stamp[0] = osal_sched_clock();
    t->func = rd<u32>(rec, REC_FUNC);
    t->pid = (u32)osal_get_current_tgid();
    t->count = 1;
    t->csc_alpha = 0;
    memset(t->csc_attr, 0, sizeof(t->csc_attr));
    memset(&t->pad, 0, sizeof(t->pad));
    memset(&t->out[0], 0, sizeof(t->out[0]));
    u32 layers;
    if (osal_copy_from_user(&t->src, (const void *)(uintptr_t)rd<u64>(rec, REC_SRC_ADDR), sizeof(t->src))) {
        VPC_LOG(3, "copy_from_user failed");
        r = (s32)VPC_ERR_COPY;
        goto fail;
    }
    memcpy(t->pyr, rec + REC_PYRAMID, PYR_BYTES);
    memcpy(&layers, t->pyr + VPC_PYR_LAYERS, 4);
    if (layers < 2 || layers > 5) {
        VPC_LOG(3, "pyramid level should be in [2, 5], level is %u ", layers);
        r = (s32)VPC_ERR_PARAM;
        goto fail;
    }
    t->pyramid = 1;
    r = (s32)check_pyramid_task_para(vpc_dev_of((u32)chn), t);
    if (r) {
        VPC_LOG(3, "check pyramid task para failed.");
        goto fail;
    }
    t->task_id = vpc_get_task_id();
    t->node.task_id = t->task_id;
    if (osal_copy_to_user((void *)(uintptr_t)rd<u64>(rec, REC_TASK_ID_ADDR), &t->task_id, sizeof(u32))) {
        VPC_LOG(3, "copy task_id to user failed");
        r = (s32)VPC_ERR_COPY;
        goto fail;
    }
    g_vpc_proc[chn].func_type = t->func;
    if (!vpc_chn_delivers_events(c))
        vpc_map_add_task(&c->map, &t->node);
    t->stamp[1] = osal_sched_clock();
    put_task_to_working_queue_and_wake_up_thread(c, t);
    return 0;
fail:
    give_back(c, t);
    return r;
}

// ---------------------------------------------------------------- get-result
struct result_wait_arg {
    struct vpc_chn *c;
    struct vpc_task_map_node *node;
    u32 gen;
};

static int vpc_wait_get_image_callback(const void *p)
{
    const struct result_wait_arg *a = (const struct result_wait_arg *)p;
    if (__atomic_load_n(&g_vpc_state, __ATOMIC_ACQUIRE) != VPC_STATE_RUNNING)
        return 1;
    if (__atomic_load_n(&a->c->state, __ATOMIC_ACQUIRE) != VPC_CHN_CREATED ||
        __atomic_load_n(&a->c->create_count, __ATOMIC_ACQUIRE) != a->gen)
        return 1;
    return __atomic_load_n(&a->node->done, __ATOMIC_ACQUIRE) == 1;
}

static void result_ref(struct vpc_chn *c, int d)
{
    unsigned long flags;
    osal_spin_lock_irqsave_nested(&c->result_lock, &flags, VPC_SUB_LEAF);
    c->result_ref += d;
    osal_spin_unlock_irqrestore(&c->result_lock, &flags);
    if (d < 0)
        osal_wakeup(&c->wait_stop);
}

// Claims a map node for one getter: the first claim removes it from the
// map, so a second get-result of the same id finds nothing.
static struct vpc_task_map_node *claim_node(struct vpc_task_map *m, u32 id)
{
    unsigned long flags;
    osal_spin_lock_irqsave_nested(&m->lock, &flags, VPC_SUB_LEAF);
    struct vpc_task_map_node *n = m->bucket[id % m->nbucket];
    while (n && n->task_id != id)
        n = n->next;
    if (n && n->pprev) {
        *n->pprev = n->next;
        if (n->next)
            n->next->pprev = n->pprev;
        n->next = NULL;
        n->pprev = NULL;
    }
    osal_spin_unlock_irqrestore(&m->lock, &flags);
    return n;
}

s32 vpc_get_result_process(s32 chn, u32 task_id, s32 wait_ms)
{
    s32 r = vpc_check_chn(chn);
    if (r)
        return r;
    struct vpc_chn *c = &g_vpc_chn[chn];
    result_ref(c, 1);
    if (wait_ms < -1) {
        VPC_LOG(3, "pid %u, usr_chn_id %d, device %u, chn %u milli_sec %d is illegal! ret is 0x%x", c->owner,
                (int)c->user_chn_id, vpc_dev_of((u32)chn), (u32)chn, wait_ms, VPC_ERR_PARAM);
        result_ref(c, -1);
        return (s32)VPC_ERR_PARAM;
    }
    unsigned long flags;
    osal_spin_lock_irqsave_nested(&c->state_lock, &flags, VPC_SUB_STATE);
    bool created = c->state == VPC_CHN_CREATED;
    u32 gen = c->create_count;
    osal_spin_unlock_irqrestore(&c->state_lock, &flags);
    if (!created) {
        VPC_LOG(3, "pid %u, usr_chn_id %d, device %u, chn %u is not created! ret is 0x%x", c->owner,
                (int)c->user_chn_id, vpc_dev_of((u32)chn), (u32)chn, VPC_ERR_UNEXIST);
        result_ref(c, -1);
        return (s32)VPC_ERR_UNEXIST;
    }
    struct vpc_task_map_node *node = claim_node(&c->map, task_id);
    if (!node) {
        VPC_LOG(3, "pid %u, usr_chn_id %d, device %u, chn %u task id %u is invalid. ret is 0x%x", c->owner,
                (int)c->user_chn_id, vpc_dev_of((u32)chn), (u32)chn, task_id, VPC_ERR_PARAM);
        result_ref(c, -1);
        return (s32)VPC_ERR_PARAM;
    }
    struct result_wait_arg arg = {c, node, gen};
    int w;
    if (wait_ms == -1) {
        do
            w = osal_wait_timeout_interruptible(&node->wait, vpc_wait_get_image_callback, &arg, 100);
        while (w == 0);
    } else {
        w = osal_wait_timeout_interruptible(&node->wait, vpc_wait_get_image_callback, &arg, (unsigned long)wait_ms);
    }
    if (w <= 0) {
        // Not done yet: the node goes back for a later get-result.
        osal_spin_lock_irqsave_nested(&c->state_lock, &flags, VPC_SUB_STATE);
        if (c->state == VPC_CHN_CREATED && c->create_count == gen)
            vpc_map_add_task(&c->map, node);
        osal_spin_unlock_irqrestore(&c->state_lock, &flags);
        result_ref(c, -1);
        if (w < 0)
            return -512;
        VPC_LOG(6, "pid %u, usr_chn_id %d, device %u, chn %u get image timeout! ret is 0x%x", c->owner,
                (int)c->user_chn_id, vpc_dev_of((u32)chn), (u32)chn, VPC_ERR_EMPTY);
        return (s32)VPC_ERR_EMPTY;
    }
    osal_spin_lock_irqsave_nested(&c->state_lock, &flags, VPC_SUB_STATE);
    bool alive = c->state == VPC_CHN_CREATED && c->create_count == gen &&
                 __atomic_load_n(&g_vpc_state, __ATOMIC_ACQUIRE) == VPC_STATE_RUNNING;
    struct vpc_task *t = NULL;
    u32 status = VPC_TASK_FAILED;
    struct vpc_batch_ctx *batch = NULL;
    if (alive) {
        if (node->is_batch) {
            batch = container_of(node, struct vpc_batch_ctx, node);
            t = batch->last;
            status = batch->failed ? VPC_TASK_FAILED : (t ? t->status : VPC_TASK_FAILED);
        } else {
            t = container_of(node, struct vpc_task, node);
            status = t->status;
        }
    }
    osal_spin_unlock_irqrestore(&c->state_lock, &flags);
    if (!alive) {
        VPC_LOG(3, "pid %u usr_chn_id %u device %u chn %u get result error! It's been destroyed or reset!ret is 0x%x",
                c->owner, c->user_chn_id, vpc_dev_of((u32)chn), (u32)chn, VPC_ERR_UNEXIST);
        result_ref(c, -1);
        return (s32)VPC_ERR_UNEXIST;
    }
    if (!t) {
        result_ref(c, -1);
        return (s32)VPC_ERR_EMPTY;
    }
    t->stamp[6] = osal_sched_clock();
    vpc_stat_result_fetched((u32)chn, t);
    bool hist_fail = false;
    if (t->hist_en && t->hist_uva) {
        if (osal_copy_to_user((void *)(uintptr_t)t->hist_uva, t->hist_info, HIST_BYTES)) {
            VPC_LOG(3, "pid %u, usr_chn_id %d, device %u, chn %u copy histogram to user failed", c->owner,
                    (int)c->user_chn_id, vpc_dev_of((u32)chn), (u32)chn);
            hist_fail = true;
        }
    }
    if (batch) {
        osal_spin_lock_destroy(&batch->lock);
        osal_wait_destroy(&batch->node.wait);
        osal_kfree_(batch, __func__);
        t->batch = NULL;
    }
    osal_spin_lock_irqsave_nested(&c->state_lock, &flags, VPC_SUB_STATE);
    alive = c->state == VPC_CHN_CREATED;
    osal_spin_unlock_irqrestore(&c->state_lock, &flags);
    if (!alive) {
        result_ref(c, -1);
        return (s32)VPC_ERR_UNEXIST;
    }
    r = put_task_data_to_free(c, t);
    wake_stream(c);
    result_ref(c, -1);
    if (r)
        return r;
    if (status != VPC_TASK_DONE) {
        VPC_LOG(3, "pid %u, usr_chn_id %d, device %u, chn %u task: %u execute error. ret is 0x%x", c->owner,
                (int)c->user_chn_id, vpc_dev_of((u32)chn), (u32)chn, task_id, VPC_ERR_EXEC);
        return (s32)VPC_ERR_EXEC;
    }
    return hist_fail ? (s32)VPC_ERR_COPY : 0;
}
