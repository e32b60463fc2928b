// A channel's adjustable values: channel parameters, protocol parameters,
// the tandra (event interface) parameters and the JPEG precision mode,
// and the check of a video send's output picture.
#include <linux/string.h>

#include "ulvaris.h"
#include "vdec_internal.h"

#define TANDRA_ENTRIES 200u

static int enter(s32 idx, const void *rec, struct vdec_chn **out, bool log_sem, bool need_created)
{
    int r = vdec_check_chn_index(idx);
    if (r != 0)
        return r;
    if (!rec) {
        VDEC_LOG(3, "Error 0x%x: null ptr", VDEC_ERR_NULL_PTR);
        return (int)VDEC_ERR_NULL_PTR;
    }
    return vdec_chn_lock(idx, out, log_sem, need_created);
}

int vdec_set_param(s32 idx, const struct vdec_chn_param *p)
{
    struct vdec_chn *c;
    int r = enter(idx, p, &c, true, true);
    if (r != 0)
        return r;
    r = vdec_drv_check_chn_param(c, &c->attr, p);
    if (r == 0) {
        c->chn_param = *p;
        if (c->video_chn) {
            // The output layout is the channel's own: linear and
            // uncompressed without post-processing, QFBC tiles with it.
            c->chn_param.compress_mode = g_vdec_using_vpc == 1 ? 0 : 3;
            c->chn_param.video_format = g_vdec_using_vpc == 1 ? 0 : 1;
            r = vdec_send_vfmw_cfg(c, VDEC_ERR_NOT_READY, VDEC_ERR_BUSY);
        }
        if (r == 0)
            VDEC_CHN_LOG(5, c, "kernel_mem %llu", (unsigned long long)c->mem_file.total);
    }
    osal_up(&c->vdec_sem);
    return r;
}

int vdec_get_param(s32 idx, struct vdec_chn_param *p)
{
    struct vdec_chn *c;
    int r = enter(idx, p, &c, false, true);
    if (r != 0)
        return r;
    *p = c->chn_param;
    osal_up(&c->vdec_sem);
    return 0;
}

static int check_range(struct vdec_chn *c, const char *name, u32 v, u32 lo, u32 hi)
{
    if (v < lo || v > hi) {
        VDEC_CHN_LOG(3, c, "set prtcl param  %s %d not in [%d,%d] ", name, (int)v, (int)lo, (int)hi);
        return (int)VDEC_ERR_ILLEGAL_PARAM;
    }
    return 0;
}

static int check_prtcl(struct vdec_chn *c, const struct vdec_prtcl_param *p)
{
    int r;
    if (p->type == PT_H264) {
        if ((r = check_range(c, "max_sps_num", p->word2, 1, 32)) != 0 ||
            (r = check_range(c, "max_pps_num", p->word3, 1, 256)) != 0 ||
            (r = check_range(c, "max_slice_num", p->max_slice_num, 1, 300)) != 0)
            return r;
    } else {
        if ((r = check_range(c, "max_vps_num", p->word2, 1, 16)) != 0 ||
            (r = check_range(c, "max_sps_num", p->word3, 1, 16)) != 0 ||
            (r = check_range(c, "max_pps_num", p->word4, 1, 64)) != 0 ||
            (r = check_range(c, "max_slice_num", p->max_slice_num, 1, 600)) != 0)
            return r;
    }
    if (p->max_slice_num > g_vdec_mod_param.max_slice_num) {
        VDEC_CHN_LOG(3, c, "max_slice_num %d should not be larger than mod param max_slice_num %d",
                     (int)p->max_slice_num, (int)g_vdec_mod_param.max_slice_num);
        return (int)VDEC_ERR_ILLEGAL_PARAM;
    }
    return 0;
}

int vdec_set_protocol_param(s32 idx, const struct vdec_prtcl_param *p)
{
    struct vdec_chn *c;
    int r = enter(idx, p, &c, false, true);
    if (r != 0)
        return r;
    if (p->type != c->attr.type) {
        VDEC_CHN_LOG(3, c, "ent_type %d is illegal, it should equal to %d.", (int)p->type, (int)c->attr.type);
        r = (int)VDEC_ERR_ILLEGAL_PARAM;
    } else if (!c->video_chn) {
        VDEC_CHN_LOG(3, c, "(type %d) do not support set protocol param", (int)p->type);
        r = (int)VDEC_ERR_NOT_SUPPORT;
    } else {
        r = check_prtcl(c, p);
    }
    if (r == 0) {
        const struct vdec_prtcl_param *o = &c->prtcl_param;
        bool same = p->max_slice_num == o->max_slice_num && p->word2 == o->word2 && p->word3 == o->word3 &&
                    (p->type == PT_H264 || p->word4 == o->word4);
        if (!same) {
            r = vdec_reset_process(idx, c);
            if (r == 0) {
                c->prtcl_param = *p;
                r = vdec_send_vfmw_cfg(c, VDEC_ERR_NOT_READY, VDEC_ERR_BUSY);
            }
        }
    }
    osal_up(&c->vdec_sem);
    return r;
}

int vdec_get_protocol_param(s32 idx, struct vdec_prtcl_param *p)
{
    struct vdec_chn *c;
    int r = enter(idx, p, &c, false, true);
    if (r != 0)
        return r;
    if (!c->video_chn) {
        VDEC_CHN_LOG(3, c, "(type %d) do not support get protocol param", (int)c->attr.type);
        r = (int)VDEC_ERR_NOT_SUPPORT;
    } else {
        *p = c->prtcl_param;
    }
    osal_up(&c->vdec_sem);
    return r;
}

int vdec_set_tandra(s32 idx, const struct vdec_tandra_param *p)
{
    struct vdec_chn *c;
    int r = enter(idx, p, &c, false, false);
    if (r != 0)
        return r;
    r = vdec_check_user_chn_mode(idx, p->mpi_mode ? 1 : 0);
    if (r != 0) {
        VDEC_CHN_LOG(3, c, "check user chn mode fail!");
        osal_up(&c->vdec_sem);
        return r;
    }
    c->tandra_mode = 1;
    c->user_data = p->user_data;
    c->stream_full = 0;
    c->complete_pending = 0;
    c->pid = (u32)osal_get_current_tgid();
    c->eos_pending = 0;
    c->last_event_eos = 0;
    c->send_timer_on = p->mpi_mode ? 1 : 0;
    if (!c->video_chn) {
        if (c->tandra_entries) {
            VDEC_CHN_LOG(3, c, "jpegd_tandra_virtual_addr != NULL");
            r = (int)VDEC_ERR_ILLEGAL_PARAM;
        } else {
            c->tandra_entries = (u64 *)osal_vmalloc(TANDRA_ENTRIES * sizeof(u64));
            if (!c->tandra_entries) {
                VDEC_CHN_LOG(3, c, "vmalloc error!");
                r = (int)VDEC_ERR_NOMEM;
            } else {
                memset(c->tandra_entries, 0, TANDRA_ENTRIES * sizeof(u64));
            }
        }
    }
    osal_up(&c->vdec_sem);
    return r;
}

int vdec_set_jpegd_prec_mode(s32 idx, const u32 *mode)
{
    struct vdec_chn *c;
    int r = enter(idx, mode, &c, true, true);
    if (r != 0)
        return r;
    if (c->chn_param.type != PT_JPEG) {
        VDEC_CHN_LOG(3, c, "chan type=%d can't set mode!", (int)c->chn_param.type);
        r = (int)VDEC_ERR_NOT_SUPPORT;
    } else if (c->recv_started) {
        VDEC_CHN_LOG(3, c, "chan start recive and can't set mode%d now!", (int)*mode);
        r = (int)VDEC_ERR_NOT_PERM;
    } else if (*mode > 2) {
        VDEC_CHN_LOG(3, c, "illegal mode=%d, it should be [0, 2]!", (int)*mode);
        r = (int)VDEC_ERR_ILLEGAL_PARAM;
    } else {
        c->prec_mode = *mode;
        VDEC_CHN_LOG(6, c, "set jpegd yuv precision mode=%d", (int)*mode);
    }
    osal_up(&c->vdec_sem);
    return r;
}

// ---------------------------------------------------------------- output picture check
// Width alignment of an output format, in bytes of a line.
u32 vdec_get_output_align(u32 format, u32 chip_type)
{
    (void)format;
    (void)chip_type;
    return 16;
}

#define OUT_MAX_STRIDE 16384u

static u64 align_up(u64 v, u32 a) { return a ? (v + a - 1) / a * a : v; }

int vdec_check_resize_param(const struct vdec_stream *s, const struct vdec_out_pic_info *o, s32 idx)
{
    struct vdec_chn *c = vdec_get_chn_ctx(idx);
    if (!c || !s || !o)
        return (int)VDEC_ERR_ILLEGAL_PARAM;
    u32 f = o->pixel_format;
    u32 chip = vdec_chip_type();
    u32 walign = vdec_get_output_align(f, chip);
    u32 min_ws = 32, min_w = 10, min_h = 6, min_hs = 6;
    if (chip == 4 || chip == 5)
        min_ws = f == 12 || f == 13 ? 30 : 10;
    if (g_vdec_using_vpc == 1) {
        if (f != 1 && f != 2) {
            VDEC_CHN_LOG(3, c, "the out format %d is not supported. ", (int)f);
            return (int)VDEC_ERR_ILLEGAL_PARAM;
        }
        min_ws = min_w = min_h = min_hs = 128;
    }
    if (s->end_of_stream != 0)
        return 0;
    if (o->width_stride % walign != 0) {
        VDEC_CHN_LOG(3, c, "the out width stride %d is not align to %u. ", (int)o->width_stride, walign);
        return (int)VDEC_ERR_ILLEGAL_PARAM;
    }
    if (o->width_stride != 0 && (o->width_stride < min_ws || o->width_stride > OUT_MAX_STRIDE)) {
        VDEC_CHN_LOG(3, c, "the out width stride %d is out of range[%u, %d]. ", (int)o->width_stride, min_ws,
                     (int)OUT_MAX_STRIDE);
        return (int)VDEC_ERR_ILLEGAL_PARAM;
    }
    if (o->height_stride != 0 && (o->height_stride < min_hs || o->height_stride > OUT_MAX_STRIDE)) {
        VDEC_CHN_LOG(3, c, "the out height stride %d is out of range[%u, %d].", (int)o->height_stride, min_hs,
                     (int)OUT_MAX_STRIDE);
        return (int)VDEC_ERR_ILLEGAL_PARAM;
    }
    bool sized = o->width != 0 || o->height != 0;
    if (sized) {
        if (o->width < min_w || o->width > g_vpc_max_width_output) {
            VDEC_CHN_LOG(3, c, "the output width %u is not supported, it should be [%u, 4096]", o->width, min_w);
            return (int)VDEC_ERR_ILLEGAL_PARAM;
        }
        if (o->height < min_h || o->height > g_vpc_max_height_output) {
            VDEC_CHN_LOG(3, c, "the output height %u is not supported, it should be [%u, 4096]", o->height, min_h);
            return (int)VDEC_ERR_ILLEGAL_PARAM;
        }
        if ((f == 1 || f == 2) && ((o->width & 1) || (o->height & 1))) {
            VDEC_CHN_LOG(3, c, "the output height %u, width %u is not supported, they should be even number ",
                         o->height, o->width);
            return (int)VDEC_ERR_ILLEGAL_PARAM;
        }
    }
    // The needed size, per dimension from the stride when one is given,
    // else from the aligned picture size, in 64 bits.
    u64 need;
    if (f == 1 || f == 2) {
        if (o->height_stride & 1) {
            VDEC_CHN_LOG(3, c, "output height stride %d is not aligned to 2 ", (int)o->height_stride);
            return (int)VDEC_ERR_ILLEGAL_PARAM;
        }
        u64 w = o->width_stride ? o->width_stride : align_up(o->width, walign);
        u64 h = o->height_stride ? o->height_stride : align_up(o->height, 2);
        need = w * h * 3 / 2;
    } else if (f == 12 || f == 13) {
        u64 w = o->width_stride ? (u64)o->width_stride : align_up(o->width, walign) * 3;
        u64 h = o->height_stride ? o->height_stride : o->height;
        need = w * h;
    } else if (f == 69 || f == 70) {
        if (chip != 4) {
            VDEC_CHN_LOG(3, c, "the out format %d is not supported. ", (int)f);
            return (int)VDEC_ERR_ILLEGAL_PARAM;
        }
        u64 w = o->width_stride ? o->width_stride : align_up(o->width, walign);
        u64 h = o->height_stride ? o->height_stride : o->height;
        need = w * h * 3;
    } else {
        VDEC_CHN_LOG(3, c, "the out format %d is not supported. ", (int)f);
        return (int)VDEC_ERR_ILLEGAL_PARAM;
    }
    if (!sized) {
        VDEC_CHN_LOG(6, c, "Out width and height are not configured");
        return 0;
    }
    if (need > o->buffer_size) {
        VDEC_CHN_LOG(3, c, "output buffer size %d not enough, needed size is %llu", (int)o->buffer_size,
                     (unsigned long long)need);
        return (int)VDEC_ERR_ILLEGAL_PARAM;
    }
    return 0;
}
