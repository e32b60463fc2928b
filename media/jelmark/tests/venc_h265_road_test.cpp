// H.265 through "venc" as a process drives it (chip type 2): frames
// sent from device-shared memory are coded by the H.265 encoder on the
// cores, packs fetched (by frame and by pack) and given back; the streams
// are judged by ffmpeg, dec265 and ffprobe, and the bit rate of a CBR
// channel beside libx265's own CBR on the same pictures.
#include "venc_h265_fixture.h"

#include "h265e_chn.h"

namespace {

using namespace venctest;

// Pictures of three sizes, NV12 and NV21, fetched by frame and by pack,
// decode with ffmpeg and dec265 to the pictures sent within the floors;
// the first frame opens with the parameter sets and an IDR slice.
TEST_P(VencH265Road, FramesDecodeToThePicturesSent)
{
    struct Case {
        const char *src;
        unsigned w, h, n;
        const char *fmt;
        u32 pix, qp, by_frame;
    } cases[] = {
        {"testsrc2", 176, 144, 8, "nv12", 1, 30, 1},
        {"mandelbrot", 352, 288, 6, "nv21", 2, 24, 0},
        {"smptebars", 1280, 720, 3, "nv12", 1, 37, 1},
        {"testsrc2", 1920, 1080, 2, "nv21", 2, 34, 0},
    };
    s32 chn = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.src) + " " + c.fmt);
        Pictures src = pictures(c.src, c.w, c.h, c.n, c.fmt);
        ASSERT_EQ(src.raw.size(), src.fsz * c.n);
        struct file *f = open_chn(*proc_, chn, attr265(c.w, c.h, c.qp, 0, c.by_frame));
        ASSERT_NE(f, nullptr);
        std::vector<venc_stream_pack> packs;
        std::string stream = encode(f, src, c.n, c.pix, c.by_frame != 0, &packs);
        ASSERT_GE(packs.size(), c.n);
        // The stream opens with the video parameter set; the first frame's
        // last pack is its IDR slice.
        ASSERT_GT(stream.size(), 5u);
        EXPECT_EQ(((u8)stream[4] >> 1) & 0x3F, 32);
        EXPECT_EQ(packs[0].data_type, 19u);
        expect_decoded(src, mediatest::hevc_decode_ffmpeg(stream, c.fmt), c.n, "ffmpeg");
        expect_decoded(src, mediatest::hevc_decode_dec265(stream, c.w, c.h, c.pix == 2), c.n, "dec265");
        close_chn(*proc_, f);
        chn += 3;
    }
}

// Pictures whose sizes are not whole 16 x 16 blocks are coded at the next
// whole size and cropped back by the SPS's conformance window (right and
// bottom offsets in chroma units, halves rounded down); ffprobe and both
// decoders give the size sent, and the pictures match within the floors.
// The rows lie at a stride of whole 16 bytes beyond the width. Odd sizes,
// and sizes under 128, are refused at creation and leave the id free.
TEST_P(VencH265Road, SizesOffTheBlockGridAreCroppedByTheConformanceWindow)
{
    struct Case {
        unsigned w, h, stride;
        u32 pix;
        long flag, right, bottom;  // conformance window
    } cases[] = {
        {250, 130, 256, 1, 1, 3, 7},  // 256 x 144
        {200, 136, 208, 2, 1, 4, 4},  // 208 x 144
        {352, 200, 352, 1, 1, 0, 4},  // 352 x 208
        {176, 144, 192, 2, 0, 0, 0},  // whole blocks: no window
    };
    s32 chn = 9;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " stride " << c.stride);
        const unsigned n = 4;
        const char *fmt = c.pix == 2 ? "nv21" : "nv12";
        Pictures src = strided(pictures("testsrc2", c.w, c.h, n, fmt), c.stride);
        struct file *f = open_chn(*proc_, chn, attr265(c.w, c.h, 30));
        ASSERT_NE(f, nullptr);
        std::string stream;
        for (unsigned k = 0; k < n; k++) {
            SCOPED_TRACE(k);
            ASSERT_EQ(send(f, frame_at(src, k, c.stride, c.pix)), 0);
            ASSERT_EQ(fetch(f, true, stream), 0);
        }
        close_chn(*proc_, f);
        // ffmpeg traces the parameter sets once as the stream's extradata
        // and once in the stream: every SPS has the window.
        std::map<std::string, std::vector<long>> t = mediatest::hevc_trace(stream);
        auto every = [&t](const char *name, long v) {
            const std::vector<long> &got = t[name];
            EXPECT_FALSE(got.empty()) << name;
            EXPECT_EQ(got, std::vector<long>(got.size(), v)) << name;
        };
        every("pic_width_in_luma_samples", (long)((c.w + 15) & ~15u));
        every("pic_height_in_luma_samples", (long)((c.h + 15) & ~15u));
        every("conformance_window_flag", c.flag);
        if (c.flag) {
            every("conf_win_left_offset", 0);
            every("conf_win_right_offset", c.right);
            every("conf_win_top_offset", 0);
            every("conf_win_bottom_offset", c.bottom);
        }
        std::string in = temp_file(stream.data(), stream.size(), ".265");
        mediatest::ToolResult probe = run_tool(
            {"ffprobe", "-v", "error", "-f", "hevc", "-show_entries", "stream=width,height", "-of", "csv=p=0", in});
        unlink(in.c_str());
        EXPECT_EQ(probe.out, std::to_string(c.w) + "," + std::to_string(c.h) + "\n");
        expect_decoded(src, mediatest::hevc_decode_ffmpeg(stream, fmt), n, "ffmpeg");
        expect_decoded(src, mediatest::hevc_decode_dec265(stream, c.w, c.h, c.pix == 2), n, "dec265");
        chn++;
    }
    struct Refused {
        unsigned w, h;
        const char *line;
    } refused[] = {
        {251, 130, "pic width:251 err,should 2 aligned"},
        {250, 131, "pic height:131 err,should 2 aligned"},
        {126, 130, "picture width (126) err! should in [128,4096]!"},
        {250, 4098, "picture height(4098) err! should in [128,4096]!"},
    };
    for (const Refused &c : refused) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        sim_printk_clear();
        struct file *f = proc_->open("/dev/venc");
        ASSERT_NE(f, nullptr);
        venc_chn_attr a = attr265(c.w, c.h, 30);
        // Maximum sizes that pass their own checks.
        auto fit = [](unsigned v) { return v < 128 ? 128u : v > 4096 ? 4096u : (v + 1) & ~1u; };
        a.max_pic_width = fit(c.w);
        a.max_pic_height = fit(c.h);
        u8 *ua = proc_->alloc(sizeof(a));
        memcpy(ua, &a, sizeof(a));
        venc_create_rec r = {};
        r.attr_addr = (u64)(uintptr_t)ua;
        r.chn_id = 3;
        r.user_chn = 3;
        EXPECT_EQ(proc_->ioctl(f, kCreate, &r), E(0xA0088003));
        EXPECT_TRUE(vputest::logged(c.line)) << c.line;
        int none = 0;
        EXPECT_EQ(proc_->ioctl(f, kDestroy, &none), E(0xA0088005)) << "no channel";
        proc_->close(f);
    }
}

// Tandra and host-MPI channels: the stream ring lies in the process's own
// buffer named by the extended attribute, and the packs point into it; the
// streams decode to the pictures sent. A buffer one byte shorter than the
// ring the encoder lays over it (the rounded buf_size) is refused with
// 0xA0088011 and leaves no channel.
TEST_P(VencH265Road, TandraAndHostMpiChannelsCodeIntoTheProcessBuffer)
{
    const unsigned w = 176, h = 144, n = 5;
    Pictures src = pictures("smptebars", w, h, n, "nv21");
    struct Case {
        const char *mode;
        s64 short_by;  // bytes missing from the buffer
        long ret;
    } cases[] = {{"TANDRA", 1, E(0xA0088011)}, {"TANDRA", 0, 0}, {"HOSTMPI", 1, E(0xA0088011)}, {"HOSTMPI", 0, 0}};
    s32 chn = 8;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.short_by ? " short" : ""));
        venc_chn_attr a = attr265(w, h, 30, 0, 0);
        a.buf_size = (1u << 20) + 320;  // not a page multiple: the encoder rounds it up
        const u64 len = (((u64)a.buf_size + 4095) & ~4095ull) - (u64)c.short_by;
        mediatest::SharePool::Buf b = pool_.map(*proc_, (size_t)len);
        ASSERT_NE(b.uva, 0u);
        struct file *f = proc_->open("/dev/venc");
        u8 *ua = proc_->alloc(sizeof(a));
        memcpy(ua, &a, sizeof(a));
        venc_chn_attr_ex ex = {};
        memcpy(ex.mode, c.mode, strlen(c.mode));
        ex.buf_addr = b.uva;
        ex.buf_len = (u32)len;
        u8 *ue = proc_->alloc(sizeof(ex));
        memcpy(ue, &ex, sizeof(ex));
        venc_create_rec r = {};
        r.attr_addr = (u64)(uintptr_t)ua;
        r.attr_ex_addr = (u64)(uintptr_t)ue;
        r.event_pid = (u32)proc_->task()->tgid;
        r.chn_id = chn;
        r.user_chn = chn;
        ASSERT_EQ(proc_->ioctl(f, kCreate, &r), c.ret);
        if (c.ret != 0) {
            int none = 0;
            EXPECT_EQ(proc_->ioctl(f, kDestroy, &none), E(0xA0088005)) << "no channel";
            proc_->close(f);
            continue;
        }
        s32 all = -1;
        ASSERT_EQ(proc_->ioctl(f, kStart, &all), 0);
        std::vector<venc_stream_pack> packs;
        std::string stream = encode(f, src, n, 2, false, &packs);
        for (const venc_stream_pack &p : packs)
            EXPECT_TRUE(p.addr >= b.uva && p.addr + p.len <= b.uva + len) << std::hex << p.addr;
        expect_decoded(src, mediatest::hevc_decode_ffmpeg(stream, "nv21"), n, "ffmpeg");
        close_chn(*proc_, f);
        chn++;
    }
}

// Intra refresh must refresh the whole picture within one GOP: a 1080p
// picture has 17 rows of 64 samples, so with a reference interval of 1 a
// GOP of 30 takes one row per frame (1 x 29 >= 17) and a GOP of 10 two; an
// interval of 4 (base 2, enhance 1) leaves a period of 8 and needs three.
// The other refusals each name their field; a disabled record is taken as
// it is. A record taken comes back from the encoder.
TEST_P(VencH265Road, IntraRefreshMustCoverThePictureInAGop)
{
    constexpr u32 kSetIr = 0x40104519, kGetIr = 0xC010451A;
    auto set_ref = media_slot(QM_ID_H265E, H265E_SET_REF_PARAM,
                              static_cast<u32 (*)(s32, const u32 *, const u32 *)>(nullptr));
    struct Case {
        u32 gop, base, enhance;
        venc_intra_refresh ir;
        long want;
        const char *line;
    } cases[] = {
        {30, 1, 0, {1, 0, 1, 30}, 0, nullptr},
        {10, 1, 0, {1, 0, 1, 30}, E(0xA0088003), "refresh_num(1) is small, can't refresh in one gop"},
        {10, 1, 0, {1, 0, 2, 30}, 0, nullptr},
        {30, 2, 1, {1, 0, 2, 30}, E(0xA0088003), "refresh_num(2) is small, can't refresh in one gop"},
        {30, 2, 1, {1, 0, 3, 30}, 0, nullptr},
        {30, 1, 0, {2, 0, 1, 30}, E(0xA0088003), "refresh_enable 2 should be TRUE or FALSE!"},
        {30, 1, 0, {1, 0, 1, 52}, E(0xA0088003), "req_i_qp 52 should between[0, 51]!"},
        {30, 1, 0, {1, 2, 1, 30}, E(0xA0088003), "intra_refresh_mode[2] should between[0, 1]!"},
        {30, 1, 0, {1, 1, 40, 30}, E(0xA0088008), "not support set VENC_INTRA_REFRESH_COLUMN!"},
        {30, 1, 0, {0, 7, 0, 99}, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "gop " << c.gop << " base " << c.base << " enhance " << c.enhance
                                        << " num " << c.ir.refresh_num);
        venc_chn_attr a = attr265(1920, 1080, 30, 0, 1, c.gop);
        struct file *f = open_chn(*proc_, 5, a);
        ASSERT_NE(f, nullptr);
        const u32 ref[3] = {c.base, c.enhance, 1};
        ASSERT_EQ(set_ref(5, ref, a.gop), 0u);
        sim_printk_clear();
        venc_intra_refresh ir = c.ir;
        EXPECT_EQ(proc_->ioctl(f, kSetIr, &ir), c.want);
        if (c.line) {
            EXPECT_TRUE(vputest::logged(c.line)) << c.line;
            EXPECT_TRUE(vputest::logged("check_intra_refresh failed!"));
        }
        venc_intra_refresh back = {9, 9, 9, 9};
        EXPECT_EQ(proc_->ioctl(f, kGetIr, &back), 0);
        if (c.want == 0) {
            EXPECT_EQ(memcmp(&back, &c.ir, sizeof(back)), 0) << "the encoder keeps the record taken";
        } else {
            EXPECT_EQ(back.refresh_enable, 0u) << "a refused record changes nothing";
        }
        close_chn(*proc_, f);
    }
}

// Row intra refresh and scene mode 1 on a running CIF channel: the stream
// still decodes within the floors; scene mode 2 is not for H.265 channels,
// 3 is no mode at all; the encoder and rate control agree on the mode.
TEST_P(VencH265Road, IntraRefreshAndSceneModeOnARunningChannel)
{
    constexpr u32 kSetIr = 0x40104519, kSetScene = 0x4004451D, kGetScene = 0x8004451E;
    const unsigned w = 352, h = 288, n = 12;
    Pictures src = pictures("testsrc2", w, h, n);
    struct file *f = open_chn(*proc_, 7, attr265(w, h, 30, 0, 1, 30));
    ASSERT_NE(f, nullptr);
    std::string stream = encode(f, src, 2, 1, true);
    venc_intra_refresh ir = {1, 0, 2, 28};  // 5 rows of 64: 2 x 29 >= 5
    ASSERT_EQ(proc_->ioctl(f, kSetIr, &ir), 0);
    struct {
        u32 mode;
        long want;
    } scenes[] = {{3, E(0xA0088003)}, {2, E(0xA0088008)}, {1, 0}};
    for (const auto &c : scenes) {
        SCOPED_TRACE(c.mode);
        u32 m = c.mode;
        EXPECT_EQ(proc_->ioctl(f, kSetScene, &m), c.want);
    }
    u32 got = 9;
    EXPECT_EQ(proc_->ioctl(f, kGetScene, &got), 0);
    EXPECT_EQ(got, 1u);
    for (unsigned k = 2; k < n; k++) {
        SCOPED_TRACE(k);
        ASSERT_EQ(send(f, frame(src, k, 5000, 1)), 0);
        ASSERT_EQ(fetch(f, true, stream), 0);
    }
    expect_decoded(src, mediatest::hevc_decode_ffmpeg(stream), n, "ffmpeg");
    expect_decoded(src, mediatest::hevc_decode_dec265(stream, w, h, false), n, "dec265");
    close_chn(*proc_, f);
}

// Row intra refresh of two CTU rows a picture on a CIF channel with a GOP
// of 10: the first picture is an IDR, every later GOP start a refresh
// start, a P picture coded whole as an I slice behind new parameter sets,
// the marker and mastering display SEI and a recovery point 2 pictures on
// (5 rows, 3 pictures a cycle). The stream cut at the first byte of a
// refresh start, all before it dropped, decodes with ffmpeg and dec265 from
// the recovery point on to the pictures sent within the floors.
TEST_P(VencH265Road, AStreamCutAtARefreshStartDecodesFromItsRecoveryPoint)
{
    constexpr u32 kSetIr = 0x40104519;
    const unsigned w = 352, h = 288, n = 25, gop = 10, recovery = 2;
    Pictures src = pictures("mandelbrot", w, h, n);
    struct file *f = open_chn(*proc_, 2, attr265(w, h, 28, 0, 1, gop));
    ASSERT_NE(f, nullptr);
    venc_intra_refresh ir = {1, 0, 2, 28};
    ASSERT_EQ(proc_->ioctl(f, kSetIr, &ir), 0);
    std::string stream;
    std::vector<size_t> starts;  // where each frame's bytes begin
    for (unsigned k = 0; k < n; k++) {
        SCOPED_TRACE(k);
        starts.push_back(stream.size());
        ASSERT_EQ(send(f, frame(src, k)), 0);
        ASSERT_EQ(fetch(f, k % 2 == 0, stream), 0);
    }
    close_chn(*proc_, f);
    expect_decoded(src, mediatest::hevc_decode_ffmpeg(stream), n, "whole stream");
    std::map<std::string, std::vector<long>> t = mediatest::hevc_trace(stream);
    // One IDR; the marker and mastering display after the sets of the IDR
    // and of both refresh starts, a recovery point only at the starts.
    EXPECT_EQ(t["last_payload_type_byte"], (std::vector<long>{229, 137, 229, 137, 6, 229, 137, 6}));
    EXPECT_EQ(t["recovery_poc_cnt"], (std::vector<long>{recovery, recovery}));
    EXPECT_EQ(t["exact_match_flag"], (std::vector<long>{1, 1}));
    EXPECT_EQ(t["broken_link_flag"], (std::vector<long>{0, 0}));
    // The IDR with its sets and two SEI; each refresh start with the sets,
    // three SEI and one I slice in a TRAIL_R unit; P slices between.
    std::vector<long> want_nal, want_slice;
    for (unsigned k = 0; k < n; k++) {
        if (k % gop == 0)
            want_nal.insert(want_nal.end(), {32, 33, 34, 39, 39});
        if (k % gop == 0 && k > 0)
            want_nal.push_back(39);
        want_nal.push_back(k == 0 ? 19 : 1);
        want_slice.push_back(k % gop == 0 ? 2 : 1);
    }
    std::vector<long> nal = t["nal_unit_type"];
    ASSERT_GE(nal.size(), want_nal.size());
    EXPECT_EQ(std::vector<long>(nal.end() - (long)want_nal.size(), nal.end()), want_nal);
    EXPECT_EQ(t["slice_type"], want_slice);
    for (unsigned cut : {gop, 2 * gop}) {
        SCOPED_TRACE(testing::Message() << "cut before frame " << cut);
        const std::string tail = stream.substr(starts[cut]);
        EXPECT_EQ(tail.substr(0, 6), std::string("\0\0\0\1\x40\x01", 6)) << "the cut stream opens with its VPS";
        // A decoder may show the pictures before the recovery point or
        // leave them out; from there on both must match the pictures sent.
        Pictures from = src;
        from.raw = src.raw.substr((cut + recovery) * src.fsz);
        const unsigned m = n - cut - recovery;
        struct {
            const char *who;
            std::string dec;
        } decoders[] = {{"ffmpeg", mediatest::hevc_decode_ffmpeg(tail)},
                        {"dec265", mediatest::hevc_decode_dec265(tail, w, h)}};
        for (auto &d : decoders) {
            SCOPED_TRACE(d.who);
            ASSERT_TRUE(d.dec.size() == (size_t)(m + recovery) * src.fsz || d.dec.size() == (size_t)m * src.fsz)
                << d.dec.size() / src.fsz << " pictures";
            expect_decoded(from, d.dec.substr(d.dec.size() - (size_t)m * src.fsz), m, d.who);
        }
    }
}

// Stream copy at interval 1: behind each P frame of an odd POC the channel
// queues a second frame, the encoder's copy of its packs with the POC one
// on and the reference set two back, fetched like any frame. The
// stream decodes with ffmpeg and dec265 to every picture sent followed,
// where copied, by the same decoded picture again.
TEST_P(VencH265Road, StreamCopiesFollowTheirFramesAndDecodeToTheirSource)
{
    const unsigned w = 352, h = 288, n = 7;
    Pictures src = pictures("testsrc2", w, h, n);
    const s32 chn = 6;
    struct file *f = open_chn(*proc_, chn, attr265(w, h, 30));
    ASSERT_NE(f, nullptr);
    struct h265e_stream_copy sc = {1, 1};
    auto set_copy = media_slot(QM_ID_H265E, H265E_SET_STREAM_COPY,
                               static_cast<u32 (*)(s32, const struct h265e_stream_copy *)>(nullptr));
    ASSERT_EQ(set_copy(chn, &sc), 0u);
    std::string stream;
    std::vector<bool> copied;  // per frame
    for (unsigned k = 0; k < n; k++) {
        SCOPED_TRACE(k);
        ASSERT_EQ(send(f, frame(src, k)), 0);
        ASSERT_EQ(fetch(f, true, stream), 0);
        // A copy is queued with its frame: it is there at once or not at all.
        std::vector<venc_stream_pack> packs;
        GetRec g;
        long r = get(f, packs, g, 0);
        copied.push_back(r == 0);
        if (r != 0) {
            EXPECT_EQ(r, E(kBufEmpty));
            continue;
        }
        ASSERT_FALSE(packs.empty());
        EXPECT_EQ(packs.back().is_frame_end, 1u);
        EXPECT_EQ(g.src, 0u) << "a copy names no source picture";
        for (const venc_stream_pack &p : packs) {
            EXPECT_EQ(p.data_type, 1u);
            stream += user_bytes(*proc_, p.addr + p.pack_offset, p.len - p.pack_offset);
        }
        ASSERT_EQ(put(f, packs), 0);
        // Every frame, the copy too, fetched: the channel reads as empty
        // (the copy was counted in as it was counted out).
        proc_->enter();
        EXPECT_EQ(sim_poll(f) & 1u, 0u);
    }
    close_chn(*proc_, f);
    // A copy takes the even POC after its frame, so every P frame has an
    // odd POC and a copy.
    EXPECT_EQ(copied, (std::vector<bool>{false, true, true, true, true, true, true}));
    const unsigned copies = n - 1;
    std::map<std::string, std::vector<long>> t = mediatest::hevc_trace(stream);
    std::vector<long> lsb, set;
    for (unsigned i = 1; i <= 2 * copies; i++) {
        lsb.push_back(i);
        set.push_back(i % 2 == 0 ? 1 : 0);
    }
    EXPECT_EQ(t["slice_pic_order_cnt_lsb"], lsb);
    EXPECT_EQ(t["short_term_ref_pic_set_idx"], set) << "a copy predicts from the set two back";
    for (const char *who : {"ffmpeg", "dec265"}) {
        SCOPED_TRACE(who);
        std::string dec = who[0] == 'f' ? mediatest::hevc_decode_ffmpeg(stream)
                                        : mediatest::hevc_decode_dec265(stream, w, h);
        ASSERT_EQ(dec.size(), (size_t)(n + copies) * src.fsz);
        std::string sent;
        for (unsigned k = 0, at = 0; k < n; k++) {
            sent += dec.substr((size_t)at++ * src.fsz, src.fsz);
            if (copied[k]) {
                EXPECT_TRUE(dec.compare((size_t)at * src.fsz, src.fsz, dec, (size_t)(at - 1) * src.fsz, src.fsz) == 0)
                    << "the copy of frame " << k << " decodes to the same picture";
                at++;
            }
        }
        expect_decoded(src, sent, n, who);
    }
}

// Picture types as ffprobe reads them follow the GOP (an IDR every 10
// frames) and the IDR requests: instant 1 before frame 13 and instant 0
// before frame 17 each make that frame an IDR picture, the GOP counting on
// from it.
TEST_P(VencH265Road, PictureTypesFollowGopAndIdrRequests)
{
    constexpr u32 kIdr = 0x4004450A;
    const unsigned w = 176, h = 144, n = 30;
    Pictures src = pictures("testsrc2", w, h, n);
    struct file *f = open_chn(*proc_, 4, attr265(w, h, 32, 0, 1, 10));
    ASSERT_NE(f, nullptr);
    std::string stream;
    for (unsigned k = 0; k < n; k++) {
        SCOPED_TRACE(k);
        u32 instant = k == 13 ? 1 : 0;
        if (k == 13 || k == 17) {
            ASSERT_EQ(proc_->ioctl(f, kIdr, &instant), 0);
        }
        ASSERT_EQ(send(f, frame(src, k)), 0);
        ASSERT_EQ(fetch(f, true, stream), 0);
    }
    std::string want;
    for (unsigned k = 0, since = 0; k < n; k++, since++) {
        if (k == 13 || k == 17)
            since = 0;
        want += since % 10 == 0 ? "I*" : "P";
    }
    EXPECT_EQ(mediatest::hevc_picture_types(stream), want);
    expect_decoded(src, mediatest::hevc_decode_ffmpeg(stream), n, "ffmpeg");
    close_chn(*proc_, f);
}

// Rate control on 240 CIF pictures at 30 fps, one mode a case: CBR at
// 400 kbit/s keeps within 10 % of the target, and no more than 5 points
// further from it than libx265's own CBR (vbv-maxrate = vbv-bufsize =
// target) on the same pictures; VBR with a maximum of 400 kbit/s stays
// under it plus 5 %. The channel's kbit is 1024 bits, libx265's 1000.
class VencH265RateControl : public VencH265Base, public testing::WithParamInterface<u32> {
protected:
    VencH265RateControl() : VencH265Base(2) { real_time_ = false; }
};
TEST_P(VencH265RateControl, KeepsItsTargetBesideLibx265)
{
    const unsigned w = 352, h = 288, n = 240, kbps = 400;
    const u32 mode = GetParam();
    Pictures src = pictures("testsrc2", w, h, n);
    const double secs = n / 30.0;
    venc_chn_attr a = attr265(w, h, 0, kbps);
    a.rc[0] = mode;  // word 5: the bit rate of CBR, the maximum of VBR
    struct file *f = open_chn(*proc_, 6, a);
    ASSERT_NE(f, nullptr);
    std::string stream = encode(f, src, n, 1, true);
    close_chn(*proc_, f);
    // Rate control may drop frames; every frame kept decodes.
    std::string dec = mediatest::hevc_decode_ffmpeg(stream);
    EXPECT_GT(dec.size(), 0u);
    EXPECT_EQ(dec.size() % src.fsz, 0u);
    double ours = stream.size() * 8 / secs / 1024, ours_off = std::fabs(ours - kbps) / kbps * 100;
    if (mode == VENC_RC_MODE_H265VBR) {
        printf("VBR max %u kbit/s, CIF testsrc2, 240 frames: venc %.1f kbit/s\n", kbps, ours);
        EXPECT_LE(ours, kbps * 1.05);
        return;
    }
    const std::string rate = std::to_string(kbps);
    mediatest::ToolResult x =
        run_tool({"ffmpeg", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "nv12", "-s", "352x288", "-r", "30",
                  "-i", "-", "-c:v", "libx265", "-x265-params",
                  "log-level=error:bitrate=" + rate + ":vbv-maxrate=" + rate + ":vbv-bufsize=" + rate, "-f", "hevc",
                  "-"},
                 src.raw);
    ASSERT_EQ(x.status, 0) << x.err;
    double theirs = x.out.size() * 8 / secs / 1000, theirs_off = std::fabs(theirs - kbps) / kbps * 100;
    printf("CBR %u kbit/s, CIF testsrc2, 240 frames: venc %.1f kbit/s (%.1f %% off), libx265 %.1f kbit/s "
           "(%.1f %% off)\n",
           kbps, ours, ours_off, theirs, theirs_off);
    EXPECT_LE(ours_off, 10.0);
    EXPECT_LE(ours_off, theirs_off + 5.0);
}
INSTANTIATE_TEST_SUITE_P(Modes, VencH265RateControl,
                         testing::Values((u32)VENC_RC_MODE_H265CBR, (u32)VENC_RC_MODE_H265VBR),
                         [](const testing::TestParamInfo<u32> &i) {
                             return std::string(i.param == (u32)VENC_RC_MODE_H265CBR ? "cbr" : "vbr");
                         });

// Without the H.265 encoder a payload-265 creation is refused with
// 0xA0088010 and leaves the id free; H.264 channels still open.
TEST_P(VencH265Road, CreationWithoutTheH265Encoder)
{
    ASSERT_EQ(loaded_.back(), "lorvest");
    ASSERT_EQ(sim_module_unload("lorvest"), 0);
    loaded_.pop_back();
    struct file *f = proc_->open("/dev/venc");
    ASSERT_NE(f, nullptr);
    venc_chn_attr a = attr265(176, 144, 30);
    u8 *ua = proc_->alloc(sizeof(a));
    memcpy(ua, &a, sizeof(a));
    venc_create_rec r = {};
    r.attr_addr = (u64)(uintptr_t)ua;
    r.chn_id = 2;
    EXPECT_EQ(proc_->ioctl(f, kCreate, &r), E(VENC_ERR_NOT_READY));
    proc_->close(f);
    struct file *g = open_chn(*proc_, 2, attr(176, 144));
    ASSERT_NE(g, nullptr);
    close_chn(*proc_, g);
}

// Two devices of two cores: a channel of each device codes its own
// pictures on its own cores.
class VencH265TwoDevices : public VencH265Base {
protected:
    VencH265TwoDevices() : VencH265Base(2)
    {
        cores_ = {2, 2};
        real_time_ = false;
    }
};
TEST_F(VencH265TwoDevices, EachDeviceCodesItsChannel)
{
    const unsigned w = 176, h = 144, n = 4;
    Pictures src = pictures("testsrc2", w, h, n);
    for (s32 chn : {1, 257}) {
        SCOPED_TRACE(chn);
        u32 before[2] = {stats(0, 0).frames + stats(0, 1).frames, stats(1, 0).frames + stats(1, 1).frames};
        struct file *f = open_chn(*proc_, chn, attr265(w, h, 30));
        ASSERT_NE(f, nullptr);
        std::string stream = encode(f, src, n, 1, true);
        expect_decoded(src, mediatest::hevc_decode_ffmpeg(stream), n, "ffmpeg");
        close_chn(*proc_, f);
        u32 dev = (u32)chn / 256;
        EXPECT_EQ(stats(dev, 0).frames + stats(dev, 1).frames - before[dev], n);
        EXPECT_EQ(stats(1 - dev, 0).frames + stats(1 - dev, 1).frames, before[1 - dev]);
    }
}

// Chip type 2; on chip type 0 the encoder's ring words go through a fixed
// kernel window this layer's memory does not lie in.
INSTANTIATE_TEST_SUITE_P(ChipTypes, VencH265Road, testing::Values(2u),
                         [](const testing::TestParamInfo<u32> &i) { return "chip" + std::to_string(i.param); });

}  // namespace
