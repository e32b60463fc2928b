// Messages per second through rproc_xfer_async (queue, transmit thread,
// block model, remote peer) and fast_rproc_xfer_async (direct send), each
// beside a bare kfifo hand-off of pointers to a kernel thread of the same
// layer, in real time.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>

#include "fornish_fixture.h"

#include <linux/kallsyms.h>
#include <linux/kfifo.h>
#include <linux/kthread.h>
#include <linux/spinlock.h>

namespace {
struct Env {
    hw_ipc_model *blk[2] = {};
    decltype(&rproc_xfer_async) xfer = nullptr;
    decltype(&fast_rproc_xfer_async) fast = nullptr;
    Env()
    {
        sim_reset();
        sim_time_set_mode(SIM_TIME_REAL);
        fornish_models_create(0, blk);
        sim_module_load("sarnvik");
        sim_module_load("fornish");
        sim_of_load_string(fornish_fixture_text("ipc_dt_dev0.txt").c_str());
        xfer = (decltype(xfer))__symbol_get("rproc_xfer_async");
        fast = (decltype(fast))__symbol_get("fast_rproc_xfer_async");
    }
};
Env &env()
{
    static Env e;
    return e;
}

void BM_RprocXferAsync(benchmark::State &state)
{
    Env &e = env();
    u32 msg[2] = {1, 2};
    for (auto _ : state) {
        unsigned base = hw_ipc_peer_received(e.blk[0], 4);
        for (int i = 0; i < 256; i++)
            while (e.xfer(0, 12, msg, 2) == -ENOMEM)
                std::this_thread::yield();
        fn_wait([&] { return hw_ipc_peer_received(e.blk[0], 4) >= base + 256; }, 60000);
    }
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_RprocXferAsync)->UseRealTime();

void BM_FastRprocXferAsync(benchmark::State &state)
{
    Env &e = env();
    u32 msg[2] = {1, 2};
    for (auto _ : state) {
        unsigned base = hw_ipc_peer_received(e.blk[0], 5);
        for (int i = 0; i < 256; i++)
            e.fast(0, 13, msg, 2);
        fn_wait([&] { return hw_ipc_peer_received(e.blk[0], 5) >= base + 256; }, 60000);
    }
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_FastRprocXferAsync)->UseRealTime();

// The reference: pointers through a kfifo under a spin lock to a kernel
// thread woken on a wait queue.
struct Handoff {
    struct kfifo fifo;
    spinlock_t lock;
    wait_queue_head_t wq;
    std::atomic<long> done{0};
    bool stop = false;
};
int handoff_thread(void *data)
{
    auto *h = (Handoff *)data;
    while (!kthread_should_stop()) {
        wait_event_interruptible_timeout(h->wq, kfifo_len(&h->fifo) > 0 || smp_load_acquire(&h->stop), 1);
        for (;;) {
            void *p;
            unsigned long flags;
            spin_lock_irqsave(&h->lock, flags);
            unsigned got = kfifo_out(&h->fifo, (unsigned char *)&p, sizeof(p));
            spin_unlock_irqrestore(&h->lock, flags);
            if (got != sizeof(p))
                break;
            h->done++;
        }
    }
    return 0;
}
void BM_KfifoHandoff(benchmark::State &state)
{
    env();
    static Handoff h;
    static struct task_struct *t = nullptr;
    if (!t) {
        kfifo_alloc(&h.fifo, 2048, GFP_KERNEL);
        spin_lock_init(&h.lock);
        init_waitqueue_head(&h.wq);
        t = kthread_run(handoff_thread, &h, "handoff");
    }
    for (auto _ : state) {
        long base = h.done.load();
        for (int i = 0; i < 256; i++) {
            void *p = &h;
            for (;;) {
                unsigned long flags;
                spin_lock_irqsave(&h.lock, flags);
                unsigned put = kfifo_avail(&h.fifo) >= sizeof(p) ? kfifo_in(&h.fifo, (unsigned char *)&p, sizeof(p)) : 0;
                spin_unlock_irqrestore(&h.lock, flags);
                wake_up_interruptible(&h.wq);
                if (put)
                    break;
                std::this_thread::yield();
            }
        }
        while (h.done.load() < base + 256)
            std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_KfifoHandoff)->UseRealTime();
}  // namespace
