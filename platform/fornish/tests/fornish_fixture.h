#pragma once
// Test side of the mailbox driver: the IPC block model wired to the kernel
// layer (its thread waits and raises lines through the layer), fixtures
// that describe blocks, and the module's exports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <hw/ipc_mailbox.h>
#include <hw/sysctrl.h>
#include <sim/kernel.h>

#include <asm/barrier.h>
#include <linux/jiffies.h>
#include <linux/ktime.h>
#include <linux/notifier.h>
#include <linux/sched.h>
#include <linux/wait.h>

#include "fornish.h"

// Wait queue shared by every model thread and the test's own waits. It is
// initialised statically: the model threads and the test call this first
// at the same time, and initialising it at run time could clear a thread
// already asleep on it from its count of sleepers.
inline wait_queue_head_t &fornish_model_wq()
{
    static DECLARE_WAIT_QUEUE_HEAD(wq);
    return wq;
}

inline hw_ipc_env fornish_model_env()
{
    hw_ipc_env env{};
    env.ctx = nullptr;
    env.raise = [](void *, unsigned line) { return sim_irq_raise(line); };
    env.wait = [](void *, bool (*pred)(void *), void *arg, uint64_t timeout_ns) {
        if (timeout_ns) {
            long j = (long)(timeout_ns / (NSEC_PER_SEC / HZ));
            wait_event_timeout(fornish_model_wq(), pred(arg), j > 0 ? j : 1);
        } else {
            wait_event(fornish_model_wq(), pred(arg));
        }
    };
    env.wake = [](void *) { wake_up_all(&fornish_model_wq()); };
    env.now_ns = [](void *) { return (uint64_t)ktime_get_ns(); };
    env.thread_enter = [](void *) { sim_time_hold(true); };
    env.thread_exit = [](void *) { sim_time_hold(false); };
    env.sev = [](void *) { sev(); };
    return env;
}

// Line numbers of the fixtures: block b of device d raises 100 + 10 d + b;
// a receive mailbox with des_bit k raises 100 + 10 d + (k mod 4) too.
#define FN_BLOCK_PHYS(d) (0xA0000000ULL + 0x100000ULL * (d))
#define FN_UNLOCK 0x1ACCE551U

// Receivers record what reached them, and in which context.
struct fn_rx_rec {
    struct notifier_block nb;
    std::atomic<int> calls{0};
    std::atomic<int> in_softirq{0};
    std::atomic<int> in_hardirq{0};
    u32 last[8] = {};
    std::atomic<bool> block{false};  // spins in the receiver until cleared
    std::atomic<bool> blocked{false};
};
inline int fn_rx_record(struct notifier_block *nb, unsigned long action, void *data)
{
    auto *r = container_of(nb, fn_rx_rec, nb);
    if (in_softirq() && !in_hardirq())
        r->in_softirq++;
    if (in_hardirq())
        r->in_hardirq++;
    if (action == 8 && data)
        memcpy(r->last, data, sizeof(r->last));
    r->blocked = r->block.load();
    while (r->block.load())
        cpu_relax();
    r->blocked = false;
    r->calls++;
    wake_up_all(&fornish_model_wq());
    return 0;
}

// Waits on the layer's clock (virtual time moves by itself while every
// thread is blocked) until cond holds; false once `ms` passed on that clock
// and a minute in real time. On a loaded machine the virtual clock can run
// through `ms` while a thread the event needs still waits for a CPU.
template <typename F>
inline bool fn_wait(F cond, unsigned ms = 20000)
{
    unsigned long deadline = jiffies + msecs_to_jiffies(ms);
    const auto real_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond()) {
        if (time_after(jiffies, deadline) && std::chrono::steady_clock::now() > real_deadline)
            return false;
        wait_event_timeout(fornish_model_wq(), cond(), 1);
    }
    return true;
}

// A committed fixture file of the mailbox driver's tests.
inline std::string fornish_fixture_text(const char *name)
{
    std::ifstream f(std::string(FORNISH_FIXTURES) + "/" + name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Models of both blocks of a device of the fixtures (12 and 8 mailboxes):
// ACPU bits 0..3 of block b raise 100 + 10 * dev + 4 * b + bit.
inline bool fornish_models_create(unsigned dev, hw_ipc_model *blk[2])
{
    for (unsigned b = 0; b < 2; b++) {
        blk[b] = hw_ipc_model_create(b ? "ipc_b1" : "ipc_b0", FN_BLOCK_PHYS(dev) + 0x10000ULL * b, b ? 8 : 12,
                                     FN_UNLOCK, fornish_model_env());
        if (!blk[b])
            return false;
        for (unsigned bit = 0; bit < 4; bit++)
            hw_ipc_set_cpu_line(blk[b], bit, 100 + 10 * dev + 4 * b + bit);
    }
    return true;
}
inline void fornish_models_destroy(hw_ipc_model *blk[2])
{
    for (unsigned b = 0; b < 2; b++) {
        hw_ipc_model_destroy(blk[b]);
        blk[b] = nullptr;
    }
}
