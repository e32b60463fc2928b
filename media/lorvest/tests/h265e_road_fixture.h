// The fixture of the H.265 road tests: the media stack in real time, one
// video encoder core with the H.265 body reaching the process's memory
// through the media SMMU, real rate control, and the encoder module; the
// slots driven as the encoder channel layer drives them.
#pragma once

#include <unistd.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <hw/vedu_core.h>
#include <hw/vedu_h265.h>

#include "engine_fixture.h"
#include "h265e_road_tools.h"
#include "sim_wait.h"

#include <linux/io.h>

#include "h265e_chn.h"
#include "lorvest.h"
#include "pessarn.h"
#include "vb.h"

namespace h265road {

using mediatest::run_tool;
using mediatest::temp_file;

class H265eRoad : public mediatest::EngineTest {
protected:
    H265eRoad()
    {
        real_time_ = true;
        channel_module_.clear();
        use_chip_type(2);
    }
    // Chip type 2 (the default) programs the window of the frame's type;
    // chip type 0 its three fixed windows. Called before SetUp.
    void use_chip_type(u32 type)
    {
        chip_type_ = type;
        chip_info_ = hw_chip_info_word(0x0A51, type == 0 ? 1 : type);
    }
    void describe(hw_media_desc &d) override
    {
        d.disp(0, 0, 0, 0);
        d.thread_hints("<1>", "<2>", "<3>");
        d.timer_hints("<4>", "<4>", "<4>");
    }
    void create_engine() override
    {
        hw_engine_core_desc d{kIrqBase, 0, 0};
        vedu_ = hw_vedu_create("vedu265", engine_phys(), 1, 0, &d, frame_end_env(), chip_type_);
        ASSERT_NE(vedu_, nullptr);
        body_ = hw_vedu_h265_create();
        ASSERT_EQ(hw_vedu_add_body(vedu_, hw_vedu_h265_body(body_)), 0);
        bind_smmu_dma(hw_vedu_engine(vedu_), 0);
        bind_smmu_in_place(hw_vedu_engine(vedu_), 0);
    }
    void SetUp() override
    {
        mediatest::EngineTest::SetUp();
        if (HasFatalFailure())
            return;
        proc_ = std::make_unique<mediatest::UserProcess>("h265_user");
        load("pessarn");
        // The encoder unit's registry record, which the module needs to
        // load; the core is driven here directly.
        memset(&unit_, 0, sizeof(unit_));
        snprintf(unit_.name, sizeof(unit_.name), "vpu");
        unit_.mod_id = QM_ID_VEDU;
        unit_.pfn_init = [](void *) { return 0; };
        unit_.pfn_exit = [] {};
        unit_.pfn_get_ver_magic = [] { return 20190131; };
        unit_.export_funcs = unit_slots_;
        ASSERT_EQ(SIM_EXPORT(cmpi_register_module)(&unit_), 0);
        unit_registered_ = true;
        load("lorvest");
        regs_ = (u8 __iomem *)ioremap(engine_phys(), HW_VEDU_STRIDE);
        ASSERT_NE(regs_, nullptr);
    }
    void TearDown() override
    {
        if (proc_) {
            proc_->enter();
            for (s32 chn : created_) {
                (void)slot<u32(s32)>(H265E_DESTROY_CHN)(chn);
                (void)rc<u32(u32)>(RC_SLOT_DESTROY_CHN)((u32)chn);
            }
        }
        proc_.reset();
        if (regs_)
            iounmap(regs_);
        if (!loaded_.empty() && loaded_.back() == "lorvest") {
            EXPECT_EQ(sim_module_unload("lorvest"), 0);
            loaded_.pop_back();
        }
        if (unit_registered_)
            SIM_EXPORT(cmpi_unregister_module)(QM_ID_VEDU);
        unload_stack();
        hw_vedu_destroy(vedu_);
        hw_vedu_h265_destroy(body_);
        mediatest::EngineTest::TearDown();
    }
    template <typename F>
    F *slot(int s)
    {
        return media_slot(QM_ID_H265E, s, static_cast<F *>(nullptr));
    }
    template <typename F>
    F *rc(int s)
    {
        return media_slot(QM_ID_RC, s, static_cast<F *>(nullptr));
    }

    // Rate control first (FIXQP at `qp`, or CBR at `kbps`), then the codec.
    u32 create(s32 chn, unsigned w, unsigned h, u32 buf_size, u32 qp, u32 kbps = 0)
    {
        proc_->enter();
        rc_user_attr ua = {};
        if (kbps) {
            ua.rc_mode = VENC_RC_MODE_H265CBR;
            ua.w[0] = 30, ua.w[1] = 1, ua.w[2] = 30, ua.w[3] = 30, ua.w[4] = kbps;
        } else {
            ua.rc_mode = VENC_RC_MODE_H265FIXQP;
            ua.w[0] = gop_len_, ua.w[1] = 30, ua.w[2] = 30, ua.w[3] = qp, ua.w[4] = qp;
        }
        rc_gop_attr ga = {};
        venc_rc_param p = {};
        rc_create_info ri = {&ua, &ga, w, h, &p, 1};
        u32 r = rc<u32(u32, rc_create_info *)>(RC_SLOT_CREATE_CHN)((u32)chn, &ri);
        if (r)
            return r;
        attr_ = {};
        attr_.type = 265;
        attr_.max_pic_width = attr_.pic_width = w;
        attr_.max_pic_height = attr_.pic_height = h;
        attr_.buf_size = buf_size;
        gop_[0] = 0;
        h265e_create_info ci = {};
        ci.buf_table = &table_;
        ci.gop_attr = gop_;
        ci.idr_qp = 51;
        ci.gop_len = gop_len_;
        ci.tile_cnt = 1;
        ci.attr = &attr_;
        ci.device_id = (u32)chn / 256;
        ci.chn = (u32)chn % 256;
        r = slot<u32(s32, h265e_create_info *)>(H265E_CREATE_CHN)(chn, &ci);
        if (r == 0)
            created_.push_back(chn);
        else
            (void)rc<u32(u32)>(RC_SLOT_DESTROY_CHN)((u32)chn);
        return r;
    }

    // One frame through rate control, the codec and the core; the verdict.
    u32 frame(s32 chn, const venc_frame_pic &pic, u32 seq)
    {
        std::vector<u32> picw(128, 0);
        picw[0] = pic.width;
        picw[1] = pic.height;
        picw[58] = seq;
        rc_frame_start_in in = {picw.data(), nullptr, prev_type_};
        rc_frame_start_out so = {};
        EXPECT_EQ((rc<u32(u32, rc_frame_start_in *, rc_frame_start_out *)>(RC_SLOT_START_ONE_FRAME)((u32)chn, &in,
                                                                                                  &so)),
                  0u);
        if (so.frame_type == RC_FRAME_SKIP)
            return 0xFF;
        prev_type_ = so.frame_type;
        types_.push_back(so.frame_type);
        u32 verdict = 0xFF;
        for (int pass = 0; pass < 3; pass++) {
            venc_frame_start_rec sr = {};
            sr.frm_type = so.frame_type;
            sr.frm_node = &pic;
            sr.tile_cnt = 1;
            sr.addr_window = 5;
            EXPECT_EQ(slot<u32(s32, venc_frame_start_rec *)>(H265E_START_ONE_FRM)(chn, &sr), 0u);
            EXPECT_EQ(sr.enc_enable, 1u);
            u32 core_info[4] = {0, 0, 0, 0};
            EXPECT_EQ((slot<u32(s32, void __iomem *, const u32 *, u32)>(H265E_CFG_REGS)(chn, regs_, core_info, 0)),
                      0u);
            u32 done = hw_engine_get_state(hw_vedu_engine(vedu_), 0).completions;
            writel(0xFFFFFFFFu, regs_ + HW_VEDU_INT_CLR);
            writel(1, regs_ + HW_VEDU_START);
            EXPECT_TRUE(frame_ended(done));
            u32 raw = readl(regs_ + HW_VEDU_RAW);
            EXPECT_EQ(raw & ~(HW_VEDU_ST_EOP | HW_VEDU_ST_BUF_FULL), 0u) << std::hex << raw;
            venc_read_rec rr = {1, 0, 0, 0, regs_};
            EXPECT_EQ((slot<u32(s32, const venc_read_rec *, void *)>(H265E_READ_REGS)(chn, &rr, nullptr)), 0u);
            venc_int_ext_info ext = {0, 0, 0, 0};
            venc_frame_int_rec ir = {};
            ir.ext_info = &ext;
            ir.int_state = raw == HW_VEDU_ST_EOP ? 0xFF : (u8)raw;
            EXPECT_EQ(slot<u32(s32, venc_frame_int_rec *)>(H265E_INT_PROCESS)(chn, &ir), 0u);
            verdict = ir.result;
            if (ir.result != 2)
                break;
        }
        return verdict;
    }
    // The core's environment: the engine fixture's, with each assertion of
    // a line also waking the waits for a frame's end (and only those), so
    // that a frame wakes its waiter once, at its end, rather than at every
    // step the model's threads take.
    static wait_queue_head_t &frame_end_wq()
    {
        static DECLARE_WAIT_QUEUE_HEAD(wq);
        return wq;
    }
    static hw_engine_env frame_end_env()
    {
        hw_engine_env env = mediatest::engine_env();
        env.set_line = [](void *, unsigned line, bool on) {
            int r = sim_irq_set_line(line, on);
            if (on)
                wake_up_all(&frame_end_wq());
            return r;
        };
        return env;
    }
    // Waits for the core's next task end after `done` completions. The
    // driver enables the interrupt of a frame's end, a full stream buffer
    // and a write fault, so the model's line wakes the wait at once; a read
    // fault ends with its line masked (simtest::wait_until for that).
    ::testing::AssertionResult frame_ended(u32 done)
    {
        auto ended = [&] { return hw_engine_get_state(hw_vedu_engine(vedu_), 0).completions != done; };
        if (wait_event_timeout(frame_end_wq(), ended(), msecs_to_jiffies((unsigned)simtest::kWaitLimit.count())) > 0 ||
            ended())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "waited " << simtest::kWaitLimit.count()
                                             << " ms for the frame's end, which did not happen";
    }
    // Fetches the frame's packs, appends their bytes and puts them back.
    std::vector<venc_stream_pack> drain(s32 chn, std::string &stream)
    {
        std::vector<venc_stream_pack> got;
        for (int n = 0; n < 64; n++) {
            venc_stream_pack p = {};
            u32 extra = 0;
            u64 src = 0;
            u32 r = slot<u32(s32, venc_stream_pack *, u32 *, u64 *)>(H265E_GET_BIT_STREAM)(chn, &p, &extra, &src);
            if (r != 0)
                break;
            stream.append((const char *)(uintptr_t)p.addr + p.pack_offset, p.len - p.pack_offset);
            got.push_back(p);
            if (p.is_frame_end)
                break;
        }
        for (const venc_stream_pack &p : got)
            EXPECT_EQ(slot<u32(s32, const venc_stream_pack *)>(H265E_PUT_BIT_STREAM)(chn, &p), 0u);
        return got;
    }

    struct Pictures {
        std::string raw;
        uint8_t *mem = nullptr;
        size_t fsz = 0;
    };
    Pictures pictures(unsigned w, unsigned h, unsigned n, const char *fmt = "nv12")
    {
        Pictures p;
        auto r = run_tool({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                           "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=30", "-frames:v",
                           std::to_string(n), "-pix_fmt", fmt, "-f", "rawvideo", "-"});
        EXPECT_EQ(r.status, 0) << r.err;
        p.raw = r.out;
        p.fsz = (size_t)w * h * 3 / 2;
        p.mem = proc_->alloc(p.raw.size());
        memcpy(p.mem, p.raw.data(), p.raw.size());
        return p;
    }
    static venc_frame_pic pic_of(const Pictures &p, unsigned k, unsigned w, unsigned h, u32 fmt = 1)
    {
        venc_frame_pic pic = {};
        uint64_t y = (uint64_t)(uintptr_t)(p.mem + k * p.fsz);
        pic.phys[0] = y;
        pic.phys[1] = y + (uint64_t)w * h;
        pic.stride[0] = pic.stride[1] = w;
        pic.width = w;
        pic.height = h;
        pic.pixel_format = fmt;
        pic.pts = 1000u * k;
        return pic;
    }
    std::string decode(const std::string &stream, const char *fmt = "nv12") { return h265road::decode(stream, fmt); }
    std::string decode265(const std::string &stream, unsigned w, unsigned h) { return h265road::decode265(stream, w, h); }
    static double luma_psnr(const char *a, const char *b, size_t n) { return h265road::luma_psnr(a, b, n); }
    std::map<std::string, std::vector<long>> trace(const std::string &stream) { return h265road::trace(stream); }
    h265e_chn *ctx(s32 chn) { return (h265e_chn *)(*SIM_EXPORT(g_h265e_ctx))[chn]; }
    static u32 h265e_dpb_held_count(const h265e_chn *c)
    {
        u32 n = 0;
        for (const h265e_dpb_frm &f : c->rcn.dpb.frm)
            n += f.pic_pool != H265E_POOL_NONE;
        return n;
    }
    // The reconstruction of the picture the channel just kept (NV12).
    std::string recon(s32 chn, unsigned w, unsigned h) { return h265road::recon(ctx(chn), w, h); }
    // `n` frames of one channel, each fetched after its end; the stream, and
    // the reconstructions of the frames kept.
    struct Run {
        std::string stream, recs;
        std::vector<u32> verdicts;
    };
    Run run(s32 chn, const Pictures &pics, unsigned n, unsigned w, unsigned h, u32 fmt = 1)
    {
        Run out;
        for (unsigned k = 0; k < n; k++) {
            SCOPED_TRACE(k);
            proc_->enter();
            u32 v = frame(chn, pic_of(pics, k, w, h, fmt), k);
            out.verdicts.push_back(v);
            std::vector<venc_stream_pack> packs = drain(chn, out.stream);
            if (v == 0) {
                EXPECT_FALSE(packs.empty());
                if (!packs.empty()) {
                    EXPECT_EQ(packs.back().is_frame_end, 1u);
                    EXPECT_EQ(packs.back().pts, 1000u * k);
                }
                out.recs += recon(chn, w, h);
            }
        }
        return out;
    }

    u32 chip_type_ = 2;
    hw_vedu *vedu_ = nullptr;
    hw_vedu_h265 *body_ = nullptr;
    u8 __iomem *regs_ = nullptr;
    cmpi_module_info unit_;
    void *unit_slots_[39] = {};
    bool unit_registered_ = false;
    std::unique_ptr<mediatest::UserProcess> proc_;
    venc_chn_attr attr_ = {};
    u32 gop_[4] = {};
    venc_stream_buf_table table_ = {};
    u32 prev_type_ = RC_FRAME_NONE;
    u32 gop_len_ = 30;  // frames of a group (fixed-QP channels)
    std::vector<s32> created_;
    std::vector<u32> types_;
};

}  // namespace h265road
