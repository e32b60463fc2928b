// H.265 frames through "venc" as a process sends them (send, get, put on
// 1, 4 and 16 channels over three cores, real time) beside the same
// pictures coded by libx265 directly with the core model's settings, one
// encoder per channel, in the same run; and the pack records that get and
// put move per second beside memcpy of the same records. At the end the
// road's rates are printed as ratios of their peers (medians with
// --benchmark_repetitions). The stack is the H.265 road test's fixture, set
// up once for the program.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <x265.h>

#include "venc_h265_fixture.h"

namespace {

using venctest::GetRec;

class Stack : public venctest::VencH265Base {
public:
    Stack() : VencH265Base(2) {}
    using Pictures = venctest::VencRoad::Pictures;
    void TestBody() override {}
    bool up()
    {
        SetUp();
        return !::testing::Test::HasFatalFailure();
    }
    void down()
    {
        for (auto &[key, s] : sizes_)
            for (Chan &c : s->chans)
                close_chn(*proc_, c.f);
        sizes_.clear();
        TearDown();
    }

    struct Chan {
        struct file *f = nullptr;
        u32 seq = 0;
    };
    // The pictures and channels of one size and channel count, made once.
    struct Size {
        Pictures pics;
        std::vector<Chan> chans;
        std::vector<venc_stream_pack> last;  // the records of the last round
        hw_vedu_h265_x265_cfg x265{};        // the model's libx265 settings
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
            ch.f = open_chn(*proc_, (s32)(next_chn_++), attr265(w, h, kQp));
            if (!ch.f)
                return nullptr;
            s->chans.push_back(ch);
        }
        // The first round opens the channels' encoders; its stream names
        // the settings libx265 is given for the peer.
        std::string stream;
        if (!round(s.get(), 0, &stream))
            return nullptr;
        s->x265 = settings_of(stream, w, h);
        return (sizes_[key] = std::move(s)).get();
    }
    // One picture into every channel of `s`, then each channel's frame
    // fetched and given back; false on any refusal. With `get_put`, the
    // time spent in get and put alone once each frame is ready.
    bool round(Size *s, unsigned k, std::string *stream = nullptr, double *get_put = nullptr)
    {
        for (Chan &c : s->chans) {
            venc_send_frame_info i = frame(s->pics, k % s->pics.n);
            i.frame.time_ref = 2 * c.seq++ + 2;
            if (send(c.f, i) != 0)
                return false;
        }
        s->last.clear();
        for (Chan &c : s->chans) {
            if (get_put) {
                proc_->enter();
                if (!(sim_poll_wait(c.f, 1, 30000) & 1))
                    return false;
            }
            auto t0 = std::chrono::steady_clock::now();
            std::vector<venc_stream_pack> packs;
            GetRec g;
            if (get(c.f, packs, g) != 0 || put(c.f, packs) != 0)
                return false;
            if (get_put)
                *get_put += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (stream)
                for (const venc_stream_pack &p : packs)
                    *stream += user_bytes(*proc_, p.addr + p.pack_offset, p.len - p.pack_offset);
            s->last.insert(s->last.end(), packs.begin(), packs.end());
        }
        return true;
    }

    static constexpr u32 kQp = 28;

private:
    // libx265's settings as the channel's stream states them.
    static hw_vedu_h265_x265_cfg settings_of(const std::string &stream, unsigned w, unsigned h)
    {
        std::map<std::string, std::vector<long>> t = mediatest::hevc_trace(stream);
        auto first = [&t](const char *name, long dflt) { return t[name].empty() ? dflt : t[name].front(); };
        hw_vedu_h265_x265_cfg c{};
        c.width = w;
        c.height = h;
        c.sao = first("sample_adaptive_offset_enabled_flag", 0) != 0;
        c.deblock_off = first("pps_deblocking_filter_disabled_flag", 0) != 0;
        c.tdepth = (unsigned)first("max_transform_hierarchy_depth_inter", 0);
        c.merge = (unsigned)(5 - first("five_minus_max_num_merge_cand", 0));
        c.tc = (int)first("pps_tc_offset_div2", 0);
        c.beta = (int)first("pps_beta_offset_div2", 0);
        c.cb = (int)first("pps_cb_qp_offset", 0);
        c.cr = (int)first("pps_cr_qp_offset", 0);
        return c;
    }

    std::map<std::string, std::unique_ptr<Size>> sizes_;
    unsigned next_chn_ = 0;
};

Stack *g_stack;
std::map<std::string, double> g_rate;  // frames or records per second by benchmark name

void BM_Road(benchmark::State &st)
{
    unsigned w = (unsigned)st.range(0), h = (unsigned)st.range(1), chans = (unsigned)st.range(2);
    Stack::Size *s = g_stack ? g_stack->size(w, h, chans) : nullptr;
    if (!s) {
        st.SkipWithError("the stack did not come up");
        return;
    }
    unsigned k = 1;
    double frames = 0;
    for (auto _ : st) {
        if (!g_stack->round(s, k++)) {
            st.SkipWithError("a frame was refused");
            return;
        }
        frames += chans;
    }
    st.counters["rate"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
}

// The model's libx265: its settings, the picture read out of device memory
// and split into planes first, the frame QP forced, one encoder per
// channel.
void BM_X265(benchmark::State &st)
{
    unsigned w = (unsigned)st.range(0), h = (unsigned)st.range(1), chans = (unsigned)st.range(2);
    Stack::Size *s = g_stack ? g_stack->size(w, h, chans) : nullptr;
    if (!s) {
        st.SkipWithError("the stack did not come up");
        return;
    }
    const Stack::Pictures &p = s->pics;
    // Encoders close before their parameters are freed, on every path out.
    struct X265Free {
        void operator()(x265_param *xp) const { x265_param_free(xp); }
        void operator()(x265_encoder *e) const { x265_encoder_close(e); }
    };
    std::vector<std::unique_ptr<x265_param, X265Free>> params;
    std::vector<std::unique_ptr<x265_encoder, X265Free>> enc;
    for (unsigned c = 0; c < chans; c++) {
        params.emplace_back(x265_param_alloc());
        if (!params.back() || hw_vedu_h265_x265_setup(params.back().get(), &s->x265) != 0) {
            st.SkipWithError("libx265 refused the model's settings");
            return;
        }
        enc.emplace_back(x265_encoder_open(params.back().get()));
        if (!enc.back()) {
            st.SkipWithError("libx265 did not open");
            return;
        }
    }
    std::vector<uint8_t> i420((size_t)w * h * 3 / 2);
    uint8_t *u = i420.data() + (size_t)w * h, *v = u + (size_t)w * h / 4;
    unsigned k = 0;
    double frames = 0;
    for (auto _ : st) {
        for (unsigned c = 0; c < chans; c++) {
            hw_vedu_nv_to_i420((const uint8_t *)p.raw.data() + (k % p.n) * p.fsz, w, h, false, i420.data());
            x265_picture in, out;
            x265_picture_init(params[c].get(), &in);
            x265_picture_init(params[c].get(), &out);
            in.colorSpace = X265_CSP_I420;
            in.bitDepth = 8;
            in.planes[0] = i420.data();
            in.planes[1] = u;
            in.planes[2] = v;
            in.stride[0] = (int)w;
            in.stride[1] = in.stride[2] = (int)(w / 2);
            in.sliceType = k == 0 ? X265_TYPE_IDR : X265_TYPE_P;
            in.forceqp = (int)Stack::kQp + 1;
            x265_nal *nals = nullptr;
            uint32_t n = 0;
            int bytes = x265_encoder_encode(enc[c].get(), &nals, &n, &in, &out);
            benchmark::DoNotOptimize(bytes);
            frames++;
        }
        k++;
    }
    st.counters["rate"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
}

// Pack records per second of get and put alone: each round's frames are
// ready before their get, and only the get and the put are timed.
void BM_PackRoad(benchmark::State &st)
{
    unsigned w = (unsigned)st.range(0), h = (unsigned)st.range(1), chans = (unsigned)st.range(2);
    Stack::Size *s = g_stack ? g_stack->size(w, h, chans) : nullptr;
    if (!s) {
        st.SkipWithError("the stack did not come up");
        return;
    }
    unsigned k = 1;
    double records = 0, secs = 0;
    for (auto _ : st) {
        double t = 0;
        if (!g_stack->round(s, k++, nullptr, &t)) {
            st.SkipWithError("a frame was refused");
            return;
        }
        st.SetIterationTime(t);
        secs += t;
        records += (double)s->last.size();
    }
    st.counters["rate"] = secs > 0 ? records / secs : 0;
}

// The same records copied out and back in, as get and put copy them
// between the channel and the process.
void BM_PackMemcpy(benchmark::State &st)
{
    unsigned w = (unsigned)st.range(0), h = (unsigned)st.range(1), chans = (unsigned)st.range(2);
    Stack::Size *s = g_stack ? g_stack->size(w, h, chans) : nullptr;
    if (!s || s->last.empty()) {
        st.SkipWithError("the stack did not come up");
        return;
    }
    std::vector<venc_stream_pack> kept = s->last, user(kept.size());
    double records = 0, secs = 0;
    for (auto _ : st) {
        auto t0 = std::chrono::steady_clock::now();
        for (size_t i = 0; i < kept.size(); i++) {
            memcpy(&user[i], &kept[i], sizeof(venc_stream_pack));
            benchmark::ClobberMemory();
            memcpy(&kept[i], &user[i], sizeof(venc_stream_pack));
            benchmark::ClobberMemory();
        }
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        st.SetIterationTime(t);
        secs += t;
        records += (double)kept.size();
    }
    st.counters["rate"] = secs > 0 ? records / secs : 0;
}

#define SIZES(b)                                                                                           \
    b->Args({352, 288, 1})->Args({352, 288, 4})->Args({352, 288, 16})->Args({128, 128, 1})->Args({128, 128, 4}) \
        ->Args({128, 128, 16})
BENCHMARK(BM_Road)->Apply([](benchmark::internal::Benchmark *b) {
    SIZES(b)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
});
BENCHMARK(BM_X265)->Apply([](benchmark::internal::Benchmark *b) {
    SIZES(b)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
});
// Only get and put count in the manual time, so a minimum time would take
// thousands of encoded rounds: a fixed number of rounds instead.
BENCHMARK(BM_PackRoad)->Apply([](benchmark::internal::Benchmark *b) {
    SIZES(b)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(150);
});
BENCHMARK(BM_PackMemcpy)->Apply([](benchmark::internal::Benchmark *b) {
    SIZES(b)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.2);
});

// Keeps each run's rate for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            auto it = r.counters.find("rate");
            if (it != r.counters.end() && !r.error_occurred)
                g_rate[r.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// "BM_Road/352/288/4/min_time:2.000/real_time_median" -> "352/288/4_median":
// the arguments, and the aggregate when there is one.
std::string case_of(const std::string &name, const std::string &prefix)
{
    std::string args, rest = name.substr(prefix.size());
    size_t at = 0;
    while (at < rest.size()) {
        size_t end = rest.find('/', at);
        std::string seg = rest.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (seg.find(':') != std::string::npos || seg.find('_') != std::string::npos)
            break;
        args += (args.empty() ? "" : "/") + seg;
        at = end == std::string::npos ? rest.size() : end + 1;
    }
    for (const char *agg : {"_mean", "_median", "_stddev", "_cv"}) {
        size_t n = strlen(agg);
        if (name.size() > n && name.compare(name.size() - n, n, agg) == 0)
            return args + agg;
    }
    return args;
}

void print_ratios(const char *title, const std::string &ours, const std::string &peer, const char *unit)
{
    printf("\n%s:\n", title);
    std::map<std::string, double> theirs;
    for (const auto &[name, rate] : g_rate)
        if (name.rfind(peer, 0) == 0)
            theirs[case_of(name, peer)] = rate;
    bool medians = false;
    for (const auto &[c, rate] : theirs)
        medians = medians || c.find("_median") != std::string::npos;
    for (const auto &[name, rate] : g_rate) {
        if (name.rfind(ours, 0) != 0)
            continue;
        std::string c = case_of(name, ours);
        // With repetitions only the medians are compared.
        if (medians != (c.find("_median") != std::string::npos))
            continue;
        auto it = theirs.find(c);
        if (it != theirs.end() && it->second > 0)
            printf("  %-24s %14.1f %s  %14.1f %s  ratio %.4g\n", c.c_str(), rate, unit, it->second, unit,
                   rate / it->second);
    }
}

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
    print_ratios("road / direct libx265 (frames per second)", "BM_Road/", "BM_X265/", "fps");
    print_ratios("get and put / memcpy (pack records per second)", "BM_PackRoad/", "BM_PackMemcpy/", "rec/s");
    if (g_stack)
        stack->down();
    benchmark::Shutdown();
    return 0;
}
