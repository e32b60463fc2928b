// Real time, label tsan: H.264 and H.265 channels side by side on the same
// three cores (chip type 2): four processes with one channel of each
// payload send, fetch and give back from threads of their own while a
// poller and a querier go over every file; each stream decodes to its
// pictures with its own decoder.
#include <atomic>
#include <thread>

#include "venc_h265_fixture.h"

namespace {

using namespace venctest;

// Unlike VencH265Road, this fixture leaves real_time_ as its base sets it.
class VencMixedRoad : public VencH265Base {
protected:
    VencMixedRoad() : VencH265Base(2) {}
};

// One channel with its own record buffers, so workers never share one. The worker alone appends to
// `stream`, without a lock; the test reads it only after the block that owns the threads has
// ended.
struct Chan {
    UserProcess *p = nullptr;
    struct file *f = nullptr;
    s32 id = 0;
    bool hevc = false;
    u8 *send_rec = nullptr, *get_rec = nullptr, *put_rec = nullptr, *arr = nullptr, *query = nullptr;
    std::string stream;
    std::atomic<int> frames{0};
};

TEST_F(VencMixedRoad, H264AndH265ChannelsShareTheCores)
{
    constexpr u32 kQuery = 0x80604508;
    const unsigned w = 176, h = 144, n = 8;
    std::vector<std::unique_ptr<UserProcess>> procs;
    std::vector<Pictures> pics;
    for (int i = 0; i < 4; i++) {
        procs.push_back(std::make_unique<UserProcess>(("venc_m" + std::to_string(i)).c_str()));
        pics.push_back(pictures(i % 2 ? "mandelbrot" : "testsrc2", w, h, n, "nv12", procs.back().get()));
    }
    // A plain array: the atomic member makes Chan neither copyable nor movable, and the threads
    // keep references to its elements.
    Chan ch[8];
    for (int c = 0; c < 8; c++) {
        Chan &x = ch[c];
        // Neighbours share a process, even index H.264 and odd H.265: c = 5 gives process 2, id
        // 35, H.265 at QP 26 + 5 % 3 = 28.
        x.p = procs[c / 2].get();
        x.id = 30 + c;
        x.hevc = c % 2 == 1;
        x.f = open_chn(*x.p, x.id, x.hevc ? attr265(w, h, 26 + c % 3) : attr(w, h, 28 + c % 3));
        ASSERT_NE(x.f, nullptr);
        x.send_rec = x.p->alloc(sizeof(venc_send_frame_info));
        x.get_rec = x.p->alloc(sizeof(GetRec));
        x.put_rec = x.p->alloc(sizeof(PutRec));
        x.arr = x.p->alloc(64 * sizeof(venc_stream_pack));
        x.query = x.p->alloc(96);
    }
    // Set to the full count before any thread starts, so the poller and querier can't see zero
    // early and quit.
    std::atomic<int> running{8};
    {
        std::vector<std::unique_ptr<ProcThread>> threads;
        for (int c = 0; c < 8; c++) {
            Chan &x = ch[c];
            const Pictures &src = pics[c / 2];
            threads.push_back(std::make_unique<ProcThread>(*x.p, "venc_worker", [&x, &src, &running] {
                for (unsigned k = 0; k < n; k++) {
                    venc_send_frame_info s = frame(src, k, -1);
                    memcpy(x.send_rec, &s, sizeof(s));
                    EXPECT_EQ(sim_ioctl(x.f, kSend, (unsigned long)x.send_rec), 0) << x.id << "/" << k;
                    GetRec g = {};
                    g.milli_sec = 60000;
                    g.packs = (u64)(uintptr_t)x.arr;
                    // Capacity of `arr` going in; after the get the same field holds the number of
                    // packs filled.
                    g.pack_count = 64;
                    memcpy(x.get_rec, &g, sizeof(g));
                    long r = sim_ioctl(x.f, kGet, (unsigned long)x.get_rec);
                    EXPECT_EQ(r, 0) << x.id << "/" << k;
                    // Leaves the loop, not the lambda: the decrement of `running` below must still
                    // happen, or the poller and querier would spin forever.
                    if (r != 0)
                        break;
                    memcpy(&g, x.get_rec, sizeof(g));
                    for (u32 i = 0; i < g.pack_count; i++) {
                        venc_stream_pack pk;
                        memcpy(&pk, x.arr + i * sizeof(pk), sizeof(pk));
                        // The payload starts pack_offset bytes into the pack: len 100 with offset
                        // 4 leaves 96 bytes. It is copied out before kPut gives the pack back.
                        std::string b(pk.len - pk.pack_offset, '\0');
                        EXPECT_EQ(copy_from_user(b.data(), (const void __user *)(uintptr_t)(pk.addr + pk.pack_offset),
                                                 b.size()),
                                  0u);
                        x.stream += b;
                    }
                    PutRec pr = {};
                    pr.packs = (u64)(uintptr_t)x.arr;
                    pr.pack_count = g.pack_count;
                    memcpy(x.put_rec, &pr, sizeof(pr));
                    EXPECT_EQ(sim_ioctl(x.f, kPut, (unsigned long)x.put_rec), 0) << x.id << "/" << k;
                    x.frames++;
                }
                running--;
            }));
        }
        // Polls the files of all four processes from a thread of the first; the result is dropped
        // because readiness changes as the workers run.
        threads.push_back(std::make_unique<ProcThread>(*procs[0], "venc_poller", [&ch, &running] {
            while (running.load() > 0)
                for (Chan &x : ch)
                    (void)sim_poll(x.f);
        }));
        // Channels 2 and 3 belong to procs[1] (2 / 2 = 3 / 2 = 1), so their query buffers are this
        // thread's own process memory.
        threads.push_back(std::make_unique<ProcThread>(*procs[1], "venc_querier", [&ch, &running] {
            while (running.load() > 0)
                for (int c = 2; c < 4; c++)
                    EXPECT_EQ(sim_ioctl(ch[c].f, kQuery, (unsigned long)ch[c].query), 0);
        }));
    }
    for (Chan &x : ch) {
        SCOPED_TRACE(x.id);
        EXPECT_EQ(x.frames.load(), (int)n);
        // Undoes id = 30 + c: id 35 gives pics[2].
        const Pictures &src = pics[(x.id - 30) / 2];
        if (x.hevc)
            expect_decoded(src, mediatest::hevc_decode_ffmpeg(x.stream), n, "ffmpeg");
        else
            expect_pictures(src, decode(x.stream), n);
    }
    for (Chan &x : ch)
        close_chn(*x.p, x.f);
    // Runs after every file is closed and before the processes that the pictures were made for are
    // destroyed.
    pool_.release();
    procs.clear();
}

}  // namespace
