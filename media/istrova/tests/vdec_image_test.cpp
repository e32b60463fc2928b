// Decoded pictures through "vdec" with the firmware model decoding: raw
// pictures (VPC in the other processor complex) fetched with get image and
// handed back with the inner-image release, judged against ffmpeg's
// framemd5 of the same stream; the pools the decoder makes for the
// firmware, their re-creation on a size change and what is left of them.
#include "vdec_image_fixture.h"

namespace {

using namespace vdecimage;
using vdectest::h264_attr;
using vdectest::h265_attr;

// Raw pictures of H.264 and H.265 clips of several profiles, tools and
// sizes, and of streams whose size changes once or twice (growing and
// shrinking again), each unit sent with its picture's display time:
// every picture's pixels hash to ffmpeg's framemd5 line of the same
// stream, in order and count, and it carries that line's pts, with zeros
// around its samples; every block goes back to its pool and the pools go
// with the channel.
TEST_F(VdecImageTest, RawPicturesMatchFramemd5)
{
    if (!decodes())
        GTEST_SKIP() << "no ffmpeg";
    struct Clip {
        u32 w, h;
        u32 frames;
    };
    struct Row {
        const char *what, *codec, *fmt;
        vdec_chn_attr attr;
        std::vector<Clip> clips;  // one after the other in one stream
    } rows[] = {
        {"h264", "h264", "h264", h264_attr(320, 240), {{320, 240, 30}}},
        {"h265", "h265", "hevc", h265_attr(320, 240), {{320, 240, 30}}},
        {"h264 then a smaller size", "h264", "h264", h264_attr(320, 240), {{320, 240, 30}, {176, 144, 20}}},
        {"h264 baseline cavlc 720x576", "h264_baseline", "h264", h264_attr(720, 576), {{720, 576, 8}}},
        {"h264 main cabac 3 b-frames 1366x768", "h264_main", "h264", h264_attr(1366, 768), {{1366, 768, 8}}},
        {"h264 high 5 refs weighted b-pyramid 1920x1080", "h264_high", "h264", h264_attr(1920, 1080),
         {{1920, 1080, 6}}},
        {"h264 mbaff 720x576", "h264_mbaff", "h264", h264_attr(720, 576), {{720, 576, 8}}},
        {"h264 128x128", "h264", "h264", h264_attr(128, 128), {{128, 128, 8}}},
        {"h264 4096x2160", "h264", "h264", h264_attr(4096, 2160), {{4096, 2160, 3}}},
        {"h265 main 1366x768", "h265", "hevc", h265_attr(1366, 768), {{1366, 768, 8}}},
        {"h264 200x136 cropped", "h264", "h264", h264_attr(320, 240), {{200, 136, 8}}},
        // Grows and shrinks again: the pictures begun at one size while
        // those of the other still wait each get a buffer of their own size.
        {"h264 352 640 352", "h264", "h264", h264_attr(640, 480), {{352, 288, 10}, {640, 480, 10}, {352, 288, 10}}},
        {"h264 640 352 640", "h264", "h264", h264_attr(640, 480), {{640, 480, 10}, {352, 288, 10}, {640, 480, 10}}},
        {"h265 352 640 352", "h265", "hevc", h265_attr(640, 480), {{352, 288, 8}, {640, 480, 8}, {352, 288, 8}}},
        {"h265 640 352 640", "h265", "hevc", h265_attr(640, 480), {{640, 480, 8}, {352, 288, 8}, {640, 480, 8}}},
    };
    for (Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::vector<uint8_t>> units;
        std::vector<Clip> size_of;  // each unit's picture size
        for (const Clip &k : r.clips) {
            std::string dim = std::to_string(k.w) + "x" + std::to_string(k.h);
            std::vector<std::vector<uint8_t>> more =
                cliptest::clip_units(ISTROVA_CLIP_SCRIPT, r.codec, (int)k.frames, dim.c_str());
            ASSERT_EQ(more.size(), k.frames);
            units.insert(units.end(), more.begin(), more.end());
            size_of.insert(size_of.end(), more.size(), k);
        }
        std::vector<RefFrame> want = framemd5(units, r.fmt, "nv21");
        ASSERT_EQ(want.size(), units.size());
        // Each unit goes with its picture's display time.
        std::vector<u64> unit_pts = display_pts(units, r.fmt, want);
        ASSERT_FALSE(HasFailure());
        get_bufs_ = nullptr;
        User u;
        ASSERT_EQ(u.create(0, r.attr), 0);
        ASSERT_EQ(u.cmd(VDEC_IOC_START_CHN), 0);
        std::atomic<int> bad{0};
        ChannelThread t = sender(u, units, bad, unit_pts);
        std::vector<Pic> got;
        std::vector<u32> pools;
        std::vector<u64> blk_sizes;
        std::map<std::pair<u32, u32>, u64> blk_of_size;  // the block size of each picture size's first picture
        int eos_frames = 0;
        while (got.size() < want.size()) {
            size_t i = got.size();
            Pic p;
            long g = get(u, p, 20000);
            ASSERT_EQ(g, 0) << "picture " << i;
            if (p.u32at(256) != 6u) {
                // The end of stream's own out buffer comes back as an
                // error picture (it carried no bytes), after the pictures.
                ADD_FAILURE() << "the end of stream's out buffer before picture " << i;
                u64 fpts;
                memcpy(&fpts, p.frame.data() + 8, 8);
                EXPECT_EQ(fpts, 99u);
                EXPECT_EQ(p.u32at(256), 1u);
                EXPECT_EQ(eos_frames++, 0);
                continue;
            }
            EXPECT_EQ(p.u32at(348), 35u);
            EXPECT_EQ(p.u32at(0), size_of[i].w) << "picture " << i;
            EXPECT_EQ(p.u32at(4), size_of[i].h) << "picture " << i;
            EXPECT_EQ(md5(pixels(p)), want[i].md5) << "picture " << i;
            // The blocks are reused picture after picture: what lies around
            // the samples is written too, as zeros.
            EXPECT_EQ(nonzero_padding(p), 0u) << "picture " << i << ": bytes around the samples";
            EXPECT_EQ(p.u64at(240), 1000 + 40 * (u64)want[i].pts) << "picture " << i << ": the pts of its line";
            vb_pool_info pi{};
            pi.pool_id = p.u32at(344);
            EXPECT_EQ(vb(VB_GET_POOL_INFO, static_cast<int (*)(vb_pool_info *)>(nullptr))(&pi), 0);
            // Every picture sits in a block of its own size's pools: one
            // lent a block of the next size's pools shows here even when
            // that block is larger and its pixels fit.
            auto own = blk_of_size.emplace(std::make_pair(size_of[i].w, size_of[i].h), pi.blk_size).first;
            EXPECT_EQ(pi.blk_size, own->second) << "picture " << i << ": a block of another size's pools";
            if (pools.empty() || pools.back() != pi.pool_id || blk_sizes.back() != pi.blk_size) {
                pools.push_back(pi.pool_id);
                blk_sizes.push_back(pi.blk_size);
            }
            Pic again;
            ASSERT_EQ(get(u, again, 0), 0) << "a raw picture stays until released";
            EXPECT_EQ(again.u64at(192), p.u64at(192));
            EXPECT_EQ(release_inner(u, p), 0);
            got.push_back(p);
        }
        t.join();
        EXPECT_EQ(bad.load(), 0);
        // Each picture carries the pts of its own unit, each unit's once.
        std::vector<u64> pts;
        for (const Pic &p : got)
            pts.push_back(p.u64at(240));
        std::sort(pts.begin(), pts.end());
        for (size_t i = 0; i < pts.size(); i++)
            EXPECT_EQ(pts[i], 1000 + i * 40);
        if (eos_frames == 0) {
            Pic p;
            ASSERT_EQ(get(u, p, 20000), 0) << "the end of stream's out buffer";
            EXPECT_EQ(p.u32at(256), 1u);
        }
        Pic none;
        EXPECT_EQ(get(u, none, 0), E(VDEC_ERR_BUF_EMPTY));
        ASSERT_TRUE(simtest::wait_until([&] { return status_word(u, 3) == 0; }, "no frame in use"));
        EXPECT_EQ(u.cmd(VDEC_IOC_STOP_CHN), 0);
        // Pools made again for each new size, their blocks as the sizes go.
        ASSERT_EQ(blk_sizes.size(), r.clips.size()) << "pools made again for each new size";
        for (size_t k = 1; k < r.clips.size(); k++) {
            bool larger = r.clips[k].w * r.clips[k].h > r.clips[k - 1].w * r.clips[k - 1].h;
            EXPECT_EQ(blk_sizes[k] > blk_sizes[k - 1], larger) << "pool " << k;
        }
        vb_pool_status st{};
        auto inq = vb(VB_INQUIRE_POOL, static_cast<int (*)(u32, vb_pool_status *)>(nullptr));
        // The firmware lets go of its last references once it has flushed.
        EXPECT_TRUE(simtest::wait_until([&] { return inq(pools.back(), &st) == 0 && st.free_cnt == st.blk_cnt; },
                                        "every picture block back in its pool"));
        expect_frames_back(0);
        EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
        for (u32 pool : pools)
            EXPECT_NE(inq(pool, &st), 0) << "no pool of the channel is left";
    }
}

// Raw pictures of 10-bit H.265 clips with and without a colour
// description, and of an 8-bit clip with the PQ transfer: the descriptor's
// dynamic range and gamut, the pool's block size by the 10-bit formula, and
// every picture's samples (the top 8 bits in the NV21 planes, the low 2 in
// the quarter-stride planes after them) equal to ffmpeg's 10-bit decode.
TEST_F(VdecImageTest, TenBitRawPicturesAndColourDescription)
{
    if (!decodes())
        GTEST_SKIP() << "no ffmpeg";
    struct Row {
        const char *clip;
        bool ten;
        u32 range, gamut;
    } rows[] = {
        {"h265_pq", true, 2, 2},   // HDR10, BT.2020
        {"h265_hlg", true, 3, 2},  // HLG, BT.2020
        {"h265_10", true, 1, 1},   // SDR10 without a colour description
        {"h265_pq8", false, 0, 2}, // 8 bits: SDR8 whatever the transfer
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.clip);
        std::vector<std::vector<uint8_t>> units = cliptest::clip_units(ISTROVA_CLIP_SCRIPT, r.clip, 8);
        ASSERT_EQ(units.size(), 8u);
        std::vector<RefFrame> want = framemd5(units, "hevc", r.ten ? "yuv420p10le" : "nv21");
        ASSERT_EQ(want.size(), 8u);
        get_bufs_ = nullptr;
        User u;
        ASSERT_EQ(u.create(0, h265_attr(320, 240)), 0);
        ASSERT_EQ(u.cmd(VDEC_IOC_START_CHN), 0);
        std::atomic<int> bad{0};
        ChannelThread t = sender(u, units, bad);
        for (size_t i = 0; i < want.size();) {
            Pic p;
            ASSERT_EQ(get(u, p, 20000), 0) << "picture " << i;
            ASSERT_EQ(p.u32at(256), 6u) << "picture " << i;
            EXPECT_EQ(p.u32at(24), r.range) << "dynamic range";
            EXPECT_EQ(p.u32at(28), r.gamut) << "colour gamut";
            EXPECT_EQ(md5(r.ten ? ten_bit_planar(p) : pixels(p)), want[i].md5) << "picture " << i;
            vb_pool_info pi{};
            pi.pool_id = p.u32at(344);
            EXPECT_EQ(vb(VB_GET_POOL_INFO, static_cast<int (*)(vb_pool_info *)>(nullptr))(&pi), 0);
            // W = 320, H = 256: 2 x W x H + align(W / 16, 128) x H / 4 at
            // 10 bits, (W x H / 512) x 768 + the same at 8.
            EXPECT_EQ(pi.blk_size, r.ten ? 172032u : 131072u);
            EXPECT_EQ(release_inner(u, p), 0);
            i++;
        }
        t.join();
        EXPECT_EQ(bad.load(), 0);
        Pic eos;
        ASSERT_EQ(get(u, eos, 20000), 0) << "the end of stream's out buffer";
        EXPECT_EQ(eos.u32at(256), 1u);
        ASSERT_TRUE(simtest::wait_until([&] { return status_word(u, 3) == 0; }, "no frame in use"));
        EXPECT_EQ(u.cmd(VDEC_IOC_STOP_CHN), 0);
        expect_frames_back(0);
        EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
    }
}

}  // namespace

namespace {

using cliptest::h264_ref_idc;

// A picture the firmware gives up (injected code 4 on a non-reference
// H.264 picture) comes as an error picture with result 4 and its unit's
// out buffer; the others are ffmpeg's decode of the stream without it.
TEST_F(VdecImageTest, GivenUpPictureBecomesAnErrorPicture)
{
    if (!decodes())
        GTEST_SKIP() << "no ffmpeg";
    std::vector<std::vector<uint8_t>> units = cliptest::clip_units(ISTROVA_CLIP_SCRIPT, "h264", 30);
    ASSERT_EQ(units.size(), 30u);
    size_t k = 0;
    for (size_t i = 5; i < units.size() && !k; i++)
        if (h264_ref_idc(units[i]) == 0)
            k = i;
    ASSERT_NE(k, 0u) << "a non-reference picture";
    std::vector<std::vector<uint8_t>> rest = units;
    rest.erase(rest.begin() + (long)k);
    std::vector<RefFrame> want = framemd5(rest, "h264", "nv21");
    ASSERT_EQ(want.size(), 29u);
    User u;
    ASSERT_EQ(u.create(0, h264_attr(320, 240)), 0);
    SIM_EXPORT(tarnwyn_fail_picture)(fw_chan(0), (u32)k, 4);
    ASSERT_EQ(u.cmd(VDEC_IOC_START_CHN), 0);
    std::atomic<int> bad{0};
    ChannelThread t = sender(u, units, bad);
    size_t raw = 0;
    std::vector<u64> err_pts;
    while (raw < want.size() || err_pts.size() < 2) {
        Pic p;
        ASSERT_EQ(get(u, p, 20000), 0) << raw << " pictures, " << err_pts.size() << " error pictures";
        u64 fpts;
        memcpy(&fpts, p.frame.data() + 8, 8);
        if (p.u32at(256) != 6u) {
            if (fpts == 99) {
                EXPECT_EQ(raw, want.size()) << "the end of stream's out buffer after the last picture";
            }
            err_pts.push_back(fpts);
            EXPECT_EQ(p.u32at(256), fpts == 99 ? 1u : 4u) << "the code of the given-up picture";
            continue;
        }
        ASSERT_LT(raw, want.size());
        EXPECT_EQ(md5(pixels(p)), want[raw].md5) << "picture " << raw;
        EXPECT_NE(p.u64at(240), 1000 + k * 40);
        EXPECT_EQ(release_inner(u, p), 0);
        raw++;
    }
    t.join();
    EXPECT_EQ(bad.load(), 0);
    std::sort(err_pts.begin(), err_pts.end());
    EXPECT_EQ(err_pts, (std::vector<u64>{99, 1000 + k * 40})) << "the given-up unit's and the end of stream's";
    ASSERT_TRUE(simtest::wait_until([&] { return status_word(u, 3) == 0; }, "no frame in use"));
    EXPECT_EQ(u.cmd(VDEC_IOC_STOP_CHN), 0);
    expect_frames_back(0);
    EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
}

}  // namespace

namespace {

// A reset in the middle of a stream, with a raw picture still held by the
// application and pictures lent to the firmware: every block goes back to
// the pool (the held raw picture's decoder use too); started again, the
// channel decodes the whole clip and gives every frame back once more.
TEST_F(VdecImageTest, ResetMidStreamGivesEveryBlockBack)
{
    if (!decodes())
        GTEST_SKIP() << "no ffmpeg";
    std::vector<std::vector<uint8_t>> units = cliptest::clip_units(ISTROVA_CLIP_SCRIPT, "h264", 30);
    ASSERT_EQ(units.size(), 30u);
    std::vector<RefFrame> want = framemd5(units, "h264", "nv21");
    ASSERT_EQ(want.size(), 30u);
    User u;
    ASSERT_EQ(u.create(0, h264_attr(320, 240)), 0);
    ASSERT_EQ(u.cmd(VDEC_IOC_START_CHN), 0);
    std::vector<std::vector<uint8_t>> first(units.begin(), units.begin() + 12);
    size_t total = 0;
    for (auto &x : first)
        total += x.size();
    uint8_t *buf = u.p.alloc(total);
    size_t off = 0;
    for (size_t i = 0; i < first.size(); i++) {
        memcpy(buf + off, first[i].data(), first[i].size());
        ASSERT_EQ(u.send(buf + off, (u32)first[i].size(), 1000 + i * 40), 0);
        off += first[i].size();
    }
    // Three pictures fetched; the last is kept, not released.
    Pic p;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(get(u, p, 20000), 0) << i;
        ASSERT_EQ(p.u32at(256), 6u);
        EXPECT_EQ(md5(pixels(p)), want[(size_t)i].md5) << i;
        if (i < 2) {
            EXPECT_EQ(release_inner(u, p), 0);
        }
    }
    u32 pool = p.u32at(344);
    EXPECT_EQ(u.cmd(VDEC_IOC_STOP_CHN), 0);
    EXPECT_EQ(u.cmd(VDEC_IOC_RESET_CHN), 0);
    EXPECT_EQ(status_word(u, 3), 0u) << "no frame in use after the reset";
    vb_pool_status st{};
    auto inq = vb(VB_INQUIRE_POOL, static_cast<int (*)(u32, vb_pool_status *)>(nullptr));
    EXPECT_TRUE(simtest::wait_until([&] { return inq(pool, &st) == 0 && st.free_cnt == st.blk_cnt; },
                                    "every block back in the pool after the reset"));
    EXPECT_EQ(release_inner(u, p), E(VDEC_ERR_ILLEGAL_PARAM)) << "the kept picture went with the reset";
    // The channel started again decodes the whole clip from its start, and
    // every frame comes back once it has.
    ASSERT_EQ(u.cmd(VDEC_IOC_START_CHN), 0);
    std::atomic<int> bad{0};
    ChannelThread t = sender(u, units, bad);
    std::vector<u32> pools;
    int eos_frames = 0;
    for (size_t got = 0; got < want.size() || eos_frames == 0;) {
        Pic q;
        ASSERT_EQ(get(u, q, 20000), 0) << "picture " << got << " after the reset";
        if (q.u32at(256) != 6u) {
            // The end of stream's out buffer, which carried no bytes.
            u64 fpts;
            memcpy(&fpts, q.frame.data() + 8, 8);
            EXPECT_EQ(fpts, 99u);
            EXPECT_EQ(eos_frames++, 0);
            continue;
        }
        ASSERT_LT(got, want.size());
        EXPECT_EQ(md5(pixels(q)), want[got].md5) << "picture " << got << " after the reset";
        if (pools.empty() || pools.back() != q.u32at(344))
            pools.push_back(q.u32at(344));
        EXPECT_EQ(release_inner(u, q), 0);
        got++;
    }
    t.join();
    EXPECT_EQ(bad.load(), 0);
    ASSERT_TRUE(simtest::wait_until([&] { return status_word(u, 3) == 0; }, "no frame in use after the second decode"));
    EXPECT_EQ(u.cmd(VDEC_IOC_STOP_CHN), 0);
    for (u32 id : pools)
        EXPECT_TRUE(simtest::wait_until([&] { return inq(id, &st) == 0 && st.free_cnt == st.blk_cnt; },
                                        "every block back after the second decode"));
    EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
    EXPECT_NE(inq(pool, &st), 0) << "the pool went with the channel";
    for (u32 id : pools)
        EXPECT_NE(inq(id, &st), 0) << "the pool went with the channel";
}

}  // namespace

namespace {

// The frame callbacks called the way the firmware calls them, on a
// channel whose firmware keeps its units (so it never calls them itself).
class VdecFrameTest : public VdecImageTest {
protected:
    VdecFrameTest() { keep_units_ = true; }
    void SetUp() override
    {
        VdecImageTest::SetUp();
        if (HasFatalFailure())
            return;
        user_ = std::make_unique<User>();
        ASSERT_EQ(user_->create(0, h264_attr(320, 240)), 0);
        id_ = fw_chan(0);
        ASSERT_EQ(SIM_EXPORT(tarnwyn_frame_intf)(id_, &fi_), 0);
    }
    void TearDown() override
    {
        if (user_) {
            EXPECT_EQ(user_->cmd(VDEC_IOC_DESTROY_CHN), 0);
        }
        user_.reset();
        VdecImageTest::TearDown();
    }
    int avail() { return ((vfmw_is_frame_available_fn)fi_.is_frame_available)(id_); }
    int alloc(vfmw_frame_req *req, u32 w = 320, u32 h = 240, u32 depth = 8, u32 refs = 4)
    {
        memset(req, 0, sizeof(*req));
        req->ref_num = refs;
        vdec_out_buf ob{};
        ob.buffer_addr = 0x5000000;
        memcpy(req->out_buf, &ob, sizeof(ob));
        return ((vfmw_alloc_frame_fn)fi_.alloc_frame)(id_, req, w, h, depth);
    }
    // A release as the firmware makes it: then the drain of the error
    // out buffers (the decoder's export slot 4).
    int release(u64 a)
    {
        int r = ((vfmw_release_frame_fn)fi_.release_frame)(id_, a);
        media_slot(QM_ID_VDEC, VDEC_SLOT_SUBMIT_ERROR_OUT_BUFFER, static_cast<int (*)(s32)>(nullptr))(0);
        return r;
    }
    int set_ref(u64 a, u32 mark) { return ((vfmw_set_ref_fn)fi_.set_ref)(id_, a, mark); }
    // Lends as many pairs as the channel gives: their requests.
    std::vector<vfmw_frame_req> lend_all(u32 w = 320, u32 h = 240)
    {
        std::vector<vfmw_frame_req> out;
        for (int i = 0; i < 40; i++) {
            if (avail() != 0)
                break;
            vfmw_frame_req req;
            if (alloc(&req, w, h) != 0)
                break;
            out.push_back(req);
        }
        return out;
    }
    int fw_uses(u64 addr)
    {
        u32 h = vb(VB_PHY_TO_HANDLE, static_cast<u32 (*)(u64)>(nullptr))(addr);
        return h == VB_INVALID_HANDLE ? -1 : vb(VB_INQUIRE_ONE_USER_CNT, static_cast<int (*)(u32, u32)>(nullptr))(h, 17);
    }
    long get0()
    {
        Pic p;
        return get(*user_, p, 0);
    }
    std::unique_ptr<User> user_;
    s32 id_ = -1;
    vfmw_frame_intf fi_{};
};

// Pools appear at the first get image after the firmware reported the
// size; the channel lends as many pairs as the stream's references, one
// picture being decoded and the display frames; reference marks and
// releases move the block uses; what is given back makes room again.
TEST_F(VdecFrameTest, LendingMarksAndReleases)
{
    vfmw_frame_req req;
    EXPECT_NE(avail(), 0) << "no pools yet";
    EXPECT_EQ(alloc(&req), -1) << "the size recorded, the pools do not fit";
    EXPECT_EQ(alloc(&req), -1) << "an adaptation is pending";
    EXPECT_EQ(get0(), E(VDEC_ERR_BUF_EMPTY)) << "the get image made the pools";
    // The size reported again (a new stream of the same size): the pools
    // fit, and the empty requests of the adaptation lend nothing.
    vfmw_evt_size same = {320, 240, 8, 4};
    SIM_EXPORT(tarnwyn_raise_event)(id_, VFMW_EVT_FRAME_SIZE, &same, sizeof(same));
    EXPECT_EQ(status_word(*user_, 3), 0u) << "no frame lent for the adaptation's requests";
    // A request for more references than the firmware holds is refused
    // and leaves the pools as they are.
    EXPECT_EQ(avail(), 0);
    EXPECT_EQ(alloc(&req, 320, 240, 8, VFMW_MAX_REF_FRAMES + 1), -1);
    EXPECT_EQ(alloc(&req, 320, 240, 8, 0xFFFFFFFFu), -1);
    EXPECT_EQ(get0(), E(VDEC_ERR_BUF_EMPTY));
    std::vector<vfmw_frame_req> lent = lend_all();
    ASSERT_EQ(lent.size(), 7u) << "4 references + 1 + 2 display frames";
    EXPECT_EQ(avail(), E(VDEC_ERR_BUSY)) << "vb_cnt at the limit";
    for (const vfmw_frame_req &r : lent) {
        EXPECT_GE(r.pic_size, 122880u);
        EXPECT_GE(r.pmv_size, 19200u);
        EXPECT_NE(r.pmv_addr, 0u);
        EXPECT_EQ(fw_uses(r.pic_addr), 1) << "lent: the firmware's use only";
    }
    EXPECT_EQ(status_word(*user_, 3), 7u) << "seven frames in use";
    u64 a = lent[0].pic_addr;
    // Marks: each takes an entry of the 17-entry table and a firmware use;
    // with the table full the mark is refused and takes nothing.
    for (int i = 0; i < 17; i++)
        ASSERT_EQ(set_ref(a, 1), 0) << i;
    EXPECT_EQ(fw_uses(a), 18);
    EXPECT_EQ(set_ref(a, 1), E(VDEC_ERR_BUSY)) << "the table is full";
    EXPECT_EQ(fw_uses(a), 18) << "the refused mark gave its use back";
    for (int i = 0; i < 17; i++)
        ASSERT_EQ(set_ref(a, 0), 0) << i;
    EXPECT_EQ(fw_uses(a), 1);
    EXPECT_EQ(set_ref(a, 0), 0) << "an address of the pool not in the table: nothing changes";
    EXPECT_EQ(fw_uses(a), 1);
    EXPECT_EQ(set_ref(0x1000, 0), -1) << "outside the pool";
    EXPECT_EQ(set_ref(0x1000, 1), E(VDEC_ERR_BUSY)) << "no lent frame there";
    EXPECT_EQ(release(0x1000), E(VDEC_ERR_BADADDR_USER));
    // A released picture that was never output comes back as an error
    // picture; its block returns to the pool and makes room.
    EXPECT_EQ(release(a + 100), 0) << "any address inside the block";
    EXPECT_EQ(fw_uses(a), 0);
    EXPECT_EQ(avail(), 0) << "room again";
    Pic p;
    ASSERT_EQ(get(*user_, p, 0), 0);
    EXPECT_EQ(p.u32at(256), 1u) << "the unseen picture's out buffer as an error picture";
    EXPECT_EQ(p.u64at(144), 0x5000000u);
    // A reserved pair is given back when the pools are made again for a
    // new size, and the count of blocks held starts again from the pools.
    for (size_t i = 1; i < lent.size(); i++)
        ASSERT_EQ(release(lent[i].pic_addr), 0);
    for (size_t i = 1; i < lent.size(); i++)
        ASSERT_EQ(get(*user_, p, 0), 0);
    EXPECT_EQ(status_word(*user_, 3), 0u);
    EXPECT_EQ(avail(), 0) << "a pair reserved in the old pools";
    EXPECT_EQ(alloc(&req, 176, 144), -1) << "a new size: the pools do not fit";
    EXPECT_EQ(get0(), E(VDEC_ERR_BUF_EMPTY)) << "the old pools went, the reserved pair with them";
    lent = lend_all(176, 144);
    ASSERT_EQ(lent.size(), 7u) << "the new pools lend as many";
    EXPECT_GE(lent[0].pic_size, 46080u) << "176x144: 41472 + 4608";
    EXPECT_LT(lent[0].pic_size, 122880u) << "blocks of the new size";
    for (const vfmw_frame_req &r : lent)
        ASSERT_EQ(release(r.pic_addr), 0);
}

// With every node out of free (40 error pictures waiting), the pair stays
// reserved and is lent at the next request once a node is back.
TEST_F(VdecFrameTest, NoFreeNodeKeepsTheReservedPair)
{
    vfmw_frame_req req;
    EXPECT_EQ(alloc(&req), -1);
    EXPECT_EQ(get0(), E(VDEC_ERR_BUF_EMPTY));
    for (u32 i = 0; i < 40; i++) {
        vdec_out_buf ob{};
        ob.buffer_addr = 0x200000 + i * 0x1000;
        vfmw_evt_err_buf e{};
        e.out_buf = (u64)(uintptr_t)&ob;
        e.err_code = 4;
        ASSERT_EQ(SIM_EXPORT(tarnwyn_raise_event)(id_, 128, &e, sizeof(e)), 0);
    }
    EXPECT_EQ(avail(), 0);
    EXPECT_EQ(alloc(&req), -1) << "no free node";
    EXPECT_EQ(avail(), 0) << "the pair is still reserved";
    ASSERT_EQ(get0(), 0);
    ASSERT_EQ(alloc(&req), 0) << "a node is back";
    EXPECT_EQ(fw_uses(req.pic_addr), 1);
    EXPECT_EQ(release(req.pic_addr), 0) << "its out buffer: a forty-first error picture";
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(get0(), 0) << i;
    EXPECT_EQ(get0(), E(VDEC_ERR_BUF_EMPTY));
}

// A raw picture goes out only when the out buffer sent with its unit
// holds it whole: 1920 x 1080 needs 3110400 bytes. One byte less and the
// picture is refused (its out buffer marked with code 5 and sent back as
// an error picture, the block given back); the whole size gives the raw
// picture, delivered by every get image until the inner-image release
// hands it back.
TEST_F(VdecFrameTest, FullHdPictureNeedsItsWholeOutputBuffer)
{
    const u32 w = 1920, h = 1080, need = w * h * 3 / 2;
    struct Row {
        u32 size;
        bool refused;
    } rows[] = {{need - 1, true}, {need, false}};
    User u("vdec_hd");
    ASSERT_EQ(u.create(1, h264_attr(w, h)), 0);
    s32 id = fw_chan(1);
    vfmw_frame_intf fi{};
    ASSERT_EQ(SIM_EXPORT(tarnwyn_frame_intf)(id, &fi), 0);
    auto alloc = [&](vfmw_frame_req *req, u32 size) {
        memset(req, 0, sizeof(*req));
        req->ref_num = 4;
        vdec_out_buf ob{};
        ob.buffer_addr = 0x7000000;
        ob.buffer_size = size;
        ob.display = 1;
        memcpy(req->out_buf, &ob, sizeof(ob));
        return ((vfmw_alloc_frame_fn)fi.alloc_frame)(id, req, w, h, 8);
    };
    // The block's uses by the decoder (4) and the firmware (17).
    auto uses = [&](u64 addr) {
        u32 hd = vb(VB_PHY_TO_HANDLE, static_cast<u32 (*)(u64)>(nullptr))(addr);
        if (hd == VB_INVALID_HANDLE)
            return std::string("no block");
        auto one = vb(VB_INQUIRE_ONE_USER_CNT, static_cast<int (*)(u32, u32)>(nullptr));
        return std::to_string(one(hd, 4)) + "/" + std::to_string(one(hd, 17));
    };
    vfmw_frame_req req;
    Pic p;
    EXPECT_EQ(alloc(&req, need), -1) << "the size recorded";
    EXPECT_EQ(get(u, p, 0), E(VDEC_ERR_BUF_EMPTY)) << "the get image made the pools";
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.size) + " bytes");
        ASSERT_EQ(alloc(&req, r.size), 0);
        vfmw_image img{};
        img.luma_addr = req.pic_addr;
        img.chroma_addr = req.pic_addr + (u64)w * h;
        img.decoded_width = img.width = w;
        img.decoded_height = img.height = h;
        img.luma_stride = img.chroma_stride = w;
        img.luma_bit_depth = img.chroma_bit_depth = 8;
        img.pts = 77;
        ASSERT_EQ(SIM_EXPORT(tarnwyn_queue_image)(id, &img), 0);
        EXPECT_EQ(SIM_EXPORT(tarnwyn_raise_event)(id, 5, nullptr, 0), 0);
        media_slot(QM_ID_VDEC, VDEC_SLOT_SUBMIT_ERROR_OUT_BUFFER, static_cast<int (*)(s32)>(nullptr))(1);
        ASSERT_EQ(get(u, p, 0), 0);
        Pic again;
        if (r.refused) {
            EXPECT_EQ(get(u, again, 0), E(VDEC_ERR_BUF_EMPTY)) << "one picture";
            EXPECT_EQ(p.u32at(256), 1u) << "an error picture";
            EXPECT_EQ(p.u64at(144), 0x7000000u) << "its out buffer";
            EXPECT_EQ(uses(req.pic_addr), "0/0") << "the block went back";
        } else {
            EXPECT_EQ(p.u32at(256), 6u) << "the raw picture";
            EXPECT_EQ(p.u64at(240), 77u);
            // Until its inner-image release it is delivered again.
            ASSERT_EQ(get(u, again, 0), 0);
            EXPECT_EQ(again.desc, p.desc);
            EXPECT_EQ(uses(req.pic_addr), "1/0") << "the decoder's use while the application holds it";
            uint8_t rec[352];
            memcpy(rec, p.desc.data(), sizeof(rec));
            EXPECT_EQ(u.ioctl(VDEC_IOC_RELEASE_INNER_IMAGE, &rec), 0);
            EXPECT_EQ(uses(req.pic_addr), "0/0");
            EXPECT_EQ(get(u, again, 0), E(VDEC_ERR_BUF_EMPTY)) << "handed back";
        }
    }
    EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
}

}  // namespace

namespace {

// Get image's waits in virtual time.
class VdecWaitTest : public VdecFrameTest {
protected:
    VdecWaitTest() { real_time_ = false; }
    void error_picture(u64 addr)
    {
        vdec_out_buf ob{};
        ob.buffer_addr = addr;
        vfmw_evt_err_buf e{};
        e.out_buf = (u64)(uintptr_t)&ob;
        e.err_code = 4;
        ASSERT_EQ(SIM_EXPORT(tarnwyn_raise_event)(id_, 128, &e, sizeof(e)), 0);
    }
};

TEST_F(VdecWaitTest, WaitTimes)
{
    Pic p;
    EXPECT_EQ(get(*user_, p, -2), E(VDEC_ERR_ILLEGAL_PARAM));
    EXPECT_EQ(get(*user_, p, 0), E(VDEC_ERR_BUF_EMPTY)) << "at once";
    {
        long r = 1;
        simtest::held_thread t([&] { r = get(*user_, p, 200); });
        sim_time_advance_ms(300);
        t.join();
        EXPECT_EQ(r, E(VDEC_ERR_BUF_EMPTY)) << "200 ms without a picture";
    }
    {
        long r = 1;
        Pic q;
        simtest::held_thread t([&] { r = get(*user_, q, 200); });
        sim_time_advance_ms(50);
        error_picture(0x400000);
        t.join();
        EXPECT_EQ(r, 0) << "a picture within the 200 ms";
        EXPECT_EQ(q.u64at(144), 0x400000u);
    }
    {
        long r = 1;
        Pic q;
        simtest::held_thread t([&] { r = get(*user_, q, -1); });
        sim_time_advance_ms(1000);
        EXPECT_EQ(user_->cmd(VDEC_IOC_RESET_CHN), 0);
        t.join();
        EXPECT_EQ(r, E(VDEC_ERR_UNEXIST)) << "reset during the wait";
    }
}

// A copy to the application that fails: the three destinations are
// checked first, so the picture is not taken and comes with the next get.
TEST_F(VdecWaitTest, FailedCopyKeepsThePicture)
{
    error_picture(0x500000);
    uint8_t *b = user_->p.alloc(4096);
    struct Row {
        const char *what;
        u64 pic, frame, ext;
    } rows[] = {
        {"descriptor", 0x10, (u64)(uintptr_t)(b + 352), (u64)(uintptr_t)(b + 392)},
        {"frame description", (u64)(uintptr_t)b, 0x10, (u64)(uintptr_t)(b + 392)},
        {"extended description", (u64)(uintptr_t)b, (u64)(uintptr_t)(b + 352), 0x10},
        {"beyond the buffer", (u64)(uintptr_t)b, (u64)(uintptr_t)(b + 352), (u64)(uintptr_t)(b + 4096 - 40)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        vdec_get_image_rec g{};
        g.milli_sec = 0;
        g.pic_info_addr = r.pic;
        g.frame_info_addr = r.frame;
        g.ext_info_addr = r.ext;
        EXPECT_EQ(user_->ioctl(VDEC_IOC_GET_IMAGE, &g), E(VDEC_ERR_ILLEGAL_PARAM));
        EXPECT_EQ(status_word(*user_, 3), 1u) << "still waiting to be fetched";
    }
    Pic p;
    ASSERT_EQ(get(*user_, p, 0), 0);
    EXPECT_EQ(p.u64at(144), 0x500000u);
    EXPECT_EQ(get(*user_, p, 0), E(VDEC_ERR_BUF_EMPTY));
}

}  // namespace
