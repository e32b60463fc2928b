// The codec modules behind H.264 and H.265 channels share one set of slot
// contracts; this picks the module and slot of an operation by payload.
#ifndef MEDIA_JELMARK_VENC_CODEC_OPS_H
#define MEDIA_JELMARK_VENC_CODEC_OPS_H

#include <linux/io.h>
#include <linux/types.h>

#include "venc_codec.h"

enum venc_codec_op {
    VENC_OP_CREATE,
    VENC_OP_DESTROY,
    VENC_OP_RESET,
    VENC_OP_GET_STREAM,
    VENC_OP_ERR_PACK,
    VENC_OP_PUT_STREAM,
    VENC_OP_START,
    VENC_OP_CFG_REGS,
    VENC_OP_READ_REGS,
    VENC_OP_INT_PROCESS,
    VENC_OP_BUF_STATE,
    VENC_OP_STREAM_INFO,
    VENC_OP_VEDU_STATE,
    VENC_OP_SET_ATTR,
    VENC_OP_CHECK_ATTR,
    VENC_OP_SET_UNIQUE_ID,
    VENC_OP_GET_UNIQUE_ID,
    VENC_OP_COUNT
};

// The codec module of a payload (10 H.264, 13 H.265, 11 JPEG), 0 for others.
u32 venc_codec_mod(u32 payload);
// Whether the payload's codec module is registered with its export table.
bool venc_codec_loaded(u32 payload);
// The slot of an operation, or null when the module or slot is absent.
void *venc_codec_fn(u32 payload, enum venc_codec_op op);
// The log text for an absent codec module.
const char *venc_codec_missing(u32 payload);

// The codec channel's creation arguments (the H.264 and H.265 records
// carry the same fields in the same order).
struct venc_codec_create {
    struct venc_stream_buf_table *buf_table;
    const u32 *gop_attr;
    u32 idr_qp;
    u32 gop_len;
    u32 tile_cnt;  // in/out
    const struct venc_chn_attr *attr;
    u32 mem_mode;
    u64 user_buf_phys;
    u64 user_buf_virt;
    u32 device_id;
    u32 chn;
    u32 vf_id;
    u32 vf_device_id;
};
u32 venc_codec_create_chn(u32 payload, s32 chn, struct venc_codec_create *ci);
// Whether the codec's stream ring has room for the next frame of a
// channel whose frames take about `need` bytes.
bool venc_codec_stream_room(u32 payload, s32 chn, u64 need);

#endif
