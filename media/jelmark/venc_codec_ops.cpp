// Codec dispatch of H.264 and H.265 channels: module 10 and module 13 take
// the same arguments in slots of the same role. JPEG channels (module 11)
// share only the operations whose arguments match; the JPEG road calls the
// others with their own records.
#include <linux/io.h>

#include "venc_codec_ops.h"

#include "h264e.h"
#include "h265e_chn.h"
#include "lorvest.h"
#include "venc_internal.h"

namespace {

constexpr u16 kH264Slot[VENC_OP_COUNT] = {
    H264E_CREATE_CHN,   H264E_DESTROY_CHN, H264E_RESET_CHN,     H264E_GET_BIT_STREAM,   H264E_SET_ERR_PACK,
    H264E_PUT_BIT_STREAM, H264E_START_ONE_FRM, H264E_CFG_REGS,  H264E_READ_REGS,        H264E_INT_PROCESS,
    H264E_STREAM_BUF_STATE, H264E_GET_STREAM_INFO, H264E_GET_VEDU_STATE, H264E_SET_CHN_ATTR, H264E_CHECK_CHN_ATTR,
    H264E_SET_UNIQUE_ID, H264E_GET_UNIQUE_ID,
};
// H.265 has no stream-information slot yet (0xFFFF: absent).
constexpr u16 kH265Slot[VENC_OP_COUNT] = {
    H265E_CREATE_CHN,   H265E_DESTROY_CHN, H265E_RESET_CHN,     H265E_GET_BIT_STREAM,   H265E_SET_ERR_PACK,
    H265E_PUT_BIT_STREAM, H265E_START_ONE_FRM, H265E_CFG_REGS,  H265E_READ_REGS,        H265E_INT_PROCESS,
    H265E_STREAM_BUF_STATE, 0xFFFF, H265E_GET_VEDU_STATE, H265E_SET_CHN_ATTR, H265E_CHECK_CHN_ATTR,
    H265E_SET_UNIQUE_ID, H265E_GET_UNIQUE_ID,
};

// JPEG: destroy, reset, put, stream information and the unique id take
// the same arguments; every other operation has records of its own.
constexpr u16 kJpegSlot[VENC_OP_COUNT] = {
    0xFFFF, 1, 2, 0xFFFF, 0xFFFF, 8, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 18, 0xFFFF, 0xFFFF, 0xFFFF, 16, 17,
};

static_assert(sizeof(struct h264e_create_info) == sizeof(struct venc_codec_create), "one record");
static_assert(sizeof(struct h265e_create_info) == sizeof(struct venc_codec_create), "one record");
static_assert(offsetof(struct h265e_create_info, vf_device_id) == offsetof(struct venc_codec_create, vf_device_id),
              "one record");
static_assert(offsetof(struct h264e_create_info, user_buf_phys) == offsetof(struct venc_codec_create, user_buf_phys),
              "one record");

void **table_of(u32 mod) { return mod ? (void **)cmpi_get_module_func_by_id(mod) : NULL; }

}  // namespace

u32 venc_codec_mod(u32 payload)
{
    return payload == VENC_PT_H264   ? QM_ID_H264E
           : payload == VENC_PT_H265 ? QM_ID_H265E
           : payload == VENC_PT_JPEG ? QM_ID_JPEGE
                                     : 0;
}

bool venc_codec_loaded(u32 payload)
{
    u32 m = venc_codec_mod(payload);
    return m && cmpi_get_module_name(m) && table_of(m);
}

void *venc_codec_fn(u32 payload, enum venc_codec_op op)
{
    if ((u32)op >= VENC_OP_COUNT)
        return NULL;
    u32 m = venc_codec_mod(payload);
    void **t = table_of(m);
    if (!t)
        return NULL;
    u16 s = payload == VENC_PT_H264 ? kH264Slot[op] : payload == VENC_PT_H265 ? kH265Slot[op] : kJpegSlot[op];
    return s == 0xFFFF ? NULL : t[s];
}

const char *venc_codec_missing(u32 payload)
{
    return payload == VENC_PT_H265   ? "h265e module not loaded"
           : payload == VENC_PT_JPEG ? "jpege module not loaded"
                                     : "h264e module not loaded";
}

u32 venc_codec_create_chn(u32 payload, s32 chn, struct venc_codec_create *ci)
{
    if (payload != VENC_PT_H264 && payload != VENC_PT_H265)
        return VENC_ERR_NOT_SUPPORT;
    void *fn = venc_codec_fn(payload, VENC_OP_CREATE);
    if (!fn)
        return VENC_ERR_NOT_READY;
    if (payload == VENC_PT_H265) {
        struct h265e_create_info i = {ci->buf_table, ci->gop_attr, ci->idr_qp, ci->gop_len, ci->tile_cnt,
                                      ci->attr, ci->mem_mode, ci->user_buf_phys, ci->user_buf_virt, ci->device_id,
                                      ci->chn, ci->vf_id, ci->vf_device_id};
        u32 r = ((u32(*)(s32, struct h265e_create_info *))fn)(chn, &i);
        ci->tile_cnt = i.tile_cnt;
        return r;
    }
    struct h264e_create_info i = {ci->buf_table, ci->gop_attr, ci->idr_qp, ci->gop_len, ci->tile_cnt,
                                  ci->attr, ci->mem_mode, ci->user_buf_phys, ci->user_buf_virt, ci->device_id,
                                  ci->chn, ci->vf_id, ci->vf_device_id};
    u32 r = ((u32(*)(s32, struct h264e_create_info *))fn)(chn, &i);
    ci->tile_cnt = i.tile_cnt;
    return r;
}

bool venc_codec_stream_room(u32 payload, s32 chn, u64 need)
{
    if (payload == VENC_PT_JPEG)
        return true;  // the JPEG road asks its encoder with the picture's size
    auto state = (u32(*)(s32, u32 *))venc_codec_fn(payload, VENC_OP_BUF_STATE);
    if (!state)
        return true;
    u32 v = 0;
    if (state(chn, &v) != 0)
        return false;
    // H.265 answers whether the ring has room; H.264 the free bytes.
    return payload == VENC_PT_H265 ? v != 0 : v >= need;
}
