// JPEG decoder core model: top and CVDR blocks around the engine-model
// base, and a task body that rebuilds the picture's JPEG from the core's
// registers and decodes it with libjpeg-turbo.
#include <hw/jpegd_core.h>
#include <hw/jpeg_subctrl.h>

#include <hw/pixel_rows.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <jpeglib.h>

namespace {

// Base registers inside each decoder block.
constexpr uint32_t R_START = 0x00, R_SIZE = 0x10, R_STR_HI = 0x20, R_STR_LO = 0x24, R_END_HI = 0x28,
                   R_END_LO = 0x2C, R_LUMA = 0x30, R_LUMA_W = 0x34, R_CHROMA = 0x38, R_CHROMA_W = 0x3C,
                   R_OUT = 0x50, R_SAMPLING = 0x5C, R_RESTART = 0x60, R_TIMEOUT = 0x70, R_QT = 0x200, R_DC = 0x300,
                   R_AC_MIN = 0x340, R_AC_OFF = 0x380, R_AC_SYM = 0x400, R_CYCLES = 0x840;
constexpr uint32_t B_STATUS = 0xF00, B_RAW = 0xF04, B_MASK = 0xF08, B_CLEAR = 0xF0C, B_ERROR = 0xF10,
                   B_CLOCK = 0xF14, B_RESET = 0xF18;
constexpr uint32_t RAW_DONE = 0x1, RAW_ERR = 0x4, RAW_BUS = 0x10;
// Error codes of the base's error register.
constexpr uint32_t E_DEC = 1, E_OVERSTREAM = 2, E_OVERTIME = 3, E_BUS_RD = 0x10, E_BUS_WR = 0x11;
// Top block, per core at 0x60 * decoder id.
constexpr uint32_t T_CLOCK = 0x200, T_RESET = 0x204, T_CLEAR = 0x210, T_MASK = 0x214, T_STATUS = 0x218,
                   T_OUT_HI = 0x21C, T_STR_HI = 0x220, T_RD_ID = 0x224, T_WR_ID = 0x230, T_CORE_END = 0x260;
constexpr uint32_t T_CVDR_CLEAR = 0x44, T_CVDR_MASK = 0x48, T_CVDR_STATUS = 0x4C;
constexpr uint32_t C_PORT_WR0 = 0x1370, C_PORT_WR1 = 0x1380, C_PORT_RD0 = 0x1570, C_PORT_RD1 = 0x1580;
constexpr uint32_t PORT_DRAIN = 1u << 25, PORT_OK = 1u << 24;
constexpr uint64_t MAX_STREAM = 64u << 20;

// A status word whose written value shows after a number of reads.
using delayed = hw_jpeg_delayed;

struct jdma {
    hw_jpegd *j;
    unsigned core;
};

// The decoder's errors: a fatal one leaves the decode through `jump`; a
// warning (damaged data the decoder worked around) fails the picture at
// its end, as the library's planar decode fails it.
struct group_sink;
struct jerr {
    jpeg_error_mgr pub;
    jmp_buf jump;
    bool warned;
    const group_sink *sink;  // ended when the decoder fails
};

void on_error(j_common_ptr c) { longjmp(reinterpret_cast<jerr *>(c->err)->jump, 1); }
void on_message(j_common_ptr c, int level)
{
    if (level < 0)
        reinterpret_cast<jerr *>(c->err)->warned = true;
}
void no_output(j_common_ptr) {}

// What a core's task body reuses picture after picture (only that core's
// task touches it): the header reader and what it read of the last header
// it took, the decoder and its error manager (made once, as the library's
// own planar decode keeps its handle; a picture that fails leaves them to
// be made again), the rebuilt header and file (which only grows: the
// stream read overwrites what it holds), the decoded row groups and the
// planes a sampling conversion needs whole.
struct jscratch {
    tjhandle tj = nullptr;
    jpeg_decompress_struct dec;
    jerr err;
    bool dec_made = false;
    std::vector<uint8_t> head, read_head, jpeg, pl[3], chroma, group[3];
    int read_w = 0, read_h = 0, read_subsamp = -1;
    std::vector<JSAMPROW> rows[3], direct;
    void drop_decoder()
    {
        if (dec_made)
            jpeg_destroy_decompress(&dec);
        dec_made = false;
    }
    ~jscratch()
    {
        drop_decoder();
        if (tj)
            tjDestroy(tj);
    }
};

struct jcore {
    delayed clk, rst;
    uint32_t mask = 0xF;
    int polls[3] = {0, 0, 0};
    hw_engine_dma_fn fn = nullptr;
    void *fn_ctx = nullptr;
    uint32_t sid = 0;
    hw_jpegd_fault_kind force = HW_JPEGD_FORCE_NONE;
    unsigned force_count = 0;
    bool deny = false;  // the next access faults (output beyond its window)
    hw_jpegd_stats stats{};
    jdma dma{};
    std::shared_ptr<jscratch> scratch = std::make_shared<jscratch>();  // set once, at creation
};

struct jpair {
    hw_regbank *top = nullptr, *cvdr = nullptr;
    uint32_t cvdr_mask = 0x1F;
    delayed port[4];  // write 0, write 1, read 0, read 1
};

struct pair_ctx {
    hw_jpegd *j;
    unsigned pair;
};

}  // namespace

struct hw_jpegd {
    hw_jpegd_config cfg{};
    hw_engine_model *m = nullptr;
    // The top and CVDR state and the cores' records are kept under the
    // base's lock (`locked`): one lock for the whole model.
    std::vector<jcore> cores;
    std::vector<jpair> pairs;
    std::vector<pair_ctx> hooks;  // the banks' hook contexts, one per pair
};

namespace {

// Runs f() under the model's lock (the base's). The top and CVDR state,
// the handshakes and the counters are the model's own, which the base's
// threads never look at: they are woken only when f wrote a base
// register (a clock, reset, mask or clear reaching the core).
template <class F> void locked(hw_jpegd *j, F f)
{
    hw_engine_locked_quiet(j->m, [](void *c) { (*static_cast<F *>(c))(); }, &f);
}

// A write of a register the base models (the lock held).
void base_write(hw_jpegd *j, unsigned core, uint32_t off, uint32_t v) { hw_engine_write_locked(j->m, core, off, v); }

// The base's mask from the core's and the pair's masks: done, the three
// error kinds (enabled while any is unmasked), bus errors (the same).
void sync_mask(hw_jpegd *j, unsigned core)
{
    const jcore &c = j->cores[core];
    const jpair &p = j->pairs[core / 2];
    uint32_t m = 0;
    if (c.mask & HW_JPEGD_ST_FINISHED)
        m |= RAW_DONE;
    if ((c.mask & 0xE) == 0xE)
        m |= RAW_ERR;
    if ((p.cvdr_mask & 0x3) == 0x3)
        m |= RAW_BUS;
    base_write(j, core, B_MASK, m);
}

uint32_t core_status(hw_jpegd *j, unsigned core)
{
    hw_engine_state s = hw_engine_state_locked(j->m, core);
    uint32_t v = 0;
    if (s.int_raw & RAW_DONE)
        v |= HW_JPEGD_ST_FINISHED;
    if (s.int_raw & RAW_ERR)
        v |= s.error == E_OVERSTREAM ? HW_JPEGD_ST_OVERSTREAM
             : s.error == E_OVERTIME ? HW_JPEGD_ST_OVERTIME
                                     : HW_JPEGD_ST_DEC_ERR;
    return v;
}

uint32_t cvdr_status(hw_jpegd *j, unsigned pair)
{
    uint32_t v = 0;
    for (unsigned k = 0; k < 2; k++) {
        unsigned core = pair * 2 + k;
        if (core >= j->cores.size())
            break;
        hw_engine_state s = hw_engine_state_locked(j->m, core);
        if (s.int_raw & RAW_BUS)
            v |= s.error == E_BUS_WR ? HW_JPEGD_CVDR_WR_ERR : HW_JPEGD_CVDR_RD_ERR;
    }
    return v;
}

// Which core of the pair a per-core top offset belongs to.
bool core_reg(hw_jpegd *j, unsigned pair, uint64_t off, unsigned *core, uint32_t *reg)
{
    if (off < T_CLOCK || off >= T_CLOCK + 0x60 * 2)
        return false;
    unsigned d = (unsigned)((off - T_CLOCK) / 0x60);
    *core = pair * 2 + d;
    *reg = (uint32_t)(off - 0x60 * d);
    return *core < j->cores.size();
}

uint64_t top_read_locked(hw_regbank *bank, uint64_t off, pair_ctx *pc)
{
    hw_jpegd *j = pc->j;
    unsigned core;
    uint32_t reg;
    if (off == T_CVDR_STATUS)
        return cvdr_status(j, pc->pair);
    if (off == T_CVDR_MASK)
        return j->pairs[pc->pair].cvdr_mask;
    if (off == T_CVDR_CLEAR)
        return 0;
    if (core_reg(j, pc->pair, off, &core, &reg)) {
        jcore &c = j->cores[core];
        switch (reg) {
        case T_CLOCK:
            return c.clk.read();
        case T_RESET:
            return c.rst.read();
        case T_CLEAR:
            return 0;
        case T_MASK:
            return c.mask;
        case T_STATUS:
            return core_status(j, core);
        default:
            break;
        }
    }
    return hw_regbank_peek32(bank, off);
}

void top_write_locked(hw_regbank *bank, uint64_t off, uint32_t v, pair_ctx *pc)
{
    hw_jpegd *j = pc->j;
    unsigned core;
    uint32_t reg;
    if (off == T_CVDR_CLEAR) {
        // The status is the pair's: a clear by either core clears both.
        if (v & (HW_JPEGD_CVDR_RD_ERR | HW_JPEGD_CVDR_WR_ERR))
            for (unsigned k = 0; k < 2 && pc->pair * 2 + k < j->cores.size(); k++)
                base_write(j, pc->pair * 2 + k, B_CLEAR, RAW_BUS);
        return;
    }
    if (off == T_CVDR_MASK) {
        j->pairs[pc->pair].cvdr_mask = v & 0x1F;
        for (unsigned k = 0; k < 2 && pc->pair * 2 + k < j->cores.size(); k++)
            sync_mask(j, pc->pair * 2 + k);
        return;
    }
    if (core_reg(j, pc->pair, off, &core, &reg)) {
        jcore &c = j->cores[core];
        switch (reg) {
        case T_CLOCK:
            c.clk.change(v & 1, c.polls[HW_JPEGD_HS_CLOCK]);
            base_write(j, core, B_CLOCK, v & 1);
            hw_regbank_poke32(bank, off, v);
            return;
        case T_RESET:
            c.rst.change(v, c.polls[HW_JPEGD_HS_RESET]);
            if (v & 1)
                base_write(j, core, B_RESET, 1);
            return;
        case T_CLEAR: {
            uint32_t b = 0;
            if (v & HW_JPEGD_ST_FINISHED)
                b |= RAW_DONE;
            if (v & 0xE)
                b |= RAW_ERR;
            if (b)
                base_write(j, core, B_CLEAR, b);
            return;
        }
        case T_MASK:
            c.mask = v & 0xF;
            sync_mask(j, core);
            return;
        case T_STATUS:
            return;
        default:
            break;
        }
    }
    hw_regbank_poke32(bank, off, v);
}

uint64_t top_read(hw_regbank *bank, uint64_t off, unsigned, void *ctx)
{
    auto *pc = static_cast<pair_ctx *>(ctx);
    uint64_t v = 0;
    locked(pc->j, [&] { v = top_read_locked(bank, off, pc); });
    return v;
}

void top_write(hw_regbank *bank, uint64_t off, uint64_t value, unsigned, void *ctx)
{
    auto *pc = static_cast<pair_ctx *>(ctx);
    locked(pc->j, [&] { top_write_locked(bank, off, (uint32_t)value, pc); });
}

int port_index(uint64_t off)
{
    switch (off) {
    case C_PORT_WR0:
        return 0;
    case C_PORT_WR1:
        return 1;
    case C_PORT_RD0:
        return 2;
    case C_PORT_RD1:
        return 3;
    default:
        return -1;
    }
}

uint64_t cvdr_read(hw_regbank *bank, uint64_t off, unsigned, void *ctx)
{
    auto *pc = static_cast<pair_ctx *>(ctx);
    uint32_t v = 0;
    locked(pc->j, [&] {
        v = hw_regbank_peek32(bank, off);
        int p = port_index(off);
        if (p >= 0)
            v = (v & ~PORT_OK) | pc->j->pairs[pc->pair].port[p].read();
    });
    return v;
}

void cvdr_write(hw_regbank *bank, uint64_t off, uint64_t value, unsigned, void *ctx)
{
    auto *pc = static_cast<pair_ctx *>(ctx);
    hw_jpegd *j = pc->j;
    uint32_t v = (uint32_t)value;
    locked(j, [&] {
        int p = port_index(off);
        if (p >= 0) {
            unsigned core = pc->pair * 2 + (unsigned)(p & 1);
            int polls = core < j->cores.size() ? j->cores[core].polls[HW_JPEGD_HS_DRAIN] : 0;
            delayed &d = j->pairs[pc->pair].port[p];
            uint32_t want = (v & PORT_DRAIN) ? PORT_OK : 0;
            if (want != d.next)
                d.change(want, polls);
            v &= ~PORT_OK;
        }
        hw_regbank_poke32(bank, off, v);
    });
}

// ---------------------------------------------------------------- DMA
int dma_fn(void *ctx, uint32_t, uint32_t, uint64_t addr, void *buf, size_t len, bool write)
{
    auto *d = static_cast<jdma *>(ctx);
    hw_jpegd *j = d->j;
    hw_engine_dma_fn fn;
    void *fctx;
    uint32_t sid = 0, ident = 0;
    bool deny = false;
    locked(j, [&] {
        jcore &c = j->cores[d->core];
        const jpair &p = j->pairs[d->core / 2];
        ident = hw_regbank_peek32(p.top, 0x60 * (d->core % 2) + (write ? T_WR_ID : T_RD_ID));
        fn = c.fn;
        fctx = c.fn_ctx;
        sid = c.sid;
        deny = c.deny;
        c.deny = false;
    });
    if (deny)
        return -EFAULT;
    // The identity must name the core's stream.
    if (!fn || (ident & 0xFFFF) != sid)
        return -EFAULT;
    return fn(fctx, sid, ident >> 16, addr, buf, len, write);
}

// ---------------------------------------------------------------- the picture
struct picture {
    uint32_t w, h, nf, restart, type, u_first;
    uint8_t samp[3];  // components 1, 2, 3
    uint64_t start, end, luma, chroma, luma_end, chroma_end;
    uint32_t lstride, cstride, timeout;
    uint32_t qt[64], dc[12], acmin[8], acoff[8], acsym[176];
};

const uint8_t zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                            41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                            30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

struct huff {
    uint8_t counts[16];
    std::vector<uint8_t> syms;
};

// DC table of one selector from the DC words; false when the words make
// no canonical table.
bool dc_table(const uint32_t *words, unsigned sel, huff *out)
{
    uint32_t len[12], code[12];
    memset(out->counts, 0, sizeof(out->counts));
    for (unsigned s = 0; s < 12; s++) {
        len[s] = sel == 0 ? (words[s] >> 8) & 0xF : (words[s] >> 20) & 0xF;
        code[s] = sel == 0 ? words[s] & 0xFF : (words[s] >> 12) & 0xFF;
        if (len[s])
            out->counts[len[s] - 1]++;
    }
    out->syms.clear();
    uint32_t first = 0;
    for (unsigned l = 1; l <= 16; l++) {
        unsigned c = out->counts[l - 1];
        if (first + c > (1u << l))
            return false;
        for (unsigned i = 0; i < c; i++) {
            int found = -1;
            for (unsigned s = 0; s < 12; s++)
                if (len[s] == l && code[s] == ((first + i) & 0xFF)) {
                    if (found >= 0)
                        return false;
                    found = (int)s;
                }
            if (found < 0)
                return false;
            out->syms.push_back((uint8_t)found);
        }
        first = (first + c) << 1;
    }
    return !out->syms.empty();
}

// AC table of one selector from the first-code, offset and symbol words.
bool ac_table(const picture &p, unsigned sel, huff *out)
{
    uint8_t m[16], o[16];
    for (unsigned l = 0; l < 16; l++) {
        unsigned w = l / 2, b = (sel ? 16 : 0) + (l & 1) * 8;
        m[l] = (uint8_t)(p.acmin[w] >> b);
        o[l] = (uint8_t)(p.acoff[w] >> b);
    }
    if (m[0] != 0)
        return false;
    uint32_t first = 0, total = 0;
    out->syms.clear();
    for (unsigned l = 1; l <= 16; l++) {
        uint32_t c;
        if (l < 16) {
            if (m[l] & 1)
                return false;
            c = ((uint32_t)(m[l] >> 1) - first) & 0x7F;
        } else {
            c = std::min<uint32_t>((1u << 16) - 1 - first, 176 - total);
        }
        if (first + c > (1u << l) || total + c > 176)
            return false;
        out->counts[l - 1] = (uint8_t)std::min<uint32_t>(c, 255);
        if (c > 255)
            return false;
        for (uint32_t i = 0; i < c; i++) {
            uint32_t idx = (first + i + o[l - 1]) & 0xFF;
            out->syms.push_back(idx < 176 ? (uint8_t)(p.acsym[idx] >> (sel ? 8 : 0)) : 0);
        }
        total += c;
        first = (first + c) << 1;
    }
    return total > 0;
}

void put16(std::vector<uint8_t> &v, uint32_t x)
{
    v.push_back((uint8_t)(x >> 8));
    v.push_back((uint8_t)x);
}

void put_dht(std::vector<uint8_t> &v, uint8_t tc, const huff &h)
{
    v.push_back(0xFF);
    v.push_back(0xC4);
    put16(v, 2 + 17 + (uint32_t)h.syms.size());
    v.push_back(tc);
    v.insert(v.end(), h.counts, h.counts + 16);
    v.insert(v.end(), h.syms.begin(), h.syms.end());
}

// The header of the picture; false when the words make no valid tables.
bool build_header(const picture &p, std::vector<uint8_t> &v)
{
    huff dc[2], ac[2];
    unsigned nt = p.nf == 1 ? 1 : 2;
    for (unsigned s = 0; s < nt; s++)
        if (!dc_table(p.dc, s, &dc[s]) || !ac_table(p, s, &ac[s]))
            return false;
    v = {0xFF, 0xD8};
    for (unsigned t = 0; t < p.nf; t++) {
        v.insert(v.end(), {0xFF, 0xDB, 0x00, 67, (uint8_t)t});
        for (unsigned i = 0; i < 64; i++) {
            uint8_t q = (uint8_t)(p.qt[zigzag[i]] >> (8 * t));
            if (q == 0)
                return false;
            v.push_back(q);
        }
    }
    v.insert(v.end(), {0xFF, 0xC0});
    put16(v, 8 + 3 * p.nf);
    v.push_back(8);
    put16(v, p.h);
    put16(v, p.w);
    v.push_back((uint8_t)p.nf);
    for (unsigned k = 0; k < p.nf; k++)
        v.insert(v.end(), {(uint8_t)(k + 1), p.samp[k], (uint8_t)k});
    for (unsigned s = 0; s < nt; s++) {
        put_dht(v, (uint8_t)s, dc[s]);
        put_dht(v, (uint8_t)(0x10 | s), ac[s]);
    }
    if (p.restart)
        v.insert(v.end(), {0xFF, 0xDD, 0x00, 0x04, (uint8_t)(p.restart >> 8), (uint8_t)p.restart});
    v.insert(v.end(), {0xFF, 0xDA});
    put16(v, 6 + 2 * p.nf);
    v.push_back((uint8_t)p.nf);
    for (unsigned k = 0; k < p.nf; k++)
        v.insert(v.end(), {(uint8_t)(k + 1), (uint8_t)(k ? 0x11 : 0x00)});
    v.insert(v.end(), {0, 63, 0});
    return true;
}

// Length of the `len` bytes of entropy-coded data at `d` up to and
// including an EOI marker, 0 when there is none. The search runs from the
// end, where the marker is: the decoder stops at the first marker it meets
// and never reads what follows it, so ending the data at the last FF D9
// pair instead of the first decodes the same samples, and finds a marker
// exactly when there is one.
size_t eoi_end(const uint8_t *d, size_t len)
{
    size_t below = len;  // an FF at k < below - 1 has its next byte inside
    while (below >= 2) {
        const void *f = memrchr(d, 0xFF, below - 1);
        if (!f)
            return 0;
        size_t k = (size_t)((const uint8_t *)f - d);
        if (d[k + 1] == 0xD9)
            return k + 2;
        below = k + 1;
    }
    return 0;
}

picture read_picture(hw_jpegd *j, hw_engine_task *t, unsigned core)
{
    picture p{};
    uint32_t sz = hw_engine_reg(t, R_SIZE);
    p.w = (sz & 0xFFFF) + 1;
    p.h = (sz >> 16) + 1;
    uint32_t top_out, top_str;
    locked(j, [&] {
        const jpair &pr = j->pairs[core / 2];
        top_out = hw_regbank_peek32(pr.top, 0x60 * (core % 2) + T_OUT_HI);
        top_str = hw_regbank_peek32(pr.top, 0x60 * (core % 2) + T_STR_HI);
    });
    uint64_t str_hi = (uint64_t)(top_str >> 2) << 34, out_hi = (uint64_t)(top_out >> 2) << 34;
    p.start = str_hi | (uint64_t)(hw_engine_reg(t, R_STR_HI) & 3) << 32 | hw_engine_reg(t, R_STR_LO);
    p.end = str_hi | (uint64_t)(hw_engine_reg(t, R_END_HI) & 3) << 32 | hw_engine_reg(t, R_END_LO);
    uint32_t lw = hw_engine_reg(t, R_LUMA_W), cw = hw_engine_reg(t, R_CHROMA_W);
    p.luma = out_hi | (uint64_t)(hw_engine_reg(t, R_LUMA) & 0x3FFFFFFF) << 4;
    p.chroma = out_hi | (uint64_t)(hw_engine_reg(t, R_CHROMA) & 0x3FFFFFFF) << 4;
    p.lstride = (lw & 0xFFF) << 4;
    p.cstride = (cw & 0xFFF) << 4;
    // A window ends at the 2 KiB page its end field names (inclusive).
    p.luma_end = (p.luma & ~0x3FFFFFFFull) | ((uint64_t)((lw >> 12) & 0x7FFFF) << 11) | 0x7FF;
    p.chroma_end = (p.chroma & ~0x3FFFFFFFull) | ((uint64_t)((cw >> 12) & 0x7FFFF) << 11) | 0x7FF;
    uint32_t out = hw_engine_reg(t, R_OUT);
    p.type = out & 0xF;
    p.u_first = (out >> 4) & 1;
    uint32_t s = hw_engine_reg(t, R_SAMPLING);
    p.samp[0] = (uint8_t)(s >> 16);
    p.samp[1] = (uint8_t)(s >> 8);
    p.samp[2] = (uint8_t)s;
    p.nf = p.samp[1] == 0 && p.samp[2] == 0 ? 1 : 3;
    p.restart = hw_engine_reg(t, R_RESTART) & 0xFFFF;
    p.timeout = hw_engine_reg(t, R_TIMEOUT);
    // The tables, a run of words each.
    hw_engine_regs(t, R_QT, p.qt, 64);
    hw_engine_regs(t, R_DC, p.dc, 12);
    hw_engine_regs(t, R_AC_MIN, p.acmin, 8);
    hw_engine_regs(t, R_AC_OFF, p.acoff, 8);
    hw_engine_regs(t, R_AC_SYM, p.acsym, 176);
    return p;
}

// Chroma of the output: interleaved rows of (U, V) or (V, U) pairs.
struct chroma_out {
    uint32_t pairs = 0, rows = 0;
    uint8_t *data = nullptr;  // rows x (2 x pairs), in the core's scratch
};

// One component of a 4:2:0 row from a plane of another sampling, written
// to every other byte of `out`: `r0` and `r1` are the plane's two rows
// behind the output row (the same row when it is not halved vertically,
// the last row again past the plane's end), columns halved when `halve_x`;
// a column past the plane's width takes its last column.
void resample_row(uint8_t *out, const uint8_t *r0, const uint8_t *r1, uint32_t pw, uint32_t n, bool two_rows,
                  bool halve_x)
{
    uint32_t x = 0;
    if (halve_x) {
        uint32_t inside = std::min(n, pw / 2);  // 2x + 1 lies in the plane
        if (two_rows)
            for (; x < inside; x++)
                out[2 * x] = (uint8_t)((r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1] + 2) >> 2);
        else
            for (; x < inside; x++)
                out[2 * x] = (uint8_t)((r0[2 * x] + r0[2 * x + 1] + 1) >> 1);
        for (; x < n; x++) {
            uint32_t a = std::min(2 * x, pw - 1), b = std::min(2 * x + 1, pw - 1);
            out[2 * x] = two_rows ? (uint8_t)((r0[a] + r0[b] + r1[a] + r1[b] + 2) >> 2)
                                  : (uint8_t)((r0[a] + r0[b] + 1) >> 1);
        }
    } else {
        uint32_t inside = std::min(n, pw);
        for (; x < inside; x++)
            out[2 * x] = (uint8_t)((r0[x] + r1[x] + 1) >> 1);
        for (; x < n; x++)
            out[2 * x] = (uint8_t)((r0[pw - 1] + r1[pw - 1] + 1) >> 1);
    }
}

// Whether the output keeps the planes' own chroma sampling: the output
// type asks for it, or the picture is 4:2:0 already.
bool keeps_sampling(const picture &p, int subsamp) { return p.type == 1 || subsamp == TJSAMP_420; }

// The size of the output's chroma plane (pairs a row, rows).
chroma_out chroma_size(const picture &p, int subsamp, const uint32_t *pw, const uint32_t *ph)
{
    chroma_out c;
    if (subsamp == TJSAMP_GRAY) {
        if (p.type == 0) {
            c.pairs = (p.w + 1) / 2;
            c.rows = (p.h + 1) / 2;
        }
        return c;
    }
    bool keep = keeps_sampling(p, subsamp);
    c.pairs = keep ? pw[1] : (p.w + 1) / 2;
    c.rows = keep ? ph[1] : (p.h + 1) / 2;
    return c;
}

// The chroma rows of a 4:2:0 output from planes of another sampling, by
// averaging the samples each output sample covers (two rows for 4:2:2,
// two columns for 4:4:0, both otherwise).
chroma_out make_chroma(const picture &p, int subsamp, const std::vector<uint8_t> *pl, const uint32_t *pw,
                       const uint32_t *ph, std::vector<uint8_t> &buf)
{
    chroma_out c = chroma_size(p, subsamp, pw, ph);
    buf.resize((size_t)c.rows * c.pairs * 2);
    c.data = buf.data();
    // The byte of each pair that a component takes.
    const std::vector<uint8_t> &first = p.u_first ? pl[1] : pl[2], &second = p.u_first ? pl[2] : pl[1];
    bool two_rows = subsamp != TJSAMP_440, halve_x = subsamp != TJSAMP_422;
    for (uint32_t y = 0; y < c.rows; y++) {
        uint32_t y0 = two_rows ? std::min(2 * y, ph[1] - 1) : std::min(y, ph[1] - 1);
        uint32_t y1 = two_rows ? std::min(2 * y + 1, ph[1] - 1) : y0;
        uint8_t *out = c.data + (size_t)y * c.pairs * 2;
        for (unsigned k = 0; k < 2; k++) {
            const std::vector<uint8_t> &s = k ? second : first;
            resample_row(out + k, s.data() + (size_t)y0 * pw[1], s.data() + (size_t)y1 * pw[1], pw[1], c.pairs,
                         two_rows, halve_x);
        }
    }
    return c;
}

// A grey picture in a 4:2:0 output: chroma of neutral samples.
chroma_out neutral_chroma(const picture &p, std::vector<uint8_t> &buf)
{
    chroma_out c;
    c.pairs = (p.w + 1) / 2;
    c.rows = (p.h + 1) / 2;
    buf.assign((size_t)c.rows * c.pairs * 2, 128);
    c.data = buf.data();
    return c;
}

// A plane of `rows` rows of `len` bytes from `src` (rows `src_stride`
// apart) to `addr` (rows `stride` apart): one access when the rows lie
// end to end on both sides, else one a row, so the destination's padding
// is never written.
int write_plane(hw_engine_task *t, uint64_t addr, uint32_t stride, const uint8_t *src, size_t src_stride,
                uint32_t len, uint32_t rows)
{
    if (rows == 0)
        return 0;
    if (stride == len && src_stride == len)
        return hw_engine_dma_write(t, addr, src, (size_t)len * rows);
    for (uint32_t y = 0; y < rows; y++)
        if (hw_engine_dma_write(t, addr + (uint64_t)y * stride, src + (size_t)y * src_stride, len) != 0)
            return -1;
    return 0;
}

// ---------------------------------------------------------------- decoding by row groups
// Rows of every component that the decoder produced together: component
// k's rows y[k] .. y[k] + n[k] - 1 of its plane (rows past the plane's end
// included, as the decoder pads to whole blocks), stride[k] bytes apart.
struct row_group {
    const uint8_t *data[3];
    size_t stride[3];
    uint32_t y[3], n[3];
};
// Where decoded groups go. `luma_rows` may give the rows of component 0
// of the next group (plane rows y .. y + n - 1, `n` pointers) to decode
// into in place, or null for the group buffer (data[0] of the group is
// then null when the rows went in place); `put` takes each decoded group;
// `abort` ends an in-place group the decoder failed in.
struct group_sink {
    JSAMPROW *(*luma_rows)(void *ctx, uint32_t y, uint32_t n, size_t width);
    int (*put)(void *ctx, const row_group &g);
    void (*abort)(void *ctx);
    void *ctx;
};

// About this many luma rows are decoded before they are handed on: the
// group stays in the processor's cache while it is written out.
constexpr unsigned GROUP_ROWS = 64;

// Decodes the `len` bytes of `data` to planar samples as the library's
// planar decode does, handing each group of rows to `sink` (the groups in
// order, every row once). 0 when the picture decoded whole; -1 when the
// decoder failed or warned (damaged data), or the sink's non-zero result,
// which ends the decode. Nothing with a destructor lives in this frame:
// the decoder's errors leave it through longjmp.
int decode_groups(jscratch &sc, const uint8_t *data, size_t len, const group_sink *sink)
{
    jpeg_decompress_struct &d = sc.dec;
    jerr &err = sc.err;
    err.warned = false;
    err.sink = sink;
    if (setjmp(err.jump)) {
        if (err.sink->abort)
            err.sink->abort(err.sink->ctx);
        // Made or not (a failure while making it), the decoder goes.
        sc.dec_made = true;
        sc.drop_decoder();
        return -1;
    }
    if (!sc.dec_made) {
        d.err = jpeg_std_error(&err.pub);
        err.pub.error_exit = on_error;
        err.pub.emit_message = on_message;
        err.pub.output_message = no_output;
        jpeg_create_decompress(&d);
        sc.dec_made = true;
    }
    jpeg_mem_src(&d, data, (unsigned long)len);
    jpeg_read_header(&d, TRUE);
    if (d.num_components < 1 || d.num_components > 3) {
        sc.drop_decoder();
        return -1;
    }
    d.raw_data_out = TRUE;
    jpeg_start_decompress(&d);
    unsigned nc = (unsigned)d.num_components, vmax = (unsigned)d.max_v_samp_factor;
    unsigned mcu_rows = vmax * DCTSIZE, per = std::max(1u, GROUP_ROWS / mcu_rows);
    row_group g{};
    unsigned crows[3] = {};
    for (unsigned k = 0; k < nc; k++) {
        const jpeg_component_info &ci = d.comp_info[k];
        g.stride[k] = (size_t)ci.width_in_blocks * DCTSIZE;
        crows[k] = (unsigned)ci.v_samp_factor * DCTSIZE;
        sc.group[k].resize(g.stride[k] * crows[k] * per);
        sc.rows[k].resize((size_t)crows[k] * per);
        for (unsigned r = 0; r < crows[k] * per; r++)
            sc.rows[k][r] = sc.group[k].data() + r * g.stride[k];
        g.data[k] = sc.group[k].data();
    }
    int r = 0;
    for (JDIMENSION row = 0; r == 0 && row < d.output_height;) {
        unsigned n = 0;
        while (n < per && row + n * mcu_rows < d.output_height)
            n++;
        uint32_t y0 = row / vmax * (unsigned)d.comp_info[0].v_samp_factor;
        JSAMPROW *direct = sink->luma_rows ? sink->luma_rows(sink->ctx, y0, n * crows[0], g.stride[0]) : nullptr;
        for (unsigned i = 0; i < n; i++) {
            JSAMPARRAY planes[3] = {};
            for (unsigned k = 0; k < nc; k++)
                planes[k] = (k == 0 && direct ? direct : sc.rows[k].data()) + i * crows[k];
            if (jpeg_read_raw_data(&d, planes, mcu_rows) != mcu_rows) {
                r = -1;
                break;
            }
        }
        if (r != 0) {
            if (sink->abort)
                sink->abort(sink->ctx);
            break;
        }
        g.data[0] = direct ? nullptr : sc.group[0].data();
        for (unsigned k = 0; k < nc; k++) {
            g.y[k] = row / vmax * (unsigned)d.comp_info[k].v_samp_factor;
            g.n[k] = n * crows[k];
        }
        r = sink->put(sink->ctx, g);
        row += n * mcu_rows;
    }
    if (r == 0) {
        jpeg_finish_decompress(&d);
        if (err.warned)
            r = -1;
    }
    if (r != 0)
        sc.drop_decoder();
    return r;
}

// Where a picture's groups go: luma rows straight to the output; chroma
// interleaved into the output when the sampling is kept, else gathered
// into whole planes for the conversion after the decode. With in-place
// output, a group's luma rows are decoded into the output itself and its
// chroma is interleaved into it: through one access held for the whole
// decode when the planes written while decoding lie end to end in one
// piece of memory, else through an access per group.
struct group_out {
    hw_engine_task *t;
    const picture *p;
    jscratch *sc;
    const uint32_t *pw, *ph;
    bool grey, keep;
    uint32_t pairs;
    int bus_error;  // set when a write faulted
    // In-place output (the core's in-place access, through the write
    // identity), and the luma access a group holds while it is decoded.
    bool in_place;
    uint32_t sid, ssid;
    void *luma_access;
    // The access held for the whole decode: the memory behind device
    // addresses [out_at, out_at + out_len), or null.
    void *out_access;
    uint8_t *out_host;
    uint64_t out_at, out_len;
    uint8_t *host_at(uint64_t addr) const { return out_host + (addr - out_at); }
};

// Opens one access over the luma plane and, when it is written while
// decoding (the sampling is kept), the chroma plane, from the first byte
// of either to the last (the planes' windows were checked). Left closed
// when the range is not one piece of memory: the groups then open their
// own.
void open_output(group_out *o, const chroma_out &c)
{
    const picture &p = *o->p;
    if (!o->in_place)
        return;
    uint64_t lo = p.luma, hi = p.luma + (uint64_t)(p.h - 1) * p.lstride + p.w;
    if (!o->grey && o->keep && c.rows) {
        lo = std::min(lo, p.chroma);
        hi = std::max(hi, p.chroma + (uint64_t)(c.rows - 1) * p.cstride + 2 * c.pairs);
    }
    uint8_t *host = nullptr;
    void *a = hw_engine_open_sid(o->t, o->sid, o->ssid, lo, (size_t)(hi - lo), true, &host);
    if (!a)
        return;
    o->out_access = a;
    o->out_host = host;
    o->out_at = lo;
    o->out_len = hi - lo;
}

void close_output(group_out *o)
{
    hw_engine_close(o->t, o->out_access);
    o->out_access = nullptr;
    o->out_host = nullptr;
}

// Host rows of luma plane rows y .. y + n - 1 when they lie in the picture,
// each row is exactly the decoder's width (no padding of the output is
// written) and the output gives them in place; null otherwise.
JSAMPROW *luma_in_place(void *ctx, uint32_t y, uint32_t n, size_t width)
{
    auto *o = static_cast<group_out *>(ctx);
    const picture &p = *o->p;
    if (!o->in_place || width != p.w || y + n > p.h || n == 0)
        return nullptr;
    uint8_t *host = nullptr;
    uint64_t at = p.luma + (uint64_t)y * p.lstride;
    if (o->out_host) {
        host = o->host_at(at);
    } else {
        void *a = hw_engine_open_sid(o->t, o->sid, o->ssid, at, (size_t)(n - 1) * p.lstride + p.w, true, &host);
        if (!a)
            return nullptr;
        o->luma_access = a;
    }
    std::vector<JSAMPROW> &rows = o->sc->direct;
    rows.resize(n);
    for (uint32_t i = 0; i < n; i++)
        rows[i] = host + (size_t)i * p.lstride;
    return rows.data();
}

void end_in_place(void *ctx)
{
    auto *o = static_cast<group_out *>(ctx);
    hw_engine_close(o->t, o->luma_access);
    o->luma_access = nullptr;
}

int put_group(void *ctx, const row_group &g)
{
    auto *o = static_cast<group_out *>(ctx);
    const picture &p = *o->p;
    jscratch &sc = *o->sc;
    end_in_place(o);
    uint32_t n0 = g.y[0] < p.h ? std::min(g.n[0], p.h - g.y[0]) : 0;
    if (g.data[0] && o->out_host) {
        uint8_t *to = o->host_at(p.luma + (uint64_t)g.y[0] * p.lstride);
        for (uint32_t y = 0; y < n0; y++)
            memcpy(to + (size_t)y * p.lstride, g.data[0] + (size_t)y * g.stride[0], p.w);
    } else if (g.data[0] && write_plane(o->t, p.luma + (uint64_t)g.y[0] * p.lstride, p.lstride, g.data[0],
                                        g.stride[0], p.w, n0) != 0) {
        o->bus_error = 1;
        return 1;
    }
    if (o->grey)
        return 0;
    uint32_t y1 = g.y[1], n1 = y1 < o->ph[1] ? std::min(g.n[1], o->ph[1] - y1) : 0;
    if (!o->keep) {
        for (unsigned k = 1; k < 3; k++)
            for (uint32_t y = 0; y < n1; y++)
                memcpy(sc.pl[k].data() + (size_t)(y1 + y) * o->pw[k], g.data[k] + (size_t)y * g.stride[k], o->pw[k]);
        return 0;
    }
    if (n1 == 0)
        return 0;
    // The byte of each pair that a component takes.
    const uint8_t *first = p.u_first ? g.data[1] : g.data[2], *second = p.u_first ? g.data[2] : g.data[1];
    size_t row_len = (size_t)o->pairs * 2;
    uint64_t at = p.chroma + (uint64_t)y1 * p.cstride;
    uint8_t *host = o->out_host ? o->host_at(at) : nullptr;
    void *a = !host && o->in_place
                  ? hw_engine_open_sid(o->t, o->sid, o->ssid, at, (size_t)(n1 - 1) * p.cstride + row_len, true, &host)
                  : nullptr;
    if (host) {
        for (uint32_t y = 0; y < n1; y++)
            hw_join_pairs(first + (size_t)y * g.stride[1], second + (size_t)y * g.stride[2], o->pairs,
                          host + (size_t)y * p.cstride);
        hw_engine_close(o->t, a);
        return 0;
    }
    sc.chroma.resize(row_len * n1);
    for (uint32_t y = 0; y < n1; y++)
        hw_join_pairs(first + (size_t)y * g.stride[1], second + (size_t)y * g.stride[2], o->pairs,
                      sc.chroma.data() + y * row_len);
    if (write_plane(o->t, at, p.cstride, sc.chroma.data(), row_len, (uint32_t)row_len, n1) != 0) {
        o->bus_error = 1;
        return 1;
    }
    return 0;
}

hw_engine_result fail(hw_engine_task *t, uint32_t code, uint32_t cycles)
{
    hw_engine_task_error(t, code);
    hw_engine_task_cycles(t, cycles);
    return HW_ENGINE_ERROR;
}

hw_engine_result task(void *ctx, hw_engine_task *t)
{
    auto *j = static_cast<hw_jpegd *>(ctx);
    unsigned core = hw_engine_task_core(t);
    hw_jpegd_fault_kind force = HW_JPEGD_FORCE_NONE;
    locked(j, [&] {
        jcore &c = j->cores[core];
        if (c.force_count) {
            force = c.force;
            if (--c.force_count == 0)
                c.force = HW_JPEGD_FORCE_NONE;
        }
    });
    auto count = [&](uint32_t hw_jpegd_stats::*field) { locked(j, [&] { j->cores[core].stats.*field += 1; }); };
    picture p = read_picture(j, t, core);
    uint32_t cycles = 2000 + p.w * p.h / 2;
    if (force == HW_JPEGD_FORCE_DEC_ERR) {
        count(&hw_jpegd_stats::decode_errors);
        return fail(t, E_DEC, cycles);
    }
    if (force == HW_JPEGD_FORCE_OVERSTREAM) {
        count(&hw_jpegd_stats::overstreams);
        return fail(t, E_OVERSTREAM, cycles);
    }
    if (force == HW_JPEGD_FORCE_OVERTIME || (p.timeout && cycles > p.timeout)) {
        count(&hw_jpegd_stats::overtimes);
        return fail(t, E_OVERTIME, p.timeout ? p.timeout : cycles);
    }
    jscratch &sc = *j->cores[core].scratch;
    if (!build_header(p, sc.head)) {
        count(&hw_jpegd_stats::decode_errors);
        return fail(t, E_DEC, 1000);
    }
    if (p.end <= p.start || p.end - p.start > MAX_STREAM) {
        count(&hw_jpegd_stats::overstreams);
        return fail(t, E_OVERSTREAM, 1000);
    }
    // The stream is read straight behind the header, then cut after its
    // end marker.
    size_t head = sc.head.size(), len = (size_t)(p.end - p.start);
    if (sc.jpeg.size() < head + len)
        sc.jpeg.resize(head + len);
    uint8_t *jpeg = sc.jpeg.data();
    memcpy(jpeg, sc.head.data(), head);
    if (hw_engine_dma_read(t, p.start, jpeg + head, len) != 0) {
        count(&hw_jpegd_stats::bus_errors);
        hw_engine_task_error(t, E_BUS_RD);
        return HW_ENGINE_DONE;
    }
    size_t n = eoi_end(jpeg + head, len);
    if (!n) {
        count(&hw_jpegd_stats::overstreams);
        return fail(t, E_OVERSTREAM, cycles);
    }
    size_t jpeg_len = head + n;

    // What the library reads of a header depends on the header's bytes
    // alone: the last header's answer stands for the same bytes.
    int w = 0, hh = 0, subsamp = -1, cs = 0;
    bool ok;
    if (sc.tj && sc.head == sc.read_head) {
        w = sc.read_w;
        hh = sc.read_h;
        subsamp = sc.read_subsamp;
        ok = true;
    } else {
        sc.read_head.clear();
        if (!sc.tj)
            sc.tj = tjInitDecompress();
        ok = sc.tj && tjDecompressHeader3(sc.tj, jpeg, (unsigned long)jpeg_len, &w, &hh, &subsamp, &cs) == 0;
        if (ok) {
            sc.read_head = sc.head;
            sc.read_w = w;
            sc.read_h = hh;
            sc.read_subsamp = subsamp;
        }
    }
    ok = ok && (uint32_t)w == p.w && (uint32_t)hh == p.h;
    if (!ok) {
        // A handle a failed picture leaves behind is not used again.
        if (sc.tj)
            tjDestroy(sc.tj);
        sc.tj = nullptr;
        sc.read_head.clear();
        count(&hw_jpegd_stats::decode_errors);
        return fail(t, E_DEC, cycles);
    }
    bool grey = subsamp == TJSAMP_GRAY;
    uint32_t pw[3] = {}, ph[3] = {};
    for (int k = 0; k < (grey ? 1 : 3); k++) {
        pw[k] = (uint32_t)tjPlaneWidth(k, w, subsamp);
        ph[k] = (uint32_t)tjPlaneHeight(k, hh, subsamp);
    }

    // The output planes, checked against their windows before anything is
    // written.
    chroma_out c = chroma_size(p, subsamp, pw, ph);
    bool inside = p.lstride >= p.w && p.luma + (uint64_t)(p.h - 1) * p.lstride + p.w - 1 <= p.luma_end;
    if (c.rows)
        inside = inside && p.cstride >= 2 * c.pairs &&
                 p.chroma + (uint64_t)(c.rows - 1) * p.cstride + 2 * c.pairs - 1 <= p.chroma_end;
    if (!inside) {
        count(&hw_jpegd_stats::bus_errors);
        hw_engine_task_error(t, E_BUS_WR);
        // The first access beyond the window faults: nothing is written.
        locked(j, [&] { j->cores[core].deny = true; });
        uint8_t b = 0;
        hw_engine_dma_write(t, p.luma, &b, 1);
        return HW_ENGINE_DONE;
    }

    // The rows are written as they are decoded, as the core's output
    // stage writes them; a conversion of the chroma sampling needs the
    // whole planes and writes its chroma after the decode.
    group_out o{t, &p, &sc, pw, ph, grey, !grey && keeps_sampling(p, subsamp), c.pairs, 0,
                false, 0, 0, nullptr, nullptr, nullptr, 0, 0};
    locked(j, [&] {
        // In place only through a write identity the DMA would accept.
        const jcore &jc = j->cores[core];
        uint32_t ident = hw_regbank_peek32(j->pairs[core / 2].top, 0x60 * (core % 2) + T_WR_ID);
        if ((ident & 0xFFFF) == jc.sid && !jc.deny) {
            o.in_place = true;
            o.sid = jc.sid;
            o.ssid = ident >> 16;
        }
    });
    if (!grey && !o.keep)
        for (unsigned k = 1; k < 3; k++)
            sc.pl[k].resize((size_t)pw[k] * ph[k]);
    group_sink sink{luma_in_place, put_group, end_in_place, &o};
    open_output(&o, c);
    int r = decode_groups(sc, jpeg, jpeg_len, &sink);
    // What follows writes through the DMA, which waits for accesses in
    // flight over the same memory: this one ends first.
    close_output(&o);
    if (o.bus_error) {
        count(&hw_jpegd_stats::bus_errors);
        hw_engine_task_error(t, E_BUS_WR);
        return HW_ENGINE_DONE;
    }
    if (r != 0) {
        count(&hw_jpegd_stats::decode_errors);
        return fail(t, E_DEC, cycles);
    }
    hw_engine_task_cycles(t, cycles);
    if (grey && p.type == 0)
        c = neutral_chroma(p, sc.chroma);
    else if (!grey && !o.keep)
        c = make_chroma(p, subsamp, sc.pl, pw, ph, sc.chroma);
    if (c.data &&
        write_plane(t, p.chroma, p.cstride, c.data, (size_t)c.pairs * 2, 2 * c.pairs, c.rows) != 0) {
        count(&hw_jpegd_stats::bus_errors);
        hw_engine_task_error(t, E_BUS_WR);
        return HW_ENGINE_DONE;
    }
    count(&hw_jpegd_stats::decoded);
    return HW_ENGINE_DONE;
}

}  // namespace

struct hw_jpegd *hw_jpegd_create(const hw_jpegd_config &cfg)
{
    if (!cfg.cores || cfg.cores > HW_ENGINE_MAX_CORES || !cfg.core)
        return nullptr;
    auto *j = new hw_jpegd();
    j->cfg = cfg;
    j->cores.resize(cfg.cores);
    unsigned npairs = (cfg.cores + 1) / 2;
    j->pairs.resize(npairs);
    hw_engine_config ec{};
    ec.name = cfg.name;
    ec.phys = cfg.dec_phys;
    ec.cores = cfg.cores;
    ec.first_id = cfg.first_id;
    ec.core = cfg.core;
    hw_engine_regmap &r = ec.map;
    r.stride = HW_JPEGD_DEC_SIZE;
    r.start = R_START;
    r.start_bit = 1;
    r.reset = B_RESET;
    r.reset_bit = 1;
    r.status = B_STATUS;
    r.st_busy = 1;
    r.st_done = 2;
    r.st_error = 4;
    r.st_need_reset = 8;
    r.st_clock_on = 16;
    r.int_raw = B_RAW;
    r.int_mask = B_MASK;
    r.int_clear = B_CLEAR;
    r.int_normal = RAW_DONE;
    r.int_error = RAW_ERR;
    r.int_bus_error = RAW_BUS;
    r.mask_enables = false;
    r.cycles = R_CYCLES;
    r.error = B_ERROR;
    r.clock = B_CLOCK;
    r.clock_bit = 1;
    r.ssid = HW_ENGINE_NOREG;
    ec.ops.ctx = j;
    ec.ops.task = task;
    ec.env = cfg.env;
    j->m = hw_engine_create(ec);
    bool ok = j->m != nullptr;
    for (unsigned p = 0; ok && p < npairs; p++) {
        jpair &pr = j->pairs[p];
        pr.top = hw_regbank_create("jpegd_top", cfg.top_phys + (uint64_t)p * HW_JPEGD_TOP_SIZE, HW_JPEGD_TOP_SIZE);
        pr.cvdr =
            hw_regbank_create("jpegd_cvdr", cfg.cvdr_phys + (uint64_t)p * HW_JPEGD_CVDR_SIZE, HW_JPEGD_CVDR_SIZE);
        ok = pr.top && pr.cvdr;
    }
    if (!ok) {
        hw_jpegd_destroy(j);
        return nullptr;
    }
    j->hooks.resize(npairs);
    for (unsigned p = 0; p < npairs; p++) {
        j->hooks[p] = {j, p};
        hw_regbank_set_hooks(j->pairs[p].top, top_read, top_write, &j->hooks[p]);
        hw_regbank_set_hooks(j->pairs[p].cvdr, cvdr_read, cvdr_write, &j->hooks[p]);
    }
    for (unsigned i = 0; i < cfg.cores; i++) {
        j->cores[i].dma = {j, i};
        locked(j, [&] {
            base_write(j, i, B_CLOCK, 0);
            sync_mask(j, i);
        });
    }
    return j;
}

void hw_jpegd_destroy(struct hw_jpegd *j)
{
    if (!j)
        return;
    if (j->m)
        hw_engine_destroy(j->m);
    for (jpair &p : j->pairs) {
        if (p.top)
            hw_regbank_destroy(p.top);
        if (p.cvdr)
            hw_regbank_destroy(p.cvdr);
    }
    delete j;
}

struct hw_engine_model *hw_jpegd_engine(struct hw_jpegd *j) { return j->m; }
uint64_t hw_jpegd_dec_base(struct hw_jpegd *j, unsigned core) { return j->cfg.dec_phys + (uint64_t)core * HW_JPEGD_DEC_SIZE; }
uint64_t hw_jpegd_top_base(struct hw_jpegd *j, unsigned core)
{
    return j->cfg.top_phys + (uint64_t)(core / 2) * HW_JPEGD_TOP_SIZE;
}
uint64_t hw_jpegd_cvdr_base(struct hw_jpegd *j, unsigned core)
{
    return j->cfg.cvdr_phys + (uint64_t)(core / 2) * HW_JPEGD_CVDR_SIZE;
}

void hw_jpegd_set_dma(struct hw_jpegd *j, unsigned core, hw_engine_dma_fn fn, void *ctx, uint32_t sid)
{
    locked(j, [&] {
        jcore &c = j->cores[core];
        c.fn = fn;
        c.fn_ctx = ctx;
        c.sid = sid;
    });
    hw_engine_set_dma(j->m, core, dma_fn, &j->cores[core].dma, sid);
}

void hw_jpegd_set_polls(struct hw_jpegd *j, unsigned core, hw_jpegd_handshake hs, int polls)
{
    locked(j, [&] { j->cores[core].polls[hs] = polls; });
}

void hw_jpegd_force(struct hw_jpegd *j, unsigned core, hw_jpegd_fault_kind kind, unsigned count)
{
    locked(j, [&] {
        j->cores[core].force = kind;
        j->cores[core].force_count = kind == HW_JPEGD_FORCE_NONE ? 0 : count;
    });
}

struct hw_jpegd_stats hw_jpegd_get_stats(struct hw_jpegd *j, unsigned core)
{
    hw_jpegd_stats st{};
    locked(j, [&] { st = j->cores[core].stats; });
    return st;
}
