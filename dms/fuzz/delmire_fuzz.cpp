// Fuzzes what a guest can put before the host over a virtual function's
// message device:
//   mode 0  any descriptor (status, lengths, opcodes) and payload in any
//           receive channel's area, then a doorbell of any number, then
//           the descriptor changed again before the receive task runs
//   mode 1  any answer word to the channel-group announcements (the groups
//           are released and set up again)
//   mode 2  any final status, answer length and answer of the guest to a
//           host send of any length on any group
// The areas next to the one written are canary-filled and checked after
// every input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <sim/kernel.h>
#include <sim/ksym.h>
#include <sim/pci.h>

#include <linux/io.h>
#include <linux/pci.h>

#include <devdrv_pci_ids.h>
#include <hw/accel.h>
#include <hw/accel_vf.h>
#include <hw/pci.h>

#include <crellin.h>

#include "delmire_vf_accel.h"
#include "fuzz_devices.h"
#include "vmng_msg.h"

namespace {

const char *const kModules[] = {"tamsolt", "sarnvik_host", "crellin", "delmire"};
const u8 kCanary = 0x5A;
constexpr u32 kDevId = 1, kFid = 1;

bool g_ready;
hw_accel *g_acc;
hw_accel_vf *g_guest;
u8 __iomem *g_win;
struct vmngh_unit g_unit;
u8 g_msix[64];

// What the guest answers to host requests in mode 2.
struct {
    int rc;
    u32 real;
    u8 fill;
} g_answer;

int guest_fn(void *, unsigned, uint32_t, uint32_t, uint8_t *payload, uint32_t in, uint32_t out, uint32_t *real)
{
    u32 n = g_answer.real < out ? g_answer.real : out;
    memset(payload, g_answer.fill, n);
    (void)in;
    *real = g_answer.real;
    return g_answer.rc;
}

// Host clients: answer with up to the length the request's first byte
// asks for, or fail, as the request says.
int host_client(u32, u32, struct vmng_msg_rx_info *info)
{
    u8 *p = static_cast<u8 *>(info->data);
    u32 want = info->in_data_len ? p[0] * 531u : 0;
    if (info->in_data_len > 1 && p[1] == 0xEE)
        return p[2] & 1 ? -ENOSYS : -EIO;
    u32 n = want < info->out_data_len ? want : info->out_data_len;
    memset(p, 0x77, n);
    *info->real_out_len = want;
    return 0;
}

u8 __iomem *host_rx(unsigned c) { return g_win + (size_t)c * ACCEL_VF_PAIR_BYTES; }
u8 __iomem *host_tx(unsigned c) { return host_rx(c) + ACCEL_VF_AREA_BYTES; }

void fill(u8 __iomem *area, u8 v)
{
    static std::vector<u8> buf(ACCEL_VF_AREA_BYTES);
    memset(buf.data(), v, buf.size());
    memcpy_toio(area, buf.data(), buf.size());
}

void check(u8 __iomem *area, const char *what)
{
    static std::vector<u8> buf(ACCEL_VF_AREA_BYTES);
    memcpy_fromio(buf.data(), area, buf.size());
    for (size_t i = 0; i < buf.size(); i++)
        if (buf[i] != kCanary) {
            fprintf(stderr, "delmire_fuzz: the host wrote %s at byte %zu\n", what, i);
            abort();
        }
}

bool setup()
{
    if (!fuzz_devices::begin("delmire_fuzz") || !fuzz_devices::load_modules("delmire_fuzz", kModules))
        return false;
    pci_dev *pf = nullptr;
    g_acc = delmire_test::vf_accel_create("accel-fuzz", 1, &pf);
    if (!g_acc)
        return false;
    hw_pci_dev *hv = hw_pci_vf(hw_accel_pci(g_acc), 0);
    g_guest = hw_accel_vf_attach(hv);
    pci_dev *vf = sim_pci_find(hv);
    if (!g_guest || !vf || pci_enable_device(vf))
        return false;
    hw_accel_vf_set_handler(g_guest, guest_fn, nullptr);
    g_win = (u8 __iomem *)pci_iomap(vf, 0, 0);
    g_unit.inject_handle = 0x77;
    g_unit.pdev = vf;
    g_unit.msg_base = g_win;
    u32 off = 2;
    memcpy(g_msix + VMNGH_MSIX_OFFSET_AT, &off, 4);
    g_unit.msix_info = g_msix;
    g_unit.dev_id = kDevId;
    g_unit.fid = kFid;
    if (!g_win || SIM_KSYM(crellin_attach_guest)(g_unit.inject_handle, g_guest, off) ||
        SIM_KSYM(vmngh_init_vpc_msg)(&g_unit) || SIM_KSYM(vmngh_prepare_msg_chan)(g_unit.msg_dev))
        return false;
    static vmngh_common_msg_client cc[VMNG_COMMON_TYPE_NUM];
    for (u32 t = 1; t < VMNG_COMMON_TYPE_NUM; t++) {
        cc[t] = {t, 0, host_client};
        SIM_KSYM(vmngh_register_common_msg_client)(kDevId, kFid, &cc[t]);
    }
    SIM_KSYM(vmngh_register_extended_common_msg_client)(g_unit.msg_dev);
    static vmngh_vpc_client vc[VMNG_VPC_TYPE_NUM];
    for (u32 t = 0; t < VMNG_VPC_TYPE_NUM; t++) {
        vc[t] = {t, 0, host_client};
        SIM_KSYM(vmngh_vpc_register_client)(kDevId, kFid, &vc[t]);
    }
    return true;
}

u32 word(const uint8_t *&p, size_t &n)
{
    u32 v = 0;
    size_t k = n < 4 ? n : 4;
    memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
}

// Lengths near the bounds are the interesting ones.
u32 length(u32 raw)
{
    switch (raw & 3) {
    case 0:
        return raw >> 2 & 0xFF;
    case 1:
        return VMNG_MSG_DATA_LEN_MAX - 1 + (raw >> 2 & 3);
    case 2:
        return raw >> 2 & 0xFFFF;
    default:
        return raw;
    }
}

void window_after_doorbell(u8 sel, const uint8_t *p, size_t n)
{
    unsigned c = sel % ACCEL_VF_PAIRS;
    u8 __iomem *d = host_rx(c);
    fill(host_tx(c), kCanary);
    if (c + 1 < ACCEL_VF_PAIRS)
        fill(host_rx(c + 1), kCanary);
    u32 st = word(p, n), in = length(word(p, n)), out = length(word(p, n));
    u32 a = word(p, n) % 16, b = word(p, n) % 8;
    u32 db = word(p, n);
    writel(in, d + ACCEL_VF_DESC_IN_LEN);
    writel(out, d + ACCEL_VF_DESC_OUT_LEN);
    writel(0, d + ACCEL_VF_DESC_REAL_OUT);
    writel(a, d + ACCEL_VF_DESC_OPCODE_A);
    writel(b, d + ACCEL_VF_DESC_OPCODE_B);
    size_t pay = n < 4096 ? n : 4096;
    memcpy_toio(d + ACCEL_VF_DESC_BYTES, p, pay);
    writel(st & 1 ? ACCEL_VF_ST_POSTED : st, d + ACCEL_VF_DESC_STATUS);
    SIM_KSYM(vmngh_msg_db_hanlder)(g_unit.msg_dev, db & 0x100 ? db : c + 1);
    if (db & 0x200) {
        // The guest changes its lengths behind the doorbell.
        writel(length(db >> 10), d + ACCEL_VF_DESC_IN_LEN);
        writel(length(st >> 8), d + ACCEL_VF_DESC_OUT_LEN);
    }
    sim_run_pending();
    check(host_tx(c), "over the pair's transmit area");
    if (c + 1 < ACCEL_VF_PAIRS)
        check(host_rx(c + 1), "into the next pair");
    writel(0, d + ACCEL_VF_DESC_STATUS);
}

void announcement(const uint8_t *p, size_t n)
{
    u32 w = word(p, n);
    hw_accel_vf_set_announce_word(g_guest, w & 1 ? ACCEL_VF_ANNOUNCE_OK : w);
    SIM_KSYM(vmngh_unprepare_msg_chan)(g_unit.msg_dev);
    SIM_KSYM(vmngh_prepare_msg_chan)(g_unit.msg_dev);
    hw_accel_vf_set_announce_word(g_guest, ACCEL_VF_ANNOUNCE_OK);
    if (g_unit.msg_dev->clusters[1].status != VMNG_CLUSTER_READY)
        SIM_KSYM(vmngh_prepare_msg_chan)(g_unit.msg_dev);
}

void guest_answer(u8 sel, const uint8_t *p, size_t n)
{
    static const int rcs[] = {0, 0, -ENOSYS, -EIO};
    u32 w = word(p, n);
    g_answer.rc = rcs[w & 3];
    g_answer.real = length(word(p, n));
    g_answer.fill = (u8)(w >> 8);
    u32 in = length(word(p, n)) % (VMNG_MSG_DATA_LEN_MAX + 2);
    u32 out = length(word(p, n)) % (VMNG_MSG_DATA_LEN_MAX + 2);
    // Exactly the room the send is given, so that a write past it shows.
    std::vector<u8> buf(in > out ? in : out);
    vmng_msg_tx_info tx{buf.empty() ? nullptr : buf.data(), in, out, 0};
    if (sel & 1)
        SIM_KSYM(vmngh_common_msg_send)(kDevId, kFid, sel % 6, &tx);
    else
        SIM_KSYM(vmngh_vpc_msg_send)(kDevId, kFid, sel % 11, &tx, (w & 0x10000) ? -1 : 20000);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_ready = setup();
    // The modules and the layer go before the process does.
    atexit([] { std::thread([] { sim_reset(); }).join(); });
    if (!g_ready)
        fprintf(stderr, "delmire_fuzz: the message device did not come up\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!g_ready || size < 2)
        return 0;
    u8 mode = data[0] % 3;
    switch (mode) {
    case 0:
        window_after_doorbell(data[1], data + 2, size - 2);
        break;
    case 1:
        announcement(data + 2, size - 2);
        break;
    default:
        guest_answer(data[1], data + 2, size - 2);
        break;
    }
    return 0;
}
