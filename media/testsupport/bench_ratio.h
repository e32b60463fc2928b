// Ratios between the benchmarks of one run: a console reporter that keeps
// each benchmark's items per second (the median when repeated), and a
// line per ratio with the machine's load, for the benchmark programs that
// measure a road against its peers.
#ifndef MEDIA_TESTSUPPORT_BENCH_RATIO_H
#define MEDIA_TESTSUPPORT_BENCH_RATIO_H

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace mediatest {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            if (r.error_occurred)
                continue;
            std::string name = r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
            for (const auto &c : r.counters) {
                std::string key = name + "#" + c.first;
                if (r.run_type == Run::RT_Aggregate) {
                    if (r.aggregate_name == "median")
                        median_[key] = c.second.value;
                } else {
                    last_[key] = c.second.value;
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Items per second of a benchmark (its function name, "/args" when it
    // has some): the median of its repetitions, else its one run; 0 when
    // it did not run.
    double rate(const std::string &name) const { return counter(name, "items_per_second"); }
    // A counter of a benchmark, the same way (0 when it has none).
    double counter(const std::string &name, const std::string &key) const
    {
        auto m = median_.find(name + "#" + key);
        if (m != median_.end())
            return m->second;
        auto l = last_.find(name + "#" + key);
        return l == last_.end() ? 0.0 : l->second;
    }
    // Prints rate(a) / rate(b) under `what`, or with `key` the ratio of
    // that counter, counter(a) / counter(b) (nothing when either is
    // missing).
    void ratio(const char *what, const std::string &a, const std::string &b, const char *key = nullptr) const
    {
        double x = key ? counter(a, key) : rate(a), y = key ? counter(b, key) : rate(b);
        if (x > 0 && y > 0)
            printf("%-52s %10.4f  (%s / %s%s%s)\n", what, x / y, a.c_str(), b.c_str(), key ? ", " : "",
                   key ? key : "");
    }
    // The load averages the ratios were taken under.
    static void print_load()
    {
        double l[3];
        if (getloadavg(l, 3) == 3)
            printf("load average %.2f %.2f %.2f on %ld CPUs\n", l[0], l[1], l[2], sysconf(_SC_NPROCESSORS_ONLN));
    }

private:
    std::map<std::string, double> median_, last_;
};

// The modelled time of a benchmark's iterations, `ns` on the layer's clock
// read around its loop (in virtual time: the schedule the models kept,
// whatever the host's load), as the counter "model_ms" per iteration.
inline void model_time(benchmark::State &st, uint64_t ns)
{
    st.counters["model_ms"] = benchmark::Counter((double)ns / 1e6, benchmark::Counter::kAvgIterations);
}

// One ratio line: rate(a) / rate(b), printed under `what`; with `key`,
// the ratio of that counter of the two.
struct RatioLine {
    const char *what, *a, *b;
    const char *key = nullptr;
};

// The main of a ratio benchmark program: runs the benchmarks the command
// line selects through a RatioReporter, then prints the ratios under
// "<unit>, ratios:" and the load. False on an unrecognised argument.
inline bool run_with_ratios(int *argc, char **argv, const char *unit, std::initializer_list<RatioLine> lines)
{
    benchmark::Initialize(argc, argv);
    if (benchmark::ReportUnrecognizedArguments(*argc, argv))
        return false;
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\n%s, ratios:\n", unit);
    for (const RatioLine &l : lines)
        rep.ratio(l.what, l.a, l.b, l.key);
    RatioReporter::print_load();
    fflush(stdout);
    benchmark::Shutdown();
    return true;
}

}  // namespace mediatest

#endif  // MEDIA_TESTSUPPORT_BENCH_RATIO_H
