// Completion: the interrupt callback (success, one retry, or failure with
// a core reset), the record of a finished task on its channel, the
// per-device tasklet that sends completion events, and the core-reset work.
#include <linux/string.h>

#include "kaspind_bbox.h"
#include "marlusk.h"
#include "vpc_internal.h"
#include "vpc_qfbc_road.h"
#include "vpc_stat.h"

#define RESET_TRIES 100u

struct vpc_reset_para {
    u32 core;     // device-local core index
    u32 dev;
    struct vpc_handle *handle;
    osal_work_t work;
    u32 inited;
};

static struct vpc_reset_para g_vpc_reset_para[VPC_MAX_DEV_NUM][VPC_CORES_PER_DEV];
static osal_tasklet_t g_vpc_tasklet[VPC_MAX_DEV_NUM];
static u32 g_tasklet_inited[VPC_MAX_DEV_NUM];

bool vpc_chn_delivers_events(const struct vpc_chn *c);

static void vpc_slot_clear(struct vpc_chn *c, u32 i)
{
    __atomic_store_n(&c->handle[i], (struct vpc_handle *)NULL, __ATOMIC_RELEASE);
    __atomic_store_n(&c->slot_state[i], 0u, __ATOMIC_RELEASE);
}

static void wake_stream_all(struct vpc_chn *c) { osal_wakeup_n(&c->wait_stream, c->queue_len); }

// Histogram parts whose bins hold only 0 and the saturated 0xFFFFFF have
// their last saturated bin raised by one (a whole picture in one bin).
static void correct_histogram(u32 *bins)
{
    int last = -1;
    for (int i = 0; i < 256; i++) {
        if (bins[i] != 0 && bins[i] != 0xFFFFFF)
            return;
        if (bins[i] == 0xFFFFFF)
            last = i;
    }
    if (last >= 0)
        bins[last]++;
}

static void free_batch(struct vpc_batch_ctx *b)
{
    osal_spin_lock_destroy(&b->lock);
    osal_wait_destroy(&b->node.wait);
    osal_kfree_(b, __func__);
}

// Records a finished task of slot i: its histogram, its done flag, and its
// way out (the event queue, or the get-result waiter). Called with the
// channel's state lock held, in the scheduler's interrupt path.
static void vpc_deliver_locked(struct vpc_chn *c, struct vpc_task *t, struct vpc_handle *h, u32 core)
{
    struct vpc_batch_ctx *b = t->batch;
    if (b) {
        unsigned long bf;
        osal_spin_lock_irqsave_nested(&b->lock, &bf, VPC_SUB_LEAF);
        if (!b->failed)
            b->failed = t->status != VPC_TASK_DONE;
        bool last = --b->remaining == 0;
        if (last)
            b->last = t;
        bool abandoned = b->abandoned;
        osal_spin_unlock_irqrestore(&b->lock, &bf);
        if (!last || abandoned) {
            t->batch = NULL;
            put_task_data_to_free(c, t);
            wake_stream_all(c);
            if (last && abandoned)
                free_batch(b);
            return;
        }
    }
    t->stamp[4] = osal_sched_clock();
    vpc_stat_task_done(c->id, t);
    if (t->qfbc) {
        vpc_qfbc_deliver_locked(c, t);
        return;
    }
    void **hw = vpc_hw_table();
    if (t->hist_en && h && hw && hw[VPC_READ_REGS] && t->status == VPC_TASK_DONE) {
        struct vpc_hist_result *res = (struct vpc_hist_result *)t->hist_info;
        if (((decltype(&vpc_drv_read_regs))hw[VPC_READ_REGS])(h, core, res) == 0)
            for (u32 k = 0; k < 3; k++)
                correct_histogram(&res->word[256 * k]);
    }
    __atomic_store_n(&t->node.done, 1u, __ATOMIC_RELEASE);
    if (b)
        __atomic_store_n(&b->node.done, 1u, __ATOMIC_RELEASE);
    if (vpc_chn_delivers_events(c)) {
        if (vpc_queue_put(&c->event, &c->event_lock, t) != 0)
            VPC_LOG(3, "pid %u, usr_chn_id %d, device %u, chn %u event queue is full", c->owner, (int)c->user_chn_id,
                    vpc_dev_of(c->id), c->id);
        u32 dev = vpc_dev_of(c->id);
        if (g_tasklet_inited[dev])
            osal_tasklet_schedule(&g_vpc_tasklet[dev]);
    } else {
        osal_wakeup(b ? &b->node.wait : &t->node.wait);
    }
}

static void vpc_receive_chn_frame_locked(struct vpc_chn *c, u32 i, u32 core)
{
    unsigned long flags;
    osal_spin_lock_irqsave_nested(&c->list_lock, &flags, VPC_SUB_LIST);
    struct vpc_task *t = c->current_task[i];
    c->current_task[i] = NULL;
    osal_spin_unlock_irqrestore(&c->list_lock, &flags);
    if (t)
        vpc_deliver_locked(c, t, __atomic_load_n(&c->handle[i], __ATOMIC_ACQUIRE), core);
}

// A task whose command list could not be built twice fails and is
// delivered like any failed task.
void vpc_fail_unbuilt_task(struct vpc_chn *c, struct vpc_task *t)
{
    t->status = VPC_TASK_FAILED;
    unsigned long flags;
    osal_spin_lock_irqsave_nested(&c->state_lock, &flags, VPC_SUB_STATE);
    if (c->state == VPC_CHN_CREATED)
        vpc_deliver_locked(c, t, NULL, 0);
    osal_spin_unlock_irqrestore(&c->state_lock, &flags);
}

static u32 int_error(const struct vpc_int_status *s, bool *retry)
{
    const u32 *w[10] = {&s->err_bit0, &s->err_bit1, &s->err_bit7, &s->err_bit8, &s->err_bit9,
                        &s->err_bit10, &s->err_bit11, &s->err_bit12, &s->err_bit13, &s->err_high};
    // CRC, QFBC decode, RDMA read, CVDR write full, CVDR write response,
    // CVDR read response, S2P even width, ECC, ECC multi, CVDR dropped.
    static const bool retryable[10] = {true, false, true, false, true, true, true, true, true, true};
    for (u32 k = 0; k < 10; k++)
        if (*w[k]) {
            *retry = retryable[k];
            return k + 1;
        }
    *retry = false;
    return s->frame_done ? 0 : 11;
}

// One line per kind of error interrupt (kinds as int_error numbers them).
static void log_int_error(u32 kind, const struct vpc_int_status *s)
{
    u32 w = s ? s->err_word : 0;
    switch (kind) {
    case 1: VPC_LOG(3, "vpc get int err: crc err, val[0x%x]", w); break;
    case 2: VPC_LOG(3, "vpc get err int: vpc_rdma_qfbcd_dec_err, val[0x%x]", w); break;
    case 3: VPC_LOG(3, "vpc get err int: vpc_rdma_axi_rd_resp_err, val[0x%x]", w); break;
    case 4: VPC_LOG(3, "vpc get err int: vpc_cvdr_axi_wr_full, val[0x%x]", w); break;
    case 5: VPC_LOG(3, "vpc get err int: vpc_cvdr_axi_wr_resp_err, val[0x%x]", w); break;
    case 6: VPC_LOG(3, "vpc get err int: vpc_cvdr_axi_rd_resp_err, val[0x%x]", w); break;
    case 7: VPC_LOG(3, "vpc get err int: vpc_s2p_even_width_err, val[0x%x]", w); break;
    case 8: VPC_LOG(3, "vpc get err int: ecc_err, val[0x%x]", w); break;
    case 9: VPC_LOG(3, "vpc get err int: ecc_multi_err, val[0x%x]", w); break;
    case 10: VPC_LOG(3, "vpc get err int: cvdr wr dropped[0x%x], val[0x%x]", s ? s->err_high : 0, w); break;
    default: VPC_LOG(3, "vpc get unknown int, norm int[0x%x] err int[0x%x]", s ? s->frame_done : 0, w); break;
    }
}

// The scheduler holds core `core` as waiting for its reset.
static void mark_wait_reset(u32 core)
{
    void **hw = vpc_hw_table();
    void **chnl = vpc_chnl_table();
    u32 normal = hw && hw[VPC_GET_LIMITED_NUM] ? ((decltype(&vpc_drv_get_limited_num))hw[VPC_GET_LIMITED_NUM])() : 0;
    if (hw && hw[VPC_GET_NSC_NUM])
        normal -= ((decltype(&vpc_drv_get_nsc_num))hw[VPC_GET_NSC_NUM])();
    if (chnl && chnl[CHNL_SET_WAIT_RESET])
        ((decltype(&chnl_set_wait_reset))chnl[CHNL_SET_WAIT_RESET])(core < normal ? core : core - normal,
                                                                   core < normal ? 0 : 1);
}

// The core is reset by the work item, which then gives the handle back.
static void schedule_reset(u32 dev, u32 core, struct vpc_handle *h)
{
    void **hw = vpc_hw_table();
    u32 local = core % VPC_CORES_PER_DEV;
    struct vpc_reset_para *rp = &g_vpc_reset_para[dev][local];
    if (h && hw && hw[VPC_SET_WAIT_RESET])
        ((decltype(&vpc_set_handle_wait_reset))hw[VPC_SET_WAIT_RESET])(h, dev);
    if (rp->inited) {
        rp->dev = dev;
        rp->core = core;
        __atomic_store_n(&rp->handle, h, __ATOMIC_RELEASE);
        osal_schedule_work(&rp->work);
    } else if (h && hw && hw[VPC_RELEASE_HANDLE]) {
        ((decltype(&vpc_release_handle))hw[VPC_RELEASE_HANDLE])(h, dev);
    }
}

// A faulty core of a channel that is gone: held for its reset like any other.
static void vpc_reset_core_later(u32 dev, u32 core, struct vpc_handle *h)
{
    mark_wait_reset(core);
    schedule_reset(dev, core, h);
}

s32 vpc_int_process(s32 chn, struct chnl_task_rec *rec)
{
    if (chn < 0 || (u32)chn >= VpcMaxChnNum)
        return (s32)VPC_ERR_CHN_RANGE;
    struct vpc_chn *c = &g_vpc_chn[chn];
    if (!rec) {
        VPC_LOG(3, "vpc_int_process: device %u, chn %u, ext info is NULL", vpc_dev_of((u32)chn), (u32)chn);
        return (s32)VPC_ERR_NULL_PTR;
    }
    u32 i = rec->task_idx, core = rec->vpu_id;
    if (i >= VPC_CORES_PER_DEV)
        return 0;
    void **hw = vpc_hw_table();
    u32 dev = vpc_dev_of((u32)chn);
    struct vpc_handle *h = __atomic_load_n(&c->handle[i], __ATOMIC_ACQUIRE);
    if (h && __atomic_load_n(&c->slot_state[i], __ATOMIC_ACQUIRE) == VPC_HDL_STARTED)
        __atomic_store_n(&c->slot_state[i], VPC_HDL_INT, __ATOMIC_RELEASE);
    // The hardware module's fault records follow every interrupt.
    if (h && hw && hw[VPC_UPDATE_RAS_STATUS])
        ((decltype(&vpc_drv_update_vpu_ras_status))hw[VPC_UPDATE_RAS_STATUS])(core, &h->int_status);
    unsigned long flags, lflags;
    osal_spin_lock_irqsave_nested(&c->state_lock, &flags, VPC_SUB_STATE);
    if (c->state != VPC_CHN_CREATED) {
        osal_spin_unlock_irqrestore(&c->state_lock, &flags);
        VPC_LOG(3, "pid %u, usr_chn_id %d, device %u, chn %u has been destroyed", c->owner, (int)c->user_chn_id, dev,
                (u32)chn);
        vpc_slot_clear(c, i);
        // A core that timed out or erred still needs its reset, whoever owned
        // the task: the scheduler keeps it busy until then.
        bool unused = false;
        bool fault = rec->reset == 1 || (rec->reset == 0 && (!h || int_error(&h->int_status, &unused) != 0));
        if (fault)
            vpc_reset_core_later(dev, core, h);
        else if (h && hw && hw[VPC_RELEASE_HANDLE])
            ((decltype(&vpc_release_handle))hw[VPC_RELEASE_HANDLE])(h, dev);
        osal_wakeup(&c->wait_stop);
        vpc_thread_wakeup_device(dev);
        return 0;
    }
    bool ok = true, retry = false;
    if (rec->reset == 0) {
        u32 e = h ? int_error(&h->int_status, &retry) : 11;
        ok = e == 0;
        if (!ok)
            log_int_error(e, h ? &h->int_status : NULL);
    } else if (rec->reset == 1) {
        ok = false;
        retry = true;
        VPC_LOG(3, "vpc wait interrupt timeout.");
    }
    vpc_stat_interrupt((u32)chn, core, rec->reset == 1 ? 2u : ok ? 0u : 1u);
    osal_spin_lock_irqsave_nested(&c->list_lock, &lflags, VPC_SUB_LIST);
    struct vpc_task *t = c->current_task[i];
    osal_spin_unlock_irqrestore(&c->list_lock, &lflags);
    if (ok) {
        if (t)
            t->status = VPC_TASK_DONE;
        vpc_receive_chn_frame_locked(c, i, core);
        osal_spin_unlock_irqrestore(&c->state_lock, &flags);
        dvpp_report_black_box(0x92145004ULL, core);
        dvpp_report_black_box(0x96145003ULL, core);
        vpc_slot_clear(c, i);
        if (h && hw && hw[VPC_RELEASE_HANDLE])
            ((decltype(&vpc_release_handle))hw[VPC_RELEASE_HANDLE])(h, dev);
    } else {
        VPC_LOG(3, "vpc_int_process: pid %u usr_chn_id %d device %u chn %u int_type = %u, vpu_id = %u, task_id = %d",
                c->owner, (int)c->user_chn_id, dev, (u32)chn, rec->reset == 1 ? 3u : 1u, core,
                t ? (int)t->task_id : -1);
        if (t)
            t->status = VPC_TASK_FAILED;
        mark_wait_reset(core);
        if (t && retry && t->retry == 0) {
            t->retry = 1;
            t->status = VPC_TASK_PENDING;
            vpc_set_task_count_record((u32)chn, VPC_CNT_RETRY);
            VPC_LOG(3, "retry count : %u, task_id = %u", t->retry, t->task_id);
            osal_spin_lock_irqsave_nested(&c->list_lock, &lflags, VPC_SUB_LIST);
            c->current_task[i] = NULL;
            osal_spin_unlock_irqrestore(&c->list_lock, &lflags);
            vpc_queue_put(&c->working, &c->task_lock, t);
        } else {
            if (hw && hw[VPC_OUTPUT_DEBUG_INFO])
                ((decltype(&vpc_drv_output_debug_info))hw[VPC_OUTPUT_DEBUG_INFO])(core);
            vpc_receive_chn_frame_locked(c, i, core);
        }
        osal_spin_unlock_irqrestore(&c->state_lock, &flags);
        vpc_slot_clear(c, i);
        schedule_reset(dev, core, h);
    }
    osal_wakeup(&c->wait_stop);
    vpc_thread_wakeup(dev, c->vf_id);
    return 0;
}

// Resets a faulty core (at most 100 tries a millisecond apart), lets the
// scheduler use it again and gives its handle back; a core that will not
// reset stays paused and is reported.
static void vpc_reset_work_func(osal_work_t *work)
{
    struct vpc_reset_para *rp = container_of(work, struct vpc_reset_para, work);
    struct vpc_handle *h = __atomic_exchange_n(&rp->handle, (struct vpc_handle *)NULL, __ATOMIC_ACQ_REL);
    void **hw = vpc_hw_table();
    void **chnl = vpc_chnl_table();
    struct chnl_ctx *ctx = chnl && chnl[CHNL_GET_CTX_BY_TYPE]
                               ? ((decltype(&chnl_get_ctx_by_type))chnl[CHNL_GET_CTX_BY_TYPE])(VPC_CHNL_TYPE, rp->dev)
                               : NULL;
    if (!ctx) {
        VPC_LOG(3, "chnl_ctx is NULL");
        if (h && hw && hw[VPC_RELEASE_HANDLE])
            ((decltype(&vpc_release_handle))hw[VPC_RELEASE_HANDLE])(h, rp->dev);
        return;
    }
    u32 tries = 0;
    s32 r = -1;
    while (hw && hw[VPC_RESET_VPU] && tries < RESET_TRIES) {
        r = ((decltype(&vpc_drv_reset_vpu))hw[VPC_RESET_VPU])(rp->core);
        if (r == 0)
            break;
        tries++;
        VPC_LOG(4, "vpc %d reset fail, cnt is %u", (int)rp->core, tries);
        osal_msleep(1);
    }
    if (r != 0) {
        VPC_LOG(3, "vpc %u reset failed %u times, core stays paused", rp->core, tries);
        dvpp_report_black_box(0xA6145003ULL, rp->core);
        return;
    }
    unsigned long flags;
    osal_spin_lock_irqsave(&ctx->lock, &flags);
    if (chnl[CHNL_SET_VPU_PAUSE])
        ((decltype(&chnl_set_vpu_pause))chnl[CHNL_SET_VPU_PAUSE])(rp->core, ctx);
    osal_spin_unlock_irqrestore(&ctx->lock, &flags);
    if (h && hw && hw[VPC_RELEASE_HANDLE])
        ((decltype(&vpc_release_handle))hw[VPC_RELEASE_HANDLE])(h, rp->dev);
    vpc_thread_wakeup_device(rp->dev);
}

// ---------------------------------------------------------------- events
static void send_task_done_event(struct vpc_chn *c, u32 pid, u32 task_id, u32 status, u32 hist)
{
    u8 event[DVPP_SCHED_EVENT_SIZE] = {};
    u8 msg[40] = {};
    u32 v;
    memcpy(event + DVPP_EVENT_PID_OFF, &pid, 4);
    v = c->mode == 1 ? 21 : 1;
    memcpy(event + DVPP_EVENT_ID_OFF, &v, 4);
    v = status == VPC_TASK_DONE ? 0 : 1;
    memcpy(event + DVPP_EVENT_SUBID_OFF, &v, 4);
    v = sizeof(msg);
    memcpy(event + DVPP_EVENT_MSG_LEN_OFF, &v, 4);
    void *mp = msg;
    memcpy(event + DVPP_EVENT_MSG_OFF, &mp, sizeof(mp));
    memcpy(msg, &c->user_data, 8);
    memcpy(msg + 20, &task_id, 4);
    memcpy(msg + 24, &hist, 4);
    memcpy(msg + 36, &c->user_chn_id, 4);
    int r = sched_submit_event(vpc_dev_of(c->id), event);
    if (r != 0)
        VPC_LOG(3, "submit event failed, ret = %d", r);
}

static void vpc_tasklet_func(unsigned long data)
{
    u32 dev = (u32)data;
    for (u32 n = 0; n < VPC_CHN_PER_DEV; n++) {
        u32 id = dev * VPC_CHN_PER_DEV + n;
        if (id >= VpcMaxChnNum)
            break;
        struct vpc_chn *c = &g_vpc_chn[id];
        if (__atomic_load_n(&c->state, __ATOMIC_ACQUIRE) == VPC_CHN_FREE)
            continue;
        if (__atomic_load_n(&c->event.count, __ATOMIC_ACQUIRE) == 0)
            continue;
        // Counted busy before anything is taken off the queue, so a destroy
        // that finds the queue empty still waits for this pass.
        __atomic_add_fetch(&c->done_busy, 1, __ATOMIC_SEQ_CST);
        bool any = false;
        struct vpc_task *t;
        while ((t = vpc_queue_get(&c->event, &c->event_lock)) != NULL) {
            any = true;
            if (t->qfbc) {
                // A decoder task: its callback, in the order handed over.
                vpc_qfbc_call_back(t);
                continue;
            }
            t->stamp[5] = osal_sched_clock();
            vpc_calc_done_event_time(id, t);
            u32 hist = 0, status = t->status;
            if (t->hist_en) {
                // A histogram that cannot be delivered is reported absent
                // and the task as failed.
                if (t->hist_kva) {
                    memcpy(t->hist_kva, t->hist_info, sizeof(t->hist_info));
                    hist = 1;
                } else {
                    status = VPC_TASK_FAILED;
                }
            }
            struct vpc_batch_ctx *b = t->batch;
            if (b) {
                if (b->failed)
                    status = VPC_TASK_FAILED;
                t->batch = NULL;
                free_batch(b);
            }
            u32 pid = t->pid, task_id = t->task_id;
            put_task_data_to_free(c, t);
            u64 e0 = vpc_stat_now_us();
            send_task_done_event(c, pid, task_id, status, hist);
            vpc_record_event_time(vpc_stat_now_us() - e0, id);
        }
        __atomic_sub_fetch(&c->done_busy, 1, __ATOMIC_SEQ_CST);
        if (any) {
            wake_stream_all(c);
            osal_wakeup(&c->wait_stop);
        }
    }
}

void vpc_done_schedule(u32 dev)
{
    if (dev < VPC_MAX_DEV_NUM && g_tasklet_inited[dev])
        osal_tasklet_schedule(&g_vpc_tasklet[dev]);
}

int vpc_done_init(void)
{
    for (u32 d = 0; d < VPC_MAX_DEV_NUM; d++) {
        g_vpc_tasklet[d].handler = vpc_tasklet_func;
        g_vpc_tasklet[d].data = d;
        if (osal_tasklet_init(&g_vpc_tasklet[d]) != 0) {
            vpc_done_exit();
            return -1;
        }
        g_tasklet_inited[d] = 1;
        for (u32 k = 0; k < VPC_CORES_PER_DEV; k++) {
            struct vpc_reset_para *rp = &g_vpc_reset_para[d][k];
            rp->core = d * VPC_CORES_PER_DEV + k;
            rp->dev = d;
            rp->handle = NULL;
            if (osal_init_work(&rp->work, vpc_reset_work_func) != 0) {
                VPC_LOG(3, "init work_queue failed");
                vpc_done_exit();
                return -1;
            }
            rp->inited = 1;
        }
    }
    return 0;
}

void vpc_done_exit(void)
{
    for (u32 d = 0; d < VPC_MAX_DEV_NUM; d++) {
        for (u32 k = 0; k < VPC_CORES_PER_DEV; k++) {
            struct vpc_reset_para *rp = &g_vpc_reset_para[d][k];
            if (!rp->inited)
                continue;
            osal_cancel_work_sync(&rp->work);
            osal_destroy_work(&rp->work);
            rp->inited = 0;
        }
        if (g_tasklet_inited[d]) {
            osal_tasklet_kill(&g_vpc_tasklet[d]);
            g_tasklet_inited[d] = 0;
        }
    }
}
