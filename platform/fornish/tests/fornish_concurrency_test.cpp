// Mailbox driver under concurrency, in real time: several senders on one
// mailbox against its transmit thread and the model's receives, and
// handles taken and released while messages flow.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fornish_fixture.h"

#include <linux/kallsyms.h>

namespace {
class FornishConcurrency : public ::testing::Test {
protected:
    hw_ipc_model *blk[2] = {};
    decltype(&rproc_xfer_async) xfer = nullptr;
    decltype(&rproc_rx_register) rx_register = nullptr;
    decltype(&rproc_rx_unregister) rx_unregister = nullptr;
    decltype(&mbox_get) get = nullptr;
    decltype(&qlom_mbox_put) put = nullptr;

    void SetUp() override
    {
        sim_reset();
        sim_time_set_mode(SIM_TIME_REAL);
        ASSERT_TRUE(fornish_models_create(0, blk));
        ASSERT_EQ(0, sim_module_load("sarnvik"));
        ASSERT_EQ(0, sim_module_load("fornish"));
        ASSERT_EQ(0, sim_of_load_string(fornish_fixture_text("ipc_dt_dev0.txt").c_str()));
        xfer = (decltype(xfer))__symbol_get("rproc_xfer_async");
        rx_register = (decltype(rx_register))__symbol_get("rproc_rx_register");
        rx_unregister = (decltype(rx_unregister))__symbol_get("rproc_rx_unregister");
        get = (decltype(get))__symbol_get("mbox_get");
        put = (decltype(put))__symbol_get("qlom_mbox_put");
        ASSERT_NE(nullptr, put);
    }
    void TearDown() override
    {
        sim_module_unload_all();
        fornish_models_destroy(blk);
        sim_reset();
    }
};

TEST_F(FornishConcurrency, SendersReceivesAndHandles)
{
    fn_rx_rec rec;
    rec.nb.notifier_call = fn_rx_record;
    ASSERT_EQ(0, rx_register(0, 8, &rec.nb));
    constexpr int kThreads = 4, kPerThread = 150, kReceives = 100;
    std::atomic<int> sent{0};
    std::vector<std::thread> th;
    for (int t = 0; t < kThreads; t++)
        th.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; i++) {
                u32 w[2] = {(u32)t, (u32)i};
                int rc;
                while ((rc = xfer(0, 12, w, 2)) == -ENOMEM)
                    std::this_thread::yield();
                if (rc == 0)
                    sent++;
            }
        });
    // Handles on a second transmit mailbox come and go meanwhile.
    th.emplace_back([&] {
        for (int i = 0; i < 100; i++) {
            struct mbox *h = get(0, "QVD_IPC_LP_MBX9_RPID4_Q_TX_ACPU1", nullptr);
            if (h)
                put(&h);
        }
    });
    th.emplace_back([&] {
        for (int i = 0; i < 100; i++) {
            u32 w = (u32)i;
            while (xfer(0, 13, &w, 1) == -ENOMEM)
                std::this_thread::yield();
        }
    });
    u32 msg[8] = {0x77};
    for (int i = 0; i < kReceives; i++)
        hw_ipc_peer_send(blk[0], 0, 8, 0, msg, 8);
    for (auto &t : th)
        t.join();
    EXPECT_EQ(kThreads * kPerThread, sent.load());
    EXPECT_TRUE(fn_wait([&] { return hw_ipc_peer_received(blk[0], 4) == (unsigned)(kThreads * kPerThread); }, 60000));
    EXPECT_TRUE(fn_wait([&] { return hw_ipc_peer_received(blk[0], 5) == 100u; }, 60000));
    EXPECT_TRUE(fn_wait([&] { return rec.calls.load() == kReceives; }, 60000));
    EXPECT_EQ(kReceives, rec.in_softirq.load());
    EXPECT_EQ(0, rx_unregister(0, 8, &rec.nb));
}
}  // namespace
