// Mailbox driver under concurrency: in real time, several senders on one
// mailbox against its transmit thread and the model's receives, and
// handles taken and released while messages flow; in virtual time, a first
// get that meets the last put's teardown.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fornish_fixture.h"
#include "fornish_internal.h"
#include "sim_wait.h"

#include <linux/kallsyms.h>

namespace {
// The driver over the models of device 0's blocks, with the exports the
// tests call, bound by name; the layer in real or virtual time.
class FornishModule : public ::testing::Test {
protected:
    explicit FornishModule(bool real_time) : real_time_(real_time) {}
    hw_ipc_model *blk[2] = {};
    decltype(&rproc_xfer_async) xfer = nullptr;
    decltype(&rproc_rx_register) rx_register = nullptr;
    decltype(&rproc_rx_unregister) rx_unregister = nullptr;
    decltype(&mbox_get) get = nullptr;
    decltype(&qlom_mbox_put) put = nullptr;
    decltype(&rproc_init) bind = nullptr;
    decltype(&qlom_rproc_exit) unbind = nullptr;

    void SetUp() override
    {
        sim_reset();
        if (real_time_)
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
        bind = (decltype(bind))__symbol_get("rproc_init");
        unbind = (decltype(unbind))__symbol_get("qlom_rproc_exit");
        ASSERT_TRUE(xfer && rx_register && rx_unregister && get && put && bind && unbind);
    }
    void TearDown() override
    {
        sim_module_unload_all();
        fornish_models_destroy(blk);
        sim_reset();
    }

private:
    bool real_time_;
};

class FornishConcurrency : public FornishModule {
protected:
    FornishConcurrency() : FornishModule(true) {}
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

// Holds the teardown of a mailbox that lost its last user (the ops'
// `stopping` call, made without dev_lock) until the test lets it go.
struct stop_gate {
    std::atomic<bool> armed{false}, inside{false}, open{false};
};
stop_gate g_gate;
void gate_stopping(struct mbox_device *)
{
    if (!g_gate.armed.exchange(false))
        return;
    g_gate.inside = true;
    wake_up_all(&fornish_model_wq());
    wait_event(fornish_model_wq(), g_gate.open.load());
}
// Opens the gate whatever the test's end, before its threads are joined.
struct gate_opener {
    ~gate_opener()
    {
        g_gate.armed = false;
        g_gate.open = true;
        wake_up_all(&fornish_model_wq());
    }
};

class FornishStop : public FornishModule {
protected:
    FornishStop() : FornishModule(false) {}
    struct qlom_mdev_ops gated_ops[2] = {};  // one per case; outlive the module's use of them

    void SetUp() override
    {
        g_gate.armed = g_gate.inside = g_gate.open = false;
        FornishModule::SetUp();
    }
};

// The last put of a mailbox tears it down after it has dropped dev_lock. A
// first get arriving meanwhile waits until the teardown has ended and then
// starts the mailbox anew: had it started the mailbox inside the teardown,
// the put would go on to free the new transmit FIFO (sends then fail) and
// kill the new receive tasklet.
TEST_F(FornishStop, AFirstGetWaitsOutTheLastPutsTeardown)
{
    struct Case {
        const char *name;
        bool tx;
        u32 rproc;  // the block's own row of the mailbox
        unsigned mbx;
    } cases[2] = {
        {"QVD_IPC_LP_MBX8_RPID4_Q_TX_ACPU0", true, 12, 4},
        {"QVD_IPC_LP_MBX0_RPID0_Q_RX_ACPU0", false, 8, 0},
    };
    for (size_t i = 0; i < 2; i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        // The block's own handles go, so that this test's handle is the
        // mailbox's only user.
        unbind(0);
        fn_rx_rec first, second;
        first.nb.notifier_call = second.nb.notifier_call = fn_rx_record;
        struct mbox *h1 = get(0, c.name, &first.nb);
        ASSERT_NE(nullptr, h1);
        struct mbox_device *mdev = c.tx ? h1->tx : h1->rx;
        ASSERT_NE(nullptr, mdev);
        put(&h1);
        // Unused now: its operations can be swapped for gated ones.
        gated_ops[i] = *mdev->ops;
        gated_ops[i].stopping = gate_stopping;
        mdev->ops = &gated_ops[i];
        h1 = get(0, c.name, &first.nb);
        ASSERT_NE(nullptr, h1);

        struct mbox *h2 = nullptr;
        std::atomic<bool> got{false};
        simtest::held_thread putter, getter;
        gate_opener opener;
        g_gate.inside = g_gate.open = false;
        g_gate.armed = true;
        putter.start([&] { put(&h1); });
        sim_run_pending();
        ASSERT_TRUE(g_gate.inside.load());
        getter.start([&] {
            h2 = get(0, c.name, &second.nb);
            got = true;
        });
        // Until every thread is parked: the get waits, or it has returned.
        sim_run_pending();
        EXPECT_FALSE(got.load()) << "the get started the mailbox inside the teardown";
        g_gate.open = true;
        wake_up_all(&fornish_model_wq());
        putter.join();
        getter.join();
        ASSERT_NE(nullptr, h2);

        // The mailbox started anew works, beside the block's own handles.
        ASSERT_EQ(0, bind(0, 20));
        if (c.tx) {
            u32 w = 0x5A;
            EXPECT_EQ(0, xfer(0, c.rproc, &w, 1));
            EXPECT_TRUE(fn_wait([&] { return hw_ipc_peer_received(blk[0], c.mbx) == 1u; }));
        } else {
            u32 msg[8] = {0xB1, 2, 3, 4, 5, 6, 7, 0xB8};
            hw_ipc_peer_send(blk[0], c.mbx, 8, 0, msg, 8);
            EXPECT_TRUE(fn_wait([&] { return second.calls.load() == 1; }));
            EXPECT_EQ(0xB8u, second.last[7]);
        }
        put(&h2);
    }
}
}  // namespace
