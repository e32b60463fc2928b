// Safety-fault manager: the subsystem fault nodes with their sensors, the
// subsystem controller's safety interrupts and its converge table, handed
// to the fault-management framework.
#ifndef MEDIA_KASPIND_KASPIND_SAFETY_H
#define MEDIA_KASPIND_KASPIND_SAFETY_H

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

// The node set handed to the framework: device id, node count (the
// framework's), node array.
struct dvpp_dfm_node_set {
    u32 dev_id;
    u32 node_num;
    void *nodes;
};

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
