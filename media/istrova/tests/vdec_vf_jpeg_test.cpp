// JPEG channels of a VF decode on the JPEG decoding cores the VF owns, and
// the physical function's channels on the others: pictures sent by a
// process the device manager binds to VF 1 are counted by the core model
// on VF 1's core only.
#include <memory>

#include "vdec_jpeg_fixture.h"

namespace {

using namespace vdecjpeg;

class VdecVfJpeg : public VdecJpegTest {
protected:
    // A JPEG channel created for the VF of its process (interface mode 1),
    // the process bound to VF `vf` first.
    std::unique_ptr<Chan> open_vf_chan(u32 vf, u32 chn, u32 w, u32 h)
    {
        auto c = std::make_unique<Chan>(chn, vf ? "jpeg_vf1" : "jpeg_vf0");
        EXPECT_EQ(SIM_EXPORT(cadwenor_add_host_pid)((int)c->u.p.task()->tgid, 0, vf, 2000 + c->u.p.task()->tgid, 0), 0);
        vdec_chn_attr a = vdectest::h264_attr(w, h);
        a.type = PT_JPEG;
        vdec_create_rec r = vdectest::create_rec(chn, a);
        r.interface_mode = 1;
        EXPECT_EQ(c->u.ioctl(VDEC_IOC_CREATE_CHN, &r), 0);
        EXPECT_EQ(c->u.cmd(VDEC_IOC_START_CHN), 0);
        c->get_bufs = c->u.alloc(4096);
        return c;
    }
    // `n` pictures through the channel, each decoded whole and fetched (an
    // upright picture goes straight into its output buffer: nothing to give
    // back).
    void decode(Chan &c, const bytes &pic, u32 w, u32 h, int n)
    {
        for (int i = 0; i < n; i++) {
            SCOPED_TRACE(i);
            ASSERT_EQ(send(c, pic, 1, (u64)i, w, h), 0);
            Frame f = get(c);
            ASSERT_EQ(f.r, 0);
            EXPECT_EQ(f.result(), 0u);
            EXPECT_EQ(f.width(), w);
            EXPECT_EQ(f.height(), h);
        }
    }
    u32 decoded(unsigned core) { return hw_jpegd_get_stats(j_, core).decoded; }
};

TEST_F(VdecVfJpeg, ChannelsOfAVfDecodeOnItsCores)
{
    vdecvf::VfRec r{0, 1, 1, 1};  // one JPEG and one video core
    ASSERT_EQ(setup(r), 0);
    struct Down {
        vdecvf::VfRec r;
        ~Down() { (void)VdecVfTest::takedown(r); }
    } down{r};
    int mine = -1;
    for (unsigned k = 0; k < vdecvf::kJpegCores; k++)
        if (SIM_EXPORT(query_jpegd_vf_id)(0, k) == 1)
            mine = (int)k;
    ASSERT_GE(mine, 0) << "VF 1 owns a modelled JPEG core";
    const unsigned other = 1 - (unsigned)mine;
    const u32 w = 64, h = 48;
    const bytes pic = made_picture(w, h);
    ASSERT_FALSE(pic.empty());

    const u32 mine0 = decoded((unsigned)mine), other0 = decoded(other);
    {
        std::unique_ptr<Chan> c = open_vf_chan(1, 5, w, h);
        EXPECT_EQ(created(0, 1), 1u);
        decode(*c, pic, w, h, 4);
        EXPECT_EQ(c->u.cmd(VDEC_IOC_STOP_CHN), 0);
        EXPECT_EQ(c->u.cmd(VDEC_IOC_DESTROY_CHN), 0);
    }
    EXPECT_EQ(decoded((unsigned)mine) - mine0, 4u) << "VF 1's pictures on VF 1's core";
    EXPECT_EQ(decoded(other) - other0, 0u);
    {
        std::unique_ptr<Chan> c = open_vf_chan(0, 6, w, h);
        decode(*c, pic, w, h, 3);
        EXPECT_EQ(c->u.cmd(VDEC_IOC_STOP_CHN), 0);
        EXPECT_EQ(c->u.cmd(VDEC_IOC_DESTROY_CHN), 0);
    }
    EXPECT_EQ(decoded(other) - other0, 3u) << "VF 0's pictures on the core VF 0 kept";
    EXPECT_EQ(decoded((unsigned)mine) - mine0, 4u);
}

}  // namespace
