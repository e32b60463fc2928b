#pragma once
// The video decoder: the "vdec" device through which user processes create
// decoder channels, send H.264, H.265 and JPEG streams and fetch pictures,
// its records and error codes, and the export table module 5 offers the
// video firmware.
#include <linux/ioctl.h>
#include <linux/types.h>

#include "tenmire.h"

// ---------------------------------------------------------------- error codes
#define VDEC_ERR_INVALID_DEVID QM_ERR_CODE(QM_ID_VDEC, 0x2)  // 0xA0058002
#define VDEC_ERR_ILLEGAL_PARAM QM_ERR_CODE(QM_ID_VDEC, 0x3)  // 0xA0058003
#define VDEC_ERR_EXIST QM_ERR_CODE(QM_ID_VDEC, 0x4)          // 0xA0058004
#define VDEC_ERR_UNEXIST QM_ERR_CODE(QM_ID_VDEC, 0x5)        // 0xA0058005
#define VDEC_ERR_NULL_PTR QM_ERR_CODE(QM_ID_VDEC, 0x6)       // 0xA0058006
#define VDEC_ERR_NOT_SUPPORT QM_ERR_CODE(QM_ID_VDEC, 0x8)    // 0xA0058008
#define VDEC_ERR_NOT_PERM QM_ERR_CODE(QM_ID_VDEC, 0x9)       // 0xA0058009
#define VDEC_ERR_NOMEM QM_ERR_CODE(QM_ID_VDEC, 0xC)          // 0xA005800C
#define VDEC_ERR_BADADDR QM_ERR_CODE(QM_ID_VDEC, 0xD)        // 0xA005800D
#define VDEC_ERR_BUF_EMPTY QM_ERR_CODE(QM_ID_VDEC, 0xE)      // 0xA005800E
#define VDEC_ERR_BUF_FULL QM_ERR_CODE(QM_ID_VDEC, 0xF)       // 0xA005800F
#define VDEC_ERR_NOT_READY QM_ERR_CODE(QM_ID_VDEC, 0x10)     // 0xA0058010
#define VDEC_ERR_BADADDR_USER QM_ERR_CODE(QM_ID_VDEC, 0x11)  // 0xA0058011
#define VDEC_ERR_BUSY QM_ERR_CODE(QM_ID_VDEC, 0x12)          // 0xA0058012
#define VDEC_ERR_SYS QM_ERR_CODE(QM_ID_VDEC, 0x15)           // 0xA0058015
#define VDEC_ERR_RESTART (-512)

#define VDEC_DEV_MINOR 3
#define VDEC_MAX_CHN_NUM 512u
#define VDEC_CHN_PER_DEV 256u
#define VDEC_MAX_DEV 2u
#define VDEC_VF_NUM 9u

// Payload types.
#define PT_H264 96u
#define PT_H265 265u
#define PT_JPEG 26u

// Channel states.
#define VDEC_CHN_STATE_CREATED 1u
#define VDEC_CHN_STATE_RESETTING 3u
#define VDEC_CHN_STATE_DESTROYING 4u
#define VDEC_CHN_STATE_FREE 5u

// Module states.
#define VDEC_STATE_READY 0u
#define VDEC_STATE_STOPPING 1u
#define VDEC_STATE_UNINIT 2u

// ---------------------------------------------------------------- records
struct vdec_chn_attr {
    u32 type;
    u32 stream_input_mode;
    u32 pic_width;
    u32 pic_height;
    u32 stream_buf_size;
    u32 frame_buf_size;
    u32 frame_buf_cnt;
    u32 ref_frame_num;
    u32 temporal_mvp_enable;
    u32 tmv_buf_size;
};

struct vdec_create_rec {
    u32 interface_mode;
    u32 chn;
    u32 usr_chn_id;
    struct vdec_chn_attr attr;
    u8 unused[16];
    u32 usr_dev_id;
};

// Channel parameters: words 2 and 3 are the error threshold and decode
// mode of a video channel, the pixel format and alpha of a JPEG channel.
struct vdec_chn_param {
    u32 type;
    u32 display_frame_num;
    u32 word2;
    u32 word3;
    u32 dec_order_output;
    u32 compress_mode;
    u32 video_format;
};

struct vdec_prtcl_param {
    u32 type;
    u32 max_slice_num;
    u32 word2;  // H.264 max_sps_num, H.265 max_vps_num
    u32 word3;  // H.264 max_pps_num, H.265 max_sps_num
    u32 word4;  // H.265 max_pps_num
};

struct vdec_tandra_param {
    u32 reserved;
    u32 mpi_mode;
    u64 user_data;
};

struct vdec_stream {
    u32 len;
    u32 pad;
    u64 pts;
    u32 end_of_frame;
    u32 end_of_stream;
    u32 display;
    u32 pad2;
    u64 addr;
};

struct vdec_out_pic_info {
    u32 width;
    u32 height;
    u32 width_stride;
    u32 height_stride;
    u32 pixel_format;
    u32 pad;
    u64 buffer_addr;
    u32 buffer_size;
    u8 unused[12];
};

struct vdec_send_rec {
    s32 milli_sec;
    u32 pad;
    struct vdec_stream stream;
    struct vdec_out_pic_info out;
    u32 word96;
    u32 orientation;
    u64 user_send_time;
    u32 out_pic_info_null;
    u32 pad2;
};

struct vdec_get_image_rec {
    u32 milli_sec;
    u32 pad;
    u64 pic_info_addr;
    u64 frame_info_addr;
    u64 ext_info_addr;
};

// ---------------------------------------------------------------- commands
#define VDEC_IOC_MAGIC 'D'
#define VDEC_IOC_CREATE_CHN _IOW(VDEC_IOC_MAGIC, 0, struct vdec_create_rec)
#define VDEC_IOC_DESTROY_CHN _IO(VDEC_IOC_MAGIC, 1)
#define VDEC_IOC_SET_CHN_ATTR _IOW(VDEC_IOC_MAGIC, 2, struct vdec_chn_attr)
#define VDEC_IOC_GET_CHN_ATTR _IOR(VDEC_IOC_MAGIC, 3, struct vdec_chn_attr)
#define VDEC_IOC_GET_CHN_STATE _IOC(_IOC_READ, VDEC_IOC_MAGIC, 4, 72)
#define VDEC_IOC_SEND_STREAM _IOW(VDEC_IOC_MAGIC, 5, struct vdec_send_rec)
#define VDEC_IOC_START_CHN _IO(VDEC_IOC_MAGIC, 6)
#define VDEC_IOC_STOP_CHN _IO(VDEC_IOC_MAGIC, 7)
#define VDEC_IOC_RESET_CHN _IO(VDEC_IOC_MAGIC, 8)
#define VDEC_IOC_SET_CHN_PARAM _IOW(VDEC_IOC_MAGIC, 9, struct vdec_chn_param)
#define VDEC_IOC_GET_CHN_PARAM _IOR(VDEC_IOC_MAGIC, 10, struct vdec_chn_param)
#define VDEC_IOC_SET_PRTCL_PARAM _IOW(VDEC_IOC_MAGIC, 11, struct vdec_prtcl_param)
#define VDEC_IOC_GET_PRTCL_PARAM _IOR(VDEC_IOC_MAGIC, 12, struct vdec_prtcl_param)
#define VDEC_IOC_GET_IMAGE _IOWR(VDEC_IOC_MAGIC, 13, struct vdec_get_image_rec)
#define VDEC_IOC_FREE_INNER_FRAME _IOC(_IOC_READ | _IOC_WRITE, VDEC_IOC_MAGIC, 14, 96)
#define VDEC_IOC_RELEASE_IMAGE _IOC(_IOC_WRITE, VDEC_IOC_MAGIC, 15, 352)
#define VDEC_IOC_SET_TANDRA_PARAM _IOW(VDEC_IOC_MAGIC, 16, struct vdec_tandra_param)
#define VDEC_IOC_SET_JPEGD_PREC_MODE _IOC(_IOC_WRITE, VDEC_IOC_MAGIC, 17, 4)
#define VDEC_IOC_CHECK_MODE _IOC(_IOC_WRITE, VDEC_IOC_MAGIC, 18, 4)
#define VDEC_IOC_RELEASE_INNER_IMAGE _IOC(_IOC_READ | _IOC_WRITE, VDEC_IOC_MAGIC, 19, 352)
#define VDEC_IOC_SET_DISPLAY_MODE _IOC(_IOC_WRITE, VDEC_IOC_MAGIC, 20, 4)
#define VDEC_IOC_GET_DISPLAY_MODE _IOC(_IOC_READ, VDEC_IOC_MAGIC, 21, 4)
#define VDEC_IOC_NUM 22u

// ---------------------------------------------------------------- export table
enum vdec_export_slot {
    VDEC_SLOT_WAKE_UP_STREAM = 0,
    VDEC_SLOT_VFMW_ID_TO_VDEC_ID = 1,
    VDEC_SLOT_VDEC_ID_TO_USER_CHN = 2,
    VDEC_SLOT_VDEC_ID_TO_USER_PID = 3,
    VDEC_SLOT_SUBMIT_ERROR_OUT_BUFFER = 4,
    VDEC_EXPORT_SLOTS = 5,
};

// ---------------------------------------------------------------- rings
// A single-producer, single-consumer ring's control block: each position
// in a 64-byte line of its own.
struct valg_cb {
    u64 dev_base;
    u32 buf_len;
    u32 reserve;
    u8 pad0[48];
    u32 rd_head;
    u8 pad1[60];
    u32 rd_tail;
    u8 pad2[60];
    u32 wr_tail;
    u8 pad3[60];
    u32 wr_head;
    u8 pad4[60];
    u32 *p_rd_head;
    u32 *p_rd_tail;
    u32 *p_wr_head;
    u32 *p_wr_tail;
    u64 vir_base;
};

// Index entry: one per picture or end of stream.
#define VDEC_PTS_INDEX_LEN 352u
#define VDEC_PTS_EOS 0xFFFFFFFFFFFFFFFEull
struct pts_index {
    u64 pts;
    u64 vir_addr;
    u64 dev_addr;
    u32 reserved;
    u32 display;
    u8 out_buf[320];
};

#define VDEC_STREAM_READ_LEN 400u
// The stream callbacks the firmware is handed: a read fills a 400-byte
// record with the next piece of the channel's stream, a release gives a
// read piece back (in read order).
int vdec_read_stream(s32 idx, void *rec);
int vdec_release_stream(s32 idx, void *rec);
#define VDEC_END_CODE_ROOM 90u
