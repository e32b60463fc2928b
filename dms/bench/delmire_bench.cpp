// Benchmark: one exchange on a VF's message device (a common send the
// guest peer answers with the request's length) at 64 B, 4 KiB and 128 KiB
// with 1, 4 and 8 senders, beside a futex-signalled shared-memory mailbox
// per sender making the same copies: the request in, the responder's copy
// out and its answer back, the answer out. Compare the two at the same
// size and sender count, from the same run.
#include <benchmark/benchmark.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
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

// One mailbox per sender: an area of the largest size and its responder.
struct mailbox {
    std::atomic<u32> word{0};  // 0 idle, 1 posted, 2 answered, 3 stop
    std::vector<u8> area = std::vector<u8>(128 * 1024);
    u32 len = 0;
    std::thread responder;
};

long futex(std::atomic<u32> *w, int op, u32 v)
{
    return syscall(SYS_futex, reinterpret_cast<u32 *>(w), op, v, nullptr, nullptr, 0);
}

void wait_not(std::atomic<u32> &w, u32 v)
{
    while (w.load(std::memory_order_acquire) == v)
        futex(&w, FUTEX_WAIT_PRIVATE, v);
}

void respond(mailbox *m)
{
    std::vector<u8> copy(m->area.size());
    for (;;) {
        wait_not(m->word, 0);
        u32 w = m->word.load(std::memory_order_acquire);
        if (w == 3)
            return;
        if (w != 1)
            continue;
        memcpy(copy.data(), m->area.data(), m->len);
        memcpy(m->area.data(), copy.data(), m->len);
        m->word.store(2, std::memory_order_release);
        futex(&m->word, FUTEX_WAKE_PRIVATE, 1);
    }
}

mailbox g_boxes[8];
std::once_flag g_box_once;

void BM_mailbox_exchange(benchmark::State &state)
{
    std::call_once(g_box_once, [] {
        for (auto &b : g_boxes)
            b.responder = std::thread(respond, &b);
        atexit([] {
            for (auto &b : g_boxes) {
                b.word.store(3, std::memory_order_release);
                futex(&b.word, FUTEX_WAKE_PRIVATE, 1);
                b.responder.join();
            }
        });
    });
    mailbox &m = g_boxes[state.thread_index() % 8];
    u32 len = (u32)state.range(0);
    std::vector<u8> buf(len, 1);
    for (auto _ : state) {
        memcpy(m.area.data(), buf.data(), len);
        m.len = len;
        m.word.store(1, std::memory_order_release);
        futex(&m.word, FUTEX_WAKE_PRIVATE, 1);
        wait_not(m.word, 1);
        memcpy(buf.data(), m.area.data(), len);
        m.word.store(0, std::memory_order_release);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * len * 2);
}

void sizes(benchmark::internal::Benchmark *b)
{
    for (int n : {64, 4096, 128 * 1024})
        b->Arg(n);
}

BENCHMARK(BM_delmire_exchange)->Apply(sizes)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_mailbox_exchange)->Apply(sizes)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
