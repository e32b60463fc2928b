// The JPEG encoder core: table memories and handshakes in register hooks,
// the picture read through the programmed identity and coded with the
// loaded tables in the task body.
#include <hw/jpege_core.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <jpeglib.h>

#include <hw/pixel_rows.h>

namespace {

// DQT (zigzag) position k holds the coefficient at natural position kZig[k].
const int kZig[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                      41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                      30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Sizes of the table memories by select value.
const unsigned kTblBytes[8] = {64, 64, 64, 0, 28, 178, 28, 178};

struct tables {
    uint8_t mem[8][178];
    unsigned pos[8];
};

// A core's state, under the model's lock (the hooks run under it; the task
// body and the functions below take it through hw_engine_locked).
struct core_ctx {
    uint32_t stuck = 0;
    uint32_t soft_rst = 0;   // the soft-reset word as it reads back
    uint32_t cvdr_err = 0;   // CVDR_IRQ_REG2 bits behind a bus error
    tables tbl{};
    tables snap{};           // the tables of the running task
    unsigned sel = 0;
    bool trace = false;
    std::vector<hw_jpege_write> writes;
    uint32_t encoded = 0;
    bool forced = false;     // IRQ_REG2, CVDR_IRQ_REG2 and the cycles read the words below
    uint32_t forced_irq2 = 0, forced_cvdr = 0, forced_cycles = 0;
    // The task body's working memory, kept between pictures (only the
    // body of this core uses it, one task at a time).
    std::vector<uint8_t> ybuf, rowbuf, cbbuf, crbuf, coded;
};

struct model_ctx {
    hw_engine_model *m = nullptr;
    std::vector<core_ctx> cores;
    // A core's DMA as the platform bound it, behind the identity the core
    // programs. A binding never changes once made: a new one replaces it in
    // the base (under its lock), and the old ones stay until the model goes,
    // as a body may still be moving data through one.
    struct dma_bind {
        model_ctx *mc;
        unsigned core;
        hw_engine_dma_fn fn;
        void *fn_ctx;
    };
    std::vector<std::unique_ptr<dma_bind>> binds;  // under the model's lock
};

// Runs f() under the model's lock.
template <class F> void locked(model_ctx *mc, F f)
{
    hw_engine_locked(mc->m, [](void *c) { (*static_cast<F *>(c))(); }, &f);
}

std::mutex g_models_lock;
std::map<hw_engine_model *, model_ctx *> g_models;

model_ctx *ctx_of(hw_engine_model *m)
{
    std::lock_guard<std::mutex> g(g_models_lock);
    auto it = g_models.find(m);
    return it == g_models.end() ? nullptr : it->second;
}

// Raw source bits of the base's map.
const uint32_t kRawDone = 0x1, kRawBus = 0x2, kRawErr = 0x8;

bool on_read(void *vctx, hw_engine_model *m, unsigned core, uint32_t off, uint32_t *value)
{
    auto *mc = static_cast<model_ctx *>(vctx);
    core_ctx &c = mc->cores[core];
    switch (off) {
    case HW_JPEGE_TOP + HW_JPEGE_IRQ_REG2: {
        if (c.forced) {
            *value = c.forced_irq2;
            return true;
        }
        hw_engine_state s = hw_engine_state_locked(m, core);
        uint32_t v = 0;
        if (s.int_raw & kRawDone)
            v |= HW_JPEGE_IRQ2_DONE;
        if (s.int_raw & kRawErr)
            v |= s.error == HW_JPEGE_ERR_FULL ? HW_JPEGE_IRQ2_FULL : HW_JPEGE_IRQ2_ERR;
        *value = v;
        return true;
    }
    case HW_JPEGE_TOP + HW_JPEGE_CVDR_IRQ_REG2: {
        if (c.forced) {
            *value = c.forced_cvdr;
            return true;
        }
        hw_engine_state s = hw_engine_state_locked(m, core);
        *value = (s.int_raw & kRawBus) ? (c.cvdr_err ? c.cvdr_err : HW_JPEGE_CVDR_WR_ERR) : 0;
        return true;
    }
    case HW_JPEGE_TOP + HW_JPEGE_SOFT_RST:
        *value = c.soft_rst;
        return true;
    case HW_JPEGE_ENC + HW_JPEGE_CYCLES:
        if (!c.forced)
            return false;
        *value = c.forced_cycles;
        return true;
    case HW_JPEGE_TOP + HW_JPEGE_CLK:
        *value = hw_engine_peek(m, core, off) | ((c.stuck & HW_JPEGE_STUCK_CLOCK) ? 1U : 0U);
        return true;
    case HW_JPEGE_CVDR + HW_JPEGE_CVDR_PORT:
    case HW_JPEGE_CVDR + HW_JPEGE_CVDR_DRAIN: {
        uint32_t v = hw_engine_peek(m, core, off) & ~HW_JPEGE_DRAIN_OK;
        if ((v & HW_JPEGE_DRAIN_REQ) && !(c.stuck & HW_JPEGE_STUCK_DRAIN))
            v |= HW_JPEGE_DRAIN_OK;
        *value = v;
        return true;
    }
    default:
        return false;
    }
}

bool on_write(void *vctx, hw_engine_model *m, unsigned core, uint32_t off, uint32_t value)
{
    auto *mc = static_cast<model_ctx *>(vctx);
    core_ctx &c = mc->cores[core];
    if (c.trace)
        c.writes.push_back({off, value});
    switch (off) {
    case HW_JPEGE_TOP + HW_JPEGE_SOFT_RST:
        // The base resets the core on bit 0; the word reads back as written
        // unless the reset never takes.
        c.soft_rst = (c.stuck & HW_JPEGE_STUCK_RESET) ? (value & ~1U) : value;
        if (value & 1U)
            c.cvdr_err = 0;
        return false;
    case HW_JPEGE_TOP + HW_JPEGE_CVDR_IRQ_CLR:
        if (value & 0x13U)
            hw_engine_clear_raw_locked(m, core, kRawBus);
        return true;
    // The table ports are also stored as plain registers (they read back
    // the last word written), so loading the tables wakes nothing.
    case HW_JPEGE_ENC + HW_JPEGE_TBL_SEL:
        c.sel = value & 7U;
        c.tbl.pos[c.sel] = 0;
        return false;
    case HW_JPEGE_ENC + HW_JPEGE_TBL_DATA: {
        unsigned n = kTblBytes[c.sel];
        unsigned &p = c.tbl.pos[c.sel];
        if (p + 2 <= n) {
            c.tbl.mem[c.sel][p] = (uint8_t)(value >> 8);
            c.tbl.mem[c.sel][p + 1] = (uint8_t)value;
            p += 2;
        } else if (p + 1 == n) {
            c.tbl.mem[c.sel][p] = (uint8_t)(value >> 8);
            p++;
        }
        return false;
    }
    default:
        return false;
    }
}

void on_started(void *vctx, hw_engine_model *, unsigned core)
{
    auto *mc = static_cast<model_ctx *>(vctx);
    mc->cores[core].snap = mc->cores[core].tbl;
    mc->cores[core].cvdr_err = 0;
}

// ---------------------------------------------------------------- coding
struct err_mgr {
    struct jpeg_error_mgr pub;
    jmp_buf jump;
};

void on_error(j_common_ptr cinfo)
{
    err_mgr *e = reinterpret_cast<err_mgr *>(cinfo->err);
    longjmp(e->jump, 1);
}
void on_message(j_common_ptr) {}

struct dest_mgr {
    struct jpeg_destination_mgr pub;
    std::vector<uint8_t> *out;
    uint8_t buf[16384];
};
void dest_init(j_compress_ptr cinfo)
{
    auto *d = reinterpret_cast<dest_mgr *>(cinfo->dest);
    d->pub.next_output_byte = d->buf;
    d->pub.free_in_buffer = sizeof(d->buf);
}
boolean dest_empty(j_compress_ptr cinfo)
{
    auto *d = reinterpret_cast<dest_mgr *>(cinfo->dest);
    d->out->insert(d->out->end(), d->buf, d->buf + sizeof(d->buf));
    d->pub.next_output_byte = d->buf;
    d->pub.free_in_buffer = sizeof(d->buf);
    return TRUE;
}
void dest_term(j_compress_ptr cinfo)
{
    auto *d = reinterpret_cast<dest_mgr *>(cinfo->dest);
    d->out->insert(d->out->end(), d->buf, d->buf + (sizeof(d->buf) - d->pub.free_in_buffer));
}

// The job of one picture: planar samples, each row padded to whole MCUs
// (the last column repeated); rows past the picture's last read as that
// row, as padding rows would.
struct job {
    unsigned w, h;
    bool v2;                // 4:2:0 (Y sampled 2x2), else 4:2:2 (2x1)
    unsigned pw, ph;        // padded luma size
    const uint8_t *y;       // `yrows` rows of at least pw samples, `ypitch` apart
    size_t ypitch;
    unsigned yrows;
    const uint8_t *cb, *cr; // `crows` rows of at least pw/2 samples, `cpitch` apart
    size_t cpitch;
    unsigned crows;
    const tables *tbl;
    unsigned qsel[3];
};

bool load_huff(JHUFF_TBL *t, const uint8_t *mem, unsigned nvals)
{
    unsigned total = 0;
    t->bits[0] = 0;
    for (int i = 0; i < 16; i++) {
        t->bits[i + 1] = mem[i];
        total += mem[i];
    }
    if (total == 0 || total > nvals)
        return false;
    memset(t->huffval, 0, sizeof(t->huffval));
    memcpy(t->huffval, mem + 16, total);
    t->sent_table = FALSE;
    return true;
}

// Codes the job into `out` (a whole interchange stream); 0 or an error code.
// Nothing with a destructor lives in this frame: the coder's errors leave
// it through longjmp.
uint32_t code_picture(const job *jb, std::vector<uint8_t> *out)
{
    struct jpeg_compress_struct cinfo;
    err_mgr err;
    dest_mgr dest;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = on_error;
    err.pub.output_message = on_message;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        return HW_JPEGE_ERR_TABLE;
    }
    jpeg_create_compress(&cinfo);
    dest.out = out;
    dest.pub.init_destination = dest_init;
    dest.pub.empty_output_buffer = dest_empty;
    dest.pub.term_destination = dest_term;
    cinfo.dest = &dest.pub;
    cinfo.image_width = jb->w;
    cinfo.image_height = jb->h;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&cinfo);
    jpeg_set_colorspace(&cinfo, JCS_YCbCr);
    cinfo.raw_data_in = TRUE;
    cinfo.optimize_coding = FALSE;
    cinfo.write_JFIF_header = FALSE;
    cinfo.restart_interval = 0;
    for (int q = 0; q < 3; q++) {
        unsigned int natural[64];
        for (int k = 0; k < 64; k++)
            natural[kZig[k]] = jb->tbl->mem[q][k] ? jb->tbl->mem[q][k] : 1;
        jpeg_add_quant_table(&cinfo, q, natural, 100, TRUE);
    }
    for (int i = 0; i < 2; i++) {
        if (!cinfo.dc_huff_tbl_ptrs[i])
            cinfo.dc_huff_tbl_ptrs[i] = jpeg_alloc_huff_table((j_common_ptr)&cinfo);
        if (!cinfo.ac_huff_tbl_ptrs[i])
            cinfo.ac_huff_tbl_ptrs[i] = jpeg_alloc_huff_table((j_common_ptr)&cinfo);
        if (!load_huff(cinfo.dc_huff_tbl_ptrs[i], jb->tbl->mem[4 + 2 * i], 12) ||
            !load_huff(cinfo.ac_huff_tbl_ptrs[i], jb->tbl->mem[5 + 2 * i], 162)) {
            jpeg_destroy_compress(&cinfo);
            return HW_JPEGE_ERR_TABLE;
        }
    }
    for (int ci = 0; ci < 3; ci++) {
        jpeg_component_info *comp = &cinfo.comp_info[ci];
        comp->h_samp_factor = ci == 0 ? 2 : 1;
        comp->v_samp_factor = ci == 0 ? (jb->v2 ? 2 : 1) : 1;
        comp->quant_tbl_no = (int)jb->qsel[ci];
        comp->dc_tbl_no = ci == 0 ? 0 : 1;
        comp->ac_tbl_no = ci == 0 ? 0 : 1;
    }
    jpeg_start_compress(&cinfo, TRUE);
    unsigned mcu_rows = jb->v2 ? 16 : 8;
    JSAMPROW yrows[16], cbrows[8], crrows[8];
    JSAMPARRAY planes[3] = {yrows, cbrows, crrows};
    while (cinfo.next_scanline < cinfo.image_height) {
        unsigned row = cinfo.next_scanline;
        for (unsigned i = 0; i < mcu_rows; i++) {
            unsigned r = row + i < jb->yrows ? row + i : jb->yrows - 1;
            yrows[i] = (JSAMPROW)(jb->y + (size_t)r * jb->ypitch);
        }
        unsigned crow = jb->v2 ? row / 2 : row;
        for (unsigned i = 0; i < 8; i++) {
            unsigned r = crow + i < jb->crows ? crow + i : jb->crows - 1;
            cbrows[i] = (JSAMPROW)(jb->cb + (size_t)r * jb->cpitch);
            crrows[i] = (JSAMPROW)(jb->cr + (size_t)r * jb->cpitch);
        }
        if (jpeg_write_raw_data(&cinfo, planes, mcu_rows) == 0)
            break;
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return HW_JPEGE_ERR_NONE;
}

// Offset of the entropy-coded data behind the SOS header of a stream
// written by the coder, or 0.
size_t scan_start(const std::vector<uint8_t> &s)
{
    size_t i = 2;
    while (i + 4 <= s.size()) {
        if (s[i] != 0xFF)
            return 0;
        uint8_t mk = s[i + 1];
        size_t len = ((size_t)s[i + 2] << 8) | s[i + 3];
        if (mk == 0xDA)
            return i + 2 + len;
        i += 2 + len;
    }
    return 0;
}

uint64_t addr34(uint32_t hi, uint32_t reg)
{
    uint64_t low = ((uint64_t)(reg >> 2) << 4) & 0xFFFFFFFFULL;
    return ((uint64_t)hi << 32) | low;
}

hw_engine_result fail(hw_engine_task *t, uint32_t code)
{
    hw_engine_set_reg(t, HW_JPEGE_ENC + HW_JPEGE_CODED_LEN, 0);
    hw_engine_task_error(t, code);
    return HW_ENGINE_ERROR;
}

hw_engine_result jpege_task(void *vctx, hw_engine_task *t)
{
    auto *mc = static_cast<model_ctx *>(vctx);
    unsigned core = hw_engine_task_core(t);
    auto reg = [t](uint32_t off) { return hw_engine_reg(t, off); };
    unsigned w = (reg(HW_JPEGE_ENC + HW_JPEGE_WIDTH) & 0x1FFFU) + 1;
    unsigned h = (reg(HW_JPEGE_ENC + HW_JPEGE_HEIGHT) & 0x1FFFU) + 1;
    uint32_t fmt = reg(HW_JPEGE_ENC + HW_JPEGE_FORMAT) & 7U;
    uint32_t order = reg(HW_JPEGE_ENC + HW_JPEGE_ORDER);
    uint32_t nplanes = reg(HW_JPEGE_ENC + HW_JPEGE_PLANES) & 0xFU;
    uint32_t stride = reg(HW_JPEGE_ENC + HW_JPEGE_STRIDE0) & 0x7FF0U;
    uint32_t in_hi = reg(HW_JPEGE_TOP + HW_JPEGE_IN_HI);
    uint64_t p0 = addr34(in_hi, reg(HW_JPEGE_ENC + HW_JPEGE_PLANE0));
    uint64_t p1 = addr34(in_hi, reg(HW_JPEGE_ENC + HW_JPEGE_PLANE1));
    uint64_t out = addr34(reg(HW_JPEGE_TOP + HW_JPEGE_OUT_HI), reg(HW_JPEGE_CVDR + HW_JPEGE_CVDR_OUT_START));
    uint64_t end = (out & ~0x3FFFFFFFFULL) | ((uint64_t)(reg(HW_JPEGE_CVDR + HW_JPEGE_CVDR_OUT_END) >> 13) << 15);
    // The end is known to 32 KiB; an end at or below the start leaves no
    // window at all.
    uint64_t window = end > out ? end - out : 0;
    uint32_t qsel[3] = {reg(HW_JPEGE_ENC + HW_JPEGE_QSEL0) & 3U, reg(HW_JPEGE_ENC + HW_JPEGE_QSEL1) & 3U,
                        reg(HW_JPEGE_ENC + HW_JPEGE_QSEL2) & 3U};
    // The work is about one cycle per two pixels after a fixed set-up,
    // whatever the outcome: known before the work, so in virtual time the
    // clock runs on to the picture's end while libjpeg codes it.
    hw_engine_task_cycles(t, 2000 + w * h / 2);
    hw_engine_task_expect_cycles(t, 2000 + w * h / 2);
    bool packed = fmt == 0;
    if ((fmt != 0 && fmt != 1) || (fmt == 1 && nplanes != 4) || (packed && nplanes != 0) || order > 3 ||
        qsel[0] > 2 || qsel[1] > 2 || qsel[2] > 2)
        return fail(t, HW_JPEGE_ERR_PARAM);
    unsigned pairs = (w + 1) / 2;
    unsigned row_bytes = packed ? pairs * 4 : w;
    if (stride < row_bytes || (!packed && stride < pairs * 2))
        return fail(t, HW_JPEGE_ERR_PARAM);

    job jb{};
    jb.w = w;
    jb.h = h;
    jb.v2 = !packed;
    jb.pw = (w + 15) & ~15U;
    jb.ph = packed ? (h + 7) & ~7U : (h + 15) & ~15U;
    unsigned cw = jb.pw / 2;
    unsigned crows = jb.v2 ? (h + 1) / 2 : h;
    core_ctx &cc = mc->cores[core];  // its buffers: this body's alone
    std::vector<uint8_t> &ybuf = cc.ybuf, &line = cc.rowbuf, &cbbuf = cc.cbbuf, &crbuf = cc.crbuf;
    cbbuf.resize((size_t)cw * crows);
    crbuf.resize((size_t)cw * crows);
    jb.cb = cbbuf.data();
    jb.cr = crbuf.data();
    jb.cpitch = cw;
    jb.crows = crows;
    jb.yrows = h;
    // Rows a stride apart are read with one access where that touches no
    // page the rows themselves do not (the gaps are under a page).
    auto read_rows = [t](uint64_t a, uint32_t pitch, unsigned bytes, unsigned rows, uint8_t *dst) {
        if (pitch - bytes < 4096)
            return hw_engine_dma_read(t, a, dst, (size_t)(rows - 1) * pitch + bytes) == 0;
        for (unsigned r = 0; r < rows; r++)
            if (hw_engine_dma_read(t, a + (uint64_t)r * pitch, dst + (size_t)r * pitch, bytes))
                return false;
        return true;
    };
    if (packed) {
        // Byte positions of Y0, Y1, Cb, Cr in a macro-pixel by order.
        static const unsigned pos[4][4] = {{1, 3, 0, 2}, {0, 2, 1, 3}, {1, 3, 2, 0}, {0, 2, 3, 1}};
        const unsigned *ps = pos[order];
        ybuf.resize((size_t)jb.pw * h);
        line.resize(stride);
        for (unsigned r = 0; r < h; r++) {
            if (hw_engine_dma_read(t, p0 + (uint64_t)r * stride, line.data(), row_bytes))
                return fail(t, HW_JPEGE_ERR_NONE);
            uint8_t *yr = &ybuf[(size_t)r * jb.pw];
            for (unsigned p = 0; p < pairs; p++) {
                const uint8_t *mp = &line[p * 4];
                yr[2 * p] = mp[ps[0]];
                if (2 * p + 1 < jb.pw)
                    yr[2 * p + 1] = mp[ps[1]];
                cbbuf[(size_t)r * cw + p] = mp[ps[2]];
                crbuf[(size_t)r * cw + p] = mp[ps[3]];
            }
        }
        jb.ypitch = jb.pw;
    } else {
        // The luma rows stay where they were read, `stride` apart: a
        // stride of whole 16 bytes at or above the width leaves room for
        // the padding of every row.
        ybuf.resize((size_t)(h - 1) * stride + jb.pw);
        if (!read_rows(p0, stride, w, h, ybuf.data()))
            return fail(t, HW_JPEGE_ERR_NONE);
        jb.ypitch = stride;
        line.resize((size_t)(crows - 1) * stride + pairs * 2);
        if (!read_rows(p1, stride, pairs * 2, crows, line.data()))
            return fail(t, HW_JPEGE_ERR_NONE);
        bool vu = (order & 2U) != 0;
        for (unsigned r = 0; r < crows; r++)
            hw_split_pairs(&line[(size_t)r * stride], pairs, vu, &cbbuf[(size_t)r * cw], &crbuf[(size_t)r * cw]);
    }
    // Edges repeat into the padding of the last MCU column.
    auto pad = [](uint8_t *b, size_t pitch, unsigned rows, unsigned vw, unsigned bw) {
        if (vw < bw)
            for (unsigned r = 0; r < rows; r++)
                memset(b + (size_t)r * pitch + vw, b[(size_t)r * pitch + vw - 1], bw - vw);
    };
    pad(ybuf.data(), jb.ypitch, h, w, jb.pw);
    pad(cbbuf.data(), cw, crows, pairs, cw);
    pad(crbuf.data(), cw, crows, pairs, cw);
    jb.y = ybuf.data();
    tables snap;
    locked(mc, [&] { snap = mc->cores[core].snap; });
    jb.tbl = &snap;
    for (int i = 0; i < 3; i++)
        jb.qsel[i] = qsel[i];
    std::vector<uint8_t> &coded = cc.coded;
    coded.clear();
    coded.reserve((size_t)w * h / 2 + 4096);
    uint32_t code = code_picture(&jb, &coded);
    if (code != HW_JPEGE_ERR_NONE)
        return fail(t, code);
    size_t s = scan_start(coded);
    if (!s || s >= coded.size())
        return fail(t, HW_JPEGE_ERR_CODEC);
    size_t n = coded.size() - s;
    if (n > window) {
        // The window takes what fits; nothing goes past it.
        if (window && hw_engine_dma_write(t, out, &coded[s], (size_t)window))
            return fail(t, HW_JPEGE_ERR_NONE);
        hw_engine_set_reg(t, HW_JPEGE_ENC + HW_JPEGE_CODED_LEN, (uint32_t)window);
        hw_engine_task_error(t, HW_JPEGE_ERR_FULL);
        return HW_ENGINE_ERROR;
    }
    if (hw_engine_dma_write(t, out, &coded[s], n))
        return fail(t, HW_JPEGE_ERR_NONE);
    hw_engine_set_reg(t, HW_JPEGE_ENC + HW_JPEGE_CODED_LEN, (uint32_t)n);
    locked(mc, [&] { mc->cores[core].encoded++; });
    return HW_ENGINE_DONE;
}

// The programmed identity decides the DMA's stream and substream ids; a
// failed read or write is remembered for CVDR_IRQ_REG2.
int jpege_dma(void *vctx, uint32_t, uint32_t ident, uint64_t addr, void *buf, size_t len, bool write)
{
    auto *b = static_cast<const model_ctx::dma_bind *>(vctx);
    int rc = b->fn ? b->fn(b->fn_ctx, ident & 0xFFFFU, ident >> 16, addr, buf, len, write) : -14;
    if (rc)
        locked(b->mc, [&] { b->mc->cores[b->core].cvdr_err |= write ? HW_JPEGE_CVDR_WR_ERR : HW_JPEGE_CVDR_RD_ERR; });
    return rc;
}

}  // namespace

hw_engine_regmap hw_jpege_regmap(void)
{
    hw_engine_regmap r{};
    r.stride = HW_JPEGE_STRIDE;
    r.start = HW_JPEGE_ENC + HW_JPEGE_START;
    r.start_bit = 1;
    r.reset = HW_JPEGE_TOP + HW_JPEGE_SOFT_RST;
    r.reset_bit = 1;
    r.status = HW_ENGINE_NOREG;
    r.int_raw = HW_JPEGE_TOP + HW_JPEGE_IRQ_RAW;
    r.int_mask = HW_JPEGE_TOP + HW_JPEGE_IRQ_MASK;
    r.int_clear = HW_JPEGE_TOP + HW_JPEGE_IRQ_CLR;
    r.int_normal = kRawDone;
    r.int_error = kRawErr;
    r.int_bus_error = kRawBus;
    r.mask_enables = false;
    r.cycles = HW_JPEGE_ENC + HW_JPEGE_CYCLES;
    r.error = HW_JPEGE_ENC + HW_JPEGE_ERRCODE;
    r.clock = HW_JPEGE_TOP + HW_JPEGE_CLK;
    r.clock_bit = 1;
    r.ssid = HW_JPEGE_TOP + HW_JPEGE_SID1;
    return r;
}

hw_engine_model *hw_jpege_create(const char *name, uint64_t phys, unsigned n, uint32_t first_id,
                                 const hw_engine_core_desc *cores, const hw_engine_env &env)
{
    if (!n || n > HW_ENGINE_MAX_CORES)
        return nullptr;
    auto *mc = new model_ctx();
    mc->cores.resize(n);
    for (unsigned i = 0; i < n; i++)
        mc->binds.push_back(std::make_unique<model_ctx::dma_bind>(model_ctx::dma_bind{mc, i, nullptr, nullptr}));
    hw_engine_config cfg{};
    cfg.name = name;
    cfg.phys = phys;
    cfg.cores = n;
    cfg.first_id = first_id;
    cfg.core = cores;
    cfg.map = hw_jpege_regmap();
    cfg.ops.ctx = mc;
    cfg.ops.task = jpege_task;
    cfg.ops.read = on_read;
    cfg.ops.write = on_write;
    cfg.ops.started = on_started;
    cfg.env = env;
    hw_engine_model *m = hw_engine_create(cfg);
    if (!m) {
        delete mc;
        return nullptr;
    }
    mc->m = m;
    for (unsigned i = 0; i < n; i++)
        hw_engine_set_dma(m, i, jpege_dma, mc->binds[i].get(), 0);
    std::lock_guard<std::mutex> g(g_models_lock);
    g_models[m] = mc;
    return m;
}

void hw_jpege_destroy(hw_engine_model *m)
{
    if (!m)
        return;
    model_ctx *mc;
    {
        std::lock_guard<std::mutex> g(g_models_lock);
        auto it = g_models.find(m);
        mc = it == g_models.end() ? nullptr : it->second;
        if (mc)
            g_models.erase(it);
    }
    hw_engine_destroy(m);
    delete mc;
}

void hw_jpege_set_dma(hw_engine_model *m, unsigned core, hw_engine_dma_fn fn, void *ctx)
{
    model_ctx *mc = ctx_of(m);
    if (!mc || core >= mc->cores.size())
        return;
    auto b = std::make_unique<model_ctx::dma_bind>(model_ctx::dma_bind{mc, core, fn, ctx});
    model_ctx::dma_bind *bind = b.get();
    locked(mc, [&] { mc->binds.push_back(std::move(b)); });
    hw_engine_set_dma(m, core, jpege_dma, bind, 0);
}

void hw_jpege_set_stuck(hw_engine_model *m, unsigned core, uint32_t stuck)
{
    model_ctx *mc = ctx_of(m);
    if (!mc || core >= mc->cores.size())
        return;
    locked(mc, [&] { mc->cores[core].stuck = stuck; });
}

void hw_jpege_trace(hw_engine_model *m, unsigned core, bool on)
{
    model_ctx *mc = ctx_of(m);
    if (!mc || core >= mc->cores.size())
        return;
    locked(mc, [&] {
        mc->cores[core].trace = on;
        mc->cores[core].writes.clear();
    });
}

size_t hw_jpege_trace_get(hw_engine_model *m, unsigned core, hw_jpege_write *out, size_t max)
{
    model_ctx *mc = ctx_of(m);
    if (!mc || core >= mc->cores.size())
        return 0;
    size_t all = 0;
    locked(mc, [&] {
        const auto &w = mc->cores[core].writes;
        size_t n = w.size() < max ? w.size() : max;
        for (size_t i = 0; i < n; i++)
            out[i] = w[i];
        all = w.size();
    });
    return all;
}

uint32_t hw_jpege_encoded(hw_engine_model *m, unsigned core)
{
    model_ctx *mc = ctx_of(m);
    if (!mc || core >= mc->cores.size())
        return 0;
    uint32_t n = 0;
    locked(mc, [&] { n = mc->cores[core].encoded; });
    return n;
}

void hw_jpege_force_irq_regs(hw_engine_model *m, unsigned core, bool on, uint32_t irq_reg2, uint32_t cvdr_irq_reg2,
                             uint32_t cycles)
{
    model_ctx *mc = ctx_of(m);
    if (!mc || core >= mc->cores.size())
        return;
    locked(mc, [&] {
        core_ctx &c = mc->cores[core];
        c.forced = on;
        c.forced_irq2 = irq_reg2;
        c.forced_cvdr = cvdr_irq_reg2;
        c.forced_cycles = cycles;
    });
}
