// JPEG channels: the pictures a process sends go to the JPEG encoder
// (module 11) one at a time. The start callback hands it the picture and
// its output window, the register callbacks let it program and read the
// core, and the interrupt end tells it the coded length; it then reports
// the finished picture through the frame-over notification, whose packs
// come from its fetch slot.
#include <linux/module.h>
#include <linux/string.h>

#include "kaspind.h"
#include "venc_codec_ops.h"
#include "venc_jpeg.h"
#include "zelbrin.h"

#include "../ruskent/ruskent.h"

static_assert(sizeof(((struct venc_pic_set *)0)->jpeg_pic) == sizeof(struct jpege_frame_info), "picture record");
static_assert(sizeof(((struct venc_pic_set *)0)->jpeg_start) == sizeof(struct jpege_start_rec), "start record");
static_assert(offsetof(struct venc_video_frame, phy_addr) == offsetof(struct jpege_frame_info, addr) &&
                  offsetof(struct venc_video_frame, stride) == offsetof(struct jpege_frame_info, stride) &&
                  offsetof(struct venc_video_frame, pts) == offsetof(struct jpege_frame_info, pts) &&
                  offsetof(struct venc_video_frame, vir_addr) == offsetof(struct jpege_frame_info, virt_addr0),
              "the JPEG picture record begins with the video frame");
static_assert(offsetof(struct venc_stream_pack, pack_offset) == 40 && offsetof(struct venc_stream_pack, pts) == 24 &&
                  offsetof(struct venc_stream_pack, is_frame_end) == 32,
              "one pack record");

static void *jpeg_slot(u32 s)
{
    if (!cmpi_get_module_name(QM_ID_JPEGE))
        return NULL;
    return mod_slot(QM_ID_JPEGE, s);
}

static bool jpeg_chn_ok(s32 chn, struct venc_chn_ctx **out)
{
    if (mkp_venc_check_chn(chn) != 0)
        return false;
    struct venc_chn_ctx *x = venc_chn(chn);
    if (!venc_created(x)) {
        VENC_LOG(3, "check venc device:%d chnl:%d has not been created \n", (int)dev_of(chn), (int)num_of(chn));
        return false;
    }
    if (__atomic_load_n(&x->registered_id, __ATOMIC_ACQUIRE) != chn) {
        VENC_LOG(3, "venc device(%d) chnl(%d) is empty,no this venc chn has been registered chnl\n",
                 (int)dev_of(chn), (int)num_of(chn));
        return false;
    }
    *out = x;
    return true;
}

// ---------------------------------------------------------------- send
static bool jpeg_format(u32 f) { return f == 1 || f == 2 || (f >= 7 && f <= 10); }

u32 venc_jpeg_check_frame(s32 chn, struct venc_chn_ctx *x, const struct venc_video_frame *f, u64 *y_len,
                          u64 *uv_len)
{
    int d = (int)dev_of(chn), c = (int)num_of(chn);
    if (f->compress_mode != 0) {
        VENC_LOG(3, "venc device %d chnl %d :pic compress_mode:%d is not support\n", d, c, (int)f->compress_mode);
        return f->compress_mode <= 3 ? VENC_ERR_NOT_SUPPORT : VENC_ERR_ILLEGAL_PARAM;
    }
    if (!jpeg_format(f->pixel_format)) {
        VENC_LOG(3, "JPEG don't support format %d\n", (int)f->pixel_format);
        x->cnt.addr_err++;
        return VENC_ERR_NOT_SUPPORT;
    }
    bool semi = f->pixel_format == 1 || f->pixel_format == 2;
    if (f->width < 32 || f->width > 8192 || f->height < 32 || f->height > 8192 || (semi && (f->height & 1))) {
        VENC_LOG(3, "venc device %d chnl %d :jpeg pic size (%u,%u) is illegal\n", d, c, f->width, f->height);
        x->cnt.size_err++;
        return VENC_ERR_ILLEGAL_PARAM;
    }
    if (f->width > x->attr.max_pic_width || f->height > x->attr.max_pic_height) {
        VENC_LOG(3, "device %d chnl_id %d :src pic is bigger than chnl,src(%u,%u),chnl(%u,%u). \n", d, c, f->width,
                 f->height, x->attr.max_pic_width, x->attr.max_pic_height);
        x->cnt.size_err++;
        return VENC_ERR_ILLEGAL_PARAM;
    }
    if (f->frame_flag >= 4) {
        VENC_LOG(3, "venc device %d chnl %d : pic frame_flag:%u is not support, should be [0, 3]. \n", d, c,
                 f->frame_flag);
        return VENC_ERR_ILLEGAL_PARAM;
    }
    // A row holds the picture's bytes: the luma row of a semi-planar
    // picture and its interleaved chroma row, or the 4-byte macro-pixels
    // of a packed one.
    u64 row = semi ? f->width : (u64)((f->width + 1) / 2) * 4;
    u64 crow = semi ? (u64)((f->width + 1) / 2) * 2 : 0;
    u32 s1 = semi ? f->stride[1] : 0;
    if ((f->vir_addr[0] | (semi ? f->vir_addr[1] : 0) | f->stride[0] | s1) & 15u) {
        VENC_LOG(3, "venc device %d chnl %d :address or stride isn't a multiple of %u. \n", d, c, 16u);
        x->cnt.addr_err++;
        return VENC_ERR_ILLEGAL_PARAM;
    }
    if (f->stride[0] < row || (semi && s1 < crow)) {
        VENC_LOG(3, "venc device %d chnl %d :stride[0]:%u, stride[1]:%u below the row's bytes. \n", d, c,
                 f->stride[0], s1);
        return VENC_ERR_ILLEGAL_PARAM;
    }
    *y_len = (u64)(f->height - 1) * f->stride[0] + row;
    *uv_len = semi ? (u64)(f->height / 2 - 1) * s1 + crow : 0;
    return 0;
}

u32 venc_jpeg_map_out(s32 chn, struct venc_chn_ctx *x, const struct venc_send_frame_info *info, u32 *size, u64 *uva,
                      u64 *iova, void **kva)
{
    *size = 0;
    *uva = *iova = 0;
    *kva = NULL;
    if (x->buf_mode != 2)
        return 0;
    if (info->out_buf_size == 0 || info->out_buf_addr == 0 || (info->out_buf_addr & 15u)) {
        VENC_LOG(3, "venc device %d chnl %d out buffer addr 0x%llx size %u is illegal\n", (int)dev_of(chn),
                 (int)num_of(chn), (unsigned long long)info->out_buf_addr, info->out_buf_size);
        return VENC_ERR_ILLEGAL_PARAM;
    }
    void *k = NULL;
    u64 dev = 0;
    if (media_mem_acquire_iova(&x->mfile, info->out_buf_addr, info->out_buf_size, 1, &k, &dev) != 0 || !k) {
        VENC_LOG(3, "venc device %d chnl %d out buffer does not fit its memory\n", (int)dev_of(chn), (int)num_of(chn));
        return VENC_ERR(0x11);
    }
    *size = info->out_buf_size;
    *uva = info->out_buf_addr;
    *iova = dev;
    *kva = k;
    return 0;
}

void venc_jpeg_release_out(struct venc_chn_ctx *x, struct venc_pic_set *set, bool all)
{
    if (!set)
        return;
    void *kva[VENC_PIC_NODES];
    u32 len[VENC_PIC_NODES];
    u32 n = 0;
    unsigned long f;
    if (!all)
        venc_ctx_lock(x, &f);
    for (u32 k = 0; k < VENC_PIC_NODES; k++) {
        struct venc_pic_node *p = &set->node[k];
        if (!p->out_kva || (!all && !venc_pic_ring_has(&set->free_q, p)))
            continue;
        kva[n] = p->out_kva;
        len[n++] = p->out_size;
        p->out_kva = NULL;
        p->out_size = 0;
        p->out_uva = p->out_iova = 0;
    }
    if (!all)
        osal_spin_unlock_irqrestore(&x->lock, &f);
    for (u32 k = 0; k < n; k++)
        media_mem_release_iova(&x->mfile, len[k], 0, kva[k]);
}

// ---------------------------------------------------------------- scheduler callbacks
bool venc_jpeg_stream_room(s32 chn, struct venc_chn_ctx *x)
{
    auto stat = (u32(*)(s32, u32, u32, u32, u32))jpeg_slot(JPEGE_GET_JPEG_STREAM_BUF_STAT);
    if (!stat)
        return false;
    unsigned long f;
    venc_ctx_lock(x, &f);
    struct venc_pic_node *n = x->pics ? venc_pic_ring_peek(&x->pics->busy_q) : NULL;
    u32 w = n ? n->frame.width : 0, h = n ? n->frame.height : 0, fmt = n ? n->frame.pixel_format : 1;
    osal_spin_unlock_irqrestore(&x->lock, &f);
    return stat(chn, w, h, fmt, 0) == 1;
}

// The picture at the head of the busy queue back to the free queue
// (channel lock held).
static void jpeg_release_head(struct venc_chn_ctx *x)
{
    if (!x->pics)
        return;
    struct venc_pic_node *n = venc_pic_ring_take(&x->pics->busy_q);
    if (n && venc_pic_ring_put(&x->pics->free_q, n) != 0)
        VENC_LOG(3, "put node to pic_free_queue failed\n");
    x->cur_pic = NULL;
    if (x->snapshot && x->frames_left_enc > 0 && --x->frames_left_enc == 0)
        x->snapshot = 0;
}

s32 venc_start_one_frame_jpeg(s32 chn, void *ext)
{
    struct venc_chn_ctx *x;
    if (!jpeg_chn_ok(chn, &x))
        return (s32)VENC_ERR_UNEXIST;
    auto start = (s32(*)(s32, struct jpege_start_rec *))jpeg_slot(JPEGE_START_ONE_FRAME);
    if (!start) {
        VENC_LOG(3, "jpege module not loaded");
        return (s32)VENC_ERR_NOT_READY;
    }
    if (ext)
        ((u32 *)ext)[CHNL_EXT_DONE] = 1;
    x->started = 0;
    x->cnt.starts++;
    venc_record_key_point_now(chn, 3);
    unsigned long f;
    venc_ctx_lock(x, &f);
    struct venc_pic_node *n = x->pics ? venc_pic_ring_peek(&x->pics->busy_q) : NULL;
    if (!n) {
        osal_spin_unlock_irqrestore(&x->lock, &f);
        VENC_LOG(4, "check venc device:%d chnl:%d pic_busy_queue is empty\n", (int)dev_of(chn), (int)num_of(chn));
        return -1;
    }
    x->cur_pic = n;
    struct jpege_frame_info *pic = (struct jpege_frame_info *)x->pics->jpeg_pic;
    struct jpege_start_rec *rec = (struct jpege_start_rec *)x->pics->jpeg_start;
    memset(pic, 0, sizeof(*pic));
    memcpy(pic, &n->frame, sizeof(n->frame));
    pic->zc_size = n->out_size;
    pic->zc_phys = n->out_iova;
    pic->zc_virt = (u64)(uintptr_t)n->out_kva;
    pic->send_time_us = n->recv_time_us;
    memset(rec, 0, sizeof(*rec));
    rec->pic = (u64)(uintptr_t)pic;
    osal_spin_unlock_irqrestore(&x->lock, &f);
    s32 r = start(chn, rec);
    if (r != 0 || !rec->started) {
        // The picture failed: what is ready goes out with its error pack,
        // the picture goes back.
        VENC_LOG(4, "check venc device:%d chnl:%d start one chnl failed\n", (int)dev_of(chn), (int)num_of(chn));
        venc_frame_over_notify(chn, 0);
        venc_ctx_lock(x, &f);
        jpeg_release_head(x);
        x->reencode = 0;
        osal_spin_unlock_irqrestore(&x->lock, &f);
        osal_wakeup(&x->wait_pic);
        osal_wakeup(&x->wait_destroy);
        return r != 0 ? r : -1;
    }
    x->started = 1;
    x->cnt.start_ok++;
    venc_dfx_note_start(chn, n);
    g_venc_dfx_info[chn].output_addr = n->out_iova ? n->out_iova : x->buf_table.phys[0];
    return 0;
}

void venc_jpeg_config_regs(s32 chn, struct venc_chn_ctx *x, u64 base)
{
    auto cfg = (s32(*)(s32, u32, u64))jpeg_slot(JPEGE_CONFIG_REGS);
    if (!cfg) {
        VENC_LOG(3, "jpege module not loaded");
        return;
    }
    if (cfg(chn, 1, base) != 0)
        VENC_LOG(3, "start ok, but config fail, pid:%u userchn:%d device:%d chnl:%d, \n", x->owner_tgid,
                 x->user_chn, (int)x->device_id, (int)x->chn_num);
}

void venc_jpeg_read_regs(s32 chn, struct venc_chn_ctx *x, u64 base)
{
    (void)x;
    auto rd = (s32(*)(s32, u32, u64))jpeg_slot(JPEGE_READ_REGS);
    if (!rd) {
        VENC_LOG(3, "jpege module not loaded");
        return;
    }
    (void)rd(chn, 1, base);
}

s32 venc_int_handler_jpeg(s32 chn, struct chnl_task_rec *task)
{
    (void)task;
    struct venc_chn_ctx *x;
    if (!jpeg_chn_ok(chn, &x))
        return (s32)VENC_ERR_UNEXIST;
    auto intp = (s32(*)(s32, u32, struct jpege_int_rec *))jpeg_slot(JPEGE_INT_PROCESS);
    if (!intp) {
        VENC_LOG(3, "jpege module not loaded");
        return (s32)VENC_ERR_NOT_READY;
    }
    u32 *e = x->sched_ext;
    x->cnt.ints++;
    venc_record_key_point_now(chn, 6);
    auto err_rec = (void (*)(u32, s32))jpeg_slot(JPEGE_UPDATE_INT_ERR_RECORD);
    if (err_rec)
        err_rec((u32)chn, (s32)e[CHNL_EXT_VPU_ID]);
    struct jpege_int_rec rec;
    memset(&rec, 0, sizeof(rec));
    rec.result = 1;
    rec.discard_word = 1;
    rec.info = (u64)(uintptr_t)e;
    s32 r = x->started ? intp(chn, 1, &rec) : -1;
    bool again = r == 0 && rec.status == JPEGE_INT_RECODE;
    // A picture whose own output buffer was too small is dropped: the
    // process hears of it through an error pack (a frame of one empty
    // pack with the frame end), as for a picture that failed to start,
    // instead of waiting for a stream that never comes.
    if (r == 0 && rec.status == JPEGE_INT_DISCARD && x->buf_mode == 2) {
        VENC_LOG(3, "venc device %d chnl %d: output buffer too small, picture dropped\n", (int)dev_of(chn),
                 (int)num_of(chn));
        venc_frame_over_notify(chn, 0);
    }
    unsigned long f;
    venc_ctx_lock(x, &f);
    if (x->cur_pic)
        x->last_encoded_pts = x->cur_pic->frame.pts;
    if (again) {
        x->reencode = 1;  // the same picture goes to the core again
        x->cur_pic = NULL;
    } else {
        x->reencode = 0;
        if (r != 0 || rec.status == JPEGE_INT_DISCARD)
            x->cnt.drops++;
        if (x->cur_pic)
            jpeg_release_head(x);
    }
    x->started = 0;
    osal_spin_unlock_irqrestore(&x->lock, &f);
    if (!again) {
        osal_wakeup(&x->wait_pic);
        osal_wakeup(&x->wait_destroy);
        // A dropped picture shows in poll as one.
        if (r != 0 || rec.status == JPEGE_INT_DISCARD) {
            venc_ctx_lock(x, &f);
            x->pic_dropped = 1;
            osal_spin_unlock_irqrestore(&x->lock, &f);
            osal_wakeup(&x->wait_stream);
        }
    }
    return r;
}

// ---------------------------------------------------------------- packs and reset
u32 venc_jpeg_get_pack(s32 chn, struct venc_chn_ctx *x, struct venc_stream_pack *p, s32 ok, u64 *src)
{
    (void)x;
    auto get = (u32(*)(s32, struct venc_stream_pack *, u64 *, struct jpege_zc_buf *))jpeg_slot(
        ok ? JPEGE_GET_BIT_STREAM : JPEGE_SET_ERR_PACK);
    if (!get)
        return VENC_ERR_NOT_READY;
    struct jpege_zc_buf zc;
    memset(&zc, 0, sizeof(zc));
    u64 ref = 0;
    u32 r = get(chn, p, &ref, &zc);
    if (r == 0)
        *src = ref;
    return r;
}

u32 venc_jpeg_reset(s32 chn, struct venc_chn_ctx *x)
{
    auto reset = (u32(*)(s32))jpeg_slot(JPEGE_RESET_CHN);
    if (!reset) {
        VENC_LOG(3, "jpege module not loaded");
        return VENC_ERR_NOT_READY;
    }
    if (x->buf_mode == 1) {
        auto flag_of = (u32(*)(u32, u32, u32 *))jpeg_slot(JPEGE_GET_CLEAR_STREAM_BUF_FLAG);
        u32 flag = 0;
        if (!flag_of || flag_of(x->device_id, x->vf_id, &flag) != 0) {
            VENC_LOG(3, "pid:%u userchn:%d device:%d chnl:%d get clear_stream_buf_flag failed!\n", x->owner_tgid,
                     x->user_chn, (int)x->device_id, (int)x->chn_num);
            return 0;
        }
        if (flag != 1)
            return 0;
    }
    return reset(chn);
}
