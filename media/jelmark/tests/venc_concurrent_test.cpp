// Real time, label tsan: four processes on eight channels over three cores
// send, fetch, give back, poll, query and change their channels' QP at once
// from threads of their own;
// every channel's stream decodes to its pictures. Then a file is closed
// while a get on it waits, and the module's stop notification ends a get
// that waits for ever.
#include <atomic>
#include <thread>

#include <sim/file_ref.h>

#include "venc_road_fixture.h"

namespace {

using namespace venctest;

struct Chan {
    UserProcess *p = nullptr;
    struct file *f = nullptr;
    s32 id = 0;
    u8 *send_rec = nullptr, *get_rec = nullptr, *put_rec = nullptr, *arr = nullptr, *bufs = nullptr;
    u8 *attr_rec = nullptr;
    std::string stream;
    std::atomic<int> frames{0};
};

TEST_F(VencRoad, FourProcessesEightChannelsAtOnce)
{
    const unsigned w = 176, h = 144, n = 8;
    std::vector<std::unique_ptr<UserProcess>> procs;
    std::vector<Pictures> pics;
    for (int i = 0; i < 4; i++) {
        procs.push_back(std::make_unique<UserProcess>(("venc_p" + std::to_string(i)).c_str()));
        pics.push_back(pictures(i % 2 ? "mandelbrot" : "testsrc2", w, h, n, "nv12", procs.back().get()));
    }
    Chan ch[8];
    for (int c = 0; c < 8; c++) {
        Chan &x = ch[c];
        x.p = procs[c / 2].get();
        x.id = 20 + c;
        x.f = open_chn(*x.p, x.id, attr(w, h, 28 + c % 3));
        ASSERT_NE(x.f, nullptr);
        x.send_rec = x.p->alloc(sizeof(venc_send_frame_info));
        x.get_rec = x.p->alloc(sizeof(GetRec));
        x.put_rec = x.p->alloc(sizeof(PutRec));
        x.arr = x.p->alloc(64 * sizeof(venc_stream_pack));
        x.bufs = x.p->alloc(80);
        x.attr_rec = x.p->alloc(sizeof(venc_chn_attr));
    }
    std::atomic<int> running{8};
    {
        std::vector<std::unique_ptr<ProcThread>> threads;
        for (int c = 0; c < 8; c++) {
            Chan &x = ch[c];
            const Pictures &src = pics[c / 2];
            threads.push_back(std::make_unique<ProcThread>(*x.p, "venc_worker", [&x, &src, &running, w, h] {
                for (unsigned k = 0; k < n; k++) {
                    venc_send_frame_info s = frame(src, k, -1);
                    memcpy(x.send_rec, &s, sizeof(s));
                    EXPECT_EQ(sim_ioctl(x.f, kSend, (unsigned long)x.send_rec), 0) << x.id << "/" << k;
                    GetRec g = {};
                    g.milli_sec = 10000;
                    g.packs = (u64)(uintptr_t)x.arr;
                    g.pack_count = 64;
                    memcpy(x.get_rec, &g, sizeof(g));
                    long r = sim_ioctl(x.f, kGet, (unsigned long)x.get_rec);
                    EXPECT_EQ(r, 0) << x.id << "/" << k;
                    if (r != 0)
                        break;
                    memcpy(&g, x.get_rec, sizeof(g));
                    for (u32 i = 0; i < g.pack_count; i++) {
                        venc_stream_pack pk;
                        memcpy(&pk, x.arr + i * sizeof(pk), sizeof(pk));
                        std::string b(pk.len - pk.pack_offset, '\0');
                        EXPECT_EQ(copy_from_user(b.data(), (const void __user *)(uintptr_t)(pk.addr + pk.pack_offset),
                                                 b.size()),
                                  0u);
                        x.stream += b;
                    }
                    EXPECT_EQ(sim_ioctl(x.f, kBufAddr, (unsigned long)x.bufs), 0);
                    PutRec pr = {};
                    pr.packs = (u64)(uintptr_t)x.arr;
                    pr.pack_count = g.pack_count;
                    memcpy(x.put_rec, &pr, sizeof(pr));
                    EXPECT_EQ(sim_ioctl(x.f, kPut, (unsigned long)x.put_rec), 0) << x.id << "/" << k;
                    x.frames++;
                    if (k == n / 2) {
                        // Half way through, a new QP for the frames to come.
                        venc_chn_attr na = attr(w, h, 26 + x.id % 5);
                        memcpy(x.attr_rec, &na, sizeof(na));
                        EXPECT_EQ(sim_ioctl(x.f, 0x40744517, (unsigned long)x.attr_rec), 0) << x.id;
                    }
                }
                running--;
            }));
        }
        // A poller of every file beside the workers.
        threads.push_back(std::make_unique<ProcThread>(*procs[0], "venc_poller", [&ch, &running] {
            while (running.load() > 0)
                for (Chan &x : ch)
                    (void)sim_poll(x.f);
        }));
    }
    for (int c = 0; c < 8; c++) {
        SCOPED_TRACE(ch[c].id);
        EXPECT_EQ(ch[c].frames.load(), (int)n);
        expect_pictures(pics[c / 2], decode(ch[c].stream), n);
    }
    // A close while a get on the file waits: the get holds the file, ends
    // at its time-out, and the release that follows destroys the channel.
    Chan &a = ch[0];
    std::atomic<long> got{1};
    {
        GetRec g = {};
        g.milli_sec = 300;
        g.packs = (u64)(uintptr_t)a.arr;
        g.pack_count = 64;
        memcpy(a.get_rec, &g, sizeof(g));
        sim_file_get(a.f);
        ProcThread t(*a.p, "venc_getter", [&a, &got] {
            got = sim_ioctl(a.f, kGet, (unsigned long)a.get_rec);
            sim_file_put(a.f);
        });
        a.p->close(a.f);
    }
    EXPECT_EQ(got.load(), E(kBufEmpty));
    EXPECT_EQ((*SIM_EXPORT(g_venc_dfx_info))[a.id].used, 0u);
    // The stop notification ends a get waiting for ever.
    Chan &b = ch[1];
    {
        GetRec g = {};
        g.milli_sec = -1;
        g.packs = (u64)(uintptr_t)b.arr;
        g.pack_count = 64;
        memcpy(b.get_rec, &g, sizeof(g));
        ProcThread t(*b.p, "venc_getter", [&b, &got] { got = sim_ioctl(b.f, kGet, (unsigned long)b.get_rec); });
        SIM_EXPORT(cmpi_get_module_by_id)(QM_ID_VENC)->pfn_notify(0);
    }
    // Ended in its wait, or refused at the gate when the stop came first.
    EXPECT_TRUE(got.load() == E(VENC_ERR_UNEXIST) || got.load() == E(VENC_ERR_NOT_READY)) << got.load();
    for (int c = 1; c < 8; c++)
        ch[c].p->close(ch[c].f);
    pool_.release();
    procs.clear();
}

}  // namespace
