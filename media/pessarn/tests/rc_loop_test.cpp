// Closed loop on measured encoder bits: every decision of an H.265 channel
// is answered with the bytes libx265 spent on that frame at the QP the rate
// control chose (a committed table of three 352 x 288, 30 fps, 240-frame
// clips at every constant QP), through the readback words. The rates that
// result are printed beside libx265's own average and constrained rates on
// the same clips.
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "rc_fixture.h"

using namespace rctest;

namespace {

struct Table {
    std::map<std::string, std::vector<std::vector<u32>>> bytes;  // clip -> qp -> frame
    std::map<std::string, u32> own;                              // "clip mode kbps" -> kbit/s
    bool load(const char *path)
    {
        std::ifstream f(path);
        std::string line;
        while (std::getline(f, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            std::istringstream s(line);
            std::string a;
            s >> a;
            if (a == "rate") {
                std::string clip, mode;
                u32 kbps, got;
                s >> clip >> mode >> kbps >> got;
                own[clip + " " + mode + " " + std::to_string(kbps)] = got;
                continue;
            }
            u32 qp;
            s >> qp;
            std::vector<u32> v;
            u32 x;
            while (s >> x)
                v.push_back(x);
            auto &q = bytes[a];
            if (q.size() <= qp)
                q.resize(qp + 1);
            q[qp] = v;
        }
        return bytes.size() == 3;
    }
};

class PessarnLoop : public RcTest {
protected:
    // The rate of a clip at one constant QP over the frames from `skip`.
    static u32 rate_at(const Table &t, const std::string &clip, u32 qp, u32 skip)
    {
        const std::vector<u32> &v = t.bytes.at(clip).at(qp);
        u64 b = 0;
        for (size_t k = skip; k < v.size(); k++)
            b += 8ull * v[k];
        return (u32)(b * 30 / (v.size() - skip) / 1024);
    }
    // Runs the clip through a channel of `mode` and `words`; the average
    // rate in kbit/s over the frames after `skip`.
    u32 run(const Table &t, const std::string &clip, u32 mode, std::vector<u32> words)
    {
        const auto &q = t.bytes.at(clip);
        EXPECT_EQ(create(0, attr(mode, words), gop_attr(0, 2)), 0u);
        u64 bits = 0;
        u32 frames = 0, skip = 30 * words[1];
        std::vector<u32> pic(128, 0), fp(32, 0), rb(RC_READBACK_WORDS, 0), frec(16), srec(RC_STAT_REC_WORDS);
        pic[0] = 352;
        pic[1] = 288;
        u32 prev = RC_FRAME_NONE;
        for (u32 k = 0; k < 240; k++) {
            pic[58] = 2 * k;
            for (int pass = 0; pass < 4; pass++) {
                rc_frame_start_in in = {pic.data(), nullptr, prev};
                rc_frame_start_out so;
                EXPECT_EQ(slot<start_fn>(RC_SLOT_START_ONE_FRAME)(0, &in, &so), 0u);
                prev = so.frame_type;
                rc_frame_decide_in din = {0, fp.data(), so.frame_type, 0, 0};
                rc_frame_decide_out dout;
                EXPECT_EQ(slot<decide_fn>(RC_SLOT_START_ONE_FRAME2)(0, &din, &dout), 0u);
                u32 regs[RC_REG_IMAGE_WORDS] = {}, req = 0xFF;
                EXPECT_EQ(slot<cfg_fn>(RC_SLOT_CONFIG_HW)(0, regs, &req), 0u);
                u32 qp = (regs[19] >> 10) & 0x3F;
                u32 b = q.at(qp).at(k);
                rb[3568] = b;
                rb[3787] = qp * 1584;
                rb[3788] = qp << 8 | qp;
                rc_read_req rq = {};
                rq.frame_rec = frec.data();
                rq.stat_rec = srec.data();
                EXPECT_EQ(slot<read_fn>(RC_SLOT_READ_HW)(0, rb.data(), &rq, 3), 0u);
                rc_frame_result res = {};
                res.encode_state = 0xFF;
                res.buf_size = 1 << 20;
                rc_frame_end_out eo = {};
                EXPECT_EQ(slot<end_fn>(RC_SLOT_END_ONE_FRAME)(0, &res, &eo), 0u);
                if (eo.verdict == RC_VERDICT_REENCODE)
                    continue;
                if (k >= skip) {
                    bits += eo.verdict == RC_VERDICT_ACCEPT ? 8ull * b : 0;
                    frames++;
                }
                break;
            }
        }
        EXPECT_EQ(slot<chn_fn>(RC_SLOT_DESTROY_CHN)(0), 0u);
        return frames ? (u32)(bits * 30 / frames / 1024) : 0;
    }
};

TEST_F(PessarnLoop, RatesOnLibx265Bits)
{
    Table t;
    ASSERT_TRUE(t.load(RC_X265_BITS)) << RC_X265_BITS;
    const char *clips[] = {"testsrc2", "mandelbrot", "smptebars"};
    for (const char *clip : clips) {
        for (u32 kbps : {200u, 400u, 800u}) {
            u32 cbr = run(t, clip, 11, {30, 2, 30, 30, kbps});
            std::printf("%-10s %4u kbit/s: CBR %4u | libx265 ABR %4u CBR %4u\n", clip, kbps, cbr,
                        t.own[std::string(clip) + " abr " + std::to_string(kbps)],
                        t.own[std::string(clip) + " cbr " + std::to_string(kbps)]);
            // A still clip cannot reach every target: at the lowest QP the
            // channel allows (10) it spends what the clip gives there.
            u32 reach = rate_at(t, clip, 10, 60);
            u32 goal = kbps < reach ? kbps : reach;
            EXPECT_GE(cbr * 10, goal * 9) << clip << " CBR " << kbps << " (reachable " << reach << ")";
            EXPECT_LE(cbr * 10, kbps * 11) << clip << " CBR " << kbps;
            for (u32 mode : {12u, 13u, 14u}) {
                u32 r = run(t, clip, mode, {30, 2, 30, 30, kbps});
                std::printf("%-10s %4u kbit/s max: mode %u %4u\n", clip, kbps, mode, r);
                EXPECT_LE(r * 100, kbps * 105) << clip << " mode " << mode;
            }
            u32 r = run(t, clip, 15, {30, 2, 30, 30, kbps, 4, 4, kbps * 3 / 4, 0});
            std::printf("%-10s %4u kbit/s max: CVBR %4u (long-term max %u)\n", clip, kbps, r, kbps * 3 / 4);
            EXPECT_LE(r * 100, kbps * 105) << clip << " CVBR";
            EXPECT_LE(r, kbps * 3 / 4) << clip << " CVBR long-term average";
        }
    }
    u32 still = run(t, "smptebars", 13, {30, 2, 30, 30, 800});
    u32 moving = run(t, "testsrc2", 13, {30, 2, 30, 30, 800});
    std::printf("AVBR 800 kbit/s: smptebars %u, testsrc2 %u\n", still, moving);
    EXPECT_LT(still, moving) << "AVBR spends less on a still picture";
}

}  // namespace
