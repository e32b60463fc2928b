// Channels at their edges, as a process meets them: an H.265 creation
// failing at each step, the time references of an H.265 channel, the
// QP-map mode word of an H.265 QP-map channel, the extended send's frame
// types against intra refresh, the QP map of a 1920 x 1080 QP-map channel
// (checked and translated from the process's device-shared memory),
// frame-rate control of the intake and a signal ending a waiting send.
#include <atomic>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "venc_h265_fixture.h"
#include "venc_internal.h"

namespace {

using namespace venctest;
using vputest::logged;

constexpr u32 kSetIr = 0x40104519;

// On the virtual clock (see VencRoad): a core takes the time its model
// states for a frame however slowly the host codes it, so the scheduler's
// watchdog cannot end a frame still being coded under emulation or on a
// loaded host. The tests wait in the device's sends and gets; where one
// polls with wait_until it releases the clock for the poll, so that the
// frame it waits for can end.
class VencSendH265 : public VencH265Base {
protected:
    VencSendH265() : VencH265Base(2) { real_time_ = false; }
    // Creation of channel `chn` with `a` through file `f`: the ioctl's result.
    long create(struct file *f, s32 chn, const venc_chn_attr &a)
    {
        u8 *ua = proc_->alloc(sizeof(a));
        memcpy(ua, &a, sizeof(a));
        venc_create_rec r = {};
        r.attr_addr = (u64)(uintptr_t)ua;
        r.chn_id = chn;
        r.user_chn = chn;
        return proc_->ioctl(f, kCreate, &r);
    }
};

// An H.265 creation failing at each step gives back what the steps
// before it took: nothing of the channel stays in rate control, the H.265
// encoder or the layer, and the same id is then created and codes.
TEST_F(VencSendH265, ACreationFailingAtEachStepLeavesNothing)
{
    const unsigned w = 176, h = 144;
    Pictures src = pictures("testsrc2", w, h, 1);
    auto set_fail = [](unsigned step) {
        sim_set_current(nullptr);
        ASSERT_GT(sim_write_file("/sys/module/jelmark/parameters/create_fail_step", std::to_string(step)), 0);
    };
    auto h265_destroy = media_slot(QM_ID_H265E, H265E_DESTROY_CHN, static_cast<u32 (*)(s32)>(nullptr));
    auto rc_destroy = media_slot(QM_ID_RC, RC_SLOT_DESTROY_CHN, static_cast<u32 (*)(u32)>(nullptr));
    const struct {
        unsigned step;
        const char *name;
    } steps[] = {{1, "rate-control channel"}, {2, "maximum QP and GOP"}, {3, "codec channel"},
                 {4, "picture queues"},       {5, "scheduler registration"}};
    for (const auto &st : steps) {
        SCOPED_TRACE(st.name);
        set_fail(st.step);
        struct file *f = proc_->open("/dev/venc");
        ASSERT_NE(f, nullptr);
        EXPECT_NE(create(f, 6, attr265(w, h, 30)), 0);
        set_fail(0);
        const venc_chn_ctx *x = SIM_EXPORT(venc_chn_record)(6);
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(x->created, 0u) << "no channel of the layer";
        EXPECT_NE(h265_destroy(6), 0u) << "no channel of the H.265 encoder";
        EXPECT_NE(rc_destroy(6), 0u) << "no rate-control channel";
        proc_->close(f);
    }
    struct file *f = open_chn(*proc_, 6, attr265(w, h, 30));
    ASSERT_NE(f, nullptr);
    std::string stream = encode(f, src, 1, 1, true);
    expect_decoded(src, mediatest::hevc_decode_ffmpeg(stream), 1, "ffmpeg");
    close_chn(*proc_, f);
}

// Time references must grow by an even step: a repeat and an odd value
// are refused, a wrap past 2^32 passes; the pictures accepted decode.
TEST_F(VencSendH265, TimeReferencesOfAnH265Channel)
{
    const unsigned w = 176, h = 144;
    Pictures src = pictures("testsrc2", w, h, 4);
    struct file *f = open_chn(*proc_, 2, attr265(w, h, 30));
    ASSERT_NE(f, nullptr);
    const struct {
        u32 ref;
        long want;
    } refs[] = {{2, 0}, {4, 0}, {4, E(0xA0088003)}, {3, E(0xA0088003)}, {0xFFFFFFF0u, 0}, {2, 0}};
    std::string stream;
    unsigned k = 0;
    for (const auto &r : refs) {
        SCOPED_TRACE(r.ref);
        venc_send_frame_info s = frame(src, k);
        s.frame.time_ref = r.ref;
        EXPECT_EQ(send(f, s), r.want);
        if (r.want == 0) {
            ASSERT_EQ(fetch(f, true, stream), 0);
            k++;
        }
    }
    ASSERT_EQ(k, 4u);
    expect_decoded(src, mediatest::hevc_decode_ffmpeg(stream), 4, "ffmpeg");
    close_chn(*proc_, f);
}

// The frame-complete word of the scheduler's exchange area after each
// start and each interrupt of the channel, and its busy pictures after
// each interrupt, recorded by wrappers around its callbacks.
struct PassLog {
    chnl_start_one_frame_fn start = nullptr;
    chnl_int_proc_fn intp = nullptr;
    const venc_chn_ctx *x = nullptr;
    bool one_pass_after = false;
    std::mutex lock;
    // The first three passes' records.
    std::vector<u32> start_done, int_done, busy_after_int, kept_after_int, int_pass_after_int;
    void clear()
    {
        one_pass_after = false;
        start_done.clear();
        int_done.clear();
        busy_after_int.clear();
        kept_after_int.clear();
        int_pass_after_int.clear();
    }
};
PassLog g_passes;

s32 logged_start(s32 chn, void *ext)
{
    s32 r = g_passes.start(chn, ext);
    std::lock_guard<std::mutex> g(g_passes.lock);
    if (r == 0 && g_passes.start_done.size() < 3)
        g_passes.start_done.push_back(static_cast<u32 *>(ext)[CHNL_EXT_DONE]);
    return r;
}
s32 logged_int(s32 chn, struct chnl_task_rec *rec)
{
    s32 r = g_passes.intp(chn, rec);
    std::lock_guard<std::mutex> g(g_passes.lock);
    if (g_passes.int_done.size() < 3) {
        g_passes.int_done.push_back(g_passes.x->sched_ext[CHNL_EXT_DONE]);
        g_passes.busy_after_int.push_back(g_passes.x->pics->busy_q.len);
        g_passes.kept_after_int.push_back(g_passes.x->reencode);
        g_passes.int_pass_after_int.push_back(g_passes.x->int_pass);
        // Once the three passes are seen the channel goes back to one pass
        // per frame, here in the scheduler's own context between two of
        // its frames' callbacks.
        if (g_passes.int_done.size() == 3 && g_passes.one_pass_after)
            const_cast<venc_chn_ctx *>(g_passes.x)->pass_cnt = 1;
    }
    return r;
}

// The H.265 cores code one tile per picture: a channel asked of the codec
// with two or three tiles is refused at its creation (0xA0088008, with
// the H.265 encoder's line) and leaves nothing. A frame coded in three
// passes: the scheduler's three starts report frame-complete 0, 0 and 1,
// so do the three interrupts, and only the third gives the picture back;
// the frame is started once and configured and interrupted three times.
// The refused channels are 1280 x 720 (three tile columns need 768
// samples); the coded one is small, since the passes do not depend on the
// size.
TEST_F(VencSendH265, AFrameCodedInThreePasses)
{
    const unsigned tiled_w = 1280, tiled_h = 720, w = 176, h = 144;
    const s32 chn = 7;
    Pictures src = pictures("testsrc2", w, h, 2);
    auto set_passes = [](unsigned n) {
        sim_set_current(nullptr);
        ASSERT_GT(sim_write_file("/sys/module/jelmark/parameters/create_pass_count", std::to_string(n)), 0);
    };
    const venc_chn_ctx *x = SIM_EXPORT(venc_chn_record)(chn);
    ASSERT_NE(x, nullptr);
    for (unsigned tiles : {2u, 3u}) {
        SCOPED_TRACE(tiles);
        set_passes(tiles);
        struct file *g = proc_->open("/dev/venc");
        ASSERT_NE(g, nullptr);
        sim_printk_clear();
        EXPECT_EQ(create(g, chn, attr265(tiled_w, tiled_h, 30)), E(0xA0088008));
        set_passes(0);
        EXPECT_TRUE(logged("tiles asked, one tile per picture is supported"));
        EXPECT_EQ(x->created, 0u);
        proc_->close(g);
    }
    struct file *f = open_chn(*proc_, chn, attr265(w, h, 30));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(x->tile_cnt, 1u);
    auto ctx_of = media_slot(QM_ID_CHNL, CHNL_GET_CTX_BY_TYPE, static_cast<chnl_ctx *(*)(u32, u32)>(nullptr));
    chnl_ctx *ctx = ctx_of(VENC_SCHED_TYPE_H265, 0);
    ASSERT_NE(ctx, nullptr);
    chn_tcb *t = nullptr;
    for (u32 p = 0; p < CHNL_PRIORITIES && !t; p++)
        t = ctx->task_query_table[p][chn];
    ASSERT_NE(t, nullptr);
    auto hold265 = [&](bool on) {
        auto fn = media_slot(QM_ID_CHNL, on ? CHNL_STOP_SCHEDULE : CHNL_RESUME_SCHEDULE,
                             static_cast<u32 (*)(u32, s32, u32)>(nullptr));
        EXPECT_EQ(fn(VENC_SCHED_TYPE_H265, chn, 0), 0u);
    };
    // The callbacks are swapped while the channel is held, and swapped back
    // (held again) before the channel goes, whatever the test's outcome.
    hold265(true);
    g_passes.start = t->start_one_frame;
    g_passes.intp = t->int_proc_func;
    g_passes.x = x;
    g_passes.clear();
    t->start_one_frame = logged_start;
    t->int_proc_func = logged_int;
    struct Restore {
        chn_tcb *t;
        std::function<void(bool)> hold;
        bool swapped = true;
        void undo()
        {
            if (!swapped)
                return;
            swapped = false;
            hold(true);
            t->start_one_frame = g_passes.start;
            t->int_proc_func = g_passes.intp;
            hold(false);
        }
        ~Restore() { undo(); }
    } restore{t, hold265};
    auto interrupts = [] {
        std::lock_guard<std::mutex> g(g_passes.lock);
        return g_passes.int_done.size();
    };
    // The first frame is intra: coded in one pass, after which the
    // channel's pass count is 1.
    ASSERT_EQ(send(f, frame(src, 0)), 0);
    hold265(false);
    {
        simtest::clock_released r;
        ASSERT_TRUE(simtest::wait_until([&] { return interrupts() >= 1; }, "the intra frame's interrupt"));
    }
    std::string stream;
    ASSERT_EQ(fetch(f, true, stream), 0);
    hold265(true);
    {
        std::lock_guard<std::mutex> g(g_passes.lock);
        EXPECT_EQ(g_passes.start_done, (std::vector<u32>{1}));
        EXPECT_EQ(g_passes.int_done, (std::vector<u32>{1}));
        g_passes.clear();
    }
    EXPECT_EQ(x->pass_cnt, 1u);
    // A P frame of a channel whose pass count is 3.
    const_cast<venc_chn_ctx *>(x)->pass_cnt = 3;
    g_passes.one_pass_after = true;
    ASSERT_EQ(send(f, frame(src, 1)), 0);
    hold265(false);
    {
        simtest::clock_released r;
        ASSERT_TRUE(simtest::wait_until([&] { return interrupts() >= 3; }, "the frame's three interrupts"));
    }
    {
        std::lock_guard<std::mutex> g(g_passes.lock);
        EXPECT_EQ(g_passes.start_done, (std::vector<u32>{0, 0, 1}));
        EXPECT_EQ(g_passes.int_done, (std::vector<u32>{0, 0, 1}));
        // The first two interrupts keep the picture queued and current;
        // the third ends the frame's passes. The core model codes no tile
        // streams (libx265 has no tiles), so the codec's verdict on this
        // frame is a re-encode: its picture stays for the next start.
        EXPECT_EQ(g_passes.busy_after_int, (std::vector<u32>{1, 1, 1}));
        EXPECT_EQ(g_passes.int_pass_after_int, (std::vector<u32>{1, 2, 0}));
        EXPECT_EQ(g_passes.kept_after_int, (std::vector<u32>{0, 0, 1}));
    }
    // Back to one pass per frame, the kept picture is coded again, and
    // both frames decode.
    ASSERT_EQ(fetch(f, true, stream), 0);
    {
        simtest::clock_released r;
        EXPECT_TRUE(simtest::wait_until([&] { return x->pics->free_q.len == (u32)VENC_PIC_NODES; },
                                        "the picture given back"));
    }
    restore.undo();
    expect_decoded(src, mediatest::hevc_decode_ffmpeg(stream), 2, "ffmpeg");
    close_chn(*proc_, f);
}

// Slice splits through command 35 on H.265 channels: a split of k CTU
// rows per slice that divides the picture's rows is coded as that many
// slices, slice i at CTU i * k * columns, from the next picture on (an IDR
// picture); a split into unequal slices, by bytes, or of one row in a
// picture of two CTU columns is refused as not supported with a line and
// nothing stored; one out of range is illegal; a split of the whole picture
// is one slice. After every set the channel goes on coding, the stream
// decodes, and no frame is refused by the core.
TEST_F(VencSendH265, SliceSplitsAtCommand35)
{
    constexpr u32 kSetSlice = 0x40184523, kGetSlice = 0x80184524;
    struct Case {
        u32 rec[6];
        long want;
        const char *log;
    };
    struct Channel {
        unsigned w, h;
        std::vector<Case> cases;
    };
    const Channel channels[] = {
        {176,
         144,
         {{{1, 1, 1, 0, 0, 0}, 0, nullptr},
          {{1, 1, 2, 0, 0, 0}, E(0xA0088008), "slices of 2 of 3 CTU rows are not supported"},
          {{1, 0, 1, 0, 0, 0}, E(0xA0088008), "slice split by bytes is not supported"},
          {{1, 1, 4, 0, 0, 0}, E(0xA0088003), "set slice split_size 4 out [1, 3]"},
          {{1, 1, 3, 0, 0, 0}, 0, nullptr}}},
        {352,
         288,
         {{{1, 1, 2, 0, 0, 0}, E(0xA0088008), "slices of 2 of 5 CTU rows are not supported"},
          {{1, 1, 4, 0, 0, 0}, E(0xA0088008), "slices of 4 of 5 CTU rows are not supported"},
          {{1, 1, 1, 0, 0, 0}, 0, nullptr},
          {{0, 1, 1, 0, 0, 0}, 0, nullptr}}},
        {128, 192, {{{1, 1, 1, 0, 0, 0}, E(0xA0088008), "slices of 1 of 3 CTU rows are not supported"}}},
        {416,
         240,
         {{{1, 1, 2, 0, 0, 0}, 0, nullptr},
          {{1, 1, 3, 0, 0, 0}, E(0xA0088008), "slices of 3 of 4 CTU rows are not supported"},
          {{1, 1, 1, 0, 0, 0}, 0, nullptr}}},
        // Twelve CTU rows on a narrow picture: the splits of a tall picture
        // at the cost of a small one.
        {192,
         720,
         {{{1, 1, 4, 0, 0, 0}, 0, nullptr},
          {{1, 1, 5, 0, 0, 0}, E(0xA0088008), "slices of 5 of 12 CTU rows are not supported"},
          {{1, 1, 2, 0, 0, 0}, 0, nullptr}}},
        {640, 512, {{{1, 1, 4, 0, 0, 0}, 0, nullptr}, {{1, 1, 2, 0, 0, 0}, 0, nullptr}}},
    };
    for (const Channel &ch : channels) {
        SCOPED_TRACE(testing::Message() << ch.w << "x" << ch.h);
        const s32 chn = 8;
        const unsigned n = 2 * (unsigned)ch.cases.size();
        Pictures src = pictures("testsrc2", ch.w, ch.h, n);
        struct file *f = open_chn(*proc_, chn, attr265(ch.w, ch.h, 30));
        ASSERT_NE(f, nullptr);
        unsigned rows = (ch.h + 63) / 64, cols = (ch.w + 63) / 64, sent = 0;
        u32 stored[6] = {0, 1, 1, 0, 0, 0};
        std::string stream;
        std::vector<long> addresses, firsts;
        for (const Case &c : ch.cases) {
            SCOPED_TRACE(testing::Message() << "split " << c.rec[0] << " mode " << c.rec[1] << " size " << c.rec[2]);
            struct {
                u32 w[6];
            } rec;
            memcpy(rec.w, c.rec, sizeof(rec.w));
            sim_printk_clear();
            EXPECT_EQ(proc_->ioctl(f, kSetSlice, &rec), c.want);
            if (c.log)
                EXPECT_TRUE(logged(c.log));
            else
                memcpy(stored, c.rec, sizeof(stored));
            struct {
                u32 w[6];
            } got = {};
            EXPECT_EQ(proc_->ioctl(f, kGetSlice, &got), 0);
            EXPECT_EQ(memcmp(got.w, stored, sizeof(got.w)), 0);
            // Two pictures with the split in force.
            u32 refused = 0;
            for (hw_vedu_h265 *b : bodies_)
                refused += hw_vedu_h265_get_stats(b).refused;
            for (unsigned p = 0; p < 2; p++, sent++) {
                EXPECT_EQ(send(f, frame(src, sent, 5000, 1)), 0);
                EXPECT_EQ(fetch(f, true, stream), 0);
            }
            u32 after = 0;
            for (hw_vedu_h265 *b : bodies_)
                after += hw_vedu_h265_get_stats(b).refused;
            EXPECT_EQ(after, refused) << "no frame refused by the core";
            unsigned slices = stored[0] == 1 && stored[2] < rows ? (rows + stored[2] - 1) / stored[2] : 1;
            for (unsigned p = 0; p < 2; p++) {
                firsts.push_back(1);
                for (unsigned k = 1; k < slices; k++) {
                    firsts.push_back(0);
                    addresses.push_back((long)(k * stored[2] * cols));
                }
            }
        }
        expect_decoded(src, mediatest::hevc_decode_ffmpeg(stream), n, "ffmpeg");
        std::map<std::string, std::vector<long>> t = mediatest::hevc_trace(stream);
        EXPECT_EQ(t["first_slice_segment_in_pic_flag"], firsts);
        EXPECT_EQ(t["slice_segment_address"], addresses);
        close_chn(*proc_, f);
    }
}

// The H.265 encoder's packs handed to the channel in pieces: at the first
// fetch of a frame every pack of the frame is taken from the encoder and
// served as `want` records covering the same bytes in the same order (the
// largest packs split); a pack goes back to the encoder when the last of
// its pieces comes back.
struct Split {
    u32 (*get)(s32, venc_stream_pack *, u32 *, u64 *) = nullptr;
    u32 (*put)(s32, const venc_stream_pack *) = nullptr;
    std::mutex lock;
    unsigned want = 1;
    u64 src = 0;
    std::deque<venc_stream_pack> serve;  // pieces of the frame being fetched
    std::vector<venc_stream_pack> served;
    struct Whole {
        venc_stream_pack pack;
        unsigned out;  // pieces not given back
    };
    std::vector<Whole> wholes;
    std::map<u64, size_t> whole_of;  // a piece's address -> its pack
};
Split g_split;

u32 split_get(s32 chn, venc_stream_pack *pack, u32 *extra, u64 *src)
{
    std::lock_guard<std::mutex> g(g_split.lock);
    if (g_split.serve.empty()) {
        std::vector<venc_stream_pack> real;
        for (;;) {
            venc_stream_pack p = {};
            u32 e = 0;
            u64 at = 0;
            u32 r = g_split.get(chn, &p, &e, &at);
            if (r != 0) {
                if (real.empty())
                    return r;
                break;
            }
            if (real.empty())
                g_split.src = at;
            real.push_back(p);
            if (p.is_frame_end)
                break;
        }
        std::vector<unsigned> parts(real.size(), 1);
        for (size_t total = real.size(); total < g_split.want; total++) {
            size_t big = 0;
            for (size_t i = 1; i < real.size(); i++)
                if ((real[i].len - real[i].pack_offset) / parts[i] > (real[big].len - real[big].pack_offset) / parts[big])
                    big = i;
            parts[big]++;
        }
        for (size_t i = 0; i < real.size(); i++) {
            const venc_stream_pack &w = real[i];
            const u32 bytes = w.len - w.pack_offset;
            g_split.wholes.push_back({w, parts[i]});
            for (unsigned j = 0; j < parts[i]; j++) {
                const u32 from = (u32)((u64)bytes * j / parts[i]), to = (u32)((u64)bytes * (j + 1) / parts[i]);
                venc_stream_pack piece = w;
                piece.phys_addr = w.phys_addr + w.pack_offset + from;
                piece.addr = w.addr + w.pack_offset + from;
                piece.pack_offset = 0;
                piece.len = to - from;
                piece.is_frame_end = w.is_frame_end && j + 1 == parts[i];
                g_split.whole_of[piece.phys_addr] = g_split.wholes.size() - 1;
                g_split.serve.push_back(piece);
            }
        }
    }
    *pack = g_split.serve.front();
    g_split.serve.pop_front();
    g_split.served.push_back(*pack);
    if (extra)
        *extra = 0;
    if (src)
        *src = g_split.src;
    return 0;
}
u32 split_put(s32 chn, const venc_stream_pack *pack)
{
    std::lock_guard<std::mutex> g(g_split.lock);
    auto it = g_split.whole_of.find(pack->phys_addr);
    if (it == g_split.whole_of.end())
        return g_split.put(chn, pack);
    Split::Whole &w = g_split.wholes[it->second];
    g_split.whole_of.erase(it);
    return --w.out == 0 ? g_split.put(chn, &w.pack) : 0;
}

// Frames of many packs (the encoder's packs split into pieces): a frame of
// 23 packs is fetched whole, its records coming out in order across the
// groups of 10 the get copies them in; a get with room for 5 of a frame of
// 12 packs is refused with 0xA0088003 and the frame stays to be fetched.
// Every pack goes back to the encoder and the stream decodes.
TEST_F(VencSendH265, FramesOfManyPacks)
{
    const unsigned w = 352, h = 288;
    const s32 chn = 5;
    struct Case {
        unsigned packs, short_room;  // 0: no short get first
    };
    const Case cases[] = {{23, 0}, {12, 5}, {11, 10}, {10, 0}};
    const unsigned n = sizeof(cases) / sizeof(cases[0]);
    Pictures src = pictures("testsrc2", w, h, n);
    struct file *f = open_chn(*proc_, chn, attr265(w, h, 30));
    ASSERT_NE(f, nullptr);
    auto hold265 = [&](bool on) {
        auto fn = media_slot(QM_ID_CHNL, on ? CHNL_STOP_SCHEDULE : CHNL_RESUME_SCHEDULE,
                             static_cast<u32 (*)(u32, s32, u32)>(nullptr));
        EXPECT_EQ(fn(VENC_SCHED_TYPE_H265, chn, 0), 0u);
    };
    void **slots = static_cast<void **>(SIM_EXPORT(cmpi_get_module_func_by_id)(QM_ID_H265E));
    ASSERT_NE(slots, nullptr);
    // The encoder's slots are swapped while nothing of the channel runs,
    // and swapped back however the test ends.
    hold265(true);
    g_split.get = reinterpret_cast<decltype(g_split.get)>(slots[H265E_GET_BIT_STREAM]);
    g_split.put = reinterpret_cast<decltype(g_split.put)>(slots[H265E_PUT_BIT_STREAM]);
    slots[H265E_GET_BIT_STREAM] = reinterpret_cast<void *>(split_get);
    slots[H265E_PUT_BIT_STREAM] = reinterpret_cast<void *>(split_put);
    struct Restore {
        void **slots;
        ~Restore()
        {
            slots[H265E_GET_BIT_STREAM] = reinterpret_cast<void *>(g_split.get);
            slots[H265E_PUT_BIT_STREAM] = reinterpret_cast<void *>(g_split.put);
        }
    } restore{slots};
    hold265(false);
    std::string stream;
    for (unsigned k = 0; k < n; k++) {
        const Case &c = cases[k];
        SCOPED_TRACE(c.packs);
        {
            std::lock_guard<std::mutex> g(g_split.lock);
            g_split.want = c.packs;
            g_split.served.clear();
        }
        ASSERT_EQ(send(f, frame(src, k)), 0);
        {
            simtest::clock_released r;
            ASSERT_TRUE(simtest::wait_until([&] { return sim_poll(f) == 65u; }, "the frame's stream"));
        }
        std::vector<venc_stream_pack> packs;
        GetRec g;
        if (c.short_room) {
            EXPECT_EQ(get(f, packs, g, 5000, c.short_room), E(VENC_ERR_ILLEGAL_PARAM));
            EXPECT_EQ(sim_poll(f), 65u) << "the frame stays to be fetched";
        }
        ASSERT_EQ(get(f, packs, g, 5000, c.packs), 0);
        EXPECT_EQ(g.pack_count, c.packs);
        EXPECT_EQ(g.seq, k);
        {
            std::lock_guard<std::mutex> l(g_split.lock);
            ASSERT_EQ(packs.size(), g_split.served.size());
            for (size_t i = 0; i < packs.size(); i++) {
                SCOPED_TRACE(i);
                EXPECT_EQ(packs[i].addr, g_split.served[i].phys_addr) << "the records in the order served";
                EXPECT_EQ(packs[i].len, g_split.served[i].len);
                EXPECT_EQ(packs[i].is_frame_end, i + 1 == packs.size() ? 1u : 0u);
            }
        }
        for (const venc_stream_pack &p : packs)
            stream += user_bytes(*proc_, p.addr + p.pack_offset, p.len - p.pack_offset);
        ASSERT_EQ(put(f, packs), 0);
        std::lock_guard<std::mutex> l(g_split.lock);
        EXPECT_TRUE(g_split.whole_of.empty()) << "every pack back with the encoder";
    }
    expect_decoded(src, mediatest::hevc_decode_ffmpeg(stream), n, "ffmpeg");
    close_chn(*proc_, f);
}

// An H.265 channel created in QP-map mode (17) is a QP-map channel from
// its creation on: the plain send is refused; on this chip type the
// extended send, which alone carries a QP map, is not supported.
TEST_F(VencSendH265, AQpMapChannelTakesNoPlainSend)
{
    const unsigned w = 176, h = 144;
    Pictures src = pictures("testsrc2", w, h, 1);
    venc_chn_attr a = attr265(w, h, 0, 300);
    a.rc[0] = 17;  // QPMAP: gop, statistics time, frame rates, qpmap_mode
    a.rc[5] = 0;
    struct file *f = open_chn(*proc_, 3, a);
    ASSERT_NE(f, nullptr);
    sim_printk_clear();
    EXPECT_EQ(send(f, frame(src, 0)), E(0xA0088009));
    EXPECT_TRUE(logged("venc device 0 chnl 3 is qp_map mode. should be not qpmap map"));
    venc_send_frame_info s = frame(src, 0);
    s.ex.frame_type = 1;
    EXPECT_EQ(send(f, s, kSendEx), E(0xA0088008));
    EXPECT_TRUE(logged("venc3 chip_type:2 err, doesn't support qpmap!"));
    close_chn(*proc_, f);
}

// The extended send on chip type 0: frame type 3 (an intra-refresh
// start) is refused with 0xA0088009 while the channel refreshes, 0xA0088003
// otherwise; frame type 2 is refused with 0xA0088003 either way. Nothing is
// queued by a refusal.
class VencSendH265Chip0 : public VencH265Base {
protected:
    VencSendH265Chip0() : VencH265Base(0) {}
    // The H.265 channel's scheduling held or resumed.
    void hold265(s32 chn, bool on)
    {
        auto fn = media_slot(QM_ID_CHNL, on ? CHNL_STOP_SCHEDULE : CHNL_RESUME_SCHEDULE,
                             static_cast<u32 (*)(u32, s32, u32)>(nullptr));
        EXPECT_EQ(fn(VENC_SCHED_TYPE_H265, chn, (u32)chn / 256), 0u);
    }
};
TEST_F(VencSendH265Chip0, FrameTypesAgainstIntraRefresh)
{
    const unsigned w = 352, h = 288;
    Pictures src = pictures("testsrc2", w, h, 1);
    struct file *f = open_chn(*proc_, 4, attr265(w, h, 0, 400));
    ASSERT_NE(f, nullptr);
    hold265(4, true);
    struct Case {
        u32 frame_type;
        bool refreshing;
        long want;
        const char *line;
    };
    const Case cases[] = {
        {3, false, E(0xA0088003), "venc 4 frame_type 3 is not support!"},
        {2, false, E(0xA0088003), "venc 4 frame_type 2 is not support!"},
        {3, true, E(0xA0088009), "venc 4 intra refresh is enable, not support frame_type(3)!"},
        {2, true, E(0xA0088003), "venc 4 frame_type 2 is not support!"},
    };
    bool on = false;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.frame_type);
        SCOPED_TRACE(c.refreshing);
        if (c.refreshing && !on) {
            venc_intra_refresh ir = {1, 0, 2, 28};  // 5 rows of 64: 2 x 29 >= 5
            ASSERT_EQ(proc_->ioctl(f, kSetIr, &ir), 0);
            on = true;
        }
        venc_send_frame_info s = frame(src, 0);
        s.ex.frame_type = c.frame_type;
        sim_printk_clear();
        EXPECT_EQ(send(f, s, kSendEx), c.want);
        EXPECT_TRUE(logged(c.line));
    }
    const venc_chn_ctx *x = SIM_EXPORT(venc_chn_record)(4);
    ASSERT_NE(x, nullptr);
    ASSERT_NE(x->pics, nullptr);
    EXPECT_EQ(x->pics->busy_q.len, 0u);
    hold265(4, false);
    close_chn(*proc_, f);
}

// A 1920 x 1080 H.264 channel in QP-map mode: pictures of another size
// are refused, bigger or smaller. The QP map of a frame is
// ceil(1920 / 512) x 32 x ceil(1080 / 16) = 4 x 32 x 68 = 8704 bytes of the
// process's device-shared memory. A map whose last byte is the buffer's
// last is taken and the frame codes; one reaching 16 bytes past the
// buffer, and one in plain process memory, are refused with 0xA0088011.
// On the virtual clock (see VencRoad): a frame of this size outlasts the
// scheduler's watchdog on a loaded host or under emulation.
class VencQpMap1080p : public VencRoad {
protected:
    VencQpMap1080p() { real_time_ = false; }
};
TEST_F(VencQpMap1080p, TheQpMapOfA1080pFrameIs8704Bytes)
{
    const unsigned w = 1920, h = 1080;
    Pictures src = pictures("testsrc2", w, h, 1);
    venc_chn_attr a = attr(w, h, 0, 2000);
    a.rc[0] = 7;  // QPMAP: gop, statistics time, frame rates
    a.rc[5] = 0;
    struct file *f = open_chn(*proc_, 5, a);
    ASSERT_NE(f, nullptr);
    constexpr size_t kMap = 4 * 32 * 68, kBuf = 3 * 4096;
    mediatest::SharePool::Buf map = pool_.map(*proc_, kBuf);
    ASSERT_NE(map.uva, 0u);
    if (map.host)
        memset(map.host, 30, kBuf);  // QP 30 everywhere
    u8 *plain = proc_->alloc(kBuf);
    struct Case {
        const char *what;
        u64 addr;
        long want;
    };
    // The picture must have the channel's size.
    const struct {
        u32 w, h;
        const char *line;
    } sizes[] = {
        {1920, 1088, "src pic is bigger than chnl,src(1920,1088),chnl(1920,1080)"},
        {1920, 1072, "src pic is small,lost this frame,src(1920,1072),venc(1920,1080)"},
        {1904, 1080, "src pic is small,lost this frame,src(1904,1080),venc(1920,1080)"},
    };
    for (const auto &z : sizes) {
        SCOPED_TRACE(z.line);
        venc_send_frame_info s = frame(src, 0);
        s.frame.width = z.w;
        s.frame.height = z.h;
        s.ex.frame_type = 1;
        sim_printk_clear();
        EXPECT_EQ(send(f, s, kSendEx), E(0xA0088003));
        EXPECT_TRUE(logged(z.line));
    }
    const Case cases[] = {
        {"16 bytes past the buffer", map.uva + kBuf - kMap + 16, E(kBadAddr)},
        {"plain process memory", (u64)(uintptr_t)plain, E(kBadAddr)},
        {"the last 8704 bytes of the buffer", map.uva + kBuf - kMap, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        venc_send_frame_info s = frame(src, 0);
        s.ex.frame_type = 1;
        s.ex.qp_map_valid = 1;
        s.ex.qp_map_phy_addr = c.addr;
        EXPECT_EQ(send(f, s, kSendEx), c.want);
    }
    std::string stream;
    ASSERT_EQ(fetch_frame(f, stream, nullptr, 60000), 0);
    EXPECT_EQ(decode(stream).size(), src.fsz);
    close_chn(*proc_, f);
}

// Frame-rate control of the intake with source rate S and target rate T
// (the channel's words, which rate control's own frame-rate control
// leaves at -1 in this system and the test sets): a dropped frame's send
// returns 0 and queues nothing; the frames kept come out in order.
TEST_F(VencRoad, FrameRateControlKeepsTheTargetShare)
{
    const unsigned w = 176, h = 144, n = 8;
    Pictures src = pictures("testsrc2", w, h, n);
    struct Case {
        s32 S, T;
        std::vector<unsigned> kept;  // the pictures (of time references 2, 4, ...) coded
    };
    const Case cases[] = {
        {30, 15, {1, 3, 5, 7}},
        {30, 10, {2, 5}},
        {25, 30, {0, 1, 2, 3, 4, 5, 6, 7}},
        {-1, -1, {0, 1, 2, 3, 4, 5, 6, 7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.S) + " to " + std::to_string(c.T));
        struct file *f = open_chn(*proc_, 6, attr(w, h), false);
        ASSERT_NE(f, nullptr);
        auto *x = const_cast<venc_chn_ctx *>(SIM_EXPORT(venc_chn_record)(6));
        ASSERT_NE(x, nullptr);
        x->src_frame_rate = c.S;
        x->dst_frame_rate = c.T;
        s32 cnt = -1;
        ASSERT_EQ(proc_->ioctl(f, kStart, &cnt), 0);
        std::vector<unsigned> kept;
        std::string stream;
        for (unsigned k = 0; k < n; k++) {
            SCOPED_TRACE(k);
            // The intake decides at the send: a dropped frame is counted
            // there and leaves nothing to fetch; a kept one is coded.
            const u32 drops = x->cnt.frc_drop;
            ASSERT_EQ(send(f, frame(src, k)), 0);
            if (x->cnt.frc_drop != drops)
                continue;
            std::vector<venc_stream_pack> packs;
            GetRec g;
            ASSERT_EQ(get(f, packs, g, 30000), 0);
            ASSERT_FALSE(packs.empty());
            kept.push_back((unsigned)(packs[0].pts / 1000));
            for (const venc_stream_pack &p : packs)
                stream += user_bytes(*proc_, p.addr + p.pack_offset, p.len - p.pack_offset);
            ASSERT_EQ(put(f, packs), 0);
        }
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(x->cnt.frc_drop, n - (u32)c.kept.size());
        EXPECT_EQ(decode(stream).size(), src.fsz * c.kept.size());
        close_chn(*proc_, f);
    }
}

// Six pictures queued and not started: a seventh send waiting for ever
// (-1) ends with -512 when a signal reaches the sending thread, queues
// nothing, and the channel goes on with the six.
TEST_F(VencRoad, ASignalEndsASendWaitingForRoom)
{
    const unsigned w = 176, h = 144;
    const s32 chn = 8;
    Pictures src = pictures("mandelbrot", w, h, 7);
    struct file *f = open_chn(*proc_, chn, attr(w, h));
    ASSERT_NE(f, nullptr);
    hold(chn, true);
    for (unsigned k = 0; k < 6; k++)
        ASSERT_EQ(send(f, frame(src, k)), 0) << k;
    std::unique_ptr<BlockedSend> sender = blocked_send(f, frame(src, 6, -1));
    ASSERT_TRUE(sender->blocked());
    sim_signal_task(sender->task(), SIGINT);
    ASSERT_TRUE(sender->returned());
    EXPECT_EQ(sender->result(), -512);
    const venc_chn_ctx *x = SIM_EXPORT(venc_chn_record)(chn);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->pics->busy_q.len, 6u);
    hold(chn, false);
    std::string stream;
    for (unsigned k = 0; k < 6; k++)
        ASSERT_EQ(fetch_frame(f, stream, nullptr, 30000), 0) << k;
    expect_pictures(src, decode(stream), 6);
    close_chn(*proc_, f);
}

}  // namespace
