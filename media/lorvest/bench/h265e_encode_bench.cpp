// Frames through the H.265 test road (rate control, the encoder's slots, the
// core model coding in the process's memory, the packs fetched and given
// back) beside the same pictures coded by libx265 directly, in the same
// run: plain constant-QP libx265 with the stream's tools (the peer), and
// libx265 with the settings the model codes with. The three run in
// interleaved rounds, each run whole groups of pictures. At the end the
// road's frame rates are printed as ratios of both (peer time / road time,
// the medians of the rounds, with the rounds' range) with the machine's
// load. The stack is the
// road tests' fixture, set up once for the program.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <x265.h>

#include <hw/vedu_h265.h>

#include "bench_ratio.h"
#include "h265e_road_fixture.h"
#include "x265_peer.h"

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
        // What the stream announces: the first frame's parameter sets, the
        // second's P slice header (the merge candidates).
        mediatest::StreamTools tools;
        std::string head;  // the stream of the frames before the settings are read
        bool cfg_read = false;
        // The libx265 peers (plain, the model's settings), kept from one run
        // to the next as the road's channel is, with the picture they have
        // come to.
        struct Peer {
            std::unique_ptr<mediatest::X265Encoder> enc;
            unsigned k = 0;
        } peers[2];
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
        if (!s->cfg_read)
            s->head += stream_;
        if (!s->cfg_read && s->seq == 2) {
            s->cfg = settings();
            s->tools = mediatest::stream_tools(trace(s->head));
            s->cfg_read = true;
            const Settings &c = s->cfg;
            fprintf(stderr,
                    "%ux%u: sao %d deblocking %s (tc %d beta %d) inter depth %u merge %u cb %d cr %d; the stream "
                    "announces %s\n",
                    s->w, s->h, c.sao, c.deblock_off ? "off" : "on", c.tc, c.beta, c.tdepth, c.merge, c.cb, c.cr,
                    mediatest::describe(s->tools).c_str());
        }
        return v == 0 && !packs.empty() && packs.back().is_frame_end && !::testing::Test::HasFailure();
    }
    // The size's channel when it was made (nullptr otherwise).
    const Size *made(unsigned w, unsigned h) const
    {
        auto it = sizes_.find(std::to_string(w) + "x" + std::to_string(h));
        return it == sizes_.end() ? nullptr : it->second.get();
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

void record(benchmark::State &st, double frames) { st.SetItemsProcessed((int64_t)frames); }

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

// libx265 on the road's pictures and frame types: plain constant QP with the
// stream's tools, or (`model`) as the model sets it up for a chain of
// pictures.
void x265_peer(benchmark::State &st, bool model)
{
    unsigned w = (unsigned)st.range(0), h = (unsigned)st.range(1);
    Stack::Size *s = g_stack ? g_stack->size(w, h) : nullptr;
    // The settings are read from the road's first two frames.
    while (s && !s->cfg_read)
        if (!g_stack->round(s))
            s = nullptr;
    if (!s) {
        st.SkipWithError("the stack did not come up");
        return;
    }
    const Settings &cfg = s->cfg;
    const std::string &raw = s->pics.raw;
    size_t ys = (size_t)w * h;
    std::vector<uint8_t> i420(ys * 3 / 2);
    // The frame types follow the road's: an IDR picture at the start of each
    // group, which starts a new chain on a new encoder, as in the model.
    const u32 gop = g_stack->gop();
    Stack::Size::Peer &peer = s->peers[model ? 1 : 0];
    std::unique_ptr<mediatest::X265Encoder> &e = peer.enc;
    unsigned &k = peer.k;
    double frames = 0;
    for (auto _ : st) {
        bool idr = k % gop == 0 || !e;
        if (idr) {
            e = std::make_unique<mediatest::X265Encoder>();
            const hw_vedu_h265_x265_cfg xc = {w,       h,      cfg.sao, cfg.deblock_off, cfg.tdepth, cfg.merge,
                                              cfg.tc,  cfg.beta, cfg.cb, cfg.cr,          1};
            int set = model ? hw_vedu_h265_x265_setup(e->param, &xc)
                            : mediatest::x265_plain_cqp(e->param, w, h, (int)kQp, s->tools);
            if (set != 0 || !e->open()) {
                e.reset();
                st.SkipWithError("libx265 could not be set up");
                return;
            }
        }
        // The NV12 picture in the process's memory goes into planar form
        // first, as libx265 takes it.
        const uint8_t *src = (const uint8_t *)raw.data() + (size_t)(k % kPictures) * s->pics.fsz;
        hw_vedu_nv_to_i420(src, w, h, false, i420.data());
        int r = e->code(i420.data(), w, h, idr, (int)kQp);
        if (r <= 0) {
            st.SkipWithError("libx265 coded no picture");
            return;
        }
        frames++;
        k++;
    }
    record(st, frames);
}

void BM_X265(benchmark::State &st) { x265_peer(st, false); }
void BM_X265Model(benchmark::State &st) { x265_peer(st, true); }

constexpr unsigned kSizes[][2] = {{352, 288}, {1280, 720}};

// The road and its two peers per size, in interleaved rounds, each run
// whole groups of pictures.
void register_cases(u32 gop)
{
    std::vector<std::vector<mediatest::RoundCase>> groups;
    for (const auto &wh : kSizes) {
        int64_t n = mediatest::whole_groups((uint64_t)wh[0] * wh[1], gop);
        auto setup = [n](benchmark::internal::Benchmark *b) {
            b->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(n);
        };
        std::vector<int64_t> args = {(int64_t)wh[0], (int64_t)wh[1]};
        groups.push_back({{"BM_Road", BM_Road, args, setup},
                          {"BM_X265", BM_X265, args, setup},
                          {"BM_X265Model", BM_X265Model, args, setup}});
    }
    mediatest::register_rounds(mediatest::kRounds, groups);
}

}  // namespace

int main(int argc, char **argv)
{
    // "--processes=N": the whole run in N fresh processes, each ratio's
    // median over them at the end.
    if (int done = mediatest::run_as_processes(&argc, argv); done >= 0)
        return done;
    ::testing::InitGoogleTest(&argc, argv);
    benchmark::Initialize(&argc, argv);
    auto stack = std::make_unique<Stack>();
    g_stack = stack->up() ? stack.get() : nullptr;
    if (!g_stack)
        fprintf(stderr, "lorvest encode bench: the stack did not come up\n");
    register_cases(g_stack ? g_stack->gop() : 30);
    mediatest::RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("%s", mediatest::kRoadRatioHeader);
    for (const auto &wh : kSizes) {
        std::string c = "/" + std::to_string(wh[0]) + "/" + std::to_string(wh[1]);
        const Stack::Size *s = g_stack ? g_stack->made(wh[0], wh[1]) : nullptr;
        rep.ratio((mediatest::plain_peer_label(s && s->cfg_read ? &s->tools : nullptr) + c).c_str(), "BM_Road" + c,
                  "BM_X265" + c);
        rep.ratio(("  libx265 with the model's settings" + c).c_str(), "BM_Road" + c, "BM_X265Model" + c);
    }
    mediatest::RatioReporter::print_load();
    fflush(stdout);
    mediatest::send_ratios(rep);
    if (g_stack)
        stack->down();
    benchmark::Shutdown();
    return 0;
}
