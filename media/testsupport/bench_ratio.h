// Ratios between the benchmarks of one run: a console reporter that keeps
// each benchmark's items per second (the median when repeated), and a
// line per ratio with the machine's load, for the benchmark programs that
// measure a road against its peers.
#ifndef MEDIA_TESTSUPPORT_BENCH_RATIO_H
#define MEDIA_TESTSUPPORT_BENCH_RATIO_H

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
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
            // The further counters (the median of repetitions, else the
            // one run), for the ratio lines that name one.
            for (const auto &c : r.counters) {
                if (r.run_type != Run::RT_Aggregate)
                    counters_[name + "#" + c.first] = c.second.value;
                else if (r.aggregate_name == "median")
                    counter_medians_[name + "#" + c.first] = c.second.value;
            }
            auto it = r.counters.find("items_per_second");
            if (it == r.counters.end())
                continue;
            // A run of a round (register_rounds) counts towards its case.
            size_t at = name.find("/round:");
            if (at != std::string::npos && r.run_type != Run::RT_Aggregate) {
                std::string base = name.substr(0, at);
                rounds_[base].push_back(it->second.value);
                for (const auto &c : r.counters)
                    if (c.first != "items_per_second")
                        round_counters_[base][c.first].push_back(c.second.value);
                continue;
            }
            if (r.run_type == Run::RT_Aggregate) {
                if (r.aggregate_name == "median")
                    median_[name] = it->second.value;
            } else {
                last_[name] = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Items per second of a benchmark (its function name, "/args" when it
    // has some): the median of its repetitions, else its one run; 0 when
    // it did not run.
    double rate(const std::string &name) const
    {
        auto k = rounds_.find(name);
        if (k != rounds_.end())
            return median(k->second);
        auto m = median_.find(name);
        if (m != median_.end())
            return m->second;
        auto l = last_.find(name);
        return l == last_.end() ? 0.0 : l->second;
    }
    // Counter `key` of a benchmark: the median of its repetitions, else
    // its one run; 0 when it has none.
    double counter(const std::string &name, const std::string &key) const
    {
        auto m = counter_medians_.find(name + "#" + key);
        if (m != counter_medians_.end())
            return m->second;
        auto l = counters_.find(name + "#" + key);
        return l == counters_.end() ? 0.0 : l->second;
    }
    // Prints counter(a, key) / counter(b, key) under `what` (nothing when
    // either is missing).
    void counter_ratio(const char *what, const std::string &a, const std::string &b, const char *key) const
    {
        double x = counter(a, key), y = counter(b, key);
        if (x > 0 && y > 0)
            printf("%-52s %10.4f  (%s / %s, %s)\n", what, x / y, a.c_str(), b.c_str(), key);
    }
    // The mean over a case's rounds of a counter its runs set (the same
    // work each round, so a per-unit count's mean is the whole run's); 0
    // when it has none.
    double round_mean(const std::string &name, const std::string &counter) const
    {
        auto k = round_counters_.find(name);
        if (k == round_counters_.end())
            return 0.0;
        auto c = k->second.find(counter);
        if (c == k->second.end() || c->second.empty())
            return 0.0;
        double sum = 0;
        for (double v : c->second)
            sum += v;
        return sum / (double)c->second.size();
    }
    // Prints rate(a) / rate(b) under `what` (nothing when either is missing).
    // When both ran in the same rounds, the lowest and highest of the
    // rounds' own ratios follow: how steady the figure was over the run.
    void ratio(const char *what, const std::string &a, const std::string &b) const
    {
        double x = rate(a), y = rate(b);
        if (!(x > 0 && y > 0))
            return;
        auto ra = rounds_.find(a), rb = rounds_.find(b);
        if (ra != rounds_.end() && rb != rounds_.end() && ra->second.size() == rb->second.size()) {
            double lo = 0, hi = 0;
            for (size_t i = 0; i < ra->second.size(); i++) {
                double q = rb->second[i] > 0 ? ra->second[i] / rb->second[i] : 0;
                lo = i == 0 ? q : std::min(lo, q);
                hi = i == 0 ? q : std::max(hi, q);
            }
            printf("%-52s %10.4f  (%s / %s; rounds %.3f-%.3f)\n", what, x / y, a.c_str(), b.c_str(), lo, hi);
            return;
        }
        printf("%-52s %10.4f  (%s / %s)\n", what, x / y, a.c_str(), b.c_str());
    }
    // The load averages the ratios were taken under.
    static void print_load()
    {
        double l[3];
        if (getloadavg(l, 3) == 3)
            printf("load average %.2f %.2f %.2f on %ld CPUs\n", l[0], l[1], l[2], sysconf(_SC_NPROCESSORS_ONLN));
    }

private:
    static double median(std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        size_t n = v.size();
        return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    std::map<std::string, double> median_, last_;
    std::map<std::string, double> counters_, counter_medians_;  // by "<name>#<counter>"
    std::map<std::string, std::vector<double>> rounds_;  // per case, its rounds' rates in order
    std::map<std::string, std::map<std::string, std::vector<double>>> round_counters_;  // per case and counter
};

// One benchmark of a ratio program run in rounds: its name, function,
// arguments and settings (time unit, real or manual time, iterations).
// The function may carry what it runs on (a lambda with its clip).
struct RoundCase {
    std::string name;
    std::function<void(benchmark::State &)> fn;
    std::vector<int64_t> args;
    std::function<void(benchmark::internal::Benchmark *)> setup;
};

// The rounds a road and its peers run in by default.
constexpr unsigned kRounds = 5;

// Registers the groups' cases (a road and its peers on the same data) as
// `rounds` interleaved rounds: each round runs every group's cases one
// after the other, the group's first case moving on by one each round, so
// that the road and its peers alternate through the run and a change in
// the machine's load falls on them alike instead of on whichever ran in
// one stretch. A run is named "<name>/<args>/round:<r>" (the round is the
// function's last argument); RatioReporter takes each case's median over
// its rounds.
inline void register_rounds(unsigned rounds, const std::vector<std::vector<RoundCase>> &groups)
{
    for (unsigned r = 0; r < rounds; r++)
        for (const std::vector<RoundCase> &g : groups)
            for (size_t i = 0; i < g.size(); i++) {
                const RoundCase &c = g[(i + r) % g.size()];
                std::vector<int64_t> args = c.args;
                args.push_back((int64_t)r);
                std::vector<std::string> names(c.args.size());
                names.push_back("round");
                benchmark::internal::Benchmark *b = benchmark::RegisterBenchmark(c.name.c_str(), c.fn);
                b->Args(args)->ArgNames(names);
                if (c.setup)
                    c.setup(b);
            }
}

// The modelled time of a benchmark's iterations, `ns` on the layer's clock
// read around its loop (in virtual time: the schedule the models kept,
// whatever the host's load), as the counter "model_ms" per iteration.
inline void model_time(benchmark::State &st, uint64_t ns)
{
    st.counters["model_ms"] = benchmark::Counter((double)ns / 1e6, benchmark::Counter::kAvgIterations);
}

// One ratio line: rate(a) / rate(b), printed under `what`; with `key`,
// the ratio of that counter of the two instead.
struct RatioLine {
    const char *what, *a, *b;
    const char *key = nullptr;
};

// The CPU time every thread of the process has used so far, in ms: beside
// a road's real time it shows what the road costs whatever else runs.
inline double process_cpu_ms()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

// The times the process's threads gave up the processor so far, waiting
// (voluntary context switches): each is a sleep some wake-up ended.
inline double process_sleeps()
{
    struct rusage u;
    return getrusage(RUSAGE_SELF, &u) == 0 ? (double)u.ru_nvcsw : 0.0;
}

// What each thread of the process has had of the processors so far, by
// thread id (from /proc/self/task/<tid>/schedstat, in ns): the time it ran
// and the time it was ready but waited for a processor, and how many times
// it was put on one. Beside the process's CPU time it shows which thread of
// a road does the work, how much of a road's real time the machine's load
// took from it, and how often the thread stopped (slept, or was preempted).
struct ThreadTime {
    double run_ms = 0, ready_ms = 0, runs = 0;
};
inline std::map<long, ThreadTime> thread_times()
{
    std::map<long, ThreadTime> out;
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return out;
    while (struct dirent *e = readdir(dir)) {
        long tid = strtol(e->d_name, nullptr, 10);
        if (tid <= 0)
            continue;
        std::string path = std::string("/proc/self/task/") + e->d_name + "/schedstat";
        FILE *f = fopen(path.c_str(), "r");
        if (!f)
            continue;
        unsigned long long run = 0, ready = 0, runs = 0;
        if (fscanf(f, "%llu %llu %llu", &run, &ready, &runs) == 3)
            out[tid] = {(double)run / 1e6, (double)ready / 1e6, (double)runs};
        fclose(f);
    }
    closedir(dir);
    return out;
}

// Between two readings of thread_times: what the thread other than `skip`
// that ran longest had (a thread that ended in between counts nothing).
inline ThreadTime busiest_thread(const std::map<long, ThreadTime> &before, const std::map<long, ThreadTime> &after,
                                 long skip)
{
    ThreadTime most;
    for (const auto &t : after) {
        if (t.first == skip)
            continue;
        auto b = before.find(t.first);
        ThreadTime d = t.second;
        if (b != before.end()) {
            d.run_ms -= b->second.run_ms;
            d.ready_ms -= b->second.ready_ms;
            d.runs -= b->second.runs;
        }
        if (d.run_ms > most.run_ms)
            most = d;
    }
    return most;
}

// The main of a ratio benchmark program: runs the benchmarks the command
// line selects through a RatioReporter, then prints the ratios under
// "<unit>, ratios:", what `more` prints from the reporter (when given),
// and the load. False on an unrecognised argument.
inline bool run_with_ratios(int *argc, char **argv, const char *unit, const std::vector<RatioLine> &lines,
                            const std::function<void(const RatioReporter &)> &more = nullptr)
{
    benchmark::Initialize(argc, argv);
    if (benchmark::ReportUnrecognizedArguments(*argc, argv))
        return false;
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    printf("\n%s, ratios:\n", unit);
    for (const RatioLine &l : lines)
        if (l.key)
            rep.counter_ratio(l.what, l.a, l.b, l.key);
        else
            rep.ratio(l.what, l.a, l.b);
    if (more)
        more(rep);
    RatioReporter::print_load();
    fflush(stdout);
    benchmark::Shutdown();
    return true;
}

}  // namespace mediatest

#endif  // MEDIA_TESTSUPPORT_BENCH_RATIO_H
