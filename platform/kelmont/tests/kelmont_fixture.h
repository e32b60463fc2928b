/*
 * Sets up a simulated machine around a register model of instance 0, on which the tests run the
 * driver as user processes. SetUp loads marlusk, cadwenor and the device tree but leaves kelmont
 * to the test, which can thus set hardware delays before the probe. Work enters through complete()
 * and comes out as scheduler events, which events() drains, or as low-power requests, which
 * lp_requests() picks from the recorded sends. The current task is shared state: open_as and
 * close_as set it and leave it null, so a test that calls ioctl, poll or mmap must set it itself.
 */
#pragma once
// Retrieval accelerator tests: instance 0's register model, its device-tree
// node with two SMMU cores, the event scheduler and the device manager.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cadwenor_ctl.h"

#include <hw/kelmont.h>
#include <linux/ktime.h>
#include <linux/mm.h>
#include <sim/kernel.h>

#include "kelmont.h"
#include "marlusk.h"

namespace kelmont_test {

constexpr unsigned kIrq = 120;
constexpr u32 kSid0 = 7, kSid1 = 8;
constexpr char kSmmuPath[] = "/tcu@0";
constexpr char kSmmuNode[] = "/tcu@0\n"
                             "    compatible = \"sim,smmu-v3\"\n"
                             "    #iommu-cells = <1>\n";

inline uint64_t now_ns() { return (uint64_t)ktime_get_ns(); }
inline void raise_irq(void *) { sim_irq_raise(kIrq); }

struct Event {
    u32 pid, event_id, sub_id, len, dev;
    u32 status, devid;
    u64 result;
    std::string lib, kernel;
};

class KelmontTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_reset();
        hw_ = hw_kelmont_create(0, now_ns, raise_irq, nullptr);
        ASSERT_NE(hw_, nullptr);
        ASSERT_EQ(sim_module_load("marlusk"), 0);
        ASSERT_EQ(sim_module_load("cadwenor", "dev_num=1"), 0);
        // SetUp runs after construction, so this virtual call reaches a derived fixture's tree.
        ASSERT_EQ(sim_of_load_string(device_tree().c_str()), 0);
    }
    // The instance, the SMMU that serves the module and the two cores
    // whose iommus references give their stream ids.
    virtual std::string device_tree()
    {
        // The numbers are written out in the text and must agree with kIrq (120), kSid0 (7) and
        // kSid1 (8).
        return std::string(kSmmuNode) + "/kelmont@0\n"
                                        "    compatible = \"pellary,kelmont\"\n"
                                        "    chip_id = <0>\n"
                                        "    interrupts = <120>\n"
                                        "/smmu@0\n"
                                        "    compatible = \"pellary,kelmont,smmu\"\n"
                                        "    iommus = <&/tcu@0 7>\n"
                                        "/smmu@1\n"
                                        "    compatible = \"pellary,kelmont,smmu\"\n"
                                        "    iommus = <&/tcu@0 8>\n";
    }
    void TearDown() override
    {
        // The modules unload before the model is destroyed because the driver's remove still works
        // the clock and reset in its registers.
        sim_set_current(nullptr);
        sim_module_unload_all();
        hw_kelmont_destroy(hw_);
        hw_ = nullptr;
        sim_reset();
    }
    bool probed() { return sim_path_exists("/dev/kelmont_ip"); }
    struct task_struct *process(pid_t pid)
    {
        sim_task_desc d;
        d.pid = pid;
        return sim_task_create(d);
    }
    // Opens instance 0 as `task`; null and *err on refusal.
    struct file *open_as(struct task_struct *task, int *err = nullptr)
    {
        sim_set_current(task);
        struct file *f = sim_open("/dev/kelmont_ip", O_RDWR, err);
        sim_set_current(nullptr);
        return f;
    }
    void close_as(struct task_struct *task, struct file *f)
    {
        sim_set_current(task);
        sim_close(f);
        sim_set_current(nullptr);
    }
    std::vector<Event> events(int pid)
    {
        // Taking an event removes it, so a second call returns just what arrived in between. A
        // negative result from the take ends the loop.
        std::vector<Event> v;
        for (;;) {
            u8 rec[DVPP_SCHED_EVENT_SIZE];
            u8 msg[KELMONT_EVENT_MSG_LEN];
            u32 dev = 0;
            int n = CADWENOR_SYM(marlusk_test_take)(pid, rec, &dev, msg, sizeof(msg));
            if (n < 0)
                break;
            Event e{};
            memcpy(&e.pid, rec + DVPP_EVENT_PID_OFF, 4);
            memcpy(&e.event_id, rec + DVPP_EVENT_ID_OFF, 4);
            memcpy(&e.sub_id, rec + DVPP_EVENT_SUBID_OFF, 4);
            memcpy(&e.len, rec + DVPP_EVENT_MSG_LEN_OFF, 4);
            e.dev = dev;
            // The message holds two 32-byte names, then status at 64, devid at 68 and the 8-byte
            // result at 72. strnlen stops at the field's end when a name has no terminator.
            e.lib = std::string((const char *)msg, strnlen((const char *)msg, 32));
            e.kernel = std::string((const char *)msg + 32, strnlen((const char *)msg + 32, 32));
            memcpy(&e.status, msg + 64, 4);
            memcpy(&e.devid, msg + 68, 4);
            memcpy(&e.result, msg + 72, 8);
            v.push_back(e);
        }
        return v;
    }
    // Low-power requests of instance 0 so far.
    std::vector<u8> lp_requests()
    {
        // Rebuilt from the whole record on each call and not drained, so tests compare the size or
        // the last entry.
        std::vector<u8> v;
        for (auto &s : cadwenor_test::lp_sends())
            if (s.dev_id == 0 && s.cmd_type == 9 && s.sub_cmd == 0xFA && s.len == 1)
                v.push_back(s.payload[0]);
        return v;
    }
    // Completes work on the engine and waits for the interrupt work.
    void complete(u32 status, u32 hi = 0, u32 lo = 0)
    {
        // The interrupt defers its work; without the second call a check could run before the
        // event is submitted.
        hw_kelmont_complete(hw_, status, hi, lo);
        sim_run_pending();
    }

    hw_kelmont *hw_ = nullptr;
};

}  // namespace kelmont_test
