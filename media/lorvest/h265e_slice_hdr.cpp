// Slice segment header strings and picture order count.
#include "h265e_slice_hdr.h"

#include <linux/string.h>

#include "h265e_bits.h"

// Turns the state of a picture into the two slice header bit strings that each tile's frame record
// carries. For a picture, h265e_encode_poc moves the order count and h265e_get_active_ref_num
// counts the references; h265e_init_slice_header reads both results, and h265e_encode_slice_header
// then writes c->hdr into the tile blocks. The header passed to the init step must therefore be
// c->hdr for its values to reach the strings. These slice type numbers are those of the bitstream,
// while the slice_type of a tile record counts 0 I, 1 P, 2 B.
static const u32 SLICE_B = 0, SLICE_P = 1, SLICE_I = 2;

// Kinds 4 and 5 restart the count at 0 with a 16-bit LSB. Other kinds save the current pair before
// advancing it, which gives h265e_backup_poc exactly one step to go back.
void h265e_encode_poc(struct h265e_poc *p, u32 kind)
{
    if (kind == 4 || kind == 5) {
        p->lsb = 0;
        h265e_poc_set(p, 0);
        p->max_lsb = 65536;
        p->lsb_bits = 16;
        return;
    }
    p->saved_lsb = p->lsb;
    p->saved_poc = p->poc;
    h265e_poc_set(p, p->poc + 1);
    // The LSB wraps while the full count goes on: after 65535 they are 0 and 65536.
    if (++p->lsb >= p->max_lsb)
        p->lsb = 0;
}

void h265e_backup_poc(struct h265e_poc *p)
{
    p->lsb = p->saved_lsb;
    h265e_poc_set(p, p->saved_poc);
}

// List 0 counts the used negative and long-term pictures, and the total adds the used positive
// ones. Two negative, one long-term and one positive picture in use give l0_count 3 and
// num_pic_total_curr 4. The total is thus never below l0_count, which h265e_init_slice_header
// relies on when it subtracts them.
void h265e_get_active_ref_num(struct h265e_slice_hdr *h)
{
    u32 total = 0, l0 = 0;
    for (u32 i = 0; i < h->num_negative_pics && i < 16; i++)
        l0 += h->used_s0[i] ? 1 : 0;
    for (u32 i = 0; i < h->num_long_term_pics && i < 2; i++)
        l0 += h->used_lt[i] ? 1 : 0;
    total = l0;
    for (u32 i = 0; i < h->num_positive_pics && i < 16; i++)
        total += h->used_s1[i] ? 1 : 0;
    h->num_pic_total_curr = total;
    h->l0_count = l0;
}

void h265e_backup_unmark_info(struct h265e_slice_hdr *h)
{
    h->unmark_cnt = h->saved_unmark_cnt;
    memcpy(h->unmark_poc, h->saved_unmark_poc, sizeof h->unmark_poc);
}

// Gives 0 for 1, 2 for 3 and 4, and 3 for 5. The largest total that h265e_get_active_ref_num can
// produce is 34, which needs 6 bits.
static u32 ceil_log2(u32 n)
{
    u32 b = 0;
    while ((1u << b) < n)
        b++;
    return b;
}

static void encode_rps(const struct h265e_slice_hdr *h, const struct h265e_slice_ps_flags *f,
                       struct h265e_bit_writer *bw)
{
    // The fixed 16 bits match the lsb_bits that h265e_encode_poc sets at an IDR.
    bs_put_bits(bw, h->slice_pic_order_cnt_lsb, 16);
    if (f->stream_copy) {
        bs_put_bits(bw, 1, 1);
        bs_put_bits(bw, 0, 1);
    } else {
        u32 neg = h->num_negative_pics < 16 ? h->num_negative_pics : 16;
        u32 pos = h->num_positive_pics < 16 ? h->num_positive_pics : 16;
        // A 0 here announces a set coded in the header itself. No inter prediction flag follows,
        // which the syntax allows only when the SPS holds no short-term sets.
        bs_put_bits(bw, 0, 1);
        bs_put_bits_ue(bw, neg);
        bs_put_bits_ue(bw, pos);
        u32 prev = h->poc;
        for (u32 i = 0; i < neg; i++) {
            // Each distance is taken from the previous entry and coded minus 1, so negative POCs
            // must fall and positive ones must rise without duplicates, or the unsigned difference
            // wraps. For POC 10 with negatives 8 and 5 the codes are 1 and 2.
            bs_put_bits_ue(bw, prev - h->negative_poc[i] - 1);
            bs_put_bits(bw, h->used_s0[i] ? 1 : 0, 1);
            prev = h->negative_poc[i];
        }
        prev = h->poc;
        for (u32 i = 0; i < pos; i++) {
            bs_put_bits_ue(bw, h->positive_poc[i] - prev - 1);
            bs_put_bits(bw, h->used_s1[i] ? 1 : 0, 1);
            prev = h->positive_poc[i];
        }
    }
    u32 lt = h->num_long_term_pics < 2 ? h->num_long_term_pics : 2;
    bs_put_bits_ue(bw, lt);
    // The MSB cycle of an entry counts from the last entry that sent one,
    // so m moves only when an entry carries its cycle.
    u32 m = h->poc >> 16;
    for (u32 i = 0; i < lt; i++) {
        u32 p = h->long_term_poc[i];
        bs_put_bits(bw, p & 0xFFFF, 16);
        bs_put_bits(bw, h->used_lt[i] ? 1 : 0, 1);
        if (p >> 16) {
            bs_put_bits(bw, 1, 1);
            // With the current POC at 0x30005 and an entry at 0x20007, m is 3, the code is 3 - 2 =
            // 1 and m becomes 2 for the next entry.
            bs_put_bits_ue(bw, m - (p >> 16));
            m = p >> 16;
        } else {
            bs_put_bits(bw, 0, 1);
        }
    }
}

// Leaves the string's words with the first bit in the most significant
// position of each word.
static u32 finish(struct h265e_bit_writer *bw, u32 *words, u32 nwords)
{
    u32 n = bw->bit_pos;
    bs_proc_last_bits(bw);
    // The writer keeps its words in stream byte order. On a little-endian CPU the swap moves the
    // first stream byte to the top of the word.
    for (u32 i = 0; i < nwords; i++)
        words[i] = __builtin_bswap32(words[i]);
    return n;
}

void h265e_encode_slice_block(const struct h265e_slice_hdr *h, const struct h265e_slice_ps_flags *f, u32 variant,
                              u32 block[H265E_SLICE_BLOCK_WORDS])
{
    memset(block, 0, sizeof(u32) * H265E_SLICE_BLOCK_WORDS);
    u32 first[2] = {};
    struct h265e_bit_writer bw;
    h265e_bs_init(&bw, first);
    if (variant == 0 && h->slice_type == SLICE_I)
        bs_put_bits(&bw, h->no_output_of_prior_pics_flag, 1);
    bs_put_bits_ue(&bw, h->slice_pic_parameter_set_id);
    block[9] = finish(&bw, first, 1);
    block[0] = first[0];

    u32 t = variant == 0 ? h->slice_type : SLICE_I;
    u32 *second = block + 1;  // 7 words and the spill word 8
    h265e_bs_init(&bw, second);
    bs_put_bits_ue(&bw, t);
    if (f->output_flag_present)
        bs_put_bits(&bw, h->pic_output_flag, 1);
    if (h->slice_type != SLICE_I) {
        encode_rps(h, f, &bw);
        if (f->sps_tmvp)
            bs_put_bits(&bw, h->slice_temporal_mvp_enabled_flag, 1);
    }
    if (f->sao) {
        bs_put_bits(&bw, h->slice_sao_luma_flag, 1);
        bs_put_bits(&bw, h->slice_sao_chroma_flag, 1);
    }
    if (t == SLICE_P || t == SLICE_B) {
        bs_put_bits(&bw, h->num_ref_idx_active_override_flag, 1);
        if (h->num_ref_idx_active_override_flag) {
            bs_put_bits_ue(&bw, h->num_ref_idx_l0_active_minus1);
            if (t == SLICE_B)
                bs_put_bits_ue(&bw, h->num_ref_idx_l1_active_minus1);
        }
        if (h->num_pic_total_curr > 1 && f->lists_modification) {
            // A list entry takes Ceil(Log2(NumPicTotalCurr)) bits.
            u32 bits = ceil_log2(h->num_pic_total_curr);
            bs_put_bits(&bw, h->ref_pic_list_modification_flag_l0, 1);
            // The single entry written selects candidate 1. With three pictures in total it takes
            // 2 bits, 01.
            if (h->ref_pic_list_modification_flag_l0)
                bs_put_bits(&bw, 1, bits);
            if (t == SLICE_B) {
                bs_put_bits(&bw, h->ref_pic_list_modification_flag_l1, 1);
                if (h->ref_pic_list_modification_flag_l1)
                    bs_put_bits(&bw, 1, bits);
            }
        }
        if (t == SLICE_B)
            bs_put_bits(&bw, h->mvd_l1_zero_flag, 1);
        if (f->cabac_init_present)
            bs_put_bits(&bw, h->cabac_init_flag, 1);
        if (h->slice_temporal_mvp_enabled_flag) {
            if (t == SLICE_B)
                bs_put_bits(&bw, h->collocated_from_l0_flag, 1);
            // The index is coded only when the list that holds the collocated picture has more
            // than one active entry; otherwise a decoder infers 0.
            if ((h->collocated_from_l0_flag && h->num_ref_idx_l0_active_minus1 > 0) ||
                (!h->collocated_from_l0_flag && h->num_ref_idx_l1_active_minus1 > 0))
                bs_put_bits_ue(&bw, h->collocated_ref_idx);
        }
        bs_put_bits_ue(&bw, h->five_minus_max_num_merge_cand);
    }
    bs_put_bits_se(&bw, h->slice_qp_delta);
    if (f->slice_chroma_qp_offsets_present) {
        bs_put_bits_se(&bw, h->slice_cb_qp_offset);
        bs_put_bits_se(&bw, h->slice_cr_qp_offset);
    }
    if (f->deblocking_override_enabled) {
        bs_put_bits(&bw, h->deblocking_filter_override_flag, 1);
        if (h->deblocking_filter_override_flag) {
            bs_put_bits(&bw, h->slice_deblocking_filter_disabled_flag, 1);
            if (!h->slice_deblocking_filter_disabled_flag) {
                bs_put_bits_se(&bw, h->slice_beta_offset_div2);
                bs_put_bits_se(&bw, h->slice_tc_offset_div2);
            }
        }
    }
    // The syntax carries this flag only if SAO or deblocking is active in the slice, since
    // otherwise there is nothing to filter across its edge.
    if (f->loop_filter_across_slices &&
        (h->slice_sao_luma_flag || h->slice_sao_chroma_flag || !h->slice_deblocking_filter_disabled_flag))
        bs_put_bits(&bw, h->slice_loop_filter_across_slices_enabled_flag, 1);
    // With tiles enabled the header must state a number of entry points, here none.
    if (f->tiles)
        bs_put_bits_ue(&bw, 0);
    // The extension length of 1 announces the single extension byte that follows.
    bs_put_bits_ue(&bw, 1);
    bs_put_bits(&bw, h->extension_byte & 0xFF, 8);
    block[10] = finish(&bw, second, 7);
    block[8] = 0;
}

void h265e_init_slice_header(struct h265e_slice_ctx *c, struct h265e_slice_hdr *h, u32 frame_qp)
{
    u32 kind = c->pic_kind;
    bool idr = kind == 4 || kind == 5;
    // An IDR refers to nothing, so reference counts left from the previous picture are cleared
    // before the code below can use them.
    if (idr) {
        c->since_idr = 0;
        h->num_pic_total_curr = 0;
        h->l0_count = 0;
        h->unmark_cnt = 0;
        h->extension_byte = 0;
    }
    h->no_output_of_prior_pics_flag = 0;
    h->slice_pic_parameter_set_id = 0;
    h->slice_type = idr ? SLICE_I : kind == 10 ? SLICE_B : SLICE_P;
    h->pic_output_flag = (c->flags.output_flag_present && c->gop_mode == 3 && kind == 5) ? 0 : 1;
    h->slice_pic_order_cnt_lsb = c->poc.lsb;
    h->poc = c->poc.poc;
    // One header serves all tiles, so tile 0 supplies the picture-wide switches and chroma
    // offsets.
    const struct h265e_tile_frm_cfg *t0 = &c->tile[0];
    h->slice_temporal_mvp_enabled_flag = t0->tmvp_en;
    h->slice_sao_luma_flag = t0->sao_luma;
    h->slice_sao_chroma_flag = t0->sao_chroma;
    h->num_ref_idx_active_override_flag = 0;
    h->num_ref_idx_l0_active_minus1 = 0;
    h->num_ref_idx_l1_active_minus1 = 0;
    if (h->slice_type != SLICE_I) {
        // A P picture with three list 0 references gets the override flag and l0 minus1 = 2. A B
        // picture with two on each side gets the override flag, one active entry in list 0 and two
        // in list 1.
        u32 a = h->l0_count, b1 = h->num_pic_total_curr - h->l0_count;
        if (h->slice_type == SLICE_P) {
            if (a > 1) {
                h->num_ref_idx_active_override_flag = 1;
                h->num_ref_idx_l0_active_minus1 = a - 1;
            }
        } else {
            if (a > 1)
                h->num_ref_idx_active_override_flag = 1;  // l0 stays 0
            else if (b1 > 1)
                h->num_ref_idx_active_override_flag = 1;
            if (b1 > 1)
                h->num_ref_idx_l1_active_minus1 = b1 - 1;
        }
    }
    if (c->flags.slice_chroma_qp_offsets_present) {
        h->slice_cb_qp_offset = t0->slice_cb_qp_offset;
        h->slice_cr_qp_offset = t0->slice_cr_qp_offset;
    }
    h->mvd_l1_zero_flag = 0;
    h->cabac_init_flag = c->entropy;
    h->collocated_from_l0_flag = 1;
    if (h->num_ref_idx_l0_active_minus1 > 0)
        h->collocated_ref_idx = 0;
    h->deblocking_filter_override_flag = 1;
    // The clamp keeps the unsigned subtraction from wrapping; a maximum of 2 candidates is coded
    // as 3.
    h->five_minus_max_num_merge_cand = 5 - (c->max_merge_cand > 5 ? 5 : c->max_merge_cand);
    // The delta counts from 26, so it is right only with an init_qp_minus26 of 0 in the PPS. A
    // frame QP of 32 gives 6.
    h->slice_qp_delta = (s32)frame_qp - 26;
    h->slice_deblocking_filter_disabled_flag = c->dblk_disable;
    h->slice_beta_offset_div2 = c->dblk_beta;
    h->slice_tc_offset_div2 = c->dblk_tc;
    h->slice_loop_filter_across_slices_enabled_flag = 1;
}

void h265e_encode_slice_header(struct h265e_slice_ctx *c, u32 variant)
{
    // The clamp keeps the loop inside tile[3]. The tiles flag is set in a local copy, so the
    // channel's own flags stay as they were.
    u32 n = c->tile_num < 1 ? 1 : c->tile_num > 3 ? 3 : c->tile_num;
    struct h265e_slice_ps_flags f = c->flags;
    f.tiles = n > 1 ? 1 : 0;
    for (u32 t = 0; t < n; t++)
        h265e_encode_slice_block(&c->hdr, &f, variant ? 1 : 0, c->tile[t].block[variant ? 1 : 0]);
}
