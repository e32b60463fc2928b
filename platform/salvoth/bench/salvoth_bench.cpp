// memory_ddr_prof_sample for 24 channels and two events, beside a plain loop
// that reads the same counters through the same register model.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "salvoth_stack.h"

#include <hw/ddrc.h>
#include <hw/regbank.h>
#include <linux/io.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <sim/kernel.h>

namespace {

struct ProfArg {
    u32 dev_id;
    u32 reserved0;
    u32 *cfg;
    u32 cfg_size;
    u32 reserved1;
    u8 *buf;
    u32 buf_len;
};

struct Env {
    std::string dir;
    salvoth_test::salvoth_stack stack;
    hw_ddrc *ddrc = nullptr;
    int (*init)(ProfArg *) = nullptr;
    int (*sample)(ProfArg *) = nullptr;
    void __iomem *win[24] = {};

    Env()
    {
        char tmpl[] = "/tmp/salvoth_bench.XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("TORVEL_ROOT", dir.c_str(), 1);
        sim_reset();
        if (!stack.up(2))
            std::abort();
        ddrc = hw_ddrc_create(4, 0xffffff, ktime_get_ns);
        for (u32 d = 0; d < 2; d++)
            hw_regbank_create("ddr_info", 0xc6f13c00ULL + d * 0x8000000000ULL, 128);
        for (u32 ch = 0; ch < 24; ch++)
            for (u32 dir = 0; dir < 2; dir++)
                hw_ddrc_set_traffic(ddrc, 0, ch, dir, 0, 1000);
        sim_module_load("fendrell");
        sim_module_load("cadwenor", "dev_num=2");
        sim_module_load("svm_owner");
        if (ddrc == nullptr || sim_module_load("salvoth") != 0)
            std::abort();
        init = reinterpret_cast<int (*)(ProfArg *)>(__symbol_get("memory_ddr_prof_init_user_cfg"));
        sample = reinterpret_cast<int (*)(ProfArg *)>(__symbol_get("memory_ddr_prof_sample"));
        u32 cfg[5] = {100, 0xffffffff, 2, 0, 1};
        ProfArg a{0, 0, cfg, 20, 0, nullptr, 0};
        if (init == nullptr || sample == nullptr || init(&a) != 0)
            std::abort();
        for (u32 ch = 0; ch < 24; ch++)
            win[ch] = ioremap(hw_ddrc_chan_base(ch), 0x1000);
        sim_dynamic_debug(false);  // the per-channel debug lines are not what is measured
    }
    // Stops the modules before the layer's own statics go at exit, on a
    // thread of its own: the main thread's lock records are gone by then.
    ~Env()
    {
        std::thread([this] {
            for (u32 ch = 0; ch < 24; ch++)
                iounmap(win[ch]);
            sim_run_pending();
            sim_module_unload_all();
            stack.down();
            hw_ddrc_destroy(ddrc);
            sim_reset();
        }).join();
    }
};

Env &env()
{
    static Env e;
    return e;
}

void BM_ProfSample24x2(benchmark::State &st)
{
    Env &e = env();
    std::vector<u8> buf(1024);
    ProfArg a{0, 0, nullptr, 0, 0, buf.data(), (u32)buf.size()};
    for (auto _ : st) {
        if (e.sample(&a) != 960)
            st.SkipWithError("sample failed");
        benchmark::DoNotOptimize(buf.data());
    }
}
BENCHMARK(BM_ProfSample24x2);

// The four counters of every channel read once, as a snapshot reads them.
void BM_PlainCounterLoop24(benchmark::State &st)
{
    Env &e = env();
    static const u32 regs[4] = {0x94c, 0x948, 0x958, 0x95c};
    for (auto _ : st) {
        u64 sum = 0;
        for (u32 ch = 0; ch < 24; ch++)
            for (u32 r : regs)
                sum += readl((u8 __iomem *)e.win[ch] + r);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_PlainCounterLoop24);

}  // namespace
