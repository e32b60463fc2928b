// Video channels of two VFs decoding at once on the firmware model's video
// cores, in real time, while the host sets another VF up and takes it down
// (its core changes hands between it and the physical function meanwhile).
#include <array>
#include <atomic>
#include <memory>
#include <thread>

#include "vdec_image_fixture.h"
#include "vdec_vf_fixture.h"

namespace {

using vdecimage::RefFrame;
using vdecvf::VfRec;

constexpr u32 kCores = 12;  // video decoding cores of the stack's chip (type 0)

class VdecVfVideoConcurrent : public vdecvf::VdecVfOn<vdecimage::VdecImageTest> {
protected:
    static u32 core_pictures(u32 core) { return SIM_EXPORT(tarnwyn_core_pictures)(0, core); }
    // One channel's user: a process bound to its VF, its units and their
    // framemd5 lines, and the pictures' hashes as fetched.
    struct Chan {
        VfUser u;
        u32 chn;
        std::vector<std::vector<uint8_t>> units;
        std::vector<RefFrame> want;
        std::vector<std::string> got;
        uint8_t *bufs = nullptr;
        Chan(u32 vf, u32 c) : u(vf, "vf_video_mt"), chn(c) {}
    };
    // Takes the channel's pictures (each hashed, then given back) and the
    // end of stream's out buffer; a failed get ends the loop.
    void take_all(Chan &c, std::atomic<int> &bad)
    {
        for (size_t i = 0; i <= c.want.size(); i++) {
            memset(c.bufs, 0, 352 + 40 + 96);
            vdec_get_image_rec g{};
            g.milli_sec = 30000;
            g.pic_info_addr = (u64)(uintptr_t)c.bufs;
            g.frame_info_addr = (u64)(uintptr_t)(c.bufs + 352);
            g.ext_info_addr = (u64)(uintptr_t)(c.bufs + 392);
            if (c.u.ioctl(VDEC_IOC_GET_IMAGE, &g) != 0) {
                bad++;
                return;
            }
            vdecimage::Pic p;
            p.desc.assign(c.bufs, c.bufs + 352);
            if (i == c.want.size()) {
                if (p.u32at(256) != 1u)
                    bad++;  // the end of stream's out buffer comes back last
                return;
            }
            if (p.u32at(256) != 6u) {
                bad++;
                return;
            }
            c.got.push_back(md5(pixels(p)));
            uint8_t rec[352];
            memcpy(rec, p.desc.data(), sizeof(rec));
            if (c.u.ioctl(VDEC_IOC_RELEASE_INNER_IMAGE, &rec) != 0)
                bad++;
        }
    }
};

// VF 1 has one video core for its H.264 and H.265 channels, which take
// turns on it; VF 0's channel decodes on the cores no VF holds while VF 2
// takes one of them and gives it back, again and again. Every picture of
// each channel equals ffmpeg's, VF 1's core decoded exactly VF 1's
// pictures, and the other cores exactly VF 0's.
TEST_F(VdecVfVideoConcurrent, TwoVfsDecodeWhileAThirdComesAndGoes)
{
    if (!decodes())
        GTEST_SKIP() << "no ffmpeg";
    constexpr int kFrames = 20;
    VfRec one{0, 1, 0, 1};
    ASSERT_EQ(setup(one), 0);
    struct Down {
        VfRec r;
        ~Down() { (void)takedown(r); }
    } down{one};
    int vf1_core = -1;
    for (u32 i = 0; i < kCores; i++)
        if (SIM_EXPORT(query_vdec_vf_id)(0, i) == 1)
            vf1_core = (int)i;
    ASSERT_GE(vf1_core, 0);

    struct Spec {
        u32 vf, chn;
        const char *codec, *fmt;
        vdec_chn_attr attr;
    } specs[] = {
        {1, 0, "h264", "h264", vdectest::h264_attr(320, 240)},
        {1, 1, "h265", "hevc", vdectest::h265_attr(320, 240)},
        {0, 2, "h264", "h264", vdectest::h264_attr(320, 240)},
    };
    std::vector<std::unique_ptr<Chan>> chans;
    for (const Spec &s : specs) {
        auto c = std::make_unique<Chan>(s.vf, s.chn);
        c->units = cliptest::clip_units(ISTROVA_CLIP_SCRIPT, s.codec, kFrames);
        ASSERT_EQ(c->units.size(), (size_t)kFrames);
        c->want = vdecimage::framemd5(c->units, s.fmt, "nv21");
        ASSERT_EQ(c->want.size(), (size_t)kFrames);
        c->bufs = c->u.alloc(4096);
        vdec_create_rec r = vdectest::create_rec(s.chn, s.attr);
        r.interface_mode = 1;
        ASSERT_EQ(c->u.ioctl(VDEC_IOC_CREATE_CHN, &r), 0);
        ASSERT_EQ(c->u.cmd(VDEC_IOC_START_CHN), 0);
        chans.push_back(std::move(c));
    }
    u32 before[kCores];
    for (u32 i = 0; i < kCores; i++)
        before[i] = core_pictures(i);

    std::atomic<int> bad{0}, host_bad{0}, taken{0};
    std::atomic<bool> stop{false};
    {
        // The host's VF 2 comes and goes while the channels decode, at
        // most 200 times (the guard stops it however the block ends).
        struct Host {
            std::atomic<bool> &stop;
            std::thread t;
            ~Host()
            {
                stop = true;
                t.join();
            }
        } host{stop, std::thread([&] {
                   VfRec two{0, 2, 0, 1};
                   for (int i = 0; i < 200 && !stop.load(); i++) {
                       if (setup(two) != 0)
                           host_bad++;
                       if (takedown(two) != 0)
                           host_bad++;
                   }
               })};
        std::vector<ChannelThread> senders, getters;
        for (auto &c : chans) {
            senders.push_back(sender(c->u, c->units, bad));
            Chan *cp = c.get();
            getters.emplace_back(c->u, [this, cp, &bad, &taken] {
                take_all(*cp, bad);
                taken++;
            });
        }
        for (ChannelThread &t : getters)
            t.join();
        for (ChannelThread &t : senders)
            t.join();
    }
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(host_bad.load(), 0);
    EXPECT_EQ(taken.load(), 3);
    for (auto &c : chans) {
        SCOPED_TRACE(c->chn);
        ASSERT_EQ(c->got.size(), c->want.size());
        for (size_t i = 0; i < c->got.size(); i++)
            EXPECT_EQ(c->got[i], c->want[i].md5) << "picture " << i;
        EXPECT_EQ(c->u.cmd(VDEC_IOC_STOP_CHN), 0);
        EXPECT_EQ(c->u.cmd(VDEC_IOC_DESTROY_CHN), 0);
    }
    u32 on_vf1 = core_pictures((u32)vf1_core) - before[vf1_core], elsewhere = 0;
    for (u32 i = 0; i < kCores; i++)
        if ((int)i != vf1_core)
            elsewhere += core_pictures(i) - before[i];
    EXPECT_EQ(on_vf1, 2u * kFrames) << "VF 1's two channels on its one core";
    EXPECT_EQ(elsewhere, (u32)kFrames) << "VF 0's channel on the others";
    EXPECT_EQ(SIM_EXPORT(query_vdec_vf_id)(0, (u32)vf1_core), 1u);
}

}  // namespace
