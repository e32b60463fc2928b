// The picture processor core's pixel pipeline: read, crop, LUT, histogram,
// conversion, scalers, padding, output sampling, pyramid and write of one
// frame (rules in <hw/vpc_core.h>).
#include "vpc_task.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vpc_model {
namespace {

// ---------------------------------------------------------------- planes
struct plane {
    int w = 0, h = 0;
    std::vector<uint8_t> p;
    plane() = default;
    plane(int ww, int hh, uint8_t fill = 0) : w(ww), h(hh), p((size_t)ww * hh, fill) {}
    uint8_t &at(int x, int y) { return p[(size_t)y * w + x]; }
    uint8_t at(int x, int y) const { return p[(size_t)y * w + x]; }
};

plane crop(const plane &s, int x0, int y0, int w, int h)
{
    plane d(w, h);
    for (int y = 0; y < h; y++)
        memcpy(&d.p[(size_t)y * w], &s.p[(size_t)(y + y0) * s.w + x0], (size_t)w);
    return d;
}

// Chroma repeated over (sx, sy) blocks, cut to (w, h).
plane upsample(const plane &s, int sx, int sy, int w, int h)
{
    plane d(w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            d.at(x, y) = s.at(std::min(x / sx, s.w - 1), std::min(y / sy, s.h - 1));
    return d;
}

// Every sx-th column and sy-th row.
plane decimate(const plane &s, int sx, int sy)
{
    plane d((s.w + sx - 1) / sx, (s.h + sy - 1) / sy);
    for (int y = 0; y < d.h; y++)
        for (int x = 0; x < d.w; x++)
            d.at(x, y) = s.at(x * sx, y * sy);
    return d;
}

plane scale(const plane &s, int ow, int oh, bool nearest)
{
    plane d(ow, oh);
    if (nearest) {
        for (int y = 0; y < oh; y++) {
            int sy = (int)((int64_t)y * s.h / oh);
            for (int x = 0; x < ow; x++)
                d.at(x, y) = s.at((int)((int64_t)x * s.w / ow), sy);
        }
        return d;
    }
    // Source position (x + 0.5) * in / out - 0.5 in 1/2048, clamped.
    auto coef = [](int n, int in, int out, std::vector<int> &i0, std::vector<int> &wt) {
        i0.resize(n);
        wt.resize(n);
        for (int x = 0; x < n; x++) {
            int64_t num = (int64_t)(2 * x + 1) * in - out;  // 2 * out * position
            int64_t f = num <= 0 ? 0 : num * 2048 / (2 * (int64_t)out);
            int a = (int)(f >> 11), w = (int)(f & 2047);
            if (a >= in - 1) {
                a = in - 1;
                w = 0;
            }
            i0[x] = a;
            wt[x] = w;
        }
    };
    std::vector<int> xi, xw, yi, yw;
    coef(ow, s.w, ow, xi, xw);
    coef(oh, s.h, oh, yi, yw);
    std::vector<int32_t> row0(ow), row1(ow);
    auto hrow = [&](int sy, std::vector<int32_t> &r) {
        const uint8_t *p = &s.p[(size_t)sy * s.w];
        for (int x = 0; x < ow; x++) {
            int a = xi[x], b = std::min(a + 1, s.w - 1);
            r[x] = p[a] * (2048 - xw[x]) + p[b] * xw[x];
        }
    };
    for (int y = 0; y < oh; y++) {
        int a = yi[y], b = std::min(a + 1, s.h - 1);
        hrow(a, row0);
        hrow(b, row1);
        for (int x = 0; x < ow; x++) {
            int64_t v = ((int64_t)row0[x] * (2048 - yw[y]) + (int64_t)row1[x] * yw[y] + (1 << 21)) >> 22;
            d.at(x, y) = (uint8_t)std::min<int64_t>(255, std::max<int64_t>(0, v));
        }
    }
    return d;
}

// Index of a border position under a border mode: 1 replicate,
// 2 reflect-101, 3 reflect; -1 for constant.
int border(int i, int n, int mode)
{
    if (i >= 0 && i < n)
        return i;
    if (mode == 0)
        return -1;
    if (n == 1)
        return 0;
    for (;;) {
        if (mode == 1)
            return i < 0 ? 0 : n - 1;
        if (mode == 2)
            i = i < 0 ? -i : 2 * (n - 1) - i;
        else
            i = i < 0 ? -i - 1 : 2 * n - 1 - i;
        if (i >= 0 && i < n)
            return i;
    }
}

plane pad(const plane &s, int t, int b, int l, int r, int mode, uint8_t value)
{
    plane d(s.w + l + r, s.h + t + b, value);
    for (int y = 0; y < d.h; y++) {
        int sy = border(y - t, s.h, mode);
        if (sy < 0)
            continue;
        for (int x = 0; x < d.w; x++) {
            int sx = border(x - l, s.w, mode);
            if (sx >= 0)
                d.at(x, y) = s.at(sx, sy);
        }
    }
    return d;
}

// ---------------------------------------------------------------- frame
struct csc_block {
    int64_t m[12];
};

csc_block read_csc(const regs &r, uint32_t off)
{
    csc_block c{};
    for (int k = 0; k < 12; k++) {
        uint64_t v = (uint64_t)r(off + 8 * k) | ((uint64_t)r(off + 8 * k + 4) << 32);
        v &= 0xFFFFFFFFFFULL;
        if (v & 0x8000000000ULL)
            v |= ~0xFFFFFFFFFFULL;
        c.m[k] = (int64_t)v;
    }
    return c;
}

void convert(plane *p, const csc_block &c)
{
    size_t n = p[0].p.size();
    for (size_t i = 0; i < n; i++) {
        int64_t in[3] = {p[0].p[i], p[1].p[i], p[2].p[i]};
        for (int k = 0; k < 3; k++) {
            int64_t acc = c.m[3 * k] * in[0] + c.m[3 * k + 1] * in[1] + c.m[3 * k + 2] * in[2] + c.m[9 + k];
            acc = (acc + (1LL << 23)) >> 24;
            p[k].p[i] = (uint8_t)std::min<int64_t>(255, std::max<int64_t>(0, acc));
        }
    }
}

// Chroma sampling of an input code (x, y divisors); 0 for no chroma plane.
void in_sampling(uint32_t code, int *sx, int *sy)
{
    switch (code) {
    case 0: *sx = 2; *sy = 2; break;
    case 1: case 3: *sx = 2; *sy = 1; break;
    case 9: *sx = 1; *sy = 2; break;
    default: *sx = 1; *sy = 1; break;
    }
}


int sel(uint32_t swap, int k) { return (swap & 0x100) ? (int)((swap >> (2 * k)) & 3) : k; }

uint64_t port_addr(const regs &r, uint32_t word_off, uint32_t hi_off)
{
    // The word carries address bits 33:2, the high word bits 63:34.
    return ((uint64_t)(r(hi_off) & ~3U) << 32) | ((uint64_t)r(word_off) << 2);
}
int port_stride(uint32_t word) { return (int)((word & 0x3FF) + 1) * 16; }

// Reads `lines` lines of `bytes` bytes at `stride` into one buffer.
bool read_area(task_ctx &c, uint64_t a, int stride, int bytes, int lines, std::vector<uint8_t> &out)
{
    out.assign((size_t)bytes * lines, 0);
    for (int y = 0; y < lines; y++)
        if (!c.rd(a + (uint64_t)y * stride, &out[(size_t)y * bytes], (size_t)bytes))
            return false;
    return true;
}

bool write_area(task_ctx &c, uint64_t a, int stride, int bytes, int lines, const std::vector<uint8_t> &in)
{
    for (int y = 0; y < lines; y++)
        if (!c.wr(a + (uint64_t)y * stride, &in[(size_t)y * bytes], (size_t)bytes))
            return false;
    return true;
}

uint32_t frame_pyramid(task_ctx &c, plane &y)
{
    const regs &r = c.r;
    uint32_t ctl = r(HW_VPC_PYR + 0x00);
    int layers = (int)((ctl >> 8) & 0xF) + 1;
    if (layers < 2 || layers > 5)
        return HW_VPC_ERR_FRAME;
    int k[25];
    for (int row = 0; row < 5; row++) {
        uint32_t wd = r(HW_VPC_PYR + 0x20 + 8 * row), b5 = r(HW_VPC_PYR + 0x24 + 8 * row);
        for (int i = 0; i < 4; i++)
            k[5 * row + i] = (int)((wd >> (8 * i)) & 0xFF);
        k[5 * row + 4] = (int)(b5 & 0xFF);
    }
    uint32_t dv = r(HW_VPC_PYR + 0x50) & 0xFFFF;
    int64_t div = dv ? dv : 65536;
    uint32_t bw = r(HW_VPC_PYR + 0x54), bv = r(HW_VPC_PYR + 0x58);
    int hmode = (int)((bw >> 8) & 3), vmode = (int)(bw & 3);
    uint8_t hval = (uint8_t)(bv >> 8), vval = (uint8_t)bv;
    plane cur = y;
    for (int j = 1; j < layers; j++) {
        plane d((cur.w + 1) / 2, (cur.h + 1) / 2);
        for (int oy = 0; oy < d.h; oy++)
            for (int ox = 0; ox < d.w; ox++) {
                int64_t acc = 0;
                for (int dy = -2; dy <= 2; dy++) {
                    int sy = border(2 * oy + dy, cur.h, vmode);
                    for (int dx = -2; dx <= 2; dx++) {
                        int sx = border(2 * ox + dx, cur.w, hmode);
                        int px = sy < 0 ? vval : sx < 0 ? hval : cur.at(sx, sy);
                        acc += (int64_t)k[5 * (dy + 2) + dx + 2] * px;
                    }
                }
                d.at(ox, oy) = (uint8_t)std::min<int64_t>(255, (acc + div / 2) / div);
            }
        uint32_t wp = HW_VPC_WR(3 * j + 2);
        int D = port_stride(r(wp + 8));
        if (d.w > D)
            return HW_VPC_ERR_FRAME;
        if (!write_area(c, port_addr(r, wp + 4, HW_VPC_TOP_OUT_HI), D, d.w, d.h, d.p))
            return c.err;
        c.pixels += (uint64_t)d.w * d.h;
        cur = d;
    }
    return 0;
}

}  // namespace

// One frame from the registers as they stand; error bits or 0.
uint32_t frame(task_ctx &c)
{
    const regs &r = c.r;
    uint32_t ctrl = r(HW_VPC_TOP_CTRL);
    uint32_t code = ctrl & 0xF;
    // The start names the read path; the control word and, for the
    // compressed read, top 0x008 must agree with it.
    bool path1 = (ctrl & (1U << 16)) != 0;
    if (c.qfbc ? (path1 || !(r(HW_VPC_TOP_QFBC) & 1) || code != 0) : !path1)
        return HW_VPC_ERR_FRAME;
    if (code == 7 || code > 9)
        return HW_VPC_ERR_FRAME;
    uint32_t in_swap = r(HW_VPC_PIPE + 0x000);
    uint32_t mode = (in_swap >> 9) & 7;
    bool pyramid = ((in_swap >> 12) & 0xF) == 3;
    uint32_t out_code = pyramid ? (in_swap >> 20) & 0xF : (in_swap >> 16) & 0xF;
    if (!pyramid && (out_code == 3 || out_code > 6))
        return HW_VPC_ERR_FRAME;
    uint32_t p0 = HW_VPC_RD0;
    int fw = 2 * (int)((r(p0 + 4) & 0xFFFF) + 1), fh = (int)(r(p0 + 8) & 0xFFFF) + 1;
    int S = port_stride(r(p0 + 0x10));
    if (c.qfbc) {
        uint32_t size = r(HW_VPC_TOP_QFBC_SIZE);
        fw = (int)(size & 0xFFFF) + 1;
        fh = (int)(size >> 16) + 1;
        S = fw;
    }
    if (fw > 8192 || fh > 8192)
        return HW_VPC_ERR_FRAME;
    static const int bpp[10] = {1, 1, 1, 2, 3, 3, 4, 1, 1, 1};
    int sx, sy;
    in_sampling(code, &sx, &sy);
    plane P[4];
    bool has_alpha = code == 6;
    std::vector<uint8_t> buf;
    uint64_t a0 = port_addr(r, HW_VPC_RD_START0, HW_VPC_TOP_IN_HI);
    int lb = fw * bpp[code];
    if (code == 3)
        lb = fw * 2;
    if (lb > S)
        return HW_VPC_ERR_FRAME;
    if (c.qfbc) {
        int bytes, lines;
        if (uint32_t e = qfbc_component(c, 0, fw, fh, buf, &bytes, &lines))
            return e;
    } else if (!read_area(c, a0, S, lb, fh, buf)) {
        return c.err;
    }
    c.pixels += (uint64_t)fw * fh;
    uint32_t swap = in_swap & 0x1FF;
    if (code == 0 || code == 1 || code == 2 || code == 9 || code == 8) {
        P[0] = plane(fw, fh);
        P[0].p = buf;
    } else if (code == 3) {
        P[0] = plane(fw, fh);
        P[1] = plane(fw / 2, fh);
        P[2] = plane(fw / 2, fh);
        for (int y = 0; y < fh; y++)
            for (int x = 0; x < fw / 2; x++) {
                const uint8_t *m = &buf[(size_t)y * lb + 4 * x];
                uint8_t n[4];
                for (int k = 0; k < 4; k++)
                    n[k] = m[sel(swap, k)];
                P[2].at(x, y) = n[0];
                P[0].at(2 * x, y) = n[1];
                P[1].at(x, y) = n[2];
                P[0].at(2 * x + 1, y) = n[3];
            }
    } else {
        int nc = bpp[code];
        for (int k = 0; k < (has_alpha ? 4 : 3); k++)
            P[k] = plane(fw, fh);
        for (int y = 0; y < fh; y++)
            for (int x = 0; x < fw; x++) {
                const uint8_t *m = &buf[(size_t)y * lb + (size_t)nc * x];
                uint8_t n[4] = {0, 0, 0, 0};
                for (int k = 0; k < nc; k++) {
                    int s = sel(swap, k);
                    if (s >= nc)
                        return HW_VPC_ERR_FRAME;
                    n[k] = m[s];
                }
                P[0].at(x, y) = n[2];
                P[1].at(x, y) = n[1];
                P[2].at(x, y) = n[0];
                if (has_alpha)
                    P[3].at(x, y) = n[3];
            }
    }
    if (two_plane(code)) {
        uint32_t p1 = HW_VPC_RD1;
        int S1 = port_stride(r(p1 + 0x10));
        int cw = (fw + sx - 1) / sx, ch = (fh + sy - 1) / sy;
        if (c.qfbc) {
            int bytes, lines;
            if (uint32_t e = qfbc_component(c, 1, fw, fh, buf, &bytes, &lines))
                return e;
        } else {
            if (2 * cw > S1)
                return HW_VPC_ERR_FRAME;
            if (!read_area(c, port_addr(r, HW_VPC_RD_START1, HW_VPC_TOP_IN_HI), S1, 2 * cw, ch, buf))
                return c.err;
        }
        P[1] = plane(cw, ch);
        P[2] = plane(cw, ch);
        for (int y = 0; y < ch; y++)
            for (int x = 0; x < cw; x++) {
                const uint8_t *m = &buf[(size_t)y * 2 * cw + 2 * x];
                int s0 = sel(swap, 0), s1 = sel(swap, 1);
                if (s0 > 1 || s1 > 1)
                    return HW_VPC_ERR_FRAME;
                P[2].at(x, y) = m[s0];
                P[1].at(x, y) = m[s1];
            }
    }
    bool luma_only = code == 8;
    // Pre-crop (luma coordinates; pixel pairs in mode 4).
    uint32_t cx = r(HW_VPC_PIPE + 0x28), cy = r(HW_VPC_PIPE + 0x2C);
    int x0 = (int)((cx >> 16) & 0x1FFF), x1 = (int)(cx & 0x1FFF);
    int y0 = (int)((cy >> 16) & 0x1FFF), y1 = (int)(cy & 0x1FFF);
    if (mode == 4) {
        x0 *= 2;
        x1 = 2 * x1 + 1;
    }
    if (x1 < x0 || y1 < y0 || x1 >= fw || y1 >= fh)
        return HW_VPC_ERR_FRAME;
    int cw = x1 - x0 + 1, chh = y1 - y0 + 1;
    bool up = (r(HW_VPC_PIPE + 0x04) & 1) != 0;
    bool sub = !luma_only && (sx > 1 || sy > 1);
    if (sub && !up && ((sx > 1 && ((x0 | cw) & 1)) || (sy > 1 && ((y0 | chh) & 1))))
        return HW_VPC_ERR_ODD;
    P[0] = crop(P[0], x0, y0, cw, chh);
    if (!luma_only) {
        if (sub) {
            int a = x0 / sx, b = y0 / sy;
            int w = std::min((cw + sx - 1) / sx, P[1].w - a), h = std::min((chh + sy - 1) / sy, P[1].h - b);
            for (int k = 1; k <= 2; k++)
                P[k] = crop(P[k], a, b, w, h);
        } else {
            for (int k = 1; k < (has_alpha ? 4 : 3); k++)
                P[k] = crop(P[k], x0, y0, cw, chh);
        }
    }
    if (pyramid)
        return frame_pyramid(c, P[0]);
    // LUT and histogram.
    uint32_t hl = r(HW_VPC_PIPE + 0x0C);
    int comps = luma_only ? 1 : 3;
    if ((hl & 3) == 1) {
        static const uint32_t lut_off[3] = {0x600, 0x500, 0x400};
        for (int k = 0; k < comps; k++) {
            uint8_t lut[256];
            for (int i = 0; i < 64; i++) {
                uint32_t w = r(HW_VPC_PIPE + lut_off[k] + 4 * i);
                for (int b = 0; b < 4; b++)
                    lut[4 * i + b] = (uint8_t)(w >> (8 * b));
            }
            for (uint8_t &px : P[k].p)
                px = lut[px];
        }
    }
    if (((hl >> 2) & 3) == 1) {
        static const uint32_t hist_off[3] = {0x800, 0x400, 0x000};
        for (int k = 0; k < 3; k++) {
            uint32_t bins[256] = {};
            if (k < comps)
                for (uint8_t px : P[k].p)
                    bins[px] = std::min<uint32_t>(0xFFFFFF, bins[px] + 1);
            for (int i = 0; i < 256; i++)
                r.set(HW_VPC_HIST + hist_off[k] + 4 * i, bins[i]);
        }
        return 0;
    }
    if (luma_only) {
        P[1] = plane(cw, chh, 128);
        P[2] = P[1];
        sx = sy = 1;
        sub = false;
    }
    if (sub && up) {
        for (int k = 1; k <= 2; k++)
            P[k] = upsample(P[k], sx, sy, cw, chh);
        sub = false;
    }
    int csx = sub ? sx : 1, csy = sub ? sy : 1;
    bool rgb_in = code == 5 || code == 6 || code == 7;
    bool yuv_out = out_code == 0 || out_code == 4 || out_code == 5 || out_code == 6;
    if (((code <= 4 || code == 9) && (mode == 1 || mode == 2)) || (rgb_in && (mode == 0 || mode == 4 || mode == 5))) {
        if (sub)
            return HW_VPC_ERR_FRAME;
        convert(P, read_csc(r, HW_VPC_PIPE + 0x110));
    }
    // Scalers.
    int w = cw, h = chh;
    uint32_t c0 = r(HW_VPC_BIL0 + 0x100), c1 = r(HW_VPC_BIL1 + 0x100);
    int nplanes = has_alpha ? 4 : 3;
    if (!(c0 & 1)) {
        int iw = (int)(r(HW_VPC_BIL0 + 0x0) & 0xFFFF), ih = (int)(r(HW_VPC_BIL0 + 0x4) & 0xFFFF);
        int mw = (int)(r(HW_VPC_BIL0 + 0x8) & 0xFFFF), mh = (int)(r(HW_VPC_BIL0 + 0xC) & 0xFFFF);
        int jw = (int)(r(HW_VPC_BIL1 + 0x0) & 0xFFFF), jh = (int)(r(HW_VPC_BIL1 + 0x4) & 0xFFFF);
        int ow = (int)(r(HW_VPC_BIL1 + 0x8) & 0xFFFF), oh = (int)(r(HW_VPC_BIL1 + 0xC) & 0xFFFF);
        if (iw != w || ih != h || jw != mw || jh != mh || !mw || !mh || !ow || !oh || ow > 8192 || oh > 8192 ||
            mw > 8192 || mh > 8192)
            return HW_VPC_ERR_FRAME;
        struct stage {
            int w, h;
            bool nearest;
        } st[2] = {{mw, mh, ((c0 >> 2) & 3) == 1}, {ow, oh, ((c1 >> 2) & 3) == 1}};
        for (const stage &s : st) {
            if (s.w == w && s.h == h)
                continue;
            for (int k = 0; k < nplanes; k++) {
                int ss = k == 1 || k == 2;
                int tw = ss ? (s.w + csx - 1) / csx : s.w, th = ss ? (s.h + csy - 1) / csy : s.h;
                P[k] = scale(P[k], tw, th, s.nearest);
            }
            w = s.w;
            h = s.h;
        }
    }
    if (((out_code == 1 || out_code == 2) && (mode == 0 || mode == 4)) || (yuv_out && (mode == 1 || mode == 2))) {
        if (sub)
            return HW_VPC_ERR_FRAME;
        convert(P, read_csc(r, HW_VPC_PIPE + 0x180));
    }
    // Alpha.
    if (out_code == 2) {
        uint32_t a = r(HW_VPC_PIPE + 0x100);
        if (a & 2)
            P[3] = plane(w, h, (uint8_t)(a >> 16));
        else if (!has_alpha)
            P[3] = plane(w, h, 0xFF);
        nplanes = 4;
    }
    // Post padding.
    uint32_t pm = r(HW_VPC_PIPE + 0xC0), tb = r(HW_VPC_PIPE + 0xC4), lr = r(HW_VPC_PIPE + 0xC8);
    int pt = (int)(tb & 0x1FFF), pb = (int)((tb >> 16) & 0x1FFF), pl = (int)(lr & 0x1FFF), pr = (int)((lr >> 16) & 0x1FFF);
    if (pt || pb || pl || pr) {
        int md = (int)(pm & 7);
        int bm = md == 0 ? 0 : md == 1 ? 1 : md == 2 ? (((pm >> 3) & 3) == 1 ? 3 : 2) : -1;
        if (bm < 0)
            return HW_VPC_ERR_FRAME;
        uint32_t val = r(HW_VPC_PIPE + 0xCC);
        for (int k = 0; k < nplanes; k++) {
            int ss = k == 1 || k == 2;
            int dx = ss ? csx : 1, dy = ss ? csy : 1;
            P[k] = pad(P[k], pt / dy, pb / dy, pl / dx, pr / dx, bm, (uint8_t)(val >> (8 * k)));
        }
        w += pl + pr;
        h += pt + pb;
    }
    // Output sampling.
    int ox = out_code == 4 || out_code == 5 ? 2 : 1, oy = out_code == 4 ? 2 : 1;
    if ((ox == 2 && (w & 1)) || (oy == 2 && (h & 1)))
        return HW_VPC_ERR_ODD;
    if (out_code == 4 || out_code == 5) {
        for (int k = 1; k <= 2; k++) {
            if (!sub) {
                uint32_t f[3] = {r(HW_VPC_PIPE + 0x78), r(HW_VPC_PIPE + 0x7C), r(HW_VPC_PIPE + 0x80)};
                int tap[6];
                for (int i = 0; i < 3; i++) {
                    tap[2 * i] = (int)(f[i] & 0x3FF);
                    tap[2 * i + 1] = (int)((f[i] >> 16) & 0x3FF);
                }
                const plane &s = P[k];
                plane d(s.w / 2, s.h);
                for (int y = 0; y < s.h; y++)
                    for (int x = 0; x < d.w; x++) {
                        int acc = 0;
                        for (int i = 0; i < 6; i++)
                            acc += tap[i] * s.at(std::min(std::max(2 * x + i - 2, 0), s.w - 1), y);
                        d.at(x, y) = (uint8_t)std::min(255, (acc + 128) >> 8);
                    }
                if (oy == 2) {
                    plane e(d.w, d.h / 2);
                    bool mean = (r(HW_VPC_PIPE + 0x29C) & 3) == 3;
                    for (int y = 0; y < e.h; y++)
                        for (int x = 0; x < e.w; x++)
                            e.at(x, y) = mean ? (uint8_t)((d.at(x, 2 * y) + d.at(x, 2 * y + 1) + 1) >> 1)
                                              : d.at(x, 2 * y);
                    d = e;
                }
                P[k] = d;
            } else {
                plane s = P[k];
                if (csx == 1 && ox == 2)
                    s = decimate(s, 2, 1);
                else if (csx == 2 && ox == 1)
                    s = upsample(s, 2, 1, w, s.h);
                if (csy == 1 && oy == 2)
                    s = decimate(s, 1, 2);
                else if (csy == 2 && oy == 1)
                    s = upsample(s, 1, 2, s.w, h);
                P[k] = crop(s, 0, 0, w / ox, h / oy);
            }
        }
    } else if (sub) {
        for (int k = 1; k <= 2; k++)
            P[k] = upsample(P[k], csx, csy, w, h);
    }
    // Write.
    static const uint32_t wfmt[7] = {13, 13, 14, 14, 4, 4, 4};
    uint32_t wp0 = HW_VPC_WR(0);
    if ((r(wp0) & 0xF) != wfmt[out_code])
        return HW_VPC_ERR_FRAME;
    int D = port_stride(r(wp0 + 8));
    uint32_t oswap = r(HW_VPC_PIPE + 0x18) & 0x1FF;
    int ob = out_code == 0 || out_code == 1 ? 3 : out_code == 2 ? 4 : 1;
    if (w * ob > D)
        return HW_VPC_ERR_FRAME;
    std::vector<uint8_t> out((size_t)w * ob * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            uint8_t *m = &out[((size_t)y * w + x) * ob];
            if (ob == 1) {
                m[0] = P[0].at(x, y);
                continue;
            }
            uint8_t n[4] = {P[2].at(x, y), P[1].at(x, y), P[0].at(x, y), ob == 4 ? P[3].at(x, y) : (uint8_t)0};
            for (int k = 0; k < ob; k++) {
                int s = sel(oswap, k);
                if (s >= ob)
                    return HW_VPC_ERR_FRAME;
                m[k] = n[s];
            }
        }
    if (!write_area(c, port_addr(r, wp0 + 4, HW_VPC_TOP_OUT_HI), D, w * ob, h, out))
        return c.err;
    c.pixels += (uint64_t)w * h;
    if (out_code == 4 || out_code == 5) {
        uint32_t wp1 = HW_VPC_WR(1);
        int D1 = port_stride(r(wp1 + 8));
        int qw = w / 2, qh = P[1].h;
        std::vector<uint8_t> cb((size_t)qw * 2 * qh);
        for (int y = 0; y < qh; y++)
            for (int x = 0; x < qw; x++) {
                uint8_t n[2] = {P[2].at(x, y), P[1].at(x, y)};
                for (int k = 0; k < 2; k++) {
                    int s = sel(oswap, k);
                    if (s > 1)
                        return HW_VPC_ERR_FRAME;
                    cb[((size_t)y * qw + x) * 2 + k] = n[s];
                }
            }
        if (!write_area(c, port_addr(r, wp1 + 4, HW_VPC_TOP_OUT_HI), D1, qw * 2, qh, cb))
            return c.err;
    }
    return 0;
}

}  // namespace vpc_model
