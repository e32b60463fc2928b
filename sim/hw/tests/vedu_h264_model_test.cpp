// The video encoder core's H.264 body on real pictures: streams assembled
// from what the core wrote decode with ffmpeg to the pictures sent (count
// and luma PSNR), picture kinds follow IDR requests and the kept-frame
// word, the VUI fields reach the stream, a frame without room writes
// nothing, and bad images and unreadable pictures end as the core reports.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <hw/vedu_h264.h>

namespace {

// Real time, and one flat memory the core reaches at kMem.
constexpr uint64_t kPhys = 0x7B000000ULL, kMem = 0x100000000ULL;
constexpr unsigned kIrq = 90;

// Serves both as the engine's context and as the dma context. One mutex guards the bytes and is
// also the one the wait callback sleeps on.
struct Memory {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<uint8_t> bytes;
    static int dma(void *c, uint32_t, uint32_t, uint64_t addr, void *buf, size_t len, bool write)
    {
        auto *m = static_cast<Memory *>(c);
        std::lock_guard<std::mutex> g(m->lock);
        // Anything outside the block fails, and that is how the last two rows of the bad-image
        // test get their bus errors. The stream ids are ignored.
        if (addr < kMem || addr - kMem + len > m->bytes.size())
            return -14;
        uint8_t *p = m->bytes.data() + (addr - kMem);
        if (write)
            memcpy(p, buf, len);
        else
            memcpy(buf, p, len);
        return 0;
    }
};

hw_engine_env real_time_env(Memory *m)
{
    // The callbacks hold m as a bare pointer, so the Memory has to outlive the engine; in the
    // fixture mem_ is a member and the model is destroyed in TearDown().
    hw_engine_env v{};
    v.ctx = m;
    v.set_line = [](void *, unsigned, bool) { return 1; };
    v.wait = [](void *c, bool (*pred)(void *), void *arg, uint64_t timeout_ns) {
        auto *m = static_cast<Memory *>(c);
        auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout_ns);
        std::unique_lock<std::mutex> g(m->lock);
        for (;;) {
            // The lock is let go while pred runs, so pred can take it. A wake in that gap may be
            // missed, but the sleep below is set to 1 ms, after which pred is asked again. A
            // timeout of 0 means no deadline, and pred is asked at least once even when the
            // deadline has passed.
            g.unlock();
            bool ok = pred(arg);
            g.lock();
            if (ok || (timeout_ns && std::chrono::steady_clock::now() >= until))
                return;
            m->cv.wait_for(g, std::chrono::milliseconds(1));
        }
    };
    v.wake = [](void *c) { static_cast<Memory *>(c)->cv.notify_all(); };
    v.now_ns = [](void *) {
        return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    return v;
}

std::string slurp(const std::string &path)
{
    // A file that cannot be opened gives an empty string, so a missing tool or a failed command
    // shows up in the caller's size or text check.
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs a fixed command line of this test (no outside input reaches it).
std::string tool(const std::string &cmd)
{
    std::string out = std::string(testing::TempDir()) + "h264_tool_" + std::to_string(getpid()) + ".txt";
    int rc = std::system((cmd + " > " + out + " 2>/dev/null").c_str());
    std::string s = rc == 0 ? slurp(out) : "";
    unlink(out.c_str());
    return s;
}

std::string tmp(const std::string &name)
{
    return std::string(testing::TempDir()) + "h264_" + std::to_string(getpid()) + "_" + name;
}

// `frames` NV12 pictures of the lavfi source `src` at w x h.
std::string pictures(const std::string &src, unsigned w, unsigned h, unsigned frames)
{
    std::string path = tmp("src.yuv");
    std::system(("ffmpeg -loglevel error -y -f lavfi -i " + src + "=size=" + std::to_string(w) + "x" +
                 std::to_string(h) + ":rate=30 -frames:v " + std::to_string(frames) +
                 " -pix_fmt nv12 -f rawvideo " + path)
                    .c_str());
    std::string s = slurp(path);
    unlink(path.c_str());
    return s;
}

double luma_psnr(const uint8_t *a, const uint8_t *b, size_t n)
{
    double sse = 0;
    for (size_t i = 0; i < n; i++) {
        double d = (double)a[i] - b[i];
        sse += d * d;
    }
    // Equal planes would divide by zero and get 99 instead. For scale, an error of 1 in every byte
    // gives about 48.1 dB.
    return sse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * (double)n / sse);
}

struct Frame {
    uint32_t raw = 0, kind = 0, bytes = 0, nals = 0;
    std::vector<uint32_t> nal_types;
};

class VeduH264 : public ::testing::Test {
protected:
    void SetUp() override
    {
        mem_.bytes.assign(64u << 20, 0);
        hw_engine_core_desc d{kIrq, 0, 0};
        v_ = hw_vedu_create("vedu264", kPhys, 1, 0, &d, real_time_env(&mem_), 0);
        ASSERT_NE(v_, nullptr);
        hw_engine_set_dma(hw_vedu_engine(v_), 0, Memory::dma, &mem_, 0);
        ASSERT_EQ(hw_vedu_add_h264_body(v_), 0);
        wr(HW_VEDU_INT_MASK, 0x25);
    }
    void TearDown() override { hw_vedu_destroy(v_); }

    hw_regbank *bank() { return hw_engine_bank(hw_vedu_engine(v_)); }
    uint32_t rd(uint32_t off) { return (uint32_t)hw_regbank_access_read(bank(), off, 4); }
    void wr(uint32_t off, uint32_t val) { hw_regbank_access_write(bank(), off, val, 4); }
    void put(uint64_t addr, const void *p, size_t n)
    {
        std::lock_guard<std::mutex> g(mem_.lock);
        memcpy(mem_.bytes.data() + (addr - kMem), p, n);
    }
    std::string get(uint64_t addr, size_t n)
    {
        std::lock_guard<std::mutex> g(mem_.lock);
        return std::string((const char *)mem_.bytes.data() + (addr - kMem), n);
    }
    // Changes the local copy, which describe() must have sized first; the core sees nothing of it
    // until code() uploads the image.
    void set(uint32_t off, uint32_t val) { memcpy(&image_[off], &val, 4); }
    void set64(uint32_t lo, uint64_t val)
    {
        set(lo, (uint32_t)val);
        set(lo + 4, (uint32_t)(val >> 32));
    }

    // An image for one picture of w x h lying at kPicture with strides sy/sc.
    void describe(uint32_t stream, unsigned w, unsigned h, uint32_t sy, uint32_t sc, uint32_t qp, uint32_t ctrl = 0)
    {
        // Starts from a blank image, so overrides from the previous picture are gone, and set()
        // calls for this one must come after describe().
        image_.assign(HW_VEDU_IMAGE_BYTES, 0);
        set(HW_VEDU_H264_ID, HW_VEDU_H264_MAGIC);
        set(HW_VEDU_H264_STREAM, stream);
        set(HW_VEDU_H264_CTRL, ctrl);
        set(HW_VEDU_H264_SIZE, w | h << 16);
        set(HW_VEDU_H264_STRIDE_Y, sy);
        set(HW_VEDU_H264_STRIDE_C, sc);
        set64(HW_VEDU_H264_LUMA_LO, kPicture);
        // The chroma plane follows h rows of luma, padding included. place() works out the same
        // address, and the two must agree.
        set64(HW_VEDU_H264_CHROMA_LO, kPicture + (uint64_t)sy * h);
        set(HW_VEDU_H264_QP, qp);
        set(HW_VEDU_H264_FPS, 30 | 1 << 16);
        set64(HW_VEDU_H264_OUT_LO, kStream);
        set(HW_VEDU_H264_OUT_ROOM, 8u << 20);
    }
    // Places one packed NV12 picture at kPicture with the image's strides.
    void place(const uint8_t *nv12, unsigned w, unsigned h, uint32_t sy, uint32_t sc)
    {
        // Row by row because the strides may exceed w. With w 352 and a stride of 416, row 1 goes
        // to byte 416, and the 64 bytes between are left as they were. Chroma has half the rows
        // but the full w bytes, as its two components are interleaved.
        for (unsigned r = 0; r < h; r++)
            put(kPicture + (uint64_t)r * sy, nv12 + (size_t)r * w, w);
        for (unsigned r = 0; r < h / 2; r++)
            put(kPicture + (uint64_t)sy * h + (uint64_t)r * sc, nv12 + (size_t)w * h + (size_t)r * w, w);
    }
    Frame code()
    {
        // The image must be in memory before the start, and the old status cleared, or the poll
        // below would take the previous frame's end for this one's.
        put(kImage, image_.data(), image_.size());
        wr(HW_VEDU_IMAGE_LO, (uint32_t)kImage);
        wr(HW_VEDU_IMAGE_HI, (uint32_t)(kImage >> 32));
        wr(HW_VEDU_INT_CLR, 0xFFFFFFFFU);
        wr(HW_VEDU_START, 1);
        Frame f;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Polls the status, since set_line does nothing here. If 60 seconds pass without a result,
        // raw is still 0 and the caller's check of it fails.
        while ((f.raw = rd(HW_VEDU_RAW)) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        hw_engine_settle(hw_vedu_engine(v_));
        f.raw = rd(HW_VEDU_RAW);
        f.kind = rd(HW_VEDU_H264_R_KIND);
        f.bytes = rd(HW_VEDU_H264_R_BYTES);
        f.nals = rd(HW_VEDU_H264_R_NALS);
        // The list stops at HW_VEDU_H264_MAX_NAL entries even if the count is larger. The low five
        // bits are the NAL type: 7 and 8 are the parameter sets, 5 an IDR slice, 1 a slice of a
        // picture that is not IDR.
        for (uint32_t k = 0; k < f.nals && k < HW_VEDU_H264_MAX_NAL; k++)
            f.nal_types.push_back(rd(HW_VEDU_H264_R_NAL(k) + 8) & 0x1F);
        return f;
    }
    // Decodes an Annex B stream to packed NV12 frames.
    std::string decode(const std::string &stream)
    {
        std::string in = tmp("s.264"), out = tmp("d.yuv");
        // The stream object is a temporary, so the file is flushed and closed at the end of this
        // statement, before ffmpeg opens it.
        std::ofstream(in, std::ios::binary) << stream;
        std::system(("ffmpeg -loglevel error -y -f h264 -i " + in + " -pix_fmt nv12 -f rawvideo " + out).c_str());
        std::string d = slurp(out);
        unlink(in.c_str());
        unlink(out.c_str());
        return d;
    }

    // Inside the 64 MiB block the image lies at the start, the picture 64 KiB in, and the output
    // at 40 MiB with the 8 MiB of room that describe() grants, ending at 48 MiB. Larger test
    // pictures must still end below the 40 MiB mark.
    static constexpr uint64_t kImage = kMem, kPicture = kMem + 0x10000, kStream = kMem + (40u << 20);
    Memory mem_;
    hw_vedu *v_ = nullptr;
    std::vector<uint8_t> image_;
};

struct Case {
    const char *src;
    unsigned w, h, frames;
    uint32_t pad_y, pad_c;  // stride beyond the width
    bool nv21;
    uint32_t qp;
};

class VeduH264Sizes : public VeduH264, public ::testing::WithParamInterface<Case> {};

TEST_P(VeduH264Sizes, StreamsDecodeToThePicturesSent)
{
    const Case &c = GetParam();
    std::string src = pictures(c.src, c.w, c.h, c.frames);
    size_t fsz = (size_t)c.w * c.h * 3 / 2;
    ASSERT_EQ(src.size(), fsz * c.frames);
    if (c.nv21)  // the same pictures with the chroma bytes of each pair swapped
        for (unsigned f = 0; f < c.frames; f++)
            for (size_t i = (size_t)c.w * c.h; i < fsz; i += 2)
                std::swap(src[f * fsz + i], src[f * fsz + i + 1]);
    uint32_t sy = c.w + c.pad_y, sc = c.w + c.pad_c;
    std::string stream;
    for (unsigned f = 0; f < c.frames; f++) {
        place((const uint8_t *)src.data() + f * fsz, c.w, c.h, sy, sc);
        // The first picture asks for a new sequence, and the kept word then states how many
        // pictures went before, so the rest are coded as kind 1.
        describe(7, c.w, c.h, sy, sc, c.qp, (f == 0 ? HW_VEDU_H264_CTRL_NEW_SEQ : 0) |
                                                 (c.nv21 ? HW_VEDU_H264_CTRL_NV21 : 0));
        set(HW_VEDU_H264_KEPT, f);
        Frame fr = code();
        ASSERT_EQ(fr.raw, HW_VEDU_ST_EOP) << f;
        EXPECT_EQ(fr.kind, f == 0 ? 0u : 1u) << f;
        EXPECT_EQ(rd(HW_VEDU_H264_R_RC_BYTES), fr.bytes);
        EXPECT_EQ(rd(HW_VEDU_H264_R_QP_RANGE), c.qp << 8 | c.qp);
        // With a fixed QP both halves of the range word equal it, the sum is QP times macroblocks,
        // and one histogram slot holds them all. 176x144 has 11 * 9 = 99 macroblocks, so the sum
        // is 2574 at QP 26. Rounding up matters at 1080 lines, which take 68 rows.
        uint32_t mbs = ((c.w + 15) / 16) * ((c.h + 15) / 16);
        EXPECT_EQ(rd(HW_VEDU_H264_R_QP_SUM), c.qp * mbs);
        EXPECT_EQ(rd(HW_VEDU_H264_R_QP_HIST + 4 * c.qp), mbs);
        ASSERT_GE(fr.nals, 1u);
        EXPECT_EQ(fr.nal_types.back(), f == 0 ? 5u : 1u);
        if (f == 0) {  // parameter sets come with the IDR picture
            EXPECT_NE(std::find(fr.nal_types.begin(), fr.nal_types.end(), 7u), fr.nal_types.end());
            EXPECT_NE(std::find(fr.nal_types.begin(), fr.nal_types.end(), 8u), fr.nal_types.end());
        }
        stream += get(kStream, fr.bytes);
    }
    std::string dec = decode(stream);
    // The size shows both the picture count and the cropping: 1080 lines are coded as 1088 and
    // must come out as 1080.
    ASSERT_EQ(dec.size(), src.size());
    double sum = 0;
    for (unsigned f = 0; f < c.frames; f++) {
        std::string a = src.substr(f * fsz, (size_t)c.w * c.h), b = dec.substr(f * fsz, (size_t)c.w * c.h);
        double p = luma_psnr((const uint8_t *)a.data(), (const uint8_t *)b.data(), a.size());
        EXPECT_GE(p, 30.0) << "frame " << f;
        sum += p;
    }
    EXPECT_GE(sum / c.frames, 34.0);
    if (c.nv21) {  // chroma comes back in the order it was sent once swapped back
        for (unsigned f = 0; f < c.frames; f++)
            for (size_t i = (size_t)c.w * c.h; i < fsz; i += 2)
                std::swap(dec[f * fsz + i], dec[f * fsz + i + 1]);
        // src was swapped to NV21 before it was sent and ffmpeg puts out NV12, so the decoded
        // pairs were swapped to match src. The PSNR is taken over the first picture's chroma.
        double p = luma_psnr((const uint8_t *)src.data() + c.w * c.h, (const uint8_t *)dec.data() + c.w * c.h,
                             fsz - (size_t)c.w * c.h);
        EXPECT_GE(p, 30.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, VeduH264Sizes,
                         ::testing::Values(Case{"testsrc2", 176, 144, 12, 0, 0, false, 26},
                                           Case{"mandelbrot", 352, 288, 8, 64, 32, true, 30},
                                           Case{"smptebars", 1280, 720, 4, 256, 256, false, 34},
                                           Case{"testsrc2", 1920, 1080, 3, 0, 0, false, 30}),
                         [](const ::testing::TestParamInfo<Case> &i) {
                             return std::string(i.param.src) + "_" + std::to_string(i.param.w) + "x" +
                                    std::to_string(i.param.h) + (i.param.nv21 ? "_nv21" : "_nv12");
                         });

TEST_F(VeduH264, PictureKindsFollowRequestsAndTheKeptCount)
{
    const unsigned w = 176, h = 144;
    std::string src = pictures("testsrc2", w, h, 8);
    size_t fsz = (size_t)w * h * 3 / 2;
    // {IDR request, kept count the driver states, kind expected}
    struct Step {
        // The kept count starts again at each IDR picture. Step 2 is one and step 3 follows it, so
        // with both kept step 4 would state 2. It states 1, which tells the core that picture 3
        // was lost, and the core answers with an IDR picture.
        uint32_t ctrl, kept, kind;
    } steps[] = {
        {HW_VEDU_H264_CTRL_NEW_SEQ, 0, 0},
        {0, 1, 1},
        {HW_VEDU_H264_CTRL_IDR, 2, 0},  // requested
        {0, 1, 1},
        {0, 1, 0},  // the driver dropped the last frame: a new sequence
        {0, 1, 1},
        {HW_VEDU_H264_CTRL_NEW_SEQ, 2, 0},
        {0, 1, 1},
    };
    std::string stream;
    for (unsigned f = 0; f < 8; f++) {
        place((const uint8_t *)src.data() + f * fsz, w, h, w, w);
        describe(1, w, h, w, w, 28, steps[f].ctrl);
        set(HW_VEDU_H264_KEPT, steps[f].kept);
        Frame fr = code();
        ASSERT_EQ(fr.raw, HW_VEDU_ST_EOP) << f;
        EXPECT_EQ(fr.kind, steps[f].kind) << f;
        EXPECT_EQ(fr.nal_types.back(), steps[f].kind == 0 ? 5u : 1u) << f;
        if (f != 3)  // frame 3 is the one the driver "dropped"
            stream += get(kStream, fr.bytes);
    }
    // Eight pictures were coded and one left out. The decoder does not miss it, since picture 4 is
    // an IDR picture and refers to nothing before it.
    EXPECT_EQ(decode(stream).size(), fsz * 7);
}

TEST_F(VeduH264, StreamsOfTwoIdsKeepTheirOwnReferences)
{
    // The two streams take turns through the same picture and output buffers, so the core has to
    // keep a reference for each id. No new sequence is requested; a kept count of 0 is enough for
    // the first IDR picture.
    const unsigned w = 176, h = 144;
    std::string a = pictures("testsrc2", w, h, 4), b = pictures("mandelbrot", w, h, 4);
    size_t fsz = (size_t)w * h * 3 / 2;
    std::string sa, sb;
    for (unsigned f = 0; f < 4; f++)
        for (int which = 0; which < 2; which++) {
            const std::string &src = which ? b : a;
            place((const uint8_t *)src.data() + f * fsz, w, h, w, w);
            describe(which ? 2 : 3, w, h, w, w, 26);
            set(HW_VEDU_H264_KEPT, f);
            Frame fr = code();
            ASSERT_EQ(fr.raw, HW_VEDU_ST_EOP);
            EXPECT_EQ(fr.kind, f == 0 ? 0u : 1u);
            (which ? sb : sa) += get(kStream, fr.bytes);
        }
    for (int which = 0; which < 2; which++) {
        const std::string &src = which ? b : a;
        std::string dec = decode(which ? sb : sa);
        ASSERT_EQ(dec.size(), src.size());
        for (unsigned f = 0; f < 4; f++)
            EXPECT_GE(luma_psnr((const uint8_t *)src.data() + f * fsz, (const uint8_t *)dec.data() + f * fsz,
                                (size_t)w * h),
                      30.0);
    }
}

TEST_F(VeduH264, VuiFieldsAndCropReachTheStream)
{
    const unsigned w = 176, h = 144;
    std::string src = pictures("smptebars", w, h, 2);
    std::string stream;
    for (unsigned f = 0; f < 2; f++) {
        place((const uint8_t *)src.data() + f * w * h * 3 / 2, w, h, w, w);
        describe(4, w, h, w, w, 30);
        set(HW_VEDU_H264_FPS, 25 | 1 << 16);
        set(HW_VEDU_H264_VUI, HW_VEDU_H264_VUI_ASPECT | HW_VEDU_H264_VUI_SIGNAL | 5U << 4 |
                                  HW_VEDU_H264_VUI_FULL_RANGE | HW_VEDU_H264_VUI_COLOUR);
        set(HW_VEDU_H264_SAR, 16 | 11 << 16);
        set(HW_VEDU_H264_COLOUR, 1 | 1 << 8 | 1 << 16);
        set(HW_VEDU_H264_CROP, 0 | 4 << 16);
        set(HW_VEDU_H264_KEPT, f);
        Frame fr = code();
        ASSERT_EQ(fr.raw, HW_VEDU_ST_EOP);
        stream += get(kStream, fr.bytes);
    }
    std::string in = tmp("vui.264");
    std::ofstream(in, std::ios::binary) << stream;
    std::string probe = tool("ffprobe -v error -select_streams v:0 -show_entries "
                             "stream=width,height,sample_aspect_ratio,color_range,color_primaries,color_transfer,"
                             "color_space,r_frame_rate -of default=nw=1 " +
                             in);
    unlink(in.c_str());
    // The coded height is 144; the crop word's upper half takes off 4 lines, so the probe reports
    // 140. The three colour codes of 1 are bt709 in H.264.
    for (const char *want : {"width=176", "height=140", "sample_aspect_ratio=16:11", "color_range=pc",
                             "color_primaries=bt709", "color_transfer=bt709", "color_space=bt709",
                             "r_frame_rate=25/1"})
        EXPECT_NE(probe.find(want), std::string::npos) << want << "\n" << probe;
}

TEST_F(VeduH264, AFrameWithoutRoomWritesNothingAndTheNextStartsASequence)
{
    const unsigned w = 352, h = 288;
    std::string src = pictures("testsrc2", w, h, 3);
    size_t fsz = (size_t)w * h * 3 / 2;
    std::string stream;
    // Picture 1 gets 64 bytes of room and is lost. Picture 2 then states 1 kept, which is picture
    // 0; that count alone would fit a plain successor of picture 0, yet the core has to begin a
    // new sequence.
    for (unsigned f = 0; f < 3; f++) {
        place((const uint8_t *)src.data() + f * fsz, w, h, w, w);
        describe(5, w, h, w, w, 22);
        set(HW_VEDU_H264_KEPT, f == 2 ? 1 : f);
        if (f == 1)
            set(HW_VEDU_H264_OUT_ROOM, 64);
        // A known pattern at the output, so that even a partial write of the lost picture would
        // show in the first 64 bytes.
        put(kStream, std::string(64, '\x5A').data(), 64);
        Frame fr = code();
        if (f == 1) {
            EXPECT_EQ(fr.raw, HW_VEDU_ST_EOP | HW_VEDU_ST_BUF_FULL);
            EXPECT_EQ(fr.bytes, 0u);
            EXPECT_EQ(fr.nals, 0u);
            EXPECT_EQ(get(kStream, 64), std::string(64, '\x5A'));
            continue;
        }
        ASSERT_EQ(fr.raw, HW_VEDU_ST_EOP);
        EXPECT_EQ(fr.kind, 0u) << f;  // the lost frame's successor starts again
        stream += get(kStream, fr.bytes);
    }
    EXPECT_EQ(decode(stream).size(), fsz * 2);
}

TEST_F(VeduH264, BadImagesAndUnreadablePicturesEndAsTheCoreReports)
{
    // Each row changes one word of an otherwise good 176x144 image, which describe() rebuilds for
    // every row. A high word of 0x10 puts the address beyond the 64 MiB block, so the dma call
    // itself fails.
    struct Bad {
        const char *what;
        uint32_t off, value;
        uint32_t raw;
    } cases[] = {
        {"odd width", HW_VEDU_H264_SIZE, 175 | 144 << 16, HW_VEDU_ST_FATAL},
        {"too small", HW_VEDU_H264_SIZE, 8 | 144 << 16, HW_VEDU_ST_FATAL},
        {"too large", HW_VEDU_H264_SIZE, 4112 | 144 << 16, HW_VEDU_ST_FATAL},
        {"stride below the width", HW_VEDU_H264_STRIDE_Y, 160, HW_VEDU_ST_FATAL},
        {"QP above 51", HW_VEDU_H264_QP, 52, HW_VEDU_ST_FATAL},
        {"crop of the whole height", HW_VEDU_H264_CROP, 144u << 16, HW_VEDU_ST_FATAL},
        {"luma outside memory", HW_VEDU_H264_LUMA_HI, 0x10, HW_VEDU_ST_RD_ERR},
        {"stream outside memory", HW_VEDU_H264_OUT_HI, 0x10, HW_VEDU_ST_WR_ERR},
    };
    for (const Bad &b : cases) {
        describe(6, 176, 144, 176, 176, 30);
        set(b.off, b.value);
        Frame fr = code();
        EXPECT_EQ(fr.raw, b.raw) << b.what;
        EXPECT_EQ(fr.bytes, 0u) << b.what;
    }
    // The six images refused with HW_VEDU_ST_FATAL do not count as bus errors; the two bad
    // addresses do.
    EXPECT_EQ(hw_vedu_get_stats(v_, 0).bus_errors, 2u);
}

}  // namespace
