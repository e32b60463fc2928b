// Retrieval accelerator driver through its node, as user processes: the
// binding to the SMMU cores, mmap, completion events and poll, idle power,
// the clock and reset sequences, system sleep and the ioctls.
#include <chrono>
#include <thread>

#include "kelmont_fixture.h"
#include "sim_wait.h"

#include <linux/device.h>
#include <linux/poll.h>

// A namespace-scope const has internal linkage by default in C++, so the definition says extern
// too. The order of its entries must match the cmds array in the ioctl test.
extern const unsigned int g_kelmont_ioctl_reference[];

namespace {

using namespace kelmont_test;

TEST_F(KelmontTest, ProbeBringsTheInstanceUpOnline)
{
    // Loading runs the probe, which must leave the clock on, the reset released and one low-power
    // request sent; unloading must undo the clock and report offline.
    ASSERT_EQ(sim_module_load("kelmont"), 0);
    ASSERT_TRUE(probed());
    EXPECT_TRUE(sim_printk_contains("[torvel] [kelmont-kernel-drv] [kelmont_probe"));
    EXPECT_TRUE(sim_printk_contains("kelmont_ioc_hard_reset OK! "));
    EXPECT_TRUE(sim_printk_contains("set upgrade devnode to 0600"));
    hw_kelmont_state s = hw_kelmont_get_state(hw_);
    EXPECT_TRUE(s.clock_on);
    EXPECT_FALSE(s.in_reset);
    EXPECT_EQ(lp_requests(), std::vector<u8>({KELMONT_LP_ONLINE}));
    // Emptied so that the lines checked below can come from the unload alone.
    sim_printk_clear();
    ASSERT_EQ(sim_module_unload("kelmont"), 0);
    EXPECT_TRUE(sim_printk_contains("kelmont remove driver 0"));
    EXPECT_TRUE(sim_printk_contains("kelmont_power_down_rst ok!"));
    EXPECT_TRUE(sim_printk_contains("kelmont driver exit!"));
    EXPECT_FALSE(hw_kelmont_get_state(hw_).clock_on);
    EXPECT_EQ(lp_requests().back(), KELMONT_LP_OFFLINE);
    EXPECT_FALSE(probed());
}

// The first open binds the process; the release gives up ownership but keeps the binding, so a
// later open by the same process just writes the substream registers again.
TEST_F(KelmontTest, OneOwnerAtATimeAndAReopenOnlyReprogramsTheSubstreams)
{
    ASSERT_EQ(sim_module_load("kelmont"), 0);
    struct task_struct *a = process(700), *b = process(701);
    struct file *fa = open_as(a);
    ASSERT_NE(fa, nullptr);
    hw_kelmont_state s = hw_kelmont_get_state(hw_);
    // A substream word carries the PASID in its upper 16 bits and the stream id in the lower ones:
    // PASID 1 on the second core would read 0x00010008. Words 0 and 1 belong to the first core, 2
    // and 3 to the second.
    u32 pasid = s.substream[0] >> 16;
    EXPECT_NE(pasid, 0u);
    EXPECT_EQ(s.substream[0], pasid << 16 | kSid0);
    EXPECT_EQ(s.substream[1], pasid << 16 | kSid0);
    EXPECT_EQ(s.substream[2], pasid << 16 | kSid1);
    EXPECT_EQ(s.substream[3], pasid << 16 | kSid1);

    int err = 0;
    // The refusal depends on a still holding the file, not on a being bound; the previous owner's
    // pid appears in the log.
    EXPECT_EQ(open_as(b, &err), nullptr);
    EXPECT_NE(err, 0);
    EXPECT_TRUE(sim_printk_contains("kelmont dev 0 is already inited, pid 700"));

    close_as(a, fa);
    EXPECT_TRUE(sim_printk_contains("kelmont_ip_close 0"));
    size_t binds = sim_printk_count("Set smmu 0 success!");
    u32 writes = hw_kelmont_get_state(hw_).substream_writes;
    fa = open_as(a);
    ASSERT_NE(fa, nullptr);
    EXPECT_EQ(sim_printk_count("Set smmu 0 success!"), binds) << "the node is reused";
    // Four more writes, one per substream word, although no new bind was logged.
    EXPECT_EQ(hw_kelmont_get_state(hw_).substream_writes, writes + 4);
    close_as(a, fa);
    sim_task_destroy(a);
    sim_task_destroy(b);
}

// Both processes are bound and have closed their files when a ends, so the cleanup has to come
// from the end of the address space and must pick out a's node alone.
TEST_F(KelmontTest, AProcessExitUnbindsOnlyItsOwnAddressSpace)
{
    ASSERT_EQ(sim_module_load("kelmont"), 0);
    struct task_struct *a = process(710), *b = process(711);
    struct file *f = open_as(a);
    ASSERT_NE(f, nullptr);
    u32 pa = hw_kelmont_get_state(hw_).substream[0] >> 16;
    close_as(a, f);
    f = open_as(b);
    ASSERT_NE(f, nullptr);
    u32 pb = hw_kelmont_get_state(hw_).substream[0] >> 16;
    close_as(b, f);
    ASSERT_NE(pa, pb);
    static u8 mem_a[64], mem_b[64];
    sim_set_current(a);
    // The mapping goes into the current task, which is why the task is switched between the two
    // calls: mem_a is then reached through pa and mem_b through pb.
    sim_user_map(mem_a, sizeof(mem_a));
    sim_set_current(b);
    sim_user_map(mem_b, sizeof(mem_b));
    sim_set_current(nullptr);
    u8 buf[8];
    // Shows that a's PASID works before the exit, so that the failure after it can be put down to
    // the unbind.
    EXPECT_EQ(sim_iommu_dma_pasid(pa, (unsigned long)mem_a, buf, sizeof(buf), false), 0);

    sim_printk_clear();
    sim_task_destroy(a);
    EXPECT_TRUE(sim_printk_contains("kelmont notifier devid 0"));
    EXPECT_NE(sim_iommu_dma_pasid(pa, (unsigned long)mem_a, buf, sizeof(buf), false), 0) << "a's PASID is gone";
    EXPECT_EQ(sim_iommu_dma_pasid(pb, (unsigned long)mem_b, buf, sizeof(buf), false), 0) << "b stays bound";
    // b's node is still there: its reopen binds nothing new.
    size_t binds = sim_printk_count("Set smmu 0 success!");
    // The count starts from the log cleared above. An unchanged count together with the same PASID
    // shows that b's node was found and not rebuilt.
    f = open_as(b);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(sim_printk_count("Set smmu 0 success!"), binds);
    EXPECT_EQ(hw_kelmont_get_state(hw_).substream[0] >> 16, pb);
    close_as(b, f);
    sim_task_destroy(b);
}

// The page offset selects the window: 0 is the register range of up to 0x100000 bytes, 1 is a
// single message page. A request one page longer than its window gets -EINVAL.
TEST_F(KelmontTest, MmapGivesUncachedNonExecutableDeviceWindows)
{
    ASSERT_EQ(sim_module_load("kelmont"), 0);
    struct task_struct *a = process(720);
    struct file *f = open_as(a);
    ASSERT_NE(f, nullptr);
    sim_set_current(a);
    int err = 0;
    void *regs = sim_mmap_user(f, 0x100000, 0, SIM_PROT_READ | SIM_PROT_WRITE, &err);
    ASSERT_NE(regs, nullptr) << err;
    sim_vma_desc vd{};
    ASSERT_TRUE(sim_vma_info(regs, &vd));
    EXPECT_EQ(vd.flags & (VM_IO | VM_DONTEXPAND | VM_DONTDUMP), VM_IO | VM_DONTEXPAND | VM_DONTDUMP);
    // VM_MAYEXEC has to be clear as well, or a later mprotect could make the window executable.
    EXPECT_EQ(vd.flags & (VM_EXEC | VM_MAYEXEC), 0u);
    EXPECT_EQ(vd.page_prot & SIM_PGPROT_ATTR_MASK, SIM_PGPROT_ATTR_DEVICE);
    EXPECT_EQ(vd.page_prot & SIM_PGPROT_EXEC, 0u);
    // The protection handed to the remap must be the one stored in the vma; otherwise the page
    // tables would differ from what the vma says.
    EXPECT_EQ(vd.remap_prot, vd.page_prot);
    // The process reads the engine's status through its mapping.
    hw_kelmont_complete(hw_, 0, 0x11, 0x22);
    // The completion's interrupt work finds nothing to report and
    // acknowledges the message interrupt itself, at a moment of its own.
    for (simtest::deadline d; d.running() && hw_kelmont_get_state(hw_).acks == 0;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The baseline is read after the driver's own acknowledgement. Taken earlier, that one could
    // be counted together with the process's write below.
    u32 acks = hw_kelmont_get_state(hw_).acks;
    EXPECT_EQ(acks, 1u);
    u32 word = 0;
    // Offset 0x228 gives back 0x11, the high result word passed to the completion above.
    EXPECT_EQ(sim_user_read((u8 *)regs + 0x228, &word, 4), 4u);
    EXPECT_EQ(word, 0x11u);
    void *msg = sim_mmap_user(f, PAGE_SIZE, 1, SIM_PROT_READ | SIM_PROT_WRITE, &err);
    ASSERT_NE(msg, nullptr) << err;
    u32 two = 2;
    EXPECT_EQ(sim_user_write((u8 *)msg + 0x50, &two, 4), 4u);
    // The write through the message page reaches the model as one more acknowledgement, without an
    // ioctl.
    EXPECT_EQ(hw_kelmont_get_state(hw_).acks, acks + 1);
    EXPECT_EQ(sim_mmap_user(f, 0x100000 + PAGE_SIZE, 0, SIM_PROT_READ, &err), nullptr);
    EXPECT_EQ(err, -EINVAL);
    EXPECT_EQ(sim_mmap_user(f, 2 * PAGE_SIZE, 1, SIM_PROT_READ, &err), nullptr);
    EXPECT_EQ(err, -EINVAL);
    sim_munmap(regs, 0x100000);
    sim_munmap(msg, PAGE_SIZE);
    sim_close(f);
    sim_set_current(nullptr);
    sim_task_destroy(a);
}

// One raised status and what must follow from it. The event_status and result fields are compared
// just when an event is expected, and a null log skips the log check.
struct IntCase {
    u32 status;
    int events;
    u32 event_status;
    u64 result;
    u32 clears;
    const char *log;
};

// Status 1 reports success and 2 an error with a zero result; 3 has both bits and still reports
// success. Status 4 yields no event, clear or acknowledgement, while 0 is acknowledged without a
// clear.
TEST_F(KelmontTest, InterruptsBecomeSchedulerEvents)
{
    ASSERT_EQ(sim_module_load("kelmont"), 0);
    struct task_struct *a = process(730);
    struct file *f = open_as(a);
    ASSERT_NE(f, nullptr);
    const IntCase cases[] = {
        {0x1, 1, 0, 0x1234567800ABCDEFull, 1, nullptr},
        {0x3, 1, 0, 0x1234567800ABCDEFull, 1, nullptr},
        {0x2, 1, 1, 0, 1, "int ip err mask, int_status 2"},
        {0x4, 0, 0, 0, 0, nullptr},
        {0x0, 0, 0, 0, 0, "int ip no value"},
    };
    for (const auto &c : cases) {
        // The model's counters run on through the loop, so each case is judged by the difference
        // from this snapshot.
        hw_kelmont_state before = hw_kelmont_get_state(hw_);
        sim_printk_clear();
        // The two words join as high then low: 0x12345678 and 0x00ABCDEF give the result
        // 0x1234567800ABCDEF.
        complete(c.status, 0x12345678, 0x00ABCDEF);
        auto ev = events(730);
        ASSERT_EQ((int)ev.size(), c.events) << c.status;
        if (c.events) {
            EXPECT_EQ(ev[0].pid, 730u);
            EXPECT_EQ(ev[0].event_id, 2u);
            EXPECT_EQ(ev[0].sub_id, 0u);
            EXPECT_EQ(ev[0].len, 128u);
            EXPECT_EQ(ev[0].dev, 0u);
            EXPECT_EQ(ev[0].lib, "libkelmont_kernels.so");
            EXPECT_EQ(ev[0].kernel, "KelmontEventKernel");
            EXPECT_EQ(ev[0].status, c.event_status);
            EXPECT_EQ(ev[0].devid, 0u);
            EXPECT_EQ(ev[0].result, c.result);
        }
        hw_kelmont_state after = hw_kelmont_get_state(hw_);
        EXPECT_EQ(after.clears - before.clears, c.clears) << c.status;
        if (c.clears) {
            // The value written to clear is the whole status that was read, so status 3 clears
            // both bits.
            EXPECT_EQ(after.last_clear, c.status);
        }
        EXPECT_EQ(after.acks - before.acks, c.status == 0x4 ? 0u : 1u) << c.status;
        if (c.log) {
            EXPECT_TRUE(sim_printk_contains(c.log)) << c.log;
        }
    }
    // A refused submission is logged and the status still cleared.
    CADWENOR_SYM(marlusk_test_fail)(-ENOSPC, 1);
    // The refused submission returns -ENOSPC, which is -28 and appears as such in the log.
    complete(0x1);
    EXPECT_TRUE(sim_printk_contains("submit kernel event error ret:-28"));
    EXPECT_TRUE(sim_printk_contains("!!!submit_event failed, devid 0, int_status 1"));
    // No owner: no event.
    close_as(a, f);
    // The process is still alive here but has closed the instance, so the completion has no one to
    // be delivered to.
    complete(0x1);
    EXPECT_TRUE(events(730).empty());
    sim_task_destroy(a);
}

// The ioctl switches completions from scheduler events to EPOLLPRI on the file. Reporting it uses
// it up, so the second poll in a round returns 0 until the next interrupt.
TEST_F(KelmontTest, ControlModeWakesThePollerInsteadOfAnEvent)
{
    ASSERT_EQ(sim_module_load("kelmont"), 0);
    struct task_struct *a = process(740);
    struct file *f = open_as(a);
    ASSERT_NE(f, nullptr);
    sim_set_current(a);
    EXPECT_EQ(sim_ioctl(f, KELMONT_IOC_CTRL_MODE, 0), 0);
    // Nothing may be pending at the start, or the first round would pass without its interrupt.
    EXPECT_EQ(sim_poll_wait(f, EPOLLPRI, 0), 0u);
    for (int i = 0; i < 3; i++) {
        complete(0x1);
        EXPECT_EQ(sim_poll_wait(f, EPOLLPRI, 0), (__poll_t)EPOLLPRI) << i;
        EXPECT_EQ(sim_poll_wait(f, EPOLLPRI, 0), 0u) << "once per interrupt";
    }
    EXPECT_TRUE(events(740).empty());
    // In this mode the driver leaves the interrupt status uncleared after all three completions.
    EXPECT_EQ(hw_kelmont_get_state(hw_).clears, 0u);
    sim_close(f);
    sim_set_current(nullptr);
    sim_task_destroy(a);
}

TEST_F(KelmontTest, IdleAfter750JiffiesAndLeaveIdleOnTheNextQuitIdle)
{
    ASSERT_EQ(sim_module_load("kelmont"), 0);
    struct task_struct *a = process(750);
    struct file *f = open_as(a);
    ASSERT_NE(f, nullptr);
    // The open itself takes the instance out of idle, which is why two requests are on record
    // before any work is done.
    EXPECT_EQ(lp_requests(), std::vector<u8>({KELMONT_LP_ONLINE, KELMONT_LP_LEAVE_IDLE}));
    complete(0x1);  // the open's task finishes
    // A jiffy is 4 ms here, so 750 of them are 3000 ms. This step stops at 2996 ms and the next,
    // of 8 ms, reaches 3004 ms.
    sim_time_advance_ms(749 * 4);
    EXPECT_EQ(lp_requests().size(), 2u) << "not yet";
    sim_time_advance_ms(2 * 4);
    EXPECT_EQ(lp_requests().back(), KELMONT_LP_ENTER_IDLE);
    sim_set_current(a);
    EXPECT_EQ(sim_ioctl(f, KELMONT_IOC_QUIT_IDLE, 0), 0);
    EXPECT_EQ(lp_requests().back(), KELMONT_LP_LEAVE_IDLE);
    EXPECT_EQ(sim_ioctl(f, KELMONT_IOC_QUIT_IDLE, 0), 0);
    // The four are online, leave, enter and leave; the repeated call finds the instance up and
    // sends nothing.
    EXPECT_EQ(lp_requests().size(), 4u) << "already up";
    // Work outstanding keeps the instance up past the timer.
    complete(0x1);
    // Two quit-idle calls started two tasks and one completion ended one, so one is still
    // outstanding. At 3200 ms the timer is past its 3000 ms limit, yet no idle request goes out.
    sim_time_advance_ms(800 * 4);
    EXPECT_EQ(lp_requests().size(), 4u);
    sim_close(f);
    sim_set_current(nullptr);
    sim_task_destroy(a);
}

// Delays are in nanoseconds, so 301ull * 1000000 is 301 ms. Both lines must appear in the log: the
// check that ran out and the step that failed because of it.
struct TimeoutCase {
    const char *what;
    uint64_t clock_delay, reset_delay;
    const char *lines[2];
};

TEST_F(KelmontTest, ClockAndResetTimeOutsFailTheProbe)
{
    const TimeoutCase cases[] = {
        {"clock", HW_KELMONT_NEVER, 0, {"kelmont_clk_sta_chk timeout!", "enable clk failed! "}},
        {"reset", 0, HW_KELMONT_NEVER, {"kelmont_hard_rst_chk timeout!", "kelmont_ioc_hard_reset failed!"}},
        {"slow reset", 0, 301ull * 1000000, {"kelmont_hard_rst_chk timeout!", "kelmont_ioc_hard_reset failed!"}},
    };
    for (const auto &c : cases) {
        // Both delays are set on every pass so that the one from the previous case does not carry
        // over.
        hw_kelmont_set_clock_delay(hw_, c.clock_delay);
        hw_kelmont_set_reset_delay(hw_, c.reset_delay);
        sim_printk_clear();
        // The load succeeds even when the probe fails, so the missing device node is what shows
        // the failure.
        ASSERT_EQ(sim_module_load("kelmont"), 0) << c.what;
        EXPECT_FALSE(probed()) << c.what;
        for (const char *l : c.lines)
            EXPECT_TRUE(sim_printk_contains(l)) << c.what << ": " << l;
        // Unloading lets the next load run a new probe.
        ASSERT_EQ(sim_module_unload("kelmont"), 0);
    }
    // Within the limits the probe waits for the hardware.
    hw_kelmont_set_clock_delay(hw_, 2ull * 1000000);
    // A reset of 250 ms is waited out while one of 301 ms, above, is given up, so the limit lies
    // between them.
    hw_kelmont_set_reset_delay(hw_, 250ull * 1000000);
    ASSERT_EQ(sim_module_load("kelmont"), 0);
    EXPECT_TRUE(probed());
}

TEST_F(KelmontTest, RemoveReportsItsTimeOuts)
{
    ASSERT_EQ(sim_module_load("kelmont"), 0);
    // The faults are set after the load, since a clock that never changes would already fail the
    // probe.
    hw_kelmont_set_soft_reset_done(hw_, false);
    hw_kelmont_set_clock_delay(hw_, HW_KELMONT_NEVER);
    sim_printk_clear();
    // Remove has no way to refuse: it logs each step that times out, goes on to the next, and
    // still sends the offline request last.
    ASSERT_EQ(sim_module_unload("kelmont"), 0);
    for (const char *l : {"kelmont_soft_rst_chk timeout!", "kelmont_ioc_soft_reset failed!",
                          "kelmont_clk_sta_chk timeout!", "disable clk failed! ", "power down failed!"})
        EXPECT_TRUE(sim_printk_contains(l)) << l;
    EXPECT_EQ(lp_requests().back(), KELMONT_LP_OFFLINE);
}

TEST_F(KelmontTest, SuspendTurnsTheClockOffAndResumeOn)
{
    ASSERT_EQ(sim_module_load("kelmont"), 0);
    ASSERT_EQ(sim_pm_suspend(), 0);
    EXPECT_FALSE(hw_kelmont_get_state(hw_).clock_on);
    ASSERT_EQ(sim_pm_resume(), 0);
    EXPECT_TRUE(hw_kelmont_get_state(hw_).clock_on);
    // Set after a normal suspend and resume, so the error below comes from the clock's failure to
    // stop and reaches the caller of the suspend.
    hw_kelmont_set_clock_delay(hw_, HW_KELMONT_NEVER);
    EXPECT_NE(sim_pm_suspend(), 0) << "a clock that does not stop fails the suspend";
}

TEST_F(KelmontTest, IoctlsDriveTheSoftResetAndRefuseOthers)
{
    const unsigned cmds[] = {KELMONT_IOC_SOFT_RST_ASSERT, KELMONT_IOC_SOFT_RST_RELEASE, KELMONT_IOC_RD_SOFT_RST_STA,
                             KELMONT_IOC_CTRL_MODE, KELMONT_IOC_QUIT_IDLE};
    // Compares by position, entry i against entry i, so a command added to one array needs the
    // same place in the other.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(cmds[i], g_kelmont_ioctl_reference[i]) << i;
    // The parts are read and write in the top two bits (0xC0000000), size 4 (0x00040000), type 'x'
    // (0x7800) and number 2.
    EXPECT_EQ(KELMONT_IOC_RD_SOFT_RST_STA, 0xC0047802u);
    ASSERT_EQ(sim_module_load("kelmont"), 0);
    struct task_struct *a = process(760);
    struct file *f = open_as(a);
    ASSERT_NE(f, nullptr);
    sim_set_current(a);
    EXPECT_EQ(sim_ioctl(f, KELMONT_IOC_SOFT_RST_ASSERT, 0), 0);
    EXPECT_TRUE(hw_kelmont_get_state(hw_).soft_reset);
    // Starts at 7 so that the 1 read back must have been copied out by the driver.
    static u32 sta = 7;
    sim_user_map(&sta, sizeof(sta));
    EXPECT_EQ(sim_ioctl(f, KELMONT_IOC_RD_SOFT_RST_STA, (unsigned long)&sta), 0);
    EXPECT_EQ(sta, 1u);
    EXPECT_EQ(sim_ioctl(f, KELMONT_IOC_SOFT_RST_RELEASE, 0), 0);
    EXPECT_FALSE(hw_kelmont_get_state(hw_).soft_reset);
    // A zero argument and an unmapped address both give -EFAULT; the log line tells which check
    // refused the call.
    EXPECT_EQ(sim_ioctl(f, KELMONT_IOC_RD_SOFT_RST_STA, 0), -EFAULT);
    EXPECT_TRUE(sim_printk_contains("kelmont_ioc_rd_soft_rst_sta arg is 0!"));
    static u32 unmapped;
    EXPECT_EQ(sim_ioctl(f, KELMONT_IOC_RD_SOFT_RST_STA, (unsigned long)&unmapped), -EFAULT);
    EXPECT_TRUE(sim_printk_contains("copy soft reset status failed"));
    // The type byte is checked apart from the number: 'y' fails on its type, while 'x' with number
    // 9, which is 0x7809, passes that and fails as an unknown command.
    EXPECT_EQ(sim_ioctl(f, _IO('y', 0), 0), -ENOTTY);
    EXPECT_TRUE(sim_printk_contains("command type [y] error!"));
    EXPECT_EQ(sim_ioctl(f, _IO('x', 9), 0), -ENOTTY);
    EXPECT_TRUE(sim_printk_contains("UNKNOWN ioctl cmd 0x7809."));
    sim_close(f);
    sim_set_current(nullptr);
    sim_task_destroy(a);
}

}  // namespace

namespace {

using namespace kelmont_test;

// True when no bus of that name is registered (registering it succeeds).
bool bus_name_free(const char *name)
{
    // Relies on bus_register refusing a name already in use. The probe object is on the stack, so
    // it must be unregistered before the function returns.
    struct bus_type probe = {name, nullptr, nullptr};
    if (bus_register(&probe) != 0)
        return false;
    bus_unregister(&probe);
    return true;
}

TEST_F(KelmontTest, CoresUseTheirFwspecStreamIdsAndTeardownLeavesNothing)
{
    ASSERT_EQ(sim_module_load("kelmont"), 0);
    ASSERT_TRUE(probed());
    EXPECT_FALSE(bus_name_free("kelmont-smmu-bus"));
    EXPECT_TRUE(bus_name_free("kelmont-smmu-bus-p1")) << "instance 1 is not probed";

    struct task_struct *a = process(720);
    struct file *f = open_as(a);
    ASSERT_NE(f, nullptr) << "the bind needs SVA enabled on both cores";
    u32 pasid = hw_kelmont_get_state(hw_).substream[0] >> 16;
    // The release keeps the process bound, which the DMA checks below and the unload with a live
    // binding both depend on.
    close_as(a, f);
    static u8 mem[64] = {0x5a};
    sim_set_current(a);
    sim_user_map(mem, sizeof(mem));
    sim_set_current(nullptr);
    // The SMMU resolves each core's stream with the process's PASID.
    u8 buf[8] = {};
    EXPECT_EQ(sim_smmu_dma(kSmmuPath, kSid0, pasid, (u64)(uintptr_t)mem, buf, sizeof(buf), false), 0);
    EXPECT_EQ(buf[0], 0x5a);
    EXPECT_EQ(sim_smmu_dma(kSmmuPath, kSid1, pasid, (u64)(uintptr_t)mem, buf, sizeof(buf), false), 0);
    // No core was given stream 9, so the access fails although the PASID is valid.
    EXPECT_NE(sim_smmu_dma(kSmmuPath, 9, pasid, (u64)(uintptr_t)mem, buf, sizeof(buf), false), 0);

    // Remove with the process still bound: its binds go before SVA is
    // disabled, the cores and the bus are gone.
    ASSERT_EQ(sim_module_unload("kelmont"), 0);
    EXPECT_FALSE(sim_printk_contains("cannot disable SVA"));
    EXPECT_FALSE(sim_printk_contains("failed to disable sva feature"));
    EXPECT_FALSE(sim_printk_contains("failed to disable iopf feature"));
    // The same access succeeded before the unload; its failure now shows that the binding went
    // with the driver.
    EXPECT_NE(sim_smmu_dma(kSmmuPath, kSid0, pasid, (u64)(uintptr_t)mem, buf, sizeof(buf), false), 0);
    EXPECT_TRUE(bus_name_free("kelmont-smmu-bus"));

    // A second probe registers the bus and its operations afresh.
    sim_printk_clear();
    ASSERT_EQ(sim_module_load("kelmont"), 0);
    ASSERT_TRUE(probed());
    EXPECT_FALSE(sim_printk_contains("smmu module dev init failed!"));
    // The process outlived the first load, so this open has to bind it again from nothing.
    f = open_as(a);
    ASSERT_NE(f, nullptr);
    close_as(a, f);
    ASSERT_EQ(sim_module_unload("kelmont"), 0);
    // The process ends after the driver is unloaded, so its exit runs with no driver left to be
    // notified.
    sim_task_destroy(a);
}

// The name becomes part of the test's name, where googletest accepts letters, digits and
// underscores, and it must be unique within the suite.
struct SetupCase {
    const char *name;
    const char *dt;  // replaces the fixture's device tree
    const char *line;
};

class KelmontSmmuSetupTest : public KelmontTest, public ::testing::WithParamInterface<SetupCase> {
protected:
    std::string device_tree() override { return GetParam().dt; }
};

TEST_P(KelmontSmmuSetupTest, ProbeFailsAndLeavesNothingRegistered)
{
    // The load returns 0 here too. What counts is that no device node appears and that the bus
    // name can be registered again, so a partly finished setup has been taken back.
    ASSERT_EQ(sim_module_load("kelmont"), 0);
    EXPECT_FALSE(probed());
    EXPECT_TRUE(sim_printk_contains(GetParam().line)) << GetParam().line;
    EXPECT_TRUE(sim_printk_contains("kelmont_create_smmu_device failed"));
    EXPECT_TRUE(bus_name_free("kelmont-smmu-bus"));
}

#define KELMONT_NODE "/kelmont@0\n    compatible = \"pellary,kelmont\"\n    chip_id = <0>\n    interrupts = <120>\n"
#define TCU_NODE "/tcu@0\n    compatible = \"sim,smmu-v3\"\n    #iommu-cells = <1>\n"
// The number is turned into text and joined to its neighbours, so CORE(2, ...) starts with
// "/smmu@2". The iommus argument must bring its own indentation and newline; an empty string
// leaves the property out.
#define CORE(n, iommus) "/smmu@" #n "\n    compatible = \"pellary,kelmont,smmu\"\n" iommus

// The cases differ by what is left out or added: no SMMU node at all, cores without an iommus
// reference, a reference to a node that is no SMMU, and a third core where two are accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, KelmontSmmuSetupTest,
    ::testing::Values(
        SetupCase{"NoSmmuServesTheModule", KELMONT_NODE CORE(0, "") CORE(1, ""),
                  "module device does not have iommu operation"},
        SetupCase{"CoreWithoutIommus", TCU_NODE KELMONT_NODE CORE(0, "") CORE(1, ""), "kelmont_create_smmu_device failed"},
        SetupCase{"CoreNamingNoSmmu",
                  TCU_NODE KELMONT_NODE "/other\n    #iommu-cells = <1>\n" CORE(0, "    iommus = <&/other 7>\n"),
                  "failed to configure dma for kelmont_smmu_p0_0"},
        SetupCase{"ThirdCore",
                  TCU_NODE KELMONT_NODE CORE(0, "    iommus = <&/tcu@0 7>\n") CORE(1, "    iommus = <&/tcu@0 8>\n")
                      CORE(2, "    iommus = <&/tcu@0 9>\n"),
                  "smmu idx is over range!"}),
    [](const ::testing::TestParamInfo<SetupCase> &i) { return std::string(i.param.name); });

}  // namespace
