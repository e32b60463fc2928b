// The register image of an H.265 tile: the base, common, mode-decision,
// lambda and address steps, each a read-modify-write of its fields so that
// a field a step does not name keeps its value; and the direct control
// registers of a tile's programming.
#include "h265e_reg.h"

#include <linux/string.h>

#include <initializer_list>

// Lambda rows: the values the table gives, the steps between them filled
// by the table's geometric growth.
const u32 g_h265_lambda[H265E_LAMBDA_ROWS][H265E_LAMBDA_WORDS] = {
    {
        18, 22, 28, 36, 45, 57, 72, 90, 114, 143,
        181, 228, 287, 362, 457, 576, 726, 915, 1154, 1454,
        1834, 2312, 2914, 3674, 4633, 5841, 7363, 9283, 11704, 14756,
        18604, 23455, 29571, 37282, 47003, 59259, 74711, 94130, 118596, 131071,
        193, 216, 242, 272, 306, 343, 385, 432, 485, 545,
        612, 687, 771, 865, 971, 1090, 1224, 1374, 1543, 1732,
        1944, 2182, 2450, 2750, 3087, 3466, 3891, 4368, 4903, 5504,
        6179, 6936, 7787, 8741, 9813, 11016, 12366, 13882, 15584, 17493,
    },
    {
        18, 23, 29, 36, 46, 58, 73, 92, 116, 146,
        184, 232, 293, 369, 466, 587, 740, 932, 1175, 1481,
        1867, 2353, 2966, 3738, 4712, 5939, 7486, 9435, 11892, 14989,
        18893, 23814, 30016, 37833, 47686, 60105, 75759, 95451, 120260, 131071,
        194, 218, 245, 275, 308, 346, 389, 436, 490, 550,
        617, 692, 777, 873, 979, 1100, 1234, 1385, 1555, 1746,
        1960, 2200, 2469, 2772, 3111, 3493, 3921, 4401, 4940, 5546,
        6225, 6988, 7844, 8805, 9884, 11095, 12454, 13980, 15693, 17615,
    },
    {
        16, 20, 26, 32, 41, 52, 65, 82, 103, 130,
        164, 207, 261, 329, 414, 522, 658, 829, 1045, 1317,
        1660, 2093, 2637, 3323, 4188, 5279, 6652, 8384, 10566, 13316,
        16782, 21150, 26654, 33592, 42334, 53353, 67239, 84717, 106736, 131071,
        183, 205, 230, 258, 290, 326, 365, 410, 461, 517,
        580, 652, 731, 821, 922, 1035, 1162, 1304, 1464, 1643,
        1845, 2071, 2325, 2609, 2929, 3288, 3692, 4144, 4652, 5222,
        5862, 6581, 7388, 8293, 9310, 10451, 11732, 13171, 14785, 16595,
    },
    {
        29, 37, 46, 59, 74, 95, 123, 158, 204, 262,
        338, 435, 560, 721, 928, 1196, 1540, 1983, 2554, 3289,
        4236, 5455, 7025, 9046, 11650, 15003, 19321, 24882, 32044, 41267,
        53144, 68440, 88139, 113507, 146176, 188249, 242430, 305443, 384834, 484861,
        246, 276, 313, 354, 401, 455, 515, 584, 662, 750,
        850, 963, 1091, 1236, 1400, 1587, 1798, 2037, 2308, 2615,
        2963, 3357, 3804, 4310, 4884, 5533, 6270, 7104, 8049, 9120,
        10334, 11709, 13267, 15032, 17032, 19299, 21867, 24776, 28073, 31511,
    },
    {
        36, 45, 57, 72, 91, 114, 143, 180, 226, 283,
        356, 447, 561, 704, 883, 1109, 1391, 1746, 2192, 2752,
        3454, 4335, 5441, 6829, 8572, 10759, 13505, 16951, 21276, 26705,
        33519, 42072, 52808, 66283, 83196, 104425, 131071, 188260, 237192, 262142,
        273, 306, 343, 386, 433, 486, 545, 612, 687, 772,
        866, 972, 1091, 1225, 1375, 1544, 1733, 1945, 2184, 2451,
        2751, 3089, 3467, 3892, 4369, 4904, 5505, 6180, 6937, 7787,
        8742, 9813, 11015, 12365, 13880, 15581, 17491, 19634, 22040, 23170,
    },
    {
        27, 35, 44, 54, 69, 87, 110, 138, 174, 220,
        277, 349, 440, 554, 698, 880, 1109, 1398, 1763, 2222,
        2800, 3529, 4449, 5607, 7068, 8908, 11228, 14153, 17838, 22484,
        28340, 35721, 45024, 56750, 71529, 90158, 113639, 143177, 180390, 196607,
        235, 266, 299, 335, 376, 423, 474, 533, 598, 671,
        753, 846, 950, 1066, 1197, 1344, 1508, 1693, 1901, 2134,
        2396, 2690, 3019, 3390, 3805, 4272, 4796, 5384, 6045, 6786,
        7618, 8553, 9601, 10779, 12101, 13585, 15251, 17121, 19221, 20066,
    },
};

// Copying through memcpy allows offsets that are not multiples of four, which the image does
// contain, such as 0x4E4 for a 64-bit value.
static u32 rd32(const u8 *img, u32 off)
{
    u32 v;
    memcpy(&v, img + off, 4);
    return v;
}
static void wr32(u8 *img, u32 off, u32 v) { memcpy(img + off, &v, 4); }
static void wr16(u8 *img, u32 off, u32 v)
{
    u16 x = (u16)v;
    memcpy(img + off, &x, 2);
}
static void wr64(u8 *img, u32 off, u64 v) { memcpy(img + off, &v, 8); }
// Bits [lo, lo + n) of the word at `off` (any byte offset) become v.
static void field(u8 *img, u32 off, u32 lo, u32 n, u32 v)
{
    // A width of 32 is handled apart, since shifting a 32-bit one by 32 is undefined. Bits of v
    // beyond the field are masked off. For example, offset 0x500 with lo 8, n 6 and v 0x33 clears
    // 0x3F00 and sets 0x3300, leaving the other bits as they were.
    u32 mask = (n >= 32 ? 0xFFFFFFFFu : ((1u << n) - 1)) << lo;
    wr32(img, off, (rd32(img, off) & ~mask) | ((v << lo) & mask));
}
// Touches a single byte, so lo + n must not exceed 8. Signed values are masked by the callers: a
// tc offset of -2 becomes 0xE and lands in the high nibble of 0x674 as 0xE0.
static void byte_field(u8 *img, u32 off, u32 lo, u32 n, u32 v)
{
    u8 mask = (u8)(((1u << n) - 1) << lo);
    img[off] = (u8)((img[off] & ~mask) | ((v << lo) & mask));
}

// Picture kinds 4 and 5 take the intra paths. An intra-refresh start is not included, so the steps
// that treat it alike also test refresh_pending.
static bool intra(const struct h265e_reg_input *in) { return in->pic_kind == 4 || in->pic_kind == 5; }

static u16 rd16(const u8 *img, u32 off) { return (u16)(img[off] | img[off + 1] << 8); }

// The tile's preset; a tile without one reads all members 0.
static const struct h265e_md_preset *preset_of(const struct h265e_reg_input *in, u32 tile)
{
    static const struct h265e_md_preset none = {};
    const struct h265e_md_preset *p =
        in->tile ? (const struct h265e_md_preset *)(uintptr_t)in->tile[tile].md_preset : NULL;
    return p ? p : &none;
}

// A source of pixel format 0 gives 1 at once; otherwise, or without a source, the latched channel
// value decides.
static u32 grey(const struct h265e_reg_input *in)
{
    return in->src && in->src->pixel_format == 0 ? 1 : in->grey_latched;
}

void h265e_drv_update_base_reg(u8 *img, const struct h265e_reg_input *in, u32 tile)
{
    const struct h265e_tile_frm_cfg *t = &in->tile[tile];
    byte_field(img, 0x201, 6, 1, grey(in));
    byte_field(img, 0x201, 7, 1, 0);
    // This word is built from zero and written whole, so bits not set here are cleared, unlike the
    // field writes around it. A compressed source of format 2 gives 0x280 | 0x400 = 0x680, and
    // md_flag raises that to 0x684.
    u32 w208 = 0;
    if (in->src && in->src->compress_mode != 0)
        w208 |= 10u << 6;
    if (in->src && in->src->pixel_format == 2)
        w208 |= 1u << 10;
    if (t->md_flag == 1)
        w208 |= 1u << 2;
    wr32(img, 0x208, w208);
    const struct h265e_pred_unit *pu = &in->pu;
    // The same three size flags are packed twice, in bits 0 to 2 and in bits 1 to 3. All three on
    // gives 7 for sizes and 0xE for b20c, whose bit 0 stays clear.
    u32 sizes = (pu->s3 & 1) | (pu->s2 & 1) << 1 | (pu->s1 & 1) << 2;
    u32 b20c = (pu->s3 & 1) << 1 | (pu->s2 & 1) << 2 | (pu->s1 & 1) << 3;
    byte_field(img, 0x20C, 0, 4, b20c);
    if (intra(in) || in->refresh_pending) {
        // Intra and refresh pictures set bit 3 in both nibbles: with all sizes on the byte is
        // 0xFF. Other pictures take bit 3 of each nibble from its own channel switch, and leave
        // bits 4 and 5 of 0x20C as the last intra or refresh picture set them.
        img[0x20D] = (u8)((sizes | 8) | (sizes | 8) << 4);
        byte_field(img, 0x20C, 4, 1, in->pcm_en);
        byte_field(img, 0x20C, 5, 1, 0);
    } else {
        img[0x20D] = (u8)((sizes | (in->lp_inter1 & 1) << 3) | (sizes | (in->lp_inter2 & 1) << 3) << 4);
    }
    byte_field(img, 0x854, 2, 2, 0);
    byte_field(img, 0x854, 4, 1, t->frm_flag_b);
    byte_field(img, 0x210, 0, 1, 1);
    byte_field(img, 0x210, 1, 1, in->tile_num > 1);
    // Three tiles without a user slice split get a split of their own: half the number of 64-pixel
    // rows, less one. A height of 2160 gives 2223 / 128 = 17, stored as 16.
    if (in->tile_num == 3 && !in->split_enable) {
        byte_field(img, 0x216, 0, 2, 3);
        wr16(img, 0x214, ((in->src ? in->src->height : 0) + 63) / 128 - 1);
    } else {
        byte_field(img, 0x216, 1, 1, in->split_enable);
        byte_field(img, 0x216, 0, 1, in->split_mode & 1);
        // Mode 1 stores the size less one, so 10 becomes 9. A size of 0 stays 0, as subtracting
        // would wrap to 0xFFFF. Other modes store the size unchanged.
        wr16(img, 0x214, in->split_size - (in->split_mode == 1 && in->split_size > 0 ? 1 : 0));
    }
    field(img, 0x218, 0, 20, t->target_bits_row);
    byte_field(img, 0x675, 0, 2, in->dblk_disable & 3);
    byte_field(img, 0x674, 4, 4, (u32)in->dblk_tc & 0xF);
    byte_field(img, 0x674, 0, 4, (u32)in->dblk_beta & 0xF);
    // The refresh window (start and length in CTUs) of the tile record; a
    // refresh start from the picture's top is one slice.
    if (in->ir_on[tile] && t->refresh_active) {
        u32 p = in->ir_pos[tile], u = in->ir_unit[tile];
        // This overrides the slice fields written above, so it has to stay after the split choice.
        // It applies just to the refresh start at position 0; later windows of the same refresh
        // keep the configured split.
        if (p == 0 && in->refresh_pending) {
            wr16(img, 0x214, 0);
            img[0x224] = 0;
            byte_field(img, 0x216, 0, 1, 1);
            byte_field(img, 0x216, 1, 1, 0);
        }
        byte_field(img, 0x225, 0, 1, 0);
        field(img, 0x22C, 0, 18, t->ir_start);
        field(img, 0x230, 0, 18, t->ir_len);
        // A window that starts at CTU 0 or has no length gets no boundary row, and its enable bit
        // is cleared with it.
        if (t->ir_start == 0 || t->ir_len == 0) {
            wr16(img, 0x228, 0);
            byte_field(img, 0x22A, 0, 1, 0);
        } else {
            // The row above the window, in pixels (none above the first).
            u32 rows = u ? p / u : 0;
            byte_field(img, 0x22A, 0, 1, 1);
            // With position 150 and a unit of 30 the window begins at row 5, so the value is 5 *
            // 64 - 64 = 256. Row 0 would go below zero and is written as 0.
            wr16(img, 0x228, rows ? rows * 64 - 64 : 0);
        }
    } else {
        // The image lives on from picture to picture, so a picture without a refresh window must
        // clear these fields or it would inherit the last window.
        wr16(img, 0x228, 0);
        byte_field(img, 0x22A, 0, 1, 0);
        byte_field(img, 0x225, 0, 1, 0);
        field(img, 0x22C, 0, 18, 0);
        field(img, 0x230, 0, 18, 0);
    }
    // Every intra prediction mode for every block size.
    for (u32 g = 0; g < 4; g++) {
        memset(img + 0x234 + 8 * g, 0xFF, 4);
        byte_field(img, 0x238 + 8 * g, 0, 3, 1);
    }
    byte_field(img, 0x254, 0, 1, 0);
    byte_field(img, 0x254, 4, 3, 2);
    byte_field(img, 0x258, 0, 3, 3);
    byte_field(img, 0x258, 4, 3, 3);
    img[0x25C] = img[0x260] = 2;
    img[0x2E4] = 2;
}

void h265e_drv_update_common_reg(u8 *img, const struct h265e_reg_input *in, u32 tile)
{
    const struct h265e_tile_frm_cfg *t = &in->tile[tile];
    u32 w = in->src ? in->src->width : 0, h = in->src ? in->src->height : 0;
    wr32(img, 0x400, in->tile_num > 1 ? 3 : 0);
    wr16(img, 0x404, w - 1);
    wr16(img, 0x406, h - 1);
    u32 x = 0;
    // The tile's horizontal start is the sum of the widths to its left: with widths of 1920 the
    // third tile starts at 3840.
    for (u32 k = 0; k < tile && k < 3; k++)
        x += in->tiles.width[k];
    wr32(img, 0x408, x & 0xFFFF);
    if (in->tile_num <= 1) {
        wr32(img, 0x40C, 0);
    } else {
        wr16(img, 0x40C, in->tiles.width[tile] - 1);
        wr16(img, 0x40E, h - 1);
    }
    byte_field(img, 0x410, 4, 2, in->entropy & 3);
    // Runs after the entropy value was put in bits 4 and 5 of 0x410, and clears bits 0 and 1
    // alone, so that value survives.
    if (intra(in) || in->refresh_pending) {
        byte_field(img, 0x411, 4, 1, 0);
        byte_field(img, 0x410, 0, 2, 0);
    }
    const struct h265e_dpb_frm *rec = in->rec, *r0 = in->ref0, *r1 = in->ref1;
    if (intra(in) || !rec) {
        wr32(img, 0x414, 0);
    } else {
        // Bit 0 is not a reference flag: it keeps its value.
        u32 b = img[0x414] & 1u;
        // Long-term flags of the first reference's own references, for bits 4 and 5. The recorded
        // picture's flags go to bits 2 and 3, and bit 1 is set for every picture that gets here.
        // When the first entry of each is long-term and there is no second, the byte is 0x16 plus
        // the old bit 0.
        u32 lt0 = r0 ? r0->ref[0].long_term & 3 : 0;
        if (r0 && r0->ref_num == 2 && r0->ref[1].long_term)
            lt0 |= 2;
        b |= lt0 << 4 | 1u << 1;
        u32 ltr = rec->ref[0].long_term & 3;
        if (r1 && rec->ref_num > 1 && rec->ref[1].long_term)
            ltr |= 2;
        b |= ltr << 2;
        img[0x414] = (u8)b;
    }
    byte_field(img, 0x418, 0, 1, t->frm_flag_a);
    byte_field(img, 0x41C, 0, 2, t->frm_flag_a == 1 ? 3 : 0);
    // Lowered by one after a stream copy, just as h265e_set_slice_header_ref_param lowers the POC
    // it counts references from. The two must agree, or the distances to the references would be
    // off by one.
    wr32(img, 0x420, in->poc - (in->poc_after_copy ? 1 : 0));
    // These words are written just when the picture has references; otherwise they keep what an
    // earlier picture left. The intra path above has then cleared the flag byte.
    if (!intra(in) && rec && rec->ref_num >= 1) {
        if (r0)
            wr32(img, 0x424, r0->poc);
        if (rec->ref_num != 1 && r1)
            wr32(img, 0x428, r1->poc);
        // The picture whose own references are copied to 0x430 and 0x434 is the second reference
        // for kind 10 and the first for all other kinds.
        const struct h265e_dpb_frm *col = in->pic_kind == 10 ? r1 : r0;
        if (col) {
            wr32(img, 0x42C, col->poc);
            if (col->ref_num >= 1) {
                wr32(img, 0x430, col->ref[0].poc);
                if (rec->ref_num != 1)
                    wr32(img, 0x434, col->ref[1].poc);
            }
        }
    }
    wr16(img, 0x43A, intra(in) ? 0x2601 : 0x201);
    byte_field(img, 0x439, 0, 3, in->pu.max_merge_cand & 7);
    // The block is eleven words: the upper half of word 0, words 1 to 8 whole, five bits of word 9
    // and sixteen of word 10. The refresh block below uses the same layout starting at 0x464, so a
    // change to one has to be made to both.
    const u32 *b0 = t->block[0];
    wr16(img, 0x440, b0[0] >> 16);
    for (u32 i = 0; i < 8; i++)
        wr32(img, 0x444 + 4 * i, b0[1 + i]);
    byte_field(img, 0x43C, 0, 5, b0[9]);
    wr16(img, 0x43E, b0[10]);
    if (in->refresh_pending) {
        const u32 *b1 = t->block[1];
        wr16(img, 0x468, b1[0] >> 16);
        for (u32 i = 0; i < 8; i++)
            wr32(img, 0x46C + 4 * i, b1[1 + i]);
        byte_field(img, 0x464, 0, 5, b1[9]);
        wr16(img, 0x466, b1[10]);
    } else {
        // Only a refresh start carries the I-slice block: a stale one must
        // not make a later picture whose window starts at CTU 0 read as one.
        byte_field(img, 0x464, 0, 5, 0);
        wr16(img, 0x466, 0);
    }
    // Tile indexes from 3 up fall back to ring 0, which keeps the index within the three rings.
    u32 ring = tile < 3 ? tile : 0;
    wr32(img, 0x4D8, 2 * in->ring_buf_len[ring]);
    u64 pts = in->src ? in->src->pts : 0;
    wr32(img, 0x4DC, (u32)pts);
    wr32(img, 0x4E0, (u32)(pts >> 32));
}

// Copies the members that live in the image. Members 1 to 7 and 66 are not among them:
// h265e_drv_direct_regs places those in control registers. Member 65 is applied by the arithmetic
// step, since other settings can override it. Narrow members go through byte_field, so bits that
// share their byte are kept.
void h265e_copy_preset(u8 *img, const struct h265e_md_preset *p)
{
    byte_field(img, 0x568, 1, 1, (h265e_pm(p, 8) >> 1) & 1);
    wr32(img, 0x540, h265e_pm(p, 9));
    wr32(img, 0x504, h265e_pm(p, 10));
    wr32(img, 0x508, h265e_pm(p, 11));
    wr32(img, 0x50C, h265e_pm(p, 12));
    // Member 13 carries two values: its low four bits, and six bits starting at bit 8. A member
    // value of 0x0503 puts 3 in 0x512 and 5 in 0x511.
    byte_field(img, 0x512, 0, 4, h265e_pm(p, 13) & 0xF);
    byte_field(img, 0x511, 0, 6, (h265e_pm(p, 13) >> 8) & 0x3F);
    img[0x528] = (u8)h265e_pm(p, 14);
    byte_field(img, 0x52A, 0, 2, (h265e_pm(p, 14) >> 16) & 3);
    wr32(img, 0x524, h265e_pm(p, 15));
    byte_field(img, 0x521, 4, 4, (h265e_pm(p, 16) >> 12) & 0xF);
    byte_field(img, 0x522, 0, 4, (h265e_pm(p, 16) >> 16) & 0xF);
    for (u32 i = 0; i < 4; i++)
        wr32(img, 0x698 + 4 * i, h265e_pm(p, 17 + i));
    // Members 21 to 29 are a 3 x 3 matrix by rows; the image holds it by
    // columns.
    for (u32 r = 0; r < 3; r++)
        for (u32 k = 0; k < 3; k++)
            wr32(img, 0x600 + 4 * r + 12 * k, h265e_pm(p, 21 + 3 * r + k));
    for (u32 i = 0; i < 21; i++)
        wr32(img, 0x594 + 4 * i, h265e_pm(p, 30 + i));
    byte_field(img, 0x56C, 0, 4, h265e_pm(p, 51) & 0xF);
    wr32(img, 0x570, h265e_pm(p, 52));
    wr32(img, 0x574, h265e_pm(p, 53));
    // Just the first u16 of member 54 is used here; the upper half is masked away.
    wr16(img, 0x630, h265e_pm(p, 54) & 0xFFFF);
    wr32(img, 0x634, h265e_pm(p, 55));
    wr32(img, 0x638, h265e_pm(p, 56));
    wr32(img, 0x63C, h265e_pm(p, 57));
    wr32(img, 0x590, h265e_pm(p, 58));
    wr32(img, 0x640, h265e_pm(p, 59));
    wr32(img, 0x644, h265e_pm(p, 60));
    for (u32 i = 0; i < 4; i++)
        wr32(img, 0x678 + 4 * i, h265e_pm(p, 61 + i));
    wr32(img, 0x518, h265e_pm(p, 67));
}

void h265e_drv_update_arith_cfg(u8 *img, const struct h265e_reg_input *in, u32 tile)
{
    const struct h265e_md_preset *p = preset_of(in, tile);
    const struct h265e_tile_frm_cfg *t = &in->tile[tile];
    // The preset comes first and the constants follow. Some share a byte: at 0x521, 0x52A and
    // 0x56C the preset owns some bits and a constant the others, so these writes must stay field
    // writes.
    h265e_copy_preset(img, p);
    wr16(img, 0x544, 0x400);
    img[0x546] = 0x3C;
    field(img, 0x500, 0, 6, 0);
    field(img, 0x500, 8, 6, 0x33);
    field(img, 0x500, 16, 4, 4);
    byte_field(img, 0x510, 0, 6, 0);
    byte_field(img, 0x51C, 0, 5, 0x1A);
    byte_field(img, 0x51D, 0, 2, 0);
    byte_field(img, 0x51D, 4, 1, 0);
    byte_field(img, 0x520, 0, 6, 8);
    byte_field(img, 0x521, 0, 1, 1);
    byte_field(img, 0x521, 1, 2, 0);
    byte_field(img, 0x52A, 4, 2, 0);
    field(img, 0x52C, 0, 4, 4);
    field(img, 0x52C, 4, 6, 51);
    field(img, 0x52C, 12, 6, 10);
    field(img, 0x52C, 24, 1, 0);
    field(img, 0x534, 0, 1, 0);
    field(img, 0x534, 4, 4, 1);
    field(img, 0x534, 8, 4, 0);
    field(img, 0x538, 0, 1, 0);
    field(img, 0x538, 4, 6, 51);
    field(img, 0x538, 12, 6, 10);
    field(img, 0x538, 20, 2, 3);
    field(img, 0x538, 22, 2, 0);
    field(img, 0x53C, 16, 7, 5);
    field(img, 0x53C, 23, 7, 5);
    static const u8 k548[8] = {0x85, 0x7B, 0x85, 0x7D, 0x01, 0x02, 0x28, 0x64};
    memcpy(img + 0x548, k548, 8);
    wr32(img, 0x550, 0x16B20040);
    // Clears the low ten bits of each u16 and keeps the upper six. The next loop does the same for
    // two more places and then puts 0xFF in the cleared part.
    for (u32 off : {0x55Cu, 0x560u})
        wr16(img, off, (u32)(img[off] | img[off + 1] << 8) & ~0x3FFu);
    for (u32 off : {0x55Eu, 0x562u})
        wr16(img, off, ((u32)(img[off] | img[off + 1] << 8) & ~0x3FFu) | 0xFF);
    wr16(img, 0x564, 0x55AB);
    byte_field(img, 0x56C, 4, 1, 0);
    byte_field(img, 0x57B, 0, 3, 0);
    byte_field(img, 0x57B, 4, 3, 0);
    wr32(img, 0x588, 0);
    wr32(img, 0x628, 0);
    img[0x648] = 1;
    byte_field(img, 0x649, 2, 5, 1);
    img[0x64A] = 3;
    byte_field(img, 0x64B, 2, 5, 2);
    img[0x64C] = 4;
    byte_field(img, 0x64D, 0, 4, 4);
    static const u8 k650[8] = {100, 0x87, 0x8C, 0xE6, 0x74, 0x8C, 0x78, 0x88};
    memcpy(img + 0x650, k650, 8);
    static const u16 k658[8] = {0x10C, 0x14A, 100, 0x104, 0x10, 0xF0, 0x10, 0xF0};
    // Each table value replaces the low nine bits of a u16, and the upper seven stay as they are.
    // A new value has to fit in nine bits, or it would set bits that belong to the kept part.
    for (u32 i = 0; i < 8; i++) {
        u32 off = 0x658 + 2 * i;
        wr16(img, off, ((u32)(img[off] | img[off + 1] << 8) & ~0x1FFu) | k658[i]);
    }
    wr16(img, 0x668, ((u32)(img[0x668] | img[0x669] << 8) & ~0x1FFFu) | 4);
    byte_field(img, 0x66A, 0, 1, 1);
    wr32(img, 0x66C, 0x140F0A05);
    img[0x670] = 0x5A;
    wr32(img, 0x688, 0);
    wr32(img, 0x68C, 0);
    wr32(img, 0x690, 0);
    wr32(img, 0x694, 13);
    for (u32 off = 0x6A8; off <= 0x6B8; off += 4)
        wr32(img, off, 0);
    img[0x556] = (u8)in->chn_id;
    byte_field(img, 0x554, 0, 1, intra(in));
    // Scene mode 1 writes the whole word, so the upper bits become zero. Other modes change byte
    // 0x624, six bits of 0x625 and three of 0x626, and leave the remaining bits and byte 0x627
    // untouched.
    if (in->scene_mode == 1) {
        wr32(img, 0x624, 0x26);
    } else {
        img[0x624] = 0x26;
        byte_field(img, 0x625, 0, 6, 0);
        byte_field(img, 0x626, 0, 3, 0);
    }
    // The base step writes the same deblocking values to the same places. A change to their
    // packing has to be made in both steps, as this one runs later and wins.
    byte_field(img, 0x675, 0, 2, in->dblk_disable & 3);
    byte_field(img, 0x674, 4, 4, (u32)in->dblk_tc & 0xF);
    byte_field(img, 0x674, 0, 4, (u32)in->dblk_beta & 0xF);
    byte_field(img, 0x844, 5, 1, in->pu.inter_tdepth & 1);
    byte_field(img, 0x847, 2, 1, in->skipw_valid & 1);
    wr32(img, 0x840, 0);
    // The low nibble is fully on when skip weights, the skip bias or pb_mode 1 are in use, and
    // otherwise comes from member 65. Higher bits of this byte belong to the transform depth, the
    // low-power record and pb_mode 2, so the write is limited to four bits.
    if (in->skipw_valid == 1 || in->skip_bias_en == 1 || t->pb_mode == 1)
        byte_field(img, 0x844, 0, 4, 0xF);
    else
        byte_field(img, 0x844, 0, 4, h265e_pm(p, 65) & 0xF);
    // Skip coefficients: the channel's own once, then the defaults.
    if (in->flags && in->flags->skip_coef_apply == 1) {
        // The flag is tested here but cleared by h265e_drv_update_reg_cfg_param after the last
        // tile, so every tile of the picture gets the coefficients. The next picture goes back to
        // 8 and 8 unless the flag is set again.
        byte_field(img, 0x530, 0, 1, 1);
        field(img, 0x530, 4, 5, in->skip_coef_fg & 0x1F);
        field(img, 0x530, 12, 5, in->skip_coef_bg & 0x1F);
    } else {
        byte_field(img, 0x530, 0, 1, 0);
        field(img, 0x530, 4, 5, 8);
        field(img, 0x530, 12, 5, 8);
    }
    img[0x58C] = 8;
    byte_field(img, 0x58D, 0, 5, 8);
    // Has to follow the coefficient choice and the writes to 0x58C and 0x58D above, because it
    // replaces them: foreground 4 with the enable bit set, even when the channel's own
    // coefficients were due.
    if (t->pb_mode == 2) {
        byte_field(img, 0x530, 0, 1, 1);
        field(img, 0x530, 4, 5, 4);
        field(img, 0x530, 12, 5, 8);
        img[0x58C] = 4;
        byte_field(img, 0x58D, 0, 5, 20);
        byte_field(img, 0x844, 6, 1, 1);
    }
    // Manual CU prediction: the costs, mapped, go to the encoder unit.
    if (in->pred_mode == 1 && in->cu_pred && in->update_prediction) {
        // Reached in manual mode when both the costs and the callback are present. The nine words
        // are the mode and eight costs, and the callback gets the mapped copy, so the channel's
        // record is not changed.
        u32 pred[9];
        h265e_map_cu_pred(in->cu_pred, pred);
        in->update_prediction(img, pred);
    }
}

// Entries 2 to 8 reverse the scale as 9 - v, so 2 becomes 7 and 8 becomes 1. Entries 0 and 1 both
// give 0, and 9 to 15 map to themselves.
const u32 g_cu_map[16] = {0, 0, 7, 6, 5, 4, 3, 2, 1, 9, 10, 11, 12, 13, 14, 15};

// Word 0 is the mode and passes through unmapped. The eight costs go through the table, and a cost
// of 16 or more is treated as 15, which keeps the index in range.
void h265e_map_cu_pred(const u32 in[9], u32 out[9])
{
    out[0] = in[0];
    for (u32 i = 1; i < 9; i++)
        out[i] = in[i] < 16 ? g_cu_map[in[i]] : g_cu_map[15];
}

// GOP mode 4 picks by picture kind alone: 2 for kind 4, 3 for kind 10, otherwise 1. In the other
// modes intra pictures take row 0. The rest take row 1, or row 4 when pb_mode is set and the kind
// is not 9, and hier_qp_en replaces either with row 5. The result is always a valid row of the six
// in the table.
u32 h265e_lambda_row(const struct h265e_reg_input *in, u32 tile)
{
    const struct h265e_tile_frm_cfg *t = &in->tile[tile];
    if (in->gop_mode == 4)
        return in->pic_kind == 4 ? 2 : in->pic_kind == 10 ? 3 : 1;
    if (intra(in))
        return 0;
    u32 row = in->pic_kind == 9 ? 1 : t->pb_mode != 0 ? 4 : 1;
    return t->hier_qp_en == 1 ? 5 : row;
}

void h265e_drv_cfg_lambda(u8 *img, const struct h265e_reg_input *in, u32 tile)
{
    memcpy(img + 0x700, g_h265_lambda[h265e_lambda_row(in, tile)], H265E_LAMBDA_WORDS * 4);
}

// Addresses below 0x200000000 are moved up by a fixed offset: 0x100000080 becomes 0x1000980000080.
// An address at or above that limit is returned unchanged.
u64 h265e_chip0_record_addr(u64 a)
{
    return a < 0x200000000ull ? a + 0x1000880000000ull : a;
}

// Both chip paths fill the same image places, but chip type 0 stores offsets into windows while
// the other stores full addresses. A field added to one path is normally needed in the other too.
// The reference block is cleared and then filled just for pictures that are not intra and have a
// reference.
void h265e_drv_cfg_addr(u8 *img, const struct h265e_reg_input *in, u32 tile)
{
    const struct h265e_src_frame *s = in->src;
    u32 ring = tile < 3 ? tile : 0;
    if (in->chip_type == 0) {
        // Chip type 0 reaches memory through windows: the source relative
        // to its luma address's 1 MiB line, the rest relative to the
        // stream buffer's window.
        u64 src_base = s ? s->phys[0] & ~0xFFFFFull : 0;
        // The window starts 0x80000000 below the 4 GiB block that holds ring 0. With the ring at
        // 0x840000000 it is 0x780000000, so the ring itself is seen at 0xC0000000. Ring 0 is used
        // for every tile, so all tiles share one window.
        u64 win = (in->ring_data_phys[0] & ~0xFFFFFFFFull) - 0x80000000ull;
        // Luma keeps its low 20 bits, so 0x12345678 becomes 0x45678. Chroma is taken relative to
        // the same base and not its own, which preserves its distance from luma.
        wr64(img, 0x908, s ? s->phys[0] - src_base : 0);
        wr64(img, 0x918, s ? s->phys[1] - src_base : 0);
        wr16(img, 0xB82, s ? s->stride[0] : 0);
        wr16(img, 0xB80, s ? s->stride[1] : 0);
        wr64(img, 0x4E4, s ? s->user_virt0 : 0);
        wr64(img, 0x910, 0);
        wr64(img, 0x920, 0);
        wr32(img, 0xB84, 0);
        for (u32 off : {0x928u, 0x930u, 0x938u})
            wr64(img, off, 0);
        memset(img + 0x940, 0, 0x20);
        if (!intra(in) && in->rec && in->rec->ref_num > 0 && in->ref0) {
            wr64(img, 0x940, in->ref0->luma_addr - win);
            wr64(img, 0x948, in->ref0->chroma_addr - win);
            wr64(img, 0x9E8, in->ref0->pme_info_addr - win);
            wr64(img, 0x9A0, in->ref0->pme_addr - win);
            wr64(img, 0x9C0, in->ref0->tmv_addr - win);
            wr16(img, 0xB8A, in->ref0->luma_stride);
            wr16(img, 0xB88, in->ref0->chroma_stride);
        }
        memset(img + 0x960, 0, 0x20);
        if (in->rec) {
            wr64(img, 0x980, in->rec->luma_addr - win);
            wr64(img, 0x988, in->rec->chroma_addr - win);
            wr16(img, 0xB90, in->rec->luma_stride);
            wr16(img, 0xB92, in->rec->chroma_stride);
            wr64(img, 0x990, 0);
            wr64(img, 0x998, 0);
            wr64(img, 0x9B0, in->rec->pme_addr - win);
            wr64(img, 0x9B8, in->rec->tmv_addr - win);
            wr64(img, 0x9E0, in->rec->pme_info_addr - win);
        }
        // The width in 64-pixel CTUs, rounded up, times 16: a width of 1920 gives 30 CTUs and 480.
        u32 ctu16 = (((s ? s->width : 0) + 63) >> 6) * 16;
        wr32(img, 0xB94, ctu16);
        wr32(img, 0xB98, ctu16);
        // The output position is the ring's data start plus its current write head, so the head
        // must be up to date before this step runs.
        wr64(img, 0x9C8, in->ring_data_phys[ring] + in->ring_wr_head[ring] - win);
        // The two record addresses lie 0x80 and 0x100 into the ring's record and use the fixed
        // offset of h265e_chip0_record_addr, not the window. The sum is formed before the range
        // test.
        wr64(img, 0x9D8, h265e_chip0_record_addr(in->ring_rec_phys[ring] + 0x80));
        wr64(img, 0x9D0, h265e_chip0_record_addr(in->ring_rec_phys[ring] + 0x100));
        memset(img + 0xA00, 0, 0x88);
        // Zero means that no map is in use. It has to stay zero, since subtracting the window
        // would turn it into an address that looks valid.
        wr64(img, 0x9F8, in->qpmap_addr ? in->qpmap_addr - win : 0);
        wr64(img, 0xA88, in->skipw_addr ? in->skipw_addr - win : 0);
        return;
    }
    wr64(img, 0x908, s ? s->phys[0] : 0);
    wr64(img, 0x918, s ? s->phys[1] : 0);
    wr16(img, 0xB82, s ? s->stride[0] : 0);
    wr16(img, 0xB80, s ? s->stride[1] : 0);
    wr64(img, 0x4E4, s ? s->user_virt0 : 0);
    // The extension planes exist for dynamic ranges 1 and 2. Every other source clears their
    // addresses and strides, so that values from an earlier picture are not used.
    if (s && (s->dynamic_range == 1 || s->dynamic_range == 2)) {
        wr64(img, 0x910, s->ext_phys[0]);
        wr64(img, 0x920, s->ext_phys[1]);
        wr16(img, 0xB84, s->ext_stride[0]);
        wr16(img, 0xB86, s->ext_stride[1]);
    } else {
        wr64(img, 0x910, 0);
        wr64(img, 0x920, 0);
        wr32(img, 0xB84, 0);
    }
    for (u32 off : {0x928u, 0x930u, 0x938u})
        wr64(img, off, 0);
    memset(img + 0x940, 0, 0x20);
    if (!intra(in) && in->rec && in->rec->ref_num > 0 && in->ref0) {
        wr64(img, 0x940, in->ref0->luma_addr);
        wr64(img, 0x948, in->ref0->chroma_addr);
        wr64(img, 0x9E8, in->ref0->pme_info_addr);
        wr64(img, 0x9A0, in->ref0->pme_addr);
        wr64(img, 0x9C0, in->ref0->tmv_addr);
        wr16(img, 0xB8A, in->ref0->luma_stride);
        wr16(img, 0xB88, in->ref0->chroma_stride);
    }
    memset(img + 0x960, 0, 0x20);
    if (in->rec) {
        wr64(img, 0x980, in->rec->luma_addr);
        wr64(img, 0x988, in->rec->chroma_addr);
        wr16(img, 0xB90, in->rec->luma_stride);
        wr16(img, 0xB92, in->rec->chroma_stride);
        wr64(img, 0x990, 0);
        wr64(img, 0x998, 0);
        wr64(img, 0x9B0, in->rec->pme_addr);
        wr64(img, 0x9B8, in->rec->tmv_addr);
        wr64(img, 0x9E0, in->rec->pme_info_addr);
    }
    u32 ctu16 = (((s ? s->width : 0) + 63) >> 6) * 16;
    wr32(img, 0xB94, ctu16);
    wr32(img, 0xB98, ctu16);
    wr64(img, 0x9C8, in->ring_data_phys[ring] + in->ring_wr_head[ring]);
    // The control words' device addresses as the core sees them through
    // the frame's window.
    static const u64 ats_target[8] = {0xe7fbfffff000ull, 0xffff000000000000ull, 0xffff000000000000ull,
                                      0xffff000200000000ull, 0xffff000200000000ull, 0, 0, 0xffff000000000000ull};
    static const u64 ats_base[8] = {0xa00000000ull, 0x800000000ull, 0, 0x800000000ull, 0, 0, 0x80000000ull,
                                    0x880000000ull};
    static const u64 ats_size[8] = {0x400000000ull, 0x200000000ull, 0x200000000ull, 0x200000000ull,
                                    0x200000000ull, 0x80000000ull, 0x800000000ull, 0x200000000ull};
    // Window type 0 is handled as type 1. Types from 8 up have no table entry and get no
    // correction.
    u32 type = in->addr_window == 0 ? 1 : in->addr_window;
    u64 corr = type < 8 ? (ats_target[type] - ats_base[type]) & ~0xFFFFFull : 0;
    // Only an address of the window's target range is moved into the
    // window (which maps it back); any other reaches the core as it is.
    u64 rec = in->ring_rec_phys[ring];
    u64 moved = (rec - corr) & ((1ull << 48) - 1);
    // The whole span up to 0x100 past the record must lie inside the window, as both addresses
    // below use one correction. For type 7 the record 0xffff000012340000 moves to 0x892340000,
    // which lies between 0x880000000 and 0xA80000000, so 0x892340080 and 0x892340100 are written.
    if (type >= 8 || moved < ats_base[type] || moved + 0x100 >= ats_base[type] + ats_size[type])
        corr = 0;
    wr64(img, 0x9D8, rec + 0x80 - corr);
    wr64(img, 0x9D0, rec + 0x100 - corr);
    memset(img + 0xA00, 0, 0x80);
    wr64(img, 0x9F8, in->qpmap_addr);
    wr64(img, 0xA88, in->skipw_addr);
    wr64(img, 0xA80, 0);
}

// The low-power record's words at their image places, and the constants
// that go with them.
static void copy_low_power(u8 *img, const struct h265e_low_power_cfg *lp, u32 b854)
{
    // Word 11 is not read here: the caller passes its bit as b854, because the picture state can
    // force it to 0. Words 37, 39 and 40 are not copied.
    const u32 *w = lp->w;
    wr32(img, 0x57C, w[0]);
    wr32(img, 0x580, w[1]);
    wr32(img, 0x8DC, w[2]);
    byte_field(img, 0x8D9, 0, 1, w[3] & 1);
    byte_field(img, 0x8D9, 4, 1, w[4] & 1);
    wr32(img, 0x584, w[5]);
    byte_field(img, 0x851, 0, 1, w[6] & 1);
    byte_field(img, 0x851, 1, 1, 0);
    wr32(img, 0x880, w[7]);
    wr32(img, 0x884, w[8]);
    wr32(img, 0x888, w[9]);
    wr32(img, 0x8B8, w[10]);
    byte_field(img, 0x854, 1, 1, b854);
    wr16(img, 0x896, w[12]);
    img[0x56B] = (u8)w[13];
    img[0x56A] = (u8)w[14];
    wr32(img, 0x890, w[15]);
    wr32(img, 0x8BC, w[16]);
    wr32(img, 0x88C, w[17]);
    img[0x633] = (u8)w[18];
    img[0x632] = (u8)w[19];
    wr32(img, 0x8B4, w[20]);
    byte_field(img, 0x84C, 2, 1, w[21] & 1);
    wr32(img, 0x8A0, w[22]);
    wr32(img, 0x8A4, w[23]);
    wr32(img, 0x8A8, w[24]);
    byte_field(img, 0x850, 0, 1, w[25] & 1);
    wr32(img, 0x8C0, w[26]);
    wr32(img, 0x8C4, w[27]);
    wr32(img, 0x8C8, w[28]);
    wr32(img, 0x8CC, w[29]);
    wr32(img, 0x8D0, w[30]);
    byte_field(img, 0x84C, 1, 1, w[31] & 1);
    wr32(img, 0x8B0, w[32]);
    byte_field(img, 0x844, 4, 1, w[33] & 1);
    // Ten bits are replaced and the upper six kept. Bit 10 of this u16 is bit 2 of byte 0x847, the
    // skip-weight flag set by the arithmetic step, so a plain 16-bit write would lose it.
    wr16(img, 0x846, (rd16(img, 0x846) & ~0x3FFu) | (w[34] & 0x3FF));
    byte_field(img, 0x8D4, 1, 1, w[35] & 1);
    // Word 36 covers bits 5 to 22. Bits 0, 1 and 4 of the same word are written separately and are
    // not disturbed by it.
    field(img, 0x8D4, 5, 18, w[36]);
    byte_field(img, 0x8D4, 0, 1, w[38] & 1);
    wr16(img, 0x894, 500);
    wr32(img, 0x898, 0x05050F0F);
    field(img, 0x578, 0, 16, 0x0080);
    field(img, 0x578, 16, 4, 2);  // bit 17 set, bits 16, 18 and 19 clear
    img[0x8AC] = 16;
    img[0x8AD] = 20;
    byte_field(img, 0x8AE, 0, 1, 0);
    byte_field(img, 0x8D4, 4, 1, 0);
    byte_field(img, 0x84C, 0, 1, 0);
    // Clears bits 4 to 14 and leaves bits 0 to 2, which were filled from the record and a constant
    // just before.
    wr16(img, 0x84C, rd16(img, 0x84C) & ~(0x7FFu << 4));
    byte_field(img, 0x84E, 0, 2, 3);
    byte_field(img, 0x84E, 3, 1, 1);
    byte_field(img, 0x84E, 4, 1, 0);
    byte_field(img, 0x84E, 5, 1, 1);
    byte_field(img, 0x84E, 7, 1, 0);
    byte_field(img, 0x84F, 0, 6, 0x2F);
    byte_field(img, 0x850, 1, 2, 3);
    byte_field(img, 0x850, 4, 2, 0);
    wr32(img, 0x848, 0);
}

void h265e_drv_update_low_power_cfg(u8 *img, const struct h265e_reg_input *in, u32 tile)
{
    (void)tile;
    const struct h265e_low_power_cfg *lp = in->lp;
    if (lp) {
        u32 f = in->pskip, g = in->prev_pskip, d = in->bg_decision, s = in->bg_skip, r = in->osd_flag;
        u32 w11 = lp->w[11] & 1;
        bool changed = in->flags && in->flags->lp_changed;
        // With no change in skip state and no OSD flag, the record is copied just when it is
        // marked as changed, and the image otherwise keeps its words. Any difference leads to the
        // other branch, which copies every time because the bit at 0x854 may have to differ from
        // the record.
        if (f == g && d == s && r == 0) {
            if (changed)
                copy_low_power(img, lp, w11);
        } else {
            if (in->flags)
                in->flags->lp_changed = 1;
            u32 b = w11;
            // The bit from word 11 is dropped for the first coded picture after a skip picture,
            // and for a background-skip state of 1 with decision 0 or with the OSD flag set. In
            // the remaining cases it goes through as recorded.
            if (f == 0 && g == 1)
                b = 0;
            else if (s == 1 && (d == 0 || r == 1))
                b = 0;
            copy_low_power(img, lp, b);
        }
    }
    // The search window in automatic mode.
    byte_field(img, 0x21C, 0, 7, 0x47);
    byte_field(img, 0x220, 0, 7, 0x47);
    byte_field(img, 0x21E, 0, 6, 0x1F);
    byte_field(img, 0x222, 0, 6, 0x1F);
    // Both settings are written for intra and refresh pictures; the pictures between them keep the
    // last values.
    if (intra(in) || in->refresh_pending) {
        byte_field(img, 0x8D8, 4, 1, in->intra_smoothing & 1);
        byte_field(img, 0x8D8, 0, 1, in->cons_intra & 1);
    }
}

void h265e_drv_update_sse_cfg_param(u8 *img, const struct h265e_reg_input *in, u32 tile)
{
    (void)tile;
    // The regions are rewritten just when marked as changed, so the image carries them from
    // picture to picture. The mark is cleared after the last tile, not here.
    if (!in->flags || in->flags->sse_changed != 1 || !in->sse)
        return;
    for (u32 i = 0; i < 8; i++) {
        const struct h265e_sse_win *r = &in->sse[i];
        if (r->enable) {
            // Pixels become 64-pixel units, with x in the low half and y in the high half, and the
            // end is inclusive. A region at x = 128 with width 256 runs from 2 to 2 + 4 - 1 = 5.
            u32 x = r->x >> 6, y = r->y >> 6;
            wr32(img, 0xB00 + 8 * i, (x & 0xFFFF) | y << 16);
            wr32(img, 0xB04 + 8 * i, ((x + (r->w >> 6) - 1) & 0xFFFF) | (y + (r->h >> 6) - 1) << 16);
        } else {
            // An empty region: its start past its end.
            wr32(img, 0xB00 + 8 * i, 0x00010001);
            wr32(img, 0xB04 + 8 * i, 0);
        }
    }
}

// Runs all steps for each tile, at most three, and images must hold a valid pointer for each of
// them. The steps keep bits they do not own, so the images have to be set up by
// h265e_drv_init_reg_cfg_param before the first call.
void h265e_drv_update_reg_cfg_param(u8 *const images[3], const struct h265e_reg_input *in)
{
    u32 n = in->tile_num < 3 ? in->tile_num : 3;
    for (u32 t = 0; t < n; t++) {
        h265e_drv_update_base_reg(images[t], in, t);
        h265e_drv_update_common_reg(images[t], in, t);
        h265e_drv_update_arith_cfg(images[t], in, t);
        h265e_drv_cfg_lambda(images[t], in, t);
        h265e_drv_update_low_power_cfg(images[t], in, t);
        h265e_drv_cfg_addr(images[t], in, t);
        h265e_drv_update_sse_cfg_param(images[t], in, t);
    }
    // What was due is in every tile's image now.
    if (n > 0 && in->flags) {
        // Clearing these inside the loop would let tile 0 take the changes and leave the other
        // tiles with old values.
        in->flags->lp_changed = 0;
        in->flags->skip_coef_apply = 0;
        in->flags->sse_changed = 0;
    }
}

// Prepares all three images, whatever the tile count, since a field write needs defined contents
// beneath it. The input has no tile records, so a step that reads them, such as the base step,
// must not be called from here.
void h265e_drv_init_reg_cfg_param(u8 *const images[3], const struct h265e_low_power_cfg *lp)
{
    struct h265e_reg_flags flags = {1, 0, 0};
    struct h265e_reg_input in = {};
    in.lp = lp;
    in.flags = &flags;
    // Kind 13 is not an intra kind, so the low-power step leaves the intra-only settings at zero.
    in.pic_kind = 13;
    for (u32 t = 0; t < 3; t++) {
        memset(images[t], 0, H265E_IMAGE_BYTES);
        // The zeroed input has no skip state, so the low-power step takes its quiet branch and
        // would copy nothing without this mark.
        flags.lp_changed = 1;
        h265e_drv_update_low_power_cfg(images[t], &in, t);
        memcpy(images[t] + 0x700, g_h265_lambda[0], H265E_LAMBDA_WORDS * 4);
    }
}

void h265e_drv_direct_regs(const struct h265e_reg_input *in, u32 tile, struct h265e_direct_regs *r)
{
    const struct h265e_tile_frm_cfg *t = &in->tile[tile];
    const struct h265e_md_preset *p = preset_of(in, tile);
    // Bits 26, 27 and 29 carry over from the register's previous value and everything else is
    // rebuilt, so a new bit has to be set on each call or it is lost.
    u32 v = r->r018 & (1u << 26 | 1u << 27 | 1u << 29);
    v |= 1u << 1 | 1u << 4;
    v |= (t->sao_luma & 1) << 6 | (t->sao_chroma & 1) << 7;
    v |= (t->slice_type & 3) << 10;
    if (t->slice_type == 0)
        v |= 1u << 16;
    if (in->tile_num > 1)
        v |= 1u << 23;
    // In manual prediction mode the preset has no say and bit 9 stays clear.
    if (in->pred_mode != 1)
        v |= (h265e_pm(p, 1) & 1) << 9;
    v |= ((h265e_pm(p, 66) >> 15) & 1) << 15;
    v |= (h265e_pm(p, 2) & 1) << 21;
    if (!intra(in) && in->rec) {
        // Bit 14 tells two references from one: 2 - 1 sets it, 1 - 1 leaves it clear. Bit 13 is
        // set if either of them is long-term.
        v |= ((in->rec->ref_num - 1) & 1) << 14;
        u32 lt = in->rec->ref[0].long_term & 1;
        if (in->rec->ref_num == 2)
            lt |= in->rec->ref[1].long_term & 1;
        v |= lt << 13;
    }
    if (in->src && (in->src->dynamic_range == 1 || in->src->dynamic_range == 2))
        v |= 1u << 24;
    v |= grey(in) << 31;
    r->r018 = v;
    // Here the opposite approach is used: just the listed bits are cleared and set again, and all
    // others keep their previous value.
    u32 c = r->r03c & ~(1u << 2 | 1u << 4 | 1u << 11 | 1u << 14 | 1u << 15);
    c |= (h265e_pm(p, 4) & 1) << 2 | (h265e_pm(p, 5) & 1) << 4;
    c |= (h265e_pm(p, 6) & 1) << 15 | (h265e_pm(p, 7) & 1) << 14;
    c |= (intra(in) ? 0u : 1u) << 11;
    // Has to follow the preset bits, because it overrides them: member 4 is forced on, while
    // members 5 and 7 are forced off. Member 6 in bit 15 still counts.
    if (in->pred_mode == 1) {
        c |= 1u << 2;
        c &= ~(1u << 4 | 1u << 8 | 1u << 14 | 1u << 18);
    }
    r->r03c = c;
    u32 q = r->r04c & ~(0x3FFu | 1u << 18);
    // The chroma offsets are stored as five-bit two's complement values. A Cr offset of -3 gives
    // 0x1D and a Cb offset of 2 gives 0x40, together 0x5D.
    q |= ((u32)t->cr_qp_offset & 0x1F) | ((u32)t->cb_qp_offset & 0x1F) << 5;
    q |= (h265e_pm(p, 3) & 1) << 18;
    r->r04c = q;
    r->r050 |= 1u << 16;
}

// The background-skip decision: of every BgSrcFr frames BgTarFr are coded,
// the others skipped; a frame encoded again repeats the previous choice.
static void bg_decide(const struct h265e_osd_input *in, struct h265e_bg_state *bg)
{
    // The accumulator is left alone, so a frame that is encoded twice is counted once. The
    // decision is derived again from the stored skip value, its opposite.
    if (in->last_enc_result == 2) {
        bg->decision = bg->skip == 0 ? 1 : 0;
        return;
    }
    s64 src = in->bg_src_fr, tar = in->bg_tar_fr, sum;
    // For an IDR the sum equals the source rate, so the frame is coded and the accumulator ends at
    // 0. With rates 30 and 10, the next enhance frames reach 10 and 20 and are skipped; the third
    // reaches 30, is coded and resets the sum to 0.
    if (in->frame_type == 0) {
        bg->acc = (s32)(src - tar);
        sum = src;
    } else {
        sum = tar + bg->acc;
    }
    // Equal rates mean that every frame is coded: the decision is then 0 in both branches below.
    u32 equal = tar == src;
    // Pictures of a class below 4 are coded whatever the sum, unless base_period_one is set. When
    // that happens before the sum reaches the source rate, the negative remainder is set to 0 and
    // nothing is owed later.
    if ((in->pic_class < 4 && !in->base_period_one) || sum >= src) {
        s64 a = sum - src;
        bg->acc = a < 0 ? 0 : a > 0x7FFFFFFF ? 0x7FFFFFFF : (s32)a;
        bg->decision = 0;
        bg->skip = 1;
    } else {
        bg->acc = sum < -0x7FFFFFFFll ? -0x7FFFFFFF : (s32)sum;
        bg->skip = equal;
        bg->decision = 1 - equal;
    }
}

// Word 1 of each region is its enable word; one that is not zero is enough. A null table counts as
// no regions.
static bool osd_enabled(const u32 *osd)
{
    if (!osd)
        return false;
    for (u32 k = 0; k < H265E_OSD_REGIONS; k++)
        if (osd[k * H265E_OSD_WORDS + 1] != 0)
            return true;
    return false;
}

void h265e_drv_update_osd_roi_cfg_param(u8 *const images[3], const struct h265e_osd_input *in,
                                        struct h265e_bg_state *bg, u32 *osd_flag, const struct h265e_osd_ops *ops)
{
    // Stands in for a missing table, so the callbacks receive a full-sized table with every region
    // off instead of a null pointer.
    static const u32 no_regions[H265E_OSD_REGIONS * H265E_OSD_WORDS] = {};
    u32 n = in->tile_num < 3 ? in->tile_num : 3;
    u32 ft = in->frame_type;
    bool regions = osd_enabled(in->osd);
    // An IDR frame always takes the decision; other frames while regions
    // are on, except the pre-frame, which goes straight to its registers.
    bool decide = ft == 0 || (regions && ft != 9);
    if (decide) {
        bg_decide(in, bg);
        for (u32 t = 0; t < n; t++)
            images[t][0x382] = bg->decision ? 0xFF : 0;
    }
    // Set for frame type 9, and for type 5 in GOP mode 3; the ROI callback gets it with the table.
    u32 b_like = ft == 9 || (ft == 5 && in->gop_mode == 3) ? 1 : 0;
    const u32 *table = in->osd ? in->osd : no_regions;
    // The first frame clears the skip byte even if the decision above has just set it to 0xFF, so
    // this has to come after that loop.
    if (in->first_flag == 1) {
        for (u32 t = 0; t < n; t++)
            images[t][0x382] = 0;
        if (*osd_flag == 1 && ops->update_roi)
            for (u32 t = 0; t < n; t++)
                ops->update_roi(images[t], table, b_like);
    } else if (in->pskip == 1) {
        // A skip picture leaves the ROI setup and the OSD flag untouched; the first coded picture
        // after it restores them.
        if (ops->update_skip)
            for (u32 t = 0; t < n; t++)
                ops->update_skip(images[t], in->pskip);
    } else {
        if (in->prev_pskip == 1) {
            *osd_flag = 1;
            // The previous frame was a skip picture: its skip byte goes
            // back to the background-skip choice, or the picture and all
            // after it would be skipped too.
            if (!decide)
                for (u32 t = 0; t < n; t++)
                    images[t][0x382] = bg->decision ? 0xFF : 0;
        }
        // Also runs right after a skip picture, because the branch above has just set the flag.
        // The flag is not cleared in this function, so its owner has to reset it.
        if (*osd_flag == 1 && ops->update_roi)
            for (u32 t = 0; t < n; t++)
                ops->update_roi(images[t], table, b_like);
    }
}
