// Real time, label tsan: two H.265 channels (fixed QP) share the three cores of a
// device through the channel scheduler. Each channel's pictures are sent
// from a thread of the process while another thread fetches and releases
// its packs, and a third sets and reads coding parameters of both channels
// meanwhile. The shorter channel is stopped and destroyed while the other
// still encodes; both streams decode to their pictures.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "h265e_sched_fixture.h"

extern "C" const char *__lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace {

using mediatest::ProcThread;

// In real time: the threads of the process poll and wait of their own
// accord, and the test thread polls them with simtest::wait_until; the
// pictures are small, so each frame is coded well within the scheduler's
// watchdog.
class H265eSchedRealTime : public h265road::H265eSchedRoad {
protected:
    H265eSchedRealTime() { real_time_ = true; }
};

TEST_F(H265eSchedRealTime, TwoChannelsOnThreeCoresWhileSettersFetchesAndReleasesRun)
{
    const unsigned w = 176, h = 144;
    struct Chan {
        s32 id;
        unsigned n;
        Pictures pics;
        std::string stream;
        std::atomic<unsigned> sent{0}, ends{0}, bad{0};
    };
    Chan a{20, 6, pictures("testsrc2", w, h, 6), {}, {}, {}, {}};
    Chan b{21, 12, pictures("mandelbrot", w, h, 12), {}, {}, {}, {}};
    ASSERT_EQ(create(a.id, attr265(w, h, 28)), 0);
    ASSERT_EQ(create(b.id, attr265(w, h, 26)), 0);
    void **t = reinterpret_cast<void **>(SIM_EXPORT(cmpi_get_module_func_by_id)(QM_ID_H265E));
    ASSERT_NE(t, nullptr);
    auto set_pred = (decltype(&h265e_set_pred))t[H265E_SET_PRED];
    auto get_pred = (decltype(&h265e_get_pred))t[H265E_GET_PRED];
    auto get_vui = (decltype(&h265e_get_vui))t[H265E_GET_VUI];
    auto set_vui = (decltype(&h265e_set_vui))t[H265E_SET_VUI];
    auto get_ir = (decltype(&h265e_get_intra_refresh))t[H265E_GET_INTRA_REFRESH];
    auto get_ref = (decltype(&h265e_get_ref_param))t[H265E_GET_REF_PARAM];
    auto get_poc = (decltype(&h265e_get_poc))t[H265E_GET_POC];
    auto buf_state = (decltype(&h265e_stream_buf_state))t[H265E_STREAM_BUF_STATE];
    std::atomic<bool> stop{false}, a_gone{false};
    std::atomic<unsigned> rounds{0}, setter_bad{0};
    {
        std::vector<std::unique_ptr<ProcThread>> threads;
        // Declared after the threads: on any way out its destructor stops
        // every loop before the threads are joined.
        struct Stop {
            std::atomic<bool> &s;
            ~Stop() { s = true; }
        } guard{stop};
        for (Chan *c : {&a, &b}) {
            threads.push_back(std::make_unique<ProcThread>(*proc_, "h265_sender", [this, c, &stop] {
                for (unsigned k = 0; k < c->n && !stop.load(); k++) {
                    mtest_h265_pic pic = pic_of(c->pics, k);
                    // A full queue takes the next picture once one ended.
                    simtest::deadline dl(std::chrono::milliseconds(60000));
                    int r;
                    while ((r = SIM_EXPORT(mtest_h265road_send)(c->id, &pic)) == -ENOSPC && !stop.load() &&
                           dl.running())
                        SIM_EXPORT(mtest_h265road_wait)(c->id, stats(c->id).ended + 1, 100);
                    if (r != 0) {
                        c->bad++;
                        return;
                    }
                    c->sent++;
                }
            }));
            threads.push_back(std::make_unique<ProcThread>(*proc_, "h265_fetcher", [c, &stop] {
                std::vector<char> buf(1 << 20);
                while (!stop.load() && c->ends.load() < c->n) {
                    venc_stream_pack p = {};
                    u32 copied = 0;
                    if (SIM_EXPORT(mtest_h265road_get)(c->id, &p, buf.data(), (u32)buf.size(), &copied) != 0) {
                        SIM_EXPORT(mtest_h265road_wait)(c->id, c->ends.load() + 1, 10);
                        continue;
                    }
                    c->stream.append(buf.data(), copied);
                    if (SIM_EXPORT(mtest_h265road_put)(c->id, &p) != 0)
                        c->bad++;
                    if (p.is_frame_end)
                        c->ends++;
                }
            }));
        }
        threads.push_back(std::make_unique<ProcThread>(*proc_, "h265_setter", [&] {
            for (u32 i = 0; !stop.load(); i++) {
                for (Chan *c : {&a, &b}) {
                    if (c == &a && a_gone.load())
                        continue;
                    h265e_cu_pred cp = {i & 1, 8, 8, 8, 8, 8, 8, 8, 8}, got = {};
                    setter_bad += set_pred(c->id, &cp) != 0;
                    setter_bad += get_pred(c->id, &got) != 0 || got.pred_mode > 1;
                    h265e_vui v = {};
                    setter_bad += get_vui(c->id, &v) != 0;
                    v.timing_info_present_flag = 1, v.num_units_in_tick = 1, v.time_scale = 30 + i % 2;
                    setter_bad += set_vui(c->id, &v) != 0;
                    h265e_intra_refresh ir = {};
                    setter_bad += get_ir(c->id, &ir) != 0;
                    h265e_ref_param rp = {};
                    setter_bad += get_ref(c->id, &rp) != 0 || rp.base != 1 || rp.enhance != 0;
                    (void)get_poc(c->id);
                    u32 ok = 0;
                    setter_bad += buf_state(c->id, &ok) != 0;
                }
                rounds++;
                SIM_EXPORT(mtest_h265road_wait)(b.id, 0xFFFFFFFFu, 1);
            }
        }));
        ASSERT_TRUE(simtest::wait_until([&] { return a.ends.load() == a.n || a.bad.load() != 0; },
                                        "the first channel's frames"));
        ASSERT_EQ(a.bad.load(), 0u);
        // The first channel stops and goes while the second still encodes;
        // the setter leaves it alone from its next round on (the channel
        // layer never sets parameters of a channel it destroys).
        a_gone = true;
        unsigned r0 = rounds.load();
        ASSERT_TRUE(simtest::wait_until([&] { return rounds.load() > r0 + 1; }, "a setter round without it"));
        proc_->enter();
        EXPECT_EQ(SIM_EXPORT(mtest_h265road_hold)(a.id, 1), 0);
        mtest_h265road_stats sa = stats(a.id);
        EXPECT_EQ(destroy(a.id), 0);
        EXPECT_EQ(sa.kept, a.n);
        ASSERT_TRUE(simtest::wait_until([&] { return b.ends.load() == b.n || b.bad.load() != 0; },
                                        "the second channel's frames"));
        ASSERT_TRUE(simtest::wait_until([&] { return rounds.load() > 0; }, "a setter round"));
    }
    EXPECT_EQ(b.bad.load(), 0u);
    EXPECT_EQ(setter_bad.load(), 0u);
    mtest_h265road_stats sb = stats(b.id);
    EXPECT_EQ(sb.kept, b.n);
    EXPECT_EQ(sb.hw_err, 0u);
    proc_->enter();
    EXPECT_EQ(SIM_EXPORT(mtest_h265road_hold)(b.id, 1), 0);
    EXPECT_EQ(destroy(b.id), 0);
    for (Chan *c : {&a, &b}) {
        SCOPED_TRACE(c->id);
        std::string dec = h265road::decode(c->stream);
        ASSERT_EQ(dec.size(), c->pics.fsz * c->n);
        double sum = 0;
        for (unsigned k = 0; k < c->n; k++) {
            double q = h265road::luma_psnr(dec.data() + k * c->pics.fsz, c->pics.raw.data() + k * c->pics.fsz,
                                           (size_t)w * h);
            EXPECT_GE(q, 30.0) << k;
            sum += q;
        }
        EXPECT_GE(sum / c->n, 34.0);
    }
    // Both channels' frames ran on the device's cores.
    u32 frames = 0;
    for (unsigned i = 0; i < cores_[0]; i++)
        frames += stats(0, i).frames;
    EXPECT_EQ(frames, a.n + b.n);
}

}  // namespace
