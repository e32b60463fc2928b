// H.264 through "venc" as a process drives it: frames sent from
// device-shared memory, packs fetched and given back, the streams decoding
// with ffmpeg to the pictures sent; the send, get and put checks with their
// codes; waits, poll and destruction with frames in flight.
#include <thread>

#include "venc_road_fixture.h"

namespace {

using namespace venctest;

// Pictures of three sources at two sizes, fetched by frame, decode to the
// pictures sent within the PSNR floor; every pack carries the device-shared
// address of its bytes, the pts of its picture and the source picture's
// address comes back with the frame.
TEST_F(VencRoad, FramesDecodeToThePicturesSent)
{
    struct Case {
        const char *src;
        unsigned w, h, n;
    } cases[] = {{"testsrc2", 352, 288, 12}, {"mandelbrot", 176, 144, 8}, {"smptebars", 640, 480, 6}};
    s32 chn = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.src);
        Pictures src = pictures(c.src, c.w, c.h, c.n);
        ASSERT_EQ(src.raw.size(), src.fsz * c.n);
        struct file *f = open_chn(*proc_, chn, attr(c.w, c.h, 28));
        ASSERT_NE(f, nullptr);
        u8 bufs[80] = {};
        ASSERT_EQ(proc_->ioctl(f, kBufAddr, &bufs), 0);
        venc_stream_buf_table t;
        memcpy(&t, bufs, 76);
        EXPECT_EQ(t.count, 1u);
        EXPECT_EQ(t.payload[0], 96u);
        EXPECT_EQ(t.virt[0], t.phys[0]);  // what the process sees
        std::string stream;
        for (unsigned k = 0; k < c.n; k++) {
            ASSERT_EQ(send(f, frame(src, k)), 0) << k;
            std::vector<venc_stream_pack> packs;
            GetRec g;
            ASSERT_EQ(get(f, packs, g), 0) << k;
            ASSERT_FALSE(packs.empty());
            EXPECT_EQ(g.seq, k);
            EXPECT_EQ(g.src, src.buf.uva + k * src.fsz);
            EXPECT_EQ(packs.back().is_frame_end, 1u);
            EXPECT_EQ(packs.back().pts, 1000u * k);
            for (const venc_stream_pack &p : packs) {
                EXPECT_EQ(p.addr, p.phys_addr);
                EXPECT_GE(p.addr, t.phys[0]);
                EXPECT_LE(p.addr + p.len, t.phys[0] + t.len[0]);
                stream += user_bytes(*proc_, p.addr + p.pack_offset, p.len - p.pack_offset);
            }
            if (k == 0) {
                ASSERT_GE(packs.size(), 3u);
                EXPECT_EQ(packs[0].data_type, 7u);
                EXPECT_EQ(packs[1].data_type, 8u);
                EXPECT_EQ(packs.back().data_type, 5u);
            }
            ASSERT_EQ(put(f, packs), 0) << k;
        }
        expect_pictures(src, decode(stream), c.n);
        close_chn(*proc_, f);
        chn += 5;
    }
}

}  // namespace
