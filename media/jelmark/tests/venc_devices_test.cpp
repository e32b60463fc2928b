// Two media devices of three cores each, on chip types 0 and 2: a process
// codes one channel on each device at once, each from pictures in that
// device's shared memory; both streams decode to their pictures, and the
// proc entry counts the channels of both devices.
#include "venc_road_fixture.h"

namespace {

using venctest::E;
using venctest::kCreate;
using venctest::kStart;

class VencTwoDevices : public venctest::VencRoad, public ::testing::WithParamInterface<unsigned> {
protected:
    VencTwoDevices()
    {
        chip_type_ = GetParam();
        cores_ = {3, 3};
    }
    // A channel on device chn / 256 of the process.
    struct file *open_on(s32 chn, const venc_chn_attr &a)
    {
        struct file *f = proc_->open("/dev/venc");
        if (!f)
            return nullptr;
        u8 *ua = proc_->alloc(sizeof(a));
        memcpy(ua, &a, sizeof(a));
        venc_create_rec r = {};
        r.attr_addr = (u64)(uintptr_t)ua;
        r.chn_id = chn;
        r.user_chn = chn % 256;
        r.user_dev = (u32)chn / 256;
        EXPECT_EQ(proc_->ioctl(f, kCreate, &r), 0) << chn;
        s32 n = -1;
        EXPECT_EQ(proc_->ioctl(f, kStart, &n), 0) << chn;
        return f;
    }
};

TEST_P(VencTwoDevices, EachDeviceCodesItsOwnChannel)
{
    const unsigned w = 176, h = 144, n = 6;
    // Device 0's pictures come from the fixture's pool, device 1's from its
    // own window.
    Pictures p0 = pictures("testsrc2", w, h, n);
    Pictures p1 = pictures("mandelbrot", w, h, n);
    mediatest::SharePool pool1(1);
    p1.buf = pool1.map(*proc_, p1.raw.size());
    ASSERT_NE(p1.buf.uva, 0u);
    memcpy(p1.buf.host, p1.raw.data(), p1.raw.size());
    struct file *f0 = open_on(5, attr(w, h, 28));
    struct file *f1 = open_on(256 + 5, attr(w, h, 30));
    ASSERT_NE(f0, nullptr);
    ASSERT_NE(f1, nullptr);
    std::string s0, s1;
    for (unsigned k = 0; k < n; k++) {
        ASSERT_EQ(send(f0, frame(p0, k)), 0) << k;
        ASSERT_EQ(send(f1, frame(p1, k)), 0) << k;
        ASSERT_EQ(fetch_frame(f1, s1), 0) << k;
        ASSERT_EQ(fetch_frame(f0, s0), 0) << k;
    }
    expect_pictures(p0, decode(s0), n);
    expect_pictures(p1, decode(s1), n);
    // Each device's cores did their own channel's frames, and every core
    // of both devices is registered with the scheduler.
    u32 frames[2] = {0, 0};
    for (u32 d = 0; d < 2; d++) {
        ASSERT_NE(ctx(d), nullptr) << d;
        EXPECT_EQ(ctx(d)->vpu_num, 3) << d;
        for (unsigned c = 0; c < 3; c++)
            frames[d] += stats(d, c).frames;
    }
    EXPECT_GE(frames[0], n);
    EXPECT_GE(frames[1], n);
    std::string text = read_file("/proc/umap/venc");
    EXPECT_NE(text.find("     VencMaxChnNum\n               512\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n          1       8"), std::string::npos) << "the second device's parameter rows";
    EXPECT_NE(text.find("\n     261     176     144    96"), std::string::npos);
    close_chn(*proc_, f0);
    close_chn(*proc_, f1);
    pool1.release();
}

INSTANTIATE_TEST_SUITE_P(ChipTypes, VencTwoDevices, ::testing::Values(0u, 2u),
                         [](const ::testing::TestParamInfo<unsigned> &i) { return "chip" + std::to_string(i.param); });

}  // namespace
