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
    unsigned w = 352, h = 288, n = 6;
    u32 kbps = 0;  // CBR; 0: fixed QPs 30 and 26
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
    const unsigned w = k.w, h = k.h, n = k.n;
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
        ASSERT_EQ(create(c.id, attr265(w, h, c.qp, k.kbps)), 0) << c.id;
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
        if (k.kbps == 0) {
            EXPECT_EQ(t["slice_qp_delta"], std::vector<long>(n, (long)c.qp - 26));
        } else {
            EXPECT_EQ(t["slice_qp_delta"].size(), (size_t)n);
        }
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
                                           DevCase{"Chip0TwoDevices", 0, 2}, DevCase{"Chip2TwoDevices", 2, 2},
                                           DevCase{"Chip2TwoDevicesHd720Cbr", 2, 2, 1280, 720, 3, 3000}),
                         [](const ::testing::TestParamInfo<DevCase> &i) { return std::string(i.param.what); });

// The two-layer structure (base 2, enhance 2, prediction between base
// pictures): every third picture is a base picture predicted from the
// group's long-term picture, the two between form an enhancement chain,
// and the second base picture starts a new group. Each P picture's
// reference picture set, written by software into the slice header, is
// the one the structure gives; the core codes each picture from the
// picture a decoder holds for it (a chain continued or replayed), so the
// stream decodes to the reconstructions.
class H265eSchedChip : public H265eSchedRoad, public ::testing::WithParamInterface<u32> {
protected:
    H265eSchedChip() { chip_type_ = GetParam(); }
};

TEST_P(H265eSchedChip, TheTwoLayerStructureCodesLongTermReferencesThatDecode)
{
    const unsigned w = 352, h = 288, n = 9;
    ASSERT_EQ(create(7, attr265(w, h, 30)), 0);
    void **t = reinterpret_cast<void **>(SIM_EXPORT(cmpi_get_module_func_by_id)(QM_ID_H265E));
    ASSERT_NE(t, nullptr);
    auto set_ref = (decltype(&h265e_set_ref_param))t[H265E_SET_REF_PARAM];
    h265e_ref_param rp = {2, 2, 1};
    u32 gop[4] = {0, 0, 0, 0};
    proc_->enter();
    ASSERT_EQ(set_ref(7, &rp, gop), 0u);
    Pictures pics = pictures("testsrc2", w, h, n);
    Run r = run(7, pics, n);
    EXPECT_EQ(r.results, std::vector<u32>(n, 0u));
    expect_decodes(r, pics, n);
    std::map<std::string, std::vector<long>> tr = h265road::trace(r.stream);
    // POC:                  1  2  3  4  5  6  7  8
    // short-term POC - 1:   -  u  -  u  u  -  -  u
    // long-term (POC):      0u 0  0u 0  0  0u 6u 6   (u: used by the picture)
    // extension byte:       0  10 0  2  10 4  0  10
    std::vector<long> types(n, 1);
    types[0] = 2;
    EXPECT_EQ(tr["slice_type"], types);
    EXPECT_EQ(tr["slice_pic_order_cnt_lsb"], (std::vector<long>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(tr["num_negative_pics"], (std::vector<long>{0, 1, 0, 1, 1, 0, 0, 1}));
    EXPECT_EQ(tr["num_positive_pics"], std::vector<long>(n - 1, 0));
    EXPECT_EQ(tr["delta_poc_s0_minus1[0]"], std::vector<long>(4, 0));
    EXPECT_EQ(tr["used_by_curr_pic_s0_flag[0]"], std::vector<long>(4, 1));
    EXPECT_EQ(tr["num_long_term_pics"], std::vector<long>(n - 1, 1));
    EXPECT_EQ(tr["poc_lsb_lt[0]"], (std::vector<long>{0, 0, 0, 0, 0, 0, 6, 6}));
    EXPECT_EQ(tr["used_by_curr_pic_lt_flag[0]"], (std::vector<long>{1, 0, 1, 0, 0, 1, 1, 0}));
    EXPECT_EQ(tr["slice_segment_header_extension_data_byte[0]"], (std::vector<long>{0, 0, 10, 0, 2, 10, 4, 0, 10}));
    EXPECT_EQ(tr["slice_qp_delta"], std::vector<long>(n, 30 - 26));
    // Pictures referring back to the long-term picture had the chain that
    // ends in it replayed.
    EXPECT_GT(hw_vedu_h265_get_stats(bodies_[0]).replays, 0u);
    // The structure needs two references: three pictures at most.
    EXPECT_LE(ctx(7)->rcn.dpb.peak, 3u);
    if (HasFailure())
        for (const auto &e : tr)
            if (e.first.find("_lt") != std::string::npos || e.first.find("long_term") != std::string::npos ||
                e.first.find("msb") != std::string::npos)
                ADD_FAILURE() << e.first << ": " << ::testing::PrintToString(e.second);
}

INSTANTIATE_TEST_SUITE_P(Chips, H265eSchedChip, ::testing::Values(0u, 2u),
                         [](const ::testing::TestParamInfo<u32> &i) { return "Chip" + std::to_string(i.param); });

// A frame the ring cannot hold, through the scheduler: the core stops with
// the ring full, rate control discards the frame, the core is reset before
// its next task, and the channel goes on; the stream decodes to the frames
// kept. The attribute's first codec word, which the channel layer hands to
// rate control, decides whether a discarded frame restarts the group (an
// IDR next) or the next frame refers back to the last one kept.
TEST_F(H265eSchedRoad, AFrameTooLargeForTheRingIsDroppedAndTheStreamStillDecodes)
{
    const unsigned w = 352, h = 288, n = 4;
    struct Case {
        s32 chn;
        u32 word;
        std::vector<long> types;
    };
    for (const Case &k : {Case{9, 0, {2, 1, 1}}, Case{10, 1, {2, 1, 2}}}) {
        SCOPED_TRACE(k.word);
        venc_chn_attr a = attr265(w, h, 37);
        a.buf_size = 0x8000;
        a.codec[0] = k.word;
        ASSERT_EQ(create(k.chn, a), 0);
        Pictures pics = pictures("testsrc2", w, h, n);
        // Picture 2 is noise: far more than 32 kB at any QP this channel uses.
        uint32_t seed = 12345;
        for (size_t i = 0; i < pics.fsz; i++) {
            seed = seed * 1103515245u + 12345u;
            pics.buf.host[2 * pics.fsz + i] = (uint8_t)(seed >> 16);
        }
        u32 full = hw_vedu_h265_get_stats(bodies_[0]).buf_full;
        Run r = run(k.chn, pics, n);
        EXPECT_EQ(r.results, (std::vector<u32>{0, 0, 1, 0}));
        mtest_h265road_stats st = stats(k.chn);
        EXPECT_EQ(st.kept, 3u);
        EXPECT_EQ(st.discarded, 1u);
        EXPECT_EQ(r.recs.size(), 3 * pics.fsz);
        EXPECT_TRUE(h265road::decode(r.stream) == r.recs) << "ffmpeg's frames are the reconstructions of the frames kept";
        EXPECT_EQ(h265road::trace(r.stream)["slice_type"], k.types);
        EXPECT_GT(hw_vedu_h265_get_stats(bodies_[0]).buf_full, full);
        EXPECT_EQ(destroy(k.chn), 0);
    }
}

// P-skip frames asked by the channel layer's lost-frame mode: each is
// coded as a picture that repeats the one before it, with SAO turned off on
// a channel that codes its other pictures with SAO on, and the pictures
// after it are predicted from it. The stream decodes with both decoders to
// the reconstructions, each P-skip frame to the frame before it; with fixed
// QPs and under CBR.
TEST_F(H265eSchedRoad, PSkipFramesRepeatTheFrameBeforeAndTheStreamDecodes)
{
    const unsigned w = 352, h = 288, n = 7;
    const std::vector<bool> pskip = {false, false, true, true, false, true, false};
    struct Case {
        const char *what;
        s32 chn;
        u32 qp, kbps;
    };
    for (const Case &k : {Case{"fixed QP 30", 11, 30, 0}, Case{"CBR 800 kbit/s", 12, 0, 800}}) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(create(k.chn, attr265(w, h, k.qp, k.kbps)), 0);
        Pictures pics = pictures("testsrc2", w, h, n);
        Run r;
        for (unsigned f = 0; f < n; f++)
            step(k.chn, pics, f, r, 1, pskip[f] ? 3 : 0);
        EXPECT_EQ(r.results, std::vector<u32>(n, 0u));
        ASSERT_EQ(r.recs.size(), pics.fsz * n);
        std::string dec = h265road::decode(r.stream);
        ASSERT_EQ(dec.size(), pics.fsz * n);
        EXPECT_TRUE(dec == r.recs) << "ffmpeg's frames are the reconstructions";
        EXPECT_TRUE(h265road::decode265(r.stream, w, h) == r.recs) << "dec265's frames are the reconstructions";
        std::vector<long> sao;
        for (unsigned f = 0; f < n; f++) {
            SCOPED_TRACE(f);
            const char *frame = dec.data() + f * pics.fsz;
            sao.push_back(pskip[f] ? 0 : 1);
            if (pskip[f]) {
                EXPECT_TRUE(memcmp(frame, frame - pics.fsz, pics.fsz) == 0) << "a P-skip frame repeats the one before";
            } else {
                EXPECT_GE(h265road::luma_psnr(frame, pics.raw.data() + f * pics.fsz, (size_t)w * h), 30.0);
            }
        }
        std::map<std::string, std::vector<long>> t = h265road::trace(r.stream);
        std::vector<long> types(n, 1);
        types[0] = 2;
        EXPECT_EQ(t["slice_type"], types);
        EXPECT_EQ(t["slice_pic_order_cnt_lsb"], (std::vector<long>{1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(t["slice_sao_luma_flag"], sao);
        EXPECT_EQ(t["slice_sao_chroma_flag"], sao);
        EXPECT_EQ(ctx(k.chn)->st.pskip_cnt, 3u);
        EXPECT_EQ(destroy(k.chn), 0);
    }
    EXPECT_EQ(hw_vedu_h265_get_stats(bodies_[0]).refused, 0u);
}

}  // namespace
