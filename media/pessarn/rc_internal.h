#pragma once
// The rate-control module's own records: the internal attribute and
// parameter records, the channel context and the functions the module's
// files share.
#include <linux/module.h>

#include "osal.h"
#include "pessarn.h"

#define RC_LOG(lvl, fmt, ...) QM_LOG(lvl, QM_ID_RC, "Venc", fmt, ##__VA_ARGS__)
// The ring messages carry no tag and follow the log gate of module 1.
#define RC_RING_LOG(lvl, fmt, ...) QM_LOG_NOTAG(lvl, QM_ID_VB, fmt, ##__VA_ARGS__)

#define RC_ACC_MAX 10368
#define RC_NO_THRESHOLD 0x7FFFFFFFu
#define RC_FRAME_RING_MAX 240
#define RC_LOST_MAX 960u
#define RC_SEQ_NONE 1u

// The internal attribute (21 words).
struct rc_inner_attr {
    u32 gop_mode;
    u32 rc_mode;  // external
    u32 payload;
    u32 inner_mode;
    s32 ip_qp_delta;
    u32 b_frm_num;
    s32 b_qp_delta;
    u32 sp_interval;
    s32 sp_qp_delta;
    u32 bg_interval;
    s32 vi_qp_delta;
    u32 gop;
    u32 stat_time;
    u32 src_frame_rate;
    u32 dst_frame_rate;
    u32 rate;    // bit/s; FIXQP i_qp; QPMAP qpmap_mode
    u32 word16;  // CBR fluctuation level, CVBR short_term_stat_time, FIXQP p_qp
    u32 word17;  // CBR bit_rate kbit/s, CVBR long_term_stat_time, FIXQP b_qp
    u32 lt_max_bitrate;  // bit/s
    u32 lt_min_bitrate;  // bit/s
    u32 max_bit_rate_k;  // kbit/s
};

// The internal parameter record.
struct rc_inner_param {
    u8 thr[3][16];  // I, P, B
    u8 thr_en[3][16];
    u32 direction_thrd;   // 24
    u32 row_qp_delta;     // 25
    s32 first_frame_start_qp;  // 26
    u32 min_qp_delta;     // 27
    u32 max_qp_delta;     // 28
    u32 spare[2];         // 29, 30
    u32 detect_scene_change;        // 31
    u32 adaptive_insert_idr_frame;  // 32
    u32 pb_mode;          // 33
    u32 min_i_prop;       // 34
    u32 max_i_prop;       // 35
    u32 min_qp;           // 36
    u32 max_qp;           // 37
    u32 min_i_qp;         // 38
    u32 max_i_qp;         // 39
    u32 max_reencode_times;  // 40
    u32 qp_map_en;        // 41
    u32 qpmap_mode;       // 42
    u32 change_pos;       // 43
    u32 min_still_percent;  // 44
    u32 max_still_qp;     // 45
    u32 min_still_psnr;   // 46
    u32 motion_sensitivity;  // 47
    u32 bit_percent_ul;   // 48
    u32 bit_percent_ll;   // 49
    u32 psnr_fluctuate_ul;  // 50
    u32 psnr_fluctuate_ll;  // 51
    u32 extra_bit_percent;  // 52
    u32 long_term_stat_time_unit;  // 53
    u64 reserved;         // 54, 55
};

// One word of the inner parameter record by its position (24..53).
static inline u32 *rc_param_word(struct rc_inner_param *p, u32 pos)
{
    return reinterpret_cast<u32 *>(p) + pos;
}

struct rc_stat_fifo {
    u64 *base;
    s32 max_len;
    s32 head;
    s32 tail;
    s32 count;
};

struct rc_buf_model {
    u32 src_fr;
    u32 dst_fr_raw;
    u32 frc_in;
    u32 frc_out;
    u32 frc_acc;
    u32 enc_cnt;
    u32 in_cnt;
    u64 rate;
    u32 src_fr2;
    u64 drain;
    s64 level;
    s64 init_level;
    s64 size;
    s64 lower;
    u32 cnt1;
    u32 cnt2;
    struct rc_stat_fifo bits;
    struct rc_stat_fifo frames;
};

// One statistics buffer and its reallocation bookkeeping.
struct rc_stat_buf {
    u8 *base;
    u32 part1;  // bits ring (common) or long-term ring (CVBR), bytes
    u32 part2;  // per-GOP area (common) or short-term ring (CVBR), bytes
    u32 alloc;  // allocated size
    u8 *pending;
    u32 pend_size;
    u32 state;  // 0 none, 1 new buffer pending, 2 old buffer waiting to be freed
    u32 req1;
    u32 req2;
};

// Per-frame-kind detection settings (read by the register writer).
struct rc_detect_set {
    u32 flag1;
    u32 value100;
    u32 flag2;
    u32 flag3;
    u32 v12a;
    u32 v12b;
    u32 flag4;
    u32 value0;
    u8 bytes3[3];
    u32 v0a;
    u32 v0b;
    u8 tab[16];
    u8 en16[16];
    u32 tail[5];  // 8, 8, 2, 0, 8
    u8 byte0;
    u32 c10;
    u32 c4;
    u32 c51;
};

// Readback statistics of the last frame.
struct rc_readback {
    u64 bits;
    u32 stat[4];  // statistics 1..4
    u64 qp_sum;
    u32 max_qp;
    u32 min_qp;
    u64 max_bits;
    u32 hist[52];
    u32 stat8[8];
    u64 dist_sum;
    u64 dist_cnt;
    u32 tex[4];  // texture counts 1..4
    u32 avg_qp;
    u32 frame_qp;
};

// Decision state shared by every mode.
struct rc_decision {
    u64 gop_bits;
    u32 gop_len;
    u32 first_flag;
    u32 ip_ratio;
    s32 acc;
    u32 reenc_qp;
    u32 reenc_cnt;
    s32 i_avg;
    s32 vi_avg;
    u32 last_target;
    u32 sf_thr;
    u64 last_rate;     // y
    u64 gop_rate;      // m, measured rate of the last GOP
    u64 est_rate;
    s64 init_level;
    u32 hist_p[5], hist_sp[5], hist_b[5], hist_bg[2], hist_vi[2], hist_i[2];
    u32 idx_p, idx_sp, idx_b, idx_bg, idx_vi, idx_i;
    u64 sum_p, sum_sp, sum_b, sum_bg, sum_vi, sum_i;
    u32 r_bg, r_vi, r_i, r_p, r_sp, r_b;
    u32 vbr_rate;  // V
    s32 ilimit;
    u64 *gop_ring;
    u32 gop_idx;
    u32 gop_ring_len;
    u64 gop_meas_sum;
    u64 gop_est_sum;
    // Adaptive modes.
    u32 target_percent;
    u32 min_percent;
    s32 terms[5];
    u32 mv_i_bits[2];
    u32 mv_p_bits[8];
    s32 mv_i_qp[2];
    u32 mv_stat1[8], mv_stat2[8], mv_stat3[8], mv_stat4[8];
    u32 still_percent;
    s32 q_i[2];
    s32 q_p[8];
    u32 cvbr_ratio;
    s32 cvbr_min_qp_acc;
    u64 cvbr_unit_acc;
    s32 cvbr_min_qp_adj;
    u64 cvbr_lt_rate;
    u32 qvbr_percent;
    s32 qvbr_step;  // percent change of the last frame before the min_qp rules
};

struct rc_chn_ctx {
    struct rc_inner_attr attr;
    u32 spare3[3];
    struct rc_inner_param param;
    struct rc_buf_model bm;
    // Statistics buffers.
    struct rc_stat_buf common;
    struct rc_stat_buf cvbr;
    u64 frame_store[RC_FRAME_RING_MAX];
    struct rc_stat_fifo lt_ring;
    struct rc_stat_fifo st_ring;
    u32 cvbr_frames;
    u32 state;
    u32 frame_index;
    u32 last_seq;
    u32 frame_type;
    u32 prev_type;
    u32 bg_cnt;
    u32 bg_active;
    u64 ins_bitrate;
    u64 ins_framerate;
    u32 hw_dirty;
    u32 instant_idr;
    u32 idr_latched;
    u32 frame_cnt;
    u32 last_bits;
    u32 debreath_pending;
    u32 i_aux[2];
    u32 debreath_cnt;
    u32 lat_b_frm_num, lat_sp_interval, lat_bg_interval, lat_gop;
    u32 mb_cnt;
    u32 n1, n2;
    u32 aligned_w, aligned_h;
    struct rc_readback rb;
    u32 target, start_qp, max_qp, min_qp, pb_mode;
    u32 low_delay;
    u32 hw_thr[6][16];
    s32 hw_fixed;
    u32 hw_row_qp_delta;
    u32 hw_direction_thrd;
    u32 frm_has_qpmap;
    u32 frm_qpmap_flag;
    u32 lost_en, lost_thr, lost_strategy, enc_gap, pskip_cnt;
    u32 width, height, blk_cnt, blk8_cnt, blk_rows;
    u32 sf_mode, sf_thr_i, sf_thr_p, sf_thr_b, sf_priority;
    struct rc_detect_set det[4];
    u64 frame_word;
    const u32 *frame_param;
    u32 idr_en, insert_frm, idr_req, attr_word8, scene_mode, debreath_en, debreath_idx, clr_stat,
        debreath_type, lost_decision, lost_gop_dist, restart;
    u32 hqp_pending[9];
    u32 hqp_en;
    s32 hqp_delta[4];
    u32 hqp_num[4];
    u32 hqp_level;
    u32 hqp_cnt[4];
    struct rc_decision d;
    u64 prof_start, prof_start_acc, prof_end, prof_end_acc;
    u32 stream_copy;
    bool rb_min_set;
    osal_spinlock_t lock;
};

// A channel's lock is taken inside the scheduler's context lock (the
// encoder's start and end callbacks run under it), and both are spin locks
// of the abstraction's one class: it is always taken at its own subclass.
// Nothing is locked while it is held, so it never needs another level.
// Subclasses of the other layers: 0 and 1 the scheduler's contexts, 2 and 3
// the encoder channel layer, 6 the system time stamp, 7 the black box.
#define RC_LOCK_SUBCLASS 5

static inline void rc_lock(struct rc_chn_ctx *c, unsigned long *f)
{
    osal_spin_lock_irqsave_nested(&c->lock, f, RC_LOCK_SUBCLASS);
}

static inline void rc_unlock(struct rc_chn_ctx *c, unsigned long *f)
{
    osal_spin_unlock_irqrestore(&c->lock, f);
}

extern struct rc_chn_ctx *g_rc_ctx[RC_MAX_CHN];
extern osal_semaphore_t g_rc_sem;
extern u32 rc_chn_uniqe_index[RC_MAX_CHN];
extern u32 g_clr_stat_after_set_br[RC_VF_NUM];
extern u32 g_cbr_param;
extern u32 g_vbr_param[4][11];
extern u32 g_init_param;

// Channel number and context checks shared by the slots.
u32 rc_chk_chn(u32 chn);
struct rc_chn_ctx *rc_get_ctx(u32 chn);
// Looks the channel up for a slot: the code, or 0 with *out set.
u32 rc_slot_ctx(u32 chn, struct rc_chn_ctx **out);
u64 rc_time_stamp(void);

// Attributes and parameters (rc_param.cpp).
u32 rc_trans_attr(const struct rc_user_attr *ua, const struct rc_gop_attr *ga, struct rc_inner_attr *ia);
u32 rc_trans_param(u32 mode, const struct venc_rc_param *up, struct rc_inner_param *ip);
u32 rc_rev_trans_param(u32 mode, const struct rc_inner_param *ip, struct venc_rc_param *up);
u32 rc_check_com_attr(const struct rc_inner_attr *ia);
u32 rc_check_static_attr(const struct rc_inner_attr *cur, const struct rc_inner_attr *nw);
void rc_drv_init_param(const struct rc_inner_attr *ia, struct rc_inner_param *ip);
int rc_default_param_init(void);
void rc_default_param_exit(void);
u32 rc_check_attr(u32 chn, struct rc_user_attr *ua, struct rc_gop_attr *ga);
u32 rc_check_param(struct venc_rc_param *p, struct rc_user_attr *ua, struct rc_gop_attr *ga);
u32 rc_set_param(u32 chn, struct venc_rc_param *p);
u32 rc_get_param(u32 chn, struct venc_rc_param *p);

// Rings and buffer model (rc_frame.cpp).
int rc_fifo_init(struct rc_stat_fifo *f, u64 *base, s32 max_len, u64 value);
void rc_fifo_write(struct rc_stat_fifo *f, u64 value);
u64 rc_fifo_sum(const struct rc_stat_fifo *f);
int rc_fifo_window(const struct rc_stat_fifo *f, u64 bits, u64 *cur, u64 *next);
void rc_bm_init(struct rc_chn_ctx *c);
void rc_bm_reset(struct rc_chn_ctx *c);
void rc_frc_init(struct rc_chn_ctx *c);
void rc_bm_update(struct rc_chn_ctx *c, u64 bits);
u32 rc_start_one_frame(u32 chn, struct rc_frame_start_in *in, struct rc_frame_start_out *out);
u32 rc_start_one_frame2(u32 chn, struct rc_frame_decide_in *in, struct rc_frame_decide_out *out);
u32 rc_end_one_frame(u32 chn, struct rc_frame_result *res, struct rc_frame_end_out *out);
u32 rc_set_stream_copy(u32 chn, u32 flag);
u32 rc_insert_frm(u32 chn, u32 value);
void rc_frame_ring_bind(struct rc_chn_ctx *c);

// Decisions (rc_decide.cpp, rc_adapt.cpp).
void rc_new_mode_init(struct rc_chn_ctx *c);
void rc_new_mode_reset(struct rc_chn_ctx *c);
void rc_new_mode_decision(struct rc_chn_ctx *c, const struct rc_frame_decide_in *in);
int rc_new_model_re_enc_decision(struct rc_chn_ctx *c, const struct rc_frame_result *res);
int rc_discard_decision_strm_exceed(struct rc_chn_ctx *c, const struct rc_frame_result *res);
void rc_new_mode_update_statics(struct rc_chn_ctx *c, u32 bits);
void rc_frame_qp(struct rc_chn_ctx *c, s32 a, int adaptive, s32 min_adj);
u32 rc_alloc_target(struct rc_chn_ctx *c, u64 g, u32 type);
void rc_size_stat_update(struct rc_chn_ctx *c);
void rc_ilimit_update(struct rc_chn_ctx *c);
void rc_first_i_estimate(struct rc_chn_ctx *c, u32 bits);
int rc_first_frame(struct rc_chn_ctx *c);
int rc_reencode_pass(struct rc_chn_ctx *c, int qp_only);
int rc_decision_start(struct rc_chn_ctx *c, int movement);
s32 rc_type_offset(const struct rc_chn_ctx *c, u32 type);
void rc_avbr_decide(struct rc_chn_ctx *c);
void rc_qvbr_decide(struct rc_chn_ctx *c);
void rc_cvbr_decide(struct rc_chn_ctx *c);
void rc_movement_update(struct rc_chn_ctx *c);
void rc_vbr_family_reset(struct rc_chn_ctx *c);
extern const s32 tab_lnx[64];

// Lifecycle (rc_chn.cpp).
u32 rc_create_chn(u32 chn, struct rc_create_info *info);
u32 rc_destroy_chn(u32 chn);
u32 rc_reset_chn(u32 chn);
u32 rc_set_attr(u32 chn, struct rc_attr_record *rec, u32 force);
u32 rc_request_idr(u32 chn, u32 instant);
u32 rc_alloc_stat_fifo_buf(u32 chn, struct rc_attr_record *rec);
u32 rc_free_stat_fifo_buf(u32 chn);
void rc_detect_defaults(struct rc_chn_ctx *c);
void rc_pic_size(struct rc_chn_ctx *c, u32 w, u32 h);

// Hardware (rc_hw.cpp).
u32 rc_config_hw(u32 chn, u32 *regs, u32 *req_qp);
u32 rc_read_hw(u32 chn, const u32 *rb, struct rc_read_req *req, u32 phase);
void rc_hw_tables(struct rc_chn_ctx *c);

// Proc (rc_proc.cpp).
int rc_proc_show(osal_proc_entry_t *entry);

static inline s64 rc_clamp(s64 v, s64 lo, s64 hi) { return v < lo ? lo : (v > hi ? hi : v); }
static inline s64 rc_min(s64 a, s64 b) { return a < b ? a : b; }
static inline s64 rc_max(s64 a, s64 b) { return a > b ? a : b; }
static inline s64 rc_abs64(s64 v) { return v < 0 ? -v : v; }
static inline u32 rc_is_smart(u32 gop_mode) { return gop_mode == RC_GOP_SMARTP || gop_mode == RC_GOP_ADVSMARTP; }
