// The dump parsers on their largest inputs (chip diagnostics of 5 MiB
// through map 67, a kernel ring with 1 MiB of text, an exception area with
// 16 cores) against writing the same output text through one buffered
// stream in the same run. The counter "ratio" is parse time over stream
// time: what the store's open, reserve, write and close per item cost.
#include "bbox_dump_builders.h"
#include "bbox_parse.h"
#include "isolate.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <functional>
#include <map>

static isolate::Setup g_isolation;

namespace {

using namespace dumpbuild;
using Clock = std::chrono::steady_clock;

std::string Root() { return isolate::Root() + "/store"; }
std::string DumpDir() { return Root() + "/device-1/20231114221320-000000007"; }

void FreshDump()
{
    static bool once = [] {
        dlog_setlevel(-1, DLOG_NULL, 0);
        mkdir(Root().c_str(), 0700);
        mkdir((Root() + "/device-1").c_str(), 0700);
        BboxDevMgrInit();
        BboxDevSetPresent(0, 1);
        BboxSetStoreRoot(Root().c_str());
        BboxLogListsInit();
        return true;
    }();
    (void)once;
    mmRmdir(DumpDir().c_str());
    mkdir(DumpDir().c_str(), 0700);
    BboxSpaceInit(0x40000000);
}

void Collect(const std::string &dir, std::string *all)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") {
            continue;
        }
        std::string p = dir + "/" + n;
        struct stat st;
        if (stat(p.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            Collect(p, all);
        } else if (FILE *f = fopen(p.c_str(), "rb")) {
            char buf[65536];
            size_t k;
            while ((k = fread(buf, 1, sizeof(buf), f)) > 0) {
                all->append(buf, k);
            }
            fclose(f);
        }
    }
    closedir(d);
}

// Pieces of the output as the parser wrote them, written through one stream.
double StreamSeconds(const std::string &text)
{
    std::string path = isolate::Root() + "/stream.txt";
    auto t0 = Clock::now();
    FILE *f = fopen(path.c_str(), "w");
    for (size_t at = 0; at < text.size(); at += 64) {
        fwrite(text.data() + at, 1, text.size() - at < 64 ? text.size() - at : 64, f);
    }
    fclose(f);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void Run(benchmark::State &state, const std::function<void()> &parse)
{
    double parseS = 0;
    double streamS = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        FreshDump();
        auto t0 = Clock::now();
        parse();
        parseS += std::chrono::duration<double>(Clock::now() - t0).count();
        state.PauseTiming();
        std::string out;
        Collect(DumpDir(), &out);
        bytes = out.size();
        streamS += StreamSeconds(out);
        state.ResumeTiming();
    }
    state.counters["output_bytes"] = static_cast<double>(bytes);
    state.counters["ratio"] = streamS > 0 ? parseS / streamS : 0;
}

Image ChipDfx()
{
    Image im(kBboxChipDfxMax);
    im.U32(0, 0x63686970).U32(4, 3).U8(0x30, 1);
    for (size_t k = 0xC800; k + 4 <= im.size(); k += 4) {
        im.U32(k, static_cast<uint32_t>(k * 0x9E3779B1U));
    }
    return im;
}

Image KernelRing()
{
    // 2^14 records of 64 bytes of text in a 1 MiB text ring.
    Ring r;
    r.descBits = 14;
    r.textBits = 20;
    uint64_t n = 1ULL << r.descBits;
    r.head = n - 1;
    for (uint64_t k = 0; k < n; k++) {
        char text[64];
        snprintf(text, sizeof(text), "kernel message %06llu: %s", static_cast<unsigned long long>(k),
                 "the quick brown fox jumps");
        RingRecord rec{2, k, k, k * 1000000ULL, std::string(text, 56), k * 64};
        r.records.push_back({static_cast<uint32_t>(k), rec});
    }
    return BuildRing(r);
}

Image SixteenCores()
{
    Rdr r;
    r.eventNum = 50;
    for (uint32_t k = 0; k < 50; k++) {
        r.events.push_back({1, 0, 0x80040000 + k, 0x24, 2, 0, "2026-12-16 01:02:03.000001"});
    }
    uint64_t ap = 0x80000000;
    Ap a;
    a.size = 0x1000;
    r.areas.push_back({ap, 0x1000, 2, BuildAp(a).b});
    const uint32_t cores[] = {1, 3, 10, 12, 21, 26, 27, 33, 1, 3, 10, 12, 21, 26, 33};
    uint64_t at = 0x1000;
    for (uint32_t core : cores) {
        Image data;
        if (core == 33) {
            data = BuildKbox(std::string(0x10000, 'k'));
        } else {
            std::vector<CoreBlock> blocks;
            for (int b = 0; b < 6; b++) {
                blocks.push_back({1765846923, 7, ExceptId(core, b), 0, std::vector<uint8_t>(0x4000, 'a' + b)});
            }
            data = BuildCoreHead(core == 1 || core == 10 || core == 21 ? 0x56312E32 : 0x56312E31, blocks);
        }
        r.areas.push_back({ap + at, static_cast<uint32_t>(data.size()), static_cast<uint8_t>(core), data.b});
        at += data.size();
    }
    return BuildRdr(r);
}

void BM_ChipDfx5MiB(benchmark::State &state)
{
    static Image im = ChipDfx();
    Run(state, [&] { BboxParseChipDfx(im.data(), static_cast<uint32_t>(im.size()), DumpDir().c_str()); });
}

void BM_KernelRing1MiB(benchmark::State &state)
{
    static Image im = KernelRing();
    Run(state, [&] { BboxParseKernelLog(im.data(), static_cast<uint32_t>(im.size()), DumpDir().c_str()); });
}

void BM_ExceptionArea16Cores(benchmark::State &state)
{
    static Image im = SixteenCores();
    Run(state, [&] { BboxParseRdrArea(im.data(), static_cast<uint32_t>(im.size()), DumpDir().c_str()); });
}

} // namespace

BENCHMARK(BM_ChipDfx5MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KernelRing1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExceptionArea16Cores)->Unit(benchmark::kMillisecond);
