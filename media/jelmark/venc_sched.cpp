// The scheduler's callbacks of channel type 0 (H.264 and H.265 channels,
// and the JPEG channels' query and register steps): query, start,
// register configuration, read-back and interrupt, called by the channel
// scheduler with its context lock held.
#include <linux/module.h>
#include <linux/string.h>

#include "bostrel.h"
#include "h264e.h"
#include "venc_codec_ops.h"
#include "kaspind.h"
#include "ulvaris.h"
#include "venc_chn.h"
#include "venc_internal.h"
#include "venc_jpeg.h"
#include "zelbrin.h"

// Copies the geometry, pixel format and first plane address of the picture just started into the
// channel's g_venc_dfx_info entry. The index is not checked here, so a caller must already have
// validated chn, as the start callback does through sched_chn_ok.
void venc_dfx_note_start(s32 chn, const struct venc_pic_node *n)
{
    struct venc_dfx_record *dfx = &g_venc_dfx_info[chn];
    dfx->width = n->frame.width;
    dfx->height = n->frame.height;
    dfx->format = (s32)n->frame.pixel_format;
    dfx->input_addr = n->frame.phy_addr[0];
}

// Accepts a channel only if its number is valid, its context is created and registered_id holds
// that same number. *out is written on success only, so a caller must return on false before it
// touches its context pointer.
static bool sched_chn_ok(s32 chn, struct venc_chn_ctx **out)
{
    if (mkp_venc_check_chn(chn) != 0)
        return false;
    struct venc_chn_ctx *x = venc_chn(chn);
    // The acquire load keeps later reads of the context from being moved ahead of the registration
    // test.
    if (!venc_created(x) || __atomic_load_n(&x->registered_id, __ATOMIC_ACQUIRE) != chn)
        return false;
    *out = x;
    return true;
}

// Whether the codec's stream ring can take the next frame.
static bool venc_get_chn_stream_buf_state(s32 chn, struct venc_chn_ctx *x)
{
    // The room asked for is half a byte per pixel, capped at half the buffer. A 1920x1080 channel
    // wants 1036800 bytes; with a buffer of 1572864 bytes the cap lowers that to 786432. The cast
    // comes first so that the product is formed in 64 bits.
    u64 need = (u64)x->attr.pic_width * x->attr.pic_height / 2;
    if (need > x->attr.buf_size / 2)
        need = x->attr.buf_size / 2;
    return venc_codec_stream_room(x->payload, chn, need);
}

// Tells the scheduler how much can start: 0 for nothing, 1 for a JPEG picture or a further pass of
// the current frame, otherwise the length of busy_q. An invalid channel number returns the check's
// own error code.
s32 venc_inq_task_call_back(s32 chn, void *status)
{
    (void)status;
    s32 r = mkp_venc_check_chn(chn);
    if (r != 0)
        return r;
    struct venc_chn_ctx *x = venc_chn(chn);
    unsigned long f;
    venc_ctx_lock(x, &f);
    x->cnt.inq++;
    // A frame coded in several passes (tiles) has its picture and its
    // stream room already: its remaining passes start, whatever the queue
    // and the reception state say.
    if (venc_created(x) && x->start_pass != 0) {
        // Both counters are copied under the lock so that the comparison and the log see one
        // consistent pair. With 4 passes, start_pass 2 gives 1; start_pass 4 gives 0 until the
        // interrupt handler sets it back to zero.
        u32 started = x->start_pass, passes = x->pass_cnt;
        osal_spin_unlock_irqrestore(&x->lock, &f);
        if (started < passes)
            return 1;
        VENC_LOG(7, "start_tile_cnt:%d, tile_num:%d", (int)started, (int)passes);
        return 0;
    }
    // A pending re-encode keeps the channel active even after reception has stopped, because its
    // picture is still on busy_q and must be coded again.
    bool active = venc_created(x) && (x->receiving || x->snapshot || x->reencode);
    s32 count = active && x->pics ? (s32)x->pics->busy_q.len : 0;
    osal_spin_unlock_irqrestore(&x->lock, &f);
    if (count <= 0)
        return 0;
    // A JPEG channel receives single pictures: each picture is a group of
    // its own, one task at a time.
    if (x->payload == VENC_PT_JPEG)
        count = 1;
    // A full stream buffer returns here before input_full is looked at, so the submit thread is
    // not told of space while no frame can start.
    if (x->payload == VENC_PT_JPEG ? !venc_jpeg_stream_room(chn, x) : !venc_get_chn_stream_buf_state(chn, x)) {
        VENC_LOG(4, "venc device %d chnl %d stream buffer is full. \n", (int)dev_of(chn), (int)num_of(chn));
        return 0;
    }
    venc_ctx_lock(x, &f);
    bool space = false;
    // The flag is cleared under the lock, which gives one wake-up for each time the input was
    // marked full. The thread itself is woken only after the lock is dropped.
    if (x->user_mode != VENC_USER_MODE_DEFAULT && x->input_full) {
        x->input_full = 0;
        x->input_space = 1;
        space = true;
    }
    x->cnt.inq_ok++;
    osal_spin_unlock_irqrestore(&x->lock, &f);
    if (space)
        wake_up_venc_submit_thread(x->device_id, x->vf_id);
    return count;
}

// Starts either the next pass of the frame under way or a new frame from busy_q. A new frame goes
// through rate control, which picks its type or drops it, and then to the codec's start; a
// re-encode skips rate control.
s32 venc_start_one_frame_h264(s32 chn, void *ext)
{
    struct venc_chn_ctx *x;
    if (!ext || !sched_chn_ok(chn, &x))
        return (s32)VENC_ERR_UNEXIST;
    u32 *e = (u32 *)ext;
    // Set before anything can fail, so every error return below leaves the task marked done. The
    // successful paths overwrite it with the real pass comparison.
    e[CHNL_EXT_DONE] = 1;
    // Later passes only count up, since picture and codec were set up by the first. With pass_cnt
    // 3 the starts leave start_pass at 1, 2 and 3, and the done word at 0, 0 and 1.
    if (x->start_pass != 0) {
        x->start_pass++;
        e[CHNL_EXT_DONE] = x->pass_cnt == x->start_pass;
        return 0;
    }
    auto start = (u32(*)(s32, struct venc_frame_start_rec *))venc_codec_fn(x->payload, VENC_OP_START);
    auto rc_start = (u32(*)(u32, struct rc_frame_start_in *, struct rc_frame_start_out *))mod_slot(
        QM_ID_RC, RC_SLOT_START_ONE_FRAME);
    if (!start) {
        VENC_LOG(3, "%s", venc_codec_missing(x->payload));
        return (s32)VENC_ERR_NOT_READY;
    }
    x->started = 0;
    x->cnt.starts++;
    venc_record_key_point_now(chn, 3);
    // Repeats only after a dropped picture. Each drop releases one picture, so the loop ends with
    // a started frame, an error or an empty queue.
    for (;;) {
        unsigned long f;
        venc_ctx_lock(x, &f);
        struct venc_pic_node *n = x->pics ? venc_pic_ring_peek(&x->pics->busy_q) : NULL;
        if (!n) {
            osal_spin_unlock_irqrestore(&x->lock, &f);
            VENC_LOG(4, "check venc device:%d chnl:%d pic_busy_queue is empty\n", (int)dev_of(chn),
                     (int)num_of(chn));
            return -1;
        }
        // The peek leaves the picture on busy_q; cur_pic tells the interrupt handler that there is
        // one to release once the frame is over.
        x->cur_pic = n;
        bool again = x->reencode != 0;
        osal_spin_unlock_irqrestore(&x->lock, &f);
        // A re-encode keeps the frame type of the attempt before it; otherwise rate control
        // replaces this value below.
        u32 kind = x->frm_type;
        if (!again) {
            // A picture of another dynamic range or colour gamut begins a
            // new sequence.
            auto idr = (u32(*)(u32, u32))mod_slot(QM_ID_RC, RC_SLOT_REQUEST_IDR);
            // The request must precede rc_start, which chooses this picture's type. While
            // last_color_gamut is 4 no request is made, but both values are still remembered for
            // the next comparison.
            if ((n->frame.dynamic_range != x->last_dynamic_range || n->frame.color_gamut != x->last_color_gamut) &&
                x->last_color_gamut != 4 && idr)
                (void)idr((u32)chn, 1);
            x->last_dynamic_range = n->frame.dynamic_range;
            x->last_color_gamut = n->frame.color_gamut;
            if (!rc_start) {
                VENC_LOG(3, "rc module not loaded");
                return (s32)VENC_ERR_NOT_READY;
            }
            struct rc_frame_start_in in = {(const u32 *)&n->frame, n->add_info, x->prev_frm_type};
            struct rc_frame_start_out out = {};
            u32 rr = rc_start((u32)chn, &in, &out);
            if (rr != 0)
                return (s32)rr;
            kind = out.frame_type;
            if (kind == RC_FRAME_SKIP) {
                // Rate control drops the frame: its picture goes back and
                // poll sees the drop.
                x->cnt.drops++;
                venc_ctx_lock(x, &f);
                venc_release_one_pic(chn, 0);
                x->cur_pic = NULL;
                venc_dec_snap_enc(x);
                x->pic_dropped = 1;
                osal_spin_unlock_irqrestore(&x->lock, &f);
                // Waiters are woken after the unlock, when pic_dropped is already set for the poll
                // test to find.
                venc_wake_pic_waiters(x);
                osal_wakeup(&x->wait_stream);
                continue;
            }
        }
        x->frm_type = kind;
        // IDR and BG frames are coded in a single pass. Any other type with no pass count yet
        // takes the tile count, or 1 when that is zero, so the done comparison can always be
        // reached.
        if (kind == RC_FRAME_IDR || kind == RC_FRAME_BG)
            x->pass_cnt = 1;
        if (x->pass_cnt == 0)
            x->pass_cnt = x->tile_cnt ? x->tile_cnt : 1;
        struct venc_frame_pic *p = &x->start_pic;
        memset(p, 0, sizeof(*p));
        p->phys[0] = n->frame.phy_addr[0];
        p->phys[1] = n->frame.phy_addr[1];
        p->phys[2] = n->frame.phy_addr[2];
        p->stride[0] = n->frame.stride[0];
        p->stride[1] = n->frame.stride[1];
        p->stride[2] = n->frame.stride[2];
        p->width = n->frame.width;
        p->height = n->frame.height;
        p->pixel_format = n->frame.pixel_format;
        p->pts = n->frame.pts;
        // start_rec points at start_pic, and both live in the context rather than on the stack, so
        // the pointer stays valid after this callback returns.
        struct venc_frame_start_rec *s = &x->start_rec;
        memset(s, 0, sizeof(*s));
        s->frm_type = kind;
        s->frm_node = p;
        s->tile_cnt = x->pass_cnt;
        s->addr_window = x->frame_addr_type;
        u32 cr = start(chn, s);
        if (cr != 0) {
            VENC_LOG(4, "check venc device:%d chnl:%d start one chnl failed\n", (int)dev_of(chn), (int)num_of(chn));
            venc_ctx_lock(x, &f);
            // The picture remains on busy_q and start_pass remains 0, so the next start takes the
            // same picture from the beginning.
            x->cur_pic = NULL;
            osal_spin_unlock_irqrestore(&x->lock, &f);
            return (s32)cr;
        }
        // This value gates the rest of the frame: when it is zero, register configuration and
        // read-back return early and the interrupt handler does not call the codec's interrupt
        // process.
        x->started = s->enc_enable;
        x->prev_frm_type = kind;
        x->cnt.start_ok++;
        venc_dfx_note_start(chn, n);
        x->start_pass++;
        e[CHNL_EXT_DONE] = x->pass_cnt == x->start_pass;
        return 0;
    }
}

void venc_config_regs_call_back(s32 chn, u64 base, void *ext)
{
    struct venc_chn_ctx *x;
    if (!sched_chn_ok(chn, &x))
        return;
    x->cnt.cfgs++;
    venc_record_key_point_now(chn, 4);
    if (!x->started)
        return;
    if (x->payload == VENC_PT_JPEG) {
        venc_jpeg_config_regs(chn, x, base);
        return;
    }
    auto cfg = (u32(*)(s32, void __iomem *, const u32 *, u32))venc_codec_fn(x->payload, VENC_OP_CFG_REGS);
    if (!cfg) {
        VENC_LOG(3, "%s", venc_codec_missing(x->payload));
        return;
    }
    static const u32 none[6] = {0, 0, 0, 0, 0, 0};
    if (cfg(chn, (void __iomem *)(uintptr_t)base, ext ? (const u32 *)ext : none, x->cfg_pass) != 0)
        VENC_LOG(3, "start ok, but config fail, pid:%u userchn:%d device:%d chnl:%d, \n", x->owner_tgid,
                 x->user_chn, (int)x->device_id, (int)x->chn_num);
    // Counts configured passes even when the codec reports a failure, so the index handed to cfg
    // keeps step with the passes; the interrupt handler zeroes it at the end of the frame.
    x->cfg_pass++;
}

void venc_read_regs_call_back(s32 chn, u64 base, void *ext)
{
    struct venc_chn_ctx *x;
    if (!sched_chn_ok(chn, &x))
        return;
    if (!ext) {
        VENC_LOG(3, "chnl ext info is NULL!\n");
        return;
    }
    if (!x->started)
        return;
    if (x->payload == VENC_PT_JPEG) {
        venc_jpeg_read_regs(chn, x, base);
        return;
    }
    auto rd = (u32(*)(s32, const struct venc_read_rec *, void *))venc_codec_fn(x->payload, VENC_OP_READ_REGS);
    if (!rd) {
        VENC_LOG(3, "%s", venc_codec_missing(x->payload));
        return;
    }
    u32 *e = (u32 *)ext;
    // int_pass is the number of passes whose interrupt has been handled, which is also the
    // zero-based index of the pass being read back.
    struct venc_read_rec rec = {1, e[CHNL_EXT_VPU_ID], x->int_pass, 0, (void __iomem *)(uintptr_t)base};
    u64 out = 0;
    (void)rd(chn, &rec, &out);
}

static u8 venc_get_vedu_state(s32 chn, u32 payload, u32 sel, const struct venc_int_ext_info *ie)
{
    auto st = (u32(*)(s32, u32, const struct venc_int_ext_info *))venc_codec_fn(payload, VENC_OP_VEDU_STATE);
    if (!st) {
        VENC_LOG(3, "%s", venc_codec_missing(payload));
        // A zero state clears every bit of enc_state in the interrupt handler and counts as a
        // hardware error there.
        return 0;
    }
    return (u8)st(chn, sel, ie);
}

// Collects the state of each pass and, after the last one, lets the codec judge the frame. It then
// releases the picture or keeps it for a re-encode, and clears the pass counters so that a new
// frame can start.
s32 venc_int_handler_h264(s32 chn, struct chnl_task_rec *rec)
{
    (void)rec;
    struct venc_chn_ctx *x;
    if (!sched_chn_ok(chn, &x))
        return (s32)VENC_ERR_UNEXIST;
    u32 *e = x->sched_ext;
    x->cnt.ints++;
    venc_record_key_point_now(chn, 6);
    if (x->int_pass == 0)
        x->enc_state = 0xFF;
    u32 core = e[CHNL_EXT_VPU_ID];
    auto err_rec = (void (*)(u32, u32))mod_slot(QM_ID_VEDU, VPU_UPDATE_INT_ERR_RECORD);
    if (err_rec)
        err_rec(core, e[CHNL_EXT_INT_STATUS]);
    struct venc_int_ext_info ie = {e[0], e[1], e[2], e[3]};
    u8 st = venc_get_vedu_state(chn, x->payload, 1, &ie);
    // A bit survives only if it was set in every pass. States 0x37 and 0x33 leave 0x33: bit 4 is
    // lost, which asks for a core reset below, though neither pass counts as a hardware error.
    x->enc_state &= st;
    if ((st & 0x30u) != 0x30u)
        x->cnt.hw_err++;
    e[CHNL_EXT_DONE] = x->pass_cnt == x->int_pass + 1;
    x->int_pass++;
    if (x->int_pass < x->pass_cnt)
        return 0;
    auto intp = (u32(*)(s32, struct venc_frame_int_rec *))venc_codec_fn(x->payload, VENC_OP_INT_PROCESS);
    if (!intp) {
        VENC_LOG(3, "%s", venc_codec_missing(x->payload));
        return (s32)VENC_ERR_NOT_READY;
    }
    struct venc_frame_int_rec ir = {};
    ir.ext_info = &ie;
    ir.int_state = x->enc_state;
    // A frame whose start was not enabled gets an all-ones result, so it can never be taken for a
    // re-encode and its picture is released.
    u32 r = x->started ? intp(chn, &ir) : 0xFFFFFFFFu;
    bool again = r == 0 && ir.result == RC_VERDICT_REENCODE;
    unsigned long f;
    venc_ctx_lock(x, &f);
    if (x->cur_pic)
        x->last_encoded_pts = x->cur_pic->frame.pts;
    if (again) {
        x->reencode = 1;  // the picture stays for the next start
    } else {
        x->reencode = 0;
        if (x->cur_pic)
            venc_release_one_pic(chn, 0);
        x->cur_pic = NULL;
        venc_dec_snap_enc(x);
    }
    // start_pass and int_pass must both return to zero here: the first lets the query and start
    // callbacks take a new frame, the second restarts the collection of enc_state.
    x->start_pass = 0;
    x->int_pass = 0;
    x->cfg_pass = 0;
    x->started = 0;
    osal_spin_unlock_irqrestore(&x->lock, &f);
    if (!again)
        venc_wake_pic_waiters(x);
    // A core that ran its stream buffer full, or that the encoder unit
    // marks, is reset before its next task.
    auto need = (u32(*)(u32))mod_slot(QM_ID_VEDU, VPU_IS_NEED_RESET_AFTER_INT_PROC);
    auto reset = (int (*)(u32))mod_slot(QM_ID_VEDU, VPU_RESET);
    if (reset && (!(x->enc_state & 4u) || (need && need(core) == 1))) {
        VENC_LOG(6, "device:%d chnl:%d, reset venc %d, en_code_state %u", (int)x->device_id, (int)x->chn_num,
                 (int)core, (u32)x->enc_state);
        (void)reset(core);
    }
    return (s32)r;
}
