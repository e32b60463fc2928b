// H.265 through "venc" on chip type 0 as a process drives it: the core
// reaches the register images and the stream rings' control words through
// its fixed kernel window, the pictures and the rings' data through the
// windows the encoder programs per frame. CIF NV12 frames at a fixed QP
// and under CBR, on one device and on each of two, decode with ffmpeg and
// dec265 to the pictures sent within the floors.
#include "venc_h265_fixture.h"

namespace {

using namespace venctest;

struct Chip0Case {
    const char *what;
    unsigned devices;
    u32 qp, kbps;
};

class VencH265Chip0 : public VencH265Base, public testing::WithParamInterface<Chip0Case> {
protected:
    VencH265Chip0() : VencH265Base(0)
    {
        cores_ = std::vector<unsigned>(GetParam().devices, 2);
        real_time_ = false;
    }
};

TEST_P(VencH265Chip0, CifFramesDecodeToThePicturesSent)
{
    const Chip0Case &k = GetParam();
    const unsigned w = 352, h = 288, n = 6;
    Pictures src = pictures("testsrc2", w, h, n);
    ASSERT_EQ(src.raw.size(), src.fsz * n);
    for (unsigned d = 0; d < k.devices; d++) {
        s32 chn = (s32)(256 * d + 2);
        SCOPED_TRACE(chn);
        u32 before = 0;
        for (unsigned i = 0; i < cores_[d]; i++)
            before += stats(d, i).frames;
        struct file *f = open_chn(*proc_, chn, attr265(w, h, k.qp, k.kbps));
        ASSERT_NE(f, nullptr);
        std::string stream = encode(f, src, n, 1, true);
        expect_decoded(src, mediatest::hevc_decode_ffmpeg(stream), n, "ffmpeg");
        expect_decoded(src, mediatest::hevc_decode_dec265(stream, w, h, false), n, "dec265");
        close_chn(*proc_, f);
        u32 after = 0;
        for (unsigned i = 0; i < cores_[d]; i++)
            after += stats(d, i).frames;
        EXPECT_EQ(after - before, n) << "the channel's frames ran on its own device's cores";
    }
}

INSTANTIATE_TEST_SUITE_P(Chip0, VencH265Chip0,
                         testing::Values(Chip0Case{"OneDeviceQp30", 1, 30, 0}, Chip0Case{"OneDeviceCbr", 1, 0, 800},
                                         Chip0Case{"TwoDevicesQp30", 2, 30, 0}, Chip0Case{"TwoDevicesCbr", 2, 0, 800}),
                         [](const testing::TestParamInfo<Chip0Case> &i) { return std::string(i.param.what); });

}  // namespace
