// Fuzzes the process-sign and basic-information inputs over two model
// devices brought to ready:
//   mode 0  message 14 (host-process check) with any device id, host pid,
//           mark and length, after some processes fetched their signs
//   mode 1  the sign ioctl from a new or known process, any user length
//   mode 2  a basic-information, chip, topology or oscillator feature row with
//           any input and output lengths and bytes
//   mode 3  message 31 (the peer's bind and unbind) with any payload
//   mode 4  the bind or the query ioctl from a known process with any
//           record and user length, the pids often those of known processes
//   mode 5  the release of an exiting process
//   mode 6  message 23 (a device's exception) with any device id, mark and
//           record, then the record applied to the event store and the
//           store read back with any count
//   mode 7  a forwarded feature row with any input and output lengths,
//           the device's answer of any length and status
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <sim/kernel.h>
#include <sim/ksym.h>
#include <sim/pci.h>

#include <fcntl.h>
#include <linux/ktime.h>
#include <linux/module.h>

#include <devdrv_interface.h>
#include <devdrv_pci_ids.h>
#include <grottel.h>
#include <hw/accel.h>
#include <hw/pci.h>

#include "fuzz_devices.h"

#include "device_probe.h"
#include "devproc_hooks.h"
#include "dms_event_adapt.h"
#include "ravelund.h"
#include "yorbane.h"

namespace {

const char *const kModules[] = {
    "tamsolt",  "brackwen", "grottel",      "wexlan",  "yorbane",
    "lindrove", "ravelund", "polvarik",     "plimsor", "skelvin",
    "crellin",  "corvesh",  "sarnvik_host", "delmire", "gornesh_devproc"};
constexpr int kDevs = 2;
constexpr unsigned kSignCmd = ('M' << 8) | 112;
constexpr unsigned kBindCmd = ('M' << 8) | 149;
constexpr unsigned kQueryCmd = ('M' << 8) | 165;

struct Row {
    u32 main, sub;
};
const Row kRows[] = {{0x45, 0x7},  {0x45, 0x1D}, {0x45, 0xF},  {0x6003B, 0},
                     {0x45, 0xE},  {0x45, 0x16}, {0x45, 0x17}, {0x45, 0x18}};

bool g_ready;
hw_accel *g_acc[kDevs];
struct file *g_file;
std::vector<struct task_struct *> g_tasks;

bool setup()
{
    if (!fuzz_devices::begin("devproc_fuzz") || !fuzz_devices::make_accels(g_acc, kDevs) ||
        !fuzz_devices::load_modules("devproc_fuzz", kModules))
        return false;
    if (!fuzz_devices::plug_in(g_acc, kDevs))
        return false;
    g_file = sim_open("/dev/pellary_manager", O_RDWR);
    if (!g_file)
        return false;
    // Eight host processes, children of the first, half of which hold a
    // sign; all are initialised for the device manager, so binds never wait.
    for (int i = 0; i < 8; i++) {
        sim_task_desc d;
        d.parent = i ? g_tasks[0] : nullptr;
        g_tasks.push_back(sim_task_create(d));
        SIM_KSYM(ravelund_set_pid_init)(g_tasks.back()->tgid, "DEVMNG", true);
        if (i % 2 == 0) {
            static uint8_t rec[60];
            sim_set_current(g_tasks.back());
            sim_user_map(rec, sizeof(rec));
            sim_ioctl(g_file, kSignCmd, (unsigned long)rec);
            sim_set_current(nullptr);
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_ready = setup();
    atexit([] { std::thread([] { sim_reset(); }).join(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static uint8_t m[1024];
    static uint8_t out[1024];
    if (!g_ready || size < 4)
        return 0;
    const uint8_t *p = data + 4;
    size_t n = size - 4;
    u32 len = 0;
    switch (data[0] % 8) {
    case 0: {
        // A host pid of a known process or any number.
        memset(m, 0, sizeof(m));
        memcpy(m, p, n < sizeof(m) ? n : sizeof(m));
        u32 id = 14;
        memcpy(m + 4, &id, 4);
        if (data[1] & 1) {
            u32 pid = (u32)g_tasks[data[2] % g_tasks.size()]->tgid;
            memcpy(m + 20, &pid, 4);
        }
        u32 in_len = data[3] & 0x80 ? 1024 : 500 + data[3] % 24;
        SIM_KSYM(gdev_rx_common)(data[1] % 66, m, in_len, 1024, &len);
        break;
    }
    case 1: {
        struct task_struct *t = g_tasks[data[2] % g_tasks.size()];
        size_t map = data[3] % 61;
        sim_set_current(t);
        if (map)
            sim_user_map(out, map);
        sim_ioctl(g_file, kSignCmd, (unsigned long)out);
        sim_set_current(nullptr);
        break;
    }
    case 2: {
        const Row &r = kRows[data[1] % (sizeof(kRows) / sizeof(kRows[0]))];
        u32 in_len = n < sizeof(m) ? (u32)n : (u32)sizeof(m);
        u32 out_len = data[2] % 40;
        memcpy(m, p, in_len);
        SIM_KSYM(dms_feature_request)(r.main, r.sub, nullptr, data[3] & 1 ? nullptr : m, in_len,
                                      data[3] & 2 ? nullptr : out, out_len);
        break;
    }
    case 3: {
        memset(m, 0, 512);
        memcpy(m + 8, p, n < 504 ? n : 504);
        u32 id = 31, dev = data[1] % 66;
        memcpy(m, &dev, 4);
        memcpy(m + 4, &id, 4);
        if (data[3] & 1) {
            u16 valid = 0x5A5A;
            memcpy(m + 8, &valid, 2);
        }
        if (data[2] & 1) {
            u32 host = (u32)g_tasks[(data[2] >> 1) % g_tasks.size()]->tgid;
            memcpy(m + 36, &host, 4);
        }
        if (data[2] & 0x10) {
            u32 pid = (u32)g_tasks[(data[2] >> 5) % g_tasks.size()]->tgid;
            memcpy(m + 24, &pid, 4);
        }
        if (data[3] & 2) {
            u32 small[3] = {m[20] & 1u, (u32)m[32] % 33, (u32)m[40] % 7};
            memcpy(m + 20, &small[0], 4);
            memcpy(m + 32, &small[1], 4);
            memcpy(m + 40, &small[2], 4);
        }
        SIM_KSYM(gdev_rx_common)(dev, m, 512, 512, &len);
        break;
    }
    case 4: {
        struct task_struct *t = g_tasks[data[1] % g_tasks.size()];
        bool bind = data[3] & 1;
        size_t rec = bind ? 76 : 20;
        memset(out, 0, 80);
        memcpy(out, p, n < rec ? n : rec);
        if (data[2] & 1) {
            u32 host = (u32)g_tasks[(data[2] >> 1) % g_tasks.size()]->tgid;
            memcpy(out, &host, 4);
        }
        if (bind && (data[2] & 0x10)) {
            u32 dev = (u32)g_tasks[(data[2] >> 5) % g_tasks.size()]->pid;
            memcpy(out + 24, &dev, 4);
        }
        if (bind && (data[3] & 2)) {
            u32 fix[3] = {out[8] % 3u, out[16] % 7u, 49};
            memcpy(out + 8, &fix[0], 4);
            memset(out + 4, 0, 4);
            memset(out + 12, 0, 4);
            memcpy(out + 16, &fix[1], 4);
            memcpy(out + 20, &fix[2], 4);
        }
        size_t map = data[3] & 4 ? rec : (data[3] >> 3) % (rec + 1);
        sim_set_current(t);
        if (map)
            sim_user_map(out, map);
        sim_ioctl(g_file, bind ? kBindCmd : kQueryCmd, (unsigned long)out);
        sim_set_current(nullptr);
        break;
    }
    case 5:
        SIM_KSYM(gproc_process_release)(g_tasks[data[1] % g_tasks.size()]->tgid);
        break;
    case 6: {
        memset(m, 0, 512);
        memcpy(m + 20, p, n < 344 ? n : 344);
        u32 id = 23, dev = data[1] % 66;
        memcpy(m, &dev, 4);
        memcpy(m + 4, &id, 4);
        u16 valid = data[3] & 1 ? 0xA5A5 : (u16)(data[2] | data[3] << 8);
        memcpy(m + 8, &valid, 2);
        if (data[3] & 2)
            SIM_KSYM(gproc_event_msg)(m, &len);
        else
            SIM_KSYM(gdev_rx_common)(dev, m, 512, 512, &len);
        static struct dms_event_para ev[4];
        memcpy(&ev[0], m + 20, sizeof(ev[0]));
        if (data[3] & 4)
            ev[0].deviceid %= 66;
        SIM_KSYM(dms_save_remote_event_in_local)(&ev[0]);
        u32 count = 0;
        SIM_KSYM(dms_get_event_para)(data[2] % 66, ev, data[2] % 5, &count);
        break;
    }
    case 7: {
        static const struct {
            u32 main, sub;
            const char *args;
        } urd[] = {{0x48, 3, nullptr},
                   {0x6003F, 0, "module=0xc,info=0x24"},
                   {0x6003F, 0, "module=0xc,info=0x25"},
                   {0x60043, 0, "module=0xc,info=0x26"}};
        const auto &r = urd[data[1] % 4];
        hw_accel *a = g_acc[data[2] & 1];
        // The answer: the status word and what follows it from the input's
        // tail, its length any value the slot can carry.
        size_t patch = n > 64 ? 64 : n;
        if (patch)
            hw_accel_answer_patch(a, 33, 20, p + n - patch, patch);
        if (data[2] & 2)
            hw_accel_set_fault(a, HW_ACCEL_FAULT_ANSWER_LENGTH, 33, (int64_t)((data[3] << 2) | (data[2] >> 6)));
        u32 in_len = n < sizeof(m) ? (u32)n : (u32)sizeof(m);
        memcpy(m, p, in_len);
        if (in_len >= 4 && (data[3] & 1))
            m[0] = m[1] = m[2] = m[3] = 0;
        SIM_KSYM(dms_feature_request)(r.main, r.sub, r.args, m, in_len, out, (data[2] >> 2) % 65 * 8);
        hw_accel_answer_unpatch(a, 33);
        hw_accel_clear_faults(a);
        break;
    }
    }
    return 0;
}
