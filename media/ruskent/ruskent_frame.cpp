// Frame start and interrupt end: per-picture bookkeeping, the header
// record into the ring or the zero-copy buffer, the register write and
// read-back calls, the classification of an interrupt with the commit or
// roll-back of the rings, set completion, profiling and the proc entry.
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/string.h>

#include "kaspind_bbox.h"
#include "ruskent_internal.h"
#include "ulvaris.h"

// Carries each picture through the driver and decides when its bytes become part of the stream. A
// start call places the header at wr_head, a second call gives the core a window behind it, and
// the interrupt call classifies the result, using the status passed through jpege_read_regs.
// Positions ahead of wr_tail are provisional: wr_tail follows wr_head only when the last picture
// of a set ends well, and until then a failure can move wr_head back. Channel state is shared
// under the channel's lock, while the reports take g_jpege_sem first and then that lock for a
// short copy.
u32 g_jpege_hard_time[JPEGE_MAX_CHN];

// Indexed directly by the pixel format code, so the order is fixed: code 2 shows YVU420SP and code
// 7 shows YUYV_422.
static const char *const g_str_pic_type[] = {"YUV__400", "YUV420SP", "YVU420SP", "YUV422SP", "YVU422SP", "YUV444SP",
                                             "YVU444SP", "YUYV_422", "UYVY_422", "YVYU_422", "VYUY_422"};
static const char *const g_str_bool_name[] = {"N", "Y"};

// Folds every nonzero value to index 1, so a flag holding 2 still reads "Y" and cannot index past
// the two names.
static const char *boolname(u32 v) { return g_str_bool_name[v ? 1 : 0]; }

// Tells whether the current picture closes its set. The answer depends on the coding order: a
// sequence with a thumbnail runs 0, 3, 1, 2, other sets run 3 (if there is a thumbnail), 0, 1, 2.
// With mpf_cnt 0, a sequence with a thumbnail therefore ends at index 3, and other sets end at
// index 0. With mpf_cnt 2, both end at index 2.
u32 jpege_check_encode_finish(const struct jpege_chn_ctx *c)
{
    u32 n = c->mpf_cnt, q = c->queue_idx;
    if (n > 1 && q == 2)
        return 1;
    if (c->seq && c->dcf)
        return (n == 0 && q == 3) || (n == 1 && q == 1);
    return (n == 0 && q == 0) || (n == 1 && q == 1);
}

// Accepts the two 4:2:0 semi-planar codes and the four packed 4:2:2 codes; 0 and 3 to 6 have names
// in the table above but are not accepted.
static bool valid_fmt(u32 f) { return f == 1 || f == 2 || (f >= 7 && f <= 10); }

// Writes the current picture's record (head, pad, header bytes) at
// wr_head; -1 and nothing written when the ring has no room for it.
static int write_header_record(struct jpege_chn_ctx *c)
{
    struct valg_cb *s = c->strm_cb;
    if (s->wr_head >= s->buf_len) {
        s->wr_head = 0;
        s->wr_tail = 0;
    }
    struct jpege_pic_param_pack *pk = &c->pack;
    u32 len = pk->head.len;
    // Needs strictly more room than the record takes: with 704 bytes free, a 704-byte record is
    // refused.
    if (valg_free_space(s) <= len) {
        JPEGE_LOG(3, "strm_buf_free_len:%u is less than wr_len:%u", valg_free_space(s), len);
        return -1;
    }
    u8 buf[64 + 64 + JPEGE_HDR_AREA];
    // Works on a copy of the head, so that clearing the reserved bytes leaves the one in c->pack
    // as it was.
    struct jpege_pack_head h = pk->head;
    memset(h.rsv, 0, sizeof(h.rsv));
    memcpy(buf, &h, 64);
    memset(buf + 64, 0, pk->head.pad);
    memcpy(buf + 64 + pk->head.pad, pk->data, len - 64 - pk->head.pad);
    // Remembered before the write moves wr_head, because the interrupt later patches the coded
    // length into this record.
    c->cur_head = s->wr_head;
    if (valg_write(s, buf, len) != 0)
        return -1;
    // Counts only real header bytes: a len of 704 with a pad of 17 gives 704 - 64 - 17 = 623. The
    // interrupt adds the coded length to this for the picture's size.
    c->hdr_bytes = len - 64 - pk->head.pad;
    return 0;
}

// Prepares one picture under the channel lock, and sets rec->started only after the header has
// been placed or, in zero-copy mode, the output moved behind it. Argument errors before the lock
// leave the channel and its counters alone; later failures count the picture as dropped and return
// -1.
s32 jpege_start_one_frame(s32 chn, struct jpege_start_rec *rec)
{
    if (chn < 0 || (u32)chn >= JPEGE_MAX_CHN)
        return (s32)JPEGE_ERR_CHN_ID;
    if (!rec)
        return (s32)JPEGE_ERR_NULL;
    struct jpege_chn_ctx *c = g_jpege_chn_ctx[chn];
    if (!c)
        return (s32)JPEGE_ERR_UNEXIST;
    const auto *pic = (const struct jpege_frame_info *)(uintptr_t)rec->pic;
    if (!pic)
        return (s32)JPEGE_ERR_NULL;
    rec->started = 0;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    // The table was read before the lock was taken, so the entry is compared again before any
    // channel state changes.
    if (g_jpege_chn_ctx[chn] != c) {
        spin_unlock_irqrestore(&c->lock, flags);
        return (s32)JPEGE_ERR_UNEXIST;
    }
    c->dcf = rec->dcf;
    c->st.received++;
    c->seq = rec->seq;
    c->mpf_cnt = pic->mpf_cnt;
    c->queue_idx = rec->queue_idx;
    c->cfg.queue_idx = rec->queue_idx;
    // Finds the first picture of a set, where the sizes and the error mark of the previous set are
    // cleared. Outside a sequence, a main picture with a thumbnail is not the first: its thumbnail
    // (index 3) came before it, and clearing here would lose that thumbnail's size and error.
    bool set_begins = c->seq ? rec->queue_idx == 0 : (rec->queue_idx == 3 || (rec->queue_idx == 0 && c->dcf == 0));
    if (set_begins) {
        c->dcf_size = c->mpf_extra = c->main_size = c->mpf0_size = c->mpf1_size = 0;
        c->set_err = 0;
    }
    // An unaccepted format is only logged at this point, and last_fmt keeps its previous value for
    // the proc table.
    if (valid_fmt(pic->pixel_format))
        c->st.last_fmt = pic->pixel_format;
    else
        JPEGE_LOG(3, "invalid pixel_format: %d ", (int)pic->pixel_format);
    struct valg_cb *s = c->strm_cb;
    // When the main picture arrives with a size other than the channel's, the write position may
    // go back to the last committed one, provided jpege_check_rollback_stream_buffer agrees by
    // returning 1.
    if ((pic->width != c->attr.pic_width || pic->height != c->attr.pic_height) && rec->queue_idx == 0 &&
        !c->zero_copy && jpege_check_rollback_stream_buffer(c) == 1)
        s->wr_head = s->wr_tail;
    jpege_valid_user_param(c);
    c->osd_pending = pic->osd_present ? pic->osd_info + 8 : 0;
    if (c->zero_copy) {
        c->zc_virt = pic->zc_virt;
        c->zc_phys = pic->zc_phys;
        c->zc_size = pic->zc_size;
    }
    s32 ret = 0;
    // Saved before the start step below, so that coding this picture again can put the user data
    // ring's rd_head back.
    c->pic_ud = c->ud_cb.rd_head;
    if (jpege_pic_start_ctrl_snap(c, rec) != 0) {
        c->st.dropped++;
        c->st.start_failed++;
        if (!c->zero_copy && !jpege_check_encode_finish(c))
            s->wr_head = s->wr_tail;
        ret = -1;
        goto out;
    }
    if (c->zero_copy) {
        if (c->pack.head.len > c->zc_size) {
            JPEGE_LOG(3, "out stream buffer length is not enough");
            c->st.dropped++;
            ret = -1;
            goto out;
        }
        // The core writes behind the header. Address and length move by the same amount, so the
        // end of the output window stays where it was.
        c->cfg.out_addr += c->pack.head.len;
        c->cfg.out_len -= c->pack.head.len;
        // Takes off the pad only, whereas the ring path also takes off the 64-byte head.
        c->hdr_bytes = c->pack.head.len - c->pack.head.pad;
    } else {
        // The position to return to if this picture has to be coded again. For the main picture of
        // a sequence with a thumbnail it stays in front of the kept area, because the repeated
        // start reserves that area anew.
        c->pic_wr = s->wr_head;
        if (c->seq && rec->dcf) {
            if (rec->queue_idx == 0) {
                // The thumbnail's area is kept free in front of the main
                // picture; it must fit with the reserve.
                if (valg_free_space(s) <= JPEGE_DCF_AREA) {
                    JPEGE_LOG(3, "strm_buf_free_len:%u is less than wr_len:%u", valg_free_space(s), JPEGE_DCF_AREA);
                    c->st.dropped++;
                    s->wr_head = s->wr_tail;
                    ret = -1;
                    goto out;
                }
                c->dcf_start = s->wr_head;
                s->wr_head = valg_advance(s, s->wr_head, JPEGE_DCF_AREA);
                c->main_start = s->wr_head;
                // A provisional value; the interrupt moves it to the real end once the main
                // picture has been coded.
                c->main_end = s->wr_head;
            } else if (rec->queue_idx == 3) {
                s->wr_head = c->dcf_start;
            } else if (rec->queue_idx == 1) {
                // Later pictures go on behind the main picture, even if wr_head was left inside
                // the thumbnail's area.
                s->wr_head = c->main_end;
            }
            // wr_head has just been moved for these pictures, so the return position is taken
            // again. Without this, a repeat would start from the place before the move.
            if (rec->queue_idx != 0)
                c->pic_wr = s->wr_head;
        }
        if (write_header_record(c) != 0) {
            c->st.dropped++;
            s->wr_head = s->wr_tail;
            ret = -1;
            goto out;
        }
        // Kept apart from cur_head, which the following pictures overwrite, because the main
        // picture's MP entries are filled in only at the end of the set.
        if (rec->queue_idx == 0)
            c->main_head = c->cur_head;
    }
    rec->started = 1;
out:
    spin_unlock_irqrestore(&c->lock, flags);
    return ret;
}

// Works out where the core may write and how much, then programs it. It must follow a successful
// start, since the window begins at the wr_head left behind the header. The lock is held across
// the register write, so the ring positions cannot change between the calculation and its use.
s32 jpege_config_regs(s32 chn, u32, u64 enc_base)
{
    u32 err;
    struct jpege_chn_ctx *c = jpege_chn_get(chn, &err);
    if (!c)
        return (s32)err;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    u64 out;
    u32 len;
    if (c->zero_copy) {
        out = c->cfg.out_addr;
        len = c->cfg.out_len;
        JPEGE_LOG(6, "output buffer virt_addr:0x%pK, buf_size:%u", (void *)(uintptr_t)out, len);
    } else {
        struct valg_cb *s = c->strm_cb;
        out = s->phys_base + s->wr_head;
        // The window ends where the reserve in front of rd_tail begins.
        if (s->rd_tail > s->wr_head) {
            // Example: with wr_head 1000, rd_tail 5000 and reserve 256 the window is 4000 - 256 =
            // 3744 bytes. A gap no larger than the reserve gives 0 rather than wrapping below
            // zero.
            u32 gap = s->rd_tail - s->wr_head;
            len = gap > s->reserve ? gap - s->reserve : 0;
        } else {
            // The free space runs to the end of the buffer, and equal positions are treated as an
            // empty ring. The reserve may itself reach back over the buffer's start: with buf_len
            // 10000, wr_head 8000, rd_tail 100 and reserve 256, 156 bytes of it lie at the end,
            // leaving 2000 - 156 = 1844.
            len = s->buf_len - s->wr_head;
            if (s->rd_tail < s->reserve) {
                u32 short_by = s->reserve - s->rd_tail;
                len = len > short_by ? len - short_by : 0;
            }
        }
        // The thumbnail of a sequence is coded into the area kept in front
        // of its main picture, which it must not write over.
        if (c->seq && c->dcf && c->queue_idx == 3) {
            // Distance to the main picture, also across the wrap: with buf_len 10000, wr_head 9000
            // and main_start 500 it is 1000 + 500 = 1500.
            u32 room = c->main_start >= s->wr_head ? c->main_start - s->wr_head
                                                   : s->buf_len - s->wr_head + c->main_start;
            if (len > room)
                len = room;
        }
        JPEGE_LOG(6, "output buffer virt_mem addr:0x%pK, phys_mem:0x%pK", (void *)(uintptr_t)(s->virt_base + s->wr_head),
                  (void *)(uintptr_t)out);
    }
    // Stored for the interrupt, which checks the reported length against the window that was
    // really given.
    c->win_len = len;
    u32 r = jpege_hal_write_regs(c, &c->cfg, enc_base, out, len);
    spin_unlock_irqrestore(&c->lock, flags);
    if (r != 0)
        JPEGE_LOG(3, "jpege_hal_write_regs failed");
    return (s32)r;
}

// Passes the channel's core_st to the register read. jpege_int_process classifies from that same
// state, so this call has to come first.
s32 jpege_read_regs(s32 chn, u32, u64 enc_base)
{
    u32 err;
    struct jpege_chn_ctx *c = jpege_chn_get(chn, &err);
    if (!c)
        return (s32)err;
    if (!enc_base)
        return (s32)JPEGE_ERR_NULL;
    return (s32)jpege_hal_read_regs(chn, &c->core_st, enc_base);
}

// Looks the table up at each call and does nothing when the table or its entry is absent.
static void notify_venc(s32 chn, s32 ok)
{
    void **venc = jpege_table(QM_ID_VENC);
    if (venc && venc[VENC_FRAME_OVER_NOTIFY])
        ((venc_frame_over_notify_fn)venc[VENC_FRAME_OVER_NOTIFY])(chn, ok);
}

// Gives up everything since the last commit, which can be several pictures of a set, in both the
// stream and the user data ring. Callers hold the channel lock.
static void roll_back(struct jpege_chn_ctx *c)
{
    if (c->zero_copy)
        return;
    c->strm_cb->wr_head = c->strm_cb->wr_tail;
    c->ud_cb.rd_head = c->ud_cb.rd_tail;
}

// Sorts the interrupt into a class and acts on it: 0 is a good picture, 1 a core error, 2 a full
// buffer, 3 a picture to be coded again. Discard and recode return early without notifying the
// video encoder; the caller learns of them through rec->status.
s32 jpege_int_process(s32 chn, u32, struct jpege_int_rec *rec)
{
    if (chn < 0 || (u32)chn >= JPEGE_MAX_CHN)
        return (s32)JPEGE_ERR_CHN_ID;
    if (!rec || !rec->info)
        return (s32)JPEGE_ERR_NULL;
    struct jpege_chn_ctx *c = g_jpege_chn_ctx[chn];
    if (!c)
        return (s32)JPEGE_ERR_UNEXIST;
    const u32 *info = (const u32 *)(uintptr_t)rec->info;
    u32 core = info[3];
    int cls;
    // The order of tests matters: an error outranks a finished bit, and a full buffer outranks it
    // too. A nonzero info[1], or a status with none of these bits, leads to coding the picture
    // again.
    if (info[1] == 0) {
        if (c->core_st.enc_err || c->core_st.bus_err) {
            JPEGE_LOG(3, "device %d chnl %d: get err int, reset vpu(%d)!!", chn / 256, chn % 256, (int)core);
            if (core < JPEGE_MAX_CORES)
                jpege_hal_reset(core);
            cls = 1;
        } else if (c->core_st.finished == 1 && c->core_st.full == 0) {
            cls = 0;
        } else if (c->core_st.full == 1) {
            cls = 2;
        } else {
            cls = 3;
        }
    } else {
        cls = 3;
    }
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    u32 coded = info[2];
    // Rounds up to a multiple of 64 and keeps the difference as padding: 1000 coded bytes become
    // 1024 with a pad of 24.
    u32 rounded = (coded + 63) & ~63u;
    c->coded_len = rounded;
    c->coded_pad = rounded - coded;
    c->coded_type = JPEGE_PACK_HEADER;
    // The rounded length is compared, not the coded one, because wr_head advances by the rounded
    // length.
    if (cls == 0 && rounded > c->win_len) {
        // A length beyond the window the core was given cannot be data.
        JPEGE_LOG(3, "device %d chnl %d: coded length %u beyond the window %u", chn / 256, chn % 256, rounded,
                  c->win_len);
        cls = 2;
    }
    if (!c->zero_copy && (cls == 0 || cls == 1)) {
        struct valg_cb *s = c->strm_cb;
        // A failed picture gets zero length and zero pad, so wr_head stays right behind its
        // header.
        u32 ok_len = cls == 0 ? rounded : 0;
        u32 ok_pad = cls == 0 ? rounded - coded : 0;
        // The thumbnail's record is stretched over the whole area kept in
        // front of the main picture: read in order, the ring then goes from
        // the thumbnail straight to the main picture, and releasing the
        // thumbnail frees the whole area.
        u32 ext = c->main_start >= c->cur_head ? c->main_start - c->cur_head
                                               : s->buf_len - c->cur_head + c->main_start;
        // Stretching is done only if the distance is within the kept area and the record fits in
        // it; otherwise the thumbnail is recorded at its own length.
        bool thumb = c->seq && c->dcf && c->queue_idx == 3 && cls == 0 && ext <= JPEGE_DCF_AREA &&
                     (u64)c->pack.head.len + ok_len <= ext;
        if (thumb) {
            // Example: with ext 20000, a 704-byte record and 5000 coded bytes (5056 rounded, pad
            // 56), span is 19296 and the pad grows by 14240 to 14296. Length minus pad is still
            // 5000, and the record ends exactly at the main picture.
            u32 span = ext - c->pack.head.len;
            ok_pad += span - ok_len;
            ok_len = span;
        }
        u8 words[8];
        memcpy(words, &ok_len, 4);
        memcpy(words + 4, &ok_pad, 4);
        // The two words go to offset 48 of the head already in the ring. That offset is taken with
        // valg_advance because the head may lie across the end of the buffer.
        valg_copy_in(s, valg_advance(s, c->cur_head, 48), words, 8);
        // The set goes on behind its main picture.
        s->wr_head = thumb ? c->main_end : valg_advance(s, s->wr_head, ok_len);
    }
    spin_unlock_irqrestore(&c->lock, flags);
    // A coded length above the raw size of the picture the core was last
    // given is recorded for the video encoder's diagnostics.
    struct venc_dfx_info *d = jpege_dfx(chn);
    if (d) {
        // Widened before multiplying so the product cannot overflow 32 bits. A 1920 x 1080 picture
        // gives 3110400 bytes for formats 1 and 2, and 4147200 for the others.
        u64 raw = (u64)d->width * d->height;
        raw = d->pix_fmt == 1 || d->pix_fmt == 2 ? raw * 3 / 2 : raw * 2;
        if (rounded > raw) {
            d->abn_out_addr = d->out_addr;
            d->abn_out_size = rounded;
        }
    }
    if (cls == 2) {
        JPEGE_LOG(3, "device %d chnl %d: stream buffer is full, so discard this frame!", chn / 256, chn % 256);
        spin_lock_irqsave(&c->lock, flags);
        rec->result = 1;
        rec->discard_word = 0;
        // Goes back to the last commit, so earlier pictures of the same set are thrown away with
        // this one.
        roll_back(c);
        rec->status = JPEGE_INT_DISCARD;
        c->st.discarded++;
        c->st.int_path++;
        spin_unlock_irqrestore(&c->lock, flags);
        return 0;
    }
    if (cls == 3) {
        spin_lock_irqsave(&c->lock, flags);
        // Only this picture is coded again: the rings go back to where it
        // began, keeping what earlier pictures of its set wrote.
        if (!c->zero_copy) {
            c->strm_cb->wr_head = c->pic_wr;
            c->ud_cb.rd_head = c->pic_ud;
        }
        rec->result = 0;
        c->st.recoded++;
        rec->status = JPEGE_INT_RECODE;
        spin_unlock_irqrestore(&c->lock, flags);
        return 0;
    }
    s32 ok = cls == 0 ? 1 : 0;
    spin_lock_irqsave(&c->lock, flags);
    // The mark outlives this picture: a later good picture of the set does not clear it, so the
    // last one still sees the failure.
    if (!ok)
        c->set_err = 1;
    // wr_head has already moved past the coded data here. The thumbnail, coded next but placed in
    // front, needs this position to find the way back.
    if (c->seq && c->queue_idx == 0 && !c->zero_copy)
        c->main_end = c->strm_cb->wr_head;
    // Real bytes without rounding or padding: 623 header bytes and 1000 coded ones give 1623. A
    // failed picture counts as 0.
    u32 size = ok ? c->hdr_bytes + coded : 0;
    switch (c->queue_idx) {
    case 0: c->main_size = size; break;
    case 1: c->mpf0_size = size; break;
    case 2: c->mpf1_size = size; break;
    // In a sequence the thumbnail counts with its whole kept area, whatever its coded length.
    default: c->dcf_size = c->seq ? JPEGE_DCF_AREA : size; break;
    }
    // Runs once per set, at its last picture. Until then wr_tail stays still and the pictures
    // before it remain provisional.
    if (jpege_check_encode_finish(c)) {
        c->last_quality = c->work.quality;
        c->sinfo.quality = (u32)c->work.quality;
        rec->result = 1;
        c->st.coded++;
        c->st.buf_strm_cnt++;
        // A set is good only when every picture of it is: one failed
        // picture fails the whole set, which is not published.
        ok = ok && !c->set_err;
        c->set_err = 0;
        if (!c->zero_copy) {
            if (ok) {
                // The main picture's MP entries get this set's sizes
                // before anything of it can be fetched.
                if (c->mpf_cnt)
                    jpege_deal_mpf_stream(c, c->main_head);
                // This is the commit: from here a later roll_back returns to the end of this set
                // instead of its beginning.
                c->strm_cb->wr_tail = c->strm_cb->wr_head;
                c->ud_cb.rd_tail = c->ud_cb.rd_head;
            } else {
                roll_back(c);
            }
        }
    } else {
        // Within an unfinished set, only the main picture of a sequence reports 1.
        rec->result = (c->seq && c->queue_idx == 0) ? 1 : 0;
    }
    rec->status = JPEGE_INT_NORMAL;
    spin_unlock_irqrestore(&c->lock, flags);
    dvpp_report_black_box(0x92142004ull, core);
    dvpp_report_black_box(0x96142003ull, core);
    // Called after the lock is released, so a callback that enters this channel again does not
    // deadlock on it. For the last picture ok stands for the whole set, for earlier ones only for
    // that picture.
    notify_venc(chn, ok);
    return 0;
}

// Fills in the entries of existing channels and leaves the others in rec untouched. An interrupted
// wait for the semaphore returns before anything is written.
s32 jpege_profiling_data(struct jpege_profiling *rec)
{
    if (!rec)
        return (s32)JPEGE_ERR_NULL;
    if (down_interruptible(&g_jpege_sem) != 0) {
        JPEGE_LOG(3, "osal_down_interruptible error!");
        return -512;
    }
    for (u32 i = 0; i < JPEGE_MAX_CHN; i++) {
        struct jpege_chn_ctx *c = g_jpege_chn_ctx[i];
        if (!c)
            continue;
        // A relaxed load is enough, as only an untorn value is wanted and no other data is ordered
        // by it.
        rec->hard_time[i] = __atomic_load_n(&g_jpege_hard_time[i], __ATOMIC_RELAXED);
        rec->mem_kib[i] = c->mfile.total / 1024;
    }
    up(&g_jpege_sem);
    return 0;
}

// ---------------------------------------------------------------- proc
static osal_proc_entry_t *g_proc;

// What the entry shows of one channel, copied under its lock so that the
// frames running meanwhile never change a value half-read.
struct proc_row {
    struct jpege_chn_attr attr;
    struct jpege_stats st;
    u32 rst_interval, zero_copy, color2grey;
    s32 quality;
    struct valg_cb ring;
    u32 ring_free, ring_data;
    u32 dcf_size, mpf_extra, main_size, mpf0_size, mpf1_size, mpf_cnt, queue_idx;
    struct jpege_latency lat;
    u64 mem;
};

// Copies one channel's state while interrupts are off and leaves the slow printing to the caller.
// On false the row is not written at all, so its contents must not be read.
static bool proc_snapshot(u32 i, struct proc_row *r)
{
    struct jpege_chn_ctx *c = g_jpege_chn_ctx[i];
    if (!c)
        return false;
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    r->attr = c->attr;
    r->st = c->st;
    r->rst_interval = c->work.rst_interval;
    r->quality = c->work.quality;
    r->zero_copy = c->zero_copy;
    r->color2grey = c->color2grey;
    if (!c->zero_copy) {
        r->ring = *c->strm_cb;
        r->ring_free = valg_free_space(c->strm_cb);
        r->ring_data = valg_data_len(c->strm_cb);
    } else {
        // Zero-copy channels have no ring to show; zeros keep the row defined for the tables that
        // print it anyway.
        memset(&r->ring, 0, sizeof(r->ring));
        r->ring_free = r->ring_data = 0;
    }
    r->dcf_size = c->dcf_size;
    r->mpf_extra = c->mpf_extra;
    r->main_size = c->main_size;
    r->mpf0_size = c->mpf0_size;
    r->mpf1_size = c->mpf1_size;
    r->mpf_cnt = c->mpf_cnt;
    r->queue_idx = c->queue_idx;
    r->lat = c->lat;
    r->mem = c->mfile.total;
    spin_unlock_irqrestore(&c->lock, flags);
    return true;
}

// Prints all tables from copies taken beforehand. The module reference and the semaphore are held
// to the end, and each exit after taking them must give both back. If the reference cannot be had,
// the entry reads as empty.
static int jpege_proc_show(osal_proc_entry_t *e)
{
    void *sf = e->seqfile;
    if (!try_module_get(THIS_MODULE))
        return 0;
    if (down_interruptible(&g_jpege_sem) != 0) {
        module_put(THIS_MODULE);
        return -512;
    }
    // One row per channel is too much to put on a small kernel stack. These allocations may sleep,
    // so they come before any channel lock is taken.
    auto *rows = (struct proc_row *)kmalloc(sizeof(struct proc_row) * JPEGE_MAX_CHN, GFP_KERNEL);
    bool *have = (bool *)kzalloc(JPEGE_MAX_CHN, GFP_KERNEL);
    if (!rows || !have) {
        // kfree accepts NULL, so one path serves whichever allocation failed.
        kfree(rows);
        kfree(have);
        up(&g_jpege_sem);
        module_put(THIS_MODULE);
        return -12;
    }
    // All rows are taken before the first channel table is printed, so the tables agree with one
    // another for each channel.
    for (u32 i = 0; i < JPEGE_MAX_CHN; i++)
        have[i] = proc_snapshot(i, &rows[i]);
    osal_seq_printf(sf, "\n[JPEGE] Version: [QmDVPP]\n\n");
    osal_seq_printf(sf, "\n-----MODULE PARAM------------------------------------------------------------\n");
    osal_seq_printf(sf, "%10s%8s%15s%20s%20s%20s\n", "DEVICE_ID", "VF_ID", "OnePack", "JpegeVizaBufMode",
                    "JpegClearStreamBuf", "JpegeDeringMode");
    // Limits the loop to the size of the parameter table if more devices are reported.
    u32 devs = g_device_num > JPEGE_MAX_DEV ? JPEGE_MAX_DEV : g_device_num;
    for (u32 d = 0; d < devs; d++)
        for (u32 v = 0; v < JPEGE_MAX_VF; v++) {
            const struct jpege_mod_param *p = &g_jpege_mod_param[d][v];
            osal_seq_printf(sf, "%10u%8u%15u%20u%20u%20u\n", d, v, p->one_stream_buffer, p->viza_buf_mode,
                            p->clear_stream_buf, p->dering_mode);
        }
    osal_seq_printf(sf, "\n-----ATTRIBUTE1--------------------------------------------------------------\n");
    osal_seq_printf(sf, "%-4s%8s%10s%10s%12s%8s%8s%12s%12s%8s%8s%10s%8s%8s\n", "ID", "bMjpeg", "PicType", "MaxWidth",
                    "MaxHeight", "Width", "Height", "BufSize", "ZeroCopy", "ByFrm", "MCU", "Qfactor", "C2GEn", "DcfEn");
    for (u32 i = 0; i < JPEGE_MAX_CHN; i++) {
        if (!have[i])
            continue;
        const struct proc_row *r = &rows[i];
        const struct jpege_chn_attr *a = &r->attr;
        // Keeps the index within the eleven names; anything above 10 is shown as entry 0.
        u32 f = r->st.last_fmt < 11 ? r->st.last_fmt : 0;
        osal_seq_printf(sf, "%-4d%8s%10s%10u%12u%8u%8u%12u%12s%8s%8u%10u%8s%8s\n", (int)i, boolname(a->mjpeg),
                        g_str_pic_type[f], a->max_pic_width, a->max_pic_height, a->pic_width, a->pic_height,
                        a->buf_size, boolname(r->zero_copy), boolname(a->by_frame), r->rst_interval, (u32)r->quality,
                        boolname(r->color2grey), boolname(a->support_dcf));
    }
    osal_seq_printf(sf, "\n-----STATUS1-----------------------------------------------------------------\n");
    osal_seq_printf(sf, "%2s\t%9s\t%9s\t%9s\t%9s\t%15s\t\n", "ID", "BufLen", "FreeLen", "StrmCnt", "MaxStrm",
                    "JPEGEMemCnt");
    for (u32 i = 0; i < JPEGE_MAX_CHN; i++) {
        if (!have[i])
            continue;
        const struct proc_row *r = &rows[i];
        osal_seq_printf(sf, "%2d\t%9u\t%9u\t%9d\t%9u\t%15lld\t\n", (int)i, r->ring.buf_len, r->ring_free,
                        (int)r->st.buf_strm_cnt, r->st.max_stream_num, (long long)r->mem);
    }
    osal_seq_printf(sf, "\n-----STATUS2-------------------------------------------------------------------\n");
    osal_seq_printf(sf, "%-6s%-10s%-12s%-13s%-11s%-12s%-10s%-13s%-13s\n", "ID", "PicRec", "PicCoded", "PicDroped",
                    "PicDisc", "NoStmCnt", "RcFail", "PicRecode", "UnrdStr");
    for (u32 i = 0; i < JPEGE_MAX_CHN; i++) {
        if (!have[i])
            continue;
        const struct jpege_stats *st = &rows[i].st;
        osal_seq_printf(sf, "%-6d%-10u%-12u%-13u%-11u%-12u%-10u%-13u%-13d\n", (int)i, st->received, st->coded,
                        st->dropped, st->discarded, st->no_stream, st->start_failed, st->recoded, (int)st->buf_strm_cnt);
    }
    osal_seq_printf(sf, "\n-----STREAM BUFFER-------------------------------------------------------------\n");
    osal_seq_printf(sf, "%-4s%-20s%-12s%-12s%-12s%-12s%-12s%-12s%-12s\n", "ID", "Base", "RdTail", "RdHead", "WrTail",
                    "WrHead", "BufLen", "DataLen", "BufFree");
    for (u32 i = 0; i < JPEGE_MAX_CHN; i++) {
        // Zero-copy channels are left out here, as their ring copy holds only zeros.
        if (!have[i] || rows[i].zero_copy)
            continue;
        const struct valg_cb *s = &rows[i].ring;
        osal_seq_printf(sf, "%-4d0x%-20llx%-12u%-12u%-12u%-12u%-12u%-12d%-12d\n", (int)i,
                        (unsigned long long)s->phys_base, s->rd_tail, s->rd_head, s->wr_tail, s->wr_head, s->buf_len,
                        (int)rows[i].ring_data, (int)rows[i].ring_free);
    }
    osal_seq_printf(sf, "\n");
    osal_seq_printf(sf, "\n-----RUN INFO----------------------------------------------------------------\n");
    osal_seq_printf(sf, "%-6s\t%10s\t%10s\t%10s\t%10s\t%10s\t%10s\t%14s\t\n", "ID", "DCFSize", "MpfExOffset",
                    "SrcSize", "Mpf0Size", "Mpf1Size", "MpfCnt", "JpegQueueIdx");
    for (u32 i = 0; i < JPEGE_MAX_CHN; i++) {
        if (!have[i])
            continue;
        const struct proc_row *r = &rows[i];
        osal_seq_printf(sf, "%-6d\t%10u\t%10u\t%10u\t%10u\t%10u\t%10u\t%14d\t\n", (int)i, r->dcf_size, r->mpf_extra,
                        r->main_size, r->mpf0_size, r->mpf1_size, r->mpf_cnt, (int)r->queue_idx);
    }
    osal_seq_printf(sf, "\n-----COST TIME-----------------------------------------------------------------\n");
    osal_seq_printf(sf, "%2s\t%9s\t%9s\t%9s\t%9s\t\n", "ID", "MaxTask(us)", "MinTask(us)", "AveTask(us)", "Cycle(us)");
    // The cycle column is the exception to the copied rows: it is loaded live from
    // g_jpege_hard_time while printing.
    for (u32 i = 0; i < JPEGE_MAX_CHN; i++) {
        if (!have[i])
            continue;
        const struct jpege_latency *l = &rows[i].lat;
        osal_seq_printf(sf, "%2d\t%9llu\t%9llu\t%9llu\t%9u\t\n", (int)i, (unsigned long long)l->max,
                        (unsigned long long)l->min, (unsigned long long)l->avg,
                        __atomic_load_n(&g_jpege_hard_time[i], __ATOMIC_RELAXED));
    }
    kfree(rows);
    kfree(have);
    up(&g_jpege_sem);
    module_put(THIS_MODULE);
    return 0;
}

// Sets the read handler only once the entry exists; on failure g_proc stays NULL, which makes the
// removal below skip it.
int jpege_create_proc(void)
{
    g_proc = osal_create_proc_entry("jpege", NULL);
    if (!g_proc)
        return -1;
    g_proc->read = jpege_proc_show;
    return 0;
}

void jpege_remove_proc(void)
{
    if (g_proc)
        osal_remove_proc_entry("jpege", NULL);
    // Cleared so that a second call finds nothing to remove.
    g_proc = NULL;
}
