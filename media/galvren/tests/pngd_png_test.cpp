// The user library's road end to end: in each of two processes a sending
// thread queues the PNG files and their output buffers and a receiving
// thread takes the pairs back and decodes the PNG its stream descriptor
// names with libpng into the buffer its picture descriptor names. Every
// picture is compared with what ffmpeg decodes from the same file, so the
// descriptors are seen to pass intact and in order.
#include <png.h>

#include <atomic>
#include <thread>

#include "pngd_fixture.h"

namespace {

using pngdtest::PngdTest;

// `source`, `pix_fmt` and the size are given in the fixture's table; `png` and `rgb` stay empty
// until SetUp has run ffmpeg.
struct Picture {
    std::string source;  // ffmpeg source and output pixel format
    std::string pix_fmt;
    std::vector<uint8_t> png;
    std::vector<uint8_t> rgb;  // ffmpeg's decoding, rgb24
    u32 width = 0;
    u32 height = 0;
};

// Decodes PNG bytes into rgb24 at `out` (at most `cap` bytes): the picture
// size, or 0 when the file or the buffer is refused.
static size_t decode_png(const uint8_t *data, size_t len, uint8_t *out, size_t cap, u32 *w_out, u32 *h_out)
{
    // The length goes first, so the signature check never reads past a file shorter than 8 bytes.
    if (len < 8 || png_sig_cmp(data, 0, 8) != 0)
        return 0;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png)
        return 0;
    png_infop info = png_create_info_struct(png);
    struct Source {
        const uint8_t *p;
        size_t left;
    } src{data, len};
    size_t size = 0;
    std::vector<png_bytep> rows;
    // Every png_error below jumps back here with a nonzero value, so this branch is the one exit
    // for failures and frees both libpng structs. A null `info` takes it without calling setjmp.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        return 0;
    }
    png_set_read_fn(png, &src, [](png_structp p, png_bytep dst, png_size_t n) {
        Source *s = (Source *)png_get_io_ptr(p);
        // png_error does not return, so the copy below never reads beyond the bytes left.
        if (n > s->left)
            png_error(p, "truncated");
        memcpy(dst, s->p, n);
        s->p += n;
        s->left -= n;
    });
    png_read_info(png, info);
    u32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    // These bring each colour type to 3 bytes per pixel: palette and grey become RGB, grey of 1, 2
    // or 4 bits is widened to 8, alpha is dropped and 16-bit samples are cut to 8.
    png_set_palette_to_rgb(png);
    png_set_expand_gray_1_2_4_to_8(png);
    png_set_gray_to_rgb(png);
    png_set_strip_alpha(png);
    png_set_strip_16(png);
    // Applies the conversions to `info`; without it the row size checked next would still be that
    // of the file's own format.
    png_read_update_info(png, info);
    // Checked before any row is written to `out`. A 97x61 picture needs rows of 291 bytes and
    // 17751 bytes in all.
    if (png_get_rowbytes(png, info) != (size_t)w * 3 || (size_t)w * h * 3 > cap)
        png_error(png, "unexpected layout");
    // Rows are packed without padding, as in ffmpeg's rawvideo output, so the two can be compared
    // with one memcmp.
    for (u32 y = 0; y < h; y++)
        rows.push_back(out + (size_t)y * w * 3);
    png_read_image(png, rows.data());
    // Reads on to the end of the file, so one cut off after its image data also gives 0.
    png_read_end(png, nullptr);
    size = (size_t)w * h * 3;
    *w_out = w;
    *h_out = h;
    png_destroy_read_struct(&png, &info, nullptr);
    return size;
}

class PngdPngTest : public PngdTest {
protected:
    PngdPngTest() { real_time_ = true; }
    void SetUp() override
    {
        // The skip returns from SetUp before the media stack is loaded.
        if (!mediatest::have_tool("ffmpeg"))
            GTEST_SKIP() << "no ffmpeg";
        PngdTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // looked for here.
        if (HasFatalFailure())
            return;
        // The pixel formats give RGB, grey, palette and alpha PNGs, which take different
        // conversions in decode_png. Width and height must repeat the size in the source string,
        // since the reference's length is checked against them.
        pictures_ = {
            {"testsrc=size=97x61", "rgb24", {}, {}, 97, 61},
            {"rgbtestsrc=size=64x48", "gray", {}, {}, 64, 48},
            {"smptebars=size=120x33", "pal8", {}, {}, 120, 33},
            {"testsrc=size=33x77", "rgba", {}, {}, 33, 77},
            {"mandelbrot=size=320x240", "rgb24", {}, {}, 320, 240},
            {"color=c=0x336699:size=4x2", "rgb24", {}, {}, 4, 2},
        };
        for (Picture &p : pictures_) {
            char name[] = "/tmp/pngd_picXXXXXX.png";
            // The 4 is the length of ".png", which stays at the end of the name so that ffmpeg
            // chooses its output format by it.
            int fd = mkstemps(name, 4);
            ASSERT_GE(fd, 0);
            close(fd);
            mediatest::ToolResult r = mediatest::run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                                           p.source, "-frames:v", "1", "-pix_fmt", p.pix_fmt, name});
            ASSERT_EQ(r.status, 0) << r.err;
            // The reference is decoded from the PNG and not from the source, so what the step to
            // gray or pal8 loses is missing on both sides of the comparison.
            mediatest::ToolResult d = mediatest::run_tool(
                {"ffmpeg", "-v", "error", "-i", name, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
            ASSERT_EQ(d.status, 0) << d.err;
            p.rgb.assign(d.out.begin(), d.out.end());
            ASSERT_EQ(p.rgb.size(), (size_t)p.width * p.height * 3) << p.source;
            FILE *f = fopen(name, "rb");
            ASSERT_NE(f, nullptr);
            uint8_t b[4096];
            for (size_t n; (n = fread(b, 1, sizeof(b), f)) > 0;)
                p.png.insert(p.png.end(), b, b + n);
            fclose(f);
            unlink(name);
        }
    }
    std::vector<Picture> pictures_;
};

TEST_F(PngdPngTest, DecodedByTheReceiverAsFfmpegDecodes)
{
    constexpr int kPairs = 2;
    constexpr u32 kSends = 90;  // more than the 40 records: senders wait for the receivers
    // The atomics make a Pair immovable, hence the unique_ptr. `tags` and `decoded` are written by
    // the receiving thread alone and read after the join, so they need no lock.
    struct Pair {
        User u;
        std::vector<uint8_t *> streams;  // one copy of each file, device-shared
        std::vector<uint8_t *> outs;     // one output buffer per send
        // Sender and receiver run at once, so each has its own record to fill.
        uint8_t *send_rec = nullptr;
        uint8_t *get_rec = nullptr;
        uint8_t *descs = nullptr;
        std::atomic<long> send_err{0}, get_err{0};
        std::vector<u64> tags;  // stream word 0 of each pair received, in order
        std::vector<bool> decoded;
    };
    std::vector<std::unique_ptr<Pair>> pairs;
    for (int k = 0; k < kPairs; k++) {
        auto p = std::make_unique<Pair>();
        for (const Picture &pic : pictures_) {
            uint8_t *s = p->u.shared(pic.png.size());
            memcpy(s, pic.png.data(), pic.png.size());
            p->streams.push_back(s);
        }
        // Each send has its own buffer, even when the picture repeats (sends 0 and 6 both use
        // picture 0), so all 90 results are still there to compare at the end.
        for (u32 i = 0; i < kSends; i++)
            p->outs.push_back(p->u.shared(pictures_[i % pictures_.size()].rgb.size()));
        p->send_rec = p->u.p.alloc(sizeof(pngd_send_rec));
        p->get_rec = p->u.p.alloc(sizeof(pngd_get_rec));
        // The picture descriptor is received at offset 0 and the stream descriptor at offset 64.
        p->descs = p->u.p.alloc(128);
        ASSERT_EQ(p->u.create((u32)(10 + k), 40 + k), 0);
        pairs.push_back(std::move(p));
    }
    std::vector<std::thread> threads;
    for (int k = 0; k < kPairs; k++) {
        // The raw pointer stays good because `pairs` is no longer changed and outlives the joins
        // below.
        Pair *p = pairs[(size_t)k].get();
        threads.emplace_back([this, p] {
            for (u32 i = 0; i < kSends; i++) {
                size_t n = i % pictures_.size();
                // The tag 1000 + i numbers the send, and send_rec derives the other pass-through
                // words from it.
                pngd_send_rec s = send_rec(p->streams[n], (u32)pictures_[n].png.size(), p->outs[i],
                                           (u32)pictures_[n].rgb.size(), 1000 + i, -1);
                p->u.p.enter();
                memcpy(p->send_rec, &s, sizeof(s));
                long r = sim_ioctl(p->u.f, PNGD_IOC_SEND_STREAM, (unsigned long)p->send_rec);
                if (r != 0) {
                    p->send_err = r;
                    return;
                }
            }
        });
        threads.emplace_back([p] {
            for (u32 i = 0; i < kSends; i++) {
                pngd_get_rec g{};
                g.milli_sec = -1;
                g.pic_addr = (u64)(uintptr_t)p->descs;
                g.stream_addr = (u64)(uintptr_t)(p->descs + 64);
                p->u.p.enter();
                memcpy(p->get_rec, &g, sizeof(g));
                long r = sim_ioctl(p->u.f, PNGD_IOC_GET_IMAGE, (unsigned long)p->get_rec);
                // The error is kept for the main thread to check after the join, and this thread
                // ends.
                if (r != 0) {
                    p->get_err = r;
                    return;
                }
                pngd_pic_desc pd;
                pngd_stream_desc sd;
                // Copied out before the next get overwrites `descs`.
                memcpy(&pd, p->descs, sizeof(pd));
                memcpy(&sd, p->descs + 64, sizeof(sd));
                p->tags.push_back(sd.word0);
                u32 w = 0, h = 0;
                // Addresses and sizes come only from the descriptors received, not from `streams`
                // or `outs`, so a mixed-up pair shows as a wrong picture.
                size_t n = decode_png((const uint8_t *)(uintptr_t)sd.addr, sd.len, (uint8_t *)(uintptr_t)pd.addr,
                                      pd.size, &w, &h);
                // The words are worked out again from stream word 0. For tag 1000, stream word 3
                // must be 3000, picture word 2 256000 and picture word 3 64535.
                p->decoded.push_back(n == pd.size && pd.word2 == sd.word0 << 8 && sd.word3 == sd.word0 * 3 &&
                                     sd.word4 == ~sd.word0 && pd.word3 == (sd.word0 ^ 0xFFFF));
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    for (int k = 0; k < kPairs; k++) {
        SCOPED_TRACE(k);
        Pair &p = *pairs[(size_t)k];
        EXPECT_EQ(p.send_err.load(), 0);
        EXPECT_EQ(p.get_err.load(), 0);
        // Fatal, because the loop below indexes `tags` and `decoded` up to kSends.
        ASSERT_EQ(p.tags.size(), kSends);
        for (u32 i = 0; i < kSends; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(p.tags[i], 1000u + i) << "in send order";
            EXPECT_TRUE(p.decoded[i]) << "decoded whole, pass-through words intact";
            const Picture &pic = pictures_[i % pictures_.size()];
            EXPECT_EQ(memcmp(p.outs[i], pic.rgb.data(), pic.rgb.size()), 0) << pic.source << " " << pic.pix_fmt;
        }
        EXPECT_EQ(p.u.destroy(), 0);
    }
}

}  // namespace
