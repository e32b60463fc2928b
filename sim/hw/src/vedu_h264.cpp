// The H.264 body of the video encoder core: reads the picture through the
// core's windows, codes it with libx264 in the stream state of its id and
// writes the NAL units and the statistics words (rules in <hw/vedu_h264.h>).
#include <hw/vedu_h264.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

extern "C" {
#include <x264.h>
}

namespace {

// Everything that is fixed when an encoder opens; run compares it with the stream's copy, and a
// difference in any field closes the old encoder and starts a new sequence.
struct geometry {
    // Some fields stay packed as read from their registers: fps, sar and crop hold one value in
    // each 16-bit half, colour one value per byte from the low end.
    uint32_t width = 0, height = 0, nv21 = 0, fps = 0, vui = 0, sar = 0, colour = 0, crop = 0;
    bool operator==(const geometry &o) const
    {
        return width == o.width && height == o.height && nv21 == o.nv21 && fps == o.fps && vui == o.vui &&
               sar == o.sar && colour == o.colour && crop == o.crop;
    }
};

// One stream id's coding state.
struct stream {
    x264_t *enc = nullptr;
    geometry geo;
    // It is 1 after the IDR picture itself and must match the KEPT register before a P picture may
    // follow.
    uint32_t coded = 0;  // pictures coded since the sequence's IDR picture
    // Erasing or replacing a map entry is therefore enough to close its encoder.
    ~stream()
    {
        if (enc)
            x264_encoder_close(enc);
    }
};

struct body {
    std::mutex lock;  // the streams; one frame codes at a time per body
    std::map<uint32_t, std::unique_ptr<stream>> streams;
};

bool claims(void *, const uint8_t *image)
{
    uint32_t w;
    memcpy(&w, image + HW_VEDU_H264_ID, 4);
    return w == HW_VEDU_H264_MAGIC;
}

// Joins two registers into a 64-bit address: the low word at `lo`, the high word in the register
// after it.
uint64_t addr(hw_vedu_task *t, uint32_t lo)
{
    return (uint64_t)hw_vedu_reg(t, lo + 4) << 32 | hw_vedu_reg(t, lo);
}

x264_t *open_encoder(const geometry &g)
{
    x264_param_t p;
    if (x264_param_default_preset(&p, "veryfast", "zerolatency") < 0)
        return nullptr;
    // With one thread and no B pictures, x264 hands each picture back from the call that took it;
    // run treats a call without output as fatal.
    p.i_threads = 1;
    p.i_lookahead_threads = 1;
    p.b_sliced_threads = 0;
    p.b_deterministic = 1;
    p.i_width = (int)g.width;
    p.i_height = (int)g.height;
    p.i_csp = g.nv21 ? X264_CSP_NV21 : X264_CSP_NV12;
    p.i_bframe = 0;
    // No periodic or scene-cut IDR pictures: a sequence starts only where run asks for one.
    p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    p.i_keyint_min = 1;
    p.i_scenecut_threshold = 0;
    p.i_frame_reference = 1;
    p.i_slice_count = 1;
    // The parameter sets come with each IDR picture, so they count among its NAL units and bytes.
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    p.b_aud = 0;
    p.i_log_level = X264_LOG_NONE;
    // Constant QP without adaptive quantisation or macroblock tree keeps every macroblock at the
    // picture's QP, which the QP statistics in run rely on. The 30 here is overridden per picture
    // by i_qpplus1.
    p.rc.i_rc_method = X264_RC_CQP;
    p.rc.i_qp_constant = 30;
    p.rc.i_aq_mode = X264_AQ_NONE;
    p.rc.b_mb_tree = 0;
    p.analyse.b_psnr = 0;
    p.analyse.b_ssim = 0;
    p.b_vfr_input = 0;
    // Numerator in the low half, denominator in the high half: 0x00010019 gives 25/1. If either is
    // zero, 30/1 is used.
    uint32_t num = g.fps & 0xFFFFU, den = g.fps >> 16;
    p.i_fps_num = num && den ? num : 30;
    p.i_fps_den = num && den ? den : 1;
    if (g.vui & HW_VEDU_H264_VUI_ASPECT) {
        p.vui.i_sar_width = (int)(g.sar & 0xFFFFU);
        p.vui.i_sar_height = (int)(g.sar >> 16);
    }
    if (g.vui & HW_VEDU_H264_VUI_OVERSCAN)
        p.vui.i_overscan = (g.vui & HW_VEDU_H264_VUI_OVERSCAN_OK) ? 2 : 1;
    // The colour description is nested in the signal description, so its flag has no effect
    // without VUI_SIGNAL.
    if (g.vui & HW_VEDU_H264_VUI_SIGNAL) {
        p.vui.i_vidformat = (int)((g.vui >> 4) & 7U);
        p.vui.b_fullrange = (g.vui & HW_VEDU_H264_VUI_FULL_RANGE) ? 1 : 0;
        if (g.vui & HW_VEDU_H264_VUI_COLOUR) {
            p.vui.i_colorprim = (int)(g.colour & 0xFFU);
            p.vui.i_transfer = (int)((g.colour >> 8) & 0xFFU);
            p.vui.i_colmatrix = (int)((g.colour >> 16) & 0xFFU);
        }
    }
    p.crop_rect.i_right = g.crop & 0xFFFFU;
    p.crop_rect.i_bottom = g.crop >> 16;
    return x264_encoder_open(&p);
}

// Run calls this before it checks anything, so a refused frame does not show an earlier frame's
// values in these words.
void clear_results(hw_vedu_task *t)
{
    for (uint32_t off = HW_VEDU_H264_R_NALS; off < HW_VEDU_H264_R_NAL(HW_VEDU_H264_MAX_NAL); off += 4)
        hw_vedu_set_reg(t, off, 0);
    hw_vedu_set_reg(t, HW_VEDU_H264_R_MBS, 0);
    hw_vedu_set_reg(t, HW_VEDU_H264_R_RC_BYTES, 0);
    hw_vedu_set_reg(t, HW_VEDU_H264_R_QP_SUM, 0);
    hw_vedu_set_reg(t, HW_VEDU_H264_R_QP_RANGE, 0);
    for (uint32_t q = 0; q < 52; q++)
        hw_vedu_set_reg(t, HW_VEDU_H264_R_QP_HIST + 4 * q, 0);
}

// Reads `rows` rows of `bytes` bytes at `stride` into a packed plane.
bool read_plane(hw_vedu_task *t, uint64_t at, uint32_t stride, uint32_t bytes, uint32_t rows,
                std::vector<uint8_t> &out)
{
    out.resize((size_t)bytes * rows);
    if (stride == bytes)
        return hw_vedu_read(t, at, out.data(), out.size()) == 0;
    // Only the rows are read, not the gaps between them; the offset is computed in 64 bits because
    // row times stride can pass 32.
    for (uint32_t r = 0; r < rows; r++)
        if (hw_vedu_read(t, at + (uint64_t)r * stride, out.data() + (size_t)r * bytes, bytes) != 0)
            return false;
    return true;
}

uint32_t run(void *ctx, hw_vedu_task *t)
{
    auto *b = static_cast<body *>(ctx);
    clear_results(t);
    uint32_t id = hw_vedu_reg(t, HW_VEDU_H264_STREAM);
    uint32_t ctrl = hw_vedu_reg(t, HW_VEDU_H264_CTRL);
    uint32_t size = hw_vedu_reg(t, HW_VEDU_H264_SIZE);
    geometry g;
    g.width = size & 0xFFFFU;
    g.height = size >> 16;
    g.nv21 = (ctrl & HW_VEDU_H264_CTRL_NV21) ? 1 : 0;
    g.fps = hw_vedu_reg(t, HW_VEDU_H264_FPS);
    g.vui = hw_vedu_reg(t, HW_VEDU_H264_VUI);
    g.sar = hw_vedu_reg(t, HW_VEDU_H264_SAR);
    g.colour = hw_vedu_reg(t, HW_VEDU_H264_COLOUR);
    g.crop = hw_vedu_reg(t, HW_VEDU_H264_CROP);
    uint32_t sy = hw_vedu_reg(t, HW_VEDU_H264_STRIDE_Y), sc = hw_vedu_reg(t, HW_VEDU_H264_STRIDE_C);
    uint32_t qp = hw_vedu_reg(t, HW_VEDU_H264_QP);
    uint32_t room = hw_vedu_reg(t, HW_VEDU_H264_OUT_ROOM);
    // OR-ing width and height tests both for oddness at once. The QP limit also keeps the
    // histogram index within its 52 words.
    bool bad = g.width < 16 || g.height < 16 || g.width > 4096 || g.height > 4096 || (g.width | g.height) & 1U ||
               sy < g.width || sc < g.width || qp > 51 || (g.crop & 0xFFFFU) >= g.width || (g.crop >> 16) >= g.height;
    if (bad)
        return HW_VEDU_ST_FATAL;
    // The source is read before the lock is taken and before the stream is touched, so a read
    // error leaves the stream's state as it was.
    std::vector<uint8_t> luma, chroma;
    if (!read_plane(t, addr(t, HW_VEDU_H264_LUMA_LO), sy, g.width, g.height, luma) ||
        !read_plane(t, addr(t, HW_VEDU_H264_CHROMA_LO), sc, g.width, g.height / 2, chroma))
        return 0;  // the core reports the read error
    // Partial blocks count as whole: 1920x1080 gives 120 * 68 = 8160 macroblocks, and 30 * 17 =
    // 510 blocks of 64x64 on the next line.
    uint32_t mbs = ((g.width + 15) / 16) * ((g.height + 15) / 16);
    hw_vedu_ctus(t, ((g.width + 63) / 64) * ((g.height + 63) / 64));

    std::lock_guard<std::mutex> lk(b->lock);
    // A new id gets an empty entry here. `s` refers into the map, so it must not be used after an
    // erase of this id; each erase below is followed by a return.
    std::unique_ptr<stream> &s = b->streams[id];
    // A P picture is only valid if this encoder holds the picture before it, so a count that
    // disagrees with KEPT also restarts.
    bool restart = !s || !s->enc || (ctrl & HW_VEDU_H264_CTRL_NEW_SEQ) || !(s->geo == g) ||
                   s->coded != hw_vedu_reg(t, HW_VEDU_H264_KEPT);
    if (restart) {
        s = std::make_unique<stream>();
        s->geo = g;
        s->enc = open_encoder(g);
        if (!s->enc) {
            b->streams.erase(id);
            return HW_VEDU_ST_FATAL;
        }
    }
    x264_picture_t in, out;
    x264_picture_init(&in);
    in.img.i_csp = g.nv21 ? X264_CSP_NV21 : X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = luma.data();
    in.img.i_stride[0] = (int)g.width;
    in.img.plane[1] = chroma.data();
    in.img.i_stride[1] = (int)g.width;
    in.i_type = (restart || (ctrl & HW_VEDU_H264_CTRL_IDR)) ? X264_TYPE_IDR : X264_TYPE_P;
    // x264 reads 0 as "choose the QP", hence the QP plus one: QP 0 is passed as 1.
    in.i_qpplus1 = (int)qp + 1;
    in.i_pts = s->coded;
    x264_nal_t *nals = nullptr;
    int n = 0;
    // The NAL units stay in the encoder's memory, so they must be written out before it codes
    // again or closes; the lock is held until then.
    int bytes = x264_encoder_encode(s->enc, &nals, &n, &in, &out);
    if (bytes <= 0 || n <= 0 || (unsigned)n > HW_VEDU_H264_MAX_NAL) {
        b->streams.erase(id);
        return HW_VEDU_ST_FATAL;
    }
    bool idr = out.b_keyframe != 0;
    if ((uint32_t)bytes > room) {
        // Nothing of the frame reaches memory: its references are gone,
        // so the id's next picture starts a new sequence.
        b->streams.erase(id);
        return HW_VEDU_ST_EOP | HW_VEDU_ST_BUF_FULL;
    }
    // x264 lays the frame's units out back to back.
    if (hw_vedu_write(t, addr(t, HW_VEDU_H264_OUT_LO), nals[0].p_payload, (size_t)bytes) != 0)
        return 0;
    // Running offset of each unit from the output's start: payloads of 30, 8 and 5000 bytes start
    // at 0, 30 and 38.
    uint32_t at = 0;
    for (int k = 0; k < n; k++) {
        hw_vedu_set_reg(t, HW_VEDU_H264_R_NAL(k), at);
        hw_vedu_set_reg(t, HW_VEDU_H264_R_NAL(k) + 4, (uint32_t)nals[k].i_payload);
        // Type in the low byte, reference value above it: type 5 with reference value 3 gives
        // 0x305.
        hw_vedu_set_reg(t, HW_VEDU_H264_R_NAL(k) + 8, (uint32_t)nals[k].i_type | (uint32_t)nals[k].i_ref_idc << 8);
        at += (uint32_t)nals[k].i_payload;
    }
    s->coded = idr ? 1 : s->coded + 1;
    uint32_t q = qp;  // forced for the whole picture (no adaptive quantisation)
    hw_vedu_set_reg(t, HW_VEDU_H264_R_NALS, (uint32_t)n);
    hw_vedu_set_reg(t, HW_VEDU_H264_R_KIND, idr ? 0 : 1);
    hw_vedu_set_reg(t, HW_VEDU_H264_R_BYTES, (uint32_t)bytes);
    hw_vedu_set_reg(t, HW_VEDU_H264_R_MBS, mbs);
    hw_vedu_set_reg(t, HW_VEDU_H264_R_RC_BYTES, (uint32_t)bytes);
    // At most 51 * 65536 for a 4096x4096 picture, which fits in 32 bits.
    hw_vedu_set_reg(t, HW_VEDU_H264_R_QP_SUM, q * mbs);
    // Both bytes hold the one QP: 30 gives 0x1E1E.
    hw_vedu_set_reg(t, HW_VEDU_H264_R_QP_RANGE, q << 8 | q);
    hw_vedu_set_reg(t, HW_VEDU_H264_R_QP_HIST + 4 * q, mbs);
    return HW_VEDU_ST_EOP;
}

void release(void *ctx) { delete static_cast<body *>(ctx); }

}  // namespace

// Until the core accepts the body, this function owns it and deletes it on failure; afterwards the
// release callback frees it, closing the encoders of all its streams.
int hw_vedu_add_h264_body(hw_vedu *v)
{
    auto *b = new body();
    hw_vedu_body hb{b, claims, run};
    if (hw_vedu_add_body(v, hb) != 0) {
        delete b;
        return -1;
    }
    hw_vedu_at_destroy(v, release, b);
    return 0;
}
