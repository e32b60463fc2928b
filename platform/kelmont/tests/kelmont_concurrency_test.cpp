// Retrieval accelerator under concurrency: opens and releases while another
// process's address space ends, and interrupt work beside the idle timer
// and the ioctls.
#include "kelmont_fixture.h"

#include <atomic>
#include <thread>

namespace {

using namespace kelmont_test;

TEST_F(KelmontTest, OpenAndReleaseWhileAnAddressSpaceEnds)
{
    ASSERT_EQ(sim_module_load("kelmont"), 0);
    constexpr int kRounds = 12;
    std::atomic<int> opened{0}, exiting_bound{0}, other_bound{0};
    sim_time_hold(false);
    std::thread exiting([&]() {
        for (int i = 0; i < kRounds; i++) {
            struct task_struct *t = process(800 + i);
            struct file *f = open_as(t);
            if (f) {
                opened++;
                exiting_bound++;
                close_as(t, f);
            }
            sim_task_destroy(t);  // its address space ends: the notifier drops its node
        }
    });
    std::thread other([&]() {
        struct task_struct *t = process(900);
        for (int i = 0; i < kRounds; i++) {
            struct file *f = open_as(t);
            if (f) {
                opened++;
                other_bound = 1;
                close_as(t, f);
            }
        }
        sim_task_destroy(t);
    });
    exiting.join();
    other.join();
    sim_time_hold(true);
    EXPECT_GT(opened.load(), 0);
    // Every process is gone: a new one binds afresh and the instance is free.
    struct task_struct *t = process(950);
    struct file *f = open_as(t);
    ASSERT_NE(f, nullptr);
    close_as(t, f);
    sim_task_destroy(t);
    // One release per process that was bound.
    EXPECT_EQ(sim_printk_count("kelmont notifier devid 0"), (size_t)(exiting_bound + other_bound + 1));
}

TEST_F(KelmontTest, InterruptWorkBesideTheIdleTimerAndIoctls)
{
    ASSERT_EQ(sim_module_load("kelmont"), 0);
    struct task_struct *a = process(960);
    struct file *f = open_as(a);
    ASSERT_NE(f, nullptr);
    constexpr int kRounds = 30;
    sim_time_hold(false);
    std::thread irqs([&]() {
        for (int i = 0; i < kRounds; i++)
            hw_kelmont_complete(hw_, (i % 3) + 1, i, i);
    });
    std::thread ioctls([&]() {
        sim_set_current(a);
        for (int i = 0; i < kRounds; i++) {
            sim_ioctl(f, KELMONT_IOC_QUIT_IDLE, 0);
            if (i % 10 == 0)
                sim_ioctl(f, KELMONT_IOC_CTRL_MODE, 0);
        }
        sim_set_current(nullptr);
    });
    std::thread clock([&]() {
        for (int i = 0; i < kRounds; i++)
            sim_time_advance_ms(1000);
    });
    irqs.join();
    ioctls.join();
    clock.join();
    sim_time_hold(true);
    sim_run_pending();
    events(960);
    close_as(a, f);
    sim_task_destroy(a);
    EXPECT_GE(lp_requests().size(), 2u);
}

}  // namespace
