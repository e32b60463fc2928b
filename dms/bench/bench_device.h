#pragma once
// The device manager's benchmarks share this start: a fresh kernel layer in
// real time, the modules loaded in order, one accelerator model (a 100 MHz
// physical function with one device id) whose ready information a
// benchmark may change before it is probed, and device 0 up and registered.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <sim/kernel.h>
#include <sim/ksym.h>
#include <sim/pci.h>

#include <linux/ktime.h>

#include <devdrv_interface.h>
#include <devdrv_pci_ids.h>
#include <hw/accel.h>
#include <hw/pci.h>

#include "device_probe.h"
#include "yorbane.h"

namespace bench_device {

inline uint64_t layer_clock() { return ktime_get_ns(); }

// Loads `modules` (a null-terminated list or an array), brings device 0
// up and returns its model, or null (with a line on stderr). `prepare`
// runs on the model before it is probed; `announce` raises the
// unified-device module's add for a device probed before the manager
// listened.
template <size_t N>
hw_accel *bring_up(const char *prog, const char *const (&modules)[N], void (*prepare)(hw_accel *) = nullptr,
                   bool announce = false)
{
    static const uda_dev_type mng_host = {0, 0, 1, 0};
    setenv("TORVEL_ROOT", "/nonexistent", 1);
    sim_reset();
    sim_time_set_mode(SIM_TIME_REAL);
    for (const char *m : modules)
        if (sim_module_load(m) != 0) {
            fprintf(stderr, "%s: loading %s failed\n", prog, m);
            return nullptr;
        }
    hw_accel_config c{};
    c.name = "bench";
    c.device = DEVDRV_PCI_DEVICE_PF_A;
    c.chip_type = DEVDRV_CHIP_TYPE_A;
    c.num_devs = 1;
    c.host_phy_flag = DEVDRV_HOST_PHY_MACH_FLAG;
    c.osc_freq_hz = 100000000;
    c.clock_ns = layer_clock;
    hw_accel *acc = hw_accel_create(&c);
    if (!acc)
        return nullptr;
    if (prepare)
        prepare(acc);
    // Probed with the manager loaded, the device comes up through the
    // unified-device module's feed of the link's add.
    if (!sim_pci_add(hw_accel_pci(acc)))
        return nullptr;
    if (announce) {
        SIM_KSYM(yorbane_dev_add)(0);
        if (SIM_KSYM(yorbane_notify)(0, &mng_host, UDA_INIT))
            return nullptr;
    }
    bool ready = false;
    for (int i = 0; i < 5000 && !ready; i++) {
        gdev_snap s{};
        ready = SIM_KSYM(gdev_snapshot)(0, &s) == 0 && s.registered;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!ready) {
        fprintf(stderr, "%s: the device did not come up\n", prog);
        return nullptr;
    }
    atexit([] { std::thread([] { sim_reset(); }).join(); });
    return acc;
}

}  // namespace bench_device
