// Tasks per second through the channel layer's device: a 1920 x 1080 NV12
// picture resized to 1280 x 720 NV12, submitted with the resize command
// from a user process and fetched with get-result, through the scheduling
// thread, the channel scheduler, the hardware module and the core model.
// Beside it, in the same run: the core model alone (the registers the task
// ran with written straight into a core of its own), memcpy of the bytes
// one output reads and writes, the submission alone beside an ioctl of the
// same record size that the layer refuses at its first check, and 16
// outputs as one task (a command list) beside 16 tasks, and OpenCV's
// bilinear resize of the same picture's luma and chroma planes on one
// thread. The program ends with the ratios (medians of the repeated
// benchmarks) and the machine's load.
//
// The stack runs in the layer's virtual time, so the modelled duration of
// a task costs no real time; the model alone runs on a clock that is
// always past its deadlines.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <unistd.h>

#include <hw/dma.h>
#include <linux/ktime.h>
#include <sim/user_fixed.h>

#include "bench_ratio.h"
#include "vpc_alone.h"
#include "vpc_fixture.h"

namespace {

using mediatest::UserProcess;
using vpctest::Rec;

constexpr u32 kW = 1920, kH = 1080, kOW = 1280, kOH = 720, kMany = 16;
constexpr size_t kInBytes = (size_t)kW * kH * 3 / 2, kOutBytes = (size_t)kOW * kOH * 3 / 2;
constexpr uint64_t kPool = (1ull << 47) - (1ull << 44) + (1ull << 32);

// The stack with two cores and the channel layer, one channel created.
class Rig : public vpctest::VpcTest {
public:
    void TestBody() override {}
    bool up()
    {
        SetUp();
        if (HasFailure())
            return false;
        proc = std::make_unique<UserProcess>();
        f = proc->open("/dev/vpc");
        if (!f || create(*proc, f, 0) != 0)
            return false;
        id = (u32 *)proc->alloc(4096);
        uint64_t in_uva = map(kInBytes, &in);
        for (size_t i = 0; i < kInBytes; i++)
            in[i] = (uint8_t)(i * 7 + (i >> 11));
        uint64_t src = desc(in_uva, (u32)kInBytes, kW, kH);
        for (u32 k = 0; k < kMany; k++) {
            uint8_t *o = nullptr;
            uint64_t d = desc(map(kOutBytes, &o), (u32)kOutBytes, kOW, kOH);
            out.push_back(o);
            dst.push_back(d);
        }
        one = task(src, 1, 0);
        for (u32 k = 0; k < kMany; k++)
            single.push_back(task(src, 1, k));
        many = task(src, kMany, 0);
        refused = one;
        refused.put<u32>(0x14, 0);  // no outputs: refused before a record is taken
        return true;
    }
    void down()
    {
        pool.release(*proc);
        proc.reset();
        TearDown();
    }
    // Media memory of the process in device 0's share-pool window.
    uint64_t map(size_t len, uint8_t **host) { return pool.map(*proc, len, host); }
    uint64_t desc(uint64_t addr, u32 size, u32 w, u32 h) { return vpctest::put_desc(*proc, addr, size, w, h, 1); }
    // A resize of the whole picture into outputs first .. first + n - 1.
    Rec task(uint64_t src, u32 n, u32 first)
    {
        Rec r(VPC_TASK_RECORD_SIZE);
        r.put<u32>(0x0, 2);
        r.put<u64>(0x8, (uint64_t)(uintptr_t)id);
        r.put<s32>(0x10, -1);
        r.put<u32>(0x14, n);
        r.put<u64>(0x18, src);
        for (u32 i = 0; i < n; i++) {
            r.put<u64>(0x20 + 8 * i, dst[first + i]);
            r.put<u32>(0x828 + 16 * i, kW);
            r.put<u32>(0x82C + 16 * i, kH);
            r.put<u16>(0x1820 + 6 * i, (u16)kOW);
            r.put<u16>(0x1822 + 6 * i, (u16)kOH);
        }
        return r;
    }
    // The task id, 0 on a refusal.
    u32 submit(const Rec &r)
    {
        return io(*proc, f, VPC_IOC_RESIZE, r.bytes.data(), r.bytes.size()) == 0 ? *id : ~0u;
    }
    bool result(u32 task)
    {
        vpc_get_result_attr a = {60000, task};
        u32 r = io(*proc, f, VPC_IOC_GET_RESULT, &a, sizeof(a));
        if (r != 0)
            fprintf(stderr, "task %u: 0x%x\n%s", task, r, log_text().c_str());
        return r == 0;
    }
    std::vector<uint32_t> ran(u32 core) { return start_regs(core); }
    std::string log() { return log_text(); }

    std::unique_ptr<UserProcess> proc;
    struct file *f = nullptr;
    u32 *id = nullptr;
    uint8_t *in = nullptr;
    std::vector<uint8_t *> out;
    std::vector<uint64_t> dst;
    Rec one{0}, many{0}, refused{0};
    std::vector<Rec> single;
    vpctest::SharePool pool{kPool};
};

Rig *rig()
{
    static Rig *r = [] {
        auto *x = new Rig();
        if (!x->up()) {
            fprintf(stderr, "the stack did not come up\n%s", x->log().c_str());
            abort();
        }
        return x;
    }();
    return r;
}

void BM_TaskThroughTheDevice(benchmark::State &st)
{
    Rig *r = rig();
    for (auto _ : st) {
        u32 id = r->submit(r->one);
        if (id == ~0u || !r->result(id)) {
            st.SkipWithError("task failed");
            break;
        }
    }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_TaskThroughTheDevice)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

// The submission alone: the accepted task ioctl (its result fetched with
// the timer stopped).
void BM_Submission(benchmark::State &st)
{
    Rig *r = rig();
    for (auto _ : st) {
        u32 id = r->submit(r->one);
        st.PauseTiming();
        bool ok = id != ~0u && r->result(id);
        st.ResumeTiming();
        if (!ok) {
            st.SkipWithError("task failed");
            break;
        }
    }
    st.SetItemsProcessed(st.iterations());
}
// The timer stands still while the result is fetched: a fixed count keeps
// the run as long as the counted part needs.
BENCHMARK(BM_Submission)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(40);

// An ioctl of the same 15864-byte record that the layer refuses at once.
void BM_NullIoctl(benchmark::State &st)
{
    Rig *r = rig();
    for (auto _ : st)
        if (r->submit(r->refused) != ~0u) {
            st.SkipWithError("the refused record was accepted");
            break;
        }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_NullIoctl)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_16OutputsInOneTask(benchmark::State &st)
{
    Rig *r = rig();
    uint64_t t0 = ktime_get_ns();
    for (auto _ : st) {
        u32 id = r->submit(r->many);
        if (id == ~0u || !r->result(id)) {
            st.SkipWithError("task failed");
            break;
        }
    }
    mediatest::model_time(st, ktime_get_ns() - t0);
    st.SetItemsProcessed(st.iterations() * kMany);
}
BENCHMARK(BM_16OutputsInOneTask)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_16Tasks(benchmark::State &st)
{
    Rig *r = rig();
    uint64_t t0 = ktime_get_ns();
    for (auto _ : st) {
        u32 ids[kMany];
        bool ok = true;
        for (u32 k = 0; ok && k < kMany; k++)
            ok = (ids[k] = r->submit(r->single[k])) != ~0u;
        for (u32 k = 0; ok && k < kMany; k++)
            ok = r->result(ids[k]);
        if (!ok) {
            st.SkipWithError("task failed");
            break;
        }
    }
    mediatest::model_time(st, ktime_get_ns() - t0);
    st.SetItemsProcessed(st.iterations() * kMany);
}
BENCHMARK(BM_16Tasks)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------- the model alone
std::atomic<uint64_t> g_clock{0};
uint64_t ahead_now(void *) { return g_clock.fetch_add(1000000000ULL) + 1000000000ULL; }

void BM_ModelAlone(benchmark::State &st)
{
    Rig *r = rig();
    u32 id = r->submit(r->one);
    if (id == ~0u || !r->result(id)) {
        st.SkipWithError("task failed");
        return;
    }
    // The registers of the core that ran it.
    std::vector<uint32_t> regs = r->ran(0);
    if (regs.size() != HW_VPC_STRIDE / 4 || regs[HW_VPC_RD_START1 / 4] == 0)
        regs = r->ran(1);
    if (regs.size() != HW_VPC_STRIDE / 4) {
        st.SkipWithError("no registers kept");
        return;
    }
    hw_engine_env e{};
    e.set_line = [](void *, unsigned, bool) { return 1; };
    e.wait = [](void *, bool (*pred)(void *), void *arg, uint64_t) {
        if (!pred(arg))
            std::this_thread::yield();
    };
    e.wake = [](void *) {};
    e.now_ns = ahead_now;
    // The core reads and writes the process's pictures at their addresses:
    // they are the test's memory, mapped at fixed addresses, so the port
    // takes them through the process's page table.
    vpc_run_model_alone(
        st, regs, e,
        [](void *ctx, uint64_t addr, void *buf, size_t len, bool write) {
            auto *p = static_cast<UserProcess *>(ctx);
            p->enter();
            size_t n = write ? sim_user_write((void *)(uintptr_t)addr, buf, len)
                             : sim_user_read((const void *)(uintptr_t)addr, buf, len);
            return n == len ? 0 : -14;
        },
        r->proc.get());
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
    if (!mediatest::run_with_ratios(&argc, argv, "tasks per second",
                                    {
                                        {"task / OpenCV resize (OpenCV time / task time)", "BM_TaskThroughTheDevice", "BM_OpenCvResize"},
                                        {"model alone / OpenCV resize", "BM_ModelAlone", "BM_OpenCvResize"},
                                        {"task / memcpy", "BM_TaskThroughTheDevice", "BM_Memcpy"},
                                        {"16 tasks / 16 outputs in one task", "BM_16Tasks", "BM_16OutputsInOneTask"},
                                        {"16 tasks / 16 outputs in one task, modelled time", "BM_16Tasks",
                                         "BM_16OutputsInOneTask", "model_ms"},
                                    }))
        return 1;
    // The stack's threads and modules stay up to the end: leave without
    // running the static destructors they may still use.
    _exit(0);
}
