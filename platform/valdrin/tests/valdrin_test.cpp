// The security-module RAS monitor: SFC status decoding into fault events,
// duplicates, storm restraint, sensor scans with their texts, refusals of
// bad private words, and the probe undone when the device manager refuses.
#include "valdrin_fixture.h"

#include "valdrin.h"

#include <cstring>

#include <linux/errno.h>
#include <linux/jiffies.h>

namespace {

using valdrin_test::ValdrinTest;

// Length of a jiffy for the simulated clock, which is moved in milliseconds. The division is exact
// when HZ divides 1000; HZ 250 gives 4.
constexpr u64 kJiffyMs = 1000 / HZ;

TEST_F(ValdrinTest, ProbeRegistersFourNodesWithOneSensorEach)
{
    load();
    EXPECT_TRUE(sim_printk_contains("[VALDRIN]:["));
    EXPECT_TRUE(sim_printk_contains("VALDRIN Driver initialization v1.."));
    cadwenor_registered r = registered();
    EXPECT_EQ(4u, r.nodes);
    EXPECT_EQ(4u, r.sensors);
    for (const char *name : {"HSM SFC", "HSM CRYPTO", "VALDRIN", "HSM SAFETY"})
        EXPECT_TRUE(sim_printk_contains((std::string("Init ras dev node(") + name + ")").c_str())) << name;
    EXPECT_EQ(1, sim_irq_action_count(valdrin_test::kSfcIrq));
    dms_sensor_event_data d;
    // All four nodes must answer a scan before any error was raised, with success and a count of
    // zero, not with an error.
    for (u32 n = 0; n < 4; n++) {
        EXPECT_EQ(0, scan(n, &d)) << n;
        EXPECT_EQ(0, d.event_count) << n;
    }
    // Unloading has to give back what the probe took: the nodes, their sensors and the interrupt
    // action.
    ASSERT_EQ(0, sim_module_unload("valdrin"));
    r = registered();
    EXPECT_EQ(0u, r.nodes);
    EXPECT_EQ(0u, r.sensors);
    EXPECT_EQ(0, sim_irq_action_count(valdrin_test::kSfcIrq));
    EXPECT_TRUE(sim_printk_contains("-------VALDRIN Driver de-initialization------"));
}

TEST_F(ValdrinTest, StatusBitsDecideTheEvent)
{
    // The status is matched as a whole, not bit by bit: each of the two known errors alone makes
    // an event, but both together are logged as a non-RAS error and queue nothing. Rows without an
    // event have no text to compare.
    struct Case {
        uint32_t status;
        int events;
        u32 event_id;
        const char *text;
        const char *log;
    } cases[] = {
        {HW_SFC_RAS_ERR_IFU_ECC, 1, 8, "multi ECC err in IFU, 0", nullptr},
        {HW_SFC_RAS_ERR_MEMORY, 1, 0, "Memory err in SFC, 0", nullptr},
        {HW_SFC_RAS_ERR_IFU_ECC | HW_SFC_RAS_ERR_MEMORY, 0, 0, nullptr, "Non-ras error occurred, 0xc."},
        {0x10, 0, 0, nullptr, "Non-ras error occurred, 0x0."},
    };
    // The board is loaded once, and load(nullptr) below leaves it in place while the module is
    // reloaded for each row.
    ASSERT_EQ(0, sim_of_load_string(valdrin_test::kBoard));
    for (const Case &c : cases) {
        // Events stay queued across scans, so each row needs a freshly loaded module or it would
        // count those of earlier rows. On the first row nothing is loaded yet.
        if (sim_module_loaded("valdrin")) {
            ASSERT_EQ(0, sim_module_unload("valdrin"));
        }
        sim_printk_clear();
        load(nullptr);
        raise(c.status);
        EXPECT_EQ(0u, hw_sfc_ras_status(ras_)) << c.status;  // cleared by the handler
        EXPECT_FALSE(hw_sfc_ras_line(ras_));
        if (c.log) {
            EXPECT_TRUE(sim_printk_contains(c.log)) << c.status;
        }
        dms_sensor_event_data d;
        for (int round = 0; round < 2; round++) {  // every SFC status is kept: reported on each scan
            ASSERT_EQ(0, scan(0, &d));
            ASSERT_EQ(c.events, d.event_count) << c.status;
            // With a count of zero no entry of sensor_data belongs to this scan, so the first one
            // is read only when an event is expected.
            if (c.events) {
                EXPECT_EQ(c.event_id, d.sensor_data[0].event_id);
                EXPECT_EQ(32u, d.sensor_data[0].data_size);
                EXPECT_STREQ(c.text, d.sensor_data[0].event_data);
            }
        }
    }
}

TEST_F(ValdrinTest, SameStatusQueuesOneEvent)
{
    load();
    raise(HW_SFC_RAS_ERR_IFU_ECC);
    raise(HW_SFC_RAS_ERR_IFU_ECC);
    // The repeated status is dropped with this line, while the different status raised next is
    // queued as a second event.
    EXPECT_EQ(1u, sim_printk_count("fault event already exists."));
    raise(HW_SFC_RAS_ERR_MEMORY);
    dms_sensor_event_data d;
    ASSERT_EQ(0, scan(0, &d));
    ASSERT_EQ(2, d.event_count);
    EXPECT_EQ(8u, d.sensor_data[0].event_id);  // in the order they occurred
    EXPECT_EQ(0u, d.sensor_data[1].event_id);
    // Other nodes see nothing of the SFC's events.
    ASSERT_EQ(0, scan(2, &d));
    EXPECT_EQ(0, d.event_count);
}

TEST_F(ValdrinTest, StormMasksTheSourceForAWhile)
{
    load();
    // Ten errors in a window leave the source enabled.
    for (int i = 0; i < 10; i++) {
        // Each round takes 1 ms in raise and 800 ms below, so ten rounds last 8010 ms and the
        // eleventh error still falls in the window that the first one opened.
        raise(i % 2 ? HW_SFC_RAS_ERR_IFU_ECC : HW_SFC_RAS_ERR_MEMORY);
        sim_time_advance_ms(800);
    }
    EXPECT_TRUE(mask_writes().empty());
    // The eleventh within nine seconds of the first masks it.
    raise(HW_SFC_RAS_ERR_IFU_ECC);
    ASSERT_EQ(std::vector<uint32_t>{0u}, mask_writes());
    EXPECT_EQ(0u, hw_sfc_ras_enabled(ras_));
    // Errors while masked stay pending in the block.
    raise(HW_SFC_RAS_ERR_MEMORY);
    EXPECT_EQ(HW_SFC_RAS_ERR_MEMORY, hw_sfc_ras_status(ras_));
    // Stops about 800 ms short of the unmask work, a margin that absorbs the milliseconds the two
    // raises since the masking already used. This step and the next add up to the full delay.
    sim_time_advance_ms((VALDRIN_RESTRAIN_DELAY_JIFFIES - 1) * kJiffyMs - 800);
    EXPECT_EQ(1u, mask_writes().size());
    sim_time_advance_ms(kJiffyMs + 800);
    // Runs the work that has come due, so the unmask write is in place before it is checked.
    sim_run_pending();
    ASSERT_EQ((std::vector<uint32_t>{0u, 0x1FDu}), mask_writes());
    // The pending error was delivered once the line was enabled again.
    EXPECT_EQ(0u, hw_sfc_ras_status(ras_));
    EXPECT_FALSE(hw_sfc_ras_line(ras_));
}

TEST_F(ValdrinTest, RestraintWindowFollowsTheWallClock)
{
    load();
    // One error a second: each window of nine seconds sees ten at most.
    for (int i = 0; i < 30; i++) {
        raise(HW_SFC_RAS_ERR_IFU_ECC);
        // raise moves virtual time by a single millisecond, so thirty errors in a row would trip a
        // limiter that counted by it. Shifting the real clock alone shows which clock the window
        // uses.
        sim_time_shift_real(1000000000LL);
    }
    EXPECT_TRUE(mask_writes().empty());
    // A clock set back starts a new window too.
    for (int i = 0; i < 30; i++) {
        raise(HW_SFC_RAS_ERR_IFU_ECC);
        // The clock goes back an hour after every fifth error. Without a new window each time, the
        // thirty errors would pass the limit of ten.
        if (i % 5 == 4)
            sim_time_shift_real(-3600LL * 1000000000LL);
    }
    EXPECT_TRUE(mask_writes().empty());
    // Eleven errors with the clock left alone do mask the source, so the restraint still works
    // after the jumps.
    for (int i = 0; i < 11; i++)
        raise(HW_SFC_RAS_ERR_IFU_ECC);
    EXPECT_EQ(std::vector<uint32_t>{0u}, mask_writes());
}

TEST_F(ValdrinTest, ScanRefusesBadPrivateWords)
{
    load(valdrin_test::kBoard, "valdrin_entries");
    auto *scan_fn = reinterpret_cast<int (*)(u64, dms_sensor_event_data *)>(__symbol_get("valdrin_falut_event_scan"));
    ASSERT_NE(nullptr, scan_fn);
    raise(HW_SFC_RAS_ERR_IFU_ECC);
    dms_sensor_event_data d;
    // Fills the buffer with a known pattern, so that a refused scan that wrote to it would change
    // event_count from 0x5A.
    memset(&d, 0x5A, sizeof(d));
    struct Case {
        u64 priv;
        const char *log;
    } cases[] = {{4, "Invalid node id, 0x4."}, {0x100000000ULL, "Invalid dev id, 0x1."}};
    for (const Case &c : cases) {
        sim_printk_clear();
        EXPECT_EQ(-EINVAL, scan_fn(c.priv, &d));
        EXPECT_TRUE(sim_printk_contains(c.log)) << c.priv;
        EXPECT_TRUE(sim_printk_contains("scan function params check failed."));
        EXPECT_EQ(0x5A, d.event_count);  // the buffer is left alone
    }
    EXPECT_EQ(-EINVAL, scan_fn(0, nullptr));
    EXPECT_TRUE(sim_printk_contains("Null params."));
    // The refused calls took nothing from the queue: the event raised before them is still
    // reported for device 0, node 0.
    ASSERT_EQ(0, scan_fn(0, &d));
    EXPECT_EQ(1, d.event_count);
    // Returns the symbol reference so that TearDown can unload the module.
    __symbol_put("valdrin_falut_event_scan");
}

TEST_F(ValdrinTest, RefusedRegistrationsUndoTheProbe)
{
    // after is the number of calls let through before one is refused: 3 lets nodes 0 to 2 register
    // and fails node 3. The logged 0xfffffff0 is -EBUSY (-16) as an unsigned 32-bit value.
    struct Case {
        u32 call;
        u32 after;
        const char *log;
    } cases[] = {
        {CADWENOR_REGISTER_DEV_NODE, 0, "register dms dev node failed, 0xfffffff0."},
        {CADWENOR_REGISTER_DEV_NODE, 3, "register sensor node[0, 3] failed, 0xfffffff0."},
        {CADWENOR_SENSOR_REGISTER, 2, "register sensor node(2) failed, 0xfffffff0."},
    };
    ASSERT_EQ(0, sim_of_load_string(valdrin_test::kBoard));
    for (const Case &c : cases) {
        sim_printk_clear();
        // Drops the fault set for the previous row before the next one is injected.
        SIM_EXPORT(cadwenor_clear_faults)();
        ASSERT_EQ(0, SIM_EXPORT(cadwenor_inject)(c.call, c.after, 1, -EBUSY));
        // load expects the module load itself to succeed, so a refused registration shows in the
        // log and the counts and not in the return code. The module is then still loaded and has
        // to be unloaded before the next row.
        load(nullptr);
        EXPECT_TRUE(sim_printk_contains(c.log)) << c.call << "/" << c.after;
        cadwenor_registered r = registered();
        EXPECT_EQ(0u, r.nodes) << c.log;
        EXPECT_EQ(0u, r.sensors) << c.log;
        EXPECT_EQ(0, sim_irq_action_count(valdrin_test::kSfcIrq));
        ASSERT_EQ(0, sim_module_unload("valdrin"));
    }
}

TEST_F(ValdrinTest, MissingInterruptNodeUndoesTheProbe)
{
    // The boards fail one step later each time: no matching node, a node without reg, and a reg at
    // 0x83000000, while the fixture's block sits at 0x82000000.
    struct Case {
        const char *board;
        const char *log;
    } cases[] = {
        {"/other\n  compatible = \"x\"\n", "cannot find int_sfc_qmss irq."},
        {"/int_sfc_qmss\n  compatible = \"int_sfc_qmss\"\n  interrupts = <77>\n", "cannot read int_sfc_qmss reg info."},
        {"/int_sfc_qmss\n  compatible = \"int_sfc_qmss\"\n  interrupts = <77>\n  reg = <0 0x83000000 0 0x1000>\n",
         "io map addr failed."},
    };
    for (const Case &c : cases) {
        // Removes the previous row's board, whose node could otherwise still be found.
        sim_of_clear();
        sim_printk_clear();
        load(c.board);
        EXPECT_TRUE(sim_printk_contains(c.log)) << c.log;
        EXPECT_EQ(0u, registered().nodes) << c.log;
        ASSERT_EQ(0, sim_module_unload("valdrin"));
    }
}

}  // namespace
