// Device queries beside their bare costs, in the same run:
// - 0x4D14 (device information) through "/dev/pellary_manager" at 1, 4
//   and 16 threads, beside a bare character device whose ioctl makes the
//   same two user copies of the 424-byte record;
// - a 4 MiB memory-window dump (slot 34) beside the endpoint's raw DMA copy
//   of the same 4 MiB into a coherent buffer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sim/kernel.h>
#include <sim/ksym.h>
#include <sim/pci.h>

#include <linux/ktime.h>
#include <linux/module.h>

#include <devdrv_interface.h>
#include <devdrv_pci_ids.h>
#include <hw/accel.h>
#include <hw/pci.h>

#include "bench_device.h"
#include "devdrv_info.h"

namespace {

const char *const kModules[] = {
    "tamsolt",      "brackwen", "grottel",          "wexlan",
    "yorbane",      "lindrove", "ravelund",         "polvarik",
    "plimsor",      "skelvin",  "crellin",          "corvesh",
    "sarnvik_host", "delmire",  "gornesh_devprobe", "bare_copy_node"};
constexpr uint32_t kDump = 0x400000;
constexpr uint64_t kWindow = 0x400000;  // the memory window at 4 MiB of device memory

// The memory window the dump reads, set before the device is probed.
void window(hw_accel *acc)
{
    uint64_t base = ACCEL_DEVMEM_BASE + kWindow;
    uint32_t size = kDump;
    hw_accel_ready_set(acc, 0x00, &base, 8);
    hw_accel_ready_set(acc, 0x8c, &size, 4);
}

struct Env {
    hw_accel *acc = nullptr;
    struct file *node = nullptr;
    struct file *bare = nullptr;
    bool ready = false;
    Env()
    {
        acc = bench_device::bring_up("devquery_bench", kModules, window, true);
        if (!acc)
            return;
        node = sim_open("/dev/pellary_manager", O_RDWR);
        bare = sim_open("/dev/bare_copy_node", O_RDWR);
        ready = node && bare;
    }
};
Env &env()
{
    static Env e;
    return e;
}

void devinfo(benchmark::State &state, bool bare)
{
    Env &e = env();
    if (!e.ready) {
        state.SkipWithError("the device did not come up");
        return;
    }
    std::vector<uint8_t> rec(424, 0);
    sim_user_map(rec.data(), rec.size());
    for (auto _ : state) {
        // The id at 4 is the device's.
        std::memset(rec.data() + 4, 0, 4);
        long rc = sim_ioctl(bare ? e.bare : e.node, 0x4D14, (unsigned long)rec.data());
        if (rc)
            state.SkipWithError("ioctl failed");
        benchmark::DoNotOptimize(rec.data());
    }
    sim_user_unmap(rec.data());
    state.SetItemsProcessed(state.iterations());
}

void BM_BareNodeTwoCopies(benchmark::State &state) { devinfo(state, true); }
void BM_DevinfoThroughTheNode(benchmark::State &state) { devinfo(state, false); }

void BM_RawDmaCopy(benchmark::State &state)
{
    Env &e = env();
    if (!e.ready) {
        state.SkipWithError("the device did not come up");
        return;
    }
    dma_addr_t dma = 0;
    struct device *dev = SIM_KSYM(devdrv_get_device)(0);
    void *buf = SIM_KSYM(devdrv_dma_alloc_coherent)(dev, kDump, &dma, GFP_KERNEL);
    if (!buf) {
        state.SkipWithError("no DMA buffer");
        return;
    }
    for (auto _ : state)
        if (SIM_KSYM(devdrv_dma_sync_copy)(0, 0, ACCEL_DEVMEM_BASE + kWindow, dma, kDump, DEVDRV_DMA_DEVICE_TO_HOST))
            state.SkipWithError("DMA failed");
    SIM_KSYM(devdrv_dma_free_coherent)(dev, kDump, buf, dma);
    state.SetBytesProcessed(state.iterations() * (int64_t)kDump);
}

void BM_WindowDump(benchmark::State &state)
{
    Env &e = env();
    if (!e.ready) {
        state.SkipWithError("the device did not come up");
        return;
    }
    std::vector<uint8_t> out(kDump);
    std::vector<uint8_t> req(312, 0);
    uint32_t size = kDump;
    uint64_t addr = (uint64_t)(uintptr_t)out.data();
    std::memcpy(req.data() + 4, &size, 4);
    std::memcpy(req.data() + 16, &addr, 8);
    sim_user_map(out.data(), out.size());
    sim_user_map(req.data(), req.size());
    for (auto _ : state)
        if (sim_ioctl(e.node, 0x4D22, (unsigned long)req.data()))
            state.SkipWithError("dump failed");
    sim_user_unmap(out.data());
    sim_user_unmap(req.data());
    state.SetBytesProcessed(state.iterations() * (int64_t)kDump);
}

BENCHMARK(BM_BareNodeTwoCopies)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(BM_DevinfoThroughTheNode)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(BM_RawDmaCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowDump)->Unit(benchmark::kMillisecond);

}  // namespace
