// The encoder channel layer (media module 8, device "venc"): what the
// codecs, the encoder unit and the tests share with it.
#ifndef MEDIA_JELMARK_JELMARK_H
#define MEDIA_JELMARK_JELMARK_H

#include <linux/types.h>

#include "tenmire.h"
#include "vedu_fault.h"

#define VENC_MAX_CHN_NUM 512u
#define VENC_MAX_DEV 2u
#define VENC_VF_NUM 9u
#define VENC_CHN_PER_DEV 256u
#define VENC_KEY_POINT_SIZE 8160u
#define VENC_EXPORT_SLOTS 5u
#define VENC_IOC_NUM 44u
#define VENC_DEV_MINOR 2
#define VENC_VER_MAGIC 20190131

// Module state.
#define VENC_STATE_RUNNING 0u
#define VENC_STATE_STOPPING 1u
#define VENC_STATE_STOPPED 2u

// Idle query answers.
#define VENC_QUERY_BUSY 34
#define VENC_QUERY_IDLE 17

#define VENC_ERR(n) QM_ERR_CODE(QM_ID_VENC, n)
#define VENC_ERR_ILLEGAL_PARAM VENC_ERR(0x03)
#define VENC_ERR_EXIST VENC_ERR(0x04)
#define VENC_ERR_UNEXIST VENC_ERR(0x05)
#define VENC_ERR_NULL_PTR VENC_ERR(0x06)
#define VENC_ERR_NOT_SUPPORT VENC_ERR(0x08)
#define VENC_ERR_NOT_PERM VENC_ERR(0x09)
#define VENC_ERR_NO_MEM VENC_ERR(0x0C)
#define VENC_ERR_NOT_READY VENC_ERR(0x10)

// Payload types.
#define VENC_PT_JPEG 26u
#define VENC_PT_H264 96u
#define VENC_PT_H265 265u

// Export table slots.
#define VENC_SLOT_FRAME_OVER_NOTIFY 0
#define VENC_SLOT_GET_LIMITED_CORE_NUM 1
#define VENC_SLOT_RECORD_KEY_POINT_TIME 2
#define VENC_SLOT_GET_VF_ID_BY_CORE 3
#define VENC_SLOT_FRMBUF_IS_USR_AND_BUSY_EMPTY 4

// Per-channel summary for black-box dumps (72 bytes).
struct venc_dfx_record {
    u32 vf_id;
    u32 pid;
    u32 used;
    u32 type;
    u64 total_mem;
    u64 input_addr;
    u64 output_addr;
    u32 width;
    u32 height;
    s32 format;
    u32 vpu_id;
    u64 jpege_output_addr;
    u32 jpege_output_size;
    u32 rsv;
};
static_assert(sizeof(struct venc_dfx_record) == 72, "venc dfx record");

// The module parameters of one device and virtual function.
struct venc_mod_param_pair {
    u32 venc_buffer_cache;
    u32 frame_buf_recycle;
};

// The channel attribute (116 bytes, a wire format: the record of the
// create, set-attribute and get-attribute commands): the encoder attribute
// (60 bytes), the rate-control attribute (40) and the GOP attribute (16).
struct venc_chn_attr {
    u32 type;
    u32 max_pic_width;
    u32 max_pic_height;
    u32 buf_size;
    u32 profile;
    u32 by_frame;
    u32 pic_width;
    u32 pic_height;
    u32 codec[7];   // first word to rate control and codec; JPEG: MPF set at bytes 36..55
    u32 rc[10];     // rate-control mode, GOP length, ...
    u32 gop[4];     // GOP mode, ...
};
static_assert(sizeof(struct venc_chn_attr) == 116, "a wire format");

// Kernel symbols.
extern "C" {
extern struct vedu_fault_occur g_vedu_fault_occur_info[VEDU_FAULT_CORES][VEDU_FAULT_KINDS];
extern struct venc_dfx_record g_venc_dfx_info[VENC_MAX_CHN_NUM];
u32 venc_get_limted_core_num(void);
void venc_set_limited_core_num(u32 n);
struct venc_mod_param_pair *venc_mod_param_with_vf(u32 device, u32 vf);
}

// Capability predicates and checks.
int venc_drv_check_type(u32 type);
int venc_drv_is_support_gop_mode(u32 mode);
int venc_drv_is_support_scene_mode(u32 type, u32 mode);
int venc_drv_is_support_row_intra_refresh(void);
int venc_drv_is_support_column_intra_refresh(void);
int venc_drv_is_support_ref(void);
int venc_drv_is_support_vui(void);
int venc_drv_is_support_slice(void);
int venc_drv_is_support_cu_pred(void);
int venc_drv_check_color_gamut(const void *chn, u32 dev, u32 chn_id, u32 value);
int venc_drv_check_dynamic_range(const void *chn, u32 dev, u32 chn_id, u32 value);
u32 venc_drv_check_resolution(const struct venc_chn_attr *attr);

#endif
