// kbox_log_write for records of 64 B to 64 KiB, beside a plain memcpy of the
// same sizes into the same area's data ring: the ratio of the two is the
// cost of the lock, the checks and the slot bookkeeping.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <hw/kbox.h>
#include <linux/module.h>
#include <sim/kernel.h>

#include "rimbolt.h"

namespace {

constexpr size_t kArea = 0x1000000;
constexpr u32 kRecord = 0x100000;  // a new record every MiB, so old ones recycle

struct Env {
    std::string dir;
    hw_regbank *bank = nullptr;
    int (*open)(u64) = nullptr;
    int (*write)(int, const char *, u32) = nullptr;

    Env()
    {
        char tmpl[] = "/tmp/rimbolt_bench.XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("TORVEL_ROOT", dir.c_str(), 1);
        sim_reset();
        bank = hw_kbox_area_create(HW_KBOX_BASE, kArea);
        sim_of_load_string("/kbox@40000000\n  compatible = \"os_kbox\"\n  reg = <0 0x40000000 0 0x1000000>\n");
        if (sim_module_load("rimbolt") != 0)
            abort();
        open = reinterpret_cast<int (*)(u64)>(__symbol_get("kbox_log_open"));
        write = reinterpret_cast<int (*)(int, const char *, u32)>(__symbol_get("kbox_log_write"));
        if (!open || !write)
            abort();
    }
    ~Env()
    {
        __symbol_put("kbox_log_open");
        __symbol_put("kbox_log_write");
        sim_reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Env &env()
{
    static Env e;
    return e;
}

void BM_KboxLogWrite(benchmark::State &state)
{
    Env &e = env();
    u32 len = (u32)state.range(0);
    std::vector<char> buf(len, 'k');
    u64 id = 1;
    int slot = e.open(id++);
    u32 in_record = 0;
    for (auto _ : state) {
        if (in_record + len > kRecord) {
            slot = e.open(id++);
            in_record = 0;
        }
        int n = e.write(slot, buf.data(), len);
        if (n != (int)len) {
            state.SkipWithError("kbox_log_write refused the record");
            break;
        }
        in_record += len;
    }
    state.SetBytesProcessed((int64_t)state.iterations() * len);
}

void BM_MemcpyIntoArea(benchmark::State &state)
{
    Env &e = env();
    u32 len = (u32)state.range(0);
    std::vector<char> buf(len, 'm');
    uint8_t *ring = hw_regbank_storage(e.bank) + KBOX_DATA_OFFSET;
    size_t ring_size = kArea - KBOX_DATA_OFFSET;
    size_t pos = 0;
    for (auto _ : state) {
        if (pos + len > ring_size)
            pos = 0;
        memcpy(ring + pos, buf.data(), len);
        benchmark::DoNotOptimize(ring + pos);
        pos += len;
    }
    state.SetBytesProcessed((int64_t)state.iterations() * len);
}

BENCHMARK(BM_KboxLogWrite)->RangeMultiplier(4)->Range(64, 64 << 10);
BENCHMARK(BM_MemcpyIntoArea)->RangeMultiplier(4)->Range(64, 64 << 10);

}  // namespace
