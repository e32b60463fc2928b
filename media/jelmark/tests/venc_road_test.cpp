// H.264 through "venc" as a process drives it: frames sent from
// device-shared memory, packs fetched and given back, the streams decoding
// with ffmpeg to the pictures sent; the send, get and put checks with their
// codes; waits, poll and destruction with frames in flight; a 32-bit
// sender; events and their latency statistics.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include <sim/user_fixed.h>

#include "marlusk.h"
#include "svmattr.h"
#include "venc_slow_sched.h"
#include "venc_road_fixture.h"
#include "kaspind_prof.h"
#include "venc_internal.h"
#include "venc_vf.h"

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

// A 32-bit process: its memory is one fixed mapping below 4 GiB, known to
// the SVM attribute service as device-shared (the share-pool window lies
// beyond a 32-bit address space), and every command goes through the
// device's 32-bit entry. Closing the task's file, forgetting the region and
// unmapping happen in the destructor, whatever the test did.
class Task32 {
public:
    static constexpr unsigned long kBase = 0x10000000;
    static constexpr size_t kLen = 2u << 20;
    // Record slots in the mapping; pictures from kPics, the channel's
    // stream buffer in the upper half.
    static constexpr size_t kAttr = 0, kAttrEx = 4096, kRec = 2 * 4096, kPacks = 4 * 4096, kPics = 16 * 4096,
                            kStream = 1u << 20, kStreamLen = 1u << 20;

    Task32()
    {
        mem_ = (u8 *)aligned_alloc(4096, kLen);
        memset(mem_, 0, kLen);
        sim_task_desc d;
        d.comm = "venc32";
        d.compat32 = true;
        task_ = sim_task_create(d);
        if (!task_)
            return;
        sim_set_current(task_);
        mapped_ = sim_user_map_fixed(kBase, mem_, kLen) == 0;
        shared_ = mapped_ && SIM_EXPORT(svmattr_add_region)((u32)task_->tgid, kBase, kLen, 1) == 0;
    }
    ~Task32()
    {
        if (task_) {
            sim_set_current(task_);
            if (f_)
                sim_close(f_);
            if (shared_)
                SIM_EXPORT(svmattr_clear_process)((u32)task_->tgid);
            if (mapped_)
                sim_user_unmap_fixed(kBase);
            sim_set_current(nullptr);
            sim_task_destroy(task_);
        }
        free(mem_);
    }
    Task32(const Task32 &) = delete;
    Task32 &operator=(const Task32 &) = delete;

    bool ready() const { return task_ && mapped_ && shared_; }
    u32 tgid() const { return (u32)task_->tgid; }
    u8 *at(size_t off) { return mem_ + off; }
    static u64 uva(size_t off) { return kBase + off; }
    struct file *open()
    {
        sim_set_current(task_);
        int err = 0;
        f_ = sim_open("/dev/venc", O_RDWR, &err);
        EXPECT_NE(f_, nullptr) << err;
        return f_;
    }
    // Command `cmd` with its record at kRec, through the 32-bit entry or,
    // with `wide`, the 64-bit one; the record is read back afterwards.
    long call(unsigned cmd, void *rec, size_t len, bool wide = false)
    {
        memcpy(mem_ + kRec, rec, len);
        sim_set_current(task_);
        long r = wide ? f_->f_op->unlocked_ioctl(f_, cmd, uva(kRec)) : f_->f_op->compat_ioctl(f_, cmd, uva(kRec));
        memcpy(rec, mem_ + kRec, len);
        return r;
    }
    std::string user_bytes(u64 addr, size_t len)
    {
        std::string s(len, '\0');
        sim_set_current(task_);
        if (copy_from_user(s.data(), (const void __user *)(uintptr_t)addr, len) != 0)
            ADD_FAILURE() << "stream bytes not readable at " << std::hex << addr;
        return s;
    }

private:
    u8 *mem_ = nullptr;
    struct task_struct *task_ = nullptr;
    struct file *f_ = nullptr;
    bool mapped_ = false, shared_ = false;
};

// A 32-bit sender: the two user addresses at 312 and 320 of its send record
// are widened from their low halves, whatever the high halves held; the
// plane addresses are taken as they stand, so a plane address with a high
// half is refused on either entry. Accepted pictures are coded and decode
// to what was sent. The channel's stream buffer is the process's own, in
// tandra mode: a buffer the channel maps itself lands in the share-pool
// window, out of a 32-bit process's reach.
class VencRoad32 : public VencRoad {
protected:
    // The SVM attribute service binds at the loads of the common modules.
    VencRoad32() { pre_modules_.push_back("svmattr"); }
};

TEST_F(VencRoad32, SendsOfA32BitCaller)
{
    const unsigned w = 176, h = 144, n = 4;
    Pictures src = pictures("testsrc2", w, h, n);
    Task32 t;
    ASSERT_TRUE(t.ready());
    ASSERT_LE(Task32::kPics + src.raw.size(), Task32::kLen);
    memcpy(t.at(Task32::kPics), src.raw.data(), src.raw.size());
    struct file *f = t.open();
    ASSERT_NE(f, nullptr);
    venc_chn_attr a = attr(w, h);
    memcpy(t.at(Task32::kAttr), &a, sizeof(a));
    ASSERT_LE(a.buf_size, Task32::kStreamLen);
    venc_chn_attr_ex ex = {};
    memcpy(ex.mode, "TANDRA", 6);
    ex.buf_addr = Task32::uva(Task32::kStream);
    ex.buf_len = a.buf_size;
    memcpy(t.at(Task32::kAttrEx), &ex, sizeof(ex));
    venc_create_rec c = {};
    c.attr_addr = Task32::uva(Task32::kAttr);
    c.attr_ex_addr = Task32::uva(Task32::kAttrEx);
    c.event_pid = t.tgid();
    c.chn_id = 7;
    c.user_chn = 7;
    ASSERT_EQ(t.call(kCreate, &c, sizeof(c)), 0);
    s32 count = -1;
    ASSERT_EQ(t.call(kStart, &count, sizeof(count)), 0);

    struct Case {
        const char *what;
        bool wide;        // through the 64-bit entry
        bool plane_high;  // a high half on plane 0's address
        long want;
    } cases[] = {
        {"32-bit entry, addresses at 312 and 320 with high halves", false, false, 0},
        {"64-bit entry, the same record", true, false, 0},
        {"32-bit entry, plane address with a high half", false, true, E(kBadAddr)},
        {"64-bit entry, plane address with a high half", true, true, E(kBadAddr)},
    };
    std::string stream;
    unsigned sent = 0;
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        venc_send_frame_info s = {};
        s.milli_sec = 5000;
        venc_video_frame &v = s.frame;
        v.width = w;
        v.height = h;
        v.field = 1;
        v.pixel_format = 1;
        v.stride[0] = v.stride[1] = w;
        v.vir_addr[0] = Task32::uva(Task32::kPics) + sent * src.fsz;
        v.vir_addr[1] = v.vir_addr[0] + (u64)w * h;
        if (cs.plane_high)
            v.vir_addr[0] |= 0xABCD000000000000ull;
        v.time_ref = 2 * sent + 2;
        v.pts = 1000ull * sent;
        u8 *rec = (u8 *)&s;
        const u64 words[2] = {0xDEAD0000ull << 32 | (Task32::kBase + 0x100), 0xBEEF0000ull << 32 | 0x1234};
        memcpy(rec + 312, &words[0], 8);
        memcpy(rec + 320, &words[1], 8);
        ASSERT_EQ(t.call(kSend, &s, sizeof(s), cs.wide), cs.want);
        if (cs.want != 0)
            continue;
        GetRec g = {};
        g.milli_sec = 5000;
        g.packs = Task32::uva(Task32::kPacks);
        g.pack_count = 16;
        ASSERT_EQ(t.call(kGet, &g, sizeof(g)), 0);
        ASSERT_GT(g.pack_count, 0u);
        ASSERT_LE(g.pack_count, 16u);
        EXPECT_EQ(g.seq, sent);
        EXPECT_EQ(g.src, Task32::uva(Task32::kPics) + sent * src.fsz);
        std::vector<venc_stream_pack> packs(g.pack_count);
        memcpy(packs.data(), t.at(Task32::kPacks), packs.size() * sizeof(venc_stream_pack));
        EXPECT_EQ(packs.back().is_frame_end, 1u);
        for (const venc_stream_pack &p : packs) {
            EXPECT_GE(p.addr, Task32::uva(Task32::kStream));
            EXPECT_LE(p.addr + p.len, Task32::uva(Task32::kStream) + a.buf_size);
            stream += t.user_bytes(p.addr + p.pack_offset, p.len - p.pack_offset);
        }
        PutRec pr = {};
        pr.packs = Task32::uva(Task32::kPacks);
        pr.pack_count = g.pack_count;
        ASSERT_EQ(t.call(kPut, &pr, sizeof(pr)), 0);
        sent++;
    }
    ASSERT_EQ(sent, 2u);
    Pictures two = src;
    two.raw.resize(2 * src.fsz);
    expect_pictures(two, decode(stream), 2);
    int none = 0;
    EXPECT_EQ(t.call(kStop, &none, sizeof(none)), 0);
    EXPECT_EQ(t.call(kDestroy, &none, sizeof(none)), 0);
}

// The send's checks, each refusal with its code and nothing queued: a
// valid frame afterwards is the first the stream holds.
TEST_F(VencRoad, SendRefusals)
{
    const unsigned w = 176, h = 144;
    Pictures src = pictures("testsrc2", w, h, 2);
    struct file *f = open_chn(*proc_, 1, attr(w, h));
    ASSERT_NE(f, nullptr);
    mediatest::SharePool::Buf small = pool_.map(*proc_, 4096);
    struct Case {
        const char *name;
        void (*edit)(venc_send_frame_info &, u64 small);
        u32 code;
    } cases[] = {
        {"milli_sec -2", [](venc_send_frame_info &s, u64) { s.milli_sec = -2; }, VENC_ERR_ILLEGAL_PARAM},
        {"compress mode 2", [](venc_send_frame_info &s, u64) { s.frame.compress_mode = 2; }, VENC_ERR_NOT_SUPPORT},
        {"compress mode 4", [](venc_send_frame_info &s, u64) { s.frame.compress_mode = 4; }, VENC_ERR_ILLEGAL_PARAM},
        {"video format 2", [](venc_send_frame_info &s, u64) { s.frame.video_format = 2; }, VENC_ERR_ILLEGAL_PARAM},
        {"field 0", [](venc_send_frame_info &s, u64) { s.frame.field = 0; }, VENC_ERR_ILLEGAL_PARAM},
        {"field 5", [](venc_send_frame_info &s, u64) { s.frame.field = 5; }, VENC_ERR_ILLEGAL_PARAM},
        {"stride not a multiple of 16", [](venc_send_frame_info &s, u64) { s.frame.stride[1] = 184; },
         VENC_ERR_ILLEGAL_PARAM},
        {"plane address not a multiple of 16", [](venc_send_frame_info &s, u64) { s.frame.vir_addr[0] += 8; },
         VENC_ERR_ILLEGAL_PARAM},
        {"pixel format 3", [](venc_send_frame_info &s, u64) { s.frame.pixel_format = 3; }, VENC_ERR_NOT_SUPPORT},
        {"bigger picture", [](venc_send_frame_info &s, u64) { s.frame.height = 160; }, VENC_ERR_ILLEGAL_PARAM},
        {"smaller picture", [](venc_send_frame_info &s, u64) { s.frame.width = 160; }, VENC_ERR_ILLEGAL_PARAM},
        {"odd time reference", [](venc_send_frame_info &s, u64) { s.frame.time_ref = 3; }, VENC_ERR_ILLEGAL_PARAM},
        {"colour gamut 4", [](venc_send_frame_info &s, u64) { s.frame.color_gamut = 4; }, VENC_ERR_ILLEGAL_PARAM},
        {"dynamic range 3", [](venc_send_frame_info &s, u64) { s.frame.dynamic_range = 3; }, VENC_ERR_NOT_SUPPORT},
        {"dynamic range 6", [](venc_send_frame_info &s, u64) { s.frame.dynamic_range = 6; }, VENC_ERR_ILLEGAL_PARAM},
        {"frame flag 4", [](venc_send_frame_info &s, u64) { s.frame.frame_flag = 4; }, VENC_ERR_ILLEGAL_PARAM},
        // A row is at least the picture's width.
        {"stride below the width", [](venc_send_frame_info &s, u64) { s.frame.stride[0] = s.frame.stride[1] = 160; },
         VENC_ERR_ILLEGAL_PARAM},
        {"plane 0 outside device memory", [](venc_send_frame_info &s, u64) { s.frame.vir_addr[0] = 0x10000; },
         kBadAddr},
        // Plane 1 is checked and translated from its own address: a page
        // of device memory too small for it is refused.
        {"plane 1 in too small a buffer", [](venc_send_frame_info &s, u64 sm) { s.frame.vir_addr[1] = sm; },
         kBadAddr},
        // Lengths in 64 bits: 144 rows of 32 MiB are not 32-bit wrapped.
        {"planes beyond 4 GiB", [](venc_send_frame_info &s, u64) { s.frame.stride[0] = s.frame.stride[1] = 1u << 25; },
         kBadAddr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        venc_send_frame_info s = frame(src, 0);
        c.edit(s, small.uva);
        EXPECT_EQ(send(f, s), E(c.code));
    }
    // Nothing was queued: the first frame's stream is picture 0.
    ASSERT_EQ(send(f, frame(src, 0)), 0);
    std::string stream;
    ASSERT_EQ(fetch_frame(f, stream), 0);
    expect_pictures(src, decode(stream), 1);
    // Time references must grow; a wrap passes.
    struct Ref {
        u32 ref;
        long want;
    } refs[] = {{2, E(VENC_ERR_ILLEGAL_PARAM)}, {4, 0}, {4, E(VENC_ERR_ILLEGAL_PARAM)}, {0xFFFFFFF0u, 0}, {2, 0}};
    for (const Ref &r : refs) {
        SCOPED_TRACE(r.ref);
        venc_send_frame_info s = frame(src, 1);
        s.frame.time_ref = r.ref;
        EXPECT_EQ(send(f, s), r.want);
        if (r.want == 0) {
            EXPECT_EQ(fetch_frame(f, stream), 0);
        }
    }
    // Dynamic range: after 0, 1 needs a reset of the channel; on a new
    // channel 1 then 2 passes and 0 is refused.
    u32 ref = 4;
    venc_send_frame_info s = frame(src, 1);
    s.frame.time_ref = ref += 2;
    s.frame.dynamic_range = 1;
    EXPECT_EQ(send(f, s), E(VENC_ERR_NOT_SUPPORT));
    close_chn(*proc_, f);
    f = open_chn(*proc_, 1, attr(w, h));
    ASSERT_NE(f, nullptr);
    const struct {
        u32 dr;
        long want;
    } drs[] = {{1, 0}, {2, 0}, {0, E(VENC_ERR_NOT_SUPPORT)}};
    stream.clear();
    for (const auto &d : drs) {
        SCOPED_TRACE(d.dr);
        s = frame(src, 1);
        s.frame.time_ref = ref += 2;
        s.frame.dynamic_range = d.dr;
        EXPECT_EQ(send(f, s), d.want);
        if (d.want == 0) {
            EXPECT_EQ(fetch_frame(f, stream), 0);
        }
    }
    // Not receiving.
    int none = 0;
    ASSERT_EQ(proc_->ioctl(f, kStop, &none), 0);
    EXPECT_EQ(send(f, frame(src, 1)), E(VENC_ERR_NOT_PERM));
    EXPECT_EQ(proc_->ioctl(f, kDestroy, &none), 0);
    proc_->close(f);
}

// The extended send's rows on a CBR channel, and the counted receive.
TEST_F(VencRoad, ExtendedSendAndCountedReceive)
{
    const unsigned w = 176, h = 144;
    Pictures src = pictures("testsrc2", w, h, 4);
    struct file *f = open_chn(*proc_, 2, attr(w, h, 0, 300), false);
    ASSERT_NE(f, nullptr);
    s32 n = 3;
    ASSERT_EQ(proc_->ioctl(f, kStart, &n), 0);
    struct Case {
        const char *name;
        void (*edit)(venc_send_frame_ex &);
        long want;
    } cases[] = {
        {"roi map", [](venc_send_frame_ex &e) { e.roi_map_valid = 1; }, E(VENC_ERR_ILLEGAL_PARAM)},
        {"frame type 0", [](venc_send_frame_ex &e) { e.frame_type = 0; }, E(VENC_ERR_ILLEGAL_PARAM)},
        {"frame type 2", [](venc_send_frame_ex &e) { e.frame_type = 2; }, E(VENC_ERR_ILLEGAL_PARAM)},
        {"frame type 4", [](venc_send_frame_ex &e) { e.frame_type = 4; }, E(VENC_ERR_ILLEGAL_PARAM)},
        {"qp map without map mode", [](venc_send_frame_ex &e) { e.qp_map_valid = 1; }, E(VENC_ERR_NOT_PERM)},
        {"blk start qp 52", [](venc_send_frame_ex &e) { e.blk_start_qp = 52; }, E(VENC_ERR_ILLEGAL_PARAM)},
        {"qp map valid 2", [](venc_send_frame_ex &e) { e.qp_map_valid = 2; }, E(VENC_ERR_ILLEGAL_PARAM)},
        {"skip weight", [](venc_send_frame_ex &e) { e.skip_weight_valid = 1; }, E(VENC_ERR_ILLEGAL_PARAM)},
        {"rc info valid 2", [](venc_send_frame_ex &e) { e.rc_info_valid = 2; }, E(VENC_ERR_ILLEGAL_PARAM)},
        {"target bits", [](venc_send_frame_ex &e) { e.target_bits = 1; }, E(VENC_ERR_ILLEGAL_PARAM)},
        {"start qp 52", [](venc_send_frame_ex &e) { e.rc_info_valid = 1; e.start_qp = 52; e.max_qp = 51; },
         E(VENC_ERR_ILLEGAL_PARAM)},
        {"max below min", [](venc_send_frame_ex &e) { e.rc_info_valid = 1; e.start_qp = 30; e.max_qp = 20; e.min_qp = 25; },
         E(VENC_ERR_ILLEGAL_PARAM)},
        {"start outside", [](venc_send_frame_ex &e) { e.rc_info_valid = 1; e.start_qp = 10; e.max_qp = 40; e.min_qp = 20; },
         E(VENC_ERR_ILLEGAL_PARAM)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        venc_send_frame_info s = frame(src, 0);
        s.ex.frame_type = 1;
        c.edit(s.ex);
        EXPECT_EQ(send(f, s, kSendEx), c.want);
    }
    // Three frames are received (extended, plain, extended), the fourth is
    // refused; all three decode.
    std::string stream;
    for (unsigned k = 0; k < 4; k++) {
        SCOPED_TRACE(k);
        venc_send_frame_info s = frame(src, k);
        s.ex.frame_type = 1;
        s.ex.rc_info_valid = 1;
        s.ex.start_qp = 30;
        s.ex.max_qp = 40;
        s.ex.min_qp = 20;
        long r = send(f, s, k % 2 ? kSend : kSendEx);
        if (k == 3) {
            EXPECT_EQ(r, E(VENC_ERR_NOT_PERM));
            break;
        }
        ASSERT_EQ(r, 0);
        ASSERT_EQ(fetch_frame(f, stream), 0);
    }
    std::string dec = decode(stream);
    EXPECT_EQ(dec.size(), src.fsz * 3);
    int none = 0;
    EXPECT_EQ(proc_->ioctl(f, kDestroy, &none), 0);
    proc_->close(f);
}

// Six pictures queued and not started: the seventh send with 0 gives
// 0xA008800D at once, with 200 after its wait, with -1 it waits until the
// channel is destroyed (0xA0088005); destruction gives every node back.
TEST_F(VencRoad, SeventhSendWaitsForRoom)
{
    const unsigned w = 176, h = 144;
    Pictures src = pictures("mandelbrot", w, h, 7);
    struct file *f = open_chn(*proc_, 3, attr(w, h));
    ASSERT_NE(f, nullptr);
    hold(3, true);
    for (unsigned k = 0; k < 6; k++)
        ASSERT_EQ(send(f, frame(src, k)), 0) << k;
    EXPECT_EQ(send(f, frame(src, 6, 0)), E(kBufFull));
    EXPECT_EQ(send(f, frame(src, 6, 200)), E(kBufFull));
    // Room comes when scheduling resumes and a picture is coded.
    hold(3, false);
    EXPECT_EQ(send(f, frame(src, 6, -1)), 0);
    std::string stream;
    for (unsigned k = 0; k < 7; k++)
        ASSERT_EQ(fetch_frame(f, stream), 0) << k;
    expect_pictures(src, decode(stream), 7);
    // Full again, a sender waiting for ever; the creator destroys.
    hold(3, true);
    for (unsigned k = 0; k < 6; k++) {
        venc_send_frame_info s = frame(src, k);
        s.frame.time_ref = 100 + 2 * k;
        ASSERT_EQ(send(f, s), 0) << k;
    }
    // The waiting sender is a thread of the creating process. The channel
    // is stopped only once the send got as far as its wait, so the stop
    // cannot refuse the send before it began.
    venc_send_frame_info s = frame(src, 6, -1);
    s.frame.time_ref = 200;
    std::unique_ptr<BlockedSend> sender = blocked_send(f, s);
    EXPECT_TRUE(sender->blocked());
    // The module reports itself busy while a command is in its handler.
    auto query = [] {
        int st = 0;
        SIM_EXPORT(cmpi_get_module_by_id)(QM_ID_VENC)->pfn_query_state(&st);
        return st;
    };
    EXPECT_EQ(query(), VENC_QUERY_BUSY);
    int none = 0;
    EXPECT_EQ(proc_->ioctl(f, kStop, &none), 0);
    EXPECT_EQ(proc_->ioctl(f, kDestroy, &none), 0);
    EXPECT_TRUE(sender->returned());
    EXPECT_EQ(sender->result(), E(VENC_ERR_UNEXIST));
    EXPECT_EQ(query(), VENC_QUERY_IDLE);
    proc_->close(f);
}

// Fetch by frame: waits and their codes, a pack array too small, the
// records a put must match (the device-shared address and length of the
// oldest pack given out), and a get whose copy to the process fails, which
// leaves the frame whole for the next get.
TEST_F(VencRoad, GetAndPutByFrame)
{
    const unsigned w = 352, h = 288;
    Pictures src = pictures("testsrc2", w, h, 3);
    struct file *f = open_chn(*proc_, 4, attr(w, h));
    ASSERT_NE(f, nullptr);
    std::vector<venc_stream_pack> packs;
    GetRec g;
    EXPECT_EQ(get(f, packs, g, 0), E(kBufEmpty));
    EXPECT_EQ(get(f, packs, g, -2), E(VENC_ERR_ILLEGAL_PARAM));
    EXPECT_EQ(get(f, packs, g, 50), E(kBufEmpty));
    EXPECT_EQ(put(f, {venc_stream_pack{}}), E(VENC_ERR_ILLEGAL_PARAM));  // nothing given out
    EXPECT_EQ(sim_poll(f), 0u);
    ASSERT_EQ(send(f, frame(src, 0)), 0);
    EXPECT_TRUE(simtest::wait_until([&] { return sim_poll(f) == 65u; }, "the frame's stream"));
    // The IDR frame's packs (parameter sets and slice) do not fit one record.
    EXPECT_EQ(get(f, packs, g, 5000, 1), E(VENC_ERR_ILLEGAL_PARAM));
    // A pack array the process cannot write: the get fails and its packs
    // go back to the frame.
    mediatest::SharePool::Buf ro = pool_.map(*proc_, 4096);
    ASSERT_NE(ro.uva, 0u);
    proc_->enter();
    ASSERT_EQ(sim_user_unmap_fixed(ro.uva), 0);
    static uint8_t ro_page[4096] __attribute__((aligned(4096)));
    ASSERT_EQ(sim_user_map_fixed(ro.uva, ro_page, sizeof(ro_page), false), 0);
    GetRec bad = {};
    bad.milli_sec = 5000;
    bad.packs = ro.uva;
    bad.pack_count = 64;
    EXPECT_EQ(proc_->ioctl(f, kGet, &bad), -1);
    EXPECT_EQ(sim_poll(f), 65u);
    std::string stream;
    ASSERT_EQ(get(f, packs, g), 0);
    EXPECT_EQ(g.seq, 0u);
    ASSERT_GE(packs.size(), 3u);
    for (const venc_stream_pack &p : packs)
        stream += user_bytes(*proc_, p.addr + p.pack_offset, p.len - p.pack_offset);
    EXPECT_EQ(sim_poll(f), 0u);
    EXPECT_EQ(put(f, {}), E(VENC_ERR_ILLEGAL_PARAM));  // by frame: at least one
    struct Bad {
        const char *name;
        void (*edit)(venc_stream_pack &);
    } bads[] = {
        {"another length", [](venc_stream_pack &p) { p.len += 1; }},
        {"another address", [](venc_stream_pack &p) { p.addr += 64; }},
        {"no address", [](venc_stream_pack &p) { p.addr = 0; }},
    };
    for (const Bad &b : bads) {
        SCOPED_TRACE(b.name);
        std::vector<venc_stream_pack> forged = packs;
        b.edit(forged[0]);
        EXPECT_EQ(put(f, forged), E(VENC_ERR_ILLEGAL_PARAM));
    }
    // A put that fails part way keeps what it gave back.
    std::vector<venc_stream_pack> half = {packs[0], packs[2]};
    EXPECT_EQ(put(f, half), E(VENC_ERR_ILLEGAL_PARAM));
    EXPECT_EQ(put(f, std::vector<venc_stream_pack>(packs.begin() + 1, packs.end())), 0);
    EXPECT_EQ(put(f, packs), E(VENC_ERR_ILLEGAL_PARAM));  // all given back
    for (unsigned k = 1; k < 3; k++) {
        ASSERT_EQ(send(f, frame(src, k)), 0);
        ASSERT_EQ(fetch_frame(f, stream), 0);
    }
    expect_pictures(src, decode(stream), 3);
    auto idle = media_slot(QM_ID_VENC, VENC_SLOT_FRMBUF_IS_USR_AND_BUSY_EMPTY, static_cast<u32 (*)(s32)>(nullptr));
    EXPECT_EQ(idle(4), 1u);  // everything given back
    close_chn(*proc_, f);
}

// Fetch by pack: one pack per get, each given back alone; the frame's
// stream assembled from them decodes.
TEST_F(VencRoad, GetAndPutByPack)
{
    const unsigned w = 176, h = 144;
    Pictures src = pictures("smptebars", w, h, 3);
    struct file *f = open_chn(*proc_, 5, attr(w, h, 30, 0, 0));
    ASSERT_NE(f, nullptr);
    std::string stream;
    for (unsigned k = 0; k < 3; k++) {
        ASSERT_EQ(send(f, frame(src, k)), 0);
        for (;;) {
            std::vector<venc_stream_pack> packs;
            GetRec g;
            ASSERT_EQ(get(f, packs, g), 0);
            ASSERT_EQ(packs.size(), 1u);
            stream += user_bytes(*proc_, packs[0].addr + packs[0].pack_offset, packs[0].len - packs[0].pack_offset);
            std::vector<venc_stream_pack> two = {packs[0], packs[0]};
            EXPECT_EQ(put(f, two), E(VENC_ERR_ILLEGAL_PARAM));  // by pack: exactly one
            ASSERT_EQ(put(f, packs), 0);
            if (packs[0].is_frame_end)
                break;
        }
    }
    expect_pictures(src, decode(stream), 3);
    close_chn(*proc_, f);
}

// Destruction with pictures queued and frames not fetched gives back every
// node and pack, wakes a getter waiting for ever (0xA0088005), and the same
// id is created again and codes from a new sequence.
TEST_F(VencRoad, DestroyWithFramesQueuedAndUnfetched)
{
    const unsigned w = 176, h = 144;
    Pictures src = pictures("testsrc2", w, h, 6);
    struct file *f = open_chn(*proc_, 6, attr(w, h));
    ASSERT_NE(f, nullptr);
    for (unsigned k = 0; k < 3; k++)
        ASSERT_EQ(send(f, frame(src, k)), 0);
    EXPECT_TRUE(simtest::wait_until([&] { return sim_poll(f) == 65u; }, "a coded frame"));
    hold(6, true);
    for (unsigned k = 3; k < 6; k++)
        ASSERT_EQ(send(f, frame(src, k)), 0);
    auto idle = media_slot(QM_ID_VENC, VENC_SLOT_FRMBUF_IS_USR_AND_BUSY_EMPTY, static_cast<u32 (*)(s32)>(nullptr));
    EXPECT_EQ(idle(6), 0u);  // frames wait to be fetched
    int none = 0;
    EXPECT_EQ(proc_->ioctl(f, kStop, &none), 0);
    EXPECT_EQ(proc_->ioctl(f, kDestroy, &none), 0);
    EXPECT_EQ(idle(6), 0u);  // no channel
    // A getter waiting for ever on a channel of another file is woken by
    // its destruction.
    struct file *g = open_chn(*proc_, 7, attr(w, h));
    ASSERT_NE(g, nullptr);
    sim_task_desc d;
    d.comm = "venc_getter";
    d.tgid = proc_->task()->tgid;
    struct task_struct *thread = sim_task_create(d);
    ASSERT_NE(thread, nullptr);
    u8 *arr = proc_->alloc(64 * sizeof(venc_stream_pack));
    u8 *rec = proc_->alloc(sizeof(GetRec));
    GetRec gr = {};
    gr.milli_sec = -1;
    gr.packs = (u64)(uintptr_t)arr;
    gr.pack_count = 64;
    memcpy(rec, &gr, sizeof(gr));
    std::atomic<long> got{1};
    std::thread t([&] {
        sim_set_current(thread);
        got = sim_ioctl(g, kGet, (unsigned long)rec);
    });
    struct Join {
        std::thread &t;
        struct task_struct *task;
        ~Join()
        {
            t.join();
            sim_task_destroy(task);
        }
    } join{t, thread};
    EXPECT_EQ(proc_->ioctl(g, kStop, &none), 0);
    EXPECT_EQ(proc_->ioctl(g, kDestroy, &none), 0);
    EXPECT_TRUE(simtest::wait_until([&] { return got.load() != 1; }, "the waiting getter's return"));
    EXPECT_EQ(got.load(), E(VENC_ERR_UNEXIST));
    // The first file makes channel 6 again.
    u8 *ua = proc_->alloc(sizeof(venc_chn_attr));
    venc_chn_attr a = attr(w, h);
    memcpy(ua, &a, sizeof(a));
    venc_create_rec r = {};
    r.attr_addr = (u64)(uintptr_t)ua;
    r.chn_id = 6;
    ASSERT_EQ(proc_->ioctl(f, kCreate, &r), 0);
    s32 n = -1;
    ASSERT_EQ(proc_->ioctl(f, kStart, &n), 0);
    std::string stream;
    for (unsigned k = 0; k < 2; k++) {
        ASSERT_EQ(send(f, frame(src, k)), 0);
        ASSERT_EQ(fetch_frame(f, stream), 0);
    }
    expect_pictures(src, decode(stream), 2);
    close_chn(*proc_, f);
}

// Rate control's own frame-rate control (source 30, target 15 in the
// attribute) drops every other frame when it starts: the dropped picture
// goes back to the free queue, poll turns readable once for the drop with
// nothing to fetch, and the frames kept decode to their pictures.
TEST_F(VencRoad, RateControlDropsGiveThePictureBackAndPollOnce)
{
    const unsigned w = 176, h = 144, n = 6;
    const s32 chn = 9;
    Pictures src = pictures("testsrc2", w, h, n);
    venc_chn_attr a = attr(w, h);
    a.rc[3] = 15;  // target frame rate
    struct file *f = open_chn(*proc_, chn, a);
    ASSERT_NE(f, nullptr);
    const venc_chn_ctx *x = SIM_EXPORT(venc_chn_record)(chn);
    ASSERT_NE(x, nullptr);
    std::vector<unsigned> kept;
    Pictures coded = src;
    coded.raw.clear();
    std::string stream;
    for (unsigned k = 0; k < n; k++) {
        SCOPED_TRACE(k);
        // The channel is idle between sends: its counters are read only
        // after poll, which takes the lock the drop is made under.
        const u32 drops = x->cnt.drops;
        ASSERT_EQ(send(f, frame(src, k)), 0);
        ASSERT_TRUE(simtest::wait_until([&] { return sim_poll(f) == 65u; }, "a coded or dropped frame"));
        if (x->cnt.drops != drops) {
            EXPECT_EQ(x->cnt.drops, drops + 1);
            EXPECT_EQ(x->pics->free_q.len, (u32)VENC_PIC_NODES) << "the dropped picture is free again";
            EXPECT_EQ(sim_poll(f), 0u) << "readable once for the drop";
            std::vector<venc_stream_pack> packs;
            GetRec g;
            EXPECT_EQ(get(f, packs, g, 0), E(kBufEmpty));
            continue;
        }
        std::vector<venc_stream_pack> packs;
        ASSERT_EQ(fetch_frame(f, stream, &packs), 0);
        ASSERT_FALSE(packs.empty());
        kept.push_back((unsigned)(packs[0].pts / 1000));
        coded.raw += src.raw.substr(kept.back() * src.fsz, src.fsz);
    }
    EXPECT_EQ(kept, (std::vector<unsigned>{0, 2, 4}));
    EXPECT_EQ(x->cnt.drops, n - (u32)kept.size());
    expect_pictures(coded, decode(stream), (unsigned)kept.size());
    close_chn(*proc_, f);
}

// A picture given back by channel id (the channel spin lock held, as the
// scheduling callbacks hold it): ids outside the table give NULL without a
// log line, a channel with nothing queued NULL with its line, a queue of a
// multi-picture set NULL; a queued picture goes to the free queue and is
// then not coded.
TEST_F(VencRoad, PicturesGivenBackByChannelId)
{
    const unsigned w = 176, h = 144;
    const s32 chn = 11;
    Pictures src = pictures("testsrc2", w, h, 2);
    struct file *f = open_chn(*proc_, chn, attr(w, h));
    ASSERT_NE(f, nullptr);
    auto *x = const_cast<venc_chn_ctx *>(SIM_EXPORT(venc_chn_record)(chn));
    ASSERT_NE(x, nullptr);
    auto release = [&](s32 id, u32 queue) {
        unsigned long fl;
        SIM_EXPORT(osal_spin_lock_irqsave_nested)(&x->lock, &fl, VENC_LOCK_CTX);
        venc_pic_node *n = SIM_EXPORT(venc_release_one_pic)(id, queue);
        SIM_EXPORT(osal_spin_unlock_irqrestore)(&x->lock, &fl);
        return n;
    };
    gate_all(7);
    hold(chn, true);
    struct Case {
        const char *what;
        s32 id;
        u32 queue;
        bool queued;      // a picture sent before the call
        bool given_back;  // the call returns it
        const char *line; // the line logged, or none
    };
    const Case cases[] = {
        {"id -1", -1, 0, false, false, nullptr},
        {"the lowest id", INT32_MIN, 0, false, false, nullptr},
        {"past the table", 0x7FFFFFFF, 0, false, false, nullptr},
        {"nothing queued", chn, 0, false, false, "pic_busy_queue is empty"},
        {"a multi-picture queue", chn, 1, true, false, nullptr},
        {"a queued picture", chn, 0, false, true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.queued) {
            ASSERT_EQ(send(f, frame(src, 0)), 0);
        }
        const u32 busy = x->pics->busy_q.len;
        sim_printk_clear();
        venc_pic_node *n = release(c.id, c.queue);
        EXPECT_EQ(n != nullptr, c.given_back);
        EXPECT_EQ(x->pics->busy_q.len, busy - (c.given_back ? 1u : 0u));
        // Only the release's own lines are judged: the send before a case
        // wakes the channel's threads, which may log while the release runs.
        for (const char *line : {"pic_busy_queue is empty", "put node to pic_free_queue failed"})
            EXPECT_EQ(vputest::logged(line), c.line && strcmp(c.line, line) == 0) << line;
    }
    EXPECT_EQ(x->pics->free_q.len, (u32)VENC_PIC_NODES);
    hold(chn, false);
    // The picture given back was never coded: the next one is the first
    // frame of the stream.
    std::string stream;
    std::vector<venc_stream_pack> packs;
    ASSERT_EQ(send(f, frame(src, 1)), 0);
    ASSERT_EQ(fetch_frame(f, stream, &packs, 30000), 0);
    ASSERT_FALSE(packs.empty());
    EXPECT_EQ(packs[0].pts, 1000u);
    EXPECT_EQ(decode(stream).size(), src.fsz);
    close_chn(*proc_, f);
}

// A frame the stream ring cannot hold ends with the core's buffer-full
// status, which clears bit 2 of the encode state: the frame is finished
// (its picture given back, nothing to fetch), the core is reset after it,
// and the frames after it code and decode.
TEST_F(VencRoad, AnInterruptWithoutBit2ResetsTheCoreAfterTheFrame)
{
    const unsigned w = 352, h = 288, n = 4;
    const s32 chn = 10;
    Pictures src = pictures("testsrc2", w, h, n);
    // Picture 1 is noise: far more than the 32 KiB ring at QP 30.
    uint32_t seed = 12345;
    for (size_t i = 0; i < src.fsz; i++) {
        seed = seed * 1103515245u + 12345u;
        src.buf.host[src.fsz + i] = (uint8_t)(seed >> 16);
    }
    src.raw.replace(src.fsz, src.fsz, (const char *)src.buf.host + src.fsz, src.fsz);
    venc_chn_attr a = attr(w, h, 30);
    a.buf_size = 32768;
    struct file *f = open_chn(*proc_, chn, a);
    ASSERT_NE(f, nullptr);
    const venc_chn_ctx *x = SIM_EXPORT(venc_chn_record)(chn);
    ASSERT_NE(x, nullptr);
    auto resets = [&] {
        u32 r = 0;
        for (hw_vedu *v : models_)
            for (unsigned c = 0; c < cores_[0]; c++)
                r += hw_vedu_get_stats(v, c).resets;
        return r;
    };
    gate_all(6);
    std::string stream;
    ASSERT_EQ(send(f, frame(src, 0)), 0);
    ASSERT_EQ(fetch_frame(f, stream, nullptr, 30000), 0);
    const u32 before = resets();
    sim_printk_clear();
    ASSERT_EQ(send(f, frame(src, 1)), 0);
    ASSERT_TRUE(simtest::wait_until([&] { return vputest::logged("reset venc"); }, "the core's reset"));
    EXPECT_TRUE(vputest::logged("device:0 chnl:10, reset venc"));
    EXPECT_GT(resets(), before);
    EXPECT_EQ(x->enc_state & 4u, 0u);
    EXPECT_TRUE(simtest::wait_until([&] { return x->pics->free_q.len == (u32)VENC_PIC_NODES; },
                                    "the picture given back"));
    EXPECT_EQ(x->cur_pic, nullptr);
    std::vector<venc_stream_pack> packs;
    GetRec g;
    EXPECT_EQ(get(f, packs, g, 0), E(kBufEmpty)) << "nothing of the frame to fetch";
    for (unsigned k = 2; k < n; k++)
        ASSERT_EQ(send(f, frame(src, k)), 0) << k;
    for (unsigned k = 2; k < n; k++)
        ASSERT_EQ(fetch_frame(f, stream, nullptr, 30000), 0) << k;
    Pictures coded = src;
    coded.raw = src.raw.substr(0, src.fsz) + src.raw.substr(2 * src.fsz);
    expect_pictures(coded, decode(stream), n - 1);
    close_chn(*proc_, f);
}

// The control operations on a CBR channel: the IDR request (instant 0 and
// 1, 2 refused), the query while pictures wait and after a frame is coded,
// the rate-control parameters (a refused record keeps the stored one) and
// the H.264 VUI's round trip into the stream.
TEST_F(VencRoad, ControlOperations)
{
    constexpr u32 kSetRc = 0x41104502, kGetRc = 0xC1104503, kQuery = 0x80604508, kIdr = 0x4004450A,
                  kSetVui = 0x401C450D, kGetVui = 0x801C450E;
    const unsigned w = 176, h = 144;
    Pictures src = pictures("testsrc2", w, h, 8);
    struct file *f = open_chn(*proc_, 8, attr(w, h, 0, 400));
    ASSERT_NE(f, nullptr);
    // VUI: timing and colour description, read back as set.
    h264e_vui vui = {};
    vui.timing_info_present_flag = 1;
    vui.fixed_frame_rate_flag = 1;
    vui.num_units_in_tick = 1;
    vui.time_scale = 50;
    vui.video_signal_type_present_flag = 1;
    vui.video_format = 5;
    vui.colour_description_present_flag = 1;
    vui.colour_primaries = 1;
    vui.transfer_characteristics = 1;
    vui.matrix_coefficients = 1;
    ASSERT_EQ(proc_->ioctl(f, kSetVui, &vui), 0);
    h264e_vui back = {};
    ASSERT_EQ(proc_->ioctl(f, kGetVui, &back), 0);
    EXPECT_EQ(memcmp(&vui, &back, sizeof(vui)), 0);
    // Rate-control parameters: the stored record comes back; one with a
    // maximum QP of 99 is refused and leaves it.
    venc_rc_param rc = {}, rc2 = {};
    ASSERT_EQ(proc_->ioctl(f, kGetRc, &rc), 0);
    EXPECT_EQ(proc_->ioctl(f, kSetRc, &rc), 0);
    venc_rc_param bad = rc;
    ((u32 *)&bad)[57] = 99;
    EXPECT_NE(proc_->ioctl(f, kSetRc, &bad), 0);
    ASSERT_EQ(proc_->ioctl(f, kGetRc, &rc2), 0);
    EXPECT_EQ(memcmp(&rc, &rc2, sizeof(rc)), 0);
    // The query: two pictures waiting while scheduling is held, then one
    // coded frame waiting to be fetched.
    u32 q[24];
    hold(8, true);
    ASSERT_EQ(send(f, frame(src, 0)), 0);
    ASSERT_EQ(send(f, frame(src, 1)), 0);
    ASSERT_EQ(proc_->ioctl(f, kQuery, &q), 0);
    EXPECT_EQ(q[0], 2u);
    EXPECT_EQ(q[2], 0u);
    hold(8, false);
    EXPECT_TRUE(simtest::wait_until(
        [&] { return proc_->ioctl(f, kQuery, &q) == 0 && q[0] == 0 && q[2] == 2; }, "two coded frames"));
    EXPECT_GT(q[1], 0u);
    EXPECT_GE(q[3], 3u);  // the oldest frame: parameter sets and the IDR slice
    std::string stream;
    std::vector<venc_stream_pack> packs;
    ASSERT_EQ(fetch_frame(f, stream, &packs), 0);
    ASSERT_EQ(fetch_frame(f, stream, &packs), 0);
    EXPECT_EQ(packs.back().data_type, 1u);
    // IDR requests: the next frame begins with the parameter sets.
    for (u32 instant : {1u, 0u}) {
        SCOPED_TRACE(instant);
        u32 i = instant;
        ASSERT_EQ(proc_->ioctl(f, kIdr, &i), 0);
        unsigned k = instant ? 2 : 4;
        ASSERT_EQ(send(f, frame(src, k)), 0);
        ASSERT_EQ(fetch_frame(f, stream, &packs), 0);
        if (instant) {
            EXPECT_EQ(packs[0].data_type, 7u);
            EXPECT_EQ(packs.back().data_type, 5u);
        }
        ASSERT_EQ(send(f, frame(src, k + 1)), 0);
        ASSERT_EQ(fetch_frame(f, stream, &packs), 0);
    }
    u32 two = 2;
    EXPECT_EQ(proc_->ioctl(f, kIdr, &two), E(VENC_ERR_ILLEGAL_PARAM));
    // The stream carries the VUI.
    std::string in = temp_file(stream.data(), stream.size(), ".264");
    auto pr = run_tool({"ffprobe", "-v", "error", "-show_streams", in});
    unlink(in.c_str());
    EXPECT_NE(pr.out.find("color_primaries=bt709"), std::string::npos) << pr.out;
    EXPECT_NE(pr.out.find("r_frame_rate=25/1"), std::string::npos) << pr.out;
    EXPECT_EQ(decode(stream).size(), src.fsz * 6);
    close_chn(*proc_, f);
}

// Each frame's way from receipt to stream is timed: with a slow-task
// threshold of 1 us every frame is a slow task recorded with its channel,
// process, size, payload and buffer, its total and its intervals, and the
// channel's task-time record counts the frames.
TEST_F(VencRoad, FramesAreTimedIntoTheTaskRecords)
{
    const unsigned w = 176, h = 144, n = 4;
    Pictures src = pictures("testsrc2", w, h, n);
    SIM_EXPORT(venc_reset_abnormal_task_record)();
    SIM_EXPORT(venc_set_abnormal_task_threshold)(1);
    struct file *f = open_chn(*proc_, 9, attr(w, h));
    ASSERT_NE(f, nullptr);
    std::string stream;
    for (unsigned k = 0; k < n; k++) {
        venc_send_frame_info s = frame(src, k);
        struct timespec64 ts;
        ktime_get_real_ts64(&ts);
        s.user_time = (u64)ts.tv_sec * 1000000ull + (u64)ts.tv_nsec / 1000u;
        ASSERT_EQ(send(f, s), 0);
        ASSERT_EQ(fetch_frame(f, stream), 0);
    }
    const venc_task_cost_time &t = SIM_EXPORT(venc_get_task_cost_time)()[9];
    EXPECT_EQ(t.count, n);
    EXPECT_GT(t.max, 0u);
    EXPECT_LE(t.min, t.max);
    const venc_abnormal_task *a = SIM_EXPORT(venc_get_abnormal_task)();
    unsigned found = 0;
    for (unsigned i = 0; i < 50; i++) {
        if (a[i].w[0] != 9 || a[i].w[7] == 0)
            continue;
        found++;
        EXPECT_EQ(a[i].w[1], (u32)proc_->task()->tgid);
        EXPECT_EQ(a[i].w[3], w);
        EXPECT_EQ(a[i].w[4], h);
        EXPECT_EQ(a[i].w[5], VENC_PT_H264);
        u64 sum = 0;
        for (unsigned k = 8; k < 15; k++)
            sum += a[i].w[k];
        EXPECT_EQ(sum, a[i].w[7]);  // the intervals add up to the total
    }
    EXPECT_EQ(found, n);
    close_chn(*proc_, f);
    // A new channel of that id starts with an empty task-time record.
    EXPECT_EQ(SIM_EXPORT(venc_get_task_cost_time)()[9].count, 0u);
    SIM_EXPORT(venc_set_abnormal_task_threshold)(50000);
}

// Channels with an extended attribute (tandra and host-MPI modes), whose
// completion events go to the event scheduler.
class VencEventChannels : public VencRoad {
protected:
    void SetUp() override
    {
        VencRoad::SetUp();
        if (HasFatalFailure())
            return;
        pid_ = (int)proc_->task()->tgid;
    }
    // Channel `chn` in `mode` ("TANDRA" or "HOSTMPI"), its stream buffer in
    // device-shared memory, events to the process itself; started.
    struct file *open_ex(s32 chn, const char *mode, const venc_chn_attr &a)
    {
        struct file *f = proc_->open("/dev/venc");
        u8 *ua = proc_->alloc(sizeof(a));
        memcpy(ua, &a, sizeof(a));
        ubuf_ = pool_.map(*proc_, a.buf_size);
        venc_chn_attr_ex ex = {};
        memcpy(ex.mode, mode, strlen(mode));
        ex.buf_addr = ubuf_.uva;
        ex.buf_len = a.buf_size;
        u8 *uex = proc_->alloc(sizeof(ex));
        memcpy(uex, &ex, sizeof(ex));
        venc_create_rec r = {};
        r.attr_addr = (u64)(uintptr_t)ua;
        r.attr_ex_addr = (u64)(uintptr_t)uex;
        r.event_pid = (u32)pid_;
        r.chn_id = chn;
        r.user_chn = chn + 100;
        EXPECT_EQ(proc_->ioctl(f, kCreate, &r), 0);
        s32 n = -1;
        EXPECT_EQ(proc_->ioctl(f, kStart, &n), 0);
        return f;
    }
    int pid_ = 0;
    mediatest::SharePool::Buf ubuf_;
};

// Events of channels with an extended attribute, as the event scheduler
// hands them to the named process.
class VencEvents : public VencEventChannels {
protected:
    void SetUp() override
    {
        VencEventChannels::SetUp();
        if (HasFatalFailure())
            return;
        load("marlusk");
    }
    int count() { return SIM_EXPORT(marlusk_test_count)(pid_); }
    bool wait_count(int n, const char *what)
    {
        return simtest::wait_until([&] { return count() >= n; }, what);
    }
    // The oldest event: its sub-event id, after checking the record and the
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
        u32 w[4];
        memcpy(&w[0], ev + 8, 4);
        memcpy(&w[1], ev + 20, 4);
        memcpy(&w[2], ev + 24, 4);
        memcpy(&w[3], ev + 32, 4);
        EXPECT_EQ(w[0], (u32)pid_);
        EXPECT_EQ(w[1], event_id);
        EXPECT_EQ(w[3], 40u);
        EXPECT_EQ(dev, 0u);
        EXPECT_EQ(memcmp(msg, tag, strlen(tag)), 0);
        s32 uc;
        memcpy(&uc, msg + 36, 4);
        EXPECT_EQ(uc, user_chn);
        return w[2];
    }
};

TEST_F(VencEvents, ReadyFramesAreAnnouncedOneAtATime)
{
    Pictures src = pictures("testsrc2", 176, 144, 3);
    // A channel of the default mode sends none.
    {
        struct file *d = open_chn(*proc_, 1, attr(176, 144));
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(send(d, frame(src, 0)), 0);
        std::string bytes;
        ASSERT_EQ(fetch_frame(d, bytes), 0);
        close_chn(*proc_, d);
        EXPECT_EQ(count(), 0);
    }
    struct file *f = open_ex(2, "TANDRA", attr(176, 144));
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(send(f, frame(src, 0)), 0);
    ASSERT_EQ(send(f, frame(src, 1)), 0);
    // Both frames finished before any stream comes back: one event.
    ASSERT_TRUE(wait_count(1, "the first ready event"));
    std::vector<venc_stream_pack> first, second;
    GetRec g;
    ASSERT_EQ(get(f, first, g), 0);
    ASSERT_EQ(get(f, second, g), 0);
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(take(1, "TANDRA", 102), 80u);
    // Giving the first stream back announces the finished second at once.
    ASSERT_EQ(put(f, first), 0);
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(take(1, "TANDRA", 102), 80u);
    // The second comes back with nothing finished: the next frame is
    // announced when it is done.
    ASSERT_EQ(put(f, second), 0);
    EXPECT_EQ(count(), 0);
    ASSERT_EQ(send(f, frame(src, 2)), 0);
    ASSERT_TRUE(wait_count(1, "the third frame's event"));
    EXPECT_EQ(take(1, "TANDRA", 102), 80u);
    ASSERT_EQ(get(f, first, g), 0);
    ASSERT_EQ(put(f, first), 0);
    close_chn(*proc_, f);
}

TEST_F(VencEvents, StopNotificationWakesAnEventWaiter)
{
    struct file *f = open_ex(4, "TANDRA", attr(176, 144));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(count(), 0);
    SIM_EXPORT(cmpi_get_module_by_id)(QM_ID_VENC)->pfn_notify(0);
    ASSERT_TRUE(wait_count(1, "the event after the stop"));
    EXPECT_EQ(take(1, "TANDRA", 104), 80u);
    proc_->close(f);
}

TEST_F(VencEvents, HostMpiRefusedSendsTimeOutOrSeeRoom)
{
    Pictures src = pictures("testsrc2", 176, 144, 7);
    struct file *f = open_ex(3, "HOSTMPI", attr(176, 144));
    ASSERT_NE(f, nullptr);
    hold(3, true);
    unsigned k = 0;
    for (; k < 6; k++)
        ASSERT_EQ(send(f, frame(src, k, 0)), 0) << k;
    // Time-out 0: refused at once, no timer.
    ASSERT_EQ(send(f, frame(src, 6, 0)), E(kBufFull));
    // With a time-out the send is refused at once as well, without waiting
    // for it; the next send stops that send's timer.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(send(f, frame(src, 6, 5000)), E(kBufFull));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
    // Time-out 40: the time-out comes as event 84.
    ASSERT_EQ(send(f, frame(src, 6, 40)), E(kBufFull));
    ASSERT_TRUE(wait_count(1, "the send time-out event"));
    EXPECT_EQ(take(21, "HOSTMPI", 103), 84u);
    EXPECT_EQ(count(), 0);
    // Refused again without a time-out; room then comes as event 82.
    ASSERT_EQ(send(f, frame(src, 6, 0)), E(kBufFull));
    hold(3, false);
    ASSERT_TRUE(wait_count(1, "the input space event"));
    u32 ids[2] = {take(21, "HOSTMPI", 103), 0};
    // The first finished frame may be announced before the room.
    if (ids[0] == 80u) {
        ASSERT_TRUE(wait_count(1, "the input space event"));
        ids[1] = take(21, "HOSTMPI", 103);
        EXPECT_EQ(ids[1], 82u);
    } else {
        EXPECT_EQ(ids[0], 82u);
    }
    std::string bytes;
    for (unsigned i = 0; i < 6; i++)
        ASSERT_EQ(fetch_frame(f, bytes), 0) << i;
    close_chn(*proc_, f);
}

// Event latency statistics of a channel, measured around each submission
// to the event scheduler, as proc "venc" shows them.
class VencEventTimes : public VencEventChannels {
protected:
    void SetUp() override
    {
        VencEventChannels::SetUp();
        if (HasFatalFailure())
            return;
        load("venc_slow_sched");
    }
    void TearDown() override
    {
        // A slow submission still held ends before the channels go.
        if (loaded_sched())
            SIM_EXPORT(venc_slow_sched_release)();
        VencEventChannels::TearDown();
    }
    static bool loaded_sched() { return sim_module_loaded("venc_slow_sched"); }
    static int calls() { return SIM_EXPORT(venc_slow_sched_calls)(); }
    // Max, min and average of channel `chn` in the event-time section of
    // proc "venc"; false when the row is not there.
    static bool event_row(s32 chn, u64 v[3])
    {
        std::string s;
        if (sim_read_file("/proc/umap/venc", &s) < 0)
            return false;
        size_t at = s.find("-----VENC EVENT TIME");
        if (at == std::string::npos)
            return false;
        size_t end = s.find("\n\n", at);
        std::istringstream rows(s.substr(at, end == std::string::npos ? std::string::npos : end - at));
        std::string line;
        std::getline(rows, line);
        std::getline(rows, line);  // the column names
        while (std::getline(rows, line)) {
            long long id;
            unsigned long long a, b, c;
            if (sscanf(line.c_str(), "%lld %llu %llu %llu", &id, &a, &b, &c) == 4 && id == chn) {
                v[0] = a;
                v[1] = b;
                v[2] = c;
                return true;
            }
        }
        return false;
    }
};

// 3000 samples are kept; the 3001st starts the statistics again with
// itself alone: maximum, minimum and average all become that sample, below
// the slow submission that had made the maximum. The events are send
// time-outs of a host-MPI channel whose queue is full, each awaited before
// the next send.
TEST_F(VencEventTimes, The3001stEventRestartsTheLatencyStatistics)
{
    constexpr s32 kChn = 5;
    constexpr int kSlow = 1500;
    Pictures src = pictures("testsrc2", 176, 144, 7);
    SIM_EXPORT(venc_slow_sched_reset)(kSlow);
    struct file *f = open_ex(kChn, "HOSTMPI", attr(176, 144));
    ASSERT_NE(f, nullptr);
    hold(kChn, true);
    for (unsigned k = 0; k < 6; k++)
        ASSERT_EQ(send(f, frame(src, k, 0)), 0) << k;
    u64 row[3] = {};
    for (int n = 1; n <= 3001; n++) {
        ASSERT_EQ(send(f, frame(src, 6, 1)), E(kBufFull)) << n;
        if (n == kSlow) {
            ASSERT_TRUE(simtest::wait_until([] { return SIM_EXPORT(venc_slow_sched_holding)() != 0; },
                                            "the slow submission"));
            SIM_EXPORT(venc_slow_sched_release)();
        }
        ASSERT_TRUE(simtest::wait_until([&] { return calls() >= n; }, "the send time-out event")) << n;
        ASSERT_EQ(calls(), n);
        ASSERT_EQ(SIM_EXPORT(venc_slow_sched_last_sub_event)(), 84u) << n;
        if (n == 3000) {
            // The slow one is the maximum of the 3000 kept samples. The
            // time-outs run one after another on the timer thread, so every
            // sample before the 3001st is in before that one is taken.
            ASSERT_TRUE(simtest::wait_until([&] { return event_row(kChn, row) && row[0] >= 1000000u; },
                                            "the slow sample in the statistics"));
            EXPECT_LT(row[1], row[0]);
            EXPECT_LT(row[2], row[0]);
        }
    }
    // The 3001st sample is taken after its submission returns.
    ASSERT_TRUE(
        simtest::wait_until([&] { return event_row(kChn, row) && row[0] < 1000000u; }, "the statistics restarting"));
    EXPECT_EQ(row[1], row[0]);
    EXPECT_EQ(row[2], row[0]);
    // The profiling record carries the same figures.
    auto rec = std::make_unique<dvpp_venc_profiling>();
    ASSERT_EQ(SIM_EXPORT(venc_profiling_data)(rec.get()), 0);
    EXPECT_EQ(rec->event_max[kChn], row[0]);
    EXPECT_EQ(rec->event_min[kChn], row[0]);
    EXPECT_EQ(rec->event_ave[kChn], row[0]);
    hold(kChn, false);
    std::string bytes;
    for (unsigned i = 0; i < 6; i++)
        ASSERT_EQ(fetch_frame(f, bytes), 0) << i;
    close_chn(*proc_, f);
}

}  // namespace
