#pragma once
// The start the device manager's fuzz programs share: a private file-system
// root, physical-function accelerator models on the layer's clock, and the
// modules loaded in order.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include <sim/kernel.h>

#include <linux/ktime.h>

#include <devdrv_interface.h>
#include <devdrv_pci_ids.h>
#include <hw/accel.h>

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

// n single-device physical functions of chip type A, "accel0" onwards.
inline bool make_accels(hw_accel **acc, int n)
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

}  // namespace fuzz_devices
