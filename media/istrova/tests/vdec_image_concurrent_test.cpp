// Pictures on two channels at once in real time: the firmware's workers
// decoding, get image and the inner-image release, and a reset on one
// channel and a destroy on the other while pictures are on their way.
#include "vdec_image_fixture.h"

namespace {

using namespace vdecimage;
using vdectest::h264_attr;

TEST_F(VdecImageTest, TwoChannelsWithResetAndDestroy)
{
    if (!decodes())
        GTEST_SKIP() << "no ffmpeg";
    std::vector<std::vector<uint8_t>> units = cliptest::clip_units(ISTROVA_CLIP_SCRIPT, "h264", 20);
    ASSERT_EQ(units.size(), 20u);
    std::vector<RefFrame> want = framemd5(units, "h264", "nv21");
    ASSERT_EQ(want.size(), 20u);
    User a("chan_a"), b("chan_b");
    ASSERT_EQ(a.create(0, h264_attr(320, 240)), 0);
    ASSERT_EQ(b.create(1, h264_attr(320, 240)), 0);
    ASSERT_EQ(a.cmd(VDEC_IOC_START_CHN), 0);
    ASSERT_EQ(b.cmd(VDEC_IOC_START_CHN), 0);
    uint8_t *bb = b.alloc(4096);
    std::atomic<int> bad{0};
    // Each channel's sender beside a getter of the same process.
    ChannelThread sa = sender(a, units, bad);
    ChannelThread sb = sender(b, units, bad);
    // Channel b: a getter that takes pictures until its channel is gone.
    std::atomic<int> b_pics{0};
    std::atomic<long> b_end{0};
    ChannelThread gb(b, [&] {
        for (;;) {
            vdec_get_image_rec g{};
            g.milli_sec = (u32)-1;
            g.pic_info_addr = (u64)(uintptr_t)bb;
            g.frame_info_addr = (u64)(uintptr_t)(bb + 352);
            g.ext_info_addr = (u64)(uintptr_t)(bb + 392);
            long r = b.ioctl(VDEC_IOC_GET_IMAGE, &g);
            if (r != 0) {
                b_end = r;
                return;
            }
            uint8_t rec[352];
            memcpy(rec, bb, 352);
            u32 result;
            memcpy(&result, rec + 256, 4);
            if (result == 6)
                b.ioctl(VDEC_IOC_RELEASE_INNER_IMAGE, &rec);
            b_pics++;
        }
    });
    // Channel a: every picture matches ffmpeg's.
    size_t got = 0;
    while (got < want.size()) {
        Pic p;
        ASSERT_EQ(get(a, p, 20000), 0) << got;
        if (p.u32at(256) != 6u)
            continue;  // the end of stream's out buffer
        EXPECT_EQ(md5(pixels(p)), want[got].md5) << got;
        EXPECT_EQ(release_inner(a, p), 0);
        got++;
        if (got == 5) {
            ASSERT_TRUE(simtest::wait_until([&] { return b_pics.load() >= 3; }, "channel b decodes too"));
        }
    }
    sa.join();
    // Channel b stopped and destroyed while its getter waits or takes.
    sb.join();
    EXPECT_EQ(b.cmd(VDEC_IOC_STOP_CHN), 0);
    EXPECT_EQ(b.cmd(VDEC_IOC_DESTROY_CHN), 0);
    gb.join();
    EXPECT_EQ(b_end.load(), E(VDEC_ERR_UNEXIST));
    // Channel a reset with its last pictures given back, then used again.
    ASSERT_TRUE(simtest::wait_until([&] { return status_word(a, 3) <= 1; }, "a's pictures fetched"));
    EXPECT_EQ(a.cmd(VDEC_IOC_STOP_CHN), 0);
    EXPECT_EQ(a.cmd(VDEC_IOC_RESET_CHN), 0);
    EXPECT_EQ(status_word(a, 3), 0u) << "the reset returned every frame";
    EXPECT_EQ(a.cmd(VDEC_IOC_DESTROY_CHN), 0);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(SIM_EXPORT(tarnwyn_live_channels)(), 0);
}

}  // namespace
