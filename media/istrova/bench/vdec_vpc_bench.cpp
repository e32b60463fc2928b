// A 720p H.264 clip through "vdec" in VPC mode in real time (each unit sent
// with an output buffer of the application in the share-pool window, the
// firmware model decoding, the pictures fetched with get image), beside
// libavcodec decoding the same units directly in the same run and a memcpy
// of each picture's output bytes; the decode again while another thread
// reads the proc text "vdec" in a loop. The ratios between them are
// printed after the table.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vpc_services_fixture.h"
// After the test framework's headers.
#include "clip_units.h"
#include "dvpp_pic_info.h"
#include "istrova.h"
#include "tarnwyn.h"
#include "vdec_fixture.h"

namespace {

constexpr u32 kW = 1280, kH = 720, kUnits = 30;
constexpr u32 kOutSize = kW * kH * 3 / 2;  // NV12, width and height already aligned

struct VdecUsers : vdectest::VdecTest {
    using VdecTest::User;
};
using User = VdecUsers::User;

// The decoder's stack in VPC mode with one started 720p channel, set up
// once for the whole run.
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
        SIM_EXPORT(tarnwyn_keep_units)(false);
        load("istrova");
        if (HasFailure())
            return false;
        std::string dim = std::to_string(kW) + "x" + std::to_string(kH);
        units = cliptest::clip_units(ISTROVA_CLIP_SCRIPT, "h264", (int)kUnits, dim.c_str());
        if (units.size() != kUnits)
            return false;
        u = std::make_unique<User>("vdec_bench");
        if (u->create(0, vdectest::h264_attr(kW, kH)) != 0 || u->cmd(VDEC_IOC_START_CHN) != 0)
            return false;
        size_t total = 0;
        for (auto &x : units)
            total += x.size();
        sbuf = u->alloc(total);
        size_t off = 0;
        for (auto &x : units) {
            memcpy(sbuf + off, x.data(), x.size());
            offs.push_back(off);
            off += x.size();
        }
        for (u32 i = 0; i < kUnits; i++)
            outs.push_back(pool(kOutSize, &u->p).second);
        get_bufs = u->alloc(4096);
        return !HasFailure();
    }
    long send(u32 i, u64 pts)
    {
        vdec_send_rec s{};
        s.milli_sec = -1;
        s.stream.len = (u32)units[i].size();
        s.stream.pts = pts;
        s.stream.end_of_frame = 1;
        s.stream.display = 1;
        s.stream.addr = (u64)(uintptr_t)(sbuf + offs[i]);
        s.orientation = 1;
        s.out.width = kW;
        s.out.height = kH;
        s.out.pixel_format = 1;
        s.out.buffer_addr = outs[i];
        s.out.buffer_size = kOutSize;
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
    // The whole clip sent (from a thread of its own, as an application
    // does) and its pictures fetched, the end of stream's out buffer last:
    // false unless every unit gave its picture.
    bool clip(u64 &pts)
    {
        std::atomic<int> bad{0};
        u64 base = pts;
        std::thread sender([&] {
            for (u32 i = 0; i < kUnits; i++)
                if (send(i, base + i) != 0)
                    bad++;
            if (send_eos() != 0)
                bad++;
        });
        u32 good = 0, failed = 0;
        for (u32 k = 0; k < kUnits + 1 && failed < 2; k++) {
            long r = get();
            if (r == 0)
                good++;
            else
                failed++;  // the end of stream's out buffer is one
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
        return bad.load() == 0 && good == kUnits && failed == 1;
    }

    std::vector<std::vector<uint8_t>> units;
    std::unique_ptr<User> u;
    uint8_t *sbuf = nullptr, *get_bufs = nullptr;
    std::vector<size_t> offs;
    std::vector<uint64_t> outs;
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

// The clip through the decoder; with state.range(0) set, another thread
// reads "/proc/umap/vdec" in a loop meanwhile.
void BM_VdecVpc720p(benchmark::State &state)
{
    Stack *s = stack();
    if (!s) {
        state.SkipWithError("no stack");
        return;
    }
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
    static u64 pts = 1;
    for (auto _ : state)
        if (!s->clip(pts)) {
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
BENCHMARK(BM_VdecVpc720p)->ArgName("proc_reader")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// libavcodec decoding the same units (one thread, as the firmware model
// decodes), flushed at the end of each pass as the end of stream does.
void BM_Avcodec720p(benchmark::State &state)
{
    Stack *s = stack();
    if (!s) {
        state.SkipWithError("no stack");
        return;
    }
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext *ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frm = av_frame_alloc();
    struct Free {
        AVCodecContext *&c;
        AVPacket *&p;
        AVFrame *&f;
        ~Free()
        {
            avcodec_free_context(&c);
            av_packet_free(&p);
            av_frame_free(&f);
        }
    } guard{ctx, pkt, frm};
    if (!ctx || !pkt || !frm) {
        state.SkipWithError("no decoder");
        return;
    }
    ctx->thread_count = 1;
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        state.SkipWithError("decoder open");
        return;
    }
    int64_t pictures = 0;
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, frm) == 0) {
            benchmark::DoNotOptimize(frm->data[0][0]);
            pictures++;
            av_frame_unref(frm);
        }
    };
    for (auto _ : state) {
        for (auto &x : s->units) {
            if (av_new_packet(pkt, (int)x.size()) != 0) {
                state.SkipWithError("packet");
                return;
            }
            memcpy(pkt->data, x.data(), x.size());
            int r = avcodec_send_packet(ctx, pkt);
            av_packet_unref(pkt);
            if (r < 0) {
                state.SkipWithError("decode");
                return;
            }
            drain();
        }
        avcodec_send_packet(ctx, nullptr);
        drain();
        avcodec_flush_buffers(ctx);
    }
    if (pictures != (int64_t)state.iterations() * kUnits)
        state.SkipWithError("pictures missing");
    state.SetItemsProcessed(pictures);
}
BENCHMARK(BM_Avcodec720p)->Unit(benchmark::kMillisecond)->UseRealTime();

// A memcpy of one picture's output bytes.
void BM_MemcpyOutput720p(benchmark::State &state)
{
    std::vector<uint8_t> a(kOutSize, 1), b(kOutSize);
    for (auto _ : state) {
        memcpy(b.data(), a.data(), kOutSize);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}
BENCHMARK(BM_MemcpyOutput720p)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The console table, keeping each benchmark's pictures per second (the
// median when repeated) for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            if (r.error_occurred)
                continue;
            auto it = r.counters.find("items_per_second");
            if (it == r.counters.end())
                continue;
            std::string name = r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
            if (r.run_type == Run::RT_Aggregate) {
                if (r.aggregate_name == "median")
                    median_[name] = it->second.value;
            } else {
                last_[name] = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double rate(const std::string &name) const
    {
        auto m = median_.find(name);
        if (m != median_.end())
            return m->second;
        auto l = last_.find(name);
        return l == last_.end() ? 0.0 : l->second;
    }

private:
    std::map<std::string, double> median_, last_;
};

void ratio(const RatioReporter &rep, const char *what, const std::string &a, const std::string &b)
{
    double x = rep.rate(a), y = rep.rate(b);
    if (x > 0 && y > 0)
        printf("%-48s %10.4f  (%s / %s)\n", what, x / y, a.c_str(), b.c_str());
}

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    const std::string vdec = "BM_VdecVpc720p/proc_reader:0", busy = "BM_VdecVpc720p/proc_reader:1";
    printf("\npictures per second, ratios:\n");
    ratio(rep, "vdec (VPC mode) / libavcodec direct", vdec, "BM_Avcodec720p");
    ratio(rep, "vdec (VPC mode) / memcpy of the output", vdec, "BM_MemcpyOutput720p");
    ratio(rep, "vdec with a proc reader / without", busy, vdec);
    fflush(stdout);
    benchmark::Shutdown();
    // The stack's threads and modules stay up to the end: leave without
    // running the static destructors they may still use.
    _exit(0);
}
