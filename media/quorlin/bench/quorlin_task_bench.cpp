// Outputs per second of the picture processor's path: a 1920 x 1080 NV12
// picture resized to 1280 x 720 NV12 through slot 2, the channel scheduler
// and the core model (the test channel layer submitting from a user
// process), and 16 such outputs as one command list beside 16 direct
// tasks. Beside them, in the same run: the model alone (the registers the
// module programmed written straight into a core of its own, started, its
// completion awaited), memcpy of the bytes one output reads and writes, and
// OpenCV's bilinear resize of the same picture's luma and chroma planes on
// one thread. The program ends with the ratios (medians of the repeated
// benchmarks) and the machine's load.
//
// The stack runs in the layer's virtual time, so the modelled duration of
// a task costs no real time; the model alone runs on a clock that is
// always past its deadlines.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <hw/dma.h>
#include <linux/ktime.h>

#include "bench_ratio.h"
#include "quorlin_fill.h"
#include "vpc_alone.h"
#include "quorlin_fixture.h"

namespace {

using mediatest::UserProcess;
using quorlintest::Case;
using quorlintest::QuorlinPixelsFill;

constexpr int kCores = 2;
constexpr int kW = 1920, kH = 1080, kOW = 1280, kOH = 720, kList = 16;
const Case kResize{"nv12_1080p_to_720p", {1, kW, kH, kW, kH}, 0, 0, kW, kH, kOW, kOH, 0, {1, kOW, kOH, kOW, kOH}, 0, 0,
                   0, 0, 0, 0, 0, 0, 0, false, false, 0, 0};
constexpr size_t kInBytes = (size_t)kW * kH * 3 / 2, kOutBytes = (size_t)kOW * kOH * 3 / 2;

// The stack with two cores and the test channel layer, loaded once.
class Rig : public quorlintest::QuorlinTest {
public:
    Rig() { per_chip_ = kCores; }
    void TestBody() override {}
    bool up()
    {
        SetUp();
        if (HasFailure() || load_quorlin() != 0)
            return false;
        load("mtest_vpcchan");
        if (HasFailure())
            return false;
        proc = std::make_unique<UserProcess>();
        // A list's start programs the high address bits of its reads and
        // writes once: the picture and the outputs lie in one mapping
        // below 2 GiB, in one 16 GiB window wherever the heap is.
        size_t out_span = (kOutBytes + 4095) & ~(size_t)4095;
        size_t span = ((kInBytes + 4095) & ~(size_t)4095) + out_span * kList;
        uint8_t *mem = quorlintest::map_low(*proc, span);
        if (!mem)
            return false;
        in = mem;
        for (size_t i = 0; i < kInBytes; i++)
            in[i] = (uint8_t)(i * 7 + (i >> 11));
        for (int k = 0; k < kList; k++)
            out[k] = mem + span - out_span * (kList - k);
        recs = (vpu_config *)proc->alloc(sizeof(vpu_config) * kList);
        for (int k = 0; k < kList; k++)
            QuorlinPixelsFill::fill(recs[k], kResize, (uint64_t)(uintptr_t)in, (uint64_t)(uintptr_t)out[k], 0);
        cmdbuf_size = 12 * 64 * 1024;
        cmdbuf = quorlintest::map_low(*proc, cmdbuf_size);
        if (!cmdbuf)
            return false;
        f = proc->open(MTEST_VPC_DEV);
        return f != nullptr;
    }
    void down()
    {
        proc.reset();
        TearDown();
    }
    // Submits `count` outputs starting at record `first` (one list or one
    // direct task): the task id, 0 on a refusal.
    u32 submit(int first, u32 count, bool list)
    {
        mtest_vpc_task t{(uint64_t)(uintptr_t)&recs[first], count, list ? 1u : 0u,
                         list ? (uint64_t)(uintptr_t)cmdbuf : 0, list ? cmdbuf_size : 0, 0};
        return proc->ioctl(f, MTEST_VPC_SUBMIT, &t) == 0 ? t.task_id : 0;
    }
    bool result(u32 id)
    {
        mtest_vpc_result r{};
        r.task_id = id;
        r.timeout_ms = 60000;
        long ret = proc->ioctl(f, MTEST_VPC_RESULT, &r);
        if (ret == 0 && r.state == MTEST_VPC_ST_DONE)
            return true;
        fprintf(stderr, "task %u: result %ld, state %u, build %#x, write %d, error word %#x\n", id, ret, r.state,
                r.build_ret, r.write_ret, r.err_word);
        for (const std::string &l : sim_iommu_faults())
            fprintf(stderr, "  %s\n", l.c_str());
        fprintf(stderr, "  input %p, outputs", (void *)in);
        for (uint8_t *o : out)
            fprintf(stderr, " %p", (void *)o);
        fprintf(stderr, "\n");
        return false;
    }
    std::vector<uint32_t> ran(u32 core) { return start_regs(core); }

    std::unique_ptr<UserProcess> proc;
    uint8_t *in = nullptr, *out[kList] = {}, *cmdbuf = nullptr;
    u32 cmdbuf_size = 0;
    vpu_config *recs = nullptr;
    struct file *f = nullptr;
};

Rig *rig()
{
    static Rig *r = [] {
        auto *x = new Rig();
        if (!x->up()) {
            fprintf(stderr, "the stack did not come up\n");
            abort();
        }
        return x;
    }();
    return r;
}

void BM_Slot2Resize(benchmark::State &st)
{
    Rig *r = rig();
    for (auto _ : st) {
        u32 id = r->submit(0, 1, false);
        if (!id || !r->result(id)) {
            st.SkipWithError("task failed");
            break;
        }
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Slot2Resize)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

void BM_ListOf16(benchmark::State &st)
{
    Rig *r = rig();
    uint64_t t0 = ktime_get_ns();
    for (auto _ : st) {
        u32 id = r->submit(0, kList, true);
        if (!id || !r->result(id)) {
            st.SkipWithError("list failed");
            break;
        }
    }
    mediatest::model_time(st, ktime_get_ns() - t0);
    st.SetItemsProcessed(st.iterations() * kList);
}
BENCHMARK(BM_ListOf16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_16Direct(benchmark::State &st)
{
    Rig *r = rig();
    uint64_t t0 = ktime_get_ns();
    for (auto _ : st) {
        // A queued task holds a core handle: two a core in flight (one
        // running, the next filled), oldest result first.
        u32 ids[kList] = {};
        int next = 0, done = 0;
        bool ok = true;
        while (ok && done < kList) {
            while (ok && next < kList && next - done < 2 * kCores) {
                int k = next++;
                ids[k] = r->submit(k, 1, false);
                ok = ids[k] != 0;
            }
            ok = ok && r->result(ids[done++]);
        }
        if (!ok) {
            st.SkipWithError("task failed");
            break;
        }
    }
    mediatest::model_time(st, ktime_get_ns() - t0);
    st.SetItemsProcessed(st.iterations() * kList);
}
BENCHMARK(BM_16Direct)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------- the model alone
std::atomic<uint64_t> g_clock{0};
uint64_t ahead_now(void *) { return g_clock.fetch_add(1000000000ULL) + 1000000000ULL; }

int host_dma(void *, uint64_t addr, void *buf, size_t len, bool write)
{
    if (write)
        memcpy((void *)(uintptr_t)addr, buf, len);
    else
        memcpy(buf, (const void *)(uintptr_t)addr, len);
    return 0;
}

hw_engine_env ahead_env()
{
    hw_engine_env e{};
    e.set_line = [](void *, unsigned, bool) { return 1; };
    e.wait = [](void *, bool (*pred)(void *), void *arg, uint64_t) {
        if (!pred(arg))
            std::this_thread::yield();
    };
    e.wake = [](void *) {};
    e.now_ns = ahead_now;
    return e;
}

void BM_ModelAlone(benchmark::State &st)
{
    Rig *r = rig();
    // The registers the module programmed for one output (NV12 input: the
    // frame starts with read port 1's start word, written last).
    u32 id = r->submit(0, 1, false);
    if (!id || !r->result(id)) {
        st.SkipWithError("task failed");
        return;
    }
    std::vector<uint32_t> regs = r->ran(0);
    if (regs.size() != HW_VPC_STRIDE / 4 || regs[HW_VPC_RD_START1 / 4] == 0)
        regs = r->ran(1);
    if (regs.size() != HW_VPC_STRIDE / 4) {
        st.SkipWithError("no registers kept");
        return;
    }
    vpc_run_model_alone(st, regs, ahead_env(), host_dma, nullptr);
}
BENCHMARK(BM_ModelAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Memcpy(benchmark::State &st) { vpc_run_memcpy(st, kInBytes, kOutBytes); }
BENCHMARK(BM_Memcpy)->UseRealTime();

#ifdef VPC_BENCH_OPENCV
// The library peer on the picture the tasks read.
void BM_OpenCvResize(benchmark::State &st) { vpc_run_opencv_resize(st, rig()->in, kW, kH, kOW, kOH); }
BENCHMARK(BM_OpenCvResize)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
#endif

}  // namespace

int main(int argc, char **argv)
{
    if (!mediatest::run_with_ratios(&argc, argv, "outputs per second",
                                    {
                                        {"slot 2 task / OpenCV resize (OpenCV time / task time)", "BM_Slot2Resize", "BM_OpenCvResize"},
                                        {"model alone / OpenCV resize", "BM_ModelAlone", "BM_OpenCvResize"},
                                        {"slot 2 task / memcpy", "BM_Slot2Resize", "BM_Memcpy"},
                                        {"16 direct tasks / list of 16", "BM_16Direct", "BM_ListOf16"},
                                        {"16 direct tasks / list of 16, modelled time", "BM_16Direct", "BM_ListOf16",
                                         "model_ms"},
                                    }))
        return 1;
    // The stack's threads and modules stay up to the end: leave without
    // running the static destructors they may still use.
    _exit(0);
}
