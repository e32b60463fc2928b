#pragma once
// The start the device manager's fuzz programs share: a private file-system
// root, physical-function accelerator models on the layer's clock, the
// modules loaded in order, and the models plugged in as the management
// host's devices.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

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

namespace fuzz_devices {

inline uint64_t layer_clock_ns() { return ktime_get_ns(); }

// A private root holding the cpuset file the manager reads, named after the
// program and its pid; the layer starts afresh over it.
inline bool begin(const char *program)
{
    static std::string root = std::string("/tmp/") + program + "_" + std::to_string(getpid());
    std::string cmd = "mkdir -p " + root + "/proc/self && echo / > " + root + "/proc/self/cpuset";
    if (system(cmd.c_str()) != 0)
        return false;
    setenv("TORVEL_ROOT", root.c_str(), 1);
    sim_reset();
    return true;
}

// n single-device physical functions of chip type A, "accel0" onwards,
// each offering `vfs` SR-IOV virtual functions.
inline bool make_accels(hw_accel **acc, int n, uint16_t vfs = 0)
{
    for (int i = 0; i < n; i++) {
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
        c.total_vfs = vfs;
        acc[i] = hw_accel_create(&c);
        if (!acc[i])
            return false;
    }
    return true;
}

// Loads the modules in order; a refusal is reported with the kernel log.
template <size_t N> inline bool load_modules(const char *program, const char *const (&modules)[N])
{
    for (const char *m : modules)
        if (sim_module_load(m) != 0) {
            fprintf(stderr, "%s: loading %s failed\n", program, m);
            for (const auto &l : sim_printk_lines())
                fprintf(stderr, "  %s\n", l.text.c_str());
            return false;
        }
    return true;
}

// Plugs the models in as the management host's devices: each is put on
// the bus with its ready message held back, announced through the
// unified-device layer, and then let go, so every device starts once the
// manager knows them all. False when a device cannot be added or announced.
inline bool plug_in(hw_accel **acc, int n)
{
    static const uda_dev_type mng_host = {0, 0, 1, 0};
    for (int i = 0; i < n; i++) {
        if (!sim_pci_add(hw_accel_pci(acc[i])))
            return false;
        hw_accel_set_fault(acc[i], HW_ACCEL_FAULT_READY_NEVER, HW_ACCEL_ANY_ID, 0);
    }
    for (u32 i = 0; i < (u32)n; i++) {
        SIM_KSYM(yorbane_dev_add)(i);
        if (SIM_KSYM(yorbane_notify)(i, &mng_host, UDA_INIT))
            return false;
    }
    for (int i = 0; i < n; i++)
        hw_accel_clear_faults(acc[i]);
    SIM_KSYM(gdev_announce_client)();
    sim_run_pending();
    return true;
}

}  // namespace fuzz_devices
