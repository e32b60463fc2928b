// Bit writer, emulation prevention and software pack writes of the H.265
// encoder. No allocation and no lock: callers hold the channel's lock.
#include "h265e_bits.h"

#include <linux/string.h>

#include "tenmire.h"

// Software pack warnings are gated by the log level of module 18.
#define H265E_PACK_LOG(lvl, fmt, ...) QM_LOG_NOTAG(lvl, 18, fmt, ##__VA_ARGS__)

// Bits are gathered in 32-bit words from the top bit down, and each word is byte-swapped once it
// is full, so that memory holds the bytes in stream order on a little-endian CPU. The finished
// bytes get their emulation prevention, then go into a ring behind a unit head. Ring writes move
// only wr_head; h265e_do_write_pointer() later publishes them by moving wr_tail, or takes them
// back.
static u32 swap32(u32 v) { return __builtin_bswap32(v); }

// Number of leading zero bits in each byte value, 8 for zero itself.
const u8 g_h265e_ms_zeros_table[256] = {
    8, 7, 6, 6, 5, 5, 5, 5, 4, 4, 4, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

// Only the first word is cleared here, because put_field() clears each following word as it
// reaches it.
void h265e_bs_init(struct h265e_bit_writer *bw, u32 *words)
{
    bw->bit_pos = 0;
    bw->words = words;
    bw->word_bits = 0;
    bw->word_idx = 0;
    words[0] = 0;
}

// One field of f bits (1 to 32) already placed at the top of v.
static void put_field(struct h265e_bit_writer *bw, u32 v, u32 f)
{
    u32 w = bw->bit_pos / 32;
    u32 s = bw->bit_pos % 32;
    // The OR needs the rest of words[w] to be zero, which holds because the next word is assigned,
    // not ORed. That assignment happens even when the field ends inside word w, so the buffer
    // needs one word beyond the last one used. Example: 3 bits 101 at bit 30 put 10 at the end of
    // word 0 and 0x80000000 in word 1.
    bw->word_idx = w;
    bw->words[w] |= v >> s;
    // Shifted in two steps because at s = 0 a single shift would be by 32, which is undefined.
    bw->words[w + 1] = (v << (31 - s)) << 1;
    bw->bit_pos += f;
    bw->word_bits += f;
    // A field has at most 32 bits and fewer than 32 were pending, so one call completes at most
    // one word.
    if (bw->word_bits >= 32) {
        bw->word_bits -= 32;
        bw->words[w] = swap32(bw->words[w]);
    }
}

// Lengths of 0 or above 63 write nothing. Above 32 bits, the leading n - 32 bits are written as
// zeros and only the low 32 bits of value are used, which suits the long zero prefix of Golomb
// codes.
void bs_put_bits(struct h265e_bit_writer *bw, u64 value, u32 n)
{
    if (n == 0 || n > 63)
        return;
    if (n <= 32) {
        put_field(bw, (u32)value << (32 - n), n);
        return;
    }
    put_field(bw, 0, n - 32);
    put_field(bw, (u32)value, 32);
}

// Adds up leading zeros from the top byte until a byte is non-zero. For 0x100 that is 8 + 8 + 7 =
// 23, so 9 bits.
static u32 significant_bits(u32 c)
{
    u32 zeros = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        u8 b = (u8)(c >> shift);
        zeros += g_h265e_ms_zeros_table[b];
        if (b)
            break;
    }
    return 32 - zeros;
}

// Writing c in 2l - 1 bits yields the l - 1 zero prefix and the value in one go. For ue value 3, c
// is 4 and l is 3, giving 00100.
static void put_golomb(struct h265e_bit_writer *bw, u32 c)
{
    u32 l = significant_bits(c);
    bs_put_bits(bw, c, 2 * l - 1);
}

void bs_put_bits_ue(struct h265e_bit_writer *bw, u32 k) { put_golomb(bw, k + 1); }

// Positive values take the even codes and the others the odd ones: 0 becomes 1, 2 becomes 4 and -2
// becomes 5. The magnitude is negated as unsigned, since negating the lowest s32 would overflow.
void bs_put_bits_se(struct h265e_bit_writer *bw, s32 v)
{
    u32 mag = v < 0 ? 0u - (u32)v : (u32)v;
    put_golomb(bw, v > 0 ? 2 * mag : 2 * mag + 1);
}

// Swaps the last, partly filled word; a full one was already swapped by put_field(). Call it once,
// after the last field: a second call would swap the word back.
void bs_proc_last_bits(struct h265e_bit_writer *bw)
{
    if (bw->word_bits == 0)
        return;
    bw->word_idx = bw->bit_pos / 32;
    bw->words[bw->word_idx] = swap32(bw->words[bw->word_idx]);
}

// At bit 13, the stop bit leads to 14 and two zeros to 16.
void h265e_put_rbsp_trailing_bits(struct h265e_bit_writer *bw)
{
    bs_put_bits(bw, 1, 1);
    if (bw->bit_pos % 8)
        bs_put_bits(bw, 0, 8 - bw->bit_pos % 8);
    bs_proc_last_bits(bw);
}

// Copies the first start bytes untouched and does not count their zeros. After two zeros, a byte
// of 0 to 3 gets a 3 put before it: 00 00 01 becomes 00 00 03 01. The output can grow by nearly
// half, and dst must not overlap src.
u32 h265e_scan_and_add_03(const u8 *src, u8 *dst, u32 len, u32 start)
{
    u32 head = start < len ? start : len;
    memcpy(dst, src, head);
    if (start >= len)
        return start;
    u32 out = start;
    u32 zeros = 0;
    for (u32 i = start; i < len; i++) {
        u8 b = src[i];
        if (zeros == 2 && b <= 3) {
            dst[out++] = 3;
            dst[out++] = b;
            // A zero written after the inserted 3 already counts as the first of a new pair, so
            // four zeros become 00 00 03 00 00.
            zeros = b == 0 ? 1 : 0;
        } else if (zeros == 2) {
            dst[out++] = b;
            zeros = 0;
        } else {
            dst[out++] = b;
            zeros = b == 0 ? zeros + 1 : 0;
        }
    }
    return out;
}

void h265e_init_nal_header(s32 chn_id, u32 len, u32 invalid_byte, u8 type, struct h265e_nal_info *head, u64 pts)
{
    head->len = len;
    head->invalid_byte = invalid_byte;
    head->type = type;
    head->bottom_field = 0;
    head->private_nal = 0;
    head->last_slice = 0;
    head->chn_id = chn_id;
    head->low_pts = pts;
    head->high_pts = 0;
    memset(head->reserved, 0, sizeof head->reserved);
    // Must follow the memset, which would wipe the mark.
    head->reserved[0] = H265E_SOFT_MARK;
}

// ---------------------------------------------------------------- rings
void h265e_ring_bind(struct valg_crcl_buf *ring)
{
    // The ring code reaches positions only through these pointers, so bind before any other ring
    // call. A copy of a bound struct would still point at the positions of the original.
    ring->p_rd_head = &ring->rd_head;
    ring->p_rd_tail = &ring->rd_tail;
    ring->p_wr_head = &ring->wr_head;
    ring->p_wr_tail = &ring->wr_tail;
}

bool h265e_ring_consistent(const struct valg_crcl_buf *ring)
{
    u64 len = ring->buf_len;
    u64 rt = h265e_pos(ring->p_rd_tail);
    // Distances forward from rd_tail, taken modulo the ring.
    auto fwd = [&](u32 pos) { return ((u64)pos + len - rt % len) % len; };
    if (len == 0)
        return false;
    // Checks the order rd_tail, rd_head, wr_tail, wr_head going forward. With length 1000 and
    // positions 900, 950, 20 and 100, the distances are 50, 120 and 200, which is in order.
    u64 rh = fwd(h265e_pos(ring->p_rd_head)), wt = fwd(h265e_pos(ring->p_wr_tail));
    u64 wh = fwd(h265e_pos(ring->p_wr_head));
    // A write head back at rd_tail has gone a full turn; a write tail there
    // then has too.
    if (wh == 0) {
        wh = len;
        if (wt == 0)
            wt = len;
    }
    return rh <= wt && wt <= wh;
}

static void wrap_head(struct valg_crcl_buf *ring)
{
    // ring_copy() wraps its own writes, so this handles a head left at or past the end by another
    // writer. One subtraction is enough below twice buf_len.
    if (h265e_pos(ring->p_wr_head) >= ring->buf_len) {
        h265e_set_pos(ring->p_wr_head, h265e_pos(ring->p_wr_head) - ring->buf_len);
        h265e_set_pos(ring->p_wr_tail, h265e_pos(ring->p_wr_head));
    }
}

// Equal positions count as an empty ring. With length 4096, head 4000, tail 100 and reserve 64,
// 132 bytes are free. The result may be negative, so compare it as signed.
s64 h265e_ring_free(const struct valg_crcl_buf *ring)
{
    s64 rt = h265e_pos(ring->p_rd_tail), wh = h265e_pos(ring->p_wr_head);
    if (rt > wh)
        return rt - wh - ring->reserve;
    return (s64)ring->buf_len - wh + rt - ring->reserve;
}

// Copies n bytes at wr_head in 8-byte units, split at the
// end of the ring, and advances wr_head past them.
static void ring_copy(struct valg_crcl_buf *ring, const u8 *src, u32 n)
{
    u32 pos = h265e_pos(ring->p_wr_head);
    // Needs wr_head inside the ring and n no larger than the ring; h265e_put_soft_pack() sees to
    // both first. At position 1000 of 1024, 64 bytes split into 24 and 40, and wr_head ends at 40.
    u32 first = ring->buf_len - pos;
    if (n < first)
        first = n;
    memcpy(ring->data_virt + pos, src, first);
    memcpy(ring->data_virt, src + first, n - first);
    pos += n;
    if (pos >= ring->buf_len)
        pos -= ring->buf_len;
    h265e_set_pos(ring->p_wr_head, pos);
}

// payload must have padded_len readable bytes, padding included. Success moves wr_head only, so
// the pack still has to be committed.
int h265e_put_soft_pack(struct valg_crcl_buf *ring, const struct h265e_nal_info *head, const u8 *payload,
                        u32 padded_len)
{
    wrap_head(ring);
    if (padded_len % 4) {
        H265E_PACK_LOG(3, "\n_length writing in must be 4B aligned!");
        return -1;
    }
    // Head and payload go in together or not at all: a head without its
    // payload would make the reader take the following bytes as the unit.
    if (h265e_ring_free(ring) < (s64)sizeof(*head) + padded_len) {
        H265E_PACK_LOG(4, "\n_warning! buffer left is small than the data writing in!");
        return -1;
    }
    ring_copy(ring, (const u8 *)head, sizeof(*head));
    ring_copy(ring, payload, padded_len);
    return 0;
}

// ---------------------------------------------------------------- write pointers
static u32 rings_in_use(const struct h265e_ring_set *rs) { return rs->in_use < 3 ? rs->in_use : 3; }

// Commit publishes everything up to wr_head; otherwise wr_head falls back to wr_tail and all that
// was written since the last commit is dropped.
void h265e_do_write_pointer(struct h265e_ring_set *rs, int commit)
{
    for (u32 i = 0; i < rings_in_use(rs); i++) {
        struct valg_crcl_buf *r = rs->ring[i];
        if (commit)
            h265e_set_pos(r->p_wr_tail, h265e_pos(r->p_wr_head));
        else
            h265e_set_pos(r->p_wr_head, h265e_pos(r->p_wr_tail));
    }
}

void h265e_retrace_write_pointer(struct h265e_ring_set *rs, u32 *skipped)
{
    for (u32 i = 0; i < rings_in_use(rs); i++) {
        struct valg_crcl_buf *r = rs->ring[i];
        wrap_head(r);
        u32 rem = r->buf_len - h265e_pos(r->p_wr_head);
        // Restarts the ring at 0 when at most 640 bytes are left before its end: with length 4096,
        // a head at 3500 leaves 596 and restarts, one at 3400 leaves 696 and stays. rd_tail is not
        // moved, so data not yet released still counts against the free room.
        if (rem <= 640) {
            h265e_set_pos(r->p_wr_head, 0);
            h265e_set_pos(r->p_wr_tail, 0);
            h265e_set_pos(r->p_rd_head, 0);
            *skipped = rem;
        } else {
            *skipped = 0;
        }
    }
}

void h265e_reset_buf(struct h265e_ring_set *rs)
{
    // Goes by the allocated rings, not those in use, so an idle ring is reset as well. Only
    // positions change; the data bytes stay.
    u32 n = rs->allocated < 3 ? rs->allocated : 3;
    for (u32 i = 0; i < n; i++) {
        struct valg_crcl_buf *r = rs->ring[i];
        h265e_set_pos(r->p_rd_head, 0);
        h265e_set_pos(r->p_rd_tail, 0);
        h265e_set_pos(r->p_wr_tail, 0);
        h265e_set_pos(r->p_wr_head, 0);
    }
}
