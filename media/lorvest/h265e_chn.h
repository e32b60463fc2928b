// An H.265 channel: its context (every resource create takes, the coding
// parameters and the run state), the create record the encoder channel
// layer fills, and the channel operations of the export table.
#ifndef MEDIA_LORVEST_H265E_CHN_H
#define MEDIA_LORVEST_H265E_CHN_H

#include <linux/spinlock.h>
#include <linux/types.h>

#include "h265e_bits.h"
#include "h265e_dpb.h"
#include "h265e_param_set.h"
#include "h265e_ref.h"
#include "h265e_reg.h"
#include "h265e_sei.h"
#include "h265e_slice_hdr.h"
#include "h265e_state.h"
#include "h265e_stream.h"
#include "h265e_tile.h"
#include "jelmark.h"
#include "kaspind.h"
#include "lorvest.h"
#include "osal.h"
#include "tenmire.h"
#include "venc_codec.h"

// Create's argument (fields in this order).
struct h265e_create_info {
    struct venc_stream_buf_table *buf_table;  // out: the stream rings
    const u32 *gop_attr;                      // 16 bytes: GOP mode, then mode words
    u32 idr_qp;                               // becomes the intra refresh QP
    u32 gop_len;
    u32 tile_cnt;  // in/out: passes per frame (1 to 3)
    const struct venc_chn_attr *attr;  // its first 60 bytes are used
    u32 mem_mode;  // 0 rings allocated here; 1 and 2 the first ring is the caller's buffer
    u64 user_buf_phys;
    u64 user_buf_virt;
    u32 device_id;
    u32 chn;
    u32 vf_id;
    u32 vf_device_id;
};

// The encoder attribute (the first 60 bytes of `venc_chn_attr`).
struct h265e_attr {
    u32 type, max_pic_width, max_pic_height, buf_size, profile, by_frame, pic_width, pic_height;
    u32 codec[7];
};
static_assert(sizeof(struct h265e_attr) == 60, "the encoder attribute");

struct h265e_slice_split {
    u32 split_enable, split_mode, split_size, slice_output_en, rsv[2];
};
struct h265e_trans {
    s32 cb_qp_offset, cr_qp_offset;
    u32 scaling_list_sel;
    u32 rsv[5];
};
struct h265e_dblk {
    u32 disable;
    s32 beta_offset, tc_offset;
    u32 flag_a, flag_b;
};
struct h265e_sao {
    u32 luma, chroma;
};
struct h265e_cu_pred {
    u32 pred_mode;
    u32 intra32_cost, intra16_cost, intra8_cost, intra4_cost;
    u32 inter64_cost, inter32_cost, inter16_cost, inter8_cost;
};
struct h265e_skip_bias {
    u32 enable, gain, offset, fg_cost, bg_cost;
};
struct h265e_stream_copy {
    u32 copy_en, interval;
};
struct h265e_sse_region {
    u32 enable, left, top, right, bottom;
};

// A user-data queue of node indices (capacity 4).
#define H265E_UD_NODES 4u
struct h265e_ud_queue {
    u32 node[H265E_UD_NODES];
    u32 head, cnt;
};

#define H265E_WORK_TILES 3u
#define H265E_REG_IMAGE_BYTES 3816u
#define H265E_PARAM_BLOCK 4096u
#define H265E_MAX_STREAM_CNT 200u
#define H265E_REGSNAP_WORDS (0x3F00u / 4)

struct h265e_chn {
    struct h265e_chn_ctx head;  // device and VF: what the module frame reads (first)
    s32 chn_id;
    u32 dev_chn;  // channel within the device
    u32 vf_device_id;
    // memory and SMMU
    struct media_mem_file mfile;
    u32 mfile_ready;
    struct dvpp_smmu_bind_info bind;
    u32 bound;
    // work memory: per tile a parameter block (the register image) and a
    // PPFD block, then the transform and NBI regions
    u64 work_phys;
    void *work_virt;
    u32 work_len;
    u64 param_phys[H265E_WORK_TILES];
    u8 *param_virt[H265E_WORK_TILES];
    u64 ppfd_phys[H265E_WORK_TILES];
    u64 trans_phys, nbi_phys;
    void *trans_virt;
    u32 ppfd_size, trans_size, nbi_size;
    // stream rings
    struct h265e_stream_ctx strm;
    u32 stream_mem_mode;
    u64 user_buf_phys, user_buf_virt;
    u64 str_phy_addr[3];
    u8 *str_vir_addr[3];
    u64 ring_rec_phys[3];
    u64 str_aligned_phys[3];
    // reconstruction and reference pictures
    struct h265e_rcn_ctx rcn;
    u32 max_rcn_frm_size, max_frm_info_size;
    // user data
    struct h265e_ud_queue ud_free, ud_pend;
    struct h265e_ud_node ud_node[H265E_UD_NODES];
    u64 ud_rec[5];  // the last word may point to a buffer destroy frees
    // attributes
    struct h265e_attr attr;
    u32 gop[4];
    u32 gop_len, idr_qp;
    // coding parameters
    struct h265e_ref_param ref_param;
    struct h265e_ref_state ref_state;
    struct h265e_slice_ctx slice;
    struct h265e_slice_split slice_split;
    // The split the pictures since the last IDR picture are coded with: a
    // new split takes effect at an IDR picture (a P picture is predicted
    // within the slice layout of its reference chain).
    struct h265e_slice_split slice_split_run;
    struct h265e_trans trans;
    u32 entropy;
    struct h265e_dblk dblk;
    struct h265e_sao sao;
    struct h265e_vui vui;
    struct h265e_cu_pred cu_pred;
    struct h265e_skip_bias skip_bias;
    u32 skip_coef[4];  // apply flag, foreground and background skip coefficients, a spare word
    // The prediction-unit words the parameter sets and the status read.
    struct {
        u32 constrained_intra, intra_smoothing;
        u32 search_window_mode, search_window_hor, search_window_ver;
    } pu_ext;
    struct h265e_stream_copy stream_copy;
    struct h265e_sse_region sse[8];
    s32 roi_bg_src_fr, roi_bg_tar_fr;
    u32 pred_mode_adapt[2];
    u32 scene_mode, color2grey;
    u32 max_stream_cnt;
    // run state
    spinlock_t lock;
    u32 lock_ready;
    struct h265e_enc_state st;
    struct h265e_tile_layout tiles;
    u32 cur_ring_idx;
    u32 param_change_cnt;
    // per-frame flow
    struct h265e_header_cache cache;
    struct h265e_src_frame src;
    struct h265e_pred_unit pu;
    u32 frame_param[32];
    u32 addr_window, gop_pos, use_own_desc;
    u32 tile_num;
    u32 copy_done, face_fmt;
    // Stream copy: the mode the parameter sets were made for (latched at
    // each IDR), whether the current picture may be copied (no software
    // record of its own, one tile) and whether its slices can be patched.
    u32 copy_mode, copy_candidate, copy_ok;
    u32 pic_class;  // the current picture's class in the reference structure
    // Mode-decision presets (level-major), the low-power and quality-tuning
    // records, and the image steps' change flags.
    struct h265e_md_preset preset[H265E_PRESETS];
    struct h265e_low_power_cfg lp;
    struct h265e_face_cfg face;
    struct h265e_reg_flags reg_flags;
    // Background skip: accumulator, decision and skip flag; the OSD flag.
    s32 bg_acc;
    u32 bg_decision, bg_skip, osd_flag;
    // The current picture's information: its first flag word and OSD
    // region table (none: no table).
    u32 pic_first_flag, pic_osd_valid;
    u32 pic_osd[64];
    // The last frame read back: rate control's frame QP and average QP,
    // and the core's CU statistics counters (summed over the tiles).
    u32 last_frame_qp, last_avg_qp;
    u32 cu_stats[14];
    // The refresh window of each tile for the current picture: programmed
    // or not, its position and width in CTUs.
    u32 ir_on[3], ir_pos[3], ir_unit[3];
    // Software records the current frame wrote into each ring (undone with
    // it; records published at once are not counted here).
    u32 frame_soft[3];
    // The frame's colour and mastering-display description (BT.709 and no
    // luminance until a frame brings its own).
    u32 frm_dynamic_range, frm_colour_gamut, frm_max_lum, frm_min_lum;
    u8 recovery_sei[H265E_SEI_BUF_BYTES];
    void __iomem *reg_base;
    // The core's registers after the frame, indexed by word: the read-back
    // copies only the words its readers use (`h265e_snap_runs`); nothing
    // reads the others.
    u32 regsnap[H265E_REGSNAP_WORDS];
    u32 rc_regs[64];
    u32 rc_frame_rec[14];
    u32 rc_stat_rec[100];
    u32 frame_stats[44];  // frame done, buffer full, bits over, decompress ok, PPFD flag, counters
    u32 stream_info[14];
    u32 adv_stream_info[78];
    u32 frm_cycle;
};

// Module-wide state of the module frame.
extern osal_semaphore_t g_h265e_sem;
void h265e_module_ref_ctrl(int op);
void h265e_set_working(int on);

u32 h265e_create_chn(s32 chn, struct h265e_create_info *info);
u32 h265e_destroy_chn(s32 chn);
u32 h265e_reset_chn(s32 chn);
u32 h265e_set_chn_attr(s32 chn, const struct venc_chn_attr *attr, const u32 *gop_attr, u32 gop_len);
u32 h265e_check_chn_attr(s32 chn, const struct venc_chn_attr *attr, const u32 *gop_attr);
void h265e_param_init(s32 chn);

// Stream rings (rings from `stream_buf_num` up to `count`; `size` 0 takes
// the first ring's length).
u32 h265e_alloc_stream_buf(struct h265e_chn *c, u32 count, u32 size);
void h265e_free_stream_buf(struct h265e_chn *c, u32 count);
u32 h265e_change_stream_buf(s32 chn, u32 count, struct venc_stream_buf_table *table);

// The per-frame flow (slots 11 to 14) and the stream slots (5 to 7).
u32 h265e_start_one_frm(s32 chn, struct venc_frame_start_rec *rec);
u32 h265e_cfg_regs(s32 chn, void __iomem *base, const u32 *core_info, u32 tile);
u32 h265e_read_regs(s32 chn, const struct venc_read_rec *rec, void *arg);
u32 h265e_int_process(s32 chn, struct venc_frame_int_rec *rec);
u32 h265e_get_poc(s32 chn);
u32 h265e_clear_slice_num(s32 chn);
// The slices a split gives a picture of `pic_height` lines (1 when off).
u32 h265e_split_slices(const struct h265e_slice_split *sp, u32 pic_height);
u32 h265e_get_bit_stream(s32 chn, struct venc_stream_pack *pack, u32 *extra_flag, u64 *src_addr);
u32 h265e_set_err_pack(s32 chn, struct venc_stream_pack *pack, u64 *src_addr);
u32 h265e_put_bit_stream(s32 chn, const struct venc_stream_pack *pack);
u32 h265e_stream_buf_state(s32 chn, u32 *ok);
u32 h265e_get_vedu_state(s32 chn, u32 big_stream, const struct venc_int_ext_info *ext);

// Coding-parameter records (slots 15 to 18, 31 to 37, 43, 44, 57 to 60,
// 63, 64).
u32 h265e_set_slice_split(s32 chn, const struct h265e_slice_split *in);
u32 h265e_get_slice_split(s32 chn, struct h265e_slice_split *out);
u32 h265e_set_stream_copy(s32 chn, const struct h265e_stream_copy *in);
u32 h265e_get_stream_copy(s32 chn, struct h265e_stream_copy *out);
u32 h265e_set_vui(s32 chn, const struct h265e_vui *in);
u32 h265e_get_vui(s32 chn, struct h265e_vui *out);
u32 h265e_set_ref_param(s32 chn, const struct h265e_ref_param *in, const u32 *gop_attr);
u32 h265e_get_ref_param(s32 chn, struct h265e_ref_param *out);
u32 h265e_check_ref_param(const struct h265e_ref_param *p, const u32 *gop_attr);
u32 h265e_set_unique_id(s32 chn, u32 id);
u32 h265e_get_unique_id(s32 chn, u32 *out);
u32 h265e_set_intra_refresh(s32 chn, const struct h265e_intra_refresh *in);
u32 h265e_get_intra_refresh(s32 chn, struct h265e_intra_refresh *out);
u32 h265e_set_scene_mode(s32 chn, u32 mode);
u32 h265e_get_scene_mode(s32 chn, u32 *out);
u32 h265e_set_chn_param(s32 chn, const u32 *rec);
u32 h265e_get_chn_param(s32 chn, u32 *rec);
u32 h265e_set_pred(s32 chn, const struct h265e_cu_pred *in);
u32 h265e_get_pred(s32 chn, struct h265e_cu_pred *out);

// Stream copy (slots 70 and 72).
u32 h265e_stream_copy(s32 chn, const struct venc_stream_pack *src, u32 back, struct venc_stream_pack *out,
                      u32 addr_flag, u32 *cursor);
u32 h265e_get_output_is_copy_stream(s32 chn);
// Judges the picture just read back for a copy (under the channel lock).
void h265e_judge_copy(struct h265e_chn *c);

// The proc entry's show routine.
int h265e_proc_show(osal_proc_entry_t *entry);
// A device's and VF's module parameters; device 0, VF 0 for ids out of
// range (no log).
const struct h265e_mod_param *h265e_mod_param_peek(u32 device, u32 vf);

// 0 for a channel index in range, else the code (logged).
u32 h265e_check_chn_id(s32 chn);

// SEI of the frame start (the channel lock is the caller's for the last
// three; the user-data writer takes it itself).
int h265e_write_user_data(s32 chn, u64 pts);
void h265e_write_encrypted_sei(s32 chn);
void h265e_write_hdr_encrypted_sei(s32 chn);
void h265e_write_recover_point_sei(s32 chn);

// The channel of an index, or null (the code in *ret).
struct h265e_chn *h265e_chn_get(s32 chn, u32 *ret);

#endif
