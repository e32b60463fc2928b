// Fuzzes the device-manager messages a device sends, over two model
// devices brought to ready:
//   mode 0  the common channel's receive path, any device id and length
//   mode 1  a ready device's queue receive path
//   mode 2  the message posted by the device's firmware through the link
//   mode 3  a ready message (any ready information) for a device that was
//           just torn down and added again
//   mode 4  any answer (and answer length) of the device to one of the five
//           host-to-device queries
//   mode 5  any contents of a ready device's status block, read by the
//           health-code, event-code, error-code and health ioctl readers
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <chrono>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

#include <sim/kernel.h>
#include <sim/ksym.h>
#include <sim/pci.h>

#include <linux/ktime.h>
#include <linux/module.h>

#include <devdrv_interface.h>
#include <devdrv_pci_ids.h>
#include <hw/accel.h>
#include <hw/pci.h>

#include "fuzz_devices.h"

#include "device_probe.h"
#include "devdrv_info.h"
#include "yorbane.h"

namespace {

const char *const kModules[] = {
    "tamsolt",  "brackwen", "grottel",      "wexlan",  "yorbane",
    "lindrove", "ravelund", "polvarik",     "plimsor", "skelvin",
    "crellin",  "corvesh",  "sarnvik_host", "delmire", "gornesh_devprobe"};
const uda_dev_type kMngHost = {0, 0, 1, 0};
constexpr int kDevs = 2;

bool g_ready;
hw_accel *g_acc[kDevs];
struct file *g_mng;
devdrv_error_code_para g_err_para;
u32 g_health_rec[2];

int notify(u32 id, uda_notified_action action) { return SIM_KSYM(yorbane_notify)(id, &kMngHost, action); }

bool setup()
{
    if (!fuzz_devices::begin("devmng_msg_fuzz") || !fuzz_devices::make_accels(g_acc, kDevs) ||
        !fuzz_devices::load_modules("devmng_msg_fuzz", kModules))
        return false;
    // Probed with the manager loaded, each device comes up through the
    // unified-device module's feed of the link's add.
    for (int i = 0; i < kDevs; i++) {
        if (!sim_pci_add(hw_accel_pci(g_acc[i])))
            return false;
        for (int n = 0; n < 4000 && hw_accel_d2h_pending(g_acc[i]); n++) {
            sim_run_pending();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    sim_run_pending();
    g_mng = sim_open("/dev/pellary_manager", O_RDWR);
    if (!g_mng)
        return false;
    sim_user_map(&g_err_para, sizeof(g_err_para));
    sim_user_map(g_health_rec, sizeof(g_health_rec));
    return true;
}

// One of the five queries against a device whose answer is the input.
void query(u32 dev, u8 sel, u8 len_sel, const uint8_t *p, size_t n)
{
    static const u32 kQueries[] = {9, 19, 20, 30, 33};
    u32 id = kQueries[sel % 5];
    hw_accel *a = g_acc[dev];
    hw_accel_answer_patch(a, id, 0, p, n < 512 ? n : 512);
    if (len_sel & 0x80)
        hw_accel_set_fault(a, HW_ACCEL_FAULT_ANSWER_LENGTH, id, (len_sel & 0x7f) * 5);
    switch (id) {
    case 9: {
        u64 cycles = 0;
        SIM_KSYM(gdev_h2d_devinfo)(dev, &cycles);
        break;
    }
    case 19: {
        devdrv_resource_query q{};
        q.info_type = len_sel & 7;
        SIM_KSYM(gdev_h2d_resource)(dev, &q);
        break;
    }
    case 20:
        SIM_KSYM(gdev_h2d_dmp_started)(dev);
        break;
    case 30: {
        devdrv_core_utilization u{};
        u.dev_id = dev;
        u.core_type = len_sel & 3;
        SIM_KSYM(gdev_h2d_core_util)(&u);
        break;
    }
    default: {
        static uint8_t record[DEVDRV_URD_RECORD_LEN];
        memset(record, 0, sizeof(record));
        memcpy(record, p, n < sizeof(record) ? n : sizeof(record));
        SIM_KSYM(gdev_h2d_urd)(dev, 0, record);
        break;
    }
    }
    hw_accel_answer_unpatch(a, id);
    hw_accel_clear_faults(a);
}

// The status readers over a status block holding the input.
void status(u32 dev, const uint8_t *p, size_t n)
{
    u32 health[DEVDRV_HEALTH_CODE_NUM];
    static devdrv_event_code ev[DEVDRV_EVENT_CODE_NUM];
    hw_accel_status_write(g_acc[dev], 0, p, n);
    SIM_KSYM(devmng_dms_get_health_code)(dev, health, DEVDRV_HEALTH_CODE_NUM);
    SIM_KSYM(devmng_dms_get_event_code)(dev, health, DEVDRV_HEALTH_CODE_NUM, ev, DEVDRV_EVENT_CODE_NUM);
    memset(&g_err_para, 0, sizeof(g_err_para));
    g_err_para.dev_id = dev;
    sim_ioctl(g_mng, DEVDRV_MANAGER_CMD(30), (unsigned long)&g_err_para);
    if (g_err_para.error_code_count > DEVDRV_ERROR_CODE_NUM)
        abort();  // the count handed to user space never exceeds the record
    g_health_rec[0] = dev;
    sim_ioctl(g_mng, DEVDRV_MANAGER_CMD(164), (unsigned long)g_health_rec);
    hw_accel_clear_faults(g_acc[dev]);
}

// The 512-byte frame of a message from the input (zero-padded).
void frame(uint8_t *m, const uint8_t *p, size_t n)
{
    memset(m, 0, 1024);
    memcpy(m, p, n < 1024 ? n : 1024);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_ready = setup();
    if (!g_ready) {
        // A run over devices that never came up would test nothing.
        fprintf(stderr, "devmng_msg_fuzz: the devices did not come up\n");
        abort();
    }
    atexit([] { std::thread([] { sim_reset(); }).join(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static uint8_t m[1024];
    if (!g_ready || size < 3)
        return 0;
    uint8_t mode = data[0] % 6;
    const uint8_t *p = data + 3;
    size_t n = size - 3;
    u32 out = 0;
    // Lengths around the frame's 512 bytes and the slot's 1024.
    u32 in_len = 500 + data[2] % 24;
    if (data[2] & 0x80)
        in_len = 1024;
    frame(m, p, n);
    switch (mode) {
    case 0:
        SIM_KSYM(gdev_rx_common)(data[1] % 66, m, in_len, 1024, &out);
        break;
    case 1:
        SIM_KSYM(gdev_rx_queue)(data[1] % kDevs, m, in_len, 1024, &out);
        break;
    case 2:
        hw_accel_send_raw(g_acc[data[1] % kDevs], 0, 5, m, n < 1024 ? n : 1024, (uint32_t)(n < 1024 ? n : 1024));
        sim_run_pending();
        break;
    case 3: {
        u32 id = data[1] % kDevs;
        notify(id, UDA_UNINIT);
        notify(id, UDA_INIT);
        u32 one = 1;
        memcpy(m + 4, &one, 4);
        SIM_KSYM(gdev_rx_common)(id, m, 512, 512, &out);
        sim_run_pending();
        break;
    }
    case 4:
        query(data[1] % kDevs, data[1] / kDevs, data[2], p, n);
        break;
    case 5:
        status(data[1] % kDevs, p, n);
        break;
    }
    return 0;
}
