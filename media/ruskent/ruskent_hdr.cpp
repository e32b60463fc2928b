// JPEG header building: the working tables of a picture, every marker
// segment in front of the scan, the header pack and the per-frame
// snapshot into the hardware configuration. Everything runs under the
// channel lock; nothing allocates.
#include <linux/string.h>

#include "ruskent_internal.h"

// Turns the user's settings and one frame into the bytes in front of the scan and into the
// configuration the register layer programs. jpege_valid_user_param derives the working tables,
// jpege_update_pic_par copies them into the picture and builds the segments, and
// jpege_update_pic_param_pack puts them behind the start marker, application segments and user
// data. jpege_pic_start_ctrl_snap runs the last two in that order for each frame and then fills
// the hardware configuration. The segment builders write at the given position and return the
// number of bytes written, which the callers add up to find the next position.
static const u8 g_soi[2] = {0xFF, 0xD8};
// The length field, 0x10, counts itself but not the two marker bytes, as in every segment here: 18
// bytes in all.
static const u8 g_jfif[18] = {0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00,
                              0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
// The length 0xB2 is for two images: 14 bytes after the marker, 66 of index, two entries of 16 and
// two ids of 33 make 178. Offsets in the index count from the first 0x4D of the byte-order mark, 8
// bytes into the segment.
static const u8 g_mp_extension_mp_mpf_identifier[16] = {0xFF, 0xE2, 0x00, 0xB2, 0x4D, 0x50, 0x46, 0x00,
                                                        0x4D, 0x4D, 0x00, 0x2A, 0x00, 0x00, 0x00, 0x08};
// Two bytes of entry count, five entries of 12 bytes and four bytes for the next index. The MP
// entries follow at 8 + 66 = 0x4A and the id list 32 bytes later at 0x6A.
static const u8 g_mp_extension_mpf_index_ifd[66] = {
    0x00, 0x05,                                                                    // five entries
    0xB0, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x04, 0x30, 0x31, 0x30, 0x30,        // version "0100"
    0xB0, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02,        // number of images
    0xB0, 0x02, 0x00, 0x07, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x4A,        // MP entries
    0xB0, 0x03, 0x00, 0x07, 0x00, 0x00, 0x00, 0x42, 0x00, 0x00, 0x00, 0x6A,        // unique id list
    0xB0, 0x04, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,        // total frames
    0x00, 0x00, 0x00, 0x00};                                                       // next IFD
extern const u8 g_mp_extension_mp_first_mp_entry[16];
const u8 g_mp_extension_mp_first_mp_entry[16] = {0xA0, 0x03, 0x00, 0x00, 0x00, 0x3E, 0xB6, 0x16,
                                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00};
extern const u8 g_mp_extension_mp_next_mp_entry[16];
const u8 g_mp_extension_mp_next_mp_entry[16] = {0x40, 0x01, 0x00, 0x01, 0x00, 0x03, 0x76, 0xA9,
                                                0x00, 0x3D, 0xF8, 0xB2, 0x00, 0x00, 0x00, 0x00};
// Height is at byte 5 and width at 7; the three components start at bytes 10, 13 and 16, each as
// id, sampling factors and quantisation table. jpege_update_frame_hdr patches these positions.
static const u8 g_jpeg_frame_hdr[19] = {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x10, 0x00, 0x10, 0x03,
                                        0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x02};
static const u8 g_jpeg_rst_hdr[6] = {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x00};
static const u8 g_jpeg_scan_hdr[14] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};

// Copied into the quantisation segment without reordering, so the values have to be in the zigzag
// order JPEG prescribes.
static const u8 g_jpege_luma_quantizer[64] = {10, 10, 10, 10, 10, 10, 15, 10, 10, 15, 25, 15, 15, 15, 25, 30,
                                              25, 25, 25, 25, 30, 40, 30, 30, 30, 30, 30, 40, 50, 40, 40, 40,
                                              40, 40, 40, 50, 50, 50, 50, 50, 50, 50, 50, 60, 60, 60, 60, 60,
                                              60, 70, 70, 70, 70, 70, 75, 75, 75, 75, 75, 75, 75, 75, 75, 75};
static const u8 g_jpege_chroma_quantizer[64] = {10, 10, 10, 20, 20, 20, 35, 20, 20, 35, 78, 53, 45, 53, 78, 78,
                                                78, 78, 78, 78, 78, 78, 78, 78, 78, 78, 78, 78, 78, 78, 78, 78,
                                                78, 78, 78, 78, 78, 78, 78, 78, 78, 78, 78, 78, 78, 78, 78, 78,
                                                78, 78, 78, 78, 78, 78, 78, 78, 78, 78, 78, 78, 78, 78, 78, 78};

// The tables of ITU-T T.81 Annex K (K.3 to K.6).
static const u8 g_luma_dc_bits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
static const u8 g_luma_dc_value[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
static const u8 g_chroma_dc_bits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
static const u8 g_chroma_dc_value[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// Entry i is the number of codes of length i + 1. The sum has to equal the number of symbols: 162
// for either AC table, 12 for either DC table.
static const u8 g_luma_ac_bits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
static const u8 g_luma_ac_value[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
static const u8 g_chroma_ac_bits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
static const u8 g_chroma_ac_value[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

void jpege_default_user_param(struct jpege_chn_ctx *c)
{
    struct jpege_user_param *u = &c->user;
    // With 100 the scale in jpege_valid_user_param is 0 and every step becomes 1, the finest
    // quantisation. The tables below take effect once the factor is lowered or set to -1.
    u->qfactor = 100;
    memcpy(u->qtable[0], g_jpege_luma_quantizer, 64);
    memcpy(u->qtable[1], g_jpege_chroma_quantizer, 64);
    memcpy(u->qtable[2], g_jpege_chroma_quantizer, 64);
    u->mcu_per_ecs = 0;
    // Each Huffman table is stored as its 16 counts followed directly by its symbols; the header
    // builder and the register layer rely on this layout.
    memcpy(u->huff.dc[0], g_luma_dc_bits, 16);
    memcpy(u->huff.dc[0] + 16, g_luma_dc_value, 12);
    memcpy(u->huff.dc[1], g_chroma_dc_bits, 16);
    memcpy(u->huff.dc[1] + 16, g_chroma_dc_value, 12);
    memcpy(u->huff.ac[0], g_luma_ac_bits, 16);
    memcpy(u->huff.ac[0] + 16, g_luma_ac_value, 162);
    memcpy(u->huff.ac[1], g_chroma_ac_bits, 16);
    memcpy(u->huff.ac[1] + 16, g_chroma_ac_value, 162);
    // Neither value matches what compact_on asks for, so compact headers are off until the pair is
    // set to 0 and 1.
    u->compact[0] = 0xFFFFFFFFu;
    u->compact[1] = 0xFFFFFFFFu;
}

static bool compact_on(const struct jpege_chn_ctx *c) { return c->user.compact[0] == 0 && c->user.compact[1] == 1; }

u32 jpege_check_huffman_table_status(const struct jpege_chn_ctx *c)
{
    // Compares the working tables, so it gives the right answer only after jpege_valid_user_param
    // has copied them. 1 means both pairs are byte for byte equal.
    return memcmp(c->work.dc[0], c->work.dc[1], 28) == 0 && memcmp(c->work.ac[0], c->work.ac[1], 178) == 0;
}

u32 jpege_check_qt_table_status(const struct jpege_chn_ctx *c) { return memcmp(c->work.qtable[0], c->work.qtable[1], 64) == 0; }

void jpege_valid_user_param(struct jpege_chn_ctx *c)
{
    struct jpege_work_param *w = &c->work;
    const struct jpege_user_param *u = &c->user;
    w->rst_interval = u->mcu_per_ecs;
    w->quality = u->qfactor;
    // -1 means the user's tables are final and are taken unscaled. The third table repeats the
    // second, as both chroma components are quantised alike.
    if (u->qfactor == -1) {
        memcpy(w->qtable[0], u->qtable[0], 64);
        memcpy(w->qtable[1], u->qtable[1], 64);
        memcpy(w->qtable[2], u->qtable[1], 64);
    } else {
        // The scale is in percent: factor 25 gives 200, 50 gives 100, 75 gives 50 and 100 gives 0.
        // Because -1 was handled above, 0 and other negative values end up at 5000.
        u32 s;
        if (u->qfactor <= 0)
            s = 5000;
        else if (u->qfactor < 50)
            s = 5000u / (u32)u->qfactor;
        else if (u->qfactor <= 100)
            s = 200u - 2u * (u32)u->qfactor;
        else
            s = 0;
        for (int k = 0; k < 3; k++)
            for (int i = 0; i < 64; i++) {
                // Adding 50 rounds to the nearest value: 15 at 50 percent gives (750 + 50) / 100 =
                // 8. At factor 10 the scale is 500, so 75 becomes 375 and is limited to 255, the
                // largest value an 8-bit table holds.
                u32 v = ((u32)u->qtable[k][i] * s + 50u) / 100u;
                if (v > 255)
                    v = 255;
                // A step of 0 is not valid in JPEG, as coefficients are divided by it.
                if (v == 0)
                    v = 1;
                w->qtable[k][i] = (u8)v;
            }
    }
    // qt_mode is the number of tables in the header less one: one table when compact and both are
    // equal, two when compact and different, three otherwise.
    if (compact_on(c))
        w->qt_mode = jpege_check_qt_table_status(c) ? 0 : 1;
    else
        w->qt_mode = 2;
    memcpy(w->dc, u->huff.dc, sizeof(w->dc));
    memcpy(w->ac, u->huff.ac, sizeof(w->ac));
    // 0 puts a single Huffman pair in the header, 1 puts both. It must follow the copies above,
    // because the comparison reads the working tables.
    w->huff_mode = compact_on(c) && jpege_check_huffman_table_status(c) ? 0 : 1;
}

void jpege_init_pic_par(s32 chn, struct jpege_chn_ctx *c)
{
    // Values for the time before the first frame: the size comes from the channel attributes, and
    // with pic NULL the builders fall back to defaults. jpege_update_pic_par later takes the size
    // from the frame.
    struct jpege_pic_par *p = &c->pic;
    p->attr_width = c->attr.pic_width;
    p->attr_height = c->attr.pic_height;
    p->pic = NULL;
    p->width = p->attr_width;
    p->height = p->attr_height;
    p->rst_interval = c->work.rst_interval;
    c->pack.head.type = JPEGE_PACK_HEADER;
    c->pack.head.chn = (u32)chn;
}

static void put16(u8 *d, u32 v)
{
    // JPEG stores numbers with the high byte first, whatever the CPU's order. Bits above the low
    // 16 are dropped.
    d[0] = (u8)(v >> 8);
    d[1] = (u8)v;
}
static void put32(u8 *d, u32 v)
{
    put16(d, v >> 16);
    put16(d + 2, v);
}

u32 jpege_update_quan_table_hdr(const struct jpege_pic_par *p, u8 *dst)
{
    u32 n = p->qt_mode + 1;
    dst[0] = 0xFF;
    dst[1] = 0xDB;
    // Each table is an id byte and 64 values. Three tables give a length field of 197 and 199
    // bytes written, since the marker is not counted.
    put16(dst + 2, 2 + 65 * n);
    for (u32 t = 0; t < n; t++) {
        dst[4 + 65 * t] = (u8)t;
        memcpy(dst + 5 + 65 * t, p->qtable[t], 64);
    }
    return 4 + 65 * n;
}

u32 jpege_update_frame_hdr(const struct jpege_pic_par *p, u8 *dst)
{
    memcpy(dst, g_jpeg_frame_hdr, sizeof(g_jpeg_frame_hdr));
    put16(dst + 5, p->height & 0xFFFF);
    put16(dst + 7, p->width & 0xFFFF);
    // The core quantises components 2 and 3 with the same table: the
    // header names that table for both.
    u8 q = p->qt_mode == 0 ? 0 : 1;
    // Table 1 is named only when the header contains it; with a single table all three components
    // use table 0.
    dst[12] = 0;
    dst[15] = q;
    dst[18] = q;
    u32 f = p->pic ? p->pic->pixel_format : 1;
    // These formats halve the chroma only horizontally, so luma sampling is 2x1 and not the 2x2 of
    // the template.
    if (f >= 7 && f <= 10)
        dst[11] = 0x21;
    return sizeof(g_jpeg_frame_hdr);
}

static u32 huff_count(const u8 *t)
{
    u32 n = 0;
    for (int i = 0; i < 16; i++)
        n += t[i];
    return n;
}

// One DHT table: class/id, the counts and exactly the counted symbols.
static u32 put_huff(u8 *d, u8 id, const u8 *t, u32 max)
{
    u32 n = huff_count(t);
    // The counts can come from the user; the cap keeps the copy inside the symbols the table has
    // room for.
    if (n > max)
        n = max;
    d[0] = id;
    memcpy(d + 1, t, 16);
    memcpy(d + 17, t + 16, n);
    return 17 + n;
}

u32 jpege_update_huffman_table_hdr(const struct jpege_pic_par *p, u8 *dst)
{
    // Room for the marker and the length, which are filled in last because the size depends on the
    // counts. The default tables give 4 + 29 + 179 + 29 + 179 = 420 bytes, or 212 with one pair.
    // In the ids the high digit is 0 for DC and 1 for AC, the low digit is the table number.
    u32 len = 4;
    len += put_huff(dst + len, 0x00, p->dc[0], 12);
    len += put_huff(dst + len, 0x10, p->ac[0], 162);
    if (p->huff_mode == 1) {
        len += put_huff(dst + len, 0x01, p->dc[1], 12);
        len += put_huff(dst + len, 0x11, p->ac[1], 162);
    }
    dst[0] = 0xFF;
    dst[1] = 0xC4;
    put16(dst + 2, len - 2);
    return len;
}

u32 jpege_update_rst_hdr(const struct jpege_pic_par *p, u8 *dst)
{
    memcpy(dst, g_jpeg_rst_hdr, sizeof(g_jpeg_rst_hdr));
    // Written even when the interval is 0, which in JPEG means no restart markers. The segment is
    // therefore present in each header with a fixed size.
    put16(dst + 4, p->rst_interval & 0xFFFF);
    return sizeof(g_jpeg_rst_hdr);
}

u32 jpege_update_scan_hdr(const struct jpege_pic_par *p, u8 *dst)
{
    memcpy(dst, g_jpeg_scan_hdr, sizeof(g_jpeg_scan_hdr));
    // With one Huffman pair in the header, components 2 and 3 have to name table 0 too, since
    // table 1 is not defined.
    if (p->huff_mode == 0) {
        dst[8] = 0x00;
        dst[10] = 0x00;
    }
    return sizeof(g_jpeg_scan_hdr);
}

void jpege_update_pic_par(struct jpege_chn_ctx *c)
{
    struct jpege_pic_par *p = &c->pic;
    const struct jpege_work_param *w = &c->work;
    if (p->pic) {
        p->width = p->pic->width;
        p->height = p->pic->height;
    }
    // Restart intervals are used for queue 0 only; the hardware configuration follows the same
    // rule, so header and scan data agree.
    p->rst_interval = p->queue_idx != 0 ? 0 : w->rst_interval;
    p->qt_mode = w->qt_mode;
    p->huff_mode = w->huff_mode;
    memcpy(p->qtable, w->qtable, sizeof(p->qtable));
    memcpy(p->dc, w->dc, sizeof(p->dc));
    memcpy(p->ac, w->ac, sizeof(p->ac));
    memset(p->hdr, 0, sizeof(p->hdr));
    // The fields copied above are the builders' input and have to be complete here. The scan
    // header must come last because the coded data follows it directly. Three quantisation tables
    // and both default Huffman pairs add up to 199 + 19 + 420 + 6 + 14 = 658 bytes.
    u32 n = 0;
    n += jpege_update_quan_table_hdr(p, p->hdr + n);
    n += jpege_update_frame_hdr(p, p->hdr + n);
    n += jpege_update_huffman_table_hdr(p, p->hdr + n);
    n += jpege_update_rst_hdr(p, p->hdr + n);
    n += jpege_update_scan_hdr(p, p->hdr + n);
    p->hdr_len = n;
}

// The APP2 multi-picture segment of a main picture with `mpf` MPF
// pictures; its sizes and offsets stay placeholders until the set is done.
static u32 put_mpf(u8 *d, u32 mpf)
{
    // The main picture plus one or two more; any count above 2 is treated as 2. The segment takes
    // 180 bytes for two images and 229 for three.
    u32 images = mpf >= 2 ? 3 : 2;
    u32 n = 0;
    memcpy(d, g_mp_extension_mp_mpf_identifier, 16);
    n += 16;
    memcpy(d + n, g_mp_extension_mpf_index_ifd, 66);
    u8 *ifd = d + n;
    n += 66;
    memcpy(d + n, g_mp_extension_mp_first_mp_entry, 16);
    u8 *first = d + n;
    n += 16;
    for (u32 i = 1; i < images; i++) {
        memcpy(d + n, g_mp_extension_mp_next_mp_entry, 16);
        n += 16;
    }
    for (u32 i = 0; i < images; i++) {
        memset(d + n, 0, 33);
        n += 33;
    }
    // The templates describe two images, so each size that depends on the count is patched. 0xE3
    // is 14 + 66 + 48 + 99 = 227, and the id list moves to 74 + 48 = 0x7A. An index entry is tag,
    // type, count at byte 4 and value at byte 8, which gives the offsets used here.
    if (images == 3) {
        d[3] = 0xE3;
        put32(ifd + 2 + 12 + 8, 3);        // number of images
        put32(ifd + 2 + 24 + 4, 48);       // MP entry bytes
        put32(ifd + 2 + 36 + 4, 99);       // unique id list bytes
        put32(ifd + 2 + 36 + 8, 0x7A);     // its offset
        put16(first + 14, 3);              // second dependent image
    }
    return n;
}

// Checks the user-data record at rd_head; its length or 0 when it is not
// a whole, consistent record.
static u32 ud_record_len(const struct valg_cb *cb, struct jpege_pack_head *h)
{
    u32 waiting = valg_data_len(cb);
    if (waiting < sizeof(*h))
        return 0;
    // Copied out because a record may wrap at the end of the ring. The read position does not
    // move; the caller advances it once the record is accepted.
    valg_copy_out(cb, cb->rd_head, h, sizeof(*h));
    // A record is a 64-byte head, the payload and padding up to a multiple of 64: 100 bytes of
    // payload give len 192 and pad 28. The checks hold the payload between 1 and
    // JPEGE_USERDATA_MAX bytes and inside what is waiting, so the copy into the pack is bounded.
    if (h->len % 64 || h->len <= 64 || h->len > 64 + JPEGE_USERDATA_MAX || h->len > waiting ||
        h->pad >= 64 || h->len - 64 - h->pad == 0 || h->type != JPEGE_PACK_USER) {
        VALG_LOG(3, "VALG_CB_Read rd_head:%u wr_tail:%u rh:%u", cb->rd_head, cb->wr_tail, h->len);
        JPEGE_LOG(3, "valg_cb_read failed ret:%d", -1);
        return 0;
    }
    return h->len;
}

int jpege_update_pic_param_pack(struct jpege_chn_ctx *c, u32 mpf_cnt)
{
    struct jpege_pic_par *p = &c->pic;
    struct jpege_pic_param_pack *pk = &c->pack;
    u8 *d = pk->data;
    u32 n = 0;
    memset(d, 0, sizeof(pk->data));
    // Without the start marker the JFIF segment begins at byte 0. jpege_pic_start_ctrl_snap uses
    // the same condition for mpf_base: 18 without the marker, 20 with it.
    if (!(p->dcf && p->queue_idx == 0)) {
        memcpy(d, g_soi, 2);
        n += 2;
    }
    memcpy(d + n, g_jfif, sizeof(g_jfif));
    n += sizeof(g_jfif);
    // Has to follow the JFIF segment directly, because mpf_base assumes nothing else lies in front
    // of it.
    if (p->queue_idx == 0 && mpf_cnt != 0)
        n += put_mpf(d + n, mpf_cnt);
    if (!c->zero_copy && valg_data_len(&c->ud_cb) > 0) {
        struct jpege_pack_head h;
        u32 len = ud_record_len(&c->ud_cb, &h);
        if (len == 0) {
            // Drop what cannot be read as a record; the picture is refused.
            c->ud_cb.rd_head = c->ud_cb.wr_tail;
            c->ud_cb.rd_tail = c->ud_cb.rd_head;
            return -1;
        }
        u32 payload = len - 64 - h.pad;
        d[n] = 0xFF;
        d[n + 1] = 0xEF;
        // The segment length counts its own two bytes but not the marker: a payload of 100 is
        // written as 102.
        put16(d + n + 2, payload + 2);
        valg_copy_out(&c->ud_cb, valg_advance(&c->ud_cb, c->ud_cb.rd_head, 64), d + n + 4, payload);
        n += 4 + payload;
        // Moves past the head, payload and padding together. One record is taken per picture;
        // further ones wait for the next.
        c->ud_cb.rd_head = valg_advance(&c->ud_cb, c->ud_cb.rd_head, len);
    }
    u32 seg = p->hdr_len;
    // Leaves out the last 20 bytes, which are the restart segment of 6 and the scan header of 14,
    // so this header ends after the Huffman tables.
    if (p->queue_idx == 3 && p->seq == 0)
        seg -= 20;
    memcpy(d + n, p->hdr, seg);
    n += seg;
    if (c->zero_copy) {
        u64 phys = c->zc_phys;
        // Rounds up so that the address after the header is a multiple of 16. With phys aligned
        // and 658 bytes, the record is 672 long with 14 of padding.
        u32 rec = (u32)(((phys + n + 15) & ~15ull) - phys);
        // Padding is either 0 or at least 4 bytes: 670 bytes would leave 2, so the record grows
        // from 672 to 688 and the padding to 18.
        if (rec - n >= 1 && rec - n <= 3)
            rec += 16;
        pk->head.len = rec;
        pk->head.pad = rec - n;
    } else {
        // In the stream buffer the record is a 64-byte head and the data rounded up to 64: 658
        // bytes take 704, so len is 768 and pad 46.
        pk->head.len = 64 + ((n + 63) & ~63u);
        pk->head.pad = pk->head.len - 64 - n;
    }
    pk->head.type = JPEGE_PACK_HEADER;
    pk->head.sw = 1;
    pk->head.field = p->pic ? (u8)p->pic->field : 0;
    pk->head.last_ecs = 0;
    pk->head.pts = p->pic ? p->pic->pts : 0;
    pk->head.pic_ref = p->pic ? p->pic->virt_addr0 : 0;
    pk->head.dcf = p->queue_idx == 3;
    pk->head.queue_idx = p->queue_idx;
    pk->head.send_time = p->send_time;
    return 0;
}

void jpege_hal_get_cmp_seg_cfg(struct jpege_vpu_config *cfg, const struct jpege_frame_info *pic)
{
    if (pic->compress_mode == 1) {
        JPEGE_LOG(3, "COMPRESS_MODE_SEG is not support");
        return;
    }
    memset(cfg->seg_cfg, 0, sizeof(cfg->seg_cfg));
    cfg->compress_mode = pic->compress_mode;
}

u32 jpege_pic_start_ctrl_snap(struct jpege_chn_ctx *c, const struct jpege_start_rec *rec)
{
    if (!rec || !c || !rec->pic)
        return JPEGE_ERR_NULL;
    const auto *pic = (const struct jpege_frame_info *)(uintptr_t)rec->pic;
    struct jpege_pic_par *p = &c->pic;
    // Set before jpege_update_pic_par, which reads the size and pixel format through this pointer.
    p->pic = pic;
    p->dcf = c->dcf;
    p->queue_idx = c->queue_idx;
    p->seq = c->seq;
    p->send_time = pic->send_time_us;
    struct jpege_vpu_config *cfg = &c->cfg;
    cfg->osd_info = c->osd_pending;
    if (cfg->osd_info) {
        u32 *osd = (u32 *)(uintptr_t)cfg->osd_info;
        // Until osd[0] has been non-zero once, osd[1] is cleared for each picture. The first
        // non-zero value sets osd_seen, and from then on the block is left alone.
        if (c->osd_seen == 0 && osd[0] == 0)
            osd[1] = 0;
        else
            c->osd_seen = 1;
    }
    // Must come before the pack, which copies the finished segments from p->hdr. When the pack
    // fails on bad user data, the function returns before the rest of the configuration is filled
    // in.
    jpege_update_pic_par(c);
    if (jpege_update_pic_param_pack(c, pic->mpf_cnt) != 0)
        return (u32)-1;
    if (p->queue_idx == 0)
        c->mpf_base = p->dcf ? 18 : 20;
    c->pack.head.queue_idx = p->queue_idx;

    cfg->queue_idx = p->queue_idx;
    cfg->chn = (u32)c->chn_id;
    cfg->pix_fmt = pic->pixel_format;
    // Counts coding units of 16x16, rounded up: 1920x1080 gives 120 * 68 = 8160. Formats 7 to 10
    // use units of 16x8, hence the doubling to 16320.
    u32 mcus = ((pic->width + 15) / 16) * ((pic->height + 15) / 16);
    if (pic->pixel_format >= 7 && pic->pixel_format <= 10)
        mcus *= 2;
    u32 r = p->queue_idx == 0 ? c->work.rst_interval : 0;
    // An interval as long as the picture or longer would never produce a restart, so it is
    // switched off in the hardware. The core takes the interval less one.
    if (r > 0 && r < mcus) {
        cfg->rst_en = 1;
        cfg->rst_interval_m1 = r - 1;
    } else {
        cfg->rst_en = 0;
        cfg->rst_interval_m1 = 0;
    }
    // With zero copy the picture goes straight into the caller's buffer and there is no ring to
    // track, so the ring pointers are cleared. Otherwise they point at the live positions of the
    // stream ring, not at copies.
    if (c->zero_copy) {
        cfg->out_addr = c->zc_phys;
        cfg->out_len = c->zc_size;
        cfg->p_rd_tail = NULL;
        cfg->p_wr_head = NULL;
    } else {
        cfg->out_addr = c->strm_cb->virt_base;
        cfg->out_len = c->strm_cb->buf_len;
        cfg->p_rd_tail = &c->strm_cb->rd_tail;
        cfg->p_wr_head = &c->strm_cb->wr_head;
        JPEGE_LOG(7, "stream_write_ptr_addr:0x%pK, wr_head:%d", (void *)cfg->p_wr_head, (int)c->strm_cb->wr_head);
    }
    cfg->clr[0] = cfg->clr[1] = 0;
    cfg->clr64 = 0;
    // Sizes are passed on less one, so width and height must not be 0; the subtraction would wrap
    // around.
    cfg->width_m1 = pic->width - 1;
    cfg->height_m1 = pic->height - 1;
    for (int i = 0; i < 2; i++) {
        cfg->header_addr[i] = pic->header_addr[i];
        cfg->addr[i] = pic->addr[i];
        cfg->ext_addr[i] = pic->ext_addr[i];
        cfg->stride[i] = pic->stride[i];
        cfg->ext_stride[i] = pic->ext_stride[i];
    }
    cfg->header_stride0 = pic->header_stride0;
    // Joining the four values with OR tests them all at once for 16-byte alignment. A failure is
    // only logged, and the register layer drops the low bits.
    if ((pic->addr[0] | pic->addr[1] | pic->stride[0] | pic->stride[1]) & 15)
        JPEGE_LOG(3, "input addr or stride is not aligned ");
    jpege_hal_get_cmp_seg_cfg(cfg, pic);
    cfg->pts_lo = (u32)pic->pts;
    cfg->pts_hi = (u32)(pic->pts >> 32);
    cfg->quality = c->work.quality;
    cfg->dering = jpege_mod_param_with_vf(c->dev_id, c->vf_id)->dering_mode;
    memcpy(cfg->qtable, p->qtable, sizeof(cfg->qtable));
    // jpege_drv_write_regs loads qtable2 into the core, so it must match the tables written into
    // the header.
    memcpy(cfg->qtable2, p->qtable, sizeof(cfg->qtable2));
    cfg->qt_mode = p->qt_mode;
    cfg->huff_mode = p->huff_mode;
    memcpy(cfg->dc, p->dc, sizeof(cfg->dc));
    memcpy(cfg->ac, p->ac, sizeof(cfg->ac));
    cfg->color2grey = c->color2grey;
    c->frame_uid = g_jpege_chn_uniqe_index[c->chn_id];
    return 0;
}
