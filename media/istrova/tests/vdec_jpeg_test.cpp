// JPEG pictures through "vdec": sent from a user process in device-shared
// memory, decoded by the JPEG decoder's core model through the channel
// scheduler, fetched with get image and compared with libjpeg-turbo's
// planes of the same file; pictures the engine does not take, refused
// ones, forced core faults, rotation buffers and the held-frame limit.
#include <unistd.h>

#include <cmath>
#include <sstream>

#include "vdec_jpeg_fixture.h"


#include "marlusk.h"

#include <linux/share_pool.h>

// The JPEG decoder's fault records of a core (index 3: bus errors).
u32 jpegd_get_ras_event_count(u32 core, u32 index);

namespace {

using namespace vdecjpeg;

// libjpeg-turbo's planes of `file` (Y, then U and V at their own widths).
struct LibPlanes {
    int w = 0, h = 0, sx = 1, sy = 1;
    bool grey = false;
    bytes y, u, v;
    int yw() const { return (w + sx - 1) / sx * sx; }
    int cw() const { return yw() / sx; }
    int ch() const { return ((h + sy - 1) / sy * sy) / sy; }
};
LibPlanes lib_planes(const bytes &file, int w, int h, int sx, int sy, bool grey)
{
    LibPlanes p;
    p.w = w;
    p.h = h;
    p.sx = sx;
    p.sy = sy;
    p.grey = grey;
    std::string path = mediatest::temp_file(file.data(), file.size(), ".jpg");
    mediatest::ToolResult r = mediatest::run_tool({JPEGD_TJPLANES, path});
    unlink(path.c_str());
    size_t ys = (size_t)p.yw() * ((h + sy - 1) / sy * sy), cs = (size_t)p.cw() * p.ch();
    if (r.status != 0 || r.out.size() != ys + (grey ? 0 : 2 * cs))
        return LibPlanes();
    p.y.assign(r.out.begin(), r.out.begin() + (long)ys);
    if (!grey) {
        p.u.assign(r.out.begin() + (long)ys, r.out.begin() + (long)(ys + cs));
        p.v.assign(r.out.begin() + (long)(ys + cs), r.out.end());
    }
    return p;
}

// Where the first frame header of `file` starts (its 0xFF), or 0 when it
// has none.
size_t frame_header_at(const bytes &file)
{
    for (size_t i = 2; i + 9 < file.size();) {
        if (file[i] != 0xFF) {
            i++;
            continue;
        }
        uint8_t m = file[i + 1];
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC)
            return i;
        i += 2 + (((size_t)file[i + 2] << 8) | file[i + 3]);
    }
    return 0;
}

// `file` with the frame header's size set to w x h (the size the core
// decodes a picture at when its output halves what the file does not).
bytes with_size(const bytes &file, u32 w, u32 h)
{
    bytes out = file;
    size_t i = frame_header_at(out);
    if (i && out[i + 1] == 0xC0) {
        out[i + 5] = (uint8_t)(h >> 8);
        out[i + 6] = (uint8_t)h;
        out[i + 7] = (uint8_t)(w >> 8);
        out[i + 8] = (uint8_t)w;
    }
    return out;
}

// The first frame header of `file`: its marker, size, component count and
// the chroma factors of luma over chroma (1 for grey).
struct Sof {
    uint8_t marker = 0;
    u32 w = 0, h = 0, nf = 0;
    int sx = 1, sy = 1;
};
Sof sof_of(const bytes &file)
{
    Sof s;
    size_t i = frame_header_at(file);
    if (!i)
        return s;
    s.marker = file[i + 1];
    s.h = (u32)file[i + 5] << 8 | file[i + 6];
    s.w = (u32)file[i + 7] << 8 | file[i + 8];
    s.nf = file[i + 9];
    if (s.nf == 3 && i + 16 < file.size()) {
        int h0 = file[i + 11] >> 4, v0 = file[i + 11] & 15, h1 = file[i + 14] >> 4, v1 = file[i + 14] & 15;
        s.sx = h1 ? h0 / h1 : 0;
        s.sy = v1 ? v0 / v1 : 0;
    }
    return s;
}

// The chroma factors of an output format and whether V comes first.
struct OutKind {
    int sx, sy;
    bool v_first;
};
OutKind out_kind(u32 fmt)
{
    switch (fmt) {
    case 1: return {2, 2, false};
    case 2: return {2, 2, true};
    case 3: return {2, 1, false};
    case 4: return {2, 1, true};
    case 5: return {1, 1, false};
    case 6: return {1, 1, true};
    case 1000: return {1, 2, false};
    case 1001: return {1, 2, true};
    default: return {0, 0, false};
    }
}

class VdecJpegPictures : public VdecJpegTest {};

// Every corpus picture in 4:2:0 output (both chroma orders) and in its own
// sampling gives the library's planes; a down-converted chroma follows the
// core model's stated rule (a numpy transcription judges it).
TEST_F(VdecJpegPictures, PlanesEqualTheLibrary)
{
    auto ch = open_chan(0);
    struct pic_case {
        const char *name;
        int w, h, sx, sy;  // the file's chroma factors
        std::vector<u32> fmts;
        bool grey;
    } cases[] = {
        {"s2x2_101x75.jpg", 101, 75, 2, 2, {1, 2, 10000}, false},
        {"s2x2_33x35.jpg", 33, 35, 2, 2, {1}, false},
        {"restart_64x48.jpg", 64, 48, 2, 2, {2}, false},
        {"opt_33x35.jpg", 33, 35, 2, 2, {1}, false},
        {"thumb_101x75.jpg", 101, 75, 2, 2, {2}, false},
        {"exif_thumb_101x75.jpg", 101, 75, 2, 2, {1}, false},
        {"im_420_101x75.jpg", 101, 75, 2, 2, {1}, false},
        {"mjpeg_yuvj420p_nodht.jpg", 96, 64, 2, 2, {1}, false},
        {"s2x1_101x75.jpg", 101, 75, 2, 1, {3, 4, 1, 2}, false},
        {"im_422_101x75.jpg", 101, 75, 2, 1, {3}, false},
        {"s1x1_101x75.jpg", 101, 75, 1, 1, {5, 6, 1}, false},
        {"im_444_101x75.jpg", 101, 75, 1, 1, {6}, false},
        {"s1x2_101x75.jpg", 101, 75, 1, 2, {1000, 1001, 2}, false},
        {"s1x2_33x35.jpg", 33, 35, 1, 2, {1001}, false},
        // Motion-JPEG frames of ffmpeg: 4:2:2 with luma 2x2 and chroma
        // 1x2, 4:4:4 with every component 1x2.
        {"mjpeg_yuvj422p_nodht.jpg", 96, 64, 2, 1, {3, 4, 1}, false},
        {"mjpeg_yuvj422p_odd_nodht.jpg", 100, 75, 2, 1, {3, 2}, false},
        {"mjpeg_yuvj444p_nodht.jpg", 96, 64, 1, 1, {5, 6, 2}, false},
        {"mjpeg_yuvj444p_odd_nodht.jpg", 101, 75, 1, 1, {6, 1}, false},
        // Grey also into 4:2:0 outputs, with neutral chroma.
        {"grey_101x75.jpg", 101, 75, 1, 1, {0, 1, 2}, true},
        {"grey_33x35.jpg", 33, 35, 1, 1, {0, 2}, true},
    };
    u64 pts = 0;
    for (const pic_case &k : cases) {
        bytes file = corpus_file(k.name);
        ASSERT_FALSE(file.empty()) << k.name;
        LibPlanes ref = lib_planes(file, k.w, k.h, k.sx, k.sy, k.grey);
        ASSERT_FALSE(ref.y.empty()) << k.name;
        for (u32 fmt : k.fmts) {
            std::string what = std::string(k.name) + " format " + std::to_string(fmt);
            ASSERT_EQ(send(*ch, file, fmt, ++pts, k.w, k.h), 0) << what;
            Frame f = get(*ch);
            ASSERT_EQ(f.r, 0) << what;
            ASSERT_EQ(f.result(), 0u) << what;
            EXPECT_EQ(f.pts(), pts) << what;
            u32 got_fmt = f.u32at(12);
            if (fmt == 10000) {
                EXPECT_EQ(got_fmt, 2u) << what << ": the row's default";
            }
            const uint8_t *y = ch->host_of(f.luma());
            ASSERT_NE(y, nullptr) << what;
            EXPECT_EQ(f.stride(), (u32)(k.w + 63) / 64 * 64) << what;
            for (int r = 0; r < k.h; r++)
                ASSERT_EQ(memcmp(y + (size_t)r * f.stride(), ref.y.data() + (size_t)r * ref.yw(), (size_t)k.w), 0)
                    << what << " luma row " << r;
            if (k.grey) {
                if (got_fmt == 0)
                    continue;
                const uint8_t *c = ch->host_of(f.chroma());
                ASSERT_NE(c, nullptr) << what;
                for (int r = 0; r < (k.h + 1) / 2; r++)
                    for (int x = 0; x < 2 * ((k.w + 1) / 2); x++)
                        ASSERT_EQ(c[(size_t)r * f.cstride() + x], 128) << what << " chroma " << r << "," << x;
                continue;
            }
            OutKind o = out_kind(got_fmt);
            ASSERT_GT(o.sx, 0) << what;
            const uint8_t *c = ch->host_of(f.chroma());
            ASSERT_NE(c, nullptr) << what;
            u32 cs = f.cstride();
            int rows = (k.h + o.sy - 1) / o.sy, pairs = (k.w + o.sx - 1) / o.sx;
            if (o.sx == k.sx && o.sy == k.sy) {
                for (int r = 0; r < rows; r++)
                    for (int x = 0; x < pairs; x++) {
                        uint8_t u = c[(size_t)r * cs + 2 * x + (o.v_first ? 1 : 0)];
                        uint8_t v = c[(size_t)r * cs + 2 * x + (o.v_first ? 0 : 1)];
                        ASSERT_EQ(u, ref.u[(size_t)r * ref.cw() + x]) << what << " U " << r << "," << x;
                        ASSERT_EQ(v, ref.v[(size_t)r * ref.cw() + x]) << what << " V " << r << "," << x;
                    }
                continue;
            }
            // Down-converted to 4:2:0: the rule's transcription judges it,
            // over the picture at the core's even size.
            u32 kind = k.sx == 2 ? 1 : (k.sy == 1 ? 2 : 3);
            int ew = (k.w + 1) & ~1, eh = (k.h + 1) & ~1;
            LibPlanes core = lib_planes(with_size(file, (u32)ew, (u32)eh), ew, eh, k.sx, k.sy, false);
            ASSERT_FALSE(core.u.empty()) << what;
            bytes rec;
            auto word = [&](u32 w) { rec.insert(rec.end(), (uint8_t *)&w, (uint8_t *)&w + 4); };
            word(kind);
            word((u32)core.cw());
            word((u32)core.ch());
            word((u32)pairs);
            word((u32)rows);
            rec.insert(rec.end(), core.u.begin(), core.u.end());
            rec.insert(rec.end(), core.v.begin(), core.v.end());
            for (int r = 0; r < rows; r++)
                for (int x = 0; x < pairs; x++) {
                    rec.push_back(c[(size_t)r * cs + 2 * x + (o.v_first ? 1 : 0)]);
                    rec.push_back(c[(size_t)r * cs + 2 * x + (o.v_first ? 0 : 1)]);
                }
            std::string path = mediatest::temp_file(rec.data(), rec.size(), ".bin");
            mediatest::ToolResult t = mediatest::run_tool({"/usr/bin/python3", JPEGD_CHROMA_RULE, path});
            unlink(path.c_str());
            EXPECT_EQ(t.status, 0) << what << ": " << t.out;
        }
    }
}

// Precision modes on odd sizes: the size handed out is the picture's
// rounded up to even (mode 1) or down (0 and 2) in each direction its
// output's chroma halves (both in 4:2:0; mode 0 only the halved one in
// 4:2:2 and 4:4:0, mode 2 both); 4:4:4 keeps it. The luma plane is the
// library's at the core's size.
TEST_F(VdecJpegPictures, PrecisionModesOnOddSizes)
{
    auto ch = open_chan(0);
    struct prec_case {
        const char *name;
        int fw, fh, sx, sy;   // the file's size and chroma factors
        u32 fmt, mode, w, h;  // what is handed out
    } cases[] = {
        {"s2x2_101x75.jpg", 101, 75, 2, 2, 1, 0, 100, 74},    {"s2x2_101x75.jpg", 101, 75, 2, 2, 2, 1, 102, 76},
        {"s2x2_101x75.jpg", 101, 75, 2, 2, 1, 2, 100, 74},    {"s2x1_101x75.jpg", 101, 75, 2, 1, 3, 0, 100, 75},
        {"s2x1_101x75.jpg", 101, 75, 2, 1, 4, 1, 102, 75},    {"s2x1_101x75.jpg", 101, 75, 2, 1, 3, 2, 100, 74},
        {"s1x2_101x75.jpg", 101, 75, 1, 2, 1000, 0, 101, 74}, {"s1x2_101x75.jpg", 101, 75, 1, 2, 1001, 1, 101, 76},
        {"s1x2_101x75.jpg", 101, 75, 1, 2, 1000, 2, 100, 74}, {"s1x1_101x75.jpg", 101, 75, 1, 1, 5, 1, 101, 75},
        {"s1x1_101x75.jpg", 101, 75, 1, 1, 6, 2, 101, 75},    {"s2x2_33x35.jpg", 33, 35, 2, 2, 1, 1, 34, 36},
        {"s2x2_33x35.jpg", 33, 35, 2, 2, 2, 2, 32, 34},
    };
    u64 pts = 0;
    for (const prec_case &k : cases) {
        std::string what = std::string(k.name) + " format " + std::to_string(k.fmt) + " mode " + std::to_string(k.mode);
        ASSERT_EQ(ch->u.cmd(VDEC_IOC_STOP_CHN), 0) << what;
        u32 mode = k.mode;
        ASSERT_EQ(ch->u.ioctl(VDEC_IOC_SET_JPEGD_PREC_MODE, &mode), 0) << what;
        ASSERT_EQ(ch->u.cmd(VDEC_IOC_START_CHN), 0) << what;
        bytes file = corpus_file(k.name);
        int fw = k.fw, fh = k.fh;
        ASSERT_EQ(send(*ch, file, k.fmt, ++pts, (u32)fw, (u32)fh), 0) << what;
        Frame f = get(*ch);
        ASSERT_EQ(f.r, 0) << what;
        ASSERT_EQ(f.result(), 0u) << what;
        EXPECT_EQ(f.width(), k.w) << what;
        EXPECT_EQ(f.height(), k.h) << what;
        bool even = k.fmt != 5 && k.fmt != 6;
        int cw = even ? (fw + 1) & ~1 : fw, chh = even ? (fh + 1) & ~1 : fh;
        LibPlanes ref = lib_planes(with_size(file, (u32)cw, (u32)chh), cw, chh, k.sx, k.sy, false);
        ASSERT_FALSE(ref.y.empty()) << what;
        const uint8_t *y = ch->host_of(f.luma());
        ASSERT_NE(y, nullptr) << what;
        for (u32 r = 0; r < k.h; r++)
            ASSERT_EQ(memcmp(y + (size_t)r * f.stride(), ref.y.data() + (size_t)r * ref.yw(), k.w), 0)
                << what << " luma row " << r;
    }
}

// Outputs in the file's own sampling stay within 45 dB PSNR of ffmpeg's
// decode in its native planar format (full range, as the file is; an
// independent decoder).
TEST_F(VdecJpegPictures, SameSamplingOutputsAgreeWithFfmpeg)
{
    auto ch = open_chan(0);
    struct ff_case {
        const char *name, *pix_fmt;
        int w, h, sx, sy;
        u32 fmt;
    } cases[] = {
        {"s2x2_101x75.jpg", "yuvj420p", 101, 75, 2, 2, 1},
        {"s2x1_101x75.jpg", "yuvj422p", 101, 75, 2, 1, 3},
        {"s1x1_101x75.jpg", "yuvj444p", 101, 75, 1, 1, 6},
        {"s1x2_101x75.jpg", "yuvj440p", 101, 75, 1, 2, 1000},
        {"grey_101x75.jpg", "gray", 101, 75, 0, 0, 0},
    };
    u64 pts = 0;
    for (const ff_case &k : cases) {
        bytes file = corpus_file(k.name);
        std::string path = mediatest::temp_file(file.data(), file.size(), ".jpg");
        mediatest::ToolResult ff =
            mediatest::run_tool({"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", k.pix_fmt, "-"});
        unlink(path.c_str());
        ASSERT_EQ(ff.status, 0) << k.name;
        ASSERT_EQ(send(*ch, file, k.fmt, ++pts, k.w, k.h), 0) << k.name;
        Frame f = get(*ch);
        ASSERT_EQ(f.r, 0) << k.name;
        ASSERT_EQ(f.result(), 0u) << k.name;
        const uint8_t *y = ch->host_of(f.luma());
        ASSERT_NE(y, nullptr);
        double se = 0;
        size_t n = 0;
        auto add = [&](int a, int b) {
            se += (double)(a - b) * (a - b);
            n++;
        };
        for (int r = 0; r < k.h; r++)
            for (int x = 0; x < k.w; x++)
                add(y[(size_t)r * f.stride() + x], (uint8_t)ff.out[(size_t)r * k.w + x]);
        if (k.sx) {
            OutKind o = out_kind(f.u32at(12));
            const uint8_t *c = ch->host_of(f.chroma());
            ASSERT_NE(c, nullptr);
            int cw = (k.w + k.sx - 1) / k.sx, chh = (k.h + k.sy - 1) / k.sy;
            size_t ys = (size_t)k.w * k.h, cs = (size_t)cw * chh;
            ASSERT_EQ(ff.out.size(), ys + 2 * cs) << k.name;
            for (int r = 0; r < chh; r++)
                for (int x = 0; x < cw; x++) {
                    const uint8_t *p = c + (size_t)r * f.cstride() + 2 * x;
                    add(p[o.v_first ? 1 : 0], (uint8_t)ff.out[ys + (size_t)r * cw + x]);
                    add(p[o.v_first ? 0 : 1], (uint8_t)ff.out[ys + cs + (size_t)r * cw + x]);
                }
        }
        double mse = se / (double)n;
        double psnr = mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
        EXPECT_GE(psnr, 45.0) << k.name;
    }
}

// Pictures the engine never sees or that fail: each comes back as a frame
// with its result, in the order sent, and the next picture decodes.
TEST_F(VdecJpegPictures, RefusedAndSoftwarePictures)
{
    auto ch = open_chan(0);
    bytes good = corpus_file("s2x2_64x48.jpg");
    bytes prog = corpus_file("prog_64x48.jpg");
    bytes arith = corpus_file("arith_64x48.jpg");
    bytes grey = corpus_file("grey_64x48.jpg");
    bytes narrow = made_picture(31, 100);
    bytes widest = made_picture(64, 32);
    struct refuse_case {
        const char *what;
        const bytes *file;
        u32 w, h, fmt;
        size_t out_size;
        u32 result;
        bool engine;  // the core runs it
    } cases[] = {
        // The parser refuses a progressive frame: a failed frame tells the
        // application to decode it itself.
        {"progressive goes to software", &prog, 64, 48, 1, 0, 1, false},
        {"arithmetic coding does not parse", &arith, 64, 48, 1, 0, 1, false},
        {"31 x 100 is below the minimum size", &narrow, 31, 100, 1, 0, 5, false},
        {"grey to 4:2:2 is not offered", &grey, 64, 48, 3, 0, 5, false},
        {"an output one byte short", &good, 64, 48, 1, 64 * 48 * 3 / 2 - 1, 4, false},
        {"the smallest height decodes", &widest, 64, 32, 2, 0, 0, true},
        {"a good picture after them", &good, 64, 48, 1, 0, 0, true},
    };
    u64 pts = 100;
    for (const refuse_case &k : cases) {
        ASSERT_FALSE(k.file->empty()) << k.what;
        uint32_t before = engine_starts();
        ASSERT_EQ(send(*ch, *k.file, k.fmt, ++pts, k.w, k.h, 1, k.out_size), 0) << k.what;
        Frame f = get(*ch);
        ASSERT_EQ(f.r, 0) << k.what;
        EXPECT_EQ(f.result(), k.result) << k.what;
        EXPECT_EQ(f.pts(), pts) << k.what;
        EXPECT_EQ(engine_starts() != before, k.engine) << k.what;
    }
}

// Pictures sent back to back, failures among them (a failed packet behind
// a picture still on the engine completes after it): every frame comes
// back in the order sent with its own result.
TEST_F(VdecJpegPictures, FailuresBetweenRunningPicturesKeepTheOrder)
{
    auto ch = open_chan(0);
    bytes good = corpus_file("s2x2_101x75.jpg"), bad = corpus_file("arith_101x75.jpg");
    const bytes *seq[] = {&good, &bad, &good, &bad, &bad, &good};
    u64 pts = 0;
    for (const bytes *f : seq)
        ASSERT_EQ(send(*ch, *f, 1, ++pts, 101, 75), 0);
    for (u64 i = 0; i < pts; i++) {
        Frame f = get(*ch);
        ASSERT_EQ(f.r, 0) << i;
        EXPECT_EQ(f.pts(), i + 1);
        EXPECT_EQ(f.result(), seq[i] == &good ? 0u : 1u) << i;
    }
}

// Faults forced into the cores: a failed frame each, and the next picture
// decodes on the same cores.
TEST_F(VdecJpegPictures, CoreFaultsGiveFailedFrames)
{
    auto ch = open_chan(0);
    bytes good = corpus_file("s2x2_64x48.jpg");
    u64 pts = 0;
    for (hw_jpegd_fault_kind kind : {HW_JPEGD_FORCE_DEC_ERR, HW_JPEGD_FORCE_OVERSTREAM, HW_JPEGD_FORCE_OVERTIME}) {
        hw_jpegd_force(j_, 0, kind, 1);
        hw_jpegd_force(j_, 1, kind, 1);
        ASSERT_EQ(send(*ch, good, 1, ++pts, 64, 48), 0);
        Frame f = get(*ch);
        ASSERT_EQ(f.r, 0) << kind;
        EXPECT_EQ(f.result(), 1u) << "fault kind " << kind;
        hw_jpegd_force(j_, 0, HW_JPEGD_FORCE_NONE);
        hw_jpegd_force(j_, 1, HW_JPEGD_FORCE_NONE);
        ASSERT_EQ(send(*ch, good, 1, ++pts, 64, 48), 0);
        f = get(*ch);
        ASSERT_EQ(f.r, 0);
        EXPECT_EQ(f.result(), 0u) << "the picture after fault kind " << kind;
    }
}

// Forty frames wait unfetched: the forty-first picture finds no free frame
// and is decoded once a frame is fetched; every picture arrives, in order.
TEST_F(VdecJpegPictures, NoFreeFrameKeepsThePacket)
{
    auto ch = open_chan(0);
    bytes good = corpus_file("s2x2_33x35.jpg");
    const int n = 42;
    for (int i = 0; i < n; i++)
        ASSERT_EQ(send(*ch, good, 1, (u64)i + 1, 33, 35), 0) << i;
    for (int i = 0; i < n; i++) {
        Frame f = get(*ch);
        ASSERT_EQ(f.r, 0) << i;
        EXPECT_EQ(f.result(), 0u) << i;
        EXPECT_EQ(f.pts(), (u64)i + 1);
    }
    EXPECT_EQ(get(*ch, 0).r, (long)(s32)VDEC_ERR_BUF_EMPTY);
}

// The send maps and zeroes 8 bytes behind the picture: a picture whose
// spare bytes leave the caller's device-shared memory is refused.
TEST_F(VdecJpegPictures, SpareBytesMustBeTheCallers)
{
    auto ch = open_chan(0);
    bytes good = corpus_file("s2x2_33x35.jpg");
    // The picture ends 4 bytes before the end of its page; a hole follows.
    mediatest::SharePool::Buf s = ch->pool.map(ch->u.p, 4096);
    size_t at = 4096 - 4 - good.size();
    memcpy(s.host + at, good.data(), good.size());
    mediatest::SharePool::Buf o = ch->pool.map(ch->u.p, need(33, 35, 1));
    ch->outs.push_back({o.host, o.uva, need(33, 35, 1), 0});
    vdec_send_rec r{};
    r.milli_sec = -1;
    r.stream.len = (u32)good.size();
    r.stream.end_of_frame = 1;
    r.stream.addr = s.uva + at;
    r.out.width = 33;
    r.out.height = 35;
    r.out.pixel_format = 1;
    r.out.buffer_addr = o.uva;
    r.out.buffer_size = (u32)need(33, 35, 1);
    r.orientation = 1;
    EXPECT_EQ(ch->u.ioctl(VDEC_IOC_SEND_STREAM, &r), (long)(s32)VDEC_ERR_BADADDR_USER);
    // Eight bytes before the end it is taken.
    at = 4096 - 8 - good.size();
    memcpy(s.host + at, good.data(), good.size());
    r.stream.addr = s.uva + at;
    EXPECT_EQ(ch->u.ioctl(VDEC_IOC_SEND_STREAM, &r), 0);
    Frame f = get(*ch);
    ASSERT_EQ(f.r, 0);
    EXPECT_EQ(f.result(), 0u);
    // The 8 bytes behind the end-of-image marker were restored.
    EXPECT_EQ(memcmp(s.host + at, good.data(), good.size()), 0);
}

// A valid sampling the core does not decode (the chroma components
// sampled differently) is refused by the format check: result 5 and one
// more StrmUnSP. A frame header with a factor of 0 is corrupt data:
// result 1, StrmUnSP as it was. No core runs either; the next picture
// decodes.
TEST_F(VdecJpegPictures, UndecodableSamplingAndCorruptFrameHeader)
{
    auto ch = open_chan(0);
    bytes good = corpus_file("s2x2_64x48.jpg");
    size_t at = frame_header_at(good);
    ASSERT_NE(at, 0u);
    bytes undecodable = good, corrupt = good;
    undecodable[at + 17] = 0x21;  // component 3 sampled 2x1 beside 1x1
    corrupt[at + 11] = 0x00;      // luma factors 0
    struct sampling_case {
        const char *what;
        const bytes *file;
        u32 result;
        long unsupported;  // StrmUnSP added
    } cases[] = {
        {"undecodable sampling", &undecodable, 5, 1},
        {"corrupt frame header", &corrupt, 1, 0},
        {"the good picture after them", &good, 0, 0},
    };
    u64 pts = 0;
    for (const sampling_case &k : cases) {
        SCOPED_TRACE(k.what);
        long unsp = proc_cell("CHN STATE", 0, "StrmUnSP");
        ASSERT_GE(unsp, 0);
        uint32_t starts = engine_starts();
        ASSERT_EQ(send(*ch, *k.file, 1, ++pts, 64, 48), 0);
        Frame f = get(*ch);
        ASSERT_EQ(f.r, 0);
        EXPECT_EQ(f.pts(), pts);
        EXPECT_EQ(f.result(), k.result);
        EXPECT_EQ(proc_cell("CHN STATE", 0, "StrmUnSP"), unsp + k.unsupported);
        EXPECT_EQ(engine_starts() != starts, k.result == 0);
    }
}

// An output claimed larger than what the process has mapped there is
// refused at the send, also when its last byte lies in the next mapping
// (the page between them is a hole): nothing enters the rings and no frame
// comes; claimed as mapped it decodes.
TEST_F(VdecJpegPictures, AnOutputBeyondItsMappingIsRefusedAtTheSend)
{
    auto ch = open_chan(0);
    bytes good = corpus_file("s2x2_64x48.jpg");
    mediatest::SharePool::Buf s = ch->pool.map(ch->u.p, good.size() + 8);
    memcpy(s.host, good.data(), good.size());
    const size_t mapped = (need(64, 48, 1) + 4095) & ~(size_t)4095;
    // The pool leaves a page unmapped behind each buffer.
    mediatest::SharePool::Buf o = ch->pool.map(ch->u.p, mapped);
    mediatest::SharePool::Buf next = ch->pool.map(ch->u.p, 4096);
    ASSERT_TRUE(s.uva && o.uva && next.uva);
    ASSERT_EQ(next.uva, o.uva + mapped + 4096);
    const std::string task = "Detail JPEGD Task Count";
    for (size_t claimed : {mapped + 4096, mapped + 4096 + 100}) {
        SCOPED_TRACE(claimed);
        Chan::Out beyond{o.host, o.uva, claimed, 0};
        sim_printk_clear();
        EXPECT_EQ(send_at(*ch, s.uva, (u32)good.size(), beyond, 1, 1, 64, 48), (long)(s32)VDEC_ERR_BADADDR_USER);
        EXPECT_TRUE(sim_printk_contains("output address check failed!"));
        EXPECT_EQ(proc_cell(task, 0, "InputBufCnt"), 0) << "a packet in the rings";
        EXPECT_EQ(get(*ch, 0).r, (long)(s32)VDEC_ERR_BUF_EMPTY);
    }
    Chan::Out within{o.host, o.uva, mapped, 0};
    ASSERT_EQ(send_at(*ch, s.uva, (u32)good.size(), within, 1, 2, 64, 48), 0);
    Frame f = get(*ch);
    ASSERT_EQ(f.r, 0);
    EXPECT_EQ(f.result(), 0u);
    EXPECT_EQ(f.pts(), 2u);
}

// JPEG files that installed Debian packages ship (under /usr/share), as
// they come: each is decoded as the library decodes it, or, when the
// engine does not take it (a progressive picture, a size out of range),
// comes back as a failed frame with the decoding left to the application.
TEST_F(VdecJpegPictures, JpegFilesOfInstalledPackages)
{
    mediatest::ToolResult found = mediatest::run_tool(
        {"/bin/sh", "-c",
         "find /usr/share -xdev -type f \\( -iname '*.jpg' -o -iname '*.jpeg' \\) -size -2048k 2>/dev/null | sort | "
         "head -n 40 | while read -r f; do dpkg -S \"$f\" >/dev/null 2>&1 && echo \"$f\"; done"});
    std::vector<std::string> paths;
    std::istringstream in(found.out);
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            paths.push_back(l);
    if (paths.empty())
        GTEST_SKIP() << "no JPEG file of an installed package";
    auto ch = open_chan(0, 4096, 4096);
    u64 pts = 0;
    int decoded = 0;
    for (const std::string &path : paths) {
        bytes file = vdecjpeg::read_file(path);
        Sof sof = sof_of(file);
        // Baseline and progressive frames of one or three components,
        // within the channel's sizes.
        if ((sof.marker != 0xC0 && sof.marker != 0xC2) || (sof.nf != 1 && sof.nf != 3) || sof.w < 32 ||
            sof.h < 32 || sof.w > 4096 || sof.h > 4096)
            continue;
        SCOPED_TRACE(path);
        bool grey = sof.nf == 1;
        ASSERT_EQ(send(*ch, file, grey ? 0 : 1, ++pts, sof.w, sof.h), 0);
        Frame f = get(*ch);
        ASSERT_EQ(f.r, 0);
        EXPECT_EQ(f.pts(), pts);
        if (sof.marker == 0xC2) {
            EXPECT_EQ(f.result(), 1u) << "a progressive picture is the application's to decode";
            continue;
        }
        if (f.result() != 0)
            continue;
        decoded++;
        // Decoded: the luma plane is the library's at the core's size.
        u32 cw = grey ? sof.w : (sof.w + 1) & ~1u, chh = grey ? sof.h : (sof.h + 1) & ~1u;
        LibPlanes ref = lib_planes(with_size(file, cw, chh), (int)cw, (int)chh, sof.sx, sof.sy, grey);
        ASSERT_FALSE(ref.y.empty());
        const uint8_t *y = ch->host_of(f.luma());
        ASSERT_NE(y, nullptr);
        for (u32 r = 0; r < sof.h; r++)
            ASSERT_EQ(memcmp(y + (size_t)r * f.stride(), ref.y.data() + (size_t)r * ref.yw(), sof.w), 0)
                << "luma row " << r;
    }
    RecordProperty("decoded", decoded);
}

// Orientations: a turned picture decodes into a before-rotate buffer handed
// out as an inner frame with both geometries; the application holds at
// most 80 of them.
TEST_F(VdecJpegPictures, RotationBuffersAndTheHeldLimit)
{
    EXPECT_EQ(SIM_EXPORT(jpegd_get_image_before_orientation_size)(1920, 1080, 1, 6), 3133440u);
    EXPECT_EQ(SIM_EXPORT(jpegd_get_image_before_orientation_size)(1920, 1080, 1, 3), 1920u * 1088 * 3 / 2);
    auto ch = open_chan(0);
    bytes good = corpus_file("s2x2_33x35.jpg");
    struct orient_case {
        u32 o, w, h;  // delivered width and height
        bool inner;
    } cases[] = {{1, 32, 34, false}, {2, 32, 34, true}, {3, 32, 34, true}, {4, 32, 34, true},
                 {5, 34, 32, true},  {6, 34, 32, true}, {7, 34, 32, true}, {8, 34, 32, true}};
    u64 pts = 0;
    for (const orient_case &k : cases) {
        ASSERT_EQ(send(*ch, good, 1, ++pts, 33, 35, k.o), 0) << k.o;
        Frame f = get(*ch);
        ASSERT_EQ(f.r, 0) << k.o;
        EXPECT_EQ(f.result(), 0u) << k.o;
        EXPECT_EQ(f.width(), k.w) << k.o;
        EXPECT_EQ(f.height(), k.h) << k.o;
        EXPECT_EQ(f.inner() != 0, k.inner) << k.o;
        if (k.inner) {
            EXPECT_EQ(f.luma(), f.inner()) << "decoded into the before-rotate buffer";
            EXPECT_EQ(free_inner(*ch, f), 0) << k.o;
            EXPECT_NE(free_inner(*ch, f), 0) << "freed twice";
        }
    }
    // Eighty held inner frames; the eighty-first get fails until one is freed.
    std::vector<Frame> held;
    for (int i = 0; i < 80; i++) {
        ASSERT_EQ(send(*ch, good, 1, ++pts, 33, 35, 6), 0) << i;
        Frame f = get(*ch);
        ASSERT_EQ(f.r, 0) << i;
        held.push_back(f);
    }
    ASSERT_EQ(send(*ch, good, 1, ++pts, 33, 35, 6), 0);
    EXPECT_NE(get(*ch).r, 0) << "the 81st held inner frame";
    EXPECT_EQ(free_inner(*ch, held[0]), 0);
    Frame f = get(*ch);
    ASSERT_EQ(f.r, 0);
    EXPECT_EQ(f.pts(), pts);
    EXPECT_EQ(free_inner(*ch, f), 0);
    // Destroy gives back what the application still holds.
    EXPECT_EQ(ch->u.cmd(VDEC_IOC_STOP_CHN), 0);
    EXPECT_EQ(ch->u.cmd(VDEC_IOC_DESTROY_CHN), 0);
}

// A stop, a reset and a destroy with pictures sent but not fetched: every
// handle comes back and the channel decodes again after the reset.
TEST_F(VdecJpegPictures, ResetAndDestroyWithPicturesInFlight)
{
    auto ch = open_chan(0);
    bytes good = corpus_file("s2x2_101x75.jpg");
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(send(*ch, good, 1, (u64)i + 1, 101, 75), 0);
    EXPECT_EQ(ch->u.cmd(VDEC_IOC_STOP_CHN), 0);
    EXPECT_EQ(ch->u.cmd(VDEC_IOC_RESET_CHN), 0);
    EXPECT_EQ(ch->u.cmd(VDEC_IOC_START_CHN), 0);
    ASSERT_EQ(send(*ch, good, 2, 77, 101, 75), 0);
    Frame f = get(*ch);
    ASSERT_EQ(f.r, 0);
    EXPECT_EQ(f.pts(), 77u);
    EXPECT_EQ(f.result(), 0u);
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(send(*ch, good, 1, (u64)i + 1, 101, 75), 0);
    EXPECT_EQ(ch->u.cmd(VDEC_IOC_STOP_CHN), 0);
    EXPECT_EQ(ch->u.cmd(VDEC_IOC_DESTROY_CHN), 0);
    // Every decode context is free again: a new channel takes pictures.
    auto again = open_chan(1);
    ASSERT_EQ(send(*again, good, 1, 9, 101, 75), 0);
    f = get(*again);
    ASSERT_EQ(f.r, 0);
    EXPECT_EQ(f.result(), 0u);
}

// A channel in tandra mode learns each picture's end by an event: 16 for
// a decoded picture, 17 for a failed one, in the order sent.
TEST_F(VdecJpegPictures, TandraChannelsGetDoneEvents)
{
    auto ch = open_chan(0);
    vdec_tandra_param t{0, 0, 0x5151};
    ASSERT_EQ(ch->u.ioctl(VDEC_IOC_SET_TANDRA_PARAM, &t), 0);
    bytes good = corpus_file("s2x2_33x35.jpg"), bad = corpus_file("arith_33x35.jpg");
    ASSERT_EQ(send(*ch, good, 1, 1, 33, 35), 0);
    ASSERT_EQ(get(*ch).result(), 0u);
    ASSERT_EQ(send(*ch, bad, 1, 2, 33, 35), 0);
    ASSERT_EQ(get(*ch).result(), 1u);
    ASSERT_EQ(send(*ch, good, 2, 3, 33, 35), 0);
    ASSERT_EQ(get(*ch).result(), 0u);
    int pid = ch->u.p.task()->tgid;
    {
        simtest::clock_released r;
        ASSERT_TRUE(simtest::wait_until([&] { return SIM_EXPORT(marlusk_test_count)(pid) >= 3; }, "three events"));
    }
    std::vector<u32> subs;
    while (SIM_EXPORT(marlusk_test_count)(pid) > 0) {
        uint8_t ev[DVPP_SCHED_EVENT_SIZE], msg[64];
        u32 dev = 0;
        ASSERT_EQ(SIM_EXPORT(marlusk_test_take)(pid, ev, &dev, msg, sizeof(msg)), 40);
        u32 sub;
        u64 user;
        memcpy(&sub, ev + DVPP_EVENT_SUBID_OFF, 4);
        memcpy(&user, msg, 8);
        EXPECT_EQ(user, 0x5151u);
        subs.push_back(sub);
    }
    EXPECT_EQ(subs, (std::vector<u32>{16, 17, 16}));
}

}  // namespace


namespace {

// Turned pictures on the engine when the channel is reset or destroyed:
// the core never answers, so the picture is still running when the stop
// begins and ends only by the scheduler's watchdog. Its frame is kept
// (reset) or dropped (destroy); either way its before-rotate buffer and
// its picture's kernel mapping go, and no frame is left to fetch.
TEST_F(VdecJpegPictures, TurnedPicturesInFlightAtResetAndDestroy)
{
    bytes good = corpus_file("s2x2_33x35.jpg");
    u32 chn = 0;
    for (bool destroy : {false, true}) {
        for (u32 o = 5; o <= 8; o++) {
            SCOPED_TRACE((destroy ? "destroy, orientation " : "reset, orientation ") + std::to_string(o));
            // What the process has mapped before its channel exists.
            auto ch = std::make_unique<Chan>(chn);
            int pid = ch->u.p.task()->tgid;
            int k2u_base = sim_sp_k2u_count(pid);
            vdec_chn_attr a = vdectest::h264_attr(1920, 1080);
            a.type = PT_JPEG;
            ASSERT_EQ(ch->u.create(chn, a), 0);
            ASSERT_EQ(ch->u.cmd(VDEC_IOC_START_CHN), 0);
            ch->get_bufs = ch->u.alloc(4096);
            int k2u_chn = sim_sp_k2u_count(pid);
            for (unsigned core = 0; core < 2; core++)
                hw_engine_inject(hw_jpegd_engine(j_), core, HW_ENGINE_FAULT_NEVER_COMPLETE);
            uint32_t before = engine_starts();
            ASSERT_EQ(send(*ch, good, 1, 1, 33, 35, o), 0);
            ASSERT_EQ(send(*ch, good, 1, 2, 33, 35, o), 0);
            EXPECT_EQ(sim_sp_k2u_count(pid), k2u_chn + 2) << "a before-rotate buffer per picture";
            ASSERT_TRUE(simtest::wait_until([&] { return engine_starts() != before; }, "the picture on a core"));
            EXPECT_EQ(ch->u.cmd(VDEC_IOC_STOP_CHN), 0);
            for (unsigned core = 0; core < 2; core++)
                hw_engine_inject(hw_jpegd_engine(j_), core, HW_ENGINE_FAULT_NONE);
            if (destroy) {
                EXPECT_EQ(ch->u.cmd(VDEC_IOC_DESTROY_CHN), 0);
                EXPECT_EQ(sim_sp_k2u_count(pid), k2u_base) << "before-rotate buffers left";
                EXPECT_EQ(sim_sp_u2k_count(pid), 0) << "pictures left mapped";
                chn++;
                continue;
            }
            EXPECT_EQ(ch->u.cmd(VDEC_IOC_RESET_CHN), 0);
            EXPECT_EQ(sim_sp_k2u_count(pid), k2u_chn) << "before-rotate buffers left";
            EXPECT_EQ(sim_sp_u2k_count(pid), 0) << "pictures left mapped";
            EXPECT_EQ(ch->u.cmd(VDEC_IOC_START_CHN), 0);
            EXPECT_EQ(get(*ch, 0).r, (long)(s32)VDEC_ERR_BUF_EMPTY) << "a frame held over the reset";
            // The channel decodes again, and its turned frame goes back.
            ASSERT_EQ(send(*ch, good, 1, 3, 33, 35, o), 0);
            Frame f = get(*ch);
            ASSERT_EQ(f.r, 0);
            EXPECT_EQ(f.result(), 0u);
            EXPECT_EQ(f.pts(), 3u);
            EXPECT_EQ(free_inner(*ch, f), 0);
            EXPECT_EQ(ch->u.cmd(VDEC_IOC_STOP_CHN), 0);
            EXPECT_EQ(ch->u.cmd(VDEC_IOC_DESTROY_CHN), 0);
            EXPECT_EQ(sim_sp_k2u_count(pid), k2u_base);
            EXPECT_EQ(sim_sp_u2k_count(pid), 0);
            chn++;
        }
    }
}

}  // namespace

namespace {

// Faults of the core below the JPEG decoder's own status: a bus error, a
// DMA access that faults, and a core that never completes (ended by the
// scheduler's watchdog, with the core's reset handshake answering at once
// or only after some polls). Each picture comes back as a failed frame,
// counted by its kind in proc and recorded as a fault where it is one;
// nothing stays mapped and the next picture decodes on the same cores.
TEST_F(VdecJpegPictures, InjectedCoreFaultsAreClassifiedAndRecorded)
{
    auto ch = open_chan(0);
    int pid = ch->u.p.task()->tgid;
    bytes good = corpus_file("s2x2_64x48.jpg");
    const std::string counts = "Detail JPEGD Task Count";
    struct fault_case {
        const char *what;
        hw_engine_fault fault;
        int reset_polls;      // polls before the reset handshake answers
        const char *counter;  // the proc counter the completion raises
        bool bus_record;      // a bus-error fault record of the core
    } cases[] = {
        {"bus error", HW_ENGINE_FAULT_BUS_ERROR, 0, "RecvErrIntCnt", true},
        {"DMA fault", HW_ENGINE_FAULT_DMA, 0, "RecvErrIntCnt", true},
        {"never completes", HW_ENGINE_FAULT_NEVER_COMPLETE, 0, "LostIntCnt", false},
        {"never completes, slow reset", HW_ENGINE_FAULT_NEVER_COMPLETE, 5, "LostIntCnt", false},
    };
    u64 pts = 0;
    for (const fault_case &k : cases) {
        SCOPED_TRACE(k.what);
        long before = proc_cell(counts, 0, k.counter);
        long normal = proc_cell(counts, 0, "RecvNorIntCnt");
        ASSERT_GE(before, 0);
        sim_printk_clear();
        for (unsigned core = 0; core < 2; core++) {
            hw_jpegd_set_polls(j_, core, HW_JPEGD_HS_RESET, k.reset_polls);
            hw_engine_inject(hw_jpegd_engine(j_), core, k.fault);
        }
        ASSERT_EQ(send(*ch, good, 1, ++pts, 64, 48), 0);
        Frame f = get(*ch);
        ASSERT_EQ(f.r, 0);
        EXPECT_EQ(f.result(), 1u);
        EXPECT_EQ(f.pts(), pts);
        for (unsigned core = 0; core < 2; core++) {
            hw_engine_inject(hw_jpegd_engine(j_), core, HW_ENGINE_FAULT_NONE);
            hw_jpegd_set_polls(j_, core, HW_JPEGD_HS_RESET, 0);
        }
        // The failed frame can reach the caller before the interrupt path
        // that counts, records and unmaps it has finished: wait for its
        // count and for the unmap, which comes after the fault record.
        EXPECT_TRUE(simtest::wait_until([&] { return proc_cell(counts, 0, k.counter) == before + 1; },
                                        "the fault counted"));
        EXPECT_TRUE(simtest::wait_until([&] { return sim_sp_u2k_count(pid) == 0; }, "the picture unmapped"));
        EXPECT_EQ(proc_cell(counts, 0, k.counter), before + 1);
        EXPECT_EQ(proc_cell(counts, 0, "RecvNorIntCnt"), normal);
        // A bus-error record gives the core's sensor five events to report.
        if (k.bus_record) {
            EXPECT_TRUE(simtest::wait_until([] { return sim_printk_contains("occur decode bus err fault"); },
                                            "the bus-error record logged"));
            u32 c0 = SIM_EXPORT(jpegd_get_ras_event_count)(0, 3), c1 = SIM_EXPORT(jpegd_get_ras_event_count)(1, 3);
            EXPECT_TRUE(c0 == 5u || c1 == 5u) << c0 << " " << c1;
        } else {
            EXPECT_FALSE(sim_printk_contains("occur decode bus err fault"));
        }

        ASSERT_EQ(send(*ch, good, 1, ++pts, 64, 48), 0);
        f = get(*ch);
        ASSERT_EQ(f.r, 0);
        EXPECT_EQ(f.result(), 0u) << "the picture after the fault";
        EXPECT_EQ(proc_cell(counts, 0, "RecvNorIntCnt"), normal + 1);
    }
    EXPECT_EQ(ch->u.cmd(VDEC_IOC_STOP_CHN), 0);
    EXPECT_EQ(ch->u.cmd(VDEC_IOC_DESTROY_CHN), 0);
    EXPECT_EQ(sim_sp_u2k_count(pid), 0);
}

}  // namespace

namespace {

// The text of one section of proc "vdec" (its title line to the next).
std::string proc_section(const std::string &text, const std::string &title)
{
    size_t a = text.find("----- " + title + " ");
    if (a == std::string::npos)
        return "";
    size_t b = text.find("\n-----", a);
    return text.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// The golden text printed by vdec_proc_golden.py for a state in JSON.
std::string proc_golden(const std::string &json)
{
    return mediatest::python_on_file(ISTROVA_PROC_GOLDEN, json, ".json");
}

// The JPEG sections of proc "vdec" after pictures of several endings: two
// decoded by the engine, one the parser refuses and one progressive one
// (failed frames, the latter for the application to decode) on a plain
// channel, and one
// decoded and one refused on a channel in tandra mode, whose results go
// out as events. Counters the thread's polling moves (queue reads and
// query callbacks) are taken from the text; the rest is what the pictures
// make them.
TEST_F(VdecJpegPictures, ProcCountsJpegPictures)
{
    auto plain = open_chan(0);
    auto tandra = open_chan(1);
    vdec_tandra_param t{0, 0, 0x77};
    ASSERT_EQ(tandra->u.ioctl(VDEC_IOC_SET_TANDRA_PARAM, &t), 0);
    bytes good = corpus_file("s2x2_64x48.jpg"), arith = corpus_file("arith_64x48.jpg"),
          prog = corpus_file("prog_64x48.jpg");
    struct pic {
        Chan *ch;
        const bytes *file;
        u32 result;
    } pics[] = {// The refused ones first: a refusal behind a picture still
                // completing would end as a software failure behind it.
                {plain.get(), &arith, 1}, {plain.get(), &prog, 1}, {plain.get(), &good, 0},
                {plain.get(), &good, 0}, {tandra.get(), &arith, 1}, {tandra.get(), &good, 0}};
    u64 pts = 0;
    for (const pic &p : pics) {
        ASSERT_EQ(send(*p.ch, *p.file, 1, ++pts, 64, 48), 0);
        Frame f = get(*p.ch);
        ASSERT_EQ(f.r, 0);
        EXPECT_EQ(f.result(), p.result) << pts;
    }
    const std::string task = "Detail JPEGD Task Count", events = "Detail JPEGD TANDRA EVENT STATE";
    std::string text;
    auto cell = [&](const std::string &sec, u32 chn, const std::string &label) {
        // The rows of the text just read, not of a new read.
        std::istringstream in(proc_section(text, sec));
        std::string line;
        std::vector<std::string> labels;
        while (std::getline(in, line)) {
            std::istringstream w(line);
            std::vector<std::string> c;
            for (std::string s; w >> s;)
                c.push_back(s);
            if (!c.empty() && c[0] == "ID")
                labels = c;
            else if (!c.empty() && c[0] == std::to_string(chn))
                for (size_t k = 0; k < labels.size() && k < c.size(); k++)
                    if (labels[k] == label)
                        return std::stol(c[k]);
        }
        return -1L;
    };
    // The submit thread visits both channels every millisecond of virtual
    // time, and proc takes each channel's lock once per section, so a pass
    // may fall between the two sections of one read. The text is therefore
    // read with the clock held once the layer is quiet: the thread is then
    // parked between two passes (the next is a millisecond away) and the
    // sections agree. The clock is let go between reads so the passes go
    // on. A text whose counters still disagree is read again. FramesInQue
    // is the count the thread saw at its last look, before it took a
    // result: 0 only after a look that found the tandra queue empty.
    auto settled = [&] {
        sim_time_hold(true);
        sim_run_pending();
        int read = sim_read_file("/proc/umap/vdec", &text);
        sim_time_hold(false);
        if (read != 0)
            return false;
        for (u32 idx : {0u, 1u}) {
            long tries = cell(events, idx, "QueryTimes"), got = cell(events, idx, "GetFrame"),
                 empty = cell(events, idx, "QueryNoInfo"), invalid = cell(events, idx, "ChnInvalidCnt"),
                 visits = cell(events, idx, "ApplySemCnt"), fail = cell(events, idx, "SemaphoreFail"),
                 pass = cell(events, idx, "SemaphorePass");
            if (tries != got + empty || pass != invalid + tries || visits != pass + fail)
                return false;
        }
        return cell(task, 0, "InputBufCnt") == 0 && cell(task, 1, "InputBufCnt") == 0 &&
               cell(events, 1, "SendFrame") == 2 && cell(events, 1, "GetFrame") == 2 &&
               cell(events, 1, "FramesInQue") == 0;
    };
    {
        simtest::clock_released r;
        ASSERT_TRUE(simtest::wait_until(settled, "every packet given back and both results sent"));
    }
    auto chn = [&](u32 idx, long sends, long engine, long normal, long gets, long ok_evt, long err_evt) {
        std::ostringstream j;
        j << "{\"idx\": " << idx << ", \"video\": 0, \"type\": 26, "
          << "\"ring\": {\"len\": 0, \"reserve\": 0, \"rd_head\": 0, \"rd_tail\": 0, \"wr_head\": 0, \"wr_tail\": 0}, "
          << "\"pts\": {\"len\": 0, \"reserve\": 0, \"rd_head\": 0, \"rd_tail\": 0, \"wr_head\": 0, \"wr_tail\": 0}, "
          << "\"task_put\": " << ok_evt + err_evt << ", \"queue_count\": 0, \"wake_ups\": " << ok_evt + err_evt
          << ", \"task_get_ok\": " << ok_evt + err_evt << ", \"submit_empty\": " << cell(events, idx, "QueryNoInfo")
          << ", \"submit_not_ready\": " << cell(events, idx, "ChnInvalidCnt")
          << ", \"submit_lock_fail\": " << cell(events, idx, "SemaphoreFail") << ", \"submit_err_evt\": " << err_evt
          << ", \"submit_ok_evt\": " << ok_evt << ", \"send_stream\": " << sends << ", \"prepare_read\": " << cell(task, idx, "GetStreamCnt")
          << ", \"query_calls\": " << cell(task, idx, "QueryFrameCnt") << ", \"write_regs_calls\": " << engine
          << ", \"int_normal\": " << normal << ", \"get_frame\": " << gets << ", \"input_bufs\": 0}";
        return j.str();
    };
    // Plain channel: two pictures on the engine, the two refused ones
    // given back at once; no events. Tandra channel: one on the engine,
    // both results sent.
    std::string json = std::string("{\"mem\": 0, \"dev_num\": 1, \"mod\": {\"vb_source\": 2, \"viza_buf_mode\": 0, "
                                   "\"parallel_mode\": 0, \"max_pic_width\": 4096, \"max_pic_height\": 4096, "
                                   "\"max_slice_num\": 600, \"vdh_msg_num\": 1, \"vdh_bin_size\": 2048, "
                                   "\"vdh_ext_mem_level\": 1, \"max_jpegd_width\": 8192, \"max_jpegd_height\": "
                                   "8192, \"support_progressive\": 0, \"dynamic_allocate\": 0, \"cap_strategy\": 0}, "
                                   "\"chns\": [") +
                       chn(0, 4, 2, 2, 4, 0, 0) + ", " + chn(1, 2, 1, 1, 2, 1, 1) + "]}";
    std::string want = proc_golden(json);
    for (const std::string &sec : {events, task})
        EXPECT_EQ(proc_section(text, sec), proc_section(want, sec)) << sec;
    EXPECT_GE(cell(task, 0, "QueryFrameCnt"), 2) << "a query took each picture the scheduler ran";
    // GetStreamCnt counts each look that found a packet, also a packet kept
    // while the picture before it is still on the engine: at least one per
    // packet sent, more when the scheduler looked meanwhile.
    EXPECT_GE(cell(task, 0, "GetStreamCnt"), 4);
    EXPECT_GE(cell(task, 1, "GetStreamCnt"), 2);
    EXPECT_GE(cell(events, 1, "QueryTimes"), 2);
    EXPECT_GT(cell(events, 0, "ChnInvalidCnt"), 0) << "the plain channel visited and passed over";
}

}  // namespace

namespace {

// An end of stream on a JPEG channel: with a picture it is an ordinary
// picture; without one the send passes, puts nothing into the rings and
// no frame comes of it; the channel goes on decoding.
TEST_F(VdecJpegPictures, EndOfStreamPutsNothingIntoTheRings)
{
    auto ch = open_chan(0);
    bytes good = corpus_file("s2x2_33x35.jpg");
    const std::string task = "Detail JPEGD Task Count";
    // With a picture.
    mediatest::SharePool::Buf s = ch->pool.map(ch->u.p, good.size() + 8);
    memcpy(s.host, good.data(), good.size());
    mediatest::SharePool::Buf o = ch->pool.map(ch->u.p, need(33, 35, 1));
    vdec_send_rec r{};
    r.milli_sec = -1;
    r.stream.len = (u32)good.size();
    r.stream.pts = 1;
    r.stream.end_of_frame = 1;
    r.stream.end_of_stream = 1;
    r.stream.addr = s.uva;
    r.out.width = 33;
    r.out.height = 35;
    r.out.pixel_format = 1;
    r.out.buffer_addr = o.uva;
    r.out.buffer_size = (u32)need(33, 35, 1);
    r.orientation = 1;
    ASSERT_EQ(ch->u.ioctl(VDEC_IOC_SEND_STREAM, &r), 0);
    Frame f = get(*ch);
    ASSERT_EQ(f.r, 0);
    EXPECT_EQ(f.result(), 0u);
    EXPECT_EQ(f.pts(), 1u);
    // Without one, once the first packet has left the rings.
    {
        simtest::clock_released cr;
        ASSERT_TRUE(simtest::wait_until([&] { return proc_cell(task, 0, "InputBufCnt") == 0; }, "the packet released"));
    }
    long reads = proc_cell(task, 0, "GetStreamCnt");
    r.stream.addr = 0;
    r.stream.len = 0;
    r.stream.pts = 2;
    ASSERT_EQ(ch->u.ioctl(VDEC_IOC_SEND_STREAM, &r), 0);
    EXPECT_EQ(proc_cell(task, 0, "InputBufCnt"), 0) << "a packet in the rings";
    EXPECT_EQ(get(*ch, 0).r, (long)(s32)VDEC_ERR_BUF_EMPTY);
    EXPECT_EQ(proc_cell(task, 0, "GetStreamCnt"), reads) << "the JPEG thread read a packet";
    ASSERT_EQ(send(*ch, good, 1, 3, 33, 35), 0);
    f = get(*ch);
    ASSERT_EQ(f.r, 0);
    EXPECT_EQ(f.result(), 0u);
    EXPECT_EQ(f.pts(), 3u);
}

}  // namespace

namespace {

// A picture refused while the one before it is still on a core completes
// behind it as a software failure: a failed frame after the decoded one,
// counted as a time-out completion, with no fault recorded for the core.
TEST_F(VdecJpegPictures, RefusalBehindARunningPictureCompletesAsTypeFour)
{
    auto ch = open_chan(0);
    bytes good = corpus_file("s2x2_64x48.jpg"), arith = corpus_file("arith_64x48.jpg");
    const std::string task = "Detail JPEGD Task Count";
    long lost = proc_cell(task, 0, "LostIntCnt"), err = proc_cell(task, 0, "RecvErrIntCnt");
    u32 rec0 = SIM_EXPORT(jpegd_get_ras_event_count)(0, 3), rec1 = SIM_EXPORT(jpegd_get_ras_event_count)(1, 3);
    // The first picture's completion is late on the virtual clock, which
    // this thread holds until its get: the refusal is prepared meanwhile.
    for (unsigned core = 0; core < 2; core++)
        hw_engine_inject(hw_jpegd_engine(j_), core, HW_ENGINE_FAULT_LATE, 1, 50000000);
    uint32_t before = engine_starts();
    ASSERT_EQ(send(*ch, good, 1, 1, 64, 48), 0);
    ASSERT_TRUE(simtest::wait_until([&] { return engine_starts() != before; }, "the picture on a core"));
    ASSERT_EQ(send(*ch, arith, 1, 2, 64, 48), 0);
    ASSERT_TRUE(simtest::wait_until([&] { return proc_cell(task, 0, "GetStreamCnt") == 2; }, "the refusal read"));
    sim_printk_clear();
    Frame f = get(*ch);
    for (unsigned core = 0; core < 2; core++)
        hw_engine_inject(hw_jpegd_engine(j_), core, HW_ENGINE_FAULT_NONE);
    ASSERT_EQ(f.r, 0);
    EXPECT_EQ(f.pts(), 1u);
    EXPECT_EQ(f.result(), 0u);
    f = get(*ch);
    ASSERT_EQ(f.r, 0);
    EXPECT_EQ(f.pts(), 2u);
    EXPECT_EQ(f.result(), 1u);
    EXPECT_EQ(proc_cell(task, 0, "LostIntCnt"), lost + 1);
    EXPECT_EQ(proc_cell(task, 0, "RecvErrIntCnt"), err);
    EXPECT_FALSE(sim_printk_contains("occur decode bus err fault"));
    EXPECT_LE(SIM_EXPORT(jpegd_get_ras_event_count)(0, 3), rec0) << "no fault record";
    EXPECT_LE(SIM_EXPORT(jpegd_get_ras_event_count)(1, 3), rec1) << "no fault record";
}

}  // namespace

namespace {

// A turned picture prepared for the engine but not yet taken by the
// scheduler (its channel's scheduling is held) when the channel is reset:
// the stop gives the picture up, and its before-rotate buffer is freed
// once, with its picture's mapping; the channel decodes again after.
TEST_F(VdecJpegPictures, ResetWithATurnedPicturePreparedFreesItsBufferOnce)
{
    // The channel scheduler's slots that stop and resume scheduling one
    // channel (type, channel, device).
    constexpr int kStopSchedule = 7, kResumeSchedule = 8;
    auto table = (void **)SIM_EXPORT(cmpi_get_module_func_by_id)(QM_ID_CHNL);
    ASSERT_NE(table, nullptr);
    auto hold = (u32 (*)(u32, s32, u32))table[kStopSchedule];
    auto resume = (u32 (*)(u32, s32, u32))table[kResumeSchedule];
    ASSERT_TRUE(hold && resume);
    bytes good = corpus_file("s2x2_33x35.jpg");
    for (u32 o : {2u, 6u}) {
        SCOPED_TRACE("orientation " + std::to_string(o));
        auto ch = open_chan(0);
        int pid = ch->u.p.task()->tgid;
        int k2u_chn = sim_sp_k2u_count(pid);
        ASSERT_EQ(hold(5, 0, 0), 0u);
        ASSERT_EQ(send(*ch, good, 1, 1, 33, 35, o), 0);
        EXPECT_EQ(sim_sp_k2u_count(pid), k2u_chn + 1) << "the picture's before-rotate buffer";
        // The JPEG thread has read the packet: the picture is prepared in
        // that same pass, and the stop waits that pass out.
        {
            simtest::clock_released r;
            ASSERT_TRUE(simtest::wait_until(
                [&] { return proc_cell("Detail JPEGD Task Count", 0, "GetStreamCnt") >= 1; }, "the packet read"));
        }
        sim_printk_clear();
        EXPECT_EQ(ch->u.cmd(VDEC_IOC_STOP_CHN), 0);
        EXPECT_EQ(ch->u.cmd(VDEC_IOC_RESET_CHN), 0);
        EXPECT_FALSE(sim_printk_contains("qm_kernel_mem_make_unshare fail")) << "a buffer freed twice";
        EXPECT_EQ(sim_sp_k2u_count(pid), k2u_chn) << "before-rotate buffer left";
        EXPECT_EQ(sim_sp_u2k_count(pid), 0) << "picture left mapped";
        EXPECT_EQ(resume(5, 0, 0), 0u);
        EXPECT_EQ(ch->u.cmd(VDEC_IOC_START_CHN), 0);
        EXPECT_EQ(get(*ch, 0).r, (long)(s32)VDEC_ERR_BUF_EMPTY) << "the given-up picture's frame";
        ASSERT_EQ(send(*ch, good, 1, 2, 33, 35, o), 0);
        Frame f = get(*ch);
        ASSERT_EQ(f.r, 0);
        EXPECT_EQ(f.result(), 0u);
        EXPECT_EQ(f.pts(), 2u);
        EXPECT_EQ(free_inner(*ch, f), 0);
        EXPECT_EQ(ch->u.cmd(VDEC_IOC_STOP_CHN), 0);
        EXPECT_EQ(ch->u.cmd(VDEC_IOC_DESTROY_CHN), 0);
        EXPECT_EQ(sim_sp_u2k_count(pid), 0);
    }
}

}  // namespace
