// Per-frame cost of the rate control: slots 3, 4, 5, 6 and 8 for one frame
// in each mode, with the largest rings (stat_time 60 s at 240 fps) and with
// 1 s at 30 fps, beside libx265 encoding one 352 x 288 frame at a constant
// QP in the same run. After the runs each case is printed as a ratio of
// the encoder's time per frame (rate-control time / encode time, medians of
// the repetitions when repetitions are asked for).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <hw/chipregs.h>

#include <linux/module.h>
#include <sim/kernel.h>

#include "pessarn.h"
#include "tenmire.h"
#include "ulvaris.h"

#include <x265.h>

namespace {

struct Env {
    void **t = nullptr;
    bool ok = false;
    Env()
    {
        sim_reset();
        struct hw_chipregs regs = hw_chipregs_create();
        hw_chipregs_set_chip_info(&regs, SYS_CHIP_INFO_WORD(SYS_CHIP_NAME_MODEL_A, 1));
        for (const char *m : {"quintrel", "dulvarn", "hobrane", "norvick", "tenmire", "ulvaris", "pessarn"})
            if (sim_module_load(m) != 0)
                return;
        auto lookup = (void *(*)(u32))__symbol_get("cmpi_get_module_func_by_id");
        if (!lookup)
            return;
        t = (void **)lookup(QM_ID_RC);
        __symbol_put("cmpi_get_module_func_by_id");
        ok = t != nullptr;
    }
    template <typename F>
    F *slot(int s)
    {
        return reinterpret_cast<F *>(t[s]);
    }
};

Env &env()
{
    static Env e;
    return e;
}

// Mode (external, H.265) and ring sizes: argument 0 the mode, 1 selects
// stat_time 60 at 240 fps (1) or 1 s at 30 fps (0).
void BM_RcFrame(benchmark::State &state)
{
    Env &e = env();
    if (!e.ok) {
        state.SkipWithError("stack did not load");
        return;
    }
    u32 mode = (u32)state.range(0);
    bool big = state.range(1) != 0;
    u32 fr = big ? 240 : 30, stat = big ? 60 : 1;
    rc_user_attr ua = {};
    ua.rc_mode = mode;
    u32 w[9] = {30, stat, fr, fr, 2000, 10, 60, 1000, 100};
    if (mode == 17)
        w[4] = 1;  // QP-map mode
    if (mode == 16) {
        u32 f[9] = {30, fr, fr, 30, 32, 0};
        memcpy(w, f, sizeof(w));
    }
    memcpy(ua.w, w, sizeof(w));
    rc_gop_attr ga = {};
    ga.w[0] = 2;
    venc_rc_param p;
    rc_create_info info = {&ua, &ga, 352, 288, &p, 1};
    const u32 chn = 1;
    if (e.slot<u32(u32, rc_create_info *)>(RC_SLOT_CREATE_CHN)(chn, &info) != 0) {
        state.SkipWithError("create failed");
        return;
    }
    std::vector<u32> pic(128, 0), fp(32, 0), rb(RC_READBACK_WORDS, 0), frec(16), srec(RC_STAT_REC_WORDS);
    pic[0] = 352;
    pic[1] = 288;
    u32 regs[RC_REG_IMAGE_WORDS] = {};
    u32 seq = 0, prev = RC_FRAME_NONE;
    auto s3 = e.slot<u32(u32, rc_frame_start_in *, rc_frame_start_out *)>(RC_SLOT_START_ONE_FRAME);
    auto s4 = e.slot<u32(u32, rc_frame_decide_in *, rc_frame_decide_out *)>(RC_SLOT_START_ONE_FRAME2);
    auto s5 = e.slot<u32(u32, u32 *, u32 *)>(RC_SLOT_CONFIG_HW);
    auto s6 = e.slot<u32(u32, const u32 *, rc_read_req *, u32)>(RC_SLOT_READ_HW);
    auto s8 = e.slot<u32(u32, rc_frame_result *, rc_frame_end_out *)>(RC_SLOT_END_ONE_FRAME);
    for (auto _ : state) {
        pic[58] = seq += 2;
        rc_frame_start_in in = {pic.data(), nullptr, prev};
        rc_frame_start_out so;
        s3(chn, &in, &so);
        prev = so.frame_type;
        rc_frame_decide_in din = {0, fp.data(), so.frame_type, 0, 0};
        rc_frame_decide_out dout;
        s4(chn, &din, &dout);
        u32 req = 0xFF;
        s5(chn, regs, &req);
        rb[3568] = 1000 + (seq * 2654435761u) % 6000;
        rc_read_req rq = {};
        rq.frame_rec = frec.data();
        rq.stat_rec = srec.data();
        s6(chn, rb.data(), &rq, 3);
        rc_frame_result res = {};
        res.encode_state = 0xFF;
        res.buf_size = 1 << 20;
        rc_frame_end_out eo = {};
        s8(chn, &res, &eo);
        benchmark::DoNotOptimize(eo.verdict);
    }
    e.slot<u32(u32)>(RC_SLOT_DESTROY_CHN)(chn);
}
BENCHMARK(BM_RcFrame)->ArgsProduct({{11, 12, 13, 14, 15, 16, 17}, {0, 1}});

// The peer: libx265 encoding one 352 x 288 frame (a moving gradient) at
// constant QP 30, P frames after the first.
void BM_X265Frame(benchmark::State &state)
{
    x265_param *par = x265_param_alloc();
    x265_param_default_preset(par, "ultrafast", "zerolatency");
    par->sourceWidth = 352;
    par->sourceHeight = 288;
    par->fpsNum = 30;
    par->fpsDenom = 1;
    par->internalCsp = X265_CSP_I420;
    par->bRepeatHeaders = 1;
    par->logLevel = X265_LOG_NONE;
    par->frameNumThreads = 1;
    x265_param_parse(par, "pools", "none");
    x265_param_parse(par, "qp", "30");
    x265_param_parse(par, "keyint", "30");
    x265_encoder *enc = x265_encoder_open(par);
    if (!enc) {
        x265_param_free(par);
        state.SkipWithError("x265 did not open");
        return;
    }
    std::vector<u8> y(352 * 288), u(176 * 144, 128), v(176 * 144, 128);
    x265_picture *pic = x265_picture_alloc();
    x265_picture_init(par, pic);
    pic->planes[0] = y.data();
    pic->planes[1] = u.data();
    pic->planes[2] = v.data();
    pic->stride[0] = 352;
    pic->stride[1] = pic->stride[2] = 176;
    int n = 0;
    for (auto _ : state) {
        for (int r = 0; r < 288; r++)
            for (int c = 0; c < 352; c++)
                y[r * 352 + c] = (u8)(r + c + 3 * n);
        pic->pts = n++;
        x265_nal *nal;
        uint32_t nn;
        x265_encoder_encode(enc, &nal, &nn, pic, nullptr);
        benchmark::DoNotOptimize(nn);
    }
    x265_encoder_close(enc);
    x265_picture_free(pic);
    x265_param_free(par);
}
BENCHMARK(BM_X265Frame);

// The console output, keeping each case's real time per iteration (its
// median when repetitions were run).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.error_occurred)
                continue;
            const std::string name = r.run_name.str();
            if (std::find(names_.begin(), names_.end(), name) == names_.end())
                names_.push_back(name);
            if (r.run_type == Run::RT_Aggregate) {
                if (r.aggregate_name == "median")
                    median_[name] = r.GetAdjustedRealTime();
            } else {
                single_[name].push_back(r.GetAdjustedRealTime());
            }
        }
    }

    void PrintRatios() const
    {
        const double x265 = Time("BM_X265Frame");
        if (x265 <= 0)
            return;
        std::printf("\nrate control per frame / libx265 per frame (%.1f us):\n", x265 / 1e3);
        for (const std::string &n : names_) {
            if (n != "BM_X265Frame" && Time(n) > 0)
                std::printf("%-24s %9.2f us  %8.5f\n", n.c_str(), Time(n) / 1e3, Time(n) / x265);
        }
    }

private:
    double Time(const std::string &name) const
    {
        auto m = median_.find(name);
        if (m != median_.end())
            return m->second;
        auto s = single_.find(name);
        if (s == single_.end() || s->second.empty())
            return 0;
        return s->second.back();
    }

    std::vector<std::string> names_;  // in the order they ran
    std::map<std::string, double> median_;
    std::map<std::string, std::vector<double>> single_;
};

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
