// SEI NAL units written as software records and kept in the header cache.
#include "h265e_sei.h"

#include <linux/slab.h>
#include <linux/string.h>

#include "lorvest.h"

// Builds SEI units in caller buffers, then hands a finished unit to the stream ring as a software
// record or to the header cache. The two builders lay out raw bytes, start code first, and pass
// them through h265e_scan_and_add_03, so the length they return is the one to give to
// h265e_put_sei_pack or h265e_cache_append_sei. Cached units are located later by their lengths
// alone, so they must be appended in the order in which merge in h265e_stream.cpp lists them.
#define H265E_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_H265E, "H265e", fmt, ##__VA_ARGS__)

const u8 g_h265e_marker_sei[H265E_MARKER_SEI_BYTES] = {0x00, 0x00, 0x00, 0x01, 0x4E, 0x01, 0xE5,
                                                       0x04, 0x00, 0x00, 0x70, 0x00, 0x80};

static u32 round64(u32 v) { return (v + 63) & ~63u; }

static void put16(u8 *p, u32 v)
{
    p[0] = (u8)(v >> 8);
    p[1] = (u8)v;
}

static void put32(u8 *p, u32 v)
{
    put16(p, v >> 16);
    put16(p + 2, v);
}

u32 h265e_build_mastering_sei(u8 *out, u32 colour_gamut, u32 max_lum, u32 min_lum, s32 chn_id)
{
    // Primaries (G, B, R order as the syntax lists them) and the D65 white
    // point, in units of 0.00002.
    static const u16 prim[3][8] = {
        {14500, 32000, 7500, 3000, 34000, 16500, 15635, 16450},
        {15000, 30000, 7500, 3000, 32000, 16500, 15635, 16450},
        {8500, 39850, 6550, 2300, 35400, 14600, 15635, 16450},
    };
    // Start code, two-byte NAL header, payload type and payload size fill the first 8 bytes. The
    // size 0x18 is 24: 16 bytes of chromaticities and two 4-byte luminances.
    u8 raw[33] = {0x00, 0x00, 0x00, 0x01, 0x4E, 0x01, 0x89, 0x18};
    if (colour_gamut < 3) {
        for (u32 i = 0; i < 8; i++)
            put16(raw + 8 + 2 * i, prim[colour_gamut][i]);
    } else if (colour_gamut != 3) {
        H265E_LOG(4, "chnl: %d, enColorGamut(%d) is not supported\n", chn_id, (int)colour_gamut);
    }
    put32(raw + 24, max_lum);
    put32(raw + 28, min_lum);
    raw[32] = 0x80;
    memset(out, 0, H265E_SEI_BUF_BYTES);
    // 29 bytes after the start code need at most 14 inserted bytes: 47 in all.
    return h265e_scan_and_add_03(raw, out, sizeof raw, 4);
}

// A picture refreshes refresh_num columns or rows of 64 samples, or one when refresh_num is 0. A
// height of 1080 has 17 rows; at 4 per picture that takes 5 pictures, so base 1 and period 2 give
// 4 x 1 x 2 = 8.
s32 h265e_recovery_poc_cnt(u32 width, u32 height, u32 refresh_mode, u32 refresh_num, u32 base, u32 period)
{
    u64 lines = refresh_mode == 1 ? (width + 63) / 64 : (height + 63) / 64;
    u64 pics = refresh_num > 0 ? (lines + refresh_num - 1) / refresh_num : lines;
    u64 cnt = (u64)base * period * (pics ? pics - 1 : 0);
    return cnt > 32767 ? 32767 : (s32)cnt;
}

u32 h265e_build_recovery_sei(u8 *out, s32 recovery_poc_cnt)
{
    if (recovery_poc_cnt > 32767)
        recovery_poc_cnt = 32767;
    if (recovery_poc_cnt < -32768)
        recovery_poc_cnt = -32768;
    u32 words[8] = {};
    struct h265e_bit_writer bw;
    h265e_bs_init(&bw, words);
    bs_put_bits(&bw, 0x00000001, 32);
    bs_put_bits(&bw, 0x4E, 8);
    bs_put_bits(&bw, 0x01, 8);
    bs_put_bits(&bw, 6, 8);
    bs_put_bits(&bw, 3, 8);  // payloadSize, set below
    bs_put_bits_se(&bw, recovery_poc_cnt);
    bs_put_bits(&bw, 1, 1);  // exact_match_flag
    bs_put_bits(&bw, 0, 1);  // broken_link_flag
    // The payload has to end on a byte boundary, so a one bit and then zeros fill it up. A count
    // of 0 codes as 1 bit, 3 with the two flags; five more bits complete the byte and raw[7]
    // becomes 9 - 8 = 1.
    if (bw.bit_pos % 8) {
        bs_put_bits(&bw, 1, 1);
        if (bw.bit_pos % 8)
            bs_put_bits(&bw, 0, 8 - bw.bit_pos % 8);
    }
    u32 payload_end = bw.bit_pos / 8;
    h265e_put_rbsp_trailing_bits(&bw);
    u32 n = bw.bit_pos / 8;
    u8 raw[32];
    memcpy(raw, words, n);  // the writer keeps its words in stream byte order
    raw[7] = (u8)(payload_end - 8);
    memset(out, 0, H265E_SEI_BUF_BYTES);
    // A long count codes as a run of zero bits: the unit is emulation
    // prevented like every other.
    return h265e_scan_and_add_03(raw, out, n, 4);
}

int h265e_put_sei_pack(struct valg_crcl_buf *ring, s32 chn_id, u64 pts, const u8 *nal, u32 n, u8 private_nal)
{
    if (n == 0 || n > 4096)
        return -1;
    u32 padded = round64(n);
    struct h265e_nal_info head = {};
    // A 13-byte unit is padded to 64, so its record is 128 bytes long with 51 invalid bytes at the
    // end.
    h265e_init_nal_header(chn_id, 64 + padded, padded - n, 39, &head, pts);
    head.private_nal = private_nal;
    u8 small[256];
    u8 *buf = small;
    if (padded > sizeof small) {
        // This allocation may not sleep, and its failure returns before the ring is touched.
        buf = (u8 *)kmalloc(padded, GFP_ATOMIC);
        if (!buf)
            return -1;
    }
    memcpy(buf, nal, n);
    memset(buf + n, 0, padded - n);
    int r = h265e_put_soft_pack(ring, &head, buf, padded);
    if (buf != small)
        kfree(buf);
    return r;
}

int h265e_cache_append_sei(struct h265e_header_cache *cache, const u8 *nal, u32 n, u32 *len_field)
{
    // Checking header_len first keeps the subtraction from wrapping, and comparing n with the
    // remainder avoids an overflow of header_len + n.
    if (cache->header_len > H265E_HEADER_CACHE_BYTES || n > H265E_HEADER_CACHE_BYTES - cache->header_len) {
        H265E_LOG(3, "SPSCache len is %lu, but need %d \n", (unsigned long)H265E_HEADER_CACHE_BYTES,
                  (int)(cache->header_len + n));
        return -1;
    }
    memcpy(cache->data + cache->header_len, nal, n);
    *len_field = n;
    cache->header_len += n;
    return 0;
}
