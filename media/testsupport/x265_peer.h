// libx265 as the benchmarks' peer for the H.265 encoding roads: the plain
// constant-QP set-up with the tools our streams use, an encoder that closes
// itself, and one picture coded at a forced QP.
#ifndef MEDIA_TESTSUPPORT_X265_PEER_H
#define MEDIA_TESTSUPPORT_X265_PEER_H

#include <x265.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mediatest {

// The coding tools a stream announces in its parameter sets that the
// plain peer codes with too: SAO, the merge candidates, and the transform
// hierarchy depths below a CU, inter and intra (as the SPS writes them).
struct StreamTools {
    bool sao = false;
    unsigned merge = 5;
    unsigned depth_inter = 0, depth_intra = 0;
};

// The tools from a header trace of the stream (element name -> values in
// order, as mediatest::hevc_trace gives them): its first parameter sets',
// and the merge candidates of its first P slice (I slices name none: a
// trace of intra pictures only leaves the default of 5).
inline StreamTools stream_tools(const std::map<std::string, std::vector<long>> &trace)
{
    auto first = [&trace](const char *name, long dflt) {
        auto it = trace.find(name);
        return it == trace.end() || it->second.empty() ? dflt : it->second.front();
    };
    StreamTools t;
    t.sao = first("sample_adaptive_offset_enabled_flag", 0) != 0;
    t.merge = (unsigned)(5 - first("five_minus_max_num_merge_cand", 0));
    t.depth_inter = (unsigned)first("max_transform_hierarchy_depth_inter", 0);
    t.depth_intra = (unsigned)first("max_transform_hierarchy_depth_intra", 0);
    return t;
}

// "sao 1, merge 5, depth 1/0": the tools as the ratio lines name them.
inline std::string describe(const StreamTools &t)
{
    return "sao " + std::to_string(t.sao ? 1 : 0) + ", merge " + std::to_string(t.merge) + ", depth " +
           std::to_string(t.depth_inter) + "/" + std::to_string(t.depth_intra);
}

// The road benchmarks' header above their libx265 ratio lines, and the name
// of the plain peer's line with the tools it coded with (t null: not known).
inline const char *kRoadRatioHeader =
    "\nroad / libx265 (frames per second; libx265 time / road time); the plain peer codes with the "
    "stream's SAO, merge candidates and transform depths inter/intra:\n";
inline std::string plain_peer_label(const StreamTools *t)
{
    return t ? "  plain constant-QP libx265 (" + describe(*t) + ")" : "  plain constant-QP libx265";
}

// Iterations of a road or peer run over pictures of `pixels` each (all its
// channels together) in groups of `gop` pictures: whole groups, about 30
// million pixels in all and at least one group, so that every run of a road
// and of its peers codes the same share of IDR pictures wherever in the
// group it starts.
inline int64_t whole_groups(uint64_t pixels, unsigned gop)
{
    constexpr double kPixels = 30e6;
    if (gop == 0)
        gop = 1;
    double groups = pixels ? kPixels / ((double)pixels * gop) : 1;
    return (int64_t)gop * (groups < 1.5 ? 1 : (int64_t)(groups + 0.5));
}

// Plain constant-QP libx265 with the stream's tools: the ultrafast preset
// tuned for zero latency, one frame thread, no thread pool, no wavefronts,
// 64 x 64 CTUs, 8 x 8 minimum CUs, one reference, no B pictures, the
// stream's SAO, merge candidates and transform depths; the frame types
// come from the caller. 0, or -1 when libx265 refuses its preset or a
// depth is more than the three splits of a 32 x 32 transform down to 4 x 4.
inline int x265_plain_cqp(x265_param *p, unsigned w, unsigned h, int qp, const StreamTools &t)
{
    if (!p || t.depth_inter > 3 || t.depth_intra > 3 ||
        x265_param_default_preset(p, "ultrafast", "zerolatency") < 0)
        return -1;
    p->logLevel = X265_LOG_NONE;
    p->sourceWidth = (int)w;
    p->sourceHeight = (int)h;
    p->fpsNum = 25;
    p->fpsDenom = 1;
    p->internalCsp = X265_CSP_I420;
    p->internalBitDepth = 8;
    if (x265_param_parse(p, "pools", "none") != 0 || x265_param_parse(p, "frame-threads", "1") != 0)
        return -1;
    p->bEnableWavefront = 0;
    p->maxCUSize = 64;
    p->minCUSize = 8;
    p->maxNumReferences = 1;
    p->bframes = 0;
    p->keyframeMax = 1 << 30;
    p->scenecutThreshold = 0;
    p->bEnableSAO = t.sao ? 1 : 0;
    p->maxNumMergeCand = t.merge;
    // libx265 counts the CU's own transform as the first level; the SPS
    // counts the splits below it.
    p->tuQTMaxInterDepth = t.depth_inter + 1;
    p->tuQTMaxIntraDepth = t.depth_intra + 1;
    p->rc.rateControlMode = X265_RC_CQP;
    p->rc.qp = qp;
    return 0;
}

// An encoder with its parameters, closed before they are freed.
struct X265Encoder {
    x265_param *param = x265_param_alloc();
    x265_encoder *enc = nullptr;
    X265Encoder() = default;
    X265Encoder(const X265Encoder &) = delete;
    X265Encoder &operator=(const X265Encoder &) = delete;
    ~X265Encoder()
    {
        if (enc)
            x265_encoder_close(enc);
        if (param)
            x265_param_free(param);
    }
    // Opens the encoder once `param` is set up; false when libx265 refuses.
    bool open() { return param && (enc = x265_encoder_open(param)) != nullptr; }
    // One I420 picture of w x h (planes one after the other) coded at `qp`,
    // an IDR picture or a P picture: 1 when a picture came out, 0 when
    // none did, negative on a failure.
    int code(const uint8_t *i420, unsigned w, unsigned h, bool idr, int qp)
    {
        x265_picture in, rec;
        x265_picture_init(param, &in);
        x265_picture_init(param, &rec);
        in.colorSpace = X265_CSP_I420;
        in.bitDepth = 8;
        in.planes[0] = (void *)i420;
        in.planes[1] = (void *)(i420 + (size_t)w * h);
        in.planes[2] = (void *)(i420 + (size_t)w * h * 5 / 4);
        in.stride[0] = (int)w;
        in.stride[1] = in.stride[2] = (int)(w / 2);
        in.sliceType = idr ? X265_TYPE_IDR : X265_TYPE_P;
        in.forceqp = qp + 1;
        x265_nal *nal = nullptr;
        uint32_t n = 0;
        return x265_encoder_encode(enc, &nal, &n, &in, &rec);
    }
};

}  // namespace mediatest

#endif  // MEDIA_TESTSUPPORT_X265_PEER_H
