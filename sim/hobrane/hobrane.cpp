// The shared-memory service stand-in: a NUMA node per device.
#include <linux/errno.h>
#include <linux/module.h>
#include <linux/numa.h>
#include <linux/spinlock.h>

#include "hobrane.h"

// Tells which NUMA node a device is on: a node set beforehand wins, otherwise the kernel's
// numa_ai_cpu_nodes() is asked. The query decides under hobrane_lock but calls the kernel after
// releasing it.
#define HOBRANE_DEVS 64
static int hobrane_nid[HOBRANE_DEVS];  // set by a test: the node + 1
static int hobrane_fail_err, hobrane_fail_count, hobrane_queries;
static DEFINE_SPINLOCK(hobrane_lock);

int hal_kernel_numa_get_nid(u32 devid)
{
    int set = 0, err = 0;
    spin_lock(&hobrane_lock);
    hobrane_queries++;
    // Pending failures come before any node: after hobrane_fail_next(err, 2) the next two queries
    // return err for whatever device, and the third is answered normally.
    if (hobrane_fail_count > 0) {
        hobrane_fail_count--;
        err = hobrane_fail_err;
    } else if (devid < HOBRANE_DEVS) {
        set = hobrane_nid[devid];
    }
    spin_unlock(&hobrane_lock);
    if (err)
        return err;
    if (set)
        return set - 1;
    u32 nid;
    return numa_ai_cpu_nodes(devid, &nid, 1) > 0 ? (int)nid : -ENODEV;
}
EXPORT_SYMBOL(hal_kernel_numa_get_nid);

void hobrane_set_nid(u32 devid, int nid)
{
    if (devid >= HOBRANE_DEVS)
        return;
    spin_lock(&hobrane_lock);
    // Node 0 is stored as 1, as 0 means "not set"; a negative nid clears the entry.
    hobrane_nid[devid] = nid < 0 ? 0 : nid + 1;
    spin_unlock(&hobrane_lock);
}
EXPORT_SYMBOL(hobrane_set_nid);
void hobrane_fail_next(int err, int count)
{
    spin_lock(&hobrane_lock);
    hobrane_fail_err = err;
    hobrane_fail_count = count;
    spin_unlock(&hobrane_lock);
}
EXPORT_SYMBOL(hobrane_fail_next);
int hobrane_query_count(void) { return hobrane_queries; }
EXPORT_SYMBOL(hobrane_query_count);

static int __init hobrane_init(void) { return 0; }
static void __exit hobrane_exit(void) {}
module_init(hobrane_init);
module_exit(hobrane_exit);
MODULE_LICENSE("GPL");
