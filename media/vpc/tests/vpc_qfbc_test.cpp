// Decoder post-processing and colour-space settings: the test plays the
// decoder through the module-7 export table (internal channels, task
// records from the free queue, post-processing tasks laid out at the
// decoder's offsets, callbacks, records given back), pictures from ffmpeg,
// uncompressed and compressed by the core model's tile writer, judged by
// the core model's reference on chip types 0 and 2, the built-in rows
// against numpy, and the system device's colour-space commands.
#include <cmath>
#include <mutex>
#include <sstream>

#include "vpc_services_fixture.h"
// After the test framework's headers.
#include <sim_wait.h>

#include "ulvaris.h"
#include "vpc_qfbc.h"

namespace {

using mediatest::UserProcess;

struct Done {
    u32 mod, arg, chn, status, result;
    u64 seq;
    void *record;
};
std::mutex g_done_lock;
std::vector<Done> g_done;

void on_done(u32 mod, u32 arg, u32 chn, void *record, void *task)
{
    Done d{mod, arg, chn, 0, 0, 0, record};
    memcpy(&d.status, (const u8 *)task + VPC_QFBC_STATUS, 4);
    memcpy(&d.result, (const u8 *)task + VPC_QFBC_RESULT, 4);
    memcpy(&d.seq, (const u8 *)task + VPC_QFBC_SEQ, 8);
    std::lock_guard<std::mutex> g(g_done_lock);
    g_done.push_back(d);
}

// A post-processing task as the decoder lays it out.
struct Task {
    std::vector<uint8_t> b = std::vector<uint8_t>(VPC_QFBC_TASK_SIZE, 0);
    template <typename T>
    Task &put(u32 off, T v)
    {
        memcpy(&b[off], &v, sizeof(T));
        return *this;
    }
};

class VpcQfbc : public vpctest::VpcServicesBase {
protected:
    VpcQfbc() { per_chip_ = 2; }
    void SetUp() override
    {
        VpcServicesBase::SetUp();
        if (HasFatalFailure())
            return;
        std::lock_guard<std::mutex> g(g_done_lock);
        g_done.clear();
    }
    template <typename F>
    F *exp(int s, F *decl) { return media_slot(QM_ID_VPC, s, decl); }
    s32 create(u32 vchn, u32 flag = 1)
    {
        proc_->enter();
        return exp(VPC_EXP_CREATE_QFBC_CHNL, (s32(*)(u32, u32, u32)) nullptr)(vchn, flag, 0);
    }
    s32 destroy(u32 vchn)
    {
        proc_->enter();
        return exp(VPC_EXP_DESTROY_QFBC_CHNL, (s32(*)(u32)) nullptr)(vchn);
    }
    void *take(u32 vchn) { return exp(VPC_EXP_GET_TASK_DATA_FROM_FREE, (void *(*)(u32)) nullptr)(vchn); }
    s32 give(u32 vchn, void *rec) { return exp(VPC_EXP_PUT_TASK_DATA_TO_FREE, (s32(*)(u32, void *)) nullptr)(vchn, rec); }
    s32 full(u32 vchn) { return exp(VPC_EXP_TASK_QUEUE_IS_FULL, (s32(*)(u32)) nullptr)(vchn); }
    s32 add(void *rec, const Task &t)
    {
        proc_->enter();
        return exp(VPC_EXP_ADD_QFBC_TASK, (s32(*)(void *, const void *)) nullptr)(rec, t.b.data());
    }
    // An uncompressed w x h NV12 source at `src` into a dw x dh picture of
    // format `fmt` at `dst` with strides (ws, hs).
    static Task task(u32 vchn, uint64_t src, u32 w, u32 h, uint64_t dst, u32 dw, u32 dh, u32 fmt, u32 ws, u32 hs,
                     u32 arg = 0)
    {
        Task t;
        t.put<u32>(VPC_QFBC_SRC_WS, w).put<u32>(VPC_QFBC_SRC_HS, h);
        u32 s = VPC_QFBC_SRC, d = VPC_QFBC_DST;
        t.put<u32>(s + DVPP_PIC_WIDTH, w).put<u32>(s + DVPP_PIC_HEIGHT, h).put<u32>(s + 8, 3);
        t.put<u32>(s + DVPP_PIC_ALIGN_W, 16).put<u32>(s + DVPP_PIC_ALIGN_H, 2).put<u64>(s + DVPP_PIC_RAW_ADDR, src);
        t.put<u32>(d + DVPP_PIC_WIDTH, dw).put<u32>(d + DVPP_PIC_HEIGHT, dh).put<u32>(d + DVPP_PIC_FORMAT, fmt);
        t.put<u32>(d + DVPP_PIC_STRIDE_W, ws).put<u32>(d + DVPP_PIC_STRIDE_H, hs).put<u64>(d + DVPP_PIC_LUMA_DATA, dst);
        t.put<u64>(VPC_QFBC_CALLBACK, (uint64_t)(uintptr_t)&on_done).put<u32>(VPC_QFBC_MOD_ID, 5);
        t.put<u32>(VPC_QFBC_CB_ARG, arg).put<u32>(VPC_QFBC_CHN, vchn);
        t.put<u32>(VPC_QFBC_NEED, ws * hs * 3).put<u32>(VPC_QFBC_AVAIL, ws * hs * 3);
        t.put<u32>(VPC_QFBC_DECOMPRESS, 1).put<u32>(VPC_QFBC_COUNT, 1).put<u32>(VPC_QFBC_STATUS, 3);
        return t;
    }
    void convert_frames();
    std::vector<uint8_t> plain_;  // the output of the uncompressed source
    static std::vector<Done> done()
    {
        std::lock_guard<std::mutex> g(g_done_lock);
        return g_done;
    }
    static ::testing::AssertionResult wait_done(size_t n)
    {
        simtest::clock_released cr;
        return simtest::wait_until([n] { return done().size() >= n; }, "the decoder's callbacks");
    }
    // A testsrc2 frame of w x h in `fmt` (ffmpeg's pixel format name).
    static std::string picture(u32 w, u32 h, const char *fmt)
    {
        mediatest::ToolResult r = mediatest::run_tool(
            {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h),
             "-frames:v", "1", "-pix_fmt", fmt, "-f", "rawvideo", "-"});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    // What the core model's reference writes to [out, out + n) for the
    // registers `core` last started with, its memory the (address, bytes)
    // pairs of `in`, started as `start` ("frame" or "qfbc").
    std::vector<uint8_t> reference(u32 core, const std::vector<std::pair<uint64_t, std::string>> &in, uint64_t out,
                                   size_t n, const char *start = "frame")
    {
        std::vector<uint32_t> ran = start_regs(core);
        std::string regs = "{";
        for (uint32_t k = 0; k < ran.size(); k++)
            if (ran[k]) {
                char b[40];
                snprintf(b, sizeof(b), "%s\"%x\": %u", regs.size() > 1 ? ", " : "", k * 4, ran[k]);
                regs += b;
            }
        regs += "}";
        std::vector<uint8_t> zero(n, 0);
        std::vector<std::string> files;
        std::string job = "{\"start\": \"" + std::string(start) + "\", \"regs\": " + regs + ", \"mem\": [";
        for (const auto &m : in) {
            files.push_back(mediatest::temp_file(m.second.data(), m.second.size()));
            job += "{\"addr\": " + std::to_string(m.first) + ", \"file\": \"" + files.back() + "\"}, ";
        }
        std::string fout = mediatest::temp_file("", 0), fz = mediatest::temp_file(zero.data(), zero.size());
        job += "{\"addr\": " + std::to_string(out) + ", \"file\": \"" + fz + "\"}], \"out\": [{\"addr\": " +
               std::to_string(out) + ", \"len\": " + std::to_string(n) + ", \"file\": \"" + fout + "\"}]}";
        std::string fj = mediatest::temp_file(job.data(), job.size());
        mediatest::ToolResult tr = mediatest::run_tool({"/usr/bin/python3", VPC_REF, fj});
        EXPECT_EQ(tr.status, 0) << tr.out << tr.err;
        std::vector<uint8_t> w(n);
        FILE *fp = fopen(fout.c_str(), "rb");
        if (fp) {
            EXPECT_EQ(fread(w.data(), 1, n, fp), n);
            fclose(fp);
        }
        files.insert(files.end(), {fout, fz, fj});
        for (const std::string &f : files)
            unlink(f.c_str());
        return w;
    }
};

TEST_F(VpcQfbc, SlotsCheckDecoderChannelIds)
{
    const u32 bad = *SIM_EXPORT(g_device_num) * 256;
    EXPECT_EQ((u32)create(bad), 0xA0078002u);
    EXPECT_EQ((u32)destroy(bad), 0xA0078002u);
    Task t = task(bad, 0x1000, 64, 32, 0x2000, 64, 32, 1, 64, 32);
    uint8_t fake[16] = {};
    EXPECT_EQ((u32)add(fake, t), 0xA0078002u);
    // Slots 3 to 5 give their empty answers for it, with nothing touched.
    EXPECT_EQ(full(bad), 0);
    EXPECT_EQ(take(bad), nullptr);
    EXPECT_EQ((u32)give(bad, fake), 0xA0078002u);
    EXPECT_EQ((u32)add(nullptr, t), 0xA0078006u);
}

TEST_F(VpcQfbc, TasksAreCheckedAndRefusedOnesStayWithTheDecoder)
{
    ASSERT_EQ(create(3), 0) << log_text();
    EXPECT_EQ(listing(256 + 3).at(5), VPC_QFBC_QUEUE_LEN);
    EXPECT_EQ(listing(256 + 3).at(6), 2u);  // flag 1: channel mode 2
    ASSERT_EQ(create(6, 0), 0);
    EXPECT_EQ(listing(256 + 6).at(6), 0u);  // flag 0: channel mode 0
    EXPECT_EQ(destroy(6), 0);
    auto in = pool(64 * 32 * 3 / 2), out = pool(64 * 32 * 3 / 2);
    struct Case {
        const char *name;
        std::function<void(Task &)> edit;
        u32 code, status;
    };
    const u32 S = VPC_QFBC_SRC;
    std::vector<Case> cases = {
        {"caller not the decoder", [](Task &t) { t.put<u32>(VPC_QFBC_MOD_ID, 4); }, 0xA0078003u, 2},
        {"no callback", [](Task &t) { t.put<u64>(VPC_QFBC_CALLBACK, 0); }, 0xA0078006u, 3},
        {"compressed, one address zero",
         [S](Task &t) {
             t.put<u32>(S + DVPP_PIC_COMPRESS, 3).put<u64>(S + DVPP_PIC_LUMA_HEAD, 0x1000);
             t.put<u64>(S + DVPP_PIC_CHROMA_HEAD, 0x2000).put<u64>(S + DVPP_PIC_LUMA_DATA, 0x3000);
         },
         0xA0078003u, 2},
        {"no destination", [](Task &t) { t.put<u64>(VPC_QFBC_DST + DVPP_PIC_LUMA_DATA, 0); }, 0xA0078006u, 2},
        {"bit width 2", [](Task &t) { t.put<u32>(VPC_QFBC_BIT_WIDTH, 2); }, 0xA0078003u, 3},
        {"destination format 69", [](Task &t) { t.put<u32>(VPC_QFBC_DST + DVPP_PIC_FORMAT, 69); }, 0xA0078003u, 2},
        {"destination format 70", [](Task &t) { t.put<u32>(VPC_QFBC_DST + DVPP_PIC_FORMAT, 70); }, 0xA0078003u, 2},
    };
    void *rec = take(3);
    ASSERT_NE(rec, nullptr);
    for (const Case &c : cases) {
        Task t = task(3, in.second, 64, 32, out.second, 64, 32, 1, 64, 32);
        c.edit(t);
        u32 st = 3;
        memcpy((u8 *)rec + 4, &st, 4);  // the record's status word
        EXPECT_EQ((u32)add(rec, t), c.code) << c.name;
        u32 now;
        memcpy(&now, (u8 *)rec + 4, 4);
        EXPECT_EQ(now, c.status) << c.name;
    }
    // A record of another channel is not queued on this one.
    ASSERT_EQ(create(4), 0);
    void *other = take(4);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ((u32)add(other, task(3, in.second, 64, 32, out.second, 64, 32, 1, 64, 32)), 0xA0078006u);
    EXPECT_EQ(give(4, other), 0);
    // Bit width 1 and an uncompressed source without compressed addresses
    // pass; the refused record went back to the free queue by the decoder.
    Task ok = task(3, in.second, 64, 32, out.second, 64, 32, 1, 64, 32, 7);
    ok.put<u32>(VPC_QFBC_BIT_WIDTH, 1);
    ASSERT_EQ(add(rec, ok), 0) << log_text();
    ASSERT_TRUE(wait_done(1));
    Done d = done()[0];
    EXPECT_EQ(d.mod, 5u);
    EXPECT_EQ(d.arg, 7u);
    EXPECT_EQ(d.chn, 3u);
    EXPECT_EQ(d.status, 1u);
    EXPECT_EQ(d.result, 0u);
    EXPECT_EQ(d.record, rec);
    EXPECT_EQ(give(3, rec), 0);
    EXPECT_EQ(destroy(3), 0);
    EXPECT_EQ(destroy(4), 0);
}

// Decoded frames into NV12, NV21, RGB and BGR, the same size and smaller:
// from an uncompressed source, judged by the core model's reference, and
// from the same frame compressed by the tile writer, which must come out
// the same and equal the reference's own decoding of the tiles.
void VpcQfbc::convert_frames()
{
    struct Case {
        const char *name;
        u32 dw, dh, fmt;
    };
    const std::vector<Case> cases = {
        {"nv12 same size", 96, 64, 1}, {"nv12 smaller", 48, 32, 1}, {"nv21 smaller", 64, 40, 2},
        {"rgb same size", 96, 64, 12},  {"bgr smaller", 64, 48, 13},
    };
    const u32 w = 96, h = 64;
    std::string src = picture(w, h, "nv12");
    ASSERT_EQ(src.size(), (size_t)w * h * 3 / 2);
    ASSERT_EQ(create(0), 0);
    auto in = pool(src.size());
    memcpy(in.first, src.data(), src.size());
    hw_vpc_qfbc_picture q = hw_vpc_qfbc_write((const uint8_t *)src.data(), w,
                                              (const uint8_t *)src.data() + (size_t)w * h, w, w, h);
    std::pair<uint8_t *, uint64_t> area[4];
    const std::vector<uint8_t> *part[4] = {&q.head[0], &q.head[1], &q.data[0], &q.data[1]};
    for (int k = 0; k < 4; k++) {
        area[k] = pool(part[k]->size());
        memcpy(area[k].first, part[k]->data(), part[k]->size());
    }
    for (const Case &c : cases)
        for (bool compressed : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (compressed ? ", compressed source" : ", uncompressed source"));
            u32 ws = c.fmt >= 12 ? ((c.dw * 3 + 15) & ~15u) : ((c.dw + 15) & ~15u), hs = c.dh;
            size_t n = c.fmt >= 12 ? (size_t)ws * hs : (size_t)ws * hs * 3 / 2;
            auto out = pool(n);
            std::vector<u32> frames;
            for (u32 k = 0; k < 2; k++)
                frames.push_back(stats(k).frames);
            size_t before = done().size();
            void *rec = take(0);
            ASSERT_NE(rec, nullptr);
            Task t = task(0, in.second, w, h, out.second, c.dw, c.dh, c.fmt, ws, hs);
            if (compressed) {
                const u32 S = VPC_QFBC_SRC;
                t.put<u32>(S + DVPP_PIC_COMPRESS, 3).put<u64>(S + DVPP_PIC_RAW_ADDR, 0);
                t.put<u32>(S + DVPP_PIC_LAYOUT0, q.head_stride[0]).put<u32>(S + DVPP_PIC_LAYOUT1, q.head_stride[1]);
                t.put<u32>(S + DVPP_PIC_ALIGN_W, q.data_stride[0]).put<u32>(S + DVPP_PIC_ALIGN_H, q.data_stride[1]);
                t.put<u64>(S + DVPP_PIC_LUMA_HEAD, area[0].second).put<u64>(S + DVPP_PIC_CHROMA_HEAD, area[1].second);
                t.put<u64>(S + DVPP_PIC_LUMA_DATA, area[2].second).put<u64>(S + DVPP_PIC_CHROMA_DATA, area[3].second);
            }
            ASSERT_EQ(add(rec, t), 0) << log_text();
            ASSERT_TRUE(wait_done(before + 1));
            EXPECT_EQ(done().back().status, 1u);
            EXPECT_EQ(done().back().result, 0u);
            u32 core = stats(0).frames != frames[0] ? 0 : 1;
            // The pipeline mode word (input swap bits 11:9): packed RGB of
            // the source's size goes through the colour converter, mode 1.
            u32 mode_word = (start_regs(core).at(HW_VPC_PIPE / 4) >> 9) & 7;
            if (c.fmt == 12 && c.dw == w && c.dh == h) {
                EXPECT_EQ(mode_word, 1u);
            }
            std::vector<std::pair<uint64_t, std::string>> mem;
            if (compressed)
                for (int k = 0; k < 4; k++)
                    mem.push_back({area[k].second, std::string(part[k]->begin(), part[k]->end())});
            else
                mem.push_back({in.second, src});
            std::vector<uint8_t> want = reference(core, mem, out.second, n, compressed ? "qfbc" : "frame");
            EXPECT_EQ(memcmp(out.first, want.data(), n), 0);
            if (compressed) {
                EXPECT_EQ(memcmp(out.first, plain_.data(), n), 0) << "the compressed source gives what the frame gives";
            } else {
                plain_.assign(out.first, out.first + n);
            }
            EXPECT_EQ(give(0, rec), 0);
        }
    EXPECT_EQ(destroy(0), 0);
}

TEST_F(VpcQfbc, FramesConvertLikeTheReference) { convert_frames(); }

// Chip type 2 scales with its own interpolation code; the pixels agree.
class VpcQfbcChip2 : public VpcQfbc {
protected:
    VpcQfbcChip2() { on_chip_type(2); }
    void describe(hw_media_desc &d) override
    {
        d.disp(0, 0, 0, 0);
        d.thread_hints("<1>", "<2>", "<3>");
        d.timer_hints("<4>", "<4>", "<4>");
        d.irq_hints("dvpp_vpc_nor_cpu", {"vpc_0_0_nor_irq_cpu = <3>", "vpc_0_1_nor_irq_cpu = <3>"});
        VpcQfbc::describe(d);
    }
};

TEST_F(VpcQfbcChip2, FramesConvertLikeTheReference) { convert_frames(); }

TEST_F(VpcQfbc, NumberedTasksReachTheDecoderInOrderPastAnEarlyCompletion)
{
    ASSERT_EQ(create(1), 0);
    auto in = pool(64 * 32 * 3 / 2);
    std::vector<std::pair<uint8_t *, uint64_t>> outs;
    std::vector<void *> recs;
    for (u32 k = 0; k < 6; k++) {
        outs.push_back(pool(64 * 32 * 3 / 2));
        recs.push_back(take(1));
        ASSERT_NE(recs.back(), nullptr);
    }
    for (u32 k = 0; k < 6; k++) {
        Task t = task(1, in.second, 64, 32, outs[k].second, 64, 32, 1, 64, 32, k);
        if (k == 1)  // too small an output: completed at once, failed
            t.put<u32>(VPC_QFBC_AVAIL, 100);
        if (k == 4)  // a pass-through task has no number
            t.put<u32>(VPC_QFBC_DECOMPRESS, 0);
        ASSERT_EQ(add(recs[k], t), 0) << k;
    }
    ASSERT_TRUE(wait_done(6));
    std::vector<Done> d = done();
    std::vector<u64> numbered;
    for (const Done &x : d) {
        if (x.seq)
            numbered.push_back(x.seq);
        EXPECT_EQ(x.status, x.arg == 1 ? 2u : 1u) << x.arg;
        EXPECT_EQ(x.result != 0, x.arg == 1) << x.arg;
    }
    EXPECT_EQ(numbered, (std::vector<u64>{1, 2, 3, 4, 5}));
    for (void *r : recs)
        EXPECT_EQ(give(1, r), 0);
    EXPECT_EQ(destroy(1), 0);
}

// The first numbered frame hangs on its core and is retried after the
// watchdog, while the second finishes on the other core at once: the
// decoder still hears of them in their order, each once.
TEST_F(VpcQfbc, ALaterFrameFinishedFirstWaitsForTheEarlierOne)
{
    ASSERT_EQ(create(7), 0);
    auto in = pool(64 * 32 * 3 / 2);
    for (u32 c = 0; c < 2; c++)
        hw_engine_inject(hw_vpc_engine(vpc_of(c)), idx_of(c), HW_ENGINE_FAULT_NEVER_COMPLETE, 1);
    auto starts = [&](u32 c) { return hw_engine_get_state(hw_vpc_engine(vpc_of(c)), idx_of(c)).starts; };
    std::vector<std::pair<uint8_t *, uint64_t>> outs;
    std::vector<void *> recs;
    for (u32 k = 0; k < 2; k++) {
        outs.push_back(pool(64 * 32 * 3 / 2));
        recs.push_back(take(7));
        ASSERT_NE(recs.back(), nullptr);
    }
    // The first frame starts (the clock held: its watchdog cannot end it yet)
    // and hangs; the other core is then healthy for the second.
    ASSERT_EQ(add(recs[0], task(7, in.second, 64, 32, outs[0].second, 64, 32, 1, 64, 32, 0)), 0);
    ASSERT_TRUE(simtest::wait_until([&] { return starts(0) + starts(1) >= 1; }, "the first frame on a core"));
    for (u32 c = 0; c < 2; c++)
        hw_engine_inject(hw_vpc_engine(vpc_of(c)), idx_of(c), HW_ENGINE_FAULT_NONE, 0);
    ASSERT_EQ(add(recs[1], task(7, in.second, 64, 32, outs[1].second, 64, 32, 1, 64, 32, 1)), 0);
    ASSERT_TRUE(wait_done(2));
    std::vector<Done> d = done();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].seq, 1u);
    EXPECT_EQ(d[0].arg, 0u);
    EXPECT_EQ(d[1].seq, 2u);
    EXPECT_EQ(d[1].arg, 1u);
    EXPECT_EQ(d[0].status, 1u) << "the hung frame ran again";
    EXPECT_EQ(d[1].status, 1u);
    EXPECT_TRUE(sim_printk_contains("retry count : 1")) << "the first frame timed out once";
    EXPECT_EQ(starts(0) + starts(1), 3u) << "the first frame twice, the second once";
    for (void *r : recs)
        EXPECT_EQ(give(7, r), 0);
    EXPECT_EQ(destroy(7), 0);
}

TEST_F(VpcQfbc, BuiltInRowsEqualTheStandardsMatrices)
{
    const char *py = R"PY(
import numpy as np, sys
S = 1 << 24
for mode, (kr, kb, lim) in enumerate([(0.299, 0.114, 0), (0.299, 0.114, 1), (0.2126, 0.0722, 0),
                                      (0.2126, 0.0722, 1), (0.2627, 0.0593, 0), (0.2627, 0.0593, 1)]):
    kg = 1 - kr - kb
    m = np.array([[kr, kg, kb], [-kr / (2 * (1 - kb)), -kg / (2 * (1 - kb)), 0.5],
                  [0.5, -kg / (2 * (1 - kr)), -kb / (2 * (1 - kr))]])
    bias = np.array([0, 128, 128.0])
    if lim:
        m = np.diag([219 / 255, 224 / 255, 224 / 255]) @ m
        bias = np.array([16, 128, 128.0])
    inv = np.linalg.inv(m)
    r2y_off = np.array([-0.5, 127.5, 127.5]) if mode == 0 else bias
    rows = [list(inv.flatten()) + list(-inv @ bias), list(m.flatten()) + list(r2y_off)]
    print(" ".join("%.9f" % v for r in rows for v in r))
)PY";
    mediatest::ToolResult r = mediatest::run_tool({"/usr/bin/python3", "-c", py});
    ASSERT_EQ(r.status, 0) << r.err;
    auto *y2r = SIM_EXPORT(g_yuv_to_rgb_coefficient), *r2y = SIM_EXPORT(g_rgb_to_yuv_coefficient);
    std::istringstream in(r.out);
    for (u32 mode = 0; mode < VPC_CSC_MODES; mode++)
        for (u32 k = 0; k < 24; k++) {
            double v;
            ASSERT_TRUE(in >> v);
            s64 got = k < 12 ? (*y2r)[mode][k] : (*r2y)[mode][k - 12];
            EXPECT_LE(std::fabs((double)got - v * (1 << 24)), 1.0) << "mode " << mode << " value " << k;
        }
}

// A smooth frame converted into RGB under each built-in mode, judged
// against OpenCV (the BT.601 rows) and ffmpeg's scaler (BT.709, BT.2020),
// at least 40 dB; under a user set (mode 100) against numpy's evaluation of
// the core's rule, exactly.
TEST_F(VpcQfbc, ColourConversionFollowsEachMode)
{
    const u32 w = 128, h = 96;
    std::string src((size_t)w * h * 3 / 2, 0);
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++)
            src[(size_t)y * w + x] = (char)(uint8_t)(128 + 90 * std::sin(x / 17.0) * std::cos(y / 23.0));
    for (u32 y = 0; y < h / 2; y++)
        for (u32 x = 0; x < w / 2; x++) {
            src[(size_t)w * h + (size_t)y * w + 2 * x] = (char)(uint8_t)(128 + 60 * std::cos((x + y) / 11.0));
            src[(size_t)w * h + (size_t)y * w + 2 * x + 1] = (char)(uint8_t)(128 + 60 * std::sin((x - y) / 13.0));
        }
    ASSERT_EQ(create(5), 0);
    auto in = pool(src.size());
    memcpy(in.first, src.data(), src.size());
    auto set = exp(VPC_EXP_SET_CSC_PARAM, (s32(*)(u32, void *)) nullptr);
    // A user set: every output mixes all three inputs, with offsets.
    const double user[12] = {0.9, 0.2, -0.1, 0.8, -0.3, 0.35, 1.1, 0.25, 0.05, -20.5, 3.25, -40.0};
    s64 coef[12];
    for (int k = 0; k < 12; k++)
        coef[k] = (s64)std::llround(user[k] * (1 << 24));
    const u32 ws = (w * 3 + 15) & ~15u;
    const size_t n = (size_t)ws * h;
    for (u32 mode : {0u, 1u, 2u, 3u, 4u, 5u, 100u}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        qm_csc_conf c = {};
        c.mode = mode;
        if (mode == 100)
            memcpy(c.coef0, coef, sizeof(coef));
        ASSERT_EQ(set(5, &c), 0);
        auto out = pool(n);
        size_t before = done().size();
        void *rec = take(5);
        ASSERT_NE(rec, nullptr);
        ASSERT_EQ(add(rec, task(5, in.second, w, h, out.second, w, h, 12, ws, h)), 0) << log_text();
        ASSERT_TRUE(wait_done(before + 1));
        EXPECT_EQ(done().back().status, 1u);
        EXPECT_EQ(give(5, rec), 0);
        std::string rgb;
        for (u32 y = 0; y < h; y++)
            rgb.append((const char *)out.first + (size_t)y * ws, w * 3);
        std::string fin = mediatest::temp_file(src.data(), src.size()), fout = mediatest::temp_file(rgb.data(), rgb.size());
        std::string fc = mediatest::temp_file(coef, sizeof(coef));
        mediatest::ToolResult r = mediatest::run_tool({"/usr/bin/python3", VPC_CSC_JUDGE, std::to_string(mode),
                                                       std::to_string(w), std::to_string(h), fin, fout, fc});
        for (const std::string &f : {fin, fout, fc})
            unlink(f.c_str());
        ASSERT_EQ(r.status, 0) << r.err;
        if (mode == 100) {
            EXPECT_EQ(std::stoi(r.out), 0) << "bytes that differ from numpy's";
        } else {
            EXPECT_GE(std::stod(r.out), 40.0) << "PSNR in dB";
        }
    }
    EXPECT_EQ(destroy(5), 0);
}

TEST_F(VpcQfbc, ColourSpaceThroughTheDecoderSlotsAndTheSystemDevice)
{
    ASSERT_EQ(create(2), 0);
    auto set = exp(VPC_EXP_SET_CSC_PARAM, (s32(*)(u32, void *)) nullptr);
    auto get = exp(VPC_EXP_GET_CSC_PARAM, (s32(*)(u32, void *)) nullptr);
    qm_csc_conf c = {};
    EXPECT_EQ((u32)set(2, nullptr), 0xA0078006u);
    // A user set comes back exactly; a built-in mode gives only the mode.
    c.mode = 100;
    for (u32 i = 0; i < 192; i++) {
        c.coef0[i] = (u8)(i * 7 + 1);
        c.coef1[i] = (u8)(i * 11 + 3);
    }
    EXPECT_EQ(set(2, &c), 0);
    qm_csc_conf g = {};
    EXPECT_EQ(get(2, &g), 0);
    EXPECT_EQ(g.mode, 100u);
    EXPECT_EQ(memcmp(g.coef0, c.coef0, 192), 0);
    EXPECT_EQ(memcmp(g.coef1, c.coef1, 192), 0);
    c.mode = 3;
    EXPECT_EQ(set(2, &c), 0);
    g = {};
    EXPECT_EQ(get(2, &g), 0);
    EXPECT_EQ(g.mode, 3u);
    EXPECT_EQ(memcmp(g.coef0, std::vector<u8>(192, 0).data(), 192), 0);
    // Mode 7 is refused but stored; the sets stay those of mode 3.
    c.mode = 7;
    EXPECT_EQ((u32)set(2, &c), 0xA0078003u);
    EXPECT_EQ(get(2, &g), 0);
    EXPECT_EQ(g.mode, 7u);

    // The system device as a user process: module 7, the internal id.
    struct file *sys = proc_->open("/dev/sys");
    ASSERT_NE(sys, nullptr);
    qm_csc_conf u = {};
    u.mod_id = QM_ID_VPC;
    u.chn = 256 + 2;
    u.mode = 100;
    for (u32 i = 0; i < 192; i++)
        u.coef0[i] = (u8)(255 - i);
    EXPECT_EQ(proc_->ioctl(sys, SYS_IOC_SET_CSC, &u), 0);
    qm_csc_conf back = {};
    back.mod_id = QM_ID_VPC;
    back.chn = 256 + 2;
    EXPECT_EQ(proc_->ioctl(sys, SYS_IOC_GET_CSC, &back), 0);
    EXPECT_EQ(back.mode, 100u);
    EXPECT_EQ(memcmp(back.coef0, u.coef0, 192), 0);
    EXPECT_EQ(get(2, &g), 0);
    EXPECT_EQ(memcmp(g.coef0, u.coef0, 192), 0);
    back.chn = 256 + 9;  // not created
    EXPECT_EQ((u32)proc_->ioctl(sys, SYS_IOC_GET_CSC, &back), 0xA0078005u);
    EXPECT_EQ(destroy(2), 0);
}

}  // namespace
