// JPEG channels of the decoder. A send maps the caller's picture and puts
// one token byte into the stream ring; the send itself (when the channel's
// work is free) or the JPEG decoding thread of the channel's (device, VF)
// reads the packet, takes a decode context of the
// JPEG decoder, parses and checks the picture and hands it to the channel
// scheduler, which runs it on a core through the callbacks below; the
// completion turns the picture into a frame for get image. Pictures the
// engine cannot take (progressive ones, failures) complete in software
// through the same callbacks, in order behind the picture on the engine.
//
// Locking: the callbacks run inside the scheduler's lock in interrupt
// context. A channel's JPEG record has a spinlock of its own (never held
// while another lock is taken) for the two handle pointers and the handle
// states; the image lock guards the frame lists as elsewhere. What may
// sleep or takes the stream lock (the ring release of a finished packet,
// the unmapping of its picture) is queued by the completion and done by
// the next pass over the channel. A pass (the thread's or a send's) runs
// under the record's work mutex, which reset and destroy take to wait it
// out.
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include "vdec_jpeg_internal.h"
#include "kaspind_bbox.h"
#include "kaspind_log.h"
#include "zelbrin.h"

struct jpegd_chn *g_jchn;
u64 g_jpegd_start_time[VDEC_MAX_CHN_NUM];
u64 g_jpegd_end_time[VDEC_MAX_CHN_NUM];
u64 g_jpegd_decode_time[VDEC_MAX_CHN_NUM];

int jpeg_check_idx(s32 idx)
{
    if (idx < 0) {
        VDEC_LOG(3, "Error 0x%x: vdec chnl has not been created", VDEC_ERR_UNEXIST);
        return (int)VDEC_ERR_UNEXIST;
    }
    if ((u32)idx >= vdec_chn_bound() || !g_jchn) {
        VDEC_LOG(3, "Error 0x%x: device id %d is out of range[0, %d)", VDEC_ERR_INVALID_DEVID,
                 idx / (int)VDEC_CHN_PER_DEV, (int)vdec_device_num());
        return (int)VDEC_ERR_INVALID_DEVID;
    }
    return 0;
}

// ---------------------------------------------------------------- formats
int jpegd_check_out_format_with_in_yuv420(u32 *f)
{
    if (*f == 10000)
        *f = 2;
    if (fmt_in(*f, {1, 2}))
        return 1;
    VDEC_LOG(3, " YUV420 can't decode to out pixel format(%d).", (int)*f);
    return 0;
}
int jpegd_check_out_format_with_in_yuv422(u32 *f)
{
    if (*f == 10000)
        *f = 4;
    if (fmt_in(*f, {1, 2, 3, 4}))
        return 1;
    VDEC_LOG(3, " YUV422 can't decode to out pixel format(%d).", (int)*f);
    return 0;
}
int jpegd_check_out_format_with_in_yuv444(u32 *f)
{
    if (*f == 10000)
        *f = 6;
    if (fmt_in(*f, {1, 2, 5, 6}))
        return 1;
    VDEC_LOG(3, " YUV444 can't decode to out pixel format(%d).", (int)*f);
    return 0;
}
int jpegd_check_out_format_with_in_yuv422v(u32 *f)
{
    if (*f == 10000)
        *f = 1001;
    if (fmt_in(*f, {1, 2, 1000, 1001}))
        return 1;
    VDEC_LOG(3, " YUV422v can't decode to out pixel format(%d).", (int)*f);
    return 0;
}
int jpegd_check_out_format_with_in_yuv400(u32 *f)
{
    if (*f == 10000)
        *f = 0;
    if (fmt_in(*f, {0, 1, 2}))
        return 1;
    VDEC_LOG(3, " YUV400 can't decode to out pixel format(%d).", (int)*f);
    return 0;
}

int vdec_check_jpegd_pixformat_capability(u32 in, u32 *out)
{
    if (in > 4) {
        VDEC_LOG(3, " Unsupport pic format(%d).", (int)in);
        return 0;
    }
    if (!out) {
        VDEC_LOG(3, " out_pixel_format is NULL!");
        return 0;
    }
    if (*out >= 1003 && *out != 10000) {
        VDEC_LOG(3, " Unsupport out_pixel format(%d).", (int)*out);
        return 0;
    }
    static int (*const rows[5])(u32 *) = {jpegd_check_out_format_with_in_yuv420, jpegd_check_out_format_with_in_yuv422,
                                          jpegd_check_out_format_with_in_yuv444, jpegd_check_out_format_with_in_yuv422v,
                                          jpegd_check_out_format_with_in_yuv400};
    return rows[in](out);
}
EXPORT_SYMBOL(vdec_check_jpegd_pixformat_capability);

u32 vdec_jpegd_get_uvswap(u32 f)
{
    return fmt_in(f, {2, 4, 6, 19, 20, 21, 22, 1001}) ? 1u : 0u;
}

u32 get_jpegd_input_format(u32 in) { return in <= 4 ? in : 5; }

// Bytes a picture of w x h needs in output format f (0: any size passes).
static u64 jpeg_pic_size(u32 w, u32 h, u32 f)
{
    if (f == 10000) {
        VDEC_LOG(4, "can't calculate unknown pic buffer size!");
        return 0;
    }
    struct vdec_frame_size fs = {};
    fs.type = PT_JPEG;
    fs.width = w;
    fs.height = h;
    fs.format = f;
    vdec_update_frame_size(&fs, 0);
    return fs.pic_size;
}

void vdec_get_wh_by_cap_strategy(const struct vdec_chn_attr *a, u32 *w, u32 *h)
{
    if (g_vdec_mod_param.cap_strategy == 1 && a) {
        *w = a->pic_width;
        *h = a->pic_height;
    } else {
        *w = g_vdec_mod_param.max_jpegd_width;
        *h = g_vdec_mod_param.max_jpegd_height;
    }
}

int jpegd_size_capability_check(struct vdec_chn *c, u32 w, u32 h, u32 len, u32 f)
{
    u32 mw, mh;
    vdec_get_wh_by_cap_strategy(&c->attr, &mw, &mh);
    if (h > mh || w > mw) {
        JPEG_LOG(3, c, "pic size(%dx%d) is out the max range of(%dx%d). [stream len:%u.out format:%u]", (int)w, (int)h,
                 (int)mw, (int)mh, len, f);
        return 0;
    }
    if (w < 32 || h < 32) {
        JPEG_LOG(3, c, "pic size(%dx%d) is out the min range of(%dx%d). [stream len:%u.out format:%u]", (int)w, (int)h,
                 32, 32, len, f);
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------- deferred work
static void defer_push(struct vdec_chn *c, struct jpegd_chn *j, const struct jpeg_deferred *d)
{
    unsigned long flags;
    spin_lock_irqsave(&j->lock, flags);
    bool full = j->defer_count >= JPEG_DEFER_NUM;
    if (!full) {
        j->defer[(j->defer_head + j->defer_count) % JPEG_DEFER_NUM] = *d;
        j->defer_count++;
    }
    spin_unlock_irqrestore(&j->lock, flags);
    if (full)
        JPEG_LOG(3, c, "finished packet queue full, packet not given back");
}

void defer_drain(struct vdec_chn *c, struct jpegd_chn *j)
{
    for (;;) {
        struct jpeg_deferred d;
        unsigned long flags;
        spin_lock_irqsave(&j->lock, flags);
        if (!j->defer_count) {
            spin_unlock_irqrestore(&j->lock, flags);
            return;
        }
        d = j->defer[j->defer_head];
        j->defer_head = (j->defer_head + 1) % JPEG_DEFER_NUM;
        j->defer_count--;
        spin_unlock_irqrestore(&j->lock, flags);
        if (d.rls_kva) {
            u8 rec[VDEC_STREAM_READ_LEN] = {};
            memcpy(rec + VFMW_READ_KVA_OFF, &d.rls_kva, 8);
            memcpy(rec + VFMW_READ_LEN_OFF, &d.rls_len, 4);
            if (vdec_release_stream((s32)c->chn_id, rec) != 0)
                JPEG_LOG(3, c, "release stream[0] fail!");
        }
        if (d.map_kva) {
            media_mem_release_iova(&c->mem_file, d.map_len, 0, d.map_kva);
            JPEG_LOG(6, c, "user viraddr size:%u release", (u32)d.map_len);
        }
    }
}

// the order they were sent) and its mapping is queued for the thread.
void finish_out_buf(struct vdec_chn *c, struct jpegd_chn *j, const struct vdec_out_buf *ob, u64 rls_kva,
                           u32 rls_len)
{
    struct vdec_out_buf head;
    if (vdec_out_buffer_list_read_head(c->chn_id, &head) == 0) {
        if (head.addr != ob->addr || head.send_time_us != ob->send_time_us)
            JPEG_LOG(4, c, "out buffer %u finished out of order", head.index);
        (void)vdec_out_buffer_list_head_inc(c->chn_id);
    }
    struct jpeg_deferred d = {};
    d.rls_kva = rls_kva;
    d.rls_len = rls_len;
    d.map_kva = (void *)(uintptr_t)ob->iova_second;
    d.map_len = ob->stream_len;
    if (rls_kva || d.map_kva)
        defer_push(c, j, &d);
}

// ---------------------------------------------------------------- frames
// A frame node for the picture's output; image lock held. The node waits
// on the vfmw queue until the completion.
static int jpeg_alloc_frame(struct vdec_chn *c, struct jpegd_dec_ctx *h)
{
    struct vdec_frame_node *n = vdec_buf_get(&c->bufs, VDEC_Q_FREE);
    if (!n)
        return -1;
    memset(n, 0, sizeof(*n));
    struct jpegd_area *a = area(h);
    n->vb.pic.phys = h->vpu_config.luma_addr;
    n->vb.pic.size = 1;
    n->vb.pic.pool_id = 0xFFFFFFFFu;
    n->decoded_width = h->sof.width;
    n->decoded_height = h->sof.height;
    u32 mod = QM_ID_VDEC;
    memcpy(n->pic_info + VDEC_PIC_INFO_MOD_OFF, &mod, 4);
    copy_vdec_out_buf_data(&n->out_buf, &a->out_buf);
    vdec_buf_put(&c->bufs, VDEC_Q_VFMW, n);
    return 0;
}

// Fills the descriptor of a JPEG picture from its handle.
static void fill_pic_info(struct vdec_chn *c, struct vdec_frame_node *n, struct jpegd_dec_ctx *h, u32 result)
{
    (void)c;
    struct jpegd_area *a = area(h);
    u8 *pi = n->pic_info;
    u32 f = a->out_buf.pixel_format;
    // A grey picture the channel cannot widen stays grey.
    if (h->pic_format == 4 && f == 0)
        f = 0;
    vdec_put32(pi, PI_FORMAT, f);
    vdec_put32(pi, PI_KIND, 4);
    u64 luma = a->luma_addr ? a->luma_addr : a->out_buf.buffer_addr;
    vdec_put64(pi, PI_LUMA, luma);
    vdec_put64(pi, PI_CHROMA, a->chroma_addr ? a->chroma_addr
                                        : luma + (u64)align_up(h->sof.width, 64) * align_up(h->sof.height, 16));
    vdec_put64(pi, PI_THIRD, 0);
    vdec_put64(pi, PI_OUTBUF, a->out_buf.buffer_addr);
    vdec_put64(pi, PI_BEFORE_ROTATE, a->out_buf.before_rotate_phy_addr);
    vdec_put64(pi, PI_PTS, a->out_buf.pts);
    vdec_put32(pi, PI_RESULT, result);
    vdec_put32(pi, PI_ORIENTATION, a->out_buf.orientation);
    jpegd_set_rotate_w_h(n, h->sof.width, h->sof.height, a->precision_mode);
    if (a->out_buf.stream_len > 8)
        n->out_buf.stream_len = a->out_buf.stream_len - 8;
}

// The completion's frame: the node waiting for the picture (a picture the
// engine did not take has none: a free node carries its result).
void vdec_receive_chn_frame(struct vdec_chn *c, struct jpegd_dec_ctx *h, u32 status)
{
    struct jpegd_area *a = area(h);
#ifdef ISTROVA_TEST_SEAM
    test_hold_point(c->chn_id, HOLD_RECEIVE);
#endif
    unsigned long flags;
    vdec_image_lock(c, &flags);
    struct jpegd_chn *j = &g_jchn[c->chn_id];
    if (c->state != VDEC_CHN_STATE_CREATED || c->unique_id != a->unique_id) {
        osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
        JPEG_LOG(4, c, "been reset or destroyed");
        defer_rotate_buffer(c, j, &a->out_buf);
        return;
    }
    struct vdec_frame_node *n = vdec_buf_find(&c->bufs, VDEC_Q_VFMW, h->vpu_config.luma_addr, true);
    if (!n) {
        n = vdec_buf_get(&c->bufs, VDEC_Q_FREE);
        if (!n) {
            osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
            JPEG_LOG(4, c, "get free node fail, picture dropped");
            defer_rotate_buffer(c, j, &a->out_buf);
            return;
        }
        memset(n, 0, sizeof(*n));
        n->vb.pic.size = 1;
        n->vb.pic.pool_id = 0xFFFFFFFFu;
        copy_vdec_out_buf_data(&n->out_buf, &a->out_buf);
    } else {
        // The node's stamps stay; the rest of the record comes from the handle.
        copy_vdec_out_buf_data(&n->out_buf, &a->out_buf);
    }
    u32 result = status == 0 ? 0 : (status == 4 || status == 5 ? status : 1);
    fill_pic_info(c, n, h, result);
    stat_inc(&c->stat.fm_new_pic);
    stat_set(&c->stat.pic_width, h->sof.width);
    stat_set(&c->stat.pic_height, h->sof.height);
    c->out_cnt++;
    vdec_put32(n->pic_info, PI_SEQ, 2 * c->out_cnt);
    if (status != 0)
        c->stat.proc.jpegd_frame_err++;
    vdec_buf_put(&c->bufs, VDEC_Q_BUSY, n);
    osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
    osal_wakeup(&c->wait_pic);
    if (c->tandra_mode) {
        put_jpegd_task_to_tandra_queue(c, status == 0 ? 16 : 17);
        c->stat.proc.jpegd.wake_ups++;
        jpeg_submit_wake(c);
    }
}

// The end-of-image tail goes back into the caller's picture.
void restore_eoi_tail(struct vdec_chn *c, struct jpegd_dec_ctx *h)
{
    struct jpegd_area *a = area(h);
    if (a->eoi_shift >= 1 && h->vir_addr && (u64)a->eoi_shift + 8 <= h->stream_len) {
        memcpy((u8 *)(uintptr_t)h->vir_addr + a->eoi_shift, a->eoi_tail, 8);
        a->eoi_shift = -1;
    } else if (a->eoi_shift != -1) {
        JPEG_LOG(4, c, " recover +8 bytes failed. eoi_shift:%d invalid [pic size:%ux%u, stream len:%u]", a->eoi_shift,
                 h->sof.width, h->sof.height, h->stream_len);
    }
}

// ---------------------------------------------------------------- preparation
// Whether a picture of the channel is prepared or running; the completion
// clears the running one under the record's lock.
static bool picture_in_flight(struct jpegd_chn *j)
{
    unsigned long flags;
    spin_lock_irqsave(&j->lock, flags);
    bool busy = j->prepared || j->running;
    spin_unlock_irqrestore(&j->lock, flags);
    return busy;
}

// Reads the next packet into the channel's stream-read records: 0 with a
// packet, -1 without.
static int vdec_jpeg_read_stream(struct vdec_chn *c, struct jpegd_chn *j)
{
    u32 l0, l1;
    memcpy(&l0, j->pkt[0] + VFMW_READ_LEN_OFF, 4);
    if (l0 == 0) {
        if (vdec_read_stream((s32)c->chn_id, j->pkt[0]) != 0)
            return -1;
        if (j->pkt[0][VFMW_READ_LAST_OFF] != 1 && vdec_read_stream((s32)c->chn_id, j->pkt[1]) != 0) {
            if (picture_in_flight(j))
                return -1;
            // Half a packet: give the first piece back.
            memcpy(&l0, j->pkt[0] + VFMW_READ_LEN_OFF, 4);
            struct jpeg_deferred d = {};
            memcpy(&d.rls_kva, j->pkt[0] + VFMW_READ_KVA_OFF, 8);
            d.rls_len = l0;
            defer_push(c, j, &d);
            memset(j->pkt, 0, sizeof(j->pkt));
            return -1;
        }
        memcpy(&l0, j->pkt[0] + VFMW_READ_LEN_OFF, 4);
        memcpy(&l1, j->pkt[1] + VFMW_READ_LEN_OFF, 4);
        if (l0 + l1 != JPEG_EOS_PKT_LEN)
            return 0;
    }
    memcpy(&l0, j->pkt[0] + VFMW_READ_LEN_OFF, 4);
    memcpy(&l1, j->pkt[1] + VFMW_READ_LEN_OFF, 4);
    if (l0 + l1 != JPEG_EOS_PKT_LEN || picture_in_flight(j))
        return 0;
    // A packet of the end-of-stream length is never decoded: it goes back
    // with its out buffer and its picture's mapping.
    struct vdec_out_buf ob;
    copy_vdec_out_buf_data(&ob, j->pkt[0] + VFMW_READ_OUTBUF_OFF);
    u64 kva;
    memcpy(&kva, j->pkt[0] + VFMW_READ_KVA_OFF, 8);
    finish_out_buf(c, j, &ob, kva, l0 + l1);
    jpegd_rotate_buffer_release(c, &ob);
    memset(j->pkt, 0, sizeof(j->pkt));
    return -1;
}

static void record_in_format(struct vdec_chn *c, struct jpegd_dec_ctx *h)
{
    area(h)->last_in_format = h->pic_format;
    (void)c;
}

void jpegd_minus_err_cnt_before_soft_irq(struct vdec_chn *c, u32 reason)
{
    switch (reason) {
    case SOFT_FORMAT: stat_dec(&c->stat.strm_unsp); break;
    case SOFT_SIZE: stat_dec(&c->stat.pic_size_err); break;
    case SOFT_DEC_FAIL: stat_dec(&c->stat.strm_error); break;
    case SOFT_BUF: stat_dec(&c->stat.pic_buf_size_err); break;
    default: break;
    }
    stat_dec(&c->stat.fm_new_pic);
}

// Software completion words of the read-back block: every word is
// written, so no bus-error word of an earlier picture survives.
static void soft_status(struct jpegd_dec_ctx *h, bool ok)
{
    memset(&h->status, 0, sizeof(h->status));
    h->status.finished = ok ? 1 : 0;
    h->status.decode_error = ok ? 0 : 1;
}

// A packet that failed before the engine: an error frame now, or, with a
// picture on the engine, a software failure completed behind it. -14.
static int failure_tail(struct vdec_chn *c, struct jpegd_chn *j, struct jpegd_dec_ctx *h, u32 result)
{
    struct jpegd_area *a = area(h);
    out_buffer_set_dec_res(c->chn_id, a->out_buf.index, result);
    a->result = result;
    // Read before the handle is handed on: once its state says SOFT, the
    // scheduler may complete and release it, and another channel take it.
    u32 reason = a->soft_reason;
    unsigned long flags;
    spin_lock_irqsave(&j->lock, flags);
    bool in_flight = j->running != NULL;
    if (in_flight) {
        // Everything of the handle is written before its state lets the
        // scheduler's query take it.
        restore_eoi_tail(c, h);
        a->soft_timeout = 1;
        soft_status(h, false);
        h->vpu_config.luma_addr = 0;
        area(h)->state = JH_SOFT;
    }
    spin_unlock_irqrestore(&j->lock, flags);
    if (in_flight) {
        jpegd_minus_err_cnt_before_soft_irq(c, reason);
        memset(j->pkt, 0, sizeof(j->pkt));
        auto sched = VDEC_SLOT(QM_ID_CHNL, CHNL_SCHEDULE_AT_ONCE, u32 (*)(u32, u32, u32));
        if (sched)
            sched(JPEG_CHNL_TYPE, dev_of(c->chn_id), c->vf_id);
        return -14;
    }
    a->soft_reason = SOFT_NONE;
    restore_eoi_tail(c, h);
    vdec_receive_chn_frame(c, h, result);
    finish_out_buf(c, j, &a->out_buf, h->dec_word2 ? h->dec_word1 : 0, (u32)h->dec_word2);
    h->dec_word2 = 0;
    jpegd_release_handle_fn rel = JSLOT(J_RELEASE, jpegd_release_handle_fn);
    spin_lock_irqsave(&j->lock, flags);
    j->prepared = NULL;
    spin_unlock_irqrestore(&j->lock, flags);
    if (rel)
        rel(h, c->chn_id);
    else
        VDEC_LOG(3, "check function jpegd_release_handle fail");
    memset(j->pkt, 0, sizeof(j->pkt));
    return -14;
}

static int jpegd_store_last_eight_bytes(struct vdec_chn *c, struct jpegd_dec_ctx *h)
{
    struct jpegd_area *a = area(h);
    if (vdec_chip_type() == 2)
        return 0;
    a->eoi_shift = -1;
    jpegd_check_eoi_fn eoi = JSLOT(J_EOI, jpegd_check_eoi_fn);
    if (!eoi) {
        a->soft_reason = SOFT_FORMAT;
        stat_inc(&c->stat.strm_unsp);
        JPEG_LOG(3, c, " pfn_jpegd_check_eoi func is NULL! goto soft dec [stream len:%u. out format:%u]",
                 h->stream_len, h->vpu_config.out_format);
        return -1;
    }
    s32 shift = (s32)eoi((const u8 *)(uintptr_t)h->vir_addr, h->stream_len);
    if (shift < 0 || (u64)shift + 8 > h->stream_len) {
        JPEG_LOG(6, c, " eoi shift:%d, goto jpegd soft dec [stream len:%u. out format:%u]", shift, h->stream_len,
                 h->vpu_config.out_format);
        return -1;
    }
    a->eoi_shift = shift;
    u8 *p = (u8 *)(uintptr_t)h->vir_addr + shift;
    memcpy(a->eoi_tail, p, 8);
    memset(p, 0, 8);
    return 0;
}

static int vdec_jpeg_is_frame_avalible(struct vdec_chn *c, struct jpegd_dec_ctx *h)
{
    struct jpegd_area *a = area(h);
    struct vdec_frame_size *fs = &c->frame_size;
    u32 f = h->vpu_config.out_format;
    if (fs->width != h->sof.width || fs->height != h->sof.height || fs->format != f || fs->type != PT_JPEG) {
        fs->type = PT_JPEG;
        fs->width = h->sof.width;
        fs->height = h->sof.height;
        fs->format = f;
        fs->bit_flag = 0;
        vdec_update_frame_size(fs, 0);
    }
    stat_set(&c->stat.pic_width, h->sof.width);
    stat_set(&c->stat.pic_height, h->sof.height);
    unsigned long flags;
    vdec_image_lock(c, &flags);
    int r = vdec_buf_is_empty(&c->bufs, VDEC_Q_FREE) ? -1 : 0;
    osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
    (void)a;
    return r;
}

int vdec_jpegd_prepare_decode(s32 idx)
{
    int r = jpeg_check_idx(idx);
    if (r != 0)
        return r;
    struct vdec_chn *c = &g_vdec_chn[idx];
    struct jpegd_chn *j = &g_jchn[idx];
    if (!cmpi_get_module_func_by_id(QM_ID_JPEGD)) {
        JPEG_LOG(4, c, "QM_ID_JPEGD isn't register to cmpi!");
        return -12;
    }
    if (vdec_jpeg_read_stream(c, j) != 0)
        return -11;
    c->stat.proc.jpegd.prepare_read++;
    unsigned long flags;
    spin_lock_irqsave(&j->lock, flags);
    bool have = j->prepared != NULL;
    spin_unlock_irqrestore(&j->lock, flags);
    if (have)
        return 0;
    if (osal_down_trylock(&c->vdec_sem) != 0)
        return -12;
    if (c->state != VDEC_CHN_STATE_CREATED) {
        osal_up(&c->vdec_sem);
        JPEG_LOG(4, c, "state is not created!");
        return -12;
    }
    jpegd_get_handle_fn get = JSLOT(J_GET, jpegd_get_handle_fn);
    if (!get) {
        osal_up(&c->vdec_sem);
        VDEC_LOG(3, "check function jpegd_get_handle fail");
        return -12;
    }
    struct jpegd_dec_ctx *h = get(c->chn_id, c->vf_id);
    if (!h) {
        osal_up(&c->vdec_sem);
        JPEG_LOG(4, c, "get jpegd handle fail!");
        return -12;
    }
    u32 prec = c->prec_mode;
    u32 uid = c->unique_id;
    osal_up(&c->vdec_sem);
    // The record is fresh before the handle is seen as prepared.
    struct jpegd_area *a = area(h);
    memset(a, 0, sizeof(*a));
    // No status word of the handle's last picture survives into this one
    // (a picture ended by the scheduler's watchdog has no read-back).
    memset(&h->status, 0, sizeof(h->status));
    a->state = JH_TAKEN;
    spin_lock_irqsave(&j->lock, flags);
    j->prepared = h;
    spin_unlock_irqrestore(&j->lock, flags);

    // The packet: both pieces' ring positions for the release, the
    // picture's kernel mapping, its out buffer.
    copy_vdec_out_buf_data(&a->out_buf, j->pkt[0] + VFMW_READ_OUTBUF_OFF);
    u32 l0, l1;
    memcpy(&l0, j->pkt[0] + VFMW_READ_LEN_OFF, 4);
    memcpy(&l1, j->pkt[1] + VFMW_READ_LEN_OFF, 4);
    h->chn_id = c->chn_id;
    memcpy(&h->dec_word0, j->pkt[0] + VFMW_READ_IOVA_OFF, 8);
    memcpy(&h->dec_word1, j->pkt[0] + VFMW_READ_KVA_OFF, 8);
    h->dec_word2 = l0 + l1;
    memcpy(&h->dec_word3, j->pkt[0] + VFMW_READ_PTS_OFF, 8);
    h->dec_word4 = 0;
    h->vir_addr = a->out_buf.iova_second;
    h->stream_len = a->out_buf.stream_len;
    struct jpegd_vpu_config *v = &h->vpu_config;
    memset(v, 0, sizeof(*v));
    v->chn_id = c->chn_id;
    v->stream_start = a->out_buf.stream_iova;
    v->stream_end = a->out_buf.stream_iova + h->stream_len;
    v->ring_bus_start = v->stream_start;
    v->ring_bus_end = v->stream_end;
    v->ring_start = h->vir_addr;
    v->ring_end = h->vir_addr + h->stream_len;
    v->out_format = a->out_buf.pixel_format;
    v->dec_word = 0;
    v->smmu.num = c->smmu_rec.num < JPEGD_SMMU_MAX ? c->smmu_rec.num : JPEGD_SMMU_MAX;
    for (u32 i = 0; i < v->smmu.num; i++) {
        v->smmu.entry[i].smmu_id = c->smmu_rec.entry[i].smmu_id;
        v->smmu.entry[i].sid = c->smmu_rec.entry[i].sid;
        v->smmu.entry[i].pasid = c->smmu_rec.entry[i].pasid;
        v->smmu.entry[i].handle = c->smmu_rec.entry[i].handle;
    }
    h->dec_param[0] = g_vdec_mod_param.dynamic_allocate;
    h->dec_param[1] = g_vdec_mod_param.support_progressive;
    a->precision_mode = prec;
    a->unique_id = uid;
    a->eoi_shift = -1;

    if (h->stream_len == JPEG_EOS_PKT_LEN || !h->vir_addr) {
        h->dec_word4 = 1;
        record_in_format(c, h);
        return failure_tail(c, j, h, 1);
    }
    jpegd_parse_fn parse = JSLOT(J_PARSE, jpegd_parse_fn);
    if (!parse) {
        VDEC_LOG(3, "check function jpegd_dec_parse fail");
        return -1;
    }
    a->parse_start = vdec_now_us();
    s32 pr = parse(h);
    a->parse_end = vdec_now_us();
    auto count_failed = [&] {
        stat_inc(&c->stat.discard);
        stat_inc(&c->stat.strm_error);
        a->soft_reason = SOFT_DEC_FAIL;
    };
    if (pr != 0) {
        record_in_format(c, h);
        count_failed();
        return failure_tail(c, j, h, 1);
    }
    // Capability: size, then format (the format may be rewritten).
    record_in_format(c, h);
    if (!jpegd_size_capability_check(c, h->sof.width, h->sof.height, h->stream_len - 8, v->out_format)) {
        a->soft_reason = SOFT_SIZE;
        stat_inc(&c->stat.pic_size_err);
        count_failed();
        return failure_tail(c, j, h, 5);
    }
    if (!vdec_check_jpegd_pixformat_capability(h->pic_format, &v->out_format)) {
        a->soft_reason = SOFT_FORMAT;
        stat_inc(&c->stat.strm_unsp);
        count_failed();
        return failure_tail(c, j, h, 5);
    }
    a->out_buf.pixel_format = v->out_format;
    u64 need = h->sof.width <= 100000 && h->sof.height <= 100000
                   ? jpeg_pic_size(h->sof.width, h->sof.height, v->out_format)
                   : 0;
    u64 avail = rotating(a->out_buf.orientation) ? a->out_buf.before_rotate_size : a->out_buf.buffer_size;
    if (avail < need) {
        stat_inc(&c->stat.pic_buf_size_err);
        JPEG_LOG(3, c, "pix buf %u isn't enough. %u required at least. [stream len:%u. out format:%u]", (u32)avail,
                 (u32)need, h->stream_len - 8, v->out_format);
        a->soft_reason = SOFT_BUF;
        count_failed();
        return failure_tail(c, j, h, 4);
    }
    // The core writes no further than the buffer checked here.
    v->out_size = avail;
    if (jpegd_store_last_eight_bytes(c, h) != 0) {
        count_failed();
        return failure_tail(c, j, h, 1);
    }
    h->core_mode = h->progressive == 0 ? 1 : 0;
    if (vdec_jpeg_is_frame_avalible(c, h) != 0) {
        // The packet stays for the next pass; its tail goes back first.
        restore_eoi_tail(c, h);
        jpegd_release_handle_fn rel = JSLOT(J_RELEASE, jpegd_release_handle_fn);
        if (!rel) {
            VDEC_LOG(3, "check function jpegd_release_handle fail");
            return -1;
        }
        spin_lock_irqsave(&j->lock, flags);
        j->prepared = NULL;
        spin_unlock_irqrestore(&j->lock, flags);
        rel(h, c->chn_id);
        return -13;
    }
    // The packet now belongs to the handle.
    memset(j->pkt, 0, sizeof(j->pkt));
    return 0;
}

// ---------------------------------------------------------------- decoding
static int vdec_jpegd_decode_one_frame(struct vdec_chn *c, struct jpegd_dec_ctx *h)
{
    struct jpegd_area *a = area(h);
    h->vpu_config.luma_addr =
        rotating(a->out_buf.orientation) ? a->out_buf.before_rotate_phy_addr : a->out_buf.buffer_addr;
    jpegd_start_fn start = JSLOT(J_START, jpegd_start_fn);
    if (!start) {
        VDEC_LOG(3, "check function jpegd_start_one_frame fail");
        return -1;
    }
#ifdef ISTROVA_TEST_SEAM
    test_hold_point(c->chn_id, HOLD_BEFORE_PROGRAM);
#endif
    s32 r = start(h, h->core_mode);
    if (r != 0) {
        stat_inc(&c->stat.strm_error);
        JPEG_LOG(4, c, "parse stream fail.ret %d send to soft dec", (int)r);
        a->soft_reason = SOFT_DEC_FAIL;
        return -1;
    }
    a->luma_addr = h->vpu_config.luma_addr;
    a->chroma_addr = h->core_mode ? h->vpu_config.chroma_addr : 0;
    a->luma_stride = h->vpu_config.luma_stride;
    a->chroma_stride = h->vpu_config.chroma_stride;
    a->aligned_height = h->vpu_config.aligned_height;
    unsigned long flags;
    vdec_image_lock(c, &flags);
    if (jpeg_alloc_frame(c, h) != 0)
        JPEG_LOG(4, c, "chn %d alloc frame err!", (int)c->chn_id);
    osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
    return 0;
}

void jpeg_schedule(struct vdec_chn *c)
{
    u32 dev = dev_of(c->chn_id);
    auto ctx_of = VDEC_SLOT(QM_ID_CHNL, CHNL_GET_CTX_BY_TYPE, struct chnl_ctx *(*)(u32, u32));
    struct chnl_ctx *x = ctx_of ? ctx_of(JPEG_CHNL_TYPE, dev) : NULL;
    if (x) {
        unsigned long flags;
        osal_spin_lock_irqsave(&x->lock, &flags);
        x->first_chn = (s32)c->chn_id;
        osal_spin_unlock_irqrestore(&x->lock, &flags);
    }
    auto sched = VDEC_SLOT(QM_ID_CHNL, CHNL_SCHEDULE_AT_ONCE, u32 (*)(u32, u32, u32));
    if (!sched) {
        VDEC_LOG(3, "check function chnl_schedule_at_once fail");
        return;
    }
    sched(JPEG_CHNL_TYPE, dev, c->vf_id);
}

int vdec_jpegd_decoding(struct vdec_chn *c, struct jpegd_chn *j, struct jpegd_dec_ctx *h)
{
    if (!h) {
        JPEG_LOG(3, c, "vdec_jpegd_decode_one_frame: handle null!");
        return -1;
    }
    __atomic_store_n(&g_jpegd_start_time[c->chn_id], vdec_now_us(), __ATOMIC_RELAXED);
    struct jpegd_area *a = area(h);
    int r = vdec_jpegd_decode_one_frame(c, h);
    if (h->core_mode == 1 && r != 0) {
        JPEG_LOG(6, c, "decode incomplete, goto soft dec: jpegd stream idx:%d", (int)a->out_buf.index);
        out_buffer_set_dec_res(c->chn_id, a->out_buf.index, 1);
    }
    if (r != 0) {
        restore_eoi_tail(c, h);
        jpegd_minus_err_cnt_before_soft_irq(c, a->soft_reason);
    }
    unsigned long flags;
    spin_lock_irqsave(&j->lock, flags);
    if (h->core_mode == 1 && r == 0) {
        area(h)->state = JH_READY;
    } else if (r == 0) {
        // A progressive picture: its frame is the application's to decode.
        a->soft_timeout = 0;
        soft_status(h, true);
        a->soft_reason = SOFT_NONE;
        area(h)->state = JH_SOFT;
    } else {
        a->soft_timeout = 1;
        soft_status(h, false);
        area(h)->state = JH_SOFT;
    }
    spin_unlock_irqrestore(&j->lock, flags);
    jpeg_schedule(c);
    return 0;
}
