// Synchronous exchanges on one channel from several threads, in real time.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fornish_fixture.h"
#include "mestral.h"

#include <linux/kallsyms.h>

namespace {
TEST(MestralConcurrency, SyncExchangesOnOneChannel)
{
    sim_reset();
    sim_time_set_mode(SIM_TIME_REAL);
    hw_ipc_model *blk[2] = {};
    ASSERT_TRUE(fornish_models_create(0, blk));
    hw_ipc_peer p;
    p.reply_mbox = 0;
    hw_ipc_set_peer(blk[0], 4, p);
    ASSERT_EQ(0, sim_module_load("sarnvik"));
    ASSERT_EQ(0, sim_module_load("fornish"));
    ASSERT_EQ(0, sim_of_load_string(fornish_fixture_text("ipc_dt_dev0.txt").c_str()));
    ASSERT_EQ(0, sim_module_load("mestral"));
    auto sync = (decltype(&icm_msg_send_sync))__symbol_get("icm_msg_send_sync");
    ASSERT_NE(nullptr, sync);
    constexpr int kThreads = 4, kEach = 25;
    std::atomic<int> ok{0}, mismatched{0};
    std::vector<std::thread> th;
    for (int t = 0; t < kThreads; t++)
        th.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                u32 req[2] = {0x00000001u | ((u32)(t + 1) << 8), (u32)i};
                u32 ack[2] = {};
                if (sync(12, req, 2, ack, 2) == 0) {
                    ok++;
                    if (ack[0] != req[0] || ack[1] != req[1])
                        mismatched++;
                }
            }
        });
    for (auto &x : th)
        x.join();
    EXPECT_EQ(kThreads * kEach, ok.load());
    EXPECT_EQ(0, mismatched.load());
    __symbol_put("icm_msg_send_sync");
    sim_module_unload_all();
    fornish_models_destroy(blk);
    sim_reset();
}
}  // namespace
