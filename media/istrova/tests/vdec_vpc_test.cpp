// Decoded pictures post-processed through the decoder's own VPC channels:
// the stack with the picture processor's hardware module over its core
// model and the channel layer "vpc", the firmware model decoding, and the
// decoder in VPC mode. Each stream unit is sent with an output buffer of
// the application (in the share-pool window the channel layer accepts);
// get image hands out the picture written there, judged against ffmpeg's
// framemd5 of the same stream in NV12 or NV21, the bytes around each
// buffer untouched; a buffer too small for its picture comes back as a
// failed picture.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vpc_services_fixture.h"
// After the test framework's headers.
#include "clip_units.h"
#include "dvpp_pic_info.h"
#include "istrova.h"
#include "kaspind_log.h"
#include "sim_wait.h"
#include "tarnwyn.h"
#include "vdec_fixture.h"
#include "vdec_image_fixture.h"

namespace {

using vdecimage::Md5;

// The decoder fixture's user (a process with "/dev/vdec" open).
struct VdecUsers : vdectest::VdecTest {
    using VdecTest::User;
};
using User = VdecUsers::User;

constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;
// How long a get image waits for a picture (real time): the generous wait of
// the tests, since a 4096 x 2160 picture under ThreadSanitizer on a loaded
// machine takes more than 20 s.
constexpr s32 kPictureWaitMs = (s32)simtest::kWaitLimit.count();

class VdecVpcTest : public vpctest::VpcServicesBase {
protected:
    VdecVpcTest() { real_time_ = true; }
    void SetUp() override
    {
        VpcServicesBase::SetUp();
        if (HasFatalFailure())
            return;
        load("tarnwyn");
        if (HasFatalFailure())
            return;
        SIM_EXPORT(tarnwyn_set_dma)(mediatest::smmu_dma, &smmu_);
        SIM_EXPORT(tarnwyn_set_in_place)(mediatest::smmu_open, mediatest::smmu_close, &smmu_);
        SIM_EXPORT(tarnwyn_keep_units)(false);
        load("istrova");
    }
    void TearDown() override
    {
        if (sim_module_loaded("tarnwyn")) {
            SIM_EXPORT(tarnwyn_set_dma)(nullptr, nullptr);
            SIM_EXPORT(tarnwyn_set_in_place)(nullptr, nullptr, nullptr);
        }
        VpcServicesBase::TearDown();
    }

    // One output buffer: its bytes (with guards on both sides) in the
    // share-pool window, seen by the user process at `uva`.
    struct Out {
        uint8_t *mem;  // the guard before the picture
        uint64_t uva;  // the picture's first byte
        u32 size;
    };
    Out out_buffer(User &u, u32 size)
    {
        auto m = pool(size + 2 * kGuard, &u.p);
        memset(m.first, kGuardByte, size + 2 * kGuard);
        return {m.first, m.second + kGuard, size};
    }
    // Unmaps the output buffers seen by `u` before the process goes.
    void unmap_outputs(User &u)
    {
        for (auto it = also_mapped_.begin(); it != also_mapped_.end();) {
            if (it->first == &u.p) {
                u.p.enter();
                sim_user_unmap_fixed(it->second);
                it = also_mapped_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // A thread sending a channel's stream while the test fetches its
    // pictures. When the test ends before joining it (a failed assertion),
    // the channel is stopped and destroyed first, so that a send waiting
    // for room returns; the output buffers are unmapped in every case.
    class Sender {
    public:
        Sender(VdecVpcTest *test, User &u, std::function<void()> body) : test_(test), u_(u), t_(std::move(body)) {}
        Sender(const Sender &) = delete;
        Sender &operator=(const Sender &) = delete;
        ~Sender()
        {
            if (t_.joinable()) {
                u_.cmd(VDEC_IOC_STOP_CHN);
                u_.cmd(VDEC_IOC_DESTROY_CHN);
                t_.join();
            }
            test_->unmap_outputs(u_);
        }
        void join() { t_.join(); }

    private:
        VdecVpcTest *test_;
        User &u_;
        std::thread t_;
    };
    static bool guards_intact(const Out &o)
    {
        for (size_t i = 0; i < kGuard; i++)
            if (o.mem[i] != kGuardByte || o.mem[kGuard + o.size + i] != kGuardByte)
                return false;
        return true;
    }
    long send(User &u, const uint8_t *addr, u32 len, u64 pts, const Out *o, u32 fmt, u32 w, u32 h, u32 eos = 0)
    {
        vdec_send_rec s{};
        s.milli_sec = -1;
        s.stream.len = len;
        s.stream.pts = pts;
        s.stream.end_of_frame = 1;
        s.stream.end_of_stream = eos;
        s.stream.display = o ? 1 : 0;
        s.stream.addr = (u64)(uintptr_t)addr;
        s.orientation = 1;
        if (o) {
            s.out.width = w;
            s.out.height = h;
            s.out.pixel_format = fmt;
            s.out.buffer_addr = o->uva;
            s.out.buffer_size = o->size;
        }
        return u.ioctl(VDEC_IOC_SEND_STREAM, &s);
    }
    long get(User &u, std::vector<uint8_t> &desc, s32 ms)
    {
        if (!get_bufs_)
            get_bufs_ = u.alloc(4096);
        memset(get_bufs_, 0, 488);
        vdec_get_image_rec g{};
        g.milli_sec = (u32)ms;
        g.pic_info_addr = (u64)(uintptr_t)get_bufs_;
        g.frame_info_addr = (u64)(uintptr_t)(get_bufs_ + 352);
        g.ext_info_addr = (u64)(uintptr_t)(get_bufs_ + 392);
        long r = u.ioctl(VDEC_IOC_GET_IMAGE, &g);
        desc.assign(get_bufs_, get_bufs_ + 352);
        return r;
    }
    static u32 u32at(const std::vector<uint8_t> &d, size_t off)
    {
        u32 v;
        memcpy(&v, d.data() + off, 4);
        return v;
    }
    static u64 u64at(const std::vector<uint8_t> &d, size_t off)
    {
        u64 v;
        memcpy(&v, d.data() + off, 8);
        return v;
    }
    // The picture of a w x h semi-planar output with width stride ws and
    // height stride hs, strides removed.
    static std::vector<uint8_t> pixels(const Out &o, u32 w, u32 h, u32 ws, u32 hs)
    {
        const uint8_t *b = o.mem + kGuard;
        std::vector<uint8_t> v;
        for (u32 y = 0; y < h; y++)
            v.insert(v.end(), b + (size_t)y * ws, b + (size_t)y * ws + w);
        for (u32 y = 0; y < (h + 1) / 2; y++)
            v.insert(v.end(), b + (size_t)(hs + y) * ws, b + (size_t)(hs + y) * ws + w);
        return v;
    }
    // Each w x h picture (luma, then the interleaved chroma) of ffmpeg's
    // decode of the units in pixel format `pix`, in display order.
    static std::vector<std::vector<uint8_t>> ffmpeg_pictures(const std::vector<std::vector<uint8_t>> &units,
                                                             const char *fmt, const char *pix, u32 w, u32 h)
    {
        std::string in = std::string("/tmp/istrova_vpc_ref_") + std::to_string(getpid()) + "." + fmt;
        {
            std::ofstream f(in, std::ios::binary);
            for (auto &x : units)
                f.write((const char *)x.data(), (std::streamsize)x.size());
        }
        mediatest::ToolResult r = mediatest::run_tool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", fmt, "-i",
                                                       in, "-pix_fmt", pix, "-f", "rawvideo", "-"});
        unlink(in.c_str());
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::vector<uint8_t>> out;
        size_t frame = (size_t)w * h + (size_t)w * ((h + 1) / 2);
        for (size_t at = 0; at + frame <= r.out.size(); at += frame)
            out.emplace_back(r.out.begin() + (long)at, r.out.begin() + (long)(at + frame));
        return out;
    }
    // The same for a 10-bit stream: ffmpeg's 10-bit planes with each
    // sample cut to its top 8 bits, chroma interleaved in the order of
    // `pix` ("nv12" or "nv21").
    static std::vector<std::vector<uint8_t>> ffmpeg_top_bits(const std::vector<std::vector<uint8_t>> &units,
                                                             const char *fmt, const char *pix, u32 w, u32 h)
    {
        std::string in = std::string("/tmp/istrova_vpc_ref10_") + std::to_string(getpid()) + "." + fmt;
        {
            std::ofstream f(in, std::ios::binary);
            for (auto &x : units)
                f.write((const char *)x.data(), (std::streamsize)x.size());
        }
        mediatest::ToolResult r = mediatest::run_tool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", fmt, "-i",
                                                       in, "-pix_fmt", "yuv420p10le", "-f", "rawvideo", "-"});
        unlink(in.c_str());
        EXPECT_EQ(r.status, 0) << r.err;
        const size_t cw = (w + 1) / 2, ch = (h + 1) / 2, frame = 2 * ((size_t)w * h + 2 * cw * ch);
        const bool v_first = strcmp(pix, "nv21") == 0;
        std::vector<std::vector<uint8_t>> out;
        for (size_t at = 0; at + frame <= r.out.size(); at += frame) {
            auto sample = [&](size_t k) {
                u16 v;
                memcpy(&v, r.out.data() + at + 2 * k, 2);
                return (uint8_t)(v >> 2);
            };
            std::vector<uint8_t> p;
            for (size_t k = 0; k < (size_t)w * h; k++)
                p.push_back(sample(k));
            const size_t u0 = (size_t)w * h, v0 = u0 + cw * ch;
            for (size_t k = 0; k < cw * ch; k++) {
                p.push_back(sample(v_first ? v0 + k : u0 + k));
                p.push_back(sample(v_first ? u0 + k : v0 + k));
            }
            out.push_back(std::move(p));
        }
        return out;
    }
    // The PSNR (dB) of packed RGB rows against the conversion of an NV12
    // picture in the channel's default colour space (BT.601, full range),
    // judged by an outside converter.
    static double rgb_psnr(const std::vector<uint8_t> &nv12, const std::vector<uint8_t> &rgb, u32 w, u32 h)
    {
        std::string fin = mediatest::temp_file(nv12.data(), nv12.size());
        std::string fout = mediatest::temp_file(rgb.data(), rgb.size());
        mediatest::ToolResult r = mediatest::run_tool(
            {"/usr/bin/python3", VPC_CSC_JUDGE, "0", std::to_string(w), std::to_string(h), fin, fout});
        unlink(fin.c_str());
        unlink(fout.c_str());
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status == 0 ? std::stod(r.out) : 0.0;
    }
    static std::string md5(const std::vector<uint8_t> &v)
    {
        Md5 m;
        m.add(v.data(), v.size());
        return m.hex();
    }
    uint8_t *get_bufs_ = nullptr;
};

// A clip (or two or three of different sizes, one after the other) decoded
// into output buffers of one pixel format: a row of the test below.
struct PictureRow {
    struct Size {
        u32 w, h;
    };
    const char *what, *codec, *fmt;
    u32 type, out_fmt;
    bool short_buffer;
    Size first, second;  // a second size: a clip of it follows the first
    bool fail_one = false;  // code 4 injected on a non-reference picture
    Size third = {0, 0};    // a third clip after the second
    u32 frames = 12;        // each clip's
    bool unsized = false;   // the output buffers sent without a size
};

// Shown by the test framework for a failed row.
void PrintTo(const PictureRow &r, std::ostream *os) { *os << r.what; }

const PictureRow kPictureRows[] = {
    {"h264 nv12", "h264", "h264", PT_H264, 1, false, {320, 240}, {0, 0}},
    {"h265 nv12", "h265", "hevc", PT_H265, 1, false, {320, 240}, {0, 0}},
    {"h264 nv21", "h264", "h264", PT_H264, 2, false, {320, 240}, {0, 0}},
    {"h264 nv12 one byte short", "h264", "h264", PT_H264, 1, true, {320, 240}, {0, 0}},
    // Neither size a multiple of the decoder's alignments: the output
    // strides are the width rounded up to 16 and the even height.
    {"h265 nv21 200x120", "h265", "hevc", PT_H265, 2, false, {200, 120}, {0, 0}},
    {"h264 320x240 then 200x120", "h264", "h264", PT_H264, 1, false, {320, 240}, {200, 120}},
    {"h265 200x120 then 320x240", "h265", "hevc", PT_H265, 2, false, {200, 120}, {320, 240}},
    // Packed RGB (R, G, B): rows of three bytes a pixel, the width
    // stride 3 x the width rounded up to 16, the height unaligned.
    {"h264 rgb 200x120", "h264", "h264", PT_H264, 12, false, {200, 120}, {0, 0}},
    // A 10-bit stream into an 8-bit output: the top 8 bits of each
    // sample.
    {"h265 10-bit nv12", "h265_10", "hevc", PT_H265, 1, false, {320, 240}, {0, 0}},
    {"h264 nv12, a non-reference picture failed", "h264", "h264", PT_H264, 1, false, {320, 240}, {0, 0}, true},
    // Profiles, tools and sizes of their own.
    {"h264 baseline cavlc 720x576", "h264_baseline", "h264", PT_H264, 1, false, {720, 576}, {0, 0}, false,
     {0, 0}, 8},
    {"h264 main cabac 3 b-frames 1366x768", "h264_main", "h264", PT_H264, 1, false, {1366, 768}, {0, 0}, false,
     {0, 0}, 8},
    {"h264 main 1366x768 unsized", "h264_main", "h264", PT_H264, 1, false, {1366, 768}, {0, 0}, false, {0, 0}, 8,
     true},
    {"h264 high 5 refs weighted b-pyramid 1920x1080", "h264_high", "h264", PT_H264, 1, false, {1920, 1080},
     {0, 0}, false, {0, 0}, 6},
    {"h264 mbaff 720x576", "h264_mbaff", "h264", PT_H264, 1, false, {720, 576}, {0, 0}, false, {0, 0}, 8},
    {"h264 128x128", "h264", "h264", PT_H264, 1, false, {128, 128}, {0, 0}, false, {0, 0}, 8},
    {"h264 4096x2160", "h264", "h264", PT_H264, 1, false, {4096, 2160}, {0, 0}, false, {0, 0}, 3},
    {"h265 main 1366x768", "h265", "hevc", PT_H265, 1, false, {1366, 768}, {0, 0}, false, {0, 0}, 8},
    {"h264 200x136 cropped", "h264", "h264", PT_H264, 1, false, {200, 136}, {0, 0}, false, {0, 0}, 8},
    // A stream that grows and shrinks again: the pictures begun at one
    // size while those of the other still wait each get a buffer of
    // their own size.
    {"h264 352 640 352", "h264", "h264", PT_H264, 1, false, {352, 288}, {640, 480}, false, {352, 288}, 10, true},
    {"h264 640 352 640", "h264", "h264", PT_H264, 1, false, {640, 480}, {352, 288}, false, {640, 480}, 10, true},
    {"h265 352 640 352", "h265", "hevc", PT_H265, 1, false, {352, 288}, {640, 480}, false, {352, 288}, 8, true},
    {"h265 640 352 640", "h265", "hevc", PT_H265, 1, false, {640, 480}, {352, 288}, false, {640, 480}, 8, true},
};

// A row's name in the test list: the words and numbers of its `what`
// joined by underscores ("h264 nv12, a non-reference picture failed" is
// "h264_nv12_a_non_reference_picture_failed").
std::string picture_row_name(const ::testing::TestParamInfo<PictureRow> &i)
{
    std::string name;
    bool gap = false;
    for (const char *c = i.param.what; *c; c++) {
        if (!isalnum((unsigned char)*c)) {
            gap = !name.empty();
            continue;
        }
        if (gap)
            name += '_';
        gap = false;
        name += *c;
    }
    return name;
}

// Each row is a test of its own: the largest take minutes under
// ThreadSanitizer.
class VdecVpcPictureTest : public VdecVpcTest, public ::testing::WithParamInterface<PictureRow> {};

// H.264 and H.265 clips into NV12 and NV21 output buffers, one sent with
// each unit: every picture (both planes) equal to ffmpeg's decode in the
// output's format, in display order, marked as the post-processing output
// with its format and strides; the bytes around every buffer untouched;
// a clip followed by one of another size (the pools made again between
// them) as well, and streams that grow and shrink again; clips of other
// profiles and tools (baseline, CABAC with 3 B-frames, 5 references with
// weighted prediction and a B-pyramid, MBAFF), of the smallest and the
// largest size, with a cropped height, into buffers sent with and without
// their size. Each unit goes with its picture's display time, and the
// pictures of the NV12 and NV21 rows hash to the lines of ffmpeg's
// framemd5 of the whole stream, in order and count, each carrying its
// line's pts. A failure injected on one non-reference picture gives an
// error picture with the firmware's code in the unit's untouched buffer,
// and the others are the decode of the stream without it. A row whose buffers are one
// byte short of the picture gets every picture back as a failed one
// (result word 1) with its buffer left as it was; sent with its output
// size, such a buffer is refused by the send. The end of stream's own
// out buffer comes back once, as an error picture, after the pictures.
TEST_P(VdecVpcPictureTest, PicturesIntoOutputBuffers)
{
    if (!mediatest::have_tool("ffmpeg"))
        GTEST_SKIP() << "no ffmpeg";
    using Size = PictureRow::Size;
    const PictureRow &r = GetParam();
    SCOPED_TRACE(r.what);
    const bool rgb = r.out_fmt == 12;
    const char *pix = r.out_fmt == 2 ? "nv21" : "nv12";
    // The units, each unit's picture size, and ffmpeg's pictures of
    // each clip decoded alone, in display order.
    std::vector<std::vector<uint8_t>> units, want;
    std::vector<Size> sizes;
    Size largest = {0, 0};
    for (Size z : {r.first, r.second, r.third}) {
        if (z.w == 0)
            continue;
        largest = {largest.w > z.w ? largest.w : z.w, largest.h > z.h ? largest.h : z.h};
        std::string dim = std::to_string(z.w) + "x" + std::to_string(z.h);
        std::vector<std::vector<uint8_t>> clip =
            cliptest::clip_units(ISTROVA_CLIP_SCRIPT, r.codec, (int)r.frames, dim.c_str());
        ASSERT_EQ(clip.size(), r.frames);
        std::vector<std::vector<uint8_t>> m = strstr(r.codec, "_10") ? ffmpeg_top_bits(clip, r.fmt, pix, z.w, z.h)
                                                                      : ffmpeg_pictures(clip, r.fmt, pix, z.w, z.h);
        ASSERT_EQ(m.size(), clip.size());
        units.insert(units.end(), clip.begin(), clip.end());
        want.insert(want.end(), m.begin(), m.end());
        sizes.insert(sizes.end(), clip.size(), z);
    }
    const u32 n = (u32)units.size();
    // The failed unit (the first non-reference one after the fifth):
    // the pictures wanted are those of the stream without it.
    size_t fk = n;
    std::vector<std::vector<uint8_t>> kept = units;
    if (r.fail_one) {
        for (size_t i = 5; i < n && fk == n; i++)
            if (cliptest::h264_ref_idc(units[i]) == 0)
                fk = i;
        ASSERT_LT(fk, (size_t)n) << "a non-reference picture";
        kept.erase(kept.begin() + (long)fk);
        want = ffmpeg_pictures(kept, r.fmt, pix, r.first.w, r.first.h);
        ASSERT_EQ(want.size(), kept.size());
    }
    const size_t n_good = kept.size();
    // framemd5 of the whole stream: its lines' pts give each unit its
    // display time, its hashes judge the 8-bit semi-planar rows.
    std::vector<vdecimage::RefFrame> lines = vdecimage::framemd5(kept, r.fmt, pix);
    ASSERT_EQ(lines.size(), n_good);
    std::vector<u64> kept_pts = vdecimage::display_pts(kept, r.fmt, lines);
    ASSERT_FALSE(HasFailure());
    const u64 fail_pts = 7;
    std::vector<u64> unit_pts;
    for (size_t i = 0; i < n; i++)
        unit_pts.push_back(i == fk ? fail_pts : kept_pts[i < fk ? i : i - 1]);
    const bool by_lines = !rgb && !strstr(r.codec, "_10");
    auto stride = [&](Size z) { return (rgb ? 3 : 1) * ((z.w + 15) / 16 * 16); };
    auto height = [&](Size z) { return rgb ? z.h : (z.h + 1) / 2 * 2; };
    auto need = [&](Size z) { return rgb ? stride(z) * z.h : stride(z) * height(z) * 3 / 2; };
    get_bufs_ = nullptr;
    User u;
    // Channels of the largest size, at least 320 x 240.
    largest = {largest.w > 320 ? largest.w : 320u, largest.h > 240 ? largest.h : 240u};
    vdec_chn_attr a = r.type == PT_H264 ? vdectest::h264_attr(largest.w, largest.h)
                                        : vdectest::h265_attr(largest.w, largest.h);
    ASSERT_EQ(u.create(0, a), 0);
    if (r.fail_one)
        SIM_EXPORT(tarnwyn_fail_picture)(SIM_EXPORT(tarnwyn_chan_of)(0), (u32)fk, 4);
    ASSERT_EQ(u.cmd(VDEC_IOC_START_CHN), 0);
    std::vector<Out> outs;
    for (u32 i = 0; i < n; i++)
        outs.push_back(out_buffer(u, r.short_buffer ? need(sizes[i]) - 1 : need(sizes[i])));
    size_t total = 0;
    for (auto &x : units)
        total += x.size();
    uint8_t *sbuf = u.alloc(total);
    if (r.short_buffer) {
        memcpy(sbuf, units[0].data(), units[0].size());
        EXPECT_EQ(send(u, sbuf, (u32)units[0].size(), 1, &outs[0], r.out_fmt, sizes[0].w, sizes[0].h),
                  (long)(s32)VDEC_ERR_ILLEGAL_PARAM)
            << "a sized output one byte short";
    }
    std::atomic<int> bad{0};
    Sender sender(this, u, [&] {
        size_t off = 0;
        for (u32 i = 0; i < n; i++) {
            memcpy(sbuf + off, units[i].data(), units[i].size());
            // A short buffer goes without an output size: one sized
            // is refused by the send itself (checked above).
            bool unsized = r.short_buffer || r.unsized;
            u32 ow = unsized ? 0 : sizes[i].w, oh = unsized ? 0 : sizes[i].h;
            if (send(u, sbuf + off, (u32)units[i].size(), unit_pts[i], &outs[i], r.out_fmt, ow, oh) != 0)
                bad++;
            off += units[i].size();
        }
        if (send(u, nullptr, 0, 99, nullptr, 0, 0, 0, 1) != 0)
            bad++;
    });
    std::vector<u64> pts;
    int eos_frames = 0;
    bool failed_seen = false;
    while (pts.size() < n_good || (r.fail_one && !failed_seen)) {
        size_t i = pts.size();
        std::vector<uint8_t> d;
        ASSERT_EQ(get(u, d, kPictureWaitMs), 0) << "picture " << i;
        u64 at = u64at(d, DVPP_PIC_RAW_ADDR);
        size_t k = 0;
        while (k < outs.size() && outs[k].uva != at)
            k++;
        if (k == outs.size()) {
            // The end of stream's out buffer (no bytes, no buffer)
            // comes after every picture decoded before it.
            ADD_FAILURE() << "the end of stream's error picture ahead of picture " << i;
            EXPECT_EQ(u32at(d, DVPP_PIC_RESULT), 1u);
            EXPECT_EQ(eos_frames++, 0) << "the end of stream's out buffer twice";
            continue;
        }
        if (k == fk) {
            // The failed picture: its unit's buffer, left as it was.
            EXPECT_FALSE(failed_seen) << "the failed picture twice";
            failed_seen = true;
            EXPECT_EQ(u32at(d, DVPP_PIC_RESULT), 4u) << "the firmware's code";
            EXPECT_EQ(u64at(d, DVPP_PIC_PTS), fail_pts);
            bool untouched = true;
            for (u32 b = 0; b < outs[k].size + 2 * kGuard; b++)
                untouched = untouched && outs[k].mem[b] == kGuardByte;
            EXPECT_TRUE(untouched) << "the failed picture's buffer was written";
            continue;
        }
        ASSERT_LT(i, n_good) << "more pictures than the stream has";
        pts.push_back(u64at(d, DVPP_PIC_PTS));
        EXPECT_EQ(pts.back(), 1000 + 40 * (u64)lines[i].pts) << "picture " << i << ": the pts of its line";
        Size z = sizes[i];
        EXPECT_EQ(u32at(d, DVPP_PIC_MOD_ID), 45u);
        EXPECT_EQ(u32at(d, DVPP_PIC_FORMAT), r.out_fmt);
        // No output size sent, or the decoded size sent: the decoded size.
        EXPECT_EQ(u32at(d, DVPP_PIC_WIDTH), z.w) << "picture " << i;
        EXPECT_EQ(u32at(d, DVPP_PIC_HEIGHT), z.h) << "picture " << i;
        EXPECT_TRUE(guards_intact(outs[k])) << "picture " << i;
        if (r.short_buffer) {
            EXPECT_EQ(u32at(d, DVPP_PIC_RESULT), 1u) << "picture " << i;
            bool untouched = true;
            for (u32 b = 0; b < outs[k].size; b++)
                untouched = untouched && outs[k].mem[kGuard + b] == kGuardByte;
            EXPECT_TRUE(untouched) << "picture " << i << ": a refused buffer was written";
            continue;
        }
        EXPECT_EQ(u32at(d, DVPP_PIC_RESULT), 0u) << "picture " << i;
        u32 ws = u32at(d, DVPP_PIC_STRIDE_W), hs = u32at(d, DVPP_PIC_STRIDE_H);
        EXPECT_EQ(ws, stride(z)) << "picture " << i;
        EXPECT_EQ(hs, height(z)) << "picture " << i;
        if (ws != stride(z) || hs != height(z))
            continue;
        if (rgb) {
            // The converter is judged on every fourth picture and the
            // last (the other rows already show the order).
            if (i % 4 != 0 && i + 1 != n)
                continue;
            std::vector<uint8_t> rows;
            for (u32 y = 0; y < z.h; y++)
                rows.insert(rows.end(), outs[k].mem + kGuard + (size_t)y * ws,
                            outs[k].mem + kGuard + (size_t)y * ws + 3 * z.w);
            EXPECT_GE(rgb_psnr(want[i], rows, z.w, z.h), 40.0) << "picture " << i;
        } else {
            std::string h = md5(pixels(outs[k], z.w, z.h, ws, hs));
            EXPECT_EQ(h, md5(want[i])) << "picture " << i;
            if (by_lines) {
                EXPECT_EQ(h, lines[i].md5) << "picture " << i << " against its framemd5 line";
            }
        }
    }
    sender.join();
    EXPECT_EQ(bad.load(), 0);
    // Each picture carries the pts of its own unit, each unit's once.
    std::sort(pts.begin(), pts.end());
    for (size_t i = 0; i < pts.size(); i++)
        EXPECT_EQ(pts[i], 1000 + i * 40);
    if (eos_frames == 0) {
        std::vector<uint8_t> d;
        ASSERT_EQ(get(u, d, kPictureWaitMs), 0) << "the end of stream's out buffer";
        EXPECT_EQ(u32at(d, DVPP_PIC_RESULT), 1u);
    }
    std::vector<uint8_t> none;
    EXPECT_EQ(get(u, none, 0), (long)(s32)VDEC_ERR_BUF_EMPTY);
    EXPECT_EQ(u.cmd(VDEC_IOC_STOP_CHN), 0);
    EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, VdecVpcPictureTest, ::testing::ValuesIn(kPictureRows), picture_row_name);

// The NAL units of types `types` in an H.264 (or, with `hevc`, an H.265)
// unit, start codes included.
std::vector<uint8_t> nals_of(const std::vector<uint8_t> &u, std::initializer_list<int> types, bool hevc = false)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 < u.size(); i++)
        if (u[i] == 0 && u[i + 1] == 0 && u[i + 2] == 1)
            starts.push_back(i);
    std::vector<uint8_t> out;
    for (size_t k = 0; k < starts.size(); k++) {
        int t = hevc ? (u[starts[k] + 3] >> 1) & 0x3F : u[starts[k] + 3] & 0x1F;
        size_t end = k + 1 < starts.size() ? starts[k + 1] : u.size();
        if (std::find(types.begin(), types.end(), t) != types.end()) {
            out.push_back(0);
            out.insert(out.end(), u.begin() + (long)starts[k], u.begin() + (long)end);
        }
    }
    return out;
}

// Damaged units never come back as good pictures: a non-reference unit
// cut to 40 % (libavcodec conceals the rest), one sent in three pieces
// (each a unit of its own: the first a picture cut short, the others begin
// none), and predicted units before any intra picture (their parameter
// sets given, their references never) each come back as an error picture
// in its own untouched buffer, and every intact picture around them is
// ffmpeg's decode of the stream without them. With the channel's error
// threshold at 100 the cut picture is taken as libavcodec made it.
TEST_F(VdecVpcTest, DamagedUnitsComeBackAsErrorPictures)
{
    if (!mediatest::have_tool("ffmpeg"))
        GTEST_SKIP() << "no ffmpeg";
    const u32 w = 320, h = 240, n = 12, need = w * h * 3 / 2;
    std::vector<std::vector<uint8_t>> clip = cliptest::clip_units(ISTROVA_CLIP_SCRIPT, "h264", n);
    ASSERT_EQ(clip.size(), n);
    std::vector<std::vector<uint8_t>> clip265 = cliptest::clip_units(ISTROVA_CLIP_SCRIPT, "h265", n);
    ASSERT_EQ(clip265.size(), n);
    size_t fk = n;
    for (size_t i = 5; i < n && fk == n; i++)
        if (cliptest::h264_ref_idc(clip[i]) == 0)
            fk = i;
    ASSERT_LT(fk, (size_t)n) << "a non-reference picture";
    std::vector<std::vector<uint8_t>> without = clip;
    without.erase(without.begin() + (long)fk);
    enum Kind { kCut, kPieces, kNoIntra };
    struct Row {
        const char *what;
        Kind kind;
        u32 err_thr;
        bool hevc = false;
    } rows[] = {
        {"a non-reference unit cut to 40 %", kCut, 30},
        {"a non-reference unit in three pieces", kPieces, 30},
        // libavcodec drops H.264 pictures before the stream recovers, and
        // decodes H.265 ones from grey references it makes up.
        {"predicted units before any intra picture", kNoIntra, 30},
        {"h265 predicted units before any intra picture", kNoIntra, 30, true},
        {"a cut unit with the threshold at 100", kCut, 100},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::vector<std::vector<uint8_t>> &src = r.hevc ? clip265 : clip;
        // The sends, each with its own buffer; `damaged` marks those that
        // must come back as error pictures, `intact` the stream whose
        // pictures the others are.
        std::vector<std::vector<uint8_t>> sends;
        std::vector<bool> damaged;
        std::vector<std::vector<uint8_t>> intact;
        if (r.kind == kNoIntra) {
            // The parameter sets of the first unit before each of the next
            // three, then the whole clip.
            std::vector<uint8_t> ps = r.hevc ? nals_of(src[0], {32, 33, 34}, true) : nals_of(src[0], {7, 8});
            ASSERT_FALSE(ps.empty());
            for (size_t i = 1; i <= 3; i++) {
                std::vector<uint8_t> aud = nals_of(src[i], {r.hevc ? 35 : 9}, r.hevc);
                std::vector<uint8_t> rest = r.hevc ? nals_of(src[i], {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 39, 40}, true)
                                                   : nals_of(src[i], {1, 5, 6});
                std::vector<uint8_t> u = aud;
                u.insert(u.end(), ps.begin(), ps.end());
                u.insert(u.end(), rest.begin(), rest.end());
                sends.push_back(u);
                damaged.push_back(true);
            }
            for (auto &x : src) {
                sends.push_back(x);
                damaged.push_back(false);
            }
            intact = src;
        } else {
            for (size_t i = 0; i < n; i++) {
                if (i != fk) {
                    sends.push_back(clip[i]);
                    damaged.push_back(false);
                } else if (r.kind == kCut) {
                    sends.emplace_back(clip[i].begin(), clip[i].begin() + (long)(clip[i].size() * 2 / 5));
                    damaged.push_back(r.err_thr < 100);
                } else {
                    size_t a = clip[i].size() / 3, b = 2 * clip[i].size() / 3;
                    sends.emplace_back(clip[i].begin(), clip[i].begin() + (long)a);
                    sends.emplace_back(clip[i].begin() + (long)a, clip[i].begin() + (long)b);
                    sends.emplace_back(clip[i].begin() + (long)b, clip[i].end());
                    damaged.insert(damaged.end(), 3, true);
                }
            }
            intact = without;
        }
        std::vector<vdecimage::RefFrame> lines = vdecimage::framemd5(intact, r.hevc ? "hevc" : "h264", "nv12");
        ASSERT_EQ(lines.size(), intact.size());
        size_t n_damaged = (size_t)std::count(damaged.begin(), damaged.end(), true);
        // The threshold at 100: the cut picture is one of the good ones,
        // whatever its pixels.
        size_t n_good = sends.size() - n_damaged;
        get_bufs_ = nullptr;
        User u;
        ASSERT_EQ(u.create(0, r.hevc ? vdectest::h265_attr(w, h) : vdectest::h264_attr(w, h)), 0);
        if (r.err_thr != 30) {
            vdec_chn_param p{};
            ASSERT_EQ(u.ioctl(VDEC_IOC_GET_CHN_PARAM, &p), 0);
            EXPECT_EQ(p.word2, 30u) << "the default threshold";
            p.word2 = r.err_thr;
            ASSERT_EQ(u.ioctl(VDEC_IOC_SET_CHN_PARAM, &p), 0);
        }
        ASSERT_EQ(u.cmd(VDEC_IOC_START_CHN), 0);
        std::vector<Out> outs;
        for (size_t i = 0; i < sends.size(); i++)
            outs.push_back(out_buffer(u, need));
        size_t total = 0;
        for (auto &x : sends)
            total += x.size();
        uint8_t *sbuf = u.alloc(total);
        std::atomic<int> bad{0};
        Sender sender(this, u, [&] {
            size_t off = 0;
            for (size_t i = 0; i < sends.size(); i++) {
                memcpy(sbuf + off, sends[i].data(), sends[i].size());
                if (send(u, sbuf + off, (u32)sends[i].size(), 1000 + i * 40, &outs[i], 1, w, h) != 0)
                    bad++;
                off += sends[i].size();
            }
            if (send(u, nullptr, 0, 99, nullptr, 0, 0, 0, 1) != 0)
                bad++;
        });
        std::vector<bool> seen(sends.size(), false);
        size_t good = 0, errors = 0, eos = 0, next_line = 0;
        while (good + errors + eos < sends.size() + 1) {
            std::vector<uint8_t> d;
            ASSERT_EQ(get(u, d, kPictureWaitMs), 0) << "picture " << good + errors;
            u64 at = u64at(d, DVPP_PIC_RAW_ADDR);
            size_t k = 0;
            while (k < outs.size() && outs[k].uva != at)
                k++;
            u32 result = u32at(d, DVPP_PIC_RESULT);
            if (k == outs.size()) {
                EXPECT_NE(result, 0u) << "the end of stream's out buffer";
                eos++;
                continue;
            }
            EXPECT_FALSE(seen[k]) << "buffer " << k << " twice";
            seen[k] = true;
            EXPECT_TRUE(guards_intact(outs[k])) << "buffer " << k;
            if (damaged[k]) {
                errors++;
                EXPECT_NE(result, 0u) << "send " << k << " is damaged";
                bool untouched = true;
                for (u32 b = 0; b < outs[k].size; b++)
                    untouched = untouched && outs[k].mem[kGuard + b] == kGuardByte;
                EXPECT_TRUE(untouched) << "send " << k << ": a damaged picture's buffer was written";
                continue;
            }
            EXPECT_EQ(result, 0u) << "send " << k;
            if (result != 0) {
                errors++;
                continue;
            }
            good++;
            ASSERT_LE(good, n_good) << "more good pictures than intact ones";
            if (r.err_thr == 100 && k == fk)
                continue;  // the concealed picture, taken as it is
            // The intact pictures come in their display order.
            ASSERT_LT(next_line, lines.size()) << "buffer " << k;
            u32 ws = u32at(d, DVPP_PIC_STRIDE_W), hs = u32at(d, DVPP_PIC_STRIDE_H);
            EXPECT_EQ(md5(pixels(outs[k], w, h, ws, hs)), lines[next_line].md5)
                << "intact picture " << next_line << " in buffer " << k;
            next_line++;
        }
        sender.join();
        EXPECT_EQ(bad.load(), 0);
        EXPECT_EQ(errors, n_damaged);
        EXPECT_EQ(good, n_good);
        EXPECT_EQ(next_line, lines.size());
        EXPECT_EQ(eos, 1u);
        std::vector<uint8_t> none;
        EXPECT_EQ(get(u, none, 0), (long)(s32)VDEC_ERR_BUF_EMPTY);
        EXPECT_EQ(u.cmd(VDEC_IOC_STOP_CHN), 0);
        EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
    }
}

// Every trace-point count of the decoder, as the statistics hooks see it.
struct DotLog {
    struct Call {
        char kind;  // 'i' init (item: the point count), 'u' update, 'x' exit
        u32 mod, id, item;
    };
    static std::mutex &lock()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<Call> &calls()
    {
        static std::vector<Call> c;
        return c;
    }
    static void add(Call c)
    {
        if (c.mod != QM_ID_VDEC)
            return;
        std::lock_guard<std::mutex> g(lock());
        calls().push_back(c);
    }
    static int init(u32 mod, u32 id, u32 cnt)
    {
        add({'i', mod, id, cnt});
        return 0;
    }
    static void update(u32 mod, u32 id, u32 item) { add({'u', mod, id, item}); }
    static int exit(u32 mod, u32 id)
    {
        add({'x', mod, id, 0});
        return 0;
    }
    static std::vector<Call> take()
    {
        std::lock_guard<std::mutex> g(lock());
        std::vector<Call> out;
        out.swap(calls());
        return out;
    }
};

// A cell of the decoder's listing: the row of channel `chn` in the table
// whose header line holds `label`; -1 when absent.
long listing_cell(u32 chn, const std::string &label)
{
    std::string text;
    if (sim_read_file("/proc/umap/vdec", &text) != 0)
        return -1;
    size_t at = text.find(" " + label + " ");
    if (at == std::string::npos)
        return -1;
    at = text.rfind('\n', at) + 1;
    std::istringstream in(text.substr(at));
    std::string line;
    std::getline(in, line);
    std::vector<std::string> labels;
    std::istringstream hl(line);
    for (std::string w; hl >> w;)
        labels.push_back(w);
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::vector<std::string> cells;
        for (std::string c; w >> c;)
            cells.push_back(c);
        if (cells.empty() || cells[0] == "ID" || cells.size() != labels.size())
            break;
        if (cells[0] == std::to_string(chn))
            for (size_t k = 0; k < labels.size(); k++)
                if (labels[k] == label)
                    return std::stol(cells[k]);
    }
    return -1;
}

// Streams larger than the channel takes: 1080p on a 640 x 480 channel
// (refused by the decoder channel when the firmware reports the size) and
// 4160 x 128 on a 4096 x 2160 channel of chip type 0 (beyond the largest
// picture of the firmware's init record, which reports event 108). Each
// counts one picture-size error, every picture comes back as an error
// picture in its untouched buffer, and no pool is made for it.
TEST_F(VdecVpcTest, PicturesBeyondTheChannelAreSizeErrors)
{
    if (!mediatest::have_tool("ffmpeg"))
        GTEST_SKIP() << "no ffmpeg";
    struct Row {
        const char *what;
        u32 w, h;          // the stream's
        u32 chn_w, chn_h;  // the channel's
    } rows[] = {
        {"1080p on a 640x480 channel", 1920, 1080, 640, 480},
        {"4160x128 on a 4096x2160 channel", 4160, 128, 4096, 2160},
    };
    const u32 n = 4, chn = 2;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::string dim = std::to_string(r.w) + "x" + std::to_string(r.h);
        std::vector<std::vector<uint8_t>> units = cliptest::clip_units(ISTROVA_CLIP_SCRIPT, "h264", n, dim.c_str());
        ASSERT_EQ(units.size(), n);
        get_bufs_ = nullptr;
        User u;
        ASSERT_EQ(u.create(chn, vdectest::h264_attr(r.chn_w, r.chn_h)), 0);
        ASSERT_EQ(u.cmd(VDEC_IOC_START_CHN), 0);
        // Buffers the size of the channel's pictures.
        const u32 need = (r.chn_w + 15) / 16 * 16 * r.chn_h * 3 / 2;
        std::vector<Out> outs;
        for (u32 i = 0; i < n; i++)
            outs.push_back(out_buffer(u, need));
        size_t total = 0;
        for (auto &x : units)
            total += x.size();
        uint8_t *sbuf = u.alloc(total);
        std::atomic<int> bad{0};
        Sender sender(this, u, [&] {
            size_t off = 0;
            for (u32 i = 0; i < n; i++) {
                memcpy(sbuf + off, units[i].data(), units[i].size());
                if (send(u, sbuf + off, (u32)units[i].size(), 1000 + i * 40, &outs[i], 1, 0, 0) != 0)
                    bad++;
                off += units[i].size();
            }
            if (send(u, nullptr, 0, 99, nullptr, 0, 0, 0, 1) != 0)
                bad++;
        });
        std::vector<bool> seen(n, false);
        for (u32 got = 0; got < n + 1; got++) {
            std::vector<uint8_t> d;
            ASSERT_EQ(get(u, d, kPictureWaitMs), 0) << "picture " << got;
            EXPECT_NE(u32at(d, DVPP_PIC_RESULT), 0u) << "picture " << got << " is an error picture";
            u64 at = u64at(d, DVPP_PIC_RAW_ADDR);
            for (u32 k = 0; k < n; k++)
                if (outs[k].uva == at) {
                    EXPECT_FALSE(seen[k]) << "buffer " << k << " twice";
                    seen[k] = true;
                    bool untouched = true;
                    for (u32 b = 0; b < outs[k].size + 2 * kGuard; b++)
                        untouched = untouched && outs[k].mem[b] == kGuardByte;
                    EXPECT_TRUE(untouched) << "buffer " << k << " was written";
                }
        }
        sender.join();
        EXPECT_EQ(bad.load(), 0);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), true), (long)n) << "every unit's buffer back";
        EXPECT_EQ(listing_cell(chn, "DispNum"), 2) << "the channel's row";
        EXPECT_EQ(listing_cell(chn, "PicSizeErr"), 1);
        EXPECT_EQ(listing_cell(chn, "PicPoolId"), -1) << "no picture pool made";
        EXPECT_EQ(listing_cell(chn, "TmvPoolId"), -1) << "no motion-vector pool made";
        std::vector<uint8_t> none;
        EXPECT_EQ(get(u, none, 0), (long)(s32)VDEC_ERR_BUF_EMPTY);
        EXPECT_EQ(u.cmd(VDEC_IOC_STOP_CHN), 0);
        EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
    }
}

// The decoder's trace points count where things happen: a channel's six
// counters are made at create and go at destroy; point 0 counts each send
// that brought stream bytes (not the end of stream), point 1 each picture
// fetched, point 2 each picture post-processed, point 3 each picture the
// post-processing refused and each error picture (the end of stream's own
// out buffer is one). Nothing counts for the channel after its destroy.
TEST_F(VdecVpcTest, TracePointsCountWhereThingsHappen)
{
    if (!mediatest::have_tool("ffmpeg"))
        GTEST_SKIP() << "no ffmpeg";
    auto set_hooks = SIM_EXPORT(kaspind_test_set_dot_hooks);
    ASSERT_NE(set_hooks, nullptr);
    struct Unhook {
        decltype(set_hooks) f;
        ~Unhook() { f(nullptr, nullptr, nullptr); }
    } unhook{set_hooks};
    const u32 w = 320, h = 240, n = 12, need = w * h * 3 / 2, chn = 3;
    std::vector<std::vector<uint8_t>> units = cliptest::clip_units(ISTROVA_CLIP_SCRIPT, "h264", n);
    ASSERT_EQ(units.size(), n);
    u32 non_ref = n;
    for (u32 i = 5; i < n && non_ref == n; i++)
        if (cliptest::h264_ref_idc(units[i]) == 0)
            non_ref = i;
    ASSERT_LT(non_ref, n);
    struct Row {
        const char *what;
        bool short_buffer, fail_one;
        u32 vpc_ok, refused;  // pictures counted at points 2 and 3
        u32 vpc_fail;         // of them, refused by the post-processing
    } rows[] = {
        {"every picture post-processed", false, false, n, 1, 0},
        {"every buffer one byte short", true, false, 0, n + 1, n},
        {"one picture failed in the firmware", false, true, n - 1, 2, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        get_bufs_ = nullptr;
        set_hooks(DotLog::init, DotLog::update, DotLog::exit);
        (void)DotLog::take();
        User u;
        ASSERT_EQ(u.create(chn, vdectest::h264_attr(w, h)), 0);
        if (r.fail_one)
            SIM_EXPORT(tarnwyn_fail_picture)(SIM_EXPORT(tarnwyn_chan_of)(chn), non_ref, 4);
        ASSERT_EQ(u.cmd(VDEC_IOC_START_CHN), 0);
        std::vector<Out> outs;
        for (u32 i = 0; i < n; i++)
            outs.push_back(out_buffer(u, r.short_buffer ? need - 1 : need));
        size_t total = 0;
        for (auto &x : units)
            total += x.size();
        uint8_t *sbuf = u.alloc(total);
        std::atomic<int> bad{0};
        Sender sender(this, u, [&] {
            size_t off = 0;
            for (u32 i = 0; i < n; i++) {
                memcpy(sbuf + off, units[i].data(), units[i].size());
                u32 ow = r.short_buffer ? 0 : w, oh = r.short_buffer ? 0 : h;
                if (send(u, sbuf + off, (u32)units[i].size(), 1000 + i * 40, &outs[i], 1, ow, oh) != 0)
                    bad++;
                off += units[i].size();
            }
            if (send(u, nullptr, 0, 99, nullptr, 0, 0, 0, 1) != 0)
                bad++;
        });
        u32 fetched = 0;
        for (; fetched < n + 1; fetched++) {
            std::vector<uint8_t> d;
            ASSERT_EQ(get(u, d, kPictureWaitMs), 0) << "picture " << fetched;
        }
        sender.join();
        EXPECT_EQ(bad.load(), 0);
        // The listing's counters agree with the points.
        EXPECT_EQ(listing_cell(chn, "VpcSuccess"), (long)r.vpc_ok);
        EXPECT_EQ(listing_cell(chn, "VpcFail"), (long)r.vpc_fail);
        EXPECT_EQ(u.cmd(VDEC_IOC_STOP_CHN), 0);
        EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
        std::vector<DotLog::Call> calls = DotLog::take();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls.front().kind, 'i') << "the counters come first";
        EXPECT_EQ(calls.front().item, 6u) << "six points";
        EXPECT_EQ(calls.back().kind, 'x') << "and go last";
        u32 count[6] = {}, other = 0, inits = 0, exits = 0;
        for (const DotLog::Call &c : calls) {
            EXPECT_EQ(c.id, chn) << "the channel's own counters";
            if (c.kind == 'i')
                inits++;
            else if (c.kind == 'x')
                exits++;
            else if (c.item < 6)
                count[c.item]++;
            else
                other++;
        }
        EXPECT_EQ(inits, 1u);
        EXPECT_EQ(exits, 1u);
        EXPECT_EQ(other, 0u);
        const struct {
            u32 point, want;
            const char *what;
        } want[] = {
            {0, n, "sends with stream bytes"},
            {1, n + 1, "pictures fetched"},
            {2, r.vpc_ok, "pictures post-processed"},
            {3, r.refused, "refused and error pictures"},
            {4, 0, "unused"},
            {5, 0, "unused"},
        };
        for (const auto &x : want)
            EXPECT_EQ(count[x.point], x.want) << "point " << x.point << ": " << x.what;
    }
}

// The firmware's wake command after each send: at most one per wait time
// for all channels (1 ms on the ASIC, 2 s on the FPGA platform), and a
// wake held back by the limit still reaches the firmware (the VF's thread
// delivers it), so every picture of a stream sent in a burst comes out.
class VdecWakeTest : public VdecVpcTest, public ::testing::WithParamInterface<u32> {
protected:
    VdecWakeTest() { chip_platform_ = GetParam(); }
};

TEST_P(VdecWakeTest, WakesAreRateLimitedAndNoneIsLost)
{
    const bool fpga = GetParam() == 1;
    const u32 w = 320, h = 240, n = 12, need = w * h * 3 / 2;
    std::vector<std::vector<uint8_t>> units = cliptest::clip_units(ISTROVA_CLIP_SCRIPT, "h264", n);
    ASSERT_EQ(units.size(), n);
    User u;
    ASSERT_EQ(u.create(0, vdectest::h264_attr(w, h)), 0);
    ASSERT_EQ(u.cmd(VDEC_IOC_START_CHN), 0);
    std::vector<Out> outs;
    for (u32 i = 0; i < n; i++)
        outs.push_back(out_buffer(u, need));
    size_t total = 0;
    for (auto &x : units)
        total += x.size();
    uint8_t *sbuf = u.alloc(total);
    // The units go from a thread of their own (pictures are fetched
    // meanwhile, or the decoder would run out of frames): the first half,
    // then, once the firmware took them all and sleeps, the rest in a
    // burst, whose wakes the limit holds back on the FPGA platform.
    const s32 fw = SIM_EXPORT(tarnwyn_chan_of)(0);
    std::atomic<int> bad{0};
    Sender sender(this, u, [&] {
        size_t off = 0;
        for (u32 i = 0; i < n; i++) {
            if (i == n / 2 && !simtest::wait_until(
                                  [&] {
                                      struct tarnwyn_counts fc{};
                                      SIM_EXPORT(tarnwyn_counts)(fw, &fc);
                                      return fc.units == n / 2 && fc.parked == 1;
                                  },
                                  "the firmware asleep after the first half"))
                bad++;
            memcpy(sbuf + off, units[i].data(), units[i].size());
            if (send(u, sbuf + off, (u32)units[i].size(), 1000 + i * 40, &outs[i], 1, w, h) != 0)
                bad++;
            off += units[i].size();
        }
        if (send(u, nullptr, 0, 99, nullptr, 0, 0, 0, 1) != 0)
            bad++;
    });
    u32 pictures = 0, errors = 0;
    while (pictures + errors < n + 1) {
        std::vector<uint8_t> d;
        ASSERT_EQ(get(u, d, kPictureWaitMs), 0) << "picture " << pictures;
        (u32at(d, DVPP_PIC_RESULT) == 0 ? pictures : errors)++;
    }
    sender.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(pictures, n);
    EXPECT_EQ(errors, 1u) << "the end of stream's out buffer";
    struct tarnwyn_counts fc{};
    ASSERT_EQ(SIM_EXPORT(tarnwyn_counts)(fw, &fc), 0);
    if (fpga) {
        // The sends came far less than 2 s apart: the limit held most
        // wakes back and the thread delivered them.
        EXPECT_GE(fc.wakes, 1u);
        EXPECT_LT(fc.wakes, n + 1) << "every send woke the firmware";
        RecordProperty("wakes", (int)fc.wakes);
    } else {
        // One per send (and the one after the pools were made).
        EXPECT_GE(fc.wakes, n + 1) << "a send's wake held back";
    }
    // The worker slept with nothing to do after the first half, and the
    // burst woke it; it wakes only for a wake command here.
    EXPECT_GE(fc.woken, 1u) << "the sleeping worker's wake-up not counted";
    EXPECT_LE(fc.woken, fc.wakes);
    EXPECT_EQ(u.cmd(VDEC_IOC_STOP_CHN), 0);
    EXPECT_EQ(u.cmd(VDEC_IOC_DESTROY_CHN), 0);
}

INSTANTIATE_TEST_SUITE_P(Platforms, VdecWakeTest, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<u32> &i) { return i.param ? "Fpga" : "Asic"; });

}  // namespace
