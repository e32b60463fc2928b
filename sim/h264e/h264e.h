// The H.264 encoder module (media module 10, "h264e"): a stand-in of the
// outside module the encoder channel layer reaches through its export
// table. Each filled slot takes the arguments of the H.265 slot with the
// same role; the encoding itself runs on the video encoder core, which this
// module programs with the H.264 image of <hw/vedu_h264.h>.
//
// Split of the work: the core writes every NAL unit of a frame (parameter
// sets with each IDR picture, one slice) into the channel's stream ring and
// reports each unit's offset, length and type; this module gives one pack
// per unit, commits or rolls back a frame as rate control decides, and
// frees ring space as packs come back in order.
#ifndef SIM_H264E_H264E_H
#define SIM_H264E_H264E_H

#include <linux/types.h>

#include "jelmark.h"
#include "tenmire.h"
#include "venc_codec.h"

#define H264E_VER_MAGIC 20190131
#define H264E_EXPORT_SLOTS 72u
#define H264E_MAX_CHN 512u
#define H264E_MAX_DEV 2u
#define H264E_VF_NUM 9u

#define H264E_ERR(n) QM_ERR_CODE(QM_ID_H264E, n)
#define H264E_ERR_INVALID_CHNID H264E_ERR(0x02)  // 0xA00A8002
#define H264E_ERR_ILLEGAL_PARAM H264E_ERR(0x03)
#define H264E_ERR_EXIST H264E_ERR(0x04)
#define H264E_ERR_UNEXIST H264E_ERR(0x05)
#define H264E_ERR_NULL_PTR H264E_ERR(0x06)
#define H264E_ERR_NOT_SUPPORT H264E_ERR(0x08)
#define H264E_ERR_NOT_PERM H264E_ERR(0x09)
#define H264E_ERR_NO_MEM H264E_ERR(0x0C)
#define H264E_ERR_BUF_EMPTY H264E_ERR(0x0E)
#define H264E_ERR_NOT_READY H264E_ERR(0x10)

// Export table slots (the H.265 slot of the same contract in brackets).
enum h264e_export_slot {
    H264E_CREATE_CHN = 0,         // [0]
    H264E_DESTROY_CHN = 1,        // [1]
    H264E_RESET_CHN = 2,          // [2]
    H264E_SET_CHN_ATTR = 3,       // [3]
    H264E_GET_BIT_STREAM = 5,     // [5]
    H264E_SET_ERR_PACK = 6,       // [6]
    H264E_PUT_BIT_STREAM = 7,     // [7]
    H264E_START_ONE_FRM = 9,      // [11]
    H264E_CFG_REGS = 10,          // [12]
    H264E_READ_REGS = 11,         // [13]
    H264E_INT_PROCESS = 12,       // [14]
    H264E_SET_VUI = 32,           // [31]
    H264E_GET_VUI = 33,           // [32]
    H264E_SET_UNIQUE_ID = 34,     // [36]
    H264E_GET_UNIQUE_ID = 35,     // [37]
    H264E_GET_STREAM_INFO = 36,   // [9]
    H264E_STREAM_BUF_STATE = 41,  // [39]
    H264E_CHECK_CHN_ATTR = 49,    // [47]
    H264E_RESET_MOD_PARAM = 50,   // [50]
    H264E_GET_VEDU_STATE = 57,    // [61]
    H264E_SET_MOD_PARAM = 51,     // [51]
    H264E_GET_MOD_PARAM = 52,     // [52]
    H264E_PROFILING_DATA = 67,    // [67]
};

// Create's argument (the H.265 create record's fields in the same order).
struct h264e_create_info {
    struct venc_stream_buf_table *buf_table;
    const u32 *gop_attr;  // 16 bytes: GOP mode first
    u32 idr_qp;
    u32 gop_len;
    u32 tile_cnt;  // in/out: passes per frame; this module uses 1
    const struct venc_chn_attr *attr;  // the codec reads its first 60 bytes
    u32 mem_mode;  // 0 allocated here; 1 and 2 the caller's buffer below
    u64 user_buf_phys;
    u64 user_buf_virt;
    u32 device_id;
    u32 chn;
    u32 vf_id;
    u32 vf_device_id;
};

// The H.264 VUI record of the encoder's commands 13 and 14 (28 bytes, a
// wire format).
struct h264e_vui {
    u8 aspect_ratio_info_present_flag;
    u8 aspect_ratio_idc;  // 255: the sample aspect ratio below
    u8 overscan_info_present_flag;
    u8 overscan_appropriate_flag;
    u16 sar_width;
    u16 sar_height;
    u8 timing_info_present_flag;
    u8 fixed_frame_rate_flag;
    u16 rsv0;
    u32 num_units_in_tick;
    u32 time_scale;
    u8 video_signal_type_present_flag;
    u8 video_format;  // 0..5
    u8 video_full_range_flag;
    u8 colour_description_present_flag;
    u8 colour_primaries;
    u8 transfer_characteristics;
    u8 matrix_coefficients;
    u8 rsv1;
};
static_assert(sizeof(struct h264e_vui) == 28, "a wire format");

// Module parameters of one device and VF (24 bytes, the bytes after the
// module-type word of the encoder's module-parameter record).
struct h264e_mod_param {
    u32 one_stream_buf;     // 0..1
    u32 user_data_max_len;  // 1024 only
    u32 rsv[4];             // 0
};
static_assert(sizeof(struct h264e_mod_param) == 24, "a wire format");

// Stream information of the last kept frame (56 bytes, 14 words): word 0
// stream bytes, 1 picture kind (0 IDR, 1 P), 2 NAL units, 10 unique id,
// 11 frame QP, 12 average QP.
#define H264E_STREAM_INFO_WORDS 14u

// Slot signatures.
u32 h264e_create_chn(s32 chn, struct h264e_create_info *info);
u32 h264e_destroy_chn(s32 chn);
u32 h264e_reset_chn(s32 chn);
u32 h264e_set_chn_attr(s32 chn, const struct venc_chn_attr *attr, const u32 *gop_attr, u32 gop_len);
u32 h264e_check_chn_attr(s32 chn, const struct venc_chn_attr *attr, const u32 *gop_attr);
u32 h264e_get_bit_stream(s32 chn, struct venc_stream_pack *pack, u32 *extra_flag, u64 *src_addr);
u32 h264e_set_err_pack(s32 chn, struct venc_stream_pack *pack, u64 *src_addr);
u32 h264e_put_bit_stream(s32 chn, const struct venc_stream_pack *pack);
u32 h264e_start_one_frm(s32 chn, struct venc_frame_start_rec *rec);
u32 h264e_cfg_regs(s32 chn, void __iomem *base, const u32 *core_info, u32 tile);
u32 h264e_read_regs(s32 chn, const struct venc_read_rec *rec, void *arg);
u32 h264e_int_process(s32 chn, struct venc_frame_int_rec *rec);
u32 h264e_set_vui(s32 chn, const struct h264e_vui *vui);
u32 h264e_get_vui(s32 chn, struct h264e_vui *vui);
u32 h264e_set_unique_id(s32 chn, u32 id);
u32 h264e_get_unique_id(s32 chn, u32 *id);
u32 h264e_get_stream_info(s32 chn, u32 *info);
u32 h264e_stream_buf_state(s32 chn, u32 *free_bytes);
// The core's state after a pass, from the words the read-back took: 0xFF
// when the frame ended normally; bit 0 cleared when it did not end, bit 2
// when the stream buffer ran full, bits 4 and 5 on a read or write bus
// error, bit 6 on a fatal error; 0 when the interrupt was lost.
u32 h264e_get_vedu_state(s32 chn, u32 big_stream, const struct venc_int_ext_info *ext);
u32 h264e_reset_mod_param(u32 device, u32 vf);
u32 h264e_set_mod_param(u32 device, u32 vf, const struct h264e_mod_param *in);
u32 h264e_get_mod_param(u32 device, u32 vf, struct h264e_mod_param *out);

#endif
