// Peer-to-peer access between the link's devices.
#include <linux/delay.h>
#include <linux/dma-mapping.h>
#include <linux/errno.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/jiffies.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/mutex.h>
#include <linux/notifier.h>
#include <linux/pci.h>
#include <linux/pm.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>

#include <devdrv_pci_ids.h>

#include "lindrove.h"

#define LDV_P2P_MAX 256

// Peer-to-peer links between devices, each held by an owner (a user
// process), until the owner disables it or goes.
struct ldv_p2p {
    int owner;
    u32 devid, peer;
};
static DEFINE_SPINLOCK(g_p2p_lock);
static struct ldv_p2p g_p2p[LDV_P2P_MAX];
static unsigned g_p2p_num;

void ldv_p2p_exit(void)
{
    unsigned long flags;
    spin_lock_irqsave(&g_p2p_lock, flags);
    g_p2p_num = 0;
    spin_unlock_irqrestore(&g_p2p_lock, flags);
}

int devdrv_enable_p2p(int owner, u32 devid, u32 peer)
{
    struct lindrove_dev *a = ldv_get(devid), *b = ldv_get(peer);
    unsigned long flags;
    unsigned i;
    int ret = 0;
    if (!a || !b || devid == peer) {
        ret = a && b ? -EINVAL : -ENODEV;
        goto out;
    }
    spin_lock_irqsave(&g_p2p_lock, flags);
    for (i = 0; i < g_p2p_num; i++)
        if (g_p2p[i].owner == owner && g_p2p[i].devid == devid && g_p2p[i].peer == peer)
            break;
    if (i == g_p2p_num) {
        if (g_p2p_num < LDV_P2P_MAX)
            g_p2p[g_p2p_num++] = {owner, devid, peer};
        else
            ret = -ENOSPC;
    }
    spin_unlock_irqrestore(&g_p2p_lock, flags);
out:
    ldv_put(a);
    ldv_put(b);
    return ret;
}
EXPORT_SYMBOL(devdrv_enable_p2p);

int devdrv_disable_p2p(int owner, u32 devid, u32 peer)
{
    unsigned long flags;
    unsigned i;
    int ret = -ENOENT;
    spin_lock_irqsave(&g_p2p_lock, flags);
    for (i = 0; i < g_p2p_num; i++)
        if (g_p2p[i].owner == owner && g_p2p[i].devid == devid && g_p2p[i].peer == peer) {
            g_p2p[i] = g_p2p[--g_p2p_num];
            ret = 0;
            break;
        }
    spin_unlock_irqrestore(&g_p2p_lock, flags);
    return ret;
}
EXPORT_SYMBOL(devdrv_disable_p2p);

bool devdrv_is_p2p_enabled(u32 devid, u32 peer)
{
    unsigned long flags;
    unsigned i;
    bool on = false;
    spin_lock_irqsave(&g_p2p_lock, flags);
    for (i = 0; i < g_p2p_num && !on; i++)
        on = g_p2p[i].devid == devid && g_p2p[i].peer == peer;
    spin_unlock_irqrestore(&g_p2p_lock, flags);
    return on;
}
EXPORT_SYMBOL(devdrv_is_p2p_enabled);

int devdrv_get_p2p_access_status(u32 devid, u32 peer, u32 *status)
{
    struct lindrove_dev *a, *b;
    int ret = 0;
    if (!status)
        return -EINVAL;
    a = ldv_get(devid);
    b = ldv_get(peer);
    if (!a || !b)
        ret = -ENODEV;
    else
        *status = devdrv_is_p2p_enabled(devid, peer) ? 1 : 0;
    ldv_put(a);
    ldv_put(b);
    return ret;
}
EXPORT_SYMBOL(devdrv_get_p2p_access_status);

int devdrv_get_p2p_capability(u32 devid, u64 *capability)
{
    struct lindrove_dev *ld;
    if (!capability)
        return -EINVAL;
    ld = ldv_get(devid);
    if (!ld)
        return -ENODEV;
    *capability = readq((u8 __iomem *)ld->bar0 + ACCEL_REG_P2P_CAP);
    ldv_put(ld);
    return 0;
}
EXPORT_SYMBOL(devdrv_get_p2p_capability);

void devdrv_flush_p2p(int owner)
{
    unsigned long flags;
    unsigned i = 0;
    spin_lock_irqsave(&g_p2p_lock, flags);
    while (i < g_p2p_num) {
        if (g_p2p[i].owner == owner)
            g_p2p[i] = g_p2p[--g_p2p_num];
        else
            i++;
    }
    spin_unlock_irqrestore(&g_p2p_lock, flags);
}
EXPORT_SYMBOL(devdrv_flush_p2p);
