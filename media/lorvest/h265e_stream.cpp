// Stream packs: fetch, merged packs, failed-frame packs, release, room.
#include "h265e_stream.h"

#include <linux/string.h>

#include "lorvest.h"

// Hands encoded data from the stream rings to the reader as packs and takes the space back
// afterwards. h265e_stream_get describes the record at p_rd_head and moves that position on;
// h265e_stream_put later moves p_rd_tail over the same bytes, so packs must be released in the
// order in which they were fetched. Heads of software records lie in the ring, while those of
// slices come from registers, which h265e_stream_keep_heads queues per frame. The fetch position,
// made of rd_ring_idx, slice_idx and heads_rd, lives in the context and is shared by the normal,
// merged and failed-frame paths.
#define H265E_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_H265E, "H265e", fmt, ##__VA_ARGS__)

#define H265E_ERR_NO_BUF H265E_ERR(0x0E)
#define H265E_ERR_COPY H265E_ERR(0x10)
#define H265E_ERR_RING H265E_ERR(0x11)

// Offsets are in bytes. A missing snapshot, or an offset past its end, reads as 0.
static u32 snap(const struct h265e_stream_ctx *c, u32 off)
{
    u32 i = off / 4;
    return c->regs && i < c->reg_words ? c->regs[i] : 0;
}

// heads_wr and heads_rd only count up between clears and are reduced to a slot at the point of
// use, so equal counters mean that no heads are queued.
static const struct h265e_frame_heads *front(const struct h265e_stream_ctx *c)
{
    return c->heads_wr != c->heads_rd ? &c->heads[c->heads_rd % H265E_HEAD_FRAMES] : NULL;
}

// A register of the frame being fetched: its kept heads, or the snapshot.
static u32 reg(const struct h265e_stream_ctx *c, u32 off)
{
    // Queued heads win over the snapshot, which may already describe a later frame than the one
    // being fetched.
    const struct h265e_frame_heads *f = front(c);
    if (!f)
        return snap(c, off);
    if (off >= 0x3850 && off < 0x3850 + 4 * H265E_HEAD_SLICES)
        return f->len[(off - 0x3850) / 4];
    if (off >= 0x3890 && off < 0x3890 + 4 * H265E_HEAD_SLICES)
        return f->info[(off - 0x3890) / 4];
    switch (off) {
    case 0x554:
        return f->chn_word;
    case 0x4DC:
        return f->pts_lo;
    case 0x4E0:
        return f->pts_hi;
    case 0x4E4:
        return f->in_lo;
    case 0x4E8:
        return f->in_hi;
    default:
        return snap(c, off);
    }
}

int h265e_stream_keep_heads(struct h265e_stream_ctx *c)
{
    // A full queue is refused rather than overwritten, since its oldest slot still belongs to a
    // frame whose packs are to be read.
    if (c->heads_wr - c->heads_rd >= H265E_HEAD_FRAMES) {
        H265E_LOG(3, "chn %d: %u frames wait for their packs, the heads of this one are not kept",
                  c->chn_id, c->heads_wr - c->heads_rd);
        return -1;
    }
    struct h265e_frame_heads *f = &c->heads[c->heads_wr % H265E_HEAD_FRAMES];
    for (u32 i = 0; i < H265E_HEAD_SLICES; i++) {
        f->len[i] = snap(c, 0x3850 + 4 * i);
        f->info[i] = snap(c, 0x3890 + 4 * i);
    }
    f->chn_word = snap(c, 0x554);
    f->pts_lo = snap(c, 0x4DC);
    f->pts_hi = snap(c, 0x4E0);
    f->in_lo = snap(c, 0x4E4);
    f->in_hi = snap(c, 0x4E8);
    // The tile count is kept with the frame because next_ring needs it to tell which ring ends
    // this frame, even if the channel's count has changed since.
    f->tile_num = c->tile_num;
    c->heads_wr++;
    return 0;
}

void h265e_stream_clear_heads(struct h265e_stream_ctx *c) { c->heads_rd = c->heads_wr = 0; }

// Unpacks the registers of the slice at slice_idx into the layout that software heads use. An info
// word of 0xA2000010 gives 16 invalid bytes, type 1, and last_slice 0x81: kind 2 in the top two
// bits and the last-slice mark in bit 0.
void h265e_drv_get_nal_header(struct h265e_stream_ctx *c, struct h265e_nal_info *head)
{
    u32 i = c->slice_idx < 16 ? c->slice_idx : 15;
    u32 w = reg(c, 0x3890 + 4 * i);
    head->len = reg(c, 0x3850 + 4 * i) & 0x1FFFFFFF;
    head->invalid_byte = w & 0x7F;
    head->type = (u8)((w >> 25) & 7);
    head->last_slice = (u8)(((w >> 28) & 3) << 6 | (w >> 31));
    // The register holds the channel number within its device, so the device part is added back:
    // channel 259 is read as 3 and becomes 256 + 3.
    head->chn_id = (s32)((reg(c, 0x554) >> 16) & 0xFF) + (c->chn_id / 256) * 256;
    head->low_pts = (u64)reg(c, 0x4E0) << 32 | reg(c, 0x4DC);
    head->high_pts = 0;
}

void h265e_drv_get_input_addr(struct h265e_stream_ctx *c, u64 *lo, u64 *hi)
{
    *lo = reg(c, 0x4E4);
    *hi = reg(c, 0x4E8);
}

// Parameter sets and SEI are software records with a 64-byte head in front of the NAL unit, which
// the reader has to skip. Slices start at once.
u32 h265e_drv_get_pack_offset(u32 nal_type)
{
    return (nal_type == 32 || nal_type == 33 || nal_type == 34 || nal_type == 39) ? 64 : 0;
}

static u32 data_type(const struct h265e_nal_info *h)
{
    // Type 5 is reported as 19. Type 1 becomes 2, 1 or 0 by the kind bits, and software types such
    // as 32 or 39 pass through unchanged.
    u32 kind = (h->last_slice >> 6) & 3;
    if (h->type == 5)
        return 19;
    if (h->type == 1)
        return kind == 0 ? 2 : kind == 2 ? 0 : 1;
    return h->type;
}

// The ring words come from memory the core writes too: besides fitting
// together, each must lie inside the data area (a frame may run on into
// the second half, so positions reach up to twice the ring's length).
static bool valid(const struct valg_crcl_buf *r)
{
    if (!r || r->buf_len < 64 || !r->data_virt)
        return false;
    u64 lim = 2ULL * r->buf_len;
    if (h265e_pos(r->p_rd_head) >= lim || h265e_pos(r->p_rd_tail) >= lim || h265e_pos(r->p_wr_head) >= lim ||
        h265e_pos(r->p_wr_tail) >= lim)
        return false;
    return h265e_ring_consistent(r);
}

// Reads n bytes at pos: split at the ring's end below it (software records
// wrap there), contiguous in the second half past it.
static void ring_read(const struct valg_crcl_buf *r, u32 pos, void *dst, u32 n)
{
    if (pos >= r->buf_len) {
        memcpy(dst, r->data_virt + pos, n);
        return;
    }
    // With a ring of 4096 bytes, 64 bytes at 4064 are read as 32 from the end and 32 from the
    // start.
    u32 first = r->buf_len - pos < n ? r->buf_len - pos : n;
    memcpy(dst, r->data_virt + pos, first);
    memcpy((u8 *)dst + first, r->data_virt, n - first);
}

// The head of the record at `pos`: a software record of this channel
// (marker, channel and a software record still due in this frame), or the
// current slice's head from the core.
static bool record_head(struct h265e_stream_ctx *c, u32 ring, u32 pos, struct h265e_nal_info *head)
{
    const struct valg_crcl_buf *r = c->ring[ring];
    ring_read(r, pos, head, sizeof *head);
    // The mark alone is not proof, as slice data could hold the same value, so a software record
    // must also be due. A match uses up one of soft_cnt, so this function may run only once per
    // record.
    if (c->soft_cnt[ring] > 0 && head->reserved[0] == H265E_SOFT_MARK && head->chn_id == c->chn_id) {
        c->soft_cnt[ring]--;
        return true;
    }
    h265e_drv_get_nal_header(c, head);
    return false;
}

static void src_addr_out(struct h265e_stream_ctx *c, u64 *src_addr)
{
    u64 lo, hi;
    h265e_drv_get_input_addr(c, &lo, &hi);
    if (src_addr)
        *src_addr = lo | hi << 32;
}

static u32 frame_end_steps(struct h265e_stream_ctx *c, struct h265e_stream_pack *pack, u64 *src_addr)
{
    src_addr_out(c, src_addr);
    if (pack->is_frame_end) {
        struct h265e_ring_set rs = {{c->ring[0], c->ring[1], c->ring[2]}, c->tile_num, c->stream_buf_num};
        u32 skipped = 0;
        // The bytes reported as skipped belong to no pack. They are remembered with this pack's
        // address, and h265e_stream_put releases them together with it.
        h265e_retrace_write_pointer(&rs, &skipped);
        if (skipped) {
            c->tail_skip_len = skipped;
            c->tail_skip_addr = pack->addr;
        }
    }
    // next_ring has run by now, so this checks the ring that the next fetch will read. An error
    // returned here comes after p_rd_head has moved and the pack has been filled.
    const struct valg_crcl_buf *r = c->ring[c->rd_ring_idx];
    if (!valid(r)) {
        H265E_LOG(3, "stream buffer abnormal, write head: %d, write tail: %d, read head: %d, read tail: %d",
                  (int)h265e_pos(r->p_wr_head), (int)h265e_pos(r->p_wr_tail), (int)h265e_pos(r->p_rd_head),
                  (int)h265e_pos(r->p_rd_tail));
        return H265E_ERR_RING;
    }
    return 0;
}

static void next_ring(struct h265e_stream_ctx *c, const struct h265e_nal_info *head, struct h265e_stream_pack *pack)
{
    pack->is_frame_end = 0;
    // Bit 0 marks the last slice of one tile's ring. With two tiles, the end of ring 0 only moves
    // reading to ring 1, and the end of ring 1 returns to ring 0 and sets is_frame_end.
    if (head->last_slice & 1) {
        c->slice_idx = 0;
        const struct h265e_frame_heads *f = front(c);
        u32 rings = f ? f->tile_num : c->tile_num;
        if (++c->rd_ring_idx >= (rings ? rings : 1)) {
            c->rd_ring_idx = 0;
            pack->is_frame_end = 1;
            // The next frame's packs are read with its own heads.
            if (f)
                c->heads_rd++;
        }
    }
}

// Parameter sets, SEI and the first slice of an IDR frame as one pack.
static u32 merge(struct h265e_stream_ctx *c, struct valg_crcl_buf *r, struct h265e_nal_info vps, u32 readable,
                 struct h265e_stream_pack *pack, u64 *src_addr)
{
    // Walks the software records from the VPS to the first slice, then copies the cached headers
    // so that they end exactly where the slice begins. The reader gets one run of bytes without
    // the 64-byte heads and the padding between units.
    u32 ring = c->rd_ring_idx, len = r->buf_len, old = h265e_pos(r->p_rd_head);
    u32 pos = old;
    u64 walked = 0;
    struct h265e_nal_info head = vps;
    bool soft = true;
    for (u32 idx = 1;; idx++) {
        walked += head.len;
        // Reaching readable means that no bytes are left for the slice that has to follow.
        if (walked >= readable) {
            H265E_LOG(3, "stream buffer is error! nal_header.len: %u", head.len);
            return H265E_ERR_ILLEGAL_PARAM;
        }
        pos = (u32)(((u64)pos + head.len) % len);
        // The slice may be the eighth record at the latest, so a chain of software records that
        // never reaches one ends here.
        if (idx >= 8) {
            H265E_LOG(3, "idx should smaller than 8");
            return 0xFFFFFFFF;
        }
        soft = record_head(c, ring, pos, &head);
        if (!soft || head.type == 1 || head.type == 5)
            break;
    }
    if (head.len == 0) {
        H265E_LOG(3, "nal_header abnormal, nal_header.len is 0, nal_header info: idx(%d) type(%u)", 0,
                  (unsigned)head.type);
        return H265E_ERR_ILLEGAL_PARAM;
    }
    // Slices are counted here because h265e_stream_get saw only the software VPS of this pack.
    if (!soft)
        c->slice_idx = (head.last_slice & 1) ? 0 : c->slice_idx + 1;
    const struct h265e_header_cache *hc = c->cache;
    u32 t = hc ? hc->vps_len + hc->sps_len + hc->pps_len + hc->marker_sei_len + hc->mastering_sei_len : 0;
    // The recovery-point SEI that pack_info lists is copied as well.
    if (hc && hc->recovery_sei_len)
        t += hc->recovery_sei_len;
    // The lengths are summed from separate fields, so the total is checked against both the cache
    // and the ring before it is used for copying.
    if (!hc || t > H265E_HEADER_CACHE_BYTES || t > len) {
        H265E_LOG(3, "memcopy failed! ret=%d", -1);
        return H265E_ERR_COPY;
    }
    u32 slice_off = h265e_drv_get_pack_offset(head.type);
    // The pack ends with the slice inside what was committed, and the sets
    // go over the records they replace, not over older data.
    if (walked + head.len > readable || t > walked + slice_off || head.invalid_byte > head.len) {
        H265E_LOG(3, "stream buffer is error! nal_header.len: %u", head.len);
        return H265E_ERR_ILLEGAL_PARAM;
    }
    u32 s = pos + slice_off;
    // The copy ends at s and may wrap: with len 4096, s = 64 and t = 150, d is 4010, so 86 bytes
    // go to the end of the ring and 64 to its start.
    u32 d = (s + len - t % len) % len;
    u32 first = len - d < t ? len - d : t;
    memcpy(r->data_virt + d, hc->data, first);
    memcpy(r->data_virt, hc->data + first, t - first);
    u64 end = (u64)pos + head.len;
    // Only the last slice brings the position back into the first half. Until then it may stay
    // past len, where the frame's next slices continue.
    if (end >= len && (head.last_slice & 1))
        end -= len;
    h265e_set_pos(r->p_rd_head, (u32)end);
    pack->addr = (u64)(uintptr_t)(r->data_virt + old);
    pack->phys_addr = r->data_phys + old;
    // The pack spans everything from the old read position to the end of the slice, and
    // pack_offset leads past the replaced records. With 640 bytes walked and t = 150 the stream
    // starts at 490.
    pack->len = (u32)(walked + head.len - head.invalid_byte);
    pack->pack_offset = (u32)(walked + slice_off - t);
    pack->pts = head.low_pts;
    u32 kind = (head.last_slice >> 6) & 3;
    pack->data_type = head.type == 1 && kind == 0 ? 2 : head.type == 1 && kind == 1 ? 1 : 19;
    next_ring(c, &head, pack);
    u32 lens[6] = {hc->vps_len, hc->sps_len, hc->pps_len, hc->marker_sei_len, hc->mastering_sei_len,
                   hc->recovery_sei_len};
    u32 types[6] = {32, 33, 34, 39, 39, 39};
    // The offsets in pack_info count from the start of the copied headers, and their order is the
    // order of units in the cache. The recovery point gets an entry only when it is present.
    u32 n = hc->recovery_sei_len ? 6 : 5, run = 0;
    for (u32 i = 0; i < n; i++) {
        pack->pack_info[i] = {types[i], run, lens[i]};
        run += lens[i];
    }
    pack->pack_info_num = n;
    // Only the copied headers and the slice's valid bytes count as stream; the replaced records do
    // not.
    c->stream_bytes += t + head.len - head.invalid_byte - slice_off;
    return frame_end_steps(c, pack, src_addr);
}

u32 h265e_stream_get(struct h265e_stream_ctx *c, struct h265e_stream_pack *pack, const u32 *extra_byte,
                     u64 *src_addr)
{
    u32 ring = c->rd_ring_idx < 3 ? c->rd_ring_idx : 0;
    struct valg_crcl_buf *r = c->ring[ring];
    if (!valid(r)) {
        if (r)
            H265E_LOG(3,
                      "stream buffer abnormal, write head: %d, write tail: %d, read head: %d,             read "
                      "tail: %d",
                      (int)h265e_pos(r->p_wr_head), (int)h265e_pos(r->p_wr_tail), (int)h265e_pos(r->p_rd_head),
                  (int)h265e_pos(r->p_rd_tail));
        return 0xFFFFFFFF;
    }
    u32 len = r->buf_len, rh = h265e_pos(r->p_rd_head), wt = h265e_pos(r->p_wr_tail);
    // With len 4096, a read head at 3840 and a write tail at 256 leave 256 + 4096 - 3840 = 512
    // bytes. Equal positions mean an empty ring.
    u32 readable = wt >= rh ? wt - rh : wt + len - rh;
    if (readable == 0) {
        H265E_LOG(7, "no buffer");
        return H265E_ERR_NO_BUF;
    }
    struct h265e_nal_info head;
    bool soft = record_head(c, ring, rh, &head);
    // A software head has had its channel compared in record_head, so only a head taken from the
    // registers is checked here.
    if (!soft) {
        if (head.chn_id != c->chn_id) {
            H265E_LOG(3, "channel id error! device:%d chn_id:%d, nal_header device:%d chn_id:%d ", c->chn_id / 256,
                      c->chn_id % 256, head.chn_id / 256, head.chn_id % 256);
            return H265E_ERR_ILLEGAL_PARAM;
        }
        c->slice_idx++;
    }
    // The reset must follow the increment above, so that the next ring starts again at slice 0.
    if (head.last_slice & 1)
        c->slice_idx = 0;
    if (head.len == 0) {
        H265E_LOG(3, "nal_header abnormal, nal_header.len is 0, nal_header info: type(%u)", (unsigned)head.type);
        return H265E_ERR_ILLEGAL_PARAM;
    }
    // The pack is cleared only now, so the error returns above leave the caller's copy untouched.
    memset(pack, 0, sizeof *pack);
    // Merging needs a single stream buffer and a frame that opens with a software VPS. Other
    // records go out one by one.
    if (c->one_stream_buf == 1 && soft && head.type == 32)
        return merge(c, r, head, readable, pack, src_addr);
    u64 end = (u64)rh + head.len;
    // The record must end inside the committed data. If that data wraps, the end may lie before
    // the ring's end or, less len, at or before the write tail.
    bool ok = wt >= rh ? end <= wt : (end <= len || end - len <= wt);
    ok = ok && end <= 2 * len;
    if (!ok || head.invalid_byte > head.len) {
        if (wt >= rh)
            H265E_LOG(3, "VALG_CB_Read rd_head:%u wr_tail:%u rh:%u", rh, wt, (u32)end);
        else
            H265E_LOG(3, "VALG_CB_Read buf_len:%u wr_tail:%u rh:%u", len, wt, (u32)end);
        H265E_LOG(3, "stream buffer is error! nal_header.len: %u", head.len);
        return H265E_ERR_ILLEGAL_PARAM;
    }
    pack->addr = (u64)(uintptr_t)(r->data_virt + rh);
    pack->phys_addr = r->data_phys ? r->data_phys + rh : 0;
    pack->len = head.len - head.invalid_byte;
    pack->data_type = data_type(&head);
    pack->pts = head.low_pts;
    pack->pack_offset = h265e_drv_get_pack_offset(head.type);
    pack->pack_info_num = 0;
    // In a ring of 4096, a 512-byte record at 3840 ends at 4352. That is stored as 256 after the
    // last slice and stays 4352 before it.
    h265e_set_pos(r->p_rd_head, (u32)((end >= len && (head.last_slice & 1)) ? end - len : end));
    next_ring(c, &head, pack);
    // The 64-byte head of a software record is not counted as stream, and a nonzero extra_byte
    // adds one.
    c->stream_bytes += pack->len - pack->pack_offset + (extra_byte && *extra_byte ? 1 : 0);
    return frame_end_steps(c, pack, src_addr);
}

u32 h265e_stream_set_err_pack(struct h265e_stream_ctx *c, struct h265e_stream_pack *pack, u64 *src_addr)
{
    u32 ring = c->rd_ring_idx < 3 ? c->rd_ring_idx : 0;
    struct valg_crcl_buf *r = c->ring[ring];
    if (!r || !r->buf_len || !r->data_virt)
        return H265E_ERR_COPY;
    u32 rh = h265e_pos(r->p_rd_head);
    if (rh >= 2ULL * r->buf_len) {
        H265E_LOG(3, "stream buffer abnormal, read head: %u, buf_len: %u", rh, r->buf_len);
        return H265E_ERR_COPY;
    }
    // The pack keeps a length of 0 and is marked as a frame end. Neither p_rd_head nor soft_cnt
    // moves, so the ring is left as it was for the next fetch.
    memset(pack, 0, sizeof *pack);
    pack->addr = (u64)(uintptr_t)(r->data_virt + rh);
    pack->phys_addr = r->data_phys + rh;
    pack->is_frame_end = 1;
    struct h265e_nal_info head;
    ring_read(r, rh, &head, sizeof head);
    // The ring's head is used only if it is a due software record of this channel; otherwise the
    // timestamp comes from the registers.
    if (head.chn_id != c->chn_id || head.reserved[0] != H265E_SOFT_MARK || !c->soft_cnt[ring])
        h265e_drv_get_nal_header(c, &head);
    pack->pts = head.low_pts;
    src_addr_out(c, src_addr);
    return 0;
}

u32 h265e_stream_put(struct h265e_stream_ctx *c, const struct h265e_stream_pack *pack)
{
    struct valg_crcl_buf *r = nullptr;
    for (u32 i = 0; i < c->stream_buf_num && i < 3; i++) {
        struct valg_crcl_buf *q = c->ring[i];
        if (!q)
            continue;
        u64 start = (u64)(uintptr_t)q->data_virt;
        // A pack may start in the second half, so a ring owns addresses up to twice its length.
        if (pack->addr >= start && pack->addr < start + 2ULL * q->buf_len) {
            r = q;
            break;
        }
    }
    if (!r) {
        H265E_LOG(3, "bs ptr error!");
        return H265E_ERR_NOT_PERM;
    }
    auto abnormal = [&]() {
        H265E_LOG(3, "stream buffer abnormal, wh:%d, wt:%d, rh:%d, rt:%d", (int)h265e_pos(r->p_wr_head),
                  (int)h265e_pos(r->p_wr_tail), (int)h265e_pos(r->p_rd_head), (int)h265e_pos(r->p_rd_tail));
        return H265E_ERR_NOT_PERM;
    };
    if (!valid(r))
        return abnormal();
    u64 length = pack->len;
    bool skip = c->tail_skip_len && pack->addr == c->tail_skip_addr;
    if (skip)
        length += c->tail_skip_len;
    // pack->len leaves out the padding at the end of a record, so it is rounded up to reach the
    // next record: 500 becomes 512.
    length = (length + 63) & ~63ULL;
    u64 base = (u64)(uintptr_t)r->data_virt;
    u32 len = r->buf_len, rt = h265e_pos(r->p_rd_tail), rh = h265e_pos(r->p_rd_head);
    // A pack has to start at rd_tail, seen in either half of the ring. This is what rejects a
    // release out of order or a second release of the same pack.
    if (pack->addr != base + rt && pack->addr != base + rt + len) {
        H265E_LOG(3, "bs ptr error! pack->addr is not equal to rd_tail, wh:%d, wt:%d, rh:%d, rt:%d",
                  (int)h265e_pos(r->p_wr_head), (int)h265e_pos(r->p_wr_tail), (int)rh, (int)rt);
        return H265E_ERR_NOT_PERM;
    }
    // The new rd_tail may not pass rd_head.
    u64 nt = rt + length;
    // With len 4096, rd_tail 3840 and rd_head 256 the limit is 4352. Releasing 512 bytes just
    // reaches it, and the tail is stored as 256.
    u64 limit = rh >= rt ? rh : (u64)rh + len;
    if (nt > limit) {
        H265E_LOG(3, "bs ptr error, write head:%d, write tail:%d, read head:%d, read tail:%d, len:%d",
                  (int)h265e_pos(r->p_wr_head), (int)h265e_pos(r->p_wr_tail), (int)rh, (int)rt, (int)length);
        return H265E_ERR_NOT_PERM;
    }
    if (nt >= len && rh < rt)
        nt -= len;
    h265e_set_pos(r->p_rd_tail, (u32)nt);
    // The skipped bytes are forgotten only once rd_tail has moved over them, so a refused release
    // can be repeated with the same pack.
    if (skip) {
        c->tail_skip_len = 0;
        c->tail_skip_addr = 0;
    }
    if (pack->is_frame_end) {
        c->rls_stream_cnt++;
        if (c->stream_cnt > 0)
            c->stream_cnt--;
    }
    if (!valid(r))
        return abnormal();
    return 0;
}

u32 h265e_stream_buf_stat(struct h265e_stream_ctx *c)
{
    const struct valg_crcl_buf *r = c->ring[0];
    if (!r || !r->buf_len)
        return 0;
    // The frame needs one byte per 50 pixels: 1920x1080 asks for 41472. If the whole ring is
    // smaller than that, the test could never pass, so room is reported at once.
    u32 need = c->width * c->height / 50;
    if (need > r->buf_len)
        return 1;
    // The sum is signed because the reserve can exceed the gap, and a negative result then fails
    // the comparison with need.
    s64 rt = h265e_pos(r->p_rd_tail), wh = h265e_pos(r->p_wr_head);
    s64 free_len = rt > wh ? rt - wh - r->reserve : rt - r->reserve + r->buf_len - wh;
    // If the last frame did not fit and the free space has not changed since, another attempt
    // would meet the same lack of room. An empty ring, with rt equal to wh, is exempt because no
    // release could change it.
    bool stuck = !c->last_frm_fit && free_len == (s64)c->last_free_len && rt != wh;
    if (!stuck && c->stream_cnt < c->max_stream_cnt && free_len >= (s64)need)
        return 1;
    H265E_LOG(4,
              "no enough buffer, device(%d) chn(%d) width = %u, height = %u, need free size = %u, current free "
              "size = %d",
              c->chn_id / 256, c->chn_id % 256, c->width, c->height, need, (int)free_len);
    return 0;
}
