// What the decoder can do: payload types, picture sizes per codec, stream
// buffer sizes, input modes, references, channel parameters, and the
// default parameters of a new channel.
#include "vdec_internal.h"

// Decides whether a requested channel is one the decoder can run, and fills in the parameters a
// new channel starts with. vdec_drv_check_vdec_caps branches on the payload type: H264 and H265 go
// through size, buffer, reference and motion vector checks, JPEG through size checks of its own,
// and both through checkcomm_caps. The first check that fails logs and returns its error code, and
// 0 means accepted. The video size limits are globals that start at 4096, so
// vdec_drv_set_video_max_width_height has to run before larger pictures can pass.
u32 g_vdh_h265d_max_width = 4096, g_vdh_h265d_max_height = 4096;
u32 g_vdh_h264d_max_width = 4096, g_vdh_h264d_max_height = 4096;

#define VIDEO_MIN_WH 128u
#define JPEG_MIN_WH 32u
#define JPEG_MAX_WH 8192u
#define STREAM_BUF_MAX 0x40000000u

#define CAPS_LOG(c, fmt, ...)                                                                                  \
    VDEC_LOG(3, "Error 0x%x: pid %d usr chn %d device %d chn %d " fmt, VDEC_ERR_ILLEGAL_PARAM, (int)(c)->pid, \
             (int)(c)->usr_chn_id, (int)((c)->chn_id / VDEC_CHN_PER_DEV), (int)((c)->chn_id % VDEC_CHN_PER_DEV), \
             ##__VA_ARGS__)

u32 vdec_drv_get_dec_ip(s32 idx, u32 type)
{
    (void)idx;
    // Any type other than H264 and H265 maps to the JPEG decoder here, unknown ones included; such
    // a type is refused later by vdec_drv_check_vdec_caps.
    return type == PT_H264 || type == PT_H265 ? VDEC_IP_VFMW : VDEC_IP_JPEGD;
}

void vdec_drv_set_video_max_width_height(void)
{
    u32 chip = vdec_chip_type();
    // Chip types 5 and 6 raise the limit to 8192 for both codecs, any other type puts it back to
    // 4096.
    u32 v = chip == 5 || chip == 6 ? 8192u : 4096u;
    g_vdh_h265d_max_width = g_vdh_h265d_max_height = v;
    g_vdh_h264d_max_width = g_vdh_h264d_max_height = v;
}

u32 vdec_drv_get_video_max_width(void)
{
    // The larger of the two codec limits, so a size within this value can still be refused for one
    // codec if the limits ever differ.
    return g_vdh_h264d_max_width > g_vdh_h265d_max_width ? g_vdh_h264d_max_width : g_vdh_h265d_max_width;
}
u32 vdec_drv_get_video_max_height(void)
{
    return g_vdh_h264d_max_height > g_vdh_h265d_max_height ? g_vdh_h264d_max_height : g_vdh_h265d_max_height;
}

static int checkcomm_caps(struct vdec_chn *c, const struct vdec_chn_attr *a, const struct vdec_mod_param *mp)
{
    // Three quarters of a byte per pixel: 1920x1080 needs 1555200 bytes. With viza_buf_mode 1 a
    // flat 32768 bytes is enough unless the input mode is 0. The callers check the picture size
    // first, which keeps the 32-bit product from wrapping: 8192 * 8192 * 3 is 201326592.
    u32 min_size = mp->viza_buf_mode == 1 && a->stream_input_mode != 0 ? 32768u
                                                                       : (u32)(a->pic_width * a->pic_height * 3u / 4u);
    // A JPEG channel's size is not looked at, because vdec_alloc_stream_buffer gives it a fixed
    // buffer whatever the attribute says.
    if (a->type == PT_H264 || a->type == PT_H265) {
        if (a->stream_buf_size < min_size) {
            CAPS_LOG(c,
                     "stream buffer size %u Byte is not enough, is less than %u Byte, pic_width = %u, "
                     "pic_height = %u, type = %d",
                     a->stream_buf_size, min_size, a->pic_width, a->pic_height, (int)a->type);
            return (int)VDEC_ERR_ILLEGAL_PARAM;
        }
        if (a->stream_buf_size > STREAM_BUF_MAX) {
            CAPS_LOG(c, "buffer size %u Byte is larger than max size %d Byte", a->stream_buf_size, (int)STREAM_BUF_MAX);
            return (int)VDEC_ERR_ILLEGAL_PARAM;
        }
    }
    // Only input mode 1 passes, for JPEG too. It is tested after the buffer size, so a request
    // wrong in both reports the buffer.
    if (a->stream_input_mode != 1) {
        CAPS_LOG(c, "video mode %d is not support, only support VIDEO_MODE_FRAME", (int)a->stream_input_mode);
        return (int)VDEC_ERR_ILLEGAL_PARAM;
    }
    return 0;
}

static int check_video_wh(struct vdec_chn *c, const struct vdec_chn_attr *a, const struct vdec_mod_param *mp)
{
    // Types other than H265 use the H264 limits; the caller lets only these two codecs in.
    u32 wmax = a->type == PT_H265 ? g_vdh_h265d_max_width : g_vdh_h264d_max_width;
    u32 hmax = a->type == PT_H265 ? g_vdh_h265d_max_height : g_vdh_h264d_max_height;
    if (a->pic_width < VIDEO_MIN_WH || a->pic_width > wmax || a->pic_height < VIDEO_MIN_WH || a->pic_height > hmax) {
        CAPS_LOG(c, "type(%d) pic size(%ux%u) is out of range[%u,%u]x[%u,%u].", (int)a->type, a->pic_width,
                 a->pic_height, VIDEO_MIN_WH, wmax, VIDEO_MIN_WH, hmax);
        return (int)VDEC_ERR_ILLEGAL_PARAM;
    }
    // The module parameters can narrow the codec's range but not widen it: with a codec limit of
    // 4096 and max_pic_width 1920, a width of 2560 passes the first test and fails here.
    if (a->pic_width > mp->max_pic_width || a->pic_height > mp->max_pic_height) {
        CAPS_LOG(c, "pic size(%ux%u) is out of range, max pic size(%ux%u).", a->pic_width, a->pic_height,
                 mp->max_pic_width, mp->max_pic_height);
        return (int)VDEC_ERR_ILLEGAL_PARAM;
    }
    return 0;
}

static int check_video_caps(struct vdec_chn *c, const struct vdec_chn_attr *a, const struct vdec_mod_param *mp)
{
    // The size goes first because checkcomm_caps multiplies width by height and relies on both
    // being bounded.
    int r = check_video_wh(c, a, mp);
    if (r == 0)
        r = checkcomm_caps(c, a, mp);
    if (r != 0)
        return r;
    if (a->ref_frame_num > 16) {
        CAPS_LOG(c, "video ref_frame_num %d is not support, must be [0, 16]", (int)a->ref_frame_num);
        return (int)VDEC_ERR_ILLEGAL_PARAM;
    }
    if (a->temporal_mvp_enable > 1) {
        CAPS_LOG(c, "video temporal_mvp_enable %d is not support, must be 0 or 1", (int)a->temporal_mvp_enable);
        return (int)VDEC_ERR_ILLEGAL_PARAM;
    }
    // The attribute's own motion vector buffer size matters only with vb_source 2 and
    // temporal_mvp_enable set; in other cases a size of 0 is accepted.
    if (mp->vb_source == 2 && a->temporal_mvp_enable && a->tmv_buf_size == 0) {
        CAPS_LOG(c, "tmv buf size %d is illegal, should be larger than 0!", (int)a->tmv_buf_size);
        return (int)VDEC_ERR_ILLEGAL_PARAM;
    }
    return 0;
}

static int check_picture_caps(struct vdec_chn *c, const struct vdec_chn_attr *a, const struct vdec_mod_param *mp)
{
    // The JPEG range is fixed at 32 to 8192 on each side and does not depend on the chip, unlike
    // the video range.
    if (a->pic_width < JPEG_MIN_WH || a->pic_width > JPEG_MAX_WH || a->pic_height < JPEG_MIN_WH ||
        a->pic_height > JPEG_MAX_WH) {
        CAPS_LOG(c, "JPEG pic size(%dx%d) is out of range[%d,%d]x[%d,%d].", (int)a->pic_width, (int)a->pic_height,
                 (int)JPEG_MIN_WH, (int)JPEG_MAX_WH, (int)JPEG_MIN_WH, (int)JPEG_MAX_WH);
        return (int)VDEC_ERR_ILLEGAL_PARAM;
    }
    if (a->pic_width > mp->max_jpegd_width || a->pic_height > mp->max_jpegd_height) {
        CAPS_LOG(c, "pic size(%dx%d) is out of range mod param size(%dx%d).", (int)a->pic_width, (int)a->pic_height,
                 (int)mp->max_jpegd_width, (int)mp->max_jpegd_height);
        return (int)VDEC_ERR_ILLEGAL_PARAM;
    }
    return checkcomm_caps(c, a, mp);
}

int vdec_drv_check_vdec_caps(struct vdec_chn *c, const struct vdec_chn_attr *a, u32 dec_ip,
                             const struct vdec_mod_param *mp)
{
    (void)dec_ip;
    // The type is decided here once, so the helpers below this call can assume a known codec.
    if (a->type == PT_H264 || a->type == PT_H265)
        return check_video_caps(c, a, mp);
    if (a->type == PT_JPEG)
        return check_picture_caps(c, a, mp);
    VDEC_LOG(3,
             "Error 0x%x: pid %d usr chn %d device %d chn %d video type(%d) is not support! only support PT_H264, "
             "PT_H265, PT_JPEG",
             VDEC_ERR_NOT_SUPPORT, (int)c->pid, (int)c->usr_chn_id, (int)(c->chn_id / VDEC_CHN_PER_DEV),
             (int)(c->chn_id % VDEC_CHN_PER_DEV), (int)a->type);
    return (int)VDEC_ERR_NOT_SUPPORT;
}

// word2 and word3 mean different things per codec: here they are an error threshold and a decoding
// mode, while for JPEG vdec_drv_check_chn_param reads them as pixel format and alpha.
static int check_video_param(struct vdec_chn *c, const struct vdec_chn_attr *a, const struct vdec_chn_param *p)
{
    if (p->word2 > 100) {
        CAPS_LOG(c, "chan_err_thr val %d is not support, range is [0, 100]!", (int)p->word2);
        return (int)VDEC_ERR_ILLEGAL_PARAM;
    }
    if (p->dec_order_output > 1) {
        CAPS_LOG(c,
                 "dec_order_output value %d is not support! range is [0, 1], only support VIDEO_OUTPUT_ORDER_DISP, "
                 "VIDEO_OUTPUT_ORDER_DEC ",
                 (int)p->dec_order_output);
        return (int)VDEC_ERR_ILLEGAL_PARAM;
    }
    // The accepted values are not a range: 0 and 3 pass, 1 and 2 are refused.
    if (p->compress_mode != 0 && p->compress_mode != 3) {
        CAPS_LOG(c, "compress_mode value %d is not support! only support COMPRESS_MODE_NONE, COMPRESS_MODE_QFBC",
                 (int)p->compress_mode);
        return (int)VDEC_ERR_ILLEGAL_PARAM;
    }
    if (p->video_format > 1) {
        CAPS_LOG(c, "video_format value %d is not support! only support VIDEO_FORMAT_TILE_64x16, VIDEO_FORMAT_LINEAR",
                 (int)p->video_format);
        return (int)VDEC_ERR_ILLEGAL_PARAM;
    }
    if (p->word3 != 0) {
        CAPS_LOG(c, "dec_mode value %d is not support! only support VIDEO_DEC_MODE_IPB", (int)p->word3);
        return (int)VDEC_ERR_ILLEGAL_PARAM;
    }
    // This ties the parameters to the attribute: an H264 channel created with temporal_mvp_enable
    // 0 has its parameters refused whatever they hold, while H265 may have it off.
    if (a->type == PT_H264 && a->temporal_mvp_enable == 0) {
        CAPS_LOG(c, "is h264, dec_mode VIDEO_DEC_MODE_IPB is not support while temporal_mvp_enable is FALSE!");
        return (int)VDEC_ERR_ILLEGAL_PARAM;
    }
    return 0;
}

int vdec_drv_check_chn_param(struct vdec_chn *c, const struct vdec_chn_attr *a, const struct vdec_chn_param *p)
{
    // The type has to match before anything else is read, since it selects how word2 and word3 are
    // interpreted below.
    if (p->type != a->type) {
        CAPS_LOG(c, "type(%d) of chn_param is not equal to type(%d) of attr!", (int)p->type, (int)a->type);
        return (int)VDEC_ERR_ILLEGAL_PARAM;
    }
    if (p->display_frame_num > 16) {
        CAPS_LOG(c, "display_frame_num %d not in [0,16] ", (int)p->display_frame_num);
        return (int)VDEC_ERR_ILLEGAL_PARAM;
    }
    if (p->type == PT_H264 || p->type == PT_H265)
        return check_video_param(c, a, p);
    // Values 0 to 1002 and the single value 10000 pass; 1003 and 9999 do not.
    if (p->word2 > 1002 && p->word2 != 10000) {
        CAPS_LOG(c, "pixel_format value %d is not support!", (int)p->word2);
        return (int)VDEC_ERR_ILLEGAL_PARAM;
    }
    if (p->word3 >= 256) {
        CAPS_LOG(c, "alpha value %d is not support!", (int)p->word3);
        return (int)VDEC_ERR_ILLEGAL_PARAM;
    }
    return 0;
}

// Starts from an all-zero record, so each field not set here is 0. vpc_available picks the output
// layout of video channels and has no effect on JPEG.
void vdec_drv_gen_default_param(const struct vdec_chn_attr *a, struct vdec_chn_param *p, bool vpc_available)
{
    if (!a || !p) {
        VDEC_LOG(3, "error, chn_param:%lu attr:%lu!", (unsigned long)(uintptr_t)p, (unsigned long)(uintptr_t)a);
        return;
    }
    *p = {};
    p->type = a->type;
    p->display_frame_num = 2;
    // JPEG defaults stop here: word2 is the pixel format and word3 the alpha, 255 being the
    // largest value vdec_drv_check_chn_param accepts.
    if (a->type != PT_H264 && a->type != PT_H265) {
        p->word2 = 2;
        p->word3 = 255;
        return;
    }
    p->word2 = 30;
    p->word3 = 0;
    p->dec_order_output = 0;
    // With post-processing available the output is compressed (3) in format 1, without it
    // uncompressed (0) in format 0; both pairs lie within what check_video_param accepts.
    p->compress_mode = vpc_available ? 3 : 0;
    p->video_format = vpc_available ? 1 : 0;
}

// The record is cleared first, so JPEG keeps only its type with every limit at 0, and H264 leaves
// word4 at 0 where H265 sets it to 2.
void vdec_default_prtcl_param(u32 type, struct vdec_prtcl_param *p)
{
    *p = {};
    p->type = type;
    if (type == PT_H264) {
        p->max_slice_num = 16;
        p->word2 = 2;
        p->word3 = 2;
    } else if (type == PT_H265) {
        p->max_slice_num = 16;
        p->word2 = 2;
        p->word3 = 2;
        p->word4 = 2;
    }
}
