#pragma once
// The QoS node service: nodes that name a master's bandwidth and priority
// for a device. The record belongs to the service; the caller keeps it
// registered until it unregisters it.
#include <linux/types.h>

#define QOS_NODE_NAME_LEN 32
struct qos_node {
    char name[QOS_NODE_NAME_LEN];
    u32 devid;
    u32 master_id;
    u32 bandwidth;  // MB/s
    u32 priority;   // 0 (lowest) to 7
};

// 0, -EINVAL for a null record, an empty name or a priority above 7,
// -EEXIST when a node of that name is registered for the device.
int hal_kernel_qos_node_register(struct qos_node *node);
void hal_kernel_qos_node_unregister(struct qos_node *node);

// Test API: the registered node of that name and device (null: none), the
// number registered, the error of the next `count` registrations.
const struct qos_node *qosnode_find(u32 devid, const char *name);
int qosnode_count(void);
void qosnode_fail_next(int err, int count);
