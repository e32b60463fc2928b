// Fuzzes the device-manager messages a device sends, over two model
// devices brought to ready:
//   mode 0  the common channel's receive path, any device id and length
//   mode 1  a ready device's queue receive path
//   mode 2  the message posted by the device's firmware through the link
//   mode 3  a ready message (any ready information) for a device that was
//           just torn down and added again
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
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

#include "device_probe.h"
#include "yorbane.h"

namespace {

const char *const kModules[] = {"tamsolt", "brackwen", "grottel", "wexlan", "yorbane",          "lindrove",
                                "ravelund", "polvarik", "plimsor", "skelvin", "crellin", "corvesh", "gornesh_devprobe"};
const uda_dev_type kMngHost = {0, 0, 1, 0};
constexpr int kDevs = 2;

bool g_ready;
hw_accel *g_acc[kDevs];

uint64_t layer_clock_ns() { return ktime_get_ns(); }

int notify(u32 id, uda_notified_action action) { return SIM_KSYM(yorbane_notify)(id, &kMngHost, action); }

bool setup()
{
    static std::string root = "/tmp/devmng_msg_fuzz_" + std::to_string(getpid());
    std::string cmd = "mkdir -p " + root + "/proc/self && echo / > " + root + "/proc/self/cpuset";
    if (system(cmd.c_str()) != 0)
        return false;
    setenv("TORVEL_ROOT", root.c_str(), 1);
    sim_reset();
    for (int i = 0; i < kDevs; i++) {
        std::string name = "accel" + std::to_string(i);
        hw_accel_config c{};
        c.name = strdup(name.c_str());
        c.device = DEVDRV_PCI_DEVICE_PF_A;
        c.chip_type = DEVDRV_CHIP_TYPE_A;
        c.num_devs = 1;
        c.host_phy_flag = DEVDRV_HOST_PHY_MACH_FLAG;
        c.osc_freq_hz = 100000000;
        c.boot_ns = 1000000;
        c.clock_ns = layer_clock_ns;
        g_acc[i] = hw_accel_create(&c);
        if (!g_acc[i])
            return false;
    }
    for (const char *m : kModules)
        if (sim_module_load(m) != 0) {
            fprintf(stderr, "devmng_msg_fuzz: loading %s failed\n", m);
            for (const auto &l : sim_printk_lines())
                fprintf(stderr, "  %s\n", l.text.c_str());
            return false;
        }
    for (int i = 0; i < kDevs; i++) {
        if (!sim_pci_add(hw_accel_pci(g_acc[i])))
            return false;
        hw_accel_set_fault(g_acc[i], HW_ACCEL_FAULT_READY_NEVER, HW_ACCEL_ANY_ID, 0);
    }
    for (u32 i = 0; i < kDevs; i++) {
        SIM_KSYM(yorbane_dev_add)(i);
        if (notify(i, UDA_INIT))
            return false;
    }
    for (int i = 0; i < kDevs; i++)
        hw_accel_clear_faults(g_acc[i]);
    SIM_KSYM(gdev_announce_client)();
    sim_run_pending();
    return true;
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
    atexit([] { std::thread([] { sim_reset(); }).join(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static uint8_t m[1024];
    if (!g_ready || size < 3)
        return 0;
    uint8_t mode = data[0] % 4;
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
    }
    return 0;
}
