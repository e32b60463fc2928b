#pragma once
// The device fault-management framework and the safety-island sender.
// Records are the framework's (offsets in bytes as its clients fill them):
// a node set {u32 device id, u32 node count, node array}; fault nodes of
// 264 bytes with 152-byte sensor slots; safety interrupt descriptors of 72
// bytes; status entries of 40 bytes; converge items of 56 bytes.
#include <linux/types.h>

struct dfm_node_set {
    u32 dev_id;
    u32 node_num;  // filled by dfm_struct_init
    void *nodes;   // DFM_NODE_SIZE bytes per node
};
#define DFM_MAX_NODES 64
#define DFM_MAX_SENSORS 8
#define DFM_NODE_SIZE 264
#define DFM_NODE_CHIP_ID 0
#define DFM_NODE_DMS_NODE 16
#define DFM_NODE_CONVERGE 48
#define DFM_NODE_SENSOR_NUM 248
#define DFM_NODE_SENSORS 256
#define DFM_SENSOR_SLOT_SIZE 152
#define DFM_SENSOR_TYPE 0  // u8 in a sensor slot

// Safety interrupts: the descriptor and what the framework hands its
// handler (the fault: chip id, the status entries read for it).
#define DFM_IRQ_DESC_SIZE 72
struct dfm_safety_irq_info {
    u32 chip_id;
    u32 flag;
    const char *name;
    u64 reserved0;
    int (*handler)(void *fault, u32 *event_count, void **event_list);
    u32 hwinfo_num;
    u32 pad;
    int (*init)(void *hwinfo, u32 emu_id);
    u64 reserved1[2];
    void *hwinfo;
};
struct dfm_status_entry {
    u32 emu_id;
    u32 pad0;
    u32 report_code;
    u32 pad1;
    u64 phys_base;
    u64 reg_base;
    u32 reg_offset;
    u32 reg_value;
};
struct dfm_fault {
    u32 chip_id;
    u32 entry_num;
    struct dfm_status_entry *entries;
};
// The handler record of dfm_safety_handler.
struct dfm_handler_record {
    void *node;  // a fault node of a registered set
    u32 node_type;
    u8 chip_id;
    u8 node_index;
    u16 pad;
    u32 kind;
    u32 sub_kind;
};
// Events in a handler's event list (168 bytes: 7 events).
#define DFM_EVENT_LIST_SIZE 168
#define DFM_EVENT_MAX 7
struct dfm_event {
    u32 node_type;
    u8 chip_id;
    u8 node_index;
    u16 pad;
    u32 report_code;
    u32 reg_offset;
    u32 reg_value;
    u32 emu_id;
};
#define DFM_CONVERGE_ITEM_SIZE 56

int dfm_struct_init(struct dfm_node_set *set, u32 node_num, u32 sensor_num);
void dfm_struct_final(struct dfm_node_set *set, u32 node_num, u32 sensor_num);
int dfm_register_nodes(struct dfm_node_set *set);
void dfm_unregister_nodes(struct dfm_node_set *set);
int dfm_register_safety_irq_hwinfo(u32 dev_id, struct dfm_safety_irq_info *info, u32 num);
void dfm_unregister_safety_irq_hwinfo(u32 dev_id, struct dfm_safety_irq_info *info, u32 num);
// The events recorded on the node (by dfm_add_event or a safety fault) for
// sensors of that type, written to *result and consumed: 0, -EINVAL.
int dfm_scan_events(struct dfm_node_set *set, u32 node_id, u8 sensor_type, u32 *result);
// Records the status entry as an event of the handler record's node into
// the event list: 0, -EINVAL, -ENOSPC when the list is full.
int dfm_safety_handler(u64 record, u64 entry, u64 event_count, u64 event_list);
// 0, -EEXIST (-17) when the node has the item recorded already.
int dfm_add_event(struct dfm_node_set *set, u32 node_index, const void *converge_item);
// Hands a safety message (kind 1: 24 bytes) to the safety island.
void drvfault_send_safety_info_to_sils(u32 kind, const void *msg);

// Test API: a safety interrupt of the descriptor `index` registered for the
// device, with the given status entries (the handler's result, -ENOENT
// when none is registered; the events it listed are recorded on nodes);
// the messages sent to the safety island; injected failures (`count` next
// calls of init, registration and scan).
int dfm_test_raise_safety_irq(u32 dev_id, u32 index, struct dfm_status_entry *entries, u32 num);
int dfm_test_sils_count(void);
int dfm_test_sils_get(int n, u32 *kind, void *msg24);
int dfm_test_registered_sets(void);
void dfm_test_fail_next(int err, int count);

// What the event calls were given, in call order (the last DFM_CALLS_KEEP
// kept): `arg` is the node index and `rec` the converge item. (Sensor
// notifications and severity queries go to the device manager.)
enum dfm_call_kind { DFM_CALL_ADD_EVENT, DFM_CALL_KINDS };
#define DFM_CALLS_KEEP 64
#define DFM_CALL_REC_SIZE 120
struct dfm_call {
    int kind;
    int result;
    u32 arg;
    u8 rec[DFM_CALL_REC_SIZE];
};
int dfm_test_call_count(int kind);
// The n-th call of that kind (0 is the first): 0, -ENOENT.
int dfm_test_call_get(int kind, int n, struct dfm_call *out);
void dfm_test_calls_clear(void);
// The next `count` calls of that kind answer `err` (0 for no failure).
void dfm_test_fail_call(int kind, int err, int count);
