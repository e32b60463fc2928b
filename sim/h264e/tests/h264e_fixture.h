// The stand-in H.264 module's test fixture: the media stack in real time,
// one video encoder core with the H.264 body (its DMA through the media
// SMMU), rate control, a registry record of the encoder unit (the core is
// driven here directly) and the module; a process whose pictures (ffmpeg
// lavfi sources) lie in its memory; the slots driven as the encoder channel
// layer drives them.
#ifndef SIM_H264E_TESTS_H264E_FIXTURE_H
#define SIM_H264E_TESTS_H264E_FIXTURE_H

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <hw/vedu_core.h>
#include <hw/vedu_h264.h>

#include "engine_fixture.h"
#include "sim_wait.h"

#include <linux/io.h>

#include "h264e.h"
#include "pessarn.h"

namespace h264etest {

using mediatest::run_tool;
using mediatest::temp_file;

// Codes pictures by calling the slots and starting the core directly, with frame() playing the
// part of the interrupt path. SetUp() builds the stack and maps the core's registers; a test then
// calls create(), frame() for each picture, drain() to empty the ring, and destroy(). Channels of
// one test share attr_, gop_, table_ and prev_type_, so these describe the channel created or
// coded last. Pictures lie in the memory of proc_, which therefore has to outlive the coding.
class H264eRoad : public mediatest::EngineTest {
protected:
    // Set in the constructor because gtest runs it before SetUp(), where the base class builds the
    // stack.
    H264eRoad()
    {
        real_time_ = true;
        channel_module_.clear();
    }
    // A failed ASSERT leaves only this function, so the caller has to look at HasFatalFailure()
    // before it uses vedu_.
    void create_engine() override
    {
        hw_engine_core_desc d{kIrqBase, 0, 0};
        vedu_ = hw_vedu_create("vedu264", engine_phys(), 1, 0, &d, mediatest::engine_env(), 0);
        ASSERT_NE(vedu_, nullptr);
        ASSERT_EQ(hw_vedu_add_h264_body(vedu_), 0);
        bind_smmu_dma(hw_vedu_engine(vedu_), 0);
    }
    void SetUp() override
    {
        mediatest::EngineTest::SetUp();
        // A fatal failure inside the base SetUp() merely returns from it; without this check the
        // steps below would go on with a half-built stack.
        if (HasFatalFailure())
            return;
        proc_ = std::make_unique<mediatest::UserProcess>("h264_user");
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
        // Set only once registration has succeeded, so TearDown() does not unregister a record
        // that was never accepted.
        unit_registered_ = true;
        load("h264e");
        regs_ = (u8 __iomem *)ioremap(engine_phys(), HW_VEDU_STRIDE);
        ASSERT_NE(regs_, nullptr);
    }
    void TearDown() override
    {
        // gtest runs TearDown() even after a fatal failure in SetUp(), hence the tests on regs_,
        // loaded_ and unit_registered_ before each is undone.
        proc_.reset();
        if (regs_)
            iounmap(regs_);
        // The module goes, then the unit's record, then the stack.
        if (!loaded_.empty() && loaded_.back() == "h264e") {
            EXPECT_EQ(sim_module_unload("h264e"), 0);
            loaded_.pop_back();
        }
        if (unit_registered_)
            SIM_EXPORT(cmpi_unregister_module)(QM_ID_VEDU);
        unload_stack();
        hw_vedu_destroy(vedu_);
        mediatest::EngineTest::TearDown();
    }
    // F is a bare function type such as u32(s32), which makes the result a pointer that can be
    // called at once. The null argument only carries that type.
    template <typename F>
    F *h264(int s)
    {
        return media_slot(QM_ID_H264E, s, static_cast<F *>(nullptr));
    }
    template <typename F>
    F *rc(int s)
    {
        return media_slot(QM_ID_RC, s, static_cast<F *>(nullptr));
    }

    // A channel: rate control first (FIXQP at `qp`, or CBR at `kbps`), then
    // the codec, created by the process.
    u32 create(s32 chn, unsigned w, unsigned h, u32 buf_size, u32 qp, u32 kbps = 0)
    {
        proc_->enter();
        rc_user_attr ua = {};
        if (kbps) {
            ua.rc_mode = VENC_RC_MODE_H264CBR;
            ua.w[0] = 30;  // gop
            ua.w[1] = 1;   // statistics time
            ua.w[2] = 30;  // source frame rate
            ua.w[3] = 30;  // target frame rate
            ua.w[4] = kbps;
        } else {
            // The words mean different things in the two modes: w[4] is the bit rate under CBR and
            // a QP here. With qp 28 both w[3] and w[4] hold 28; under CBR qp is not used.
            ua.rc_mode = VENC_RC_MODE_H264FIXQP;
            ua.w[0] = 30;
            ua.w[1] = 30;
            ua.w[2] = 30;
            ua.w[3] = qp;
            ua.w[4] = qp;
        }
        rc_gop_attr ga = {};
        venc_rc_param p = {};
        rc_create_info ri = {&ua, &ga, w, h, &p, 1};
        u32 r = rc<u32(u32, rc_create_info *)>(RC_SLOT_CREATE_CHN)((u32)chn, &ri);
        if (r)
            return r;
        // Kept in a member so that a test can offer the same attributes again, as ChannelChecks
        // does to provoke the "exists" code.
        attr_ = {};
        attr_.type = 96;
        attr_.max_pic_width = w;
        attr_.max_pic_height = h;
        attr_.buf_size = buf_size;
        attr_.pic_width = w;
        attr_.pic_height = h;
        gop_[0] = 0;
        h264e_create_info ci = {};
        // The codec fills this table during creation; tests read the ring's length and payload
        // type from it.
        ci.buf_table = &table_;
        ci.gop_attr = gop_;
        ci.idr_qp = 51;
        ci.gop_len = 30;
        ci.attr = &attr_;
        // 256 channels to a device: channel 5 is device 0, channel 5, and 300 would be device 1,
        // channel 44.
        ci.device_id = (u32)chn / 256;
        ci.chn = (u32)chn % 256;
        return h264<u32(s32, h264e_create_info *)>(H264E_CREATE_CHN)(chn, &ci);
    }
    // Undoes create() in reverse: the codec's channel goes while its rate control still exists.
    void destroy(s32 chn)
    {
        proc_->enter();
        EXPECT_EQ(h264<u32(s32)>(H264E_DESTROY_CHN)(chn), 0u);
        EXPECT_EQ(rc<u32(u32)>(RC_SLOT_DESTROY_CHN)((u32)chn), 0u);
    }

    // The defaults are what a caller gets when rate control skips the picture, since nothing is
    // then coded and no verdict is given.
    struct Coded {
        u32 verdict = 0xFF, frame_type = 0;
    };
    // One frame through rate control, the codec and the core.
    Coded frame(s32 chn, const venc_frame_pic &pic, u32 seq)
    {
        Coded out;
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
            return out;
        // Handed back to rate control with the next picture. A skipped picture returns earlier and
        // leaves the last coded type in place.
        prev_type_ = so.frame_type;
        out.frame_type = so.frame_type;
        // Rate control's start call stays outside the loop, so a re-encode repeats the codec and
        // core steps for the same frame type. After a third REENCODE the loop ends and the caller
        // sees that verdict.
        for (int pass = 0; pass < 3; pass++) {  // at most two re-encodes
            venc_frame_start_rec sr = {};
            sr.frm_type = so.frame_type;
            sr.frm_node = &pic;
            sr.tile_cnt = 1;
            EXPECT_EQ(h264<u32(s32, venc_frame_start_rec *)>(H264E_START_ONE_FRM)(chn, &sr), 0u);
            EXPECT_EQ(sr.enc_enable, 1u);
            u32 core_info[4] = {0, 0, 0, 0};
            EXPECT_EQ((h264<u32(s32, void __iomem *, const u32 *, u32)>(H264E_CFG_REGS)(chn, regs_, core_info, 0)),
                      0u);
            // Taken before the start: the core runs on its own, and a count read afterwards might
            // already include this frame, leaving the wait below without a change to see.
            u32 done = hw_engine_get_state(hw_vedu_engine(vedu_), 0).completions;
            // Clears what an earlier run left, so the raw state read after the wait belongs to
            // this run.
            writel(0xFFFFFFFFu, regs_ + HW_VEDU_INT_CLR);
            writel(1, regs_ + HW_VEDU_START);
            EXPECT_TRUE(simtest::wait_until(
                [&] { return hw_engine_get_state(hw_vedu_engine(vedu_), 0).completions != done; },
                "the frame's end"));
            u32 raw = readl(regs_ + HW_VEDU_RAW);
            venc_read_rec rr = {1, 0, 0, 0, regs_};
            EXPECT_EQ((h264<u32(s32, const venc_read_rec *, void *)>(H264E_READ_REGS)(chn, &rr, nullptr)), 0u);
            venc_int_ext_info ext = {0, 0, 0, 0};
            venc_frame_int_rec ir = {};
            ir.ext_info = &ext;
            // Only a state of exactly EOP is reported as 0xFF. EOP together with another bit does
            // not compare equal and is passed as the low byte of the raw state.
            ir.int_state = raw == HW_VEDU_ST_EOP ? 0xFF : (u8)raw;
            EXPECT_EQ(h264<u32(s32, venc_frame_int_rec *)>(H264E_INT_PROCESS)(chn, &ir), 0u);
            out.verdict = ir.result;
            if (ir.result != RC_VERDICT_REENCODE)
                break;
        }
        return out;
    }
    // Fetches every waiting pack, appends its stream bytes and puts it back.
    std::vector<venc_stream_pack> drain(s32 chn, std::string &stream)
    {
        std::vector<venc_stream_pack> got;
        for (;;) {
            venc_stream_pack p = {};
            u32 extra = 0;
            u64 src = 0;
            u32 r = h264<u32(s32, venc_stream_pack *, u32 *, u64 *)>(H264E_GET_BIT_STREAM)(chn, &p, &extra, &src);
            // An empty ring is the normal way out; other errors fail the test and also end the
            // loop, so it cannot spin.
            if (r == H264E_ERR_BUF_EMPTY)
                break;
            EXPECT_EQ(r, 0u);
            if (r)
                break;
            // Stream bytes start at pack_offset: a pack with len 300 and offset 40 adds 260 bytes.
            // They are copied before the pack is put back, because its room in the ring is
            // released then.
            stream.append((const char *)(uintptr_t)p.addr + p.pack_offset, p.len - p.pack_offset);
            got.push_back(p);
        }
        // Packs go back in the order they were fetched; the codec refuses any other.
        for (const venc_stream_pack &p : got)
            EXPECT_EQ(h264<u32(s32, const venc_stream_pack *)>(H264E_PUT_BIT_STREAM)(chn, &p), 0u);
        return got;
    }

    // NV12 pictures of a lavfi source placed in the process's memory.
    struct Pictures {
        std::string raw;
        uint8_t *mem = nullptr;
        size_t fsz = 0;
    };
    // Keeps two copies: raw as the reference to compare with, mem as the one the core reads. At
    // 176x144 a picture takes 176 * 144 * 3 / 2 = 38016 bytes.
    Pictures pictures(const std::string &src, unsigned w, unsigned h, unsigned n)
    {
        Pictures p;
        auto r = run_tool({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                           src + "=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=30", "-frames:v",
                           std::to_string(n), "-pix_fmt", "nv12", "-f", "rawvideo", "-"});
        EXPECT_EQ(r.status, 0) << r.err;
        p.raw = r.out;
        p.fsz = (size_t)w * h * 3 / 2;
        p.mem = proc_->alloc(p.raw.size());
        memcpy(p.mem, p.raw.data(), p.raw.size());
        return p;
    }
    // The phys fields carry process addresses, which the core's DMA translates through the SMMU.
    // Rows have no padding, so for 176x144 picture 2 starts at mem + 76032 and its chroma 25344
    // bytes later.
    static venc_frame_pic pic_of(const Pictures &p, unsigned k, unsigned w, unsigned h)
    {
        venc_frame_pic pic = {};
        uint64_t y = (uint64_t)(uintptr_t)(p.mem + k * p.fsz);
        pic.phys[0] = y;
        pic.phys[1] = y + (uint64_t)w * h;
        pic.stride[0] = pic.stride[1] = w;
        pic.width = w;
        pic.height = h;
        pic.pixel_format = 1;
        pic.pts = 1000u * k;
        return pic;
    }
    // Callers judge the result by its size, since each decoded picture adds w * h * 3 / 2 bytes.
    std::string decode(const std::string &stream)
    {
        std::string in = temp_file(stream.data(), stream.size(), ".264");
        auto r = run_tool({"ffmpeg", "-loglevel", "error", "-f", "h264", "-i", in, "-pix_fmt", "nv12", "-f",
                           "rawvideo", "-"});
        unlink(in.c_str());
        return r.out;
    }
    // Equal inputs give 99 instead of a division by zero. If every byte differs by 1, sse equals n
    // and the result is 10 * log10(65025), about 48.1 dB. The casts to uint8_t matter where char
    // is signed: 200 would otherwise count as -56.
    static double luma_psnr(const char *a, const char *b, size_t n)
    {
        double sse = 0;
        for (size_t i = 0; i < n; i++) {
            double d = (double)(uint8_t)a[i] - (uint8_t)b[i];
            sse += d * d;
        }
        return sse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * (double)n / sse);
    }

    hw_vedu *vedu_ = nullptr;
    u8 __iomem *regs_ = nullptr;
    cmpi_module_info unit_;
    void *unit_slots_[39] = {};
    bool unit_registered_ = false;
    std::unique_ptr<mediatest::UserProcess> proc_;
    venc_chn_attr attr_ = {};
    u32 gop_[4] = {};
    venc_stream_buf_table table_ = {};
    // One value for the whole fixture, so a test that creates a second channel has to reset it to
    // RC_FRAME_NONE.
    u32 prev_type_ = RC_FRAME_NONE;
};

}  // namespace h264etest

#endif
