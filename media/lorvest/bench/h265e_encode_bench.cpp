// Frames through the H.265 test road (rate control, the encoder's slots, the
// core model coding in the process's memory, the packs fetched and given
// back) beside the same pictures coded by libx265 directly with the settings
// the model codes with, in the same run; at the end the road's frame rates
// are printed as ratios of the direct ones (medians with
// --benchmark_repetitions). The stack is the road tests' fixture, set up
// once for the program.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <x265.h>

#include <hw/vedu_h265.h>

#include "h265e_road_fixture.h"

namespace {

constexpr unsigned kPictures = 16;  // distinct pictures cycled through
constexpr u32 kQp = 30;

// What the model configures libx265 with, read back from the register image
// the encoder loaded for a frame (the same fields the model decodes).
struct Settings {
    bool sao = false, deblock_off = false;
    unsigned tdepth = 0, merge = 5;
    int tc = 0, beta = 0, cb = 0, cr = 0;
};

class Stack : public h265road::H265eRoad {
public:
    void TestBody() override {}
    bool up()
    {
        SetUp();
        return !::testing::Test::HasFatalFailure();
    }
    void down() { TearDown(); }

    struct Size {
        s32 chn;
        unsigned w, h;
        Pictures pics;
        u32 seq = 0;
        Settings cfg;
        bool cfg_read = false;
    };
    Size *size(unsigned w, unsigned h)
    {
        std::string key = std::to_string(w) + "x" + std::to_string(h);
        auto it = sizes_.find(key);
        if (it != sizes_.end())
            return it->second.get();
        auto s = std::make_unique<Size>();
        s->chn = (s32)sizes_.size();
        s->w = w;
        s->h = h;
        if (create(s->chn, w, h, 0x800000, kQp) != 0)
            return nullptr;
        s->pics = pictures(w, h, kPictures);
        if (s->pics.raw.size() != s->pics.fsz * kPictures || ::testing::Test::HasFailure())
            return nullptr;
        return (sizes_[key] = std::move(s)).get();
    }
    // One frame coded and its packs fetched and put back; false on any
    // refusal or a frame that did not end well.
    bool round(Size *s)
    {
        proc_->enter();
        unsigned k = s->seq % kPictures;
        u32 v = frame(s->chn, pic_of(s->pics, k, s->w, s->h), s->seq);
        s->seq++;
        stream_.clear();
        std::vector<venc_stream_pack> packs = drain(s->chn, stream_);
        if (!s->cfg_read) {
            s->cfg = settings();
            s->cfg_read = true;
            const Settings &c = s->cfg;
            fprintf(stderr, "%ux%u: sao %d deblocking %s (tc %d beta %d) inter depth %u merge %u cb %d cr %d\n", s->w,
                    s->h, c.sao, c.deblock_off ? "off" : "on", c.tc, c.beta, c.tdepth, c.merge, c.cb, c.cr);
        }
        return v == 0 && !packs.empty() && packs.back().is_frame_end && !::testing::Test::HasFailure();
    }
    // Frames of a group: rate control (fixed QP) starts each with an IDR
    // picture.
    u32 gop() const { return gop_len_; }

private:
    u32 r8(u32 off) { return (readl(regs_ + (off & ~3u)) >> (8 * (off & 3))) & 0xFF; }
    Settings settings()
    {
        Settings c;
        u32 r018 = readl(regs_ + 0x018);
        c.sao = ((r018 >> 6) & 1) && ((r018 >> 7) & 1);
        c.deblock_off = (r8(0x675) & 3) != 0;
        c.tdepth = ((r8(0x844) >> 5) & 1) | (r8(0x8D4) & 1);
        c.merge = r8(0x439) & 7;
        if (c.merge < 1 || c.merge > 5)
            c.merge = 5;
        auto s4 = [](u32 v) { return (int)((v & 0xF) ^ 8) - 8; };
        auto s5 = [](u32 v) { return (int)((v & 0x1F) ^ 0x10) - 0x10; };
        c.tc = s4(r8(0x674) >> 4);
        c.beta = s4(r8(0x674));
        u32 r04c = readl(regs_ + 0x04C);
        c.cr = s5(r04c);
        c.cb = s5(r04c >> 5);
        return c;
    }
    std::map<std::string, std::unique_ptr<Size>> sizes_;
    std::string stream_;
};

Stack *g_stack;
std::map<std::string, double> g_rate;  // frames per second by benchmark name

void record(benchmark::State &st, double frames)
{
    st.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
}

void BM_Road(benchmark::State &st)
{
    Stack::Size *s = g_stack ? g_stack->size((unsigned)st.range(0), (unsigned)st.range(1)) : nullptr;
    if (!s) {
        st.SkipWithError("the stack did not come up");
        return;
    }
    double frames = 0;
    for (auto _ : st) {
        if (!g_stack->round(s)) {
            st.SkipWithError("a frame was refused");
            return;
        }
        frames++;
    }
    record(st, frames);
}

// libx265 as the model sets it up for a chain of pictures.
x265_encoder *open_x265(x265_param *p, unsigned w, unsigned h, const Settings &cfg)
{
    const hw_vedu_h265_x265_cfg xc = {w, h, cfg.sao, cfg.deblock_off, cfg.tdepth, cfg.merge, cfg.tc, cfg.beta,
                                      cfg.cb, cfg.cr};
    if (hw_vedu_h265_x265_setup(p, &xc) != 0)
        return nullptr;
    return x265_encoder_open(p);
}

struct Encoder {
    x265_param *param = x265_param_alloc();
    x265_encoder *enc = nullptr;
    ~Encoder()
    {
        if (enc)
            x265_encoder_close(enc);
        if (param)
            x265_param_free(param);
    }
};

void BM_X265(benchmark::State &st)
{
    unsigned w = (unsigned)st.range(0), h = (unsigned)st.range(1);
    Stack::Size *s = g_stack ? g_stack->size(w, h) : nullptr;
    // The settings are read from the road's first frame.
    if (s && !s->cfg_read && !g_stack->round(s))
        s = nullptr;
    if (!s) {
        st.SkipWithError("the stack did not come up");
        return;
    }
    const std::string &raw = s->pics.raw;
    size_t ys = (size_t)w * h, qs = ys / 4;
    std::vector<uint8_t> i420(ys * 3 / 2);
    // The frame types follow the road's: an IDR picture at the start of each
    // group, which starts a new chain on a new encoder, as in the model.
    const u32 gop = g_stack->gop();
    std::unique_ptr<Encoder> e;
    unsigned k = 0;
    double frames = 0;
    for (auto _ : st) {
        bool idr = k % gop == 0;
        if (idr) {
            e = std::make_unique<Encoder>();
            if (!e->param || !(e->enc = open_x265(e->param, w, h, s->cfg))) {
                st.SkipWithError("libx265 could not be set up");
                return;
            }
        }
        // The model reads the NV12 picture out of the process's memory into
        // planar form first.
        const uint8_t *src = (const uint8_t *)raw.data() + (size_t)(k % kPictures) * s->pics.fsz;
        memcpy(i420.data(), src, ys);
        for (size_t i = 0; i < qs; i++) {
            i420[ys + i] = src[ys + 2 * i];
            i420[ys + qs + i] = src[ys + 2 * i + 1];
        }
        x265_picture in, rec;
        x265_picture_init(e->param, &in);
        x265_picture_init(e->param, &rec);
        in.colorSpace = X265_CSP_I420;
        in.bitDepth = 8;
        in.planes[0] = i420.data();
        in.planes[1] = i420.data() + ys;
        in.planes[2] = i420.data() + ys + qs;
        in.stride[0] = (int)w;
        in.stride[1] = in.stride[2] = (int)(w / 2);
        in.sliceType = idr ? X265_TYPE_IDR : X265_TYPE_P;
        in.forceqp = (int)kQp + 1;
        x265_nal *nal = nullptr;
        uint32_t n = 0;
        int r = x265_encoder_encode(e->enc, &nal, &n, &in, &rec);
        if (r <= 0) {
            st.SkipWithError("libx265 coded no picture");
            return;
        }
        benchmark::DoNotOptimize(nal);
        frames++;
        k++;
    }
    record(st, frames);
}

#define SIZES(b) \
    b->Args({352, 288})->Args({1280, 720})->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0)
BENCHMARK(BM_Road)->Apply([](benchmark::internal::Benchmark *b) { SIZES(b); });
BENCHMARK(BM_X265)->Apply([](benchmark::internal::Benchmark *b) { SIZES(b); });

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
        fprintf(stderr, "lorvest encode bench: the stack did not come up\n");
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\nroad / direct libx265 (frames per second):\n");
    for (const auto &[name, fps] : g_rate) {
        // With repetitions only the medians are compared.
        bool aggregate = name.find("_mean") != std::string::npos || name.find("_stddev") != std::string::npos ||
                         name.find("_cv") != std::string::npos;
        if (name.rfind("BM_Road/", 0) != 0 || aggregate)
            continue;
        std::string peer = "BM_X265/" + name.substr(8);
        auto it = g_rate.find(peer);
        if (it != g_rate.end() && it->second > 0)
            printf("  %-40s %10.1f fps  %10.1f fps  ratio %.3f\n", name.c_str(), fps, it->second, fps / it->second);
    }
    if (g_stack)
        stack->down();
    benchmark::Shutdown();
    return 0;
}
