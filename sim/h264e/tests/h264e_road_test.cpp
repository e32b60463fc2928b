// The stand-in H.264 module over the video encoder core's H.264 body, its
// slots driven as the encoder channel layer drives them: a process's
// pictures (ffmpeg lavfi sources in its memory) coded frame by frame with
// rate control deciding, packs fetched and put back in order, the streams
// assembled from the packs' bytes decoding with ffmpeg to the pictures
// sent; channel checks, the VUI record's round trip into the stream, module
// parameters, a ring too small for the frames waiting, and constant bit
// rate through the core.
#include "h264e_fixture.h"

namespace {

using h264etest::H264eRoad;
using mediatest::run_tool;
using mediatest::temp_file;

// Tests the module from outside: pictures go in through frame(), bytes come out through drain(),
// and ffmpeg or ffprobe judges the stream, so the module's own figures are not the only evidence.
// Other checks call the slots directly to see which requests are refused, with which code, and
// that a refusal leaves the state as it was. Each test creates a channel before it codes and
// destroys it at the end; settings meant for the first sequence header are made between creation
// and the first frame.
TEST_F(H264eRoad, FramesCodedAndFetchedDecodeToThePicturesSent)
{
    const unsigned w = 352, h = 288, n = 10;
    Pictures src = pictures("testsrc2", w, h, n);
    // With fewer pictures than asked for, pic_of() would point past the memory allocated for them.
    ASSERT_EQ(src.raw.size(), src.fsz * n);
    ASSERT_EQ(create(0, w, h, 1u << 20, 28), 0u);
    // The table is filled by the create call: one buffer, as long as the ring asked for, with the
    // payload type given in the attributes.
    EXPECT_EQ(table_.count, 1u);
    EXPECT_EQ(table_.len[0], 1u << 20);
    EXPECT_EQ(table_.payload[0], 96u);
    std::string stream;
    for (unsigned k = 0; k < n; k++) {
        venc_frame_pic pic = pic_of(src, k, w, h);
        Coded c = frame(0, pic, k);
        ASSERT_EQ(c.verdict, (u32)RC_VERDICT_ACCEPT) << k;
        std::vector<venc_stream_pack> packs = drain(0, stream);
        // Also guards the back() calls below, which need at least one pack.
        ASSERT_FALSE(packs.empty());
        // One pack per NAL unit; parameter sets come with the IDR picture.
        EXPECT_EQ(packs.back().is_frame_end, 1u);
        // NAL unit types of H.264: 5 is a slice of an IDR picture, 1 a slice of another picture, 7
        // a sequence and 8 a picture parameter set.
        EXPECT_EQ(packs.back().data_type, c.frame_type == RC_FRAME_IDR ? 5u : 1u) << k;
        // pic_of() stamps picture k with 1000 * k, so picture 3 has to come out with 3000.
        EXPECT_EQ(packs.back().pts, 1000u * k);
        if (c.frame_type == RC_FRAME_IDR) {
            // Two parameter sets and at least one slice; the ASSERT also covers the indexing that
            // follows.
            ASSERT_GE(packs.size(), 3u);
            EXPECT_EQ(packs[0].data_type, 7u);
            EXPECT_EQ(packs[1].data_type, 8u);
        }
        u32 info[H264E_STREAM_INFO_WORDS] = {};
        EXPECT_EQ((h264<u32(s32, u32 *)>(H264E_GET_STREAM_INFO)(0, info)), 0u);
        EXPECT_GT(info[0], 0u);
        EXPECT_EQ(info[11], 28u);  // the frame QP rate control read back
    }
    std::string dec = decode(stream);
    // Fatal, because the loop below reads n whole pictures out of dec.
    ASSERT_EQ(dec.size(), src.raw.size());
    double sum = 0;
    for (unsigned k = 0; k < n; k++) {
        // Steps over whole pictures but compares only the first w * h bytes of each, the luma
        // plane.
        double p = luma_psnr(src.raw.data() + k * src.fsz, dec.data() + k * src.fsz, (size_t)w * h);
        EXPECT_GE(p, 30.0) << k;
        sum += p;
    }
    // The mean has a higher floor than a single picture: one may drop to 30 dB as long as the
    // others make up for it.
    EXPECT_GE(sum / n, 34.0);
    destroy(0);
}

TEST_F(H264eRoad, PacksComeBackInOrderOrAreRefused)
{
    const unsigned w = 176, h = 144;
    Pictures src = pictures("mandelbrot", w, h, 2);
    ASSERT_EQ(create(1, w, h, 1u << 20, 30), 0u);
    venc_frame_pic pic = pic_of(src, 0, w, h);
    // A channel's first picture is an IDR, so it leaves two parameter sets and a slice: enough
    // packs for both fetches below.
    ASSERT_EQ(frame(1, pic, 0).verdict, (u32)RC_VERDICT_ACCEPT);
    auto get = h264<u32(s32, venc_stream_pack *, u32 *, u64 *)>(H264E_GET_BIT_STREAM);
    auto put = h264<u32(s32, const venc_stream_pack *)>(H264E_PUT_BIT_STREAM);
    venc_stream_pack a = {}, b = {};
    u32 extra;
    u64 srcaddr = 0;
    ASSERT_EQ(get(1, &a, &extra, &srcaddr), 0u);
    // The source address identifies the picture a pack came from, by the luma address given to the
    // codec.
    EXPECT_EQ(srcaddr, pic.phys[0]);
    ASSERT_EQ(get(1, &b, &extra, &srcaddr), 0u);
    // Pack a was fetched first and is still out, so b cannot be released yet.
    EXPECT_EQ(put(1, &b), H264E_ERR_NOT_PERM);  // out of order
    venc_stream_pack forged = a;
    // Same pack, with a length one byte too large: the record handed back has to match the one
    // given out.
    forged.len += 1;
    EXPECT_EQ(put(1, &forged), H264E_ERR_NOT_PERM);
    // Succeeds after both refusals, which shows that they did not use up the pack.
    EXPECT_EQ(put(1, &a), 0u);
    EXPECT_EQ(put(1, &a), H264E_ERR_NOT_PERM);  // twice
    EXPECT_EQ(put(1, &b), 0u);
    std::string rest;
    // Fetches and returns what is left of the frame; the ring could not be wholly free otherwise.
    drain(1, rest);
    u32 free_bytes = 0;
    EXPECT_EQ((h264<u32(s32, u32 *)>(H264E_STREAM_BUF_STATE)(1, &free_bytes)), 0u);
    EXPECT_EQ(free_bytes, 1u << 20);  // everything released
    venc_stream_pack none = {};
    EXPECT_EQ(get(1, &none, &extra, &srcaddr), H264E_ERR_BUF_EMPTY);
    destroy(1);
}

TEST_F(H264eRoad, ChannelChecks)
{
    auto create_slot = h264<u32(s32, h264e_create_info *)>(H264E_CREATE_CHN);
    auto destroy_slot = h264<u32(s32)>(H264E_DESTROY_CHN);
    auto check = h264<u32(s32, const venc_chn_attr *, const u32 *)>(H264E_CHECK_CHN_ATTR);
    proc_->enter();
    // The null record shows the order of the checks: a channel number out of range is reported
    // first, and the null pointer only for a valid number.
    EXPECT_EQ(create_slot(512, nullptr), H264E_ERR_INVALID_CHNID);
    EXPECT_EQ(create_slot(-1, nullptr), H264E_ERR_INVALID_CHNID);
    EXPECT_EQ(create_slot(0, nullptr), H264E_ERR_NULL_PTR);
    EXPECT_EQ(destroy_slot(3), H264E_ERR_UNEXIST);
    u32 gop[4] = {};
    // Every row after the first changes one value of the fitting one, so the code can be put down
    // to that value. 32704 is 511 * 64 and fails only for being below 32768; 65540 is large enough
    // but 4 above a multiple of 64.
    struct Row {
        const char *what;
        venc_chn_attr a;
        u32 gop_mode;
        u32 code;
    } rows[] = {
        {"fits", {96, 352, 288, 65536, 0, 0, 352, 288, {}, {}, {}}, 0, 0},
        {"picture above the maximum", {96, 352, 288, 65536, 0, 0, 354, 288, {}, {}, {}}, 0, H264E_ERR_ILLEGAL_PARAM},
        {"odd height", {96, 352, 288, 65536, 0, 0, 352, 287, {}, {}, {}}, 0, H264E_ERR_ILLEGAL_PARAM},
        {"buffer below 32768", {96, 352, 288, 32704, 0, 0, 352, 288, {}, {}, {}}, 0, H264E_ERR_ILLEGAL_PARAM},
        {"buffer not a multiple of 64", {96, 352, 288, 65540, 0, 0, 352, 288, {}, {}, {}}, 0, H264E_ERR_ILLEGAL_PARAM},
        {"profile 3", {96, 352, 288, 65536, 3, 0, 352, 288, {}, {}, {}}, 0, H264E_ERR_ILLEGAL_PARAM},
        {"GOP mode 1", {96, 352, 288, 65536, 0, 0, 352, 288, {}, {}, {}}, 1, H264E_ERR_ILLEGAL_PARAM},
    };
    for (const Row &r : rows) {
        gop[0] = r.gop_mode;
        EXPECT_EQ(check(0, &r.a, gop), r.code) << r.what;
    }
    ASSERT_EQ(create(2, 176, 144, 65536, 30), 0u);
    // The null pointer is reported even though the channel exists; the existence check comes after
    // it.
    EXPECT_EQ(create_slot(2, nullptr), H264E_ERR_NULL_PTR);
    h264e_create_info again = {};
    again.buf_table = &table_;
    again.gop_attr = gop_;
    again.attr = &attr_;
    // With its pointers filled in, the record gets past the null checks and is refused for the
    // existing channel.
    EXPECT_EQ(create_slot(2, &again), H264E_ERR_EXIST);
    // Module parameters are fixed while the device and VF have channels.
    h264e_mod_param mp = {0, 1024, {}};
    auto set_mp = h264<u32(u32, u32, const h264e_mod_param *)>(H264E_SET_MOD_PARAM);
    // Channel 2 belongs to device 0, VF 0, so that pair is locked. VF 1 of the same device has no
    // channel and takes the very same record.
    EXPECT_EQ(set_mp(0, 0, &mp), H264E_ERR_NOT_PERM);
    EXPECT_EQ(set_mp(0, 1, &mp), 0u);
    h264e_mod_param got = {};
    EXPECT_EQ((h264<u32(u32, u32, h264e_mod_param *)>(H264E_GET_MOD_PARAM)(0, 1, &got)), 0u);
    EXPECT_EQ(got.one_stream_buf, 0u);
    // 1024 was accepted above, so only the doubled length can cause this refusal.
    mp.user_data_max_len = 2048;
    EXPECT_EQ(set_mp(0, 1, &mp), H264E_ERR_ILLEGAL_PARAM);
    EXPECT_EQ(set_mp(2, 0, &mp), H264E_ERR_ILLEGAL_PARAM);
    EXPECT_EQ((h264<u32(u32, u32)>(H264E_RESET_MOD_PARAM)(0, 1)), 0u);
    destroy(2);
    // The pair that refused a record while channel 2 existed accepts one now that it is gone.
    EXPECT_EQ(set_mp(0, 0, &got), 0u);
}

TEST_F(H264eRoad, VuiRecordRoundTripsAndReachesTheStream)
{
    const unsigned w = 176, h = 144;
    Pictures src = pictures("smptebars", w, h, 2);
    ASSERT_EQ(create(3, w, h, 1u << 20, 30), 0u);
    auto set = h264<u32(s32, const h264e_vui *)>(H264E_SET_VUI);
    auto get = h264<u32(s32, h264e_vui *)>(H264E_GET_VUI);
    h264e_vui v = {};
    v.aspect_ratio_info_present_flag = 1;
    v.aspect_ratio_idc = 2;  // 12:11
    v.timing_info_present_flag = 1;
    v.fixed_frame_rate_flag = 1;
    // H.264 counts two ticks to a frame, so the rate is 60000 / (2 * 1001) = 30000/1001, the value
    // ffprobe has to report.
    v.num_units_in_tick = 1001;
    v.time_scale = 60000;
    v.video_signal_type_present_flag = 1;
    v.video_format = 5;
    v.video_full_range_flag = 1;
    v.colour_description_present_flag = 1;
    // Code points of the standard for BT.2020: primaries 9, 10-bit transfer 14 and, below,
    // non-constant luminance matrix 9.
    v.colour_primaries = 9;
    v.transfer_characteristics = 14;
    v.matrix_coefficients = 9;
    ASSERT_EQ(set(3, &v), 0u);
    h264e_vui back = {};
    ASSERT_EQ(get(3, &back), 0u);
    // Compares the whole record, so fields left at 0 have to come back as 0 too.
    EXPECT_EQ(memcmp(&v, &back, sizeof(v)), 0);
    // Each edit spoils one field in a fresh copy of the accepted record. Aspect idc 255 means that
    // the ratio is given explicitly, and its width and height are still 0 in v; 17 lies past the
    // table's last entry, 16.
    struct Bad {
        const char *what;
        void (*edit)(h264e_vui &);
    } bad[] = {
        {"aspect idc 17", [](h264e_vui &x) { x.aspect_ratio_idc = 17; }},
        {"extended SAR of 0", [](h264e_vui &x) { x.aspect_ratio_idc = 255; }},
        {"timing without a tick", [](h264e_vui &x) { x.num_units_in_tick = 0; }},
        {"video format 6", [](h264e_vui &x) { x.video_format = 6; }},
        {"flag 2", [](h264e_vui &x) { x.video_full_range_flag = 2; }},
    };
    for (const Bad &b : bad) {
        h264e_vui x = v;
        b.edit(x);
        EXPECT_EQ(set(3, &x), H264E_ERR_ILLEGAL_PARAM) << b.what;
    }
    ASSERT_EQ(get(3, &back), 0u);
    EXPECT_EQ(memcmp(&v, &back, sizeof(v)), 0);  // refused records change nothing
    // Channel 4 was never created; the record itself is valid.
    EXPECT_EQ(set(4, &v), H264E_ERR_UNEXIST);
    EXPECT_EQ(set(3, nullptr), H264E_ERR_NULL_PTR);
    std::string stream;
    for (unsigned k = 0; k < 2; k++) {
        venc_frame_pic pic = pic_of(src, k, w, h);
        ASSERT_EQ(frame(3, pic, k).verdict, (u32)RC_VERDICT_ACCEPT);
        drain(3, stream);
    }
    // ffprobe reads the values back from the coded sequence header, which the set and get calls
    // alone could not prove. The record was set before the first frame, so the first header
    // already carries it.
    std::string in = temp_file(stream.data(), stream.size(), ".264");
    auto r = run_tool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                       "stream=sample_aspect_ratio,color_range,color_primaries,color_transfer,color_space,"
                       "r_frame_rate",
                       "-of", "default=nw=1", in});
    unlink(in.c_str());
    for (const char *want : {"sample_aspect_ratio=12:11", "color_range=pc", "color_primaries=bt2020",
                             "color_transfer=bt2020-10", "color_space=bt2020nc", "r_frame_rate=30000/1001"})
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
    destroy(3);
}

TEST_F(H264eRoad, AFrameTheRingCannotHoldIsNotKeptAndTheStreamGoesOn)
{
    const unsigned w = 352, h = 288, n = 16;
    Pictures src = pictures("testsrc2", w, h, n);
    // Packs stay out until a frame finds no room in the 32 KiB ring.
    ASSERT_EQ(create(5, w, h, 32768, 24), 0u);
    std::string stream;
    unsigned kept = 0, refused = 0;
    bool after_refusal = false;
    for (unsigned k = 0; k < n; k++) {
        venc_frame_pic pic = pic_of(src, k, w, h);
        Coded c = frame(5, pic, k);
        // frame() returns REENCODE only when its three passes are used up; such a picture would be
        // neither kept nor refused.
        ASSERT_NE(c.verdict, (u32)RC_VERDICT_REENCODE) << k;
        if (c.verdict != RC_VERDICT_ACCEPT) {
            refused++;
            // Empties the ring, which gives the next picture room. The waiting packs are from
            // earlier pictures that were kept, so their bytes belong in the stream.
            drain(5, stream);
            after_refusal = true;
            continue;
        }
        kept++;
        // The ring was emptied at the refusal, so the first pack fetched here is this picture's
        // own. It has to be a sequence parameter set (type 7), as later pictures cannot refer to
        // the lost one.
        if (after_refusal) {  // the lost frame's successor starts a new sequence
            std::string part;
            std::vector<venc_stream_pack> packs = drain(5, part);
            ASSERT_FALSE(packs.empty());
            EXPECT_EQ(packs.front().data_type, 7u) << k;
            stream += part;
            after_refusal = false;
        }
    }
    // Pictures kept since the last drain still have their packs in the ring.
    drain(5, stream);
    // Without a refusal the test would not have reached the case it is for.
    EXPECT_GE(refused, 1u);
    EXPECT_EQ(kept + refused, n);
    std::string dec = decode(stream);
    // Only kept pictures may decode: with 14 of 16 kept, 14 * 152064 = 2128896 bytes.
    EXPECT_EQ(dec.size(), src.fsz * kept);
    destroy(5);
}

TEST_F(H264eRoad, IdrRequestsAndChromaOrderThroughTheStandIn)
{
    const unsigned w = 176, h = 144, n = 8;
    Pictures src = pictures("mandelbrot", w, h, n);
    // The same pictures as NV21: the chroma bytes of each pair swapped.
    Pictures nv21 = pictures("mandelbrot", w, h, n);
    // Swaps bytes in the process's memory only; nv21.raw stays NV12, and the comparisons below use
    // src.raw for both rows.
    for (unsigned k = 0; k < n; k++)
        for (size_t i = (size_t)w * h; i < src.fsz; i += 2)
            std::swap(nv21.mem[k * src.fsz + i], nv21.mem[k * src.fsz + i + 1]);
    struct Row {
        const char *what;
        const Pictures *pics;
        u32 format;
        unsigned idr_at;  // frame whose start follows an IDR request
        u32 instant;
    } rows[] = {
        {"NV12, request before frame 5", &src, 1, 5, 1},
        {"NV21, request before frame 3", &nv21, 2, 3, 1},
    };
    auto request = rc<u32(u32, u32)>(RC_SLOT_REQUEST_IDR);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Channel 9 is created anew for each row, while prev_type_ still holds the last type of
        // the row before.
        prev_type_ = RC_FRAME_NONE;
        ASSERT_EQ(create(9, w, h, 1u << 20, 30), 0u);
        std::string stream;
        std::vector<unsigned> idrs;
        for (unsigned k = 0; k < n; k++) {
            if (k == r.idr_at) {
                ASSERT_EQ(request(9, r.instant), 0u);
            }
            venc_frame_pic pic = pic_of(*r.pics, k, w, h);
            // Replaces the NV12 format set by pic_of(), so that the codec knows which chroma byte
            // of a pair comes first.
            pic.pixel_format = r.format;
            ASSERT_EQ(frame(9, pic, k).verdict, (u32)RC_VERDICT_ACCEPT) << k;
            std::vector<venc_stream_pack> packs = drain(9, stream);
            ASSERT_FALSE(packs.empty());
            if (packs.back().data_type == 5) {
                idrs.push_back(k);
                EXPECT_EQ(packs.front().data_type, 7u) << k;  // parameter sets first
            }
        }
        // Exactly the first picture and the requested one, {0, 5} in the first row. The GOP of 30
        // is longer than the 8 pictures, so no periodic IDR falls among them.
        EXPECT_EQ(idrs, (std::vector<unsigned>{0, r.idr_at}));
        std::string dec = decode(stream);
        ASSERT_EQ(dec.size(), src.raw.size());
        for (unsigned k = 0; k < n; k++) {
            // Luma as sent, and the chroma of the NV12 pictures either way.
            EXPECT_GE(luma_psnr(src.raw.data() + k * src.fsz, dec.data() + k * src.fsz, (size_t)w * h), 30.0) << k;
            // Luma cannot show a wrong chroma order, so the remaining 38016 - 25344 = 12672 bytes
            // are compared by themselves.
            EXPECT_GE(luma_psnr(src.raw.data() + k * src.fsz + w * h, dec.data() + k * src.fsz + w * h,
                                src.fsz - (size_t)w * h),
                      30.0)
                << k;
        }
        destroy(9);
    }
}

TEST_F(H264eRoad, ConstantBitRateThroughTheCoreReachesItsTarget)
{
    // 240 CIF frames of testsrc2 at 30 fps, 400 kbit/s: rate control's
    // decisions on the bytes the core really wrote.
    const unsigned w = 352, h = 288, n = 240, kbps = 400;
    Pictures src = pictures("testsrc2", w, h, n);
    ASSERT_EQ(src.raw.size(), src.fsz * n);
    // A nonzero kbps selects CBR, so the QP of 0 has no effect.
    ASSERT_EQ(create(8, w, h, 1u << 21, 0, kbps), 0u);
    std::string stream;
    unsigned kept = 0;
    for (unsigned k = 0; k < n; k++) {
        venc_frame_pic pic = pic_of(src, k, w, h);
        if (frame(8, pic, k).verdict == RC_VERDICT_ACCEPT)
            kept++;
        // Draining after each picture keeps the ring from filling up and influencing the verdicts.
        drain(8, stream);
    }
    // Divides by the playing time of all n pictures, kept or not: 240 / 30 = 8 seconds, so 400000
    // bytes give 400.0 kbit/s.
    double rate = stream.size() * 8.0 / (n / 30.0) / 1000.0;
    std::printf("CBR %u kbit/s through the core: %.1f kbit/s over %u frames (%u kept)\n", kbps, rate, n, kept);
    // Ten percent either way: 360 to 440 kbit/s passes.
    EXPECT_GE(rate, kbps * 0.9);
    EXPECT_LE(rate, kbps * 1.1);
    EXPECT_EQ(decode(stream).size(), src.fsz * kept);
    destroy(8);
}

}  // namespace
