// H.265 frames end to end, with the slots driven as the encoder channel
// layer drives them: the media stack in real time, one video encoder core
// with the H.265 body reaching the process's memory through the media
// SMMU, real rate control, and this module; the channel's rings, pools and
// register images come from its create. The packs fetched for each frame
// assemble into a stream that ffmpeg and dec265 decode to the frames sent,
// with the headers the frame flow chose.
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "h265e_road_fixture.h"

extern "C" const char *__lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace {

using h265road::H265eRoad;
using mediatest::run_tool;

struct RoadCase {
    const char *what;
    unsigned w, h, n;
    u32 qp, kbps;
    bool nv21;
    u32 chip = 2;
};

class H265eRoadCases : public H265eRoad, public ::testing::WithParamInterface<RoadCase> {
protected:
    H265eRoadCases() { use_chip_type(GetParam().chip); }
};

TEST_P(H265eRoadCases, PacksAssembleIntoAStreamThatDecodesToTheFramesSent)
{
    const RoadCase &k = GetParam();
    ASSERT_EQ(create(0, k.w, k.h, 0x200000, k.qp, k.kbps), 0u);
    Pictures pics = pictures(k.w, k.h, k.n, k.nv21 ? "nv21" : "nv12");
    Run r = run(0, pics, k.n, k.w, k.h, k.nv21 ? 2 : 1);
    EXPECT_EQ(r.verdicts, std::vector<u32>(k.n, 0u));
    // Both decoders give the model's reconstructions, close to the sources.
    std::string dec = decode(r.stream, k.nv21 ? "nv21" : "nv12");
    ASSERT_EQ(dec.size(), pics.raw.size());
    std::string dec_nv12 = k.nv21 ? decode(r.stream) : dec;
    EXPECT_TRUE(dec_nv12 == r.recs) << "ffmpeg's frames are the reconstructions";
    EXPECT_TRUE(decode265(r.stream, k.w, k.h) == r.recs) << "dec265's frames are the reconstructions";
    double sum = 0;
    size_t ys = (size_t)k.w * k.h;
    for (unsigned i = 0; i < k.n; i++) {
        double p = luma_psnr(dec.data() + i * pics.fsz, pics.raw.data() + i * pics.fsz, ys);
        EXPECT_GE(p, 30.0) << i;
        sum += p;
    }
    EXPECT_GE(sum / k.n, 34.0);
    // The headers the frame flow chose, frame by frame.
    std::map<std::string, std::vector<long>> t = trace(r.stream);
    std::vector<long> types = {2}, pocs, ext = {0};
    for (unsigned i = 1; i < k.n; i++) {
        types.push_back(1);
        pocs.push_back(i);
        ext.push_back(2);
    }
    EXPECT_EQ(t["slice_type"], types);
    EXPECT_EQ(t["slice_pic_order_cnt_lsb"], pocs);
    EXPECT_EQ(t["delta_poc_s0_minus1[0]"], std::vector<long>(k.n - 1, 0));
    EXPECT_EQ(t["slice_segment_header_extension_data_byte[0]"], ext);
    EXPECT_EQ(t["slice_sao_luma_flag"], std::vector<long>(k.n, 1));
    EXPECT_EQ(t["slice_sao_chroma_flag"], std::vector<long>(k.n, 1));
    if (!k.kbps) {
        EXPECT_EQ(t["slice_qp_delta"], std::vector<long>(k.n, (long)k.qp - 26));
    } else {
        // The QP rate control chose for each frame.
        ASSERT_EQ(t["slice_qp_delta"].size(), (size_t)k.n);
    }
    // The IDR's sets, then its two SEI (the fixed marker, mastering display
    // for BT.709), then its slice.
    EXPECT_EQ(t["last_payload_type_byte"], (std::vector<long>{229, 137}));
    EXPECT_EQ(t["display_primaries_x[0]"], (std::vector<long>{15000}));
    EXPECT_EQ(t["white_point_y"], (std::vector<long>{16450}));
    std::vector<long> want_nal = {32, 33, 34, 39, 39, 19}, nal = t["nal_unit_type"];
    for (unsigned i = 1; i < k.n; i++)
        want_nal.push_back(1);
    ASSERT_GE(nal.size(), want_nal.size());
    EXPECT_EQ(std::vector<long>(nal.end() - (long)want_nal.size(), nal.end()), want_nal);
    mediatest::ToolResult pr = run_tool({"ffprobe", "-v", "error", "-f", "hevc", "-i", "-", "-show_entries",
                                         "stream=profile,width,height,pix_fmt", "-of", "default=noprint_wrappers=1"},
                                        r.stream);
    EXPECT_EQ(pr.out, "profile=Main\nwidth=" + std::to_string(k.w) + "\nheight=" + std::to_string(k.h) +
                          "\npix_fmt=yuv420p\n");
    hw_vedu_h265_stats st = hw_vedu_h265_get_stats(body_);
    EXPECT_EQ(st.frames, k.n);
    EXPECT_EQ(st.model_faults, 0u);
    EXPECT_EQ(st.driver_faults, 0u);
    h265e_chn *c = ctx(0);
    EXPECT_EQ(c->st.enc_succeed_cnt, k.n);
    EXPECT_LE(c->rcn.dpb.peak, 2u);
}

INSTANTIATE_TEST_SUITE_P(Frames, H265eRoadCases,
                         ::testing::Values(RoadCase{"CifQp30", 352, 288, 8, 30, 0, false},
                                           RoadCase{"CifNv21Qp24", 352, 288, 6, 24, 0, true},
                                           RoadCase{"CifCbr", 352, 288, 10, 0, 800, false},
                                           RoadCase{"Hd720Qp37", 1280, 720, 3, 37, 0, false},
                                           RoadCase{"Chip0CifQp30", 352, 288, 8, 30, 0, false, 0}),
                         [](const ::testing::TestParamInfo<RoadCase> &i) { return std::string(i.param.what); });

// Rate control that cannot judge a frame leaves nothing of it behind: the
// ring, the POC, the references and the DPB are as before the frame, and
// the next frames still give a stream that decodes.
// A frame the ring cannot hold: the core stops with the buffer full, rate
// control discards the frame, and the channel goes on; the stream decodes
// to the frames kept.
TEST_F(H265eRoad, AFrameTooLargeForTheRingIsDroppedAndTheStreamStillDecodes)
{
    const unsigned w = 352, h = 288;
    ASSERT_EQ(create(0, w, h, 0x8000, 37), 0u);
    Pictures pics = pictures(w, h, 4);
    // Frame 2 is noise: far more than 32 kB at any QP this channel uses.
    uint32_t seed = 12345;
    for (size_t i = 0; i < pics.fsz; i++) {
        seed = seed * 1103515245u + 12345u;
        pics.mem[2 * pics.fsz + i] = (uint8_t)(seed >> 16);
    }
    Run r = run(0, pics, 4, w, h);
    EXPECT_EQ(r.verdicts, (std::vector<u32>{0, 0, 1, 0}));
    EXPECT_EQ(r.recs.size(), 3 * pics.fsz);
    EXPECT_TRUE(decode(r.stream) == r.recs) << "ffmpeg's frames are the reconstructions of the frames kept";
    std::map<std::string, std::vector<long>> t = trace(r.stream);
    // Rate control opens a new group after a discarded frame: an IDR, the
    // only picture the DPB then holds (the dropped one gave its blocks back).
    EXPECT_EQ(t["slice_type"], (std::vector<long>{2, 1, 2}));
    EXPECT_EQ(t["slice_pic_order_cnt_lsb"], (std::vector<long>{1}));
    EXPECT_EQ(h265e_dpb_held_count(ctx(0)), 1u);
}

// Frames encoded one after another before any pack is fetched: each
// frame's packs keep the slice heads of its own read-back.
TEST_F(H265eRoad, FramesFetchedAfterLaterFramesKeepTheirOwnSliceHeads)
{
    const unsigned w = 352, h = 288, n = 4;
    ASSERT_EQ(create(0, w, h, 0x200000, 30), 0u);
    Pictures pics = pictures(w, h, n);
    std::string recs, stream;
    for (unsigned k = 0; k < n; k++) {
        proc_->enter();
        ASSERT_EQ(frame(0, pic_of(pics, k, w, h), k), 0u);
        recs += recon(0, w, h);
    }
    for (unsigned k = 0; k < n; k++) {
        std::vector<venc_stream_pack> packs = drain(0, stream);
        ASSERT_FALSE(packs.empty()) << k;
        EXPECT_EQ(packs.back().is_frame_end, 1u);
        EXPECT_EQ(packs.back().pts, 1000u * k);
    }
    EXPECT_TRUE(decode(stream) == recs) << "ffmpeg's frames are the reconstructions";
}

TEST_F(H265eRoad, AFrameRateControlCannotJudgeIsUndone)
{
    const unsigned w = 352, h = 288;
    ASSERT_EQ(create(0, w, h, 0x200000, 30), 0u);
    Pictures pics = pictures(w, h, 4);
    Run r = run(0, pics, 2, w, h);
    h265e_chn *c = ctx(0);
    u32 wr = c->strm.ring[0]->wr_tail, poc = c->slice.poc.poc;
    u32 held = h265e_dpb_held_count(c);
    // The next frame's end finds no rate-control channel.
    proc_->enter();
    venc_frame_pic pic = pic_of(pics, 2, w, h);
    venc_frame_start_rec sr = {};
    sr.frm_type = RC_FRAME_P;
    sr.frm_node = &pic;
    sr.tile_cnt = 1;
    sr.addr_window = 5;
    ASSERT_EQ(slot<u32(s32, venc_frame_start_rec *)>(H265E_START_ONE_FRM)(0, &sr), 0u);
    EXPECT_EQ(c->slice.poc.poc, poc + 1);
    EXPECT_EQ(h265e_dpb_held_count(c), held + 1);
    u32 core_info[4] = {};
    ASSERT_EQ((slot<u32(s32, void __iomem *, const u32 *, u32)>(H265E_CFG_REGS)(0, regs_, core_info, 0)), 0u);
    u32 done = hw_engine_get_state(hw_vedu_engine(vedu_), 0).completions;
    writel(0xFFFFFFFFu, regs_ + HW_VEDU_INT_CLR);
    writel(1, regs_ + HW_VEDU_START);
    ASSERT_TRUE(frame_ended(done));
    venc_read_rec rr = {1, 0, 0, 0, regs_};
    ASSERT_EQ((slot<u32(s32, const venc_read_rec *, void *)>(H265E_READ_REGS)(0, &rr, nullptr)), 0u);
    EXPECT_NE(c->strm.ring[0]->wr_head, wr);  // the core wrote the frame
    ASSERT_EQ(rc<u32(u32)>(RC_SLOT_DESTROY_CHN)(0u), 0u);
    venc_int_ext_info ext = {};
    venc_frame_int_rec ir = {};
    ir.ext_info = &ext;
    ir.int_state = 0xFF;
    sim_printk_clear();
    EXPECT_EQ(slot<u32(s32, venc_frame_int_rec *)>(H265E_INT_PROCESS)(0, &ir), 0xFFFFFFFFu);
    EXPECT_TRUE(sim_printk_contains("pfn_rc_end_one_frame failed"));
    EXPECT_EQ(c->strm.ring[0]->wr_head, wr);
    EXPECT_EQ(c->strm.ring[0]->wr_tail, wr);
    EXPECT_EQ(c->slice.poc.poc, poc);
    EXPECT_EQ(h265e_dpb_held_count(c), held);
    // With rate control back, the channel goes on where it was.
    rc_user_attr ua = {};
    ua.rc_mode = VENC_RC_MODE_H265FIXQP;
    ua.w[0] = 30, ua.w[1] = 30, ua.w[2] = 30, ua.w[3] = 30, ua.w[4] = 30;
    rc_gop_attr ga = {};
    venc_rc_param p = {};
    rc_create_info ri = {&ua, &ga, w, h, &p, 1};
    ASSERT_EQ(rc<u32(u32, rc_create_info *)>(RC_SLOT_CREATE_CHN)(0u, &ri), 0u);
    prev_type_ = RC_FRAME_P;
    for (unsigned k = 2; k < 4; k++) {
        proc_->enter();
        ASSERT_EQ(frame(0, pic_of(pics, k, w, h), k), 0u);
        drain(0, r.stream);
        r.recs += recon(0, w, h);
    }
    std::string dec = decode(r.stream);
    EXPECT_TRUE(dec == r.recs);
    std::map<std::string, std::vector<long>> t = trace(r.stream);
    // The fresh rate-control channel opens its group with an IDR; the
    // frame undone left no picture in the stream.
    EXPECT_EQ(t["slice_type"], (std::vector<long>{2, 1, 2, 1}));
    EXPECT_EQ(t["slice_pic_order_cnt_lsb"], (std::vector<long>{1, 1}));
}

// The read-back copies only some of the core's registers into the
// channel's snapshot; what rate control and the stream path take from it
// is what they would take from every register. Each word of the status
// block and of the stream words holds a value of its own, so a word the
// read-back left out shows as a difference.
TEST_F(H265eRoad, TheReadBackHandsOnEveryRegisterItsReadersUse)
{
    const unsigned w = 352, h = 288;
    ASSERT_EQ(create(0, w, h, 0x200000, 30), 0u);
    Pictures pics = pictures(w, h, 1);
    proc_->enter();
    ASSERT_EQ(frame(0, pic_of(pics, 0, w, h), 0), 0u);
    std::string stream;
    ASSERT_FALSE(drain(0, stream).empty());
    // A rate-control channel of the same kind reads all the registers.
    rc_user_attr ua = {};
    ua.rc_mode = VENC_RC_MODE_H265FIXQP;
    ua.w[0] = gop_len_, ua.w[1] = 30, ua.w[2] = 30, ua.w[3] = 30, ua.w[4] = 30;
    rc_gop_attr ga = {};
    venc_rc_param p = {};
    rc_create_info ri = {&ua, &ga, w, h, &p, 1};
    ASSERT_EQ(rc<u32(u32, rc_create_info *)>(RC_SLOT_CREATE_CHN)(1u, &ri), 0u);
    auto mark = [](u32 off) { return (off * 2654435761u) >> 4 | 1u; };
    for (u32 off = 0x48; off < 0x50; off += 4)
        writel(mark(off), regs_ + off);
    for (u32 off = 0x4C0; off < 0x580; off += 4)
        writel(mark(off), regs_ + off);
    for (u32 off = HW_VEDU_BUS_IDLE_ST + 4; off < 4 * H265E_REGSNAP_WORDS; off += 4)
        writel(mark(off), regs_ + off);
    std::vector<u32> all(H265E_REGSNAP_WORDS);
    for (u32 i = 0; i < H265E_REGSNAP_WORDS; i++)
        all[i] = readl(regs_ + 4 * i);

    venc_read_rec rr = {1, 0, 0, 0, regs_};
    ASSERT_EQ((slot<u32(s32, const venc_read_rec *, void *)>(H265E_READ_REGS)(0, &rr, nullptr)), 0u);
    u32 frame_rec[14] = {}, stat_rec[100] = {};
    rc_read_req req = {};
    req.want_hist = 1;
    req.frame_rec = frame_rec;
    req.stat_rec = stat_rec;
    ASSERT_EQ((rc<u32(u32, const u32 *, rc_read_req *, u32)>(RC_SLOT_READ_HW)(1u, all.data(), &req, 3)), 0u);
    h265e_chn *c = ctx(0);
    EXPECT_EQ(c->rc_frame_rec[11], frame_rec[11]) << "frame QP";
    EXPECT_EQ(c->rc_frame_rec[12], frame_rec[12]) << "average QP";
    for (u32 i = 0; i < 100; i++)
        EXPECT_EQ(c->rc_stat_rec[i], stat_rec[i]) << "statistics word " << i;
    EXPECT_EQ(c->frame_stats[5], req.max_qp);
    EXPECT_EQ(c->frame_stats[6], req.min_qp);
    EXPECT_EQ(c->strm.stream_bytes, all[0x37C0 / 4]);

    // The words the stream path keeps as the frame's heads: slice lengths
    // and words, the channel word, time stamp and input words.
    ASSERT_EQ(c->strm.regs, c->regsnap);
    std::vector<u32> heads = {0x554, 0x4DC, 0x4E0, 0x4E4, 0x4E8};
    for (u32 i = 0; i < H265E_HEAD_SLICES; i++) {
        heads.push_back(0x3850 + 4 * i);
        heads.push_back(0x3890 + 4 * i);
    }
    for (u32 off : heads)
        EXPECT_EQ(c->strm.regs[off / 4], all[off / 4]) << std::hex << "register 0x" << off;
    EXPECT_EQ(rc<u32(u32)>(RC_SLOT_DESTROY_CHN)(1u), 0u);
}

}  // namespace
