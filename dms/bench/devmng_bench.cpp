// A device message dispatched by the device manager and answered, and a
// message-9 query on a ready device's queue, beside the bare round trip of
// the link (a host message on the common channel answered by the
// firmware), in the same run. The ratios to the bare round trip are the
// device manager's cost. The link copies a request into the device's slot
// word by word, so its cost grows with the request's length: the bare
// round trip runs with the 512-byte frame of a device message and with the
// 52 bytes of a message-9 query, and each is compared with its own size.
// On a shared machine the figures depend on when each benchmark runs (the
// devices' start-up work still runs during the first one): take them with
// --benchmark_enable_random_interleaving=true --benchmark_repetitions=4
// and compare the medians.
#include <benchmark/benchmark.h>

#include <cstdio>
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

const int kRounds = 200;
const char *const kModules[] = {
    "tamsolt",  "brackwen", "grottel",      "wexlan",  "yorbane",
    "lindrove", "ravelund", "polvarik",     "plimsor", "skelvin",
    "crellin",  "corvesh",  "sarnvik_host", "delmire", "gornesh_devprobe"};

struct Env {
    hw_accel *acc = nullptr;
    bool ready = false;
    Env()
    {
        acc = bench_device::bring_up("devmng_bench", kModules);
        ready = acc != nullptr;
    }
};
Env &env()
{
    static Env e;
    return e;
}

void BM_BareRoundTrip(benchmark::State &state)
{
    Env &e = env();
    if (!e.ready) {
        state.SkipWithError("the device did not come up");
        return;
    }
    auto send = SIM_KSYM(devdrv_common_msg_send);
    const u32 in_len = (u32)state.range(0);
    std::vector<uint8_t> m(512);
    for (auto _ : state)
        for (int i = 0; i < kRounds; i++) {
            std::memset(m.data(), 0, 20);
            uint32_t id = 27, len = 0;
            std::memcpy(m.data() + 4, &id, 4);
            if (send(0, m.data(), in_len, 512, &len, DEVDRV_COMMON_MSG_DEVMNG))
                state.SkipWithError("send failed");
        }
    state.SetItemsProcessed(state.iterations() * kRounds);
}

// The firmware posts a suspend message; the device manager dispatches it
// through its table, answers it, and the firmware sees the answer.
void BM_DeviceMessageDispatchedAndAnswered(benchmark::State &state)
{
    Env &e = env();
    if (!e.ready) {
        state.SkipWithError("the device did not come up");
        return;
    }
    for (auto _ : state)
        for (int i = 0; i < kRounds; i++) {
            uint32_t seq = hw_accel_send(e.acc, 3, nullptr, 0);
            hw_accel_d2h_record r{};
            while (!hw_accel_d2h_get(e.acc, seq, &r) || !r.answered)
                std::this_thread::yield();
        }
    state.SetItemsProcessed(state.iterations() * kRounds);
}

// A message-9 (device information) query on the device's queue.
void BM_Message9Query(benchmark::State &state)
{
    Env &e = env();
    if (!e.ready) {
        state.SkipWithError("the device did not come up");
        return;
    }
    auto send = SIM_KSYM(devdrv_agent_sync_msg_send);
    struct devdrv_manager_msg_info msg;
    for (auto _ : state)
        for (int i = 0; i < kRounds; i++) {
            u32 out = 0;
            memset(&msg, 0, sizeof(msg));
            msg.header.msg_id = 9;
            msg.header.valid = DEVDRV_MANAGER_MSG_VALID;
            msg.header.result = DEVDRV_MANAGER_MSG_INVALID_RESULT;
            if (send(0, &msg, 32, &out))
                state.SkipWithError("query failed");
        }
    state.SetItemsProcessed(state.iterations() * kRounds);
}

BENCHMARK(BM_BareRoundTrip)->Arg(512)->Arg(52)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeviceMessageDispatchedAndAnswered)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Message9Query)->Unit(benchmark::kMicrosecond);

}  // namespace
