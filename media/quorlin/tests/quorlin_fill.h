// How the test channel layer fills a vpu_config record for one output, as
// the channel layer does: picture format ids to hardware codes, crops,
// sizes of every stage, paddings, LUTs, conversion matrices and pyramids.
#ifndef MEDIA_QUORLIN_TESTS_QUORLIN_FILL_H
#define MEDIA_QUORLIN_TESTS_QUORLIN_FILL_H

#include <cstdint>
#include <cstring>

#include "quorlin.h"

namespace quorlintest {

// Hardware codes of picture format ids (input, output, component order).
inline int in_code(int f)
{
    // Ids that share a code differ only in component order, which order_code tells apart: 1 and 2
    // both give 0 here but orders 0 and 1. An id outside the list gives -1.
    switch (f) {
    case 0: return 8;
    case 1: case 2: return 0;
    case 3: case 4: return 1;
    case 5: case 6: return 2;
    case 7: case 8: case 9: case 10: return 3;
    case 11: return 4;
    case 12: case 13: return 5;
    case 14: case 15: case 16: case 17: return 6;
    case 1000: case 1001: return 9;
    default: return -1;
    }
}
// Narrower than in_code: ids 5 to 10 and those from 1000 up have no output code and give -1. The
// numbers are a separate set, so id 0 is 8 as input but 6 as output.
inline int out_code(int f)
{
    switch (f) {
    case 0: return 6;
    case 1: case 2: return 4;
    case 3: case 4: return 5;
    case 11: return 0;
    case 12: case 13: return 1;
    case 14: case 15: case 16: case 17: return 2;
    default: return -1;
    }
}
inline int order_code(int f)
{
    // Indexed directly by format id, so the entries must stay in id order.
    static const int o[18] = {0, 0, 1, 0, 1, 0, 1, 2, 4, 3, 5, 6, 8, 9, 12, 13, 10, 11};
    if (f >= 0 && f < 18)
        return o[f];
    // 1001 lies outside the table and is the swapped partner of 1000; other ids fall back to order
    // 0.
    return f == 1001 ? 1 : 0;
}
// S and Hs are the stored line length and line count, padding included; plane_bytes sizes buffers
// by them, not by w and h.
struct Pic {
    int fmt, w, h, S, Hs;
};

struct Case {
    const char *name;
    Pic src;
    int L, T, W, H;       // crop
    int rw, rh;           // first resize
    int interp;
    Pic dst;
    int px, py;           // paste
    int pad_t, pad_b, pad_l, pad_r, pad_mode, pad_word;
    uint32_t pad_value;
    bool lut, hist;
    uint32_t alpha;
    int layers;           // pyramid layers (0: none)
};

// The channel layer's ordinary fill of one output.
struct QuorlinPixelsFill {
    // Fields not set below stay zero from the memset. The pyramid part must come last, because it
    // overrides the output format and pipe mode chosen earlier.
    static void fill(vpu_config &c, const Case &k, uint64_t in, uint64_t out, u32 chip)
    {
        memset(&c, 0, sizeof(c));
        c.read_type = 1;
        c.in_format = (u32)in_code(k.src.fmt);
        c.out_format = (u32)out_code(k.dst.fmt);
        c.in_order = (u32)order_code(k.src.fmt);
        c.out_order = (u32)order_code(k.dst.fmt);
        c.src_w = (u32)k.src.w;
        c.src_h = (u32)k.src.h;
        c.src_ws = (u32)k.src.S;
        c.src_hs = (u32)k.src.Hs;
        c.dst_w = (u32)k.dst.w;
        c.dst_h = (u32)k.dst.h;
        c.dst_ws = (u32)k.dst.S;
        c.dst_hs = (u32)k.dst.Hs;
        c.in_addr = in;
        c.out_addr = out;
        u32 L = (u32)k.L, T = (u32)k.T, W = (u32)k.W, H = (u32)k.H;
        // The fetch window starts at a multiple of 16 pixels on every chip,
        // as the channel layer rounds it (with a start of 30 on chip type
        // 2 a crop at 32 did not match OpenCV's).
        (void)chip;
        u32 align = 16;
        // Keeps at least two pixels left of the crop before rounding down: L = 35 gives 32, L = 32
        // gives 16. The test for L <= 2 stops the unsigned subtraction from wrapping.
        c.fetch_x0 = L <= 2 ? 0 : (L - 2) / align * align;
        // Takes the exclusive crop end and gives an inclusive, odd last position, capped at the
        // picture's last one: for n = 1920, e = 100 gives 101, e = 101 gives 103, and e = 1920
        // gives 1919.
        auto end = [](u32 e, u32 n) { return e + 1 < n - 1 ? (e % 2 == 0 ? e + 1 : e + 2) : n - 1; };
        c.fetch_x1 = end(L + W, c.src_w);
        c.fetch_y0 = T <= 2 ? 0 : (T - 2) & ~1u;
        c.fetch_y1 = end(T + H, c.src_h);
        c.crop_x0 = L;
        c.crop_x1 = L + W - 1;
        c.crop_y0 = T;
        c.crop_y1 = T + H - 1;
        c.interp = (u32)k.interp;
        c.paste_x = (u32)k.px;
        c.paste_y = (u32)k.py;
        c.pad_top = (u32)k.pad_t;
        c.pad_bottom = (u32)k.pad_b;
        c.pad_left = (u32)k.pad_l;
        c.pad_right = (u32)k.pad_r;
        c.pad_mode = (u32)k.pad_mode;
        c.pad_word = (u32)k.pad_word;
        c.pad_value = k.pad_value;
        c.hist_en = k.hist;
        c.lut_en = k.lut;
        c.alpha = k.alpha;
        bool yuv_in = c.in_format <= 4 || c.in_format == 8 || c.in_format == 9;
        bool yuv_out = c.out_format == 0 || c.out_format >= 4;
        // With a histogram the mode follows the input id alone, whatever the output format is.
        if (k.hist) {
            int f = k.src.fmt;
            c.pipe_mode = f == 0 ? 5 : (f <= 4 || (f >= 7 && f <= 10) || f >= 1000) ? 4 : (f == 12 || f == 13) ? 1
                          : (f >= 14 && f <= 17) ? 2 : 0;
            c.chroma_pass = 1;
        } else if (yuv_in && yuv_out) {
            c.pipe_mode = 0;
            // Set only when the first resize keeps the crop's size; scaling in either direction
            // clears it.
            c.chroma_pass = (u32)(k.W == k.rw && k.H == k.rh);
        } else if (c.in_format == 6 && c.out_format == 2) {
            c.pipe_mode = 2;
        } else {
            c.pipe_mode = 1;
        }
        c.prepad_w = c.bil0_in_w = W;
        c.prepad_h = c.bil0_in_h = H;
        c.bil0_out_w = c.bil1_out_w = (u32)k.rw;
        c.bil0_out_h = c.bil1_out_h = (u32)k.rh;
        c.ch1_crop_in_w = c.ch1_crop_out_w = c.postpad_in_w = (u32)k.rw;
        c.ch1_crop_in_h = c.ch1_crop_out_h = c.postpad_in_h = (u32)k.rh;
        // Size after padding, for example 100 + 8 + 8 = 116; it is independent of dst_w, the
        // picture pasted into.
        c.out_w = (u32)(k.rw + k.pad_l + k.pad_r);
        c.out_h = (u32)(k.rh + k.pad_t + k.pad_b);
        if (k.lut)
            for (int t = 0; t < 3; t++)
                for (int i = 0; i < 256; i++)
                    c.lut[256 * t + i] = (u8)(t == 0 ? 255 - i : t == 1 ? (i * i) >> 8 : i ^ 0x5A);
        // BT.601 full range.
        auto fix = [](double v) { return (uint64_t)(int64_t)(v * (1 << 24)) & 0xFFFFFFFFFFULL; };
        // Nine coefficients row by row, then three offsets. Each is stored as 40-bit two's
        // complement with 24 fraction bits, low word first: 1.0 becomes 0x01000000 and 0, while
        // -1.0 becomes 0xFF000000 and 0xFF.
        const double y2r[12] = {1, 0, 1.402, 1, -0.34414, -0.71414, 1, 1.772, 0, -179.456, 135.459, -226.816};
        const double r2y[12] = {0.299, 0.587, 0.114, -0.168736, -0.331264, 0.5, 0.5, -0.418688, -0.081312, 0, 128, 128};
        for (int i = 0; i < 12; i++) {
            c.yuv2rgb[2 * i] = (u32)fix(y2r[i]);
            c.yuv2rgb[2 * i + 1] = (u32)(fix(y2r[i]) >> 32);
            c.rgb2yuv[2 * i] = (u32)fix(r2y[i]);
            c.rgb2yuv[2 * i + 1] = (u32)(fix(r2y[i]) >> 32);
        }
        if (k.layers) {
            c.pyramid = 1;
            c.out_format = 6;
            c.pipe_mode = 5;
            u32 layers = (u32)k.layers, w = (u32)k.W, h = (u32)k.H;
            memcpy(c.pyramid_blk + 4, &layers, 4);
            static const u8 g[5] = {1, 4, 6, 4, 1};
            // Outer product of the 1-4-6-4-1 row: corners 1, centre 36. The weights sum to 16 * 16
            // = 256, matching the divisor below, so flat areas keep their value.
            for (int y = 0; y < 5; y++)
                for (int x = 0; x < 5; x++)
                    c.pyramid_blk[12 + 5 * y + x] = (u8)(g[y] * g[x]);
            u16 div = 256;
            memcpy(c.pyramid_blk + 40, &div, 2);
            c.pyramid_blk[48] = 2;  // reflect-101 both ways
            c.pyramid_blk[49] = 2;
            uint64_t a = out;
            // Level 0 is the source itself and is not written, so layers = 3 produces two output
            // levels, packed one after the other from `out`.
            for (u32 j = 1; j < layers; j++) {
                // Halving rounds up, so 135 becomes 68, and a side of 1 stays 1.
                w = (w + 1) / 2;
                h = (h + 1) / 2;
                u32 ws = (w + 15) / 16 * 16;
                memcpy(c.pyramid_blk + 112 + 8 * j, &a, 8);
                memcpy(c.pyramid_blk + 192 + 4 * j, &ws, 4);
                a += (uint64_t)ws * h;
                // pyr_size is filled for four levels only; deeper ones get just an address and a
                // stride.
                if (j <= 4) {
                    c.pyr_size[j - 1][0] = w;
                    c.pyr_size[j - 1][1] = h;
                }
            }
            // Unused entries repeat the last level's size: with layers = 3, levels 3 and 4 take
            // that of level 2.
            for (u32 j = layers; j <= 4; j++) {
                c.pyr_size[j - 1][0] = w;
                c.pyr_size[j - 1][1] = h;
            }
        }
    }
    static size_t plane_bytes(const Pic &p, bool out)
    {
        int code = out ? out_code(p.fmt) : in_code(p.fmt);
        // Widened before multiplying, so large pictures do not overflow int.
        size_t luma = (size_t)p.S * p.Hs;
        if (out)
            return code == 4 ? luma * 3 / 2 : code == 5 ? luma * 2 : luma;
        if (code == 0 || code == 9)
            return luma * 2;  // chroma of 4:4:0 is 2S wide at half height
        if (code == 1)
            return luma * 2;
        if (code == 2)
            return luma * 3;
        // For the remaining codes S times Hs is the whole size, so S has to count bytes when a
        // pixel takes several.
        return luma;
    }
};

}  // namespace quorlintest

#endif
