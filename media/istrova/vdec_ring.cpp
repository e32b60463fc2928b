// The stream ring and the index ring of a channel: ring arithmetic, the
// writer's copies with end codes and index entries, the commit, and the
// reader's frame reads and releases.
#include <linux/module.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "kaspind_ddr.h"
#include "marlusk.h"
#include "vdec_internal.h"

static_assert(sizeof(struct pts_index) == VDEC_PTS_INDEX_LEN, "index entry");
static_assert(offsetof(struct valg_cb, rd_head) == 64, "ring positions in lines of their own");
static_assert(offsetof(struct valg_cb, wr_head) == 256, "ring positions in lines of their own");
static_assert(sizeof(struct valg_cb) <= VDEC_PTS_CB_LEN, "control block");

#define MARKER 'Q', 'V', 'P', 'I', 'C', 'E', 'N', 'D'
static const u8 g_h264_end_code_of_pic[15] = {0, 0, 1, 0x1E, MARKER, 0, 0, 1};
static const u8 g_hevc_end_code_of_pic[16] = {0, 0, 1, 0x60, 0x01, MARKER, 0, 0, 1};
static const u8 g_h264_end_code_of_stm[15] = {0, 0, 1, 0x0B, MARKER, 0, 0, 1};
static const u8 g_hevc_end_code_of_stm[16] = {0, 0, 1, 0x62, 0x01, MARKER, 0, 0, 1};

// The last bytes of a picture, its end code among them, come in a read of
// their own.
#define VDEC_READ_TAIL 30u

// ---------------------------------------------------------------- ring arithmetic
void valg_cb_init(struct valg_cb *cb, u64 dev_base, u64 vir_base, u32 len, u32 reserve)
{
    memset(cb, 0, sizeof(*cb));
    cb->dev_base = dev_base;
    cb->buf_len = len;
    cb->reserve = reserve;
    cb->p_rd_head = &cb->rd_head;
    cb->p_rd_tail = &cb->rd_tail;
    cb->p_wr_head = &cb->wr_head;
    cb->p_wr_tail = &cb->wr_tail;
    cb->vir_base = vir_base;
}

static u32 rd(const u32 *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
static void wr(u32 *p, u32 v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

u32 valg_cb_used(const struct valg_cb *cb)
{
    u32 h = rd(cb->p_rd_head), t = rd(cb->p_wr_tail);
    return h <= t ? t - h : cb->buf_len + t - h;
}

u32 valg_cb_free(const struct valg_cb *cb)
{
    u32 t = rd(cb->p_rd_tail), h = rd(cb->p_wr_head);
    s64 f = t <= h ? (s64)cb->buf_len - h + t - cb->reserve : (s64)t - h - cb->reserve;
    return f > 0 ? (u32)f : 0;
}

int valg_cb_update_wr_head_ex(struct valg_cb *cb, u32 n)
{
    if (!cb)
        return -1;
    u32 h = *cb->p_wr_head, t = rd(cb->p_rd_tail);
    u64 nh = (u64)h + n;
    if (h >= t) {
        if (nh > cb->buf_len) {
            VALG_LOG(3, "warp buffer operate error, buffer len %d: data len %d:", (int)(t - h), (int)n);
            return -1;
        }
        wr(cb->p_wr_head, nh == cb->buf_len ? 0 : (u32)nh);
        return 0;
    }
    if (nh > t) {
        VALG_LOG(3, "buffer operate error, buffer len %d: data len %d:", (int)(t - h), (int)n);
        return -1;
    }
    wr(cb->p_wr_head, (u32)nh);
    return 0;
}

void valg_cb_write_pack(struct valg_cb *cb, const void *src, u32 n)
{
    if (!cb) {
        VALG_LOG(3, "buf is nullptr");
        return;
    }
    u8 *base = (u8 *)(uintptr_t)cb->vir_base;
    u32 h = *cb->p_wr_head;
    u32 first = n <= cb->buf_len - h ? n : cb->buf_len - h;
    memcpy(base + h, src, first);
    (void)valg_cb_update_wr_head_ex(cb, first);
    if (first < n) {
        memcpy(base + *cb->p_wr_head, (const u8 *)src + first, n - first);
        (void)valg_cb_update_wr_head_ex(cb, n - first);
    }
}

int valg_cb_write_pack_user(struct valg_cb *cb, const void *usrc, u32 n)
{
    if (!cb) {
        VALG_LOG(3, "buf is nullptr");
        return -1;
    }
    if (!usrc) {
        VALG_LOG(3, "src is nullptr");
        return -1;
    }
    u8 *base = (u8 *)(uintptr_t)cb->vir_base;
    u32 h = *cb->p_wr_head;
    u32 first = n <= cb->buf_len - h ? n : cb->buf_len - h;
    if (n - first > cb->buf_len)
        return -1;
    if (osal_copy_from_user(base + h, usrc, first) != 0)
        return -1;
    if (first < n && osal_copy_from_user(base, (const u8 *)usrc + first, n - first) != 0)
        return -1;
    // The head moves only once every byte is in.
    if (valg_cb_update_wr_head_ex(cb, first) != 0)
        return -1;
    if (first < n && valg_cb_update_wr_head_ex(cb, n - first) != 0)
        return -1;
    return 0;
}

// ---------------------------------------------------------------- ends and commit
static void write_entry(struct vdec_chn *c, u64 pts, u32 display, const struct vdec_out_buf *ob)
{
    struct pts_index e;
    memset(&e, 0, sizeof(e));
    e.pts = pts;
    u32 h = *c->stream_cb->p_wr_head;
    e.vir_addr = c->stream_cb->vir_base + h;
    e.dev_addr = c->stream_cb->dev_base + h;
    e.display = display;
    copy_vdec_out_buf_data(e.out_buf, ob);
    valg_cb_write_pack(c->pts_cb, &e, sizeof(e));
    c->stat.index_num++;
}

void vdec_frame_copy_end_code(struct vdec_chn *c, const struct vdec_stream *s, struct vdec_out_buf *ob)
{
    if (c->video_chn) {
        const u8 *code = c->attr.type == PT_H265 ? g_hevc_end_code_of_pic : g_h264_end_code_of_pic;
        u32 len = c->attr.type == PT_H265 ? sizeof(g_hevc_end_code_of_pic) : sizeof(g_h264_end_code_of_pic);
        valg_cb_write_pack(c->stream_cb, code, len);
        c->stat.vdec_num++;
        c->stat.vdec_len += len;
    }
    if (*c->stream_cb->p_wr_head != *c->stream_cb->p_wr_tail) {
        ob->index_time_us = vdec_now_us();
        write_entry(c, s->pts, s->display, ob);
        VDEC_CHN_LOG(6, c, "[OutBuf] send stream, index = %d, pts_index.vir_addr = %pK", (int)ob->index,
                     (void *)(uintptr_t)(c->stream_cb->vir_base + *c->stream_cb->p_wr_head));
    }
}

void vdec_stream_copy_end_code(struct vdec_chn *c, struct vdec_out_buf *ob)
{
    c->stat.eos_num++;
    const u8 *code = c->attr.type == PT_H265 ? g_hevc_end_code_of_stm : g_h264_end_code_of_stm;
    u32 len = c->attr.type == PT_H265 ? sizeof(g_hevc_end_code_of_stm) : sizeof(g_h264_end_code_of_stm);
    valg_cb_write_pack(c->stream_cb, code, len);
    write_entry(c, VDEC_PTS_EOS, 0, ob);
    VDEC_CHN_LOG(6, c, "[OutBuf] send end code, index = %d, pts_index.vir_addr = %pK", (int)ob->index,
                 (void *)(uintptr_t)(c->stream_cb->vir_base + *c->stream_cb->p_wr_head));
}

void vdec_commit(struct vdec_chn *c)
{
    struct valg_cb *s = c->stream_cb;
    if (s) {
        u8 *base = (u8 *)(uintptr_t)s->vir_base;
        u32 t = *s->p_wr_tail, h = *s->p_wr_head;
        if (t < h) {
            osal_flush_dcache_area(base + t, h - t);
        } else if (t > h) {
            osal_flush_dcache_area(base + t, s->buf_len - t);
            osal_flush_dcache_area(base, h);
        } else {
            osal_flush_dcache_area(base, s->buf_len);
        }
    } else {
        VDEC_CHN_LOG(3, c, "stream_buf is nullptr");
    }
    // The index ring first: a reader that sees the bytes sees their entry.
    wr(c->pts_cb->p_wr_tail, *c->pts_cb->p_wr_head);
    osal_isb();
    osal_dsb();
    osal_dmb();
    if (s)
        wr(s->p_wr_tail, *s->p_wr_head);
}

// ---------------------------------------------------------------- events
void vdec_submit_event(struct vdec_chn *c, u32 sub_event)
{
    u8 msg[40] = {0};
    memcpy(msg, &c->user_data, 8);
    memcpy(msg + 36, &c->usr_chn_id, 4);
    u8 ev[DVPP_SCHED_EVENT_SIZE] = {0};
    u32 pid = c->pid, id = c->send_timer_on ? 21u : 1u, len = sizeof(msg);
    u64 addr = (u64)(uintptr_t)msg;
    memcpy(ev + DVPP_EVENT_PID_OFF, &pid, 4);
    memcpy(ev + DVPP_EVENT_ID_OFF, &id, 4);
    memcpy(ev + DVPP_EVENT_SUBID_OFF, &sub_event, 4);
    memcpy(ev + DVPP_EVENT_MSG_LEN_OFF, &len, 4);
    memcpy(ev + DVPP_EVENT_MSG_OFF, &addr, 8);
    int r = sched_submit_event(c->chn_id / VDEC_CHN_PER_DEV, ev);
    if (r != 0)
        VDEC_CHN_LOG(3, c, "submit event %u fail, ret %d", sub_event, r);
}

// ---------------------------------------------------------------- reads and releases
static int read_frame(struct vdec_chn *c, u32 total, u32 tail, u8 *rec, bool *not_full)
{
    struct valg_cb *s = c->stream_cb, *p = c->pts_cb;
    if (!c->cur_pts_index) {
        if (valg_cb_used(p) < VDEC_PTS_INDEX_LEN) {
            VDEC_CHN_LOG(4, c, "PTS index buf is empty");
            return (int)VDEC_ERR_BUF_EMPTY;
        }
        c->cur_pts_index = (u8 *)(uintptr_t)(p->vir_base + rd(p->p_rd_head));
    }
    struct pts_index *e = (struct pts_index *)c->cur_pts_index;
    u32 rh = rd(s->p_rd_head), wt = rd(s->p_wr_tail);
    u64 end = e->dev_addr, cur = s->dev_base + rh;
    if (end < cur && total < tail)
        VDEC_CHN_LOG(4, c, "PTS index data is not coherence with stream data, total_len:0x%x, tail_len:0x%x, PTS=%llu",
                     total, tail, (unsigned long long)e->pts);
    u32 n;
    if (cur < end) {
        if (cur + total < end) {
            VDEC_CHN_LOG(3, c, "rh:0x%x,rt:0x%x,wh:0x%x,wt:0x%x,len:0x%x. PTS=%llu", rh, rd(s->p_rd_tail),
                         rd(s->p_wr_head), wt, total, (unsigned long long)e->pts);
            return -1;
        }
        n = (u32)(end - cur);
    } else if (cur > end) {
        if (s->dev_base + wt < end) {
            VDEC_CHN_LOG(3, c, "rh:%d,rt:%d,wh:%d,wt:%d", (int)rh, (int)rd(s->p_rd_tail), (int)rd(s->p_wr_head),
                         (int)wt);
            VDEC_CHN_LOG(3, c, "read frame CB error");
            return (int)VDEC_ERR_BADADDR;
        }
        n = tail;
    } else {
        VDEC_CHN_LOG(3, c, "rh:%d,rt:%d,wh:%d,wt:%d", (int)rh, (int)rd(s->p_rd_tail), (int)rd(s->p_wr_head), (int)wt);
        VDEC_CHN_LOG(3, c, "read frame CB error");
        return (int)VDEC_ERR_BADADDR;
    }
    if (c->video_chn && n > VDEC_READ_TAIL)
        n -= VDEC_READ_TAIL;
    if (n > total) {
        if (rh <= wt)
            VALG_LOG(3, "VALG_CB_Read rd_head:%u wr_tail:%u rh:%u", rh, wt, n);
        else
            VALG_LOG(3, "VALG_CB_Read buf_len:%u wr_tail:%u rh:%u", s->buf_len, wt, n);
        VDEC_CHN_LOG(3, c, "read buffer error");
        return -1;
    }
    u32 nrh = rh + n == s->buf_len ? 0 : rh + n;
    bool finished = s->dev_base + (nrh == 0 ? s->buf_len : nrh) == end || s->dev_base + nrh == end;
    if (finished) {
        // The entry must be committed before anything moves.
        if (valg_cb_used(p) < VDEC_PTS_INDEX_LEN) {
            VDEC_CHN_LOG(3, c, "read frame pts_index_buf error");
            return -1;
        }
    }
    u64 devaddr = s->dev_base ? s->dev_base + rh : 0;
    memcpy(rec + VFMW_READ_IOVA_OFF, &devaddr, 8);
    memcpy(rec + VFMW_READ_LEN_OFF, &n, 4);
    memcpy(rec + VFMW_READ_DISPLAY_OFF, &e->display, 4);
    u64 kva = s->vir_base + rh;
    memcpy(rec + VFMW_READ_KVA_OFF, &kva, 8);
    memcpy(rec + VFMW_READ_PTS_OFF, &e->pts, 8);
    copy_vdec_out_buf_data(rec + VFMW_READ_OUTBUF_OFF, e->out_buf);
    wr(s->p_rd_head, nrh);
    VDEC_CHN_LOG(6, c, "[OutBuf] read stream, index = %d, pts_index.vir_addr = %pK",
                 (int)((struct vdec_out_buf *)e->out_buf)->index, (void *)e);
    // The output format of a JPEG picture decides its decoding; a video
    // channel's word keeps its error threshold.
    if (!c->video_chn)
        c->chn_param.word2 = ((struct vdec_out_buf *)e->out_buf)->pixel_format;
    if (finished) {
        u32 ph = rd(p->p_rd_head) + VDEC_PTS_INDEX_LEN;
        ph = ph >= p->buf_len ? ph - p->buf_len : ph;
        wr(p->p_rd_head, ph);
        u64 t = vdec_now_us();
        memcpy(rec + 232, &t, 8);
        u32 pt = rd(p->p_rd_tail) + VDEC_PTS_INDEX_LEN;
        pt = pt >= p->buf_len ? pt - p->buf_len : pt;
        wr(p->p_rd_tail, pt);
        if (c->stream_full) {
            c->stream_full = 0;
            c->stat.input_full = 0;
            *not_full = true;
        }
        if (!c->video_chn)
            osal_atomic_dec_return(&c->jpegd_send_count);
        osal_wakeup(&c->wait_stream);
        rec[VFMW_READ_LAST_OFF] = 1;
        c->cur_pts_index = NULL;
    }
    return 0;
}

static int check_reader_index(s32 idx)
{
    if (idx < 0) {
        VDEC_LOG(3, "vdec chnl has not been created");
        return (int)VDEC_ERR_UNEXIST;
    }
    if ((u32)idx >= vdec_chn_bound()) {
        VDEC_LOG(3, "device id %d is out of range[0, %d)", idx / (int)VDEC_CHN_PER_DEV, (int)vdec_device_num());
        return (int)VDEC_ERR_INVALID_DEVID;
    }
    return 0;
}

int vdec_read_stream(s32 idx, void *rec_v)
{
    int r = check_reader_index(idx);
    if (r != 0)
        return r;
    if (!rec_v)
        return (int)VDEC_ERR_NULL_PTR;
    u8 *rec = (u8 *)rec_v;
    struct vdec_chn *c = &g_vdec_chn[idx];
    dvpp_lp_up_ddr((u32)idx / VDEC_CHN_PER_DEV);
    unsigned long flags;
    osal_spin_lock_irqsave(&c->stream_spin_lock, &flags);
    c->stat.fm_get_try++;
    if (c->state != VDEC_CHN_STATE_CREATED) {
        osal_spin_unlock_irqrestore(&c->stream_spin_lock, &flags);
        return (int)VDEC_ERR_UNEXIST;
    }
    memset(rec, 0, VDEC_STREAM_READ_LEN);
    if (!c->stream_cb || !c->pts_cb) {
        osal_spin_unlock_irqrestore(&c->stream_spin_lock, &flags);
        VDEC_CHN_LOG(3, c, "vdec_chn->stream_buf is null pointer.");
        return (int)VDEC_ERR_NULL_PTR;
    }
    u32 total = valg_cb_used(c->stream_cb);
    if (total == 0) {
        osal_spin_unlock_irqrestore(&c->stream_spin_lock, &flags);
        return (int)VDEC_ERR_BUF_EMPTY;
    }
    u32 rh = rd(c->stream_cb->p_rd_head);
    u32 tail = c->stream_cb->buf_len - rh;
    bool not_full = false;
    r = read_frame(c, total, tail < total ? tail : total, rec, &not_full);
    if (r != 0) {
        osal_spin_unlock_irqrestore(&c->stream_spin_lock, &flags);
        return r;
    }
    u32 len;
    memcpy(&len, rec + VFMW_READ_LEN_OFF, 4);
    c->stat.fm_get_num++;
    c->stat.fm_get_len += len;
    c->stat.fm_lst_get = len;
    osal_spin_unlock_irqrestore(&c->stream_spin_lock, &flags);
    if (not_full && ((c->tandra_mode == 1 && c->video_chn) || c->send_timer_on)) {
        c->stat.not_full_events++;
        vdec_submit_event(c, 64);
    }
    return 0;
}
EXPORT_SYMBOL(vdec_read_stream);

int vdec_release_stream(s32 idx, void *rec_v)
{
    int r = check_reader_index(idx);
    if (r != 0)
        return r;
    if (!rec_v)
        return (int)VDEC_ERR_NULL_PTR;
    const u8 *rec = (const u8 *)rec_v;
    struct vdec_chn *c = &g_vdec_chn[idx];
    u32 len;
    u64 kva;
    memcpy(&len, rec + VFMW_READ_LEN_OFF, 4);
    memcpy(&kva, rec + VFMW_READ_KVA_OFF, 8);
    unsigned long flags;
    osal_spin_lock_irqsave(&c->stream_spin_lock, &flags);
    c->stat.fm_rls_num++;
    c->stat.fm_rls_len += len;
    if (c->state != VDEC_CHN_STATE_CREATED || !c->stream_cb) {
        osal_spin_unlock_irqrestore(&c->stream_spin_lock, &flags);
        return 0;
    }
    struct valg_cb *s = c->stream_cb;
    u32 rt = rd(s->p_rd_tail), rh = rd(s->p_rd_head);
    if (kva != s->vir_base + rt) {
        VDEC_CHN_LOG(3, c, "release packet error, len=%d", (int)len);
        c->stat.fm_rls_fail++;
        osal_spin_unlock_irqrestore(&c->stream_spin_lock, &flags);
        return -1;
    }
    // Read but not yet released: from rd_tail up to rd_head.
    u32 outstanding = rt <= rh ? rh - rt : s->buf_len - rt + rh;
    int result = -1;
    if (len <= outstanding && len <= s->buf_len) {
        u32 nt = rt + len;
        wr(s->p_rd_tail, nt >= s->buf_len ? nt - s->buf_len : nt);
        result = 0;
    }
    bool event = false;
    if (c->stream_full && c->video_chn && vdec_out_buffer_is_full(c->chn_id) != 0 &&
        vdec_error_out_buffer_is_full(c->chn_id) != 0) {
        c->stream_full = 0;
        c->stat.input_full = 0;
        event = c->tandra_mode == 1;
    }
    osal_wakeup(&c->wait_stream);
    osal_spin_unlock_irqrestore(&c->stream_spin_lock, &flags);
    if (event) {
        c->stat.not_full_events++;
        vdec_submit_event(c, 64);
    }
    return result;
}
EXPORT_SYMBOL(vdec_release_stream);

void wake_up_stream(s32 idx)
{
    struct vdec_chn *c = vdec_get_chn_ctx(idx);
    if (c)
        osal_wakeup(&c->wait_stream);
}

// ---------------------------------------------------------------- a channel's buffers
int vdec_release_ref_vbs(struct vdec_chn *c, const char *no_slot, const char *held)
{
    int (*user_sub)(u32, u64, u32) = VDEC_SLOT(QM_ID_VB, 17, int (*)(u32, u64, u32));
    for (u32 i = 0; i < VDEC_REF_NUM; i++) {
        struct vdec_vb_record *e = &c->ref_vb[i];
        if (!e->pic.phys)
            continue;
        if (!user_sub) {
            VDEC_CHN_LOG(3, c, "%s", no_slot);
            return (int)VDEC_ERR_NOT_READY;
        }
        // The last firmware use of a reference picture ends the block.
        bool last = false;
        if (vdec_blk_last_use(e->pic.pool_id, e->pic.phys, 17, &last) && last && c->vb_cnt)
            c->vb_cnt--;
        user_sub(e->pic.pool_id, e->pic.phys, 17);
        if (e->pmv_flag == 1)
            user_sub(e->pmv.pool_id, e->pmv.phys, 17);
        memset(e, 0, sizeof(*e));
        VDEC_CHN_LOG(4, c, "%s", held);
    }
    return 0;
}

int vdec_free(struct vdec_chn *c)
{
    unsigned long flags;
    vdec_image_lock(c, &flags);
    vdec_buf_clean_up_with_vb(c, true);
    osal_spin_unlock_irqrestore(&c->image_spin_lock, &flags);
    vdec_buf_release(&c->bufs);
    vdec_free_stream_buffer(c);
    vdec_free_pts_index_buffer(c);
    int r = vdec_release_ref_vbs(c, "check function vb_user_sub fail",
                                 "vfmw destroy chn have not call set_ref to subtract vb yet.");
    if (r != 0)
        return r;
    if (g_vdec_mod_param.vb_source == 2 && (c->pic_pool_id != 0xFFFFFFFFu || c->pmv_pool_id != 0xFFFFFFFFu)) {
        int (*destroy_pool)(u32) = VDEC_SLOT(QM_ID_VB, 1, int (*)(u32));
        if (!destroy_pool) {
            VDEC_CHN_LOG(3, c, "check function vb_destroy_pool fail");
            return (int)VDEC_ERR_NOT_READY;
        }
        if (c->video_chn && c->pic_pool_id != 0xFFFFFFFFu) {
            if (destroy_pool(c->pic_pool_id) != 0) {
                VDEC_CHN_LOG(3, c, "destroy pic vb pool fail!");
                return (int)VDEC_ERR_BUSY;
            }
            c->pic_pool_id = 0xFFFFFFFFu;
        }
        if (c->pmv_pool_id != 0xFFFFFFFFu) {
            if (destroy_pool(c->pmv_pool_id) != 0) {
                VDEC_CHN_LOG(3, c, "destroy tmv vb pool fail!");
                return (int)VDEC_ERR_BUSY;
            }
            c->pmv_pool_id = 0xFFFFFFFFu;
        }
    }
    if (c->tandra_entries) {
        osal_vfree(c->tandra_entries);
        c->tandra_entries = NULL;
    }
    return 0;
}
