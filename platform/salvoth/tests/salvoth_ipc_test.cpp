// Memory RAS module over the messaging stack: DDR information asked of the
// low-power core through the inter-core channel 12, remote processor 10's
// uncorrectable-error reports through the mailbox driver, fault records of
// the collector, and the safety RAS chain's undoing.
#include "salvoth_fixture.h"

#include "cper_builder.h"

namespace {

using namespace salvoth_test;
using cadwenor_test::event_text;
using cadwenor_test::feature_call;
using cadwenor_test::registered;

class SalvothIpcTest : public SalvothTest {
protected:
    // Device-information query (feature 0x6003f): rc, and the delivered size in *size.
    int info(u32 dev, u32 sub, void *buf, u32 len, u32 *size = nullptr)
    {
        std::vector<u8> in(24, 0);
        put<u32>(in, 0, dev);
        put<u32>(in, 4, sub);
        put<u64>(in, 8, (u64)(uintptr_t)buf);
        put<u32>(in, 16, len);
        u32 out = 0xEEEEEEEE;
        int rc = feature_call(0x6003f, "main_cmd=0x9", "app", in.data(), 24, &out, 4);
        if (size != nullptr)
            *size = out;
        return rc;
    }
    lp_peer &lp(u32 dev) { return stack_->lp[dev]; }
    // Lets the isolation sweep run once more.
    void sweep()
    {
        sim_time_advance_ms(3 * 5000 + 100);
        drain();
    }
    void report(u32 dev, u32 exception_id = 0xa8193248U)
    {
        u32 w[8];
        salvoth_stack::uecc_report(w, exception_id);
        ASSERT_TRUE(stack_->rp10_send(dev, w));
    }
};

// ---- DDR information from the low-power core -----------------------------------------------

TEST_F(SalvothIpcTest, InformationIsAskedOncePerDeviceAndKeptForEach)
{
    const u32 base0[5] = {0x11, 0x22, 0x33, 0x44, 0x55}, base1[5] = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5};
    memcpy(lp(0).base, base0, sizeof(base0));
    memcpy(lp(1).base, base1, sizeof(base1));
    for (u8 i = 0; i < 24; i++) {
        lp(0).manu[i] = (u8)(0x40 + i);
        lp(1).manu[i] = (u8)(0x80 + i);
    }
    ASSERT_EQ(0, load());
    u32 word = 0, size = 0;
    u8 manu[24] = {};
    sim_user_map(&word, sizeof(word));
    sim_user_map(manu, sizeof(manu));

    ASSERT_EQ(0, info(0, 3, &word, 4, &size));
    EXPECT_EQ(0x44U, word);
    EXPECT_EQ(4U, size);
    ASSERT_EQ(1U, lp(0).requests.load());
    // cmd_type1 100, cmd_type0 1, target 4, source 0; nothing else
    EXPECT_EQ(0x00040164U, lp(0).last_request[0]);
    for (int i = 1; i < 8; i++)
        EXPECT_EQ(0U, lp(0).last_request[i]) << i;
    for (u32 sub = 0; sub < 5; sub++) {
        ASSERT_EQ(0, info(0, sub, &word, 4, &size));
        EXPECT_EQ(base0[sub], word);
    }
    EXPECT_EQ(1U, lp(0).requests.load());  // answered from the kept answer

    ASSERT_EQ(0, info(0, 5, manu, 24, &size));
    EXPECT_EQ(24U, size);
    EXPECT_EQ(0, memcmp(manu, lp(0).manu, 24));
    EXPECT_EQ(2U, lp(0).requests.load());
    EXPECT_EQ(0x00040165U, lp(0).last_request[0]);
    ASSERT_EQ(0, info(0, 5, manu, 24));
    EXPECT_EQ(2U, lp(0).requests.load());

    // Device 1 asks its own low-power core and keeps its own answers.
    ASSERT_EQ(0, info(1, 0, &word, 4));
    EXPECT_EQ(0xa1U, word);
    ASSERT_EQ(0, info(1, 5, manu, 24));
    EXPECT_EQ(0x80, manu[0]);
    EXPECT_EQ(2U, lp(1).requests.load());
    ASSERT_EQ(0, info(0, 0, &word, 4));
    EXPECT_EQ(0x11U, word);

    // Refusals before anything is asked or copied.
    EXPECT_EQ(-EINVAL, info(0, 5, manu, 16));
    u32 elsewhere = 0;  // not a user buffer
    EXPECT_EQ(-EFAULT, info(0, 1, &elsewhere, 4));
    EXPECT_TRUE(sim_printk_contains("Failed to invoke copy_from_user. (size=4)"));
    EXPECT_EQ(-EINVAL, info(2, 0, &word, 4));
    EXPECT_TRUE(sim_printk_contains("invalid device id. (dev_id=2)"));
    EXPECT_EQ(2U, hw_ipc_peer_received(stack_->blk[0][0], kLpTxMbox));  // the refusals sent nothing
}

TEST_F(SalvothIpcTest, RefusedOrMissingAnswersAreErrorsAndKeepNothing)
{
    lp(0).base[2] = 0x77;
    ASSERT_EQ(0, load());
    u32 word = 0;
    sim_user_map(&word, sizeof(word));
    struct {
        const char *name;
        lp_mode mode;
        int want;
        const char *line;
    } cases[] = {
        {"error code", LP_ERROR, -EINVAL,
         "get low_power module message failed. ack.cmd_type0 = 1, ack.cmd_type1 = 100lp_err_code = 0x5"},
        // The inter-core layer matches answers by their command bytes: one
        // naming another command is never taken for the answer.
        {"wrong command byte", LP_WRONG_CMD, -ETIMEDOUT,
         "icm_msg_send_sync failed, ret=-110, ipc.cmd_type0 = 1, ipc.cmd_type1 = 100"},
        {"silence", LP_SILENT, -ETIMEDOUT, "salvoth_get_msg_from_lp failed, ret = -110"},
    };
    unsigned asked = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim_printk_clear();
        lp(0).set(c.mode, 5);
        EXPECT_EQ(c.want, info(0, 2, &word, 4));
        EXPECT_TRUE(sim_printk_contains(c.line));
        char line[80];
        snprintf(line, sizeof(line), "Query info from lp error. (dev_id=0; ret=%d)", c.want);
        EXPECT_TRUE(sim_printk_contains(line));
        EXPECT_EQ(++asked, lp(0).requests.load());
    }
    lp(0).set(LP_ANSWER);
    ASSERT_EQ(0, info(0, 2, &word, 4));
    EXPECT_EQ(0x77U, word);
    EXPECT_EQ(asked + 1, lp(0).requests.load());  // nothing had been kept
}

TEST_F(SalvothIpcTest, AnErrorCodeIsLoggedWithTheRefusal)
{
    ASSERT_EQ(0, load());
    u32 word = 0;
    sim_user_map(&word, sizeof(word));
    lp(1).set(LP_ERROR, 0x1234);
    EXPECT_EQ(-EINVAL, info(1, 4, &word, 4));
    EXPECT_TRUE(sim_printk_contains("lp_err_code = 0x1234"));
    EXPECT_TRUE(sim_printk_contains("The message obtained from the lp is invalid. please check lp_err_code."));
}

// ---- remote processor 10 --------------------------------------------------------------------

TEST_F(SalvothIpcTest, AReportOfRemoteProcessorTenIsolatesRecordsAndReportsThePage)
{
    set_info(1);
    ASSERT_EQ(0, load());
    const u64 pa = 0x88d86626c6ULL;
    const unsigned long pfn = (unsigned long)(pa >> 12);
    sim_phys_ram_add(pfn, 1, true);
    set_error(1, 5, 0x123, 0x456, 3, 1);
    report(1);
    EXPECT_TRUE(sim_printk_contains("recve exception id(0xa8193248)"));
    EXPECT_TRUE(sim_printk_contains("trans result phyaddr:0x88d86626c6"));
    auto mf = sim_memory_failures();
    ASSERT_EQ(1U, mf.size());
    EXPECT_EQ(pfn, mf[0].first);
    EXPECT_EQ(0U, hw_regbank_peek32(info_[1], 56));
    drain();
    auto a = area(1);
    EXPECT_EQ(32U, get<u16>(a, 12));
    EXPECT_EQ(pa, get<u64>(a, 0x20));
    EXPECT_EQ(crc_modbus(a.data() + 0x20, 32), get<u16>(a, 22));
    auto faults = scan(1, 194);
    ASSERT_EQ(1U, faults.size());
    EXPECT_EQ(0U, faults[0].event_id);
    EXPECT_EQ("ecc 0x00000088d86626c6-0", event_text(faults[0]));
    // The kernel isolated the queued page: the sweep leaves nothing tracked.
    // The sweep's timer is re-armed by its work, which on a loaded machine
    // may run after the clock has moved past the next round; a few more
    // rounds are allowed for that.
    sweep();
    for (int round = 0; round < 4 && !scan(1, 12).empty(); round++)
        sweep();
    EXPECT_TRUE(scan(1, 12).empty());

    // A frame whose memory is not online is recorded but not queued: it stays
    // tracked until the kernel isolates it some other way.
    const u64 pa2 = 0x93a0005e7eULL;
    const unsigned long pfn2 = (unsigned long)(pa2 >> 12);
    sim_phys_ram_add(pfn2, 1, false);
    set_error(1, 9, 0x7ff, 0xffff, 7, 1);
    report(1);
    EXPECT_TRUE(sim_printk_contains("invalid online pfn"));
    EXPECT_EQ(1U, sim_memory_failures().size());
    drain();
    for (int round = 0; round < 2; round++) {
        sweep();
        auto pages = scan(1, 12);
        ASSERT_EQ(1U, pages.size()) << round;
        EXPECT_EQ(1U, pages[0].event_id);
    }
    memory_failure_queue(pfn2, 0);
    drain();
    sweep();
    EXPECT_TRUE(sim_printk_contains("has been isolated."));
    EXPECT_TRUE(scan(1, 12).empty());
    EXPECT_EQ(64U, get<u16>(area(1), 12));  // both addresses in flash
}

TEST_F(SalvothIpcTest, MessagesThatAreNoDdrReportLeaveThePositionInPlace)
{
    set_info(1);
    ASSERT_EQ(0, load());
    struct {
        const char *name;
        u32 byte;
        u8 value;
        u32 exception_id;
    } cases[] = {
        {"destination 1", 2, 1, 0xa8193248U},
        {"source 3", 3, 3, 0xa8193248U},
        {"command type 6", 0, 6, 0xa8193248U},
        {"command 2", 1, 2, 0xa8193248U},
        {"another exception", 0, 7, 0xa8193249U},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim_printk_clear();
        set_error(1, 0, 0, 0, 0, 0);
        u32 w[8];
        salvoth_stack::uecc_report(w, c.exception_id);
        reinterpret_cast<u8 *>(w)[c.byte] = c.value;
        ASSERT_TRUE(stack_->rp10_send(1, w));
        EXPECT_EQ(kMarker, hw_regbank_peek32(info_[1], 56));
        EXPECT_FALSE(sim_printk_contains("recve exception id"));
    }
    // Device 0 does not isolate (its block is not configured).
    sim_printk_clear();
    set_error(0, 0, 0, 0, 0, 0);
    report(0);
    EXPECT_TRUE(sim_printk_contains("ioslation not support"));
    EXPECT_EQ(kMarker, hw_regbank_peek32(info_[0], 56));
    // The same position reported twice is consumed once.
    report(1);
    EXPECT_EQ(0U, hw_regbank_peek32(info_[1], 56));
    sim_printk_clear();
    report(1);
    EXPECT_TRUE(sim_printk_contains("no valid iecc info, need do nothing"));
}

TEST_F(SalvothIpcTest, AFailedMailboxStepUndoesTheEarlierStepsAndUnloadDetachesTheCallbacks)
{
    // Device 1's IPC blocks are not probed: its registration fails.
    TearDown();
    start(1);
    set_info(0);
    EXPECT_EQ(-EINVAL, load("salvoth"));
    EXPECT_TRUE(sim_printk_contains("register mailbox fail. (dev_id=1; ret=-22)"));
    EXPECT_TRUE(sim_printk_contains("serial call faild in step: 2, ret: -22"));
    cadwenor_registered r = registered();
    EXPECT_EQ(0U, r.features + r.nodes + r.sensors + r.timer_tasks);
    EXPECT_EQ(2U, cadwenor_test::calls(CADWENOR_UNREGISTER_DEV_NODE));
    // Device 0's callback went with the failed load.
    set_error(0, 0, 0, 0, 0, 0);
    sim_printk_clear();
    report(0);
    EXPECT_FALSE(sim_printk_contains("recve exception id"));
    EXPECT_EQ(kMarker, hw_regbank_peek32(info_[0], 56));

    // Loaded and unloaded: no callback is left either.
    reset();
    set_info(0);
    ASSERT_EQ(0, load("salvoth"));
    ASSERT_EQ(0, unload("salvoth"));
    set_error(0, 0, 0, 0, 0, 0);
    sim_printk_clear();
    report(0);
    EXPECT_FALSE(sim_printk_contains("recve exception id"));
    EXPECT_EQ(kMarker, hw_regbank_peek32(info_[0], 56));
}

TEST_F(SalvothIpcTest, AFailedPrivateStepUndoesTheFaultRecordAndMailboxSteps)
{
    // Device 1's information block cannot be mapped.
    hw_regbank_destroy(info_[1]);
    info_[1] = nullptr;
    set_info(0);
    EXPECT_EQ(-1, load());
    EXPECT_TRUE(sim_printk_contains("ioremap ddr memory info failed."));
    EXPECT_TRUE(sim_printk_contains("serial call faild in step: 4, ret: -1"));
    EXPECT_EQ(0, hw_regbank_map_count(info_[0]));
    EXPECT_TRUE(sim_printk_contains("Unregister node type successfully. (node_type=0x70; func=OK)"));
    cadwenor_registered r = registered();
    EXPECT_EQ(0U, r.features + r.nodes + r.sensors + r.timer_tasks);
    set_error(0, 0, 0, 0, 0, 0);
    sim_printk_clear();
    report(0);
    EXPECT_FALSE(sim_printk_contains("recve exception id"));
}

// ---- fault records of the collector -----------------------------------------------------------

TEST_F(SalvothIpcTest, FaultRecordsOfAnUnknownChipAreRefused)
{
    // The test build takes node types 111 and 112 (the module itself lists none).
    ASSERT_EQ(0, load());
    EXPECT_TRUE(sim_printk_contains("Register node type successfully. (node_type=0x6f)"));
    EXPECT_TRUE(sim_printk_contains("Register node type successfully. (node_type=0x70)"));
    for (u16 node : {1, 2}) {
        sim_printk_clear();
        auto e = cper_entry(CPER_MEM, cper_mem(0x20, node, 0, 0));
        ASSERT_EQ(0, sim_ghes_deliver(1, e.data(), e.size()));
        EXPECT_TRUE(sim_printk_contains("handle successfully"));
        EXPECT_EQ(node == 2, sim_printk_contains("Invalid para. (pdata->chip_id=2)")) << node;
    }
    ASSERT_EQ(0, unload());
    EXPECT_TRUE(sim_printk_contains("Unregister node type successfully. (node_type=0x6f; func=OK)"));
    EXPECT_TRUE(sim_printk_contains("Unregister node type successfully. (node_type=0x70; func=OK)"));
    // The module's own build registers none.
    sim_printk_clear();
    ASSERT_EQ(0, load("salvoth"));
    EXPECT_FALSE(sim_printk_contains("Register node type"));
}

}  // namespace
