// lpm_devmng_prof_sample_syscnt_handle on a full ring (55 new entries every
// time), beside a plain copy of the 896-byte ring through the same window
// with the CRC of its 20-byte block.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include <hw/lp_sharemem.h>
#include <hw/regbank.h>
#include <linux/crc-itu-t.h>
#include <linux/io.h>
#include <linux/module.h>
#include <sim/kernel.h>

#include "belstrin.h"
#include "ilvaron.h"

namespace {

struct Env {
    hw_lp_sharemem *mem = nullptr;
    int (*sample)(prof_sample_para *) = nullptr;
    void __iomem *win = nullptr;
    // Counter value of the next ring entry. It only grows: with 55 slots the constructor's fill
    // writes 1 to 55 and the next one 56 to 110, so refilled entries are newer than those already
    // sampled.
    u64 next = 1;

    Env()
    {
        sim_reset();
        hw_regbank *chip = hw_regbank_create("chipinfo", BDCFG_CHIP_INFO_BASE, BDCFG_CHIP_INFO_SIZE);
        hw_regbank_poke32(chip, BDCFG_CHIP_INFO_OFFSET, (0x7262u << 4) | 1);
        mem = hw_lp_sharemem_create(0);
        sim_module_load("belstrin");
        sim_module_load("yorbane");
        sim_module_load("cadwenor", "dev_num=1");
        sim_of_load_string("/lpm\n    compatible = \"qlom,lpm_dev_manager\"\n");
        // Loaded last: its probe asks for the device count, looks up the chip and die query by
        // name and binds to the node loaded just above.
        if (mem == nullptr || sim_module_load("ilvaron") != 0)
            std::abort();
        sample = reinterpret_cast<int (*)(prof_sample_para *)>(__symbol_get("lpm_devmng_prof_sample_syscnt_handle"));
        win = ioremap(HW_LP_SHAREMEM_BASE + HW_LP_RING_OFF, HW_LP_RING_LEN);
        if (sample == nullptr || win == nullptr)
            std::abort();
        fill();
    }
    // The firmware turns the whole ring over.
    void fill()
    {
        for (u32 i = 0; i < HW_LP_RING_ENTRIES; i++, next++)
            hw_lp_ring_append(mem, next, (u32)next, 0);
    }
};

Env &env()
{
    // Built on the first call and shared by both benchmarks and main. It has no destructor, so
    // main gives back the mapping and the symbol.
    static Env e;
    return e;
}

void BM_SampleFullRing(benchmark::State &st)
{
    Env &e = env();
    std::vector<u8> out(LPM_SYSCNT_OUT_LEN);
    prof_sample_para p{};
    p.buff = out.data();
    p.buff_len = (u32)out.size();
    for (auto _ : st) {
        st.PauseTiming();
        // Refilled with the clock stopped. Without new entries the sampler would return 0 instead
        // of 888 and the run would be reported as failed.
        e.fill();
        st.ResumeTiming();
        if (e.sample(&p) != (int)LPM_SYSCNT_OUT_LEN)
            st.SkipWithError("sample failed");
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_SampleFullRing);

void BM_PlainCopyWithCrc(benchmark::State &st)
{
    Env &e = env();
    std::vector<u8> ring(HW_LP_RING_LEN);
    for (auto _ : st) {
        st.PauseTiming();
        e.fill();
        st.ResumeTiming();
        memcpy_fromio(ring.data(), e.win, ring.size());
        // Skips the 8-byte ring header: bytes 8 to 27 are entry 0 (16 bytes) and the first 4 bytes
        // of entry 1.
        u16 crc = crc_itu_t(0xFFFF, ring.data() + 8, 20);
        benchmark::DoNotOptimize(crc);
        benchmark::DoNotOptimize(ring.data());
    }
}
BENCHMARK(BM_PlainCopyWithCrc);

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Env &e = env();
    iounmap(e.win);
    // Drops the reference taken by __symbol_get, which has to go before the module is unloaded
    // below.
    __symbol_put("lpm_devmng_prof_sample_syscnt_handle");
    // Unloaded on a thread of its own: the main thread's thread-local lock
    // records are gone once exit runs.
    std::thread([] { sim_reset(); }).join();
    return 0;
}
