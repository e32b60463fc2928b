// Parameter-set values, encoding, the header cache and the ring copy.
#include "h265e_param_set.h"

#include <linux/string.h>

#include "tenmire.h"

// Turns a channel's settings into H.265 VPS, SPS and PPS NAL units and queues them for the stream
// reader. h265e_init_param_set derives the shared values once, encodes the three sets in order and
// packs them end to end in the header cache. h265e_write_buf_sps_pps later copies them from the
// cache into the ring as three packs, finding each one by adding up the lengths before it. The
// encoders report failure as a length of 0, and deriving the values has to come first because it
// also fills the colour fields of in->vui that the SPS writes.
#define H265E_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_H265E, "H265e", fmt, ##__VA_ARGS__)

enum { NAL_VPS = 32, NAL_SPS = 33, NAL_PPS = 34 };
// Limits in bits, counted with the start code and before escaping: 2560 bits are 320 bytes and
// 8704 bits are 1088 bytes.
static const u32 kVpsPpsMaxBits = 2560, kSpsMaxBits = 8704;

// Picks the first row whose limit holds the picture; the result is thirty times the level number.
// 1920 x 1080 is 2073600 samples, which fits 2228224 and gives 123, level 4.1. Only picture size
// counts, not frame rate or bit rate.
u32 h265e_cal_level_idc(u32 luma_samples)
{
    static const struct {
        u32 max;
        u32 idc;
    } rows[] = {{36864, 30},    {122880, 60},   {245760, 63},    {552960, 90},
                {983040, 93},   {2228224, 123}, {8912896, 153}, {35651584, 180}};
    for (const auto &r : rows)
        if (luma_samples <= r.max)
            return r.idc;
    return 186;
}

static void colour_description(struct h265e_ps_input *in)
{
    struct h265e_vui *vui = in->vui;
    // 2 means unspecified in all three code tables. It stays in place for gamut 3 and for an
    // unsupported gamut, which is logged but does not fail the call.
    u8 p = 2, t = 2, m = 2;
    switch (in->colour_gamut) {
    case 0: p = 5, t = 6, m = 5; break;
    case 1: p = 1, t = 1, m = 1; break;
    case 2: p = 9, t = 15, m = 9; break;
    case 3: break;
    default: H265E_LOG(3, "color_gamut(%d) is not supported, valid value:[%d, %d]\n", (int)in->colour_gamut, 0, 3);
    }
    // The dynamic range replaces only the transfer code, 16 for PQ and 18 for HLG, and leaves the
    // primaries and matrix of the gamut: gamut 2 with range 2 gives 9, 16, 9.
    if (in->dynamic_range == 2)
        t = 16;
    else if (in->dynamic_range == 4)
        t = 18;
    vui->colour_description_present_flag = 1;
    vui->colour_primaries = p;
    vui->transfer_characteristics = t;
    vui->matrix_coefficients = m;
}

void h265e_init_param_values(struct h265e_ps_input *in, struct h265e_ps_values *v)
{
    memset(v, 0, sizeof(*v));
    // Profile 0 becomes Main (1) and 1 becomes Main 10 (2). Any other value becomes 0, which
    // h265e_encode_vps refuses, so an unknown profile makes h265e_init_param_set fail.
    v->profile_idc = in->profile == 0 ? 1 : in->profile == 1 ? 2 : 0;
    v->level_idc = h265e_cal_level_idc(in->width * in->height);
    // Coded sizes are whole 16 x 16 blocks (1080 lines are coded as 1088
    // and cropped by the conformance window).
    v->aligned_width = (in->width + 15) & ~15u;
    v->aligned_height = (in->height + 15) & ~15u;
    if (v->aligned_width != in->width || v->aligned_height != in->height) {
        v->conf_win_flag = 1;
        // The window offsets count chroma samples, which are two luma samples apart in 4:2:0. 1080
        // lines are coded as 1088, so conf_bottom is (1088 - 1080) / 2 = 4.
        v->conf_right = (v->aligned_width - in->width) / 2;
        v->conf_bottom = (v->aligned_height - in->height) / 2;
    }
    if (in->bit_depth_sel == 2)
        v->bit_depth_luma_minus8 = v->bit_depth_chroma_minus8 = 2;
    // The decoder needs room for the references plus the current picture, ref_num + 1 in all, and
    // the syntax stores that number minus one.
    v->max_dec_pic_buffering_minus1 = in->ref_num;
    v->max_num_reorder = in->gop_mode == 4 ? 1 : 0;
    v->max_tdepth_inter = (in->inter_tdepth || in->low_power_tdepth) ? 1 : 0;
    // Writes into in->vui, not into v, so the caller's VUI record changes here. It has to run
    // before h265e_encode_sps reads those fields.
    colour_description(in);
    const struct h265e_vui *vui = in->vui;
    v->vui_present = (vui->timing_info_present_flag || vui->bitstream_restriction_flag ||
                      vui->aspect_ratio_info_present_flag || vui->video_signal_type_present_flag)
                         ? 1
                         : 0;
    v->output_flag_present = in->gop_mode == 3 ? 1 : 0;
    v->lists_modification_present = in->gop_mode == 4 ? 1 : 0;
    v->slice_chroma_qp_offsets_present = in->chroma_qp_switch == 0 ? 1 : 0;
}

// Writes the 4-byte start code 00 00 00 01 and the 2-byte NAL header: a zero bit, the type, layer
// 0 and temporal id plus one. A VPS (32) therefore starts with 0x40 0x01 after the start code.
static void start_nal(struct h265e_bit_writer *bw, u32 *scratch, u32 type)
{
    h265e_bs_init(bw, scratch);
    bs_put_bits(bw, 1, 32);
    bs_put_bits(bw, 0, 1);
    bs_put_bits(bw, type, 6);
    bs_put_bits(bw, 0, 6);
    bs_put_bits(bw, 1, 3);
}

static void put_profile_tier_level(struct h265e_bit_writer *bw, const struct h265e_ps_values *v)
{
    bs_put_bits(bw, 0, 2);
    bs_put_bits(bw, 0, 1);
    bs_put_bits(bw, v->profile_idc, 5);
    // Compatibility flag j sits at bit 31 - j. Main and Main 10 both set flags 1 and 2, giving
    // 0x60000000; profile 3 sets only its own flag.
    u32 compat = v->profile_idc == 3 ? 1u << (31 - 3) : (1u << (31 - 1)) | (1u << (31 - 2));
    bs_put_bits(bw, compat, 32);
    bs_put_bits(bw, 1, 1);
    bs_put_bits(bw, 0, 1);
    bs_put_bits(bw, 1, 1);
    bs_put_bits(bw, 1, 1);
    // The reserved bits, 16 + 16 + 12 = 44, go out in pieces. They bring the whole structure to 96
    // bits, and the level must land in its last byte.
    bs_put_bits(bw, 0, 16);
    bs_put_bits(bw, 0, 16);
    bs_put_bits(bw, 0, 12);
    bs_put_bits(bw, v->level_idc, 8);
}

static u32 finish_nal(struct h265e_bit_writer *bw, u8 *dst, u32 max_bits)
{
    h265e_put_rbsp_trailing_bits(bw);
    // The trailing bits have to end on a byte boundary, since the length handed on is bit_pos / 8.
    // A misaligned or oversized set returns 0, which h265e_init_param_set treats as an error.
    if (bw->bit_pos % 8 || bw->bit_pos > max_bits) {
        H265E_LOG(3, "stream.used_bits_num %d err!\n", (int)bw->bit_pos);
        return 0;
    }
    return h265e_scan_and_add_03((const u8 *)bw->words, dst, bw->bit_pos / 8, 4);
}

u32 h265e_encode_vps(u8 *dst, const struct h265e_ps_input *in, const struct h265e_ps_values *v, u32 *scratch)
{
    if (v->profile_idc < 1 || v->profile_idc > 3) {
        H265E_LOG(3, "VPS general_profile_idc is error \n");
        return 0;
    }
    struct h265e_bit_writer bw;
    const struct h265e_vui *vui = in->vui;
    start_nal(&bw, scratch, NAL_VPS);
    bs_put_bits(&bw, 0, 4);
    bs_put_bits(&bw, 3, 2);
    bs_put_bits(&bw, 0, 6);
    bs_put_bits(&bw, 0, 3);
    bs_put_bits(&bw, 1, 1);
    bs_put_bits(&bw, 0xFFFF, 16);
    put_profile_tier_level(&bw, v);
    bs_put_bits(&bw, 1, 1);
    // The buffering and reorder values come from the same v as those in the SPS, so the two sets
    // cannot disagree.
    bs_put_bits_ue(&bw, v->max_dec_pic_buffering_minus1);
    bs_put_bits_ue(&bw, v->max_num_reorder);
    bs_put_bits_ue(&bw, 0);
    bs_put_bits(&bw, 0, 6);
    bs_put_bits_ue(&bw, 0);
    bs_put_bits(&bw, vui->timing_info_present_flag ? 1 : 0, 1);
    if (vui->timing_info_present_flag) {
        bs_put_bits(&bw, vui->num_units_in_tick, 32);
        bs_put_bits(&bw, vui->time_scale, 32);
        bs_put_bits(&bw, 1, 1);
        bs_put_bits_ue(&bw, vui->num_ticks_poc_diff_one_minus1);
        bs_put_bits_ue(&bw, 0);
    }
    bs_put_bits(&bw, 0, 1);
    return finish_nal(&bw, dst, kVpsPpsMaxBits);
}

static void put_vui(struct h265e_bit_writer *bw, const struct h265e_vui *vui)
{
    bs_put_bits(bw, vui->aspect_ratio_info_present_flag ? 1 : 0, 1);
    if (vui->aspect_ratio_info_present_flag) {
        bs_put_bits(bw, vui->aspect_ratio_idc, 8);
        if (vui->aspect_ratio_idc == 255) {
            bs_put_bits(bw, vui->sar_width, 16);
            bs_put_bits(bw, vui->sar_height, 16);
        }
    }
    bs_put_bits(bw, vui->overscan_info_present_flag ? 1 : 0, 1);
    if (vui->overscan_info_present_flag)
        bs_put_bits(bw, vui->overscan_appropriate_flag ? 1 : 0, 1);
    bs_put_bits(bw, vui->video_signal_type_present_flag ? 1 : 0, 1);
    if (vui->video_signal_type_present_flag) {
        bs_put_bits(bw, vui->video_format, 3);
        bs_put_bits(bw, vui->video_full_range_flag ? 1 : 0, 1);
        // The colour description flag is written as a constant 1, so the three codes below must
        // follow it. They are the values colour_description stored in this record.
        bs_put_bits(bw, 1, 1);
        bs_put_bits(bw, vui->colour_primaries, 8);
        bs_put_bits(bw, vui->transfer_characteristics, 8);
        bs_put_bits(bw, vui->matrix_coefficients, 8);
    }
    // Five absent items in one write: chroma location, neutral chroma, field sequence, frame field
    // info and the default display window.
    bs_put_bits(bw, 0, 5);
    bs_put_bits(bw, vui->timing_info_present_flag ? 1 : 0, 1);
    if (vui->timing_info_present_flag) {
        bs_put_bits(bw, vui->num_units_in_tick, 32);
        bs_put_bits(bw, vui->time_scale, 32);
        bs_put_bits(bw, 1, 1);
        bs_put_bits_ue(bw, vui->num_ticks_poc_diff_one_minus1);
        // In the VUI the absent HRD is a single flag bit, while h265e_encode_vps writes an
        // Exp-Golomb count of 0 at the matching place. The two timing blocks are not
        // interchangeable.
        bs_put_bits(bw, 0, 1);
    }
    bs_put_bits(bw, vui->bitstream_restriction_flag ? 1 : 0, 1);
    if (vui->bitstream_restriction_flag) {
        bs_put_bits(bw, 7, 3);
        bs_put_bits_ue(bw, 0);
        bs_put_bits_ue(bw, 0);
        bs_put_bits_ue(bw, 0);
        bs_put_bits_ue(bw, 9);
        bs_put_bits_ue(bw, 8);
    }
}

u32 h265e_encode_sps(u8 *dst, const struct h265e_ps_input *in, const struct h265e_ps_values *v, u32 *scratch)
{
    if (v->profile_idc < 1 || v->profile_idc > 3) {
        H265E_LOG(3, "SPS general_profile_idc is error \n");
        return 0;
    }
    struct h265e_bit_writer bw;
    start_nal(&bw, scratch, NAL_SPS);
    bs_put_bits(&bw, 0, 4);
    bs_put_bits(&bw, 0, 3);
    bs_put_bits(&bw, 1, 1);
    put_profile_tier_level(&bw, v);
    bs_put_bits_ue(&bw, 0);
    // Chroma format 1 is 4:2:0, which is what the halving of the conformance offsets in
    // h265e_init_param_values relies on.
    bs_put_bits_ue(&bw, 1);
    bs_put_bits_ue(&bw, v->aligned_width);
    bs_put_bits_ue(&bw, v->aligned_height);
    bs_put_bits(&bw, v->conf_win_flag, 1);
    if (v->conf_win_flag) {
        bs_put_bits_ue(&bw, 0);
        bs_put_bits_ue(&bw, v->conf_right);
        bs_put_bits_ue(&bw, 0);
        bs_put_bits_ue(&bw, v->conf_bottom);
    }
    bs_put_bits_ue(&bw, v->bit_depth_luma_minus8);
    bs_put_bits_ue(&bw, v->bit_depth_chroma_minus8);
    // Stored minus 4, so the picture order count carries 16 low bits.
    bs_put_bits_ue(&bw, 12);
    bs_put_bits(&bw, 1, 1);
    bs_put_bits_ue(&bw, v->max_dec_pic_buffering_minus1);
    bs_put_bits_ue(&bw, v->max_num_reorder);
    bs_put_bits_ue(&bw, 0);
    // Block sizes as logarithms: coding blocks from 8 up to 64, transform blocks from 4 up to 32.
    // The 64 is the CTU size behind the row and tile column arithmetic elsewhere.
    bs_put_bits_ue(&bw, 0);
    bs_put_bits_ue(&bw, 3);
    bs_put_bits_ue(&bw, 0);
    bs_put_bits_ue(&bw, 3);
    bs_put_bits_ue(&bw, v->max_tdepth_inter);
    bs_put_bits_ue(&bw, 0);
    bs_put_bits(&bw, 0, 1); // scaling lists
    bs_put_bits(&bw, 0, 1); // AMP
    bs_put_bits(&bw, 1, 1); // SAO
    bs_put_bits(&bw, in->pcm_en ? 1 : 0, 1);
    if (in->pcm_en) {
        // PCM sample depths are stored minus one: 9 stands for 10 bits in the Main 10 profile and
        // 7 for 8 bits otherwise.
        u32 depth = in->profile == 1 ? 9 : 7;
        bs_put_bits(&bw, depth, 4);
        bs_put_bits(&bw, depth, 4);
        bs_put_bits_ue(&bw, 0);
        bs_put_bits_ue(&bw, 0);
        bs_put_bits(&bw, in->pcm_loop_filter_dis ? 1 : 0, 1);
    }
    if (in->stream_copy == 2) {
        bs_put_bits_ue(&bw, 2);
        // Set 0: one picture at delta -1, used.
        bs_put_bits_ue(&bw, 1);
        bs_put_bits_ue(&bw, 0);
        bs_put_bits_ue(&bw, 0);
        bs_put_bits(&bw, 1, 1);
        // Set 1: not predicted, one picture at delta -2, used.
        bs_put_bits(&bw, 0, 1);
        bs_put_bits_ue(&bw, 1);
        bs_put_bits_ue(&bw, 0);
        bs_put_bits_ue(&bw, 1);
        bs_put_bits(&bw, 1, 1);
    } else {
        // With no sets in the SPS, a slice that needs one has to carry it in its own header.
        bs_put_bits_ue(&bw, 0);
    }
    bs_put_bits(&bw, 1, 1);
    bs_put_bits_ue(&bw, 0);
    bs_put_bits(&bw, in->tmvp_en ? 1 : 0, 1);
    bs_put_bits(&bw, in->intra_smoothing ? 1 : 0, 1);
    bs_put_bits(&bw, v->vui_present, 1);
    if (v->vui_present)
        put_vui(&bw, in->vui);
    bs_put_bits(&bw, 0, 1);
    return finish_nal(&bw, dst, kSpsMaxBits);
}

u32 h265e_encode_pps(u8 *dst, const struct h265e_ps_input *in, const struct h265e_ps_values *v, u32 *scratch)
{
    struct h265e_bit_writer bw;
    start_nal(&bw, scratch, NAL_PPS);
    bs_put_bits_ue(&bw, 0);
    bs_put_bits_ue(&bw, 0);
    bs_put_bits(&bw, 0, 1);
    bs_put_bits(&bw, v->output_flag_present, 1);
    bs_put_bits(&bw, 0, 3);
    bs_put_bits(&bw, 0, 1);
    bs_put_bits(&bw, 1, 1);
    bs_put_bits_ue(&bw, 0);
    bs_put_bits_ue(&bw, 0);
    // A starting QP offset of 0 means 26, from which slices and blocks apply their deltas.
    bs_put_bits_se(&bw, 0);
    bs_put_bits(&bw, in->constrained_intra ? 1 : 0, 1);
    bs_put_bits(&bw, 0, 1);
    bs_put_bits(&bw, 1, 1);
    // QP may change down to a quarter of the CTU side in each direction, so a quantization group
    // is 16 x 16.
    bs_put_bits_ue(&bw, 2);
    bs_put_bits_se(&bw, in->cb_qp_offset);
    bs_put_bits_se(&bw, in->cr_qp_offset);
    bs_put_bits(&bw, v->slice_chroma_qp_offsets_present, 1);
    bs_put_bits(&bw, 0, 3);
    // Clamped to 1 to 3 columns: 0 acts as one tile and 5 as three. tile_width is read for all
    // columns but the last, whose width the decoder derives from the picture.
    u32 tiles = in->tile_num < 1 ? 1 : in->tile_num > 3 ? 3 : in->tile_num;
    bs_put_bits(&bw, tiles > 1 ? 1 : 0, 1);
    bs_put_bits(&bw, 0, 1);
    if (tiles > 1) {
        bs_put_bits_ue(&bw, tiles - 1);
        bs_put_bits_ue(&bw, 0);
        bs_put_bits(&bw, 0, 1);
        // Widths are stored in CTUs minus one, so 1024 samples become 15. Each width read must be
        // at least 64, or the subtraction wraps around.
        for (u32 i = 0; i + 1 < tiles; i++)
            bs_put_bits_ue(&bw, in->tile_width[i] / 64 - 1);
        bs_put_bits(&bw, 0, 1);
    }
    // The cores filter no edge between two slices of a picture.
    bs_put_bits(&bw, in->slices > 1 ? 0 : 1, 1);
    // Deblocking control is present and slices may override it, while the picture default stays
    // enabled with zero offsets.
    bs_put_bits(&bw, 1, 1);
    bs_put_bits(&bw, 1, 1);
    bs_put_bits(&bw, 0, 1);
    bs_put_bits_se(&bw, 0);
    bs_put_bits_se(&bw, 0);
    bs_put_bits(&bw, 0, 1);
    bs_put_bits(&bw, v->lists_modification_present, 1);
    bs_put_bits_ue(&bw, 0);
    // Announces a slice header extension, so every slice header that uses this PPS has to carry
    // the extension's length field.
    bs_put_bits(&bw, 1, 1);
    bs_put_bits(&bw, 0, 1);
    return finish_nal(&bw, dst, kVpsPpsMaxBits);
}

int h265e_init_param_set(struct h265e_ps_input *in, struct h265e_header_cache *cache)
{
    struct h265e_ps_values v;
    u32 scratch[H265E_SCRATCH_WORDS + 1];
    // Escaping inserts at most one byte for every two bytes of payload, so half as much again as
    // the scratch holds is enough.
    u8 out[H265E_SCRATCH_WORDS * 4 * 3 / 2];
    h265e_init_param_values(in, &v);
    // All lengths are cleared first, so a failed run leaves no length from earlier settings. The
    // sets finished before the failure keep their new lengths.
    cache->vps_len = cache->sps_len = cache->pps_len = 0;
    cache->marker_sei_len = cache->mastering_sei_len = cache->recovery_sei_len = 0;
    cache->header_len = 0;
    static const char *const kNames[3] = {"vps", "sps", "pps"};
    u32 *lens[3] = {&cache->vps_len, &cache->sps_len, &cache->pps_len};
    for (int i = 0; i < 3; i++) {
        u32 n = i == 0 ? h265e_encode_vps(out, in, &v, scratch)
                : i == 1 ? h265e_encode_sps(out, in, &v, scratch)
                         : h265e_encode_pps(out, in, &v, scratch);
        // header_len never exceeds the cache size, because each earlier set passed this same test;
        // the unsigned subtraction therefore cannot wrap.
        if (n == 0 || n > H265E_HEADER_CACHE_BYTES - cache->header_len) {
            H265E_LOG(3, "%s len err:total_len:%u, %s_valid_len:%u", kNames[i], cache->header_len, kNames[i], n);
            return -1;
        }
        memcpy(cache->data + cache->header_len, out, n);
        *lens[i] = n;
        cache->header_len += n;
    }
    return 0;
}

// Rounds up to a multiple of 64: 0 stays 0, 64 stays 64 and 65 becomes 128.
static u32 round64(u32 n) { return (n + 63) & ~63u; }

void h265e_write_buf_sps_pps(struct valg_crcl_buf *ring, const struct h265e_header_cache *cache, s32 chn_id,
                             u64 pts)
{
    // The free space and wrap arithmetic below rely on the four positions, so an inconsistent ring
    // is logged and left untouched.
    if (!h265e_ring_consistent(ring)) {
        H265E_LOG(3, "StrBuf status err, rd_tail: %d, rd_head: %d, wr_tail: %d, wr_head: %d\n",
                  h265e_pos(ring->p_rd_tail), h265e_pos(ring->p_rd_head), h265e_pos(ring->p_wr_tail),
                  h265e_pos(ring->p_wr_head));
        return;
    }
    const u32 lens[3] = {cache->vps_len, cache->sps_len, cache->pps_len};
    const u8 types[3] = {NAL_VPS, NAL_SPS, NAL_PPS};
    // Each pack takes 64 bytes ahead of its padded payload, 192 for the three, so 256 keeps 64
    // bytes in hand. Lengths of 30, 50 and 12 ask for 256 + 3 * 64 = 448 and use 384.
    u32 need = 256;
    for (u32 l : lens)
        need += round64(l);
    // The padded payloads are read from the cache: each must lie inside it.
    if (lens[0] + lens[1] + round64(lens[2]) > H265E_HEADER_CACHE_BYTES) {
        H265E_LOG(3, "header cache lengths err: %u %u %u", lens[0], lens[1], lens[2]);
        return;
    }
    // A write head at or past the end is brought back by one buffer length, and the tail is set to
    // match: with a 4096-byte ring, 4160 becomes 64. This comes before the free space is measured.
    if (ring->p_wr_head && h265e_pos(ring->p_wr_head) >= ring->buf_len) {
        h265e_set_pos(ring->p_wr_head, h265e_pos(ring->p_wr_head) - ring->buf_len);
        h265e_set_pos(ring->p_wr_tail, h265e_pos(ring->p_wr_head));
    }
    // Space is checked once for all three sets, so either all are queued or none. A full ring
    // drops them without a log or a return value.
    if (h265e_ring_free(ring) < (s64)need)
        return;
    u32 off = 0;
    for (int i = 0; i < 3; i++) {
        struct h265e_nal_info head = {};
        u32 padded = round64(lens[i]);
        // The pad count travels in the NAL header because the padding is not zeroed: it is
        // whatever follows the set in the cache. A 30-byte VPS is sent as 64 bytes, the last 34 of
        // them from beyond its end.
        h265e_init_nal_header(chn_id, 64 + padded, padded - lens[i], types[i], &head, pts);
        h265e_put_soft_pack(ring, &head, cache->data + off, padded);
        // Advances by the true length, not the padded one, because the sets lie in the cache
        // without gaps.
        off += lens[i];
    }
    // Checks the positions again after the three packs, so damage done while writing is logged
    // here rather than first noticed by the next caller.
    if (!h265e_ring_consistent(ring))
        H265E_LOG(3, "stream buffer abnormal,wh:%d, wt:%d, rh:%d, rt:%d\n", h265e_pos(ring->p_wr_head),
                  h265e_pos(ring->p_wr_tail), h265e_pos(ring->p_rd_head), h265e_pos(ring->p_rd_tail));
}
