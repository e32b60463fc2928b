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

#define H265E_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_H265E, "H265e", fmt, ##__VA_ARGS__)

// The first bit after slice_pic_order_cnt_lsb (counted from the first bit
// after the NAL unit header) for a slice with or without an address.
static u32 poc_end_bit(const struct h265e_chn *c, u32 addr_flag)
{
    if (!addr_flag)
        return 21;
    // 64 x 64 coding tree blocks (8 x 8 minimum, three size steps).
    u32 min_cb = 3, ctb = min_cb + 3;
    u32 w = (c->attr.pic_width + (1u << ctb) - 1) >> ctb, h = (c->attr.pic_height + (1u << ctb) - 1) >> ctb;
    u32 n = w * h, a = 0;
    while ((1u << a) < n)
        a++;
    H265E_LOG(7, "MinCbLog2SizeY is %u", min_cb);
    H265E_LOG(7, "CtbLog2SizeY is %u", ctb);
    H265E_LOG(7, "PicWidthInCtbsY is %u", w);
    H265E_LOG(7, "PicHeightInCtbsY is %u", h);
    H265E_LOG(7, "slice_segment_address_bits is %u", a);
    return 21 + a;
}

static u32 get_bit(const u8 *p, u32 bit) { return (p[bit / 8] >> (7 - bit % 8)) & 1; }
static void set_bit(u8 *p, u32 bit, u32 v)
{
    u8 m = (u8)(1u << (7 - bit % 8));
    p[bit / 8] = v ? (u8)(p[bit / 8] | m) : (u8)(p[bit / 8] & ~m);
}

// Patches the header bits of a slice unit (start code first): POC LSB + 1
// and short_term_ref_pic_set_idx 1. `hdr` points at the first byte after
// the NAL unit header.
static void patch(u8 *hdr, u32 end)
{
    u32 lsb = 0;
    for (u32 i = end - 16; i < end; i++)
        lsb = lsb << 1 | get_bit(hdr, i);
    lsb = (lsb + 1) & 0xFFFF;
    for (u32 i = 0; i < 16; i++)
        set_bit(hdr, end - 16 + i, (lsb >> (15 - i)) & 1);
    set_bit(hdr, end + 1, 1);
}

// Whether the slice unit at `p` (len bytes, start code first) can be copied
// with the patch: a TRAIL_R slice, no emulation-prevention byte up to the
// patched bits, and no start-code prefix in the patched bytes.
static bool patchable(const struct h265e_chn *c, const u8 *p, u32 len, u32 addr_flag)
{
    u32 end = poc_end_bit(c, addr_flag);
    u32 last = 6 + (end + 1) / 8;  // last byte the patch touches
    if (len < last + 3 || p[4] != 0x02 || p[5] != 0x01)
        return false;
    for (u32 i = 6; i <= last + 1; i++)
        if (p[i - 2] == 0 && p[i - 1] == 0 && p[i] == 3)
            return false;
    u8 tmp[24];
    u32 n = last + 3 < sizeof tmp ? last + 3 : (u32)sizeof tmp;
    memcpy(tmp, p, n);
    patch(tmp + 6, end);
    for (u32 i = 6; i < n; i++)
        if (tmp[i - 2] == 0 && tmp[i - 1] == 0 && tmp[i] <= 3)
            return false;
    return true;
}

void h265e_judge_copy(struct h265e_chn *c)
{
    c->copy_ok = 0;
    const struct valg_crcl_buf *r = c->strm.ring[0];
    if (!r || !c->copy_candidate || c->tiles.tile_num != 1)
        return;
    u32 pos = *r->p_wr_tail, total = 0;
    for (u32 i = 0; i < H265E_HEAD_SLICES; i++) {
        u32 len = c->regsnap[(0x3850 + 4 * i) / 4] & 0x1FFFFFFF, info = c->regsnap[(0x3890 + 4 * i) / 4];
        u32 stream = len - (info & 0x7F);
        if (len == 0 || len % 64 || (info & 0x7F) > len || (u64)pos + total + len > 2ULL * r->buf_len)
            return;
        if (!patchable(c, r->data_virt + pos + total, stream, i))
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
    u32 wh = *ring->p_wr_head;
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
    if (!patchable(c, sp, len, addr_flag)) {
        H265E_LOG(3, "chn %d: the slice header cannot be patched in place", chn);
        return 0;
    }
    u8 *dp = ring->data_virt + wh;
    memmove(dp, sp, len);
    patch(dp + 6, poc_end_bit(c, addr_flag));
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    *ring->p_wr_tail += a64;
    *ring->p_wr_head += a64;
    u32 rh = *ring->p_rd_head;
    out->addr = (u64)(uintptr_t)(ring->data_virt + rh);
    out->phys_addr = ring->data_phys + rh;
    *ring->p_rd_head = rh + a64;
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
        poc->poc++;
        // The copy's slices carry LSB + 1 modulo 65536: the counter wraps
        // with them, or the next picture's LSB would run one behind its POC.
        poc->lsb = poc->max_lsb ? (poc->lsb + 1) % poc->max_lsb : poc->lsb + 1;
        c->copy_done = 1;
        c->copy_ok = 0;
        if (*ring->p_rd_head >= buf)
            *ring->p_rd_head -= buf;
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
