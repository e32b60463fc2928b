// The picture processor core's pixel pipeline: read, crop, LUT, histogram,
// conversion, scalers, padding, output sampling, pyramid and write of one
// frame (rules in <hw/vpc_core.h>).
//
// Planes are views (first byte, row stride, pixel step) into the thread's
// scratch, or into the source itself where the core reads it in place: a
// crop, a component of an interleaved picture or a decimation is a view of
// what was read, not a copy, and a stage writes a new plane only where it
// changes bytes. The output is packed straight into its memory where the
// core writes it in place. Scratch memory is kept from frame to frame.
#include <hw/pixel_rows.h>
#include "vpc_task.h"

#include <algorithm>
#include <atomic>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#include <cstring>
#include <memory>
#include <vector>

namespace vpc_model {
namespace {

// ---------------------------------------------------------------- scratch
// Memory of one frame, handed out in order and taken back whole at the
// next frame. Blocks added during a frame are merged into one at the next
// reset, so a stream of like frames runs without allocating; more than
// kKeep bytes (a frame far above full HD) are given back instead.
class arena {
public:
    static constexpr size_t kKeep = (size_t)64 << 20;
    // A sizing pass (task_ctx::sizing): planes are handed out with their
    // sizes, and the helpers below leave their pixels unworked.
    bool sizing = false;
    void reset()
    {
        size_t total = 0;
        for (const block &b : blocks_)
            total += b.size;
        if (blocks_.size() > 1 || total > kKeep) {
            blocks_.clear();
            if (total <= kKeep)
                add(total);
        }
        used_ = 0;
        edges_ = 0;
    }
    // Memory the frame's planes view that is not scratch (a source read in
    // place): nothing past its end may be read.
    void unpadded(const uint8_t *lo, const uint8_t *hi)
    {
        if (edges_ < 2)
            edge_[edges_++] = {lo, hi};
    }
    // `row` when the n bytes from it may be read, else a copy of those of
    // them that lie in that memory, zero past its end (a scaler's loads
    // reach past the last pixel of a row, whose weights there are 0).
    const uint8_t *readable(const uint8_t *row, size_t n)
    {
        for (unsigned i = 0; i < edges_; i++) {
            const range &e = edge_[i];
            if (row >= e.lo && row < e.hi && (size_t)(e.hi - row) < n) {
                uint8_t *copy = get(n);
                size_t k = (size_t)(e.hi - row);
                memcpy(copy, row, k);
                memset(copy + k, 0, n - k);
                return copy;
            }
        }
        return row;
    }
    // n bytes, 64-byte aligned, readable 64 bytes past their end (the
    // scalers' vector loads reach past a row's last pixel).
    uint8_t *get(size_t n)
    {
        n = (n + 64 + 63) & ~(size_t)63;
        if (blocks_.empty() || used_ + n > blocks_.back().size) {
            add(std::max(n, blocks_.empty() ? (size_t)1 << 20 : 2 * blocks_.back().size));
            used_ = 0;
        }
        uint8_t *p = blocks_.back().base + used_;
        used_ += n;
        return p;
    }
    template <class T>
    T *take(size_t n)
    {
        return reinterpret_cast<T *>(get(n * sizeof(T)));
    }

private:
    struct block {
        std::unique_ptr<uint8_t[]> mem;
        uint8_t *base;
        size_t size;
    };
    void add(size_t n)
    {
        std::unique_ptr<uint8_t[]> m(new uint8_t[n + 64]);
        uint8_t *b = m.get() + ((64 - ((uintptr_t)m.get() & 63)) & 63);
        blocks_.push_back({std::move(m), b, n});
    }
    struct range {
        const uint8_t *lo, *hi;
    };
    std::vector<block> blocks_;
    size_t used_ = 0;
    range edge_[2] = {};
    unsigned edges_ = 0;
};

// Each core's tasks run on one thread at a time, so the scratch is the
// running thread's.
arena &scratch()
{
    thread_local arena a;
    return a;
}

// The widest vector kernels the scalers may take (hw_vpc_limit_kernels).
std::atomic<int> g_kernel_cap{2};

// ---------------------------------------------------------------- planes
// A plane of w x h bytes: pixel (x, y) at p[y * stride + x * step]. A
// stride or step of 0 repeats one row or one pixel (a constant plane).
struct plane {
    uint8_t *p = nullptr;
    ptrdiff_t stride = 0;
    int step = 1;
    int w = 0, h = 0;
    uint8_t *row(int y) const { return p + (ptrdiff_t)y * stride; }
};

plane new_plane(arena &a, int w, int h) { return plane{a.get((size_t)w * h), w, 1, w, h}; }

plane filled(arena &a, int w, int h, uint8_t value)
{
    uint8_t *p = a.get(1);
    *p = value;
    return plane{p, 0, 0, w, h};
}

plane crop(const plane &s, int x0, int y0, int w, int h)
{
    return plane{s.p + (ptrdiff_t)y0 * s.stride + (ptrdiff_t)x0 * s.step, s.stride, s.step, w, h};
}

// Every sx-th column and sy-th row.
plane decimate(const plane &s, int sx, int sy)
{
    return plane{s.p, s.stride * sy, s.step * sx, (s.w + sx - 1) / sx, (s.h + sy - 1) / sy};
}

// Chroma repeated over (sx, sy) blocks, cut to (w, h).
plane upsample(arena &a, const plane &s, int sx, int sy, int w, int h)
{
    plane d = new_plane(a, w, h);
    if (a.sizing)
        return d;
    int *xo = a.take<int>((size_t)w);
    for (int x = 0; x < w; x++)
        xo[x] = std::min(x / sx, s.w - 1) * s.step;
    int last = -1;
    for (int y = 0; y < h; y++) {
        int sy0 = std::min(y / sy, s.h - 1);
        uint8_t *o = d.row(y);
        if (sy0 == last) {
            memcpy(o, o - d.stride, (size_t)w);
            continue;
        }
        const uint8_t *r = s.row(sy0);
        for (int x = 0; x < w; x++)
            o[x] = r[xo[x]];
        last = sy0;
    }
    return d;
}

// Source positions of a bilinear scaler, (x + 0.5) * in / out - 0.5 in
// 1/2048 clamped: left sample and weight of the right one.
void bilinear_coef(int n, int in, int out, int *i0, int *wt)
{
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
}

// Horizontal taps of a bilinear scaler for a source of `channels`
// interleaved components (one pixel `step` bytes): per output byte the
// byte offset of its left sample (the right one is `step` further; at the
// right edge its weight is 0) and the weight of the right sample. Groups
// of four output bytes whose samples lie within 16 bytes also get a byte
// shuffle and 16-bit weights, for the vector path.
struct htaps {
    int n = 0, groups = 0;
    int32_t *off = nullptr, *wt = nullptr;
    int32_t *gbase = nullptr;  // per group: offset of its 16 bytes, -1 for the scalar path
    uint8_t *gshuf = nullptr;  // per group: 16 bytes, (left, 0, right, 0) per output
    int16_t *gwt = nullptr;    // per group: 8 weights, (left, right) per output
    // Pairs of groups (eight outputs) whose samples lie within 16 bytes:
    // per pair the offset of those bytes (-1: not within 16) and the two
    // groups' shuffles relative to it.
    int octets = 0;
    int32_t *obase = nullptr;
    uint8_t *oshuf = nullptr;
};

htaps make_htaps(arena &a, int ow, int in, int step, int channels)
{
    htaps t;
    t.n = ow * channels;
    t.groups = (t.n + 3) / 4;
    int *xi = a.take<int>((size_t)ow), *xw = a.take<int>((size_t)ow);
    bilinear_coef(ow, in, ow, xi, xw);
    t.off = a.take<int32_t>((size_t)t.groups * 4);
    t.wt = a.take<int32_t>((size_t)t.groups * 4);
    for (int j = 0; j < t.groups * 4; j++) {
        // Lanes past the row: weight 0, never stored.
        int x = std::min(j / channels, ow - 1), c = j < t.n ? j % channels : 0;
        t.off[j] = xi[x] * step + c;
        t.wt[j] = j < t.n ? xw[x] : 0;
    }
    t.gbase = a.take<int32_t>((size_t)t.groups);
    t.gshuf = a.get((size_t)t.groups * 16);
    t.gwt = a.take<int16_t>((size_t)t.groups * 8);
    for (int g = 0; g < t.groups; g++) {
        int32_t base = t.off[4 * g];
        bool fits = step > 0;
        for (int i = 0; i < 4 && fits; i++)
            fits = t.off[4 * g + i] >= base && t.off[4 * g + i] + step - base < 16;
        t.gbase[g] = fits ? base : -1;
        for (int i = 0; i < 4; i++) {
            int j = 4 * g + i;
            uint8_t *m = t.gshuf + 16 * g + 4 * i;
            m[0] = fits ? (uint8_t)(t.off[j] - base) : 0;
            m[1] = 0x80;
            m[2] = fits ? (uint8_t)(t.off[j] + step - base) : 0;
            m[3] = 0x80;
            t.gwt[8 * g + 2 * i] = (int16_t)(2048 - t.wt[j]);
            t.gwt[8 * g + 2 * i + 1] = (int16_t)t.wt[j];
        }
    }
    t.octets = t.groups / 2;
    t.obase = a.take<int32_t>((size_t)t.octets + 1);
    t.oshuf = a.get((size_t)t.octets * 32);
    for (int o = 0; o < t.octets; o++) {
        int32_t b0 = t.gbase[2 * o], b1 = t.gbase[2 * o + 1];
        bool fits = b0 >= 0 && b1 >= 0 && b1 >= b0;
        for (int i = 0; i < 4 && fits; i++)
            fits = t.off[8 * o + 4 + i] + step - b0 < 16;
        t.obase[o] = fits ? b0 : -1;
        for (int i = 0; i < 32; i++) {
            uint8_t m = t.gshuf[32 * o + i];
            t.oshuf[32 * o + i] = fits && i >= 16 && m != 0x80 ? (uint8_t)(m + b1 - b0) : m;
        }
    }
    return t;
}

// One source row filtered horizontally: r[x] = left * (2048 - w) + right * w.
void hpass_scalar(const htaps &t, const uint8_t *p, int step, int32_t *r, int g0, int g1)
{
    for (int x = 4 * g0; x < 4 * g1; x++) {
        int32_t o = t.off[x], w = t.wt[x];
        r[x] = p[o] * (2048 - w) + p[o + step] * w;
    }
}

// One output row from two filtered rows: (r0 * (2048 - w) + r1 * w + 2^21)
// >> 22, at most 255 * 2048 * 2048 + 2^21: no overflow, no clamp.
void vpass_scalar(const int32_t *r0, const int32_t *r1, int32_t w, uint8_t *o, int x0, int n)
{
    const int32_t w0 = 2048 - w;
    for (int x = x0; x < n; x++)
        o[x] = (uint8_t)((r0[x] * w0 + r1[x] * w + (1 << 21)) >> 22);
}

#if defined(__x86_64__) || defined(__i386__)
// Groups g0 to g1 of a row through the byte shuffle: four outputs a
// step.
__attribute__((target("ssse3,sse4.1"))) void hpass_vector_groups(const htaps &t, const uint8_t *p, int step,
                                                                 int32_t *r, int g0, int g1)
{
    // Locals: the stores to r could otherwise alias the tables.
    const int32_t *gbase = t.gbase;
    const __m128i *shuf = (const __m128i *)t.gshuf, *wt = (const __m128i *)t.gwt;
    __m128i *out = (__m128i *)r;
    for (int g = g0; g < g1; g++) {
        int32_t base = gbase[g];
        if (base < 0) {
            hpass_scalar(t, p, step, r, g, g + 1);
            continue;
        }
        __m128i v = _mm_loadu_si128((const __m128i *)(p + base));
        _mm_storeu_si128(out + g, _mm_madd_epi16(_mm_shuffle_epi8(v, _mm_load_si128(shuf + g)), _mm_load_si128(wt + g)));
    }
}

__attribute__((target("ssse3,sse4.1"))) void vpass_vector(const int32_t *r0, const int32_t *r1, int32_t w, uint8_t *o,
                                                          int n)
{
    const __m128i w0 = _mm_set1_epi32(2048 - w), w1 = _mm_set1_epi32(w), half = _mm_set1_epi32(1 << 21);
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        __m128i a0 = _mm_loadu_si128((const __m128i *)(r0 + x)), a1 = _mm_loadu_si128((const __m128i *)(r0 + x + 4));
        __m128i b0 = _mm_loadu_si128((const __m128i *)(r1 + x)), b1 = _mm_loadu_si128((const __m128i *)(r1 + x + 4));
        __m128i s0 = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_mullo_epi32(a0, w0), _mm_mullo_epi32(b0, w1)), half), 22);
        __m128i s1 = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_mullo_epi32(a1, w0), _mm_mullo_epi32(b1, w1)), half), 22);
        __m128i h = _mm_packs_epi32(s0, s1);
        _mm_storel_epi64((__m128i *)(o + x), _mm_packus_epi16(h, h));
    }
    vpass_scalar(r0, r1, w, o, x, n);
}

// The same, eight outputs at a time.
__attribute__((target("avx2"))) void hpass_wide(const htaps &t, const uint8_t *p, int step, int32_t *r)
{
    const int32_t *obase = t.obase;
    const __m256i *shuf = (const __m256i *)t.oshuf, *wt = (const __m256i *)t.gwt;
    __m256i *out = (__m256i *)r;
    const int octets = t.octets;
    for (int o = 0; o < octets; o++) {
        int32_t base = obase[o];
        if (base < 0) {
            hpass_vector_groups(t, p, step, r, 2 * o, 2 * o + 2);
            continue;
        }
        __m256i v = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *)(p + base)));
        _mm256_storeu_si256(out + o,
                            _mm256_madd_epi16(_mm256_shuffle_epi8(v, _mm256_load_si256(shuf + o)), _mm256_loadu_si256(wt + o)));
    }
    hpass_vector_groups(t, p, step, r, 2 * octets, t.groups);
}

__attribute__((target("avx2"))) void vpass_wide(const int32_t *r0, const int32_t *r1, int32_t w, uint8_t *o, int n)
{
    const __m256i w0 = _mm256_set1_epi32(2048 - w), w1 = _mm256_set1_epi32(w), half = _mm256_set1_epi32(1 << 21);
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        __m256i a = _mm256_loadu_si256((const __m256i *)(r0 + x)), b = _mm256_loadu_si256((const __m256i *)(r1 + x));
        __m256i v = _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(a, w0), _mm256_mullo_epi32(b, w1)), half), 22);
        __m128i h = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        _mm_storel_epi64((__m128i *)(o + x), _mm_packus_epi16(h, h));
    }
    vpass_scalar(r0, r1, w, o, x, n);
}

// 2: the 256-bit kernels, 1: the 128-bit ones, 0: scalar.
int vector_level()
{
    static const int level = __builtin_cpu_supports("avx2")                                         ? 2
                             : __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1") ? 1
                                                                                                   : 0;
    return level;
}

void hpass(int level, const htaps &t, const uint8_t *p, int step, int32_t *r)
{
    if (level == 2)
        hpass_wide(t, p, step, r);
    else if (level == 1)
        hpass_vector_groups(t, p, step, r, 0, t.groups);
    else
        hpass_scalar(t, p, step, r, 0, t.groups);
}

void vpass(int level, const int32_t *r0, const int32_t *r1, int32_t w, uint8_t *o, int n)
{
    if (level == 2)
        vpass_wide(r0, r1, w, o, n);
    else if (level == 1)
        vpass_vector(r0, r1, w, o, n);
    else
        vpass_scalar(r0, r1, w, o, 0, n);
}
#else
void hpass(int, const htaps &t, const uint8_t *p, int step, int32_t *r) { hpass_scalar(t, p, step, r, 0, t.groups); }
void vpass(int, const int32_t *r0, const int32_t *r1, int32_t w, uint8_t *o, int n) { vpass_scalar(r0, r1, w, o, 0, n); }
int vector_level() { return 0; }
#endif

// s scaled into d (d's size). Bilinear: each source row is filtered
// horizontally once, into one of two cached rows, and every output row
// is the vertical blend of the two it lies between. The sum of the four
// products is rounded once, so the result is the one of a 2 x 2 filter.
//
// With `channels` 2, s is the first of two interleaved components (the
// second one byte further) and d's rows receive both, interleaved.
void scale(arena &a, const plane &s, const plane &d, bool nearest, int channels = 1)
{
    if (a.sizing)
        return;
    const int ow = d.w, oh = d.h;
    if (nearest) {
        const int n = ow * channels;
        ptrdiff_t *xo = a.take<ptrdiff_t>((size_t)n);
        for (int j = 0; j < n; j++)
            xo[j] = (ptrdiff_t)((int64_t)(j / channels) * s.w / ow) * s.step + j % channels;
        for (int y = 0; y < oh; y++) {
            const uint8_t *r = s.row((int)((int64_t)y * s.h / oh));
            uint8_t *o = d.row(y);
            if (d.step == channels) {
                for (int j = 0; j < n; j++)
                    o[j] = r[xo[j]];
            } else {
                for (int x = 0; x < ow; x++)
                    o[(ptrdiff_t)x * d.step] = r[xo[x]];
            }
        }
        return;
    }
    htaps t = make_htaps(a, ow, s.w, s.step, channels);
    int *yi = a.take<int>((size_t)oh), *yw = a.take<int>((size_t)oh);
    bilinear_coef(oh, s.h, oh, yi, yw);
    const int level = std::min(vector_level(), g_kernel_cap.load(std::memory_order_relaxed));
    const size_t rn = (size_t)t.groups * 4;
    int32_t *rows[2] = {a.take<int32_t>(rn), a.take<int32_t>(rn)};
    int held[2] = {-1, -1};
    auto hrow = [&](int sy) -> const int32_t * {
        for (int k = 0; k < 2; k++)
            if (held[k] == sy)
                return rows[k];
        // Replace the row the pass has left behind (the lower index).
        int k = held[0] < held[1] ? 0 : 1;
        hpass(level, t, a.readable(s.row(sy), (size_t)s.w * s.step + 64), s.step, rows[k]);
        held[k] = sy;
        return rows[k];
    };
    const bool dense = d.step == channels;
    uint8_t *line = dense ? nullptr : a.get((size_t)ow);
    for (int y = 0; y < oh; y++) {
        int ya = yi[y], yb = std::min(ya + 1, s.h - 1);
        const int32_t *r0 = hrow(ya);
        // Rows are taken in order: fetching yb never drops ya.
        const int32_t *r1 = yb == ya ? r0 : hrow(yb);
        uint8_t *o = dense ? d.row(y) : line;
        vpass(level, r0, r1, yw[y], o, t.n);
        if (!dense) {
            uint8_t *dr = d.row(y);
            for (int x = 0; x < ow; x++)
                dr[(ptrdiff_t)x * d.step] = line[x];
        }
    }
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

plane pad(arena &a, const plane &s, int t, int b, int l, int r, int mode, uint8_t value)
{
    plane d = new_plane(a, s.w + l + r, s.h + t + b);
    if (a.sizing)
        return d;
    int *xs = a.take<int>((size_t)(l + r) + 1);
    for (int x = 0; x < l; x++)
        xs[x] = border(x - l, s.w, mode);
    for (int x = 0; x < r; x++)
        xs[l + x] = border(s.w + x, s.w, mode);
    for (int y = 0; y < d.h; y++) {
        uint8_t *o = d.row(y);
        int sy = border(y - t, s.h, mode);
        if (sy < 0) {
            memset(o, value, (size_t)d.w);
            continue;
        }
        const uint8_t *in = s.row(sy);
        for (int x = 0; x < l; x++)
            o[x] = xs[x] < 0 ? value : in[(ptrdiff_t)xs[x] * s.step];
        if (s.step == 1) {
            memcpy(o + l, in, (size_t)s.w);
        } else {
            for (int x = 0; x < s.w; x++)
                o[l + x] = in[(ptrdiff_t)x * s.step];
        }
        for (int x = 0; x < r; x++)
            o[l + s.w + x] = xs[l + x] < 0 ? value : in[(ptrdiff_t)xs[l + x] * s.step];
    }
    return d;
}

// LUT through a new plane (views may share bytes).
plane lookup(arena &a, const plane &s, const uint8_t *lut)
{
    plane d = new_plane(a, s.w, s.h);
    if (a.sizing)
        return d;
    for (int y = 0; y < s.h; y++) {
        const uint8_t *in = s.row(y);
        uint8_t *o = d.row(y);
        for (int x = 0; x < s.w; x++)
            o[x] = lut[in[(ptrdiff_t)x * s.step]];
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

// The first three planes through a conversion block, into new planes.
void convert(arena &a, plane *p, const csc_block &c)
{
    int w = p[0].w, h = p[0].h;
    plane q[3] = {new_plane(a, w, h), new_plane(a, w, h), new_plane(a, w, h)};
    for (int y = 0; y < h && !a.sizing; y++) {
        const uint8_t *in[3] = {p[0].row(y), p[1].row(y), p[2].row(y)};
        for (int x = 0; x < w; x++) {
            int64_t v[3] = {in[0][(ptrdiff_t)x * p[0].step], in[1][(ptrdiff_t)x * p[1].step],
                            in[2][(ptrdiff_t)x * p[2].step]};
            for (int k = 0; k < 3; k++) {
                int64_t acc = c.m[3 * k] * v[0] + c.m[3 * k + 1] * v[1] + c.m[3 * k + 2] * v[2] + c.m[9 + k];
                acc = (acc + (1LL << 23)) >> 24;
                q[k].row(y)[x] = (uint8_t)std::min<int64_t>(255, std::max<int64_t>(0, acc));
            }
        }
    }
    for (int k = 0; k < 3; k++)
        p[k] = q[k];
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

// Reads `lines` lines of `bytes` bytes at `stride` into `out` (lines
// back to back); lines that lie back to back in memory are one access.
bool read_area(task_ctx &c, uint64_t a, int stride, int bytes, int lines, uint8_t *out)
{
    if (stride == bytes)
        return c.rd(a, out, (size_t)bytes * lines);
    for (int y = 0; y < lines; y++)
        if (!c.rd(a + (uint64_t)y * stride, out + (size_t)y * bytes, (size_t)bytes))
            return false;
    return true;
}

// The lines of a source area: its memory itself where the core reads it
// in place (lines `stride` apart, held until the frame writes), else read
// through the DMA into scratch, lines back to back. *line gets the lines'
// distance; null when a read faulted (c.err says so).
const uint8_t *source_area(task_ctx &c, arena &A, uint64_t a, int stride, int bytes, int lines, ptrdiff_t *line)
{
    size_t span = (size_t)(lines - 1) * stride + bytes;
    if (const uint8_t *host = c.rd_in_place(a, span)) {
        A.unpadded(host, host + span);
        *line = stride;
        return host;
    }
    uint8_t *buf = A.get((size_t)bytes * lines);
    *line = bytes;
    return read_area(c, a, stride, bytes, lines, buf) ? buf : nullptr;
}

// Writes `lines` rows of `bytes` bytes from `in` (rows `in_stride` apart)
// to lines `stride` apart.
bool write_area(task_ctx &c, uint64_t a, int stride, int bytes, int lines, const uint8_t *in, ptrdiff_t in_stride)
{
    if (stride == bytes && in_stride == bytes)
        return c.wr(a, in, (size_t)bytes * lines);
    for (int y = 0; y < lines; y++)
        if (!c.wr(a + (uint64_t)y * stride, in + (ptrdiff_t)y * in_stride, (size_t)bytes))
            return false;
    return true;
}

// Whether n components (comp[k] at byte k of each pixel), w wide, are
// already views of one interleaved picture in that order.
bool interleaved(const plane *const *comp, int n, int w)
{
    const plane &c0 = *comp[0];
    bool one = c0.step == n && c0.stride >= (ptrdiff_t)w * n;
    for (int k = 1; k < n && one; k++)
        one = comp[k]->step == n && comp[k]->stride == c0.stride && comp[k]->p == c0.p + k;
    return one;
}

// The rows of n interleaved components, w x h, packed into `out` (rows
// `stride` apart): copied where they already are one interleaved picture.
void pack_rows(const plane *const *comp, int n, int w, int h, uint8_t *out, ptrdiff_t stride)
{
    const plane &c0 = *comp[0];
    if (interleaved(comp, n, w)) {
        for (int y = 0; y < h; y++)
            memcpy(out + (ptrdiff_t)y * stride, c0.row(y), (size_t)w * n);
        return;
    }
    // Two components that are one interleaved picture the other way round
    // (NV21 read, NV12 written): each pair swapped.
    if (n == 2 && c0.step == 2 && comp[1]->step == 2 && comp[1]->stride == c0.stride && c0.p == comp[1]->p + 1 &&
        c0.stride >= (ptrdiff_t)w * 2) {
        for (int y = 0; y < h; y++)
            hw_swap_pairs(comp[1]->row(y), (unsigned)w, out + (ptrdiff_t)y * stride);
        return;
    }
    for (int y = 0; y < h; y++) {
        uint8_t *o = out + (ptrdiff_t)y * stride;
        for (int k = 0; k < n; k++) {
            const plane &s = *comp[k];
            const uint8_t *r = s.row(y);
            for (int x = 0; x < w; x++)
                o[x * n + k] = r[(ptrdiff_t)x * s.step];
        }
    }
}

// The rows of n interleaved components (comp[k] at byte k of each
// pixel), w x h: the bytes where they are when the components are already
// views of one interleaved picture in that order (unless `copy`), else
// packed into scratch. *stride gets the rows' distance.
const uint8_t *interleave(arena &a, const plane *const *comp, int n, int w, int h, ptrdiff_t *stride,
                          bool copy = false)
{
    if (!copy && interleaved(comp, n, w)) {
        *stride = comp[0]->stride;
        return comp[0]->p;
    }
    uint8_t *out = a.get((size_t)w * n * h);
    if (!a.sizing)
        pack_rows(comp, n, w, h, out, (ptrdiff_t)w * n);
    *stride = (ptrdiff_t)w * n;
    return out;
}

// The rows of n interleaved components, w x h, packed straight into the
// output area at `a` (lines `stride` apart) when the core writes the whole
// area in place and it shares no byte with a source read in place (whose
// bytes the frame may still need): true when so written. The in-place
// reads end first.
bool put_rows(task_ctx &c, const plane *const *comp, int n, int w, int h, uint64_t a, int stride)
{
    c.end_reads();
    if (c.sizing || w <= 0 || h <= 0)
        return false;
    size_t span = (size_t)(h - 1) * stride + (size_t)w * n;
    void *access = nullptr;
    uint8_t *host = c.wr_in_place(a, span, &access);
    if (!host)
        return false;
    bool ok = !c.on_source(host, host + span);
    if (ok)
        pack_rows(comp, n, w, h, host, stride);
    hw_engine_close(c.t, access);
    return ok;
}

// Writes the rows of n interleaved components to the output area at `a`:
// in place where it can (put_rows), else packed (into scratch, when they
// view a source read in place, which the write may cover) and written
// through the DMA.
bool write_rows(task_ctx &c, arena &A, const plane *const *comp, int n, int w, int h, uint64_t a, int stride)
{
    if (put_rows(c, comp, n, w, h, a, stride))
        return true;
    ptrdiff_t rs;
    const uint8_t *rows = interleave(A, comp, n, w, h, &rs, c.reads_in_place());
    return write_area(c, a, stride, w * n, h, rows, rs);
}

// Whether a frame's 4:2:0 chroma is scaled at its own sampling (see
// <hw/vpc_core.h>): a 4:2:0 input to a 4:2:0 output, chroma up-sampling on,
// no colour conversion, a crop and padding on even luma positions, and a
// channel-1 reduction that picks even samples and averages row pairs.
bool chroma_at_own_sampling(const regs &r, uint32_t code, uint32_t out_code, bool conv, int x0, int y0, int cw,
                            int chh, int pt, int pb, int pl, int pr)
{
    if (code != 0 || out_code != 4 || conv || ((x0 | y0 | cw | chh | pt | pb | pl | pr) & 1))
        return false;
    uint32_t f0 = r(HW_VPC_PIPE + 0x78) & 0x03FF03FF, f1 = r(HW_VPC_PIPE + 0x7C) & 0x03FF03FF,
             f2 = r(HW_VPC_PIPE + 0x80) & 0x03FF03FF;
    return f0 == 0 && f1 == 256 && f2 == 0 && (r(HW_VPC_PIPE + 0x29C) & 3) == 3;
}

uint32_t frame_pyramid(task_ctx &c, arena &a, const plane &y)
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
        plane d = new_plane(a, (cur.w + 1) / 2, (cur.h + 1) / 2);
        // Source columns of each output column's five taps (-1: the
        // constant border).
        int *xs = a.take<int>((size_t)d.w * 5);
        for (int ox = 0; ox < d.w; ox++)
            for (int dx = -2; dx <= 2; dx++)
                xs[5 * ox + dx + 2] = border(2 * ox + dx, cur.w, hmode);
        for (int oy = 0; oy < d.h && !a.sizing; oy++) {
            const uint8_t *rows[5];
            for (int dy = -2; dy <= 2; dy++) {
                int sy = border(2 * oy + dy, cur.h, vmode);
                rows[dy + 2] = sy < 0 ? nullptr : cur.row(sy);
            }
            uint8_t *o = d.row(oy);
            for (int ox = 0; ox < d.w; ox++) {
                int64_t acc = 0;
                for (int dy = 0; dy < 5; dy++)
                    for (int dx = 0; dx < 5; dx++) {
                        int sx = xs[5 * ox + dx];
                        int px = !rows[dy] ? vval : sx < 0 ? hval : rows[dy][(ptrdiff_t)sx * cur.step];
                        acc += (int64_t)k[5 * dy + dx] * px;
                    }
                o[ox] = (uint8_t)std::min<int64_t>(255, (acc + div / 2) / div);
            }
        }
        uint32_t wp = HW_VPC_WR(3 * j + 2);
        int D = port_stride(r(wp + 8));
        if (d.w > D)
            return HW_VPC_ERR_FRAME;
        const plane *layer[1] = {&d};
        if (!write_rows(c, a, layer, 1, d.w, d.h, port_addr(r, wp + 4, HW_VPC_TOP_OUT_HI), D))
            return c.err;
        c.pixels += (uint64_t)d.w * d.h;
        cur = d;
    }
    return 0;
}

}  // namespace

// One frame from the registers as they stand; error bits or 0.
uint32_t frame_body(task_ctx &c)
{
    const regs &r = c.r;
    arena &A = scratch();
    A.reset();
    A.sizing = c.sizing;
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
    uint64_t a0 = port_addr(r, HW_VPC_RD_START0, HW_VPC_TOP_IN_HI);
    int lb = fw * bpp[code];
    if (code == 3)
        lb = fw * 2;
    if (lb > S)
        return HW_VPC_ERR_FRAME;
    uint8_t *buf;
    ptrdiff_t bs = lb;  // the distance of the source's lines
    if (c.qfbc) {
        buf = A.get((size_t)fw * fh);
        if (uint32_t e = c.sizing ? 0 : qfbc_component(c, 0, fw, fh, buf))
            return e;
    } else {
        // Planes view the source; no stage writes through a view.
        buf = const_cast<uint8_t *>(source_area(c, A, a0, S, lb, fh, &bs));
        if (!buf)
            return c.err;
    }
    c.pixels += (uint64_t)fw * fh;
    uint32_t swap = in_swap & 0x1FF;
    if (code == 0 || code == 1 || code == 2 || code == 9 || code == 8) {
        P[0] = plane{buf, bs, 1, fw, fh};
    } else if (code == 3) {
        // Packed 4:2:2 (V, Y0, U, Y1): luma gathered, chroma as views.
        int n[4];
        for (int k = 0; k < 4; k++)
            n[k] = sel(swap, k);
        P[0] = new_plane(A, fw, fh);
        for (int y = 0; y < fh && !A.sizing; y++) {
            const uint8_t *m = buf + (ptrdiff_t)y * bs;
            uint8_t *o = P[0].row(y);
            for (int x = 0; x < fw / 2; x++) {
                o[2 * x] = m[4 * x + n[1]];
                o[2 * x + 1] = m[4 * x + n[3]];
            }
        }
        P[1] = plane{buf + n[2], bs, 4, fw / 2, fh};
        P[2] = plane{buf + n[0], bs, 4, fw / 2, fh};
    } else {
        int nc = bpp[code];
        for (int k = 0; k < nc; k++)
            if (sel(swap, k) >= nc)
                return HW_VPC_ERR_FRAME;
        auto comp = [&](int k) { return plane{buf + sel(swap, k), bs, nc, fw, fh}; };
        P[0] = comp(2);
        P[1] = comp(1);
        P[2] = comp(0);
        if (has_alpha)
            P[3] = comp(3);
    }
    if (two_plane(code)) {
        uint32_t p1 = HW_VPC_RD1;
        int S1 = port_stride(r(p1 + 0x10));
        int cw = (fw + sx - 1) / sx, ch = (fh + sy - 1) / sy;
        uint8_t *cbuf;
        ptrdiff_t cs = 2 * cw;
        if (c.qfbc) {
            cbuf = A.get((size_t)2 * cw * ch);
            if (uint32_t e = c.sizing ? 0 : qfbc_component(c, 1, fw, fh, cbuf))
                return e;
        } else {
            if (2 * cw > S1)
                return HW_VPC_ERR_FRAME;
            cbuf = const_cast<uint8_t *>(
                source_area(c, A, port_addr(r, HW_VPC_RD_START1, HW_VPC_TOP_IN_HI), S1, 2 * cw, ch, &cs));
            if (!cbuf)
                return c.err;
        }
        int s0 = sel(swap, 0), s1 = sel(swap, 1);
        if (s0 > 1 || s1 > 1)
            return HW_VPC_ERR_FRAME;
        P[2] = plane{cbuf + s0, cs, 2, cw, ch};
        P[1] = plane{cbuf + s1, cs, 2, cw, ch};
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
        return frame_pyramid(c, A, P[0]);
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
            P[k] = lookup(A, P[k], lut);
        }
    }
    if (((hl >> 2) & 3) == 1) {
        static const uint32_t hist_off[3] = {0x800, 0x400, 0x000};
        for (int k = 0; k < 3 && !c.sizing; k++) {
            uint32_t bins[256] = {};
            if (k < comps)
                for (int y = 0; y < P[k].h; y++) {
                    const uint8_t *in = P[k].row(y);
                    for (int x = 0; x < P[k].w; x++)
                        bins[in[(ptrdiff_t)x * P[k].step]]++;
                }
            for (int i = 0; i < 256; i++)
                r.set(HW_VPC_HIST + hist_off[k] + 4 * i, std::min<uint32_t>(0xFFFFFF, bins[i]));
        }
        return 0;
    }
    if (luma_only) {
        P[1] = filled(A, cw, chh, 128);
        P[2] = P[1];
        sx = sy = 1;
        sub = false;
    }
    bool rgb_in = code == 5 || code == 6 || code == 7;
    bool yuv_out = out_code == 0 || out_code == 4 || out_code == 5 || out_code == 6;
    bool conv_in = ((code <= 4 || code == 9) && (mode == 1 || mode == 2)) || (rgb_in && (mode == 0 || mode == 4 || mode == 5));
    bool conv_out = ((out_code == 1 || out_code == 2) && (mode == 0 || mode == 4)) || (yuv_out && (mode == 1 || mode == 2));
    uint32_t pm = r(HW_VPC_PIPE + 0xC0), tb = r(HW_VPC_PIPE + 0xC4), lr = r(HW_VPC_PIPE + 0xC8);
    int pt = (int)(tb & 0x1FFF), pb = (int)((tb >> 16) & 0x1FFF), pl = (int)(lr & 0x1FFF), pr = (int)((lr >> 16) & 0x1FFF);
    if (sub && up &&
        !chroma_at_own_sampling(r, code, out_code, conv_in || conv_out, x0, y0, cw, chh, pt, pb, pl, pr)) {
        for (int k = 1; k <= 2; k++)
            P[k] = upsample(A, P[k], sx, sy, cw, chh);
        sub = false;
    }
    int csx = sub ? sx : 1, csy = sub ? sy : 1;
    if (conv_in) {
        if (sub)
            return HW_VPC_ERR_FRAME;
        convert(A, P, read_csc(r, HW_VPC_PIPE + 0x110));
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
            // Chroma read as interleaved pairs is scaled as pairs, into
            // interleaved rows.
            bool pair = P[1].step == 2 && P[2].step == 2 && P[1].stride == P[2].stride && P[1].w == P[2].w &&
                        P[1].h == P[2].h && (P[1].p - P[2].p == 1 || P[2].p - P[1].p == 1);
            for (int k = 0; k < nplanes; k++) {
                int ss = k == 1 || k == 2;
                int tw = ss ? (s.w + csx - 1) / csx : s.w, th = ss ? (s.h + csy - 1) / csy : s.h;
                if (pair && k == 1) {
                    int first = P[1].p < P[2].p ? 1 : 2;
                    plane d{new_plane(A, 2 * tw, th).p, 2 * (ptrdiff_t)tw, 2, tw, th};
                    scale(A, P[first], d, s.nearest, 2);
                    P[first] = d;
                    P[3 - first] = plane{d.p + 1, d.stride, 2, tw, th};
                    k = 2;
                    continue;
                }
                if (!P[k].stride && !P[k].step) {
                    P[k] = filled(A, tw, th, *P[k].p);  // a constant plane scales to itself
                    continue;
                }
                plane d = new_plane(A, tw, th);
                scale(A, P[k], d, s.nearest);
                P[k] = d;
            }
            w = s.w;
            h = s.h;
        }
    }
    if (conv_out) {
        if (sub)
            return HW_VPC_ERR_FRAME;
        convert(A, P, read_csc(r, HW_VPC_PIPE + 0x180));
    }
    // Alpha.
    if (out_code == 2) {
        uint32_t al = r(HW_VPC_PIPE + 0x100);
        if (al & 2)
            P[3] = filled(A, w, h, (uint8_t)(al >> 16));
        else if (!has_alpha)
            P[3] = filled(A, w, h, 0xFF);
        nplanes = 4;
    }
    // Post padding.
    if (pt || pb || pl || pr) {
        int md = (int)(pm & 7);
        int bm = md == 0 ? 0 : md == 1 ? 1 : md == 2 ? (((pm >> 3) & 3) == 1 ? 3 : 2) : -1;
        if (bm < 0)
            return HW_VPC_ERR_FRAME;
        uint32_t val = r(HW_VPC_PIPE + 0xCC);
        for (int k = 0; k < nplanes; k++) {
            int ss = k == 1 || k == 2;
            int dx = ss ? csx : 1, dy = ss ? csy : 1;
            P[k] = pad(A, P[k], pt / dy, pb / dy, pl / dx, pr / dx, bm, (uint8_t)(val >> (8 * k)));
        }
        w += pl + pr;
        h += pt + pb;
    }
    // Output sampling.
    int ox = out_code == 4 || out_code == 5 ? 2 : 1, oy = out_code == 4 ? 2 : 1;
    if ((ox == 2 && (w & 1)) || (oy == 2 && (h & 1)))
        return HW_VPC_ERR_ODD;
    if (out_code == 4 || out_code == 5) {
        uint32_t f[3] = {r(HW_VPC_PIPE + 0x78), r(HW_VPC_PIPE + 0x7C), r(HW_VPC_PIPE + 0x80)};
        int tap[6];
        for (int i = 0; i < 3; i++) {
            tap[2 * i] = (int)(f[i] & 0x3FF);
            tap[2 * i + 1] = (int)((f[i] >> 16) & 0x3FF);
        }
        bool pick = tap[0] == 0 && tap[1] == 0 && tap[2] == 256 && tap[3] == 0 && tap[4] == 0 && tap[5] == 0;
        bool mean = (r(HW_VPC_PIPE + 0x29C) & 3) == 3;
        for (int k = 1; k <= 2; k++) {
            if (!sub) {
                const plane &s = P[k];
                plane d;
                if (pick) {
                    // (256 * v + 128) >> 8 is v: the even samples as they are.
                    d = decimate(s, 2, 1);
                    d.w = s.w / 2;
                } else {
                    d = new_plane(A, s.w / 2, s.h);
                    for (int y = 0; y < s.h && !A.sizing; y++) {
                        const uint8_t *in = s.row(y);
                        uint8_t *o = d.row(y);
                        for (int x = 0; x < d.w; x++) {
                            int acc = 0;
                            for (int i = 0; i < 6; i++)
                                acc += tap[i] * in[(ptrdiff_t)std::min(std::max(2 * x + i - 2, 0), s.w - 1) * s.step];
                            o[x] = (uint8_t)std::min(255, (acc + 128) >> 8);
                        }
                    }
                }
                if (oy == 2) {
                    if (mean) {
                        plane e = new_plane(A, d.w, d.h / 2);
                        for (int y = 0; y < e.h && !A.sizing; y++) {
                            const uint8_t *i0 = d.row(2 * y), *i1 = d.row(2 * y + 1);
                            uint8_t *o = e.row(y);
                            for (int x = 0; x < e.w; x++)
                                o[x] = (uint8_t)((i0[(ptrdiff_t)x * d.step] + i1[(ptrdiff_t)x * d.step] + 1) >> 1);
                        }
                        d = e;
                    } else {
                        int pairs = d.h / 2;
                        d = decimate(d, 1, 2);
                        d.h = pairs;
                    }
                }
                P[k] = d;
            } else {
                plane s = P[k];
                if (csx == 1 && ox == 2)
                    s = decimate(s, 2, 1);
                else if (csx == 2 && ox == 1)
                    s = upsample(A, s, 2, 1, w, s.h);
                if (csy == 1 && oy == 2)
                    s = decimate(s, 1, 2);
                else if (csy == 2 && oy == 1)
                    s = upsample(A, s, 1, 2, s.w, h);
                // Chroma short of the output (padding by odd amounts)
                // cannot be cut to it.
                if (s.w < w / ox || s.h < h / oy)
                    return HW_VPC_ERR_ODD;
                P[k] = crop(s, 0, 0, w / ox, h / oy);
            }
        }
    } else if (sub) {
        for (int k = 1; k <= 2; k++)
            P[k] = upsample(A, P[k], csx, csy, w, h);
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
    const plane *native[4] = {&P[2], &P[1], &P[0], &P[3]};
    const plane *comp[4];
    for (int k = 0; k < ob; k++) {
        int s = ob == 1 ? 2 : sel(oswap, k);
        if (s >= ob && ob > 1)
            return HW_VPC_ERR_FRAME;
        comp[k] = native[s];
    }
    // The chroma output of a 4:2:0 or 4:2:2 frame goes after the first one;
    // its components are picked now, so that when the first one goes
    // through the DMA (and may cover source bytes read in place) the
    // chroma rows are packed before it.
    const bool two = out_code == 4 || out_code == 5;
    const uint32_t wp1 = HW_VPC_WR(1);
    const int qw = w / 2, qh = P[1].h;
    const plane *cc[2] = {};
    bool cc_ok = true;
    for (int k = 0; k < 2 && two; k++) {
        int s = sel(oswap, k);
        if (s > 1)
            cc_ok = false;
        else
            cc[k] = native[s];
    }
    const uint8_t *crow = nullptr;
    ptrdiff_t rs = 0;
    uint64_t wa0 = port_addr(r, wp0 + 4, HW_VPC_TOP_OUT_HI);
    if (!put_rows(c, comp, ob, w, h, wa0, D)) {
        bool copy = c.reads_in_place();
        if (two && cc_ok && copy)
            crow = interleave(A, cc, 2, qw, qh, &rs, true);
        ptrdiff_t s0;
        const uint8_t *rows = interleave(A, comp, ob, w, h, &s0, copy);
        if (!write_area(c, wa0, D, w * ob, h, rows, s0))
            return c.err;
    }
    c.pixels += (uint64_t)w * h;
    if (two) {
        int D1 = port_stride(r(wp1 + 8));
        if (!cc_ok)
            return HW_VPC_ERR_FRAME;
        uint64_t wa1 = port_addr(r, wp1 + 4, HW_VPC_TOP_OUT_HI);
        if (crow ? !write_area(c, wa1, D1, qw * 2, qh, crow, rs) : !write_rows(c, A, cc, 2, qw, qh, wa1, D1))
            return c.err;
    }
    return 0;
}

uint32_t frame(task_ctx &c)
{
    uint32_t e = frame_body(c);
    // Whatever the frame read in place is released with it.
    c.forget_sources();
    return e;
}

}  // namespace vpc_model

void hw_vpc_limit_kernels(int level) { vpc_model::g_kernel_cap.store(level, std::memory_order_relaxed); }
