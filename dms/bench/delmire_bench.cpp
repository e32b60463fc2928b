// Benchmark: one exchange on a VF's message device (a common send the
// guest peer answers with the request's length) at 64 B, 4 KiB and 128 KiB
// with 1, 4 and 8 senders, beside a peer with the same hand-offs: the VF
// guest answers on the sender's own thread (its handler runs inside the
// doorbell write), so the peer makes the same copies on the sender's own
// thread too, per sender: the request in, the responder's copy out and its
// answer back (reached through a call, as the guest's handler is), the
// answer out. Compare the two at the same size and sender count, from the
// same run: exchange time / peer time.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <sim/kernel.h>
#include <sim/pci.h>

#include <linux/io.h>
#include <linux/module.h>
#include <linux/pci.h>

#include <devdrv_pci_ids.h>
#include <hw/accel.h>
#include <hw/accel_vf.h>
#include <hw/pci.h>
#include <hw/regbank.h>

#include <crellin.h>
#include <delmire.h>

#include "delmire_vf_accel.h"

namespace {

template <typename F>
F sym(const char *name)
{
    void *p = __symbol_get(name);
    if (p)
        __symbol_put(name);
    return reinterpret_cast<F>(p);
}
#define DM(fn) sym<decltype(&fn)>(#fn)

constexpr u32 kDevId = 0, kFid = 1;

int guest_answer(void *, unsigned, uint32_t, uint32_t, uint8_t *, uint32_t in, uint32_t, uint32_t *real)
{
    *real = in;
    return 0;
}

bool g_up;
std::once_flag g_once;
struct vmngh_unit g_unit;
u8 g_msix[64];

void bring_up()
{
    sim_reset();
    sim_time_set_mode(SIM_TIME_REAL);
    for (const char *m : {"tamsolt", "sarnvik_host", "crellin", "delmire"})
        if (sim_module_load(m))
            return;
    pci_dev *pf = nullptr;
    hw_accel *acc = delmire_test::vf_accel_create("accel-bench", 1, &pf);
    if (!acc)
        return;
    hw_pci_dev *hv = hw_pci_vf(hw_accel_pci(acc), 0);
    hw_accel_vf *guest = hw_accel_vf_attach(hv);
    pci_dev *vf = sim_pci_find(hv);
    if (!guest || !vf || pci_enable_device(vf))
        return;
    hw_accel_vf_set_handler(guest, guest_answer, nullptr);
    // The message window's access log is test instrumentation nobody reads
    // here; left on, every sender would queue on its lock.
    hw_regbank_log_set_enabled(hw_pci_bar_bank(hv, 0), false);
    g_unit.inject_handle = 1;
    g_unit.pdev = vf;
    g_unit.msg_base = pci_iomap(vf, 0, 0);
    g_unit.msix_info = g_msix;
    g_unit.dev_id = kDevId;
    g_unit.fid = kFid;
    if (!g_unit.msg_base || DM(crellin_attach_guest)(1, guest, 0) || DM(vmngh_init_vpc_msg)(&g_unit) ||
        DM(vmngh_prepare_msg_chan)(g_unit.msg_dev))
        return;
    sim_time_hold(false);
    atexit([] { std::thread([] { sim_reset(); }).join(); });
    g_up = true;
}

void BM_delmire_exchange(benchmark::State &state)
{
    std::call_once(g_once, bring_up);
    if (!g_up) {
        state.SkipWithError("the message device did not come up");
        return;
    }
    u32 len = (u32)state.range(0);
    std::vector<u8> buf(len, 1);
    auto send = DM(vmngh_common_msg_send);
    for (auto _ : state) {
        vmng_msg_tx_info tx{buf.data(), len, len, 0};
        if (send(kDevId, kFid, 1, &tx) || tx.real_out_len != len) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * len * 2);
}

// One area per sender, of the largest size, and the responder's copy.
struct inline_box {
    std::vector<u8> area = std::vector<u8>(128 * 1024);
    std::vector<u8> copy = std::vector<u8>(128 * 1024);
};

// The responder: takes the request out of the area and puts its answer back.
void respond(inline_box *b, u32 len)
{
    memcpy(b->copy.data(), b->area.data(), len);
    memcpy(b->area.data(), b->copy.data(), len);
}

// Called through a pointer the compiler cannot see through, as the guest's
// handler is reached through the device model.
void (*volatile g_responder)(inline_box *, u32) = respond;

inline_box g_boxes[8];

void BM_inline_copy_exchange(benchmark::State &state)
{
    inline_box &b = g_boxes[state.thread_index() % 8];
    u32 len = (u32)state.range(0);
    std::vector<u8> buf(len, 1);
    for (auto _ : state) {
        memcpy(b.area.data(), buf.data(), len);
        g_responder(&b, len);
        memcpy(buf.data(), b.area.data(), len);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * len * 2);
}

void sizes(benchmark::internal::Benchmark *b)
{
    for (int n : {64, 4096, 128 * 1024})
        b->Arg(n);
}

BENCHMARK(BM_delmire_exchange)->Apply(sizes)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_inline_copy_exchange)->Apply(sizes)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
