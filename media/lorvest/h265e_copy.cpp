// Stream copy: the slices of the picture just coded are copied behind it in
// the stream ring and patched into the next picture (POC + 1, predicted
// from the reference two pictures back, the one the copied picture used),
// so a decoder shows the picture twice while the core coded it once.
//
// The patch rewrites bits of the escaped slice header in place, so it is
// only sound when no emulation-prevention byte sits in front of or inside
// the patched bits and the patched bytes form no start-code prefix; and the
// copy needs ring room for the whole picture. Both are judged when the
// picture is read back, and the decision (slot 72) says no copy otherwise,
// so the channel layer never asks for a copy that could not be made.
#include <linux/string.h>

#include "h265e_chn.h"
#include "h265e_patch.h"

#define H265E_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_H265E, "H265e", fmt, ##__VA_ARGS__)

void h265e_judge_copy(struct h265e_chn *c)
{
    c->copy_ok = 0;
    const struct valg_crcl_buf *r = c->strm.ring[0];
    if (!r || !c->copy_candidate || c->tiles.tile_num != 1)
        return;
    u32 pos = h265e_pos(r->p_wr_tail), total = 0;
    for (u32 i = 0; i < H265E_HEAD_SLICES; i++) {
        u32 len = c->regsnap[(0x3850 + 4 * i) / 4] & 0x1FFFFFFF, info = c->regsnap[(0x3890 + 4 * i) / 4];
        u32 stream = len - (info & 0x7F);
        if (len == 0 || len % 64 || (info & 0x7F) > len || (u64)pos + total + len > 2ULL * r->buf_len)
            return;
        if (!h265e_slice_patchable(r->data_virt + pos + total, stream,
                                   h265e_poc_end_bit(c->attr.pic_width, c->attr.pic_height, i)))
            return;
        total += len;
        if (info >> 31)
            break;
        if (i == H265E_HEAD_SLICES - 1)
            return;
    }
    // Room for the copy, with the tail a fold at the frame's end may skip.
    if (h265e_ring_free(r) < (s64)total + 640)
        return;
    c->copy_ok = 1;
}

u32 h265e_get_output_is_copy_stream(s32 chn)
{
    u32 r;
    struct h265e_chn *c = h265e_chn_get(chn, &r);
    if (!c)
        return 0;
    // The record may change beside the stream path: read it whole.
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    u32 p = c->slice.poc.poc, g = c->gop_len, en = c->stream_copy.copy_en, n = c->stream_copy.interval;
    u32 mode = c->copy_mode, ok = c->copy_ok;
    spin_unlock_irqrestore(&c->lock, flags);
    if (p == 0 || en == 0 || (en == 1 && n == 0) || !mode)
        return 0;
    if (g <= 1 || p == g - 1)
        return 0;
    bool due = n == 1 ? (p & 1) != 0 : (p + 2) % (n + 1) == 0;
    return due && ok ? 1 : 0;
}

u32 h265e_stream_copy(s32 chn, const struct venc_stream_pack *src, u32 back, struct venc_stream_pack *out,
                      u32 addr_flag, u32 *cursor)
{
    u32 r;
    struct h265e_chn *c = h265e_chn_get(chn, &r);
    if (!c || !src || !out || !cursor)
        return 0;
    struct h265e_stream_ctx *s = &c->strm;
    struct valg_crcl_buf *ring = s->ring[s->rd_ring_idx < 3 ? s->rd_ring_idx : 0];
    if (!ring)
        return 0;
    u32 len = src->len, a64 = (len + 63) & ~63u, buf = ring->buf_len;
    u32 wh = h265e_pos(ring->p_wr_head);
    u64 so;
    if ((u64)wh >= (u64)*cursor + back)
        so = (u64)wh - back;
    else
        so = (u64)buf + wh - ((u64)s->tail_skip_len + back);
    // The source and the copy lie inside the data area and its overflow
    // half, and the copy fits in the free space.
    if (len == 0 || len > buf || so + len > 2ULL * buf || (u64)wh + a64 > 2ULL * buf ||
        h265e_ring_free(ring) < (s64)a64) {
        H265E_LOG(3, "chn %d: no room to copy %u bytes (write head %u, free %lld)", chn, len, wh,
                  (long long)h265e_ring_free(ring));
        return 0;
    }
    u8 *sp = ring->data_virt + so;
    if (sp[4] != 0x02 || sp[5] != 0x01) {
        H265E_LOG(7, "slice type is 0x%x", (unsigned)(sp[4] | sp[5] << 8));
        return 0;
    }
    u32 end_bit = h265e_poc_end_bit(c->attr.pic_width, c->attr.pic_height, addr_flag);
    if (!h265e_slice_patchable(sp, len, end_bit)) {
        H265E_LOG(3, "chn %d: the slice header cannot be patched in place", chn);
        return 0;
    }
    u8 *dp = ring->data_virt + wh;
    memmove(dp, sp, len);
    h265e_slice_patch(dp, end_bit);
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    h265e_set_pos(ring->p_wr_tail, h265e_pos(ring->p_wr_tail) + a64);
    h265e_set_pos(ring->p_wr_head, h265e_pos(ring->p_wr_head) + a64);
    u32 rh = h265e_pos(ring->p_rd_head);
    out->addr = (u64)(uintptr_t)(ring->data_virt + rh);
    out->phys_addr = ring->data_phys + rh;
    h265e_set_pos(ring->p_rd_head, rh + a64);
    out->data_type = src->data_type;
    out->is_frame_end = src->is_frame_end;
    out->len = len;
    out->pack_offset = 0;
    out->pts = src->pts;
    out->pack_info_num = 0;
    if (src->is_frame_end == 1) {
        struct h265e_poc *poc = &c->slice.poc;
        poc->saved_lsb = poc->lsb;
        poc->saved_poc = poc->poc;
        h265e_poc_set(poc, poc->poc + 1);
        // The copy's slices carry LSB + 1 modulo 65536: the counter wraps
        // with them, or the next picture's LSB would run one behind its POC.
        poc->lsb = poc->max_lsb ? (poc->lsb + 1) % poc->max_lsb : poc->lsb + 1;
        c->copy_done = 1;
        c->copy_ok = 0;
        if (h265e_pos(ring->p_rd_head) >= buf)
            h265e_set_pos(ring->p_rd_head, h265e_pos(ring->p_rd_head) - buf);
        struct h265e_ring_set rs = {{s->ring[0], s->ring[1], s->ring[2]}, 1, s->stream_buf_num};
        u32 skipped = 0;
        h265e_retrace_write_pointer(&rs, &skipped);
        if (skipped) {
            s->tail_skip_len = skipped;
            s->tail_skip_addr = out->addr;
        }
        s->stream_cnt++;
    }
    spin_unlock_irqrestore(&c->lock, flags);
    *cursor += a64;
    return 0;
}
