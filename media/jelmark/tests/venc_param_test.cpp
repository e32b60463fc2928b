// Codec records through "venc" as a process sets and reads them: the H.265
// VUI, reference parameters, slice split, stream copy and CU prediction
// costs reach the channel's codec and come back from it; each check's
// refusal leaves the previous record in force; the VUI and the copy mode
// show in the stream's parameter sets as ffmpeg reads them.
#include <algorithm>
#include <cstring>

#include "h265e_param_set.h"
#include "venc_h265_fixture.h"
#include "venc_proc_json.h"

namespace {

using namespace venctest;
using vputest::logged;

constexpr u32 kSetRef = 0x400C4511, kGetRef = 0x800C4512, kSetVui264 = 0x401C450D, kGetVui264 = 0x801C450E,
              kSetVui = 0x40204515, kGetVui = 0x80204516, kSetPred = 0x40244521, kGetPred = 0xC0244522,
              kSetSlice = 0x40184523, kGetSlice = 0x80184524, kSetCopy = 0x40084525, kGetCopy = 0x80084526,
              kIdr = 0x4004450A;

// A record as the process holds it: the bytes of the largest record (the
// device copies the command's size).
struct Rec {
    u8 b[36] = {};
    template <typename T>
    static Rec of(const T &v)
    {
        static_assert(sizeof(T) <= sizeof(b), "a record of the table");
        Rec r;
        memcpy(r.b, &v, sizeof(v));
        return r;
    }
};
struct Words9 {
    u32 w[9];
};
struct Words6 {
    u32 w[6];
};
struct Words3 {
    u32 w[3];
};
struct Words2 {
    u32 w[2];
};

constexpr size_t size_of(u32 cmd) { return (cmd >> 16) & 0x3FFF; }

class VencParam : public VencH265Base {
protected:
    VencParam() : VencH265Base(2) {}
    Rec read(struct file *f, u32 get_cmd, long want = 0)
    {
        Rec r;
        EXPECT_EQ(proc_->ioctl(f, get_cmd, &r), want) << std::hex << get_cmd;
        return r;
    }
    static bool same(const Rec &a, const Rec &b, u32 cmd) { return memcmp(a.b, b.b, size_of(cmd)) == 0; }
    // The H.265 VUI the channel holds, with timing information of
    // `units` / `scale`.
    h265e_vui timing_vui(struct file *f, u32 units, u32 scale)
    {
        Rec r = read(f, kGetVui);
        h265e_vui v;
        memcpy(&v, r.b, sizeof(v));
        v.timing_info_present_flag = 1;
        v.num_units_in_tick = units;
        v.time_scale = scale;
        v.num_ticks_poc_diff_one_minus1 = 0;
        return v;
    }
};

static_assert(sizeof(h265e_vui) == 32, "the record of commands 21 and 22");

// Good records round-trip through set and get on a created channel and on
// a running one; every refused record, by the layer's checks or by the
// codec's, leaves the last accepted one in force with its code and line.
TEST_F(VencParam, RecordsRoundTripAndRefusalsKeepTheLastOne)
{
    const unsigned w = 352, h = 288;  // five rows of 64
    Pictures src = pictures("testsrc2", w, h, 3);
    struct file *f = open_chn(*proc_, 3, attr265(w, h, 30), false);
    ASSERT_NE(f, nullptr);
    h265e_vui vui = timing_vui(f, 1001, 30000), bad_vui = vui;
    bad_vui.timing_info_present_flag = 2;
    struct Case {
        const char *what;
        u32 set, get;
        Rec rec;
        long want;
        const char *line;  // logged with a refusal
    };
    const u32 i15[8] = {15, 15, 15, 15, 15, 15, 15, 15};
    auto pred = [&](u32 mode, u32 at, u32 v) {
        Words9 p = {{mode}};
        memcpy(&p.w[1], i15, sizeof(i15));
        if (at)
            p.w[at] = v;
        return Rec::of(p);
    };
    const Case cases[] = {
        {"vui", kSetVui, kGetVui, Rec::of(vui), 0, nullptr},
        {"vui timing flag 2", kSetVui, kGetVui, Rec::of(bad_vui), E(0xA0088003), "set h265 vui param failed"},
        {"ref without prediction", kSetRef, kGetRef, Rec::of(Words3{{1, 0, 0}}), 0, nullptr},
        {"ref base 0", kSetRef, kGetRef, Rec::of(Words3{{0, 0, 1}}), E(0xA0088003), "set ref param failed"},
        {"ref enhance 256", kSetRef, kGetRef, Rec::of(Words3{{1, 256, 1}}), E(0xA0088003), "set ref param failed"},
        {"slice of five rows", kSetSlice, kGetSlice, Rec::of(Words6{{1, 1, 5, 0, 0, 0}}), 0, nullptr},
        {"slice of six rows", kSetSlice, kGetSlice, Rec::of(Words6{{1, 1, 6, 0, 0, 0}}), E(0xA0088003),
         "when set slice split, device:0 chnl:3 type:265 failed"},
        {"slice off", kSetSlice, kGetSlice, Rec::of(Words6{{0, 1, 1, 0, 0, 0}}), 0, nullptr},
        {"copy every 10", kSetCopy, kGetCopy, Rec::of(Words2{{1, 10}}), 0, nullptr},
        {"copy every 11", kSetCopy, kGetCopy, Rec::of(Words2{{1, 11}}), E(0xA0088003),
         "set stream copy interval(11) is larger than max(10)"},
        {"copy_en 2", kSetCopy, kGetCopy, Rec::of(Words2{{2, 0}}), E(0xA0088003),
         "set stream copy copy_en(2) should be QM_TRUE or QM_FALSE"},
        {"copy off, interval not looked at", kSetCopy, kGetCopy, Rec::of(Words2{{0, 50}}), 0, nullptr},
        {"prediction at 15", kSetPred, kGetPred, pred(1, 0, 0), 0, nullptr},
        {"inter8_cost 16", kSetPred, kGetPred, pred(1, 8, 16), E(0xA0088003), "inter8_cost 16 should be [0 15]"},
        {"intra32_cost 16", kSetPred, kGetPred, pred(1, 1, 16), E(0xA0088003), "intra32_cost 16 should be [0 15]"},
        {"pred_mode 2", kSetPred, kGetPred, pred(2, 0, 0), E(0xA0088003), "pred_mode(2) is illegal"},
        {"costs not looked at in mode 0", kSetPred, kGetPred, pred(0, 1, 99), 0, nullptr},
    };
    for (bool running : {false, true}) {
        SCOPED_TRACE(running ? "running" : "created");
        if (running) {
            s32 n = -1;
            ASSERT_EQ(proc_->ioctl(f, kStart, &n), 0);
            (void)encode(f, src, 2, 1, true);
        }
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            Rec before = read(f, c.get);
            sim_printk_clear();
            Rec r = c.rec;
            EXPECT_EQ(proc_->ioctl(f, c.set, &r), c.want);
            Rec after = read(f, c.get);
            if (c.want == 0) {
                EXPECT_TRUE(same(after, c.rec, c.set));
            } else {
                EXPECT_TRUE(same(after, before, c.set));
                EXPECT_TRUE(logged(c.line));
            }
        }
    }
    // The pictures still code after the changes.
    std::string stream;
    ASSERT_EQ(send(f, frame(src, 2, 5000, 1)), 0);
    ASSERT_EQ(fetch(f, true, stream), 0);
    EXPECT_FALSE(stream.empty());
    close_chn(*proc_, f);
}

// Each record on a channel of the other payload: the H.265 VUI on an
// H.264 channel and the H.264 VUI on an H.265 one are not supported; the
// H.264 module has no slots for slice split, stream copy, reference
// parameters and prediction costs, which is said (0xA0088010) rather than
// answered with a success that set nothing; the layer's own checks of the
// stream-copy and prediction records still come first.
TEST_F(VencParam, RecordsOnAChannelOfTheOtherPayload)
{
    struct file *f264 = open_chn(*proc_, 4, attr(176, 144), false);
    ASSERT_NE(f264, nullptr);
    struct file *f265 = open_chn(*proc_, 5, attr265(176, 144, 30), false);
    ASSERT_NE(f265, nullptr);
    Rec zero;
    struct Case {
        const char *what;
        struct file *f;
        u32 cmd;
        Rec rec;
        long want;
        const char *line;
    };
    const Case cases[] = {
        {"h265 vui set on h264", f264, kSetVui, zero, E(0xA0088008), "illegal set_h265_vui call in non-H265 chnl!"},
        {"h265 vui get on h264", f264, kGetVui, zero, E(0xA0088008), "illegal get_h265_vui call in non-H265 chnl!"},
        {"h264 vui set on h265", f265, kSetVui264, zero, E(0xA0088008), "illegal set_h264_vui call in non-H264 chnl!"},
        {"h264 vui get on h265", f265, kGetVui264, zero, E(0xA0088008), "illegal get_h264_vui call in non-H264 chnl!"},
        {"slice set", f264, kSetSlice, Rec::of(Words6{{0, 1, 1, 0, 0, 0}}), E(0xA0088010), "h264e module not loaded"},
        {"slice get", f264, kGetSlice, zero, E(0xA0088010), "h264e module not loaded"},
        {"copy set", f264, kSetCopy, Rec::of(Words2{{1, 2}}), E(0xA0088010), "h264e module not loaded"},
        {"copy checked first", f264, kSetCopy, Rec::of(Words2{{1, 11}}), E(0xA0088003), "is larger than max(10)"},
        {"ref set", f264, kSetRef, Rec::of(Words3{{1, 0, 1}}), E(0xA0088010), "h264e module not loaded"},
        {"ref get", f264, kGetRef, zero, E(0xA0088010), "h264e module not loaded"},
        {"pred set", f264, kSetPred, zero, E(0xA0088010), "h264e module not loaded"},
        {"pred checked first", f264, kSetPred, Rec::of(Words2{{3, 0}}), E(0xA0088003), "pred_mode(3) is illegal"},
        {"pred get", f264, kGetPred, zero, E(0xA0088010), "h264e module not loaded"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim_printk_clear();
        Rec r = c.rec;
        EXPECT_EQ(proc_->ioctl(c.f, c.cmd, &r), c.want);
        EXPECT_TRUE(logged(c.line));
    }
    // The stored stream copy of a channel that never set one, and after a
    // refused set.
    Rec got = read(f264, kGetCopy);
    EXPECT_TRUE(same(got, zero, kGetCopy));
    close_chn(*proc_, f264);
    close_chn(*proc_, f265);
    // A destroyed channel: not created.
    struct file *g = proc_->open("/dev/venc");
    ASSERT_NE(g, nullptr);
    for (u32 cmd : {kSetVui, kGetVui, kSetRef, kGetRef, kSetSlice, kGetSlice, kSetCopy, kGetCopy, kSetPred, kGetPred}) {
        SCOPED_TRACE(cmd);
        Rec r;
        EXPECT_EQ(proc_->ioctl(g, cmd, &r), E(VENC_ERR_UNEXIST));
    }
    proc_->close(g);
}

// The VUI and the copy mode the codec took show in the stream: timing
// information in the SPS of the first IDR; a new VUI on the running
// channel in the SPS of the IDR asked for after it; stream copy on makes
// the next group's SPS carry two short-term sets. The pictures decode
// within the floors.
TEST_F(VencParam, TheCodecsParameterSetsCarryTheRecords)
{
    const unsigned w = 352, h = 288, n = 8;
    Pictures src = pictures("testsrc2", w, h, n);
    struct file *f = open_chn(*proc_, 6, attr265(w, h, 30, 0, 1, 30), false);
    ASSERT_NE(f, nullptr);
    h265e_vui v = timing_vui(f, 1001, 30000);
    ASSERT_EQ(proc_->ioctl(f, kSetVui, &v), 0);
    s32 cnt = -1;
    ASSERT_EQ(proc_->ioctl(f, kStart, &cnt), 0);
    std::string stream = encode(f, src, 4, 1, true);
    std::vector<bool> copied(4, false);
    v = timing_vui(f, 1, 60);
    ASSERT_EQ(proc_->ioctl(f, kSetVui, &v), 0);
    Words2 copy = {{1, 2}};
    ASSERT_EQ(proc_->ioctl(f, kSetCopy, &copy), 0);
    u32 instant = 1;
    ASSERT_EQ(proc_->ioctl(f, kIdr, &instant), 0);
    for (unsigned k = 4; k < n; k++) {
        SCOPED_TRACE(k);
        ASSERT_EQ(send(f, frame(src, k, 5000, 1)), 0);
        ASSERT_EQ(fetch(f, true, stream), 0);
        copied.push_back(fetch_copy(f, stream));
    }
    auto tr = mediatest::hevc_trace(stream);
    const std::vector<long> timing = tr["vui_timing_info_present_flag"], units = tr["vui_num_units_in_tick"],
                            scale = tr["vui_time_scale"], sets = tr["num_short_term_ref_pic_sets"];
    // ffmpeg traces the first parameter sets twice (as the stream's
    // extradata and in the first packet): the first and the last SPS are
    // the two the records gave.
    ASSERT_GE(units.size(), 2u);
    ASSERT_EQ(timing.size(), units.size());
    ASSERT_EQ(scale.size(), units.size());
    ASSERT_EQ(sets.size(), units.size());
    EXPECT_EQ(timing.front(), 1);
    EXPECT_EQ(units.front(), 1001);
    EXPECT_EQ(scale.front(), 30000);
    EXPECT_NE(sets.front(), 2);
    EXPECT_EQ(timing.back(), 1);
    EXPECT_EQ(units.back(), 1);
    EXPECT_EQ(scale.back(), 60);
    EXPECT_EQ(sets.back(), 2);
    EXPECT_NE(std::count(copied.begin(), copied.end(), true), 0) << "the copy mode makes copies";
    expect_decoded(src, originals(mediatest::hevc_decode_ffmpeg(stream), copied, src.fsz), n, "ffmpeg");
    close_chn(*proc_, f);
}

// The proc entry "venc" with an H.265 channel, as the golden formats it
// from what the test did: the channel's payload, its pictures and packs
// and the stream copy it set.
TEST_F(VencParam, ProcShowsAnH265ChannelAsTheGoldenDoes)
{
    SIM_EXPORT(venc_set_abnormal_task_threshold)(50000);
    SIM_EXPORT(venc_reset_abnormal_task_record)();
    const unsigned w = 176, h = 144, n = 3;
    const s32 chn = 11;
    Pictures src = pictures("smptebars", w, h, n, "nv21");
    struct file *f = open_chn(*proc_, chn, attr265(w, h, 30));
    ASSERT_NE(f, nullptr);
    Words2 copy = {{1, 3}};
    ASSERT_EQ(proc_->ioctl(f, kSetCopy, &copy), 0);
    ProcDid d = {chn, chn, w, h, 0, 0, 0, 0, 0, (u32)proc_->task()->tgid, VENC_PT_H265, 2, {1, 3}};
    for (unsigned k = 0; k < n; k++) {
        SCOPED_TRACE(k);
        ASSERT_EQ(send(f, frame(src, k, 5000, 2)), 0);
        std::vector<venc_stream_pack> packs;
        std::string stream;
        ASSERT_EQ(fetch(f, true, stream, &packs), 0);
        d.frames++;
        // A copy the channel made follows its frame as a frame of its own;
        // the look for it is one more get.
        (void)fetch_copy(f, stream, &packs);
        d.extra_gets++;
        d.packs += (u32)packs.size();
        d.last_addr = src.buf.uva + k * src.fsz;
        d.last_pts = 1000ull * k;
    }
    // The scheduler's queries stop: the counters stand still.
    auto sched = [&](bool hold) {
        auto fn = media_slot(QM_ID_CHNL, hold ? CHNL_STOP_SCHEDULE : CHNL_RESUME_SCHEDULE,
                             static_cast<u32 (*)(u32, s32, u32)>(nullptr));
        EXPECT_EQ(fn(VENC_SCHED_TYPE_H265, chn, 0), 0u);
    };
    sched(true);
    std::string text = read_file("/proc/umap/venc");
    EXPECT_EQ(text, proc_golden(proc_state_json({proc_chn_json(d)})));
    sched(false);
    EXPECT_NE(text.find("      11     176     144   265        Y"), std::string::npos) << text;
    EXPECT_NE(text.find("\n      11              1              3\n"), std::string::npos) << "the stream copy";
    close_chn(*proc_, f);
    EXPECT_EQ(read_file("/proc/umap/venc"), proc_golden(proc_state_json({})));
}

}  // namespace
