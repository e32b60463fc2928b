// The march engine over a memfd-backed shared mapping, against memset and
// memcmp over the same buffers in the same run.
//
// Counters: march_GBps (bytes written and read by the three tests per
// second), memset_GBps, memcmp_GBps, and ratio = the time memset and memcmp
// need for the engine's bytes written and read, divided by the engine's
// time (1.0: the engine moves memory as fast as memset and memcmp do).
#include <benchmark/benchmark.h>

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "jorvask.h"

namespace {

double Since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_MarchOverMemfd(benchmark::State &state)
{
    const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
    int fd = memfd_create("march_bench", 0);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        state.SkipWithError("memfd");
        return;
    }
    auto *region = static_cast<uint64_t *>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (region == MAP_FAILED) {
        state.SkipWithError("mmap");
        close(fd);
        return;
    }
    std::vector<uint64_t> a(JVK_MARCH_BLOCK_WORDS), b(JVK_MARCH_BLOCK_WORDS);
    std::vector<uint8_t> other(bytes, 0x5A);
    memset(region, 0x5A, bytes);
    const size_t words = bytes / sizeof(uint64_t);
    uint64_t written = 0;
    uint64_t read = 0;
    CountMarchBytes(words / JVK_MARCH_BLOCK_WORDS, JVK_MARCH_BLOCK_WORDS, &written, &read);

    double march_s = 0;
    double memset_s = 0;
    double memcmp_s = 0;
    int sink = 0;
    for (auto _ : state) {
        auto t = std::chrono::steady_clock::now();
        for (const MarchTest &m : kMarchTable) {
            RunMarchElements(region, words, m.elements, m.count, a.data(), b.data(), JVK_MARCH_BLOCK_WORDS);
        }
        march_s += Since(t);
        t = std::chrono::steady_clock::now();
        for (int i = 0; i < 4; i++) {
            memset(region, 0x33 + i, bytes);
            benchmark::ClobberMemory();
        }
        memset_s += Since(t) / 4;
        memset(other.data(), 0x36, bytes);
        t = std::chrono::steady_clock::now();
        for (int i = 0; i < 4; i++) {
            sink += memcmp(region, other.data(), bytes);
            benchmark::DoNotOptimize(sink);
        }
        memcmp_s += Since(t) / 4;
    }
    const double n = static_cast<double>(state.iterations());
    const double march_bw = static_cast<double>(written + read) * n / march_s;
    const double memset_bw = static_cast<double>(bytes) * n / memset_s;
    const double memcmp_bw = static_cast<double>(bytes) * n / memcmp_s;
    state.counters["march_GBps"] = march_bw / 1e9;
    state.counters["memset_GBps"] = memset_bw / 1e9;
    state.counters["memcmp_GBps"] = memcmp_bw / 1e9;
    state.counters["ratio"] =
        (static_cast<double>(written) / memset_bw + static_cast<double>(read) / memcmp_bw) * n / march_s;
    munmap(region, bytes);
    close(fd);
}
BENCHMARK(BM_MarchOverMemfd)->Arg(2)->Arg(16)->Unit(benchmark::kMillisecond);

} // namespace
