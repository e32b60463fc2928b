// The abstraction loaded as a module and driven through its exports, as a
// media module calls them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernel_fixture.h"
#include "sim_wait.h"
#include <linux/cpumask.h>
#include <linux/vmalloc.h>
#include <linux/err.h>
#include <linux/gfp.h>
#include <linux/errno.h>
#include <linux/ioctl.h>
#include <linux/kallsyms.h>
#include <linux/notifier.h>
#include <linux/smp.h>
#include <linux/sched.h>

#include "osal.h"

namespace {

// Yields a typed function pointer, so the result can be called on the spot, as in
// OSAL(osal_up)(&s), or kept in an auto pointer for repeated use.
#define OSAL(fn) SIM_EXPORT(fn)

// Base fixture. The simulated kernel is set up first and the module is loaded into it. A failed
// load is a fatal assertion in SetUp, so gtest does not run the test body.
class QuintrelTest : public simtest::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        ASSERT_EQ(sim_module_load("quintrel", params_), 0);
    }
    // Read once, at load time. A derived fixture that wants other parameters must assign this
    // before it calls QuintrelTest::SetUp.
    const char *params_ = "";
};

// ---------------------------------------------------------------- waits
std::atomic<int> g_cond_calls{0};
int cond_true(const void *) { return 1; }
int cond_false(const void *) { return 0; }
// A condition that sleeps each time it is asked; it holds from the call
// numbered by its argument on.
int cond_sleepy(const void *arg)
{
    auto *sleep = OSAL(osal_msleep);
    sleep(5);
    // The increment comes before the comparison, so an argument of 1 holds on the very first call.
    // The counter is global and runs on across waits, so a test resets it before each one.
    return ++g_cond_calls >= *(const int *)arg;
}

// Takes one queue through the three outcomes of a wait: positive when the condition holds, 0 when
// the time runs out, negative when a signal ends it.
TEST_F(QuintrelTest, WaitsAnswerConditionTimeOutAndSignal)
{
    osal_wait_t w{};
    ASSERT_EQ(OSAL(osal_wait_init)(&w), 0);
    auto *wi = OSAL(osal_wait_timeout_interruptible);
    auto *wu = OSAL(osal_wait_timeout_uninterruptible);
    auto *hr = OSAL(osal_wait_hrtimeout_interruptible);
    auto *ex = OSAL(osal_wait_timeout_interruptible_exclusive);
    EXPECT_GT(wi(&w, cond_true, nullptr, 100), 0);
    // A time-out of 0 still asks the condition once, and a true condition wins over the expired
    // time, so the result is positive and not 0.
    EXPECT_GT(wu(&w, cond_true, nullptr, 0), 0);
    u64 t0 = OSAL(osal_asm_get_clock)();
    EXPECT_EQ(wi(&w, cond_false, nullptr, 100), 0);
    // The clock counts nanoseconds and the time-out milliseconds: 100 ms is 100000000 ns.
    EXPECT_GE(OSAL(osal_asm_get_clock)() - t0, 100000000ull);
    EXPECT_EQ(hr(&w, cond_false, nullptr, 7), 0);
    EXPECT_EQ(ex(&w, cond_false, nullptr, 3), 0);

    const int first = 1, never = 1000;
    g_cond_calls = 0;
    EXPECT_GT(wu(&w, cond_sleepy, &first, 1000), 0);
    EXPECT_EQ(g_cond_calls.load(), 1);
    g_cond_calls = 0;
    // Each call sleeps 5 ms, so reaching 1000 calls would take about 5000 ms. The 20 ms time-out
    // therefore comes first and the answer is 0.
    EXPECT_EQ(wi(&w, cond_sleepy, &never, 20), 0);
    EXPECT_GE(g_cond_calls.load(), 2) << "asked again after the time-out";
    EXPECT_EQ(simtest::g_bugs.load(), 0) << "a condition may sleep";

    // The signal stays pending until it is cleared, so all three waits below meet the same one.
    // None of them consumes it.
    sim_signal_task(current, SIGUSR1);
    EXPECT_EQ(wi(&w, cond_false, nullptr, 100), -512);
    EXPECT_EQ(hr(&w, cond_false, nullptr, 100), -512);
    EXPECT_EQ(wu(&w, cond_false, nullptr, 10), 0) << "the uninterruptible wait ignores signals";
    sim_signal_clear(current);

    osal_semaphore_t s{};
    // The count starts at 0, so the first down has to sleep and the pending signal breaks it off.
    // It must not have taken a count: the single up that follows has to be enough for the second
    // down.
    ASSERT_EQ(OSAL(osal_sema_init)(&s, 0), 0);
    sim_signal_task(current, SIGUSR1);
    EXPECT_NE(OSAL(osal_down)(&s), 0);
    sim_signal_clear(current);
    OSAL(osal_up)(&s);
    EXPECT_EQ(OSAL(osal_down)(&s), 0);
    OSAL(osal_sema_destroy)(&s);
    OSAL(osal_wait_destroy)(&w);
}

// Atomic because a work item or the test body writes it while waiters on other threads read it
// through cond_flag.
std::atomic<int> g_flag{0};
int cond_flag(const void *) { return g_flag.load(); }

TEST_F(QuintrelTest, WakeupEndsAWaitFromAnotherThread)
{
    osal_wait_t w{};
    ASSERT_EQ(OSAL(osal_wait_init)(&w), 0);
    osal_work_t work{};
    g_flag = 0;
    // The work function is a plain function pointer, so its lambda cannot capture the local queue.
    // It reaches the queue through this static pointer.
    static osal_wait_t *s_w;
    s_w = &w;
    ASSERT_EQ(OSAL(osal_init_work)(&work, [](osal_work_t *) {
                  // The flag is set before the wake-up. In the other order a woken waiter could
                  // still read 0, go back to sleep and stay there until its time-out.
                  g_flag = 1;
                  OSAL(osal_wakeup)(s_w);
              }),
              0);
    ASSERT_EQ(OSAL(osal_schedule_work)(&work), 0);
    // Both timings pass. If the work ran first, the condition already holds at the first look;
    // otherwise the wake-up makes the waiter look again.
    EXPECT_GT(OSAL(osal_wait_timeout_interruptible)(&w, cond_flag, nullptr, 10000), 0);
    // The work goes before the queue because its function uses the queue.
    OSAL(osal_destroy_work)(&work);
    OSAL(osal_wait_destroy)(&w);
}

// Exclusive waiters: each wake-up lets one of them re-check its condition,
// while a plain waiter re-checks at every wake-up.
TEST_F(QuintrelTest, ExclusiveWaitersWakeOneAtATime)
{
    static osal_wait_t w{};
    ASSERT_EQ(OSAL(osal_wait_init)(&w), 0);
    g_flag = 1;  // the condition holds for everyone once asked again
    std::atomic<int> done{0}, plain_done{0}, entered{0};
    // Static so that the captureless lambda below can use it, which also means it keeps its value
    // if the test is repeated in one process. Hence the explicit reset.
    static std::atomic<int> s_asked{0};
    s_asked = 0;
    // The value before the increment is compared, so calls 0, 1 and 2 answer 0 and send the three
    // waiters to sleep. From call 3 on the answer is g_flag, so any waiter that gets to look again
    // is let go.
    auto cond = [](const void *) -> int { return s_asked++ >= 3 ? g_flag.load() : 0; };
    auto *ex = OSAL(osal_wait_timeout_interruptible_exclusive);
    auto *plain = OSAL(osal_wait_timeout_interruptible);
    simtest::thread_group threads;
    for (int i = 0; i < 3; i++)
        threads.add([&] {
            sim_time_hold(false);
            entered++;
            // A time-out would give 0, so done counts just the waits that ended because the
            // condition held.
            if (ex(&w, cond, nullptr, 60000) > 0)
                done++;
        });
    // Wait until all three have asked once and sleep.
    ASSERT_TRUE(simtest::wait_until([] { return s_asked.load() >= 3; }, "the three waiters' first look"));
    // Exactly three: a waiter that looked twice before sleeping would have used up the next call,
    // got a true answer and left without a wake-up.
    ASSERT_EQ(s_asked.load(), 3);
    // This waiter asks cond_flag and not cond, so it leaves the count in s_asked alone. g_flag is
    // already 1, so its wait succeeds whether it looks before or after a wake-up.
    threads.add([&] {
        sim_time_hold(false);
        if (plain(&w, cond_flag, nullptr, 60000) > 0)
            plain_done++;
    });
    // The loop waits for done to reach the round's number before it compares for equality. In
    // round 1, a wake-up that released all three waiters could show as 3 instead of 1. Sending the
    // next wake-up only after that keeps the rounds apart.
    for (int woken = 1; woken <= 3; woken++) {
        OSAL(osal_wakeup)(&w);
        EXPECT_TRUE(simtest::wait_until([&] { return done.load() >= woken; }, "the woken waiter's end"));
        EXPECT_EQ(done.load(), woken) << "one exclusive waiter per wake-up";
    }
    // The threads hold references to locals of this test and to the queue, so they are joined
    // before the queue is destroyed.
    threads.join();
    EXPECT_EQ(done.load(), 3);
    EXPECT_EQ(plain_done.load(), 1);
    OSAL(osal_wait_destroy)(&w);
}

// n wake-ups at once let up to n exclusive waiters re-check, as n single
// wake-ups do.
TEST_F(QuintrelTest, ManyWakeupsAtOnceLetAsManyExclusiveWaitersGo)
{
    static osal_wait_t w{};
    ASSERT_EQ(OSAL(osal_wait_init)(&w), 0);
    std::atomic<int> done{0};
    static std::atomic<int> s_asked{0};
    s_asked = 0;
    // As in the test above, the first three calls fail and later ones succeed. Here the later
    // answer is a constant, since no plain waiter shares a flag.
    auto cond = [](const void *) -> int { return s_asked++ >= 3 ? 1 : 0; };
    auto *ex = OSAL(osal_wait_timeout_interruptible_exclusive);
    simtest::thread_group threads;
    for (int i = 0; i < 3; i++)
        threads.add([&] {
            sim_time_hold(false);
            if (ex(&w, cond, nullptr, 60000) > 0)
                done++;
        });
    ASSERT_TRUE(simtest::wait_until([] { return s_asked.load() >= 3; }, "the three waiters' first look"));
    // One call has to release all three. If it counted as a single wake-up, done would stop at 1
    // and the wait below would not be met.
    OSAL(osal_wakeup_n)(&w, 3);
    EXPECT_TRUE(simtest::wait_until([&] { return done.load() == 3; }, "the three waiters' end"));
    threads.join();
    EXPECT_EQ(done.load(), 3);
    OSAL(osal_wait_destroy)(&w);
}

// ---------------------------------------------------------------- atomic context
int sleeping_handler(int, void *)
{
    // The sleep is the point of this handler. It still returns 1, so the raise counts as handled
    // and only the bug counter shows the misuse.
    OSAL(osal_msleep)(1);
    return 1;
}

// The simulated kernel counts a sleep in atomic context in g_bugs instead of stopping. The count
// adds up over the test: 1 after the sleep under the lock, 2 after the one in the handler.
TEST_F(QuintrelTest, SleepingUnderIrqsaveLockOrInHandlerIsReported)
{
    osal_spinlock_t l{};
    ASSERT_EQ(OSAL(osal_spin_lock_init)(&l), 0);
    unsigned long flags = 0;
    OSAL(osal_spin_lock_irqsave)(&l, &flags);
    OSAL(osal_msleep)(1);
    OSAL(osal_spin_unlock_irqrestore)(&l, &flags);
    EXPECT_EQ(simtest::g_bugs.load(), 1);

    int cookie = 0;
    // The address of cookie identifies this handler on the line, so the same pointer has to be
    // given to osal_free_irq.
    ASSERT_EQ(OSAL(osal_request_irq)(77, sleeping_handler, 0, "sleepy", &cookie), 0);
    EXPECT_EQ(sim_irq_raise(77), 1);
    EXPECT_EQ(simtest::g_bugs.load(), 2);
    OSAL(osal_free_irq)(77, &cookie);
    OSAL(osal_spin_lock_destroy)(&l);
}

// ---------------------------------------------------------------- interrupts
int handler_result;
// Cleared before each raise, so a match afterwards proves that this raise reached the handler,
// even when its result reads as not handled.
void *handler_cookie;
int result_handler(int, void *dev)
{
    handler_cookie = dev;
    return handler_result;
}

TEST_F(QuintrelTest, HandlerResultOneIsHandledAnyOtherIsNot)
{
    int cookie = 0;
    ASSERT_EQ(OSAL(osal_request_irq)(40, result_handler, 0, "res", &cookie), 0);
    // The value 2 matters because the kernel's own IRQ_WAKE_THREAD is 2, and -1 has every bit set.
    // A result that was passed through unchanged, or tested by bit, would behave differently for
    // these.
    for (int r : {1, 0, 2, -1}) {
        handler_result = r;
        handler_cookie = nullptr;
        EXPECT_EQ(sim_irq_raise(40), r == 1 ? 1 : 0) << r;
        EXPECT_EQ(handler_cookie, &cookie);
    }
    unsigned char mask[OSAL_CPU_BITMAP_BYTES] = {};
    // Bit n stands for CPU n, so 0x4 names CPU 2.
    mask[0] = 0x4;
    EXPECT_EQ(OSAL(osal_irq_set_affinity_hint)(40, mask), 0);
    EXPECT_EQ((const void *)sim_irq_affinity_hint(40), (const void *)mask) << "the hint is kept by pointer";
    EXPECT_TRUE(cpumask_test_cpu(2, sim_irq_affinity_hint(40)));
    // Since only the pointer is kept, a mask must outlive its hint. This one is a local, so the
    // hint is cleared before the test returns, and before the line is freed.
    EXPECT_EQ(OSAL(osal_irq_set_affinity_hint)(40, nullptr), 0);
    EXPECT_EQ(sim_irq_affinity_hint(40), nullptr);
    EXPECT_EQ(OSAL(osal_irq_set_affinity_hint)(41, mask), -EINVAL) << "no handler on that line";
    OSAL(osal_free_irq)(40, &cookie);
}

// ---------------------------------------------------------------- timers
struct fired {
    unsigned long data;
    int cpu;
    // Nanoseconds of the abstraction's clock, read inside the callback.
    u64 at;
};
std::vector<fired> g_fired;
// Runs as the timer function, so smp_processor_id gives the CPU the timer fired on rather than the
// one it was armed from.
void on_timer(unsigned long data)
{
    g_fired.push_back({data, smp_processor_id(), OSAL(osal_asm_get_clock)()});
}

TEST_F(QuintrelTest, TimersFireOnTheirCpuInVirtualTimeOrder)
{
    // Puts CPUs 0 to 3 online, which covers the plan and leaves CPU 9 offline for the refusal
    // below.
    sim_set_online_cpus(4);
    g_fired.clear();
    struct {
        unsigned long ms;
        unsigned int cpu;
    } plan[] = {{30, 2}, {10, 1}, {20, 3}, {15, 0}};
    osal_timer_t t[4] = {};
    for (int i = 0; i < 4; i++) {
        t[i].function = on_timer;
        t[i].data = (unsigned long)i;
        t[i].cpu = plan[i].cpu;
        ASSERT_EQ(OSAL(osal_timer_init)(&t[i]), 0);
        // The target CPU is read from the timer when it is armed, not when it is initialised. That
        // is why changing t[3].cpu further down is enough to get the next arming refused.
        ASSERT_EQ(OSAL(osal_set_timer_on_cpu)(&t[i], plan[i].ms), 0);
    }
    t[3].cpu = 9;
    // The refusal leaves the earlier arming alone: timer 3 still fires at 15 ms on CPU 0, and four
    // firings are counted below.
    EXPECT_EQ(OSAL(osal_set_timer_on_cpu)(&t[3], 5), -1) << "an offline CPU is refused";
    t[3].cpu = 0;
    sim_time_advance_ms(50);
    ASSERT_EQ(g_fired.size(), 4u);
    // Indices into the plan sorted by delay: 10 ms is entry 1, 15 ms entry 3, 20 ms entry 2 and 30
    // ms entry 0.
    unsigned long order[] = {1, 3, 2, 0};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(g_fired[i].data, order[i]);
        EXPECT_EQ(g_fired[i].cpu, (int)plan[order[i]].cpu);
        if (i) {
            EXPECT_LE(g_fired[i - 1].at, g_fired[i].at);
        }
    }
    // Armed once: nothing more fires.
    sim_time_advance_ms(100);
    EXPECT_EQ(g_fired.size(), 4u);
    // By now each timer has fired and is no longer pending, and destroying it still has to answer
    // 0.
    for (auto &x : t)
        EXPECT_EQ(OSAL(osal_timer_destroy)(&x), 0);
}

// ---------------------------------------------------------------- threads
std::atomic<int> g_thread_cpu{-1};
// Publishes its CPU first and then stays alive until it is told to stop, so the test can read the
// number and then end the thread through osal_kthread_destroy.
int thread_body(void *)
{
    g_thread_cpu = smp_processor_id();
    while (!OSAL(osal_kthread_should_stop)())
        OSAL(osal_msleep)(1);
    return 0;
}

TEST_F(QuintrelTest, ThreadBoundToBitmapRunsOnItsFirstCpu)
{
    // CPUs 5 and 6 have to be online before a thread can be bound to either.
    sim_set_online_cpus(8);
    unsigned char bitmap[OSAL_CPU_BITMAP_BYTES] = {};
    bitmap[0] = 0x60;  // CPUs 5 and 6
    g_thread_cpu = -1;
    osal_task_t *task = OSAL(osal_kthread_create_and_bind_cpu_bit_map)(thread_body, nullptr, "bound", bitmap);
    ASSERT_NE(task, nullptr);
    while (g_thread_cpu.load() < 0)
        OSAL(osal_msleep)(1);
    // The lowest set bit decides: of CPUs 5 and 6 the thread runs on 5.
    EXPECT_EQ(g_thread_cpu.load(), 5);
    // The flag 1 asks for a stop, which is what ends the loop in thread_body.
    OSAL(osal_kthread_destroy)(task, 1);
    unsigned char empty[OSAL_CPU_BITMAP_BYTES] = {};
    // A bitmap that names no CPU gives null and not an unbound thread.
    EXPECT_EQ(OSAL(osal_kthread_create_and_bind_cpu_bit_map)(thread_body, nullptr, "none", empty), nullptr);
}

// ---------------------------------------------------------------- devices
struct seen {
    int calls = 0;
    unsigned int cmd = 0;
    // Holds 16 bytes while the test records are 12. dev_ioctl copies by the size encoded in the
    // command, so a larger record type would need a larger array.
    unsigned char rec[16] = {};
    void *priv = nullptr;
    int releases = 0;
} g_seen;
// Set before sim_open to choose what dev_open answers. The device fixture puts it back to 0 for
// each test.
int g_open_result = 0;
int dev_open(void **priv)
{
    *priv = &g_seen;
    return g_open_result;
}
int dev_release(void *priv)
{
    static_cast<seen *>(priv)->releases++;
    return 0;
}
// For a command with a direction, arg is the address of the kernel's copy of the record, so plain
// memcpy and memset are right here. For one without, arg is a bare value such as 1234 and is not
// dereferenced.
long dev_ioctl(unsigned int cmd, unsigned long arg, void *priv)
{
    auto *s = static_cast<seen *>(priv);
    s->calls++;
    s->cmd = cmd;
    s->priv = priv;
    if (_IOC_DIR(cmd) != _IOC_NONE) {
        memcpy(s->rec, (void *)arg, _IOC_SIZE(cmd));
        // Overwrites the record for every direction, so the test can tell from the user buffer
        // whether the copy was sent back.
        memset((void *)arg, 0xA5, _IOC_SIZE(cmd));  // the answer
    }
    // A positive value, to show that the handler's result reaches the caller of the ioctl
    // unchanged.
    return 7;
}
int g_freezes, g_restores;
int dev_freeze(osal_dev_t *) { return ++g_freezes, 0; }
int dev_restore(osal_dev_t *) { return ++g_restores, 0; }

// Adds a registered device, /dev/qdev, to the loaded module. The device points at fops_ and pm_,
// which are members so that they live as long as it does, and a test may change pm_ after
// registration.
class QuintrelDeviceTest : public QuintrelTest {
protected:
    void SetUp() override
    {
        QuintrelTest::SetUp();
        // The record is global and outlives a test, so the counts of the previous one are cleared
        // here.
        g_seen = seen{};
        g_open_result = 0;
        fops_.open = dev_open;
        fops_.release = dev_release;
        fops_.unlocked_ioctl = dev_ioctl;
        pm_.pm_freeze = dev_freeze;
        pm_.pm_restore = dev_restore;
        dev_ = OSAL(osal_createdev)("qdev");
        ASSERT_NE(dev_, nullptr);
        // The minor number and the operation tables are filled in between creation and
        // registration, so the device is complete when it becomes reachable.
        dev_->minor = 8;
        dev_->fops = &fops_;
        dev_->osal_pmops = &pm_;
        ASSERT_EQ(OSAL(osal_registerdevice)(dev_), 0);
    }
    void TearDown() override
    {
        // The device goes first, while the module and the simulated kernel under it are still
        // there.
        OSAL(osal_destroydev)(dev_);
        QuintrelTest::TearDown();
    }
    osal_fileops_t fops_{};
    osal_pmops_t pm_{};
    osal_dev_t *dev_ = nullptr;
};

TEST_F(QuintrelDeviceTest, IoctlRecordsFollowTheEncodedDirectionAndSize)
{
    // Twelve bytes in a 16-byte user buffer leave four bytes behind the record that must stay as
    // they were.
    struct rec12 {
        unsigned char b[12];
    };
    const struct {
        const char *name;
        unsigned int cmd;
        // in: the user's bytes reach the handler. out: the handler's answer reaches the user. The
        // names of _IOW and _IOR take the user's side, so a write command is the one that copies
        // in.
        bool in, out;
    } cases[] = {
        {"none", _IO('q', 1), false, false},
        {"write", _IOW('q', 2, rec12), true, false},
        {"read", _IOR('q', 3, rec12), false, true},
        {"both", _IOWR('q', 4, rec12), true, true},
    };
    struct file *f = sim_open("/dev/qdev", O_RDWR);
    ASSERT_NE(f, nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char user[16];
        for (int i = 0; i < 16; i++)
            user[i] = (unsigned char)(i + 1);
        // Marks the stack buffer as user memory for the copies to and from user space.
        sim_user_map(user, sizeof(user));
        g_seen.calls = 0;
        memset(g_seen.rec, 0, sizeof(g_seen.rec));
        unsigned long arg = _IOC_DIR(c.cmd) == _IOC_NONE ? 1234 : (unsigned long)user;
        EXPECT_EQ(sim_ioctl(f, c.cmd, arg), 7);
        EXPECT_EQ(g_seen.calls, 1);
        EXPECT_EQ(g_seen.priv, &g_seen) << "the private word set by open";
        if (c.in) {
            // The buffer holds i + 1 at index i, so byte 11, the last of the record, is 12.
            // Finding it shows that the whole record came in.
            EXPECT_EQ(g_seen.rec[11], 12) << "the record was copied in";
        } else if (_IOC_DIR(c.cmd) != _IOC_NONE) {
            // The handler may leave parts of the record unwritten, and without the zeroing old
            // kernel bytes would go out to the user in them.
            EXPECT_EQ(g_seen.rec[0], 0) << "a read command's record starts zeroed";
        }
        // For the write command the handler's 0xA5 bytes stay in the kernel's copy, and the user
        // still sees 1 and 12.
        EXPECT_EQ(user[0], c.out ? 0xA5 : 1);
        EXPECT_EQ(user[11], c.out ? 0xA5 : 12);
        EXPECT_EQ(user[12], 13) << "nothing past the encoded size";
        sim_user_unmap(user);
        // A user pointer nothing maps: -EFAULT, and the handler runs only
        // when the record did not have to be copied in.
        if (_IOC_DIR(c.cmd) != _IOC_NONE) {
            g_seen.calls = 0;
            EXPECT_EQ(sim_ioctl(f, c.cmd, 0x10), -EFAULT);
            // A read command fails only when the answer is copied out. The handler has then
            // already run, so its effects stand although the caller gets -EFAULT.
            EXPECT_EQ(g_seen.calls, c.in ? 0 : 1);
        }
    }
    EXPECT_EQ(sim_close(f), 0);
    EXPECT_EQ(g_seen.releases, 1);
}

TEST_F(QuintrelDeviceTest, OpenResultsOutsideErrnoRangeBecomeEinval)
{
    const struct {
        int result;
        int expect;
    } cases[] = {{0, 0}, {-EBUSY, -EBUSY}, {-4095, -4095}, {(int)0xA0028003u, -EINVAL}, {5, -EINVAL}};
    for (const auto &c : cases) {
        g_open_result = c.result;
        int err = 0;
        struct file *f = sim_open("/dev/qdev", O_RDWR, &err);
        if (c.expect == 0) {
            ASSERT_NE(f, nullptr);
            // Only a successful open gives a file to close.
            sim_close(f);
        } else {
            EXPECT_EQ(f, nullptr);
            EXPECT_EQ(err, c.expect) << c.result;
        }
    }
}

// The fixture sets just the freeze and restore operations. The ones left null are skipped and
// count as success, since both transitions answer 0.
TEST_F(QuintrelDeviceTest, FreezeAndRestoreReachThePowerOperations)
{
    g_freezes = g_restores = 0;
    ASSERT_EQ(sim_pm_freeze(), 0);
    EXPECT_EQ(g_freezes, 1);
    ASSERT_EQ(sim_pm_thaw(), 0);
    EXPECT_EQ(g_restores, 1) << "no pm_thaw: the thaw restores";
}

// Every power operation runs from the kernel callback of its name, in the
// kernel's order; a refusal stops the transition.
std::string g_pm_calls;
// Defines a callback that appends its own name and a space to g_pm_calls. The longest sequence
// expected below has 43 characters, so the limit of 400 refuses only when callbacks keep
// repeating.
#define PM_REC(name)                            \
    int pm_rec_##name(osal_dev_t *)             \
    {                                           \
        g_pm_calls += #name " ";                \
        return g_pm_calls.size() > 400 ? -1 : 0; \
    }
// One function per operation, each named pm_rec_ plus the argument. The complete operation returns
// void and so is written out by hand after the list.
PM_REC(prepare)
PM_REC(suspend)
PM_REC(suspend_late)
PM_REC(suspend_noirq)
PM_REC(resume_noirq)
PM_REC(resume_early)
PM_REC(resume)
PM_REC(freeze)
PM_REC(freeze_late)
PM_REC(freeze_noirq)
PM_REC(thaw_noirq)
PM_REC(thaw_early)
PM_REC(thaw)
#undef PM_REC
void pm_rec_complete(osal_dev_t *) { g_pm_calls += "complete "; }
int pm_refuse(osal_dev_t *) { return -EBUSY; }

TEST_F(QuintrelDeviceTest, EveryPowerOperationRunsFromItsKernelCallback)
{
    // Clears the fixture's two operations in place. The registered device points at pm_, so the
    // new set takes effect without registering again.
    pm_ = osal_pmops_t{};
    pm_.pm_prepare = pm_rec_prepare;
    pm_.pm_complete = pm_rec_complete;
    pm_.pm_suspend = pm_rec_suspend;
    pm_.pm_resume = pm_rec_resume;
    pm_.pm_freeze = pm_rec_freeze;
    pm_.pm_thaw = pm_rec_thaw;
    // This one counts in g_restores and does not write to the call log, so the test can show that
    // a thaw leaves it alone once pm_thaw is set.
    pm_.pm_restore = dev_restore;
    pm_.pm_suspend_late = pm_rec_suspend_late;
    pm_.pm_resume_early = pm_rec_resume_early;
    pm_.pm_freeze_late = pm_rec_freeze_late;
    pm_.pm_thaw_early = pm_rec_thaw_early;
    pm_.pm_suspend_noirq = pm_rec_suspend_noirq;
    pm_.pm_resume_noirq = pm_rec_resume_noirq;
    pm_.pm_freeze_noirq = pm_rec_freeze_noirq;
    pm_.pm_thaw_noirq = pm_rec_thaw_noirq;
    const struct {
        int (*run)(void);
        const char *calls;
    } steps[] = {
        {sim_pm_suspend, "prepare suspend suspend_late suspend_noirq "},
        {sim_pm_resume, "resume_noirq resume_early resume complete "},
        {sim_pm_freeze, "prepare freeze freeze_late freeze_noirq "},
        {sim_pm_thaw, "thaw_noirq thaw_early thaw complete "},
    };
    g_restores = 0;
    for (const auto &st : steps) {
        g_pm_calls.clear();
        ASSERT_EQ(st.run(), 0);
        EXPECT_EQ(g_pm_calls, st.calls);
    }
    EXPECT_EQ(g_restores, 0) << "pm_thaw is set";

    pm_.pm_suspend_late = pm_refuse;
    g_pm_calls.clear();
    EXPECT_NE(sim_pm_suspend(), 0);
    // Searching backwards from position 0 is a starts-with test. Only the beginning is compared,
    // because after the refusal the kernel may call resume operations, which add to the log.
    EXPECT_EQ(g_pm_calls.rfind("prepare suspend ", 0), 0u) << g_pm_calls;
}

// ---------------------------------------------------------------- proc
std::string g_written;
// Serves both entries of the test. The name comes from the entry, so the text shows which one was
// read.
int proc_show(osal_proc_entry_t *e)
{
    return OSAL(osal_seq_printf)(e->seqfile, "%s=%d\n", e->name, 42);
}
int proc_write(osal_proc_entry_t *, const char *buf, int count, long long *)
{
    char tmp[64] = {};
    // A count of 64 or more is refused, so at least the last byte of the zeroed buffer stays 0 and
    // ends the string: 63 bytes fill indices 0 to 62. The data is in user space and must come
    // through osal_copy_from_user, which gives nonzero when bytes are left uncopied.
    if (count >= (int)sizeof(tmp) || OSAL(osal_copy_from_user)(tmp, buf, (unsigned long)count))
        return -1;
    g_written = tmp;
    return count;
}

TEST_F(QuintrelTest, ProcEntriesUnderUmapAndRootShowAndWrite)
{
    // A null parent places the entry in /proc/umap, while the _root variant places its entry
    // directly in /proc.
    osal_proc_entry_t *e = OSAL(osal_create_proc_entry)("vdec", nullptr);
    ASSERT_NE(e, nullptr);
    e->read = proc_show;
    e->write = proc_write;
    osal_proc_entry_t *r = OSAL(osal_create_proc_entry_root)("dvpp_x");
    ASSERT_NE(r, nullptr);
    r->read = proc_show;
    std::string text;
    ASSERT_EQ(sim_read_file("/proc/umap/vdec", &text), 0);
    EXPECT_EQ(text, "vdec=42\n");
    ASSERT_EQ(sim_read_file("/proc/dvpp_x", &text), 0);
    EXPECT_EQ(text, "dvpp_x=42\n");
    // The handler's return value is the number of bytes taken: "time=5" has 6.
    EXPECT_EQ(sim_write_file("/proc/umap/vdec", "time=5"), 6);
    EXPECT_EQ(g_written, "time=5");
    OSAL(osal_remove_proc_entry)("vdec", nullptr);
    OSAL(osal_remove_proc_entry_root)("dvpp_x");
    EXPECT_FALSE(sim_path_exists("/proc/umap/vdec"));
    EXPECT_FALSE(sim_path_exists("/proc/dvpp_x"));
}

// ---------------------------------------------------------------- memory records
TEST_F(QuintrelTest, RecordRingKeepsTheLast5000)
{
    // These two symbols are data, so they are looked up by name instead of being called as
    // exports. Each lookup takes a reference that the puts at the end give back.
    auto *ring = (struct osal_mem_record *)__symbol_get("g_mem_record_info");
    auto *idx = (unsigned int *)__symbol_get("g_mem_record_idx");
    ASSERT_NE(ring, nullptr);
    ASSERT_NE(idx, nullptr);
    auto *km = OSAL(osal_kmalloc_);
    auto *kf = OSAL(osal_kfree_);
    auto *vm = OSAL(osal_vmalloc_);
    auto *vf = OSAL(osal_vfree_);
    void *v = vm(100, "vtest");
    ASSERT_NE(v, nullptr);
    // The module was loaded for this test, so the first record lands in slot 0. As the checks
    // show, type 0 is osal_vmalloc_, 1 osal_kmalloc_, 3 osal_vfree_ and 4 osal_kfree_.
    EXPECT_EQ(ring[0].type, 0u);
    EXPECT_EQ(ring[0].size, 100u);
    EXPECT_EQ(ring[0].kva, (u64)(uintptr_t)v);
    EXPECT_STREQ(ring[0].func, "vtest");
    vf(v, "vfree_site");
    EXPECT_EQ(ring[1].type, 3u);
    EXPECT_STREQ(ring[1].func, "vfree_site");
    EXPECT_EQ(km(0, "zero"), nullptr) << "size 0 gives null and no record";
    // The index names the slot to be written next, so after two records in slots 0 and 1 it is 2.
    EXPECT_EQ(*idx, 2u);
    // 2 records so far; 2 x 2501 more wrap the ring to index 4.
    for (int i = 0; i < 2501; i++)
        kf(km(16, "loop"), "loopfree");
    // Each round adds an allocation and a release, 5002 records in all: 2 + 5002 = 5004, which
    // wraps to 4.
    EXPECT_EQ(*idx, (2u + 5002u) % 5000u);
    // Adding 4999 steps back by one without going below zero in unsigned arithmetic: (4 + 4999) %
    // 5000 is slot 3, the last release. Adding 4998 gives slot 2, its allocation.
    EXPECT_EQ(ring[(*idx + 4999) % 5000].type, 4u) << "the newest record is the release";
    EXPECT_EQ(ring[(*idx + 4998) % 5000].type, 1u);
    // Slot 0 held "vtest". It was written again by record 5000, counted from 0, and from record 2
    // on the even ones are allocations, so it now says "loop".
    EXPECT_STREQ(ring[0].func, "loop") << "the oldest records were overwritten";
    // Makes the next allocation fail, so the null below comes from a lack of memory and not from
    // the size.
    sim_fail_alloc_after(1);
    EXPECT_EQ(km(16, "fails"), nullptr);
    EXPECT_EQ(*idx, 4u) << "a failed allocation is not recorded";
    __symbol_put("g_mem_record_info");
    __symbol_put("g_mem_record_idx");
}

// ---------------------------------------------------------------- symbols, chains, platform
TEST_F(QuintrelTest, SymbolLookupTakesAndReturnsReferences)
{
    // Compared as a difference, since other users of the module may already hold references.
    int before = sim_module_refcount("quintrel");
    void *p = OSAL(osal_symbol_get)("osal_reg_rd");
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(sim_module_refcount("quintrel"), before + 1);
    OSAL(osal_symbol_put)("osal_reg_rd");
    EXPECT_EQ(sim_module_refcount("quintrel"), before);
    EXPECT_EQ(OSAL(osal_symbol_get)("no_such_symbol"), nullptr);
}

int g_chain_hits;
int chain_cb(struct notifier_block *, unsigned long, void *)
{
    g_chain_hits++;
    return NOTIFY_OK;
}

TEST_F(QuintrelTest, ChainsFireRegisteredCallbacks)
{
    // A notifier block contains the link to the next one in its chain, so one block cannot be on
    // two chains and each chain gets its own.
    struct notifier_block die{chain_cb, nullptr, 0}, panic{chain_cb, nullptr, 0}, oom{chain_cb, nullptr, 0},
        reboot{chain_cb, nullptr, 0};
    g_chain_hits = 0;
    ASSERT_EQ(OSAL(osal_register_die_notifier)(&die), 0);
    ASSERT_EQ(OSAL(osal_register_panic_notifier)(&panic), 0);
    ASSERT_EQ(OSAL(osal_register_qlom_oom_notifier)(&oom), 0);
    ASSERT_EQ(OSAL(osal_register_reboot_notifier)(&reboot), 0);
    sim_die_notify(1, "oops");
    sim_panic_notify("panic");
    // The out-of-memory chain belongs to the module and is fired through its own export; the
    // simulated kernel fires the other three.
    OSAL(quintrel_oom_notify)(0, nullptr);
    sim_reboot_notify(1);
    EXPECT_EQ(g_chain_hits, 4);
    // The blocks are locals, so they have to leave their chains before the test returns, or a
    // later event would follow pointers into a dead stack frame.
    OSAL(osal_unregister_die_notifier)(&die);
    OSAL(osal_unregister_panic_notifier)(&panic);
    OSAL(osal_unregister_qlom_oom_notifier)(&oom);
    OSAL(osal_unregister_reboot_notifier)(&reboot);
    sim_die_notify(1, "oops");
    sim_panic_notify("panic");
    EXPECT_EQ(g_chain_hits, 4);
}

TEST_F(QuintrelTest, BootProgressBlocks)
{
    u32 st = 0, ex = 0;
    EXPECT_EQ(OSAL(osal_bootdot_set_blk)(3, 0, 0x10203), -ENOENT) << "not initialised";
    EXPECT_EQ(OSAL(osal_bootdot_init_blk)(3, 0, 0xA6145000, 0x10200), 0);
    EXPECT_EQ(OSAL(osal_bootdot_set_blk)(3, 0, 0x10203), 0);
    EXPECT_EQ(OSAL(quintrel_bootdot_get)(3, &st, &ex), 0);
    EXPECT_EQ(st, 0x10203u);
    // Setting a new status replaced 0x10200 and left the other word from the initialisation in
    // place.
    EXPECT_EQ(ex, 0xA6145000u);
    // Block numbers run from 0 to OSAL_BOOTDOT_BLOCKS - 1, so the count itself is the first one
    // refused.
    EXPECT_EQ(OSAL(osal_bootdot_init_blk)(OSAL_BOOTDOT_BLOCKS, 0, 0, 0), -EINVAL);
}

TEST_F(QuintrelTest, ClocksAndCalendar)
{
    osal_rtc_time_t tm{};
    const struct {
        u64 t;
        // The fields follow struct tm: years from 1900, months and days of the year from 0,
        // weekdays from Sunday as 0. 29 February 2000 is year 100, month 1 and day 59 of the year,
        // after 31 + 28 days.
        int year, mon, mday, hour, min, sec, wday, yday;
    } cases[] = {
        {0, 70, 0, 1, 0, 0, 0, 4, 0},
        {951782400, 100, 1, 29, 0, 0, 0, 2, 59},       // 2000-02-29, a leap day
        {1798761599, 126, 11, 31, 23, 59, 59, 4, 364},  // 2026-12-31 23:59:59
    };
    for (const auto &c : cases) {
        OSAL(osal_rtc_time_to_tm)(c.t, &tm);
        EXPECT_EQ(tm.tm_year, c.year) << c.t;
        EXPECT_EQ(tm.tm_mon, c.mon) << c.t;
        EXPECT_EQ(tm.tm_mday, c.mday) << c.t;
        EXPECT_EQ(tm.tm_hour, c.hour) << c.t;
        EXPECT_EQ(tm.tm_min, c.min) << c.t;
        EXPECT_EQ(tm.tm_sec, c.sec) << c.t;
        EXPECT_EQ(tm.tm_wday, c.wday) << c.t;
        EXPECT_EQ(tm.tm_yday, c.yday) << c.t;
    }
    u64 a = OSAL(osal_asm_get_clock)();
    OSAL(osal_msleep)(20);
    EXPECT_GE(OSAL(osal_asm_get_clock)() - a, 20000000ull);
    osal_timespec64_t ts{};
    OSAL(osal_ktime_get_raw_ts64)(&ts);
    EXPECT_GE(ts.tv_nsec, 0);
}

TEST_F(QuintrelTest, SmmuDomainsAndPasids)
{
    void *d0 = OSAL(osal_svm_get_dvpp_smmu_domain)(0);
    ASSERT_NE(d0, nullptr);
    EXPECT_EQ(OSAL(osal_svm_get_dvpp_smmu_domain)(4), nullptr) << "four domains by default";
    static unsigned char page[2 * 4096];
    // Rounds up to a page boundary. The array is two pages long, so one whole aligned page fits in
    // it wherever it starts.
    unsigned long pa = virt_to_phys((void *)(((unsigned long)page + 4095) & ~4095ul));
    EXPECT_EQ(OSAL(osal_iommu_map)(d0, 0x10000, pa, 4096, 7), 0);
    EXPECT_EQ(OSAL(osal_iommu_map)(d0, 0x10000, pa, 4096, 7), -EEXIST);
    unsigned char v = 9;
    EXPECT_EQ(sim_iommu_dma((struct iommu_domain *)d0, 0x10004, &v, 1, true), 0);
    // The mapping covers 0x10000 to 0x10fff. The access at 0x10004 lies inside, and 0x11000 is the
    // first address past its end.
    EXPECT_EQ(sim_iommu_dma((struct iommu_domain *)d0, 0x11000, &v, 1, true), -EFAULT);
    EXPECT_EQ(OSAL(osal_iommu_unmap)(d0, 0x10000, 4096), 4096ul);

    sim_task_desc a, b;
    a.pid = 470;
    b.pid = 471;
    struct task_struct *ta = sim_task_create(a), *tb = sim_task_create(b);
    int p0 = OSAL(osal_svm_get_pasid)(470, 0);
    EXPECT_GT(p0, 0);
    // The second argument picks another device, and the process keeps the number it got for device
    // 0.
    EXPECT_EQ(OSAL(osal_svm_get_pasid)(470, 1), p0) << "one PASID per process";
    EXPECT_NE(OSAL(osal_svm_get_pasid)(471, 0), p0);
    EXPECT_EQ(OSAL(osal_svm_get_pasid)(9999, 0), -ESRCH);
    // Process 470 has not used device 2 yet, so the call has to make a new bind and meets the
    // injected failure, whose code comes back unchanged.
    sim_iommu_sva_fail_next(-EINTR);
    EXPECT_EQ(OSAL(osal_svm_get_pasid)(470, 2), -EINTR);
    // Unloads with the binds still in place and both tasks still alive; the tasks are destroyed
    // after it.
    EXPECT_EQ(sim_module_unload("quintrel"), 0) << "binds and domains go at unload";
    sim_task_destroy(ta);
    sim_task_destroy(tb);
}

// Loads the module with another os_type. The parameters are assigned before the base SetUp,
// because that is where they are read.
class QuintrelNumaTest : public QuintrelTest {
protected:
    void SetUp() override
    {
        params_ = "os_type=1";
        QuintrelTest::SetUp();
    }
};

// The nodes of the kernel's description: AI CPUs of device 0 on nodes 0, 2
// and 3, node 1's memory partly used by a vmalloc on it.
TEST_F(QuintrelNumaTest, NodesComeFromTheKernelDescription)
{
    EXPECT_EQ(OSAL(osal_get_os_type)(), 1);
    // One row per node: its size first, its mask of devices last. Mask 0x1 puts nodes 0, 2 and 3
    // on device 0, and mask 0x2 puts node 1 on device 1.
    sim_numa_set_nodes({{1UL << 30, -1, 0x1}, {0x100000000UL, -1, 0x2}, {1UL << 30, -1, 0x1}, {1UL << 30, -1, 0x1}});
    u32 nids[2] = {99, 99};
    // The result may exceed the number of entries written: device 0 has three nodes, and an array
    // of two receives the first two. A caller must limit its loop to the array's size.
    EXPECT_EQ(OSAL(dbl_get_ai_nid)(0, nids, 2), 3) << "the count, of which two fit";
    EXPECT_EQ(nids[0], 0u);
    EXPECT_EQ(nids[1], 2u);
    EXPECT_EQ(OSAL(dbl_get_ai_nid)(1, nids, 2), 1);
    EXPECT_EQ(nids[0], 1u);
    EXPECT_EQ(OSAL(dbl_get_ai_nid)(5, nids, 2), 0);
    EXPECT_EQ(OSAL(osal_get_nid_free_size)(1), 0x100000000ull);
    void *v = vmalloc_node(1 << 20, 1);
    // The 1 MiB allocated on node 1 is missing from its 4 GiB until it is freed.
    EXPECT_EQ(OSAL(osal_get_nid_free_size)(1), 0x100000000ull - (1 << 20));
    vfree(v);
    // A node number past the end and a negative one both give 0 and not an error code.
    EXPECT_EQ(OSAL(osal_get_nid_free_size)(5), 0ull);
    EXPECT_EQ(OSAL(osal_get_nid_free_size)(-1), 0ull);
}

TEST_F(QuintrelTest, DefaultOsTypeAndShareWindow)
{
    EXPECT_EQ(OSAL(osal_get_os_type)(), 0);
    // The window runs from 0x700000000000 up to, but not including, 0x800000000000. The four
    // checks take the address on each side of both ends.
    const unsigned long start = (1ul << 47) - (1ul << 44);
    EXPECT_FALSE(OSAL(osal_is_sharepool_addr)(start - 1));
    EXPECT_TRUE(OSAL(osal_is_sharepool_addr)(start));
    EXPECT_TRUE(OSAL(osal_is_sharepool_addr)((1ul << 47) - 1));
    EXPECT_FALSE(OSAL(osal_is_sharepool_addr)(1ul << 47));

    sim_task_desc d;
    d.pid = 450;
    struct task_struct *t = sim_task_create(d);
    auto *k = (unsigned char *)OSAL(osal_vmalloc_)(8192, "sp");
    memset(k, 0x3C, 8192);
    void *u = OSAL(osal_mg_sp_make_share_k2u)((unsigned long)k, 8192, 4ul | (1ul << 32), 450, 0);
    ASSERT_FALSE(IS_ERR(u));
    EXPECT_GE((unsigned long)u, start + (1ul << 34));
    // The checks and the user read below work on the address space of the current task, so the
    // task that received the alias is made current first.
    sim_set_current(t);
    EXPECT_EQ(OSAL(osal_check_share_pool_read_only)((unsigned long)u, 8192), 0);
    unsigned char b = 0;
    // Offset 5000 lies in the second 4096-byte page, so this also shows that the alias covers more
    // than the first page.
    EXPECT_EQ(sim_user_read((unsigned char *)u + 5000, &b, 1), 1u);
    EXPECT_EQ(b, 0x3C);
    EXPECT_EQ(OSAL(osal_mg_sp_unshare)((unsigned long)u, 8192, 0), 0);
    EXPECT_NE(OSAL(osal_check_share_pool_read_only)((unsigned long)u, 8192), 0) << "no alias any more";
    // The task stops being current before it is destroyed, and the memory was unshared before it
    // is freed.
    sim_set_current(nullptr);
    OSAL(osal_vfree_)(k, "sp");
    sim_task_destroy(t);
}

}  // namespace

namespace {

// ---------------------------------------------------------------- what the decoder relies on
std::atomic<int> g_body_done{0};
int returning_body(void *arg)
{
    *(int *)arg = 42;
    // Set after the result is stored. The atomic store makes 42 visible to the thread that sees
    // the flag.
    g_body_done = 1;
    return 0;
}

// A thread whose body returned by itself is destroyed with stop flag 0:
// the handle goes and nothing waits for a stop.
TEST_F(QuintrelTest, ThreadDestroyAfterItsBodyReturned)
{
    int out = 0;
    g_body_done = 0;
    osal_task_t *t = OSAL(osal_kthread_create)(returning_body, &out, "returns");
    ASSERT_NE(t, nullptr);
    {
        simtest::clock_released r;
        // Waits until the body is past its last use of out, a local of this test, before the
        // handle is destroyed.
        ASSERT_TRUE(simtest::wait_until([] { return g_body_done.load() == 1; }, "the body returns"));
    }
    OSAL(osal_kthread_destroy)(t, 0);
    EXPECT_EQ(out, 42);
    EXPECT_EQ(simtest::g_bugs.load(), 0);
}

// The uninterruptible take waits out a pending signal and takes the
// semaphore once it is given.
TEST_F(QuintrelTest, UninterruptibleDownIgnoresSignals)
{
    osal_semaphore_t s{};
    ASSERT_EQ(OSAL(osal_sema_init)(&s, 1), 0);
    sim_signal_task(current, SIGUSR1);
    OSAL(osal_down_uninterruptible)(&s);
    // Trylock follows the kernel's convention: nonzero means the semaphore was not obtained. The
    // take above therefore went through in spite of the signal.
    EXPECT_NE(OSAL(osal_down_trylock)(&s), 0) << "taken";
    sim_signal_clear(current);
    std::atomic<int> taken{0};
    // The count is 0 at this point, so the other thread cannot get past its take until the up
    // below. It gives the count back, so nobody holds the semaphore when it is destroyed.
    simtest::held_thread other([&] {
        OSAL(osal_down_uninterruptible)(&s);
        taken = 1;
        OSAL(osal_up)(&s);
    });
    OSAL(osal_up)(&s);
    other.join();
    EXPECT_EQ(taken.load(), 1);
    OSAL(osal_sema_destroy)(&s);
}

}  // namespace
