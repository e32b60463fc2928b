// Core utilisation from the STARS counters: per engine and chip a busy
// count per VF, a task count and the core bitmaps of the physical function
// and of each VF group. A VF-0 sample moves the engine's last task count
// on; VF samples use the difference the latest VF-0 sample left.
#include <linux/io.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/spinlock.h>

#include "kaspind_perf.h"
#include "kaspind_services.h"
#include "kaspind_vf.h"

#define STARS_KIND_BUSY 0u
#define STARS_KIND_VIRT 1u
#define STARS_KIND_JPEGD_TASK 2u
#define STARS_KIND_JPEGE_TASK 3u
#define STARS_KIND_VPC_TASK 4u

#define STARS_TASK_CNT 0x834u
#define STARS_CORE_BITMAP 0x8C0u
#define STARS_BUSY_STRIDE 16u

// Indexed chip + 2 * node type.
#define STARS_LAST_NUM 30u

struct core_utiliz_state {
    u32 suspend;
    u64 last_task_cnt[STARS_LAST_NUM];
    u64 latest_task_cnt;
    u64 latest_task_diff;
};

// Samples come from profiling timers; the lock is static so that it exists
// before the first of them, whenever the module's set-up runs.
static DEFINE_SPINLOCK(g_core_utiliz_lock);
static struct core_utiliz_state g_core_utiliz;

u32 dvpp_stars_readl(u32 chip_id, u32 kind, u32 offset)
{
    struct dvpp_device_info *info = dvpp_comm_get_device_info();

    if (info == NULL || chip_id >= DVPP_DEV_MAX || kind >= DVPP_STARS_KINDS || info->stars_base[kind][chip_id] == 0)
        return 0;
    return readl((const volatile void __iomem *)(uintptr_t)(info->stars_base[kind][chip_id] + offset));
}

// The task-counter window and busy-count offset of a node type; false for
// node types without STARS counters.
static bool stars_node(u32 node_type, u32 *task_kind, u32 *busy_off)
{
    switch (node_type) {
    case DVPP_STARS_NODE_VPC:
        *task_kind = STARS_KIND_VPC_TASK;
        *busy_off = 0x50;
        return true;
    case DVPP_STARS_NODE_JPEGE:
        *task_kind = STARS_KIND_JPEGE_TASK;
        *busy_off = 0x54;
        return true;
    case DVPP_STARS_NODE_JPEGD:
        *task_kind = STARS_KIND_JPEGD_TASK;
        *busy_off = 0x58;
        return true;
    default:
        return false;
    }
}

u32 dvpp_get_busy_cnt(u32 node_type, u32 chip_id, u32 vf_id)
{
    u32 task_kind;
    u32 busy_off;

    if (!stars_node(node_type, &task_kind, &busy_off) || vf_id > DVPP_VF_ID_MAX)
        return 0;
    // VF 0 reads VF 1's register.
    u32 slot = vf_id == 0 ? 0 : vf_id - 1;
    return dvpp_stars_readl(chip_id, STARS_KIND_BUSY, busy_off + STARS_BUSY_STRIDE * slot);
}
EXPORT_SYMBOL(dvpp_get_busy_cnt);

u32 dvpp_get_task_cnt(u32 node_type, u32 chip_id)
{
    u32 task_kind;
    u32 busy_off;

    if (!stars_node(node_type, &task_kind, &busy_off))
        return 0;
    return dvpp_stars_readl(chip_id, task_kind, STARS_TASK_CNT);
}
EXPORT_SYMBOL(dvpp_get_task_cnt);

static u32 stars_core_bits(u32 task_kind, u32 chip_id, u32 vf_id)
{
    u32 off = STARS_CORE_BITMAP;

    if (vf_id != 0)
        off += 4 * dvpp_get_vf_group_id(chip_id, vf_id);
    return hweight32(dvpp_stars_readl(chip_id, task_kind, off));
}

// r rounded up to 1 when the engine was busy at all, at most 100.
static u32 stars_clamp_ratio(u64 r) { return r == 0 ? 1 : (u32)min_t(u64, r, 100); }

u32 dvpp_get_stars_core_utilization(u32 node_type, u32 chip_id, u32 vf_id)
{
    unsigned long flags;
    u32 task_kind;
    u32 busy_off;

    if (chip_id >= DVPP_STARS_CHIP_NUM) {
        DVPP_COMM_LOG(3, "device id %u is out of range [0,%u)", chip_id, DVPP_STARS_CHIP_NUM);
        return 0;
    }
    if (!stars_node(node_type, &task_kind, &busy_off) || vf_id > DVPP_VF_ID_MAX)
        return 0;
    spin_lock_irqsave(&g_core_utiliz_lock, flags);
    if (g_core_utiliz.suspend == 1) {
        spin_unlock_irqrestore(&g_core_utiliz_lock, flags);
        DVPP_COMM_LOG(6, "suspend and core utilization is 0");
        return 0;
    }
    u64 busy = dvpp_get_busy_cnt(node_type, chip_id, vf_id);
    u32 bits = stars_core_bits(task_kind, chip_id, vf_id);
    if (vf_id == 0) {
        u32 idx = chip_id + 2 * node_type;
        u64 task = dvpp_get_task_cnt(node_type, chip_id);
        u64 diff = task - g_core_utiliz.last_task_cnt[idx];

        g_core_utiliz.latest_task_cnt = task;
        g_core_utiliz.latest_task_diff = diff;
        if (bits == 0) {
            spin_unlock_irqrestore(&g_core_utiliz_lock, flags);
            return 0;
        }
        g_core_utiliz.last_task_cnt[idx] = task;
        spin_unlock_irqrestore(&g_core_utiliz_lock, flags);
        u64 b = busy * 100 / DVPP_STARS_BUSY_FULL;
        if (diff == 0 || b == 0)
            return 0;
        return stars_clamp_ratio(b * 100 / bits / 100);
    }
    if (bits == 0) {
        spin_unlock_irqrestore(&g_core_utiliz_lock, flags);
        return 0;
    }
    u32 q = dvpp_get_vf_tocken_ratio(chip_id, vf_id);
    u64 diff = g_core_utiliz.latest_task_diff;
    spin_unlock_irqrestore(&g_core_utiliz_lock, flags);
    if (q == 0)
        return 0;
    u64 b = busy * 100 / DVPP_STARS_BUSY_FULL;
    if (diff == 0 || b == 0)
        return 0;
    return stars_clamp_ratio(b * 100 / bits / q);
}
EXPORT_SYMBOL(dvpp_get_stars_core_utilization);

// The sampler starts over: not suspended, every engine's last task count 0.
void core_utiliz_init(void)
{
    unsigned long flags;

    spin_lock_irqsave(&g_core_utiliz_lock, flags);
    memset(&g_core_utiliz, 0, sizeof(g_core_utiliz));
    spin_unlock_irqrestore(&g_core_utiliz_lock, flags);
}
EXPORT_SYMBOL(core_utiliz_init);

void core_utiliz_dinit(void) { core_utiliz_init(); }
EXPORT_SYMBOL(core_utiliz_dinit);

void core_utiliz_set_suspend_flag(u32 flag)
{
    unsigned long flags;

    spin_lock_irqsave(&g_core_utiliz_lock, flags);
    g_core_utiliz.suspend = flag;
    spin_unlock_irqrestore(&g_core_utiliz_lock, flags);
}
EXPORT_SYMBOL(core_utiliz_set_suspend_flag);
