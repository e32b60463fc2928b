// The picture processor core: register decode, the pixel pipeline, the
// command-list engine and the power handshakes (rules in <hw/vpc_core.h>).
#include <hw/vpc_core.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// A status that shows a requested value after some reads, never, or
// reads stuck.
struct handshake {
    uint32_t now = 0, next = 0;
    int left = 0;
    int delay = 0;
    bool stuck = false;
    uint32_t stuck_value = 0;
    void request(uint32_t v)
    {
        next = v;
        left = delay;
        if (left == 0)
            now = next;
    }
    uint32_t read()
    {
        if (stuck)
            return stuck_value;
        if (left == HW_VPC_NEVER)
            return now;
        if (left > 0) {
            if (--left == 0)
                now = next;
            return now;
        }
        now = next;
        return now;
    }
};

struct vcore {
    bool wired = false, gated = true;
    struct hw_media_subctrl *sc = nullptr;
    unsigned slot = 0;
    struct hw_regbank *sche = nullptr;
    unsigned port = 0;
    handshake clk, rst, clamp, rdma, cvdr;
    bool clock_on = true, in_reset = false, clamped = false, need_cycle = false;
    bool list_start = false;  // the accepted start was the command-list fetch
    bool qfbc_start = false;  // the accepted start was the compressed-read start
    std::vector<uint32_t> start_regs;
    uint32_t cycles_knob = 0;
    hw_vpc_stats st{};
};

struct sche_ctx {
    struct hw_vpc *v;
    struct hw_regbank *bank;
};

struct chain_link {
    struct hw_vpc *v;
    hw_read_hook rd;
    hw_write_hook wr;
    void *ctx;
    struct hw_media_subctrl *sc;
};

}  // namespace

struct hw_vpc {
    hw_engine_model *m = nullptr;
    std::mutex lock;  // the power state and counters; taken inside the model's lock, never around it
    std::vector<vcore> cores;
    std::vector<chain_link *> links;
    std::vector<sche_ctx *> sches;
    bool keep_start_regs = false;
};

namespace {

// ---------------------------------------------------------------- register access of a task
struct regs {
    hw_engine_task *t;
    uint32_t operator()(uint32_t off) const { return hw_engine_reg(t, off); }
    void set(uint32_t off, uint32_t v) const { hw_engine_set_reg(t, off, v); }
};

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

bool two_plane(uint32_t code) { return code == 0 || code == 1 || code == 2 || code == 9; }

int sel(uint32_t swap, int k) { return (swap & 0x100) ? (int)((swap >> (2 * k)) & 3) : k; }

struct task_ctx {
    hw_vpc *v;
    hw_engine_task *t;
    regs r;
    uint32_t rd_sid, rd_ssid, wr_sid, wr_ssid;
    uint64_t pixels = 0;
    uint32_t err = 0;
    bool qfbc = false;  // this frame was started on the compressed read path
    bool rd(uint64_t a, void *b, size_t n)
    {
        if (hw_engine_dma_sid(t, rd_sid, rd_ssid, a, b, n, false) == 0)
            return true;
        err |= HW_VPC_ERR_READ;
        return false;
    }
    bool wr(uint64_t a, const void *b, size_t n)
    {
        if (hw_engine_dma_sid(t, wr_sid, wr_ssid, a, const_cast<void *>(b), n, true) == 0)
            return true;
        err |= HW_VPC_ERR_WRITE;
        return false;
    }
};

void streams(task_ctx &c)
{
    uint32_t rs = c.r(HW_VPC_TOP_RD_SID), ws = c.r(HW_VPC_TOP_WR_SID);
    c.rd_sid = rs & 0xFFFF;
    c.rd_ssid = (c.r(HW_VPC_TOP_RD_CTL) & 1) ? rs >> 16 : 0;
    c.wr_sid = ws & 0xFFFF;
    c.wr_ssid = (c.r(HW_VPC_TOP_WR_CTL) & 1) ? ws >> 16 : 0;
}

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

// ---------------------------------------------------------------- compressed read
constexpr int kTileW = 64, kTileRows[2] = {8, 4}, kTileBytes[2] = {512, 256};
constexpr uint32_t kKindRaw = 1, kKindUniform = 2, kKindRuns = 3;

uint64_t qfbc_addr(const regs &r, unsigned k)
{
    return ((uint64_t)(r(HW_VPC_TOP_IN_HI) & ~3U) << 32) | ((uint64_t)(r(HW_VPC_TOP_QFBC_HI(k)) & 3) << 32) |
           r(HW_VPC_TOP_QFBC_ADDR(k));
}

// Decodes one tile's bytes from its header and slot; false when the tile
// does not decode (c.err says whether a read faulted).
bool decode_tile(task_ctx &c, unsigned comp, uint32_t h, uint64_t slot, uint8_t *tile)
{
    const int n = kTileBytes[comp];
    uint32_t kind = h >> 28;
    if (kind == kKindRaw) {
        if (h & 0x0FFFFFFF)
            return false;
        return c.rd(slot, tile, (size_t)n);
    }
    if (kind == kKindUniform) {
        if (h & (comp == 0 ? 0x0FFFFF00U : 0x0FFF0000U))
            return false;
        for (int i = 0; i < n; i++)
            tile[i] = comp == 0 ? (uint8_t)h : (uint8_t)(h >> (8 * (i & 1)));
        return true;
    }
    if (kind == kKindRuns) {
        uint32_t pairs = h & 0x3FF;
        if ((h & 0x0FFFFC00U) || pairs == 0 || pairs > (uint32_t)n / 2)
            return false;
        uint8_t run[512];
        if (!c.rd(slot, run, 2 * pairs))
            return false;
        int at = 0;
        for (uint32_t i = 0; i < pairs; i++) {
            int len = run[2 * i] + 1;
            if (at + len > n)
                return false;
            memset(tile + at, run[2 * i + 1], (size_t)len);
            at += len;
        }
        return at == n;
    }
    return false;
}

// One component (0 luma, 1 interleaved chroma) of a compressed picture of
// w x h pixels into `out` (rows of `bytes` bytes, `lines` rows); error bits
// or 0.
uint32_t qfbc_component(task_ctx &c, unsigned comp, int w, int h, std::vector<uint8_t> &out, int *bytes, int *lines)
{
    const regs &r = c.r;
    int tx = (w + kTileW - 1) / kTileW, ty = (h + 7) / 8;
    uint32_t geo01 = r(HW_VPC_TOP_QFBC_GEO01), geo23 = r(HW_VPC_TOP_QFBC_GEO23);
    uint32_t hs = comp == 0 ? geo01 & 0xFFFF : geo01 >> 16, ds = comp == 0 ? geo23 & 0xFFFF : geo23 >> 16;
    if (hs < 4U * (uint32_t)tx || ds % kTileW || ds < (uint32_t)(kTileW * tx))
        return HW_VPC_ERR_FETCH;
    const int rows = kTileRows[comp];
    *bytes = comp == 0 ? w : 2 * ((w + 1) / 2);
    *lines = comp == 0 ? h : (h + 1) / 2;
    out.assign((size_t)*bytes * *lines, 0);
    uint64_t head = qfbc_addr(r, comp), data = qfbc_addr(r, 2 + comp);
    std::vector<uint32_t> heads((size_t)tx);
    uint8_t tile[512];
    for (int y = 0; y < ty; y++) {
        if (!c.rd(head + (uint64_t)y * hs, heads.data(), 4 * (size_t)tx))
            return c.err;
        for (int x = 0; x < tx; x++) {
            uint64_t slot = data + (uint64_t)y * rows * ds + (uint64_t)x * kTileBytes[comp];
            if (!decode_tile(c, comp, heads[(size_t)x], slot, tile))
                return c.err ? c.err : HW_VPC_ERR_FETCH;
            for (int k = 0; k < rows; k++) {
                int line = y * rows + k, x0 = x * kTileW;
                if (line >= *lines || x0 >= *bytes)
                    continue;
                int n = std::min(kTileW, *bytes - x0);
                memcpy(&out[(size_t)line * *bytes + x0], tile + k * kTileW, (size_t)n);
            }
        }
    }
    return 0;
}

uint32_t frame_pyramid(task_ctx &c, plane &y);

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

// ---------------------------------------------------------------- tasks
uint32_t frame_start_word(uint32_t ctrl) { return two_plane(ctrl & 0xF) ? HW_VPC_RD_START1 : HW_VPC_RD_START0; }

void count_frame(task_ctx &c)
{
    bool raised = !(c.r(HW_VPC_INT_MASK) & HW_VPC_FRAME_DONE);
    std::lock_guard<std::mutex> g(c.v->lock);
    vcore &vc = c.v->cores[hw_engine_task_core(c.t)];
    vc.st.frames++;
    if (raised)
        vc.st.frames_raised++;
}

// Runs the command list the fetch words name.
uint32_t run_list(task_ctx &c)
{
    const regs &r = c.r;
    uint64_t addr = (uint64_t)r(HW_VPC_CL_FETCH + 0x10) << 2;
    uint64_t bytes = ((uint64_t)(r(HW_VPC_CL_FETCH + 0x8) & 0xFFFFF) + 1) * 8;
    for (unsigned node = 0;; node++) {
        if (node >= 4096 || bytes > HW_VPC_MAX_LIST_BYTES)
            return HW_VPC_ERR_LIST;
        std::vector<uint32_t> w(bytes / 4);
        if (hw_engine_dma_sid(c.t, c.rd_sid, c.rd_ssid, addr, w.data(), bytes, false) != 0)
            return HW_VPC_ERR_FETCH;
        bool linked = false;
        for (size_t i = 0; i < w.size();) {
            uint32_t h = w[i++];
            if (h == HW_VPC_PAD_WORD)
                continue;
            uint32_t n = (h >> 24) + 1, off = h & 0xFFFFFF;
            if (off % 4 || i + n > w.size())
                return HW_VPC_ERR_LIST;
            if ((uint64_t)off + 4ULL * n > HW_VPC_STRIDE)
                return HW_VPC_ERR_LIST_OFF;
            for (uint32_t k = 0; k < n; k++, i++) {
                uint32_t o = off + 4 * k, v = w[i];
                if (o == HW_VPC_INT_CLR)
                    r.set(HW_VPC_INT_STATUS, r(HW_VPC_INT_STATUS) & ~v);
                else if (o == HW_VPC_ERR_CLR)
                    r.set(HW_VPC_ERR_STATUS, r(HW_VPC_ERR_STATUS) & ~v);
                else if (o == HW_VPC_TOP_START) {
                    // The compressed read starts here, within the list too.
                    if (v & 1) {
                        streams(c);
                        c.qfbc = true;
                        uint32_t e = frame(c);
                        c.qfbc = false;
                        if (e)
                            return e;
                        count_frame(c);
                    }
                } else
                    r.set(o, v);
                if (o == HW_VPC_CL_LINK + 0xC)
                    linked = true;
                if (o == frame_start_word(r(HW_VPC_TOP_CTRL))) {
                    streams(c);
                    uint32_t e = frame(c);
                    if (e)
                        return e;
                    count_frame(c);
                }
            }
        }
        if (!linked)
            return 0;
        addr = (uint64_t)r(HW_VPC_CL_LINK + 0xC) << 2;
        bytes = ((uint64_t)(r(HW_VPC_CL_LINK + 0x4) & 0xFFFFF) + 1) * 8;
        r.set(HW_VPC_CL_LINK + 0xC, 0);
    }
}

hw_engine_result vpc_task(void *ctx, hw_engine_task *t)
{
    auto *v = static_cast<hw_vpc *>(ctx);
    task_ctx c{v, t, regs{t}, 0, 0, 0, 0};
    streams(c);
    unsigned core = hw_engine_task_core(t);
    bool list;
    {
        std::lock_guard<std::mutex> g(v->lock);
        list = v->cores[core].list_start;
        c.qfbc = v->cores[core].qfbc_start;
    }
    uint32_t e;
    if (list) {
        e = run_list(c);
    } else {
        e = frame(c);
        if (!e)
            count_frame(c);
    }
    uint32_t knob;
    {
        std::lock_guard<std::mutex> g(v->lock);
        knob = v->cores[core].cycles_knob;
        if (list)
            v->cores[core].st.lists++;
    }
    uint64_t cyc = knob ? knob : HW_VPC_SETUP_CYCLES + c.pixels;
    hw_engine_task_cycles(t, (uint32_t)std::min<uint64_t>(cyc, 0xFFFFFFFFULL));
    if (e) {
        hw_engine_task_error(t, e);
        return HW_ENGINE_ERROR;
    }
    return HW_ENGINE_DONE;
}

// ---------------------------------------------------------------- window hooks
bool vpc_read(void *ctx, hw_engine_model *, unsigned core, uint32_t off, uint32_t *value)
{
    auto *v = static_cast<hw_vpc *>(ctx);
    if (off == HW_VPC_TOP_CTRL) {
        uint32_t s = hw_engine_peek(v->m, core, off) & ~(1U << 10);
        std::lock_guard<std::mutex> g(v->lock);
        vcore &vc = v->cores[core];
        if ((s & (1U << 9)) && vc.rdma.read())
            s |= 1U << 10;
        *value = s;
        return true;
    }
    if (off == HW_VPC_CVDR_DRAINED) {
        std::lock_guard<std::mutex> g(v->lock);
        *value = v->cores[core].cvdr.read() & 1;
        return true;
    }
    if (off == HW_VPC_INT_CLR0 || off == HW_VPC_INT_CLR1 || off == HW_VPC_INT_CLR || off == HW_VPC_ERR_CLR) {
        *value = 0;
        return true;
    }
    return false;
}

bool vpc_write(void *ctx, hw_engine_model *m, unsigned core, uint32_t off, uint32_t value)
{
    auto *v = static_cast<hw_vpc *>(ctx);
    switch (off) {
    case HW_VPC_INT_CLR0:
    case HW_VPC_INT_CLR1:
        return true;
    case HW_VPC_INT_CLR:
        hw_engine_poke(m, core, HW_VPC_INT_STATUS, hw_engine_peek(m, core, HW_VPC_INT_STATUS) & ~value);
        return true;
    case HW_VPC_ERR_CLR:
        hw_engine_poke(m, core, HW_VPC_ERR_STATUS, hw_engine_peek(m, core, HW_VPC_ERR_STATUS) & ~value);
        return true;
    case HW_VPC_INT_STATUS:
    case HW_VPC_ERR_STATUS:
    case HW_VPC_TOP_COUNT:
        return true;  // read-only
    case HW_VPC_TOP_CTRL: {
        uint32_t old = hw_engine_peek(m, core, off);
        hw_engine_poke(m, core, off, value & ~(1U << 10));
        if (value & (1U << 9)) {
            // A request while not drained (new, or repeated) starts the drain.
            std::lock_guard<std::mutex> g(v->lock);
            if (!(old & (1U << 9)) || !(v->cores[core].rdma.now & 1))
                v->cores[core].rdma.request(1);
        } else if (!(value & (1U << 9))) {
            std::lock_guard<std::mutex> g(v->lock);
            v->cores[core].rdma = handshake{0, 0, 0, v->cores[core].rdma.delay, v->cores[core].rdma.stuck,
                                            v->cores[core].rdma.stuck_value};
        }
        return true;
    }
    case HW_VPC_CVDR_DRAIN:
        if (value & 1) {
            std::lock_guard<std::mutex> g(v->lock);
            vcore &vc = v->cores[core];
            vc.cvdr.now = 0;
            vc.cvdr.request(1);
        }
        return true;
    default:
        break;
    }
    bool start = false, list = false, qfbc = false;
    if (off == HW_VPC_TOP_START) {
        qfbc = (value & 1) != 0;
        hw_engine_poke(m, core, off, value & ~1U);
    } else {
        hw_engine_poke(m, core, off, value);
        if (off == HW_VPC_CL_FETCH + 0x10) {
            start = list = true;
        } else if (off == frame_start_word(hw_engine_peek(m, core, HW_VPC_TOP_CTRL))) {
            start = true;
        }
    }
    if (qfbc)
        start = true;
    if (!start)
        return true;
    {
        std::lock_guard<std::mutex> g(v->lock);
        vcore &vc = v->cores[core];
        uint32_t *refused = !vc.clock_on ? &vc.st.refused_clock
                            : vc.clamped ? &vc.st.refused_clamp
                            : vc.in_reset ? &vc.st.refused_reset
                            : vc.need_cycle ? &vc.st.refused_cycle
                                           : nullptr;
        if (refused) {
            (*refused)++;
            return true;
        }
    }
    hw_engine_state s = hw_engine_state_locked(m, core);
    if (s.status & 1U) {
        std::lock_guard<std::mutex> g(v->lock);
        v->cores[core].st.busy_starts++;
        return true;
    }
    if (hw_engine_start_locked(m, core)) {
        std::lock_guard<std::mutex> g(v->lock);
        vcore &vc = v->cores[core];
        vc.list_start = list;
        vc.qfbc_start = qfbc;
        if (v->keep_start_regs) {
            vc.start_regs.resize(HW_VPC_STRIDE / 4);
            for (uint32_t o = 0; o < HW_VPC_STRIDE; o += 4)
                vc.start_regs[o / 4] = hw_engine_peek(m, core, o);
        }
    }
    return true;
}

void vpc_finished(void *ctx, hw_engine_model *m, unsigned core, bool error, bool bus_error, uint32_t code)
{
    auto *v = static_cast<hw_vpc *>(ctx);
    hw_engine_poke(m, core, HW_VPC_TOP_COUNT, hw_engine_state_locked(m, core).cycles);
    if (error || bus_error) {
        if (!code)
            code = HW_VPC_ERR_FETCH;
        hw_engine_poke(m, core, HW_VPC_ERR_STATUS, hw_engine_peek(m, core, HW_VPC_ERR_STATUS) | code);
        std::lock_guard<std::mutex> g(v->lock);
        v->cores[core].need_cycle = true;
    } else {
        hw_engine_poke(m, core, HW_VPC_INT_STATUS, hw_engine_peek(m, core, HW_VPC_INT_STATUS) | HW_VPC_FRAME_DONE);
    }
}

bool vpc_level(void *, hw_engine_model *m, unsigned core, bool error_line)
{
    bool err = (hw_engine_peek(m, core, HW_VPC_ERR_STATUS) & ~hw_engine_peek(m, core, HW_VPC_ERR_MASK)) != 0;
    if (error_line)
        return err;
    return (hw_engine_peek(m, core, HW_VPC_INT_STATUS) & ~hw_engine_peek(m, core, HW_VPC_INT_MASK) & 0xFFFFF) != 0;
}

// ---------------------------------------------------------------- power handshakes
// Applies a core's visible clock and reset to the engine (outside v->lock).
void apply(hw_vpc *v, unsigned core, bool clock_changed, bool clock_on, bool reset_entered)
{
    if (clock_changed)
        hw_engine_set_clock(v->m, core, clock_on);
    if (reset_entered)
        hw_engine_reset_core(v->m, core, true);
}

struct effect {
    unsigned core;
    bool clock_changed, clock_on, reset_entered;
};

// Brings the core's visible state in line with its handshakes (v->lock held).
void settle_core(vcore &vc, unsigned core, std::vector<effect> &fx)
{
    bool clk = !vc.gated || (vc.clk.now & 1);
    bool rst = (vc.rst.now & 1) != 0;
    effect e{core, clk != vc.clock_on, clk, rst && !vc.in_reset};
    vc.clock_on = clk;
    vc.in_reset = rst;
    if (e.reset_entered) {
        vc.need_cycle = false;
        vc.rdma.now = vc.rdma.next = 0;
        vc.cvdr.now = vc.cvdr.next = 0;
    }
    vc.clamped = vc.gated && (vc.clamp.now & 1);
    if (e.clock_changed || e.reset_entered)
        fx.push_back(e);
}

uint64_t sc_read(struct hw_regbank *bank, uint64_t off, unsigned width, void *ctx)
{
    auto *l = static_cast<chain_link *>(ctx);
    hw_vpc *v = l->v;
    if (off == HW_VPC_SC_CLK_ST || off == HW_VPC_SC_RST_ST || off == HW_VPC_SC_CLK_EN || off == HW_VPC_SC_CLK_DIS ||
        off == HW_VPC_SC_RST_REQ || off == HW_VPC_SC_RST_REL) {
        uint32_t val = 0;
        std::vector<effect> fx;
        {
            std::lock_guard<std::mutex> g(v->lock);
            for (unsigned i = 0; i < v->cores.size(); i++) {
                vcore &vc = v->cores[i];
                if (!vc.wired || vc.sc != l->sc)
                    continue;
                if (off == HW_VPC_SC_CLK_ST && vc.gated) {
                    if (vc.clk.read() & 1)
                        val |= 1U << vc.slot;
                } else if (off == HW_VPC_SC_RST_ST) {
                    if (vc.rst.read() & 1)
                        val |= (1U << vc.slot) | (1U << (vc.slot + 4));
                }
                settle_core(vc, i, fx);
            }
        }
        for (const effect &e : fx)
            apply(v, e.core, e.clock_changed, e.clock_on, e.reset_entered);
        return val;
    }
    if (l->rd)
        return l->rd(bank, off, width, l->ctx);
    return width == 8 ? hw_regbank_peek64(bank, off) : hw_regbank_peek32(bank, off);
}

void sc_write(struct hw_regbank *bank, uint64_t off, uint64_t value, unsigned width, void *ctx)
{
    auto *l = static_cast<chain_link *>(ctx);
    hw_vpc *v = l->v;
    if (off == HW_VPC_SC_CLK_EN || off == HW_VPC_SC_CLK_DIS || off == HW_VPC_SC_RST_REQ || off == HW_VPC_SC_RST_REL) {
        std::vector<effect> fx;
        {
            std::lock_guard<std::mutex> g(v->lock);
            for (unsigned i = 0; i < v->cores.size(); i++) {
                vcore &vc = v->cores[i];
                if (!vc.wired || vc.sc != l->sc)
                    continue;
                bool mine = (value >> vc.slot) & 1;
                if (!mine)
                    continue;
                if (off == HW_VPC_SC_CLK_EN || off == HW_VPC_SC_CLK_DIS) {
                    vc.st.clock_writes++;
                    if (vc.gated)
                        vc.clk.request(off == HW_VPC_SC_CLK_EN ? 1 : 0);
                } else {
                    vc.rst.request(off == HW_VPC_SC_RST_REQ ? 1 : 0);
                }
                settle_core(vc, i, fx);
            }
        }
        for (const effect &e : fx)
            apply(v, e.core, e.clock_changed, e.clock_on, e.reset_entered);
        return;
    }
    if (l->wr) {
        l->wr(bank, off, value, width, l->ctx);
        return;
    }
    if (width == 8)
        hw_regbank_poke64(bank, off, value);
    else
        hw_regbank_poke32(bank, off, (uint32_t)value);
}

uint64_t sche_read(struct hw_regbank *bank, uint64_t off, unsigned width, void *ctx)
{
    auto *s = static_cast<sche_ctx *>(ctx);
    hw_vpc *v = s->v;
    std::vector<effect> fx;
    uint64_t val = width == 8 ? hw_regbank_peek64(bank, off) : hw_regbank_peek32(bank, off);
    {
        std::lock_guard<std::mutex> g(v->lock);
        for (unsigned i = 0; i < v->cores.size(); i++) {
            vcore &vc = v->cores[i];
            if (vc.wired && vc.sche == bank && off == HW_VPC_SCHE_PORT(vc.port)) {
                val = vc.clamp.read();
                settle_core(vc, i, fx);
            }
        }
    }
    for (const effect &e : fx)
        apply(v, e.core, e.clock_changed, e.clock_on, e.reset_entered);
    return val;
}

void sche_write(struct hw_regbank *bank, uint64_t off, uint64_t value, unsigned width, void *ctx)
{
    auto *s = static_cast<sche_ctx *>(ctx);
    hw_vpc *v = s->v;
    std::vector<effect> fx;
    bool claimed = false;
    {
        std::lock_guard<std::mutex> g(v->lock);
        for (unsigned i = 0; i < v->cores.size(); i++) {
            vcore &vc = v->cores[i];
            if (vc.wired && vc.sche == bank && off == HW_VPC_SCHE_PORT(vc.port)) {
                vc.st.clamp_writes++;
                vc.clamp.request((uint32_t)value);
                settle_core(vc, i, fx);
                claimed = true;
            }
        }
    }
    for (const effect &e : fx)
        apply(v, e.core, e.clock_changed, e.clock_on, e.reset_entered);
    if (!claimed) {
        if (width == 8)
            hw_regbank_poke64(bank, off, value);
        else
            hw_regbank_poke32(bank, off, (uint32_t)value);
    }
}

}  // namespace

hw_vpc *hw_vpc_create(const char *name, uint64_t phys, unsigned n, uint32_t first_id, const hw_engine_core_desc *cores,
                      const hw_engine_env &env)
{
    if (!n || n > HW_ENGINE_MAX_CORES || !cores)
        return nullptr;
    auto *v = new hw_vpc();
    v->cores.resize(n);
    std::vector<hw_engine_core_desc> cd(cores, cores + n);
    for (auto &d : cd)
        if (!d.clock_mhz)
            d.clock_mhz = HW_VPC_CLOCK_MHZ;
    hw_engine_config cfg{};
    cfg.name = name;
    cfg.phys = phys;
    cfg.cores = n;
    cfg.first_id = first_id;
    cfg.core = cd.data();
    hw_engine_regmap &r = cfg.map;
    r.stride = HW_VPC_STRIDE;
    r.start = HW_VPC_TOP_START;  // claimed by the write hook: starts come from the port words
    r.start_bit = 1;
    r.reset = HW_ENGINE_NOREG;
    r.status = HW_ENGINE_NOREG;
    r.st_busy = 1;
    r.int_raw = HW_ENGINE_NOREG;
    r.int_mask = HW_ENGINE_NOREG;
    r.int_clear = HW_ENGINE_NOREG;
    r.int_normal = HW_VPC_FRAME_DONE;
    r.int_error = 1U << 30;
    r.int_bus_error = 1U << 31;
    r.cycles = HW_ENGINE_NOREG;
    r.error = HW_ENGINE_NOREG;
    r.clock = HW_ENGINE_NOREG;
    r.ssid = HW_ENGINE_NOREG;
    cfg.ops.ctx = v;
    cfg.ops.task = vpc_task;
    cfg.ops.read = vpc_read;
    cfg.ops.write = vpc_write;
    cfg.status_ops.finished = vpc_finished;
    cfg.status_ops.level = vpc_level;
    cfg.env = env;
    v->m = hw_engine_create(cfg);
    if (!v->m) {
        delete v;
        return nullptr;
    }
    return v;
}

void hw_vpc_destroy(hw_vpc *v)
{
    if (!v)
        return;
    hw_engine_destroy(v->m);
    for (chain_link *l : v->links) {
        if (hw_regbank_find(l->sc->phys, 1) == l->sc->bank)
            hw_media_subctrl_chain(l->sc, l->rd, l->wr, l->ctx);
        delete l;
    }
    for (sche_ctx *s : v->sches) {
        if (hw_regbank_find(hw_regbank_phys(s->bank), 1) == s->bank)
            hw_regbank_set_hooks(s->bank, nullptr, nullptr, nullptr);
        delete s;
    }
    delete v;
}

hw_engine_model *hw_vpc_engine(hw_vpc *v) { return v->m; }

void hw_vpc_wire(hw_vpc *v, unsigned core, hw_media_subctrl *sc, unsigned slot, hw_regbank *sche, unsigned port,
                 bool gated)
{
    if (core >= v->cores.size() || !sc || !sche || slot > 3)
        return;
    bool have_sc = false, have_sche = false;
    for (chain_link *l : v->links)
        have_sc |= l->sc == sc;
    for (sche_ctx *s : v->sches)
        have_sche |= s->bank == sche;
    if (!have_sc) {
        auto *l = new chain_link{v, sc->next_rd, sc->next_wr, sc->next_ctx, sc};
        v->links.push_back(l);
        hw_media_subctrl_chain(sc, sc_read, sc_write, l);
    }
    if (!have_sche) {
        auto *s = new sche_ctx{v, sche};
        v->sches.push_back(s);
        hw_regbank_set_hooks(sche, sche_read, sche_write, s);
    }
    std::vector<effect> fx;
    {
        std::lock_guard<std::mutex> g(v->lock);
        vcore &vc = v->cores[core];
        vc.wired = true;
        vc.gated = gated;
        vc.sc = sc;
        vc.slot = slot;
        vc.sche = sche;
        vc.port = port;
        vc.clk = handshake{};
        vc.rst = handshake{};
        vc.rst.now = vc.rst.next = 1;
        vc.clamp = handshake{};
        vc.clamp.now = vc.clamp.next = gated ? 1 : 0;
        vc.in_reset = false;
        settle_core(vc, core, fx);
    }
    for (const effect &e : fx)
        apply(v, e.core, e.clock_changed, e.clock_on, e.reset_entered);
}

void hw_vpc_set_delay(hw_vpc *v, unsigned core, hw_vpc_handshake which, int reads)
{
    std::lock_guard<std::mutex> g(v->lock);
    if (core >= v->cores.size())
        return;
    vcore &vc = v->cores[core];
    handshake *h[] = {&vc.clk, &vc.rst, &vc.clamp, &vc.rdma, &vc.cvdr};
    h[which]->delay = reads;
}

void hw_vpc_set_stuck(hw_vpc *v, unsigned core, hw_vpc_handshake which, bool stuck, uint32_t value)
{
    std::lock_guard<std::mutex> g(v->lock);
    if (core >= v->cores.size())
        return;
    vcore &vc = v->cores[core];
    handshake *h[] = {&vc.clk, &vc.rst, &vc.clamp, &vc.rdma, &vc.cvdr};
    h[which]->stuck = stuck;
    h[which]->stuck_value = value;
}

void hw_vpc_reset(hw_vpc *v, unsigned core)
{
    {
        std::lock_guard<std::mutex> g(v->lock);
        if (core >= v->cores.size())
            return;
        vcore &vc = v->cores[core];
        vc.need_cycle = false;
        vc.rdma.now = vc.rdma.next = 0;
        vc.cvdr.now = vc.cvdr.next = 0;
    }
    hw_engine_reset_core(v->m, core, true);
}

void hw_vpc_inject_error(hw_vpc *v, unsigned core, uint32_t bits)
{
    hw_engine_event(v->m, core, true, HW_VPC_ERR_STATUS, bits);
}

void hw_vpc_set_cycles(hw_vpc *v, unsigned core, uint32_t cycles)
{
    std::lock_guard<std::mutex> g(v->lock);
    if (core < v->cores.size())
        v->cores[core].cycles_knob = cycles;
}

void hw_vpc_keep_start_regs(hw_vpc *v, bool on)
{
    std::lock_guard<std::mutex> g(v->lock);
    v->keep_start_regs = on;
}

std::vector<uint32_t> hw_vpc_start_regs(hw_vpc *v, unsigned core)
{
    std::lock_guard<std::mutex> g(v->lock);
    return core < v->cores.size() ? v->cores[core].start_regs : std::vector<uint32_t>();
}

hw_vpc_stats hw_vpc_get_stats(hw_vpc *v, unsigned core)
{
    std::lock_guard<std::mutex> g(v->lock);
    if (core >= v->cores.size())
        return hw_vpc_stats{};
    const vcore &vc = v->cores[core];
    hw_vpc_stats s = vc.st;
    s.clock_on = vc.clock_on;
    s.clamped = vc.clamped;
    s.in_reset = vc.in_reset;
    s.need_cycle = vc.need_cycle;
    return s;
}

hw_vpc_qfbc_picture hw_vpc_qfbc_write(const uint8_t *y, size_t y_stride, const uint8_t *uv, size_t uv_stride,
                                      uint32_t width, uint32_t height)
{
    hw_vpc_qfbc_picture q;
    q.width = width;
    q.height = height;
    uint32_t tx = (width + kTileW - 1) / kTileW, ty = (height + 7) / 8;
    for (unsigned comp = 0; comp < 2; comp++) {
        const uint8_t *src = comp == 0 ? y : uv;
        size_t stride = comp == 0 ? y_stride : uv_stride;
        uint32_t bytes = comp == 0 ? width : 2 * ((width + 1) / 2), lines = comp == 0 ? height : (height + 1) / 2;
        const int rows = kTileRows[comp], n = kTileBytes[comp];
        q.head_stride[comp] = tx <= 64 ? 256 : (4 * tx + 15) / 16 * 16;
        q.data_stride[comp] = tx * kTileW;
        q.head[comp].assign((size_t)q.head_stride[comp] * ty, 0);
        q.data[comp].assign((size_t)q.data_stride[comp] * rows * ty, 0);
        for (uint32_t ry = 0; ry < ty; ry++)
            for (uint32_t rx = 0; rx < tx; rx++) {
                // The tile's bytes, edge tiles repeating the last column and row.
                uint8_t tile[512];
                for (int k = 0; k < rows; k++) {
                    uint32_t line = std::min(ry * rows + k, lines - 1);
                    for (int i = 0; i < kTileW; i++) {
                        uint32_t x = rx * kTileW + i;
                        if (x >= bytes)
                            x = comp == 0 ? bytes - 1 : bytes - 2 + (i & 1);
                        tile[k * kTileW + i] = src[line * stride + x];
                    }
                }
                std::vector<uint8_t> runs;
                for (int i = 0; i < n;) {
                    int len = 1;
                    while (i + len < n && len < 256 && tile[i + len] == tile[i])
                        len++;
                    runs.push_back((uint8_t)(len - 1));
                    runs.push_back(tile[i]);
                    i += len;
                }
                bool uniform = true;
                for (int i = 2; i < n && uniform; i++)
                    uniform = tile[i] == tile[i & 1 && comp == 1 ? 1 : 0];
                if (comp == 0 && tile[1] != tile[0])
                    uniform = false;
                uint32_t h;
                uint8_t *slot = &q.data[comp][(size_t)ry * rows * q.data_stride[comp] + (size_t)rx * n];
                if (uniform) {
                    h = kKindUniform << 28 | tile[0] | (comp == 1 ? (uint32_t)tile[1] << 8 : 0);
                } else if (runs.size() < (size_t)n) {
                    h = kKindRuns << 28 | (uint32_t)(runs.size() / 2);
                    memcpy(slot, runs.data(), runs.size());
                } else {
                    h = kKindRaw << 28;
                    memcpy(slot, tile, (size_t)n);
                }
                memcpy(&q.head[comp][(size_t)ry * q.head_stride[comp] + 4 * rx], &h, 4);
            }
    }
    return q;
}
