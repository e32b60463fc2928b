#pragma once
// Two accelerator models on the PCIe host link, the host device manager
// (its test-hook build) over them and a boot script that records how it
// was run. Devices come up through the "mng_host" actions, as the
// unified-device module raises them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gornesh_fixture.h"

#include <sim/pci.h>
#include <linux/pci.h>

#include <devdrv_interface.h>
#include <devdrv_pci_ids.h>
#include <hw/accel.h>
#include <hw/pci.h>

#include "devdrv_info.h"
#include "device_probe.h"
#include "tsdrv_status.h"

namespace devmng_test {

using gornesh_test::Fixture;

inline uint64_t layer_clock_ns() { return ktime_get_ns(); }
inline const uda_dev_type kMngHost = {0, 0, 1, 0};

inline uint32_t rd32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// A device-manager message as the device builds it (mark 0x5A5A).
inline std::vector<uint8_t> dev_msg(uint32_t id, uint32_t dev_id = 0, size_t size = 512)
{
    std::vector<uint8_t> m(size, 0);
    std::memcpy(m.data(), &dev_id, 4);
    std::memcpy(m.data() + 4, &id, 4);
    uint16_t valid = 0x5A5A;
    std::memcpy(m.data() + 8, &valid, 2);
    return m;
}

class DeviceFixture : public Fixture {
protected:
    static constexpr int kDevs = 2;
    hw_accel *acc[kDevs] = {};
    pci_dev *pdev[kDevs] = {};
    bool loaded = false;

    void SetUp() override
    {
        Fixture::SetUp();
        if (real_time())
            sim_time_set_mode(SIM_TIME_REAL);
        write_boot_script();
        for (int i = 0; i < kDevs; i++) {
            std::string name = "accel" + std::to_string(i);
            hw_accel_config c{};
            c.name = name.c_str();
            c.device = DEVDRV_PCI_DEVICE_PF_A;
            c.chip_type = DEVDRV_CHIP_TYPE_A;
            c.fw_version = 0x01020304;
            c.num_devs = 1;
            c.host_phy_flag = DEVDRV_HOST_PHY_MACH_FLAG;
            c.osc_freq_hz = osc_freq_hz(i);
            c.boot_ns = 50000000;
            c.clock_ns = layer_clock_ns;
            configure(i, c);
            acc[i] = hw_accel_create(&c);
            ASSERT_NE(nullptr, acc[i]);
            uint32_t cores = 8 + (uint32_t)i;
            hw_accel_ready_set(acc[i], 0x70, &cores, 4);
            uint32_t die = 0xd1e00000u + (uint32_t)i;
            hw_accel_ready_set(acc[i], 0xd0, &die, 4);
            if (!bring_up()) {
                // Probed when the link loads, before the manager listens:
                // the unified-device module's feed reaches no manager and
                // the devices stay down until a test raises their actions.
                pdev[i] = sim_pci_add(hw_accel_pci(acc[i]));
                ASSERT_NE(nullptr, pdev[i]);
            }
        }
        ASSERT_EQ(0, load(module_name()));
        loaded = true;
        for (int i = 0; i < kDevs; i++) {
            prepare(i);
            if (!bring_up())
                continue;
            // Probed with the manager loaded: the link's add reaches the
            // manager through the unified-device module's feed, so the
            // device's record exists before its firmware sends ready.
            pdev[i] = sim_pci_add(hw_accel_pci(acc[i]));
            ASSERT_NE(nullptr, pdev[i]);
            settle();
        }
    }
    void TearDown() override
    {
        if (loaded)
            sim_module_unload(module_name());
        for (int i = 0; i < kDevs; i++) {
            if (!acc[i])
                continue;
            pci_dev *p = sim_pci_find(hw_accel_pci(acc[i]));
            if (p)
                sim_pci_remove(p);
            hw_accel_destroy(acc[i]);
            acc[i] = nullptr;
        }
        Fixture::TearDown();
    }
    virtual bool real_time() { return false; }
    // The model's configuration of device i (two ids on one function, a
    // virtual-machine host, ...).
    virtual void configure(int i, hw_accel_config &c)
    {
        (void)i;
        (void)c;
    }
    // The build of the manager under test (one with more test hooks).
    virtual const char *module_name() { return "gornesh_devprobe"; }
    virtual bool bring_up() { return true; }
    // The cycle-counter frequency of device i.
    virtual uint64_t osc_freq_hz(int i)
    {
        (void)i;
        return 100000000;
    }
    // Fault setup of device i before it is enumerated and comes up.
    virtual void prepare(int i) { (void)i; }

    // Waits until the firmware's messages are handled and the work they
    // queued has run.
    void settle()
    {
        for (int n = 0; n < 4000; n++) {
            sim_run_pending();
            bool busy = false;
            for (int i = 0; i < kDevs; i++)
                busy |= acc[i] && hw_accel_d2h_pending(acc[i]) != 0;
            if (!busy)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        sim_run_pending();
    }

    // The "mng_host" actions of the unified-device module.
    int add(u32 id)
    {
        GSYM(yorbane_dev_add)(id);
        return GSYM(yorbane_notify)(id, &kMngHost, UDA_INIT);
    }
    int remove(u32 id)
    {
        int ret = GSYM(yorbane_notify)(id, &kMngHost, UDA_UNINIT);
        GSYM(yorbane_dev_remove)(id);
        return ret;
    }

    gdev_snap snap(u32 id)
    {
        gdev_snap s{};
        EXPECT_EQ(0, GSYM(gdev_snapshot)(id, &s)) << id;
        return s;
    }
    gdev_counts counts()
    {
        gdev_counts c{};
        EXPECT_EQ(0, GSYM(gdev_get_counts)(&c));
        return c;
    }
    // Every record of black-box slot 0, oldest first.
    std::vector<devdrv_black_box_user> bb_drain(u32 slot = 0)
    {
        std::vector<devdrv_black_box_user> out;
        devdrv_black_box_user u{};
        while (GSYM(gdev_bb_take)(slot, &u) == 0)
            out.push_back(u);
        return out;
    }
    // Host-to-device requests of device i with message id `id`.
    std::vector<hw_accel_h2d_record> requests(int i, uint32_t id)
    {
        std::vector<hw_accel_h2d_record> out;
        for (auto &r : hw_accel_requests(acc[i]))
            if (r.msg_id == id)
                out.push_back(r);
        return out;
    }
    // A device-side handler of forwarded requests that answers 40 bytes
    // counting up from 24 (and fills the rest of its room the same way).
    static uint32_t pattern_answer(void *, const uint8_t *, uint32_t, uint32_t, uint8_t *answer, uint32_t room,
                                   uint32_t *len)
    {
        for (uint32_t k = 0; k < room; k++)
            answer[k] = (uint8_t)(24 + k);
        *len = 40;
        return 0;
    }
    void serve_pattern(int i, uint32_t main_cmd, uint32_t sub_cmd, const char *filter = nullptr)
    {
        hw_accel_urd_register(acc[i], main_cmd, sub_cmd, filter, pattern_answer, nullptr);
    }
    // The firmware sends its ready message again (as after a reset).
    void send_ready(int i)
    {
        uint8_t info[ACCEL_READY_INFO_BYTES];
        hw_accel_ready_get(acc[i], info, sizeof(info));
        hw_accel_send(acc[i], 1, info, sizeof(info));
        settle();
    }

    std::string boot_out(u32 id) { return (root_ / ("boot_" + std::to_string(id) + ".txt")).string(); }
    // The boot script runs as a process of its own: its record appears
    // once it has run (bounded wait).
    std::string wait_boot_record(u32 id)
    {
        for (int i = 0; i < 2000; i++) {
            std::ifstream f(boot_out(id));
            std::stringstream ss;
            ss << f.rdbuf();
            std::string s = ss.str();
            if (s.find("END") != std::string::npos)
                return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return "";
    }

private:
    void write_boot_script()
    {
        std::filesystem::create_directories(root_ / "usr/bin");
        std::string path = (root_ / "usr/bin/device_boot_init.sh").string();
        std::ofstream f(path);
        f << "#!/bin/sh\n"
          << "out=\"" << root_.string() << "/boot_$1.txt\"\n"
          << "echo \"argv0=$0 argv1=$1 argc=$#\" > \"$out.tmp\"\n"
          << "echo \"HOME=$HOME PATH=$PATH\" >> \"$out.tmp\"\n"
          << "echo END >> \"$out.tmp\"\n"
          << "mv \"$out.tmp\" \"$out\"\n";
        f.close();
        chmod(path.c_str(), 0755);
    }
};

}  // namespace devmng_test
