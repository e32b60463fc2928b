// Pixels end to end: the test channel layer takes records the test fills
// field by field (as the channel layer fills them for an output), the
// channel scheduler runs them on the model through slots 2 to 4 or 10 in
// the process's own buffers; the output matches the numpy reference byte
// for byte (run on the core's registers as programmed) and, where the
// arithmetic is OpenCV's, OpenCV.
#include <string>

#include "quorlin_fill.h"
#include "quorlin_fixture.h"

namespace {

using mediatest::UserProcess;
using quorlintest::Case;
using quorlintest::QuorlinPixelsFill;
using quorlintest::QuorlinTest;
using quorlintest::in_code;

// GoogleTest runs this fixture in two ways: TEST_P goes through kCases, and one TEST_F below picks
// its cases by name. In a TEST_F no parameter is set, so SetUp() and the helpers must not call
// GetParam(); the case is handed to run_case() as an argument instead.
class QuorlinPixels : public QuorlinTest, public ::testing::WithParamInterface<Case>, public QuorlinPixelsFill {
protected:
    // Set in the constructor because the base SetUp() runs after it. The in-place test later loops
    // over this same number of engines for each entry of vpcs_.
    QuorlinPixels() { per_chip_ = 2; }
    void SetUp() override
    {
        QuorlinTest::SetUp();
        // A failed ASSERT in the base SetUp() returns only from that function, so without this
        // check the modules would be loaded on a half-built model.
        if (HasFatalFailure())
            return;
        ASSERT_EQ(load_quorlin(), 0) << log_text();
        load("mtest_vpcchan");
    }
    // Runs one case through the channel layer and judges it by the reference.
    void run_case(const Case &k);
};

// The task's buffers belong to the process p. Once the core is done, the registers it started with
// are turned into a JSON job for the Python reference, which computes the output from the same
// source and the same initial output bytes. The two memories are then compared over their full
// length, not just over the picture.
void QuorlinPixels::run_case(const Case &k)
{
    UserProcess p;
    // The 4096 extra bytes after the output are part of the comparison, so a write past the
    // picture's end shows up as a difference.
    size_t in_n = plane_bytes(k.src, false) + 4096, out_n = plane_bytes(k.dst, true) + 4096;
    // A layered case gets room for two full destination pictures plus the slack: pyramid_2 has 80
    // x 34 x 2 + 4096 = 9536 bytes.
    if (k.layers)
        out_n = (size_t)k.dst.S * k.dst.Hs * 2 + 4096;
    uint8_t *in = p.alloc(in_n), *out = p.alloc(out_n);
    // The pattern is repeatable but has no short period: i * 7 alone would repeat every 256 bytes,
    // and the other two terms shift it along the buffer. For i = 613 it gives 4291 + 5 + 45 =
    // 4341, which is 0xF5 in the low byte.
    for (size_t i = 0; i < in_n; i++)
        in[i] = (uint8_t)((i * 7 + (i / 613) * 5 + ((i * i) >> 13)) & 0xFF);
    memset(out, 0x5A, out_n);
    // This copy serves twice: it is the output memory the reference starts from, and the measure
    // of whether the task wrote anything.
    std::vector<uint8_t> before(out, out + out_n);
    uint8_t *rec = p.alloc(sizeof(vpu_config));
    fill(*(vpu_config *)rec, k, (uint64_t)(uintptr_t)in, (uint64_t)(uintptr_t)out, chip_type_);
    // Room for three tables of 256 counters, 32 bits each.
    uint8_t *hist = p.alloc(768 * 4);
    struct file *f = p.open(MTEST_VPC_DEV);
    ASSERT_NE(f, nullptr);
    mtest_vpc_task t{(uint64_t)(uintptr_t)rec, 1, 0, 0, 0, 0};
    ASSERT_EQ(p.ioctl(f, MTEST_VPC_SUBMIT, &t), 0);
    mtest_vpc_result r{};
    // The id is taken from t only after the submit call has been given t; the result call then
    // names the task by it.
    r.task_id = t.task_id;
    r.timeout_ms = 60000;
    r.hist = (uint64_t)(uintptr_t)hist;
    ASSERT_EQ(p.ioctl(f, MTEST_VPC_RESULT, &r), 0);
    ASSERT_EQ(r.write_ret, 0);
    // The buffers mean something only after a finished task. No temporary file exists yet at this
    // point, so returning here leaves nothing to remove.
    ASSERT_EQ(r.state, MTEST_VPC_ST_DONE) << "error word " << std::hex << r.err_word << ", frame done "
                                          << r.frame_done << ", status read " << r.int_ok << "\n" << log_text();
    EXPECT_EQ(r.frame_done, 1u);
    // The reference on the registers the core ran with.
    std::vector<uint32_t> ran = start_regs(r.core);
    // The loop below reads ran[off / 4] for every offset up to the stride, so a snapshot of
    // another length has to stop the test here.
    ASSERT_EQ(ran.size(), HW_VPC_STRIDE / 4);
    std::string regs = "{";
    // Registers that are zero are left out of the job. Keys are hexadecimal offsets in quotes and
    // values are decimal: a value of 5 at offset 0x20 becomes "20": 5. The string starts as a lone
    // brace, so a size above 1 means an entry came before and a comma is due.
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
    // The output file is made from before, not from out, because the core has already written to
    // out by now. Handing over out would let the reference start from the very result it is to
    // judge.
    std::string fin = mediatest::temp_file(in, in_n), fout = mediatest::temp_file(before.data(), out_n);
    // Empty files are created first so that the job can name them as the places for the tool's
    // results.
    std::string res = mediatest::temp_file("", 0), hres = mediatest::temp_file("", 0);
    // Each memory entry ties a file to the buffer's address in this process. Those are the
    // addresses the record was filled with, so the reference can resolve the addresses it finds in
    // the registers.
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
    // A short result file fails here rather than leaving zeros in w that would be counted as pixel
    // differences.
    ASSERT_EQ(fread(w.data(), 1, out_n, fp), out_n);
    fclose(fp);
    if (k.hist) {
        fp = fopen(hres.c_str(), "rb");
        ASSERT_NE(fp, nullptr);
        std::vector<uint32_t> hw(768);
        ASSERT_EQ(fread(hw.data(), 4, 768, fp), 768u);
        fclose(fp);
        const uint32_t *got = (const uint32_t *)hist;
        // The reference file holds the three tables in the reverse order of the driver's. For i =
        // 5, got[5] is checked against hw[517], got[261] against hw[261] and got[517] against
        // hw[5].
        for (int i = 0; i < 256; i++) {
            EXPECT_EQ(got[i], hw[512 + i]) << i;
            // With input code 8 the second and third tables must read zero, whatever the reference
            // counted there.
            EXPECT_EQ(got[256 + i], in_code(k.src.fmt) == 8 ? 0u : hw[256 + i]) << i;
            EXPECT_EQ(got[512 + i], in_code(k.src.fmt) == 8 ? 0u : hw[i]) << i;
        }
        EXPECT_EQ(memcmp(out, before.data(), out_n), 0) << "a histogram task writes no picture";
    } else {
        // Differences are counted and reported once, so a wrong picture gives one number instead
        // of thousands of failures.
        size_t diff = 0;
        for (size_t i = 0; i < out_n; i++)
            diff += out[i] != w[i];
        EXPECT_EQ(diff, 0u) << k.name;
        // The reference starts from the same 0x5A bytes, so a core and a reference that both did
        // nothing would agree; this check rules that out.
        EXPECT_NE(memcmp(out, before.data(), out_n), 0) << "something was written";
    }
    // EXPECT failures do not return, so the files of a run that mismatched are removed here too.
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
    // Runs after the base constructor and before SetUp(), so the chip type is settled when the
    // driver is loaded.
    QuorlinPixelsChip2() { on_chip_type(2); }
};

// A TEST_P belongs to one fixture class, so the second chip type needs its own body here and its
// own instantiation at the end of the table.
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
    Case{"pyramid_2", {0, 66, 34, 80, 34}, 0, 0, 66, 34, 66, 34, 0, {0, 66, 34, 80, 34}, 0, 0, 0, 0, 0, 0, 0, 0, 0,
         false, false, 0, 2},
    Case{"pyramid_3", {0, 64, 32, 64, 32}, 0, 0, 64, 32, 64, 32, 0, {0, 64, 32, 64, 32}, 0, 0, 0, 0, 0, 0, 0, 0, 0,
         false, false, 0, 3},
    Case{"pyramid_5", {0, 128, 64, 128, 64}, 0, 0, 128, 64, 128, 64, 0, {0, 128, 64, 128, 64}, 0, 0, 0, 0, 0, 0, 0,
         0, 0, false, false, 0, 5}};
// GoogleTest appends this to the test name, as in
// Table/QuorlinPixels.MatchesTheReference/nv12_bilinear. Names must therefore be unique and made
// of letters, digits and underscores. The in-place test also finds its cases by these names.
std::string case_name(const ::testing::TestParamInfo<Case> &i) { return i.param.name; }
INSTANTIATE_TEST_SUITE_P(Table, QuorlinPixels, ::testing::ValuesIn(kCases), case_name);
INSTANTIATE_TEST_SUITE_P(Table, QuorlinPixelsChip2, ::testing::ValuesIn(kCases), case_name);

// An output over its own source, through the SMMU: the cores reading and
// writing in place (an access in flight holds back every write over its
// memory, the core's own) leave the same bytes as through the DMA alone,
// where the whole source is read before anything is written.
TEST_F(QuorlinPixels, OutputsOverTheirOwnSourceAsThroughTheDma)
{
    // Switches every engine of every entry in vpcs_ between the two ways of reaching memory;
    // passing null callbacks takes the in-place access away again.
    auto in_place = [&](bool on) {
        for (hw_vpc *v : vpcs_)
            for (unsigned i = 0; i < per_chip_; i++) {
                if (on)
                    bind_smmu_in_place(hw_vpc_engine(v), i);
                else
                    hw_engine_set_in_place(hw_vpc_engine(v), i, nullptr, nullptr, nullptr);
            }
    };
    for (const char *name : {"nv12_copy_crop", "nv12_bilinear", "nv21_nearest_paste", "rgb_to_gray"}) {
        SCOPED_TRACE(name);
        const Case *k = nullptr;
        // A case that was renamed or removed from the table leaves k null and fails the assertion
        // below, so it cannot drop out of this test unnoticed.
        for (const Case &c : kCases)
            if (std::string(c.name) == name)
                k = &c;
        ASSERT_NE(k, nullptr);
        UserProcess p;
        // The output starts a little way into the source and runs over it.
        size_t in_n = plane_bytes(k->src, false), n = in_n + plane_bytes(k->dst, true) + 4096;
        uint8_t *buf = p.alloc(n), *rec = p.alloc(sizeof(vpu_config));
        std::vector<uint8_t> start(n), ends[2];
        for (size_t i = 0; i < n; i++)
            start[i] = (uint8_t)((i * 11 + (i / 509) * 3 + ((i * i) >> 12)) & 0xFF);
        struct file *f = p.open(MTEST_VPC_DEV);
        ASSERT_NE(f, nullptr);
        // Pass 0 runs through the DMA alone and gives the expected bytes; pass 1 repeats the task
        // in place.
        for (int pass = 0; pass < 2; pass++) {
            in_place(pass == 1);
            // The previous pass or case overwrote part of its own source, so both passes have to
            // begin from the same restored bytes.
            memcpy(buf, start.data(), n);
            fill(*(vpu_config *)rec, *k, (uint64_t)(uintptr_t)buf, (uint64_t)(uintptr_t)(buf + 1024), chip_type_);
            mtest_vpc_result r = run(p, f, (vpu_config *)rec);
            ASSERT_EQ(r.write_ret, 0);
            ASSERT_EQ(r.state, MTEST_VPC_ST_DONE) << "error word " << std::hex << r.err_word << "\n" << log_text();
            // The whole buffer is kept, so source bytes outside the output and the spare bytes are
            // compared as well.
            ends[pass].assign(buf, buf + n);
        }
        // Comparing inside EXPECT_TRUE keeps GoogleTest from printing two long byte vectors on a
        // mismatch.
        EXPECT_TRUE(ends[0] == ends[1]) << "the memory as the DMA alone left it";
        EXPECT_FALSE(ends[0] == start) << "the task wrote";
    }
    in_place(true);
}


// ---------------------------------------------------------------- against OpenCV
struct CvCase {
    const char *name;
    // A ":smooth" ending is not part of ffmpeg's name: judge() strips it and blurs the picture
    // instead.
    const char *pix;   // ffmpeg pixel format of the test picture
    // The name inside is left empty in the table, since reports use the outer name.
    Case k;
    const char *kind;  // how quorlin_opencv_test.py judges it
    // Appended in order, as decimal text, to the judge's command line, so 0x37 arrives as 55.
    // Where they repeat numbers of the Case, such as the crop's 32, 20 or the borders, both places
    // must be changed together.
    std::vector<int> args;
    // Kept last so that table entries can leave it out and get the default; only nv12_bars_down
    // names another source.
    const char *clip = "testsrc2";  // ffmpeg's test source drawing the picture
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
    // Draws a picture with ffmpeg, runs it through the device as run_case() does, then hands
    // source and result to the Python judge. It may skip the test when a tool is missing.
    void judge(const CvCase &c);
};

// Runs the case through the test channel layer and has OpenCV judge it.
void QuorlinOpenCvCase::judge(const CvCase &c)
{
    const Case &k = c.k;
    if (!mediatest::have_tool("ffmpeg"))
        GTEST_SKIP() << "no ffmpeg";
    // Chroma and colour judgements use a smooth picture (the pattern blurred).
    std::string pix = c.pix;
    // The length test comes first so that size() - 7 cannot wrap for short names like "gray".
    // "nv12:smooth" has 11 characters and is cut to "nv12".
    bool smooth = pix.size() > 7 && pix.compare(pix.size() - 7, 7, ":smooth") == 0;
    if (smooth)
        pix.resize(pix.size() - 7);
    // ffmpeg writes raw rows to standard output without padding, so a Case used here needs a
    // source stride equal to the bytes of one row, such as 960 for 320 RGB pixels.
    mediatest::ToolResult pic = mediatest::run_tool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                                     std::string(c.clip) + "=size=" + std::to_string(k.src.w) + "x" +
                                                         std::to_string(k.src.h),
                                                     "-frames:v", "1", "-vf", smooth ? "gblur=sigma=12" : "null",
                                                     "-pix_fmt", pix, "-f", "rawvideo", "-"});
    ASSERT_EQ(pic.status, 0) << pic.err;
    UserProcess p;
    size_t in_n = pic.out.size() + 4096, out_n = (size_t)k.dst.S * k.dst.Hs * 2 + 4096;
    uint8_t *in = p.alloc(in_n), *out = p.alloc(out_n);
    memcpy(in, pic.out.data(), pic.out.size());
    uint8_t *rec = p.alloc(sizeof(vpu_config)), *hist = p.alloc(768 * 4);
    QuorlinPixelsFill::fill(*(vpu_config *)rec, k, (uint64_t)(uintptr_t)in, (uint64_t)(uintptr_t)out, chip_type_);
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
    // The expected picture is the scaled window plus its borders. For constant_border that is 160
    // + 8 + 8 = 176 by 120 + 4 + 4 = 128; the table lists the borders as top, bottom, left, right.
    int ow = k.rw + k.pad_l + k.pad_r, oh = k.rh + k.pad_t + k.pad_b;
    // Only the bytes that carry a result go to the judge: 3072 for a histogram, everything but the
    // slack for a pyramid. Otherwise it is stride times height, and half as much again for format
    // 1: 320 x 240 x 3 / 2 = 115200.
    size_t used = k.hist ? 768 * 4 : k.layers ? out_n - 4096 : (size_t)k.dst.S * k.dst.Hs * (k.dst.fmt == 1 ? 3 : 2) / 2;
    std::string src = mediatest::temp_file(in, pic.out.size());
    std::string got = mediatest::temp_file(k.hist ? hist : out, used);
    std::vector<std::string> argv = {"/usr/bin/python3", CV_JUDGE, c.kind, src, std::to_string(k.src.w),
                                     std::to_string(k.src.h), got, std::to_string(ow), std::to_string(oh)};
    for (int a : c.args)
        argv.push_back(std::to_string(a));
    mediatest::ToolResult tr = mediatest::run_tool(argv);
    // Removed before the status is looked at, so the skip below leaves no files either.
    unlink(src.c_str());
    unlink(got.c_str());
    // A missing cv2 module also ends in a nonzero status, so the error text is what tells a skip
    // from a failed judgement.
    if (tr.status != 0 && tr.err.find("No module named 'cv2'") != std::string::npos)
        GTEST_SKIP() << "no python3-opencv";
    EXPECT_EQ(tr.status, 0) << c.name << ": " << tr.out << tr.err;
    // A passing judge may print more than "ok"; that text is shown without failing the test.
    if (tr.status == 0 && tr.out != "ok\n")
        printf("%s: %s", c.name, tr.out.c_str());
}

// The same judgements on chip type 2.
class QuorlinOpenCvCaseChip2 : public QuorlinOpenCvCase {
protected:
    QuorlinOpenCvCaseChip2() { on_chip_type(2); }
};

// judge() is the whole body, so a skip or failed ASSERT that returns from it ends the test too.
TEST_P(QuorlinOpenCvCase, MatchesOpenCv) { judge(GetParam()); }
TEST_P(QuorlinOpenCvCaseChip2, MatchesOpenCv) { judge(GetParam()); }

const CvCase kCvCases[] = {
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
               "nv12_scale", {}},
        // Sharp chroma edges: colour bars 3.6 times smaller, a full HD test
        // picture to 720p.
        CvCase{"nv12_bars_down", "nv12", {"", {1, 1920, 1080, 1920, 1080}, 0, 0, 1920, 1080, 528, 300, 0, {1, 528, 300, 528, 300}},
               "nv12_scale", {38}, "smptehdbars"},
        CvCase{"nv12_1080p_to_720p", "nv12", {"", {1, 1920, 1080, 1920, 1080}, 0, 0, 1920, 1080, 1280, 720, 0,
               {1, 1280, 720, 1280, 720}}, "nv12_scale", {38}}};
std::string cv_name(const ::testing::TestParamInfo<CvCase> &i) { return i.param.name; }
INSTANTIATE_TEST_SUITE_P(OpenCv, QuorlinOpenCvCase, ::testing::ValuesIn(kCvCases), cv_name);
INSTANTIATE_TEST_SUITE_P(OpenCv, QuorlinOpenCvCaseChip2, ::testing::ValuesIn(kCvCases), cv_name);

}  // namespace
