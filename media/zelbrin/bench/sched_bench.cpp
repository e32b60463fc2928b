// Scheduling latency of the channel scheduler in real time: from a core's
// completion interrupt to the next task's start (a pre-selected channel,
// and one selected at the completion), and from a start request (slot 9)
// to the start, beside the kernel layer's own workqueue dispatch
// (queue_work to the work function running) and a direct callback under an
// interrupt-saving lock from the same interrupt delivery, measured in the
// same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include <hw/chipregs.h>

#include <linux/interrupt.h>
#include <linux/module.h>
#include <linux/spinlock.h>
#include <linux/workqueue.h>
#include <sim/kernel.h>

#include "tenmire.h"
#include "zelbrin.h"

namespace {

u64 now_ns()
{
    return (u64)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<u64> g_started;
std::atomic<int> g_work{1};

u32 rd0(u32) { return 0; }
u32 rd1(u32) { return 1; }
void nop1(u32) {}
void nop2(u32, u32) {}
void start_vpu(u32, s32) { g_started.store(now_ns(), std::memory_order_release); }
s32 query(s32, void *) { return g_work.load(); }
s32 start(s32, void *) { return 0; }
s32 int_proc(s32, chnl_task_rec *) { return 0; }
void regs(s32, u64, void *) {}

struct Env {
    void **t = nullptr;
    chnl_ctx *pre = nullptr, *fresh = nullptr;
    chnl_vpu_node nodes[2][1] = {};
    Env()
    {
        sim_reset();
        sim_time_set_mode(SIM_TIME_REAL);
        struct hw_chipregs regs_ = hw_chipregs_create();
        hw_chipregs_set_chip_info(&regs_, hw_chip_info_word(0x0A51, 1));
        for (const char *m : {"quintrel", "dulvarn", "hobrane", "norvick", "tenmire", "ulvaris", "zelbrin"})
            if (sim_module_load(m) != 0) {
                fprintf(stderr, "cannot load %s\n", m);
                abort();
            }
        auto lookup = (decltype(&cmpi_get_module_func_by_id))__symbol_get("cmpi_get_module_func_by_id");
        t = (void **)lookup(QM_ID_CHNL);
        // JPEG encoder cores pre-select the next channel; JPEG decoder
        // cores select at the completion.
        const u32 styles[2] = {0x50, 0x20};
        chnl_ctx **ctx[2] = {&pre, &fresh};
        for (int k = 0; k < 2; k++) {
            chnl_vpu_node &n = nodes[k][0];
            snprintf(n.name, sizeof(n.name), "B_%d", k);
            n.irq = 900 + (u32)k;
            n.sw = 1;
            n.ops = {rd0, nop1, nop1, nop1, rd1, nop2, rd0, rd0, nop2, nop2, start_vpu, nullptr, nullptr};
            chnl_vpu_info info{styles[k], 1, 16, &n, 0, 100};
            *ctx[k] = ((decltype(&chnl_register_vpu))t[CHNL_REGISTER_VPU])(&info);
            if (!*ctx[k] || ((decltype(&chnl_enable_vpu))t[CHNL_ENABLE_VPU])(*ctx[k], 0) != 0) {
                fprintf(stderr, "cannot register core set %d\n", k);
                abort();
            }
            for (s32 id = 0; id < 2; id++) {
                chnl_reg_info r{};
                r.type = k == 0 ? 4 : 5;
                r.start_one_frame = start;
                r.int_proc_func = int_proc;
                r.query_one_frame = query;
                r.read_regs = regs;
                r.write_regs = regs;
                if (((decltype(&chnl_register))t[CHNL_REGISTER])(id, &r) != 0) {
                    fprintf(stderr, "cannot register channel %d\n", id);
                    abort();
                }
            }
        }
    }
};

Env &env()
{
    static Env e;
    return e;
}

// Raises the core's line and times until the next task starts.
void completion_to_start(benchmark::State &state, u32 irq, u32 type)
{
    Env &e = env();
    g_work = 1;
    ((decltype(&chnl_schedule_at_once))e.t[CHNL_SCHEDULE_AT_ONCE])(type, 0, 0);
    for (auto _ : state) {
        g_started = 0;
        u64 t0 = now_ns();
        sim_irq_raise(irq);
        u64 t1 = g_started.load(std::memory_order_acquire);
        state.SetIterationTime(t1 > t0 ? (double)(t1 - t0) * 1e-9 : 0.0);
    }
}

void BM_CompletionToStartPreselected(benchmark::State &state) { completion_to_start(state, 900, 4); }
void BM_CompletionToStartSelected(benchmark::State &state) { completion_to_start(state, 901, 5); }

void BM_Slot9ToStart(benchmark::State &state)
{
    Env &e = env();
    auto kick = (decltype(&chnl_schedule_at_once))e.t[CHNL_SCHEDULE_AT_ONCE];
    for (auto _ : state) {
        state.PauseTiming();
        g_work = 0;
        sim_irq_raise(901);  // the core finishes with nothing left: idle
        g_work = 1;
        g_started = 0;
        state.ResumeTiming();
        u64 t0 = now_ns();
        kick(5, 0, 0);
        u64 t1 = g_started.load(std::memory_order_acquire);
        state.SetIterationTime(t1 > t0 ? (double)(t1 - t0) * 1e-9 : 0.0);
    }
}

std::atomic<u64> g_ran;
void work_fn(struct work_struct *) { g_ran.store(now_ns(), std::memory_order_release); }

void BM_QueueWorkDispatch(benchmark::State &state)
{
    env();
    static struct work_struct w;
    INIT_WORK(&w, work_fn);
    for (auto _ : state) {
        g_ran = 0;
        u64 t0 = now_ns();
        queue_work(system_wq, &w);
        u64 t1;
        while ((t1 = g_ran.load(std::memory_order_acquire)) == 0)
            ;
        state.SetIterationTime((double)(t1 - t0) * 1e-9);
        flush_work(&w);
    }
}

// The peer of the completion paths: the same interrupt delivery to a
// handler that takes an interrupt-saving lock and calls the start
// directly, with no scheduling in between.
DEFINE_SPINLOCK(g_direct_lock);
irqreturn_t direct_handler(int, void *)
{
    unsigned long flags;
    spin_lock_irqsave(&g_direct_lock, flags);
    start_vpu(0, 0);
    spin_unlock_irqrestore(&g_direct_lock, flags);
    return IRQ_HANDLED;
}

void BM_DirectCallbackUnderIrqsaveLock(benchmark::State &state)
{
    env();
    static bool requested = false;
    if (!requested) {
        if (request_irq(903, direct_handler, 0, "bench_direct", &g_direct_lock) != 0)
            abort();
        requested = true;
    }
    for (auto _ : state) {
        g_started = 0;
        u64 t0 = now_ns();
        sim_irq_raise(903);
        u64 t1 = g_started.load(std::memory_order_acquire);
        state.SetIterationTime(t1 > t0 ? (double)(t1 - t0) * 1e-9 : 0.0);
    }
}

BENCHMARK(BM_DirectCallbackUnderIrqsaveLock)->UseManualTime();
BENCHMARK(BM_QueueWorkDispatch)->UseManualTime();
BENCHMARK(BM_CompletionToStartPreselected)->UseManualTime();
BENCHMARK(BM_CompletionToStartSelected)->UseManualTime();
BENCHMARK(BM_Slot9ToStart)->UseManualTime();

}  // namespace
