// 1080p pictures through the JPEG encoder's slot road (room test, frame
// start, the scheduler programming a core model, the model coding, the
// interrupt end, fetch and release; virtual time, so the figure is the
// software's and the model's own work), beside two peers in the same run:
// libjpeg compressing the same two-plane picture with the same
// quantisation and Huffman tables (taken from the road's file) from raw
// planes, the chroma split out of its plane in the loop as the model does;
// and memcpy of the coded bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "jpeg_peer.h"
#include "jpege_stack.h"

using namespace jpegetest;

namespace {

constexpr u32 kW = 1920, kH = 1080;

struct Env {
    stack::Stack st;
    Picture pic;
    jpege_frame_info desc{};
    std::string file;  // the road's last file
    bool ok = false;
};

// One picture through the road; its file, empty on failure.
std::string road_once(Env &e)
{
    auto send = JPEGE_STACK_SYM(mtest_venc_send);
    auto wait = JPEGE_STACK_SYM(mtest_venc_wait);
    auto get = JPEGE_STACK_SYM(mtest_venc_get);
    auto put = JPEGE_STACK_SYM(mtest_venc_put);
    static std::vector<uint8_t> buf(8u << 20);
    e.st.proc->enter();
    if (send(0, &e.desc, 0, 0, 0) != 0 || wait(0, 1, 60000) != 0)
        return "";
    venc_stream_pack pk{};
    u32 n = 0;
    if (get(0, &pk, buf.data(), (u32)buf.size(), &n) != 0 || put(0, &pk) != 0)
        return "";
    return std::string((const char *)buf.data(), n);
}

Env &env()
{
    // Kept to the end of the process: the stack is not unloaded at exit.
    static Env &e = *new Env;
    static bool done = false;
    if (done)
        return e;
    done = true;
    if (!stack::load(e.st, 1))
        return e;
    e.pic = synthetic_picture(1, kW, kH);
    e.st.proc->enter();
    e.desc = place_picture(e.pic, e.st.proc->alloc(picture_bytes(e.pic)));
    jpege_chn_attr a{};
    a.max_pic_width = a.pic_width = kW;
    a.max_pic_height = a.pic_height = kH;
    a.buf_mode = JPEGE_BUF_MODULE;
    a.buf_size = ((kW + 15) & ~15u) * ((kH + 15) & ~15u) * 2;
    if (JPEGE_STACK_SYM(mtest_venc_create)(0, &a, 0, 0) != 0)
        return e;
    jpege_param p{};
    if (JPEGE_STACK_SLOT(e.st, JPEGE_GET_PARAM, jpege_get_param)(0, &p) != 0)
        return e;
    p.qfactor = 90;
    if (JPEGE_STACK_SLOT(e.st, JPEGE_SET_PARAM, jpege_set_param)(0, &p) != 0)
        return e;
    e.file = road_once(e);
    e.ok = e.file.size() > 1000;
    return e;
}

// ---------------------------------------------------------------- benchmarks
void BM_SlotRoad1080p(benchmark::State &state)
{
    Env &e = env();
    if (!e.ok) {
        state.SkipWithError("the stack did not load or the first picture failed");
        return;
    }
    size_t bytes = 0;
    for (auto _ : state) {
        std::string f = road_once(e);
        if (f.empty()) {
            state.SkipWithError("a picture failed");
            return;
        }
        bytes = f.size();
    }
    state.SetItemsProcessed((int64_t)state.iterations());
    state.counters["coded_bytes"] = (double)bytes;
}
BENCHMARK(BM_SlotRoad1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

void BM_LibjpegSameTables1080p(benchmark::State &state)
{
    Env &e = env();
    mediatest::JpegTables t{};
    if (!e.ok || !mediatest::jpeg_read_tables(e.file, &t)) {
        state.SkipWithError("no tables from the road");
        return;
    }
    mediatest::JpegPeerPlanes planes;
    std::vector<uint8_t> out;
    const uint8_t *y = e.pic.raw.data(), *c = y + (size_t)kW * kH;
    size_t bytes = 0;
    for (auto _ : state)
        bytes = mediatest::libjpeg_nv12(y, kW, c, (size_t)e.pic.cw * 2, kW, kH, false, t, planes, out);
    state.SetItemsProcessed((int64_t)state.iterations());
    state.counters["coded_bytes"] = (double)bytes;
}
BENCHMARK(BM_LibjpegSameTables1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

void BM_MemcpyCodedBytes1080p(benchmark::State &state)
{
    Env &e = env();
    if (!e.ok) {
        state.SkipWithError("no coded picture");
        return;
    }
    std::vector<uint8_t> dst(e.file.size());
    for (auto _ : state) {
        memcpy(dst.data(), e.file.data(), e.file.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed((int64_t)state.iterations());
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)e.file.size());
}
BENCHMARK(BM_MemcpyCodedBytes1080p)->UseRealTime()->Repetitions(5);

}  // namespace

int main(int argc, char **argv)
{
    return mediatest::run_with_ratios(
               &argc, argv, "1080p pictures per second (peer time / road time)",
               {{"slot road / libjpeg, same tables", "BM_SlotRoad1080p", "BM_LibjpegSameTables1080p"},
                {"slot road / memcpy of the coded bytes", "BM_SlotRoad1080p", "BM_MemcpyCodedBytes1080p"}})
               ? 0
               : 1;
}
