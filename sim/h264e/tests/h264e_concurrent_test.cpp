// The stand-in H.264 module with its callers at once, in real time: frames
// coded on one thread while another fetches and puts packs back and a
// third asks for the ring's room and the stream information, as the
// encoder channel layer's interrupt path and its users do; the packs
// gathered decode to every frame sent.
#include <atomic>
#include <thread>

#include "h264e_fixture.h"

namespace {

using h264etest::H264eRoad;

TEST_F(H264eRoad, FramesPacksAndQueriesOnThreeThreads)
{
    const unsigned w = 176, h = 144, n = 40;
    Pictures src = pictures("testsrc2", w, h, n);
    ASSERT_EQ(src.raw.size(), src.fsz * n);
    ASSERT_EQ(create(7, w, h, 1u << 20, 30), 0u);
    std::atomic<unsigned> coded{0}, ends{0};
    std::atomic<bool> stop{false};
    std::string stream;
    auto get = h264<u32(s32, venc_stream_pack *, u32 *, u64 *)>(H264E_GET_BIT_STREAM);
    auto put = h264<u32(s32, const venc_stream_pack *)>(H264E_PUT_BIT_STREAM);
    auto room = h264<u32(s32, u32 *)>(H264E_STREAM_BUF_STATE);
    auto info = h264<u32(s32, u32 *)>(H264E_GET_STREAM_INFO);
    std::thread consumer([&] {
        proc_->enter();
        simtest::deadline d;
        while (ends.load() < n && d.running()) {
            venc_stream_pack p = {};
            u32 extra = 0;
            u64 at = 0;
            u32 r = get(7, &p, &extra, &at);
            if (r == H264E_ERR_BUF_EMPTY) {
                std::this_thread::yield();
                continue;
            }
            if (r != 0)
                break;
            stream.append((const char *)(uintptr_t)p.addr + p.pack_offset, p.len - p.pack_offset);
            if (put(7, &p) != 0)
                break;
            if (p.is_frame_end)
                ends++;
        }
    });
    std::thread asker([&] {
        proc_->enter();
        while (!stop.load()) {
            u32 free_bytes = 0, words[H264E_STREAM_INFO_WORDS] = {};
            (void)room(7, &free_bytes);
            (void)info(7, words);
            std::this_thread::yield();
        }
    });
    std::thread producer([&] {
        proc_->enter();
        for (unsigned k = 0; k < n; k++) {
            venc_frame_pic pic = pic_of(src, k, w, h);
            if (frame(7, pic, k).verdict == RC_VERDICT_ACCEPT)
                coded++;
        }
    });
    producer.join();
    consumer.join();
    stop = true;
    asker.join();
    EXPECT_EQ(coded.load(), n);
    EXPECT_EQ(ends.load(), n);
    std::string dec = decode(stream);
    EXPECT_EQ(dec.size(), src.raw.size());
    destroy(7);
}

}  // namespace
