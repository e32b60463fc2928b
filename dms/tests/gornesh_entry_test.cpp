// The module entry and the device manager's node: load and unload with
// their registrations, failures at every allocation of the start unwound
// without leaks, ioctl dispatch, the user copies and the exit notifiers.
#include <atomic>
#include <cstring>
#include <sys/mman.h>

#include "gornesh_fixture.h"

#include <sim/profile.h>
#include <linux/delay.h>
#include <linux/kthread.h>
#include <linux/mmap_lock.h>
#include <linux/preempt.h>
#include <sim/user_fixed.h>

#include "devdrv_manager.h"
#include "devdrv_share_log.h"

using namespace gornesh_test;

namespace {

const uda_dev_type kMngHost = {0, 0, 1, 0};
// The four combinations of the last two fields. The third equals kMngHost, so that type has two
// notifiers, which are told apart by name.
const uda_dev_type kDmsMng[4] = {{0, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 1, 0}, {0, 0, 1, 1}};

// What the device manager leaves registered in the outside modules.
struct Registrations {
    // Each flag is true while the named registration or file exists.
    bool sub, notify, mng_host, log_level, dms_group;
    // Number of device types with a "dms_mng" notifier: 4 after a full load, 0 when all were
    // withdrawn.
    int dms_mng;
};
// Asks the outside modules and the file system, not the module under test, so it also works after
// an unload or a failed load.
Registrations registrations()
{
    Registrations r{};
    r.sub = GSYM(ravelund_sub_registered)("DEVMNG");
    r.notify = GSYM(ravelund_notify_registered)("DEVMNG");
    r.mng_host = GSYM(yorbane_notifier_registered)("mng_host", &kMngHost);
    for (const auto &t : kDmsMng)
        r.dms_mng += GSYM(yorbane_notifier_registered)("dms_mng", &t) ? 1 : 0;
    r.log_level = sim_path_exists("/proc/torvel_drv/log_level");
    r.dms_group = sim_path_exists("/sys/class/torvel_intf/pellary_manager/dms/feature_list");
    return r;
}

class Entry : public Fixture {};

TEST_F(Entry, LoadRegistersEverythingAndUnloadWithdrawsIt)
{
    ASSERT_EQ(load(), 0);
    Registrations r = registrations();
    EXPECT_TRUE(r.sub);
    EXPECT_TRUE(r.notify);
    EXPECT_TRUE(r.mng_host);
    EXPECT_EQ(r.dms_mng, 4);
    EXPECT_TRUE(r.log_level);
    EXPECT_TRUE(r.dms_group);
    EXPECT_TRUE(ring_contains("Dms driver init success."));
    EXPECT_EQ(sim_module_info("gornesh", "license"), "GPL");
    EXPECT_EQ(sim_module_info("gornesh", "description"), "PELLARY driver");
    auto *ids = (const pci_device_id *)sim_module_device_table("gornesh", "pci");
    // Must stop the test here, since the loop below reads through the pointer.
    ASSERT_NE(ids, nullptr);
    int n = 0;
    // The table ends with an entry whose vendor is 0, which isn't counted: 11 entries, the last at
    // index 10.
    while (ids[n].vendor)
        n++;
    EXPECT_EQ(n, 11);
    EXPECT_EQ(ids[10].vendor, 0xFFFFu);

    ASSERT_EQ(sim_module_unload("gornesh"), 0);
    // The same questions again after the unload. A registration left behind would let an outside
    // module call code that is gone.
    r = registrations();
    EXPECT_FALSE(r.sub || r.notify || r.mng_host || r.log_level || r.dms_group);
    EXPECT_EQ(r.dms_mng, 0);
    EXPECT_TRUE(ring_contains("Dms driver exit success."));
}

// Every allocation of the start in turn fails: the load fails (or, for an
// allocation whose failure the start tolerates, succeeds) and a failed
// load leaves no registration behind and frees what it took.
TEST_F(Entry, EveryAllocationFailureOfTheStartUnwinds)
{
    // Taken before the first load; a failed load has to come back to exactly this number.
    long base = sim_live_allocations();
    int failures = 0;
    for (unsigned long nth = 1; nth < 400; nth++) {
        // Arms one failure at the nth allocation. nth grows by one per round, so the failure moves
        // through the start step by step.
        sim_fail_alloc_after(nth);
        int rc = load();
        // Disarmed before anything else runs, so that the unload and the checks can't hit the
        // planned failure.
        sim_fail_alloc_clear();
        if (rc == 0) {
            ASSERT_EQ(sim_module_unload("gornesh"), 0);
            // A load that succeeds at a low nth may simply have tolerated the failure, so the
            // sweep goes on. Past 200, after failures were seen, a success is taken as the end of
            // the allocations.
            if (sim_alloc_count() > 0 && failures > 0 && nth > 200)
                break;
            continue;
        }
        failures++;
        Registrations r = registrations();
        EXPECT_FALSE(r.sub || r.notify || r.mng_host || r.log_level || r.dms_group) << "nth " << nth;
        EXPECT_EQ(r.dms_mng, 0) << "nth " << nth;
        EXPECT_EQ(sim_live_allocations(), base) << "nth " << nth;
    }
    // Guards against a sweep that checks nothing: if the injected failures didn't reach the start,
    // every load would succeed and the loop would find no fault.
    EXPECT_GT(failures, 5);
}

// Start steps that fail in the outside modules, one table: the error comes
// back and nothing stays registered.
TEST_F(Entry, OutsideFailuresOfTheStartUnwind)
{
    struct Case {
        const char *what;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*arm)();
        // Some errors are passed on and others replaced: -EBUSY of the sub-module comes back as it
        // is, -EIO of the interface notify as -ENODEV. For the yorbane cases the first argument
        // picks the registration that fails. The four "dms_mng" ones come first, so 5 is
        // "mng_host", and failing the third means two have to be withdrawn.
        int expect;
        const char *line;
    } cases[] = {
        {"exit notifier", [] { sim_profile_fail_register(-ENOMEM); }, -ENOMEM, "Register notify fail. (ret=-12)"},
        {"sub-module", [] { GSYM(ravelund_fail)(RAVELUND_CALL_REGISTER_SUB, -EBUSY, 0, 1); }, -EBUSY,
         "drv_pellary_register_sub_module failed! ret=-16"},
        {"interface notify", [] { GSYM(ravelund_fail)(RAVELUND_CALL_REGISTER_NOTIFY, -EIO, 0, 1); }, -ENODEV,
         "Register sub module fail,(ret=-5)."},
        {"owner device", [] { GSYM(ravelund_fail)(RAVELUND_CALL_OWNER_DEVICE, -ENODEV, 0, 1); }, -ENODEV,
         "failed to intf get owner device."},
        {"dms_mng first", [] { GSYM(yorbane_fail_register)(1, -EAGAIN); }, -ENODEV,
         "uda_real_virtual_notifier_register failed"},
        {"dms_mng third", [] { GSYM(yorbane_fail_register)(3, -EAGAIN); }, -ENODEV,
         "container table init failed, ret(-11)"},
        {"mng_host", [] { GSYM(yorbane_fail_register)(5, -EPERM); }, -EPERM, "uda_notifier_register failed, ret=-1"},
    };
    long base = sim_live_allocations();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim_printk_clear();
        // Has to come before the load, as the failing step runs within it.
        c.arm();
        int rc = load();
        EXPECT_EQ(rc, c.expect);
        // Should a load succeed against expectation, it is undone here so that the following cases
        // still start without the module.
        if (rc == 0)
            sim_module_unload("gornesh");
        if (c.line) {
            EXPECT_TRUE(sim_printk_contains(c.line));
        }
        Registrations r = registrations();
        EXPECT_FALSE(r.sub || r.notify || r.mng_host || r.log_level || r.dms_group);
        EXPECT_EQ(r.dms_mng, 0);
        EXPECT_EQ(sim_live_allocations(), base);
    }
}

// The task-exit notifier of the device manager (second on the chain) fails:
// the entry's own notifier is withdrawn with the failed row.
TEST_F(Entry, SubModuleFailureWithdrawsTheExitNotifier)
{
    // The last two arguments let no call through and fail one, so the first registration of the
    // load is refused.
    GSYM(ravelund_fail)(RAVELUND_CALL_REGISTER_SUB, -EBUSY, 0, 1);
    ASSERT_EQ(load(), -EBUSY);
    EXPECT_TRUE(sim_printk_contains("init sub module failed. (ret=-16)"));
    // No callback into the unloaded module: a process exit is harmless.
    sim_task_desc d;
    struct task_struct *t = sim_task_create(d);
    sim_task_destroy(t);
    // The framework was told of no exit, so the destroyed task found no notifier of this module on
    // the chain.
    EXPECT_EQ(GSYM(grottel_released_count)(), 0u);
}

TEST_F(Entry, SysfsFailureStillLoads)
{
    // The device manager takes the owner device first; the "dms" group
    // finds none.
    GSYM(ravelund_fail)(RAVELUND_CALL_OWNER_DEVICE, -ENODEV, 1, 1);
    // Here one call is let through and the next one fails. The load still returns 0, because a
    // missing "dms" group is logged but doesn't end the start.
    ASSERT_EQ(load(), 0);
    EXPECT_TRUE(sim_printk_contains("dms dev is NULL, sysfs init failed."));
    EXPECT_TRUE(ring_contains("Dms driver init success."));
    EXPECT_FALSE(sim_path_exists("/sys/class/torvel_intf/pellary_manager/dms/feature_list"));
    EXPECT_TRUE(sim_path_exists("/proc/torvel_drv/log_level"));
    // Unload removes nothing that was not made.
    EXPECT_EQ(sim_module_unload("gornesh"), 0);
}

// Stays alive until it is asked to stop, so kthread_stop finds a running thread and returns its
// result 0. The short sleep keeps the wait from spinning.
int idle_kthread(void *)
{
    while (!kthread_should_stop())
        msleep(1);
    return 0;
}

// Exits are reported per process and not per thread. The group 4100 loses its thread 4101 first,
// which must release nothing; the end of the main task then gives a single release with pid 4100.
TEST_F(Entry, ProcessExitsReachTheFramework)
{
    ASSERT_EQ(load(), 0);
    sim_task_desc main_desc;
    main_desc.pid = 4100;
    struct task_struct *main_task = sim_task_create(main_desc);
    sim_task_desc thread_desc;
    thread_desc.pid = 4101;
    // The shared tgid makes this a second thread of the task above.
    thread_desc.tgid = 4100;
    struct task_struct *thread = sim_task_create(thread_desc);
    sim_task_destroy(thread);
    EXPECT_EQ(GSYM(grottel_released_count)(), 0u);
    // A kernel thread's exit releases nothing.
    struct task_struct *k = kthread_run(idle_kthread, nullptr, "gornesh_test");
    ASSERT_FALSE(IS_ERR(k));
    EXPECT_EQ(kthread_stop(k), 0);
    EXPECT_EQ(GSYM(grottel_released_count)(), 0u);
    sim_task_destroy(main_task);
    // Stops the test if no release was recorded, since record 0 is read next.
    ASSERT_EQ(GSYM(grottel_released_count)(), 1u);
    int pid = 0;
    GSYM(grottel_released_get)(0, &pid);
    EXPECT_EQ(pid, 4100);
}

// ---- the node --------------------------------------------------------------

class Node : public Fixture {
protected:
    // Opens the node once the module is loaded, as the device file belongs to it.
    void SetUp() override
    {
        Fixture::SetUp();
        ASSERT_EQ(load(), 0);
        int err = 0;
        file_ = sim_open("/dev/pellary_manager", O_RDWR, &err);
        ASSERT_NE(file_, nullptr) << err;
    }
    void TearDown() override
    {
        // The file may be null when the set-up stopped early. It is closed before the fixture's
        // teardown.
        if (file_)
            sim_close(file_);
        Fixture::TearDown();
    }
    struct file *file_ = nullptr;
};

// The low byte of the command picks the slot, so 0x7703 reaches slot 3 just as the regular command
// does. There are 206 slots, 0 to 205: 206 is the first out of range, while 2 and 4 are in range
// but empty.
TEST_F(Node, DispatchBySlot)
{
    u32 plat = 0;
    sim_user_map(&plat, sizeof(plat));
    struct Case {
        unsigned int cmd;
        long expect;
        const char *line;
    } cases[] = {
        {DEVDRV_MANAGER_CMD(3), 0, nullptr},
        {0x7703, 0, nullptr},  // another magic reaches the same slot
        {DEVDRV_MANAGER_CMD(206), -EINVAL, "cmd out of range, cmd = 206, max value = 206"},
        {DEVDRV_MANAGER_CMD(255), -EINVAL, "cmd out of range, cmd = 255, max value = 206"},
        {DEVDRV_MANAGER_CMD(2), -EINVAL, "invalid cmd, cmd = 2"},
        {DEVDRV_MANAGER_CMD(4), -EINVAL, "invalid cmd, cmd = 4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        // Reset for each case, so that the 1 stored by an earlier command can't pass for this
        // one's answer.
        plat = 0;
        sim_printk_clear();
        EXPECT_EQ(sim_ioctl(file_, c.cmd, (unsigned long)&plat), c.expect);
        if (c.line) {
            EXPECT_TRUE(sim_printk_contains(c.line));
        } else {
            EXPECT_EQ(plat, 1u);
        }
    }
    // Reading the node gives the end of the file at once.
    EXPECT_EQ(sim_read(file_, &plat, sizeof(plat)), 0);
}

TEST_F(Node, IoctlAfterTheDeviceManagerStopped)
{
    // The file stays open across the unload, which is the situation under test; the teardown
    // closes it later.
    ASSERT_EQ(sim_module_unload("gornesh"), 0);
    u32 plat = 0;
    sim_user_map(&plat, sizeof(plat));
    long rc = sim_ioctl(file_, DEVDRV_MANAGER_CMD(3), (unsigned long)&plat);
    // Either code is accepted. What counts is that the call fails and that nothing was written to
    // plat.
    EXPECT_TRUE(rc == -EINVAL || rc == -ENODEV) << rc;
    EXPECT_EQ(plat, 0u);
}

// Both copy functions refuse empty and null arguments with -EINVAL and report oversized or
// faulting copies as -ENODEV.
TEST_F(Node, UserCopies)
{
    auto from = GSYM(copy_from_user_safe);
    auto to = GSYM(copy_to_user_safe);
    char kbuf[64];
    // A user buffer of two pages whose second page is not mapped.
    void *user = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(user, MAP_FAILED);
    // Both pages are real memory and filled alike. The second is out of reach just because the
    // next line maps 4096 bytes for the driver.
    memset(user, 0xAB, 8192);
    sim_user_map(user, 4096);
    // Points 32 bytes before the end of the mapped page, so a copy of 64 bytes gets half way and
    // then faults.
    char *half = (char *)user + 4096 - 32;

    EXPECT_EQ(from(kbuf, half, 0), -EINVAL);
    EXPECT_EQ(from(nullptr, half, 4), -EINVAL);
    EXPECT_EQ(from(kbuf, nullptr, 4), -EINVAL);
    EXPECT_EQ(to(nullptr, kbuf, 4), -EINVAL);
    // 0x80000000 is one more than the largest positive 32-bit signed number, and such a length is
    // refused before any copying.
    EXPECT_EQ(from(kbuf, half, 0x80000000UL), -ENODEV);
    EXPECT_EQ(to(half, kbuf, 0x80000000UL), -ENODEV);
    // A pattern unlike both 0xAB and 0, so the checks below can tell copied, cleared and untouched
    // bytes apart.
    memset(kbuf, 0x55, sizeof(kbuf));
    // After the fault the first 32 bytes hold the user's data and the other 32 are zeroed. Stale
    // kernel bytes in the tail would otherwise look like input.
    EXPECT_EQ(from(kbuf, half, 64), -ENODEV);
    for (int i = 0; i < 32; i++)
        EXPECT_EQ((unsigned char)kbuf[i], 0xABu) << i;
    for (int i = 32; i < 64; i++)
        EXPECT_EQ(kbuf[i], 0) << i;
    EXPECT_EQ(to(half, kbuf, 64), -ENODEV);
    // The same start with 32 bytes ends exactly at the page's edge and succeeds.
    EXPECT_EQ(from(kbuf, half, 32), 0);
    sim_user_unmap(user);
    munmap(user, 8192);
}

// ---- the shared log page -------------------------------------------------------

constexpr unsigned long kPage = SHARE_LOG_USER_ADDR;

// Places a log page at the fixed user address where the driver expects it, with a valid header, on
// top of an open node.
class ShareLog : public Node {
protected:
    void SetUp() override
    {
        Node::SetUp();
        page_ = (share_log_page *)aligned_alloc(4096, 4096);
        ASSERT_NE(page_, nullptr);
        memset(page_, 0, 4096);
        ASSERT_EQ(sim_user_map_fixed(kPage, page_, 4096), 0);
        // 3996 is the largest limit the driver accepts for a 4096-byte page; HeaderRules shows
        // 3997 refused.
        reset_header(0, 0, 3996);
    }
    void TearDown() override
    {
        // The mapping goes before the node is closed and the module unloaded, so messages from
        // those steps find no page. The memory itself is freed last.
        sim_user_unmap_fixed(kPage);
        Node::TearDown();
        free(page_);
    }
    // Writes a valid header with the given offsets and limit. The text is left alone, so a test
    // that needs an empty one clears the page first.
    void reset_header(u32 read, u32 write, u32 limit)
    {
        memcpy(page_->tag, SHARE_LOG_TAG, sizeof(SHARE_LOG_TAG));
        page_->size = 4096;
        page_->limit = limit;
        page_->read_offset = read;
        page_->write_offset = write;
    }
    share_log_page *page_ = nullptr;
};

// Texts equal the C library's formatting of the same format and arguments.
TEST_F(ShareLog, ErrorTextsAppendAsTheLibraryFormatsThem)
{
    sim_ioctl(file_, DEVDRV_MANAGER_CMD(206), 0);
    char expect[128];
    int n = snprintf(expect, sizeof(expect), "cmd out of range, cmd = %u, max value = %u\n", 206u, 206u);
    // The offset counts the characters without the NUL, here 45.
    EXPECT_EQ(page_->write_offset, (u32)n);
    EXPECT_STREQ(page_->text, expect);
    sim_ioctl(file_, DEVDRV_MANAGER_CMD(2), 0);
    char second[64];
    int m = snprintf(second, sizeof(second), "invalid cmd, cmd = %u\n", 2u);
    // The second text has 21 characters and moves the offset from 45 to 66. It starts on the NUL
    // of the first, so the two read as one string.
    EXPECT_EQ(page_->write_offset, (u32)(n + m));
    EXPECT_STREQ(page_->text + n, second);
}

// A header with a wrong tag, size, limit or write offset is left as it is and gets no text. With a
// valid header the text goes to the write offset, except that a reader who has caught up sends
// both offsets back to 0 first: 50 and 50 become 0 and 10.
TEST_F(ShareLog, HeaderRules)
{
    auto rec = GSYM(share_log_no_kthread_or_no_interrupt_record);
    const std::string text = "abcdefghij";  // 10 characters
    struct Case {
        const char *what;
        const char *tag;
        u32 size, read, write, limit;
        bool written;
        u32 at;          // where the text lands
        // Expected offsets for a valid header. In "no room", 3986 + 11 is 3997 and exceeds 3996,
        // so the text is dropped and both offsets return to 0. In "exact room", 3985 + 11 is 3996,
        // and the new offset is 3995 without the NUL.
        u32 new_read, new_write;
    } cases[] = {
        {"fresh page", SHARE_LOG_TAG, 4096, 0, 0, 3996, true, 0, 0, 10},
        {"reader caught up", SHARE_LOG_TAG, 4096, 50, 50, 3996, true, 0, 0, 10},
        {"reader behind", SHARE_LOG_TAG, 4096, 10, 50, 3996, true, 50, 10, 60},
        {"other tag", "drvshartlogab90cd78ef57", 4096, 0, 0, 3996, false, 0, 0, 0},
        {"other size", SHARE_LOG_TAG, 8192, 0, 0, 3996, false, 0, 0, 0},
        {"limit too big", SHARE_LOG_TAG, 4096, 0, 0, 3997, false, 0, 0, 0},
        {"write past limit", SHARE_LOG_TAG, 4096, 0, 100, 50, false, 0, 0, 100},
        {"write past text", SHARE_LOG_TAG, 4096, 0, 3997, 3996, false, 0, 0, 3997},
        // 10 characters and the NUL need 11 bytes: 10 left drops all.
        {"no room", SHARE_LOG_TAG, 4096, 0, 3986, 3996, false, 0, 0, 0},
        {"exact room", SHARE_LOG_TAG, 4096, 0, 3985, 3996, true, 3985, 0, 3995},
        {"negative reader", SHARE_LOG_TAG, 4096, 0x80000000u, 20, 3996, true, 20, 0x80000000u, 30},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the text as well, so what a previous case wrote can't be taken for this one's.
        memset(page_, 0, 4096);
        reset_header(c.read, c.write, c.limit);
        // Overwrites the valid tag and size that reset_header has just set, so this has to come
        // after it.
        memcpy(page_->tag, c.tag, strlen(c.tag) + 1);
        page_->size = c.size;
        rec(kPage, "%s", text.c_str());
        if (c.written) {
            EXPECT_EQ(std::string(page_->text + c.at), text);
        } else {
            EXPECT_EQ(std::string(page_->text, 10), std::string(10, '\0'));
        }
        EXPECT_EQ(page_->read_offset, strcmp(c.what, "no room") == 0 ? 0u : c.new_read);
        // Cases whose header was refused must keep the write offset they started with; the rest
        // are compared with the table.
        if (strcmp(c.what, "other tag") && strcmp(c.what, "other size") && strcmp(c.what, "limit too big") &&
            strcmp(c.what, "write past limit") && strcmp(c.what, "write past text")) {
            EXPECT_EQ(page_->write_offset, c.new_write);
        } else {
            EXPECT_EQ(page_->write_offset, c.write);
        }
    }
}

TEST_F(ShareLog, PointersAreHiddenFromTheProcess)
{
    auto rec = GSYM(share_log_no_kthread_or_no_interrupt_record);
    int x = 0;
    // The pointer's digits come out as zeros, the 7 after it shows that the arguments stay in
    // step, and the doubled percent sign is printed as text and not taken for another pointer.
    rec(kPage, "p=%pK q=%d %%pK", (void *)&x, 7);
    EXPECT_STREQ(page_->text, "p=0000000000000000 q=7 %pK");
}

TEST_F(ShareLog, NothingFromKernelThreadsOrInterruptsOrALockHolder)
{
    auto rec = GSYM(share_log_no_kthread_or_no_interrupt_record);
    // Interrupt context and software interrupts disabled.
    local_bh_disable();
    // The message is dropped, as writing to user memory may sleep, which isn't allowed here.
    rec(kPage, "bh");
    local_bh_enable();
    EXPECT_EQ(page_->write_offset, 0u);
    // The caller holds its own memory-map lock: nothing waits.
    mmap_read_lock(current->mm);
    // Recording needs this lock itself, so waiting for it while the caller holds it might not end.
    // The message is dropped instead.
    rec(kPage, "locked");
    mmap_read_unlock(current->mm);
    EXPECT_EQ(page_->write_offset, 0u);
    // A kernel thread.
    struct Ctx {
        // The context lives on this function's stack, so the thread has to be stopped before the
        // function returns.
        decltype(rec) fn;
        std::atomic<bool> done{false};
    } ctx{rec};
    struct task_struct *k = kthread_run(
        [](void *p) -> int {
            auto *c = (Ctx *)p;
            c->fn(kPage, "kthread");
            c->done = true;
            // Keeps the thread alive after its attempt until kthread_stop is called for it.
            while (!kthread_should_stop())
                msleep(1);
            return 0;
        },
        &ctx, "gornesh_klog");
    ASSERT_FALSE(IS_ERR(k));
    // Waits for at most 5000 steps, so a thread that doesn't get to run fails the check on done
    // and doesn't hang the test.
    for (int i = 0; i < 5000 && !ctx.done; i++)
        sim_time_advance_ms(1);
    kthread_stop(k);
    EXPECT_TRUE(ctx.done);
    EXPECT_EQ(page_->write_offset, 0u);
    // The counterpart to the refusals: from an ordinary process the same page takes the 2
    // characters, so the zeros above weren't caused by a broken page.
    rec(kPage, "ok");
    EXPECT_EQ(page_->write_offset, 2u);
}

// The page belongs to the process named by the pid and not to the caller. Run as another task, the
// call has to write into the test process's page.
TEST_F(ShareLog, ByPidFromAnotherProcess)
{
    auto by_pid = GSYM(share_log_record_by_pid);
    // Remembered before the switch, since current names the other task afterwards.
    struct task_struct *self = current;
    sim_task_desc d;
    struct task_struct *other = sim_task_create(d);
    sim_set_current(other);
    by_pid(kPage, self->pid, "from %d", 5);
    // No process has this pid, so the text is dropped, and the page still ends after "from 5".
    by_pid(kPage, 999999, "nobody");
    sim_set_current(self);
    EXPECT_STREQ(page_->text, "from 5");
    sim_task_destroy(other);
}

}  // namespace
