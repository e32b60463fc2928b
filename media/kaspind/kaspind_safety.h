// Safety-fault manager: the subsystem fault nodes with their sensors, the
// subsystem controller's safety interrupts and its converge table, handed
// to the fault-management framework.
#ifndef MEDIA_KASPIND_KASPIND_SAFETY_H
#define MEDIA_KASPIND_KASPIND_SAFETY_H

#include <linux/string.h>
#include <linux/types.h>

#define DVPP_SAFETY_MAX_SUBSYS 8
#define DVPP_SAFETY_SENSORS 3
#define DVPP_SAFETY_BLOCK_KINDS 4
#define DVPP_SAFETY_LOG_POINTS 15
#define DVPP_DMS_NODE_SIZE 128
#define DVPP_SENSOR_REC_SIZE 120
#define DVPP_SAFETY_HWINFO_SIZE 640
#define DVPP_SAFETY_DESC_SIZE 72
#define DVPP_CONVERGE_ITEM_SIZE 56
#define DVPP_SUBSYS_NODE_TYPE 104
#define DVPP_SAFETY_EVENT_LIST_SIZE 168
#define DVPP_FAULT_NODE_SIZE 264
#define DVPP_SENSOR_SLOT_SIZE 152

// The node set handed to the framework: device id, node count (the
// framework's), node array.
struct dvpp_dfm_node_set {
    u32 dev_id;
    u32 node_num;
    void *nodes;
};

// A status entry the framework hands the interrupt handler (40 bytes).
struct dvpp_safety_status {
    u32 emu_id;
    u32 pad0;
    u32 report_code;
    u32 pad1;
    u64 phys_base;
    u64 reg_base;
    u32 reg_offset;
    u32 reg_value;
};
struct dvpp_safety_fault {
    u32 chip_id;
    u32 entry_num;
    struct dvpp_safety_status *entries;
};
// Field access of the framework's records at their byte offsets.
template <typename T> static inline void safety_put(u8 *rec, size_t off, T v) { memcpy(rec + off, &v, sizeof(v)); }
template <typename T> static inline T safety_get(const u8 *rec, size_t off)
{
    T v;
    memcpy(&v, rec + off, sizeof(v));
    return v;
}

// What a safety-interrupt hardware record holds: the emu id, the word at
// 4, the report code, the block's physical base, three watched registers
// under one mask, the dump list and the clear-write.
struct dvpp_safety_hw_def {
    u32 emu_id;
    u32 word4;
    u32 code;
    u64 base;
    u32 regs[3];
    u32 mask;
    u32 dump_num;
    const u32 *dump_regs;
    u32 write_off;
    u32 write_val;
};
void dvpp_safety_fill_hwinfo(u8 *rec, const struct dvpp_safety_hw_def *d);
// A safety-interrupt descriptor with its two hardware records at `hwinfo`.
void dvpp_safety_fill_desc(u8 *desc, u32 chip_id, u32 flag, const char *name,
                           int (*handler)(void *, u32 *, void **), int (*init)(void *, u32), u8 *hwinfo);
// A device-management node record; -EINVAL when the name does not fit.
int dvpp_safety_fill_node(u8 *node, u32 node_type, u32 node_id, const char *name, u32 chip_id, void **ops);
// A sensor record; -EINVAL when the name does not fit.
int dvpp_safety_fill_sensor(u8 *s, u8 type, const char *name, int (*scan)(u64, void *), u64 priv, u32 mask1,
                            u32 mask2);
// Fault node `k` of a set the framework allocated: the node record's chip,
// the node record, the converge callback and the three sensor records.
void dvpp_safety_fill_fault_node(struct dvpp_dfm_node_set *set, u32 k, u8 *dms_node,
                                 const void *(*converge)(u32, u64), u8 *const sensors[DVPP_SAFETY_SENSORS]);

int dvpp_register_safetyfault_mgr(void);
void dvpp_unregister_safetyfault_mgr(void);
void dvpp_enable_send_safetyisland(u32 enable);
u32 dvpp_is_send_safetyisland(void);
int dvpp_sub_node_enable(u32 block_kind, u32 enable);
u32 dvpp_sub_node_is_enabled(u32 block_kind);

int dvpp_safety_sensor_event_scan(u64 priv, void *out);
const void *dvpp_safety_converge(u32 kind, u64 fault_code);
int dvpp_sub_sys_safety_irq_handler(void *fault, u32 *event_num, void **event_list);
int dvpp_safety_ops_init(void *node);
// The sensor scan over a node set whose sensors are of the three `types`.
int dvpp_safety_scan_set(struct dvpp_dfm_node_set *set, u64 priv, void *out, const u8 types[DVPP_SAFETY_SENSORS]);
void dvpp_safety_ops_uninit(void *node);

// The block level, set up after the subsystem level and torn down before it.
int dvpp_safetyfault_config_init(void);
void dvpp_safetyfault_config_unit(void);

// Read-only views of the records, for inspection.
const u8 *dvpp_safety_dms_node(u32 k);
const u8 *dvpp_safety_sensor_rec(u32 k, u32 slot);
const u8 *dvpp_safety_hwinfo(u32 k, u32 which);
const u8 *dvpp_safety_irq_desc(u32 k);
struct dvpp_dfm_node_set *dvpp_safety_subsys_set(void);
u32 dvpp_safety_subsys_num(void);
u32 dvpp_safety_is_enabled(void);

#endif
