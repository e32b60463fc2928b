// Tables and frame programming of the JPEG decoder: the hardware record of
// one picture built from the parsed decode context (sizes, strides, plane
// addresses, stream window, quantisation and Huffman register words).
//
// The core takes one luma and one chroma Huffman table per class, only
// the first twelve symbols of a DC table with codes of at most 15 bits,
// and 176 AC symbols. A picture whose tables do not fit that (component 3
// naming tables of its own, a missing table, a DC table the words cannot
// hold) is refused here, so that it is decoded in software instead of
// giving a wrong picture.
#include <linux/types.h>

#include <cstring>
#include <initializer_list>

#include "jpegd_ctx.h"
#include "jpegd_os.h"

namespace {

// Zig-zag position -> natural (row-major) coefficient index.
const u8 g_zigzag_for_qtable[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

struct uv_swap_row {
    u32 format;
    u32 flag;
};
#define JPEGD_UV_ROWS 1003
struct uv_swap_table {
    uv_swap_row rows[JPEGD_UV_ROWS];
    constexpr uv_swap_table() : rows{}
    {
        for (auto &r : rows)
            r = {0, 0};
        for (u32 i = 0; i <= 22; i++)
            rows[i] = {i, 0};
        rows[23] = {1000, 0};
        rows[24] = {1001, 0};
        rows[25] = {1002, 0};
        const u32 swapped[] = {2, 4, 6, 19, 20, 21, 22};
        for (u32 f : swapped)
            rows[f].flag = 1;
        rows[24].flag = 1;
    }
};
constexpr uv_swap_table g_uv_swap;

bool in(u32 v, std::initializer_list<u32> set)
{
    for (u32 s : set)
        if (v == s)
            return true;
    return false;
}

u32 align(u32 v, u32 a) { return (v + a - 1) / a * a; }

const struct jpegd_huff_table *newest(const struct jpegd_huff_table *tabs, u32 num, u32 id)
{
    for (u32 i = num; i-- > 0;)
        if (tabs[i].tbl_id == id)
            return &tabs[i];
    return nullptr;
}

// DC words of one selector (0 luma, 1 chroma); false when the table does
// not fit the words.
bool dc_step(const struct jpegd_huff_table *t, u32 sel, u32 *words)
{
    u32 total = 0;
    for (u32 l = 0; l < 16; l++)
        total += t->count[l];
    if (total > 12) {
        JPEGD_LOG(3, "JPEGD decode error! huffman DC %u", sel);
        return false;
    }
    u32 k = 0;
    for (u32 l = 1; l <= 16; l++)
        for (u32 i = 0; i < t->count[l - 1]; i++, k++) {
            u32 s = t->huffval[k];
            if (s > 11 || l > 15) {
                JPEGD_LOG(3, "JPEGD decode error! huffman DC %u", sel);
                return false;
            }
            u32 code = (t->mincode[l - 1] + i) & 0xFF;
            words[s] |= sel == 0 ? (l << 8) + code : (code << 12) + (l << 20);
        }
    return true;
}

bool ac_step(const struct jpegd_huff_table *t, u8 *first, u8 *offset)
{
    u32 total = 0;
    u8 prev = 0;
    for (u32 l = 0; l < 16; l++) {
        first[l] = (u8)(t->mincode[l] & 0xFF);
        if (t->count[l])
            prev = (u8)((t->valptr[l] - t->mincode[l]) & 0xFF);
        offset[l] = prev;
        total += t->count[l];
    }
    return total <= 176;
}

u32 pack(const u8 *lo, const u8 *hi, u32 i) { return lo[2 * i] | lo[2 * i + 1] << 8 | hi[2 * i] << 16 | (u32)hi[2 * i + 1] << 24; }

}  // namespace

u32 jpegd_drv_get_uvswap(u32 out_format)
{
    for (const uv_swap_row &r : g_uv_swap.rows)
        if (r.format == out_format)
            return r.flag;
    return 0;
}

u32 jpegd_drv_get_output_type(u32 pic_format, u32 out_format)
{
    // Grey keeps its one plane, and into a 4:2:0 output the core adds a
    // chroma plane of neutral samples: an output of formats 1 and 2 has
    // chroma, which would otherwise be whatever the buffer held.
    if (pic_format == JPEGD_FMT_400)
        return out_format == 1 || out_format == 2 ? 0 : 1;
    if (pic_format == JPEGD_FMT_420 || out_format == 1 || out_format == 2)
        return 0;
    if ((pic_format == JPEGD_FMT_422 && in(out_format, {3, 4})) ||
        (pic_format == JPEGD_FMT_444 && in(out_format, {5, 6})) ||
        (pic_format == JPEGD_FMT_440 && in(out_format, {1000, 1001})))
        return 1;
    return 0;
}

void jpegd_get_w_h_for_vpu(u32 out_format, u32 w, u32 h, u32 *out_w, u32 *out_h)
{
    if (in(out_format, {1, 2, 3, 4, 1000, 1001})) {
        *out_w = align(w, 2);
        *out_h = align(h, 2);
        JPEGD_LOG(6, "origin w:%d. h:%d transfer to vpu w:%d, h:%d", w, h, *out_w, *out_h);
    } else {
        *out_w = w;
        *out_h = h;
    }
}

s32 jpegd_config_quant_table(struct jpegd_dec_ctx *ctx)
{
    const struct jpegd_sof_info &s = ctx->sof;
    u32 t1 = s.quant_sel[0] & 3, t2 = s.quant_sel[1] & 3, t3 = s.quant_sel[2] & 3;
    for (u32 i = 0; i < 64; i++)
        ctx->vpu_config.qt_words[g_zigzag_for_qtable[i]] =
            ctx->q_tab[t1][i] + 256u * ctx->q_tab[t2][i] + 65536u * ctx->q_tab[t3][i];
    return 0;
}

s32 jpegd_config_huffman_table(struct jpegd_dec_ctx *ctx)
{
    struct jpegd_vpu_config &v = ctx->vpu_config;
    if (ctx->scan_num == 0) {
        JPEGD_LOG(3, "JPEGD decode error!");
        return -1;
    }
    const struct jpegd_scan_info &sc = ctx->scans[0];
    // The chroma words serve components 2 and 3 alike.
    if (sc.ns == 3 && (sc.dc_sel[2] != sc.dc_sel[1] || sc.ac_sel[2] != sc.ac_sel[1])) {
        JPEGD_LOG(3, "JPEGD decode error! component 3 names tables of its own");
        return -1;
    }
    u32 dc[12] = {};
    u8 first[2][16] = {}, offset[2][16] = {};
    const struct jpegd_huff_table *ac[2] = {};
    for (u32 sel = 2; sel-- > 0;) {
        const struct jpegd_huff_table *t = newest(ctx->dc_tables, ctx->dc_table_num, sc.dc_sel[sel]);
        if (!t || !dc_step(t, sel, dc)) {
            if (!t)
                JPEGD_LOG(3, "JPEGD decode error! huffman DC %u", sel);
            return -1;
        }
    }
    for (u32 sel = 0; sel < 2; sel++) {
        ac[sel] = newest(ctx->ac_tables, ctx->ac_table_num, sc.ac_sel[sel]);
        if (!ac[sel] || !ac_step(ac[sel], first[sel], offset[sel])) {
            JPEGD_LOG(3, "JPEGD decode error! huffman AC %u", sel + 2);
            return -1;
        }
    }
    memcpy(v.dc_words, dc, sizeof(dc));
    for (u32 i = 0; i < 8; i++) {
        v.ac_mincode_words[i] = pack(first[0], first[1], i);
        v.ac_offset_words[i] = pack(offset[0], offset[1], i);
    }
    for (u32 i = 0; i < 176; i++)
        v.ac_symbol_words[i] = ac[0]->huffval[i] + 256u * ac[1]->huffval[i];
    return 0;
}

s32 jpegd_prepare_hardware_info(struct jpegd_dec_ctx *ctx)
{
    struct jpegd_vpu_config &v = ctx->vpu_config;
    u32 x = ctx->sof.width, y = ctx->sof.height;
    jpegd_get_w_h_for_vpu(v.out_format, x, y, &v.core_width, &v.core_height);
    v.luma_stride = v.chroma_stride = align(x, 64);
    v.aligned_height = align(y, 16);
    v.chroma_addr = v.luma_addr + (u32)(v.luma_stride * v.aligned_height);
    if (in(v.out_format, {5, 6, 1000, 1001}))
        v.chroma_stride = 2 * v.luma_stride;
    v.stream_start += ctx->hdr_len;
    v.sampling[0] = ctx->sof.sampling[2];
    v.sampling[1] = ctx->sof.sampling[1];
    v.sampling[2] = ctx->sof.sampling[0];
    v.pic_format = ctx->pic_format;
    v.out_convert = 1;
    // The core expects a restart marker every restart_interval MCUs: only
    // a DRI segment of this picture sets one (the frame header record may
    // carry a count left from an earlier picture).
    v.restart_interval = ctx->dri_interval;
    jpegd_config_quant_table(ctx);
    return jpegd_config_huffman_table(ctx);
}

// Whether the full parse found the frame header the picture-info parse
// found: the caller checked size, sampling and buffer against that one.
static bool same_frame_header(const struct jpegd_dec_ctx *ctx)
{
    const struct jpegd_sof_info &a = ctx->checked_sof, &b = ctx->sof;
    if (!ctx->checked || ctx->checked_format != ctx->pic_format || a.width != b.width || a.height != b.height ||
        a.nf != b.nf || a.precision != b.precision)
        return false;
    for (u32 i = 0; i < b.nf && i < 3; i++)
        if (a.sampling[i] != b.sampling[i])
            return false;
    return true;
}

s32 jpegd_start_one_frame(struct jpegd_dec_ctx *ctx, u32 mode)
{
    s32 ret = jpegd_dec_frame(ctx, mode);
    if (ret != 0) {
        JPEGD_LOG(4, "decode frame fail, ret %d. send to soft dec", ret);
        return ret;
    }
    if (ctx->pic_format >= JPEGD_FMT_NONE) {
        JPEGD_LOG(3, "sampling of the picture is not decoded by the core, send to soft dec");
        return -1;
    }
    if (!same_frame_header(ctx)) {
        // Another frame header than the checked one (a second one in the
        // stream, or the stream rewritten meanwhile): the checks said
        // nothing about this picture.
        JPEGD_LOG(3, "frame header %ux%u format %u is not the checked %ux%u format %u, send to soft dec",
                  ctx->sof.width, ctx->sof.height, ctx->pic_format, ctx->checked_sof.width,
                  ctx->checked_sof.height, ctx->checked_format);
        // What the caller reports of the picture stays what it checked.
        if (ctx->checked) {
            ctx->sof = ctx->checked_sof;
            ctx->pic_format = ctx->checked_format;
        }
        return -1;
    }
    if (mode == 1) {
        ret = jpegd_prepare_hardware_info(ctx);
        if (ret != 0) {
            JPEGD_LOG(4, "prepare hardware info fail, ret %d", ret);
            return ret;
        }
    }
    return 0;
}
