// The register image of an H.265 tile (the 3816 bytes the encoder core
// fetches, offsets equal to its register offsets) and the direct control
// registers of a tile's programming.
#ifndef MEDIA_LORVEST_H265E_REG_H
#define MEDIA_LORVEST_H265E_REG_H

#include <linux/types.h>

#include "h265e_dpb.h"
#include "h265e_preset.h"
#include "h265e_slice_hdr.h"
#include "h265e_tile.h"

#define H265E_IMAGE_BYTES 3816u
#define H265E_LAMBDA_ROWS 6u
#define H265E_LAMBDA_WORDS 80u

// The source frame of the picture.
struct h265e_src_frame {
    u32 width, height;
    u32 pixel_format;   // 0 grey, 1 NV12, 2 NV21
    u32 compress_mode;
    u32 dynamic_range;  // 1 and 2: 10-bit input
    u32 stride[2];
    u64 phys[2];
    u64 user_virt0;     // the frame tag
    u64 ext_phys[2];
    u32 ext_stride[2];
    u64 pts;
};

// The prediction-unit settings the image reads.
struct h265e_pred_unit {
    u32 s1, s2, s3;  // prediction-unit size switches
    u32 max_merge_cand;
    u32 inter_tdepth;
};

// An SSE statistics region in pixels.
struct h265e_sse_win {
    u32 enable, x, y, w, h;
};

// Channel flags the image steps read and clear after the last tile.
struct h265e_reg_flags {
    u32 lp_changed;       // the low-power fields are due
    u32 skip_coef_apply;  // the skip coefficients go in once
    u32 sse_changed;      // the SSE regions are due
};

// Everything one frame's images are built from.
struct h265e_reg_input {
    u32 chn_id;
    u32 tile_num;
    struct h265e_tile_layout tiles;
    u32 pic_kind;         // 4 IDR, 5 BG, 9 VI, 10 B, other P kinds
    u32 refresh_pending;  // a refresh P frame: the I-slice block too
    u32 gop_mode, scene_mode, chip_type;
    const struct h265e_src_frame *src;
    const struct h265e_tile_frm_cfg *tile;  // [tile_num]
    const struct h265e_dpb_frm *rec, *ref0, *ref1;
    u32 poc;
    u32 poc_after_copy;  // the POC was advanced by a stream copy
    u32 split_enable, split_mode, split_size;
    u32 dblk_disable;
    s32 dblk_tc, dblk_beta;
    u32 entropy;
    struct h265e_pred_unit pu;
    u32 pcm_en, lp_inter1, lp_inter2;
    u32 grey_latched;  // the latched colour-to-grey flag
    // the tile's stream ring: data device address, write position, length
    // and the device address of its control record
    u64 ring_data_phys[3];
    u32 ring_wr_head[3];
    u32 ring_buf_len[3];
    u64 ring_rec_phys[3];
    u64 qpmap_addr, skipw_addr;
    u32 skipw_valid;
    u32 addr_window;  // 0 to 7
    // the low-power record and its gate: the P-skip state of this and the
    // previous frame, the background-skip decision and flag, the OSD flag
    const struct h265e_low_power_cfg *lp;
    u32 pskip, prev_pskip, bg_decision, bg_skip, osd_flag;
    u32 cons_intra, intra_smoothing;
    u32 pred_mode;  // 1: the manual CU prediction costs
    u32 skip_bias_en, skip_coef_fg, skip_coef_bg;
    // per tile: whether its refresh window is programmed (a group-start
    // picture of row refresh), the window position and width in CTUs
    u32 ir_on[3], ir_pos[3], ir_unit[3];
    const struct h265e_sse_win *sse;  // 8 regions, or none
    struct h265e_reg_flags *flags;    // or none: every flag reads 0
    // The channel's CU prediction record (pred_mode and eight costs) and
    // the encoder unit's prediction update, which takes the record with
    // its costs mapped and the image (either missing: not called).
    const u32 *cu_pred;
    void (*update_prediction)(void *image, const void *pred);
};

// The cost map of manual CU prediction: costs 2 to 8 reversed to 7 to 1,
// 0 and 1 both 0, 9 to 15 kept.
extern const u32 g_cu_map[16];
// The record the prediction update takes: word 0 as it stands, each cost
// through g_cu_map (a cost above 15, which the channel layer refuses,
// counts as the largest).
void h265e_map_cu_pred(const u32 in[9], u32 out[9]);

// g_h265_lambda: six rows of 40 lambda values and 40 square roots.
extern const u32 g_h265_lambda[H265E_LAMBDA_ROWS][H265E_LAMBDA_WORDS];
u32 h265e_lambda_row(const struct h265e_reg_input *in, u32 tile);

// The image steps of one tile.
void h265e_drv_update_base_reg(u8 *img, const struct h265e_reg_input *in, u32 tile);
void h265e_drv_update_common_reg(u8 *img, const struct h265e_reg_input *in, u32 tile);
void h265e_drv_update_arith_cfg(u8 *img, const struct h265e_reg_input *in, u32 tile);
void h265e_drv_cfg_lambda(u8 *img, const struct h265e_reg_input *in, u32 tile);
void h265e_drv_cfg_addr(u8 *img, const struct h265e_reg_input *in, u32 tile);
void h265e_drv_update_low_power_cfg(u8 *img, const struct h265e_reg_input *in, u32 tile);
void h265e_drv_update_sse_cfg_param(u8 *img, const struct h265e_reg_input *in, u32 tile);
// The preset's members in the image (the mode-decision step's copies).
void h265e_copy_preset(u8 *img, const struct h265e_md_preset *p);
// Every step for tiles 0 .. tile_num - 1 (images[t] is tile t's image).
void h265e_drv_update_reg_cfg_param(u8 *const images[3], const struct h265e_reg_input *in);
// Clears the three images, writes the low-power fields of `lp` (none:
// left clear) and lambda row 0.
void h265e_drv_init_reg_cfg_param(u8 *const images[3], const struct h265e_low_power_cfg *lp);

// OSD regions and background skip of a frame, written into the images of
// its tiles before the image steps run (they leave 0x380 to 0x3C8 alone).
#define H265E_OSD_REGIONS 8u
#define H265E_OSD_WORDS 8u  // index, enable, absolute QP, QP, x, y, width, height

// The background-skip state of a channel (kept across frames).
struct h265e_bg_state {
    s32 acc;
    u32 decision, skip;
};

struct h265e_osd_input {
    u32 frame_type;  // rate control's frame type (0 IDR, 5 BG, 9 pre-frame, ...)
    u32 pic_class;   // the picture's class in the reference structure
    u32 gop_mode;
    u32 last_enc_result;  // 2: the previous frame is encoded again
    u32 base_period_one;  // the reference structure is base 1, period 1
    s32 bg_src_fr, bg_tar_fr;
    const u32 *osd;   // the picture's region table (64 words), or none
    u32 first_flag;   // the picture information's first flag word
    u32 pskip, prev_pskip;
    u32 tile_num;
};

// The encoder unit's region and skip updates of an image (either may be
// missing: not called).
struct h265e_osd_ops {
    void (*update_roi)(void *image, const void *regions, u32 mode);
    void (*update_skip)(void *image, u32 skip);
};

// The background-skip decision (when the frame takes one) into byte 0x382
// of every tile's image, then the region or skip registers; `osd_flag` is
// the channel's OSD flag word.
void h265e_drv_update_osd_roi_cfg_param(u8 *const images[3], const struct h265e_osd_input *in,
                                        struct h265e_bg_state *bg, u32 *osd_flag, const struct h265e_osd_ops *ops);

// The direct control registers of a tile's programming (0x0018, 0x003C,
// 0x004C and 0x0050), each read-modify-written over its current value.
struct h265e_direct_regs {
    u32 r018, r03c, r04c, r050;
};
void h265e_drv_direct_regs(const struct h265e_reg_input *in, u32 tile, struct h265e_direct_regs *r);

// Chip type 0 reaches its kernel records (the register images and the
// stream rings' control blocks) through its fixed window 0, which maps the
// core addresses 0x880000000 + a back to a for a below 8 GiB. A record
// there is written moved into the window (the 48-bit core address of
// a + 0x1000880000000); one elsewhere is written as it is, which no window
// of chip type 0 takes, so the core reaches it directly.
u64 h265e_chip0_record_addr(u64 a);

#endif
