// The fault-management framework: node sets, converge events consumed by
// scans, a safety interrupt whose handler lists events through
// dfm_safety_handler, the safety-island sender and injected failures.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel_fixture.h"
#include <linux/errno.h>
#include <linux/slab.h>

#include "dfm.h"

namespace {

// Drives the loaded dfm module through its exports along one long scenario, where later steps rely
// on the state left by earlier ones. A node set is built and registered, converge events are added
// and scanned away, and a safety interrupt is raised whose handler adds events to node 1. The
// safety-island message log and the call log are checked next, before the set is unregistered and
// released.
#define DF(fn) SIM_EXPORT(fn)

// Global because the interrupt handler receives just the fault and still has to point its records
// at a node of this set.
struct dfm_node_set g_set;
int g_handler_calls;

// Starts an empty event list and lets dfm_safety_handler append one event per status entry,
// advancing *count as it goes. The first error ends the loop and becomes the handler's result.
int safety_handler(void *fault, u32 *count, void **list)
{
    auto *f = (struct dfm_fault *)fault;
    g_handler_calls++;
    *count = 0;
    *list = kzalloc(DFM_EVENT_LIST_SIZE, GFP_KERNEL);
    for (u32 i = 0; i < f->entry_num; i++) {
        // Adding one DFM_NODE_SIZE to the array start gives node 1, which matches the node_index
        // of 1 in the record.
        struct dfm_handler_record rec = {(u8 *)g_set.nodes + DFM_NODE_SIZE, 104, (u8)f->chip_id, 1, 0, 6, 6};
        int rc = DF(dfm_safety_handler)((u64)(uintptr_t)&rec, (u64)(uintptr_t)&f->entries[i],
                                        (u64)(uintptr_t)count, (u64)(uintptr_t)*list);
        if (rc)
            return rc;
    }
    return 0;
}

using DfmTest = simtest::KernelTest;

TEST_F(DfmTest, NodeSetsEventsSafetyInterruptsAndTheIsland)
{
    ASSERT_EQ(sim_module_load("dfm"), 0);
    g_set = {};
    EXPECT_EQ(DF(dfm_struct_init)(&g_set, 0, 3), -EINVAL);
    // The injected error covers one call, so the same init succeeds on the next line.
    DF(dfm_test_fail_next)(-ENOMEM, 1);
    EXPECT_EQ(DF(dfm_struct_init)(&g_set, 2, 3), -ENOMEM);
    ASSERT_EQ(DF(dfm_struct_init)(&g_set, 2, 3), 0);
    EXPECT_EQ(g_set.node_num, 2u);
    for (u32 i = 0; i < 2; i++) {
        u8 *node = (u8 *)g_set.nodes + i * DFM_NODE_SIZE;
        u32 chip = 0, sensors;
        memcpy(node + DFM_NODE_CHIP_ID, &chip, 4);
        memcpy(&sensors, node + DFM_NODE_SENSOR_NUM, 4);
        EXPECT_EQ(sensors, 3u);
        u8 *slots;
        // The node holds a pointer to its slots, not the slots themselves. Only the first of the
        // three slots gets type 192 here.
        memcpy(&slots, node + DFM_NODE_SENSORS, sizeof(slots));
        slots[DFM_SENSOR_TYPE] = 192;
    }
    u32 n = 99;
    EXPECT_EQ(DF(dfm_scan_events)(&g_set, 0, 192, &n), -EINVAL) << "not registered";
    ASSERT_EQ(DF(dfm_register_nodes)(&g_set), 0);
    EXPECT_EQ(DF(dfm_register_nodes)(&g_set), -EEXIST);

    u8 item[DFM_CONVERGE_ITEM_SIZE] = {};
    item[4] = 241;
    // Byte 48 is what the scans below match as the sensor type, so a scan for the slot's own type
    // 192 leaves this event in place.
    item[48] = 195;
    EXPECT_EQ(DF(dfm_add_event)(&g_set, 0, item), 0);
    EXPECT_EQ(DF(dfm_add_event)(&g_set, 0, item), -17);
    // The set has nodes 0 and 1, so index 2 is the first one out of range.
    EXPECT_EQ(DF(dfm_add_event)(&g_set, 2, item), -EINVAL);
    ASSERT_EQ(DF(dfm_scan_events)(&g_set, 0, 192, &n), 0);
    EXPECT_EQ(n, 0u) << "the event is of sensor type 195";
    ASSERT_EQ(DF(dfm_scan_events)(&g_set, 0, 195, &n), 0);
    EXPECT_EQ(n, 1u);
    ASSERT_EQ(DF(dfm_scan_events)(&g_set, 0, 195, &n), 0);
    EXPECT_EQ(n, 0u) << "a scan consumes the events";

    static struct dfm_safety_irq_info irq = {};
    irq.chip_id = 0;
    irq.name = "int_ras_safety_dvpp_sub0";
    irq.handler = safety_handler;
    // The members add up to 72 with hwinfo_num at 32 and hwinfo at 64, the offsets that byte-wise
    // readers of the descriptor use.
    static_assert(sizeof(struct dfm_safety_irq_info) == DFM_IRQ_DESC_SIZE, "descriptor layout");
    struct dfm_status_entry st[2] = {};
    st[0].report_code = 7;
    st[1].report_code = 23;
    EXPECT_EQ(DF(dfm_test_raise_safety_irq)(0, 0, st, 2), -ENOENT);
    ASSERT_EQ(DF(dfm_register_safety_irq_hwinfo)(0, &irq, 1), 0);
    EXPECT_EQ(DF(dfm_test_raise_safety_irq)(0, 0, st, 2), 0);
    EXPECT_EQ(g_handler_calls, 1);
    ASSERT_EQ(DF(dfm_scan_events)(&g_set, 1, 192, &n), 0);
    EXPECT_EQ(n, 2u) << "both status entries became events of node 1";
    DF(dfm_unregister_safety_irq_hwinfo)(0, &irq, 1);
    EXPECT_EQ(DF(dfm_test_raise_safety_irq)(0, 0, st, 2), -ENOENT);

    u8 msg[24];
    for (int i = 0; i < 24; i++)
        msg[i] = (u8)i;
    DF(drvfault_send_safety_info_to_sils)(1, msg);
    u32 kind = 0;
    u8 got[24] = {};
    EXPECT_EQ(DF(dfm_test_sils_count)(), 1);
    ASSERT_EQ(DF(dfm_test_sils_get)(0, &kind, got), 0);
    EXPECT_EQ(kind, 1u);
    EXPECT_EQ(memcmp(got, msg, 24), 0);

    // Added events are kept in call order with their results.
    struct dfm_call c;
    // Refused calls are logged too: the three are the accepted add, the duplicate (-17) and the
    // bad index (-EINVAL).
    ASSERT_EQ(DF(dfm_test_call_count)(DFM_CALL_ADD_EVENT), 3);
    ASSERT_EQ(DF(dfm_test_call_get)(DFM_CALL_ADD_EVENT, 1, &c), 0);
    EXPECT_EQ(c.result, -17);
    EXPECT_EQ(c.arg, 0u);
    EXPECT_EQ(c.rec[48], 195);
    DF(dfm_test_calls_clear)();
    EXPECT_EQ(DF(dfm_test_call_count)(DFM_CALL_ADD_EVENT), 0);

    DF(dfm_unregister_nodes)(&g_set);
    EXPECT_EQ(DF(dfm_test_registered_sets)(), 0);
    // Takes the same counts as dfm_struct_init, and comes after unregistering so that no
    // registered set points at released nodes.
    DF(dfm_struct_final)(&g_set, 2, 3);
    EXPECT_EQ(g_set.nodes, nullptr);
    EXPECT_EQ(sim_module_unload("dfm"), 0);
}

}  // namespace
