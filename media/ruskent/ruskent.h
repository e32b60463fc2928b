#pragma once
// The JPEG encoder module (media module 11, registry name "jpege"): JPEG
// channels of the video encoder, driven through the 37-slot export table.
// The records the video encoder hands to the slots, and the slot numbers.
//
// One picture: room test (slot 20), frame start (slot 9), register write
// from the channel scheduler's write callback (slot 11), the core's
// interrupt, register read-back (slot 12), interrupt end (slot 10), the
// multi-picture fixing (slot 27), fetch (slot 7, or 6 for an error pack),
// release (slot 8).
#include <linux/types.h>

#define JPEGE_MOD_ID 11u
#define JPEGE_MAX_CHN 512u
#define JPEGE_CHN_PER_DEV 256u
#define JPEGE_MAX_DEV 2u
#define JPEGE_MAX_VF 9u
#define JPEGE_MAX_CORES 16u
#define JPEGE_CORES_PER_DEV 8u
#define JPEGE_EXPORT_SLOTS 37u
#define JPEGE_VER_MAGIC 20190131
#define JPEGE_USERDATA_MAX 1024u
#define JPEGE_PAYLOAD_TYPE 26u

#define JPEGE_ERR(n) (0xA00B8000u | (u32)(n))
#define JPEGE_ERR_CHN_ID JPEGE_ERR(0x2)
#define JPEGE_ERR_PARAM JPEGE_ERR(0x3)
#define JPEGE_ERR_EXIST JPEGE_ERR(0x4)
#define JPEGE_ERR_UNEXIST JPEGE_ERR(0x5)
#define JPEGE_ERR_NULL JPEGE_ERR(0x6)
#define JPEGE_ERR_NOT_PERM JPEGE_ERR(0x9)
#define JPEGE_ERR_NOMEM JPEGE_ERR(0xC)
#define JPEGE_ERR_BUF JPEGE_ERR(0xE)
#define JPEGE_ERR_BUF_FULL JPEGE_ERR(0xF)
#define JPEGE_ERR_SYS JPEGE_ERR(0x15)
// The module-parameter slots answer with the video encoder's module id.
#define JPEGE_MOD_ERR_PARAM 0xA0088003u
#define JPEGE_MOD_ERR_NOT_SUPPORT 0xA0088008u
#define JPEGE_MOD_ERR_NOT_PERM 0xA0088009u

enum jpege_export_slot {
    JPEGE_CREATE_CHN = 0,
    JPEGE_DESTROY_CHN = 1,
    JPEGE_RESET_CHN = 2,
    JPEGE_SET_CHN_ATTR = 3,
    JPEGE_GET_CHN_ATTR = 4,
    JPEGE_INSERT_USER_DATA = 5,
    JPEGE_SET_ERR_PACK = 6,
    JPEGE_GET_BIT_STREAM = 7,
    JPEGE_PUT_BIT_STREAM = 8,
    JPEGE_START_ONE_FRAME = 9,
    JPEGE_INT_PROCESS = 10,
    JPEGE_CONFIG_REGS = 11,
    JPEGE_READ_REGS = 12,
    JPEGE_SET_PARAM = 13,
    JPEGE_GET_PARAM = 14,
    JPEGE_GET_CLEAR_STREAM_BUF_FLAG = 15,
    JPEGE_SET_UNIQUE_ID = 16,
    JPEGE_GET_UNIQUE_ID = 17,
    JPEGE_GET_STREAM_INFO = 18,
    JPEGE_GET_STREAM_ADVANCE_INFO = 19,
    JPEGE_GET_JPEG_STREAM_BUF_STAT = 20,
    JPEGE_SYS_RESET_CHN = 21,
    // slot 22 stays empty
    JPEGE_CHECK_ATTR = 23,
    JPEGE_RESET_MOD_PARA = 24,
    JPEGE_SET_MOD_PARA = 25,
    JPEGE_GET_MOD_PARA = 26,
    JPEGE_PROC_STREAM_BUF_FOR_MPF = 27,
    JPEGE_SET_CHN_PARAM = 28,
    JPEGE_GET_CHN_PARAM = 29,
    JPEGE_SET_HUFFMAN_PARAM = 30,
    JPEGE_GET_HUFFMAN_PARAM = 31,
    JPEGE_SET_COMPACT_PARAM = 32,
    JPEGE_CHECK_BUFFER_SIZE = 33,
    JPEGE_PROFILING_DATA = 34,
    JPEGE_UPDATE_INT_ERR_RECORD = 35,
    JPEGE_BIND_IRQ_TO_CPU = 36,
};

// Buffer modes of the channel attributes.
#define JPEGE_BUF_MODULE 0u
#define JPEGE_BUF_CALLER 1u
#define JPEGE_BUF_ZERO_COPY 2u

// JPEG channel attributes (928 bytes); the other bytes are kept as given.
struct jpege_chn_attr {
    u32 mjpeg;          // 0
    u32 rsv0;           // 4
    u32 buf_size;       // 8
    u32 max_pic_width;  // 12
    u32 max_pic_height; // 16
    u32 pic_width;      // 20
    u32 pic_height;     // 24
    u32 by_frame;       // 28
    u32 support_dcf;    // 32
    u8 rsv1[880 - 36];
    u32 buf_mode;       // 880
    u8 rsv2[12];
    u64 buf_phys;       // 896
    u64 buf_virt;       // 904
    u32 device_id;      // 912
    u32 rsv3;
    u32 vf_id;          // 920
    u32 rsv4;
};
static_assert(sizeof(struct jpege_chn_attr) == 928, "attributes are 928 bytes");

// The stream buffer of a channel spans the rounded `buf_size` and 2 MiB +
// 5928 bytes beyond it. A caller's buffer (stream-buffer mode 1) must hold
// that many bytes from its start: the encoder lays the buffer over it
// without knowing its length.
#define JPEGE_RING_EXTRA 2103080u
static inline u64 jpege_stream_buf_len(u32 buf_size)
{
    return (((u64)buf_size + 4095) & ~4095ull) + JPEGE_RING_EXTRA;
}

// The out buffer description of slot 0.
struct jpege_out_buf_desc {
    u64 phys;      // 0
    u8 rsv0[16];
    u64 virt;      // 24
    u8 rsv1[16];
    u32 size;      // 48
    u8 rsv2[8];
    u32 payload;   // 60
    u8 rsv3[8];
    u32 valid;     // 72
    u32 rsv4;
};
static_assert(sizeof(struct jpege_out_buf_desc) == 80, "out buffer description");

// The zero-copy output buffer slots 6 and 7 hand back.
struct jpege_zc_buf {
    u32 size;
    u32 rsv;
    u64 phys;
    u64 virt;
};

// The picture descriptor (the encoder's frame information).
struct jpege_frame_info {
    u32 width;            // 0
    u32 height;           // 4
    u32 field;            // 8
    u32 pixel_format;     // 12
    u32 rsv0;
    u32 compress_mode;    // 20
    u8 rsv1[8];
    u32 header_stride0;   // 32
    u8 rsv2[8];
    u32 stride[2];        // 44, 48
    u32 rsv3;
    u32 ext_stride[2];    // 56, 60
    u8 rsv4[8];
    u64 header_addr[2];   // 72, 80
    u8 rsv5[32];
    u64 addr[2];          // 120, 128
    u8 rsv6[8];
    u64 virt_addr0;       // 144
    u8 rsv7[16];
    u64 ext_addr[2];      // 168, 176
    u8 rsv8[56];
    u64 pts;              // 240
    u8 rsv9[104];
    u32 osd_present;      // 352
    u8 rsv10[44];
    u64 osd_info;         // 400 (a pointer; the encoder uses it + 8)
    u32 mpf_cnt;          // 408
    u8 rsv11[28];
    u32 zc_size;          // 440
    u32 rsv12;
    u64 zc_phys;          // 448
    u64 zc_virt;          // 456
    u64 send_time_us;     // 464
};
static_assert(sizeof(struct jpege_frame_info) == 472, "picture descriptor");

// The frame start record of slot 9.
struct jpege_start_rec {
    u32 started;      // 0, written
    u32 rsv0;
    u32 dcf;          // 8
    u8 rsv1[12];
    u64 pic;          // 24: struct jpege_frame_info *
    u8 rsv2[12];
    u32 queue_idx;    // 44
    u8 seq;           // 48
    u8 rsv3[7];
};
static_assert(sizeof(struct jpege_start_rec) == 56, "frame start record");

// The interrupt record of slot 10.
struct jpege_int_rec {
    u32 result;       // 0, written
    u32 discard_word; // 4, written 0 on discard
    u64 rsv;
    u64 info;         // 16: u32 words (1 no usable status, 2 coded length, 3 core)
    u32 status;       // 24, written: 0 normal, 1 discarded, 2 encode again
    u32 rsv1;
};
static_assert(sizeof(struct jpege_int_rec) == 32, "interrupt record");

#define JPEGE_INT_NORMAL 0u
#define JPEGE_INT_DISCARD 1u
#define JPEGE_INT_RECODE 2u

// A stream pack handed to the video encoder. The video encoder has its own
// declaration of this 144-byte record (same layout, its own field names)
// and marks it with VENC_STREAM_PACK_DECLARED before including this header.
#ifndef VENC_STREAM_PACK_DECLARED
struct venc_stream_pack {
    u64 phys;          // 0
    u64 virt;          // 8
    u32 len;           // 16
    u32 rsv0;
    u64 pts;           // 24
    u32 frame_end;     // 32
    u32 data_type;     // 36
    u32 offset;        // 40
    u32 pack_info_num; // 44
    u32 info_type;     // 48
    u32 info_offset;   // 52
    u32 info_len;      // 56
    u8 rsv1[144 - 60];
};
static_assert(sizeof(struct venc_stream_pack) == 144, "stream pack");
#endif

#define JPEGE_DATA_CODED 5u
#define JPEGE_DATA_USER 6u
#define JPEGE_DATA_PIC 8u
#define JPEGE_DATA_DCF 9u
#define JPEGE_DATA_DCF_HEAD 10u

struct jpege_param {
    s32 qfactor;
    u8 qtable[3][64];  // Y, Cb, Cr in zigzag order
    u32 mcu_per_ecs;
};
static_assert(sizeof(struct jpege_param) == 200, "jpege_param");

struct jpege_huffman_param {
    u8 dc[3][28];   // 16 counts + 12 values: Y, chroma, third component
    u8 ac[3][178];  // 16 counts + 162 values
    u8 rsv[10];
};
static_assert(sizeof(struct jpege_huffman_param) == 628, "jpege_huffman_param");

struct jpege_compact_param {
    u32 word[2];
};

struct jpege_chn_param {
    u32 color2grey;
    u32 rsv;
    u32 max_stream_num;
};

struct jpege_mod_param {
    u32 one_stream_buffer;
    u32 viza_buf_mode;
    u32 clear_stream_buf;
    u32 dering_mode;
};

struct jpege_stream_info {
    u32 bytes;
    u32 unique_id;
    u32 quality;
};

// The profiling record of slot 34.
struct jpege_profiling {
    u32 hard_time[JPEGE_MAX_CHN];
    u64 mem_kib[JPEGE_MAX_CHN];
};

// The video encoder's diagnostics record of a channel (g_venc_dfx_info,
// found by name; 512 records).
struct venc_dfx_info {
    u32 vf_id;       // 0, written by the video encoder
    u32 pid;         // 4
    u32 used;        // 8
    u32 type;        // 12
    u64 mem_usage;   // 16
    u64 in_addr;     // 24: input of the last picture
    u64 out_addr;    // 32: output of the last picture
    u32 width;       // 40
    u32 height;      // 44
    u32 pix_fmt;     // 48
    u32 core_id;     // 52
    u64 abn_out_addr;  // 56: output of a picture whose coded length passed its raw size
    u32 abn_out_size;  // 64: that coded length; 0 none recorded
    u32 rsv1;
};
static_assert(sizeof(struct venc_dfx_info) == 72, "venc dfx record");
static_assert(offsetof(struct venc_dfx_info, in_addr) == 24 && offsetof(struct venc_dfx_info, out_addr) == 32 &&
                  offsetof(struct venc_dfx_info, abn_out_addr) == 56,
              "venc dfx record layout");

// Slots of the video encoder's table (module 8) this module calls.
#define VENC_FRAME_OVER_NOTIFY 0
#define VENC_RECORD_KEY_POINT_TIME 2
#define VENC_GET_JPEGE_VF_ID_BY_CORE 3
typedef void (*venc_frame_over_notify_fn)(s32 chn, s32 success);
typedef void (*venc_record_key_point_time_fn)(s32 chn, u32 point, u64 us);
typedef u32 (*venc_get_jpege_vf_id_by_core_fn)(u32 dev, u32 core);

// Slot signatures.
u32 jpege_create_chn(s32 chn, const struct jpege_chn_attr *attr, struct jpege_out_buf_desc *out);
u32 jpege_destroy_chn(s32 chn);
u32 jpege_reset_chn(s32 chn);
u32 jpege_set_chn_attr(s32 chn, const struct jpege_chn_attr *attr);
u32 jpege_get_chn_attr(s32 chn, struct jpege_chn_attr *attr);
u32 jpege_insert_user_data(s32 chn, const void __user *data, u32 len);
u32 jpege_set_err_pack(s32 chn, struct venc_stream_pack *pack, u64 *pic_ref, struct jpege_zc_buf *out);
u32 jpege_get_bit_stream(s32 chn, struct venc_stream_pack *pack, u64 *pic_ref, struct jpege_zc_buf *out);
u32 jpege_put_bit_stream(s32 chn, const struct venc_stream_pack *pack);
s32 jpege_start_one_frame(s32 chn, struct jpege_start_rec *rec);
s32 jpege_int_process(s32 chn, u32 unused, struct jpege_int_rec *rec);
s32 jpege_config_regs(s32 chn, u32 unused, u64 enc_base);
s32 jpege_read_regs(s32 chn, u32 unused, u64 enc_base);
u32 jpege_set_param(s32 chn, const struct jpege_param *p);
u32 jpege_get_param(s32 chn, struct jpege_param *p);
u32 jpege_get_clear_stream_buf_flag(u32 dev, u32 vf, u32 *flag);
u32 jpege_set_unique_id(s32 chn, u32 value);
u32 jpege_get_unique_id(s32 chn, u32 *value);
u32 jpege_get_stream_info(s32 chn, struct jpege_stream_info *info);
u32 jpege_get_stream_advance_info(s32 chn, void *info);
u32 jpege_get_jpeg_stream_buf_stat(s32 chn, u32 width, u32 height, u32 pix_fmt, u32 discard_last);
u32 jpege_sys_reset_chn(void);
u32 jpege_check_attr(s32 chn, const struct jpege_chn_attr *attr);
u32 jpege_reset_mod_para(u32 dev, u32 vf);
u32 jpege_set_mod_para(u32 dev, u32 vf, const struct jpege_mod_param *p);
u32 jpege_get_mod_para(u32 dev, u32 vf, struct jpege_mod_param *p);
s32 jpege_proc_stream_buf_for_mpf(s32 chn);
u32 jpege_set_chn_param(s32 chn, const struct jpege_chn_param *p);
u32 jpege_get_chn_param(s32 chn, struct jpege_chn_param *p);
u32 jpege_set_huffman_param(s32 chn, const struct jpege_huffman_param *p);
u32 jpege_get_huffman_param(s32 chn, struct jpege_huffman_param *p);
u32 jpege_set_compact_param(s32 chn, const struct jpege_compact_param *p);
u32 jpege_check_buffer_size(s32 chn, u32 width, u32 height, u32 pix_fmt);
s32 jpege_profiling_data(struct jpege_profiling *rec);
void jpege_update_int_err_record(u32 chn, s32 core);
void jpege_bind_irq_to_cpu(void);
