// The JPEG road of the encoder channel layer: JPEG channels run over the
// JPEG encoder (media module 11) with records of its own, so their frame
// start, register calls, interrupt end, packs and reset live here.
#ifndef MEDIA_JELMARK_VENC_JPEG_H
#define MEDIA_JELMARK_VENC_JPEG_H

#include "venc_chn.h"

// The scheduler's callbacks of a JPEG channel (channel type 4).
s32 venc_start_one_frame_jpeg(s32 chn, void *ext);
s32 venc_int_handler_jpeg(s32 chn, struct chnl_task_rec *rec);
void venc_jpeg_config_regs(s32 chn, struct venc_chn_ctx *x, u64 base);
void venc_jpeg_read_regs(s32 chn, struct venc_chn_ctx *x, u64 base);
// Whether the JPEG encoder's stream buffer can take the picture at the
// head of the busy queue.
bool venc_jpeg_stream_room(s32 chn, struct venc_chn_ctx *x);
// The checks of a JPEG picture at a send: size 32..8192 (even height for
// the 4:2:0 formats), formats 1, 2 and 7..10, rows of at least the
// picture's bytes; the planes' lengths come back for the memory checks.
u32 venc_jpeg_check_frame(s32 chn, struct venc_chn_ctx *x, const struct venc_video_frame *f, u64 *y_len,
                          u64 *uv_len);
// Maps the send's output buffer (stream-buffer mode 2) into `n`.
u32 venc_jpeg_map_out(s32 chn, struct venc_chn_ctx *x, const struct venc_send_frame_info *info, u32 *size, u64 *uva,
                      u64 *iova, void **kva);
// Gives back the output-buffer mappings of pictures that are over (every
// node in the free ring; all nodes when `all`). Process context, no lock
// held.
void venc_jpeg_release_out(struct venc_chn_ctx *x, struct venc_pic_set *set, bool all);
// One pack of the JPEG encoder (stream lock held): slot 7, or the error
// pack of slot 6 when the frame failed.
u32 venc_jpeg_get_pack(s32 chn, struct venc_chn_ctx *x, struct venc_stream_pack *p, s32 ok, u64 *src);
// The reset of a JPEG channel's encoder: in stream-buffer mode 1 (the
// user's buffer) only when the encoder says it must be cleared, else
// always.
u32 venc_jpeg_reset(s32 chn, struct venc_chn_ctx *x);

#endif
