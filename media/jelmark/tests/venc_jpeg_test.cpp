// JPEG pictures through "venc" as a process sends them: the encoder unit's
// fixture with JPEG encoder core models beside the VEDU cores, the JPEG
// encoder module, and pictures (ffmpeg lavfi sources) in the process's
// device-shared memory. Each picture's packs, read from the process's own
// memory at the addresses the packs name, make a file that djpeg decodes
// and that ffmpeg decodes close to the picture sent, in each stream-buffer
// mode: the encoder's ring (0), the process's buffer (1, host-MPI mode)
// and an output buffer with each picture (2).
#include <algorithm>
#include <map>
#include <sstream>

#include <hw/jpege_core.h>
#include <linux/share_pool.h>

#include "venc_jpeg_cores.h"
#include "venc_proc_json.h"

#include "cadwenor.h"
#include "kaspind_vf.h"
#include "marlusk.h"
#include "ruskent.h"
#include "vdevmgr.h"
#include "venc_vf.h"

void vfe_register(u32 mask);

namespace venctest {
namespace {

class VencJpeg : public WithJpegCores<VencRoad> {
protected:
    // What the tests made goes before the modules.
    void TearDown() override
    {
        outs_.clear();
        pool_.release();
        vf_procs_.clear();
        proc_.reset();
        // A VF holds the layer: it goes before the modules.
        for (u32 v : vfs_)
            (void)vf(VDEVMGR_INSTANCE_UNINIT, v, 0, 0);
        vfs_.clear();
        WithJpegCores<VencRoad>::TearDown();
    }

    // Channel `chn` in host-MPI mode with its stream buffer (`len` bytes)
    // in the process's device-shared memory; started.
    struct file *open_hostmpi(s32 chn, const venc_chn_attr &a, size_t len)
    {
        struct file *f = proc_->open("/dev/venc");
        u8 *ua = proc_->alloc(sizeof(a));
        memcpy(ua, &a, sizeof(a));
        ubuf_ = pool_.map(*proc_, len);
        venc_chn_attr_ex ex = {};
        memcpy(ex.mode, "HOSTMPI", 7);
        ex.buf_addr = ubuf_.uva;
        ex.buf_len = (u32)len;
        u8 *ue = proc_->alloc(sizeof(ex));
        memcpy(ue, &ex, sizeof(ex));
        venc_create_rec r = {};
        r.attr_addr = (u64)(uintptr_t)ua;
        r.attr_ex_addr = (u64)(uintptr_t)ue;
        r.event_pid = (u32)proc_->task()->tgid;
        r.chn_id = chn;
        r.user_chn = chn;
        long rc = proc_->ioctl(f, kCreate, &r);
        EXPECT_EQ(rc, 0);
        if (rc != 0)
            return nullptr;
        s32 n = -1;
        EXPECT_EQ(proc_->ioctl(f, kStart, &n), 0);
        return f;
    }
    // The send record of picture k as a JPEG picture (no time reference
    // rule), with an output buffer of `out_len` bytes for mode 2.
    venc_send_frame_info jframe(const Pictures &p, unsigned k, u32 fmt = 1, size_t out_len = 0)
    {
        venc_send_frame_info s = frame(p, k, 5000, fmt);
        s.frame.time_ref = 0;
        if (out_len) {
            outs_.push_back(pool_.map(*proc_, out_len));
            s.out_buf_addr = outs_.back().uva;
            s.out_buf_size = (u32)out_len;
        }
        return s;
    }
    // One picture's file from its packs.
    long fetch_jpeg(struct file *f, std::string &file, std::vector<venc_stream_pack> *out = nullptr)
    {
        file.clear();
        return fetch_frame(f, file, out);
    }
    // djpeg accepts the file and ffmpeg's luma is close to the source.
    void judge(const std::string &file, const Pictures &src, unsigned k, double floor = 34.0)
    {
        ASSERT_GT(file.size(), 4u);
        EXPECT_EQ((uint8_t)file[0], 0xFF);
        EXPECT_EQ((uint8_t)file[1], 0xD8);
        std::string in = temp_file(file.data(), file.size(), ".jpg");
        auto dj = run_tool({"djpeg", "-outfile", "/dev/null", in});
        EXPECT_EQ(dj.status, 0) << dj.err;
        EXPECT_TRUE(dj.err.empty()) << dj.err;
        auto ff = run_tool({"ffmpeg", "-v", "error", "-i", in, "-f", "rawvideo", "-pix_fmt", "gray", "-"});
        unlink(in.c_str());
        ASSERT_EQ(ff.status, 0) << ff.err;
        size_t n = (size_t)src.w * src.h;
        ASSERT_EQ(ff.out.size(), n);
        EXPECT_GE(luma_psnr(src.raw.data() + k * src.fsz, ff.out.data(), n), floor) << k;
    }

    // The record of command 9.
    struct StreamBufs {
        u64 phys[3];
        u64 virt[3];
        u32 len[3];
        u32 payload[3];
        u32 count;
        u32 seq;
    };
    static_assert(sizeof(StreamBufs) == 80, "a wire format");
    StreamBufs bufs(struct file *f)
    {
        StreamBufs b = {};
        EXPECT_EQ(proc_->ioctl(f, kBufAddr, &b), 0);
        return b;
    }

    // The manager creates (or destroys) VF `v` of device 0 with `venc`
    // encoder cores and `jpege` JPEG cores.
    static int vf(int which, u32 v, u32 venc, u32 jpege)
    {
        u8 rec[ESKARN_INSTANCE_SIZE] = {};
        auto put = [&](u32 off, u32 val) { memcpy(rec + off, &val, 4); };
        put(ESKARN_INST_TYPE, DVPP_ESKARN_CLIENT_TYPE);
        put(ESKARN_INST_DEVID, 0);
        put(ESKARN_INST_VFID, v);
        put(ESKARN_INST_CORE_NUM, 1);
        put(ESKARN_INST_TOTAL_CORE_NUM, 4);
        put(ESKARN_INST_AICPU_BITMAP, 0x3);
        put(VENC_INST_JPEGE_CORE_NUM, jpege);
        put(VENC_INST_VENC_CORE_NUM, venc);
        return SIM_EXPORT(vdevmgr_send_record)(DVPP_ESKARN_CLIENT_TYPE, which, rec, sizeof(rec));
    }
    // Creates JPEG channel `chn` as `p` in tandra mode (events to `p`,
    // stream-buffer mode 2); the ioctl's result.
    long create_tandra(UserProcess &p, struct file *f, s32 chn, const venc_chn_attr &a)
    {
        u8 *ua = p.alloc(sizeof(a));
        memcpy(ua, &a, sizeof(a));
        venc_chn_attr_ex ex = {};
        memcpy(ex.mode, "TANDRA", 6);
        u8 *ue = p.alloc(sizeof(ex));
        memcpy(ue, &ex, sizeof(ex));
        venc_create_rec r = {};
        r.attr_addr = (u64)(uintptr_t)ua;
        r.attr_ex_addr = (u64)(uintptr_t)ue;
        r.event_pid = (u32)p.task()->tgid;
        r.chn_id = chn;
        r.user_chn = chn;
        return p.ioctl(f, kCreate, &r);
    }

    std::vector<u32> vfs_;
    std::vector<std::unique_ptr<UserProcess>> vf_procs_;
    mediatest::SharePool::Buf ubuf_;
    std::vector<mediatest::SharePool::Buf> outs_;
};

// Every stream-buffer mode, NV12 and NV21, several sizes: each picture
// decodes with djpeg, and ffmpeg's luma stays within the floor of the
// picture sent.
TEST_F(VencJpeg, PicturesDecodeInEveryBufferMode)
{
    struct Case {
        u32 mode;
        u32 fmt;
        unsigned w, h;
        const char *src;
    };
    const Case cases[] = {
        {0, 1, 176, 144, "testsrc2"}, {0, 2, 352, 288, "smptebars"}, {1, 1, 176, 144, "mandelbrot"},
        {1, 2, 320, 240, "testsrc2"}, {2, 1, 176, 144, "smptebars"}, {2, 2, 352, 288, "testsrc2"},
    };
    s32 chn = 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " fmt " << c.fmt << " " << c.w << "x" << c.h);
        const unsigned n = 3;
        Pictures src = pictures(c.src, c.w, c.h, n, c.fmt == 1 ? "nv12" : "nv21");
        u32 bs = c.mode == 2 ? 0u : 1u << 20;
        venc_chn_attr a = jattr(c.w, c.h, bs);
        struct file *f = c.mode == 1 ? open_hostmpi(chn, a, bs + (3u << 20)) : open_chn(*proc_, chn, a);
        ASSERT_NE(f, nullptr);
        // Command 9 shows the stream buffer of modes 0 and 1 (mode 1: the
        // process's own), none in mode 2.
        StreamBufs sb = bufs(f);
        EXPECT_EQ(sb.count, c.mode == 2 ? 0u : 1u);
        if (c.mode == 1) {
            EXPECT_TRUE(sb.phys[0] >= ubuf_.uva && sb.phys[0] < ubuf_.uva + bs + (3u << 20)) << std::hex << sb.phys[0];
        }
        size_t out_len = c.mode == 2 ? (size_t)c.w * c.h * 2 + 4096 : 0;
        for (unsigned k = 0; k < n; k++) {
            ASSERT_EQ(send(f, jframe(src, k, c.fmt, out_len)), 0) << k;
            std::string file;
            std::vector<venc_stream_pack> packs;
            ASSERT_EQ(fetch_jpeg(f, file, &packs), 0) << k;
            ASSERT_EQ(packs.size(), 1u);
            EXPECT_EQ(packs[0].is_frame_end, 1u);
            EXPECT_EQ(packs[0].pts, 1000ull * k);
            if (c.mode == 2) {
                EXPECT_EQ(packs[0].addr, outs_.back().uva);  // the caller's own buffer
            }
            judge(file, src, k);
        }
        close_chn(*proc_, f);
        chn++;
    }
}

// Several pictures queued before any is fetched come out in order, each a
// whole file.
TEST_F(VencJpeg, QueuedPicturesComeOutInOrder)
{
    const unsigned w = 176, h = 144, n = 5;
    Pictures src = pictures("testsrc2", w, h, n);
    struct file *f = open_chn(*proc_, 3, jattr(w, h, 2u << 20));
    ASSERT_NE(f, nullptr);
    for (unsigned k = 0; k < n; k++)
        ASSERT_EQ(send(f, jframe(src, k)), 0) << k;
    for (unsigned k = 0; k < n; k++) {
        std::string file;
        std::vector<venc_stream_pack> packs;
        ASSERT_EQ(fetch_jpeg(f, file, &packs), 0) << k;
        EXPECT_EQ(packs[0].pts, 1000ull * k);
        judge(file, src, k);
    }
    close_chn(*proc_, f);
}

// The scheduler's query of a JPEG channel: one task for each picture (a
// picture is a group of its own), however many are queued; none with
// nothing queued; none once reception stopped, with pictures still
// queued. The pictures held back come out in order when scheduling
// resumes.
TEST_F(VencJpeg, TheSchedulerQueryCountsOnePictureAtATime)
{
    const unsigned w = 176, h = 144, n = 3;
    const s32 chn = 9;
    Pictures src = pictures("testsrc2", w, h, n);
    struct file *f = open_chn(*proc_, chn, jattr(w, h, 2u << 20));
    ASSERT_NE(f, nullptr);
    auto ctx_of = media_slot(QM_ID_CHNL, CHNL_GET_CTX_BY_TYPE, static_cast<chnl_ctx *(*)(u32, u32)>(nullptr));
    chnl_ctx *ctx = ctx_of(4, 0);
    ASSERT_NE(ctx, nullptr);
    chn_tcb *t = nullptr;
    for (u32 p = 0; p < CHNL_PRIORITIES && !t; p++)
        t = ctx->task_query_table[p][chn];
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->query_one_frame, nullptr);
    auto query = [&] { return t->query_one_frame(chn, t->ext_info); };
    auto hold_jpeg = [&](bool on) {
        auto fn = media_slot(QM_ID_CHNL, on ? CHNL_STOP_SCHEDULE : CHNL_RESUME_SCHEDULE,
                             static_cast<u32 (*)(u32, s32, u32)>(nullptr));
        EXPECT_EQ(fn(4, chn, 0), 0u);
    };
    hold_jpeg(true);
    EXPECT_EQ(query(), 0);
    for (unsigned k = 0; k < n; k++)
        ASSERT_EQ(send(f, jframe(src, k)), 0) << k;
    EXPECT_EQ(query(), 1);
    int none = 0;
    ASSERT_EQ(proc_->ioctl(f, kStop, &none), 0);
    EXPECT_EQ(query(), 0);
    s32 count = -1;
    ASSERT_EQ(proc_->ioctl(f, kStart, &count), 0);
    EXPECT_EQ(query(), 1);
    hold_jpeg(false);
    for (unsigned k = 0; k < n; k++) {
        std::string file;
        std::vector<venc_stream_pack> packs;
        ASSERT_EQ(fetch_jpeg(f, file, &packs), 0) << k;
        EXPECT_EQ(packs[0].pts, 1000ull * k);
        judge(file, src, k);
    }
    close_chn(*proc_, f);
}

// The send refusals of a JPEG channel, each leaving nothing queued.
TEST_F(VencJpeg, SendRefusals)
{
    const unsigned w = 176, h = 144;
    Pictures src = pictures("testsrc2", w, h, 1);
    struct file *f = open_chn(*proc_, 4, jattr(w, h, 1u << 20));
    ASSERT_NE(f, nullptr);
    struct Case {
        const char *what;
        void (*edit)(venc_send_frame_info &);
        u32 code;
    };
    const Case cases[] = {
        {"format 3", [](venc_send_frame_info &s) { s.frame.pixel_format = 3; }, 0xA0088008},
        {"width 31", [](venc_send_frame_info &s) { s.frame.width = 31; }, 0xA0088003},
        {"odd height", [](venc_send_frame_info &s) { s.frame.height = 143; }, 0xA0088003},
        {"wider than the channel", [](venc_send_frame_info &s) { s.frame.width = 192; }, 0xA0088003},
        {"stride below width", [](venc_send_frame_info &s) { s.frame.stride[0] = 160; }, 0xA0088003},
        {"compressed", [](venc_send_frame_info &s) { s.frame.compress_mode = 1; }, 0xA0088008},
        {"plane beyond its memory", [](venc_send_frame_info &s) { s.frame.stride[0] = s.frame.stride[1] = 1u << 20; },
         kBadAddr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        venc_send_frame_info s = jframe(src, 0);
        c.edit(s);
        EXPECT_EQ(send(f, s), E(c.code));
    }
    std::vector<venc_stream_pack> packs;
    GetRec g;
    EXPECT_EQ(get(f, packs, g, 0), E(kBufEmpty));
    // Nothing was queued: a good picture is the next to come out.
    ASSERT_EQ(send(f, jframe(src, 0)), 0);
    std::string file;
    ASSERT_EQ(fetch_jpeg(f, file), 0);
    judge(file, src, 0);
    close_chn(*proc_, f);
}

// Mode 2 wants an output buffer with each picture, on 16 bytes, inside
// the caller's memory.
TEST_F(VencJpeg, OutputBufferRefusals)
{
    const unsigned w = 176, h = 144;
    Pictures src = pictures("testsrc2", w, h, 1);
    struct file *f = open_chn(*proc_, 5, jattr(w, h, 0));
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(bufs(f).count, 0u);  // mode 2: no stream buffer of the channel
    venc_send_frame_info s = jframe(src, 0, 1, 128 * 1024);
    venc_send_frame_info none = s, odd = s, beyond = s;
    none.out_buf_addr = 0;
    none.out_buf_size = 0;
    odd.out_buf_addr += 8;
    beyond.out_buf_size = 64u << 20;
    EXPECT_EQ(send(f, none), E(0xA0088003));
    EXPECT_EQ(send(f, odd), E(0xA0088003));
    EXPECT_EQ(send(f, beyond), E(kBadAddr));
    ASSERT_EQ(send(f, s), 0);
    std::string file;
    ASSERT_EQ(fetch_jpeg(f, file), 0);
    judge(file, src, 0);
    close_chn(*proc_, f);
}

// A picture whose output buffer is too small is dropped and the process
// hears of it: the get gives a frame of one empty pack with the frame end
// (the error pack), its put is taken, and the next picture, with room,
// decodes. A buffer too small for the header fails at the start, one too
// small for the coded data when the core reports it full.
TEST_F(VencJpeg, DroppedPictureReachesTheUserAsAnErrorPack)
{
    const unsigned w = 352, h = 288;
    Pictures src = pictures("testsrc2", w, h, 2);
    struct Case {
        const char *what;
        size_t small;
    };
    const Case cases[] = {{"header does not fit", 256}, {"coded data does not fit", 4096}};
    s32 chn = 6;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        struct file *f = open_chn(*proc_, chn++, jattr(w, h, 0));
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(send(f, jframe(src, 0, 1, c.small)), 0);
        ASSERT_EQ(send(f, jframe(src, 1, 1, (size_t)w * h * 2 + 4096)), 0);
        std::vector<venc_stream_pack> packs;
        GetRec g;
        ASSERT_EQ(get(f, packs, g), 0);
        ASSERT_EQ(packs.size(), 1u);
        EXPECT_EQ(packs[0].len, 0u);
        EXPECT_EQ(packs[0].is_frame_end, 1u);
        EXPECT_EQ(put(f, packs), 0);
        std::string file;
        ASSERT_EQ(fetch_jpeg(f, file, &packs), 0);
        ASSERT_EQ(packs.size(), 1u);
        EXPECT_EQ(packs[0].pts, 1000ull);
        judge(file, src, 1);
        // Nothing else comes: the dropped picture gave one frame only.
        EXPECT_EQ(get(f, packs, g, 0), E(kBufEmpty));
        close_chn(*proc_, f);
    }
}

// The lines of a proc section: from its title to the next blank line.
static std::vector<std::string> proc_section(const std::string &text, const std::string &title)
{
    std::vector<std::string> out;
    size_t at = text.find(title);
    if (at == std::string::npos)
        return out;
    std::istringstream in(text.substr(text.find('\n', at) + 1));
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line) && !line.empty())
        out.push_back(line);
    return out;
}
static std::vector<long> numbers(const std::string &line)
{
    std::istringstream in(line);
    std::vector<long> v;
    long n;
    while (in >> n)
        v.push_back(n);
    return v;
}

// A thousand pictures through a channel give the channel's average task
// time and start its maximum and minimum again; the proc entry shows them.
TEST_F(VencJpeg, TaskTimesAfterAThousandPictures)
{
    const unsigned w = 64, h = 64;
    Pictures src = pictures("testsrc2", w, h, 1);
    const s32 chn = 7;
    struct file *f = open_chn(*proc_, chn, jattr(w, h, 1u << 20));
    ASSERT_NE(f, nullptr);
    std::string file;
    for (unsigned k = 0; k < 1000; k++) {
        ASSERT_EQ(send(f, jframe(src, 0)), 0) << k;
        ASSERT_EQ(fetch_jpeg(f, file), 0) << k;
    }
    judge(file, src, 0);
    const venc_task_cost_time &t = SIM_EXPORT(venc_get_task_cost_time)()[chn];
    EXPECT_EQ(t.count, 0u);
    EXPECT_EQ(t.max, 0u);
    EXPECT_EQ(t.min, 0u);
    EXPECT_GT(t.avg, 0u);
    auto row = [&](const std::string &text) {
        for (const std::string &l : proc_section(text, "----VENC TASK COST TIME")) {
            std::vector<long> v = numbers(l);
            if (v.size() == 4 && v[0] == chn)
                return v;
        }
        return std::vector<long>();
    };
    std::vector<long> r = row(read_file("/proc/umap/venc"));
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[1], 0);
    EXPECT_EQ(r[2], 0);
    EXPECT_EQ(r[3], (long)t.avg);
    // The next picture is the new maximum and minimum; the average stays.
    ASSERT_EQ(send(f, jframe(src, 0)), 0);
    ASSERT_EQ(fetch_jpeg(f, file), 0);
    EXPECT_EQ(t.count, 1u);
    EXPECT_GT(t.max, 0u);
    EXPECT_EQ(t.min, t.max);
    r = row(read_file("/proc/umap/venc"));
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[1], (long)t.max);
    EXPECT_EQ(r[2], (long)t.min);
    EXPECT_EQ(r[3], (long)t.avg);
    close_chn(*proc_, f);
}

// With the slow-task threshold at 1 us (written through the proc entry)
// every picture is a slow task: one of channel 10, 49 of channel 11 and
// one of channel 12 leave 50 records, the last overwriting channel 10's.
// A task that takes exactly the threshold is none.
TEST_F(VencJpeg, SlowTasksWrapAfterFifty)
{
    const unsigned w = 64, h = 64;
    Pictures src = pictures("testsrc2", w, h, 1);
    ASSERT_GT(sim_write_file("/proc/umap/venc", "time=1\n"), 0);
    ASSERT_EQ(SIM_EXPORT(venc_get_abnormal_task_threshold)(), 1u);
    const struct {
        s32 chn;
        unsigned pictures;
    } runs[] = {{10, 1}, {11, 49}, {12, 1}};
    for (const auto &run : runs) {
        struct file *f = open_chn(*proc_, run.chn, jattr(w, h, 1u << 20));
        ASSERT_NE(f, nullptr);
        std::string file;
        for (unsigned k = 0; k < run.pictures; k++) {
            ASSERT_EQ(send(f, jframe(src, 0)), 0);
            ASSERT_EQ(fetch_jpeg(f, file), 0);
        }
        close_chn(*proc_, f);
    }
    std::vector<std::string> lines =
        proc_section(read_file("/proc/umap/venc"), "----VENC ABNORMAL TASKS(threshold = 1 us");
    ASSERT_EQ(lines.size(), 50u);
    std::map<long, unsigned> per_chn;
    for (size_t i = 0; i < lines.size(); i++) {
        std::vector<long> v = numbers(lines[i]);
        ASSERT_EQ(v.size(), 16u) << lines[i];
        per_chn[v[0]]++;
        EXPECT_EQ(v[1], (long)proc_->task()->tgid);
        EXPECT_EQ(v[3], (long)w);
        EXPECT_EQ(v[4], (long)h);
        EXPECT_EQ(v[5], (long)VENC_PT_JPEG);
        EXPECT_EQ(v[6], 1l << 20);
        long sum = 0;
        for (int k = 8; k < 15; k++)
            sum += v[k];
        EXPECT_EQ(sum, v[7]);  // the intervals make up the total
        EXPECT_GT(v[7], 1);
        EXPECT_EQ(v[15], -1);  // rate control holds no JPEG channel to count re-encodes
        if (i == 0) {
            EXPECT_EQ(v[0], 12) << "the 51st record takes the first place";
        }
    }
    EXPECT_EQ(per_chn[10], 0u);
    EXPECT_EQ(per_chn[11], 49u);
    EXPECT_EQ(per_chn[12], 1u);

    // The threshold itself is not slow; one microsecond more is.
    SIM_EXPORT(venc_reset_abnormal_task_record)();
    venc_task_info info = {13, 1, 0, w, h, VENC_PT_JPEG, 4096};
    u64 kp[8] = {0, 1, 1, 1, 1, 1, 1, 1};
    SIM_EXPORT(venc_record_abnormal_task)(&info, 1, kp);
    EXPECT_EQ(SIM_EXPORT(venc_get_abnormal_task)()[0].w[0], 0xFFFFFFFFu);
    kp[7] = 2;
    SIM_EXPORT(venc_record_abnormal_task)(&info, 2, kp);
    EXPECT_EQ(SIM_EXPORT(venc_get_abnormal_task)()[0].w[0], 13u);
    EXPECT_EQ(SIM_EXPORT(venc_get_abnormal_task)()[0].w[7], 2u);
    ASSERT_GT(sim_write_file("/proc/umap/venc", "time=50000\n"), 0);
}

// The usage of a VF is the ceiling of its cores' rates: while H.264
// frames go through core 0 alone (the others switched off), every
// consistent sample of the 1 s measurement has VF 0's figure equal to the
// rounded-up mean of its three cores' figures, which a busy core alone
// makes differ from the plain mean.
TEST_F(VencJpeg, VfUsageIsTheCeilingOfItsCoresRates)
{
    const unsigned w = 176, h = 144, n = 30;
    Pictures src = pictures("testsrc2", w, h, n);
    ASSERT_GT(sim_write_file("/proc/umap/venc", "VENC_SWITCH=0x1\n"), 0);
    struct file *f = open_chn(*proc_, 8, attr(w, h));
    ASSERT_NE(f, nullptr);
    struct Sample {
        u32 vf;
        u32 core[3];
        bool operator==(const Sample &o) const
        {
            return vf == o.vf && core[0] == o.core[0] && core[1] == o.core[1] && core[2] == o.core[2];
        }
    };
    auto sample = [] {
        Sample s;
        s.vf = SIM_EXPORT(venc_core_usage_rate)(0, 0);
        for (u32 k = 0; k < 3; k++)
            s.core[k] = SIM_EXPORT(venc_single_core_usage_rate)(0, k);
        return s;
    };
    unsigned checked = 0, busy = 0, rounded = 0;
    std::string stream;
    unsigned k = 0;
    for (simtest::deadline d; d.running() && (busy == 0 || rounded == 0); k++) {
        venc_send_frame_info s = frame(src, k % n);
        s.frame.time_ref = 2 * k + 2;
        ASSERT_EQ(send(f, s), 0);
        ASSERT_EQ(fetch_frame(f, stream), 0);
        Sample a = sample(), b = sample();
        if (!(a == b))
            continue;  // the timer ran in between
        u32 sum = a.core[0] + a.core[1] + a.core[2];
        EXPECT_EQ(a.vf, (sum + 2) / 3) << sum;
        checked++;
        busy += sum > 0;
        rounded += sum % 3 != 0;
    }
    EXPECT_GT(checked, 0u);
    EXPECT_GT(busy, 0u);
    EXPECT_GT(rounded, 0u);
    close_chn(*proc_, f);
    EXPECT_GT(sim_write_file("/proc/umap/venc", "VENC_SWITCH=0x7\n"), 0);
}

// The JPEG encoder's quality record through commands 15 and 16: a lower
// quality gives a smaller file that still decodes; the Huffman tables read
// back through command 40 are written back through 39 unchanged; an H.264
// channel refuses them all.
TEST_F(VencJpeg, JpegParametersReachTheEncoder)
{
    constexpr u32 kSetParam = kJpegSetParam, kGetParam = kJpegGetParam, kSetHuff = 0x42744527, kGetHuff = 0x82744528,
                  kCompact = 0x40084529;
    const unsigned w = 176, h = 144;
    Pictures src = pictures("smptebars", w, h, 1);
    struct file *f = open_chn(*proc_, 9, jattr(w, h, 1u << 20));
    ASSERT_NE(f, nullptr);
    JpegQuality q = {};
    ASSERT_EQ(proc_->ioctl(f, kGetParam, &q), 0);
    EXPECT_EQ(q.qfactor, 100);  // the encoder's default
    std::vector<size_t> sizes;
    for (s32 quality : {95, 30}) {
        q.qfactor = quality;
        ASSERT_EQ(proc_->ioctl(f, kSetParam, &q), 0);
        JpegQuality back = {};
        ASSERT_EQ(proc_->ioctl(f, kGetParam, &back), 0);
        EXPECT_EQ(back.qfactor, quality);
        ASSERT_EQ(send(f, jframe(src, 0)), 0);
        std::string file;
        ASSERT_EQ(fetch_jpeg(f, file), 0);
        judge(file, src, 0, quality >= 90 ? 34.0 : 25.0);
        sizes.push_back(file.size());
    }
    EXPECT_LT(sizes[1], sizes[0]);
    // Whole 628-byte records each way: the encoder's tables read, written
    // back and read again as written.
    struct Huff {
        u8 b[628];
    } huff = {}, again = {};
    ASSERT_EQ(proc_->ioctl(f, kGetHuff, &huff), 0);
    EXPECT_NE(std::count(huff.b, huff.b + sizeof(huff.b), 0), (long)sizeof(huff.b)) << "the encoder's tables";
    ASSERT_EQ(proc_->ioctl(f, kSetHuff, &huff), 0);
    ASSERT_EQ(proc_->ioctl(f, kGetHuff, &again), 0);
    EXPECT_EQ(memcmp(huff.b, again.b, sizeof(huff.b)), 0);
    close_chn(*proc_, f);

    struct file *g = open_chn(*proc_, 10, attr(w, h));
    ASSERT_NE(g, nullptr);
    u8 rec[628] = {};
    for (u32 cmd : {kSetParam, kGetParam, kSetHuff, kGetHuff, kCompact})
        EXPECT_EQ(proc_->ioctl(g, cmd, rec), E(0xA0088008)) << std::hex << cmd;
    close_chn(*proc_, g);
}

// The proc entry with a JPEG channel, against the golden: its row in the
// JPEG section (single receive mode, no multi-picture set), its encode
// mode, the counters of its pictures.
TEST_F(VencJpeg, ProcShowsAJpegChannelAsTheGoldenDoes)
{
    SIM_EXPORT(venc_set_abnormal_task_threshold)(50000);
    SIM_EXPORT(venc_reset_abnormal_task_record)();
    const unsigned w = 176, h = 144, n = 3;
    Pictures src = pictures("testsrc2", w, h, n, "nv12");
    struct file *f = open_chn(*proc_, 12, jattr(w, h, 1u << 20));
    ASSERT_NE(f, nullptr);
    ProcDid d = {12, 12, w, h, 0, 0, 0, 0, 0, (u32)proc_->task()->tgid, VENC_PT_JPEG, 1};
    for (unsigned k = 0; k < n; k++) {
        ASSERT_EQ(send(f, jframe(src, k)), 0) << k;
        std::string file;
        std::vector<venc_stream_pack> packs;
        ASSERT_EQ(fetch_jpeg(f, file, &packs), 0) << k;
        d.frames++;
        d.packs += (u32)packs.size();
        d.last_addr = src.buf.uva + k * src.fsz;
        d.last_pts = 1000ull * k;
    }
    // The scheduler's queries stop: the counters stand still.
    auto sched = [&](bool hold) {
        auto fn = media_slot(QM_ID_CHNL, hold ? CHNL_STOP_SCHEDULE : CHNL_RESUME_SCHEDULE,
                             static_cast<u32 (*)(u32, s32, u32)>(nullptr));
        EXPECT_EQ(fn(VENC_SCHED_TYPE_JPEG, 12, 0), 0u);
    };
    sched(true);
    std::string text = read_file("/proc/umap/venc");
    EXPECT_EQ(text, proc_golden(proc_state_json({proc_chn_json(d)})));
    sched(false);
    EXPECT_NE(text.find("      12    Single         0              0              0              0              0\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("      12           1           0           0           0               ALL\n"),
              std::string::npos);
    close_chn(*proc_, f);
    EXPECT_EQ(read_file("/proc/umap/venc"), proc_golden(proc_state_json({})));
}

// A host-MPI channel's stream buffer must hold what its codec lays over it
// for the attribute's buf_size (the codecs take the buffer by its address
// alone): one byte short is refused with 0xA0088011 and leaves no channel
// and no mapping; the exact length is taken.
TEST_F(VencJpeg, HostMpiBufferMustHoldTheStreamBuffer)
{
    const u32 bs = 1u << 20;
    venc_chn_attr h264 = attr(176, 144);
    struct Case {
        const char *what;
        venc_chn_attr a;
        u64 len;
        long ret;
    };
    const Case cases[] = {
        {"JPEG one byte short", jattr(176, 144, bs), jpege_stream_buf_len(bs) - 1, E(0xA0088011)},
        {"JPEG exact", jattr(176, 144, bs), jpege_stream_buf_len(bs), 0},
        {"JPEG without its spare area", jattr(176, 144, bs), bs, E(0xA0088011)},
        {"H.264 one byte short", h264, h264.buf_size - 1u, E(0xA0088011)},
        {"H.264 exact", h264, h264.buf_size, 0},
    };
    const s32 chn = 40;
    const int pid = (int)proc_->task()->tgid;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        struct file *f = proc_->open("/dev/venc");
        u8 *ua = proc_->alloc(sizeof(c.a));
        memcpy(ua, &c.a, sizeof(c.a));
        mediatest::SharePool::Buf b = pool_.map(*proc_, (size_t)c.len);
        venc_chn_attr_ex ex = {};
        memcpy(ex.mode, "HOSTMPI", 7);
        ex.buf_addr = b.uva;
        ex.buf_len = (u32)c.len;
        u8 *ue = proc_->alloc(sizeof(ex));
        memcpy(ue, &ex, sizeof(ex));
        venc_create_rec r = {};
        r.attr_addr = (u64)(uintptr_t)ua;
        r.attr_ex_addr = (u64)(uintptr_t)ue;
        r.event_pid = (u32)pid;
        r.chn_id = chn;
        r.user_chn = chn;
        sim_printk_clear();
        EXPECT_EQ(proc_->ioctl(f, kCreate, &r), c.ret);
        if (c.ret != 0) {
            EXPECT_TRUE(vputest::logged("user stream buffer len"));
            EXPECT_EQ(sim_sp_u2k_count(pid), 0) << "the buffer is not left mapped";
            int none = 0;
            EXPECT_EQ(proc_->ioctl(f, kDestroy, &none), E(0xA0088005)) << "no channel";
        } else {
            EXPECT_EQ(sim_sp_u2k_count(pid), 1) << "the buffer is mapped for the channel";
        }
        proc_->close(f);
        EXPECT_EQ(sim_sp_u2k_count(pid), 0);
        pool_.release();
    }
}

// The changes of a running channel that only H.264 and H.265 channels take
// are refused on a JPEG channel with 0xA0088008 and their lines, the
// channel unchanged; the scheduling priority is any channel's.
TEST_F(VencJpeg, VideoOnlyChangesAreRefusedOnAJpegChannel)
{
    constexpr u32 kSetAttr = 0x40744517, kGetAttr = 0xC0744518, kGetRoi = 0xC020450B, kSetRoi = 0x4020450C,
                  kSetChnParam = 0x402C451F, kGetChnParam = 0xC02C4520, kSetRc = 0x41104502, kGetRc = 0xC1104503,
                  kSetVui = 0x401C450D, kGetVui = 0x801C450E;
    const unsigned w = 176, h = 144;
    Pictures src = pictures("testsrc2", w, h, 2);
    const venc_chn_attr a = jattr(w, h, 1u << 20);
    struct file *f = open_chn(*proc_, 14, a);
    ASSERT_NE(f, nullptr);
    venc_chn_attr changed = a;
    changed.pic_width = 128;
    changed.pic_height = 128;
    u32 roi[8] = {3, 1, 0, 10, 0, 0, 32, 32};
    struct Case {
        const char *what;
        u32 cmd;
        const void *rec;
        size_t len;
        const char *line;
    };
    const Case cases[] = {
        {"attribute set", kSetAttr, &changed, sizeof(changed), "venc_set_chn_attr not support in non-H265/264 chnl!"},
        {"attribute get", kGetAttr, &a, sizeof(a), "only support h264e and h265e chnl, current chnl type is 26."},
        {"region set", kSetRoi, roi, sizeof(roi), "set_roi_cfg check chn_state error"},
        {"region get", kGetRoi, roi, sizeof(roi), "get_roi_cfg check chn_state error"},
        {"rate-control parameters set", kSetRc, nullptr, 272, nullptr},
        {"rate-control parameters get", kGetRc, nullptr, 272, nullptr},
        {"H.264 VUI set", kSetVui, nullptr, 28, nullptr},
        {"H.264 VUI get", kGetVui, nullptr, 28, nullptr},
        {"H.265 VUI set", 0x40204515, nullptr, 32, "illegal set_h265_vui call in non-H265 chnl!"},
        {"H.265 VUI get", 0x80204516, nullptr, 32, "illegal get_h265_vui call in non-H265 chnl!"},
        {"reference set", 0x400C4511, nullptr, 12, "only H.264/H.265 support set ref param."},
        {"reference get", 0x800C4512, nullptr, 12, "only H.264/H.265 support get ref mode"},
        {"slice set", 0x40184523, nullptr, 24, "set slice not support non-H265/264"},
        {"slice get", 0x80184524, nullptr, 24, "get slice not support non-H265/264"},
        {"stream copy set", 0x40084525, nullptr, 8, "stream copy not support non-H265/264"},
        {"stream copy get", 0x80084526, nullptr, 8, "stream copy not support non-H265/264"},
        {"prediction set", 0x40244521, nullptr, 36, "set_cu_pred not support in non-H265/264 chnl!"},
        {"prediction get", 0xC0244522, nullptr, 36, "get_cu_pred not support in non-H265/264 chnl!"},
        {"IDR request", 0x4004450A, nullptr, 4, "venc_request_idr check chn_state error!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        struct {
            u8 b[272];
        } rec = {};
        ASSERT_LE(c.len, sizeof(rec.b));
        if (c.rec)
            memcpy(rec.b, c.rec, c.len);
        sim_printk_clear();
        EXPECT_EQ(proc_->ioctl(f, c.cmd, &rec), E(0xA0088008));
        if (c.line) {
            EXPECT_TRUE(vputest::logged(c.line)) << c.line;
        }
    }
    // The priority goes to the scheduler for the JPEG channel's tasks too.
    struct {
        u32 w[11];
    } param = {{0, 1}}, back = {};
    EXPECT_EQ(proc_->ioctl(f, kSetChnParam, &param), 0);
    EXPECT_EQ(proc_->ioctl(f, kGetChnParam, &back), 0);
    EXPECT_EQ(back.w[1], 1u);
    param.w[1] = 2;
    EXPECT_EQ(proc_->ioctl(f, kSetChnParam, &param), E(0xA0088003));
    // The channel still codes its pictures at its own size.
    for (unsigned k = 0; k < 2; k++) {
        ASSERT_EQ(send(f, jframe(src, k)), 0) << k;
        std::string file;
        ASSERT_EQ(fetch_jpeg(f, file), 0) << k;
        judge(file, src, k);
    }
    close_chn(*proc_, f);
}

// The unique id of a channel index runs on across the payloads it serves:
// a new channel's codec starts from the largest id any codec holds for the
// index (the codec's own creation then counts one more).
TEST_F(VencJpeg, UniqueIdRunsOnAcrossThePayloadsOfAnIndex)
{
    auto jget = media_slot(QM_ID_JPEGE, JPEGE_GET_UNIQUE_ID, static_cast<u32 (*)(s32, u32 *)>(nullptr));
    auto jset = media_slot(QM_ID_JPEGE, JPEGE_SET_UNIQUE_ID, static_cast<u32 (*)(s32, u32)>(nullptr));
    auto hget = media_slot(QM_ID_H264E, H264E_GET_UNIQUE_ID, static_cast<u32 (*)(s32, u32 *)>(nullptr));
    auto hset = media_slot(QM_ID_H264E, H264E_SET_UNIQUE_ID, static_cast<u32 (*)(s32, u32)>(nullptr));
    struct Case {
        const char *what;
        u32 h264_before, jpeg_before;
        bool jpeg;  // the channel created
        u32 h264_after, jpeg_after;
    };
    const Case cases[] = {
        {"JPEG takes the H.264 module's larger id", 41, 7, true, 41, 42},
        {"JPEG keeps its own larger id", 3, 90, true, 3, 91},
        {"JPEG from nothing", 0, 0, true, 0, 1},
        {"H.264 takes the JPEG encoder's larger id", 5, 60, false, 61, 60},
        {"H.264 keeps its own larger id", 70, 60, false, 71, 60},
    };
    const s32 chn = 30;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(hset(chn, c.h264_before), 0u);
        ASSERT_EQ(jset(chn, c.jpeg_before), 0u);
        struct file *f = open_chn(*proc_, chn, c.jpeg ? jattr(176, 144, 1u << 20) : attr(176, 144));
        ASSERT_NE(f, nullptr);
        u32 h = 0xDEAD, j = 0xDEAD;
        EXPECT_EQ(hget(chn, &h), 0u);
        EXPECT_EQ(jget(chn, &j), 0u);
        EXPECT_EQ(h, c.h264_after);
        EXPECT_EQ(j, c.jpeg_after);
        close_chn(*proc_, f);
    }
}

// Events of JPEG channels as the event scheduler hands them to the
// process: 32 for a ready picture (tandra mode), 34 for a refused send's
// time-out (host-MPI mode).
class VencJpegEvents : public VencJpeg {
protected:
    void SetUp() override
    {
        VencJpeg::SetUp();
        if (HasFatalFailure())
            return;
        load("marlusk");
        pid_ = (int)proc_->task()->tgid;
    }
    int count() { return SIM_EXPORT(marlusk_test_count)(pid_); }
    bool wait_count(int n, const char *what)
    {
        return simtest::wait_until([&] { return count() >= n; }, what);
    }
    // The oldest event's sub-event id, after checking its record and
    // message against the channel.
    u32 take(u32 event_id, const char *tag, s32 user_chn)
    {
        u8 ev[96] = {};
        u8 msg[64] = {};
        u32 dev = 99;
        int len = SIM_EXPORT(marlusk_test_take)(pid_, ev, &dev, msg, sizeof(msg));
        EXPECT_EQ(len, 40);
        if (len != 40)
            return 0;
        u32 w[3];
        memcpy(&w[0], ev + 8, 4);
        memcpy(&w[1], ev + 20, 4);
        memcpy(&w[2], ev + 24, 4);
        EXPECT_EQ(w[0], (u32)pid_);
        EXPECT_EQ(w[1], event_id);
        EXPECT_EQ(dev, 0u);
        EXPECT_EQ(memcmp(msg, tag, strlen(tag)), 0);
        s32 uc;
        memcpy(&uc, msg + 36, 4);
        EXPECT_EQ(uc, user_chn);
        return w[2];
    }
    // The JPEG channel's scheduling (type 4) held or resumed.
    void hold_jpeg(s32 chn, bool on)
    {
        auto fn = media_slot(QM_ID_CHNL, on ? CHNL_STOP_SCHEDULE : CHNL_RESUME_SCHEDULE,
                             static_cast<u32 (*)(u32, s32, u32)>(nullptr));
        EXPECT_EQ(fn(VENC_SCHED_TYPE_JPEG, chn, (u32)chn / 256), 0u);
    }
    int pid_ = 0;
};

TEST_F(VencJpegEvents, ReadyPicturesAreAnnouncedOneAtATime)
{
    const unsigned w = 176, h = 144;
    Pictures src = pictures("testsrc2", w, h, 2);
    struct file *f = proc_->open("/dev/venc");
    ASSERT_EQ(create_tandra(*proc_, f, 2, jattr(w, h, 0)), 0);
    s32 n = -1;
    ASSERT_EQ(proc_->ioctl(f, kStart, &n), 0);
    ASSERT_EQ(send(f, jframe(src, 0, 1, 128 * 1024)), 0);
    ASSERT_EQ(send(f, jframe(src, 1, 1, 128 * 1024)), 0);
    // Both pictures finished before any comes back: one event.
    ASSERT_TRUE(wait_count(1, "the first ready event"));
    std::vector<venc_stream_pack> first, second;
    GetRec g;
    ASSERT_EQ(get(f, first, g), 0);
    ASSERT_EQ(get(f, second, g), 0);
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(take(1, "TANDRA", 2), 32u);
    // Giving the first back announces the finished second at once.
    ASSERT_EQ(put(f, first), 0);
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(take(1, "TANDRA", 2), 32u);
    ASSERT_EQ(put(f, second), 0);
    EXPECT_EQ(count(), 0);
    judge(user_bytes(*proc_, second[0].addr + second[0].pack_offset, second[0].len - second[0].pack_offset), src, 1);
    close_chn(*proc_, f);
}

TEST_F(VencJpegEvents, HostMpiSendTimeOutIsEvent34)
{
    const unsigned w = 176, h = 144, bs = 1u << 20;
    Pictures src = pictures("testsrc2", w, h, 7);
    struct file *f = open_hostmpi(3, jattr(w, h, bs), bs + (3u << 20));
    ASSERT_NE(f, nullptr);
    hold_jpeg(3, true);
    for (unsigned k = 0; k < 6; k++) {
        venc_send_frame_info s = jframe(src, k);
        s.milli_sec = 0;
        ASSERT_EQ(send(f, s), 0) << k;
    }
    venc_send_frame_info s = jframe(src, 6);
    s.milli_sec = 0;
    ASSERT_EQ(send(f, s), E(kBufFull));
    EXPECT_EQ(count(), 0);
    s.milli_sec = 40;
    ASSERT_EQ(send(f, s), E(kBufFull));
    ASSERT_TRUE(wait_count(1, "the send time-out event"));
    EXPECT_EQ(take(21, "HOSTMPI", 3), 34u);
    hold_jpeg(3, false);
    // The six queued pictures come out whole.
    for (unsigned k = 0; k < 6; k++) {
        std::string file;
        ASSERT_EQ(fetch_jpeg(f, file), 0) << k;
        judge(file, src, k);
    }
    close_chn(*proc_, f);
}

// Without the JPEG encoder a JPEG channel is refused as with module 11
// absent, and nothing of it is left.
class VencJpegAbsent : public VencJpeg {
protected:
    VencJpegAbsent() { load_jpege_ = false; }
};

TEST_F(VencJpegAbsent, CreateRefused)
{
    struct file *f = proc_->open("/dev/venc");
    venc_chn_attr a = jattr(176, 144, 1u << 20);
    u8 *ua = proc_->alloc(sizeof(a));
    memcpy(ua, &a, sizeof(a));
    venc_create_rec r = {};
    r.attr_addr = (u64)(uintptr_t)ua;
    r.chn_id = 6;
    r.user_chn = 6;
    sim_printk_clear();
    EXPECT_EQ(proc_->ioctl(f, kCreate, &r), E(0xA0088010));
    EXPECT_TRUE(vputest::logged("jpege module not loaded"));
    int none = 0;
    EXPECT_EQ(proc_->ioctl(f, kDestroy, &none), E(0xA0088005));
    EXPECT_EQ(SIM_EXPORT(g_venc_chn_vf_manager)->created_chn_num[0][0], 0u);
    proc_->close(f);
}

// Channels are placed in their caller's VF: a VF with one JPEG core and
// no encoder core holds (0 + 1) x 256 / 11 = 23 channels, the 24th is
// refused until one goes; a VF with an encoder core and no JPEG core
// refuses a JPEG channel with its share free.
class VencVf : public VencJpeg {
protected:
    VencVf() { pre_modules_.insert(pre_modules_.end(), {"cadwenor", "vdevmgr"}); }
    void SetUp() override
    {
        VencJpeg::SetUp();
        if (HasFatalFailure())
            return;
        load("kaspind_vf_engines_tmod");
        // The other engines' shares are the test module's.
        SIM_EXPORT(vfe_register)((1u << DVPP_CALC_PNGD) | (1u << DVPP_CALC_VPC) | (1u << DVPP_CALC_VDEC));
    }
    // A process the device manager knows as one of VF `v`.
    UserProcess &vf_process(u32 v)
    {
        vf_procs_.push_back(std::make_unique<UserProcess>(v == 1 ? "venc_vf1" : "venc_vf2"));
        UserProcess &p = *vf_procs_.back();
        EXPECT_EQ(SIM_EXPORT(cadwenor_add_host_pid)(p.task()->tgid, 0, v, 4000 + v, 1), 0);
        return p;
    }
    static venc_chn_vf_manager &mgr() { return *SIM_EXPORT(g_venc_chn_vf_manager); }
};

TEST_F(VencVf, PlacementByShareAndCores)
{
    ASSERT_EQ(vf(VDEVMGR_INSTANCE_INIT, 1, 0, 1), 0);
    vfs_.push_back(1);
    ASSERT_EQ(vf(VDEVMGR_INSTANCE_INIT, 2, 1, 0), 0);
    vfs_.push_back(2);
    ASSERT_EQ(mgr().max_chn_num[0][1], 23u);
    ASSERT_EQ(mgr().max_chn_num[0][2], 23u);
    const unsigned w = 64, h = 64;
    UserProcess &p1 = vf_process(1);
    std::vector<struct file *> files;
    for (s32 k = 0; k < 23; k++) {
        struct file *f = p1.open("/dev/venc");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(create_tandra(p1, f, 40 + k, jattr(w, h, 0)), 0) << k;
        files.push_back(f);
    }
    EXPECT_EQ(mgr().created_chn_num[0][1], 23u);
    struct file *extra = p1.open("/dev/venc");
    sim_printk_clear();
    EXPECT_EQ(create_tandra(p1, extra, 63, jattr(w, h, 0)), E(0xA0088009));
    EXPECT_TRUE(vputest::logged("vf_id 1 has created chn num(23) is full or calc core num is 0, max chn num = 23"));
    // The VF's channel codes on the VF's JPEG core.
    {
        Pictures src = pictures("testsrc2", w, h, 1, "nv12", &p1);
        s32 n = -1;
        ASSERT_EQ(p1.ioctl(files[0], kStart, &n), 0);
        venc_send_frame_info s = frame(src, 0);
        s.frame.time_ref = 0;
        mediatest::SharePool::Buf out = pool_.map(p1, 64 * 1024);
        s.out_buf_addr = out.uva;
        s.out_buf_size = 64 * 1024;
        ASSERT_EQ(send(files[0], s, kSend, &p1), 0);
        std::vector<venc_stream_pack> packs;
        GetRec g;
        other_arr_ = p1.alloc(4 * sizeof(venc_stream_pack));
        ASSERT_EQ(get(files[0], packs, g, 5000, 4, &p1), 0);
        ASSERT_EQ(packs.size(), 1u);
        std::string file = user_bytes(p1, packs[0].addr + packs[0].pack_offset, packs[0].len - packs[0].pack_offset);
        ASSERT_EQ(put(files[0], packs, &p1), 0);
        judge(file, src, 0);
        int none = 0;
        ASSERT_EQ(p1.ioctl(files[0], kStop, &none), 0);
    }
    // One goes: the next is taken.
    int none = 0;
    ASSERT_EQ(p1.ioctl(files.back(), kDestroy, &none), 0);
    EXPECT_EQ(mgr().created_chn_num[0][1], 22u);
    EXPECT_EQ(create_tandra(p1, extra, 63, jattr(w, h, 0)), 0);
    EXPECT_EQ(mgr().created_chn_num[0][1], 23u);

    // VF 2 owns no JPEG core.
    UserProcess &p2 = vf_process(2);
    struct file *f2 = p2.open("/dev/venc");
    sim_printk_clear();
    EXPECT_EQ(create_tandra(p2, f2, 100, jattr(w, h, 0)), E(0xA0088009));
    EXPECT_TRUE(vputest::logged("vf_id 2 has created chn num(0) is full or calc core num is 0, max chn num = 23"));
    EXPECT_EQ(mgr().created_chn_num[0][2], 0u);

    // Every channel goes with its file: the share is whole again.
    for (size_t k = 0; k + 1 < files.size(); k++)
        p1.close(files[k]);
    p1.close(extra);
    p2.close(f2);
    EXPECT_EQ(mgr().created_chn_num[0][1], 0u);
}

}  // namespace
}  // namespace venctest
