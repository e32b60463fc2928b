// The H.265 encoder (media module 13, "h265e"): what the encoder channel
// layer and the tests share with it. The channel layer reaches the module
// only through its 74-slot export table.
#ifndef MEDIA_LORVEST_LORVEST_H
#define MEDIA_LORVEST_LORVEST_H

#include <linux/types.h>

#include "tenmire.h"

#define H265E_VER_MAGIC 20190131
#define H265E_EXPORT_SLOTS 74u
#define H265E_MAX_CHN 512u
#define H265E_CHN_PER_DEV 256u
#define H265E_MAX_DEV 2u
#define H265E_VF_NUM 9u

#define H265E_ERR(n) QM_ERR_CODE(QM_ID_H265E, n)
#define H265E_ERR_INVALID_CHNID H265E_ERR(0x02)
#define H265E_ERR_ILLEGAL_PARAM H265E_ERR(0x03)  // 0xA00D8003
#define H265E_ERR_EXIST H265E_ERR(0x04)
#define H265E_ERR_UNEXIST H265E_ERR(0x05)
#define H265E_ERR_NULL_PTR H265E_ERR(0x06)       // 0xA00D8006
#define H265E_ERR_NOT_SUPPORT H265E_ERR(0x08)    // 0xA00D8008
#define H265E_ERR_NOT_PERM H265E_ERR(0x09)       // 0xA00D8009
#define H265E_ERR_NO_MEM H265E_ERR(0x0C)
#define H265E_ERR_NOT_READY H265E_ERR(0x10)
#define H265E_ERR_SEM H265E_ERR(0x15)            // 0xA00D8015

// Module parameters of one device and VF: six u32 in this order, the same
// bytes as the encoder's module-parameter ioctl record carries after its
// module-type word.
struct h265e_mod_param {
    u32 one_stream_buf;
    u32 viza_buf_mode;
    u32 power_save_en;
    u32 vb_source;
    u32 qp_hstgrm_en;
    u32 user_data_max_len;
};
static_assert(sizeof(struct h265e_mod_param) == 24, "a wire format");

// The part of a channel context the module frame reads: the device and VF
// the channel was created for (the rest comes with the channel operations).
struct h265e_chn_ctx {
    u32 device_id;
    u32 vf_id;
};

// Export table slots filled so far.
enum h265e_export_slot {
    H265E_CREATE_CHN = 0,
    H265E_DESTROY_CHN = 1,
    H265E_RESET_CHN = 2,
    H265E_SET_CHN_ATTR = 3,
    H265E_GET_BIT_STREAM = 5,
    H265E_SET_ERR_PACK = 6,
    H265E_PUT_BIT_STREAM = 7,
    H265E_START_ONE_FRM = 11,
    H265E_CFG_REGS = 12,
    H265E_READ_REGS = 13,
    H265E_INT_PROCESS = 14,
    H265E_SET_SLICE_SPLIT = 15,
    H265E_GET_SLICE_SPLIT = 16,
    H265E_SET_STREAM_COPY = 17,
    H265E_GET_STREAM_COPY = 18,
    H265E_SET_VUI = 31,
    H265E_GET_VUI = 32,
    H265E_SET_REF_PARAM = 33,
    H265E_GET_REF_PARAM = 34,
    H265E_CHECK_REF_PARAM = 35,
    H265E_SET_UNIQUE_ID = 36,
    H265E_GET_UNIQUE_ID = 37,
    H265E_STREAM_BUF_STATE = 39,
    H265E_SET_INTRA_REFRESH = 43,
    H265E_GET_INTRA_REFRESH = 44,
    H265E_CHECK_CHN_ATTR = 47,
    H265E_SET_SCENE_MODE = 57,
    H265E_GET_SCENE_MODE = 58,
    H265E_SET_CHN_PARAM = 59,
    H265E_GET_CHN_PARAM = 60,
    H265E_CHANGE_STREAM_BUF = 62,
    H265E_GET_VEDU_STATE = 61,
    H265E_SET_PRED = 63,
    H265E_GET_PRED = 64,
    H265E_STREAM_COPY = 70,
    H265E_GET_POC = 71,
    H265E_GET_OUTPUT_IS_COPY_STREAM = 72,
    H265E_CLEAR_SLICE_NUM = 73,
    H265E_RESET_MOD_PARAM = 50,
    H265E_SET_MOD_PARAM = 51,
    H265E_GET_MOD_PARAM = 52,
};

u32 h265e_reset_mod_param(u32 device, u32 vf);
u32 h265e_set_mod_param(u32 device, u32 vf, const struct h265e_mod_param *in);
u32 h265e_get_mod_param(u32 device, u32 vf, struct h265e_mod_param *out);

// Kernel symbols.
extern "C" {
extern struct h265e_chn_ctx *g_h265e_ctx[H265E_MAX_CHN];
extern u32 g_h265e_chn_unique_idx[H265E_MAX_CHN];
extern u32 g_hevc_power_save_en;
struct h265e_mod_param *h265e_mod_param_with_vf(u32 device, u32 vf);
u32 h265e_check_mod_param(const struct h265e_mod_param *in);
// Queues one complete SEI NAL unit (start code included) for the channel's
// next picture, which writes it ahead of everything else (four units wait
// at most). 0, or a code: no free node (H265E_ERR_NOT_PERM), a unit shorter
// than a NAL header or longer than the module parameter `user_data_max_len`
// (H265E_ERR_ILLEGAL_PARAM), no memory (H265E_ERR_NO_MEM).
u32 h265e_insert_user_data(s32 chn, const u8 *nal, u32 len);
}

#endif
