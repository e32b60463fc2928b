// Pictures through the whole road: the process's buffers, the frame start
// building the header, the scheduler programming a core, the core model
// coding the scan, the interrupt end, the packs fetched and released; the
// files judged by djpeg, ffmpeg and jpeginfo, and compared with the input.
#include "jpeg_peer.h"
#include "jpege_fixture.h"

namespace jpegetest {
namespace {

class RoadTest : public JpegeTest {};

struct RoadCase {
    u32 fmt;
    u32 w, h;
    u32 mode;
};

TEST_F(RoadTest, FormatsSizesAndBufferModesDecodeCloseToTheInput)
{
    const RoadCase cases[] = {
        {1, 64, 48, 0},  {2, 64, 48, 1},  {7, 64, 48, 2},   {8, 33, 17, 0},  {9, 47, 31, 1},
        {10, 50, 22, 2}, {1, 35, 29, 2},  {2, 17, 9, 0},    {7, 31, 15, 0},  {1, 320, 240, 1},
    };
    s32 chn = 0;
    for (const RoadCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "fmt " << c.fmt << " " << c.w << "x" << c.h << " mode " << c.mode);
        Picture p = make_picture(c.fmt, c.w, c.h);
        ASSERT_FALSE(p.y.empty());
        jpege_chn_attr a = attr(c.w, c.h, c.mode);
        ASSERT_EQ(create(chn, a), 0) << log_with();
        auto set_param = JSLOT(JPEGE_SET_PARAM, jpege_set_param);
        jpege_param prm{};
        auto get_param = JSLOT(JPEGE_GET_PARAM, jpege_get_param);
        ASSERT_EQ(get_param(chn, &prm), 0u);
        prm.qfactor = 90;
        ASSERT_EQ(set_param(chn, &prm), 0u);
        jpege_frame_info d = place(p, c.mode == JPEGE_BUF_ZERO_COPY ? 256 * 1024 : 0);
        auto files = encode(chn, d);
        ASSERT_EQ(files.size(), 1u) << "get " << last_get_;
        Decoded r = judge(files[0], p);
        EXPECT_TRUE(r.djpeg_ok) << r.err;
        EXPECT_TRUE(r.ffmpeg_ok) << r.err;
        EXPECT_TRUE(r.jpeginfo_ok) << r.err;
        EXPECT_GE(r.psnr_y, 35.0);
        EXPECT_GE(r.psnr_cb, 35.0);
        EXPECT_GE(r.psnr_cr, 35.0);
        EXPECT_EQ(SIM_EXPORT(mtest_venc_destroy)(chn), 0);
        chn++;
    }
}

// The entropy-coded data behind a file's SOS segment; empty when there is
// none.
std::string scan_of(const std::string &f)
{
    size_t i = 2;
    while (i + 4 <= f.size() && (uint8_t)f[i] == 0xFF) {
        size_t len = (size_t)(uint8_t)f[i + 2] << 8 | (uint8_t)f[i + 3];
        if ((uint8_t)f[i + 1] == 0xDA)
            return i + 2 + len <= f.size() ? f.substr(i + 2 + len) : std::string();
        i += 2 + len;
    }
    return std::string();
}

// Two-plane pictures, rows `stride` bytes apart (0: the tightest the
// encoder takes): the core's scan is libjpeg's for the same picture with
// the file's own tables, whatever the edges (odd sizes, partial MCUs) and
// however far apart the rows are.
TEST_F(RoadTest, TwoPlanePicturesCodeAsLibjpegWithTheirTables)
{
    struct Case {
        u32 fmt, w, h, stride;
    };
    const Case cases[] = {{1, 64, 48, 0},  {2, 64, 48, 0}, {1, 35, 29, 0}, {2, 17, 9, 0},   {1, 33, 18, 0},
                          {1, 320, 240, 0}, {2, 200, 30, 4352}, {1, 47, 31, 8192}};
    s32 chn = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "fmt " << c.fmt << " " << c.w << "x" << c.h << " stride " << c.stride);
        Picture p = make_picture(c.fmt, c.w, c.h);
        ASSERT_FALSE(p.y.empty());
        ASSERT_EQ(create(chn, attr(c.w, c.h, 0)), 0) << log_with();
        jpege_param prm{};
        ASSERT_EQ(JSLOT(JPEGE_GET_PARAM, jpege_get_param)(chn, &prm), 0u);
        prm.qfactor = 90;
        ASSERT_EQ(JSLOT(JPEGE_SET_PARAM, jpege_set_param)(chn, &prm), 0u);
        jpege_frame_info d = place(p);
        if (c.stride) {
            // The same rows again, `stride` apart.
            proc_->enter();
            uint8_t *b = proc_->alloc((size_t)c.stride * (c.h + p.ch) + 64);
            const uint8_t *luma = p.raw.data(), *chroma = luma + (size_t)c.w * c.h;
            for (u32 r = 0; r < c.h; r++)
                memcpy(b + (size_t)r * c.stride, luma + (size_t)r * c.w, c.w);
            for (u32 r = 0; r < p.ch; r++)
                memcpy(b + (size_t)(c.h + r) * c.stride, chroma + (size_t)r * p.cw * 2, p.cw * 2);
            d.addr[0] = d.virt_addr0 = (u64)(uintptr_t)b;
            d.addr[1] = (u64)(uintptr_t)(b + (size_t)c.h * c.stride);
            d.stride[0] = d.stride[1] = c.stride;
        }
        auto files = encode(chn, d);
        ASSERT_EQ(files.size(), 1u) << "get " << last_get_;
        mediatest::JpegTables t{};
        ASSERT_TRUE(mediatest::jpeg_read_tables(files[0], &t));
        mediatest::JpegPeerPlanes planes;
        std::vector<uint8_t> out;
        const uint8_t *luma = p.raw.data();
        mediatest::libjpeg_nv12(luma, c.w, luma + (size_t)c.w * c.h, (size_t)p.cw * 2, c.w, c.h, c.fmt == 2, t,
                                planes, out);
        std::string scan = scan_of(files[0]), peer = scan_of(std::string(out.begin(), out.end()));
        ASSERT_FALSE(scan.empty());
        EXPECT_EQ(scan.size(), peer.size());
        EXPECT_TRUE(scan == peer) << "the scans differ";
        EXPECT_EQ(SIM_EXPORT(mtest_venc_destroy)(chn), 0);
        chn++;
    }
}

// Every quality of the user parameters through the road: each format at
// each quality, the buffer modes taking turns so that every mode sees every
// quality; -1 codes with tables of the test's own.
TEST_F(RoadTest, EveryQualityInEveryBufferMode)
{
    const u32 fmts[] = {1, 2, 7, 8, 9, 10};
    const u32 sizes[][2] = {{48, 32}, {33, 17}, {47, 31}, {50, 22}, {35, 29}, {17, 9}};
    s32 chn = 0;
    for (s32 q : {1, 50, 90, 100, -1}) {
        for (size_t i = 0; i < 6; i++) {
            u32 fmt = fmts[i], w = sizes[i][0], h = sizes[i][1];
            u32 mode = (u32)((i + (q < 0 ? 1 : (size_t)q)) % 3);
            SCOPED_TRACE(testing::Message() << "q " << q << " fmt " << fmt << " " << w << "x" << h << " mode " << mode);
            Picture p = make_picture(fmt, w, h);
            ASSERT_FALSE(p.y.empty());
            ASSERT_EQ(create(chn, attr(w, h, mode)), 0) << log_with();
            jpege_param prm{};
            ASSERT_EQ(JSLOT(JPEGE_GET_PARAM, jpege_get_param)(chn, &prm), 0u);
            if (q == -1)
                for (int t = 0; t < 3; t++)
                    for (int k = 0; k < 64; k++)
                        prm.qtable[t][k] = (u8)(2 + (k * 5 + t * 11) % 40);
            prm.qfactor = q;
            ASSERT_EQ(JSLOT(JPEGE_SET_PARAM, jpege_set_param)(chn, &prm), 0u);
            auto files = encode(chn, place(p, mode == JPEGE_BUF_ZERO_COPY ? 256 * 1024 : 0));
            ASSERT_EQ(files.size(), 1u) << "get " << last_get_;
            Decoded r = judge(files[0], p);
            EXPECT_TRUE(r.djpeg_ok) << r.err;
            EXPECT_TRUE(r.ffmpeg_ok) << r.err;
            EXPECT_TRUE(r.jpeginfo_ok) << r.err;
            if (q == 90 || q == 100) {
                EXPECT_GE(r.psnr_y, 35.0);
                EXPECT_GE(r.psnr_cb, 35.0);
                EXPECT_GE(r.psnr_cr, 35.0);
            }
            EXPECT_EQ(SIM_EXPORT(mtest_venc_destroy)(chn), 0);
            chn++;
        }
    }
}

}  // namespace
}  // namespace jpegetest
