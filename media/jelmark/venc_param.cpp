// Channel operations forwarded to rate control and the H.264 module: the
// IDR request, the channel query, the rate-control parameters (the stored
// copy changes only when rate control accepted the record) and the H.264
// VUI.
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/string.h>

#include "h264e.h"
#include "venc_chn.h"

static void *mod_slot(u32 mod, u32 s)
{
    void **t = (void **)cmpi_get_module_func_by_id(mod);
    return t ? t[s] : NULL;
}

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
