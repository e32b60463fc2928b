// 1080p JPEG pictures through "vdec" in real time (send, decode on the
// JPEG decoder's core model through the channel scheduler, get image),
// beside libjpeg-turbo's tjDecompressToYUVPlanes of the same file in the
// same run, and a memcpy of the decoded output, in interleaved rounds (the
// road and the library alternate through the run). The ratios between
// them (the medians of the rounds, with the rounds' lowest and highest)
// are printed after the table with the machine's load; the road's rows also
// give the CPU time of the whole process per picture.
#include <benchmark/benchmark.h>

#include <hw/regbank.h>
#include <turbojpeg.h>
#include <unistd.h>

#include "bench_ratio.h"
#include "vdec_jpeg_fixture.h"

namespace {

using namespace vdecjpeg;

// The decoder's test stack, set up once for the whole run.
class Stack : public VdecJpegTest {
public:
    Stack() { real_time_ = true; }
    void TestBody() override {}
    bool up()
    {
        SetUp();
        if (HasFailure())
            return false;
        // The fixture opens every module's log gate for the tests that
        // read the log; an application's device runs with the modules'
        // own gate (level 3, errors), so the road is timed with that one,
        // not with a debug line formatted and kept at every step of it.
        gate_all(3);
        if (HasFailure())
            return false;
        // Nor does the device keep a log of its register accesses, which
        // the model's register blocks keep for the tests.
        for (unsigned i = 0; i < vdecvf::kJpegCores; i++)
            for (uint64_t base : {hw_jpegd_dec_base(j_, i), hw_jpegd_top_base(j_, i), hw_jpegd_cvdr_base(j_, i)})
                if (hw_regbank *b = hw_regbank_find(base, 4))
                    hw_regbank_log_set_enabled(b, false);
        file = made_picture(1920, 1080);
        if (file.empty())
            return false;
        ch = open_chan(0);
        stream = ch->pool.map(ch->u.p, file.size() + 8);
        out_len = need(1920, 1080, 1);
        out = ch->pool.map(ch->u.p, out_len);
        if (!stream.uva || !out.uva)
            return false;
        ch->outs.push_back({out.host, out.uva, out_len, 0});
        memcpy(stream.host, file.data(), file.size());
        return true;
    }
    // One picture sent and fetched: its result word, or -1.
    long one(u64 pts)
    {
        vdec_send_rec r{};
        r.milli_sec = -1;
        r.stream.len = (u32)file.size();
        r.stream.pts = pts;
        r.stream.end_of_frame = 1;
        r.stream.addr = stream.uva;
        r.out.width = 1920;
        r.out.height = 1080;
        r.out.width_stride = 1920;
        r.out.height_stride = 1088;
        r.out.pixel_format = 1;
        r.out.buffer_addr = out.uva;
        r.out.buffer_size = (u32)out_len;
        r.orientation = 1;
        if (ch->u.ioctl(VDEC_IOC_SEND_STREAM, &r) != 0)
            return -1;
        Frame f = get(*ch);
        return f.r == 0 ? (long)f.result() : -1;
    }
    bytes file;
    std::unique_ptr<Chan> ch;
    mediatest::SharePool::Buf stream, out;
    size_t out_len = 0;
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

void BM_VdecJpeg1080p(benchmark::State &state)
{
    Stack *s = stack();
    if (!s) {
        state.SkipWithError("no stack");
        return;
    }
    u64 pts = 0;
    // The CPU time of every thread of the process a picture costs (the
    // road's threads and the models'), beside its real time: it holds up
    // better than the real time on a loaded machine.
    double cpu0 = mediatest::process_cpu_ms(), sleeps0 = mediatest::process_sleeps();
    std::map<long, mediatest::ThreadTime> t0 = mediatest::thread_times();
    for (auto _ : state)
        if (s->one(++pts) != 0) {
            state.SkipWithError("picture failed");
            return;
        }
    double n = (double)state.iterations();
    state.counters["process_cpu_ms"] = (mediatest::process_cpu_ms() - cpu0) / n;
    state.counters["sleeps"] = (mediatest::process_sleeps() - sleeps0) / n;
    // The thread that decodes (the core model's task thread, the busiest
    // one beside the benchmark's own): its CPU time a picture, the time it
    // was ready but had no processor, and how often it was put on one.
    mediatest::decoder_counters(state, mediatest::busiest_thread(t0, mediatest::thread_times(), (long)getpid()), n);
    state.SetItemsProcessed((int64_t)state.iterations());
}

void BM_TjDecompressToYUVPlanes1080p(benchmark::State &state)
{
    Stack *s = stack();
    if (!s) {
        state.SkipWithError("no stack");
        return;
    }
    const bytes &file = s->file;
    tjhandle h = tjInitDecompress();
    int w, hh, sub, cs;
    if (tjDecompressHeader3(h, file.data(), (unsigned long)file.size(), &w, &hh, &sub, &cs) != 0) {
        state.SkipWithError("header");
        return;
    }
    std::vector<unsigned char> planes[3];
    unsigned char *pp[3];
    int strides[3];
    for (int k = 0; k < 3; k++) {
        strides[k] = tjPlaneWidth(k, w, sub);
        planes[k].resize((size_t)strides[k] * tjPlaneHeight(k, hh, sub));
        pp[k] = planes[k].data();
    }
    std::map<long, mediatest::ThreadTime> t0 = mediatest::thread_times();
    for (auto _ : state) {
        if (tjDecompressToYUVPlanes(h, file.data(), (unsigned long)file.size(), pp, w, strides, hh, 0) != 0) {
            state.SkipWithError("decode");
            break;
        }
        benchmark::DoNotOptimize(pp[0][0]);
    }
    tjDestroy(h);
    // The same figures for the library's thread (the benchmark's own).
    mediatest::decoder_counters(state, mediatest::thread_between(t0, mediatest::thread_times(), (long)getpid()),
                                (double)state.iterations());
    state.SetItemsProcessed((int64_t)state.iterations());
}

void BM_MemcpyOutput1080p(benchmark::State &state)
{
    size_t n = (size_t)1920 * 1088 * 3 / 2;
    std::vector<uint8_t> a(n, 1), b(n);
    for (auto _ : state) {
        memcpy(b.data(), a.data(), n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}

}  // namespace

int main(int argc, char **argv)
{
    auto real_ms = [](benchmark::internal::Benchmark *b) { b->UseRealTime()->Unit(benchmark::kMillisecond); };
    mediatest::register_rounds(mediatest::kRounds,
                               {{{"BM_VdecJpeg1080p", BM_VdecJpeg1080p, {}, real_ms},
                                 {"BM_TjDecompressToYUVPlanes1080p", BM_TjDecompressToYUVPlanes1080p, {}, real_ms}},
                                {{"BM_MemcpyOutput1080p", BM_MemcpyOutput1080p, {}, real_ms}}});
    if (!mediatest::run_with_ratios(
            &argc, argv, "pictures per second",
            {
                {"vdec JPEG / tjDecompressToYUVPlanes (library time / road time)", "BM_VdecJpeg1080p",
                 "BM_TjDecompressToYUVPlanes1080p"},
                {"vdec JPEG / memcpy of the output", "BM_VdecJpeg1080p", "BM_MemcpyOutput1080p"},
            },
            [](const mediatest::RatioReporter &rep) {
                printf("road per picture over the rounds (means): %.3f ms process CPU, %.2f thread sleeps; "
                       "decoding thread %.3f ms CPU (library %.3f ms)\n",
                       rep.round_mean("BM_VdecJpeg1080p", "process_cpu_ms"), rep.round_mean("BM_VdecJpeg1080p", "sleeps"),
                       rep.round_mean("BM_VdecJpeg1080p", "decoder_cpu_ms"),
                       rep.round_mean("BM_TjDecompressToYUVPlanes1080p", "decoder_cpu_ms"));
            }))
        return 1;
    // The stack's threads and modules stay up to the end: leave without
    // running the static destructors they may still use.
    _exit(0);
}
