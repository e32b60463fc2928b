// Rate-control channel lifecycle: creation over an existing channel,
// destruction with late slots, reset, the attribute-change classes, IDR
// requests, and the statistics-buffer growth (slot 25) and deferred
// release (slot 24) state machine.
#include "rc_fixture.h"

using namespace rctest;

namespace {

class PessarnChn : public RcTest {
protected:
    rc_attr_record rec(rc_user_attr ua, rc_gop_attr ga, u32 w = 352, u32 h = 288)
    {
        rc_attr_record r = {};
        r.width = w;
        r.height = h;
        r.rc_attr = ua;
        r.gop_attr = ga;
        return r;
    }
    void run(u32 chn, u32 n, u32 payload, u32 bytes = 3000)
    {
        for (u32 k = 0; k < n; k++)
            frame(chn, seq_ += 2, bytes, payload);
    }
    u32 seq_ = 0;
};

const std::vector<u32> kCbr = {30, 2, 30, 30, 1000};
std::vector<u32> w_stat(u32 stat)
{
    std::vector<u32> v = kCbr;
    v[1] = stat;
    return v;
}

TEST_F(PessarnChn, CreateOverAnExistingChannelKeepsIt)
{
    gate_all(7);
    ASSERT_EQ(create(300, attr(11, kCbr), gop_attr(0, 2)), 0u);
    run(300, 4, 265);
    struct rc_test_view before = view(300);
    EXPECT_EQ(create(300, attr(12, kCbr), gop_attr(0, 2)), RC_ERR_EXIST);
    EXPECT_TRUE(sim_printk_contains("the device 1 chn 44 has been created!"));
    struct rc_test_view after = view(300);
    EXPECT_EQ(memcmp(&before, &after, sizeof(before)), 0);
}

TEST_F(PessarnChn, DestroyedChannelAnswersNoContext)
{
    ASSERT_EQ(create(5, attr(11, kCbr), gop_attr(0, 2)), 0u);
    run(5, 2, 265);
    ASSERT_EQ(slot<chn_fn>(RC_SLOT_DESTROY_CHN)(5), 0u);
    EXPECT_EQ(slot<chn_fn>(RC_SLOT_DESTROY_CHN)(5), RC_ERR_UNEXIST);
    std::vector<u32> pic(128, 0);
    rc_frame_start_in in = {pic.data(), nullptr, 0};
    rc_frame_start_out so;
    rc_frame_decide_in din = {};
    rc_frame_decide_out dout;
    rc_frame_result res = {};
    rc_frame_end_out eo = {};
    u32 regs[64] = {}, qp = 0xFF;
    EXPECT_EQ(slot<start_fn>(RC_SLOT_START_ONE_FRAME)(5, &in, &so), RC_ERR_UNEXIST);
    EXPECT_EQ(slot<decide_fn>(RC_SLOT_START_ONE_FRAME2)(5, &din, &dout), RC_ERR_UNEXIST);
    EXPECT_EQ(slot<cfg_fn>(RC_SLOT_CONFIG_HW)(5, regs, &qp), RC_ERR_UNEXIST);
    EXPECT_EQ(slot<end_fn>(RC_SLOT_END_ONE_FRAME)(5, &res, &eo), RC_ERR_UNEXIST);
    EXPECT_EQ(slot<idr_fn>(RC_SLOT_REQUEST_IDR)(5, 0), RC_ERR_UNEXIST);
    EXPECT_EQ(slot<chn_fn>(RC_SLOT_FREE_STAT_FIFO_BUF)(5), RC_ERR_UNEXIST);
    EXPECT_EQ(slot<end_fn>(RC_SLOT_END_ONE_FRAME)(5, nullptr, &eo), RC_ERR_NULL) << "records are checked first";
    // The number can be used again.
    EXPECT_EQ(create(5, attr(11, kCbr), gop_attr(0, 2)), 0u);
}

TEST_F(PessarnChn, ResetKeepsAttributeAndParameters)
{
    venc_rc_param p = {};
    ASSERT_EQ(create(0, attr(11, kCbr), gop_attr(0, 2), 352, 288, &p), 0u);
    p.row_qp_delta = 4;
    ASSERT_EQ(slot<param_fn>(RC_SLOT_SET_PARAM)(0, &p), 0u);
    run(0, 5, 265);
    ASSERT_EQ(slot<idr_fn>(RC_SLOT_REQUEST_IDR)(0, 0), 0u);
    ASSERT_EQ(slot<chn_fn>(RC_SLOT_RESET_CHN)(0), 0u);
    struct rc_test_view v = view(0);
    EXPECT_EQ(v.frame_state, 0u);
    EXPECT_EQ(v.frame_index, 0u);
    EXPECT_EQ(v.idr_req, 0u);
    EXPECT_EQ(v.restart, 1u);
    EXPECT_EQ(v.level, v.size / 8);
    venc_rc_param got = {};
    ASSERT_EQ(slot<param_fn>(RC_SLOT_GET_PARAM)(0, &got), 0u);
    EXPECT_EQ(got.row_qp_delta, 4u);
    FrameOut f = frame(0, seq_ += 2, 3000, 265);
    EXPECT_EQ(f.start.frame_type, (u32)RC_FRAME_IDR);
}

// ---------------------------------------------------------------- attribute changes
struct ClassCase {
    const char *name;
    u32 mode;
    std::vector<u32> from, to;
    rc_gop_attr gfrom, gto;
    u32 w, h;
    u32 force;
    int cls;  // 0, 2, or 3 for a full reset
    bool idr;
};

TEST_F(PessarnChn, AttributeChangeClasses)
{
    const std::vector<u32> cvbr = {30, 2, 30, 30, 2000, 10, 60, 1000, 100};
    auto w = [](std::vector<u32> v, size_t i, u32 x) {
        v[i - 1] = x;
        return v;
    };
    const rc_gop_attr n = gop_attr(0, 2), sp = gop_attr(2, 60, 2, 2);
    const std::vector<ClassCase> cases = {
        {"cbr bit rate", 11, kCbr, w(kCbr, 5, 2000), n, n, 352, 288, 0, 2, false},
        {"cbr stat time", 11, kCbr, w(kCbr, 2, 4), n, n, 352, 288, 0, 2, false},
        {"cbr gop normalp", 11, kCbr, w(kCbr, 1, 60), n, n, 352, 288, 0, 2, false},
        {"cbr gop smartp", 11, kCbr, w(kCbr, 1, 60), sp, sp, 352, 288, 0, 2, true},
        {"bg interval", 11, kCbr, kCbr, sp, gop_attr(2, 90, 2, 2), 352, 288, 0, 2, false},
        {"ip delta only", 11, kCbr, kCbr, n, gop_attr(0, 4), 352, 288, 0, 0, false},
        {"cvbr max rate only", 15, cvbr, w(cvbr, 5, 3000), n, n, 352, 288, 0, 0, false},
        {"cvbr lt max", 15, cvbr, w(cvbr, 8, 1500), n, n, 352, 288, 0, 2, false},
        {"cvbr short term", 15, cvbr, w(cvbr, 6, 20), n, n, 352, 288, 0, 2, false},
        {"fixqp qp", 16, {30, 30, 30, 30, 32, 0}, {30, 30, 30, 20, 22, 0}, n, n, 352, 288, 0, 0, false},
        {"width", 11, kCbr, kCbr, n, n, 640, 288, 0, 3, true},
        {"force", 11, kCbr, kCbr, n, n, 352, 288, 1, 3, true},
    };
    for (const ClassCase &c : cases) {
        venc_rc_param p = {};
        ASSERT_EQ(create(0, attr(c.mode, c.from), c.gfrom, 352, 288, &p), 0u) << c.name;
        u32 payload = 265;
        if (c.mode != 16) {
            p.row_qp_delta = 5;
            ASSERT_EQ(slot<param_fn>(RC_SLOT_SET_PARAM)(0, &p), 0u);
        }
        run(0, 7, payload);
        struct rc_test_view before = view(0);
        rc_attr_record r = rec(attr(c.mode, c.to), c.gto, c.w, c.h);
        ASSERT_EQ(slot<set_attr_fn>(RC_SLOT_SET_ATTR)(0, &r, c.force), 0u) << c.name;
        struct rc_test_view after = view(0);
        EXPECT_EQ(after.idr_req, c.idr ? 1u : 0u) << c.name;
        if (c.cls == 0) {
            EXPECT_EQ(after.acc, before.acc) << c.name;
            EXPECT_EQ(after.level, before.level) << c.name;
            EXPECT_EQ(after.frame_index, before.frame_index) << c.name;
            EXPECT_EQ(after.bits_sum, before.bits_sum) << c.name;
        } else {
            EXPECT_EQ(after.level, after.size / 8) << c.name << ": buffer model init";
            EXPECT_EQ(after.acc, 0u) << c.name << ": decision init";
        }
        if (c.mode != 16) {
            venc_rc_param got = {};
            ASSERT_EQ(slot<param_fn>(RC_SLOT_GET_PARAM)(0, &got), 0u);
            EXPECT_EQ(got.row_qp_delta, c.cls == 3 ? 1u : 5u) << c.name << ": parameters";
        }
        if (c.cls == 3) {
            EXPECT_EQ(after.frame_state, 0u) << c.name;
            EXPECT_EQ(after.frame_index, 0u) << c.name;
            width_ = c.w;
            FrameOut f = frame(0, seq_ += 2, 3000, payload);
            EXPECT_EQ(f.start.frame_type, (u32)RC_FRAME_IDR) << c.name;
            width_ = 352;
        }
        ASSERT_EQ(slot<chn_fn>(RC_SLOT_DESTROY_CHN)(0), 0u);
        prev_type_ = RC_FRAME_NONE;
    }
}

TEST_F(PessarnChn, FailedTranslationChangesNothing)
{
    ASSERT_EQ(create(0, attr(11, kCbr), gop_attr(0, 2)), 0u);
    run(0, 3, 265);
    struct rc_test_view before = view(0);
    rc_attr_record r = rec(attr(9, kCbr), gop_attr(0, 2));
    EXPECT_EQ(slot<set_attr_fn>(RC_SLOT_SET_ATTR)(0, &r, 0), RC_ERR_NOT_SUPPORT);
    r = rec(attr(11, kCbr), gop_attr(7));
    EXPECT_EQ(slot<set_attr_fn>(RC_SLOT_SET_ATTR)(0, &r, 0), RC_ERR_ILLEGAL);
    EXPECT_EQ(slot<set_attr_fn>(RC_SLOT_SET_ATTR)(0, nullptr, 0), RC_ERR_NULL);
    struct rc_test_view after = view(0);
    EXPECT_EQ(memcmp(&before, &after, sizeof(before)), 0);
}

// ---------------------------------------------------------------- statistics buffers
TEST_F(PessarnChn, StatisticsBufferGrowthAndRelease)
{
    gate_all(7);
    const u32 chn = 9;
    ASSERT_EQ(create(chn, attr(13, kCbr), gop_attr(0, 2)), 0u);
    run(chn, 3, 265);
    struct rc_test_view v0 = view(chn);
    EXPECT_EQ(v0.stat_alloc, 4096u) << "2 s x 30 + 30 entries of 8 bytes";
    auto alloc = slot<alloc_fn>(RC_SLOT_ALLOC_STAT_FIFO_BUF);
    auto release = slot<chn_fn>(RC_SLOT_FREE_STAT_FIFO_BUF);
    // No growth needed: sizes recorded, nothing allocated.
    rc_attr_record same = rec(attr(13, w_stat(1)), gop_attr(0, 2));
    EXPECT_EQ(alloc(chn, &same), 0u);
    struct rc_test_view v1 = view(chn);
    EXPECT_EQ(v1.stat_state, 0u);
    EXPECT_EQ(v1.stat_pend_set, 0u);
    EXPECT_EQ(v1.stat_alloc, v0.stat_alloc);
    EXPECT_EQ(release(chn), 0u) << "nothing waiting";
    // A failed allocation installs nothing.
    rc_attr_record big = rec(attr(13, w_stat(20)), gop_attr(0, 2));
    SIM_EXPORT(rc_test_fail_alloc)(1);
    EXPECT_EQ(alloc(chn, &big), RC_ERR_NOMEM);
    EXPECT_TRUE(sim_printk_contains("RC device 0 rc_chn 9 malloc new bits fifo buffer fail. "));
    EXPECT_TRUE(sim_printk_contains("alloc stat_fifo_buf err. "));
    struct rc_test_view v2 = view(chn);
    EXPECT_EQ(v2.stat_state, 0u);
    EXPECT_EQ(v2.stat_alloc, v0.stat_alloc);
    // An attribute outside the checked ranges asks for no memory at all.
    rc_attr_record absurd = rec(attr(13, {0x7FFFFFFF, 60, 240, 30, 1000}), gop_attr(0, 2));
    EXPECT_EQ(alloc(chn, &absurd), RC_ERR_ILLEGAL);
    EXPECT_EQ(view(chn).stat_alloc, v0.stat_alloc);
    EXPECT_EQ(view(chn).stat_state, 0u);
    // Growth: a pending buffer, adopted by the attribute change, the old
    // one waiting for slot 24.
    ASSERT_EQ(alloc(chn, &big), 0u);
    struct rc_test_view v3 = view(chn);
    EXPECT_EQ(v3.stat_state, 1u);
    EXPECT_EQ(v3.stat_alloc, 8192u);
    EXPECT_EQ(release(chn), 0u);
    EXPECT_EQ(view(chn).stat_state, 1u) << "a pending buffer is not freed by slot 24";
    // A second growth replaces the pending one (freed at once).
    rc_attr_record bigger = rec(attr(13, w_stat(40)), gop_attr(0, 2));
    ASSERT_EQ(alloc(chn, &bigger), 0u);
    EXPECT_EQ(view(chn).stat_alloc, 12288u);
    ASSERT_EQ(slot<set_attr_fn>(RC_SLOT_SET_ATTR)(chn, &bigger, 0), 0u);
    struct rc_test_view v4 = view(chn);
    EXPECT_EQ(v4.stat_state, 2u);
    EXPECT_EQ(v4.bits_len, 40u * 30u);
    // Frames run on the new buffer, the old one is released after them.
    run(chn, 5, 265);
    EXPECT_EQ(release(chn), 0u);
    EXPECT_EQ(view(chn).stat_state, 0u);
    run(chn, 5, 265);
    // Sizes only grow: a smaller attribute keeps the larger parts.
    ASSERT_EQ(alloc(chn, &same), 0u);
    EXPECT_EQ(view(chn).stat_state, 0u);
    EXPECT_EQ(view(chn).stat_alloc, 12288u);
}

TEST_F(PessarnChn, RingsFollowAnAdoptedBufferInClassZero)
{
    // A grown buffer adopted by a change that resets nothing: the bits ring
    // and the per-GOP ring move into it, and the old block can be freed
    // while frames go on.
    const u32 chn = 3;
    ASSERT_EQ(create(chn, attr(13, kCbr), gop_attr(0, 2)), 0u);
    run(chn, 6, 265);
    rc_attr_record big = rec(attr(13, w_stat(30)), gop_attr(0, 2));
    ASSERT_EQ(slot<alloc_fn>(RC_SLOT_ALLOC_STAT_FIFO_BUF)(chn, &big), 0u);
    rc_attr_record cls0 = rec(attr(13, kCbr), gop_attr(0, 3));
    ASSERT_EQ(slot<set_attr_fn>(RC_SLOT_SET_ATTR)(chn, &cls0, 0), 0u);
    EXPECT_EQ(view(chn).stat_state, 2u);
    ASSERT_EQ(slot<chn_fn>(RC_SLOT_FREE_STAT_FIFO_BUF)(chn), 0u);
    run(chn, 40, 265);
    EXPECT_EQ(view(chn).bits_len, 60u);
}

TEST_F(PessarnChn, RingsKeepTheirContentsInAnAdoptedBufferInClassOne)
{
    // With the clear-statistics switch at 0 a bit-rate change keeps the
    // rings; a grown buffer adopted by it must carry them, so that the old
    // block can be freed by slot 24 while frames go on.
    const u32 chn = 4;
    ASSERT_EQ(create(chn, attr(11, kCbr), gop_attr(0, 2)), 0u);
    SIM_EXPORT(rc_test_set_clr_stat)(chn, 0);
    run(chn, 7, 265);
    rc_attr_record big = rec(attr(11, w_stat(30)), gop_attr(0, 2));
    ASSERT_EQ(slot<alloc_fn>(RC_SLOT_ALLOC_STAT_FIFO_BUF)(chn, &big), 0u);
    ASSERT_EQ(view(chn).stat_state, 1u);
    const struct rc_test_view before = view(chn);
    std::vector<u32> faster = kCbr;
    faster[4] *= 2;
    rc_attr_record cls1 = rec(attr(11, faster), gop_attr(0, 2));
    ASSERT_EQ(slot<set_attr_fn>(RC_SLOT_SET_ATTR)(chn, &cls1, 0), 0u);
    const struct rc_test_view after = view(chn);
    EXPECT_EQ(after.stat_state, 2u);
    EXPECT_EQ(after.bits_len, before.bits_len);
    EXPECT_EQ(after.bits_count, before.bits_count);
    EXPECT_EQ(after.bits_sum, before.bits_sum) << "the bits ring keeps its entries";
    EXPECT_NE(after.size, before.size) << "the buffer model took the new rate";
    ASSERT_EQ(slot<chn_fn>(RC_SLOT_FREE_STAT_FIFO_BUF)(chn), 0u);
    run(chn, 40, 265);
    EXPECT_EQ(view(chn).bits_count, view(chn).bits_len);
}

TEST_F(PessarnChn, CvbrBufferGrowsWithItsTerms)
{
    const std::vector<u32> cvbr = {30, 2, 30, 30, 2000, 10, 60, 1000, 100};
    ASSERT_EQ(create(1, attr(15, cvbr), gop_attr(0, 2)), 0u);
    run(1, 4, 265);
    std::vector<u32> longer = cvbr;
    longer[5] = 100;  // short-term 100 s x 30 frames
    rc_attr_record r = rec(attr(15, longer), gop_attr(0, 2));
    ASSERT_EQ(slot<alloc_fn>(RC_SLOT_ALLOC_STAT_FIFO_BUF)(1, &r), 0u);
    EXPECT_EQ(view(1).cvbr_state, 1u);
    ASSERT_EQ(slot<set_attr_fn>(RC_SLOT_SET_ATTR)(1, &r, 0), 0u);
    EXPECT_EQ(view(1).cvbr_state, 2u);
    run(1, 4, 265);
    ASSERT_EQ(slot<chn_fn>(RC_SLOT_FREE_STAT_FIFO_BUF)(1), 0u);
    EXPECT_EQ(view(1).cvbr_state, 0u);
    run(1, 40, 265);
}

// ---------------------------------------------------------------- IDR requests
TEST_F(PessarnChn, InstantIdrCountsNoLostFramesAndRestartsRateControl)
{
    ASSERT_EQ(create(0, attr(11, {30, 2, 30, 15, 1000}), gop_attr(0, 2)), 0u);
    for (u32 k = 0; k < 9; k++)
        frame(0, seq_ += 2, 3000, 265);
    ASSERT_EQ(slot<idr_fn>(RC_SLOT_REQUEST_IDR)(0, 1), 0u);
    struct rc_test_view v = view(0);
    EXPECT_EQ(v.frc_acc, v.frc_in - v.frc_out) << "frame-rate control starts a new period";
    EXPECT_EQ(v.last_seq, 1u);
    u32 enc = v.enc_cnt;
    FrameOut f = frame(0, seq_ += 400, 3000, 265);
    EXPECT_FALSE(f.skipped);
    EXPECT_EQ(f.start.frame_type, (u32)RC_FRAME_IDR);
    EXPECT_EQ(f.decide.idr_req, 1u);
    EXPECT_EQ(view(0).enc_cnt, enc + 1) << "no lost frames counted";
    EXPECT_EQ(view(0).idr_req, 0u) << "served by the accepted I frame";
    // A plain request restarts the GOP at the next frame.
    frame(0, seq_ += 2, 3000, 265);
    frame(0, seq_ += 2, 3000, 265);
    ASSERT_EQ(slot<idr_fn>(RC_SLOT_REQUEST_IDR)(0, 0), 0u);
    FrameOut g;
    do
        g = frame(0, seq_ += 2, 3000, 265);
    while (g.skipped);
    EXPECT_EQ(g.start.frame_type, (u32)RC_FRAME_IDR);
    EXPECT_NE(g.decide.change_count, 0u);
}

}  // namespace
