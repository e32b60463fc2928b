// Sources sending from hard-interrupt context while user processes bind
// and unbind their destinations through the system device.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "sys_fixture.h"

#include <linux/interrupt.h>

namespace {

using systest::SysTest;

static std::atomic<long> g_deliveries;
static decltype(&sys_bind_send_data) g_send;
static decltype(&sys_bind_reset_data) g_reset;

static int recv_cb(u32, u32, u32, u32, void *)
{
    g_deliveries++;
    return 0;
}

// The source's interrupt: pushes a frame of channel 0 and of channel 1.
static irqreturn_t source_irq(int irq, void *dev)
{
    (void)irq;
    (void)dev;
    int frame = 0;
    (void)g_send(30, 0, 0, 0, 1, &frame);
    (void)g_send(30, 0, 1, 1, 2, &frame);
    (void)g_reset(30, 0, 0, &frame);
    return IRQ_HANDLED;
}

class SysBindConcurrentTest : public SysTest {};

TEST_F(SysBindConcurrentTest, InterruptSendsRaceProcessBindsCleanly)
{
    const unsigned kIrq = 77;
    sys_bind_sender_info s{30, 1, 2, nullptr};
    ASSERT_EQ(SYS(SYS_BIND_REGISTER_SENDER, sys_bind_register_sender)(&s), 0u);
    sys_bind_receiver_info r{40, 1, 16, recv_cb, nullptr, 0};
    ASSERT_EQ(SYS(SYS_BIND_REGISTER_RECEIVER, sys_bind_register_receiver)(&r), 0u);
    g_send = SYS(SYS_BIND_SEND_DATA, sys_bind_send_data);
    g_reset = SYS(SYS_BIND_RESET_DATA, sys_bind_reset_data);
    ASSERT_EQ(request_irq(kIrq, source_irq, 0, "source", nullptr), 0);
    // A file of the test's own keeps the stack running, so no close of the
    // binders is the last one.
    struct file *keep = open_sys();
    ASSERT_NE(keep, nullptr);

    std::atomic<bool> stop{false};
    std::vector<std::thread> irqs;
    for (int t = 0; t < 2; t++)
        irqs.emplace_back([&] {
            while (!stop)
                sim_irq_raise(kIrq);
        });
    std::vector<std::thread> procs;
    for (int p = 0; p < 2; p++) {
        struct task_struct *task = process(p ? "binder1" : "binder0");
        procs.emplace_back([&, task, p] {
            sim_set_current(task);
            struct file *f = sim_open("/dev/sys", O_RDWR);
            ASSERT_NE(f, nullptr);
            for (int round = 0; round < 100; round++) {
                for (int c = 0; c < 4; c++) {
                    sys_bind_pair pair{{30, 0, c % 2}, {40, 0, p * 8 + c}};
                    EXPECT_EQ(ioc(f, SYS_IOC_BIND, &pair), 0u);
                }
                for (int c = 0; c < 4; c += 2) {
                    sys_bind_pair pair{{30, 0, c % 2}, {40, 0, p * 8 + c}};
                    EXPECT_EQ(ioc(f, SYS_IOC_UNBIND, &pair), 0u);
                }
                // The close of a round's file removes the rest.
                if (round % 10 == 9) {
                    sim_close(f);
                    f = sim_open("/dev/sys", O_RDWR);
                    ASSERT_NE(f, nullptr);
                } else {
                    for (int c = 1; c < 4; c += 2) {
                        sys_bind_pair pair{{30, 0, c % 2}, {40, 0, p * 8 + c}};
                        EXPECT_EQ(ioc(f, SYS_IOC_UNBIND, &pair), 0u);
                    }
                }
            }
            sim_close(f);
            sim_set_current(nullptr);
        });
    }
    for (auto &t : procs)
        t.join();
    stop = true;
    for (auto &t : irqs)
        t.join();
    // Every binding is gone; one made now gets the next frame.
    sys_bind_pair pair{{30, 0, 0}, {40, 0, 15}};
    EXPECT_EQ(ioc(keep, SYS_IOC_BIND, &pair), 0u);
    g_deliveries = 0;
    EXPECT_EQ(sim_irq_raise(kIrq), 1);
    EXPECT_EQ(g_deliveries.load(), 1);
    free_irq(kIrq, nullptr);
    EXPECT_EQ(simtest::g_bugs.load(), 0);
}

// The time stamp read from process threads and from hard-interrupt
// context while another thread synchronises it to earlier values (the
// guard kept): no reader ever sees it go back, and a stamp taken after all
// of them is above every one given.
static decltype(&sys_get_time_stamp) g_stamp;
static std::atomic<u64> g_irq_last;
static std::atomic<long> g_irq_back;

static irqreturn_t stamp_irq(int, void *)
{
    u64 t = g_stamp();
    if (t < g_irq_last.load(std::memory_order_relaxed))
        g_irq_back++;
    g_irq_last.store(t, std::memory_order_relaxed);
    return IRQ_HANDLED;
}

TEST_F(SysBindConcurrentTest, StampsNeverGoBackWhileSynchronised)
{
    const unsigned kIrq = 78;
    sim_time_set_mode(SIM_TIME_REAL);
    g_stamp = SYS(SYS_GET_TIME_STAMP, sys_get_time_stamp);
    auto sync = SYS(SYS_SYNC_TIME_STAMP, sys_sync_time_stamp);
    g_irq_last = 0;
    g_irq_back = 0;
    ASSERT_EQ(request_irq(kIrq, stamp_irq, 0, "stamp", nullptr), 0);
    (void)g_stamp();
    constexpr int kReaders = 3, kStamps = 20000;
    std::vector<std::vector<u64>> got(kReaders);
    std::atomic<int> running{kReaders};
    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; r++)
        threads.emplace_back([&, r] {
            got[r].reserve(kStamps);
            for (int i = 0; i < kStamps; i++)
                got[r].push_back(g_stamp());
            running--;
        });
    threads.emplace_back([&] {
        while (running > 0)
            sim_irq_raise(kIrq);
    });
    threads.emplace_back([&] {
        for (u64 pts = 1; running > 0; pts += 3)
            sync(pts, 0);
    });
    for (auto &t : threads)
        t.join();
    free_irq(kIrq, nullptr);
    u64 top = g_irq_last.load();
    for (int r = 0; r < kReaders; r++) {
        SCOPED_TRACE(r);
        ASSERT_EQ(got[r].size(), (size_t)kStamps);
        EXPECT_TRUE(std::is_sorted(got[r].begin(), got[r].end()));
        if (got[r].back() > top)
            top = got[r].back();
    }
    EXPECT_EQ(g_irq_back.load(), 0);
    EXPECT_GT(g_stamp(), top);
    // A restart lets the stamp start again from the new base.
    sync(1000, 1);
    u64 after = g_stamp();
    EXPECT_GE(after, 1000u);
    EXPECT_LT(after, top);
    EXPECT_EQ(simtest::g_bugs.load(), 0);
}

}  // namespace
