// Memory RAS module under concurrency: two devices' receive paths reporting
// at once, beside the report and statistics work, sensor scans and feature
// calls.
#include "salvoth_fixture.h"
#include "sim_wait.h"

#include <atomic>
#include <thread>

#include <linux/interrupt.h>

namespace {

using namespace salvoth_test;

TEST_F(SalvothTest, TwoDevicesReportWhileScansFeaturesAndStatisticsRun)
{
    set_info(0);
    set_info(1);
    ASSERT_EQ(0, load());
    sim_phys_ram_add(0x40000, 0x1000, true);
    constexpr int kRounds = 40;
    std::atomic<int> done{0};
    auto reporter = [&](u32 dev) {
        for (int i = 0; i < kRounds; i++) {
            u64 pa = dev * kChip + 0x40000000ULL + 0x1000ULL * (u64)(i % 8) + 0x10ULL * (u64)i;
            auto rec = cper(pa);
            local_bh_disable();  // as the mailbox's receive tasklet runs
            ecc_record(rec.data());
            local_bh_enable();
        }
        done++;
    };
    auto scanner = [&]() {
        for (int i = 0; i < kRounds; i++) {
            for (u32 d = 0; d < 2; d++) {
                scan(d, 12);
                scan(d, 194);
            }
        }
        done++;
    };
    auto querier = [&]() {
        for (int i = 0; i < kRounds; i++) {
            std::vector<u8> ans;
            query((u32)i % 2, (u32)i % 5, 0, &ans);
            page_stats((u32)i % 2);
        }
        done++;
    };
    std::thread t0(reporter, 0U), t1(reporter, 1U), t2(scanner), t3(querier);
    for (simtest::deadline d; d.running() && done.load() < 4;)
        sim_time_advance_ms(50);  // report work sleeps on flash writes; statistics periods run
    t0.join();
    t1.join();
    t2.join();
    t3.join();
    ASSERT_EQ(4, done.load());
    drain(10000);
    std::vector<u8> ans;
    for (u32 d = 0; d < 2; d++) {
        ASSERT_EQ(0, query(d, 3, 0, &ans));
        // eight distinct pages per device; a report finding the FIFO full is dropped
        EXPECT_GE(get<u32>(ans, 20), 1U) << d;
        EXPECT_LE(get<u32>(ans, 20), 8U) << d;
    }
    ASSERT_EQ(0, unload());
}

// Remote processor 10 of both devices reporting through the mailbox driver
// (each device's receive tasklet), beside low-power queries on channel 12,
// the report work and the sensor scans.
TEST_F(SalvothTest, RemoteProcessorReportsOfBothDevicesBesideLowPowerQueries)
{
    set_info(0);
    set_info(1);
    ASSERT_EQ(0, load());
    sim_phys_ram_add(0, 0x100000, true);
    constexpr int kRounds = 12;
    std::atomic<int> done{0};
    auto reporter = [&](u32 dev) {
        for (int i = 0; i < kRounds; i++) {
            set_error(dev, (u32)i % 24, 0x10 * (u32)i, (u32)i, (u32)i % 8, 0);
            u32 w[8];
            salvoth_stack::uecc_report(w);
            EXPECT_TRUE(stack_->rp10_send(dev, w));
        }
        done++;
    };
    auto asker = [&]() {
        u32 word = 0;
        sim_user_map(&word, sizeof(word));
        for (int i = 0; i < kRounds; i++) {
            std::vector<u8> in(24, 0);
            put<u32>(in, 0, (u32)i % 2);
            put<u32>(in, 4, (u32)i % 5);
            put<u64>(in, 8, (u64)(uintptr_t)&word);
            put<u32>(in, 16, 4);
            u32 out = 0;
            EXPECT_EQ(0, feature_call(0x6003f, "main_cmd=0x9", "app", in.data(), 24, &out, 4));
            for (u32 d = 0; d < 2; d++)
                scan(d, 194);
        }
        done++;
    };
    std::thread t0(reporter, 0U), t1(reporter, 1U), t2(asker);
    t0.join();
    t1.join();
    t2.join();
    ASSERT_EQ(3, done.load());
    drain(10000);
    EXPECT_GE(sim_printk_count("recve exception id(0xa8193248)"), (size_t)(2 * kRounds));
    ASSERT_EQ(0, unload());
}

// Stopping the module while remote processor 10 keeps reporting: the
// information blocks are unmapped while callbacks may still read them.
TEST_F(SalvothTest, ReportsWhileTheModuleStops)
{
    set_info(0);
    ASSERT_EQ(0, load());
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread reporter([&] {
        u32 w[8];
        salvoth_stack::uecc_report(w);
        while (!stop.load()) {
            set_error(0, 1, 0, 0, 0, 0);
            EXPECT_TRUE(stack_->rp10_send(0, w));
            sent++;
        }
    });
    while (sent.load() < 3)
        sim_time_advance_ms(1);
    ASSERT_EQ(0, unload());
    int after = sent.load();
    while (sent.load() < after + 3)
        sim_time_advance_ms(1);
    stop = true;
    reporter.join();
    EXPECT_GE(sim_printk_count("recve exception id(0xa8193248)"), (size_t)3);
}

}  // namespace
