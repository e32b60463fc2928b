// The header work of one 1080p picture: the JPEG decoder's picture-info
// parse and full parse with the preparation of the table words (slots 1
// and 4), beside libjpeg-turbo reading the same file's header, and
// libjpeg-turbo's whole decode to planes for scale.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "jpegd_ctx.h"

namespace {

// Runs the external tools only on the first call and hands the same bytes to later callers. Each
// benchmark calls it before its timing loop, so making the picture is not measured.
const std::vector<unsigned char> &picture()
{
    static std::vector<unsigned char> data = [] {
        // The process id in the path keeps benchmark runs going on at the same time out of each
        // other's files.
        std::string dir = "/tmp/jpegd_bench_" + std::to_string(getpid());
        std::string cmd = "mkdir -p " + dir + " && ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=1 "
                          "-frames:v 1 " + dir + "/src.ppm && cjpeg -outfile " + dir + "/p.jpg " + dir + "/src.ppm";
        if (system(cmd.c_str()) != 0)
            return std::vector<unsigned char>();
        std::ifstream f(dir + "/p.jpg", std::ios::binary);
        std::vector<unsigned char> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::string rm = "rm -rf " + dir;
        (void)system(rm.c_str());
        // The decoder's stream length counts these zero bytes behind the file, so the size held
        // here is the file's plus 8. The libjpeg-turbo benchmarks subtract them again.
        d.resize(d.size() + JPEGD_TRAILER, 0);
        return d;
    }();
    return data;
}

void BM_ParseAndPrepare(benchmark::State &state)
{
    const auto &d = picture();
    jpegd_dec_attr a = {};
    a.pic_width = a.pic_height = 8192;
    jpegd_dec_ctx *c = jpegd_create(&a);
    for (auto _ : state) {
        c->vir_addr = (u64)(uintptr_t)d.data();
        c->stream_len = (u32)d.size();
        // The context is reused, so the last round's table words are cleared here. Zero ring
        // bounds also mark the stream as one linear piece. The output format must be set after
        // this, or it would be wiped.
        c->vpu_config = {};
        c->vpu_config.out_format = 1;
        // The table words are built from what the parse left in the context, so a failed parse
        // skips the second call.
        if (jpegd_dec_parse(c) != 0 || jpegd_start_one_frame(c, 1) != 0)
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(c->vpu_config.dc_words[0]);
    }
    jpegd_destroy(c);
}
BENCHMARK(BM_ParseAndPrepare);

void BM_LibraryHeader(benchmark::State &state)
{
    const auto &d = picture();
    tjhandle h = tjInitDecompress();
    int w, hh, s, cs;
    for (auto _ : state) {
        if (tjDecompressHeader3(h, d.data(), d.size() - JPEGD_TRAILER, &w, &hh, &s, &cs) != 0)
            state.SkipWithError("header failed");
        benchmark::DoNotOptimize(w);
    }
    tjDestroy(h);
}
BENCHMARK(BM_LibraryHeader);

void BM_LibraryDecodeToPlanes(benchmark::State &state)
{
    const auto &d = picture();
    tjhandle h = tjInitDecompress();
    // cjpeg subsamples chroma 4:2:0 by default, so each chroma plane is 1920/2 by 1080/2, or 960
    // by 540. Allocating before the loop keeps that cost out of the timing.
    std::vector<unsigned char> y(1920 * 1080), u(960 * 540), v(960 * 540);
    unsigned char *planes[3] = {y.data(), u.data(), v.data()};
    int strides[3] = {1920, 960, 960};
    for (auto _ : state)
        if (tjDecompressToYUVPlanes(h, d.data(), d.size() - JPEGD_TRAILER, planes, 1920, strides, 1080, 0) != 0)
            state.SkipWithError("decode failed");
    tjDestroy(h);
}
BENCHMARK(BM_LibraryDecodeToPlanes);

}  // namespace
