// H.264 and H.265 clips at 720p and 1080p through "vdec" in VPC mode in
// real time (each unit sent with an output buffer of the application in the
// share-pool window, the firmware model decoding, the pictures fetched with
// get image), beside libavcodec decoding the same units directly on one
// thread, as the firmware model decodes, in the same run, and a memcpy of
// each picture's output bytes; the 720p H.264 decode again while another
// thread reads the proc text "vdec" in a loop.
//
// The road's ratio to libavcodec comes from interleaved rounds
// (BM_RoundsVdec, BM_RoundsAvcodec, run by the shared rounds of
// bench_ratio.h): each round decodes every clip twice through the road and
// twice through libavcodec, timing the second pass of each (so each timed
// pass follows its own), and both see the same load; the ratio printed is
// libavcodec time / road time from the medians over the rounds, with the
// rounds' lowest and highest. With VPC_BENCH_SECOND_DECODER set, a second
// libavcodec decoder of its own runs in the same rounds on the same units:
// its ratio to the first is what two identical decoders of one process
// differ by, the error a ratio taken in one process carries.
// "--processes=N" runs the program N times, each a fresh process, and
// gives each ratio's median over them: the figure to judge by.
// Beside it, per clip: both medians; the
// process's CPU time per picture and the decoding thread's share of it
// (the firmware's worker on the road, the benchmark's own thread for
// libavcodec) with the time that thread was ready but had no processor, how
// often it was put on one and its page faults; the firmware's counts per
// unit; where the units, output buffers and libavcodec's pictures lie; the road's
// first picture, its time per picture after that and its end of stream;
// and the load when the run started and ended. The other ratios (libavcodec time / road time of the
// separate rows, memcpy, the proc reader) are those of the medians of the
// repetitions.
#include <benchmark/benchmark.h>

#include <hw/regbank.h>

extern "C" {
#include <libavcodec/avcodec.h>
}
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "vpc_services_fixture.h"
// After the test framework's headers.
#include "clip_units.h"
#include "dvpp_pic_info.h"
#include "istrova.h"
#include "tarnwyn.h"
#include "vdec_fixture.h"

namespace {

constexpr u32 kUnits = 30;
// Interleaved rounds of the road and libavcodec (and libavcodec's second
// decoder when asked) per clip: a multiple of six, so that each case runs
// first as often, and with three each runs after each other one as often
// (register_rounds, balanced).
constexpr unsigned kRounds = 18;

// The clips decoded: the clip script's codec, the decoder's payload type,
// libavcodec's decoder, the size.
struct Clip {
    const char *name, *codec;
    u32 type;
    AVCodecID av;
    u32 w, h;
};
constexpr Clip kClips[] = {
    {"h264_720p", "h264", PT_H264, AV_CODEC_ID_H264, 1280, 720},
    {"h264_1080p", "h264", PT_H264, AV_CODEC_ID_H264, 1920, 1080},
    {"h265_720p", "h265", PT_H265, AV_CODEC_ID_HEVC, 1280, 720},
    {"h265_1080p", "h265", PT_H265, AV_CODEC_ID_HEVC, 1920, 1080},
};

struct VdecUsers : vdectest::VdecTest {
    using VdecTest::User;
};
using User = VdecUsers::User;

// One started channel decoding one clip, with its units in the process's
// memory and an output buffer per unit in the share-pool window.
struct Chan {
    Clip clip;
    u32 out_size = 0;  // NV12; the width is a multiple of 16, the height even
    std::vector<std::vector<uint8_t>> units;
    std::unique_ptr<User> u;
    uint8_t *sbuf = nullptr, *get_bufs = nullptr;
    std::vector<size_t> offs;
    std::vector<uint64_t> outs;
    u64 pts = 1;

    long send(u32 i, u64 at)
    {
        vdec_send_rec s{};
        s.milli_sec = -1;
        s.stream.len = (u32)units[i].size();
        s.stream.pts = at;
        s.stream.end_of_frame = 1;
        s.stream.display = 1;
        s.stream.addr = (u64)(uintptr_t)(sbuf + offs[i]);
        s.orientation = 1;
        s.out.width = clip.w;
        s.out.height = clip.h;
        s.out.pixel_format = 1;
        s.out.buffer_addr = outs[i];
        s.out.buffer_size = out_size;
        return u->ioctl(VDEC_IOC_SEND_STREAM, &s);
    }
    long send_eos() { return u->send(nullptr, 0, 0, -1, 1); }
    // One picture fetched: its result word, or -1 when the get failed.
    long get()
    {
        vdec_get_image_rec g{};
        g.milli_sec = 20000;
        g.pic_info_addr = (u64)(uintptr_t)get_bufs;
        g.frame_info_addr = (u64)(uintptr_t)(get_bufs + 352);
        g.ext_info_addr = (u64)(uintptr_t)(get_bufs + 392);
        if (u->ioctl(VDEC_IOC_GET_IMAGE, &g) != 0)
            return -1;
        u32 r;
        memcpy(&r, get_bufs + DVPP_PIC_RESULT, 4);
        return r;
    }
    // Of the last run (ms): from its start to its first picture, the mean
    // time between two of its pictures after that, and from its last
    // picture to the end of stream's out buffer.
    double first_ms = 0, gap_ms = 0, tail_ms = 0;
    // The whole clip sent (from a thread of its own, as an application
    // does) and its pictures fetched, the end of stream's out buffer last:
    // false unless every unit gave its picture.
    bool run()
    {
        using clock = std::chrono::steady_clock;
        auto ms = [](clock::time_point a, clock::time_point b) {
            return std::chrono::duration<double, std::milli>(b - a).count();
        };
        std::atomic<int> bad{0};
        u64 base = pts;
        clock::time_point start = clock::now();
        std::thread sender([&] {
            for (u32 i = 0; i < kUnits; i++)
                if (send(i, base + i) != 0)
                    bad++;
            if (send_eos() != 0)
                bad++;
        });
        u32 good = 0, failed = 0;
        clock::time_point first = start, last = start, end = start;
        for (u32 k = 0; k < kUnits + 1 && failed < 2; k++) {
            long r = get();
            clock::time_point now = clock::now();
            if (r == 0) {
                last = now;
                if (good++ == 0)
                    first = now;
            } else {
                end = now;
                failed++;  // the end of stream's out buffer is one
            }
            if (r < 0)
                break;
        }
        if (good + failed < kUnits + 1) {
            // A get gave up: stop the channel so the sender cannot hang.
            u->cmd(VDEC_IOC_STOP_CHN);
            sender.join();
            return false;
        }
        sender.join();
        pts += kUnits;
        first_ms = ms(start, first);
        gap_ms = ms(first, last) / (kUnits - 1);
        tail_ms = ms(last, end);
        return bad.load() == 0 && good == kUnits && failed == 1;
    }
};

// The decoder's stack in VPC mode, set up once for the whole run, with a
// channel per clip opened when a benchmark first asks for it.
class Stack : public vpctest::VpcServicesBase {
public:
    Stack() { real_time_ = true; }
    void TestBody() override {}
    bool up()
    {
        SetUp();
        if (HasFailure())
            return false;
        load("tarnwyn");
        if (HasFailure())
            return false;
        SIM_EXPORT(tarnwyn_set_dma)(mediatest::smmu_dma, &smmu_);
        SIM_EXPORT(tarnwyn_set_in_place)(mediatest::smmu_open, mediatest::smmu_close, &smmu_);
        SIM_EXPORT(tarnwyn_keep_units)(false);
        load("istrova");
        if (HasFailure())
            return false;
        // The device keeps no log of its register accesses; the model's
        // register blocks keep one for the tests. The road's blocks (the
        // picture processor's cores, the subsystem controller, the
        // scheduler window) keep none here, so that the road is timed
        // without that bookkeeping.
        for (hw_regbank *b : {hw_regbank_find(kVpcPhys, 4), subctl_ ? subctl_->bank : nullptr,
                              hw_regbank_find(sche_phys_, 4)})
            if (b)
                hw_regbank_log_set_enabled(b, false);
        return true;
    }
    Chan *chan(const Clip &clip)
    {
        auto it = chans_.find(clip.name);
        if (it != chans_.end())
            return it->second.get();
        auto c = std::make_unique<Chan>();
        c->clip = clip;
        c->out_size = clip.w * clip.h * 3 / 2;
        std::string dim = std::to_string(clip.w) + "x" + std::to_string(clip.h);
        c->units = cliptest::clip_units(ISTROVA_CLIP_SCRIPT, clip.codec, (int)kUnits, dim.c_str());
        if (c->units.size() != kUnits)
            return nullptr;
        c->u = std::make_unique<User>("vdec_bench");
        vdec_chn_attr a = clip.type == PT_H265 ? vdectest::h265_attr(clip.w, clip.h) : vdectest::h264_attr(clip.w, clip.h);
        if (c->u->create((u32)chans_.size(), a) != 0 || c->u->cmd(VDEC_IOC_START_CHN) != 0)
            return nullptr;
        size_t total = 0;
        for (auto &x : c->units)
            total += x.size();
        c->sbuf = c->u->alloc(total);
        size_t off = 0;
        for (auto &x : c->units) {
            memcpy(c->sbuf + off, x.data(), x.size());
            c->offs.push_back(off);
            off += x.size();
        }
        for (u32 i = 0; i < kUnits; i++)
            c->outs.push_back(pool(c->out_size, &c->u->p).second);
        c->get_bufs = c->u->alloc(4096);
        if (HasFailure())
            return nullptr;
        return (chans_[clip.name] = std::move(c)).get();
    }

private:
    std::map<std::string, std::unique_ptr<Chan>> chans_;
};

Stack *stack()
{
    static Stack *s = [] {
        auto *st = new Stack();
        if (!st->up()) {
            fprintf(stderr, "stack set-up failed\n");
            return (Stack *)nullptr;
        }
        return st;
    }();
    return s;
}

// The clip's channel, or null with the benchmark skipped.
Chan *chan_or_skip(benchmark::State &state, const Clip &clip)
{
    Stack *s = stack();
    Chan *c = s ? s->chan(clip) : nullptr;
    if (!c)
        state.SkipWithError("no stack");
    return c;
}

// The clip through the decoder; with state.range(0) set, another thread
// reads "/proc/umap/vdec" in a loop meanwhile.
void BM_VdecVpc(benchmark::State &state, const Clip &clip)
{
    Chan *c = chan_or_skip(state, clip);
    if (!c)
        return;
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0}, bad_reads{0}, read_ns{0}, read_bytes{0};
    std::thread reader;
    if (state.range(0))
        reader = std::thread([&] {
            std::string t;
            while (!stop.load()) {
                auto t0 = std::chrono::steady_clock::now();
                if (sim_read_file("/proc/umap/vdec", &t) != 0 || t.empty())
                    bad_reads++;
                read_ns += (long)std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - t0)
                               .count();
                read_bytes += (long)t.size();
                reads++;
            }
        });
    struct Stop {
        std::atomic<bool> &stop;
        std::thread &t;
        ~Stop()
        {
            stop = true;
            if (t.joinable())
                t.join();
        }
    } guard{stop, reader};
    for (auto _ : state)
        if (!c->run()) {
            state.SkipWithError("a picture failed");
            return;
        }
    state.SetItemsProcessed((int64_t)state.iterations() * kUnits);
    if (state.range(0)) {
        // Reads per second, and each read's mean time (ms) and size.
        long n = reads.load() > 0 ? reads.load() : 1;
        state.counters["reads"] = benchmark::Counter((double)reads.load(), benchmark::Counter::kIsRate);
        state.counters["read_ms"] = (double)read_ns.load() / (double)n / 1e6;
        state.counters["read_bytes"] = (double)read_bytes.load() / (double)n;
        if (bad_reads.load() != 0)
            state.SkipWithError("a proc read failed");
    }
}
// libavcodec decoding the clip's units directly (one thread, as the
// firmware model decodes), each pass flushed at its end as the end of
// stream does.
class Peer {
public:
    ~Peer()
    {
        avcodec_free_context(&ctx_);
        av_packet_free(&pkt_);
        av_frame_free(&frm_);
    }
    // True when it is ready, else the benchmark is skipped with what failed.
    bool open(benchmark::State &state, const Clip &clip)
    {
        const AVCodec *codec = avcodec_find_decoder(clip.av);
        ctx_ = codec ? avcodec_alloc_context3(codec) : nullptr;
        pkt_ = av_packet_alloc();
        frm_ = av_frame_alloc();
        const char *e = nullptr;
        if (!ctx_ || !pkt_ || !frm_)
            e = "no decoder";
        else if ((ctx_->thread_count = 1, avcodec_open2(ctx_, codec, nullptr) < 0))
            e = "decoder open";
        if (e)
            state.SkipWithError(e);
        return e == nullptr;
    }
    // From the start of the last pass to its first picture (ms).
    double first_ms = 0;
    // The distinct luma planes of its frame pool seen so far, and their
    // row pitch: where the decoder's pictures lie, for the layout line.
    std::vector<uintptr_t> planes;
    int pitch = 0;
    // One pass over the units: null when every unit gave its picture.
    // With `note_layout` (an untimed pass) it also notes where the
    // pictures lie.
    const char *pass(const std::vector<std::vector<uint8_t>> &units, bool note_layout = false)
    {
        int64_t pictures = 0;
        auto start = std::chrono::steady_clock::now();
        auto drain = [&] {
            while (avcodec_receive_frame(ctx_, frm_) == 0) {
                benchmark::DoNotOptimize(frm_->data[0][0]);
                if (note_layout) {
                    uintptr_t plane = (uintptr_t)frm_->data[0];
                    if (planes.size() < 64 && std::find(planes.begin(), planes.end(), plane) == planes.end())
                        planes.push_back(plane);
                    pitch = frm_->linesize[0];
                }
                if (pictures++ == 0)
                    first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                                   .count();
                av_frame_unref(frm_);
            }
        };
        for (auto &x : units) {
            if (av_new_packet(pkt_, (int)x.size()) != 0)
                return "packet";
            memcpy(pkt_->data, x.data(), x.size());
            int r = avcodec_send_packet(ctx_, pkt_);
            av_packet_unref(pkt_);
            if (r < 0)
                return "decode";
            drain();
        }
        avcodec_send_packet(ctx_, nullptr);
        drain();
        avcodec_flush_buffers(ctx_);
        return pictures == (int64_t)units.size() ? nullptr : "pictures missing";
    }

private:
    AVCodecContext *ctx_ = nullptr;
    AVPacket *pkt_ = nullptr;
    AVFrame *frm_ = nullptr;
};

void BM_Avcodec(benchmark::State &state, const Clip &clip)
{
    Peer peer;
    Chan *c = chan_or_skip(state, clip);
    if (!c || !peer.open(state, clip))
        return;
    for (auto _ : state)
        if (const char *e = peer.pass(c->units)) {
            state.SkipWithError(e);
            return;
        }
    state.SetItemsProcessed((int64_t)state.iterations() * kUnits);
}

// The firmware's wake commands, the worker wake-ups among them and its
// refused frame requests, summed over its channels (one channel decodes at
// a time here).
struct FwStats {
    u64 wakes = 0, woken = 0, refused = 0, in_place = 0;
};
FwStats fw_stats()
{
    FwStats f;
    for (s32 id = 0; id < (s32)VFMW_MAX_CHAN; id++) {
        struct tarnwyn_counts n{};
        if (SIM_EXPORT(tarnwyn_counts)(id, &n) != 0)
            continue;
        f.wakes += n.wakes;
        f.woken += n.woken;
        struct tarnwyn_dec_counts d{};
        if (SIM_EXPORT(tarnwyn_dec_counts)(id, &d) == 0)
            f.refused += d.alloc_fails;
        f.in_place += d.in_place;
    }
    return f;
}

// A round's road pass: the clip through the road once after an untimed
// pass (see BM_RoundsAvcodec), with the process's CPU time and thread
// sleeps per picture and the firmware's counts per unit sent.
void BM_RoundsVdec(benchmark::State &state, const Clip &clip)
{
    Chan *c = chan_or_skip(state, clip);
    if (!c)
        return;
    if (!c->run()) {
        state.SkipWithError("warm-up pass failed");
        return;
    }
    FwStats w0 = fw_stats();
    std::map<long, mediatest::ThreadTime> t0 = mediatest::thread_times();
    double cpu0 = mediatest::process_cpu_ms(), sleeps0 = mediatest::process_sleeps();
    double faults0 = mediatest::process_faults();
    double first = 0, gap = 0, tail = 0;
    for (auto _ : state) {
        if (!c->run()) {
            state.SkipWithError("a picture failed");
            return;
        }
        first += c->first_ms;
        gap += c->gap_ms;
        tail += c->tail_ms;
    }
    double units = (double)state.iterations() * kUnits;
    state.counters["first_ms"] = first / (double)state.iterations();
    state.counters["gap_ms"] = gap / (double)state.iterations();
    state.counters["tail_ms"] = tail / (double)state.iterations();
    state.counters["process_cpu_ms"] = (mediatest::process_cpu_ms() - cpu0) / units;
    // The busiest thread besides the one fetching the pictures: the
    // firmware's worker, which runs libavcodec on every unit; and the time
    // it was ready to run but had no processor.
    mediatest::ThreadTime dec = mediatest::busiest_thread(t0, mediatest::thread_times(), (long)getpid());
    mediatest::decoder_counters(state, dec, units);
    state.counters["decoder_faults"] = dec.faults / units;
    state.counters["process_faults"] = (mediatest::process_faults() - faults0) / units;
    state.counters["sleeps"] = (mediatest::process_sleeps() - sleeps0) / units;
    FwStats w1 = fw_stats();
    state.counters["wakes"] = (double)(w1.wakes - w0.wakes) / units;
    state.counters["woken"] = (double)(w1.woken - w0.woken) / units;
    state.counters["refused"] = (double)(w1.refused - w0.refused) / units;
    state.counters["in_place"] = (double)(w1.in_place - w0.in_place) / units;
    state.SetItemsProcessed((int64_t)units);
}

// A round's libavcodec pass over the same units, on the clip's one decoder
// for the whole run, after an untimed pass. Each side's timed pass thus
// follows a pass of its own, as in a decode that goes on: a pass that
// followed the other side's found the caches that side left and took some
// hundredths longer, and with half of each side's passes so, the medians
// fell now in the one state, now in the other, from process to process.
std::map<std::string, std::unique_ptr<Peer>> &round_peers()
{
    static std::map<std::string, std::unique_ptr<Peer>> peers;
    return peers;
}

// `second` picks a second decoder of its own, opened after the first: the
// same library call on the same units, whose ratio to the first shows how
// far two decoders of one process differ by where each one's memory fell.
void BM_RoundsAvcodec(benchmark::State &state, const Clip &clip, bool second)
{
    std::map<std::string, std::unique_ptr<Peer>> &peers = round_peers();
    Chan *c = chan_or_skip(state, clip);
    if (!c)
        return;
    std::unique_ptr<Peer> &peer = peers[std::string(clip.name) + (second ? "#2" : "")];
    if (!peer) {
        auto p = std::make_unique<Peer>();
        if (!p->open(state, clip))
            return;
        peer = std::move(p);
    }
    if (const char *e = peer->pass(c->units, true)) {
        state.SkipWithError(e);
        return;
    }
    std::map<long, mediatest::ThreadTime> t0 = mediatest::thread_times();
    double cpu0 = mediatest::process_cpu_ms(), faults0 = mediatest::process_faults();
    double first = 0;
    for (auto _ : state) {
        if (const char *e = peer->pass(c->units)) {
            state.SkipWithError(e);
            return;
        }
        first += peer->first_ms;
    }
    double units = (double)state.iterations() * kUnits;
    state.counters["first_ms"] = first / (double)state.iterations();
    state.counters["process_cpu_ms"] = (mediatest::process_cpu_ms() - cpu0) / units;
    // Its own thread's share (the benchmark's main thread decodes).
    mediatest::ThreadTime dec = mediatest::thread_between(t0, mediatest::thread_times(), (long)getpid());
    mediatest::decoder_counters(state, dec, units);
    state.counters["decoder_faults"] = dec.faults / units;
    state.counters["process_faults"] = (mediatest::process_faults() - faults0) / units;
    state.SetItemsProcessed((int64_t)units);
}

// A memcpy of one picture's output bytes.
void BM_MemcpyOutput(benchmark::State &state, const Clip &clip)
{
    const size_t size = (size_t)clip.w * clip.h * 3 / 2;
    std::vector<uint8_t> a(size, 1), b(size);
    for (auto _ : state) {
        memcpy(b.data(), a.data(), size);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}

// Where a clip's buffers lie, as offsets in a 4 KiB page and a 2 MiB one:
// its units, the road's output buffers, libavcodec's pictures (with their
// row pitch), from which a layout that favours one side shows.
void print_layout(const Clip &clip)
{
    Stack *s = stack();
    Chan *c = s ? s->chan(clip) : nullptr;
    if (!c)
        return;
    auto at = [](uintptr_t a) {
        char t[48];
        snprintf(t, sizeof(t), "%#lx/%#lx", (unsigned long)(a & 4095), (unsigned long)(a & ((2ul << 20) - 1)));
        return std::string(t);
    };
    std::string outs, planes;
    for (size_t i = 0; i < c->outs.size() && i < 4; i++)
        outs += " " + at((uintptr_t)c->outs[i]);
    auto p = round_peers().find(clip.name);
    if (p != round_peers().end() && p->second) {
        for (size_t i = 0; i < p->second->planes.size() && i < 6; i++)
            planes += " " + at(p->second->planes[i]);
        planes += " (" + std::to_string(p->second->planes.size()) + " pictures, pitch " +
                  std::to_string(p->second->pitch) + ")";
    }
    printf("%-12s layout (page/2 MiB offsets): units %s, output buffers%s ..., libavcodec's pictures%s\n", clip.name,
           at((uintptr_t)c->sbuf).c_str(), outs.c_str(), planes.c_str());
}

}  // namespace

double load1()
{
    double l[3];
    return getloadavg(l, 3) == 3 ? l[0] : -1;
}

int main(int argc, char **argv)
{
    // The second libavcodec decoder runs only when asked: beside it the
    // first one runs after a libavcodec pass on its own thread in most
    // rounds, the road after its own pass in few, which favours libavcodec
    // (it measured some hundredths on the road's ratio).
    const bool second_decoder = getenv("VPC_BENCH_SECOND_DECODER") != nullptr;
    std::vector<std::vector<mediatest::RoundCase>> groups;
    auto real_ms = [](benchmark::internal::Benchmark *b) {
        b->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
    };
    for (const Clip &c : kClips) {
        const std::string n = c.name;
        auto *b = benchmark::RegisterBenchmark(("BM_VdecVpc/" + n).c_str(), BM_VdecVpc, c)->ArgName("proc_reader")->Arg(0);
        if (&c == &kClips[0])
            b->Arg(1);
        b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
        benchmark::RegisterBenchmark(("BM_Avcodec/" + n).c_str(), BM_Avcodec, c)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Repetitions(5);
        benchmark::RegisterBenchmark(("BM_MemcpyOutput/" + n).c_str(), BM_MemcpyOutput, c)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime()
            ->Repetitions(5);
        groups.push_back({{"BM_RoundsVdec/" + n, [c](benchmark::State &st) { BM_RoundsVdec(st, c); }, {}, real_ms},
                          {"BM_RoundsAvcodec/" + n, [c](benchmark::State &st) { BM_RoundsAvcodec(st, c, false); }, {},
                           real_ms}});
        if (second_decoder)
            groups.back().push_back({"BM_RoundsAvcodecSecond/" + n,
                                     [c](benchmark::State &st) { BM_RoundsAvcodec(st, c, true); }, {}, real_ms});
    }
    mediatest::register_rounds(kRounds, groups, true);
    // The ratio lines' names live as long as the run (a deque keeps them
    // in place as it grows).
    std::deque<std::string> names;
    auto keep = [&](std::string t) { return names.emplace_back(std::move(t)).c_str(); };
    std::vector<mediatest::RatioLine> lines;
    for (const Clip &c : kClips) {
        const std::string n = c.name;
        lines.push_back({keep("libavcodec time / vdec time, rounds, " + n), keep("BM_RoundsVdec/" + n),
                         keep("BM_RoundsAvcodec/" + n)});
        lines.push_back({keep("  libavcodec time / a second libavcodec's, " + n), keep("BM_RoundsAvcodecSecond/" + n),
                         keep("BM_RoundsAvcodec/" + n)});
    }
    for (const Clip &c : kClips) {
        const std::string n = c.name;
        const char *vdec = keep("BM_VdecVpc/" + n + "/proc_reader:0");
        lines.push_back({keep("vdec / libavcodec direct, separate rows, " + n), vdec, keep("BM_Avcodec/" + n)});
        lines.push_back({keep("vdec / memcpy of the output, " + n), vdec, keep("BM_MemcpyOutput/" + n)});
    }
    lines.push_back({"vdec with a proc reader / without, h264_720p", "BM_VdecVpc/h264_720p/proc_reader:1",
                     "BM_VdecVpc/h264_720p/proc_reader:0"});
    double load_start = load1();
    // Per clip, what the rounds of the road and of libavcodec gave: both
    // median times, the CPU time per picture, the road's thread sleeps and
    // the firmware's counts per unit.
    auto more = [&](const mediatest::RatioReporter &rep) {
        printf("\nper clip over %u rounds, times the medians, the rest means (load %.2f at the start):\n", kRounds,
               load_start);
        for (const Clip &c : kClips) {
            const std::string road = std::string("BM_RoundsVdec/") + c.name, peer = std::string("BM_RoundsAvcodec/") + c.name;
            double rr = rep.rate(road), pr = rep.rate(peer);
            if (!(rr > 0 && pr > 0))
                continue;
            printf("%-12s road %.1f ms, libavcodec %.1f ms per %u pictures; CPU per picture %.2f / %.2f ms, of which "
                   "the decoding thread %.2f / %.2f ms (ready without a processor %.2f / %.2f ms, put on one %.2f / %.2f "
                   "times a picture, page faults %.2f / %.2f a picture, the process's %.2f / %.2f); per unit "
                   "%.2f thread sleeps, %.3f wake commands, %.3f worker wake-ups, %.3f refused frame requests, %.2f "
                   "pictures written in place; "
                   "first picture %.2f / %.2f ms after the start, then one every %.2f ms, the end of stream %.2f ms "
                   "after the last\n",
                   c.name, kUnits * 1e3 / rr, kUnits * 1e3 / pr, kUnits, rep.round_mean(road, "process_cpu_ms"),
                   rep.round_mean(peer, "process_cpu_ms"), rep.round_mean(road, "decoder_cpu_ms"),
                   rep.round_mean(peer, "decoder_cpu_ms"), rep.round_mean(road, "decoder_ready_ms"),
                   rep.round_mean(peer, "decoder_ready_ms"), rep.round_mean(road, "decoder_runs"),
                   rep.round_mean(peer, "decoder_runs"), rep.round_mean(road, "decoder_faults"),
                   rep.round_mean(peer, "decoder_faults"), rep.round_mean(road, "process_faults"),
                   rep.round_mean(peer, "process_faults"), rep.round_mean(road, "sleeps"), rep.round_mean(road, "wakes"),
                   rep.round_mean(road, "woken"), rep.round_mean(road, "refused"), rep.round_mean(road, "in_place"),
                   rep.round_mean(road, "first_ms"),
                   rep.round_mean(peer, "first_ms"), rep.round_mean(road, "gap_ms"), rep.round_mean(road, "tail_ms"));
            const std::string second = std::string("BM_RoundsAvcodecSecond/") + c.name;
            if (rep.rate(second) > 0)
                printf("%-12s libavcodec's second decoder %.1f ms per %u pictures, its thread %.2f ms CPU a picture\n",
                       c.name, kUnits * 1e3 / rep.rate(second), kUnits, rep.round_mean(second, "decoder_cpu_ms"));
            print_layout(c);
        }
    };
    if (!mediatest::run_with_ratios(&argc, argv, "pictures per second", lines, more))
        return 1;
    // The stack's threads and modules stay up to the end: leave without
    // running the static destructors they may still use.
    _exit(0);
}
