// Slice segment header of an H.265 channel: the per-picture record, the two
// strings the encoder core splices around slice_segment_address, the
// reference picture sets they carry and the picture order count.
#ifndef MEDIA_LORVEST_H265E_SLICE_HDR_H
#define MEDIA_LORVEST_H265E_SLICE_HDR_H

#include <linux/types.h>

struct h265e_poc {
    u32 lsb, poc, max_lsb, lsb_bits;
    u32 saved_lsb, saved_poc;
};

// The picture order count is read from the ioctl path (h265e_get_poc)
// while the encoder's frame path moves it: it is stored and read as a
// relaxed atomic word.
static inline void h265e_poc_set(struct h265e_poc *p, u32 poc) { __atomic_store_n(&p->poc, poc, __ATOMIC_RELAXED); }

// Parameter-set flags the header syntax depends on.
struct h265e_slice_ps_flags {
    u32 output_flag_present, sps_tmvp, sao, lists_modification, cabac_init_present;
    u32 slice_chroma_qp_offsets_present, deblocking_override_enabled, loop_filter_across_slices, tiles;
    u32 stream_copy;
};

struct h265e_slice_hdr {
    u32 num_negative_pics, num_positive_pics;
    u32 negative_poc[16], used_s0[16], positive_poc[16], used_s1[16];
    u32 num_long_term_pics, long_term_poc[2], used_lt[2];
    // Pictures the DPB drops after this one, and the previous picture's list.
    u32 unmark_cnt, unmark_poc[4];
    u32 saved_unmark_cnt, saved_unmark_poc[4];
    u32 no_output_of_prior_pics_flag, slice_pic_parameter_set_id, slice_type, pic_output_flag;
    u32 poc, slice_pic_order_cnt_lsb;
    u32 num_pic_total_curr, l0_count;
    u32 slice_temporal_mvp_enabled_flag, slice_sao_luma_flag, slice_sao_chroma_flag;
    u32 num_ref_idx_active_override_flag, num_ref_idx_l0_active_minus1, num_ref_idx_l1_active_minus1;
    u32 ref_pic_list_modification_flag_l0, ref_pic_list_modification_flag_l1;
    u32 mvd_l1_zero_flag, cabac_init_flag, collocated_from_l0_flag, collocated_ref_idx, five_minus_max_num_merge_cand;
    s32 slice_qp_delta, slice_cb_qp_offset, slice_cr_qp_offset;
    u32 deblocking_filter_override_flag, slice_deblocking_filter_disabled_flag;
    s32 slice_tc_offset_div2, slice_beta_offset_div2;
    u32 slice_loop_filter_across_slices_enabled_flag;
    u32 extension_byte;
};

// A block of the tile's frame record: word 0 the first string, words 1..7
// the second, word 8 spill, words 9 and 10 the two lengths in bits.
#define H265E_SLICE_BLOCK_WORDS 11u

// A tile's frame record: what the per-frame flow, the slice-header writer
// and the register layer share for one tile of the current picture.
struct h265e_tile_frm_cfg {
    u32 chn_id;
    u32 slice_type;  // 0 I, 1 P, 2 B
    u32 sao_luma, sao_chroma;
    u32 tmvp_en;  // slice_temporal_mvp_enabled_flag of the picture
    s32 cb_qp_offset, cr_qp_offset;
    u32 frm_flag_a, frm_flag_b;
    u32 unused0;
    u32 block[2][H265E_SLICE_BLOCK_WORDS];  // normal and I-slice slice-header blocks
    u32 unused1[2];
    u64 md_preset;
    u32 ir_start, ir_len;
    u32 fixed_qp_en, fixed_qp;
    u32 refresh_active, unused2;
    s32 slice_cb_qp_offset, slice_cr_qp_offset;
    u32 pb_mode, target_bits_row, hier_qp_en, md_flag;
};

// What the slice header of a picture is made from (a part of the channel).
struct h265e_slice_ctx {
    u32 pic_kind;    // 4 IDR, 5 BG, 9 VI, 10 B, ...
    u32 gop_mode;
    u32 since_idr;   // pictures coded since the IDR
    u32 entropy;     // cabac_init_flag
    u32 max_merge_cand;
    u32 dblk_disable;
    s32 dblk_beta, dblk_tc;
    u32 tile_num;    // 1 to 3
    struct h265e_slice_ps_flags flags;
    struct h265e_poc poc;
    struct h265e_slice_hdr hdr;
    struct h265e_tile_frm_cfg tile[3];
};

void h265e_init_slice_header(struct h265e_slice_ctx *c, struct h265e_slice_hdr *h, u32 frame_qp);
// Writes every tile's normal block (variant 0) or I-slice block (variant 1).
void h265e_encode_slice_header(struct h265e_slice_ctx *c, u32 variant);

void h265e_encode_poc(struct h265e_poc *p, u32 kind);
void h265e_backup_poc(struct h265e_poc *p);
void h265e_get_active_ref_num(struct h265e_slice_hdr *h);
// Puts the previous picture's unmark list back (a failed frame start).
void h265e_backup_unmark_info(struct h265e_slice_hdr *h);
// Writes the normal block (variant 0) or the I-slice block (variant 1).
void h265e_encode_slice_block(const struct h265e_slice_hdr *h, const struct h265e_slice_ps_flags *f, u32 variant,
                              u32 block[H265E_SLICE_BLOCK_WORDS]);

#endif
