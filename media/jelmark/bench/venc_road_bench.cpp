// H.265 frames through "venc" as a process sends them (send, get, put on
// 1, 4 and 16 channels over the device's cores, real time) beside the same
// pictures coded by libx265 directly in the same run: plain constant-QP
// libx265 with the stream's tools (the peer), and libx265 with the core
// model's settings, one encoder per channel, the encoders shared out over
// as many threads as the device uses cores; and the pack records that get
// and put move per second beside memcpy of the same records. At the end the
// road's rates are printed as ratios of their peers (peer time / road
// time, the medians of interleaved rounds, with the rounds' range) with
// the machine's load. Beside
// them, 1080p NV12 pictures through a JPEG channel (payload 26, quality
// 90: send, get, put) and libjpeg compressing the same pictures with the
// tables of the channel's file from raw planes. The stack is the H.265
// road test's fixture with JPEG encoder cores beside the VEDU cores, set
// up once for the program.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "jpeg_peer.h"
#include "venc_h265_fixture.h"
#include "venc_jpeg_cores.h"
#include "x265_peer.h"

namespace {

using venctest::GetRec;

class Stack : public venctest::WithJpegCores<venctest::VencH265Base> {
public:
    Stack() : WithJpegCores(2) {}
    using Pictures = venctest::VencRoad::Pictures;
    void TestBody() override {}
    bool up()
    {
        SetUp();
        if (::testing::Test::HasFatalFailure())
            return false;
        // The fixture opens the modules' log gate to debug level for the
        // tests that read the log; the road is timed with the gate where a
        // device keeps it (errors only), not formatting debug lines on
        // every send and interrupt.
        gate_all(3);
        return !::testing::Test::HasFatalFailure();
    }
    void down()
    {
        for (auto &[key, s] : sizes_)
            for (Chan &c : s->chans)
                close_chn(*proc_, c.f);
        sizes_.clear();
        for (auto &[key, j] : jpegs_)
            close_chn(*proc_, j->f);
        jpegs_.clear();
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
        mediatest::StreamTools tools;        // the tools the stream announces
        // The libx265 peers (plain, the model's settings), one encoder a
        // channel, kept from one run to the next as the channels are, with
        // the picture they have come to.
        struct Peer {
            std::vector<std::unique_ptr<mediatest::X265Encoder>> enc;
            unsigned k = 0;
        } peers[2];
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
            ch.f = open_chn(*proc_, (s32)(next_chn_++), attr265(w, h, kQp, 0, 1, kGop));
            if (!ch.f)
                return nullptr;
            s->chans.push_back(ch);
        }
        // The first round opens the channels' encoders; its stream (the
        // parameter sets) and the second's (a P slice header: the merge
        // candidates) name the settings libx265 is given for the peers.
        std::string stream;
        if (!round(s.get(), 0, &stream) || !round(s.get(), 1, &stream))
            return nullptr;
        s->x265 = settings_of(stream, w, h, &s->tools);
        return (sizes_[key] = std::move(s)).get();
    }
    // The size's channels when they were made (nullptr otherwise).
    const Size *made(unsigned w, unsigned h, unsigned chans) const
    {
        auto it = sizes_.find(std::to_string(w) + "x" + std::to_string(h) + "/" + std::to_string(chans));
        return it == sizes_.end() ? nullptr : it->second.get();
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

    // A JPEG channel of w x h at quality 90 with its pictures, made once;
    // its first file names the tables libjpeg is given for the peer.
    struct Jpeg {
        Pictures pics;
        struct file *f = nullptr;
        std::string file;  // the last file
        mediatest::JpegTables tables{};
    };
    Jpeg *jpeg(unsigned w, unsigned h)
    {
        std::string key = std::to_string(w) + "x" + std::to_string(h);
        auto it = jpegs_.find(key);
        if (it != jpegs_.end())
            return it->second.get();
        auto j = std::make_unique<Jpeg>();
        j->pics = pictures("testsrc2", w, h, 4);
        j->f = open_chn(*proc_, (s32)(next_chn_++), jattr(w, h, ((w + 15) & ~15u) * ((h + 15) & ~15u) * 2));
        if (!j->f)
            return nullptr;
        Jpeg *raw = j.get();
        jpegs_[key] = std::move(j);
        venctest::JpegQuality q = {};
        if (proc_->ioctl(raw->f, venctest::kJpegGetParam, &q) != 0)
            return nullptr;
        q.qfactor = 90;
        if (proc_->ioctl(raw->f, venctest::kJpegSetParam, &q) != 0)
            return nullptr;
        if (!jpeg_round(raw, 0, true) || !mediatest::jpeg_read_tables(raw->file, &raw->tables))
            return nullptr;
        return raw;
    }
    // Picture k into the JPEG channel, its file fetched and given back
    // (kept in `j->file` with `keep`); false on any refusal.
    bool jpeg_round(Jpeg *j, unsigned k, bool keep = false)
    {
        venc_send_frame_info i = frame(j->pics, k % j->pics.n);
        i.frame.time_ref = 0;
        if (send(j->f, i) != 0)
            return false;
        std::vector<venc_stream_pack> packs;
        GetRec g;
        if (get(j->f, packs, g, 30000) != 0 || packs.empty())
            return false;
        if (keep) {
            j->file.clear();
            for (const venc_stream_pack &p : packs)
                j->file += user_bytes(*proc_, p.addr + p.pack_offset, p.len - p.pack_offset);
        }
        return put(j->f, packs) == 0;
    }

    // The cores the device codes on.
    unsigned cores() const
    {
        unsigned n = 0;
        for (unsigned c : cores_)
            n += c;
        return n;
    }

    static constexpr u32 kQp = 28;
    static constexpr u32 kGop = 30;  // pictures from one IDR picture to the next

private:
    // libx265's settings as the channel's stream states them, and the tools
    // the plain peer takes from it.
    static hw_vedu_h265_x265_cfg settings_of(const std::string &stream, unsigned w, unsigned h,
                                             mediatest::StreamTools *tools)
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
        *tools = mediatest::stream_tools(t);
        return c;
    }

    std::map<std::string, std::unique_ptr<Size>> sizes_;
    std::map<std::string, std::unique_ptr<Jpeg>> jpegs_;
    unsigned next_chn_ = 0;
};

Stack *g_stack;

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
    st.SetItemsProcessed((int64_t)frames);
}

// libx265 directly, one encoder per channel, kept between runs: plain
// constant QP with the stream's tools, or (`model`) with the model's
// settings. Each picture is
// read out of device memory and split into planes first and coded at the
// road's QP, an IDR picture at the start of each group as the channels
// code them; the channels are shared out over as many threads as the
// device codes on cores at once (at most one per channel).
void x265_peer(benchmark::State &st, bool model)
{
    unsigned w = (unsigned)st.range(0), h = (unsigned)st.range(1), chans = (unsigned)st.range(2);
    Stack::Size *s = g_stack ? g_stack->size(w, h, chans) : nullptr;
    if (!s) {
        st.SkipWithError("the stack did not come up");
        return;
    }
    const Stack::Pictures &p = s->pics;
    Stack::Size::Peer &peer = s->peers[model ? 1 : 0];
    std::vector<std::unique_ptr<mediatest::X265Encoder>> &enc = peer.enc;
    for (unsigned c = (unsigned)enc.size(); c < chans; c++) {
        enc.push_back(std::make_unique<mediatest::X265Encoder>());
        int set = model ? hw_vedu_h265_x265_setup(enc.back()->param, &s->x265)
                        : mediatest::x265_plain_cqp(enc.back()->param, w, h, (int)Stack::kQp, s->tools);
        if (set != 0 || !enc.back()->open()) {
            enc.clear();
            st.SkipWithError("libx265 could not be set up");
            return;
        }
    }
    unsigned threads = chans < g_stack->cores() ? chans : g_stack->cores();
    if (threads == 0)
        threads = 1;
    std::vector<std::vector<uint8_t>> i420(threads, std::vector<uint8_t>((size_t)w * h * 3 / 2));
    unsigned &k = peer.k;
    double frames = 0;
    std::atomic<bool> failed{false};
    // Thread t codes the picture on channels t, t + threads, ...
    auto part = [&](unsigned t) {
        const uint8_t *src = (const uint8_t *)p.raw.data() + (k % p.n) * p.fsz;
        for (unsigned c = t; c < chans; c += threads) {
            hw_vedu_nv_to_i420(src, w, h, false, i420[t].data());
            if (enc[c]->code(i420[t].data(), w, h, k % Stack::kGop == 0, (int)Stack::kQp) <= 0)
                failed = true;
        }
    };
    for (auto _ : st) {
        std::vector<std::thread> others;
        for (unsigned t = 1; t < threads; t++)
            others.emplace_back(part, t);
        part(0);
        for (std::thread &t : others)
            t.join();
        if (failed) {
            st.SkipWithError("libx265 coded no picture");
            return;
        }
        frames += chans;
        k++;
    }
    st.SetItemsProcessed((int64_t)frames);
}

void BM_X265(benchmark::State &st) { x265_peer(st, false); }
void BM_X265Model(benchmark::State &st) { x265_peer(st, true); }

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
    double records = 0;
    for (auto _ : st) {
        double t = 0;
        if (!g_stack->round(s, k++, nullptr, &t)) {
            st.SkipWithError("a frame was refused");
            return;
        }
        st.SetIterationTime(t);
        records += (double)s->last.size();
    }
    st.SetItemsProcessed((int64_t)records);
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
    double records = 0;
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
        records += (double)kept.size();
    }
    st.SetItemsProcessed((int64_t)records);
}

// JPEG pictures through "venc": send, get and put, one at a time.
void BM_JpegRoad(benchmark::State &st)
{
    unsigned w = (unsigned)st.range(0), h = (unsigned)st.range(1);
    Stack::Jpeg *j = g_stack ? g_stack->jpeg(w, h) : nullptr;
    if (!j) {
        st.SkipWithError("the stack did not come up");
        return;
    }
    unsigned k = 1;
    for (auto _ : st)
        if (!g_stack->jpeg_round(j, k++)) {
            st.SkipWithError("a picture was refused");
            return;
        }
    st.SetItemsProcessed((int64_t)st.iterations());
}

// libjpeg on the same pictures (read from the process's view of them) with
// the channel file's tables, raw planes in, the chroma split in the call.
void BM_LibjpegSameTables(benchmark::State &st)
{
    unsigned w = (unsigned)st.range(0), h = (unsigned)st.range(1);
    Stack::Jpeg *j = g_stack ? g_stack->jpeg(w, h) : nullptr;
    if (!j) {
        st.SkipWithError("the stack did not come up");
        return;
    }
    mediatest::JpegPeerPlanes planes;
    std::vector<uint8_t> out;
    unsigned k = 1;
    for (auto _ : st) {
        const uint8_t *y = (const uint8_t *)j->pics.raw.data() + (k++ % j->pics.n) * j->pics.fsz;
        if (mediatest::libjpeg_nv12(y, w, y + (size_t)w * h, w, w, h, false, j->tables, planes, out) == 0) {
            st.SkipWithError("libjpeg wrote nothing");
            return;
        }
    }
    st.SetItemsProcessed((int64_t)st.iterations());
}

constexpr unsigned kJpegSizes[][2] = {{1920, 1080}};
constexpr unsigned kSizes[][3] = {{352, 288, 1}, {352, 288, 4}, {352, 288, 16}, {128, 128, 1},
                                  {128, 128, 4}, {128, 128, 16}, {1280, 720, 1}};

// Every road beside its peers on the same data, in interleaved rounds: the
// H.265 road and its two libx265 peers per size and channel count, each run
// whole groups of pictures; the JPEG road and libjpeg; get and put and
// memcpy of the same records.
void register_cases()
{
    std::vector<std::vector<mediatest::RoundCase>> groups;
    // Real time is what the ratios compare; the CPU column is the whole
    // process's (the models' threads and libx265's included), which tells
    // the road's own work apart from the machine's load.
    auto real_ms = [](benchmark::internal::Benchmark *b) {
        b->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
    };
    for (const auto &c : kJpegSizes)
        groups.push_back({{"BM_JpegRoad", BM_JpegRoad, {(int64_t)c[0], (int64_t)c[1]}, real_ms},
                          {"BM_LibjpegSameTables", BM_LibjpegSameTables, {(int64_t)c[0], (int64_t)c[1]}, real_ms}});
    for (const auto &c : kSizes) {
        int64_t n = mediatest::whole_groups((uint64_t)c[0] * c[1] * c[2], Stack::kGop);
        auto setup = [n](benchmark::internal::Benchmark *b) {
            b->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(n);
        };
        std::vector<int64_t> args = {(int64_t)c[0], (int64_t)c[1], (int64_t)c[2]};
        groups.push_back({{"BM_Road", BM_Road, args, setup},
                          {"BM_X265", BM_X265, args, setup},
                          {"BM_X265Model", BM_X265Model, args, setup}});
    }
    // Only get and put count in the manual time, so a minimum time would
    // take thousands of encoded rounds: a fixed number of rounds instead.
    for (const auto &c : kSizes) {
        std::vector<int64_t> args = {(int64_t)c[0], (int64_t)c[1], (int64_t)c[2]};
        groups.push_back({{"BM_PackRoad", BM_PackRoad, args,
                           [](benchmark::internal::Benchmark *b) {
                               b->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(150);
                           }},
                          {"BM_PackMemcpy", BM_PackMemcpy, args, [](benchmark::internal::Benchmark *b) {
                               b->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.2);
                           }}});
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
        fprintf(stderr, "venc road bench: the stack did not come up\n");
    register_cases();
    mediatest::RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("%s", mediatest::kRoadRatioHeader);
    for (const auto &c : kSizes) {
        std::string a = "/" + std::to_string(c[0]) + "/" + std::to_string(c[1]) + "/" + std::to_string(c[2]);
        const Stack::Size *s = g_stack ? g_stack->made(c[0], c[1], c[2]) : nullptr;
        rep.ratio((mediatest::plain_peer_label(s ? &s->tools : nullptr) + a).c_str(), "BM_Road" + a,
                  "BM_X265" + a);
        rep.ratio(("  libx265 with the model's settings" + a).c_str(), "BM_Road" + a, "BM_X265Model" + a);
    }
    printf("\nJPEG road / libjpeg with the same tables (pictures per second; libjpeg time / road time):\n");
    for (const auto &c : kJpegSizes) {
        std::string a = "/" + std::to_string(c[0]) + "/" + std::to_string(c[1]);
        rep.ratio(("  quality 90" + a).c_str(), "BM_JpegRoad" + a, "BM_LibjpegSameTables" + a);
    }
    printf("\nget and put / memcpy (pack records per second):\n");
    for (const auto &c : kSizes) {
        std::string a = "/" + std::to_string(c[0]) + "/" + std::to_string(c[1]) + "/" + std::to_string(c[2]);
        rep.ratio(("  pack records" + a).c_str(), "BM_PackRoad" + a, "BM_PackMemcpy" + a);
    }
    mediatest::RatioReporter::print_load();
    fflush(stdout);
    mediatest::send_ratios(rep);
    if (g_stack)
        stack->down();
    benchmark::Shutdown();
    return 0;
}
