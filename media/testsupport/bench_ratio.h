// Ratios between the benchmarks of one run: a console reporter that keeps
// each benchmark's items per second (the median when repeated), and a
// line per ratio with the machine's load, for the benchmark programs that
// measure a road against its peers.
#ifndef MEDIA_TESTSUPPORT_BENCH_RATIO_H
#define MEDIA_TESTSUPPORT_BENCH_RATIO_H

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    // either is missing); returns it, or 0.
    double counter_ratio(const char *what, const std::string &a, const std::string &b, const char *key) const
    {
        double x = counter(a, key), y = counter(b, key);
        if (!(x > 0 && y > 0))
            return 0.0;
        printf("%-52s %10.4f  (%s / %s, %s)\n", what, x / y, a.c_str(), b.c_str(), key);
        printed_.emplace_back(what, x / y);
        return x / y;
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
    // Returns the ratio, or 0.
    double ratio(const char *what, const std::string &a, const std::string &b) const
    {
        double x = rate(a), y = rate(b);
        if (!(x > 0 && y > 0))
            return 0.0;
        printed_.emplace_back(what, x / y);
        auto ra = rounds_.find(a), rb = rounds_.find(b);
        if (ra != rounds_.end() && rb != rounds_.end() && ra->second.size() == rb->second.size()) {
            double lo = 0, hi = 0;
            for (size_t i = 0; i < ra->second.size(); i++) {
                double q = rb->second[i] > 0 ? ra->second[i] / rb->second[i] : 0;
                lo = i == 0 ? q : std::min(lo, q);
                hi = i == 0 ? q : std::max(hi, q);
            }
            printf("%-52s %10.4f  (%s / %s; rounds %.3f-%.3f)\n", what, x / y, a.c_str(), b.c_str(), lo, hi);
            return x / y;
        }
        printf("%-52s %10.4f  (%s / %s)\n", what, x / y, a.c_str(), b.c_str());
        return x / y;
    }
    // The ratios printed so far, in order, under their lines' names.
    const std::vector<std::pair<std::string, double>> &printed() const { return printed_; }
    // The load averages the ratios were taken under.
    static void print_load()
    {
        double l[3];
        if (getloadavg(l, 3) == 3)
            printf("load average %.2f %.2f %.2f on %ld CPUs\n", l[0], l[1], l[2], sysconf(_SC_NPROCESSORS_ONLN));
    }

    static double median(std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        size_t n = v.size();
        return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
private:
    std::map<std::string, double> median_, last_;
    mutable std::vector<std::pair<std::string, double>> printed_;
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
// one stretch. With `balanced`, in a group of three cases or more every
// other cycle of such rounds runs the order backwards, so that over 2n
// rounds each case runs as often after the case before it in the group as
// after the one after it (with three cases: after each other one as
// often; the case that runs after another meets the caches it left). A
// run is named "<name>/<args>/round:<r>" (the round is the
// function's last argument); RatioReporter takes each case's median over
// its rounds.
inline void register_rounds(unsigned rounds, const std::vector<std::vector<RoundCase>> &groups,
                            bool balanced = false)
{
    for (unsigned r = 0; r < rounds; r++)
        for (const std::vector<RoundCase> &g : groups)
            for (size_t i = 0; i < g.size(); i++) {
                size_t n = g.size(), at = (i + r) % n;
                if (balanced && n > 2 && (r / n) % 2 == 1)
                    at = (n - 1 - i + r) % n;
                const RoundCase &c = g[at];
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
// it was put on one, and (from its stat) the page faults it took that
// needed no reading. Beside the process's CPU time it shows which thread of
// a road does the work, how much of a road's real time the machine's load
// took from it, how often the thread stopped (slept, or was preempted), and
// whether it keeps touching memory fresh from the system.
struct ThreadTime {
    double run_ms = 0, ready_ms = 0, runs = 0, faults = 0;
};
// The minor page faults of a thread from its /proc stat text (the tenth
// field; the name in parentheses may hold spaces, so counted after it).
inline double stat_minor_faults(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return 0;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = 0;
    const char *p = strrchr(buf, ')');
    unsigned long long v = 0;
    // After the name: state, ppid, pgrp, session, tty, tpgid, flags, minflt.
    if (p && sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %llu", &v) == 1)
        return (double)v;
    return 0;
}
// The process's minor page faults so far, all threads.
inline double process_faults()
{
    struct rusage u;
    return getrusage(RUSAGE_SELF, &u) == 0 ? (double)u.ru_minflt : 0.0;
}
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
            out[tid] = {(double)run / 1e6, (double)ready / 1e6, (double)runs,
                        stat_minor_faults(std::string("/proc/self/task/") + e->d_name + "/stat")};
        fclose(f);
    }
    closedir(dir);
    return out;
}

// Between two readings of thread_times: what thread `tid` had (all of its
// reading after, when it was not there before; nothing when it has ended).
inline ThreadTime thread_between(const std::map<long, ThreadTime> &before, const std::map<long, ThreadTime> &after,
                                 long tid)
{
    auto a = after.find(tid);
    if (a == after.end())
        return {};
    ThreadTime d = a->second;
    auto b = before.find(tid);
    if (b != before.end()) {
        d.run_ms -= b->second.run_ms;
        d.ready_ms -= b->second.ready_ms;
        d.runs -= b->second.runs;
        d.faults -= b->second.faults;
    }
    return d;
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
        ThreadTime d = thread_between(before, after, t.first);
        if (d.run_ms > most.run_ms)
            most = d;
    }
    return most;
}
// A decoding thread's figures as counters, each per `per` (a picture, a
// unit): its CPU time, the time it was ready without a processor, and how
// often it was put on one.
inline void decoder_counters(benchmark::State &state, const ThreadTime &t, double per)
{
    state.counters["decoder_cpu_ms"] = t.run_ms / per;
    state.counters["decoder_ready_ms"] = t.ready_ms / per;
    state.counters["decoder_runs"] = t.runs / per;
}

// A ratio program run as several processes. A ratio taken inside one
// process carries that process's lot (where its buffers and libraries were
// placed, which processors its threads got): the same program gives
// ratios some hundredths apart from one process to the next, however many
// rounds each interleaves. With "--processes=N" (or RATIO_PROCESSES=N) the
// program starts itself N times, one after another, with the rest of its
// arguments; each child prints its whole output as usual and hands its
// ratios back through a pipe (its number in RATIO_RESULTS_FD), and the
// parent ends with every ratio per process and their median.
constexpr const char *kRatioProcessesEnv = "RATIO_PROCESSES";
constexpr const char *kRatioResultsEnv = "RATIO_RESULTS_FD";

// The processes asked for (1 when none): the flag is taken off the
// command line, the environment's count is dropped so children run once.
// -1 for a count that is not a number from 1 to 1000.
inline int take_processes(int *argc, char **argv)
{
    const char *flag = "--processes=";
    const char *text = getenv(kRatioProcessesEnv);
    std::string keep = text ? text : "";
    unsetenv(kRatioProcessesEnv);
    int out = 1;
    for (int i = 1; i < *argc; i++)
        if (strncmp(argv[i], flag, strlen(flag)) == 0) {
            keep = argv[i] + strlen(flag);
            for (int j = i; j < *argc; j++)
                argv[j] = argv[j + 1];
            (*argc)--;
            i--;
        }
    if (keep.empty())
        return out;
    char *end = nullptr;
    long n = strtol(keep.c_str(), &end, 10);
    if (*end != 0 || n < 1 || n > 1000) {
        fprintf(stderr, "processes: '%s' is not a count from 1 to 1000\n", keep.c_str());
        return -1;
    }
    return (int)n;
}

// In a child of run_processes: its ratios to the parent, one
// "<value>\t<name>" line each.
inline void send_ratios(const RatioReporter &rep)
{
    const char *fd_text = getenv(kRatioResultsEnv);
    if (!fd_text)
        return;
    int fd = atoi(fd_text);
    FILE *f = fd > 2 ? fdopen(fd, "w") : nullptr;
    if (!f)
        return;
    for (const auto &r : rep.printed())
        fprintf(f, "%.6f\t%s\n", r.second, r.first.c_str());
    fclose(f);
}

// Runs the program (argv, the flag already taken off) as `n` processes one
// after another and prints each ratio per process, their median and range.
// False when a process failed or gave no ratios.
inline bool run_processes(int n, int argc, char **argv)
{
    std::vector<std::string> order;  // the ratios' names as the first process gave them
    std::map<std::string, std::vector<double>> got;
    bool ok = true;
    for (int k = 0; k < n && ok; k++) {
        printf("=== process %d of %d\n", k + 1, n);
        fflush(stdout);
        fflush(stderr);
        int p[2];
        if (pipe(p) != 0) {
            perror("pipe");
            return false;
        }
        pid_t pid = fork();
        if (pid < 0) {
            perror("fork");
            close(p[0]);
            close(p[1]);
            return false;
        }
        if (pid == 0) {
            close(p[0]);
            setenv(kRatioResultsEnv, std::to_string(p[1]).c_str(), 1);
            std::vector<char *> args(argv, argv + argc);
            args.push_back(nullptr);
            execv("/proc/self/exe", args.data());
            perror("exec");
            _exit(127);
        }
        close(p[1]);
        FILE *f = fdopen(p[0], "r");
        int lines = 0;
        char buf[512];
        while (f && fgets(buf, sizeof(buf), f)) {
            char *tab = strchr(buf, '\t');
            if (!tab)
                continue;
            std::string name(tab + 1);
            while (!name.empty() && name.back() == '\n')
                name.pop_back();
            std::vector<double> &v = got[name];
            if (v.empty() && k == 0)
                order.push_back(name);
            v.resize((size_t)k, 0.0);  // a ratio a process did not give counts 0 there
            v.push_back(strtod(buf, nullptr));
            lines++;
        }
        if (f)
            fclose(f);
        else
            close(p[0]);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || lines == 0) {
            fprintf(stderr, "process %d of %d failed (status %#x, %d ratios)\n", k + 1, n, status, lines);
            ok = false;
        }
    }
    printf("\nover %d processes, each ratio per process, then their median (lowest-highest):\n", n);
    for (const std::string &name : order) {
        std::vector<double> v = got[name];
        v.resize((size_t)n, 0.0);
        std::string each;
        for (double x : v) {
            char t[24];
            snprintf(t, sizeof(t), " %.3f", x);
            each += t;
        }
        auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        printf("%-52s %10.4f  (%.3f-%.3f;%s)\n", name.c_str(), RatioReporter::median(v), *lo, *hi, each.c_str());
    }
    RatioReporter::print_load();
    fflush(stdout);
    return ok;
}

// The start of a ratio program's main: with "--processes=N" (N > 1) it runs
// the program as N processes (run_processes) and gives the exit status to
// end with (0 when every process gave its ratios, 1 otherwise, also for a
// count that is not one); -1 when this process is to run the benchmarks
// itself.
inline int run_as_processes(int *argc, char **argv)
{
    int processes = take_processes(argc, argv);
    if (processes < 0)
        return 1;
    if (processes > 1)
        return run_processes(processes, *argc, argv) ? 0 : 1;
    return -1;
}

// The main of a ratio benchmark program: runs the benchmarks the command
// line selects through a RatioReporter, then prints the ratios under
// "<unit>, ratios:", what `more` prints from the reporter (when given),
// and the load; with "--processes=N", all that in N processes and each
// ratio's median over them (run_processes). False on an unrecognised
// argument or a failed process.
inline bool run_with_ratios(int *argc, char **argv, const char *unit, const std::vector<RatioLine> &lines,
                            const std::function<void(const RatioReporter &)> &more = nullptr)
{
    if (int done = run_as_processes(argc, argv); done >= 0)
        return done == 0;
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
    send_ratios(rep);
    benchmark::Shutdown();
    return true;
}

}  // namespace mediatest

#endif  // MEDIA_TESTSUPPORT_BENCH_RATIO_H
