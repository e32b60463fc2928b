// One tile's register traffic through the encoder unit's slots (26
// write-and-verify accesses, the start, the interrupt read and clear, the
// error record) beside the same accesses as plain writel/readl on the same
// core model; and a refused "venc" ioctl beside the layer's ioctl into a
// handler with nothing to do. Both pairs in the same run, in real time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <hw/chipregs.h>
#include <hw/media_desc.h>
#include <hw/vedu_core.h>

#include <sim/kernel.h>

#include <linux/acpi.h>
#include <linux/ktime.h>
#include <linux/io.h>
#include <linux/module.h>

#include "bostrel.h"
#include "mtest_sysdeps.h"
#include "simtest_chardev.h"
#include "tenmire.h"
#include "ulvaris.h"
#include "zelbrin.h"

namespace {

struct Stack {
    hw_media_desc desc;
    hw_vedu *vedu = nullptr;
    void **vpu = nullptr;
    void __iomem *enc = nullptr;
    struct task_struct *task = nullptr;
    struct file *venc = nullptr;
    struct file *chr = nullptr;
    uint8_t *buf = nullptr;
    bool ok = false;
};

bool fail(const char *what)
{
    fprintf(stderr, "bostrel bench: %s\n", what);
    for (const sim_log_line &l : sim_printk_lines())
        fprintf(stderr, "  %s\n", l.text.c_str());
    return false;
}

void *sym(const char *name)
{
    void *p = __symbol_get(name);
    if (p)
        __symbol_put(name);
    return p;
}

hw_engine_env model_env()
{
    hw_engine_env v{};
    v.set_line = [](void *, unsigned line, bool on) { return sim_irq_set_line(line, on); };
    v.wait = [](void *, bool (*pred)(void *), void *arg, uint64_t) {
        while (!pred(arg))
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    };
    v.wake = [](void *) {};
    v.now_ns = [](void *) { return (uint64_t)ktime_get_ns(); };
    return v;
}

bool load(Stack &s)
{
    sim_reset();
    sim_time_set_mode(SIM_TIME_REAL);
    sim_set_online_cpus(8);
    acpi_disabled = 1;
    struct hw_chipregs regs = hw_chipregs_create();
    hw_chipregs_set_chip_info(&regs, SYS_CHIP_INFO_WORD(SYS_CHIP_NAME_MODEL_A, 1));
    for (const char *m : {"mtest_sysdeps", "dfm", "dfm_hwirq", "umbrast", "quintrel", "dulvarn", "hobrane", "norvick",
                          "tenmire", "ulvaris", "simtest_chardev"})
        if (sim_module_load(m) != 0)
            return fail(m);
    ((decltype(&mtest_devinfo_set))sym("mtest_devinfo_set"))(0, 4, 0, 1, 4, 0xF0);
    auto table_of = (void *(*)(u32))sym("cmpi_get_module_func_by_id");
    void **sys = (void **)table_of(QM_ID_SYS);
    if (((int (*)(u32))sys[SYS_SET_DEVICE_NUM])(1) != 0)
        return fail("device number");
    hw_media_desc &d = s.desc;
    d.iommu();
    d.media(1, {});
    d.chip(0);
    d.subsys(0, 0);
    hw_media_subctrl *sc = d.subctl(0, 0);
    uint64_t sche = d.sche(0, 0, 0);
    d.smmu(0, 0, 0, 0x10);
    const uint64_t phys = 0x7C000000ULL;
    hw_engine_core_desc cd[2] = {{600, 0, 0}, {601, 0, 0}};
    s.vedu = hw_vedu_create("vedu", phys, 2, 0, cd, model_env(), 0);
    if (!s.vedu)
        return fail("model");
    for (unsigned i = 0; i < 2; i++) {
        hw_vedu_wire(s.vedu, i, sc, i, hw_regbank_find(sche, 4), i);
        hw_media_desc::core_ids ids;
        ids.idx_in_subsys = i;
        ids.idx_in_sche = i;
        ids.irq = 600 + i;
        d.core_at(hw_media_desc::VENC, 0, 0, ids, phys + i * HW_VEDU_STRIDE, HW_VEDU_STRIDE);
    }
    if (sim_of_load_string(d.text().c_str()) != 0)
        return fail("description");
    for (const char *m : {"kaspind", "zelbrin", "pessarn", "jelmark", "bostrel"})
        if (sim_module_load(m) != 0)
            return fail(m);
    s.vpu = (void **)table_of(QM_ID_VEDU);
    void **chnl = (void **)table_of(QM_ID_CHNL);
    // Core 0 taken from the scheduler and powered for the bench.
    chnl_ctx *ctx = ((decltype(&chnl_get_ctx_by_type))chnl[CHNL_GET_CTX_BY_TYPE])(0, 0);
    if (!ctx || ((decltype(&chnl_disable_vpu))chnl[CHNL_DISABLE_VPU])(ctx, 0) != 0)
        return fail("scheduler");
    ctx->vpus[0].ops.set_vpu_func(0, 1);
    s.enc = (void __iomem *)(uintptr_t)((u64(*)(u32))s.vpu[VPU_GET_REG_ADDR])(0);
    sim_task_desc td;
    td.comm = "bench_user";
    s.task = sim_task_create(td);
    sim_set_current(s.task);
    s.buf = (uint8_t *)aligned_alloc(4096, 4096);
    memset(s.buf, 0, 4096);
    sim_user_map(s.buf, 4096);
    int err = 0;
    s.venc = sim_open("/dev/venc", O_RDWR, &err);
    s.chr = sim_open("/dev/simtest_chr", O_RDWR, &err);
    if (!s.venc || !s.chr)
        return fail("open");
    return true;
}

Stack &stack()
{
    // Kept to the end of the process: the stack is not unloaded at exit.
    static Stack &s = *new Stack;
    static bool done = false;
    if (!done) {
        done = true;
        s.ok = load(s);
    }
    return s;
}

// The loaded stack, or null after marking the benchmark skipped.
Stack *ready(benchmark::State &state)
{
    Stack &s = stack();
    if (!s.ok)
        state.SkipWithError("stack not loaded");
    return s.ok ? &s : nullptr;
}

void BM_TileThroughSlots(benchmark::State &state)
{
    Stack *sp = ready(state);
    if (!sp)
        return;
    Stack &s = *sp;
    auto wtr = (void (*)(u32, void __iomem *, u32, u32, u32))s.vpu[VPU_REG_WRITE_THEN_READ];
    auto start = (u32(*)(u32, s32))s.vpu[VPU_START_VEDU];
    auto read_int = (u32(*)(u32))s.vpu[VPU_READ_INT];
    auto clear = (void (*)(u32))s.vpu[VPU_CLEAR_INT];
    auto record = (void (*)(u32, u32))s.vpu[VPU_UPDATE_INT_ERR_RECORD];
    u32 v = 0;
    for (auto _ : state) {
        for (u32 k = 0; k < 26; k++)
            wtr(0, s.enc, 0x200 + 4 * k, v + k, 0);
        start(0, 0);
        u32 st = read_int(0);
        clear(0);
        record(0, st);
        v++;
    }
}
BENCHMARK(BM_TileThroughSlots);

void BM_TilePlainAccess(benchmark::State &state)
{
    Stack *sp = ready(state);
    if (!sp)
        return;
    Stack &s = *sp;
    u8 __iomem *b = (u8 __iomem *)s.enc;
    u32 v = 0;
    for (auto _ : state) {
        for (u32 k = 0; k < 26; k++) {
            writel(v + k, b + 0x200 + 4 * k);
            benchmark::DoNotOptimize(readl(b + 0x200 + 4 * k));
        }
        writel(1, b + HW_VEDU_START);
        benchmark::DoNotOptimize(readl(b + HW_VEDU_RAW));
        writel(0xFFFFFFFFu, b + HW_VEDU_INT_CLR);
        v++;
    }
}
BENCHMARK(BM_TilePlainAccess);

void BM_RefusedVencIoctl(benchmark::State &state)
{
    Stack *sp = ready(state);
    if (!sp)
        return;
    Stack &s = *sp;
    sim_set_current(s.task);
    for (auto _ : state)
        benchmark::DoNotOptimize(sim_ioctl(s.venc, 0x0000452A, (unsigned long)s.buf));
}
BENCHMARK(BM_RefusedVencIoctl);

void BM_EmptyHandlerIoctl(benchmark::State &state)
{
    Stack *sp = ready(state);
    if (!sp)
        return;
    Stack &s = *sp;
    sim_set_current(s.task);
    for (auto _ : state)
        benchmark::DoNotOptimize(sim_ioctl(s.chr, _IO(SIMTEST_CHR_MAGIC, 99), (unsigned long)s.buf));
}
BENCHMARK(BM_EmptyHandlerIoctl);

}  // namespace
