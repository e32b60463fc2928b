// sscanf_s against glibc's sscanf on the same inputs. Each benchmark reports
// calls per second ("calls") and, for the family's runs, the ratio to the
// glibc run of the same input ("ratio_to_glibc", above 1 is faster).
#include "helvast.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

namespace {

const char kInts[] = "12345 -678 0x1f 4294967295";
const char kFloats[] = "3.14159 -2.5e-3 1e10 0.000123";
const char kWord[] = "hello_world_of_scanning next";
const char kSet[] = "abcdefghijklmnop,rest";

int OursInts()
{
    int a, b, c;
    unsigned d;
    return sscanf_s(kInts, "%d %d %i %u", &a, &b, &c, &d);
}
int GlibcInts()
{
    int a, b, c;
    unsigned d;
    return std::sscanf(kInts, "%d %d %i %u", &a, &b, &c, &d);
}
int OursFloats()
{
    double a, b, c, d;
    return sscanf_s(kFloats, "%lf %lf %lf %lf", &a, &b, &c, &d);
}
int GlibcFloats()
{
    double a, b, c, d;
    return std::sscanf(kFloats, "%lf %lf %lf %lf", &a, &b, &c, &d);
}
int OursString()
{
    char s[64];
    return sscanf_s(kWord, "%s", s, HELVAST_SCANF_CAP(sizeof s));
}
int GlibcString()
{
    char s[64];
    return std::sscanf(kWord, "%63s", s);
}
int OursSet()
{
    char s[64];
    return sscanf_s(kSet, "%[a-z]", s, HELVAST_SCANF_CAP(sizeof s));
}
int GlibcSet()
{
    char s[64];
    return std::sscanf(kSet, "%63[a-z]", s);
}

// Calls per second of one function, measured outside the benchmark loop so
// that the family's runs can report a ratio.
double CallsPerSecond(int (*fn)())
{
    constexpr int kCalls = 20000;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
        benchmark::DoNotOptimize(fn());
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return kCalls / took.count();
}

void Run(benchmark::State &state, int (*fn)(), int (*reference)())
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(fn());
    }
    state.counters["calls"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    if (reference != nullptr) {
        state.counters["ratio_to_glibc"] = CallsPerSecond(fn) / CallsPerSecond(reference);
        state.SetLabel("sscanf_s vs sscanf");
    } else {
        state.SetLabel("glibc sscanf");
    }
}

void BM_IntsOurs(benchmark::State &s) { Run(s, OursInts, GlibcInts); }
void BM_IntsGlibc(benchmark::State &s) { Run(s, GlibcInts, nullptr); }
void BM_FloatsOurs(benchmark::State &s) { Run(s, OursFloats, GlibcFloats); }
void BM_FloatsGlibc(benchmark::State &s) { Run(s, GlibcFloats, nullptr); }
void BM_StringOurs(benchmark::State &s) { Run(s, OursString, GlibcString); }
void BM_StringGlibc(benchmark::State &s) { Run(s, GlibcString, nullptr); }
void BM_SetOurs(benchmark::State &s) { Run(s, OursSet, GlibcSet); }
void BM_SetGlibc(benchmark::State &s) { Run(s, GlibcSet, nullptr); }

BENCHMARK(BM_IntsOurs);
BENCHMARK(BM_IntsGlibc);
BENCHMARK(BM_FloatsOurs);
BENCHMARK(BM_FloatsGlibc);
BENCHMARK(BM_StringOurs);
BENCHMARK(BM_StringGlibc);
BENCHMARK(BM_SetOurs);
BENCHMARK(BM_SetGlibc);

} // namespace
