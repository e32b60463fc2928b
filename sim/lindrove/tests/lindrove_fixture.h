// Two accelerator endpoints on the PCI bus, the link loaded over them and
// the test module that plays the host device manager.
#ifndef LINDROVE_TESTS_FIXTURE_H
#define LINDROVE_TESTS_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <sim/kernel.h>
#include <sim/pci.h>

#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/pci.h>

#include <devdrv_pci_ids.h>
#include <hw/accel.h>
#include <hw/pci.h>

#include "devdrv_interface.h"
#include "lindrove_peer.h"

namespace lindrove_test {

inline uint64_t layer_clock_ns() { return ktime_get_ns(); }

// An export of a loaded module, by name (no reference kept, so modules
// stay unloadable).
template <typename F>
F sym(const char *name)
{
    void *p = __symbol_get(name);
    EXPECT_NE(nullptr, p) << name;
    if (p)
        __symbol_put(name);
    return reinterpret_cast<F>(p);
}
#define LDV(fn) ::lindrove_test::sym<decltype(&fn)>(#fn)

inline hw_accel_config accel_config(const char *name, uint32_t num_devs = 1)
{
    hw_accel_config c{};
    c.name = name;
    c.device = DEVDRV_PCI_DEVICE_PF_A;
    c.chip_type = DEVDRV_CHIP_TYPE_A;
    c.fw_version = 0x01020304;
    c.num_devs = num_devs;
    c.boot_type = 0;
    c.host_phy_flag = DEVDRV_HOST_PHY_MACH_FLAG;
    c.osc_freq_hz = 100000000;
    c.boot_ns = 50000000;
    c.p2p_capability = 0x3;
    c.clock_ns = layer_clock_ns;
    return c;
}

inline uint32_t rd32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint16_t rd16(const uint8_t *p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline uint64_t rd64(const uint8_t *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// A zero-filled device-manager message as the host builds it.
inline std::vector<uint8_t> host_msg(uint32_t devid, uint32_t id, uint16_t result = 26, size_t size = 512)
{
    std::vector<uint8_t> m(size, 0);
    std::memcpy(m.data(), &devid, 4);
    std::memcpy(m.data() + 4, &id, 4);
    uint16_t valid = 0x5A5A;
    std::memcpy(m.data() + 8, &valid, 2);
    std::memcpy(m.data() + 10, &result, 2);
    return m;
}

class LinkTest : public ::testing::Test {
protected:
    static constexpr int kDevs = 2;
    hw_accel *acc[kDevs] = {};
    pci_dev *pdev[kDevs] = {};
    bool peer_loaded = false;

    void SetUp() override
    {
        sim_reset();
        if (real_time())
            sim_time_set_mode(SIM_TIME_REAL);
        ASSERT_EQ(0, sim_module_load("lindrove", link_params().c_str()));
        ASSERT_EQ(0, sim_module_load("lindrove_peer", ""));
        peer_loaded = true;
        for (int i = 0; i < kDevs; i++) {
            std::string name = "accel" + std::to_string(i);
            hw_accel_config c = accel_config(name.c_str(), num_devs(i));
            c.chip_type = DEVDRV_CHIP_TYPE_A + (uint32_t)i;
            acc[i] = hw_accel_create(&c);
            ASSERT_NE(nullptr, acc[i]);
            uint32_t cores = 8 + (uint32_t)i;
            hw_accel_ready_set(acc[i], 0x70, &cores, 4);
            uint32_t die = 0xd1e00000u + (uint32_t)i;
            hw_accel_ready_set(acc[i], 0xd0, &die, 4);
            pdev[i] = sim_pci_add(hw_accel_pci(acc[i]));
            ASSERT_NE(nullptr, pdev[i]);
        }
    }
    void TearDown() override
    {
        if (peer_loaded)
            sim_module_unload("lindrove_peer");
        sim_module_unload("lindrove");
        for (int i = 0; i < kDevs; i++) {
            if (!acc[i])
                continue;
            pci_dev *p = sim_pci_find(hw_accel_pci(acc[i]));
            if (p)
                sim_pci_remove(p);
            hw_accel_destroy(acc[i]);
            acc[i] = nullptr;
        }
        sim_reset();
    }
    virtual std::string link_params() { return "msg_timeout_ms=200 dma_timeout_ms=200"; }
    virtual uint32_t num_devs(int) { return 1; }
    virtual bool real_time() { return false; }

    struct lpeer_state *peer() { return sym<struct lpeer_state *>("lpeer_state"); }
    void register_client()
    {
        ASSERT_EQ(0, sym<int (*)()>("lpeer_register_client")());
        sim_run_pending();
    }

    // Sends a host message on the common channel of `devid`.
    int send_common(uint32_t devid, std::vector<uint8_t> &m, uint32_t in, uint32_t out, uint32_t *len)
    {
        return LDV(devdrv_common_msg_send)(devid, m.data(), in, out, len, DEVDRV_COMMON_MSG_DEVMNG);
    }
    // Tells device `devid` that device process `pid` serves host process
    // `host_pid` (message 31, type 0), as the manager does.
    void bind_on_device(uint32_t devid, uint32_t pid, uint32_t host_pid, uint32_t vfid = 0)
    {
        std::vector<uint8_t> m = host_msg(devid, 31);
        uint32_t pl[6] = {1, pid, devid, vfid, host_pid, 0};
        std::memcpy(m.data() + 20, pl, sizeof(pl));
        uint32_t len = 0;
        ASSERT_EQ(0, send_common(devid, m, 512, 512, &len));
    }
    // Device processes 0x10000 + h for host processes h = 1000 * d + i, and
    // processes on function i of host process 5000 + i using 0x1000 + i
    // bytes, i below `n`: every exchange of the concurrency tests has an
    // answer of its own.
    void bind_rounds(uint32_t n)
    {
        for (uint32_t d = 0; d < 2; d++)
            for (uint32_t i = 0; i < n; i++) {
                bind_on_device(d, 0x10000 + 1000 * d + i, 1000 * d + i);
                bind_on_device(d, 7000 + i, 5000 + i, i);
                hw_accel_proc_set_memory(acc[d], 5000 + i, 0x1000 + i);
            }
    }
};

}  // namespace lindrove_test

#endif
