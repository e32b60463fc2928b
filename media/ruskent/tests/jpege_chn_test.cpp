// Channels and parameters through the export table: creation limits and
// refusals, attribute checks and changes, user and module parameters,
// unique ids, buffer sizes, user data limits, stream counts and releases.
#include "jpege_fixture.h"

namespace jpegetest {
namespace {

class ChnTest : public JpegeTest {
protected:
    u32 create_direct(s32 chn, const jpege_chn_attr &a)
    {
        proc_->enter();
        jpege_out_buf_desc out{};
        u32 r = JSLOT(JPEGE_CREATE_CHN, jpege_create_chn)(chn, &a, &out);
        out_ = out;
        if (r == 0)
            direct_.push_back(chn);
        return r;
    }
    u32 destroy_direct(s32 chn) { return JSLOT(JPEGE_DESTROY_CHN, jpege_destroy_chn)(chn); }
    void TearDown() override
    {
        if (proc_)
            proc_->enter();
        for (s32 c : direct_)
            if (media_table(JPEGE_MOD_ID))
                destroy_direct(c);
        JpegeTest::TearDown();
    }
    std::vector<s32> direct_;
    jpege_out_buf_desc out_{};
};

TEST_F(ChnTest, CreationRefusalsLeaveNothingBehind)
{
    struct Case {
        const char *name;
        s32 chn;
        u32 w, h, mw, mh;
        u32 dcf;
        u32 buf;  // 0: enough
        u32 want;
    };
    const Case cases[] = {
        {"id 512", 512, 64, 64, 64, 64, 0, 0, 0xa00b8002},
        {"size at the maximum", 1, 64, 64, 64, 64, 0, 0, 0},
        {"one row more", 2, 64, 65, 64, 64, 0, 0, 0xa00b8003},
        {"wider than the maximum, product below it", 3, 128, 16, 64, 64, 0, 0, 0xa00b8003},
        {"dcf 2", 4, 64, 64, 64, 64, 2, 0, 0xa00b8003},
        {"dcf without supplement", 5, 64, 64, 64, 64, 1, 0, 0xa00b8003},
        {"1080p with 3133440", 6, 1920, 1080, 1920, 1080, 0, 3133440, 0},
        {"1080p with 3133376", 7, 1920, 1080, 1920, 1080, 0, 3133376, 0xa00b8003},
        {"buffer not 64-aligned", 8, 64, 64, 64, 64, 0, 8192 + 32, 0xa00b8003},
        {"buffer above 1 GiB", 9, 64, 64, 64, 64, 0, 0x40000040, 0xa00b8003},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        jpege_chn_attr a = attr(c.mw, c.mh, 0, c.buf);
        a.pic_width = c.w;
        a.pic_height = c.h;
        a.support_dcf = c.dcf;
        sim_printk_clear();
        EXPECT_EQ(create_direct(c.chn, a), c.want);
        if (c.dcf == 1) {
            EXPECT_TRUE(sim_printk_contains("VENC SUPPORT DCF "));
            EXPECT_TRUE(sim_printk_contains("VENC attr support_dcf:1,but don't config supplement_support "));
        }
    }
    // Channel 256 a second time: refused, the first one untouched.
    jpege_chn_attr a = attr(64, 64, 0);
    ASSERT_EQ(create_direct(256, a), 0u);
    EXPECT_EQ(create_direct(256, a), 0xa00b8004u);
    jpege_chn_attr got{};
    EXPECT_EQ(JSLOT(JPEGE_GET_CHN_ATTR, jpege_get_chn_attr)(256, &got), 0u);
    EXPECT_EQ(memcmp(&got, &a, sizeof(a)), 0);
    EXPECT_EQ(destroy_direct(256), 0u);
    EXPECT_EQ(destroy_direct(256), 0xa00b8005u);
    EXPECT_EQ(destroy_direct(600), 0xa00b8002u);
}

TEST_F(ChnTest, AttributeChecksAndChanges)
{
    jpege_chn_attr a = attr(64, 64, 0);
    a.pic_height = 32;
    ASSERT_EQ(create_direct(0, a), 0u);
    auto check = JSLOT(JPEGE_CHECK_ATTR, jpege_check_attr);
    auto set = JSLOT(JPEGE_SET_CHN_ATTR, jpege_set_chn_attr);
    struct Case {
        const char *name;
        void (*change)(jpege_chn_attr &);
        u32 want;
    };
    const Case cases[] = {
        {"no change", [](jpege_chn_attr &) {}, 0},
        {"height alone, fits", [](jpege_chn_attr &x) { x.pic_height = 64; }, 0},
        {"height beyond the maximum", [](jpege_chn_attr &x) { x.pic_height = 65; }, 0xa00b8003},
        {"buffer size", [](jpege_chn_attr &x) { x.buf_size += 64; }, 0xa00b8009},
        {"maximum width", [](jpege_chn_attr &x) { x.max_pic_width = 128; }, 0xa00b8009},
        {"by frame", [](jpege_chn_attr &x) { x.by_frame = 1; }, 0xa00b8009},
        {"motion JPEG", [](jpege_chn_attr &x) { x.mjpeg = 1; }, 0xa00b8009},
        {"buffer mode", [](jpege_chn_attr &x) { x.buf_mode = 2; }, 0xa00b8009},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        jpege_chn_attr b = a;
        c.change(b);
        EXPECT_EQ(check(0, &b), c.want);
        EXPECT_EQ(set(0, &b), c.want);
    }
    EXPECT_EQ(check(512, &a), 0xa00b8002u);
    EXPECT_EQ(check(5, &a), 0xa00b8005u);
    // A size change returns every user parameter to its default.
    jpege_param p{};
    auto getp = JSLOT(JPEGE_GET_PARAM, jpege_get_param);
    ASSERT_EQ(getp(0, &p), 0u);
    p.qfactor = 30;
    ASSERT_EQ(JSLOT(JPEGE_SET_PARAM, jpege_set_param)(0, &p), 0u);
    jpege_chn_attr b = a;
    b.pic_height = 48;
    ASSERT_EQ(set(0, &b), 0u);
    ASSERT_EQ(getp(0, &p), 0u);
    EXPECT_EQ(p.qfactor, 100);
}

TEST_F(ChnTest, UserParametersAndUniqueIds)
{
    ASSERT_EQ(create_direct(3, attr(64, 64, 0)), 0u);
    auto setp = JSLOT(JPEGE_SET_PARAM, jpege_set_param);
    auto getp = JSLOT(JPEGE_GET_PARAM, jpege_get_param);
    auto uid = [this](s32 chn) {
        u32 v = 0;
        EXPECT_EQ(JSLOT(JPEGE_GET_UNIQUE_ID, jpege_get_unique_id)(chn, &v), 0u);
        return v;
    };
    jpege_param base{};
    ASSERT_EQ(getp(3, &base), 0u);
    u32 id0 = uid(3);
    struct Case {
        const char *name;
        s32 q;
        int zero_at;  // table entry made 0, or -1
        u32 want;
    };
    const Case cases[] = {
        {"0", 0, -1, 0xa00b8003},          {"101", 101, -1, 0xa00b8003}, {"-1 with a zero entry", -1, 17, 0xa00b8003},
        {"50 with a zero entry", 50, 3, 0xa00b8003}, {"-2", -2, -1, 0xa00b8003}, {"1", 1, -1, 0},
        {"100", 100, -1, 0},
    };
    u32 ok = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        jpege_param p = base;
        p.qfactor = c.q;
        if (c.zero_at >= 0)
            p.qtable[1][c.zero_at] = 0;
        EXPECT_EQ(setp(3, &p), c.want);
        ok += c.want == 0;
        EXPECT_EQ(uid(3), id0 + ok);
    }
    // 50 with other tables stores the quality only.
    jpege_param p = base;
    p.qfactor = 50;
    memset(p.qtable, 7, sizeof(p.qtable));
    ASSERT_EQ(setp(3, &p), 0u);
    jpege_param got{};
    ASSERT_EQ(getp(3, &got), 0u);
    EXPECT_EQ(got.qfactor, 50);
    EXPECT_EQ(memcmp(got.qtable, base.qtable, sizeof(got.qtable)), 0);
    EXPECT_EQ(setp(3, nullptr), 0xa00b8006u);
    EXPECT_EQ(setp(700, &p), 0xa00b8002u);
    EXPECT_EQ(setp(9, &p), 0xa00b8005u);
    // The id survives destroy and re-create, which adds one.
    u32 before = uid(3);
    ASSERT_EQ(destroy_direct(3), 0u);
    EXPECT_EQ(uid(3), before);
    ASSERT_EQ(create_direct(3, attr(64, 64, 0)), 0u);
    EXPECT_EQ(uid(3), before + 1);
    EXPECT_EQ(JSLOT(JPEGE_SET_UNIQUE_ID, jpege_set_unique_id)(3, 77), 0u);
    EXPECT_EQ(uid(3), 77u);
    EXPECT_EQ(JSLOT(JPEGE_SET_UNIQUE_ID, jpege_set_unique_id)(512, 1), 0xa00b8002u);
    // Channel parameters.
    auto setc = JSLOT(JPEGE_SET_CHN_PARAM, jpege_set_chn_param);
    jpege_chn_param cp{2, 0, 9};
    EXPECT_EQ(setc(3, &cp), 0xa00b8003u);
    jpege_chn_param gc{};
    ASSERT_EQ(JSLOT(JPEGE_GET_CHN_PARAM, jpege_get_chn_param)(3, &gc), 0u);
    EXPECT_EQ(gc.max_stream_num, 9u);
    EXPECT_EQ(gc.color2grey, 0u);
}

TEST_F(ChnTest, HuffmanTablesTheCoderCannotUseAreRefused)
{
    ASSERT_EQ(create_direct(0, attr(64, 64, 0)), 0u);
    auto seth = JSLOT(JPEGE_SET_HUFFMAN_PARAM, jpege_set_huffman_param);
    jpege_huffman_param h{};
    ASSERT_EQ(JSLOT(JPEGE_GET_HUFFMAN_PARAM, jpege_get_huffman_param)(0, &h), 0u);
    struct Case {
        const char *name;
        void (*change)(jpege_huffman_param &);
        u32 want;
    };
    const Case cases[] = {
        {"defaults", [](jpege_huffman_param &) {}, 0},
        {"13 DC symbols", [](jpege_huffman_param &x) { x.dc[0][3] += 1; }, 0xa00b8003},
        {"163 AC symbols", [](jpege_huffman_param &x) { x.ac[1][14] += 1; }, 0xa00b8003},
        {"three codes of one bit", [](jpege_huffman_param &x) {
             memset(x.dc[0], 0, 16);
             x.dc[0][0] = 3;
         }, 0xa00b8003},
        {"an all-ones code", [](jpege_huffman_param &x) {
             memset(x.dc[1], 0, 16);
             x.dc[1][1] = 4;
         }, 0xa00b8003},
        {"no symbols", [](jpege_huffman_param &x) { memset(x.ac[0], 0, 16); }, 0xa00b8003},
        {"third table over its counts", [](jpege_huffman_param &x) { x.dc[2][5] = 13; }, 0xa00b8003},
        {"twelve DC codes of four bits", [](jpege_huffman_param &x) {
             memset(x.dc[0], 0, 16);
             x.dc[0][3] = 12;
         }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        jpege_huffman_param x = h;
        c.change(x);
        EXPECT_EQ(seth(0, &x), c.want);
    }
}

TEST_F(ChnTest, ModuleParametersPerChipType)
{
    auto setm = JSLOT(JPEGE_SET_MOD_PARA, jpege_set_mod_para);
    auto getm = JSLOT(JPEGE_GET_MOD_PARA, jpege_get_mod_para);
    auto resetm = JSLOT(JPEGE_RESET_MOD_PARA, jpege_reset_mod_para);
    jpege_chn_attr a = attr(64, 64, 0);
    ASSERT_EQ(create_direct(0, a), 0u);
    jpege_mod_param def{1, 0, 1, 0}, other{0, 0, 1, 0};
    EXPECT_EQ(setm(0, 0, &def), 0u);
    EXPECT_EQ(setm(0, 0, &other), 0xa0088009u);
    EXPECT_EQ(resetm(0, 0), 0xa0088009u);
    EXPECT_EQ(setm(0, 1, &other), 0xa0088008u);  // another VF: no channel, not supported
    ASSERT_EQ(destroy_direct(0), 0u);
    EXPECT_EQ(setm(0, 0, &other), 0xa0088008u);
    jpege_mod_param bad{2, 0, 1, 0};
    EXPECT_EQ(setm(0, 0, &bad), 0xa0088003u);
    EXPECT_EQ(setm(2, 0, &def), 0xa0088003u);
    jpege_mod_param got{};
    EXPECT_EQ(getm(0, 0, &got), 0u);
    EXPECT_EQ(memcmp(&got, &def, sizeof(def)), 0);
    EXPECT_EQ(resetm(0, 0), 0u);
    u32 flag = 9;
    EXPECT_EQ(JSLOT(JPEGE_GET_CLEAR_STREAM_BUF_FLAG, jpege_get_clear_stream_buf_flag)(1, 8, &flag), 0u);
    EXPECT_EQ(flag, 1u);
}

// The third chip model (chip type 5) has dispatch and AA blocks, which
// the media common module registers with the fault manager at its load.
class ChipType5Test : public ChnTest {
protected:
    ChipType5Test() { chip_info_ = hw_chip_info_word(0x0C93, 1); }
    void describe(hw_media_desc &d) override
    {
        d.disp(0, 0, 0, 0);
        d.aa(0, 0, 0, 0);
        ChnTest::describe(d);
    }
};

TEST_F(ChipType5Test, ModuleParametersOfThisChip)
{
    void **sys = media_table(QM_ID_SYS);
    ASSERT_NE(sys, nullptr);
    ASSERT_EQ(((u32(*)(void))sys[SYS_DRV_GET_CHIP_TYPE])(), 5u);
    auto setm = JSLOT(JPEGE_SET_MOD_PARA, jpege_set_mod_para);
    auto getm = JSLOT(JPEGE_GET_MOD_PARA, jpege_get_mod_para);
    // Values out of their range are refused as wrong; values in range that
    // differ from what this chip runs with as not supported.
    struct Case {
        jpege_mod_param p;
        u32 want;
    };
    const Case cases[] = {
        {{1, 0, 1, 0}, 0u},          {{2, 0, 1, 0}, 0xa0088003u}, {{1, 2, 1, 0}, 0xa0088003u},
        {{1, 0, 2, 0}, 0xa0088003u}, {{1, 0, 1, 1}, 0xa0088003u}, {{0, 0, 1, 0}, 0xa0088008u},
        {{1, 1, 1, 0}, 0xa0088008u}, {{1, 0, 0, 0}, 0xa0088008u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.p.one_stream_buffer << c.p.viza_buf_mode << c.p.clear_stream_buf
                                        << c.p.dering_mode);
        EXPECT_EQ(setm(0, 3, &c.p), c.want);
        jpege_mod_param got{};
        EXPECT_EQ(getm(0, 3, &got), 0u);
        jpege_mod_param def{1, 0, 1, 0};
        EXPECT_EQ(memcmp(&got, &def, sizeof(def)), 0);
    }
    // A channel of the VF forbids any change (what is set already is
    // accepted); another VF only checks.
    jpege_chn_attr a = attr(64, 64, 0);
    a.vf_id = 3;
    ASSERT_EQ(create_direct(0, a), 0u);
    jpege_mod_param def{1, 0, 1, 0}, bad{1, 2, 1, 0};
    EXPECT_EQ(setm(0, 3, &def), 0u);
    EXPECT_EQ(setm(0, 3, &bad), 0xa0088009u);
    EXPECT_EQ(setm(0, 4, &bad), 0xa0088003u);
}

TEST_F(ChnTest, UserDataLimits)
{
    ASSERT_EQ(create_direct(0, attr(64, 64, 0)), 0u);
    proc_->enter();
    uint8_t *ud = proc_->alloc(4096);
    auto ins = JSLOT(JPEGE_INSERT_USER_DATA, jpege_insert_user_data);
    EXPECT_EQ(ins(0, ud, 0), 0xa00b8003u);
    EXPECT_EQ(ins(0, ud, 1025), 0xa00b8003u);
    EXPECT_EQ(ins(0, (const void *)0x10, 64), 0xa00b8003u);  // not the process's memory
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(ins(0, ud, 1024), 0u) << i;
    EXPECT_EQ(ins(0, ud, 1024), 0xa00b800fu);
    jpege_chn_attr zc = attr(64, 64, 2);
    ASSERT_EQ(create_direct(1, zc), 0u);
    EXPECT_EQ(ins(1, ud, 16), 0xa00b800fu);
}

class StreamTest : public JpegeTest {};

TEST_F(StreamTest, StreamCountReleaseAddressAndErrorPacks)
{
    ASSERT_EQ(create(0, attr(48, 32, 0)), 0);
    jpege_chn_param cp{0, 0, 1};
    ASSERT_EQ(JSLOT(JPEGE_SET_CHN_PARAM, jpege_set_chn_param)(0, &cp), 0u);
    Picture p = make_picture(1, 48, 32);
    jpege_frame_info d = place(p);
    proc_->enter();
    ASSERT_EQ(SIM_EXPORT(mtest_venc_send)(0, &d, 0, 0, 0), 0);
    ASSERT_EQ(SIM_EXPORT(mtest_venc_wait)(0, 1, 20000), 0);
    // buf_strm_cnt at max_stream_num: no room, a dropped picture.
    EXPECT_EQ(SIM_EXPORT(mtest_venc_send)(0, &d, 0, 0, 0), -EBUSY);
    venc_stream_pack pk{};
    std::vector<uint8_t> buf(1 << 20);
    u32 n = 0;
    ASSERT_EQ(SIM_EXPORT(mtest_venc_get)(0, &pk, buf.data(), (u32)buf.size(), &n), 0);
    venc_stream_pack wrong = pk;
    wrong.virt += 64;
    auto put = JSLOT(JPEGE_PUT_BIT_STREAM, jpege_put_bit_stream);
    EXPECT_EQ(put(0, &wrong), 0xa00b8003u);
    EXPECT_EQ(SIM_EXPORT(mtest_venc_send)(0, &d, 0, 0, 0), -EBUSY);
    EXPECT_EQ(put(0, &pk), 0u);
    EXPECT_TRUE(judge(std::string((const char *)buf.data(), n), p).djpeg_ok);
    auto files = encode(0, d);
    EXPECT_EQ(files.size(), 1u);
    // An empty ring has nothing to fetch.
    u64 ref = 0;
    jpege_zc_buf zc{};
    EXPECT_EQ(JSLOT(JPEGE_GET_BIT_STREAM, jpege_get_bit_stream)(0, &pk, &ref, &zc), 0xa00b800eu);
    jpege_stream_info si{};
    EXPECT_EQ(JSLOT(JPEGE_GET_STREAM_INFO, jpege_get_stream_info)(0, &si), 0u);
    EXPECT_GT(si.bytes, 0u);
    EXPECT_EQ(si.quality, 100u);
    EXPECT_EQ(JSLOT(JPEGE_GET_STREAM_INFO, jpege_get_stream_info)(0, &si), 0u);
    EXPECT_EQ(si.bytes, 0u);
}

TEST_F(StreamTest, AnOverflowIsDiscardedWithBothRingsRolledBack)
{
    // Noise at quality 100 codes to more than the raw size the room test
    // asks for. The ring is sized so that after five such pictures the room
    // test still passes while the core's window is smaller than the scan.
    Picture noise = make_picture(1, 256, 256, "testsrc2", "noise=alls=100:allf=u");
    ASSERT_FALSE(noise.y.empty());
    ASSERT_EQ(create(1, attr(256, 256, 0, 98304)), 0);
    auto probe = encode(1, place(noise));
    ASSERT_EQ(probe.size(), 1u);
    ASSERT_EQ(SIM_EXPORT(mtest_venc_destroy)(1), 0);
    u32 coded = last_pack_.len - 768;
    u32 rec = 768 + ((coded + 63) & ~63u);
    u32 thr = 98304 + 128;
    u32 s = ((thr + 2048 + 5 * rec - 524288) + 4095) & ~4095u;
    ASSERT_GE(s, 98304u);
    ASSERT_LT(s + 524288 - 5 * rec, coded);
    ASSERT_EQ(create(0, attr(256, 256, 0, s)), 0);
    jpege_frame_info d = place(noise);
    proc_->enter();
    std::vector<venc_stream_pack> held;
    std::vector<uint8_t> buf(4u << 20);
    for (int n = 0; n < 5; n++) {
        ASSERT_EQ(SIM_EXPORT(mtest_venc_send)(0, &d, 0, 0, 0), 0) << n;
        ASSERT_EQ(SIM_EXPORT(mtest_venc_wait)(0, 1, 20000), 0);
        venc_stream_pack pk{};
        ASSERT_EQ(SIM_EXPORT(mtest_venc_get)(0, &pk, buf.data(), (u32)buf.size(), nullptr), 0);
        held.push_back(pk);
    }
    // User data waits for the next picture: the discarded one gives it back.
    uint8_t *ud = proc_->alloc(4096);
    memset(ud, 'q', 64);
    ASSERT_EQ(JSLOT(JPEGE_INSERT_USER_DATA, jpege_insert_user_data)(0, ud, 64), 0u);
    ASSERT_EQ(SIM_EXPORT(mtest_venc_send)(0, &d, 0, 0, 0), 0);
    ASSERT_EQ(SIM_EXPORT(mtest_venc_wait)(0, 1, 20000), 0);
    mtest_venc_stats st = stats(0);
    EXPECT_EQ(st.discarded, 1u);
    EXPECT_EQ(st.last_status, 1u);
    venc_stream_pack pk{};
    EXPECT_EQ(SIM_EXPORT(mtest_venc_get)(0, &pk, buf.data(), (u32)buf.size(), nullptr), -ENODATA);
    // Nothing of the discarded picture was published.
    u64 ref = 0;
    jpege_zc_buf zc{};
    EXPECT_EQ(JSLOT(JPEGE_GET_BIT_STREAM, jpege_get_bit_stream)(0, &pk, &ref, &zc), 0xa00b800eu);
    for (auto &h : held)
        EXPECT_EQ(SIM_EXPORT(mtest_venc_put)(0, &h), 0);
    Picture small = make_picture(1, 48, 32);
    auto files = encode(0, place(small));
    ASSERT_EQ(files.size(), 1u);
    bool app15 = false;
    for (const Segment &g : segments(files[0]))
        app15 |= g.marker == 0xEF;
    EXPECT_TRUE(app15);
    EXPECT_TRUE(judge(files[0], small).djpeg_ok);
}

TEST_F(StreamTest, PicturesComeRoundTheRingThroughAnEmptyPackOrAReset)
{
    // 128x128 noise codes to about 20 KiB; the ring holds 1 MiB + 32 KiB.
    Picture noise = make_picture(1, 128, 128, "testsrc2", "noise=alls=100:allf=u");
    ASSERT_FALSE(noise.y.empty());
    ASSERT_EQ(create(0, attr(128, 128, 0)), 0);
    jpege_frame_info d = place(noise);
    gate_all(7);
    std::vector<uint8_t> buf(1u << 20);
    auto send_get = [&](venc_stream_pack *pk) {
        proc_->enter();
        EXPECT_EQ(SIM_EXPORT(mtest_venc_send)(0, &d, 0, 0, 0), 0);
        EXPECT_EQ(SIM_EXPORT(mtest_venc_wait)(0, 1, 20000), 0);
        u32 n = 0;
        EXPECT_EQ(SIM_EXPORT(mtest_venc_get)(0, pk, buf.data(), (u32)buf.size(), &n), 0);
        return std::string((const char *)buf.data(), n);
    };
    // The first pack starts the ring.
    venc_stream_pack first{};
    ASSERT_TRUE(judge(send_get(&first), noise).djpeg_ok);
    const u64 base = first.phys;
    // One picture is always held back: when the end of the ring has no
    // room, its rest becomes an empty pack and the next picture starts at
    // the ring's start while the one held still waits before the end.
    venc_stream_pack held = first;
    sim_printk_clear();
    bool wrapped = false;
    for (int i = 0; i < 80 && !wrapped && !HasFailure(); i++) {
        venc_stream_pack pk{};
        std::string f = send_get(&pk);
        wrapped = pk.phys == base;
        if (wrapped) {
            EXPECT_TRUE(judge(f, noise).djpeg_ok);
            EXPECT_GT(held.phys, base);
        }
        EXPECT_EQ(SIM_EXPORT(mtest_venc_put)(0, &held), 0);
        held = pk;
    }
    ASSERT_TRUE(wrapped);
    EXPECT_TRUE(sim_printk_contains("write empty pack")) << log_with("pack");
    EXPECT_FALSE(sim_printk_contains("cycle buffer is empty and has been reset."));
    // Releasing the picture at the start frees the empty pack first.
    EXPECT_EQ(SIM_EXPORT(mtest_venc_put)(0, &held), 0);
    // Everything released at once: an empty ring goes back to its start.
    sim_printk_clear();
    bool reset = false;
    for (int i = 0; i < 80 && !reset && !HasFailure(); i++) {
        ASSERT_EQ(encode(0, d).size(), 1u);
        reset = last_pack_.phys == base;
    }
    ASSERT_TRUE(reset);
    EXPECT_TRUE(sim_printk_contains("cycle buffer is empty and has been reset."));
    EXPECT_FALSE(sim_printk_contains("write empty pack"));
}

TEST_F(StreamTest, ACallersBufferScribbledOverDoesNotSteerTheRing)
{
    // The process owns its buffer and may write any of it, where the ring's
    // control record once lay too: the kernel keeps its own.
    jpege_chn_attr a = attr(48, 32, JPEGE_BUF_CALLER);
    ASSERT_EQ(create(0, a), 0);
    Picture p = make_picture(1, 48, 32);
    auto files = encode(0, place(p));
    ASSERT_EQ(files.size(), 1u);
    // The buffer's memory, as the process writes it.
    uint8_t *mem = (uint8_t *)fixed_.back().second;
    u32 s = (a.buf_size + 4095) & ~4095u;
    memset(mem + s + (2u << 20), 0xFF, 360);
    for (int i = 0; i < 3; i++) {
        files = encode(0, place(p));
        ASSERT_EQ(files.size(), 1u) << i;
        EXPECT_TRUE(judge(files[0], p).djpeg_ok);
    }
}

}  // namespace
}  // namespace jpegetest
