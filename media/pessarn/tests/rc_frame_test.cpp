// Rate-control per-frame flow: frame-rate control, lost frames from
// sequence jumps, lost interrupts, GOP frame types per GOP mode, the
// FIXQP, QPMAP and caller-value decisions, the super-frame cap and the
// overflow re-encode.
#include <random>

#include "rc_fixture.h"

using namespace rctest;

namespace {

class PessarnFrame : public RcTest {
protected:
    u32 seq_ = 0;
    // Steps the sequence number by 2 before each frame, the distance at which no frame counts as
    // lost. The first frame of a test therefore carries number 2.
    FrameOut next(u32 chn, u32 bytes = 3000, u32 payload = 265) { return frame(chn, seq_ += 2, bytes, payload); }
};

TEST_F(PessarnFrame, FrameRateControlPatterns)
{
    // The target rate is a plain number or a fraction from frac(). 30 to 25 drops one frame in
    // six, and 15 frames in 2 seconds is 7.5 per second, which keeps one in four of 30. The first
    // frame is encoded in every pattern.
    struct {
        u32 src, dst;
        const char *pattern;  // E encoded, . dropped
    } rows[] = {
        {60, 30, "E.E.E.E.E.E."},
        {30, 15, "E.E.E.E.E.E."},
        {30, 25, "E.EEEEE.EEEEE.EEEE"},
        {30, 30, "EEEEEEEEE"},
        {30, frac(15, 2), "E...E...E...E..."},
        {30, frac(1, 1), "E............................."},
    };
    for (auto &r : rows) {
        ASSERT_EQ(create(0, attr(11, {30, 2, r.src, r.dst, 1000}), gop_attr(0, 2)), 0u);
        std::string got;
        for (size_t k = 0; k < strlen(r.pattern); k++)
            got += next(0).skipped ? '.' : 'E';
        EXPECT_EQ(got, r.pattern) << r.src << "/" << r.dst;
        // Each row needs a new channel, because the frame-rate accumulator carries over from frame
        // to frame and would shift the next pattern.
        ASSERT_EQ(slot<chn_fn>(RC_SLOT_DESTROY_CHN)(0), 0u);
    }
}

TEST_F(PessarnFrame, SequenceJumpsCountLostFrames)
{
    // One frame is two sequence steps, so a forward jump loses jump / 2 - 1 frames: 6 loses 2, and
    // the odd step 3 rounds down to none. A repeated number loses none. A jump backwards wraps as
    // unsigned and gives 960 whatever its size.
    struct {
        u32 jump;
        u32 lost;
    } rows[] = {{2, 0}, {3, 0}, {4, 1}, {6, 2}, {0, 0}, {(u32)-2, 960}, {(u32)-960, 960}};
    for (auto &r : rows) {
        ASSERT_EQ(create(0, attr(11, {30, 2, 30, 30, 1000}), gop_attr(0, 2)), 0u);
        frame(0, 100, 3000, 265);
        // Read after the first frame, so the difference below holds just the second frame and the
        // periods lost before it.
        u32 enc = view(0).enc_cnt;
        frame(0, 100 + r.jump, 3000, 265);
        // At 30 of 30 frames every lost frame counts as one encoded period.
        EXPECT_EQ(view(0).enc_cnt - enc, r.lost + 1) << r.jump;
        ASSERT_EQ(slot<chn_fn>(RC_SLOT_DESTROY_CHN)(0), 0u);
    }
    // With the insert-frame flag no frame is lost.
    ASSERT_EQ(create(0, attr(11, {30, 2, 30, 30, 1000}), gop_attr(0, 2)), 0u);
    frame(0, 100, 3000, 265);
    // The step from 100 to 140 would otherwise count 40 / 2 - 1 = 19 lost frames. With the flag
    // set beforehand the counter moves by one.
    ASSERT_EQ(slot<idr_fn>(RC_SLOT_INSERT_FRM)(0, 1), 0u);
    u32 enc = view(0).enc_cnt;
    frame(0, 140, 3000, 265);
    EXPECT_EQ(view(0).enc_cnt - enc, 1u);
}

TEST_F(PessarnFrame, LostInterruptRestoresCountersAndReencodes)
{
    gate_all(7);
    ASSERT_EQ(create(0, attr(11, {30, 2, 30, 24, 1000}), gop_attr(0, 2)), 0u);
    for (int k = 0; k < 3; k++)
        next(0);
    struct rc_test_view before = view(0);
    // The number is stepped by hand and passed to frame() directly, since next() would advance it
    // again and the same frame has to be sent twice.
    seq_ += 2;
    FrameOut f = frame(0, seq_, 3000, 265, 0, 1 << 20, 1);
    // At 24 of 30 frames some are dropped, and a dropped frame returns before the end slot. This
    // makes sure the fourth one really reached it.
    ASSERT_FALSE(f.skipped);
    EXPECT_EQ(f.end.verdict, (u32)RC_VERDICT_REENCODE);
    EXPECT_TRUE(sim_printk_contains("device:0 chnl:0, lost interruption, reencode frame."));
    struct rc_test_view after = view(0);
    // The start slot had already counted this frame. Its counters must return to the values before
    // it, or the second try would be counted twice and could get another frame-rate decision.
    EXPECT_EQ(after.frc_acc, before.frc_acc);
    EXPECT_EQ(after.enc_cnt, before.enc_cnt);
    EXPECT_EQ(after.in_cnt, before.in_cnt);
    EXPECT_EQ(after.frame_state, 1u);
    // The same frame again is encoded.
    FrameOut g = frame(0, seq_, 3000, 265);
    EXPECT_FALSE(g.skipped);
    EXPECT_EQ(g.end.verdict, (u32)RC_VERDICT_ACCEPT);
}

TEST_F(PessarnFrame, FrameTypesPerGopMode)
{
    // Each row runs past one full GOP so that the start of the next one shows. In the mode 2 row,
    // w[0] = 8 with a GOP of 4 puts type 5 at frames 0 and 8 and type 6 at frame 4, while mode 3
    // has type 0 at both frames 0 and 4.
    struct {
        rc_gop_attr g;
        u32 gop;
        std::vector<u32> types;
    } rows[] = {
        {gop_attr(0, 2), 4, {0, 1, 1, 1, 0, 1}},
        {gop_attr(1, 3, 2, 2), 8, {0, 1, 7, 8, 1, 7, 8, 1, 0}},
        {gop_attr(1, 0, 2, 2), 4, {0, 1, 7, 7, 0}},
        {gop_attr(2, 8, 2, 2), 4, {5, 1, 7, 7, 6, 7, 7, 7, 5}},
        {gop_attr(3, 8, 2, 2), 4, {0, 1, 7, 7, 0, 1}},
        {gop_attr(4, 2, 1, 2), 7, {0, 4, 4, 1, 4, 4, 1, 0}},
        {gop_attr(5, 2, 1, 2), 4, {0, 1, 1, 1, 0}},
    };
    for (auto &r : rows) {
        ASSERT_EQ(create(0, attr(11, {r.gop, 2, 30, 30, 1000}), r.g), 0u);
        std::vector<u32> got;
        for (size_t k = 0; k < r.types.size(); k++)
            got.push_back(next(0).start.frame_type);
        EXPECT_EQ(got, r.types) << "gop mode " << r.g.gop_mode;
        ASSERT_EQ(slot<chn_fn>(RC_SLOT_DESTROY_CHN)(0), 0u);
        // The driver passes prev_type_ to the start slot as the type of the previous frame. A new
        // channel has none, so the last row's type must not leak into it.
        prev_type_ = RC_FRAME_NONE;
    }
}

TEST_F(PessarnFrame, FixqpQpmapAndCallerValues)
{
    // The GOP is 4 frames long: QP 22 belongs to frames 0 and 4, which open a GOP, and 33 to the
    // three between.
    ASSERT_EQ(create(0, attr(16, {4, 30, 30, 22, 33, 0}), gop_attr(0, 2)), 0u);
    std::vector<u32> qps;
    for (int k = 0; k < 5; k++) {
        FrameOut f = next(0);
        // The start QP sits in bits 10 to 15 of word 19 and the minimum QP in the low six bits of
        // word 20. With a fixed QP the two must agree.
        EXPECT_EQ(f.regs[20] & 0x3F, (f.regs[19] >> 10) & 0x3F) << "minimum = start";
        EXPECT_EQ(f.regs[17], 0u) << "no target";
        qps.push_back((f.regs[19] >> 10) & 0x3F);
    }
    EXPECT_EQ(qps, (std::vector<u32>{22, 33, 33, 33, 22}));

    ASSERT_EQ(create(1, attr(17, {30, 2, 30, 30, 1}), gop_attr(0, 2)), 0u);
    std::vector<u32> pic(128, 0);
    pic[0] = 352;
    pic[1] = 288;
    // The slots are called directly here because frame() passes a zeroed parameter block, and this
    // part needs values of its own in it.
    rc_frame_start_in in = {pic.data(), nullptr, RC_FRAME_NONE};
    rc_frame_start_out so;
    ASSERT_EQ(slot<start_fn>(RC_SLOT_START_ONE_FRAME)(1, &in, &so), 0u);
    std::vector<u32> fp(32, 0);
    fp[2] = 1;
    fp[3] = 37;
    rc_frame_decide_in din = {0, fp.data(), so.frame_type, 1, 0};
    rc_frame_decide_out dout;
    ASSERT_EQ(slot<decide_fn>(RC_SLOT_START_ONE_FRAME2)(1, &din, &dout), 0u);
    EXPECT_EQ(dout.start_qp, 37u) << "the frame's own QP";
    u32 regs[64] = {}, req = 0xFF;
    ASSERT_EQ(slot<cfg_fn>(RC_SLOT_CONFIG_HW)(1, regs, &req), 0u);
    // The range is open although the frame has a single QP: the maximum 51 is in the high byte and
    // the minimum 0 in the low one.
    EXPECT_EQ(regs[20] & 0xFFFF, (51u << 8) | 0u) << "range 0 to 51";
    EXPECT_EQ(regs[21], (1u << 2) | (1u << 4)) << "the attribute's QP-map mode";
    EXPECT_EQ((regs[15] >> 16) & 3, 3u);

    // The caller's own values.
    ASSERT_EQ(create(2, attr(11, {30, 2, 30, 30, 1000}), gop_attr(0, 2)), 0u);
    ASSERT_EQ(slot<start_fn>(RC_SLOT_START_ONE_FRAME)(2, &in, &so), 0u);
    std::vector<u32> own(32, 0);
    // Word 17 goes with the values in 18 to 21, which come back below as target, start QP, maximum
    // and minimum QP. They must reach the registers unaltered, in place of what the rate control
    // would work out.
    own[17] = 1;
    own[18] = 123456;
    own[19] = 33;
    own[20] = 40;
    own[21] = 20;
    rc_frame_decide_in d2 = {0, own.data(), so.frame_type, 0, 0};
    ASSERT_EQ(slot<decide_fn>(RC_SLOT_START_ONE_FRAME2)(2, &d2, &dout), 0u);
    EXPECT_EQ(dout.start_qp, 33u);
    EXPECT_EQ(dout.pb_mode, 0u);
    ASSERT_EQ(slot<cfg_fn>(RC_SLOT_CONFIG_HW)(2, regs, &req), 0u);
    EXPECT_EQ(regs[17], 123456u);
    EXPECT_EQ(regs[20] & 0xFFFF, (40u << 8) | 20u);
}

TEST_F(PessarnFrame, SuperFrameCapAndOverflowReencode)
{
    ASSERT_EQ(create(0, attr(11, {30, 2, 30, 30, 4000}), gop_attr(0, 2)), 0u);
    next(0, 20000);
    next(0, 20000);
    // The frame that follows is the third of a GOP of 30, so the 900000 for the GOP's first frame
    // does not apply and 16000 does. At 4000 kbit/s and 30 frames the average share is some 133000
    // bits, well above the cap, so the target becomes 16000 - 1000 = 15000.
    SIM_EXPORT(rc_test_set_super_frame)(0, 1, 900000, 16000, 16000, 2);
    FrameOut f = next(0, 20000);
    EXPECT_EQ(f.regs[17], 16000u - 1000u) << "T - T / 16";
    SIM_EXPORT(rc_test_set_super_frame)(0, 1, 900000, 16000, 16000, 1);
    f = next(0, 20000);
    EXPECT_GT(f.regs[17], 16000u) << "bit rate first: no cap";
    // Switches the super-frame handling off so that the re-encodes below come from the overflow
    // alone.
    SIM_EXPORT(rc_test_set_super_frame)(0, 0, 500000, 500000, 500000, 1);
    // A frame twice the size of its stream buffer with the target below it.
    u32 target = next(0, 20000).regs[17];
    (void)target;
    std::vector<u32> pic(128, 0);
    pic[0] = 352;
    pic[1] = 288;
    pic[58] = seq_ += 2;
    rc_frame_start_in in = {pic.data(), nullptr, RC_FRAME_P};
    rc_frame_start_out so;
    ASSERT_EQ(slot<start_fn>(RC_SLOT_START_ONE_FRAME)(0, &in, &so), 0u);
    std::vector<u32> fp(32, 0);
    rc_frame_decide_in din = {0, fp.data(), so.frame_type, 0, 0};
    rc_frame_decide_out dout;
    ASSERT_EQ(slot<decide_fn>(RC_SLOT_START_ONE_FRAME2)(0, &din, &dout), 0u);
    // Must be read between the decide and end slots: decide sets this frame's target and end
    // lowers it on an overflow.
    u32 t = view(0).target;
    rc_frame_result res = {};
    res.encode_state = 0xFF;
    res.overflow = 200;
    res.buf_size = t;  // target below 8 x the buffer
    rc_frame_end_out eo = {};
    ASSERT_EQ(slot<end_fn>(RC_SLOT_END_ONE_FRAME)(0, &res, &eo), 0u);
    EXPECT_EQ(eo.verdict, (u32)RC_VERDICT_REENCODE);
    // With an overflow of 200 the target shrinks by 100 / 210, so 100000 would become 47619. The
    // product is taken in 64 bits because in 32 it would wrap for targets above about 42.9
    // million.
    EXPECT_EQ(view(0).target, (u32)((u64)t * 100 / 210));
    EXPECT_EQ(view(0).reenc_cnt, 1u);
    EXPECT_EQ(view(0).frame_state, 3u);
    // After max_reencode_times (2) the same overflow discards the frame.
    for (int k = 0; k < 2; k++) {
        // `in` still points at the same picture, so the sequence number does not change. The first
        // pass is the second re-encode and uses up the limit of 2, and the second pass meets the
        // limit and gets the discard verdict checked below.
        ASSERT_EQ(slot<start_fn>(RC_SLOT_START_ONE_FRAME)(0, &in, &so), 0u);
        ASSERT_EQ(slot<decide_fn>(RC_SLOT_START_ONE_FRAME2)(0, &din, &dout), 0u);
        EXPECT_LE(dout.start_qp, 51u);
        ASSERT_EQ(slot<end_fn>(RC_SLOT_END_ONE_FRAME)(0, &res, &eo), 0u);
    }
    EXPECT_EQ(eo.verdict, (u32)RC_VERDICT_DISCARD);
    EXPECT_EQ(view(0).frame_state, 2u);
}

TEST_F(PessarnFrame, StreamBufferFullDiscards)
{
    gate_all(7);
    ASSERT_EQ(create(0, attr(1, {30, 2, 30, 30, 1000}), gop_attr(0, 2)), 0u);
    // The last argument, encode state 0x01, is what leads to the discard here; overflow and lost
    // interrupt are both 0.
    FrameOut f = frame(0, seq_ += 2, 3000, 96, 0, 1 << 20, 0, 0xFF, 0x01);
    EXPECT_EQ(f.end.verdict, (u32)RC_VERDICT_DISCARD);
    EXPECT_TRUE(sim_printk_contains("stream buffer full!"));
    // AdvSmartP BG frame error states.
    ASSERT_EQ(create(1, attr(11, {4, 2, 30, 30, 1000}), gop_attr(3, 8, 2, 2)), 0u);
    std::vector<u32> pic(128, 0);
    pic[0] = 352;
    pic[1] = 288;
    rc_frame_start_in in = {pic.data(), nullptr, RC_FRAME_NONE};
    rc_frame_start_out so;
    ASSERT_EQ(slot<start_fn>(RC_SLOT_START_ONE_FRAME)(1, &in, &so), 0u);
    std::vector<u32> fp(32, 0);
    // The type passed is RC_FRAME_BG and not the one the start slot returned, so that the end
    // calls below take the path for a BG frame.
    rc_frame_decide_in din = {0, fp.data(), RC_FRAME_BG, 0, 0};
    rc_frame_decide_out dout;
    ASSERT_EQ(slot<decide_fn>(RC_SLOT_START_ONE_FRAME2)(1, &din, &dout), 0u);
    rc_frame_result res = {};
    rc_frame_end_out eo = {};
    res.encode_state = 0x04;
    EXPECT_EQ(slot<end_fn>(RC_SLOT_END_ONE_FRAME)(1, &res, &eo), (u32)-1);
    EXPECT_TRUE(sim_printk_contains("decompress the BG image error, en_code_state 0x4. "));
    res.encode_state = 0x0E;
    EXPECT_EQ(slot<end_fn>(RC_SLOT_END_ONE_FRAME)(1, &res, &eo), (u32)-1);
    EXPECT_TRUE(sim_printk_contains("device 0 chn 1: en_code_state 0xe err."));
    // All three end calls belong to the one frame started above. States 0x04 and 0x0E fail with
    // -1, while 0x00 succeeds and asks for a re-encode, so the verdict is looked at only here.
    res.encode_state = 0x00;
    EXPECT_EQ(slot<end_fn>(RC_SLOT_END_ONE_FRAME)(1, &res, &eo), 0u);
    EXPECT_TRUE(sim_printk_contains("REENCODE the BG image !"));
    EXPECT_EQ(eo.verdict, (u32)RC_VERDICT_REENCODE);
}

}  // namespace

namespace {

// Long random runs keep the decision inside its documented ranges on every
// frame: accumulator, start QP within the range handed to the hardware,
// buffer level, ring fill, QVBR percent, CVBR rate ratio and its step.
TEST_F(PessarnFrame, LongRandomRunsKeepTheInvariants)
{
    // The constant seed makes every run draw the same numbers, so a failure repeats. All modes
    // share the generator: one draw more or less changes every run after it.
    std::mt19937 rng(20240611);
    const u32 modes[] = {1, 2, 3, 4, 5, 11, 12, 13, 14, 15};
    for (u32 mode : modes) {
        for (u32 gm = 0; gm < 6; gm++) {
            u32 br = 300 + (u32)(rng() % 4000);
            std::vector<u32> words = {30, 1 + (u32)(rng() % 5), 30, 30, br};
            if (mode % 10 == 5)
                words = {30, 2, 30, 30, br, 1 + (u32)(rng() % 4), 1 + (u32)(rng() % 4), br / 2 + 1, br / 4};
            rc_gop_attr g = gm == 0   ? gop_attr(0, 2)
                            : gm == 1 ? gop_attr(1, 5, 2, 2)
                            : gm <= 3 ? gop_attr(gm, 60, 2, 2)
                                      : gop_attr(gm, 2, 1, 2);
            ASSERT_EQ(create(0, attr(mode, words), g), 0u);
            u32 payload = mode > 10 ? 265 : 96;
            u32 prev_ratio = 1024;
            s64 e = 0;
            if (mode % 10 == 5) {
                // Upper limit of the CVBR ratio, where 1024 stands for 1.0: seven eighths of the
                // bit rate over words[7]. For br = 2000, words[7] is 1001 and the limit is 1024 *
                // 1792000 / 1025024 = 1790.
                u64 mx = (u64)br << 10, lt = (u64)words[7] << 10;
                e = (s64)(1024 * (mx - mx / 8) / lt);
            }
            for (int k = 0; k < 1500; k++) {
                // About one frame in twenty is a burst of 20000 to 219999 bytes; the others have
                // 200 to 15199. Together with the rare overflows and small buffers this also
                // drives the re-encode and discard paths.
                u32 bytes = rng() % 100 < 5 ? 20000 + rng() % 200000 : 200 + rng() % 15000;
                u32 ov = rng() % 100 < 2 ? 100 + rng() % 100 : 0;
                FrameOut f = frame(0, seq_ += 2, bytes, payload, ov, 20000 + rng() % 100000);
                if (rng() % 200 == 0)
                    slot<idr_fn>(RC_SLOT_REQUEST_IDR)(0, rng() % 2);
                struct rc_test_view v = view(0);
                ASSERT_LE(v.acc, 10368u);
                ASSERT_LE(v.level, v.size);
                ASSERT_LE(v.bits_count, v.bits_len);
                ASSERT_LE(v.frame_count, 240u);
                // A skipped frame never reaches the register slot, so its image is all zero and
                // the QP checks would hold without testing anything.
                if (!f.skipped) {
                    u32 sq = (f.regs[19] >> 10) & 0x3F, mn = f.regs[20] & 0x3F, mx = (f.regs[20] >> 8) & 0x3F;
                    ASSERT_LE(mn, sq) << mode << " " << gm << " frame " << k;
                    ASSERT_LE(sq, mx) << mode << " " << gm << " frame " << k;
                }
                if (mode % 10 == 4) {
                    ASSERT_GE(v.still_percent, 100u);
                    ASSERT_GE(v.qvbr_step, -3);
                    ASSERT_LE(v.qvbr_step, 6);
                }
                if (mode % 10 == 5) {
                    ASSERT_GE(v.cvbr_ratio, 768u);
                    // The limit can fall below 1.0 when words[7] is close to the bit rate, so 1024
                    // is the least upper bound allowed.
                    ASSERT_LE((s64)v.cvbr_ratio, e > 1024 ? e : 1024);
                    // Both sides are made signed first, since a falling ratio would wrap in
                    // unsigned arithmetic. With at most 16 per frame, going from 1024 down to 768
                    // takes 16 frames or more.
                    s64 step = (s64)v.cvbr_ratio - (s64)prev_ratio;
                    ASSERT_LE(step < 0 ? -step : step, 16);
                    prev_ratio = v.cvbr_ratio;
                }
            }
            ASSERT_EQ(slot<chn_fn>(RC_SLOT_DESTROY_CHN)(0), 0u);
            prev_type_ = RC_FRAME_NONE;
        }
    }
}

}  // namespace

namespace {

// A frame whose bits equal its target adds no frame term, in every mode
// that has one and for both payloads. The bits read back are 8 x bytes, so
// the frames answer each target with its nearest byte count (rounding up and
// down in turn): exactly the target where it is a multiple of 8, slightly
// off otherwise, and now and then far off so that the term is seen to work.
TEST_F(PessarnFrame, ZeroFrameTermAtBitsEqualToTarget)
{
    for (u32 mode : {1u, 2u, 3u, 4u, 5u, 11u, 12u, 13u, 14u, 15u}) {
        std::vector<u32> words = {30, 2, 30, 30, 1000};
        if (mode % 10 == 5)
            words = {30, 2, 30, 30, 2000, 3, 5, 1000, 200};
        ASSERT_EQ(create(0, attr(mode, words), gop_attr(0, 2)), 0u);
        u32 payload = mode > 10 ? 265 : 96;
        int exact = 0, above = 0, below = 0;
        u32 last_target = 0, last_bits = 0;
        for (int k = 0; k < 200; k++) {
            u32 target = 0;
            FrameOut f = frame_of(
                0, seq_ += 2,
                [&](u32 t) {
                    // The driver calls this between the register and readback slots, when the
                    // target of the frame is already decided. It is kept for the comparison in the
                    // next round.
                    target = t;
                    if (k % 25 == 7)
                        return t / 8 * 3;  // far above
                    if (k % 25 == 19)
                        return t / 8 / 3;  // far below
                    // For a target of 1003, even frames return 125 bytes (1000 bits) and odd ones
                    // 126 (1008 bits). For 1000 both return 125 bytes, an exact hit.
                    return (t + (k % 2 ? 7 : 0)) / 8;
                },
                payload);
            ASSERT_FALSE(f.skipped);
            ASSERT_EQ(f.end.verdict, (u32)RC_VERDICT_ACCEPT) << mode << " frame " << k;
            s32 fterm = view(0).terms[0];
            // From the third frame on each decision comes from the
            // previous frame's bits and target.
            if (k >= 2) {
                // Small misses caused by rounding fall through all three branches, because the
                // sign of the term is only demanded for clear deviations.
                if (last_bits == last_target) {
                    EXPECT_EQ(fterm, 0) << "mode " << mode << " frame " << k << " target " << last_target;
                    exact++;
                } else if (last_bits > last_target + last_target / 2) {
                    EXPECT_GT(fterm, 0) << "mode " << mode << " frame " << k;
                    above++;
                } else if (last_bits < last_target / 2) {
                    EXPECT_LT(fterm, 0) << "mode " << mode << " frame " << k;
                    below++;
                }
            }
            last_target = target;
            // Repeats the formula of the callback above, times 8 for bits. The two must change
            // together, or the exact hits would be judged against the wrong size.
            last_bits = 8 * (u32)(k % 25 == 7 ? target / 8 * 3 : k % 25 == 19 ? target / 8 / 3
                                                                               : (target + (k % 2 ? 7 : 0)) / 8);
        }
        // Without these counts the test could pass having compared nothing. Frames 7, 32 and so on
        // up to 182 are far above, eight in 200, and as many are far below, so four of each leaves
        // room.
        EXPECT_GE(exact, 10) << "mode " << mode;
        EXPECT_GE(above, 4) << "mode " << mode;
        EXPECT_GE(below, 4) << "mode " << mode;
        ASSERT_EQ(slot<chn_fn>(RC_SLOT_DESTROY_CHN)(0), 0u);
        prev_type_ = RC_FRAME_NONE;
    }
}

}  // namespace
