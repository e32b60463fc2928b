// A message round trip over the link beside a bare kfifo-and-wait-queue
// ping-pong between two kernel threads of the layer, and a DMA copy
// through the engine beside memcpy of the same bytes, in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <sim/kernel.h>
#include <sim/pci.h>

#include <linux/dma-mapping.h>
#include <linux/kfifo.h>
#include <linux/kthread.h>
#include <linux/module.h>
#include <linux/pci.h>
#include <linux/wait.h>

#include <devdrv_pci_ids.h>
#include <hw/accel.h>
#include <hw/pci.h>

#include "devdrv_interface.h"

namespace {

const int kRounds = 1000;

uint64_t layer_clock() { return ktime_get_ns(); }

template <typename F>
F sym(const char *name)
{
    void *p = __symbol_get(name);
    if (p)
        __symbol_put(name);
    return reinterpret_cast<F>(p);
}

struct Env {
    hw_accel *acc = nullptr;
    decltype(&devdrv_common_msg_send) send = nullptr;
    decltype(&devdrv_dma_sync_copy) copy = nullptr;
    struct device *dev = nullptr;
    Env()
    {
        sim_reset();
        sim_time_set_mode(SIM_TIME_REAL);
        sim_module_load("lindrove", "");
        sim_module_load("lindrove_peer", "");
        hw_accel_config c{};
        c.name = "bench";
        c.device = DEVDRV_PCI_DEVICE_PF_A;
        c.chip_type = DEVDRV_CHIP_TYPE_A;
        c.num_devs = 1;
        c.osc_freq_hz = 100000000;
        c.clock_ns = layer_clock;
        acc = hw_accel_create(&c);
        sim_pci_add(hw_accel_pci(acc));
        send = sym<decltype(&devdrv_common_msg_send)>("devdrv_common_msg_send");
        copy = sym<decltype(&devdrv_dma_sync_copy)>("devdrv_dma_sync_copy");
        dev = sym<decltype(&devdrv_get_device)>("devdrv_get_device")(0);
    }
};
Env &env()
{
    static Env e;
    return e;
}

void BM_MessageRoundTrip(benchmark::State &state)
{
    Env &e = env();
    std::vector<uint8_t> m(512);
    for (auto _ : state) {
        for (int i = 0; i < kRounds; i++) {
            std::memset(m.data(), 0, 20);
            uint32_t id = 27, len = 0;
            std::memcpy(m.data() + 4, &id, 4);
            if (e.send(0, m.data(), 512, 512, &len, DEVDRV_COMMON_MSG_DEVMNG))
                state.SkipWithError("send failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * kRounds);
}
BENCHMARK(BM_MessageRoundTrip)->Unit(benchmark::kMicrosecond);

// Two kernel threads pass a 512-byte message back and forth through two
// kfifos, each side waking the other's wait queue.
struct PingPong {
    DECLARE_KFIFO(to_pong, u8, 1024);
    DECLARE_KFIFO(to_ping, u8, 1024);
    wait_queue_head_t pong_wq, ping_wq, done_wq;
    int rounds = 0;
    bool done = false;
};

int pong_fn(void *data)
{
    PingPong *p = (PingPong *)data;
    u8 buf[512];
    for (int i = 0; i < p->rounds; i++) {
        wait_event(p->pong_wq, kfifo_len(&p->to_pong) >= sizeof(buf));
        kfifo_out(&p->to_pong, buf, sizeof(buf));
        kfifo_in(&p->to_ping, buf, sizeof(buf));
        wake_up(&p->ping_wq);
    }
    return 0;
}

int ping_fn(void *data)
{
    PingPong *p = (PingPong *)data;
    u8 buf[512] = {1};
    for (int i = 0; i < p->rounds; i++) {
        kfifo_in(&p->to_pong, buf, sizeof(buf));
        wake_up(&p->pong_wq);
        wait_event(p->ping_wq, kfifo_len(&p->to_ping) >= sizeof(buf));
        kfifo_out(&p->to_ping, buf, sizeof(buf));
    }
    __atomic_store_n(&p->done, true, __ATOMIC_RELEASE);
    wake_up(&p->done_wq);
    return 0;
}

void BM_KfifoPingPong(benchmark::State &state)
{
    env();
    for (auto _ : state) {
        PingPong *p = new PingPong();
        INIT_KFIFO(p->to_pong);
        INIT_KFIFO(p->to_ping);
        init_waitqueue_head(&p->pong_wq);
        init_waitqueue_head(&p->ping_wq);
        init_waitqueue_head(&p->done_wq);
        p->rounds = kRounds;
        kthread_run(pong_fn, p, "bench-pong");
        kthread_run(ping_fn, p, "bench-ping");
        wait_event(p->done_wq, __atomic_load_n(&p->done, __ATOMIC_ACQUIRE));
        state.PauseTiming();
        sim_run_pending();
        delete p;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRounds);
}
BENCHMARK(BM_KfifoPingPong)->Unit(benchmark::kMicrosecond);

void BM_DmaSyncCopy(benchmark::State &state)
{
    Env &e = env();
    uint32_t size = (uint32_t)state.range(0);
    dma_addr_t dma;
    void *buf = dma_alloc_coherent(e.dev, size, &dma, GFP_KERNEL);
    hw_accel_fill_pattern(e.acc, ACCEL_REGION_FREE, size, 1);
    for (auto _ : state)
        if (e.copy(0, 0, ACCEL_DEVMEM_BASE + ACCEL_REGION_FREE, dma, size, DEVDRV_DMA_DEVICE_TO_HOST))
            state.SkipWithError("copy failed");
    state.SetBytesProcessed(state.iterations() * size);
    dma_free_coherent(e.dev, size, buf, dma);
}
BENCHMARK(BM_DmaSyncCopy)->Arg(4 << 10)->Arg(64 << 10)->Arg(4 << 20);

void BM_Memcpy(benchmark::State &state)
{
    size_t size = (size_t)state.range(0);
    std::vector<uint8_t> src(size, 7), dst(size);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), size);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)size);
}
BENCHMARK(BM_Memcpy)->Arg(4 << 10)->Arg(64 << 10)->Arg(4 << 20);

}  // namespace
