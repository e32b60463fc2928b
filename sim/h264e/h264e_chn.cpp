// H.264 channels of the stand-in module: creation with the stream ring and
// the core's image block, destruction, reset, attributes, VUI and unique
// id; per frame the start (rate control's decision), the core programming,
// the read-back and the end of frame (rate control's verdict, commit or
// roll back, the channel layer's frame-over notification); packs fetched
// and released in ring order.
#include <linux/io.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/semaphore.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

#include <hw/vedu_core.h>
#include <hw/vedu_h264.h>

#include "h264e.h"
#include "h264e_internal.h"
#include "jelmark.h"
#include "kaspind.h"
#include "pessarn.h"
#include "ulvaris.h"

struct h264e_chn_ctx *g_h264e_ctx[H264E_MAX_CHN];
u32 g_h264e_chn_unique_idx[H264E_MAX_CHN];
struct semaphore g_h264e_sem;

// The rate control's per-frame slots.
typedef u32 (*rc_decide_fn)(u32 chn, struct rc_frame_decide_in *in, struct rc_frame_decide_out *out);
typedef u32 (*rc_cfg_fn)(u32 chn, u32 *regs, u32 *req_qp);
typedef u32 (*rc_copy_fn)(u32 chn, u32 flag);
typedef u32 (*rc_read_fn)(u32 chn, const u32 *rb, struct rc_read_req *req, u32 phase);
typedef u32 (*rc_end_fn)(u32 chn, struct rc_frame_result *res, struct rc_frame_end_out *out);

static void **table(u32 mod) { return (void **)cmpi_get_module_func_by_id(mod); }

static u32 check_chn(s32 chn)
{
    if (chn < 0 || (u32)chn >= H264E_MAX_CHN) {
        H264E_LOG(3, "h264e device(%d) chn_id(%d) error! Should be in [%d,%d)!\n", chn / 256, chn, 0,
                  (int)H264E_MAX_CHN);
        return H264E_ERR_INVALID_CHNID;
    }
    return 0;
}

// The channel, or null with the code in *ret (the context is only freed
// under g_h264e_sem by destroy, which the channel layer does not run beside
// the channel's other operations).
static struct h264e_chn_ctx *chn_ctx(s32 chn, u32 *ret)
{
    *ret = check_chn(chn);
    if (*ret)
        return NULL;
    struct h264e_chn_ctx *c = __atomic_load_n(&g_h264e_ctx[chn], __ATOMIC_ACQUIRE);
    if (!c) {
        H264E_LOG(3, "h264e device(%d) chn(%d) not exist!\n", chn / 256, chn % 256);
        *ret = H264E_ERR_UNEXIST;
    }
    return c;
}

// The same with a record that must not be null (the channel is checked first).
static struct h264e_chn_ctx *chn_rec(s32 chn, const void *rec, u32 *ret)
{
    struct h264e_chn_ctx *c = chn_ctx(chn, ret);
    if (c && !rec) {
        H264E_LOG(3, "NULL pointer occur!\n");
        *ret = H264E_ERR_NULL_PTR;
        return NULL;
    }
    return c;
}

u32 h264e_check_chn_attr(s32 chn, const struct venc_chn_attr *a, const u32 *gop)
{
    u32 r = check_chn(chn);
    if (r)
        return r;
    if (!a || !gop) {
        H264E_LOG(3, "NULL pointer occur!\n");
        return H264E_ERR_NULL_PTR;
    }
    if (a->profile > 2) {
        H264E_LOG(3, "h264e profile %u err! should be in [0, 2]!", a->profile);
        return H264E_ERR_ILLEGAL_PARAM;
    }
    if (a->pic_width < 16 || a->pic_height < 16 || a->pic_width > a->max_pic_width ||
        a->pic_height > a->max_pic_height || a->max_pic_width > 4096 || a->max_pic_height > 4096 ||
        (a->pic_width | a->pic_height) & 1u) {
        H264E_LOG(3, "Pic width(%u) and height(%u) err, max %u x %u!\n", a->pic_width, a->pic_height,
                  a->max_pic_width, a->max_pic_height);
        return H264E_ERR_ILLEGAL_PARAM;
    }
    if (a->buf_size < 32768 || a->buf_size > 0x40000000u || a->buf_size % 64) {
        H264E_LOG(3, "buffer size(%u) err! should be in [%u, %u] and a multiple of 64!\n", a->buf_size, 32768u,
                  0x40000000u);
        return H264E_ERR_ILLEGAL_PARAM;
    }
    if (gop[0] != 0) {
        H264E_LOG(3, "chn gop mode (%u) err! only NormalP is supported\n", gop[0]);
        return H264E_ERR_ILLEGAL_PARAM;
    }
    return 0;
}

static void **comm(void) { return table(QM_ID_DVPP_COMM); }

static void free_ctx(struct h264e_chn_ctx *c)
{
    if (c->ring_alloc)
        media_mem_free_(&c->mfile, c->ring_alloc_len, c->ring_phys, c->ring_virt, __func__);
    if (c->img_virt)
        media_mem_free_(&c->mfile, H264E_IMAGE_BLOCK, c->img_phys, c->img_virt, __func__);
    if (c->bound) {
        void **t = comm();
        if (t && t[DVPP_COMM_SMMU_UNBIND])
            ((decltype(&dvpp_smmu_unbind))t[DVPP_COMM_SMMU_UNBIND])(&c->bind, NULL);
    }
    if (c->mfile_ready)
        media_mem_file_uninit(&c->mfile);
    kfree(c->rb);
    vfree(c);
}

static int alloc_mem(struct h264e_chn_ctx *c, u64 len, const char *what, u64 *iova, void **kva)
{
    void **sys = table(QM_ID_SYS);
    if (!sys || !sys[SYS_GET_MMZ_NAME])
        return -1;
    struct media_chn mc = {QM_ID_VENC, (s32)c->dev, c->chn};
    const char *zone = NULL;
    if (((u32(*)(const struct media_chn *, const char **))sys[SYS_GET_MMZ_NAME])(&mc, &zone) != 0)
        return -1;
    char name[24];
    snprintf(name, sizeof(name), "h264e%d_%s", c->chn, what);
    if (media_mem_malloc_(&c->mfile, zone, name, len, 2, iova, kva, c->dev, __func__) != 0 || !*kva)
        return -1;
    return 0;
}

u32 h264e_create_chn(s32 chn, struct h264e_create_info *info)
{
    u32 r = check_chn(chn);
    if (r)
        return r;
    if (!info || !info->attr || !info->gop_attr || !info->buf_table) {
        H264E_LOG(3, "NULL pointer occur!\n");
        return H264E_ERR_NULL_PTR;
    }
    if (__atomic_load_n(&g_h264e_ctx[chn], __ATOMIC_ACQUIRE)) {
        H264E_LOG(3, "The device %d chn %d has been created!\n", chn / 256, chn % 256);
        return H264E_ERR_EXIST;
    }
    if (h264e_check_chn_attr(chn, info->attr, info->gop_attr) != 0 || info->device_id >= H264E_MAX_DEV ||
        info->vf_id >= H264E_VF_NUM || info->mem_mode > 2 ||
        (info->mem_mode != 0 && (!info->user_buf_phys || !info->user_buf_virt))) {
        H264E_LOG(3, "create device %d channel %d fail!\n", chn / 256, chn % 256);
        return H264E_ERR_ILLEGAL_PARAM;
    }
    auto *c = (struct h264e_chn_ctx *)vzalloc(sizeof(struct h264e_chn_ctx));
    if (!c) {
        H264E_LOG(3, "Alloc encoder context failed!\n");
        return H264E_ERR_NO_MEM;
    }
    c->chn = chn;
    c->dev = info->device_id;
    c->vf = info->vf_id;
    c->attr = *info->attr;
    memcpy(c->gop, info->gop_attr, sizeof(c->gop));
    c->gop_len = info->gop_len;
    c->new_seq = 1;
    spin_lock_init(&c->lock);
    c->rb = (u32 *)kzalloc(RC_READBACK_WORDS * sizeof(u32), GFP_KERNEL);
    r = H264E_ERR_NO_MEM;
    if (!c->rb)
        goto fail;
    if (media_mem_file_init(&c->mfile, (u32)current->tgid, (u32)chn, QM_ID_H264E) != 0)
        goto fail;
    c->mfile_ready = 1;
    {
        void **t = comm();
        if (!t || !t[DVPP_COMM_SMMU_BIND] ||
            ((decltype(&dvpp_smmu_bind))t[DVPP_COMM_SMMU_BIND])(&c->bind, c->dev, NULL) != 0) {
            H264E_LOG(3, "device:%d ve_chn:%d call_sys_dvpp_smmu_bind failed\n", (int)c->dev, chn % 256);
            r = H264E_ERR_NOT_READY;
            goto fail;
        }
        c->bound = 1;
    }
    if (alloc_mem(c, H264E_IMAGE_BLOCK, "img", &c->img_phys, &c->img_virt) != 0) {
        H264E_LOG(3, "Alloc encoder context failed!\n");
        goto fail;
    }
    c->ring_len = info->attr->buf_size;
    if (info->mem_mode == 0) {
        if (alloc_mem(c, c->ring_len, "str", &c->ring_phys, &c->ring_virt) != 0) {
            H264E_LOG(3, "device %d chnl %d, Alloc Stream Buf  failed!\n", (int)c->dev, chn % 256);
            goto fail;
        }
        c->ring_alloc = 1;
        c->ring_alloc_len = c->ring_len;
    } else {
        c->ring_phys = info->user_buf_phys;
        c->ring_virt = (void *)(uintptr_t)info->user_buf_virt;
    }
    if (down_interruptible(&g_h264e_sem) != 0) {
        r = (u32)-512;
        goto fail;
    }
    if (g_h264e_ctx[chn]) {
        up(&g_h264e_sem);
        H264E_LOG(3, "The device %d chn %d has been created!\n", chn / 256, chn % 256);
        r = H264E_ERR_EXIST;
        goto fail;
    }
    {
        struct venc_stream_buf_table *t = info->buf_table;
        memset(t, 0, sizeof(*t));
        for (int k = 0; k < 3; k++)
            t->payload[k] = VENC_PT_H264;
        t->phys[0] = c->ring_phys;
        t->virt[0] = (u64)(uintptr_t)c->ring_virt;
        t->len[0] = c->ring_len;
        t->count = 1;
        info->tile_cnt = 1;
    }
    __atomic_store_n(&g_h264e_ctx[chn], c, __ATOMIC_RELEASE);
    g_h264e_chn_unique_idx[chn]++;
    h264e_module_working(1);
    up(&g_h264e_sem);
    return 0;
fail:
    free_ctx(c);
    return r;
}

u32 h264e_destroy_chn(s32 chn)
{
    u32 r = check_chn(chn);
    if (r)
        return r;
    if (down_interruptible(&g_h264e_sem) != 0)
        return (u32)-512;
    struct h264e_chn_ctx *c = g_h264e_ctx[chn];
    if (!c) {
        up(&g_h264e_sem);
        H264E_LOG(3, "h264e device(%d) chn(%d) not exist!\n", chn / 256, chn % 256);
        return H264E_ERR_UNEXIST;
    }
    __atomic_store_n(&g_h264e_ctx[chn], (struct h264e_chn_ctx *)NULL, __ATOMIC_RELEASE);
    bool any = false;
    for (u32 k = 0; k < H264E_MAX_CHN; k++)
        any |= g_h264e_ctx[k] != NULL;
    if (!any)
        h264e_module_working(0);
    up(&g_h264e_sem);
    free_ctx(c);
    return 0;
}

// Drops every frame and starts a new sequence (c->lock held).
static void reset_stream(struct h264e_chn_ctx *c)
{
    c->frames = c->first = 0;
    c->rd_tail = c->wr_tail = 0;
    c->kept = 0;
    c->new_seq = 1;
    c->cur_valid = 0;
}

u32 h264e_reset_chn(s32 chn)
{
    u32 r;
    struct h264e_chn_ctx *c = chn_ctx(chn, &r);
    if (!c)
        return r;
    unsigned long f;
    spin_lock_irqsave(&c->lock, f);
    reset_stream(c);
    spin_unlock_irqrestore(&c->lock, f);
    return 0;
}

u32 h264e_set_chn_attr(s32 chn, const struct venc_chn_attr *a, const u32 *gop, u32 gop_len)
{
    u32 r;
    struct h264e_chn_ctx *c = chn_ctx(chn, &r);
    if (!c)
        return r;
    r = h264e_check_chn_attr(chn, a, gop);
    if (r)
        return r;
    if (a->buf_size != c->attr.buf_size || a->max_pic_width != c->attr.max_pic_width ||
        a->max_pic_height != c->attr.max_pic_height) {
        H264E_LOG(3, "device %d chn %d: buffer size and maximum size are fixed at creation\n", chn / 256,
                  chn % 256);
        return H264E_ERR_NOT_SUPPORT;
    }
    unsigned long f;
    spin_lock_irqsave(&c->lock, f);
    if (a->pic_width != c->attr.pic_width || a->pic_height != c->attr.pic_height)
        c->new_seq = 1;
    c->attr = *a;
    memcpy(c->gop, gop, sizeof(c->gop));
    c->gop_len = gop_len;
    spin_unlock_irqrestore(&c->lock, f);
    return 0;
}

// ---------------------------------------------------------------- VUI and unique id
static const u16 kSar[17][2] = {{0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11},  {40, 33}, {24, 11},
                                {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11},  {64, 33}, {160, 99},
                                {4, 3},   {3, 2},   {2, 1}};

static u32 gcd(u32 a, u32 b)
{
    while (b) {
        u32 t = a % b;
        a = b;
        b = t;
    }
    return a;
}

u32 h264e_set_vui(s32 chn, const struct h264e_vui *v)
{
    u32 r;
    struct h264e_chn_ctx *c = chn_rec(chn, v, &r);
    if (!c)
        return r;
    bool flags_ok = v->aspect_ratio_info_present_flag <= 1 && v->overscan_info_present_flag <= 1 &&
                    v->overscan_appropriate_flag <= 1 && v->timing_info_present_flag <= 1 &&
                    v->fixed_frame_rate_flag <= 1 && v->video_signal_type_present_flag <= 1 &&
                    v->video_full_range_flag <= 1 && v->colour_description_present_flag <= 1;
    bool aspect_ok = !v->aspect_ratio_info_present_flag ||
                     (v->aspect_ratio_idc >= 1 && v->aspect_ratio_idc <= 16) ||
                     (v->aspect_ratio_idc == 255 && v->sar_width && v->sar_height);
    bool timing_ok = !v->timing_info_present_flag || (v->num_units_in_tick && v->time_scale);
    u32 num = 30, den = 1;
    if (v->timing_info_present_flag && timing_ok) {
        // frame rate = time_scale / (2 * num_units_in_tick)
        u64 n = v->time_scale, d = 2ull * v->num_units_in_tick;
        u32 g = gcd((u32)(n % 0xFFFFFFFFu), (u32)(d % 0xFFFFFFFFu));
        n /= g ? g : 1;
        d /= g ? g : 1;
        timing_ok = n && n <= 0xFFFF && d <= 0xFFFF;
        num = (u32)n;
        den = (u32)d;
    }
    if (!flags_ok || !aspect_ok || !timing_ok || v->video_format > 5) {
        H264E_LOG(3, "device %d chn %d: h264 vui param illegal\n", chn / 256, chn % 256);
        return H264E_ERR_ILLEGAL_PARAM;
    }
    u32 vui = 0, sar = 0, colour = 0;
    if (v->aspect_ratio_info_present_flag) {
        vui |= HW_VEDU_H264_VUI_ASPECT;
        u32 w = v->aspect_ratio_idc == 255 ? v->sar_width : kSar[v->aspect_ratio_idc][0];
        u32 h = v->aspect_ratio_idc == 255 ? v->sar_height : kSar[v->aspect_ratio_idc][1];
        sar = w | h << 16;
    }
    if (v->overscan_info_present_flag)
        vui |= HW_VEDU_H264_VUI_OVERSCAN | (v->overscan_appropriate_flag ? HW_VEDU_H264_VUI_OVERSCAN_OK : 0);
    if (v->video_signal_type_present_flag) {
        vui |= HW_VEDU_H264_VUI_SIGNAL | (u32)v->video_format << 4 |
               (v->video_full_range_flag ? HW_VEDU_H264_VUI_FULL_RANGE : 0);
        if (v->colour_description_present_flag) {
            vui |= HW_VEDU_H264_VUI_COLOUR;
            colour = v->colour_primaries | (u32)v->transfer_characteristics << 8 | (u32)v->matrix_coefficients << 16;
        }
    }
    unsigned long f;
    spin_lock_irqsave(&c->lock, f);
    c->vui = *v;
    c->img_vui = vui;
    c->img_sar = sar;
    c->img_colour = colour;
    c->img_fps = num | den << 16;
    // The next frame carries the new parameter sets.
    c->new_seq = 1;
    spin_unlock_irqrestore(&c->lock, f);
    g_h264e_chn_unique_idx[chn]++;
    return 0;
}

u32 h264e_get_vui(s32 chn, struct h264e_vui *v)
{
    u32 r;
    struct h264e_chn_ctx *c = chn_rec(chn, v, &r);
    if (!c)
        return r;
    unsigned long f;
    spin_lock_irqsave(&c->lock, f);
    *v = c->vui;
    spin_unlock_irqrestore(&c->lock, f);
    return 0;
}

u32 h264e_set_unique_id(s32 chn, u32 id)
{
    u32 r = check_chn(chn);
    if (r)
        return r;
    g_h264e_chn_unique_idx[chn] = id;
    return 0;
}

u32 h264e_get_unique_id(s32 chn, u32 *id)
{
    u32 r = check_chn(chn);
    if (r)
        return r;
    if (!id)
        return H264E_ERR_NULL_PTR;
    *id = g_h264e_chn_unique_idx[chn];
    return 0;
}

u32 h264e_get_stream_info(s32 chn, u32 *info)
{
    u32 r;
    struct h264e_chn_ctx *c = chn_rec(chn, info, &r);
    if (!c)
        return r;
    unsigned long f;
    spin_lock_irqsave(&c->lock, f);
    memcpy(info, c->stream_info, sizeof(c->stream_info));
    spin_unlock_irqrestore(&c->lock, f);
    return 0;
}

// ---------------------------------------------------------------- the ring
// Frames lie in the ring in order, each contiguous; a frame that does not
// fit before the ring's end starts again at 0 and the skipped tail goes
// with it. Free space is what lies between the last committed frame's end
// and the oldest unreleased frame's start.
static struct h264e_frame *frame_at(struct h264e_chn_ctx *c, u32 k)
{
    return &c->frame[(c->first + k) % H264E_MAX_FRAMES];
}

// Where the next frame goes and how many bytes it may take (c->lock held).
static void next_room(const struct h264e_chn_ctx *c, u32 *start, u32 *room)
{
    if (c->frames == 0) {
        *start = 0;
        *room = c->ring_len;
        return;
    }
    if (c->frames >= H264E_MAX_FRAMES) {
        *start = c->wr_tail;
        *room = 0;
        return;
    }
    if (c->wr_tail > c->rd_tail) {
        u32 tail = c->ring_len - c->wr_tail, head = c->rd_tail;
        if (tail >= head) {
            *start = c->wr_tail;
            *room = tail;
        } else {
            *start = 0;
            *room = head;
        }
        return;
    }
    *start = c->wr_tail;
    *room = c->rd_tail - c->wr_tail;
}

u32 h264e_stream_buf_state(s32 chn, u32 *free_bytes)
{
    u32 r;
    struct h264e_chn_ctx *c = chn_rec(chn, free_bytes, &r);
    if (!c)
        return r;
    unsigned long f;
    u32 start, room;
    spin_lock_irqsave(&c->lock, f);
    next_room(c, &start, &room);
    spin_unlock_irqrestore(&c->lock, f);
    *free_bytes = room;
    return 0;
}

u32 h264e_get_bit_stream(s32 chn, struct venc_stream_pack *p, u32 *extra_flag, u64 *src_addr)
{
    u32 r;
    struct h264e_chn_ctx *c = chn_ctx(chn, &r);
    if (!c)
        return r;
    if (!p || !extra_flag || !src_addr) {
        H264E_LOG(3, "NULL pointer occur!\n");
        return H264E_ERR_NULL_PTR;
    }
    unsigned long f;
    spin_lock_irqsave(&c->lock, f);
    struct h264e_frame *fr = NULL;
    for (u32 k = 0; k < c->frames; k++)
        if (frame_at(c, k)->handed < frame_at(c, k)->nals) {
            fr = frame_at(c, k);
            break;
        }
    if (!fr) {
        spin_unlock_irqrestore(&c->lock, f);
        return H264E_ERR_BUF_EMPTY;
    }
    const struct h264e_nal *n = &fr->nal[fr->handed];
    memset(p, 0, sizeof(*p));
    p->phys_addr = c->ring_phys + fr->start + n->off;
    p->addr = (u64)(uintptr_t)c->ring_virt + fr->start + n->off;
    p->len = n->len;
    p->pts = fr->pts;
    p->is_frame_end = fr->handed + 1 == fr->nals ? 1 : 0;
    p->data_type = n->type;
    p->pack_offset = 0;
    fr->handed++;
    *extra_flag = 0;
    *src_addr = fr->src;
    spin_unlock_irqrestore(&c->lock, f);
    return 0;
}

u32 h264e_set_err_pack(s32 chn, struct venc_stream_pack *p, u64 *src_addr)
{
    u32 r;
    struct h264e_chn_ctx *c = chn_ctx(chn, &r);
    if (!c)
        return r;
    if (!p || !src_addr)
        return H264E_ERR_NULL_PTR;
    unsigned long f;
    spin_lock_irqsave(&c->lock, f);
    if (!c->cur_valid) {
        spin_unlock_irqrestore(&c->lock, f);
        return H264E_ERR_NOT_READY;
    }
    memset(p, 0, sizeof(*p));
    p->pts = c->cur.pts;
    p->is_frame_end = 1;
    *src_addr = c->cur.src;
    spin_unlock_irqrestore(&c->lock, f);
    return 0;
}

u32 h264e_put_bit_stream(s32 chn, const struct venc_stream_pack *p)
{
    u32 r;
    struct h264e_chn_ctx *c = chn_rec(chn, p, &r);
    if (!c)
        return r;
    unsigned long f;
    spin_lock_irqsave(&c->lock, f);
    // Packs come back in the order they were handed out.
    struct h264e_frame *fr = c->frames ? frame_at(c, 0) : NULL;
    const struct h264e_nal *n = fr && fr->released < fr->handed ? &fr->nal[fr->released] : NULL;
    if (!n || p->phys_addr != c->ring_phys + fr->start + n->off || p->len != n->len) {
        spin_unlock_irqrestore(&c->lock, f);
        H264E_LOG(3, "device %d chn %d: the pack put back is not the oldest one handed out\n", chn / 256,
                  chn % 256);
        return H264E_ERR_NOT_PERM;
    }
    if (++fr->released == fr->nals) {
        c->first = (c->first + 1) % H264E_MAX_FRAMES;
        c->frames--;
        c->rd_tail = c->frames ? frame_at(c, 0)->start : c->wr_tail;
        c->rls_cnt++;
    }
    spin_unlock_irqrestore(&c->lock, f);
    return 0;
}

// ---------------------------------------------------------------- per frame
u32 h264e_start_one_frm(s32 chn, struct venc_frame_start_rec *rec)
{
    u32 r;
    struct h264e_chn_ctx *c = chn_ctx(chn, &r);
    if (!c)
        return r;
    if (!rec || !rec->frm_node) {
        H264E_LOG(3, "NULL pointer occur!\n");
        return H264E_ERR_NULL_PTR;
    }
    const struct venc_frame_pic *pic = rec->frm_node;
    if ((pic->pixel_format != 1 && pic->pixel_format != 2) || pic->width != c->attr.pic_width ||
        pic->height != c->attr.pic_height || pic->stride[0] < pic->width || pic->stride[1] < pic->width) {
        H264E_LOG(3, "device:%d chn:%d picture %ux%u format %u does not match the channel\n", chn / 256,
                  chn % 256, pic->width, pic->height, pic->pixel_format);
        return H264E_ERR_ILLEGAL_PARAM;
    }
    void **rc = table(QM_ID_RC);
    if (!rc || !rc[RC_SLOT_START_ONE_FRAME2]) {
        H264E_LOG(3, "rc module not loaded\n");
        return H264E_ERR_NOT_READY;
    }
    struct rc_frame_decide_in in = {};
    in.frame_word = (u64)(uintptr_t)pic;
    in.frame_param = c->frame_param;  // no QP map or caller's values
    in.frame_type = rec->frm_type;
    struct rc_frame_decide_out out = {};
    r = ((rc_decide_fn)rc[RC_SLOT_START_ONE_FRAME2])((u32)chn, &in, &out);
    if (r) {
        H264E_LOG(3, "device:%d chn:%d rate control refused the frame: 0x%x\n", chn / 256, chn % 256, r);
        return r;
    }
    unsigned long f;
    spin_lock_irqsave(&c->lock, f);
    c->cur_valid = 1;
    c->cur.qp = out.start_qp > 51 ? 51 : out.start_qp;
    c->cur.idr = rec->frm_type == RC_FRAME_IDR || rec->frm_type == RC_FRAME_BG;
    c->cur.pic = *pic;
    c->cur.src = pic->phys[0];
    c->cur.pts = pic->pts;
    c->cur.done = 0;
    c->enc_start_cnt++;
    spin_unlock_irqrestore(&c->lock, f);
    rec->enc_enable = 1;
    return 0;
}

static void put32(u8 *img, u32 off, u32 v) { memcpy(img + off, &v, 4); }

u32 h264e_cfg_regs(s32 chn, void __iomem *base, const u32 *core_info, u32 tile)
{
    u32 r;
    struct h264e_chn_ctx *c = chn_ctx(chn, &r);
    if (!c)
        return r;
    if (!base || !core_info)
        return H264E_ERR_NULL_PTR;
    if (tile > 0) {
        H264E_LOG(3, "tile_cnt should be less than %d ! ", 1);
        return 0xFFFFFFFFu;
    }
    u8 *img = (u8 *)c->img_virt;
    unsigned long f;
    spin_lock_irqsave(&c->lock, f);
    u32 req_qp = c->cur.qp, valid = c->cur_valid;
    spin_unlock_irqrestore(&c->lock, f);
    if (!valid)
        return H264E_ERR_NOT_READY;
    // Rate control's register words of the pass (kept with the image's
    // lower words), and no stream copy: this module never copies a frame.
    void **rc = table(QM_ID_RC);
    if (rc && rc[RC_SLOT_CONFIG_HW])
        ((rc_cfg_fn)rc[RC_SLOT_CONFIG_HW])((u32)chn, c->rc_regs, &req_qp);
    if (rc && rc[RC_SLOT_SET_STREAM_COPY])
        ((rc_copy_fn)rc[RC_SLOT_SET_STREAM_COPY])((u32)chn, 0);
    spin_lock_irqsave(&c->lock, f);
    if (!c->cur_valid) {
        spin_unlock_irqrestore(&c->lock, f);
        return H264E_ERR_NOT_READY;
    }
    const struct venc_frame_pic *p = &c->cur.pic;
    u32 start, room;
    next_room(c, &start, &room);
    c->cur.start = start;
    c->cur.room = room;
    memset(img, 0, HW_VEDU_IMAGE_BYTES);
    memcpy(img, c->rc_regs, sizeof(c->rc_regs));
    put32(img, HW_VEDU_H264_ID, HW_VEDU_H264_MAGIC);
    // One coding state per channel in the core's body; a new sequence
    // (creation, reset, a new attribute or VUI) drops the previous one.
    put32(img, HW_VEDU_H264_STREAM, (u32)chn);
    u32 ctrl = (c->cur.idr ? HW_VEDU_H264_CTRL_IDR : 0) | (c->new_seq ? HW_VEDU_H264_CTRL_NEW_SEQ : 0) |
               (p->pixel_format == 2 ? HW_VEDU_H264_CTRL_NV21 : 0);
    put32(img, HW_VEDU_H264_CTRL, ctrl);
    put32(img, HW_VEDU_H264_SIZE, p->width | p->height << 16);
    put32(img, HW_VEDU_H264_STRIDE_Y, p->stride[0]);
    put32(img, HW_VEDU_H264_STRIDE_C, p->stride[1]);
    put32(img, HW_VEDU_H264_LUMA_LO, (u32)p->phys[0]);
    put32(img, HW_VEDU_H264_LUMA_HI, (u32)(p->phys[0] >> 32));
    put32(img, HW_VEDU_H264_CHROMA_LO, (u32)p->phys[1]);
    put32(img, HW_VEDU_H264_CHROMA_HI, (u32)(p->phys[1] >> 32));
    put32(img, HW_VEDU_H264_QP, c->cur.qp);
    put32(img, HW_VEDU_H264_FPS, c->img_fps);
    u64 out = c->ring_phys + start;
    put32(img, HW_VEDU_H264_OUT_LO, (u32)out);
    put32(img, HW_VEDU_H264_OUT_HI, (u32)(out >> 32));
    put32(img, HW_VEDU_H264_OUT_ROOM, room);
    put32(img, HW_VEDU_H264_VUI, c->img_vui);
    put32(img, HW_VEDU_H264_SAR, c->img_sar);
    put32(img, HW_VEDU_H264_COLOUR, c->img_colour);
    put32(img, HW_VEDU_H264_KEPT, c->kept);
    u32 ids = c->bind.num ? (c->bind.entry[0].sid & 0xFFFFu) | c->bind.entry[0].pasid << 16 : 0;
    spin_unlock_irqrestore(&c->lock, f);
    u8 __iomem *b = (u8 __iomem *)base;
    writel(ids, b + HW_VEDU_SMMU_RD_ID);
    writel(ids, b + HW_VEDU_SMMU_WR_ID);
    for (u32 k = 0; k < 9; k++) {  // no windows: the core drives the addresses as they are
        writel(0xFFFFFFFFu * (k % 3 == 0), b + HW_VEDU_WIN_RD + 4 * k);
        writel(0xFFFFFFFFu * (k % 3 == 0), b + HW_VEDU_WIN_WR + 4 * k);
    }
    writel((u32)c->img_phys, b + HW_VEDU_IMAGE_LO);
    writel((u32)(c->img_phys >> 32), b + HW_VEDU_IMAGE_HI);
    writel(HW_VEDU_ST_EOP | HW_VEDU_ST_BUF_FULL | HW_VEDU_ST_RD_ERR | HW_VEDU_ST_WR_ERR | HW_VEDU_ST_FATAL,
           b + HW_VEDU_INT_MASK);
    return 0;
}

u32 h264e_read_regs(s32 chn, const struct venc_read_rec *rec, void *)
{
    u32 r;
    struct h264e_chn_ctx *c = chn_ctx(chn, &r);
    if (!c)
        return r;
    if (!rec || !rec->regs)
        return H264E_ERR_NULL_PTR;
    const u8 __iomem *b = (const u8 __iomem *)rec->regs;
    struct h264e_done d = {};
    d.raw = readl(b + HW_VEDU_RAW);
    d.nals = readl(b + HW_VEDU_H264_R_NALS);
    d.kind = readl(b + HW_VEDU_H264_R_KIND);
    d.bytes = readl(b + HW_VEDU_H264_R_BYTES);
    if (d.nals > HW_VEDU_H264_MAX_NAL)
        d.nals = 0;
    for (u32 k = 0; k < d.nals; k++) {
        d.nal[k].off = readl(b + HW_VEDU_H264_R_NAL(k));
        d.nal[k].len = readl(b + HW_VEDU_H264_R_NAL(k) + 4);
        d.nal[k].type = readl(b + HW_VEDU_H264_R_NAL(k) + 8) & 0x1Fu;
        // A unit the core placed outside what it wrote is not handed out.
        if ((u64)d.nal[k].off + d.nal[k].len > d.bytes || d.nal[k].len == 0)
            d.nals = 0;
    }
    u32 *rb = c->rb;
    memset(rb, 0, RC_READBACK_WORDS * sizeof(u32));
    rb[3588] = readl(b + HW_VEDU_H264_R_RC_BYTES);
    rb[3787] = readl(b + HW_VEDU_H264_R_QP_SUM);
    rb[3788] = readl(b + HW_VEDU_H264_R_QP_RANGE);
    for (u32 q = 0; q < 52; q++)
        rb[3824 + q] = readl(b + HW_VEDU_H264_R_QP_HIST + 4 * q);
    unsigned long f;
    spin_lock_irqsave(&c->lock, f);
    rb[19] = c->cur.qp << 10;
    c->cur.d = d;
    c->cur.done = 1;
    spin_unlock_irqrestore(&c->lock, f);
    void **rc = table(QM_ID_RC);
    if (rc && rc[RC_SLOT_READ_HW]) {
        struct rc_read_req req = {};
        req.want_hist = 1;
        req.frame_rec = c->rc_frame_rec;
        req.stat_rec = c->rc_stat_rec;
        ((rc_read_fn)rc[RC_SLOT_READ_HW])((u32)chn, rb, &req, 3);
    }
    return 0;
}

u32 h264e_get_vedu_state(s32 chn, u32 big_stream, const struct venc_int_ext_info *ext)
{
    u32 r;
    struct h264e_chn_ctx *c = chn_ctx(chn, &r);
    if (!c || !ext) {
        H264E_LOG(3, "device %d chn %d invalid!\n", chn / 256, chn % 256);
        return 0xFF;
    }
    if (ext->int_info == 1)
        return 0;
    if (ext->int_info != 0) {
        H264E_LOG(3, "device %d chn %d ext_info->int_info = %d not valid!\n", chn / 256, chn % 256,
                  (int)ext->int_info);
        return 0xFF;
    }
    unsigned long f;
    spin_lock_irqsave(&c->lock, f);
    u32 raw = c->cur.done ? c->cur.d.raw : 0;
    spin_unlock_irqrestore(&c->lock, f);
    u32 st = 0xFF;
    if (!(raw & HW_VEDU_ST_EOP))
        st &= ~1u;
    if (!big_stream)
        return st;
    if (raw & HW_VEDU_ST_BUF_FULL)
        st &= ~(1u << 2);
    if (raw & HW_VEDU_ST_RD_ERR)
        st &= ~(1u << 4);
    if (raw & HW_VEDU_ST_WR_ERR)
        st &= ~(1u << 5);
    if (raw & HW_VEDU_ST_FATAL)
        st &= ~(1u << 6);
    return st;
}

// The frame's bytes stay in the ring when it is kept (c->lock held).
static void commit(struct h264e_chn_ctx *c, s32 chn)
{
    const struct h264e_done *d = &c->cur.d;
    struct h264e_frame *fr = frame_at(c, c->frames);
    memset(fr, 0, sizeof(*fr));
    fr->start = c->cur.start;
    fr->len = d->bytes;
    fr->nals = d->nals;
    memcpy(fr->nal, d->nal, sizeof(fr->nal));
    fr->pts = c->cur.pts;
    fr->src = c->cur.src;
    if (c->frames == 0)
        c->rd_tail = fr->start;
    c->frames++;
    c->wr_tail = fr->start + d->bytes;
    c->kept = d->kind == 0 ? 1 : c->kept + 1;
    c->new_seq = 0;
    c->enc_ok_cnt++;
    memset(c->stream_info, 0, sizeof(c->stream_info));
    c->stream_info[0] = d->bytes;
    c->stream_info[1] = d->kind;
    c->stream_info[2] = d->nals;
    c->stream_info[10] = g_h264e_chn_unique_idx[chn];
    c->stream_info[11] = c->rc_frame_rec[8];
    c->stream_info[12] = c->rc_frame_rec[9];
}

u32 h264e_int_process(s32 chn, struct venc_frame_int_rec *rec)
{
    u32 r;
    struct h264e_chn_ctx *c = chn_ctx(chn, &r);
    if (!c)
        return r;
    if (!rec || !rec->ext_info)
        return H264E_ERR_NULL_PTR;
    unsigned long f;
    spin_lock_irqsave(&c->lock, f);
    const struct h264e_done d = c->cur.d;
    bool read = c->cur.done != 0;
    u32 room = c->cur.room;
    spin_unlock_irqrestore(&c->lock, f);
    bool coded = read && rec->int_state == 0xFF && rec->ext_info->int_info == 0 && (d.raw & HW_VEDU_ST_EOP) &&
                 !(d.raw & (HW_VEDU_ST_BUF_FULL | HW_VEDU_ST_RD_ERR | HW_VEDU_ST_WR_ERR | HW_VEDU_ST_FATAL)) &&
                 d.nals > 0 && d.bytes <= room;
    struct rc_frame_result res = {};
    res.encode_state = coded ? 0xFF : 0;
    res.lost_int = rec->ext_info->int_info == 1 ? 1 : 0;
    res.buf_size = room;
    res.overflow = (d.raw & HW_VEDU_ST_BUF_FULL) ? 200 : (room ? (u32)((u64)d.bytes * 100 / room) : 0);
    struct rc_frame_end_out out = {};
    void **rc = table(QM_ID_RC);
    if (!rc || !rc[RC_SLOT_END_ONE_FRAME])
        return 0xFFFFFFFFu;
    r = ((rc_end_fn)rc[RC_SLOT_END_ONE_FRAME])((u32)chn, &res, &out);
    if (r)
        return 0xFFFFFFFFu;
    u32 verdict = out.verdict;
    if (!coded && verdict == RC_VERDICT_ACCEPT)
        verdict = RC_VERDICT_DISCARD;  // nothing usable reached the ring
    spin_lock_irqsave(&c->lock, f);
    if (verdict == RC_VERDICT_ACCEPT)
        commit(c, chn);
    else if (verdict == RC_VERDICT_DISCARD)
        c->disc_cnt++;
    else
        c->recode_cnt++;
    if (verdict != RC_VERDICT_REENCODE)
        c->cur_valid = 0;
    c->cur.done = 0;
    spin_unlock_irqrestore(&c->lock, f);
    rec->result = verdict;
    rec->stream_ready = verdict == RC_VERDICT_ACCEPT ? 1 : 0;
    rec->gop_restart = verdict == RC_VERDICT_ACCEPT ? out.new_gop : 0;
    if (verdict != RC_VERDICT_REENCODE) {
        void **venc = table(QM_ID_VENC);
        if (venc && venc[VENC_SLOT_FRAME_OVER_NOTIFY])
            ((void (*)(s32, s32))venc[VENC_SLOT_FRAME_OVER_NOTIFY])(chn, (s32)rec->stream_ready);
    }
    return 0;
}
