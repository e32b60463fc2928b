#pragma once
// The security-module RAS monitor: SFC RAS interrupts become fault events,
// queued per fault node and reported to the device manager through four
// device nodes with one sensor each; interrupt storms are restrained by
// masking the source for a while.
#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/types.h>
#include <linux/workqueue.h>

#include "cadwenor.h"

#define VALDRIN_NODE_NUM 4U
#define VALDRIN_IRQ_NODE_NUM 4U
#define VALDRIN_EVENT_SFC_RAS 6U
#define VALDRIN_NODE_REGISTERED 0xA5A5A5A5U
#define VALDRIN_NODE_UNREGISTERED 0x3C3C3C3CU

// SFC RAS registers.
#define VALDRIN_SFC_STATUS 0x124U
#define VALDRIN_SFC_MASK 0x128U
#define VALDRIN_SFC_CLEAR 0x12CU
#define VALDRIN_SFC_CLEAR_ALL 0x1FDU

// Storm restraint: more than this many errors within the window mask the
// source for the delay.
#define VALDRIN_RESTRAIN_WINDOW_S 9U
#define VALDRIN_RESTRAIN_COUNT 9U
#define VALDRIN_RESTRAIN_DELAY_JIFFIES 75000UL

struct valdrin_fault_event {
    u32 event_type;
    u32 err_status;
    u32 extra;
    u32 node_id;
    struct list_head list;
};

struct valdrin_fault_node {
    u32 sensor_num;
    struct dms_sensor_object_cfg *sensor;
    u32 event_num;
    struct list_head events;
    struct mutex lock;
    struct dms_node *dev_node;
    u32 state;
};

struct valdrin_fault_dev {
    u32 id;
    u32 node_num;
    struct valdrin_fault_node *nodes;
};

struct valdrin_ras_ctrl {
    u32 dev_num;
    struct valdrin_fault_dev dev;
};

struct valdrin_restrain_cfg {
    u32 enabled;
    u32 mask_value;
    u32 unmask_value;
    u32 mask_offset;
};

struct valdrin_irq_node {
    void __iomem *base;
    u64 window_start;
    u32 node_id;
    u32 err_status;
    u32 extra;
    u32 restrain_count;
    u32 irq;
    u32 installed;
    u32 shared;
    struct valdrin_restrain_cfg restrain;
    struct work_struct fault_work;
    struct delayed_work enable_work;
    struct valdrin_fault_node *fault_node;
};

struct valdrin_drv_data {
    struct device *dev;
    struct valdrin_ras_ctrl ctrl;
    struct valdrin_irq_node irq_nodes[VALDRIN_IRQ_NODE_NUM];
};

// An event-text row: node type and id, event type and code, text, status.
struct valdrin_converge_row {
    u8 node_type;
    u8 node_id;
    u32 event_type;
    u32 event_code;
    char text[32];
    u8 severity;
    u8 status;
};
