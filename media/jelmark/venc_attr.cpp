// Changes of a running channel: its attribute (commands 23 and 24), which
// may restart the channel at a new picture size, and its scheduling
// priority (commands 31 and 32). A change either takes effect as a whole or
// leaves the channel as it was.
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/string.h>

#include "h264e.h"
#include "venc_chn.h"
#include "zelbrin.h"

// The H.265 encoder's slots of the same roles.
#define VENC_H265E_SET_CHN_ATTR 3u
#define VENC_H265E_CHECK_CHN_ATTR 47u

// Gate for the attribute, region and scene-mode commands. It has to run before codec_slot and
// codec_name, which treat a payload other than H.265 as H.264.
static bool h26x(u32 payload) { return payload == VENC_PT_H264 || payload == VENC_PT_H265; }

// The GOP length of a rate-control attribute, for the modes the payload has.
static s32 venc_get_gop(const struct venc_chn_attr *a, u32 *gop)
{
    // Word 0 of the rc part is the mode and word 1 the GOP length. Modes 1 to 7 belong to H.264
    // and 11 to 17 to H.265, as venc_check_chn_attr enforces; this function accepts both ranges
    // without looking at the payload. Mode 12 with rc[1] = 30 gives a GOP of 30, while mode 8 is
    // refused and leaves *gop unwritten.
    u32 mode = a->rc[0];
    if ((mode >= 1 && mode <= 7) || (mode >= 11 && mode <= 17)) {
        *gop = a->rc[1];
        return 0;
    }
    VENC_LOG(3, "rc_mode(%d) is not support\n", (int)mode);
    return (s32)VENC_ERR_ILLEGAL_PARAM;
}

// Repacks a channel attribute into the record that rate control takes. It serves the new attribute
// and, when the codec refuses that, the old one, so both directions go through the same layout.
static void rc_record(const struct venc_chn_attr *a, struct rc_attr_record *r)
{
    // Fields of the record that are not filled below reach rate control as zero instead of stack
    // contents.
    memset(r, 0, sizeof(*r));
    r->width = a->pic_width;
    r->height = a->pic_height;
    memcpy(&r->rc_attr, a->rc, sizeof(r->rc_attr));
    memcpy(&r->gop_attr, a->gop, sizeof(r->gop_attr));
}
// The copies in rc_record take their length from the destination, so a size mismatch would read
// past the source array or cut it short. The asserts also back the casts of a->rc and a->gop in
// venc_check_chn_attr, which pass the arrays as these structs.
static_assert(sizeof(struct rc_user_attr) == sizeof(((struct venc_chn_attr *)0)->rc), "the attribute's parts");
static_assert(sizeof(struct rc_gop_attr) == sizeof(((struct venc_chn_attr *)0)->gop), "the attribute's parts");

// ---------------------------------------------------------------- checks
static s32 venc_check_static_and_unsupport_attr(s32 chn, const struct venc_chn_ctx *x, const struct venc_chn_attr *a)
{
    // Compares the request with the attribute in force. Because the maximum size has to match
    // here, the later test of the picture size against a->max_pic_width and a->max_pic_height is
    // in effect a test against the channel's own limits.
    const struct venc_chn_attr *o = &x->attr;
    if (a->type != x->payload || a->max_pic_width != o->max_pic_width || a->max_pic_height != o->max_pic_height ||
        a->buf_size != o->buf_size || a->by_frame != o->by_frame || a->profile != o->profile) {
        VENC_LOG(3, "Error 0x%x: device %d chnl %d :coding entype(%d) static attr can't be changed!\n",
                 VENC_ERR_NOT_PERM, (int)dev_of(chn), (int)num_of(chn), (int)x->payload);
        return (s32)VENC_ERR_NOT_PERM;
    }
    const char *codec = x->payload == VENC_PT_H264 ? "h264e" : "h265e";
    // The two codec words are refused with different codes: a change of word 0 is not permitted, a
    // change of word 1 is not supported. Callers can tell them apart by the return value.
    if (a->codec[0] != o->codec[0]) {
        VENC_LOG(3, "Error 0x%x: device:%d chnl:%d :coding entype(%d) not allow to change %s static attr "
                    "rcn_ref_share_buf\n",
                 VENC_ERR_NOT_PERM, (int)dev_of(chn), (int)num_of(chn), (int)x->payload, codec);
        return (s32)VENC_ERR_NOT_PERM;
    }
    if (a->codec[1] != o->codec[1]) {
        VENC_LOG(3, "Error 0x%x: device:%d chnl:%d :coding entype(%d) not support to change %s attr frame_buf_ratio\n",
                 VENC_ERR_NOT_SUPPORT, (int)dev_of(chn), (int)num_of(chn), (int)x->payload, codec);
        return (s32)VENC_ERR_NOT_SUPPORT;
    }
    return 0;
}

// The general, GOP and rate-control-mode checks of a new attribute, then
// the rate control's and the codec's own checks.
static s32 venc_check_chn_attr(s32 chn, const struct venc_chn_ctx *x, const struct venc_chn_attr *a)
{
    // The driver's resolution check comes first, and the comparison with the maximum runs only if
    // it passed, so r keeps the first error found. Equal to the maximum is allowed: with a maximum
    // of 1920 x 1080, a picture of 1920 x 1080 passes and 1936 x 1080 does not.
    u32 r = venc_drv_check_resolution(a);
    if (r == 0 && (a->pic_width > a->max_pic_width || a->pic_height > a->max_pic_height)) {
        VENC_LOG(3, "picture %u x %u is beyond the channel's maximum %u x %u\n", a->pic_width, a->pic_height,
                 a->max_pic_width, a->max_pic_height);
        r = VENC_ERR_ILLEGAL_PARAM;
    }
    if (r != 0) {
        VENC_LOG(3, "chn attr is not valid\n");
        return (s32)r;
    }
    if (!venc_drv_is_support_gop_mode(a->gop[0])) {
        VENC_LOG(3, "chn gop attr is not valid\n");
        return (s32)VENC_ERR_NOT_SUPPORT;
    }
    // venc_get_gop accepts the modes of both codecs, so this is the test that ties the mode to the
    // payload. Mode 14 on an H.264 channel stops here.
    bool fits = x->payload == VENC_PT_H264 ? (a->rc[0] >= 1 && a->rc[0] <= 7) : (a->rc[0] >= 11 && a->rc[0] <= 17);
    if (!fits) {
        VENC_LOG(3, "chn rc mode is not valid\n");
        return (s32)VENC_ERR_ILLEGAL_PARAM;
    }
    // The same conflict is guarded from another side in venc_check_intra_refresh, which also looks
    // at debreath[0]. Here a GOP length of 1 is refused as long as that word is non-zero.
    if (a->rc[1] == 1 && x->debreath[0]) {
        VENC_LOG(3, "Error 0x%x: venc device %d chnl %d, the gop not allow to set 1 when de_breath_effect is enable\n",
                 VENC_ERR_ILLEGAL_PARAM, (int)dev_of(chn), (int)num_of(chn));
        return (s32)VENC_ERR_ILLEGAL_PARAM;
    }
    // Functions of other modules are looked up by module and slot at each use, and a null result
    // is reported as not ready. The cast has to match the signature of the function in the slot,
    // since the compiler can't check it.
    auto rc_check = (u32(*)(u32, const struct rc_user_attr *, const struct rc_gop_attr *))mod_slot(
        QM_ID_RC, RC_SLOT_CHECK_ATTR);
    if (!rc_check) {
        VENC_LOG(3, "Error 0x%x: rc module not loaded\n", VENC_ERR_NOT_READY);
        return (s32)VENC_ERR_NOT_READY;
    }
    // Nothing has been changed up to this point, so a refusal by rate control or by the codec
    // below needs no undoing. Their error codes pass through venc_relabel before they go back to
    // the caller.
    r = rc_check((u32)chn, (const struct rc_user_attr *)a->rc, (const struct rc_gop_attr *)a->gop);
    if (r != 0) {
        VENC_LOG(3, "rc attr is not valid\n");
        VENC_LOG(3, "Error 0x%x: check chn attr err venc device:%d chnl:%d\n", r, (int)dev_of(chn), (int)num_of(chn));
        return venc_relabel((s32)r);
    }
    // Module and slot are chosen by the same payload test and must stay paired: slot numbers are
    // per module, so an H.265 slot number used on the H.264 module would fetch an unrelated entry.
    u32 mod = x->payload == VENC_PT_H264 ? QM_ID_H264E : QM_ID_H265E;
    u32 s = x->payload == VENC_PT_H264 ? (u32)H264E_CHECK_CHN_ATTR : VENC_H265E_CHECK_CHN_ATTR;
    auto check = (u32(*)(s32, const struct venc_chn_attr *, const u32 *))mod_slot(mod, s);
    if (!check) {
        VENC_LOG(3, "Error 0x%x: %s module not loaded\n", VENC_ERR_NOT_READY,
                 x->payload == VENC_PT_H264 ? "h264e" : "h265e");
        return (s32)VENC_ERR_NOT_READY;
    }
    r = check(chn, a, a->gop);
    if (r != 0) {
        VENC_LOG(3, "Error 0x%x: check chn attr err venc device:%d chnl:%d\n", r, (int)dev_of(chn), (int)num_of(chn));
        return venc_relabel((s32)r);
    }
    return 0;
}

// ---------------------------------------------------------------- apply
static s32 venc_realloc_rc_stat_fifo_buf(s32 chn, const struct venc_chn_attr *a)
{
    // Runs ahead of the attribute change in venc_set_chn_attr_all. If the allocation fails,
    // neither rate control's attribute nor the codec's has been touched yet.
    auto alloc = (u32(*)(u32, struct rc_attr_record *))mod_slot(QM_ID_RC, RC_SLOT_ALLOC_STAT_FIFO_BUF);
    if (!alloc)
        return (s32)VENC_ERR_NOT_READY;
    struct rc_attr_record rec;
    // The record is built from the new attribute, not from x->attr, which still describes the old
    // one at this time.
    rc_record(a, &rec);
    u32 r = alloc((u32)chn, &rec);
    if (r != 0) {
        VENC_LOG(3, "alloc rc stat fifo buf failed\n");
        return venc_relabel((s32)r);
    }
    return 0;
}

// Hands the attribute to the codec of the payload. `missing` separates an absent module from a
// codec that refused, since both come back as a non-zero code and the caller logs and converts
// them differently.
static u32 codec_set_attr(u32 payload, s32 chn, const struct venc_chn_attr *a, u32 gop_len, bool *missing)
{
    *missing = false;
    if (payload == VENC_PT_H264) {
        auto set = (u32(*)(s32, const struct venc_chn_attr *, const u32 *, u32))mod_slot(QM_ID_H264E,
                                                                                          H264E_SET_CHN_ATTR);
        if (set)
            return set(chn, a, a->gop, gop_len);
    } else {
        // The H.265 entry takes one more argument than the H.264 one, which is why the two calls
        // can't share a function pointer type. It is passed as 0 here.
        auto set = (u32(*)(s32, const struct venc_chn_attr *, const u32 *, u32, u32))mod_slot(
            QM_ID_H265E, VENC_H265E_SET_CHN_ATTR);
        if (set)
            return set(chn, a, a->gop, gop_len, 0);
    }
    *missing = true;
    return VENC_ERR_NOT_READY;
}

// The new attribute to rate control and then to the codec. When the codec
// refuses it, rate control gets the old attribute back and the channel's
// copies stay as they were.
static s32 venc_set_chn_attr_venc(s32 chn, struct venc_chn_ctx *x, const struct venc_chn_attr *a)
{
    // The GOP length is derived before anything is sent out, so an unsupported mode returns while
    // rate control and the codec still hold the old attribute.
    u32 gop_len = 0;
    s32 g = venc_get_gop(a, &gop_len);
    if (g != 0) {
        VENC_LOG(3, "chnl(%d) get gop failed\n", (int)chn);
        return g;
    }
    auto rc_set = (u32(*)(u32, struct rc_attr_record *, u32))mod_slot(QM_ID_RC, RC_SLOT_SET_ATTR);
    auto rc_get = (u32(*)(u32, struct venc_rc_param *))mod_slot(QM_ID_RC, RC_SLOT_GET_PARAM);
    // Without the setter there is nothing to do, so the call fails. A missing getter is tolerated
    // further down, where the channel then keeps its present rc_param.
    if (!rc_set)
        return (s32)VENC_ERR_NOT_READY;
    struct rc_attr_record rec;
    rc_record(a, &rec);
    // Rate control goes first because its setter can be called again with the old record if the
    // codec then refuses. The parameters read back below also depend on the new attribute being in
    // place.
    u32 r = rc_set((u32)chn, &rec, 0);
    if (r != 0) {
        VENC_LOG(3, "Error 0x%x: set chnl[%d] rc attr failed\n", r, (int)chn);
        return venc_relabel((s32)r);
    }
    // Works on a local copy that starts from the current parameters. It reaches the channel only
    // after the codec has accepted, so a refusal leaves x->rc_param alone.
    struct venc_rc_param param = x->rc_param;
    // Modes 6 and 16 skip the read-back and keep the parameters the channel had. For the other
    // modes a failed read is logged but does not fail the command.
    bool fixqp = a->rc[0] == 6 || a->rc[0] == 16;
    if (!fixqp && rc_get && rc_get((u32)chn, &param) != 0)
        VENC_LOG(3, "set chnl[%d] rc attr failed\n", (int)chn);
    bool missing = false;
    r = codec_set_attr(x->payload, chn, a, gop_len, &missing);
    if (r != 0) {
        if (missing)
            VENC_LOG(3, "Error 0x%x: %s module not loaded\n", VENC_ERR_NOT_READY,
                     x->payload == VENC_PT_H264 ? "h264e" : "h265e");
        else
            VENC_LOG(3, "Error 0x%x: chnl[%d] set type(%d) venc attr failed\n", r, (int)chn, (int)x->payload);
        // x->attr has not been written yet, so it still yields the old record for the rollback.
        // Moving the update of the channel's copies above the codec call would make this restore
        // the refused values.
        struct rc_attr_record old;
        rc_record(&x->attr, &old);
        if (rc_set((u32)chn, &old, 0) != 0)
            VENC_LOG(3, "venc chnl %d: rate control keeps the refused attribute\n", (int)chn);
        // VENC_ERR_NOT_READY is this module's own code and is returned as it is; only a code that
        // came from the codec goes through venc_relabel.
        return missing ? (s32)VENC_ERR_NOT_READY : venc_relabel((s32)r);
    }
    unsigned long f;
    // The point of commitment: rate control and the codec have both accepted. Size, GOP length and
    // rc parameters change under one hold of the lock, so a reader that takes the lock sees them
    // together. The rest of the attribute follows in venc_set_chn_attr_all.
    venc_ctx_lock(x, &f);
    x->rc_param = param;
    x->gop_len = gop_len;
    x->attr.pic_width = a->pic_width;
    x->attr.pic_height = a->pic_height;
    osal_spin_unlock_irqrestore(&x->lock, &f);
    return 0;
}

// The resets of a new picture size: queued pictures are lost (and counted),
// frame-rate control starts again, waiters for room are woken.
static void venc_set_chn_attr_res(s32 chn, struct venc_chn_ctx *x)
{
    // Looked up before the spinlock is taken, and called after it is released, so no foreign
    // function of rate control runs with the channel's lock held.
    auto insert = (u32(*)(u32, u32))mod_slot(QM_ID_RC, RC_SLOT_INSERT_FRM);
    unsigned long f;
    venc_ctx_lock(x, &f);
    x->reencode = 0;
    // Both rates go to -1 and the accumulator to 0 together with the time references, so no
    // remainder worked out for the old picture size carries over into the new one.
    x->src_frame_rate = -1;
    x->dst_frame_rate = -1;
    x->frm_rate_acc = 0;
    x->last_time_ref = 1;
    x->last_rcv_time_ref = 1;
    x->start_pass = x->int_pass = x->cfg_pass = 0;
    x->started = 0;
    x->last_frame_done = 1;
    // The queue length has to be read before venc_clear_all_queue empties it, or the loss would be
    // counted as 0. With 3 pictures waiting, res_lost grows by 3. A channel without a picture pool
    // counts none.
    u32 lost = x->pics ? x->pics->busy_q.len : 0;
    x->res_lost += lost;
    venc_clear_all_queue(x);
    // The flag is set under the lock and osal_wakeup follows after the unlock, so a woken waiter
    // that takes the lock finds both the flag and the emptied queues.
    x->wakeup_frames = 1;
    osal_spin_unlock_irqrestore(&x->lock, &f);
    // Rate control is addressed by registered_id here, not by the channel number that the
    // attribute calls use. The result is ignored, so a failure does not stop the resize.
    if (insert && h26x(x->payload))
        (void)insert((u32)x->registered_id, 0);
    VENC_LOG(4, "venc %d change resolution so lost frame . \n", (int)chn);
    osal_wakeup(&x->wait_pic);
}

// A new picture size: the stream of the old size is dropped with its
// figures.
static void venc_process_reso_change(s32 chn, struct venc_chn_ctx *x)
{
    // Called before the spinlock is taken, not inside it. The figures below are cleared
    // afterwards, so the frame rate and interval start from nothing along with the emptied stream
    // lists.
    venc_stream_lists_reset(chn, x);
    unsigned long f;
    venc_ctx_lock(x, &f);
    x->last_dynamic_range = 6;
    x->last_color_gamut = 4;
    x->reencode = 0;
    // Interval, rate, count and the two time marks are zeroed as a group. Leaving one of them
    // would mix a value of the old size into the first figures of the new one.
    x->frame_interval_us = x->frame_rate = x->fps_count = 0;
    x->last_done_us = x->fps_window_us = 0;
    osal_spin_unlock_irqrestore(&x->lock, &f);
}

// The order carries the all-or-nothing rule: steps that can fail come first, and after
// venc_set_chn_attr_venc succeeds nothing below returns an error. The resets of a resize therefore
// run only for a change that has been accepted.
static s32 venc_set_chn_attr_all(s32 chn, struct venc_chn_ctx *x, const struct venc_chn_attr *a, bool resized)
{
    s32 r = venc_realloc_rc_stat_fifo_buf(chn, a);
    if (r != 0)
        return r;
    r = venc_set_chn_attr_venc(chn, x, a);
    if (r != 0) {
        VENC_LOG(3, "venc chnl %d set rc venc attr err. \n", (int)chn);
        return r;
    }
    if (resized)
        venc_set_chn_attr_res(chn, x);
    unsigned long f;
    venc_ctx_lock(x, &f);
    // Takes over the whole attribute, including the GOP and rate-control words that
    // venc_set_chn_attr_venc did not store. Until this line, x->attr is the source for the
    // rollback.
    x->attr = *a;
    // Modes 7 (H.264) and 17 (H.265) turn the flag on, all others turn it off. It is written with
    // the attribute under the same lock so that the two can't disagree for a reader holding it.
    x->qp_map = a->rc[0] == 7 || a->rc[0] == 17;
    osal_spin_unlock_irqrestore(&x->lock, &f);
    if (resized)
        venc_process_reso_change(chn, x);
    return 0;
}

// ---------------------------------------------------------------- commands
static s32 venc_lock_created(s32 chn, const void *rec, struct venc_chn_ctx **out)
{
    // Common entry of the commands. On 0 the channel's semaphore is held and *out is set, and the
    // caller must release it with osal_up on each path. On any other result the semaphore is not
    // held and *out is not written.
    s32 r = mkp_venc_check_null(rec);
    if (r == 0)
        r = mkp_venc_check_chn(chn);
    if (r != 0)
        return r;
    struct venc_chn_ctx *x = venc_chn(chn);
    // An interrupted wait returns -512 without the semaphore, so there is nothing to release on
    // this path.
    if (osal_down_interruptible(&x->sem) != 0)
        return -512;
    // Tested after the semaphore is taken, since the state could change while this call was
    // waiting for it.
    if (!venc_created(x)) {
        VENC_LOG(3, "Error 0x%x: venc check create:venc device %d chnl %d not created\n", VENC_ERR_UNEXIST,
                 (int)dev_of(chn), (int)num_of(chn));
        osal_up(&x->sem);
        return (s32)VENC_ERR_UNEXIST;
    }
    *out = x;
    return 0;
}

// Runs with the semaphore held from venc_lock_created to the end, which keeps other
// semaphore-holding commands out of the whole change. The spinlock is taken only in short
// stretches, because checks, codec calls and the schedule stop must not run under it.
s32 venc_set_chn_attr(s32 chn, const struct venc_chn_attr *a)
{
    struct venc_chn_ctx *x;
    s32 r = venc_lock_created(chn, a, &x);
    if (r != 0)
        return r;
    if (!h26x(x->payload)) {
        VENC_LOG(3, "Error 0x%x: pid %u userchn %d device %d chnl %d, venc_set_chn_attr not support in "
                    "non-H265/264 chnl!\n",
                 VENC_ERR_NOT_SUPPORT, x->owner_tgid, x->user_chn, (int)dev_of(chn), (int)num_of(chn));
        osal_up(&x->sem);
        return (s32)VENC_ERR_NOT_SUPPORT;
    }
    // Cheap comparisons with the present attribute come before the checks that call into rate
    // control and the codec. Both finish before the channel is altered, so an illegal request does
    // not interrupt a running channel.
    r = venc_check_static_and_unsupport_attr(chn, x, a);
    if (r == 0) {
        r = venc_check_chn_attr(chn, x, a);
        if (r != 0)
            VENC_LOG(3, "pid %u userchn %d device %d chnl %d, check chnl attr fail!\n", x->owner_tgid, x->user_chn,
                     (int)dev_of(chn), (int)num_of(chn));
    }
    if (r != 0) {
        osal_up(&x->sem);
        return r;
    }
    // With the size unchanged the channel keeps receiving and being scheduled while the attribute
    // is replaced. A change from 1920 x 1080 to 1920 x 1088 already counts as a new size, as
    // either dimension is enough.
    if (a->pic_width == x->attr.pic_width && a->pic_height == x->attr.pic_height) {
        r = venc_set_chn_attr_all(chn, x, a, false);
        osal_up(&x->sem);
        return r;
    }
    // A new picture size: reception pauses while the channel is rebuilt
    // and comes back as it was (counted reception included), whatever the
    // outcome.
    unsigned long f;
    venc_ctx_lock(x, &f);
    // Both values are saved and cleared under one hold of the lock, so no picture can be admitted
    // between reading the state and switching it off by code that checks it under the same lock.
    u32 receiving = x->receiving, snapshot = x->snapshot;
    x->receiving = 0;
    x->snapshot = 0;
    osal_spin_unlock_irqrestore(&x->lock, &f);
    // Reception is already off at this point. If the stop fails, the attribute is not applied at
    // all, and the code below still restores reception.
    r = venc_stop_schedule(chn, x->sched_type);
    if (r != 0) {
        VENC_LOG(3, "pid %u userchn %d device %d chnl %d, venc_stop_schedule fail!\n", x->owner_tgid, x->user_chn,
                 (int)dev_of(chn), (int)num_of(chn));
        r = venc_relabel(r);
    } else {
        venc_ctx_lock(x, &f);
        x->cnt.encoded = 0;
        osal_spin_unlock_irqrestore(&x->lock, &f);
        r = venc_set_chn_attr_all(chn, x, a, true);
    }
    // Reached by success and failure alike, which is what brings reception back in both cases. An
    // early return added above this block would leave the channel with reception switched off.
    venc_ctx_lock(x, &f);
    x->receiving = receiving;
    x->snapshot = snapshot;
    // The start of reception moves to the present only when the new size took effect. Wall-clock
    // time is turned into microseconds: 5 s and 250,000,000 ns give 5,250,000.
    if (r == 0) {
        struct timespec64 ts;
        ktime_get_real_ts64(&ts);
        x->recv_start_us = (u64)ts.tv_sec * 1000000ull + (u64)ts.tv_nsec / 1000u;
    }
    osal_spin_unlock_irqrestore(&x->lock, &f);
    osal_up(&x->sem);
    return r;
}

// Answers from the channel's own copy and does not ask the codec or rate control. That is valid
// because the copy is updated only after both have accepted an attribute.
s32 venc_get_chn_attr(s32 chn, struct venc_chn_attr *a)
{
    struct venc_chn_ctx *x;
    s32 r = venc_lock_created(chn, a, &x);
    if (r != 0)
        return r;
    if (!h26x(x->payload)) {
        VENC_LOG(3, "Error 0x%x: only support h264e and h265e chnl, current chnl type is %d.\n",
                 VENC_ERR_NOT_SUPPORT, (int)x->payload);
        osal_up(&x->sem);
        return (s32)VENC_ERR_NOT_SUPPORT;
    }
    // The record is copied as a unit under the spinlock, so a concurrent update made under that
    // lock can't yield half old and half new fields.
    unsigned long f;
    venc_ctx_lock(x, &f);
    *a = x->attr;
    osal_spin_unlock_irqrestore(&x->lock, &f);
    osal_up(&x->sem);
    return 0;
}

// Priority 0 or 1 of the channel's tasks in the scheduler (semaphore held).
static s32 venc_set_chnl_priority(s32 chn, struct venc_chn_ctx *x, u32 prio)
{
    // A request for the present priority succeeds at once, even when the scheduler module is
    // absent.
    if (prio == x->priority)
        return 0;
    if (prio >= 2) {
        VENC_LOG(3, "Error 0x%x: venc chnl %d, chnl priority %u error, should be in [%u, %u] \n",
                 VENC_ERR_ILLEGAL_PARAM, (int)chn, prio, 0u, 1u);
        return (s32)VENC_ERR_ILLEGAL_PARAM;
    }
    // The pointer type is taken from the declaration of chnl_set_task_priority, so a change of
    // that prototype shows up at the call below as a compile error or an adjusted call.
    auto set = (decltype(&chnl_set_task_priority))mod_slot(QM_ID_CHNL, CHNL_SET_TASK_PRIORITY);
    if (!set) {
        VENC_LOG(3, "Error 0x%x: chnl module not loaded\n", VENC_ERR_NOT_READY);
        return (s32)VENC_ERR_NOT_READY;
    }
    // The scheduler is given both the old and the new priority, so x->priority must still hold the
    // old value here. It is updated below only after the scheduler has agreed.
    u32 r = set(x->device_id, chn, x->sched_type, x->priority, prio);
    if (r != 0) {
        VENC_LOG(3, "Error 0x%x: set chn priority err\n", r);
        return venc_relabel((s32)r);
    }
    VENC_LOG(7, "set chn %d priority to %u\n", (int)chn, prio);
    x->priority = prio;
    return 0;
}

// The channel parameter record: colour-to-grey at word 0 (the cores here
// code colour only, so it is not applied) and the priority at word 1.
s32 venc_set_chn_param(s32 chn, const u32 *rec)
{
    struct venc_chn_ctx *x;
    s32 r = venc_lock_created(chn, rec, &x);
    if (r != 0)
        return r;
    // The record must have at least two words, as word 1 is read without a length to check
    // against. Range checking is left to venc_set_chnl_priority.
    r = venc_set_chnl_priority(chn, x, rec[1]);
    osal_up(&x->sem);
    return r;
}

s32 venc_get_chn_param(s32 chn, u32 *rec)
{
    struct venc_chn_ctx *x;
    s32 r = venc_lock_created(chn, rec, &x);
    if (r != 0)
        return r;
    // Word 0 of the caller's record is left as it was; only the priority is filled in.
    rec[1] = x->priority;
    osal_up(&x->sem);
    return 0;
}

// ---------------------------------------------------------------- regions of interest
// Each channel keeps three region sets (I, P/B and VI frames) of eight
// regions; a set command writes the region into all three.
static struct venc_roi_region g_venc_roi[VENC_MAX_CHN_NUM][VENC_ROI_SETS][VENC_ROI_REGIONS];

// Clears the eight regions of all three sets of one channel, which leaves each of them disabled. A
// channel number out of range is ignored.
void venc_roi_reset(s32 chn)
{
    if (chn >= 0 && (u32)chn < VENC_MAX_CHN_NUM)
        memset(g_venc_roi[chn], 0, sizeof(g_venc_roi[chn]));
}

// Reads one region of one set for callers that don't hold the channel's semaphore. It takes just
// the spinlock and does not test whether the channel is created. False means an index was out of
// range and *out was not written.
bool venc_roi_region_of(s32 chn, u32 set, u32 idx, struct venc_roi_region *out)
{
    if (chn < 0 || (u32)chn >= VENC_MAX_CHN_NUM || set >= VENC_ROI_SETS || idx >= VENC_ROI_REGIONS)
        return false;
    struct venc_chn_ctx *x = venc_chn(chn);
    unsigned long f;
    venc_ctx_lock(x, &f);
    *out = g_venc_roi[chn][set][idx];
    osal_spin_unlock_irqrestore(&x->lock, &f);
    return true;
}

// Both ends are included, and the comparison is signed, so negative start positions and negative
// relative QP values are judged correctly.
static bool venc_check_value_between(s32 v, s32 lo, s32 hi) { return v >= lo && v <= hi; }

static s32 venc_check_roi_rect_cfg(const struct venc_chn_ctx *x, const struct venc_roi_region *r)
{
    if (r->width % 16 || r->height % 16) {
        VENC_LOG(3, "Error 0x%x: roi %u (width(%u),height(%u)) error! should be multi of 16!\n",
                 VENC_ERR_ILLEGAL_PARAM, r->index, r->width, r->height);
        return (s32)VENC_ERR_ILLEGAL_PARAM;
    }
    // Alignment alone does not exclude negative positions, since -16 % 16 is 0. Those are caught
    // by the range test further down.
    if (r->start_x % 16 || r->start_y % 16) {
        VENC_LOG(3, "Error 0x%x: roi %u (start_x(%d),start_y(%d)) error! should be multi of 16!\n",
                 VENC_ERR_ILLEGAL_PARAM, r->index, r->start_x, r->start_y);
        return (s32)VENC_ERR_ILLEGAL_PARAM;
    }
    // Limits are the picture size rounded up to whole units of 16, so a region may cover the
    // partly filled last row or column. A height of 1080 becomes 1095 / 16 * 16 = 1088, and a
    // region 1088 high starting at 0 is accepted.
    u32 w = (x->attr.pic_width + 15) / 16 * 16, h = (x->attr.pic_height + 15) / 16 * 16;
    if (r->width < 16 || r->width > w || r->height < 16 || r->height > h ||
        !venc_check_value_between(r->start_x, 0, (s32)w - 1) || !venc_check_value_between(r->start_y, 0, (s32)h - 1)) {
        VENC_LOG(3, "Error 0x%x: roi %u (width(%u), height(%u)) (start_x(%d), start_y(%d)) error!should be in (0, "
                    "picwidth(%u)), (0, picheight(%u))!\n",
                 VENC_ERR_ILLEGAL_PARAM, r->index, r->width, r->height, r->start_x, r->start_y, w, h);
        return (s32)VENC_ERR_ILLEGAL_PARAM;
    }
    // Each value may be within range while the sum is not: in a width of 1920, start 1600 with
    // width 320 ends exactly at 1920 and passes, while width 336 is refused. The sum is made in 64
    // bits so it can't wrap, and the start is known to be non-negative by now.
    if ((u64)(u32)r->start_x + r->width > w || (u64)(u32)r->start_y + r->height > h) {
        VENC_LOG(3, "Error 0x%x: roi %u out of the pic!\n", VENC_ERR_ILLEGAL_PARAM, r->index);
        return (s32)VENC_ERR_ILLEGAL_PARAM;
    }
    return 0;
}

static s32 venc_check_roi_cfg(s32 chn, const struct venc_chn_ctx *x, const struct venc_roi_region *r)
{
    if (r->enable > 1) {
        VENC_LOG(3, "Error 0x%x: roi %u enable(%d) error! should be TRUE or FALSE!\n", VENC_ERR_ILLEGAL_PARAM,
                 r->index, (int)r->enable);
        return (s32)VENC_ERR_ILLEGAL_PARAM;
    }
    if (r->is_abs_qp > 1) {
        VENC_LOG(3, "Error 0x%x: roi %u is_abs_qp(%d) error! should be TRUE or FALSE!\n", VENC_ERR_ILLEGAL_PARAM,
                 r->index, (int)r->is_abs_qp);
        return (s32)VENC_ERR_ILLEGAL_PARAM;
    }
    // This keeps the table write in venc_set_roi_cfg within its eight entries, so it has to come
    // before the early return for a disabled region.
    if (r->index >= VENC_ROI_REGIONS) {
        VENC_LOG(3, "Error 0x%x: chnl %d index is %u, should be [0, 7]!\n", VENC_ERR_ILLEGAL_PARAM, (int)chn,
                 r->index);
        return (s32)VENC_ERR_ILLEGAL_PARAM;
    }
    // To switch a region off, the caller needs a valid index and flags only. QP and rectangle are
    // not examined, yet they are stored as given.
    if (!r->enable)
        return 0;
    // An absolute QP lies in 0 to 51; a relative one is an offset in -51 to 51. A QP of -10 is
    // therefore legal with is_abs_qp 0 and refused with is_abs_qp 1.
    s32 lo = r->is_abs_qp ? 0 : -51, hi = 51;
    if (!venc_check_value_between(r->qp, lo, hi)) {
        VENC_LOG(3, "Error 0x%x: roi %u QP(%d) error! should be [%d,%d]!\n", VENC_ERR_ILLEGAL_PARAM, r->index,
                 r->qp, lo, hi);
        return (s32)VENC_ERR_ILLEGAL_PARAM;
    }
    return venc_check_roi_rect_cfg(x, r);
}

s32 venc_set_roi_cfg(s32 chn, const struct venc_roi_region *r)
{
    struct venc_chn_ctx *x;
    s32 ret = venc_lock_created(chn, r, &x);
    if (ret != 0)
        return ret;
    if (!h26x(x->payload)) {
        VENC_LOG(3, "chnl %d set_roi_cfg check chn_state error [%x]  !\n", (int)chn, VENC_ERR_NOT_SUPPORT);
        osal_up(&x->sem);
        return (s32)VENC_ERR_NOT_SUPPORT;
    }
    ret = venc_check_roi_cfg(chn, x, r);
    if (ret == 0) {
        unsigned long f;
        // All three sets and the roi_used flag change under one hold of the lock, the same one
        // venc_roi_region_of takes, so that reader never sees a half-written region.
        venc_ctx_lock(x, &f);
        for (u32 set = 0; set < VENC_ROI_SETS; set++)
            g_venc_roi[chn][set][r->index] = *r;
        // Set by any accepted command, including one that disables a region. It records that
        // regions have been configured, not that one is active.
        x->roi_used = 1;
        osal_spin_unlock_irqrestore(&x->lock, &f);
    }
    osal_up(&x->sem);
    return ret;
}

s32 venc_get_roi_cfg(s32 chn, struct venc_roi_region *r)
{
    struct venc_chn_ctx *x;
    s32 ret = venc_lock_created(chn, r, &x);
    if (ret != 0)
        return ret;
    if (!h26x(x->payload)) {
        VENC_LOG(3, "pid:%u userchan:%d device:%d chnl %d get_roi_cfg check chn_state error [%x]  !\n",
                 x->owner_tgid, x->user_chn, (int)dev_of(chn), (int)num_of(chn), VENC_ERR_NOT_SUPPORT);
        osal_up(&x->sem);
        return (s32)VENC_ERR_NOT_SUPPORT;
    }
    // The record is input and output at once: index selects the region, then the whole record,
    // index included, is overwritten with the stored one. The index comes from the caller, so it
    // must be checked before it reaches the table.
    if (r->index >= VENC_ROI_REGIONS) {
        VENC_LOG(3, "Error 0x%x: pid:%u userchan:%d device:%d chnl %d index is %u, should be [0, 7]!\n",
                 VENC_ERR_ILLEGAL_PARAM, x->owner_tgid, x->user_chn, (int)dev_of(chn), (int)num_of(chn), r->index);
        osal_up(&x->sem);
        return (s32)VENC_ERR_ILLEGAL_PARAM;
    }
    unsigned long f;
    // Set 0 can stand for all three because venc_set_roi_cfg writes the same region into each of
    // them.
    venc_ctx_lock(x, &f);
    *r = g_venc_roi[chn][0][r->index];
    osal_spin_unlock_irqrestore(&x->lock, &f);
    osal_up(&x->sem);
    return 0;
}

// ---------------------------------------------------------------- scene mode and intra refresh
// Codec slots of the same roles: {H.264, H.265}.
enum { VENC_SLOT_SET_IR, VENC_SLOT_GET_IR, VENC_SLOT_SET_SCENE, VENC_SLOT_GET_SCENE, VENC_SLOT_GET_REF };
// Rows follow the order of the enum above, so a new role needs an entry at the same position in
// both. VENC_SLOT_SET_SCENE is row 2: slot 59 for H.264 and 57 for H.265.
static const u32 s_codec_slots[5][2] = {{45, 43}, {46, 44}, {59, 57}, {60, 58}, {28, 34}};

// The codec's slot of `which` for an H.264 or H.265 channel, or null when
// its module or the slot is absent.
static void *codec_slot(u32 payload, int which)
{
    // A payload that is not H.265 is looked up in the H.264 module, so callers establish the codec
    // first. The result is untyped and each caller casts it to the signature of the role it asked
    // for.
    bool h265 = payload == VENC_PT_H265;
    return mod_slot(h265 ? QM_ID_H265E : QM_ID_H264E, s_codec_slots[which][h265 ? 1 : 0]);
}

static const char *codec_name(u32 payload) { return payload == VENC_PT_H265 ? "h265e" : "h264e"; }

s32 venc_set_scene_mode(s32 chn, const u32 *mode)
{
    struct venc_chn_ctx *x;
    s32 r = venc_lock_created(chn, mode, &x);
    if (r != 0)
        return r;
    // The caller's value is read once, so the value checked, the one applied and the one stored
    // are the same.
    const u32 m = *mode;
    s32 ret = 0;
    if (m > 2) {
        VENC_LOG(3, "Error 0x%x: pid:%u userchan:%d dev:%d chnl:%d scene_mode(%d) is illegal!\n",
                 VENC_ERR_ILLEGAL_PARAM, x->owner_tgid, x->user_chn, (int)dev_of(chn), (int)num_of(chn), (int)m);
        osal_up(&x->sem);
        return (s32)VENC_ERR_ILLEGAL_PARAM;
    }
    if (!venc_drv_is_support_scene_mode(x->payload, m)) {
        VENC_LOG(3, "Error 0x%x: pid:%u userchan:%d dev:%d chnl:%d scene_mode(%d) don't support\n",
                 VENC_ERR_NOT_SUPPORT, x->owner_tgid, x->user_chn, (int)dev_of(chn), (int)num_of(chn), (int)m);
        osal_up(&x->sem);
        return (s32)VENC_ERR_NOT_SUPPORT;
    }
    if (!h26x(x->payload)) {
        VENC_LOG(3, "venc chnl(%d) type is %d, not suppport set scene mode\n", (int)chn, (int)x->payload);
        ret = (s32)VENC_ERR_NOT_SUPPORT;
    } else {
        auto set = (u32(*)(s32, u32))codec_slot(x->payload, VENC_SLOT_SET_SCENE);
        auto rc_set = (u32(*)(u32, u32 *))mod_slot(QM_ID_RC, RC_SLOT_SET_SCENE_MODE);
        // Both functions are required before either is called. A missing rate-control module thus
        // fails the command before the codec's mode has been altered.
        if (!set || !rc_set) {
            VENC_LOG(3, "%s module not loaded\n", set ? "rc" : codec_name(x->payload));
            ret = (s32)VENC_ERR_NOT_READY;
        } else if (u32 c = set(chn, m)) {
            VENC_LOG(3, "venc %s chnl %d set_scence_mode error!\n", codec_name(x->payload), (int)chn);
            ret = venc_relabel((s32)c);
        } else {
            // The rate-control entry takes a pointer, while m is const, so it gets a local copy.
            // x->scene_mode is still stored from m.
            u32 v = m;
            if (u32 rr = rc_set((u32)chn, &v)) {
                VENC_LOG(3, "venc rc chnl %d set_scence_mode error!\n", (int)chn);
                ret = venc_relabel((s32)rr);
            }
        }
    }
    if (ret != 0)
        VENC_LOG(3, "Error 0x%x: pid:%u userchan:%d dev:%d chnl:%d set_scene_mode error\n", (u32)ret, x->owner_tgid,
                 x->user_chn, (int)dev_of(chn), (int)num_of(chn));
    else
        x->scene_mode = m;
    osal_up(&x->sem);
    return ret;
}

// The mode is asked from the codec and from rate control and the two are compared, as each keeps
// its own. The channel's scene_mode field is not consulted.
s32 venc_get_scene_mode(s32 chn, u32 *mode)
{
    struct venc_chn_ctx *x;
    s32 r = venc_lock_created(chn, mode, &x);
    if (r != 0)
        return r;
    s32 ret = 0;
    if (!h26x(x->payload)) {
        VENC_LOG(3, "venc(%d) type is %u, not support get scene mode\n", (int)chn, x->payload);
        ret = (s32)VENC_ERR_NOT_SUPPORT;
    } else {
        auto get = (u32(*)(s32, u32 *))codec_slot(x->payload, VENC_SLOT_GET_SCENE);
        auto rc_get = (u32(*)(u32, u32 *))mod_slot(QM_ID_RC, RC_SLOT_GET_SCENE_MODE);
        u32 codec_mode = 0, rc_mode = 0;
        if (!get || !rc_get) {
            VENC_LOG(3, "%s module not loaded\n", get ? "rc" : codec_name(x->payload));
            ret = (s32)VENC_ERR_NOT_READY;
        } else if (u32 c = get(chn, &codec_mode)) {
            VENC_LOG(3, "venc %s chnl %d get_scence_mode error!\n", codec_name(x->payload), (int)chn);
            ret = venc_relabel((s32)c);
        } else if (u32 rr = rc_get((u32)chn, &rc_mode)) {
            VENC_LOG(3, "venc rc chnl %d get_scence_mode error!\n", (int)chn);
            ret = venc_relabel((s32)rr);
        } else {
            *mode = codec_mode;
            // The codec's mode has already been written to *mode when the comparison fails, so the
            // caller gets a value together with the error. This path returns on its own and must
            // therefore release the semaphore itself.
            if (rc_mode != codec_mode) {
                VENC_LOG(3, "Error 0x%x: pid:%u userchan:%d dev:%d chnl:%d scene_mode_tmp:%u is diff from "
                            "rc_scene_mode:%u\n",
                         VENC_ERR(0x15), x->owner_tgid, x->user_chn, (int)dev_of(chn), (int)num_of(chn), codec_mode,
                         rc_mode);
                osal_up(&x->sem);
                return (s32)VENC_ERR(0x15);
            }
        }
    }
    if (ret != 0)
        VENC_LOG(3, "Error 0x%x: pid:%u userchan:%d dev:%d chnl:%d get_scene_mode error!\n", (u32)ret, x->owner_tgid,
                 x->user_chn, (int)dev_of(chn), (int)num_of(chn));
    osal_up(&x->sem);
    return ret;
}

// Reference parameters as the codecs keep them (12 bytes).
struct venc_ref_param {
    // The reference interval is base * (enhance + 1): base 2 with enhance 1 gives 4. The layout is
    // shared with the codec's getter, which fills it through a pointer, so the order and size of
    // the fields must not change.
    u32 base;
    u32 enhance;
    u32 enable_pred;
};

// Whether `ir` can refresh the whole picture within one GOP of the
// channel: the refresh period is the GOP length over the reference
// interval, and refresh_num units per frame must cover the picture's
// rows (or columns) of 16 (H.264) or 64 (H.265) samples in period - 1
// frames.
static s32 venc_check_intra_refresh(s32 chn, struct venc_chn_ctx *x, const struct venc_intra_refresh *ir)
{
    // The first three tests concern the channel's present state and apply to a request to disable
    // as well. The values of the request are looked at after them.
    if (!h26x(x->attr.type)) {
        VENC_LOG(3, "chn %d: only H.264 and H.265 mode support intra_refresh\n", (int)chn);
        return (s32)VENC_ERR_NOT_SUPPORT;
    }
    if (x->attr.gop[0] != 0) {
        VENC_LOG(3, "chn %d: only NORMALP mode support intra_refresh\n", (int)chn);
        return (s32)VENC_ERR_NOT_SUPPORT;
    }
    if (x->debreath[0]) {
        VENC_LOG(3, "chn %d: before set intra_refresh, must close debreath_effect\n", (int)chn);
        return (s32)VENC_ERR_NOT_PERM;
    }
    if (ir->refresh_enable > 1) {
        VENC_LOG(3, "chn %d refresh_enable %d should be TRUE or FALSE!\n", (int)chn, (int)ir->refresh_enable);
        return (s32)VENC_ERR_ILLEGAL_PARAM;
    }
    // Switching off needs no further values, so the QP, mode and coverage checks are skipped.
    if (ir->refresh_enable == 0)
        return 0;
    s32 r = 0;
    if (ir->req_i_qp > 51) {
        VENC_LOG(3, "chn %d req_i_qp %d should between[0, 51]!\n", (int)chn, (int)ir->req_i_qp);
        r = (s32)VENC_ERR_ILLEGAL_PARAM;
    } else if (ir->intra_refresh_mode > 1) {
        VENC_LOG(3, "chn %d intra_refresh_mode[%d] should between[%d, %d]!\n", (int)chn,
                 (int)ir->intra_refresh_mode, 0, 1);
        r = (s32)VENC_ERR_ILLEGAL_PARAM;
    } else if (ir->intra_refresh_mode == 1 && !venc_drv_is_support_column_intra_refresh()) {
        VENC_LOG(3, "the chn %d not support set VENC_INTRA_REFRESH_COLUMN!\n", (int)chn);
        r = (s32)VENC_ERR_NOT_SUPPORT;
    } else if (ir->intra_refresh_mode == 0 && !venc_drv_is_support_row_intra_refresh()) {
        VENC_LOG(3, "the chn %d not support set VENC_INTRA_REFRESH_ROW!\n", (int)chn);
        r = (s32)VENC_ERR_NOT_SUPPORT;
    }
    if (r != 0) {
        VENC_LOG(3, "pid:%u userchan:%d dev:%d chnl:%d check_intra_refresh_cfg failed!\n", x->owner_tgid,
                 x->user_chn, (int)dev_of(chn), (int)num_of(chn));
        return r;
    }
    u32 gop = 0;
    if (venc_get_gop(&x->attr, &gop) != 0) {
        VENC_LOG(3, "pid:%u userchan:%d dev:%d chnl:%d venc_get_gop failed!\n", x->owner_tgid, x->user_chn,
                 (int)dev_of(chn), (int)num_of(chn));
        return (s32)VENC_ERR_ILLEGAL_PARAM;
    }
    // Without support for reference parameters the period is the GOP length itself. It is held in
    // 64 bits so that the rounding and the product below can't overflow.
    u64 period = gop;
    if (venc_drv_is_support_ref()) {
        // The defaults give an interval of 1 * (0 + 1) = 1 with prediction enabled, so when the
        // getter is absent the period stays equal to the GOP length. A failing getter is not
        // treated as an error either.
        struct venc_ref_param ref = {1, 0, 1};
        auto get_ref = (u32(*)(s32, struct venc_ref_param *))codec_slot(x->payload, VENC_SLOT_GET_REF);
        if (!get_ref)
            VENC_LOG(3, "%s not loaded or pfn_%sget_ref_param is null!\n", codec_name(x->payload),
                     x->payload == VENC_PT_H264 ? "h264e_" : "");
        else
            (void)get_ref(chn, &ref);
        if (!ref.enable_pred) {
            VENC_LOG(3, "chn %d ref param enable_pred is FALSE, intra_refresh not support\n", (int)chn);
            // A period of 0 is the mark for impossible; the final test turns it into an
            // illegal-parameter error.
            period = 0;
        } else {
            u64 interval = (u64)ref.base * ((u64)ref.enhance + 1);
            if (interval > 0xFFFFFFFFull) {
                VENC_LOG(3, "%u * %u upper limit of the multiplie\n", ref.base, ref.enhance + 1);
                interval = 0xFFFFFFFFull;
            }
            if (interval == 0) {
                VENC_LOG(3, "intval cannot be 0,please check code.\n");
                period = 0;
            } else {
                // Rounds up: a GOP of 30 with an interval of 4 gives 33 / 4 = 8. The interval is
                // at least 1 here, so the division is defined.
                period = (gop + interval - 1) / interval;
            }
        }
    }
    const u32 unit = x->payload == VENC_PT_H264 ? 16u : 64u;
    const u32 side = ir->intra_refresh_mode == 1 ? x->attr.pic_width : x->attr.pic_height;
    // Rounded up so that a partial last unit is covered too. A height of 1080 needs 1095 / 16 = 68
    // units in H.264 and 1143 / 64 = 17 in H.265.
    const u64 units = ((u64)side + unit - 1) / unit;
    // The zero test has to come first, since period - 1 would wrap. With a period of 30 and 68
    // units, refresh_num 2 gives 2 * 29 = 58 and is refused, while 3 gives 87 and passes. A period
    // of 1 leaves no frames to refresh in, so it fails for any refresh_num.
    if (period == 0 || (u64)ir->refresh_num * (period - 1) < units) {
        VENC_LOG(3, "pid:%u userchan:%d dev:%d chnl:%d refresh_num(%d) is small, can't refresh in one gop\n",
                 x->owner_tgid, x->user_chn, (int)dev_of(chn), (int)num_of(chn), (int)ir->refresh_num);
        return (s32)VENC_ERR_ILLEGAL_PARAM;
    }
    return 0;
}

s32 venc_set_intra_refresh(s32 chn, const struct venc_intra_refresh *ir)
{
    struct venc_chn_ctx *x;
    s32 r = venc_lock_created(chn, ir, &x);
    if (r != 0)
        return r;
    r = venc_check_intra_refresh(chn, x, ir);
    if (r != 0) {
        VENC_LOG(3, "Error 0x%x: pid:%u userchan:%d dev:%d chnl:%d check_intra_refresh failed!\n", (u32)r,
                 x->owner_tgid, x->user_chn, (int)dev_of(chn), (int)num_of(chn));
        osal_up(&x->sem);
        return r;
    }
    // A request to disable is passed to the codec just like one to enable. The channel's copy is
    // replaced only after the codec has accepted, so a refusal leaves the previous settings
    // recorded.
    auto set = (u32(*)(s32, const struct venc_intra_refresh *))codec_slot(x->payload, VENC_SLOT_SET_IR);
    if (!set) {
        VENC_LOG(3, "Error 0x%x: %s module not loaded\n", VENC_ERR_NOT_READY, codec_name(x->payload));
        r = (s32)VENC_ERR_NOT_READY;
    } else if (u32 c = set(chn, ir)) {
        VENC_LOG(3, "venc %s chnl %d set_intra_refresh error!\n", codec_name(x->payload), (int)chn);
        r = venc_relabel((s32)c);
    }
    if (r != 0)
        VENC_LOG(3, "Error 0x%x: pid:%u userchan:%d dev:%d chnl:%d set_intra_refresh failed!\n", (u32)r,
                 x->owner_tgid, x->user_chn, (int)dev_of(chn), (int)num_of(chn));
    else
        x->intra_refresh = *ir;
    osal_up(&x->sem);
    return r;
}

s32 venc_get_intra_refresh(s32 chn, struct venc_intra_refresh *ir)
{
    struct venc_chn_ctx *x;
    s32 r = venc_lock_created(chn, ir, &x);
    if (r != 0)
        return r;
    // One supported direction is enough to go on; the query fails here only if the driver offers
    // neither rows nor columns.
    if (!venc_drv_is_support_row_intra_refresh() && !venc_drv_is_support_column_intra_refresh()) {
        VENC_LOG(3, "Error 0x%x: pid:%u userchan:%d dev:%d chnl:%d not support intra_refresh!\n",
                 VENC_ERR_NOT_SUPPORT, x->owner_tgid, x->user_chn, (int)dev_of(chn), (int)num_of(chn));
        r = (s32)VENC_ERR_NOT_SUPPORT;
    } else if (!h26x(x->attr.type)) {
        VENC_LOG(3, "Error 0x%x: pid:%u userchan:%d dev:%d chnl:%d only H.264 and H.265 mode support intra_refresh\n",
                 VENC_ERR_NOT_SUPPORT, x->owner_tgid, x->user_chn, (int)dev_of(chn), (int)num_of(chn));
        r = (s32)VENC_ERR_NOT_SUPPORT;
    } else if (x->attr.gop[0] != 0) {
        VENC_LOG(3, "Error 0x%x: pid:%u userchan:%d dev:%d chnl:%d only NORMALP support intra_refresh\n",
                 VENC_ERR_NOT_PERM, x->owner_tgid, x->user_chn, (int)dev_of(chn), (int)num_of(chn));
        r = (s32)VENC_ERR_NOT_PERM;
    } else {
        // The answer comes from the codec and is written straight into the caller's record, not
        // taken from x->intra_refresh. The refusals above leave that record untouched.
        auto get = (u32(*)(s32, struct venc_intra_refresh *))codec_slot(x->payload, VENC_SLOT_GET_IR);
        if (!get) {
            VENC_LOG(3, "Error 0x%x: %s module not loaded\n", VENC_ERR_NOT_READY, codec_name(x->payload));
            r = (s32)VENC_ERR_NOT_READY;
        } else if (u32 c = get(chn, ir)) {
            VENC_LOG(3, "venc %s chnl %d get_intra_refresh error!\n", codec_name(x->payload), (int)chn);
            r = venc_relabel((s32)c);
        }
        if (r != 0)
            VENC_LOG(3, "Error 0x%x: pid:%u userchan:%d dev:%d chnl:%d get_intra_refresh error!\n", (u32)r,
                     x->owner_tgid, x->user_chn, (int)dev_of(chn), (int)num_of(chn));
    }
    osal_up(&x->sem);
    return r;
}
