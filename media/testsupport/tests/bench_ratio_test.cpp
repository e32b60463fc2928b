// The ratio driver run as several processes: the flag and the environment's
// count, each child's ratios handed back and their median, and a child that
// fails. The program is its own child: started with RATIO_RESULTS_FD set, it
// runs two small benchmarks through run_with_ratios instead of the tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench_ratio.h"

namespace {

// A child's two cases: each iteration states its own length (manual time),
// the second twice the first's, so their ratio is 2 whatever the machine's
// load.
void stated(benchmark::State &state)
{
    for (auto _ : state)
        state.SetIterationTime((double)state.range(0) * 1e-9);
    state.SetItemsProcessed((int64_t)state.iterations());
}

int child_main(int argc, char **argv)
{
    if (getenv("RATIO_TEST_FAIL"))
        return 3;
    benchmark::RegisterBenchmark("BM_One", stated)->Arg(20000)->Iterations(1000)->UseManualTime();
    benchmark::RegisterBenchmark("BM_Two", stated)->Arg(40000)->Iterations(1000)->UseManualTime();
    return mediatest::run_with_ratios(&argc, argv, "items per second", {{"one / two", "BM_One/20000", "BM_Two/40000"}})
               ? 0
               : 1;
}

// Runs `args` (the program's own name first) through take_processes and
// run_processes, as a ratio program's main does, with stdout in a file:
// what the driver returned and what it printed.
struct Driven {
    bool ok = false;
    int processes = 0;
    std::string out;
};
Driven drive(std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = (int)args.size();
    Driven d;
    fflush(stdout);
    FILE *tmp = tmpfile();
    int saved = dup(STDOUT_FILENO);
    dup2(fileno(tmp), STDOUT_FILENO);
    d.processes = mediatest::take_processes(&argc, argv.data());
    if (d.processes > 0)
        d.ok = mediatest::run_processes(d.processes, argc, argv.data());
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), tmp)) > 0)
        d.out.append(buf, n);
    fclose(tmp);
    return d;
}

TEST(RatioProcesses, TakesTheCountOffTheCommandLine)
{
    struct Case {
        std::vector<std::string> args;
        const char *env;
        int want;
        std::vector<std::string> left;
    } cases[] = {
        {{"prog", "--benchmark_filter=x"}, nullptr, 1, {"prog", "--benchmark_filter=x"}},
        {{"prog", "--processes=4", "--benchmark_filter=x"}, nullptr, 4, {"prog", "--benchmark_filter=x"}},
        {{"prog", "--benchmark_filter=x"}, "3", 3, {"prog", "--benchmark_filter=x"}},
        {{"prog", "--processes=2"}, "5", 2, {"prog"}},  // the flag wins
        {{"prog", "--processes=0"}, nullptr, -1, {"prog"}},
        {{"prog", "--processes=2x"}, nullptr, -1, {"prog"}},
        {{"prog"}, "many", -1, {"prog"}},
    };
    for (Case &c : cases) {
        if (c.env)
            setenv(mediatest::kRatioProcessesEnv, c.env, 1);
        std::vector<char *> argv;
        for (std::string &a : c.args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int argc = (int)c.args.size();
        EXPECT_EQ(mediatest::take_processes(&argc, argv.data()), c.want) << c.args.back();
        EXPECT_EQ(getenv(mediatest::kRatioProcessesEnv), nullptr) << "children would run the count again";
        std::vector<std::string> left(argv.begin(), argv.begin() + argc);
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(argv[argc], nullptr);
    }
}

TEST(RatioProcesses, EachProcessRatioAndTheirMedian)
{
    Driven d = drive({"/proc/self/exe", "--processes=3"});
    ASSERT_TRUE(d.ok) << d.out;
    EXPECT_EQ(d.processes, 3);
    for (const char *mark : {"=== process 1 of 3", "=== process 2 of 3", "=== process 3 of 3"})
        EXPECT_NE(d.out.find(mark), std::string::npos) << d.out;
    size_t at = d.out.find("over 3 processes");
    ASSERT_NE(at, std::string::npos) << d.out;
    size_t line = d.out.find("one / two", at);
    ASSERT_NE(line, std::string::npos) << d.out;
    double median = 0, lo = 0, hi = 0, a = 0, b = 0, c = 0;
    ASSERT_EQ(sscanf(d.out.c_str() + line + 52, " %lf (%lf-%lf; %lf %lf %lf)", &median, &lo, &hi, &a, &b, &c), 6)
        << d.out.substr(line);
    // Twice the stated time: 2 in every process, the median one of the
    // three, inside their range.
    for (double x : {a, b, c})
        EXPECT_NEAR(x, 2.0, 1e-3);
    auto near = [&](double x) { return std::fabs(x - median) < 6e-4; };  // printed to 3 and 4 places
    EXPECT_TRUE(near(a) || near(b) || near(c)) << d.out.substr(line);
    EXPECT_LE(lo, median);
    EXPECT_GE(hi, median);
}

TEST(RatioProcesses, AFailedProcessFailsTheRun)
{
    setenv("RATIO_TEST_FAIL", "1", 1);
    Driven d = drive({"/proc/self/exe", "--processes=2"});
    unsetenv("RATIO_TEST_FAIL");
    EXPECT_FALSE(d.ok);
    // It stops at the first failure.
    EXPECT_EQ(d.out.find("=== process 2 of 2"), std::string::npos) << d.out;
}

// What ran, in order, and a reporter that prints nothing.
std::vector<std::string> ran;
struct Quiet : benchmark::BenchmarkReporter {
    bool ReportContext(const Context &) override { return true; }
    void ReportRuns(const std::vector<Run> &) override {}
};

TEST(RatioRounds, EachCaseFollowsEachOtherAsOften)
{
    struct Case {
        size_t cases;
        unsigned rounds;
        bool balanced;
        bool even;  // every ordered pair as often
    } cases[] = {
        {2, 6, false, true},
        {3, 6, true, true},
        {3, 12, true, true},
        {3, 6, false, false},  // plain rotation: B always after A
    };
    int program = 0;
    for (const Case &c : cases) {
        std::string tag = "P" + std::to_string(program++) + "_";
        std::vector<mediatest::RoundCase> group;
        for (size_t i = 0; i < c.cases; i++) {
            std::string name = tag + (char)('A' + i);
            group.push_back({name, [name](benchmark::State &st) {
                                 for (auto _ : st)
                                     ran.push_back(name);
                             },
                             {}, [](benchmark::internal::Benchmark *b) { b->Iterations(1); }});
        }
        mediatest::register_rounds(c.rounds, {group}, c.balanced);
        ran.clear();
        Quiet quiet;
        benchmark::RunSpecifiedBenchmarks(&quiet, (tag + ".*").c_str());
        ASSERT_EQ(ran.size(), c.cases * c.rounds) << tag;
        // Who ran first in each round as often, and how often each ran
        // right after each other one inside a round.
        std::map<std::string, int> first, after;
        for (size_t r = 0; r < c.rounds; r++) {
            first[ran[r * c.cases]]++;
            for (size_t i = 1; i < c.cases; i++)
                after[ran[r * c.cases + i - 1] + ">" + ran[r * c.cases + i]]++;
        }
        for (const auto &f : first)
            EXPECT_EQ(f.second, (int)(c.rounds / c.cases)) << tag << f.first;
        std::set<int> counts;
        for (const auto &a : after)
            counts.insert(a.second);
        bool even = after.size() == c.cases * (c.cases - 1) && counts.size() == 1;
        EXPECT_EQ(even, c.even) << tag;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (getenv(mediatest::kRatioResultsEnv))
        return child_main(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
