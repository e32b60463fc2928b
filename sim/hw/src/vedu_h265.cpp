// The H.265 body of the video encoder core model: libx265 codes the frame;
// the slices are rebuilt around the slice-header strings of the image.
#include <hw/vedu_h265.h>

#include <x265.h>

#include <hw/h265_recode.h>
#include <hw/pixel_rows.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace {

constexpr uint32_t kMaxSlices = 16;
constexpr uint32_t kMaxLibSlices = 15;  // libx265 cuts a picture into at most 15 slices
constexpr size_t kMaxHistory = 64;  // pictures a chain keeps for a replay
constexpr size_t kMaxBuffers = 128; // reconstruction buffers the body remembers
// Source buffers kept for the next frames' sources: at most a chain's
// history, which a new group's chain takes over when the old one goes.
constexpr size_t kSpareSources = kMaxHistory;

// ------------------------------------------------------------ bits
struct bit_reader {
    const uint8_t *p;
    size_t n, pos = 0;
    bool bad = false;
    bit_reader(const uint8_t *d, size_t len) : p(d), n(len) {}
    uint32_t u(unsigned k)
    {
        uint32_t v = 0;
        for (unsigned i = 0; i < k; i++) {
            if (pos >= n * 8) {
                bad = true;
                return 0;
            }
            v = v << 1 | ((p[pos >> 3] >> (7 - (pos & 7))) & 1U);
            pos++;
        }
        return v;
    }
    uint32_t ue()
    {
        unsigned z = 0;
        while (!bad && u(1) == 0)
            if (++z > 31) {
                bad = true;
                return 0;
            }
        return z ? ((1U << z) - 1 + u(z)) : 0;
    }
    int32_t se()
    {
        uint32_t k = ue();
        return (k & 1) ? (int32_t)((k + 1) / 2) : -(int32_t)(k / 2);
    }
};

struct bit_writer {
    std::vector<uint8_t> out;
    unsigned fill = 0;  // bits used in the last byte
    void put(uint64_t v, unsigned k)
    {
        for (unsigned i = k; i-- > 0;) {
            if (fill == 0)
                out.push_back(0);
            out.back() |= (uint8_t)(((v >> i) & 1U) << (7 - fill));
            fill = (fill + 1) & 7;
        }
    }
    void align_one() // byte_alignment(): a one, then zeros
    {
        put(1, 1);
        while (fill)
            put(0, 1);
    }
};

// NAL payload without emulation prevention bytes (from after the 2-byte
// header on).
// The payload of a NAL unit without its emulation prevention bytes, into
// `r` (its earlier contents replaced, its room kept).
void unescape_into(std::vector<uint8_t> &r, const uint8_t *p, size_t n)
{
    r.resize(n);
    size_t k = 0;
    unsigned zeros = 0;
    for (size_t i = 0; i < n; i++) {
        if (zeros >= 2 && p[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = p[i] == 0 ? zeros + 1 : 0;
        r[k++] = p[i];
    }
    r.resize(k);
}

std::vector<uint8_t> unescape(const uint8_t *p, size_t n)
{
    std::vector<uint8_t> r;
    unescape_into(r, p, n);
    return r;
}

// Appends `n` payload bytes to `dst` with emulation prevention bytes;
// `zeros` carries the run of zero bytes from one call to the next, so a
// payload may be appended in pieces.
void escape_append(std::vector<uint8_t> &dst, const uint8_t *src, size_t n, unsigned &zeros)
{
    for (size_t i = 0; i < n; i++) {
        uint8_t b = src[i];
        if (zeros >= 2 && b <= 3) {
            dst.push_back(3);
            zeros = 0;
        }
        dst.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
}

// Strips the start code of an Annex B unit.
const uint8_t *skip_start_code(const uint8_t *p, size_t &n)
{
    size_t i = 0;
    while (i + 1 < n && p[i] == 0)
        i++;
    if (i < n && p[i] == 1 && i >= 2) {
        n -= i + 1;
        return p + i + 1;
    }
    return p;
}

// ------------------------------------------------------------ libx265's sets
struct x_sets {
    bool ok = false;
    unsigned width = 0, height = 0, ctb_log2 = 6, min_cb_log2 = 3, poc_lsb_bits = 8;
    unsigned num_st_rps = 0, st_delta[65] = {};
    unsigned long_term = 0, num_lt_sps = 0, tmvp = 0, sao = 0;
    // PPS
    unsigned dependent = 0, output_flag = 0, extra_bits = 0, cabac_init_present = 0;
    unsigned num_ref_l0 = 1, lists_mod = 0, slice_chroma = 0, deblock_override = 0, pps_deblock_off = 0;
    int pps_beta = 0, pps_tc = 0;
    unsigned lf_across = 0, tiles = 0, wpp = 0, ext_present = 0;
    unsigned sign_hiding = 0, constrained_intra = 0, transform_skip = 0, cu_qp_delta = 0, qp_delta_depth = 0;
    unsigned weighted = 0, bypass = 0, amp = 0, pcm = 0, strong_intra = 0, tb_min_log2 = 2, tb_max_log2 = 5;
    unsigned depth_inter = 0;
    unsigned depth_intra = 0;
    int init_qp = 26;
};

void skip_ptl(bit_reader &r, unsigned sub_layers)
{
    r.u(8);
    r.u(32);
    r.u(32);
    r.u(16);
    r.u(8);  // level
    std::vector<unsigned> prof(sub_layers), lvl(sub_layers);
    for (unsigned i = 0; i < sub_layers; i++) {
        prof[i] = r.u(1);
        lvl[i] = r.u(1);
    }
    if (sub_layers > 0)
        for (unsigned i = sub_layers; i < 8; i++)
            r.u(2);
    for (unsigned i = 0; i < sub_layers; i++) {
        if (prof[i]) {
            r.u(32);
            r.u(32);
            r.u(24);
        }
        if (lvl[i])
            r.u(8);
    }
}

// st_ref_pic_set(idx); returns the number of pictures it holds.
unsigned parse_st_rps(bit_reader &r, unsigned idx, const x_sets &s)
{
    if (idx != 0 && r.u(1)) {
        unsigned delta_idx = idx == s.num_st_rps ? r.ue() + 1 : 1;
        r.u(1);
        r.ue();
        unsigned ref = idx >= delta_idx ? idx - delta_idx : 0;
        unsigned n = 0;
        for (unsigned j = 0; j <= s.st_delta[ref]; j++) {
            unsigned used = r.u(1);
            if (used || r.u(1))
                n++;
        }
        return n;
    }
    unsigned neg = r.ue(), pos = r.ue();
    if (neg > 16 || pos > 16) {
        r.bad = true;
        return 0;
    }
    for (unsigned i = 0; i < neg + pos; i++) {
        r.ue();
        r.u(1);
    }
    return neg + pos;
}

void parse_sps(const std::vector<uint8_t> &rb, x_sets &s)
{
    bit_reader r(rb.data(), rb.size());
    r.u(4);
    unsigned sub = r.u(3);
    r.u(1);
    skip_ptl(r, sub);
    r.ue();
    unsigned chroma = r.ue();
    if (chroma == 3)
        r.u(1);
    s.width = r.ue();
    s.height = r.ue();
    if (r.u(1)) {
        r.ue();
        r.ue();
        r.ue();
        r.ue();
    }
    r.ue();
    r.ue();
    s.poc_lsb_bits = r.ue() + 4;
    unsigned all = r.u(1);
    for (unsigned i = all ? 0 : sub; i <= sub; i++) {
        r.ue();
        r.ue();
        r.ue();
    }
    s.min_cb_log2 = r.ue() + 3;
    s.ctb_log2 = s.min_cb_log2 + r.ue();
    s.tb_min_log2 = r.ue() + 2;
    s.tb_max_log2 = s.tb_min_log2 + r.ue();
    s.depth_inter = r.ue();
    s.depth_intra = r.ue();
    if (r.u(1)) {
        r.bad = true;  // scaling lists: not set up by this body
        return;
    }
    s.amp = r.u(1);
    s.sao = r.u(1);
    s.pcm = r.u(1);
    if (s.pcm) {
        r.u(4);
        r.u(4);
        r.ue();
        r.ue();
        r.u(1);
    }
    s.num_st_rps = r.ue();
    if (s.num_st_rps > 64) {
        r.bad = true;
        return;
    }
    for (unsigned i = 0; i < s.num_st_rps; i++)
        s.st_delta[i] = parse_st_rps(r, i, s);
    s.long_term = r.u(1);
    if (s.long_term) {
        s.num_lt_sps = r.ue();
        for (unsigned i = 0; i < s.num_lt_sps && !r.bad; i++) {
            r.u(s.poc_lsb_bits);
            r.u(1);
        }
    }
    s.tmvp = r.u(1);
    s.strong_intra = r.u(1);
    s.ok = !r.bad;
}

void parse_pps(const std::vector<uint8_t> &rb, x_sets &s)
{
    bit_reader r(rb.data(), rb.size());
    r.ue();
    r.ue();
    s.dependent = r.u(1);
    s.output_flag = r.u(1);
    s.extra_bits = r.u(3);
    s.sign_hiding = r.u(1);
    s.cabac_init_present = r.u(1);
    s.num_ref_l0 = r.ue() + 1;
    r.ue();
    s.init_qp = 26 + r.se();
    s.constrained_intra = r.u(1);
    s.transform_skip = r.u(1);
    s.cu_qp_delta = r.u(1);
    if (s.cu_qp_delta)
        s.qp_delta_depth = r.ue();
    r.se();
    r.se();
    s.slice_chroma = r.u(1);
    s.weighted = r.u(1);
    s.weighted |= r.u(1);
    s.bypass = r.u(1);
    s.tiles = r.u(1);
    s.wpp = r.u(1);
    if (s.tiles) {
        s.ok = false;  // not set up by this body
        return;
    }
    s.lf_across = r.u(1);
    if (r.u(1)) {
        s.deblock_override = r.u(1);
        s.pps_deblock_off = r.u(1);
        if (!s.pps_deblock_off) {
            s.pps_beta = r.se();
            s.pps_tc = r.se();
        }
    }
    if (r.u(1)) {
        s.ok = false;
        return;
    }
    s.lists_mod = r.u(1);
    r.ue();
    s.ext_present = r.u(1);
    s.ok = s.ok && !r.bad;
}

// What libx265 put in a slice header, and where its slice data starts.
struct x_slice {
    unsigned nal_type = 0, first = 0, address = 0, slice_type = 0;
    unsigned sao_luma = 0, sao_chroma = 0, num_l0 = 0, cabac_init = 0, merge = 5;
    unsigned deblock_off = 0;
    unsigned entry_points = 0;  // wavefront substreams after the first
    int qp = 0;
    size_t data_off = 0;  // byte offset of the slice data in the unescaped payload
    bool ok = false;
};

x_slice parse_slice(const std::vector<uint8_t> &rb, unsigned nal_type, const x_sets &s)
{
    x_slice x;
    x.nal_type = nal_type;
    bit_reader r(rb.data(), rb.size());
    x.first = r.u(1);
    bool irap = nal_type >= 16 && nal_type <= 23;
    if (irap)
        r.u(1);
    r.ue();
    unsigned ctb = 1U << s.ctb_log2;
    unsigned ctbs = ((s.width + ctb - 1) / ctb) * ((s.height + ctb - 1) / ctb);
    unsigned abits = 0;
    while ((1U << abits) < ctbs)
        abits++;
    unsigned dep = 0;
    if (!x.first) {
        if (s.dependent)
            dep = r.u(1);
        x.address = r.u(abits);
    }
    if (dep) {
        return x;  // dependent segments are not set up by this body
    }
    r.u(s.extra_bits);
    x.slice_type = r.ue();
    if (s.output_flag)
        r.u(1);
    bool idr = nal_type == 19 || nal_type == 20;
    unsigned tmvp = 0;
    if (!idr) {
        r.u(s.poc_lsb_bits);
        if (!r.u(1)) {
            parse_st_rps(r, s.num_st_rps, s);
        } else if (s.num_st_rps > 1) {
            unsigned b = 0;
            while ((1U << b) < s.num_st_rps)
                b++;
            r.u(b);
        }
        if (s.long_term) {
            unsigned nsps = s.num_lt_sps ? r.ue() : 0;
            unsigned npics = r.ue();
            if (nsps + npics > 4) {
                return x;
            }
            for (unsigned i = 0; i < nsps + npics; i++) {
                if (i < nsps) {
                    unsigned b = 0;
                    while ((1U << b) < s.num_lt_sps)
                        b++;
                    r.u(b);
                } else {
                    r.u(s.poc_lsb_bits);
                    r.u(1);
                }
                if (r.u(1))
                    r.ue();
            }
        }
        if (s.tmvp)
            tmvp = r.u(1);
    }
    if (s.sao) {
        x.sao_luma = r.u(1);
        x.sao_chroma = r.u(1);
    }
    if (x.slice_type != 2) {
        x.num_l0 = s.num_ref_l0;
        if (r.u(1)) {
            x.num_l0 = r.ue() + 1;
            if (x.slice_type == 0)
                r.ue();
        }
        if (s.lists_mod) {
            x.ok = false;
            return x;  // not set up by this body
        }
        if (x.slice_type == 0)
            r.u(1);
        if (s.cabac_init_present)
            x.cabac_init = r.u(1);
        if (tmvp) {
            unsigned from_l0 = x.slice_type == 0 ? r.u(1) : 1;
            if (from_l0 && x.num_l0 > 1)
                r.ue();
        }
        x.merge = 5 - r.ue();
    }
    x.qp = s.init_qp + r.se();
    if (s.slice_chroma) {
        r.se();
        r.se();
    }
    x.deblock_off = s.pps_deblock_off;
    unsigned over = s.deblock_override ? r.u(1) : 0;
    if (over) {
        x.deblock_off = r.u(1);
        if (!x.deblock_off) {
            r.se();
            r.se();
        }
    }
    if (s.lf_across && (x.sao_luma || x.sao_chroma || !x.deblock_off))
        r.u(1);
    if (s.tiles || s.wpp) {
        unsigned n = r.ue();
        x.entry_points = n;
        if (n) {
            unsigned b = r.ue() + 1;
            for (unsigned i = 0; i < n; i++)
                r.u(b);
        }
    }
    if (s.ext_present) {
        unsigned len = r.ue();
        for (unsigned i = 0; i < len; i++)
            r.u(8);
    }
    // byte_alignment()
    if (r.u(1) != 1)
        return x;
    while (r.pos & 7)
        if (r.u(1))
            return x;
    x.data_off = r.pos / 8;
    x.ok = !r.bad && x.data_off <= rb.size();
    return x;
}

// What the re-coder needs of a slice: libx265's sets and the slice's
// header, its CTUs those of its substreams (whole rows from its address).
hw_h265_slice_shape shape_of(const x_sets &x, const x_slice &xs, unsigned total_ctus)
{
    hw_h265_slice_shape sh{};
    sh.width = x.width;
    sh.height = x.height;
    sh.ctb_log2 = x.ctb_log2;
    sh.min_cb_log2 = x.min_cb_log2;
    sh.tb_min_log2 = x.tb_min_log2;
    sh.tb_max_log2 = x.tb_max_log2;
    sh.depth_inter = x.depth_inter;
    sh.depth_intra = x.depth_intra;
    sh.cu_qp_delta = x.cu_qp_delta != 0;
    sh.qp_delta_depth = x.qp_delta_depth;
    sh.slice_type = xs.slice_type;
    sh.cabac_init = xs.cabac_init != 0;
    sh.sao_luma = xs.sao_luma != 0;
    sh.sao_chroma = xs.sao_chroma != 0;
    sh.deblock_off = xs.deblock_off != 0;
    sh.merge_cands = xs.merge;
    sh.num_ref_l0 = xs.num_l0;
    sh.qp = xs.qp;
    sh.first_ctu = xs.first ? 0 : xs.address;
    unsigned ctb = 1U << x.ctb_log2, cols = (x.width + ctb - 1) / ctb;
    unsigned left = total_ctus > sh.first_ctu ? total_ctus - sh.first_ctu : 0;
    sh.ctus = std::min(left, (xs.entry_points + 1) * cols);
    return sh;
}

// ------------------------------------------------------------ skip pictures
// A skip picture copies its reference: every CU is a skip CU whose merge
// candidate 0 is the zero vector (no neighbour has another, temporal
// candidates are off), no residual, so no edge is deblocked and the decoder
// holds exactly the reference. The slice data is written here with the
// arithmetic coder rather than by libx265, whose encoder keeps one SAO
// setting for all its pictures while a skip picture may turn SAO off; the
// CTUs then carry "not applied" SAO parameters when the slice keeps SAO on.

const uint8_t kRangeLps[64][4] = {
    {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205}, {116, 142, 169, 195},
    {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166}, {95, 116, 137, 158},  {90, 110, 130, 150},
    {85, 104, 123, 142},  {81, 99, 117, 135},   {77, 94, 111, 128},   {73, 89, 105, 122},   {69, 85, 100, 116},
    {66, 80, 95, 110},    {62, 76, 90, 104},    {59, 72, 86, 99},     {56, 69, 81, 94},     {53, 65, 77, 89},
    {51, 62, 73, 85},     {48, 59, 69, 80},     {46, 56, 66, 76},     {43, 53, 63, 72},     {41, 50, 59, 69},
    {39, 48, 56, 65},     {37, 45, 54, 62},     {35, 43, 51, 59},     {33, 41, 48, 56},     {32, 39, 46, 53},
    {30, 37, 43, 50},     {29, 35, 41, 48},     {27, 33, 39, 45},     {26, 31, 37, 43},     {24, 30, 35, 41},
    {23, 28, 33, 39},     {22, 27, 32, 37},     {21, 26, 30, 35},     {20, 24, 29, 33},     {19, 23, 27, 31},
    {18, 22, 26, 30},     {17, 21, 25, 28},     {16, 20, 23, 27},     {15, 19, 22, 25},     {14, 18, 21, 24},
    {14, 17, 20, 23},     {13, 16, 19, 22},     {12, 15, 18, 21},     {12, 14, 17, 20},     {11, 14, 16, 19},
    {11, 13, 15, 18},     {10, 12, 15, 17},     {10, 12, 14, 16},     {9, 11, 13, 15},      {9, 11, 12, 14},
    {8, 10, 12, 14},      {8, 9, 11, 13},       {7, 9, 11, 12},       {7, 9, 10, 12},       {7, 8, 10, 11},
    {6, 8, 9, 11},        {6, 7, 9, 10},        {6, 7, 8, 9},         {2, 2, 2, 2}};
const uint8_t kNextLps[64] = {0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12,
                              13, 13, 15, 15, 16, 16, 18, 18, 19, 19, 21, 21, 22, 22, 23, 24,
                              24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30, 31, 32, 32, 33,
                              33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63};

struct cabac_ctx {
    uint8_t state = 0, mps = 0;
    // A context's start for the slice QP from its initial value.
    void init(unsigned value, int qp)
    {
        int m = (int)(value >> 4) * 5 - 45, n = (int)((value & 15) << 3) - 16;
        int pre = std::max(1, std::min(126, ((m * std::max(0, std::min(51, qp))) >> 4) + n));
        mps = pre <= 63 ? 0 : 1;
        state = (uint8_t)(mps ? pre - 64 : 63 - pre);
    }
};

struct cabac_writer {
    bit_writer bw;
    uint32_t low = 0, range = 510, outstanding = 0;
    bool first = true;
    void put_bit(unsigned b)
    {
        if (first)
            first = false;
        else
            bw.put(b, 1);
        for (; outstanding; outstanding--)
            bw.put(1 - b, 1);
    }
    void renorm()
    {
        while (range < 256) {
            if (low < 256) {
                put_bit(0);
            } else if (low >= 512) {
                low -= 512;
                put_bit(1);
            } else {
                low -= 256;
                outstanding++;
            }
            range <<= 1;
            low <<= 1;
        }
    }
    void decision(cabac_ctx &c, unsigned bin)
    {
        uint32_t lps = kRangeLps[c.state][(range >> 6) & 3];
        range -= lps;
        if (bin != c.mps) {
            low += range;
            range = lps;
            if (c.state == 0)
                c.mps = 1 - c.mps;
            c.state = kNextLps[c.state];
        } else if (c.state < 62) {
            c.state++;
        }
        renorm();
    }
    void terminate(unsigned bin)
    {
        range -= 2;
        if (bin) {
            low += range;
            // The flush: its last bit written is the slice's stop bit.
            range = 2;
            renorm();
            put_bit((low >> 9) & 1);
            bw.put(((low >> 7) & 3) | 1, 2);
        } else {
            renorm();
        }
    }
};

// The slice data of a P slice that copies its reference, ending with the
// stop bit and alignment. The picture is w x h luma samples (multiples of
// the 8-sample minimum CU), in 64-sample CTUs; the slice holds CTU rows
// row0 to row1 - 1, and nothing above row0 is its neighbour.
std::vector<uint8_t> skip_slice_data(unsigned w, unsigned h, unsigned row0, unsigned row1, int qp, unsigned merge,
                                     bool sao_luma, bool sao_chroma)
{
    // Initial values of the contexts of a P slice (cabac_init_flag 0).
    cabac_ctx split[3], skip[3], merge_idx, sao_merge, sao_type;
    const unsigned split_init[3] = {107, 139, 126}, skip_init[3] = {197, 185, 201};
    for (int i = 0; i < 3; i++) {
        split[i].init(split_init[i], qp);
        skip[i].init(skip_init[i], qp);
    }
    merge_idx.init(122, qp);
    sao_merge.init(153, qp);
    sao_type.init(185, qp);
    unsigned bw8 = w / 8, bh8 = h / 8;
    std::vector<uint8_t> depth((size_t)bw8 * bh8, 0);
    cabac_writer cw;
    auto quadtree = [&](auto &&self, unsigned x0, unsigned y0, unsigned log2, unsigned d) -> void {
        unsigned size = 1U << log2;
        bool fits = x0 + size <= w && y0 + size <= h;
        if (!fits) {
            for (unsigned k = 0; k < 4; k++) {
                unsigned x1 = x0 + (k & 1) * size / 2, y1 = y0 + (k >> 1) * size / 2;
                if (x1 < w && y1 < h)
                    self(self, x1, y1, log2 - 1, d + 1);
            }
            return;
        }
        bool left = x0 > 0, above = y0 > row0 * 64;
        if (log2 > 3) {
            unsigned inc = (left && depth[(size_t)(y0 / 8) * bw8 + x0 / 8 - 1] > d) +
                           (above && depth[(size_t)(y0 / 8 - 1) * bw8 + x0 / 8] > d);
            cw.decision(split[inc], 0);
        }
        for (unsigned y = y0 / 8; y < (y0 + size) / 8; y++)
            for (unsigned x = x0 / 8; x < (x0 + size) / 8; x++)
                depth[(size_t)y * bw8 + x] = (uint8_t)d;
        // Every CU before this one is a skip CU.
        cw.decision(skip[(unsigned)left + (unsigned)above], 1);
        if (merge > 1)
            cw.decision(merge_idx, 0);
    };
    unsigned cols = (w + 63) / 64;
    row1 = std::min(row1, (h + 63) / 64);
    for (unsigned ry = row0; ry < row1; ry++)
        for (unsigned rx = 0; rx < cols; rx++) {
            if (sao_luma || sao_chroma) {
                if (rx > 0) {
                    cw.decision(sao_merge, 1);  // merged with the left CTU
                } else if (ry > row0) {
                    cw.decision(sao_merge, 1);  // merged with the CTU above
                } else {
                    if (sao_luma)
                        cw.decision(sao_type, 0);  // luma: not applied
                    if (sao_chroma)
                        cw.decision(sao_type, 0);  // chroma: not applied
                }
            }
            quadtree(quadtree, rx * 64, ry * 64, 6, 0);
            cw.terminate(rx + 1 == cols && ry + 1 == row1);
        }
    while (cw.bw.fill)
        cw.bw.put(0, 1);
    return cw.bw.out;
}

// ------------------------------------------------------------ chains
struct settings {
    unsigned width, height, slices, sao, deblock_off, tdepth, merge;
    int tc, beta, cb, cr;
    bool operator==(const settings &o) const { return memcmp(this, &o, sizeof o) == 0; }
};

// Bytes whose vector leaves new elements uninitialised: a frame's source
// buffer is written whole by the read that fills it, so growing one need
// not clear it first.
template <class T>
struct uninit_alloc : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = uninit_alloc<U>;
    };
    uninit_alloc() = default;
    template <class U>
    uninit_alloc(const uninit_alloc<U> &) noexcept
    {
    }
    template <class U>
    void construct(U *p) noexcept
    {
        ::new (static_cast<void *>(p)) U;
    }
    template <class U, class... A>
    void construct(U *p, A &&...a)
    {
        ::new (static_cast<void *>(p)) U(std::forward<A>(a)...);
    }
};
using source_bytes = std::vector<uint8_t, uninit_alloc<uint8_t>>;

struct pic_rec {
    source_bytes i420;  // the source as coded
    int type, qp;
    std::vector<float> offsets;  // per 16x16 block: block QP - frame QP (empty: none)
    uint64_t recon_hash;
};

struct chain {
    // Held while a frame codes on the chain: its encoder, history and count.
    std::mutex lock;
    x265_param *param = nullptr;
    x265_encoder *enc = nullptr;
    x_sets sets;
    settings cfg{};
    std::vector<pic_rec> hist;
    size_t coded = 0;  // pictures the encoder has coded (also those not kept)
    bool flat_qp_logged = false;  // block QPs were dropped for slices of several rows
    ~chain()
    {
        if (enc)
            x265_encoder_close(enc);
        if (param)
            x265_param_free(param);
    }
};

struct key {
    std::shared_ptr<chain> c;
    size_t idx;  // picture of the chain in this buffer
    uint64_t hash;
    uint32_t chn;  // the channel that wrote it
};

// A hash of stored bytes, eight at a time in eight independent lanes, fed
// in pieces: the result is that of the bytes end to end, however they come
// (a plane's rows at their stride, or packed). Each step is invertible in
// its lane, so a change of any one word changes the result; the body keeps
// one per reconstruction to tell whether a reference buffer still holds
// what it wrote.
constexpr uint64_t kHashMul = 0x9E3779B97F4A7C15ULL;

uint64_t hash_step(uint64_t h, uint64_t w)
{
    h = (h ^ w) * kHashMul;
    return h ^ (h >> 29);
}

class bytes_hash {
public:
    explicit bytes_hash(uint64_t seed)
    {
        for (unsigned k = 0; k < kLanes; k++)
            lane_[k] = seed + k;
    }
    void add(const uint8_t *p, size_t n)
    {
        total_ += n;
        if (fill_) {
            size_t k = std::min(kBlock - fill_, n);
            memcpy(buf_ + fill_, p, k);
            fill_ += k;
            p += k;
            n -= k;
            if (fill_ < kBlock)
                return;
            block(buf_);
            fill_ = 0;
        }
        for (; n >= kBlock; p += kBlock, n -= kBlock)
            block(p);
        memcpy(buf_, p, n);
        fill_ = n;
    }
    // `rows` rows of `len` bytes, `stride` apart.
    void add_rows(const uint8_t *p, size_t stride, size_t len, unsigned rows)
    {
        if (stride == len) {
            add(p, len * rows);
            return;
        }
        for (unsigned y = 0; y < rows; y++)
            add(p + (size_t)y * stride, len);
    }
    uint64_t done()
    {
        if (fill_) {
            memset(buf_ + fill_, 0, kBlock - fill_);
            block(buf_);
        }
        uint64_t h = hash_step(lane_[0], total_);
        for (unsigned k = 1; k < kLanes; k++)
            h = hash_step(h, lane_[k]);
        return h;
    }

private:
    static constexpr unsigned kLanes = 8;
    static constexpr size_t kBlock = 8 * kLanes;
    void block(const uint8_t *p)
    {
        for (unsigned k = 0; k < kLanes; k++) {
            uint64_t w;
            memcpy(&w, p + 8 * k, 8);
            lane_[k] = hash_step(lane_[k], w);
        }
    }
    uint64_t lane_[kLanes];
    uint8_t buf_[kBlock];
    size_t fill_ = 0;
    uint64_t total_ = 0;
};

constexpr uint64_t kPictureSeed = 1469598103934665603ULL;

// A semi-planar picture of w x h as stored: its luma rows, then its
// interleaved chroma rows, each plane end to end.
uint64_t picture_hash(const uint8_t *luma, const uint8_t *chroma, unsigned w, unsigned h)
{
    bytes_hash hs(kPictureSeed);
    hs.add(luma, (size_t)w * h);
    hs.add(chroma, (size_t)w * (h / 2));
    return hs.done();
}

}  // namespace

// libx265 as the model codes with it: the fixed values of the stream's
// parameter sets, one reference, no B pictures, deterministic (one frame
// thread, no pool, no lookahead), block QPs through the quantiser offsets.
// Several slices: libx265 cuts a picture into slices of whole CTU rows
// only with wavefronts on (which need a pool: one worker thread here), each
// row a substream of its own; the body re-codes a slice of several rows
// into one substream. Its output does not depend on the number of threads.
int hw_vedu_h265_x265_setup(x265_param *p, const hw_vedu_h265_x265_cfg *cfgp)
{
    if (!p || !cfgp)
        return -1;
    const hw_vedu_h265_x265_cfg &cfg = *cfgp;
    if (x265_param_default_preset(p, "ultrafast", "zerolatency") < 0)
        return -1;
    p->logLevel = X265_LOG_NONE;
    p->sourceWidth = (int)cfg.width;
    p->sourceHeight = (int)cfg.height;
    p->fpsNum = 25;
    p->fpsDenom = 1;
    p->internalCsp = X265_CSP_I420;
    p->internalBitDepth = 8;
    bool several = cfg.slices > 1;
    x265_param_parse(p, "pools", several ? "1" : "none");
    x265_param_parse(p, "frame-threads", "1");
    x265_param_parse(p, "lookahead-threads", "0");
    p->bEnableWavefront = several ? 1 : 0;
    p->lookaheadDepth = 0;
    p->bframes = 0;
    p->bFrameAdaptive = 0;
    p->scenecutThreshold = 0;
    p->keyframeMax = 1 << 30;
    p->keyframeMin = 1;
    p->bOpenGOP = 0;
    p->maxCUSize = 64;
    p->minCUSize = 8;
    p->maxTUSize = 32;
    p->tuQTMaxInterDepth = cfg.tdepth + 1;
    p->tuQTMaxIntraDepth = 1;
    p->bEnableAMP = 0;
    p->bEnableRectInter = 0;
    p->bEnableSignHiding = 0;
    p->bEnableTransformSkip = 0;
    p->bEnableWeightedPred = 0;
    p->bEnableWeightedBiPred = 0;
    p->bEnableTemporalMvp = 0;
    p->maxNumReferences = 1;
    p->bEnableSAO = (int)cfg.sao;
    p->bEnableLoopFilter = cfg.deblock_off ? 0 : 1;
    p->deblockingFilterTCOffset = cfg.tc;
    p->deblockingFilterBetaOffset = cfg.beta;
    p->cbQpOffset = cfg.cb;
    p->crQpOffset = cfg.cr;
    p->maxNumMergeCand = cfg.merge;
    p->bEnableConstrainedIntra = 0;
    p->bEnableStrongIntraSmoothing = 0;
    p->bRepeatHeaders = 0;
    p->bAnnexB = 1;
    p->bEmitInfoSEI = 0;
    p->bEmitHRDSEI = 0;
    p->decodedPictureHashSEI = 0;
    p->bEnableAccessUnitDelimiters = 0;
    p->bEnableTemporalSubLayers = 0;
    p->bLossless = 0;
    p->bCULossless = 0;
    p->rc.rateControlMode = X265_RC_CRF;
    p->rc.rfConstant = 28;
    p->rc.aqMode = X265_AQ_VARIANCE;
    // A strength of exactly 0 turns libx265's block QP deltas off (and with
    // them cu_qp_delta_enabled_flag, which the stream's PPS sets); this one
    // moves no block's QP by as much as half a step, so block QPs come from
    // the quantiser offsets alone.
    p->rc.aqStrength = 0.0001;
    p->rc.qgSize = 16;
    p->rc.cuTree = 0;
    p->rc.qpMin = 0;
    p->rc.qpMax = 51;
    p->maxSlices = several ? cfg.slices : 1;
    // Per-picture CU statistics (no log file is named, nothing is written).
    p->csvLogLevel = 1;
    return 0;
}

namespace {

unsigned coded_size(unsigned v) { return (v + 15) & ~15u; }

// An I420 picture of w x h grown to cw x ch by repeating its last column
// and row.
void pad_i420(const source_bytes &in, unsigned w, unsigned h, unsigned cw, unsigned ch,
              std::vector<uint8_t> &out)
{
    out.resize((size_t)cw * ch * 3 / 2);
    const uint8_t *sp = in.data();
    uint8_t *dp = out.data();
    for (int pl = 0; pl < 3; pl++) {
        unsigned pw = pl ? w / 2 : w, ph = pl ? h / 2 : h, qw = pl ? cw / 2 : cw, qh = pl ? ch / 2 : ch;
        for (unsigned y = 0; y < qh; y++) {
            const uint8_t *row = sp + (size_t)(y < ph ? y : ph - 1) * pw;
            memcpy(dp + (size_t)y * qw, row, pw);
            memset(dp + (size_t)y * qw + pw, row[pw - 1], qw - pw);
        }
        sp += (size_t)pw * ph;
        dp += (size_t)qw * qh;
    }
}

// libx265 sets up its process-wide tables when an encoder opens: encoders
// open one at a time, whichever core asks.
std::mutex g_open_lock;

std::shared_ptr<chain> new_chain(const settings &cfg)
{
    std::lock_guard<std::mutex> g(g_open_lock);
    auto c = std::make_shared<chain>();
    x265_param *p = x265_param_alloc();
    if (!p)
        return nullptr;
    c->param = p;
    // libx265 codes the stream's coded size (whole 16 x 16 blocks, cropped
    // by the stream's conformance window): left to itself it would pad to
    // whole 8 x 8 blocks only, and its slice data would not fit the SPS.
    const hw_vedu_h265_x265_cfg xc = {coded_size(cfg.width),
                                      coded_size(cfg.height),
                                      cfg.sao != 0,
                                      cfg.deblock_off != 0,
                                      cfg.tdepth,
                                      cfg.merge,
                                      cfg.tc,
                                      cfg.beta,
                                      cfg.cb,
                                      cfg.cr,
                                      cfg.slices};
    if (hw_vedu_h265_x265_setup(p, &xc) != 0)
        return nullptr;
    c->enc = x265_encoder_open(p);
    if (!c->enc)
        return nullptr;
    c->cfg = cfg;
    x265_nal *nal = nullptr;
    uint32_t n = 0;
    if (x265_encoder_headers(c->enc, &nal, &n) < 0)
        return nullptr;
    bool sps = false, pps = false;
    for (uint32_t i = 0; i < n; i++) {
        size_t len = nal[i].sizeBytes;
        const uint8_t *u = skip_start_code(nal[i].payload, len);
        if (len < 3)
            continue;
        std::vector<uint8_t> rb = unescape(u + 2, len - 2);
        if (nal[i].type == 33) {
            parse_sps(rb, c->sets);
            sps = c->sets.ok;
        } else if (nal[i].type == 34) {
            c->sets.ok = true;
            parse_pps(rb, c->sets);
            pps = c->sets.ok;
        }
    }
    const x_sets &x = c->sets;
    // The stream's own sets (written by software) fix these; libx265's
    // slice data is only valid under them. With several slices libx265's
    // PPS announces wavefronts (each slice is one row, so its data does not
    // use them) and no filtering across slices, which the driver's PPS
    // then says too.
    bool same = x.ctb_log2 == 6 && x.min_cb_log2 == 3 && x.tb_max_log2 == 5 && x.depth_inter == cfg.tdepth &&
                x.depth_intra == 0 && !x.amp && !x.pcm && !x.tmvp && !x.strong_intra && x.sao == cfg.sao &&
                !x.sign_hiding && !x.constrained_intra && !x.transform_skip && x.cu_qp_delta && x.qp_delta_depth == 2 &&
                !x.weighted && !x.bypass && x.wpp == (cfg.slices > 1 ? 1U : 0U) && !x.tiles && !x.dependent &&
                (cfg.slices <= 1 || !x.lf_across);
    c->sets.ok = sps && pps && same;
    if (!c->sets.ok) {
        fprintf(stderr,
                "vedu h265: libx265's parameter sets differ from the stream's (sps %d pps %d ctb %u cb %u tb %u "
                "depth %u/%u amp %u pcm %u tmvp %u strong %u sao %u sdh %u ci %u ts %u dqp %u/%u wp %u tqb %u wpp %u "
                "tiles %u dep %u)\n",
                sps, pps, x.ctb_log2, x.min_cb_log2, x.tb_max_log2, x.depth_inter, x.depth_intra, x.amp, x.pcm, x.tmvp,
                x.strong_intra, x.sao, x.sign_hiding, x.constrained_intra, x.transform_skip, x.cu_qp_delta,
                x.qp_delta_depth, x.weighted, x.bypass, x.wpp, x.tiles, x.dependent);
        return nullptr;
    }
    return c;
}

// One coded picture: libx265's slice units.
struct coded {
    std::vector<std::vector<uint8_t>> units;  // NAL units without start codes
    // The reconstruction: its luma rows end to end (in `luma`, or a copy of
    // them in `recon`), its chroma planes with rows `u_pitch` and `v_pitch`
    // apart (libx265's own, valid until the chain codes again, or the
    // source's).
    std::vector<uint8_t> recon;
    const uint8_t *luma = nullptr, *u = nullptr, *v = nullptr;
    size_t u_pitch = 0, v_pitch = 0;
    std::vector<uint8_t> padded;              // the source grown to the coded size
    // CUs of 64, 32, 16 and 8 pixels coded with their own prediction
    // (intra, or inter with a motion vector of their own); merge and skip
    // CUs are left out, so a picture that mostly repeats its reference
    // counts few.
    uint32_t cu_own[4] = {};
    bool ok = false;
};

// libx265 reports its CUs per depth as shares of all CUs of the picture;
// the count follows from the area they cover (8-pixel aligned).
void count_cus(const x265_cu_stats &s, unsigned w, unsigned h, uint32_t own[4])
{
    double per_cu_area = 0;  // mean area of a CU in 8x8 blocks, times 100
    double own_pct[4] = {};
    for (int d = 0; d < 4; d++) {
        double all = s.percentSkipCu[d] + s.percentMergeCu[d];
        for (int k = 0; k < 3; k++) {
            all += s.percentIntraDistribution[d][k] + s.percentInterDistribution[d][k];
            own_pct[d] += s.percentIntraDistribution[d][k] + s.percentInterDistribution[d][k];
        }
        if (d == 3) {
            all += s.percentIntraNxN;
            own_pct[d] += s.percentIntraNxN;
        }
        per_cu_area += all * (double)(1u << (2 * (3 - d)));
    }
    double blocks = (double)((w + 7) / 8) * ((h + 7) / 8);
    double n = per_cu_area > 0 ? blocks * 100.0 / per_cu_area : 0;
    for (int d = 0; d < 4; d++)
        own[d] = (uint32_t)std::lround(n * own_pct[d] / 100.0);
}

// Codes one picture into `out`, whose buffers are reused from frame to
// frame.
void encode(chain &c, const pic_rec &pr, coded &out)
{
    out.units.clear();
    for (uint32_t &n : out.cu_own)
        n = 0;
    out.ok = false;
    out.luma = out.u = out.v = nullptr;
    unsigned w = c.cfg.width, h = c.cfg.height, cw = coded_size(w), ch = coded_size(h);
    bool pad = cw != w || ch != h;
    if (pad)
        pad_i420(pr.i420, w, h, cw, ch, out.padded);
    const uint8_t *pic = pad ? out.padded.data() : pr.i420.data();
    x265_picture in, rec;
    x265_picture_init(c.param, &in);
    x265_picture_init(c.param, &rec);
    in.colorSpace = X265_CSP_I420;
    in.bitDepth = 8;
    in.planes[0] = (void *)pic;
    in.planes[1] = (void *)(pic + (size_t)cw * ch);
    in.planes[2] = (void *)(pic + (size_t)cw * ch + (size_t)(cw / 2) * (ch / 2));
    in.stride[0] = (int)cw;
    in.stride[1] = in.stride[2] = (int)(cw / 2);
    in.sliceType = pr.type;
    in.forceqp = pr.qp + 1;
    std::vector<float> q(pr.offsets);
    in.quantOffsets = q.empty() ? nullptr : q.data();
    x265_nal *nal = nullptr;
    uint32_t n = 0;
    int r = x265_encoder_encode(c.enc, &nal, &n, &in, &rec);
    // With a pool (several slices) libx265 decides a picture's type on its
    // worker and hands the picture out one call later: a call without a
    // picture collects it now, and the encoder takes pictures after it.
    if (r == 0 && c.cfg.slices > 1)
        r = x265_encoder_encode(c.enc, &nal, &n, nullptr, &rec);
    c.coded++;
    if (r <= 0)
        return;
    for (uint32_t i = 0; i < n; i++) {
        if (nal[i].type > 21)
            continue;
        size_t len = nal[i].sizeBytes;
        const uint8_t *u = skip_start_code(nal[i].payload, len);
        out.units.emplace_back(u, u + len);
    }
    // The luma rows are copied out end to end (the core writes them from
    // there); the chroma planes are joined into pairs straight from
    // libx265's.
    const uint8_t *src_y = static_cast<const uint8_t *>(rec.planes[0]);
    if (!src_y || !rec.planes[1] || !rec.planes[2])
        return;
    out.recon.resize((size_t)w * h);
    for (unsigned y = 0; y < h; y++)
        memcpy(out.recon.data() + (size_t)y * w, src_y + (size_t)y * rec.stride[0], w);
    out.luma = out.recon.data();
    out.u = static_cast<const uint8_t *>(rec.planes[1]);
    out.v = static_cast<const uint8_t *>(rec.planes[2]);
    out.u_pitch = (size_t)rec.stride[1];
    out.v_pitch = (size_t)rec.stride[2];
    count_cus(rec.frameData.cuStats, w, h, out.cu_own);
    out.ok = !out.units.empty();
}

}  // namespace

void hw_vedu_split_chroma_row(const uint8_t *row, unsigned pairs, bool nv21, uint8_t *u, uint8_t *v)
{
    hw_split_pairs(row, pairs, nv21, u, v);
}

void hw_vedu_nv_to_i420(const uint8_t *nv, unsigned w, unsigned h, bool nv21, uint8_t *i420)
{
    memcpy(i420, nv, (size_t)w * h);
    uint8_t *u = i420 + (size_t)w * h, *v = u + (size_t)(w / 2) * (h / 2);
    for (unsigned y = 0; y < h / 2; y++)
        hw_vedu_split_chroma_row(nv + (size_t)w * h + (size_t)y * w, w / 2, nv21, u + (size_t)y * (w / 2),
                                 v + (size_t)y * (w / 2));
}

// A frame's working buffers, kept from frame to frame (the body codes one
// frame at a time, under its lock).
struct frame_bufs {
    std::vector<uint8_t> span;    // rows read at their stride, gaps included
    std::vector<uint8_t> chroma;  // a picture's interleaved chroma rows
    std::vector<uint8_t> ref;     // the reference as stored (NV12)
    std::vector<uint64_t> sse;    // luma squared error of each 64x64 block
    std::vector<uint8_t> stream;  // the frame's slice records
    std::vector<uint8_t> rb;      // a slice unit's payload, unescaped
    std::vector<uint8_t> one;     // a slice's data re-coded into one substream
    std::vector<uint8_t> head;    // a slice's rebuilt header
    // Sources dropped from a chain's history, for the next frames' sources.
    std::vector<source_bytes> spare;
    coded out;
};

// Frames on several cores code at once, each on its own chain: the body's
// lock covers the buffer map, the statistics and the idle working buffers,
// a chain's own lock the coding on it (taken first when both are held).
struct hw_vedu_h265 {
    std::mutex lock;
    std::map<uint64_t, key> by_rec;  // reconstruction luma address -> picture
    hw_vedu_h265_stats st{};
    std::vector<std::unique_ptr<frame_bufs>> idle;  // working buffers of no frame now
};

namespace {

struct frame_io {
    hw_vedu_task *t;
    uint32_t r32(uint32_t off) { return hw_vedu_reg(t, off & ~3U); }
    uint32_t r16(uint32_t off) { return (r32(off) >> (8 * (off & 2))) & 0xFFFF; }
    uint32_t r8(uint32_t off) { return (r32(off) >> (8 * (off & 3))) & 0xFF; }
    uint64_t r64(uint32_t off) { return (uint64_t)r32(off + 4) << 32 | r32(off); }
};

bool claims(void *, const uint8_t *image)
{
    uint16_t tag;
    memcpy(&tag, image + 0x43A, 2);
    uint16_t second;
    memcpy(&second, image + 0x43E, 2);
    return (tag == 0x2601 || tag == 0x201) && (image[0x43C] & 0x1F) != 0 && second != 0;
}

constexpr uint32_t kPage = 4096;

// Reads a plane of `rows` rows of `len` bytes, `stride` apart from `addr`,
// and hands them to use(rows, pitch, count) as they arrive. Rows that lie
// end to end, or with gaps under a page between them, are one access of
// the whole span (it touches no page the rows themselves do not): looked
// at where it lies when the core can have it in place, else read through
// `span`; other strides (rows that overlap, gaps of a page or more) are
// read row by row. `use` sees each row once.
template <class Use>
bool read_rows(hw_vedu_task *t, uint64_t addr, uint32_t stride, uint32_t len, unsigned rows,
               std::vector<uint8_t> &span, Use &&use)
{
    if (rows == 0 || len == 0)
        return true;
    if (stride == len || (stride > len && stride - len < kPage)) {
        size_t n = (size_t)(rows - 1) * stride + len;
        uint8_t *host = nullptr;
        if (void *access = hw_vedu_open(t, addr, n, false, &host)) {
            use(host, (size_t)stride, rows);
            hw_vedu_close(t, access);
            return true;
        }
        span.resize(n);
        if (hw_vedu_read(t, addr, span.data(), span.size()))
            return false;
        use(span.data(), (size_t)stride, rows);
        return true;
    }
    span.resize(len);
    for (unsigned y = 0; y < rows; y++) {
        if (hw_vedu_read(t, addr + (uint64_t)y * stride, span.data(), len))
            return false;
        use(span.data(), (size_t)len, 1U);
    }
    return true;
}

// Reads a plane into `dst` (rows end to end): rows that lie end to end
// straight into it, others through `span`.
bool read_plane(hw_vedu_task *t, uint64_t addr, uint32_t stride, uint32_t len, unsigned rows, uint8_t *dst,
                std::vector<uint8_t> &span)
{
    if (stride == len)
        return rows == 0 || len == 0 || hw_vedu_read(t, addr, dst, (size_t)len * rows) == 0;
    return read_rows(t, addr, stride, len, rows, span, [&](const uint8_t *p, size_t pitch, unsigned n) {
        for (unsigned y = 0; y < n; y++, dst += len)
            memcpy(dst, p + (size_t)y * pitch, len);
    });
}

// Reads a semi-planar picture (luma, interleaved chroma) into I420
// (`i420` holds w * h * 3 / 2 bytes).
bool read_nv(hw_vedu_task *t, frame_bufs &f, uint64_t y_addr, uint32_t y_stride, uint64_t c_addr,
             uint32_t c_stride, unsigned w, unsigned h, bool nv21, uint8_t *i420)
{
    if (!read_plane(t, y_addr, y_stride, w, h, i420, f.span))
        return false;
    // The chroma pairs are split into their planes as their rows come.
    uint8_t *u = i420 + (size_t)w * h, *v = u + (size_t)(w / 2) * (h / 2);
    return read_rows(t, c_addr, c_stride, w, h / 2, f.span, [&](const uint8_t *p, size_t pitch, unsigned n) {
        for (unsigned y = 0; y < n; y++, u += w / 2, v += w / 2)
            hw_vedu_split_chroma_row(p + (size_t)y * pitch, w / 2, nv21, u, v);
    });
}

// The picture a buffer pair holds, as the reconstruction is stored, into
// `f.ref` (NV12, planes end to end).
bool read_recon(hw_vedu_task *t, frame_bufs &f, uint64_t y_addr, uint32_t y_stride, uint64_t c_addr,
                uint32_t c_stride, unsigned w, unsigned h)
{
    f.ref.resize((size_t)w * h * 3 / 2);
    return read_plane(t, y_addr, y_stride, w, h, f.ref.data(), f.span) &&
           read_plane(t, c_addr, c_stride, w, h / 2, f.ref.data() + (size_t)w * h, f.span);
}

// A buffer of `n` bytes for a frame's source: one a chain no longer keeps
// if there is one.
source_bytes source_buffer(frame_bufs &f, size_t n)
{
    source_bytes v;
    if (!f.spare.empty()) {
        v.swap(f.spare.back());
        f.spare.pop_back();
    }
    v.resize(n);
    return v;
}

// The luma squared error of each 64x64 block of two w x h pictures (rows
// end to end), row by row of blocks.
void block_sse(const uint8_t *a, const uint8_t *b, unsigned w, unsigned h, std::vector<uint64_t> &out)
{
    unsigned bw = (w + 63) / 64, bh = (h + 63) / 64;
    out.assign((size_t)bw * bh, 0);
    for (unsigned y = 0; y < h; y++) {
        uint64_t *row = out.data() + (size_t)(y / 64) * bw;
        const uint8_t *pa = a + (size_t)y * w, *pb = b + (size_t)y * w;
        for (unsigned bx = 0; bx < bw; bx++) {
            unsigned x = bx * 64;
            row[bx] += hw_row_sse(pa + x, pb + x, std::min(64u, w - x));
        }
    }
}

// The squared error of the blocks from (bx0, by0) up to, not including,
// (bx1, by1).
uint64_t blocks_sum(const std::vector<uint64_t> &sse, unsigned bw, unsigned bx0, unsigned by0, unsigned bx1,
                    unsigned by1)
{
    uint64_t v = 0;
    for (unsigned by = by0; by < by1; by++)
        for (unsigned bx = bx0; bx < bx1; bx++)
            v += sse[(size_t)by * bw + bx];
    return v;
}

// A slice-header block of the image: its two strings.
struct hdr_block {
    uint32_t first_len, first, second_len;
    uint32_t second[8];
};

hdr_block read_block(frame_io &io, uint32_t base)
{
    hdr_block b{};
    b.first_len = io.r8(base) & 0x1F;
    b.second_len = io.r16(base + 2);
    uint32_t u = io.r16(base + 4);
    b.first = b.first_len ? (u >> (16 - (b.first_len > 16 ? 16 : b.first_len))) : 0;
    for (int i = 0; i < 8; i++)
        b.second[i] = io.r32(base + 8 + 4 * i);
    return b;
}

void put_string(bit_writer &bw, const uint32_t *words, uint32_t bits)
{
    for (uint32_t i = 0; i < bits; i++)
        bw.put((words[i / 32] >> (31 - i % 32)) & 1U, 1);
}

uint32_t second_last_byte(const hdr_block &b)
{
    if (b.second_len < 8)
        return 0;
    uint32_t v = 0;
    for (uint32_t i = b.second_len - 8; i < b.second_len; i++)
        v = v << 1 | ((b.second[i / 32] >> (31 - i % 32)) & 1U);
    return v;
}

// Mean absolute luma gradient of each CTU row: how much a row costs.
std::vector<double> row_activity(const source_bytes &y, unsigned w, unsigned h)
{
    std::vector<double> act((h + 63) / 64, 0.0);
    for (unsigned r = 0; r < act.size(); r++) {
        uint64_t sum = 0, n = 0;
        for (unsigned yy = r * 64; yy < std::min(h, r * 64 + 64); yy++)
            for (unsigned x = 1; x < w; x++) {
                const uint8_t *p = &y[(size_t)yy * w + x];
                sum += (uint64_t)std::abs((int)p[0] - (int)p[-1]);
                if (yy > 0)
                    sum += (uint64_t)std::abs((int)p[0] - (int)p[-(long)w]);
                n++;
            }
        act[r] = n ? (double)sum / (double)n + 1.0 : 1.0;
    }
    return act;
}

// The QP of every 16x16 block. The row control (rate-control word 22 bits
// 0-3, at most that many steps) moves a CTU row from the frame QP toward
// its share of the row target, feed-forward: a row whose activity is k
// times the mean needs about k times the bits at one QP, which 6 log2 k
// steps undo. ROI regions then apply (the first enabled region holding the
// block's centre: absolute QP or an offset), then the QP map (one byte per
// block, rows of ceil(width / 512) * 32 bytes: bit 7 absolute, bits 0-6
// the QP or a two's complement offset), all within the frame's QP range.
bool block_qps(hw_vedu_task *t, frame_io &io, unsigned w, unsigned h, int qp, int qmin, int qmax,
               const source_bytes &src, std::vector<int> &out)
{
    unsigned bw = (w + 15) / 16, bh = (h + 15) / 16;
    out.assign((size_t)bw * bh, qp);
    unsigned row_delta = io.r32(0x058) & 0xF;
    if (row_delta) {
        std::vector<double> act = row_activity(src, w, h);
        double mean = 0;
        for (double a : act)
            mean += a;
        mean /= (double)act.size();
        for (unsigned by = 0; by < bh; by++) {
            int d = (int)std::lround(6.0 * std::log2(act[by / 4] / mean));
            d = std::max(-(int)row_delta, std::min((int)row_delta, d));
            for (unsigned bx = 0; bx < bw; bx++)
                out[(size_t)by * bw + bx] = qp + d;
        }
    }
    uint32_t roi = io.r32(0x380);
    bool skip_pic = (roi >> 16) & 1;
    if (((roi >> 24) & 1) && !skip_pic) {
        for (unsigned by = 0; by < bh; by++)
            for (unsigned bx = 0; bx < bw; bx++) {
                unsigned cx = bx * 16 + 8, cy = by * 16 + 8;
                for (unsigned k = 0; k < 8; k++) {
                    if (!((roi >> k) & 1))
                        continue;
                    uint32_t size = io.r32(0x38C + 4 * k), start = io.r32(0x3AC + 4 * k);
                    unsigned x0 = (start & 0xFFF) * 16, y0 = ((start >> 16) & 0xFFF) * 16;
                    unsigned rw = (size & 0x1FFF) * 16, rh = ((size >> 16) & 0x1FFF) * 16;
                    if (cx < x0 || cy < y0 || cx >= x0 + rw || cy >= y0 + rh)
                        continue;
                    int v = (int)(io.r8(0x384 + k) & 0x7F);
                    int &q = out[(size_t)by * bw + bx];
                    q = ((roi >> (8 + k)) & 1) ? v : q + ((v ^ 0x40) - 0x40);
                    break;
                }
            }
    }
    if ((io.r32(0x03C) >> 16) & 1) {
        uint32_t pitch = (w + 511) / 512 * 32;
        std::vector<uint8_t> map((size_t)pitch * bh);
        if (hw_vedu_read(t, io.r64(0x9F8), map.data(), map.size()))
            return false;
        for (unsigned by = 0; by < bh; by++)
            for (unsigned bx = 0; bx < bw; bx++) {
                uint8_t m = map[(size_t)by * pitch + bx];
                int &q = out[(size_t)by * bw + bx];
                q = (m & 0x80) ? (m & 0x7F) : q + (((m & 0x7F) ^ 0x40) - 0x40);
            }
    }
    for (int &q : out)
        q = std::max(qmin, std::min(qmax, q));
    return true;
}

void count(hw_vedu_h265 *b, uint32_t hw_vedu_h265_stats::*field)
{
    std::lock_guard<std::mutex> g(b->lock);
    b->st.*field += 1;
}

// A frame's working buffers, taken from the body's idle ones for as long as
// the frame codes.
struct bufs_lease {
    hw_vedu_h265 *b;
    std::unique_ptr<frame_bufs> f;
    explicit bufs_lease(hw_vedu_h265 *body) : b(body)
    {
        std::lock_guard<std::mutex> g(b->lock);
        if (!b->idle.empty()) {
            f = std::move(b->idle.back());
            b->idle.pop_back();
        }
        if (!f)
            f = std::make_unique<frame_bufs>();
    }
    ~bufs_lease()
    {
        std::lock_guard<std::mutex> g(b->lock);
        b->idle.push_back(std::move(f));
    }
    bufs_lease(const bufs_lease &) = delete;
    bufs_lease &operator=(const bufs_lease &) = delete;
};

uint32_t run_frame(hw_vedu_h265 *b, hw_vedu_task *t)
{
    frame_io io{t};
    uint32_t r018 = io.r32(0x018);
    unsigned w = io.r16(0x404) + 1, h = io.r16(0x406) + 1;
    unsigned slice_code = (r018 >> 10) & 3;
    bool intra = io.r16(0x43A) == 0x2601;
    bool nv21 = (io.r32(0x208) >> 10) & 1;
    // A refresh start: its window begins at CTU 0 and the image carries the
    // I-slice block (a picture of the cycle without it stays P).
    bool refresh_all = !intra && (io.r32(0x230) & 0x3FFFF) != 0 && (io.r32(0x22C) & 0x3FFFF) == 0 &&
                       io.r16(0x466) != 0;
    bool skip_pic = (io.r32(0x380) >> 16) & 1;
    uint32_t split = io.r8(0x216);
    unsigned ctb_rows = (h + 63) / 64, ctb_cols = (w + 63) / 64;
    unsigned slices = 1, rows_per_slice = ctb_rows;
    bool refuse = io.r32(0x400) != 0 || ((r018 >> 24) & 3) || ((io.r32(0x208) >> 6) & 0xF) == 10 ||
                  ((io.r8(0x20C) >> 4) & 1) || slice_code == 2 || (w & 1) || (h & 1) || w < 64 || h < 64 ||
                  w > 8192 || h > 8192;
    if (split & 2) {
        if (!(split & 1))
            refuse = true;  // split by bytes: libx265 splits by rows only
        else {
            rows_per_slice = std::min(ctb_rows, (unsigned)io.r16(0x214) + 1);
            slices = (ctb_rows + rows_per_slice - 1) / rows_per_slice;
        }
    }
    // Several tiles are refused: libx265 codes no tiles. Several slices are
    // coded as libx265's slices (see the set-up), which it cuts only with
    // wavefronts on: a slice of one CTU row is then the same data as
    // without them; a slice of more rows ends a substream at every row,
    // and its data is re-coded into one substream (<hw/h265_recode.h>),
    // which the stream's PPS, without wavefronts, describes. libx265 spreads
    // the rows evenly over its slices, so a split maps onto them only when
    // it divides the picture's CTU rows. Coding each slice band as a
    // picture of its own would give valid intra and entropy data, but a P
    // picture's motion vectors may then reach past the band's edge onto
    // libx265's padding, where a decoder reads the neighbouring band. libx265
    // turns wavefronts, and with them its slices, off for a picture of fewer
    // than three CTU columns, and makes at most 15 slices.
    if (slices > kMaxLibSlices || (slices > 1 && (ctb_rows % rows_per_slice != 0 || ctb_cols < 3))) {
        fprintf(stderr,
                "vedu h265: %u slices of %u CTU rows asked in %u x %u CTUs; libx265 codes several slices of whole "
                "rows dividing the picture's rows, in three columns or more, at most 15\n",
                slices, rows_per_slice, ctb_cols, ctb_rows);
        refuse = true;
    }
    if (refuse) {
        count(b, &hw_vedu_h265_stats::refused);
        return HW_VEDU_ST_WR_ERR;
    }
    unsigned qp = (io.r32(0x04C) >> 10) & 0x3F;
    uint32_t range = io.r32(0x050);
    unsigned qmin = range & 0x3F, qmax = (range >> 8) & 0x3F;
    if (qmax > 51)
        qmax = 51;
    if (qmin > qmax)
        qmin = qmax;
    qp = qp < qmin ? qmin : qp > qmax ? qmax : qp;
    settings cfg{};
    cfg.width = w;
    cfg.height = h;
    cfg.slices = slices;
    cfg.sao = ((r018 >> 6) & 1) && ((r018 >> 7) & 1);
    cfg.deblock_off = io.r8(0x675) & 3 ? 1 : 0;
    cfg.tdepth = ((io.r8(0x844) >> 5) & 1) | (io.r8(0x8D4) & 1);
    cfg.merge = io.r8(0x439) & 7;
    if (cfg.merge < 1 || cfg.merge > 5)
        cfg.merge = 5;
    auto s4 = [](uint32_t v) { return (int)((v & 0xF) ^ 8) - 8; };
    auto s5 = [](uint32_t v) { return (int)((v & 0x1F) ^ 0x10) - 0x10; };
    cfg.tc = s4(io.r8(0x674) >> 4);
    cfg.beta = s4(io.r8(0x674));
    cfg.cr = s5(io.r32(0x04C));
    cfg.cb = s5(io.r32(0x04C) >> 5);

    uint64_t rec_y = io.r64(0x980), rec_c = io.r64(0x988);
    uint32_t rec_ys = io.r16(0xB90), rec_cs = io.r16(0xB92);
    bufs_lease lease(b);
    frame_bufs &bufs = *lease.f;
    std::shared_ptr<chain> c;
    std::unique_lock<std::mutex> chain_lock;  // c's lock, from here to the frame's end
    size_t ref_idx = 0;
    bool have_ref = false;  // bufs.ref holds this frame's reference
    pic_rec pr{};
    pr.qp = (int)qp;
    if (slice_code == 0 && !intra)
        intra = true;
    uint32_t chn = io.r8(0x556);
    if (intra) {
        // After an IDR picture nothing of the channel before it is referenced.
        std::vector<std::shared_ptr<chain>> dropped;
        {
            std::lock_guard<std::mutex> g(b->lock);
            for (auto it = b->by_rec.begin(); it != b->by_rec.end();) {
                if (it->second.chn != chn) {
                    ++it;
                    continue;
                }
                if (std::find(dropped.begin(), dropped.end(), it->second.c) == dropped.end())
                    dropped.push_back(it->second.c);
                it = b->by_rec.erase(it);
            }
        }
        // The sources of a chain nobody else holds any more become the new
        // chain's: same sizes, so the next frames neither allocate nor clear
        // their source buffers. The chain closes its encoder here, outside
        // the body's lock.
        for (std::shared_ptr<chain> &d : dropped) {
            if (d.use_count() != 1)
                continue;
            std::lock_guard<std::mutex> g(d->lock);
            for (pic_rec &p : d->hist)
                if (!p.i420.empty() && bufs.spare.size() < kSpareSources)
                    bufs.spare.push_back(std::move(p.i420));
        }
        dropped.clear();
        pr.type = X265_TYPE_IDR;
        c = new_chain(cfg);
        if (!c) {
            fprintf(stderr, "vedu h265: libx265 could not be set up for %ux%u\n", w, h);
            count(b, &hw_vedu_h265_stats::refused);
            return HW_VEDU_ST_WR_ERR;
        }
        chain_lock = std::unique_lock<std::mutex>(c->lock);
    } else {
        uint64_t ref_y = io.r64(0x940), ref_c = io.r64(0x948);
        uint64_t ref_hash = 0;
        {
            std::lock_guard<std::mutex> g(b->lock);
            auto it = b->by_rec.find(ref_y);
            // A skip picture is not coded by the chain, so its SAO setting
            // may differ from the chain's.
            settings want = cfg;
            if (skip_pic && it != b->by_rec.end())
                want.sao = it->second.c->cfg.sao;
            if (it == b->by_rec.end() || !(it->second.c->cfg == want)) {
                b->st.refused++;
                return HW_VEDU_ST_WR_ERR;
            }
            c = it->second.c;
            ref_idx = it->second.idx;
            ref_hash = it->second.hash;
        }
        // The reference as stored is read whole and checked against what
        // the body wrote there; only a skip picture, which shows it, keeps
        // a copy (the others are predicted from the chain's own picture).
        uint64_t got;
        if (skip_pic) {
            if (!read_recon(t, bufs, ref_y, io.r16(0xB8A), ref_c, io.r16(0xB88), w, h))
                return 0;
            have_ref = true;
            got = picture_hash(bufs.ref.data(), bufs.ref.data() + (size_t)w * h, w, h);
        } else {
            bytes_hash hs(kPictureSeed);
            auto add = [&](const uint8_t *p, size_t pitch, unsigned n) { hs.add_rows(p, pitch, w, n); };
            if (!read_rows(t, ref_y, io.r16(0xB8A), w, h, bufs.span, add) ||
                !read_rows(t, ref_c, io.r16(0xB88), w, h / 2, bufs.span, add))
                return 0;
            got = hs.done();
        }
        if (got != ref_hash) {
            fprintf(stderr, "vedu h265: reference buffer 0x%llx changed since it was written\n",
                    (unsigned long long)ref_y);
            count(b, &hw_vedu_h265_stats::driver_faults);
        }
        chain_lock = std::unique_lock<std::mutex>(c->lock);
        pr.type = refresh_all ? X265_TYPE_I : X265_TYPE_P;
        if (skip_pic) {
            refresh_all = false;
        } else if (ref_idx + 1 != c->coded) {
            // A reference further back: a new encoder replays the chain up
            // to it, so that its state is the one the decoder has.
            std::shared_ptr<chain> n = new_chain(cfg);
            if (!n) {
                count(b, &hw_vedu_h265_stats::refused);
                return HW_VEDU_ST_WR_ERR;
            }
            std::unique_lock<std::mutex> n_lock(n->lock);
            for (size_t i = 0; i <= ref_idx; i++) {
                if (c->hist[i].i420.empty()) {
                    count(b, &hw_vedu_h265_stats::refused);
                    return HW_VEDU_ST_WR_ERR;
                }
                encode(*n, c->hist[i], bufs.out);
                if (!bufs.out.ok) {
                    count(b, &hw_vedu_h265_stats::refused);
                    return HW_VEDU_ST_WR_ERR;
                }
                n->hist.push_back(c->hist[i]);
            }
            count(b, &hw_vedu_h265_stats::replays);
            // Coding goes on from the new chain; the old one is let go
            // before it may be freed.
            chain_lock.swap(n_lock);
            n_lock.unlock();
            c = n;
        }
    }
    // The frame is coded from here on: its length is known (every CTU of
    // the picture), so the clock may run on to its end while libx265 works.
    hw_vedu_expect_ctus(t, ctb_rows * ctb_cols);
    // The source: a skip picture shows its reference.
    skip_pic = skip_pic && have_ref;
    pr.i420 = source_buffer(bufs, (size_t)w * h * 3 / 2);
    if (skip_pic) {
        hw_vedu_nv_to_i420(bufs.ref.data(), w, h, false, pr.i420.data());
    } else if (!read_nv(t, bufs, io.r64(0x908), io.r16(0xB82), io.r64(0x918), io.r16(0xB80), w, h, nv21,
                        pr.i420.data())) {
        return 0;
    }
    std::vector<int> block_qp;
    if (skip_pic) {
        // Skip CUs code no QP: every block keeps the slice's.
        block_qp.assign((size_t)((w + 15) / 16) * ((h + 15) / 16), (int)qp);
    } else if (!block_qps(t, io, w, h, (int)qp, (int)qmin, (int)qmax, pr.i420, block_qp)) {
        return 0;
    }
    if (rows_per_slice > 1 && slices > 1 &&
        std::any_of(block_qp.begin(), block_qp.end(), [&](int q) { return q != (int)qp; })) {
        // libx265 predicts the QP of each further row of a slice from the
        // slice QP, one substream does from the row above; a CU without
        // residual there carries no delta to make up the difference, and
        // the block would be deblocked otherwise than libx265 reconstructed
        // it. Slices of several rows are coded at the frame QP.
        if (!c->flat_qp_logged)
            fprintf(stderr, "vedu h265: slices of %u CTU rows: block QPs (row control, ROI, QP map) are not applied, "
                            "every block at QP %u\n", rows_per_slice, qp);
        c->flat_qp_logged = true;
        block_qp.assign(block_qp.size(), (int)qp);
    }
    for (int q : block_qp)
        if (q != (int)qp) {
            pr.offsets.resize(block_qp.size());
            for (size_t i = 0; i < block_qp.size(); i++)
                pr.offsets[i] = (float)(block_qp[i] - (int)qp);
            break;
        }
    coded &out = bufs.out;
    if (skip_pic) {
        // The image's strings around slice data of skip CUs, per slice.
        out.units.assign(slices, {});
        out.luma = pr.i420.data();
        out.u = out.luma + (size_t)w * h;
        out.v = out.u + (size_t)(w / 2) * (h / 2);
        out.u_pitch = out.v_pitch = w / 2;
        for (uint32_t &n : out.cu_own)
            n = 0;
        out.ok = true;
    } else {
        encode(*c, pr, out);
    }
    if (!out.ok || out.units.size() != slices) {
        fprintf(stderr, "vedu h265: libx265 gave %zu slices for %u\n", out.units.size(), slices);
        count(b, &hw_vedu_h265_stats::model_faults);
        return HW_VEDU_ST_FATAL;
    }

    // The slices, rebuilt around the image's strings.
    bool use_i_block = refresh_all;
    hdr_block blk = read_block(io, use_i_block ? 0x464 : 0x43C);
    bool idr = intra;
    bool dropped = (second_last_byte(read_block(io, 0x43C)) & 8) != 0;
    unsigned nal_type = idr ? 19 : dropped ? 0 : 1;
    unsigned abits = 0;
    while ((1U << abits) < ctb_rows * ctb_cols)
        abits++;
    std::vector<uint8_t> &stream = bufs.stream;
    stream.clear();
    std::vector<uint32_t> lens, infos;
    lens.reserve(out.units.size());
    infos.reserve(out.units.size());
    bool mismatch = false;
    for (size_t i = 0; i < out.units.size(); i++) {
        const std::vector<uint8_t> &u = out.units[i];
        if (!skip_pic && u.size() < 3) {
            count(b, &hw_vedu_h265_stats::model_faults);
            return HW_VEDU_ST_FATAL;
        }
        std::vector<uint8_t> &rb = bufs.rb;
        x_slice xs;
        if (skip_pic) {
            unsigned row0 = (unsigned)i * rows_per_slice;
            rb = skip_slice_data(coded_size(w), coded_size(h), row0, row0 + rows_per_slice, (int)qp, cfg.merge,
                                 (r018 >> 6) & 1, (r018 >> 7) & 1);
            xs.ok = true;
            xs.first = i == 0;
            xs.address = row0 * ctb_cols;
            xs.slice_type = 1;
            xs.qp = (int)qp;
            xs.sao_luma = (r018 >> 6) & 1;
            xs.sao_chroma = (r018 >> 7) & 1;
            xs.deblock_off = cfg.deblock_off;
            xs.num_l0 = 1;
            xs.merge = cfg.merge;
        } else {
            unescape_into(rb, u.data() + 2, u.size() - 2);
            xs = parse_slice(rb, (u[0] >> 1) & 0x3F, c->sets);
        }
        if (!xs.ok) {
            fprintf(stderr, "vedu h265: libx265's slice header could not be read\n");
            count(b, &hw_vedu_h265_stats::model_faults);
            return HW_VEDU_ST_FATAL;
        }
        // Slice i starts at its row; libx265's data holds a substream per
        // row of the slice.
        unsigned first_ctu = (unsigned)i * rows_per_slice * ctb_cols;
        unsigned slice_rows = std::min(rows_per_slice, ctb_rows - (unsigned)i * rows_per_slice);
        if (xs.first != (i == 0) || (i > 0 && xs.address != first_ctu) ||
            (!skip_pic && xs.entry_points + 1 != (slices > 1 ? slice_rows : 1U))) {
            fprintf(stderr, "vedu h265: libx265's slice %zu starts at CTU %u with %u substreams, not at CTU %u\n", i,
                    xs.first ? 0 : xs.address, xs.entry_points + 1, first_ctu);
            count(b, &hw_vedu_h265_stats::model_faults);
            return HW_VEDU_ST_FATAL;
        }
        unsigned want_type = (idr || refresh_all) ? 2 : 1;
        if (xs.slice_type != want_type || (int)qp != xs.qp || xs.sao_luma != ((r018 >> 6) & 1) ||
            xs.sao_chroma != ((r018 >> 7) & 1) ||
            xs.deblock_off != cfg.deblock_off || (want_type != 2 && (xs.num_l0 != 1 || xs.merge != cfg.merge ||
                                                                     xs.cabac_init != 0)))
            mismatch = true;
        if (!skip_pic && xs.entry_points > 0) {
            // One substream for the slice, the same syntax values.
            hw_h265_slice_shape sh = shape_of(c->sets, xs, ctb_rows * ctb_cols);
            std::vector<uint8_t> &one = bufs.one;
            one.clear();
            const char *why = hw_h265_recode_rows(&sh, rb.data() + xs.data_off, rb.size() - xs.data_off, &one, nullptr);
            if (why) {
                fprintf(stderr, "vedu h265: slice %zu of libx265 could not be re-coded: %s\n", i, why);
                b->st.model_faults++;
                return HW_VEDU_ST_FATAL;
            }
            rb.resize(xs.data_off);
            rb.insert(rb.end(), one.begin(), one.end());
        }
        bit_writer bw;
        bw.out.swap(bufs.head);
        bw.out.clear();
        bw.put(nal_type << 1, 8);
        bw.put(1, 8);
        bw.put(xs.first, 1);
        bw.put(blk.first, blk.first_len);
        if (!xs.first)
            bw.put(xs.address, abits);
        put_string(bw, blk.second, blk.second_len > 256 ? 256 : blk.second_len);
        bw.align_one();
        // The record: start code, the unit's two header bytes, then the
        // rebuilt slice header and libx265's slice data as one escaped
        // payload, padded with zeros to 64 bytes.
        size_t at = stream.size();
        const uint8_t start[6] = {0, 0, 0, 1, bw.out[0], bw.out[1]};
        stream.insert(stream.end(), start, start + 6);
        unsigned zeros = 0;
        escape_append(stream, bw.out.data() + 2, bw.out.size() - 2, zeros);
        escape_append(stream, rb.data() + xs.data_off, rb.size() - xs.data_off, zeros);
        bw.out.swap(bufs.head);
        size_t rec_len = stream.size() - at;
        uint32_t pad = (uint32_t)((64 - rec_len % 64) % 64);
        stream.resize(stream.size() + pad, 0);
        lens.push_back((uint32_t)(rec_len + pad));
        uint32_t info = pad | (idr ? 5U : 1U) << 25 | (dropped ? 2U : 1U) << 28;
        if (i + 1 == out.units.size())
            info |= 1U << 31;
        infos.push_back(info);
    }
    if (mismatch) {
        fprintf(stderr, "vedu h265: libx265's slice header differs from the image's values\n");
        count(b, &hw_vedu_h265_stats::model_faults);
    }
    hw_vedu_ctus(t, ctb_rows * ctb_cols);

    // Room in the ring: from wr_head up to rd_tail, keeping 64 bytes free.
    uint64_t pos = io.r64(0x9C8), wh_addr = io.r64(0x9D0), rt_addr = io.r64(0x9D8);
    uint32_t wr_head = 0, rd_tail = 0;
    if (hw_vedu_read(t, wh_addr, &wr_head, 4) || hw_vedu_read(t, rt_addr, &rd_tail, 4))
        return 0;
    uint32_t buf_len = io.r32(0x4D8) / 2;
    int64_t room = rd_tail > wr_head ? (int64_t)rd_tail - wr_head - 64 : (int64_t)rd_tail + buf_len - wr_head - 64;
    if (buf_len < 64 || wr_head >= 2 * buf_len || (int64_t)stream.size() > room || (wr_head % buf_len) != wr_head) {
        count(b, &hw_vedu_h265_stats::buf_full);
        // The reconstruction is not written either: the frame is lost.
        hw_vedu_set_reg(t, 0x37C0, 0);
        return HW_VEDU_ST_EOP | HW_VEDU_ST_BUF_FULL;
    }
    if (hw_vedu_write(t, pos, stream.data(), stream.size()))
        return 0;
    uint32_t new_head = wr_head + (uint32_t)stream.size();
    if (hw_vedu_write(t, wh_addr, &new_head, 4))
        return 0;
    for (size_t i = 0; i < kMaxSlices; i++) {
        hw_vedu_set_reg(t, 0x3850 + 4 * (uint32_t)i, i < lens.size() ? lens[i] : 0);
        hw_vedu_set_reg(t, 0x3890 + 4 * (uint32_t)i, i < infos.size() ? infos[i] : 0);
    }
    hw_vedu_set_reg(t, 0x37C0, (uint32_t)stream.size());

    // The reconstruction, stored as NV12: the luma plane as libx265 gave
    // it, the chroma planes joined into pairs.
    const uint8_t *rec_luma = out.luma;
    bufs.chroma.resize((size_t)w * (h / 2));
    for (unsigned y = 0; y < h / 2; y++)
        hw_join_pairs(out.u + (size_t)y * out.u_pitch, out.v + (size_t)y * out.v_pitch, w / 2,
                      bufs.chroma.data() + (size_t)y * w);
    if (hw_vedu_write_rows(t, rec_y, rec_ys, rec_luma, w, h) ||
        hw_vedu_write_rows(t, rec_c, rec_cs, bufs.chroma.data(), w, h / 2))
        return 0;

    // Statistics of what was coded.
    // QPs of the 8x8 blocks (each 16x16 block's QP for its four).
    uint32_t bw16 = (w + 15) / 16, blocks8 = 0, qsum = 0, hist[52] = {};
    int qlo = 51, qhi = 0;
    for (unsigned y8 = 0; y8 < (h + 7) / 8; y8++)
        for (unsigned x8 = 0; x8 < (w + 7) / 8; x8++) {
            int q = block_qp[(y8 / 2) * bw16 + x8 / 2];
            qsum += (uint32_t)q;
            hist[q]++;
            qlo = std::min(qlo, q);
            qhi = std::max(qhi, q);
            blocks8++;
        }
    hw_vedu_set_reg(t, 0x3B2C, qsum & 0x3FFFFFF);
    hw_vedu_set_reg(t, 0x3B30, (uint32_t)qhi << 8 | (uint32_t)qlo);
    for (uint32_t q = 0; q < 52; q++)
        hw_vedu_set_reg(t, 0x3BC0 + 4 * q, hist[q] & 0x1FFFFF);
    // Squared errors per 64x64 block, from which the frame's and the
    // regions' follow (the regions' corners are whole blocks).
    const unsigned bw64 = (w + 63) / 64, bh64 = (h + 63) / 64;
    block_sse(pr.i420.data(), rec_luma, w, h, bufs.sse);
    uint64_t sse = blocks_sum(bufs.sse, bw64, 0, 0, bw64, bh64);
    // CUs coded with their own prediction, by size (the encoder weighs them
    // by area to tell a flat picture from a busy one).
    hw_vedu_set_reg(t, 0x3B04, out.cu_own[0] & 0xFFFF);
    hw_vedu_set_reg(t, 0x3AE4, out.cu_own[1] & 0x1FFFF);
    hw_vedu_set_reg(t, 0x3AC4, out.cu_own[2] & 0x7FFFF);
    hw_vedu_set_reg(t, 0x3AE8, out.cu_own[3] & 0x7FFFF);
    hw_vedu_set_reg(t, 0x3EC4, blocks8);
    hw_vedu_set_reg(t, 0x3EC8, (uint32_t)((sse / blocks8) & 0x7FFF));
    // The eight SSE regions, corners in 64-pixel units, inclusive.
    for (uint32_t i = 0; i < 8; i++) {
        uint32_t a = io.r32(0xB00 + 8 * i), e = io.r32(0xB04 + 8 * i);
        unsigned x0 = (a & 0xFFFF) * 64, y0 = (a >> 16) * 64, x1 = ((e & 0xFFFF) + 1) * 64, y1 = ((e >> 16) + 1) * 64;
        uint64_t v = 0;
        if (x0 < x1 && y0 < y1 && x0 < w && y0 < h)
            v = blocks_sum(bufs.sse, bw64, x0 / 64, y0 / 64, (std::min(x1, w) + 63) / 64, (std::min(y1, h) + 63) / 64);
        hw_vedu_set_reg(t, 0x3ED0 + 4 * i, v > 0xFFFFFFFFULL ? 0xFFFFFFFFU : (uint32_t)v);
    }

    // The chain goes on from this picture; its buffer now holds it. Sources
    // far back are dropped (a replay that needs one is refused); their
    // buffers take the next frames' sources.
    auto keep_spare = [&bufs](source_bytes &v) {
        source_bytes old;
        old.swap(v);
        if (bufs.spare.size() < kSpareSources)
            bufs.spare.push_back(std::move(old));
    };
    pr.recon_hash = picture_hash(rec_luma, bufs.chroma.data(), w, h);
    std::lock_guard<std::mutex> g(b->lock);
    if (skip_pic) {
        // The buffer holds the reference's picture again: a P picture
        // predicted from it goes on from that picture of the chain.
        b->by_rec[rec_y] = key{c, ref_idx, pr.recon_hash, chn};
        keep_spare(pr.i420);
    } else {
        if (c->hist.size() >= kMaxHistory)
            keep_spare(c->hist[c->hist.size() - kMaxHistory].i420);
        uint64_t hash = pr.recon_hash;
        c->hist.push_back(std::move(pr));
        b->by_rec[rec_y] = key{c, c->hist.size() - 1, hash, chn};
    }
    // Buffers a driver no longer uses keep their chains alive: beyond a
    // bound, the lowest-addressed other buffer is forgotten (a P picture
    // that names it is then refused).
    while (b->by_rec.size() > kMaxBuffers) {
        auto it = b->by_rec.begin();
        if (it->first == rec_y)
            ++it;
        b->by_rec.erase(it);
    }
    b->st.frames++;
    return HW_VEDU_ST_EOP;
}

bool body_claims(void *ctx, const uint8_t *image)
{
    (void)ctx;
    return claims(nullptr, image);
}

uint32_t body_run(void *ctx, hw_vedu_task *t)
{
    return run_frame(static_cast<hw_vedu_h265 *>(ctx), t);
}

}  // namespace

hw_vedu_h265 *hw_vedu_h265_create(void) { return new hw_vedu_h265; }

void hw_vedu_h265_destroy(hw_vedu_h265 *b) { delete b; }

hw_vedu_body hw_vedu_h265_body(hw_vedu_h265 *b) { return hw_vedu_body{b, body_claims, body_run}; }

hw_vedu_h265_stats hw_vedu_h265_get_stats(hw_vedu_h265 *b)
{
    std::lock_guard<std::mutex> g(b->lock);
    return b->st;
}

int hw_vedu_h265_slice_shape(const uint8_t *sps, size_t sps_len, const uint8_t *pps, size_t pps_len,
                             const uint8_t *slice, size_t slice_len, hw_h265_slice_shape *shape,
                             std::vector<uint8_t> *data)
{
    if (!sps || !pps || !slice || !shape || !data || sps_len < 3 || pps_len < 3 || slice_len < 3)
        return -1;
    x_sets x;
    parse_sps(unescape(sps + 2, sps_len - 2), x);
    if (!x.ok)
        return -1;
    parse_pps(unescape(pps + 2, pps_len - 2), x);
    if (!x.ok)
        return -1;
    std::vector<uint8_t> rb = unescape(slice + 2, slice_len - 2);
    x_slice xs = parse_slice(rb, (slice[0] >> 1) & 0x3F, x);
    if (!xs.ok)
        return -1;
    unsigned ctb = 1U << x.ctb_log2;
    unsigned total = ((x.width + ctb - 1) / ctb) * ((x.height + ctb - 1) / ctb);
    *shape = shape_of(x, xs, total);
    data->assign(rb.begin() + (long)xs.data_off, rb.end());
    return 0;
}
