// The black box's reports from a kernel timer, a hard interrupt and
// process threads at once, with dump requests and dump registrations
// changing meanwhile: the pending lists stay consistent (each core's
// recovery passes once after its exception) and nothing races.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <hw/regbank.h>

#include <linux/interrupt.h>

#include "dulvarn.h"
#include "kaspind_bbox.h"
#include "media_fixture.h"
#include "osal.h"

int kaspind_bbox_tmod_init(void);
void kaspind_bbox_tmod_deinit(void);

namespace {

#define K(sym) SIM_EXPORT(sym)

constexpr u64 kAreaPhys = 0x7A000000ull;
constexpr unsigned kIrq = 77;
constexpr int kRounds = 200;

decltype(&dvpp_report_black_box) g_report;
std::atomic<int> g_timer_rounds{0};
osal_timer_t g_timer;

// Each context reports the exception and recovery of its own core.
void report_pair(u32 exc, u32 core)
{
    g_report(exc, core);
    g_report(exc, core);  // a repeated report of the pending exception
    g_report((exc & 0x0FFFFFFFu) | 0x90000000u, core);
}
void timer_fn(unsigned long)
{
    report_pair(DVPP_MODID_VPC_RESET_FAIL, 1);
    if (++g_timer_rounds < kRounds)
        SIM_EXPORT(osal_set_timer)(&g_timer, 1);
}
int irq_fn(int, void *)
{
    report_pair(DVPP_MODID_VPC_WATCHDOG_FAIL, 2);
    return 1;
}
void reg_dump(char *area, u32 size, u32 *used, u32)
{
    if (*used + 4 <= size) {
        memcpy(area + *used, "dump", 4);
        *used += 4;
    }
}

class BboxConcurrentTest : public mediatest::MediaTest {};

TEST_F(BboxConcurrentTest, ReportsFromTimerInterruptAndThreads)
{
    gate_all(3);
    ASSERT_EQ(sim_module_load("kaspind_bbox_tmod"), 0);
    loaded_.push_back("kaspind_bbox_tmod");
    ASSERT_NE(hw_regbank_create("dvpp_bbox", kAreaPhys, 256 * 1024), nullptr);
    K(dulvarn_test_set_area)(kAreaPhys, 256 * 1024);
    ASSERT_EQ(K(kaspind_bbox_tmod_init)(), 0);
    g_report = K(dvpp_report_black_box);
    auto *request = K(dulvarn_test_request_dump);
    auto *reg = K(dvpp_comm_register_bbox);
    auto *unreg = K(dvpp_comm_unregister_bbox);

    g_timer.function = timer_fn;
    g_timer.data = 0;
    ASSERT_EQ(SIM_EXPORT(osal_timer_init)(&g_timer), 0);
    ASSERT_EQ(SIM_EXPORT(osal_request_irq)(kIrq, irq_fn, 0, "bbox_test", &g_timer), 0);
    SIM_EXPORT(osal_set_timer)(&g_timer, 1);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; i++)
            sim_irq_raise(kIrq);
    });
    for (u32 core = 3; core < 5; core++)
        threads.emplace_back([&, core] {
            for (int i = 0; i < kRounds; i++)
                report_pair(DVPP_MODID_VPC_RESET_FAIL, core);
        });
    threads.emplace_back([&] {
        while (!stop) {
            reg(DVPP_VPC, reg_dump, nullptr, reg_dump);
            unreg(DVPP_VPC);
        }
    });
    threads.emplace_back([&] {
        while (!stop)
            request(BBOX_DVPP, DVPP_MODID_VPC_RESET_FAIL, 0, 1);
    });
    // The timer runs in virtual time: move the clock until its rounds end.
    for (int i = 0; i < 100 * kRounds && g_timer_rounds.load() < kRounds; i++)
        sim_time_advance_ms(1);
    EXPECT_EQ(g_timer_rounds.load(), kRounds);
    for (size_t i = 0; i < 3; i++)
        threads[i].join();
    stop = true;
    for (size_t i = 3; i < threads.size(); i++)
        threads[i].join();

    // Every pair was closed: a recovery now has no pending exception.
    K(dulvarn_test_clear_reports)();
    for (u32 core = 1; core < 5; core++)
        g_report(core == 2 ? 0x92145004u : DVPP_MODID_VPC_RESET_FAIL_RECOVER, core);
    EXPECT_EQ(K(dulvarn_test_report_count)(), 0);
    // And a new pair passes whole.
    g_report(DVPP_MODID_VPC_RESET_FAIL, 3);
    g_report(DVPP_MODID_VPC_RESET_FAIL_RECOVER, 3);
    EXPECT_EQ(K(dulvarn_test_report_count)(), 2);
    SIM_EXPORT(osal_free_irq)(kIrq, &g_timer);
    SIM_EXPORT(osal_timer_destroy)(&g_timer);
    K(kaspind_bbox_tmod_deinit)();
    EXPECT_EQ(simtest::g_bugs, 0);
}

}  // namespace
