// Frames through "venc" as a process sends them (send, get, put on one or
// four channels over three cores, real time) beside the same pictures coded
// by libx264 directly with the core model's settings, in the same run; at
// the end the road's frame rates are printed as ratios of the direct ones
// (medians with --benchmark_repetitions).
// The stack is the road test's fixture, set up once for the program.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <x264.h>

#include "venc_road_fixture.h"

namespace {

using venctest::GetRec;
using venctest::kGet;
using venctest::kPut;
using venctest::kSend;
using venctest::PutRec;

class Stack : public venctest::VencRoad {
public:
    using Pictures = venctest::VencRoad::Pictures;
    void TestBody() override {}
    bool up()
    {
        SetUp();
        return !::testing::Test::HasFatalFailure();
    }
    void down() { TearDown(); }

    struct Chan {
        struct file *f = nullptr;
        u32 seq = 0;
    };
    // The pictures and channels of one size, made once.
    struct Size {
        Pictures pics;
        std::vector<Chan> chans;
    };
    Size *size(unsigned w, unsigned h, unsigned chans)
    {
        std::string key = std::to_string(w) + "x" + std::to_string(h) + "/" + std::to_string(chans);
        auto it = sizes_.find(key);
        if (it != sizes_.end())
            return it->second.get();
        auto s = std::make_unique<Size>();
        s->pics = pictures("testsrc2", w, h, 16);
        for (unsigned c = 0; c < chans; c++) {
            Chan ch;
            ch.f = open_chn(*proc_, (s32)(next_chn_++), attr(w, h, 28));
            if (!ch.f)
                return nullptr;
            s->chans.push_back(ch);
        }
        return (sizes_[key] = std::move(s)).get();
    }
    // One picture into every channel of `s`, then each channel's frame
    // fetched and given back; false on any refusal.
    bool round(Size *s, unsigned k)
    {
        for (Chan &c : s->chans) {
            venc_send_frame_info i = frame(s->pics, k % s->pics.n);
            i.frame.time_ref = 2 * c.seq++ + 2;
            if (send(c.f, i) != 0)
                return false;
        }
        for (Chan &c : s->chans) {
            std::vector<venc_stream_pack> packs;
            GetRec g;
            if (get(c.f, packs, g) != 0 || put(c.f, packs) != 0)
                return false;
        }
        return true;
    }
    const Pictures &pics(Size *s) { return s->pics; }

private:
    std::map<std::string, std::unique_ptr<Size>> sizes_;
    unsigned next_chn_ = 0;
};

Stack *g_stack;
std::map<std::string, double> g_rate;  // frames per second by benchmark name

void record(benchmark::State &st, double frames)
{
    st.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
}

void BM_Road(benchmark::State &st)
{
    unsigned w = (unsigned)st.range(0), h = (unsigned)st.range(1), chans = (unsigned)st.range(2);
    Stack::Size *s = g_stack ? g_stack->size(w, h, chans) : nullptr;
    if (!s) {
        st.SkipWithError("the stack did not come up");
        return;
    }
    unsigned k = 0;
    double frames = 0;
    for (auto _ : st) {
        if (!g_stack->round(s, k++)) {
            st.SkipWithError("a frame was refused");
            return;
        }
        frames += chans;
    }
    record(st, frames);
}

// The core model's libx264 settings, one encoder per channel.
x264_t *open_x264(unsigned w, unsigned h)
{
    x264_param_t p;
    if (x264_param_default_preset(&p, "veryfast", "zerolatency") < 0)
        return nullptr;
    p.i_threads = 1;
    p.i_lookahead_threads = 1;
    p.b_sliced_threads = 0;
    p.b_deterministic = 1;
    p.i_width = (int)w;
    p.i_height = (int)h;
    p.i_csp = X264_CSP_NV12;
    p.i_bframe = 0;
    p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    p.i_keyint_min = 1;
    p.i_scenecut_threshold = 0;
    p.i_frame_reference = 1;
    p.i_slice_count = 1;
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    p.i_log_level = X264_LOG_NONE;
    p.rc.i_rc_method = X264_RC_CQP;
    p.rc.i_qp_constant = 28;
    p.rc.i_aq_mode = X264_AQ_NONE;
    p.rc.b_mb_tree = 0;
    p.i_fps_num = 30;
    p.i_fps_den = 1;
    return x264_encoder_open(&p);
}

void BM_X264(benchmark::State &st)
{
    unsigned w = (unsigned)st.range(0), h = (unsigned)st.range(1), chans = (unsigned)st.range(2);
    Stack::Size *s = g_stack ? g_stack->size(w, h, 1) : nullptr;
    if (!s) {
        st.SkipWithError("the stack did not come up");
        return;
    }
    const Stack::Pictures &p = g_stack->pics(s);
    std::vector<x264_t *> enc;
    for (unsigned c = 0; c < chans; c++)
        enc.push_back(open_x264(w, h));
    std::vector<uint8_t> luma((size_t)w * h), chroma((size_t)w * h / 2);
    unsigned k = 0;
    double frames = 0;
    for (auto _ : st) {
        for (unsigned c = 0; c < chans; c++) {
            const char *src = p.raw.data() + (k % p.n) * p.fsz;
            // The model reads the picture out of device memory first.
            memcpy(luma.data(), src, luma.size());
            memcpy(chroma.data(), src + luma.size(), chroma.size());
            x264_picture_t in, out;
            x264_picture_init(&in);
            in.img.i_csp = X264_CSP_NV12;
            in.img.i_plane = 2;
            in.img.plane[0] = luma.data();
            in.img.i_stride[0] = (int)w;
            in.img.plane[1] = chroma.data();
            in.img.i_stride[1] = (int)w;
            in.i_type = k == 0 ? X264_TYPE_IDR : X264_TYPE_P;
            in.i_qpplus1 = 29;
            in.i_pts = k;
            x264_nal_t *nals = nullptr;
            int n = 0;
            int bytes = x264_encoder_encode(enc[c], &nals, &n, &in, &out);
            benchmark::DoNotOptimize(bytes);
            frames++;
        }
        k++;
    }
    for (x264_t *e : enc)
        x264_encoder_close(e);
    record(st, frames);
}

#define SIZES(b)                                                                                   \
    b->Args({352, 288, 1})->Args({352, 288, 4})->Args({128, 128, 1})->Args({128, 128, 4})->UseRealTime() \
        ->Unit(benchmark::kMillisecond)->MinTime(2.0)
BENCHMARK(BM_Road)->Apply([](benchmark::internal::Benchmark *b) { SIZES(b); });
BENCHMARK(BM_X264)->Apply([](benchmark::internal::Benchmark *b) { SIZES(b); });

// Keeps each run's frame rate for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            auto it = r.counters.find("fps");
            if (it != r.counters.end() && !r.error_occurred)
                g_rate[r.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    benchmark::Initialize(&argc, argv);
    auto stack = std::make_unique<Stack>();
    g_stack = stack->up() ? stack.get() : nullptr;
    if (!g_stack)
        fprintf(stderr, "venc road bench: the stack did not come up\n");
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\nroad / direct libx264 (frames per second):\n");
    for (const auto &[name, fps] : g_rate) {
        // With repetitions only the medians are compared.
        bool aggregate = name.find("_mean") != std::string::npos || name.find("_stddev") != std::string::npos ||
                         name.find("_cv") != std::string::npos;
        if (name.rfind("BM_Road/", 0) != 0 || aggregate)
            continue;
        std::string peer = "BM_X264/" + name.substr(8);
        auto it = g_rate.find(peer);
        if (it != g_rate.end() && it->second > 0)
            printf("  %-40s %10.1f fps  %10.1f fps  ratio %.3f\n", name.c_str(), fps, it->second, fps / it->second);
    }
    if (g_stack)
        stack->down();
    benchmark::Shutdown();
    return 0;
}
