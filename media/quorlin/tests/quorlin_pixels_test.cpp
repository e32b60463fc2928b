// Pixels end to end: the test channel layer takes records the test fills
// field by field (as the channel layer fills them for an output), the
// channel scheduler runs them on the model through slots 2 to 4 or 10 in
// the process's own buffers; the output matches the numpy reference byte
// for byte (run on the core's registers as programmed) and, where the
// arithmetic is OpenCV's, OpenCV.
#include <string>

#include "quorlin_fixture.h"

namespace {

using mediatest::UserProcess;
using quorlintest::QuorlinTest;

// Hardware codes of picture format ids (input, output, component order).
int in_code(int f)
{
    switch (f) {
    case 0: return 8;
    case 1: case 2: return 0;
    case 3: case 4: return 1;
    case 5: case 6: return 2;
    case 7: case 8: case 9: case 10: return 3;
    case 11: return 4;
    case 12: case 13: return 5;
    case 14: case 15: case 16: case 17: return 6;
    case 1000: case 1001: return 9;
    default: return -1;
    }
}
int out_code(int f)
{
    switch (f) {
    case 0: return 6;
    case 1: case 2: return 4;
    case 3: case 4: return 5;
    case 11: return 0;
    case 12: case 13: return 1;
    case 14: case 15: case 16: case 17: return 2;
    default: return -1;
    }
}
int order_code(int f)
{
    static const int o[18] = {0, 0, 1, 0, 1, 0, 1, 2, 4, 3, 5, 6, 8, 9, 12, 13, 10, 11};
    if (f >= 0 && f < 18)
        return o[f];
    return f == 1001 ? 1 : 0;
}
struct Pic {
    int fmt, w, h, S, Hs;
};

struct Case {
    const char *name;
    Pic src;
    int L, T, W, H;       // crop
    int rw, rh;           // first resize
    int interp;
    Pic dst;
    int px, py;           // paste
    int pad_t, pad_b, pad_l, pad_r, pad_mode, pad_word;
    uint32_t pad_value;
    bool lut, hist;
    uint32_t alpha;
    int layers;           // pyramid layers (0: none)
};

// The channel layer's ordinary fill of one output.
struct QuorlinPixelsFill {
    static void fill(vpu_config &c, const Case &k, uint64_t in, uint64_t out, u32 chip)
    {
        memset(&c, 0, sizeof(c));
        c.read_type = 1;
        c.in_format = (u32)in_code(k.src.fmt);
        c.out_format = (u32)out_code(k.dst.fmt);
        c.in_order = (u32)order_code(k.src.fmt);
        c.out_order = (u32)order_code(k.dst.fmt);
        c.src_w = (u32)k.src.w;
        c.src_h = (u32)k.src.h;
        c.src_ws = (u32)k.src.S;
        c.src_hs = (u32)k.src.Hs;
        c.dst_w = (u32)k.dst.w;
        c.dst_h = (u32)k.dst.h;
        c.dst_ws = (u32)k.dst.S;
        c.dst_hs = (u32)k.dst.Hs;
        c.in_addr = in;
        c.out_addr = out;
        u32 L = (u32)k.L, T = (u32)k.T, W = (u32)k.W, H = (u32)k.H;
        u32 align = chip == 2 || chip == 3 ? 2 : 16;
        c.fetch_x0 = L <= 2 ? 0 : (L - 2) / align * align;
        auto end = [](u32 e, u32 n) { return e + 1 < n - 1 ? (e % 2 == 0 ? e + 1 : e + 2) : n - 1; };
        c.fetch_x1 = end(L + W, c.src_w);
        c.fetch_y0 = T <= 2 ? 0 : (T - 2) & ~1u;
        c.fetch_y1 = end(T + H, c.src_h);
        c.crop_x0 = L;
        c.crop_x1 = L + W - 1;
        c.crop_y0 = T;
        c.crop_y1 = T + H - 1;
        c.interp = (u32)k.interp;
        c.paste_x = (u32)k.px;
        c.paste_y = (u32)k.py;
        c.pad_top = (u32)k.pad_t;
        c.pad_bottom = (u32)k.pad_b;
        c.pad_left = (u32)k.pad_l;
        c.pad_right = (u32)k.pad_r;
        c.pad_mode = (u32)k.pad_mode;
        c.pad_word = (u32)k.pad_word;
        c.pad_value = k.pad_value;
        c.hist_en = k.hist;
        c.lut_en = k.lut;
        c.alpha = k.alpha;
        bool yuv_in = c.in_format <= 4 || c.in_format == 8 || c.in_format == 9;
        bool yuv_out = c.out_format == 0 || c.out_format >= 4;
        if (k.hist) {
            int f = k.src.fmt;
            c.pipe_mode = f == 0 ? 5 : (f <= 4 || (f >= 7 && f <= 10) || f >= 1000) ? 4 : (f == 12 || f == 13) ? 1
                          : (f >= 14 && f <= 17) ? 2 : 0;
            c.chroma_pass = 1;
        } else if (yuv_in && yuv_out) {
            c.pipe_mode = 0;
            c.chroma_pass = (u32)(k.W == k.rw && k.H == k.rh);
        } else if (c.in_format == 6 && c.out_format == 2) {
            c.pipe_mode = 2;
        } else {
            c.pipe_mode = 1;
        }
        c.prepad_w = c.bil0_in_w = W;
        c.prepad_h = c.bil0_in_h = H;
        c.bil0_out_w = c.bil1_out_w = (u32)k.rw;
        c.bil0_out_h = c.bil1_out_h = (u32)k.rh;
        c.ch1_crop_in_w = c.ch1_crop_out_w = c.postpad_in_w = (u32)k.rw;
        c.ch1_crop_in_h = c.ch1_crop_out_h = c.postpad_in_h = (u32)k.rh;
        c.out_w = (u32)(k.rw + k.pad_l + k.pad_r);
        c.out_h = (u32)(k.rh + k.pad_t + k.pad_b);
        if (k.lut)
            for (int t = 0; t < 3; t++)
                for (int i = 0; i < 256; i++)
                    c.lut[256 * t + i] = (u8)(t == 0 ? 255 - i : t == 1 ? (i * i) >> 8 : i ^ 0x5A);
        // BT.601 full range.
        auto fix = [](double v) { return (uint64_t)(int64_t)(v * (1 << 24)) & 0xFFFFFFFFFFULL; };
        const double y2r[12] = {1, 0, 1.402, 1, -0.34414, -0.71414, 1, 1.772, 0, -179.456, 135.459, -226.816};
        const double r2y[12] = {0.299, 0.587, 0.114, -0.168736, -0.331264, 0.5, 0.5, -0.418688, -0.081312, 0, 128, 128};
        for (int i = 0; i < 12; i++) {
            c.yuv2rgb[2 * i] = (u32)fix(y2r[i]);
            c.yuv2rgb[2 * i + 1] = (u32)(fix(y2r[i]) >> 32);
            c.rgb2yuv[2 * i] = (u32)fix(r2y[i]);
            c.rgb2yuv[2 * i + 1] = (u32)(fix(r2y[i]) >> 32);
        }
        if (k.layers) {
            c.pyramid = 1;
            c.out_format = 6;
            c.pipe_mode = 5;
            u32 layers = (u32)k.layers, w = (u32)k.W, h = (u32)k.H;
            memcpy(c.pyramid_blk + 4, &layers, 4);
            static const u8 g[5] = {1, 4, 6, 4, 1};
            for (int y = 0; y < 5; y++)
                for (int x = 0; x < 5; x++)
                    c.pyramid_blk[12 + 5 * y + x] = (u8)(g[y] * g[x]);
            u16 div = 256;
            memcpy(c.pyramid_blk + 40, &div, 2);
            c.pyramid_blk[48] = 2;  // reflect-101 both ways
            c.pyramid_blk[49] = 2;
            uint64_t a = out;
            for (u32 j = 1; j < layers; j++) {
                w = (w + 1) / 2;
                h = (h + 1) / 2;
                u32 ws = (w + 15) / 16 * 16;
                memcpy(c.pyramid_blk + 112 + 8 * j, &a, 8);
                memcpy(c.pyramid_blk + 192 + 4 * j, &ws, 4);
                a += (uint64_t)ws * h;
                if (j <= 4) {
                    c.pyr_size[j - 1][0] = w;
                    c.pyr_size[j - 1][1] = h;
                }
            }
            for (u32 j = layers; j <= 4; j++) {
                c.pyr_size[j - 1][0] = w;
                c.pyr_size[j - 1][1] = h;
            }
        }
    }
    static size_t plane_bytes(const Pic &p, bool out)
    {
        int code = out ? out_code(p.fmt) : in_code(p.fmt);
        size_t luma = (size_t)p.S * p.Hs;
        if (out)
            return code == 4 ? luma * 3 / 2 : code == 5 ? luma * 2 : luma;
        if (code == 0 || code == 9)
            return luma * 2;  // chroma of 4:4:0 is 2S wide at half height
        if (code == 1)
            return luma * 2;
        if (code == 2)
            return luma * 3;
        return luma;
    }
};

class QuorlinPixels : public QuorlinTest, public ::testing::WithParamInterface<Case>, public QuorlinPixelsFill {
protected:
    QuorlinPixels() { per_chip_ = 2; }
    void SetUp() override
    {
        QuorlinTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(load_quorlin(), 0) << log_text();
        load("mtest_vpcchan");
        for (hw_vpc *v : vpcs_)
            hw_vpc_keep_start_regs(v, true);
    }
    // Runs one case through the channel layer and judges it by the reference.
    void run_case(const Case &k);

    u32 chip_type_ = 0;  // the chip type the channel layer fills records for
};

void QuorlinPixels::run_case(const Case &k)
{
    UserProcess p;
    size_t in_n = plane_bytes(k.src, false) + 4096, out_n = plane_bytes(k.dst, true) + 4096;
    if (k.layers)
        out_n = (size_t)k.dst.S * k.dst.Hs * 2 + 4096;
    uint8_t *in = p.alloc(in_n), *out = p.alloc(out_n);
    for (size_t i = 0; i < in_n; i++)
        in[i] = (uint8_t)((i * 7 + (i / 613) * 5 + ((i * i) >> 13)) & 0xFF);
    memset(out, 0x5A, out_n);
    std::vector<uint8_t> before(out, out + out_n);
    uint8_t *rec = p.alloc(sizeof(vpu_config));
    fill(*(vpu_config *)rec, k, (uint64_t)(uintptr_t)in, (uint64_t)(uintptr_t)out, chip_type_);
    uint8_t *hist = p.alloc(768 * 4);
    struct file *f = p.open(MTEST_VPC_DEV);
    ASSERT_NE(f, nullptr);
    mtest_vpc_task t{(uint64_t)(uintptr_t)rec, 1, 0, 0, 0, 0};
    ASSERT_EQ(p.ioctl(f, MTEST_VPC_SUBMIT, &t), 0);
    mtest_vpc_result r{};
    r.task_id = t.task_id;
    r.timeout_ms = 60000;
    r.hist = (uint64_t)(uintptr_t)hist;
    ASSERT_EQ(p.ioctl(f, MTEST_VPC_RESULT, &r), 0);
    ASSERT_EQ(r.write_ret, 0);
    ASSERT_EQ(r.state, MTEST_VPC_ST_DONE) << "error word " << std::hex << r.err_word << ", frame done "
                                          << r.frame_done << ", status read " << r.int_ok << "\n" << log_text();
    EXPECT_EQ(r.frame_done, 1u);
    // The reference on the registers the core ran with.
    std::vector<uint32_t> ran = hw_vpc_start_regs(vpc_of(r.core), idx_of(r.core));
    ASSERT_EQ(ran.size(), HW_VPC_STRIDE / 4);
    std::string regs = "{";
    for (uint32_t off = 0; off < HW_VPC_STRIDE; off += 4) {
        uint32_t val = ran[off / 4];
        if (val)
            regs += (regs.size() > 1 ? ", \"" : "\"") + [&] {
                char b[16];
                snprintf(b, sizeof(b), "%x", off);
                return std::string(b);
            }() + "\": " + std::to_string(val);
    }
    regs += "}";
    std::string fin = mediatest::temp_file(in, in_n), fout = mediatest::temp_file(before.data(), out_n);
    std::string res = mediatest::temp_file("", 0), hres = mediatest::temp_file("", 0);
    std::string job = "{\"start\": \"frame\", \"regs\": " + regs + ", \"mem\": [{\"addr\": " +
                      std::to_string((uintptr_t)in) + ", \"file\": \"" + fin + "\"}, {\"addr\": " +
                      std::to_string((uintptr_t)out) + ", \"file\": \"" + fout + "\"}], \"out\": [{\"addr\": " +
                      std::to_string((uintptr_t)out) + ", \"len\": " + std::to_string(out_n) + ", \"file\": \"" + res +
                      "\"}], \"hist\": \"" + hres + "\"}";
    std::string jf = mediatest::temp_file(job.data(), job.size());
    mediatest::ToolResult tr = mediatest::run_tool({"/usr/bin/python3", VPC_REF, jf});
    ASSERT_EQ(tr.status, 0) << tr.out << tr.err;
    FILE *fp = fopen(res.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    std::vector<uint8_t> w(out_n);
    ASSERT_EQ(fread(w.data(), 1, out_n, fp), out_n);
    fclose(fp);
    if (k.hist) {
        fp = fopen(hres.c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        std::vector<uint32_t> hw(768);
        ASSERT_EQ(fread(hw.data(), 4, 768, fp), 768u);
        fclose(fp);
        const uint32_t *got = (const uint32_t *)hist;
        for (int i = 0; i < 256; i++) {
            EXPECT_EQ(got[i], hw[512 + i]) << i;
            EXPECT_EQ(got[256 + i], in_code(k.src.fmt) == 8 ? 0u : hw[256 + i]) << i;
            EXPECT_EQ(got[512 + i], in_code(k.src.fmt) == 8 ? 0u : hw[i]) << i;
        }
        EXPECT_EQ(memcmp(out, before.data(), out_n), 0) << "a histogram task writes no picture";
    } else {
        size_t diff = 0;
        for (size_t i = 0; i < out_n; i++)
            diff += out[i] != w[i];
        EXPECT_EQ(diff, 0u) << k.name;
        EXPECT_NE(memcmp(out, before.data(), out_n), 0) << "something was written";
    }
    for (const std::string &s : {fin, fout, res, hres, jf})
        unlink(s.c_str());
}

TEST_P(QuorlinPixels, MatchesTheReference)
{
    run_case(GetParam());
}

// The same pixel work on chip type 2, whose media common module binds the
// engines' interrupts and threads by the description's affinity hints.
class QuorlinPixelsChip2 : public QuorlinPixels {
protected:
    QuorlinPixelsChip2()
    {
        chip_info_ = hw_chip_info_word(0x0A51, 2);
        chip_type_ = 2;
    }
    void describe(hw_media_desc &d) override
    {
        affinity_hints(d);
        QuorlinPixels::describe(d);
    }
};

TEST_P(QuorlinPixelsChip2, MatchesTheReference)
{
    run_case(GetParam());
}

// Pictures: (format, width, height, width stride in bytes, height stride).
const Case kCases[] = {
    Case{"nv12_copy_crop", {1, 128, 64, 128, 64}, 18, 4, 64, 32, 64, 32, 0, {1, 64, 32, 64, 32}, 0, 0},
    Case{"nv12_bilinear", {1, 128, 64, 128, 64}, 0, 0, 128, 64, 96, 48, 0, {2, 96, 48, 96, 48}, 0, 0},
    Case{"nv21_nearest_paste", {2, 128, 64, 128, 64}, 0, 0, 128, 64, 64, 32, 1, {1, 128, 64, 128, 64}, 32, 8},
    Case{"nv12_to_rgb", {1, 128, 64, 128, 64}, 0, 0, 128, 64, 80, 40, 0, {12, 80, 40, 240, 40}, 0, 0},
    Case{"bgr_to_nv12", {13, 96, 48, 288, 48}, 0, 0, 96, 48, 64, 32, 0, {1, 64, 32, 64, 32}, 0, 0},
    Case{"rgba_to_bgra", {16, 64, 32, 256, 32}, 0, 0, 64, 32, 32, 16, 1, {17, 32, 16, 128, 16}, 0, 0},
    Case{"nv12_to_argb_alpha", {1, 64, 32, 64, 32}, 0, 0, 64, 32, 64, 32, 0, {14, 64, 32, 256, 32}, 0, 0, 0, 0,
         0, 0, 0, 0, 0, false, false, 0x80},
    Case{"yuyv_to_yuv444", {7, 64, 32, 128, 32}, 0, 0, 64, 32, 48, 24, 0, {11, 48, 24, 144, 24}, 0, 0},
    Case{"uyvy_to_nv16", {9, 64, 32, 128, 32}, 0, 0, 64, 32, 64, 32, 0, {3, 64, 32, 64, 32}, 0, 0},
    Case{"gray_pad_constant", {0, 64, 32, 64, 32}, 0, 0, 48, 24, 48, 24, 0, {0, 64, 32, 64, 32}, 0, 0, 4, 4, 8, 8, 0,
         0, 0x37},
    Case{"nv12_pad_reflect101", {1, 64, 32, 64, 32}, 0, 0, 48, 24, 48, 24, 0, {1, 64, 32, 64, 32}, 0, 0, 4, 4, 8, 8,
         2, 0, 0},
    Case{"rgb_pad_replicate", {12, 64, 32, 192, 32}, 0, 0, 48, 24, 48, 24, 0, {12, 64, 32, 192, 32}, 0, 0, 2, 6,
         4, 12, 1, 0, 0},
    Case{"gray_pad_reflect", {0, 64, 32, 64, 32}, 0, 0, 48, 24, 48, 24, 0, {0, 64, 32, 64, 32}, 0, 0, 4, 4, 8, 8,
         2, 1, 0},
    Case{"factor32_split", {0, 4096, 8, 4096, 8}, 0, 0, 4096, 8, 100, 4, 0, {0, 112, 4, 112, 4}, 0, 0},
    Case{"yuv444sp_to_rgb", {5, 64, 32, 64, 32}, 0, 0, 64, 32, 64, 32, 0, {12, 64, 32, 192, 32}, 0, 0},
    Case{"yuv440sp_to_nv12", {1000, 64, 32, 64, 32}, 0, 0, 64, 32, 32, 16, 0, {1, 32, 16, 32, 16}, 0, 0},
    Case{"yuv444_packed_to_gray", {11, 64, 32, 192, 32}, 0, 0, 64, 32, 64, 32, 0, {0, 64, 32, 64, 32}, 0, 0},
    Case{"rgb_to_gray", {12, 64, 32, 192, 32}, 0, 0, 64, 32, 32, 16, 0, {0, 32, 16, 32, 16}, 0, 0},
    Case{"gray_lut", {0, 64, 32, 64, 32}, 0, 0, 64, 32, 64, 32, 0, {0, 64, 32, 64, 32}, 0, 0, 0, 0, 0, 0, 0, 0, 0,
         true},
    Case{"nv12_histogram", {1, 64, 32, 64, 32}, 0, 0, 64, 32, 64, 32, 0, {1, 64, 32, 64, 32}, 0, 0, 0, 0, 0, 0, 0,
         0, 0, false, true},
    Case{"gray_histogram", {0, 64, 32, 64, 32}, 0, 0, 64, 32, 64, 32, 0, {0, 64, 32, 64, 32}, 0, 0, 0, 0, 0, 0, 0,
         0, 0, false, true},
    Case{"pyramid_3", {0, 64, 32, 64, 32}, 0, 0, 64, 32, 64, 32, 0, {0, 64, 32, 64, 32}, 0, 0, 0, 0, 0, 0, 0, 0, 0,
         false, false, 0, 3},
    Case{"pyramid_5", {0, 128, 64, 128, 64}, 0, 0, 128, 64, 128, 64, 0, {0, 128, 64, 128, 64}, 0, 0, 0, 0, 0, 0, 0,
         0, 0, false, false, 0, 5}};
std::string case_name(const ::testing::TestParamInfo<Case> &i) { return i.param.name; }
INSTANTIATE_TEST_SUITE_P(Table, QuorlinPixels, ::testing::ValuesIn(kCases), case_name);
INSTANTIATE_TEST_SUITE_P(Table, QuorlinPixelsChip2, ::testing::ValuesIn(kCases), case_name);


// ---------------------------------------------------------------- against OpenCV
struct CvCase {
    const char *name;
    const char *pix;   // ffmpeg pixel format of the test picture
    Case k;
    const char *kind;  // how quorlin_opencv_test.py judges it
    std::vector<int> args;
};

class QuorlinOpenCvCase : public QuorlinTest, public ::testing::WithParamInterface<CvCase> {
protected:
    QuorlinOpenCvCase() { per_chip_ = 2; }
    void SetUp() override
    {
        QuorlinTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(load_quorlin(), 0) << log_text();
        load("mtest_vpcchan");
    }
};

TEST_P(QuorlinOpenCvCase, MatchesOpenCv)
{
    const CvCase &c = GetParam();
    const Case &k = c.k;
    if (!mediatest::have_tool("ffmpeg"))
        GTEST_SKIP() << "no ffmpeg";
    // Chroma and colour judgements use a smooth picture (the pattern blurred).
    std::string pix = c.pix;
    bool smooth = pix.size() > 7 && pix.compare(pix.size() - 7, 7, ":smooth") == 0;
    if (smooth)
        pix.resize(pix.size() - 7);
    mediatest::ToolResult pic = mediatest::run_tool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                                     "testsrc2=size=" + std::to_string(k.src.w) + "x" +
                                                         std::to_string(k.src.h),
                                                     "-frames:v", "1", "-vf", smooth ? "gblur=sigma=12" : "null",
                                                     "-pix_fmt", pix, "-f", "rawvideo", "-"});
    ASSERT_EQ(pic.status, 0) << pic.err;
    UserProcess p;
    size_t in_n = pic.out.size() + 4096, out_n = (size_t)k.dst.S * k.dst.Hs * 2 + 4096;
    uint8_t *in = p.alloc(in_n), *out = p.alloc(out_n);
    memcpy(in, pic.out.data(), pic.out.size());
    uint8_t *rec = p.alloc(sizeof(vpu_config)), *hist = p.alloc(768 * 4);
    QuorlinPixelsFill::fill(*(vpu_config *)rec, k, (uint64_t)(uintptr_t)in, (uint64_t)(uintptr_t)out, 0);
    struct file *f = p.open(MTEST_VPC_DEV);
    ASSERT_NE(f, nullptr);
    mtest_vpc_task t{(uint64_t)(uintptr_t)rec, 1, 0, 0, 0, 0};
    ASSERT_EQ(p.ioctl(f, MTEST_VPC_SUBMIT, &t), 0);
    mtest_vpc_result r{};
    r.task_id = t.task_id;
    r.timeout_ms = 60000;
    r.hist = (uint64_t)(uintptr_t)hist;
    ASSERT_EQ(p.ioctl(f, MTEST_VPC_RESULT, &r), 0);
    ASSERT_EQ(r.state, MTEST_VPC_ST_DONE) << std::hex << r.err_word;
    int ow = k.rw + k.pad_l + k.pad_r, oh = k.rh + k.pad_t + k.pad_b;
    size_t used = k.hist ? 768 * 4 : k.layers ? out_n - 4096 : (size_t)k.dst.S * k.dst.Hs * (k.dst.fmt == 1 ? 3 : 2) / 2;
    std::string src = mediatest::temp_file(in, pic.out.size());
    std::string got = mediatest::temp_file(k.hist ? hist : out, used);
    std::vector<std::string> argv = {"/usr/bin/python3", CV_JUDGE, c.kind, src, std::to_string(k.src.w),
                                     std::to_string(k.src.h), got, std::to_string(ow), std::to_string(oh)};
    for (int a : c.args)
        argv.push_back(std::to_string(a));
    mediatest::ToolResult tr = mediatest::run_tool(argv);
    unlink(src.c_str());
    unlink(got.c_str());
    if (tr.status != 0 && tr.err.find("No module named 'cv2'") != std::string::npos)
        GTEST_SKIP() << "no python3-opencv";
    EXPECT_EQ(tr.status, 0) << c.name << ": " << tr.out << tr.err;
}

INSTANTIATE_TEST_SUITE_P(
    OpenCv, QuorlinOpenCvCase,
    ::testing::Values(
        CvCase{"nearest", "gray", {"", {0, 320, 240, 320, 240}, 0, 0, 320, 240, 160, 112, 1, {0, 160, 112, 160, 112}}, "nearest", {}},
        CvCase{"nearest_code3", "gray", {"", {0, 320, 240, 320, 240}, 0, 0, 320, 240, 160, 112, 3, {0, 160, 112, 160, 112}}, "nearest", {}},
        CvCase{"bilinear_code2", "gray", {"", {0, 320, 240, 320, 240}, 0, 0, 320, 240, 208, 144, 2, {0, 208, 144, 208, 144}}, "bilinear", {}},
        CvCase{"bilinear", "gray", {"", {0, 320, 240, 320, 240}, 0, 0, 320, 240, 208, 144, 0, {0, 208, 144, 208, 144}}, "bilinear", {}},
        CvCase{"two_stages", "gray", {"", {0, 4096, 32, 4096, 32}, 0, 0, 4096, 32, 96, 16, 0, {0, 96, 16, 96, 16}}, "bilinear2", {128, 16}},
        CvCase{"crop", "gray", {"", {0, 320, 240, 320, 240}, 32, 20, 128, 96, 128, 96, 0, {0, 128, 96, 128, 96}}, "crop", {32, 20}},
        CvCase{"constant_border", "gray", {"", {0, 160, 120, 160, 120}, 0, 0, 160, 120, 160, 120, 0, {0, 176, 128, 176, 128},
               0, 0, 4, 4, 8, 8, 0, 0, 0x37}, "const", {4, 4, 8, 8, 0x37}},
        CvCase{"replicate_border", "rgb24", {"", {12, 160, 120, 480, 120}, 0, 0, 160, 120, 160, 120, 0, {12, 176, 128, 528, 128},
               0, 0, 2, 6, 4, 12, 1, 0, 0}, "replicate", {2, 6, 4, 12}},
        CvCase{"lut", "gray", {"", {0, 160, 120, 160, 120}, 0, 0, 160, 120, 160, 120, 0, {0, 160, 120, 160, 120}, 0, 0, 0, 0,
               0, 0, 0, 0, 0, true}, "lut", {}},
        CvCase{"histogram", "gray", {"", {0, 320, 240, 320, 240}, 0, 0, 320, 240, 320, 240, 0, {0, 320, 240, 320, 240}, 0, 0,
               0, 0, 0, 0, 0, 0, 0, false, true}, "hist", {}},
        CvCase{"pyrdown_4", "gray", {"", {0, 320, 240, 320, 240}, 0, 0, 320, 240, 320, 240, 0, {0, 320, 240, 320, 240}, 0, 0,
               0, 0, 0, 0, 0, 0, 0, false, false, 0, 4}, "pyrdown", {4}},
        CvCase{"rgb_bilinear", "rgb24", {"", {12, 320, 240, 960, 240}, 0, 0, 320, 240, 208, 144, 0, {12, 208, 144, 624, 144}},
               "rgb_bilinear", {}},
        CvCase{"nv12_to_rgb", "nv12:smooth", {"", {1, 320, 240, 320, 240}, 0, 0, 320, 240, 320, 240, 0, {12, 320, 240, 960, 240}},
               "nv12_to_rgb", {}},
        CvCase{"rgb_to_nv12", "rgb24:smooth", {"", {12, 320, 240, 960, 240}, 0, 0, 320, 240, 320, 240, 0, {1, 320, 240, 320, 240}},
               "rgb_to_nv12", {}},
        CvCase{"nv12_scale", "nv12:smooth", {"", {1, 320, 240, 320, 240}, 0, 0, 320, 240, 160, 112, 0, {1, 160, 112, 160, 112}},
               "nv12_scale", {}}),
    [](const ::testing::TestParamInfo<CvCase> &i) { return std::string(i.param.name); });

}  // namespace
