// Changes of a running H.264 channel as a process makes them: the attribute
// (commands 23 and 24) with its refusals, a new QP taking effect on the next
// frames, a new picture size restarting the stream (ffmpeg decodes the new
// size) and keeping the reception state, a codec refusal leaving the old
// attribute in force, the scheduling priority (commands 31 and 32) and the
// regions of interest (11 and 12).
#include "venc_road_fixture.h"
// After the test framework's headers.
#include "venc_internal.h"

namespace {

using venctest::E;
using venctest::VencRoad;

constexpr u32 kSetAttr = 0x40744517, kGetAttr = 0xC0744518, kSetParam = 0x402C451F, kGetParam = 0xC02C4520;
constexpr u32 kGetRoi = 0xC020450B, kSetRoi = 0x4020450C;

class VencAttr : public VencRoad {
protected:
    long set_attr(struct file *f, venc_chn_attr a) { return proc_->ioctl(f, kSetAttr, &a); }
    venc_chn_attr get_attr(struct file *f)
    {
        venc_chn_attr a = {};
        EXPECT_EQ(proc_->ioctl(f, kGetAttr, &a), 0);
        return a;
    }
    // Sends pictures k0 .. k0 + n - 1 of `p` (time references going on from
    // `tr0`) and fetches each frame; the bytes of every frame are listed.
    std::vector<size_t> frames(struct file *f, const Pictures &p, unsigned k0, unsigned n, std::string &stream,
                               unsigned tr0 = 0)
    {
        std::vector<size_t> sizes;
        for (unsigned k = k0; k < k0 + n; k++) {
            venc_send_frame_info s = frame(p, k % p.n);
            s.frame.time_ref = 2 * (tr0 + k) + 2;
            EXPECT_EQ(send(f, s), 0) << k;
            size_t before = stream.size();
            EXPECT_EQ(fetch_frame(f, stream), 0) << k;
            sizes.push_back(stream.size() - before);
        }
        return sizes;
    }
    static double mean(const std::vector<size_t> &v, size_t from = 0)
    {
        double s = 0;
        for (size_t i = from; i < v.size(); i++)
            s += (double)v[i];
        return v.size() > from ? s / (double)(v.size() - from) : 0;
    }
    const venc_chn_ctx *record(s32 chn) { return SIM_EXPORT(venc_chn_record)(chn); }
    // FIXQP with the same QP for I, P and B frames.
    static venc_chn_attr fixqp(u32 w, u32 h, u32 qp)
    {
        return attr(w, h, qp);
    }
};

TEST_F(VencAttr, RefusedChangesLeaveTheAttributeAsItWas)
{
    const venc_chn_attr base = attr(352, 288, 30);
    struct file *f = open_chn(*proc_, 3, base);
    ASSERT_NE(f, nullptr);
    struct Case {
        const char *name;
        void (*edit)(venc_chn_attr &);
        u32 want;
    } cases[] = {
        {"type", [](venc_chn_attr &a) { a.type = VENC_PT_H265; }, VENC_ERR_NOT_PERM},
        {"maximum width", [](venc_chn_attr &a) { a.max_pic_width = 704; }, VENC_ERR_NOT_PERM},
        {"maximum height", [](venc_chn_attr &a) { a.max_pic_height = 576; }, VENC_ERR_NOT_PERM},
        {"buffer size", [](venc_chn_attr &a) { a.buf_size += 4096; }, VENC_ERR_NOT_PERM},
        {"profile", [](venc_chn_attr &a) { a.profile = 1; }, VENC_ERR_NOT_PERM},
        {"by frame", [](venc_chn_attr &a) { a.by_frame = 0; }, VENC_ERR_NOT_PERM},
        {"shared reference buffer", [](venc_chn_attr &a) { a.codec[0] = 1; }, VENC_ERR_NOT_PERM},
        {"frame buffer ratio", [](venc_chn_attr &a) { a.codec[1] = 70; }, VENC_ERR_NOT_SUPPORT},
        {"wider than the maximum", [](venc_chn_attr &a) { a.pic_width = 368; }, VENC_ERR_ILLEGAL_PARAM},
        {"below the smallest picture", [](venc_chn_attr &a) { a.pic_width = 64; }, VENC_ERR_ILLEGAL_PARAM},
        {"dual-P GOP", [](venc_chn_attr &a) { a.gop[0] = 1; }, VENC_ERR_NOT_SUPPORT},
        {"an H.265 rate-control mode", [](venc_chn_attr &a) { a.rc[0] = 11; }, VENC_ERR_ILLEGAL_PARAM},
        {"QP 52", [](venc_chn_attr &a) { a.rc[4] = 52; }, VENC_ERR_ILLEGAL_PARAM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        venc_chn_attr a = base;
        c.edit(a);
        EXPECT_EQ(set_attr(f, a), E(c.want));
        venc_chn_attr now = get_attr(f);
        EXPECT_EQ(memcmp(&now, &base, sizeof(base)), 0);
    }
    // Without a record, and on a file bound to no channel.
    proc_->enter();
    EXPECT_NE(sim_ioctl(f, kSetAttr, 0), 0);
    struct file *g = proc_->open("/dev/venc");
    ASSERT_NE(g, nullptr);
    EXPECT_NE(set_attr(g, base), 0);
    proc_->close(g);
    // The channel still codes its pictures.
    Pictures src = pictures("testsrc2", 352, 288, 3);
    std::string stream;
    frames(f, src, 0, 3, stream);
    expect_pictures(src, decode(stream), 3);
    close_chn(*proc_, f);
}

TEST_F(VencAttr, ANewQpTakesEffectWithoutAStop)
{
    Pictures src = pictures("testsrc2", 352, 288, 6);
    struct file *f = open_chn(*proc_, 1, fixqp(352, 288, 20));
    ASSERT_NE(f, nullptr);
    std::string stream;
    std::vector<size_t> fine = frames(f, src, 0, 6, stream);
    u32 encoded = record(1)->cnt.encoded;
    EXPECT_EQ(set_attr(f, fixqp(352, 288, 51)), 0);
    EXPECT_EQ(get_attr(f).rc[5], 51u);
    EXPECT_EQ(record(1)->cnt.encoded, encoded) << "the same size does not restart the channel";
    std::vector<size_t> coarse = frames(f, src, 0, 6, stream, 6);
    EXPECT_LT(mean(coarse, 1), 0.7 * mean(fine, 1)) << "P frames at QP 51 against QP 20";
    // The stream stays one stream.
    std::string dec = decode(stream);
    EXPECT_EQ(dec.size(), src.fsz * 12);
    close_chn(*proc_, f);
}

// A new picture size: the queued pictures of the old size are lost and
// counted, the stream restarts with the new size, and the channel receives
// as it did before the change.
TEST_F(VencAttr, ANewPictureSizeRestartsTheStream)
{
    Pictures big = pictures("testsrc2", 352, 288, 4);
    Pictures small = pictures("mandelbrot", 176, 144, 4);
    venc_chn_attr a = attr(352, 288, 28);
    struct file *f = open_chn(*proc_, 5, a);
    ASSERT_NE(f, nullptr);
    std::string old_stream;
    frames(f, big, 0, 2, old_stream);
    hold(5, true);
    for (unsigned k = 2; k < 4; k++)
        ASSERT_EQ(send(f, frame(big, k)), 0);
    venc_chn_attr b = a;
    b.pic_width = 176;
    b.pic_height = 144;
    ASSERT_EQ(set_attr(f, b), 0);  // the change resumes the channel's scheduling
    venc_chn_attr now = get_attr(f);
    EXPECT_EQ(now.pic_width, 176u);
    EXPECT_EQ(now.pic_height, 144u);
    const venc_chn_ctx *x = record(5);
    EXPECT_EQ(x->res_lost, 2u);
    EXPECT_EQ(x->cnt.encoded, 0u);
    EXPECT_EQ(x->pics->free_q.len, 6u) << "the lost pictures are free again";
    // A picture of the old size no longer fits; the new size codes and
    // decodes on its own.
    EXPECT_NE(send(f, frame(big, 0)), 0);
    std::string stream;
    frames(f, small, 0, 4, stream);
    expect_pictures(small, decode(stream), 4);
    close_chn(*proc_, f);
}

TEST_F(VencAttr, TheReceptionStateSurvivesASizeChange)
{
    Pictures small = pictures("smptebars", 176, 144, 3);
    struct Case {
        const char *name;
        s32 start;      // 0: not started; -1 or a count
        bool accepted;  // a send after the change
    } cases[] = {{"receiving", -1, true}, {"stopped", 0, false}, {"counted", 2, true}};
    s32 chn = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        venc_chn_attr a = attr(352, 288, 30);
        struct file *f = open_chn(*proc_, chn, a, false);
        ASSERT_NE(f, nullptr);
        if (c.start != 0) {
            s32 n = c.start;
            ASSERT_EQ(proc_->ioctl(f, venctest::kStart, &n), 0);
        }
        a.pic_width = 176;
        a.pic_height = 144;
        ASSERT_EQ(set_attr(f, a), 0);
        const venc_chn_ctx *x = record(chn);
        EXPECT_EQ(x->receiving, c.start != 0 ? 1u : 0u);
        EXPECT_EQ(x->snapshot, c.start > 0 ? 1u : 0u);
        long r = send(f, frame(small, 0));
        if (c.accepted) {
            EXPECT_EQ(r, 0);
            std::string stream;
            EXPECT_EQ(fetch_frame(f, stream), 0);
        } else {
            EXPECT_EQ(r, E(VENC_ERR_NOT_PERM));
        }
        if (c.start > 0) {
            EXPECT_EQ(x->frames_left_recv, 1u) << "the count goes on";
        }
        close_chn(*proc_, f);
        chn++;
    }
}

// The codec refuses the new attribute after rate control took it: rate
// control gets the old one back, so the next frames keep the old QP.
u32 refuse_attr(s32, const venc_chn_attr *, const u32 *, u32) { return 0xA00A8003u; }

TEST_F(VencAttr, ACodecRefusalKeepsTheOldAttributeInForce)
{
    Pictures src = pictures("testsrc2", 352, 288, 6);
    struct file *f = open_chn(*proc_, 2, fixqp(352, 288, 20));
    ASSERT_NE(f, nullptr);
    std::string stream;
    std::vector<size_t> fine = frames(f, src, 0, 6, stream);
    void **t = (void **)SIM_EXPORT(cmpi_get_module_func_by_id)(QM_ID_H264E);
    ASSERT_NE(t, nullptr);
    void *keep = t[H264E_SET_CHN_ATTR];
    t[H264E_SET_CHN_ATTR] = (void *)refuse_attr;
    long r = set_attr(f, fixqp(352, 288, 51));
    t[H264E_SET_CHN_ATTR] = keep;
    EXPECT_EQ(r, E(VENC_ERR_ILLEGAL_PARAM));
    EXPECT_EQ(get_attr(f).rc[5], 20u);
    std::vector<size_t> still = frames(f, src, 0, 6, stream, 6);
    EXPECT_GT(mean(still, 1), 0.9 * mean(fine, 1)) << "the P frames keep QP 20";
    EXPECT_EQ(set_attr(f, fixqp(352, 288, 51)), 0);
    std::vector<size_t> coarse = frames(f, src, 0, 6, stream, 12);
    EXPECT_LT(mean(coarse, 1), 0.7 * mean(fine, 1));
    close_chn(*proc_, f);
}

// The channel parameter record (44 bytes): colour-to-grey, priority, more.
struct ParamRec {
    u32 w[11];
};

TEST_F(VencAttr, PriorityOfTheChannelsTasks)
{
    struct file *f = open_chn(*proc_, 4, attr(176, 144, 30));
    ASSERT_NE(f, nullptr);
    ParamRec rec = {};
    ASSERT_EQ(proc_->ioctl(f, kGetParam, &rec), 0);
    EXPECT_EQ(rec.w[1], 0u);
    struct {
        u32 color2grey, prio;
        long want;
        u32 after;
    } cases[] = {
        {0, 0, 0, 0},                            // the same priority
        {0, 2, E(VENC_ERR_ILLEGAL_PARAM), 0},    // out of range
        {5, 1, 0, 1},                            // grey is not coded here: only the priority is applied
        {0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        ParamRec in = {{c.color2grey, c.prio}};
        EXPECT_EQ(proc_->ioctl(f, kSetParam, &in), c.want) << c.prio;
        ParamRec out = {};
        ASSERT_EQ(proc_->ioctl(f, kGetParam, &out), 0);
        EXPECT_EQ(out.w[1], c.after);
    }
    // Frames still go through at priority 1.
    ParamRec one = {{0, 1}};
    ASSERT_EQ(proc_->ioctl(f, kSetParam, &one), 0);
    Pictures src = pictures("testsrc2", 176, 144, 2);
    std::string stream;
    frames(f, src, 0, 2, stream);
    expect_pictures(src, decode(stream), 2);
    close_chn(*proc_, f);
}

// Regions of interest on a CIF channel: each check refuses with 0xA0088003
// and stores nothing; a disabled region passes unchecked; a region set goes
// into the I, P/B and VI sets alike and the proc entry lists all three.
TEST_F(VencAttr, RegionsOfInterest)
{
    struct file *f = open_chn(*proc_, 6, attr(352, 288, 30));
    ASSERT_NE(f, nullptr);
    const venc_roi_region base = {3, 1, 0, -4, 32, 48, 64, 80};
    struct Case {
        const char *name;
        void (*edit)(venc_roi_region &);
    } refused[] = {
        {"enable 2", [](venc_roi_region &r) { r.enable = 2; }},
        {"absolute flag 2", [](venc_roi_region &r) { r.is_abs_qp = 2; }},
        {"index 8", [](venc_roi_region &r) { r.index = 8; }},
        {"relative QP -52", [](venc_roi_region &r) { r.qp = -52; }},
        {"absolute QP -1", [](venc_roi_region &r) { r.is_abs_qp = 1; r.qp = -1; }},
        {"absolute QP 52", [](venc_roi_region &r) { r.is_abs_qp = 1; r.qp = 52; }},
        {"width not a multiple of 16", [](venc_roi_region &r) { r.width = 72; }},
        {"start not a multiple of 16", [](venc_roi_region &r) { r.start_y = 40; }},
        {"width 0", [](venc_roi_region &r) { r.width = 0; }},
        {"wider than the picture", [](venc_roi_region &r) { r.start_x = 0; r.width = 368; }},
        {"negative start", [](venc_roi_region &r) { r.start_x = -16; }},
        {"start at the picture's edge", [](venc_roi_region &r) { r.start_y = 288; r.height = 16; }},
        {"beyond the picture", [](venc_roi_region &r) { r.start_x = 320; r.width = 64; }},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        venc_roi_region r = base;
        c.edit(r);
        EXPECT_EQ(proc_->ioctl(f, kSetRoi, &r), E(VENC_ERR_ILLEGAL_PARAM));
        venc_roi_region got = {};
        got.index = r.index < 8 ? r.index : 3u;
        ASSERT_EQ(proc_->ioctl(f, kGetRoi, &got), 0);
        EXPECT_EQ(got.enable, 0u) << "nothing stored";
    }
    venc_roi_region off = {5, 0, 0, 99, 3, 5, 7, 9};  // disabled: not checked
    EXPECT_EQ(proc_->ioctl(f, kSetRoi, &off), 0);
    venc_roi_region got = {};
    got.index = 5;
    ASSERT_EQ(proc_->ioctl(f, kGetRoi, &got), 0);
    EXPECT_EQ(memcmp(&got, &off, sizeof(off)), 0);
    venc_roi_region r = base;
    ASSERT_EQ(proc_->ioctl(f, kSetRoi, &r), 0);
    venc_roi_region last = {7, 1, 1, 20, 320, 272, 32, 16};  // the bottom-right corner
    ASSERT_EQ(proc_->ioctl(f, kSetRoi, &last), 0);
    got = {};
    got.index = 3;
    ASSERT_EQ(proc_->ioctl(f, kGetRoi, &got), 0);
    EXPECT_EQ(memcmp(&got, &base, sizeof(base)), 0);
    got = {};
    got.index = 9;
    EXPECT_EQ(proc_->ioctl(f, kGetRoi, &got), E(VENC_ERR_ILLEGAL_PARAM));
    EXPECT_EQ(record(6)->roi_used, 1u);
    std::string text = read_file("/proc/umap/venc");
    for (const char *set : {"I", "P/B", "VI"}) {
        char line[160];
        snprintf(line, sizeof(line), "%7u%10s%10u%10s%10s%6d%10u%10u%10d%10d\n", 6u, set, 3u, "Y", "N", -4, 64u, 80u,
                 32, 48);
        EXPECT_NE(text.find(line), std::string::npos) << set << "\n" << text;
        snprintf(line, sizeof(line), "%7u%10s%10u%10s%10s%6d%10u%10u%10d%10d\n", 6u, set, 7u, "Y", "Y", 20, 32u, 16u,
                 320, 272);
        EXPECT_NE(text.find(line), std::string::npos) << set;
    }
    EXPECT_EQ(text.find("        5         Y"), std::string::npos) << "a disabled region is not listed";
    // The channel still codes with its regions set.
    Pictures src = pictures("testsrc2", 352, 288, 2);
    std::string stream;
    frames(f, src, 0, 2, stream);
    expect_pictures(src, decode(stream), 2);
    close_chn(*proc_, f);
    // A channel made again starts without regions.
    f = open_chn(*proc_, 6, attr(352, 288, 30));
    ASSERT_NE(f, nullptr);
    got = {};
    got.index = 3;
    ASSERT_EQ(proc_->ioctl(f, kGetRoi, &got), 0);
    EXPECT_EQ(got.enable, 0u);
    close_chn(*proc_, f);
}

}  // namespace

// Module parameters (commands 27 and 28) through a record in the process's
// memory: the H.264 encoder's are set and read back, the layer's own are
// only checked, and the refusals come with their codes.
namespace {

constexpr u32 kSetModParam = 0x4010451B, kGetModParam = 0xC010451C;

struct ModParamCmd {
    u64 addr;
    u32 dev_id;
    u32 rsv;
};

TEST_F(VencAttr, ModuleParametersOfTheLayerAndTheCodecs)
{
    u8 *area = proc_->alloc(28);
    ASSERT_NE(area, nullptr);
    ModParamCmd cmd = {(u64)(uintptr_t)area, 0, 0};
    auto word = [&](u32 i) {
        u32 v;
        memcpy(&v, area + 4 * (i + 1), 4);
        return v;
    };
    struct file *f = proc_->open("/dev/venc");
    ASSERT_NE(f, nullptr);
    auto call = [&](u32 command, std::vector<u32> words) {
        words.resize(7, 0);
        memcpy(area, words.data(), 28);
        return proc_->ioctl(f, command, &cmd);
    };
    // The layer's words start at 0; the H.264 encoder's at its defaults.
    ASSERT_EQ(call(kGetModParam, {1, 7, 7}), 0);
    EXPECT_EQ(word(0), 0u);
    EXPECT_EQ(word(1), 0u);
    ASSERT_EQ(call(kGetModParam, {2}), 0);
    EXPECT_EQ(word(0), 1u);
    EXPECT_EQ(word(1), 1024u);
    // A change of the H.264 encoder's reads back; an illegal one is refused
    // with the encoder's code under this module.
    ASSERT_EQ(call(kSetModParam, {2, 0, 1024}), 0);
    ASSERT_EQ(call(kGetModParam, {2}), 0);
    EXPECT_EQ(word(0), 0u);
    long bad = call(kSetModParam, {2, 2, 1024});
    EXPECT_NE(bad, 0);
    EXPECT_EQ(((u32)bad & 0x00FF0000u) >> 16, (u32)QM_ID_VENC) << std::hex << bad;
    ASSERT_EQ(call(kSetModParam, {2, 1, 1024}), 0);
    struct Case {
        const char *name;
        u32 command;
        std::vector<u32> words;
        u32 want;
    } cases[] = {
        {"layer unchanged", kSetModParam, {1, 0, 0}, 0},
        {"layer changed on this chip type", kSetModParam, {1, 1, 0}, VENC_ERR_NOT_SUPPORT},
        {"rate control set", kSetModParam, {5}, VENC_ERR_NOT_SUPPORT},
        {"rate control get", kGetModParam, {5}, VENC_ERR_NOT_SUPPORT},
        {"kind 0 set", kSetModParam, {0}, VENC_ERR_ILLEGAL_PARAM},
        {"kind 6 get", kGetModParam, {6}, VENC_ERR_ILLEGAL_PARAM},
        {"H.265 encoder not loaded", kGetModParam, {3}, VENC_ERR_NOT_READY},
        {"JPEG encoder not loaded", kSetModParam, {4}, VENC_ERR_NOT_READY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call(c.command, c.words), c.want ? E(c.want) : 0);
    }
    // A channel of the pair keeps the layer's words as they are.
    struct file *chn = open_chn(*proc_, 2, attr(352, 288, 30));
    ASSERT_NE(chn, nullptr);
    EXPECT_EQ(call(kSetModParam, {1, 1, 0}), E(VENC_ERR_NOT_PERM));
    // A record the process cannot reach.
    cmd.addr = 0;
    EXPECT_EQ(proc_->ioctl(f, kSetModParam, &cmd), E(VENC_ERR(0x15)));
    EXPECT_EQ(proc_->ioctl(f, kGetModParam, &cmd), E(VENC_ERR(0x15)));
}

}  // namespace
