// Parameter sets (VPS, SPS, PPS) of an H.265 channel: their values from the
// channel's attributes, the level and the conformance window, their
// encoding into the channel's header cache and their copy into the stream
// ring as three software packs.
#ifndef MEDIA_LORVEST_H265E_PARAM_SET_H
#define MEDIA_LORVEST_H265E_PARAM_SET_H

#include <linux/types.h>

#include "h265e_bits.h"

// The channel's VUI parameters, as set by the user (32 bytes).
struct h265e_vui {
    u8 aspect_ratio_info_present_flag;
    u8 aspect_ratio_idc;
    u8 overscan_info_present_flag;
    u8 overscan_appropriate_flag;
    u16 sar_width;
    u16 sar_height;
    u32 timing_info_present_flag;
    u32 num_units_in_tick;
    u32 time_scale;
    u32 num_ticks_poc_diff_one_minus1;
    u8 video_signal_type_present_flag;
    u8 video_format;
    u8 video_full_range_flag;
    u8 colour_description_present_flag;
    u8 colour_primaries;
    u8 transfer_characteristics;
    u8 matrix_coefficients;
    u8 bitstream_restriction_flag;
};
static_assert(sizeof(struct h265e_vui) == 32, "a user record");

// What the parameter sets are made from.
struct h265e_ps_input {
    u32 width, height;
    u32 profile;       // 0 Main, 1 Main 10
    u32 gop_mode;      // 0 NormalP .. 4 BipredB
    u32 ref_num;       // R
    u32 bit_depth_sel; // 1 8 bit, 2 10 bit
    u32 dynamic_range; // of the current frame; 2 PQ, 4 HLG
    u32 colour_gamut;  // of the current frame
    u8 constrained_intra, intra_smoothing, pcm_en, pcm_loop_filter_dis, inter_tdepth, low_power_tdepth;
    u8 tmvp_en;
    u8 chroma_qp_switch; // 1 by default: no slice-level chroma offsets
    s32 cb_qp_offset, cr_qp_offset;
    u32 tile_num;           // 1 to 3
    u32 tile_width[3];      // luma samples, multiples of 64
    u32 stream_copy;        // stream-copy mode 2 carries two fixed short-term sets
    u32 slices;             // slices of a picture (0 or 1: one); with several, none is filtered across
    struct h265e_vui *vui;  // colour description written back
};

// Values written into the three sets (derived by h265e_init_param_values).
struct h265e_ps_values {
    u32 profile_idc, level_idc;
    u32 aligned_width, aligned_height;
    u32 conf_win_flag, conf_right, conf_bottom;
    u32 bit_depth_luma_minus8, bit_depth_chroma_minus8;
    u32 max_dec_pic_buffering_minus1, max_num_reorder;
    u32 max_tdepth_inter;
    u32 vui_present;
    u32 output_flag_present, lists_modification_present;
    u32 slice_chroma_qp_offsets_present;
};

#define H265E_HEADER_CACHE_BYTES 1856u
#define H265E_SCRATCH_WORDS 272u

struct h265e_header_cache {
    u8 data[H265E_HEADER_CACHE_BYTES];
    u32 vps_len, sps_len, pps_len, marker_sei_len, mastering_sei_len, recovery_sei_len, header_len;
};

u32 h265e_cal_level_idc(u32 luma_samples);
void h265e_init_param_values(struct h265e_ps_input *in, struct h265e_ps_values *out);
// Each writes the NAL unit with its start code into dst (which holds at
// least 1.5 times the set's limit) and returns its length, 0 on failure.
u32 h265e_encode_vps(u8 *dst, const struct h265e_ps_input *in, const struct h265e_ps_values *v, u32 *scratch);
u32 h265e_encode_sps(u8 *dst, const struct h265e_ps_input *in, const struct h265e_ps_values *v, u32 *scratch);
u32 h265e_encode_pps(u8 *dst, const struct h265e_ps_input *in, const struct h265e_ps_values *v, u32 *scratch);
// Rebuilds the cache from the inputs; returns 0, or -1 when a set failed
// (the sets after it are not encoded).
int h265e_init_param_set(struct h265e_ps_input *in, struct h265e_header_cache *cache);
// Three software packs into the ring; nothing when room for all is short.
void h265e_write_buf_sps_pps(struct valg_crcl_buf *ring, const struct h265e_header_cache *cache, s32 chn_id,
                             u64 pts);

#endif
