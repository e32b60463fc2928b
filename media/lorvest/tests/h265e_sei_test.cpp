// SEI units the encoder writes itself: the fixed marker, mastering display
// colour volume by colour gamut, the recovery point of a refresh cycle
// (its count clamped and emulation prevented), their records in the ring
// (head and payload both or neither) and the header cache's room; the
// stream copy's slice-header patch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "h265e_patch.h"
#include "h265e_sei.h"
#include "lorvest.h"

namespace {

std::vector<u8> bytes(const u8 *p, u32 n) { return std::vector<u8>(p, p + n); }

// The RBSP of a unit: emulation-prevention bytes after the start code removed.
std::vector<u8> unescape(const std::vector<u8> &in)
{
    std::vector<u8> out(in.begin(), in.begin() + 4);
    u32 zeros = 0;
    for (size_t i = 4; i < in.size(); i++) {
        if (zeros == 2 && in[i] == 3) {
            zeros = 0;
            continue;
        }
        out.push_back(in[i]);
        zeros = in[i] == 0 ? zeros + 1 : 0;
    }
    return out;
}

bool has_emulation(const std::vector<u8> &in)
{
    for (size_t i = 6; i < in.size(); i++)
        if (in[i - 2] == 0 && in[i - 1] == 0 && in[i] <= 2)
            return true;
    return false;
}

// se(v) at bit `pos` of the RBSP.
s32 read_se(const std::vector<u8> &b, u32 pos)
{
    auto bit = [&](u32 i) { return (b[i / 8] >> (7 - i % 8)) & 1; };
    u32 lz = 0;
    while (!bit(pos + lz))
        lz++;
    u32 v = 1;
    for (u32 i = 0; i < lz; i++)
        v = v << 1 | bit(pos + lz + 1 + i);
    u32 k = v - 1;
    return k & 1 ? (s32)((k + 1) / 2) : -(s32)(k / 2);
}

TEST(Sei, MarkerIsTheFixedThirteenBytes)
{
    EXPECT_EQ(bytes(g_h265e_marker_sei, 13),
              (std::vector<u8>{0, 0, 0, 1, 0x4E, 0x01, 0xE5, 0x04, 0, 0, 0x70, 0, 0x80}));
}

TEST(Sei, MasteringDisplayByColourGamut)
{
    u8 out[64];
    u32 n = h265e_build_mastering_sei(out, 1, 10000000, 50, 0);
    ASSERT_EQ(n, 34u);
    std::vector<u8> want = {0, 0, 0, 1, 0x4E, 0x01, 0x89, 0x18, 0x3A, 0x98, 0x75, 0x30, 0x1D, 0x4C, 0x0B, 0xB8, 0x7D,
                            0x00, 0x40, 0x74, 0x3D, 0x13, 0x40, 0x42, 0x00, 0x98, 0x96, 0x80, 0x00, 0x00, 0x03, 0x00,
                            0x32, 0x80};
    EXPECT_EQ(bytes(out, n), want);
    struct {
        u32 gamut;
        u16 first, white_y;
    } cases[] = {{0, 14500, 16450}, {2, 8500, 16450}, {3, 0, 0}, {7, 0, 0}};
    for (auto &k : cases) {
        SCOPED_TRACE(k.gamut);
        n = h265e_build_mastering_sei(out, k.gamut, 1000, 1, 0);
        std::vector<u8> rbsp = unescape(bytes(out, n));
        ASSERT_EQ(rbsp.size(), 33u);
        EXPECT_EQ(rbsp[8] << 8 | rbsp[9], k.first);
        EXPECT_EQ(rbsp[22] << 8 | rbsp[23], k.white_y);
        EXPECT_EQ(rbsp[32], 0x80);
        EXPECT_FALSE(has_emulation(bytes(out, n)));
    }
}

TEST(Sei, RecoveryPointCountOfARefreshCycle)
{
    struct {
        u32 w, h, mode, num, base, period;
        s32 cnt;
    } cases[] = {
        {1920, 1080, 0, 4, 1, 1, 4},       // 17 rows, 5 pictures
        {1920, 1080, 1, 4, 1, 1, 7},       // 30 columns, 8 pictures
        {1920, 1080, 0, 0, 1, 1, 16},      // no count: a row a picture
        {1920, 1080, 0, 4, 2, 2, 16},      // two-layer structure
        {352, 288, 0, 5, 1, 1, 0},         // one picture
        {8192, 8192, 1, 1, 4096, 4096, 32767},  // beyond a 16-bit POC LSB
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.cnt);
        EXPECT_EQ(h265e_recovery_poc_cnt(k.w, k.h, k.mode, k.num, k.base, k.period), k.cnt);
    }
}

TEST(Sei, RecoveryPointBytesClampedAndEmulationPrevented)
{
    u8 out[64];
    u32 n = h265e_build_recovery_sei(out, 4);
    EXPECT_EQ(bytes(out, n), (std::vector<u8>{0, 0, 0, 1, 0x4E, 0x01, 0x06, 0x02, 0x11, 0x40, 0x80}));
    struct {
        s32 in, coded;
    } cases[] = {{0, 0}, {-1, -1}, {32767, 32767}, {40000, 32767}, {-32768, -32768}, {-70000, -32768}, {255, 255}};
    for (auto &k : cases) {
        SCOPED_TRACE(k.in);
        n = h265e_build_recovery_sei(out, k.in);
        std::vector<u8> unit = bytes(out, n);
        EXPECT_FALSE(has_emulation(unit));
        std::vector<u8> rbsp = unescape(unit);
        EXPECT_EQ(read_se(rbsp, 64), k.coded);
        // payloadSize covers the payload up to its own alignment.
        EXPECT_EQ(rbsp[7] + 8u + 1u, rbsp.size());
        EXPECT_EQ(rbsp.back(), 0x80);
    }
}

struct SeiRing {
    std::vector<u8> data = std::vector<u8>(2 * 4096);
    valg_crcl_buf r{};
    explicit SeiRing(u32 len)
    {
        r.buf_len = len;
        r.reserve = 64;
        r.data_virt = data.data();
        h265e_ring_bind(&r);
    }
};

TEST(Sei, RecordsGoInWholeOrNotAtAll)
{
    SeiRing g(4096);
    ASSERT_EQ(h265e_put_sei_pack(&g.r, 7, 99, g_h265e_marker_sei, 13, 1), 0);
    EXPECT_EQ(g.r.wr_head, 128u);
    h265e_nal_info head;
    memcpy(&head, g.data.data(), sizeof head);
    EXPECT_EQ(head.len, 128u);
    EXPECT_EQ(head.invalid_byte, 51u);
    EXPECT_EQ(head.type, 39);
    EXPECT_EQ(head.private_nal, 1);
    EXPECT_EQ(head.chn_id, 7);
    EXPECT_EQ(head.low_pts, 99u);
    EXPECT_EQ(head.reserved[0], H265E_SOFT_MARK);
    EXPECT_EQ(bytes(g.data.data() + 64, 13), bytes(g_h265e_marker_sei, 13));
    EXPECT_EQ(bytes(g.data.data() + 77, 51), std::vector<u8>(51, 0));
    // Room for the head but not the payload: nothing is written.
    g.r.rd_tail = 128 + 64 + 100;  // 100 bytes free past the reserve
    g.r.rd_head = g.r.rd_tail;
    g.r.wr_tail = g.r.wr_head = 128;
    std::vector<u8> before = g.data;
    EXPECT_EQ(h265e_put_sei_pack(&g.r, 7, 99, g_h265e_marker_sei, 13, 1), -1);
    EXPECT_EQ(g.r.wr_head, 128u);
    EXPECT_TRUE(g.data == before);
}

TEST(Sei, HeaderCacheRefusesWhatDoesNotFit)
{
    h265e_header_cache cache = {};
    cache.header_len = 1850;
    EXPECT_EQ(h265e_cache_append_sei(&cache, g_h265e_marker_sei, 13, &cache.marker_sei_len), -1);
    EXPECT_EQ(cache.header_len, 1850u);
    EXPECT_EQ(cache.marker_sei_len, 0u);
    cache.header_len = 1843;
    EXPECT_EQ(h265e_cache_append_sei(&cache, g_h265e_marker_sei, 13, &cache.marker_sei_len), 0);
    EXPECT_EQ(cache.header_len, 1856u);
    EXPECT_EQ(cache.marker_sei_len, 13u);
    EXPECT_EQ(bytes(cache.data + 1843, 13), bytes(g_h265e_marker_sei, 13));
}


// A P slice header as the stream-copy mode writes it, from the bit after
// the NAL unit header: first_slice flag, pps id ue(0), [address], slice_type
// ue(1), POC LSB (16), short_term_ref_pic_set_sps_flag 1, idx 0, then ones.
std::vector<u8> copy_slice(u32 lsb, u32 abits, u32 addr)
{
    std::vector<bool> bits = {abits == 0, true};
    for (u32 i = 0; i < abits; i++)
        bits.push_back((addr >> (abits - 1 - i)) & 1);
    for (bool b : {false, true, false})
        bits.push_back(b);
    for (int i = 15; i >= 0; i--)
        bits.push_back((lsb >> i) & 1);
    bits.push_back(true);
    bits.push_back(false);
    while (bits.size() % 8 || bits.size() < 64)
        bits.push_back(true);
    std::vector<u8> out = {0, 0, 0, 1, 0x02, 0x01};
    for (size_t i = 0; i < bits.size(); i += 8) {
        u8 b = 0;
        for (size_t k = 0; k < 8; k++)
            b = (u8)(b << 1 | bits[i + k]);
        out.push_back(b);
    }
    return out;
}

u32 bits_at(const std::vector<u8> &p, u32 from, u32 n)
{
    u32 v = 0;
    for (u32 i = from; i < from + n; i++)
        v = v << 1 | ((p[6 + i / 8] >> (7 - i % 8)) & 1);
    return v;
}

TEST(StreamCopyPatch, PocPlusOneAndTheSetTwoBack)
{
    // 1920 x 1080: 30 x 17 = 510 CTBs, 9 address bits.
    EXPECT_EQ(h265e_poc_end_bit(1920, 1080, 0), 21u);
    EXPECT_EQ(h265e_poc_end_bit(1920, 1080, 1), 30u);
    EXPECT_EQ(h265e_poc_end_bit(352, 288, 3), 26u);  // 6 x 5 CTBs
    struct {
        u32 lsb, abits, addr;
    } cases[] = {{7, 0, 0}, {65535, 0, 0}, {300, 9, 255}, {1, 5, 29}};
    for (auto &k : cases) {
        SCOPED_TRACE(k.lsb);
        std::vector<u8> u = copy_slice(k.lsb, k.abits, k.addr);
        u32 end = 21 + k.abits;
        ASSERT_TRUE(h265e_slice_patchable(u.data(), (u32)u.size(), end));
        std::vector<u8> before = u;
        h265e_slice_patch(u.data(), end);
        EXPECT_EQ(bits_at(u, end - 16, 16), (k.lsb + 1) & 0xFFFF);
        EXPECT_EQ(bits_at(u, end, 2), 3u);  // sps flag stays 1, idx becomes 1
        EXPECT_EQ(bits_at(u, 0, end - 16), bits_at(before, 0, end - 16));
        EXPECT_TRUE(std::equal(u.begin() + 6 + (end + 2 + 7) / 8, u.end(), before.begin() + 6 + (end + 2 + 7) / 8));
    }
}

TEST(StreamCopyPatch, RefusedWhereThePatchCannotWorkInPlace)
{
    // Not a TRAIL_R slice.
    std::vector<u8> idr = copy_slice(5, 0, 0);
    idr[4] = 0x26;
    EXPECT_FALSE(h265e_slice_patchable(idr.data(), (u32)idr.size(), 21));
    // An emulation-prevention byte in front of the patched bits: LSB 0
    // after a first-slice flag 0 and an address of zeros gives 00 00 bytes.
    std::vector<u8> epb = {0, 0, 0, 1, 0x02, 0x01, 0x40, 0x00, 0x00, 0x03, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_FALSE(h265e_slice_patchable(epb.data(), (u32)epb.size(), 21 + 9));
    // An emulation-prevention byte right after the patched bits (it would
    // sit between bits the patch rewrites and the slice data).
    std::vector<u8> after = copy_slice(0, 0, 0);
    after[7] = 0x00, after[8] = 0x00, after[9] = 0x03;
    EXPECT_FALSE(h265e_slice_patchable(after.data(), (u32)after.size(), 21));
    // Too short to hold the header.
    EXPECT_FALSE(h265e_slice_patchable(idr.data(), 8, 21));
}

}  // namespace
