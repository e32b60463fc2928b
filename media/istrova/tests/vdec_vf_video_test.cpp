// Video channels of a VF decode on the video decoding cores the VF owns,
// and the physical function's channels on the cores no VF took: the
// firmware model counts the pictures each core decoded, and every picture
// fetched still hashes to ffmpeg's decode of the stream. A VF without
// video cores gets no video channel; one taken down under its channel
// gives the channel's pictures back as errors.
#include <array>
#include <memory>

#include "vdec_image_fixture.h"
#include "vdec_vf_fixture.h"

namespace {

using vdecimage::E;
using vdecimage::RefFrame;
using vdecvf::VfRec;

constexpr u32 kCores = 12;  // video decoding cores of the stack's chip (type 0)

class VdecVfVideo : public vdecvf::VdecVfOn<vdecimage::VdecImageTest> {
protected:
    using Counts = std::array<u32, kCores>;
    static Counts core_counts()
    {
        Counts c{};
        for (u32 i = 0; i < kCores; i++)
            c[i] = SIM_EXPORT(tarnwyn_core_pictures)(0, i);
        return c;
    }
    // A VF taken down however the test ends.
    struct Vf {
        VfRec r;
        bool up = false;
        explicit Vf(const VfRec &rec) : r(rec) { up = setup(r) == 0; }
        ~Vf()
        {
            if (up)
                (void)takedown(r);
        }
    };
    // A process bound to VF `vf` with a started channel of `attr` created
    // for that VF (interface mode 1): the create's code.
    static long open_vf(VfUser &u, u32 chn, const vdec_chn_attr &attr)
    {
        vdec_create_rec r = vdectest::create_rec(chn, attr);
        r.interface_mode = 1;
        long c = u.ioctl(VDEC_IOC_CREATE_CHN, &r);
        if (c == 0) {
            EXPECT_EQ(u.cmd(VDEC_IOC_START_CHN), 0);
        }
        return c;
    }
    // The units through the user's channel: every picture hashes to its
    // framemd5 line, then the end of stream's own out buffer comes back.
    void decode_all(VfUser &u, const std::vector<std::vector<uint8_t>> &units, const std::vector<RefFrame> &want)
    {
        get_bufs_ = nullptr;
        std::atomic<int> bad{0};
        ChannelThread t = sender(u, units, bad);
        for (size_t i = 0; i < want.size(); i++) {
            vdecimage::Pic p;
            ASSERT_EQ(get(u, p, 20000), 0) << "picture " << i;
            ASSERT_EQ(p.u32at(256), 6u) << "picture " << i << " decoded";
            EXPECT_EQ(md5(pixels(p)), want[i].md5) << "picture " << i;
            EXPECT_EQ(release_inner(u, p), 0);
        }
        vdecimage::Pic eos;
        EXPECT_EQ(get(u, eos, 20000), 0) << "the end of stream's out buffer";
        t.join();
        EXPECT_EQ(bad.load(), 0);
    }
};

// VF 1 owns two video cores and VF 2 three (the firmware gives each the
// lowest free ones); H.264 and H.265 channels of each VF and of VF 0 are
// decoded one after the other: each channel's 30 pictures are counted on
// its VF's cores only, and the decoder's core-to-VF row is the firmware's.
TEST_F(VdecVfVideo, ChannelsOfEachVfDecodeOnItsVideoCores)
{
    if (!decodes())
        GTEST_SKIP() << "no ffmpeg";
    Vf one(VfRec{0, 1, 0, 2}), two(VfRec{0, 2, 0, 3});
    ASSERT_TRUE(one.up);
    ASSERT_TRUE(two.up);
    u32 owned[3] = {};
    for (u32 i = 0; i < kCores; i++) {
        u32 vf = SIM_EXPORT(query_vdec_vf_id)(0, i);
        EXPECT_EQ(vf, SIM_EXPORT(tarnwyn_core_owner)(0, i)) << "core " << i;
        ASSERT_LT(vf, 3u) << "core " << i;
        owned[vf]++;
    }
    EXPECT_EQ(owned[1], 2u);
    EXPECT_EQ(owned[2], 3u);
    EXPECT_EQ(owned[0], kCores - 5);

    struct Row {
        const char *what;
        u32 vf, chn;
        const char *codec, *fmt;
        vdec_chn_attr attr;
    } rows[] = {
        {"VF 1, H.264", 1, 0, "h264", "h264", vdectest::h264_attr(320, 240)},
        {"VF 2, H.265", 2, 1, "h265", "hevc", vdectest::h265_attr(320, 240)},
        {"VF 0, H.264", 0, 2, "h264", "h264", vdectest::h264_attr(320, 240)},
        {"VF 1, H.265", 1, 3, "h265", "hevc", vdectest::h265_attr(320, 240)},
        {"VF 0, H.265", 0, 4, "h265", "hevc", vdectest::h265_attr(320, 240)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::vector<uint8_t>> units = cliptest::clip_units(ISTROVA_CLIP_SCRIPT, r.codec, 30);
        ASSERT_EQ(units.size(), 30u);
        std::vector<RefFrame> want = vdecimage::framemd5(units, r.fmt, "nv21");
        ASSERT_EQ(want.size(), 30u);
        const Counts before = core_counts();
        {
            VfUser u(r.vf, "vf_video");
            ASSERT_EQ(open_vf(u, r.chn, r.attr), 0);
            EXPECT_EQ(created(0, r.vf), 1u);
            decode_all(u, units, want);
            EXPECT_EQ(u.cmd(VDEC_IOC_STOP_CHN), 0);
            EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
        }
        ASSERT_FALSE(HasFatalFailure());
        const Counts after = core_counts();
        u32 mine = 0;
        for (u32 i = 0; i < kCores; i++) {
            if (SIM_EXPORT(query_vdec_vf_id)(0, i) == r.vf)
                mine += after[i] - before[i];
            else
                EXPECT_EQ(after[i], before[i]) << "core " << i << " of another VF decoded nothing";
        }
        EXPECT_EQ(mine, 30u) << "every picture on a core of the channel's VF";
    }
}

// A VF without video cores gets no video channel: one with only a JPEG
// core has a quota, but the firmware refuses the video channel (a JPEG
// channel of the VF is created); one without any core has no quota; VF 0
// has none while another VF holds every video core, and has them again
// after that VF's take-down.
TEST_F(VdecVfVideo, AVfWithoutVideoCoresGetsNoVideoChannel)
{
    vdec_chn_attr jpeg = vdectest::h264_attr(64, 48);
    jpeg.type = PT_JPEG;
    struct Row {
        const char *what;
        VfRec rec;
        u32 user_vf;
        long video, jpeg;
        const char *log;
    } rows[] = {
        {"one JPEG core, no video core", {0, 3, 1, 0}, 3, E(VDEC_ERR_NOT_SUPPORT), 0, "can't create vfmw channel!"},
        {"no core at all", {0, 4, 0, 0}, 4, E(VDEC_ERR_NOT_PERM), E(VDEC_ERR_NOT_PERM), "has created chn num(0) is full"},
        {"VF 0 while VF 5 holds every video core", {0, 5, 0, kCores}, 0, E(VDEC_ERR_NOT_SUPPORT), 0,
         "can't create vfmw channel!"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        {
            Vf vf(r.rec);
            ASSERT_TRUE(vf.up);
            VfUser u(r.user_vf, "vf_nocore");
            sim_printk_clear();
            EXPECT_EQ(open_vf(u, 10, vdectest::h264_attr(320, 240)), r.video);
            EXPECT_TRUE(sim_printk_contains(r.log));
            EXPECT_EQ(created(0, r.user_vf), 0u) << "the refused create gave its admission back";
            EXPECT_EQ(SIM_EXPORT(tarnwyn_live_channels)(), 0);
            EXPECT_EQ(open_vf(u, 11, jpeg), r.jpeg) << "a JPEG channel needs no video core";
            if (r.jpeg == 0) {
                EXPECT_EQ(u.cmd(VDEC_IOC_STOP_CHN), 0);
                EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
            }
        }
        // With the VF gone its cores are VF 0's again.
        VfUser u0(0, "vf0_again");
        EXPECT_EQ(open_vf(u0, 12, vdectest::h264_attr(320, 240)), 0);
        EXPECT_EQ(u0.cmd(VDEC_IOC_STOP_CHN), 0);
        EXPECT_EQ(u0.cmd(VDEC_IOC_DESTROY_CHN), 0);
    }
}

// A VF taken down while its channel lives (its admission stays until the
// channel goes): pictures sent afterwards cannot run on any core; each
// comes back as an error picture, and no core decoded it.
TEST_F(VdecVfVideo, AVfTakenDownUnderItsChannelGivesPicturesBack)
{
    if (!decodes())
        GTEST_SKIP() << "no ffmpeg";
    std::vector<std::vector<uint8_t>> units = cliptest::clip_units(ISTROVA_CLIP_SCRIPT, "h264", 3);
    ASSERT_EQ(units.size(), 3u);
    auto vf = std::make_unique<Vf>(VfRec{0, 6, 0, 1});
    ASSERT_TRUE(vf->up);
    VfUser u(6, "vf_gone");
    ASSERT_EQ(open_vf(u, 0, vdectest::h264_attr(320, 240)), 0);
    vf.reset();
    EXPECT_EQ(created(0, 6), 1u);
    const Counts before = core_counts();
    get_bufs_ = nullptr;
    std::atomic<int> bad{0};
    ChannelThread t = sender(u, units, bad);
    for (size_t i = 0; i < units.size(); i++) {
        vdecimage::Pic p;
        ASSERT_EQ(get(u, p, 20000), 0) << "picture " << i;
        EXPECT_EQ(p.u32at(256), 1u) << "picture " << i << " given up";
    }
    vdecimage::Pic eos;
    EXPECT_EQ(get(u, eos, 20000), 0) << "the end of stream's out buffer";
    t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_TRUE(core_counts() == before) << "no core decoded a picture of the VF";
    EXPECT_TRUE(sim_printk_contains("vf 6 has no video core on device 0, picture given up"));
    EXPECT_EQ(u.cmd(VDEC_IOC_STOP_CHN), 0);
    EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
    EXPECT_EQ(created(0, 6), 0u);
}

}  // namespace
