// Hot reset of one function or all, the PCIe pre-reset that parks a
// function and the rescan that brings it back.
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

// Hot reset of one function: users told of the removal, the device reset,
// the function brought up again with the same ids once it has booted.
static int reset_function(struct lindrove_dev *ld)
{
    struct pci_dev *pdev = ld->pdev;
    u32 chip = ld->chip_type;
    int want = (int)ld->devid;
    int rc;
    ldv_teardown(ld, true);
    rc = ldv_setup(pdev, chip, want);
    if (rc)
        dev_err(&pdev->dev, "device did not come back after its hot reset (ret=%d)\n", rc);
    return rc;
}

// Injected failures of devdrv_hot_reset_device. Under g_reset_lock.
static int g_reset_fail_err;
static u32 g_reset_fail_count;

void ldv_reset_init(void)
{
    mutex_lock(&g_reset_lock);
    g_reset_fail_count = 0;
    mutex_unlock(&g_reset_lock);
}

void lindrove_fail_hot_reset(int err, u32 count)
{
    mutex_lock(&g_reset_lock);
    g_reset_fail_err = err;
    g_reset_fail_count = count;
    mutex_unlock(&g_reset_lock);
}
EXPORT_SYMBOL(lindrove_fail_hot_reset);

int devdrv_hot_reset_device(u32 devid)
{
    struct lindrove_dev *targets[DEVDRV_MAX_DEV_NUM];
    unsigned n = 0, i;
    unsigned long flags;
    int ret = 0;
    if (devid != DEVDRV_ALL_DEVICES && devid >= DEVDRV_MAX_DEV_NUM)
        return -EINVAL;
    mutex_lock(&g_reset_lock);
    if (g_reset_fail_count) {
        g_reset_fail_count--;
        ret = g_reset_fail_err;
        mutex_unlock(&g_reset_lock);
        return ret;
    }
    spin_lock_irqsave(&g_dev_lock, flags);
    for (i = 0; i < DEVDRV_MAX_DEV_NUM; i++) {
        struct lindrove_dev *ld = g_devs[i];
        if (!ld || ld->devid != i)
            continue;
        if (devid == DEVDRV_ALL_DEVICES || (devid >= ld->devid && devid < ld->devid + ld->num_devs))
            targets[n++] = ld;
    }
    spin_unlock_irqrestore(&g_dev_lock, flags);
    if (!n)
        ret = -ENODEV;
    for (i = 0; i < n; i++) {
        int rc = reset_function(targets[i]);
        if (rc && !ret)
            ret = rc;
    }
    mutex_unlock(&g_reset_lock);
    return ret;
}
EXPORT_SYMBOL(devdrv_hot_reset_device);

// A function taken down for a reset done from outside (pre-reset), until
// the rescan brings it back. Under g_reset_lock.
struct ldv_parked {
    struct pci_dev *pdev;
    u32 chip_type;
    u32 devid, num_devs;
};
static struct ldv_parked g_parked[DEVDRV_MAX_DEV_NUM];

static struct ldv_parked *parked_find(u32 devid)
{
    unsigned i;
    for (i = 0; i < DEVDRV_MAX_DEV_NUM; i++)
        if (g_parked[i].pdev && devid >= g_parked[i].devid && devid < g_parked[i].devid + g_parked[i].num_devs)
            return &g_parked[i];
    return NULL;
}

// Prepares a function for a reset: users are told (pre-reset, then the
// removal), the device is reset and its resources released; its ids wait
// for the rescan.
int devdrv_pcie_prereset(u32 devid)
{
    struct lindrove_dev *ld;
    struct ldv_parked *slot = NULL;
    unsigned i;
    u32 k;
    int ret = 0;
    mutex_lock(&g_reset_lock);
    ld = ldv_get(devid);
    if (!ld) {
        ret = parked_find(devid) ? 0 : -ENODEV;
        goto out;
    }
    ldv_put(ld);  // probes and removals wait for g_reset_lock: the record stays
    for (i = 0; i < DEVDRV_MAX_DEV_NUM && !slot; i++)
        if (!g_parked[i].pdev)
            slot = &g_parked[i];
    if (!slot) {
        ret = -ENOSPC;
        goto out;
    }
    *slot = {ld->pdev, ld->chip_type, ld->devid, ld->num_devs};
    for (k = 0; k < ld->num_devs; k++)
        ldv_report_state(ld->devid + k, DEVDRV_STATE_PRE_RESET);
    ldv_teardown(ld, true);
out:
    mutex_unlock(&g_reset_lock);
    return ret;
}
EXPORT_SYMBOL(devdrv_pcie_prereset);

// The rescan after a reset: a function taken down by the pre-reset comes
// back with its ids once it has booted; one that is up is left alone.
int devdrv_pcie_reinit(u32 devid)
{
    struct ldv_parked *p, saved;
    struct lindrove_dev *ld;
    u32 k;
    int ret;
    mutex_lock(&g_reset_lock);
    ld = ldv_get(devid);
    if (ld) {
        ldv_put(ld);
        mutex_unlock(&g_reset_lock);
        return 0;
    }
    p = parked_find(devid);
    if (!p) {
        mutex_unlock(&g_reset_lock);
        return -ENODEV;
    }
    saved = *p;
    ret = ldv_setup(saved.pdev, saved.chip_type, (int)saved.devid);
    if (!ret) {
        p->pdev = NULL;
        for (k = 0; k < saved.num_devs; k++)
            ldv_report_state(saved.devid + k, DEVDRV_STATE_RESET_DONE);
    }
    mutex_unlock(&g_reset_lock);
    return ret;
}
EXPORT_SYMBOL(devdrv_pcie_reinit);

void ldv_forget_parked(struct pci_dev *pdev)
{
    unsigned i;
    for (i = 0; i < DEVDRV_MAX_DEV_NUM; i++)
        if (g_parked[i].pdev == pdev)
            g_parked[i].pdev = NULL;
}
