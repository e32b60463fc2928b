// What the rate-control tests share: the media stack with the rate-control
// module loaded over it, typed access to its export table, attribute
// builders and a frame driver that runs slots 3 to 8 for one frame with a
// readback image carrying the frame's bytes.
#ifndef MEDIA_PESSARN_TESTS_RC_FIXTURE_H
#define MEDIA_PESSARN_TESTS_RC_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "media_fixture.h"
#include "pessarn.h"

namespace rctest {

using create_fn = u32(u32, rc_create_info *);
using chn_fn = u32(u32);
using start_fn = u32(u32, rc_frame_start_in *, rc_frame_start_out *);
using decide_fn = u32(u32, rc_frame_decide_in *, rc_frame_decide_out *);
using cfg_fn = u32(u32, u32 *, u32 *);
using read_fn = u32(u32, const u32 *, rc_read_req *, u32);
using copy_fn = u32(u32, u32);
using end_fn = u32(u32, rc_frame_result *, rc_frame_end_out *);
using set_attr_fn = u32(u32, rc_attr_record *, u32);
using check_param_fn = u32(venc_rc_param *, rc_user_attr *, rc_gop_attr *);
using param_fn = u32(u32, venc_rc_param *);
using idr_fn = u32(u32, u32);
using u32p_fn = u32(u32, u32 *);
using mod_param_fn = u32(void *, u32, u32 *);
using mod_reset_fn = u32(void *, u32);
using alloc_fn = u32(u32, rc_attr_record *);
using check_attr_fn = u32(u32, rc_user_attr *, rc_gop_attr *);

// A user attribute: mode, then words 1..9.
inline rc_user_attr attr(u32 mode, std::vector<u32> words)
{
    rc_user_attr a = {};
    a.rc_mode = mode;
    for (size_t k = 0; k < words.size() && k < 9; k++)
        a.w[k] = words[k];
    return a;
}
inline rc_gop_attr gop_attr(u32 mode, s32 a = 0, s32 b = 0, s32 c = 0)
{
    rc_gop_attr g = {};
    g.gop_mode = mode;
    g.w[0] = a;
    g.w[1] = b;
    g.w[2] = c;
    return g;
}
inline u32 frac(u32 frames, u32 secs) { return secs << 16 | frames; }
inline u32 *pw(venc_rc_param &p, u32 w) { return reinterpret_cast<u32 *>(&p) + w; }

// What one frame through slots 3 to 8 gave.
struct FrameOut {
    rc_frame_start_out start = {};
    rc_frame_decide_out decide = {};
    rc_frame_end_out end = {};
    u32 regs[RC_REG_IMAGE_WORDS] = {};
    bool skipped = false;
    u32 rc_end = 0;
};

class RcTest : public mediatest::MediaTest {
protected:
    void SetUp() override
    {
        mediatest::MediaTest::SetUp();
        ASSERT_EQ(sim_module_load("pessarn"), 0);
        loaded_.push_back("pessarn");
    }
    // The layer's checks (sleeping or allocating under a spin lock, lock
    // order) stay silent in every test.
    void TearDown() override
    {
        EXPECT_EQ(simtest::g_bugs.load(), 0);
        mediatest::MediaTest::TearDown();
    }
    template <typename F>
    F *slot(int s)
    {
        return media_slot(QM_ID_RC, s, static_cast<F *>(nullptr));
    }
    u32 create(u32 chn, rc_user_attr ua, rc_gop_attr ga, u32 w = 352, u32 h = 288, venc_rc_param *out = nullptr,
               u32 word8 = 1)
    {
        venc_rc_param p = {};
        rc_create_info info = {&ua, &ga, w, h, out ? out : &p, word8};
        return slot<create_fn>(RC_SLOT_CREATE_CHN)(chn, &info);
    }
    struct rc_test_view view(u32 chn)
    {
        struct rc_test_view v = {};
        EXPECT_EQ(SIM_EXPORT(rc_test_view)(chn, &v), 0);
        return v;
    }
    // Runs one frame: sequence number `seq`, `bytes` of stream read back in
    // one phase, encode state 0xFF unless stated.
    FrameOut frame(u32 chn, u32 seq, u32 bytes, u32 payload, u32 overflow = 0, u32 buf_size = 1u << 20,
                   u32 lost_int = 0, u32 req_qp = 0xFF, u8 encode_state = 0xFF)
    {
        return frame_of(chn, seq, [bytes](u32) { return bytes; }, payload, overflow, buf_size, lost_int, req_qp,
                        encode_state);
    }
    // The same with the bytes read back chosen from the frame's target.
    FrameOut frame_of(u32 chn, u32 seq, const std::function<u32(u32 target)> &bytes_of, u32 payload,
                      u32 overflow = 0, u32 buf_size = 1u << 20, u32 lost_int = 0, u32 req_qp = 0xFF,
                      u8 encode_state = 0xFF)
    {
        FrameOut o;
        std::vector<u32> pic(128, 0);
        pic[0] = width_;
        pic[1] = height_;
        pic[58] = seq;
        rc_frame_start_in in = {pic.data(), nullptr, prev_type_};
        EXPECT_EQ(slot<start_fn>(RC_SLOT_START_ONE_FRAME)(chn, &in, &o.start), 0u);
        if (o.start.frame_type == RC_FRAME_SKIP) {
            o.skipped = true;
            return o;
        }
        prev_type_ = o.start.frame_type;
        std::vector<u32> fparam(32, 0);
        rc_frame_decide_in din = {0, fparam.data(), o.start.frame_type, 0, 0};
        EXPECT_EQ(slot<decide_fn>(RC_SLOT_START_ONE_FRAME2)(chn, &din, &o.decide), 0u);
        EXPECT_EQ(slot<cfg_fn>(RC_SLOT_CONFIG_HW)(chn, o.regs, &req_qp), 0u);
        std::vector<u32> rb(RC_READBACK_WORDS, 0);
        rb[payload == 265 ? 3568 : 3588] = bytes_of(view(chn).target);
        std::vector<u32> frec(16, 0), srec(RC_STAT_REC_WORDS, 0);
        rc_read_req req = {};
        req.frame_rec = frec.data();
        req.stat_rec = srec.data();
        EXPECT_EQ(slot<read_fn>(RC_SLOT_READ_HW)(chn, rb.data(), &req, 3), 0u);
        rc_frame_result res = {};
        res.encode_state = encode_state;
        res.lost_int = lost_int;
        res.overflow = overflow;
        res.buf_size = buf_size;
        o.rc_end = slot<end_fn>(RC_SLOT_END_ONE_FRAME)(chn, &res, &o.end);
        return o;
    }
    static std::string slurp(const char *path) { return read_file(path); }
    u32 width_ = 352, height_ = 288;
    u32 prev_type_ = RC_FRAME_NONE;
};

}  // namespace rctest

#endif
