// 1080p pictures through the JPEG encoder's slot road (room test, frame
// start, the scheduler programming a core model, the model coding, the
// interrupt end, fetch and release; virtual time, so the figure is the
// software's and the model's own work), beside two peers in the same run:
// libjpeg compressing the same two-plane picture with the same
// quantisation and Huffman tables (taken from the road's file) from raw
// planes, the chroma split out of its plane in the loop as the model does;
// and memcpy of the coded bytes.
#include <benchmark/benchmark.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

#include "jpege_stack.h"

using namespace jpegetest;

namespace {

constexpr u32 kW = 1920, kH = 1080;

struct Env {
    stack::Stack st;
    Picture pic;
    jpege_frame_info desc{};
    std::string file;  // the road's last file
    bool ok = false;
};

// One picture through the road; its file, empty on failure.
std::string road_once(Env &e)
{
    auto send = JPEGE_STACK_SYM(mtest_venc_send);
    auto wait = JPEGE_STACK_SYM(mtest_venc_wait);
    auto get = JPEGE_STACK_SYM(mtest_venc_get);
    auto put = JPEGE_STACK_SYM(mtest_venc_put);
    static std::vector<uint8_t> buf(8u << 20);
    e.st.proc->enter();
    if (send(0, &e.desc, 0, 0, 0) != 0 || wait(0, 1, 60000) != 0)
        return "";
    venc_stream_pack pk{};
    u32 n = 0;
    if (get(0, &pk, buf.data(), (u32)buf.size(), &n) != 0 || put(0, &pk) != 0)
        return "";
    return std::string((const char *)buf.data(), n);
}

Env &env()
{
    // Kept to the end of the process: the stack is not unloaded at exit.
    static Env &e = *new Env;
    static bool done = false;
    if (done)
        return e;
    done = true;
    if (!stack::load(e.st, 1))
        return e;
    e.pic = synthetic_picture(1, kW, kH);
    e.st.proc->enter();
    e.desc = place_picture(e.pic, e.st.proc->alloc(picture_bytes(e.pic)));
    jpege_chn_attr a{};
    a.max_pic_width = a.pic_width = kW;
    a.max_pic_height = a.pic_height = kH;
    a.buf_mode = JPEGE_BUF_MODULE;
    a.buf_size = ((kW + 15) & ~15u) * ((kH + 15) & ~15u) * 2;
    if (JPEGE_STACK_SYM(mtest_venc_create)(0, &a, 0, 0) != 0)
        return e;
    jpege_param p{};
    if (JPEGE_STACK_SLOT(e.st, JPEGE_GET_PARAM, jpege_get_param)(0, &p) != 0)
        return e;
    p.qfactor = 90;
    if (JPEGE_STACK_SLOT(e.st, JPEGE_SET_PARAM, jpege_set_param)(0, &p) != 0)
        return e;
    e.file = road_once(e);
    e.ok = e.file.size() > 1000;
    return e;
}

// ---------------------------------------------------------------- the libjpeg peer
struct Tables {
    unsigned q[4][64];  // natural order
    bool q_used[4] = {};
    JHUFF_TBL dc[2], ac[2];
    unsigned comp_q[3];
};

const int kZig[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                      41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                      30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The tables of the file's DQT, DHT and SOF0 segments.
bool read_tables(const std::string &f, Tables *t)
{
    const uint8_t *b = (const uint8_t *)f.data();
    size_t i = 2;
    while (i + 4 <= f.size() && b[i] == 0xFF) {
        uint8_t m = b[i + 1];
        size_t len = (size_t)b[i + 2] << 8 | b[i + 3];
        const uint8_t *s = b + i + 4, *end = b + i + 2 + len;
        if (m == 0xDB) {
            while (s + 65 <= end) {
                unsigned id = s[0] & 3;
                for (int k = 0; k < 64; k++)
                    t->q[id][kZig[k]] = s[1 + k];
                t->q_used[id] = true;
                s += 65;
            }
        } else if (m == 0xC4) {
            while (s + 17 <= end) {
                unsigned cls = s[0] >> 4, id = s[0] & 1, n = 0;
                JHUFF_TBL *h = cls ? &t->ac[id] : &t->dc[id];
                memset(h, 0, sizeof(*h));
                for (int k = 0; k < 16; k++)
                    n += h->bits[k + 1] = s[1 + k];
                memcpy(h->huffval, s + 17, n);
                s += 17 + n;
            }
        } else if (m == 0xC0) {
            for (int c = 0; c < 3; c++)
                t->comp_q[c] = s[6 + 3 * c + 2] & 3;
        } else if (m == 0xDA) {
            return true;
        }
        i += 2 + len;
    }
    return false;
}

struct Sink {
    jpeg_destination_mgr pub;
    std::vector<uint8_t> *out;
    uint8_t buf[65536];
};
void sink_init(j_compress_ptr c)
{
    auto *s = (Sink *)c->dest;
    s->pub.next_output_byte = s->buf;
    s->pub.free_in_buffer = sizeof(s->buf);
}
boolean sink_empty(j_compress_ptr c)
{
    auto *s = (Sink *)c->dest;
    s->out->insert(s->out->end(), s->buf, s->buf + sizeof(s->buf));
    sink_init(c);
    return TRUE;
}
void sink_term(j_compress_ptr c)
{
    auto *s = (Sink *)c->dest;
    s->out->insert(s->out->end(), s->buf, s->buf + sizeof(s->buf) - s->pub.free_in_buffer);
}

// Compresses the two-plane picture: chroma split into padded planes, then
// raw data in with the tables given.
size_t libjpeg_once(const Picture &p, const Tables &t, std::vector<uint8_t> &y, std::vector<uint8_t> &cb,
                    std::vector<uint8_t> &cr, std::vector<uint8_t> &out)
{
    unsigned pw = (p.w + 15) & ~15u, ph = (p.h + 15) & ~15u, cw = pw / 2;
    for (unsigned r = 0; r < ph; r++)
        memcpy(&y[(size_t)r * pw], &p.raw[(size_t)(r < p.h ? r : p.h - 1) * p.w], p.w);
    const uint8_t *c = p.raw.data() + (size_t)p.w * p.h;
    for (unsigned r = 0; r < ph / 2; r++) {
        const uint8_t *row = c + (size_t)(r < p.ch ? r : p.ch - 1) * p.cw * 2;
        for (unsigned x = 0; x < cw; x++) {
            unsigned sx = x < p.cw ? x : p.cw - 1;
            cb[(size_t)r * cw + x] = row[2 * sx];
            cr[(size_t)r * cw + x] = row[2 * sx + 1];
        }
    }
    jpeg_compress_struct ci;
    jpeg_error_mgr err;
    ci.err = jpeg_std_error(&err);
    jpeg_create_compress(&ci);
    Sink sink;
    sink.out = &out;
    out.clear();
    sink.pub.init_destination = sink_init;
    sink.pub.empty_output_buffer = sink_empty;
    sink.pub.term_destination = sink_term;
    ci.dest = &sink.pub;
    ci.image_width = p.w;
    ci.image_height = p.h;
    ci.input_components = 3;
    ci.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&ci);
    ci.raw_data_in = TRUE;
    ci.optimize_coding = FALSE;
    for (int q = 0; q < 4; q++)
        if (t.q_used[q])
            jpeg_add_quant_table(&ci, q, t.q[q], 100, TRUE);
    for (int i = 0; i < 2; i++) {
        *ci.dc_huff_tbl_ptrs[i] = t.dc[i];
        *ci.ac_huff_tbl_ptrs[i] = t.ac[i];
    }
    for (int k = 0; k < 3; k++) {
        ci.comp_info[k].h_samp_factor = k == 0 ? 2 : 1;
        ci.comp_info[k].v_samp_factor = k == 0 ? 2 : 1;
        ci.comp_info[k].quant_tbl_no = (int)t.comp_q[k];
        ci.comp_info[k].dc_tbl_no = ci.comp_info[k].ac_tbl_no = k ? 1 : 0;
    }
    jpeg_start_compress(&ci, TRUE);
    JSAMPROW yr[16], cbr[8], crr[8];
    JSAMPARRAY planes[3] = {yr, cbr, crr};
    while (ci.next_scanline < ci.image_height) {
        unsigned row = ci.next_scanline;
        for (int i = 0; i < 16; i++)
            yr[i] = &y[(size_t)(row + i) * pw];
        for (int i = 0; i < 8; i++) {
            cbr[i] = &cb[(size_t)(row / 2 + i) * cw];
            crr[i] = &cr[(size_t)(row / 2 + i) * cw];
        }
        jpeg_write_raw_data(&ci, planes, 16);
    }
    jpeg_finish_compress(&ci);
    jpeg_destroy_compress(&ci);
    return out.size();
}

// ---------------------------------------------------------------- benchmarks
void BM_SlotRoad1080p(benchmark::State &state)
{
    Env &e = env();
    if (!e.ok) {
        state.SkipWithError("the stack did not load or the first picture failed");
        return;
    }
    size_t bytes = 0;
    for (auto _ : state) {
        std::string f = road_once(e);
        if (f.empty()) {
            state.SkipWithError("a picture failed");
            return;
        }
        bytes = f.size();
    }
    state.counters["pictures/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    state.counters["coded_bytes"] = (double)bytes;
}
BENCHMARK(BM_SlotRoad1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibjpegSameTables1080p(benchmark::State &state)
{
    Env &e = env();
    Tables t{};
    if (!e.ok || !read_tables(e.file, &t)) {
        state.SkipWithError("no tables from the road");
        return;
    }
    unsigned pw = (kW + 15) & ~15u, ph = (kH + 15) & ~15u;
    std::vector<uint8_t> y((size_t)pw * ph), cb((size_t)pw * ph / 4), cr((size_t)pw * ph / 4), out;
    size_t bytes = 0;
    for (auto _ : state)
        bytes = libjpeg_once(e.pic, t, y, cb, cr, out);
    state.counters["pictures/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    state.counters["coded_bytes"] = (double)bytes;
}
BENCHMARK(BM_LibjpegSameTables1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyCodedBytes1080p(benchmark::State &state)
{
    Env &e = env();
    if (!e.ok) {
        state.SkipWithError("no coded picture");
        return;
    }
    std::vector<uint8_t> dst(e.file.size());
    for (auto _ : state) {
        memcpy(dst.data(), e.file.data(), e.file.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.counters["pictures/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)e.file.size());
}
BENCHMARK(BM_MemcpyCodedBytes1080p)->UseRealTime();

}  // namespace
