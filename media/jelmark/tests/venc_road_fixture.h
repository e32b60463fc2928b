// H.264 encoding as a process does it through "venc": the encoder unit's
// fixture (real time, or the virtual clock where a road asks for it) with the H.264 body in every core and each core's DMA
// through the media SMMU, the H.264 module, and a process whose pictures
// (ffmpeg lavfi sources) lie in its device-shared memory. The process
// creates a channel, starts it, sends frames (commands 19 and 20), fetches
// packs (6) and gives them back (7); the stream assembled from the packs'
// bytes is judged with ffmpeg.
#ifndef MEDIA_JELMARK_TESTS_VENC_ROAD_FIXTURE_H
#define MEDIA_JELMARK_TESTS_VENC_ROAD_FIXTURE_H

#include <atomic>
#include <cmath>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <hw/vedu_h264.h>

#include "share_pool.h"
#include "vpu_fixture.h"

#include <linux/uaccess.h>

#include "h264e.h"
#include "pessarn.h"
#include "venc_chn.h"

namespace venctest {

using mediatest::run_tool;
using mediatest::temp_file;
using mediatest::ProcThread;
using mediatest::UserProcess;

constexpr long E(u32 code) { return (long)(s32)code; }
constexpr u32 kCreate = 0x40744500, kDestroy = 0x00004501, kStart = 0x40044504, kStop = 0x00004505;
constexpr u32 kGet = 0xC1904506, kPut = 0x41804507, kBufAddr = 0x80504509, kSend = 0x41D04513,
              kSendEx = 0x41D04514;
constexpr u32 kBufFull = 0xA008800D, kBufEmpty = 0xA008800E, kBadAddr = 0xA0088011;

// The get record (400 bytes) and the put record (384).
struct GetRec {
    s32 milli_sec;
    u32 rsv;
    u64 packs;
    u32 pack_count;
    u32 seq;
    u32 info[14];
    u8 adv[312];
    u64 src;
};
static_assert(sizeof(GetRec) == 400, "a wire format");
struct PutRec {
    u64 packs;
    u32 pack_count;
    u32 seq;
    u8 rest[368];
};
static_assert(sizeof(PutRec) == 384, "a wire format");

// A second task of process `p` sending one frame that waits for room in a
// full picture queue. The send logs "venc picture queue is busy" each time
// it finds the queue full, just before it sleeps: `blocked()` waits for
// that line (the log gate must be open to level 4), `returned()` for the
// send's end. The destructor signals the task before joining it, so an
// assertion that fails while the send still waits leaves no thread behind.
class BlockedSend {
public:
    BlockedSend(UserProcess &p, struct file *f, const venc_send_frame_info &s, u32 cmd = kSend)
    {
        sim_task_desc d;
        d.comm = "venc_sender";
        d.tgid = p.task()->tgid;
        task_ = sim_task_create(d);
        EXPECT_NE(task_, nullptr);
        if (!task_)
            return;
        u8 *rec = p.alloc(sizeof(s));
        memcpy(rec, &s, sizeof(s));
        busy_before_ = busy_lines();
        t_ = std::thread([this, f, cmd, rec] {
            sim_set_current(task_);
            result_ = sim_ioctl(f, cmd, (unsigned long)rec);
        });
    }
    ~BlockedSend()
    {
        if (!task_)
            return;
        sim_signal_task(task_, SIGINT);
        t_.join();
        sim_signal_clear(task_);
        sim_task_destroy(task_);
    }
    BlockedSend(const BlockedSend &) = delete;
    BlockedSend &operator=(const BlockedSend &) = delete;

    struct task_struct *task() const { return task_; }
    bool blocked() const
    {
        return task_ &&
               simtest::wait_until([&] { return busy_lines() > busy_before_; }, "the sender finding the queue full");
    }
    bool returned() const
    {
        return task_ && simtest::wait_until([&] { return result_.load() != kRunning; }, "the waiting sender's return");
    }
    long result() const { return result_.load(); }

private:
    static constexpr long kRunning = 1;  // no command answers 1
    static size_t busy_lines()
    {
        size_t n = 0;
        for (const sim_log_line &l : sim_printk_lines())
            n += l.text.find("venc picture queue is busy") != std::string::npos;
        return n;
    }
    struct task_struct *task_ = nullptr;
    std::thread t_;
    std::atomic<long> result_{kRunning};
    size_t busy_before_ = 0;
};

// Real time by default. A road that codes frames and waits only in the
// layer's own waits (the device's sends, gets and polls, with their
// time-outs) runs on the layer's virtual clock instead (`real_time_ =
// false` in its constructor): a core then takes the time its model states
// for a frame however slowly the host codes it, since the model's thread
// holds the clock while the body works, so the scheduler's watchdog cannot
// end a frame that is still being coded, whatever the host's load or an
// emulator's speed. Tests that poll with simtest::wait_until (the test
// thread holds the clock meanwhile, so no frame would end) or race threads
// of their own stay in real time, on small pictures.
class VencRoad : public vputest::VpuTest {
protected:
    VencRoad()
    {
        real_time_ = true;
        cores_ = {3};
    }
    void SetUp() override
    {
        vputest::VpuTest::SetUp();
        if (HasFatalFailure())
            return;
        for (hw_vedu *v : models_) {
            ASSERT_EQ(hw_vedu_add_h264_body(v), 0);
            for (unsigned i = 0; i < cores_[0]; i++) {
                bind_smmu_dma(hw_vedu_engine(v), i);
                bind_smmu_in_place(hw_vedu_engine(v), i);
            }
        }
        load("h264e");
        proc_ = std::make_unique<UserProcess>("venc_road");
        arr_ = proc_->alloc(64 * sizeof(venc_stream_pack));
    }
    void TearDown() override
    {
        pool_.release();
        other_.reset();
        proc_.reset();
        // Lock-order, context and WARN reports count here instead of
        // aborting: the road itself must cause none.
        EXPECT_EQ(simtest::g_bugs.load(), 0) << "the layer reported a fault; see \"layer report\" above";
        vputest::VpuTest::TearDown();
    }

    // An H.264 attribute: FIXQP at `qp` or CBR at `kbps`.
    static venc_chn_attr attr(u32 w, u32 h, u32 qp = 28, u32 kbps = 0, u32 by_frame = 1)
    {
        venc_chn_attr a = {};
        a.type = VENC_PT_H264;
        a.max_pic_width = w;
        a.max_pic_height = h;
        a.buf_size = std::max<u32>(w * h * 2, 1u << 20);
        a.by_frame = by_frame;
        a.pic_width = w;
        a.pic_height = h;
        a.rc[1] = 30;  // GOP
        if (kbps) {
            a.rc[0] = 1;
            a.rc[2] = 1;  // statistics time
            a.rc[3] = 30;
            a.rc[4] = 30;
            a.rc[5] = kbps;
        } else {
            a.rc[0] = 6;
            a.rc[2] = 30;
            a.rc[3] = 30;
            a.rc[4] = qp;  // I
            a.rc[5] = qp;  // P
        }
        return a;
    }
    // Opens "venc", creates channel `chn` and starts it (count -1).
    struct file *open_chn(UserProcess &p, s32 chn, const venc_chn_attr &a, bool start = true)
    {
        struct file *f = p.open("/dev/venc");
        if (!f)
            return nullptr;
        u8 *ua = p.alloc(sizeof(a));
        memcpy(ua, &a, sizeof(a));
        venc_create_rec r = {};
        r.attr_addr = (u64)(uintptr_t)ua;
        r.chn_id = chn;
        r.user_chn = chn;
        long rc = p.ioctl(f, kCreate, &r);
        EXPECT_EQ(rc, 0);
        if (rc != 0)
            return nullptr;
        if (start) {
            s32 n = -1;
            EXPECT_EQ(p.ioctl(f, kStart, &n), 0);
        }
        return f;
    }
    void close_chn(UserProcess &p, struct file *f)
    {
        int none = 0;
        EXPECT_EQ(p.ioctl(f, kStop, &none), 0);
        EXPECT_EQ(p.ioctl(f, kDestroy, &none), 0);
        p.close(f);
    }

    // NV12 (or NV21) pictures of a lavfi source in the process's
    // device-shared memory.
    struct Pictures {
        std::string raw;  // NV12 as ffmpeg wrote it
        mediatest::SharePool::Buf buf;
        size_t fsz = 0;
        unsigned w = 0, h = 0, n = 0;
    };
    Pictures pictures(const std::string &src, unsigned w, unsigned h, unsigned n, const char *fmt = "nv12",
                      UserProcess *owner = nullptr)
    {
        Pictures p;
        auto r = run_tool({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                           src + "=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=30", "-frames:v",
                           std::to_string(n), "-pix_fmt", fmt, "-f", "rawvideo", "-"});
        EXPECT_EQ(r.status, 0) << r.err;
        p.raw = r.out;
        p.fsz = (size_t)w * h * 3 / 2;
        p.w = w;
        p.h = h;
        p.n = n;
        p.buf = pool_.map(owner ? *owner : *proc_, p.raw.size());
        EXPECT_NE(p.buf.uva, 0u);
        if (p.buf.host)
            memcpy(p.buf.host, p.raw.data(), p.raw.size());
        return p;
    }
    // The send record of picture k (time reference 2k + 2).
    static venc_send_frame_info frame(const Pictures &p, unsigned k, s32 ms = 5000, u32 fmt = 1)
    {
        venc_send_frame_info s = {};
        s.milli_sec = ms;
        venc_video_frame &v = s.frame;
        v.width = p.w;
        v.height = p.h;
        v.field = 1;
        v.pixel_format = fmt;
        v.stride[0] = v.stride[1] = p.w;
        v.vir_addr[0] = p.buf.uva + k * p.fsz;
        v.vir_addr[1] = v.vir_addr[0] + (u64)p.w * p.h;
        v.time_ref = 2 * k + 2;
        v.pts = 1000ull * k;
        return s;
    }
    long send(struct file *f, venc_send_frame_info s, u32 cmd = kSend, UserProcess *p = nullptr)
    {
        return (p ? *p : *proc_).ioctl(f, cmd, &s);
    }
    // A send of `s` by a second task of the process, which is expected to
    // wait for room; the log gate is opened for its busy line.
    std::unique_ptr<BlockedSend> blocked_send(struct file *f, const venc_send_frame_info &s)
    {
        gate_all(4);
        return std::make_unique<BlockedSend>(*proc_, f, s);
    }

    // The channel's scheduling held (the scheduler's stop) so that sent
    // pictures stay queued, or resumed.
    void hold(s32 chn, bool on)
    {
        auto fn = media_slot(QM_ID_CHNL, on ? CHNL_STOP_SCHEDULE : CHNL_RESUME_SCHEDULE,
                             static_cast<u32 (*)(u32, s32, u32)>(nullptr));
        EXPECT_EQ(fn(0, chn, (u32)chn / 256), 0u);
    }
    // Bytes at a user address of the process.
    std::string user_bytes(UserProcess &p, u64 addr, size_t len)
    {
        std::string s(len, '\0');
        p.enter();
        if (copy_from_user(s.data(), (const void __user *)(uintptr_t)addr, len) != 0)
            ADD_FAILURE() << "stream bytes not readable at " << std::hex << addr;
        return s;
    }
    // One get of up to `cap` packs; the packs' records land in `packs`.
    long get(struct file *f, std::vector<venc_stream_pack> &packs, GetRec &g, s32 ms = 5000, u32 cap = 64,
             UserProcess *pp = nullptr)
    {
        UserProcess &p = pp ? *pp : *proc_;
        u8 *arr = pp ? other_arr_ : arr_;
        g = {};
        g.milli_sec = ms;
        g.packs = (u64)(uintptr_t)arr;
        g.pack_count = cap;
        long r = p.ioctl(f, kGet, &g);
        packs.clear();
        if (r == 0)
            for (u32 i = 0; i < g.pack_count; i++) {
                venc_stream_pack pk;
                memcpy(&pk, arr + i * sizeof(pk), sizeof(pk));
                packs.push_back(pk);
            }
        return r;
    }
    long put(struct file *f, const std::vector<venc_stream_pack> &packs, UserProcess *pp = nullptr)
    {
        UserProcess &p = pp ? *pp : *proc_;
        u8 *arr = pp ? other_arr_ : arr_;
        if (!packs.empty())
            memcpy(arr, packs.data(), packs.size() * sizeof(venc_stream_pack));
        PutRec r = {};
        r.packs = (u64)(uintptr_t)arr;
        r.pack_count = (u32)packs.size();
        return p.ioctl(f, kPut, &r);
    }
    // Fetches one frame, appends its bytes and gives its packs back.
    long fetch_frame(struct file *f, std::string &stream, std::vector<venc_stream_pack> *out = nullptr,
                     s32 ms = 5000)
    {
        std::vector<venc_stream_pack> packs;
        GetRec g;
        long r = get(f, packs, g, ms);
        if (r != 0)
            return r;
        for (const venc_stream_pack &p : packs)
            stream += user_bytes(*proc_, p.addr + p.pack_offset, p.len - p.pack_offset);
        if (out)
            *out = packs;
        return put(f, packs);
    }

    std::string decode(const std::string &stream, const char *fmt = "nv12")
    {
        std::string in = temp_file(stream.data(), stream.size(), ".264");
        auto r = run_tool({"ffmpeg", "-loglevel", "error", "-f", "h264", "-i", in, "-pix_fmt", fmt, "-f", "rawvideo",
                           "-"});
        unlink(in.c_str());
        return r.out;
    }
    static double luma_psnr(const char *a, const char *b, size_t n)
    {
        double sse = 0;
        for (size_t i = 0; i < n; i++) {
            double d = (double)(uint8_t)a[i] - (uint8_t)b[i];
            sse += d * d;
        }
        return sse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * (double)n / sse);
    }
    // Every decoded picture within the floor of its source; the average
    // above 34 dB.
    void expect_pictures(const Pictures &src, const std::string &dec, unsigned n)
    {
        ASSERT_EQ(dec.size(), src.fsz * n);
        double sum = 0;
        for (unsigned k = 0; k < n; k++) {
            double p = luma_psnr(src.raw.data() + k * src.fsz, dec.data() + k * src.fsz, (size_t)src.w * src.h);
            EXPECT_GE(p, 30.0) << k;
            sum += p;
        }
        EXPECT_GE(sum / n, 34.0);
    }

    mediatest::SharePool pool_;
    std::unique_ptr<UserProcess> proc_, other_;
    u8 *arr_ = nullptr, *other_arr_ = nullptr;
};

}  // namespace venctest

#endif
