#pragma once
// The rate-control module "rc" (media module 19): for every H.264 and H.265
// encoder channel it decides whether a frame is encoded, its type, bit
// budget and QP range, and whether a finished frame is kept, discarded or
// encoded again. The encoder channel layer and the codecs reach it through
// the export table of module id 19; the records below are what they pass.
#include <linux/types.h>

#include "tenmire.h"

#define RC_MAX_CHN 512u
#define RC_CHN_PER_DEV 256u
#define RC_EXPORT_SLOTS 32
#define RC_VF_NUM 9u

#define RC_ERR_CHN_ID 0xA0138002u
#define RC_ERR_ILLEGAL 0xA0138003u
#define RC_ERR_EXIST 0xA0138004u
#define RC_ERR_UNEXIST 0xA0138005u
#define RC_ERR_NULL 0xA0138006u
#define RC_ERR_NOT_SUPPORT 0xA0138008u
#define RC_ERR_NOT_PERM 0xA0138009u
#define RC_ERR_NOMEM 0xA013800Cu
#define RC_ERR_CLEAR 0xA0138015u
#define RC_ERR_REV_MODE 0xA0088003u

enum rc_slot {
    RC_SLOT_CREATE_CHN = 0,
    RC_SLOT_DESTROY_CHN = 1,
    RC_SLOT_RESET_CHN = 2,
    RC_SLOT_START_ONE_FRAME = 3,
    RC_SLOT_START_ONE_FRAME2 = 4,
    RC_SLOT_CONFIG_HW = 5,
    RC_SLOT_READ_HW = 6,
    RC_SLOT_SET_STREAM_COPY = 7,
    RC_SLOT_END_ONE_FRAME = 8,
    RC_SLOT_SET_ATTR = 9,
    RC_SLOT_CHECK_PARAM = 10,
    RC_SLOT_SET_PARAM = 11,
    RC_SLOT_GET_PARAM = 12,
    RC_SLOT_REQUEST_IDR = 13,
    RC_SLOT_GET_START_QP = 15,
    RC_SLOT_GET_QP_MAP_FLAG = 16,
    RC_SLOT_SET_SCENE_MODE = 17,
    RC_SLOT_GET_SCENE_MODE = 18,
    RC_SLOT_SET_MOD_PARAM = 20,
    RC_SLOT_GET_MOD_PARAM = 21,
    RC_SLOT_IS_SAME_MOD_PARAM = 22,
    RC_SLOT_RESET_MOD_PARAM = 23,
    RC_SLOT_FREE_STAT_FIFO_BUF = 24,
    RC_SLOT_ALLOC_STAT_FIFO_BUF = 25,
    RC_SLOT_CHECK_ATTR = 29,
    RC_SLOT_GET_FRAME_REENCODE_CNT = 30,
    RC_SLOT_INSERT_FRM = 31,
};

// External rate-control modes (H.264 1..7, H.265 11..17).
enum venc_rc_mode {
    VENC_RC_MODE_H264CBR = 1,
    VENC_RC_MODE_H264VBR,
    VENC_RC_MODE_H264AVBR,
    VENC_RC_MODE_H264QVBR,
    VENC_RC_MODE_H264CVBR,
    VENC_RC_MODE_H264FIXQP,
    VENC_RC_MODE_H264QPMAP,
    VENC_RC_MODE_H265CBR = 11,
    VENC_RC_MODE_H265VBR,
    VENC_RC_MODE_H265AVBR,
    VENC_RC_MODE_H265QVBR,
    VENC_RC_MODE_H265CVBR,
    VENC_RC_MODE_H265FIXQP,
    VENC_RC_MODE_H265QPMAP,
};

// Internal modes.
enum rc_inner_mode {
    RC_MODE_VBR = 0,
    RC_MODE_CBR = 1,
    RC_MODE_AVBR = 2,
    RC_MODE_QVBR = 3,
    RC_MODE_CVBR = 4,
    RC_MODE_FIXQP = 5,
    RC_MODE_QPMAP = 6,
};

enum rc_gop_mode {
    RC_GOP_NORMALP = 0,
    RC_GOP_DUALP = 1,
    RC_GOP_SMARTP = 2,
    RC_GOP_ADVSMARTP = 3,
    RC_GOP_BMODE = 4,
    RC_GOP_LOWDELAYB = 5,
};

enum rc_frame_type {
    RC_FRAME_IDR = 0,
    RC_FRAME_P = 1,
    RC_FRAME_SKIP = 2,
    RC_FRAME_PSKIP = 3,
    RC_FRAME_B = 4,
    RC_FRAME_BG = 5,
    RC_FRAME_VI = 6,
    RC_FRAME_P_OTHER = 7,
    RC_FRAME_SP = 8,
    RC_FRAME_DEBREATH = 9,
    RC_FRAME_NONE = 12,
};

// The rate-control part of the channel attribute (40 bytes): word 0 the
// external mode, words 1..9 by mode (see rc_param.cpp).
struct rc_user_attr {
    u32 rc_mode;
    u32 w[9];
};
// The GOP part of the channel attribute (16 bytes): the mode, then three
// signed words by mode.
struct rc_gop_attr {
    u32 gop_mode;
    s32 w[3];
};

// The user rate-control parameter record (272 bytes, 68 little-endian
// words): words 0..52 common, 53..67 by external mode.
struct venc_rc_param {
    u32 threshold_i[16];
    u32 threshold_p[16];
    u32 threshold_b[16];
    u32 direction_thrd;
    u32 row_qp_delta;
    s32 first_frame_start_qp;
    u32 detect_scene_change;
    u32 adaptive_insert_idr_frame;
    u32 mode_part[15];  // words 53..67
};

// Slot 0's argument.
struct rc_create_info {
    struct rc_user_attr *rc_attr;
    struct rc_gop_attr *gop_attr;
    u32 width;
    u32 height;
    struct venc_rc_param *param;  // receives the defaults
    u32 attr_word8;
};

// The attribute record of slots 9 and 25 (64 bytes).
struct rc_attr_record {
    u32 width;
    u32 height;
    struct rc_user_attr rc_attr;
    struct rc_gop_attr gop_attr;
};

// Slot 3.
struct rc_frame_start_in {
    const u32 *pic;       // width word 0, height word 1, sequence number word 58, extra pointer at byte 320
    const u32 *add_info;  // word 10: 2 restart the GOP, 3 force a P-skip frame
    u32 prev_frame_type;
};
struct rc_frame_start_out {
    u32 frame_type;
    u32 encode_type;
    s32 gop_distance;
};

// Slot 4.
struct rc_frame_decide_in {
    u64 frame_word;
    const u32 *frame_param;  // word 2 QP map present, 3 frame QP (QPMAP), 17..21 caller's own values
    u32 frame_type;
    u32 qp_map_flag;
    u32 low_delay;
};
struct rc_frame_decide_out {
    u32 change_count;
    u32 idr_req;
    u32 start_qp;
    u32 pb_mode;
    u32 target_per_row;
    u32 hqp_enable;
};

// Slot 8.
struct rc_frame_result {
    u8 encode_state;  // 0xFF finished normally
    u8 pad[7];
    u32 lost_int;
    u32 overflow;  // percent of the stream buffer
    u32 buf_size;  // bytes
};
struct rc_frame_end_out {
    u32 verdict;  // 0 accepted, 1 discarded, 2 encode again
    u32 w1;
    u32 new_gop;
    u32 debreath_done;
    u32 w4;
    u32 w5;
    u32 extra_frame;  // written by the caller
    u32 w7;
};

// Slot 6: the read request.
struct rc_read_req {
    u32 w0;
    u32 max_qp;
    u32 min_qp;
    u32 w3;
    u32 w4;
    u32 w5;
    u32 want_hist;
    u32 w7;
    u32 *frame_rec;  // H.265 words 11/12, H.264 words 8/9: frame and average QP
    u32 *stat_rec;   // statistics, distortion, histogram (bytes 96..303)
};

// Readback and register image sizes (words) the module reads and writes.
#define RC_READBACK_WORDS 4032u
#define RC_REG_IMAGE_WORDS 64u
#define RC_STAT_REC_WORDS 76u

enum rc_verdict { RC_VERDICT_ACCEPT = 0, RC_VERDICT_DISCARD = 1, RC_VERDICT_REENCODE = 2 };

// The profiling export the encoder links: answers 0.
int rc_profiling_data(void *record);

#ifdef PESSARN_TEST_SEAM
// Test builds only: a view of a channel's decision state, and the
// super-frame settings that no operation of the module changes.
struct rc_test_view {
    u32 frame_state;
    u32 frame_index;
    u32 bg_cnt;
    u32 acc;
    u32 ilimit;
    u32 i_avg;
    u32 vi_avg;
    u32 reenc_qp;
    u32 reenc_cnt;
    u32 ip_ratio;
    u64 level;
    u64 size;
    u64 init_level;
    u32 frc_acc;
    u32 frc_in;
    u32 frc_out;
    u32 enc_cnt;
    u32 in_cnt;
    u32 bits_len;
    u32 bits_count;
    u32 frame_count;
    u32 gop_len;
    u32 target_percent;
    u32 cvbr_ratio;
    s32 cvbr_min_qp_acc;
    s32 cvbr_min_qp_adj;
    u32 still_percent;
    u32 last_seq;
    u32 idr_req;
    u32 restart;
    u32 target;
    u32 start_qp;
    u32 max_qp;
    u32 min_qp;
    u64 gop_bits;
    u64 bits_sum;
    u32 ratios[6];  // BG, VI, I, P, SP, B
    u32 stat_state;
    u32 stat_alloc;
    u32 stat_pend_set;
    u32 cvbr_state;
    u32 frame_bits;
    s32 qvbr_step;
    s32 terms[5];  // the last decision's frame, trend and other terms
};
int rc_test_view(u32 chn, struct rc_test_view *v);
void rc_test_set_super_frame(u32 chn, u32 mode, u32 i_thr, u32 p_thr, u32 b_thr, u32 priority);
// Sets the clear-statistics switch, which no operation of the module changes
// (0 makes a bit-rate change keep the rings).
void rc_test_set_clr_stat(u32 chn, u32 value);
// Fails the next `n` statistics-buffer allocations.
void rc_test_fail_alloc(u32 n);
#endif
