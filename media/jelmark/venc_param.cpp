// Channel operations forwarded to rate control and the codecs: the IDR
// request, the channel query, the rate-control parameters (the stored
// copy changes only when rate control accepted the record), the H.264 and
// H.265 VUI, reference parameters, slice split, stream copy and CU
// prediction costs.
#include <stdarg.h>

#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/string.h>

#include "h264e.h"
#include "lorvest.h"
#include "venc_chn.h"

// The channel semaphore taken on a created channel: 0, or the code with
// the semaphore released.
static s32 venc_enter(s32 chn, const void *rec, struct venc_chn_ctx **out)
{
    s32 r = mkp_venc_check_chn(chn);
    if (r != 0)
        return r;
    r = mkp_venc_check_null(rec);
    if (r != 0)
        return r;
    struct venc_chn_ctx *x = venc_chn(chn);
    if (osal_down_interruptible(&x->sem) != 0)
        return -512;
    if (!venc_created(x)) {
        VENC_LOG(3, "Error 0x%x: venc check create:venc pid %u userchn %d device %d chnl %d is not created\n",
                 VENC_ERR_UNEXIST, (u32)osal_get_current_tgid(), x->user_chn, (int)((u32)chn / VENC_CHN_PER_DEV),
                 (int)((u32)chn % VENC_CHN_PER_DEV));
        osal_up(&x->sem);
        return (s32)VENC_ERR_UNEXIST;
    }
    *out = x;
    return 0;
}

static_assert(sizeof(struct venc_rc_param) == 272, "the record of commands 2 and 3");

s32 venc_request_idr(s32 chn, const u32 *instant)
{
    struct venc_chn_ctx *x;
    s32 r = venc_enter(chn, instant, &x);
    if (r != 0)
        return r;
    if (x->payload != VENC_PT_H264 && x->payload != VENC_PT_H265) {
        VENC_LOG(3, "Error 0x%x: chnl %d venc_request_idr check chn_state error!\n", VENC_ERR_NOT_SUPPORT, (int)chn);
        osal_up(&x->sem);
        return (s32)VENC_ERR_NOT_SUPPORT;
    }
    if (*instant > 1) {
        VENC_LOG(3, "Error 0x%x: venc pid %u userchn %d device %d chnl %d instant:%d must be QM_FALSE or QM_TRUE!\n",
                 VENC_ERR_ILLEGAL_PARAM, x->owner_tgid, x->user_chn, (int)x->device_id, (int)x->chn_num,
                 (int)*instant);
        osal_up(&x->sem);
        return (s32)VENC_ERR_ILLEGAL_PARAM;
    }
    auto idr = (u32(*)(u32, u32))mod_slot(QM_ID_RC, RC_SLOT_REQUEST_IDR);
    u32 rr = idr ? idr((u32)chn, *instant) : VENC_ERR_NOT_READY;
    osal_up(&x->sem);
    return venc_relabel((s32)rr);
}

s32 venc_query(s32 chn, u8 *out)
{
    struct venc_chn_ctx *x;
    s32 r = venc_enter(chn, out, &x);
    if (r != 0)
        return r;
    u32 q[24] = {};
    unsigned long f, g;
    venc_stream_lock(x, &f);
    struct venc_buf_node *fn = x->cur_frame;
    if (!fn && !list_empty(&x->frames.busy_list))
        fn = list_first_entry(&x->frames.busy_list, struct venc_buf_node, link);
    q[3] = fn ? ((struct venc_stream_frame *)fn->payload)->packs.busy_cnt : 0;
    q[1] = x->unfetched_bytes;
    q[2] = x->unfetched_frames;
    osal_spin_unlock_irqrestore(&x->stream_lock, &f);
    // Taken one after the other: the two locks are never held together.
    venc_ctx_lock(x, &g);
    if (x->registered_id == chn && x->pics)
        q[0] = x->pics->busy_q.len;
    q[4] = x->frames_left_recv;
    q[5] = x->frames_left_enc;
    u64 pts = x->last_encoded_pts;
    osal_spin_unlock_irqrestore(&x->lock, &g);
    memcpy(&q[8], &pts, 8);
    memcpy(out, q, sizeof(q));
    osal_up(&x->sem);
    return 0;
}

s32 venc_set_rc_param(s32 chn, const struct venc_rc_param *p)
{
    struct venc_chn_ctx *x;
    s32 r = venc_enter(chn, p, &x);
    if (r != 0)
        return r;
    if (x->payload == VENC_PT_JPEG) {
        VENC_LOG(3, "Error 0x%x: venc pid(%u) userchan(%d) device(%d) chnl(%d) type is %d, not support set rc param!\n",
                 VENC_ERR_NOT_SUPPORT, x->owner_tgid, x->user_chn, (int)x->device_id, (int)x->chn_num,
                 (int)x->payload);
        osal_up(&x->sem);
        return (s32)VENC_ERR_NOT_SUPPORT;
    }
    auto check = (u32(*)(struct venc_rc_param *, struct rc_user_attr *, struct rc_gop_attr *))mod_slot(
        QM_ID_RC, RC_SLOT_CHECK_PARAM);
    auto set = (u32(*)(u32, struct venc_rc_param *))mod_slot(QM_ID_RC, RC_SLOT_SET_PARAM);
    if (!check || !set) {
        VENC_LOG(3, "Error 0x%x: mod %d unexist or not support\n", VENC_ERR_NOT_READY, (int)QM_ID_RC);
        osal_up(&x->sem);
        return (s32)VENC_ERR_NOT_READY;
    }
    struct venc_rc_param rec = *p;
    u32 c = check(&rec, (struct rc_user_attr *)x->attr.rc, (struct rc_gop_attr *)x->attr.gop);
    if (c != 0) {
        VENC_LOG(3, "Error 0x%x: venc pid %u userchn %d device %d chnl %d check rc parameter error!\n", c, x->owner_tgid,
                 x->user_chn, (int)x->device_id, (int)x->chn_num);
        osal_up(&x->sem);
        return (s32)c == -512 ? -512 : venc_relabel((s32)c);
    }
    unsigned long f;
    venc_ctx_lock(x, &f);
    u32 s = set((u32)chn, &rec);
    // The stored copy is what rate control holds: a refused record leaves
    // the previous one.
    if (s == 0)
        x->rc_param = rec;
    osal_spin_unlock_irqrestore(&x->lock, &f);
    if (s != 0)
        VENC_LOG(3, "Error 0x%x: device:%d chnl:%d set rc param failed\n", (u32)venc_relabel((s32)s),
                 (int)x->device_id, (int)x->chn_num);
    osal_up(&x->sem);
    return venc_relabel((s32)s);
}

s32 venc_get_rc_param(s32 chn, struct venc_rc_param *p)
{
    struct venc_chn_ctx *x;
    s32 r = venc_enter(chn, p, &x);
    if (r != 0)
        return r;
    if (x->payload == VENC_PT_JPEG) {
        VENC_LOG(3, "Error 0x%x: venc pid(%u) userchan(%d) device(%d) chnl(%d) type is %d, not support get rc param!\n",
                 VENC_ERR_NOT_SUPPORT, x->owner_tgid, x->user_chn, (int)x->device_id, (int)x->chn_num,
                 (int)x->payload);
        osal_up(&x->sem);
        return (s32)VENC_ERR_NOT_SUPPORT;
    }
    unsigned long f;
    venc_ctx_lock(x, &f);
    *p = x->rc_param;
    osal_spin_unlock_irqrestore(&x->lock, &f);
    osal_up(&x->sem);
    return 0;
}

static s32 venc_h264_vui(s32 chn, void *vui, bool set)
{
    struct venc_chn_ctx *x;
    s32 r = venc_enter(chn, vui, &x);
    if (r != 0)
        return r;
    if (x->payload != VENC_PT_H264) {
        VENC_LOG(3, "Error 0x%x: pid %u userchn %d device %d chnl %d, illegal %s_h264_vui call in non-H264 chnl!\n",
                 VENC_ERR_NOT_SUPPORT, x->owner_tgid, x->user_chn, (int)x->device_id, (int)x->chn_num,
                 set ? "set" : "get");
        osal_up(&x->sem);
        return (s32)VENC_ERR_NOT_SUPPORT;
    }
    void *fn = mod_slot(QM_ID_H264E, set ? H264E_SET_VUI : H264E_GET_VUI);
    if (!fn) {
        VENC_LOG(3, "Error 0x%x: h264e module not loaded\n", VENC_ERR_NOT_READY);
        osal_up(&x->sem);
        return (s32)VENC_ERR_NOT_READY;
    }
    u32 c = set ? ((u32(*)(s32, const struct h264e_vui *))fn)(chn, (const struct h264e_vui *)vui)
                : ((u32(*)(s32, struct h264e_vui *))fn)(chn, (struct h264e_vui *)vui);
    if (c != 0)
        VENC_LOG(3, "Error 0x%x: device:%d chnl:%d %s h264 vui param failed\n", (u32)venc_relabel((s32)c),
                 (int)x->device_id, (int)x->chn_num, set ? "set" : "get");
    osal_up(&x->sem);
    return venc_relabel((s32)c);
}

s32 venc_set_h264_vui(s32 chn, const void *vui) { return venc_h264_vui(chn, (void *)vui, true); }
s32 venc_get_h264_vui(s32 chn, void *vui) { return venc_h264_vui(chn, vui, false); }

// ---------------------------------------------------------------- JPEG parameters
// The JPEG encoder's quality tables (commands 15, 16), Huffman tables (39,
// 40) and compact-stream words (41): records it defines, handed on
// unchanged to a JPEG channel.
enum venc_jpeg_param_op { VENC_JPEG_SET, VENC_JPEG_GET, VENC_JPEG_SET_HUFF, VENC_JPEG_GET_HUFF, VENC_JPEG_COMPACT };

static s32 venc_jpeg_param(s32 chn, void *rec, enum venc_jpeg_param_op op)
{
    static const u32 slots[] = {13, 14, 30, 31, 32};
    s32 r = mkp_venc_check_chn(chn);
    if (r != 0)
        return r;
    r = mkp_venc_check_null(rec);
    if (r != 0)
        return r;
    void *fn = cmpi_get_module_name(QM_ID_JPEGE) ? mod_slot(QM_ID_JPEGE, slots[op]) : NULL;
    if (!fn) {
        switch (op) {
        case VENC_JPEG_SET: VENC_LOG(3, "Error 0x%x: jpege module not loaded!", VENC_ERR_NOT_READY); break;
        case VENC_JPEG_GET: VENC_LOG(3, "Error 0x%x: jpege module not loaded! ", VENC_ERR_NOT_READY); break;
        case VENC_JPEG_SET_HUFF: VENC_LOG(3, "Error 0x%x: jpege module is not loaded", VENC_ERR_NOT_READY); break;
        case VENC_JPEG_GET_HUFF: VENC_LOG(3, "Error 0x%x: jpege module is not loaded!", VENC_ERR_NOT_READY); break;
        default: VENC_LOG(3, "Error 0x%x: jpege module is not loaded! ", VENC_ERR_NOT_READY); break;
        }
        return (s32)VENC_ERR_NOT_READY;
    }
    struct venc_chn_ctx *x;
    r = venc_enter(chn, rec, &x);
    if (r != 0)
        return r;
    if (x->payload != VENC_PT_JPEG) {
        VENC_LOG(3, "Error 0x%x: venc pid %u userchn %d device %d chnl %d not support %d! \n", VENC_ERR_NOT_SUPPORT,
                 x->owner_tgid, x->user_chn, (int)x->device_id, (int)x->chn_num, (int)VENC_PT_JPEG);
        osal_up(&x->sem);
        return (s32)VENC_ERR_NOT_SUPPORT;
    }
    u32 c = ((u32(*)(s32, void *))fn)(chn, rec);
    u32 e = (u32)venc_relabel((s32)c);
    int d = (int)x->device_id, n = (int)x->chn_num;
    if (c != 0) {
        switch (op) {
        case VENC_JPEG_SET: VENC_LOG(3, "Error 0x%x: device:%d chnl:%d set jpege param failed\n", e, d, n); break;
        case VENC_JPEG_GET: VENC_LOG(3, "Error 0x%x: device:%d chnl:%d get jpege param failed\n", e, d, n); break;
        case VENC_JPEG_SET_HUFF:
            VENC_LOG(3, "Error 0x%x: device:%d chnl:%d jpege_set_huffman_param failed\n", e, d, n);
            break;
        case VENC_JPEG_GET_HUFF:
            VENC_LOG(3, "Error 0x%x: device:%d chnl:%d jpege_get_huffman_param failed\n", e, d, n);
            break;
        default: VENC_LOG(3, "Error 0x%x: device:%d chnl:%d jpege_set_compact_param failed\n", e, d, n); break;
        }
    }
    osal_up(&x->sem);
    return venc_relabel((s32)c);
}

s32 venc_set_jpeg_param(s32 chn, const void *p) { return venc_jpeg_param(chn, (void *)p, VENC_JPEG_SET); }
s32 venc_get_jpeg_param(s32 chn, void *p) { return venc_jpeg_param(chn, p, VENC_JPEG_GET); }
s32 venc_set_jpeg_huffman_param(s32 chn, const void *p)
{
    return venc_jpeg_param(chn, (void *)p, VENC_JPEG_SET_HUFF);
}
s32 venc_get_jpeg_huffman_param(s32 chn, void *p) { return venc_jpeg_param(chn, p, VENC_JPEG_GET_HUFF); }
s32 venc_set_jpeg_compact_param(s32 chn, const void *p)
{
    return venc_jpeg_param(chn, (void *)p, VENC_JPEG_COMPACT);
}

// ---------------------------------------------------------------- codec records
// The H.264 and H.265 records the layer hands on to the channel's codec.
// Each operation checks the channel, the capability and the payload, asks
// the codec's slot and re-labels its code; a failed check leaves the
// codec's and the channel's state as they were.
static void fwd_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void fwd_log(const char *fmt, ...)
{
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    VENC_LOG(3, "%s", line);
}

#define FWD_NONE 0xFFFFu

struct venc_fwd_op {
    u16 slot264, slot265;  // FWD_NONE: the codec has no such slot
    bool h264, h265;       // the payloads that take the record
    int (*capable)(void);  // null: no capability to ask
    const char *not_created;  // (code, pid, user channel, device, channel)
    const char *capability;   // (code, pid, user channel, device, channel)
    const char *bad_payload;  // (code, pid, user channel, device, channel)
    const char *failed;       // (code, device, channel) or, with `typed`, (codec's code, device, channel, type)
    bool typed;
};

// The H.264 module's slots of these records: 13 and 14 slice split, 15
// stream copy, 27, 28 and 29 reference parameters (set, get, check), 61 and
// 62 prediction costs.
static const struct venc_fwd_op s_op_set_h265_vui = {
    FWD_NONE, H265E_SET_VUI, false, true, venc_drv_is_support_vui,
    "Error 0x%x: check create:venc pid %u userchn %d device %d chnl %d not created! ",
    "Error 0x%x: pid %u userchn %d device %d chnl %d, not support set_h265_vui! ",
    "Error 0x%x: pid %u userchn %d device %d chnl %d, illegal set_h265_vui call in non-H265 chnl!",
    "Error 0x%x: device:%d chnl:%d set h265 vui param failed", false};
static const struct venc_fwd_op s_op_get_h265_vui = {
    FWD_NONE, H265E_GET_VUI, false, true, venc_drv_is_support_vui,
    "Error 0x%x: check create: venc pid %u userchn %d device %d chnl %d not created!",
    "Error 0x%x: pid %u userchn %d device %d chnl %d, not support get_h265_vui! ",
    "Error 0x%x: pid %u userchn %d device %d chnl %d, illegal get_h265_vui call in non-H265 chnl!",
    "Error 0x%x: device:%d chnl:%d get h265 vui param failed", false};
static const struct venc_fwd_op s_op_set_slice = {
    13, H265E_SET_SLICE_SPLIT, true, true, venc_drv_is_support_slice,
    "Error 0x%x: check create:venc pid %u userchn %d device %d chnl %d not created!",
    "Error 0x%x: pid %u userchn %d device %d chnl %d, not support set_slice_split! ",
    "Error 0x%x: pid %u userchn %d dev %d chnl %d,set slice not support non-H265/264",
    "Error 0x%x: when set slice split, device:%d chnl:%d type:%d failed", true};
static const struct venc_fwd_op s_op_get_slice = {
    14, H265E_GET_SLICE_SPLIT, true, true, venc_drv_is_support_slice,
    "Error 0x%x: check create:venc pid %u userchn %d device %d chnl %d not created!",
    "Error 0x%x: pid %u userchn %d device %d chnl %d, not support get_slice_split! ",
    "Error 0x%x: pid %u userchn %d dev %d chnl %d,get slice not support non-H265/264",
    "Error 0x%x: when get slice split, device:%d chnl:%d type:%d failed", true};
static const struct venc_fwd_op s_op_set_pred = {
    61, H265E_SET_PRED, true, true, venc_drv_is_support_cu_pred,
    "Error 0x%x: check create:venc pid %u userchn %d device %d chnl %d not created!",
    "Error 0x%x: pid %u userchn %d device %d chnl %d, drv not support set_cu_pred!",
    "Error 0x%x: pid %u userchn %d device %d chnl %d, set_cu_pred not support in non-H265/264 chnl!",
    "Error 0x%x: device:%d chnl:%d set prediction failed", false};
static const struct venc_fwd_op s_op_get_pred = {
    62, H265E_GET_PRED, true, true, venc_drv_is_support_cu_pred,
    "Error 0x%x: check create: venc pid %u userchn %d device %d chnl %d not created",
    "Error 0x%x: pid %u userchn %d device %d chnl %d, drv not support get_cu_pred!",
    "Error 0x%x: pid %u userchn %d device %d chnl %d, get_cu_pred not support in non-H265/264 chnl!",
    "Error 0x%x: device:%d chnl:%d get prediction failed", false};
static const struct venc_fwd_op s_op_set_copy = {
    15, H265E_SET_STREAM_COPY, true, true, NULL,
    "Error 0x%x: check create:venc pid %u userchn %d device %d chnl %d not created!", NULL,
    "Error 0x%x: pid %u userchn %d dev %d chnl %d,stream copy not support non-H265/264",
    "Error 0x%x: when set stream copy, device:%d chnl:%d type:%d failed", true};

static bool fwd_takes(const struct venc_fwd_op *op, u32 payload)
{
    return (payload == VENC_PT_H264 && op->h264) || (payload == VENC_PT_H265 && op->h265);
}

// Steps up to the codec call: index, record, semaphore, creation,
// capability and payload. 0 with the semaphore held, or the code with it
// released.
static s32 fwd_enter(s32 chn, const void *rec, const struct venc_fwd_op *op, struct venc_chn_ctx **out)
{
    s32 r = mkp_venc_check_chn(chn);
    if (r != 0)
        return r;
    r = mkp_venc_check_null(rec);
    if (r != 0)
        return r;
    struct venc_chn_ctx *x = venc_chn(chn);
    if (osal_down_interruptible(&x->sem) != 0)
        return -512;
    const u32 pid = (u32)osal_get_current_tgid();
    const int dev = (int)((u32)chn / VENC_CHN_PER_DEV), num = (int)((u32)chn % VENC_CHN_PER_DEV);
    if (!venc_created(x)) {
        fwd_log(op->not_created, VENC_ERR_UNEXIST, pid, x->user_chn, dev, num);
        osal_up(&x->sem);
        return (s32)VENC_ERR_UNEXIST;
    }
    if (op->capable && !op->capable()) {
        fwd_log(op->capability, VENC_ERR_NOT_SUPPORT, pid, x->user_chn, dev, num);
        osal_up(&x->sem);
        return (s32)VENC_ERR_NOT_SUPPORT;
    }
    if (!fwd_takes(op, x->payload)) {
        fwd_log(op->bad_payload, VENC_ERR_NOT_SUPPORT, pid, x->user_chn, dev, num);
        osal_up(&x->sem);
        return (s32)VENC_ERR_NOT_SUPPORT;
    }
    *out = x;
    return 0;
}

// The codec's slot of the operation, or null with the module-not-loaded
// line.
static void *fwd_slot(const struct venc_chn_ctx *x, u16 slot264, u16 slot265)
{
    const bool h265 = x->payload == VENC_PT_H265;
    const u32 mod = h265 ? QM_ID_H265E : QM_ID_H264E;
    const u16 s = h265 ? slot265 : slot264;
    void *fn = s != FWD_NONE && cmpi_get_module_name(mod) ? mod_slot(mod, s) : NULL;
    if (!fn) {
        if (h265)
            VENC_LOG(3, "Error 0x%x: h265e module not loaded", VENC_ERR_NOT_READY);
        else
            VENC_LOG(3, "Error 0x%x: h264e module not loaded", VENC_ERR_NOT_READY);
    }
    return fn;
}

// The codec's answer re-labelled, with the failure line; the semaphore
// released.
static s32 fwd_done(struct venc_chn_ctx *x, const struct venc_fwd_op *op, u32 c)
{
    if (c != 0) {
        if (op->typed)
            fwd_log(op->failed, c, (int)x->device_id, (int)x->chn_num, (int)x->payload);
        else
            fwd_log(op->failed, (u32)venc_relabel((s32)c), (int)x->device_id, (int)x->chn_num);
    }
    osal_up(&x->sem);
    return venc_relabel((s32)c);
}

// A record handed to the codec as it stands: (channel, record) -> code.
static s32 fwd_plain(s32 chn, void *rec, const struct venc_fwd_op *op)
{
    struct venc_chn_ctx *x;
    s32 r = fwd_enter(chn, rec, op, &x);
    if (r != 0)
        return r;
    auto fn = (u32(*)(s32, void *))fwd_slot(x, op->slot264, op->slot265);
    if (!fn) {
        osal_up(&x->sem);
        return (s32)VENC_ERR_NOT_READY;
    }
    return fwd_done(x, op, fn(chn, rec));
}

s32 venc_set_h265_vui(s32 chn, const void *vui) { return fwd_plain(chn, (void *)vui, &s_op_set_h265_vui); }
s32 venc_get_h265_vui(s32 chn, void *vui) { return fwd_plain(chn, vui, &s_op_get_h265_vui); }
s32 venc_set_slice(s32 chn, const void *split) { return fwd_plain(chn, (void *)split, &s_op_set_slice); }
s32 venc_get_slice(s32 chn, void *split) { return fwd_plain(chn, split, &s_op_get_slice); }
s32 venc_get_prediction(s32 chn, u32 *rec) { return fwd_plain(chn, rec, &s_op_get_pred); }

// The prediction record: pred_mode (0 or 1), then eight costs, each 0..15
// when pred_mode is 1.
s32 venc_check_prediction(s32 chn, const u32 *rec)
{
    static const char *const names[8] = {"intra32_cost", "intra16_cost", "intra8_cost", "intra4_cost",
                                         "inter64_cost", "inter32_cost", "inter16_cost", "inter8_cost"};
    s32 r = mkp_venc_check_chn(chn);
    if (r != 0)
        return r;
    r = mkp_venc_check_null(rec);
    if (r != 0)
        return r;
    const struct venc_chn_ctx *x = venc_chn(chn);
    const u32 pid = (u32)osal_get_current_tgid();
    const int dev = (int)((u32)chn / VENC_CHN_PER_DEV), num = (int)((u32)chn % VENC_CHN_PER_DEV);
    if (rec[0] > 1) {
        VENC_LOG(3, "Error 0x%x: pid %u userchn %d device %d chnl %d, pred_mode(%u) is illegal ",
                 VENC_ERR_ILLEGAL_PARAM, pid, x->user_chn, dev, num, rec[0]);
        return (s32)VENC_ERR_ILLEGAL_PARAM;
    }
    if (rec[0] == 0)
        return 0;
    for (u32 i = 0; i < 8; i++)
        if (rec[1 + i] > 15) {
            VENC_LOG(3, "Error 0x%x: pid %u userchn %d device %d chnl %d,%s %u should be [0 15]",
                     VENC_ERR_ILLEGAL_PARAM, pid, x->user_chn, dev, num, names[i], rec[1 + i]);
            return (s32)VENC_ERR_ILLEGAL_PARAM;
        }
    return 0;
}

s32 venc_set_prediction(s32 chn, const u32 *rec)
{
    s32 r = mkp_venc_check_chn(chn);
    if (r != 0)
        return r;
    r = mkp_venc_check_null(rec);
    if (r != 0)
        return r;
    // The record is judged before anything else; under the semaphore, so
    // that the channel's fields it prints are read whole.
    struct venc_chn_ctx *x = venc_chn(chn);
    if (osal_down_interruptible(&x->sem) != 0)
        return -512;
    r = venc_check_prediction(chn, rec);
    osal_up(&x->sem);
    if (r != 0)
        return r;
    return fwd_plain(chn, (void *)rec, &s_op_set_pred);
}

s32 venc_set_stream_copy(s32 chn, const u32 *rec)
{
    const struct venc_fwd_op *op = &s_op_set_copy;
    struct venc_chn_ctx *x;
    s32 r = fwd_enter(chn, rec, op, &x);
    if (r != 0)
        return r;
    const u32 pid = (u32)osal_get_current_tgid();
    const u32 copy_en = rec[0], interval = rec[1];
    if (copy_en > 1) {
        VENC_LOG(3, "Error 0x%x: pid %u userchn %d dev %d chnl %d,set stream copy copy_en(%u) should be QM_TRUE or "
                    "QM_FALSE",
                 VENC_ERR_ILLEGAL_PARAM, pid, x->user_chn, (int)x->device_id, (int)x->chn_num, copy_en);
        osal_up(&x->sem);
        return (s32)VENC_ERR_ILLEGAL_PARAM;
    }
    if (copy_en == 1 && interval > 10) {
        VENC_LOG(3, "Error 0x%x: pid %u userchn %d dev %d chnl %d,set stream copy interval(%u) is larger than "
                    "max(%u)",
                 VENC_ERR_ILLEGAL_PARAM, pid, x->user_chn, (int)x->device_id, (int)x->chn_num, interval, 10u);
        osal_up(&x->sem);
        return (s32)VENC_ERR_ILLEGAL_PARAM;
    }
    auto fn = (u32(*)(s32, const u32 *))fwd_slot(x, op->slot264, op->slot265);
    if (!fn) {
        osal_up(&x->sem);
        return (s32)VENC_ERR_NOT_READY;
    }
    u32 c = fn(chn, rec);
    if (c == 0) {
        unsigned long f;
        venc_ctx_lock(x, &f);
        x->stream_copy[0] = copy_en;
        x->stream_copy[1] = interval;
        osal_spin_unlock_irqrestore(&x->lock, &f);
    }
    return fwd_done(x, op, c);
}

s32 venc_get_stream_copy(s32 chn, u32 *rec)
{
    static const struct venc_fwd_op get_copy = {
        FWD_NONE, FWD_NONE, true, true, NULL,
        "Error 0x%x: check create:venc pid %u userchn %d device %d chnl %d not created!", NULL,
        "Error 0x%x: pid %u userchn %d dev %d chnl %d,stream copy not support non-H265/264", NULL, false};
    struct venc_chn_ctx *x;
    s32 r = fwd_enter(chn, rec, &get_copy, &x);
    if (r != 0)
        return r;
    unsigned long f;
    venc_ctx_lock(x, &f);
    rec[0] = x->stream_copy[0];
    rec[1] = x->stream_copy[1];
    osal_spin_unlock_irqrestore(&x->lock, &f);
    osal_up(&x->sem);
    return 0;
}

// Reference parameters: the codec checks the record against the channel's
// GOP attribute, then takes it.
s32 venc_set_ref_param(s32 chn, const void *ref)
{
    static const struct venc_fwd_op op = {
        27, H265E_SET_REF_PARAM, true, true, venc_drv_is_support_ref,
        "Error 0x%x: check create:venc pid %u userchn %d device %d chnl %d not created",
        "Error 0x%x: pid %u userchn %d device %d chnl %d, not support set_ref_param! ", NULL,
        "Error 0x%x: device:%d chnl:%d set ref param failed", false};
    s32 r = mkp_venc_check_chn(chn);
    if (r != 0)
        return r;
    r = mkp_venc_check_null(ref);
    if (r != 0)
        return r;
    struct venc_chn_ctx *x = venc_chn(chn);
    if (osal_down_interruptible(&x->sem) != 0)
        return -512;
    const u32 pid = (u32)osal_get_current_tgid();
    if (!venc_created(x)) {
        fwd_log(op.not_created, VENC_ERR_UNEXIST, pid, x->user_chn, (int)((u32)chn / VENC_CHN_PER_DEV),
                (int)((u32)chn % VENC_CHN_PER_DEV));
        osal_up(&x->sem);
        return (s32)VENC_ERR_UNEXIST;
    }
    if (!venc_drv_is_support_ref()) {
        fwd_log(op.capability, VENC_ERR_NOT_SUPPORT, pid, x->user_chn, (int)x->device_id, (int)x->chn_num);
        osal_up(&x->sem);
        return (s32)VENC_ERR_NOT_SUPPORT;
    }
    if (!fwd_takes(&op, x->payload)) {
        VENC_LOG(3, "chn %d only H.264/H.265 support set ref param.", (int)chn);
        VENC_LOG(3, "Error 0x%x: device:%d chnl:%d set ref param failed", VENC_ERR_NOT_SUPPORT, (int)x->device_id,
                 (int)x->chn_num);
        osal_up(&x->sem);
        return (s32)VENC_ERR_NOT_SUPPORT;
    }
    // A codec without the slots cannot take the record: that is said, not
    // answered with success.
    auto check = (u32(*)(const void *, const u32 *))fwd_slot(x, 29, H265E_CHECK_REF_PARAM);
    auto set = check ? (u32(*)(s32, const void *, const u32 *))fwd_slot(x, op.slot264, op.slot265) : NULL;
    if (!check || !set) {
        osal_up(&x->sem);
        return (s32)VENC_ERR_NOT_READY;
    }
    u32 c = check(ref, x->attr.gop);
    if (c == 0)
        c = set(chn, ref, x->attr.gop);
    return fwd_done(x, &op, c);
}

s32 venc_get_ref_param(s32 chn, void *ref)
{
    static const struct venc_fwd_op op = {
        28, H265E_GET_REF_PARAM, true, true, NULL,
        "Error 0x%x: check create:venc pid %u userchn %d device %d chnl %d not created!", NULL, NULL,
        "Error 0x%x: device:%d chnl:%d get ref param failed", false};
    s32 r = mkp_venc_check_chn(chn);
    if (r != 0)
        return r;
    r = mkp_venc_check_null(ref);
    if (r != 0)
        return r;
    struct venc_chn_ctx *x = venc_chn(chn);
    if (osal_down_interruptible(&x->sem) != 0)
        return -512;
    const u32 pid = (u32)osal_get_current_tgid();
    if (!venc_created(x)) {
        fwd_log(op.not_created, VENC_ERR_UNEXIST, pid, x->user_chn, (int)((u32)chn / VENC_CHN_PER_DEV),
                (int)((u32)chn % VENC_CHN_PER_DEV));
        osal_up(&x->sem);
        return (s32)VENC_ERR_UNEXIST;
    }
    if (!fwd_takes(&op, x->payload)) {
        VENC_LOG(3, "only H.264/H.265 support get ref mode,pid %u userchn %d device %d chnl %d type is %d", pid,
                 x->user_chn, (int)x->device_id, (int)x->chn_num, (int)x->payload);
        VENC_LOG(3, "Error 0x%x: device:%d chnl:%d get ref param failed", VENC_ERR_NOT_SUPPORT, (int)x->device_id,
                 (int)x->chn_num);
        osal_up(&x->sem);
        return (s32)VENC_ERR_NOT_SUPPORT;
    }
    auto fn = (u32(*)(s32, void *))fwd_slot(x, op.slot264, op.slot265);
    if (!fn) {
        osal_up(&x->sem);
        return (s32)VENC_ERR_NOT_READY;
    }
    return fwd_done(x, &op, fn(chn, ref));
}
