// Rate-control register words and readback: the words of both register
// image variants against values worked out from the register table (with
// and without a requested QP, bit packing, constants, scene mode 1), and
// the readback in one and several phases with stream copy and histogram.
#include "rc_fixture.h"

using namespace rctest;

namespace {

class PessarnHw : public RcTest {
protected:
    // Runs slots 3 and 4 for the next frame and configures an image whose
    // words all start at 0xFFFFFFFF.
    std::vector<u32> configure(u32 chn, u32 req_qp, rc_frame_decide_out *dout = nullptr)
    {
        std::vector<u32> pic(128, 0);
        pic[0] = 352;
        pic[1] = 288;
        pic[58] = seq_ += 2;
        rc_frame_start_in in = {pic.data(), nullptr, prev_type_};
        rc_frame_start_out so;
        EXPECT_EQ(slot<start_fn>(RC_SLOT_START_ONE_FRAME)(chn, &in, &so), 0u);
        prev_type_ = so.frame_type;
        std::vector<u32> fp(32, 0);
        rc_frame_decide_in din = {0, fp.data(), so.frame_type, 0, 0};
        rc_frame_decide_out d;
        EXPECT_EQ(slot<decide_fn>(RC_SLOT_START_ONE_FRAME2)(chn, &din, dout ? dout : &d), 0u);
        // Starting from all ones shows which bits the slot leaves alone: they stay 1, while a
        // cleared bit proves a write.
        std::vector<u32> regs(RC_REG_IMAGE_WORDS, 0xFFFFFFFFu);
        EXPECT_EQ(slot<cfg_fn>(RC_SLOT_CONFIG_HW)(chn, regs.data(), &req_qp), 0u);
        return regs;
    }
    void finish(u32 chn, u32 bytes, u32 payload)
    {
        // Completes the frame begun by configure() through the readback and end slots, so that the
        // next configure() goes on to the following frame of the GOP.
        std::vector<u32> rb(RC_READBACK_WORDS, 0);
        rb[payload == 265 ? 3568 : 3588] = bytes;
        rc_read_req req = {};
        EXPECT_EQ(slot<read_fn>(RC_SLOT_READ_HW)(chn, rb.data(), &req, 3), 0u);
        rc_frame_result res = {};
        res.encode_state = 0xFF;
        res.buf_size = 1 << 20;
        rc_frame_end_out eo = {};
        EXPECT_EQ(slot<end_fn>(RC_SLOT_END_ONE_FRAME)(chn, &res, &eo), 0u);
    }
    u32 seq_ = 0;
};

TEST_F(PessarnHw, RegisterWordsOfBothVariants)
{
    for (u32 payload : {265u, 96u}) {
        // 30 is a valid request, and 52 lies just past the highest QP of 51, so it counts as no
        // request and the decided values are used.
        for (u32 req : {30u, 52u}) {
            ASSERT_EQ(create(0, attr(payload == 265 ? 11 : 1, {30, 2, 30, 30, 1000}), gop_attr(0, 2)), 0u);
            struct rc_test_view v0 = {};
            std::vector<u32> r = configure(0, req);
            // The view is taken after configure(), because the target and QPs it is compared with
            // are decided in there.
            v0 = view(0);
            u32 sq = req <= 51 ? req : v0.start_qp, mx = req <= 51 ? req : v0.max_qp, mn = req <= 51 ? req : v0.min_qp;
            if (req > 51) {
                EXPECT_EQ(mx, 51u);
                EXPECT_EQ(mn, 10u);
            }
            bool h265 = payload == 265;
            // The picture is counted in 64x64 blocks for H.265, rounded up to 6 by 5, and in 16x16
            // blocks for H.264, 22 by 18. Words 22 and 23 hold the target per row and per block.
            u32 rows = h265 ? (288 + 63) / 64 : 288 / 16;
            u32 blks = h265 ? 6 * 5 : 22 * 18;
            EXPECT_EQ(r[15], h265 ? 0xFFF0FEFFu : 0xFFF0B6EFu) << payload;
            EXPECT_EQ(r[16], 0u);
            EXPECT_EQ(r[17], v0.target);
            EXPECT_EQ(r[18], 0xFFFFFFFFu) << "not written";
            // Only bits 10 to 15 change. A requested QP of 30 gives 0xFFFF7BFF.
            EXPECT_EQ(r[19], 0xFFFF03FFu | sq << 10) << payload << " " << req;
            // H.265 writes just the two six-bit QP fields and leaves the other bits at 1, so 30
            // for both gives 0xFFFFDEDE. H.264 writes the whole word: 0x00011E1E.
            EXPECT_EQ(r[20], h265 ? (0xFFFFC0C0u | mn | mx << 8) : (mn | mx << 8 | 1u << 16)) << payload;
            EXPECT_EQ(r[21], 0u);
            EXPECT_EQ(r[22], 1u | ((v0.target / rows) & 0x1FFFFFF) << 6);
            EXPECT_EQ(r[23], (v0.target / blks) & 0xFFFF);
            const u32 thr[4] = {0, 0x05050303, 0x0F080808, 0x1919140F};
            for (int k = 0; k < 4; k++)
                EXPECT_EQ(r[24 + k], thr[k]) << k;
            EXPECT_EQ(r[28], 0x55555555u);
            EXPECT_EQ(r[29], 8u);
            EXPECT_EQ(r[30], 0x20220080u);
            EXPECT_EQ(r[31], 0x55555555u);
            const u32 tab[4] = {0, 0x05050303, 0x0F080808, 0x19191414};
            for (int k = 0; k < 4; k++)
                EXPECT_EQ(r[32 + k], tab[k]) << k;
            const u32 consts[6] = {0x02800080, 0x55555550, 0x14140101, 0x32322828, 0xE6E6C8C8, 0xFFFFFFFF};
            for (int k = 0; k < 6; k++)
                EXPECT_EQ(r[36 + k], consts[k]) << k;
            EXPECT_EQ(r[42], 0xFFFFFFFFu) << "not written";
            ASSERT_EQ(slot<chn_fn>(RC_SLOT_DESTROY_CHN)(0), 0u);
            prev_type_ = RC_FRAME_NONE;
        }
    }
}

TEST_F(PessarnHw, ThresholdPackingFollowsTheParameters)
{
    venc_rc_param p = {};
    // The parameters go in with the create call and are then edited and set again, so fields not
    // touched here keep what they held after it.
    ASSERT_EQ(create(0, attr(11, {30, 2, 30, 30, 1000}), gop_attr(0, 2), 352, 288, &p), 0u);
    for (u32 k = 0; k < 16; k++) {
        p.threshold_i[k] = 0x10 + k;
        p.threshold_p[k] = 0x40 + k;
        p.threshold_b[k] = 0x80 + k;
    }
    p.row_qp_delta = 7;
    p.direction_thrd = 13;
    ASSERT_EQ(slot<param_fn>(RC_SLOT_SET_PARAM)(0, &p), 0u);
    std::vector<u32> i = configure(0, 0xFF);
    // Four thresholds share a word with the lowest index in the low byte: entries 0 to 3 are in
    // word 24 and 12 to 15 in word 27.
    EXPECT_EQ(i[24], 0x13121110u);
    EXPECT_EQ(i[27], 0x1F1E1D1Cu);
    EXPECT_EQ(i[22] & 0xF, 7u);
    EXPECT_EQ(i[29], 13u);
    finish(0, 5000, 265);
    std::vector<u32> pf = configure(0, 0xFF);
    EXPECT_EQ(pf[24], 0x43424140u) << "a P frame takes the P table";
}

TEST_F(PessarnHw, SceneModeOneChangesTheIAndBSets)
{
    ASSERT_EQ(create(0, attr(11, {2, 2, 30, 30, 1000}), gop_attr(0, 2)), 0u);
    u32 mode = 1;
    ASSERT_EQ(slot<u32p_fn>(RC_SLOT_SET_SCENE_MODE)(0, &mode), 0u);
    u32 got = 0;
    ASSERT_EQ(slot<u32p_fn>(RC_SLOT_GET_SCENE_MODE)(0, &got), 0u);
    EXPECT_EQ(got, 1u);
    std::vector<u32> first = configure(0, 0xFF);
    EXPECT_EQ(first[15] & 2, 2u) << "the record of this frame was filled before the change";
    finish(0, 5000, 265);
    std::vector<u32> p = configure(0, 0xFF);
    EXPECT_EQ(p[15] & 2, 2u) << "P set unchanged";
    finish(0, 5000, 265);
    std::vector<u32> i = configure(0, 0xFF);
    EXPECT_EQ(i[15] & 2, 0u) << "I set flag 1 cleared";
    EXPECT_EQ(i[15] & (1u << 18), 0u);
}

TEST_F(PessarnHw, ReadbackPhasesStreamCopyAndHistogram)
{
    ASSERT_EQ(create(0, attr(11, {30, 2, 30, 30, 1000}), gop_attr(0, 2)), 0u);
    ASSERT_EQ(create(1, attr(1, {30, 2, 30, 30, 1000}), gop_attr(0, 2)), 0u);
    auto read = slot<read_fn>(RC_SLOT_READ_HW);
    auto copy = slot<copy_fn>(RC_SLOT_SET_STREAM_COPY);
    // The pattern 0xEE marks words of the statistics record that a call has not written.
    std::vector<u32> rb(RC_READBACK_WORDS, 0), frec(16, 0), srec(RC_STAT_REC_WORDS, 0xEE);
    rc_read_req req = {};
    req.frame_rec = frec.data();
    req.stat_rec = srec.data();
    rb[3568] = 1000;
    ASSERT_EQ(copy(0, 1), 0u);
    ASSERT_EQ(read(0, rb.data(), &req, 3), 0u);
    EXPECT_EQ(view(0).frame_bits, 16000u) << "one phase, doubled";
    for (u32 ph : {0u, 1u, 2u})
        ASSERT_EQ(read(0, rb.data(), &req, ph), 0u);
    // Phase 0 starts the sum anew, so the 16000 from the call before is gone: 3 phases * 1000
    // bytes * 8 * 2 = 48000.
    EXPECT_EQ(view(0).frame_bits, 48000u) << "each phase's bytes doubled";
    ASSERT_EQ(copy(0, 0), 0u);
    for (u32 ph : {0u, 1u, 2u})
        ASSERT_EQ(read(0, rb.data(), &req, ph), 0u);
    EXPECT_EQ(view(0).frame_bits, 24000u);
    // QP range over phases: the first phase after clearing takes its
    // minimum, later ones keep the smallest.
    const u32 mins[3] = {20, 18, 25}, maxs[3] = {30, 41, 35};
    for (u32 ph = 0; ph < 3; ph++) {
        rb[3788] = maxs[ph] << 8 | mins[ph];
        // 352 x 288 holds 1584 blocks of 8x8. Each phase adds 10 per block, so after three phases
        // the sum divided by the blocks is 30.
        rb[3787] = 1584 * 10;
        ASSERT_EQ(read(0, rb.data(), &req, ph), 0u);
        if (ph == 0) {
            EXPECT_EQ(req.min_qp, 0u) << "not answered before the last phase";
        }
    }
    EXPECT_EQ(req.min_qp, 18u);
    EXPECT_EQ(req.max_qp, 41u);
    EXPECT_EQ(frec[12], 30u) << "QP sum over the 8x8 blocks";
    // Histogram off: nothing added or copied.
    for (int k = 0; k < 52; k++)
        rb[3824 + k] = k + 1;
    rb[3570] = 7;
    rb[3571] = 9;
    rb[3184] = 11;
    rb[3185] = 0xFE000013;  // bits above 24 are not part of the value
    ASSERT_EQ(read(0, rb.data(), &req, 3), 0u);
    for (int k = 24; k < 76; k++)
        EXPECT_EQ(srec[k], 0xEEu) << k;
    EXPECT_EQ(srec[0], 7u);
    EXPECT_EQ(srec[1], 9u);
    EXPECT_EQ(srec[3], 11u) << "H.265: statistic 3 in word 3";
    EXPECT_EQ(srec[2], 0x13u);
    req.want_hist = 1;
    ASSERT_EQ(read(0, rb.data(), &req, 0), 0u);
    EXPECT_EQ(srec[24], 0xEEu) << "H.265 copies the histogram on final phases";
    ASSERT_EQ(read(0, rb.data(), &req, 2), 0u);
    // Twice the input shows that phase 0 was added to the running histogram although it was not
    // copied out.
    for (int k = 0; k < 52; k++)
        EXPECT_EQ(srec[24 + k], 2u * (k + 1)) << k;
    // H.264: its own words, histogram copied at every call.
    std::fill(srec.begin(), srec.end(), 0xEE);
    rb.assign(RC_READBACK_WORDS, 0);
    rb[3588] = 500;
    rb[3584] = 1;
    rb[3585] = 2;
    rb[3586] = 3;
    rb[3587] = 4;
    rb[3184] = 5;
    rb[3185] = 6;
    rb[3824] = 9;
    // Stream copy is switched on for the H.264 channel as well, so that 500 * 8 = 4000 below
    // proves it has no effect on the bit count there.
    ASSERT_EQ(copy(1, 1), 0u);
    ASSERT_EQ(read(1, rb.data(), &req, 0), 0u);
    EXPECT_EQ(srec[24], 9u);
    EXPECT_EQ(view(1).frame_bits, 4000u) << "no doubling for H.264";
    rb[6] = 1u << 12;
    ASSERT_EQ(read(1, rb.data(), &req, 3), 0u);
    // The inputs are all different, so a value taken from a neighbouring word would show. Records
    // 0 and 1 come from words 3587 and 3586, in reverse order.
    EXPECT_EQ(srec[0], 4u);
    EXPECT_EQ(srec[1], 3u);
    EXPECT_EQ(srec[2], 5u) << "H.264: statistic 3 in word 2";
    EXPECT_EQ(srec[3], 6u);
}

}  // namespace
