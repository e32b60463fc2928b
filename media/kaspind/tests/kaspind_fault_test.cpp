// Tests of the fault handlers and the inter-core receive over the messaging
// stand-in: set-up by chip type and device count, dispatch by fault source,
// refused blocks, set-up failures with their undo, and messages racing
// handler unregistration.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <linux/notifier.h>

#include "kaspind_fault.h"
#include "media_fixture.h"
#include "ulvaris.h"

// Drives the fault receive path end to end: a test picks a chip type and device count, start()
// loads the modules for them, do_register() sets the receive up, and packets go in through
// kfi_send or straight into the callback. The handlers record what they were given in g_calls,
// which the tests compare with the packet's bytes. g_calls has no lock and is touched from the
// test thread only; the racing test counts in an atomic instead. start() has to run before
// do_register(), and a successful registration has to be undone before the modules go.
int kaspind_fault_tmod_register(void);
void kaspind_fault_tmod_unregister(void);
int kaspind_fault_tmod_notify(struct notifier_block *nb, void *data);
int kfi_send(u32 dev, u32 chan, const void *packet);
int kfi_registered(u32 dev, u32 chan);
void kfi_fail_register(u32 dev, int err);

namespace {

#define K(sym) SIM_EXPORT(sym)

// One handler call as it arrived: word is bytes 8 to 15 of the packet, ext the four bytes at 16.
struct Call {
    u32 src, dev;
    u64 word;
    u32 ext;
};
std::vector<Call> g_calls;
std::atomic<int> g_racing_calls{0};

// The handlers return different non-zero values, so a send's result tells which one ran; 0 is left
// to mean that none did.
u32 vpc_handle(u32 dev, u64 word, u32 ext)
{
    g_calls.push_back({12, dev, word, ext});
    return 0x55;
}
u32 jpegd_handle(u32 dev, u64 word, u32 ext)
{
    g_calls.push_back({14, dev, word, ext});
    return 7;
}
// Runs on two sender threads at once, hence the atomic counter and no use of g_calls.
u32 racing_handle(u32, u64, u32)
{
    g_racing_calls++;
    return 1;
}

// A packet whose payload carries the source and recognisable words.
std::vector<u8> packet(u16 src, u16 w0 = 0x1111, u16 w2 = 0x2222, u16 w6 = 0x6666, u32 ext = 0xABCD0123)
{
    // Must be 32 bytes, because kfi_send copies that many whatever the caller passes.
    std::vector<u8> p(32, 0);
    // The four 16-bit fields from here on form the 64-bit word the handler gets. On a
    // little-endian machine packet(12) gives 0x6666000C22221111, with the source in bits 32 to 47.
    memcpy(&p[8], &w0, 2);
    memcpy(&p[10], &w2, 2);
    memcpy(&p[12], &src, 2);
    memcpy(&p[14], &w6, 2);
    memcpy(&p[16], &ext, 4);
    return p;
}

class FaultTest : public mediatest::MediaTest {
protected:
    // The stack is not loaded in SetUp because its chip words differ by test; start() fills them
    // in first and then loads it.
    FaultTest() { load_on_setup_ = false; }
    void SetUp() override
    {
        g_calls.clear();
        mediatest::MediaTest::SetUp();
    }
    void TearDown() override
    {
        // Goes before the base teardown, while the module that exports the unregistration is still
        // loaded.
        if (registered_)
            K(kaspind_fault_tmod_unregister)();
        mediatest::MediaTest::TearDown();
        EXPECT_EQ(simtest::g_bugs, 0);
    }
    // The stack on a chip of the given type, the messaging stand-in (or
    // none), and the module playing the frame with `dev_num` devices.
    void start(int chip_type, u32 dev_num, const char *icm = "kaspind_fault_icm")
    {
        switch (chip_type) {
        case 3: chip_info_ = SYS_CHIP_INFO_WORD(SYS_CHIP_NAME_MODEL_A, 3); break;
        case 4: chip_info_ = SYS_CHIP_INFO_WORD(SYS_CHIP_NAME_MODEL_B, 0); break;
        case 5:
            // Type 5 is described by the second word, with the first left at zero.
            chip_info_ = 0;
            chip_info_alt_ = SYS_CHIP_INFO_WORD(SYS_CHIP_NAME_MODEL_C, 0);
            break;
        default: FAIL() << chip_type;
        }
        load_stack();
        gate_all(7);
        // A null name leaves the messaging module out, so that the symbol lookup in the set-up can
        // be seen to fail.
        if (icm) {
            ASSERT_EQ(sim_module_load(icm), 0);
            loaded_.push_back(icm);
        }
        ASSERT_EQ(sim_module_load("kaspind_fault_tmod", ("dev_num=" + std::to_string(dev_num)).c_str()), 0);
        loaded_.push_back("kaspind_fault_tmod");
    }
    int do_register()
    {
        int r = K(kaspind_fault_tmod_register)();
        // A failed set-up has already undone itself, so only a successful one is marked for
        // TearDown to unregister.
        registered_ = r == 0;
        return r;
    }
    bool registered_ = false;
};

TEST_F(FaultTest, ChipWithoutFaultMessagesRegistersNoReceive)
{
    start(3, 1);
    EXPECT_EQ(do_register(), 0);
    for (u32 c : {2u, 10u})
        EXPECT_EQ(K(kfi_registered)(0, c), 0);
    EXPECT_EQ(sim_module_refcount("kaspind_fault_icm"), 0);
    // Handlers still come and go.
    K(dvpp_comm_register_fault_handle)(DVPP_FAULT_SRC_VPC, vpc_handle);
    K(dvpp_comm_unregister_fault_handle)(DVPP_FAULT_SRC_VPC);
}

// The target is checked indirectly: the messaging module sets each channel to target 1 and answers
// -EINVAL to any other, so a registration that succeeds has asked for 1. With 0 devices the set-up
// still returns 0 but registers nothing.
TEST_F(FaultTest, ReceiveBindsChannelAndTargetOfTheChip)
{
    struct Case {
        int chip;
        u32 devs;
        u32 chan;
    } cases[] = {{4, 1, 2}, {4, 2, 2}, {5, 2, 10}, {5, 0, 10}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.chip) + "/" + std::to_string(c.devs));
        start(c.chip, c.devs);
        ASSERT_EQ(do_register(), 0);
        for (u32 d = 0; d < 3; d++)
            EXPECT_EQ(K(kfi_registered)(d, c.chan), d < c.devs ? 1 : 0) << d;
        // The other chip type's channel stays empty: 10 is looked at when 2 is expected, and 2
        // when 10 is.
        EXPECT_EQ(K(kfi_registered)(0, c.chan == 2 ? 10 : 2), 0);
        K(kaspind_fault_tmod_unregister)();
        // Already unregistered by hand, so TearDown must not do it a second time.
        registered_ = false;
        for (u32 d = 0; d < 2; d++)
            EXPECT_EQ(K(kfi_registered)(d, c.chan), 0);
        EXPECT_EQ(sim_module_refcount("kaspind_fault_icm"), 0);  // both symbols released
        // The next case has another chip type or device count, and both are fixed when the modules
        // load.
        unload_stack();
    }
}

TEST_F(FaultTest, MessagesReachTheHandlerOfTheirSource)
{
    start(5, 2);
    ASSERT_EQ(do_register(), 0);
    K(dvpp_comm_register_fault_handle)(DVPP_FAULT_SRC_VPC, vpc_handle);
    K(dvpp_comm_register_fault_handle)(DVPP_FAULT_SRC_JPEGD, jpegd_handle);
    K(dvpp_comm_register_fault_handle)(15, vpc_handle);  // not a source: ignored
    struct Case {
        u32 dev;
        u16 src;
        int result;
        bool called;
    } cases[] = {
        {1, 12, 0x55, true}, {0, 14, 7, true}, {0, 13, 0, false}, {1, 15, 0, false}, {0, 11, 0, false},
    };
    // Sources 11 and 15 lie outside the accepted ones and 13 has no handler; all three give 0 and
    // reach no handler.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.src);
        g_calls.clear();
        std::vector<u8> p = packet(c.src);
        EXPECT_EQ(K(kfi_send)(c.dev, 10, p.data()), c.result);
        ASSERT_EQ(g_calls.size(), c.called ? 1u : 0u);
        if (c.called) {
            u64 word;
            memcpy(&word, &p[8], 8);
            EXPECT_EQ(g_calls[0].dev, c.dev);
            EXPECT_EQ(g_calls[0].word, word);
            EXPECT_EQ(g_calls[0].ext, 0xABCD0123u);
        }
    }
    // Unregistered: the message is dropped with 0.
    K(dvpp_comm_unregister_fault_handle)(DVPP_FAULT_SRC_VPC);
    g_calls.clear();
    EXPECT_EQ(K(kfi_send)(0, 10, packet(12).data()), 0);
    EXPECT_TRUE(g_calls.empty());
}

// The unregistration works device by device, so with a count of 0 it has nothing to go over and
// the handler stays installed. The message below still reaches it and returns jpegd_handle's 7.
TEST_F(FaultTest, UnregistrationWithNoDevicesClearsNothing)
{
    start(4, 0);
    ASSERT_EQ(do_register(), 0);
    K(dvpp_comm_register_fault_handle)(DVPP_FAULT_SRC_JPEGD, jpegd_handle);
    K(dvpp_comm_unregister_fault_handle)(DVPP_FAULT_SRC_JPEGD);
    // The callback is handed only nb and finds magic and dev in front of it, so the order of these
    // three fields matters.
    struct {
        u32 magic, dev;
        struct notifier_block nb;
    } blk = {DVPP_ICM_MAGIC, 0, {}};
    EXPECT_EQ(K(kaspind_fault_tmod_notify)(&blk.nb, packet(14).data()), 7);
}

TEST_F(FaultTest, InvalidBlocksAndMessagesAreRefused)
{
    start(4, 1);
    ASSERT_EQ(do_register(), 0);
    K(dvpp_comm_register_fault_handle)(DVPP_FAULT_SRC_VPC, vpc_handle);
    struct Blk {
        u32 magic, dev;
        struct notifier_block nb;
    };
    // Device 1 is a good block although one device was set up: the callback checks against the
    // fixed range [0, 2), not against dev_num.
    Blk bad_magic = {0x1234, 0, {}}, bad_dev = {DVPP_ICM_MAGIC, 2, {}}, good = {DVPP_ICM_MAGIC, 1, {}};
    std::vector<u8> p = packet(12);
    struct Case {
        const char *name;
        struct notifier_block *nb;
        void *data;
        const char *line;
    } cases[] = {
        {"null message", &good.nb, nullptr, "data is NULL"},
        {"null block", nullptr, p.data(), "nb is NULL"},
        {"wrong magic", &bad_magic.nb, p.data(), "check magic_num fail, magic_num:1234"},
        {"device 2", &bad_dev.nb, p.data(), "device_id = 2 is out of range [0, 2)!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim_printk_clear();
        g_calls.clear();
        EXPECT_EQ(K(kaspind_fault_tmod_notify)(c.nb, c.data), -1);
        EXPECT_TRUE(sim_printk_contains(c.line));
        // A null message is refused before the block is looked at, so the device id line is
        // expected only when there is data.
        if (c.data) {
            EXPECT_TRUE(sim_printk_contains("dvpp_comm_get_device_id fail"));
        }
        EXPECT_TRUE(g_calls.empty());
    }
    EXPECT_EQ(K(kaspind_fault_tmod_notify)(&good.nb, p.data()), 0x55);
    EXPECT_EQ(g_calls.at(0).dev, 1u);
}

TEST_F(FaultTest, SetUpFailuresUndoWhatWasDone)
{
    struct Case {
        const char *name;
        const char *icm;
        u32 devs;
        int fail_dev;  // registration of this device refused with -5
        int result;
        std::vector<const char *> lines;
    } cases[] = {
        {"no messaging module", nullptr, 1, -1, -1,
         {"cant find icm_rx_register symbol", "cant find icm symbol, ret = -1"}},
        {"no unregistration", "kaspind_fault_icm_half", 1, -1, -1,
         {"cant find icm_rx_unregister symbol", "cant find icm symbol, ret = -1"}},
        {"three devices", "kaspind_fault_icm", 3, -1, -1,
         {"device_num = 3 is out of range [0, 2]!", "dvpp_comm_icm_rx_register failed, ret = -1"}},
        {"device 0 refused", "kaspind_fault_icm", 2, 0, -5,
         {"icm_rx_register device 0 failed, ret = -5", "dvpp_comm_icm_rx_register failed, ret = -5"}},
        {"device 1 refused", "kaspind_fault_icm", 2, 1, -5,
         {"icm_rx_register device 1 failed, ret = -5", "dvpp_comm_icm_rx_register failed, ret = -5"}},
    };
    // Each case starts from freshly loaded modules. When device 1 is refused, device 0 is already
    // registered, so the zero counts below show that it was taken back; the half module shows that
    // the first symbol is released when the second is not found.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start(4, c.devs, c.icm);
        if (c.fail_dev >= 0)
            K(kfi_fail_register)((u32)c.fail_dev, -5);
        sim_printk_clear();
        EXPECT_EQ(do_register(), c.result);
        for (const char *l : c.lines)
            EXPECT_TRUE(sim_printk_contains(l)) << l;
        // kfi_registered can only be looked up while a messaging module is loaded.
        if (c.icm) {
            EXPECT_EQ(sim_module_refcount(c.icm), 0);
            for (u32 d = 0; d < 2; d++)
                EXPECT_EQ(K(kfi_registered)(d, 2), 0);
        }
        unload_stack();
    }
    // A lock that cannot be made.
    start(4, 1);
    sim_printk_clear();
    // Lets two allocations through, so that the failure falls on the g_jpege_mutex lock; no
    // receive may be registered after that.
    sim_fail_alloc_after(2);
    EXPECT_EQ(do_register(), -1);
    sim_fail_alloc_clear();
    EXPECT_TRUE(sim_printk_contains("init g_jpege_mutex failed! ret = "));
    EXPECT_TRUE(sim_printk_contains("dvpp_comm_mutex_init failed, ret = -1"));
    EXPECT_EQ(K(kfi_registered)(0, 2), 0);
}

TEST_F(FaultTest, MessagesRaceHandlerUnregistration)
{
    start(5, 2);
    ASSERT_EQ(do_register(), 0);
    // The exports are looked up once, before the threads start, so the loops below do nothing but
    // send, register and unregister.
    auto *send = K(kfi_send);
    auto *reg = K(dvpp_comm_register_fault_handle);
    auto *unreg = K(dvpp_comm_unregister_fault_handle);
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    // d is captured by value because the loop changes it while the threads run. Until the join
    // below a check must not return from the test, since destroying a joinable std::thread ends
    // the process; only EXPECT is used there.
    for (u32 d = 0; d < 2; d++)
        senders.emplace_back([&, d] {
            std::vector<u8> p = packet(DVPP_FAULT_SRC_JPEGE);
            while (!stop)
                send(d, 10, p.data());
        });
    for (int i = 0; i < 300; i++) {
        reg(DVPP_FAULT_SRC_JPEGE, racing_handle);
        unreg(DVPP_FAULT_SRC_JPEGE);
    }
    // The loop ends unregistered and may have finished before a sender hit the handler, so it is
    // installed once more for the wait.
    reg(DVPP_FAULT_SRC_JPEGE, racing_handle);
    // Wait until the handler is seen (bounded), then stop the senders.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (g_racing_calls.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    // Has to be set before the joins, as the senders loop until they see it.
    stop = true;
    for (auto &t : senders)
        t.join();
    EXPECT_GT(g_racing_calls.load(), 0);
    unreg(DVPP_FAULT_SRC_JPEGE);
    // With the senders joined, only the send below could still raise the count, so an equal value
    // proves the handler is gone.
    int seen = g_racing_calls.load();
    EXPECT_EQ(send(0, 10, packet(DVPP_FAULT_SRC_JPEGE).data()), 0);
    EXPECT_EQ(g_racing_calls.load(), seen);
}

}  // namespace
