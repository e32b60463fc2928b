// The channel scheduler's callbacks of JPEG channels: query, start,
// register write and read, engine start and completion, and the
// registration of a channel with the scheduler.
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include "vdec_jpeg_internal.h"
#include "kaspind_bbox.h"
#include "zelbrin.h"

// ---------------------------------------------------------------- scheduler callbacks

static struct jpegd_chn *jchn_of(s32 idx)
{
    // Each scheduler callback gets its record through this check, so a bad index ends the callback
    // before any channel array is touched.
    return jpeg_check_idx(idx) == 0 ? &g_jchn[idx] : NULL;
}

// Interrupt type of a finished picture.
static u32 vdec_get_interrupt_type(struct vdec_chn *c, const struct jpegd_status *st, const u32 *info)
{
    // The order of the tests decides the type when several bits are set. Only type 0 is a good
    // picture, and its finished bit is looked at after the error tests, so a picture that is both
    // finished and faulty counts as failed.
    struct vdec_jpegd_proc *p = &c->stat.proc.jpegd;
    u32 core = info[INT_CORE];
    // The scheduler raises its reset word whenever it reset the core: after
    // a time-out, but also after a bus error the read-back reports. The
    // latter is a bus-error completion, recorded as a fault like any other.
    bool bus = st->cvdr_axi_rd_resp_err || st->cvdr_axi_wr_resp_err;
    if (info[INT_TIMEOUT] == 1 && !bus) {
        p->int_overtime++;
        VDEC_LOG(4, "jpegd vpu %d decode int overtime", (int)core);
        return 4;
    }
    if (info[INT_TIMEOUT] != 0 && !bus)
        return 5;
    // A decode error counts only when the scheduler's time-out word is 0. With that word at 1 and
    // a read response error set, the tests up to here are all passed over and the result is 3.
    if (info[INT_TIMEOUT] == 0 && st->decode_error == 1) {
        p->int_error++;
        return 1;
    }
    if (bus) {
        if (st->cvdr_axi_rd_resp_err)
            VDEC_LOG(4, "jpegd get int: cvdr_axi_rd_resp_err");
        if (st->cvdr_axi_wr_resp_err)
            VDEC_LOG(4, "jpegd get int: cvdr_axi_wr_resp_err");
        VDEC_LOG(4, "jpegd vpu %d cvdr axi read or write response error", (int)core);
        p->int_error++;
        return 3;
    }
    if (st->finished == 1) {
        p->int_normal++;
        return 0;
    }
    if (st->overstream == 1) {
        p->int_error++;
        return 2;
    }
    if (st->overtime == 1) {
        p->int_type4++;
        return 4;
    }
    // None of the known bits is set: the picture counts as failed, without a counter of its own.
    return 5;
}

// Common end of a picture, called by the scheduler for one that ran on a core and by
// vdec_query_one_frame for a software completion. The frame is delivered first, then the out
// buffer and packet are settled, and only then is the decode context given back, since the earlier
// steps read from it.
static s32 vdec_int_process(s32 idx, struct chnl_task_rec *rec)
{
    (void)rec;
    struct jpegd_chn *j = jchn_of(idx);
    if (!j)
        return (int)VDEC_ERR_INVALID_DEVID;
    struct vdec_chn *c = &g_vdec_chn[idx];
    u64 end = vdec_now_us();
    __atomic_store_n(&g_jpegd_end_time[idx], end, __ATOMIC_RELAXED);
    u64 begin = __atomic_load_n(&g_jpegd_start_time[idx], __ATOMIC_RELAXED);
    // The duration is stored only when the clock moved forward, so the unsigned difference cannot
    // wrap; otherwise the previous value stays. A start of 1000 and an end of 1450 store 450.
    if (begin < end)
        __atomic_store_n(&g_jpegd_decode_time[idx], end - begin, __ATOMIC_RELAXED);
    unsigned long flags;
    spin_lock_irqsave(&j->lock, flags);
    struct jpegd_dec_ctx *h = j->running;
    // Only a started picture becomes interrupted; a software completion arrives here as JH_SOFT
    // and keeps that state.
    if (h && area(h)->state == JH_STARTED)
        area(h)->state = JH_INTERRUPTED;
    spin_unlock_irqrestore(&j->lock, flags);
    // A completion without a running picture updates the times above and does nothing else.
    if (!h)
        return 0;
    struct jpegd_area *a = area(h);
    a->int_time = end;
    JPEG_LOG(6, c, "enter vdec_int_process!");
    u32 t = vdec_get_interrupt_type(c, &h->status, j->int_info);
    u32 core = j->int_info[INT_CORE];
    jpegd_ras_fn ras = JSLOT(J_RAS, jpegd_ras_fn);
    restore_eoi_tail(c, h);
    if (t == 0) {
        JPEG_LOG(6, c, "int_type is normal!");
        vdec_receive_chn_frame(c, h, 0);
        dvpp_report_black_box(0x96144003u, core);
        if (ras)
            ras(0, core);
    } else {
        JPEG_LOG(4, c, "int_type = %d, pic_type: %d, profile: %d, stream_len:%d", (int)t, (int)h->sof_type,
                 (int)h->progressive, (int)h->stream_len);
        // Every failed picture, type 5 too, reaches the application as a
        // failed frame.
        vdec_receive_chn_frame(c, h, area(h)->result ? area(h)->result : 1);
        stat_inc(&c->stat.strm_error);
        // A time-out, type 4, is not passed to this hook, unlike the other failures.
        if (t != 4 && ras)
            ras(t, core);
    }
    // Clears the 40 bytes that vdec_record_hardware_start_time fills, so the record does not go on
    // showing a picture that has ended.
    memset(g_vdec_dfx_info[idx] + 48, 0, 40);
    // A length of 0 in dec_word2 means there is no packet to release, and the position is then
    // passed as 0 as well. The length is cleared afterwards so that the context no longer claims
    // the packet.
    finish_out_buf(c, j, &a->out_buf, h->dec_word2 ? h->dec_word1 : 0, (u32)h->dec_word2);
    h->dec_word2 = 0;
    jpegd_release_handle_fn rel = JSLOT(J_RELEASE, jpegd_release_handle_fn);
    if (!rel) {
        VDEC_LOG(3, "check function jpegd_release_handle fail");
        return -1;
    }
    // The running pointer is cleared before the context is released: afterwards the context may
    // serve another picture and must not be reachable through this channel.
    spin_lock_irqsave(&j->lock, flags);
    j->running = NULL;
    spin_unlock_irqrestore(&j->lock, flags);
    rel(h, (u32)idx);
    // Whoever waits for the channel's work to end is woken only now, with the picture fully
    // settled; the decoding thread is then told to look again.
    osal_wakeup(&c->wait_stop_working);
    jpeg_wake(c);
    return 0;
}

static s32 vdec_query_one_frame(s32 idx, void *status)
{
    (void)status;
    struct jpegd_chn *j = jchn_of(idx);
    if (!j)
        return 0;
    struct vdec_chn *c = &g_vdec_chn[idx];
    c->stat.proc.jpegd.query_calls++;
    unsigned long flags;
    spin_lock_irqsave(&j->lock, flags);
    struct jpegd_dec_ctx *h = j->prepared;
    // A prepared picture is offered only while none is running. This keeps one picture at a time
    // per channel and the pictures in order, a software completion included.
    u32 st = h && !j->running ? area(h)->state : (u32)JH_FREE;
    // Both pointers move under one lock hold, so the picture is seen in exactly one of the two
    // places.
    if (st == JH_READY || st == JH_SOFT) {
        j->running = h;
        j->prepared = NULL;
        area(h)->sched_start = vdec_now_us();
    }
    spin_unlock_irqrestore(&j->lock, flags);
    // The prepared place is free again, so the decoding thread is woken to fill it while this
    // picture is on the core. The 1 tells the scheduler that there is a picture to start.
    if (st == JH_READY) {
        osal_wakeup(&c->wait_stop_working);
        jpeg_wake(c);
        return 1;
    }
    // Such a picture never reaches a core: it is completed within the query, which then returns 0
    // because there is nothing to start.
    if (st == JH_SOFT) {
        // Completed at once, with the word the software completion chose.
        j->int_info[INT_TIMEOUT] = area(h)->soft_timeout;
        (void)vdec_int_process(idx, NULL);
    }
    return 0;
}

static s32 vdec_start_one_frame(s32 idx, void *ext)
{
    (void)ext;
    struct jpegd_chn *j = jchn_of(idx);
    if (!j)
        return -1;
    unsigned long flags;
    spin_lock_irqsave(&j->lock, flags);
    s32 r = -1;
    // Succeeds once per picture, after a query has made it the running one. A second start, or one
    // without a running picture, gets -1. JH_STARTED is also the state the completion expects.
    if (j->running && area(j->running)->state == JH_READY) {
        area(j->running)->state = JH_STARTED;
        r = 0;
    }
    spin_unlock_irqrestore(&j->lock, flags);
    return r;
}

static void vdec_write_regs(s32 idx, u64 base, void *ext)
{
    (void)ext;
    struct jpegd_chn *j = jchn_of(idx);
    if (!j)
        return;
    g_vdec_chn[idx].stat.proc.jpegd.write_regs_calls++;
    jpegd_regs_fn w = JSLOT(J_WRITE, jpegd_regs_fn);
    if (!w) {
        VDEC_LOG(3, "check function jpegd_write_regs fail");
        return;
    }
    // The callback returns nothing, so a refusal by the JPEG decoder can only be logged here.
    if (j->running && w(j->running, base) != 0)
        VDEC_LOG(3, "chn %d programming refused", (int)idx);
}

static void vdec_read_regs(s32 idx, u64 base, void *ext)
{
    (void)ext;
    struct jpegd_chn *j = jchn_of(idx);
    if (!j)
        return;
    jpegd_regs_fn r = JSLOT(J_READ, jpegd_regs_fn);
    if (!r) {
        VDEC_LOG(3, "check function jpegd_read_regs fail");
        return;
    }
    // The read-back reports the error bits that vdec_get_interrupt_type judges, so it has to come
    // before the completion of the picture.
    if (j->running)
        (void)r(j->running, base);
}

static void vdec_record_hardware_start_time(s32 idx, u32 core)
{
    struct jpegd_chn *j = jchn_of(idx);
    if (!j || !j->running)
        return;
    struct jpegd_dec_ctx *h = j->running;
    // Describes the picture now on the core, in the part of the channel's record that starts at
    // byte 48. The last field ends at byte 36 of it, within the 40 bytes the completion clears; a
    // field added here has to stay inside them.
    u8 *d = g_vdec_dfx_info[idx] + 48;
    vdec_put64(d, 0, h->vpu_config.stream_start);
    vdec_put64(d, 8, h->vpu_config.luma_addr);
    vdec_put32(d, 16, h->sof.width);
    vdec_put32(d, 20, h->sof.height);
    vdec_put32(d, 24, h->pic_format);
    vdec_put32(d, 28, core);
    vdec_put32(d, 32, 1);
    area(h)->hw_start = vdec_now_us();
}

// ---------------------------------------------------------------- registration
int vdec_reigster2_chnl(struct vdec_chn *c)
{
    // These channels are not registered here, which counts as success; vdec_un_reigster2_chnl
    // leaves them alone in the same way.
    if (c->video_chn)
        return 0;
    auto reg = VDEC_SLOT(QM_ID_CHNL, CHNL_REGISTER, u32 (*)(s32, const struct chnl_reg_info *));
    if (!reg) {
        VDEC_LOG(3, "check function chnl_register fail");
        return -1;
    }
    struct jpegd_chn *j = &g_jchn[c->chn_id];
    // Cleared before the call, since the scheduler may write these words as soon as it knows the
    // channel.
    memset(j->int_info, 0, sizeof(j->int_info));
    struct chnl_reg_info info = {};
    info.type = JPEG_CHNL_TYPE;
    info.priority = 0;
    info.start_one_frame = vdec_start_one_frame;
    info.int_proc_func = vdec_int_process;
    info.query_one_frame = vdec_query_one_frame;
    info.read_regs = vdec_read_regs;
    info.write_regs = vdec_write_regs;
    info.record_hardware_start_time = vdec_record_hardware_start_time;
    info.width = c->attr.pic_width;
    info.height = c->attr.pic_height;
    // The scheduler keeps reporting into this array and the completion reads it back, so it must
    // stay valid for as long as the channel is registered.
    info.ext_info = j->int_info;
    info.device_id = dev_of(c->chn_id);
    info.vf_id = c->vf_id;
    u32 r = reg((s32)c->chn_id, &info);
    if (r != 0) {
        JPEG_LOG(3, c, "register to chnl fail! ret %d", (int)r);
        return (int)r;
    }
    // Set only on success, so the unregistration after a failed create does not reach the
    // scheduler.
    j->registered = 1;
    return 0;
}

void vdec_un_reigster2_chnl(struct vdec_chn *c)
{
    struct jpegd_chn *j = &g_jchn[c->chn_id];
    // The flag makes a repeated call harmless, and also one for a channel whose registration never
    // succeeded.
    if (c->video_chn || !j->registered)
        return;
    auto unreg = VDEC_SLOT(QM_ID_CHNL, CHNL_UNREGISTER, u32 (*)(s32, const struct chnl_unreg_info *));
    if (!unreg) {
        VDEC_LOG(3, "check function chnl_unregister fail");
        return;
    }
    struct chnl_unreg_info u = {JPEG_CHNL_TYPE, NULL, dev_of(c->chn_id)};
    u32 r = unreg((s32)c->chn_id, &u);
    if (r != 0)
        JPEG_LOG(3, c, "vdec_un_reigster2_chnl fail, ret %d!", (int)r);
    // Cleared whatever the scheduler answered, so the unregistration is requested once per
    // registration.
    j->registered = 0;
}
