// H.265 frames through the channel scheduler, as the encoder channel layer
// drives them: channels on one and two media devices of chip types 0 and
// 2 (three cores each), the plain IPPP structure and the two-layer
// structure with its long-term references. Every stream assembled from the
// packs decodes with ffmpeg and dec265 to the model's reconstructions.
#include <map>
#include <string>
#include <vector>

#include "h265e_sched_fixture.h"

extern "C" const char *__lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace {

using h265road::H265eSchedRoad;

struct DevCase {
    const char *what;
    u32 chip;
    unsigned devices;
};

class H265eSchedDevices : public H265eSchedRoad, public ::testing::WithParamInterface<DevCase> {
protected:
    H265eSchedDevices()
    {
        chip_type_ = GetParam().chip;
        cores_ = std::vector<unsigned>(GetParam().devices, 3);
    }
};

// Each device codes channels of its own from pictures in its own shared
// memory, NV12 on one channel and NV21 on the other; the frames of the
// channels are interleaved, so every device's cores serve both.
TEST_P(H265eSchedDevices, ChannelsOnEachDeviceDecodeToTheReconstructions)
{
    const DevCase &k = GetParam();
    const unsigned w = 352, h = 288, n = 6;
    struct Chan {
        s32 id;
        u32 fmt, qp;
        Pictures pics;
        H265eSchedRoad::Run run;
    };
    std::vector<Chan> ch;
    for (unsigned d = 0; d < k.devices; d++) {
        ch.push_back({(s32)(256 * d + 3), 1, 30, pictures(d ? "mandelbrot" : "testsrc2", w, h, n, "nv12", d), {}});
        ch.push_back({(s32)(256 * d + 4), 2, 26, pictures("testsrc2", w, h, n, "nv21", d), {}});
    }
    for (Chan &c : ch)
        ASSERT_EQ(create(c.id, attr265(w, h, c.qp)), 0) << c.id;
    for (unsigned f = 0; f < n; f++)
        for (Chan &c : ch) {
            SCOPED_TRACE(c.id);
            step(c.id, c.pics, f, c.run, c.fmt);
        }
    for (Chan &c : ch) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(c.run.results, std::vector<u32>(n, 0u));
        expect_decodes(c.run, c.pics, n, c.fmt);
        std::map<std::string, std::vector<long>> t = h265road::trace(c.run.stream);
        std::vector<long> types = {2}, pocs;
        for (unsigned i = 1; i < n; i++) {
            types.push_back(1);
            pocs.push_back(i);
        }
        EXPECT_EQ(t["slice_type"], types);
        EXPECT_EQ(t["slice_pic_order_cnt_lsb"], pocs);
        EXPECT_EQ(t["slice_qp_delta"], std::vector<long>(n, (long)c.qp - 26));
        mtest_h265road_stats st = stats(c.id);
        EXPECT_EQ(st.kept, n);
        EXPECT_EQ(st.hw_err, 0u);
    }
    // Each device's frames ran on its own cores.
    for (unsigned d = 0; d < k.devices; d++) {
        u32 frames = 0;
        for (unsigned i = 0; i < cores_[d]; i++)
            frames += stats(d, i).frames;
        EXPECT_EQ(frames, 2 * n) << d;
    }
}

INSTANTIATE_TEST_SUITE_P(Chips, H265eSchedDevices,
                         ::testing::Values(DevCase{"Chip0OneDevice", 0, 1}, DevCase{"Chip2OneDevice", 2, 1},
                                           DevCase{"Chip0TwoDevices", 0, 2}, DevCase{"Chip2TwoDevices", 2, 2}),
                         [](const ::testing::TestParamInfo<DevCase> &i) { return std::string(i.param.what); });

}  // namespace
