// Mailbox driver over the IPC block model, through the module's exports.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fornish_fixture.h"

#include <asm/barrier.h>
#include <linux/jiffies.h>
#include <linux/kallsyms.h>

namespace {
// Drives the mailbox driver through its exported functions against simulated IPC blocks, and
// judges it by what the remote side received, the register log, the kernel log and the actions on
// each interrupt line. A test first creates the block models, then loads the driver module, then
// loads a device description, which makes the driver probe, and last looks up the exports.
// Messages then flow from a send call through the driver into a model mailbox, or from a model
// peer through an interrupt line to a registered receiver. The models run in threads of their own,
// so most results are waited for.
std::string fixture(const char *name) { return fornish_fixture_text(name); }

// Exports, bound by name as a linking module would.
struct fornish_api {
    // Each type is taken from the declaration in the driver's header, so a changed signature shows
    // up as a compile error at the calls instead of a bad cast.
    decltype(&rproc_xfer_async) xfer;
    decltype(&fast_rproc_xfer_async) fast_xfer;
    decltype(&rproc_rx_register) rx_register;
    decltype(&rproc_rx_unregister) rx_unregister;
    decltype(&mbox_get) get;
    decltype(&qlom_mbox_put) put;
    decltype(&mbox_task_alloc) task_alloc;
    decltype(&mbox_task_free) task_free;
    decltype(&mbox_msg_send_async) send_async;
    decltype(&rproc_init) init;
    decltype(&qlom_rproc_exit) exit;
    decltype(&rproc_flush_tx) flush;
    decltype(&qlom_mbx_get_mbox_irq_id) irq_id;
};

// Fixture that owns the models and the table of exports. Its teardown runs after a failed
// assertion too, so a test can stop anywhere without cleaning up its models.
class Fornish : public ::testing::Test {
protected:
    // Indexed by device, then block. Tests that build a single model of their own park it in a
    // slot of row 1, so that TearDown destroys it with the rest.
    hw_ipc_model *blk[2][2] = {};
    fornish_api api{};

    void SetUp() override
    {
        sim_reset();
        ASSERT_EQ(0, sim_module_load("sarnvik"));
    }
    void TearDown() override
    {
        // The modules go first: the driver works on the models' registers and lines, so the models
        // have to outlive it.
        sim_module_unload_all();
        for (auto &d : blk)
            fornish_models_destroy(d);
        sim_reset();
    }
    // Models of both blocks of a device: ACPU bits 0..3 raise the block's
    // lines; the remote processors acknowledge at once.
    void models(unsigned dev) { ASSERT_TRUE(fornish_models_create(dev, blk[dev])); }
    // Models come before the tree because loading the tree runs the probe at once. Loading the
    // module alone only registers the driver, and bind() needs the module's symbols to exist.
    void load(const char *fixture_name, unsigned dev = 0)
    {
        models(dev);
        ASSERT_EQ(0, sim_module_load("fornish"));
        ASSERT_EQ(0, sim_of_load_string(fixture(fixture_name).c_str()));
        bind();
    }
    void bind()
    {
        // A lookup by name yields an untyped address, so each one is cast back to the type of its
        // own field.
        api.xfer = (decltype(api.xfer))__symbol_get("rproc_xfer_async");
        api.fast_xfer = (decltype(api.fast_xfer))__symbol_get("fast_rproc_xfer_async");
        api.rx_register = (decltype(api.rx_register))__symbol_get("rproc_rx_register");
        api.rx_unregister = (decltype(api.rx_unregister))__symbol_get("rproc_rx_unregister");
        api.get = (decltype(api.get))__symbol_get("mbox_get");
        api.put = (decltype(api.put))__symbol_get("qlom_mbox_put");
        api.task_alloc = (decltype(api.task_alloc))__symbol_get("mbox_task_alloc");
        api.task_free = (decltype(api.task_free))__symbol_get("mbox_task_free");
        api.send_async = (decltype(api.send_async))__symbol_get("mbox_msg_send_async");
        api.init = (decltype(api.init))__symbol_get("rproc_init");
        api.exit = (decltype(api.exit))__symbol_get("qlom_rproc_exit");
        api.flush = (decltype(api.flush))__symbol_get("rproc_flush_tx");
        api.irq_id = (decltype(api.irq_id))__symbol_get("qlom_mbx_get_mbox_irq_id");
        ASSERT_NE(nullptr, api.xfer);
        ASSERT_NE(nullptr, api.irq_id);
    }
    // Waits for the peer of block b, mailbox i to have taken n messages.
    bool peer_got(unsigned b, unsigned i, unsigned n, unsigned dev = 0)
    {
        // The count runs from the creation of the model and is not reset by a restart of the
        // driver, so callers pass a running total: 1 after the first send, 2 after the second.
        return fn_wait([&] { return hw_ipc_peer_received(blk[dev][b], i) >= n; });
    }
};

// Rows of device 0: LP receive 8..11 on block 0 mailboxes 0..3, LP transmit
// 12..15 on 4..7, RTC receive 80, 81 on 8, 9, RTC transmit 82, 83 on 10, 11.
constexpr unsigned kLpTx0 = 12, kLpTxMbx0 = 4, kLpRx0 = 8;

TEST_F(Fornish, ProbesTreeAndSendsThroughTheTransmitThread)
{
    load("ipc_dt_dev0.txt");
    // 20 is the 12 mailboxes of block 0 plus the 8 of block 1.
    EXPECT_TRUE(sim_printk_contains("ipc_id 0 mdev_num 20 probe success"));
    u32 msg[3] = {0x11, 0x22, 0x33};
    ASSERT_EQ(0, api.xfer(0, kLpTx0, msg, 3));
    ASSERT_TRUE(peer_got(0, kLpTxMbx0, 1));
    u32 got[8];
    hw_ipc_peer_message(blk[0][0], kLpTxMbx0, 0, got);
    EXPECT_EQ(0x11u, got[0]);
    // The third word shows that the whole length of 3 was copied, not just the first word.
    EXPECT_EQ(0x33u, got[2]);
    // Automatic acknowledge: only the destination bit (8) unmasked, MODE 1.
    bool imask_ok = false, mode_ok = false;
    hw_regbank *bank = hw_ipc_model_bank(blk[0][0]);
    // The log is searched because these registers may have been written again since. Mailbox 4 has
    // its registers at 4 * 0x80 = 0x200, and the mask looked for is 0xFFFFFEFF: a cleared bit is
    // an unmasked one.
    for (size_t i = 0; i < hw_regbank_log_count(bank); i++) {
        hw_access a = hw_regbank_log_entry(bank, i);
        if (a.write && a.offset == kLpTxMbx0 * 0x80 + HW_IPC_IMASK && a.value == (0xFFFFFFFFu & ~(1u << 8)))
            imask_ok = true;
        if (a.write && a.offset == kLpTxMbx0 * 0x80 + HW_IPC_MODE && a.value == 1)
            mode_ok = true;
    }
    EXPECT_TRUE(imask_ok);
    EXPECT_TRUE(mode_ok);
    // The next send finds the mailbox acknowledged, releases and claims it.
    ASSERT_EQ(0, api.fast_xfer(0, kLpTx0, msg, 1));
    EXPECT_TRUE(peer_got(0, kLpTxMbx0, 2));
}

TEST_F(Fornish, SendWithoutAutoAckUnmasksBothBitsAndIsReleasedByTheAckInterrupt)
{
    load("ipc_dt_dev0.txt");
    struct mbox *h = api.get(0, "QVD_IPC_LP_MBX8_RPID4_Q_TX_ACPU0", nullptr);
    ASSERT_NE(nullptr, h);
    u32 w = 0x5A;
    // The last argument 0 asks for no automatic acknowledge; the tests that want it pass 1.
    struct mbox_task *t = api.task_alloc(0, h, "x", &w, 1, 0);
    ASSERT_NE(nullptr, t);
    ASSERT_EQ(0, api.send_async(h, t));
    ASSERT_TRUE(peer_got(0, kLpTxMbx0, 1));
    // The peer acknowledges; the source's line runs the handler, which
    // clears and releases the mailbox.
    EXPECT_TRUE(fn_wait([&] { return hw_ipc_mbox_state(blk[0][0], kLpTxMbx0) == HW_IPC_STATE_IDLE; }));
    bool imask_ok = false;
    hw_regbank *bank = hw_ipc_model_bank(blk[0][0]);
    for (size_t i = 0; i < hw_regbank_log_count(bank); i++) {
        hw_access a = hw_regbank_log_entry(bank, i);
        // Here the mask is 0xFFFFFEFE. Bit 8 lets the destination see the message, and bit 0 lets
        // the acknowledge interrupt come back to the sending CPU, without which the mailbox would
        // not return to idle.
        if (a.write && a.offset == kLpTxMbx0 * 0x80 + HW_IPC_IMASK && a.value == (0xFFFFFFFFu & ~((1u << 8) | 1u)))
            imask_ok = true;
    }
    EXPECT_TRUE(imask_ok);
    // put takes the address of the handle and clears it, so the caller is not left with a stale
    // pointer.
    api.put(&h);
    EXPECT_EQ(nullptr, h);
}

TEST_F(Fornish, ArgumentChecksOfTheSendFunctions)
{
    load("ipc_dt_dev0.txt");
    // Nine words, so that the refused length of 9 still describes memory that exists.
    u32 msg[9] = {};
    // The last two rows differ in kind: 4 is no valid device number at all, while 1 is valid but
    // has not been probed in this test.
    struct {
        u32 ipc, rp, len;
        const char *line;
    } cases[] = {
        {0, kLpTx0, 0, "ipc_id 0 msglen is invalid"},
        {0, kLpTx0, 9, "ipc_id 0 msglen is invalid"},
        {4, kLpTx0, 1, "ipc_id 4 out of range"},
        {1, kLpTx0, 1, "ipc_id 1 not ready"},
    };
    for (auto &c : cases) {
        // Cleared for each row, since the "invalid params." line is common to all of them and one
        // left by an earlier row would satisfy the check.
        sim_printk_clear();
        EXPECT_EQ(-EINVAL, api.xfer(c.ipc, c.rp, msg, c.len)) << c.line;
        EXPECT_TRUE(sim_printk_contains(c.line)) << c.line;
        EXPECT_TRUE(sim_printk_contains("invalid params.")) << c.line;
    }
    // The device is ready here but has no row for remote processor 40, which gives a message of
    // its own.
    EXPECT_EQ(-EINVAL, api.xfer(0, 40, msg, 1));
    EXPECT_TRUE(sim_printk_contains("ipc_id:0 rproc_id:40 invalid rproc xfer"));
    // The flush reports the same unknown processor as -ENODEV, where the send reports -EINVAL.
    EXPECT_EQ(-ENODEV, api.flush(0, 40));
    // Flushing with nothing queued succeeds.
    EXPECT_EQ(0, api.flush(0, kLpTx0));
    struct notifier_block nb = {};
    nb.notifier_call = fn_rx_record;
    EXPECT_EQ(-EINVAL, api.rx_register(1, 0, &nb));
}

TEST_F(Fornish, HandlesAreSharedAndMailboxesRestart)
{
    load("ipc_dt_dev0.txt");
    const char *name = "QVD_IPC_LP_MBX8_RPID4_Q_TX_ACPU0";
    struct mbox *h = api.get(0, name, nullptr);
    ASSERT_NE(nullptr, h);
    // This drops one reference only; the mailbox stays started for as long as another handle holds
    // it.
    api.put(&h);
    // The block's own handle still runs the mailbox.
    u32 w = 1;
    ASSERT_EQ(0, api.xfer(0, kLpTx0, &w, 1));
    ASSERT_TRUE(peer_got(0, kLpTxMbx0, 1));
    // Releasing the block shuts every mailbox down; binding again restarts
    // them, and the transmit thread sleeps and sends again.
    api.exit(0);
    EXPECT_EQ(-EINVAL, api.xfer(0, kLpTx0, &w, 1));
    EXPECT_EQ(0, sim_irq_action_count(100));
    // The second argument is the mailbox count the probe reported, 12 + 8.
    ASSERT_EQ(0, api.init(0, 20));
    EXPECT_EQ(1, sim_irq_action_count(100));
    ASSERT_EQ(0, api.xfer(0, kLpTx0, &w, 1));
    // The model was not recreated, so its count goes on from 1 to 2.
    EXPECT_TRUE(peer_got(0, kLpTxMbx0, 2));
}

TEST_F(Fornish, FullFifoAndTaskPool)
{
    load("ipc_dt_dev0.txt");
    // The remote never lets the mailbox go: the transmit thread sits in its
    // idle wait with the first task while the FIFO fills.
    hw_ipc_inject_hold(blk[0][0], kLpTxMbx0, HW_IPC_STATE_DEST, 9, true);
    u32 w = 7;
    ASSERT_EQ(0, api.xfer(0, kLpTx0, &w, 1));
    hw_regbank *bank = hw_ipc_model_bank(blk[0][0]);
    // A read of the MODE register of mailbox 4 shows that the thread has taken the first task out
    // of the FIFO. Without this wait that task might still fill a slot, and the last of the 256
    // sends below would be refused.
    ASSERT_TRUE(fn_wait([&] {
        for (size_t i = 0; i < hw_regbank_log_count(bank); i++) {
            hw_access a = hw_regbank_log_entry(bank, i);
            if (!a.write && a.offset == kLpTxMbx0 * 0x80 + HW_IPC_MODE)
                return true;
        }
        return false;
    }));
    // These 256 fill the FIFO exactly; with the task the thread is holding, 257 are now in use.
    for (int i = 0; i < 256; i++)
        ASSERT_EQ(0, api.xfer(0, kLpTx0, &w, 1)) << i;
    sim_printk_clear();
    // The FIFO, not the pool, refuses this one: the pool of 512 still has room.
    EXPECT_EQ(-ENOMEM, api.xfer(0, kLpTx0, &w, 1));
    EXPECT_TRUE(sim_printk_contains("async send not success."));
    // 257 slots in use; a handle of its own takes the rest of the pool.
    struct mbox *h = api.get(0, "QVD_IPC_LP_MBX9_RPID4_Q_TX_ACPU1", nullptr);
    ASSERT_NE(nullptr, h);
    std::vector<struct mbox_task *> tasks;
    // 512 - 257 leaves 255. All of them can be had only if the refused send gave its task back to
    // the pool; a leaked one would make the last allocation fail.
    for (int i = 0; i < 512 - 257; i++) {
        struct mbox_task *t = api.task_alloc(0, h, "x", &w, 1, 1);
        ASSERT_NE(nullptr, t) << i;
        tasks.push_back(t);
    }
    sim_printk_clear();
    EXPECT_EQ(nullptr, api.task_alloc(0, h, "x", &w, 1, 1));
    EXPECT_TRUE(sim_printk_contains("tx task no mem"));
    // These tasks were never sent, so the test has to return them itself.
    for (auto *t : tasks)
        api.task_free(0, &t);
    api.put(&h);
    // The flush drops what is queued and waits for the send in progress.
    hw_ipc_inject_hold(blk[0][0], kLpTxMbx0, HW_IPC_STATE_DEST, 9, false);
    EXPECT_EQ(0, api.flush(0, kLpTx0));
}

TEST_F(Fornish, LockStuckClaimRefusedAndIdleWaits)
{
    load("ipc_dt_dev0.txt");
    u32 w = 3;
    hw_ipc_inject_lock_stuck(blk[0][0], true);
    // The send stops at the lock, before it looks at the state of the mailbox.
    EXPECT_EQ(-EINVAL, api.fast_xfer(0, kLpTx0, &w, 1));
    EXPECT_TRUE(sim_printk_contains("qlom_mailbox_dev: mdev mbx4 can not be unlocked"));
    hw_ipc_inject_lock_stuck(blk[0][0], false);

    // Held as source by a remote CPU: released after the second sleep.
    sim_printk_clear();
    // The last argument decides whether the hold ends by itself: false lets the mailbox go after a
    // while, true keeps it busy.
    hw_ipc_inject_hold(blk[0][0], kLpTxMbx0, HW_IPC_STATE_SOURCE, 9, false);
    EXPECT_EQ(0, api.fast_xfer(0, kLpTx0, &w, 1));
    EXPECT_FALSE(sim_printk_contains("idle timeout"));
    // The send refused at the lock delivered nothing, so this is the first message to arrive.
    EXPECT_TRUE(peer_got(0, kLpTxMbx0, 1));

    // Busy for good: 1000 polls, 60 sleeps, the dump, then the claim fails.
    sim_printk_clear();
    hw_ipc_inject_hold(blk[0][0], kLpTxMbx0, HW_IPC_STATE_DEST, 9, true);
    EXPECT_EQ(-EINVAL, api.fast_xfer(0, kLpTx0, &w, 1));
    EXPECT_TRUE(sim_printk_contains("Wait mbx4 ipc channel idle timeout..."));
    EXPECT_TRUE(sim_printk_contains("registers dump"));
    EXPECT_TRUE(sim_printk_contains("mdev mbx4 can not be occupied"));

    // A claim that never reads back.
    hw_ipc_inject_hold(blk[0][0], kLpTxMbx0, HW_IPC_STATE_IDLE, 9, false);
    hw_ipc_inject_claim_fail(blk[0][0], kLpTxMbx0, true);
    // The claim refused above logged the same words, so the log has to be emptied before they are
    // looked for again.
    sim_printk_clear();
    EXPECT_EQ(-EINVAL, api.fast_xfer(0, kLpTx0, &w, 1));
    EXPECT_TRUE(sim_printk_contains("can not be occupied"));
}

TEST_F(Fornish, ReceiversRunInSoftirqAndSuspendRefusesSends)
{
    load("ipc_dt_dev0.txt");
    // The record lives on the stack while the driver keeps a pointer to its notifier block, so it
    // must be unregistered before the test returns.
    fn_rx_rec rec;
    rec.nb.notifier_call = fn_rx_record;
    ASSERT_EQ(0, api.rx_register(0, kLpRx0, &rec.nb));
    u32 msg[8] = {0xA1, 2, 3, 4, 5, 6, 7, 0xA8};
    // A transmit mailbox on the same line left acknowledged (automatic
    // acknowledge, its status masked) does not take the receive interrupt.
    ASSERT_EQ(0, api.xfer(0, kLpTx0, msg, 1));
    ASSERT_TRUE(peer_got(0, kLpTxMbx0, 1));
    ASSERT_TRUE(fn_wait([&] { return hw_ipc_mbox_state(blk[0][0], kLpTxMbx0) == HW_IPC_STATE_ACK; }));
    // The arguments are mailbox 0, source bit 8, destination bit 0, then the words and their
    // count.
    hw_ipc_peer_send(blk[0][0], 0, 8, 0, msg, 8);
    ASSERT_TRUE(fn_wait([&] { return rec.calls.load() == 1; }));
    EXPECT_EQ(1, rec.in_softirq.load());
    EXPECT_EQ(0, rec.in_hardirq.load());
    // The eighth word arrives only if the full length was handed on; the receiver copies nothing
    // unless the length it is given is 8.
    EXPECT_EQ(0xA8u, rec.last[7]);
    EXPECT_TRUE(fn_wait([&] { return hw_ipc_peer_acks(blk[0][0], 0) == 1; }));

    ASSERT_EQ(0, sim_pm_suspend());
    // Suspend frees the line, and resume has to request it again.
    EXPECT_EQ(0, sim_irq_action_count(100));
    sim_printk_clear();
    // A suspended device answers -ENODEV, unlike one that was released, which answers -EINVAL.
    EXPECT_EQ(-ENODEV, api.xfer(0, kLpTx0, msg, 1));
    EXPECT_TRUE(sim_printk_contains("an unexpected ipc caused by mbx4"));
    ASSERT_EQ(0, sim_pm_resume());
    EXPECT_EQ(1, sim_irq_action_count(100));
    EXPECT_EQ(0, api.xfer(0, kLpTx0, msg, 1));
    hw_ipc_peer_send(blk[0][0], 0, 8, 0, msg, 8);
    // The receiver was registered once, before the suspend, so a second call shows that
    // registrations survive it.
    EXPECT_TRUE(fn_wait([&] { return rec.calls.load() == 2; }));
    EXPECT_EQ(0, api.rx_unregister(0, kLpRx0, &rec.nb));
}

TEST_F(Fornish, ReceiveListFullHoldsTheLineOff)
{
    load("ipc_dt_dev0.txt");
    fn_rx_rec rec;
    rec.nb.notifier_call = fn_rx_record;
    // Set before the registration, so that the very first message is held.
    rec.block = true;
    ASSERT_EQ(0, api.rx_register(0, kLpRx0, &rec.nb));
    u32 msg[8] = {1};
    hw_ipc_peer_send(blk[0][0], 0, 8, 0, msg, 8);
    // Once the receiver is spinning, its message has left the list, and the list counts from zero
    // again for the messages that follow.
    ASSERT_TRUE(fn_wait([&] { return rec.blocked.load(); }));
    // 31 more wait behind the held receiver: no receive-full yet.
    for (int i = 0; i < 31; i++)
        hw_ipc_peer_send(blk[0][0], 0, 8, 0, msg, 8);
    // 1 + 31 = 32 acknowledges arrive while the receiver is still stuck in the first message: a
    // mailbox is acknowledged when its words are queued, not when they are delivered.
    ASSERT_TRUE(fn_wait([&] { return hw_ipc_peer_acks(blk[0][0], 0) == 32; }));
    EXPECT_EQ(0, sim_irq_disable_depth(100));
    // The next finds 31 waiting: queued, and the line stays off.
    hw_ipc_peer_send(blk[0][0], 0, 8, 0, msg, 8);
    ASSERT_TRUE(fn_wait([&] { return hw_ipc_peer_acks(blk[0][0], 0) == 33; }));
    EXPECT_EQ(1, sim_irq_disable_depth(100));
    rec.block = false;
    // All 33 are delivered, including the one that filled the list, and the emptied list turns the
    // line back on.
    ASSERT_TRUE(fn_wait([&] { return rec.calls.load() == 33; }));
    EXPECT_EQ(0, sim_irq_disable_depth(100));
    EXPECT_EQ(0, api.rx_unregister(0, kLpRx0, &rec.nb));
}

TEST_F(Fornish, TransmitDelayHistogramBoundary)
{
    load("ipc_dt_dev0.txt");
    struct mbox *h = api.get(0, "QVD_IPC_LP_MBX8_RPID4_Q_TX_ACPU0", nullptr);
    ASSERT_NE(nullptr, h);
    sim_time_advance_ms(300004);
    u32 w = 1;
    // Two ticks (8 ms) from allocation to send: first bucket, not slow.
    struct mbox_task *t = api.task_alloc(0, h, "x", &w, 1, 1);
    // Time passes between allocation and send, which is the delay being measured; moving the clock
    // after the send would add nothing to it.
    sim_time_advance_ms(8);
    ASSERT_EQ(0, api.send_async(h, t));
    ASSERT_TRUE(peer_got(0, kLpTxMbx0, 1));
    EXPECT_FALSE(sim_printk_contains("ipc send proc statistic."));
    // Three ticks (12 ms): second bucket, slow, the line is written.
    t = api.task_alloc(0, h, "x", &w, 1, 1);
    sim_time_advance_ms(12);
    ASSERT_EQ(0, api.send_async(h, t));
    ASSERT_TRUE(peer_got(0, kLpTxMbx0, 2));
    // The counts are cumulative: the 8 ms send was counted without a line being written, and shows
    // up here beside the 12 ms one.
    EXPECT_TRUE(fn_wait([] { return sim_printk_contains("tx delay(0-10ms=1, 10-50ms=1, 50-100ms=0, over 100ms=0)"); }));
    api.put(&h);
}

// A small device: one block, capability 4, a transmit-only mailbox with
// src_bit 5, two receive mailboxes on one line, and a spare receive
// mailbox no remote processor is configured for.
const char *kSmall = R"(/ipc2
    compatible = "qlom,qm-tarvov2-fornish"
    ipc_id = <2>
    mailboxes = <5>
/ipc2/block0
    reg = <0x0 0xa0200000 0x0 0x10000>
    capability = <4>
    unlock_key = <0x1ACCE551>
    mailboxes = <5>
    ack_lpi_irq = <1>
    interrupts = <120 121 122 123>
/ipc2/block0/rx0
    src_remote_processor = "QVD_IPC_RTC_MBX0_RPID0_RX_ACPU0"
    des_remote_processor = "ACPU0"
    src_bit = <10>
    des_bit = <0>
    index = <0>
    func = <0 0 1>
    interrupts = <130>
/ipc2/block0/rx1
    src_remote_processor = "QVD_IPC_RTC_MBX1_RPID1_RX_ACPU0"
    des_remote_processor = "ACPU0"
    src_bit = <10>
    des_bit = <0>
    index = <1>
    func = <0 0 1>
    interrupts = <130>
/ipc2/block0/tx0
    src_remote_processor = "ACPU0"
    des_remote_processor = "QVD_IPC_RTC_MBX8_RPID0_TX_ACPU0"
    src_bit = <5>
    des_bit = <10>
    index = <2>
    irq_affinity = <3>
    func = <0 1 0>
/ipc2/block0/tx1
    src_remote_processor = "ACPU0"
    des_remote_processor = "QVD_IPC_RTC_MBX9_RPID1_TX_ACPU0"
    src_bit = <5>
    des_bit = <10>
    index = <3>
    func = <0 1 0>
/ipc2/block0/spare
    src_remote_processor = "NOBODY"
    des_remote_processor = "ACPU0"
    src_bit = <11>
    des_bit = <2>
    index = <4>
    func = <0 0 1>
    interrupts = <131>
)";

TEST_F(Fornish, SmallBlockLinesSharingAndShortMessages)
{
    hw_ipc_model *m = hw_ipc_model_create("ipc_small", 0xA0200000ULL, 5, FN_UNLOCK, fornish_model_env());
    ASSERT_NE(nullptr, m);
    blk[1][0] = m;
    // Bit 0 is the destination of both receive mailboxes, bit 5 the source of both transmit
    // mailboxes and bit 2 the destination of the spare one.
    hw_ipc_set_cpu_line(m, 0, 130);
    hw_ipc_set_cpu_line(m, 5, 121);
    hw_ipc_set_cpu_line(m, 2, 131);
    ASSERT_EQ(0, sim_module_load("fornish"));
    ASSERT_EQ(0, sim_of_load_string(kSmall));
    bind();
    // Five mailboxes are described but only four find a row; the driver reports the mismatch and
    // still brings up the device.
    EXPECT_TRUE(sim_printk_contains("mbox num not match.(ipc_id=2, mbox_num=4, max_mdev_num=5)"));
    // ack_lpi_irq 1 publishes the block's lines.
    EXPECT_EQ(120u, api.irq_id(2, 0));
    EXPECT_EQ(123u, api.irq_id(2, 3));
    // Index 4 is one past the four lines of the block, and 0 means no line.
    EXPECT_EQ(0u, api.irq_id(2, 4));
    // src_bit 5 puts both transmit mailboxes on block line 1 (121), bound to CPU 3.
    EXPECT_EQ(1, sim_irq_action_count(121));
    EXPECT_EQ(3, sim_irq_affinity(121));
    // The two receive mailboxes share line 130; the spare one is not started.
    EXPECT_EQ(1, sim_irq_action_count(130));
    EXPECT_EQ(0, sim_irq_action_count(131));

    fn_rx_rec rec;
    rec.nb.notifier_call = fn_rx_record;
    // Remote processor 81 is served by rx1, which is mailbox 1 of the block.
    ASSERT_EQ(0, api.rx_register(2, 81, &rec.nb));
    // A 4-word block: acknowledged, logged and dropped.
    u32 msg[4] = {9, 8, 7, 6};
    hw_ipc_peer_send(m, 1, 10, 0, msg, 4);
    ASSERT_TRUE(fn_wait([&] { return hw_ipc_peer_acks(m, 1) == 1; }));
    EXPECT_TRUE(fn_wait([] { return sim_printk_contains("the size is err, len(4)"); }));
    // Runs whatever is still queued, so that a delivery made by mistake would be counted before
    // the check for zero.
    sim_run_pending();
    EXPECT_EQ(0, rec.calls.load());

    // Suspend and resume leave the spare mailbox without a line.
    ASSERT_EQ(0, sim_pm_suspend());
    EXPECT_EQ(0, sim_irq_action_count(130));
    ASSERT_EQ(0, sim_pm_resume());
    EXPECT_EQ(1, sim_irq_action_count(130));
    EXPECT_EQ(0, sim_irq_action_count(131));

    EXPECT_EQ(0, api.rx_unregister(2, 81, &rec.nb));
}

TEST_F(Fornish, LineSharedByTwoMailboxesSurvivesOneShutdown)
{
    hw_ipc_model *m = hw_ipc_model_create("ipc_small", 0xA0200000ULL, 5, FN_UNLOCK, fornish_model_env());
    ASSERT_NE(nullptr, m);
    blk[1][0] = m;
    hw_ipc_set_cpu_line(m, 0, 130);
    hw_ipc_set_cpu_line(m, 5, 121);
    ASSERT_EQ(0, sim_module_load("fornish"));
    ASSERT_EQ(0, sim_of_load_string(kSmall));
    bind();
    // Unbind the block, then hold only the second receive mailbox and the
    // first one over a get/put: the put must not free the line under rx1.
    api.exit(2);
    // It has no callback, which is fine only because nothing is sent to mailbox 0 while it is
    // attached.
    struct notifier_block nb = {};
    fn_rx_rec rec;
    rec.nb.notifier_call = fn_rx_record;
    struct mbox *h1 = api.get(2, "QVD_IPC_RTC_MBX1_RPID1_RX_ACPU0", &rec.nb);
    struct mbox *h0 = api.get(2, "QVD_IPC_RTC_MBX0_RPID0_RX_ACPU0", &nb);
    ASSERT_NE(nullptr, h1);
    ASSERT_NE(nullptr, h0);
    EXPECT_EQ(1, sim_irq_action_count(130));
    api.put(&h0);
    EXPECT_EQ(1, sim_irq_action_count(130));
    u32 msg[4] = {1, 2, 3, 4};
    // A real message shows that the line still works for rx1, which the action count alone would
    // not.
    hw_ipc_peer_send(m, 1, 10, 0, msg, 4);
    EXPECT_TRUE(fn_wait([&] { return hw_ipc_peer_acks(m, 1) == 1; }));
    EXPECT_TRUE(fn_wait([] { return sim_printk_contains("the size is err, len(4)"); }));
    api.put(&h1);
    // The last user of the line frees it.
    EXPECT_EQ(0, sim_irq_action_count(130));
}

TEST_F(Fornish, ChipTypeTwoLeavesImageProcessorRowsUnbound)
{
    hw_regbank *sys = hw_sysctrl_create(0);
    ASSERT_NE(nullptr, sys);
    // The chip information has to be set before the module is loaded, because the driver reads the
    // chip type at load time, not at probe.
    hw_sysctrl_set_chip_info(sys, 0x12);
    hw_ipc_model *m = hw_ipc_model_create("ipc_isp", 0xA0300000ULL, 2, FN_UNLOCK, fornish_model_env());
    blk[1][1] = m;
    hw_ipc_set_cpu_line(m, 0, 140);
    ASSERT_EQ(0, sim_module_load("fornish"));
    EXPECT_TRUE(sim_printk_contains("chip type v2"));
    ASSERT_EQ(0, sim_of_load_string(R"(/ipc3
    compatible = "qlom,selva-fornish"
    ipc_id = <3>
    mailboxes = <2>
/ipc3/block0
    reg = <0x0 0xa0300000 0x0 0x10000>
    capability = <8>
    unlock_key = <0x1ACCE551>
    mailboxes = <2>
    ack_lpi_irq = <2>
    interrupts = <140 141 142 143>
/ipc3/block0/tx
    src_remote_processor = "ACPU0"
    des_remote_processor = "QVD_IPC_RTC_MBX8_RPID0_TX_ACPU0"
    src_bit = <0>
    des_bit = <10>
    index = <0>
    func = <0 1 0>
/ipc3/block0/isp
    src_remote_processor = "ACPU0"
    des_remote_processor = "IPC_ISP1_IPC0_MBX6_RPID0_Q_TX_ACPU0"
    src_bit = <0>
    des_bit = <11>
    index = <1>
    func = <0 1 0>
)"));
    bind();
    // Both mailboxes count here, even though the image processor one is bound to no row.
    EXPECT_TRUE(sim_printk_contains("ipc_id 3 mdev_num 2 probe success"));
    // ack_lpi_irq 2: no lines mapped, none published.
    EXPECT_EQ(0u, api.irq_id(3, 0));
    EXPECT_EQ(0, sim_irq_action_count(140));
    u32 w = 1;
    sim_printk_clear();
    // The same missing mailbox gives -ENOMEM from the queued send and -EINVAL from the fast one,
    // so callers cannot compare one code for both.
    EXPECT_EQ(-ENOMEM, api.xfer(3, 47, &w, 1));
    EXPECT_TRUE(sim_printk_contains("null pointer mbox!"));
    EXPECT_EQ(-EINVAL, api.fast_xfer(3, 47, &w, 1));
    EXPECT_EQ(0, api.xfer(3, 82, &w, 1));
    // Exactly 1: the refused sends to processor 47 left nothing in this mailbox.
    EXPECT_TRUE(fn_wait([&] { return hw_ipc_peer_received(m, 0) == 1; }));
}

TEST_F(Fornish, AcpiProbeAndRefusals)
{
    models(1);
    ASSERT_EQ(0, sim_module_load("fornish"));
    ASSERT_EQ(0, sim_of_load_string(fixture("ipc_acpi_dev1.txt").c_str()));
    bind();
    EXPECT_TRUE(sim_printk_contains("ipc_id 1 mdev_num 20 probe success"));
    u32 w = 5;
    ASSERT_EQ(0, api.xfer(1, kLpTx0, &w, 1));
    EXPECT_TRUE(peer_got(0, kLpTxMbx0, 1, 1));
    // This unloads the module loaded by SetUp as well, so each round below loads both again. The
    // bound exports are stale from here on and are not used again.
    sim_module_unload_all();
    // Without this the old nodes would still be there when the driver is next loaded.
    sim_of_clear();

    // Each case is one edit of the good fixture and the log line it must cause. The text to
    // replace runs over the neighbouring line where one line alone would not pick out a single
    // place.
    struct {
        const char *from, *to, *line;
    } cases[] = {
        // A receive mailbox naming block interrupt 8: it and the block's
        // later mailboxes are left out, the probe goes on.
        {"    interrupts = <0>\n/ipc1/block0/mbx1", "    interrupts = <8>\n/ipc1/block0/mbx1",
         "interrupts read error:8"},
        {"    irq_num = <4>", "    irq_num = <9>", "irq_num 9 above 8"},
        {"    gic_index = <0 1 2 3>", "    gic_index = <0 1 8 3>", "gic_index[2] 8 above 7"},
        {"    ipc_id = <1>\n    mailboxes = <20>", "    ipc_id = <1>\n    mailboxes = <19>",
         "more mailbox nodes than mailboxes"},
    };
    for (auto &c : cases) {
        sim_printk_clear();
        ASSERT_EQ(0, sim_module_load("sarnvik"));
        ASSERT_EQ(0, sim_module_load("fornish"));
        std::string text = fixture("ipc_acpi_dev1.txt");
        size_t at = text.find(c.from);
        // Stops with a clear message if the fixture was reworded; replace() would throw on a
        // position that was not found.
        ASSERT_NE(std::string::npos, at) << c.line;
        text.replace(at, strlen(c.from), c.to);
        ASSERT_EQ(0, sim_of_load_string(text.c_str()));
        EXPECT_TRUE(sim_printk_contains(c.line)) << c.line;
        // A bad mailbox interrupt costs only some mailboxes, so no failure is logged for it. The
        // other cases end the probe with -22, which is -EINVAL.
        if (strcmp(c.line, "interrupts read error:8") != 0) {
            EXPECT_TRUE(sim_printk_contains("ret=-22, get ipc resource failed")) << c.line;
        }
        sim_module_unload_all();
        sim_of_clear();
    }
}

TEST_F(Fornish, TreeRefusesMoreMailboxNodesThanDeclared)
{
    models(0);
    ASSERT_EQ(0, sim_module_load("fornish"));
    std::string text = fixture("ipc_dt_dev0.txt");
    // 16 is the length of the replaced text. Only the device's own count can match, as the blocks
    // declare 12 and 8.
    text.replace(text.find("mailboxes = <20>"), 16, "mailboxes = <19>");
    ASSERT_EQ(0, sim_of_load_string(text.c_str()));
    EXPECT_TRUE(sim_printk_contains("more mailbox nodes than mailboxes"));
    EXPECT_TRUE(sim_printk_contains("ret=-22, get ipc resource failed"));
    EXPECT_FALSE(sim_printk_contains("probe success"));
}

TEST_F(Fornish, SpuriousInterruptsAreCountedThenTheLineIsDisabled)
{
    load("ipc_dt_dev0.txt");
    hw_ipc_inject_spurious(blk[0][0], 101, 102);
    hw_ipc_model_settle(blk[0][0]);
    EXPECT_TRUE(sim_printk_contains("An unexpected interrupt occured. (irq=101"));
    // A depth of 1 means the line was disabled once and not again by later interrupts.
    EXPECT_EQ(1, sim_irq_disable_depth(101));
}
}  // namespace
