// The fixture of the H.265 road through the channel scheduler: the encoder
// unit's fixture (the media stack, the scheduler, VEDU core models per
// chip, rate control, the encoder channel layer and the encoder unit) with the H.265 body in every core and each core's DMA through the
// media SMMU, this module, and the test module that plays the channel
// layer's H.265 road (mtest_h265road). Pictures made by ffmpeg lie in the
// process's device-shared memory; the packs fetched for each frame are
// judged by ffmpeg and dec265 against the reconstructions in the DPB.
//
// The road runs on the layer's virtual clock: a core takes the time its
// model states for a frame however slowly the host codes it (the model's
// thread holds the clock while the body works), so the scheduler's
// watchdog cannot end a frame still being coded on a loaded host or under
// emulation. The test waits only in the layer's own waits (the channel's
// frame ends, with their time-outs). A test racing threads of its own sets
// `real_time_` again in its constructor.
#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <hw/vedu_h265.h>

#include "engine_fixture.h"
#include "sim_wait.h"
#include "share_pool.h"
#include "vpu_fixture.h"

#include "h265e_road_tools.h"
#include "lorvest.h"
#include "mtest_h265road.h"
#include "pessarn.h"

namespace h265road {

class H265eSchedRoad : public vputest::VpuTest {
protected:
    H265eSchedRoad()
    {
        cores_ = {3};
        chip_type_ = 2;
    }
    void SetUp() override
    {
        vputest::VpuTest::SetUp();
        if (HasFatalFailure())
            return;
        for (hw_vedu *v : models_) {
            hw_vedu_h265 *b = hw_vedu_h265_create();
            ASSERT_NE(b, nullptr);
            bodies_.push_back(b);
            ASSERT_EQ(hw_vedu_add_body(v, hw_vedu_h265_body(b)), 0);
        }
        for (size_t m = 0; m < models_.size(); m++)
            for (unsigned i = 0; i < cores_[m]; i++) {
                bind_smmu_dma(hw_vedu_engine(models_[m]), i);
                bind_smmu_in_place(hw_vedu_engine(models_[m]), i);
            }
        load("lorvest");
        load("mtest_h265road");
        proc_ = std::make_unique<mediatest::UserProcess>("h265_sched");
    }
    void TearDown() override
    {
        if (proc_)
            proc_->enter();
        for (s32 chn : created_)
            EXPECT_EQ(SIM_EXPORT(mtest_h265road_destroy)(chn), 0) << chn;
        created_.clear();
        for (auto &p : pools_)
            p->release();
        pools_.clear();
        proc_.reset();
        EXPECT_EQ(simtest::g_bugs.load(), 0) << "the layer reported a fault; see \"layer report\" above";
        vputest::VpuTest::TearDown();
        // The bodies outlive the models that call them.
        for (hw_vedu_h265 *b : bodies_) {
            hw_vedu_h265_stats s = hw_vedu_h265_get_stats(b);
            EXPECT_EQ(s.model_faults, 0u);
            EXPECT_EQ(s.driver_faults, 0u);
            hw_vedu_h265_destroy(b);
        }
        bodies_.clear();
    }

    // The channel layer's attribute: FIXQP at `qp` or CBR at `kbps`, GOP
    // `gop`, a ring of twice the picture (at least 1 MiB).
    static venc_chn_attr attr265(u32 w, u32 h, u32 qp, u32 kbps = 0, u32 gop = 30)
    {
        venc_chn_attr a = {};
        a.type = 265;
        a.max_pic_width = a.pic_width = w;
        a.max_pic_height = a.pic_height = h;
        a.buf_size = std::max<u32>(w * h * 2, 1u << 20);
        a.by_frame = 1;
        a.rc[1] = gop;
        if (kbps) {
            a.rc[0] = VENC_RC_MODE_H265CBR;
            a.rc[2] = 1, a.rc[3] = 30, a.rc[4] = 30, a.rc[5] = kbps;
        } else {
            a.rc[0] = VENC_RC_MODE_H265FIXQP;
            a.rc[2] = 30, a.rc[3] = 30, a.rc[4] = qp, a.rc[5] = qp;
        }
        return a;
    }
    int create(s32 chn, const venc_chn_attr &a)
    {
        proc_->enter();
        int r = SIM_EXPORT(mtest_h265road_create)(chn, &a, 0);
        if (r == 0)
            created_.push_back(chn);
        return r;
    }
    int destroy(s32 chn)
    {
        proc_->enter();
        int r = SIM_EXPORT(mtest_h265road_destroy)(chn);
        for (size_t i = 0; i < created_.size(); i++)
            if (created_[i] == chn)
                created_.erase(created_.begin() + (long)i--);
        return r;
    }
    static h265e_chn *ctx(s32 chn) { return (h265e_chn *)(*SIM_EXPORT(g_h265e_ctx))[chn]; }
    using vputest::VpuTest::stats;
    static mtest_h265road_stats stats(s32 chn)
    {
        mtest_h265road_stats st{};
        SIM_EXPORT(mtest_h265road_get_stats)(chn, &st);
        return st;
    }

    // NV12 (or NV21) pictures of a lavfi source in device `dev`'s shared
    // memory of the process.
    struct Pictures {
        std::string raw;
        mediatest::SharePool::Buf buf;
        size_t fsz = 0;
        unsigned w = 0, h = 0, n = 0;
    };
    Pictures pictures(const std::string &src, unsigned w, unsigned h, unsigned n, const char *fmt = "nv12",
                      unsigned dev = 0)
    {
        Pictures p;
        auto r = run_tool({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                           src + "=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=30", "-frames:v",
                           std::to_string(n), "-pix_fmt", fmt, "-f", "rawvideo", "-"});
        EXPECT_EQ(r.status, 0) << r.err;
        p.raw = r.out;
        p.fsz = (size_t)w * h * 3 / 2;
        p.w = w, p.h = h, p.n = n;
        while (pools_.size() <= dev)
            pools_.push_back(std::make_unique<mediatest::SharePool>((unsigned)pools_.size()));
        p.buf = pools_[dev]->map(*proc_, p.raw.size());
        EXPECT_NE(p.buf.uva, 0u);
        if (p.buf.host)
            memcpy(p.buf.host, p.raw.data(), p.raw.size());
        return p;
    }
    static mtest_h265_pic pic_of(const Pictures &p, unsigned k, u32 fmt = 1)
    {
        mtest_h265_pic pic = {};
        pic.uva[0] = p.buf.uva + k * p.fsz;
        pic.uva[1] = pic.uva[0] + (u64)p.w * p.h;
        pic.stride[0] = pic.stride[1] = p.w;
        pic.width = p.w;
        pic.height = p.h;
        pic.pixel_format = fmt;
        pic.pts = 1000ull * k;
        return pic;
    }
    // `lost`: the lost-frame mode the channel layer hands the codec with
    // the picture (3 asks for a P-skip frame).
    int send(s32 chn, const Pictures &p, unsigned k, u32 fmt = 1, u32 lost = 0)
    {
        proc_->enter();
        mtest_h265_pic pic = pic_of(p, k, fmt);
        pic.lost_frm_mode = lost;
        return SIM_EXPORT(mtest_h265road_send)(chn, &pic);
    }
    // Every pack of one frame, fetched through slot 5 and released through
    // slot 7; their stream bytes appended. False when the frame's end was
    // not found.
    bool fetch(s32 chn, std::string &stream, std::vector<venc_stream_pack> *all = nullptr)
    {
        std::vector<venc_stream_pack> got;
        std::vector<char> buf(4 << 20);
        bool end = false;
        for (int n = 0; n < 64 && !end; n++) {
            venc_stream_pack p = {};
            u32 copied = 0;
            if (SIM_EXPORT(mtest_h265road_get)(chn, &p, buf.data(), (u32)buf.size(), &copied) != 0)
                break;
            stream.append(buf.data(), copied);
            got.push_back(p);
            end = p.is_frame_end != 0;
        }
        for (const venc_stream_pack &p : got)
            EXPECT_EQ(SIM_EXPORT(mtest_h265road_put)(chn, &p), 0);
        if (all)
            all->insert(all->end(), got.begin(), got.end());
        return end;
    }
    // Picture `k` of one channel, sent once the previous one ended and
    // fetched at once: its stream bytes, its reconstruction and its result
    // go into `out`.
    struct Run {
        std::string stream, recs;
        std::vector<u32> results;
    };
    void step(s32 chn, const Pictures &p, unsigned k, Run &out, u32 fmt = 1, u32 lost = 0)
    {
        SCOPED_TRACE(k);
        u32 ended = stats(chn).ended;
        EXPECT_EQ(send(chn, p, k, fmt, lost), 0);
        EXPECT_EQ(SIM_EXPORT(mtest_h265road_wait)(chn, ended + 1, 60000), 0);
        mtest_h265road_stats st = stats(chn);
        out.results.push_back(st.last_result);
        if (st.last_result == 0) {
            std::vector<venc_stream_pack> packs;
            EXPECT_TRUE(fetch(chn, out.stream, &packs));
            if (!packs.empty()) {
                EXPECT_EQ(packs.back().pts, 1000u * k);
            }
            std::string rc = recon(ctx(chn), p.w, p.h);
            EXPECT_EQ(rc.size(), p.fsz) << "the reconstruction of the picture kept";
            out.recs += rc;
        }
    }
    Run run(s32 chn, const Pictures &p, unsigned n, u32 fmt = 1)
    {
        Run out;
        for (unsigned k = 0; k < n; k++)
            step(chn, p, k, out, fmt);
        return out;
    }
    // The decodes of both decoders equal the reconstructions, each picture
    // within 30 dB of its source and 34 dB on average.
    void expect_decodes(const Run &r, const Pictures &p, unsigned n, u32 fmt = 1)
    {
        std::string dec = decode(r.stream, fmt == 2 ? "nv21" : "nv12");
        ASSERT_EQ(dec.size(), p.fsz * n);
        std::string nv12 = fmt == 2 ? decode(r.stream) : dec;
        EXPECT_TRUE(nv12 == r.recs) << "ffmpeg's frames are the reconstructions";
        EXPECT_TRUE(decode265(r.stream, p.w, p.h) == r.recs) << "dec265's frames are the reconstructions";
        double sum = 0;
        for (unsigned k = 0; k < n; k++) {
            double q = luma_psnr(dec.data() + k * p.fsz, p.raw.data() + k * p.fsz, (size_t)p.w * p.h);
            EXPECT_GE(q, 30.0) << k;
            sum += q;
        }
        EXPECT_GE(sum / n, 34.0);
    }

    std::unique_ptr<mediatest::UserProcess> proc_;
    std::vector<std::unique_ptr<mediatest::SharePool>> pools_;
    std::vector<hw_vedu_h265 *> bodies_;
    std::vector<s32> created_;
};

}  // namespace h265road
