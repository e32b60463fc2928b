// libjpeg as the benchmarks' peer for the JPEG encoding roads: the tables
// of a file the road wrote (quantisation, Huffman, the components' table
// choices), and a two-plane 4:2:0 picture compressed with them from raw
// planes, the chroma split out of its interleaved plane in the call as the
// core model does. The plain library call: no tuning of our own.
#ifndef MEDIA_TESTSUPPORT_JPEG_PEER_H
#define MEDIA_TESTSUPPORT_JPEG_PEER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

namespace mediatest {

// The tables of one baseline file.
struct JpegTables {
    unsigned q[4][64];  // natural order
    bool q_used[4] = {};
    JHUFF_TBL dc[2], ac[2];
    unsigned comp_q[3];
};

// DQT (zigzag) position k holds the coefficient at natural position
// kJpegZig[k].
inline constexpr int kJpegZig[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                     12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                     35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                     58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The tables of the file's DQT, DHT and SOF0 segments; false when the
// file ends before its scan.
inline bool jpeg_read_tables(const std::string &f, JpegTables *t)
{
    const uint8_t *b = (const uint8_t *)f.data();
    size_t i = 2;
    while (i + 4 <= f.size() && b[i] == 0xFF) {
        uint8_t m = b[i + 1];
        size_t len = (size_t)b[i + 2] << 8 | b[i + 3];
        if (len < 2 || i + 2 + len > f.size())
            return false;
        const uint8_t *s = b + i + 4, *end = b + i + 2 + len;
        if (m == 0xDB) {
            while (s + 65 <= end) {
                unsigned id = s[0] & 3;
                for (int k = 0; k < 64; k++)
                    t->q[id][kJpegZig[k]] = s[1 + k];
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
                if (n > sizeof(h->huffval) || s + 17 + n > end)
                    return false;
                memcpy(h->huffval, s + 17, n);
                s += 17 + n;
            }
        } else if (m == 0xC0) {
            if (end - s < 15)
                return false;
            for (int c = 0; c < 3; c++)
                t->comp_q[c] = s[6 + 3 * c + 2] & 3;
        } else if (m == 0xDA) {
            return true;
        }
        i += 2 + len;
    }
    return false;
}

// A libjpeg destination appending to a vector.
struct JpegSink {
    jpeg_destination_mgr pub;
    std::vector<uint8_t> *out;
    uint8_t buf[65536];

    static void init(j_compress_ptr c)
    {
        auto *s = (JpegSink *)c->dest;
        s->pub.next_output_byte = s->buf;
        s->pub.free_in_buffer = sizeof(s->buf);
    }
    static boolean empty(j_compress_ptr c)
    {
        auto *s = (JpegSink *)c->dest;
        s->out->insert(s->out->end(), s->buf, s->buf + sizeof(s->buf));
        init(c);
        return TRUE;
    }
    static void term(j_compress_ptr c)
    {
        auto *s = (JpegSink *)c->dest;
        s->out->insert(s->out->end(), s->buf, s->buf + sizeof(s->buf) - s->pub.free_in_buffer);
    }
};

// The planes a compression works in, kept between calls.
struct JpegPeerPlanes {
    std::vector<uint8_t> y, cb, cr;
};

// Compresses a w x h two-plane 4:2:0 picture (luma rows of `y_stride`
// bytes, interleaved chroma rows of `c_stride` bytes, Cb first unless
// `vu`) into `out` with the tables `t`: planes padded to whole MCUs by
// repeating the last row and column, then raw data in. The file's size.
inline size_t libjpeg_nv12(const uint8_t *y0, size_t y_stride, const uint8_t *c0, size_t c_stride, unsigned w,
                           unsigned h, bool vu, const JpegTables &t, JpegPeerPlanes &pl, std::vector<uint8_t> &out)
{
    unsigned pw = (w + 15) & ~15u, ph = (h + 15) & ~15u, cw = pw / 2;
    unsigned pairs = (w + 1) / 2, crows = (h + 1) / 2;
    pl.y.resize((size_t)pw * ph);
    pl.cb.resize((size_t)cw * ph / 2);
    pl.cr.resize((size_t)cw * ph / 2);
    for (unsigned r = 0; r < ph; r++) {
        uint8_t *d = &pl.y[(size_t)r * pw];
        memcpy(d, y0 + (size_t)(r < h ? r : h - 1) * y_stride, w);
        memset(d + w, d[w - 1], pw - w);
    }
    for (unsigned r = 0; r < ph / 2; r++) {
        const uint8_t *row = c0 + (size_t)(r < crows ? r : crows - 1) * c_stride;
        for (unsigned x = 0; x < cw; x++) {
            unsigned sx = x < pairs ? x : pairs - 1;
            pl.cb[(size_t)r * cw + x] = row[2 * sx + (vu ? 1 : 0)];
            pl.cr[(size_t)r * cw + x] = row[2 * sx + (vu ? 0 : 1)];
        }
    }
    jpeg_compress_struct ci;
    jpeg_error_mgr err;
    ci.err = jpeg_std_error(&err);
    jpeg_create_compress(&ci);
    JpegSink sink;
    sink.out = &out;
    out.clear();
    sink.pub.init_destination = JpegSink::init;
    sink.pub.empty_output_buffer = JpegSink::empty;
    sink.pub.term_destination = JpegSink::term;
    ci.dest = &sink.pub;
    ci.image_width = w;
    ci.image_height = h;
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
            yr[i] = &pl.y[(size_t)(row + i) * pw];
        for (int i = 0; i < 8; i++) {
            cbr[i] = &pl.cb[(size_t)(row / 2 + i) * cw];
            crr[i] = &pl.cr[(size_t)(row / 2 + i) * cw];
        }
        jpeg_write_raw_data(&ci, planes, 16);
    }
    jpeg_finish_compress(&ci);
    jpeg_destroy_compress(&ci);
    return out.size();
}

}  // namespace mediatest

#endif  // MEDIA_TESTSUPPORT_JPEG_PEER_H
