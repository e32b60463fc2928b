// Picture buffer sizing (strides, sizes and layouts per format and
// compression mode) and the frame compressor's parameter records, from the
// compression table reset at every start of the stack.
#include <linux/module.h>
#include <linux/string.h>

#include "sys_internal.h"

// One static word table links everything here: sys_drv_init fills it,
// sys_drv_set_raw_frame_compress changes three of its ratios, and both the size and the record
// calculations read it. Sizes start in sys_drv_get_vb_cfg, which clears the result, normalises
// height and alignment and hands over to one of three helpers. Records are built by cmp_head and
// then cmp_budget, in that order. Ratios are in thousandths, so 2000 halves the data. Results
// computed before sys_drv_init see a zero table and take the fallback branches.
static u32 g_comp_v2_param[SYS_COMP_PARAM_WORDS];

void sys_drv_init_comp_param(void)
{
    u32 *w = g_comp_v2_param;
    // Clearing first also drops ratios set at run time, so a new start returns to the defaults
    // below.
    memset(g_comp_v2_param, 0, sizeof(g_comp_v2_param));
    w[1] = 1;
    for (u32 i = 3; i <= 7; i++)
        w[i] = 1600;
    w[8] = 1;
    for (u32 i = 10; i <= 14; i++)
        w[i] = 2000;
    for (u32 g = 0; g < 12; g++) {
        // Twelve groups of four words fill w[15] to w[62]; p[1] stays 0. Groups 10 and 11 start at
        // w[55] and w[59], which sys_drv_get_cmp_seg_cfg reads by fixed index.
        u32 *p = &w[15 + 4 * g];
        p[0] = 1;
        p[2] = (g & 1) ? 2000 : 1600;
        p[3] = (g & 1) ? 2000 : 1667;
    }
    for (u32 g = 0; g < 4; g++) {
        u32 *p = &w[63 + 4 * g];
        p[0] = 1;
        p[2] = (g & 1) ? 1340 : 1150;
        p[3] = (g & 1) ? 1667 : 1429;
    }
    // Two runs of enable, flag and two ratios: w[79] on for 3DNR luma, w[83] on for chroma.
    // ratio_sel picks between the two ratios.
    w[79] = 1;
    w[81] = 1050;
    w[82] = 1050;
    w[83] = 1;
    w[85] = 1800;
    w[86] = 1800;
}

// An index past the table gives 0, which a caller cannot tell from a word that holds 0.
u32 sys_comp_param_word(u32 index) { return index < SYS_COMP_PARAM_WORDS ? g_comp_v2_param[index] : 0; }

void sys_drv_init(void)
{
    sys_drv_init_comp_param();
    (void)sys_drv_scale_coef_init();
}

void sys_drv_exit(void) { sys_drv_scale_coef_exit(); }

// Works for an alignment that is not a power of two, but a must not be 0. 1921 to 32 gives 1952.
static u64 roundup_to(u64 x, u64 a) { return (x + a - 1) / a * a; }

int sys_drv_get_stride(u32 width, u32 *stride)
{
    if (!stride) {
        SYS_LOG(3, "null ptr!");
        return -1;
    }
    *stride = (u32)roundup_to(width, 32);
    return 0;
}

int sys_drv_drv_ioctrl(const struct media_chn *chn, u32 cmd, void *args)
{
    if (!chn) {
        SYS_LOG(3, "mpp_chn is null ");
        return -1;
    }
    if (!args) {
        SYS_LOG(3, "io_args is null ");
        return -1;
    }
    // Neither chn nor args is read beyond the null checks; the command alone decides the result.
    return cmd == SYS_DRV_IOCTRL_CMD ? 0 : -1;
}

void sys_drv_get_cmp_cfg(void *in, void *out) { (void)in, (void)out; }
void sys_drv_get_vdec_buffer_cfg(void *in, void *out) { (void)in, (void)out; }
void sys_drv_get_cmp_tde_cfg(void *in, void *out) { (void)in, (void)out; }

u32 sys_drv_get_vpss_venc_wrap_buffer_line(void *arg)
{
    if (!arg) {
        SYS_LOG(3, "Error 0x%x: Null point ", SYS_ERR_NULL_PTR);
        return SYS_ERR_NULL_PTR;
    }
    return SYS_ERR_NOT_SUPPORT;
}

int sys_drv_set_raw_frame_compress(const struct sys_raw_frame_compress *p)
{
    if (!p) {
        SYS_LOG(3, "compress_param is null ");
        return -1;
    }
    // All three ratios are checked before the first store, so a rejected call leaves the table as
    // it was.
    if (p->ratio_10bit < 1000 || p->ratio_10bit > 4470) {
        SYS_LOG(3, "comp_ratio_10_bit set %d error for out of [%u, %u].", (int)p->ratio_10bit, 1000u, 4470u);
        return (int)SYS_ERR_ILLEGAL_PARAM;
    }
    if (p->ratio_12bit < 1000 || p->ratio_12bit > 3700) {
        SYS_LOG(3, "comp_ratio_12_bit set %d error for out of [%u, %u].", (int)p->ratio_12bit, 1000u, 3700u);
        return (int)SYS_ERR_ILLEGAL_PARAM;
    }
    if (p->ratio_14bit < 1000 || p->ratio_14bit > 3300) {
        SYS_LOG(3, "comp_ratio_14_bit set %d error for out of [%u, %u].", (int)p->ratio_14bit, 1000u, 3300u);
        return (int)SYS_ERR_ILLEGAL_PARAM;
    }
    // Raw ratios start at w[10] for 8 bits and step by 2 bits, so 10, 12 and 14 bits land in w[11]
    // to w[13]. The 8 and 16 bit entries keep their defaults.
    g_comp_v2_param[11] = p->ratio_10bit;
    g_comp_v2_param[12] = p->ratio_12bit;
    g_comp_v2_param[13] = p->ratio_14bit;
    return 0;
}

int sys_drv_get_raw_frame_compress(struct sys_raw_frame_compress *p)
{
    if (!p) {
        SYS_LOG(3, "compress_param is null ");
        return -1;
    }
    p->ratio_10bit = g_comp_v2_param[11];
    p->ratio_12bit = g_comp_v2_param[12];
    p->ratio_14bit = g_comp_v2_param[13];
    return 0;
}

// ---------------------------------------------------------------- buffer size
// Size factor of a YUV format, as numerator over 2.
static u64 fmt_factor2(u32 fmt)
{
    // Twice the ratio of whole picture to luma: 2 is luma alone, 3 adds half a luma, 4 adds a full
    // one. Any unlisted format gets the largest factor, three lumas.
    switch (fmt) {
    case 0:
        return 2;
    case 1:
    case 2:
        return 3;
    case 3:
    case 4:
        return 4;
    default:
        return 6;
    }
}

static void vb_cfg_3dnr(const struct sys_vb_base_info *in, u64 H, struct sys_vb_cfg *cfg)
{
    const u32 *w = g_comp_v2_param;
    u64 width = in->width, fmt = in->pixel_format;
    if (in->cmp_mode == 0) {
        u64 stride = roundup_to(width, 32);
        u64 luma = H * stride;
        cfg->main_stride = (u32)stride;
        cfg->main_y_size = (u32)luma;
        cfg->total_size = (u32)(luma * fmt_factor2((u32)fmt) / 2);
        return;
    }
    // Modes other than 0 and 5 leave the cleared result, so a total_size of 0 means no layout.
    if (in->cmp_mode != 5)
        return;
    u64 luma, chroma;
    // The zero checks also guard the two divisions below.
    if (w[79] == 1 && w[81] && w[85]) {
        u64 bits = width * 8000;
        // The 1055 is 1024 spare bytes plus 31 for rounding up to 32. For 1920x1080 at ratio 1050,
        // a line takes 14628 bits and luma comes to 1975808 bytes.
        luma = (((H * (bits / w[81])) >> 3) + 1055) & ~31ull;
        u64 c = bits / w[85];
        if (fmt == 1 || fmt == 2)
            chroma = ((((in->height + 1ull) / 2 * c) >> 3) + 1055) & ~31ull;
        else if (fmt == 3 || fmt == 4)
            chroma = (((H * c) >> 3) + 1055) & ~31ull;
        else if (fmt == 0)
            chroma = 0;
        else
            chroma = (((2 * H * c) >> 3) + 1055) & ~31ull;
    } else {
        // Without a usable ratio, each line is sized at 4/3 of its 8-bit data, rounded up: width
        // 1920 gives 20480 bits.
        u64 b = 8 * width + (8 * width + 2) / 3;
        luma = roundup_to((H * b) >> 3, 32);
        if (fmt == 1 || fmt == 2)
            chroma = roundup_to((in->height + 1ull) / 2 * b / 8, 32);
        else if (fmt == 3 || fmt == 4)
            chroma = luma;
        else if (fmt == 0)
            chroma = 0;
        else
            chroma = roundup_to((H * b) >> 2, 32);
    }
    cfg->main_y_size = (u32)luma;
    cfg->total_size = (u32)(luma + chroma + 64);
    cfg->head_stride = 32;
    cfg->head_size = 64;
    cfg->head_y_size = 32;
}

static void vb_cfg_raw(const struct sys_vb_base_info *in, u64 a, struct sys_vb_cfg *cfg)
{
    const u32 *w = g_comp_v2_param;
    // The caller admits only formats 50 to 54, so idx is 0 to 4 and the depth 8 to 16 bits. A
    // lower format would wrap idx and index outside the table.
    u32 idx = in->pixel_format - 50;
    u64 B = 8 + 2 * idx;
    u64 width = in->width, height = in->height;
    u64 D = width * B;
    if (in->cmp_mode == 0) {
        u64 stride = roundup_to((D + 7) >> 3, a);
        cfg->main_stride = (u32)stride;
        cfg->total_size = (u32)(height * stride);
    } else if (in->cmp_mode == 4) {
        u64 G;
        if (w[2])
            G = (D / 3 + D + 8335) >> 7;
        else if (w[1] == 1 && w[3 + idx])
            G = (D * 1000 / w[3 + idx] + 8335) >> 7;
        else
            G = (D + 8335) >> 7;
        // G counts 128-bit units and is made even before turning into bytes. 1920 pixels of 12
        // bits at ratio 1600 give 14400 bits, G = 177, then 178 units or 2848 bytes.
        u64 stride = roundup_to(((G + 1) & ~1ull) * 16, a);
        cfg->main_stride = (u32)stride;
        cfg->total_size = (u32)(height * stride);
    } else if (in->cmp_mode == 5) {
        // This mode is sized as one block over the whole picture, so main_stride stays 0.
        // 1920x1080 at 12 bits and ratio 2000 needs 1555200 bytes.
        u64 A = width * height * B;
        if (w[8] == 1 && w[10 + idx])
            cfg->total_size = (u32)roundup_to(A * 1000 / ((u64)w[10 + idx] * 8), a);
        else
            cfg->total_size = (u32)roundup_to((A + (A + 2) / 3) >> 3, a);
    }
}

static void vb_cfg_yuv(const struct sys_vb_base_info *in, u64 H, u64 a, struct sys_vb_cfg *cfg)
{
    u64 width = in->width;
    u64 f2 = fmt_factor2(in->pixel_format);
    u64 bits = in->bit_width ? 10 : 8;
    if (in->cmp_mode == 0) {
        u64 stride = roundup_to((bits * width + 7) >> 3, a);
        u64 luma = H * stride;
        cfg->main_stride = (u32)stride;
        cfg->main_y_size = (u32)luma;
        cfg->main_size = cfg->total_size = (u32)(luma * f2 / 2);
        return;
    }
    u64 hs = width <= 4096 ? 16 : (width <= 8192 ? 32 : 64);
    u64 head_luma = hs * H;
    // Rounds the luma and chroma headers together up to the alignment. 1920x1080 in format 1 has
    // 17280 luma header bytes and 25920 in total.
    u64 head_size = a * ((a - 1 + head_luma * f2 / 2) / a);
    cfg->head_stride = (u32)hs;
    cfg->head_y_size = (u32)head_luma;
    cfg->head_size = (u32)head_size;
    // The body keeps its full uncompressed size and the header comes on top, so a compressed
    // buffer is larger than a plain one.
    if (bits == 8) {
        u64 stride = roundup_to(width, a);
        u64 luma = H * stride;
        u64 main_size = luma * f2 / 2;
        cfg->main_stride = (u32)stride;
        cfg->main_y_size = (u32)luma;
        cfg->main_size = (u32)main_size;
        cfg->total_size = (u32)(main_size + head_size);
        return;
    }
    // Each full 256-pixel block splits its 320 bytes into 256 main and 64 extension bytes; v is
    // the byte count of the remainder. Width 1920 leaves 128 pixels, v = 160, giving strides 1952
    // and 448. Width 2000 has v = 260, over 256, so the main part is capped at 2048 and the
    // extension is sized from the whole width, 512.
    u64 v = ((width % 256) * 10 + 7) >> 3;
    u64 stride = roundup_to((width & ~255ull) + (v < 256 ? v : 256), a);
    u64 ext_stride = v <= 256 ? roundup_to(width / 256 * 64, a) : roundup_to((width + 3) / 4, a);
    u64 luma = H * stride;
    u64 ext_luma = H * ext_stride;
    u64 main_size = luma * f2 / 2;
    cfg->main_stride = (u32)stride;
    cfg->ext_stride = (u32)ext_stride;
    cfg->main_y_size = (u32)luma;
    cfg->ext_y_size = (u32)ext_luma;
    cfg->main_size = (u32)main_size;
    cfg->total_size = (u32)(main_size + ext_luma * f2 / 2 + head_size);
}

void sys_drv_get_vb_cfg(const struct sys_vb_base_info *info, struct sys_vb_cfg *cfg)
{
    if (!info || !cfg) {
        SYS_LOG(3, "base_info or config is null ");
        return;
    }
    memset(cfg, 0, sizeof(*cfg));
    u64 H = roundup_to(info->height, 2);
    // The result is a multiple of 32 from 32 to 1024, never 0, as roundup_to requires; 100 becomes
    // 128. The 3DNR layout ignores it and uses 32.
    u64 a = info->align == 0 ? 32 : (info->align <= 1024 ? roundup_to(info->align, 32) : 1024);
    if (info->is_3dnr_buffer)
        vb_cfg_3dnr(info, H, cfg);
    else if (info->pixel_format >= 50 && info->pixel_format <= 54)
        vb_cfg_raw(info, a, cfg);
    else
        vb_cfg_yuv(info, H, a, cfg);
}

// ---------------------------------------------------------------- compressor parameters
// Record layout: 0 width, 1 height, 2 pixel format, 3 budget (bits per
// 32-pixel segment), 4 three quarters of the budget, 5 enable, 6 flag,
// 7 ratio, 8 and on fixed tuning words.
static const u32 g_cmp_tuning[SYS_CMP_OUT_WORDS - 8] = {0x10, 0x8, 0x3, 0x40, 0x1F, 0x2, 0x0, 0x1};

static void cmp_head(const struct sys_cmp_in *in, u32 height, struct sys_cmp_out *out)
{
    // Clears the whole record, so it has to run before cmp_budget fills words 3 to 7.
    memset(out, 0, sizeof(*out));
    out->word[0] = in->width;
    out->word[1] = height;
    out->word[2] = in->pixel_format;
    memcpy(&out->word[8], g_cmp_tuning, sizeof(g_cmp_tuning));
}

static void cmp_budget(struct sys_cmp_out *out, s64 budget, s64 lo, s64 hi, u32 enable, u32 flag, u32 ratio)
{
    // The callers pass a positive lower bound, which keeps a negative budget from wrapping in the
    // unsigned words.
    if (budget < lo)
        budget = lo;
    if (budget > hi)
        budget = hi;
    out->word[3] = (u32)budget;
    out->word[4] = (u32)(budget * 3 / 4);
    out->word[5] = enable;
    out->word[6] = flag;
    out->word[7] = ratio;
}

// Counts 32-pixel segments, rounded up and capped at 136 from width 4352 on. Width 0 gives 0,
// which callers replace with 1 before dividing.
static s64 segments(u32 width) { return width + 31ull > 4383 ? 136 : ((s64)width + 31) / 32; }

// The 3DNR budget of one plane: ratio r in thousandths, mode flag m.
static s64 budget_3dnr(u32 width, u32 m, u32 r)
{
    s64 s = segments(width);
    if (s == 0)
        s = 1;
    if (r == 0)
        r = 1000;
    // Bits for 32 pixels at the ratio, less fixed overheads spread over the segments. Width 1920,
    // m = 1, r = 1050: 243 - 2 - 5 = 236.
    s64 b = (s64)(m ? 8 : 10) * 32000 / r - 140 / s - (m ? 336 : 416) / s;
    // A partial last segment costs up to 16 more bits, and more the narrower it is: 1 leftover
    // pixel takes 16, 10 take 4.
    if (width % 32) {
        s64 tail = 48 / (s64)(width % 32);
        b -= tail < 16 ? tail : 16;
    }
    return b;
}

void sys_drv_get_cmp_3dnr_cfg(const struct sys_cmp_in *in, struct sys_cmp_out *luma, struct sys_cmp_out *chroma)
{
    if (!in || !luma || !chroma) {
        SYS_LOG(3, "sys_cmp_in or cmp_out is null ");
        return;
    }
    const u32 *w = g_comp_v2_param;
    u32 m = in->cmp_mode ? 1 : 0;
    u32 sel = in->ratio_sel ? 1 : 0;
    s64 lo = m ? 68 : 100, hi = m ? 256 : 320;
    cmp_head(in, in->height, luma);
    cmp_budget(luma, budget_3dnr(in->width, m, w[81 + sel]), lo, hi, w[79], w[80], w[81 + sel]);
    // Formats 3 and 4 have full-height chroma; the others are given half the lines.
    u32 ch = (in->pixel_format == 3 || in->pixel_format == 4) ? in->height : in->height / 2;
    cmp_head(in, ch, chroma);
    cmp_budget(chroma, budget_3dnr(in->width, m, w[85 + sel]), lo, hi, w[83], w[84], w[85 + sel]);
}

void sys_drv_get_cmp_bayer_cfg(const struct sys_cmp_in *in, struct sys_cmp_out *out)
{
    if (!in || !out) {
        SYS_LOG(3, "sys_cmp_in or cmp_out is null ");
        return;
    }
    const u32 *w = g_comp_v2_param;
    // Larger bit_width values are treated as 3, which keeps the table index within w[10] to w[13].
    u32 idx = in->bit_width < 4 ? in->bit_width : 3;
    u32 depth = 8 + idx;
    u32 ratio = w[8] == 1 && w[10 + idx] ? w[10 + idx] : 1000;
    s64 s = segments(in->width);
    if (s == 0)
        s = 1;
    // Width 1920 with bit_width 0 and ratio 2000 gives 128 - 2 = 126, and 94 in word 4.
    s64 b = (s64)depth * 32 * 1000 / ratio - 140 / s;
    cmp_head(in, in->height, out);
    cmp_budget(out, b, 32, (s64)depth * 32, w[8], w[9], ratio);
}

void sys_drv_get_cmp_seg_cfg(const struct sys_cmp_in *in, struct sys_cmp_out *first, struct sys_cmp_out *second)
{
    if (!in || !first || !second) {
        SYS_LOG(3, "sys_cmp_in or cmp_out is null ");
        return;
    }
    const u32 *w = g_comp_v2_param;
    const u32 *iw = (const u32 *)in;
    // Only a first input word of 15 uses the table, by default ratios 1600 and 2000. Otherwise
    // both records are enabled at 1500, which for 8 bits and width 1920 gives a budget of 170 - 2
    // = 168.
    bool table = iw[0] == 15;
    u32 en_y = table ? w[55] : 1, en_c = table ? w[59] : 1;
    u32 r_y = table && w[57] ? w[57] : 1500, r_c = table && w[61] ? w[61] : 1500;
    u32 depth = in->bit_width ? 10 : 8;
    s64 s = segments(in->width);
    if (s == 0)
        s = 1;
    cmp_head(in, in->height, first);
    cmp_budget(first, (s64)depth * 32 * 1000 / r_y - 140 / s, 32, (s64)depth * 32, en_y, 0, r_y);
    cmp_head(in, in->height / 2, second);
    cmp_budget(second, (s64)depth * 32 * 1000 / r_c - 140 / s, 32, (s64)depth * 32, en_c, 0, r_c);
}

void sys_drv_get_dcmp_muv1_cfg(const struct sys_cmp_in *in, struct sys_cmp_out *out)
{
    if (!in || !out) {
        SYS_LOG(3, "sys_cmp_in or cmp_out is null ");
        return;
    }
    const u32 *iw = (const u32 *)in;
    // The record is not cleared as a whole: word 3 is written only when the second input word is
    // 14, and words from 7 on keep the caller's contents.
    out->word[0] = 0;
    out->word[1] = 0;
    out->word[2] = 0;
    out->word[4] = 1;
    out->word[5] = iw[5];
    out->word[6] = iw[6];
    if (iw[1] == 14)
        out->word[3] = 0;
}
