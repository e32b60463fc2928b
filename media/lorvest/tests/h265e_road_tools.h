// What the H.265 road tests judge a stream with: ffmpeg's and dec265's
// decodes, luma PSNR, ffmpeg's header trace, and the reconstruction the
// channel's DPB holds for its current picture.
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "hevc_tools.h"
#include "sim_wait.h"

#include "h265e_chn.h"
#include "vb.h"

namespace h265road {

using mediatest::run_tool;
using mediatest::temp_file;

// ffmpeg's decode as raw frames of `fmt`.
inline std::string decode(const std::string &stream, const char *fmt = "nv12")
{
    std::string out = mediatest::hevc_decode_ffmpeg(stream, fmt);
    EXPECT_FALSE(out.empty()) << "ffmpeg decoded nothing of the stream";
    return out;
}

// dec265's decode as NV12 (its output is planar 4:2:0).
inline std::string decode265(const std::string &stream, unsigned w, unsigned h)
{
    std::string out = mediatest::hevc_decode_dec265(stream, w, h);
    EXPECT_FALSE(out.empty()) << "dec265 decoded nothing of the stream";
    return out;
}

using mediatest::luma_psnr;

// ffmpeg's trace of every header element: element name → values in
// stream order.
inline std::map<std::string, std::vector<long>> trace(const std::string &stream) { return mediatest::hevc_trace(stream); }

// Rows of a reconstruction (NV12, packed) at device addresses `y` and
// `uv` of one of the channel's picture pools, read through the pool's
// kernel mapping; empty when no pool holds them.
inline std::string pool_picture(const h265e_chn *c, u64 y, u64 uv, u32 ys, u32 cs, unsigned w, unsigned h)
{
    void **vb = reinterpret_cast<void **>(SIM_EXPORT(cmpi_get_module_func_by_id)(QM_ID_VB));
    for (u32 pool : c->rcn.pic_pool) {
        if (pool == H265E_POOL_NONE)
            continue;
        vb_pool_info info{};
        info.pool_id = pool;
        if (((int (*)(vb_pool_info *))vb[VB_GET_POOL_INFO])(&info) != 0 || !info.base_kva)
            continue;
        u64 end = info.base + info.pool_size;
        if (y < info.base || uv < info.base || y + (u64)ys * h > end || uv + (u64)cs * (h / 2) > end)
            continue;
        const char *ky = (const char *)(uintptr_t)(info.base_kva + (y - info.base));
        const char *kuv = (const char *)(uintptr_t)(info.base_kva + (uv - info.base));
        std::string out;
        for (unsigned r = 0; r < h; r++)
            out.append(ky + (size_t)r * ys, w);
        for (unsigned r = 0; r < h / 2; r++)
            out.append(kuv + (size_t)r * cs, w);
        return out;
    }
    return "";
}

// The reconstruction of the picture the channel just coded (NV12): the
// DPB's picture of the current POC; for a picture that dropped itself from
// the DPB after it was coded, the reconstruction buffer its register image
// named (the block is not reused before the next frame starts).
inline std::string recon(const h265e_chn *c, unsigned w, unsigned h)
{
    const h265e_dpb *d = &c->rcn.dpb;
    for (u32 i = 0; i < d->capacity; i++) {
        const h265e_dpb_frm &f = d->frm[i];
        if (f.is_ref && f.poc == c->slice.poc.poc && f.pic_pool != H265E_POOL_NONE)
            return pool_picture(c, f.luma_addr, f.chroma_addr, f.luma_stride, f.chroma_stride, w, h);
    }
    const u8 *img = c->param_virt[0];
    if (!img)
        return "";
    u64 y, uv;
    u16 ys, cs;
    memcpy(&y, img + 0x980, 8);
    memcpy(&uv, img + 0x988, 8);
    memcpy(&ys, img + 0xB90, 2);
    memcpy(&cs, img + 0xB92, 2);
    std::string out = pool_picture(c, y, uv, ys, cs, w, h);
    // Chip type 0 names it relative to the stream ring's window.
    if (out.empty() && c->strm.ring[0]) {
        u64 win = (c->strm.ring[0]->data_phys & ~0xFFFFFFFFull) - 0x80000000ull;
        out = pool_picture(c, y + win, uv + win, ys, cs, w, h);
    }
    return out;
}

}  // namespace h265road
