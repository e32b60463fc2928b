#pragma once
// The shared-memory service: the NUMA node of a device's memory.
#include <linux/types.h>

// The node the device's shared memory comes from: the first node holding
// the device's AI CPUs in the kernel's node description, unless a test set
// one; negative (-ENODEV) when the device has none.
int hal_kernel_numa_get_nid(u32 devid);

// Test API: the node answered for a device (negative: clear the setting),
// the error of the next `count` queries, and the queries made.
void hobrane_set_nid(u32 devid, int nid);
void hobrane_fail_next(int err, int count);
int hobrane_query_count(void);
