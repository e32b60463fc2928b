// An H.265 channel whose packs are fetched and released on a thread of their
// own while frames are encoded: the fetch meets frames being committed, the
// stream state is read between them, and the packs still assemble into the
// stream of the frames kept.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "h265e_road_fixture.h"

extern "C" const char *__lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace {

using h265road::H265eRoad;

TEST_F(H265eRoad, PacksAreFetchedAndReleasedWhileFramesAreEncoded)
{
    const unsigned w = 352, h = 288, n = 8;
    ASSERT_EQ(create(0, w, h, 0x200000, 30), 0u);
    Pictures pics = pictures(w, h, n);
    std::atomic<unsigned> ends{0};
    std::atomic<bool> stop{false};
    std::atomic<unsigned> bad{0};
    std::string stream;
    auto get = slot<u32(s32, venc_stream_pack *, u32 *, u64 *)>(H265E_GET_BIT_STREAM);
    auto put = slot<u32(s32, const venc_stream_pack *)>(H265E_PUT_BIT_STREAM);
    auto state = slot<u32(s32, u32 *)>(H265E_STREAM_BUF_STATE);
    std::thread reader([&] {
        proc_->enter();
        while (!stop.load() && ends.load() < n) {
            u32 ok = 0;
            if (state(0, &ok) != 0)
                bad++;
            venc_stream_pack p = {};
            u32 extra = 0;
            u64 src = 0;
            if (get(0, &p, &extra, &src) != 0) {
                std::this_thread::yield();
                continue;
            }
            stream.append((const char *)(uintptr_t)p.addr + p.pack_offset, p.len - p.pack_offset);
            if (put(0, &p) != 0)
                bad++;
            if (p.is_frame_end)
                ends++;
        }
    });
    struct Join {
        std::atomic<bool> &stop;
        std::thread &t;
        ~Join()
        {
            stop = true;
            if (t.joinable())
                t.join();
        }
    } join{stop, reader};
    std::string recs;
    for (unsigned k = 0; k < n; k++) {
        SCOPED_TRACE(k);
        proc_->enter();
        ASSERT_EQ(frame(0, pic_of(pics, k, w, h), k), 0u);
        recs += recon(0, w, h);
    }
    ASSERT_TRUE(simtest::wait_until([&] { return ends.load() == n; }, "the packs of every frame"));
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_TRUE(decode(stream) == recs) << "ffmpeg's frames are the reconstructions";
    EXPECT_TRUE(decode265(stream, w, h) == recs) << "dec265's frames are the reconstructions";
}

}  // namespace
