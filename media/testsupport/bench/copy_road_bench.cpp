// A 64 KiB copy per task through the engine fixture's road: submitted from
// a user process to the copy engine's channel layer, run by the channel
// scheduler on a core of the copy engine model (its DMA through the SMMU
// with the process's PASID), completed by the core's interrupt, fetched
// with the result ioctl. Beside it, in the same run: memcpy of the same
// 64 KiB. In virtual time the modelled duration of the copy (41.6 us at
// the fixture's 100 MHz) costs no real time; in real time each task takes
// at least that long, and the completion is raised at its due time, so the
// per-task time is the modelled time plus the road's own cost.
// Ratios: divide the times (or the items_per_second) of the pairs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_ratio.h"
#include "engine_fixture.h"
#include "mtest_copychan.h"

namespace {

using mediatest::UserProcess;

constexpr uint32_t kLen = 64 * 1024;

// The fixture with the copy engine's two cores and one open channel, in
// the time mode asked for.
class Rig : public mediatest::EngineTest {
public:
    explicit Rig(bool real) { real_time_ = real; }
    void TestBody() override {}
    bool up()
    {
        SetUp();
        if (HasFailure())
            return false;
        proc = std::make_unique<UserProcess>();
        src = proc->alloc_filled(kLen, 11);
        dst = proc->alloc(kLen);
        f = proc->open(MTEST_COPY_DEV);
        return f != nullptr;
    }
    void down()
    {
        proc.reset();
        TearDown();
    }
    bool copy()
    {
        mtest_copy_task t{(uint64_t)src, (uint64_t)dst, kLen, 0, 0, 0};
        if (proc->ioctl(f, MTEST_COPY_SUBMIT, &t) != 0)
            return false;
        mtest_copy_result r{};
        r.task_id = t.task_id;
        r.timeout_ms = 30000;
        return proc->ioctl(f, MTEST_COPY_RESULT, &r) == 0 && r.state == MTEST_COPY_ST_DONE;
    }

    std::unique_ptr<UserProcess> proc;
    uint8_t *src = nullptr, *dst = nullptr;
    struct file *f = nullptr;
};

// One rig at a time: the layer has one clock, set up for one mode.
Rig *rig(bool real)
{
    static Rig *r = nullptr;
    static bool r_real = false;
    if (r && r_real != real) {
        r->down();
        delete r;
        r = nullptr;
    }
    if (!r) {
        r = new Rig(real);
        r_real = real;
        if (!r->up()) {
            fprintf(stderr, "the stack did not come up\n");
            abort();
        }
    }
    return r;
}

void road(benchmark::State &st, bool real)
{
    Rig *r = rig(real);
    if (!r->copy() || memcmp(r->src, r->dst, kLen) != 0) {
        st.SkipWithError("the copy failed");
        return;
    }
    // The CPU time of every thread of the process and the threads' sleeps
    // a task costs, beside its real time.
    double cpu0 = mediatest::process_cpu_ms(), sleeps0 = mediatest::process_sleeps();
    for (auto _ : st)
        if (!r->copy()) {
            st.SkipWithError("task failed");
            break;
        }
    double n = (double)std::max<int64_t>(st.iterations(), 1);
    st.counters["cpu_us"] = (mediatest::process_cpu_ms() - cpu0) * 1e3 / n;
    st.counters["sleeps"] = (mediatest::process_sleeps() - sleeps0) / n;
    st.SetItemsProcessed(st.iterations());
    st.SetBytesProcessed(st.iterations() * (int64_t)kLen);
}

void BM_CopyRoadVirtualTime(benchmark::State &st) { road(st, false); }
BENCHMARK(BM_CopyRoadVirtualTime)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CopyRoadRealTime(benchmark::State &st) { road(st, true); }
BENCHMARK(BM_CopyRoadRealTime)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Memcpy64K(benchmark::State &st)
{
    std::vector<uint8_t> a(kLen, 3), b(kLen);
    for (auto _ : st) {
        memcpy(b.data(), a.data(), kLen);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    st.SetItemsProcessed(st.iterations());
    st.SetBytesProcessed(st.iterations() * (int64_t)kLen);
}
BENCHMARK(BM_Memcpy64K)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
