// Tests of the statistics hooks and the error-log rate limiter: the 90 s
// window in virtual time, instance addressing, handle groups, refusals,
// load failures and updates from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kaspind_log.h"
#include "media_fixture.h"

int kaspind_log_tmod_load(void);
void kaspind_log_tmod_unload(void);
void kaspind_log_test_set_row_mod(u32 row, u32 mod_id);

namespace {

#define K(sym) SIM_EXPORT(sym)

class LogTest : public mediatest::MediaTest {
protected:
    void SetUp() override
    {
        mediatest::MediaTest::SetUp();
        gate_all(7);
        ASSERT_EQ(sim_module_load("kaspind_log_tmod"), 0);
        loaded_.push_back("kaspind_log_tmod");
        live_ = sim_live_allocations();
    }
    void TearDown() override
    {
        if (loaded_hooks_)
            K(kaspind_log_tmod_unload)();
        // Every instance, node and array went with the hooks.
        EXPECT_EQ(sim_live_allocations(), live_);
        mediatest::MediaTest::TearDown();
    }
    void load()
    {
        ASSERT_EQ(K(kaspind_log_tmod_load)(), 0);
        loaded_hooks_ = true;
    }
    u32 need(u32 mod, int id, u32 item) { return K(log_suppression_get_need_print)(mod, (u32)id, item, 0, 5); }
    long live_ = 0;
    bool loaded_hooks_ = false;
};

TEST_F(LogTest, PointPrintsOnceEveryNinetySeconds)
{
    load();
    ASSERT_EQ(K(log_suppression_init)(7, 3, 300), 0);
    sim_time_advance_ms(1000);
    EXPECT_EQ(need(7, 3, 5), 1u);
    EXPECT_EQ(need(7, 3, 5), 0u);
    EXPECT_EQ(need(7, 3, 6), 1u);  // points are apart
    sim_time_advance_ms(89000);
    EXPECT_EQ(need(7, 3, 5), 0u);
    sim_time_advance_ns(1000000000ull);  // exactly 90 s: still inside
    EXPECT_EQ(need(7, 3, 5), 0u);
    sim_time_advance_ns(1000);  // 90.000001 s
    EXPECT_EQ(need(7, 3, 5), 1u);
    sim_time_advance_ms(1000);  // the window restarted at the last print
    EXPECT_EQ(need(7, 3, 5), 0u);
}

TEST_F(LogTest, PointsPastTheFirstGroupAndPastTheEnd)
{
    load();
    ASSERT_EQ(K(log_suppression_init)(7, 0, 300), 0);
    EXPECT_EQ(need(7, 0, 256), 1u);
    EXPECT_EQ(need(7, 0, 256), 0u);
    EXPECT_EQ(need(7, 0, 299), 1u);
    sim_printk_clear();
    EXPECT_EQ(need(7, 0, 300), 1u);
    EXPECT_TRUE(sim_printk_contains("item_index 300 is invalid, should be [0, 300)"));
    EXPECT_TRUE(sim_printk_contains("mod_id 7 id_in_mod 0, not exist handle, check item index 300"));
}

TEST_F(LogTest, InstanceAddressing)
{
    load();
    struct Case {
        const char *name;
        u32 mod;
        int id;
        int init_result;
    } cases[] = {
        {"last VPC channel by -1", 7, -1, 0},
        {"first VPC channel by -1027", 7, -1027, 0},
        {"before the first", 7, -1028, -1},
        {"past the last", 7, 1027, -1},
        {"media common's one instance", 68, -1, 0},
        {"module without instances", 4, 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(K(log_suppression_init)(c.mod, (u32)c.id, 4), c.init_result);
    }
    // -1 and 1026 are one instance.
    EXPECT_EQ(need(7, -1, 2), 1u);
    EXPECT_EQ(need(7, 1026, 2), 0u);
    EXPECT_EQ(need(7, -1027, 2), 1u);
    EXPECT_EQ(need(7, 0, 2), 0u);
    sim_printk_clear();
    EXPECT_EQ(K(log_suppression_init)(4, 0, 4), -1);
    EXPECT_TRUE(sim_printk_contains("handle type 0 mod 4 not exist"));
    EXPECT_TRUE(sim_printk_contains("handle_type 0 mod_id 4 id_in_mod 0 find handle inst fail"));
    EXPECT_EQ(K(log_suppression_init)(7, 1, 0), -1);
    EXPECT_TRUE(sim_printk_contains("max_item_cnt is zero"));
    EXPECT_TRUE(sim_printk_contains("handle_type 0 mod_id 7 id_in_mod 1 init handle inst fail"));
}

TEST_F(LogTest, AnswersPrintWheneverTheLimiterCannotDecide)
{
    // Before the hooks are loaded.
    EXPECT_EQ(need(7, 0, 0), 1u);
    EXPECT_EQ(K(log_suppression_init)(7, 0, 4), 0);
    load();
    // Enable 0: no look-up, no line.
    sim_printk_clear();
    EXPECT_EQ(K(log_suppression_get_need_print)(4, 0, 0, 0, 0), 1u);
    EXPECT_TRUE(sim_printk_lines().empty());
    // Not initialised, then initialised and closed again.
    EXPECT_EQ(need(7, 0, 0), 1u);
    EXPECT_TRUE(sim_printk_contains("mod_id 7 id_in_mod 0, not exist handle, check item index 0"));
    ASSERT_EQ(K(log_suppression_init)(7, 0, 4), 0);
    EXPECT_EQ(need(7, 0, 0), 1u);
    EXPECT_EQ(need(7, 0, 0), 0u);
    K(log_suppression_exit)(7, 0);
    EXPECT_EQ(need(7, 0, 0), 1u);
    EXPECT_EQ(need(7, 0, 0), 1u);
    // The other families are empty: neutral answers.
    EXPECT_EQ(K(dvpp_latency_init)(7, 0, 4), 0);
    EXPECT_EQ(K(dvpp_dot_init)(7, 0, 4), 0);
    EXPECT_EQ(K(dvpp_per_init)(7, 0, 4), 0);
    EXPECT_EQ(K(dvpp_collection_init)(7, 0, 4), 0);
    K(dvpp_latency_update)(7, 0, 1, 5);
    K(dvpp_dot_update)(7, 0, 1);
    K(dvpp_latency_exit)(7, 0);
}

TEST_F(LogTest, SecondInitReplacesTheInstance)
{
    load();
    ASSERT_EQ(K(log_suppression_init)(8, 2, 600), 0);
    EXPECT_EQ(need(8, 2, 550), 1u);
    ASSERT_EQ(K(log_suppression_init)(8, 2, 10), 0);
    EXPECT_EQ(need(8, 2, 550), 1u);  // refused: the new instance has 10 points
    EXPECT_TRUE(sim_printk_contains("item_index 550 is invalid, should be [0, 10)"));
    EXPECT_EQ(need(8, 2, 3), 1u);
    EXPECT_EQ(need(8, 2, 3), 0u);
    // Instances left open go with the unload (the teardown checks).
}

TEST_F(LogTest, AllocationFailuresLeaveNothingBehind)
{
    // Each allocation of the registry build in turn.
    for (unsigned long n = 1; n <= 14; n++) {
        SCOPED_TRACE(n);
        sim_fail_alloc_after(n);
        int r = K(kaspind_log_tmod_load)();
        sim_fail_alloc_clear();
        if (r == 0) {
            K(kaspind_log_tmod_unload)();
            continue;
        }
        EXPECT_EQ(r, -1);
        EXPECT_EQ(sim_live_allocations(), live_);
        EXPECT_EQ(need(7, 0, 0), 1u);  // no hooks
    }
    load();
    // Each allocation of an instance with three handle groups.
    for (unsigned long n = 1; n <= 5; n++) {
        SCOPED_TRACE(n);
        long before = sim_live_allocations();
        sim_fail_alloc_after(n);
        int r = K(log_suppression_init)(5, 1, 700);
        sim_fail_alloc_clear();
        EXPECT_EQ(r, -1);
        EXPECT_EQ(sim_live_allocations(), before);
        EXPECT_EQ(need(5, 1, 0), 1u);
        EXPECT_EQ(need(5, 1, 0), 1u);
    }
}

TEST_F(LogTest, RegistryMeetingAModuleTwiceFailsTheLoad)
{
    K(kaspind_log_test_set_row_mod)(1, 8);  // the encoder unit's row becomes a second row of module 8
    EXPECT_EQ(K(kaspind_log_tmod_load)(), -1);
    K(kaspind_log_test_set_row_mod)(1, 25);
    EXPECT_TRUE(sim_printk_contains("handle type 0 mod 8 index 1 has existed"));
    EXPECT_EQ(need(8, 0, 0), 1u);
    EXPECT_EQ(sim_live_allocations(), live_);
}

TEST_F(LogTest, UpdatesFromSeveralThreads)
{
    load();
    ASSERT_EQ(K(log_suppression_init)(7, 9, 16), 0);
    auto *get = K(log_suppression_get_need_print);
    std::atomic<int> printed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; i++)
                printed += (int)get(7, 9, (u32)((i + t) % 16), (u64)i, 5);
        });
    for (auto &th : threads)
        th.join();
    // Each point printed at least once; a race may let a few more through,
    // never one per call.
    EXPECT_GE(printed.load(), 16);
    EXPECT_LT(printed.load(), 2000);
    for (u32 p = 0; p < 16; p++)
        EXPECT_EQ(need(7, 9, p), 0u);
}

}  // namespace
