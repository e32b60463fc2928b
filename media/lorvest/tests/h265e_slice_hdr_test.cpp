// Slice header strings (the bits around the slice address) and the picture
// order count.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "h265e_slice_hdr.h"

namespace {

// Bit 0 is the top bit of words[0], and each word is used from bit 31 down. Bit 33, for instance,
// is bit 30 of words[1]. The caller's array must hold at least `bits` bits.
std::string Str(const uint32_t *words, uint32_t bits)
{
    std::string s;
    for (uint32_t i = 0; i < bits; i++)
        s += (words[i / 32] >> (31 - i % 32)) & 1 ? '1' : '0';
    return s;
}

struct Fixture {
    Fixture()
    {
        memset(&h, 0, sizeof h);
        memset(&f, 0, sizeof f);
        f.sao = 1, f.cabac_init_present = 1, f.deblocking_override_enabled = 1, f.loop_filter_across_slices = 1;
        h.slice_type = 2, h.slice_sao_luma_flag = 1, h.slice_sao_chroma_flag = 1, h.slice_qp_delta = 32 - 26;
        h.deblocking_filter_override_flag = 1, h.slice_loop_filter_across_slices_enabled_flag = 1;
        h.collocated_from_l0_flag = 1, h.five_minus_max_num_merge_cand = 3;
    }
    // The second string after the fields before the reference sets.
    std::string Second(uint32_t variant = 0)
    {
        // As read here, word 0 holds the string before the slice address, the string after it
        // starts at word 1, and words 9 and 10 give their lengths in bits.
        h265e_encode_slice_block(&h, &f, variant, block);
        return Str(block + 1, block[10]);
    }
    h265e_slice_hdr h;
    h265e_slice_ps_flags f;
    uint32_t block[H265E_SLICE_BLOCK_WORDS];
};

// The 28 bits split as slice_type ue(2) 011, two SAO flags 11, QP delta se(6) 0001100, deblocking
// 1 0 1 1, loop filter across slices 1, extension length ue(1) 010 and one zero byte. They are
// packed from the top bit, which leaves 0x78CBA000 with four zero bits of fill.
TEST(SliceHeader, IdrAtQp32)
{
    Fixture t;
    std::string second = t.Second();
    EXPECT_EQ(t.block[9], 2u);
    EXPECT_EQ(t.block[0], 0x40000000u);
    EXPECT_EQ(second, "0111100011001011101000000000");
    EXPECT_EQ(t.block[1], 0x78CBA000u);
    t.h.slice_qp_delta = 22 - 26;
    // The QP delta starts at bit 5, after three bits of slice_type and two SAO flags. For -4,
    // se(v) maps to code number 8, and 8 + 1 is 1001 behind three zeros.
    EXPECT_EQ(t.Second().substr(5, 7), "0001001");
}

TEST(SliceHeader, ReferenceSets)
{
    Fixture t;
    t.h.slice_type = 1, t.h.slice_qp_delta = 0;
    t.h.poc = 7, t.h.slice_pic_order_cnt_lsb = 7;
    // POC 6 lies one before POC 7, so its distance minus one is ue(0), followed by the used flag.
    t.h.num_negative_pics = 1, t.h.negative_poc[0] = 6, t.h.used_s0[0] = 1;
    std::string s = t.Second();
    EXPECT_EQ(t.block[9], 1u) << "P: the set id only";
    // slice_type, POC LSB, explicit set: flag 0, ue(1) ue(0) ue(0) 1, no long-term entries.
    EXPECT_EQ(s.substr(0, 3 + 16 + 1 + 6 + 1), "010" + std::string("0000000000000111") + "0" + "010111" + "1");

    // A long-term picture is coded by the low 16 bits of its POC: 70000 - 65536 is 4464. The cycle
    // is a difference in multiples of 65536. Pictures 70010 and 70000 both have 1, giving ue(0),
    // while 140000 has 2 against 1 for 70000, giving ue(1), or 010.
    struct {
        uint32_t cur, lt[2], n;
        const char *tail;  // bits after num_long_term_pics
    } cases[] = {
        // lsb 4464, used, cycle present, ue(0)
        {70010, {70000, 0}, 1, "0001000101110000" "1" "1" "1"},
        // An entry without a cycle leaves m alone: the second entry's cycle counts from the picture.
        {140000, {5, 70000}, 2, "0000000000000101" "1" "0" "0001000101110000" "1" "1" "010"},
    };
    for (const auto &c : cases) {
        Fixture u;
        u.h.slice_type = 1, u.h.poc = c.cur, u.h.slice_pic_order_cnt_lsb = c.cur & 0xFFFF;
        u.h.num_long_term_pics = c.n;
        for (uint32_t i = 0; i < c.n; i++)
            u.h.long_term_poc[i] = c.lt[i], u.h.used_lt[i] = 1;
        std::string s2 = u.Second();
        std::string lt_count = c.n == 1 ? "010" : "011";
        ASSERT_EQ(s2.substr(0, 3), "010");
        // After the POC LSB: set flag 0, no short-term pictures (ue(0) ue(0)).
        EXPECT_EQ(s2.substr(3 + 16, 3), "011");
        EXPECT_EQ(s2.substr(3 + 16 + 3, lt_count.size() + strlen(c.tail)), lt_count + c.tail) << c.cur;
    }
}

// Three candidate pictures need two bits for an entry, as one bit can tell just two apart. SAO and
// cabac_init are switched off so that their flags do not fall between the reference sets and the
// bits compared.
TEST(SliceHeader, ListEntryTakesCeilLog2Bits)
{
    Fixture t;
    t.f.lists_modification = 1, t.f.sao = 0, t.f.cabac_init_present = 0;
    t.h.slice_type = 1, t.h.slice_qp_delta = 0, t.h.poc = 3, t.h.slice_pic_order_cnt_lsb = 3;
    t.h.num_negative_pics = 3;
    // The POCs are 2, 1 and 0, so each is one before its predecessor and takes two bits: ue(0) and
    // the used flag.
    for (uint32_t i = 0; i < 3; i++)
        t.h.negative_poc[i] = 2 - i, t.h.used_s0[i] = 1;
    // This has to run before the slice is encoded, because it counts the used pictures into
    // num_pic_total_curr, which sets the width of a list entry.
    h265e_get_active_ref_num(&t.h);
    EXPECT_EQ(t.h.num_pic_total_curr, 3u);
    EXPECT_EQ(t.h.l0_count, 3u);
    t.h.ref_pic_list_modification_flag_l0 = 1;
    std::string s = t.Second();
    // After the sets (3 pictures at delta 1): override 0, modification 1, entry 1 in two bits, merge ue(3).
    size_t at = 3 + 16 + 1 + 5 + 1 + 3 * (1 + 1) + 1;
    // `at` comes to 33, so the comparison starts in the second word of the string. One entry is
    // expected because num_ref_idx_l0_active_minus1 is still 0.
    EXPECT_EQ(s.substr(at, 1 + 1 + 2 + 5), "0" "1" "01" "00100");
}

// Variant 1 overrides the slice type in the coded bits while the header struct still says P. The
// first string stays at one bit, as for a P slice, and the POC is present, unlike in an IDR. Tiles
// are on, but the bits compared all come before any entry point count.
TEST(SliceHeader, IntraBlockAndTiles)
{
    Fixture t;
    t.h.slice_type = 1, t.h.poc = 9, t.h.slice_pic_order_cnt_lsb = 9;
    t.f.tiles = 1;
    std::string s = t.Second(1);
    EXPECT_EQ(t.block[9], 1u);
    EXPECT_EQ(s.substr(0, 3), "011") << "the I-slice block is coded as I";
    EXPECT_EQ(s.substr(3, 16), "0000000000001001") << "a P picture's block still carries the POC";
}

// The second argument selects the operation: 5 sets up a 16-bit LSB, 1 steps to the next picture
// and 4 restarts the count. From 65535 a step wraps the LSB to 0 while the full POC goes on to
// 65536. h265e_backup_poc takes that step back, across the wrap as well.
TEST(Poc, CountsWrapsAndRestores)
{
    h265e_poc p = {};
    h265e_encode_poc(&p, 5);
    EXPECT_EQ(p.max_lsb, 65536u);
    EXPECT_EQ(p.lsb_bits, 16u);
    p.lsb = 65535, p.poc = 65535;
    h265e_encode_poc(&p, 1);
    EXPECT_EQ(p.lsb, 0u);
    EXPECT_EQ(p.poc, 65536u);
    h265e_backup_poc(&p);
    EXPECT_EQ(p.lsb, 65535u);
    EXPECT_EQ(p.poc, 65535u);
    h265e_encode_poc(&p, 4);
    EXPECT_EQ(p.poc, 0u);
}

}  // namespace

namespace {

struct Channel {
    Channel()
    {
        memset(&c, 0, sizeof c);
        c.flags.sao = 1, c.flags.cabac_init_present = 1, c.flags.deblocking_override_enabled = 1;
        c.flags.loop_filter_across_slices = 1;
        c.max_merge_cand = 2, c.tile_num = 1, c.pic_kind = 4;
        c.tile[0].sao_luma = c.tile[0].sao_chroma = 1;
        h265e_encode_poc(&c.poc, 4);
    }
    h265e_slice_ctx c;
};

TEST(SliceHeaderInit, IdrAtQp32InEveryTile)
{
    for (u32 tiles : {1u, 2u, 3u}) {
        SCOPED_TRACE(tiles);
        Channel ch;
        ch.c.tile_num = tiles;
        // Leftovers of an earlier picture, which the init has to clear. A surviving extension_byte
        // of 8 would show up in the last eight bits of the string.
        ch.c.since_idr = 9, ch.c.hdr.unmark_cnt = 2, ch.c.hdr.extension_byte = 8, ch.c.hdr.num_pic_total_curr = 3;
        h265e_init_slice_header(&ch.c, &ch.c.hdr, 32);
        EXPECT_EQ(ch.c.since_idr, 0u);
        EXPECT_EQ(ch.c.hdr.unmark_cnt, 0u);
        EXPECT_EQ(ch.c.hdr.num_pic_total_curr, 0u);
        h265e_encode_slice_header(&ch.c, 0);
        const u32 *b = ch.c.tile[0].block[0];
        EXPECT_EQ(Str(b, b[9]), "01");
        // With tiles, num_entry_point_offsets ue(0) comes before the extension.
        EXPECT_EQ(Str(b + 1, b[10]), tiles == 1 ? "0111100011001011101000000000" : "01111000110010111101000000000");
        // Tiles below tile_num carry the same block as tile 0. The others must differ from it,
        // which shows that the encoder fills no more tiles than are in use.
        for (u32 t = 1; t < 3; t++)
            EXPECT_EQ(memcmp(ch.c.tile[t].block[0], b, sizeof ch.c.tile[t].block[0]) == 0, t < tiles) << t;
    }
}

// An override is needed once a list's length is not the default of one. For kind 10, a B slice,
// the second list gets total - l0 pictures: {10, 1, 3} leaves it 2, so its minus1 value is 1,
// while {10, 1, 2} leaves one in each list and needs no override.
TEST(SliceHeaderInit, ActiveReferenceOverride)
{
    struct Case {
        u32 kind, l0, total, override_flag, l0_minus1, l1_minus1;
    } cases[] = {
        {1, 1, 1, 0, 0, 0}, {1, 2, 2, 1, 1, 0}, {10, 2, 2, 1, 0, 0},
        {10, 1, 3, 1, 0, 1}, {10, 1, 2, 0, 0, 0}, {10, 0, 2, 1, 0, 1},
    };
    for (const Case &k : cases) {
        Channel ch;
        ch.c.pic_kind = k.kind;
        ch.c.hdr.l0_count = k.l0, ch.c.hdr.num_pic_total_curr = k.total;
        h265e_init_slice_header(&ch.c, &ch.c.hdr, 30);
        EXPECT_EQ(ch.c.hdr.slice_type, k.kind == 10 ? 0u : 1u);
        EXPECT_EQ(ch.c.hdr.num_ref_idx_active_override_flag, k.override_flag) << k.kind << " " << k.l0 << " " << k.total;
        EXPECT_EQ(ch.c.hdr.num_ref_idx_l0_active_minus1, k.l0_minus1);
        EXPECT_EQ(ch.c.hdr.num_ref_idx_l1_active_minus1, k.l1_minus1);
    }
}

TEST(SliceHeaderInit, OutputFlagChromaOffsetsAndChannelValues)
{
    // The first row alone meets all three conditions for a hidden picture: the flag is present,
    // gop_mode is 3 and the kind is 5. Each later row breaks one of them and gets output flag 1.
    struct Case {
        u32 output_present, gop, kind, want;
    } cases[] = {{1, 3, 5, 0}, {1, 3, 4, 1}, {1, 2, 5, 1}, {0, 3, 5, 1}};
    for (const Case &k : cases) {
        Channel ch;
        ch.c.flags.output_flag_present = k.output_present, ch.c.gop_mode = k.gop, ch.c.pic_kind = k.kind;
        h265e_init_slice_header(&ch.c, &ch.c.hdr, 30);
        EXPECT_EQ(ch.c.hdr.pic_output_flag, k.want);
    }
    Channel ch;
    ch.c.pic_kind = 1;
    ch.c.tile[0].slice_cb_qp_offset = -3, ch.c.tile[0].slice_cr_qp_offset = 4;
    ch.c.entropy = 1, ch.c.max_merge_cand = 4, ch.c.dblk_disable = 0, ch.c.dblk_beta = -2, ch.c.dblk_tc = 3;
    h265e_init_slice_header(&ch.c, &ch.c.hdr, 22);
    EXPECT_EQ(ch.c.hdr.slice_cb_qp_offset, 0) << "no slice-level offsets in the PPS";
    // The same channel is initialised again with just this flag changed, so the offsets of -3 and
    // 4 that now appear can come from nothing else.
    ch.c.flags.slice_chroma_qp_offsets_present = 1;
    h265e_init_slice_header(&ch.c, &ch.c.hdr, 22);
    EXPECT_EQ(ch.c.hdr.slice_cb_qp_offset, -3);
    EXPECT_EQ(ch.c.hdr.slice_cr_qp_offset, 4);
    EXPECT_EQ(ch.c.hdr.cabac_init_flag, 1u);
    EXPECT_EQ(ch.c.hdr.five_minus_max_num_merge_cand, 1u);
    EXPECT_EQ(ch.c.hdr.slice_qp_delta, -4);
    EXPECT_EQ(ch.c.hdr.slice_beta_offset_div2, -2);
    EXPECT_EQ(ch.c.hdr.slice_tc_offset_div2, 3);
    EXPECT_EQ(ch.c.hdr.collocated_from_l0_flag, 1u);
    EXPECT_EQ(ch.c.hdr.deblocking_filter_override_flag, 1u);
}

}  // namespace
