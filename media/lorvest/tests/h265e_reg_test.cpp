// Register image fields and direct registers picture by picture: what each
// step writes, what it leaves alone, and the cases that depend on the
// reference count, the tile count, the pixel format and the window type.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "h265e_reg.h"

namespace {

u32 w32(const std::vector<u8> &img, u32 off)
{
    u32 v;
    memcpy(&v, img.data() + off, 4);
    return v;
}
u64 w64(const std::vector<u8> &img, u32 off)
{
    u64 v;
    memcpy(&v, img.data() + off, 8);
    return v;
}
u16 w16(const std::vector<u8> &img, u32 off)
{
    u16 v;
    memcpy(&v, img.data() + off, 2);
    return v;
}

struct Fixture {
    h265e_src_frame src = {};
    h265e_tile_frm_cfg tile[3] = {};
    h265e_dpb_frm rec = {}, ref0 = {}, ref1 = {};
    h265e_reg_input in = {};
    std::vector<u8> img = std::vector<u8>(H265E_IMAGE_BYTES, 0xA5);
    Fixture(u32 kind = 1)
    {
        src.width = 1920, src.height = 1080, src.pixel_format = 1;
        src.stride[0] = src.stride[1] = 1920;
        src.phys[0] = 0x812300000ull + 0x4000, src.phys[1] = src.phys[0] + 1920 * 1080;
        src.pts = 0x123456789ull;
        rec.poc = 7, rec.ref_num = 1, rec.ref[0] = {1, 0, 1, 6};
        rec.luma_addr = 0x900000000ull, rec.chroma_addr = rec.luma_addr + 0x200000;
        ref0.poc = 6, ref0.ref_num = 1, ref0.ref[0] = {1, 0, 1, 5};
        ref0.luma_addr = 0x910000000ull;
        ref1.poc = 0;
        in.chn_id = 0x1FE;
        in.tile_num = 1;
        h265e_drv_tile_cal(&in.tiles, 1920, 1);
        in.pic_kind = kind;
        in.chip_type = 2;
        in.addr_window = 5;
        in.src = &src;
        in.tile = tile;
        in.rec = &rec;
        in.ref0 = &ref0;
        in.poc = 7;
        in.split_mode = 1, in.split_size = 2;
        in.ring_data_phys[0] = 0x880000000ull, in.ring_wr_head[0] = 0x40, in.ring_buf_len[0] = 0x100000;
        in.ring_rec_phys[0] = 0x880200000ull;
    }
};

TEST(H265Reg, CommonStepReferencesByReferenceCount)
{
    Fixture f;
    h265e_drv_update_common_reg(f.img.data(), &f.in, 0);
    EXPECT_EQ(w16(f.img, 0x404), 1919u);
    EXPECT_EQ(w16(f.img, 0x406), 1079u);
    EXPECT_EQ(w32(f.img, 0x420), 7u);
    EXPECT_EQ(w32(f.img, 0x424), 6u);
    EXPECT_EQ(w32(f.img, 0x42C), 6u);
    EXPECT_EQ(w32(f.img, 0x430), 5u);
    // One reference: 0x428 and 0x434 keep their values.
    EXPECT_EQ(w32(f.img, 0x428), 0xA5A5A5A5u);
    EXPECT_EQ(w32(f.img, 0x434), 0xA5A5A5A5u);
    // Bits 1 to 5 are the reference flags and bits 6-7 are cleared; bit 0
    // is not a reference flag and keeps the image's value (0xA5: set).
    EXPECT_EQ(f.img[0x414], 1u | 1u << 1);
    EXPECT_EQ(w16(f.img, 0x43A), 0x201u);
    EXPECT_EQ(w32(f.img, 0x4D8), 0x200000u);
    EXPECT_EQ(w32(f.img, 0x4DC), 0x23456789u);
    EXPECT_EQ(w32(f.img, 0x4E0), 1u);
    // Two references, the second long-term.
    f.rec.ref_num = 2;
    f.rec.ref[1] = {1, 1, 0, 0};
    f.in.ref1 = &f.ref1;
    h265e_drv_update_common_reg(f.img.data(), &f.in, 0);
    EXPECT_EQ(w32(f.img, 0x428), 0u);
    EXPECT_EQ((f.img[0x414] >> 2) & 3u, 2u);
    // An intra picture clears the reference word; after a stream copy the
    // POC is one back.
    Fixture g(4);
    g.in.poc_after_copy = 1;
    h265e_drv_update_common_reg(g.img.data(), &g.in, 0);
    EXPECT_EQ(w32(g.img, 0x414), 0u);
    EXPECT_EQ(w32(g.img, 0x420), 6u);
    EXPECT_EQ(w16(g.img, 0x43A), 0x2601u);
    EXPECT_EQ(w32(g.img, 0x424), 0xA5A5A5A5u);
}

TEST(H265Reg, BaseStepSplitsAndTiles)
{
    struct Case {
        u32 tiles, split_en, split_mode, split_size;
        u32 b216, u214;
    } cases[] = {
        {1, 0, 1, 1, 0x01, 0}, {1, 1, 1, 2, 0x03, 1}, {1, 1, 1, 4, 0x03, 3}, {3, 0, 1, 1, 0x03, 8 - 1},
    };
    for (const Case &c : cases) {
        Fixture f;
        f.in.tile_num = c.tiles;
        h265e_drv_tile_cal(&f.in.tiles, 1920, c.tiles);
        f.in.split_enable = c.split_en, f.in.split_mode = c.split_mode, f.in.split_size = c.split_size;
        h265e_drv_update_base_reg(f.img.data(), &f.in, 0);
        EXPECT_EQ(f.img[0x216] & 3u, c.b216) << c.tiles << "/" << c.split_size;
        EXPECT_EQ(w16(f.img, 0x214), c.u214) << c.tiles << "/" << c.split_size;
        EXPECT_EQ((f.img[0x210] >> 1) & 1u, c.tiles > 1 ? 1u : 0u);
    }
    // Every intra mode on, NV21 and grey.
    Fixture f;
    f.src.pixel_format = 2;
    h265e_drv_update_base_reg(f.img.data(), &f.in, 0);
    EXPECT_EQ(w32(f.img, 0x234), 0xFFFFFFFFu);
    EXPECT_EQ(f.img[0x250] & 7u, 1u);
    EXPECT_EQ((w32(f.img, 0x208) >> 10) & 1u, 1u);
    EXPECT_EQ((f.img[0x201] >> 6) & 1u, 0u);
    f.src.pixel_format = 0;
    h265e_drv_update_base_reg(f.img.data(), &f.in, 0);
    EXPECT_EQ((f.img[0x201] >> 6) & 1u, 1u);
    // Three tiles: each image starts at its own column.
    Fixture t;
    t.in.tile_num = 3;
    h265e_drv_tile_cal(&t.in.tiles, 1920, 3);
    h265e_drv_update_common_reg(t.img.data(), &t.in, 2);
    EXPECT_EQ(w32(t.img, 0x408), 1280u);
    EXPECT_EQ(w16(t.img, 0x40C), 639u);
    EXPECT_EQ(w32(t.img, 0x400), 3u);
}

TEST(H265Reg, DirectRegistersAndLambdaRows)
{
    Fixture f;
    f.tile[0].slice_type = 1, f.tile[0].sao_luma = 1, f.tile[0].cb_qp_offset = -2, f.tile[0].cr_qp_offset = 3;
    h265e_direct_regs r = {1u << 26 | 1u << 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0};
    h265e_drv_direct_regs(&f.in, 0, &r);
    EXPECT_EQ(r.r018 & 1u, 0u);
    EXPECT_EQ((r.r018 >> 26) & 1u, 1u);
    EXPECT_EQ((r.r018 >> 6) & 3u, 1u);
    EXPECT_EQ((r.r018 >> 10) & 3u, 1u);
    EXPECT_EQ((r.r018 >> 16) & 3u, 0u);
    EXPECT_EQ((r.r018 >> 31) & 1u, 0u);
    EXPECT_EQ((r.r03c >> 11) & 1u, 1u);
    EXPECT_EQ(r.r04c & 0x3FFu, 3u | (0x1Eu << 5));
    EXPECT_EQ((r.r050 >> 16) & 1u, 1u);
    Fixture g(4);
    g.src.pixel_format = 0;
    g.in.tile_num = 2;
    h265e_direct_regs q = {};
    h265e_drv_direct_regs(&g.in, 0, &q);
    EXPECT_EQ((q.r018 >> 16) & 3u, 1u);
    EXPECT_EQ((q.r018 >> 31) & 1u, 1u);
    EXPECT_EQ((q.r018 >> 23) & 1u, 1u);
    EXPECT_EQ((q.r03c >> 11) & 1u, 0u);
    // Lambda rows by GOP mode, kind, P/B mode and hierarchical QP.
    struct Case {
        u32 gop, kind, pb, hier, row;
    } cases[] = {{0, 4, 0, 0, 0}, {0, 1, 0, 0, 1}, {0, 1, 1, 0, 4}, {0, 1, 0, 1, 5}, {0, 9, 1, 0, 1},
                 {4, 4, 0, 0, 2}, {4, 10, 0, 0, 3}, {4, 1, 0, 0, 1}, {0, 5, 1, 1, 0}};
    for (const Case &c : cases) {
        Fixture h(c.kind);
        h.in.gop_mode = c.gop;
        h.tile[0].pb_mode = c.pb, h.tile[0].hier_qp_en = c.hier;
        EXPECT_EQ(h265e_lambda_row(&h.in, 0), c.row) << c.gop << " " << c.kind << " " << c.pb << " " << c.hier;
    }
}

TEST(H265Reg, AddressesByChipAndWindowType)
{
    Fixture f;
    h265e_drv_cfg_addr(f.img.data(), &f.in, 0);
    EXPECT_EQ(w64(f.img, 0x908), f.src.phys[0]);
    EXPECT_EQ(w64(f.img, 0x940), f.ref0.luma_addr);
    EXPECT_EQ(w64(f.img, 0x980), f.rec.luma_addr);
    EXPECT_EQ(w64(f.img, 0x9C8), 0x880000040ull);
    EXPECT_EQ(w64(f.img, 0x9D0), 0x880200100ull);  // type 5: no correction
    EXPECT_EQ(w64(f.img, 0x9D8), 0x880200080ull);
    EXPECT_EQ(w32(f.img, 0xB94), 30u * 16);
    // Type 1 (and type 0 counted as 1): the window's correction for a ring
    // record in the window's target range; one elsewhere (a device address
    // the core reaches directly) is written as it is.
    f.in.addr_window = 0;
    h265e_drv_cfg_addr(f.img.data(), &f.in, 0);
    EXPECT_EQ(w64(f.img, 0x9D0), 0x880200100ull);
    f.in.ring_rec_phys[0] = 0x80200000ull;
    h265e_drv_cfg_addr(f.img.data(), &f.in, 0);
    EXPECT_EQ(w64(f.img, 0x9D0), 0x80200100ull - (0xffff000000000000ull - 0x800000000ull));
    f.in.ring_rec_phys[0] = 0x880200000ull;
    // An intra picture reads no reference.
    Fixture g(4);
    h265e_drv_cfg_addr(g.img.data(), &g.in, 0);
    EXPECT_EQ(w64(g.img, 0x940), 0u);
    // Chip type 0: the source relative to its 1 MiB line, the rest to the
    // stream window.
    Fixture k;
    k.in.chip_type = 0;
    h265e_drv_cfg_addr(k.img.data(), &k.in, 0);
    EXPECT_EQ(w64(k.img, 0x908), 0x4000u);
    u64 win = 0x800000000ull - 0x80000000ull;
    EXPECT_EQ(w64(k.img, 0x980), k.rec.luma_addr - win);
    EXPECT_EQ(w64(k.img, 0x9C8), 0x880000040ull - win);
    // The control words go through window 0, which maps them back to the
    // records' own addresses below 8 GiB; a record above it is written as
    // it is (no window of chip type 0 takes it).
    EXPECT_EQ(w64(k.img, 0x9D0), 0x880200100ull);
    k.in.ring_rec_phys[0] = 0x180200000ull;
    h265e_drv_cfg_addr(k.img.data(), &k.in, 0);
    EXPECT_EQ(w64(k.img, 0x9D0), 0x180200100ull + 0x1000880000000ull);
    EXPECT_EQ(w64(k.img, 0x9D8), 0x180200080ull + 0x1000880000000ull);
    EXPECT_EQ(h265e_chip0_record_addr(0x1FFFFFFFFull), 0x1FFFFFFFFull + 0x1000880000000ull);
    EXPECT_EQ(h265e_chip0_record_addr(0x200000000ull), 0x200000000ull);
    k.in.ring_rec_phys[0] = 0x700000409000ull;
    h265e_drv_cfg_addr(k.img.data(), &k.in, 0);
    EXPECT_EQ(w64(k.img, 0x9D0), 0x700000409100ull);
    EXPECT_EQ(w64(k.img, 0x9D8), 0x700000409080ull);
}

}  // namespace

namespace {

TEST(H265Reg, RefreshWindowFieldsOfTheBaseStep)
{
    struct Case {
        const char *what;
        u32 on, refresh_p, pos, unit, start, len;
        u32 w22c, w230, u228, b22a, u214, b216;
    };
    // 0x216 and 0x214 start from the split the fixture asks for (mode 1,
    // two rows: bits 01, size 1); 0x22C and 0x230 keep their bits above 17.
    const Case cases[] = {
        {"refresh start from the top: one slice", 1, 1, 0, 2, 0, 4, 0xA5A40000, 0xA5A40004, 0, 0, 0, 0xA5},
        {"a later window: the row above it", 1, 0, 4, 2, 2, 6, 0xA5A40002, 0xA5A40006, 64, 1, 1, 0xA5},
        {"a window at the top of a P picture", 1, 0, 0, 2, 0, 4, 0xA5A40000, 0xA5A40004, 0, 0, 1, 0xA5},
        {"no window", 0, 0, 4, 2, 2, 6, 0xA5A40000, 0xA5A40000, 0, 0, 1, 0xA5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.in.refresh_pending = c.refresh_p;
        f.in.ir_on[0] = c.on, f.in.ir_pos[0] = c.pos, f.in.ir_unit[0] = c.unit;
        f.tile[0].refresh_active = 1;
        f.tile[0].ir_start = c.start, f.tile[0].ir_len = c.len;
        h265e_drv_update_base_reg(f.img.data(), &f.in, 0);
        EXPECT_EQ(w32(f.img, 0x22C), c.w22c);
        EXPECT_EQ(w32(f.img, 0x230), c.w230);
        EXPECT_EQ(w16(f.img, 0x228), c.u228);
        EXPECT_EQ(f.img[0x22A] & 1u, c.b22a);
        EXPECT_EQ(f.img[0x225] & 1u, 0u);
        EXPECT_EQ(w16(f.img, 0x214), c.u214);
        EXPECT_EQ(f.img[0x216], c.b216);
    }
}

}  // namespace
