// The H.265 encoder's software syntax: Exp-Golomb codes, long fields,
// trailing bits, emulation prevention, the pack write into a stream ring and
// its write-pointer operations, and the parameter sets' byte strings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "h265e_bits.h"
#include "h265e_param_set.h"

// The log gate lives in the media base module; here every line passes.
int qm_chk_log_level(int, int) { return 1; }

namespace {

using Bytes = std::vector<uint8_t>;

std::string Hex(const Bytes &b)
{
    std::string s;
    char t[4];
    for (uint8_t c : b) {
        snprintf(t, sizeof t, "%02X ", c);
        s += t;
    }
    if (!s.empty())
        s.pop_back();
    return s;
}

// Writes with `fill`, flushes and returns the bits as a string of 0 and 1.
template <typename F> std::string Bits(F fill, bool flushed = false)
{
    uint32_t words[8] = {};
    h265e_bit_writer bw;
    h265e_bs_init(&bw, words);
    fill(&bw);
    uint32_t n = bw.bit_pos;
    if (!flushed)
        bs_proc_last_bits(&bw);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(words);
    std::string s;
    for (uint32_t i = 0; i < n; i++)
        s += (p[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    return s;
}

TEST(BitWriter, ExpGolombCodes)
{
    struct {
        bool se;
        int32_t v;
        const char *bits;
    } cases[] = {
        {false, 0, "1"},     {false, 1, "010"},   {false, 2, "011"},      {false, 3, "00100"},
        {false, 254, "000000011111111"},           {true, 1, "010"},       {true, -1, "011"},
        {true, 0, "1"},      {true, 2, "00100"}, {true, -2, "00101"},
    };
    // The largest code: c = 0xFFFFFFFF, 31 zeros then 32 ones (a 63-bit field).
    EXPECT_EQ(Bits([](h265e_bit_writer *bw) { bs_put_bits_ue(bw, 0xFFFFFFFE); }),
              std::string(31, '0') + std::string(32, '1'));
    for (const auto &c : cases) {
        std::string got = Bits([&](h265e_bit_writer *bw) {
            if (c.se)
                bs_put_bits_se(bw, c.v);
            else
                bs_put_bits_ue(bw, (uint32_t)c.v);
        });
        EXPECT_EQ(got, c.bits) << (c.se ? "se " : "ue ") << c.v;
    }
}

TEST(BitWriter, FieldsAcrossWordsAndLongFields)
{
    uint32_t words[4] = {};
    h265e_bit_writer bw;
    h265e_bs_init(&bw, words);
    bs_put_bits(&bw, 0xDEADBEEF12ull, 40);  // eight zero bits first, then the low 32 bits
    EXPECT_EQ(bw.bit_pos, 40u);
    bs_put_bits(&bw, 0x5, 3);
    bs_put_bits(&bw, 0x1FFFFFFFFull, 29);  // bits above n fall away
    bs_proc_last_bits(&bw);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(words);
    EXPECT_EQ(Hex(Bytes(p, p + 9)), "00 AD BE EF 12 BF FF FF FF");
}

TEST(BitWriter, TrailingBits)
{
    EXPECT_EQ(Bits([](h265e_bit_writer *bw) {
                  bs_put_bits(bw, 0xAB, 8);
                  h265e_put_rbsp_trailing_bits(bw);
              }, true),
              "1010101110000000");
    EXPECT_EQ(Bits([](h265e_bit_writer *bw) {
                  bs_put_bits(bw, 0x5, 3);
                  h265e_put_rbsp_trailing_bits(bw);
              }, true),
              "10110000");
}

TEST(EmulationPrevention, Cases)
{
    struct {
        Bytes in, out;
    } cases[] = {
        {{0, 0, 0}, {0, 0, 3, 0}},
        {{0, 0, 4}, {0, 0, 4}},
        {{0, 0, 3, 0, 0, 1}, {0, 0, 3, 3, 0, 0, 3, 1}},
        {{0, 0, 0, 0}, {0, 0, 3, 0, 0}},
        {{0, 0, 2, 0, 0, 1}, {0, 0, 3, 2, 0, 0, 3, 1}},
        {{1, 0, 0, 5, 0}, {1, 0, 0, 5, 0}},
        {{}, {}},
    };
    for (const auto &c : cases) {
        // Four start-code bytes in front are copied and never counted.
        Bytes src = {0, 0, 0, 1};
        src.insert(src.end(), c.in.begin(), c.in.end());
        Bytes dst(src.size() * 2);
        uint32_t n = h265e_scan_and_add_03(src.data(), dst.data(), (uint32_t)src.size(), 4);
        dst.resize(n);
        Bytes want = {0, 0, 0, 1};
        want.insert(want.end(), c.out.begin(), c.out.end());
        EXPECT_EQ(Hex(dst), Hex(want)) << Hex(c.in);
    }
}

// A ring of `len` bytes with its overflow half, positions set by the test.
struct Ring {
    explicit Ring(uint32_t len) : data(4096 + 2 * len, 0xEE)
    {
        memset(&rec, 0, sizeof rec);
        rec.buf_len = len;
        rec.reserve = 64;
        rec.data_virt = data.data();
        h265e_ring_bind(&rec);
    }
    void At(uint32_t rt, uint32_t rh, uint32_t wt, uint32_t wh)
    {
        rec.rd_tail = rt, rec.rd_head = rh, rec.wr_tail = wt, rec.wr_head = wh;
    }
    valg_crcl_buf rec;
    std::vector<uint8_t> data;
};

h265e_nal_info Head(uint8_t type)
{
    h265e_nal_info h;
    memset(&h, 0x55, sizeof h);
    h265e_init_nal_header(257, 128, 3, type, &h, 0x1122334455667788ull);
    return h;
}

TEST(SoftPack, HeadSplitAtTheEndOfTheRing)
{
    Ring r(4096);
    r.At(1024, 1024, 4096 - 32, 4096 - 32);
    h265e_nal_info h = Head(32);
    EXPECT_EQ(h.chn_id, 257);
    EXPECT_EQ(h.high_pts, 0u);
    EXPECT_EQ(h.private_nal, 0);
    Bytes payload(64, 0xA5);
    ASSERT_EQ(h265e_put_soft_pack(&r.rec, &h, payload.data(), 64), 0);
    const uint8_t *hb = reinterpret_cast<const uint8_t *>(&h);
    EXPECT_EQ(memcmp(r.data.data() + 4096 - 32, hb, 32), 0);
    EXPECT_EQ(memcmp(r.data.data(), hb + 32, 32), 0);
    EXPECT_EQ(memcmp(r.data.data() + 32, payload.data(), 64), 0);
    EXPECT_EQ(r.rec.wr_head, 96u);
    EXPECT_EQ(r.rec.wr_tail, 4096u - 32) << "published only at the end of the frame";
}

TEST(SoftPack, HeadAndPayloadGoInTogetherOrNotAtAll)
{
    struct {
        uint32_t rd_tail, wr_head, padded;
        int rc;
    } cases[] = {
        // free = 4096 - 0 + 0 - 64 = 4032
        {0, 0, 4032 - 64, 0},
        {0, 0, 4032 - 64 + 64, -1},  // room for the head, not for the payload: neither
        {1024, 1024 - 64 - 64 - 64, 64, 0},  // exactly head + payload before rd_tail
        {1024, 1024 - 64 - 64 - 32, 64, -1},
        {0, 0, 62, -1},  // not a multiple of 4
    };
    for (const auto &c : cases) {
        Ring r(4096);
        r.At(c.rd_tail, c.rd_tail, c.wr_head, c.wr_head);
        std::vector<uint8_t> before = r.data;
        h265e_nal_info h = Head(33);
        Bytes payload(c.padded + 64, 0x3C);
        EXPECT_EQ(h265e_put_soft_pack(&r.rec, &h, payload.data(), c.padded), c.rc) << c.padded;
        if (c.rc != 0) {
            EXPECT_EQ(r.rec.wr_head, c.wr_head);
            EXPECT_TRUE(r.data == before) << "nothing written";
        } else {
            EXPECT_EQ(r.rec.wr_head, (c.wr_head + 64 + c.padded) % 4096);
        }
        EXPECT_TRUE(h265e_ring_consistent(&r.rec));
    }
}

TEST(SoftPack, WrapsAHeadPastTheEndFirst)
{
    Ring r(4096);
    r.At(2048, 2048, 4096 + 128, 4096 + 128);
    h265e_nal_info h = Head(34);
    Bytes payload(64, 1);
    ASSERT_EQ(h265e_put_soft_pack(&r.rec, &h, payload.data(), 64), 0);
    EXPECT_EQ(r.rec.wr_tail, 128u);
    EXPECT_EQ(r.rec.wr_head, 256u);
}

TEST(WritePointers, OverflowRateOfLargeRings)
{
    struct Case {
        u32 written, free_len, want;
    } cases[] = {
        {0, 1000, 0}, {500, 1000, 50}, {1000, 1000, 100}, {3000, 1000, 300}, {7, 0, 100},
        // Above 42 MB the product leaves 32 bits.
        {48u << 20, 64u << 20, 75}, {0xFFFFFFFFu, 0x80000000u, 199}, {0xFFFFFFFFu, 1, 0xFFFFFFFFu},
    };
    for (const Case &k : cases)
        EXPECT_EQ(h265e_overflow_rate(k.written, k.free_len), k.want) << k.written << " of " << k.free_len;
}

TEST(WritePointers, CommitRollBackRetraceReset)
{
    Ring a(8192), b(8192), c(8192), d(8192);
    h265e_ring_set rs = {{&a.rec, &b.rec, &c.rec}, 5, 3};  // a count above 3 acts on three
    a.At(0, 0, 100, 900);
    b.At(0, 0, 200, 700);
    c.At(0, 0, 300, 500);
    h265e_do_write_pointer(&rs, 1);
    EXPECT_EQ(a.rec.wr_tail, 900u);
    EXPECT_EQ(c.rec.wr_tail, 500u);
    a.At(0, 0, 100, 900);
    h265e_do_write_pointer(&rs, 0);
    EXPECT_EQ(a.rec.wr_head, 100u);

    struct {
        uint32_t wr_head, skipped, after;
    } cases[] = {{8192 - 640, 640, 0}, {8192 - 641, 0, 8192 - 641}, {8192 + 8192 - 10, 10, 0}};
    for (const auto &t : cases) {
        h265e_ring_set one = {{&d.rec}, 1, 1};
        d.At(4000, 4000, t.wr_head, t.wr_head);
        uint32_t skipped = 99;
        h265e_retrace_write_pointer(&one, &skipped);
        EXPECT_EQ(skipped, t.skipped) << t.wr_head;
        EXPECT_EQ(d.rec.wr_head, t.after);
        EXPECT_EQ(d.rec.wr_tail, t.after);
        EXPECT_EQ(d.rec.rd_head, t.skipped ? 0u : 4000u);
    }
    a.At(5, 6, 7, 8);
    h265e_reset_buf(&rs);
    EXPECT_EQ(a.rec.rd_tail + a.rec.rd_head + a.rec.wr_tail + a.rec.wr_head, 0u);
}

// ---------------------------------------------------------------- parameter sets
struct Channel {
    Channel(uint32_t w, uint32_t h)
    {
        memset(&vui, 0, sizeof vui);
        memset(&in, 0, sizeof in);
        in.width = w, in.height = h, in.ref_num = 1, in.bit_depth_sel = 1, in.colour_gamut = 1;
        in.chroma_qp_switch = 1, in.tile_num = 1, in.vui = &vui;
    }
    h265e_vui vui;
    h265e_ps_input in;
};

TEST(ParamSets, VpsAndPpsBytes)
{
    Channel ch(1920, 1080);
    h265e_header_cache cache;
    ASSERT_EQ(h265e_init_param_set(&ch.in, &cache), 0);
    Bytes vps(cache.data, cache.data + cache.vps_len);
    Bytes pps(cache.data + cache.vps_len + cache.sps_len, cache.data + cache.header_len);
    EXPECT_EQ(Hex(vps), "00 00 00 01 40 01 0C 01 FF FF 01 60 00 00 03 00 B0 00 00 03 00 00 03 00 7B AC 09");
    EXPECT_EQ(Hex(pps), "00 00 00 01 44 01 C0 F2 F0 3B 34");
}

TEST(ParamSets, LevelTable)
{
    struct {
        uint32_t w, h, idc;
    } cases[] = {{176, 144, 30},    {352, 288, 60},    {640, 360, 63},    {960, 540, 90},  {1280, 720, 93},
                 {1920, 1080, 123}, {3840, 2160, 153}, {8192, 4320, 180}, {8192, 8192, 186}};
    for (const auto &c : cases)
        EXPECT_EQ(h265e_cal_level_idc(c.w * c.h), c.idc) << c.w << "x" << c.h;
    EXPECT_EQ(h265e_cal_level_idc(36864), 30u);
    EXPECT_EQ(h265e_cal_level_idc(36865), 60u);
}

TEST(ParamSets, ValuesFromTheChannel)
{
    struct {
        uint32_t w, h, right, bottom, flag;
    } sizes[] = {{1920, 1080, 0, 4, 1}, {1280, 720, 0, 0, 0}, {1918, 1080, 1, 4, 1}, {176, 144, 0, 0, 0}};
    for (const auto &s : sizes) {
        Channel ch(s.w, s.h);
        h265e_ps_values v;
        h265e_init_param_values(&ch.in, &v);
        EXPECT_EQ(v.conf_win_flag, s.flag) << s.w;
        EXPECT_EQ(v.conf_right, s.right) << s.w;
        EXPECT_EQ(v.conf_bottom, s.bottom) << s.w;
        EXPECT_EQ(v.aligned_height, (s.h + 15) / 16 * 16);
    }
    struct {
        uint32_t gamut, range;
        uint8_t p, t, m;
    } colours[] = {{0, 0, 5, 6, 5}, {1, 0, 1, 1, 1}, {2, 2, 9, 16, 9}, {2, 4, 9, 18, 9}, {3, 0, 2, 2, 2}, {7, 0, 2, 2, 2}};
    for (const auto &c : colours) {
        Channel ch(1920, 1080);
        ch.vui.colour_primaries = 77;  // the frame's colour wins over the user's
        ch.in.colour_gamut = c.gamut, ch.in.dynamic_range = c.range;
        h265e_ps_values v;
        h265e_init_param_values(&ch.in, &v);
        EXPECT_EQ(ch.vui.colour_primaries, c.p) << c.gamut;
        EXPECT_EQ(ch.vui.transfer_characteristics, c.t) << c.gamut;
        EXPECT_EQ(ch.vui.matrix_coefficients, c.m) << c.gamut;
        EXPECT_EQ(ch.vui.colour_description_present_flag, 1);
        EXPECT_EQ(v.vui_present, 0u);
    }
}

TEST(ParamSets, FailuresStopTheCache)
{
    Channel ch(1920, 1080);
    ch.in.profile = 5;
    h265e_header_cache cache;
    EXPECT_EQ(h265e_init_param_set(&ch.in, &cache), -1);
    EXPECT_EQ(cache.vps_len, 0u);
    EXPECT_EQ(cache.sps_len, 0u);
    EXPECT_EQ(cache.header_len, 0u);
}

TEST(ParamSets, RingCopyAsThreePacks)
{
    Channel ch(1280, 720);
    h265e_header_cache cache;
    ASSERT_EQ(h265e_init_param_set(&ch.in, &cache), 0);
    uint32_t a[3] = {(cache.vps_len + 63) / 64 * 64, (cache.sps_len + 63) / 64 * 64, (cache.pps_len + 63) / 64 * 64};
    uint32_t need = a[0] + a[1] + a[2] + 256;
    {
        Ring r(4096);
        r.At(need + 64 - 1, need + 64 - 1, 0, 0);  // free one byte short
        h265e_write_buf_sps_pps(&r.rec, &cache, 3, 42);
        EXPECT_EQ(r.rec.wr_head, 0u);
    }
    Ring r(4096);
    r.At(2048, 2048, 4096 - 64, 4096 - 64);
    h265e_write_buf_sps_pps(&r.rec, &cache, 3, 42);
    uint32_t pos = 4096 - 64, off = 0;
    const uint32_t lens[3] = {cache.vps_len, cache.sps_len, cache.pps_len};
    const uint8_t types[3] = {32, 33, 34};
    for (int i = 0; i < 3; i++) {
        h265e_nal_info h;
        memcpy(&h, r.data.data() + pos, 64);
        pos = (pos + 64) % 4096;
        EXPECT_EQ(h.type, types[i]);
        EXPECT_EQ(h.len, 64 + a[i]);
        EXPECT_EQ(h.invalid_byte, a[i] - lens[i]);
        EXPECT_EQ(h.chn_id, 3);
        EXPECT_EQ(h.low_pts, 42u);
        EXPECT_EQ(memcmp(r.data.data() + pos, cache.data + off, lens[i]), 0) << i;
        pos += a[i];
        off += lens[i];
    }
    EXPECT_EQ(r.rec.wr_head, pos);
    EXPECT_EQ(r.rec.wr_tail, 4096u - 64);
}

}  // namespace
