// sscanf_s against glibc's sscanf on the same inputs, for the string and
// float conversions. Each benchmark times one function; the "_vs_glibc"
// benchmarks also print "ratio", our calls per second over glibc's, from
// rounds that alternate the two functions in this run and keep the best
// thread-CPU time of each, so a busy machine moves both alike.
#include "helvast.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

const char kWord[] = "hello_world_of_scanning next";
const char kWords[] = "alpha beta_gamma delta-epsilon zeta";
const char kFloats[] = "3.14159 -2.5e-3 1e10 0.000123";
const char kFloat[] = "2.718281828";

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
int OursStrings()
{
    char a[16], b[16], c[16], d[16];
    return sscanf_s(kWords, "%s %s %s %s", a, HELVAST_SCANF_CAP(sizeof a), b, HELVAST_SCANF_CAP(sizeof b), c,
                    HELVAST_SCANF_CAP(sizeof c), d, HELVAST_SCANF_CAP(sizeof d));
}
int GlibcStrings()
{
    char a[16], b[16], c[16], d[16];
    return std::sscanf(kWords, "%15s %15s %15s %15s", a, b, c, d);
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
int OursFloat()
{
    float f;
    return sscanf_s(kFloat, "%f", &f);
}
int GlibcFloat()
{
    float f;
    return std::sscanf(kFloat, "%f", &f);
}

double ThreadSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Thread-CPU seconds per call of fn over one round.
double SecondsPerCall(int (*fn)(), int calls)
{
    const double start = ThreadSeconds();
    for (int i = 0; i < calls; ++i) {
        benchmark::DoNotOptimize(fn());
    }
    return (ThreadSeconds() - start) / calls;
}

// Our calls per second over glibc's: the best of alternating rounds.
double Ratio(int (*ours)(), int (*glibc)())
{
    constexpr int kRounds = 15;
    constexpr int kCalls = 4000;
    double bestOurs = 1e9;
    double bestGlibc = 1e9;
    for (int r = 0; r < kRounds; ++r) {
        bestOurs = std::min(bestOurs, SecondsPerCall(ours, kCalls));
        bestGlibc = std::min(bestGlibc, SecondsPerCall(glibc, kCalls));
    }
    return bestGlibc / bestOurs;
}

void Run(benchmark::State &state, int (*fn)(), int (*glibc)())
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(fn());
    }
    state.counters["calls"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    if (glibc != nullptr) {
        state.counters["ratio"] = Ratio(fn, glibc);
    }
}

void BM_String_vs_glibc(benchmark::State &s) { Run(s, OursString, GlibcString); }
void BM_String_glibc(benchmark::State &s) { Run(s, GlibcString, nullptr); }
void BM_Strings_vs_glibc(benchmark::State &s) { Run(s, OursStrings, GlibcStrings); }
void BM_Strings_glibc(benchmark::State &s) { Run(s, GlibcStrings, nullptr); }
void BM_Floats_vs_glibc(benchmark::State &s) { Run(s, OursFloats, GlibcFloats); }
void BM_Floats_glibc(benchmark::State &s) { Run(s, GlibcFloats, nullptr); }
void BM_Float_vs_glibc(benchmark::State &s) { Run(s, OursFloat, GlibcFloat); }
void BM_Float_glibc(benchmark::State &s) { Run(s, GlibcFloat, nullptr); }

BENCHMARK(BM_String_vs_glibc);
BENCHMARK(BM_String_glibc);
BENCHMARK(BM_Strings_vs_glibc);
BENCHMARK(BM_Strings_glibc);
BENCHMARK(BM_Floats_vs_glibc);
BENCHMARK(BM_Floats_glibc);
BENCHMARK(BM_Float_vs_glibc);
BENCHMARK(BM_Float_glibc);

} // namespace
